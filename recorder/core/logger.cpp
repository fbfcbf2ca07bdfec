/*
 * Keeps an event log as a ring of fixed-size records in a file, with a full copy in memory that
 * serves the reads and is updated ahead of the file. Events arrive as module messages; a table of
 * codes decides whether one makes a record and which text it gets, and the record takes the next
 * unprotected slot. Searches page through copied lists kept per requester, so new records do not
 * shift the pages. A second small file carries the mark of an orderly end, which start-up must
 * read and reset before messages are received.
 */
#include "core/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "core/config_sections.h"
#include "core/module.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/return_codes.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

constexpr const char* kLogPath = "/mnt/mtd/log.txt";
constexpr const char* kSysPath = "/mnt/mtd/sys.txt";
constexpr char kMagic[] = "mirkmirk";
constexpr size_t kMagicLen = 6;  // the part of the magic that is checked
constexpr size_t kSysSize = 4;
// Requesters whose search lists are kept at once; the one unused longest
// gives way to a new one.
constexpr size_t kMaxSearchers = 16;

// One requester's search: its result list (copies of the records as they
// were at the search) and the bounds of its last page.
struct SearchCursor {
  std::vector<log_entry_t> list;
  size_t first = 0;  // list index of the first record of the last page
  size_t next = 0;   // list index after the last record of the last page
  // Value of use_count at the last request; the smallest one marks the cursor that gives way when
  // the map is full.
  uint64_t used = 0;
};

// The log's own state, one value: made fresh by the initialisation and
// dropped at shutdown (under Logger::lock).
struct LogState {
  std::vector<uint8_t> image = std::vector<uint8_t>(kLogFileSize, 0);
  log_header_t header;
  std::map<uint32_t, SearchCursor> searches;
  uint64_t use_count = 0;
};

// The state is a base class so that assigning a fresh LogState resets image, header and searches
// together and leaves the mutexes, the module and the name source alone. Where both mutexes are
// held, `lock` is taken before `names_lock`.
struct Logger : LogState {
  std::mutex lock;  // the state above: the memory copy, the header and the search lists
  std::atomic<bool> initialised{false};
  std::unique_ptr<Module> mod;
  std::mutex names_lock;
  LogUserNameFn names;
};

Logger& L() {
  static Logger l;
  return l;
}

// The first kLogSlotSize bytes belong to the header, so slot 0 starts at kLogSlotSize and slot 2
// at three times that. There is no range check here; the slot must already be known to lie in 0 to
// kLogSlots - 1.
size_t slot_offset(int slot) { return kLogSlotSize + kLogSlotSize * size_t(slot); }

bool slot_ok(int slot) {
  if (slot < 0 || slot >= kLogSlots) {
    con_printf("Invalid position id %d!\n", slot);
    return false;
  }
  return true;
}

// ---- file ------------------------------------------------------------------

// Lock held.
int file_write_locked(size_t offset, const void* src, size_t len) {
  Logger& l = L();
  // The length is compared with the room left after `offset`, because adding the two could wrap
  // around. The check has to come first, as the copy goes straight into the image.
  if (offset > l.image.size() || len > l.image.size() - offset) return 1;
  // Memory changes before the file does. When the open or the write fails the result is 1, but the
  // image keeps the new bytes and later reads return them.
  std::memcpy(l.image.data() + offset, src, len);
  UniqueFd fd(board::dev_open(kLogPath, O_RDWR));
  if (!fd) {
    con_printf("Cannot open output log file.\n");
    return 1;
  }
  const auto* p = static_cast<const uint8_t*>(src);
  size_t done = 0;
  // A short write is continued from `done`, and an interrupted one is repeated; a result of 0
  // counts as a failure so that the loop cannot spin.
  while (done < len) {
    ssize_t n = ::pwrite(fd.get(), p + done, len - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      con_perror("log write");
      return 1;
    }
    done += size_t(n);
  }
  return 0;
}

// Layout: six magic bytes, the overwrite flag at 6, a zero at 7, then `wrapped` at 8 and `next` at
// 12, both little-endian. load_file reads the same offsets, so the two must change together.
void header_encode(const log_header_t& h, uint8_t out[kLogHeaderSize]) {
  std::memcpy(out, kMagic, kMagicLen);
  out[6] = h.overwrite;
  out[7] = 0;
  put_le32(out + 8, h.wrapped);
  put_le32(out + 12, h.next);
}

