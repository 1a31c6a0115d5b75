/*
 * Runs one connection window of the OLC client, from logon to logoff. OlcClientWindowKind makes at
 * most one window per server folder. StartConversation hands the window its socket, and its first
 * show sets it up. After logon the board list is merged with the saved board table and shown in a
 * grid or a tree. Entering a board fetches titles into a BoardTitleCache kept per board key.
 * Opening a title shows its text, file, HTML or picture, or hands it to a reader window. Reading
 * moves the read pointer, which is saved to the board table. Board row 0 is a header, so board b
 * is grid row b-1. HandlersEnabled keeps programmatic grid and tree changes from running the click
 * handlers.
 */
#include "olc/BOlcCli.h"

#include "core/BCommon.h"
#include "core/BLookup.h"
#include "core/BPasswrd.h"
#include "core/BRegistr.h"
#include "core/BServer.h"
#include "core/RichView.h"
#include "core/ScrollImage.h"
#include "olc/BOlcGrid.h"
#include "olc/BOlcLogMnt.h"
#include "olc/BOlcRead.h"
#include "olc/BOlcTrd.h"
#include "platform/Cp932.h"
#include "platform/DayDate.h"
#include "platform/ModifierKey.h"
#include "platform/RecordFile.h"
#include "platform/WinMessages.h"
#include "tel/BRecvTel.h"
#include "tel/BTelServ.h"
#include "ui_BOlcCli.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollBar>
#include <QTableWidget>
#include <QTreeWidget>

#include <algorithm>
#include <limits>

// The first lambda makes the window, or raises the window already open on that server folder and
// returns null. The second hands the window and the reporter to a new TBOlcClientThread. The third
// names the window's Logon button.
ConnectionWindowKind OlcClientWindowKind{
    QStringLiteral("OLC client window"), 2,
    [](const HostRecord &host) -> QWidget * {
        // One window per server folder: a second start shows the first one.
        if (TBOlcClientForm *open = TBOlcClientForm::ForOlcName(host.OlcName)) {
            open->raise();
            open->activateWindow();
            return nullptr;
        }
        return new TBOlcClientForm(host);
    },
    [](QWidget *window, ConnectionStartReporter reporter) {
        new TBOlcClientThread(static_cast<TBOlcClientForm *>(window), std::move(reporter));
    },
    [](QWidget *window) -> QWidget * { return static_cast<TBOlcClientForm *>(window)->ui->LogonButton; }};

namespace {

// Also the total the splitters divide in FormShow: the board splitter gets 200 above and 280
// below, the option splitter 160 and 320.
constexpr int WindowHeight = 480;
constexpr int BoardPanelTop = 200;
constexpr int UserGridHeight = 160;
// The option panel takes 240 pixels; the rest of the window's width goes to the other side of the
// splitter.
constexpr int OptPanelWidth = 240;
// Caps how much of a message body, or of an RTF attachment, is read into the rich text view.
constexpr qint64 MaxBodyBytes = MaxBufBytes;

// Kept as UTF-8 bytes and converted at each use; it is passed twice to the account password
// dialog.
constexpr char AccountPasswordLabel[] = "ｱｶｳﾝﾄ･ﾊﾟｽﾜｰﾄﾞ";

// Columns are sized to Digits(0, n), so a value shown with the same width always fits its measured
// column.
QString Digits(qint64 number, int width)
{
    return IntToZeroStr(number, width);
}

// A day of 0 means no date and gives an empty cell. Any other day is shown as the short date, a
// space and the long time, both in the platform's format.
QString DateText(double day)
{
    if (day == 0)
        return {};
    const QDateTime date = plat::FromDayDate(day);
    return plat::FormatShortDate(date) + QLatin1Char(' ') + plat::FormatLongTime(date);
}

// A grid column: its title and the widest value it shows. A text of free
// length counts as so many characters of average width, a key or user ID as
// eight wide letters.
struct Column {
    QString Title, Widest;
};
// Letters(30) gives thirty 'n' letters, measured at the grid's font.
QString Letters(int count)
{
    return QString(count, QLatin1Char('n'));
}
const QString WideKey = QStringLiteral("MMMMMMMM");
// The longest dotted IPv4 address text, fifteen characters.
const QString WidestAddress = QStringLiteral("255.255.255.255");
// The mark of the flag columns. Such a column is sized by its title, which is wider than one star.
const QString Mark = QStringLiteral("*");
// A date whose day, month, hour, minute and second all take two digits. It goes through ToDayDate
// and DateText, so it is formatted exactly as a stored date is.
QString WidestDate()
{
    return DateText(plat::ToDayDate(QDateTime(QDate(2000, 12, 28), QTime(23, 59, 58))));
}

// ShowBoardRow writes its cells by the board column constants, so those constants and the order
// here have to agree.
std::vector<Column> BoardColumns()
{
    return {{QString(), QStringLiteral("0000")},      {QStringLiteral("Board Name"), Letters(30)},
            {QStringLiteral("PW"), Mark},             {QStringLiteral("R/O"), Mark},
            {QStringLiteral("ReadPtr"), Digits(0, 5)}, {QStringLiteral("MsgNum"), Digits(0, 5)},
            {QStringLiteral("TopMsg"), Digits(0, 5)},  {QStringLiteral("LastPost"), WidestDate()},
            {QStringLiteral("Parent"), WideKey}};
}

// The untitled first column holds the message number. FillTitleList and the Cell reads in
// OpenMessage address these columns through their constants, so the order here must match them.
std::vector<Column> TitleColumns()
{
    return {{QString(), Digits(0, 5)},                {QStringLiteral("Message Title"), Letters(30)},
            {QStringLiteral("READ"), Mark},           {QStringLiteral("BIN"), Mark},
            {QStringLiteral("LNK"), Mark},            {QStringLiteral("Reply"), Digits(0, 5)},
            {QStringLiteral("IP Addr"), WidestAddress}, {QStringLiteral("Handle"), Letters(16)},
            {QStringLiteral("UserID"), WideKey},      {QStringLiteral("Date"), WidestDate()},
            {QStringLiteral("Bytes"), Digits(0, 9)},  {QStringLiteral("FileName"), Letters(16)}};
}

// The Port column is sized to four wide letters, and the Number column to seven digits.
std::vector<Column> UserColumns()
{
    return {{QStringLiteral("Port"), QStringLiteral("MMMM")},    {QStringLiteral("Number"), Digits(0, 7)},
            {QStringLiteral("IP Address"), WidestAddress},       {QStringLiteral("Handle"), Letters(16)},
            {QStringLiteral("User ID"), WideKey},                {QStringLiteral("Logon Time"), WidestDate()},
            {QStringLiteral("Board"), Digits(0, 5)},             {QStringLiteral("UsingPort"), Letters(8)}};
}

// Sizes each column to its title or its widest value at the grid's font,
// whichever is wider: a row of the widest values measured and taken away again.
void SetUpGrid(QTableWidget *grid, const std::vector<Column> &columns)
{
    grid->setColumnCount(int(columns.size()));
    grid->setRowCount(1);
    for (int c = 0; c < int(columns.size()); ++c) {
        grid->setHorizontalHeaderItem(c, new QTableWidgetItem(columns[size_t(c)].Title));
        SetCell(grid, 0, c, columns[size_t(c)].Widest);
    }
    grid->resizeColumnsToContents();
    // The measuring row goes again, so the grid starts empty and keeps the widths it measured.
    grid->setRowCount(0);
    // Each row is the font's line height plus 4 pixels: a 16-pixel line gives rows of 20.
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 4);
}

// The width that shows every column of a grid, with room for its scroll bar.
int WholeWidth(const QTableWidget *grid)
{
    // The header length is the sum of the column widths, and the frame is counted on both sides.
    // Room for the vertical scroll bar is added, so rows that bring the scroll bar never hide the
    // last column. Columns of 900, a frame of 1 and a scroll bar of 15 give 917.
    return grid->horizontalHeader()->length() + 2 * grid->frameWidth() +
           grid->verticalScrollBar()->sizeHint().width();
}

bool AskYesNo(QWidget *owner, const QString &text)
{
    // The box is modal and titled with the owner's title. Any answer other than Yes counts as no.
    QMessageBox box(QMessageBox::Warning, owner->windowTitle(), text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setObjectName(QStringLiteral("ChildWindowsQuestion"));
    return box.exec() == QMessageBox::Yes;
}

} // namespace

// What the reader and post windows of this window ask of it. They name their
// board by its key: its row is looked up at each call, as a reloaded board
// list may have moved it (row 0, none, when the board is gone).
class TBOlcClientForm::ChildHooks final : public OlcClientHooks {
public:
    // Client is a reference to the form. The form drops its own pointer to these hooks first in
    // its destructor.
    explicit ChildHooks(TBOlcClientForm &client) : Client(client) {}

