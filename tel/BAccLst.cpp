/*
 * Keeps the account list window and the helpers that size account grids. The window mirrors
 * Account.lst: grid row i shows file entry i, with 1-based indexes, and every change to the file
 * is read and written under AccountListLock through ReadAccountEntries and WriteAccountEntries. A
 * timer sends ENTITY datagrams in passes to valid, unflagged, unanswered entries. InstallSeams
 * gives the UDP server thread callbacks that accept only awaited answers, store any new version in
 * the file, and post row updates and MEMBER entries to the GUI thread. The presence view lists the
 * members one server reports after a PRESENCE request and can start a TEL connection to one of
 * them.
 */
#include "tel/BAccLst.h"

#include "core/BCommon.h"
#include "core/BHostlst.h"
#include "core/BLookup.h"
#include "core/BRegistr.h"
#include "platform/Cp932.h"
#include "platform/Help.h"
#include "platform/ModifierKey.h"
#include "platform/RecordFile.h"
#include "platform/WinMessages.h"
#include "tel/BSendTel.h"
#include "ui_BAccLst.h"
#include "ui_BLookup.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFile>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QScrollBar>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <mutex>

// Set by InstallSeams and cleared by the destructor of that same instance; the account client
// window checks it for null before using it.
TBAccountListForm *BAccountListForm = nullptr;

namespace {

// Stat shows "Valid" for an entry that has an IP address, Reply holds the last answer, and Flag
// shows "OFF" for an entry that takes no part in presence.
enum AccountColumn { StatColumn, ReplyColumn, FlagColumn, AddressColumn, HostNameColumn, VersionColumn, IdColumn,
                     HandleColumn, AccountColumns };
enum PresenceColumn { MarkColumn, MemberAddressColumn, MemberIdColumn, MemberHandleColumn, ResponseTimeColumn };

constexpr char ValidText[] = "Valid";
constexpr char OffText[] = "OFF";
constexpr char AckText[] = "ACK";
// Intervals in milliseconds: the first pass after loading, the pass after the timer is switched
// on, and a pass requested soon; the client interval itself is in minutes.
constexpr int StartupInterval = 3000;
constexpr int TimerOnInterval = 1000;
constexpr int SoonInterval = 100;
constexpr int DefaultClientInterval = 10;
// Servers below this version learn of presence only in the pass after a rebuild.
constexpr int EntityVersion = 210;
// The members a presence list takes: a server that sends more is not believed.
constexpr int MaxMembers = 1000;
// Help context ids set on the window by ShowView for each view.
constexpr int AccountHelpContext = 4102, PresenceHelpContext = 4103;

// The server the last PRESENCE went to: MEMBER datagrams count only from it.
// Read by the UDP server thread.
std::mutex PresenceServerLock;
QString PresenceServer;

// Returns a copy taken under the lock, since the UDP thread reads the value while the GUI thread
// changes it.
QString CurrentPresenceServer()
{
    std::lock_guard lock(PresenceServerLock);
    return PresenceServer;
}

void SetPresenceServer(const QString &address)
{
    std::lock_guard lock(PresenceServerLock);
    PresenceServer = address;
}

// The answers the list waits for: the server and user ID of each ENTITY sent
// in the last pass (or by a single "Entity"). Each counts once; an ACK or NAK
// that none awaits is forged or repeated and is dropped, so that strangers
// cannot make the list rewrite Account.lst at their rate. Read by the UDP
// server thread.
class AwaitedAnswers {
public:
    void Clear()
    {
        std::lock_guard lock(Mutex);
        Pending.clear();
    }
    // Keyed by address and user ID, so the same pair sent twice in one pass is awaited only once.
    void Expect(const AccountListRecord &entry)
    {
        std::lock_guard lock(Mutex);
        Pending.insert({entry.IpAddress, entry.UserId});
    }
    // True once for an answer that an ENTITY awaits.
    bool Take(const QString &address, const QString &userId)
    {
        std::lock_guard lock(Mutex);
        return Pending.remove({address, userId});
    }

private:
    std::mutex Mutex;
    QSet<std::pair<QString, QString>> Pending;
};
AwaitedAnswers Awaited;

QStringList RowCells(const AccountListRecord &entry)
{
    // The cells follow AccountColumn order; Reply starts empty.
    return {entry.IpAddress.isEmpty() ? QString() : QLatin1String(ValidText), QString(),
            entry.NoPresence ? QLatin1String(OffText) : QString(), entry.IpAddress, entry.HostName,
            entry.OlcpVersion, entry.UserId, entry.Handle};
}

// The entries under AccountListLock, with the file's count checked against the grid.
QList<AccountListRecord> EntriesOrNone()
{
    // A failed read gives an empty list, so callers' loops do nothing.
    return ReadAccountEntries().value_or(QList<AccountListRecord>());
}

constexpr char WidthsProperty[] = "ColumnWidths";

} // namespace

