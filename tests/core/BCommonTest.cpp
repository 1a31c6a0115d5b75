// The activity log (memo, log file, threads) and the shared text helpers.
#include "core/BCommon.h"
#include "core/BRegistr.h"
#include "platform/Cp932.h"
#include "platform/DayDate.h"

#include "support/TempEnv.h"

#include <QCoreApplication>
#include <QFile>
#include <QPlainTextEdit>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Each test starts from the same log state. The level is ALPHA, the log directory is the temporary
// folder, and the file name is Kalvex.log with file writing off. A new memo is attached as the
// log's display.
class ActivityLog : public testsupport::TempEnvTest {
protected:
    void SetUp() override
    {
        LogLebelNumber = ALPHA;
        LogToFile = false;
        LogDirectory = env.path();
        // Lines that earlier tests lost are told in a file of their own.
        LogFileName = QStringLiteral("Earlier.log");
        LogToFile = true;
        // LogToFile is on only for this empty ZERO write, so any loss notice left over from an
        // earlier test lands in Earlier.log. Kalvex.log then starts with this test's lines alone.
        WriteLog(ZERO, QString());
        LogToFile = false;
        // logFile() reads this name. The file is not created until a line is written with
        // LogToFile on, as the first test checks.
        LogFileName = QStringLiteral("Kalvex.log");
        memo = std::make_unique<QPlainTextEdit>();
        SetLogMemo(memo.get());
    }

    // An empty document gives an empty list, because splitting its empty text would give one empty
    // string instead.
    static QStringList LinesOf(const QPlainTextEdit &edit)
    {
        return edit.document()->isEmpty() ? QStringList() : edit.toPlainText().split(QLatin1Char('\n'));
    }
    QStringList memoLines() const { return LinesOf(*memo); }
    // Raw bytes are compared, so expectations spell out the CP932 encoding and the CR LF endings.
    QByteArray logFile() const { return env.readFile(QStringLiteral("Kalvex.log")); }

    std::unique_ptr<QPlainTextEdit> memo;
};

TEST_F(ActivityLog, LevelDecidesWhatIsShownAndSaveLogDecidesTheFile)
{
    WriteLog(ZERO, QStringLiteral("zero"));
    WriteLog(ALPHA, QStringLiteral("one"));
    WriteLog(BETA, QStringLiteral("two"));
    ShowLog(ALPHA, QStringLiteral("shown"));
    ShowLog(GAMMA, QStringLiteral("not shown"));
    // At level ALPHA the ZERO and ALPHA lines show and the BETA line does not. ShowLog filters by
    // the same level, so the GAMMA line is dropped.
    EXPECT_EQ(memoLines(), QStringList({"zero", "one", "shown"}));
    EXPECT_FALSE(QFile::exists(env.file(QStringLiteral("Kalvex.log"))));

    LogToFile = true;
    WriteLog(ALPHA, QStringLiteral("受信 saved"));
    WriteLog(BETA, QStringLiteral("filtered"));
    ShowLog(ZERO, QStringLiteral("memo only"));
    // Only the ALPHA line from WriteLog reaches the file: BETA is above the level, and ShowLog
    // writes to the memo only.
    EXPECT_EQ(logFile(), plat::ToCp932(QStringLiteral("受信 saved")) + "\r\n");
    // mid(3) skips the three lines kept from the first half.
    EXPECT_EQ(memoLines().mid(3), QStringList({"受信 saved", "memo only"}));

    // Names map to level numbers, ZERO to 0 through DELTA to 4. The match is case-sensitive, and
    // an unknown name gives -1.
    EXPECT_EQ(LogLevelFromName(QStringLiteral("ZERO")), 0);
    EXPECT_EQ(LogLevelFromName(QStringLiteral("DELTA")), 4);
    EXPECT_EQ(LogLevelFromName(QStringLiteral("delta")), -1);
}