int header_write_locked(const log_header_t& h) {
  uint8_t b[kLogHeaderSize];
  header_encode(h, b);
  L().header = h;
  return file_write_locked(0, b, sizeof b);
}

log_entry_t entry_locked(int slot) { return log_entry_decode(L().image.data() + slot_offset(slot)); }

int entry_set_locked(int slot, const log_entry_t& e) {
  uint8_t b[kLogEntrySize];
  log_entry_encode(e, b);
  return file_write_locked(slot_offset(slot), b, sizeof b);
}

// Writes byte 0 of "/mnt/mtd/sys.txt": 1 after an orderly end, 0 while running.
void sys_state_write(uint8_t v) {
  // Written in place, never truncated first: the file is never seen empty.
  UniqueFd fd(board::dev_open(kSysPath, O_WRONLY | O_CREAT, 0644));
  uint8_t b[kSysSize] = {v, 0, 0, 0};
  if (!fd || ::pwrite(fd.get(), b, sizeof b, 0) != ssize_t(sizeof b)) con_printf("=3= log : fwrite\n");
}

// 1: the previous run did not end in order; 0: it did; -1: no file.
int sys_state_unclean() {
  UniqueFd fd(board::dev_open(kSysPath, O_RDONLY));
  if (!fd) {
    con_printf("Cannot open output sys file.\n");
    return -1;
  }
  uint8_t b[kSysSize] = {};
  // A failed read counts as unclean, just like an empty file. A missing file gave -1 above, which
  // the initialisation does not treat as an abnormal end.
  ssize_t n = ::read(fd.get(), b, sizeof b);
  // A file left empty was cut short while it was written: not an orderly end.
  return (n <= 0 || b[0] == 0) ? 1 : 0;
}

// Loads the file into memory, or creates it. 0, or 1 when it can be
// neither read nor created.
int load_file() {
  Logger& l = L();
  std::lock_guard<std::mutex> lk(l.lock);
  std::fill(l.image.begin(), l.image.end(), 0);
  UniqueFd fd(board::dev_open(kLogPath, O_RDONLY));
  if (!fd) {
    con_printf("Cannot open output log file.\n");
    // O_EXCL restricts this to a file that does not exist: one that is there but cannot be opened
    // for reading is left untouched and the load fails. The ftruncate fills the new file with
    // zeros, which matches the cleared image.
    UniqueFd made(board::dev_open(kLogPath, O_RDWR | O_CREAT | O_EXCL, 0644));
    if (!made || ::ftruncate(made.get(), off_t(kLogFileSize)) != 0) {
      con_printf("Cannot create file.\n");
      return 1;
    }
  } else {
    size_t got = 0;
    while (got < kLogFileSize) {
      ssize_t n = ::read(fd.get(), l.image.data() + got, kLogFileSize - got);
      if (n < 0 && errno == EINTR) continue;
      // A file shorter than kLogFileSize leaves the rest of the image at zero from the fill above,
      // so the missing slots read as zero bytes.
      if (n <= 0) break;
      got += size_t(n);
    }
    con_printf("length = %d\n", int(got));
    std::string hex;
    for (size_t i = 0; i < 20; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, "%02x ", l.image[i]);
      hex += b;
    }
    con_printf("%s\n", hex.c_str());
  }
  // A file created just now has an all-zero image, so it takes this branch too and gets its first
  // header here.
  if (std::memcmp(l.image.data(), kMagic, kMagicLen) != 0) {
    // A new header; the slots stay as they are.
    header_write_locked(log_header_t{});
  } else {
    const uint8_t* h = l.image.data();
    l.header.overwrite = h[6];
    l.header.wrapped = get_le32(h + 8);
    l.header.next = get_le32(h + 12);
    // A next slot outside the ring would put records past the slots.
    if (l.header.next >= uint32_t(kLogSlots)) l.header.next = 0;
  }
  return 0;
}

// ---- records ---------------------------------------------------------------