void SetAccountGrid(QTableWidget *grid, const QStringList &titles, const QList<int> &widths)
{
    // The widths are stored on the grid as a property so that every later FitAccountGrid can keep
    // them as minimums.
    grid->setColumnCount(int(titles.size()));
    grid->setHorizontalHeaderLabels(titles);
    grid->setProperty(WidthsProperty, QVariant::fromValue(widths));
    grid->setRowCount(0);
    FitAccountGrid(grid);
}

void FitAccountGrid(QTableWidget *grid)
{
    // Each column gets the larger of its stored width and its content width; for example a stored
    // 40 against content of 55 gives 55.
    const QList<int> widths = grid->property(WidthsProperty).value<QList<int>>();
    grid->resizeColumnsToContents();
    for (int c = 0; c < widths.size(); ++c)
        grid->setColumnWidth(c, std::max(widths[c], grid->columnWidth(c)));
    // The grid asks its window for room to show every column whole, with a
    // vertical scroll bar; only beyond most of the screen's width it scrolls.
    const QHeaderView *rows = grid->verticalHeader();
    // The needed width adds the header length, the row header when shown, both frames and a scroll
    // bar.
    const int full = grid->horizontalHeader()->length() + (rows->isHidden() ? 0 : rows->sizeHint().width()) +
                     2 * grid->frameWidth() + grid->verticalScrollBar()->sizeHint().width();
    // Capped at nine tenths of the screen's available width, for example 1728 pixels for a
    // 1920-pixel screen; with no screen the full width is used.
    const int screen = grid->screen() ? grid->screen()->availableGeometry().width() * 9 / 10 : full;
    grid->setMinimumWidth(std::min(full, screen));
}

TBAccountListForm::TBAccountListForm(QWidget *parent)
    : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TBAccountListForm>()), EntityTimer(new QTimer(this))
{
    ui->setupUi(this);
    EntityTimer->setObjectName(QStringLiteral("EntityTimer"));
    ui->AccountListGrid->verticalHeader()->setSectionsMovable(true);
    ui->PresenceListGrid->verticalHeader()->hide();
    ConnectHandlers();
    ShowView(false);
}

TBAccountListForm::~TBAccountListForm()
{
    // Only the registered instance resets the seams and the global; destroying any other instance
    // leaves them as they are.
    if (BAccountListForm != this)
        return;
    // The callbacks are replaced with a default-constructed set once this form goes away.
    AccountListSeam = AccountListSeams();
    BAccountListForm = nullptr;
}

void TBAccountListForm::ConnectHandlers()
{
    const std::pair<QPushButton *, void (TBAccountListForm::*)()> handlers[] = {
        {ui->ExitButton, &TBAccountListForm::ExitButtonClick},     {ui->EntityButton, &TBAccountListForm::EntityButtonClick},
        {ui->DeleteButton, &TBAccountListForm::DeleteButtonClick}, {ui->OffButton, &TBAccountListForm::OffButtonClick},
        {ui->PresenceButton, &TBAccountListForm::PresenceButtonClick},
        {ui->RestructButton, &TBAccountListForm::RestructButtonClick}};
    for (const auto &[button, handler] : handlers)
        connect(button, &QPushButton::clicked, this, handler);
    connect(EntityTimer, &QTimer::timeout, this, &TBAccountListForm::EntityTimerTimer);
    connect(ui->AccountListGrid, &QTableWidget::itemSelectionChanged, this, &TBAccountListForm::AccountListGridClick);
    // A double-click asks the selected row's server for its presence list.
    connect(ui->AccountListGrid, &QTableWidget::cellDoubleClicked, this, &TBAccountListForm::SendPresenceRequest);
    connect(ui->PresenceListGrid, &QTableWidget::itemSelectionChanged, this,
            &TBAccountListForm::PresenceListGridClick);
    connect(ui->ClientTimerCheckBox, &QCheckBox::clicked, this, &TBAccountListForm::ClientTimerCheckBoxClick);
    connect(ui->ClientIntervalEdit, &QLineEdit::editingFinished, this, &TBAccountListForm::ClientIntervalEditExit);
    // A dragged row moves its entry; the grid is then redrawn in file order.
    connect(ui->AccountListGrid->verticalHeader(), &QHeaderView::sectionMoved, this,
            [this](int, int from, int to) {
                // The drag is undone in the header with its signals blocked, so the undo does not
                // trigger this handler again; the move is then applied to the file and the grid
                // redrawn. Sections count from 0 and indexes from 1.
                QHeaderView *header = ui->AccountListGrid->verticalHeader();
                const QSignalBlocker blocker(header);
                header->moveSection(to, from);
                AccountListGridRowMoved(from + 1, to + 1);
            });
}