TEST_F(ActivityLog, CrLfAroundTextsBreakMemoLinesAndStayAsIsInTheFile)
{
    LogToFile = true;
    const QString stars(35, QLatin1Char('*'));
    const QString dashes(35, QLatin1Char('-'));
    LogBanner(QStringLiteral("Kalvex Close"));
    LogConnection(QStringLiteral("TEL     "), QStringLiteral("10.0.0.7"), QStringLiteral("host"));

    // Each CR LF around a text becomes an empty memo line. The banner brings one before and one
    // after its stars, and the connection line brings one before its dashes. The label keeps its
    // trailing blanks, hence the extra space before "to".
    EXPECT_EQ(memoLines(), QStringList({"", stars, "Kalvex Close", stars, "", "", dashes,
                                        "TEL      to    [[ 10.0.0.7 ]]  host", dashes}));
    const QByteArray s = stars.toLatin1(), d = dashes.toLatin1();
    // The file gets the very same breaks, each written as CR LF.
    EXPECT_EQ(logFile(), "\r\n" + s + "\r\nKalvex Close\r\n" + s + "\r\n\r\n" + "\r\n" + d +
                             "\r\nTEL      to    [[ 10.0.0.7 ]]  host\r\n" + d + "\r\n");
}

TEST_F(ActivityLog, ExistingLogFileIsAppendedToNeverTruncated)
{
    env.writeFile(QStringLiteral("Kalvex.log"), "old line\r\n");
    LogToFile = true;
    WriteLog(ZERO, QStringLiteral("new line"));
    // AppendLogFileLine writes to the path it is given, ends the line with CR LF and returns true
    // on success.
    EXPECT_TRUE(AppendLogFileLine(env.file(QStringLiteral("Kalvex.log")), QStringLiteral("direct")));
    EXPECT_EQ(logFile(), QByteArray("old line\r\nnew line\r\ndirect\r\n"));
    EXPECT_TRUE(LogToFile);
}

TEST_F(ActivityLog, AFullDiskLosesLinesButNotSaveLogAndTheLossIsToldWhenWritingWorksAgain)
{
    LogToFile = true;
    WriteLog(ZERO, QStringLiteral("before"));
    // Every write to this device fails as on a full disk.
    const QString savedDirectory = LogDirectory;
    LogDirectory = QStringLiteral("/dev");
    LogFileName = QStringLiteral("full");
    // Lines from another thread count toward the same loss total.
    std::thread worker([] {
        WriteLog(ZERO, QStringLiteral("lost 1"));
        WriteLog(ZERO, QStringLiteral("lost 2"));
    });
    worker.join();
    // A failed write neither throws nor turns file logging off.
    EXPECT_NO_THROW(WriteLog(ZERO, QStringLiteral("lost 3")));
    EXPECT_TRUE(LogToFile);
    EXPECT_EQ(LostLogLines(), 3);

    LogDirectory = savedDirectory;
    LogFileName = QStringLiteral("Kalvex.log");
    // The first write that works puts the loss notice, with its count, before its own line and
    // resets the count to zero. The second line therefore comes without a notice.
    WriteLog(ZERO, QStringLiteral("after"));
    WriteLog(ZERO, QStringLiteral("after 2"));
    // processEvents delivers the memo lines queued by the worker thread before the memo is read.
    QCoreApplication::processEvents();
    EXPECT_EQ(LostLogLines(), 0);
    EXPECT_EQ(logFile(), "before\r\n*** Log File Error : 3 lines lost ***\r\nafter\r\nafter 2\r\n");
    // The memo says so once, unless an earlier test has said so of this file already.
    QStringList lines = memoLines();
    EXPECT_LE(lines.removeAll(QStringLiteral("*** Log File Error : /dev/full : lines are lost ***")), 1);
    // Every line, lost ones included, still reaches the memo in the order written, since only the
    // file writes failed.
    EXPECT_EQ(lines, QStringList({"before", "lost 1", "lost 2", "lost 3", "after", "after 2"}));
}

