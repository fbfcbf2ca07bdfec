/*
 * Runs one control thread that polls a listening socket, unnamed connections and the two named
 * clients. Command words only set countdowns, dial_left and ddns_left, which the loop works off at
 * one attempt a pass; UPnP words and hang-ups are carried out at once. A dial's outcome is kept
 * until the next pass, where waiting commands are looked at first and may cancel it. Tools are run
 * on this same thread, so words queue up in the sockets meanwhile. The thread's state has no lock:
 * pppoe_ddns_start() sets it before the thread exists, and pppoe_ddns_stop() clears the
 * connections after joining it.
 */
#include "net/pppoe_ddns.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/unique_fd.h"
#include "core/config_store.h"
#include "core/tools_client.h"
#include "net/ddns_files.h"
#include "net/ddns_http.h"
#include "net/ddns_settings.h"
#include "net/link_files.h"
#include "net/mosk_ddns.h"
#include "net/net_if.h"
#include "net/net_src/net_tcp.h"
#include "net/net_state.h"
#include "protocol/bytes.h"
#include "protocol/ddns_names.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/return_codes.h"
#include "shell/interp.h"

namespace kiv::net {

namespace {

using proto::cfg_net_param_t;

// The longest sleep of an idle pass, and so also the longest gap between two retries and the delay
// before a stop is noticed when no tool is running.
constexpr int kLoopWaitMs = 500;
constexpr int kDdnsToolTimeoutMs = 100000;
constexpr int kPppoeToolTimeoutMs = 100000;
constexpr int kUpnpToolTimeoutMs = 1000000;
constexpr int kUpnpPauseMs = 100;
constexpr int kStopTries = 100;
constexpr int kStopPauseMs = 10;
constexpr int kIdWaitMs = 2000;
constexpr size_t kPendingMax = 4;
constexpr size_t kWordsKept = 64;
constexpr uint16_t kDefaultMobilePort = 8888;

constexpr const char* kPppoeStatus = "/usr/sbin/pppoe-status";
constexpr const char* kPppoeStart = "/usr/sbin/pppoe-start";
constexpr const char* kPppoeStop = "/usr/sbin/pppoe-stop";

// One command connection: its socket, a word in the making, words read.
struct Client {
  UniqueFd fd;
  // A read may end inside a word: its first bytes wait here, `have` of them, for the next read.
  uint8_t part[4] = {};
  size_t have = 0;
  std::deque<uint32_t> words;
  int64_t deadline_ms = 0;  // a new connection must name itself by then

  // Neither a half word nor a command not yet carried out outlives its socket.
  void close() {
    fd.reset();
    have = 0;
    words.clear();
  }
};

// Reads what waits on a client without blocking. false when the peer has
// closed or the connection failed.
bool pull_words(Client& c) {
  uint8_t buf[256];
  for (;;) {
    const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // An empty socket is the normal way out of the loop and counts as alive; other errors end the
    // connection.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      c.part[c.have++] = buf[i];
      if (c.have == 4) {
        // Only the last words can count: a flood keeps the latest ones.
        if (c.words.size() >= kWordsKept) c.words.pop_front();
        // Words are little-endian: 04 00 00 00 gives 4. Had six bytes come, one word would be
        // queued and two bytes kept in `part`.
        c.words.push_back(proto::get_le32(c.part));
        c.have = 0;
      }
    }
  }
}

struct Proc {
  UniqueFd listen_fd;
  std::vector<Client> pending;  // connected, id not read yet
  Client pppoe, ddns;
  std::thread thread;
  std::atomic<bool> stop{false};

