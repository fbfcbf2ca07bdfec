// PPPoE, DDNS and UPnP control: one thread, `pppoe_ddns_proc`, keeps the
// recorder reachable from the internet. It dials and hangs up PPPoE, keeps
// the DDNS registration of the recorder's public address up to date for the
// configured service, and maps or unmaps the recorder's three TCP ports on
// the router by UPnP. Every outside tool runs through the tools server.
//
// Commands reach the thread as u32 words (net_state.h) on two connections to
// "/tmp/pppoe_ddns_server": the PPPoE client (id 1) and the DDNS client
// (id 2), each of which sends its id first. The dial's outcome goes to the
// menu program as MAIN_CMD_PPPOE replies (net_menu_reply). See
// docs/net_links.md.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::net {

constexpr const char* kPppoeDdnsServer = "/tmp/pppoe_ddns_server";
constexpr uint32_t PPPOE_CLIENT_ID = 1;
constexpr uint32_t DDNS_CLIENT_ID = 2;
constexpr int kPppoeDialAttempts = 3;
constexpr int kDdnsStartAttempts = 5;

// 1 while a PPPoE connection started here may be up.
inline std::atomic<int> pppoe_state_flag{0};

// Starts the thread (it listens before this returns). 0, or -1 when the
// server socket or the thread could not be made.
int pppoe_ddns_start();
// Ends the thread and closes its sockets (tests; an orderly end).
void pppoe_ddns_stop();

// One DDNS update for the configured type over the interface ("eth0" or
// "ppp0"). 0 registered, -1 failed (a field that breaks the DDNS text rule
// fails it before anything runs).
int ddns_start(const char* ifname);
// 0, and the PPPoE state flag set; -1 when the link is already up
// ("can not start pppoe dial").
int start_pppoe_dial();
// One dial attempt: eth0's default route goes, then "pppoe-start". 0
// connected, -1 failed.
int pppoe_dial_thr();
// Hangs up (when a dial was started here) and gives eth0 its default route
// back through the configured gateway.
void proc_pppoe_control_stop();

}  // namespace kiv::net
