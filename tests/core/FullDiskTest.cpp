// Every save of the program on a full disk (a small tmpfs of the test's own):
// it says that it failed, and the files it would have replaced stay as they
// were, byte for byte, with no temporary left beside them.
#include "core/BConfig.h"
#include "core/BHostlst.h"
#include "core/BPasswrd.h"
#include "core/BRegistr.h"
#include "core/RichView.h"
#include "olc/OlcLogStores.h"
#include "platform/ArchiverPack.h"
#include "platform/FileSave.h"
#include "support/OwnProcess.h"
#include "support/SmallDisk.h"
#include "support/TempEnv.h"
#include "tel/BRecvTel.h"
#include "tel/BTelLog.h"
#include "utilities/UtlKeyFile.h"

#include <QProcess>
#include <QRandomGenerator>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// More than the disk has free, less than Qt's write buffer: a writer that
// leaves its check to the final flush meets the full disk only there.
constexpr qint64 BigBytes = 10 * 1024;

QByteArray Noise(qint64 size) // bytes that compression cannot make smaller
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator{quint32(size)};
    for (char &c : bytes)
        c = char(generator.bounded(256));
    return bytes;
}

void BigSettingsStore(const QString &folder)
{
    qputenv("KALVEX_REGISTRY_DIR", folder.toUtf8());
    plat::UpdateRegistry(plat::RootKey::CurrentUser, [](plat::RegKey &root) {
        for (int i = 0; i < 60; ++i)
            root.createKey(QStringLiteral("Software\\ZK\\Kalvex\\Bulk"))
                .writeString(QStringLiteral("Value%1").arg(i), QString::fromLatin1(Noise(100 + i).toBase64()));
    });
}

QString Regedit(const QString &registryFolder, const QStringList &arguments) // its error output, empty on exit 0
{
    QProcess regedit;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KALVEX_REGISTRY_DIR"), registryFolder);
    regedit.setProcessEnvironment(environment);
    regedit.start(testsupport::BinPath(QStringLiteral("regedit")), arguments);
    regedit.waitForFinished(30000);
    return regedit.exitCode() == 0 ? QString() : QString::fromLocal8Bit(regedit.readAllStandardError()) + u'!';
}

QString Said(bool saved, const QString &error = QStringLiteral("failed"))
{
    return saved ? QString() : error;
}

QString Thrown(const std::function<void()> &save)
{
    try {
        save();
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    }
    return {};
}

QString Packed(plat::ArchiveFormat format, const QString &archive, const QString &folder, const char *file)
{
    const int result = plat::PackArchive({archive, format, plat::PackMode::Add, folder, {{file}}});
    return result == 0 ? QString() : QString::number(result);
}

struct Row {
    const char *save;                                // what is saved, as the program knows it
    const char *file;                                // the file it replaces, in the row's folder
    std::function<void(const QString &path)> before; // lays the old files down
    std::function<QString(const QString &path)> run; // what the program said: empty for success
    bool givesReason;                                // whether it says why in the system's words
    std::vector<qint64> free = {4096, 0};            // bytes left on the disk
};

