/*
 * Tests the recorder's configuration store through the bytes it leaves in its file. A test creates
 * or loads the file with config_init, changes settings through the cfg_ functions, then reads the
 * file back and compares it at fixed offsets, so the layout itself is under test. The store also
 * holds a memory image, seen through config_image; several tests demand that image and file agree,
 * or part in one known way after a failed write. The last tests run start-up steps that rewrite
 * settings from the video system, the test mode or a flash block.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/fs_sync.h"
#include "config_fixture.h"
#include "core/config_startup.h"
#include "core/config_store.h"
#include "core/sysvars.h"
#include "protocol/rom_extra.h"

using namespace kiv;
using namespace kiv::core;
using namespace kiv::proto;
using kiv::test::Buf;
using kiv::test::le;
using kiv::test::put;
using kiv::test::read_target;
using kiv::test::text;

namespace {

// The path as the recorder knows it. The file helpers and the fault seam take this form, while
// config_path() gives the one that a plain stat can open.
constexpr const char* kCfg = "/mnt/mtd/config8.txt";

class ConfigStore : public kiv::test::ConfigTest {};

// One expected value: width bytes (1, 2 or 4) at off, read as a little-endian number. {8, 2, 1601}
// therefore wants the bytes 0x41, 0x06 at offset 8.
struct Field {
  size_t off;
  int width;
  uint32_t want;
};

TEST_F(ConfigStore, CreationWritesEveryDefaultAtItsOffset) {
  // Capturing starts before config_init so that it holds all of creation's output; the check near
  // the end that no password was printed relies on it.
  ConsoleCapture cap;
  ASSERT_EQ(config_init("config8.txt"), 0);
  EXPECT_TRUE(cap.contains("Cannot read1 config file."));
  Buf f = read_target(kCfg);
  // The e-mail section is not written at creation; the next load completes it.
  ASSERT_EQ(f.size(), 12668u);
  struct stat st;
  ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode carries too; what remains must be read and
  // write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Offsets are plain numbers rather than taken from the store's own types, so a field that moves
  // in those types fails here instead of moving the expectation with it.
  std::vector<Field> fields = {
      // header
      {0, 1, 8}, {8, 2, 1601}, {15, 1, 30}, {28, 1, 2}, {30, 2, 0x0102}, {32, 1, 138}, {34, 1, 255},
      {36, 1, 25}, {37, 1, 30}, {38, 1, 12}, {39, 1, 15}, {40, 1, 6}, {41, 1, 7},
      // local display, channel map, global record
      {64 + 3, 1, 5}, {84, 4, 0}, {88 + 31, 1, 31}, {216, 2, 0}, {218, 2, 60},
      // network
      {356, 4, 0xC0A8006F}, {360, 4, 0xFFFFFF00}, {364, 4, 0xC0A80001}, {376, 2, 7777}, {378, 2, 80},
      {392, 2, 8888},
      // alarm output control, record control
      {11580, 4, 0xFFFF}, {11608, 4, 0}, {11572, 4, 0},
      // output: VGA defaults, volume 4, resolution 1
      {12288, 1, 4}, {12289, 1, 42}, {12290, 2, 15}, {12292, 2, 0}, {12300, 1, 1}, {12301, 1, 1}, {12302, 1, 3},
      // exceptions: kinds 0, 1, 3, 6
      {12444, 1, 2}, {12452, 1, 1}, {12460, 1, 0}, {12468, 1, 1}, {12492, 1, 4}, {12596, 1, 0},
  };
  for (int c = 0; c < 8; ++c) {
    // Main stream entries start at 152 and sub-stream entries at 12604, eight bytes a channel. The
    // frame rate is byte 2, so channel 5 has it at 152 + 40 + 2 = 194 and 12604 + 40 + 2 = 12646.
    const size_t enc = 152 + 8 * size_t(c), sub = 12604 + 8 * size_t(c);
    for (int i = 0; i < 8; ++i) {
      const uint8_t main_want[8] = {0, 1, 25, 2, 20, 1, 4, 0};
      const uint8_t sub_want[8] = {0, 1, 2, 3, 20, 0, 0, 0};
      fields.push_back({enc + size_t(i), 1, main_want[i]});
      fields.push_back({sub + size_t(i), 1, sub_want[i]});
    }
    fields.push_back({120 + 4 * size_t(c), 4, 0x80985A8C});  // chip colour 140, 90, 152, 128
    fields.push_back({220 + 4 * size_t(c), 4, 1});
    fields.push_back({260 + 12 * size_t(c), 2, 3});
    fields.push_back({260 + 12 * size_t(c) + 8, 1, 1});
    const size_t in = 10676 + 12 * size_t(c), motion = 10964 + 12 * size_t(c), cover = 10772 + 12 * size_t(c);
    fields.push_back({in + 1, 1, 10});
    fields.push_back({in + 3, 1, 2});
    fields.push_back({in + 8, 4, 0xFFFF});
    fields.push_back({motion + 1, 1, 5});
    // The motion entry of a channel names that same channel by one bit: channel 3 expects 1 << 3 =
    // 8. The cover entry below starts with an empty mask.
    fields.push_back({motion + 4, 4, 1u << c});
    fields.push_back({cover + 4, 4, 0});
    fields.push_back({11060 + 64 * size_t(c) + 63, 1, 0xFF});
    const size_t osd = 12000 + 36 * size_t(c);
    fields.push_back({osd, 4, 480});
    fields.push_back({osd + 4, 4, 36});
    fields.push_back({osd + 8, 4, 0});
    fields.push_back({osd + 12, 4, 36});
    fields.push_back({osd + 32, 2, 0x0101});
    EXPECT_EQ(text(f, 12316 + 16 * size_t(c), 16), "CH 0" + std::to_string(c + 1));
  }
  // A table has 56 entries of 36 bytes, 2016 bytes in all, which is the distance between the table
  // starts: 596 + 2016 = 2612. An entry is a weekday word and four ranges of 8 bytes (start and
  // kind, then end); e % 7 runs the weekday from 0 to 6 eight times.
  for (int e = 0; e < 56; ++e) {
    for (size_t table : {596u, 2612u, 4628u, 6644u}) {
      const size_t at = table + 36 * size_t(e);
      fields.push_back({at, 4, uint32_t(e % 7)});
      fields.push_back({at + 4, 4, 0x03000000});  // 00:00:00, kind 3
      fields.push_back({at + 8, 4, 0x00000018});  // 24:00:00
      fields.push_back({at + 12, 4, 0});
      fields.push_back({at + 16, 4, 0x18});
      fields.push_back({at + 24, 4, 0});
    }
    // The record schedule is the fifth such table, with kind 6 in place of 3. Offset 32 is the end
    // of the fourth range, 4 + 3 * 8 + 4, so here even the last range ends at 24:00.
    const size_t rec = 8660 + 36 * size_t(e);
    fields.push_back({rec + 4, 4, 0x06000000});
    fields.push_back({rec + 32, 4, 0x18});
  }
  for (const Field& fd : fields) EXPECT_EQ(le(f, fd.off, fd.width), fd.want) << "offset " << fd.off;
  EXPECT_EQ(text(f, 16, 8), "20110113");

  // r0 to r2 are the twelve bytes of rights at offset 20 of an account, compared as three words.
  struct Account {
    const char* name;
    const char* password;
    uint32_t r0, r1, r2;
  } accounts[] = {{"admin", "480721", 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF},
                  {"default", "935046", 0xFFFFFFFF, 0, 0},
                  {"user", "935046", 0xFFFFFFFF, 0x1FFF, 0xFFF}};
  for (size_t i = 0; i < 3; ++i) {
    const size_t at = 11616 + 32 * i;
    EXPECT_EQ(text(f, at, 8), accounts[i].name);
    EXPECT_EQ(text(f, at + 8, 8), accounts[i].password);
    // Two bytes in one read: the flags at 16 and the built-in mark at 17, both 1 for the accounts
    // made at creation.
    EXPECT_EQ(le(f, at + 16, 2), 0x0101u);
    EXPECT_EQ(le(f, at + 20, 4), accounts[i].r0);
    EXPECT_EQ(le(f, at + 24, 4), accounts[i].r1);
    EXPECT_EQ(le(f, at + 28, 4), accounts[i].r2);
  }
  // The table has room for 12 accounts, 11616 + 12 * 32 = 12000, and the nine unused slots must be
  // zero. ASSERT ends the test at the first bad byte instead of reporting up to 288 of them.
  for (size_t at = 11616 + 3 * 32; at < 12000; ++at) ASSERT_EQ(f[at], 0) << at;
  EXPECT_EQ(cfg_user_count(), 3);
  EXPECT_FALSE(cap.contains("480721"));  // passwords are never printed

  // The image is what the file holds, with a zero e-mail section.
  auto img = config_image();
  // The comparison runs over the file's length because the image is longer: it already has its
  // full 13248 bytes, and the last 580 are the e-mail section.
  EXPECT_TRUE(std::equal(f.begin(), f.end(), img.begin()));
  EXPECT_TRUE(std::all_of(img.begin() + 12668, img.end(), [](uint8_t b) { return b == 0; }));
}

// Loads two files that are too short. 12668 bytes is what creation leaves, lacking just the e-mail
// section; 5000 bytes ends inside the third schedule table, so accounts, channel names and all
// that lies behind them are gone. Either way the load must bring the file to 13248 bytes without
// touching the bytes it could read.
TEST_F(ConfigStore, ShortFilesAreCompletedOnLoad) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  Buf created = read_target(kCfg);
  ASSERT_EQ(created.size(), 12668u);
  // A setting that differs from its default, so a reload that took the
  // defaults would show.
  put(created, 12316, 4, 0x00474F44);  // channel 1 named "DOG"

  for (size_t len : {size_t(12668), size_t(5000)}) {
    SCOPED_TRACE(len);
    Buf part(created.begin(), created.begin() + long(len));
    kiv::test::write_target(kCfg, part);
    ConsoleCapture cap;
    ASSERT_EQ(config_init("config8.txt"), 0);
    // The ret value is the number of bytes the load got, so this message shows that it really met
    // the short file.
    EXPECT_TRUE(cap.contains("CONFIGSIZE=13248, left=13248, offset=0, ret=" + std::to_string(len)));
    Buf f = read_target(kCfg);
    ASSERT_EQ(f.size(), 13248u);
    EXPECT_TRUE(std::equal(part.begin(), part.end(), f.begin()));  // the bytes read stay
    EXPECT_TRUE(std::all_of(f.begin() + 12668, f.end(), [](uint8_t b) { return b == 0; }));
    // A cut-off tail takes the creation defaults: the accounts are back.
    EXPECT_EQ(cfg_user_count(), 3);
    EXPECT_EQ(text(f, 11616, 8), "admin");
    // The name at 12316 lies within the first length and survives; with 5000 bytes it was cut off
    // and comes back as the creation default.
    EXPECT_EQ(text(f, 12316, 16), len > 12316 ? "DOG" : "CH 01");
    auto img = config_image();
    EXPECT_TRUE(std::equal(f.begin(), f.end(), img.begin()));
  }
}

// Sets values in sections spread over the file, loads again, and checks both the raw bytes and the
// getters. The e-mail section is among them because the file made at creation ends before it;
// storing it extends the file to full size.
TEST_F(ConfigStore, ValuesSetSurviveAReload) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  cfg_net_param_t n;
  ASSERT_EQ(cfg_get_net_param(&n), 0);
  n.ip = 0x0A000005;
  n.dhcpOn = 1;
  n.mobilePort = 9999;
  set_text(n.ddnsHost, "cam.example.org");
  ASSERT_EQ(cfg_set_net_param(n), 0);
  cfg_chn_name_t name;
  set_text(name.name, "Gate");
  ASSERT_EQ(cfg_set_chn_name(7, name), 0);
  // Weekday 3 as a four-byte number, then the first range: start 08:30:00 with kind 2, end
  // 17:45:00. The initializer leaves the other three ranges zero.
  const uint8_t sched[36] = {3, 0, 0, 0, 8, 30, 0, 2, 17, 45, 0, 0};
  ASSERT_EQ(cfg_set_sched_record(55, sched), 0);
  cfg_mail_t mail;
  mail.enabled = 1;
  set_text(mail.server, "smtp.example.org");
  ASSERT_EQ(cfg_set_mail(mail), 0);

  // Loading again takes the values from the file, so the getters below cannot pass on what the
  // setters left in memory.
  ASSERT_EQ(config_init("config8.txt"), 0);
  Buf f = read_target(kCfg);
  EXPECT_EQ(le(f, 356, 4), 0x0A000005u);
  EXPECT_EQ(f[356 + 29], 1);
  EXPECT_EQ(le(f, 356 + 36, 2), 9999u);
  EXPECT_EQ(text(f, 356 + 112, 64), "cam.example.org");
  EXPECT_EQ(text(f, 12316 + 7 * 16, 16), "Gate");
  EXPECT_EQ(text(f, 12668 + 4, 64), "smtp.example.org");
  // Entry 55 is the last of the table: it starts at 8660 + 55 * 36 = 10640 and ends at 10676,
  // where the next section begins.
  EXPECT_TRUE(std::equal(sched, sched + 36, f.begin() + 8660 + 55 * 36));
  cfg_net_param_t back;
  ASSERT_EQ(cfg_get_net_param(&back), 0);
  EXPECT_EQ(back.ip, 0x0A000005u);
  EXPECT_EQ(text_of(back.ddnsHost), "cam.example.org");
  cfg_schedule_t s;
  ASSERT_EQ(cfg_get_sched_record(55, &s), 0);
  EXPECT_EQ(s.weekday, 3u);
  EXPECT_EQ(s.ranges[0].startHour, 8);
  EXPECT_EQ(s.ranges[0].kind, 2);
  EXPECT_EQ(s.ranges[0].endHour, 17);
  EXPECT_EQ(s.ranges[0].endMinute, 45);
  EXPECT_EQ(s.ranges[1].endHour, 0);
}

// The cases sit just outside what a section accepts: index 8 of 8 channels, 56 of 56 schedule
// entries, 20 of 20 exceptions, 12 of 12 accounts, or a body one byte off the exact size. A
// refusal must change neither image nor file.
TEST_F(ConfigStore, RefusedIndexesAndBodiesStoreNothing) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  const auto before_img = config_image();
  const Buf before_file = read_target(kCfg);
  // 600 bytes is more than the largest section, e-mail with 580, so one buffer serves all cases
  // and the span passed sets the size under test.
  uint8_t body[600] = {};
  std::memset(body, 0x5A, sizeof body);
  struct Case {
    CfgSection s;
    int index;
    size_t size;
  } cases[] = {
      {CfgSection::chn_color, 8, 4},        {CfgSection::enc_param, -1, 8},  {CfgSection::sub_enc_param, 8, 8},
      {CfgSection::sched_motion, 56, 36},   {CfgSection::exception, 20, 8},  {CfgSection::user, 12, 32},
      {CfgSection::net_param, 1, 240},      {CfgSection::net_param, 0, 239}, {CfgSection::net_param, 0, 241},
      {CfgSection::ptz, 0, 0},              {CfgSection::mail, 0, 579},      {CfgSection::count, 0, 8},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cfg_set_raw(c.s, c.index, std::span<const uint8_t>(body, c.size)), -1) << int(c.s) << " " << c.index;
    uint8_t out[600];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(cfg_get_raw(c.s, c.index, std::span<uint8_t>(out, c.size)), -1);
    // A refused read must leave the caller's buffer as it was.
    EXPECT_EQ(out[0], 0xEE);
  }
  cfg_chn_color_t color;
  EXPECT_EQ(cfg_get_chn_color(8, &color), -1);
  EXPECT_EQ(cfg_set_chn_name(8, cfg_chn_name_t{}), -1);
  // 13240 + 9 = 13249 is one byte past the end of the configuration, so the whole write is refused
  // rather than cut.
  EXPECT_EQ(config_write_section(13240, body, 9), -1);
  EXPECT_EQ(config_image(), before_img);
  EXPECT_EQ(read_target(kCfg), before_file);
}

// The lower limit of 3 is applied when the main stream is stored, so file and getter both show the
// raised value. The sub-stream takes the same input unchanged, down to 0.
TEST_F(ConfigStore, MainStreamFrameRateIsRaisedToThree) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  const struct {
    uint8_t given, main_stored, sub_stored;
  } cases[] = {{0, 3, 0}, {1, 3, 1}, {2, 3, 2}, {3, 3, 3}, {25, 25, 25}};
  for (const auto& c : cases) {
    cfg_enc_param_t e = cfg_enc_param_creation();
    e.frameRate = c.given;
    ASSERT_EQ(cfg_set_enc_param(5, e), 0);
    ASSERT_EQ(cfg_set_sub_enc_param(5, e), 0);
    Buf f = read_target(kCfg);
    EXPECT_EQ(f[152 + 40 + 2], c.main_stored) << int(c.given);
    EXPECT_EQ(f[12604 + 40 + 2], c.sub_stored) << int(c.given);
    cfg_enc_param_t back;
    ASSERT_EQ(cfg_get_enc_param(5, &back), 0);
    EXPECT_EQ(back.frameRate, c.main_stored);
  }
}

// Two ways a store can fail. In both the setter returns -1, but it has changed the image by then,
// so a caller cannot take -1 to mean that the old value is still in force.
TEST_F(ConfigStore, FailedAndShortWritesReturnMinusOne) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  ConsoleCapture cap;
  // The file cannot be opened: the image takes the value, the file does not.
  board::fault_inject(kCfg, board::Op::Open, EIO, 1);
  cfg_rec_global_t g{1, 30};
  EXPECT_EQ(cfg_set_rec_global(g), -1);
  EXPECT_TRUE(cap.contains("Cannot read2 config file."));
  cfg_rec_global_t back;
  ASSERT_EQ(cfg_get_rec_global(&back), 0);
  EXPECT_EQ(back.fileMinutes, 30);
  // The file still holds the 60 minutes from creation, while the getter above already gives 30.
  EXPECT_EQ(le(read_target(kCfg), 218, 2), 60u);

  // The flash fills up in the middle of the e-mail section.
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // A write at the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // turns into an ordinary write error that the store can report.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The e-mail section starts at 12668, so a limit of 12700 lets through 12700 - 12668 = 32 of its
  // 580 bytes: the ret and len in the message below.
  small.rlim_cur = 12700;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  cfg_mail_t mail;
  mail.enabled = 1;
  const int rc = cfg_set_mail(mail);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // The signal's handler comes back only after the limit is lifted; the other way round, a write
  // in between could still end the test program.
  std::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(cap.contains("config write error, ret=32, len=580"));
}

// The store asks for its syncs through the one seam, where the board can
// cut the power or fail them: a sync that fails is a write that failed.
TEST_F(ConfigStore, ItsSyncGoesThroughTheSeamAndAFailedOneIsReported) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  // Finds the path behind a descriptor through /proc. readlink adds no terminating zero, so the
  // string is built from the returned length.
  auto name_of = [](int fd) {
    char link[512] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    return n > 0 ? std::string(link, size_t(n)) : std::string();
  };
  std::vector<std::string> synced;
  fs_sync_set_hook([&](int fd) { synced.push_back(name_of(fd)); });
  // Fails the sync of the configuration file alone; a sync of another file would go through with
  // 0.
  fs_sync_set_fault([&](int fd) { return name_of(fd).ends_with("/config8.txt") ? EIO : 0; });
  // A failed store is told beyond the console too, once the lock is given
  // back (the fault hook may read the configuration).
  int told = 0;
  // The handler reads the configuration on purpose: if the store called it while still holding its
  // lock, this getter would hang.
  cfg_set_store_fault([&] {
    cfg_rec_global_t now;
    EXPECT_EQ(cfg_get_rec_global(&now), 0);
    ++told;
  });
  ConsoleCapture cap;
  cfg_rec_global_t g{1, 30};
  EXPECT_EQ(cfg_set_rec_global(g), -1);
  EXPECT_TRUE(cap.contains("config fsync")) << cap.text();
  EXPECT_EQ(told, 1);
  // Slot 3 is empty after creation, but deleting it still writes and syncs. The second call of the
  // handler shows that the -1 comes from the sync and not from the index.
  EXPECT_EQ(cfg_user_delete(3), -1);
  EXPECT_EQ(told, 2);
  fs_sync_set_fault(nullptr);
  EXPECT_EQ(cfg_set_rec_global(g), 0);
  EXPECT_EQ(told, 2);
  // The hooks refer to local variables of this test, so they are removed before the ASSERT below,
  // which may return early.
  cfg_set_store_fault(nullptr);
  fs_sync_set_hook(nullptr);
  ASSERT_GE(synced.size(), 2u);
  for (const std::string& path : synced) EXPECT_TRUE(path.ends_with("/mnt/mtd/config8.txt")) << path;
}

// Six writers store the same section while a reader fetches it. A body is one byte value repeated
// 240 times, so two different bytes in one read mean that it caught a store halfway.
TEST_F(ConfigStore, ParallelSettersNeverLeaveAHalfWrittenSection) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  constexpr int kWriters = 6, kRounds = 40;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  uint8_t start[240];
  // The creation defaults of this section are mixed bytes and would count as torn, so a uniform
  // body goes in before the reader starts.
  std::memset(start, 0x01, sizeof start);
  ASSERT_EQ(cfg_set_raw(CfgSection::net_param, 0, start), 0);
  std::thread reader([&] {
    while (!stop) {
      uint8_t b[240];
      cfg_get_raw(CfgSection::net_param, 0, b);
      for (uint8_t x : b)
        if (x != b[0]) {
          ++torn;
          break;
        }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w] {
      uint8_t b[240];
      for (int r = 0; r < kRounds; ++r) {
        // The high digit tells the writer and the low one the round: writer 0 uses 0x10 to 0x1F,
        // writer 5 0x60 to 0x6F. No two writers share a value.
        std::memset(b, 0x10 * (w + 1) + (r & 0xF), sizeof b);
        cfg_set_raw(CfgSection::net_param, 0, b);
      }
    });
  }
  for (auto& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  Buf f = read_target(kCfg);
  auto img = config_image();
  // If one setter's image update could fall between another's image update and file write, the two
  // copies could end with different writers' values.
  EXPECT_TRUE(std::equal(img.begin() + 356, img.begin() + 596, f.begin() + 356));  // file and image agree
  EXPECT_TRUE(std::all_of(f.begin() + 356, f.begin() + 596, [&](uint8_t x) { return x == f[356]; }));
}

// Walks the account table from three accounts to full and back. Adding answers -4 for a name
// already there, -6 for an empty name and -8 for a full table; cfg_user_exists answers -1 for a
// known name and 0 for an unknown one.
TEST_F(ConfigStore, AccountOperations) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  const uint8_t rights[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(cfg_user_find(""), 3);  // first free slot
  EXPECT_EQ(cfg_user_find("user"), 2);
  EXPECT_EQ(cfg_user_exists("admin"), -1);
  EXPECT_EQ(cfg_user_exists("nobody"), 0);
  EXPECT_EQ(cfg_user_add("admin", "x", rights, 0, 0), -4);
  EXPECT_EQ(cfg_user_add("", "x", rights, 0, 0), -6);
  // Names compare over 8 characters: a longer name is its first 8.
  ASSERT_EQ(cfg_user_add("operator1", "pw", rights, 0, 2), 0);
  EXPECT_EQ(cfg_user_find("operator"), 3);
  EXPECT_EQ(cfg_user_add("operator", "x", rights, 0, 0), -4);
  Buf f = read_target(kCfg);
  // Eight characters fill the name field with no room for a zero, so it is read by length and not
  // as a terminated string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[11616 + 96]), 8), "operator");
  EXPECT_EQ(text(f, 11616 + 96 + 8, 8), "pw");
  EXPECT_EQ(f[11616 + 96 + 16], 2);  // flags
  EXPECT_EQ(f[11616 + 96 + 17], 0);  // not built in
  EXPECT_TRUE(std::equal(rights, rights + 12, f.begin() + 11616 + 96 + 20));

  // Slots 0 to 3 are taken, so these eight accounts fill slots 4 to 11, the last of the table.
  for (int i = 4; i < 12; ++i) ASSERT_EQ(cfg_user_add("u" + std::to_string(i), "p", rights, 0, 0), 0);
  EXPECT_EQ(cfg_user_count(), 12);
  EXPECT_EQ(cfg_user_find(""), -1);
  EXPECT_EQ(cfg_user_add("late", "p", rights, 0, 0), -8);
  EXPECT_EQ(cfg_user_add("u5", "p", rights, 0, 0), -4);  // the name is checked first

  uint8_t pw[8];
  std::memset(pw, 0x77, sizeof pw);
  // An unknown name also gives 0 here and leaves the buffer alone, so the return value does not
  // tell whether an account was found. cfg_user_set_password does tell, with -1.
  EXPECT_EQ(cfg_user_get_password("ghost", pw), 0);
  EXPECT_EQ(pw[0], 0x77);
  EXPECT_EQ(cfg_user_get_password("default", pw), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pw), 6), "935046");
  const uint8_t fresh[8] = {'n', 'e', 'w', 'p', 'a', 's', 's', '!'};
  EXPECT_EQ(cfg_user_set_password("ghost", fresh), -1);
  EXPECT_EQ(cfg_user_set_password("default", fresh), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&read_target(kCfg)[11616 + 32 + 8]), 8), "newpass!");

  ASSERT_EQ(cfg_user_delete(1), 0);
  // The search for an empty name takes the lowest free slot, so the gap at 1 is found again and
  // later accounts do not move up.
  EXPECT_EQ(cfg_user_find(""), 1);
  EXPECT_EQ(cfg_user_count(), 11);
  EXPECT_EQ(cfg_user_delete(12), -1);
  f = read_target(kCfg);
  EXPECT_TRUE(std::all_of(f.begin() + 11648, f.begin() + 11680, [](uint8_t b) { return b == 0; }));
}

// The default writers are not the same as creation: they reset some fields and keep others. The
// net section keeps its IP, the DHCP and UPnP switches and the DDNS user, while the ports, the DNS
// word and bytes 27 and 28 go back.
TEST_F(ConfigStore, DefaultWritersKeepWhatTheyMust) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  cfg_net_param_t n;
  ASSERT_EQ(cfg_get_net_param(&n), 0);
  n.ip = 0x0A000005;
  n.dhcpOn = 1;
  n.upnpOn = 1;
  n.cmdPort = 1;
  n.httpPort = 2;
  n.mobilePort = 3;
  n.dns = 0x08080808;
  n.ddnsType = 4;
  n.pppoeOn = 1;
  set_text(n.ddnsUser, "me");
  ASSERT_EQ(cfg_set_net_param(n), 0);
  // The first three bytes must return to zero and the 7, 9 and 1 after them must stay, language
  // and video system among them.
  cfg_sys_param_t p{{1, 2, 3}, 7, 9, 1, {0, 0}};
  ASSERT_EQ(cfg_set_sys_param(p), 0);
  cfg_output_t o;
  o.resolution = 3;
  o.volume = 9;
  ASSERT_EQ(cfg_set_output(o), 0);

  ASSERT_EQ(cfg_net_param_default(), 0);
  ASSERT_EQ(cfg_sys_param_default(), 0);
  ASSERT_EQ(cfg_output_default(), 0);
  ASSERT_EQ(cfg_sub_enc_param_default(), 0);

  Buf f = read_target(kCfg);
  EXPECT_EQ(le(f, 356, 4), 0x0A000005u);
  EXPECT_EQ(f[356 + 29], 1);
  EXPECT_EQ(f[356 + 30], 1);
  EXPECT_EQ(le(f, 356 + 16, 4), 0u);
  EXPECT_EQ(le(f, 356 + 20, 2), 7777u);
  EXPECT_EQ(le(f, 356 + 22, 2), 80u);
  EXPECT_EQ(le(f, 356 + 36, 2), 8888u);
  EXPECT_EQ(f[356 + 27], 0);
  EXPECT_EQ(f[356 + 28], 0);
  EXPECT_EQ(text(f, 356 + 176, 32), "me");
  const uint8_t sys_want[8] = {0, 0, 0, 7, 9, 1, 0, 0};
  EXPECT_TRUE(std::equal(sys_want, sys_want + 8, f.begin() + 56));
  EXPECT_EQ(f[12288], 4);
  EXPECT_EQ(f[12289], 42);
  EXPECT_EQ(f[12300], 3);  // resolution kept
  // This differs from creation, which has 2, 3 in bytes 2 and 3 and 0 in byte 6: the default
  // writer sets frame rate 3 and puts 144 in byte 6.
  const uint8_t sub_want[8] = {0, 1, 3, 2, 20, 0, 144, 0};
  for (int c = 0; c < 8; ++c) EXPECT_TRUE(std::equal(sub_want, sub_want + 8, f.begin() + 12604 + 8 * c));

  // Without a chip colour the colour default writes nothing.
  const Buf before = read_target(kCfg);
  cfg_set_default_sources({});
  EXPECT_EQ(cfg_chn_color_default(), 0);
  EXPECT_EQ(read_target(kCfg), before);
}

}  // namespace

namespace {

class StartUpSteps : public kiv::test::ConfigTest {};

// Sets the main stream rate of all channels, runs the fixups and checks both streams. The fixups
// first give the sub-stream its defaults, rate 3 among them, and then apply the limit; that order
// is why the last case ends at 1 and not at 3.
TEST_F(StartUpSteps, FrameRatesAreLoweredToTheVideoSystemsLimit) {
  const struct Case {
    int video_system, encode_size;
    uint8_t main_before, main_after, sub_before, sub_after;
  } cases[] = {
      {0, 2, 30, 12, 3, 3},  // PAL, a small size
      {1, 1, 30, 30, 3, 3},  // NTSC keeps 30
      {0, 7, 25, 6, 3, 3},
      {1, 5, 25, 7, 3, 3},
      {2, 1, 25, 3, 3, 1},   // no such video system: limit 1, the main stream never below 3
  };
  ASSERT_EQ(config_init("config8.txt"), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.video_system) + "/" + std::to_string(c.encode_size));
    for (int ch = 0; ch < 8; ++ch) {
      cfg_enc_param_t e = cfg_enc_param_creation();
      e.encodeSize = uint8_t(c.encode_size);
      e.frameRate = c.main_before;
      ASSERT_EQ(cfg_set_enc_param(ch, e), 0);
    }
    sysVideoFormat = c.video_system;
    sysEncodeFormat = c.encode_size;
    startup_encoder_fixups();
    Buf f = read_target(kCfg);
    for (int ch = 0; ch < 8; ++ch) {
      EXPECT_EQ(f[152 + 8 * ch + 2], c.main_after);
      EXPECT_EQ(f[12604 + 8 * ch + 2], c.sub_after);
      EXPECT_EQ(f[12604 + 8 * ch + 6], 144);  // the sub-stream values of every start
    }
  }
  // These two globals outlive the test, so they go back to 0 for the tests that follow.
  sysVideoFormat = 0;
  sysEncodeFormat = 0;
}

// The test mode gives the "default" account (slot 1) full rights, where creation left eight of its
// twelve bytes zero, and rewrites the recording entry and two control bytes of each channel.
TEST_F(StartUpSteps, TestJigSettings) {
  ASSERT_EQ(config_init("config8.txt"), 0);
  ConsoleCapture cap;
  startup_test_mode_settings();
  EXPECT_TRUE(cap.contains("zzzzzzzzzz run_mode == MODE_TEST"));
  Buf f = read_target(kCfg);
  EXPECT_TRUE(std::all_of(f.begin() + 11648 + 20, f.begin() + 11680, [](uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(le(f, 11616 + 64 + 24, 4), 0x1FFFu);  // "user" keeps its rights
  for (int c = 0; c < 8; ++c) {
    const uint8_t want[12] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0};
    EXPECT_TRUE(std::equal(want, want + 12, f.begin() + 260 + 12 * c));
    EXPECT_EQ(f[11572 + c], 2);
    EXPECT_EQ(f[11580 + 28 + c], 2);
  }
  // The word at the start of the alarm output section keeps its creation value; the step changes
  // just the eight channel bytes from offset 28 on.
  EXPECT_EQ(le(f, 11580, 4), 0xFFFFu);
}

// Builds a 1 MiB flash partition whose block at 0xFFB80 holds the magic, the video system at 28
// and the language at 36. The block has to be read before config_init, because creation copies
// both values into the system section.
TEST_F(StartUpSteps, CreationTakesLanguageAndVideoSystemFromTheFlashBlock) {
  Buf part(0x100000, 0);
  std::memcpy(&part[0xFFB80], proto::kRomExtraMagic.data(), 16);
  put(part, 0xFFB80 + 28, 4, 1);  // NTSC
  put(part, 0xFFB80 + 36, 4, 7);
  kiv::test::write_target("/dev/mtd2", part);
  ASSERT_EQ(romextra_read(), 0);
  ASSERT_EQ(config_init("config8.txt"), 0);
  Buf f = read_target(kCfg);
  EXPECT_EQ(f[56 + 3], 7);
  EXPECT_EQ(f[56 + 5], 1);
  // The block's contents stay in memory after the read, so they are dropped here; a later creation
  // would otherwise take NTSC and language 7 as well.
  romextra_clear();
}

}  // namespace