    void ShowClientStatus(const QString &text) override { Client.Status(text); }
    QStatusBar *ClientStatusBar() override { return Client.ui->OlcStatusBar; }
    void ChangeReaderCount(const QString &key, int delta) override
    {
        // A board that is gone looks up as row 0, and CacheOf gives null for it, so the count
        // change is dropped.
        Client.ChangeChildCount(Client.BoardRow(key), delta, &BoardTitleCache::ReaderCount);
    }
    void ChangePosterCount(const QString &key, int delta) override
    {
        Client.ChangeChildCount(Client.BoardRow(key), delta, &BoardTitleCache::PosterCount);
    }
    // These give the labels that OpenBoard last set, that is, those of the current board, whatever
    // board the asking window has.
    QString BoardNameText() override { return Client.ui->BrdNameLabel->text(); }
    QString PointerText() override { return Client.ui->PointerLabel->text(); }
    // The header text that OpenMessage built for the last message it opened.
    QString CurrentHeaderText() override { return Client.ShownDetail; }
    // The counterpart of StartReader, which disables Read while a reader starts.
    void EnableReadButton() override { Client.ui->ReadButton->setEnabled(true); }
    // A board that is gone gives row 0, which ReenterBoard refuses at once.
    void ReenterBoard(const QString &key) override { Client.ReenterBoard(Client.BoardRow(key)); }
    void MessageRead(const QString &key, std::int32_t number) override
    {
        // A gone board gives row 0, and MessageRead ignores it because it has no cache.
        Client.MessageRead(Client.BoardRow(key), number);
    }
    // The numbers of a board run from TopMsg over MsgNum messages, so the last is TopMsg + MsgNum
    // - 1: a TopMsg of 101 and a MsgNum of 50 give 150. The sum is taken in 64 bits and clamped,
    // so an empty board with TopMsg 0 gives 0 rather than -1.
    std::int32_t LastNumber(const QString &key) override
    {
        const int board = Client.BoardRow(key);
        // Row 0, a gone board, has no last number.
        if (board < 1)
            return 0;
        const BoardRecord &record = Client.Board[size_t(board)];
        return std::int32_t(std::clamp<qint64>(qint64(record.TopMsg) + record.MsgNum - 1, 0,
                                               std::numeric_limits<std::int32_t>::max()));
    }

private:
    TBOlcClientForm &Client;
};

// FullScreen is made from ScreenPopup in the initializer list, which relies on ScreenPopup being
// declared before it in the class.
TBOlcClientForm::TBOlcClientForm(const HostRecord &host, QWidget *parent)
    : QWidget(parent), ConnectionWindowState(this),
      ui(std::make_unique<Ui::TBOlcClientForm>()), ScreenPopup(new QMenu(this)),
      FullScreen(ScreenPopup->addAction(QStringLiteral("Full Screen"))), TargetHost(host), Folder(host.OlcName)
{
    ui->setupUi(this);
    // Closing the window deletes it. The destructor then breaks the connection and releases the
    // folder.
    setAttribute(Qt::WA_DeleteOnClose);
    ScreenPopup->setObjectName(QStringLiteral("ScreenPopup"));
    FullScreen->setObjectName(QStringLiteral("FullScreen"));
    FullScreen->setCheckable(true);
    // The hooks hold a reference to this form. They are made before any handler can run or any
    // child window can be started.
    Hooks = std::make_shared<ChildHooks>(*this);
    ConnectHandlers();
    // FormCreate builds the views and grids only. The session's state is set in FormShow, when the
    // window first shows after a start.
    FormCreate();
}

TBOlcClientForm::~TBOlcClientForm()
{
    // Teardown runs in this order: the hooks, then the connection, then the application-wide key
    // filter that FormCreate installed, then the folder. ReleaseFolder does nothing when FormClose
    // has released the folder already.
    Hooks.reset();
    BreakConnection();
    qApp->removeEventFilter(this);
    ReleaseFolder();
}

// A window with an invalid folder never sets HoldsFolder, so it is never found here. Both names go
// through olc::ServerFolder, so any two names that give the same path match.
TBOlcClientForm *TBOlcClientForm::ForOlcName(const QString &olcName)
{
    // A window whose start failed waits for its release; it holds no connection.
    const olc::ServerFolder folder(olcName);
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *client = qobject_cast<TBOlcClientForm *>(w);
        if (client && client->HoldsFolder && client->Folder.path() == folder.path())
            return client;
    }
    return nullptr;
}

// Gives null for row 0, for a row past the list, and for a board never opened since the last
// logon, because Logon clears Caches.
BoardTitleCache *TBOlcClientForm::CacheOf(int board) const
{
    if (board < 1 || board >= int(Board.size()))
        return nullptr;
    const auto cache = Caches.find(Board[size_t(board)].BoardKey);
    return cache == Caches.end() ? nullptr : cache->second.get();
}

void TBOlcClientForm::ConnectHandlers()
{
    // Each of these buttons calls its handler with no arguments.
    for (auto [button, handler] : {std::pair{ui->ExitButton, &TBOlcClientForm::ExitButtonClick},
                                   {ui->LogonButton, &TBOlcClientForm::LogonButtonClick},
                                   {ui->SwitchButton, &TBOlcClientForm::SwitchButtonClick},
                                   {ui->TitleButton, &TBOlcClientForm::TitleButtonClick},
                                   {ui->ReadButton, &TBOlcClientForm::ReadButtonClick},
                                   {ui->LinkButton, &TBOlcClientForm::LinkButtonClick}})
        connect(button, &QPushButton::clicked, this, handler);
    ConnectOptionHandlers();
    // currentCellChanged also fires when the code itself sets the current cell. That is why
    // BoardGridClick and MsgsGridClick check HandlersEnabled.
    connect(ui->BoardGrid, &QTableWidget::currentCellChanged, this, &TBOlcClientForm::BoardGridClick);
    connect(ui->BoardGrid, &QTableWidget::cellDoubleClicked, this, &TBOlcClientForm::BoardGridDblClick);
    connect(ui->BoardTree, &QTreeWidget::currentItemChanged, this, &TBOlcClientForm::BoardTreeChanging);
    connect(ui->BoardTree, &QTreeWidget::itemDoubleClicked, this, &TBOlcClientForm::BoardTreeDblClick);
    connect(ui->MsgsGrid, &QTableWidget::currentCellChanged, this, &TBOlcClientForm::MsgsGridClick);
    connect(ui->MsgsGrid, &QTableWidget::cellDoubleClicked, this, &TBOlcClientForm::MsgsGridDblClick);
    connect(ui->ReplyTree, &QTreeWidget::currentItemChanged, this, &TBOlcClientForm::ReplyTreeChanging);
    connect(ui->ReplyTree, &QTreeWidget::itemDoubleClicked, this, &TBOlcClientForm::ReplyTreeDblClick);
    connect(FullScreen, &QAction::triggered, this, &TBOlcClientForm::FullScreenClick);
}

// ---- window life -------------------------------------------------------------

void TBOlcClientForm::FormCreate()
{
    // The HTML view sits after the picture view in the layout. The URL it reports goes to the
    // status bar.
    HtmlControl = TRecvHtmlView::InsertAfter(ui->RecvSImage, [this](const QUrl &url) { Status(url.toString()); });
    // The widths measured here are what WholeWidth reads in FormShow to size the window.
    SetUpGrid(ui->BoardGrid, BoardColumns());
    SetUpGrid(ui->MsgsGrid, TitleColumns());
    SetUpGrid(ui->UserGrid, UserColumns());
    // Link keeps its place in the button row while hidden: showing it never
    // widens the window.
    QSizePolicy linkPolicy = ui->LinkButton->sizePolicy();
    linkPolicy.setRetainSizeWhenHidden(true);
    ui->LinkButton->setSizePolicy(linkPolicy);
    // Key preview: the Shift and Ctrl one-shots come from keys typed anywhere in the window.
    qApp->installEventFilter(this);
}

// Refuses once a close has begun. Started lets FormShow set the window up, and OwnsChannel makes
// FormClose free the channel's state.
bool TBOlcClientForm::StartConversation(plat::SOCKET s, const HostRecord &target, qint32 serverChannel)
{
    if (Closed || CloseRequested)
        return false;
    TargetHost = target;
    Socket = s;
    ServerChannel = serverChannel;
    Started = OwnsChannel = true;
    // Store maintenance keeps off the folder while this window works in it.
    if (Folder.valid()) {
        // Paired with OlcServerFolderClosed in ReleaseFolder. HoldsFolder is also what lets
        // ForOlcName find this window.
        OlcServerFolderOpened(Folder.path());
        HoldsFolder = true;
    }
    // The first show of the window runs FormShow through showEvent.
    show();
    return true;
}

void TBOlcClientForm::ReleaseFolder()
{
    // std::exchange makes the release happen once, although both FormClose and the destructor call
    // this.
    if (std::exchange(HoldsFolder, false))
        OlcServerFolderClosed(Folder.path());
}

void TBOlcClientForm::showEvent(QShowEvent *event)
{
    // Spontaneous show events come from the window system, such as a restore. SetUp is set only in
    // FormShow after a start, so a window shown before its start is sized to nothing, and a later
    // show tries again.
    QWidget::showEvent(event);
    // The window is set up once, when the thread first shows it.
    if (!event->spontaneous() && !SetUp)
        FormShow();
}