std::string user_name(uint32_t seq) {
  // The upper half of the sequence number is the user index: 0x00030005 means user 3. The name
  // source is called with names_lock held, and during a clear with Logger::lock held as well, so
  // it must not call back into functions here that take either lock.
  const int user = int(seq >> 16);
  if (user >= kLogUsers) return {};
  Logger& l = L();
  std::lock_guard<std::mutex> lk(l.names_lock);
  if (!l.names) return {};
  std::string n = l.names(user);
  if (n.size() > cfg_user_t::kNameLen) n.resize(cfg_user_t::kNameLen);
  return n;
}

// The slot comes from the event's channel field. An index out of range or a failed read gives an
// empty text, and the record is still made.
std::string account_name(int slot) {
  cfg_user_t u;
  if (slot < 0 || slot >= int(kUserSlots) || cfg_get_user(slot, &u) != 0) return {};
  return std::string(text_of(u.name));
}

enum class TextKind { None, Channel, UserName, Disk, Code, DiskError, ChannelMask, Account };

struct EventKind {
  uint8_t type;
  TextKind text;
};

// The event codes that make records.
bool event_kind(uint32_t code, EventKind* k) {
  // The table is also the filter: for a code that is not listed, log_make_record returns false and
  // proc_add makes no record. A new kind of text needs a case in the switch of log_make_record as
  // well.
  switch (code) {
    case 0x10003: case 0x10007: case 0x10008: case 0x10011: case 0x9000c:
      *k = {LOG_TYPE_SETTING, TextKind::None};
      return true;
    case 0x30002: case 0x40006: case 0x40009: case 0x50002:
      *k = {LOG_TYPE_SETTING, TextKind::Channel};
      return true;
    case MAIN_CMD_REBOOT: case MAIN_CMD_SHUTDOWN: case MAIN_CMD_SYS_UPDATE:
      *k = {LOG_TYPE_SYSTEM, TextKind::UserName};
      return true;
    case MAIN_EVT_POWER_ON: case MAIN_EVT_ABNORMAL_SHUTDOWN:
      *k = {LOG_TYPE_SYSTEM, TextKind::None};
      return true;
    case 0x9001a: case 0x9001c: case 0x9001d:
      *k = {LOG_TYPE_DISK, TextKind::Disk};
      return true;
    case 0x40001: case 0x40002: case 0x40004:
      *k = {LOG_TYPE_ALARM, TextKind::Channel};
      return true;
    case 0x90017: case 0x90018: case 0x90019: case 0x1001c: case 0x1001d: case 0x100004:
    case MAIN_EVT_CONFIG_STORE_FAILED:
      *k = {LOG_TYPE_ALARM, TextKind::Code};
      return true;
    case 0x90028:
      *k = {LOG_TYPE_ALARM, TextKind::DiskError};
      return true;
    case 0x9000b:
      *k = {LOG_TYPE_RECORD, TextKind::ChannelMask};
      return true;
    case 0x20004:
      *k = {LOG_TYPE_ACCOUNT, TextKind::Account};
      return true;
    case 0x20001: case 0x20002: case 0x20003:
    case 0x20008: case 0x20009: case 0x2000a: case 0x2000b: case 0x2000c:
      *k = {LOG_TYPE_ACCOUNT, TextKind::UserName};
      return true;
    case LOG_CMD_CLEAR: case LOG_CMD_DELETE:
      *k = {LOG_TYPE_LOG, TextKind::UserName};
      return true;
    default:
      return false;
  }
}

// At most kLogTextSize - 1 bytes go into the zeroed field, so a terminating zero remains and
// longer text is cut.
void put_text(log_entry_t& e, const std::string& s) {
  e.text.fill(0);
  std::memcpy(e.text.data(), s.data(), std::min(s.size(), kLogTextSize - 1));
}

std::string fmt(const char* f, unsigned a, unsigned b = 0) {
  char buf[kLogTextSize];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}

