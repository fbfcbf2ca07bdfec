// Settings of the DDNS services, fixed when the firmware is built. The
// maker's services can be moved for a test with KIV_MOSK_DDNS_SERVER and
// KIV_MOSK_DDNS2_SERVER ("host:port").
#pragma once

#include <array>
#include <cstdint>

namespace kiv::net {

// The maker's first service (refresh of an account) and its second one
// (register/check and login); both on UDP port 1818.
inline constexpr const char* kMoskDdnsDomain = "ddns.kivdvr.net";
inline constexpr const char* kMoskDdns2Address = "203.0.113.18";
inline constexpr uint16_t kMoskDdnsPort = 1818;
// The fixed 8-byte values each request carries.
inline constexpr std::array<uint8_t, 8> kMoskDdnsValue1 = {0x4b, 0x49, 0x56, 0x38, 0x31, 0x38, 0x31, 0x01};
inline constexpr std::array<uint8_t, 8> kMoskDdnsValue2 = {0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15};
inline constexpr std::array<uint8_t, 8> kMoskDdnsValue3 = {0x4b, 0x49, 0x56, 0x38, 0x31, 0x38, 0x31, 0x02};
inline constexpr std::array<uint8_t, 8> kMoskDdnsValue4 = {0x85, 0xeb, 0xca, 0x6b, 0xc2, 0xb2, 0xae, 0x35};

// The providers' domains of the recorder's per-device host names.
inline constexpr const char* kMarlinDdnsDomain = "marlinddns.com";
inline constexpr const char* kDunlinDomain = "dunlinddns.com";

}  // namespace kiv::net
