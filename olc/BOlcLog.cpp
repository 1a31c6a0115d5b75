// The OLC log window.
#include "olc/BOlcLog.h"

#include "core/BCommon.h"
#include "core/BLookup.h"
#include "core/BPasswrd.h"
#include "core/BRegistr.h"
#include "core/RichView.h"
#include "core/ScrollImage.h"
#include "olc/BOlcLogMnt.h"
#include "platform/DayDate.h"
#include "platform/ModifierKey.h"
#include "platform/RecordFile.h"
#include "platform/WinSock.h"
#include "tel/BRecvTel.h"
#include "ui_BLookup.h"
#include "ui_BOlcLog.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QHash>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QShowEvent>
#include <QStatusBar>
#include <QTreeWidgetItemIterator>

#include <algorithm>
#include <optional>

// Process-wide pointer to the log form; the destructor clears it only while it still points at the
// form being destroyed.
TBOlcLogForm *BOlcLogForm = nullptr;

namespace {

// Every record file here, whether board index or link index, is read and written in fixed records
// of this many bytes.
constexpr int RecordSize = MessageRecord::Size;
// The board tree is filled one level at a time from 0 up to this level; a board whose Level is
// above it is never placed in the tree.
constexpr int MaxLevel = 255;
// Title cell shown for a deleted record; ShowMessage compares the title text with it to decide
// whether the record counts as deleted.
constexpr char DeletedTitle[] = "<<Deleted>>";
// Shown in the FileName column instead of the file name when the record carries the HTML flag.
constexpr char HtmlDocText[] = "<<HTML DOC>>";
// Row and record numbers ride on grid items and tree nodes as data.
constexpr int NumberRole = Qt::UserRole;

// The order matches both the message grid headers set in FormCreate and the list MessageTexts
// returns, so ShowMessage can index the row texts by these names.
enum MessageColumn {
    RowColumn, NumColumn, TitleColumn, ReadColumn, BinColumn, LinkColumn, ReplyColumn, AddressColumn, HandleColumn,
    UserIdColumn, DateColumn, StartColumn, BytesColumn, FileColumn
};

const QString Crlf = QStringLiteral("\r\n");

// Converts the stored day-date number to a date-time through the platform helper, then joins the
// short date and the long time with one space.
QString DateTimeText(double dayDate)
{
    const QDateTime when = plat::FromDayDate(dayDate);
    return plat::FormatShortDate(when) + QLatin1Char(' ') + plat::FormatLongTime(when);
}

// The READ cell: empty when the body was never downloaded (negative Start), "E" when erase marked,
// otherwise "*". ShowMessage tests for "E" to report the erase mark.
QString ReadCell(const MessageRecord &r)
{
    if (r.Start < 0)
        return {};
    return r.Erased ? QStringLiteral("E") : QStringLiteral("*");
}

QString Star(bool on)
{
    return on ? QStringLiteral("*") : QString();
}

// The texts of a message grid row for record row.
QStringList MessageTexts(int row, const MessageRecord &r)
{
    // Deleted records show the fixed deleted title, and a zero address then gives an empty cell
    // instead of "Serial". A Start of exactly -1 shows "-", and the HTML flag replaces the file
    // name with the HTML document text.
    const bool deleted = r.Deleted != 0;
    return {PadString(QString::number(row), 5, false),
            IntToZeroStr(r.Number, 5),
            deleted ? QLatin1String(DeletedTitle) : r.Title,
            ReadCell(r),
            Star(r.Flags & MessageRecord::FileFlag),
            Star(r.Flags & MessageRecord::LinkFlag),
            r.ReplyTo > 0 ? IntToZeroStr(r.ReplyTo, 5) : QString(),
            r.Address != 0 ? plat::inet_ntoa(r.Address) : deleted ? QString() : QStringLiteral("Serial"),
            r.Handle,
            r.UserId,
            DateTimeText(r.DateTime),
            r.Start == -1 ? QStringLiteral("-") : IntToZeroStr(r.Start, 9),
            IntToZeroStr(r.Bytes, 9),
            (r.Flags & MessageRecord::HtmlFlag) ? QLatin1String(HtmlDocText) : r.FileName};
}

// Reply tree label: the zero-filled number in brackets, a space, then the title.
QString NodeText(const MessageRecord &r)
{
    return QLatin1Char('[') + IntToZeroStr(r.Number, 5) + QStringLiteral("] ") + r.Title;
}

// The fixed widths of a grid's columns, widened where this font needs more.
void FitColumns(QTableWidget *grid, const std::vector<int> &widths)
{
    // Sizing to contents first and then taking the larger width keeps each column at least its
    // fixed width. For example, a title column fixed at 248 stays 248 for short text but grows to
    // 300 when its content needs 300; columns beyond the vector keep the content width.
    grid->resizeColumnsToContents();
    for (int column = 0; column < grid->columnCount() && column < int(widths.size()); ++column)
        grid->setColumnWidth(column, std::max(widths[column], grid->columnWidth(column)));
}

void SetUpGrid(QTableWidget *grid, const QStringList &titles)
{
    // Gives the grid one column per title.
    grid->setColumnCount(int(titles.size()));
    grid->setHorizontalHeaderLabels(titles);
    grid->verticalHeader()->hide();
    // The row height is the font's line height plus 6 pixels, so rows follow the font in use.
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    grid->setWordWrap(false);
    // Whole rows are selected, one at a time, and cells cannot be edited; currentRow is the only
    // selection state the handlers read.
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

// Puts a fresh item in every column of the row; QTableWidget deletes any item it replaces.
void SetRow(QTableWidget *grid, int row, const QStringList &texts)
{
    for (int column = 0; column < texts.size(); ++column)
        grid->setItem(row, column, new QTableWidgetItem(texts[column]));
}

// Nine widths for the nine board grid columns and fourteen for the message grid, in the column
// order set up in FormCreate.
const std::vector<int> BoardWidths{32, 64, 192, 32, 32, 64, 64, 64, 64};
const std::vector<int> MessageWidths{40, 40, 248, 32, 32, 32, 40, 112, 64, 64, 64, 72, 72, 128};

// Inverts the erase mark of record index in a record file in place; the
// record as it is now, or nothing when it cannot be read or written.
std::optional<MessageRecord> ToggleErased(const QString &path, qint64 index, QString *error)
{
    // Opens the file afresh on each call, so the toggle acts on the record as it is on disk now,
    // not on a cached copy. Error must not be null.
    plat::RecordFile file(path, RecordSize);
    QByteArray image;
    // Index 0 is never a message record; the loaders also start at record 1. When the file gives
    // no error text, the message names the missing record and the path.
    if (index < 1 || !file.open() || !file.read(index, image)) {
        *error = file.errorString().isEmpty() ? QStringLiteral("no record %1 in ").arg(index) + path : file.errorString();
        return std::nullopt;
    }
    // Flips only the erase byte of the raw image: any nonzero value becomes 0 and 0 becomes 1. The
    // rest of the record is written back unchanged.
    image[MessageRecordOffset::Erased] = image[MessageRecordOffset::Erased] ? 0 : 1;
    // The write is synced before the image is decoded, so the returned record matches what is now
    // on disk.
    if (!file.write(index, image) || !file.sync()) {
        *error = file.errorString();
        return std::nullopt;
    }
    return MessageRecord::decode(image);
}

// Reads one record afresh, without toggling anything; nothing for an index below 1 or for a file
// that cannot be opened or read.
std::optional<MessageRecord> ReadRecordAt(const QString &path, qint64 index)
{
    plat::RecordFile file(path, RecordSize);
    QByteArray image;
    if (index < 1 || !file.open() || !file.read(index, image))
        return std::nullopt;
    return MessageRecord::decode(image);
}

// The record of message number in an index file as it is now, searched from
// the last record down (rows and cached records go stale when a reader or a
// compaction changes the file), and its index in *index when asked. Nothing
// when none holds it.
std::optional<MessageRecord> FindRecordOfNumber(const QString &path, qint32 number, qint64 *index = nullptr)
{
    plat::RecordFile file(path, RecordSize);
    QByteArray image;
    // When the file cannot be opened the loop starts at 0 and does not run. Otherwise it starts at
    // the last record: with a count of 10 it checks records 9 down to 1. The first match from the
    // end, the highest index, is the one returned.
    for (qint64 r = file.open() ? file.count() - 1 : 0; r >= 1; --r) {
        // A read failure ends the search rather than skipping the record.
        if (!file.read(r, image))
            break;
        if (MessageRecord record = MessageRecord::decode(image); record.Number == number) {
            if (index)
                *index = r;
            return record;
        }
    }
    return std::nullopt;
}

} // namespace

// The popup menus and their actions are built in the initializer list, so they exist before
// setupUi, FormCreate and ConnectHandlers use them. FormCreate runs before the signals are
// connected.
TBOlcLogForm::TBOlcLogForm(QWidget *parent)
    : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TBOlcLogForm>()), UpdatePopup(new QMenu(this)),
      CurrentBoardItem(UpdatePopup->addAction(QStringLiteral("Current Board"))),
      LinkMessageItem(UpdatePopup->addAction(QStringLiteral("Link Message"))),
      FlatLogItem(UpdatePopup->addAction(QStringLiteral("Flat Log"))), ScreenPopup(new QMenu(this)),
      FullScreen(ScreenPopup->addAction(QStringLiteral("Full Screen")))
{
    ui->setupUi(this);
    FormCreate();
    ConnectHandlers();
}

