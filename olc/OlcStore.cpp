/*
 * Encodes and decodes the 240-byte board records and builds the path of each file in one server's
 * store. It also reads, writes and prepares the board table, each board's index and body file, and
 * the link store. ServerFolder turns names that came from a server into paths: each name is first
 * checked by usableBoardKey or SafeBaseName, then joined and held inside the server folder by
 * inside. The prepare functions call FinishStoreRewrite before they test or create any file.
 * TitleSlots maps message numbers to index records and keeps the index in number order when a
 * message is inserted.
 */
#include "olc/OlcStore.h"

#include "core/BCommon.h"
#include "core/BRegistr.h"
#include "platform/DayDate.h"
#include "platform/FileSave.h"
#include "platform/PairReplace.h"
#include "platform/RecordImage.h"
#include "platform/ShortString.h"

#include <QDateTime>
#include <QDir>

#include <algorithm>

namespace {

namespace O = BoardRecordOffset;
namespace C = BoardRecordCapacity;

// The reserved spans of a board record, kept end to end in Reserved.
struct Span {
    // offset is the byte position in the record; width is how many bytes of Reserved go there.
    int offset, width;
};
// These are the gaps between the named fields: 128-131 between BoardNumber (124) and TopBias
// (132), 136-143 between TopBias and LastPost (144), and 152-239 after the 8-byte LastPost up to
// Size.
constexpr Span ReservedSpans[] = {{128, 4}, {136, 8}, {152, 88}};
// The sum of the span widths, 100: the length of Reserved after decode and in a new header. It
// must follow ReservedSpans when that changes.
constexpr int ReservedBytes = 4 + 8 + 88;

std::uint8_t GetByte(const QByteArray &image, int offset)
{
    return static_cast<std::uint8_t>(image[offset]);
}

// Sets *error only when the caller passed one, and returns false so a caller can write return
// Fail(...).
bool Fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// The names of the server's own files, which no board key may take. The work
// files of a rewrite are named WorkName; an older version kept them beside the
// store's files, not in the work folder.
constexpr char LinkName[] = "OlcLink";
constexpr char WorkName[] = "Work$$$$";

// Zero-padded to width digits; a longer number keeps all its digits, so two
// messages never share a file name.
QString NumberText(qint64 number, int width)
{
    // NumberText(42, 5) gives "00042"; NumberText(123456, 5) gives "123456", since rightJustified
    // without truncation keeps the longer text.
    return QString::number(number).rightJustified(width, QLatin1Char('0'));
}

// Writes a record file whole through a temporary renamed over the old file;
// for its owner only, as board passwords are among the records.
bool WriteRecordsAtomically(const QString &path, const QByteArray &images, QString *error)
{
    QString reason;
    if (!plat::SaveWholeFile(path, images, &reason, plat::FileAccess::OwnerOnly))
        return Fail(error, path + QStringLiteral(": ") + reason);
    return true;
}

} // namespace

QByteArray BoardRecord::encode() const
{
    // Starts all zero, so any byte that no field below covers is written as zero.
    QByteArray image(Size, '\0');
    plat::PutField(image, O::BoardKey, plat::EncodeShortString(BoardKey, C::BoardKey));
    plat::PutField(image, O::BoardName, plat::EncodeShortString(BoardName, C::BoardName));
    plat::PutField(image, O::BoardPassword, plat::EncodeShortBytes(BoardPassword, C::BoardPassword));
    image[O::ReadOnly] = static_cast<char>(ReadOnly);
    plat::PutLE<qint32>(image, O::ReadPtr, ReadPtr);
    plat::PutLE<qint32>(image, O::MsgNum, MsgNum);
    plat::PutLE<qint32>(image, O::TopMsg, TopMsg);
    image[O::Level] = static_cast<char>(Level);
    image[O::TextPriority] = static_cast<char>(TextPriority);
    image[O::HasPassword] = static_cast<char>(HasPassword);
    plat::PutField(image, O::ParentKey, plat::EncodeShortString(ParentKey, C::ParentKey));
    plat::PutLE<qint32>(image, O::BoardNumber, BoardNumber);
    plat::PutLE<qint32>(image, O::TopBias, TopBias);
    plat::PutLE<double>(image, O::LastPost, LastPost);
    // from walks through Reserved: the spans take its bytes 0-3, 4-11 and 12-99. A shorter
    // Reserved, such as the empty one of a default record, is zero-padded per span, and bytes past
    // 100 are dropped.
    int from = 0;
    for (const Span &span : ReservedSpans) {
        plat::PutField(image, span.offset, Reserved.mid(from, span.width).leftJustified(span.width, '\0'));
        from += span.width;
    }
    return image;
}

