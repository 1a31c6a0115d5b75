/*
 * Runs the OLC reader window. It downloads one message at a time from a board into the local store
 * or, in link mode, follows an olcp link chain into the link store. StartOlcReader builds the
 * window and its connection thread; StartConversation shows it, FormShow opens the board with
 * READ, key and password, and the first activation runs DownloadFirst once. RequestMessage asks
 * for a message by number or declines with 0, and RecvMessageBody takes the body as text or file,
 * appends it to the store and records its place through StoreBoardRecord or StoreLinkRecord. The
 * steps share Error, Requested and Refresh, which decide when the window closes or the client
 * refreshes.
 */
#include "olc/BOlcRead.h"

#include "core/BCommon.h"
#include "core/BPasswrd.h"
#include "core/BRegistr.h"
#include "core/BServer.h"
#include "core/RichView.h"
#include "core/ScrollImage.h"
#include "olc/BOlcPost.h"
#include "platform/Cp932.h"
#include "platform/DayDate.h"
#include "platform/FileSave.h"
#include "platform/ModifierKey.h"
#include "platform/RecordFile.h"
#include "tel/BRecvTel.h"
#include "tel/BTelServ.h"
#include "ui_BOlcRead.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMenu>
#include <QProgressBar>
#include <QStatusBar>
#include <QTimer>
#include <QtEndian>

#include <mutex>

namespace {

// Height that PlaceByChannel places the window with; the width follows the main window.
constexpr int WindowHeight = 450;
// Header text is cut to this many characters before it goes into the view.
constexpr int MaxHeaderChars = 1021;
// Title shown for a link message whose title came back empty.
constexpr char DeletedTitle[] = "<<Deleted>>";
// UtlButton captions; UtlButtonClick picks its action by the caption currently shown.
constexpr char SaveCaption[] = "Save";
constexpr char ViewCaption[] = "View";
constexpr char BackCaption[] = "Back";

// Reads the shared waiting-telegram count under its lock.
qint32 WaitingTelsNow()
{
    std::lock_guard lock(WaitingTelsLock);
    return WaitingTels;
}

// The stored day-date value as short date, a space, then long time.
QString DateTimeText(double dayDate)
{
    const QDateTime when = plat::FromDayDate(dayDate);
    return plat::FormatShortDate(when) + QLatin1Char(' ') + plat::FormatLongTime(when);
}

} // namespace

ConnectionStartResult StartOlcReader(const HostRecord &host, const OlcChannelParam &param,
                                     const std::shared_ptr<OlcClientHooks> &client)
{
    // The client's channel, kept for the factory, which runs on the channel the connection gets.
    const std::uint8_t clientChannel = host.Channel;
    const std::weak_ptr<OlcClientHooks> hooks = client;
    const ConnectionWindowKind kind{
        QStringLiteral("OLC reader window"), 3,
        [=](const HostRecord &onChannel) -> QWidget * {
            // The copy's own channel is the new one; its channel stays the client's.
            HostRecord copy = onChannel;
            copy.OwnChannel = onChannel.Channel;
            copy.Channel = clientChannel;
            return new TBOlcReadForm(copy, param, hooks);
        },
        [=](QWidget *window, ConnectionStartReporter reporter) {
            // The thread's callback starts the conversation only while the window still exists.
            QPointer<TBOlcReadForm> reader(static_cast<TBOlcReadForm *>(window));
            new TBOlcReadThread(
                reader->Target(), param.ServerChannel, hooks,
                [reader](plat::SOCKET s, const HostRecord &h) { return reader && reader->StartConversation(s, h); },
                std::move(reporter));
        },
        [](QWidget *window) -> QWidget * {
            // Focus goes to the Link button when it is shown, otherwise to Exit.
            auto *reader = static_cast<TBOlcReadForm *>(window);
            return reader->ui->LinkButton->isVisible() ? reader->ui->LinkButton : reader->ui->ExitButton;
        }};
    HostRecord target = host;
    return StartConnectionWindow(kind, target, client->ClientStatusBar());
}

