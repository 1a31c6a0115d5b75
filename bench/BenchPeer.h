#pragma once
// What the bench programs share: running inside a namespace of their own and
// a TEL sender on plain sockets (the socket layer under measure is not used),
// from any address of the loopback network.
#include "core/BTcpServ.h"
#include "support/LoopbackSocket.h"

#include <QByteArray>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace benchpeer {

inline constexpr char InsideVariable[] = "KALVEX_BENCH_NETNS";

// ---- the network namespace --------------------------------------------------------

// Starts this program again through "unshare" with the given options (-rn: a
// network namespace of its own; -rnm: a mount namespace too) and lo up,
// unless it runs in such a namespace already. Returns only when it does.
inline void EnterOwnNamespace(int argc, char **argv, const char *unshareOptions)
{
    if (qEnvironmentVariableIsSet(InsideVariable))
        return;
    char self[PATH_MAX] = {};
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        std::perror("readlink /proc/self/exe");
        std::exit(1);
    }
    ::setenv(InsideVariable, "1", 1);
    std::vector<char *> args = {const_cast<char *>("unshare"), const_cast<char *>(unshareOptions),
                                const_cast<char *>("sh"), const_cast<char *>("-c"),
                                const_cast<char *>("ip link set lo up && exec \"$0\" \"$@\""), self};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execvp("unshare", args.data());
    std::perror("unshare");
    std::exit(1);
}

// ---- a TEL sender on plain sockets ------------------------------------------------

inline constexpr int ChunkBytes = 8193; // the file element's chunk size on the wire

inline bool SendAll(int fd, const char *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

inline bool SendAll(int fd, const QByteArray &bytes)
{
    return SendAll(fd, bytes.constData(), size_t(bytes.size()));
}

inline bool SendInteger(int fd, qint32 value)
{
    const qint32 cell = qToBigEndian(value);
    return SendAll(fd, reinterpret_cast<const char *>(&cell), sizeof cell);
}

// Reads exactly expected.size() bytes and compares them.
inline bool Expect(int fd, const QByteArray &expected)
{
    QByteArray got(expected.size(), '\0');
    for (qsizetype have = 0; have < got.size();) {
        const ssize_t n = ::recv(fd, got.data() + have, size_t(got.size() - have), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += n;
    }
    return got == expected;
}

// The server closes the connection once it has stored the conversation's TELs.
inline bool WaitForClose(int fd)
{
    char sink[64];
    for (;;) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
}

using testsupport::ConnectTo;
using testsupport::LoopbackHost;

// How long a peer waits for the server's version line before it gives up on
// the connection, and for anything else before the conversation has failed.
inline constexpr int VersionWaitMs = 2000, ReplyWaitMs = 30000;

inline void SetReceiveWait(int fd, int milliseconds)
{
    const timeval wait{milliseconds / 1000, (milliseconds % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
}

// Refused: the server hung up before its version line. Busy: it answered
// "CAN" after its handshake's "ACK", as it does when its connection table
// has no entry for the peer. Unanswered: no version line came in time (the
// connection never reached the server's accept). Either way nothing was
// delivered, so the peer may try again.
enum class Opened { Ok, Refused, Busy, Unanswered, Failed };

// Connects to the server from source (see ConnectTo) and runs the client's
// side of the handshake up to the server's readiness for TELs.
inline Opened OpenConversation(int &fd, quint32 source = 0)
{
    fd = ConnectTo(OlcpPort, source);
    if (fd < 0)
        return Opened::Refused;
    SetReceiveWait(fd, VersionWaitMs);
    if (!SendAll(fd, QByteArrayLiteral("OLCP303L\r")) || !Expect(fd, QByteArrayLiteral("OLCP303L\r"))) {
        const bool silent = errno == EAGAIN || errno == EWOULDBLOCK;
        ::close(fd);
        return silent ? Opened::Unanswered : Opened::Refused;
    }
    SetReceiveWait(fd, ReplyWaitMs);
    // The TEL service, an empty password, an empty handle and the user ID.
    QByteArray answers(8, '\0');
    if (SendAll(fd, QByteArrayLiteral("TEL\r\r\rUSER0001\r")) &&
        ::recv(fd, answers.data(), size_t(answers.size()), MSG_WAITALL) == answers.size()) {
        if (answers == "ACK\rACK\r")
            return Opened::Ok;
        if (answers == "ACK\rCAN\r") {
            ::close(fd);
            return Opened::Busy;
        }
    }
    ::close(fd);
    return Opened::Failed;
}

inline bool SendTextTel(int fd, const QByteArray &body)
{
    return SendAll(fd, QByteArrayLiteral("TEXT\r")) && SendInteger(fd, qint32(body.size())) && SendAll(fd, body);
}

// "OFF", then waits until the server has stored everything and hung up.
inline bool CloseConversation(int fd)
{
    const bool ok = SendAll(fd, QByteArrayLiteral("OFF\r")) && WaitForClose(fd);
    ::close(fd);
    return ok;
}

} // namespace benchpeer