// First slot from `from` on (in ring order) that `usable` accepts; -1 when none.
template <class F>
int find_slot_locked(uint32_t from, F usable) {
  // Exactly kLogSlots slots are tried, each once; after the last slot the search goes on at slot
  // 0. `usable` runs with the lock held and must not take it again.
  for (int i = 0; i < kLogSlots; ++i) {
    int s = int((from + uint32_t(i)) % uint32_t(kLogSlots));
    if (usable(entry_locked(s))) return s;
  }
  return -1;
}

// Every valid record, newest first (time, then slot number, descending).
std::vector<log_entry_t> sorted_records_locked(bool (*keep)(const log_entry_t&, const log_search_t&),
                                               const log_search_t& s) {
  std::vector<log_entry_t> out;
  for (int i = 0; i < kLogSlots; ++i) {
    log_entry_t e = entry_locked(i);
    if (e.valid() && keep(e, s)) out.push_back(e);
  }
  // The slot number settles equal times; std::sort does not keep the order of equal elements, so
  // without it such records could change places between two searches.
  std::sort(out.begin(), out.end(), [](const log_entry_t& a, const log_entry_t& b) {
    return a.time != b.time ? a.time > b.time : a.slot > b.slot;
  });
  return out;
}

bool search_match(const log_entry_t& e, const log_search_t& s) {
  if (s.type() == kLogTypeAny && s.startTime == 0 && s.endTime == 0) return true;
  if (s.type() != kLogTypeAny && e.type != s.type()) return false;
  // Both bounds are inclusive: 100 to 200 accepts 100 and 200 and refuses 201. The
  // match-everything case above needs the type wildcard and both times at zero.
  return s.startTime <= e.time && e.time <= s.endTime;
}

bool any_record(const log_entry_t&, const log_search_t&) { return true; }

// ---- commands ----------------------------------------------------------------

Module& mod() { return *L().mod; }

uint32_t now_s() { return uint32_t(clk::now()); }

void proc_add(const ModuleMsg& m) {
  Logger& l = L();
  const auto& c = m.head.cmd;
  log_entry_t e;
  // The event code travels in `param`, since the tag is LOG_CMD_ADD itself. A code without a
  // record ends here, with no reply to the sender.
  if (!log_make_record(c.param, c.operateType, c.channel, m.head.seq, &e)) return;
  {
    std::lock_guard<std::mutex> lk(l.lock);
    e.flags = LOG_FLAG_VALID;
    e.time = now_s();
    // An ordinary record never takes the place of a protected one.
    int slot = find_slot_locked(l.header.next, [](const log_entry_t& x) { return !x.is_protected(); });
    // With `next` at 5 and slots 5 and 6 protected, the record lands in slot 7 and `next` becomes
    // 8. The search fails only when every slot is protected; the new record is then dropped.
    if (slot < 0) {
      con_printf("No more space available!\n");
    } else {
      e.slot = uint32_t(slot);
      entry_set_locked(slot, e);
      log_header_t h = l.header;
      h.next = uint32_t(slot + 1) % uint32_t(kLogSlots);
      header_write_locked(h);
    }
  }
  // These events announce the end of the run. The orderly-end mark is written before the main
  // module gets its acknowledgement, so the mark does not depend on what that module does next.
  // Both steps happen even when no slot was free for the record.
  if (c.param == MAIN_CMD_REBOOT || c.param == MAIN_CMD_SHUTDOWN || c.param == MAIN_CMD_SYS_UPDATE) {
    sys_state_write(1);
    mod().send(MAIN_MANAGE_MODULE, m.head.seq, MAIN_CMD_LOG_POWEROFF_ACK, 0, OP_START, 0, 0);
  }
}

