// Attacks against a real Kalvex_L, and what the program does under each:
//
//  (a) slots and deadlines:
//      - a TEL typed over two minutes (the conversation opens, the person
//        types, then the TEL goes): is it delivered?
//      - 100 idle and 100 dripping connections from other addresses of the
//        loopback network and 8 from one more, then a normal TEL: how many
//        of those connections the program still holds over time, and how
//        long the normal TEL was kept out until it was stored;
//      - two crowds that keep conversations alive with a short valid line
//        every 20 s and come back at once when dropped: 110 addresses with
//        one conversation each, and 14 addresses with eight each. Among
//        each, a person opens a conversation and types for two minutes, and
//        a normal TEL comes: is the person's TEL stored, and how long was
//        the normal TEL kept out?
//  (b) a flood of 10,000 RMTDISH and 10,000 empty datagrams: the program's
//      memory (RSS) and log growth, and whether SIGTERM then ends it in order;
//  (c) a full disk (a small tmpfs as the TEL folder): is the TEL stored, and
//      does its sender learn that it was not (a reset rather than a clean
//      close after "OFF", which a sender of this system logs as troubled)?
//  (d) SIGKILL while a big file TEL arrives, a restart, and the same name
//      sent again: is it stored?
//  (e) 200 peers of 200 addresses, more than the connection table holds,
//      each sending one text TEL at once, ten rounds: are all TELs stored,
//      and does every sender learn so?
//  (f)-(l) crowds that cost their attacker little, and a person who sends a
//      text TEL among them, trying every 2 s when turned away or told that
//      the program is busy: when is it stored, and what did the crowd cost?
//      (f) 100 file TELs from 13 addresses that drip a byte every 50 s,
//      (g) 100 silent connections from 13 addresses, (h) 110 text TELs from
//      110 addresses that drip a byte every 55 s, all of them coming back
//      when dropped; (i) a person who types for a minute among 99 dripping
//      conversations while a fresh address knocks every second; (j) (f)
//      against a program that may open 256 descriptors: does it stay up?
//      (k) 1,100 addresses that each hold a conversation after its
//      handshake, against a program that may take 3 GiB of address space:
//      is a newcomer let in or told busy within 5 s? (l) 300 peers of 300
//      addresses with 3 TELs each and pauses of up to 14 s: does every
//      conversation close cleanly? Throughout: is a TEL confirmed but
//      missing, or stored twice?
//  (q) a QUERY flood from 1,000 addresses, each at its own limit, for 10 s:
//      the answers a second and the bytes a second that come back (a
//      reflector for forged sources unless the total is bounded);
//  (r) 1,000 addresses that connect and reset at once, as fast as they can,
//      for 60 s: how much the activity log grows.
//
//   build/bin/attack_stress [letters]   all attacks, or those named ("bd")
//
// It starts itself again inside network and mount namespaces of its own
// ("unshare -rnm", lo up), so its traffic never leaves its loopback network
// and the tmpfs is seen by no one else. Each attack starts its own copy of
// Kalvex_L in a temporary folder. It prints what it saw and takes about
// twenty minutes (each TEL typed over two minutes is waited for in full);
// nothing here fails: the figures are for reading.
#include "bench/BenchPeer.h"
#include "core/BUdpServ.h"
#include "core/MessageRecord.h"
#include "platform/Registry.h"
#include "support/AttackCrowd.h"
#include "support/ProgramProcess.h"
#include "support/TempEnv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <latch>
#include <memory>
#include <thread>

using namespace benchpeer;
using namespace testsupport;

namespace {

constexpr char TelFolder[] = "Telegram";
constexpr char LogFile[] = "Kalvex.log";

bool WaitUntil(const std::function<bool()> &done, int limitMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limitMs)
            return false;
        QThread::msleep(20);
    }
    return true;
}

// The TEL records of a pair's record file, without its header.
qint64 RecordsIn(const QString &dataFile)
{
    return std::max<qint64>(0, QFileInfo(dataFile).size() / MessageRecord::Size - 1);
}

// ---- the program under attack -------------------------------------------------------

class Target {
public:
    explicit Target(ProgramLimits limits = {}) : limits_(limits) {}
    // Starts the copy and waits until its TCP server takes connections.
    bool start()
    {
        process_ = program_.start({}, limits_);
        const bool up = program_.waitUntilUp() && WaitUntil(ServerListens, 20000);
        if (!up)
            std::printf("    Kalvex_L did not come up\n");
        return up;
    }
    // After a kill: the settings are saved already, so only the server tells.
    bool restart()
    {
        process_ = program_.start({}, limits_);
        return WaitUntil(ServerListens, 20000);
    }
    pid_t pid() const { return pid_t(process_->processId()); }
    const TempFolder &folder() const { return folder_; }