// ---- the list -------------------------------------------------------------------------

void TBAccountListForm::InitAccountList()
{
    SetAccountGrid(ui->AccountListGrid,
               {QStringLiteral("Stat"), QStringLiteral("Reply"), QStringLiteral("Flag"), QStringLiteral("IP Address"),
                QStringLiteral("Host Name"), QStringLiteral("OLCPVer"), QStringLiteral("ID"), QStringLiteral("Handle")},
               {40, 40, 40, 104, 192, 56, 64, 64});
    SetAccountGrid(ui->PresenceListGrid,
               {QString(), QStringLiteral("IP Address"), QStringLiteral("ID"), QStringLiteral("Handle"),
                QStringLiteral("Response Time")},
               {28, 104, 64, 64, 128});
    // LoadAccountList may set AllVersions again by rebuilding the file, so the first pass reaches
    // servers of every version.
    AllVersions = false;
    BindAccountListFile();
    LoadAccountList();
    // The first pass comes StartupInterval after loading, and only when the client timer is on.
    EntityTimer->setInterval(StartupInterval);
    if (ClientTimer)
        EntityTimer->start();
    else
        EntityTimer->stop();
}

void TBAccountListForm::LoadAccountList()
{
    std::lock_guard lock(AccountListLock);
    plat::RecordFile file(AccountListFile, AccountListRecord::Size);
    QByteArray header;
    // A file that cannot be opened, a missing header or a wrong signature all lead to a rebuild.
    if (!file.open() || !file.read(0, header)) {
        RebuildAccountList();
    } else if (!HasAccountListSignature(header)) {
        WriteLog(ALPHA, QStringLiteral("Account List File : Data Error !"));
        RebuildAccountList();
    }
    file.close();
    const QList<AccountListRecord> entries = EntriesOrNone();
    // AccountListCount is kept one above the number of entries.
    AccountListCount = int(entries.size()) + 1;
    ui->AccountListGrid->setRowCount(0);
    for (int i = 0; i < entries.size(); ++i)
        ShowAccountRow(i + 1, entries[i]);
    FitAccountGrid(ui->AccountListGrid);
    // The button states are refreshed for whatever row is now selected.
    AccountListGridClick();
}

void TBAccountListForm::RebuildAccountList()
{
    // After a rebuild the next pass also reaches servers below EntityVersion.
    AllVersions = true;
    RebuildAccountListFile();
}

void TBAccountListForm::ShowAccountRow(int index, const AccountListRecord &entry)
{
    QTableWidget *grid = ui->AccountListGrid;
    // The index may name an existing row or the one just past the last, which is appended; with
    // three rows 4 appends and 5 is ignored.
    if (index < 1 || index > grid->rowCount() + 1)
        return;
    if (index == grid->rowCount() + 1)
        grid->insertRow(index - 1);
    // "Reply" is emptied too: an entry shown anew is announced in the next pass.
    const QStringList cells = RowCells(entry);
    for (int c = 0; c < AccountColumns; ++c)
        grid->setItem(index - 1, c, new QTableWidgetItem(cells[c]));
    // The Off button follows the entry just shown, whether or not that row is the selected one.
    ShowOffButton(entry.NoPresence != 0);
    FitAccountGrid(grid);
}