TBOlcLogForm::~TBOlcLogForm()
{
    if (BOlcLogForm == this)
        BOlcLogForm = nullptr;
}

// The HTML display is the local-only HTML view of the receive window; the
// grids get their columns; every component reports keys for the Shift flag.
void TBOlcLogForm::FormCreate()
{
    UpdatePopup->setObjectName(QStringLiteral("UpdatePopup"));
    CurrentBoardItem->setObjectName(QStringLiteral("CurrentBoard"));
    LinkMessageItem->setObjectName(QStringLiteral("LinkMessage"));
    FlatLogItem->setObjectName(QStringLiteral("FlatLog"));
    FlatLogItem->setEnabled(false);
    ScreenPopup->setObjectName(QStringLiteral("ScreenPopup"));
    FullScreen->setObjectName(QStringLiteral("FullScreen"));
    FullScreen->setCheckable(true);
    // The HTML view is placed after the image component in the form, and any URL it reports is
    // shown in the status bar.
    HtmlControl = TRecvHtmlView::InsertAfter(ui->RecvSImage, [this](const QUrl &url) { Status(url.toString()); });

    SetUpGrid(ui->BoardGrid, {QString(), QStringLiteral("BoardKey"), QStringLiteral("Board Name"), QStringLiteral("PW"),
                              QStringLiteral("R/O"), QStringLiteral("ReadPtr"), QStringLiteral("MsgNum"),
                              QStringLiteral("TopMsg"), QStringLiteral("Parent")});
    SetUpGrid(ui->MsgsGrid, {QString(), QStringLiteral("Num"), QStringLiteral("Message Title"), QStringLiteral("READ"),
                             QStringLiteral("BIN"), QStringLiteral("LNK"), QStringLiteral("Reply"),
                             QStringLiteral("IP Addr"), QStringLiteral("Handle"), QStringLiteral("UserID"),
                             QStringLiteral("Date"), QStringLiteral("Start"), QStringLiteral("Bytes"),
                             QStringLiteral("FileName")});
    // Applied while the grids hold only headers; LoadBoards and LoadMessages size them again once
    // rows are filled.
    FitColumns(ui->BoardGrid, BoardWidths);
    FitColumns(ui->MsgsGrid, MessageWidths);
    for (QTreeWidget *tree : {ui->BoardTree, ui->ReplyTree})
        tree->setHeaderHidden(true);

    // Filters the form and every child that exists now. Widgets created later are not filtered
    // unless they get their own filter.
    installEventFilter(this);
    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);
}

