/*
 * Drives one account exchange with a remote server over a socket that is already connected.
 * StartConversation stores the host, the greeting and the socket, then FormShow either fills the
 * edits from the locally stored account file or clears them for a new registration. Fields are
 * lettered A to P, and focus walks through them in the order of the greeting's field list. Send,
 * Recv, Log, User and Reboot each open a Conversation, ask for the password once through
 * Authorize, and then exchange records or lists; the results of those exchanges pass through Step,
 * which closes the window once the connection state gives up. A saved result updates the local
 * account file, Account.lst, the host list grid and the account list window, and closing sends OFF
 * unless an error occurred, then frees the channel.
 */
#include "tel/BAccCli.h"

#include "core/BCommon.h"
#include "core/BHostlst.h"
#include "core/BLookup.h"
#include "core/BPasswrd.h"
#include "core/BRegistr.h"
#include "core/BServer.h"
#include "platform/Cp932.h"
#include "platform/DayDate.h"
#include "tel/BAccLst.h"
#include "tel/BTelServ.h"
#include "ui_BAccCli.h"
#include "ui_BHostlst.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QDateTime>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QRadioButton>

#include <mutex>

namespace {

constexpr char NoLetter = '@'; // the code before 'A'
constexpr int WindowHeight = 465;
// Passwords shorter than this are cleared from EditD instead of being kept (see EditEnter and
// LeavePassword).
constexpr int MinPasswordLength = 5;
// A server that sends more list entries than this is not believed.
constexpr int MaxListRows = 10000;
constexpr char AccountPasswordLabel[] = "ｱｶｳﾝﾄ･ﾊﾟｽﾜｰﾄﾞ";
// The text a list button carries while its list is shown; ToggleList compares against it to tell
// the list state from the form state.
constexpr char FormCaption[] = "Form";
// Sent in place of the first line of an entry to end a list.
constexpr char ListEnd[] = "EOF";

// The host list grid's "Handle" column.
constexpr int HostGridHandleColumn = 5;

// Column order of LogGrid as RecvList fills it and PrintButtonClick reads it.
enum LogColumn { LogUserId, LogHandle, LogAddress, LogDate, LogAccess, LogColumns };
// Column order of UserGrid; the first column is a right-justified row number that RecvList makes
// up, and the rest are the five lines of the entry.
enum UserColumn { UserNumber, UserOn, UserIdColumn, UserHandle, UserMail, UserNewAccess, UserColumns };

// The end of the status of an exchange that the server completed but whose
// account file or Account.lst entry could not be written here (logged).
QString LocalSaveFailed()
{
    return QStringLiteral("ﾛｰｶﾙへの保存に失敗しました.");
}

// Letters N to P lie on the second page, and anything lower, NoLetter included, on the first.
bool OnPage2(char letter)
{
    return letter >= 'N';
}

// Only the first character of the log's access field is looked at, so "TELNET" shows as "TEL"; an
// empty or unknown kind gives an empty cell.
QString AccessKind(const QString &kind)
{
    switch (kind.isEmpty() ? '\0' : kind.at(0).toLatin1()) {
    case 'A': return QStringLiteral("Account");
    case 'O': return QStringLiteral("OLC");
    case 'T': return QStringLiteral("TEL");
    case 'W': return QStringLiteral("Web-cgi");
    default: return QString();
    }
}

// An item that was never set gives an empty string instead of a null dereference.
QString Cell(const QTableWidget *grid, int row, int column)
{
    const QTableWidgetItem *item = grid->item(row, column);
    return item ? item->text() : QString();
}

// Unchecks every button of an exclusive group.
void UncheckAll(QButtonGroup *group)
{
    // An exclusive group does not let its checked button be unchecked, so exclusivity is lifted
    // while unchecking and restored afterwards.
    group->setExclusive(false);
    for (QAbstractButton *b : group->buttons())
        b->setChecked(false);
    group->setExclusive(true);
}

} // namespace

