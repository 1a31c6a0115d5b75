// Archivers and the archive file: what they answer without their libraries,
// how the archive file chooses its archiver, and the extraction road.
#include "archive/ARCHIVES.h"
#include "archive/LHA32.h"
#include "archive/ZIP32.h"
#include "core/BCommon.h"
#include "core/BPasswrd.h"
#include "core/BRegistr.h"
#include "core/RichView.h"
#include "platform/ArchiverInfo.h"
#include "platform/ArchiverPack.h"
#include "platform/ArchiverReader.h"
#include "platform/Cp932.h"

#include "support/ProgramState.h"
#include "support/StepFaults.h"
#include "support/TempEnv.h"

#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QScopeGuard>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using testsupport::KeepOnlyArchiverLibraries;
using testsupport::TempEnvTest;

// The EArchiver message that action throws; "" when it throws none.
QString ArchiverMessage(const std::function<void()> &action)
{
    // Runs the action and turns an EArchiver into its message; any other exception is not caught
    // here and reaches the test, so a different failure is never read as an empty message.
    try {
        action();
    } catch (const EArchiver &error) {
        return error.Message();
    }
    return {};
}

// Tells whether the platform can load the named archiver library, releasing it again at once so
// the probe leaves nothing loaded behind.
bool LibraryAvailable(const QString &name)
{
    const plat::ArchiverLibraryHandle library = plat::LoadArchiverLibrary(name);
    if (library)
        plat::FreeArchiverLibrary(library);
    return library != nullptr;
}

// Runs the rest of a case only where the platform brings the library.
#define REQUIRE_LIBRARY(name)                                                                                    \
    if (!LibraryAvailable(QStringLiteral(name)))                                                               \
    GTEST_SKIP() << name << " is not available here"

// An archiver that overrides only the three pure hooks, so every other TArchiver operation shows
// its base-class answer.
class MinimalArchiver : public TArchiver {
public:
    void LoadDLL() override {}
    void FreeDLL() override {}
    int Unpack(plat::ArchiverWindow, const QString &, const TArchiverOptions &, const QString &, const TFileList &,
               bool, QByteArray &) override
    {
        return 0;
    }
};

// The base class refuses what an archiver does not offer: six operations throw a message naming
// the missing feature, and calling the base LoadDLL or FreeDLL directly throws the abstract-method
// message.
TEST(ArchiverTest, OperationsAnArchiverDoesNotOfferAnswerSo)
{
    MinimalArchiver archiver;
    const TArchiverOptions options;
    QByteArray output;
    const std::pair<std::function<void()>, const char *> refusals[] = {
        {[&] { archiver.Pack(nullptr, "a", options, "", {}, false, output); },
         "この形式では書庫ファイルの作成をサポートしておりません。"},
        {[&] { archiver.RemoveItem(nullptr, "a", options, "", {}, false, output); },
         "この形式の書庫ではファイルの削除をサポートしておりません。"},
        {[&] { archiver.Update(nullptr, "a", options, "", {}, false, output); },
         "この形式の書庫では書庫の更新をサポートしておりません。"},
        {[&] { archiver.MakeSFX(nullptr, "a", options, "", output); },
         "この形式では自己解凍書庫の作成をサポートしておりません。"},
        {[&] { archiver.ExtractMem(nullptr, "a", options, "e", nullptr, 0, nullptr); },
         "この形式ではメモリへの展開をサポートしておりません。"},
        {[&] { archiver.CheckArchive("a", 0, 0); }, "この形式では書庫チェック機能をサポートしておりません。"},
        {[&] { archiver.TArchiver::LoadDLL(); }, "Abstract method 'TArchiver.LoadDLL' was called"},
        {[&] { archiver.TArchiver::FreeDLL(); }, "Abstract method 'TArchiver.FreeDLL' was called"},
    };
    // Each pair is checked on its own, so one wrong message does not hide the others.
    for (const auto &[action, message] : refusals)
        EXPECT_EQ(ArchiverMessage(action), QString::fromUtf8(message));

    // Listing and window operations do not throw: they answer with a null handle, -1, 0 or false.
    EXPECT_EQ(archiver.OpenArchive(nullptr, "a", 0), nullptr);
    EXPECT_EQ(archiver.FindFirst(nullptr, nullptr, "*"), -1);
    EXPECT_EQ(archiver.FindNext(nullptr, nullptr), -1);
    EXPECT_EQ(archiver.CloseArchive(nullptr), 0);
    EXPECT_FALSE(archiver.SetOwnerWindow(nullptr, nullptr));
    EXPECT_FALSE(archiver.KillOwnerWindow(nullptr));
}

