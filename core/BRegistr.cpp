/*
 * Holds the program's settings as globals and moves them between Kalvex.ini, the command line, a
 * registry store and the windows. LoadIniFile picks the registry root and fills the lettered
 * start-parameter slots, and ParseCommandLine overrides single slots. LoadSettings then runs
 * ReadSettings, which resets every global to its default, reads each subkey of the chosen root
 * into the globals and makes the paths absolute against MainDirectory. ApplyStartupEffects then
 * opens the log, the folders and the TEL log, and saves once. SaveSettings writes every subkey
 * back in one UpdateRegistry call. ReadSettings and StoreMainPosition reach into BLookupForm, so
 * the main form must exist before settings are loaded.
 */
#include "core/BRegistr.h"

#include "core/BCommon.h"
#include "core/BLookup.h"
#include "ui_BLookup.h"
#include "core/BViewlst.h"
#include "platform/Cp932.h"

#include "platform/DayDate.h"
#include "olc/BOlcLogMnt.h"
#include "tel/BRecvTel.h"
#include "tel/BTelLog.h"
#include "tel/BTelServ.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>

#include <variant>

// Set by LoadIniFile with trailing slashes removed; it is the default main directory and the base
// for a relative stored main directory.
QString ProgramDirectory;
// The process id, written to the log by LogHandles.
quintptr ApplicationHandle = 0;
// 2 selects the LocalMachine root; ChooseRegistryRoot turns any other value into 1, the
// CurrentUser root.
std::uint8_t RegistryChoice = 0;
// One slot per letter from 'A', filled by LoadIniFile and then by ParseCommandLine.
std::array<QString, StartParameterCount> StartParameters;

// ChooseRegistryRoot resets root and path and appends "Kalvex"; RegistryPathText is the same
// location with the root's name in front.
plat::RootKey RegistryRootKey = plat::RootKey::CurrentUser;
QString RegistryKeyPath = QStringLiteral("Software\\ZK\\");
QString RegistryPathText;

// The version label's text, or MaintenanceVersion once ApplyStartupEffects enters maintenance
// mode.
QString ProgramVersion;
namespace {
// The version label's text with its "R", whatever mode the program runs in.
QString VersionLabelText;
} // namespace
// The Directory subkey's Version value; empty means no earlier run stored one.
QString StoredVersion;

// DeriveFolders gives these their first values, stored values override them, and
// ResolveSettingPaths makes the folders absolute.
QString MainDirectory, LogDirectory, TextDirectory, SendDirectory, ListDirectory, TempDirectory, StayDirectory;
plat::Synchronized<QString> TelegDirectory, TelegFileName;
QString LogFileName, ListFileName, LastEditFile;
// A log level name; it is cleared when LogLevelFromName does not know it.
QString LogLebel;
QString QuotationMark;
plat::Synchronized<QString> ArrivalChime, CustomEditor;
qint32 TelegPointer = 1;
// Stored as "1"/"0" text; LogVersionLines clears it after the warning, so the first save stores
// "0".
std::atomic<bool> ReqVersionUp{false};
bool RepeatTransmit = false, PlainTransmit = false;
qint32 TimeOutValue = 3600000;

// True when the Security subkey has a Version value; it decides whether ReadPassword decodes the
// stored text.
bool PasswordsEncoded = false;
// Passwords as CP932 bytes; SaveSettings always stores them encoded.
plat::Synchronized<QByteArray> MySelfPW, TELPW, OLCPW;

// The registry keeps ImageViewer inverted: a stored 1 turns the picture view off.
bool ImageViewer = true;
qint32 HtmlViewer = 0;
bool UsingWindows95 = false, ViewingDirect = true;
bool UseWebBrowser = true, UseHtmlControl = false;

MainWindowPosition MainPosition;

QString OlcDirectory, OlcClientDirectory;
QString AccountDirectory, AccClientDirectory;
std::atomic<bool> ClientTimer{true};
qint32 ClientInterval = 10;

QString AutoReplyRichFile, AutoReplyPlainFile, LastSentTextFile;
plat::Synchronized<QString> AutoReplyFile;

// Being a std::function, it can be reassigned; the default asks with a box owned by BLookupForm,
// and true means switch the main directory to the program's folder.
std::function<bool()> AskMainDirectoryChange = [] {
    const QString text = QStringLiteral("ﾚｼﾞｽﾄﾘに登録されたﾒｲﾝ･ﾃﾞｨﾚｸﾄﾘと,現在起動したﾃﾞｨﾚｸﾄﾘとが異なっています.\n"
                                        "ﾒｲﾝ･ﾃﾞｨﾚｸﾄﾘを現在起動したﾃﾞｨﾚｸﾄﾘに変更しますか?");
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text,
                    QMessageBox::Yes | QMessageBox::No, BLookupForm);
    return box.exec() == QMessageBox::Yes;
};

