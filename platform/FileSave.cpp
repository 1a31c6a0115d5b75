/*
 * Saves a file whole: open makes a work file in the target's folder, write and file fill it, and
 * commit flushes, sets permissions, syncs, then renames it over the target. The shared WorkName
 * keeps the open handle, so fchmod and sync still work after the QFile closes, and destructor,
 * fail and discard remove the work file unless commit released it. Calls must go open, write,
 * commit. SaveWholeFile and CopyWholeFile are that sequence, and WriteAll, FlushAll and CopyAll go
 * on after short writes.
 */
#include "platform/FileSave.h"

#include "platform/RecordFile.h"
#include "platform/SystemCalls.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// Symbolic links followed before the last one is taken for the file itself.
constexpr int MaxLinkHops = 40;

// The file that a save of path replaces: path itself, or the file its
// symbolic links lead to, so that a link (a settings file kept elsewhere)
// stays a link.
QString SaveTarget(const QString &path)
{
    QFileInfo info(path);
    // After 40 hops the path still names a link, and that link is what gets replaced.
    for (int hops = 0; info.isSymLink() && hops < MaxLinkHops; ++hops)
        info.setFile(info.symLinkTarget());
    return info.filePath();
}

} // namespace

FileSave::FileSave(QString path, FileAccess access) : path_(std::move(path)), access_(access) {}

FileSave::~FileSave()
{
    discard();
}

bool FileSave::open()
{
    target_ = SaveTarget(path_);
    struct stat old {};
    // stat follows links, so a target that is a dangling link counts as a new file.
    const bool replacing = ::stat(Native(target_).constData(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return fail(ErrnoText());
    }
    if (replacing && !MayReplace(target_))
        return fail(ErrnoText());
    // Keeps setuid, setgid and sticky bits along with rwx, for commit to restore.
    replacedMode_ = replacing ? int(old.st_mode & 07777) : -1;
    // For its owner only until commit gives it its permissions.
    const bool ownerOnlyUntilCommit = access_ == FileAccess::OwnerOnly || replacing;
    // A new Ordinary file is made 0666, which the umask narrows. A replaced file starts at 0600,
    // so no one else reads it before commit sets its old mode.
    if (!work_.make(QFileInfo(target_).path(), WorkName::Kind::File, ownerOnlyUntilCommit ? 0600 : 0666))
        return fail(ErrnoText());
    file_.setFileName(work_.path());
    // DontCloseHandle leaves the descriptor with work_, so closing file_ in commit keeps it open.
    if (!file_.open(work_.handle(), QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        return fail(file_.errorString());
    return true;
}

bool FileSave::write(const char *data, qint64 size)
{
    if (!file_.isOpen())
        return false;
    return WriteAll(file_, data, size) || fail(file_.errorString());
}

bool FileSave::commit()
{
    if (!file_.isOpen())
        return fail(error_.isEmpty() ? QStringLiteral("not open") : error_);
    if (!FlushAll(file_))
        return fail(file_.errorString());
    file_.close();
    // The umask may have taken bits that the file must have, or a replaced
    // file may have had fewer.
    const int mode = access_ == FileAccess::OwnerOnly ? 0600 : replacedMode_;
    // -1 means a new Ordinary file keeps its umask bits. OwnerOnly gives 0600 even when the
    // replaced file had 0644.
    if (mode >= 0 && ::fchmod(work_.handle(), mode_t(mode)) != 0)
        return fail(ErrnoText());
    if (!SyncFile(work_.handle()))
        return fail(ErrnoText());
    if (::rename(Native(work_.path()).constData(), Native(target_).constData()) != 0)
        return fail(ErrnoText());
    // Closes the handle and forgets the path, so the destructor's remove no longer unlinks the
    // renamed file.
    work_.release();
    // The rename has already happened, so a failed folder sync does not fail the save.
    SyncFolder(QFileInfo(target_).absolutePath());
    return true;
}

QString FileSave::errorString() const
{
    return error_;
}

bool FileSave::fail(const QString &reason)
{
    error_ = reason;
    discard();
    return false;
}

void FileSave::discard()
{
    file_.close();
    work_.remove();
}

bool SaveWholeFile(const QString &path, const QByteArray &bytes, QString *error, FileAccess access)
{
    FileSave save(path, access);
    if (save.open() && save.write(bytes) && save.commit())
        return true;
    if (error)
        *error = save.errorString();
    return false;
}

bool CopyWholeFile(const QString &source, const QString &destination, QString *error, FileAccess access)
{
    QFile in(source);
    FileSave out(destination, access);
    QString reason;
    if (!in.open(QIODevice::ReadOnly))
        reason = in.errorString();
    else if (out.open() && CopyAll(in, out.file(), &reason) && out.commit())
        return true;
    if (error)
        *error = reason.isEmpty() ? out.errorString() : reason;
    return false;
}

bool MayReplace(const QString &path)
{
    // AT_EACCESS checks with the effective ids. ENOENT counts as allowed because there is nothing
    // to protect.
    return ::faccessat(AT_FDCWD, Native(path).constData(), W_OK, AT_EACCESS) == 0 || errno == ENOENT;
}

bool CopyAll(QFileDevice &in, QFileDevice &out, QString *error)
{
    constexpr qint64 PieceBytes = 1 << 16;
    QByteArray piece(PieceBytes, Qt::Uninitialized);
    for (qint64 n; (n = in.read(piece.data(), PieceBytes)) != 0;) {
        // A negative read blames in; otherwise the failed write blames out.
        QFileDevice &failed = n < 0 ? in : out;
        if (n < 0 || !WriteAll(out, piece.constData(), n)) {
            if (error)
                *error = failed.errorString();
            return false;
        }
    }
    return true;
}

bool WriteAll(QFileDevice &file, const char *data, qint64 size)
{
    while (size > 0) {
        const qint64 written = file.write(data, size);
        // A write of 0 bytes also stops the loop, so it cannot spin forever.
        if (written <= 0)
            return false;
        data += written;
        size -= written;
    }
    return true;
}

bool FlushAll(QFileDevice &file)
{
    for (qint64 left = file.bytesToWrite(); !file.flush();) {
        const qint64 now = file.bytesToWrite();
        // Retries only while the flush makes progress. For example, with 100 bytes pending, a
        // failed flush leaving 40 tries again, but one leaving 100 gives up.
        if (now <= 0 || now >= left)
            return false;
        left = now;
    }
    return true;
}

} // namespace plat