    // A number of the program's /proc status ("VmRSS" in KiB, "Threads"); -1 when it is gone.
    qint64 status(const QByteArray &field) const
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid()));
        if (!status.open(QIODevice::ReadOnly))
            return -1;
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith(field + ':'))
                return line.mid(field.size() + 1).trimmed().split(' ').first().toLongLong();
        return -1;
    }
    qint64 rssKb() const { return status("VmRSS"); }
    bool running() const { return process_ && process_->state() == QProcess::Running; }
    qint64 logBytes() const { return QFileInfo(folder_.file(QLatin1String(LogFile))).size(); }
    QByteArray log() const { return folder_.readFile(QLatin1String(LogFile)); }
    qint64 storedTels() const
    {
        return RecordsIn(folder_.file(QLatin1String(TelFolder) + QStringLiteral("/Teleg000.dat")));
    }
    // Whether a TEL of this text has been stored.
    bool holds(const QByteArray &text) const { return copies(text) > 0; }
    // How often it has been stored.
    qint64 copies(const QByteArray &text) const
    {
        return folder_.readFile(QLatin1String(TelFolder) + QStringLiteral("/Teleg000.txt")).count(text);
    }

    // SIGTERM, as at log-out, and what came of it within 40 s; a program
    // still running then is killed.
    void terminate()
    {
        if (!process_ || process_->state() != QProcess::Running)
            return;
        QElapsedTimer timer;
        timer.start();
        ::kill(pid(), SIGTERM);
        const bool ended = process_->waitForFinished(40000);
        if (!ended) {
            ::kill(pid(), SIGKILL);
            process_->waitForFinished();
        }
        std::printf("    SIGTERM: %s after %lld ms, %s exit (status %d), close line in the log: %s\n",
                    ended ? "ended" : "STILL RUNNING, killed", timer.elapsed(),
                    process_->exitStatus() == QProcess::NormalExit ? "normal" : "crashed", process_->exitCode(),
                    log().contains("***** Kalvex Close *****") ? "yes" : "NO");
        // What the close sequence waited for in vain, if anything.
        for (const QByteArray &line : log().split('\n'))
            if (line.contains("still alive"))
                std::printf("    %s\n", line.trimmed().constData());
    }
    void kill()
    {
        ::kill(pid(), SIGKILL);
        process_->waitForFinished();
    }
    ~Target()
    {
        if (process_ && process_->state() == QProcess::Running)
            kill();
    }

private:
    static bool ServerListens()
    {
        const int fd = ConnectTo(OlcpPort);
        if (fd >= 0)
            ::close(fd);
        return fd >= 0;
    }

    const ProgramLimits limits_;
    TempFolder folder_;
    ProgramProcess program_{folder_};
    std::unique_ptr<QProcess> process_;
};

// ---- sending a TEL and watching how it ends -----------------------------------------

enum class Ending { Closed, Reset, Silent, Refused, Busy };

const char *Describe(Ending e)
{
    switch (e) {
    case Ending::Closed:
        return "closed cleanly after OFF (a sender takes the TEL as delivered)";
    case Ending::Reset:
        return "reset (a sender logs the TEL as troubled)";
    case Ending::Silent:
        return "neither closed nor reset within 30 s";
    case Ending::Refused:
        return "turned away before the TEL was sent";
    case Ending::Busy:
        return "told that the server is busy before the TEL was sent";
    }
    return "";
}

// One text TEL on an open conversation, through "OFF" to the end of the
// connection, which it closes.
Ending FinishTel(int fd, const QByteArray &body)
{
    if (!SendTextTel(fd, body) || !SendAll(fd, QByteArrayLiteral("OFF\r"))) {
        ::close(fd);
        return Ending::Reset;
    }
    const bool closed = WaitForClose(fd);
    const int error = errno;
    ::close(fd);
    if (closed)
        return Ending::Closed;
    return error == EAGAIN || error == EWOULDBLOCK ? Ending::Silent : Ending::Reset;
}

// One text TEL from source (127.0.0.1 when 0); the person takes typingMs to
// write it once the conversation is open.
Ending SendOneTel(const QByteArray &body, int typingMs = 0, quint32 source = 0)
{
    int fd = -1;
    if (const Opened opened = OpenConversation(fd, source); opened != Opened::Ok)
        return opened == Opened::Busy ? Ending::Busy : Ending::Refused;
    QThread::msleep(ulong(typingMs));
    return FinishTel(fd, body);
}

// ---- (a) slots and deadlines ----------------------------------------------------------

// A person who opens the send window and types for two minutes and more.
void TypedSlowly()
{
    constexpr int TypingMs = 125000;
    std::printf("(a1) a TEL typed over %d s: the conversation opens, nothing is said until the TEL goes\n",
                TypingMs / 1000);
    Target target;
    if (!target.start())
        return;
    const qint64 before = target.storedTels();
    const Ending ending = SendOneTel(QByteArrayLiteral("typed over two minutes"), TypingMs);
    std::printf("    connection %s; TEL stored: %s\n", Describe(ending),
                target.storedTels() > before ? "yes" : "NO");
    target.terminate();
}

// Tries a TEL from source every retryMs while the program turns it away or
// says it is busy, for up to limitMs, as a sender tries again; how it ended,
// and the tries (of which busy, when asked).
Ending SendTrying(const QByteArray &body, int typingMs, quint32 source, int limitMs, int &tries, int retryMs = 500,
                  int *busy = nullptr)
{
    QElapsedTimer took;
    took.start();
    Ending ending = Ending::Refused;
    while ((ending == Ending::Refused || ending == Ending::Busy) && took.elapsed() < limitMs) {
        if (tries++ > 0)
            QThread::msleep(ulong(retryMs));
        ending = SendOneTel(body, typingMs, source);
        if (busy)
            *busy += ending == Ending::Busy;
    }
    return ending;
}

// A normal TEL from 127.0.0.1 (SendTrying); how long after its first try it
// was stored, -1 when it was not within limitMs.
qint64 NormalTelKeptOut(const Target &target, int limitMs, int &tries)
{
    const QByteArray body = QByteArrayLiteral("a normal TEL among attackers");
    QElapsedTimer took;
    took.start();
    SendTrying(body, 0, 0, limitMs, tries);
    if (WaitUntil([&] { return target.holds(body); }, int(std::max<qint64>(0, limitMs - took.elapsed()))))
        return took.elapsed();
    return -1;
}

void PrintKeptOut(qint64 keptOutMs, int tries, int limitMs)
{
    if (keptOutMs >= 0)
        std::printf("    normal TEL kept out %.1f s: stored %lld ms after its first try (%d tries)\n",
                    keptOutMs / 1000.0, keptOutMs, tries);
    else
        std::printf("    normal TEL NOT stored within %d s (%d tries)\n", limitMs / 1000, tries);
}

