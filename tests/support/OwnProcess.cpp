/*
 * Reruns the current gtest case alone in a child copy of the test binary, and drops root for a
 * case. RanInOwnProcess marks the child with an environment variable holding the case's name, so
 * the same call in the child sees its own name and returns false. The parent waits, then turns the
 * child's exit and merged output into expectations. BecomeNormalUser hands the files over before
 * changing identity, since the process could no longer chown them afterwards.
 */
#include "OwnProcess.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <ftw.h>
#include <grp.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Set in the child to the name of the one case it runs.
constexpr char AloneVariable[] = "KALVEX_TEST_CASE_ALONE";

QString CurrentCaseName()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromUtf8(info->test_suite_name()) + QLatin1Char('.') + QString::fromUtf8(info->name());
}

} // namespace

bool RanInOwnProcess(Namespaces namespaces)
{
    const QString name = CurrentCaseName();
    if (qEnvironmentVariable(AloneVariable) == name)
        return false;

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(AloneVariable), name);
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList command = {QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + name,
                                 QStringLiteral("--gtest_repeat=1")};
    if (namespaces == Namespaces::Own) {
        // The -r option maps the caller to root in a new user namespace, and -n and -m add network
        // and mount namespaces. The trailing "sh" is $0, so "$@" is exactly the test command.
        child.start(QStringLiteral("unshare"), QStringList{QStringLiteral("-rnm"), QStringLiteral("sh"), QStringLiteral("-c"),
                                                           QStringLiteral("ip link set lo up && exec \"$@\""),
                                                           QStringLiteral("sh")} + command);
    } else {
        child.start(command.first(), command.mid(1));
    }
    // After a timeout the child is killed and waited for again, so exitStatus and the output come
    // from a finished process.
    const bool ended = child.waitForFinished(5 * 60 * 1000);
    if (!ended)
        child.kill();
    child.waitForFinished();
    const QByteArray output = child.readAll();
    EXPECT_TRUE(ended) << "the case's own process did not end in 5 minutes:\n" << output.toStdString();
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A child that ran no case at all (a wrong filter) must not pass quietly.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    return true;
}

bool BecomeNormalUser(const QString &folder)
{
    if (::geteuid() != 0)
        return true;
    constexpr uid_t Nobody = 65534;
    const auto handOver = [](const char *path, const struct stat *, int, FTW *) {
        return ::lchown(path, Nobody, Nobody);
    };
    // FTW_PHYS with lchown changes symbolic links themselves and never follows them out of folder.
    // The group is set before the user, since once the uid is nobody, setresgid would be refused.
    return ::nftw(QFile::encodeName(folder).constData(), handOver, 16, FTW_PHYS) == 0 && ::setgroups(0, nullptr) == 0 &&
           ::setresgid(Nobody, Nobody, Nobody) == 0 && ::setresuid(Nobody, Nobody, Nobody) == 0;
}

} // namespace testsupport