// The sex buttons get ids 1 and 2 and the OS buttons 1 to 7, so a checkedId of -1 means nothing is
// chosen; EditsToRecord stores that as 0.
TBAccountClientForm::TBAccountClientForm(const HostRecord &host, QWidget *parent)
    : QWidget(parent, Qt::Window), ConnectionWindowState(this),
      ui(std::make_unique<Ui::TBAccountClientForm>()), SexGroup(new QButtonGroup(this)),
      OsGroup(new QButtonGroup(this)), TargetHost(host)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    SexGroup->setObjectName(QStringLiteral("SexGroupButtons"));
    OsGroup->setObjectName(QStringLiteral("OsGroupButtons"));
    SexGroup->addButton(ui->MaleButton, 1);
    SexGroup->addButton(ui->FemaleButton, 2);
    const QList<QRadioButton *> osButtons{ui->OsButton1, ui->OsButton2, ui->OsButton3, ui->OsButton4,
                                          ui->OsButton5, ui->OsButton6, ui->OsButton7};
    for (int i = 0; i < osButtons.size(); ++i)
        OsGroup->addButton(osButtons[i], i + 1);
    // Age is kept in an 8-bit field of the record, so the edit takes only 0 to 255.
    ui->EditK->setValidator(new QIntValidator(0, 255, ui->EditK));
    ui->PrintButton->setEnabled(false);
    for (QTableWidget *grid : {ui->UserGrid, ui->LogGrid})
        grid->verticalHeader()->hide();
    // Edit gives null for letters that have no line edit, and those are skipped; every filtered
    // edit sends its clicks, Enter keys and focus loss to eventFilter.
    for (const AccountFieldSpec &f : AccountFields) {
        if (QLineEdit *edit = Edit(f.Letter))
            edit->installEventFilter(this);
    }
    // Choosing a button moves focus to the next listed field after J (sex) or after M (OS).
    connect(SexGroup, &QButtonGroup::idClicked, this, [this] { FocusField(NextFieldLetter(Greeting.FieldList, 'J')); });
    connect(OsGroup, &QButtonGroup::idClicked, this, [this] { FocusField(NextFieldLetter(Greeting.FieldList, 'M')); });
    const std::pair<QPushButton *, void (TBAccountClientForm::*)()> handlers[] = {
        {ui->SendButton, &TBAccountClientForm::SendButtonClick},   {ui->RecvButton, &TBAccountClientForm::RecvButtonClick},
        {ui->LogButton, &TBAccountClientForm::LogButtonClick},     {ui->UserButton, &TBAccountClientForm::UserButtonClick},
        {ui->PageButton, &TBAccountClientForm::PageButtonClick},   {ui->PrintButton, &TBAccountClientForm::PrintButtonClick},
        {ui->RebootButton, &TBAccountClientForm::RebootButtonClick}};
    for (const auto &[button, handler] : handlers)
        connect(button, &QPushButton::clicked, this, handler);
    connect(ui->ExitButton, &QPushButton::clicked, this, &QWidget::close);
}

TBAccountClientForm::~TBAccountClientForm() = default;

// Refuses once the window is closed or closing, so the caller keeps the socket; otherwise it
// adopts the socket and shows the form.
bool TBAccountClientForm::StartConversation(plat::SOCKET s, const HostRecord &host, const AccountGreeting &greeting)
{
    if (Closed || CloseRequested)
        return false;
    TargetHost = host;
    Greeting = greeting;
    Socket = s;
    Started = true;
    FormShow();
    show();
    return true;
}

// ---- window life -------------------------------------------------------------------

bool TBAccountClientForm::event(QEvent *event)
{
    // Connection messages are handled first, with waiting counts shown in NumberLabel; other
    // events go to QWidget.
    return HandleConnectionMessage(event, ui->NumberLabel) || QWidget::event(event);
}

void TBAccountClientForm::closeEvent(QCloseEvent *event)
{
    // If the connection state takes over the close request, nothing else happens here.
    if (ConversationDecidesClose(event))
        return;
    // Closed is set before FormClose so that a later StartConversation is refused.
    Closed = true;
    FormClose();
    event->accept();
}