TBOlcReadForm::TBOlcReadForm(const HostRecord &host, const OlcChannelParam &param,
                             std::weak_ptr<OlcClientHooks> client, QWidget *parent)
    : QWidget(parent), ConnectionWindowState(this),
      ui(std::make_unique<Ui::TBOlcReadForm>()), ScreenPopup(new QMenu(this)),
      FullScreen(ScreenPopup->addAction(QStringLiteral("Full Screen"))), Host(host), Channel(param),
      Client(std::move(client)), Folder(host.OlcName)
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose); // released after the close, never under a pending call
    ScreenPopup->setObjectName(QStringLiteral("ScreenPopup"));
    FullScreen->setObjectName(QStringLiteral("FullScreen"));
    // The full-screen entry of the context menu toggles, and FullScreenClick hides both panels
    // while it is checked.
    FullScreen->setCheckable(true);
    FormCreate();
    connect(ui->ExitButton, &QPushButton::clicked, this, &TBOlcReadForm::ExitButtonClick);
    connect(ui->NextButton, &QPushButton::clicked, this, &TBOlcReadForm::NextButtonClick);
    connect(ui->UtlButton, &QPushButton::clicked, this, &TBOlcReadForm::UtlButtonClick);
    connect(ui->PostButton, &QPushButton::clicked, this, &TBOlcReadForm::PostButtonClick);
    connect(ui->LinkButton, &QPushButton::clicked, this, &TBOlcReadForm::LinkButtonClick);
    connect(FullScreen, &QAction::triggered, this, &TBOlcReadForm::FullScreenClick);
}

TBOlcReadForm::~TBOlcReadForm() = default;

void TBOlcReadForm::FormCreate()
{
    // The HTML view is inserted after the text view, and the URL it reports goes to the status
    // bar.
    HtmlControl = TRecvHtmlView::InsertAfter(ui->ReadRichView, [this](const QUrl &url) { Status(url.toString()); });
    // Exit stays disabled until FormShow has opened the board.
    ui->ExitButton->setEnabled(false);
}

bool TBOlcReadForm::StartConversation(plat::SOCKET s, const HostRecord &host)
{
    // A window that is closed or closing turns the socket down.
    if (Closed || CloseRequested)
        return false;
    Host = host;
    Socket = s;
    Started = OwnsChannel = true;
    show();
    // FormShow opens the board at once; the download waits for the deferred FormActive.
    FormShow();
    // The first download runs once the start is over, as the window's first activation.
    QTimer::singleShot(0, this, &TBOlcReadForm::FormActive);
    return true;
}

// ---- window life -------------------------------------------------------------

bool TBOlcReadForm::event(QEvent *event)
{
    return HandleConnectionMessage(event, ui->NumberLabel, Host.Channel) || QWidget::event(event);
}

void TBOlcReadForm::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Activations before the first download do nothing here; that first download is left to the
    // timer set in StartConversation.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !FirstDownload)
        FormActive();
}

void TBOlcReadForm::closeEvent(QCloseEvent *event)
{
    if (ConversationDecidesClose(event))
        return;
    Closed = true;
    // The close runs FormClose itself and accepts the event.
    FormClose();
    event->accept();
}

void TBOlcReadForm::Status(const QString &text)
{
    ui->OlcStatusBar->showMessage(text);
}

void TBOlcReadForm::contextMenuEvent(QContextMenuEvent *event)
{
    ScreenPopup->popup(event->globalPos());
}

void TBOlcReadForm::keyPressEvent(QKeyEvent *event)
{
    // Shift armed this way makes the next request fetch a file the channel would skip, and makes
    // Post answer the message shown; each of these uses clears it.
    if (plat::ArmingModifier(*event) == Qt::ShiftModifier)
        ShiftFlag = true;
    QWidget::keyPressEvent(event);
}

void TBOlcReadForm::FullScreenClick()
{
    ui->TopPanel->setVisible(!FullScreen->isChecked());
    ui->BottomPanel->setVisible(!FullScreen->isChecked());
}

