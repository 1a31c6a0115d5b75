#pragma once
// Reading LZH and ZIP archives for the built-in archiver libraries, and
// extracting them safely.
//
// An archive is extracted only when every entry it holds may be: a name that
// is absolute, has a drive prefix, a ".." step or a step that is one of the
// program's own names (platform/OwnNames.h), a link, a device or any
// other kind than file and folder refuses the whole archive before anything
// is written, and so do more than ArchiverMaxEntries entries or more than
// ArchiverMaxTotalSize bytes in all. Files are written with the user's
// default permissions (the archive's are not restored, nor owners), replacing
// a file of the same name (there is no one to ask) and taking its permissions
// to read and write (never to execute: the file comes from elsewhere); a link
// already in the folder is never followed out of it.
//
// Each file is written in a work folder and renamed into place once whole,
// so that no name ever shows a partial file, not even after a kill: a name
// that was there holds its old file or the whole new one. A replaced file
// waits in the work folder until the extraction has succeeded; when it
// fails, what it wrote is removed again and the replaced files are put back.
// The work folder lies in the folder extracted into under a work name
// (plat::WorkName: an own name, so never that of an entry or of a folder on
// its way), held while the extraction runs; what a kill leaves there is
// removed by the next extraction or save in that folder. Extracted files are
// working copies, not synced to the disk.
//
// ZIP names are CP932 unless the entry flags them UTF-8; an unflagged name
// that is no CP932 but valid UTF-8 is taken as UTF-8. An archive without
// entries is a valid archive.
#include "platform/ArchiverInfo.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <ctime>
#include <functional>
#include <vector>

namespace plat {

enum class ArchiveFormat { Lzh, Zip };

// Where an archive is read from: a file, or bytes in memory when path is empty.
struct ArchiveSource {
    QString path;
    QByteArray bytes;
};

struct ArchiveEntry {
    QByteArray storedName; // as the archive holds it (CP932)
    QString name;          // decoded, "/" between folders
    char kind = '-';       // '-' file, 'd' folder, 'l' link, 'c' any other kind
    qint64 size = 0;       // declared size
    std::time_t modified = 0;
};

// Names of entries to act on, as a command line gives them. Empty: all.
// "*" and "?" are wildcards; with classes, "[...]" is a set of characters
// (so "[[]" is a plain "["). Compared without regard to case.
struct ArchiverNamePatterns {
    QList<QByteArray> patterns;
    bool classes = false;

    bool matches(const QString &name) const;
};

// Answers whether to stop, for one progress report.
using ArchiverProgress = std::function<bool(unsigned state, ArchiverExtractingInfo &info)>;

struct ArchiverExtraction {
    ArchiveSource source;
    ArchiveFormat format = ArchiveFormat::Zip;
    QString directory;
    ArchiverNamePatterns names;
    bool junkPaths = false;
    ArchiverProgress progress;
};

// True for a name that stays below the folder it is extracted into and
// takes none of the program's own names there.
bool IsSafeEntryName(const QString &name);

// Reads every entry's header. 0 or an ArchiverResult code.
int ListArchive(const ArchiveSource &source, ArchiveFormat format, std::vector<ArchiveEntry> &entries);

// Reads every entry's header and data (checking what the format checks).
int TestArchive(const ArchiveSource &source, ArchiveFormat format);

// Extracts the matching entries. 0 or an ArchiverResult code.
int ExtractArchiveEntries(const ArchiverExtraction &extraction);

// The first matching file entry into the buffer; written is its byte count.
int ExtractEntryToMemory(const ArchiveSource &source, ArchiveFormat format, const ArchiverNamePatterns &names,
                         unsigned char *buffer, std::uint32_t bufferSize, std::uint32_t *written);

// Every matching file entry with its data, for rewriting an archive; stops
// with the callback's non-zero answer.
int ReadArchiveEntries(const ArchiveSource &source, ArchiveFormat format,
                       const std::function<int(const ArchiveEntry &entry, const QByteArray &data)> &visit);

namespace testing {
// For tests only: called before each step of an extraction that changes a
// name or a file's bytes, with the step's name: "create" (a work file is
// created), "write" (a piece of an entry's data is written to it), "exchange"
// (a whole work file and the file it replaces swap names), "link" (where they
// cannot swap, the file to be replaced is kept under a new work name first),
// "rename" (a whole work file takes its target's name), "undo" (a failed
// extraction removes a file it wrote or puts back a file it replaced),
// "clean" (a succeeded extraction removes the files it replaced). Returning
// false makes the step fail as a failed system call would.
extern std::function<bool(const char *step)> ExtractionStep;
} // namespace testing

} // namespace plat
