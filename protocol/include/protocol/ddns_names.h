// The dynamic-DNS services as both programs name them: the domains the
// recorder registers under and the names the menu's service list shows.
// The recorder's update clients (recorder/net) and the menu's network
// setup read them from here, so that the list shows what the recorder
// uses.
#pragma once

#include <cstdint>

namespace kiv::proto {

// The maker's own DDNS domain: an account "NAME" of its services is
// reachable as "NAME.<domain>".
inline constexpr const char* kMoskDdnsDomain = "ddns.kivdvr.net";
// The providers whose per-device accounts the recorder creates itself.
inline constexpr const char* kMarlinDdnsDomain = "marlinddns.com";
inline constexpr const char* kDunlinDomain = "dunlinddns.com";
// The mail domain of the marlinddns account names ("<device id>@<domain>").
inline constexpr const char* kDdnsMailDomain = "kivdvr.net";

// The DDNS type byte of the network section (0 none).
enum DdnsType : uint8_t {
  DDNS_NONE = 0,
  DDNS_QDNS = 1,      // 3322
  DDNS_DYNDNS = 2,
  DDNS_SDDNS = 3,     // the maker's first service
  DDNS_MOSK2 = 4,     // the maker's second service
  DDNS_NEWDDNS = 5,
  DDNS_MARLIN = 6,
  DDNS_NOIP = 7,
  DDNS_VANTDNS = 8,
  DDNS_DUNLIN = 9,
};

struct DdnsService {
  uint8_t type;
  const char* name;  // as a service list shows it
};

// The services the menu offers, in its list's order (after "not used").
inline constexpr DdnsService kDdnsMenuServices[] = {
    {DDNS_MOSK2, kMoskDdnsDomain},
    {DDNS_QDNS, "www.3322.org"},
    {DDNS_DYNDNS, "www.dyndns.com"},
    {DDNS_NOIP, "www.no-ip.com"},
    {DDNS_VANTDNS, "www.vantdns.com"},
};

}  // namespace kiv::proto