int TBAccountListForm::SelectedIndex() const
{
    const int row = ui->AccountListGrid->currentRow();
    // Gives a 1-based index, or 0 when no row is current.
    return row >= 0 && row < ui->AccountListGrid->rowCount() ? row + 1 : 0;
}

QString TBAccountListForm::Cell(int index, int column) const
{
    const QTableWidgetItem *item = ui->AccountListGrid->item(index - 1, column);
    return item ? item->text() : QString();
}

void TBAccountListForm::SetCell(int index, int column, const QString &text)
{
    // Indexes outside the grid are ignored.
    if (index >= 1 && index <= ui->AccountListGrid->rowCount())
        ui->AccountListGrid->setItem(index - 1, column, new QTableWidgetItem(text));
}

bool TBAccountListForm::Valid(int index) const
{
    return Cell(index, StatColumn) == QLatin1String(ValidText);
}

// ---- datagrams --------------------------------------------------------------------------

bool TBAccountListForm::SendAccountUdp(const QString &command, const AccountListRecord &entry)
{
    // The fields go in order: protocol version, command, user ID, raw password bytes and handle,
    // each ending in CR; the user ID and handle are sent as CP932.
    const QByteArray text = QByteArray(OlcpVersionText) + '\r' + plat::ToCp932(command) + '\r' +
                            plat::ToCp932(entry.UserId) + '\r' + entry.Password + '\r' +
                            plat::ToCp932(entry.Handle) + '\r';
    return SendUdpTo(entry.IpAddress, UdpServerPort, text);
}

// Awaited before it is sent: the answer may come back at once.
void TBAccountListForm::SendEntity(const AccountListRecord &entry)
{
    Awaited.Expect(entry);
    SendAccountUdp(QStringLiteral("ENTITY"), entry);
}

int TBAccountListForm::PassInterval(qint64 minutes)
{
    // Minutes below 1 use the default; for example 10 gives 600000 ms, and the result is capped at
    // INT_MAX.
    if (minutes < 1)
        minutes = DefaultClientInterval;
    return int(std::min<qint64>(minutes * 60000, INT_MAX));
}

void TBAccountListForm::SetEntityInterval(int milliseconds)
{
    EntityTimer->setInterval(milliseconds);
}

void TBAccountListForm::EntityTimerTimer()
{
    // Each pass forgets the answers awaited from the last one, so late answers to it are dropped.
    Awaited.Clear();
    const QList<AccountListRecord> entries = EntriesOrNone();
    for (int index = 1; index <= entries.size(); ++index) {
        const AccountListRecord &entry = entries[index - 1];
        // Skips invalid rows, rows that already hold a reply and rows flagged OFF; a reply stays
        // until it is cleared by ShowAccountRow, the Entity button, a delete or switching the
        // timer off.
        if (!Valid(index) || !Cell(index, ReplyColumn).isEmpty() || !Cell(index, FlagColumn).isEmpty())
            continue;
        // Servers whose version number is below EntityVersion are skipped unless this pass reaches
        // all versions.
        if (!AllVersions && PeerVersionNumber(Cell(index, VersionColumn)) < EntityVersion)
            continue;
        SendEntity(entry);
    }
    // After any pass the timer runs at the client interval, and AllVersions is cleared.
    EntityTimer->setInterval(PassInterval(ClientInterval));
    AllVersions = false;
}

void TBAccountListForm::SendQuitToAccounts()
{
    const QList<AccountListRecord> entries = EntriesOrNone();
    for (int index = 1; index <= entries.size(); ++index) {
        // QUIT goes only to entries whose server answered ACK.
        if (Valid(index) && Cell(index, ReplyColumn) == QLatin1String(AckText))
            SendAccountUdp(QStringLiteral("QUIT"), entries[index - 1]);
    }
}

void TBAccountListForm::SendPresenceRequest()
{
    const int index = SelectedIndex();
    if (index == 0)
        return;
    // The server is recorded before it is asked: its MEMBER answers may come at once.
    const QString address = Cell(index, AddressColumn), previous = ui->ServerAddressLabel->text();
    ui->ServerAddressLabel->setText(address);
    SetPresenceServer(address);
    ui->PresenceListGrid->setRowCount(0);
    if (!SendUdpTo(address, UdpServerPort, QByteArray(OlcpVersionText) + "\rPRESENCE\rDUMMY\r")) {
        // If the request cannot be sent, the previous server is restored in both the label and the
        // shared value.
        ui->ServerAddressLabel->setText(previous);
        SetPresenceServer(previous);
        return;
    }
    ShowView(true);
}

