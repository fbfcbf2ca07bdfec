/*
 * Wraps non-blocking IPv4 UDP sockets, select sets, NTP time, a seeded random source, small memory
 * and string helpers and MD5. A caller makes a socket with udp_init or udp_init_if, puts its
 * descriptor from udp_fd into a set, waits in udp_select, then calls udp_recv, and ends with
 * udp_exit. The random functions share one 48-bit state behind a lock; it is seeded on first use
 * through md5_digest.
 */
#include "rtp_helper/rtp_helper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/clock.h"

namespace kiv::rtph {

// Ports are kept in host byte order, the peer in network order as inet_pton gives it. The struct
// owns fd until udp_exit.
struct socket_udp {
  int fd = -1;
  uint16_t rx_port = 0;
  uint16_t tx_port = 0;
  in_addr peer{};
};

namespace {

// Seconds between 1900 (NTP) and 1970 (Unix).
constexpr uint64_t kNtpUnixOffset = 2208988800u;

// Keeps errno across close, which may overwrite it, so the cause of the failure outlives the
// cleanup.
int fail_close(int fd) {
  const int e = errno;
  ::close(fd);
  errno = e;
  return -1;
}

}  // namespace

// Both addresses are parsed before a socket exists, so those failures have nothing to release;
// each later one closes fd first.
socket_udp* udp_init_if(const char* addr, const char* iface, uint16_t rx_port, uint16_t tx_port, int ttl) {
  if (addr == nullptr) return nullptr;
  in_addr peer{};
  if (::inet_pton(AF_INET, addr, &peer) != 1) {
    debug_msg("udp_init: bad address %s\n", addr);
    return nullptr;
  }
  in_addr local{};
  local.s_addr = htonl(INADDR_ANY);
  if (iface != nullptr && ::inet_pton(AF_INET, iface, &local) != 1) {
    debug_msg("udp_init: bad interface address %s\n", iface);
    return nullptr;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(rx_port);
  a.sin_addr = local;
  // No SO_REUSEADDR: a port in use by another session must refuse the bind.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    debug_msg("udp_init: bind port %u: %s\n", unsigned(rx_port), std::strerror(errno));
    fail_close(fd);
    return nullptr;
  }
  const bool group = IN_MULTICAST(ntohl(peer.s_addr));
  // IP_MULTICAST_TTL and IP_TTL hold at most 255, so 300 becomes 255 and -5 becomes 0. A unicast 0
  // is not set at all, which leaves the system's default.
  const int hops = ttl < 0 ? 0 : (ttl > 255 ? 255 : ttl);
  if (group) {
    const unsigned char t = static_cast<unsigned char>(hops);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t);
  } else if (hops > 0) {
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &hops, sizeof hops);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(tx_port);
  to.sin_addr = peer;
  // A group address is never the source of a datagram, so a socket connected to it would receive
  // nothing; group sockets stay unconnected.
  if (!group && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    debug_msg("udp_init: connect %s:%u: %s\n", addr, unsigned(tx_port), std::strerror(errno));
    fail_close(fd);
    return nullptr;
  }
  auto* s = new (std::nothrow) socket_udp;
  if (s == nullptr) {
    fail_close(fd);
    return nullptr;
  }
  s->fd = fd;
  s->rx_port = rx_port;
  s->tx_port = tx_port;
  s->peer = peer;
  return s;
}

socket_udp* udp_init(const char* addr, uint16_t rx_port, uint16_t tx_port, int ttl) {
  return udp_init_if(addr, nullptr, rx_port, tx_port, ttl);
}

void udp_exit(socket_udp* s) {
  if (s == nullptr) return;
  if (s->fd >= 0) ::close(s->fd);
  delete s;
}

