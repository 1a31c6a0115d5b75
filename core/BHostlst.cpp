/*
 * Keeps a file of fixed-size host records and a window that shows and edits it. Record 0 is a
 * header holding a date, version text and a signature, and records 1 onward are hosts.
 * HostListCount counts every record including the header. The free functions take HostListLock,
 * open the file for each call and read or write single records. Deletes and moves go through
 * RewriteHostList, which reads the whole list and saves it whole. The window shows record r in
 * grid row r - 1, reads hidden fields from the file rather than the grid, and hands the chosen
 * host to the lookup window through CurrentHost or ForwardHost.
 */
#include "core/BHostlst.h"

#include "core/BCommon.h"
#include "core/BLookup.h"
#include "core/BPasswrd.h"
#include "core/BRegistr.h"
#include "olc/OlcStore.h"
#include "platform/Cp932.h"
#include "platform/DayDate.h"
#include "platform/FileSave.h"
#include "platform/RecordFile.h"
#include "platform/ShortString.h"
#include "platform/SystemCalls.h"
#include "platform/WinMessages.h"
#include "tel/AccountRecord.h"

#include "ui_BHostlst.h"
#include "ui_BLookup.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QShowEvent>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>

// Path of the list in use. LoadHostList sets it from the directory and file-name settings, and
// LoadButtonClick sets it from a chosen file.
QString HostListFile;
// Records in HostListFile, header included, so the hosts are 1 .. HostListCount - 1. A value of 0
// means no list is loaded; then HostListRows, AppendHostRecord and the index checks all refuse.
int HostListCount = 0;
// The host chosen by SelectHost, as a target, with its list index in HostListIndex.
HostRecord CurrentHost;
// The host that TELs are passed on to, set by ForwardButtonClick; showEvent shows its name, and
// the label is hidden while the name is empty.
HostRecord ForwardHost;

// The window, or null while there is none. Every caller outside the window checks it before use.
TBHostListForm *BHostListForm = nullptr;

namespace {

// The OLCP edition of this program; peers two or more editions ahead ask for
// an update.
constexpr int ThisEdition = 303;

void ReportFileError(const QString &error)
{
    WriteLog(ALPHA, QStringLiteral("Host List File : ") + error);
}

// Replaces a list file whole; a failure keeps the old file and is reported.
// For its owner only: the records hold passwords.
bool SaveListFile(const QString &path, const QByteArray &image)
{
    QString error;
    if (plat::SaveWholeFile(path, image, &error, plat::FileAccess::OwnerOnly))
        return true;
    ReportFileError(QStringLiteral("Cannot replace ") + path + QStringLiteral(" : ") + error);
    return false;
}

// Reads errno through plat::ErrnoText, so it must be called straight after the failing system
// call, before anything else can change errno.
QString SystemError(const QString &what, const QString &path)
{
    return what + QLatin1Char(' ') + path + QStringLiteral(" : ") + plat::ErrnoText();
}

// Decodes only the 16-byte address field of a raw record, so matching by address needs no full
// decode.
QString AddressOf(const QByteArray &image)
{
    return plat::DecodeShortString(image.constData() + HostRecordOffset::IpAddress, 16);
}

// Compared as stored bytes: the signature must match exactly, case and length included.
bool HasSignature(const QByteArray &header)
{
    return plat::DecodeShortBytes(header.constData() + HostRecordOffset::Memo, 80) == QByteArray(HostListSignature);
}

// Record 0: the address field carries the creation date and the host-name field the version text.
// The memo field carries the signature that HasSignature checks on every open.
HostRecord HeaderRecord()
{
    HostRecord header;
    header.IpAddress = plat::FormatShortDate(QDateTime::currentDateTime());
    header.HostName = HeaderVersionText();
    header.Memo = QString::fromLatin1(HostListSignature);
    return header;
}

// Takes the first of LocalAddresses; the caller must make sure the list is not empty.
HostRecord LocalMachineRecord()
{
    HostRecord host;
    host.IpAddress = LocalAddresses.first();
    host.HostName = LocalHostName;
    host.Memo = QStringLiteral("Your Local Machine");
    host.OlcpVersion = QLatin1String(OlcpVersionText);
    return host;
}

} // namespace

