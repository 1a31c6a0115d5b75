/*
 * Runs the OLC post window. StartOlcPoster builds the window and its connection thread. Once the
 * thread has a socket, StartConversation shows the window, and FormShow opens the board with POST,
 * the board key and the password. Each Send or File click runs one exchange under a Conversation:
 * Announce sends TEXT or FILE and the reply number, then the title line and the body or the file
 * follow. OpenBoard and Announce set the flags Error and Refused; while either is set,
 * SendPostText and SendPostFile do nothing, and AfterPost reads them to keep, clear or close the
 * window. FormClose sends OFF, undoes the poster count and frees the channel slot.
 */
#include "olc/BOlcPost.h"

#include "core/BCommon.h"
#include "core/BRegistr.h"
#include "core/BServer.h"
#include "core/MessageRecord.h"
#include "core/RichView.h"
#include "olc/BOlcRead.h"
#include "olc/BPostTrd.h"
#include "olc/OlcStore.h"
#include "platform/Cp932.h"
#include "platform/RecordFile.h"
#include "tel/BTelServ.h"
#include "ui_BEditor.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <mutex>

namespace {

// Height that PlaceByChannel places the window with in FormShow; the width follows the main
// window's position.
constexpr int WindowHeight = 320;
constexpr int MaxPostTextBytes = MaxBufBytes - 1; // the text buffer keeps its terminating zero
// Limits in CP932 bytes: a longer file name is refused before anything goes out, and a longer
// title is cut by SendTitle.
constexpr int MaxFileNameBytes = 80;
constexpr int MaxTitleBytes = 80;
// The reply field works on the last five digits: ReplyText pads to five and ShowReplyTitle matches
// number % 100000, so message 100042 is found by typing 42 or 00042.
constexpr int ReplyDigits = 5;
constexpr qint32 ReplyModulus = 100000;

// Reads the shared count of waiting telegrams under its lock, for the number label.
qint32 WaitingTelsNow()
{
    std::lock_guard lock(WaitingTelsLock);
    return WaitingTels;
}

// Zero or a negative number means no reply and shows as the dash placeholder; 42 shows as 00042.
QString ReplyText(qint32 number)
{
    // Zero-padded to five digits, never cut: a number above 99999 shows whole.
    return number >= 1 ? QString::number(number).rightJustified(ReplyDigits, QLatin1Char('0')) : QStringLiteral("-----");
}

// A title goes out as one line: a title pasted with line breaks into the
// one-line field, or taken from the text, ends at its first CR or LF.
QString FirstLine(const QString &text)
{
    // Example: "Hello\r\nWorld" stops at the CR and gives "Hello"; a text without a break comes
    // back whole, an empty one empty. The Unicode line and paragraph separators also count as
    // breaks.
    const auto lineBreak = std::find_if(text.begin(), text.end(), [](QChar c) {
        return c == QLatin1Char('\r') || c == QLatin1Char('\n') || c == QChar::LineSeparator ||
               c == QChar::ParagraphSeparator;
    });
    return text.left(lineBreak - text.begin());
}

bool IsEnter(const QEvent *event)
{
    // Only key presses count, and the cast below is valid only after this check.
    if (event->type() != QEvent::KeyPress)
        return false;
    const int key = static_cast<const QKeyEvent *>(event)->key();
    // Both the main Return key and the keypad Enter.
    return key == Qt::Key_Return || key == Qt::Key_Enter;
}

} // namespace

