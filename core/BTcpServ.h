#pragma once
// The TCP server on the OLCP port: a chain of one-shot threads on one
// listening socket. Each thread waits in accept, starts its successor as soon
// as it has a connection, serves that connection and ends; so several
// connections are served at once and a slow peer never holds up the next.
// The table of open accepted connections (guarded by ConnectionLock) lets the
// main window's close sequence wake them all. When the table is full, the
// address that holds the most entries gives way first (its conversation with
// the least recent progress, one in its handshake or in the middle of a TEL
// included) to a newcomer whose address holds fewer; the conversation
// dropped is logged once, and a lone conversation, a person typing, goes
// last (ChooseEviction). A newcomer that gets no entry, or whose address
// holds MaxConnectionsPerAddress already, is told that the server is busy:
// "CAN" after its handshake's "ACK", by its thread beyond the table, which
// lives a few seconds at most; at most MaxBusyAnswers of them run at once,
// and one beyond is closed at once. A sender shows "Target TEL Server Busy"
// and may try again. An address whose conversation was dropped, or that was
// turned away for holding too many, takes nobody's entry for a while, and
// its conversations give way before others. The handshake, every command
// and what it announces are bounded by deadlines and a minimum rate
// (ServedConversation), so a peer that idles or drips bytes there frees its
// entry.
#include "platform/FreeOnTerminateThread.h"
#include "platform/WinSock.h"

#include <QThread>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>

#include <netinet/in.h>

// The connection table holds at most this many conversations, a thread each.
constexpr int MaxConnections = 1000;
// One address holds at most this many of them; further ones are refused.
constexpr int MaxConnectionsPerAddress = 8;
constexpr quint16 OlcpPort = 8011;
// Each server thread runs on a stack of this size, so that a full table
// takes a small part of the address space.
constexpr uint ServerThreadStackBytes = 256 * 1024;
// Newcomers told at once that the server is busy, beyond the table.
constexpr int MaxBusyAnswers = 16;

// The entries of the table that may be used: MaxConnections, or as many as
// the process's descriptors allow beside a reserve for the program's own
// work, so that a connection is refused before that reserve is touched and
// the program never fails for want of a descriptor. Set by StartTcpServer;
// a test seam.
extern std::atomic<int> ConnectionCapacity;

// One conversation of a full table, as the choice of whom to drop sees it.
struct EvictionCandidate {
    // The entries that its address holds.
    int addressEntries = 0;
    // Its address had a conversation dropped, or was turned away for holding
    // too many, a short while ago: it keeps churning.
    bool churning = false;
    // Since its last progress; -1 while it stores a TEL and may not give way.
    qint64 idleMs = -1;
};
// The index of the conversation that gives its entry to a newcomer whose
// address holds newcomerEntries, or -1 when none may. Only one of an address
// that holds more entries than the newcomer's may, and not while it stores a
// TEL. Of those, an address that holds more entries goes first, then
// one that keeps churning, then the one with the least recent progress: a
// lone conversation whose person is typing goes last.
int ChooseEviction(std::span<const EvictionCandidate> candidates, int newcomerEntries);

extern plat::SOCKET TcpServerSocket;
// 1 while a server thread waits in accept; a failed accept clears it and ends the chain.
extern std::atomic<std::uint8_t> TcpServerAlive;
// Entries 1..ConnectionCount of ConnectionSockets, in order of acceptance.
extern std::atomic<int> ConnectionCount;
extern std::array<plat::SOCKET, MaxConnections + 1> ConnectionSockets;
// Set by the close sequence (CloseAllConnections), cleared when the server
// starts; under ConnectionLock. A connection accepted meanwhile gets no entry,
// so none can slip in after the table's connections were closed and keep the
// close waiting for its peer.
extern bool ConnectionsClosed;
// Start parameter H: seconds without a connection until the program closes; 0 off.
extern std::atomic<int> AutoCloseSeconds;

// Start-up, after the settings: arms the auto-close timer, enables TEL
// receiving, frees every channel, sizes the table by the descriptors left
// (ConnectionCapacity), opens the listening socket on the OLCP port and
// starts the first server thread. A failure is logged and leaves
// the program running without a TCP server (" : 多重起動" when another
// program holds the port).
void StartTcpServer();

// The close sequence: closes every connection of the table and every one
// being told that the server is busy (which wakes the thread serving it),
// and from then on a connection accepted gets no entry but is closed at once
// and ends the chain.
void CloseAllConnections();

// One link of the chain. It deletes itself once it has ended: it is handed to
// the GUI thread on creation, so its deleteLater runs there after the thread
// has finished, whichever thread created it.
class TBTcpServer final : public plat::FreeOnTerminateThread {
    Q_OBJECT
public:
    // Starts a thread that waits for the next connection on listeningSocket;
    // returns its handle number for the log (the object may be gone already),
    // 0 when the system gave no thread.
    static quintptr Create(plat::SOCKET listeningSocket);

protected:
    void run() override;

private:
    explicit TBTcpServer(plat::SOCKET listeningSocket);
    void Execute();
    // Waits for the next connection; false when the program is closing.
    bool AcceptNext();
    // Serves the connection that has an entry, which it took from
    // evictedPeer's conversation if any; successor waits for the next.
    void Serve(quintptr successor, std::optional<quint32> evictedPeer);

    plat::SOCKET ListeningSocket;
    plat::SOCKET AcceptedSocket = plat::INVALID_SOCKET;
    sockaddr_in PeerAddress{};
    int AddressLength = sizeof(sockaddr_in);
};