namespace {

// Keeps a file that is not a host list as "<name>.bad" (replacing an older
// one), so that writing the default list loses nothing.
bool SetAsideForeignFile()
{
    const QString bad = HostListFile + QStringLiteral(".bad");
    // On failure nothing is renamed and nothing is written, so the foreign file stays where it
    // was.
    if (::rename(QFile::encodeName(HostListFile).constData(), QFile::encodeName(bad).constData()) != 0) {
        ReportFileError(SystemError(QStringLiteral("Cannot rename"), HostListFile));
        return false;
    }
    WriteLog(ALPHA, QStringLiteral("Host List File : kept as ") + bad);
    return true;
}

// Leaves HostListFile holding a valid list; false when it cannot (reported).
bool PrepareHostListFile()
{
    plat::RecordFile file(HostListFile, HostRecord::Size);
    if (!file.open()) {
        // Only a missing file gets a default list. Any other open failure is reported and leaves
        // the file untouched.
        if (!file.exists())
            return CreateDefaultHostList();
        ReportFileError(file.errorString());
        return false;
    }
    QByteArray header;
    // A file too short to hold record 0 counts the same as one without the signature.
    const bool valid = file.read(0, header) && HasSignature(header);
    // Closed before the file is renamed or rewritten below.
    file.close();
    if (valid)
        return true;
    WriteLog(ALPHA, QStringLiteral("Host List File : Data Error !"));
    return SetAsideForeignFile() && CreateDefaultHostList();
}

int CountHostRecords()
{
    plat::RecordFile file(HostListFile, HostRecord::Size);
    if (!file.open()) {
        ReportFileError(file.errorString());
        return 0;
    }
    // Clamped so the int count cannot overflow; returns 0 after a reported open failure.
    return static_cast<int>(std::min<qint64>(file.count(), INT_MAX));
}

bool OpenHostList(plat::RecordFile &file)
{
    if (file.open())
        return true;
    ReportFileError(file.errorString());
    return false;
}

// Replaces only the OlcpVersion bytes of a stored record: the other fields are
// written back exactly as they were read.
bool PatchVersion(plat::RecordFile &file, qint64 index, QByteArray &image, const QByteArray &field)
{
    // field is 8 bytes long, from EncodeShortString(version, 8), so the replacement is in place
    // and image keeps HostRecord::Size.
    image.replace(HostRecordOffset::OlcpVersion, field.size(), field);
    if (!file.write(index, image)) {
        ReportFileError(file.errorString());
        return false;
    }
    // Threads record versions too: the window, if open, updates its cell on
    // the GUI thread, which is also where it is looked up.
    const QString address = AddressOf(image);
    // Decoded back from the stored bytes, so the grid shows what the file holds, truncated to 8
    // characters.
    const QString version = plat::DecodeShortString(field.constData(), 8);
    // The values are captured by copy, because the call may run after this function and its locals
    // are gone.
    plat::RunOnGuiThread([index, address, version] {
        if (BHostListForm)
            BHostListForm->ShowHostVersion(static_cast<int>(index), address, version);
    });
    return true;
}

// Record 0 is the header, so no index below 1 is a host. For example, with HostListCount 3 only 1
// and 2 pass.
bool IsHostIndex(int index)
{
    return index >= 1 && index < HostListCount;
}

// Records 0 .. HostListCount - 1; the caller holds HostListLock.
bool ReadAllRecords(QByteArrayList &records)
{
    plat::RecordFile file(HostListFile, HostRecord::Size);
    if (!OpenHostList(file))
        return false;
    QByteArray image;
    for (int i = 0; i < HostListCount; ++i) {
        if (!file.read(i, image)) {
            ReportFileError(file.errorString());
            return false;
        }
        records.append(image);
    }
    return true;
}

// Applies change to the whole list and writes it through a temporary file:
// a crash leaves either the old list or the new one, never a mix.
bool RewriteHostList(const std::function<void(QByteArrayList &)> &change)
{
    std::lock_guard lock(HostListLock);
    QByteArrayList records;
    if (!ReadAllRecords(records))
        return false;
    // change sees file indices, header included, so callers pass record numbers unchanged.
    change(records);
    if (!SaveListFile(HostListFile, records.join()))
        return false;
    // Taken from the new list, so a delete leaves the count one lower.
    HostListCount = static_cast<int>(records.size());
    return true;
}

} // namespace

void LoadHostList()
{
    std::lock_guard lock(HostListLock);
    // A ListDirectory that is not a directory falls back to MainDirectory before the path is
    // built.
    if (!QFileInfo(ListDirectory).isDir())
        ListDirectory = MainDirectory;
    HostListFile = ListDirectory + QLatin1Char('/') + ListFileName;
    // A file that could not be prepared leaves the count at 0, which every later call treats as no
    // list.
    HostListCount = PrepareHostListFile() ? CountHostRecords() : 0;
    if (HostListCount == 0)
        WriteLog(ALPHA, QStringLiteral("Host List File : not loaded, the host list is empty"));
    // An open window is refilled so its rows match the newly loaded file.
    if (BHostListForm)
        BHostListForm->FillHostGrid();
}

// Writes the header alone, or the header plus the local machine when an address is known.
// HostListCount is not touched here; LoadHostList counts the file afterwards.
bool CreateDefaultHostList()
{
    std::lock_guard lock(HostListLock);
    QByteArray image = HeaderRecord().encode();
    if (!LocalAddresses.isEmpty())
        image += LocalMachineRecord().encode();
    return SaveListFile(HostListFile, image);
}

// Neither the OLC name nor the passwords are shown, only "SET" when filled. The order of the cells
// matches the column titles and the column constants below.
QStringList HostRecordToRow(const HostRecord &record)
{
    const auto set = [](bool filled) { return filled ? QStringLiteral("SET") : QString(); };
    return {set(!record.OlcName.isEmpty()), set(!record.TelPassword.isEmpty()), set(!record.OlcPassword.isEmpty()),
            record.IpAddress,               record.HostName,                    record.Handle,
            record.Memo,                    record.OlcpVersion};
}