void TBOlcReadForm::FormShow()
{
    Conversation conversation(*this);
    PlaceByChannel(Host.OwnChannel, QSize(MainPosition.Width, WindowHeight));

    // ServerChannel -1 marks a reader started by StartOlcLinkReader.
    LinkMode = Channel.ServerChannel == -1;
    // A Shift flag handed in with the channel counts like one pressed in this window.
    ShiftFlag = Channel.Shift != 0;
    // Counted makes FormClose undo only a count it added.
    if (const auto client = Client.lock()) {
        client->ChangeReaderCount(Channel.ClientBoardKey(), 1);
        Counted = true;
        ui->BrdNameLabel->setText(client->BoardNameText());
        ui->PointerLabel->setText(client->PointerText());
    }
    ui->ReadRichView->Clear();
    ui->ReadRichView->PopupQuote = QuotationMark;
    ShowPane(ui->ReadRichView);
    // A link reader shows one message, with no Next and no Post.
    ui->NextButton->setVisible(!LinkMode);
    ui->PostButton->setVisible(!LinkMode);
    ui->UtlButton->hide();
    ui->LinkButton->hide();
    ShowTransfer(false);
    ui->ChNumLabel->setText(QString::number(Host.OwnChannel));
    ui->HostNameLabel->setText(Host.HostName);
    ui->MemoLabel->setText(Host.Memo);
    ui->NumberLabel->setText(QString::number(WaitingTelsNow()));
    ui->OlcpvLabel->setText(Host.OlcpVersion);

    // Shows the reason in the client window and sets Error, which FormActive turns into a close.
    const auto refuse = [this](const QString &text) {
        if (const auto client = Client.lock())
            client->ShowClientStatus(text);
        Error = true;
    };
    QString failure;
    // A link reader needs its link store prepared before anything is asked of the server.
    if (LinkMode && !olc::PrepareLinkStore(Folder, &failure))
        return refuse(QStringLiteral("*** ") + failure);
    QString reply;
    // READ with the board key, then the password; each must be answered ACK.
    if (!Step(SendRecvString(Socket, QStringLiteral("READ\r") + Channel.BoardKey + QLatin1Char('\r'), reply)))
        return;
    if (reply != QLatin1String("ACK"))
        return refuse(QStringLiteral("... Board-Key Not Found ! ..."));
    QByteArray answer;
    if (!Step(SendRecvString(Socket, Channel.BoardPassword + '\r', answer)))
        return;
    if (answer != "ACK")
        return refuse(QStringLiteral("... Board Password Disagreement ! ..."));
    // Exit becomes usable only after both ACKs.
    ui->ExitButton->setEnabled(true);
}

void TBOlcReadForm::FormActive()
{
    if (Busy || Closed)
        return;
    // FirstDownload is taken only once, so only the first activation downloads.
    if (std::exchange(FirstDownload, false)) {
        if (!Error)
            DownloadFirst();
        // The client's Read button waited for this reader, which may have failed.
        if (const auto client = Client.lock())
            client->EnableReadButton();
    } else if (std::exchange(Refresh, false)) {
        if (const auto client = Client.lock())
            client->ReenterBoard(Channel.ClientBoardKey());
        activateWindow();
    }
    // Any error, from this activation or an earlier one, closes the window once it is idle.
    if (Error)
        CloseWhenIdle();
}

void TBOlcReadForm::FormClose()
{
    // OFF goes out only on a valid socket with no recorded error.
    if (Socket != plat::INVALID_SOCKET && !Error)
        SendString(Socket, "OFF\r");
    if (const auto client = Client.lock(); client && Counted)
        client->ChangeReaderCount(Channel.ClientBoardKey(), -1);
    Counted = false;
    BreakConnection();
    // Frees the channel slot taken at the start.
    if (OwnsChannel)
        ChannelStates[static_cast<size_t>(Host.OwnChannel)] = 0;
    OwnsChannel = false;
}

void TBOlcReadForm::ExitButtonClick()
{
    close();
}

// ---- downloading -------------------------------------------------------------

void TBOlcReadForm::DownloadFirst()
{
    Conversation conversation(*this);
    // In link mode the header exchange is the request, and the body follows it with no separate
    // request, so Requested is set here directly.
    if (LinkMode) {
        if (!RecvLinkHeader())
            return;
        ShowLinkHeader();
        ui->BrdNameLabel->setText(LinkedBoardName);
        ui->PointerLabel->hide();
        Requested = true;
    } else {
        // The client's board header heads the view before the first message.
        if (const auto client = Client.lock())
            ui->ReadRichView->AddHead(client->CurrentHeaderText().left(MaxHeaderChars));
        if (!RequestMessage())
            return;
    }
    RecvMessageBody();
    // Shift counts for the first download only.
    ShiftFlag = false;
}

