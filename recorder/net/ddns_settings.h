// Settings of the services the recorder reaches on the internet to stay
// reachable: the maker's DDNS services, the public-address look-up
// services, the DDNS providers' registration hosts and domains, and the
// recorder's per-device account at those providers. Their values are fixed
// when the firmware is built; each outside service can be moved with an
// environment setting "host:port" (a test runs its own servers on
// loopback), as named beside it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "protocol/ddns_names.h"

namespace kiv::net {

// The maker's first service (refresh of an account; a host name resolved
// at each send) and its second one (register/check and login; a fixed
// address, kept as two destinations that are tried in turn). UDP port 1818.
//   KIV_MOSK_DDNS_SERVER, KIV_MOSK_DDNS2_SERVER, KIV_MOSK_DDNS2_SERVER2
using proto::kMoskDdnsDomain;
inline constexpr const char* kMoskDdns2Address = "203.0.113.18";
inline constexpr uint16_t kMoskDdnsPort = 1818;
// The fixed 8-byte values each request carries.
inline constexpr std::array<uint8_t, 8> kMoskDdnsValue1 = {0x4b, 0x49, 0x56, 0x38, 0x31, 0x38, 0x31, 0x01};
inline constexpr std::array<uint8_t, 8> kMoskDdnsValue2 = {0x9e, 0x37, 0x79, 0xb9, 0x7f, 0x4a, 0x7c, 0x15};
inline constexpr std::array<uint8_t, 8> kMoskDdnsValue3 = {0x4b, 0x49, 0x56, 0x38, 0x31, 0x38, 0x31, 0x02};
inline constexpr std::array<uint8_t, 8> kMoskDdnsValue4 = {0x85, 0xeb, 0xca, 0x6b, 0xc2, 0xb2, 0xae, 0x35};

// Public-address look-up: the first service by its web host name, the
// second by a fixed address; HTTP on port 80.
//   KIV_IP_LOOKUP_SERVER, KIV_IP_LOOKUP2_SERVER
inline constexpr const char* kIpLookupHost = "ip.kivdvr.net";
inline constexpr const char* kIpLookup2Address = "203.0.113.80";
inline constexpr uint16_t kHttpPort = 80;

// The providers whose per-device accounts the recorder creates itself.
// marlinddns: its registration host; dunlin: its web host (which both
// registrations name in their headers and form) and registration page.
//   KIV_MARLINDDNS_REG_SERVER, KIV_DUNLIN_REG_SERVER
inline constexpr const char* kMarlinDdnsRegHost = "reg.marlinddns.com";
using proto::kMarlinDdnsDomain;
inline constexpr const char* kDunlinWebHost = "www.dunlinddns.com";
inline constexpr const char* kDunlinRegPage = "http://www.dunlinddns.com/register.asp";
using proto::kDunlinDomain;
// The mail domain of the marlinddns account names ("<device id>@<domain>").
using proto::kDdnsMailDomain;
// The per-device account's password and the answer to its security
// question, as the factory sets them.
//   KIV_DDNS_DEVICE_PASSWORD, KIV_DDNS_DEVICE_ANSWER
inline constexpr const char* kDdnsDevicePassword = "935046";
inline constexpr const char* kDdnsDeviceAnswer = "24157603";

// A service's host and port: the built-in values, or the environment
// setting's "host:port" ("host" alone keeps the port).
struct ServiceAddr {
  std::string host;
  uint16_t port = 0;
};
ServiceAddr service_addr(const char* env_name, const char* host, uint16_t port);

// A text setting: the built-in value, or the environment setting's.
std::string text_setting(const char* env_name, const char* value);

}  // namespace kiv::net
