/*
 * Keeps DDNS accounts as fixed-size binary records on flash and turns an account into the text
 * file that the update tool reads. Record writers share one path that opens, empties, fills and
 * syncs the file, and readers accept a record only at its full length. The text helpers end a
 * field at its first zero byte, and the stored first account decides whether refreshes of its
 * service are wanted. Nothing is cached, so each call opens its file again.
 */
#include "net/ddns_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "net/ddns_settings.h"
#include "net/net_src/net_tcp.h"
#include "protocol/ddns_names.h"

namespace kiv::net {

namespace {

constexpr const char* kMoskFile = "/mnt/mtd/ddns_mosk.txt";
constexpr const char* kMosk2File = "/mnt/mtd/ddns_mosk2.txt";
constexpr const char* kSddnsConf = "/mnt/mtd/sddns.conf";
constexpr mode_t kSecretMode = 0600;

// Opens a file for writing, creating it when missing; an existing file
// keeps its place but gets the secret mode.
UniqueFd open_for_write(const char* target, const char* open_msg) {
  const std::string host = root_path(target);
  // The first open goes without O_CREAT, so that a missing file is noticed and open_msg printed
  // before the second open creates it.
  UniqueFd fd(::open(host.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd) {
    con_printf("%s\n", open_msg);
    // The mode given here counts only for a new file; the fchmod below covers a file that was
    // already there.
    fd.reset(::open(host.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kSecretMode));
    if (!fd) {
      con_printf("Cannot create file.\n");
      return fd;
    }
  }
  ::fchmod(fd.get(), kSecretMode);
  return fd;
}

bool write_all(int fd, const void* data, size_t n) { return writen(fd, data, n) == ssize_t(n); }

}  // namespace

int secret_record_write(const char* target, const char* open_msg, const void* data, size_t n) {
  UniqueFd fd = open_for_write(target, open_msg);
  if (!fd) return -1;
  // The old content goes only once the file is open, and a shorter record leaves no tail of it.
  // Success is reported only after the sync.
  if (::ftruncate(fd.get(), 0) != 0 || !write_all(fd.get(), data, n) || fs_fsync(fd.get()) != 0) {
    con_printf("=3= net param : fwrite\n");
    return -1;
  }
  return 0;
}

namespace {

int read_record(const char* target, const char* open_msg, uint8_t* out, size_t n, bool print_count) {
  UniqueFd fd(::open(root_path(target).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    con_printf("%s\n", open_msg);
    return -1;
  }
  size_t done = 0;
  // read may deliver less than asked: with n = 64 and 40 bytes in the first turn, the second asks
  // for 24 at out + 40.
  while (done < n) {
    const ssize_t r = ::read(fd.get(), out + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += size_t(r);
  }
  // A short file fails although `out` is already partly filled, so a caller must not use the
  // record after -1.
  if (done != n) {
    if (print_count) con_printf("=3= net param : fread, ret=%d\n", int(done));
    else con_printf("=3= net param : fread\n");
    return -1;
  }
  return 0;
}

}  // namespace

std::string field_text(const uint8_t* p, size_t len) {
  // A field filled to its last byte has no zero, so `len` must bound the scan: 32 nonzero bytes
  // give 32 characters.
  size_t n = 0;
  while (n < len && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool ddns_text_ok(const uint8_t* text, size_t len) {
  for (size_t i = 0; i < len && text[i] != 0; ++i)
    if (text[i] == '\n' || text[i] == '\r') return false;
  return true;
}

bool ddns_word_ok(std::string_view text) {
  // ddns_text_ok stops at a zero byte and would miss a line break behind it, so zeros are refused
  // first.
  if (text.empty() || text.find('\0') != std::string_view::npos) return false;
  return ddns_text_ok(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

int ddns_mosk_write(const uint8_t rec[kDdnsAccountSize]) {
  return secret_record_write(kMoskFile, "Cannot open net ddns_mosk file.", rec, kDdnsAccountSize);
}
int ddns_mosk_read(uint8_t rec[kDdnsAccountSize]) {
  return read_record(kMoskFile, "Cannot open net ddns_mosk file.", rec, kDdnsAccountSize, false);
}
int ddns_mosk2_write(const uint8_t rec[kDdnsAccountSize]) {
  return secret_record_write(kMosk2File, "Cannot open net ddns_mosk2 file.", rec, kDdnsAccountSize);
}
int ddns_mosk2_read(uint8_t rec[kDdnsAccountSize]) {
  return read_record(kMosk2File, "Cannot open net ddns_mosk2 file.", rec, kDdnsAccountSize, true);
}

int setDDnsMoskConfig(const uint8_t rec[kDdnsAccountSize]) {
  const std::string user = field_text(rec, kDdnsFieldSize);
  const std::string password = field_text(rec + kDdnsFieldSize, kDdnsFieldSize);
  const std::string domain = kMoskDdnsDomain;
  const std::string text = domain + "\n" + user + "\n" + password + "\n" + user + "." + domain + "\n";
  const std::string host = root_path(kSddnsConf);
  UniqueFd fd(::open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kSecretMode));
  if (!fd) {
    con_printf("cannot open file /mnt/mtd/sddns.conf ! check it.\n");
    return -1;
  }
  ::fchmod(fd.get(), kSecretMode);
  return write_all(fd.get(), text.data(), text.size()) ? 0 : -1;
}

int ddns_wanted(uint8_t ddns_type) {
  if (ddns_type == proto::DDNS_NONE) return 0;
  if (ddns_type != proto::DDNS_SDDNS) return 1;
  uint8_t rec[kDdnsAccountSize];
  // The order matters: `rec` is filled only when the read succeeds. A nonzero first byte means a
  // field that is not empty, the user at 0 and the password at 32.
  return ddns_mosk_read(rec) == 0 && rec[0] != 0 && rec[kDdnsFieldSize] != 0 ? 1 : 0;
}

}  // namespace kiv::net
