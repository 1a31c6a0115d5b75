#include "core/BTcpServ.h"

#include "core/BClient.h"
#include "core/BCommon.h"
#include "core/BLookup.h"
#include "core/BRegistr.h"
#include "core/BServer.h"
#include "platform/DayDate.h"
#include "platform/WinMessages.h"
#include "tel/BTelServ.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QThread>
#include <QTimer>
#include <QtEndian>

#include <algorithm>
#include <climits>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

plat::SOCKET TcpServerSocket = plat::INVALID_SOCKET;
std::atomic<std::uint8_t> TcpServerAlive{0};
std::atomic<int> ConnectionCount{0};
std::array<plat::SOCKET, MaxConnections + 1> ConnectionSockets{};
std::atomic<int> AutoCloseSeconds{0};
bool ConnectionsClosed = false;
std::atomic<int> ConnectionCapacity{MaxConnections};

int ChooseEviction(std::span<const EvictionCandidate> candidates, int newcomerEntries)
{
    const auto goesFirst = [](const EvictionCandidate &a, const EvictionCandidate &b) {
        return std::tuple(a.addressEntries, a.churning, a.idleMs) > std::tuple(b.addressEntries, b.churning, b.idleMs);
    };
    int chosen = -1;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const EvictionCandidate &c = candidates[i];
        if (c.idleMs >= 0 && c.addressEntries > newcomerEntries &&
            (chosen < 0 || goesFirst(c, candidates[size_t(chosen)])))
            chosen = int(i);
    }
    return chosen;
}

namespace {

// Connections not yet accepted wait here. A backlog as small as 5 leaves
// peers that arrive together hanging in a handshake that never starts.
constexpr int ListenBacklog = SOMAXCONN;

// Descriptors that one conversation may take: its socket, the wake-up of its
// thread, a received file, and the socket and thread of an auto reply or
// forward that one of its TELs starts.
constexpr int ConversationDescriptors = 5;
// Those of the thread that waits in accept and the connection it takes, and
// alike of each one that tells a newcomer that the server is busy.
constexpr int AcceptDescriptors = 2;
// A thread that cannot start its successor tries again after this pause.
constexpr int ThreadRetryMs = 100;
// Kept for the program's own work: its files, the thread of every channel
// and its connection, the pipes of a process it starts, the windows.
constexpr int DescriptorReserve = 96;

int OpenDescriptors()
{
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return 0;
    int count = 0;
    while (const dirent *entry = ::readdir(folder))
        count += entry->d_name[0] != '.';
    ::closedir(folder);
    return count - 1; // the folder's own
}

// As many conversations as the descriptors left by the program's own allow.
int DescriptorCapacity()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return MaxConnections;
    const qint64 room = qint64(limit.rlim_cur) - OpenDescriptors() - DescriptorReserve -
                        (1 + MaxBusyAnswers) * AcceptDescriptors;
    return int(std::clamp<qint64>(room / ConversationDescriptors, 0, MaxConnections));
}

void LogServerError(const char *call, int error, const char *remark = "")
{
    WriteLog(ALPHA, QStringLiteral("*** TCP ") + QLatin1String(call) + QStringLiteral(" *** Error code = ") +
                        QString::number(error) + QString::fromUtf8(remark));
}

// The timer belongs to the main window's thread; server threads reach it
// with the latest interval they set, however many connections come and go
// meanwhile. 0 milliseconds stops it.
void SetAutoCloseTimer(int milliseconds)
{
    static plat::LatestOnGuiThread<int> interval([](const int &ms) {
        if (!BLookupForm)
            return;
        BLookupForm->AutoCloseTimer->setInterval(ms);
        if (ms > 0)
            BLookupForm->AutoCloseTimer->start();
        else
            BLookupForm->AutoCloseTimer->stop();
    });
    interval.Set(milliseconds);
}

// The main window's status bar names the peer last connected; a crowd of
// connections queues one update, not one each.
void ShowConnectedPeer(const QString &address)
{
    static plat::LatestOnGuiThread<QString> status([](const QString &text) { ShowMainStatus(text); });
    status.Set(QStringLiteral("Connected (Remote Host: ") + address + QStringLiteral(" ) ..."));
}