void TBOlcClientForm::FormShow()
{
    if (!Started) {
        setGeometry(0, 0, 0, 0);
        return;
    }
    SetUp = true;
    // The number made from the host's OLCP version text is what ReceiveBoardList is told.
    ServerVersion = PeerVersionNumber(TargetHost.OlcpVersion);
    ChannelNumber = TargetHost.Channel;
    // As wide as the main window, and wide enough for every column of the
    // title list as far as the screen allows.
    PlaceByChannel(ChannelNumber, QSize(std::max(MainPosition.Width, WholeWidth(ui->MsgsGrid)), WindowHeight));
    ui->TopPanel->show();
    ui->BottomPanel->show();

    // The Shift and Ctrl one-shots start unarmed. Error is cleared, so a new session's close is
    // asked about again.
    Error = ShiftFlag = CtrlFlag = TreeMode = false;
    HandlersEnabled = true;
    ui->WelcomeRichView->Clear();
    ui->WelcomeRichView->HideHead();
    ui->ClientRichView->Clear();
    Status(QString());
    ui->ChNumLabel->setText(QString::number(ChannelNumber));
    ui->HostNameLabel->setText(TargetHost.HostName);
    ui->MemoLabel->setText(TargetHost.Memo);
    {
        // WaitingTels is read only under its lock.
        std::lock_guard lock(WaitingTelsLock);
        ui->NumberLabel->setText(QString::number(WaitingTels));
    }
    ui->OlcpvLabel->setText(TargetHost.OlcpVersion);

    ui->OptButton->setText(QStringLiteral("Option"));
    ui->SwitchButton->setText(QStringLiteral("Msgs"));
    ui->PostButton->setText(QStringLiteral("Post"));
    ui->TitleButton->setText(QStringLiteral("Tree"));
    ui->ExitButton->setText(QStringLiteral("Exit"));
    ui->LogonButton->setText(QStringLiteral("Logon"));
    // With a height of 480 the board panel gets 200 and 280. The option panel is 240 wide at the
    // window's current width.
    ui->BoardSplit->setSizes({BoardPanelTop, WindowHeight - BoardPanelTop});
    ui->OptSplit1->setSizes({UserGridHeight, WindowHeight - UserGridHeight});
    ui->OptSplit->setSizes({OptPanelWidth, width() - OptPanelWidth});
    HideViews();
    ui->OptPanel->hide();
    ui->BoardPanel->show();
    ui->BoardGrid->show();
    ui->BoardTree->hide();
    ui->ClientRichView->PopupQuote = QuotationMark;

    FullScreen->setChecked(false);
    ui->LogonButton->setEnabled(true);
    // Before logon only Logon and Exit act. Logon enables the list buttons, and EnterBoard enables
    // Post and Read.
    for (QPushButton *button : {ui->OptButton, ui->SwitchButton, ui->PostButton, ui->ReadButton, ui->TitleButton})
        button->setEnabled(false);
    ui->ExitButton->show();

    // Row 0 of Board is the header from MakeBoardHeader; boards start at 1. A Current of 0 means
    // no board.
    Board.assign(1, olc::MakeBoardHeader());
    Current = EnteredBoard = 0;
    ServerBoardKey.clear();
    Caches.clear();
    ui->BoardGrid->setRowCount(0);

    // The banner is "OLC to [[ address ]] memo", then a second line indented by 15 spaces with the
    // date and time.
    LogBanner(QStringLiteral("OLC      to    [[ ") + TargetHost.IpAddress + QStringLiteral(" ]]  ") + TargetHost.Memo +
              QStringLiteral("\r\n") + QString(15, QLatin1Char(' ')) + plat::FormatShortDate(QDateTime::currentDateTime()) +
              QLatin1Char(' ') + plat::FormatLongTime(QDateTime::currentDateTime()));
    ui->LogonButton->setFocus();
}

bool TBOlcClientForm::event(QEvent *event)
{
    // When HandleConnectionMessage takes the event, QWidget::event never sees it.
    return HandleConnectionMessage(event, ui->NumberLabel) || QWidget::event(event);
}

bool TBOlcClientForm::eventFilter(QObject *watched, QEvent *event)
{
    // Only key presses to this window or to a widget inside it arm the one-shots. The base result
    // is returned, so the key still goes on to its widget.
    if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
        (watched == this || isAncestorOf(static_cast<QWidget *>(watched))))
        FormKeyDown(static_cast<QKeyEvent *>(event));
    return QWidget::eventFilter(watched, event);
}

void TBOlcClientForm::FormKeyDown(QKeyEvent *event)
{
    // Shift and Ctrl are one-shots. The next Switch, Title, Read or Link click takes the flag or
    // clears it.
    const Qt::KeyboardModifier held = plat::ArmingModifier(*event);
    if (held == Qt::ShiftModifier)
        ShiftFlag = true;
    else if (held == Qt::ControlModifier)
        CtrlFlag = true;
}

void TBOlcClientForm::contextMenuEvent(QContextMenuEvent *event)
{
    // Shows the menu holding Full Screen wherever a child widget leaves the context menu event to
    // the window.
    ScreenPopup->exec(event->globalPos());
}

void TBOlcClientForm::FullScreenClick()
{
    // While checked, only the middle of the window, the panels and message views, is shown.
    ui->TopPanel->setVisible(!FullScreen->isChecked());
    ui->BottomPanel->setVisible(!FullScreen->isChecked());
}

void TBOlcClientForm::closeEvent(QCloseEvent *event)
{
    // When ConversationDecidesClose reports true, this handler does nothing more.
    if (ConversationDecidesClose(event))
        return;
    // After an error, or when the close was requested, no question is asked about open child
    // windows.
    if (!Error && !CloseRequested && !FormCloseQuery()) {
        event->ignore();
        return;
    }
    // Closed is set before FormClose, so a later StartConversation refuses the window.
    Closed = true;
    FormClose();
    event->accept();
}

bool TBOlcClientForm::FormCloseQuery()
{
    // Empty Caches, or caches whose reader and poster counts are all 0, give true without a
    // question. Otherwise the user is asked whether to close anyway.
    return std::none_of(Caches.begin(), Caches.end(),
                        [](const auto &c) { return c.second->ReaderCount > 0 || c.second->PosterCount > 0; }) ||
           AskYesNo(this, QStringLiteral("開いている Child Access (Read/Post) Window があります.閉じてもいいですか?"));
}

void TBOlcClientForm::FormClose()
{
    // Tells the other forms that this channel closes, with the channel number.
    plat::BroadcastToForms(CloseChannelMessage, 0, ChannelNumber);
    // OFF is sent only on a working socket with no error. The board table is saved only when OFF
    // went through and a board list is there, so a session with no boards writes nothing over the
    // table.
    if (!Error && Socket != plat::INVALID_SOCKET && Step(SendString(Socket, "OFF\r")) && Board.size() > 1)
        SaveBoards();
    Caches.clear();
    BreakConnection();
    // The channel's state is cleared only by the window that took it in StartConversation.
    if (OwnsChannel)
        ChannelStates[static_cast<size_t>(ChannelNumber)] = 0;
    OwnsChannel = false;
    ReleaseFolder();
}

bool TBOlcClientForm::CloseChildWindows()
{
    // Asks the same question as a close would, then closes only the child windows of this channel,
    // not this window.
    if (!FormCloseQuery())
        return false;
    plat::BroadcastToForms(CloseChannelMessage, 0, ChannelNumber);
    return true;
}

bool TBOlcClientForm::SaveBoards()
{
    QString error;
    if (olc::SaveBoardTable(Folder.boardTable(), Board, &error))
        return true;
    // A save failure goes to the log only; the status bar is left as it is.
    WriteLog(ALPHA, QStringLiteral("*** OLC Board Table *** ") + error);
    return false;
}

void TBOlcClientForm::Status(const QString &text)
{
    // An empty text clears the status bar.
    if (text.isEmpty())
        ui->OlcStatusBar->clearMessage();
    else
        ui->OlcStatusBar->showMessage(text);
}

// ---- logon and logoff ------------------------------------------------------------

void TBOlcClientForm::LogonButtonClick()
{
    Conversation conversation(*this);
    // A nested conversation drops the click. The child windows are closed, with the user's leave,
    // before the session changes.
    if (conversation.nested() || !CloseChildWindows())
        return;
    // The button's caption tells whether the session is to start or to end.
    if (ui->LogonButton->text() == QLatin1String("Logon"))
        Logon();
    else
        Logoff();
}

