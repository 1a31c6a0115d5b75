/*
 * Tests delivery of window messages to widgets, each turned into a plat::WindowMessageEvent that
 * RecordingForm records. A send on the GUI thread is handled before the call returns, while sends
 * and broadcasts from another thread are queued and reach the forms only once the GUI thread
 * processes events. Registered message numbers are checked for range, stability across threads and
 * case-insensitive names. Broadcasts are checked as D-Bus signals on a private session bus started
 * by the test.
 */
#include "platform/WinMessages.h"
#include "support/OwnProcess.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

// One recorded message; onGuiThread tells the cross-thread test on which thread event() ran.
struct Received {
    uint message;
    qintptr wParam, lParam;
    bool onGuiThread;
};

// A window that records the window messages it is given.
class RecordingForm : public QWidget {
public:
    std::vector<Received> received;

protected:
    // Only window message events are recorded and marked handled; every other event goes to
    // QWidget so the form still works as a widget.
    bool event(QEvent *e) override
    {
        if (e->type() != plat::WindowMessageEvent::EventType())
            return QWidget::event(e);
        const auto *m = static_cast<plat::WindowMessageEvent *>(e);
        received.push_back({m->message(), m->wParam(), m->lParam(),
                            QThread::currentThread() == qApp->thread()});
        return true;
    }
};

// Processes events until the condition holds; false when it never does.
bool ProcessEventsUntil(const std::function<bool()> &condition)
{
    // Ten seconds in all; each round processes events for at most 10 ms, so the condition is
    // rechecked often.
    const QDeadlineTimer limit(10000);
    while (!condition()) {
        if (limit.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

} // namespace

TEST(WinMessages, SentOnTheGuiThreadArriveBeforeTheCallReturns)
{
    RecordingForm form;
    // On the GUI thread no event processing is needed: the message is already recorded when the
    // send returns.
    plat::SendWindowMessage(&form, 2025, 0, 3);
    ASSERT_EQ(form.received.size(), 1u);
    EXPECT_EQ(form.received[0].message, 2025u);
    EXPECT_EQ(form.received[0].wParam, 0);
    EXPECT_EQ(form.received[0].lParam, 3);

    RecordingForm hidden, shown;
    shown.show();
    // Reaches the hidden form too; back() is checked because form already holds message 2025.
    plat::BroadcastToForms(2026, 1, -1);
    for (const RecordingForm *f : {&form, &hidden, &shown}) {
        ASSERT_FALSE(f->received.empty());
        EXPECT_EQ(f->received.back().message, 2026u);
        EXPECT_EQ(f->received.back().lParam, -1);
    }
}

TEST(WinMessages, SentFromAnotherThreadArriveOnTheGuiThread)
{
    RecordingForm form, other;
    std::thread([&] {
        plat::SendWindowMessage(&form, 2027, 0, 5);
        plat::BroadcastToForms(2025, 1, 7);
    }).join();
    // Nothing arrives while the other thread runs, since the GUI thread has processed no events
    // yet.
    EXPECT_TRUE(form.received.empty());
    // form expects two entries (its own send, then the broadcast), other only the broadcast.
    ASSERT_TRUE(ProcessEventsUntil([&] { return form.received.size() == 2 && other.received.size() == 1; }));
    EXPECT_EQ(form.received[0].message, 2027u);
    EXPECT_EQ(form.received[0].lParam, 5);
    EXPECT_EQ(form.received[1].message, 2025u);
    EXPECT_EQ(other.received[0].wParam, 1);
    EXPECT_EQ(other.received[0].lParam, 7);
    for (const RecordingForm *f : {&form, &other})
        for (const Received &r : f->received)
            EXPECT_TRUE(r.onGuiThread);
}

TEST(WinMessages, RegisteredMessagesAreStablePerName)
{
    const uint open = plat::RegisterWindowMessage(QStringLiteral("Test Open"));
    const uint close = plat::RegisterWindowMessage(QStringLiteral("Test Close"));
    EXPECT_GE(open, 0xC000u);
    EXPECT_LE(open, 0xFFFFu);
    EXPECT_NE(open, close);
    EXPECT_EQ(plat::RegisterWindowMessage(QStringLiteral("Test Open")), open);
    // An upper-case name gives the same number, so names match regardless of case.
    EXPECT_EQ(plat::RegisterWindowMessage(QStringLiteral("TEST OPEN")), open);
    uint fromThread = 0;
    std::thread([&] { fromThread = plat::RegisterWindowMessage(QStringLiteral("Test Close")); }).join();
    EXPECT_EQ(fromThread, close);
}

namespace {

// Receives the broadcasts on a bus connection of its own.
class BroadcastListener : public QObject {
    Q_OBJECT
public:
    QStringList names;
    QList<qlonglong> wParams;

public slots:
    // Only names and wParams are kept; the test never checks lParam.
    void onMessage(const QString &name, qlonglong wParam, qlonglong lParam)
    {
        names.append(name);
        wParams.append(wParam);
        Q_UNUSED(lParam);
    }
};

} // namespace

TEST(WinMessages, BroadcastIsASignalOnTheSessionBus)
{
    const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (daemon.isEmpty())
        GTEST_SKIP() << "no dbus-daemon";
    // A process connects to its session bus once, on first use, and the bus's
    // address is in the environment that every thread reads.
    if (testsupport::RanInOwnProcess())
        return;
    QProcess bus;
    bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    ASSERT_TRUE(bus.waitForStarted(10000));
    // Waits until the daemon prints a whole address line, or a 10 s wait fails.
    while (!bus.canReadLine() && bus.waitForReadyRead(10000)) {
    }
    const QByteArray address = bus.readLine().trimmed();
    ASSERT_FALSE(address.isEmpty());
    // Points this process's session bus at the private daemon before any code connects to it.
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

    BroadcastListener listener;
    {
        // The named connection outlives this block until disconnectFromBus, so the listener keeps
        // receiving.
        QDBusConnection connection = QDBusConnection::connectToBus(QString::fromLatin1(address), QStringLiteral("listener"));
        ASSERT_TRUE(connection.isConnected());
        // An empty service name accepts the signal from any sender on the bus.
        ASSERT_TRUE(connection.connect(QString(), QStringLiteral("/Kalvex"), QStringLiteral("org.kalvex.Broadcast"),
                                       QStringLiteral("RegisteredMessage"), &listener,
                                       SLOT(onMessage(QString, qlonglong, qlonglong))));
    }
    plat::PostBroadcastMessage(QStringLiteral("Kalvex Open"), 1234, 0);
    plat::PostBroadcastMessage(QStringLiteral("Kalvex Close"), 0, 0);
    EXPECT_TRUE(ProcessEventsUntil([&] { return listener.names.size() == 2; }));
    // Both broadcasts arrive, in the order they were posted.
    EXPECT_EQ(listener.names, QStringList({QStringLiteral("Kalvex Open"), QStringLiteral("Kalvex Close")}));
    EXPECT_EQ(listener.wParams.value(0), 1234);

    QDBusConnection::disconnectFromBus(QStringLiteral("listener"));
    // The listener disconnects before the daemon is killed, leaving no live connection on a dead
    // bus.
    bus.kill();
    bus.waitForFinished(10000);
    // With the bus gone the broadcast is dropped quietly.
    plat::PostBroadcastMessage(QStringLiteral("Kalvex Close"), 0, 0);
}

#include "WinMessagesTest.moc"
