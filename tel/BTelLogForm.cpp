// The TEL log window and the operations on a whole pair behind it: reading
// records in bulk, the erase mark, compaction and the check of another pair.
#include "tel/BTelLog.h"

#include "core/BCommon.h"
#include "core/BLookup.h"
#include "core/BPasswrd.h"
#include "core/BRegistr.h"
#include "core/RichView.h"
#include "core/ScrollImage.h"
#include "platform/DayDate.h"
#include "platform/FileSave.h"
#include "platform/ModifierKey.h"
#include "platform/PairReplace.h"
#include "platform/RecordFile.h"
#include "platform/ShortString.h"
#include "platform/WinMessages.h"
#include "platform/WinSock.h"
#include "tel/BRecvTel.h"
#include "tel/BTelServ.h"
#include "ui_BLookup.h"
#include "ui_BTelLog.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QSet>
#include <QShowEvent>
#include <QStatusBar>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <sys/stat.h>

// The one TEL log window other code reaches through this pointer; the destructor sets it back to
// null only while it still points at the window being destroyed.
TBTelLogForm *BTelLogForm = nullptr;
// Taken shared by StoreTel and exclusively through PairLocks below, for a pair in the TEL folder.
std::shared_mutex TelStoreGate;

namespace {

namespace O = MessageRecordOffset;
// Record n of a record file starts at byte n * RecordSize; record 0 is the header, so a file of k
// whole records holds k - 1 TELs.
constexpr int RecordSize = MessageRecord::Size;
// Records read at once when a search or compaction walks the whole log.
constexpr qint64 ScanChunk = 4096;

// The Update button's text is also its action: UpdateButtonClick compares against these strings,
// so changing one changes which branch runs.
constexpr char UpdateCaption[] = "Update";
constexpr char ViewCaption[] = "View";
constexpr char BackCaption[] = "Back";
constexpr char PrintCaption[] = "Print";
constexpr char ReadCaption[] = "Read";
constexpr char ListCaption[] = "List";
// Shown in the Type column of an erased row; OpenReader recognises an erased row by this very text
// in the grid cell.
constexpr char ErasedText[] = "<<Erased>>";
// Shown in the FileName column instead of the file name when the record's HtmlFlag is set.
constexpr char HtmlDocText[] = "<<HTML DOC>>";
constexpr char NothingMoreText[] = "... Nothing More TEL ...";
// Base name of all three work files (".dat", ".txt", ".job") that TelLogWorkFile builds.
constexpr char WorkName[] = "Work$$$$";

// Order of the grid's columns, which must match the header labels in FormCreate and the order of
// RowTexts; OpenReader and ReaderHead read cells by these indexes.
enum Column { NumberColumn, TypeColumn, AddressColumn, HandleColumn, DateColumn, StartColumn, BytesColumn, FileColumn };

// Stores the reason only when the caller passed somewhere to keep it, and returns false so that a
// caller can end with "return Fail(...)".
bool Fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return false;
}

// Reads only the Title field out of a raw record image, so compaction can test titles without
// decoding the whole record.
QByteArray TitleBytes(const char *image)
{
    return plat::DecodeShortBytes(image + O::Title, MessageRecordCapacity::Title);
}

// Integer fields in a record image are little-endian whatever the host's byte order.
qint32 ReadInt(const char *image, int offset)
{
    return qFromLittleEndian<qint32>(image + offset);
}

// Patches an integer field of a raw image in place, little-endian, as ReadInt reads it.
void WriteInt(char *image, int offset, qint32 value)
{
    qToLittleEndian<qint32>(value, image + offset);
}

// The gate and both locks of the pair in use, in their order; the gate alone
// for another pair in the TEL folder, whose received files it shares; none
// for a pair elsewhere.
class PairLocks {
public:
    // Locks are deferred and then taken in the fixed order gate, text, data, the same order every
    // other holder uses. Members are destroyed in reverse order, so the data lock goes first and
    // the gate last.
    explicit PairLocks(const TelLogPair &pair)
        : gate_(TelStoreGate, std::defer_lock), text_(TelTextLock, std::defer_lock), data_(TelDataLock, std::defer_lock)
    {
        // A pair outside the TEL folder shares neither received files nor the files in use, so it
        // takes no lock at all.
        if (!pair.inTelFolder())
            return;
        gate_.lock();
        // Another pair in the TEL folder only needs the gate, so that no received file takes a
        // name while its files are being deleted.
        if (!pair.inUse())
            return;
        text_.lock();
        data_.lock();
    }

private:
    // Exclusive lock on the shared gate; StoreTel's shared holds wait until it is released.
    std::unique_lock<std::shared_mutex> gate_;
    std::unique_lock<std::recursive_mutex> text_, data_;
};

// The first record index from `from` toward `to` (both included, either
// direction) whose image matches; -1 when none does. Reads in chunks.
qint64 FindTelRecord(const TelLogPair &pair, qint64 from, qint64 to, const std::function<bool(const char *)> &match)
{
    // Reads records straight from the file on every call, so it sees what was stored after the
    // page was filled.
    QFile file(pair.dataFile());
    // An index below 1 would reach the header record, so it yields -1.
    if (from < 1 || to < 1 || !file.open(QIODevice::ReadOnly))
        return -1;
    // Step +1 searches toward higher indexes, -1 toward lower ones.
    const int step = from <= to ? 1 : -1;
    for (qint64 i = from; step > 0 ? i <= to : i >= to;) {
        // Each pass covers at most ScanChunk records ending or starting at i. Backward from 10 to
        // 1: lo = max(1, 10 - 4095) = 1 and hi = 10. Forward from 5 to 10000: lo = 5 and hi =
        // min(10000, 4100) = 4100, and the next pass starts at 4101.
        const qint64 lo = step > 0 ? i : std::max(to, i - ScanChunk + 1);
        const qint64 hi = step > 0 ? std::min(to, i + ScanChunk - 1) : i;
        if (!file.seek(lo * RecordSize))
            return -1;
        // Near the end of the file the read can return fewer bytes; got counts only the whole
        // records that came back.
        const QByteArray block = file.read((hi - lo + 1) * RecordSize);
        const qint64 got = block.size() / RecordSize;
        // Scans the block in the search direction; j - lo < got skips indexes the short read did
        // not cover, so a range past the end of the file finds nothing there.
        for (qint64 j = step > 0 ? lo : hi; step > 0 ? j <= hi : j >= lo; j += step)
            if (j - lo < got && match(block.constData() + (j - lo) * RecordSize))
                return j;
        // The next chunk begins just beyond the one scanned, on the side the search is heading.
        i = step > 0 ? hi + 1 : lo - 1;
    }
    return -1;
}

// WaitingTels is changed by StoreTel on other threads, so it is read under WaitingTelsLock.
qint32 WaitingCount()
{
    std::lock_guard lock(WaitingTelsLock);
    return WaitingTels;
}