  // The thread's state.
  int dial_left = 0;
  // 0 connected, -1 failed; it means something only while result_pending is set.
  int last_result = 0;
  bool result_pending = false;
  // Stays set through failed attempts, so the menu program hears of each one, until the dial
  // succeeds or its last attempt fails.
  bool report_wanted = false;
  // Chooses the interface of a DDNS update: ppp0 when true, else eth0.
  bool pppoe_up = false;
  int ddns_left = 0;
};

Proc& P() {
  static Proc p;
  return p;
}

// The section is reset before the read. The callers here ignore the result and go on with whatever
// the section then holds.
bool read_section(cfg_net_param_t& n) {
  n = cfg_net_param_t{};
  return core::cfg_get_net_param(&n) == 0;
}

std::string dotted(uint32_t host_order) {
  char t[kAddrTextSize];
  net_addr_text(host_order, t);
  return t;
}

uint16_t mobile_port_of(const cfg_net_param_t& n) { return n.mobilePort ? n.mobilePort : kDefaultMobilePort; }

// A MAIN_CMD_PPPOE reply for the menu program.
void send_pppoe_reply(uint32_t code, const uint32_t* addr) {
  // Sized for the longer form: 24 bytes with an address, while a null address sends the 20-byte
  // head alone with cbSize 0.
  uint8_t msg[proto::kNetCmdHeadSize + 4];
  proto::net_cmd_head_t h;
  h.cmdTag = proto::MAIN_CMD_PPPOE;
  h.operateType = 0x8000;
  h.cmdReturnCode = code;
  h.cbSize = addr ? 4 : 0;
  proto::net_cmd_head_encode(h, msg);
  if (addr) proto::put_le32(msg + proto::kNetCmdHeadSize, *addr);
  net_menu_reply(msg, proto::kNetCmdHeadSize + h.cbSize);
}

// eth0's default route through the configured gateway.
void restore_eth0_route(const cfg_net_param_t& n) {
  const std::string gw = dotted(n.gateway);
  con_printf("IPGateway = %u, IPGateway = %s\n", unsigned(n.gateway), gw.c_str());
  net_set_default_gw("eth0", gw.c_str());
}

// ---- UPnP ---------------------------------------------------------------------------------

void upnp_map(bool on) {
  // Each port is mapped to the same number outside. The tool's results are not looked at, so a
  // port that fails does not keep the next from being tried, and the control thread serves nothing
  // else until all three calls are done.
  cfg_net_param_t n;
  read_section(n);
  const uint16_t ports[3] = {n.httpPort, n.cmdPort, mobile_port_of(n)};
  const std::string addr = dotted(n.ip);
  if (on) clk::sleep_ms(kUpnpPauseMs);
  for (int i = 0; i < 3; ++i) {
    if (i > 0) clk::sleep_ms(kUpnpPauseMs);
    char cmd[128];
    if (on) std::snprintf(cmd, sizeof cmd, "/bin/upnpc-static -a %s %d %d TCP", addr.c_str(), ports[i], ports[i]);
    else std::snprintf(cmd, sizeof cmd, "/bin/upnpc-static -d %d TCP", ports[i]);
    core::tools_exec(cmd, kUpnpToolTimeoutMs, nullptr, 0, nullptr);
  }
  if (on) con_printf("ttttttttttttttttttttttttttttt\n");
}

// ---- the connections --------------------------------------------------------------------

void accept_client(Proc& p) {
  con_printf("listen_fd set\n");
  UniqueFd fd(serv_accept(p.listen_fd.get(), nullptr));
  if (!fd) {
    con_perror("accept client fail");
    return;
  }
  // With four connections still unnamed the new one is dropped as `fd` leaves scope. It has to be
  // accepted first, since a connection left in the queue would wake poll() again at once.
  if (p.pending.size() >= kPendingMax) {
    con_printf("read id from client fail\n");
    return;
  }
  Client c;
  c.fd = std::move(fd);
  c.deadline_ms = clk::monotonic_ms() + kIdWaitMs;
  p.pending.push_back(std::move(c));
}

// A new connection names itself with its first word; one that closes, is
// slow or sends another id is dropped.
void serve_pending(Proc& p, size_t i) {
  // `c` refers into the vector, so each erase below has to come after its last use.
  Client& c = p.pending[i];
  const bool alive = pull_words(c);
  // Words are looked at before the connection's state: a peer that sent its id and closed at once
  // still gets its slot.
  if (c.words.empty()) {
    if (!alive || clk::monotonic_ms() > c.deadline_ms) {
      con_printf("read id from client fail\n");
      p.pending.erase(p.pending.begin() + long(i));
    }
    return;
  }
  const uint32_t id = c.words.front();
  c.words.pop_front();
  Client* slot = nullptr;
  if (id == PPPOE_CLIENT_ID) {
    con_printf("echo pppoe get client id\n");
    slot = &p.pppoe;
  } else if (id == DDNS_CLIENT_ID) {
    con_printf("echo ddns get client id\n");
    slot = &p.ddns;
  } else {
    con_printf("strange msg\n");
  }
  // The newest connection with an id replaces the one before it. Words that followed the id move
  // along and can be carried out in this same pass.
  if (slot) {
    *slot = std::move(c);
    slot->deadline_ms = 0;
  }
  p.pending.erase(p.pending.begin() + long(i));
}

// ---- PPPoE ------------------------------------------------------------------------------

void pppoe_command(Proc& p) {
  if (p.pppoe.words.empty()) return;
  // A dial and a hang-up waiting together come out as the hang-up alone.
  const uint32_t cmd = p.pppoe.words.back();  // the last word waiting counts
  p.pppoe.words.clear();
  if (cmd == PPPOE_CMD_DIAL_REPORT || cmd == PPPOE_CMD_DIAL) {
    // The dial uses the account stored now, which may have changed since
    // the files were last written.
    cfg_net_param_t n;
    read_section(n);
    const std::string user(proto::text_of(n.pppoeUser)), password(proto::text_of(n.pppoePassword));
    // The account files have to be written before the dial is allowed. If either step fails, no
    // attempt is made: dial_left 0 with a pending -1 lets pppoe_result() report the final failure
    // in this same pass.
    if (pppoe_write_conf(user.c_str(), password.c_str()) == 0 && start_pppoe_dial() == 0) {
      p.dial_left = kPppoeDialAttempts;
      // An outcome left from an earlier dial must not be counted against the new one.
      p.result_pending = false;
    } else {
      p.dial_left = 0;
      p.last_result = -1;
      p.result_pending = true;
    }
    if (cmd == PPPOE_CMD_DIAL_REPORT) p.report_wanted = true;
    con_printf("pppoe cmd dial start\n");
  } else if (cmd == PPPOE_CMD_HANGUP) {
    // Clearing the pending result and the countdown below keeps an outcome that came in before the
    // hang-up from being reported, and further attempts from starting.
    proc_pppoe_control_stop();
    con_printf("pppoe cmd dial stop\n");
    p.result_pending = false;
    p.dial_left = 0;
    p.pppoe_up = false;
  } else {
    con_printf("pppoe cmd error\n");
  }
}

void pppoe_result(Proc& p) {
  if (!p.result_pending) return;
  p.result_pending = false;
  if (p.last_result != 0) {
    // dial_left was already lowered for the attempt being judged. With three attempts, the first
    // two failures leave 2 and 1 and report dialing; the third leaves 0 and reports failed.
    const uint32_t code = p.dial_left > 0 ? proto::PPPOE_RET_DIALING : proto::PPPOE_RET_FAILED;
    if (p.dial_left == 0) {
      cfg_net_param_t n;
      // Each attempt takes eth0's default route away, so it is given back once no further attempt
      // will come.
      read_section(n);
      restore_eth0_route(n);
    }
    if (p.report_wanted) {
      send_pppoe_reply(code, nullptr);
      if (code == proto::PPPOE_RET_FAILED) p.report_wanted = false;
    }
    return;
  }
  char addr[kAddrTextSize] = {}, mask[kAddrTextSize] = {};
  net_get_ipaddr("ppp0", addr, mask, nullptr);
  con_printf("ppp0 : ipaddr=%s, ipmask=%s\n", addr, mask);
  if (p.report_wanted) {
    uint32_t a = 0;
    net_addr_parse(addr, &a);
    send_pppoe_reply(0, &a);
    p.report_wanted = false;
  }
  // The link may have brought a new public address, so the DDNS registration is checked at once:
  // ddns_attempt() runs later in this pass and already sees pppoe_up.
  p.ddns_left = kDdnsStartAttempts;
  // The attempts left over after a success are cancelled.
  p.dial_left = 0;
  p.pppoe_up = true;
}

// ---- DDNS -------------------------------------------------------------------------------

void ddns_command(Proc& p) {
  // At most one command takes effect per pass. With 3, 5, 6 waiting, the 3 is skipped, the 5 sets
  // five attempts, and the 6 stays queued for the next pass, which does not sleep. UPnP words are
  // not merged.
  while (!p.ddns.words.empty()) {
    const uint32_t cmd = p.ddns.words.front();
    p.ddns.words.pop_front();
    if (cmd == DDNS_CMD_REFRESH || cmd == DDNS_CMD_START) {
      // Refresh and start commands waiting together: the last one counts.
      if (!p.ddns.words.empty() &&
          (p.ddns.words.front() == DDNS_CMD_REFRESH || p.ddns.words.front() == DDNS_CMD_START))
        continue;
      if (cmd == DDNS_CMD_REFRESH) {
        con_printf("ddns refresh cmd\n");
        p.ddns_left = 1;
      } else {
        con_printf("ddns start cmd\n");
        p.ddns_left = kDdnsStartAttempts;
      }
      return;
    }
    if (cmd == DDNS_CMD_UPNP_ON) {
      con_printf("UPNP start cmd\n");
      upnp_map(true);
    } else if (cmd == DDNS_CMD_UPNP_OFF) {
      con_printf("UPNP stop cmd\n");
      upnp_map(false);
    } else {
      con_printf("pppoe cmd error\n");
    }
    return;
  }
}

void ddns_attempt(Proc& p) {
  if (p.ddns_left <= 0) return;
  cfg_net_param_t n;
  read_section(n);
  if (n.ddnsType == proto::DDNS_NONE) {  // no service: nothing to look up or register
    p.ddns_left = 0;
    return;
  }
  uint32_t ip = 0;
  bool known = true;
  // The second look-up is asked only when the first fails.
  if (get_internet_ip(&ip) != 0) {
    con_printf("get_internet_ip2 fail\n");
    if (get_internet_ip2(&ip) != 0) {
      con_printf("get_internet_ip fail\n");
      known = false;
    }
  }
  // An address that could not be looked up may have changed.
  bool update = !known;
  if (known && ip != ddns_last_ip.load()) {
    con_printf("internet_ip_now = %x, internet_ip_old = %x\n", unsigned(ip), unsigned(ddns_last_ip.load()));
    ddns_internet_ip = ip;
    update = true;
  }
  // These two types are updated even when the address is unchanged.
  if (n.ddnsType == proto::DDNS_SDDNS || n.ddnsType == proto::DDNS_MOSK2) update = true;
  // The address is still the registered one, so the remaining attempts are dropped too.
  if (!update) {
    p.ddns_left = 0;
    return;
  }
  if (ddns_start(p.pppoe_up ? "ppp0" : "eth0") == 0) {
    // An update made without a known address stores 0, so the next address found differs from it
    // and is registered.
    ddns_last_ip = known ? ip : 0;
    p.ddns_left = 0;
  } else {
    // A failure leaves ddns_last_ip as it was, so the next pass still sees the change and tries
    // again while attempts are left.
    --p.ddns_left;
  }
}

// ---- the thread ---------------------------------------------------------------------------

void pppoe_ddns_proc() {
  Proc& p = P();
  pthread_setname_np(pthread_self(), "pppoe_ddns_proc");
  con_printf("kiv-pid : pppoe_ddns_proc=%d\n", int(::getpid()));
  while (!p.stop) {
    std::vector<pollfd> fds;
    // The order of this array matters below: the listening socket at 0, the unnamed connections
    // from 1, then PPPoE and DDNS. With two unnamed ones the last two are at 3 and 4.
    fds.push_back({p.listen_fd.get(), POLLIN, 0});
    for (const Client& c : p.pending) fds.push_back({c.fd.get(), POLLIN, 0});
    fds.push_back({p.pppoe.fd.get(), POLLIN, 0});  // -1 is left alone by poll
    fds.push_back({p.ddns.fd.get(), POLLIN, 0});
    // Words already read are served without waiting.
    const int wait = (p.ddns.words.empty() && p.pppoe.words.empty()) ? kLoopWaitMs : 0;
    if (::poll(fds.data(), fds.size(), wait) < 0) {
      if (errno != EINTR) con_perror("pppoe_svr select error");
      continue;
    }
    const size_t np = p.pending.size();
    // Found with the count from before serve_pending() and accept_client() change the list.
    const pollfd pppoe_ev = fds[1 + np], ddns_ev = fds[2 + np];
    // Runs downwards because serve_pending() may erase entry i: the lower entries keep their
    // places and still match their poll results. The deadline is checked even without an event, or
    // a silent connection would never be dropped.
    for (size_t i = np; i-- > 0;)
      if (fds[1 + i].revents != 0 || clk::monotonic_ms() > p.pending[i].deadline_ms) serve_pending(p, i);
    // Comes after the loop over the unnamed connections, as a new one has no entry in `fds` until
    // the next pass.
    if (fds[0].revents & POLLIN) accept_client(p);

    // A new connection may have taken a slot during this pass: only the
    // events of the descriptor that was polled count.
    for (auto [c, ev] : {std::pair{&p.pppoe, pppoe_ev}, std::pair{&p.ddns, ddns_ev}}) {
      if (c->fd && ev.fd == c->fd.get() && ev.revents != 0 && !pull_words(*c)) {
        c->close();
      }
    }
    // Commands go before the result so that a hang-up or a new dial can discard an outcome not yet
    // reported. The result goes before the DDNS attempt, which needs the interface it settles.
    pppoe_command(p);
    ddns_command(p);
    pppoe_result(p);
    ddns_attempt(p);
    // The dial comes last, and its outcome waits for the next pass. Commands that arrive while the
    // tool runs are therefore taken before another attempt starts.
    if (p.dial_left > 0) {
      p.last_result = pppoe_dial_thr();
      --p.dial_left;
      p.result_pending = true;
    }
  }
}

}  // namespace

