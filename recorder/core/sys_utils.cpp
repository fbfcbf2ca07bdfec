/*
 * Low-level helpers for the real-time clock, for picking words and numbers out of text, for block
 * devices in sysfs, for mounting and for I2C chips. The mount helpers check the caller's words
 * before they build a command line and pass it to run_tool. The I2C helpers are layered:
 * i2c_request fills and sends one driver request, the register lists open the bus and loop over
 * such requests, and I2C_write_default and i2c_modify_reg build on the lists. Success codes differ
 * by group: the clock calls return 0, the register lists 1.
 */
#include "core/sys_utils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/root.h"
#include "board/devices.h"
#include "board/i2c.h"
#include "board/rtc.h"
#include "core/tools_client.h"
#include "protocol/bytes.h"
#include "shell/interp.h"

namespace kiv::core {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A text that may stand as one word of a tools command: it cannot split
// into more words, quote, redirect or expand.
bool word_ok(const char* s) {
  // An empty word is refused as well: it would vanish from the command line and shift the words
  // after it.
  if (s == nullptr || *s == '\0') return false;
  for (const char* p = s; *p; ++p) {
    char c = *p;
    // strchr would also match the terminating zero, but the loop ends before c can be one.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("/._-+:,=@", c);
    if (!ok) return false;
  }
  return true;
}

int run_tool(const std::string& cmd, int timeout_ms) { return tools_exec(cmd.c_str(), timeout_ms, nullptr, 0, nullptr); }

// The sysfs folder of a block device, or "" for a name that is not one.
std::string sysfs_dir(const char* dev) {
  // A slash or ".." could lead the path out of /sys/block, so such names give the empty string,
  // which callers treat as no such device. "sda" gives /sys/block/sda/device/.
  if (dev == nullptr || *dev == '\0' || std::strchr(dev, '/') || std::strstr(dev, "..")) return {};
  char path[128];
  std::snprintf(path, sizeof path, "/sys/block/%s/device/", dev);
  return root_path(path);
}

}  // namespace

// ---- real-time clock --------------------------------------------------------

std::mutex& rtc_lock() {
  // Created on first use, so it is ready however early a caller needs it. rtc_get_time and
  // rtc_set_time do not take it themselves; rtc_read_calendar does, and since the mutex is not
  // recursive, a thread already holding it must not call that function.
  static std::mutex m;
  return m;
}

int rtc_get_time(rtc_time_t* t) {
  int fd = board::dev_open("/dev/rtc", O_RDWR);
  if (fd < 0) {
    con_perror("==2==open rtc");
    return -1;
  }
  uint8_t rec[board::kRtcRecordSize] = {};
  if (board::dev_ioctl(fd, board::kRtcRdTime, rec, sizeof rec) < 0) {
    con_perror("RTC_RD_TIME");
    board::dev_close(fd);
    return -2;
  }
  board::dev_close(fd);
  int* f[9] = {&t->tm_sec, &t->tm_min, &t->tm_hour, &t->tm_mday, &t->tm_mon,
               &t->tm_year, &t->tm_wday, &t->tm_yday, &t->tm_isdst};
  // The record holds nine little-endian 32-bit fields in the order of f, so tm_year, index 5, lies
  // at byte 20. The cast through int32_t keeps negative values negative.
  for (int i = 0; i < 9; ++i) *f[i] = int(int32_t(proto::get_le32(rec + 4 * i)));
  return 0;
}

// Fields go out as given, without conversion: the caller supplies months and years in the clock's
// own counting, not in that of struct tm.
int rtc_set_time(const rtc_time_t* t) {
  int fd = board::dev_open("/dev/rtc", O_RDWR);
  if (fd < 0) {
    con_perror("==1==open rtc");
    return -1;
  }
  uint8_t rec[board::kRtcRecordSize];
  const int f[9] = {t->tm_sec, t->tm_min, t->tm_hour, t->tm_mday, t->tm_mon,
                    t->tm_year, t->tm_wday, t->tm_yday, t->tm_isdst};
  for (int i = 0; i < 9; ++i) proto::put_le32(rec + 4 * i, uint32_t(f[i]));
  if (board::dev_ioctl(fd, board::kRtcSetTime, rec, sizeof rec) < 0) {
    con_perror("RTC_SET_TIME");
    board::dev_close(fd);
    return -2;
  }
  board::dev_close(fd);
  return 0;
}