// Grid texts of a record.
QStringList RowTexts(const MessageRecord &r)
{
    // A Stay or serial record prefixes its address with the user ID and " : ", which ReaderHead
    // splits on later.
    QString address = plat::inet_ntoa(r.Address);
    if (r.Flags & (MessageRecord::StayFlag | MessageRecord::SerialFlag))
        address = r.UserId + QStringLiteral(" : ") + address;
    // DateTime is stored as a day-date number and converted here for display.
    const QDateTime when = plat::FromDayDate(r.DateTime);
    // Number, Start and Bytes are zero-padded to fixed widths (5, 9, 9 digits). An erased record
    // shows ErasedText instead of its title, and an HTML TEL shows HtmlDocText instead of its file
    // name.
    return {IntToZeroStr(r.Number, 5),
            r.Erased ? QLatin1String(ErasedText) : r.Title,
            address,
            r.Handle,
            plat::FormatShortDate(when) + QLatin1Char(' ') + plat::FormatLongTime(when),
            IntToZeroStr(r.Start, 9),
            IntToZeroStr(r.Bytes, 9),
            (r.Flags & MessageRecord::HtmlFlag) ? QLatin1String(HtmlDocText) : r.FileName};
}

// The reader view's header, from a grid row's texts. A Stay row shows its
// address without the user ID, and the user ID and handle below a line.
QString ReaderHead(const QStringList &c)
{
    // Lines end in CR LF, as the reader view expects.
    const QString crlf = QStringLiteral("\r\n");
    const QString separator = QStringLiteral(" : ");
    // Stay is found from the Type cell. An erased Stay row shows ErasedText there, so it takes the
    // plain branch and its address cell is shown whole, user ID prefix included.
    const bool stay = c[TypeColumn].contains(QLatin1String("Stay"));
    QString head = QStringLiteral("Number   : ") + c[NumberColumn] + crlf + QStringLiteral("Type     : ") + c[TypeColumn] + crlf;
    if (stay)
        head += QStringLiteral("IP Addr  : ") + c[AddressColumn].section(separator, 1) + crlf;
    else
        head += QStringLiteral("IP Addr  : ") + c[AddressColumn] + crlf + QStringLiteral("Handle   : ") + c[HandleColumn] + crlf;
    head += QStringLiteral("DateTime : ") + c[DateColumn] + crlf + QStringLiteral("Bytes    : ") + c[BytesColumn];
    // For a Stay row, the user ID and handle come after a 50-dash line, below the byte count.
    if (stay)
        head += crlf + QString(50, QLatin1Char('-')) + crlf + QStringLiteral("User ID  : ") +
                c[AddressColumn].section(separator, 0, 0) + crlf + QStringLiteral("Handle   : ") + c[HandleColumn];
    return head;
}

// ---- compaction ------------------------------------------------------------------

// A file of a replacement of a pair in its folder: the work files that
// become the pair (".dat", ".txt") and the intent file beside them (".job"),
// in the folder's work folder, where no received file can land.
QString TelLogWorkFile(const TelLogPair &pair, const char *extension)
{
    // With folder "/logs" the intent file is "/logs/" + PairWorkFolder + "/Work$$$$.job", beside
    // the two work files.
    return pair.folder + QLatin1Char('/') + QLatin1String(plat::PairWorkFolder) + QLatin1Char('/') +
           QLatin1String(WorkName) + QLatin1String(extension);
}

// Writes the kept records and bodies of a pair into its work files and
// replaces the pair by them, both files or neither.
class Compactor {
public:
    // replace_ is bound to the pair's own folder and an intent file in its work folder. That is
    // what lets FinishTelLogReplace complete or undo this run after a kill.
    Compactor(const TelLogPair &pair, TelLogCompaction &result)
        : pair_(pair), result_(result), data_(pair.dataFile()), text_(pair.textFile()),
          replace_(TelLogWorkFile(pair, ".job"), pair.folder)
    {
    }

    bool Run(QString *error)
    {
        // Both sources must open. The reported reason comes from whichever of the two failed
        // first.
        if (!data_.open(QIODevice::ReadOnly) || !text_.open(QIODevice::ReadOnly))
            return Fail(error, data_.isOpen() ? text_.errorString() : data_.errorString());
        // The data work file is staged first. When that fails the text file is never staged,
        // workText_ stays null, and the error has already been written by stage.
        workData_ = replace_.stage(pair_.dataFile(), TelLogWorkFile(pair_, ".dat"), error);
        workText_ = workData_ ? replace_.stage(pair_.textFile(), TelLogWorkFile(pair_, ".txt"), error) : nullptr;
        if (!workText_)
            return false;
        // Measured once. For the pair in use the text lock is held, so no store can grow the file
        // during the run.
        textSize_ = text_.size();
        // first is the index of the chunk's first record. The loop ends when less than one whole
        // record comes back, so a trailing partial record is left out of the new pair.
        for (qint64 first = 0;; first += ScanChunk) {
            QByteArray block = data_.read(ScanChunk * RecordSize);
            if (block.size() < RecordSize)
                break;
            // Every whole record of the chunk is handed to Take in file order, header first. Any
            // failure ends the run before commit, leaving the pair untouched.
            for (qint64 k = 0; k + RecordSize <= block.size(); k += RecordSize)
                if (!Take(first + k / RecordSize, block.data() + k, error))
                    return false;
        }
        // An error in the read loop is reported apart from a plain end of file.
        if (data_.error() != QFile::NoError)
            return Fail(error, data_.errorString());
        // written_ counts the header too. An empty record file writes nothing, and max keeps kept
        // at 0 rather than -1.
        result_.kept = std::max<qint64>(0, written_ - 1);
        // The source files are closed before commit puts the work files in their place.
        data_.close();
        text_.close();
        return replace_.commit(error);
    }

    // The received files of erased file TELs that no kept TEL names (a name
    // an erased TEL freed can have been taken again): only plain names, only
    // regular files.
    void DeleteErasedFiles() const
    {
        // A name can appear more than once when several erased TELs named it; removing an already
        // removed file does nothing.
        for (const QString &name : erasedFiles_) {
            const QFileInfo info(pair_.folder + QLatin1Char('/') + name);
            // A name still used by a kept TEL, anything not a regular file, and symbolic links are
            // all left alone.
            if (!keptFiles_.contains(name) && info.isFile() && !info.isSymLink())
                QFile::remove(info.filePath());
        }
    }

private:
    bool Take(qint64 index, char *image, QString *error)
    {
        const QByteArray title = TitleBytes(image);
        // The header record always stays record 0.
        if (index > 0 && image[O::Erased]) {
            // An erased record is not written to the work files, and its body is not copied, so
            // the new text file drops it too.
            Drop(index, title, image);
            return true;
        }
        // Only text TELs, recognised by "<<Text>>" in the title, own a body in the text file. A
        // failure to copy aborts the whole compaction.
        if (title.contains("<<Text>>") && !CopyBody(image, error))
            return false;
        // Every kept file TEL protects its name, so an erased TEL naming the same file cannot get
        // it deleted.
        if (image[O::Flags] & MessageRecord::FileFlag)
            keptFiles_.insert(plat::DecodeShortString(image + O::FileName, MessageRecordCapacity::FileName));
        // Renumbered to its new index, so a record's Number stays equal to its index; the header
        // gets 0.
        WriteInt(image, O::Number, static_cast<qint32>(written_));
        // Written at the current end of the work data file, so each record lands at index
        // written_.
        if (!plat::WriteAll(*workData_, image, RecordSize))
            return Fail(error, workData_->errorString());
        ++written_;
        return true;
    }