bool TBOlcReadForm::RecvLinkHeader()
{
    // The message number from the link goes out; -1 coming back means the password was refused.
    if (!Step(SendInteger(Socket, Channel.MessageNumber)))
        return false;
    qint32 number = 0, flags = 0, replyTo = 0, bytes = 0;
    QString title, address, handle, dateTime, fileName, userId;
    if (!Step(RecvInteger(Socket, number)))
        return false;
    if (number == -1) {
        if (const auto client = Client.lock())
            client->ShowClientStatus(QStringLiteral("... Board Password Disagreement ! ..."));
        Error = true;
        return false;
    }
    // The header fields arrive in this fixed order, and any failed receive stops the header.
    if (!Step(RecvString(Socket, LinkedBoardName) && RecvString(Socket, title) && RecvInteger(Socket, flags) &&
              RecvInteger(Socket, replyTo) && RecvString(Socket, address) && RecvString(Socket, handle) &&
              RecvString(Socket, dateTime) && RecvInteger(Socket, bytes) && RecvString(Socket, fileName) &&
              RecvString(Socket, userId)))
        return false;
    Message = MessageRecord();
    Message.Number = Channel.MessageNumber;
    // An empty title marks the message as deleted and shows the placeholder title.
    Message.Deleted = title.isEmpty();
    Message.Title = title.isEmpty() ? QLatin1String(DeletedTitle) : title;
    Message.Flags = std::uint8_t(flags);
    Message.ReplyTo = replyTo;
    Message.Address = plat::inet_addr(address);
    Message.Handle = handle;
    Message.DateTime = ParseDateText(dateTime);
    Message.Bytes = bytes;
    Message.FileName = fileName;
    Message.UserId = userId;
    // A link's attachment is named by the chain's key, number and depth plus the file name.
    if (Message.Flags & MessageRecord::FileFlag)
        AttachmentPath = Folder.linkAttachment(Channel.LinkKey, Channel.LinkNumber, Channel.Depth, fileName);
    return true;
}

void TBOlcReadForm::ShowLocalHeader()
{
    ShowHeader(true);
}

void TBOlcReadForm::ShowLinkHeader()
{
    ShowHeader(false);
}

void TBOlcReadForm::ShowHeader(bool local)
{
    const MessageRecord &m = Message;
    QString text = QStringLiteral("Number   : ") + QString::number(m.Number) + QStringLiteral("\r\nTitle    : ") +
                   m.Title + QStringLiteral("\r\n");
    // Reply To appears only for local messages.
    if (local && m.ReplyTo > 0)
        text += QStringLiteral("Reply To : ") + QString::number(m.ReplyTo) + QStringLiteral("\r\n");
    // A deleted message shows dashes for every other field.
    if (m.Deleted) {
        text += QStringLiteral("IP Addr  : -\r\nHandle   : -\r\nUser ID  : -\r\nDateTime : -\r\nBytes    : -");
    } else {
        // An address of 0 reads Serial only for local messages; otherwise it is shown in dotted
        // form.
        const QString address = local && m.Address == 0 ? QStringLiteral("Serial") : plat::inet_ntoa(m.Address);
        text += QStringLiteral("IP Addr  : ") + address + QStringLiteral("\r\nHandle   : ") + m.Handle +
                QStringLiteral("\r\nUser ID  : ") + m.UserId + QStringLiteral("\r\nDateTime : ") +
                DateTimeText(m.DateTime) + QStringLiteral("\r\nBytes    : ") + QString::number(m.Bytes);
    }
    ui->ReadRichView->Clear();
    ui->ReadRichView->AddHead(text.left(MaxHeaderChars));
}