ConnectionStartResult StartOlcPoster(const HostRecord &host, const OlcChannelParam &param,
                                     const std::shared_ptr<OlcClientHooks> &client, QPushButton *opener)
{
    // The factory runs later, on whatever channel the connection gets, so the client's own channel
    // is kept here for it.
    const std::uint8_t clientChannel = host.Channel;
    // Through the weak pointer the window and thread do not keep the client alive; each use locks
    // it first.
    const std::weak_ptr<OlcClientHooks> hooks = client;
    // The opener button may be gone by the time the window starts or fails; the QPointer then
    // reads null.
    QPointer<QPushButton> button(opener);
    const ConnectionWindowKind kind{
        QStringLiteral("OLC post window"), 4,
        [=](const HostRecord &onChannel) -> QWidget * {
            HostRecord copy = onChannel;
            // The copy takes the channel it was given as its own and keeps the client's channel,
            // as StartOlcReader does.
            copy.OwnChannel = onChannel.Channel;
            copy.Channel = clientChannel;
            return new TBOlcPostForm(copy, param, hooks, button);
        },
        [=](QWidget *window, ConnectionStartReporter reporter) {
            QPointer<TBOlcPostForm> poster(static_cast<TBOlcPostForm *>(window));
            // The thread's callback starts the conversation only while the window still exists, so
            // a window deleted in the meantime turns the start down.
            new TBOlcPostThread(
                poster->Target(), param.ServerChannel, hooks,
                [poster](plat::SOCKET s, const HostRecord &h) { return poster && poster->StartConversation(s, h); },
                std::move(reporter));
        },
        [](QWidget *window) -> QWidget * { return static_cast<TBOlcPostForm *>(window)->TitleEdit; }};
    // The opener stays disabled while the start is pending; FormShow, or a failed start below,
    // enables it again.
    if (button)
        button->setEnabled(false);
    HostRecord target = host;
    const ConnectionStartResult result = StartConnectionWindow(kind, target, client->ClientStatusBar());
    // A start that failed leaves no window to give the button back.
    if (result != ConnectionStartResult::Shown && button)
        button->setEnabled(true);
    return result;
}

TBOlcPostForm::TBOlcPostForm(const HostRecord &host, const OlcChannelParam &param,
                             std::weak_ptr<OlcClientHooks> client, QPushButton *opener, QWidget *parent)
    : TBEditorForm(parent), ConnectionWindowState(this),
      TitleLabel(new QLabel(ui->TopPanel)), TitleEdit(new QLineEdit(ui->TopPanel)),
      ReplyLabel(new QLabel(ui->TopPanel)), ReplyEdit(new QLineEdit(ui->TopPanel)), Host(host), Channel(param),
      Client(std::move(client)), Opener(opener)
{
    setObjectName(QStringLiteral("TBOlcPostForm"));
    setWindowTitle(QStringLiteral("Ｋａｌｖｅｘ [ OLC Post ]"));
    setAttribute(Qt::WA_DeleteOnClose); // released after the close, never under a pending call
    TitleLabel->setObjectName(QStringLiteral("TitleLabel"));
    TitleLabel->setText(QStringLiteral("Title"));
    TitleLabel->setBuddy(TitleEdit);
    TitleEdit->setObjectName(QStringLiteral("TitleEdit"));
    ReplyLabel->setObjectName(QStringLiteral("ReplyLabel"));
    ReplyLabel->setText(QStringLiteral("Reply"));
    ReplyLabel->setBuddy(ReplyEdit);
    ReplyEdit->setObjectName(QStringLiteral("ReplyEdit"));
    // The title and reply fields get a new row below the panel's existing rows: the title label, a
    // title field over five columns, then the reply label and field.
    const int row = ui->TopLayout->rowCount();
    ui->TopLayout->addWidget(TitleLabel, row, 0);
    ui->TopLayout->addWidget(TitleEdit, row, 1, 1, 5);
    ui->TopLayout->addWidget(ReplyLabel, row, 6);
    ui->TopLayout->addWidget(ReplyEdit, row, 7);
    WatchChildren();

    ui->TelegramLabel->setText(QStringLiteral("OLC Post Window"));
    ui->SendButton->setText(QStringLiteral("Send"));
    ui->FileButton->show();
    ui->BottomPanel1->show();
    for (QWidget *w : std::initializer_list<QWidget *>{ui->RepeatCheckBox, ui->HostNameLabel, ui->WaitngLabel,
                                                        ui->NumberLabel, ui->MmLabel, ui->MemoLabel, ui->ChannelLabel,
                                                        ui->ChNumLabel, ui->OlcpvLabel})
        w->show();
    // The progress widgets show only while a file goes out.
    ShowTransfer(false);
    connect(ui->FileButton, &QPushButton::clicked, this, &TBOlcPostForm::FileButtonClick);
}