// Returns ok unchanged so that callers can test it inline; the window is closed once idle when the
// connection state's Step returns false.
bool TBAccountClientForm::Step(bool ok)
{
    if (!ConnectionWindowState::Step(ok))
        CloseWhenIdle();
    return ok;
}

void TBAccountClientForm::FormShow()
{
    PlaceByChannel(TargetHost.Channel, QSize(MainPosition.Width, WindowHeight));

    // Reset first so that data from an earlier conversation cannot remain when no account file is
    // read.
    Account = AccountRecord();
    ShowAccountPage();
    ui->IdLabel->setText(Greeting.UserId);
    ui->ChNumLabel->setText(QString::number(TargetHost.Channel));
    ui->OlcpvLabel->setText(TargetHost.OlcpVersion);
    {
        // WaitingTels is shared with other threads and is read only under its lock.
        std::lock_guard lock(WaitingTelsLock);
        ui->NumberLabel->setText(QString::number(WaitingTels));
    }
    ShowFieldList();

    // A known user starts unauthorized, so the first Send or Recv asks for the password. A new
    // user starts authorized so that SEND goes out without one, and Recv stays disabled until a
    // Send succeeds.
    if (!Greeting.UserId.isEmpty()) {
        const QString path = AccountFilePath(Greeting.UserId);
        // An empty path or an unreadable file leaves the blank record; the greeting's user ID is
        // written over whatever the file held.
        if (const std::optional<AccountRecord> stored = path.isEmpty() ? std::nullopt : ReadAccountFile(path))
            Account = *stored;
        Account.UserId = Greeting.UserId;
        RecordToEdits();
        ui->AccStatusBar->showMessage(QStringLiteral("ﾃﾞｰﾀの更新には [Send], ｻｰﾊﾞ登録内容の確認には [Recv]."));
        Authorized = false;
        UpdateListButtons();
        ui->RecvButton->setFocus();
    } else {
        ui->AccStatusBar->showMessage(QStringLiteral("ｱｶｳﾝﾄの取得には,すべての項目に正しく入力して [Send]."));
        Authorized = true;
        ui->UserButton->hide();
        ui->LogButton->hide();
        ui->RecvButton->setEnabled(false);
        ClearFields();
        // Searching from NoLetter, the character before 'A', finds the first listed field.
        FocusField(NextFieldLetter(Greeting.FieldList, NoLetter));
    }
    // Level is one character, and 0 shows as an empty label.
    ui->LevelLabel->setText(Account.Level ? QString(QLatin1Char(Account.Level)) : QString());
    // Reboot is shown and enabled only when the program version equals MaintenanceVersion.
    const bool maintenance = ProgramVersion == QLatin1String(MaintenanceVersion);
    ui->RebootButton->setVisible(maintenance);
    ui->RebootButton->setEnabled(maintenance);
    if (maintenance)
        ui->RebootButton->setText(QStringLiteral("Reboot"));

    // The widths are minimums that FitAccountGrid keeps when columns are fitted to their contents.
    SetAccountGrid(ui->LogGrid, {QStringLiteral("User ID"), QStringLiteral("Handle"), QStringLiteral("IP Addr"),
                             QStringLiteral("Date"), QStringLiteral("Access")},
               {64, 124, 124, 124, 64});
    SetAccountGrid(ui->UserGrid, {QString(), QStringLiteral("ON"), QStringLiteral("User ID"), QStringLiteral("Handle"),
                              QStringLiteral("Mail Address"), QStringLiteral("New Access")},
               {48, 24, 64, 160, 160, 80});
    const QDateTime now = QDateTime::currentDateTime();
    LogBanner(QStringLiteral("Account  to    [[ ") + TargetHost.IpAddress + QStringLiteral(" ]]  ") + TargetHost.Memo +
              QStringLiteral("\r\n") + QString(15, QLatin1Char(' ')) + plat::FormatShortDate(now) +
              QLatin1Char(' ') + plat::FormatLongTime(now));
}

