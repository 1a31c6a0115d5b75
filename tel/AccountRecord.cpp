/*
 * Keeps user accounts as fixed-size byte images, both in one .acc file per user and in an account
 * list file that mirrors those files, and exchanges account fields with a peer as '\r'-ended lines
 * over a socket. A record goes from the wire (RecvRecord, RecvAccountVerdict) into an
 * AccountRecord, then through StoreAccount into its own file and into the list, whose matching
 * host list record is updated too. The list file's path and record count are shared globals
 * guarded by AccountListLock, which is taken before HostListLock wherever both are held.
 * BindAccountListFile must run before any list read or write.
 */
#include "tel/AccountRecord.h"

#include "core/BCommon.h"
#include "core/BHostlst.h"
#include "core/BLookup.h"
#include "core/BRegistr.h"
#include "core/BServer.h"
#include "platform/Cp932.h"
#include "platform/DayDate.h"
#include "platform/FileSave.h"
#include "platform/RecordFile.h"
#include "platform/ShortString.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <mutex>

// Fields A to P in letter order, so that AccountField can index by letter. Each text field takes
// its capacity plus one byte, e.g. A at 10 with 48 ends before B at 59. Capacity 0 marks a
// one-byte code (J, K and M) rather than text.
const std::array<AccountFieldSpec, 16> AccountFields = {{
    {'A', 10, 48, "Name (Alphabet)", "名前(ﾛｰﾏ字)"},
    {'B', 59, 48, "Name (Kan-ji)", "名前(漢字)"},
    {'C', 108, 32, "Handle", "ﾊﾝﾄﾞﾙ"},
    {'D', 141, 8, "Password", "ﾊﾟｽﾜｰﾄﾞ"},
    {'E', 150, 32, "Nation", "国籍"},
    {'F', 183, 16, "〒 (Zip Code)", "郵便番号"},
    {'G', 200, 128, "Address", "住所"},
    {'H', 329, 16, "Phone", "電話番号"},
    {'I', 346, 48, "Mail Address", "ﾒｰﾙｱﾄﾞﾚｽ"},
    {'J', 395, 0, "Sex", "性別"},
    {'K', 396, 0, "Age", "年齢"},
    {'L', 397, 16, "Birthday", "誕生日"},
    {'M', 414, 0, "OS", "使用OS"},
    {'N', 415, 32, "Occupation", "職業"},
    {'O', 448, 64, "Working Place", "職場"},
    {'P', 513, 64, "Affiliation", "所属"},
}};

// Record count of the list file as last written, header included; set only by WriteAccountList.
QString AccountListFile;
int AccountListCount = 0;

namespace {

// The account image starts with the user ID at 0 and the level byte at 9; the table's fields
// follow from 10.
constexpr int UserIdOffset = 0, LevelOffset = 9;
// A received line equal to this is skipped, and the line after it is taken as the field.
constexpr char NewLine[] = "NEW";

namespace ListOffset {
// Each list record holds IP 0–16, host name 17–65, version 66–74, user ID 75–83, password 84–92,
// handle 93–125 and a flag byte at 126. The header record reuses the slots of the first four.
constexpr int IpAddress = 0, HostName = 17, OlcpVersion = 66, UserId = 75, Password = 84, Handle = 93,
              NoPresence = 126;
// The header's fields.
constexpr int Date = 0, Version = 17, Signature = 75, Name = 84;
} // namespace ListOffset
constexpr char ListSignature[] = "Account";
constexpr char ListName[] = "List";

void Put(QByteArray &image, int offset, const QByteArray &field)
{
    image.replace(offset, field.size(), field);
}

QString ShortText(const QByteArray &image, int offset, int capacity)
{
    return plat::DecodeShortString(image.constData() + offset, capacity);
}

} // namespace

// letter must be 'A' to 'P'; any other letter indexes past the table.
const AccountFieldSpec &AccountField(char letter)
{
    return AccountFields[size_t(letter - 'A')];
}

bool InFieldList(const QString &fieldList, char letter)
{
    return fieldList.contains(QLatin1Char(letter));
}

// J maps to Sex, K to Age and every other letter to Os, so this is meant only for the capacity-0
// letters.
std::uint8_t &AccountRecord::Code(char letter)
{
    return letter == 'J' ? Sex : letter == 'K' ? Age : Os;
}

std::uint8_t AccountRecord::Code(char letter) const
{
    return letter == 'J' ? Sex : letter == 'K' ? Age : Os;
}