void TBOlcLogForm::ConnectHandlers()
{
    // Also fires when code moves the current cell, as LoadBoards and Step do; BoardGridClick uses
    // BoardTreeReady and the Board number to tell these cases apart.
    connect(ui->BoardGrid, &QTableWidget::currentCellChanged, this, [this] { BoardGridClick(); });
    // A double-click opens the board's messages only when a board is current.
    connect(ui->BoardGrid, &QTableWidget::cellDoubleClicked, this, [this] {
        if (Board > 0)
            ShowMessages();
    });
    connect(ui->BoardTree, &QTreeWidget::currentItemChanged, this, &TBOlcLogForm::BoardTreeChanging);
    connect(ui->BoardTree, &QTreeWidget::itemDoubleClicked, this, [this] {
        if (Board > 0)
            ShowMessages();
    });
    connect(ui->MsgsGrid, &QTableWidget::currentCellChanged, this, [this] { MsgsGridClick(); });
    connect(ui->ReplyTree, &QTreeWidget::currentItemChanged, this, &TBOlcLogForm::ReplyTreeChanging);
    // Both message views share one double-click action: read the current message, when one is
    // selected.
    for (QAbstractItemView *messages : {static_cast<QAbstractItemView *>(ui->MsgsGrid),
                                        static_cast<QAbstractItemView *>(ui->ReplyTree)})
        connect(messages, &QAbstractItemView::doubleClicked, this, [this] {
            if (MessageRow > 0)
                ShowMessage();
        });
    connect(ui->SwitchButton, &QPushButton::clicked, this, &TBOlcLogForm::SwitchButtonClick);
    connect(ui->ReadButton, &QPushButton::clicked, this, &TBOlcLogForm::ReadButtonClick);
    connect(ui->LastButton, &QPushButton::clicked, this, &TBOlcLogForm::LastButtonClick);
    connect(ui->NextButton, &QPushButton::clicked, this, &TBOlcLogForm::NextButtonClick);
    connect(ui->EraseButton, &QPushButton::clicked, this, &TBOlcLogForm::EraseButtonClick);
    connect(ui->UtlButton, &QPushButton::clicked, this, &TBOlcLogForm::UtlButtonClick);
    connect(ui->UpdateButton, &QPushButton::clicked, this, &TBOlcLogForm::UpdateButtonClick);
    connect(ui->ExitButton, &QPushButton::clicked, this, &TBOlcLogForm::ExitButtonClick);
    connect(ui->QuoteEdit, &QLineEdit::editingFinished, this, &TBOlcLogForm::QuoteEditExit);
    connect(FullScreen, &QAction::triggered, this, &TBOlcLogForm::FullScreenClick);
    connect(CurrentBoardItem, &QAction::triggered, this, &TBOlcLogForm::CurrentBoardClick);
    connect(LinkMessageItem, &QAction::triggered, this, &TBOlcLogForm::LinkMessageClick);
    connect(FlatLogItem, &QAction::triggered, this, &TBOlcLogForm::FlatLogClick);
}

// Only shows requested by the program reload the form. Shows that come from the window system,
// such as restoring a minimized window, keep the current state.
void TBOlcLogForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        FormShow();
}

// Every showing reloads the boards of the host copied in.
void TBOlcLogForm::FormShow()
{
    PlaceNearMainWindow(this, 35);
    // Shift is cleared on each showing, so a Shift press from an earlier session cannot carry
    // over.
    ShiftHeld = false;
    ui->HostNameLabel->setText(Host.HostName);
    ui->MemoLabel->setText(Host.Memo);
    // Reset before SetUtl, because SetUtl reads ReplyMode to choose the Utl caption; here it gives
    // "ReTree".
    ReplyMode = false;
    LinkIndex = 0;
    SetUtl(false, false);
    SetUpdate(UpdateAction::Update);
    SetView(View::Boards);
    ui->TopPanel->show();
    ui->BottomPanel->show();
    ShowPane(ui->BoardGrid);
    // The quote edit and the pop-up quote of both rich views start from the stored quotation mark.
    ui->QuoteEdit->setText(QuotationMark);
    for (TRichView *view : {ui->ClientRichView, ui->LinkRichView})
        view->PopupQuote = QuotationMark;
    FullScreen->setChecked(false);
    Status({});
    SetLinkView(false);
    ui->UpdateButton->setVisible(true);
    ui->ExitButton->setVisible(true);
    for (QWidget *button : {ui->SwitchButton, ui->ReadButton, ui->LastButton, ui->NextButton, ui->UpdateButton})
        button->setEnabled(true);
    ui->EraseButton->setEnabled(false);
    ui->SwitchButton->setFocus();
    // A host whose OLC name is no plain folder name has no store to show.
    Server = olc::ServerFolder(Host.OlcName);
    // BoardTreeReady is off while the grid and tree are filled. The selections set during filling
    // then do not reach BoardGridClick or BoardTreeChanging.
    ReplyTreeReady = true;
    BoardTreeReady = false;
    LoadBoards();
    FillLogBoardTree();
    BoardTreeReady = true;
    // LoadBoards has already made grid row 0 current. Setting Board directly and calling SetBoard
    // makes board 1 current without going through the grid handler.
    Board = Boards.empty() ? 0 : 1;
    SetBoard();
}

void TBOlcLogForm::closeEvent(QCloseEvent *event)
{
    FormClose();
    event->accept();
}

void TBOlcLogForm::FormClose()
{
    // Returns the window to its normal state, and hands focus back to the lookup form's OLC button
    // when that button is enabled.
    setWindowState(Qt::WindowNoState);
    if (BLookupForm && BLookupForm->ui->OlcButton->isEnabled())
        BLookupForm->ui->OlcButton->setFocus();
}

// Key preview: a key pressed with Shift as the only modifier sets the Shift
// flag (for Back, which then goes forward).
bool TBOlcLogForm::eventFilter(QObject *watched, QEvent *event)
{
    // Records Shift as the only arming modifier on any key press in the form or its children. The
    // event still goes on to the base filter unchanged; the flag is cleared again by FormShow and
    // by Back.
    if (event->type() == QEvent::KeyPress &&
        plat::ArmingModifier(*static_cast<QKeyEvent *>(event)) == Qt::ShiftModifier)
        ShiftHeld = true;
    return QWidget::eventFilter(watched, event);
}

void TBOlcLogForm::contextMenuEvent(QContextMenuEvent *event)
{
    // A right-click anywhere in the form opens the screen popup, which holds the Full Screen
    // toggle.
    ScreenPopup->exec(event->globalPos());
}

// ---- state -----------------------------------------------------------------------------

void TBOlcLogForm::SetView(View view)
{
    // Shown drives the Switch, Read and Last/Next handlers. The Switch button offers messages
    // while a board view is shown and boards otherwise.
    Shown = view;
    const bool boardView = view == View::Boards || view == View::BoardTree;
    ui->SwitchButton->setText(boardView ? QStringLiteral("Msgs") : QStringLiteral("Board"));
    // The Read caption is picked by the view's integer value, so this array must follow the order
    // in which View is declared.
    static const char *const ReadCaptions[] = {"Tree", "Grid", "Read", "Title"};
    ui->ReadButton->setText(QLatin1String(ReadCaptions[int(view)]));
}

void TBOlcLogForm::SetUpdate(UpdateAction action)
{
    Update = action;
    // Picked by the action's integer value, so the captions must follow the order of UpdateAction.
    // UpdateButtonClick dispatches on the same value.
    static const char *const Captions[] = {"Update", "Print", "View", "Back"};
    ui->UpdateButton->setText(QLatin1String(Captions[int(action)]));
}