void TBOlcClientForm::Logon()
{
    Status(QString());
    ui->WelcomeRichView->Clear();
    // The caches and the server's board are forgotten, so nothing listed in an earlier session is
    // reused.
    Caches.clear();
    ServerBoardKey.clear();
    QString reply;
    if (!Step(SendRecvString(Socket, QStringLiteral("LOGON\r"), reply)))
        return;
    // The server answers LOGON with ACK when no account password is needed. Otherwise a password
    // is asked for, and a cancelled dialog sends CAN and stops.
    if (reply != QLatin1String("ACK")) {
        Status(QStringLiteral("Input \"GUEST\" for guest login."));
        QByteArray password;
        if (!ShowPasswordDialog(this, QString::fromUtf8(AccountPasswordLabel), QString(), password, true,
                                QString::fromUtf8(AccountPasswordLabel), QLatin1Char('*'))) {
            Step(SendString(Socket, "CAN\r"));
            return;
        }
        // The password bytes are sent as they are, ended by a carriage return, and only a second
        // ACK lets the logon go on.
        if (!Step(SendString(Socket, password + "\r") && RecvString(Socket, reply)))
            return;
        if (reply != QLatin1String("ACK")) {
            Status(QStringLiteral("Account Password Disagreement !"));
            return;
        }
    }
    Status(QString());
    QByteArray welcome;
    int length = 0;
    if (!Step(RecvBuf(Socket, welcome, length, MaxBufBytes + 1)))
        return;
    ui->WelcomeRichView->LoadFromBuffer(welcome);
    // Without a board list the logon stands with no boards, and nothing of
    // the board table is saved over.
    Board.assign(1, olc::MakeBoardHeader());
    Current = EnteredBoard = 0;
    // A board table that cannot be read gives false with no Error, and the logon stands with no
    // boards. Only a failed exchange stops it here.
    if (!RequestBoardList() && Error)
        return;
    ui->BoardGrid->show();
    ui->BoardTree->hide();
    FillBoardGrid();
    // After the first logoff of this window, the tree is not filled again at logon.
    if (!LoggedOffOnce)
        FillBoardTree();
    // The first board is opened but not entered. EnteredBoard stays 0, so the first Msgs counts as
    // a new entry and asks the server for titles.
    if (Board.size() > 1) {
        EnteredBoard = 0;
        SelectBoardRow(1);
        OpenBoard();
    }
    ui->LogonButton->setText(QStringLiteral("Logoff"));
    for (QPushButton *button : {ui->OptButton, ui->SwitchButton, ui->TitleButton})
        button->setEnabled(true);
    ui->PostButton->setEnabled(false);
    ui->ReadButton->setEnabled(false);
    // Exit stays hidden while logged on; the window can be left only after Logoff.
    ui->ExitButton->hide();
    ui->LinkButton->hide();
    ui->SwitchButton->setFocus();
}

void TBOlcClientForm::Logoff()
{
    // Marks the session ended, which stops later logons from refilling the board tree. The grid is
    // emptied before the exchange. On a failed exchange the buttons are left as they were.
    LoggedOffOnce = true;
    ui->BoardGrid->setRowCount(0);
    QByteArray farewell;
    int length = 0;
    if (!Step(SendString(Socket, "LOGOFF\r") && RecvBuf(Socket, farewell, length, MaxBufBytes + 1)))
        return;
    ui->WelcomeRichView->LoadFromBuffer(farewell);
    // A session with no board list saves nothing.
    if (Board.size() > 1)
        SaveBoards();
    HideViews();
    ui->OptPanel->hide();
    ui->BoardPanel->show();
    ui->LogonButton->setText(QStringLiteral("Logon"));
    ui->SwitchButton->setText(QStringLiteral("Msgs"));
    ui->PostButton->setText(QStringLiteral("Post"));
    ui->TitleButton->setText(QStringLiteral("Tree"));
    ui->ExitButton->setText(QStringLiteral("Exit"));
    ui->OptButton->setText(QStringLiteral("Option"));
    for (QPushButton *button : {ui->OptButton, ui->SwitchButton, ui->PostButton, ui->ReadButton, ui->TitleButton})
        button->setEnabled(false);
    ui->ExitButton->show();
    ui->LinkButton->hide();
    ui->ExitButton->setFocus();
}

// ---- board list --------------------------------------------------------------------

bool TBOlcClientForm::RequestBoardList()
{
    // The known boards keep their passwords, pointers and options through the
    // merge: a table that is there but cannot be read stops the exchange before
    // it starts, as a merge with nothing would write all of them away.
    std::vector<BoardRecord> saved;
    QString error;
    if (!olc::LoadBoardTable(Folder.boardTable(), saved, &error)) {
        Status(QStringLiteral("*** ") + error);
        WriteLog(ALPHA, QStringLiteral("*** OLC Board Table *** ") + error);
        return false;
    }
    // ReceiveBoardList merges what the server sends with the saved records into Board.
    if (!Step(SendString(Socket, "BOARD\r") && olc::ReceiveBoardList(Socket, ServerVersion, Folder, saved, Board)))
        return false;
    // A failed write is only logged. The received list stands, and true is returned.
    if (!olc::WriteBoardTable(Folder, Board, &error))
        WriteLog(ALPHA, QStringLiteral("*** OLC Board Table *** ") + error);
    return true;
}

void TBOlcClientForm::FillBoardGrid()
{
    // Handlers are off while rows are made, so the current cell moving does not run
    // BoardGridClick. With 5 entries in Board (the header and 4 boards) the grid gets 4 rows.
    HandlersEnabled = false;
    ui->BoardGrid->setRowCount(int(Board.size()) - 1);
    for (int b = 1; b < int(Board.size()); ++b)
        ShowBoardRow(b);
    HandlersEnabled = true;
}

void TBOlcClientForm::ShowBoardRow(int b)
{
    const BoardRecord &board = Board[size_t(b)];
    // Board b is shown in grid row b-1, because row 0 of Board is the header.
    const int row = b - 1;
    QTableWidget *grid = ui->BoardGrid;
    SetCell(grid, row, BoardNumberColumn, QString::number(board.BoardNumber));
    SetCell(grid, row, BoardNameColumn, board.BoardName);
    SetCell(grid, row, PasswordColumn, board.HasPassword ? QStringLiteral("*") : QString());
    SetCell(grid, row, ReadOnlyColumn, board.ReadOnly ? QStringLiteral("*") : QString());
    SetCell(grid, row, ReadPtrColumn, Digits(board.ReadPtr, 5));
    SetCell(grid, row, MsgNumColumn, Digits(board.MsgNum, 5));
    SetCell(grid, row, TopMsgColumn, Digits(board.TopMsg, 5));
    SetCell(grid, row, LastPostColumn, DateText(board.LastPost));
    SetCell(grid, row, ParentColumn, board.ParentKey);
}

void TBOlcClientForm::FillBoardTree()
{
    // Each node keeps its board key in Qt::UserRole. BoardTreeChanging and TitleButtonClick find
    // boards by it.
    HandlersEnabled = false;
    ui->BoardTree->clear();
    std::map<int, QTreeWidgetItem *> nodes;
    for (const olc::BoardPlace &place : olc::PlaceBoards(Board)) {
        // A place whose parent has no node yet gets null from the map and becomes a top-level
        // node.
        QTreeWidgetItem *parent = place.Parent > 0 ? nodes[place.Parent] : nullptr;
        auto *node = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(ui->BoardTree);
        node->setText(0, Board[size_t(place.Board)].BoardName);
        node->setData(0, Qt::UserRole, Board[size_t(place.Board)].BoardKey);
        nodes[place.Board] = node;
    }
    ui->BoardTree->expandAll();
    // The first top-level node becomes current while handlers are off, so the grid does not follow
    // it.
    ui->BoardTree->setCurrentItem(ui->BoardTree->topLevelItem(0));
    HandlersEnabled = true;
}

void TBOlcClientForm::SelectBoardRow(int board)
{
    // The caller's HandlersEnabled is put back, so a caller that had turned handlers off keeps
    // them off. Current is set here because BoardGridClick does not run.
    const bool enabled = HandlersEnabled;
    HandlersEnabled = false;
    Current = board;
    ui->BoardGrid->setCurrentCell(board - 1, BoardNumberColumn);
    HandlersEnabled = enabled;
}

void TBOlcClientForm::BoardGridClick()
{
    if (!HandlersEnabled)
        return;
    Conversation conversation(*this);
    Status(QString());
    // An empty grid gives a current row of -1, and so row 0, which is ignored. So is the row of
    // the board already current.
    const int row = ui->BoardGrid->currentRow() + 1;
    if (row == Current || row < 1)
        return;
    // The board left behind becomes EnteredBoard, so entering the new one later counts as a new
    // entry.
    EnteredBoard = Current;
    Current = row;
    if (OpenBoard() && ui->SwitchButton->isEnabled())
        ui->SwitchButton->setFocus();
}

void TBOlcClientForm::BoardTreeChanging()
{
    if (!HandlersEnabled || !ui->BoardTree->currentItem())
        return;
    // Moving the grid's current cell runs BoardGridClick, so a choice in the tree opens the board
    // as a click in the grid would. A key not in Board gives 0, and nothing happens.
    if (const int b = BoardRow(ui->BoardTree->currentItem()->data(0, Qt::UserRole).toString()))
        ui->BoardGrid->setCurrentCell(b - 1, BoardNumberColumn);
}

int TBOlcClientForm::BoardRow(const QString &key) const
{
    // Searches from row 1, so the header never matches. 0 means that no board has the key.
    for (size_t row = 1; row < Board.size(); ++row) {
        if (Board[row].BoardKey == key)
            return int(row);
    }
    return 0;
}

