// The board's DDNS update clients and its UPnP client. They talk to the
// simulated internet kept in the root:
//
//   DDNS provider   "/board/net/ddns.accounts": one line per host an account
//                   may update, "<service> <user> <password> <host>"
//                   ('#' starts a comment line); "/board/net/ddns.hosts":
//                   the provider's records, "<host> <address>"
//
// The words of these files are read as the interpreter reads a command
// line: a word with blanks, quotes or a leading '#' is quoted ('...'), so
// every character of an account or host stands for itself.
//   router (UPnP)   "/board/net/upnp.map": "<protocol> <external port>
//                   <internal address> <internal port>"
//
// The update clients register the address of the interface they are given
// (sddns: ppp0 while it is up, else eth0). Their exit statuses: 1 updated,
// 6 the record already held the address, 2 the account was refused, 3 the
// host is not the account's, 4 bad arguments or configuration, 5 the
// interface has no address. noip2's "-C" (create its configuration
// "/usr/local/etc/no-ip2.conf") answers 0, or 2/3/4 as above.
//
// Each logs its arguments on the tools server's console, passwords masked.
#include <arpa/inet.h>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "board/netif.h"
#include "shell/interp.h"
#include "tools_server/commands.h"

namespace kiv::tools {

namespace {

using shell::Argv;
using shell::Io;

constexpr const char* kAccounts = "/board/net/ddns.accounts";
constexpr const char* kHosts = "/board/net/ddns.hosts";
constexpr const char* kUpnpMap = "/board/net/upnp.map";
constexpr const char* kNoipConf = "/usr/local/etc/no-ip2.conf";
constexpr const char* kMasked = "******";

enum : int {
  DDNS_UPDATED = 1,
  DDNS_BAD_AUTH = 2,
  DDNS_NO_HOST = 3,
  DDNS_USAGE = 4,
  DDNS_NO_ADDRESS = 5,
  DDNS_UNCHANGED = 6,
};

std::vector<std::vector<std::string>> lines_of(const std::string& target) {
  std::vector<std::vector<std::string>> out;
  std::string text;
  if (!read_file(target, text)) return out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    auto w = shell::split_words(line);
    if (w && !w->empty()) out.push_back(std::move(*w));
  }
  return out;
}

// A word as these files hold it: quoted when it must be.
std::string file_word(const std::string& w) {
  return w.empty() || w[0] == '#' || w.find_first_of(" \t'\"") != std::string::npos ? shell::quote_word(w) : w;
}

// "<name>: <argument> ...", the password shown as stars: the word after
// "-p", and the part after the first colon of the word after "-u" when it
// has one ("user:password").
void log_args(const Argv& a) {
  std::string line = a[0] + ":";
  for (size_t i = 1; i < a.size(); ++i) {
    std::string w = a[i];
    if (a[i - 1] == "-p") {
      w = kMasked;
    } else if (a[i - 1] == "-u") {
      const size_t colon = w.find(':');
      if (colon != std::string::npos) w = w.substr(0, colon + 1) + kMasked;
    }
    line += " " + w;
  }
  con_printf("%s\n", line.c_str());
}

// The provider's check: the account exists with this password and owns the
// host. 0, or the client's exit status.
int account_check(const std::string& service, const std::string& user, const std::string& password,
                  const std::string& host, Io& io) {
  bool account = false, owns = false;
  for (const auto& w : lines_of(kAccounts)) {
    if (w.size() < 4 || w[0] != service || w[1] != user || w[2] != password) continue;
    account = true;
    owns = owns || w[3] == host;
  }
  if (!account) {
    io.out += "badauth\n";
    return DDNS_BAD_AUTH;
  }
  if (!owns) {
    io.out += "nohost\n";
    return DDNS_NO_HOST;
  }
  return 0;
}

std::string joined(const std::vector<std::string>& w) {
  std::string s;
  for (size_t i = 0; i < w.size(); ++i) {
    if (i) s += ' ';
    s += file_word(w[i]);
  }
  return s + "\n";
}

int record_address(const std::string& host, uint32_t addr, Io& io) {
  const std::string text = board::netif_addr_text(addr);
  std::string out;
  bool found = false, same = false;
  for (const auto& w : lines_of(kHosts)) {
    if (w.size() >= 2 && w[0] == host) {
      found = true;
      same = w[1] == text;
      out += file_word(host) + " " + text + "\n";
    } else {
      out += joined(w);
    }
  }
  if (same) {
    io.out += "nochg " + text + "\n";
    return DDNS_UNCHANGED;
  }
  if (!found) out += file_word(host) + " " + text + "\n";
  if (!write_file(kHosts, out)) {
    io.err += "cannot write the provider's records\n";
    return DDNS_USAGE;
  }
  io.out += "good " + text + "\n";
  return DDNS_UPDATED;
}

// Checks the account, then records the interface's address for the host.
int update(const std::string& service, const std::string& user, const std::string& password, const std::string& host,
           const std::string& iface, Io& io) {
  board::NetIf n;
  if (!board::netif_get(iface, n) || n.addr == 0) {
    io.err += iface + ": no address\n";
    return DDNS_NO_ADDRESS;
  }
  if (const int r = account_check(service, user, password, host, io)) return r;
  return record_address(host, n.addr, io);
}

// ez-ipupdate -i IFACE -h HOST -S SERVICE -u USER:PASSWORD
int cmd_ez_ipupdate(const Argv& a, Io& io) {
  log_args(a);
  std::string iface, host, service, account;
  for (size_t i = 1; i < a.size(); ++i) {
    const bool has = i + 1 < a.size();
    if (a[i] == "-i" && has) iface = a[++i];
    else if (a[i] == "-h" && has) host = a[++i];
    else if (a[i] == "-S" && has) service = a[++i];
    else if (a[i] == "-u" && has) account = a[++i];
    else {
      io.err += "ez-ipupdate: bad argument " + a[i] + "\n";
      return DDNS_USAGE;
    }
  }
  const size_t colon = account.find(':');
  if (iface.empty() || host.empty() || service.empty() || colon == std::string::npos) {
    io.err += "usage: ez-ipupdate -i IFACE -h HOST -S SERVICE -u USER:PASSWORD\n";
    return DDNS_USAGE;
  }
  return update(service, account.substr(0, colon), account.substr(colon + 1), host, iface, io);
}

// noip2 -u USER -p PASSWORD -s HOST -C   (create the configuration)
// noip2 -I IFACE                         (update from it)
int cmd_noip2(const Argv& a, Io& io) {
  log_args(a);
  std::string user, password, host, iface;
  bool create = false;
  for (size_t i = 1; i < a.size(); ++i) {
    const bool has = i + 1 < a.size();
    if (a[i] == "-u" && has) user = a[++i];
    else if (a[i] == "-p" && has) password = a[++i];
    else if (a[i] == "-s" && has) host = a[++i];
    else if (a[i] == "-I" && has) iface = a[++i];
    else if (a[i] == "-C") create = true;
    else {
      io.err += "noip2: bad argument " + a[i] + "\n";
      return DDNS_USAGE;
    }
  }
  if (create) {
    if (user.empty() || password.empty() || host.empty()) {
      io.err += "noip2: -C needs -u, -p and -s\n";
      return DDNS_USAGE;
    }
    // The client asks the provider for the account's hosts before it saves them.
    if (const int r = account_check("noip", user, password, host, io)) return r;
    if (!write_file(kNoipConf, file_word(user) + " " + file_word(password) + " " + file_word(host) + "\n", 0600)) {
      io.err += "noip2: cannot write " + std::string(kNoipConf) + "\n";
      return DDNS_USAGE;
    }
    io.out += "New configuration file '" + std::string(kNoipConf) + "' created.\n";
    return 0;
  }
  if (iface.empty()) {
    io.err += "usage: noip2 -u USER -p PASSWORD -s HOST -C | noip2 -I IFACE\n";
    return DDNS_USAGE;
  }
  const auto conf = lines_of(kNoipConf);
  if (conf.empty() || conf[0].size() < 3) {
    io.err += "noip2: no configuration, run noip2 -C first\n";
    return DDNS_USAGE;
  }
  return update("noip", conf[0][0], conf[0][1], conf[0][2], iface, io);
}

// sddns CONFIG: four lines, the service's domain, user, password and host.
int cmd_sddns(const Argv& a, Io& io) {
  log_args(a);
  std::string text;
  if (a.size() != 2 || !read_file(a[1], text)) {
    io.err += "sddns: cannot read the configuration\n";
    return DDNS_USAGE;
  }
  std::istringstream in(text);
  std::vector<std::string> l;
  for (std::string line; std::getline(in, line) && l.size() < 4;) l.push_back(line);
  if (l.size() < 4 || l[1].empty() || l[3].empty()) {
    io.err += "sddns: incomplete configuration\n";
    return DDNS_USAGE;
  }
  board::NetIf ppp0;
  const std::string iface = board::netif_get("ppp0", ppp0) ? "ppp0" : "eth0";
  return update("sddns", l[1], l[2], l[3], iface, io);
}

// upnpc-static -a ADDRESS EXTERNAL INTERNAL PROTOCOL | -d EXTERNAL PROTOCOL
int cmd_upnpc(const Argv& a, Io& io) {
  log_args(a);
  auto port_ok = [](const std::string& s) {
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    return !s.empty() && *end == '\0' && v > 0 && v < 65536;
  };
  auto proto_ok = [](const std::string& s) { return s == "TCP" || s == "UDP"; };
  std::string out;
  bool found = false;
  if (a.size() == 6 && a[1] == "-a") {
    in_addr x;
    if (::inet_pton(AF_INET, a[2].c_str(), &x) != 1 || !port_ok(a[3]) || !port_ok(a[4]) || !proto_ok(a[5])) {
      io.err += "upnpc-static: bad mapping\n";
      return 1;
    }
    for (const auto& w : lines_of(kUpnpMap)) {
      if (w.size() >= 4 && w[0] == a[5] && w[1] == a[3]) continue;  // replaced
      out += joined(w);
    }
    out += a[5] + " " + a[3] + " " + a[2] + " " + a[4] + "\n";
    if (!write_file(kUpnpMap, out)) return 1;
    io.out += "external :" + a[3] + " " + a[5] + " is redirected to internal " + a[2] + ":" + a[4] + "\n";
    return 0;
  }
  if (a.size() == 4 && a[1] == "-d" && port_ok(a[2]) && proto_ok(a[3])) {
    for (const auto& w : lines_of(kUpnpMap)) {
      if (w.size() >= 4 && w[0] == a[3] && w[1] == a[2]) {
        found = true;
        continue;
      }
      out += joined(w);
    }
    if (!found) {
      io.err += "UPNP_DeletePortMapping() failed with code : 714 (NoSuchEntryInArray)\n";
      return 1;
    }
    if (!write_file(kUpnpMap, out)) return 1;
    io.out += "UPNP_DeletePortMapping() returned : 0\n";
    return 0;
  }
  io.err += "usage: upnpc-static -a ADDRESS EXTERNAL INTERNAL PROTOCOL | -d EXTERNAL PROTOCOL\n";
  return 1;
}

}  // namespace

void install_net_commands() {
  shell::register_command("ez-ipupdate", cmd_ez_ipupdate);
  shell::register_command("noip2", cmd_noip2);
  shell::register_command("sddns", cmd_sddns);
  shell::register_command("upnpc-static", cmd_upnpc);
}

}  // namespace kiv::tools
