/*
 * Serves the main module's requests: system, network, display, mail, time, channel-name and DDNS
 * settings, and the restore of defaults. main_module_create() installs one handler per command
 * before the module connects and starts. A handler picks its branch by operateType, checks the
 * body's size, reads or stores a configuration section, answers with reply(), and tells other
 * modules through send(), which ends in main_send_msg(). Some sections are written here directly,
 * while restore_defaults() sends other modules their defaults as set messages. The Module and its
 * state live in S(); the saved view state there is guarded by State::lock.
 */
#include "main/main_module.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "base/clock.h"
#include "base/console.h"
#include "core/config_store.h"
#include "main/main_files.h"
#include "main/main_internal.h"
#include "core/sys_utils.h"
#include "core/sysvars.h"
#include "core/tools_client.h"
#include "local/bchip_script.h"
#include "local/fchip.h"
#include "local/fchip_audio.h"
#include "local/vga_output.h"
#include "net/ddns_files.h"
#include "net/ddns_settings.h"
#include "net/link_files.h"
#include "net/mosk_ddns.h"
#include "net/net_if.h"
#include "net/net_state.h"
#include "protocol/avcodec_cmd.h"
#include "protocol/bytes.h"
#include "protocol/ddns_names.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/playback_cmd.h"
#include "protocol/return_codes.h"
#include "protocol/sched_cmd.h"

