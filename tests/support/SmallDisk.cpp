/*
 * Mounts a tmpfs of a fixed size on a folder for a test and can fill it to a chosen amount of free
 * space. The constructor records whether mounting worked, and the destructor unmounts only in that
 * case. fill and drain create and remove one filler file on the disk.
 */
#include "SmallDisk.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace testsupport {

namespace {

QByteArray Native(const QString &path)
{
    return QFile::encodeName(path);
}

qint64 PageSize()
{
    return ::sysconf(_SC_PAGESIZE);
}

} // namespace

SmallDisk::SmallDisk(QString folder, qint64 bytes) : folder_(std::move(folder))
{
    QDir().mkpath(folder_);
    const QByteArray options = "size=" + QByteArray::number(bytes);
    mounted_ = ::mount("tmpfs", Native(folder_).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
    // Without mount rights the failure is recorded and mounted_ stays false, so the destructor
    // does nothing.
    EXPECT_TRUE(mounted_) << "cannot mount a tmpfs on " << qPrintable(folder_) << " (in its own namespaces?): "
                          << std::strerror(errno);
}

SmallDisk::~SmallDisk()
{
    if (mounted_)
        ::umount2(Native(folder_).constData(), MNT_DETACH);
}

void SmallDisk::fill(qint64 free)
{
    const int fd = ::open(Native(filler()).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const QByteArray chunk(1 << 16, 'f');
    // Writes 64 KiB chunks until write returns 0 or fails, which happens once the tmpfs has no
    // space left.
    while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) {
    }
    // Full now, and the filler ends on a page boundary: give back whole pages.
    struct stat st {};
    ::fstat(fd, &st);
    // Free bytes are rounded up to whole pages. With 4096-byte pages, free 5000 gives 2 pages, so
    // 8192 bytes are cut from the filler's end.
    const qint64 pages = (free + PageSize() - 1) / PageSize();
    EXPECT_EQ(::ftruncate(fd, std::max<qint64>(0, st.st_size - pages * PageSize())), 0);
    ::close(fd);
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(Native(folder_).constData(), &disk), 0);
    // The space available afterwards must not exceed what was given back.
    EXPECT_LE(qint64(disk.f_bavail * disk.f_frsize), pages * PageSize());
}

void SmallDisk::drain()
{
    ::unlink(Native(filler()).constData());
}

} // namespace testsupport