// The Utl button follows a link, or switches between the message grid and the reply tree.
void TBOlcLogForm::SetUtl(bool link, bool visible)
{
    UtlLink = link;
    // The caption is chosen in this order: "Link" when following a link, "AllTtls" while the reply
    // tree is shown (leading back to the grid), otherwise "ReTree".
    ui->UtlButton->setText(link ? QStringLiteral("Link") : ReplyMode ? QStringLiteral("AllTtls") : QStringLiteral("ReTree"));
    ui->UtlButton->setVisible(visible);
}

// In a link view Exit reads "Return" and the buttons that move through the
// board's messages are hidden.
void TBOlcLogForm::SetLinkView(bool on)
{
    LinkView = on;
    ui->ExitButton->setText(on ? QStringLiteral("Return") : QStringLiteral("Exit"));
    // Only these four are hidden. Update and Exit stay, so Exit, reading "Return", can leave the
    // link view.
    for (QWidget *button : {ui->SwitchButton, ui->ReadButton, ui->LastButton, ui->NextButton})
        button->setVisible(!on);
}

// The central area shows one component at a time.
void TBOlcLogForm::ShowPane(QWidget *pane)
{
    // Every listed component except the one passed is hidden. A widget not in the list would leave
    // the whole area empty.
    for (QWidget *w : {static_cast<QWidget *>(ui->BoardGrid), static_cast<QWidget *>(ui->BoardTree),
                       static_cast<QWidget *>(ui->MsgsGrid), static_cast<QWidget *>(ui->ReplyTree),
                       static_cast<QWidget *>(ui->ClientRichView), static_cast<QWidget *>(ui->LinkRichView),
                       static_cast<QWidget *>(ui->RecvSImage), static_cast<QWidget *>(HtmlControl)})
        w->setVisible(w == pane);
}

void TBOlcLogForm::Status(const QString &text)
{
    // An empty text clears the status bar instead of showing an empty message.
    if (text.isEmpty())
        ui->OlcStatusBar->clearMessage();
    else
        ui->OlcStatusBar->showMessage(text);
}

const BoardRecord *TBOlcLogForm::CurrentBoardRecord() const
{
    // Board is 1-based into Boards, and 0 means no board; MessageRow follows the same rule for
    // Records.
    return Board >= 1 && Board <= int(Boards.size()) ? &Boards[Board - 1] : nullptr;
}

const MessageRecord *TBOlcLogForm::CurrentMessage() const
{
    return MessageRow >= 1 && MessageRow <= int(Records.size()) ? &Records[MessageRow - 1] : nullptr;
}

QString TBOlcLogForm::BoardIndexFile() const
{
    const BoardRecord *board = CurrentBoardRecord();
    // Empty when there is no current board, so a QFileInfo check on it finds no file.
    return board ? Server.boardIndex(board->BoardKey) : QString();
}

// ---- boards ----------------------------------------------------------------------------

// The board table's records 1 .. n; a missing table gives no boards.
void TBOlcLogForm::LoadBoards()
{
    Boards.clear();
    std::vector<BoardRecord> table;
    // Record 0 of the board table is skipped, so a table that holds only that record gives no
    // boards. The table is not read at all when the server folder is not valid.
    if (Server.valid() && olc::LoadBoardTable(Server.boardTable(), table) && table.size() > 1)
        Boards.assign(table.begin() + 1, table.end());
    QTableWidget *grid = ui->BoardGrid;
    // The rows are dropped first so that no item of the previous host survives the resize.
    grid->setRowCount(0);
    grid->setRowCount(int(Boards.size()));
    for (int row = 0; row < int(Boards.size()); ++row) {
        const BoardRecord &b = Boards[row];
        SetRow(grid, row,
               {PadString(QString::number(b.BoardNumber), 3, false), b.BoardKey, b.BoardName,
                b.HasPassword ? QStringLiteral("SET") : QString(), b.ReadOnly ? QStringLiteral("ON") : QString(),
                IntToZeroStr(b.ReadPtr, 5), IntToZeroStr(b.MsgNum, 5), IntToZeroStr(b.TopMsg, 5), b.ParentKey});
    }
    FitColumns(grid, BoardWidths);
    // Column 1, the key column, becomes current. This only fires BoardGridClick, which returns at
    // once while BoardTreeReady is off.
    if (!Boards.empty())
        grid->setCurrentCell(0, 1);
    // The message list belonged to the previous board, so it is emptied and no message is
    // selected.
    Records.clear();
    ui->MsgsGrid->setRowCount(0);
    MessageRow = 0;
}

// Level by level: a board joins the first node of its parent key, or the top
// when there is none.
void TBOlcLogForm::FillLogBoardTree()
{
    QTreeWidget *tree = ui->BoardTree;
    tree->clear();
    if (Boards.empty())
        return;
    int added = 0;
    // Each pass scans all boards and adds only those of the current level. Passes stop once every
    // board is placed or MaxLevel is passed.
    for (int level = 0; level <= MaxLevel && added < int(Boards.size()); ++level) {
        for (int slot = 1; slot <= int(Boards.size()); ++slot) {
            const BoardRecord &b = Boards[slot - 1];
            if (b.Level != level)
                continue;
            ++added;
            // A parent is found only if it was added at an earlier level, and then the first node
            // with that key in tree order wins. Example: board A at level 0 with key "a" becomes a
            // top node; B at level 1 with parent "a" goes under A; C at level 2 whose parent key
            // matches no node goes to the top.
            QTreeWidgetItem *parent = level == 0 ? nullptr : FindTreeNode(b.ParentKey);
            auto *node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree);
            node->setText(0, b.BoardName);
            // The node keeps its 1-based slot in Boards, which FindTreeNode and BoardTreeChanging
            // read back.
            node->setData(0, NumberRole, slot);
        }
    }
    tree->expandAll();
    tree->setCurrentItem(tree->topLevelItem(0));
    tree->scrollToTop();
}

QTreeWidgetItem *TBOlcLogForm::FindTreeNode(const QString &key) const
{
    // Walks every node in tree order and compares the key of the board its stored slot points to;
    // out-of-range slots are skipped.
    for (QTreeWidgetItemIterator it(ui->BoardTree); *it; ++it) {
        const int slot = (*it)->data(0, NumberRole).toInt();
        if (slot >= 1 && slot <= int(Boards.size()) && Boards[slot - 1].BoardKey == key)
            return *it;
    }
    return nullptr;
}

void TBOlcLogForm::BoardGridClick()
{
    // Ignores selection changes made while the grid or tree is being filled. It also ignores a row
    // that is already the current board, and the state with no current row (currentRow -1 gives
    // 0).
    if (!BoardTreeReady)
        return;
    const int row = ui->BoardGrid->currentRow() + 1;
    if (row == Board || row < 1)
        return;
    Board = row;
    // The guard stops BoardTreeChanging from reacting while the tree is made to follow the grid,
    // so the change does not loop back into the grid.
    BoardTreeReady = false;
    ui->BoardTree->setCurrentItem(FindTreeNode(Boards[Board - 1].BoardKey));
    BoardTreeReady = true;
    SetBoard();
}