// Builds one tool command from the stored settings and runs it; MOSK2 logs in by a direct call
// instead. A refused field returns -1 before any tool is started, and ddns_attempt() counts that
// like any other failure.
int ddns_start(const char* ifname) {
  cfg_net_param_t n;
  read_section(n);
  con_printf("### ddns start ###, ddnstype=%d\n", int(n.ddnsType));
  if (ifname == nullptr || !ddns_word_ok(ifname)) return -1;
  const std::string host(proto::text_of(n.ddnsHost));
  const std::string user(proto::text_of(n.ddnsUser));
  const std::string password(proto::text_of(n.ddnsPassword));
  char id[kAddrTextSize] = {};
  // These types take their host and account names from the device id, not from the stored fields,
  // so without an id there is nothing to send.
  const bool per_device = n.ddnsType == proto::DDNS_MARLIN || n.ddnsType == proto::DDNS_DUNLIN;
  if (per_device && ddns_device_id(id) != 0) return -1;

  // Every text goes into a command line of the tools server as one quoted
  // word, so each character stands for itself; an empty text or one with a
  // line break cannot be carried.
  auto refuse = [] {
    con_printf("### ddns request fail: a DDNS field empty or with a line break ###\n");
    return -1;
  };
  using shell::quote_word;
  std::string cmd;
  // Leaves `cmd` untouched and returns false when a field is refused. User and password are joined
  // by a colon before quoting, so the tool gets them as one argument.
  auto ez = [&](const std::string& h, const char* service, const std::string& u, const std::string& pw) {
    if (!ddns_word_ok(h) || !ddns_word_ok(u) || !ddns_word_ok(pw)) return false;
    cmd = "/usr/sbin/ez-ipupdate -i " + quote_word(ifname) + " -h " + quote_word(h) + " -S " + service + " -u " +
          quote_word(u + ":" + pw);
    return true;
  };
  switch (n.ddnsType) {
    case proto::DDNS_QDNS:
      if (!ez(host, "qdns", user, password)) return refuse();
      break;
    case proto::DDNS_DYNDNS:
      if (!ez(host, "dyndns", user, password)) return refuse();
      break;
    case proto::DDNS_NEWDDNS:
      if (!ez(host, "newddns", user, password)) return refuse();
      break;
    case proto::DDNS_VANTDNS:
      if (!ez(host, "vantdns", user, password)) return refuse();
      break;
    case proto::DDNS_SDDNS:
      // Neither the interface nor the stored host and account go into this command; the tool is
      // handed a file.
      cmd = "/usr/sbin/sddns /mnt/mtd/sddns.conf";
      break;
    case proto::DDNS_MOSK2: {
      uint8_t rec[kDdnsAccountSize];
      if (ddns_mosk2_read(rec) != 0) return -1;
      // The record holds the user in its first kDdnsFieldSize bytes and the password in the next.
      const std::string u = field_text(rec, kDdnsFieldSize), pw = field_text(rec + kDdnsFieldSize, kDdnsFieldSize);
      mosk_ddns2_login(u.c_str(), u.size(), pw.c_str(), pw.size());
      // Returns 0 straight after the login call, which ends the countdown in ddns_attempt().
      return 0;
    }
    case proto::DDNS_MARLIN:
      if (!ez(std::string(id) + "." + kMarlinDdnsDomain, "marlinddns", std::string(id) + "@" + kDdnsMailDomain,
              text_setting("KIV_DDNS_DEVICE_PASSWORD", kDdnsDevicePassword)))
        return refuse();
      break;
    case proto::DDNS_DUNLIN:
      if (!ez(std::string(id) + "." + kDunlinDomain, "dunlin", std::string(id) + "@" + kDunlinDomain,
              text_setting("KIV_DDNS_DEVICE_PASSWORD", kDdnsDevicePassword)))
        return refuse();
      break;
    case proto::DDNS_NOIP: {
      if (!ddns_word_ok(host) || !ddns_word_ok(user) || !ddns_word_ok(password)) return refuse();
      // Takes two runs: -C writes the tool's configuration from the account, and the command set
      // below then uses it on the interface. The second run is made only when the first returns 0.
      const std::string create =
          "/usr/sbin/noip2 -u " + quote_word(user) + " -p " + quote_word(password) + " -s " + quote_word(host) + " -C";
      const int r = core::tools_exec(create.c_str(), kDdnsToolTimeoutMs, nullptr, 0, nullptr);
      if (r != 0) {
        con_printf("### ddns request fail, ret=%d ###\n", r);
        return -1;
      }
      cmd = "/usr/sbin/noip2 -I " + quote_word(ifname);
      break;
    }
    default:
      // A type with no case here runs nothing and counts as done, so ddns_attempt() does not retry
      // it.
      return 0;
  }
  const int r = core::tools_exec(cmd.c_str(), kDdnsToolTimeoutMs, nullptr, 0, nullptr);
  // Only 6 and 1 count as success for the final command; 0, which the create step above needs,
  // ends in the failure branch.
  if (r == 6 || r == 1) {
    con_printf("### ddns request sucessful ###\n");
    return 0;
  }
  con_printf("### ddns request fail, ret=%d ###\n", r);
  // The device's name is registered after a failed update. The result stays -1, so ddns_attempt()
  // makes another update while attempts are left.
  if (n.ddnsType == proto::DDNS_MARLIN) marlinddns_register(id);
  else if (n.ddnsType == proto::DDNS_DUNLIN) dunlin_register(id);
  return -1;
}

