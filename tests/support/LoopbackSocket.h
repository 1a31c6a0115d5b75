#pragma once
// Plain TCP sockets to a program on this machine, from any address of the
// loopback network (127.0.0.N), so that tests and benches can play peers of
// many addresses. The sockets layer under test is not used.
#include <QtGlobal>

namespace testsupport {

// A socket connected to 127.0.0.1:port from source (host order, 127.0.0.x;
// 0: the system's choice); -1 on failure. Small writes go out at once: a
// sender that writes a command, a count and a body one after another would
// otherwise wait for the receiver's delayed acknowledgement (some 40 ms)
// before each, and figures would show the sender's delays.
int ConnectTo(quint16 port, quint32 source = 0);

// 127.0.0.host in host order, an address of the loopback network.
constexpr quint32 LoopbackHost(int host)
{
    return 0x7f000000u | quint32(host);
}

// Reads away what has arrived on fd without waiting and adds its size to
// received; false once the other side has hung up.
bool ReadAway(int fd, qint64 &received);

} // namespace testsupport