void TBOlcLogForm::BoardTreeChanging(QTreeWidgetItem *node)
{
    if (!BoardTreeReady || !node)
        return;
    const int slot = node->data(0, NumberRole).toInt();
    // The tree never sets the board itself. It moves the grid selection, and BoardGridClick then
    // makes the board current, so both views stay in step.
    if (slot >= 1 && slot <= int(Boards.size()) && slot != Board)
        ui->BoardGrid->setCurrentCell(slot - 1, 1);
}

// The current board's files; "Current Board" needs its message index, "Flat
// Log" messages older than the server keeps. A key that collides with the
// store's own files is never used as a board.
void TBOlcLogForm::SetBoard()
{
    // Both menu items and the index flag are reset first, so a board without an index file leaves
    // them all off.
    CurrentBoardItem->setEnabled(false);
    FlatLogItem->setEnabled(false);
    HasMessageIndex = false;
    const BoardRecord *board = CurrentBoardRecord();
    if (board && QFileInfo(BoardIndexFile()).isFile()) {
        HasMessageIndex = true;
        CurrentBoardItem->setEnabled(true);
        // Flat Log is enabled only when the flat log count for this board's key, name and TopMsg
        // is above zero.
        FlatLogItem->setEnabled(OlcFlatLogCount({Server, board->BoardKey, board->BoardName, board->TopMsg}) > 0);
    }
    ui->BrdNameLabel->setText(board ? board->BoardName : QString());
    ui->SwitchButton->setFocus();
}

// ---- messages ----------------------------------------------------------------------------

void TBOlcLogForm::LoadMessages()
{
    Records.clear();
    // Records are read from 1 upward until a read fails, so record 0 is never listed. Without an
    // index file the list and grid are simply emptied.
    if (HasMessageIndex) {
        plat::RecordFile index(BoardIndexFile(), RecordSize);
        QByteArray image;
        if (index.open())
            for (qint64 r = 1; index.read(r, image); ++r)
                Records.push_back(MessageRecord::decode(image));
    }
    QTableWidget *grid = ui->MsgsGrid;
    grid->setRowCount(0);
    grid->setRowCount(int(Records.size()));
    for (int row = 1; row <= int(Records.size()); ++row)
        FillMessageRow(row);
    FitColumns(grid, MessageWidths);
    // The last message is selected, which is usually the newest. With no records SelectMessageRow
    // does nothing and MessageRow stays 0.
    MessageRow = 0;
    SelectMessageRow(int(Records.size()));
}

void TBOlcLogForm::FillMessageRow(int row)
{
    // Rows are 1-based here and 0-based in the grid.
    SetRow(ui->MsgsGrid, row - 1, MessageTexts(row, Records[row - 1]));
}

void TBOlcLogForm::SelectMessageRow(int row)
{
    if (row < 1 || row > int(Records.size()))
        return;
    // MessageRow is set before the cell moves. The change signal then runs MsgsGridClick, which
    // stores the same row.
    MessageRow = row;
    ui->MsgsGrid->setCurrentCell(row - 1, NumColumn);
}

void TBOlcLogForm::ShowMessages()
{
    LoadMessages();
    // A board without a message index keeps the board view and only puts focus back on Switch.
    if (!HasMessageIndex) {
        ui->SwitchButton->setFocus();
        return;
    }
    ReplyMode = false;
    ShowPane(ui->MsgsGrid);
    SetUtl(false, true);
    ui->EraseButton->setEnabled(true);
    SetView(View::Titles);
    ui->ReadButton->setFocus();
}

void TBOlcLogForm::MsgsGridClick()
{
    const int row = ui->MsgsGrid->currentRow() + 1;
    if (row < 1)
        return;
    MessageRow = row;
    // Focus moves to Read only when the grid is on screen. Selections made from the reply tree or
    // during reading leave focus where it is.
    if (ui->MsgsGrid->isVisible())
        ui->ReadButton->setFocus();
}

void TBOlcLogForm::ReplyTreeChanging(QTreeWidgetItem *node)
{
    if (!ReplyTreeReady || !node)
        return;
    // The node holds a message number, not a row. The first row with that number is selected,
    // which keeps MessageRow in step with the tree.
    const qint32 number = node->data(0, NumberRole).toInt();
    for (int row = 1; row <= int(Records.size()); ++row)
        if (Records[row - 1].Number == number)
            return SelectMessageRow(row);
}

void TBOlcLogForm::SwitchButtonClick()
{
    SetUpdate(UpdateAction::Update);
    Status({});
    // From the message titles or a single message, Switch returns to the board grid and disables
    // Erase. The Utl state is kept, but the button is hidden.
    if (Shown == View::Titles || Shown == View::Message) {
        SetView(View::Boards);
        ShowPane(ui->BoardGrid);
        ui->EraseButton->setEnabled(false);
        SetUtl(UtlLink, false);
        return;
    }
    if (Board > 0)
        ShowMessages();
}

void TBOlcLogForm::ReadButtonClick()
{
    SetUpdate(UpdateAction::Update);
    SetUtl(UtlLink, false);
    // Read toggles between the board grid and the board tree, opens the selected message from the
    // titles, and returns from a message to whichever title view was in use, the tree or the grid.
    switch (Shown) {
    case View::Boards:
        SetView(View::BoardTree);
        ShowPane(ui->BoardTree);
        if (ui->BoardTree->currentItem())
            ui->BoardTree->scrollToItem(ui->BoardTree->currentItem(), QAbstractItemView::PositionAtTop);
        ui->BoardTree->setFocus();
        break;
    case View::BoardTree:
        SetView(View::Boards);
        ShowPane(ui->BoardGrid);
        break;
    case View::Titles:
        if (MessageRow > 0)
            ShowMessage();
        break;
    case View::Message:
        SetView(View::Titles);
        Status({});
        ShowPane(ReplyMode ? static_cast<QWidget *>(ui->ReplyTree) : static_cast<QWidget *>(ui->MsgsGrid));
        if (ReplyMode) {
            ui->ReplyTree->expandAll();
            ui->ReplyTree->setFocus();
        }
        SetUtl(false, true);
        break;
    }
}

void TBOlcLogForm::LastButtonClick()
{
    Step(-1);
}

void TBOlcLogForm::NextButtonClick()
{
    Step(+1);
}