QByteArray AccountRecord::encode() const
{
    // Starts from zeros, so bytes that no field covers stay zero in the file.
    QByteArray image(Size, '\0');
    Put(image, UserIdOffset, plat::EncodeShortString(UserId, UserIdBytes));
    image[LevelOffset] = Level;
    for (const AccountFieldSpec &f : AccountFields) {
        if (f.Capacity == 0)
            image[f.Offset] = char(Code(f.Letter));
        else
            Put(image, f.Offset, plat::EncodeShortBytes(plat::CutCp932(Text(f.Letter), f.Capacity), f.Capacity));
    }
    return image;
}

AccountRecord AccountRecord::decode(const QByteArray &bytes)
{
    // Shorter input is padded with zeros and longer input trimmed, so any byte array decodes; an
    // empty one gives empty texts and zero codes.
    QByteArray image = bytes.left(Size);
    image.append(QByteArray(Size - image.size(), '\0'));
    AccountRecord record;
    record.UserId = ShortText(image, UserIdOffset, UserIdBytes);
    record.Level = image[LevelOffset];
    for (const AccountFieldSpec &f : AccountFields) {
        if (f.Capacity == 0)
            record.Code(f.Letter) = std::uint8_t(image[f.Offset]);
        else
            record.Text(f.Letter) = plat::DecodeShortBytes(image.constData() + f.Offset, f.Capacity);
    }
    return record;
}

QByteArray FieldLine(const AccountRecord &record, char letter)
{
    // Code fields go out as decimal text, e.g. Age 35 as "35".
    if (AccountField(letter).Capacity == 0)
        return QByteArray::number(record.Code(letter));
    return record.Text(letter);
}

void StoreFieldLine(AccountRecord &record, char letter, const QByteArray &line)
{
    const int capacity = AccountField(letter).Capacity;
    if (capacity > 0) {
        // The password is raw bytes, the other fields CP932 text.
        record.Text(letter) = letter == 'D' ? line.left(capacity) : plat::CutCp932(line, capacity);
        return;
    }
    bool ok = false;
    const int value = line.toInt(&ok);
    // A line that is not a number in 0–255 stores 0, e.g. "300" or "abc" both give 0.
    record.Code(letter) = ok && value >= 0 && value <= 255 ? std::uint8_t(value) : 0;
}

// Sends in table order whatever the order of fieldList, e.g. "CA" sends A and then C; stops at the
// first failed send.
bool SendRecord(plat::SOCKET s, const QString &fieldList, const AccountRecord &record)
{
    for (const AccountFieldSpec &f : AccountFields) {
        if (InFieldList(fieldList, f.Letter) && !SendString(s, FieldLine(record, f.Letter) + '\r'))
            return false;
    }
    return true;
}

// Reads in the same table order as SendRecord; fields missing from fieldList keep the values
// record already has.
bool RecvRecord(plat::SOCKET s, const QString &fieldList, AccountRecord &record)
{
    for (const AccountFieldSpec &f : AccountFields) {
        if (!InFieldList(fieldList, f.Letter))
            continue;
        QByteArray line;
        if (!RecvString(s, line) || (line == NewLine && !RecvString(s, line)))
            return false;
        StoreFieldLine(record, f.Letter, line);
    }
    return true;
}

// The peer answers with a user ID line, or "NAK", followed by a level line. record is changed only
// when Saved is returned.
AccountVerdict RecvAccountVerdict(plat::SOCKET s, AccountRecord &record)
{
    QString userId;
    if (!RecvString(s, userId))
        return AccountVerdict::Failed;
    if (userId == QLatin1String("NAK"))
        return AccountVerdict::Refused;
    QByteArray level;
    if (!RecvString(s, level))
        return AccountVerdict::Failed;
    // The user ID names the account's file.
    userId = plat::CutText(userId, AccountRecord::UserIdBytes);
    if (SafeBaseName(userId).isEmpty()) {
        WriteLog(ALPHA, QStringLiteral("*** Account : unusable user ID from the server : ") + EscapeControls(userId));
        return AccountVerdict::Refused;
    }
    record.UserId = userId;
    // An empty level line gives level 0; otherwise only its first byte is kept.
    record.Level = level.isEmpty() ? '\0' : level[0];
    return AccountVerdict::Saved;
}

QString AccountFilePath(const QString &userId)
{
    const QString name = SafeBaseName(userId);
    // An empty path means the user ID yields no usable base name.
    return name.isEmpty() ? QString() : AccClientDirectory + QLatin1Char('/') + name + QStringLiteral(".acc");
}

std::optional<AccountRecord> ReadAccountFile(const QString &path)
{
    plat::RecordFile file(path, AccountRecord::Size);
    QByteArray image;
    // Only record 0 is read; an account file holds one record.
    if (!file.open() || !file.read(0, image))
        return std::nullopt;
    return AccountRecord::decode(image);
}