void ArmAutoCloseTimer()
{
    const qint64 milliseconds = qint64(AutoCloseSeconds) * 1000;
    SetAutoCloseTimer(int(std::min<qint64>(milliseconds, INT_MAX)));
}

// The peer address of each entry of ConnectionSockets, guarded by ConnectionLock.
std::array<quint32, MaxConnections + 1> ConnectionPeers{};
// The connections being told that the server is busy, guarded by ConnectionLock.
std::vector<plat::SOCKET> BusySockets;

// When an address last had trouble: a conversation of it dropped (by a
// deadline or for a newcomer), a connection turned away for holding too
// many, or one turned away while it was held. For HeldMs after that it takes
// nobody's entry, so a peer that comes back at once when dropped turns over
// no one; for ChurningMs it goes first when a conversation must give way.
// Guarded by ConnectionLock; a fresh server remembers nothing.
constexpr qint64 HeldMs = 60000;
constexpr qint64 ChurningMs = 600000;
constexpr int MaxTroubledAddresses = 4096;
QHash<quint32, qint64> LastTrouble;

qint64 ClockMs()
{
    return QDeadlineTimer::current().deadline();
}

bool TroubledWithin(quint32 peer, qint64 now, qint64 ms)
{
    const auto it = LastTrouble.constFind(peer);
    return it != LastTrouble.cend() && now - it.value() < ms;
}

// Peers with many addresses must not grow the memory without end: what has
// passed goes first, then the oldest.
void NoteTrouble(quint32 peer, qint64 now)
{
    if (!LastTrouble.contains(peer) && LastTrouble.size() >= MaxTroubledAddresses) {
        LastTrouble.removeIf([now](const auto &entry) { return now - entry.value() >= ChurningMs; });
        if (LastTrouble.size() >= MaxTroubledAddresses)
            LastTrouble.erase(std::min_element(LastTrouble.cbegin(), LastTrouble.cend()));
    }
    LastTrouble[peer] = now;
}

// Why a connection found no entry: none, or the table or its address's share is full.
enum class Refusal { None, TableFull, AddressFull, Closing };

// Removes entry i of the table (1..ConnectionCount); under ConnectionLock.
void RemoveEntry(int i)
{
    const int count = ConnectionCount;
    std::move(ConnectionSockets.begin() + i + 1, ConnectionSockets.begin() + count + 1, ConnectionSockets.begin() + i);
    std::move(ConnectionPeers.begin() + i + 1, ConnectionPeers.begin() + count + 1, ConnectionPeers.begin() + i);
    ConnectionSockets[size_t(count)] = plat::INVALID_SOCKET;
    ConnectionCount = count - 1;
}

// The entry of s, 0 when it has none; under ConnectionLock.
int EntryOf(plat::SOCKET s)
{
    const auto first = ConnectionSockets.begin() + 1, last = first + ConnectionCount;
    const auto entry = std::find(first, last, s);
    return entry == last ? 0 : int(entry - ConnectionSockets.begin());
}

// The conversation of the full table that gives its entry to a newcomer from
// peer, now removed from the table; nullopt when none may.
std::optional<quint32> EvictFor(quint32 peer, qint64 now)
{
    const int count = ConnectionCount;
    const auto peers = std::span<const quint32>(ConnectionPeers.data() + 1, size_t(count));
    QHash<quint32, int> entries;
    for (const quint32 p : peers)
        ++entries[p];
    const plat::SOCKET evicted = ServedConversation::Evict(
        std::span<const plat::SOCKET>(ConnectionSockets.data() + 1, size_t(count)),
        [&](std::span<const qint64> idleMs) {
            std::vector<EvictionCandidate> candidates;
            candidates.reserve(peers.size());
            for (size_t i = 0; i < peers.size(); ++i)
                candidates.push_back({entries.value(peers[i]), TroubledWithin(peers[i], now, ChurningMs), idleMs[i]});
            return ChooseEviction(candidates, entries.value(peer));
        });
    if (evicted == plat::INVALID_SOCKET)
        return std::nullopt;
    const int entry = EntryOf(evicted);
    const quint32 evictedPeer = ConnectionPeers[size_t(entry)];
    RemoveEntry(entry);
    NoteTrouble(evictedPeer, now);
    return evictedPeer;
}