int start_pppoe_dial() {
  if (core::tools_exec(kPppoeStatus, kPppoeToolTimeoutMs, nullptr, 0, nullptr) == 1) {
    con_printf("can not start pppoe dial\n");
    return -1;
  }
  // Set before the first attempt, not on connecting, so that a hang-up runs the stop tool even
  // while the dial is still being tried.
  pppoe_state_flag = 1;
  return 0;
}

int pppoe_dial_thr() {
  // The route is not put back here when the attempt fails: pppoe_result() does that after the last
  // one, and any other caller has to see to it.
  net_del_default_gw("eth0");
  if (core::tools_exec(kPppoeStart, kPppoeToolTimeoutMs, nullptr, 0, nullptr) == 1) {
    con_printf("++ pppoe connect\n");
    return 0;
  }
  return -1;
}

void proc_pppoe_control_stop() {
  // Without a dial started here, both the link and the routes are left alone.
  if (pppoe_state_flag == 0) return;
  bool stopped = false;
  // Ends at the first try the tool answers with 1. The pauses between a hundred tries add up to 99
  // times 10 ms, just under a second, besides the tool's own time.
  for (int i = 0; i < kStopTries && !stopped; ++i) {
    if (i > 0) clk::sleep_ms(kStopPauseMs);
    stopped = core::tools_exec(kPppoeStop, kPppoeToolTimeoutMs, nullptr, 0, nullptr) == 1;
  }
  if (!stopped) {
    // The link may still be up: its route stays, and a later hang-up tries again.
    con_printf("pppoe stop fail\n");
    return;
  }
  cfg_net_param_t n;
  read_section(n);
  // The route returns only once the link is known to be down, and the flag is cleared last.
  restore_eth0_route(n);
  pppoe_state_flag = 0;
}