// Last (-1) and Next (+1): the neighbouring board, reply or message; on the
// board grid they wrap around.
void TBOlcLogForm::Step(int direction)
{
    SetUpdate(UpdateAction::Update);
    Status({});
    // Moving on from an image or HTML pane first returns to the rich view of the message or link
    // being read.
    if (ui->RecvSImage->isVisible() || HtmlControl->isVisible())
        ShowPane(LinkView ? ui->LinkRichView : ui->ClientRichView);
    if (UtlLink)
        SetUtl(true, false);
    if (Shown == View::Boards || Shown == View::BoardTree) {
        if (Boards.empty())
            return;
        // Moving the selection makes the new board current (SetBoard).
        if (Shown == View::Boards) {
            const int count = int(Boards.size());
            // Board grid wrap example with 5 boards: Last from board 1 gives 5, and Next from
            // board 5 gives 1. With no board current (0), Last gives 5 and Next gives 1.
            const int row = direction < 0 ? (Board < 2 ? count : Board - 1) : (Board >= count ? 1 : Board + 1);
            ui->BoardGrid->setCurrentCell(row - 1, 1);
            ui->SwitchButton->setFocus();
        } else if (QTreeWidgetItem *current = ui->BoardTree->currentItem()) {
            // The tree moves to the visible neighbour and does not wrap. The new current node
            // reaches the grid, and so the board, through BoardTreeChanging.
            QTreeWidgetItem *node = direction < 0 ? ui->BoardTree->itemAbove(current) : ui->BoardTree->itemBelow(current);
            if (node) {
                ui->BoardTree->setCurrentItem(node);
                ui->BoardTree->setFocus();
            }
        }
        return;
    }
    const bool reading = Shown == View::Message;
    if (ReplyMode) {
        QTreeWidgetItem *current = ui->ReplyTree->currentItem();
        QTreeWidgetItem *node =
            !current ? nullptr : direction < 0 ? ui->ReplyTree->itemAbove(current) : ui->ReplyTree->itemBelow(current);
        if (node) {
            // Changing the tree node runs ReplyTreeChanging, which updates MessageRow before
            // ShowMessage reads it.
            ui->ReplyTree->setCurrentItem(node);
            if (reading)
                ShowMessage();
            else
                ui->ReplyTree->setFocus();
        } else if (reading) {
            Status(QStringLiteral("... Nothing More Reply Message ..."));
            ui->ReadButton->setFocus();
        } else {
            ui->UtlButton->setFocus();
        }
        return;
    }
    // Example: at row 1, Last asks for row 0, which is out of range. While reading, the "Nothing
    // More Message" note is then shown; in the titles, focus just goes to Switch.
    const int row = MessageRow + direction;
    if (row < 1 || row > int(Records.size())) {
        if (reading) {
            SetUpdate(UpdateAction::Update);
            Status(QStringLiteral("... Nothing More Message ..."));
        }
        ui->SwitchButton->setFocus();
        return;
    }
    SelectMessageRow(row);
    if (reading)
        ShowMessage();
    (direction < 0 ? ui->LastButton : ui->NextButton)->setFocus();
}

// ---- one message ----------------------------------------------------------------------------

void TBOlcLogForm::ShowMessage()
{
    const MessageRecord *shown = CurrentMessage();
    const BoardRecord *board = CurrentBoardRecord();
    if (!shown || !board)
        return;
    // The record is copied, and the texts are built from the same values the grid shows.
    const MessageRecord r = *shown;
    const QStringList c = MessageTexts(MessageRow, r);
    SetUpdate(UpdateAction::Update);
    SetView(View::Message);
    SetUtl(false, false);
    ShowPane(ui->ClientRichView);
    ui->NextButton->setFocus();
    Status({});
    TRichView *view = ui->ClientRichView;
    view->Clear();
    // Relies on the READ cell reading "E" for an erase-marked record.
    if (c[ReadColumn] == QLatin1String("E"))
        Status(QStringLiteral("Erase marked."));
    QString head = QStringLiteral("Number   : ") + c[NumColumn] + Crlf + QStringLiteral("Title    : ") + c[TitleColumn] + Crlf;
    if (!c[ReplyColumn].isEmpty())
        head += QStringLiteral("Reply To : ") + c[ReplyColumn] + Crlf;
    // A deleted record is recognised by its title text. Its address, handle, user, date and size
    // are all shown as "-", and no body follows.
    const bool deleted = c[TitleColumn] == QLatin1String(DeletedTitle);
    const auto value = [&](int column) { return deleted ? QStringLiteral("-") : c[column]; };
    head += QStringLiteral("IP Addr  : ") + value(AddressColumn) + Crlf + QStringLiteral("Handle   : ") +
            value(HandleColumn) + Crlf + QStringLiteral("User ID  : ") + value(UserIdColumn) + Crlf +
            QStringLiteral("DateTime : ") + value(DateColumn) + Crlf + QStringLiteral("Bytes    : ") + value(BytesColumn);
    view->AddHead(head);
    if (deleted)
        return;
    // A negative Start means the body was never downloaded, so only the header is shown.
    if (r.Start < 0)
        return Status(QStringLiteral("Not Downloaded."));
    // A text body is read from the board's text file: Bytes bytes from offset Start. The record's
    // link flag decides whether Link is offered.
    if (!(r.Flags & MessageRecord::FileFlag))
        return ShowBody(view, plat::ReadFileAt(Server.boardText(board->BoardKey), r.Start, r.Bytes), r,
                        r.Flags & MessageRecord::LinkFlag);
    ShowFile(view, Server.attachment(board->BoardKey, r.Number, r.FileName), true, r);
}

// A text body: an HTML document in the HTML view, else in the rich view.
void TBOlcLogForm::ShowBody(TRichView *view, const QByteArray &body, const MessageRecord &record, bool linkFlag)
{
    const QString temp = TempDirectory + QStringLiteral("/Temp.html");
    // The HTML view is used only when the record is flagged HTML, the HTML viewer setting is below
    // 2, and the body could be written to the temporary file. Otherwise the raw body goes into the
    // rich view. The HTML route returns before Link is offered.
    if ((record.Flags & MessageRecord::HtmlFlag) && HtmlViewer < 2 && WriteTempHtml(temp, body)) {
        ViewFileName = temp;
        return ShowHtml();
    }
    view->LoadFromBuffer(body);
    // A body in the rich view can be printed, so Update becomes Print.
    SetUpdate(UpdateAction::Print);
    if (linkFlag)
        SetUtl(true, true);
}