// Rows for records 1 .. HostListCount - 1, so grid row r is record r + 1. A read failure ends the
// list early, so fewer rows can come back.
QList<QStringList> HostListRows()
{
    std::lock_guard lock(HostListLock);
    QList<QStringList> rows;
    plat::RecordFile file(HostListFile, HostRecord::Size);
    // A count below 2 means a header alone or no list, which gives no rows.
    if (HostListCount < 2 || !OpenHostList(file))
        return rows;
    QByteArray image;
    for (int i = 1; i < HostListCount && file.read(i, image); ++i)
        rows.append(HostRecordToRow(HostRecord::decode(image)));
    return rows;
}

// Returns the index of the first record from startIndex on (never below 1) whose address matches,
// or 0 when none does. Pass a found index + 1 to find the next record with the same address. The
// scan runs until a read fails, that is, to the end of the file.
int FindHostRecord(const QString &address, int startIndex, HostRecord &record)
{
    // Cleared before anything can fail, so every path that returns 0 leaves record empty.
    record = HostRecord();
    std::lock_guard lock(HostListLock);
    plat::RecordFile file(HostListFile, HostRecord::Size);
    if (startIndex >= HostListCount || !OpenHostList(file))
        return 0;
    QByteArray image;
    for (int i = std::max(startIndex, 1); file.read(i, image); ++i) {
        if (AddressOf(image) == address) {
            record = HostRecord::decode(image);
            return i;
        }
    }
    return 0;
}

// First tries index, when that record still has address. Otherwise it patches every record with
// that address and returns true if any write succeeded.
bool RewriteHostVersion(int index, const QString &address, const QString &version)
{
    std::lock_guard lock(HostListLock);
    plat::RecordFile file(HostListFile, HostRecord::Size);
    if (!OpenHostList(file))
        return false;
    const QByteArray field = plat::EncodeShortString(version, 8);
    QByteArray image;
    // Index 0, or an index that moved after a delete or move, falls through to the scan by
    // address.
    if (index >= 1 && file.read(index, image) && AddressOf(image) == address)
        return PatchVersion(file, index, image, field);
    bool rewritten = false;
    for (int i = 1; file.read(i, image); ++i) {
        if (AddressOf(image) == address && PatchVersion(file, i, image, field))
            rewritten = true;
    }
    return rewritten;
}

bool ReadHostRecord(int index, HostRecord &record)
{
    std::lock_guard lock(HostListLock);
    plat::RecordFile file(HostListFile, HostRecord::Size);
    QByteArray image;
    if (!IsHostIndex(index) || !OpenHostList(file) || !file.read(index, image))
        return false;
    record = HostRecord::decode(image);
    return true;
}

// Only existing host indices are accepted, so the header is never overwritten and the file never
// grows here.
bool WriteHostRecord(int index, const HostRecord &record)
{
    std::lock_guard lock(HostListLock);
    plat::RecordFile file(HostListFile, HostRecord::Size);
    if (!IsHostIndex(index) || !OpenHostList(file))
        return false;
    if (file.write(index, record.encode()))
        return true;
    ReportFileError(file.errorString());
    return false;
}

// Writes the record just after the last one and returns its index, or 0 on failure. For example,
// with a count of 3 it writes record 3, returns 3 and leaves the count at 4. A count of at least 1
// makes sure the header exists.
int AppendHostRecord(const HostRecord &record)
{
    std::lock_guard lock(HostListLock);
    plat::RecordFile file(HostListFile, HostRecord::Size);
    if (HostListCount < 1 || !OpenHostList(file))
        return 0;
    if (!file.write(HostListCount, record.encode())) {
        ReportFileError(file.errorString());
        return 0;
    }
    return HostListCount++;
}

bool DeleteHostRecord(int index)
{
    std::lock_guard lock(HostListLock);
    // index is a file index. Removing it moves each later host up by one, so open grid rows go
    // stale until refilled.
    return IsHostIndex(index) && RewriteHostList([index](QByteArrayList &records) { records.removeAt(index); });
}

bool MoveHostRecord(int from, int to)
{
    std::lock_guard lock(HostListLock);
    // QList::move takes the record out and puts it back at to. For example, moving 1 to 3 in a
    // four-record list gives the order 0, 2, 3, 1.
    return IsHostIndex(from) && IsHostIndex(to) &&
           RewriteHostList([from, to](QByteArrayList &records) { records.move(from, to); });
}

// Copies the whole list, header included, to path. HostListFile and HostListCount stay as they
// were.
bool CopyHostList(const QString &path)
{
    std::lock_guard lock(HostListLock);
    QByteArrayList records;
    return ReadAllRecords(records) && SaveListFile(path, records.join());
}

// Counts a file that is not the one in use, so no lock is taken. The count includes the header,
// and 0 means unreadable or lacking the signature.
int CountListRecords(const QString &path)
{
    plat::RecordFile file(path, HostRecord::Size);
    QByteArray header;
    if (!file.open() || !file.read(0, header) || !HasSignature(header))
        return 0;
    return static_cast<int>(std::min<qint64>(file.count(), INT_MAX));
}