// The destination is given on each call because a group socket has no connected peer to fall back
// on. Only an interrupted call is repeated; a full send buffer returns -1 at once.
int udp_send(socket_udp* s, const void* buf, int len) {
  if (s == nullptr || buf == nullptr || len <= 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(s->tx_port);
  to.sin_addr = s->peer;
  ssize_t r;
  do {
    r = ::sendto(s->fd, buf, size_t(len), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : int(r);
}

// On a connected socket, -1 can also report an earlier send that met a closed port, so it need not
// mean that the socket is unusable.
int udp_recv(socket_udp* s, void* buf, int buflen) {
  if (s == nullptr || buf == nullptr || buflen <= 0) return -1;
  ssize_t r;
  do {
    r = ::recv(s->fd, buf, size_t(buflen), 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  return int(r);
}

int udp_fd(const socket_udp* s) { return s ? s->fd : -1; }
uint16_t udp_rx_port(const socket_udp* s) { return s ? s->rx_port : 0; }

// ---- select ----

void udp_fd_zero(fd_sets* s) {
  FD_ZERO(&s->rd);
  FD_ZERO(&s->wr);
  s->max_fd = -1;
}

bool udp_fd_set_read(fd_sets* s, int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  FD_SET(fd, &s->rd);
  // select takes the highest descriptor plus one, so max_fd must grow with each descriptor added,
  // in either set.
  if (fd > s->max_fd) s->max_fd = fd;
  return true;
}

bool udp_fd_set_write(fd_sets* s, int fd) {
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  FD_SET(fd, &s->wr);
  if (fd > s->max_fd) s->max_fd = fd;
  return true;
}

// The range is checked before FD_ISSET, which would otherwise read outside the set; a refused
// descriptor simply reads as not ready.
bool udp_fd_isset_read(const fd_sets* s, int fd) { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &s->rd); }
bool udp_fd_isset_write(const fd_sets* s, int fd) { return fd >= 0 && fd < FD_SETSIZE && FD_ISSET(fd, &s->wr); }

// select overwrites both sets with the ready descriptors, so they must be filled again before the
// next wait. 2500000 us becomes 2 s and 500000 us.
int udp_select(fd_sets* s, int64_t timeout_us) {
  timeval tv{time_t(timeout_us / 1000000), suseconds_t(timeout_us % 1000000)};
  return ::select(s->max_fd + 1, &s->rd, &s->wr, nullptr, timeout_us < 0 ? nullptr : &tv);
}

// ---- time and randomness ----

void ntp64_time(uint32_t* sec, uint32_t* frac) {
  const int64_t us = clk::realtime_us();
  const uint64_t s = uint64_t(us / 1000000) + kNtpUnixOffset;
  const uint64_t u = uint64_t(us % 1000000);
  if (sec) *sec = uint32_t(s);
  // Scales microseconds to 1/2^32 s: 500000 gives 2147483648, half the range. The shift needs 64
  // bits; u stays below 2^20, so it cannot overflow.
  if (frac) *frac = uint32_t((u << 32) / 1000000);
}

namespace {

std::mutex g_rand_lock;
bool g_rand_seeded = false;
unsigned short g_rand_state[3];

// The caller holds g_rand_lock, which also guards the flag and the state.
void seed_locked() {
  if (g_rand_seeded) return;
  struct {
    int64_t real_us, mono_us;
    timespec host;
    long pid, tid;
    const void* stack;
    const void* heap;
  } noise{};
  noise.real_us = clk::realtime_us();
  noise.mono_us = clk::monotonic_us();
  clock_gettime(CLOCK_MONOTONIC, &noise.host);
  noise.pid = long(::getpid());
  noise.tid = long(::syscall(SYS_gettid));
  noise.stack = &noise;
  noise.heap = &g_rand_state;
  uint8_t d[16];
  if (md5_digest(&noise, sizeof noise, d) != 0) {
    // Without a digest the raw times still differ from run to run.
    std::memcpy(d, &noise, sizeof d);
    d[0] ^= uint8_t(noise.host.tv_nsec);
  }
  // The generator's state is three 16-bit words, so the first 6 of the 16 bytes are used.
  std::memcpy(g_rand_state, d, sizeof g_rand_state);
  g_rand_seeded = true;
}

}  // namespace

// The lock covers the draw as well as the seeding, since nrand48 advances the shared state.
// Results run from 0 to 2^31 - 1.
long lrand48_seeded() {
  std::lock_guard<std::mutex> lk(g_rand_lock);
  seed_locked();
  return ::nrand48(g_rand_state);
}

double drand48_seeded() {
  std::lock_guard<std::mutex> lk(g_rand_lock);
  seed_locked();
  return ::erand48(g_rand_state);
}

// ---- memory and strings ----

void* xmalloc(size_t n) {
  // malloc(0) may return null, so one byte is asked for and null can only mean failure.
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) debug_msg("xmalloc: %zu bytes not available\n", n);
  return p;
}

void xfree(void* p) { std::free(p); }

char* xstrdup(const char* s) {
  if (s == nullptr) return nullptr;
  const size_t n = std::strlen(s) + 1;
  auto* d = static_cast<char*>(xmalloc(n));
  if (d) std::memcpy(d, s, n);
  return d;
}

// With n = 4, "abcdef" becomes "abc" and 3 is returned: the length copied, not that of src. A null
// src gives an empty string.
size_t strncpy_z(char* dst, const char* src, size_t n) {
  if (dst == nullptr || n == 0) return 0;
  size_t i = 0;
  if (src)
    for (; i + 1 < n && src[i] != '\0'; ++i) dst[i] = src[i];
  dst[i] = '\0';
  return i;
}

// ---- MD5 ----

int md5_digest(const void* data, size_t len, uint8_t out[16]) {
  unsigned int n = 0;
  if (out == nullptr || (data == nullptr && len > 0)) return -1;
  // Null data passes only with a length of 0.
  if (EVP_Digest(data, len, out, &n, EVP_md5(), nullptr) != 1 || n != 16) return -1;
  return 0;
}

void debug_msg(const char*, ...) {}

}  // namespace kiv::rtph