// Reads the clock as UTC, since timegm applies no time zone. Month 3 and year 24 become tm_mon 2
// and tm_year 124, March 2024. On failure the code of rtc_get_time is passed on and *out stays
// unchanged.
int rtc_read_calendar(time_t* out) {
  rtc_time_t rt{};
  int r;
  {
    std::lock_guard<std::mutex> lk(rtc_lock());
    r = rtc_get_time(&rt);
  }
  if (r != 0) return r;
  // The weekday and day of the year are not copied, because timegm ignores them on input.
  tm c{};
  c.tm_sec = rt.tm_sec;
  c.tm_min = rt.tm_min;
  c.tm_hour = rt.tm_hour;
  c.tm_mday = rt.tm_mday;
  c.tm_mon = rt.tm_mon - 1;     // the clock's months count from 1
  c.tm_year = rt.tm_year + 100;  // and its years from 2000
  *out = timegm(&c);
  return 0;
}

// The module is loaded whatever the probe finds; the result tells whether the chip answered before
// the load, not whether insmod succeeded.
int rtc_driver_load() {
  int probe = i2c_probe(board::kDs1307Addr);
  shell::sh_system("insmod /lib/modules/ds1307.ko");
  return probe == 0 ? 0 : -1;
}

// ---- parsing ------------------------------------------------------------------

const char* text_next_word(const char* text, char* out) {
  // Copies one word and returns the position after the single blank that ends it: "ab cd" gives
  // "ab" and a pointer to "cd". out needs kWordMax + 1 bytes and is written only on success. More
  // than 60 leading blanks or a word longer than kWordMax gives null.
  if (text == nullptr) return nullptr;
  const char* p = text;
  int skipped = 0;
  while (*p && is_blank(*p)) {
    if (++skipped > 60) return nullptr;
    ++p;
  }
  size_t n = 0;
  while (p[n] && !is_blank(p[n])) {
    if (++n > kWordMax) return nullptr;
  }
  if (p[n] == '\0') return nullptr;  // the word must be followed by a blank
  std::memcpy(out, p, n);
  out[n] = '\0';
  return p + n + 1;
}

namespace {

// Finds the first digit or '-' among the first 61 characters and takes the whole run of such
// characters. "x=-12," gives "-12" and a pointer to the comma. Null means that no run was found,
// and the parsers then leave *out alone.
const char* number_run(const char* text, std::string& run) {
  if (text == nullptr) return nullptr;
  const char* p = nullptr;
  for (int i = 0; i < 61 && text[i] != '\0'; ++i) {
    if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
      p = text + i;
      break;
    }
  }
  if (p == nullptr) return nullptr;
  const char* q = p;
  while (*q == '-' || (*q >= '0' && *q <= '9')) ++q;
  run.assign(p, size_t(q - p));
  return q;
}

}  // namespace

const char* parse_int(const char* text, int* out) {
  std::string run;
  const char* end = number_run(text, run);
  if (end) *out = std::atoi(run.c_str());
  return end;
}

const char* parse_float(const char* text, double* out) {
  std::string run;
  const char* end = number_run(text, run);
  if (end) *out = std::atof(run.c_str());
  return end;
}

// Reads the number between the first colon and the next one: "scsi_device:2:0:0:0" gives 2. A
// missing colon gives 0 too, so the result alone cannot tell the two apart.
int field_after_colon(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  for (int i = 0; i < 60 && *p && *p != ':'; ++i) ++p;
  if (*p != ':') return 0;
  std::string digits;
  for (const char* q = p + 1; *q && *q != ':'; ++q) digits += *q;
  return std::atoi(digits.c_str());
}

