/*
 * Lets an environment variable override a built-in service address or text; an unset or empty one
 * leaves the built-in value.
 */
#include "net/ddns_settings.h"

#include <cstdlib>

namespace kiv::net {

ServiceAddr service_addr(const char* env_name, const char* host, uint16_t port) {
  ServiceAddr s{host, port};
  const char* e = std::getenv(env_name);
  if (e == nullptr || *e == '\0') return s;
  const std::string v(e);
  const size_t colon = v.rfind(':');
  if (colon == std::string::npos) {
    s.host = v;
    return s;
  }
  s.host = v.substr(0, colon);
  char* end = nullptr;
  const long p = std::strtol(v.c_str() + colon + 1, &end, 10);
  // The port changes only when everything behind the colon parses as 1 to 65535: "host:80x" and
  // "host:0" keep the built-in one.
  if (end != v.c_str() + colon + 1 && *end == '\0' && p > 0 && p < 65536) s.port = uint16_t(p);
  return s;
}

std::string text_setting(const char* env_name, const char* value) {
  const char* e = std::getenv(env_name);
  return (e != nullptr && *e != '\0') ? std::string(e) : std::string(value);
}

}  // namespace kiv::net