// With ThisEdition 303, a peer number of 305 sets ReqVersionUp while 304 does not. The version is
// recorded either way.
void CheckOlcpVersion(int index, const QString &address, const QString &version)
{
    if (PeerVersionNumber(version) > ThisEdition + 1)
        ReqVersionUp = true;
    RewriteHostVersion(index, address, version);
}

// ---- the host list window --------------------------------------------------------

namespace {

// Matches the eight cells built by HostRecordToRow.
constexpr int GridColumns = 8;
// Minimum widths in pixels; the constructor widens any column whose title would not fit.
constexpr int ColumnWidths[GridColumns] = {28, 40, 40, 104, 192, 64, 128, 56};
// Columns 0 to 2 hold only the SET markers, so the edits take their text from these columns.
constexpr int AddressColumn = 3, HostNameColumn = 4, HandleColumn = 5, MemoColumn = 6, VersionColumn = 7;
// Peers from this version on pass TELs on.
constexpr int ForwardMinVersion = 209;
// The Add button's caption decides in AddButtonClick whether a click appends a host or updates
// one.
constexpr char AddCaption[] = "Add";
constexpr char UpdateCaption[] = "Update";

// The handle of the account file of userId; nothing when there is no such file.
std::optional<QString> AccountHandle(const QString &userId)
{
    const QString path = AccountFilePath(userId);
    // An empty path stands for no account file, so nothing is read.
    const std::optional<AccountRecord> account = path.isEmpty() ? std::nullopt : ReadAccountFile(path);
    if (!account)
        return std::nullopt;
    // The handle is field 'C' of the account record, converted from CP932.
    return plat::FromCp932(account->Text('C'));
}

// A new server folder's board table: the header record alone.
bool CreateBoardTable(const QString &olcName, QString &error)
{
    // Creates the table, then writes record 0. error is set only when either step fails.
    plat::RecordFile table(olc::ServerFolder(olcName).boardTable(), BoardRecord::Size);
    if (table.create() && table.write(0, olc::MakeBoardHeader().encode()))
        return true;
    error = table.errorString();
    return false;
}

// A host as a target: it goes by its address when it has no name, and no
// serial channel comes along.
HostRecord AsTarget(HostRecord record)
{
    if (record.HostName.isEmpty())
        record.HostName = record.IpAddress;
    record.SerialChannel = 0;
    return record;
}

// The boxes carry names, so that what answers them can tell them apart.
bool AskYesNo(QWidget *owner, const QString &name, const QString &text)
{
    // True only for Yes; closing the box counts as No.
    QMessageBox box(QMessageBox::Warning, owner->windowTitle(), text, QMessageBox::Yes | QMessageBox::No, owner);
    box.setObjectName(name);
    return box.exec() == QMessageBox::Yes;
}

void Notice(QWidget *owner, const QString &name, QMessageBox::Icon icon, const QString &text)
{
    QMessageBox box(icon, owner->windowTitle(), text, QMessageBox::Ok, owner);
    box.setObjectName(name);
    box.exec();
}

// A list file chosen in the open or save dialog (named dialogName); empty when none.
QString ChooseListFile(QWidget *owner, const QString &dialogName, QFileDialog::AcceptMode mode)
{
    // Starts in ListDirectory with ListFileName preselected.
    QFileDialog dialog(owner, QString(), ListDirectory);
    dialog.setObjectName(dialogName);
    dialog.setOptions(QFileDialog::DontUseNativeDialog | QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(mode);
    // Opening needs an existing file, while saving also takes a new name.
    dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    dialog.setDefaultSuffix(QStringLiteral("lst"));
    // The shown names keep their own pattern texts; the patterns that apply
    // follow in the last parentheses.
    dialog.setNameFilters({QStringLiteral("Host List Files (*.lst, *.txt) (*.lst *.txt)"),
                           QStringLiteral("すべてのﾌｧｲﾙ (*.*) (*)")});
    dialog.selectFile(ListFileName);
    // A cancelled dialog gives an empty path, which every caller treats as nothing chosen.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().constFirst();
}

} // namespace

TBHostListForm::TBHostListForm(QWidget *parent)
    : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TBHostListForm>()), PWPopupMenu(new QMenu(this))
{
    // The menu actions are named here, because ConnectHandlers finds them by name and runs last.
    ui->setupUi(this);
    PWPopupMenu->setObjectName(QStringLiteral("PWPopupMenu"));
    const std::pair<const char *, const char *> items[] = {
        {"UserID", "Account UserID"}, {"OlcName", "OLC Name"},        {"TelPWMenu", "TEL Password"},
        {"OlcPWMenu", "OLC Password"}, {"OlcpVersion", "OLCP Version"}, {"RmtDishPW", "RmtDish Password"},
    };
    for (const auto &[name, text] : items)
        PWPopupMenu->addAction(QString::fromLatin1(text))->setObjectName(QLatin1String(name));

    QTableWidget *grid = ui->HostListGrid;
    const QStringList titles = {QStringLiteral("OLC"),        QStringLiteral("TelPW"),     QStringLiteral("OlcPW"),
                                QStringLiteral("IP Address"), QStringLiteral("Host Name"), QStringLiteral("Handle"),
                                QStringLiteral("Memo"),       QStringLiteral("OLCPVer")};
    grid->setHorizontalHeaderLabels(titles);
    // A column is never narrower than its title in the font at hand, and the
    // version column fits a whole version string (8 characters).
    const QFontMetrics titleMetrics(grid->horizontalHeader()->font());
    for (int column = 0; column < GridColumns; ++column)
        grid->setColumnWidth(column,
                             std::max(ColumnWidths[column], titleMetrics.horizontalAdvance(titles[column]) + 14));
    // The width of an 8-character sample string in the grid's own font.
    const int versionWidth = QFontMetrics(grid->font()).horizontalAdvance(QStringLiteral("OLCP303L")) + 14;
    grid->setColumnWidth(VersionColumn, std::max(grid->columnWidth(VersionColumn), versionWidth));
    // Rows are dragged by their header cell.
    grid->verticalHeader()->setSectionsMovable(true);
    // Row height follows the font, so larger fonts do not clip the text.
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    ConnectHandlers();
}