// Gives s an entry. A full table gives it the entry of a conversation that
// gives way (EvictFor), whose peer is then evictedPeer, unless peer is held.
Refusal AddConnection(plat::SOCKET s, quint32 peer, std::optional<quint32> &evictedPeer)
{
    std::lock_guard guard(ConnectionLock);
    if (ConnectionsClosed)
        return Refusal::Closing;
    const qint64 now = ClockMs();
    const auto first = ConnectionPeers.begin() + 1;
    if (std::count(first, first + ConnectionCount, peer) >= MaxConnectionsPerAddress) {
        NoteTrouble(peer, now);
        return Refusal::AddressFull;
    }
    if (ConnectionCount >= ConnectionCapacity) {
        // One that keeps knocking while held stays held.
        if (TroubledWithin(peer, now, HeldMs)) {
            NoteTrouble(peer, now);
            return Refusal::TableFull;
        }
        evictedPeer = EvictFor(peer, now);
        if (!evictedPeer)
            return Refusal::TableFull;
    }
    const int count = ConnectionCount;
    ConnectionSockets[size_t(count + 1)] = s;
    ConnectionPeers[size_t(count + 1)] = peer;
    ConnectionCount = count + 1;
    return Refusal::None;
}

// Removes the entry before the socket is closed: the close sequence closes
// what the table holds, and a closed descriptor's number soon belongs to the
// next connection. A conversation that gave its entry to a newcomer has none.
// A dropped conversation marks its peer as troubled.
void RemoveConnection(plat::SOCKET s, quint32 peer, bool dropped)
{
    std::lock_guard guard(ConnectionLock);
    if (dropped)
        NoteTrouble(peer, ClockMs());
    const int entry = EntryOf(s);
    if (entry == 0)
        return;
    RemoveEntry(entry);
    // Armed inside the lock, so a connection accepted meanwhile stops the
    // timer only after this arming.
    if (ConnectionCount == 0 && AutoCloseSeconds > 0)
        ArmAutoCloseTimer();
}

// A thread of its own may tell the refused connection s that the server is
// busy, unless MaxBusyAnswers run already or the program is closing.
bool TakeBusyAnswer(plat::SOCKET s)
{
    std::lock_guard guard(ConnectionLock);
    if (ConnectionsClosed || BusySockets.size() >= MaxBusyAnswers)
        return false;
    BusySockets.push_back(s);
    return true;
}

void EndBusyAnswer(plat::SOCKET s)
{
    std::lock_guard guard(ConnectionLock);
    std::erase(BusySockets, s);
}

// Peers can cause the lines of refused connections at will, so they are
// summarized.
void LogRefusal(Refusal refusal, const QString &address)
{
    const bool tableFull = refusal == Refusal::TableFull;
    SummarizeLog(ALPHA, QStringLiteral("TCP refused"), address,
                 QStringLiteral("*** TCP accept   *** Too many connections%1 (%2) : %3 refused")
                     .arg(tableFull ? QString() : QStringLiteral(" from one address"))
                     .arg(tableFull ? ConnectionCapacity.load() : MaxConnectionsPerAddress)
                     .arg(address));
}

// The conversation that gave its entry to a newcomer is dropped without a
// line of its own; summarized like the refusals.
void LogEviction(const QString &evicted, const QString &newcomer)
{
    SummarizeLog(ALPHA, QStringLiteral("TCP evicted"), evicted,
                 QStringLiteral("*** TCP accept   *** Too many connections (%1) : %2 idle, dropped for %3")
                     .arg(ConnectionCapacity.load())
                     .arg(evicted, newcomer));
}

