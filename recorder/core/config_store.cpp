/*
 * Holds the configuration as an image in memory and keeps its file in step. Getters copy from the
 * image; a setter changes the image first, then writes the same bytes to the file and syncs, so
 * after a failed write it returns -1 while readers already get the new value. config_init must run
 * before other use, as it sets the file name and fills the image from the file or from defaults.
 * Account functions work on the raw 32-byte user records in the image. A failed store is also
 * reported through a hook, called after the lock is released.
 */
#include "core/config_store.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "core/product.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

// The e-mail record, 580 bytes, is the largest entry in the section table. cfg_set_raw copies into
// a buffer of this size, so a section with a larger record needs this raised.
constexpr size_t kLargestEntry = cfg_mail_t::kSize;

// The hooks have locks of their own, so setting or fetching one does not wait for a file write.
// They are copied under that lock and called after it is released.
struct Store {
  std::mutex lock;  // guards the image and the file
  std::string target;  // "/mnt/mtd/config8.txt"
  std::array<uint8_t, CONFIGSIZE> image{};
  std::mutex sources_lock;
  CfgDefaultSources sources;
  std::mutex fault_lock;
  CfgStoreFault fault;
};

Store& S() {
  // Built on first use, so it does not depend on the order in which static objects are set up.
  static Store s;
  return s;
}

// A store of this thread failed under the lock it holds (write_locked).
thread_local bool t_store_failed = false;

// The lock for a change of the image and the file. A store that failed
// under it is told beyond the console (the fault hook) once the lock is
// given back: the hook sends a message, and no getter waits for that.
class ChangeLock {
 public:
  ChangeLock() : lk_(S().lock) { t_store_failed = false; }
  ~ChangeLock() {
    // Kept in a local because the hook may itself store something, which resets the thread's flag.
    const bool failed = t_store_failed;
    t_store_failed = false;
    // The mutex is not recursive: a hook that read or changed the configuration with the lock
    // still held would block on it.
    lk_.unlock();
    if (!failed) return;
    CfgStoreFault fault;
    {
      std::lock_guard<std::mutex> lk(S().fault_lock);
      fault = S().fault;
    }
    if (fault) fault();
  }
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

 private:
  std::unique_lock<std::mutex> lk_;
};