    void Drop(qint64 index, const QByteArray &title, const char *image)
    {
        // Only received file TELs own a file in the folder, so sent file TELs never cause a
        // deletion.
        if (title.contains("Recv  <<File>>")) {
            // Only a name that SafeBaseName accepts can be deleted; an empty result is ignored.
            const QString name = SafeBaseName(MessageRecord::decode(QByteArray(image, RecordSize)).FileName);
            if (!name.isEmpty())
                erasedFiles_.append(name);
        }
        // Counts what the pointer and the unread count lose. With TelegPointer 10 and erased
        // received records 3 and 12: beforePointer is 1 and unread is 1, and CompactTelLog then
        // sets the pointer to 9.
        if (TelegPointer > index)
            ++result_.beforePointer;
        else if (title.startsWith("Recv"))
            ++result_.unread;
    }

    // Copies the part of the body that lies inside the text file; a record
    // pointing outside keeps only that part (Bytes shrinks to it).
    bool CopyBody(char *image, QString *error)
    {
        // Both ends are clamped into the text file. With a text size of 1000, Start 900 and Bytes
        // 300 give 900..1000, so Bytes becomes 100. With Start -5 and Bytes 10 the result is 0..5.
        const qint64 start = std::clamp<qint64>(ReadInt(image, O::Start), 0, textSize_);
        const qint64 end = std::clamp<qint64>(qint64(ReadInt(image, O::Start)) + ReadInt(image, O::Bytes), start, textSize_);
        // Start and Bytes are 32-bit fields, so a body that would end beyond qint32's range stops
        // the compaction.
        if (offset_ + (end - start) > std::numeric_limits<qint32>::max())
            return Fail(error, QStringLiteral("TEL text file is full : ") + workText_->fileName());
        // Bodies mostly follow one another: reading on keeps the read buffer.
        if (text_.pos() != start && !text_.seek(start))
            return Fail(error, text_.errorString());
        // Copied in pieces of at most MaxTelBody bytes, so a large body never sits in memory
        // whole.
        for (qint64 left = end - start; left > 0;) {
            const QByteArray piece = text_.read(std::min<qint64>(left, MaxTelBody));
            // An empty read means the file ended before the measured size, and is reported as a
            // failure.
            if (piece.isEmpty())
                return Fail(error, QStringLiteral("short read : ") + text_.fileName());
            if (!plat::WriteAll(*workText_, piece.constData(), piece.size()))
                return Fail(error, workText_->errorString());
            left -= piece.size();
        }
        // The body now starts at the next free byte of the new text file, and Bytes holds the part
        // actually copied.
        WriteInt(image, O::Start, static_cast<qint32>(offset_));
        WriteInt(image, O::Bytes, static_cast<qint32>(end - start));
        // offset_ moves past the body, so the kept bodies lie one after another.
        offset_ += end - start;
        return true;
    }

    // Held by reference: a Compactor must not outlive the pair and result it was built with.
    const TelLogPair &pair_;
    TelLogCompaction &result_;
    QFile data_, text_;
    plat::PairReplace replace_;
    QFile *workData_ = nullptr, *workText_ = nullptr;
    // offset_ is the next free byte of the new text file; written_ is the number of records
    // written, header included.
    qint64 textSize_ = 0, offset_ = 0, written_ = 0;
    QStringList erasedFiles_;
    QSet<QString> keptFiles_;
};

} // namespace

// ---- the pair ----------------------------------------------------------------------

bool TelBodyInside(const MessageRecord &record, qint64 textSize)
{
    // The sum is taken in 64 bits, so a large Start plus Bytes cannot wrap around and appear to
    // fit.
    return record.Start >= 0 && record.Bytes >= 0 && record.Bytes <= MaxTelBody &&
           qint64(record.Start) + record.Bytes <= textSize;
}

QString TelLogPair::dataFile() const
{
    return folder + QLatin1Char('/') + name + QStringLiteral(".dat");
}

QString TelLogPair::textFile() const
{
    return folder + QLatin1Char('/') + name + QStringLiteral(".txt");
}

// The folder is compared by what it is, not how it is spelt: reached through
// a symbolic link it is still the folder of the pair in use.
bool TelLogPair::inUse() const
{
    // Same file name as the pair in use, and a folder that is the same folder on disk.
    return QFileInfo(dataFile()).fileName() == QFileInfo(TelDataFile()).fileName() && inTelFolder();
}

