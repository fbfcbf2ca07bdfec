// The name server of "/etc/resolv.conf".
#pragma once

#include <cstdint>

namespace kiv::net {

// The first "nameserver" of the file, in network byte order. 0, or -1 when
// the file cannot be read ("cannot open file /etc/resolv.conf ! check it."),
// has no name server line ("iIndex == NULL") or its address is not one
// ("get p0 == NULL").
int resolv_get_dns(uint32_t* net_order);
// Keeps the old file as "/etc/resolv.conf-bak" and writes the single line
// "nameserver <address>". 0 / -1 (an address text that is not one is refused).
int resolv_set_dns(const char* address);

}  // namespace kiv::net