namespace kiv::core {

using namespace kiv::proto;
using namespace kiv::core::mainmod;

namespace mainmod {

// Built at the first call and kept until the process exits, so its atomics can still be read by a
// callback that runs after main_module_destroy() has dropped the Module.
State& S() {
  static State s;
  return s;
}

// A plain pass to main_send_msg(), which gives -1 while no Module exists.
int send_as(uint16_t src, uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType,
            uint16_t channel, uint32_t code, const void* body, uint32_t len) {
  return main_send_msg(src, dst, seq, cmdTag, param, operateType, channel, code, body, len);
}

int send(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType, uint16_t channel,
         uint32_t code, const void* body, uint32_t len) {
  return send_as(MAIN_MANAGE_MODULE, dst, seq, cmdTag, param, operateType, channel, code, body, len);
}

// Answers through the Module, which takes the addressing from the request's own head. Gives -1
// before main_module_create() and after main_module_destroy().
int reply(const ModuleMsg& m, uint32_t code, const void* body, uint32_t len) {
  Module* mod = S().mod.get();
  return mod ? mod->reply(m, code, body, len) : -1;
}

}  // namespace mainmod

namespace {

constexpr size_t kMainBuffer = 1024;
// 100 seconds: a status read whose kept answer is too old can hold the handler that long.
constexpr int kToolsStatusTimeoutMs = 100000;
constexpr int kDhcpTimeoutMs = 10000;
constexpr const char* kPppoeStatus = "/usr/sbin/pppoe-status";
// on_switch_info() copies this many bytes to and from OwnState::switch_info, so it must not exceed
// that array's 24 bytes.
constexpr size_t kSwitchInfoSize = switch_info_t::kSize;
constexpr size_t kChnNameSize = 16;
constexpr size_t kScheduleDays = 7;
// Bytes for one day; seven days make a schedule body of 252 bytes.
constexpr size_t kScheduleEntry = 36;
constexpr size_t kHostNameSize = 64;
// The answer to a setting that took effect but whose store did not reach
// the flash (it would not hold after a restart).
constexpr uint32_t kNotStored = MAIN_ERROR_PARAM;

// Offsets in the network section.
namespace netoff {
// ports overlaps cmd_port on purpose: a 32-bit read at 20 covers cmd_port (20-21) and http_port
// (22-23), so one comparison sees a change in either.
constexpr size_t ip = 0, netmask = 4, gateway = 8, dns = 16, ports = 20, cmd_port = 20, http_port = 22;
constexpr size_t ddns_type = 27, dhcp = 29, upnp = 30, mobile_port = 36, mac = 38, ppp_addr = 44;
constexpr size_t pppoe_user = 48, pppoe_password = 80, ddns_host = 112, ddns_user = 176, ddns_password = 208;
}  // namespace netoff

// Many answers return the code the request came with instead of 0, so a sender must not take a
// nonzero code alone for a failure.
uint32_t echoed(const ModuleMsg& m) { return m.head.cmd.cmdReturnCode; }
// The upper half of seq holds the user. A seq of 0x00030007 gives 3, a network user; 0x00000007
// gives 0, the local menu.
bool network_user(const ModuleMsg& m) { return (m.head.seq >> 16) != 0; }

// A text refused for a line break: the menu program is told the field
// (`field`, which its message names); a network client gets the code it
// knows for the command's refusal (`general`).
uint32_t text_refusal(const ModuleMsg& m, uint32_t field, uint32_t general) {
  return network_user(m) ? general : field;
}

// The log-event message of a logged set: param = the command, the
// request's operateType, channel and seq (the logger names the user by it).
void log_event(const ModuleMsg& m) {
  send(LOG_MANAGE_MODULE, m.head.seq, LOG_CMD_ADD, m.head.cmd.cmdTag, m.head.cmd.operateType, m.head.cmd.channel);
}

// N comes from the array itself, so a pointer does not compile here. The buffer is zeroed first,
// so a caller that ignores the result still never sends uninitialised stack bytes.
template <size_t N>
bool get_section(CfgSection s, int index, uint8_t (&out)[N]) {
  std::memset(out, 0, N);
  return cfg_get_raw(s, index, std::span<uint8_t>(out, N)) == 0;
}

// A text that does not parse becomes 0, the same value net_param_get() reports for an address it
// could not read.
uint32_t addr_of(const char* text) {
  uint32_t v = 0;
  return net::net_addr_parse(text, &v) ? v : 0;
}

// ---- system information and parameters ----------------------------------------

void on_sys_info(const ModuleMsg& m) {
  // Any operation other than a get is answered with code 0 and no body.
  if (m.head.cmd.operateType != OP_GET) {
    reply(m, 0);
    return;
  }
  const auto b = cfg_bytes(cfg_sys_header_build());
  reply(m, 0, b.data(), uint32_t(b.size()));
}

void on_sys_param(const ModuleMsg& m) {
  const uint16_t op = m.head.cmd.operateType;
  if (op == OP_GET) {
    uint8_t b[cfg_sys_param_t::kSize];
    get_section(CfgSection::sys_param, 0, b);
    reply(m, 0, b, sizeof b);
    return;
  }
  if (op != OP_SET) return;
  // The size is checked before the copy below, which reads a whole section from the body. Extra
  // bytes at the end are ignored.
  if (m.size < cfg_sys_param_t::kSize) {
    reply(m, MAIN_ERROR_PARAM);
    return;
  }
  // Taken before the store, because the comparisons below need the old values.
  uint8_t stored[cfg_sys_param_t::kSize];
  get_section(CfgSection::sys_param, 0, stored);
  uint8_t body[cfg_sys_param_t::kSize];
  std::memcpy(body, m.body, sizeof body);
  // Called for every accepted set, changed or not. A changed byte 5 is also answered with
  // MAIN_RET_NEED_REBOOT, unless the store fails.
  local::bchip_set_script_display_config(-1, body[5]);
  uint32_t code = 0;
  if (body[5] != stored[5]) code = MAIN_RET_NEED_REBOOT;
  // A network user cannot change the menu language.
  if (network_user(m)) body[3] = stored[3];
  // The panel hears of its id only when byte 4 really changes.
  if (body[4] != stored[4]) send(PANEL_MODULE, 0, PANEL_REMOTE_ID, body[4], OP_START, 0);
  // A failed store replaces the reboot code, since the sender must first know that the setting
  // will not last.
  if (cfg_set_sys_param(std::span<const uint8_t>(body, sizeof body)) != 0) code = kNotStored;
  log_event(m);
  // Read back after the store, so the notice carries the section with the menu language kept above
  // and not the bytes the client sent.
  uint8_t now[cfg_sys_param_t::kSize];
  get_section(CfgSection::sys_param, 0, now);
  send(COMMUNI_MANAGE_MODULE, 0, MAIN_NOTIFY_SYS_PARAM, 0, OP_START, m.head.cmd.channel, 0, now, sizeof now);
  reply(m, code);
}

// ---- network parameters --------------------------------------------------------------

// Whether the PPPoE link is up, as "pppoe-status" answers. A read of the
// settings takes an answer of the last kPppoeStatusKeptMs, so that a client
// that reads them again and again starts no outside tool each time; a set
// (`fresh`) asks the tool again. On the module's thread alone.
constexpr int64_t kPppoeStatusKeptMs = 3000;
bool pppoe_link_up(bool fresh) {
  static int64_t asked_ms = -1;
  static bool up = false;
  const int64_t now = clk::monotonic_ms();
  // asked_ms is -1 until the first question. With an answer from 10000 ms, reads up to 12999 reuse
  // it and a read at 13000 asks again.
  if (fresh || asked_ms < 0 || now - asked_ms >= kPppoeStatusKeptMs) {
    // Only a result of 1 counts as up; a tool that fails or runs out of time counts as down.
    up = tools_exec(kPppoeStatus, kToolsStatusTimeoutMs, nullptr, 0, nullptr) == 1;
    // The clock is read again because the tool may have run for a long time: dated with now, the
    // answer could be too old the moment it is kept.
    asked_ms = clk::monotonic_ms();
  }
  return up;
}

// Starts from the stored section and lays the live values of the interfaces over it, so the answer
// shows what is in use and not merely what was set.
void net_param_get(const ModuleMsg& m) {
  uint8_t b[cfg_net_param_t::kSize];
  get_section(CfgSection::net_param, 0, b);
  char addr[net::kAddrTextSize] = {}, mask[net::kAddrTextSize] = {};
  uint32_t ppp = 0;
  // ppp0 is asked only when the link is up; otherwise the field is answered as 0.
  if (pppoe_link_up(false) && net::net_get_ipaddr("ppp0", addr, nullptr, nullptr) == 0)
    ppp = addr_of(addr);
  put_le32(b + netoff::ppp_addr, ppp);
  // addr is used again here, which is why the ppp address was turned into a number first. When
  // eth0 cannot be read, zeros replace the stored address and mask, so old settings do not pass
  // for live ones.
  if (net::net_get_ipaddr("eth0", addr, mask, nullptr) == 0) {
    put_le32(b + netoff::ip, addr_of(addr));
    put_le32(b + netoff::netmask, addr_of(mask));
  } else {
    put_le32(b + netoff::ip, 0);
    put_le32(b + netoff::netmask, 0);
  }
  char gw[net::kAddrTextSize] = {};
  const int r = net::net_get_gateway(gw);
  con_printf("ret = %d, ipgateway = %s\n", r, gw);
  put_le32(b + netoff::gateway, r == 0 ? addr_of(gw) : 0);
  uint32_t dns = 0;
  // The resolver's value is in network byte order and is turned to host order before it is written
  // little-endian.
  put_le32(b + netoff::dns, net::resolv_get_dns(&dns) == 0 ? ntohl(dns) : 0);
  uint8_t mac[6];
  // Unlike the addresses, the MAC keeps its stored bytes when the interface cannot be read.
  if (net::net_get_mac("eth0", mac) == 0) {
    std::memcpy(b + netoff::mac, mac, 6);
    con_printf("get mac : %02x:%02x:%02x:%02x:%02x:%02x\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  }
  // DDNS type 3 keeps its account in its own file.
  if (b[netoff::ddns_type] == proto::DDNS_SDDNS) {
    std::memset(b + netoff::ddns_host, 0, 4);
    std::memset(b + netoff::ddns_user, 0, 4);
    std::memset(b + netoff::ddns_password, 0, 4);
  }
  reply(m, 0, b, sizeof b);
}

// The order is check, compare, store, answer, apply. Nothing is changed before the checks have
// passed, and the slow steps on the interfaces come after the answer, so the client does not wait
// for them.
void net_param_set(const ModuleMsg& m) {
  constexpr size_t N = cfg_net_param_t::kSize;
  if (m.size < N) {
    reply(m, MAIN_ERROR_PARAM);
    return;
  }
  uint8_t nb[N];
  std::memcpy(nb, m.body, N);
  // The command and HTTP services cannot share a port, so equal numbers are refused before
  // anything is stored.
  if (get_le16(nb + netoff::cmd_port) == get_le16(nb + netoff::http_port)) {
    reply(m, MAIN_ERROR_PORT_CONFLICT);
    return;
  }
  // Texts that go into command lines and files (DDNS host, user and
  // password, PPPoE account and password) are carried quoted; a line break
  // cannot be, and the answer names the field that holds one.
  const struct {
    // off and len bound each text inside the section; code is what the menu program is told, while
    // a network client gets MAIN_ERROR_PARAM.
    size_t off, len;
    uint32_t code;
  } texts[] = {
      {netoff::ddns_host, 64, MAIN_ERROR_TEXT_DDNS_HOST},
      {netoff::ddns_user, 32, MAIN_ERROR_TEXT_DDNS_USER},
      {netoff::ddns_password, 32, MAIN_ERROR_TEXT_DDNS_PASSWORD},
      {netoff::pppoe_user, 32, MAIN_ERROR_TEXT_PPPOE_USER},
      {netoff::pppoe_password, 32, MAIN_ERROR_TEXT_PPPOE_PASSWORD},
  };
  for (const auto& t : texts)
    if (!net::ddns_text_ok(nb + t.off, t.len)) {
      reply(m, text_refusal(m, t.code, MAIN_ERROR_PARAM));
      return;
    }
  uint8_t old[N];
  get_section(CfgSection::net_param, 0, old);
  // A section equal to the stored one is answered 0 at once: no flash write, no log entry and no
  // touching of the interfaces.
  if (std::memcmp(old, nb, N) == 0) {
    reply(m, 0);
    return;
  }
  log_event(m);
  // The two service ports and the mobile port are the values whose change is answered with a
  // request to reboot; the addresses are applied below.
  const bool ports_changed = get_le32(nb + netoff::ports) != get_le32(old + netoff::ports) ||
                             get_le16(nb + netoff::mobile_port) != get_le16(old + netoff::mobile_port);
  // Stored before the answer, so that a store that did not reach the flash
  // is answered as a failure; the change is applied after the answer.
  uint8_t store[N];
  std::memcpy(store, nb, N);
  // The PPP address is a live value that net_param_get() fills in at each read, so the store holds
  // 0 for it.
  put_le32(store + netoff::ppp_addr, 0);
  const bool stored = cfg_set_net_param(std::span<const uint8_t>(store, N)) == 0;
  // A failed store outranks the reboot code. The steps below run in either case, so the settings
  // can be in use without being kept.
  reply(m, !stored ? kNotStored : ports_changed ? uint32_t(MAIN_RET_NEED_REBOOT) : 0u);

  const bool dhcp = nb[netoff::dhcp] != 0;
  // Asks the tool afresh, as a kept answer could be 3 seconds old. While PPPoE is up, eth0's
  // address, the DNS and the default route are left as they are.
  if (!pppoe_link_up(true)) {
    if (!dhcp) {
      char ip[net::kAddrTextSize], mask[net::kAddrTextSize], dns[net::kAddrTextSize], gw[net::kAddrTextSize];
      net::net_addr_text(get_le32(nb + netoff::ip), ip);
      net::net_addr_text(get_le32(nb + netoff::netmask), mask);
      net::net_addr_text(get_le32(nb + netoff::dns), dns);
      net::net_addr_text(get_le32(nb + netoff::gateway), gw);
      // The address goes in before the gateway, since the kernel refuses a default route through a
      // gateway it cannot reach on the interface.
      net::net_set_ipaddr("eth0", ip, mask);
      con_printf("IPMask = %x, IPMask = %s\n", get_le32(nb + netoff::netmask), mask);
      net::resolv_set_dns(dns);
      net::net_set_default_gw("eth0", gw);
      con_printf("IPGateway = %x, IPGateway = %s\n", get_le32(nb + netoff::gateway), gw);
    } else if (old[netoff::dhcp] == 0) {
      // Runs only when DHCP goes from off to on. With DHCP already on, a set of some other field
      // starts no further client.
      tools_exec("/bin/udhcpc", kDhcpTimeoutMs, nullptr, 0, nullptr);
    }
  }
  if (!dhcp && nb[netoff::upnp] != old[netoff::upnp])
    net::ddns_client_send(nb[netoff::upnp] ? net::DDNS_CMD_UPNP_ON : net::DDNS_CMD_UPNP_OFF);
  // net_param_save() reads the section back from the store, so this has to come after
  // cfg_set_net_param().
  if (get_le16(nb + netoff::http_port) != get_le16(old + netoff::http_port)) net_param_save();
  if (std::memcmp(nb + netoff::ddns_user, old + netoff::ddns_user, 32) != 0 ||
      std::memcmp(nb + netoff::ddns_password, old + netoff::ddns_password, 32) != 0 ||
      nb[netoff::ddns_type] != old[netoff::ddns_type])
    net::ddns_last_ip = 0;
  // The flag is set before the start command goes out, so the DDNS side does not get the command
  // while the flag still holds the old value.
  const int enabled = net::ddns_wanted(nb[netoff::ddns_type]);
  net::ddns_enabled = enabled;
  if (enabled) net::ddns_client_send(net::DDNS_CMD_START);
  // Connections made under the old address, gateway or mask are closed as the last step, after the
  // answer to this request has been sent.
  if (get_le32(nb + netoff::ip) != get_le32(old + netoff::ip) ||
      get_le32(nb + netoff::gateway) != get_le32(old + netoff::gateway) ||
      get_le32(nb + netoff::netmask) != get_le32(old + netoff::netmask))
    net::net_close_all_conns();
}

// Any other operation is dropped without an answer.
void on_net_param(const ModuleMsg& m) {
  if (m.head.cmd.operateType == OP_GET) net_param_get(m);
  else if (m.head.cmd.operateType == OP_SET) net_param_set(m);
}

// ---- sections stored as they come --------------------------------------------------------

// Get: the section, code echoed. Set: a body of at least the section's
// size is stored (its first bytes); a shorter one is refused. The code to
// answer a stored body with: echoed, or kNotStored when the store did not
// reach the flash.
bool store_body(const ModuleMsg& m, CfgSection s, size_t size, uint32_t* code) {
  // On false the refusal has already been sent and the caller just returns. On true nothing has
  // been answered yet, and the caller owes the reply with *code.
  if (m.size < size) {
    reply(m, MAIN_ERROR_PARAM);
    return false;
  }
  *code = cfg_set_raw(s, 0, std::span<const uint8_t>(m.body, size)) == 0 ? echoed(m) : kNotStored;
  return true;
}

void on_local_display(const ModuleMsg& m) {
  constexpr size_t N = cfg_local_display_t::kSize;
  uint8_t b[N];
  if (m.head.cmd.operateType == OP_GET) {
    get_section(CfgSection::local_display, 0, b);
    reply(m, echoed(m), b, N);
  } else if (m.head.cmd.operateType == OP_SET) {
    uint32_t code = 0;
    if (!store_body(m, CfgSection::local_display, N, &code)) return;
    log_event(m);
    // The section is read back so that the notice shows the store. Log entry and notice go out
    // even when the store failed; the failure appears in the reply's code.
    get_section(CfgSection::local_display, 0, b);
    send(COMMUNI_MANAGE_MODULE, 0, MAIN_NOTIFY_LOCAL_DISPLAY, 0, OP_START, m.head.cmd.channel, 0, b, N);
    reply(m, code);
  }
}

void on_output(const ModuleMsg& m) {
  constexpr size_t N = cfg_output_t::kSize;
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t b[N];
    get_section(CfgSection::output, 0, b);
    reply(m, echoed(m), b, N);
  } else if (m.head.cmd.operateType == OP_SET) {
    // This print reads bytes 12 to 14 before store_body() has checked the size, so it needs its
    // own check.
    if (m.size >= N)
      con_printf("resolution = %d denoise = %d sharpness = %d \n", m.body[12], m.body[14], m.body[13]);
    uint32_t code = 0;
    if (!store_body(m, CfgSection::output, N, &code)) return;
    // The handler itself applies nothing to the output: it stores the section and answers.
    reply(m, code);
  }
}

void on_mail(const ModuleMsg& m) {
  constexpr size_t N = cfg_mail_t::kSize;
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t b[N];
    get_section(CfgSection::mail, 0, b);
    reply(m, echoed(m), b, N);
  } else if (m.head.cmd.operateType == OP_SET) {
    // The texts go into the mail's command lines, where a line break cannot
    // be sent: refused now, as the network settings are (the menu program
    // told the field).
    if (m.size >= N) {
      constexpr size_t kText = sizeof cfg_mail_t::server;  // each text's field
      const struct {
        size_t off;
        uint32_t code;
      } texts[] = {
          {cfg_offset_of(&cfg_mail_t::server), MAIN_ERROR_TEXT_MAIL_SERVER},
          {cfg_offset_of(&cfg_mail_t::sender), MAIN_ERROR_TEXT_MAIL_SENDER},
          {cfg_offset_of(&cfg_mail_t::user), MAIN_ERROR_TEXT_MAIL_USER},
          {cfg_offset_of(&cfg_mail_t::password), MAIN_ERROR_TEXT_MAIL_PASSWORD},
          {cfg_offset_of(&cfg_mail_t::receiver), MAIN_ERROR_TEXT_MAIL_RECEIVER},
      };
      // The first text with a line break ends the request, so the stored mail section stays whole
      // and unchanged.
      for (const auto& t : texts)
        if (!net::ddns_text_ok(m.body + t.off, kText)) {
          reply(m, text_refusal(m, t.code, MAIN_ERROR_PARAM));
          return;
        }
    }
    // A short body skipped the text checks above and is refused here, before anything is stored.
    uint32_t code = 0;
    if (!store_body(m, CfgSection::mail, N, &code)) return;
    reply(m, code);
  }
}

// ---- channel names ---------------------------------------------------------------------------

void notify_chn_names(uint16_t channel) {
  // Carries the names of all channels even when one changed; channel c sits at c * 16, so channel
  // 3 takes bytes 48 to 63. The argument is only the channel number put in the message head.
  uint8_t all[kChannels * kChnNameSize] = {};
  for (size_t c = 0; c < kChannels; ++c)
    cfg_get_raw(CfgSection::chn_name, int(c), std::span<uint8_t>(all + c * kChnNameSize, kChnNameSize));
  send(COMMUNI_MANAGE_MODULE, 0, MAIN_NOTIFY_CHN_NAMES, 0, OP_START, channel, 0, all, sizeof all);
}

void on_chn_name_all(const ModuleMsg& m) {
  constexpr size_t N = kChannels * kChnNameSize;
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t all[N] = {};
    for (size_t c = 0; c < kChannels; ++c)
      cfg_get_raw(CfgSection::chn_name, int(c), std::span<uint8_t>(all + c * kChnNameSize, kChnNameSize));
    reply(m, echoed(m), all, N);
  } else if (m.head.cmd.operateType == OP_SET) {
    if (m.size < N) {
      reply(m, MAIN_ERROR_PARAM);
      return;
    }
    // One failed write does not stop the loop: the remaining names are still stored, and the
    // answer reports the failure as a whole.
    bool stored = true;
    for (size_t c = 0; c < kChannels; ++c)
      if (cfg_set_raw(CfgSection::chn_name, int(c), std::span<const uint8_t>(m.body + c * kChnNameSize, kChnNameSize)) !=
          0)
        stored = false;
    // Answered before the log entry and the notice, which both go out even when a name could not
    // be stored.
    reply(m, stored ? echoed(m) : kNotStored);
    log_event(m);
    notify_chn_names(m.head.cmd.channel);
  }
}

void on_chn_name(const ModuleMsg& m) {
  const int ch = m.head.cmd.channel;
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t b[kChnNameSize];
    // The range is checked first, so the store is not asked for a channel that does not exist. The
    // number comes from an unsigned field, so only the upper bound matters. A failed read is
    // refused here, not answered with zeros.
    if (ch >= int(kChannels) || !get_section(CfgSection::chn_name, ch, b)) {
      reply(m, MAIN_ERROR_PARAM);
      return;
    }
    reply(m, echoed(m), b, kChnNameSize);
  } else if (m.head.cmd.operateType == OP_SET) {
    if (m.size < kChnNameSize || ch >= int(kChannels)) {
      reply(m, MAIN_ERROR_PARAM);
      return;
    }
    const bool stored = cfg_set_raw(CfgSection::chn_name, ch, std::span<const uint8_t>(m.body, kChnNameSize)) == 0;
    reply(m, stored ? echoed(m) : kNotStored);
    log_event(m);
    notify_chn_names(m.head.cmd.channel);
  }
}