TBOlcPostForm::~TBOlcPostForm() = default;

bool TBOlcPostForm::StartConversation(plat::SOCKET s, const HostRecord &host)
{
    // A window that is closed or closing turns the socket down, and the false return tells the
    // caller the conversation did not start.
    if (Closed || CloseRequested)
        return false;
    Host = host;
    Socket = s;
    // Started lets FormShow do its work, and OwnsChannel makes FormClose free the channel slot.
    Started = OwnsChannel = true;
    show();
    // A window whose board refused closes as it is first activated.
    QTimer::singleShot(0, this, [this] {
        if (Error)
            CloseWhenIdle();
    });
    return true;
}

// ---- window life -------------------------------------------------------------

bool TBOlcPostForm::event(QEvent *event)
{
    // Connection messages are handled first; only the events they leave reach the editor form.
    return HandleConnectionMessage(event, ui->NumberLabel, Host.Channel) || TBEditorForm::event(event);
}

void TBOlcPostForm::closeEvent(QCloseEvent *event)
{
    // The conversation helper may take over the close. Only a close it leaves marks the window
    // Closed, which StartConversation then refuses.
    if (ConversationDecidesClose(event))
        return;
    Closed = true;
    TBEditorForm::closeEvent(event);
}

void TBOlcPostForm::FormShow()
{
    // A show before the conversation has started leaves the window at zero size and opens nothing.
    if (!Started) {
        setGeometry(0, 0, 0, 0);
        return;
    }
    Conversation conversation(*this);
    // The server's protocol version, which SendPostText compares with RichTextVersion.
    ServerVersion = PeerVersionNumber(Host.OlcpVersion);
    PlaceByChannel(Host.OwnChannel, QSize(MainPosition.Width, WindowHeight));
    // Counted records that this window added to the client's poster count, so FormClose takes away
    // only what was added.
    if (const auto client = Client.lock()) {
        client->ChangePosterCount(Channel.ClientBoardKey(), 1);
        Counted = true;
    }
    // Each show starts clean: refusals and errors from before do not carry over.
    Error = Refused = false;
    ui->LoadButton->setText(QStringLiteral("Load"));
    LatestFlag = false;

    ui->ToLabel->setText(QStringLiteral("To"));
    ui->ChNumLabel->setText(QString::number(Host.OwnChannel));
    ui->HostNameLabel->setText(Host.HostName);
    ui->MemoLabel->setText(Host.Memo);
    ui->NumberLabel->setText(QString::number(WaitingTelsNow()));
    ui->OlcpvLabel->setText(Host.OlcpVersion);
    // Shows the reply number handed in; 0 shows the dash placeholder.
    ReplyEdit->setText(ReplyText(Channel.MessageNumber));

    ui->RepeatCheckBox->setChecked(RepeatTransmit);
    ui->PlainCheckBox->setChecked(PlainTransmit);
    ui->SendRich->SetPlainText(PlainTransmit);
    ui->SendRich->PopupQuote = QuotationMark;
    ui->SendRich->SetInputMode(true);
    ui->SendRich->Clear();
    TitleEdit->clear();
    TitleEdit->setFocus();
    ui->SendStatusBar->clearMessage();

    // Text is carried over from a visible editor window only after the board has accepted posts.
    if (OpenBoard() && BEditorForm && BEditorForm->isVisible())
        ui->SendRich->LoadFromBuffer(BEditorForm->ui->SendRich->SaveToBuffer());
    // The opener, disabled by StartOlcPoster, comes back once the window is shown, whatever
    // OpenBoard answered.
    if (Opener)
        Opener->setEnabled(true);
}