void TBOlcClientForm::BoardGridDblClick()
{
    Conversation conversation(*this);
    // A nested conversation and a Current of 0 (no board) drop the double click.
    if (!conversation.nested() && Current > 0)
        EnterBoard();
}

void TBOlcClientForm::BoardTreeDblClick()
{
    BoardGridDblClick();
}

bool TBOlcClientForm::OpenBoard()
{
    if (Current < 1 || Current >= int(Board.size()))
        return false;
    const BoardRecord &board = Board[size_t(Current)];
    QString error;
    if (!olc::PrepareBoardFiles(Folder, board, &error)) {
        Status(QStringLiteral("*** ") + error);
        return false;
    }
    // Caches are keyed by board key, so a reloaded list that moves a board keeps its cache.
    std::unique_ptr<BoardTitleCache> &cache = Caches[board.BoardKey];
    if (!cache || cache->TopMsg != board.TopMsg) {
        // The slots count from TopMsg: a board whose oldest message moved is read afresh.
        auto fresh = std::make_unique<BoardTitleCache>();
        olc::StartListing(*fresh, board);
        fresh->TopMsg = board.TopMsg;
        plat::RecordFile index(Folder.boardIndex(board.BoardKey), MessageRecord::Size);
        // The slots are loaded from the board's index file. A file that cannot be opened or read
        // leaves the old cache in place and gives false.
        if (!index.open() || !fresh->Slots.load(index, board.TopMsg)) {
            Status(QStringLiteral("*** ") + index.path() + QStringLiteral(" : ") + index.errorString());
            return false;
        }
        cache = std::move(fresh);
    }
    ui->BrdNameLabel->setText(board.BoardName);
    ui->PointerLabel->setText(Digits(cache->ListPtr, 5));
    // The stored password is converted by ConvertPassword and decoded from CP932 for the password
    // field.
    ui->PWEdit->setText(plat::FromCp932(ConvertPassword(board.BoardPassword)));
    ui->PtrEdit->setText(Digits(cache->ListPtr, 5));
    ui->TopBiasEdit->setText(QString::number(board.TopBias));
    ShowTextPriority();
    return true;
}

// ---- entering boards and listing titles ----------------------------------------------

void TBOlcClientForm::EnterBoard()
{
    BoardTitleCache *cache = Cache();
    // A board without a cache is opened first. When even that gives no cache, nothing is entered.
    if (!cache && !(OpenBoard() && (cache = Cache())))
        return;
    const BoardRecord &board = Board[size_t(Current)];
    const bool newEntry = Current != EnteredBoard;
    std::int32_t count = 0;
    if (newEntry) {
        EnteredBoard = Current;
        // When every listed title has been read, the server is asked for new ones. It gets ENTER,
        // the board number, the password ended by a carriage return and the first number wanted,
        // then replies.
        if (cache->ListPtr >= cache->LastListed) {
            QString reply;
            if (!Step(SendString(Socket, "ENTER\r") && SendInteger(Socket, board.BoardNumber) &&
                      SendString(Socket, board.BoardPassword + "\r") && SendInteger(Socket, cache->FirstWanted) &&
                      RecvString(Socket, reply)))
                return;
            // Only ACK enters the board. Any other reply leaves Entered false and shows the
            // password message below.
            cache->Entered = reply == QLatin1String("ACK");
            if (cache->Entered) {
                // ServerBoardKey records which board the server has entered. EnsureServerBoard and
                // SendReenter rely on it.
                ServerBoardKey = board.BoardKey;
                if (!ReceiveTitles(true, count))
                    return;
            }
        } else {
            // Unread listed titles are shown without an exchange. With LastListed 120 and ListPtr
            // 115, count is 5.
            count = std::int32_t(std::clamp<qint64>(qint64(cache->LastListed) - cache->ListPtr, 0, INT32_MAX));
        }
    }
    if (!cache->Entered) {
        Status(QStringLiteral("... Board Password Disagreement ! ..."));
        if (ui->SwitchButton->isEnabled())
            ui->SwitchButton->setFocus();
        return;
    }
    ShowTitleList();
    if (newEntry) {
        // With RowCount 40 and count 5, row 36, the first new title, is selected.
        FillTitleList(false, count);
        // The first new title, or the last one when nothing is new. A row that
        // was current already is no change to the grid: it is taken at once.
        SelectTitleRow(count > 0 ? cache->RowCount - count + 1 : cache->RowCount);
        // MsgsGridClick is run directly because selecting the row already current does not fire
        // currentCellChanged.
        MsgsGridClick();
        // A list with nothing new starts at its end, so the next Read asks for more titles first.
        cache->AtEnd = count == 0;
    }
    ui->SwitchButton->setText(QStringLiteral("Board"));
    ui->TitleButton->setText(QStringLiteral("Title"));
    EnablePosting();
    ui->ReadButton->setEnabled(true);
    if (isActiveWindow())
        ui->ReadButton->setFocus();
}

void TBOlcClientForm::ShowTitleList()
{
    ui->BoardPanel->hide();
    ui->OptPanel->hide();
    HideViews();
    TreeMode = false;
    ui->MsgsGrid->show();
}

void TBOlcClientForm::EnablePosting()
{
    // Posting is allowed from a local address, or to a board that is not read-only.
    ui->PostButton->setEnabled(IsLocalAddress(TargetHost.IpAddress) || !Board[size_t(Current)].ReadOnly);
}

bool TBOlcClientForm::ReceiveTitles(bool firstEntry, std::int32_t &count)
{
    // Callers make sure that the current board has a cache before calling this.
    BoardTitleCache &cache = *Cache();
    const BoardRecord &board = Board[size_t(Current)];
    plat::RecordFile index(Folder.boardIndex(board.BoardKey), MessageRecord::Size);
    std::int32_t received = 0;
    if (!index.open()) {
        // An index file that cannot be opened sets Error, so the callers' Error checks stop the
        // Read that led here.
        Error = true;
        Status(QStringLiteral("*** ") + index.path() + QStringLiteral(" : ") + index.errorString());
        return false;
    }
    if (!Step(olc::ReceiveTitles(Socket, index, cache.Slots, board.TopMsg, received)))
        return false;
    count = olc::NewTitleCount(cache, received, firstEntry);
    // LastListed grows by the new count and stops at INT32_MAX.
    cache.LastListed = std::int32_t(std::min<qint64>(qint64(cache.LastListed) + count, INT32_MAX));
    return true;
}

void TBOlcClientForm::FillTitleList(bool append, std::int32_t count)
{
    BoardTitleCache &cache = *Cache();
    const BoardRecord &board = Board[size_t(Current)];
    // A full fill shows numbers FirstWanted+1 to LastListed: with 100 and 140, that is 101 to 140,
    // 40 rows. An append of 5 after 140 adds 136 to 140 after the rows already there.
    qint64 first = qint64(cache.FirstWanted) + 1;
    qint64 n = qint64(cache.LastListed) - cache.FirstWanted;
    if (append) {
        first = qint64(cache.LastListed) - count + 1;
        n = count;
    } else {
        cache.RowCount = 0;
    }
    // The selected row starts at the old row count: 0 for a full fill, or the last row before the
    // appended ones.
    cache.SelectedRow = cache.RowCount;
    plat::RecordFile index(Folder.boardIndex(board.BoardKey), MessageRecord::Size);
    std::vector<MessageRecord> titles;
    // An index file that cannot be opened adds no titles. A full fill then leaves the grid empty.
    if (index.open())
        titles = olc::ReadTitles(index, cache.Slots, board.TopMsg, first, n);
    const bool enabled = HandlersEnabled;
    HandlersEnabled = false;
    QTableWidget *grid = ui->MsgsGrid;
    ListedBoardKey = board.BoardKey;
    grid->setRowCount(cache.RowCount + int(titles.size()));
    for (const MessageRecord &title : titles) {
        const int row = cache.RowCount++;
        SetCell(grid, row, NumberColumn, Digits(title.Number, 5));
        // Deleted titles show DeletedTitle and no address. OpenMessage later tells a deleted
        // message by that text.
        SetCell(grid, row, TitleTextColumn, title.Deleted ? QString::fromLatin1(olc::DeletedTitle) : title.Title);
        // A record with a Start of -1 gets no READ mark. OpenMessage hands such a message to a
        // reader window.
        SetCell(grid, row, ReadColumn, title.Start >= 0 ? QStringLiteral("*") : QString());
        SetCell(grid, row, BinColumn, title.Flags & MessageRecord::FileFlag ? QStringLiteral("*") : QString());
        SetCell(grid, row, LinkColumn, title.Flags & MessageRecord::LinkFlag ? QStringLiteral("*") : QString());
        SetCell(grid, row, ReplyColumn, title.ReplyTo > 0 ? Digits(title.ReplyTo, 5) : QString());
        SetCell(grid, row, AddressColumn,
                title.Deleted ? QString()
                              : title.Address == 0 ? QStringLiteral("Serial") : plat::inet_ntoa(title.Address));
        SetCell(grid, row, HandleColumn, title.Handle);
        SetCell(grid, row, UserIdColumn, title.UserId);
        SetCell(grid, row, DateColumn, DateText(title.DateTime));
        SetCell(grid, row, BytesColumn, Digits(title.Bytes, 9));
        SetCell(grid, row, FileNameColumn, title.FileName);
    }
    HandlersEnabled = enabled;
}