// Every save of the program into folder: the sources they take are laid down
// in env.
std::vector<Row> Saves(const testsupport::TempEnv &env, const QString &folder)
{
    const auto oldFile = [](const QString &path) { olctest::StoreBuilder::write(path, "the old contents"); };
    env.writeFile(QStringLiteral("source.bin"), Noise(BigBytes));
    env.writeFile(QStringLiteral("source.dat"), Noise(BigBytes));
    env.writeFile(QStringLiteral("source.txt"), Noise(BigBytes));
    HostRecord listHeader;
    listHeader.Memo = QLatin1String(HostListSignature);
    env.writeFile(QStringLiteral("Kalvex.lst"), listHeader.encode() + QByteArray(24 * HostRecord::Size, '\0'));
    const QString restore = env.file(QStringLiteral("restore.reg"));
    env.writeFile(QStringLiteral("restore.reg"), "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\ZK\\X]\r\n\"A\"=\"B\"\r\n");

    return {
        {"the settings store at the close", "HKEY_CURRENT_USER.reg", [=](auto) { BigSettingsStore(folder); },
         [](auto) { return Thrown(SaveSettings); }, true},
        {"a key file restored by regedit /s", "HKEY_CURRENT_USER.reg", [=](auto) { BigSettingsStore(folder); },
         [=](auto) { return Regedit(folder, {QStringLiteral("/s"), restore}); }, true},
        {"regedit /e over an earlier export", "export.reg",
         [=, &env](const QString &path) { BigSettingsStore(env.registryDir()), oldFile(path); },
         [=, &env](const QString &path) {
             return Regedit(env.registryDir(), {QStringLiteral("/e"), path, QStringLiteral("HKEY_CURRENT_USER\\Software")});
         }, true},
        {"the utilities program's key file", "keys.reg", oldFile,
         [](const QString &path) { return Thrown([&] { utl::WriteWholeFile(path, Noise(BigBytes)); }); }, true},
        {"the OLC board table", "NET1/NET1.dat",
         [=](auto) { olctest::StoreBuilder(folder, QStringLiteral("NET1")).board(QStringLiteral("B1"), {}, 1); },
         [=](const QString &path) {
             std::vector<BoardRecord> boards(olc::MaxBoards + 1);
             QString error;
             return Said(olc::SaveBoardTable(path, boards, &error), error);
         }, true},
        {"a text saved from an editor", "text.txt", oldFile,
         [](const QString &path) {
             TRichView view;
             view.LoadFromBuffer(Noise(BigBytes).toHex());
             QString error;
             return Said(view.SaveToFile(path, &error), error);
         }, true},
        {"a file copied into another folder", "copy.bin", oldFile,
         [=, &env](const QString &path) { return Said(CopyFileTo(env.file(QStringLiteral("source.bin")), path, false)); }, false},
        {"the TEL log pair copied into the folder it moves to", "Teleg000.dat",
         [=](const QString &path) { oldFile(path), oldFile(folder + QStringLiteral("/Teleg000.txt")); },
         [=, &env](auto) {
             QString error;
             return Said(CopyTelLogPair({env.path(), QStringLiteral("source")}, {folder, QStringLiteral("Teleg000")}, &error),
                         error);
         }, true},
        {"the host list copied", "copy.lst", oldFile,
         [=, &env](const QString &path) {
             HostListFile = env.file(QStringLiteral("Kalvex.lst"));
             HostListCount = 25;
             return Said(CopyHostList(path));
         }, false},
        {"the HTML page of a received TEL", "Temp.html", oldFile,
         [](const QString &path) { return Said(WriteTempHtml(path, Noise(BigBytes))); }, false},
        {"a ZIP archive packed anew", "a.zip",
         [=, &env](const QString &path) { ASSERT_TRUE(Packed(plat::ArchiveFormat::Zip, path, env.path(), "restore.reg").isEmpty()); },
         [=, &env](const QString &path) { return Packed(plat::ArchiveFormat::Zip, path, env.path(), "source.bin"); }, false},
        {"an LZH archive packed anew", "a.lzh",
         [=, &env](const QString &path) { ASSERT_TRUE(Packed(plat::ArchiveFormat::Lzh, path, env.path(), "restore.reg").isEmpty()); },
         [=, &env](const QString &path) { return Packed(plat::ArchiveFormat::Lzh, path, env.path(), "source.bin"); }, false},
        // A compaction first needs room for its intent file; with 32 KiB free
        // it fails in the midst of its work files.
        {"the TEL log pair compacted", "Teleg000.dat",
         [=](auto) {
             ASSERT_TRUE(CheckTelLogPair(folder, QStringLiteral("Teleg000")));
             for (int n = 1; n <= 3; ++n) {
                 MessageRecord tel;
                 tel.Title = QStringLiteral("Recv  <<Text>>");
                 tel.Bytes = 40 * 1024;
                 tel.Erased = n == 2;
                 tel.Start = qint32(plat::AppendToFile(folder + QStringLiteral("/Teleg000.txt"), Noise(tel.Bytes)));
                 plat::RecordFile data(folder + QStringLiteral("/Teleg000.dat"), MessageRecord::Size);
                 ASSERT_TRUE(data.open() && data.append(tel.encode()) == n);
             }
         },
         [=](auto) {
             TelLogCompaction result;
             QString error;
             return Said(CompactTelLog({folder, QStringLiteral("Teleg000")}, result, &error), error);
         }, true, {32 * 1024, 4096, 0}},
    };

}

class FullDiskTest : public testsupport::TempEnvTest {};