// "POST" with the board key and password; the third answer says whether the
// board takes posts.
bool TBOlcPostForm::OpenBoard()
{
    // Shows the reason in the client window and sets Error, which the deferred check in
    // StartConversation and AfterPost turn into a close.
    const auto refuse = [this](const QString &text) {
        if (const auto client = Client.lock())
            client->ShowClientStatus(text);
        Error = true;
        return false;
    };
    QString reply;
    // First step: the command and the board key. Any answer other than ACK means the key is
    // unknown.
    if (!Step(SendRecvString(Socket, QStringLiteral("POST\r") + Channel.BoardKey + QLatin1Char('\r'), reply)))
        return false;
    if (reply != QLatin1String("ACK"))
        return refuse(QStringLiteral("... Board-Key Not Found ! ..."));
    QByteArray answer;
    if (!Step(SendRecvString(Socket, Channel.BoardPassword + '\r', answer)))
        return false;
    if (answer != "ACK")
        return refuse(QStringLiteral("... Board Password Disagreement ! ..."));
    // After both ACKs comes a third answer: ACK means the board takes posts, NAK means it is full,
    // anything else means read only.
    if (!Step(RecvString(Socket, answer)))
        return false;
    if (answer == "ACK")
        return true;
    // Unlike the key and password failures, Refused marks the board as not taking posts.
    Refused = true;
    return refuse(answer == "NAK" ? QStringLiteral("... Board Full ! ...") : QStringLiteral("... Read Only Board! ..."));
}

void TBOlcPostForm::FormClose()
{
    // A valid socket without a recorded error ends the conversation with OFF; after an error
    // nothing more is sent.
    if (Socket != plat::INVALID_SOCKET && !Error)
        SendString(Socket, "OFF\r");
    if (const auto client = Client.lock(); client && Counted)
        client->ChangePosterCount(Channel.ClientBoardKey(), -1);
    Counted = false;
    BreakConnection();
    ui->SendRich->SetInputMode(false);
    // Frees the client channel slot this window took when its conversation started.
    if (OwnsChannel)
        ChannelStates[static_cast<size_t>(Host.OwnChannel)] = 0;
    OwnsChannel = false;
}

// ---- posting -------------------------------------------------------------------

bool TBOlcPostForm::Announce(const char *command)
{
    // The command goes out first. A refusal clears the typed text, shows one refusal text for NAK
    // and another for any other answer, and sets Refused so that later sends stop. On ACK the
    // reply number follows, 0 when the post answers nothing.
    QString answer;
    if (!Step(SendRecvString(Socket, QString::fromLatin1(command), answer)))
        return false;
    if (answer != QLatin1String("ACK")) {
        ui->SendRich->Clear();
        ShowStatusText(answer == QLatin1String("NAK") ? QStringLiteral("ボードが満杯になりました! 登録できません")
                                                      : QStringLiteral("このボードは書き込み禁止です!"));
        Refused = true;
        return false;
    }
    return Step(SendInteger(Socket, Channel.MessageNumber));
}

bool TBOlcPostForm::SendPostText()
{
    // Nothing goes out once the board has refused or an exchange has failed.
    if (Error || Refused)
        return false;
    const QString text = ui->SendRich->Rich()->toPlainText();
    // An empty text sends nothing and counts as success.
    if (text.isEmpty())
        return true;
    // Below 207 a server takes the window's plain text, from there on the editor's own export.
    const QByteArray body = ServerVersion < RichTextVersion
                                ? plat::ToCp932(QString(text).replace(QLatin1Char('\n'), QStringLiteral("\r\n")))
                                : ui->SendRich->SaveToBuffer();
    // The size is checked before Announce. A text that is too long therefore returns false with
    // neither Error nor Refused set, and AfterPost keeps the window and its text.
    if (body.size() > MaxPostTextBytes) {
        ShowStatusText(TooLongText(body.size()));
        return false;
    }
    // Without a title the text itself is used; SendTitle keeps only its first line, up to 80
    // bytes.
    const QString title = TitleEdit->text().isEmpty() ? text : TitleEdit->text();
    // Order on the wire: the command and reply number, then the title line, then the body with its
    // length.
    return Announce("TEXT\r") && Step(SendTitle(title) && SendBuf(Socket, body, int(body.size())));
}