bool TBOlcReadForm::RequestMessage()
{
    // Requested stays false until the server has really been asked for a body.
    Requested = false;
    plat::RecordFile index(Folder.boardIndex(Channel.BoardKey), MessageRecord::Size);
    QByteArray image;
    // An index that cannot be opened gives record 0, which counts as not found.
    MessageRecordIndex = index.open() ? olc::FindRecordOfNumber(index, Channel.MessageNumber, Channel.RecordIndex) : 0;
    qint32 request = Channel.MessageNumber;
    if (MessageRecordIndex < 1 || !index.read(MessageRecordIndex, image)) {
        // Without its record the body could not be found again: not fetched.
        Message = MessageRecord();
        Message.Number = Channel.MessageNumber;
        Status(QStringLiteral("*** ") + index.path() + QStringLiteral(" : No. ") +
               QString::number(Channel.MessageNumber) + QStringLiteral(" not found ***"));
        // 0 goes out in place of the number, and no body is read afterwards.
        request = 0;
    } else {
        // The record index found is kept; Next steps on from it and a link followed uses it as the
        // holder's record.
        Channel.RecordIndex = qint32(MessageRecordIndex);
        Message = MessageRecord::decode(image);
        const bool file = Message.Flags & MessageRecord::FileFlag;
        // Empty when the file name cannot become a path; that case is declined below.
        AttachmentPath = file ? Folder.attachment(Channel.BoardKey, Message.Number, Message.FileName) : QString();
        if (Message.Deleted) {
            Status(QStringLiteral("*** <<Deleted>> ***"));
            request = 0;
        } else if (file && Channel.SkipFiles && !ShiftFlag) {
            Status(QStringLiteral("*** <<") + Message.FileName + QStringLiteral(">> 読み飛ばし ***"));
            request = 0;
        } else if (file && AttachmentPath.isEmpty()) {
            Status(QStringLiteral("*** <<") + Message.FileName + QStringLiteral(">> : Invalid File Name ***"));
            request = 0;
        }
    }
    if (!Step(SendInteger(Socket, request)))
        return false;
    // Only a real request makes RecvMessageBody read a body.
    Requested = request != 0;
    return true;
}

void TBOlcReadForm::RecvMessageBody()
{
    if (!Requested || Error)
        return;
    const bool file = Message.Flags & MessageRecord::FileFlag;
    qint64 start = 0, bytes = 0;
    // A file body leaves start at 0; a text body gives its offset in the text file.
    if (file ? !RecvFileBody(bytes) : !RecvTextBody(start, bytes))
        return;
    // Link bodies go into the link index, board bodies into the board index.
    if (LinkMode) {
        StoreLinkRecord(start, bytes);
        (ui->LinkButton->isVisible() ? ui->LinkButton : ui->ExitButton)->setFocus();
    } else {
        StoreBoardRecord(start, bytes);
    }
    // The next activation lets the client take in what was stored.
    Refresh = true;
}

bool TBOlcReadForm::RecvFileBody(qint64 &bytes)
{
    if (AttachmentPath.isEmpty()) {
        // A link header whose file name cannot be a path: its bytes have nowhere
        // safe to go, so the reader fails and closes without taking them.
        Status(QStringLiteral("*** <<") + Message.FileName + QStringLiteral(">> : Invalid File Name ***"));
        Error = true;
        return false;
    }
    // A file downloaded before stays whole until the new one is.
    plat::FileSave out(AttachmentPath);
    const auto failed = [&] {
        Status(QStringLiteral("*** ") + AttachmentPath + QStringLiteral(" : ") + out.errorString());
        Error = true;
        return false;
    };
    if (!out.open())
        return failed();
    ShowTransfer(true);
    const TransferProgress progress{ui->SpeedLabel, ui->RecvBar};
    // bytes comes back as the size received.
    const bool received = RecvFileProgress(Socket, out.file(), bytes, &progress);
    ShowTransfer(false);
    // On a failed transfer the save is never committed.
    if (!Step(received))
        return false;
    // Only a complete transfer replaces the file at its path.
    if (!out.commit())
        return failed();
    // FilePath is what the View button and the panes open.
    FilePath = AttachmentPath;
    ShowReceivedFile();
    return true;
}

// The rate and the progress bar take the place of the board and pointer labels.
void TBOlcReadForm::ShowTransfer(bool shown)
{
    for (QWidget *w : std::initializer_list<QWidget *>{ui->SpeedLabel, ui->BpsLabel, ui->RecvBar})
        w->setVisible(shown);
    ui->BrdNameLabel->setVisible(!shown);
    ui->PointerLabel->setVisible(!shown && !LinkMode);
}

// The file's line under the text, then the file as its viewer shows it; an
// RTF file shown inside takes the body's place, its line with it.
void TBOlcReadForm::ShowReceivedFile()
{
    // Example: a file a.txt adds the line "File Name << a.txt >>" under the text.
    ui->ReadRichView->AddText(QStringLiteral("\r\nFile Name << ") + Message.FileName + QStringLiteral(" >>"));
    ResolveHtmlArchive(this, ui->ReadRichView, Message.Title, Message.FileName, FilePath);
    QString application;
    // When no viewer is found, only the file line shows.
    if (!FindViewer(FilePath, application))
        return;
    Viewer = application;
    // Without direct viewing a View button is offered. With it, RTF is loaded into the text view,
    // images and HTML go to their panes, and anything else opens in the external viewer.
    if (!ViewingDirect) {
        ui->UtlButton->setText(QLatin1String(ViewCaption));
        ui->UtlButton->show();
    } else if (QFileInfo(FilePath).suffix().toLower() == QLatin1String("rtf")) {
        // At most MaxBufBytes of the file are read into the view.
        ui->ReadRichView->LoadFromBuffer(plat::ReadFileAt(FilePath, 0, MaxBufBytes));
    } else if (ImageViewer && IsImageFile(FilePath)) {
        ShowImage();
    } else if (HtmlViewer < 2 && IsHtmlFile(FilePath)) {
        ShowHtml();
    } else {
        OpenWithViewer(Viewer, FilePath);
    }
}

