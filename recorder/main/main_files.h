// The main module's files on flash besides the configuration:
//   "/mnt/mtd/net_param.txt"   240 bytes, a copy of the network section
//   "/mnt/mtd/ddns_mosk.txt"   64 bytes {user[32], password[32]}: the account
//   "/mnt/mtd/ddns_mosk2.txt"  of the maker's first and second DDNS service
//   "/mnt/mtd/sddns.conf"      the DDNS update tool's four lines: domain,
//                              user, password, user "." domain
// All of them hold passwords and are written with mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::core {

constexpr size_t kDdnsAccountSize = 64;
constexpr size_t kDdnsFieldSize = 32;

// 0 / -1 ("Cannot open net param file.", "Cannot create file.",
// "=3= net param : fwrite").
int net_param_save();
int ddns_mosk_write(const uint8_t rec[kDdnsAccountSize]);
int ddns_mosk_read(uint8_t rec[kDdnsAccountSize]);
int ddns_mosk2_write(const uint8_t rec[kDdnsAccountSize]);
int ddns_mosk2_read(uint8_t rec[kDdnsAccountSize]);
// Writes "/mnt/mtd/sddns.conf" for the account. 0 / -1.
int setDDnsMoskConfig(const uint8_t rec[kDdnsAccountSize]);

// A DDNS text (host, user or password) as it may be stored: printable
// characters only, no line break, no blank and none of the shell's special
// characters, up to its first zero byte within `len`.
bool ddns_text_ok(const uint8_t* text, size_t len);

}  // namespace kiv::core