bool WriteAccountFile(const AccountRecord &record)
{
    const QString path = AccountFilePath(record.UserId);
    // Logged when the user ID gives no path; when saving fails, SaveWholeFile puts its own message
    // here.
    QString error = QStringLiteral("no user ID");
    if (!path.isEmpty() && QDir().mkpath(AccClientDirectory) &&
        plat::SaveWholeFile(path, record.encode(), &error, plat::FileAccess::OwnerOnly))
        return true;
    WriteLog(ALPHA, QStringLiteral("*** Account File : ") + (path.isEmpty() ? error : path + QStringLiteral(" : ") + error));
    return false;
}

// ---- the account list -----------------------------------------------------------

QByteArray AccountListRecord::encode() const
{
    QByteArray image(Size, '\0');
    Put(image, ListOffset::IpAddress, plat::EncodeShortString(IpAddress, 16));
    Put(image, ListOffset::HostName, plat::EncodeShortString(HostName, 48));
    Put(image, ListOffset::OlcpVersion, plat::EncodeShortString(OlcpVersion, 8));
    Put(image, ListOffset::UserId, plat::EncodeShortString(UserId, 8));
    // The password is raw bytes, cut to 8 without regard to characters.
    Put(image, ListOffset::Password, plat::EncodeShortBytes(Password.left(8), 8));
    Put(image, ListOffset::Handle, plat::EncodeShortString(Handle, 32));
    image[ListOffset::NoPresence] = char(NoPresence);
    return image;
}

AccountListRecord AccountListRecord::decode(const QByteArray &bytes)
{
    QByteArray image = bytes.left(Size);
    image.append(QByteArray(Size - image.size(), '\0'));
    AccountListRecord entry;
    entry.IpAddress = ShortText(image, ListOffset::IpAddress, 16);
    entry.HostName = ShortText(image, ListOffset::HostName, 48);
    entry.OlcpVersion = ShortText(image, ListOffset::OlcpVersion, 8);
    entry.UserId = ShortText(image, ListOffset::UserId, 8);
    entry.Password = plat::DecodeShortBytes(image.constData() + ListOffset::Password, 8);
    entry.Handle = ShortText(image, ListOffset::Handle, 32);
    entry.NoPresence = std::uint8_t(image[ListOffset::NoPresence]);
    return entry;
}

QByteArray AccountListHeader()
{
    QByteArray image(AccountListRecord::Size, '\0');
    // The header is a record-sized image carrying the current date, the version text, the
    // signature and the list name.
    Put(image, ListOffset::Date, plat::EncodeShortString(plat::FormatShortDate(QDateTime::currentDateTime()), 16));
    Put(image, ListOffset::Version, plat::EncodeShortString(HeaderVersionText(), 48));
    Put(image, ListOffset::Signature, plat::EncodeShortString(QLatin1String(ListSignature), 8));
    Put(image, ListOffset::Name, plat::EncodeShortString(QLatin1String(ListName), 8));
    return image;
}

bool HasAccountListSignature(const QByteArray &header)
{
    // A header must be exactly one record long and carry the signature; a short file's first
    // record fails here.
    return header.size() == AccountListRecord::Size &&
           plat::DecodeShortBytes(header.constData() + ListOffset::Signature, 8) == ListSignature;
}

std::optional<QList<AccountListRecord>> ReadAccountEntries()
{
    std::lock_guard lock(AccountListLock);
    plat::RecordFile file(AccountListFile, AccountListRecord::Size);
    QByteArray record;
    if (!file.open() || !file.read(0, record) || !HasAccountListSignature(record))
        return std::nullopt;
    QList<AccountListRecord> entries;
    // Record 0 is the header, so entries are records 1 to count−1. One unreadable record fails the
    // whole read rather than giving a partial list.
    for (qint64 i = 1, n = file.count(); i < n; ++i) {
        if (!file.read(i, record))
            return std::nullopt;
        entries.append(AccountListRecord::decode(record));
    }
    return entries;
}

void BindAccountListFile()
{
    std::lock_guard lock(AccountListLock);
    // Every list read and write uses this path, so this must be called first.
    AccountListFile = AccClientDirectory + QStringLiteral("/Account.lst");
}

namespace {

// The whole file in one atomic replace, so that a reader sees the old or the
// new list; under AccountListLock.
bool WriteAccountList(const QByteArray &header, const QList<AccountListRecord> &entries)
{
    QByteArray image = header;
    for (const AccountListRecord &entry : entries)
        image += entry.encode();
    QString error;
    if (!QDir().mkpath(QFileInfo(AccountListFile).path()) ||
        !plat::SaveWholeFile(AccountListFile, image, &error, plat::FileAccess::OwnerOnly)) {
        WriteLog(ALPHA, QStringLiteral("*** Account List File : ") + AccountListFile +
                            (error.isEmpty() ? QString() : QStringLiteral(" : ") + error));
        return false;
    }
    // Plus one for the header record, e.g. 3 entries give a count of 4.
    AccountListCount = int(entries.size()) + 1;
    return true;
}

} // namespace

