#include "platform/ArchiverReader.h"

#include "platform/ArchiverCommandLine.h"
#include "platform/Cp932.h"
#include "platform/OwnNames.h"
#include "platform/SystemCalls.h"
#include "platform/ThreadUtf8Ctype.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringDecoder>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

std::function<bool(const char *step)> testing::ExtractionStep;

namespace {

// Bytes read from an archive file at a time: to read data, and to read
// only the headers (a seek and a read for each entry).
constexpr qsizetype ChunkSize = 64 * 1024;
constexpr qsizetype HeaderChunkSize = 4 * 1024;

// libarchive recognises no archive without entries: a ZIP archive that is
// only its end record, an LZH archive that is only its end mark.
bool IsEmptyArchive(const ArchiveSource &source, ArchiveFormat format)
{
    constexpr qsizetype ZipEndSize = 22; // and a comment of at most 65535 bytes
    QByteArray bytes = source.bytes;
    if (!source.path.isEmpty()) {
        QFile file(source.path);
        if (!file.open(QIODevice::ReadOnly) || file.size() > ZipEndSize + 0xFFFF)
            return false;
        bytes = file.readAll();
    }
    if (format == ArchiveFormat::Lzh)
        return bytes == QByteArray(1, '\0');
    const auto word = [&](qsizetype at) { return unsigned(quint8(bytes[at])) | unsigned(quint8(bytes[at + 1])) << 8; };
    return bytes.size() >= ZipEndSize && bytes.startsWith("PK\x05\x06") && word(8) == 0 && word(10) == 0
        && ZipEndSize + word(20) == bytes.size();
}

bool IsAscii(const char *text)
{
    return std::all_of(text, text + std::strlen(text), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// One pass over an archive with libarchive.
class ArchivePass {
public:
    // With headersOnly, no entry's data will be read.
    ArchivePass(const ArchiveSource &source, ArchiveFormat format, bool headersOnly = false) : format_(format)
    {
        // LZH names come converted from CP932 into UTF-8 (the reader insists
        // on a conversion for names that are not ASCII). ZIP names are read
        // as stored and, by a second reader in step, as converted: from
        // UTF-8 when the entry says so, else from CP932.
        archive_ = NewReader(format, format == ArchiveFormat::Lzh ? "lha:hdrcharset=CP932" : nullptr);
        const int opened = Open(archive_, source, file_, headersOnly ? HeaderChunkSize : ChunkSize);
        if (format == ArchiveFormat::Zip && opened == ARCHIVE_OK) {
            names_ = NewReader(format, "zip:hdrcharset=CP932");
            Open(names_, source, namesFile_, HeaderChunkSize);
        }
        status_ = opened == ARCHIVE_OK ? int(ArchiverOk)
            : !source.path.isEmpty() && !QFileInfo(source.path).isFile() ? int(ArchiverErrorNoFile)
            : IsEmptyArchive(source, format) ? int(ArchiverNoMoreEntries) : int(ArchiverErrorFormat);
    }
    ~ArchivePass()
    {
        archive_read_free(archive_);
        if (names_)
            archive_read_free(names_);
    }
    ArchivePass(const ArchivePass &) = delete;
    ArchivePass &operator=(const ArchivePass &) = delete;

    // The next entry into entry: ArchiverOk, ArchiverNoMoreEntries or an error.
    int next(ArchiveEntry &entry)
    {
        if (status_ != ArchiverOk)
            return status_;
        struct archive_entry *header = nullptr;
        const int read = archive_read_next_header(archive_, &header);
        if (read == ARCHIVE_EOF)
            return ArchiverNoMoreEntries;
        // A warning (sizes that disagree, a name that does not convert) is
        // as good as damage in an archive from elsewhere.
        if (read != ARCHIVE_OK)
            return status_ = ArchiverErrorFormat;
        if (++count_ > ArchiverMaxEntries)
            return status_ = ArchiverErrorTooLarge;
        Describe(header, ConvertedName(header), format_, entry);
        return ArchiverOk;
    }

    // The current entry's data in pieces, as libarchive holds them; stops
    // with the piece callback's non-zero answer. Counts every byte against
    // the total size limit.
    int readData(const std::function<int(const char *data, qsizetype size)> &piece)
    {
        for (la_int64_t expected = 0;;) {
            const void *data = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            const int read = archive_read_data_block(archive_, &data, &size, &offset);
            if (read == ARCHIVE_EOF)
                return ArchiverOk;
            // Neither format has holes: a piece starts where the last ended.
            if (read != ARCHIVE_OK || offset != expected)
                return status_ = ArchiverErrorFormat;
            expected += la_int64_t(size);
            total_ += qint64(size);
            if (total_ > ArchiverMaxTotalSize)
                return status_ = ArchiverErrorTooLarge;
            if (size == 0)
                continue;
            if (const int answer = piece(static_cast<const char *>(data), qsizetype(size)))
                return answer;
        }
    }

    int skipData() { return readData([](const char *, qsizetype) { return 0; }); }

private:
    static void Describe(struct archive_entry *header, const char *converted, ArchiveFormat format,
                         ArchiveEntry &entry)
    {
        const char *name = archive_entry_pathname(header);
        if (format == ArchiveFormat::Zip && !converted) {
            entry.storedName = QByteArray(name ? name : "");
            entry.name = DecodeName(entry.storedName);
        } else {
            entry.name = QString::fromUtf8(converted ? converted : name ? name : "").replace(QLatin1Char('\\'), QLatin1Char('/'));
            entry.storedName = ToCp932(entry.name);
        }
        entry.size = archive_entry_size_is_set(header) ? archive_entry_size(header) : 0;
        entry.modified = archive_entry_mtime(header);
        const auto type = archive_entry_filetype(header);
        if (archive_entry_hardlink(header) || archive_entry_symlink(header) || type == AE_IFLNK)
            entry.kind = 'l';
        else if (type == AE_IFDIR)
            entry.kind = 'd';
        else if (type == AE_IFREG)
            entry.kind = '-';
        else
            entry.kind = 'c';
    }

    // A ZIP name that the converting reader could not take (no CP932, not
    // flagged UTF-8) but is valid UTF-8 was written by an archiver that
    // stores UTF-8 without saying so.
    static QString DecodeName(const QByteArray &stored)
    {
        QString name = FromCp932(stored);
        if (name.contains(QChar::ReplacementCharacter)) {
            QStringDecoder utf8(QStringDecoder::Utf8);
            const QString decoded = utf8.decode(stored);
            if (!utf8.hasError())
                name = decoded;
        }
        return name.replace(QLatin1Char('\\'), QLatin1Char('/'));
    }

    static struct archive *NewReader(ArchiveFormat format, const char *options)
    {
        struct archive *reader = archive_read_new();
        if (format == ArchiveFormat::Zip)
            archive_read_support_format_zip_seekable(reader);
        else
            archive_read_support_format_lha(reader);
        if (options)
            archive_read_set_options(reader, options);
        return reader;
    }

    // A file is read through a descriptor of ours: libarchive reads a file
    // it opens itself 64 KiB at a time, also where only headers are needed.
    static int Open(struct archive *reader, const ArchiveSource &source, QFile &file, qsizetype chunkSize)
    {
        if (source.path.isEmpty())
            return archive_read_open_memory(reader, source.bytes.constData(), size_t(source.bytes.size()));
        file.setFileName(source.path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return ARCHIVE_FATAL;
        return archive_read_open_fd(reader, file.handle(), size_t(chunkSize));
    }

    // The name of the entry just read as the converting reader gives it;
    // null when it has none. A name of ASCII characters alone reads the same
    // either way: the converting reader is moved on to the entry only when a
    // name needs it.
    const char *ConvertedName(struct archive_entry *read)
    {
        if (!names_)
            return nullptr;
        ++namesBehind_;
        const char *stored = archive_entry_pathname(read);
        if (stored && IsAscii(stored))
            return stored;
        struct archive_entry *header = nullptr;
        int result = ARCHIVE_FATAL;
        for (; namesBehind_ > 0; --namesBehind_)
            result = archive_read_next_header(names_, &header);
        return result >= ARCHIVE_WARN ? archive_entry_pathname(header) : nullptr;
    }

    // Names cross libarchive as UTF-8 whatever the user's locale: first, so
    // that it is in force when the options set up their conversions.
    ThreadUtf8Ctype utf8_;
    QFile file_, namesFile_; // closed after the readers are freed
    struct archive *archive_ = nullptr;
    struct archive *names_ = nullptr;
    int namesBehind_ = 0; // entries the converting reader has yet to read
    ArchiveFormat format_;
    int status_ = ArchiverOk;
    int count_ = 0;
    qint64 total_ = 0;
};

bool MatchHere(QStringView pattern, QStringView name, bool classes)
{
    while (!pattern.isEmpty()) {
        const QChar p = pattern.front();
        if (p == QLatin1Char('*')) {
            pattern = pattern.mid(1);
            for (qsizetype skip = 0; skip <= name.size(); ++skip) {
                if (MatchHere(pattern, name.mid(skip), classes))
                    return true;
            }
            return false;
        }
        if (name.isEmpty())
            return false;
        if (p == QLatin1Char('[') && classes) {
            const qsizetype close = pattern.indexOf(QLatin1Char(']'), 2);
            if (close > 0) {
                const QStringView set = pattern.mid(1, close - 1);
                if (!set.contains(name.front(), Qt::CaseInsensitive))
                    return false;
                pattern = pattern.mid(close + 1);
                name = name.mid(1);
                continue;
            }
        }
        if (p != QLatin1Char('?') && p.toCaseFolded() != name.front().toCaseFolded())
            return false;
        pattern = pattern.mid(1);
        name = name.mid(1);
    }
    return name.isEmpty();
}

// True when the folder, links resolved, lies within the root.
bool StaysInside(const QString &canonicalRoot, const QString &folder)
{
    const QString canonical = QFileInfo(folder).canonicalFilePath();
    return !canonical.isEmpty()
        && (canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/')));
}

bool Step(const char *name)
{
    return PassStep(testing::ExtractionStep, name);
}

void Unlink(const QString &path)
{
    ::unlink(Native(path).constData());
}

bool Rename(const QString &from, const QString &to)
{
    return Step("rename") && ::rename(Native(from).constData(), Native(to).constData()) == 0;
}

// Swaps the names of two files in one step; false also where the file
// system cannot.
bool Exchange(const QString &one, const QString &other)
{
    return Step("exchange")
        && ::renameat2(AT_FDCWD, Native(one).constData(), AT_FDCWD, Native(other).constData(), RENAME_EXCHANGE) == 0;
}

// An entry's new file while it is written: under a work name beside its
// target, removed again unless it was put in place.
struct WorkFile {
    ~WorkFile()
    {
        file.close();
        if (!placed && !path.isEmpty())
            Unlink(path);
    }
    QFile file;
    QString path;
    bool placed = false;
};

// What one extraction changed, undone when it fails: the files it wrote,
// removed again or, where one replaced a file that was there, the old file
// put back (it waits in the work folder until the extraction has succeeded),
// and the folders it made. It keeps the work folders, where each file is
// written before it is renamed into place: one per file system (a file is
// renamed only within one), a work name (plat::WorkName) in the first folder
// of that file system it writes in, the root for the root's. A kill leaves
// them behind; the next save or extraction there removes them.
class ExtractionTrail {
public:
    ~ExtractionTrail()
    {
        for (auto it = placed_.crbegin(); it != placed_.crend(); ++it) {
            if (kept_) {
                if (!it->aside.isEmpty() && Step("clean"))
                    Unlink(it->aside);
            } else if (Step("undo")) {
                if (it->aside.isEmpty())
                    Unlink(it->path);
                else
                    ::rename(Native(it->aside).constData(), Native(it->path).constData());
            }
        }
        works_.clear(); // before the folders they lie in
        for (auto it = folders_.crbegin(); !kept_ && it != folders_.crend(); ++it)
            QDir().rmdir(*it);
    }
    void keep() { kept_ = true; }

    // Makes the folder extracted into and the missing ones above it, and its
    // work folder; one that is there already is taken as it is, also
    // through a link.
    bool makeRoot(const QString &root)
    {
        if (!makeFolder(root) || workFolder(root).isEmpty())
            return false;
        canonicalRoot_ = QFileInfo(root).canonicalFilePath();
        inside_ = {root};
        return true;
    }
    // Makes a folder below the root and the missing ones above it, noting
    // each made. A folder that is there already must lie within the root,
    // links resolved (a link to elsewhere is not followed), so nothing is
    // made outside it. A folder known to lie within, made or checked earlier
    // in this extraction, is not looked at again: no entry makes a link.
    bool makeFolder(const QString &path)
    {
        if (inside_.contains(path))
            return true;
        const QFileInfo info(path);
        if (info.isDir()) {
            if (!canonicalRoot_.isEmpty() && !StaysInside(canonicalRoot_, path))
                return false;
        } else {
            if (info.exists() || info.isSymLink())
                return false;
            const QString parent = info.path();
            if (parent != path && !makeFolder(parent))
                return false;
            if (!QDir().mkdir(path))
                return false;
            folders_.append(path);
        }
        inside_.insert(path);
        return true;
    }

    // A new, empty work file for a file in the folder, open for writing,
    // with the user's default permissions.
    bool createWork(const QString &folder, WorkFile &work)
    {
        const QString name = Step("create") ? newWorkName(folder) : QString();
        const int fd = name.isEmpty()
            ? -1
            : ::open(Native(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0)
            return false;
        work.path = name;
        if (work.file.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle))
            return true;
        ::close(fd);
        return false;
    }

    // Puts the whole work file at target. A file there (replacing) waits
    // in the work folder until the extraction has succeeded: it swaps names
    // with the work file where the file system can, else it is linked to a
    // new work name before the rename; either way target holds a whole file
    // at every moment.
    bool place(WorkFile &work, const QString &target, bool replacing)
    {
        Placed placed{target, {}};
        if (!replacing) {
            if (!Rename(work.path, target))
                return false;
        } else if (Exchange(work.path, target)) {
            placed.aside = work.path;
        } else {
            placed.aside = Step("link") ? newWorkName(QFileInfo(target).path()) : QString();
            if (placed.aside.isEmpty() || ::link(Native(target).constData(), Native(placed.aside).constData()) != 0)
                return false;
            if (!Rename(work.path, target)) {
                Unlink(placed.aside);
                return false;
            }
        }
        work.placed = true;
        placed_.push_back(placed);
        return true;
    }

private:
    // The work folder for files in folder, made in it when the extraction
    // first writes on its file system; empty when it cannot be made.
    QString workFolder(const QString &folder)
    {
        struct stat st {};
        if (::stat(Native(folder).constData(), &st) != 0)
            return {};
        std::unique_ptr<WorkName> &work = works_[st.st_dev];
        if (!work) {
            auto made = std::make_unique<WorkName>();
            if (!made->make(folder, WorkName::Kind::Folder))
                return {};
            work = std::move(made);
        }
        return work->path();
    }
    // A name not yet taken in that work folder.
    QString newWorkName(const QString &folder)
    {
        const QString work = workFolder(folder);
        return work.isEmpty() ? work : work + QLatin1Char('/') + QString::number(++named_);
    }

    struct Placed {
        QString path;
        QString aside; // the file that was there before; empty for none
    };
    std::map<dev_t, std::unique_ptr<WorkName>> works_; // by file system
    int named_ = 0;
    std::vector<Placed> placed_;
    QStringList folders_;
    QString canonicalRoot_;
    QSet<QString> inside_; // folders known to lie within the root
    bool kept_ = false;
};

void CopyName(char *target, std::size_t size, const QByteArray &name)
{
    const QByteArray cut = CutCp932(name, int(size) - 1);
    std::memcpy(target, cut.constData(), size_t(cut.size()));
    target[cut.size()] = '\0';
}

// True for a plain file or folder whose name stays below the folder.
bool MayExtract(const ArchiveEntry &entry)
{
    return (entry.kind == '-' || entry.kind == 'd') && IsSafeEntryName(entry.name);
}

// Checks every entry before anything is written.
int CheckEntries(const std::vector<ArchiveEntry> &entries)
{
    qint64 total = 0;
    for (const ArchiveEntry &entry : entries) {
        if (!MayExtract(entry))
            return ArchiverErrorUnsafe;
        total += std::max<qint64>(0, entry.size);
        if (entry.size < 0 || total > ArchiverMaxTotalSize)
            return ArchiverErrorTooLarge;
    }
    return ArchiverOk;
}

// Where an entry goes below the folder; empty when it would leave it.
QString TargetPath(const QString &root, const ArchiveEntry &entry, bool junkPaths)
{
    const QString relative = junkPaths ? entry.name.section(QLatin1Char('/'), -1, -1, QString::SectionSkipEmpty)
                                       : QDir::cleanPath(entry.name);
    if (relative.isEmpty() || relative == QLatin1String("."))
        return {};
    return QDir::cleanPath(root + QLatin1Char('/') + relative);
}

// Writes the entry under a work name beside the target and puts it in place
// when whole. A file that is there gives the new one its permissions, but
// never the right to execute, and waits aside until the extraction has
// succeeded; a link, a folder or a file we may not write in the file's place
// fails the entry. An extracted file is a working copy that a failed
// extraction removes by its trail, so it is not synced.
int WriteEntry(ArchivePass &pass, const ArchiveEntry &entry, const QString &target,
               const ArchiverProgress &progress, ExtractionTrail &trail)
{
    constexpr QFileDevice::Permissions Execute =
        QFileDevice::ExeOwner | QFileDevice::ExeUser | QFileDevice::ExeGroup | QFileDevice::ExeOther;
    ArchiverExtractingInfo info{};
    info.fileSize = std::uint32_t(std::min<qint64>(entry.size, 0xFFFFFFFF));
    CopyName(info.sourceFileName, sizeof info.sourceFileName, entry.storedName);
    CopyName(info.destFileName, sizeof info.destFileName, target.toUtf8());
    if (progress && progress(ArchiverExtractBegin, info))
        return ArchiverErrorAborted;
    // A link in the file's place would have the new file written where it points.
    const QFileInfo there(target);
    if (there.isSymLink() || (there.exists() && (!there.isFile() || !there.isWritable())))
        return ArchiverErrorWrite;
    const bool replacing = there.exists();
    WorkFile work;
    if (!trail.createWork(there.path(), work) || (replacing && !work.file.setPermissions(there.permissions() & ~Execute)))
        return ArchiverErrorWrite;
    const int read = pass.readData([&](const char *data, qsizetype size) {
        if (!Step("write") || work.file.write(data, size) != size)
            return int(ArchiverErrorWrite);
        info.writeSize = std::uint32_t(std::min<qint64>(qint64(info.writeSize) + size, 0xFFFFFFFF));
        return progress && progress(ArchiverExtractInProcess, info) ? int(ArchiverErrorAborted) : int(ArchiverOk);
    });
    if (read != ArchiverOk)
        return read;
    // A file system that keeps no such time still has the whole file.
    work.file.setFileTime(QDateTime::fromSecsSinceEpoch(entry.modified, Qt::UTC), QFileDevice::FileModificationTime);
    work.file.close();
    if (work.file.error() != QFileDevice::NoError || !trail.place(work, target, replacing))
        return ArchiverErrorWrite;
    return ArchiverOk;
}

// The folder extracted into, absolute.
QString ExtractionRoot(const ArchiverExtraction &extraction)
{
    return QDir::cleanPath(
        QFileInfo(extraction.directory.isEmpty() ? QStringLiteral(".") : extraction.directory).absoluteFilePath());
}

int ExtractChecked(const ArchiverExtraction &extraction, const QString &root, ExtractionTrail &trail)
{
    if (!trail.makeRoot(root))
        return ArchiverErrorWrite;
    ArchivePass pass(extraction.source, extraction.format);
    ArchiveEntry entry;
    int found = 0;
    for (int read; (read = pass.next(entry)) != ArchiverNoMoreEntries;) {
        if (read != ArchiverOk)
            return read;
        // Checked again as written: the file is read a second time.
        if (!MayExtract(entry))
            return ArchiverErrorUnsafe;
        const QString target = TargetPath(root, entry, extraction.junkPaths);
        if (!extraction.names.matches(entry.name) || target.isEmpty() || (entry.kind == 'd' && extraction.junkPaths)) {
            if (const int skipped = pass.skipData())
                return skipped;
            continue;
        }
        ++found;
        const QString folder = entry.kind == 'd' ? target : QFileInfo(target).path();
        if (!trail.makeFolder(folder))
            return ArchiverErrorWrite;
        if (entry.kind == 'd')
            continue;
        if (const int written = WriteEntry(pass, entry, target, extraction.progress, trail))
            return written;
    }
    return found > 0 || extraction.names.patterns.isEmpty() ? int(ArchiverOk) : int(ArchiverErrorNoMatch);
}

} // namespace

bool ArchiverNamePatterns::matches(const QString &name) const
{
    if (patterns.isEmpty())
        return true;
    return std::any_of(patterns.cbegin(), patterns.cend(), [&](const QByteArray &pattern) {
        return MatchHere(ArchiverPath(pattern), name, classes);
    });
}

bool IsSafeEntryName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')))
        return false;
    if (name.size() >= 2 && name[1] == QLatin1Char(':') && name[0].isLetter())
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7F)
            return false;
    }
    // An own name could pass for the program's work files.
    const QStringList steps = name.split(QLatin1Char('/'));
    return std::none_of(steps.cbegin(), steps.cend(),
                        [](const QString &step) { return step == QLatin1String("..") || IsOwnName(step); });
}

int ListArchive(const ArchiveSource &source, ArchiveFormat format, std::vector<ArchiveEntry> &entries)
{
    entries.clear();
    ArchivePass pass(source, format, true);
    ArchiveEntry entry;
    for (int read; (read = pass.next(entry)) != ArchiverNoMoreEntries;) {
        if (read != ArchiverOk)
            return read;
        entries.push_back(entry);
    }
    return ArchiverOk;
}

int TestArchive(const ArchiveSource &source, ArchiveFormat format)
{
    return ReadArchiveEntries(source, format, [](const ArchiveEntry &, const QByteArray &) { return 0; });
}

int ExtractArchiveEntries(const ArchiverExtraction &extraction)
{
    std::vector<ArchiveEntry> entries;
    if (const int listed = ListArchive(extraction.source, extraction.format, entries))
        return listed;
    if (const int checked = CheckEntries(entries))
        return checked;
    const QString root = ExtractionRoot(extraction);
    ExtractionTrail trail;
    const int result = ExtractChecked(extraction, root, trail);
    if (result == ArchiverOk) {
        trail.keep();
        ArchiverExtractingInfo info{};
        if (extraction.progress)
            extraction.progress(ArchiverExtractEnd, info);
    }
    return result;
}

int ExtractEntryToMemory(const ArchiveSource &source, ArchiveFormat format, const ArchiverNamePatterns &names,
                         unsigned char *buffer, std::uint32_t bufferSize, std::uint32_t *written)
{
    std::uint32_t count = 0;
    bool found = false;
    const int result = ReadArchiveEntries(source, format, [&](const ArchiveEntry &entry, const QByteArray &data) {
        if (entry.kind != '-' || !names.matches(entry.name))
            return 0;
        found = true;
        count = std::uint32_t(std::min<qint64>(data.size(), bufferSize));
        if (buffer && count > 0)
            std::memcpy(buffer, data.constData(), count);
        return data.size() > qint64(bufferSize) ? int(ArchiverErrorBuffer) : 1;
    });
    if (written)
        *written = count;
    if (result == 1)
        return ArchiverOk;
    return result != ArchiverOk ? result : found ? int(ArchiverOk) : int(ArchiverErrorNoMatch);
}

int ReadArchiveEntries(const ArchiveSource &source, ArchiveFormat format,
                       const std::function<int(const ArchiveEntry &entry, const QByteArray &data)> &visit)
{
    ArchivePass pass(source, format);
    ArchiveEntry entry;
    for (int read; (read = pass.next(entry)) != ArchiverNoMoreEntries;) {
        if (read != ArchiverOk)
            return read;
        QByteArray data;
        if (const int got = pass.readData([&](const char *piece, qsizetype size) {
                data.append(piece, size);
                return 0;
            }))
            return got;
        if (const int answer = visit(entry, data))
            return answer;
    }
    return ArchiverOk;
}

} // namespace plat