// With no archiver library kept, constructing an archiver throws a message naming the libraries it
// needs, and the type checks answer no.
TEST(ArchiverTest, MissingLibrariesAreNamedAndNoArchiverRemains)
{
    KeepOnlyArchiverLibraries({});
    EXPECT_EQ(ArchiverMessage([] { TLha32 archiver; }),
              QStringLiteral("Lha 形式書庫を扱うには UNLHA32.DLL が 必要です。"));
    const QString noZip = QStringLiteral("ZIP 形式書庫を解凍するには UNZIP32.DLL が、作成するには ZIP32J.DLL が必要です。");
    EXPECT_EQ(ArchiverMessage([] { TZip32 archiver; }), noZip);
    EXPECT_FALSE(IsZipArchive(QStringLiteral("a.zip")));
    EXPECT_FALSE(IsLhaArchive(QStringLiteral("a.lzh")));
    // An executable name gives atNone even with the second argument true.
    EXPECT_EQ(GetArchiverType(QStringLiteral("setup.exe"), true), atNone);

    // The archive file keeps its name and has no archiver.
    TArchiveFile archive;
    EXPECT_EQ(ArchiverMessage([&] { archive.SetFileName(QStringLiteral("a.zip")); }), noZip);
    // After the failed SetFileName the name reads as UnsetMarker() and the type is still
    // atAutoDetect, so no archiver object is left half set up.
    EXPECT_EQ(archive.FileName(), UnsetMarker());
    EXPECT_EQ(archive.ArchiverType(), atAutoDetect);
    EXPECT_EQ(archive.Archiver(), nullptr);
}

// GetArchiverType goes by the extension of the last path component only.
TEST(ArchiveFileTest, TheNameChoosesTheArchiveType)
{
    KeepOnlyArchiverLibraries({});
    // Extensions match case-insensitively ("A.ZIP", "a.TAZ"); .z, .gz, .tgz and .taz all map to
    // atTgz, .gza and .bza to atBga; "in.zip/readme" is atNone because the .zip belongs to a
    // folder.
    const std::pair<const char *, TArchiverType> names[] = {
        {"A.ZIP", atZip},  {"a.Zip", atZip},     {"in/a.lzh", atLha}, {"a.cab", atCab}, {"a.arj", atArj},
        {"a.tar", atTar},  {"a.z", atTgz},       {"a.gz", atTgz},     {"a.tgz", atTgz}, {"a.TAZ", atTgz},
        {"a.bz2", atBZ2},  {"a.rar", atRar},     {"a.gza", atBga},    {"a.bza", atBga}, {"a.txt", atNone},
        {"readme", atNone}, {"in.zip/readme", atNone}, {"a.exe", atNone},
    };
    for (const auto &[name, type] : names)
        EXPECT_EQ(GetArchiverType(QLatin1String(name), true), type) << name;

    TArchiveFile archive;
    const QString noType = QStringLiteral("書庫の形式を特定できませんでした。");
    // With no library, a known archive type cannot be served, so SetFileName throws and the name
    // is again not kept.
    EXPECT_EQ(ArchiverMessage([&] { archive.SetFileName(QStringLiteral("a.tgz")); }), noType);
    EXPECT_EQ(archive.FileName(), UnsetMarker());
    // Setting a type directly throws the same message unless Reading is true; with Reading set,
    // atRar is accepted even though no library is present.
    EXPECT_EQ(ArchiverMessage([&] { archive.SetArchiverType(atRar); }), noType);
    archive.Reading = true;
    archive.SetArchiverType(atRar);
    EXPECT_EQ(archive.ArchiverType(), atRar);

    // A name of no archive type is kept without complaint; the failure only comes when Unpack
    // needs an archiver.
    archive.SetFileName(QStringLiteral("a.txt"));
    EXPECT_EQ(archive.FileName(), QStringLiteral("a.txt"));
    EXPECT_EQ(ArchiverMessage([&] { archive.Unpack(nullptr, nullptr, "", NoFileNames); }),
              QStringLiteral("書庫の形式を判別できません。"));

    // OutputSize follows what was set, and after the 8192 the buffer holds at least one byte, its
    // first being zero.
    archive.SetOutputSize(0);
    EXPECT_EQ(archive.OutputSize(), 0);
    archive.SetOutputSize(8192);
    EXPECT_EQ(archive.OutputSize(), 8192);
    EXPECT_EQ(archive.OutputBuffer.at(0), '\0');
}