TEST_F(ActivityLog, TextFromPeersCannotForgeLinesOrReachATerminal)
{
    LogToFile = true;
    // Lone LF and CR, ESC, BEL, TAB and DEL each become a \x escape with two upper-case hex
    // digits. A peer's text therefore cannot start a line of its own or send terminal sequences,
    // while Japanese text passes unchanged.
    const char *const cases[][2] = {
        {"handle\nKalvex Close", "handle\\x0AKalvex Close"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {"lone\rtab\tdel\x7f", "lone\\x0Dtab\\x09del\\x7F"},
        {"受信ﾃｽﾄ", "受信ﾃｽﾄ"},
    };
    QByteArray expected;
    for (const auto &c : cases) {
        WriteLog(ALPHA, QString::fromUtf8(c[0]));
        expected += plat::ToCp932(QString::fromUtf8(c[1])) + "\r\n";
    }
    // Text known to come from a peer is escaped whole, CR LF too.
    WriteLog(ALPHA, EscapeControls(QStringLiteral("\r\n*** Kalvex Close")));
    expected += "\\x0D\\x0A*** Kalvex Close\r\n";
    EXPECT_EQ(logFile(), expected);
    // The memo holds the same text as the file, broken by LF instead of CR LF.
    EXPECT_EQ(plat::ToCp932(memoLines().join(QLatin1Char('\n'))) + "\n", QByteArray(expected).replace("\r\n", "\n"));
}

// Lines that peers cause, from many addresses and of many kinds at once: the
// log grows within its budget whatever the number of addresses, every kind's
// first line shows, and every line held back is told in its kind's count.
TEST_F(ActivityLog, RepeatedNetworkLinesAreSummarizedAcrossAddressesWithinABudget)
{
    LogToFile = true;
    RateWindowMs = 60000; // one window for the whole flood, however slow the machine
    // ForgetLogSummaries drops the counts kept from earlier calls, so this test's counts start at
    // zero.
    ForgetLogSummaries();
    constexpr int Kinds = 40, Addresses = 100;
    const auto address = [](int a) { return QStringLiteral("10.0.%1.%2").arg(a / 250).arg(a % 250 + 1); };
    // The line is its own kind, as a served conversation's failure is; one
    // kind more goes to the memo only.
    const auto line = [](int k, const QString &from) {
        return QStringLiteral("*** recv[%1] *** Deadline passed : %2 dropped").arg(k).arg(from);
    };
    for (int a = 0; a < Addresses; ++a) {
        for (int k = 0; k < Kinds; ++k)
            SummarizeLog(ALPHA, line(k, address(a)), address(a), line(k, address(a)));
        // The final true keeps the QUERY kind out of the file, as the check below confirms.
        SummarizeLog(ALPHA, QStringLiteral("QUERY"), address(a), QStringLiteral("### QUERY ; ") + address(a), true);
        if (a == Addresses / 2)
            WriteLog(ALPHA, QStringLiteral("the user's own line"));
    }
    const QByteArray flooded = logFile();
    // The user's own line is not summarized, so the limit is SummaryTotalBytes plus that line.
    EXPECT_LE(flooded.size(), SummaryTotalBytes + QByteArray("the user's own line\r\n").size());
    EXPECT_TRUE(flooded.contains("the user's own line"));
    EXPECT_FALSE(flooded.contains("QUERY"));

    // The next window tells the counts.
    RateWindowMs = 0;
    SummarizeLog(ALPHA, QStringLiteral("next"), QString(), QStringLiteral("next"));
    const QString file = plat::FromCp932(logFile()).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QString memoText = memoLines().join(QLatin1Char('\n'));
    // told finds "... N more ... kind" at the end of a line and returns N, or 0 when there is no
    // such line, since an empty capture converts to 0. The kind is passed with "*" for the
    // address.
    const auto told = [](const QString &text, const QString &kind) {
        const QRegularExpression count(QStringLiteral("\\.\\.\\. (\\d+) more \\.\\.\\. ") +
                                       QRegularExpression::escape(kind) + QLatin1Char('$'),
                                       QRegularExpression::MultilineOption);
        return count.match(text).captured(1).toInt();
    };
    for (int k = 0; k < Kinds; ++k) {
        EXPECT_TRUE(file.contains(line(k, address(0)))) << k;
        const int shown = file.count(QStringLiteral("*** recv[%1] *** Deadline passed : 10.").arg(k));
        // Each address's line is either shown or counted: if 3 were shown, the count must read 97.
        EXPECT_EQ(shown + told(file, line(k, QStringLiteral("*"))), Addresses) << k;
    }
    EXPECT_TRUE(memoText.contains(QStringLiteral("### QUERY ; ") + address(0)));
    // The memo-only kind obeys the same rule within the memo.
    EXPECT_EQ(memoText.count(QStringLiteral("### QUERY ; ")) + told(memoText, QStringLiteral("QUERY")), Addresses);
}

TEST_F(ActivityLog, LinesFromThreadsAllArriveInEachThreadsOrder)
{
    constexpr int threadCount = 4, linesPerThread = 250;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < linesPerThread; ++i)
                WriteLog(ZERO, QStringLiteral("%1 %2").arg(t).arg(i));
        });
    for (std::thread &thread : threads)
        thread.join();
    // The GUI thread's own line comes after every line already written.
    WriteLog(ZERO, QStringLiteral("gui"));
    // processEvents lets the lines queued by the threads reach the memo before it is read.
    QCoreApplication::processEvents();

    const QStringList lines = memoLines();
    // 4 × 250 + 1 gives 1001 lines, so none may be lost.
    ASSERT_EQ(lines.size(), threadCount * linesPerThread + 1);
    EXPECT_EQ(lines.last(), QStringLiteral("gui"));
    // next[t] is the number the next line from thread t must carry. Each thread's lines must
    // therefore come 0, 1, 2 and so on, even though the threads interleave.
    std::vector<int> next(threadCount, 0);
    for (const QString &line : lines.mid(0, lines.size() - 1)) {
        const QStringList parts = line.split(QLatin1Char(' '));
        ASSERT_EQ(parts.size(), 2) << line.toStdString();
        const int t = parts[0].toInt();
        ASSERT_TRUE(t >= 0 && t < threadCount);
        EXPECT_EQ(parts[1].toInt(), next[t]++) << "thread " << t;
    }
}