BoardRecord BoardRecord::decode(const QByteArray &bytes)
{
    // Cut to Size and zero-filled, so every offset read below lies inside the image, whatever the
    // length of bytes.
    const QByteArray image = bytes.left(Size).leftJustified(Size, '\0');
    BoardRecord r;
    r.BoardKey = plat::DecodeShortString(image.constData() + O::BoardKey, C::BoardKey);
    r.BoardName = plat::DecodeShortString(image.constData() + O::BoardName, C::BoardName);
    r.BoardPassword = plat::DecodeShortBytes(image.constData() + O::BoardPassword, C::BoardPassword);
    r.ReadOnly = GetByte(image, O::ReadOnly);
    r.ReadPtr = plat::GetLE<qint32>(image, O::ReadPtr);
    r.MsgNum = plat::GetLE<qint32>(image, O::MsgNum);
    r.TopMsg = plat::GetLE<qint32>(image, O::TopMsg);
    r.Level = GetByte(image, O::Level);
    r.TextPriority = GetByte(image, O::TextPriority);
    r.HasPassword = GetByte(image, O::HasPassword);
    r.ParentKey = plat::DecodeShortString(image.constData() + O::ParentKey, C::ParentKey);
    r.BoardNumber = plat::GetLE<qint32>(image, O::BoardNumber);
    r.TopBias = plat::GetLE<qint32>(image, O::TopBias);
    r.LastPost = plat::GetLE<double>(image, O::LastPost);
    // The three spans are appended in the same order encode lays them out. Reserved is therefore
    // always 100 bytes here, and decode then encode gives back the same 240 bytes.
    for (const Span &span : ReservedSpans)
        r.Reserved += image.mid(span.offset, span.width);
    return r;
}