bool TelLogPair::inTelFolder() const
{
    struct stat mine {}, theirs {};
    // Folders are compared by device and inode. When either stat fails, the answer is false.
    return ::stat(QFile::encodeName(QFileInfo(dataFile()).path()).constData(), &mine) == 0 &&
           ::stat(QFile::encodeName(QFileInfo(TelDataFile()).path()).constData(), &theirs) == 0 &&
           mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

qint64 CountTelRecords(const TelLogPair &pair)
{
    // Any part of a record past the last whole one is ignored.
    const qint64 size = plat::FileSize(pair.dataFile());
    // A file shorter than two records, for example 0 or 300 bytes, gives 0 rather than a negative
    // count.
    return std::max<qint64>(0, size / RecordSize - 1);
}

std::vector<MessageRecord> ReadTelRecords(const TelLogPair &pair, qint64 first, qint64 n)
{
    std::vector<MessageRecord> records;
    QFile file(pair.dataFile());
    // A negative first, an n of zero or less, or a failure to open or seek gives an empty vector.
    // Index 0 returns the header, as ChangeButtonClick uses it.
    if (first < 0 || n <= 0 || !file.open(QIODevice::ReadOnly) || !file.seek(first * RecordSize))
        return records;
    const QByteArray block = file.read(n * RecordSize);
    // Only whole records are decoded, so near the end of the file fewer than n come back.
    for (qint64 k = 0; k + RecordSize <= block.size(); k += RecordSize)
        records.push_back(MessageRecord::decode(block.mid(k, RecordSize)));
    return records;
}

int ToggleTelErased(const TelLogPair &pair, qint64 index, QString *error)
{
    PairLocks locks(pair);
    plat::RecordFile file(pair.dataFile(), RecordSize);
    QByteArray image;
    if (index < 1 || !file.open() || !file.read(index, image)) {
        // When the record file reports no error of its own, for example for the header index, the
        // message names the TEL instead.
        Fail(error, file.errorString().isEmpty() ? QStringLiteral("no TEL %1").arg(index) : file.errorString());
        return -1;
    }
    // Any nonzero mark becomes 0 and 0 becomes 1, so the stored byte is always 0 or 1 afterwards.
    image[O::Erased] = image[O::Erased] ? 0 : 1;
    // Synced right after the write, so the mark is on disk before the grid shows it.
    if (!file.write(index, image) || !file.sync()) {
        Fail(error, file.errorString());
        return -1;
    }
    // The new mark, 0 or 1, which the window copies into its page.
    return image[O::Erased];
}

// Takes the pair's locks, so no store or compaction runs while an interrupted replacement is
// settled.
bool FinishTelLogReplace(const TelLogPair &pair, QString *error)
{
    PairLocks locks(pair);
    return plat::FinishPairReplace(TelLogWorkFile(pair, ".job"), pair.folder, error);
}

bool CopyTelLogPair(const TelLogPair &from, const TelLogPair &to, QString *error)
{
    const struct {
        QString source, target;
        const char *extension;
    } files[] = {{from.dataFile(), to.dataFile(), ".dat"}, {from.textFile(), to.textFile(), ".txt"}};
    // The replacement is staged in to's folder, so the files move in place within one folder.
    plat::PairReplace replace(TelLogWorkFile(to, ".job"), to.folder);
    bool staged = false;
    for (const auto &file : files) {
        // A source that does not exist is skipped, and the matching file of to stays as it was.
        if (!QFileInfo::exists(file.source))
            continue;
        QFile source(file.source);
        if (!source.open(QIODevice::ReadOnly))
            return Fail(error, file.source + QStringLiteral(" : ") + source.errorString());
        // Each source is copied into its work file. A failure returns before commit, so to keeps
        // both of its files.
        QFile *work = replace.stage(file.target, TelLogWorkFile(to, file.extension), error);
        if (!work || !plat::CopyAll(source, *work, error))
            return false;
        // The copy is as private as the log it copies.
        if (!work->setPermissions(source.permissions()))
            return Fail(error, file.target + QStringLiteral(" : ") + work->errorString());
        staged = true;
    }
    // When neither source exists nothing was staged, nothing is committed, and the call still
    // succeeds.
    return !staged || replace.commit(error);
}

bool CompactTelLog(const TelLogPair &pair, TelLogCompaction &result, QString *error)
{
    // Cleared first, so a failed run never leaves counts from an earlier call.
    result = {};
    // Held until return, across the run, the deletions and the counter updates. A TEL stored
    // meanwhile waits and is appended to the compacted pair.
    PairLocks locks(pair);
    Compactor compactor(pair, result);
    if (!compactor.Run(error))
        return false;
    // Deletions happen only after a successful commit, so a failed compaction never loses a
    // received file.
    compactor.DeleteErasedFiles();
    // The counters belong to the pair in use alone.
    if (!pair.inUse())
        return true;
    // Lowered by the erased records below it, never below 0.
    TelegPointer = std::max(0, TelegPointer - result.beforePointer);
    // WaitingTels is shared with StoreTel threads, so it changes only under its lock.
    std::lock_guard waitingLock(WaitingTelsLock);
    WaitingTels = std::max(0, WaitingTels - result.unread);
    return true;
}

// ---- the window --------------------------------------------------------------------

TBTelLogForm::TBTelLogForm(QWidget *parent)
    : QWidget(parent, Qt::Window), ui(std::make_unique<Ui::TBTelLogForm>()), ScreenPopup(new QMenu(this)),
      FullScreen(ScreenPopup->addAction(QStringLiteral("Full Screen"))), OpenDialog(new QFileDialog(this))
{
    // Builds the designer widgets before the objects named here are configured and the handlers
    // are connected.
    ui->setupUi(this);
    ScreenPopup->setObjectName(QStringLiteral("ScreenPopup"));
    FullScreen->setObjectName(QStringLiteral("FullScreen"));
    FullScreen->setCheckable(true);
    OpenDialog->setObjectName(QStringLiteral("OpenDialog"));
    // Qt's own dialog is used, so its object name and options apply on every platform.
    OpenDialog->setOption(QFileDialog::DontUseNativeDialog);
    // Only an existing file can be picked, and the filter offers ".dat" record files.
    OpenDialog->setFileMode(QFileDialog::ExistingFile);
    OpenDialog->setNameFilter(QStringLiteral("TEL Log (*.dat)"));
    // FormCreate builds HtmlControl and the grid before ConnectHandlers wires them.
    FormCreate();
    ConnectHandlers();
}

TBTelLogForm::~TBTelLogForm()
{
    if (BTelLogForm == this)
        BTelLogForm = nullptr;
}

// The HTML display is the local-only HTML view of the receive window; the
// grid gets its columns; every component reports keys for the shift request.
void TBTelLogForm::FormCreate()
{
    // The HTML display is placed right after the picture view in the layout; its callback puts a
    // URL's text in the status bar.
    HtmlControl = TRecvHtmlView::InsertAfter(ui->RecvSImage, [this](const QUrl &url) { Status(url.toString()); });

    QTableWidget *grid = ui->TelegGrid;
    // Eight columns, in the order of Column and RowTexts.
    grid->setColumnCount(8);
    grid->setHorizontalHeaderLabels({QString(), QStringLiteral("TEL Type"), QStringLiteral("IP Addr"),
                                     QStringLiteral("Handle"), QStringLiteral("Date"), QStringLiteral("Start"),
                                     QStringLiteral("Bytes"), QStringLiteral("FileName")});
    grid->verticalHeader()->hide();
    // Rows are sized from the grid's font, so they stay a fixed height when the font changes.
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 6);
    grid->setWordWrap(false);
    // Fitting an empty grid sets the minimum widths from FitColumns.
    FitColumns();
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::SingleSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui->TelLogRich->SetHeadHeight(85);

    // Only widgets that exist at this point are filtered. HtmlControl, made above, is one of them;
    // a child added later would not be.
    installEventFilter(this);
    for (QWidget *child : findChildren<QWidget *>())
        child->installEventFilter(this);
}

