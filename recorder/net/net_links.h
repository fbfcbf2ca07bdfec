// Start-up of the recorder's network links: the part of the communication
// manager's creation that sets up the Ethernet interface and connects the
// PPPoE/DDNS control (pppoe_ddns.h). The network server's creation calls
// net_links_start() once, after it has read the network section and before
// it starts its own threads; see docs/net_links.md.
//
// What the network server installs (net_state.h), before or after the start:
//   net_set_menu_reply_sink(fn)  MAIN_CMD_PPPOE replies for the menu program
//                                (20-byte header + body) go to its
//                                connection 0; until then they are printed
//   net_set_module_sender(fn)    the DDNS refresh timer's MAIN_CMD_DDNS_REFRESH
//                                goes out on its router link as module 2
#pragma once

namespace kiv::net {

constexpr int kDdnsRefreshPeriodMs = 30000;

// In this order:
//  1. starts the thread pppoe_ddns_proc; failing, prints "create thread
//     pthrPPPOEserver error!" and returns -1 (the caller ends the process);
//  2. eth0's MAC: the section's, or one made when its first two bytes are 0
//     (00:84 and four random bytes, stored in the section);
//  3. DHCP on: "/bin/udhcpc"; off: eth0's address and netmask from the
//     section;
//  4. connects "/tmp/pppoe_client" and "/tmp/ddns_client" to the thread
//     (net_state.h keeps them for the main module), and writes the PPPoE
//     account into the PPPoE client's files;
//  5. the DDNS flag from the stored type (ddns_wanted); PPPoE off: with
//     DHCP off the name server and eth0's default route from the section,
//     and "start DDNS" written when the flag is set; PPPoE on (and its
//     files written): "dial" written (its success starts DDNS);
//  6. the 30 s DDNS refresh timer, once;
//  7. UPnP on and DHCP off: "map the ports" written.
// 0, or -1 (step 1 only; later steps report and go on).
int net_links_start();

// Undoes the start (tests): the timer, the client connections, the thread.
void net_links_stop();

}  // namespace kiv::net
