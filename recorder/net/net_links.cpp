#include "net/net_links.h"

#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/console.h"
#include "core/config_store.h"
#include "core/systimer.h"
#include "core/tools_client.h"
#include "net/ddns_files.h"
#include "net/link_files.h"
#include "net/net_if.h"
#include "net/net_src/net_tcp.h"
#include "net/net_state.h"
#include "net/pppoe_ddns.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"

namespace kiv::net {

namespace {

using proto::cfg_net_param_t;

constexpr int kDhcpTimeoutMs = 10000;
// The thread listens before it is started, so its clients connect at once;
// a server that is not there is given up after this long.
constexpr int kClientConnectMs = 5000;

std::atomic<int> g_refresh_timer{-1};

// While a DDNS registration is wanted, the main module is asked every 30 s
// to refresh it.
int ddns_refresh_timer_proc(intptr_t) {
  if (ddns_enabled) net_send_module(proto::MAIN_MANAGE_MODULE, proto::MAIN_CMD_DDNS_REFRESH, 4);
  return 1;
}

// Connects one client of the PPPoE/DDNS thread and names it. The socket, or -1.
int connect_client(const char* prefix, uint32_t id, const char* logged) {
  const int64_t until = clk::monotonic_ms() + kClientConnectMs;
  int fd;
  while ((fd = cli_conn(kPppoeDdnsServer, prefix)) < 0) {
    if (clk::monotonic_ms() > until) {
      con_printf("%s fail\n", logged);
      return -1;
    }
    clk::sleep_ms(1);
  }
  con_printf("%s\n", logged);
  uint8_t word[4];
  proto::put_le32(word, id);
  if (writen(fd, word, sizeof word) != ssize_t(sizeof word)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void set_mac(cfg_net_param_t& n) {
  if (n.mac[0] == 0 && n.mac[1] == 0) {
    std::srand(unsigned(clk::now()));
    n.mac[0] = 0x00;
    n.mac[1] = 0x84;
    for (int i = 2; i < 6; ++i) {
      n.mac[size_t(i)] = uint8_t(std::rand() % 255);
      con_printf("%x ", n.mac[size_t(i)]);
    }
    con_printf("\n");
    core::cfg_set_net_param(n);
  }
  net_set_mac("eth0", n.mac.data());
  uint8_t now[6];
  if (net_get_mac("eth0", now) == 0)
    con_printf("eth0 mac : %02x:%02x:%02x:%02x:%02x:%02x\n", now[0], now[1], now[2], now[3], now[4], now[5]);
}

}  // namespace

int net_links_start() {
  // 1. The PPPoE/DDNS control.
  if (pppoe_ddns_start() != 0) {
    con_printf("create thread pthrPPPOEserver error!\n");
    return -1;
  }
  cfg_net_param_t n;
  core::cfg_get_net_param(&n);

  // 2. MAC address.
  set_mac(n);

  // 3. Address.
  char ip[kAddrTextSize], mask[kAddrTextSize];
  net_addr_text(n.ip, ip);
  net_addr_text(n.netmask, mask);
  if (n.dhcpOn) core::tools_exec("/bin/udhcpc", kDhcpTimeoutMs, nullptr, 0, nullptr);
  else net_set_ipaddr("eth0", ip, mask);

  // 4. The control's clients, and the PPPoE account in its files.
  if (pppoe_client_fd < 0)
    pppoe_client_fd = connect_client("/tmp/pppoe_client", PPPOE_CLIENT_ID, "pppoe client connect");
  if (ddns_client_fd < 0) ddns_client_fd = connect_client("/tmp/ddns_client", DDNS_CLIENT_ID, "ddns client connect");
  const std::string user(proto::text_of(n.pppoeUser));
  const std::string password(proto::text_of(n.pppoePassword));
  const bool files_written = pppoe_write_conf(user.c_str(), password.c_str()) == 0;

  // 5. Name server and route, or the dial; DDNS is wanted as the stored
  // section says (with PPPoE the dial's success starts the update).
  ddns_enabled = ddns_wanted(n.ddnsType);
  if (!n.pppoeOn) {
    if (!n.dhcpOn) {
      char dns[kAddrTextSize], gw[kAddrTextSize];
      net_addr_text(n.dns, dns);
      net_addr_text(n.gateway, gw);
      resolv_set_dns(dns);
      net_set_default_gw("eth0", gw);
    }
    if (ddns_enabled) ddns_client_send(DDNS_CMD_START);
  } else if (files_written) {
    con_printf("####### proc_pppoe_control startttttttttttttttt\n");
    pppoe_client_send(PPPOE_CMD_DIAL);
  }

  // 6. DDNS refresh timer.
  if (g_refresh_timer < 0) {
    const int t = core::trSysTimerAlloc(ddns_refresh_timer_proc, 0, kDdnsRefreshPeriodMs);
    if (t >= 0) core::trSysTimerStart(t, 1, 0);
    g_refresh_timer = t;
  }

  // 7. UPnP port mapping.
  if (n.upnpOn && !n.dhcpOn) ddns_client_send(DDNS_CMD_UPNP_ON);
  return 0;
}

void net_links_stop() {
  if (g_refresh_timer >= 0) core::trSysTimerFree(g_refresh_timer);
  g_refresh_timer = -1;
  for (std::atomic<int>* fd : {&pppoe_client_fd, &ddns_client_fd}) {
    const int f = fd->exchange(-1);
    if (f >= 0) ::close(f);
  }
  pppoe_ddns_stop();
  ddns_enabled = 0;
}

}  // namespace kiv::net