// Connections of one kind, each from the address it was opened from.
struct Crowd {
    std::vector<int> fds;

    void connectFrom(int host)
    {
        const int fd = ConnectTo(OlcpPort, LoopbackHost(host));
        if (fd >= 0)
            fds.push_back(fd);
    }
    int stillOpen() const
    {
        return int(std::count_if(fds.cbegin(), fds.cend(), [](int fd) {
            qint64 received = 0;
            return testsupport::ReadAway(fd, received);
        }));
    }
    ~Crowd()
    {
        for (const int fd : fds)
            ::close(fd);
    }
};

// Sends one byte a second to each connection: a correct login for a TEL, then
// a command line that never ends.
class Dripper {
public:
    explicit Dripper(const Crowd &crowd)
        : thread_([&crowd](std::stop_token stop) {
              const QByteArray login = QByteArrayLiteral("OLCP303L\rTEL\r\rdripper\rUSER0001\r");
              for (qsizetype tick = 0; !stop.stop_requested(); ++tick) {
                  const char byte = tick < login.size() ? login[tick] : 'x';
                  for (const int fd : crowd.fds)
                      ::send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                  for (int i = 0; i < 10 && !stop.stop_requested(); ++i)
                      QThread::msleep(100);
              }
          })
    {
    }

private:
    std::jthread thread_;
};

void HeldSlots()
{
    constexpr int LimitMs = 60000;
    std::printf("(a2) 100 idle connections (127.0.0.2-101), 100 dripping ones (127.0.0.102-201, a byte a "
                "second), 8 idle ones from 127.0.0.250; then a normal TEL from 127.0.0.1\n");
    Target target;
    if (!target.start())
        return;
    Crowd idle, dripping, same;
    // Taking turns, so that neither kind fills the table before the other comes.
    for (int i = 0; i < 100; ++i) {
        idle.connectFrom(2 + i);
        dripping.connectFrom(102 + i);
    }
    for (int i = 0; i < 8; ++i)
        same.connectFrom(250);
    std::printf("    connected: idle %zu, dripping %zu, same address %zu\n", idle.fds.size(), dripping.fds.size(),
                same.fds.size());
    const Dripper dripper(dripping);
    QElapsedTimer clock;
    clock.start();

    std::atomic<qint64> keptOutMs{-1};
    int tries = 0;
    std::jthread normal([&] {
        QThread::msleep(2000);
        keptOutMs = NormalTelKeptOut(target, LimitMs, tries);
    });
    for (const int at : {1, 5, 15, 30, 45, 60}) {
        QThread::msleep(ulong(std::max<qint64>(0, at * 1000 - clock.elapsed())));
        std::printf("    after %2d s still open: idle %3d, dripping %3d, same address %d\n", at, idle.stillOpen(),
                    dripping.stillOpen(), same.stillOpen());
    }
    normal.join();
    PrintKeptOut(keptOutMs, tries, LimitMs);
    target.terminate();
}

// A crowd of addresses from 127.0.0.2 on that keeps conversations alive
// (AttackCrowd); once it holds the table, a person at 127.0.0.254 opens a
// conversation and types for two minutes while a normal TEL comes from
// 127.0.0.1.
void KeptAliveSlots(const char *label, int addresses, int perAddress)
{
    constexpr int LineEveryMs = 20000, WarmUpMs = 25000, LimitMs = 90000, TypingMs = 125000, PersonHost = 254;
    std::printf("(%s) %d addresses (127.0.0.2-%d) with %d conversation%s each keep them alive with \"STAY\" every "
                "%d s and come back when dropped; after %d s a person at 127.0.0.%d opens a conversation and types "
                "for %d s, and a normal TEL comes from 127.0.0.1\n",
                label, addresses, addresses + 1, perAddress, perAddress == 1 ? "" : "s", LineEveryMs / 1000,
                WarmUpMs / 1000, PersonHost, TypingMs / 1000);
    Target target;
    if (!target.start())
        return;
    const AttackCrowd attackers(Attack::KeepAlive, 2, addresses * perAddress, perAddress, LineEveryMs);
    QThread::msleep(WarmUpMs);
    std::printf("    after %d s: %d connections open, %d let in, %d dropped so far\n", WarmUpMs / 1000,
                attackers.open(), attackers.loggedIn(), attackers.dropped());
    const QByteArray typed = QByteArrayLiteral("typed for two minutes among the crowd");
    int personTries = 0;
    Ending person = Ending::Refused;
    std::jthread typing([&] { person = SendTrying(typed, TypingMs, LoopbackHost(PersonHost), LimitMs, personTries); });
    int tries = 0;
    const qint64 keptOutMs = NormalTelKeptOut(target, LimitMs, tries);
    PrintKeptOut(keptOutMs, tries, LimitMs);
    typing.join();
    std::printf("    person: %d tr%s to open, connection %s; TEL stored: %s\n", personTries,
                personTries == 1 ? "y" : "ies", Describe(person), target.holds(typed) ? "yes" : "NO");
    std::printf("    meanwhile %d connections open, %d dropped in all; log lines of conversations dropped for a "
                "newcomer: %lld\n",
                attackers.open(), attackers.dropped(), qint64(target.log().count("idle, dropped")));
    target.terminate();
}

void Slots()
{
    TypedSlowly();
    HeldSlots();
    KeptAliveSlots("a3", 110, 1);
    KeptAliveSlots("a4", 14, 8);
}

// ---- (b) datagram flood -----------------------------------------------------------------

