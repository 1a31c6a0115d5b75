// Kalvex_L as a process: once per machine, first start, close sequence.
#include "core/HostRecord.h"
#include "platform/Registry.h"
#include "support/ProgramProcess.h"
#include "support/OwnProcess.h"
#include "support/SmallDisk.h"
#include "support/TempEnv.h"
#include "support/Wait.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <csignal>

using testsupport::TempEnvTest;

namespace {

// Each test drives one real program process through the ProgramProcess bound to env; the helpers
// only forward to it, so a start, its wait and its close all go through that one object.
class ProgramMainTest : public TempEnvTest {
protected:
    std::unique_ptr<QProcess> start(const QStringList &arguments = {}) { return program.start(arguments); }
    // The root names the settings store whose save marks the start as up; a start told by its ini
    // file to use the local machine must be awaited there.
    bool waitUntilUp(plat::RootKey root = plat::RootKey::CurrentUser) { return program.waitUntilUp(root); }
    static void terminate(QProcess &p) { testsupport::ProgramProcess::terminate(p); }

    // Loads the whole store afresh on each call, so it sees what the program wrote to disk, not
    // anything cached in the test.
    plat::RegKey settings(plat::RootKey root = plat::RootKey::CurrentUser)
    {
        // The two roots spell the key with a differently cased first part, as the program writes
        // them.
        const QString path = root == plat::RootKey::CurrentUser ? QStringLiteral("Software\\ZK\\Kalvex")
                                                                : QStringLiteral("SOFTWARE\\ZK\\Kalvex");
        const plat::RegistryRead read = plat::LoadRegistry(root);
        const plat::RegKey *k = read.root.key(path);
        // Returns a copy, because the key lives inside the RegistryRead that goes out of scope
        // here; a missing key comes back as an empty RegKey.
        return k ? *k : plat::RegKey();
    }

    testsupport::ProgramProcess program{env};
};

TEST_F(ProgramMainTest, SecondStartSaysItRunsAlreadyAndLeavesTheFirstAlone)
{
    auto first = start();
    ASSERT_TRUE(waitUntilUp());

    auto second = start();
    QByteArray said;
    QDeadlineTimer deadline(15000);
    // The second start's error output can arrive in pieces, so it is gathered in 200 ms waits
    // until the message shows up or 15 seconds pass.
    while (!said.contains("すでに起動しています") && !deadline.hasExpired()) {
        second->waitForReadyRead(200);
        said += second->readAllStandardError();
    }
    EXPECT_TRUE(said.contains("すでに起動しています"));
    second->kill();
    second->waitForFinished();

    // The first start still running, and later writing its close line, shows that the second start
    // neither stopped it nor took its place.
    EXPECT_EQ(first->state(), QProcess::Running);
    terminate(*first);
    EXPECT_TRUE(env.readFile(QStringLiteral("Kalvex.log")).contains("***** Kalvex Close *****"));
}

TEST_F(ProgramMainTest, FirstStartWritesTheSettingsAndCloseSavesThemAgain)
{
    auto p = start();
    ASSERT_TRUE(waitUntilUp());
    // The second save, at close, rewrites the key: mark a value to see it happen.
    plat::UpdateRegistry(plat::RootKey::CurrentUser, [](plat::RegKey &root) {
        // The program writes 550 here at close, so the 1 set while it runs must be overwritten if
        // the close really saves.
        root.createKey(QStringLiteral("Software\\ZK\\Kalvex\\Position")).writeDWord(QStringLiteral("MainWidth"), 1);
    });
    terminate(*p);

    const plat::RegKey key = settings();
    EXPECT_EQ(key.key(QStringLiteral("Directory"))->readString(QStringLiteral("MainDirectory")), env.path());
    EXPECT_EQ(key.key(QStringLiteral("Security"))->readString(QStringLiteral("Version")), QStringLiteral("OLCP303L"));
    EXPECT_EQ(key.key(QStringLiteral("Position"))->readDWord(QStringLiteral("MainWidth")), 550u);
    const QByteArray log = env.readFile(QStringLiteral("Kalvex.log"));
    EXPECT_TRUE(log.contains("Kalvex Log Start  << "));
    EXPECT_TRUE(log.contains("Kalvex Installed : Ver.3.03.03031001R"));
    EXPECT_TRUE(log.contains("***** Kalvex Close *****"));
    // The data files of a first start.
    EXPECT_EQ(env.readFile(QStringLiteral("Telegram/Teleg000.dat")).size(), 400);
    const QByteArray list = env.readFile(QStringLiteral("Kalvex.lst"));
    ASSERT_GE(list.size(), HostRecord::Size);
    // The first start's host list begins with a header record whose Memo holds the list's own file
    // name.
    EXPECT_EQ(HostRecord::decode(list).Memo, QStringLiteral("Kalvex.lst"));
}

TEST_F(ProgramMainTest, ACloseOnAFullSettingsDiskEndsInTimeAndKeepsTheSettings)
{
    if (testsupport::RanInOwnProcess(testsupport::Namespaces::Own))
        return;
    // Only the registry folder sits on the small disk, so the log and the other data files can
    // still be written while the store cannot.
    testsupport::SmallDisk disk(env.registryDir(), 256 * 1024);
    const QString store = QStringLiteral("registry/HKEY_CURRENT_USER.reg");
    // The log file is kept across both starts, so each failed close adds one more write error
    // line; the running count is what the log is checked against.
    int closes = 0;
    for (const qint64 free : {qint64(4096), qint64(0)}) {
        SCOPED_TRACE(free);
        ++closes;
        QFile::remove(env.file(store)); // waitUntilUp waits for this start's save
        auto p = start();
        ASSERT_TRUE(waitUntilUp());
        // The store as this start saved it; a failed close must leave it byte for byte.
        const QByteArray saved = env.readFile(store);
        disk.fill(free);
        ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
        // A close that waited on a message box would still run.
        EXPECT_TRUE(p->waitForFinished(15000));
        disk.drain();
        EXPECT_EQ(env.readFile(store), saved);
        EXPECT_TRUE(settings().key(QStringLiteral("Position")));
        EXPECT_EQ(env.readFile(QStringLiteral("Kalvex.log")).count("*** Registry Write Error : "), closes);
        // The process has already ended, or its wait above has failed; killing it here makes sure
        // no start is left running into the next loop.
        p->kill();
        p->waitForFinished();
    }
}

// A start-up message box gives way to a termination signal: the TEL log
// cannot be opened, and while start-up says so in a box, SIGTERM closes the
// program in order.
TEST_F(ProgramMainTest, ASignalClosesTheProgramInAStartUpMessageBox)
{
    // A directory made at the TEL data file's path cannot be opened as a file, which makes
    // start-up report a TEL log file error.
    ASSERT_TRUE(QDir(env.path()).mkpath(QStringLiteral("Telegram/Teleg000.dat")));
    auto p = start();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return env.readFile(QStringLiteral("Kalvex.log")).contains("*** TEL Log File Error : "); }));
    terminate(*p);
    // Exit code 0 shows the signal ended the program through its normal close, not by killing it.
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_TRUE(env.readFile(QStringLiteral("Kalvex.log")).contains("***** Kalvex Close *****"));
}