void TBAccountClientForm::FormClose()
{
    if (Socket != plat::INVALID_SOCKET) {
        // OFF is sent only when no error occurred; the connection is broken in both cases.
        if (!Error)
            SendString(Socket, "OFF\r");
        BreakConnection();
    }
    // Frees this channel's slot whether or not a socket was open.
    ChannelStates[size_t(TargetHost.Channel)] = 0;
}

// ---- fields -------------------------------------------------------------------------

QLineEdit *TBAccountClientForm::Edit(char letter) const
{
    // Null outside A to P, and for letters whose capacity is 0 except K: the age has an edit but
    // is stored as a number, not as text.
    if (letter < 'A' || letter > 'P' || (AccountField(letter).Capacity == 0 && letter != 'K'))
        return nullptr;
    // The edit is found by its object name, for example "EditC" for 'C'.
    return findChild<QLineEdit *>(QStringLiteral("Edit") + QLatin1Char(letter));
}

// With a field list holding A, C and F, the next letter after 'C' is 'F' and the next after 'F' is
// NoLetter; nothing above 'P' is searched.
char TBAccountClientForm::NextFieldLetter(const QString &fieldList, char letter)
{
    for (char next = char(letter + 1); next <= 'P'; ++next) {
        if (InFieldList(fieldList, next))
            return next;
    }
    return NoLetter;
}

void TBAccountClientForm::ShowFieldList()
{
    for (const AccountFieldSpec &f : AccountFields) {
        const bool shown = InFieldList(Greeting.FieldList, f.Letter);
        findChild<QWidget *>(QStringLiteral("Label") + QLatin1Char(f.Letter))->setVisible(shown);
        // J, M, D and L are shown through a group or panel widget, and every other field through
        // its Edit widget; label and widget are hidden together when the letter is not in the
        // field list.
        const QString field = f.Letter == 'J'   ? QStringLiteral("SexGroup")
                              : f.Letter == 'M' ? QStringLiteral("OsGroup")
                              : f.Letter == 'D' ? QStringLiteral("PasswordPanel")
                              : f.Letter == 'L' ? QStringLiteral("BirthdayPanel")
                                                : QStringLiteral("Edit") + QLatin1Char(f.Letter);
        findChild<QWidget *>(field)->setVisible(shown);
    }
}

void TBAccountClientForm::ShowPage(int page)
{
    ui->PageStack->setCurrentWidget(page == 1 ? ui->Page1Panel : ui->Page2Panel);
    ui->PageButton->setText(page == 1 ? QStringLiteral("Page.2") : QStringLiteral("Page.1"));
}

// Current remembers the field being worked on; NoLetter clears the hint and status and sends focus
// to Send.
void TBAccountClientForm::FocusField(char letter)
{
    Current = letter;
    if (letter == NoLetter) {
        ui->AccStatusBar->clearMessage();
        ui->HintPanel->clear();
        ui->SendButton->setFocus();
        return;
    }
    ShowPage(OnPage2(letter) ? 2 : 1);
    if (QLineEdit *edit = Edit(letter)) {
        edit->setFocus();
    } else {
        // A letter without an edit is taken as a button group, J as the sex group and any other as
        // the OS group; focus goes to the checked button or else to the first.
        QButtonGroup *group = letter == 'J' ? SexGroup : OsGroup;
        (group->checkedButton() ? group->checkedButton() : group->buttons().first())->setFocus();
    }
    ui->HintPanel->setText(QString::fromUtf8(AccountField(letter).Hint));
}

void TBAccountClientForm::ClearFields()
{
    // Edits of both pages are cleared, both groups are unchecked and the form returns to page 1
    // with no current field.
    for (QLineEdit *edit : ui->Page1Panel->findChildren<QLineEdit *>() + ui->Page2Panel->findChildren<QLineEdit *>())
        edit->clear();
    UncheckAll(SexGroup);
    UncheckAll(OsGroup);
    Current = NoLetter;
    ui->HintPanel->clear();
    ShowPage(1);
}