// An exception never leaves a server thread: it is logged, and the caller's
// clean-up still runs.
template <typename F>
void Guarded(F work)
{
    try {
        work();
    } catch (const std::exception &e) {
        WriteLog(ALPHA, QStringLiteral("*** TCP Thread *** ") + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        WriteLog(ALPHA, QStringLiteral("*** TCP Thread *** Unknown error"));
    }
}

QString NowText()
{
    const QDateTime now = QDateTime::currentDateTime();
    return plat::FormatShortDate(now) + QLatin1Char(' ') + plat::FormatLongTime(now);
}

// Pauses after a failed accept until the process can open descriptors again.
// A new thread needs some of its own (the wake-up of its event dispatcher),
// and starting one while none are left would end the program: peers that use
// up the descriptors must only delay the server. False when the listening
// socket was closed meanwhile: the program is closing.
bool WaitForDescriptors(plat::SOCKET listeningSocket)
{
    for (;;) {
        QThread::msleep(100);
        sockaddr_in name{};
        int length = sizeof name;
        if (plat::getsockname(listeningSocket, reinterpret_cast<sockaddr *>(&name), &length) != 0)
            return false;
        int probe[2];
        if (::pipe(probe) == 0) {
            ::close(probe[0]);
            ::close(probe[1]);
            return true;
        }
    }
}

// The connection s from peer that found no entry is told that the server is
// busy, when a busy answer is to be had, and closed.
void Refuse(plat::SOCKET s, const sockaddr_in &peer, Refusal refusal)
{
    LogRefusal(refusal, plat::inet_ntoa(peer.sin_addr.s_addr));
    if (TakeBusyAnswer(s)) {
        Guarded([&] { ServeConnection(s, peer, true); });
        EndBusyAnswer(s);
    }
    plat::closesocket(s);
}

} // namespace

void CloseAllConnections()
{
    std::lock_guard guard(ConnectionLock);
    ConnectionsClosed = true;
    for (int i = 1; i <= ConnectionCount; ++i)
        plat::closesocket(ConnectionSockets[size_t(i)]);
    for (const plat::SOCKET s : BusySockets)
        plat::closesocket(s);
}

void StartTcpServer()
{
    TcpServerAlive = 0;
    {
        std::lock_guard guard(ConnectionLock);
        ConnectionsClosed = false;
        LastTrouble.clear();
        BusySockets.clear();
    }
    ConnectionCount = 0;
    AutoCloseSeconds = std::max(0, StartParameter('H').trimmed().toInt());
    if (AutoCloseSeconds > 0)
        ArmAutoCloseTimer();
    TelServerEnabled = 1;
    for (std::atomic<std::uint8_t> &channel : ChannelStates)
        channel = 0;

    const plat::SOCKET s = plat::socket(AF_INET, SOCK_STREAM, 0);
    if (s == plat::INVALID_SOCKET) {
        LogServerError("socket", plat::WSAGetLastError());
        return;
    }
    WriteLog(GAMMA, QStringLiteral("TCP Server Port   Number   = ") + QString::number(OlcpPort));
    WriteLog(GAMMA, QStringLiteral("TCP Server Socket Number   = ") + QString::number(s));
    ConnectionCapacity = DescriptorCapacity();
    WriteLog(GAMMA, QStringLiteral("TCP Server Connections     = ") + QString::number(ConnectionCapacity));
    // A restarted program gets its port back at once; a second one still fails.
    plat::EnableAddressReuse(s);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = qToBigEndian<quint32>(INADDR_ANY);
    local.sin_port = qToBigEndian(OlcpPort);
    if (plat::bind(s, reinterpret_cast<const sockaddr *>(&local), sizeof local) == plat::SOCKET_ERROR) {
        const int error = plat::WSAGetLastError();
        LogServerError("bind", error, error == plat::WSAEADDRINUSE ? " : 多重起動" : "");
        plat::closesocket(s);
        return;
    }
    if (plat::listen(s, ListenBacklog) == plat::SOCKET_ERROR) {
        LogServerError("listen", plat::WSAGetLastError());
        plat::closesocket(s);
        return;
    }
    TcpServerSocket = s;
    TcpServerAlive = 1;
    const quintptr thread = TBTcpServer::Create(s);
    if (thread == 0) {
        WriteLog(ALPHA, QStringLiteral("*** TCP Thread *** No thread to be had"));
        TcpServerAlive = 0;
        return;
    }
    LogBanner(QStringLiteral("TCP Server Thread ; Server_Socket: ") + QString::number(s) +
              QStringLiteral(" ; Thread_Handle: ") + QString::number(thread) + QStringLiteral(" ; ") + NowText());
}

