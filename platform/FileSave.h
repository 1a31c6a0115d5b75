#pragma once
// Saving a file whole: the one way every save of the program writes a file.
//
// The new contents go to a work file beside the target, under a work name of
// the program's own (plat::WorkName: short, hidden, and removed by the next
// save in that folder when a kill left it). Commit checks that every byte
// reached the file system, makes the file durable, renames it over the target
// and makes the new name durable. Any failure removes the work file and
// leaves the target as it was, byte for byte, and says why in the system's
// words ("No space left on device"). A reader sees the old file or the whole
// new one, never a part. A file the user may not write (made read-only on
// purpose) is not replaced: the save is refused with the system's reason
// ("Permission denied").
//
// QSaveFile alone is not enough on the Qt we build with: its write() only
// fills a buffer, and when the final flush fails on a full disk, commit()
// still renames the cut file over the target and reports success.
#include "platform/OwnNames.h"

#include <QFile>
#include <QString>

namespace plat {

// Who may read a saved file.
enum class FileAccess {
    Ordinary,  // a new file as the umask allows; a replaced file keeps its permissions
    OwnerOnly, // its owner only (0600): files holding passwords or the settings store
};

// A file written piece by piece and committed whole.
class FileSave {
public:
    // A symbolic link at path is followed: the file it names is replaced.
    explicit FileSave(QString path, FileAccess access = FileAccess::Ordinary);
    // Without a commit the work file goes and the target stays as it was.
    ~FileSave();
    FileSave(const FileSave &) = delete;
    FileSave &operator=(const FileSave &) = delete;

    // Creates the work file; false with the reason when it cannot, or when
    // the target is a file the user may not write.
    bool open();
    // Adds bytes to the new contents; false with the reason when they could
    // not all be written.
    bool write(const char *data, qint64 size);
    bool write(const QByteArray &bytes) { return write(bytes.constData(), bytes.size()); }
    // The work file, for code that writes into a QFile itself (write it with
    // WriteAll). Unbuffered: every write reaches the file system at once. A
    // write that fails there is that code's to see: it then does not commit.
    QFile &file() { return file_; }
    // Replaces the target by what was written; false, with the target
    // untouched and the reason in errorString(), when any step fails.
    bool commit();

    QString errorString() const;

private:
    bool fail(const QString &reason);
    void discard();

    QString path_, target_;
    FileAccess access_;
    int replacedMode_ = -1; // the permissions of the file replaced; -1 for none
    WorkName work_;
    QFile file_;
    QString error_;
};

// Replaces the file at path by bytes through a FileSave; false with the
// reason in *error when the old file stays.
bool SaveWholeFile(const QString &path, const QByteArray &bytes, QString *error,
                   FileAccess access = FileAccess::Ordinary);

// Replaces the file at destination by a copy of source in the same way; false
// with the reason (of the read or the write that failed) when the old file stays.
bool CopyWholeFile(const QString &source, const QString &destination, QString *error,
                   FileAccess access = FileAccess::Ordinary);

// True when there is no file at path, or one this user may write; else false
// with errno set (EACCES for a file the user made read-only).
bool MayReplace(const QString &path);

// Writes what in still holds to out (WriteAll); false with the reason of the
// read or the write that failed in *error.
bool CopyAll(QFileDevice &in, QFileDevice &out, QString *error);

// Writes all of data to file, going on after a short write. Qt takes a short
// write (the disk filled part-way through it) for a failure without a reason
// ("Unknown error"); the next try writes on or meets the system's reason,
// which errorString() then gives.
bool WriteAll(QFileDevice &file, const char *data, qint64 size);
// Flushes file's buffer in the same way.
bool FlushAll(QFileDevice &file);

} // namespace plat