bool TBOlcReadForm::RecvTextBody(qint64 &start, qint64 &bytes)
{
    QByteArray body;
    int length = 0;
    if (!Step(RecvBuf(Socket, body, length, MaxBufBytes + 1)))
        return false;
    // A negative length gives an empty body.
    body.truncate(std::max(length, 0));
    ui->ReadRichView->LoadFromBuffer(body);
    const QString textPath = LinkMode ? Folder.linkText() : Folder.boardText(Channel.BoardKey);
    QString failure;
    // The body is appended to the board's text file, or to the link store's in link mode. The
    // offset returned is where the body starts, and a negative value means failure.
    start = plat::AppendToFile(textPath, body, &failure);
    bytes = body.size();
    if (start < 0) {
        Status(QStringLiteral("*** ") + textPath + QStringLiteral(" : ") + failure);
        return false;
    }
    // Text, and HTML while HtmlViewer is 2 or more, gets the Save button; HTML below that is
    // written to a temporary file and shown in the HTML pane.
    if (!(Message.Flags & MessageRecord::HtmlFlag) || HtmlViewer >= 2) {
        ui->UtlButton->setText(QLatin1String(SaveCaption));
        ui->UtlButton->show();
        ui->UtlButton->setFocus();
        // A link message carries its address as its title, and the Link button follows it.
        if (Message.Flags & MessageRecord::LinkFlag) {
            LinkAddress = Message.Title;
            ui->LinkButton->show();
        }
    } else {
        FilePath = TempDirectory + QStringLiteral("/Temp.html");
        if (WriteTempHtml(FilePath, body))
            ShowHtml();
    }
    return true;
}

void TBOlcReadForm::StoreLinkRecord(qint64 start, qint64 bytes)
{
    plat::RecordFile links(Folder.linkIndex(), MessageRecord::Size);
    plat::RecordFile board(Folder.boardIndex(Channel.LinkKey), MessageRecord::Size);
    // The holder of the link followed: in the board's index at depth 1, else in the link index.
    plat::RecordFile &holderFile = Channel.Depth == 1 ? board : links;
    QByteArray image;
    if (!links.open() || !holderFile.open()) {
        Status(QStringLiteral("*** ") + holderFile.path() + QStringLiteral(" : ") + holderFile.errorString());
        return;
    }
    // Record 0 is a header, and a holder that moved (a compaction, new titles)
    // is another message now: neither takes the link.
    const bool found = Channel.RecordIndex >= 1 && holderFile.read(Channel.RecordIndex, image);
    const MessageRecord holder = MessageRecord::decode(image);
    if (!found || !IsLinkHolder(holder)) {
        Status(QStringLiteral("*** ") + holderFile.path() + QStringLiteral(" : No. ") +
               QString::number(Channel.LinkNumber) + QStringLiteral(" not found ***"));
        return;
    }
    QByteArray linkImage;
    // A holder that already names a link record of this chain has that record reused: the new body
    // place is written into it and nothing is appended.
    if (holder.LinkIndex > 0 && links.read(holder.LinkIndex, linkImage)) {
        const MessageRecord known = MessageRecord::decode(linkImage);
        if (known.AuxText2 == Channel.LinkKey && known.LinkHolder == Channel.LinkNumber) {
            LinkRecordIndex = holder.LinkIndex;
            if (!olc::StoreBodyPlace(links, LinkRecordIndex, known.Number, qint32(start), qint32(bytes)))
                Status(QStringLiteral("*** ") + links.path() + QStringLiteral(" : ") + links.errorString());
            return;
        }
    }
    // Otherwise a new link record is made: ReplyTo holds the depth, AuxText1 the linked board key,
    // AuxText2 and LinkHolder the chain's key and number, Start and Bytes the body's place.
    MessageRecord record = Message;
    record.ReplyTo = Channel.Depth;
    record.Handle = plat::CutText(record.Handle, 32);
    record.AuxText1 = Channel.BoardKey;
    record.AuxText2 = Channel.LinkKey;
    record.LinkHolder = Channel.LinkNumber;
    record.Start = qint32(start);
    record.Bytes = qint32(bytes);
    const qint64 appended = links.append(record.encode());
    // append gives the new record's index, and below 1 it failed.
    if (appended < 1) {
        Status(QStringLiteral("*** ") + links.path() + QStringLiteral(" : ") + links.errorString());
        return;
    }
    // The holder's own image gets the new index written at its LinkIndex field, little-endian, and
    // is written back, so only that field changes.
    qToLittleEndian(qint32(appended), image.data() + MessageRecordOffset::LinkIndex);
    if (!holderFile.write(Channel.RecordIndex, image)) {
        // The holder does not name the new record: the chain cannot go on from it.
        Status(QStringLiteral("*** ") + holderFile.path() + QStringLiteral(" : ") + holderFile.errorString());
        return;
    }
    // Kept for LinkButtonClick, which hands it to the next depth as the holder's record index.
    LinkRecordIndex = qint32(appended);
}

