// The DDNS accounts kept on flash beside the configuration, and the rules
// every DDNS or PPPoE text follows:
//   "/mnt/mtd/ddns_mosk.txt"   64 bytes {user[32], password[32]}: the account
//   "/mnt/mtd/ddns_mosk2.txt"  of the maker's first and second DDNS service
//   "/mnt/mtd/sddns.conf"      the DDNS update tool's four lines: domain,
//                              user, password, user "." domain
// All of them hold passwords and are written with mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::net {

constexpr size_t kDdnsAccountSize = 64;
constexpr size_t kDdnsFieldSize = 32;

// 0 / -1 ("Cannot open net ddns_mosk file." or "... ddns_mosk2 file.",
// "Cannot create file.", "=3= net param : fwrite", "=3= net param : fread").
int ddns_mosk_write(const uint8_t rec[kDdnsAccountSize]);
int ddns_mosk_read(uint8_t rec[kDdnsAccountSize]);
int ddns_mosk2_write(const uint8_t rec[kDdnsAccountSize]);
int ddns_mosk2_read(uint8_t rec[kDdnsAccountSize]);
// Writes "/mnt/mtd/sddns.conf" for the account. 0 / -1.
int setDDnsMoskConfig(const uint8_t rec[kDdnsAccountSize]);
// A record file holding a secret: created when missing (the open message
// printed first), mode 0600, replaced in place and synced. 0 / -1.
int secret_record_write(const char* target, const char* open_msg, const void* data, size_t n);

// A DDNS or PPPoE text (host, user, password, device id) as it may be stored
// and carried into a command line (one quoted word) or a file line (quoted
// as that file's reader wants): any character but a line break ('\n',
// '\r'), which no line can hold. The text runs up to its first zero byte
// within `len` (a zero byte ends it: it is never part of a text).
bool ddns_text_ok(const uint8_t* text, size_t len);
// The same rule for a text that must not be empty and holds no zero byte.
bool ddns_word_ok(std::string_view text);
// A zero-padded field as text (up to its first zero byte).
std::string field_text(const uint8_t* p, size_t len);

// Whether DDNS refreshes are wanted for a DDNS type (ddns_enabled): type 0
// no; type 3 only with a stored, complete account of the maker's first
// service; any other type yes.
int ddns_wanted(uint8_t ddns_type);

}  // namespace kiv::net
