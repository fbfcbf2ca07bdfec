#include "net/mosk_ddns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "base/console.h"
#include "base/unique_fd.h"
#include "net/ddns_settings.h"
#include "protocol/bytes.h"

namespace kiv::net {

namespace {

constexpr int kRefreshWaitMs = 3100;
constexpr int kRequestWaitMs = 1000;
constexpr int kRequestTries = 4;
constexpr size_t kUserField = 32;
constexpr size_t kPasswordField = 16;

struct Server {
  std::string host;
  uint16_t port = kMoskDdnsPort;
};

// The service's host and port: the setting, or "host:port" from the
// environment variable (tests).
Server server_of(const char* env, const char* host) {
  Server s{host, kMoskDdnsPort};
  const char* e = std::getenv(env);
  if (e == nullptr || *e == '\0') return s;
  std::string v(e);
  const size_t colon = v.rfind(':');
  if (colon == std::string::npos) {
    s.host = v;
    return s;
  }
  s.host = v.substr(0, colon);
  const long port = std::strtol(v.c_str() + colon + 1, nullptr, 10);
  if (port > 0 && port < 65536) s.port = uint16_t(port);
  return s;
}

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

// Waits up to `ms` for the socket to become readable: 1 readable, 0 time-out, -1 error.
int wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

}  // namespace

int mosk_ddns_refresh(const char* user, size_t user_len, const char* password, size_t password_len,
                      const uint8_t value1[8], const uint8_t value2[8]) {
  if (user == nullptr || password == nullptr || value1 == nullptr || value2 == nullptr) return 0;
  // The request has room for 31 characters of user and 15 of password,
  // each with its zero; a longer account is not sent cut.
  if (user_len == 0 || user_len > kUserField || password_len == 0 || password_len > kPasswordField) return 0;
  uint8_t req[kMoskRefreshSize] = {};
  proto::put_le32(req, 1);
  req[4] = 0x88;
  std::memcpy(req + 5, value1, 8);
  std::memcpy(req + 13, value2, 8);
  std::memcpy(req + 133, user, user_len);
  std::memcpy(req + 169, password, password_len);
  req[133 + kUserField - 1] = 0;
  req[169 + kPasswordField - 1] = 0;

  const Server srv = server_of("KIV_MOSK_DDNS_SERVER", kMoskDdnsDomain);
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    con_printf("fail to create the socket descriptor for DDNS client\n");
    return 0;
  }
  const uint32_t ip = resolve(srv.host);
  con_printf(ip ? "he != NULL, g_SrvIP=%x\n" : "he == NULL, g_SrvIP=%x\n", unsigned(ip));
  if (ip == 0) return 0;  // nothing to send to: no answer can come
  const sockaddr_in to = make_addr(ip, srv.port);
  if (::sendto(fd.get(), req, sizeof req, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      ssize_t(sizeof req)) {
    char a[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &to.sin_addr, a, sizeof a);
    con_printf("fail to send ddns message to DDNS server (addr = %s, port = %u)\n", a, unsigned(srv.port));
    return 0;
  }
  const int w = wait_readable(fd.get(), kRefreshWaitMs);
  if (w < 0) {
    con_printf("fail to call select() for DDNS client\n");
    return 0;
  }
  if (w == 0) return 0;
  uint8_t ans[512];
  sockaddr_in from{};
  socklen_t flen = sizeof from;
  const ssize_t n = ::recvfrom(fd.get(), ans, sizeof ans, 0, reinterpret_cast<sockaddr*>(&from), &flen);
  if (n < 0) {
    con_printf("fail to call recvfrom() for DDNS client: errno=%u\n", unsigned(errno));
    return 0;
  }
  if (from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port) {
    con_printf("warning: the DDNS response from strange DDNS server (ip = %u, port = %u) has been received\n",
               unsigned(ntohl(from.sin_addr.s_addr)), unsigned(ntohs(from.sin_port)));
    return 0;
  }
  if (n < 6) return 0;
  con_printf("pddnsmsg->res_refresh.result = %d\n", int(ans[5]));
  if (ans[5] != 1) return 0;
  con_printf("g_reqok==1\n");
  return 1;
}

int mosk_ddns2_request(const char* user, size_t user_len, const char* password, size_t password_len,
                       const uint8_t* value3, size_t len3, const uint8_t* value4, size_t len4) {
  const uint8_t* fields[4] = {reinterpret_cast<const uint8_t*>(user), reinterpret_cast<const uint8_t*>(password),
                              value3, value4};
  const size_t lens[4] = {user_len, password_len, len3, len4};
  std::vector<uint8_t> req = {1, 2, 0, 0, 0, 0, 1, 0};
  for (int i = 0; i < 4; ++i) {
    if (fields[i] == nullptr || lens[i] == 0 || lens[i] > kMoskFieldMax) return 0;
    req[size_t(2 + i)] = uint8_t(lens[i]);
    req.insert(req.end(), fields[i], fields[i] + lens[i]);
  }
  const Server srv = server_of("KIV_MOSK_DDNS2_SERVER", kMoskDdns2Address);
  const uint32_t ip = resolve(srv.host);
  if (ip == 0) return 0;
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return 0;
  // The service is kept as two destinations, tried in turn.
  const sockaddr_in dest[2] = {make_addr(ip, srv.port), make_addr(ip, srv.port)};
  bool send_next = true;
  for (int i = 0; i < kRequestTries; ++i) {
    if (send_next) {
      const sockaddr_in& to = dest[i % 2];
      if (::sendto(fd.get(), req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
          ssize_t(req.size()))
        continue;
    }
    send_next = true;
    if (wait_readable(fd.get(), kRequestWaitMs) <= 0) continue;
    uint8_t ans[255];
    const ssize_t n = ::recv(fd.get(), ans, sizeof ans, 0);
    if (n < 0) continue;
    if (n >= 4 && proto::get_le16(ans + 2) == 0) {
      send_next = false;  // not an answer yet: wait again without sending
      continue;
    }
    if (n >= 6 && ans[0] == 1 && ans[1] == 2 && proto::get_le16(ans + 2) == 1) return proto::get_le16(ans + 4) == 0;
    return 0;
  }
  return 0;
}

}  // namespace kiv::net
