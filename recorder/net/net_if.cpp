/*
 * Reads and changes interface addresses, hardware addresses and the default route. Address calls
 * build an interface record and pass it to if_request, which opens a socket for each request;
 * route changes become command lines for the tools server, and the gateway is read from the
 * routing table's text. Helpers in the unnamed namespace keep addresses in network byte order,
 * while net_addr_text and net_addr_parse exchange host order with their callers.
 */
#include "net/net_if.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "base/console.h"
#include "base/root.h"
#include "board/devices.h"
#include "board/netif.h"
#include "core/tools_client.h"

namespace kiv::net {

namespace {

constexpr int kRouteDelTimeoutMs = 10000;
constexpr int kRouteAddTimeoutMs = 5000;
constexpr int RET_ROUTE_ADD = -107;

void dotted_net(uint32_t net_order, char* out) {
  in_addr a{net_order};
  if (::inet_ntop(AF_INET, &a, out, kAddrTextSize) == nullptr) out[0] = '\0';
}

// inet_pton takes four decimal parts only, so a short form such as 10.1 is refused; net_order is
// written only on success.
bool parse_net(const char* text, uint32_t& net_order) {
  in_addr a;
  if (text == nullptr || ::inet_pton(AF_INET, text, &a) != 1) return false;
  net_order = a.s_addr;
  return true;
}

// One interface request on a socket of the board, as its programs make
// them. 0, or -1 with errno.
int if_request(unsigned long req, const char* ifname, uint8_t rec[board::kIfReqSize]) {
  // Callers build the record with an empty name when given null; the refusal happens here, with an
  // errno that con_perror can print.
  if (ifname == nullptr) {
    errno = ENODEV;
    return -1;
  }
  board::DevFd s(board::dev_socket(AF_INET, SOCK_DGRAM, 0));
  if (!s) return -1;
  return board::dev_ioctl(s.get(), req, rec, board::kIfReqSize);
}

int if_get_inet(unsigned long req, const char* ifname, uint32_t& net_order) {
  uint8_t r[board::kIfReqSize];
  board::ifreq_init(r, ifname ? ifname : "");
  if (if_request(req, ifname, r) != 0) return -1;
  if (!board::ifreq_get_inet(r, net_order)) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int if_set_inet(unsigned long req, const char* ifname, uint32_t net_order) {
  uint8_t r[board::kIfReqSize];
  board::ifreq_init(r, ifname ? ifname : "");
  board::ifreq_put_inet(r, net_order);
  return if_request(req, ifname, r);
}

// Interface and address words go into a tools-server command line: only
// names and dotted numbers are taken.
bool word_ok(const char* s) {
  // At most 31 characters, with no space and no punctuation but the dot, so a word cannot become
  // two in the command.
  if (s == nullptr || *s == '\0' || std::strlen(s) >= 32) return false;
  for (const char* p = s; *p; ++p) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

}  // namespace

void net_addr_text(uint32_t host_order, char out[kAddrTextSize]) { dotted_net(htonl(host_order), out); }

bool net_addr_parse(const char* text, uint32_t* host_order) {
  uint32_t n;
  if (!parse_net(text, n)) return false;
  *host_order = ntohl(n);
  return true;
}

int net_get_mac(const char* ifname, uint8_t mac[6]) {
  uint8_t r[board::kIfReqSize];
  board::ifreq_init(r, ifname ? ifname : "");
  std::array<uint8_t, 6> hw{};
  if (if_request(SIOCGIFHWADDR, ifname, r) != 0) {
    con_perror("SIOCGIFHWADDR");
    return -1;
  }
  // Only an Ethernet interface has a MAC address.
  if (board::ifreq_get_hw(r, hw) != board::kArphrdEther) {
    errno = ENODEV;
    con_perror("SIOCGIFHWADDR");
    return -1;
  }
  std::memcpy(mac, hw.data(), 6);
  return 0;
}

int net_set_mac(const char* ifname, const uint8_t mac[6]) {
  // Down, the new address, up again; a failing step leaves the interface as
  // far as it got (down).
  uint8_t r[board::kIfReqSize];
  board::ifreq_init(r, ifname ? ifname : "");
  if (if_request(SIOCGIFFLAGS, ifname, r) != 0) {
    con_perror("SIOCGIFFLAGS");
    return -1;
  }
  // Kept aside because the record is reused for the address; the last step writes these flags back
  // with the up bit set, even if the interface was down before.
  const uint16_t flags = board::ifreq_get_flags(r);
  board::ifreq_put_flags(r, static_cast<uint16_t>(flags & ~board::kIffUp));
  if (if_request(SIOCSIFFLAGS, ifname, r) != 0) {
    con_perror("if down");
    return -1;
  }
  std::array<uint8_t, 6> m;
  std::memcpy(m.data(), mac, 6);
  board::ifreq_put_hw(r, board::kArphrdEther, m);
  if (if_request(SIOCSIFHWADDR, ifname, r) != 0) {
    con_perror("SIOCSIFHWADDR");
    return -1;
  }
  board::ifreq_put_flags(r, static_cast<uint16_t>(flags | board::kIffUp));
  if (if_request(SIOCSIFFLAGS, ifname, r) != 0) {
    con_perror("if up");
    return -1;
  }
  return 0;
}

int net_set_ipaddr(const char* ifname, const char* addr, const char* netmask) {
  uint32_t a = 0, m = 0;
  if (!parse_net(addr, a)) {
    errno = EINVAL;
    con_perror("SIOCSIFADDR");
    return -1;
  }
  if (if_set_inet(SIOCSIFADDR, ifname, a) != 0) {
    con_perror("SIOCSIFADDR");
    return -1;
  }
  if (!parse_net(netmask, m)) {
    errno = EINVAL;
    con_perror("SIOCSIFNETMASK");
    return -1;
  }
  if (if_set_inet(SIOCSIFNETMASK, ifname, m) != 0) {
    con_perror("SIOCSIFNETMASK");
    return -1;
  }
  if (if_set_inet(SIOCSIFBRDADDR, ifname, a | ~m) != 0) {
    con_perror("SIOCSIFBRDADDR");
    return -1;
  }
  return 0;
}

int net_get_ipaddr(const char* ifname, char* addr, char* netmask, char* broadcast) {
  uint32_t a = 0, m = 0, b = 0;
  // All three must be read before anything is written, so on failure the caller's buffers stay as
  // they were.
  if (if_get_inet(SIOCGIFADDR, ifname, a) != 0 || if_get_inet(SIOCGIFNETMASK, ifname, m) != 0 ||
      if_get_inet(SIOCGIFBRDADDR, ifname, b) != 0) {
    con_perror("ioctl error");
    return -1;
  }
  if (addr) dotted_net(a, addr);
  if (netmask) dotted_net(m, netmask);
  if (broadcast) dotted_net(b, broadcast);
  return 0;
}

int net_del_default_gw(const char* ifname) {
  if (!word_ok(ifname)) return -101;
  char cmd[128];
  std::snprintf(cmd, sizeof cmd, "/bin/busybox route del default gw 0.0.0.0 dev %s", ifname);
  const int r = core::tools_exec(cmd, kRouteDelTimeoutMs, nullptr, 0, nullptr);
  // Another result, such as the command's own failure, counts as 0, so a missing default route
  // does not stop net_set_default_gw.
  return (r == -101 || r == -102 || r == -103) ? r : 0;
}

int net_set_default_gw(const char* ifname, const char* gateway) {
  // Also checks ifname, which is why only the gateway is checked below. By then the delete has
  // run, so -107 can leave no default route.
  const int d = net_del_default_gw(ifname);
  if (d != 0) return d;
  uint32_t g;
  if (!word_ok(gateway) || !parse_net(gateway, g)) return RET_ROUTE_ADD;
  // The longest line is 85 characters, from a 15-character gateway and a 31-character name, and
  // fits the buffer.
  char cmd[128];
  std::snprintf(cmd, sizeof cmd, "/bin/busybox route add default gw %s dev %s", gateway, ifname);
  return core::tools_exec(cmd, kRouteAddTimeoutMs, nullptr, 0, nullptr) == 0 ? 0 : RET_ROUTE_ADD;
}

int net_get_gateway(char* out) {
  std::ifstream f(root_path("/proc/net/route"));
  if (!f) {
    con_perror("Read From Socket Failed...");
    return -1;
  }
  std::string line;
  std::getline(f, line);  // header
  while (std::getline(f, line)) {
    char iface[32];
    unsigned dest, gw, flags, mask;
    int refcnt, use, metric;
    // Further columns on the line are ignored; a line that yields fewer than eight values is
    // skipped.
    if (std::sscanf(line.c_str(), "%31s %x %x %x %d %d %d %x", iface, &dest, &gw, &flags, &refcnt, &use, &metric,
                    &mask) != 8)
      continue;
    // The default route: destination 0.0.0.0 (compared as a number, so a
    // network such as 10.0.0.0 is not taken for it).
    if (dest == 0 && mask == 0) {
      // The table prints the network-order word as a hex number, so it needs no swap: 0101A8C0
      // read on a little-endian machine is 192.168.1.1.
      dotted_net(gw, out);
      return 0;
    }
  }
  return 0;
}

int net_link_state() { return 1; }

int ddns_device_id(char out[kAddrTextSize]) {
  uint8_t mac[6];
  if (net_get_mac("eth0", mac) != 0) return -1;
  // A MAC ending in 01:02:03 gives 66051, so the id is a66051; the largest, a16777215, fits the 16
  // bytes.
  const uint32_t v = (uint32_t(mac[3]) << 16) | (uint32_t(mac[4]) << 8) | mac[5];
  std::snprintf(out, kAddrTextSize, "a%u", v);
  return 0;
}

}  // namespace kiv::net
