// The TCP server on the OLCP port: the thread chain, the connection table, the
// auto-close timer and the close sequence, with scripted peers. Each test runs
// in a network namespace of its own, so port 8011 is free.
#include "core/BClient.h"
#include "core/BCommon.h"
#include "core/BLookup.h"
#include "core/BRegistr.h"
#include "core/BServer.h"
#include "core/BTcpServ.h"
#include "platform/FreeOnTerminateThread.h"
#include "platform/WinSock.h"
#include "support/FakePeer.h"
#include "support/OlcpScripts.h"
#include "support/OwnProcess.h"
#include "support/MainWindow.h"
#include "support/NetLab.h"
#include "support/TempEnv.h"
#include "support/Wait.h"
#include "support/TelSender.h"
#include "tel/BTelServ.h"
#include "ui_BLookup.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

using testsupport::FakePeer;

namespace {

using testsupport::WaitUntil;

// Threads of this process that the kernel shows waiting in poll: a server
// thread blocked in accept is one of them.
int ThreadsInPoll()
{
    int count = 0;
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile wchan(QStringLiteral("/proc/self/task/%1/wchan").arg(task));
        if (wchan.open(QIODevice::ReadOnly) && wchan.readAll().contains("poll"))
            ++count;
    }
    return count;
}

// A plain socket connected to the server from source (127.0.0.N, an address
// of lo), so that a test has several peer addresses; -1 on failure.
int ConnectFrom(const char *source)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{AF_INET, 0, {}, {}}, to{AF_INET, htons(OlcpPort), {htonl(INADDR_LOOPBACK)}, {}};
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0)
        return fd;
    ::close(fd);
    return -1;
}

// A TEL sender's login, and the answers of the handshake and of the TEL
// receiver to it, or those of a server that is busy.
const QByteArray Login = "OLCP303L\rTEL\r\rraw\rUSER0001\r";
const QByteArray BusyAnswers = "OLCP303L\rACK\rCAN\r";

// A plain socket from source whose TEL conversation has begun: it has read
// the answers of the handshake and of the TEL receiver, and now waits
// between commands. -1 on failure.
int LoggedInFrom(const char *source)
{
    const int fd = ConnectFrom(source);
    const QByteArray &login = Login, answers = "OLCP303L\rACK\rACK\r";
    const timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    QByteArray got(answers.size(), '\0');
    if (fd >= 0 && ::send(fd, login.constData(), size_t(login.size()), MSG_NOSIGNAL) == login.size() &&
        ::recv(fd, got.data(), size_t(got.size()), MSG_WAITALL) == got.size() && got == answers)
        return fd;
    ::close(fd);
    return -1;
}

