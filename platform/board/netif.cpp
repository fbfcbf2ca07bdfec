/*
 * Stores eth0's settings as a text file under the root and translates 32-byte interface requests
 * to and from it. A request enters NetIfSocket::ioctl, which reads through netif_get or calls a
 * setter; the setters pass a small lambda to change, which locks, reads the record, edits it and
 * writes it back whole. Readers take no lock, because the file is replaced by a rename. ppp0 is
 * read from its own file and cannot be set here. The eth0 file must exist first, which
 * netif_first_start sees to, or requests for it end in ENODEV.
 */
#include "board/netif.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/root.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "protocol/bytes.h"

namespace kiv::board {

namespace {

constexpr const char* kEth0 = "/board/net/eth0.if";
constexpr const char* kPpp0 = "/board/net/ppp0";

// inet_pton already gives network byte order, so the value is stored unswapped. On bad text `out`
// keeps its value, which is why a damaged line in the eth0 file reads as address 0.
bool parse_addr(const std::string& text, uint32_t& out) {
  in_addr x;
  if (::inet_pton(AF_INET, text.c_str(), &x) != 1) return false;
  out = x.s_addr;
  return true;
}

bool parse_mac(const std::string& text, std::array<uint8_t, 6>& out) {
  unsigned v[6];
  char extra;
  // The trailing %c catches extra text: "02:4b:49:56:81:81x" converts seven items, not six, and is
  // refused.
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &extra) != 6)
    return false;
  for (int i = 0; i < 6; ++i) {
    // %x has no width limit, so a group such as "100" arrives here as 256.
    if (v[i] > 255) return false;
    out[size_t(i)] = uint8_t(v[i]);
  }
  return true;
}

// The keys and the one-word values must stay in step with read_eth0, which splits the text at
// white space.
std::string format(const NetIf& n) {
  char mac[32];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", n.mac[0], n.mac[1], n.mac[2], n.mac[3], n.mac[4],
                n.mac[5]);
  return "addr " + netif_addr_text(n.addr) + "\nnetmask " + netif_addr_text(n.netmask) + "\nbroadcast " +
         netif_addr_text(n.broadcast) +
         "\nmac " + mac + "\nup " + (n.up ? "1" : "0") + "\n";
}

// Starts from a cleared record, so a key absent from the file reads as zero or down, and unknown
// keys are skipped. False means that the file could not be opened.
bool read_eth0(NetIf& n) {
  std::ifstream f(root_path(kEth0));
  if (!f) return false;
  n = NetIf{};
  n.name = "eth0";
  std::string key, value;
  while (f >> key >> value) {
    if (key == "addr") parse_addr(value, n.addr);
    else if (key == "netmask") parse_addr(value, n.netmask);
    else if (key == "broadcast") parse_addr(value, n.broadcast);
    else if (key == "mac") parse_mac(value, n.mac);
    else if (key == "up") n.up = value == "1";
  }
  return true;
}

// Writes a complete new file beside the old one and renames it over, so a reader sees either the
// old record or the new one, not a half-written one. The inner block closes the stream before the
// rename.
bool write_eth0(const NetIf& n) {
  const std::string host = root_path(kEth0);
  const std::string tmp = host + ".new";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << format(n);
    // The flush brings out a write error, such as a full disk, while the old record is still in
    // place.
    if (!f.flush()) return false;
  }
  return ::rename(tmp.c_str(), host.c_str()) == 0;
}