TEST_F(ActivityLog, LinesWaitForTheMemoAndADestroyedMemoDropsThem)
{
    // With no memo attached, lines are held rather than dropped, whether they come from the GUI
    // thread or another thread.
    SetLogMemo(nullptr);
    WriteLog(ZERO, QStringLiteral("early"));
    std::thread([] { WriteLog(ZERO, QStringLiteral("from thread")); }).join();
    QCoreApplication::processEvents();

    QPlainTextEdit later;
    SetLogMemo(&later);
    // Attaching a memo delivers the held lines in the order written.
    EXPECT_EQ(LinesOf(later), QStringList({"early", "from thread"}));

    memo.reset();
    SetLogMemo(nullptr);
    {
        // This memo is attached and then destroyed at the end of the block without being detached.
        auto gone = std::make_unique<QPlainTextEdit>();
        SetLogMemo(gone.get());
    }
    WriteLog(ZERO, QStringLiteral("dropped"));
    std::thread([] { WriteLog(ZERO, QStringLiteral("dropped too")); }).join();
    QCoreApplication::processEvents();
    QPlainTextEdit next;
    SetLogMemo(&next);
    // Lines written while the attached memo was gone are dropped, not held for the next memo.
    EXPECT_TRUE(LinesOf(next).isEmpty());
}

TEST(TextHelpers, ZeroPaddingAndNumbers)
{
    // ZeroPad pads with zeros on the left and, for longer text, keeps the rightmost characters, so
    // "12345" at width 3 gives "345".
    EXPECT_EQ(ZeroPad(QStringLiteral("7"), 3), QStringLiteral("007"));
    EXPECT_EQ(ZeroPad(QStringLiteral("12345"), 3), QStringLiteral("345"));
    EXPECT_EQ(IntToZeroStr(42, 5), QStringLiteral("00042"));
    EXPECT_EQ(IntToZeroStr(123456, 5), QStringLiteral("23456"));
    // VersionNumber reads an all-digit text. Any other character, or an empty text, gives 0.
    EXPECT_EQ(VersionNumber(QStringLiteral("303")), 303);
    EXPECT_EQ(VersionNumber(QStringLiteral("3a0")), 0);
    EXPECT_EQ(VersionNumber(QString()), 0);
}

TEST(TextHelpers, PadStringCountsBytesAndNeverSplitsACharacter)
{
    // Width counts CP932 bytes. The third argument pads on the right when true and on the left
    // when false.
    EXPECT_EQ(PadString(QStringLiteral("ab"), 5, true), QStringLiteral("ab   "));
    EXPECT_EQ(PadString(QStringLiteral("ab"), 5, false), QStringLiteral("   ab"));
    // "あ" takes two bytes, so width 4 leaves room for two blanks.
    EXPECT_EQ(PadString(QStringLiteral("あ"), 4, true), QStringLiteral("あ  "));
    EXPECT_EQ(PadString(QStringLiteral("abcdef"), 4, true), QStringLiteral("abcd"));
    // The 2nd byte starts "あ": it becomes a blank.
    EXPECT_EQ(PadString(QStringLiteral("aあい"), 2, true), QStringLiteral("a "));
    // a (1 byte) plus あ (2 bytes) fill exactly 3 bytes, so no blank is added and い is cut.
    EXPECT_EQ(PadString(QStringLiteral("aあい"), 3, false), QStringLiteral("aあ"));
    // "ａ" ends in 0x81, a byte that could also lead: it is a trail here and stays.
    EXPECT_EQ(PadString(QStringLiteral("ａｂ"), 2, true), QStringLiteral("ａ"));
    // ａ takes two bytes, and the third byte would be the first of ｂ, so that byte becomes a blank.
    EXPECT_EQ(PadString(QStringLiteral("ａｂ"), 3, true), QStringLiteral("ａ "));
}