// The UDP server thread's side: the file is read there under
// AccountListLock; everything that shows goes to the GUI thread.
void TBAccountListForm::InstallSeams()
{
    // The form registers itself as the global list window before its callbacks are installed.
    BAccountListForm = this;
    // A QPointer lets closures posted to the GUI thread do nothing once the form has been
    // destroyed.
    QPointer<TBAccountListForm> self(this);
    AccountListSeams seams;
    seams.OnPresenceAnswer = [self](const PresenceAnswer &answer) {
        // Take consumes the awaited pair, so each ENTITY accepts one answer; anything else is
        // logged and dropped.
        if (!Awaited.Take(answer.SenderAddress, answer.UserId)) {
            SummarizeLog(BETA, answer.Command + QStringLiteral(" unawaited"), answer.SenderAddress,
                         QStringLiteral("### ") + answer.Command + QStringLiteral(" ; ") + answer.SenderAddress +
                             QStringLiteral(" : dropped, no ENTITY awaits it"));
            return false;
        }
        bool versionChanged = false;
        QList<int> indexes;
        {
            std::lock_guard lock(AccountListLock);
            std::optional<QList<AccountListRecord>> entries = ReadAccountEntries();
            if (!entries)
                return false;
            // Every entry with the sender's address and user ID is marked, and its version is cut
            // to eight characters before comparing.
            for (int i = 0; i < entries->size(); ++i) {
                AccountListRecord &entry = (*entries)[i];
                if (entry.IpAddress != answer.SenderAddress || entry.UserId != answer.UserId)
                    continue;
                indexes.append(i + 1);
                const QString version = plat::CutText(answer.Version, 8);
                if (entry.OlcpVersion != version) {
                    entry.OlcpVersion = version;
                    versionChanged = true;
                }
            }
            // The file is rewritten only when a version changed, and a failed write is reported as
            // no change.
            if (versionChanged && !WriteAccountEntries(*entries))
                versionChanged = false;
        }
        if (!indexes.isEmpty())
            plat::RunOnGuiThread([self, answer, indexes] {
                if (self)
                    self->ShowPresenceAnswer(answer, indexes);
            });
        // Tells the caller whether Account.lst changed.
        return versionChanged;
    };
    seams.OnMember = [self](const QString &serverAddress, const MemberEntry &member) {
        // Members from any server other than the last one asked are dropped on the UDP thread, and
        // checked again on the GUI thread, where the label may have changed meanwhile.
        if (serverAddress != CurrentPresenceServer())
            return;
        plat::RunOnGuiThread([self, serverAddress, member] {
            if (self && self->ui->ServerAddressLabel->text() == serverAddress)
                self->AddMember(member);
        });
    };
    // Runs on the calling thread and reads the file there.
    seams.HasAccountId = [](const QString &userId) {
        const QList<AccountListRecord> entries = EntriesOrNone();
        return std::any_of(entries.begin(), entries.end(), [&](const AccountListRecord &e) { return e.UserId == userId; });
    };
    AccountListSeam = std::move(seams);
}

void TBAccountListForm::ShowPresenceAnswer(const PresenceAnswer &answer, const QList<int> &indexes)
{
    for (int index : indexes) {
        // The row may have moved or gone meanwhile.
        if (Cell(index, AddressColumn) != answer.SenderAddress || Cell(index, IdColumn) != answer.UserId)
            continue;
        // Reply shows the answer's command, and the version column the version cut to eight
        // characters.
        SetCell(index, ReplyColumn, answer.Command);
        SetCell(index, VersionColumn, plat::CutText(answer.Version, 8));
        if (index == SelectedIndex())
            ui->PresenceButton->setEnabled(answer.Command == QLatin1String(AckText));
    }
}

void TBAccountListForm::AddMember(const MemberEntry &member)
{
    QTableWidget *grid = ui->PresenceListGrid;
    // At most MaxMembers rows are kept; later members are dropped without notice.
    if (grid->rowCount() >= MaxMembers)
        return;
    const int row = grid->rowCount();
    grid->insertRow(row);
    const QStringList cells{QString(), member.IpAddress, member.UserId, member.Handle, member.ResponseTime};
    for (int c = 0; c < cells.size(); ++c)
        grid->setItem(row, c, new QTableWidgetItem(cells[c]));
    FitAccountGrid(grid);
    // Making the newest row current triggers PresenceListGridClick, which fills CurrentHost.
    grid->setCurrentCell(row, MemberAddressColumn);
}