// Protect, unprotect, delete: the body names a slot, which must hold a
// record with that number.
void proc_slot_cmd(const ModuleMsg& m) {
  Logger& l = L();
  const uint32_t tag = m.head.cmd.cmdTag;
  // The command's own tag serves as the failure code and gives way to RET_OK only once the changed
  // record is written. A body that is too short, an empty slot or a protected record on delete all
  // leave it in place.
  uint32_t code = tag;
  if (m.size >= 4) {
    const uint32_t want = get_le32(m.body);
    std::lock_guard<std::mutex> lk(l.lock);
    if (want < uint32_t(kLogSlots)) {
      const int slot = int(want);
      log_entry_t e = entry_locked(slot);
      if (e.valid() && e.slot == want) {
        if (tag == LOG_CMD_PROTECT) {
          e.flags |= LOG_FLAG_PROTECTED;
          code = entry_set_locked(slot, e) == 0 ? RET_OK : tag;
        } else if (tag == LOG_CMD_UNPROTECT) {
          e.flags &= ~LOG_FLAG_PROTECTED;
          code = entry_set_locked(slot, e) == 0 ? RET_OK : tag;
        } else if (e.is_protected()) {
          con_printf("Failed to delete protected log!\n");
        } else {
          // Delete is the tag left over, as the handler is registered for three. A default entry
          // empties the slot; the header's `next` does not move back, and search lists made
          // earlier still hold their copy of the record.
          code = entry_set_locked(slot, log_entry_t{}) == 0 ? RET_OK : tag;
        }
      }
    } else {
      con_printf("Invalid position id %d!\n", int(want));
    }
  }
  mod().reply(m, code);
}

void proc_clear(const ModuleMsg& m) {
  Logger& l = L();
  uint32_t code = RET_OK;
  {
    std::lock_guard<std::mutex> lk(l.lock);
    for (int i = 0; i < kLogSlots; ++i) {
      log_entry_t e = entry_locked(i);
      // A failed write ends the loop and skips both the header reset and the clearing record;
      // slots emptied before it stay empty.
      if (e.valid() && !e.is_protected() && entry_set_locked(i, log_entry_t{}) != 0) {
        code = LOG_CMD_CLEAR;
        break;
      }
    }
    if (code == RET_OK) {
      log_header_t h = l.header;
      h.next = 0;
      h.wrapped = 0;
      if (header_write_locked(h) != 0) code = LOG_CMD_CLEAR;
      log_entry_t e;
      // The result needs no check because LOG_CMD_CLEAR is in the event table. The call takes
      // names_lock while Logger::lock is held, which is what fixes the order of the two locks.
      log_make_record(LOG_CMD_CLEAR, m.head.cmd.operateType, m.head.cmd.channel, m.head.seq, &e);
      e.flags = LOG_FLAG_VALID;
      e.time = now_s();
      // The clearing record takes the first free slot; protected records stay.
      int slot = find_slot_locked(h.next, [](const log_entry_t& x) { return !x.valid(); });
      // With protected records in all slots the clear itself goes unrecorded, but the reply is
      // still RET_OK.
      if (slot < 0) {
        con_printf("No more space available!\n");
      } else {
        e.slot = uint32_t(slot);
        if (entry_set_locked(slot, e) != 0) code = LOG_CMD_CLEAR;
        h.next = uint32_t(slot + 1) % uint32_t(kLogSlots);
        // True only when `next` is the last slot, so when the record took the last but one: with
        // 100 slots, slot 98 gives `next` 99, and 100 % 100 is 0. It takes protected records in
        // the slots before it to get there.
        if (h.overwrite == 1 && h.wrapped == 0 && (h.next + 1) % uint32_t(kLogSlots) == 0) h.wrapped = 1;
        if (header_write_locked(h) != 0) code = LOG_CMD_CLEAR;
      }
    }
  }
  mod().reply(m, code);
}

// The module goes in the upper half and the user in the lower: module 2 with sequence 0x00030005
// gives 0x00020003. Requests of one user through one module therefore share a cursor, whatever the
// lower half of the sequence number is.
uint32_t searcher_key(const ModuleMsg& m) { return (uint32_t(m.head.srcModule) << 16) | (m.head.seq >> 16); }

// The reference stays good only while the lock is held, since another request may erase the
// cursor. A requester whose cursor was dropped starts with an empty list, and proc_search answers
// its page requests with LOG_CMD_SEARCH until it searches anew.
SearchCursor& cursor_locked(uint32_t key) {
  Logger& l = L();
  auto it = l.searches.find(key);
  if (it == l.searches.end()) {
    if (l.searches.size() >= kMaxSearchers) {
      auto oldest = std::min_element(l.searches.begin(), l.searches.end(),
                                     [](const auto& a, const auto& b) { return a.second.used < b.second.used; });
      l.searches.erase(oldest);
    }
    it = l.searches.emplace(key, SearchCursor{}).first;
  }
  it->second.used = ++l.use_count;
  return it->second;
}

