// The OLC local store: the board record's byte image, the file names a
// server's names may (not) become, the board table's writes and the ordered
// message index.
#include "core/BRegistr.h"
#include "olc/OlcStore.h"
#include "platform/DayDate.h"
#include "platform/RecordFile.h"
#include "support/TempEnv.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QtEndian>

#include <gtest/gtest.h>

namespace {

// Tests the OLC local store against files in a temporary environment: BoardRecord's fixed 240-byte
// image, the paths ServerFolder builds below OlcClientDirectory and the names it refuses, how the
// board table is loaded, written and saved, and how TitleSlots keeps a board's message index in
// number order. Before each test the fixture points OlcClientDirectory and ProgramVersion at test
// values, so every ServerFolder path starts under the temporary folder. Board and Title make
// minimal records, and Numbers reads an index back from the record after its header.
class OlcStore : public testsupport::TempEnvTest {
protected:
    void SetUp() override
    {
        // ServerFolder("SRV") resolves to this folder, cleaned, followed by "/SRV/".
        OlcClientDirectory = env.file(QStringLiteral("OlcClient"));
        // The board-table test expects the header made by MakeBoardHeader to carry this string as
        // its BoardName.
        ProgramVersion = QStringLiteral("Ver.3.03.03031001R");
    }

    static BoardRecord Board(const QString &key, int readPtr)
    {
        // Decoding an empty image starts from a record whose fields read as zero, as a short
        // image's missing bytes do in the byte-image test; only the key, name and read pointer are
        // then set.
        BoardRecord board = BoardRecord::decode({});
        board.BoardKey = key;
        // The index test expects PrepareBoardFiles to copy this name, e.g. "GEN board", into the
        // index header's FileName.
        board.BoardName = key + QStringLiteral(" board");
        board.ReadPtr = readPtr;
        return board;
    }

    static MessageRecord Title(int number)
    {
        // Only the number and a title derived from it matter to the index tests; number 105 gives
        // "title 105".
        MessageRecord title;
        title.Number = number;
        title.Title = QStringLiteral("title %1").arg(number);
        title.Start = -1;
        return title;
    }