namespace olc {

BoardRecord MakeBoardHeader()
{
    BoardRecord header;
    // The short string keeps the first 8 bytes of the date ("yyyy/MM/").
    header.BoardKey = plat::FormatShortDate(QDateTime::currentDateTime());
    header.BoardName = HeaderVersionText();
    // Filled explicitly so a fresh header writes 100 zero bytes through the same path as a decoded
    // one.
    header.Reserved = QByteArray(ReservedBytes, '\0');
    return header;
}

// ---- file names ------------------------------------------------------------

ServerFolder::ServerFolder(const QString &olcName) : olcName_(SafeBaseName(olcName))
{
    // An unsafe name or an empty OlcClientDirectory leaves folder_ empty. valid() is then false
    // and every path function returns an empty text.
    if (!olcName_.isEmpty() && !OlcClientDirectory.isEmpty())
        folder_ = QDir::cleanPath(OlcClientDirectory + QLatin1Char('/') + olcName_) + QLatin1Char('/');
}

QString ServerFolder::inside(const QString &relative) const
{
    if (!valid())
        return {};
    // cleanPath resolves "." and "..", so a join that climbs out of folder_ fails the prefix test.
    // Since folder_ ends in "/", a sibling folder whose name starts with the same text fails as
    // well.
    const QString path = QDir::cleanPath(folder_ + relative);
    // Safe names cannot climb out; this guards the joins themselves.
    return path.startsWith(folder_) ? path : QString();
}

bool ServerFolder::usableBoardKey(const QString &key) const
{
    // A key equal to olcName would make its index <OLC>.dat the board table itself. The other
    // names would collide with the link store or the work files.
    return !SafeBaseName(key).isEmpty() && key != olcName_ && key != QLatin1String(LinkName) &&
           key != QLatin1String(WorkName) && key != QLatin1String(plat::PairWorkFolder);
}

QString ServerFolder::boardTable() const
{
    return inside(olcName_ + QStringLiteral(".dat"));
}

QString ServerFolder::boardIndex(const QString &key) const
{
    return usableBoardKey(key) ? inside(key + QStringLiteral(".dat")) : QString();
}

QString ServerFolder::boardFolder(const QString &key) const
{
    // inside drops the trailing slash, so it is appended again.
    return usableBoardKey(key) ? inside(key) + QLatin1Char('/') : QString();
}

QString ServerFolder::boardText(const QString &key) const
{
    return usableBoardKey(key) ? inside(key + QLatin1Char('/') + key + QStringLiteral(".txt")) : QString();
}

QString ServerFolder::flatLog(const QString &key) const
{
    return usableBoardKey(key) ? inside(key + QLatin1Char('/') + key + QStringLiteral(".log")) : QString();
}

QString ServerFolder::attachment(const QString &key, qint64 number, const QString &fileName) const
{
    // A negative number is refused so the five-digit prefix never starts with a minus sign.
    if (!usableBoardKey(key) || SafeBaseName(fileName).isEmpty() || number < 0)
        return {};
    // For key "News", number 7 and file "a.zip" this gives News/00007_a.zip.
    return inside(key + QLatin1Char('/') + NumberText(number, 5) + QLatin1Char('_') + fileName);
}

QString ServerFolder::linkIndex() const
{
    return inside(QLatin1String(LinkName) + QStringLiteral(".dat"));
}

QString ServerFolder::linkFolder() const
{
    // valid() is checked here because otherwise appending "/" would turn the empty result of an
    // invalid folder into "/".
    return valid() ? inside(QLatin1String(LinkName)) + QLatin1Char('/') : QString();
}

QString ServerFolder::linkText() const
{
    return inside(QLatin1String(LinkName) + QLatin1Char('/') + QLatin1String(LinkName) + QStringLiteral(".txt"));
}

QString ServerFolder::linkAttachment(const QString &linkKey, qint64 number, int depth, const QString &fileName) const
{
    // linkKey only prefixes a file name, so a safe base name is enough. For "L1", 12, depth 3 and
    // "f.txt" the result is OlcLink/L1_00012_003_f.txt.
    if (SafeBaseName(linkKey).isEmpty() || SafeBaseName(fileName).isEmpty() || number < 0 || depth < 0)
        return {};
    return inside(QLatin1String(LinkName) + QLatin1Char('/') + linkKey + QLatin1Char('_') + NumberText(number, 5) +
                  QLatin1Char('_') + NumberText(depth, 3) + QLatin1Char('_') + fileName);
}

QString ServerFolder::work(const char *extension) const
{
    // All four work files share one base name in the work folder and differ only by extension.
    return inside(QLatin1String(plat::PairWorkFolder) + QLatin1Char('/') + QLatin1String(WorkName) +
                  QLatin1String(extension));
}

QString ServerFolder::workIndex() const
{
    return work(".dat");
}

QString ServerFolder::workText() const
{
    return work(".txt");
}

QString ServerFolder::workLog() const
{
    return work(".log");
}

QString ServerFolder::workIntent() const
{
    return work(".job");
}

// ---- the board table -------------------------------------------------------

bool LoadBoardTable(const QString &path, std::vector<BoardRecord> &records, QString *error)
{
    // Cleared first, so a missing table leaves records empty, and a read failure leaves only the
    // records read before it.
    records.clear();
    plat::RecordFile table(path, BoardRecord::Size);
    if (!table.exists())
        return true;
    if (!table.open())
        return Fail(error, table.errorString());
    // At most 51 records (the header and MaxBoards boards); any further records in the file are
    // not read.
    const qint64 count = std::min<qint64>(table.count(), MaxBoards + 1);
    QByteArray image;
    for (qint64 i = 0; i < count; ++i) {
        if (!table.read(i, image))
            return Fail(error, table.errorString());
        records.push_back(BoardRecord::decode(image));
    }
    return true;
}

bool SaveBoardTable(const QString &path, const std::vector<BoardRecord> &boards, QString *error)
{
    QByteArray header;
    {
        plat::RecordFile table(path, BoardRecord::Size);
        // The table must already exist and hold record 0, else the save fails and nothing is
        // written.
        if (!table.open() || !table.read(0, header))
            return Fail(error, path + QStringLiteral(": ") + table.errorString());
    }
    // Starts at 1, so boards[0] is never used. With one or no element, only the old header is
    // written.
    for (size_t i = 1; i < boards.size(); ++i)
        header += boards[i].encode();
    // The file gets exactly these bytes, so records of the old file past the new count are gone.
    return WriteRecordsAtomically(path, header, error);
}

bool WriteBoardTable(const ServerFolder &server, const std::vector<BoardRecord> &records, QString *error)
{
    if (!server.valid())
        return Fail(error, QStringLiteral("unusable OLC name"));
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(server.path()))
        return Fail(error, server.path() + QStringLiteral(": cannot create the folder"));
    QByteArray images;
    for (const BoardRecord &record : records)
        images += record.encode();
    // Unlike SaveBoardTable, records[0] is written too, as the header.
    if (!WriteRecordsAtomically(server.boardTable(), images, error))
        return false;
    // A board folder that cannot be made now is made again when its body file is.
    for (size_t i = 1; i < records.size(); ++i) {
        const QString folder = server.boardFolder(records[i].BoardKey);
        if (!folder.isEmpty())
            QDir().mkpath(folder);
    }
    return true;
}