void proc_search(const ModuleMsg& m) {
  if (m.size != kLogSearchSize) return;
  Logger& l = L();
  log_search_t s = log_search_decode(m.body);
  std::vector<uint8_t> out;
  uint32_t code = RET_OK;
  {
    std::lock_guard<std::mutex> lk(l.lock);
    SearchCursor& c = cursor_locked(searcher_key(m));
    // Without a new search the page comes from the list kept earlier, so records added, changed or
    // deleted since then do not show in it.
    if (s.new_search() != 0) {
      c.list = sorted_records_locked(search_match, s);
      c.first = c.next = 0;
      con_printf("xxxx log_search_cnt=%d\n", int(c.list.size()));
    }
    const size_t total = c.list.size();
    // Widened to 64 bits so that negating the smallest 32-bit value further down cannot overflow.
    const int64_t page = s.pageSize;
    size_t begin = 0, end = 0;
    if (total == 0 || (page < 0 && s.new_search() == 1)) {
      code = LOG_CMD_SEARCH;
    } else if (page > 0) {
      // Given 25 records, pages of 10 and a kLogPageMax of at least 10, three requests return list
      // indexes 0 to 9, 10 to 19 and 20 to 24. A fourth has begin and end both at 25 and returns
      // no records.
      begin = c.next;
      end = begin + std::min(size_t(std::min<int64_t>(page, kLogPageMax)), total - begin);
      s.lastIndex = uint32_t(end) - 1;  // an empty page names the list's last record
      s.endMark = uint32_t(total - 1);
      s.position = uint32_t(end);
      // A page past the end leaves the cursor alone, so paging back still starts from the last
      // page that held records.
      if (end > begin) {
        c.first = begin;
        c.next = end;
      }
    } else if (page < 0) {
      // The last page already began at the top of the list, or no page was fetched yet, so there
      // is nothing before it.
      if (c.first == 0) {
        con_printf("lllllllleft < 0,searchPos=%d\n", int(c.first) - 1);
        code = LOG_CMD_SEARCH;
      } else {
        // Going on from the page 20 to 24 above, a request of -10 returns 10 to 19 and sets `next`
        // to 20, so the following forward page begins at 20 again. Near the top the page shrinks:
        // `first` at 4 gives 0 to 3.
        const size_t want = size_t(std::min<int64_t>(-page, kLogPageMax));
        end = c.first;
        begin = end > want ? end - want : 0;
        s.lastIndex = uint32_t(begin);
        s.endMark = 0;
        s.position = uint32_t(begin);
        c.first = begin;
        c.next = end;
      }
    } else {
      // A page of no records: the cursor stays where it is.
      s.lastIndex = c.next > 0 ? uint32_t(c.next - 1) : 0;
      s.endMark = uint32_t(total - 1);
      s.position = uint32_t(c.next);
    }
    if (code == RET_OK) {
      // The search block goes back to the requester with pageSize now the number of records that
      // follow it, which may be fewer than were asked for.
      s.pageSize = int32_t(end - begin);
      s.total = uint32_t(total);
      out.resize(kLogSearchSize + kLogEntrySize * (end - begin));
      log_search_encode(s, out.data());
      for (size_t i = begin; i < end; ++i) log_entry_encode(c.list[i], out.data() + kLogSearchSize + kLogEntrySize * (i - begin));
    }
  }
  // The reply is sent after the lock is released, from a body encoded under it, so a slow send
  // does not hold up other users of the log.
  if (code != RET_OK) {
    mod().reply(m, code);
  } else {
    mod().reply(m, code, out.data(), uint32_t(out.size()));
  }
}