// True when the server has ended the connection (a close or a reset).
bool HungUp(int fd)
{
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// What the server sends on fd until it ends the connection (within 5 s);
// "<reset>" follows when it resets it, "<open>" when it still holds it.
QByteArray ReadToEnd(int fd)
{
    const timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    QByteArray got;
    char sink[64];
    ssize_t n;
    while ((n = ::read(fd, sink, sizeof sink)) > 0)
        got.append(sink, n);
    if (n < 0)
        got += errno == ECONNRESET ? "<reset>" : "<open>";
    return got;
}

// True when the server ends fd (a close or a reset) within 5 s.
bool EndedByServer(int fd)
{
    return !ReadToEnd(fd).endsWith("<open>");
}

// What the server answers a login from source until it ends the connection.
QByteArray AnswersToLogin(const char *source)
{
    const int fd = ConnectFrom(source);
    ::send(fd, Login.constData(), size_t(Login.size()), MSG_NOSIGNAL);
    const QByteArray answers = ReadToEnd(fd);
    ::close(fd);
    return answers;
}

// A peer that connects and says nothing until it is let go.
std::unique_ptr<FakePeer> SilentPeer()
{
    return FakePeer::connect(OlcpPort, [](FakePeer &p) { p.stall(); });
}

// Whether a thread of this process waits in poll (as a blocked accept does).
bool SomeThreadPolls()
{
    for (const QString &task : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile wchan(QStringLiteral("/proc/self/task/%1/wchan").arg(task));
        if (wchan.open(QIODevice::ReadOnly) && wchan.readAll().contains("poll"))
            return true;
    }
    return false;
}

class TcpServer : public testsupport::TempEnvTest {
protected:
    void SetUp() override
    {
        RateWindowMs = 0; // every refusal shows
        LogLebelNumber = GAMMA;
        StartParameter('H').clear();
        SetLogMemo(&memo_);
    }
    void TearDown() override
    {
        EXPECT_TRUE(testsupport::StopServers());
        peers.clear();
        delete form;
        for (int fd : rawPeers)
            ::close(fd);
    }
    // Connects count plain sockets from source and waits until the server has counted them.
    void connectFrom(const char *source, int count)
    {
        const int before = ConnectionCount;
        for (int i = 0; i < count; ++i) {
            rawPeers.push_back(ConnectFrom(source));
            ASSERT_NE(rawPeers.back(), -1) << source;
        }
        ASSERT_TRUE(WaitUntil([&] { return ConnectionCount == before + count; }));
    }

    // Entries 1..ConnectionCount of the table, read as its users do: under ConnectionLock.
    static std::vector<plat::SOCKET> connectionTable()
    {
        std::lock_guard lock(ConnectionLock);
        return {ConnectionSockets.begin() + 1, ConnectionSockets.begin() + 1 + ConnectionCount};
    }

    // Connects a silent peer and waits until the server has counted it.
    void connectSilentPeer()
    {
        const int before = ConnectionCount; // read before the peer can be counted
        peers.push_back(SilentPeer());
        ASSERT_TRUE(WaitUntil([before] { return ConnectionCount == before + 1; }));
    }
    QString logText()
    {
        QCoreApplication::processEvents();
        return (form ? form->ui->LookupMemo : &memo_)->toPlainText();
    }
    // The main window with its settings, as the program has it when the server starts.
    void createMainWindow()
    {
        form = testsupport::StartMainWindow(env);
    }

    std::vector<std::unique_ptr<FakePeer>> peers;
    std::vector<int> rawPeers;
    TBLookupForm *form = nullptr;

private:
    QPlainTextEdit memo_;
};

TEST_F(TcpServer, ConnectionsAreServedAtOnceAndTheTableKeepsTheirOrder)
{
    TelServerEnabled = 0;
    ChannelStates[3] = 1;
    StartTcpServer();
    EXPECT_EQ(TcpServerAlive, 1);
    EXPECT_EQ(TelServerEnabled, 1);
    EXPECT_EQ(ChannelStates[3], 0);
    EXPECT_TRUE(logText().contains(QStringLiteral("TCP Server Port   Number   = 8011")));
    EXPECT_TRUE(logText().contains(QStringLiteral("TCP Server Thread ; Server_Socket: ") + QString::number(TcpServerSocket)));

    connectSilentPeer();
    connectSilentPeer();
    const plat::SOCKET second = connectionTable().at(1);
    EXPECT_NE(connectionTable().at(0), second);

    // The first connection ends: the second moves up to entry 1.
    peers[0].reset();
    ASSERT_TRUE(WaitUntil([] { return ConnectionCount == 1; }));
    EXPECT_EQ(connectionTable().at(0), second);

    // Meanwhile the chain still accepts and holds whole conversations.
    QByteArray answer;
    auto talker = FakePeer::connect(OlcpPort, [&](FakePeer &p) {
        testsupport::SendOlcpLogin(p, {});
        answer = p.expectLine();
        p.sendLine("OFF\r");
        p.stall();
    });
    talker->wait();
    EXPECT_EQ(answer, "ACK\r");
    EXPECT_TRUE(talker->received().startsWith("OLCP303L\rACK\r"));
}

TEST_F(TcpServer, ClosingTheListeningSocketEndsTheChain)
{
    const int polling = ThreadsInPoll();
    StartTcpServer();
    ASSERT_TRUE(WaitUntil([polling] { return ThreadsInPoll() > polling; })); // blocked in accept
    plat::closesocket(TcpServerSocket);
    TcpServerSocket = plat::INVALID_SOCKET;
    ASSERT_TRUE(WaitUntil([] { return TcpServerAlive == 0; }));
    EXPECT_TRUE(logText().contains(QStringLiteral("*** TCP accept   *** Error code = 10004 : ソケット破棄")));
}

// A connection accepted once the close sequence has closed the table's
// connections, before the listening socket went, could keep the program
// waiting for its peer: it is closed at once and the chain ends.
TEST_F(TcpServer, AConnectionAcceptedWhileTheProgramClosesIsClosedAndEndsTheChain)
{
    StartTcpServer();
    connectFrom("127.0.0.2", 1);
    CloseAllConnections();
    ASSERT_TRUE(WaitUntil([] { return ConnectionCount == 0; }));
    rawPeers.push_back(ConnectFrom("127.0.0.3"));
    EXPECT_TRUE(EndedByServer(rawPeers.back()));
    EXPECT_TRUE(WaitUntil([] { return TcpServerAlive == 0; }));
    EXPECT_EQ(ConnectionCount, 0);
    plat::closesocket(TcpServerSocket);
    TcpServerSocket = plat::INVALID_SOCKET;
}

TEST_F(TcpServer, AnAcceptThatFailsForWantOfDescriptorsDoesNotEndTheChain)
{
    // The case uses up every descriptor of its process for a while.
    if (testsupport::RanInOwnProcess())
        return;
    StartTcpServer();
    // A thread needs descriptors as it starts: the server's first one must be
    // waiting in its accept before they run out.
    ASSERT_TRUE(WaitUntil(SomeThreadPolls));
    // The peer's socket exists before the descriptors run out; connecting it
    // needs none, and the server's accept then fails with EMFILE.
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    std::vector<int> spare;
    for (int fd; (fd = ::dup(0)) >= 0;)
        spare.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(8011);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(peer, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    // The server must wait for descriptors rather than start a thread without
    // them, which would end the program. Events are not processed meanwhile:
    // that may need a descriptor as well.
    QThread::msleep(700);
    for (int fd : spare)
        ::close(fd);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(WaitUntil([this] { return logText().contains(QStringLiteral("*** TCP accept   *** Error code = ")); }));
    // The server tries again and takes the peer that waited.
    EXPECT_TRUE(WaitUntil([] { return ConnectionCount == 1; }));
    EXPECT_EQ(TcpServerAlive, 1);
    ::close(peer);
}

TEST_F(TcpServer, APortHeldByAnotherProgramIsLoggedAndTheProgramRunsOn)
{
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connections of earlier cases may still hold the port in TIME_WAIT; the
    // other program's listener takes it all the same.
    const int reuse = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(OlcpPort);
    const bool held = ::bind(other, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                      ::listen(other, 1) == 0;
    if (held)
        StartTcpServer();
    ::close(other);
    ASSERT_TRUE(held);
    EXPECT_TRUE(logText().contains(QStringLiteral("*** TCP bind *** Error code = 10048 : 多重起動")));
    EXPECT_EQ(TcpServerAlive, 0);
    EXPECT_EQ(TcpServerSocket, plat::INVALID_SOCKET);
    EXPECT_EQ(TelServerEnabled, 1);
}

// A newcomer to a full table whose address holds as many entries as any
// other takes nobody's: it is told that the server is busy, and the
// connection ends in order.
TEST_F(TcpServer, AConnectionBeyondTheTableIsToldTheServerIsBusy)
{
    StartTcpServer();
    ConnectionCapacity = 10;
    for (const char *source : {"127.0.0.10", "127.0.0.11"})
        ASSERT_NO_FATAL_FAILURE(connectFrom(source, 5));
    const std::vector<plat::SOCKET> table = connectionTable();

    EXPECT_EQ(AnswersToLogin("127.0.0.10"), BusyAnswers);
    EXPECT_TRUE(logText().contains(QStringLiteral("*** TCP accept   *** Too many connections (10) : 127.0.0.10 refused")));
    EXPECT_EQ(connectionTable(), table);

    // The chain goes on: a freed entry is taken by the next connection.
    ::close(rawPeers[0]);
    rawPeers.erase(rawPeers.begin());
    ASSERT_TRUE(WaitUntil([] { return ConnectionCount == ConnectionCapacity - 1; }));
    ASSERT_NO_FATAL_FAILURE(connectFrom("127.0.0.10", 1));
}

// Whom a full table drops for a newcomer: a conversation that does not store
// a TEL just now, of an address that holds more entries than the
// newcomer's; the address that holds the most goes first, then one that
// keeps churning, then the least recent progress.
TEST(EvictionChoice, TheHeaviestAddressGivesWayFirstAndALoneConversationGoesLast)
{
    const struct {
        const char *what;
        std::vector<EvictionCandidate> candidates;
        int newcomerEntries;
        int chosen;
    } cases[] = {
        {"an empty table", {}, 0, -1},
        {"one that stores a TEL", {{8, true, -1}}, 0, -1},
        {"the most entries, in its handshake just now", {{1, false, 90000}, {3, false, 0}, {2, true, 90000}}, 0, 1},
        {"the least recent progress of the address", {{3, false, 100}, {3, false, 5000}, {3, false, 200}}, 0, 1},
        {"churning before less recent progress", {{2, false, 90000}, {2, true, 10}}, 0, 1},
        {"a lone one last", {{1, false, 90000}, {2, false, 0}}, 0, 1},
        {"a lone one to a newcomer with none", {{1, false, 500}, {1, false, 9000}}, 0, 1},
        {"nobody with no more than the newcomer", {{1, true, 90000}, {2, true, 90000}}, 2, -1},
        {"only those with more than the newcomer", {{1, true, 90000}, {2, false, 0}}, 1, 1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ChooseEviction(c.candidates, c.newcomerEntries), c.chosen) << c.what;
}

// A crowd that holds the table, in the middle of its TELs or silent in its
// handshakes, cannot keep a newcomer out: the address that holds the most
// entries gives way (its oldest conversation), a newcomer from that address
// does not get in, and a lone conversation waiting between commands is left
// alone. The dropped peer is reset and takes nobody's entry when it comes
// back at once.
TEST_F(TcpServer, AFullTableGivesANewcomerTheEntryOfTheHeaviestAddress)
{
    createMainWindow();
    StartTcpServer();
    ConnectionCapacity = 12;
    const int lone = LoggedInFrom("127.0.0.10");
    ASSERT_NE(lone, -1);
    rawPeers.push_back(lone);
    for (int i = 0; i < 6; ++i) {
        rawPeers.push_back(LoggedInFrom("127.0.0.11"));
        ASSERT_EQ(::send(rawPeers.back(), "TEXT\r\0\0\0\x64part", 13, MSG_NOSIGNAL), 13);
    }
    ASSERT_TRUE(WaitUntil([] { return ConnectionCount == 7; }));
    for (const auto &[source, count] : {std::pair{"127.0.0.12", 3}, {"127.0.0.13", 2}})
        ASSERT_NO_FATAL_FAILURE(connectFrom(source, count));
    ASSERT_EQ(ConnectionCount, ConnectionCapacity);

    // The heaviest address gets no more.
    EXPECT_EQ(AnswersToLogin("127.0.0.11"), BusyAnswers);
    EXPECT_EQ(ConnectionCount, ConnectionCapacity);

    std::atomic<bool> off{false};
    auto newcomer = FakePeer::connect(OlcpPort, [&off](FakePeer &p) {
        testsupport::SendOlcpLogin(p, {});
        p.expectLine();
        p.expectLine();
        testsupport::SendTextTel(p, "in at once");
        while (!off)
            QThread::msleep(10);
        testsupport::SendTelOff(p);
        p.stall(); // until the receiver's clean close
    });
    ASSERT_TRUE(WaitUntil([] { return testsupport::StoredTels().size() == 1; }));
    // One of the heaviest address's six, the others stay.
    const auto heaviest = rawPeers.begin() + 1, others = heaviest + 6;
    const auto dropped = std::find_if(heaviest, others, [](int fd) {
        pollfd reset{fd, POLLIN, 0};
        return ::poll(&reset, 1, 0) == 1 && (reset.revents & POLLERR);
    });
    ASSERT_NE(dropped, others);
    for (auto fd = rawPeers.begin(); fd != rawPeers.end(); ++fd)
        EXPECT_EQ(HungUp(*fd), fd == dropped) << fd - rawPeers.begin();
    // Back at once, the dropped address takes nobody's entry.
    EXPECT_EQ(AnswersToLogin("127.0.0.11"), BusyAnswers);
    EXPECT_FALSE(HungUp(lone));
    off = true;
    newcomer->wait();
    EXPECT_EQ(newcomer->error(), QString());
    EXPECT_EQ(newcomer->received(), "OLCP303L\rACK\rACK\r");

    const QString log = logText();
    EXPECT_EQ(log.count(QStringLiteral("*** TCP accept   *** Too many connections (12) : 127.0.0.11 refused")), 2);
    EXPECT_FALSE(log.contains(QStringLiteral("recv[String]"))) << qPrintable(log); // the drop is its only line
    EXPECT_EQ(log.count(QStringLiteral(" idle, dropped for ")), 1);
    EXPECT_TRUE(log.contains(
        QStringLiteral("*** TCP accept   *** Too many connections (12) : 127.0.0.11 idle, dropped for 127.0.0.1")));
}

// Deadlines that no real peer meets once it has started something, and a
// minimum rate for what it announced, whatever it sends: a dripped line, a
// text that stops and a file that drips are dropped, a slow but steady text
// that takes longer than any deadline is not, nor a person who types
// between the TELs.
TEST_F(TcpServer, OneAddressHoldsEightConnectionsAndIdleOrDrippingPeersAreDroppedWhileTelsGetThrough)
{
    ServerDeadlines.HandshakeMs = ServerDeadlines.ElementMs = ServerDeadlines.MinRateWindowMs = 800;
    ServerDeadlines.MinRateBytes = 32;
    createMainWindow();
    StartTcpServer();
    // Eight idle connections from one address; the ninth is told the server is busy.
    ASSERT_NO_FATAL_FAILURE(connectFrom("127.0.0.2", MaxConnectionsPerAddress));
    EXPECT_EQ(AnswersToLogin("127.0.0.2"), BusyAnswers);
    const auto loggedIn = [](FakePeer &p) {
        testsupport::SendOlcpLogin(p, {});
        p.expectLine();
        p.expectLine();
    };
    const auto drip = [](FakePeer &p, const char *byte, int everyMs) {
        for (int i = 0; i < 40; ++i, QThread::msleep(ulong(everyMs)))
            p.sendRaw(byte);
    };
    auto lineDripper = FakePeer::connect(OlcpPort, [&](FakePeer &p) {
        loggedIn(p);
        drip(p, "T", 150);
    });
    auto fileDripper = FakePeer::connect(OlcpPort, [&](FakePeer &p) {
        loggedIn(p);
        p.sendLine("FILE\r");
        p.sendLine("a\r");
        p.expectLine();
        p.sendInt(100000);
        drip(p, "x", 200);
    });
    auto staller = FakePeer::connect(OlcpPort, [&](FakePeer &p) {
        loggedIn(p);
        p.sendLine("TEXT\r");
        p.sendInt(15);
        p.sendRaw("cut");
        p.stall();
    });
    // Ten times the minimum rate, for longer than a window and a line's deadline.
    const QByteArray steady(320, 's');
    auto sender = FakePeer::connect(OlcpPort, [&](FakePeer &p) {
        loggedIn(p);
        p.sendLine("TEXT\r");
        p.sendInt(int(steady.size()));
        for (qsizetype at = 0; at < steady.size(); at += 32, QThread::msleep(80))
            p.sendRaw(steady.mid(at, 32));
        testsupport::SendTelOff(p);
        p.stall();
    });
    auto typist = FakePeer::connect(OlcpPort, [&](FakePeer &p) {
        loggedIn(p);
        for (const QByteArray body : {"typed slowly", "and a second"}) {
            QThread::msleep(2000);
            testsupport::SendTextTel(p, body);
        }
        testsupport::SendTelOff(p);
        p.stall();
    });
    ASSERT_TRUE(WaitUntil([] { return testsupport::StoredTels().size() == 3; }, 10000));
    std::multiset<int> sizes;
    for (const MessageRecord &r : testsupport::StoredTels())
        sizes.insert(r.Bytes);
    EXPECT_EQ(sizes, std::multiset<int>({12, 12, 320}));
    ASSERT_TRUE(WaitUntil([] { return ConnectionCount == 0; }, 10000));
    for (FakePeer *closed : {typist.get(), sender.get()}) {
        closed->wait();
        EXPECT_EQ(closed->error(), QString()); // closed cleanly after "OFF"
    }
    for (int fd : rawPeers)
        EXPECT_TRUE(EndedByServer(fd));
    for (FakePeer *dropped : {lineDripper.get(), fileDripper.get()}) {
        dropped->wait();
        EXPECT_FALSE(dropped->error().isEmpty()); // hung up on before its 40 drops
    }

    const QString log = logText();
    EXPECT_TRUE(log.contains(QStringLiteral("*** TCP accept   *** Too many connections from one address (8) : 127.0.0.2 refused")));
    EXPECT_EQ(log.count(QStringLiteral("*** recv[String] *** Deadline passed : 127.0.0.2 dropped")), 8);
    for (const char *what : {"String", "Buf", "File"})
        EXPECT_EQ(log.count(QStringLiteral("*** recv[%1] *** Deadline passed : 127.0.0.1 dropped").arg(QLatin1String(what))), 1)
            << what;
    EXPECT_FALSE(log.contains(QStringLiteral("Error code = 10060")));
}

// A refusal claims no delivery, so it is answered and closed in order: its
// answer line reaches the peer even when the link holds it back as it goes
// out, where a reset would have dropped it. The peer, from a host of its
// own, says its last line while the link towards it is held.
TEST_F(TcpServer, ARefusalReachesItsPeerThroughALinkThatHoldsItBack)
{
    testsupport::NetLab lab;
    const testsupport::NetHost &host = lab.addHost();
    TELPW = ConvertPassword("SECRET");
    StartTcpServer();
    const QByteArray opened = "OLCP303L\r", login = "TEL\r" + ConvertPassword("SECRET") + "\rme\rUSER0001\r";
    const struct {
        const char *what;
        QByteArray first, last, answer;
        bool receiving, busy;
    } cases[] = {
        {"a first line that is not OLCP", {}, "HELLO\r", "NAK\r", true, false},
        {"a wrong password", opened, "TEL\rWRONG\rme\rUSER0001\r", "NAK\r", true, false},
        {"TEL reception off", opened, login, "ACK\rNAK\r", false, false},
        {"a busy server", opened, login, "ACK\rCAN\r", true, true},
    };
    for (const auto &c : cases) {
        TelServerEnabled = c.receiving;
        ConnectionCapacity = c.busy ? 0 : MaxConnections;
        int fd = -1;
        host.inNetwork([&fd] { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        sockaddr_in server{AF_INET, htons(OlcpPort), {}, {}};
        ::inet_pton(AF_INET, qPrintable(testsupport::NetLab::ownAddress()), &server.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server), 0) << c.what;
        // Its server thread runs beside the one that waits in accept.
        ASSERT_TRUE(WaitUntil([] { return plat::FreeOnTerminateThread::Running() == 2; })) << c.what;
        const timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        QByteArray got(c.first.size(), '\0');
        ASSERT_TRUE(c.first.isEmpty() || (::send(fd, c.first.constData(), size_t(c.first.size()), 0) == c.first.size() &&
                                          ::recv(fd, got.data(), size_t(got.size()), MSG_WAITALL) == got.size()))
            << c.what;
        ASSERT_TRUE(host.holdIncoming(true));
        // All said: the server's wait for more ends at once.
        ::send(fd, c.last.constData(), size_t(c.last.size()), 0);
        ::shutdown(fd, SHUT_WR);
        // Closed while held.
        EXPECT_TRUE(WaitUntil([] { return plat::FreeOnTerminateThread::Running() == 1; })) << c.what;
        ASSERT_TRUE(host.holdIncoming(false));
        QByteArray answer(64, '\0');
        const ssize_t n = ::recv(fd, answer.data(), size_t(answer.size()), MSG_WAITALL);
        EXPECT_EQ(answer.left(std::max<ssize_t>(n, 0)), c.answer) << c.what << ": " << std::strerror(errno);
        EXPECT_EQ(::recv(fd, answer.data(), 1, 0), 0) << c.what << ": " << std::strerror(errno); // in order
        ::close(fd);
    }
}

TEST_F(TcpServer, TheAutoCloseTimerRestsWhileConnectionsAreOpen)
{
    createMainWindow();
    StartParameter('H') = QStringLiteral("30");
    StartTcpServer();
    QTimer *timer = form->AutoCloseTimer;
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 30000);

    connectSilentPeer();
    EXPECT_TRUE(WaitUntil([timer] { return !timer->isActive(); }));
    EXPECT_TRUE(WaitUntil([this] {
        return form->ui->L_StatusBar->currentMessage() == QStringLiteral("Connected (Remote Host: 127.0.0.1 ) ...");
    }));

    peers.clear();
    ASSERT_TRUE(WaitUntil([] { return ConnectionCount == 0; }));
    EXPECT_TRUE(WaitUntil([timer] { return timer->isActive(); }));
    EXPECT_EQ(timer->interval(), 30000);
}

TEST_F(TcpServer, ClosingTheMainWindowWakesASilentPeerMidHandshake)
{
    createMainWindow();
    StartTcpServer();
    auto peer = FakePeer::connect(OlcpPort, [](FakePeer &p) {
        p.sendLine("OLCP303L\r");
        p.stall(); // reads the server's version, then says no more
    });
    ASSERT_TRUE(WaitUntil([&peer] { return peer->received() == "OLCP303L\r"; }));
    EXPECT_EQ(ConnectionCount, 1);

    form->ExitButtonClick();
    EXPECT_TRUE(form->HasClosed());
    EXPECT_EQ(ConnectionCount, 0);
    EXPECT_EQ(TcpServerAlive, 0);
    EXPECT_FALSE(logText().contains(QStringLiteral("still alive")));
    peer->wait(); // the server hung up
}

} // namespace