// Writes one range of the file; the caller holds the lock (a ChangeLock).
int write_locked(uint32_t offset, const void* data, uint32_t len) {
  Store& s = S();
  // Without O_CREAT a missing file is an error here; config_init is the place that creates it.
  UniqueFd fd(board::dev_open(s.target.c_str(), O_RDWR));
  if (!fd) {
    con_printf("Cannot read2 config file.\n");
    t_store_failed = true;
    return -1;
  }
  if (::lseek(fd.get(), off_t(offset), SEEK_SET) < 0) {
    con_perror("fseek1");
    t_store_failed = true;
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  // A write may take fewer bytes than asked, so the loop goes on from where it stopped: if 500 of
  // 580 bytes go out, the next call writes the last 80.
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::write(fd.get(), p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  int rc = 0;
  if (done < len) {
    con_printf("config write error, ret=%d, len=%d\n", int(done), int(len));
    rc = -1;
  }
  // The sync is tried after a short write too; rc is already -1 then and stays so.
  if (fs_fsync(fd.get()) != 0) {
    con_perror("config fsync");
    rc = -1;
  }
  if (rc != 0) t_store_failed = true;
  return rc;
}

bool entry_range(CfgSection s, int index, size_t size, uint32_t* offset) {
  // The section id is checked before it indexes the table.
  if (int(s) < 0 || s >= CfgSection::count) return false;
  const CfgSectionInfo& info = cfg_section_info(s);
  // The size must match exactly, so no entry is stored in part. Index 3 of enc_param with 8 bytes
  // passes and gives 152 + 3 x 8 = 176.
  if (index < 0 || uint32_t(index) >= info.entries || size != info.entry_size) return false;
  *offset = info.offset + uint32_t(index) * info.entry_size;
  return true;
}

// Names and passwords compare over at most 8 characters, up to a NUL.
bool name_eq(const uint8_t* field, std::string_view name) {
  for (size_t i = 0; i < cfg_user_t::kNameLen; ++i) {
    const char a = char(field[i]);
    // A shorter name reads as if padded with NUL. A name of eight characters fills the field
    // without one, and characters past the eighth are ignored, so "operator1" matches a stored
    // "operator".
    const char b = i < name.size() ? name[i] : '\0';
    if (a != b) return false;
    if (a == '\0') return true;
  }
  return true;
}

// Slot 2 starts at 11616 + 2 x 32 = 11680.
constexpr uint32_t user_offset(int i) {
  return cfg_section_info(CfgSection::user).offset + uint32_t(i) * uint32_t(cfg_user_t::kSize);
}

// First used slot with that name, or -1; the caller holds the lock.
int find_used_locked(std::string_view name) {
  const auto& img = S().image;
  for (int i = 0; i < int(kUserSlots); ++i) {
    const uint8_t* slot = img.data() + user_offset(i);
    // A zero first byte marks a free slot, whatever the rest holds.
    if (slot[0] != 0 && name_eq(slot, name)) return i;
  }
  return -1;
}

int store_slot_locked(int i, const uint8_t* slot) {
  // slot must not point into the image, as memcpy does not allow overlap; callers pass a local
  // record.
  std::memcpy(S().image.data() + user_offset(i), slot, cfg_user_t::kSize);
  return write_locked(user_offset(i), slot, cfg_user_t::kSize);
}

// Called between setters with no lock held, so other threads can reach the store while the
// defaults are written.
void pause_between_groups() { clk::sleep_ms(10); }

}  // namespace

std::string config_path() { return root_path(S().target); }

void cfg_set_store_fault(CfgStoreFault fault) {
  std::lock_guard<std::mutex> lk(S().fault_lock);
  S().fault = std::move(fault);
}

std::array<uint8_t, CONFIGSIZE> config_image() {
  std::lock_guard<std::mutex> lk(S().lock);
  return S().image;
}

void cfg_set_default_sources(CfgDefaultSources sources) {
  std::lock_guard<std::mutex> lk(S().sources_lock);
  S().sources = std::move(sources);
}

bool cfg_chip_default_color(cfg_chn_color_t& out) {
  std::function<bool(cfg_chn_color_t&)> f;
  {
    std::lock_guard<std::mutex> lk(S().sources_lock);
    f = S().sources.chip_color;
  }
  // An unset hook gives false and leaves out as the caller prepared it.
  return f && f(out);
}

bool cfg_vga_default(cfg_output_t& out) {
  std::function<bool(cfg_output_t&)> f;
  {
    std::lock_guard<std::mutex> lk(S().sources_lock);
    f = S().sources.vga_default;
  }
  return f && f(out);
}

int config_write_section(uint32_t offset, const void* data, uint32_t len) {
  // Testing the offset first keeps the subtraction from wrapping, and subtracting avoids an
  // overflow in offset + len. At offset 13,000 a length of 248 passes and 249 is refused.
  if (data == nullptr || offset > CONFIGSIZE || len > CONFIGSIZE - offset) return -1;
  ChangeLock lk;
  // Changes the file alone; the image keeps its old bytes, so a caller has to update it
  // separately, as config_init does.
  return write_locked(offset, data, len);
}

int cfg_get_raw(CfgSection s, int index, std::span<uint8_t> dst) {
  uint32_t off = 0;
  if (!entry_range(s, index, dst.size(), &off)) return -1;
  std::lock_guard<std::mutex> lk(S().lock);
  std::memcpy(dst.data(), S().image.data() + off, dst.size());
  return 0;
}

int cfg_set_raw(CfgSection s, int index, std::span<const uint8_t> src) {
  uint32_t off = 0;
  if (!entry_range(s, index, src.size(), &off)) return -1;
  uint8_t buf[kLargestEntry];
  // Working on a copy lets the frame rate be raised without touching the caller's bytes, and gives
  // image and file the same value.
  std::memcpy(buf, src.data(), src.size());
  // The main stream never runs below 3 pictures a second.
  if (s == CfgSection::enc_param && buf[2] <= 2) buf[2] = 3;
  ChangeLock lk;
  std::memcpy(S().image.data() + off, buf, src.size());
  return write_locked(off, buf, uint32_t(src.size()));
}

int config_init(const char* name) {
  Store& s = S();
  {
    std::lock_guard<std::mutex> lk(s.lock);
    s.target = std::string("/mnt/mtd/") + name;
    s.image.fill(0);
  }
  // The lock is free from here until the image is replaced, because the writers called below take
  // it themselves.
  UniqueFd fd(board::dev_open(s.target.c_str(), O_RDWR));
  if (!fd) {
    con_printf("Cannot read1 config file.\n");
    // O_EXCL: a file that exists but could not be opened is never emptied.
    UniqueFd created(board::dev_open(s.target.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (!created) {
      con_printf("Cannot create file.\n");
      return -1;
    }
    // Closed first, since each setter opens the file for itself.
    created.reset();
    // The result is not passed on: the setters fill the image even when their file writes fail, so
    // the program can run on defaults.
    config_write_defaults();
    return 0;
  }

  // The file is gathered here and copied to the image in one step under the lock, so no getter
  // sees half a configuration.
  std::array<uint8_t, CONFIGSIZE> staging{};
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) {
    con_perror("fseek3");
    std::exit(1);
  }
  size_t got = 0;
  while (got < CONFIGSIZE) {
    const size_t left = CONFIGSIZE - got;
    ssize_t n = ::read(fd.get(), staging.data() + got, left);
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the process; going on would treat the bytes read so far as a short file
    // and write defaults over the rest.
    if (n < 0) {
      con_perror("fread");
      con_printf("config fread error, ret=%d\n", int(n));
      std::exit(1);
    }
    con_printf("CONFIGSIZE=%d, left=%d, offset=%d, ret=%d\n", int(CONFIGSIZE), int(left), int(got), int(n));
    if (n == 0) break;
    got += size_t(n);
  }
  fd.reset();

  if (got < CONFIGSIZE) {
    // A short file (an older layout after migration, or a creation that was
    // cut off): the bytes read stay, the missing tail takes the creation
    // defaults, whose e-mail section is zero.
    std::array<uint8_t, CONFIGSIZE> defaults{};
    cfg_build_default_image(defaults);
    // A file of 12,668 bytes, for example, keeps them and takes the last 580 from the defaults.
    std::memcpy(staging.data() + got, defaults.data() + got, CONFIGSIZE - got);
    config_write_section(0, staging.data(), uint32_t(CONFIGSIZE));
  }
  std::lock_guard<std::mutex> lk(s.lock);
  s.image = staging;
  return 0;
}

// Stores the creation defaults entry by entry. The e-mail section is left out, so a new file ends
// at 12,668 bytes until that section is stored or the next config_init completes the file; the
// image is already zero there.
int config_write_defaults() {
  int rc = 0;
  // Remembers a failure without stopping, so one bad write does not leave later sections without
  // defaults.
  auto check = [&rc](int r) {
    if (r != 0) rc = -1;
  };
  check(cfg_set_sys_header(cfg_sys_header_build()));
  pause_between_groups();
  check(cfg_set_sys_param(cfg_sys_param_creation()));
  pause_between_groups();
  check(cfg_set_local_display(cfg_local_display_creation()));
  pause_between_groups();
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_chn_name(c, cfg_chn_name_creation(c)));
  pause_between_groups();
  check(cfg_set_chn_map(cfg_chn_map_creation()));
  pause_between_groups();
  check(cfg_chn_color_default());
  pause_between_groups();
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_enc_param(c, cfg_enc_param_creation()));
  pause_between_groups();
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_sub_enc_param(c, cfg_sub_enc_param_creation()));
  pause_between_groups();
  check(cfg_set_rec_global(cfg_rec_global_creation()));
  pause_between_groups();
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_rec_chn(c, cfg_rec_chn_creation()));
  pause_between_groups();
  check(cfg_set_reserved(cfg_reserved_t{}));
  pause_between_groups();
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_ptz(c, cfg_ptz_creation()));
  pause_between_groups();
  check(cfg_set_net_param(cfg_net_param_creation()));
  pause_between_groups();
  for (int c = 0; c < int(kChannels); ++c) {
    for (int d = 0; d < 7; ++d) {
      // Channel 2, weekday 3 is entry 17.
      const int e = c * 7 + d;
      check(cfg_set_sched_cover(e, cfg_schedule_creation(0, e)));
      check(cfg_set_sched_videoloss(e, cfg_schedule_creation(1, e)));
      check(cfg_set_sched_motion(e, cfg_schedule_creation(2, e)));
    }
  }
  pause_between_groups();
  for (int e = 0; e < int(kScheduleEntries); ++e) check(cfg_set_sched_record(e, cfg_schedule_creation(4, e)));
  pause_between_groups();
  for (int e = 0; e < int(kScheduleEntries); ++e) check(cfg_set_sched_alarm_in(e, cfg_schedule_creation(3, e)));
  pause_between_groups();
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_alarm_in(c, cfg_alarm_creation(0, c)));
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_alarm_motion(c, cfg_alarm_creation(3, c)));
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_alarm_cover(c, cfg_alarm_creation(1, c)));
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_alarm_videoloss(c, cfg_alarm_creation(2, c)));
  pause_between_groups();
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_motion_area(c, cfg_motion_area_creation()));
  pause_between_groups();
  check(cfg_set_rec_mode(cfg_rec_mode_t{}));
  pause_between_groups();
  check(cfg_set_alarm_ctrl(cfg_alarm_ctrl_creation()));
  pause_between_groups();
  for (int c = 0; c < int(kChannels); ++c) check(cfg_set_osd_overlay(c, cfg_osd_overlay_creation()));
  pause_between_groups();
  check(cfg_set_output(cfg_output_creation()));
  pause_between_groups();
  check(cfg_set_auto_maintain(cfg_auto_maintain_t{}));
  pause_between_groups();
  for (int k = 0; k < int(kExceptionKinds); ++k) check(cfg_set_exception(k, cfg_exception_creation(k)));
  pause_between_groups();
  // Emptying the slots first matters: cfg_user_add refuses a name that is still present and needs
  // a free slot.
  for (int i = 0; i < int(kUserSlots); ++i) check(cfg_set_user(i, cfg_user_t{}));
  for (const BuiltinAccount& a : product_builtin_accounts()) {
    uint8_t rights[12];
    for (size_t w = 0; w < 3; ++w) put_le32(rights + 4 * w, a.rights[w]);
    check(cfg_user_add(a.name, a.password, rights, 1, 1));
  }
  return rc;
}