bool WriteAccountEntries(const QList<AccountListRecord> &entries)
{
    std::lock_guard lock(AccountListLock);
    plat::RecordFile file(AccountListFile, AccountListRecord::Size);
    QByteArray header;
    // An existing header with the signature is kept with its date and version; otherwise a new one
    // is made.
    if (!file.open() || !file.read(0, header) || !HasAccountListSignature(header))
        header = AccountListHeader();
    // The reading handle is closed before the file is replaced.
    file.close();
    return WriteAccountList(header, entries);
}

QList<AccountListRecord> AddAccountEntries(const QString &accFile)
{
    const std::optional<AccountRecord> record = ReadAccountFile(accFile);
    if (!record) {
        WriteLog(ALPHA, QStringLiteral("Account File : not read, skipped : ") + accFile);
        return {};
    }
    // An .acc file whose name does not match the user ID inside it is deleted and contributes
    // nothing.
    if (QFileInfo(accFile).completeBaseName() != record->UserId) {
        QFile::remove(accFile);
        return {};
    }
    AccountListRecord entry;
    entry.UserId = record->UserId;
    entry.Password = record->Text('D');
    entry.Handle = plat::FromCp932(record->Text('C'));
    QList<AccountListRecord> entries;
    std::lock_guard lock(HostListLock);
    // One entry per host list record with this user ID, starting at 1 past the host list's header;
    // with no such host, a single entry without host data is listed.
    for (int i = 1; i < HostListCount; ++i) {
        HostRecord host;
        if (!ReadHostRecord(i, host) || host.UserId != record->UserId)
            continue;
        entry.IpAddress = host.IpAddress;
        entry.HostName = host.HostName;
        entry.OlcpVersion = host.OlcpVersion;
        entries.append(entry);
    }
    if (entries.isEmpty())
        entries.append(entry);
    return entries;
}

bool RebuildAccountListFile()
{
    std::lock_guard lock(AccountListLock);
    QList<AccountListRecord> entries;
    const QDir folder(AccClientDirectory);
    // Hidden and system files are included, so every .acc file in the folder is listed again under
    // a fresh header.
    for (const QString &name : folder.entryList({QStringLiteral("*.acc")}, QDir::Files | QDir::Hidden | QDir::System))
        entries += AddAccountEntries(folder.filePath(name));
    return WriteAccountList(AccountListHeader(), entries);
}

std::optional<StoredAccount> StoreAccount(const AccountRecord &record, const HostRecord &host)
{
    if (!WriteAccountFile(record))
        return std::nullopt;
    std::lock_guard lock(AccountListLock);
    std::optional<QList<AccountListRecord>> entries = ReadAccountEntries();
    // A list that does not read is made anew from the account files, this one included.
    if (!entries && (!RebuildAccountListFile() || !(entries = ReadAccountEntries())))
        return std::nullopt;
    StoredAccount stored;
    const auto found = std::find_if(entries->begin(), entries->end(),
                                     [&](const AccountListRecord &e) { return e.UserId == record.UserId; });
    stored.New = found == entries->end();
    // Index is the 1-based record number in the list file, since record 0 is the header; a new
    // entry gets entries.size() + 1.
    stored.Index = int(found - entries->begin()) + 1;
    if (stored.New)
        entries->append(AccountListRecord());
    AccountListRecord &entry = (*entries)[stored.Index - 1];
    entry.UserId = record.UserId;
    entry.Password = record.Text('D');
    entry.Handle = plat::FromCp932(record.Text('C'));
    if (host.HostListIndex > 0) {
        std::lock_guard hostLock(HostListLock);
        HostRecord listed;
        // The host record is updated only if it still has the host's IP address; the entry then
        // takes that record's address, name and version, else it keeps what it had.
        if (ReadHostRecord(host.HostListIndex, listed) && listed.IpAddress == host.IpAddress) {
            listed.Handle = entry.Handle;
            listed.UserId = record.UserId;
            stored.HostUpdated = WriteHostRecord(host.HostListIndex, listed);
            entry.IpAddress = listed.IpAddress;
            entry.HostName = listed.HostName;
            entry.OlcpVersion = listed.OlcpVersion;
        }
    }
    // The whole list is rewritten even when only one entry changed; failure here discards the
    // result though the account file was already written.
    if (!WriteAccountEntries(*entries))
        return std::nullopt;
    stored.Entry = entry;
    return stored;
}