TEST_F(ProgramMainTest, IniChoiceTwoKeepsEverythingUnderTheLocalMachine)
{
    env.writeFile(QStringLiteral("Kalvex.ini"), "[Registry]\r\nKalvex=2\r\n");
    auto p = start();
    ASSERT_TRUE(waitUntilUp(plat::RootKey::LocalMachine));
    terminate(*p);
    EXPECT_TRUE(settings(plat::RootKey::LocalMachine).key(QStringLiteral("Directory")));
    // Nothing of the program's may appear under the current user when the ini file chooses 2.
    EXPECT_FALSE(plat::LoadRegistry(plat::RootKey::CurrentUser).root.key(QStringLiteral("Software\\ZK\\Kalvex")));
}

TEST_F(ProgramMainTest, StartParameterGLeavesTheSavedStateAlone)
{
    auto p = start({QStringLiteral("-G2")});
    ASSERT_TRUE(waitUntilUp());
    terminate(*p);
    // MainState must still read 0 after the close, even though the program was started with -G2.
    EXPECT_EQ(settings().key(QStringLiteral("Position"))->readDWord(QStringLiteral("MainState")), 0u);
}

TEST_F(ProgramMainTest, JunkInTheIniFileRegistryAndCommandLineStillStarts)
{
    // Bytes that are not valid text, and NUL bytes, in the ini file's values.
    env.writeFile(QStringLiteral("Kalvex.ini"), QByteArray("[Registry]\r\nKalvex=\xff\xfe\r\n[Parameter]\r\nG=\x81\r\n\0\0", 40));
    env.writeFile(QStringLiteral("registry/HKEY_CURRENT_USER.reg"),
                  "REGEDIT4\r\n\r\ngarbage line\r\n[HKEY_CURRENT_USER\\Software\\ZK\\Kalvex\\Position]\r\n"
                  "\"MainTop\"=\"not a number\"\r\n\"MainState\"=dword:zz\r\n");
    // Switches that are empty, unknown or badly formed.
    auto p = start({QStringLiteral("-"), QStringLiteral("/"), QStringLiteral("-Q"), QStringLiteral("--H--"),
                    QStringLiteral("-Hxyz")});
    ASSERT_TRUE(waitUntilUp());
    terminate(*p);
    // The unreadable store is set aside under a .bad name, and the program still starts.
    EXPECT_TRUE(QFile::exists(env.file(QStringLiteral("registry/HKEY_CURRENT_USER.reg.bad"))));
}

} // namespace