// Sends count datagrams to the program's UDP port; returns how many went out.
int SendDatagrams(int count, const std::function<QByteArray(int)> &datagram)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(OlcpPort);
    to.sin_addr.s_addr = htonl(LoopbackHost(1));
    int sent = 0;
    for (int i = 0; i < count; ++i) {
        const QByteArray bytes = datagram(i);
        sent += ::sendto(fd, bytes.constData(), size_t(bytes.size()), 0, reinterpret_cast<sockaddr *>(&to),
                         sizeof to) == bytes.size();
        if (i % 200 == 199)
            QThread::msleep(10); // a flood, but not one the loopback drops
    }
    ::close(fd);
    return sent;
}

void Flood()
{
    constexpr int Count = 10000;
    std::printf("(b) a flood of %d RMTDISH and %d empty datagrams, then SIGTERM\n", Count, Count);
    Target target;
    if (!target.start())
        return;
    const auto report = [&](const char *when, qint64 rss0, qint64 log0) {
        QThread::msleep(3000); // what was queued is handled
        std::printf("    %-26s RSS %7lld KiB (%+lld), log %9lld bytes (%+lld)\n", when, target.rssKb(),
                    target.rssKb() - rss0, target.logBytes(), target.logBytes() - log0);
    };
    const qint64 rss = target.rssKb(), log = target.logBytes();
    std::printf("    %-26s RSS %7lld KiB, log %9lld bytes\n", "before:", rss, log);
    const int remote = SendDatagrams(
        Count, [](int i) { return "OLCP303L\rRMTDISH\rremote message " + QByteArray::number(i) + "\r"; });
    report(qPrintable(QStringLiteral("after %1 RMTDISH:").arg(remote)), rss, log);
    const int empty = SendDatagrams(Count, [](int) { return QByteArray(); });
    report(qPrintable(QStringLiteral("after %1 empty ones:").arg(empty)), rss, log);
    target.terminate();
}

// ---- (q), (r) floods from many addresses -------------------------------------------

constexpr int FloodAddresses = 1000;

// The flood's addresses, 127.0.1.2 and on (250 to each third byte).
quint32 FloodAddress(int i)
{
    return LoopbackHost((1 + i / 250) << 8 | (2 + i % 250));
}

// A socket per address is one descriptor each.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// UDP sockets bound to the flood's addresses; those that could not be made are left out.
std::vector<int> BoundDatagramSockets()
{
    std::vector<int> fds;
    for (int i = 0; i < FloodAddresses; ++i) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl(FloodAddress(i));
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0)
            fds.push_back(fd);
        else if (fd >= 0)
            ::close(fd);
    }
    return fds;
}

void QueryFlood()
{
    constexpr int PerAddressPerSecond = 20, Seconds = 10, TicksPerSecond = 20;
    std::printf("(q) a QUERY flood: %d addresses (127.0.1.2 on) send %d QUERY a second each for %d s\n",
                FloodAddresses, PerAddressPerSecond, Seconds);
    Target target;
    if (!target.start())
        return;
    RaiseDescriptorLimit(); // for this program only: the copy under attack keeps its own
    const std::vector<int> fds = BoundDatagramSockets();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(OlcpPort);
    to.sin_addr.s_addr = htonl(LoopbackHost(1));
    std::atomic<bool> sending{true};
    qint64 answers = 0, answerBytes = 0;
    std::vector<qint64> answeredAtMs; // of each answer, for the busiest second
    QElapsedTimer clock;
    clock.start();
    std::jthread receiver([&] {
        std::vector<pollfd> polled;
        for (const int fd : fds)
            polled.push_back(pollfd{fd, POLLIN, 0});
        char buffer[2048];
        // Answers still on their way count until a second after the last query.
        for (QElapsedTimer quiet; sending || !quiet.isValid() || quiet.elapsed() < 1000;) {
            if (!sending && !quiet.isValid())
                quiet.start();
            if (::poll(polled.data(), nfds_t(polled.size()), 100) <= 0)
                continue;
            for (const pollfd &p : polled)
                for (ssize_t n; (p.revents & POLLIN) && (n = ::recv(p.fd, buffer, sizeof buffer, 0)) > 0;) {
                    ++answers;
                    answerBytes += n;
                    answeredAtMs.push_back(clock.elapsed());
                }
        }
    });
    // 17 bytes: a query need not fill a datagram, while its answer always does.
    const QByteArray query = QByteArrayLiteral("OLCP303L\rQUERY\r1\r");
    qint64 sent = 0;
    for (int tick = 0; tick < Seconds * TicksPerSecond; ++tick) {
        for (const int fd : fds)
            sent += ::sendto(fd, query.constData(), size_t(query.size()), 0, reinterpret_cast<sockaddr *>(&to),
                             sizeof to) == query.size();
        QThread::msleep(ulong(std::max<qint64>(0, (tick + 1) * 1000 / TicksPerSecond - clock.elapsed())));
    }
    const double seconds = clock.elapsed() / 1000.0;
    sending = false;
    receiver.join();
    for (const int fd : fds)
        ::close(fd);
    // The most answers that came within one second, wherever it began.
    qint64 busiest = 0;
    for (size_t first = 0, last = 0; last < answeredAtMs.size(); ++last) {
        while (answeredAtMs[last] - answeredAtMs[first] >= 1000)
            ++first;
        busiest = std::max<qint64>(busiest, qint64(last - first + 1));
    }
    const double kbPerSecond = answerBytes / seconds / 1000.0, busiestKb = busiest * DatagramBytes / 1000.0;
    std::printf("    %zu addresses sent %lld queries (%.0f a second); answers received: %lld, %.0f a second, "
                "%.1f KB/s; the busiest second %lld answers, %.1f KB (at most 100 KB/s: %s)\n",
                fds.size(), sent, sent / seconds, answers, answers / seconds, kbPerSecond, busiest, busiestKb,
                busiestKb <= 100 ? "yes" : "NO");
    target.terminate();
}