void TBAccountClientForm::RecordToEdits()
{
    for (const AccountFieldSpec &f : AccountFields) {
        if (f.Capacity == 0)
            continue;
        QLineEdit *edit = Edit(f.Letter);
        // The password is stored converted and shown after ConvertPassword as Latin-1; the other
        // fields are stored as CP932.
        edit->setText(f.Letter == 'D' ? QString::fromLatin1(ConvertPassword(Account.Text('D')))
                                      : plat::FromCp932(Account.Text(f.Letter)));
    }
    // A password that was filled in stays hidden.
    if (!ui->EditD->text().isEmpty())
        ui->EditD->setEchoMode(QLineEdit::Password);
    // An age of 0 shows as an empty edit.
    ui->EditK->setText(Account.Age ? QString::number(Account.Age) : QString());
    // Codes out of range check no button.
    for (auto [group, code] : {std::pair{SexGroup, Account.Sex}, {OsGroup, Account.Os}}) {
        UncheckAll(group);
        // button() gives null for 0 and for codes with no button, so nothing is checked then.
        if (QAbstractButton *b = group->button(code))
            b->setChecked(true);
    }
    Current = NoLetter;
    ShowPage(1);
}

void TBAccountClientForm::EditsToRecord()
{
    for (const AccountFieldSpec &f : AccountFields) {
        if (f.Capacity == 0)
            continue;
        const QString text = Edit(f.Letter)->text();
        // The password is upper-cased before conversion; other text is converted to CP932 and cut
        // to the field's capacity.
        Account.Text(f.Letter) = f.Letter == 'D' ? ConvertPassword(text.toUpper().toLatin1())
                                                 : plat::CutCp932(plat::ToCp932(text), f.Capacity);
    }
    bool ok = false;
    const int age = ui->EditK->text().toInt(&ok);
    // Input that is not a number, or lies outside 0 to 255, is stored as 0; for example "300" and
    // "" both give 0.
    Account.Age = ok && age >= 0 && age <= 255 ? std::uint8_t(age) : 0;
    // checkedId is -1 when no button is checked, and that is stored as 0.
    Account.Sex = std::uint8_t(std::max(SexGroup->checkedId(), 0));
    Account.Os = std::uint8_t(std::max(OsGroup->checkedId(), 0));
}

bool TBAccountClientForm::eventFilter(QObject *watched, QEvent *event)
{
    auto *edit = qobject_cast<QLineEdit *>(watched);
    // Only line edits whose names start with "Edit" are handled; everything else goes through
    // unchanged.
    if (!edit || !edit->objectName().startsWith(QLatin1String("Edit")))
        return QWidget::eventFilter(watched, event);
    // The field letter follows the four characters of "Edit".
    const char letter = edit->objectName().at(4).toLatin1();
    switch (event->type()) {
    case QEvent::MouseButtonPress:
        // Clicking the password edit empties it and shows plain text so that a new password can be
        // typed.
        if (letter == 'D') {
            ui->EditD->clear();
            ui->EditD->setEchoMode(QLineEdit::Normal);
        }
        FocusField(letter);
        break;
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            EditEnter(letter);
            // Return and Enter are consumed so that the line edit does not also act on them.
            return true;
        }
        break;
    }
    case QEvent::FocusOut:
        if (letter == 'D')
            LeavePassword();
        break;
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

void TBAccountClientForm::EditEnter(char letter)
{
    Current = letter;
    // A password shorter than five characters, such as "abcd", is cleared and focus stays on it;
    // any other field moves focus on.
    if (letter == 'D' && ui->EditD->text().size() < MinPasswordLength) {
        ui->EditD->clear();
        return;
    }
    if (letter == 'D')
        LeavePassword();
    FocusField(NextFieldLetter(Greeting.FieldList, letter));
}

// A password shorter than the server takes is no password; a long enough one
// is hidden again.
void TBAccountClientForm::LeavePassword()
{
    if (ui->EditD->text().size() < MinPasswordLength)
        ui->EditD->clear();
    else
        ui->EditD->setEchoMode(QLineEdit::Password);
}