bool FinishStoreRewrite(const ServerFolder &server, QString *error)
{
    if (!server.valid())
        return true;
    // The intent file in the store's own folder is finished first, then the one in the work
    // folder. && stops at the first rewrite still pending, with *error set.
    return plat::FinishPairReplace(server.path() + QLatin1String(WorkName) + QStringLiteral(".job"), server.path(),
                                   error) &&
           plat::FinishPairReplace(server.workIntent(), server.path(), error);
}

bool PrepareBoardFiles(const ServerFolder &server, const BoardRecord &board, QString *error)
{
    const QString indexPath = server.boardIndex(board.BoardKey);
    const QString textPath = server.boardText(board.BoardKey);
    if (indexPath.isEmpty() || textPath.isEmpty())
        return Fail(error, QStringLiteral("unusable board key: ") + board.BoardKey);
    // Done before any existence check below, so those checks see the files the finished rewrite
    // leaves behind.
    if (!FinishStoreRewrite(server, error))
        return false;
    // The board folder lies inside the server folder: making it makes both.
    if (!QDir().mkpath(server.boardFolder(board.BoardKey)))
        return Fail(error, server.boardFolder(board.BoardKey) + QStringLiteral(": cannot create the folder"));
    plat::RecordFile index(indexPath, MessageRecord::Size);
    // An existing index is left as it is, header included; only a missing one is created with its
    // header in record 0.
    if (!index.exists() && !(index.create() && index.write(0, MakeHeaderRecord(board.BoardName).encode())))
        return Fail(error, index.errorString());
    QString failure;
    if (!plat::EnsureFileExists(textPath, &failure))
        return Fail(error, textPath + QStringLiteral(": ") + failure);
    return true;
}

bool PrepareLinkStore(const ServerFolder &server, QString *error)
{
    if (!server.valid() || !QDir().mkpath(server.linkFolder()))
        return Fail(error, server.linkFolder() + QStringLiteral(": cannot create the folder"));
    // Done after the link folder is made but before the link index and text are tested.
    if (!FinishStoreRewrite(server, error))
        return false;
    plat::RecordFile index(server.linkIndex(), MessageRecord::Size);
    if (!index.exists() &&
        !(index.create() && index.write(0, MakeHeaderRecord(QStringLiteral("Link Access Data")).encode())))
        return Fail(error, index.errorString());
    QString failure;
    if (!plat::EnsureFileExists(server.linkText(), &failure))
        return Fail(error, server.linkText() + QStringLiteral(": ") + failure);
    return true;
}