// ---- views and handlers ----------------------------------------------------------------

void TBAccountListForm::ShowView(bool presence)
{
    Presence = presence;
    ui->AccountListGrid->setVisible(!presence);
    ui->PresenceListGrid->setVisible(presence);
    ui->TitleLabel->setText(presence ? QStringLiteral("Presence List Window") : QStringLiteral("Account List Window"));
    setProperty(plat::HelpContextProperty, QString::number(presence ? PresenceHelpContext : AccountHelpContext));
    ui->PresenceButton->setText(presence ? QStringLiteral("AccList") : QStringLiteral("Presen"));
    ui->PresenceButton->setToolTip(presence ? QStringLiteral("ｱｶｳﾝﾄ･ﾘｽﾄ") : QStringLiteral("ﾌﾟﾚｾﾞﾝｽ情報"));
    ui->EntityButton->setText(presence ? QStringLiteral("TEL") : QStringLiteral("Entity"));
    ui->EntityButton->setToolTip(presence ? QStringLiteral("TEL送信") : QStringLiteral("出席ｺﾏﾝﾄﾞ送信"));
    ui->ServerAddressTitleLabel->setVisible(presence);
    ui->ServerAddressLabel->setVisible(presence);
    for (QWidget *w : std::initializer_list<QWidget *>{ui->OffButton, ui->DeleteButton, ui->RestructButton,
                                                       ui->ClientTimerCheckBox})
        w->setEnabled(!presence);
    ui->ClientIntervalEdit->setEnabled(!presence && ui->ClientTimerCheckBox->isChecked());
    // In the presence view this button always leads back to the account list; in the list view it
    // follows the selected row.
    if (presence)
        ui->PresenceButton->setEnabled(true);
    else
        AccountListGridClick();
}

void TBAccountListForm::showEvent(QShowEvent *event)
{
    // Only shows the program asks for reset the view and the timer controls; a spontaneous show,
    // such as one from the window system, leaves them as they are.
    if (!event->spontaneous()) {
        PlaceNearMainWindow(this, 60);
        ShiftFlag = false;
        ShowView(false);
        ui->ClientTimerCheckBox->setChecked(ClientTimer);
        ui->ClientTimerCheckBox->setText(ClientTimer ? QStringLiteral("Enable") : QStringLiteral("Disable"));
        ui->ClientIntervalEdit->setText(QString::number(ClientInterval));
        ui->ClientIntervalEdit->setEnabled(ClientTimer);
    }
    QWidget::showEvent(event);
}

void TBAccountListForm::closeEvent(QCloseEvent *event)
{
    ShowView(false);
    QWidget::closeEvent(event);
}

bool TBAccountListForm::event(QEvent *event)
{
    if (event->type() == QEvent::WindowActivate)
        EntityTimer->setInterval(SoonInterval);
    return QWidget::event(event);
}

void TBAccountListForm::keyPressEvent(QKeyEvent *event)
{
    if (plat::ArmingModifier(*event) == Qt::ShiftModifier)
        ShiftFlag = true;
    QWidget::keyPressEvent(event);
}

void TBAccountListForm::ExitButtonClick()
{
    close();
}

void TBAccountListForm::ShowOffButton(bool off)
{
    ui->OffButton->setText(off ? QStringLiteral("On") : QStringLiteral("Off"));
    ui->OffButton->setToolTip(off ? QStringLiteral("不参加ﾌﾗｸﾞを倒します") : QStringLiteral("不参加ﾌﾗｸﾞを立てます"));
}

void TBAccountListForm::AccountListGridClick()
{
    const int index = SelectedIndex();
    ui->PresenceButton->setEnabled(index > 0 && Cell(index, ReplyColumn) == QLatin1String(AckText));
    // The Off button offers "On" only when the selected row is flagged OFF.
    ShowOffButton(index > 0 && Cell(index, FlagColumn) == QLatin1String(OffText));
}

