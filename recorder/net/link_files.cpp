/*
 * Rewrites the resolver and PPPoE files of the system and reads the name server back. Rewrites go
 * through replace_file, which prepares the new text under a temporary name, keeps the old file
 * under a backup name and swaps by rename, so that a reader finds either the old or the new file.
 * The PPPoE path checks both account texts, edits the old configuration line by line and then
 * writes one account line to both secrets files.
 */
#include "net/link_files.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "net/ddns_files.h"
#include "net/net_src/net_tcp.h"
#include "shell/interp.h"

namespace kiv::net {

namespace {

constexpr const char* kResolv = "/etc/resolv.conf";
constexpr size_t kResolvReadMax = 128;
constexpr size_t kPppoeConfMax = 64 * 1024;
constexpr mode_t kSecretMode = 0600;

bool write_all(int fd, std::string_view text) { return writen(fd, text.data(), text.size()) == ssize_t(text.size()); }

// Reads a whole file of at most `max` bytes. false when it cannot be read
// or is larger.
bool read_text(const char* target, size_t max, std::string& out) {
  UniqueFd fd(::open(root_path(target).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  out.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, size_t(n));
    // Checked after each piece, so `out` may hold more than `max` bytes, or only part of the file,
    // when false is returned.
    if (out.size() > max) return false;
  }
}

// An account text for the PPPoE files: empty, or by the DDNS/PPPoE rule.
bool account_text_ok(const char* s) {
  // Empty is allowed here by its own test, because ddns_word_ok refuses it.
  return s != nullptr && (*s == '\0' || ddns_word_ok(s));
}

// A text as one word of pppd's secrets files: in single quotes, with a
// backslash before each backslash and single quote (pppd reads backslash
// escapes inside quotes too). A plain text reads as it always did: 'alice'.
std::string pppd_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // For example, a'b\c becomes 'a\'b\\c'.
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out + "'";
}

}  // namespace

// The three names must lie on one file system, since link() and rename() cannot leave it. After
// -1, errno belongs to the step that failed, not to the clean-up.
int replace_file(const char* target, const char* tmp_target, const char* bak_target, std::string_view text,
                 mode_t mode) {
  const std::string host = root_path(target);
  const std::string tmp = root_path(tmp_target);
  const std::string bak = root_path(bak_target);
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd) return -1;
    // fchmod sets the exact mode despite the umask or a leftover temporary file. The sync comes
    // before the rename, so that the real name is not given to data still unwritten.
    if (::fchmod(fd.get(), mode) != 0 || !write_all(fd.get(), text) || fs_fsync(fd.get()) != 0) {
      // unlink may change errno, so the cause is saved around it.
      const int e = errno;
      ::unlink(tmp.c_str());
      errno = e;
      return -1;
    }
  }
  // The old file stays readable under its own name until the new one
  // takes its place.
  if (::access(host.c_str(), F_OK) == 0) {
    ::unlink(bak.c_str());
    // A hard link gives the old file a second name without taking away the first. link() fails on
    // an existing name, which is why the former backup is removed before it.
    if (::link(host.c_str(), bak.c_str()) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      errno = e;
      return -1;
    }
    // A kept secret is as private as the new one.
    if ((mode & 077) == 0) ::chmod(bak.c_str(), mode);
  }
  if (::rename(tmp.c_str(), host.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return -1;
  }
  return 0;
}

// The address is handed out in network order, as inet_pton stores it.
int resolv_get_dns(uint32_t* net_order) {
  UniqueFd fd(::open(root_path(kResolv).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    con_printf("cannot open file /etc/resolv.conf ! check it.\n");
    return -1;
  }
  char buf[kResolvReadMax + 1];
  // One read of up to 128 bytes: a name server line counts only if its line end lies within them.
  // A failed read is treated as an empty file.
  ssize_t n = ::read(fd.get(), buf, kResolvReadMax);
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
  // Only a dotted IPv4 address passes, so the text can go into the file line as it stands.
  if (address == nullptr || ::inet_pton(AF_INET, address, &a) != 1) return -1;
  const std::string line = std::string("nameserver ") + address + "\n";
  if (replace_file(kResolv, "/etc/resolv.conf-new", "/etc/resolv.conf-bak", line, 0644) != 0) {
    con_printf("cannot open file /etc/resolv.conf ! check it.\n");
    return -1;
  }
  return 0;
}

// Builds the new configuration from the old one, replacing the values of known keys and copying
// other settings. A key missing from the old text is not added.
std::string pppoe_conf_text(std::string_view old_text, std::string_view user) {
  std::string out;
  size_t pos = 0;
  while (pos < old_text.size()) {
    size_t end = old_text.find('\n', pos);
    // A last line without '\n' runs to the end of the text; `pos` then lies past it and the loop
    // stops.
    if (end == std::string_view::npos) end = old_text.size();
    std::string_view line = old_text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t first = line.find_first_not_of(" \t");
    // Blank lines and comments are dropped from the result.
    if (first == std::string_view::npos || line[first] == '#') continue;
    const std::string_view key = line.substr(0, line.find('='));
    // The file is read by a shell: the user is one quoted word.
    if (key == "ETH") out += "ETH='eth0'";
    else if (key == "USER") out += "USER=" + shell::quote_word(user);
    else if (key == "DNSTYPE") out += "DNSTYPE=SERVER";
    else if (key == "DNS1") out += "DNS1=";
    else out += line;
    out += '\n';
  }
  return out;
}

int pppoe_write_conf(const char* user, const char* password) {
  // Checked before any file is touched, so a refused account changes nothing.
  if (!account_text_ok(user) || !account_text_ok(password)) {
    con_printf("pppoe account refused: a line break\n");
    return -1;
  }
  std::string old;
  if (!read_text("/etc/ppp/pppoe.conf", kPppoeConfMax, old)) {
    con_printf("cannot open file pppoe.conf ! check it.\n");
    return -1;
  }
  if (replace_file("/etc/ppp/pppoe.conf", "/etc/ppp/pppoe2.conf", "/etc/ppp/pppoe.conf-bak",
                   pppoe_conf_text(old, user), 0644) != 0) {
    con_printf("cannot open file pppoe2.conf ! check it.\n");
    return -1;
  }
  // The fields are client, server and secret; the '*' lets the entry match any server.
  const std::string line = pppd_word(user) + "        *        " + pppd_word(password) + "\n";
  // Both files get the same line, so the account is found whether the peer asks for PAP or CHAP.
  for (const char* name : {"pap-secrets", "chap-secrets"}) {
    const std::string target = std::string("/etc/ppp/") + name;
    if (replace_file(target.c_str(), (target + "-new").c_str(), (target + "-bak").c_str(), line, kSecretMode) !=
        0) {
      con_printf("cannot open file pap-secrets.conf ! check it.\n");
      return -1;
    }
  }
  return 0;
}

}  // namespace kiv::net
