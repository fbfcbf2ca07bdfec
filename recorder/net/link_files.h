// The files under "/etc" that the network links keep: the name server of
// "/etc/resolv.conf", and the PPPoE client's "/etc/ppp/pppoe.conf" with its
// secrets "/etc/ppp/pap-secrets" and "/etc/ppp/chap-secrets".
//
// Every file is replaced whole: the new text goes to a temporary file that
// is synced and renamed over the old one, and the old one is kept beside it
// with "-bak" appended. The secrets are mode 0600.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kiv::net {

// The first "nameserver" of the file, in network byte order. 0, or -1 when
// the file cannot be read ("cannot open file /etc/resolv.conf ! check it."),
// has no name server line ("iIndex == NULL") or its address is not one
// ("get p0 == NULL").
int resolv_get_dns(uint32_t* net_order);
// The single line "nameserver <address>" (old file kept as
// "/etc/resolv.conf-bak"). 0 / -1 (an address text that is not one is refused).
int resolv_set_dns(const char* address);

// Puts the PPPoE account into the client's configuration: "pppoe.conf" gets
// ETH='eth0', USER='<user>', DNSTYPE=SERVER and an empty DNS1 (empty and
// comment lines dropped, other settings kept); both secrets files get the
// one line "'<user>'        *        '<password>'". An account text that
// breaks the DDNS/PPPoE text rule (ddns_files.h; empty is allowed) is
// refused and nothing is written. 0 / -1.
int pppoe_write_conf(const char* user, const char* password);
// The configuration text pppoe_write_conf makes from the old one.
std::string pppoe_conf_text(std::string_view old_text, std::string_view user);

// Writes `text` to `tmp_target`, syncs it, keeps `target` as `bak_target`
// (when it exists) and renames the new file over it. 0 / -1 (errno).
int replace_file(const char* target, const char* tmp_target, const char* bak_target, std::string_view text,
                 mode_t mode);

}  // namespace kiv::net