bool TBOlcPostForm::SendPostFile()
{
    if (Error || Refused)
        return false;
    QString folder;
    const QString path = ChooseFile(QStringLiteral("OpenDialogF"), QFileDialog::AcceptOpen, SendDirectory, QString(),
                                    {QStringLiteral("すべてのﾌｧｲﾙ (*)")}, folder);
    if (path.isEmpty()) {
        // Nothing to post: the window goes, as after a post with Repeat mode off.
        CloseWhenIdle();
        return false;
    }
    // The chosen folder is remembered for the next dialog only when a file was picked.
    SendDirectory = folder;
    const QString name = QFileInfo(path).fileName();
    // Example: a name of 85 CP932 bytes is refused here, before the server hears of it, and the
    // window stays.
    if (plat::ToCp932(name).size() > MaxFileNameBytes) {
        ShowStatusText(QStringLiteral("*** File Name over 80 Bytes ***"));
        return false;
    }
    // The name is a line of the exchange and the file's name on the server: never cut.
    if (FirstLine(name) != name) {
        ShowStatusText(QStringLiteral("*** File Name with a Line Break ***"));
        return false;
    }
    // After the announce come the title line, then the name line, then the file.
    if (!Announce("FILE\r"))
        return false;
    // An empty title takes the file name, and the field shows it.
    if (TitleEdit->text().isEmpty())
        TitleEdit->setText(name);
    if (!Step(SendTitle(TitleEdit->text()) && SendString(Socket, name + QLatin1Char('\r'))))
        return false;
    // The progress widgets replace the reply field for the transfer and give it back even when the
    // transfer fails.
    ShowTransfer(true);
    const TransferProgress progress{ui->SpeedLabel, ui->SendBar};
    qint64 size = -1;
    const bool sent = SendFileProgress(Socket, path, 0, &progress, size);
    ShowTransfer(false);
    return Step(sent);
}

bool TBOlcPostForm::SendTitle(const QString &title)
{
    // Example: the title "A\nB" goes out as "A" followed by CR; a title over 80 CP932 bytes is cut
    // to 80.
    return SendString(Socket, plat::CutCp932(plat::ToCp932(FirstLine(title)), MaxTitleBytes) + '\r');
}

void TBOlcPostForm::ShowTransfer(bool shown)
{
    // During a file transfer the rate and progress bar show and the reply field hides; afterwards
    // it is the other way round.
    for (QWidget *w : std::initializer_list<QWidget *>{ui->BpsLabel, ui->SpeedLabel, ui->SendBar})
        w->setVisible(shown);
    ReplyLabel->setVisible(!shown);
    ReplyEdit->setVisible(!shown);
}

// After a post: a refused board, or a post refused here before anything
// went out, keeps the window with its text; a failed exchange closes it and
// says so in the client window (a close alone would look like a success with
// Repeat mode off); otherwise Repeat mode decides.
void TBOlcPostForm::AfterPost(bool ok)
{
    if (Refused)
        return;
    if (Error) {
        if (const auto client = Client.lock())
            client->ShowClientStatus(QStringLiteral("Post Failure !"));
        return CloseWhenIdle();
    }
    // ok is false without Error or Refused when a check here stopped the post before anything went
    // out; the text stays for editing.
    if (!ok)
        return;
    if (!RepeatTransmit)
        return CloseWhenIdle();
    ClearForNext(); // before the status: an edit of the text clears it
    ShowStatusText(QStringLiteral("Success Transmit"));
}

