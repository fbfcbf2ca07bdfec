// Commands the tools server adds to the board's interpreter on top of the
// built-in ones: mount, umount, mdev, route, sed, udhcpc and the PPPoE
// tools. Each acts on simulated state inside the root:
//   mounts    "/proc/mounts" (shell/mounts.h)
//   routes    "/proc/net/route", in the kernel's format
//   DHCP      the board's DHCP server offers what "/board/net/dhcp.server"
//             holds ("<address> <netmask> <gateway> <dns>"); the lease
//             taken is kept in "/board/net/eth0.lease"
//   PPPoE     the access concentrator accepts the account in
//             "/board/net/pppoe.peer" ("<user> <password> <address>"); a
//             link that is up is "/board/net/ppp0" (its address)
#pragma once

#include <string>
#include <sys/types.h>

namespace kiv::tools {

void install_commands();
// The DDNS clients and the UPnP client (net_commands.cpp).
void install_net_commands();

// A file named by a command's argument (a target path, kept inside the
// root): read whole; written whole through a temporary file renamed over
// it (its folder made when missing). false on failure.
bool read_file(const std::string& target, std::string& text);
bool write_file(const std::string& target, const std::string& text, mode_t mode = 0644);

}  // namespace kiv::tools