// ---- time --------------------------------------------------------------------------------------

bool any_channel_recording() {
  // -1 marks a channel that is not recording. The entries are read one after another, so the
  // result is no lock against a recording that starts just afterwards.
  for (const auto& t : rec_cur_type)
    if (t.load() != -1) return true;
  return false;
}

void on_sys_time(const ModuleMsg& m) {
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t b[4];
    put_le32(b, uint32_t(clk::now()));
    reply(m, 0, b, sizeof b);
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  // The clock is not moved while a channel records. A body under 4 bytes gets the same code.
  if (any_channel_recording() || m.size < 4) {
    reply(m, MAIN_ERROR_RECORDING);
    return;
  }
  const time_t t = time_t(get_le32(m.body));
  // The same second again is answered at once, with no write to the clock chip, no log entry and
  // no notices.
  if (t == clk::now()) {
    reply(m, echoed(m));
    return;
  }
  clk::settime(t);
  // The clock chip is given local time, so the conversion uses the device's time zone.
  tm c{};
  localtime_r(&t, &c);
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  con_printf("%04d-%02d-%02d ", c.tm_year + 1900, c.tm_mon + 1, c.tm_mday);
  con_printf("%s %02d:%02d:%02d\n", kDays[c.tm_wday % 7], c.tm_hour, c.tm_min, c.tm_sec);
  // tm_year counts from 1900 and the chip's year from 2000: 2024 is 124 in tm_year and 24 here.
  // The month stays zero-based.
  rtc_time_t rt{c.tm_sec, c.tm_min, c.tm_hour, c.tm_mday, c.tm_mon, c.tm_year - 100, c.tm_wday, 0, 0};
  {
    // The lock is held for the chip write alone, not while the answer and the notices are sent.
    std::lock_guard<std::mutex> lk(rtc_lock());
    rtc_set_time(&rt);
  }
  reply(m, echoed(m));
  log_event(m);
  // After the jump the scheduler gets its hourly command at once, as the new time may lie in
  // another hour.
  send(SCHEDULER_MANAGE_MODULE, 0, SCHED_CMD_ON_THE_HOUR, 0, OP_START, m.head.cmd.channel);
  send(COMMUNI_MANAGE_MODULE, 0, MAIN_NOTIFY_TIME, 0, OP_START, 0);
}

