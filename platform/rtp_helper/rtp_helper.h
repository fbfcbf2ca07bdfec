// The RTP helper library the RTSP server and its RTP sessions are written
// against: UDP sockets bound to a local port and aimed at one peer, a
// descriptor-set wrapper for select, NTP time from the system clock, a seeded
// random source, allocation and bounded string copies, MD5 (through
// OpenSSL's EVP interface) and a debug printer that prints nothing.
//
// A UDP socket here is connected to its peer: the kernel hands it only the
// peer's datagrams, so nobody else can feed a session reports or media.
// Sockets are non-blocking; a send that finds no room drops the datagram.
#pragma once

#include <sys/select.h>

#include <cstddef>
#include <cstdint>

namespace kiv::rtph {

// ---- UDP ----
struct socket_udp;

// A socket bound to `rx_port` on the local address `iface` (dotted text;
// null: every local address) and aimed at `addr`:`tx_port` (dotted IPv4
// text) with the given ttl (unicast hops, or multicast ttl for a group
// address). Null on failure (the reason through the debug printer).
socket_udp* udp_init_if(const char* addr, const char* iface, uint16_t rx_port, uint16_t tx_port, int ttl);
socket_udp* udp_init(const char* addr, uint16_t rx_port, uint16_t tx_port, int ttl);
void udp_exit(socket_udp* s);
// One datagram to the peer: bytes sent, or -1 (dropped).
int udp_send(socket_udp* s, const void* buf, int len);
// One waiting datagram into buf (longer ones are cut to buflen): its length,
// 0 when none waits, -1 on an error.
int udp_recv(socket_udp* s, void* buf, int buflen);
int udp_fd(const socket_udp* s);
uint16_t udp_rx_port(const socket_udp* s);

// ---- select ----
// Read and write sets for one select call. A descriptor that does not fit an
// fd_set is refused (false), never written past the set.
struct fd_sets {
  fd_set rd;
  fd_set wr;
  int max_fd = -1;
};
void udp_fd_zero(fd_sets* s);
bool udp_fd_set_read(fd_sets* s, int fd);
bool udp_fd_set_write(fd_sets* s, int fd);
bool udp_fd_isset_read(const fd_sets* s, int fd);
bool udp_fd_isset_write(const fd_sets* s, int fd);
// select over the sets for at most timeout_us (host time; a negative one
// waits without limit): the count of ready descriptors, 0 on time-out, -1 on
// an error (errno kept).
int udp_select(fd_sets* s, int64_t timeout_us);

// ---- time and randomness ----
// NTP time now: seconds since 1900 and a 32-bit fraction, from the system
// clock.
void ntp64_time(uint32_t* sec, uint32_t* frac);
// lrand48 seeded once per process from an MD5 digest of changing state
// (times, process and thread ids, addresses), so two sessions or two runs
// never start alike. Safe from any thread.
long lrand48_seeded();
// A double in [0, 1) from the same source.
double drand48_seeded();

// ---- memory and strings ----
// Null when the memory cannot be had (printed through the debug printer).
void* xmalloc(size_t n);
void xfree(void* p);
char* xstrdup(const char* s);
// Copies at most n - 1 bytes of src and always ends dst with a zero byte
// (n > 0). The length copied.
size_t strncpy_z(char* dst, const char* src, size_t n);

// ---- MD5 ----
// 0, or -1 when the digest could not be made.
int md5_digest(const void* data, size_t len, uint8_t out[16]);

// ---- diagnostics ----
// The library's debug printer: checks its format and prints nothing.
void debug_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kiv::rtph