void TBAccountListForm::PresenceButtonClick()
{
    if (Presence)
        ShowView(false);
    else
        SendPresenceRequest();
}

void TBAccountListForm::EntityButtonClick()
{
    ui->L_StatusBar->clearMessage();
    // In the presence view this button starts a TEL to the chosen member instead.
    if (Presence)
        return StartTelToMember();
    // Does nothing while the timer is stopped.
    if (!EntityTimer->isActive())
        return;
    if (ShiftFlag) {
        EntityTimer->setInterval(SoonInterval);
        return;
    }
    const int index = SelectedIndex();
    const QList<AccountListRecord> entries = EntriesOrNone();
    if (index == 0 || index > entries.size())
        return;
    // The selected row's reply is cleared, so the next pass sends to it again even if this ENTITY
    // is skipped.
    SetCell(index, ReplyColumn, QString());
    ui->PresenceButton->setEnabled(false);
    if (Valid(index) && Cell(index, FlagColumn).isEmpty())
        SendEntity(entries[index - 1]);
}

void TBAccountListForm::PresenceListGridClick()
{
    const QTableWidget *grid = ui->PresenceListGrid;
    const int row = grid->currentRow();
    if (row < 0)
        return;
    // Gives an empty string for a cell with no item.
    auto cell = [grid, row](int column) { return grid->item(row, column) ? grid->item(row, column)->text() : QString(); };
    CurrentHost = HostRecord();
    CurrentHost.IpAddress = cell(MemberAddressColumn);
    // The host name is set to the member's address too, and StartTelToMember copies it into the
    // lookup window's host name.
    CurrentHost.HostName = cell(MemberAddressColumn);
    CurrentHost.Memo = cell(MemberIdColumn) + QStringLiteral(" : ") + cell(MemberHandleColumn);
    const int index = SelectedIndex();
    // The user ID and handle come from the account list row of the server that was asked, not from
    // the member.
    CurrentHost.UserId = index > 0 ? Cell(index, IdColumn) : QString();
    CurrentHost.Handle = index > 0 ? Cell(index, HandleColumn) : QString();
}

void TBAccountListForm::StartTelToMember()
{
    if (ui->PresenceListGrid->currentRow() < 0 || CurrentHost.IpAddress.isEmpty())
        return;
    if (BLookupForm) {
        BLookupForm->ui->HostNameEdit->setText(CurrentHost.HostName);
        BLookupForm->ui->AutoreplyCheckBox->setChecked(false);
    }
    // The reply flag is cleared and the lookup window's autoreply is unchecked before the TEL
    // window is started.
    CurrentHost.ReplyFlag = 0;
    StartConnectionWindow(TelSendWindowKind, CurrentHost, ui->L_StatusBar);
}

void TBAccountListForm::OffButtonClick()
{
    const int index = SelectedIndex();
    if (index == 0)
        return;
    // The button's text gives the direction: "Off" sets the flag and "On" clears it.
    const bool off = ui->OffButton->text() == QLatin1String("Off");
    SetCell(index, FlagColumn, off ? QLatin1String(OffText) : QString());
    ShowOffButton(off);
    // The grid cell and button change before the file is locked and written.
    std::lock_guard lock(AccountListLock);
    std::optional<QList<AccountListRecord>> entries = ReadAccountEntries();
    if (!entries || index > entries->size())
        return;
    (*entries)[index - 1].NoPresence = off ? 1 : 0;
    WriteAccountEntries(*entries);
}