// ---------------------------------------------------------------------------
// Accounts.

int cfg_user_find(std::string_view name) {
  std::lock_guard<std::mutex> lk(S().lock);
  // Unlike find_used_locked this does not skip free slots, so a name without characters finds the
  // first free one.
  for (int i = 0; i < int(kUserSlots); ++i)
    if (name_eq(S().image.data() + user_offset(i), name)) return i;
  return -1;
}

// The result reads the other way round from the name: -1 when the account exists, 0 when it does
// not.
int cfg_user_exists(std::string_view name) {
  std::lock_guard<std::mutex> lk(S().lock);
  return find_used_locked(name) >= 0 ? -1 : 0;
}

int cfg_user_count() {
  std::lock_guard<std::mutex> lk(S().lock);
  int n = 0;
  for (int i = 0; i < int(kUserSlots); ++i)
    if (S().image[user_offset(i)] != 0) ++n;
  return n;
}

int cfg_user_add(std::string_view name, std::string_view password, std::span<const uint8_t, 12> rights12,
                 uint8_t builtin, uint8_t flags) {
  // Held from the duplicate check to the store, so two threads cannot add the same name or take
  // the same slot. Refusals are -4 for a name in use, -6 for an empty one and -8 for a full table;
  // -1 means the file write failed, with the account already in the image.
  ChangeLock lk;
  if (find_used_locked(name) >= 0) return -4;
  if (name.empty() || name[0] == '\0') return -6;
  int slot = -1;
  for (int i = 0; i < int(kUserSlots) && slot < 0; ++i)
    if (S().image[user_offset(i)] == 0) slot = i;
  if (slot < 0) return -8;
  uint8_t rec[cfg_user_t::kSize] = {};
  // Longer names are cut to eight characters. The duplicate check compares over the same length,
  // so cutting cannot create a second account of one name.
  std::memcpy(rec, name.data(), std::min(name.size(), cfg_user_t::kNameLen));
  std::memcpy(rec + 8, password.data(), std::min(password.size(), size_t(8)));
  rec[16] = flags;
  rec[17] = builtin;
  std::memcpy(rec + 20, rights12.data(), rights12.size());
  return store_slot_locked(slot, rec) == 0 ? 0 : -1;
}