void TBTelLogForm::ConnectHandlers()
{
    connect(ui->ExitButton, &QPushButton::clicked, this, &TBTelLogForm::ExitButtonClick);
    connect(ui->SwitchButton, &QPushButton::clicked, this, &TBTelLogForm::SwitchButtonClick);
    connect(ui->NextButton, &QPushButton::clicked, this, &TBTelLogForm::NextButtonClick);
    connect(ui->LastButton, &QPushButton::clicked, this, &TBTelLogForm::LastButtonClick);
    connect(ui->EraseButton, &QPushButton::clicked, this, &TBTelLogForm::EraseButtonClick);
    connect(ui->UpdateButton, &QPushButton::clicked, this, &TBTelLogForm::UpdateButtonClick);
    connect(ui->OKButton, &QPushButton::clicked, this, &TBTelLogForm::OKButtonClick);
    connect(ui->ChangeButton, &QPushButton::clicked, this, &TBTelLogForm::ChangeButtonClick);
    for (QRadioButton *option : {ui->NumberOption, ui->DateOption, ui->IpAddressOption})
        connect(option, &QRadioButton::clicked, this, &TBTelLogForm::OptionGroupClick);
    for (QRadioButton *direction : {ui->UpDirection, ui->DownDirection})
        connect(direction, &QRadioButton::clicked, this, &TBTelLogForm::DirectionGroupClick);
    connect(ui->OptionEdit, &QLineEdit::textEdited, this, &TBTelLogForm::OptionChange);
    // Keeps Current 1-based. A row of -1, meaning no current cell, makes it 0.
    connect(ui->TelegGrid, &QTableWidget::currentCellChanged, this, [this](int row) { Current = row + 1; });
    connect(ui->TelegGrid, &QTableWidget::cellClicked, this, &TBTelLogForm::TelegGridClick);
    connect(ui->TelegGrid, &QTableWidget::cellDoubleClicked, this, &TBTelLogForm::TelegGridDblClick);
    connect(ui->FolderEdit, &QLineEdit::editingFinished, this, &TBTelLogForm::FolderEditExit);
    connect(ui->FileEdit, &QLineEdit::editingFinished, this, &TBTelLogForm::FileEditExit);
    for (QLineEdit *edit : {ui->FolderEdit, ui->FileEdit})
        connect(edit, &QLineEdit::textEdited, ui->ChangeButton, [this] { ui->ChangeButton->setEnabled(true); });
    connect(ui->QuoteEdit, &QLineEdit::editingFinished, this, &TBTelLogForm::QuoteEditExit);
    connect(FullScreen, &QAction::triggered, this, &TBTelLogForm::FullScreenClick);
}

void TBTelLogForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A show event sent by the window system, such as on restore, keeps the current state. Only a
    // show by the program resets the window.
    if (!event->spontaneous())
        FormShow();
}

void TBTelLogForm::FormShow()
{
    PlaceNearMainWindow(this, 70);
    ShiftRequest = false;
    // Every show starts on the pair in use, whatever pair was browsed before.
    Shown = Wanted = TelLogPair{TelegDirectory, TelegFileName};
    setWindowState(Qt::WindowNoState);
    ui->TopPanel->show();
    ui->BottomPanel->show();
    FullScreen->setChecked(false);
    Status({});
    ui->OptionEdit->clear();
    ui->NumberOption->setChecked(true);
    ui->InputLabel->setText(QStringLiteral("nnnn"));
    ui->DownDirection->setChecked(true);
    ui->OKButton->setEnabled(false);
    ui->ChangeButton->setEnabled(false);
    ui->FolderEdit->setText(Shown.folder);
    ui->FileEdit->setText(Shown.name);
    ui->QuoteEdit->setText(QuotationMark);
    ui->TelLogRich->PopupQuote = QuotationMark;
    // The last page of the pair is loaded, and the list view is shown.
    LoadTail();
}

void TBTelLogForm::closeEvent(QCloseEvent *event)
{
    FormClose();
    event->accept();
}

void TBTelLogForm::FormClose()
{
    setWindowState(Qt::WindowNoState);
    // Focus goes back to the lookup window's TEL button, but only when that button can take it.
    if (BLookupForm && BLookupForm->ui->TelButton->isEnabled())
        BLookupForm->ui->TelButton->setFocus();
}

void TBTelLogForm::ExitButtonClick()
{
    close();
}