TEST(ArchiveFileTest, AProgressHandlerCanStopTheExtraction)
{
    TArchiveFile archive;
    QList<int> states;
    // The handler records each State and asks to abort only at State 3.
    archive.OnProgress = [&](TArchiveFile *sender, int State, void *lpEis, bool &Abort) {
        EXPECT_EQ(sender, &archive);
        EXPECT_EQ(lpEis, reinterpret_cast<void *>(0x1234));
        states.append(State);
        Abort = State == 3;
    };
    // WndProc passes wParam as State and lParam as lpEis to OnProgress and returns 1 when the
    // handler set Abort, else 0.
    const uint message = ArcExtractMessage();
    EXPECT_NE(message, 0u);
    EXPECT_EQ(archive.WndProc(message, 1, 0x1234), 0);
    EXPECT_EQ(archive.WndProc(message, 3, 0x1234), 1);
    // Any other message number does not reach the handler, which is why states ends as {1, 3} and
    // not {1, 3, 5}.
    EXPECT_EQ(archive.WndProc(message + 1, 5, 0x1234), 0);
    EXPECT_EQ(states, QList<int>({1, 3}));
}

// A later name of no archive type resets the type to atNone and drops the archiver the earlier
// .zip name created.
TEST(ArchiveFileTest, AnUnknownNameDropsTheArchiverOfTheNameBefore)
{
    REQUIRE_LIBRARY("UNZIP32.DLL");
    TArchiveFile archive;
    archive.SetFileName(QStringLiteral("a.zip"));
    EXPECT_EQ(archive.ArchiverType(), atZip);
    EXPECT_NE(archive.Archiver(), nullptr);
    archive.SetFileName(QStringLiteral("a.txt"));
    EXPECT_EQ(archive.ArchiverType(), atNone);
    EXPECT_EQ(archive.Archiver(), nullptr);
}