// An attachment file: its note line, then as its viewer shows it.
void TBOlcLogForm::ShowFile(TRichView *view, QString path, bool boardMessage, const MessageRecord &record)
{
    // An empty path means the stored file name gave no usable path; the name is shown with its
    // control characters escaped.
    if (path.isEmpty())
        return Status(QStringLiteral("*** Bad File Name : ") + EscapeControls(record.FileName));
    view->AddText(QStringLiteral("\r\nFile Name << ") + path + QStringLiteral(" >>"));
    // Only board messages go through the HTML archive step; link attachments skip it.
    if (boardMessage)
        ResolveHtmlArchive(this, view, record.Title, record.FileName, path);
    // When no viewer is found, only the note line stays on screen.
    if (!FindViewer(path, ViewerApplication))
        return;
    if (!QFileInfo(path).isFile())
        return Status(QStringLiteral("Deleted the File."));
    ViewFileName = path;
    // Unless files are viewed directly, Update becomes View and ShowFileInside runs when that
    // button is pressed.
    if (!ViewingDirect)
        return SetUpdate(UpdateAction::ViewFile);
    // An RTF attachment of a board message is loaded into the rich view, reading Bytes bytes from
    // the start of the file. A negative size is clamped to 0.
    if (boardMessage && QFileInfo(path).suffix().toLower() == QLatin1String("rtf"))
        view->LoadFromBuffer(plat::ReadFileAt(path, 0, std::max(0, record.Bytes)));
    else
        ShowFileInside();
}

void TBOlcLogForm::ShowFileInside()
{
    // The built-in image view is tried first, then the HTML view, and any other file goes to the
    // external viewer.
    if (ImageViewer && IsImageFile(ViewFileName))
        ShowImage();
    else if (HtmlViewer < 2 && IsHtmlFile(ViewFileName))
        ShowHtml();
    else
        OpenWithViewer(ViewerApplication, ViewFileName);
}

void TBOlcLogForm::ShowImage()
{
    QString error;
    // On a load failure the current pane stays and only the error is shown.
    if (!ui->RecvSImage->LoadFromFile(ViewFileName, &error))
        return Status(QStringLiteral("*** ") + error);
    ShowPane(ui->RecvSImage);
    Status(ViewFileName);
}

void TBOlcLogForm::ShowHtml()
{
    // While the HTML view is shown, Update works as Back for the HTML history.
    SetUpdate(UpdateAction::Back);
    ShowPane(HtmlControl);
    HtmlControl->ShowFile(ViewFileName);
}

// ---- reply tree ----------------------------------------------------------------------------

void TBOlcLogForm::ShowReplyTree(bool on)
{
    // ReplyMode is set before SetUtl, so the caption flips to "AllTtls" in the tree and to
    // "ReTree" back in the grid.
    ReplyMode = on;
    SetUtl(false, true);
    if (on) {
        ShowPane(ui->ReplyTree);
        FillLogReplyTree();
        ui->ReplyTree->setFocus();
    } else {
        ShowPane(ui->MsgsGrid);
        ui->ReadButton->setFocus();
    }
}

// The thread of the selected message: from its oldest ancestor still on the
// board, every later message that answers one in the tree.
void TBOlcLogForm::FillLogReplyTree()
{
    const MessageRecord *selected = CurrentMessage();
    const BoardRecord *board = CurrentBoardRecord();
    // ReplyTreeReady is off while the tree is cleared and filled. The node changes then do not
    // move the grid selection through ReplyTreeChanging.
    ReplyTreeReady = false;
    ui->ReplyTree->clear();
    if (!selected || !board) {
        ReplyTreeReady = true;
        return;
    }
    const int selectedRow = MessageRow;
    int root = selectedRow;
    qint32 parent = selected->ReplyTo;
    // Walks up through the rows above the selection; each row whose number equals the parent being
    // sought becomes the root, and its ReplyTo becomes the next parent. The walk stops when a
    // parent number falls below TopMsg. Example with TopMsg 1: selected #15 replies to #12 at row
    // 5, which replies to #10 at row 3, which has reply 0; the root is row 3.
    for (int r = selectedRow - 1; r >= 1 && parent >= board->TopMsg; --r) {
        if (Records[r - 1].Number == parent) {
            root = r;
            parent = Records[r - 1].ReplyTo;
        }
    }
    QHash<qint32, QTreeWidgetItem *> nodes;
    QTreeWidgetItem *selectedNode = nullptr;
    // From the root downward, a record is added only when the message it answers already has a
    // node, so unrelated later messages are skipped.
    for (int r = root; r <= int(Records.size()); ++r) {
        const MessageRecord &m = Records[r - 1];
        QTreeWidgetItem *node = nullptr;
        if (r == root)
            node = new QTreeWidgetItem(ui->ReplyTree);
        else if (QTreeWidgetItem *above = nodes.value(m.ReplyTo))
            node = new QTreeWidgetItem(above);
        if (!node)
            continue;
        node->setText(0, NodeText(m));
        node->setData(0, NumberRole, m.Number);
        // When numbers repeat, replies attach to the first node made for that number.
        if (!nodes.contains(m.Number))
            nodes.insert(m.Number, node);
        if (r == selectedRow)
            selectedNode = node;
    }
    ui->ReplyTree->expandAll();
    ui->ReplyTree->setCurrentItem(selectedNode);
    ui->ReplyTree->scrollToTop();
    // Restores the selected row, because filling the tree must not change which message is
    // current.
    MessageRow = selectedRow;
    ReplyTreeReady = true;
}

// ---- links ----------------------------------------------------------------------------------

void TBOlcLogForm::UtlButtonClick()
{
    // In Link mode Utl follows the link; otherwise it toggles between the grid and the reply tree.
    if (UtlLink)
        return FollowLink();
    ShowReplyTree(!ReplyMode);
}

// The link that the shown message (or link message) holds, when it is the
// holder's own record in the link index. Both are read afresh: a reader may
// have stored the link since the board was listed.
void TBOlcLogForm::FollowLink()
{
    const MessageRecord *message = CurrentMessage();
    const BoardRecord *board = CurrentBoardRecord();
    if (!message || !board)
        return;
    const QString linkIndex = Server.linkIndex();
    // The message on show: a link message, or the board's message found by its number.
    const bool inLink = LinkIndex != 0;
    const std::optional<MessageRecord> shown =
        inLink ? ReadRecordAt(linkIndex, LinkIndex) : FindRecordOfNumber(BoardIndexFile(), message->Number);
    const qint32 holder = !shown ? 0 : inLink ? shown->LinkHolder : shown->Number;
    const QString title = shown ? shown->Title : QString();
    // The next link's index comes from the record on show. A value below 1 means the link was
    // never downloaded, and LinkIndex is reset to 0.
    LinkIndex = shown ? shown->LinkIndex : 0;
    if (LinkIndex < 1) {
        LinkIndex = 0;
        Status(QStringLiteral("Link Message Not Downloaded."));
        return SetUtl(true, false);
    }
    const std::optional<MessageRecord> link = ReadRecordAt(linkIndex, LinkIndex);
    // The link record must name this board's key in AuxText2 and the expected holder; otherwise it
    // is refused and LinkIndex is cleared.
    if (!link || link->AuxText2 != board->BoardKey || link->LinkHolder != holder) {
        LinkIndex = 0;
        Status(QStringLiteral("Link Message Data Failure."));
        return SetUtl(true, false);
    }
    ShowLinkMessage(*link, title);
}