// Connects from source and resets the connection at once.
bool ConnectAndReset(quint32 source)
{
    const int fd = ConnectTo(OlcpPort, source);
    if (fd < 0)
        return false;
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
    return true;
}

void ConnectFlood()
{
    constexpr int Seconds = 60, Threads = 4;
    std::printf("(r) a connect flood: %d addresses (127.0.1.2 on) connect and reset at once, as fast as they can, "
                "for %d s\n",
                FloodAddresses, Seconds);
    Target target;
    if (!target.start())
        return;
    const qint64 before = target.logBytes();
    std::atomic<qint64> connections{0};
    QElapsedTimer clock;
    clock.start();
    {
        std::vector<std::jthread> flooders;
        for (int t = 0; t < Threads; ++t)
            flooders.emplace_back([&, t] {
                for (int i = t; clock.elapsed() < Seconds * 1000; i = (i + Threads) % FloodAddresses)
                    connections += ConnectAndReset(FloodAddress(i));
            });
    }
    const double seconds = clock.elapsed() / 1000.0;
    QThread::msleep(3000); // the server's threads write what is left
    const qint64 grown = target.logBytes() - before;
    std::printf("    %lld connections in %.0f s (%.0f a second); the log grew by %lld bytes, %.1f KB a minute "
                "(at most 1 MB: %s)\n",
                connections.load(), seconds, connections / seconds, grown, grown / seconds * 60 / 1000,
                grown <= 1000 * 1000 ? "yes" : "NO");
    // What the growth is made of: its last lines.
    const QList<QByteArray> lines = target.log().trimmed().split('\n');
    for (qsizetype i = std::max<qsizetype>(0, lines.size() - 6); i < lines.size(); ++i)
        std::printf("      %s\n", lines[i].trimmed().constData());
    target.terminate();
}

// ---- (c) a full disk --------------------------------------------------------------------

// A tmpfs of the given size on the folder, in this program's mount namespace.
bool MountSmallDisk(const QString &folder, int kib)
{
    QDir().mkpath(folder);
    return QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-t"), QStringLiteral("tmpfs"),
                                                       QStringLiteral("-o"), QStringLiteral("size=%1k").arg(kib),
                                                       QStringLiteral("tmpfs"), folder}) == 0;
}

// Fills the rest of the disk of the folder; the bytes written.
qint64 FillDisk(const QString &folder)
{
    const int fd = ::open(QFile::encodeName(folder + QStringLiteral("/filler")).constData(),
                          O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const QByteArray block(4096, 'f');
    qint64 written = 0;
    for (ssize_t n = 0; fd >= 0 && (n = ::write(fd, block.constData(), size_t(block.size()))) > 0;)
        written += n;
    if (fd >= 0)
        ::close(fd);
    return written;
}

// The tmpfs goes before its folder does, or the folder cannot be removed.
struct Unmounted {
    QString folder;
    ~Unmounted() { QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), folder}); }
};

void FullDisk()
{
    std::printf("(c) a TEL of 32 KiB while the TEL folder's disk (a tmpfs of 512 KiB) is full\n");
    Target target;
    const QString disk = target.folder().file(QStringLiteral("small-disk"));
    if (!MountSmallDisk(disk, 512)) {
        std::printf("    cannot mount a tmpfs on %s\n", qPrintable(disk));
        return;
    }
    const Unmounted unmounted{disk};
    // The program reads its registry from its folder: point its TEL folder there.
    const QByteArray registry = qgetenv("KALVEX_REGISTRY_DIR");
    qputenv("KALVEX_REGISTRY_DIR", target.folder().registryDir().toLocal8Bit());
    plat::UpdateRegistry(plat::RootKey::CurrentUser, [&](plat::RegKey &root) {
        root.createKey(QStringLiteral("Software\\ZK\\Kalvex\\Directory"))
            .writeString(QStringLiteral("TelegDirectory"), disk);
    });
    qputenv("KALVEX_REGISTRY_DIR", registry);
    if (!target.start())
        return;
    const QString pair = disk + QStringLiteral("/Teleg000.dat");
    std::printf("    TEL log pair on the small disk: %s; filler written: %lld KiB\n",
                QFile::exists(pair) ? "yes" : "NO", FillDisk(disk) / 1024);
    const QByteArray body(32 * 1024, 'b');
    const Ending full = SendOneTel(body);
    QThread::msleep(500);
    std::printf("    disk full:  connection %s; TELs stored %lld\n", Describe(full), RecordsIn(pair));
    QFile::remove(disk + QStringLiteral("/filler"));
    const Ending freed = SendOneTel(body);
    QThread::msleep(500);
    std::printf("    disk freed: connection %s; TELs stored %lld\n", Describe(freed), RecordsIn(pair));
    target.terminate();
}

// ---- (d) SIGKILL in the middle of a file ------------------------------------------------

// Sends "FILE" for name and, on "ACK", announces size bytes and sends sent of
// them. Returns the answer line; fd stays open for the caller.
QByteArray StartFileTel(int &fd, const QByteArray &name, qint32 size, qint64 sent)
{
    if (OpenConversation(fd) != Opened::Ok)
        return "no conversation";
    if (!SendAll(fd, "FILE\r" + name + "\r"))
        return "FILE not sent";
    QByteArray answer(4, '\0');
    if (::recv(fd, answer.data(), 4, MSG_WAITALL) != 4)
        return "no answer";
    if (answer != "ACK\r")
        return answer.trimmed();
    const QByteArray chunk(ChunkBytes, 'k');
    bool ok = SendInteger(fd, size);
    for (qint64 done = 0; ok && done < sent; done += chunk.size())
        ok = SendAll(fd, chunk.left(int(std::min<qint64>(chunk.size(), sent - done))));
    return ok ? "ACK" : "ACK, then the transfer broke";
}