TBHostListForm::~TBHostListForm() = default;

void TBHostListForm::ConnectHandlers()
{
    QTableWidget *grid = ui->HostListGrid;
    // A row is chosen by a click or by the keys: the edits follow either way;
    // a click also moves on to the memo.
    connect(grid, &QTableWidget::itemSelectionChanged, this, &TBHostListForm::ShowSelectedRow);
    connect(grid, &QTableWidget::cellClicked, this, &TBHostListForm::HostListGridClick);
    connect(grid, &QTableWidget::cellDoubleClicked, this, &TBHostListForm::SelectHost);
    // Positions arrive as visual indexes. Since every move is undone below, visual row v is always
    // grid row v and record v + 1.
    connect(grid->verticalHeader(), &QHeaderView::sectionMoved, this, [this](int, int oldVisual, int newVisual) {
        // The file decides the order: put the header back and show the moved list.
        QHeaderView *header = ui->HostListGrid->verticalHeader();
        // Blocks signals so that moving the section back does not emit sectionMoved again and
        // recurse.
        const QSignalBlocker blocker(header);
        header->moveSection(newVisual, oldVisual);
        HostListRowMoved(oldVisual + 1, newVisual + 1);
    });
    const std::pair<QPushButton *, void (TBHostListForm::*)()> buttons[] = {
        {ui->SelectButton, &TBHostListForm::SelectHost},
        {ui->ExitButton, &TBHostListForm::ExitButtonClick},
        {ui->AddButton, &TBHostListForm::AddButtonClick},
        {ui->DeleteButton, &TBHostListForm::DeleteButtonClick},
        {ui->LoadButton, &TBHostListForm::LoadButtonClick},
        {ui->SaveButton, &TBHostListForm::SaveButtonClick},
        {ui->OptionButton, &TBHostListForm::OptionButtonClick},
        {ui->ForwardButton, &TBHostListForm::ForwardButtonClick},
    };
    for (const auto &[button, handler] : buttons)
        connect(button, &QPushButton::clicked, this, handler);
    connect(ui->HostNameEdit, &QLineEdit::returnPressed, this, [this] { EditEnter(ui->HandleEdit); });
    connect(ui->HandleEdit, &QLineEdit::returnPressed, this, [this] { EditEnter(ui->MemoEdit); });
    connect(ui->MemoEdit, &QLineEdit::returnPressed, this, [this] { EditEnter(nullptr); });
    // The kind texts decide the field in EditHostField: "ID" for the user ID, "Ver" for the
    // version, "TEL" or "OLC" for those passwords, and anything else for the remote dish password.
    const std::pair<const char *, const char *> fields[] = {
        {"UserID", "Account UserID"}, {"TelPWMenu", "TEL"},       {"OlcPWMenu", "OLC"},
        {"OlcpVersion", "OLCP Version"}, {"RmtDishPW", "Remote Dish"},
    };
    for (const auto &[name, kind] : fields) {
        connect(PWPopupMenu->findChild<QAction *>(QLatin1String(name)), &QAction::triggered, this,
                [this, kind = QString::fromLatin1(kind)] { EditHostField(kind); });
    }
    connect(PWPopupMenu->findChild<QAction *>(QStringLiteral("OlcName")), &QAction::triggered, this,
            &TBHostListForm::OlcNameMenuClick);
}

void TBHostListForm::FillHostGrid()
{
    const QList<QStringList> rows = HostListRows();
    QTableWidget *grid = ui->HostListGrid;
    grid->setRowCount(static_cast<int>(rows.size()));
    // The column titles are hidden while the list has no hosts.
    grid->horizontalHeader()->setVisible(!rows.isEmpty());
    for (int row = 0; row < rows.size(); ++row) {
        for (int column = 0; column < GridColumns; ++column)
            grid->setItem(row, column, new QTableWidgetItem(rows[row].value(column)));
    }
}