void proc_download(const ModuleMsg& m) {
  if (m.head.cmd.operateType != OP_START) return;
  Logger& l = L();
  std::vector<log_entry_t> all;
  {
    std::lock_guard<std::mutex> lk(l.lock);
    // All records are copied in one go under the lock, so the packets describe one moment even
    // when events are logged during the transfer.
    all = sorted_records_locked(any_record, log_search_t{});
  }
  con_printf("xxxx log_download_num=%d\n", int(all.size()));
  if (all.empty()) {
    // Returning here also keeps `total` above zero for the division below.
    mod().reply(m, RET_OK);
    return;
  }
  const size_t total = all.size();
  size_t sent = 0;
  std::vector<uint8_t> body;
  while (sent < total) {
    const size_t n = std::min<size_t>(kLogDownloadPacket, total - sent);
    body.assign(4 + kLogEntrySize * n, 0);
    // Each packet begins with the percentage reached once it is delivered, rounded down: 250
    // records in packets of 100 would give 40, 80 and 100. The last packet carries exactly 100.
    put_le32(body.data(), uint32_t((sent + n) * 100 / total));
    for (size_t i = 0; i < n; ++i) log_entry_encode(all[sent + i], body.data() + 4 + kLogEntrySize * i);
    sent += n;
    // A failed reply ends the download; the packets left are not tried.
    if (mod().reply(m, RET_OK, body.data(), uint32_t(body.size())) != 0) return;
  }
}

}  // namespace

// ---- records -------------------------------------------------------------------

bool log_make_record(uint32_t code, uint16_t operateType, uint16_t channel, uint32_t seq, log_entry_t* out) {
  EventKind k;
  // On false `*out` is left as it was. On success the slot, flags and time keep their defaults,
  // for the caller to fill in once a place in the ring is found.
  if (out == nullptr || !event_kind(code, &k)) return false;
  log_entry_t e;
  e.type = k.type;
  e.operateType = operateType;
  e.code = code;
  switch (k.text) {
    case TextKind::None:
      break;
    case TextKind::Channel:
      // Channels count from 0 in the message and from 1 in the text, so channel 0 reads "CH:1".
      put_text(e, fmt("CH:%d", unsigned(channel) + 1));
      break;
    case TextKind::UserName:
      put_text(e, user_name(seq));
      break;
    case TextKind::Disk:
      put_text(e, fmt("hd:%d", channel));
      break;
    case TextKind::Code:
      put_text(e, fmt("%x", code));
      break;
    case TextKind::DiskError:
      // The channel field carries the error here and the disk number is a fixed 0: a value of 0x1f
      // gives "hd:0 , err:1f".
      put_text(e, fmt("hd:%d , err:%x", 0, channel));
      break;
    case TextKind::ChannelMask: {
      // Bit 0 stands for channel 1, and the numbers follow each other without a separator: mask
      // 0x0003 gives "CH:12".
      std::string t = "CH:";
      for (unsigned bit = 0; bit < 16; ++bit)
        if (channel & (1u << bit)) t += std::to_string(bit + 1);
      put_text(e, t);
      break;
    }
    case TextKind::Account:
      put_text(e, account_name(channel));
      break;
  }
  *out = e;
  return true;
}

void log_set_user_name_source(LogUserNameFn fn) {
  Logger& l = L();
  // Taking names_lock waits for a call of the old source to finish, so once this returns the old
  // source is no longer in use here.
  std::lock_guard<std::mutex> lk(l.names_lock);
  l.names = std::move(fn);
}

// ---- memory copy and file --------------------------------------------------------

int log_file_write(size_t offset, const void* src, size_t len) {
  // These are raw bytes: writing over the header area changes image and file but not the decoded
  // header that new records go by. log_header_write keeps all three in step.
  std::lock_guard<std::mutex> lk(L().lock);
  return file_write_locked(offset, src, len);
}

int log_entry_get(int slot, log_entry_t* dst) {
  if (dst == nullptr) {
    con_printf("Invalid log ptr!\n");
    return -1;
  }
  if (!slot_ok(slot)) return -1;
  std::lock_guard<std::mutex> lk(L().lock);
  *dst = entry_locked(slot);
  return 0;
}

int log_entry_set(int slot, const log_entry_t* src) {
  if (src == nullptr) {
    con_printf("Invalid log ptr!\n");
    return -1;
  }
  if (!slot_ok(slot)) return -1;
  std::lock_guard<std::mutex> lk(L().lock);
  // A bad argument gives -1 and a failed store 1. The number inside the record is not compared
  // with `slot`, but proc_slot_cmd refuses a record whose number differs from its place, so the
  // caller has to set it.
  return entry_set_locked(slot, *src);
}

