/*
 * Saves the program's globals, the process environment and the set of open top-level windows when
 * a test case starts, and puts them back when it ends. The constructor calls keep on each global,
 * which stores a closure holding a reference to the global and a copy of its value. The destructor
 * stops the servers, drops the log lines and deferred deletions the case left, and deletes the
 * windows opened during the case. It then runs the closures in the order they were kept, restores
 * the environment and resets the archiver libraries. GuardEveryTestCase adds a listener that
 * builds a guard before each test and destroys it after.
 */
#include "ProgramState.h"

#include "MainWindow.h"
#include "archive/LHA32.h"
#include "archive/ZIP32.h"
#include "core/BAppli.h"
#include "core/BCommon.h"
#include "core/BConfig.h"
#include "core/BEditor.h"
#include "core/BFinger.h"
#include "core/BFolder.h"
#include "core/BHostlst.h"
#include "core/BLookup.h"
#include "core/BRegistr.h"
#include "core/BServer.h"
#include "core/BTcpServ.h"
#include "core/BUdpServ.h"
#include "core/BViewlst.h"
#include "platform/ArchiverLibrary.h"
#include "olc/BOlcLog.h"
#include "olc/BOlcLogMnt.h"
#include "tel/BAccLst.h"
#include "tel/BRecvTel.h"
#include "tel/BTelLog.h"
#include "tel/BTelServ.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>

namespace testsupport {

namespace {

// Copies a global's current value. The overloads below read an atomic with load, a Synchronized
// through value(), and an array of atomics one element at a time, because neither an atomic nor an
// array of atomics can be copied as a whole.
template <typename T>
T Snapshot(const T &value)
{
    return value;
}
template <typename T>
T Snapshot(const std::atomic<T> &value)
{
    return value.load();
}
template <typename T>
T Snapshot(const plat::Synchronized<T> &value)
{
    return value.value();
}
template <typename T, size_t N>
std::array<T, N> Snapshot(const std::array<std::atomic<T>, N> &values)
{
    std::array<T, N> copy{};
    for (size_t i = 0; i < N; ++i)
        copy[i] = values[i].load();
    return copy;
}

// Puts a saved value back by assignment. An array of atomics is stored element by element because
// it cannot be assigned as a whole.
template <typename T, typename U>
void Restore(T &global, const U &saved)
{
    global = saved;
}
template <typename T, size_t N>
void Restore(std::array<std::atomic<T>, N> &global, const std::array<T, N> &saved)
{
    for (size_t i = 0; i < N; ++i)
        global[i] = saved[i];
}

// Lines that threads of the case logged and no memo has taken yet, and the
// lines held back to be counted later.
void DropPendingLogLines()
{
    // The scratch memo takes the lines that processEvents delivers. It is unset before it is
    // destroyed at the end of this function, so the log is never left pointing at it.
    QPlainTextEdit scratch;
    SetLogMemo(&scratch);
    QCoreApplication::processEvents();
    SetLogMemo(nullptr);
    ForgetLogSummaries();
}

// Unsets names set since the snapshot, then sets again names that were removed or changed. For
// example, a case that added NEW=1 and changed OLD gets NEW unset and OLD's saved value back.
void RestoreEnvironment(const QProcessEnvironment &saved)
{
    const QProcessEnvironment now = QProcessEnvironment::systemEnvironment();
    for (const QString &name : now.keys()) {
        if (!saved.contains(name))
            qunsetenv(name.toLocal8Bit().constData());
    }
    for (const QString &name : saved.keys()) {
        if (!now.contains(name) || now.value(name) != saved.value(name))
            qputenv(name.toLocal8Bit().constData(), saved.value(name).toLocal8Bit());
    }
}

// Each guard spans exactly one test, from OnTestStart to OnTestEnd.
class GuardListener : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override { guard_ = std::make_unique<ProgramStateGuard>(); }
    void OnTestEnd(const ::testing::TestInfo &) override { guard_.reset(); }

    std::unique_ptr<ProgramStateGuard> guard_;
};

} // namespace

template <typename T>
void ProgramStateGuard::keep(T &global)
{
    // The closure keeps a reference to the global and the value taken now, so the global must
    // outlive the guard.
    restores_.push_back([&global, saved = Snapshot(global)] { Restore(global, saved); });
}