// ---- output adjustment -------------------------------------------------------------------------

void on_output_adjust(const ModuleMsg& m) {
  // This request is never answered, whether it is carried out or dropped.
  if (m.head.cmd.operateType != OP_START || m.size < 4) return;
  // The low half is the item, the high half a signed value: 0xFFFB0006 means item 6 with value -5.
  const uint32_t w = get_le32(m.body);
  const int item = int(w & 0xFFFF);
  const int value = int16_t(w >> 16);
  // Item 7 carries a resolution and not a level, so it goes to the decoder as an output reset. It
  // is dropped when sys_out_vga is not 1.
  if (item == 7) {
    if (sys_out_vga == 1) send_reinit_osd_dec(1, uint32_t(value));
    return;
  }
  local::vga_adj(item, value);
  con_printf("--222--%x, %x\n", unsigned(item), unsigned(value));
}

// ---- restore defaults ----------------------------------------------------------------------------

void on_restore_default(const ModuleMsg& m) {
  if (m.head.cmd.operateType != OP_START) return;
  if (m.size < 4) {
    reply(m, MAIN_ERROR_PARAM);
    return;
  }
  // The answer waits for the whole restore, including its pauses and, in test mode, a sleep of 5
  // seconds.
  const uint32_t r = restore_defaults(get_le32(m.body));
  con_printf("cmdReturnCode = %x\n", r);
  reply(m, r);
}