// ---- block devices ------------------------------------------------------------

int blk_get_scsi_host(const char* dev) {
  // An invalid name and a folder that cannot be opened end the same way, with -1, as does a folder
  // without a scsi_device entry.
  std::string dir = sysfs_dir(dev);
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return -1;
  int host = -1;
  while (dirent* de = ::readdir(d)) {
    if (std::strstr(de->d_name, "scsi_device:")) {
      host = field_after_colon(de->d_name);
      break;
    }
  }
  if (::closedir(d) != 0) return -2;
  return host;
}

// Returns 1 only when both texts were read. With 0 one of the buffers may still have been filled,
// because each is written as its file turns up in the listing.
int blk_get_model(const char* dev, char* vendor, char* model) {
  std::string dir = sysfs_dir(dev);
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return 0;
  bool got_vendor = false, got_model = false;
  auto first_line = [&](const char* name, char* out) {
    FILE* f = std::fopen((dir + name).c_str(), "re");
    if (!f) return false;
    // fgets keeps at most 49 characters plus the zero, so vendor and model need room for 50 bytes
    // each.
    char line[50];
    bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!ok) return false;
    line[std::strcspn(line, "\n")] = '\0';
    std::memcpy(out, line, std::strlen(line) + 1);
    return true;
  };
  while (dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, "vendor") == 0) got_vendor = first_line("vendor", vendor);
    else if (std::strcmp(de->d_name, "model") == 0) got_model = first_line("model", model);
  }
  if (::closedir(d) != 0) return -1;
  return got_vendor && got_model ? 1 : 0;
}

// ---- mounts ---------------------------------------------------------------------

int sh_mkdir(const char* path) {
  if (!word_ok(path)) return -1;
  return run_tool(std::string("/bin/busybox mkdir -p ") + path, 3000);
}

int sh_mount(const char* fstype, const char* dev, const char* dir, int read_only) {
  // A refused word returns -1 before any command is run.
  if (!word_ok(fstype) || !word_ok(dev) || !word_ok(dir)) return -1;
  char cmd[512];
  // Only a read-only mount of an ext3 type gets commit=60; this test has to come before the
  // general read-only case.
  if (read_only && std::strstr(fstype, "ext3"))
    std::snprintf(cmd, sizeof cmd, "/bin/busybox mount -t %s -r -o noatime,commit=60 %s %s", fstype, dev, dir);
  else if (read_only)
    std::snprintf(cmd, sizeof cmd, "/bin/busybox mount -t %s -r -o noatime %s %s", fstype, dev, dir);
  else
    std::snprintf(cmd, sizeof cmd, "/bin/busybox mount -t %s -o noatime %s %s", fstype, dev, dir);
  return run_tool(cmd, 15000);
}

int sh_umount(const char* dir) {
  if (!word_ok(dir)) return -1;
  return run_tool(std::string("/bin/busybox umount ") + dir, 15000);
}

// Returns the first mount point listed for exactly this device name. An empty result can mean not
// mounted or table unreadable; readable tells which.
std::string sh_mount_point(const char* dev, bool* readable) {
  FILE* f = std::fopen(root_path("/proc/mounts").c_str(), "re");
  if (readable) *readable = f != nullptr;
  if (!f) return "";
  char line[512];
  std::string mount_point;
  while (std::fgets(line, sizeof line, f)) {
    char device[256], dir[256];
    // The widths leave one byte of each 256-byte buffer for the zero. Splitting at blanks works
    // because the kernel writes a space in a path as \040.
    if (std::sscanf(line, "%255s %255s", device, dir) == 2 && std::strcmp(device, dev) == 0) {
      mount_point = dir;
      break;
    }
  }
  std::fclose(f);
  return mount_point;
}