std::int32_t TBOlcClientForm::NumberOfRow(int row) const
{
    // Rows count from 1 here, while grid rows count from 0. A cell that is not a number gives 0.
    return Cell(ui->MsgsGrid, row - 1, NumberColumn).toInt();
}

int TBOlcClientForm::TitleRowOfNumber(std::int32_t number) const
{
    // Searches from the bottom row; 0 means that no row has the number.
    for (int row = ui->MsgsGrid->rowCount(); row >= 1; --row) {
        if (NumberOfRow(row) == number)
            return row;
    }
    return 0;
}

void TBOlcClientForm::SelectTitleRow(int row)
{
    // Rows outside 1 to rowCount are ignored. A move to another row runs MsgsGridClick when
    // handlers are on.
    if (row >= 1 && row <= ui->MsgsGrid->rowCount())
        ui->MsgsGrid->setCurrentCell(row - 1, NumberColumn);
}

void TBOlcClientForm::MsgsGridClick()
{
    BoardTitleCache *cache = Cache();
    const int row = ui->MsgsGrid->currentRow() + 1;
    // Handlers off, no cache and no current row all leave the selection untouched.
    if (!HandlersEnabled || !cache || row < 1)
        return;
    cache->SelectedNumber = NumberOfRow(row);
    // While no message is on show, the selection is also the message to open next and the row that
    // Read starts from.
    if (ui->ClientRichView->isHidden()) {
        cache->OpenedNumber = cache->SelectedNumber;
        cache->SelectedRow = row;
        if (ui->ReadButton->isEnabled())
            ui->ReadButton->setFocus();
    }
    // Any selection clears AtEnd, so Read opens the selected title instead of asking for more.
    cache->AtEnd = false;
}

void TBOlcClientForm::MsgsGridDblClick()
{
    if (ui->MsgsGrid->currentRow() >= 0)
        OpenMessage(false);
}

void TBOlcClientForm::ReplyTreeChanging()
{
    if (!HandlersEnabled || !ui->ReplyTree->currentItem())
        return;
    // The node text is "[" + 5 digits + "] " + title.
    SelectTitleRow(TitleRowOfNumber(ui->ReplyTree->currentItem()->text(0).mid(1, 5).toInt()));
}

void TBOlcClientForm::ReplyTreeDblClick()
{
    MsgsGridDblClick();
}

void TBOlcClientForm::FillReplyTree()
{
    if (!Cache())
        return;
    BoardTitleCache &cache = *Cache();
    const BoardRecord &board = Board[size_t(Current)];
    plat::RecordFile index(Folder.boardIndex(board.BoardKey), MessageRecord::Size);
    int selected = -1;
    std::vector<olc::ReplyNode> nodes;
    if (index.open())
        nodes = olc::BuildReplyTree(index, cache.Slots, board.TopMsg, cache.SelectedNumber, selected);
    const bool enabled = HandlersEnabled;
    HandlersEnabled = false;
    ui->ReplyTree->clear();
    std::vector<QTreeWidgetItem *> items;
    for (const olc::ReplyNode &node : nodes) {
        auto *item = node.Parent < 0 ? new QTreeWidgetItem(ui->ReplyTree)
                                     : new QTreeWidgetItem(items[size_t(node.Parent)]);
        item->setText(0, QLatin1Char('[') + Digits(node.Record.Number, 5) + QStringLiteral("] ") + node.Record.Title);
        items.push_back(item);
    }
    ui->ReplyTree->expandAll();
    // The current item is set while handlers are off, so the grid's selection is not moved.
    if (selected >= 0)
        ui->ReplyTree->setCurrentItem(items[size_t(selected)]);
    HandlersEnabled = enabled;
}

bool TBOlcClientForm::SendReenter(int board)
{
    // REENT and the board number are sent with no reply awaited. ServerBoardKey changes only when
    // both were sent.
    if (!Step(SendString(Socket, "REENT\r") && SendInteger(Socket, Board[size_t(board)].BoardNumber)))
        return false;
    ServerBoardKey = Board[size_t(board)].BoardKey;
    return true;
}

bool TBOlcClientForm::EnsureServerBoard()
{
    // Sends REENT only when the server is on another board than the current one.
    return ServerBoardKey == Board[size_t(Current)].BoardKey || SendReenter(Current);
}

void TBOlcClientForm::RequestMoreTitles()
{
    BoardTitleCache *cache = Cache();
    std::int32_t count = 0;
    if (!cache || !EnsureServerBoard() || !Step(SendString(Socket, "TITLE\r")) || !ReceiveTitles(false, count))
        return;
    // With no new titles the last row is selected and focus goes to Switch.
    if (count < 1) {
        SelectTitleRow(cache->RowCount);
        Status(QStringLiteral("... Nothing More Titles ! ..."));
        if (ui->SwitchButton->isEnabled())
            ui->SwitchButton->setFocus();
        return;
    }
    // AtEnd means that the selection was on the last row, so the next row, the first new title, is
    // selected. With row 40 selected and 5 new titles, row 41 is selected.
    const bool atEnd = cache->AtEnd;
    const int selected = ui->MsgsGrid->currentRow() + 1;
    FillTitleList(true, count);
    if (atEnd) {
        SelectTitleRow(selected + 1);
        cache->AtEnd = false;
    } else {
        SelectTitleRow(cache->RowCount);
    }
}

void TBOlcClientForm::ReenterBoard(int board)
{
    Conversation conversation(*this);
    if (conversation.nested() || board < 1 || board >= int(Board.size()))
        return;
    // The board left becomes EnteredBoard before the switch.
    EnteredBoard = Current;
    if (!SendReenter(board))
        return;
    // Handlers are off while the row moves, so BoardGridClick does not open the board a second
    // time.
    HandlersEnabled = false;
    SelectBoardRow(board);
    const bool opened = OpenBoard();
    HandlersEnabled = true;
    if (!opened)
        return;
    ShowTitleList();
    ui->OptButton->setText(QStringLiteral("Option"));
    ui->SwitchButton->setText(QStringLiteral("Board"));
    ui->TitleButton->setText(QStringLiteral("Title"));
    ui->PostButton->setText(QStringLiteral("Post"));
    EnablePosting();
    ui->ReadButton->setEnabled(true);
    ui->TitleButton->setEnabled(true);
    BoardTitleCache &cache = *Cache();
    // FillTitleList resets SelectedRow, so it is kept across the refill.
    const std::int32_t selectedRow = cache.SelectedRow;
    FillTitleList(false, 0);
    cache.SelectedRow = selectedRow;
    // c is the selected title's place counted from the end. With LastListed 140 and SelectedNumber
    // 138, c is 3, and row 38 of 40 is selected. c is 0 when SelectedNumber is one past
    // LastListed, and the last row is selected.
    const qint64 c = qint64(cache.LastListed) - cache.SelectedNumber + 1;
    SelectTitleRow(c == 0 ? cache.RowCount : int(cache.RowCount - c + 1));
}

// ---- buttons ------------------------------------------------------------------------

void TBOlcClientForm::SwitchButtonClick()
{
    Conversation conversation(*this);
    if (conversation.nested())
        return;
    Status(QString());
    ui->OptButton->setEnabled(true);
    // The option panel disables Title; leaving it gives the button back.
    ui->TitleButton->setEnabled(true);
    ui->OptButton->setText(QStringLiteral("Option"));
    ui->PostButton->setText(QStringLiteral("Post"));
    ui->OptPanel->hide();
    HideViews();
    ui->MsgsGrid->hide();
    // The Board caption leads back to the board panel, and the Msgs caption enters the current
    // board.
    if (ui->SwitchButton->text() == QLatin1String("Board")) {
        ui->WelcomeRichView->Clear();
        ui->BoardPanel->show();
        ui->SwitchButton->setText(QStringLiteral("Msgs"));
        ui->ExitButton->setText(QStringLiteral("Exit"));
        ui->ExitButton->show();
        const bool tree = ui->BoardTree->isVisible();
        ui->TitleButton->setText(tree ? QStringLiteral("Grid") : QStringLiteral("Tree"));
        if (tree)
            ui->BoardTree->setFocus();
        ui->PostButton->setEnabled(false);
        ui->ReadButton->setEnabled(false);
        // With Shift armed the board list is fetched again. Current is clamped to the new list:
        // Current 7 with 5 boards becomes 5.
        if (std::exchange(ShiftFlag, false)) {
            if (!RequestBoardList())
                return;
            FillBoardGrid();
            if (Board.size() > 1) {
                SelectBoardRow(std::min(std::max(Current, 1), int(Board.size()) - 1));
                EnteredBoard = 0;
                OpenBoard();
            } else {
                Current = EnteredBoard = 0;
            }
        }
    } else if (Current > 0) {
        EnterBoard();
    }
    // The Shift one-shot is spent by the click, whichever way it went.
    ShiftFlag = false;
}