// ---- PPPoE and DDNS --------------------------------------------------------------------------------

void on_pppoe(const ModuleMsg& m) {
  // Both commands are only passed on to the PPPoE client; no answer is sent from here.
  if (m.head.cmd.operateType == OP_START) net::pppoe_client_send(net::PPPOE_CMD_DIAL_REPORT);
  else if (m.head.cmd.operateType == OP_STOP) net::pppoe_client_send(net::PPPOE_CMD_HANGUP);
}

// Takes any operation and sends no answer.
void on_ddns_refresh(const ModuleMsg&) { net::ddns_client_send(net::DDNS_CMD_REFRESH); }

// What differs between the two account services, so that on_mosk() can serve both. read and write
// return 0 on success and work on a record of net::kDdnsAccountSize bytes: the user field, then
// the password field.
struct MoskService {
  int (*read)(uint8_t*);
  int (*write)(const uint8_t*);
  bool first;  // the first service also writes "sddns.conf"
};

void on_mosk(const ModuleMsg& m, const MoskService& svc) {
  const uint16_t op = m.head.cmd.operateType;
  if (op == OP_GET) {
    uint8_t rec[net::kDdnsAccountSize] = {};
    // An account counts only when both texts are present. A failed read or an empty user or
    // password is answered as a zeroed record, not as an error.
    if (svc.read(rec) != 0 || rec[0] == 0 || rec[net::kDdnsFieldSize] == 0) std::memset(rec, 0, sizeof rec);
    reply(m, echoed(m), rec, sizeof rec);
    return;
  }
  // A set only stores the account. A start first tries it at the service and stores it only if
  // that succeeds.
  if (op != OP_SET && op != OP_START) return;
  if (m.size < net::kDdnsAccountSize) {
    reply(m, MAIN_ERROR_DDNS_REG);
    return;
  }
  // The account goes into the update tool's lines: no line break in it.
  if (!net::ddns_text_ok(m.body, net::kDdnsFieldSize)) {
    reply(m, text_refusal(m, MAIN_ERROR_TEXT_DDNS_USER, MAIN_ERROR_DDNS_REG));
    return;
  }
  if (!net::ddns_text_ok(m.body + net::kDdnsFieldSize, net::kDdnsFieldSize)) {
    reply(m, text_refusal(m, MAIN_ERROR_TEXT_DDNS_PASSWORD, MAIN_ERROR_DDNS_REG));
    return;
  }
  // The account as it is kept: each text zero-padded in its field.
  uint8_t rec[net::kDdnsAccountSize] = {};
  const std::string user = net::field_text(m.body, net::kDdnsFieldSize);
  const std::string password = net::field_text(m.body + net::kDdnsFieldSize, net::kDdnsFieldSize);
  std::memcpy(rec, user.data(), user.size());
  std::memcpy(rec + net::kDdnsFieldSize, password.data(), password.size());
  if (op == OP_START) {
    // Stays 0 when the user or the password is empty, so a start with half an account is refused
    // without contacting the service. A set accepts empty texts.
    int ok = 0;
    if (!user.empty() && !password.empty()) {
      // The two calls count differently: the first takes lengths that include the closing zero,
      // the second takes them without it. Both give nonzero on success.
      ok = svc.first ? net::mosk_ddns_refresh(user.c_str(), user.size() + 1, password.c_str(), password.size() + 1,
                                              net::kMoskDdnsValue1.data(), net::kMoskDdnsValue2.data())
                     : net::mosk_ddns2_request(user.c_str(), user.size(), password.c_str(), password.size(),
                                               net::kMoskDdnsValue3.data(), 8, net::kMoskDdnsValue4.data(), 8);
    }
    if (!ok) {
      reply(m, MAIN_ERROR_DDNS_REG);
      return;
    }
  }
  // When either file cannot be written, the account is overwritten with zeros, so a later get does
  // not show an account whose set was refused.
  if (svc.write(rec) != 0 || (svc.first && net::setDDnsMoskConfig(rec) != 0)) {
    const uint8_t zero[net::kDdnsAccountSize] = {};
    svc.write(zero);
    reply(m, MAIN_ERROR_DDNS_REG);
    return;
  }
  reply(m, echoed(m));
}