int sh_umount_dev(const char* dev) {
  bool readable = false;
  const std::string mount_point = sh_mount_point(dev, &readable);
  if (!readable) return -1;
  // A device that is not mounted counts as success, so the call can be repeated; -1 above is kept
  // for an unreadable mount table.
  if (mount_point.empty()) return 0;
  return sh_umount(mount_point.c_str());
}

// With -s, mdev scans sysfs and creates the device nodes for what it finds.
int sh_mdev() { return run_tool("/bin/busybox mdev -s", 5000); }

// ---- I2C ------------------------------------------------------------------------------

namespace {

// Builds the driver's request by byte offset: address at 0, direction at 1, length at 2, data
// pointer at 8. The pointer field is 64 bits wide whatever the pointer size of the build. data
// must stay valid until the ioctl returns. Returns 0, or 1 on failure.
int i2c_request(int fd, i2c_req_t* req, uint8_t addr, uint8_t dir, uint8_t* data, uint16_t len) {
  std::memset(req->bytes, 0, sizeof req->bytes);
  static_assert(sizeof(req->bytes) == board::kI2cReqSize);
  req->bytes[0] = addr;
  req->bytes[1] = dir;
  proto::put_le16(req->bytes + 2, len);
  proto::put_le64(req->bytes + 8, uint64_t(reinterpret_cast<uintptr_t>(data)));
  proto::put_le32(req->bytes + 16, 80);
  proto::put_le32(req->bytes + 20, dir ? 1 : 0);
  if (board::dev_ioctl(fd, board::kI2cRdwr, req->bytes, sizeof req->bytes) < 0) {
    con_perror("I2C_RDWR write");
    return 1;
  }
  return 0;
}

int bus_open() {
  int fd = board::dev_open("/dev/i2c-0", O_RDWR);
  if (fd < 0) con_printf("open device fail\n");
  return fd;
}

}  // namespace

int i2c_msg_write(int fd, i2c_req_t* req, uint8_t addr, uint8_t* data, uint16_t len) {
  return i2c_request(fd, req, addr, 0, data, len);
}

int i2c_msg_read(int fd, i2c_req_t* req, uint8_t addr, uint8_t* data, uint16_t len) {
  // Addresses are in 8-bit form, where bit 0 marks a read: 0x40 for writing becomes 0x41 here.
  // Callers therefore pass the even write address for both directions.
  return i2c_request(fd, req, uint8_t(addr + 1), 1, data, len);
}

int i2c_write_reg_list(uint8_t addr, const i2c_item_t* items, int count) {
  int fd = bus_open();
  if (fd < 0) return -1;
  i2c_req_t req;
  int result = 1;
  for (int i = 0; i < count; ++i) {
    // One message carries the register number followed by its value.
    uint8_t msg[2] = {items[i].reg, items[i].value};
    // The first error ends the list; registers before it have already been written and are not put
    // back.
    if (i2c_msg_write(fd, &req, addr, msg, 2) != 0) {
      con_printf("I2c send error !\n");
      result = -1;
      break;
    }
  }
  board::dev_close(fd);
  return result;
}

int i2c_read_reg_list(uint8_t addr, i2c_item_t* items, int count) {
  int fd = bus_open();
  if (fd < 0) return -1;
  i2c_req_t req;
  int result = 1;
  for (int i = 0; i < count; ++i) {
    // A read takes two messages: a one-byte write that selects the register, then a one-byte read.
    // Items before a failure already hold their new values, the rest keep the old ones.
    uint8_t r = items[i].reg;
    if (i2c_msg_write(fd, &req, addr, &r, 1) != 0) {
      con_printf("I2c send error !\n");
      result = -1;
      break;
    }
    uint8_t v = 0;
    if (i2c_msg_read(fd, &req, addr, &v, 1) != 0) {
      con_printf("I2c read error !\n");
      result = -1;
      break;
    }
    items[i].value = v;
  }
  board::dev_close(fd);
  return result;
}

