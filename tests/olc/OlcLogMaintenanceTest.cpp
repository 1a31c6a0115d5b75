// The OLC log maintenance commands on prepared stores: board compaction,
// flat log and link store compaction, and damaged stores that every command
// must leave exactly as they were.
#include "OlcLogStores.h"
#include "core/BCommon.h"
#include "core/BRegistr.h"
#include "olc/BOlcLogMnt.h"
#include "platform/PairReplace.h"
#include "support/StepFaults.h"
#include "support/TempEnv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

using namespace olctest;

namespace {

// Fixture giving each test a StoreBuilder in the temporary environment's OlcClient folder, with
// server name NET1. Its helpers build the board argument the maintenance calls take and check that
// no work file or folder is left behind.
class OlcLogMaintenance : public testsupport::TempEnvTest {
protected:
    // This default member initializer uses env, which the TempEnvTest base has already constructed
    // before members of this class are initialized.
    StoreBuilder store{env.file(QStringLiteral("OlcClient")), QStringLiteral("NET1")};

    // Looks up the key among the boards the builder made and passes on their name and TopMsg. An
    // unknown key gets an empty name and TopMsg 0.
    OlcMaintenanceBoard board(const QString &key) const
    {
        for (const BoardRecord &b : store.boards)
            if (b.BoardKey == key)
                return {store.server, key, b.BoardName, b.TopMsg};
        return {store.server, key, {}, 0};
    }
    // Uses AllEntries, not just files, so a leftover Work$$$$ folder fails the check as well.
    bool noWorkFiles() const
    {
        return QDir(store.server.path()).entryList({QStringLiteral("Work$$$$*")}, QDir::AllEntries).isEmpty();
    }
};

// Messages 2 and 3 are erase-marked, one with a text body and one with an attachment. Message 4
// keeps a file, 5 has an index record only and so is not downloaded, and 1 and 6 keep their text
// bodies.
TEST_F(OlcLogMaintenance, BoardCompactionDropsErasedBodiesAndAttachmentsAndPacksTheRest)
{
    store.board(QStringLiteral("B1"), QStringLiteral("First"), 1);
    const QString key = QStringLiteral("B1");
    MessageRecord m1 = store.text(key, StoreBuilder::Message(1), "alpha");
    MessageRecord erasedText = StoreBuilder::Message(2);
    erasedText.Erased = 1;
    erasedText = store.text(key, erasedText, "beta-body");
    MessageRecord erasedFile = StoreBuilder::Message(3);
    erasedFile.Erased = 1;
    erasedFile = store.file(key, erasedFile, QStringLiteral("gone.bin"), "GONE");
    const MessageRecord keptFile = store.file(key, StoreBuilder::Message(4), QStringLiteral("kept.bin"), "KEPT");
    const MessageRecord notDownloaded = store.index(store.server.boardIndex(key), StoreBuilder::Message(5));
    MessageRecord m6 = store.text(key, StoreBuilder::Message(6), "gamma");
    // The header record is taken before compaction, so the test proves it comes through unchanged.
    const MessageRecord header = Records(store.server.boardIndex(key)).front();

    QString error;
    ASSERT_TRUE(CompactOlcBoard(board(key), &error)) << error.toStdString();

    // Same records, same numbers; the erased ones are not downloaded any more.
    erasedText.Erased = 0;
    // An erased record stays in the index but loses its body: Erased goes back to 0 and Start
    // becomes -1, the same as a message that was never downloaded.
    erasedText.Start = -1;
    erasedFile.Erased = 0;
    erasedFile.Start = -1;
    // With "beta-body" dropped, "gamma" moves up to follow "alpha", so it starts at offset 5, the
    // length of "alpha".
    m6.Start = 5;
    const std::vector<MessageRecord> expected{header, m1, erasedText, erasedFile, keptFile, notDownloaded, m6};
    EXPECT_EQ(Records(store.server.boardIndex(key)), expected);
    EXPECT_EQ(Bytes(store.server.boardText(key)), QByteArray("alphagamma"));
    // The attachment of erased message 3 is deleted, while kept message 4 keeps its bytes.
    EXPECT_FALSE(QFileInfo::exists(store.server.attachment(key, 3, QStringLiteral("gone.bin"))));
    EXPECT_EQ(Bytes(store.server.attachment(key, 4, QStringLiteral("kept.bin"))), QByteArray("KEPT"));
    EXPECT_TRUE(noWorkFiles());

    // Nothing erase-marked: both files are written again with the same bytes.
    const auto before = Snapshot(store.server.path());
    // With nothing erase-marked any more, the second run must leave every file byte for byte as it
    // was.
    ASSERT_TRUE(CompactOlcBoard(board(key), &error)) << error.toStdString();
    EXPECT_EQ(Snapshot(store.server.path()), before);
}

// TopMsg 5 makes messages 1 to 4 old, so they move to the flat log, while 5 and 6 stay on the
// board.
TEST_F(OlcLogMaintenance, FlatLogAppendsOldMessagesAndLeavesTheRestWithANewHeader)
{
    const QString key = QStringLiteral("OLD");
    store.board(key, QStringLiteral("Old Board"), 5);
    // The body is 8 + 2 + 6 = 16 bytes, which shows up as "000000016" in the Bytes line of the
    // expected log.
    store.text(key, StoreBuilder::Message(1, QStringLiteral("Hello")), "old body\r\nline 2");
    MessageRecord deleted = StoreBuilder::Message(2, QStringLiteral("<<Deleted>>"));
    deleted.Deleted = 1;
    // An address of 0 is written to the log as 0.0.0.0.
    deleted.Address = 0;
    store.index(store.server.boardIndex(key), deleted);
    store.file(key, StoreBuilder::Message(3), QStringLiteral("pic.jpg"), "JPEG");
    store.index(store.server.boardIndex(key), StoreBuilder::Message(4));
    MessageRecord kept = store.text(key, StoreBuilder::Message(5), "kept");
    const MessageRecord notDownloaded = store.index(store.server.boardIndex(key), StoreBuilder::Message(6));
    // The flat log already holds text from an earlier run, and the new entries must be appended
    // after it.
    StoreBuilder::write(store.server.flatLog(key), "earlier\r\n");
    // The count covers the four messages numbered below TopMsg 5, including the deleted one and
    // the one that was never downloaded.
    ASSERT_EQ(OlcFlatLogCount(board(key)), 4);

    QString error;
    ASSERT_TRUE(FlatLogOlcBoard(board(key), &error)) << error.toStdString();

    const QByteArray rule = QByteArray(50, '=');
    const QByteArray dash = QByteArray(50, '-');
    const QByteArray end = "\r\n" + QByteArray(30, '-') + "<< End of Message >>\r\n";
    // Builds the header of one expected entry: two blank lines, a rule of 50 '=', then the fields
    // with a 5-digit number and a 9-digit byte count, and a rule of 50 '-'.
    const auto head = [&](const char *number, const char *title, const char *address, const char *handle,
                          const char *user, const char *bytes) {
        return "\r\n\r\n" + rule + "\r\nNumber   : " + number + "\r\nTitle    : " + title + "\r\nIP Addr  : " + address +
               "\r\nHandle   : " + handle + "\r\nUser ID  : " + user + "\r\nDateTime : 2026/03/04 05:06:07\r\nBytes    : " +
               bytes + "\r\n" + dash + "\r\n\r\n";
    };
    // The body written after each header depends on the kind of message. A text message gets its
    // text, a deleted one "<<Deleted>>", a file message its file name, with Bytes 4 for "JPEG",
    // and an undownloaded one "<<Not Downloaded>>". Every entry ends with the end marker.
    const QByteArray expectedLog =
        "earlier\r\n" + head("00001", "Hello", "10.1.2.1", "Handle1", "USER1", "000000016") + "old body\r\nline 2" + end +
        head("00002", "<<Deleted>>", "0.0.0.0", "Handle2", "USER2", "000000000") + "<<Deleted>>\r\n" + end +
        head("00003", "Title 3", "10.1.2.3", "Handle3", "USER3", "000000004") + "FileName : pic.jpg\r\n" + end +
        head("00004", "Title 4", "10.1.2.4", "Handle4", "USER4", "000000000") + "<<Not Downloaded>>\r\n" + end;
    EXPECT_EQ(Bytes(store.server.flatLog(key)), expectedLog);

    // "kept" is now the only body left in the text file, so it starts at offset 0.
    kept.Start = 0;
    const std::vector<MessageRecord> records = Records(store.server.boardIndex(key));
    ASSERT_EQ(records.size(), 3u);
    // The header is rebuilt from the board name alone.
    EXPECT_EQ(records[0], MakeHeaderRecord(QStringLiteral("Old Board")));
    EXPECT_EQ(records[1], kept);
    EXPECT_EQ(records[2], notDownloaded);
    EXPECT_EQ(Bytes(store.server.boardText(key)), QByteArray("kept"));
    // Once its entry is in the flat log, the attachment of message 3 is gone.
    EXPECT_FALSE(QFileInfo::exists(store.server.attachment(key, 3, QStringLiteral("pic.jpg"))));
    EXPECT_TRUE(noWorkFiles());

    // Nothing older any more: a second run changes nothing.
    const auto before = Snapshot(store.server.path());
    // No message is older than TopMsg any more, so the count is 0 and a second run leaves the
    // snapshot untouched.
    EXPECT_EQ(OlcFlatLogCount(board(key)), 0);
    ASSERT_TRUE(FlatLogOlcBoard(board(key), &error));
    EXPECT_EQ(Snapshot(store.server.path()), before);
}

// Holder messages in board B1: 10 holds a chain of two links (the second
// pointing past the end), 11 an erase-marked link, 13 a file link, 14 a link
// the server deleted, which comes first but is no holder's first kept one;
// message 12 is gone, and board B2 has no index. A stale copy of 10's link
// lies after the current one.
TEST_F(OlcLogMaintenance, LinkCompactionKeepsTheCurrentChainsAndRenumbersTheirHolders)
{
    const QString key = QStringLiteral("B1");
    store.board(key, QStringLiteral("Links"), 1);
    store.linkStore();
    // This is record 1: a link of holder 14 that the server deleted. It comes first in the index
    // but is not kept.
    MessageRecord deleted = StoreBuilder::Message(914);     // 1
    deleted.AuxText2 = key;
    deleted.LinkHolder = 14;
    deleted.Deleted = 1;
    store.index(store.server.linkIndex(), deleted);
    // The third argument is the next record of the chain. Here it is 3, the "L3" link, and for
    // that link it is 99, past the end of the index.
    MessageRecord current = store.link(key, 10, 3, "L2");   // 2
    MessageRecord chained = store.link(key, 10, 99, "L3");  // 3
    store.link(key, 11, 0, "erased", true);                 // 4
    store.link(key, 12, 0, "orphan");                       // 5
    store.link(QStringLiteral("B2"), 20, 0, "no board");    // 6
    MessageRecord fileLink = StoreBuilder::Message(913);    // 7
    fileLink.Flags = MessageRecord::FileFlag;
    fileLink.AuxText2 = key;
    fileLink.LinkHolder = 13;
    fileLink.ReplyTo = 1;
    fileLink.FileName = QStringLiteral("pic.png");
    fileLink.Start = 0;
    store.index(store.server.linkIndex(), fileLink);
    // This is record 8, a stale copy of a link of holder 10. Holder 10 points at record 2, so the
    // copy is dropped.
    store.link(key, 10, 0, "stale-8");                      // 8
    const QString keptAttachment = store.server.linkAttachment(key, 13, 1, QStringLiteral("pic.png"));
    StoreBuilder::write(keptAttachment, "PNG");
    // The orphan attachment of missing message 12 and the .bak file are both expected to disappear
    // from the link folder.
    StoreBuilder::write(store.server.linkAttachment(key, 12, 1, QStringLiteral("x.png")), "X");
    StoreBuilder::write(store.server.linkFolder() + QStringLiteral("OLCLINK.TXT.bak"), "junk");

    std::vector<MessageRecord> holders;
    // Each pair is a holder number and the link record it points to: 10→2, 11→4, 13→7, 14→1.
    for (const auto &[number, linkIndex] : std::vector<std::pair<int, int>>{{10, 2}, {11, 4}, {13, 7}, {14, 1}}) {
        MessageRecord m = StoreBuilder::Message(number);
        m.Flags = MessageRecord::LinkFlag;
        m.LinkIndex = linkIndex;
        holders.push_back(store.text(key, m, "holder"));
    }
    const MessageRecord header = Records(store.server.linkIndex()).front();

    QString error;
    ASSERT_TRUE(CompactOlcLinks(store.server, &error)) << error.toStdString();

    // The kept records are renumbered 1 to 3. The current link now chains to 2, and since "L2" is
    // two bytes, "L3" starts at offset 2.
    current.LinkIndex = 2;
    current.Start = 0;
    chained.LinkIndex = 0; // its next record does not exist
    chained.Start = 2;
    const std::vector<MessageRecord> expected{header, current, chained, fileLink};
    EXPECT_EQ(Records(store.server.linkIndex()), expected);
    EXPECT_EQ(Bytes(store.server.linkText()), QByteArray("L2L3"));

    // Holders 10 and 13 follow their links to records 1 and 3. Holders 11 and 14 get 0, because
    // their erased and deleted links were not kept.
    holders[0].LinkIndex = 1;
    holders[1].LinkIndex = 0;
    holders[2].LinkIndex = 3;
    holders[3].LinkIndex = 0;
    const std::vector<MessageRecord> boardRecords = Records(store.server.boardIndex(key));
    EXPECT_EQ(std::vector<MessageRecord>(boardRecords.begin() + 1, boardRecords.end()), holders);

    // entryList sorts by name, so only the attachment of holder 13 and the rewritten text file
    // remain, in that order.
    EXPECT_EQ(QDir(store.server.linkFolder()).entryList(QDir::Files),
              QStringList({QFileInfo(keptAttachment).fileName(), QStringLiteral("OlcLink.txt")}));
    EXPECT_TRUE(noWorkFiles());
}

// Selects which maintenance call a damage case runs.
enum class Command { Compact, FlatLog, Links };

// A damage case: a name for the trace, the command expected to fail, and a change made to the
// store after Prepare.
struct Damage {
    const char *name;
    Command command;
    std::function<void(StoreBuilder &)> apply;
};

// A failed ASSERT here returns from this helper only, but it still marks the test as failed.
void Truncate(const QString &path, qint64 size)
{
    QFile file(path);
    ASSERT_TRUE(file.resize(size));
}

// The board key shared by Prepare and every damage case.
const QString Key = QStringLiteral("B1");

// The second rename of a rewrite (the text file's) fails, and with restores
// the putting back of the files renamed already.
void FailSecondRename(bool restores)
{
    // The hook is consulted before each step, and returning false makes that step fail. The
    // mutable counter lives in the lambda, so only the second "rename" fails; with restores set,
    // every "restore" fails as well. The hook stays installed until it is reset after the call.
    plat::testing::PairReplaceStep = [renames = 0, restores](const char *step) mutable {
        return !(std::string_view(step) == "rename" && ++renames == 2) && !(restores && std::string_view(step) == "restore");
    };
}

// A board B1 whose messages 1 and 2 are older than TopMsg 3, message 2
// erase-marked, and a link store holding one link of message 3.
void Prepare(StoreBuilder &store)
{
    // TopMsg 3 makes messages 1 and 2 old for the flat log, and message 2's erase mark gives
    // compaction work to do.
    store.board(Key, QStringLiteral("Board"), 3);
    store.text(Key, StoreBuilder::Message(1), "one");
    MessageRecord erased = StoreBuilder::Message(2);
    erased.Erased = 1;
    store.text(Key, erased, "two");
    MessageRecord holder = StoreBuilder::Message(3);
    // Holder 3 points at link record 1, the only link added below.
    holder.LinkIndex = 1;
    store.text(Key, holder, "three-body");
    store.linkStore();
    store.link(Key, 3, 0, "link body");
}

TEST_F(OlcLogMaintenance, DamagedStoresAreLeftExactlyAsTheyWere)
{
    // Each case pairs one damage with the command that must refuse it; a damage can appear more
    // than once, each time with a different command.
    const std::vector<Damage> damages{
        {"board text file cut short", Command::Compact, [](StoreBuilder &s) { Truncate(s.server.boardText(Key), 8); }},
        {"board text file cut short", Command::FlatLog, [](StoreBuilder &s) { Truncate(s.server.boardText(Key), 2); }},
        {"link text file cut short", Command::Links, [](StoreBuilder &s) { Truncate(s.server.linkText(), 4); }},
        {"board text file missing", Command::Compact, [](StoreBuilder &s) { QFile::remove(s.server.boardText(Key)); }},
        {"negative body length", Command::Compact,
         [](StoreBuilder &s) {
             MessageRecord bad = StoreBuilder::Message(7);
             bad.Start = 0;
             bad.Bytes = -5;
             s.index(s.server.boardIndex(Key), bad);
         }},
        {"link index without header", Command::Links, [](StoreBuilder &s) { Truncate(s.server.linkIndex(), 0); }},
        {"work file taken by a folder", Command::Compact, [](StoreBuilder &s) { QDir().mkpath(s.server.workText()); }},
        {"flat log taken by a folder", Command::FlatLog, [](StoreBuilder &s) { QDir().mkpath(s.server.flatLog(Key)); }},
        {"server folder open in a client window", Command::Links,
         [](StoreBuilder &s) { OlcServerFolderOpened(s.server.path()); }},
        {"server folder open in a reader window", Command::Compact,
         [](StoreBuilder &s) { OlcServerFolderOpened(s.server.path()); }},
        {"text file cannot be renamed over", Command::Compact, [](StoreBuilder &) { FailSecondRename(false); }},
        {"text file cannot be renamed over", Command::FlatLog, [](StoreBuilder &) { FailSecondRename(false); }},
        {"text file cannot be renamed over", Command::Links, [](StoreBuilder &) { FailSecondRename(false); }},
        {"index cannot be put back until the next open", Command::Compact,
         [](StoreBuilder &) { FailSecondRename(true); }},
    };
    for (const Damage &damage : damages) {
        SCOPED_TRACE(damage.name);
        // Each case gets a fresh folder, so no damage carries over into the next case.
        testsupport::TempFolder folder;
        StoreBuilder s(folder.file(QStringLiteral("OlcClient")), QStringLiteral("NET1"));
        Prepare(s);
        damage.apply(s);
        const auto before = Snapshot(s.server.path());
        QString error;
        const OlcMaintenanceBoard b{s.server, Key, QStringLiteral("Board"), 3};
        const bool done = damage.command == Command::Compact   ? CompactOlcBoard(b, &error)
                          : damage.command == Command::FlatLog ? FlatLogOlcBoard(b, &error)
                                                               : CompactOlcLinks(s.server, &error);
        // The hook is reset right after the call, so that reopening the store below runs without
        // faults.
        plat::testing::PairReplaceStep = nullptr;
        EXPECT_FALSE(done);
        EXPECT_FALSE(error.isEmpty());
        // Opening the store again, as the reader window does, must succeed. After it, the snapshot
        // must equal the one taken before the command, including the case whose index is put back
        // only on this open.
        EXPECT_TRUE(olc::PrepareLinkStore(s.server)); // opened again as the reader window does
        EXPECT_EQ(Snapshot(s.server.path()), before);
        OlcServerFolderClosed(s.server.path());
    }
}

// A kill at any step of the flat log leaves the board and its log, once the
// store is opened again, both as they were or both as the flat log made
// them: no message lands in the log twice, and none is lost.
TEST_F(OlcLogMaintenance, FlatLogKilledAtAnyStepLeavesTheBoardWithItsLogOldOrNew)
{
    using Files = QMap<QString, QByteArray>;
    // A store of its own with a flat log of an earlier run: what it holds
    // before, and once opened again after a flat log with the faults.
    const auto run = [](const std::vector<testsupport::StepFault> &faults, Files &before, Files &after) {
        testsupport::TempFolder folder;
        StoreBuilder s(folder.file(QStringLiteral("OlcClient")), QStringLiteral("NET1"));
        Prepare(s);
        StoreBuilder::write(s.server.flatLog(Key), "earlier\r\n");
        before = Snapshot(s.server.path());
        // The flat log runs with the hook set to the given faults, and with no error string.
        testsupport::RunWithFaults(plat::testing::PairReplaceStep, faults,
                                   [&] { FlatLogOlcBoard({s.server, Key, QStringLiteral("Board"), 3}, nullptr); });
        // Reopening the board files stands for the next open after a kill; the snapshot is taken
        // only after this.
        EXPECT_TRUE(olc::PrepareBoardFiles(s.server, s.boards[1]));
        after = Snapshot(s.server.path());
    };
    Files old, made, before, after;
    // The run without faults gives the old and the finished state. The ASSERT makes sure the flat
    // log changed something, otherwise the comparisons below would prove nothing.
    run({}, old, made);
    ASSERT_NE(old, made);
    // Each pair is a step name and the number of its hits tried here: every hit from 1 up to that
    // number is killed in turn.
    const std::pair<std::string, int> steps[] = {{"intent", 4}, {"create", 3}, {"link", 3}, {"rename", 3}, {"clean", 1}};
    for (const auto &[step, count] : steps) {
        for (int hit = 1; hit <= count; ++hit) {
            const std::vector<testsupport::StepFault> kill{{step, hit, testsupport::Act::Kill}};
            SCOPED_TRACE(testsupport::Describe(kill));
            run(kill, before, after);
            // A kill at any rename or at the clean must be carried through to the finished state
            // on reopen. A kill at an earlier step must leave the old state.
            EXPECT_EQ(after, step == "rename" || step == "clean" ? made : old);
        }
    }
}

// Boards whose key would name the store's own files, and stores with no
// link folder or an index of its header only, are refused or left alone.
TEST_F(OlcLogMaintenance, KeysThatNameStoreFilesAreRefusedAndEmptyStoresAreLeftAlone)
{
    // A board with only its header: nothing older than TopMsg 9, and nothing to compact.
    store.board(QStringLiteral("EMPTY"), QStringLiteral("Empty"), 9);
    const auto before = Snapshot(store.server.path());
    QString error;
    // These keys would name the link store, the server's own files or the work files, or would
    // lead out of the folder through ".." or a slash. Both commands must refuse them.
    for (const QString &key : {QStringLiteral("OlcLink"), QStringLiteral("NET1"), QStringLiteral("Work$$$$"),
                               QStringLiteral(".."), QStringLiteral("a/b")}) {
        EXPECT_FALSE(CompactOlcBoard({store.server, key, {}, 9}, &error)) << key.toStdString();
        EXPECT_FALSE(FlatLogOlcBoard({store.server, key, {}, 9}, &error)) << key.toStdString();
    }
    EXPECT_EQ(OlcFlatLogCount(board(QStringLiteral("EMPTY"))), 0);
    EXPECT_TRUE(FlatLogOlcBoard(board(QStringLiteral("EMPTY")), &error));
    // This store was never given a link store, so link compaction succeeds without writing
    // anything; the final snapshot proves no file changed.
    EXPECT_TRUE(CompactOlcLinks(store.server, &error));
    EXPECT_EQ(Snapshot(store.server.path()), before);
}

} // namespace
