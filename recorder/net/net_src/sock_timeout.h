// Socket helpers with time limits, for the recorder's own connections to
// outside services (public-address look-ups, DDNS registrations, mail).
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

namespace kiv::net {

// How long a whole answer may take (recv_timeout's deadline).
constexpr int kRecvTimeoutMs = 20000;

// Connects within `limit_ms`: the socket is made non-blocking, a pending
// connect is waited for until the socket is writable, its result taken from
// SO_ERROR, and the socket's flags restored. 0 / -1 (errno set; ETIMEDOUT
// when the limit passed).
int connect_timeout(int fd, const struct sockaddr* addr, socklen_t len, int limit_ms);

// A deadline `limit_ms` from now (monotonic system time, milliseconds): a
// peer's whole answer must have come by then, however it trickles in.
int64_t deadline_after(int limit_ms);

// Waits until the socket is ready for `events` (POLLIN, POLLOUT) or the
// deadline has passed. 1 ready, 0 the deadline passed (errno ETIMEDOUT),
// -1 error.
int wait_ready(int fd, short events, int64_t deadline_ms);

// Makes the socket non-blocking, waits for data until the deadline, then
// one recv(). The count (0 at end of stream), -1 on time-out (errno
// ETIMEDOUT) or error.
ssize_t recv_timeout(int fd, void* buf, size_t size, int64_t deadline_ms);

}  // namespace kiv::net