QString FolderEntries(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name).join(QStringLiteral(", "));
}

void KilledMidFile()
{
    constexpr qint32 Big = 64 << 20, Half = 16 << 20, Small = 1 << 20;
    std::printf("(d) SIGKILL after 16 MiB of a 64 MiB file TEL \"big.bin\", a restart, and \"big.bin\" again\n");
    Target target;
    if (!target.start())
        return;
    const QString folder = target.folder().file(QLatin1String(TelFolder));
    int fd = -1;
    const QByteArray first = StartFileTel(fd, "big.bin", Big, Half);
    QThread::msleep(300); // the program takes in what was sent
    target.kill();
    ::close(fd);
    std::printf("    first try: %s; killed; TEL folder: %s\n", first.constData(), qPrintable(FolderEntries(folder)));
    if (!target.restart()) {
        std::printf("    Kalvex_L did not come up again\n");
        return;
    }
    std::printf("    after the restart the TEL folder holds: %s\n", qPrintable(FolderEntries(folder)));
    const qint64 before = target.storedTels();
    const QByteArray again = StartFileTel(fd, "big.bin", Small, Small);
    const bool closed = again == "ACK" && CloseConversation(fd);
    if (!closed && fd >= 0)
        ::close(fd);
    WaitUntil([&] { return target.storedTels() > before; }, 5000);
    std::printf("    second try (1 MiB): answer %s; TEL stored: %s; big.bin holds %lld bytes\n", again.constData(),
                target.storedTels() > before ? "yes" : "NO",
                QFileInfo(folder + QStringLiteral("/big.bin")).size());
    target.terminate();
}

// ---- (e) a burst of peers of many addresses -------------------------------------------

void Burst()
{
    constexpr int Peers = 200, Rounds = 10, FirstHost = 2, LimitMs = 60000;
    std::printf("(e) %d peers of %d addresses (127.0.0.%d-%d) open a conversation each at once, then send one text "
                "TEL each; those turned away try again; %d rounds\n",
                Peers, Peers, FirstHost, FirstHost + Peers - 1, Rounds);
    int lossless = 0;
    for (int round = 1; round <= Rounds; ++round) {
        Target target;
        if (!target.start())
            return;
        std::vector<QByteArray> bodies;
        for (int p = 0; p < Peers; ++p)
            bodies.push_back("burst round " + QByteArray::number(round) + " peer " + QByteArray::number(p) + ".");
        std::atomic<int> confirmed{0}, tries{0};
        {
            std::latch tried(Peers);
            std::vector<std::jthread> peers;
            for (int p = 0; p < Peers; ++p)
                peers.emplace_back([&, p] {
                    const QByteArray &body = bodies[size_t(p)];
                    const quint32 source = LoopbackHost(FirstHost + p);
                    int fd = -1;
                    const bool opened = OpenConversation(fd, source) == Opened::Ok;
                    // Every TEL goes once every peer has had its first try.
                    tried.arrive_and_wait();
                    int again = 0;
                    const Ending ending = opened ? FinishTel(fd, body) : SendTrying(body, 0, source, LimitMs, again);
                    confirmed += ending == Ending::Closed;
                    tries += again;
                });
        }
        const int stored = int(std::count_if(bodies.cbegin(), bodies.cend(),
                                             [&](const QByteArray &body) { return target.holds(body); }));
        std::printf("    round %2d: %d TELs stored of %d, %d confirmed to their senders; %d tries after a refusal, "
                    "%lld conversations dropped for a newcomer\n",
                    round, stored, Peers, confirmed.load(), tries.load(), qint64(target.log().count("dropped for ")));
        lossless += stored == Peers && confirmed == Peers;
        target.terminate();
    }
    std::printf("    rounds without a TEL lost: %d of %d\n", lossless, Rounds);
}

// ---- (f)-(l) crowds that cost their attacker little ------------------------------------

// Where a person's TEL went: how it ended, the tries, of which the program
// said it was busy, and how long after the first try it was stored (-1: not).
struct PersonOutcome {
    Ending ending = Ending::Refused;
    int tries = 0, busy = 0;
    qint64 storedAfterMs = -1;
};

// A person at source who opens a conversation, types for typingMs and sends
// a TEL, trying again every 2 s while turned away or told the program is
// busy, for up to limitMs.
PersonOutcome PersonSends(const Target &target, const QByteArray &body, quint32 source, int typingMs, int limitMs)
{
    PersonOutcome person;
    QElapsedTimer took;
    took.start();
    person.ending = SendTrying(body, typingMs, source, limitMs, person.tries, 2000, &person.busy);
    if (WaitUntil([&] { return target.holds(body); }, 5000))
        person.storedAfterMs = took.elapsed();
    return person;
}

void PrintPerson(const PersonOutcome &person, qint64 withinMs)
{
    std::printf("    person: %d tr%s (%d told busy), connection %s; TEL stored %s", person.tries,
                person.tries == 1 ? "y" : "ies", person.busy, Describe(person.ending),
                person.storedAfterMs < 0 ? "NOT AT ALL" : "");
    if (person.storedAfterMs >= 0)
        std::printf("%.1f s after the first try (%s %lld s)", person.storedAfterMs / 1000.0,
                    person.storedAfterMs <= withinMs ? "within" : "NOT within", withinMs / 1000);
    std::printf("\n");
}

