/*
 * Registers a device account with two dynamic-DNS services over UDP and judges their answers. For
 * the first service, mosk_ddns_refresh fills a fixed-size request and, holding the lock in R(),
 * runs ddns_udp_open, ddns_send_msg and OnReceive in that order on one kept socket; those three
 * take no lock themselves. For the second, mosk_ddns2_build makes the request, and the register
 * and login calls each open a socket of their own, so they share no state with the first. An
 * answer counts only when its sender's address and port match a server of that service.
 */
#include "net/mosk_ddns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>

#include "base/console.h"
#include "base/unique_fd.h"
#include "net/ddns_settings.h"
#include "protocol/bytes.h"

namespace kiv::net {

namespace {

constexpr int kRefreshWaitMs = 3100;
constexpr int kRequestWaitMs = 1000;
constexpr int kRequestTries = 4;
constexpr int kLoginSends = 4;
constexpr size_t kUserField = 32;
constexpr size_t kPasswordField = 16;
constexpr size_t kHostMax = 127;
constexpr size_t kAnswerMax = 512;
constexpr size_t kAnswer2Max = 255;

// First IPv4 address of a host name, network byte order; 0 when none.
uint32_t resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return 0;
  const uint32_t a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(res);
  return a;
}

sockaddr_in make_addr(uint32_t a, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = a;
  sa.sin_port = htons(port);
  return sa;
}

UniqueFd udp_socket() { return UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)); }