// With only ZIP32J.DLL present, creating is possible but extracting is not.
TEST(ArchiveFileTest, ZipLibrariesStandInForEachOther)
{
    REQUIRE_LIBRARY("ZIP32J.DLL");
    KeepOnlyArchiverLibraries({QStringLiteral("ZIP32J.DLL")});
    TArchiveFile archive;
    archive.SetFileName(QStringLiteral("C:/in/a.zip"));
    // The command line is built before the missing-library check throws, so it can be compared:
    // the archive and the output folder are quoted and the folder gets a trailing slash, e.g.
    // "C:/tmp" becomes "C:/tmp/"; with Options.n set to 1 the line carries "--i".
    archive.Options.n = 1;
    EXPECT_EQ(ArchiverMessage([&] { archive.Unpack(nullptr, nullptr, "C:/tmp", NoFileNames); }),
              QStringLiteral("ZIP 形式書庫の解凍には UNZIP32.DLL または LMZIP32.DLL が必要です。"));
    EXPECT_EQ(archive.CommandLine, QStringLiteral(R"(-x --i  "C:/in/a.zip" "C:/tmp/" )"));

    // Self-extracting archives need their stub, which is not shipped.
    TZip32 zip;
    QByteArray output;
    TArchiverOptions options;
    EXPECT_EQ(ArchiverMessage([&] { zip.MakeSFX(nullptr, "a.zip", options, "", output); }),
              QStringLiteral("zip 書庫からのDOS自己解凍書庫の作成には sfx16.dat が必要です。"));
    // Setting gw to 1 switches the stub asked for from the DOS one to the Win32 GUI one.
    options.gw = 1;
    EXPECT_EQ(ArchiverMessage([&] { zip.MakeSFX(nullptr, "a.zip", options, "", output); }),
              QStringLiteral("zip 書庫からのWin32自己解凍書庫の作成には sfx32gui.dat が必要です。"));

    // The opposite case: with only UNZIP32.DLL, creating an archive and a self-extractor both name
    // the library that would create them.
    KeepOnlyArchiverLibraries({QStringLiteral("UNZIP32.DLL")});
    TZip32 unzipOnly;
    EXPECT_EQ(ArchiverMessage([&] { unzipOnly.MakeSFX(nullptr, "a.zip", options, "", output); }),
              QStringLiteral("ZIP 形式書庫からの自己解凍書庫作成には ZIP32J.DLL が必要です。"));
    EXPECT_EQ(ArchiverMessage([&] { unzipOnly.Pack(nullptr, "a.zip", options, "", {}, false, output); }),
              QStringLiteral("ZIP 形式書庫の作成には ZIP32J.DLL または LMZIP32.DLL が必要です。"));
}

// ---- the extraction road, on archives written here ---------------------------------

// A reflected CRC as both archive formats use it (ZIP: CRC-32, LZH: CRC-16).
quint32 Crc(const QByteArray &bytes, quint32 polynomial, quint32 start, quint32 finish)
{
    // Bit-reflected table-less CRC: each byte is XORed into the low end, then eight shifts to the
    // right, XORing in the polynomial whenever the bit shifted out was 1.
    quint32 crc = start;
    for (const char byte : bytes) {
        crc ^= static_cast<quint8>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ ((crc & 1) ? polynomial : 0);
    }
    return crc ^ finish;
}

// MS-DOS date format: years since 1980 in bits 9–15, month in bits 5–8, day in bits 0–4; (40 << 9)
// | (1 << 5) | 1 = 20513 is 1 January 2020.
constexpr quint16 DosDate = ((2020 - 1980) << 9) | (1 << 5) | 1;