int cfg_user_delete(int i) {
  if (i < 0 || i >= int(kUserSlots)) return -1;
  // A record of zeros frees the slot. Later accounts do not move up, so their indexes stay valid.
  const uint8_t zero[cfg_user_t::kSize] = {};
  ChangeLock lk;
  return store_slot_locked(i, zero);
}

int cfg_user_get_password(std::string_view name, std::span<uint8_t, 8> dst) {
  std::lock_guard<std::mutex> lk(S().lock);
  const int i = find_used_locked(name);
  // An unknown name also returns 0 and leaves dst as it was, so the result does not tell whether
  // the account exists.
  if (i >= 0) std::memcpy(dst.data(), S().image.data() + user_offset(i) + 8, 8);
  return 0;
}

int cfg_user_set_password(std::string_view name, std::span<const uint8_t, 8> src) {
  ChangeLock lk;
  const int i = find_used_locked(name);
  if (i < 0) return -1;
  uint8_t rec[cfg_user_t::kSize];
  // The whole record is copied and bytes 8 to 15 replaced, which keeps name, flags and rights.
  std::memcpy(rec, S().image.data() + user_offset(i), sizeof rec);
  std::memcpy(rec + 8, src.data(), 8);
  return store_slot_locked(i, rec);
}

}  // namespace kiv::core