void TBAccountClientForm::PageButtonClick()
{
    ShowPage(ui->PageStack->currentWidget() == ui->Page1Panel ? 2 : 1);
}

// ---- exchanges ---------------------------------------------------------------------

TBAccountClientForm::Authorization TBAccountClientForm::Authorize(const QString &command,
                                                                    const QString &authorizedCommand,
                                                                    bool quietRefusal)
{
    // An error stops at once. Once authorized, only the authorized command is sent, with no
    // password. Otherwise the command and the password each go out ending in CR, and only an "ACK"
    // answer grants and marks the form authorized for later exchanges.
    if (Error)
        return Authorization::Stop;
    if (Authorized)
        return Step(SendString(Socket, authorizedCommand + QLatin1Char('\r'))) ? Authorization::Granted
                                                                               : Authorization::Stop;
    QByteArray password;
    const QString label = QString::fromUtf8(AccountPasswordLabel);
    // A cancelled dialog or an empty password stops without sending anything.
    if (!ShowPasswordDialog(this, label, QString(), password, true, label, QLatin1Char('*')) || password.isEmpty())
        return Authorization::Stop;
    QByteArray answer;
    if (!Step(SendRecvString(Socket, plat::ToCp932(command) + '\r' + password + '\r', answer)))
        return Authorization::Stop;
    if (answer == "ACK") {
        Authorized = true;
        return Authorization::Granted;
    }
    // Reboot asks for a quiet refusal, so its failures leave the status bar alone.
    if (!quietRefusal)
        ui->AccStatusBar->showMessage(QStringLiteral("ﾊﾟｽﾜｰﾄﾞが間違っています."));
    return Authorization::Stop;
}

TBAccountClientForm::SaveOutcome TBAccountClientForm::SaveAccount()
{
    // The verdict is read into a copy, so a failed or refused verdict leaves Account unchanged.
    AccountRecord confirmed = Account;
    const AccountVerdict verdict = RecvAccountVerdict(Socket, confirmed);
    if (!Step(verdict != AccountVerdict::Failed))
        return SaveOutcome::Failed;
    if (verdict == AccountVerdict::Refused)
        return SaveOutcome::Refused;
    Account = confirmed;
    ui->IdLabel->setText(Account.UserId);
    ui->LevelLabel->setText(Account.Level ? QString(QLatin1Char(Account.Level)) : QString());
    const std::optional<StoredAccount> stored = StoreAccount(Account, TargetHost);
    // The host keeps the server's user ID even when the local store fails.
    TargetHost.UserId = Account.UserId;
    if (!stored)
        return SaveOutcome::NotStoredHere;
    // The host list row is HostListIndex - 1; an index with no cell leaves the grid unchanged.
    if (stored->HostUpdated && BHostListForm) {
        if (QTableWidgetItem *cell = BHostListForm->ui->HostListGrid->item(TargetHost.HostListIndex - 1,
                                                                          HostGridHandleColumn))
            cell->setText(stored->Entry.Handle);
    }
    if (BAccountListForm)
        BAccountListForm->ShowAccountRow(stored->Index, stored->Entry);
    // CurrentHost takes the stored handle and user ID too, so later connections use them.
    CurrentHost.Handle = stored->Entry.Handle;
    CurrentHost.UserId = Account.UserId;
    return SaveOutcome::Saved;
}