void TBHostListForm::ShowHostVersion(int index, const QString &address, const QString &version)
{
    QTableWidget *grid = ui->HostListGrid;
    const QTableWidgetItem *addressCell = grid->item(index - 1, AddressColumn);
    // Only a grid row that still shows address is changed. After a delete or move has shifted the
    // rows, a stale index therefore cannot mark another host.
    if (index >= 1 && addressCell && addressCell->text() == address)
        grid->setItem(index - 1, VersionColumn, new QTableWidgetItem(version));
}

// The host of the grid's selected row; 0 when no host row is selected.
int TBHostListForm::SelectedRow() const
{
    const QModelIndexList rows = ui->HostListGrid->selectionModel()->selectedRows();
    // Grid row r is record r + 1; anything out of host range becomes 0.
    const int row = rows.isEmpty() ? 0 : rows.constFirst().row() + 1;
    return IsHostIndex(row) ? row : 0;
}

bool TBHostListForm::CurrentRecord(int &row, HostRecord &record) const
{
    row = SelectedRow();
    // The record comes from the file, not the grid, so the user ID and passwords are present.
    return row != 0 && ReadHostRecord(row, record);
}

void TBHostListForm::FillEdits(int row)
{
    const auto cell = [this, row](int column) {
        // Record row is shown in grid row row - 1; a missing cell gives empty text.
        const QTableWidgetItem *item = ui->HostListGrid->item(row - 1, column);
        return item ? item->text() : QString();
    };
    ui->IpAddrEdit->setText(cell(AddressColumn));
    ui->HostNameEdit->setText(cell(HostNameColumn));
    ui->HandleEdit->setText(cell(HandleColumn));
    ui->MemoEdit->setText(cell(MemoColumn));
}

void TBHostListForm::ClearEdits()
{
    for (QLineEdit *edit : {ui->IpAddrEdit, ui->HostNameEdit, ui->HandleEdit, ui->MemoEdit})
        edit->clear();
}

// After the rows changed under it, no row is selected and the edits are
// empty: Update writes nothing until the user chooses a row again.
void TBHostListForm::DeselectRow()
{
    ui->HostListGrid->setCurrentItem(nullptr);
    ui->HostListGrid->clearSelection();
    ClearEdits();
}

// Writes host row and shows it; a failed write is logged and the row keeps
// showing what the file holds.
void TBHostListForm::StoreRecord(int row, const HostRecord &record)
{
    if (!WriteHostRecord(row, record))
        return;
    const QStringList cells = HostRecordToRow(record);
    for (int column = 0; column < GridColumns; ++column)
        ui->HostListGrid->setItem(row - 1, column, new QTableWidgetItem(cells.value(column)));
}

void TBHostListForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A show caused by the system, such as a restore from minimized, keeps the state the window
    // was left in.
    if (event->spontaneous())
        return;
    PlaceNearMainWindow(this, 60);
    // 2 stands for closing without a choice until SelectHost sets 1.
    SelectResult = 2;
    Adding = 0;
    ui->ForwardIpLabel->setText(ForwardHost.HostName);
    ui->ForwardLabel->setVisible(!ForwardHost.HostName.isEmpty());
    // closeEvent clears the edits, so an address here was put in while the window was closed, and
    // it is offered as a new host.
    if (!ui->IpAddrEdit->text().isEmpty()) {
        ui->AddButton->setText(QLatin1String(AddCaption));
        ui->MemoEdit->setFocus();
    } else if (HostListCount < 2) {
        ui->AddButton->hide();
        ui->ExitButton->setFocus();
    } else {
        ui->HostListGrid->selectRow(0);
        FillEdits(1);
        ui->AddButton->setText(QLatin1String(UpdateCaption));
        ui->MemoEdit->setFocus();
    }
}