// The message holding the link followed: at depth 1 the chain's first
// message, its board's record; deeper, the link record the chain stored
// one level up.
bool TBOlcReadForm::IsLinkHolder(const MessageRecord &holder) const
{
    if (Channel.Depth == 1)
        return holder.Number == Channel.LinkNumber;
    // Example: at depth 3 the holder must be a link record of the same chain stored at depth 2.
    return holder.AuxText2 == Channel.LinkKey && holder.LinkHolder == Channel.LinkNumber &&
           holder.ReplyTo == Channel.Depth - 1;
}

void TBOlcReadForm::StoreBoardRecord(qint64 start, qint64 bytes)
{
    plat::RecordFile index(Folder.boardIndex(Channel.BoardKey), MessageRecord::Size);
    // The body's offset and size go into the message's record.
    if (!index.open() ||
        !olc::StoreBodyPlace(index, MessageRecordIndex, Message.Number, qint32(start), qint32(bytes))) {
        Status(QStringLiteral("*** ") + index.path() + QStringLiteral(" : No. ") + QString::number(Message.Number) +
               QStringLiteral(" not stored ***"));
        return;
    }
    const auto client = Client.lock();
    if (!client)
        return;
    // The client marks the message read, and the pointer label shows the client's new pointer.
    client->MessageRead(Channel.ClientBoardKey(), Message.Number);
    ui->PointerLabel->setText(client->PointerText());
    // At or past the client's last number, Next is disabled and Exit takes the focus.
    const bool last = Message.Number >= client->LastNumber(Channel.ClientBoardKey());
    ui->NextButton->setEnabled(!last);
    (last ? ui->ExitButton : ui->NextButton)->setFocus();
}

// ---- buttons -------------------------------------------------------------------

void TBOlcReadForm::NextButtonClick()
{
    // Ignored while an exchange runs or after an error.
    if (Busy || Error)
        return;
    Conversation conversation(*this);
    ui->OlcStatusBar->clearMessage();
    ShowPane(ui->ReadRichView);
    ui->UtlButton->hide();
    ui->LinkButton->hide();
    // NEXT asks for the next message, and a failed send closes the window.
    if (!Step(SendString(Socket, "NEXT\r")))
        return CloseWhenIdle();
    // Record index, message number and link number all move on by one; Depth 0 makes a link
    // followed from this message start a new chain.
    ++Channel.RecordIndex;
    ++Channel.MessageNumber;
    ++Channel.LinkNumber;
    Channel.Depth = 0;
    if (RequestMessage()) {
        // The header shows even when the message was declined.
        ShowLocalHeader();
        RecvMessageBody();
    }
    ShiftFlag = false;
    if (Error)
        CloseWhenIdle();
}