void TBAccountClientForm::SendButtonClick()
{
    // The Conversation lives for the whole exchange, until the handler returns.
    Conversation conversation(*this);
    ui->AccStatusBar->clearMessage();
    if (Authorize(QStringLiteral("SEND"), QStringLiteral("SEND")) != Authorization::Granted)
        return;
    // The edits are copied into Account only after authorization succeeds.
    EditsToRecord();
    if (!Step(SendRecord(Socket, Greeting.FieldList, Account)))
        return;
    const SaveOutcome outcome = SaveAccount();
    if (outcome == SaveOutcome::Failed)
        return;
    if (outcome != SaveOutcome::Refused) {
        ui->AccStatusBar->showMessage(outcome == SaveOutcome::Saved
                                          ? QStringLiteral("ｱｶｳﾝﾄの登録/更新に成功しました.")
                                          : QStringLiteral("ｱｶｳﾝﾄの登録/更新に成功しましたが, ") + LocalSaveFailed());
        ui->RecvButton->setEnabled(true);
        UpdateListButtons();
        ui->RecvButton->setFocus();
        return;
    }
    // A refused new registration, one without a user ID, clears every field; a refused update
    // keeps the edits so they can be corrected.
    if (Account.UserId.isEmpty()) {
        ClearFields();
        ui->AccStatusBar->showMessage(QStringLiteral("ｱｶｳﾝﾄの新規登録に失敗しました."));
    } else {
        ui->AccStatusBar->showMessage(QStringLiteral("ｱｶｳﾝﾄの更新に失敗しました."));
    }
    // FocusField can clear the status bar, so the message is saved and shown again after it.
    const QString status = ui->AccStatusBar->currentMessage();
    FocusField(NextFieldLetter(Greeting.FieldList, Current));
    ui->AccStatusBar->showMessage(status);
}

void TBAccountClientForm::RecvButtonClick()
{
    Conversation conversation(*this);
    if (Authorize(QStringLiteral("RECV"), QStringLiteral("RECV")) != Authorization::Granted)
        return;
    // RecordToEdits runs even when the receive failed, so the edits show whatever Account holds
    // afterwards.
    const bool received = RecvRecord(Socket, Greeting.FieldList, Account);
    RecordToEdits();
    if (!Step(received))
        return;
    const SaveOutcome outcome = SaveAccount();
    if (outcome == SaveOutcome::Failed)
        return;
    ui->AccStatusBar->showMessage(outcome == SaveOutcome::NotStoredHere
                                      ? QStringLiteral("ｻｰﾊﾞ保管のｱｶｳﾝﾄ情報を受信しましたが, ") + LocalSaveFailed()
                                      : QStringLiteral("ｻｰﾊﾞ保管のｱｶｳﾝﾄ情報を正しく受信しました."));
}

void TBAccountClientForm::RebootButtonClick()
{
    Conversation conversation(*this);
    // Reboot is only the authorized command; its outcome is not used further here.
    Authorize(QStringLiteral("REBOOT"), QStringLiteral("REBOOT"), true);
}

void TBAccountClientForm::LogButtonClick()
{
    ToggleList(true);
}

void TBAccountClientForm::UserButtonClick()
{
    ToggleList(false);
}

// "User" and "Log" show; each is enabled when the user's access letter
// reaches the letter its list needs.
void TBAccountClientForm::UpdateListButtons()
{
    ui->UserButton->show();
    ui->LogButton->show();
    // The letters are compared as characters: a level of 'C' enables a list that needs 'B', and a
    // level of 0 enables only a list whose letter is 0.
    ui->UserButton->setEnabled(Account.Level >= Greeting.UserListLetter);
    ui->LogButton->setEnabled(Account.Level >= Greeting.LogListLetter);
}

void TBAccountClientForm::ShowAccountPage()
{
    ui->LogButton->setText(QStringLiteral("Log"));
    ui->UserButton->setText(QStringLiteral("User"));
    ui->PrintButton->setEnabled(false);
    ShowPage(OnPage2(Current) ? 2 : 1);
}