qint64 FindRecordOfNumber(const plat::RecordFile &index, qint64 number, qint64 hint)
{
    QByteArray image;
    // holds reads record r into the shared image; a failed read counts as not holding the number.
    const auto holds = [&](qint64 r) { return index.read(r, image) && MessageRecord::decode(image).Number == number; };
    // A hint below 1 skips straight to the search; record 0, the header, is never matched.
    if (hint >= 1 && holds(hint))
        return hint;
    // Searches backwards, so when two records hold the number, the later one is returned.
    for (qint64 r = index.count() - 1; r >= 1; --r) {
        if (holds(r))
            return r;
    }
    // 0 is the header's record, so it can also mean that no record holds the number.
    return 0;
}

bool StoreBodyPlace(plat::RecordFile &index, qint64 record, qint64 number, std::int32_t start, std::int32_t bytes)
{
    QByteArray image;
    // The number is checked again so the write never lands on a record that now holds another
    // message.
    if (record < 1 || !index.read(record, image) || MessageRecord::decode(image).Number != number)
        return false;
    // Writes straight into the read image, leaving every other field as it was.
    qToLittleEndian(start, image.data() + MessageRecordOffset::Start);
    qToLittleEndian(bytes, image.data() + MessageRecordOffset::Bytes);
    return index.write(record, image);
}

// ---- title slots -----------------------------------------------------------

int TitleSlots::SlotOf(qint64 number, qint64 topMsg)
{
    // With topMsg 100: number 100 gives slot 1, 2099 gives 2000, while 2100 and 99 fall outside
    // and give -1.
    const qint64 k = number - topMsg + 1;
    return k >= 1 && k <= MaxSlot ? static_cast<int>(k) : -1;
}

bool TitleSlots::load(const plat::RecordFile &index, qint64 topMsg)
{
    Slot.fill(0);
    LastSlot = 0;
    const qint64 count = index.count();
    // An empty file has no header; more records than INT32_MAX would not fit NextRecord.
    if (count < 1 || count > INT32_MAX)
        return false;
    // The next free record number, the one an append would take.
    NextRecord = static_cast<std::int32_t>(count);
    QByteArray image;
    for (qint64 r = 1; r < count; ++r) {
        if (!index.read(r, image))
            return false;
        const int k = SlotOf(MessageRecord::decode(image).Number, topMsg);
        if (k > 0) {
            // When two records hold the same number, the later record takes the slot.
            Slot[k] = static_cast<std::int32_t>(r);
            LastSlot = std::max(LastSlot, k);
        }
    }
    return true;
}

bool TitleSlots::store(plat::RecordFile &index, int k, const MessageRecord &record)
{
    if (k < 1 || k > MaxSlot)
        return false;
    if (Slot[k] == 0) {
        int m = k + 1;
        // Finds the nearest used slot above k, whose record the new message must precede.
        while (m <= LastSlot && Slot[m] == 0)
            ++m;
        if (m <= LastSlot) {
            // Make room in number order: the records from the next used slot's
            // on move one place towards the end.
            QByteArray image;
            // Copies from the last record down so that no record is overwritten before it is
            // moved. With Slot[m] = 5 and NextRecord = 8, records 7, 6 and 5 go to 8, 7 and 6, and
            // record 5 is free for k.
            for (qint64 r = NextRecord - 1; r >= Slot[m]; --r) {
                if (!index.read(r, image) || !index.write(r + 1, image))
                    return false;
            }
            Slot[k] = Slot[m];
            // Every used slot from m on, m included, now points one record further on.
            for (int j = m; j <= LastSlot; ++j) {
                if (Slot[j] > 0)
                    ++Slot[j];
            }
        } else {
            // No used slot lies above k, so the record is appended at the end.
            Slot[k] = NextRecord;
            LastSlot = k;
        }
        // A new slot adds one record to the index, inserted or appended.
        ++NextRecord;
    }
    // When the slot was already in use, this overwrites its record in place.
    return index.write(Slot[k], record.encode());
}

} // namespace olc