TEST_F(FullDiskTest, EverySaveFailsAndLeavesTheOldFilesWhole)
{
    if (testsupport::RanInOwnProcess(testsupport::Namespaces::Own))
        return;
    testsupport::SmallDisk disk(env.file(QStringLiteral("disk")), 4 * 1024 * 1024);
    const QString folder = disk.folder() + QStringLiteral("/save");
    const QString noSpace = QString::fromLocal8Bit(std::strerror(ENOSPC));
    const std::vector<Row> rows = Saves(env, folder);
    for (const Row &row : rows) {
        for (const qint64 free : row.free) {
            SCOPED_TRACE(std::string(row.save) + " with " + std::to_string(free) + " bytes free");
            ASSERT_TRUE(QDir().mkpath(folder));
            row.before(folder + u'/' + QLatin1String(row.file));
            const auto before = olctest::Snapshot(folder);
            disk.fill(free);
            const QString said = row.run(folder + u'/' + QLatin1String(row.file));
            disk.drain();
            EXPECT_FALSE(said.isEmpty()) << "reported as saved";
            // With nothing left, even the settings store's lock file cannot be made.
            if (row.givesReason) {
                EXPECT_TRUE(said.contains(noSpace) || said.contains(QLatin1String("cannot create the lock file")))
                    << said.toStdString();
            }
            EXPECT_TRUE(olctest::Snapshot(folder) == before) << "the old files changed";
            ASSERT_TRUE(QDir(folder).removeRecursively());
        }
    }
}

// Made read-only by the user: refused as the shell refuses it, with the
// system's reason. As a normal user: root may write anything.
TEST_F(FullDiskTest, EverySaveOverAFileTheUserMadeReadOnlyIsRefused)
{
    if (testsupport::RanInOwnProcess())
        return;
    const QString folder = env.file(QStringLiteral("save"));
    const std::vector<Row> rows = Saves(env, folder);
    ASSERT_TRUE(testsupport::BecomeNormalUser(env.path()));
    const QString denied = QString::fromLocal8Bit(std::strerror(EACCES));
    constexpr QFile::Permissions ReadOnly = QFile::ReadOwner | QFile::ReadUser | QFile::ReadGroup | QFile::ReadOther;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.save);
        const QString path = folder + u'/' + QLatin1String(row.file);
        ASSERT_TRUE(QDir().mkpath(folder));
        row.before(path);
        ASSERT_TRUE(QFile::setPermissions(path, ReadOnly));
        const auto before = olctest::Snapshot(folder);
        const QString said = row.run(path);
        EXPECT_FALSE(said.isEmpty()) << "reported as saved";
        EXPECT_TRUE(!row.givesReason || said.contains(denied)) << said.toStdString();
        EXPECT_TRUE(olctest::Snapshot(folder) == before) << "the old files changed";
        EXPECT_EQ(QFile::permissions(path), ReadOnly);
        ASSERT_TRUE(QDir(folder).removeRecursively());
    }
}

// A save killed midway leaves its work file under a name of the program's
// own; the next save in that folder, by any program, removes it, but never
// the work file of a save still running, nor do saves in threads at once.
TEST_F(FullDiskTest, WhatAKilledSaveLeftIsRemovedByTheNextSaveThere)
{
    const QString folder = env.file(QStringLiteral("save"));
    const QString keys = folder + QStringLiteral("/keys.reg");
    env.writeFile(QStringLiteral("save/keys.reg"), "old keys");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        plat::FileSave save(keys);
        if (save.open() && save.write(Noise(BigBytes)))
            ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save failed before it was killed";
    const auto names = [&] { return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); };
    const QStringList left = names();
    ASSERT_EQ(left.size(), 2);
    EXPECT_TRUE(plat::IsWorkName(left.first())) << left.first().toStdString();

    plat::FileSave running(keys);
    ASSERT_TRUE(running.open() && running.write("new keys"));
    // The next save: a settings export by another program, to a name as long
    // as a work name beside it may not be.
    plat::UpdateRegistry(plat::RootKey::CurrentUser, [](plat::RegKey &root) {
        root.createKey(QStringLiteral("Software\\ZK")).writeString(QStringLiteral("A"), QStringLiteral("B"));
    });
    const QString exported = QString(246, u'e') + QStringLiteral(".reg");
    const QString software = QStringLiteral("HKEY_CURRENT_USER\\Software");
    EXPECT_EQ(Regedit(env.registryDir(), {QStringLiteral("/e"), folder + u'/' + exported, software}), QString());
    std::atomic<int> failed = 0;
    std::vector<std::thread> savers;
    for (const char *file : {"/a", "/b", "/c", "/d"}) {
        savers.emplace_back([&, file] {
            for (int i = 0; i < 250; ++i)
                failed += !plat::SaveWholeFile(folder + QLatin1String(file), QByteArray::number(i), nullptr);
        });
    }
    for (std::thread &saver : savers)
        saver.join();
    EXPECT_EQ(failed, 0);
    EXPECT_TRUE(running.commit()) << running.errorString().toStdString();
    EXPECT_EQ(names(), QStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d"),
                                    exported, QStringLiteral("keys.reg")}));
    EXPECT_EQ(env.readFile(QStringLiteral("save/keys.reg")), "new keys");
}

} // namespace
