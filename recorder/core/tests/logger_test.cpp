/*
 * Tests the recorder's logger, both by direct calls and as a running module that other modules
 * reach through the router. The fixture sets up a temporary root, a fixed clock, the configuration
 * and the router; a test may then write its own log.txt, and start() brings up the logger and two
 * probe modules. Commands go out through the probes, and results are checked in the answers, in
 * the memory copy and in the file, which the test decodes with its own reader. A prepared log.txt
 * must be in place before start(), since the logger loads it there.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "core/config_store.h"
#include "core/logger.h"
#include "core/router.h"
#include "module_probe.h"
#include "protocol/bytes.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"

using namespace kiv;
using namespace kiv::core;
using namespace kiv::proto;
using kiv::core::test::ModuleProbe;

namespace {

// Far later than the times of the prepared records, so the power-on record made at start is the
// newest and heads the search lists.
constexpr int64_t kNow = 2000000000;  // the recorder's clock during these tests

// ---- the test's own reader and writer of log.txt ------------------------------

struct Slot {
  uint32_t number = 0, flags = 0;
  uint8_t type = 0;
  uint16_t op = 0;
  uint32_t code = 0, time = 0;
  std::string text;
};

// A missing file gives an empty vector, so callers check the size or rely on the logger having
// written the file.
std::vector<uint8_t> read_file(const std::string& target) {
  std::ifstream f(root_path(target), std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Decodes one 64-byte slot; slot 0 follows the 64-byte header. n must be 0 to 1022 and f a whole
// log, as nothing here checks the bounds.
Slot slot_at(const std::vector<uint8_t>& f, int n) {
  const uint8_t* p = f.data() + 64 + 64 * n;
  Slot s;
  s.number = get_le32(p);
  s.flags = get_le32(p + 4);
  s.type = p[8];
  s.op = get_le16(p + 10);
  s.code = get_le32(p + 12);
  s.time = get_le32(p + 16);
  s.text = std::string(fixed_text(p + 20, 32));
  return s;
}

// Counts slots whose flag bit 0 (in use) is set, protected ones included. Code 0 counts them
// whatever their code.
int valid_count(const std::vector<uint8_t>& f, uint32_t code = 0) {
  int n = 0;
  for (int i = 0; i < 1023; ++i) {
    Slot s = slot_at(f, i);
    if ((s.flags & 1) && (code == 0 || s.code == code)) ++n;
  }
  return n;
}

struct Pre {
  int slot;
  uint8_t type;
  uint32_t time;
  uint32_t flags = 1;
  uint32_t number = uint32_t(-1);  // -1: the slot's own number
};

// A log file with the given records and header.
void write_log(const std::vector<Pre>& recs, uint32_t next, const char* magic = "mirkmi") {
  // 64 bytes of header and 1023 slots of 64 make 65536, and the file has one more byte at its end.
  std::vector<uint8_t> f(65537, 0);
  std::memcpy(f.data(), magic, 6);
  f[6] = 1;
  put_le32(f.data() + 12, next);
  for (const Pre& r : recs) {
    uint8_t* p = f.data() + 64 + 64 * r.slot;
    put_le32(p, r.number == uint32_t(-1) ? uint32_t(r.slot) : r.number);
    put_le32(p + 4, r.flags);
    p[8] = r.type;
    put_le16(p + 10, 4);
    put_le32(p + 12, 0x40001);
    put_le32(p + 16, r.time);
    // This text marks a prepared record, so a test can tell a slot the logger left alone from one
    // it wrote.
    std::memcpy(p + 20, "pre", 3);
  }
  std::ofstream(root_path("/mnt/mtd/log.txt"), std::ios::binary).write(reinterpret_cast<const char*>(f.data()),
                                                                        std::streamsize(f.size()));
}

// The other fields mean something only if answered is true; head and records stay at their
// defaults when the answer carries no list.
struct SearchResult {
  bool answered = false;
  uint32_t code = 0;
  log_search_t head;
  std::vector<log_entry_t> records;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The router is stopped while modules are still connected in one test; writing to a closed
    // socket would otherwise end the whole program by SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    setenv("TZ", "UTC0", 1);
    tzset();
    ASSERT_TRUE(root_.ok());
    clk::configure(kNow, 1.0);
    ASSERT_EQ(config_init("config8.txt"), 0);
    ASSERT_EQ(router_.start(), 0);
    // Stands in for the logged-in users. The logger passes the upper 16 bits of a message's
    // sequence number, so 3 << 16 is "alice".
    log_set_user_name_source([](int user) -> std::string {
      switch (user) {
        case 0: return "default";
        case 3: return "alice";
        case 4: return "bob_the_builder";
        case 5: return "eve";
        default: return "";
      }
    });
  }
  void TearDown() override {
    // The logger has to end before the fixture's members go, as it works with the router and the
    // files under the temporary root.
    log_module_shutdown();
    board::fault_clear();
  }

  // Starts the logger and the test's modules (2 and 1); waits until the
  // start's own records are in.
  void start(uint32_t expect_next) {
    // ASSERT in a helper leaves just the helper, not the test that called it.
    ASSERT_EQ(log_module_init(), 0);
    ASSERT_TRUE(client_.up());
    ASSERT_TRUE(main_.up());
    ASSERT_TRUE(wait_next(expect_next));
  }
  // Stops the logger and starts it again, as a new run of the recorder.
  void restart() {
    log_module_shutdown();
    // Let the router see the old link go before the new one registers.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(log_module_init(), 0);
  }
  bool wait_next(uint32_t next) {
    for (int i = 0; i < 6000; ++i) {  // a minute at most: only a fault reaches it
      // Waits for the exact slot and not for "at least", because the number starts again at 0 when
      // the ring wraps.
      if (log_header_get().next == next) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void event(uint32_t code, uint16_t channel = 0, uint32_t seq = 0, uint16_t op = OP_START) {
    ASSERT_EQ(client_.mod().send(LOG_MANAGE_MODULE, seq, LOG_CMD_ADD, code, op, channel, 0), 0);
  }
  SearchResult search(uint32_t seq, uint16_t type, uint16_t fresh, uint32_t from, uint32_t to, int32_t page) {
    log_search_t s;
    s.startTime = from;
    s.endTime = to;
    s.pageSize = page;
    // The upper half asks for a new search when it is 1 and goes on with the requester's last one
    // when it is 0; the lower half is the record type, with 255 for all types.
    s.filter = (uint32_t(fresh) << 16) | type;
    uint8_t b[kLogSearchSize];
    log_search_encode(s, b);
    SearchResult r;
    ModuleProbe::Got a;
    r.answered = client_.request(LOG_MANAGE_MODULE, seq, LOG_CMD_SEARCH, OP_GET, 0, b, sizeof b, &a);
    if (!r.answered) return r;
    r.code = a.head.cmd.cmdReturnCode;
    // An answer shorter than the 32-byte head is not decoded. After the head come records of 52
    // bytes each, and the loop stops before an incomplete one.
    if (a.body.size() >= kLogSearchSize) {
      const auto* p = reinterpret_cast<const uint8_t*>(a.body.data());
      r.head = log_search_decode(p);
      for (size_t off = kLogSearchSize; off + kLogEntrySize <= a.body.size(); off += kLogEntrySize)
        r.records.push_back(log_entry_decode(p + off));
    }
    return r;
  }
  uint32_t slot_cmd(uint32_t tag, uint32_t slot, uint32_t len = 4) {
    uint8_t b[4];
    put_le32(b, slot);
    ModuleProbe::Got a;
    // 0xDEAD stands for no answer; it is none of the codes the tests expect, so a timeout shows up
    // as a mismatch.
    if (!client_.request(LOG_MANAGE_MODULE, ++seq_, tag, OP_SET, 0, b, len, &a)) return 0xDEAD;
    return a.head.cmd.cmdReturnCode;
  }

  // Order matters: members are destroyed from last to first, so the probes go before the router
  // and the router before the temporary root.
  TempRoot root_;
  Router router_;
  ModuleProbe client_{COMMUNI_MANAGE_MODULE, "/tmp/cli_t2"};
  ModuleProbe main_{MAIN_MANAGE_MODULE, "/tmp/cli_t1"};
  uint32_t seq_ = 0;
};

}  // namespace

// Calls log_make_record directly, with no logger running. The code picks the record type and the
// way the text is made from the channel, the user or the code itself.
TEST_F(LoggerTest, EventCodesMakeRecordsByTable) {
  // Channels count from 0 and print from 1, so channel 4 gives "CH:5", while disk numbers print as
  // they are. For 0x9000b the channel field is a bit mask: 0x85 has bits 0, 2 and 7 set, which
  // gives "CH:138", the numbers 1, 3 and 8 run together.
  struct Case {
    uint32_t code;
    uint16_t channel;
    uint32_t seq;
    int type;  // 0: no record
    const char* text;
  } cases[] = {
      {0x10003, 0, 0, 2, ""},
      {0x40006, 4, 0, 2, "CH:5"},
      {0x1000b, 0, 3u << 16, 1, "alice"},
      {0x10005, 0, 4u << 16, 1, "bob_the_"},  // a user name holds 8 characters
      {MAIN_EVT_ABNORMAL_SHUTDOWN, 0, 0, 1, ""},
      {0x9001c, 1, 0, 4, "hd:1"},
      {0x40004, 7, 0, 8, "CH:8"},
      {0x100004, 0, 0, 8, "100004"},
      {0x90028, 3, 0, 8, "hd:0 , err:3"},
      {0x9000b, 0x85, 0, 16, "CH:138"},
      {0x9000b, 0xFFFF, 0, 16, "CH:12345678910111213141516"},
      {0x20004, 1, 3u << 16, 32, "default"},  // the account slot in the channel field
      {0x20004, 40, 0, 32, ""},               // no such account slot
      {0x2000c, 0, 3u << 16, 32, "alice"},
      {0x70005, 0, 99u << 16, 64, ""},       // the recorder's own commands name no user
      {0x70006, 0, 0xFFFFu << 16, 64, ""},   // beyond the user table
      {0x10009, 0, 0, 0, ""},
      {0x20005, 0, 0, 0, ""},
      {LOG_CMD_ADD, 0, 0, 0, ""},
  };
  for (const auto& c : cases) {
    log_entry_t e;
    bool made = log_make_record(c.code, OP_STOP, c.channel, c.seq, &e);
    EXPECT_EQ(made, c.type != 0) << std::hex << c.code;
    if (!made) continue;
    EXPECT_EQ(e.type, c.type) << std::hex << c.code;
    EXPECT_EQ(e.text_view(), c.text) << std::hex << c.code;
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.operateType, OP_STOP);
  }
}

TEST_F(LoggerTest, EventsBecomeRecordsRingWrapsAndProtectedSlotsStay) {
  std::vector<Pre> all;
  // Fills all 1023 slots and protects slot 1 with flags 3, bit 0 for in use and bit 1 for
  // protected.
  for (int i = 0; i < 1023; ++i) all.push_back({i, 8, uint32_t(1000 + i), i == 1 ? 3u : 1u});
  write_log(all, 1021);
  start(1022);  // the power-on took slot 1021
  event(0x40001, 0, 0, OP_START);
  event(0x40002, 1, 0, OP_STOP);
  event(0x12345);  // no record
  event(0x40004, 2);
  // Power-on takes slot 1021, the first event 1022, the second wraps to 0, and the third skips the
  // protected slot 1 and lands in 2, which leaves 3 as the next slot. The code without a record
  // must not move the ring.
  ASSERT_TRUE(wait_next(3));
  auto f = read_file("/mnt/mtd/log.txt");
  ASSERT_EQ(f.size(), 65537u);
  // The length is given because the text contains a zero byte, at which a plain string would end.
  EXPECT_EQ(std::string(f.begin(), f.begin() + 8), std::string("mirkmi\x01\x00", 8));
  EXPECT_EQ(get_le32(f.data() + 12), 3u);
  Slot s = slot_at(f, 1021);
  EXPECT_EQ(s.code, MAIN_EVT_POWER_ON);
  EXPECT_EQ(s.type, 1);
  s = slot_at(f, 1022);
  EXPECT_EQ(s.number, 1022u);
  EXPECT_EQ(s.flags, 1u);
  EXPECT_EQ(s.code, 0x40001u);
  EXPECT_EQ(s.op, OP_START);
  EXPECT_EQ(s.text, "CH:1");
  EXPECT_NEAR(double(s.time), double(kNow), 5);
  s = slot_at(f, 0);  // the oldest record gave way
  EXPECT_EQ(s.code, 0x40002u);
  EXPECT_EQ(s.op, OP_STOP);
  EXPECT_EQ(s.text, "CH:2");
  s = slot_at(f, 1);  // protected: the ring goes past it
  EXPECT_EQ(s.flags, 3u);
  EXPECT_EQ(s.text, "pre");
  s = slot_at(f, 2);
  EXPECT_EQ(s.number, 2u);
  EXPECT_EQ(s.code, 0x40004u);
  EXPECT_EQ(s.text, "CH:3");
}

// With a wrong magic the header's next slot, 500 here, is not used: writing begins at 0 and
// overwrites the record there. The slots themselves are kept, so slot 5 survives, and the magic is
// put right.
TEST_F(LoggerTest, AFileWithAWrongMagicKeepsItsSlotsAndWritesFromSlotZero) {
  write_log({{0, 8, 100}, {5, 8, 105}}, 500, "xxxxxx");
  start(1);
  auto f = read_file("/mnt/mtd/log.txt");
  EXPECT_EQ(std::string(f.begin(), f.begin() + 6), "mirkmi");
  EXPECT_EQ(slot_at(f, 0).code, MAIN_EVT_POWER_ON);
  EXPECT_EQ(slot_at(f, 5).text, "pre");
  EXPECT_EQ(slot_at(f, 5).time, 105u);
}

TEST_F(LoggerTest, SearchFiltersAndPagesPerRequester) {
  // 60 records, times 1000, 1010, ... types 8 (even) and 2 (odd); the
  // power-on (newest) makes 61.
  std::vector<Pre> recs;
  // Power-on goes to slot 60, so in a list of everything, newest first, index i is slot 60 - i.
  // The slot numbers expected below follow from that.
  for (int i = 0; i < 60; ++i) recs.push_back({i, uint8_t(i % 2 == 0 ? 8 : 2), uint32_t(1000 + 10 * i)});
  write_log(recs, 60);
  start(61);
  const uint32_t A = 2u << 16, B = 3u << 16;

  SearchResult r = search(A, 255, 1, 0, 0, 30);
  ASSERT_TRUE(r.answered);
  EXPECT_EQ(r.code, 0u);
  ASSERT_EQ(r.records.size(), 26u);  // a page holds at most 26
  EXPECT_EQ(r.head.pageSize, 26);
  EXPECT_EQ(r.head.total, 61u);
  EXPECT_EQ(r.head.lastIndex, 25u);
  // The last index of the whole list, 61 - 1, whereas lastIndex above is the last one on this page
  // and position is where the next page begins.
  EXPECT_EQ(r.head.endMark, 60u);
  EXPECT_EQ(r.head.position, 26u);
  EXPECT_EQ(r.records[0].code, MAIN_EVT_POWER_ON);  // newest first
  EXPECT_EQ(r.records[1].slot, 59u);
  EXPECT_EQ(r.records[25].slot, 35u);

  // Another requester's search does not move A's cursor.
  SearchResult b = search(B, 8, 1, 1100, 1200, 3);
  ASSERT_EQ(b.records.size(), 3u);
  EXPECT_EQ(b.head.total, 6u);  // times 1100-1200 of type 8: slots 10, 12, ... 20
  EXPECT_EQ(b.records[0].slot, 20u);

  // A positive page goes on after the last record sent; a negative one ends just before the first
  // record of the last page that had any. A's forward pages end with indexes 52 to 60, so -10
  // gives 42 to 51, slots 18 to 9, still newest first. Pages are cut to 26 records in both
  // directions.
  struct Step {
    uint32_t who;
    int32_t page;
    uint32_t code;
    std::vector<uint32_t> slots;  // first and last slot of the page
    size_t n;
  } steps[] = {
      {A, 30, 0, {34, 9}, 26},
      {A, 30, 0, {8, 0}, 9},
      {A, 30, 0, {}, 0},            // the list is at its end
      {B, 5, 0, {14, 10}, 3},       // B goes on where it stopped
      {A, -10, 0, {18, 9}, 10},     // back from the last page, in list order
      {A, -50, 0, {44, 19}, 26},
      {A, -26, 0, {0, 45}, 16},     // index 0 is the power-on
      {A, -5, 0x70002, {}, 0},      // nothing before index 0
      {A, 0, 0, {}, 0},             // a page of no records
  };
  for (const auto& s : steps) {
    r = search(s.who, 255, 0, 0, 0, s.page);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.code, s.code) << s.page;
    ASSERT_EQ(r.records.size(), s.n) << s.page;
    if (s.n == 0) continue;
    // The table writes 0 for the power-on record, whose real slot is 60, so it is translated here
    // before comparing.
    uint32_t first = r.records.front().code == MAIN_EVT_POWER_ON ? 0 : r.records.front().slot;
    EXPECT_EQ(first, s.slots[0]) << s.page;
    EXPECT_EQ(r.records.back().slot, s.slots[1]) << s.page;
    if (s.page < 0) {
      EXPECT_EQ(r.head.endMark, 0u);
    }
  }

  // A new search cannot page backward; a search that matches nothing fails.
  EXPECT_EQ(search(A, 255, 1, 0, 0, -5).code, 0x70002u);
  // Times 1100, 1110 and 1120 fall in the range: slots 10, 11 and 12, of both types.
  r = search(A, 255, 1, 1100, 1125, 26);  // a time range holds for type 255 too
  EXPECT_EQ(r.records.size(), 3u);
  EXPECT_EQ(search(A, 4, 1, 0, 4000000000u, 26).code, 0x70002u);
  EXPECT_EQ(search(A, 255, 1, 5000, 6000, 26).code, 0x70002u);

  // A body of another size is not answered, nor is an answer that came back.
  ModuleProbe::Got g;
  uint8_t body[32] = {};
  EXPECT_FALSE(client_.request(LOG_MANAGE_MODULE, 77, LOG_CMD_SEARCH, OP_GET, 0, body, 31, &g, 300));
  put_le32(body + 16, 5);
  // Apart from the operation type this is a complete request, page size 5 and a new search, so the
  // silence can only be due to OP_REPLY.
  put_le32(body + 28, (1u << 16) | 255);
  EXPECT_FALSE(client_.request(LOG_MANAGE_MODULE, 78, LOG_CMD_SEARCH, OP_REPLY, 0, body, 32, &g, 300));
}

// The rows run in order against one log and build on each other: slot 2 is protected, survives a
// delete, is released and then deleted. A refusal has its own code for each command, 0x70003 for
// protect, 0x70004 for unprotect and 0x70006 for delete.
TEST_F(LoggerTest, ProtectUnprotectAndDeleteActOnlyOnTheNamedRecord) {
  write_log({{0, 8, 100}, {1, 8, 101}, {2, 8, 102}, {3, 8, 103, 1, 9}}, 4);
  start(5);
  struct Case {
    uint32_t tag, slot, len, code;
  } cases[] = {
      {LOG_CMD_PROTECT, 2, 4, 0},
      {LOG_CMD_DELETE, 2, 4, 0x70006},  // protected: kept
      {LOG_CMD_PROTECT, 3, 4, 0x70003},  // slot 3 holds record number 9
      {LOG_CMD_PROTECT, 700, 4, 0x70003},  // a free slot
      {LOG_CMD_UNPROTECT, 5000, 4, 0x70004},
      {LOG_CMD_DELETE, 1, 2, 0x70006},  // no slot number in the body
      {LOG_CMD_PROTECT, 0, 4, 0},
      {LOG_CMD_UNPROTECT, 2, 4, 0},
      {LOG_CMD_DELETE, 2, 4, 0},
      {LOG_CMD_DELETE, 2, 4, 0x70006},  // already gone
  };
  for (const auto& c : cases) EXPECT_EQ(slot_cmd(c.tag, c.slot, c.len), c.code) << std::hex << c.tag << " " << c.slot;
  auto f = read_file("/mnt/mtd/log.txt");
  EXPECT_EQ(slot_at(f, 0).flags, 3u);
  EXPECT_EQ(slot_at(f, 1).flags, 1u);
  EXPECT_EQ(slot_at(f, 2).flags, 0u);
  // Deleting clears the contents of the slot too, not just its in-use flag.
  EXPECT_EQ(slot_at(f, 2).code, 0u);
  EXPECT_EQ(slot_at(f, 3).flags, 1u);
  EXPECT_EQ(slot_at(f, 700).flags, 0u);
}

// Slots 0 and 1 are protected, slots 2 to 10 are not, counting the power-on record. After
// clearing, writing starts over at the first free slot, so the record of the clearing itself lands
// in slot 2.
TEST_F(LoggerTest, ClearKeepsProtectedRecordsAndAddsOneRecordOfItsOwn) {
  std::vector<Pre> recs;
  for (int i = 0; i < 10; ++i) recs.push_back({i, 8, uint32_t(100 + i), i < 2 ? 3u : 1u});
  write_log(recs, 10);
  start(11);
  ModuleProbe::Got a;
  // The upper half of the sequence number names user 5, who must appear in the record as "eve".
  // The file is read right after the answer, so the logger has to write before it answers.
  ASSERT_TRUE(client_.request(LOG_MANAGE_MODULE, 5u << 16 | 1, LOG_CMD_CLEAR, OP_START, 0, nullptr, 0, &a));
  EXPECT_EQ(a.head.cmd.cmdReturnCode, 0u);
  auto f = read_file("/mnt/mtd/log.txt");
  EXPECT_EQ(valid_count(f), 3);
  EXPECT_EQ(slot_at(f, 0).flags, 3u);
  EXPECT_EQ(slot_at(f, 1).flags, 3u);
  Slot s = slot_at(f, 2);
  EXPECT_EQ(s.number, 2u);
  EXPECT_EQ(s.type, 64);
  EXPECT_EQ(s.code, 0x70005u);
  EXPECT_EQ(s.text, "eve");
  EXPECT_EQ(get_le32(f.data() + 12), 3u);  // next slot
  EXPECT_EQ(get_le32(f.data() + 8), 0u);   // wrapped flag
}

// 59 prepared records and the power-on make 60, sent as 27, 27 and 6. The progress is the share
// sent so far in percent: 27 of 60 is 45, 54 of 60 is 90.
TEST_F(LoggerTest, DownloadSendsPacketsOfTwentySevenWithProgress) {
  std::vector<Pre> recs;
  for (int i = 0; i < 59; ++i) recs.push_back({i, 8, uint32_t(1000 + i)});
  write_log(recs, 59);
  start(60);
  ModuleProbe::Got g;
  // Download answers to OP_START alone; OP_GET gets silence, and the short wait keeps the test
  // quick.
  EXPECT_FALSE(client_.request(LOG_MANAGE_MODULE, 1, LOG_CMD_DOWNLOAD, OP_GET, 0, nullptr, 0, &g, 300));
  // The messages seen so far are counted before sending, so the three packets are found after this
  // point even if earlier ones are in the list.
  size_t from = client_.count();
  ASSERT_EQ(client_.mod().send(LOG_MANAGE_MODULE, 2, LOG_CMD_DOWNLOAD, 0, OP_START, 0, 0), 0);
  ASSERT_TRUE(client_.wait(from + 3));
  auto got = client_.all();
  const uint32_t progress[] = {45, 90, 100};
  const size_t n[] = {27, 27, 6};
  uint32_t prev_time = 0xFFFFFFFF;
  for (int i = 0; i < 3; ++i) {
    const auto& m = got[from + size_t(i)];
    EXPECT_EQ(m.head.cmd.operateType, OP_REPLY);
    EXPECT_EQ(m.head.cmd.cmdReturnCode, 0u);
    EXPECT_EQ(m.head.seq, 2u);
    // Four bytes of progress come before the records, so a full packet has 4 + 52 * 27 = 1408
    // bytes.
    ASSERT_EQ(m.body.size(), 4 + 52 * n[i]);
    const auto* p = reinterpret_cast<const uint8_t*>(m.body.data());
    EXPECT_EQ(get_le32(p), progress[i]);
    for (size_t k = 0; k < n[i]; ++k) {
      log_entry_t e = log_entry_decode(p + 4 + 52 * k);
      EXPECT_LE(e.time, prev_time);
      prev_time = e.time;
    }
  }
  // An empty log: one answer without a body.
  for (int i = 0; i < 60; ++i) log_entry_clear(i);
  ASSERT_TRUE(client_.request(LOG_MANAGE_MODULE, 3, LOG_CMD_DOWNLOAD, OP_START, 0, nullptr, 0, &g));
  EXPECT_EQ(g.head.cmd.cmdReturnCode, 0u);
  EXPECT_TRUE(g.body.empty());
}

// Byte 0 of sys.txt is 0 while the recorder runs and becomes 1 when the shutdown command is
// logged. The next start reads it, and finding 0 adds an abnormal shutdown record after the
// power-on. With no file at all, as on the first start here, there is no such record.
TEST_F(LoggerTest, PowerOffIsAcknowledgedAndAnUncleanEndIsLoggedAtTheNextStart) {
  start(1);  // no sys.txt yet: power-on only
  auto sys = read_file("/mnt/mtd/sys.txt");
  ASSERT_EQ(sys.size(), 4u);
  EXPECT_EQ(sys[0], 0);
  event(MAIN_CMD_SHUTDOWN, 0, 3u << 16);
  ModuleProbe::Got ack;
  // The acknowledgement goes to the main module and not to the sender of the shutdown, so it is
  // awaited on main_.
  ASSERT_TRUE(main_.wait_for([](const ModuleProbe::Got& g) { return g.head.cmd.cmdTag == MAIN_CMD_LOG_POWEROFF_ACK; },
                             0, 3000, &ack));
  EXPECT_EQ(ack.head.srcModule, LOG_MANAGE_MODULE);
  EXPECT_EQ(ack.head.cmd.operateType, OP_START);
  EXPECT_EQ(read_file("/mnt/mtd/sys.txt")[0], 1);
  auto f = read_file("/mnt/mtd/log.txt");
  EXPECT_EQ(slot_at(f, 1).code, MAIN_CMD_SHUTDOWN);
  EXPECT_EQ(slot_at(f, 1).text, "alice");

  // An orderly end: the next start logs the power-on only.
  restart();
  ASSERT_TRUE(wait_next(3));
  // No orderly end this time: the start after logs the abnormal shutdown too.
  restart();
  // Stopping the module does not mark an orderly end; only the shutdown command does. This start
  // therefore writes two records, in slots 3 and 4.
  ASSERT_TRUE(wait_next(5));
  f = read_file("/mnt/mtd/log.txt");
  EXPECT_EQ(valid_count(f, MAIN_EVT_POWER_ON), 3);
  EXPECT_EQ(valid_count(f, MAIN_EVT_ABNORMAL_SHUTDOWN), 1);
  EXPECT_EQ(slot_at(f, 4).code, MAIN_EVT_ABNORMAL_SHUTDOWN);
}

// A change is made in memory first and then written, so when the file cannot be opened the
// requester gets the error code although the record is already protected in memory.
TEST_F(LoggerTest, AnUnwritableFileKeepsTheMemoryCopyAndAnswersTheError) {
  write_log({{0, 8, 100}}, 1);
  start(2);
  ConsoleCapture cap;
  board::fault_inject("/mnt/mtd/log.txt", board::Op::Open, EACCES, 1);
  EXPECT_EQ(slot_cmd(LOG_CMD_PROTECT, 0), 0x70003u);
  EXPECT_TRUE(cap.contains("Cannot open output log file."));
  log_entry_t e;
  ASSERT_EQ(log_entry_get(0, &e), 0);
  EXPECT_TRUE(e.is_protected());
  // Slots run from 0 to 1022, so 1023 is the first number out of range.
  EXPECT_EQ(log_entry_get(1023, &e), -1);
}

// A second start is refused with -1 while the logger runs. When the router goes away, the logger
// must notice the lost link by itself and report it; the loop gives it a minute at most.
TEST_F(LoggerTest, StartsOnceAndStopsServingWhenTheRouterGoes) {
  start(1);
  ConsoleCapture cap;
  EXPECT_EQ(log_module_init(), -1);
  EXPECT_TRUE(cap.contains("Logger module has already been initialized!"));
  router_.stop();
  for (int i = 0; i < 6000 && !cap.contains("Debugger socket error!"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cap.contains("Debugger socket error!"));
}