void on_provider_host(const ModuleMsg& m, const char* domain) {
  if (m.head.cmd.operateType != OP_GET) return;
  char id[net::kAddrTextSize] = {};
  uint8_t b[kHostNameSize] = {};
  // Builds the device id, a dot and the domain, cut to 63 characters and a closing zero. If the id
  // cannot be had, the answer is 64 zero bytes, still with code 0.
  if (net::ddns_device_id(id) == 0) std::snprintf(reinterpret_cast<char*>(b), sizeof b, "%s.%s", id, domain);
  reply(m, 0, b, sizeof b);
}

// ---- switch information -----------------------------------------------------------------------------

// The menu program's saved view state. Only the local menu connection (user
// 0) reads and writes it; its byte 8 holds the menu user's password, so the
// texts are never printed.
void on_switch_info(const ModuleMsg& m) {
  // Network users are dropped without an answer.
  if (network_user(m)) return;
  State& s = S();
  if (m.head.cmd.operateType == OP_GET) {
    uint8_t b[kSwitchInfoSize];
    {
      // The lock covers just the copy; printing and answering work on the local bytes.
      std::lock_guard<std::mutex> lk(s.lock);
      std::memcpy(b, s.switch_info, sizeof b);
    }
    con_printf("$$$$$$$$$$$$ read switch info\n");
    reply(m, echoed(m), b, sizeof b);
  } else if (m.head.cmd.operateType == OP_SET && m.size >= kSwitchInfoSize) {
    // A set is not answered, and one with a short body is ignored.
    std::lock_guard<std::mutex> lk(s.lock);
    std::memcpy(s.switch_info, m.body, kSwitchInfoSize);
  }
}

// ---- the default bodies restore_defaults sends -----------------------------------------------------

std::array<uint8_t, kScheduleDays * kScheduleEntry> schedule_body(bool record) {
  // Each day takes 36 bytes and starts with its number, 0 to 6. Day 2 begins at byte 72, so its
  // e[7] is byte 79. The recording variant sets the value 24 in four places per day, the other in
  // two; the rest stays zero.
  std::array<uint8_t, kScheduleDays * kScheduleEntry> b{};
  for (size_t d = 0; d < kScheduleDays; ++d) {
    uint8_t* e = b.data() + d * kScheduleEntry;
    put_le32(e, uint32_t(d));
    if (record) {
      e[7] = 6;
      e[8] = e[16] = e[24] = e[32] = 24;
    } else {
      e[7] = 3;
      e[8] = e[16] = 24;
    }
  }
  return b;
}

// record_mask has one bit per channel, written little-endian at byte 4: for channel 2 the caller
// passes 1 << 2, giving 04 00 00 00.
std::array<uint8_t, 12> alarm_body(uint8_t hold, uint32_t record_mask) {
  std::array<uint8_t, 12> b{};
  b[1] = hold;
  b[3] = 2;
  put_le32(b.data() + 4, record_mask);
  put_le32(b.data() + 8, 0xFFFF);
  return b;
}

// Spaces out the longer bursts of restore_defaults(), so that the receiving modules get time to
// run between messages.
void pause_1ms() { clk::sleep_ms(1); }

}  // namespace

// Applies the picture levels alone; the section's resolution and volume are not touched here.
void vga_output_apply(const cfg_output_t& o) {
  local::vga_adj(local::VGA_ADJ_CONTRAST, o.contrast);
  local::vga_adj(local::VGA_ADJ_BRIGHTNESS, o.brightness);
  local::vga_adj(local::VGA_ADJ_SATURATION, o.saturation);
  local::vga_adj(local::VGA_ADJ_6, o.adj6);
  local::vga_adj(local::VGA_ADJ_8, o.adj8);
}

// ---------------------------------------------------------------------------------------------------------

Module* main_module() { return S().mod.get(); }

int main_send_msg(uint16_t srcModule, uint16_t tagModule, uint32_t seq, uint32_t cmdTag, uint32_t param,
                  uint16_t operateType, uint16_t channel, uint32_t cmdReturnCode, const void* body,
                  uint32_t cbSize) {
  // No Module exists before main_module_create() and after main_module_destroy(), so a send then
  // fails with -1. srcModule goes into the head as given and may name another module; cbSize must
  // match the length of body.
  Module* mod = main_module();
  if (mod == nullptr) return -1;
  auto h = module_msg_make(srcModule, tagModule, seq, cmdTag, param, operateType, channel, cmdReturnCode, cbSize);
  return mod->send_msg(h, body);
}

void send_reinit_osd_dec(uint32_t output, uint32_t resolution) {
  uint8_t body[dec_output_reset_t::kSize];
  // The structure takes the resolution first and the output second, the reverse of this function's
  // parameters.
  dec_output_reset_encode({resolution, output}, body);
  send(DEC_MANAGE_MODULE, 0, DEC_PLAYBACK_OUTPUT_RESET, 0, OP_START, 0, 0, body, sizeof body);
  con_printf("##123### recv REINITIALIZE_OSD\n");
}

void send_reinit_osd_menu() {
  send(COMMUNI_MANAGE_MODULE, 0, COMMUNI_CMD_REINIT_OSD, 0, OP_START, 0);
  con_printf("##xxxxx### send REINITIALIZE_OSD\n");
}