void TBOlcPostForm::ClearForNext()
{
    ui->SendRich->Clear();
    TitleEdit->clear();
    TitleEdit->setFocus();
}

// ---- buttons and fields ----------------------------------------------------------

void TBOlcPostForm::SendButtonClick()
{
    // A click while an exchange runs is ignored.
    if (Busy)
        return;
    Conversation conversation(*this);
    // Send with an empty text closes the window.
    if (ui->SendRich->Rich()->toPlainText().isEmpty())
        return CloseWhenIdle();
    SaveLastSentText();
    AfterPost(SendPostText());
}

void TBOlcPostForm::FileButtonClick()
{
    if (Busy)
        return;
    Conversation conversation(*this);
    // Text typed alongside a file goes out first, as a post of its own.
    if (!ui->SendRich->Rich()->toPlainText().isEmpty()) {
        SaveLastSentText();
        // If the text post fails, the file is never chosen.
        if (!SendPostText())
            return AfterPost(false);
        // The text has gone: whatever becomes of the file, it is not sent again.
        ui->SendRich->Clear();
    }
    AfterPost(SendPostFile());
}

void TBOlcPostForm::CancelButtonClick()
{
    ShowStatusText(QStringLiteral("Cancelled Text"));
    // Clears text and title for a new post; the connection stays.
    ClearForNext();
}

void TBOlcPostForm::ExitButtonClick()
{
    close();
}

void TBOlcPostForm::RepeatCheckBoxClick()
{
    TBEditorForm::RepeatCheckBoxClick();
    // Focus returns to the title field after the toggle.
    TitleEdit->setFocus();
}

bool TBOlcPostForm::eventFilter(QObject *watched, QEvent *event)
{
    // Enter in a non-empty title moves focus to the text and is consumed; in an empty title it
    // passes on.
    if (watched == TitleEdit && IsEnter(event) && !TitleEdit->text().isEmpty()) {
        ui->SendRich->SetFocus();
        return true;
    }
    // In the reply field, Enter or leaving the field resolves the typed number. The Enter key is
    // consumed, while the focus change passes on.
    if (watched == ReplyEdit && (IsEnter(event) || event->type() == QEvent::FocusOut)) {
        ShowReplyTitle();
        if (event->type() == QEvent::KeyPress)
            return true;
    }
    return TBEditorForm::eventFilter(watched, event);
}

// Typing the last five digits of a message number picks the newest message
// of the board that ends in them.
void TBOlcPostForm::ShowReplyTitle()
{
    bool number = false;
    const qint32 n = ReplyEdit->text().trimmed().toInt(&number);
    // Anything that is not a number, and 0 or a negative value, clears the reply.
    if (!number || n < 1) {
        Channel.MessageNumber = 0;
    } else {
        // The search runs in this server's local board index, newest record first; record 0 is
        // never read.
        plat::RecordFile index(olc::ServerFolder(Host.OlcName).boardIndex(Channel.BoardKey), MessageRecord::Size);
        QByteArray image;
        // If the index cannot be opened the loop does not run, and if no record matches, the
        // previous reply number stays.
        for (qint64 r = index.open() ? index.count() - 1 : 0; r >= 1; --r) {
            if (!index.read(r, image))
                break;
            const qint32 found = MessageRecord::decode(image).Number;
            // Example: typing 42 matches message 100042 (100042 % 100000 = 42) or message 42
            // itself, whichever comes later in the index.
            if (found % ReplyModulus == n) {
                Channel.MessageNumber = found;
                break;
            }
        }
    }
    // The field is rewritten with the number found, padded, so it shows what the reply points at.
    ReplyEdit->setText(ReplyText(Channel.MessageNumber));
}