ProgramStateGuard::ProgramStateGuard()
{
    // Start parameters and registry settings.
    for (auto *text : {&ProgramDirectory, &RegistryKeyPath, &RegistryPathText, &ProgramVersion, &StoredVersion,
                       &MainDirectory, &LogDirectory, &TextDirectory, &SendDirectory, &ListDirectory,
                       &TempDirectory, &StayDirectory, &LogFileName, &ListFileName, &LastEditFile, &LogLebel,
                       &QuotationMark, &OlcDirectory, &OlcClientDirectory, &AccountDirectory, &AccClientDirectory,
                       &AutoReplyRichFile, &AutoReplyPlainFile, &LastSentTextFile})
        keep(*text);
    for (auto *text : {&TelegDirectory, &TelegFileName, &ArrivalChime, &CustomEditor, &AutoReplyFile})
        keep(*text);
    for (auto *flag : {&RepeatTransmit, &PlainTransmit, &PasswordsEncoded, &ImageViewer, &UsingWindows95,
                       &ViewingDirect, &UseWebBrowser, &UseHtmlControl})
        keep(*flag);
    for (auto *number : {&TelegPointer, &TimeOutValue, &HtmlViewer, &ClientInterval})
        keep(*number);
    for (auto *password : {&MySelfPW, &TELPW, &OLCPW})
        keep(*password);
    keep(ApplicationHandle);
    keep(RegistryChoice);
    keep(StartParameters);
    keep(RegistryRootKey);
    keep(ReqVersionUp);
    keep(MainPosition);
    keep(ClientTimer);
    keep(AskMainDirectoryChange);

    // The activity log, the viewer table and the host list.
    keep(LogLebelNumber);
    keep(LogToFile);
    keep(LastLogFileHandle);
    keep(ViewerTable);
    keep(ViewerCount);
    keep(HostListFile);
    keep(HostListCount);
    keep(CurrentHost);
    keep(ForwardHost);

    // The main program block: this host, the channels and the seams to the system.
    keep(StartingUp);
    keep(LocalHostName);
    keep(LocalAddresses);
    keep(OpenMessageId);
    keep(CloseMessageId);
    keep(ChannelStates);
    for (auto *kind : {&TelSendWindowKind, &OlcClientWindowKind, &AccountClientWindowKind})
        keep(*kind);
    keep(EndProcessNow);
    keep(RebootMachine);

    // The servers and the TEL receiving side.
    keep(TcpServerSocket);
    keep(TcpServerAlive);
    keep(ConnectionCount);
    keep(ConnectionSockets);
    keep(ConnectionsClosed);
    keep(AutoCloseSeconds);
    keep(UdpServerSocket);
    keep(CgiSocket);
    keep(UdpServerAlive);
    keep(ReplySlots);
    keep(AccountListSeam);
    keep(AccountListFile);
    keep(AccountListCount);
    keep(TelServerEnabled);
    keep(ServerDeadlines.HandshakeMs);
    keep(ServerDeadlines.BusyHandshakeMs);
    keep(ServerDeadlines.ElementMs);
    keep(ServerDeadlines.MinRateWindowMs);
    keep(ServerDeadlines.MinRateBytes);
    keep(ConnectionCapacity);
    keep(RateWindowMs);
    keep(ApplicationHelpFile);
    keep(WaitingTels);
    keep(TelFollowUp);

    // The OLC server folders that client and reader windows hold open.
    keep(OlcOpenServerFolders);

    // The window globals.
    keep(BLookupForm);
    keep(BHostListForm);
    keep(BEditorForm);
    keep(BAppliDlg);
    keep(BConfigForm);
    keep(BFingerForm);
    keep(BFolderDlg);
    keep(BAccountListForm);
    keep(BRecvTelegramForm);
    keep(BTelLogForm);
    keep(BOlcLogForm);

    // Windows already open at this point are the ones the destructor leaves alone.
    for (QWidget *window : QApplication::topLevelWidgets())
        windows_.append(window);
}

ProgramStateGuard::~ProgramStateGuard()
{
    // Servers and threads stop first, so nothing they post arrives after the clean-up below. A
    // failure is recorded against the case that is ending.
    if (!StopServers())
        ADD_FAILURE() << "a server, a connection or a thread of this case did not end";
    // Windows and log lines that threads of the case posted come first, so
    // that none of them arrives in the next case.
    DropPendingLogLines();
    // Runs the deleteLater requests still queued, so objects scheduled for deletion are gone
    // before the window scan.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Deleting one window may delete others that it owns.
    QList<QPointer<QWidget>> leftOpen;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (!windows_.contains(window))
            leftOpen.append(window);
    }
    // A QPointer is null when an earlier delete has already removed its window as another window's
    // child, and deleting null does nothing.
    for (const QPointer<QWidget> &window : leftOpen)
        delete window.data();
    // Globals go back only after the windows are deleted, so the window globals end with the
    // values they held when the case began.
    for (const auto &restore : restores_)
        restore();
    RestoreEnvironment(environment_);
    // Passing every name frees any loaded archiver library and marks all four present again.
    KeepOnlyArchiverLibraries(ArchiverLibraryNames());
}

QStringList ArchiverLibraryNames()
{
    return {QStringLiteral("UNLHA32.DLL"), QStringLiteral("UNZIP32.DLL"), QStringLiteral("ZIP32J.DLL"),
            QStringLiteral("LMZIP32.DLL")};
}

// Frees the loaded libraries first, then marks each of the four names present only if it appears
// in present; any other name in present is ignored.
void KeepOnlyArchiverLibraries(const QStringList &present)
{
    FreeLhaLibrary();
    FreeZipLibraries();
    for (const QString &library : ArchiverLibraryNames())
        plat::SetArchiverLibraryPresent(library, present.contains(library));
}

void GuardEveryTestCase()
{
    ::testing::UnitTest::GetInstance()->listeners().Append(new GuardListener);
}

} // namespace testsupport