namespace {

// ReadSettingsKey picks each reader by position in this list, and ReadSettings creates all six on
// a first run, so order and count must stay in step with both.
const QStringList kSubKeys = {QStringLiteral("Directory"), QStringLiteral("Security"), QStringLiteral("Viewer"),
                              QStringLiteral("Position"), QStringLiteral("OLC"), QStringLiteral("Account")};

// ---- start parameters ------------------------------------------------------

// name=value lines of one [section] of an ini file; names are trimmed, the
// section matched without regard to case.
QList<QPair<QString, QString>> ReadIniSection(const QByteArray &file, const QString &section)
{
    // For example the raw line "  Kalvex = 2 \r" yields ("Kalvex", "2"): trimming drops the CR
    // left by splitting on '\n'.
    QList<QPair<QString, QString>> lines;
    bool inSection = false;
    for (const QByteArray &raw : file.split('\n')) {
        const QString line = plat::FromCp932(raw).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            const int end = line.indexOf(QLatin1Char(']'));
            // Any line starting with '[' ends the current section, even one without a closing
            // bracket.
            inSection = end > 0 && line.mid(1, end - 1).trimmed().compare(section, Qt::CaseInsensitive) == 0;
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        // A line starting with '=' or ';' is skipped; a name seen twice gives two pairs, in file
        // order.
        if (inSection && eq > 0 && !line.startsWith(QLatin1Char(';')))
            lines.append({line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
    }
    return lines;
}

int SlotOfLetter(QChar letter)
{
    // Only the letters A to K have slots: 'c' gives 2, 'L' gives -1.
    const char16_t c = letter.toUpper().unicode();
    return (c >= u'A' && c <= u'K') ? c - u'A' : -1;
}

// ---- reading the registry --------------------------------------------------

QString JoinPath(const QString &folder, const QString &name)
{
    // No separator check: "/a/" and "b" give "/a//b", which ResolveSettingPath later cleans.
    return folder + QLatin1Char('/') + name;
}

// Every folder starts at main; Telegram, Temp and StayTel sit below it, and each client folder
// below its own parent.
void DeriveFolders(const QString &main)
{
    MainDirectory = main;
    LogDirectory = TextDirectory = SendDirectory = ListDirectory = main;
    OlcDirectory = AccountDirectory = main;
    TelegDirectory = JoinPath(main, QStringLiteral("Telegram"));
    TempDirectory = JoinPath(main, QStringLiteral("Temp"));
    StayDirectory = JoinPath(main, QStringLiteral("StayTel"));
    OlcClientDirectory = JoinPath(OlcDirectory, QStringLiteral("OlcClient"));
    AccClientDirectory = JoinPath(AccountDirectory, QStringLiteral("AccClient"));
}

// Every global that the readers may fill gets its default here, so a missing value or subkey
// leaves the default in force; the arrival chime comes from the user's system start sound.
void SetDefaults()
{
    DeriveFolders(ProgramDirectory);
    LogFileName = QStringLiteral("Kalvex.log");
    TelegFileName = QStringLiteral("Teleg000");
    ListFileName = QStringLiteral("Kalvex.lst");
    LastEditFile = QStringLiteral("Recent.txt");
    LogLebel.clear();
    LogLebelNumber = ALPHA;
    QuotationMark = QStringLiteral(">>");
    ArrivalChime = GetStartupSoundFile();
    CustomEditor = QString();
    TelegPointer = 1;
    ReqVersionUp = false;
    RepeatTransmit = PlainTransmit = false;
    TimeOutValue = 3600000;
    StoredVersion.clear();
    PasswordsEncoded = false;
    MySelfPW = QByteArray();
    TELPW = QByteArray();
    OLCPW = QByteArray();
    ImageViewer = true;
    HtmlViewer = 0;
    UsingWindows95 = false;
    ViewingDirect = true;
    UseWebBrowser = true;
    UseHtmlControl = false;
    ClearViewerTable();
    MainPosition = MainWindowPosition();
    ClientTimer = true;
    ClientInterval = 10;
}

// For example RegistryChoice 2 gives LocalMachine with "SOFTWARE\ZK\Kalvex"; 0 or 7 becomes 1 and
// gives CurrentUser with "Software\ZK\Kalvex".
void ChooseRegistryRoot()
{
    if (RegistryChoice == 2) {
        RegistryRootKey = plat::RootKey::LocalMachine;
        RegistryKeyPath = QStringLiteral("SOFTWARE\\ZK\\");
    } else {
        RegistryChoice = 1;
        RegistryRootKey = plat::RootKey::CurrentUser;
        RegistryKeyPath = QStringLiteral("Software\\ZK\\");
    }
    RegistryKeyPath += QStringLiteral("Kalvex");
    RegistryPathText = plat::RootKeyName(RegistryRootKey) + QLatin1Char('\\') + RegistryKeyPath;
}

// Typed reads into a setting: a missing value, or one of another type, keeps the default.
template <typename Setting> // QString or plat::Synchronized<QString>
void ReadString(const plat::RegKey &key, const char *name, Setting &setting)
{
    if (auto v = key.readString(QLatin1String(name)))
        setting = *v;
}

void ReadInteger(const plat::RegKey &key, const char *name, qint32 &setting)
{
    // The DWORD is cast back to signed, so a stored 0xFFFFFFFF reads as -1, which round-trips the
    // casts in the writers.
    if (auto v = key.readDWord(QLatin1String(name)))
        setting = static_cast<qint32>(*v);
}

void ReadFlagText(const plat::RegKey &key, const char *name, bool &setting)
{
    // Any text other than exactly "1", "true" included, sets the flag false.
    if (auto v = key.readString(QLatin1String(name)))
        setting = *v == QLatin1String("1");
}

// The string values of the Directory subkey besides MainDirectory, in the
// order they are written.
using StringSetting = std::variant<QString *, plat::Synchronized<QString> *>;
// Shared by ReadDirectory and WriteDirectory so that reading and writing cover the same values;
// the variant lets the plain and the Synchronized strings share one list.
const std::array<std::pair<const char *, StringSetting>, 15> &DirectoryStrings()
{
    static const std::array<std::pair<const char *, StringSetting>, 15> strings = {{
        {"LogDirectory", &LogDirectory},   {"TextDirectory", &TextDirectory}, {"SendDirectory", &SendDirectory},
        {"TelegDirectory", &TelegDirectory}, {"StayDirectory", &StayDirectory}, {"TempDirectory", &TempDirectory},
        {"TelegFileName", &TelegFileName}, {"ListDirectory", &ListDirectory}, {"ListFileName", &ListFileName},
        {"LogFileName", &LogFileName},     {"LastEditFile", &LastEditFile},   {"LogLebel", &LogLebel},
        {"QuotationMark", &QuotationMark}, {"ArrivalChime", &ArrivalChime},   {"CustomEditor", &CustomEditor},
    }};
    return strings;
}

// Decides whether a stored main directory other than the program's folder
// stays in force: by start parameter A or B, else by asking the user.
bool KeepStoredMainDirectory()
{
    // Parameter A or B set to "1" keeps the stored folder, B set to "2" switches without asking;
    // otherwise a Yes to the question switches.
    if (StartParameterIsOne('A') || StartParameterIsOne('B'))
        return true;
    if (StartParameter('B') == QLatin1String("2"))
        return false;
    return !AskMainDirectoryChange();
}

void ReadDirectory(const plat::RegKey &key)
{
    ReadString(key, "Version", StoredVersion);
    // Paths on Linux are case-sensitive: the stored folder is compared exactly.
    // A relative main directory lies in the program's folder.
    const auto stored = key.readString(QStringLiteral("MainDirectory"));
    // A stored "Data" with ProgramDirectory "/opt/k" gives "/opt/k/Data"; an absolute stored path
    // is only cleaned.
    const QString main = stored && !stored->isEmpty() ? QDir::cleanPath(QDir(ProgramDirectory).filePath(*stored)) : QString();
    // When the folder is not kept, MainDirectory stays the program's folder from SetDefaults, and
    // the next save stores that.
    if (!main.isEmpty() && main != ProgramDirectory && KeepStoredMainDirectory())
        DeriveFolders(main);
    // Stored folder values are read after DeriveFolders, so a stored LogDirectory wins over one
    // derived from the main directory.
    for (const auto &entry : DirectoryStrings())
        std::visit([&key, name = entry.first](auto *s) { ReadString(key, name, *s); }, entry.second);
    // An unknown level name falls back to ALPHA and is cleared, so the next save stores it empty.
    const int level = LogLevelFromName(LogLebel);
    LogLebelNumber = level < 0 ? ALPHA : level;
    if (level < 0)
        LogLebel.clear();
    ReadInteger(key, "TelegPointer", TelegPointer);
    // ReqVersionUp is atomic and ReadFlagText needs a plain bool, hence the local.
    bool newerPeerSeen = false;
    ReadFlagText(key, "ReqVersionUp", newerPeerSeen);
    ReqVersionUp = newerPeerSeen;
    ReadFlagText(key, "RepeatTransmit", RepeatTransmit);
    ReadFlagText(key, "PlainTransmit", PlainTransmit);
    ReadInteger(key, "TimeOutValue", TimeOutValue);
}

// PasswordsEncoded must already be set, which ReadSecurity does first; decoding runs
// DecodeStoredPassword then HexDecode, the reverse of StoredPassword.
QByteArray ReadPassword(const plat::RegKey &key, const char *name)
{
    const auto stored = key.readString(QLatin1String(name));
    if (!stored)
        return {};
    const QByteArray bytes = plat::ToCp932(*stored);
    return PasswordsEncoded ? HexDecode(DecodeStoredPassword(bytes)) : bytes;
}

void ReadSecurity(const plat::RegKey &key)
{
    // Stores without a Version value hold the passwords as plain text.
    PasswordsEncoded = key.hasValue(QStringLiteral("Version"));
    MySelfPW = ReadPassword(key, "MySelfPW");
    TELPW = ReadPassword(key, "TELPW");
    OLCPW = ReadPassword(key, "OLCPW");
}

void ReadViewer(const plat::RegKey &key)
{
    // Only a stored 1 turns the picture view off, only a stored 1 sets UsingWindows95, and only a
    // stored 0 clears ViewingDirect, which defaults to on.
    qint32 number = 0;
    ReadInteger(key, "ImageViewer", number);
    ImageViewer = number != 1;
    ReadInteger(key, "HtmlViewer", HtmlViewer);
    number = 0;
    ReadInteger(key, "UsingWindows95", number);
    UsingWindows95 = number == 1;
    number = 1;
    ReadInteger(key, "ViewingDirect", number);
    ViewingDirect = number != 0;
    // Each row's application is read from a value named by its extension; row 0 is skipped, as in
    // the other loops over ViewerTable.
    if (auto list = key.readString(QStringLiteral("ViewerList"))) {
        ParseViewerList(*list);
        for (int row = 1; row < ViewerCount; ++row) {
            if (auto application = key.readString(ViewerTable[row].Extension))
                ViewerTable[row].Application = *application;
        }
    }
}

// A saved position that would put the window where it cannot be seen is reset.
void ReadPosition(const plat::RegKey &key)
{
    qint32 top = 0, left = 0, height = 450, width = 550, state = 0;
    ReadInteger(key, "MainTop", top);
    ReadInteger(key, "MainLeft", left);
    ReadInteger(key, "MainHeight", height);
    ReadInteger(key, "MainWidth", width);
    ReadInteger(key, "MainState", state);
    // Without a screen the check uses 1024 by 768; with one it uses the virtual desktop spanning
    // all screens.
    QRect screen(0, 0, 1024, 768);
    if (QScreen *primary = QGuiApplication::primaryScreen())
        screen = primary->virtualGeometry();
    // Only the top-left corner is checked: a top of -30 on a desktop starting at 0 becomes 0,
    // while sizes only fall back when not positive.
    MainPosition.Top = (top < screen.top() || top > screen.bottom()) ? 0 : top;
    MainPosition.Left = (left < screen.left() || left > screen.right()) ? 0 : left;
    MainPosition.Height = height <= 0 ? 450 : height;
    MainPosition.Width = width <= 0 ? 550 : width;
    // Any stored state outside 0 to 2 comes back as Normal.
    MainPosition.State = (state >= 0 && state <= 2) ? static_cast<WindowState>(state) : WindowState::Normal;
}

void ReadOlc(const plat::RegKey &key)
{
    // Without a stored value the folders from DeriveFolders stay; with one, the client folder is
    // derived again below it.
    if (auto folder = key.readString(QStringLiteral("OlcDirectory"))) {
        OlcDirectory = *folder;
        OlcClientDirectory = JoinPath(OlcDirectory, QStringLiteral("OlcClient"));
    }
}

void ReadAccount(const plat::RegKey &key)
{
    if (auto folder = key.readString(QStringLiteral("AccountDirectory"))) {
        AccountDirectory = *folder;
        AccClientDirectory = JoinPath(AccountDirectory, QStringLiteral("AccClient"));
    }
    // Any nonzero DWORD turns the client timer on.
    if (auto timer = key.readDWord(QStringLiteral("ClientTimer")))
        ClientTimer = *timer != 0;
    ReadInteger(key, "ClientInterval", ClientInterval);
}

void ReadSettingsKey(const plat::RegKey &settings)
{
    // A missing subkey is read as this empty key, so every reader still runs and keeps its
    // defaults.
    static const plat::RegKey empty;
    auto subKey = [&](int i) -> const plat::RegKey & {
        const plat::RegKey *k = settings.key(kSubKeys[i]);
        return k ? *k : empty;
    };
    // ReadDirectory must come first: its DeriveFolders call would otherwise overwrite folders that
    // ReadOlc and ReadAccount set.
    ReadDirectory(subKey(0));
    ReadSecurity(subKey(1));
    ReadViewer(subKey(2));
    ReadPosition(subKey(3));
    ReadOlc(subKey(4));
    ReadAccount(subKey(5));
}

// Every path setting becomes absolute as it is read, so that the current
// folder never decides where the program's files lie.
void ResolveSettingPaths()
{
    // A relative "Logs" becomes MainDirectory/Logs; file-name settings such as LogFileName are
    // left as stored.
    for (QString *folder : {&LogDirectory, &TextDirectory, &SendDirectory, &ListDirectory, &TempDirectory,
                            &StayDirectory, &OlcDirectory, &OlcClientDirectory, &AccountDirectory, &AccClientDirectory})
        *folder = ResolveSettingPath(*folder);
    TelegDirectory = ResolveSettingPath(TelegDirectory);
    // An empty chime stays empty rather than becoming the main directory's path.
    if (!ArrivalChime.value().isEmpty())
        ArrivalChime = ResolveSettingPath(ArrivalChime);
}

// ---- writing ---------------------------------------------------------------

QString FlagText(bool on)
{
    return on ? QStringLiteral("1") : QStringLiteral("0");
}

QString StoredPassword(const QByteArray &password)
{
    // Hex then encoded, the form ReadPassword undoes when the Security Version value is present.
    return QString::fromLatin1(EncodeStoredPassword(HexEncode(password)));
}

void WriteDirectory(plat::RegKey &key)
{
    // In maintenance mode the Version value is not rewritten, so the stored maintenance version
    // keeps the next start in maintenance mode too.
    if (ProgramVersion != QLatin1String(MaintenanceVersion))
        key.writeString(QStringLiteral("Version"), ProgramVersion);
    key.writeString(QStringLiteral("MainDirectory"), MainDirectory);
    for (const auto &entry : DirectoryStrings())
        std::visit([&key, name = entry.first](auto *s) { key.writeString(QLatin1String(name), *s); }, entry.second);
    key.writeDWord(QStringLiteral("TelegPointer"), static_cast<quint32>(TelegPointer));
    key.writeString(QStringLiteral("ReqVersionUp"), FlagText(ReqVersionUp));
    key.writeString(QStringLiteral("RepeatTransmit"), FlagText(RepeatTransmit));
    key.writeString(QStringLiteral("PlainTransmit"), FlagText(PlainTransmit));
    key.writeDWord(QStringLiteral("TimeOutValue"), static_cast<quint32>(TimeOutValue));
}

void WriteSecurity(plat::RegKey &key)
{
    // Written on every save, so the passwords stored beside it are always read back as encoded.
    key.writeString(QStringLiteral("Version"), QLatin1String(OlcpVersionText));
    key.writeString(QStringLiteral("MySelfPW"), StoredPassword(MySelfPW));
    key.writeString(QStringLiteral("TELPW"), StoredPassword(TELPW));
    key.writeString(QStringLiteral("OLCPW"), StoredPassword(OLCPW));
}

void WriteViewer(plat::RegKey &key)
{
    // Inverse of ReadViewer: a view that is on is stored as 0.
    key.writeDWord(QStringLiteral("ImageViewer"), ImageViewer ? 0 : 1);
    key.writeDWord(QStringLiteral("HtmlViewer"), static_cast<quint32>(HtmlViewer));
    key.writeDWord(QStringLiteral("UsingWindows95"), UsingWindows95 ? 1 : 0);
    key.writeDWord(QStringLiteral("ViewingDirect"), ViewingDirect ? 1 : 0);
    key.writeString(QStringLiteral("ViewerList"), BuildViewerList(true));
    for (int row = 1; row < ViewerCount; ++row) {
        const ViewerEntry &entry = ViewerTable[row];
        // Rows up to ViewerAdded are written, deleted rows lose their value, and rows in any later
        // state are left as stored.
        if (entry.State <= ViewerAdded)
            key.writeString(entry.Extension, entry.Application);
        else if (entry.State == ViewerDeleted)
            key.deleteValue(entry.Extension);
    }
}

void WritePosition(plat::RegKey &key)
{
    key.writeDWord(QStringLiteral("MainTop"), static_cast<quint32>(MainPosition.Top));
    key.writeDWord(QStringLiteral("MainLeft"), static_cast<quint32>(MainPosition.Left));
    key.writeDWord(QStringLiteral("MainHeight"), static_cast<quint32>(MainPosition.Height));
    key.writeDWord(QStringLiteral("MainWidth"), static_cast<quint32>(MainPosition.Width));
    key.writeDWord(QStringLiteral("MainState"), static_cast<quint32>(MainPosition.State));
}

// The main window's outer rectangle in its normal state (so a maximized
// window comes back with its old size when restored) and, when asked, its state.
void StoreMainPosition(bool withState)
{
    // Taken from the normal-state rectangle, so a maximized or minimized window still saves a
    // usable size.
    const QRect outer = BLookupForm->OuterNormalRect();
    MainPosition.Top = outer.top();
    MainPosition.Left = outer.left();
    MainPosition.Height = outer.height();
    MainPosition.Width = outer.width();
    if (withState) {
        // When parameter G is set the state is not updated, so the one read at start-up is saved
        // again.
        MainPosition.State = BLookupForm->isMinimized()   ? WindowState::Minimized
                             : BLookupForm->isMaximized() ? WindowState::Maximized
                                                          : WindowState::Normal;
    }
}

} // namespace

// Only upper-case letters within the slot count are valid; there is no range check. The reference
// lets callers assign a slot.
QString &StartParameter(char letter)
{
    return StartParameters[static_cast<size_t>(letter - 'A')];
}

bool StartParameterIsOne(char letter)
{
    return StartParameter(letter) == QLatin1String("1");
}

// Slots and registry choice are reset on every call, so without an ini file the defaults stand;
// ParseCommandLine must run after this, or its switches would be cleared.
void LoadIniFile(const QString &programDirectory)
{
    ApplicationHandle = static_cast<quintptr>(QCoreApplication::applicationPid());
    StartParameters.fill(QString());
    RegistryChoice = 0;
    ProgramDirectory = programDirectory;
    // "/opt/k//" becomes "/opt/k", while "/" alone is kept.
    while (ProgramDirectory.size() > 1 && ProgramDirectory.endsWith(QLatin1Char('/')))
        ProgramDirectory.chop(1);

    QFile ini(JoinPath(ProgramDirectory, QStringLiteral("Kalvex.ini")));
    if (!ini.open(QIODevice::ReadOnly))
        return;
    // At most 1 MiB is read.
    const QByteArray content = ini.read(1 << 20); // an ini file is small; never read a huge one whole
    // With several Kalvex lines the last one wins; a value that is not a number from 0 to 255
    // gives 0, which ChooseRegistryRoot turns into 1.
    for (const auto &[name, value] : ReadIniSection(content, QStringLiteral("Registry"))) {
        if (name.compare(QLatin1String("Kalvex"), Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const int choice = value.toInt(&ok);
            RegistryChoice = (ok && choice >= 0 && choice <= 255) ? static_cast<std::uint8_t>(choice) : 0;
        }
    }
    const auto parameters = ReadIniSection(content, QStringLiteral("Parameter"));
    // For each slot the first one-letter name that maps to it wins, in either case; longer names
    // are ignored.
    for (int slot = 0; slot < StartParameterCount; ++slot) {
        for (const auto &[name, value] : parameters) {
            if (name.size() == 1 && SlotOfLetter(name[0]) == slot) {
                StartParameters[static_cast<size_t>(slot)] = value;
                break;
            }
        }
    }
}

// An argument starting with '-' or '/' is a switch: "-Freply.txt" sets slot F to "reply.txt" and
// "/B2" sets B to "2"; letters past K are ignored.
void ParseCommandLine(const QStringList &arguments)
{
    for (const QString &argument : arguments) {
        if (!argument.startsWith(QLatin1Char('-')) && !argument.startsWith(QLatin1Char('/')))
            continue;
        const QString rest = argument.mid(1);
        if (rest.isEmpty())
            continue;
        const int slot = SlotOfLetter(rest[0]);
        if (slot >= 0)
            StartParameters[static_cast<size_t>(slot)] = rest.mid(1);
    }
}

QString HeaderVersionText()
{
    // Outside maintenance mode the two are the same label text.
    return ProgramVersion == QLatin1String(MaintenanceVersion) ? VersionLabelText : ProgramVersion;
}

QString ResolveSettingPath(const QString &path)
{
    // An absolute path is only cleaned, a relative one joins MainDirectory, and an empty one gives
    // MainDirectory itself.
    return QDir::cleanPath(QDir(MainDirectory).filePath(path));
}

QString GetStartupSoundFile()
{
    try {
        // The unnamed value of the system start event's key in the user's store; a missing key or
        // any registry error gives an empty text.
        const plat::RegistryRead read = plat::LoadRegistry(plat::RootKey::CurrentUser);
        const plat::RegKey *key = read.root.key(QStringLiteral("AppEvents\\Schemes\\Apps\\.Default\\SystemStart\\.Default"));
        if (key)
            return key->readString(QString()).value_or(QString());
    } catch (const plat::RegistryError &) {
    }
    return {};
}

namespace {

// A registry write at start-up or close: an error is logged at level 1 and,
// when shown, put in a message box; the program goes on with the settings it has.
bool RegistryWriteReported(const std::function<void()> &write, bool shown = true)
{
    // Only plat::RegistryError is caught; other exceptions pass through.
    try {
        write();
        return true;
    } catch (const plat::RegistryError &e) {
        const QString text = QStringLiteral("*** Registry Write Error : ") + QString::fromUtf8(e.what());
        WriteLog(ALPHA, text);
        if (shown) {
            QMessageBox box(QMessageBox::Warning, QCoreApplication::applicationName(), text, QMessageBox::Ok,
                            BLookupForm);
            box.exec();
        }
        return false;
    }
}

} // namespace

// The registry is read once; a value that the system no longer uses is removed.
void ReadSettings()
{
    QLabel *label = BLookupForm->ui->NumberLabel;
    // The 'R' is added only once, so a second call does not double it.
    if (!label->text().endsWith(QLatin1Char('R')))
        label->setText(label->text() + QLatin1Char('R'));
    // VersionLabelText keeps the label text after ProgramVersion turns into the maintenance
    // version.
    ProgramVersion = VersionLabelText = label->text();
    // Defaults come before any read, so a store that fails to load still leaves complete settings.
    SetDefaults();
    ChooseRegistryRoot();

    // If loading throws, this stays default-constructed, the settings key is not found, and the
    // first-run branch tries to create it.
    plat::RegistryRead read;
    try {
        read = plat::LoadRegistry(RegistryRootKey);
    } catch (const plat::RegistryError &e) {
        WriteLog(ALPHA, QStringLiteral("*** Registry Error : ") + QString::fromUtf8(e.what()));
    }
    for (const QString &problem : read.problems)
        WriteLog(ALPHA, QStringLiteral("*** Registry : ") + plat::RegistryFilePath(RegistryRootKey) +
                            QStringLiteral(" : ") + problem);

    const plat::RegKey *settings = read.root.key(RegistryKeyPath);
    // First run: default viewers plus the key and its six empty subkeys are created, and nothing
    // else is read.
    if (!settings) {
        CreateDefaultViewers();
        RegistryWriteReported([] {
            plat::UpdateRegistry(RegistryRootKey, [](plat::RegKey &root) {
                plat::RegKey &created = root.createKey(RegistryKeyPath);
                for (const QString &sub : kSubKeys)
                    created.createKey(sub);
            });
        });
        return;
    }
    ReadSettingsKey(*settings);
    // Runs after every reader, so MainDirectory is final before the other paths are resolved
    // against it.
    ResolveSettingPaths();
    const plat::RegKey *directory = settings->key(QStringLiteral("Directory"));
    // The IPAddress value is removed from the store whenever it is found.
    if (directory && directory->hasValue(QStringLiteral("IPAddress"))) {
        RegistryWriteReported([] {
            plat::UpdateRegistry(RegistryRootKey, [](plat::RegKey &root) {
                root.createKey(RegistryKeyPath + QStringLiteral("\\Directory")).deleteValue(QStringLiteral("IPAddress"));
            });
        });
    }
}

namespace {

// A plain message box without an icon, as start-up tells the user things.
void ShowMessage(const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QCoreApplication::applicationName(), text, QMessageBox::Ok, BLookupForm);
    box.exec();
}

QString NowText()
{
    const QDateTime now = QDateTime::currentDateTime();
    // The date and time of the banner line, in the platform's short date and long time formats.
    return plat::FormatShortDate(now) + QStringLiteral(" - ") + plat::FormatLongTime(now);
}

// The log file gets its start banner; a file that cannot be appended to is
// reported and the log stays on screen only.
void StartLogFile()
{
    // The start lines go to the file first; then the screen log is cleared so the banner heads it.
    const QString path = JoinPath(LogDirectory, LogFileName);
    const bool ok = AppendLogStartLines(path);
    BLookupForm->ui->LookupMemo->clear();
    WriteLog(ZERO, QStringLiteral("\r\n=========="));
    WriteLog(ZERO, QStringLiteral("| Kalvex |    ") + NowText());
    WriteLog(ZERO, QStringLiteral("==========\r\n"));
    if (!ok) {
        WriteLog(ALPHA, QStringLiteral("*** Log File Error : ") + path);
        return;
    }
    // Checked while still disabled, so its click handler asks for no file.
    QCheckBox *save = BLookupForm->ui->SaveCheckBox;
    save->setChecked(true);
    save->setEnabled(true);
    // Only after a successful append does the log also go to the file.
    LogToFile = true;
}

void LogVersionLines()
{
    // No stored version means a first install: it is logged, with no renewal line and no warning.
    if (StoredVersion.isEmpty()) {
        WriteLog(ZERO, QStringLiteral("Kalvex Installed : ") + ProgramVersion + QStringLiteral("\r\n"));
        return;
    }
    if (StoredVersion != ProgramVersion)
        WriteLog(ZERO, QStringLiteral("Version Renewal : ") + StoredVersion + QStringLiteral(" --> ") + ProgramVersion +
                           QStringLiteral("\r\n"));
    // Parameter A or D set to "1" suppresses the warning; the flag is cleared either way.
    if (ReqVersionUp && !StartParameterIsOne('A') && !StartParameterIsOne('D')) {
        ShowMessage(QStringLiteral("お使いのﾊﾞｰｼﾞｮﾝはかなり古くなりました. できるだけ早くﾊﾞｰｼﾞｮﾝｱｯﾌﾟしてください."));
    }
    ReqVersionUp = false;
}

void LogHandles()
{
    WriteLog(ALPHA, QStringLiteral("Kalvex Application Handle = ") + QString::number(ApplicationHandle));
    WriteLog(ALPHA, QStringLiteral("Lookup Form Handle        = ") + QString::number(BLookupForm->winId()));
    // BRecvTelegramForm is created in ApplyStartupEffects before this runs.
    WriteLog(BETA, QStringLiteral("Recv TEL Form Handle      = ") + QString::number(BRecvTelegramForm->winId()));
    WriteLog(BETA, QLatin1Char('"') + LogFileName + QStringLiteral("\" Handle    = ") + QString::number(LastLogFileHandle));
}

// A folder the program needs, created with its whole path when missing. When
// that fails start-up cannot go on: the user is told, and the program closes
// in order.
bool EnsureFolder(const QString &folder)
{
    // A false return means the program is already closing, and the caller must stop its start-up
    // steps.
    if (QDir(folder).exists() || QDir().mkpath(folder))
        return true;
    const QString text = QStringLiteral("*** Folder Error : ") + folder + QStringLiteral(" : cannot be created");
    WriteLog(ALPHA, text);
    ShowMessage(text + QStringLiteral("\nKalvex ends."));
    BLookupForm->ExitButtonClick();
    return false;
}

// The unread TELs found at start-up lock the receive window.
void ShowWaitingTels()
{
    BLookupForm->ui->RecvNumLabel->setText(QStringLiteral("[ %1 ]").arg(WaitingTels));
    BLookupForm->ui->RecvNumLabel->setVisible(true);
    BLookupForm->ui->LockCheckBox->setChecked(true);
    // Lock mode is always set; only the message is suppressed by parameter A or E.
    if (!StartParameterIsOne('A') && !StartParameterIsOne('E'))
        ShowMessage(QStringLiteral("未処理の着信TELがありますので自動的にﾛｯｸﾓｰﾄﾞになります.\n"
                                   "Lock ﾁｪｯｸ を解除しすべて読了処理するようにしてください."));
}

bool OpenTelLog()
{
    QString error;
    // On failure the program closes just as EnsureFolder does, and false stops start-up.
    if (!OpenTelLogFiles(&error)) {
        const QString text = QStringLiteral("*** TEL Log File Error : ") + error;
        WriteLog(ALPHA, text);
        ShowMessage(text + QStringLiteral("\nKalvex ends."));
        BLookupForm->ExitButtonClick();
        return false;
    }
    if (WaitingTels > 0)
        ShowWaitingTels();
    return true;
}

// The work folder; a stored one that cannot be made falls back to the main directory's.
bool PrepareTempFolder()
{
    // If the main directory's Temp cannot be made either, EnsureFolder closes the program.
    if (!QDir(TempDirectory).exists() && !QDir().mkpath(TempDirectory)) {
        WriteLog(ALPHA, QStringLiteral("*** Temp Folder Error : ") + TempDirectory);
        TempDirectory = JoinPath(MainDirectory, QStringLiteral("Temp"));
        if (!EnsureFolder(TempDirectory))
            return false;
    }
    // These files follow whichever TempDirectory was finally used.
    AutoReplyRichFile = JoinPath(TempDirectory, QStringLiteral("AutoRep_Rich.txt"));
    AutoReplyPlainFile = JoinPath(TempDirectory, QStringLiteral("AutoRep_Plain.txt"));
    LastSentTextFile = JoinPath(TempDirectory, QStringLiteral("Temp$$$$.txt"));
    return true;
}

// Start parameter F: auto-reply mode with the receive lock on, answering with
// the file it names (when that exists) or the two message files.
void StartAutoReply()
{
    AutoReplyFile = QString();
    const QString f = StartParameter('F');
    // Only a value starting with '1' turns the mode on: "1reply.txt" uses MainDirectory/reply.txt
    // when that file exists, while "1" alone or a missing file leaves AutoReplyFile empty and the
    // mode on.
    if (!f.startsWith(QLatin1Char('1')))
        return;
    QString name = f.mid(1);
    if (!name.isEmpty() && !name.contains(QLatin1Char('/')))
        name = JoinPath(MainDirectory, name);
    if (!name.isEmpty() && QFileInfo(name).isFile())
        AutoReplyFile = name;
    // Without a caption the check box's own handler leaves the editor closed.
    QCheckBox *autoReply = BLookupForm->ui->AutoreplyCheckBox;
    autoReply->setText(QString());
    autoReply->setChecked(true);
    BLookupForm->ui->LockCheckBox->setChecked(true);
    // The caption is put back once the handlers have run.
    autoReply->setText(QStringLiteral("Auto Reply"));
}

QString ServerOsText()
{
    // For example the product name, then the kernel type and version in brackets.
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() + QLatin1Char(' ') +
           QSysInfo::kernelVersion() + QLatin1Char(')');
}

// What loading the settings brings about, in order: the windows, the log
// file with its banner and version lines, the data folders and the TEL log,
// auto-reply mode, maintenance mode, and the first save. A step that cannot
// be done closes the program and the rest is skipped.
void ApplyStartupEffects()
{
    // -1 marks the count of waiting TELs as not yet known.
    WaitingTels = -1;
    // The main window shows first, so that what the receive window tells the
    // user as it is created comes up above it.
    BLookupForm->FormShow();
    if (!BRecvTelegramForm)
        BRecvTelegramForm = new TBRecvTelegramForm();
    StartLogFile();
    LogVersionLines();
    if (BLookupForm->HasClosed()) // the Exit button during the version warning
        return;
    LogHandles();
    // The client and Telegram folders must exist before FinishOlcStoreRewrites and the TEL log use
    // them.
    for (const QString &folder : {OlcClientDirectory, AccClientDirectory, TelegDirectory.value()}) {
        if (!EnsureFolder(folder))
            return;
    }
    FinishOlcStoreRewrites();
    // HasClosed is checked after OpenTelLog because its lock-mode message lets the user press
    // Exit.
    if (!OpenTelLog() || BLookupForm->HasClosed() || !PrepareTempFolder())
        return;
    StartAutoReply();
    if (!EnsureFolder(MainDirectory))
        return;
    // Setting ProgramVersion here also stops WriteDirectory from rewriting the stored Version.
    if (StoredVersion == QLatin1String(MaintenanceVersion)) {
        ProgramVersion = QLatin1String(MaintenanceVersion);
        BLookupForm->ui->X_Button->setVisible(true);
    }
    // The first save stores the resolved paths, the cleared version flag and any defaults that
    // were missing.
    SaveSettingsReported();
    WriteLog(ZERO, QStringLiteral("\r\nServer OS   = ") + ServerOsText());
}

} // namespace

void LoadSettings()
{
    // ReadSettings may ask about the main directory, and the user can close the program during
    // that question.
    ReadSettings();
    if (!BLookupForm->HasClosed()) // the Exit button during the main-directory question
        ApplyStartupEffects();
}

// Reports a registry write error in the log and in a message box.
bool SaveSettingsReported()
{
    return RegistryWriteReported(SaveSettings);
}

bool SaveSettingsLogged()
{
    // The same write, with an error only logged and no box shown.
    return RegistryWriteReported(SaveSettings, false);
}

void SaveSettings()
{
    // Without a main form the position held in MainPosition is saved unchanged.
    if (BLookupForm)
        StoreMainPosition(StartParameter('G').isEmpty());
    // Errors are not caught here; the Reported and Logged wrappers catch plat::RegistryError.
    // Every subkey is written in this one update.
    plat::UpdateRegistry(RegistryRootKey, [](plat::RegKey &root) {
        plat::RegKey &settings = root.createKey(RegistryKeyPath);
        WriteDirectory(settings.createKey(QStringLiteral("Directory")));
        WriteSecurity(settings.createKey(QStringLiteral("Security")));
        WriteViewer(settings.createKey(QStringLiteral("Viewer")));
        settings.createKey(QStringLiteral("OLC")).writeString(QStringLiteral("OlcDirectory"), OlcDirectory);
        plat::RegKey &account = settings.createKey(QStringLiteral("Account"));
        account.writeString(QStringLiteral("AccountDirectory"), AccountDirectory);
        account.writeDWord(QStringLiteral("ClientTimer"), ClientTimer ? 1 : 0);
        account.writeDWord(QStringLiteral("ClientInterval"), static_cast<quint32>(ClientInterval));
        WritePosition(settings.createKey(QStringLiteral("Position")));
    });
}