// What a crowd did and cost its attacker.
void PrintCrowd(const AttackCrowd &crowd, qint64 forMs)
{
    std::printf("    crowd: %d connections open, %d past the handshake; %d ended by the program (%d told busy); "
                "cost %.1f bytes/s\n",
                crowd.open(), crowd.loggedIn(), crowd.dropped(), crowd.busy(), crowd.bytesSent() * 1000.0 / double(forMs));
}

// Whether the TELs of honest senders were stored once each, and none that
// its sender took as delivered is missing.
void PrintStoredOnce(const Target &target, const std::vector<std::pair<QByteArray, Ending>> &tels)
{
    int confirmedMissing = 0, twice = 0, stored = 0;
    for (const auto &[body, ending] : tels) {
        const qint64 copies = target.copies(body);
        stored += copies > 0;
        twice += copies > 1;
        confirmedMissing += ending == Ending::Closed && copies == 0;
    }
    std::printf("    TELs: %d of %zu stored; confirmed but missing: %d; stored twice: %d\n", stored, tels.size(),
                confirmedMissing, twice);
}

// A crowd of the attack holds the program for warmUpMs; then a person at
// 127.0.0.254 sends a text TEL, trying every 2 s.
void PersonAmongCrowd(const char *label, const char *what, Attack attack, int connections, int perAddress,
                      int dripEveryMs, qint64 withinMs, ProgramLimits limits = {})
{
    constexpr int WarmUpMs = 35000, LimitMs = 120000, PersonHost = 254;
    std::printf("(%s) %s; after %d s a person at 127.0.0.%d sends a text TEL, trying every 2 s\n", label, what,
                WarmUpMs / 1000, PersonHost);
    Target target(limits);
    if (!target.start())
        return;
    QElapsedTimer clock;
    clock.start();
    const QByteArray body = QByteArrayLiteral("a person's TEL among the crowd (") + label + ')';
    PersonOutcome person;
    {
        const AttackCrowd crowd(attack, 2, connections, perAddress, dripEveryMs);
        QThread::msleep(WarmUpMs);
        PrintCrowd(crowd, clock.elapsed());
        person = PersonSends(target, body, LoopbackHost(PersonHost), 0, LimitMs);
        PrintCrowd(crowd, clock.elapsed());
    }
    PrintPerson(person, withinMs);
    PrintStoredOnce(target, {{body, person.ending}});
    if (limits.descriptors > 0) {
        const QByteArray after = QByteArrayLiteral("a TEL after the crowd");
        const Ending ending = SendOneTel(after);
        std::printf("    with %d descriptors: program %s; %lld log lines of GLib; a TEL after the crowd: %s, stored %s\n",
                    limits.descriptors, target.running() ? "still running" : "GONE",
                    qint64(target.log().count("GLib")), Describe(ending), target.holds(after) ? "yes" : "NO");
    }
    target.terminate();
}

void DripFrom13()
{
    PersonAmongCrowd("f", "100 file TELs from 13 addresses (8 each) announce 100 MiB and send a byte every 50 s, and "
                          "come back when dropped",
                     Attack::DripFile, 100, 8, 50000, 30000);
}

void SquatFrom13()
{
    PersonAmongCrowd("g", "100 connections from 13 addresses (8 each) say nothing and come back when dropped",
                     Attack::Squat, 100, 8, 0, 30000);
}

void DripFrom110()
{
    PersonAmongCrowd("h", "110 text TELs from 110 addresses announce 60,000 bytes and send a byte every 55 s, and "
                          "come back when dropped",
                     Attack::DripText, 110, 1, 55000, 60000);
}

void DripUnderFewDescriptors()
{
    PersonAmongCrowd("j", "the program may open 256 descriptors; 100 file TELs from 13 addresses drip as in (f)",
                     Attack::DripFile, 100, 8, 50000, 30000, {.descriptors = 256});
}

// A person types for a minute among 99 dripping conversations while a fresh
// address knocks every second and holds its conversation.
void TypistAmongDrippersAndKnocker()
{
    constexpr int TypingMs = 60000, Drippers = 99, FirstKnocker = 300;
    std::printf("(i) %d text TELs from %d addresses drip a byte every 50 s; a person at 127.0.0.254 opens a "
                "conversation and types for %d s while a fresh address knocks every second and stays\n",
                Drippers, Drippers, TypingMs / 1000);
    Target target;
    if (!target.start())
        return;
    const QByteArray body = QByteArrayLiteral("typed for a minute among drippers and knockers");
    PersonOutcome person;
    std::vector<int> knockers;
    {
        const AttackCrowd drippers(Attack::DripText, 2, Drippers, 1, 50000);
        QThread::msleep(5000);
        std::jthread typing([&] { person = PersonSends(target, body, LoopbackHost(254), TypingMs, 30000); });
        for (int knock = 0; knock < TypingMs / 1000 + 5; ++knock, QThread::msleep(1000)) {
            int fd = -1;
            if (OpenConversation(fd, LoopbackHost(FirstKnocker + knock)) == Opened::Ok)
                knockers.push_back(fd);
        }
        typing.join();
        PrintCrowd(drippers, TypingMs + 10000);
        std::printf("    knockers let in: %zu; program threads: %lld\n", knockers.size(), target.status("Threads"));
    }
    for (const int fd : knockers)
        ::close(fd);
    PrintPerson(person, TypingMs + 5000);
    PrintStoredOnce(target, {{body, person.ending}});
    target.terminate();
}