void TBOlcClientForm::TitleButtonClick()
{
    Conversation conversation(*this);
    if (conversation.nested())
        return;
    const QString caption = ui->TitleButton->text();
    // On the board panel the button switches between grid and tree. Choosing the tree selects the
    // current board's node by its key.
    if (caption == QLatin1String("Tree") || caption == QLatin1String("Grid")) {
        const bool tree = caption == QLatin1String("Tree");
        ui->BoardTree->setVisible(tree);
        ui->BoardGrid->setVisible(!tree);
        ui->TitleButton->setText(tree ? QStringLiteral("Grid") : QStringLiteral("Tree"));
        if (tree && Current > 0) {
            const QString key = Board[size_t(Current)].BoardKey;
            for (QTreeWidgetItemIterator it(ui->BoardTree); *it; ++it) {
                if ((*it)->data(0, Qt::UserRole).toString() == key)
                    ui->BoardTree->setCurrentItem(*it);
            }
            ui->BoardTree->setFocus();
        }
        return;
    }
    Status(QString());
    ui->ExitButton->hide();
    ui->LinkButton->hide();
    // The front view is the HTML view if shown, else the picture view if shown, else the rich text
    // view.
    QWidget *front = !HtmlControl->isHidden() ? static_cast<QWidget *>(HtmlControl)
                     : !ui->RecvSImage->isHidden() ? static_cast<QWidget *>(ui->RecvSImage)
                                                   : ui->ClientRichView;
    const bool viewOpen = !front->isHidden();
    front->hide();
    // Only with no message on show and a title selected does the click toggle the tree. Otherwise
    // it just closes the message and goes back to the list.
    const bool toggled = !viewOpen && ui->MsgsGrid->currentRow() >= 0;
    if (toggled)
        TreeMode = !TreeMode;
    // Shift instead goes back to the grid and asks for more titles.
    if (std::exchange(ShiftFlag, false)) {
        ui->ReplyTree->hide();
        ui->MsgsGrid->show();
        TreeMode = false;
        RequestMoreTitles();
        return;
    }
    if (TreeMode) {
        ui->MsgsGrid->hide();
        // The reply tree is rebuilt only when the click toggled into it.
        if (toggled)
            FillReplyTree();
        ui->ReplyTree->show();
        ui->ReplyTree->setFocus();
    } else {
        ui->ReplyTree->hide();
        ui->MsgsGrid->show();
        ui->MsgsGrid->setFocus();
    }
}

void TBOlcClientForm::ReadButtonClick()
{
    Conversation conversation(*this);
    BoardTitleCache *cache = Cache();
    if (conversation.nested() || !cache)
        return;
    Status(QString());
    cache->OpenedNumber = cache->SelectedNumber;
    const int row = ui->MsgsGrid->currentRow() + 1;
    cache->SelectedRow = row;
    // At the end of the list, more titles are asked for first, and Read is disabled meanwhile.
    // When new titles come, AtEnd is cleared and the next row is selected, which the code below
    // then opens.
    if (row > 0 && cache->AtEnd) {
        ui->ReadButton->setEnabled(false);
        RequestMoreTitles();
        ui->ReadButton->setEnabled(!Error);
    }
    // An error, set for one when the board's index file cannot be opened, stops the Read here.
    if (Error)
        return;
    if (cache->AtEnd) {
        Status(QStringLiteral("... Nothing New Messages ! ..."));
        if (ui->ReplyTree->isVisible())
            ui->ReplyTree->setFocus();
    } else {
        // Shift makes OpenMessage show a file message even on a board that skips files.
        OpenMessage(ShiftFlag);
    }
    ShiftFlag = false;
}

void TBOlcClientForm::LinkButtonClick()
{
    // Only a Shift-armed click starts the link reader for the link that ShowTextMessage stored. A
    // plain click just gives focus back to Read.
    if (std::exchange(ShiftFlag, false))
        StartLinkReader();
    if (ui->ReadButton->isEnabled())
        ui->ReadButton->setFocus();
}

void TBOlcClientForm::ExitButtonClick()
{
    // One button does four jobs, chosen by its caption: Exit closes the window, Back goes back in
    // the HTML view, View shows a file and Save saves the text.
    const QString caption = ui->ExitButton->text();
    if (caption == QLatin1String("Exit"))
        return void(close());
    if (caption == QLatin1String("Back")) {
        HtmlControl->Back();
        return;
    }
    if (caption == QLatin1String("View"))
        ShowFile();
    else if (caption == QLatin1String("Save"))
        SaveText();
    ui->ExitButton->hide();
    if (ui->ReadButton->isEnabled())
        ui->ReadButton->setFocus();
}

