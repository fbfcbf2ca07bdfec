/*
 * Reads and replaces the IPv4 name server in the resolver configuration below the program's root.
 * The getter parses the first entry in the file's opening bytes; the setter moves the old file
 * aside and writes a new one holding one line. Both return 0 or -1.
 */
#include "net/resolv.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "base/unique_fd.h"

namespace kiv::net {

namespace {
constexpr const char* kResolv = "/etc/resolv.conf";
constexpr const char* kResolvBak = "/etc/resolv.conf-bak";
constexpr size_t kReadMax = 128;
}  // namespace

int resolv_get_dns(uint32_t* net_order) {
  UniqueFd fd(::open(root_path(kResolv).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    con_printf("cannot open file /etc/resolv.conf ! check it.\n");
    return -1;
  }
  char buf[kReadMax + 1];
  ssize_t n = ::read(fd.get(), buf, kReadMax);
  // A failed read counts as an empty file and ends in the not-found return below.
  if (n < 0) n = 0;
  buf[n] = '\0';
  const char* p = std::strstr(buf, "nameserver ");
  if (p == nullptr) {
    con_printf("iIndex == NULL\n");
    return -1;
  }
  p += std::strlen("nameserver ");
  const char* end = std::strchr(p, '\n');
  if (end == nullptr) {
    con_printf("get p0 == NULL\n");
    return -1;
  }
  // inet_pton takes nothing after the address, so trailing blanks and a CRLF file's carriage
  // return go first.
  std::string text(p, size_t(end - p));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.pop_back();
  in_addr a;
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
    con_printf("get p0 == NULL\n");
    return -1;
  }
  *net_order = a.s_addr;
  return 0;
}

int resolv_set_dns(const char* address) {
  in_addr a;
  if (address == nullptr || ::inet_pton(AF_INET, address, &a) != 1) return -1;
  const std::string host = root_path(kResolv);
  ::rename(host.c_str(), root_path(kResolvBak).c_str());
  UniqueFd fd(::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    con_printf("cannot open file /etc/resolv.conf ! check it.\n");
    return -1;
  }
  char line[64];
  // An address inet_pton accepted has at most 15 characters, so the line needs at most 11 + 15 + 1
  // = 27 bytes.
  const int len = std::snprintf(line, sizeof line, "nameserver %s\n", address);
  return ::write(fd.get(), line, size_t(len)) == len ? 0 : -1;
}

}  // namespace kiv::net
