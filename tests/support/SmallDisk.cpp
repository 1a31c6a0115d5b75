#include "SmallDisk.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>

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

// Set in the child that InPrivateNamespaces starts.
constexpr char InsideVariable[] = "KALVEX_TEST_IN_PRIVATE_NAMESPACES";
constexpr int ChildLimitMs = 300000;

QByteArray Native(const QString &path)
{
    return QFile::encodeName(path);
}

qint64 PageSize()
{
    return ::sysconf(_SC_PAGESIZE);
}

} // namespace

bool InPrivateNamespaces()
{
    if (qEnvironmentVariableIsSet(InsideVariable))
        return true;
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(InsideVariable), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"),
                {QStringLiteral("-rnm"), QStringLiteral("sh"), QStringLiteral("-c"),
                 QStringLiteral("ip link set lo up && exec \"$@\""), QStringLiteral("sh"),
                 QCoreApplication::applicationFilePath(),
                 QStringLiteral("--gtest_filter=%1.%2").arg(QLatin1String(test->test_suite_name()),
                                                           QLatin1String(test->name()))});
    const bool ended = child.waitForFinished(ChildLimitMs);
    if (!ended)
        child.kill();
    const QByteArray output = child.readAll();
    EXPECT_TRUE(ended && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0)
        << "the test in its own namespaces:\n"
        << output.constData();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.constData();
    return false;
}

SmallDisk::SmallDisk(QString folder, qint64 bytes) : folder_(std::move(folder))
{
    EXPECT_TRUE(qEnvironmentVariableIsSet(InsideVariable)) << "a SmallDisk outside InPrivateNamespaces";
    QDir().mkpath(folder_);
    const QByteArray options = "size=" + QByteArray::number(bytes);
    mounted_ = ::mount("tmpfs", Native(folder_).constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) == 0;
    EXPECT_TRUE(mounted_) << "cannot mount a tmpfs on " << qPrintable(folder_) << ": " << std::strerror(errno);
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
    while (::write(fd, chunk.constData(), size_t(chunk.size())) > 0) {
    }
    // Full now, and the filler ends on a page boundary: give back whole pages.
    struct stat st {};
    ::fstat(fd, &st);
    const qint64 pages = (free + PageSize() - 1) / PageSize();
    EXPECT_EQ(::ftruncate(fd, std::max<qint64>(0, st.st_size - pages * PageSize())), 0);
    ::close(fd);
    struct statvfs disk {};
    ASSERT_EQ(::statvfs(Native(folder_).constData(), &disk), 0);
    EXPECT_LE(qint64(disk.f_bavail * disk.f_frsize), pages * PageSize());
}

void SmallDisk::drain()
{
    ::unlink(Native(filler()).constData());
}

} // namespace testsupport