// The monotonic clock keeps a deadline from moving when the system time is set.
int64_t now_ms() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until the socket is readable or the deadline (now_ms) has passed:
// 1 readable, 0 time-out, -1 error.
int wait_readable(int fd, int64_t deadline_ms) {
  for (;;) {
    // Worked out anew on each pass, so a signal that interrupts poll does not stretch the wait
    // past the deadline.
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

// The first service's socket and server, kept between its steps.
struct RefreshLink {
  std::mutex lock;  // one refresh at a time
  std::string host;
  uint16_t port = 0;
  UniqueFd fd;
  uint32_t srv_ip = 0;  // network byte order; 0 = not known
  int result = 0;       // the last answer's result byte
};

RefreshLink& R() {
  static RefreshLink r;
  return r;
}

// The second service's two destinations.
struct Destinations {
  sockaddr_in to[2];
  bool ok = false;
};

Destinations destinations() {
  Destinations d{};
  const ServiceAddr first = service_addr("KIV_MOSK_DDNS2_SERVER", kMoskDdns2Address, kMoskDdnsPort);
  // This lookup is handed the first one's host and port in the place where the first had the
  // built-in ones.
  const ServiceAddr second = service_addr("KIV_MOSK_DDNS2_SERVER2", first.host.c_str(), first.port);
  const uint32_t a = resolve(first.host), b = resolve(second.host);
  // Both names must resolve; with one missing, ok stays false and the callers send nothing.
  if (a == 0 || b == 0) return d;
  d.to[0] = make_addr(a, first.port);
  d.to[1] = make_addr(b, second.port);
  d.ok = true;
  return d;
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

}  // namespace

int ddns_udp_open(const char* host, uint16_t port) {
  RefreshLink& r = R();
  r.host = host ? std::string(host).substr(0, kHostMax) : std::string();
  r.port = port;
  r.result = 0;
  // Each open takes a new socket, so an answer still queued on the former one is not read as the
  // reply to this request.
  r.fd = udp_socket();
  if (!r.fd) {
    con_printf("fail to create the socket descriptor for DDNS client\n");
    return -1;
  }
  r.srv_ip = resolve(r.host);
  con_printf(r.srv_ip ? "he != NULL, g_SrvIP=%x\n" : "he == NULL, g_SrvIP=%x\n", unsigned(r.srv_ip));
  return 0;
}

int ddns_send_msg(const uint8_t* msg, size_t len) {
  RefreshLink& r = R();
  if (!r.fd) {
    r.fd = udp_socket();
    return -1;
  }
  // The server's address may have moved since the socket was opened.
  if (const uint32_t now = resolve(r.host)) r.srv_ip = now;
  if (r.srv_ip == 0) return 0;  // nowhere to send: counts as sent, no answer will come
  const sockaddr_in to = make_addr(r.srv_ip, r.port);
  if (::sendto(r.fd.get(), msg, len, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != ssize_t(len)) {
    char a[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &to.sin_addr, a, sizeof a);
    con_printf("fail to send ddns message to DDNS server (addr = %s, port = %u)\n", a, unsigned(r.port));
    r.fd = udp_socket();
    return -1;
  }
  return 0;
}

int OnReceive() {
  RefreshLink& r = R();
  if (!r.fd) return 0;
  const int w = wait_readable(r.fd.get(), now_ms() + kRefreshWaitMs);
  if (w < 0) {
    con_printf("fail to call select() for DDNS client\n");
    return 0;
  }
  if (w == 0) return 0;
  uint8_t ans[kAnswerMax];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  const ssize_t n = ::recvfrom(r.fd.get(), ans, sizeof ans, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    con_printf("fail to call recvfrom() for DDNS client: errno=%u\n", unsigned(errno));
    return 0;
  }
  // The one datagram read decides the call: a stranger's message ends it with 0, and the rest of
  // the 3.1 s is not waited.
  if (!same_peer(from, make_addr(r.srv_ip, r.port))) {
    con_printf("warning: the DDNS response from strange DDNS server (ip = %u, port = %u) has been received\n",
               unsigned(ntohl(from.sin_addr.s_addr)), unsigned(ntohs(from.sin_port)));
    return 0;
  }
  if (n < 6) return 0;
  r.result = ans[5];
  con_printf("pddnsmsg->res_refresh.result = %d\n", r.result);
  if (r.result != 1) return 0;
  con_printf("g_reqok==1\n");
  return 1;
}

int mosk_ddns_refresh(const char* user, size_t user_len, const char* password, size_t password_len,
                      const uint8_t value1[8], const uint8_t value2[8]) {
  if (user == nullptr || password == nullptr || value1 == nullptr || value2 == nullptr) return 0;
  // The request has room for 31 characters of user and 15 of password,
  // each with its zero; a longer account is not sent cut.
  if (user_len == 0 || user_len > kUserField || password_len == 0 || password_len > kPasswordField) return 0;
  // Starts as zeros, which fills the gaps at 21 to 132 and 165 to 168 and the tails of short
  // names.
  uint8_t req[kMoskRefreshSize] = {};
  proto::put_le32(req, 1);
  req[4] = 0x88;
  std::memcpy(req + 5, value1, 8);
  std::memcpy(req + 13, value2, 8);
  std::memcpy(req + 133, user, user_len);
  std::memcpy(req + 169, password, password_len);
  // Bytes 164 and 184, the last of each field, are forced to zero, so a 32-byte user without a
  // terminator loses its last character.
  req[133 + kUserField - 1] = 0;
  req[169 + kPasswordField - 1] = 0;

  // Held through the name lookup and the wait for the answer, because the steps share one socket
  // and result; a second caller waits here until the first is done.
  std::lock_guard<std::mutex> lk(R().lock);
  const ServiceAddr srv = service_addr("KIV_MOSK_DDNS_SERVER", kMoskDdnsDomain, kMoskDdnsPort);
  if (ddns_udp_open(srv.host.c_str(), srv.port) != 0) return 0;
  if (ddns_send_msg(req, sizeof req) != 0) return 0;
  return OnReceive();
}

// The header is eight bytes with the lengths at 2 to 5: a login with fields of 6 and 5 bytes
// starts 1, 4, 6, 5, 0, 0, 0, 0 and is 19 bytes long.
std::vector<uint8_t> mosk_ddns2_build(uint8_t operation, const MoskField* fields, size_t count) {
  // A fifth length would land on byte 6, which holds the register mark.
  if (count > 4) return {};
  std::vector<uint8_t> req = {1, operation, 0, 0, 0, 0, uint8_t(operation == MOSK_OP_REGISTER ? 1 : 0), 0};
  for (size_t i = 0; i < count; ++i) {
    if (fields[i].data == nullptr || fields[i].len == 0 || fields[i].len > kMoskFieldMax) return {};
    req[2 + i] = uint8_t(fields[i].len);
    req.insert(req.end(), fields[i].data, fields[i].data + fields[i].len);
  }
  return req;
}

int mosk_ddns2_request(const char* user, size_t user_len, const char* password, size_t password_len,
                       const uint8_t* value3, size_t len3, const uint8_t* value4, size_t len4) {
  const MoskField f[4] = {{reinterpret_cast<const uint8_t*>(user), user_len},
                          {reinterpret_cast<const uint8_t*>(password), password_len},
                          {value3, len3},
                          {value4, len4}};
  const std::vector<uint8_t> req = mosk_ddns2_build(MOSK_OP_REGISTER, f, 4);
  if (req.empty()) return 0;
  UniqueFd fd = udp_socket();
  if (!fd) return 0;
  const Destinations d = destinations();
  if (!d.ok) return 0;
  bool send_next = true;
  // Even tries use destination 0 and odd ones destination 1. A failed send uses up its try at
  // once, without waiting.
  for (int i = 0; i < kRequestTries; ++i) {
    if (send_next) {
      const sockaddr_in& to = d.to[i % 2];
      if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
          ssize_t(req.size()))
        continue;
    }
    send_next = true;
    const int64_t deadline = now_ms() + kRequestWaitMs;
    // Loops past strangers' datagrams under the one deadline set above, so they cannot lengthen
    // the try.
    for (;;) {
      if (wait_readable(fd.get(), deadline) <= 0) break;  // this try is used up
      uint8_t ans[kAnswer2Max];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = ::recvfrom(fd.get(), ans, sizeof ans, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) break;
      // Only the service's own destinations answer; anything else is not heard.
      if (!same_peer(from, d.to[0]) && !same_peer(from, d.to[1])) continue;
      if (n >= 4 && proto::get_le16(ans + 2) == 0) {
        // If try 0 gets such a message, try 1 only listens and try 2 sends to destination 0 again.
        send_next = false;  // not an answer yet: the next try waits without sending
        break;
      }
      if (n >= 6 && ans[0] == 1 && ans[1] == MOSK_OP_REGISTER && proto::get_le16(ans + 2) == 1)
        return proto::get_le16(ans + 4) == 0 ? 1 : 0;
      // Any other message from a destination ends the request as not accepted, without using the
      // tries left.
      return 0;
    }
  }
  return 0;
}

void mosk_ddns2_login(const char* user, size_t user_len, const char* password, size_t password_len) {
  const MoskField f[2] = {{reinterpret_cast<const uint8_t*>(user), user_len},
                          {reinterpret_cast<const uint8_t*>(password), password_len}};
  const std::vector<uint8_t> req = mosk_ddns2_build(MOSK_OP_LOGIN, f, 2);
  if (req.empty()) return;
  UniqueFd fd = udp_socket();
  if (!fd) return;
  const Destinations d = destinations();
  if (!d.ok) return;
  // Two sends go to each destination; a failed one is printed and the rest still go out.
  for (int i = 0; i < kLoginSends; ++i) {
    const sockaddr_in& to = d.to[i % 2];
    if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
        ssize_t(req.size()))
      con_printf("send fail\n");
  }
}

}  // namespace kiv::net
