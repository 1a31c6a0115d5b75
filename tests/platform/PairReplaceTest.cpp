// Replacing a pair all or nothing: a process killed before any step of a
// replacement or of its finishing, or a step that fails, leaves each file of
// the pair, once the pair is opened again, either old or new byte for byte,
// and no work file.
#include "platform/PairReplace.h"
#include "support/StepFaults.h"
#include "support/TempEnv.h"

#include <QDirIterator>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <vector>

namespace {

using testsupport::Act;
using testsupport::Describe;
using Fault = testsupport::StepFault;

void RunWith(const std::vector<Fault> &faults, const std::function<void()> &work)
{
    testsupport::RunWithFaults(plat::testing::PairReplaceStep, faults, work);
}

class PairReplaceTest : public testsupport::TempEnvTest {};

// An index, a log that does not exist yet and a text are replaced together.
TEST_F(PairReplaceTest, KilledOrFailedAtAnyStepTheOpenedPairIsOldOrNew)
{
    struct Row {
        std::vector<Fault> replace, finish; // during the replacement, during its finishing
        bool swapWork;                      // another file put under the text's work file name after the kill
        bool isNew;
    };
    const Row rows[] = {
        {{{"intent", 1, Act::Kill}}, {}, false, false},
        {{{"create", 1, Act::Kill}}, {}, false, false},
        {{{"create", 3, Act::Kill}}, {}, false, false},
        {{{"link", 1, Act::Kill}}, {}, false, false},
        {{{"link", 2, Act::Kill}}, {}, false, false},
        {{{"intent", 4, Act::Kill}}, {}, false, false},
        {{{"rename", 1, Act::Kill}}, {}, false, true},
        {{{"rename", 3, Act::Kill}}, {}, false, true},
        {{{"clean", 1, Act::Kill}}, {}, false, true},
        {{{"rename", 2, Act::Kill}}, {{"rename", 1, Act::Kill}}, false, true},
        {{{"rename", 2, Act::Kill}}, {{"clean", 1, Act::Kill}}, false, true},
        {{{"rename", 3, Act::Kill}}, {}, true, false},
        {{{"link", 2, Act::Fail}}, {}, false, false},
        {{{"rename", 3, Act::Fail}}, {}, false, false},
        {{{"rename", 3, Act::Fail}, {"restore", 1, Act::Kill}}, {}, false, false},
        {{{"rename", 3, Act::Fail}, {"restore", 2, Act::Fail}}, {}, false, false},
    };
    const auto at = [&](const char *name) { return env.file(QStringLiteral("store/") + QLatin1String(name)); };
    const QString intent = at(".kalvex-work/Work$$$$.job");
    const QString folder = at("");
    for (const Row &row : rows) {
        SCOPED_TRACE(Describe(row.replace) + "; finishing:" + Describe(row.finish) + (row.swapWork ? "; swapped" : ""));
        env.writeFile(QStringLiteral("store/pair.dat"), "old index");
        env.writeFile(QStringLiteral("store/sub/pair.txt"), "old text");
        RunWith(row.replace, [&] {
            plat::PairReplace replace(intent, folder);
            QFile *newIndex = replace.stage(at("pair.dat"), at(".kalvex-work/Work$$$$.dat"), nullptr);
            QFile *newLog = replace.stage(at("sub/pair.log"), at(".kalvex-work/Work$$$$.log"), nullptr);
            QFile *newText = replace.stage(at("sub/pair.txt"), at(".kalvex-work/Work$$$$.txt"), nullptr);
            ASSERT_TRUE(newIndex && newLog && newText);
            newIndex->write("new index");
            newLog->write("new log");
            newText->write("new text");
            EXPECT_FALSE(replace.commit(nullptr));
        });
        if (row.swapWork) { // a file of its own, made while the work file still holds its inode
            env.writeFile(QStringLiteral("store/planted"), "planted");
            ASSERT_TRUE(::rename(QFile::encodeName(at("planted")), QFile::encodeName(at(".kalvex-work/Work$$$$.txt"))) == 0);
        }
        if (!row.finish.empty())
            RunWith(row.finish, [&] { plat::FinishPairReplace(intent, folder); });

        EXPECT_TRUE(plat::FinishPairReplace(intent, folder));
        EXPECT_EQ(env.readFile(QStringLiteral("store/pair.dat")), row.isNew ? "new index" : "old index");
        EXPECT_EQ(env.readFile(QStringLiteral("store/sub/pair.txt")), row.isNew ? "new text" : "old text");
        QStringList files;
        for (QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
             it.hasNext();)
            files << QDir(folder).relativeFilePath(it.next());
        files.sort();
        EXPECT_EQ(files, row.isNew ? QStringList({QStringLiteral("pair.dat"), QStringLiteral("sub"),
                                                  QStringLiteral("sub/pair.log"), QStringLiteral("sub/pair.txt")})
                                   : QStringList({QStringLiteral("pair.dat"), QStringLiteral("sub"),
                                                  QStringLiteral("sub/pair.txt")}));
        QFile::remove(at("sub/pair.log"));
    }

    // A work folder that is a link leads elsewhere: the intent there, crafted
    // to put a planted file in place of the index, is never read.
    env.writeFile(QStringLiteral("elsewhere/Work$$$$.dat"), "planted index");
    ASSERT_TRUE(QFile::link(env.file(QStringLiteral("elsewhere")), at(".kalvex-work")));
    struct stat planted {}, index {};
    ASSERT_EQ(::stat(QFile::encodeName(at(".kalvex-work/Work$$$$.dat")).constData(), &planted), 0);
    ASSERT_EQ(::stat(QFile::encodeName(at("pair.dat")).constData(), &index), 0);
    env.writeFile(QStringLiteral("elsewhere/Work$$$$.job"),
                  "kalvex pair replace\nstate committed\nfile Work%24%24%24%24.dat pair.dat " +
                      QByteArray::number(quint64(planted.st_ino)) + ' ' + QByteArray::number(quint64(index.st_ino)) +
                      "\nend\n");
    EXPECT_TRUE(plat::FinishPairReplace(intent, folder));
    EXPECT_EQ(env.readFile(QStringLiteral("store/pair.dat")), "old index");
    EXPECT_TRUE(QFile::exists(env.file(QStringLiteral("elsewhere/Work$$$$.job"))));

    // A work folder that group or others may write in (a chmod, a mount that
    // lets everyone write) holds what anyone put there: the same intent,
    // planted in it, is never read, and no replacement works there.
    ASSERT_TRUE(QFile::remove(at(".kalvex-work")));
    ASSERT_TRUE(QFile::rename(env.file(QStringLiteral("elsewhere")), at(".kalvex-work")));
    for (const mode_t mode : {0777, 0730}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(QFile::encodeName(at(".kalvex-work")).constData(), mode), 0);
        EXPECT_TRUE(plat::FinishPairReplace(intent, folder));
        EXPECT_EQ(env.readFile(QStringLiteral("store/pair.dat")), "old index");
        QString error;
        plat::PairReplace replace(intent, folder);
        EXPECT_FALSE(replace.stage(at("pair.dat"), at(".kalvex-work/Work$$$$.dat"), &error));
        EXPECT_TRUE(error.endsWith(QLatin1String("group or others may write in it"))) << error.toStdString();
    }
    EXPECT_TRUE(QFile::exists(at(".kalvex-work/Work$$$$.job")));
}

} // namespace
