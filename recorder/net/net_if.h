// Network interface helpers: the MAC address, address, netmask and
// broadcast address of "eth0" (and of "ppp0" while PPPoE is up), the default
// route (through the tools server) and the default gateway as the kernel's
// routing table knows it. The interface requests (SIOCGIFADDR, ...) go on a
// socket of the device seam to the board's interfaces (board/netif.h); the
// routing table is the kernel's "/proc/net/route".
//
// Addresses are exchanged as dotted text (16-byte buffers).
#pragma once

#include <cstdint>

namespace kiv::net {

constexpr int kAddrTextSize = 16;

// 0; -1 (printed "SIOCGIFHWADDR" with the system error) when the interface
// has none.
int net_get_mac(const char* ifname, uint8_t mac[6]);
// Reads the interface's flags ("SIOCGIFFLAGS"), takes it down ("if down"),
// sets the hardware address ("SIOCSIFHWADDR"), then brings it up ("if up").
// 0, or -1 after printing the failing step with the system error; an
// interface whose address could not be set is left down.
int net_set_mac(const char* ifname, const uint8_t mac[6]);
// Address, netmask, then the broadcast address = address | ~netmask. 0, or
// -1 after printing the failing step ("SIOCSIFADDR", "SIOCSIFNETMASK",
// "SIOCSIFBRDADDR"); an address text that is not one fails at its step.
int net_set_ipaddr(const char* ifname, const char* addr, const char* netmask);
// The address, netmask and broadcast address as dotted text (any out may be
// null). 0, or -1 ("ioctl error" with the system error).
int net_get_ipaddr(const char* ifname, char* addr, char* netmask, char* broadcast);
// "/bin/busybox route del default gw 0.0.0.0 dev <if>" (10 s): the tools
// server's own failure (-101, -102, -103) is returned, anything else is 0.
int net_del_default_gw(const char* ifname);
// The delete above, then "/bin/busybox route add default gw <gw> dev <if>"
// (5 s). 0; the delete's failure; -107 when the add fails.
int net_set_default_gw(const char* ifname, const char* gateway);
// The default gateway of the kernel's main table as dotted text. 0 (the
// text is left as it was when there is no default route), -1 when the table
// cannot be read.
int net_get_gateway(char* out);
// The Ethernet link is always up on this board.
int net_link_state();

// Dotted text <-> u32 with the first octet in the high byte (the
// configuration's form). false for a text that is not an address.
void net_addr_text(uint32_t host_order, char out[kAddrTextSize]);
bool net_addr_parse(const char* text, uint32_t* host_order);

// The recorder's id at the DDNS providers: "a" and the decimal value of
// MAC[3] << 16 | MAC[4] << 8 | MAC[5] of eth0. 0 / -1.
int ddns_device_id(char out[kAddrTextSize]);

}  // namespace kiv::net