void TBOlcLogForm::ShowLinkMessage(const MessageRecord &link, const QString &holderTitle)
{
    // Number and title in the header are those of the board message the user selected, not of the
    // link record.
    const QStringList c = MessageTexts(MessageRow, *CurrentMessage());
    ShowPane(ui->LinkRichView);
    SetLinkView(true);
    SetUtl(true, false);
    SetUpdate(UpdateAction::Update);
    OlcpUrl url;
    // The holder's title is parsed as an OLCP URL to show the linked server's address and board
    // key.
    ParseOlcpUrl(holderTitle, url);
    TRichView *view = ui->LinkRichView;
    view->Clear();
    Status(link.Erased ? QStringLiteral("Erase marked.") : QString());
    view->AddHead(QStringLiteral("Link Server : ") + plat::inet_ntoa(url.Address) + Crlf + QStringLiteral("Link Board  : ") +
                  url.BoardKey + Crlf + QString(50, QLatin1Char('-')) + Crlf + QStringLiteral("Number   : ") +
                  c[NumColumn] + Crlf + QStringLiteral("Title    : ") + c[TitleColumn] + Crlf +
                  QStringLiteral("IP Addr  : ") + plat::inet_ntoa(link.Address) + Crlf + QStringLiteral("Handle   : ") +
                  link.Handle + Crlf + QStringLiteral("User ID  : ") + link.UserId + Crlf +
                  QStringLiteral("DateTime : ") + DateTimeText(link.DateTime) + Crlf + QStringLiteral("Bytes    : ") +
                  IntToZeroStr(link.Bytes, 9));
    // A deleted link message shows its header only.
    if (link.Deleted)
        return;
    if (!(link.Flags & MessageRecord::FileFlag)) {
        // A link body that was never downloaded ends silently, without the status note a board
        // message gets.
        if (link.Start < 0)
            return;
        // "Link" is offered as for the holder message: its link may lead on from here.
        return ShowBody(view, plat::ReadFileAt(Server.linkText(), link.Start, link.Bytes), link,
                        c[LinkColumn] == QLatin1String("*"));
    }
    // Link attachments are found by the link's board key, holder, reply number and file name, and
    // are shown as a non-board file: no HTML archive step and no RTF load.
    ShowFile(view, Server.linkAttachment(link.AuxText2, link.LinkHolder, link.ReplyTo, link.FileName), false, link);
}

void TBOlcLogForm::ReturnFromLink()
{
    // Clearing LinkIndex makes Erase and the next Link act on the board message again.
    LinkIndex = 0;
    SetUpdate(UpdateAction::Update);
    Status({});
    ShowPane(ui->ClientRichView);
    SetLinkView(false);
}

// A link view, shown or failed, is left with Return for its holder message.
void TBOlcLogForm::ExitButtonClick()
{
    if (LinkView)
        ReturnFromLink();
    else
        close();
}

// ---- erase, update and the small handlers ----------------------------------------------------

// The link message on show, else the shown or selected message when it is
// downloaded: its erase mark inverted in its file.
void TBOlcLogForm::EraseButtonClick()
{
    // Any visible Link button is hidden, so a link cannot be followed straight after an erase.
    if (UtlLink)
        SetUtl(true, false);
    SetUpdate(UpdateAction::Update);
    QString error;
    // While a link message is on show, its record in the link index is toggled, and only the
    // status shows the new mark.
    if (LinkIndex != 0) {
        const std::optional<MessageRecord> link = ToggleErased(Server.linkIndex(), LinkIndex, &error);
        if (!link)
            return Status(QStringLiteral("*** Erase Error : ") + error);
        return Status(link->Erased ? QStringLiteral("Erase marked.") : QString());
    }
    const MessageRecord *message = CurrentMessage();
    // Only a selected message that has been downloaded can be erase marked.
    if (!message || message->Start < 0)
        return;
    qint64 found = 0;
    // The record is found afresh by its number, because the row index may no longer match its
    // position in the file. Nothing happens when the number is gone.
    if (!FindRecordOfNumber(BoardIndexFile(), message->Number, &found))
        return;
    const std::optional<MessageRecord> toggled = ToggleErased(BoardIndexFile(), found, &error);
    if (!toggled)
        return Status(QStringLiteral("*** Erase Error : ") + error);
    // The cached record and its grid row take the toggled mark, so the READ cell switches between
    // "*" and "E".
    Records[MessageRow - 1].Erased = toggled->Erased;
    FillMessageRow(MessageRow);
}

void TBOlcLogForm::UpdateButtonClick()
{
    switch (Update) {
    case UpdateAction::Update:
        // The update popup opens at a fixed offset of 420 by 390 pixels from the window frame's
        // top-left corner.
        UpdatePopup->popup(frameGeometry().topLeft() + QPoint(420, 390));
        break;
    case UpdateAction::ViewFile:
        ShowFileInside();
        break;
    case UpdateAction::Back:
        // The local HTML view has no forward: Shift only clears.
        ShiftHeld = false;
        HtmlControl->Back();
        break;
    case UpdateAction::Print:
        (LinkView ? ui->LinkRichView : ui->ClientRichView)->Print();
        break;
    }
}

void TBOlcLogForm::QuoteEditExit()
{
    // An empty edit keeps the previous quotation mark; both rich views take the current mark
    // either way.
    if (!ui->QuoteEdit->text().isEmpty())
        QuotationMark = ui->QuoteEdit->text();
    for (TRichView *view : {ui->ClientRichView, ui->LinkRichView})
        view->PopupQuote = QuotationMark;
}

void TBOlcLogForm::FullScreenClick()
{
    // Full screen only hides the top and bottom panels. FormShow unchecks the action and shows the
    // panels again.
    const bool full = FullScreen->isChecked();
    ui->TopPanel->setVisible(!full);
    ui->BottomPanel->setVisible(!full);
}
