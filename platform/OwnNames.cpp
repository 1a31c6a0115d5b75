#include "platform/OwnNames.h"

#include "platform/SystemCalls.h"

#include <QRandomGenerator>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace plat {

namespace {

constexpr std::string_view WorkLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr int MaxTries = 16;

bool IsWorkName(std::string_view name)
{
    constexpr std::string_view prefix = OwnNamePrefix;
    return name.size() == prefix.size() + WorkNameLetters && name.starts_with(prefix) &&
           name.find_first_not_of(WorkLetters, prefix.size()) == std::string_view::npos;
}

QString NewWorkName()
{
    QString name = QLatin1String(OwnNamePrefix);
    for (int i = 0; i < WorkNameLetters; ++i)
        name += QLatin1Char(WorkLetters[QRandomGenerator::global()->bounded(int(WorkLetters.size()))]);
    return name;
}

// The lock that holds a work name; false when another holds it. A file
// system without locks holds nothing and refuses nobody.
bool Hold(int fd, bool *held)
{
    *held = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    return *held || errno != EWOULDBLOCK;
}

// Removes the files in the folder open as fd: a work folder holds nothing else.
void EmptyFolder(int fd)
{
    const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); // a position of its own
    DIR *folder = own >= 0 ? ::fdopendir(own) : nullptr;
    if (!folder) {
        if (own >= 0)
            ::close(own);
        return;
    }
    while (const dirent *entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            ::unlinkat(fd, entry->d_name, 0);
    }
    ::closedir(folder);
}

// Removes the work name in the folder open as folderFd when no one holds it.
void RemoveIfDead(int folderFd, const char *name)
{
    struct stat seen {};
    if (::fstatat(folderFd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || seen.st_uid != ::geteuid() ||
        !(S_ISREG(seen.st_mode) || S_ISDIR(seen.st_mode)))
        return;
    const bool folder = S_ISDIR(seen.st_mode);
    const int fd = ::openat(folderFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat held {}, now {};
    bool locked = false;
    // Held by no one, and the name still leads to the file this lock holds.
    if (Hold(fd, &locked) && locked && ::fstat(fd, &held) == 0 &&
        ::fstatat(folderFd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == now.st_dev &&
        held.st_ino == now.st_ino) {
        if (folder)
            EmptyFolder(fd);
        ::unlinkat(folderFd, name, folder ? AT_REMOVEDIR : 0);
    }
    ::close(fd);
}

} // namespace

bool IsWorkName(const QString &name)
{
    const QByteArray latin = name.toLatin1(); // any other letter becomes '?', which no work name holds
    return IsWorkName(std::string_view(latin.constData(), std::size_t(latin.size())));
}

WorkName::~WorkName()
{
    remove();
}

bool WorkName::make(const QString &folder, Kind kind, int fileMode)
{
    remove();
    RemoveDeadWork(folder);
    for (int tries = 0; tries < MaxTries; ++tries) {
        const QString path = folder + QLatin1Char('/') + NewWorkName();
        const QByteArray native = Native(path);
        int fd = -1;
        if (kind == Kind::File) {
            fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode);
        } else if (::mkdir(native.constData(), 0700) == 0) {
            fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) {
                const int reason = errno;
                ::rmdir(native.constData());
                errno = reason;
            }
        }
        if (fd < 0 && errno == EEXIST)
            continue;
        if (fd < 0)
            return false;
        // Beaten to the lock, or to the name: left to the remover that has it.
        struct stat st {};
        bool held = false;
        if (Hold(fd, &held) && ::fstat(fd, &st) == 0 && st.st_nlink > 0) {
            path_ = path;
            fd_ = fd;
            kind_ = kind;
            return true;
        }
        ::close(fd);
    }
    errno = EEXIST;
    return false;
}

void WorkName::release()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    path_.clear();
}

void WorkName::remove()
{
    if (fd_ < 0)
        return;
    if (kind_ == Kind::Folder) {
        EmptyFolder(fd_);
        ::rmdir(Native(path_).constData());
    } else {
        ::unlink(Native(path_).constData());
    }
    release();
}

void RemoveDeadWork(const QString &folder)
{
    const int fd = ::open(Native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *entries = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!entries) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    std::vector<QByteArray> names;
    while (const dirent *entry = ::readdir(entries)) {
        if (IsWorkName(std::string_view(entry->d_name)))
            names.emplace_back(entry->d_name);
    }
    for (const QByteArray &name : names)
        RemoveIfDead(::dirfd(entries), name.constData());
    ::closedir(entries);
}

} // namespace plat