void TBHostListForm::closeEvent(QCloseEvent *event)
{
    // The edits and the Add button are reset so that the next showEvent decides the mode afresh.
    QWidget::closeEvent(event);
    ClearEdits();
    ui->AddButton->show();
    setWindowState(windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
    if (!BLookupForm)
        return;
    // On a choice the lookup window logs the target; otherwise it only takes the focus back.
    if (SelectResult == 1)
        BLookupForm->LogTargetHost();
    else
        BLookupForm->ui->HostNameEdit->setFocus();
}

bool TBHostListForm::ShowSelectedRow()
{
    const int row = SelectedRow();
    // While adding, the edits hold the new host and a selection must not overwrite them.
    if (Adding || row == 0)
        return false;
    FillEdits(row);
    ui->AddButton->setText(QLatin1String(UpdateCaption));
    return true;
}

void TBHostListForm::HostListGridClick()
{
    if (ShowSelectedRow())
        ui->MemoEdit->setFocus();
}

void TBHostListForm::SelectHost()
{
    int row = 0;
    HostRecord record;
    // With no host selected, Select acts as Exit.
    if (!CurrentRecord(row, record)) {
        SelectResult = 2;
        close();
        return;
    }
    // A missing account file only gives a notice; the host is still chosen.
    if (!record.UserId.isEmpty() && !QFileInfo::exists(AccountFilePath(record.UserId))) {
        Notice(this, QStringLiteral("AccountNotice"), QMessageBox::NoIcon,
               QStringLiteral("<<") + record.UserId +
                   QStringLiteral(">> のｱｶｳﾝﾄ･ﾃﾞｰﾀ･ﾌｧｲﾙがありません. ｱｶｳﾝﾄID に間違いがなければ\r\n"
                                  "[Account] -> [Recv] でｻｰﾊﾞに登録されているﾃﾞｰﾀをﾀﾞｳﾝﾛｰﾄﾞしてください."));
    }
    CurrentHost = AsTarget(record);
    CurrentHost.HostListIndex = row;
    if (BLookupForm)
        BLookupForm->ui->HostNameEdit->setText(CurrentHost.HostName);
    SelectResult = 1;
    close();
}

void TBHostListForm::ExitButtonClick()
{
    SelectResult = 2;
    close();
}

void TBHostListForm::AddButtonClick()
{
    // An "Update" caption leaves Adding at 0, so the click rewrites the selected host.
    if (ui->AddButton->text() == QLatin1String(AddCaption))
        Adding = 1;
    SaveHostRow();
}

// Add writes a new last host, after which the button updates that host;
// Update rewrites the current host's four edited fields.
void TBHostListForm::SaveHostRow()
{
    int row = 0;
    HostRecord record;
    // When adding, the record starts empty, so the new host has no user ID, passwords or version.
    if (!Adding && !CurrentRecord(row, record))
        return;
    record.IpAddress = ui->IpAddrEdit->text();
    record.HostName = ui->HostNameEdit->text();
    record.Handle = ui->HandleEdit->text();
    record.Memo = ui->MemoEdit->text();
    if (Adding) {
        // Cleared before the append, so a failed append does not leave the edits locked. The
        // caption stays "Add", so the next click tries again.
        Adding = 0;
        row = AppendHostRecord(record);
        if (row == 0)
            return;
        // Hosts are records 1 .. HostListCount - 1, so after the append the grid needs
        // HostListCount - 1 rows.
        ui->HostListGrid->setRowCount(HostListCount - 1);
        ui->HostListGrid->horizontalHeader()->show();
        ui->AddButton->setText(QLatin1String(UpdateCaption));
        // The file holds the record: showing it needs no second write. The
        // row shows it before it is selected, since the edits follow the row.
        const QStringList cells = HostRecordToRow(record);
        for (int column = 0; column < GridColumns; ++column)
            ui->HostListGrid->setItem(row - 1, column, new QTableWidgetItem(cells.value(column)));
        // Selecting fires ShowSelectedRow with Adding already 0, which refills the edits from the
        // new row.
        ui->HostListGrid->selectRow(row - 1);
    } else {
        StoreRecord(row, record);
    }
    ui->MemoEdit->setFocus();
}

// Enter in an edit: on to next, or from the memo, Add/Update.
void TBHostListForm::EditEnter(QWidget *next)
{
    // With no address, Enter neither moves on nor saves.
    if (ui->IpAddrEdit->text().isEmpty())
        return;
    if (next)
        next->setFocus();
    else
        AddButtonClick();
}

void TBHostListForm::DeleteButtonClick()
{
    int row = 0;
    HostRecord record;
    if (!CurrentRecord(row, record))
        return;
    const QString question = QStringLiteral("Host: ") + record.IpAddress + QStringLiteral("  <<") + record.HostName +
                             QStringLiteral(">>  を本当に削除してもいいですか?");
    if (!AskYesNo(this, QStringLiteral("DeleteQuestion"), question))
        return;
    DeleteHostRecord(row);
    // The delete shifted every later row, so the grid is rebuilt from the file and nothing stays
    // selected.
    FillHostGrid();
    DeselectRow();
}

void TBHostListForm::HostListRowMoved(int from, int to)
{
    // from and to are record numbers. If the move fails, the refill below shows the file's
    // unchanged order.
    MoveHostRecord(from, to);
    FillHostGrid();
    if (!IsHostIndex(to))
        return;
    ui->HostListGrid->selectRow(to - 1);
    FillEdits(to);
    ui->MemoEdit->setFocus();
}

// Another list takes over only when it is a host list.
void TBHostListForm::LoadButtonClick()
{
    const QString path = ChooseListFile(this, QStringLiteral("OpenDialog"), QFileDialog::AcceptOpen);
    const int count = path.isEmpty() ? 0 : CountListRecords(path);
    // 0 means nothing chosen, an unreadable file or no signature; then the current list stays.
    if (count == 0)
        return;
    {
        // Path and count change together under the lock, so no list call sees the new path with
        // the old count.
        std::lock_guard lock(HostListLock);
        HostListFile = path;
        HostListCount = count;
    }
    const QFileInfo file(path);
    ListDirectory = file.absolutePath();
    ListFileName = file.fileName();
    // Any add in progress is dropped, since the new list has other rows.
    Adding = 0;
    FillHostGrid();
    DeselectRow();
}

// A copy under the new name; the settings name it from the next start on,
// and only once the whole copy is written.
void TBHostListForm::SaveButtonClick()
{
    const QString path = ChooseListFile(this, QStringLiteral("SaveDialog"), QFileDialog::AcceptSave);
    // Choosing the list in use copies nothing.
    if (path.isEmpty() || QFileInfo(path) == QFileInfo(HostListFile))
        return;
    if (!CopyHostList(path)) {
        Notice(this, QStringLiteral("SaveError"), QMessageBox::Warning,
               QStringLiteral("Cannot write the host list \"%1\".").arg(path));
        return;
    }
    const QFileInfo file(path);
    ListDirectory = file.absolutePath();
    ListFileName = file.fileName();
}

void TBHostListForm::OptionButtonClick()
{
    // The menu opens at a fixed offset from the window's top-left corner.
    PWPopupMenu->popup(frameGeometry().topLeft() + QPoint(72, 266));
}

// kind: "Account UserID", "TEL", "OLC", "OLCP Version" or "Remote Dish".
void TBHostListForm::EditHostField(const QString &kind)
{
    int row = 0;
    HostRecord record;
    if (!CurrentRecord(row, record))
        return;
    // The kind text picks the dialog: "ID" for the user ID, "Ver" for the version, and anything
    // else for a password.
    const bool userId = kind.contains(QLatin1String("ID"));
    const bool version = kind.contains(QLatin1String("Ver"));
    const QString title = QStringLiteral("ﾀｰｹﾞｯﾄﾎｽﾄの ") + kind +
                          (userId || version ? QString() : QStringLiteral(" Password"));
    // User ID and version get a named label; passwords get only the length hint.
    const QString label = (userId ? QStringLiteral("User ID") : version ? QStringLiteral("Version") : QString()) +
                          QStringLiteral(" (8文字以内)");
    if (userId) {
        QString name;
        if (!ShowNameDialog(this, title, record.UserId, name, label))
            return;
        record.UserId = name;
        // An empty name, or a user with no account file, leaves the handle as it was.
        if (const auto handle = name.isEmpty() ? std::nullopt : AccountHandle(name)) {
            record.Handle = *handle;
            ui->HandleEdit->setText(*handle);
        }
    } else {
        // For "OLCP Version" this binds to RmtDishPassword, but then only OlcpVersion is read and
        // written.
        QByteArray &password = kind == QLatin1String("TEL")   ? record.TelPassword
                               : kind == QLatin1String("OLC") ? record.OlcPassword
                                                              : record.RmtDishPassword;
        // Stored password bytes are passed through ConvertPassword to show them, and entered text
        // is passed through it again to store it.
        const QString initial = version ? record.OlcpVersion : QString::fromLatin1(ConvertPassword(password));
        QByteArray text;
        if (!ShowPasswordDialog(this, title, initial, text, false, label, QChar()))
            return;
        if (version)
            record.OlcpVersion = QString::fromLatin1(text);
        else
            password = ConvertPassword(text);
    }
    StoreRecord(row, record);
}

// A new OLC name gets its folder in the OLC store with an empty board table;
// a name whose folder exists is shared only when the user agrees.
void TBHostListForm::OlcNameMenuClick()
{
    int row = 0;
    HostRecord record;
    QString name;
    // A cancelled dialog or an unchanged name writes nothing.
    if (!CurrentRecord(row, record) ||
        !ShowNameDialog(this, QStringLiteral("OLC Name"), record.OlcName, name,
                        QStringLiteral("ﾀｰｹﾞｯﾄﾎｽﾄの OLC Name (8文字以内)")) ||
        name == record.OlcName)
        return;
    record.OlcName = name;
    // An empty name clears the OLC name without touching any folder.
    if (!name.isEmpty()) {
        const QString folder = OlcClientDirectory + QLatin1Char('/') + name;
        QString error;
        if (QFileInfo(folder).isDir()) {
            // Answering No leaves the record as it was.
            if (!AskYesNo(this, QStringLiteral("ShareQuestion"),
                          QStringLiteral("既に同名のOLC名があります.このOLC名を共用しますか?")))
                return;
        } else if (!QDir().mkpath(folder) || !CreateBoardTable(name, error)) {
            Notice(this, QStringLiteral("OlcFolderError"), QMessageBox::Warning,
                   QStringLiteral("Cannot create \"%1\". %2").arg(folder, error));
            return;
        }
    }
    StoreRecord(row, record);
}

void TBHostListForm::ForwardButtonClick()
{
    int row = 0;
    HostRecord record;
    if (!CurrentRecord(row, record))
        return;
    // A peer below ForwardMinVersion cannot take forwarded TELs, so auto-reply in the lookup
    // window is switched off instead. For example, 208 is refused while 209 is accepted.
    if (PeerVersionNumber(record.OlcpVersion) < ForwardMinVersion) {
        if (BLookupForm)
            BLookupForm->ui->AutoreplyCheckBox->setChecked(false);
        return;
    }
    // The chosen host becomes the forward target and is shown at once; the lookup window then
    // starts forward mode.
    ForwardHost = AsTarget(record);
    ui->ForwardLabel->show();
    ui->ForwardIpLabel->setText(ForwardHost.HostName);
    if (BLookupForm)
        BLookupForm->StartForwardMode();
}