int pppoe_ddns_start() {
  Proc& p = P();
  // A second start while the thread exists changes nothing and reports success.
  if (p.thread.joinable()) return 0;
  p.listen_fd.reset(serv_listen(kPppoeDdnsServer));
  if (!p.listen_fd) {
    p.listen_fd.reset();
    con_printf("server listen fail\n");
    return -1;
  }
  // These plain fields belong to the thread once it runs, so they have to be reset before it is
  // made.
  p.stop = false;
  p.dial_left = 0;
  p.last_result = 0;
  p.result_pending = false;
  p.report_wanted = false;
  p.pppoe_up = false;
  p.ddns_left = 0;
  try {
    p.thread = std::thread(pppoe_ddns_proc);
  } catch (const std::system_error&) {
    // Without a thread nobody would accept, so the socket is not left listening.
    p.listen_fd.reset();
    return -1;
  }
  return 0;
}

void pppoe_ddns_stop() {
  Proc& p = P();
  p.stop = true;
  // The thread uses the sockets and lists below without a lock, so they may be closed only after
  // the join. The join waits out a poll of up to 500 ms or a tool still running.
  if (p.thread.joinable()) p.thread.join();
  p.listen_fd.reset();
  p.pending.clear();
  p.pppoe.close();
  p.ddns.close();
}

}  // namespace kiv::net
