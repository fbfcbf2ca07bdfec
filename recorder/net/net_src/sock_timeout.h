// Socket helpers with time limits, for the recorder's own connections to
// outside services (public-address look-ups, DDNS registrations, mail).
#pragma once

#include <cstddef>
#include <sys/socket.h>
#include <sys/types.h>

namespace kiv::net {

// How long recv_timeout waits for data.
constexpr int kRecvTimeoutMs = 20000;

// Connects within `limit_ms`: the socket is made non-blocking, a pending
// connect is waited for until the socket is writable, its result taken from
// SO_ERROR, and the socket's flags restored. 0 / -1 (errno set; ETIMEDOUT
// when the limit passed).
int connect_timeout(int fd, const struct sockaddr* addr, socklen_t len, int limit_ms);

// Makes the socket non-blocking, waits up to kRecvTimeoutMs for data, then
// one recv(). The count (0 at end of stream), 0 after an interruption, -1 on
// time-out or error.
ssize_t recv_timeout(int fd, void* buf, size_t size);

}  // namespace kiv::net
