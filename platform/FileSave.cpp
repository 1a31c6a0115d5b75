#include "platform/FileSave.h"

#include "platform/RecordFile.h"
#include "platform/SystemCalls.h"

#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat {

namespace {

// Symbolic links followed before the last one is taken for the file itself.
constexpr int MaxLinkHops = 40;
constexpr int MaxTempTries = 16;

// The file that a save of path replaces: path itself, or the file its
// symbolic links lead to, so that a link (a settings file kept elsewhere)
// stays a link.
QString SaveTarget(const QString &path)
{
    QFileInfo info(path);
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
    const bool replacing = ::stat(Native(target_).constData(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) {
        errno = EISDIR;
        return fail(ErrnoText());
    }
    const bool ownerOnly = access_ == FileAccess::OwnerOnly;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < MaxTempTries; ++tries) {
        temp_ = target_ + QLatin1Char('.') + QString::number(QRandomGenerator::global()->generate(), 36);
        fd = ::open(Native(temp_).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    ownerOnly ? 0600 : 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const QString reason = ErrnoText();
        temp_.clear(); // not ours
        return fail(reason);
    }
    // The umask may have taken bits that the file must have, or a replaced
    // file may have had fewer.
    const bool modeSet = ownerOnly ? ::fchmod(fd, 0600) == 0 : !replacing || ::fchmod(fd, old.st_mode & 07777) == 0;
    if (!modeSet) {
        const QString reason = ErrnoText();
        ::close(fd);
        return fail(reason);
    }
    file_.setFileName(temp_);
    if (!file_.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return fail(file_.errorString());
    }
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
    if (!SyncFile(file_.handle()))
        return fail(ErrnoText());
    file_.close();
    if (::rename(Native(temp_).constData(), Native(target_).constData()) != 0)
        return fail(ErrnoText());
    temp_.clear();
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
    if (!temp_.isEmpty())
        ::unlink(Native(temp_).constData());
    temp_.clear();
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

bool CopyAll(QFileDevice &in, QFileDevice &out, QString *error)
{
    constexpr qint64 PieceBytes = 1 << 16;
    QByteArray piece(PieceBytes, Qt::Uninitialized);
    for (qint64 n; (n = in.read(piece.data(), PieceBytes)) != 0;) {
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
        if (now <= 0 || now >= left)
            return false;
        left = now;
    }
    return true;
}

} // namespace plat