void TBAccountListForm::DeleteButtonClick()
{
    const int index = SelectedIndex();
    if (index == 0)
        return;
    const QString address = Cell(index, AddressColumn), id = Cell(index, IdColumn);
    QMessageBox question(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                         QStringLiteral("Account: ") + address + QStringLiteral("  <<") + id +
                             QStringLiteral(">>  を本当に削除してもいいですか?"),
                         QMessageBox::Yes | QMessageBox::No, this);
    question.setObjectName(QStringLiteral("DeleteQuestion"));
    if (question.exec() != QMessageBox::Yes)
        return;
    std::lock_guard lock(AccountListLock);
    std::optional<QList<AccountListRecord>> entries = ReadAccountEntries();
    if (!entries || index > entries->size())
        return;
    const AccountListRecord deleted = entries->takeAt(index - 1);
    // The reply is read from the row before it is removed, so a server that answered ACK still
    // gets QUIT.
    if (Valid(index) && Cell(index, ReplyColumn) == QLatin1String(AckText))
        SendAccountUdp(QStringLiteral("QUIT"), deleted);
    // The grid row is removed only after the file has been written.
    if (!WriteAccountEntries(*entries))
        return;
    ui->AccountListGrid->removeRow(index - 1);
    AccountListGridClick();
    // The user's account file is deleted only when no remaining entry shares its user ID.
    const bool idRemains = std::any_of(entries->begin(), entries->end(),
                                       [&](const AccountListRecord &e) { return e.UserId == deleted.UserId; });
    if (!idRemains) {
        const QString path = AccountFilePath(deleted.UserId);
        if (!path.isEmpty())
            QFile::remove(path);
    }
    // Host records 1 to HostListCount - 1 that match the deleted address and user ID lose their
    // user ID.
    std::lock_guard hostLock(HostListLock);
    for (int i = 1; i < HostListCount; ++i) {
        HostRecord host;
        if (ReadHostRecord(i, host) && host.IpAddress == deleted.IpAddress && host.UserId == deleted.UserId) {
            host.UserId.clear();
            WriteHostRecord(i, host);
        }
    }
}

void TBAccountListForm::AccountListGridRowMoved(int from, int to)
{
    {
        // The file is changed first; a failed read, an out-of-range index or a failed write leaves
        // the grid unchanged.
        std::lock_guard lock(AccountListLock);
        std::optional<QList<AccountListRecord>> entries = ReadAccountEntries();
        if (!entries || from < 1 || to < 1 || from > entries->size() || to > entries->size())
            return;
        entries->move(from - 1, to - 1);
        if (!WriteAccountEntries(*entries))
            return;
    }
    // The answers move with their rows.
    QStringList replies;
    for (int i = 1; i <= ui->AccountListGrid->rowCount(); ++i)
        replies.append(Cell(i, ReplyColumn));
    // The replies move as the entries do: moving row 1 to 3 with replies ACK, empty and NAK gives
    // empty, NAK and ACK.
    replies.move(from - 1, to - 1);
    const QList<AccountListRecord> entries = EntriesOrNone();
    for (int i = 0; i < entries.size(); ++i) {
        ShowAccountRow(i + 1, entries[i]);
        // ShowAccountRow empties Reply, so each reply is set again afterwards.
        SetCell(i + 1, ReplyColumn, replies.value(i));
    }
    ui->AccountListGrid->selectRow(to - 1);
}

void TBAccountListForm::RestructButtonClick()
{
    {
        std::lock_guard lock(AccountListLock);
        // Removing the file makes LoadAccountList rebuild it, which also makes the next pass reach
        // all versions.
        QFile::remove(AccountListFile);
        LoadAccountList();
    }
    // When the client timer is on, the timer is restarted so that the next pass comes after
    // TimerOnInterval.
    EntityTimer->stop();
    if (ClientTimer) {
        EntityTimer->setInterval(TimerOnInterval);
        EntityTimer->start();
    }
}

void TBAccountListForm::ClientTimerCheckBoxClick()
{
    const bool on = ui->ClientTimerCheckBox->isChecked();
    ClientTimer = on;
    ui->ClientTimerCheckBox->setText(on ? QStringLiteral("Enable") : QStringLiteral("Disable"));
    ui->ClientIntervalEdit->setEnabled(on);
    if (on) {
        EntityTimer->setInterval(TimerOnInterval);
        EntityTimer->start();
        return;
    }
    EntityTimer->stop();
    // Switching off forgets the awaited answers and every reply, so all rows get ENTITY again once
    // the timer is back on.
    Awaited.Clear();
    for (int i = 1; i <= ui->AccountListGrid->rowCount(); ++i)
        SetCell(i, ReplyColumn, QString());
    ui->PresenceButton->setEnabled(false);
}

void TBAccountListForm::ClientIntervalEditExit()
{
    bool ok = false;
    const int minutes = ui->ClientIntervalEdit->text().toInt(&ok);
    // Input that is not a number, or is not positive, such as "0" or "abc", becomes the default of
    // 10 minutes.
    ClientInterval = ok && minutes > 0 ? minutes : DefaultClientInterval;
    ui->ClientIntervalEdit->setText(QString::number(ClientInterval));
}