// Key preview: a key pressed with Shift as the only modifier arms the
// alternate action of the next Next, Last or Back; double clicks on the
// folder and file edits open their dialogs.
bool TBTelLogForm::eventFilter(QObject *watched, QEvent *event)
{
    // A key with Shift as its only modifier, in any filtered widget, arms the request. It stays
    // armed until FollowSelection, NothingMore, HtmlBack or FormShow clears it.
    if (event->type() == QEvent::KeyPress &&
        plat::ArmingModifier(*static_cast<QKeyEvent *>(event)) == Qt::ShiftModifier)
        ShiftRequest = true;
    if (event->type() == QEvent::MouseButtonDblClick && watched == ui->FolderEdit) {
        FolderEditDblClick();
        // The double click is consumed, so the edit does not also act on it itself.
        return true;
    }
    if (event->type() == QEvent::MouseButtonDblClick && watched == ui->FileEdit) {
        FileEditDblClick();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TBTelLogForm::contextMenuEvent(QContextMenuEvent *event)
{
    ScreenPopup->exec(event->globalPos());
}

// ---- pages ------------------------------------------------------------------------

void TBTelLogForm::LoadTail()
{
    // Counted afresh on every load, so records stored since the last load appear.
    RecordCount = CountTelRecords(Shown);
    if (RecordCount == 0) {
        Page.clear();
        ui->TelegGrid->setRowCount(0);
        First = Last = 0;
        Current = 0;
    } else {
        // The last page of up to PageSize records. With 450 records it is 251..450; with 50
        // records it is 1..50.
        FillPage(std::max<qint64>(1, RecordCount - (PageSize - 1)), RecordCount);
        // Selects the first row of that page.
        SelectRow(1);
    }
    ShowList();
    ui->SwitchButton->setFocus();
}

void TBTelLogForm::FillPage(qint64 first, qint64 last)
{
    // Last follows from what was actually read: a file shorter than expected gives fewer rows, and
    // nothing read gives Last = first - 1.
    Page = ReadTelRecords(Shown, first, last - first + 1);
    First = first;
    Last = first + qint64(Page.size()) - 1;
    QTableWidget *grid = ui->TelegGrid;
    // Emptying the grid first also drops any selection from the old rows.
    grid->setRowCount(0); // no stale selection survives the refill
    grid->setRowCount(int(Page.size()));
    for (int row = 0; row < int(Page.size()); ++row) {
        const QStringList texts = RowTexts(Page[row]);
        for (int column = 0; column < texts.size(); ++column)
            grid->setItem(row, column, new QTableWidgetItem(texts[column]));
    }
    FitColumns();
    // No row is current after a refill; callers select one with SelectRow.
    Current = 0;
}

// The columns' own widths, widened where this font needs more to show a text whole.
void TBTelLogForm::FitColumns()
{
    // Minimum widths in Column order; resizeColumnsToContents may widen a column past its minimum
    // but never narrow it below.
    static constexpr int Widths[] = {40, 128, 112, 72, 64, 72, 72, 128};
    QTableWidget *grid = ui->TelegGrid;
    grid->resizeColumnsToContents();
    for (int column = 0; column < grid->columnCount(); ++column)
        grid->setColumnWidth(column, std::max(Widths[column], grid->columnWidth(column)));
}

void TBTelLogForm::SelectRow(int row)
{
    // Rows are 1-based. A row outside the page, such as 0, is ignored and the selection stays as
    // it was.
    if (row < 1 || row > int(Page.size()))
        return;
    ui->TelegGrid->setCurrentCell(row - 1, NumberColumn);
    ui->TelegGrid->selectRow(row - 1);
    Current = row;
}

void TBTelLogForm::GoToRecord(qint64 n)
{
    if (n < 1 || n > RecordCount)
        return;
    // With 1000 records: n = 150 loads 1..200 at row 150; n = 500 loads 500..699 at row 1; n = 900
    // loads 801..1000 at row 100, because fewer than 199 records follow it.
    qint64 first = n;
    if (n < PageSize)
        first = 1;
    else if (RecordCount - n < PageSize - 1)
        first = RecordCount - (PageSize - 1);
    FillPage(first, std::min(RecordCount, first + PageSize - 1));
    // Selects n inside the page just loaded.
    SelectRow(int(n - First + 1));
}

// With the reader view open it follows the selection.
void TBTelLogForm::FollowSelection(QWidget *keepFocus)
{
    ShiftRequest = false;
    // The reader view is open while the Switch button reads List. Only then does it move with the
    // selection.
    if (ui->SwitchButton->text() != QLatin1String(ListCaption))
        return;
    OpenReader();
    keepFocus->setFocus();
}

void TBTelLogForm::NothingMore(int row)
{
    ShiftRequest = false;
    ui->TelLogRich->Clear();
    Status(QLatin1String(NothingMoreText));
    SelectRow(row);
    ui->ExitButton->setFocus();
}

// Next and Last start alike: the Update caption back, no status, the
// displays hidden; false, said so, when the log holds no TEL.
bool TBTelLogForm::StartPaging()
{
    SetUpdateCaption(UpdateCaption);
    Status({});
    HideDisplays();
    // An empty log shows the Nothing More line with no row selected.
    if (RecordCount == 0)
        NothingMore(0);
    return RecordCount != 0;
}

void TBTelLogForm::NextButtonClick()
{
    if (!StartPaging())
        return;
    // Current is 0 when nothing is selected, so Next then selects row 1.
    const int row = Current + 1;
    const qint64 oldLast = Last;
    // Within the page and without Shift, Next only moves the selection. Shift skips straight to a
    // new page.
    if (row <= int(Page.size()) && !ShiftRequest) {
        SelectRow(row);
    } else if (RecordCount - Last >= PageSize) {
        // A full page remains past Last. With 1000 records and page 1..200, this loads 201..400,
        // at row 1, or at the last row with Shift.
        FillPage(oldLast + 1, oldLast + PageSize);
        SelectRow(ShiftRequest ? int(Page.size()) : 1);
    } else if (RecordCount > Last) {
        // Less than a full page remains, so the last page is loaded, overlapping the old one. With
        // 450 records and old Last 400, this loads 251..450 and selects row 151, which is record
        // 401.
        FillPage(std::max<qint64>(1, RecordCount - (PageSize - 1)), RecordCount);
        SelectRow(ShiftRequest ? int(Page.size()) : int(oldLast + 1 - First + 1));
    } else {
        // Past the last record: the last row stays selected and the reader view is cleared.
        return NothingMore(int(Page.size()));
    }
    FollowSelection(ui->NextButton);
}

void TBTelLogForm::LastButtonClick()
{
    if (!StartPaging())
        return;
    const int row = Current - 1;
    const qint64 oldFirst = First;
    // Within the page and without Shift, Last only moves the selection up.
    if (row >= 1 && !ShiftRequest) {
        SelectRow(row);
    } else if (oldFirst - 1 >= PageSize) {
        // At least a full page lies before First. With First 401, this loads 201..400, at its last
        // row, or at row 1 with Shift.
        FillPage(oldFirst - PageSize, oldFirst - 1);
        SelectRow(ShiftRequest ? 1 : PageSize);
    } else if (oldFirst > 1) {
        // Fewer than a full page lies before First. With First 150, this loads 1..200 and selects
        // row 149, the record just before.
        FillPage(1, std::min<qint64>(RecordCount, PageSize));
        SelectRow(ShiftRequest ? 1 : int(oldFirst - 1));
    } else {
        // Before record 1: the first row stays selected and the reader view is cleared.
        return NothingMore(1);
    }
    FollowSelection(ui->LastButton);
}

// ---- search -----------------------------------------------------------------------

void TBTelLogForm::OptionGroupClick()
{
    // The label shows the form the input text is expected in for the chosen search.
    ui->InputLabel->setText(ui->DateOption->isChecked()        ? QStringLiteral("yyyy/mm/dd")
                            : ui->IpAddressOption->isChecked() ? QStringLiteral("aaa.bbb.ccc.ddd")
                                                               : QStringLiteral("nnnn"));
    ui->OptionEdit->clear();
    ui->OptionEdit->setFocus();
}

void TBTelLogForm::DirectionGroupClick()
{
    // Any change of direction allows the same search to run again.
    ui->OKButton->setEnabled(true);
    ui->OptionEdit->setFocus();
}

void TBTelLogForm::OptionChange()
{
    ui->OKButton->setEnabled(true);
}

void TBTelLogForm::OKButtonClick()
{
    ui->OKButton->setEnabled(false);
    const QString text = ui->OptionEdit->text();
    // The text is parsed with VersionNumber; GoToRecord ignores a number outside 1..count.
    if (ui->NumberOption->isChecked())
        return GoToRecord(VersionNumber(text));
    if (RecordCount == 0)
        return;
    // The search starts from the selected record, or from record 1 when nothing is selected.
    const qint64 start = Current > 0 ? First + Current - 1 : 1;
    const bool up = ui->UpDirection->isChecked();
    // The parsed date's fraction is dropped by floor before SearchDate compares it.
    if (ui->DateOption->isChecked())
        return GoToRecord(SearchDate(start, std::floor(ParseDateText(text)), up));
    // A search that finds nothing returns -1 and leaves the page as it is.
    const qint64 found = SearchAddress(start, text, up);
    if (found > 0)
        GoToRecord(found);
}

// Up: the first record from start back whose time is not later than the
// date, else record 1; down: the first from start on not earlier, else the last.
qint64 TBTelLogForm::SearchDate(qint64 start, double date, bool up) const
{
    // DateTime is read raw from the image as a little-endian double, the same value RowTexts
    // formats.
    const auto when = [](const char *image) { return qFromLittleEndian<double>(image + O::DateTime); };
    // Both directions include the start record itself.
    const qint64 found =
        up ? FindTelRecord(Shown, start, 1, [&](const char *image) { return when(image) <= date; })
           : FindTelRecord(Shown, start, RecordCount, [&](const char *image) { return when(image) >= date; });
    // Found nothing: up lands on record 1, down on the last record.
    return found > 0 ? found : up ? 1 : RecordCount;
}

// The nearest record beyond start whose dotted address is exactly the text.
qint64 TBTelLogForm::SearchAddress(qint64 start, const QString &address, bool up) const
{
    const quint32 wanted = plat::inet_addr(address);
    // Only a text that formats back to itself exactly is searched for, since rows show addresses
    // in that form.
    if (plat::inet_ntoa(wanted) != address)
        return -1; // no stored address reads as this text
    const auto match = [wanted](const char *image) {
        quint32 stored;
        // Compared as raw stored bytes with the parsed value, so both must hold the same byte
        // order.
        std::memcpy(&stored, image + O::Address, sizeof stored);
        return stored == wanted;
    };
    // The search begins one record beyond start, so the selected record itself never matches. At
    // either end of the log it finds nothing.
    return up ? (start > 1 ? FindTelRecord(Shown, start - 1, 1, match) : -1)
              : (start < RecordCount ? FindTelRecord(Shown, start + 1, RecordCount, match) : -1);
}

// ---- the grid and the reader view -----------------------------------------------

void TBTelLogForm::TelegGridClick()
{
    Current = ui->TelegGrid->currentRow() + 1;
    ui->SwitchButton->setFocus();
}

void TBTelLogForm::TelegGridDblClick()
{
    Current = ui->TelegGrid->currentRow() + 1;
    OpenReader();
    ui->NextButton->setFocus();
}

void TBTelLogForm::SwitchButtonClick()
{
    // Read opens the reader view on the selected row, doing nothing without a selection; List
    // returns to the grid.
    if (ui->SwitchButton->text() == QLatin1String(ReadCaption)) {
        if (Current == 0)
            return;
        OpenReader();
        ui->NextButton->setFocus();
        return;
    }
    ShowList();
}

void TBTelLogForm::ShowList()
{
    SetUpdateCaption(UpdateCaption);
    Status({});
    ShowPane(ui->TelegGrid);
    ui->SwitchButton->setText(QLatin1String(ReadCaption));
}

void TBTelLogForm::OpenReader()
{
    // Does nothing while no row of the page is selected.
    if (Current < 1 || Current > int(Page.size()))
        return;
    const MessageRecord &record = Page[Current - 1];
    QStringList c;
    // The header is built from the grid's cell texts. An erased mark set by EraseButtonClick
    // therefore shows here at once.
    for (int column = 0; column < 8; ++column)
        c << ui->TelegGrid->item(Current - 1, column)->text();
    SetUpdateCaption(UpdateCaption);
    ui->SwitchButton->setText(QLatin1String(ListCaption));
    ShowPane(ui->TelLogRich);
    Status({});
    TRichView *rich = ui->TelLogRich;
    rich->Clear();
    rich->AddHead(ReaderHead(c));
    // An erased TEL shows only its header.
    if (c[TypeColumn] == QLatin1String(ErasedText))
        return Status(QStringLiteral("Erase marked."));
    if (c[TypeColumn].contains(QLatin1String("<<Text>>")))
        return ShowTextBody(record);
    // Received is told from "Recv" in the Type text; a sent file TEL shows only its name.
    ShowFileTel(c[FileColumn], c[TypeColumn].contains(QLatin1String("Recv")));
}

// The body only from inside the text file: a record pointing elsewhere shows
// an error line instead.
void TBTelLogForm::ShowTextBody(const MessageRecord &record)
{
    // A body that lies outside the text file is never read; only the error line is shown.
    if (!TelBodyInside(record, plat::FileSize(Shown.textFile()))) {
        ui->TelLogRich->AddText(QStringLiteral("*** TEL Text Error : TEL ") + IntToZeroStr(record.Number, 5) +
                                QStringLiteral(" lies outside ") + Shown.textFile() + QStringLiteral(" ***"));
        return;
    }
    // Reads Bytes bytes starting at Start in the text file.
    const QByteArray body = plat::ReadFileAt(Shown.textFile(), record.Start, record.Bytes);
    const QString temp = TempDirectory + QStringLiteral("/Temp.html");
    // An HTML body goes to the HTML display only when HtmlViewer is below 2 and the temporary file
    // could be written. Otherwise it shows as text, and Update becomes Print.
    if ((record.Flags & MessageRecord::HtmlFlag) && HtmlViewer < 2 && WriteTempHtml(temp, body)) {
        File = temp;
        return ShowHtmlInside();
    }
    ui->TelLogRich->LoadFromBuffer(body);
    SetUpdateCaption(PrintCaption, true);
}

// A file TEL: its name, and a received file as a viewer shows it.
void TBTelLogForm::ShowFileTel(const QString &shownName, bool received)
{
    ui->TelLogRich->AddText(QStringLiteral("\r\nFile Name << ") + shownName + QStringLiteral(" >>"));
    if (!received)
        return;
    const MessageRecord &record = Page[Current - 1];
    // A name SafeBaseName rejects is reported, with its control characters escaped, and nothing is
    // opened.
    if (SafeBaseName(record.FileName).isEmpty())
        return Status(QStringLiteral("*** Bad File Name : ") + EscapeControls(record.FileName));
    QString path, application;
    // When no viewer is found, the file name line stays and nothing else happens.
    if (!FindReceivedFileViewer(this, ui->TelLogRich, record, Shown.folder, path, application))
        return;
    // The record remains after its file is gone; the status says so.
    if (!QFileInfo::exists(path))
        return Status(QStringLiteral("Deleted the File."));
    File = path;
    Viewer = application;
    // Without direct viewing, Update becomes View and the file opens only when it is clicked.
    if (!ViewingDirect)
        return SetUpdateCaption(ViewCaption, true);
    // An RTF file is loaded into the text view, at most MaxTelBody bytes of it.
    if (QFileInfo(path).suffix().toLower() == QLatin1String("rtf"))
        ui->TelLogRich->LoadFromBuffer(plat::ReadFileAt(path, 0, MaxTelBody));
    else
        ShowFileInside();
}

// ---- displays --------------------------------------------------------------------

void TBTelLogForm::ShowPane(QWidget *pane)
{
    // Exactly one of the four displays is visible afterwards.
    for (QWidget *w : {static_cast<QWidget *>(ui->TelegGrid), static_cast<QWidget *>(ui->TelLogRich),
                       static_cast<QWidget *>(ui->RecvSImage), static_cast<QWidget *>(HtmlControl)})
        w->setVisible(w == pane);
}

// Next and Last leave the picture and the HTML display for the text view or the grid.
void TBTelLogForm::HideDisplays()
{
    // In the reader view, Next and Last fall back to the text view; in the list, to the grid.
    ShowPane(ui->SwitchButton->text() == QLatin1String(ListCaption) ? static_cast<QWidget *>(ui->TelLogRich)
                                                                     : static_cast<QWidget *>(ui->TelegGrid));
}

void TBTelLogForm::ShowFileInside()
{
    // Picture first, then HTML, and otherwise the external viewer found for the file.
    if (ImageViewer && IsImageFile(File))
        ShowImageInside();
    else if (HtmlViewer < 2 && IsHtmlFile(File))
        ShowHtmlInside();
    else
        OpenWithViewer(Viewer, File);
}

void TBTelLogForm::ShowHtmlInside()
{
    // Update becomes Back, so the next click goes back in the HTML display.
    SetUpdateCaption(BackCaption);
    ShowPane(HtmlControl);
    HtmlControl->ShowFile(File);
}

void TBTelLogForm::ShowImageInside()
{
    QString error;
    // A picture that fails to load leaves the current display in place and shows why.
    if (!ui->RecvSImage->LoadFromFile(File, &error))
        return Status(QStringLiteral("*** ") + error);
    ShowPane(ui->RecvSImage);
    Status(File);
}

// The browser's forward (Shift) does not exist here: the HTML control goes back.
void TBTelLogForm::HtmlBack()
{
    ShiftRequest = false;
    HtmlControl->Back();
}

void TBTelLogForm::SetUpdateCaption(const char *caption, bool focus)
{
    ui->UpdateButton->setText(QLatin1String(caption));
    if (focus)
        ui->UpdateButton->setFocus();
}

void TBTelLogForm::Status(const QString &text)
{
    if (text.isEmpty())
        ui->RecvStatusBar->clearMessage();
    else
        ui->RecvStatusBar->showMessage(text);
}

void TBTelLogForm::FullScreenClick()
{
    // Hides only the top and bottom panels; the window's own state is left unchanged.
    const bool full = FullScreen->isChecked();
    ui->TopPanel->setVisible(!full);
    ui->BottomPanel->setVisible(!full);
}

void TBTelLogForm::QuoteEditExit()
{
    // An empty text keeps the previous quotation mark.
    if (!ui->QuoteEdit->text().isEmpty())
        QuotationMark = ui->QuoteEdit->text();
    ui->TelLogRich->PopupQuote = QuotationMark;
}

// ---- erase and compaction --------------------------------------------------------

void TBTelLogForm::EraseButtonClick()
{
    SetUpdateCaption(UpdateCaption);
    if (Current < 1 || Current > int(Page.size()))
        return;
    QString error;
    // The record's index in the file is the page's first index plus the row minus 1.
    const int mark = ToggleTelErased(Shown, First + Current - 1, &error);
    if (mark < 0)
        return Status(QStringLiteral("*** Erase Error : ") + error);
    MessageRecord &record = Page[Current - 1];
    // The page copy and the grid cell are updated too, so the reader and the grid agree with the
    // file without a reload.
    record.Erased = std::uint8_t(mark);
    ui->TelegGrid->item(Current - 1, TypeColumn)->setText(mark ? QLatin1String(ErasedText) : record.Title);
}

void TBTelLogForm::UpdateButtonClick()
{
    const QString caption = ui->UpdateButton->text();
    // The caption selects the action; any caption not matched here, which is Print, prints the
    // text view.
    if (caption == QLatin1String(UpdateCaption))
        Compact();
    else if (caption == QLatin1String(ViewCaption))
        ShowFileInside();
    else if (caption == QLatin1String(BackCaption))
        HtmlBack();
    else
        ui->TelLogRich->Print();
}

void TBTelLogForm::Compact()
{
    // Compaction deletes for good, so it runs only after the user answers Yes.
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(),
                    QStringLiteral("実行すると,消去ﾏｰｸをつけられた TEL(送受信とも)はﾌｫﾙﾀﾞの中から物理的にも削除されます.\r\n"
                                   "よろしいですか?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("CompactQuestion"));
    if (box.exec() != QMessageBox::Yes)
        return;
    TelLogCompaction result;
    QString error;
    if (!CompactTelLog(Shown, result, &error)) {
        // A failure goes to the activity log as well as the status bar; the pair is as it was.
        WriteLog(ALPHA, QStringLiteral("*** TEL Log Update Error : ") + error);
        return Status(QStringLiteral("*** Update Error : ") + error);
    }
    // Only the pair in use changes TelegPointer and WaitingTels, so only then are settings saved
    // and the unread label updated.
    if (Shown.inUse()) {
        SaveSettingsReported();
        if (BLookupForm)
            BLookupForm->ui->RecvNumLabel->setText(QStringLiteral("[ %1 ]").arg(WaitingCount()));
        // Announcements of TELs stored before the compaction may still wait
        // in the queue with the old count: the count is told again after them.
        QMetaObject::invokeMethod(
            this, [] { plat::BroadcastToForms(WaitingTelsMessage, 1, WaitingCount() - 1); }, Qt::QueuedConnection);
    }
    // Reloads from the compacted files, which are renumbered, so the old page is no longer valid.
    LoadTail();
}

// ---- another pair ------------------------------------------------------------------

void TBTelLogForm::FolderEditExit()
{
    QString folder = ui->FolderEdit->text();
    // Trailing slashes or backslashes are removed, but never the last character: "/logs//" becomes
    // "/logs", and "/" stays "/".
    while (folder.size() > 1 && (folder.endsWith(QLatin1Char('/')) || folder.endsWith(QLatin1Char('\\'))))
        folder.chop(1);
    Wanted.folder = folder;
}

void TBTelLogForm::FileEditExit()
{
    Wanted.name = ui->FileEdit->text();
}

void TBTelLogForm::FolderEditDblClick()
{
    QFileDialog dialog(this);
    dialog.setObjectName(QStringLiteral("FolderDialog"));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setDirectory(Wanted.folder);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return;
    ui->FolderEdit->setText(dialog.selectedFiles().constFirst());
    FolderEditExit();
    ui->ChangeButton->setEnabled(true);
}

void TBTelLogForm::FileEditDblClick()
{
    OpenDialog->setDirectory(Wanted.folder);
    if (OpenDialog->exec() != QDialog::Accepted || OpenDialog->selectedFiles().isEmpty())
        return;
    // completeBaseName drops only the last suffix, so "a.b.dat" gives the name "a.b".
    const QFileInfo chosen(OpenDialog->selectedFiles().constFirst());
    ui->FolderEdit->setText(chosen.absolutePath());
    ui->FileEdit->setText(chosen.completeBaseName());
    FolderEditExit();
    FileEditExit();
    ui->ChangeButton->setEnabled(true);
}

// Only a pair whose header record names it and whose text file is there is
// taken, once a compaction of it that a kill cut short is finished.
void TBTelLogForm::ChangeButtonClick()
{
    // Takes the edits' current text even when their editing-finished signal never came.
    FolderEditExit();
    FileEditExit();
    QString error;
    // An interrupted replacement is settled before the header is read. While one is still pending,
    // the pair is refused.
    const bool finished = FinishTelLogReplace(Wanted, &error);
    if (!finished)
        Status(QStringLiteral("*** ") + error);
    // Index 0 is the header record, and it is read only after the replacement is finished.
    const std::vector<MessageRecord> header = finished ? ReadTelRecords(Wanted, 0, 1) : std::vector<MessageRecord>();
    QFile text(Wanted.textFile());
    // The header's FileName must equal the base name, and the text file must be a regular file
    // that opens for reading.
    const bool accepted = !header.empty() && !Wanted.name.isEmpty() && header.front().FileName == Wanted.name &&
                          QFileInfo(text.fileName()).isFile() && text.open(QIODevice::ReadOnly);
    if (accepted) {
        Shown = Wanted;
        LoadTail();
    } else {
        // A refused pair puts the edits back to the pair still shown.
        Wanted = Shown;
        ui->FolderEdit->setText(Shown.folder);
        ui->FileEdit->setText(Shown.name);
    }
    ui->ChangeButton->setEnabled(false);
}