// Each bit of mask picks a group of settings. Sections written here count towards the result,
// while settings sent to other modules do not: a failed send goes unnoticed. As an example, 0x12
// resets encoding (0x02) and network with mail (0x10) and returns MAIN_RET_NEED_REBOOT.
uint32_t restore_defaults(uint32_t mask) {
  con_printf("defaultFlag=%x\n", mask);
  uint32_t result = 0;
  // Whether every default written here reached the flash.
  bool stored = true;
  // Can only turn stored to false, so one failure is remembered while the remaining defaults are
  // still written.
  auto kept = [&stored](int r) {
    if (r != 0) stored = false;
  };
  const bool test_mode = run_mode == MODE_TEST;
  if (test_mode) {
    con_printf("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n");
    // The user "default" may be missing, which gives a negative slot; the rights are then left
    // alone.
    const int slot = cfg_user_find("default");
    cfg_user_t u;
    if (slot >= 0 && cfg_get_user(slot, &u) == 0) {
      u.rights = {0xFFFFFFFFu, 0, 0};
      kept(cfg_set_user(slot, u));
    }
    const uint8_t zero[8] = {};
    send(REC_MANAGE_MODULE, 0, REC_CMD_RECORD_MODE, 0, OP_SET, 0, 0, zero, sizeof zero);
    send(REC_MANAGE_MODULE, 0, REC_CMD_REMOVE_TEST_FILES, 0, OP_START, 0, 0, zero, sizeof zero);
  }
  // An exact comparison, not a bit test: the channel map and the automatic maintenance are reset
  // only by the full mask. 0x7F leaves both as they are.
  if (mask == 0xFF) {
    kept(cfg_chn_map_default());
    kept(cfg_auto_maintain_default());
  }
  if (mask & 0x01) {
    kept(cfg_sys_param_default());
    uint8_t b[cfg_sys_param_t::kSize];
    // Read after the default was written, so the notice carries the new values.
    get_section(CfgSection::sys_param, 0, b);
    send(COMMUNI_MANAGE_MODULE, 0, MAIN_NOTIFY_SYS_PARAM, 0, OP_START, 0, 0, b, sizeof b);
  }
  if (mask & 0x80) {
    kept(cfg_chn_color_default());
    for (int c = 0; c < int(kChannels); ++c) {
      cfg_chn_color_t col;
      // A channel whose colours cannot be read keeps the levels its chip has now.
      if (cfg_get_chn_color(c, &col) != 0) continue;
      local::fchip_brightness_set(c, col.brightness);
      local::fchip_contrast_set(c, col.contrast);
      local::fchip_hue_set(c, col.hue);
      local::fchip_saturation_set(c, col.saturation);
    }
    // The output section goes back to defaults only with this output in use.
    if (sys_out_vga == 1) {
      kept(cfg_output_default());
      cfg_output_t o;
      cfg_get_output(&o);
      vga_output_apply(o);
    }
    local::bchip_boot_config_sync();
    // The chip's volume from the output section as it now stands (composite
    // output keeps its stored section).
    cfg_output_t o;
    cfg_get_output(&o);
    local::fchip_audio_volume_set(o.volume);
    kept(cfg_local_display_default());
    uint8_t ld[cfg_local_display_t::kSize];
    get_section(CfgSection::local_display, 0, ld);
    send(COMMUNI_MANAGE_MODULE, 0, MAIN_NOTIFY_LOCAL_DISPLAY, 0, OP_START, 0, 0, ld, sizeof ld);
    kept(cfg_chn_name_default());
    // Comes after the names were reset, because notify_chn_names() reads them from the store.
    notify_chn_names(0);
  }
  if (mask & 0x02) {
    const int vs = sysVideoFormat;
    // The main stream's rate follows the video format: 25 for 0, 30 for 1. For any other format
    // both rates are 0.
    const uint8_t rate = vs == 0 ? 25 : vs == 1 ? 30 : 0;
    const uint8_t sub_rate = (vs == 0 || vs == 1) ? 2 : 0;
    for (uint16_t c = 0; c < kChannels; ++c) {
      // Encoding defaults are sent as ordinary set messages instead of being written here, so
      // their outcome does not enter this function's result.
      const uint8_t main_enc[8] = {0, 1, rate, 2, 20, 1, 4, 0};
      send(AV_CODEC_TRANS_MODULE, 0, AVCODEC_CMD_ENCODE_PARAM, 0, OP_SET, c, 0, main_enc, sizeof main_enc);
      pause_1ms();
      const uint8_t sub_enc[8] = {0, 1, sub_rate, 3, 20, 0, 0, 0};
      send(AV_CODEC_TRANS_MODULE, 0, AVCODEC_CMD_SUB_ENCODE_PARAM, 0, OP_SET, c, 0, sub_enc, sizeof sub_enc);
      pause_1ms();
      // The word at byte 8 is left at zero, as are the bytes not set below.
      uint8_t osd[36] = {};
      put_le32(osd, 480);
      put_le32(osd + 4, 36);
      put_le32(osd + 12, 36);
      osd[32] = 1;
      osd[33] = 1;
      send(AV_CODEC_TRANS_MODULE, 0, AVCODEC_CMD_REC_OSD, 0, OP_SET, c, 0, osd, sizeof osd);
      pause_1ms();
    }
  }
  if (mask & 0x04) {
    uint8_t global[4];
    put_le16(global, 0);
    put_le16(global + 2, 60);
    send(REC_MANAGE_MODULE, 0, REC_CMD_GLOBAL_PARAM, 0, OP_SET, 0, 0, global, sizeof global);
    for (uint16_t c = 0; c < kChannels; ++c) {
      uint8_t one[4];
      put_le32(one, 1);
      send(REC_MANAGE_MODULE, 0, REC_CMD_CHN_PARAM, 0, OP_SET, c, 0, one, sizeof one);
    }
    // Built once, as each channel gets the same schedule.
    const auto rec = schedule_body(true);
    for (uint16_t c = 0; c < kChannels; ++c) {
      send(SCHEDULER_MANAGE_MODULE, 0, SCHED_CMD_RECORD_SCHEDULE, 0, OP_SET, c, 0, rec.data(), uint32_t(rec.size()));
      pause_1ms();
    }
  }
  if (mask & 0x08) {
    kept(cfg_reserved_default());
    kept(cfg_ptz_default());
    // The defaults are stored first and then read back channel by channel, so the PTZ module
    // receives what the store holds.
    for (uint16_t c = 0; c < kChannels; ++c) {
      uint8_t p[cfg_ptz_t::kSize];
      get_section(CfgSection::ptz, c, p);
      send(PTZ_CONTROL_MODULE, 0, PTZ_CMD_PARAM, 0, OP_SET, c, 0, p, sizeof p);
    }
  }
  if (mask & 0x10) {
    // The new network values take effect after a reboot; nobody is told.
    kept(cfg_net_param_default());
    kept(cfg_mail_default());
    // The one group that asks for a reboot.
    result = MAIN_RET_NEED_REBOOT;
  }
  if (mask & 0x20) {
    kept(cfg_exception_default());
    const auto sched = schedule_body(false);
    for (uint16_t c = 0; c < kChannels; ++c) {
      send(SCHEDULER_MANAGE_MODULE, 0, SCHED_CMD_ALARMIN_SCHEDULE, 0, OP_SET, c, 0, sched.data(), uint32_t(sched.size()));
      pause_1ms();
    }
    for (uint16_t c = 0; c < kChannels; ++c) {
      // The record mask is 0: by default an alarm input names no channel to record.
      const auto a = alarm_body(10, 0);
      send(ALARM_MODULE, 0, ALARM_CMD_ALARMIN_SET, 0, OP_SET, c, 0, a.data(), uint32_t(a.size()));
    }
    kept(cfg_alarm_ctrl_default());
    uint8_t ctrl[cfg_alarm_ctrl_t::kSize];
    get_section(CfgSection::alarm_ctrl, 0, ctrl);
    send(ALARM_MODULE, 0, ALARM_CMD_OUTPUT_CTRL, 0, OP_SET, 0, 0, ctrl, sizeof ctrl);
  }
  if (mask & 0x40) {
    const auto sched = schedule_body(false);
    for (uint16_t c = 0; c < kChannels; ++c) {
      // Three schedules for each channel, with a pause after each message.
      for (uint32_t tag : {SCHED_CMD_COVER_SCHEDULE, SCHED_CMD_VIDEOLOSS_SCHEDULE, SCHED_CMD_MOTION_SCHEDULE}) {
        send(SCHEDULER_MANAGE_MODULE, 0, tag, 0, OP_SET, c, 0, sched.data(), uint32_t(sched.size()));
        pause_1ms();
      }
    }
    for (uint16_t c = 0; c < kChannels; ++c) {
      const auto other = alarm_body(5, 0);
      send(ALARM_MODULE, 0, ALARM_CMD_COVER_SET, 0, OP_SET, c, 0, other.data(), uint32_t(other.size()));
      send(ALARM_MODULE, 0, ALARM_CMD_VIDEOLOSS_SET, 0, OP_SET, c, 0, other.data(), uint32_t(other.size()));
      // Motion names its own channel for recording, so channel 3 gets the mask 8. Cover and video
      // loss share a body with an empty mask.
      const auto motion = alarm_body(5, 1u << c);
      send(ALARM_MODULE, 0, ALARM_CMD_MOTION_SET, 0, OP_SET, c, 0, motion.data(), uint32_t(motion.size()));
    }
    for (uint16_t c = 0; c < kChannels; ++c) {
      uint8_t area[cfg_motion_area_t::kSize];
      // Sets every bit of the area, so by default no part is left out.
      std::memset(area, 0xFF, sizeof area);
      send(ALARM_MODULE, 0, ALARM_CMD_MOTION_AREA, 0, OP_SET, c, 0, area, sizeof area);
    }
  }
  if (test_mode) {
    // Gives the modules 5 seconds to work through the messages above before the shutdown request,
    // which this module sends to itself. The calling thread is blocked meanwhile.
    clk::sleep_ms(5000);
    send(MAIN_MANAGE_MODULE, 0, MAIN_CMD_SHUTDOWN, 0, OP_START, 0);
  }
  // Outranks the reboot code: a mask of 0x10 whose store fails returns kNotStored and not
  // MAIN_RET_NEED_REBOOT.
  if (!stored) {
    con_printf("restore defaults: not every default could be stored\n");
    return kNotStored;
  }
  return result;
}