void TBOlcClientForm::SaveText()
{
    QFileDialog dialog(this, QString(), TextDirectory);
    dialog.setObjectName(QStringLiteral("SaveDialog"));
    // The dialog starts in TextDirectory. That folder becomes the chosen file's folder even when
    // the save fails.
    dialog.setOptions(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    const QString path = dialog.selectedFiles().constFirst();
    if (!ui->ClientRichView->SaveToFile(path))
        Status(QStringLiteral("*** ") + path);
    TextDirectory = QFileInfo(path).absolutePath();
}

// ---- opening messages --------------------------------------------------------------

void TBOlcClientForm::HideViews()
{
    // Hides the message views; the title grid is left as it is.
    HtmlControl->hide();
    ui->RecvSImage->hide();
    ui->ReplyTree->hide();
    ui->ClientRichView->hide();
}

void TBOlcClientForm::ShowDetail(const QString &detail)
{
    HtmlControl->hide();
    ui->ExitButton->hide();
    ui->RecvSImage->hide();
    ui->MsgsGrid->hide();
    ui->ReplyTree->hide();
    ui->ClientRichView->show();
    // The rich text view is cleared, so only the header is left in it.
    ui->ClientRichView->Clear();
    ui->ClientRichView->AddHead(detail);
}

void TBOlcClientForm::OpenMessage(bool shift)
{
    BoardTitleCache *cache = Cache();
    const int row = ui->MsgsGrid->currentRow() + 1;
    if (!cache || row < 1)
        return;
    const BoardRecord &board = Board[size_t(Current)];
    QTableWidget *grid = ui->MsgsGrid;
    const QString title = Cell(grid, row - 1, TitleTextColumn);
    const bool deleted = title == QLatin1String(olc::DeletedTitle);
    QString detail = QStringLiteral("Number   : ") + Cell(grid, row - 1, NumberColumn) + QStringLiteral("\r\n") +
                     QStringLiteral("Title    : ") + title + QStringLiteral("\r\n");
    if (!Cell(grid, row - 1, ReplyColumn).isEmpty())
        detail += QStringLiteral("Reply To : ") + Cell(grid, row - 1, ReplyColumn) + QStringLiteral("\r\n");
    if (deleted) {
        detail += QStringLiteral("IP Addr  : -\r\nHandle   : -\r\nUser ID  : -\r\nDateTime : -\r\nBytes    : -");
    } else {
        detail += QStringLiteral("IP Addr  : ") + Cell(grid, row - 1, AddressColumn) + QStringLiteral("\r\n") +
                  QStringLiteral("Handle   : ") + Cell(grid, row - 1, HandleColumn) + QStringLiteral("\r\n") +
                  QStringLiteral("User ID  : ") + Cell(grid, row - 1, UserIdColumn) + QStringLiteral("\r\n") +
                  QStringLiteral("DateTime : ") + Cell(grid, row - 1, DateColumn) + QStringLiteral("\r\n") +
                  QStringLiteral("Bytes    : ") + Cell(grid, row - 1, BytesColumn);
    }
    // The header text is cut at 1020 characters.
    detail.truncate(1020);
    ui->ExitButton->hide();
    ui->LinkButton->hide();

    // The row's number is turned into a record of the board's index through the cache's slots. An
    // index below 1 means that none was found.
    const std::int32_t recordIndex = olc::RecordOfNumber(cache->Slots, board.TopMsg, NumberOfRow(row));
    plat::RecordFile index(Folder.boardIndex(board.BoardKey), MessageRecord::Size);
    QByteArray image;
    if (recordIndex < 1 || !index.open() || !index.read(recordIndex, image)) {
        Status(QStringLiteral("*** ") + index.path() + QStringLiteral(" : ") + index.errorString());
        return;
    }
    const MessageRecord record = MessageRecord::decode(image);
    ShownRecord = recordIndex;
    ShownDetail = detail;
    const bool isFile = !Cell(grid, row - 1, BinColumn).isEmpty();
    // A deleted message, or a file message on a board that skips files, shows only its header. A
    // file is shown there anyway when Shift is armed.
    if (deleted) {
        ShowDetail(detail);
        Status(QStringLiteral("*** <<Deleted>> ***"));
    } else if (isFile && board.TextPriority && !shift) {
        ShowDetail(detail);
        Status(QStringLiteral("*** <<") + Cell(grid, row - 1, BytesColumn) + QStringLiteral(">> 読み飛ばし ***"));
    } else if (record.Start == -1) {
        HideViews();
        (TreeMode ? static_cast<QWidget *>(ui->ReplyTree) : ui->MsgsGrid)->show();
        return StartReader(recordIndex, shift);
    } else {
        ShowDetail(detail);
        if (isFile)
            ShowFileMessage(record, row);
        else
            ShowTextMessage(record);
    }
    // Only a message shown here moves the read position.
    AdvanceReadPosition(row);
}

void TBOlcClientForm::StartReader(std::int32_t recordIndex, bool shift)
{
    OlcChannelParam param = ChildParam(Current);
    param.MessageNumber = Cache()->SelectedNumber;
    param.RecordIndex = recordIndex;
    // When the reader cannot be shown, Read is enabled again below.
    param.Shift = shift;
    // The chain of links that may start at this message is named after it.
    param.LinkKey = param.BoardKey;
    param.LinkNumber = param.MessageNumber;
    // The reader enables Read again after its first download.
    ui->ReadButton->setEnabled(false);
    if (StartOlcReader(TargetHost, param, Hooks) != ConnectionStartResult::Shown)
        ui->ReadButton->setEnabled(true);
}

void TBOlcClientForm::StartLinkReader()
{
    StartOlcLinkReader(TargetHost, LinkHolder, LinkAddress, Hooks);
}

OlcChannelParam TBOlcClientForm::ChildParam(int board) const
{
    const BoardRecord &record = Board[size_t(board)];
    OlcChannelParam param;
    param.ServerChannel = ServerChannel;
    param.BoardKey = record.BoardKey;
    param.BoardPassword = record.BoardPassword;
    // The child window skips files exactly when the board puts text first.
    param.SkipFiles = record.TextPriority;
    return param;
}

void TBOlcClientForm::ShowTextMessage(const MessageRecord &record)
{
    const QString textPath = Folder.boardText(Board[size_t(Current)].BoardKey);
    // A body never exceeds what one buffer carries; a longer record is cut there.
    const QByteArray body = plat::ReadFileAt(textPath, record.Start, std::min<qint64>(record.Bytes, MaxBodyBytes));
    const QString temp = TempDirectory + QStringLiteral("/Temp.html");
    // An HTML body is written to Temp.html in TempDirectory, which each HTML message overwrites.
    // It is shown in the HTML view while HtmlViewer is below 2. Otherwise it goes to the rich text
    // view as it is.
    if ((record.Flags & MessageRecord::HtmlFlag) && HtmlViewer < 2 && WriteTempHtml(temp, body)) {
        FilePath = temp;
        return ShowHtml();
    }
    ui->ClientRichView->LoadFromBuffer(body);
    ui->ExitButton->setText(QStringLiteral("Save"));
    ui->ExitButton->show();
    if (record.Flags & MessageRecord::LinkFlag) {
        // A link message keeps its link in the title. LinkButtonClick starts a reader for the link
        // with LinkHolder.
        LinkAddress = record.Title;
        LinkHolder = ChildParam(Current);
        LinkHolder.MessageNumber = record.Number;
        LinkHolder.RecordIndex = ShownRecord;
        ui->LinkButton->show();
        ui->LinkButton->setFocus();
    }
}

void TBOlcClientForm::ShowFileMessage(const MessageRecord &record, int row)
{
    const QString key = Board[size_t(Current)].BoardKey;
    QString path = Folder.attachment(key, NumberOfRow(row), record.FileName);
    // An empty path means that the attachment is gone.
    if (path.isEmpty())
        return Status(QStringLiteral("Deleted the File."));
    ui->ClientRichView->AddText(QStringLiteral("\r\nFile Name << ") + path + QStringLiteral(" >>"));
    ResolveHtmlArchive(this, ui->ClientRichView, record.Title, record.FileName, path);
    QString application;
    // When FindViewer gives false, the file is left unshown.
    if (!FindViewer(path, application))
        return;
    if (!QFileInfo::exists(path))
        return Status(QStringLiteral("Deleted the File."));
    FilePath = path;
    FileViewer = application;
    // Without ViewingDirect the file waits for the View button; with it, the file is shown at
    // once.
    if (!ViewingDirect) {
        ui->ExitButton->setText(QStringLiteral("View"));
        ui->ExitButton->show();
        if (ui->ExitButton->isEnabled())
            ui->ExitButton->setFocus();
        return;
    }
    ShowFile();
}

void TBOlcClientForm::ShowFile()
{
    // The extension chooses the view: RTF goes in the rich text view, a picture in the picture
    // view when ImageViewer is set, and HTML in the HTML view when HtmlViewer is below 2. Anything
    // else goes to the external viewer.
    if (QFileInfo(FilePath).suffix().toLower() == QLatin1String("rtf")) {
        ui->ClientRichView->LoadFromBuffer(plat::ReadFileAt(FilePath, 0, MaxBodyBytes));
    } else if (ImageViewer && IsImageFile(FilePath)) {
        ShowImage();
    } else if (HtmlViewer < 2 && IsHtmlFile(FilePath)) {
        ShowHtml();
    } else {
        OpenWithViewer(FileViewer, FilePath);
    }
}

void TBOlcClientForm::ShowImage()
{
    QString error;
    // A false result comes with a reason in error, which goes to the status bar, and the rich text
    // view stays on show.
    if (!ui->RecvSImage->LoadFromFile(FilePath, &error))
        return Status(QStringLiteral("*** ") + error);
    ui->ClientRichView->hide();
    ui->RecvSImage->show();
    Status(FilePath);
}

void TBOlcClientForm::ShowHtml()
{
    // Exit becomes Back, which goes back in the HTML view.
    ui->ExitButton->setText(QStringLiteral("Back"));
    ui->ExitButton->show();
    ui->ClientRichView->hide();
    HtmlControl->show();
    HtmlControl->ShowFile(FilePath);
}

void TBOlcClientForm::AdvanceReadPosition(int row)
{
    BoardTitleCache &cache = *Cache();
    BoardRecord &board = Board[size_t(Current)];
    // ListPtr only moves forward, to the highest number opened so far.
    if (cache.SelectedNumber > cache.ListPtr) {
        cache.ListPtr = cache.SelectedNumber;
        ui->PointerLabel->setText(Digits(cache.ListPtr, 5));
        SetCell(ui->BoardGrid, Current - 1, ReadPtrColumn, Digits(cache.ListPtr, 5));
    }
    // Copies ListPtr to the board's read pointer, shows it and saves the board table.
    auto storePointer = [&] {
        board.ReadPtr = cache.ListPtr;
        ui->PtrEdit->setText(Digits(board.ReadPtr, 5));
        SetCell(ui->BoardGrid, Current - 1, ReadPtrColumn, Digits(board.ReadPtr, 5));
        SaveBoards();
    };
    if (board.ReadPtr < cache.ListPtr)
        storePointer();
    // Below the last row, the next row or tree item is selected. At the end of the list, or of the
    // tree, AtEnd is set, so the next Read asks for more titles. With 40 rows, opening row 40 sets
    // AtEnd.
    if (row < cache.RowCount) {
        if (TreeMode) {
            QTreeWidgetItem *next = ui->ReplyTree->itemBelow(ui->ReplyTree->currentItem());
            if (next)
                ui->ReplyTree->setCurrentItem(next);
            else
                cache.AtEnd = true;
        } else {
            SelectTitleRow(row + 1);
        }
    } else {
        cache.AtEnd = true;
        if (cache.ListPtr < cache.LastListed)
            storePointer();
    }
}

// ---- reader and post windows --------------------------------------------------------

void TBOlcClientForm::ChangeChildCount(int board, int delta, std::uint8_t BoardTitleCache::*count)
{
    // Caches go with a logoff; a window opened before it may close after.
    if (BoardTitleCache *cache = CacheOf(board))
        cache->*count = std::uint8_t(std::clamp(int(cache->*count) + delta, 0, 255));
}

// Runs when a reader window reports a message read. A board without a cache, or one that is gone,
// is ignored.
void TBOlcClientForm::MessageRead(int board, std::int32_t number)
{
    BoardTitleCache *cache = CacheOf(board);
    if (!cache || board < 1 || board >= int(Board.size()))
        return;
    cache->OpenedNumber = number;
    // On the board on show, the title is marked read and selected, and the read position moves as
    // if it had been opened here. A number not listed changes only OpenedNumber.
    if (board == Current) {
        const int row = TitleRowOfNumber(number);
        if (row < 1)
            return;
        SetCell(ui->MsgsGrid, row - 1, ReadColumn, QStringLiteral("*"));
        cache->SelectedNumber = number;
        SelectTitleRow(row);
        return AdvanceReadPosition(row);
    }
    // A board not on show: only its listing state and read pointer move.
    cache->ListPtr = std::max(cache->ListPtr, number);
    if (Board[size_t(board)].ReadPtr < cache->ListPtr) {
        Board[size_t(board)].ReadPtr = cache->ListPtr;
        SaveBoards();
    }
    // The saved row moves on one, as AdvanceReadPosition would move the selection. At the last row
    // the board is at its end.
    if (cache->SelectedRow < cache->RowCount)
        ++cache->SelectedRow;
    else
        cache->AtEnd = true;
}