// One change of eth0's record, under a lock shared by both processes. The
// change returns 0, or an errno value that refuses it.
template <class F>
int change(const std::string& name, F&& f) {
  // ppp0 gets EINVAL whether or not its link is up; any other name gets ENODEV.
  if (name != "eth0") {
    errno = name == "ppp0" ? EINVAL : ENODEV;
    return -1;
  }
  // The lock has a file of its own because each write replaces eth0.if, and a lock on that file
  // would stay with the replaced one. Each call opens the lock file anew, so flock also keeps
  // threads of one process apart.
  UniqueFd lock(::open(root_path("/board/net/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (lock) ::flock(lock.get(), LOCK_EX);
  NetIf n;
  if (!read_eth0(n)) {
    errno = ENODEV;
    return -1;
  }
  // A refusal leaves before the write, so the stored record stays as it was.
  if (const int refused = f(n)) {
    errno = refused;
    return -1;
  }
  if (!write_eth0(n)) {
    errno = EIO;
    return -1;
  }
  return 0;
}

// Interface requests on the board's socket.
class NetIfSocket : public Device {
 public:
  // The descriptor only gives the caller something to hold: requests carry the interface name
  // themselves, and ioctl ignores the descriptor.
  int open(int) override { return make_event_fd(); }
  int ioctl(int, unsigned long req, void* arg, size_t size) override {
    if (arg == nullptr || size != kIfReqSize) {
      errno = EINVAL;
      return -1;
    }
    auto* r = static_cast<uint8_t*>(arg);
    const std::string name = ifreq_name(r);
    NetIf n;
    uint32_t a = 0;
    switch (req) {
      case SIOCGIFADDR:
      case SIOCGIFNETMASK:
      case SIOCGIFBRDADDR:
        if (!netif_get(name, n)) return -1;
        ifreq_put_inet(r, req == SIOCGIFADDR ? n.addr : req == SIOCGIFNETMASK ? n.netmask : n.broadcast);
        return 0;
      case SIOCSIFADDR:
      case SIOCSIFNETMASK:
      case SIOCSIFBRDADDR:
        // The three setters share this decoding; a record whose family is not AF_INET is refused
        // before any file is touched.
        if (!ifreq_get_inet(r, a)) {
          errno = EINVAL;
          return -1;
        }
        if (req == SIOCSIFADDR) return netif_set_addr(name, a);
        if (req == SIOCSIFNETMASK) return netif_set_netmask(name, a);
        return netif_set_broadcast(name, a);
      case SIOCGIFHWADDR:
        if (!netif_get(name, n)) return -1;
        // For ppp0 the address bytes are zero, as netif_get clears them; the family tells the
        // caller which kind of link it is.
        ifreq_put_hw(r, name == "ppp0" ? kArphrdPpp : kArphrdEther, n.mac);
        return 0;
      case SIOCSIFHWADDR: {
        std::array<uint8_t, 6> hw{};
        if (ifreq_get_hw(r, hw) != kArphrdEther) {
          errno = EINVAL;
          return -1;
        }
        return netif_set_mac(name, hw);
      }
      case SIOCGIFFLAGS:
        if (!netif_get(name, n)) return -1;
        // Running simply follows up, so the flags are 0x41 or 0.
        ifreq_put_flags(r, static_cast<uint16_t>(n.up ? kIffUp | kIffRunning : 0));
        return 0;
      case SIOCSIFFLAGS:
        // Only the up bit is taken from the caller; the other flags are ignored without an error.
        return netif_set_up(name, (ifreq_get_flags(r) & kIffUp) != 0);
      default:
        errno = EINVAL;
        return -1;
    }
  }
};

}  // namespace

void netif_add_device() { add_device(kInetSocketDevice, std::make_shared<NetIfSocket>()); }

void ifreq_init(uint8_t r[kIfReqSize], const std::string& name) {
  std::memset(r, 0, kIfReqSize);
  // Copying at most 15 characters leaves the last byte of the 16-byte name zero, so the name stays
  // terminated.
  std::memcpy(r, name.data(), std::min<size_t>(name.size(), 15));
}

std::string ifreq_name(const uint8_t r[kIfReqSize]) {
  return std::string(reinterpret_cast<const char*>(r), strnlen(reinterpret_cast<const char*>(r), 15));
}

void ifreq_put_inet(uint8_t r[kIfReqSize], uint32_t addr) {
  std::memset(r + 16, 0, 16);
  proto::put_le16(r + 16, AF_INET);
  std::memcpy(r + 20, &addr, 4);  // already in network byte order
}

bool ifreq_get_inet(const uint8_t r[kIfReqSize], uint32_t& addr) {
  if (proto::get_le16(r + 16) != AF_INET) return false;
  std::memcpy(&addr, r + 20, 4);
  return true;
}

void ifreq_put_hw(uint8_t r[kIfReqSize], uint16_t family, const std::array<uint8_t, 6>& hw) {
  std::memset(r + 16, 0, 16);
  proto::put_le16(r + 16, family);
  // A hardware address follows the family directly at 18, whereas an AF_INET address sits at 20,
  // behind the port.
  std::memcpy(r + 18, hw.data(), hw.size());
}

void ifreq_put_flags(uint8_t r[kIfReqSize], uint16_t flags) {
  std::memset(r + 16, 0, 16);
  proto::put_le16(r + 16, flags);
}

uint16_t ifreq_get_flags(const uint8_t r[kIfReqSize]) { return proto::get_le16(r + 16); }

uint16_t ifreq_get_hw(const uint8_t r[kIfReqSize], std::array<uint8_t, 6>& hw) {
  std::memcpy(hw.data(), r + 18, hw.size());
  return proto::get_le16(r + 16);
}

// Safe to repeat at each start: files that exist are left alone, so settings made later survive.
// The directories come first because the files and eth0's lock are created in them.
int netif_first_start() {
  if (make_dirs(root_path("/board/net")) != 0 || make_dirs(root_path("/etc/ppp")) != 0) return -1;
  // The PPPoE client's stock configuration and empty secrets, as the
  // board's file system ships them.
  static constexpr const char* kPppoeConf =
      "# PPPoE client configuration\n"
      "\n"
      "# Ethernet card connected to the DSL modem\n"
      "ETH='eth0'\n"
      "# PPPoE user name\n"
      "USER=''\n"
      "# Bring the link up on demand (no: keep it up)\n"
      "DEMAND=no\n"
      "# DNS: SERVER takes the peer's name servers, SPECIFY uses DNS1 and DNS2\n"
      "DNSTYPE=SERVER\n"
      "PEERDNS=yes\n"
      "DNS1=\n"
      "DNS2=\n"
      "# Make the PPP link the default route\n"
      "DEFAULTROUTE=yes\n"
      "CONNECT_TIMEOUT=30\n"
      "CONNECT_POLL=2\n"
      "ACNAME=\n"
      "SERVICENAME=\n"
      "PIDFILE=/var/run/pppoe.pid\n"
      "SYNCHRONOUS=no\n"
      "CLAMPMSS=1412\n"
      "LCP_INTERVAL=20\n"
      "LCP_FAILURE=3\n"
      "PPPOE_TIMEOUT=80\n"
      "FIREWALL=NONE\n";
  static constexpr const char* kPapSecrets = "# Secrets for authentication using PAP\n# client\tserver\tsecret\n";
  static constexpr const char* kChapSecrets = "# Secrets for authentication using CHAP\n# client\tserver\tsecret\n";
  struct Stock {
    const char* target;
    const char* text;
    mode_t mode;
  };
  for (const Stock& f : {Stock{"/etc/ppp/pppoe.conf", kPppoeConf, 0644},
                         Stock{"/etc/ppp/pap-secrets", kPapSecrets, 0600},
                         Stock{"/etc/ppp/chap-secrets", kChapSecrets, 0600}}) {
    const std::string host = root_path(f.target);
    if (::access(host.c_str(), F_OK) == 0) continue;
    // O_EXCL lets just one process create and fill the file. The mode is given at creation, so the
    // secrets files are at no moment open to other users.
    UniqueFd fd(::open(host.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, f.mode));
    if (!fd) continue;  // made meanwhile by the other process
    const size_t n = std::strlen(f.text);
    if (::write(fd.get(), f.text, n) != ssize_t(n)) return -1;
  }
  // An existing eth0 record ends the work here; the defaults below are for a fresh root.
  if (::access(root_path(kEth0).c_str(), F_OK) == 0) return 0;
  NetIf n;
  n.name = "eth0";
  parse_addr("192.168.0.111", n.addr);
  parse_addr("255.255.255.0", n.netmask);
  parse_addr("192.168.0.255", n.broadcast);
  n.mac = kBoardMac;
  n.up = true;
  return write_eth0(n) ? 0 : -1;
}

bool netif_get(const std::string& name, NetIf& out) {
  if (name == "eth0") {
    if (read_eth0(out)) return true;
  } else if (name == "ppp0") {
    std::ifstream f(root_path(kPpp0));
    std::string addr;
    // ppp0 counts as present only while its file starts with a valid address; an empty or damaged
    // file reads as a missing interface.
    if (f >> addr && parse_addr(addr, out.addr)) {
      out.name = "ppp0";
      // A point-to-point link has a single-host mask and no broadcast address. All ones reads the
      // same in either byte order.
      out.netmask = 0xFFFFFFFFu;
      out.broadcast = 0;
      out.mac = {};
      out.up = true;
      return true;
    }
  }
  // Reached for an unknown name, a missing eth0 file and a ppp0 that is down alike.
  errno = ENODEV;
  return false;
}

// Like the setters below, this edits one field inside change, so the other fields keep what
// another process last stored.
int netif_set_addr(const std::string& name, uint32_t addr) {
  return change(name, [&](NetIf& n) {
    n.addr = addr;
    return 0;
  });
}
int netif_set_netmask(const std::string& name, uint32_t netmask) {
  return change(name, [&](NetIf& n) {
    n.netmask = netmask;
    return 0;
  });
}
int netif_set_broadcast(const std::string& name, uint32_t broadcast) {
  return change(name, [&](NetIf& n) {
    n.broadcast = broadcast;
    return 0;
  });
}
// To replace the address, call netif_set_up with false, then this, then netif_set_up with true.
int netif_set_mac(const std::string& name, const std::array<uint8_t, 6>& mac) {
  return change(name, [&](NetIf& n) {
    // As the Ethernet driver: the address changes only while the interface
    // is down, and never to a multicast or an all-zero address.
    if (n.up) return EBUSY;
    // The lowest bit of the first byte marks a multicast address: 0x01 is refused, while
    // kBoardMac's 0x02 passes.
    if ((mac[0] & 1) != 0 || mac == std::array<uint8_t, 6>{}) return EADDRNOTAVAIL;
    n.mac = mac;
    return 0;
  });
}
std::string netif_addr_text(uint32_t addr) {
  char buf[INET_ADDRSTRLEN];
  in_addr x{addr};
  ::inet_ntop(AF_INET, &x, buf, sizeof buf);
  return buf;
}

int netif_set_up(const std::string& name, bool up) {
  return change(name, [&](NetIf& n) {
    n.up = up;
    return 0;
  });
}

}  // namespace kiv::board