void TBAccountClientForm::ToggleList(bool log)
{
    Conversation conversation(*this);
    QPushButton *button = log ? ui->LogButton : ui->UserButton;
    // A button that shows FormCaption is in the list state; clicking it returns to the form and
    // enables its buttons again.
    if (button->text() == QLatin1String(FormCaption)) {
        ShowAccountPage();
        for (QPushButton *b : {ui->SendButton, ui->RecvButton, ui->PageButton})
            b->setEnabled(true);
        UpdateListButtons();
        if (Current != NoLetter)
            FocusField(Current);
        return;
    }
    // Log and User each have their own pair of commands: LOG or ENTER for the log, USER or WHO for
    // the users.
    const Authorization granted = log ? Authorize(QStringLiteral("LOG"), QStringLiteral("ENTER"))
                                      : Authorize(QStringLiteral("USER"), QStringLiteral("WHO"));
    if (granted != Authorization::Granted)
        return;
    button->setText(QLatin1String(FormCaption));
    // The other list button is disabled as well, so only this one can return to the form.
    for (QPushButton *b : {ui->SendButton, ui->RecvButton, ui->PageButton, log ? ui->UserButton : ui->LogButton})
        b->setEnabled(false);
    ui->PrintButton->setEnabled(true);
    ui->PageStack->setCurrentWidget(log ? ui->LogGrid : ui->UserGrid);
    ui->HintPanel->clear();
    // A failed or overlong list goes through Step and can close the window.
    Step(RecvList(log));
}

// Entries of five lines each until "EOF" stands where an entry would begin.
bool TBAccountClientForm::RecvList(bool log)
{
    QTableWidget *grid = log ? ui->LogGrid : ui->UserGrid;
    // The grid is emptied before the first entry so that no rows from an earlier list remain.
    grid->setRowCount(0);
    for (int row = 0;; ++row) {
        QStringList lines;
        for (int i = 0; i < 5; ++i) {
            QString line;
            if (!RecvString(Socket, line))
                return false;
            // "EOF" ends the list only as the first line of an entry; as any later line it is kept
            // as data.
            if (i == 0 && line == QLatin1String(ListEnd)) {
                FitAccountGrid(grid);
                return true;
            }
            lines.append(line);
        }
        // The check comes after an entry has been read, so entry 10001 is read and then rejected,
        // and nothing more is shown.
        if (row >= MaxListRows) {
            WriteLog(ALPHA, QStringLiteral("*** Account : list longer than %1 entries").arg(MaxListRows));
            return false;
        }
        grid->insertRow(row);
        QStringList cells;
        if (log) {
            cells = {lines[0], lines[1], lines[2], lines[3], AccessKind(lines[4])};
        } else {
            // Row numbers are padded to five characters, for example "    1" for the first row.
            cells = {QString::number(row + 1).rightJustified(5), lines[0], lines[1], lines[2], lines[3], lines[4]};
        }
        for (int c = 0; c < cells.size(); ++c)
            grid->setItem(row, c, new QTableWidgetItem(cells[c]));
        // Selects the row whose user-ID line equals the connected user's ID.
        if (!log && lines[1] == TargetHost.UserId)
            grid->selectRow(row);
    }
}

void TBAccountClientForm::PrintButtonClick()
{
    // The list to print is the one the page stack is showing.
    const bool log = ui->PageStack->currentWidget() == ui->LogGrid;
    const QTableWidget *grid = log ? ui->LogGrid : ui->UserGrid;
    WriteLog(ALPHA, log ? QStringLiteral("\r\n### Log List\r\n") : QStringLiteral("\r\n### User List\r\n"));
    for (int row = 0; row < grid->rowCount(); ++row) {
        const QString sep = QStringLiteral(": ");
        // Only user ID, handle, address and date are written for the log, and number, user ID,
        // handle and mail for users; the remaining columns are not printed.
        if (log)
            WriteLog(ALPHA, PadString(Cell(grid, row, LogUserId), 8, true) + sep +
                                PadString(Cell(grid, row, LogHandle), 20, true) + sep +
                                PadString(Cell(grid, row, LogAddress), 16, true) + sep + Cell(grid, row, LogDate));
        else
            WriteLog(ALPHA, PadString(QString::number(row + 1), 3, false) + sep +
                                PadString(Cell(grid, row, UserIdColumn), 8, true) + sep +
                                PadString(Cell(grid, row, UserHandle), 20, true) + sep + Cell(grid, row, UserMail));
    }
}
