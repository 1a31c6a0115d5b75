#pragma once
// What the platform layer's direct system calls share: the bytes a path is
// given to them as, the system's text for their failure, and the steps that
// a test may make fail as a failed call would.
#include <QFile>
#include <QString>

#include <cerrno>
#include <cstring>
#include <functional>

namespace plat {

inline QByteArray Native(const QString &path)
{
    return QFile::encodeName(path);
}

// The system's text for errno as it stands ("No space left on device").
inline QString ErrnoText()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

// False, with errno set to EIO, when a test's hook refuses the step name.
inline bool PassStep(const std::function<bool(const char *step)> &hook, const char *name)
{
    if (hook && !hook(name)) {
        errno = EIO;
        return false;
    }
    return true;
}

} // namespace plat
