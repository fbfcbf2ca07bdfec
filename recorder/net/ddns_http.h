// What the DDNS control asks of web servers over HTTP/1.1 (settings in
// ddns_settings.h): the recorder's public address from two look-up
// services, and the per-device accounts it creates at the marlinddns and
// dunlin providers when an update of theirs fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace kiv::net {

// Size of the answer buffer of every exchange (the answer is cut there).
constexpr size_t kHttpAnswerSize = 1024;
constexpr int kHttpConnectLimitMs = 5000;

// The public address from the first look-up service: GET "/" and the text
// after "Current IP Address: " up to the next '<'. 0 with the address
// (first octet in the high byte), or -1 after printing the failing step.
int get_internet_ip(uint32_t* out);
// The same from the second service: GET "/ip2city.asp" and the address
// between '[' and ']'; a page without '[' is followed once through its
// first link to "/ip2city.asp".
int get_internet_ip2(uint32_t* out);

// Create the recorder's own account at the provider (two form posts on one
// connection). 0 when both were sent and answered, -1 otherwise.
int marlinddns_register(const char* device_id);
int dunlin_register(const char* device_id);

// ---- pieces of the exchanges (tests use them directly) ----

// Reads an HTTP answer into `buf` (at most cap - 1 bytes, then a zero) until
// the body that "Content-Length:" announces is complete, the peer closes,
// the buffer is full or the answer's 20 s have passed (counted from the
// first wait, however the bytes trickle in); an answer whose head has no length ends with its head
// ("iIndex == NULL"). The count read, or -1 when nothing came.
ssize_t http_read_answer(int fd, char* buf, size_t cap);
// The address after "Current IP Address: " up to '<' ("get p0 == NULL"
// when missing); false unless it is a dotted IPv4 address.
bool parse_current_ip(std::string_view answer, uint32_t* out);
// The address between '[' and ']' of the body; false without one or when it
// is not a dotted IPv4 address.
bool parse_bracket_ip(std::string_view answer, uint32_t* out);
// The path of the page's first link to "/ip2city.asp" (up to its closing
// quote); "" when there is none or it is not a plain path (blank, control
// character, over 200 bytes).
std::string ip2city_link(std::string_view answer);
// Standard Base64 (RFC 4648) with padding.
std::string base64_encode(std::string_view in);
// application/x-www-form-urlencoded value.
std::string form_encode(std::string_view in);

}  // namespace kiv::net