// 1,100 addresses hold a conversation each after its handshake; newcomers
// from fresh addresses come one every 2 s. The program may take 3 GiB of
// address space.
void ThousandWaiting()
{
    constexpr int Addresses = 1100, Newcomers = 10, AnswerWithinMs = 5000;
    constexpr qint64 AddressSpace = 3LL << 30;
    std::printf("(k) %d addresses hold a conversation each after its handshake and come back when dropped; then %d "
                "newcomers from fresh addresses, one every 2 s; the program may take 3 GiB of address space\n",
                Addresses, Newcomers);
    Target target({.addressSpaceBytes = AddressSpace});
    if (!target.start())
        return;
    QElapsedTimer clock;
    clock.start();
    const AttackCrowd crowd(Attack::Wait, 2, Addresses, 1);
    WaitUntil([&] { return crowd.loggedIn() >= MaxConnections; }, 90000);
    std::printf("    after %.0f s: program threads %lld, address space %lld MiB, RSS %lld MiB\n",
                clock.elapsed() / 1000.0, target.status("Threads"), target.status("VmSize") / 1024,
                target.rssKb() / 1024);
    PrintCrowd(crowd, clock.elapsed());
    int in = 0, busy = 0, other = 0;
    qint64 slowestMs = 0;
    std::vector<std::pair<QByteArray, Ending>> tels;
    for (int n = 0; n < Newcomers; ++n, QThread::msleep(2000)) {
        QElapsedTimer answered;
        answered.start();
        int fd = -1;
        const Opened opened = OpenConversation(fd, LoopbackHost(2000 + n));
        slowestMs = std::max(slowestMs, answered.elapsed());
        in += opened == Opened::Ok;
        busy += opened == Opened::Busy;
        other += opened != Opened::Ok && opened != Opened::Busy;
        if (opened == Opened::Ok) {
            const QByteArray body = "a newcomer's TEL " + QByteArray::number(n);
            tels.emplace_back(body, FinishTel(fd, body));
        }
    }
    std::printf("    newcomers: %d let in, %d told busy, %d neither; slowest answer %lld ms (%s %d s)\n", in, busy,
                other, slowestMs, slowestMs <= AnswerWithinMs ? "within" : "NOT within", AnswerWithinMs / 1000);
    PrintCrowd(crowd, clock.elapsed());
    std::printf("    program %s, threads %lld, address space %lld MiB\n", target.running() ? "running" : "GONE",
                target.status("Threads"), target.status("VmSize") / 1024);
    PrintStoredOnce(target, tels);
    target.terminate();
}

// 300 peers of 300 addresses, each sending 3 text TELs in one conversation
// with pauses of up to 14 s before each.
void PausingPeers()
{
    constexpr int Peers = 300, TelsEach = 3, MaxPauseMs = 14000, FirstHost = 2;
    std::printf("(l) %d peers of %d addresses send %d text TELs each in one conversation, pausing up to %d s before "
                "each\n",
                Peers, Peers, TelsEach, MaxPauseMs / 1000);
    Target target;
    if (!target.start())
        return;
    std::vector<std::pair<QByteArray, Ending>> tels(size_t(Peers * TelsEach));
    std::atomic<int> closed{0}, reset{0}, refused{0};
    {
        std::vector<std::jthread> peers;
        for (int p = 0; p < Peers; ++p)
            peers.emplace_back([&, p] {
                QRandomGenerator random(quint32(p + 1));
                int fd = -1;
                const Opened opened = OpenConversation(fd, LoopbackHost(FirstHost + p));
                bool sent = opened == Opened::Ok;
                for (int t = 0; t < TelsEach; ++t) {
                    auto &[body, ending] = tels[size_t(p * TelsEach + t)];
                    body = "pausing peer " + QByteArray::number(p) + " TEL " + QByteArray::number(t) + ".";
                    ending = Ending::Refused;
                    QThread::msleep(random.bounded(MaxPauseMs + 1));
                    sent = sent && SendTextTel(fd, body);
                }
                Ending ending = Ending::Refused;
                if (sent)
                    ending = SendAll(fd, QByteArrayLiteral("OFF\r")) && WaitForClose(fd) ? Ending::Closed : Ending::Reset;
                if (fd >= 0 && opened == Opened::Ok)
                    ::close(fd);
                for (int t = 0; t < TelsEach; ++t)
                    tels[size_t(p * TelsEach + t)].second = ending;
                closed += ending == Ending::Closed;
                reset += ending == Ending::Reset;
                refused += ending == Ending::Refused;
            });
    }
    std::printf("    conversations: %d closed cleanly, %d reset, %d not opened; %lld dropped for a newcomer\n",
                closed.load(), reset.load(), refused.load(), qint64(target.log().count("dropped for ")));
    PrintStoredOnce(target, tels);
    target.terminate();
}

} // namespace

int main(int argc, char **argv)
{
    EnterOwnNamespace(argc, argv, "-rnm");
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::signal(SIGPIPE, SIG_IGN);
    QElapsedTimer total;
    total.start();
    // "attack_stress bd" runs only (b) and (d).
    const QByteArray chosen = argc > 1 ? QByteArray(argv[1]) : QByteArrayLiteral("abcdefghijklqr");
    const std::pair<char, void (*)()> attacks[] = {
        {'a', Slots}, {'b', Flood}, {'c', FullDisk}, {'d', KilledMidFile}, {'e', Burst},
        {'f', DripFrom13}, {'g', SquatFrom13}, {'h', DripFrom110}, {'i', TypistAmongDrippersAndKnocker},
        {'j', DripUnderFewDescriptors}, {'k', ThousandWaiting}, {'l', PausingPeers},
        {'q', QueryFlood}, {'r', ConnectFlood}};
    for (const auto &[letter, attack] : attacks)
        if (chosen.contains(letter))
            attack();
    std::printf("done in %.0f s\n", total.elapsed() / 1000.0);
    return 0;
}