TBTcpServer::TBTcpServer(plat::SOCKET listeningSocket) : ListeningSocket(listeningSocket) {}

quintptr TBTcpServer::Create(plat::SOCKET listeningSocket)
{
    auto *thread = new TBTcpServer(listeningSocket);
    const quintptr handle = reinterpret_cast<quintptr>(thread);
    return thread->TryStart(ServerThreadStackBytes) ? handle : 0;
}

void TBTcpServer::run()
{
    Guarded([this] { Execute(); });
}

void TBTcpServer::Execute()
{
    // This thread waits in accept until it has a connection and a successor
    // waits in its place. While the system gives no thread, it refuses what
    // it accepts and goes on waiting itself, so the chain never ends for
    // want of one.
    for (;;) {
        if (!AcceptNext()) {
            TcpServerAlive = 0;
            return;
        }
        std::optional<quint32> evictedPeer;
        const Refusal refusal = AddConnection(AcceptedSocket, PeerAddress.sin_addr.s_addr, evictedPeer);
        if (refusal == Refusal::Closing) {
            // The program is closing: the chain ends here, with the listening socket.
            plat::closesocket(AcceptedSocket);
            TcpServerAlive = 0;
            return;
        }
        if (const quintptr successor = TBTcpServer::Create(ListeningSocket); successor == 0) {
            if (refusal == Refusal::None)
                RemoveConnection(AcceptedSocket, PeerAddress.sin_addr.s_addr, false);
            SummarizeLog(ALPHA, QStringLiteral("TCP thread"), QString(),
                         QStringLiteral("*** TCP Thread *** No thread to be had : ") +
                             plat::inet_ntoa(PeerAddress.sin_addr.s_addr) + QStringLiteral(" refused"));
            plat::closesocket(AcceptedSocket);
            QThread::msleep(ThreadRetryMs);
        } else {
            if (refusal == Refusal::None)
                Serve(successor, evictedPeer);
            else
                Refuse(AcceptedSocket, PeerAddress, refusal);
            return;
        }
    }
}

bool TBTcpServer::AcceptNext()
{
    for (;;) {
        AcceptedSocket = plat::accept(ListeningSocket, reinterpret_cast<sockaddr *>(&PeerAddress), &AddressLength);
        if (AcceptedSocket != plat::INVALID_SOCKET)
            return true;
        const int error = plat::WSAGetLastError();
        // Closed under the waiting accept: the program is closing.
        if (error == plat::WSAEINTR || error == plat::WSAENOTSOCK) {
            LogServerError("accept  ", error, error == plat::WSAEINTR ? " : ソケット破棄" : "");
            return false;
        }
        // Peers can cause this one (used-up descriptors) as often as they connect.
        SummarizeLog(ALPHA, QStringLiteral("TCP accept"), QString(),
                     QStringLiteral("*** TCP accept   *** Error code = ") + QString::number(error));
        // Any other failure (descriptors used up, a connection gone before it
        // was taken) passes: the server keeps accepting after a short pause.
        if (!WaitForDescriptors(ListeningSocket))
            return false;
    }
}

void TBTcpServer::Serve(quintptr successor, std::optional<quint32> evictedPeer)
{
    const QString address = plat::inet_ntoa(PeerAddress.sin_addr.s_addr);
    if (evictedPeer)
        LogEviction(plat::inet_ntoa(*evictedPeer), address);
    SetAutoCloseTimer(0);
    WriteLog(BETA, QStringLiteral("\r\nTCP Thread_Socket = ") + QString::number(AcceptedSocket));
    WriteLog(BETA, QStringLiteral("TCP Thread_Handle = ") + QString::number(successor));
    ShowConnectedPeer(address);
    bool dropped = false;
    Guarded([this, &dropped] { dropped = !ServeConnection(AcceptedSocket, PeerAddress); });
    RemoveConnection(AcceptedSocket, PeerAddress.sin_addr.s_addr, dropped);
    plat::closesocket(AcceptedSocket);
}