// The table is either plain values for registers counted up from start, or register and value
// pairs. The result 1 says that the table was accepted; a bus error is reported by message only.
int I2C_write_default(uint8_t addr, const uint8_t* table, int length, int consecutive, uint8_t start) {
  if (length < 0 || table == nullptr) return -1;
  std::vector<i2c_item_t> items;
  try {
    if (consecutive) {
      // The register number wraps at 8 bits: start 0xFE with i = 2 addresses register 0x00.
      for (int i = 0; i < length; ++i) items.push_back({uint8_t(start + i), table[i]});
    } else {
      // Stops before an odd last byte, so a length of 5 gives two pairs.
      for (int i = 0; i + 1 < length; i += 2) items.push_back({table[i], table[i + 1]});
    }
  } catch (const std::bad_alloc&) {
    con_printf("error to malloc I2c write buf\n");
    return -1;
  }
  if (i2c_write_reg_list(addr, items.data(), int(items.size())) != 1) con_printf("I2C_write_default error \n");
  return 1;
}

// Reads a register, replaces some of its bits with those of item->value and writes it back. n is a
// bit count in modes 0 and 1 but a bit number in mode 2. Afterwards item->value holds the full
// byte that was sent.
int i2c_modify_reg(uint8_t addr, i2c_item_t* item, int n, int mode) {
  // Saved first, because the read below stores the register's old content in the same field.
  uint8_t wanted = item->value;
  if (i2c_read_reg_list(addr, item, 1) != 1) return -1;
  unsigned old = item->value;
  // Limited to 0 to 8 so that the shifts stay in range; 0 gives an empty mask, and modes 0 and 1
  // then write the old value back.
  unsigned bits = n <= 0 ? 0 : n >= 8 ? 8 : unsigned(n);
  unsigned mask = (1u << bits) - 1;
  unsigned v;
  switch (mode) {
    // The low n bits are replaced: old 0xAB, wanted 0x05 and n = 4 give 0xA5.
    case 0: v = (old & ~mask) | (wanted & mask); break;
    case 1: {
      // The high n bits are replaced, with wanted shifted up to meet them: old 0xAB, wanted 0x05
      // and n = 4 give 0x5B.
      unsigned high = (mask << (8 - bits)) & 0xFF;
      v = (old & ~high) | ((unsigned(wanted) << (8 - bits)) & high);
      break;
    }
    case 2: {
      // A single bit is set or cleared: n = 3 and a nonzero wanted turn 0xA3 into 0xAB. Outside 0
      // to 7 no bit is touched.
      unsigned bit = (n >= 0 && n < 8) ? (1u << n) : 0;
      v = wanted ? (old | bit) : (old & ~bit);
      break;
    }
    default: v = 0; break;
  }
  item->value = uint8_t(v);
  return i2c_write_reg_list(addr, item, 1);
}

// Sends a one-byte write and returns 0 if the driver accepts it, 1 if it fails or the bus cannot
// be opened.
int i2c_probe(uint8_t addr) {
  int fd = bus_open();
  if (fd < 0) return 1;
  i2c_req_t req;
  uint8_t zero = 0;
  // A missing chip is the answer sought here, not a fault: no message.
  std::memset(req.bytes, 0, sizeof req.bytes);
  // Same layout as in i2c_request, which is not used because it prints on failure. The direction
  // fields stay 0 from the memset, meaning a write; a change of the layout has to be made in both
  // places.
  req.bytes[0] = addr;
  proto::put_le16(req.bytes + 2, 1);
  proto::put_le64(req.bytes + 8, uint64_t(reinterpret_cast<uintptr_t>(&zero)));
  proto::put_le32(req.bytes + 16, 80);
  int r = board::dev_ioctl(fd, board::kI2cRdwr, req.bytes, sizeof req.bytes) < 0 ? 1 : 0;
  board::dev_close(fd);
  return r;
}

}  // namespace kiv::core