int log_entry_clear(int slot) {
  log_entry_t zero;
  return log_entry_set(slot, &zero);
}

int log_header_write(const log_header_t* src) {
  if (src == nullptr) {
    con_printf("Invalid header ptr!\n");
    return -1;
  }
  std::lock_guard<std::mutex> lk(L().lock);
  return header_write_locked(*src);
}

log_header_t log_header_get() {
  std::lock_guard<std::mutex> lk(L().lock);
  return L().header;
}

// ---- module --------------------------------------------------------------------

int log_module_init() {
  Logger& l = L();
  if (l.initialised) {
    con_printf("Logger module has already been initialized!\n");
    return -1;
  }
  {
    std::lock_guard<std::mutex> lk(l.lock);
    // Assigns only the LogState part, so a name source installed before the initialisation
    // survives it.
    static_cast<LogState&>(l) = LogState{};
  }
  if (load_file() != 0) return 1;
  // How the previous run ended is read, and the mark of this run written,
  // before anything can be logged: an orderly power-off logged early in
  // this run is then never overwritten by the start's own mark.
  const bool unclean = sys_state_unclean() == 1;
  sys_state_write(0);

  ModuleConfig cfg;
  cfg.id = LOG_MANAGE_MODULE;
  cfg.client_prefix = "/tmp/cli_logger";
  cfg.buffer_size = kModuleMsgHeadSize + kLogRecvArea + 1;
  cfg.wait_ms = 1000;
  cfg.thread_name = "log_msg_recv";
  cfg.register_ack = "LOG_MANAGE_MODULE receive register ack!\n";
  cfg.invalid_tag = "Invalid msg to logger,module id %d!\n";
  cfg.bad_body = "log Invalid msg body len %d, cbSize = %d!\n";
  cfg.link_closed = "Debugger socket error!\n";
  l.mod = std::make_unique<Module>(cfg);
  Module& m = *l.mod;
  m.on(LOG_CMD_ADD, proc_add);
  m.on(LOG_CMD_SEARCH, requests_only(proc_search));
  m.on(LOG_CMD_PROTECT, requests_only(proc_slot_cmd));
  m.on(LOG_CMD_UNPROTECT, requests_only(proc_slot_cmd));
  m.on(LOG_CMD_DELETE, requests_only(proc_slot_cmd));
  m.on(LOG_CMD_CLEAR, requests_only(proc_clear));
  m.on(LOG_CMD_DOWNLOAD, requests_only(proc_download));
  m.on(LOG_CMD_IGNORED, [](const ModuleMsg&) {});
  m.on_other([](const ModuleMsg& msg) { con_printf("Invalid cmdTag %x!\n", msg.head.cmd.cmdTag); });
  // After a failure here or in the start below, `initialised` is still false, so the
  // initialisation may be called again; it then reloads the file and replaces the module.
  if (m.connect() != 0) return -1;
  if (m.start() != 0) {
    con_printf("Failed to create debugger thread!\n");
    return -1;
  }
  l.initialised = true;
  clk::sleep_ms(100);

  // The start's own events go to proc_add as messages, like those of other modules, so they can be
  // sent only once the module is connected and started.
  m.send(LOG_MANAGE_MODULE, 0, LOG_CMD_ADD, MAIN_EVT_POWER_ON, OP_START, 0, 0);
  if (unclean) m.send(LOG_MANAGE_MODULE, 0, LOG_CMD_ADD, MAIN_EVT_ABNORMAL_SHUTDOWN, OP_START, 0, 0);
  return 0;
}

void log_module_shutdown() {
  Logger& l = L();
  // Stopped before the lock is taken, because the handlers take that same lock while they work.
  if (l.mod) l.mod->stop();
  std::lock_guard<std::mutex> lk(l.lock);
  l.mod.reset();
  static_cast<LogState&>(l) = LogState{};
  l.initialised = false;
  std::lock_guard<std::mutex> nk(l.names_lock);
  // The initialisation does not bring the name source back: after a restart it must be installed
  // again, or user names in new records stay empty.
  l.names = nullptr;
}

}  // namespace kiv::core