void TBOlcReadForm::UtlButtonClick()
{
    const QString caption = ui->UtlButton->text();
    // The caption set by the last download decides: View opens the file, Back steps back in the
    // HTML pane, and anything else saves the view to a chosen file.
    if (caption == QLatin1String(ViewCaption)) {
        if (ImageViewer && IsImageFile(FilePath))
            ShowImage();
        else if (HtmlViewer < 2 && IsHtmlFile(FilePath))
            ShowHtml();
        else
            OpenWithViewer(Viewer, FilePath);
    } else if (caption == QLatin1String(BackCaption)) {
        HtmlControl->Back();
    } else {
        QFileDialog dialog(this, QString(), TextDirectory);
        dialog.setObjectName(QStringLiteral("SaveDialog"));
        dialog.setOption(QFileDialog::DontUseNativeDialog);
        dialog.setAcceptMode(QFileDialog::AcceptSave);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return;
        const QString path = dialog.selectedFiles().constFirst();
        if (!ui->ReadRichView->SaveToFile(path))
            return Status(QStringLiteral("*** ") + path + QStringLiteral(" : cannot be written ***"));
        // The folder of a saved file is remembered for the next save.
        TextDirectory = QFileInfo(path).absolutePath();
    }
}

void TBOlcReadForm::ShowPane(QWidget *pane)
{
    // Exactly one of the text view, the image view and the HTML view is visible.
    for (QWidget *w : {static_cast<QWidget *>(ui->ReadRichView), static_cast<QWidget *>(ui->RecvSImage),
                       static_cast<QWidget *>(HtmlControl)})
        w->setVisible(w == pane);
}

void TBOlcReadForm::ShowImage()
{
    QString error;
    // An image that fails to load keeps the current pane and shows the reason.
    if (!ui->RecvSImage->LoadFromFile(FilePath, &error))
        return Status(QStringLiteral("*** ") + error);
    ShowPane(ui->RecvSImage);
    Status(FilePath);
}

void TBOlcReadForm::ShowHtml()
{
    // While the HTML pane shows, the Utl button reads Back.
    ui->UtlButton->setText(QLatin1String(BackCaption));
    ui->UtlButton->show();
    ShowPane(HtmlControl);
    HtmlControl->ShowFile(FilePath);
}

void TBOlcReadForm::PostButtonClick()
{
    if (Busy)
        return;
    OlcChannelParam post = Channel;
    // Shift makes the post a reply to the message shown, otherwise it answers nothing; Shift is
    // cleared either way.
    post.MessageNumber = std::exchange(ShiftFlag, false) ? Message.Number : 0;
    const auto client = Client.lock();
    if (!client)
        return;
    // The Post button goes as the opener and stays disabled while the poster starts.
    StartOlcPoster(Host, post, client, ui->PostButton);
}

void TBOlcReadForm::LinkButtonClick()
{
    const auto client = Client.lock();
    if (Busy || !client)
        return;
    OlcChannelParam holder = Channel;
    // The message shown becomes the holder of the link followed.
    holder.MessageNumber = Message.Number;
    // Deeper in a chain the holder is the link record this window stored; at depth 0 the board
    // record found by RequestMessage stays.
    if (Channel.Depth > 0)
        holder.RecordIndex = LinkRecordIndex;
    // The button hides only when the address parsed.
    if (StartOlcLinkReader(Host, holder, LinkAddress, client))
        ui->LinkButton->hide();
}

bool StartOlcLinkReader(const HostRecord &host, const OlcChannelParam &holder, const QString &address,
                        const std::shared_ptr<OlcClientHooks> &client)
{
    OlcpUrl url;
    // An address that does not parse starts nothing.
    if (!ParseOlcpUrl(address, url))
        return false;
    HostRecord linked = host;
    // The linked server is reached at the URL's address, which also serves as its host name, and
    // the memo is cleared.
    linked.IpAddress = linked.HostName = plat::inet_ntoa(url.Address);
    linked.Memo.clear();
    linked.OlcPassword = plat::ToCp932(url.AccessKey);
    OlcChannelParam link = holder;
    // -1 puts the new reader in link mode.
    link.ServerChannel = -1;
    link.BoardKey = url.BoardKey;
    link.BoardPassword = plat::ToCp932(url.BoardKey2);
    link.MessageNumber = url.Number;
    link.Shift = 0;
    // Deeper links keep LinkKey and LinkNumber from the holder.
    link.Depth = holder.Depth + 1;
    if (holder.Depth == 0) {
        // The chain starts here: its attachments and records are named after this message.
        link.LinkKey = holder.BoardKey;
        link.LinkNumber = holder.MessageNumber;
    }
    // Returns true once the address has parsed, whatever the start itself gives.
    StartOlcReader(linked, link, client);
    return true;
}