int main_module_create() {
  State& s = S();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    // The cast limits the assignment to the OwnState part; the Module pointer, the lock and the
    // atomics cannot be copied and are not touched.
    static_cast<OwnState&>(s) = OwnState{};
  }
  ModuleConfig cfg;
  cfg.id = MAIN_MANAGE_MODULE;
  cfg.client_prefix = "/tmp/cli_main";
  cfg.buffer_size = kMainBuffer;
  cfg.wait_ms = 1000;
  cfg.thread_name = "main_msg_recv";
  cfg.register_ack = "MAIN_MANAGE_MODULE receive register ack!\n";
  cfg.invalid_tag = "Invalid msg to main,module id %d!\n";
  cfg.bad_body = "main Invalid msg body len %d, cbSize = %d!\n";
  s.mod = std::make_unique<Module>(cfg);
  Module& mod = *s.mod;
  // Every command is a request: an answer that comes back undeliverable is
  // never taken for a new one.
  on_request(mod, MAIN_CMD_SYS_INFO, on_sys_info);
  on_request(mod, MAIN_CMD_NET_PARAM, on_net_param);
  on_request(mod, MAIN_CMD_SYS_PARAM, on_sys_param);
  on_request(mod, MAIN_CMD_LOCAL_DISPLAY, on_local_display);
  on_request(mod, MAIN_CMD_SYS_TIME, on_sys_time);
  on_request(mod, MAIN_CMD_OUTPUT, on_output);
  on_request(mod, MAIN_CMD_RESTORE_DEFAULT, on_restore_default);
  on_request(mod, MAIN_CMD_OUTPUT_ADJUST, on_output_adjust);
  on_request(mod, MAIN_CMD_CHN_NAME_ALL, on_chn_name_all);
  on_request(mod, MAIN_CMD_PPPOE, on_pppoe);
  on_request(mod, MAIN_CMD_CHN_NAME, on_chn_name);
  on_request(mod, MAIN_CMD_MAIL, on_mail);
  on_request(mod, MAIN_CMD_DDNS_REFRESH, on_ddns_refresh);
  on_request(mod, MAIN_CMD_SWITCH_INFO, on_switch_info);
  // A handler takes just the message, so the lambda adds the service's file functions.
  on_request(mod, MAIN_CMD_MOSK_DDNS_REG,
             [](const ModuleMsg& m) { on_mosk(m, {net::ddns_mosk_read, net::ddns_mosk_write, true}); });
  on_request(mod, MAIN_CMD_MOSK_DDNS2_REG,
             [](const ModuleMsg& m) { on_mosk(m, {net::ddns_mosk2_read, net::ddns_mosk2_write, false}); });
  on_request(mod, MAIN_CMD_MARLINDDNS_REG, [](const ModuleMsg& m) { on_provider_host(m, net::kMarlinDdnsDomain); });
  on_request(mod, MAIN_CMD_DUNLIN_REG, [](const ModuleMsg& m) { on_provider_host(m, net::kDunlinDomain); });
  register_power_handlers(mod);
  // The handlers must be in place before this point, so that the first message finds its own.
  // After a failure here or in start(), the Module stays in S() until main_module_destroy() or a
  // new create drops it.
  if (mod.connect() != 0) return -1;
  if (mod.start() != 0) {
    con_printf("Failed to create debugger thread!\n");
    return -1;
  }
  return 0;
}

void main_module_destroy() {
  State& s = S();
  // Stopped before it is destroyed, so that no handler runs on a Module that is going away.
  if (s.mod) s.mod->stop();
  s.mod.reset();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    static_cast<OwnState&>(s) = OwnState{};
  }
  // These words lie outside OwnState, so the assignment above does not reach them; they go back to
  // the values a new State starts with.
  s.sys_power_state = POWER_NONE;
  s.poweroff_ack_wait = 0;
  s.update_state = 0;
  s.update_flags = 0;
  s.update_result = 0;
  s.slave_update_result = 0;
  s.reboot_timer = -1;
  s.guard_timer = -1;
  s.power_proceeding = false;
}

}  // namespace kiv::core
