/*
 * Links local processes over Unix sockets and wraps the blocking calls used on Unix and TCP
 * descriptors. A Unix client binds a socket file of its own before it connects, because the server
 * judges it by that file and by the kernel's peer credentials. The order is therefore
 * serv_listen(), cli_conn(), then serv_accept(), which removes the client's file once the checks
 * pass. Different negative results name the step that failed, and errno outlives the closing of
 * the socket. The transfer loops hide short counts and EINTR from their callers.
 */
#include "net/net_src/net_tcp.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"

namespace kiv::net {

namespace {

// Fills a Unix address; false when the path does not fit.
bool make_addr(const std::string& path, sockaddr_un& a, socklen_t& len) {
  std::memset(&a, 0, sizeof a);
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, path.data(), path.size());
  // The length covers the path bytes only, without a terminating zero: an 11-byte path adds 11 to
  // the offset of sun_path.
  len = socklen_t(offsetof(sockaddr_un, sun_path) + path.size());
  return true;
}

// Closes fd but keeps the errno of the step that failed, and hands back code so that a caller can
// clean up and fail in one return.
int fail_close(int fd, int code) {
  int e = errno;
  ::close(fd);
  errno = e;
  return code;
}

}  // namespace

int cli_conn(const char* server_path, const char* client_prefix) {
  errno = 0;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    con_perror("cli_conn");
    return -1;
  }
  char name[128];
  // Process id 42 gives the suffix 00042; five digits are a minimum, so a longer id is kept whole.
  std::snprintf(name, sizeof name, "%s%05d", client_prefix, int(::getpid()));
  std::string cli = root_path(name);
  sockaddr_un a;
  socklen_t len;
  if (!make_addr(cli, a, len)) {
    errno = ENAMETOOLONG;
    return fail_close(fd, -2);
  }
  ::unlink(cli.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) < 0) return fail_close(fd, -2);
  // bind() creates the file with a mode that depends on the umask. Setting it before connect()
  // means the server cannot meet this client with any other mode than 0700 from here.
  if (::chmod(cli.c_str(), S_IRWXU) < 0) return fail_close(fd, -3);
  std::string srv = root_path(server_path);
  if (!make_addr(srv, a, len)) {
    errno = ENAMETOOLONG;
    return fail_close(fd, -4);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) < 0) return fail_close(fd, -4);
  return fd;
}

int serv_listen(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  std::string p = root_path(path);
  sockaddr_un a;
  socklen_t len;
  if (!make_addr(p, a, len)) {
    errno = ENAMETOOLONG;
    return fail_close(fd, -2);
  }
  ::unlink(p.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) < 0) return fail_close(fd, -2);
  if (::listen(fd, 20) < 0) return fail_close(fd, -3);
  return fd;
}

int serv_accept(int listenfd, uid_t* uidptr) {
  sockaddr_un a{};
  socklen_t len = sizeof a;
  int fd = ::accept4(listenfd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  // A client that never bound has an address without path bytes. plen is then 0 rather than a
  // wrapped subtraction, the path is empty, and the client is refused with -2.
  size_t plen = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
  // The name need not end in a zero, so the search for one is held to the bytes the kernel
  // reported and to the array.
  std::string path(a.sun_path, strnlen(a.sun_path, std::min(plen, sizeof a.sun_path)));
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) < 0) return fail_close(fd, -2);
  if (!S_ISSOCK(st.st_mode)) {
    errno = ENOTSOCK;
    return fail_close(fd, -3);
  }
  if ((st.st_mode & (S_IRWXU | S_IRWXG | S_IRWXO)) != S_IRWXU) {
    errno = EPERM;
    return fail_close(fd, -4);
  }
  // The file's mode can be set by anyone who can make a socket file at the
  // path; the kernel's word on who connected cannot.
  ucred cred{};
  socklen_t clen = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) < 0 || cred.uid != ::geteuid() ||
      st.st_uid != cred.uid) {
    errno = EPERM;
    return fail_close(fd, -5);
  }
  // uidptr may be null. The checks above make this value equal to the program's effective user.
  if (uidptr) *uidptr = st.st_uid;
  ::unlink(path.c_str());
  return fd;
}

ssize_t readn(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, p + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // End of file: the count so far is returned, so a caller that needs all n bytes must compare.
    if (r == 0) break;
    got += size_t(r);
  }
  return ssize_t(got);
}

ssize_t writen(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::write(fd, p + put, n - put);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // A write of 0 makes no progress, and going on could loop forever.
    if (w == 0) return -1;
    put += size_t(w);
  }
  return ssize_t(n);
}

bool send_whole(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const uint8_t*>(buf);
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool discard_exactly(int fd, size_t n) {
  uint8_t scratch[1024];
  while (n > 0) {
    // For n = 3000 the chunks are 1024, 1024 and 952, so nothing after the n bytes is consumed.
    const size_t chunk = std::min(n, sizeof scratch);
    if (readn(fd, scratch, chunk) != ssize_t(chunk)) return false;
    n -= chunk;
  }
  return true;
}

bool tcp_read_progress(int fd, TcpReadProgress* out) {
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &len) != 0) return false;
  // The kernel fills what it knows; an older one may stop before the
  // fields read here.
  if (len < offsetof(tcp_info, tcpi_notsent_bytes) + sizeof ti.tcpi_notsent_bytes) return false;
  out->acked = ti.tcpi_bytes_acked;
  // tcpi_unacked counts segments sent but not acknowledged, tcpi_notsent_bytes the bytes still
  // queued here; either one means the peer lacks something.
  out->waiting = ti.tcpi_unacked > 0 || ti.tcpi_notsent_bytes > 0;
  return true;
}

int tcp_listen(uint16_t port, int backlog) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, backlog) < 0)
    return fail_close(fd, -1);
  return fd;
}

void sock_close(int fd) {
  if (fd > 0) ::close(fd);
}

int tcp_accept(int fd, sockaddr* addr, socklen_t* len) {
  int c = ::accept4(fd, addr, len, SOCK_CLOEXEC);
  if (c < 0) con_perror("accept error");
  return c;
}

int tcp_select(int nfds, fd_set* r, fd_set* w, fd_set* e, timeval* tv) {
  int n = ::select(nfds, r, w, e, tv);
  if (n == -1) con_printf("++++++tcp_select error\n");
  return n;
}

int tcp_set_nonblock(int flag, int fd) {
  // F_SETFL replaces the status flags as a set, so a flag such as O_APPEND is dropped in both
  // cases.
  if (::fcntl(fd, F_SETFL, flag ? O_NONBLOCK : 0) < 0) {
    con_perror(flag ? "fcntl(F_SETFL, O_NONBLOCK)" : "fcntl(F_SETFL, 0)");
    return -1;
  }
  return 1;
}

void tcp_fd_zero(tcp_fd_set_t* set) { std::memset(set->bits, 0, sizeof set->bits); }

void tcp_fd_set(int fd, tcp_fd_set_t* set) {
  if (fd < 0 || fd >= 1024) return;
  // Descriptor 33 is bit 1 of word 1. The check above keeps the index within the 32 words.
  set->bits[fd / 32] |= 1u << (fd % 32);
}

int tcp_fd_isset(int fd, const tcp_fd_set_t* set) {
  if (fd < 0 || fd >= 1024) return 0;
  return (set->bits[fd / 32] >> (fd % 32)) & 1u;
}

}  // namespace kiv::net
