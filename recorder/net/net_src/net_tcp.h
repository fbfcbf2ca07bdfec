// Socket helpers used by every module, the tools server and the stand-ins:
// Unix-domain clients and servers for the internal links, exact-length
// reads and writes, TCP helpers and descriptor sets for select. A leaf
// library: it needs nothing but platform/base.
//
// Paths are target paths ("/tmp/server"); they are resolved below the root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

namespace kiv::net {

// Client: binds "<prefix><pid %05d>", mode 0700, connects to the server path.
// socket; -1 socket(), -2 bind(), -3 chmod(), -4 connect().
int cli_conn(const char* server_path, const char* client_prefix);
// Server: removes a stale file, binds, listens with a backlog of 20.
// socket; -1 socket(), -2 bind(), -3 listen().
int serv_listen(const char* path);
// Accepts one client whose socket file exists, is a socket with mode 0700
// and belongs to a peer running as this program's user (SO_PEERCRED); the
// client's file is removed. socket; -1 accept(), -2 stat(), -3 not a
// socket, -4 mode not 0700, -5 peer's user differs.
int serv_accept(int listenfd, uid_t* uidptr);

// n bytes, fewer only at end of file; -1 on an error other than EINTR.
ssize_t readn(int fd, void* buf, size_t n);
// n, or -1 on an error other than EINTR or a write that returns 0.
ssize_t writen(int fd, const void* buf, size_t n);
// Sends all n bytes on a socket: short sends go on, EINTR is retried, a
// closed peer fails the call instead of raising SIGPIPE (MSG_NOSIGNAL).
// True when every byte went out.
bool send_whole(int fd, const void* buf, size_t n);
// Reads exactly n bytes and throws them away (a refused body), so that the
// stream keeps step. False on end of file or an error before n bytes: the
// stream is then dead and the caller must stop reading it.
bool discard_exactly(int fd, size_t n);

// How far the peer of a TCP socket has read: the bytes it acknowledged so
// far, and whether anything sent or queued still waits for it. False when
// the socket tells nothing (not TCP, closed).
struct TcpReadProgress {
  uint64_t acked = 0;
  bool waiting = false;
};
bool tcp_read_progress(int fd, TcpReadProgress* out);

// TCP socket with SO_REUSEADDR bound to every local address; -1.
int tcp_listen(uint16_t port, int backlog);
void sock_close(int fd);
// accept(); on failure prints "accept error" and returns -1.
int tcp_accept(int fd, struct sockaddr* addr, socklen_t* len);
// select(); prints "++++++tcp_select error" on -1.
int tcp_select(int nfds, fd_set* r, fd_set* w, fd_set* e, struct timeval* tv);
// Sets the status flags to O_NONBLOCK (flag != 0) or 0. 1; on failure prints
// "fcntl(F_SETFL, O_NONBLOCK)" or "fcntl(F_SETFL, 0)" and returns -1.
int tcp_set_nonblock(int flag, int fd);

// 1024-bit descriptor set: bit d mod 32 of word d / 32.
struct tcp_fd_set_t {
  uint32_t bits[32];
};
void tcp_fd_zero(tcp_fd_set_t* set);
void tcp_fd_set(int fd, tcp_fd_set_t* set);
int tcp_fd_isset(int fd, const tcp_fd_set_t* set);

}  // namespace kiv::net