TEST(TextHelpers, ParseDateTextReadsTwoDigitYearsAndFallsBackToNow)
{
    const double expected1998 = plat::ToDayDate(QDateTime(QDate(1998, 1, 2), QTime(0, 0)));
    // The two-digit year 98 is read as 1998, giving midnight on that day.
    EXPECT_EQ(ParseDateText(QStringLiteral("98/01/02")), expected1998);
    EXPECT_EQ(ParseDateText(QStringLiteral("1998/01/02")), expected1998);
    EXPECT_EQ(ParseDateText(QStringLiteral("2000/01/02")),
              plat::ToDayDate(QDateTime(QDate(2000, 1, 2), QTime(0, 0))));
    // Empty, non-date and out-of-range texts all give the present moment, checked to within one
    // day.
    for (const char *junk : {"", "junk", "9/", "2000/13/40", "99/99/99"})
        EXPECT_LT(std::fabs(ParseDateText(QString::fromLatin1(junk)) - plat::DayDateNow()), 1.0) << junk;
}

TEST(Passwords, ConvertPasswordIsItsOwnInverse)
{
    EXPECT_EQ(ConvertPassword("abc"), QByteArray("\xEF\xEF\xEF"));
    // Applied twice, ConvertPassword gives back its input.
    EXPECT_EQ(ConvertPassword(ConvertPassword("abc")), QByteArray("abc"));
}

TEST(Passwords, StoredFormRoundTripsWhateverTheRandomDigits)
{
    EXPECT_TRUE(EncodeStoredPassword(QByteArray()).isEmpty());
    for (int length = 1; length <= 8; ++length) {
        for (int round = 0; round < 200; ++round) {
            // The characters are printable ASCII from 0x21 to 0x7E, since bounded excludes its
            // upper limit.
            QByteArray password(length, '\0');
            for (char &c : password)
                c = static_cast<char>(QRandomGenerator::global()->bounded(0x21, 0x7F));
            // The settings keep passwords in their converted form.
            const QByteArray converted = ConvertPassword(password);
            const QByteArray stored = EncodeStoredPassword(HexEncode(converted));
            // For every length from 1 to 8, the stored form is always 40 hex digits.
            ASSERT_EQ(stored.size(), 40);
            for (char c : stored)
                ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << stored.constData();
            // Decoding and then un-hexing must give back the converted bytes for every random
            // draw.
            ASSERT_EQ(HexDecode(DecodeStoredPassword(stored)), converted) << stored.constData();
        }
    }
}

TEST(Passwords, MalformedStoredTextsDecodeBounded)
{
    EXPECT_TRUE(DecodeStoredPassword(QByteArray()).isEmpty());
    EXPECT_TRUE(DecodeStoredPassword("1F00").isEmpty());
    EXPECT_TRUE(DecodeStoredPassword("ZZZZZZZZZZ").isEmpty());
    EXPECT_TRUE(DecodeStoredPassword("2AZ0A1B2").isEmpty()); // even header, length digit not hex
    // The header claims 16 characters; the body holds two.
    EXPECT_EQ(DecodeStoredPassword("1F00A1B2"), QByteArray("12"));
    // With the same header but too little body for one character, the result is empty.
    EXPECT_EQ(DecodeStoredPassword("1F00A"), QByteArray());
    // More body than the header claims: only L characters.
    EXPECT_EQ(DecodeStoredPassword("3000A1B2C3D4"), QByteArray("1"));

    EXPECT_EQ(HexEncode("\x01\xAB"), QByteArray("01AB"));
    // HexDecode drops a trailing odd digit, so "41ab4" gives 0x41 and 0xAB.
    EXPECT_EQ(HexDecode("41ab4"), QByteArray("A\xAB"));
    // A pair holding a non-hex digit still yields a byte, here 0, and decoding goes on.
    EXPECT_EQ(HexDecode("4G42"), QByteArray("\0B", 2));
    EXPECT_EQ(HexDecode("4"), QByteArray());
}

} // namespace