// A ZIP archive with one stored entry; flags 0x0800 says its name is UTF-8.
QByteArray StoredZip(const QByteArray &name, const QByteArray &body, quint16 flags = 0)
{
    // CRC-32 as ZIP uses it: start and final XOR both 0xFFFFFFFF.
    const quint32 crc = Crc(body, 0xEDB88320u, 0xFFFFFFFFu, 0xFFFFFFFFu);
    QByteArray zip;
    QDataStream out(&zip, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    // The fields shared by the local header and the central directory: version needed 20, flags,
    // method 0 (stored), time 0, date, CRC, both sizes equal because the data is stored, name
    // length and no extra field.
    const auto entryFields = [&] {
        out << quint16(20) << flags << quint16(0) << quint16(0) << DosDate << crc << quint32(body.size())
            << quint32(body.size()) << quint16(name.size()) << quint16(0);
    };
    // The local file header, then the name and the body, all at offset 0, which is why the central
    // entry's local-header offset below is 0.
    out << quint32(0x04034b50);
    entryFields();
    out.writeRawData(name.constData(), name.size());
    out.writeRawData(body.constData(), body.size());
    const quint32 directoryStart = zip.size();
    // The central directory entry: signature and version made by, the shared fields, then comment
    // length, disk start, internal attributes, external attributes and the local header offset.
    out << quint32(0x02014b50) << quint16(20);
    entryFields();
    out << quint16(0) << quint16(0) << quint16(0) << quint32(0) << quint32(0);
    out.writeRawData(name.constData(), name.size());
    const quint32 directorySize = zip.size() - directoryStart;
    // End of central directory: disk numbers 0, one entry on this disk and one in all, the
    // directory's size and its start offset, no comment.
    out << quint32(0x06054b50) << quint16(0) << quint16(0) << quint16(1) << quint16(1) << directorySize
        << directoryStart << quint16(0);
    return zip;
}

// An LZH archive with one stored entry (level-0 header, method -lh0-).
QByteArray StoredLzh(const QByteArray &name, const QByteArray &body)
{
    // The level-0 header from the method onwards; the size and checksum bytes are put in front
    // once it is complete.
    QByteArray header;
    QDataStream out(&header, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("-lh0-", 5);
    // Both sizes are the body's size since -lh0- stores; the 32-bit time stamp is time 0 then
    // DosDate, attribute 0x20, header level 0, then the name length in one byte.
    out << quint32(body.size()) << quint32(body.size()) << quint16(0) << DosDate << quint8(0x20) << quint8(0)
        << quint8(name.size());
    out.writeRawData(name.constData(), name.size());
    // The entry's CRC-16: polynomial 0xA001, no start or final XOR.
    out << quint16(Crc(body, 0xA001u, 0, 0));
    // The header checksum is the byte sum of the header modulo 256, which the quint8 wrap-around
    // gives directly.
    quint8 sum = 0;
    for (const char byte : header)
        sum += static_cast<quint8>(byte);
    // The leading byte is the header length: 22 bytes plus the name, so it must stay within 255.
    // The trailing zero byte ends the archive.
    return QByteArray(1, char(header.size())) + char(sum) + header + body + QByteArray(1, '\0');
}

// Each case gets a fresh temporary environment; SetUp points the program's TempDirectory into it,
// where archives are extracted.
class ExtractArchiveTest : public TempEnvTest {
protected:
    void SetUp() override
    {
        TempDirectory = env.file(QStringLiteral("Temp"));
        QDir().mkpath(TempDirectory);
    }
    // An HTML archive as a TEL brings it, resolved to its start page.
    QString resolved(const QString &fileName, const QByteArray &archive)
    {
        // ResolveHtmlArchive replaces page with the extracted page's path on success and leaves
        // the archive's path there otherwise, so returning page shows which happened.
        const QString path = env.file(QStringLiteral("in/") + fileName);
        env.writeFile(QStringLiteral("in/") + fileName, archive);
        QString page = path;
        ResolveHtmlArchive(nullptr, &note, QStringLiteral("Page"), fileName, page);
        return page;
    }
    // Stays empty unless an archive is refused; the refusal cases below read it.
    TRichView note; // where a refusal as unsafe would be noted
};

TEST_F(ExtractArchiveTest, HtmlArchivesOpenAtTheirPage)
{
    REQUIRE_LIBRARY("UNZIP32.DLL");
    REQUIRE_LIBRARY("UNLHA32.DLL");
    // A ZIP holding one page resolves to that page, extracted into the temporary folder.
    const QByteArray page = "<html><body>Kalvex</body></html>";
    EXPECT_EQ(resolved(QStringLiteral("html_test.zip"), StoredZip("test.html", page)),
              TempDirectory + QStringLiteral("/test.html"));
    EXPECT_EQ(env.readFile(QStringLiteral("Temp/test.html")), page);

    // 表 ends in the byte of "\" in CP932.
    const QString name = QStringLiteral("表");
    // The expected path keeps the whole name, so the CP932 trail byte equal to "\" is not taken as
    // a folder separator.
    EXPECT_EQ(resolved(QStringLiteral("html_") + name + QStringLiteral(".lzh"),
                       StoredLzh(plat::ToCp932(name + QStringLiteral(".html")), page)),
              TempDirectory + QLatin1Char('/') + name + QStringLiteral(".html"));

    // With only the fallback library, extraction goes through it.
    KeepOnlyArchiverLibraries({QStringLiteral("LMZIP32.DLL")});
    // The earlier extraction is removed so that the page found afterwards can only come from this
    // ExtractArchive call, which returns 0.
    QFile::remove(TempDirectory + QStringLiteral("/test.html"));
    EXPECT_EQ(ExtractArchive(nullptr, env.file(QStringLiteral("in/html_test.zip"))), 0);
    EXPECT_EQ(env.readFile(QStringLiteral("Temp/test.html")), page);

    // Not an archive at all: the library's error, and the path stays.
    EXPECT_EQ(resolved(QStringLiteral("html_bad.zip"), "not an archive"), env.file(QStringLiteral("in/html_bad.zip")));
    EXPECT_TRUE(note.Rich()->toPlainText().isEmpty());
    // A page that would land outside the folder: refused, and the view that
    // shows the file's line says why.
    EXPECT_EQ(resolved(QStringLiteral("html_evil.zip"), StoredZip("../t.html", page)),
              env.file(QStringLiteral("in/html_evil.zip")));
    EXPECT_EQ(note.Rich()->toPlainText(), QStringLiteral("\n*** 安全でない名前を含むため、書庫を展開しませんでした"));
}

// ---- hostile operations: none reports success after a failure, none leaves a
// file that is neither its old nor its new content ---------------------------------

// Every file below a folder as "name=content", in name order, hidden ones too.
QStringList FilesBelow(const QString &folder)
{
    // Hidden files are included so that leftovers of an interrupted write are seen; sorting makes
    // the comparisons independent of the iteration order.
    QStringList files;
    for (QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories); it.hasNext();) {
        QFile file(it.next());
        file.open(QIODevice::ReadOnly);
        // Names are relative with "/" separators, e.g. "sub/b.txt=beta", the form the expectation
        // lists use.
        files.append(QDir(folder).relativeFilePath(file.fileName()) + '=' + file.readAll());
    }
    files.sort();
    return files;
}

class HostileOperationTest : public TempEnvTest {};

// Each table row starts from a freshly packed archive of src and checks the result, the output
// folder, and then what a full unpack shows the archive holds.
TEST_F(HostileOperationTest, FailuresAreReportedAndLeaveOldOrNewContent)
{
    const QStringList source{"a.txt=alpha", "sub/b.txt=beta", "sub/c.txt=gamma"};
    for (const QString &file : source)
        env.writeFile("src/" + file.section('=', 0, 0), file.section('=', 1).toUtf8());
    // The names with "é" and an emoji cannot be held in CP932; stub/sfx16.dat is the
    // self-extractor stub the packers look for on PATH.
    for (const char *name : {"odd/café.txt", "odd/x😀.txt", "odd/ok.txt", "stub/sfx16.dat"})
        env.writeFile(name, "STUB");
    QDir().mkpath(env.file("my dir"));
    const QByteArray path = qgetenv("PATH");
    // The guard restores PATH even when an ASSERT leaves the case early, so later tests see the
    // PATH they started with.
    const auto restorePath = qScopeGuard([&] { qputenv("PATH", path); });
    // The stub folder is put first in PATH, joined with ":".
    qputenv("PATH", QFile::encodeName(env.file("stub")) + ':' + path);
    // Both the output folder and the archive's folder hold a space, so any unquoted name on an
    // archiver command line would split.
    const QString out = env.file("out put");
    for (const bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "ZIP" : "LZH");
        const auto archiver = zip ? std::unique_ptr<TArchiver>(new TZip32) : std::make_unique<TLha32>();
        const QString archiveName = zip ? "my dir/a.zip" : "my dir/a.lzh", archive = env.file(archiveName);
        TArchiverOptions options; // recursing, data stored as it is
        options.r = 1;
        options.jm = 0;
        QByteArray output;
        const auto pack = [&](const char *base, QStringList names) {
            return archiver->Pack(nullptr, archive, options, env.file(base), {&names}, false, output);
        };
        const auto remove = [&](QStringList names) {
            return archiver->RemoveItem(nullptr, archive, options, {}, {&names}, false, output);
        };
        const auto unpack = [&](const QString &from, QStringList names) {
            return archiver->Unpack(nullptr, from, options, out, {&names}, false, output);
        };
        const auto unpackOverMine = [&](const QByteArray &bytes) { // over an a.txt of the user's
            env.writeFile("copy", bytes);
            env.writeFile("out put/a.txt", "mine");
            return unpack(env.file("copy"), {});
        };
        // held: what the archive holds afterwards; left: what is left in the output folder.
        struct Row { const char *what; bool zipOnly; std::function<int()> run; int result; QStringList held, left; };
        const Row table[] = {
            {"delete by a folder name", false, [&] { return remove({"sub/"}); }, 0, {"a.txt=alpha"}, {}},
            {"delete naming nothing", false, [&] { return remove({}); }, plat::ArchiverErrorCommand, source, {}},
            {"unpack by a folder name", false, [&] { return unpack(archive, {"sub\\"}); }, 0, source, source.mid(1)},
            {"damaged entry over a file already there", false,
             [&] { return unpackOverMine(env.readFile(archiveName).replace("gamma", "Gamma")); }, plat::ArchiverErrorFormat,
             source, {"a.txt=mine"}},
            {"unpack over a private program of the user's: the file stays private and is no program", false,
             [&] {
                 env.writeFile("out put/a.txt", "mine");
                 QFile::setPermissions(out + "/a.txt", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
                 const int result = unpack(archive, {});
                 const auto forbidden = QFile::ReadGroup | QFile::ReadOther | QFile::ExeOwner;
                 // Maps any group or other read bit, or the owner execute bit, on the replaced
                 // file to -1, so the expected 0 means the file was rewritten without those bits.
                 return QFile::permissions(out + "/a.txt") & forbidden ? -1 : result;
             },
             0, source, source},
            {"pack a name CP932 cannot hold: refused before the library is called", false,
             [&] { return ArchiverMessage([&] { pack("odd", {"café.txt"}); }).isEmpty() ? 0 : -1; }, -1, source, {}},
            {"pack a wildcard that meets one", false, [&] { return pack("odd", {"*"}); }, plat::ArchiverErrorName, source,
             {}},
            {"the emptied archive", false, [&] { return remove({"*"}); }, 0, {}, {}},
            {"a name flagged UTF-8", true, [&] { return unpackOverMine(StoredZip("表示.html", "page", 0x0800)); }, 0, source,
             {"a.txt=mine", "表示.html=page"}},
            {"self-extracting beside a blank", true,
             [&] { return archiver->MakeSFX(nullptr, archive, options, {}, output); }, 0, source, {}},
        };
        // The archive is packed again for each row; zip-only rows are skipped for LZH after that
        // pack, so their result is not checked.
        for (const auto &row : table) {
            SCOPED_TRACE(row.what);
            QDir(out).removeRecursively();
            QFile::remove(archive);
            ASSERT_EQ(pack("src", {"*"}), 0);
            if (row.zipOnly && !zip)
                continue;
            EXPECT_EQ(row.run(), row.result);
            EXPECT_EQ(FilesBelow(out), row.left);
            QDir(out).removeRecursively();
            // The output folder is cleared before the full unpack, so the second comparison shows
            // only what the archive holds.
            EXPECT_EQ(unpack(archive, {}), 0);
            EXPECT_EQ(FilesBelow(out), row.held);
        }
    }
    // The ZIP pass's last row left a.EXE beside a.zip; its content must be the stub followed by
    // the whole archive.
    EXPECT_EQ(env.readFile("my dir/a.EXE"), "STUB" + env.readFile("my dir/a.zip"));
}

// An extraction over files of the user's, killed at any of its steps or
// failing at one: every name that was there holds its old file or the whole
// new one, a new name only a whole file, what a kill leaves lies under the
// program's own names only and the next extraction there removes it; a
// failure leaves everything as it was.
TEST_F(HostileOperationTest, AKilledOrFailedExtractionLeavesNoNameThatWasThereHalfWritten)
{
    using testsupport::Act;
    // 300 KiB of the letters 'a'+(i·7 mod 26), e.g. i = 1 gives 'h', so the file takes several
    // writes and each piece differs from the next.
    QByteArray big(300 * 1024, '\0'); // written in several pieces
    for (qsizetype i = 0; i < big.size(); ++i)
        big[i] = char('a' + i * 7 % 26);
    env.writeFile("src/a.txt", "alpha");
    env.writeFile("src/big.bin", big);
    env.writeFile("src/sub/new.txt", "new");
    plat::ArchiverPacking packing;
    packing.archive = env.file("in.zip");
    packing.baseDirectory = env.file("src");
    packing.names.patterns = {"*"};
    packing.recurse = true;
    packing.store = true;
    // Stored data keeps the archive's bytes equal to the files' bytes, so the entry sizes are
    // known exactly.
    ASSERT_EQ(plat::PackArchive(packing), 0);
    const QString out = env.file("out");
    const QStringList before{"a.txt=mine", "big.bin=mine too", "keep.txt=kept"};
    // big is all ASCII, so fromLatin1 gives the same text as FilesBelow's reading of it.
    const QStringList after{"a.txt=alpha", "big.bin=" + QString::fromLatin1(big), "keep.txt=kept", "sub/new.txt=new"};
    const auto extract = [&] {
        plat::ArchiverExtraction extraction;
        extraction.source.path = env.file("in.zip");
        extraction.directory = out;
        return plat::ExtractArchiveEntries(extraction);
    };

    // result: of the extraction that failed, or -1 for one that was killed.
    struct Row { std::vector<testsupport::StepFault> faults; int result; };
    // Each fault names a step, the how-many-th time it occurs, and whether the run is killed or
    // the step fails; rows that kill expect -1.
    const Row rows[] = {
        {{{"create", 1, Act::Kill}}, -1},
        {{{"write", 3, Act::Kill}}, -1},
        {{{"exchange", 2, Act::Kill}}, -1},
        {{{"rename", 1, Act::Kill}}, -1},
        {{{"exchange", 1, Act::Fail}, {"link", 1, Act::Kill}}, -1},
        {{{"exchange", 1, Act::Fail}, {"exchange", 2, Act::Fail}, {"rename", 3, Act::Kill}}, -1},
        {{{"clean", 1, Act::Kill}}, -1},
        {{{"create", 3, Act::Fail}, {"undo", 1, Act::Kill}}, -1},
        {{{"write", 2, Act::Fail}}, plat::ArchiverErrorWrite},
        {{{"exchange", 1, Act::Fail}, {"exchange", 2, Act::Fail}, {"link", 2, Act::Fail}}, plat::ArchiverErrorWrite},
        {{{"exchange", 2, Act::Fail}}, plat::ArchiverOk}, // where files cannot swap names
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testsupport::Describe(row.faults));
        QDir(out).removeRecursively();
        for (const QString &file : before)
            env.writeFile("out/" + file.section('=', 0, 0), file.section('=', 1).toUtf8());
        testsupport::RunWithFaults(plat::testing::ExtractionStep, row.faults,
                                   [&] { EXPECT_EQ(extract(), row.result); });
        // A failure must leave exactly the user's files and no new sub folder; only a success may
        // show the new state.
        if (row.result != -1) {
            EXPECT_EQ(FilesBelow(out), row.result == plat::ArchiverOk ? after : before);
            EXPECT_FALSE(QDir(out + "/sub").exists() && row.result != plat::ArchiverOk);
            continue;
        }
        // After a kill, a file may only be one of the old files, one of the new ones whole, or one
        // under the ".kalvex-" prefix; left(40) keeps the failure message short despite the big
        // file.
        for (const QString &file : FilesBelow(out))
            EXPECT_TRUE(file.startsWith(".kalvex-") || before.contains(file) || after.contains(file))
                << qPrintable(file.left(40));
        // A following extraction into the same folder must succeed, give the new state and remove
        // every ".kalvex-" entry the kill left.
        EXPECT_EQ(extract(), plat::ArchiverOk);
        EXPECT_EQ(FilesBelow(out), after);
        EXPECT_EQ(QDir(out).entryList({".kalvex-*"}, QDir::AllEntries | QDir::Hidden), QStringList())
            << "the next extraction there removes what the kill left";
    }
}

} // namespace