    // The message numbers of records 1.. of an index, in file order.
    static std::vector<int> Numbers(const plat::RecordFile &index)
    {
        std::vector<int> numbers;
        QByteArray image;
        // Record 0 is the index header, so reading starts at 1 and stops at the first record that
        // cannot be read.
        for (qint64 r = 1; index.read(r, image); ++r)
            numbers.push_back(MessageRecord::decode(image).Number);
        return numbers;
    }
};

TEST_F(OlcStore, BoardRecordIsTheExactByteImageAndKeepsReservedBytes)
{
    // Strings are a length byte followed by their characters: the key's length 3 sits at byte 0
    // with "GEN" at bytes 1 to 3, and the name's length 5 sits at byte 9 with "Games" from byte
    // 10. Unset bytes stay zero.
    QByteArray image(BoardRecord::Size, '\0');
    // Integers are 32-bit little-endian, written in place at a byte offset of the image.
    auto put32 = [&](int offset, qint32 value) { qToLittleEndian<qint32>(value, image.data() + offset); };
    image[0] = 3;
    image.replace(1, 3, "GEN");
    image[9] = 5;
    image.replace(10, 5, "Games");
    image[90] = 2;
    image.replace(91, 2, "\x81\x40");
    image[99] = 1;
    put32(100, 42);
    put32(104, 150);
    put32(108, 7);
    image[112] = 2;
    image[113] = 1;
    image[114] = 1;
    image[115] = 60; // length byte past the capacity: clamped to 8
    image.replace(116, 8, "PARENTKY");
    put32(124, 9);
    // Byte 130 and the last byte, 239, belong to no checked field; encode must still give them
    // back unchanged.
    image[130] = 'r';
    put32(132, 5);
    qToLittleEndian<double>(46000.5, image.data() + 144);
    image[239] = 'z';

    const BoardRecord board = BoardRecord::decode(image);
    EXPECT_EQ(board.BoardKey, QStringLiteral("GEN"));
    EXPECT_EQ(board.BoardName, QStringLiteral("Games"));
    EXPECT_EQ(board.BoardPassword, QByteArray("\x81\x40"));
    EXPECT_EQ(board.ReadOnly, 1);
    EXPECT_EQ(board.ReadPtr, 42);
    EXPECT_EQ(board.MsgNum, 150);
    EXPECT_EQ(board.TopMsg, 7);
    EXPECT_EQ(board.Level, 2);
    EXPECT_EQ(board.TextPriority, 1);
    EXPECT_EQ(board.HasPassword, 1);
    EXPECT_EQ(board.ParentKey, QStringLiteral("PARENTKY"));
    EXPECT_EQ(board.BoardNumber, 9);
    EXPECT_EQ(board.TopBias, 5);
    EXPECT_EQ(board.LastPost, 46000.5);

    image[115] = 8; // what writing the clamped string gives back
    // Apart from the clamped length byte, encoding reproduces the hand-made image byte for byte,
    // reserved bytes included.
    EXPECT_EQ(board.encode(), image);
    // An image cut to 100 bytes decodes as if the other 140 were zero, and encoding writes those
    // 140 back as zeros.
    EXPECT_EQ(BoardRecord::decode(image.left(100)).encode().mid(100), QByteArray(140, '\0'));
}

TEST_F(OlcStore, NamesFromTheServerBecomePathsOnlyInsideTheServerFolder)
{
    const olc::ServerFolder server(QStringLiteral("SRV"));
    const QString root = QDir::cleanPath(OlcClientDirectory) + QStringLiteral("/SRV/");
    ASSERT_EQ(server.path(), root);
    EXPECT_EQ(server.boardTable(), root + "SRV.dat");
    EXPECT_EQ(server.boardIndex("GEN"), root + "GEN.dat");
    EXPECT_EQ(server.boardFolder("GEN"), root + "GEN/");
    EXPECT_EQ(server.boardText("GEN"), root + "GEN/GEN.txt");
    EXPECT_EQ(server.flatLog("GEN"), root + "GEN/GEN.log");
    // Attachment numbers are padded to five digits before the underscore and file name; 123456
    // needs six and is written whole.
    EXPECT_EQ(server.attachment("GEN", 12, "a b.zip"), root + "GEN/00012_a b.zip");
    EXPECT_EQ(server.attachment("GEN", 123456, "x"), root + "GEN/123456_x");
    EXPECT_EQ(server.linkIndex(), root + "OlcLink.dat");
    EXPECT_EQ(server.linkFolder(), root + "OlcLink/");
    EXPECT_EQ(server.linkText(), root + "OlcLink/OlcLink.txt");
    // Link attachments sit flat in the link folder, named from the key, a five-digit message
    // number, a three-digit index and the file name.
    EXPECT_EQ(server.linkAttachment("GEN", 3, 2, "p.jpg"), root + "OlcLink/GEN_00003_002_p.jpg");
    EXPECT_EQ(server.workIndex(), root + ".kalvex-work/Work$$$$.dat");
    EXPECT_EQ(server.workLog(), root + ".kalvex-work/Work$$$$.log");

    struct Hostile {
        const char *key;
        const char *fileName;
    };
    // Refused keys include empty and dot names, names with separators, a drive prefix or a line
    // break, and the names of the server's own table, link files and work folder; the last entries
    // pair a usable key with a refused file name.
    const Hostile refused[] = {
        {"", "ok.txt"},      {".", "ok.txt"},       {"..", "ok.txt"},   {"../x", "ok.txt"},  {"a/b", "ok.txt"},
        {"a\\b", "ok.txt"},  {"C:", "ok.txt"},      {"a\nb", "ok.txt"}, {"SRV", "ok.txt"},   {"OlcLink", "ok.txt"},
        {"Work$$$$", "ok.txt"}, {".kalvex-work", "ok.txt"}, {"GEN", ""},        {"GEN", ".."},      {"GEN", "../../e"},  {"GEN", "/etc/passwd"},
        {"GEN", "a\x01"},
    };
    for (const Hostile &h : refused) {
        const QString key = QString::fromLatin1(h.key), name = QString::fromLatin1(h.fileName);
        SCOPED_TRACE(key.toStdString() + " / " + name.toStdString());
        // Paths built from the key alone are checked only when the key itself is refused, since a
        // pair may be refused for its file name.
        const bool keyBad = !server.usableBoardKey(key);
        if (keyBad) {
            EXPECT_TRUE(server.boardIndex(key).isEmpty());
            EXPECT_TRUE(server.boardFolder(key).isEmpty());
            EXPECT_TRUE(server.boardText(key).isEmpty());
            EXPECT_TRUE(server.flatLog(key).isEmpty());
        }
        EXPECT_TRUE(server.attachment(key, 1, name).isEmpty());
        // The four names that clash only with the server's own files are not expected to make
        // linkAttachment fail.
        if (key != "SRV" && key != "OlcLink" && key != "Work$$$$" && key != ".kalvex-work") {
            EXPECT_TRUE(server.linkAttachment(key, 1, 1, name).isEmpty());
        }
    }
    EXPECT_TRUE(server.attachment("GEN", -1, "x").isEmpty());
    // The server's own name passes the same check: ".." makes an invalid folder and "../up" gives
    // no table path.
    EXPECT_FALSE(olc::ServerFolder(QStringLiteral("..")).valid());
    EXPECT_TRUE(olc::ServerFolder(QStringLiteral("../up")).boardTable().isEmpty());
}

TEST_F(OlcStore, BoardTableWritesKeepTheHeaderAndCutAfterTheBoards)
{
    const olc::ServerFolder server(QStringLiteral("SRV"));
    std::vector<BoardRecord> none;
    ASSERT_TRUE(olc::LoadBoardTable(server.boardTable(), none)); // no table yet: no records, no error
    EXPECT_TRUE(none.empty());

    BoardRecord known = Board("GEN", 30);
    // A byte in the reserved area checks that unknown bytes survive the write and the reload.
    known.Reserved[20] = 'k';
    // The first element is the header; the "../x" board is still written as a record but gets no
    // folder.
    const std::vector<BoardRecord> table = {olc::MakeBoardHeader(), known, Board("CHAT", 4), Board("../x", 1)};
    QString error;
    ASSERT_TRUE(olc::WriteBoardTable(server, table, &error)) << error.toStdString();
    EXPECT_TRUE(QDir(server.boardFolder("GEN")).exists());
    EXPECT_TRUE(QDir(server.boardFolder("CHAT")).exists());
    EXPECT_FALSE(QDir(server.path() + "../x").exists());

    std::vector<BoardRecord> loaded;
    ASSERT_TRUE(olc::LoadBoardTable(server.boardTable(), loaded));
    ASSERT_EQ(loaded.size(), 4u);
    // The header's key is the current date in its short form, cut to 8 characters.
    EXPECT_EQ(loaded[0].BoardKey, plat::FormatShortDate(QDateTime::currentDateTime()).left(8));
    EXPECT_EQ(loaded[0].BoardName, QStringLiteral("Ver.3.03.03031001R"));
    EXPECT_EQ(loaded[1], known);

    // A later save writes the boards after the old header and drops the rest.
    QFile file(server.boardTable());
    // The header's first 8 bytes are overwritten so it can be told apart after the save.
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    file.write("OLDHEAD!");
    file.close();
    known.ReadPtr = 31;
    // SaveBoardTable leaves the file's header in place and skips the list's first element, so
    // "ignored" is never written; the file ends with 2 records where it had 4.
    ASSERT_TRUE(olc::SaveBoardTable(server.boardTable(), {Board("ignored", 0), known}, &error));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_EQ(bytes.size(), 2 * BoardRecord::Size);
    EXPECT_TRUE(bytes.startsWith("OLDHEAD!"));
    EXPECT_EQ(bytes.mid(BoardRecord::Size), known.encode());

    // Saving does not create a table that is not already there.
    EXPECT_FALSE(olc::SaveBoardTable(server.path() + "missing.dat", {known}, &error));
}

TEST_F(OlcStore, TitlesAreStoredInNumberOrderWithTheirSlots)
{
    const olc::ServerFolder server(QStringLiteral("SRV"));
    const BoardRecord board = Board("GEN", 0);
    ASSERT_TRUE(olc::PrepareBoardFiles(server, board));
    // A freshly prepared index holds only its header record, and the text file is empty.
    EXPECT_EQ(QFileInfo(server.boardIndex("GEN")).size(), MessageRecord::Size);
    EXPECT_EQ(QFileInfo(server.boardText("GEN")).size(), 0);
    plat::RecordFile index(server.boardIndex("GEN"), MessageRecord::Size);
    ASSERT_TRUE(index.open());
    QByteArray header;
    ASSERT_TRUE(index.read(0, header));
    EXPECT_EQ(MessageRecord::decode(header).FileName, QStringLiteral("GEN board"));

    const int topMsg = 101;
    olc::TitleSlots titleSlots;
    ASSERT_TRUE(titleSlots.load(index, topMsg));
    // Numbers arrive out of order and 110 arrives twice; the second 110 adds no record.
    for (int number : {105, 110, 102, 107, 101, 110}) {
        MessageRecord title = Title(number);
        ASSERT_TRUE(titleSlots.store(index, olc::TitleSlots::SlotOf(number, topMsg), title));
    }
    // Records stay sorted by number whatever the insertion order.
    EXPECT_EQ(Numbers(index), (std::vector<int>{101, 102, 105, 107, 110}));
    // The header and five distinct titles fill records 0 to 5, so the next record is 6.
    EXPECT_EQ(titleSlots.NextRecord, 6);
    EXPECT_EQ(titleSlots.LastSlot, 10);

    // Rebuilt from the file, the map points where the insertions left it.
    olc::TitleSlots reloaded;
    ASSERT_TRUE(reloaded.load(index, topMsg));
    EXPECT_EQ(reloaded.Slot, titleSlots.Slot);
    EXPECT_EQ(reloaded.NextRecord, titleSlots.NextRecord);
    EXPECT_EQ(reloaded.LastSlot, titleSlots.LastSlot);

    // Numbers outside the slot range have no slot and are never written.
    EXPECT_EQ(olc::TitleSlots::SlotOf(topMsg - 1, topMsg), -1);
    EXPECT_EQ(olc::TitleSlots::SlotOf(topMsg + olc::MaxSlot, topMsg), -1);
    // The difference between these two numbers overflows an int; SlotOf still returns -1 rather
    // than a slot.
    EXPECT_EQ(olc::TitleSlots::SlotOf(INT32_MAX, INT32_MIN), -1);
    EXPECT_FALSE(titleSlots.store(index, -1, Title(1)));
    // Six records: the header and the five titles, with nothing added by the refused store.
    EXPECT_EQ(index.count(), 6);

    // A second preparation keeps what is there.
    ASSERT_TRUE(olc::PrepareBoardFiles(server, board));
    EXPECT_EQ(index.count(), 6);
}

} // namespace
