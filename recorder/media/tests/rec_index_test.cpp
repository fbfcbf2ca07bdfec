// The record index on simulated disks: rec.log and disk.log byte for byte,
// repair after a power loss, rebuild, where recordings go and deletion of
// the oldest, with small virtual capacities.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <tuple>
#include <vector>

#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/console_limit.h"
#include "base/fs_sync.h"
#include "board/disks.h"
#include "core/sysvars.h"
#include "media/hd.h"
#include "media/kif.h"
#include "media/rec_index.h"
#include "media/tests/disk_fixture.h"
#include "media/tests/sync_hold.h"
#include "protocol/bytes.h"
#include "protocol/playback_cmd.h"

using namespace kiv;
using namespace kiv::media;
using kiv::media::testing::DiskFixture;
using kiv::media::testing::IndexedDiskFixture;
using kiv::media::testing::read_text;
using kiv::media::testing::SyncHold;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t T0 = 1700000000;  // 2023-11-14 22:13:20 UTC

std::vector<uint8_t> bytes_of(const std::string& path, size_t off = 0, size_t len = std::string::npos) {
  std::string s = read_text(path);
  if (off >= s.size()) return {};
  s = s.substr(off, len);
  return std::vector<uint8_t>(s.begin(), s.end());
}

rec_slot_t make_slot(uint32_t id, int ch, int type, uint32_t start, uint32_t end, uint8_t flags, uint8_t loc,
                     uint32_t size = 0) {
  rec_slot_t s;
  s.id = id;
  s.size = size;
  s.start = start;
  s.end = end;
  s.channel = uint8_t(ch);
  s.type = uint8_t(type);
  s.flags = flags;
  s.location = loc;
  s.name_time = start;
  return s;
}

// A recording of `frames` video samples at `fps`. With `cut` the file is
// left as a power loss leaves it: open, the last sample's payload cut
// short, its companion index file beside it.
void write_kif(const std::string& path, int frames, int fps, uint32_t start, bool cut, size_t payload = 100) {
  const std::string tmp = path + ".w";
  kif_file* f = kif_open(tmp.c_str(), KIF_MODE_WRITE);
  ASSERT_NE(f, nullptr);
  kif_stream_info info;
  info.type = KIF_STREAM_VIDEO;
  info.rate = uint32_t(fps);
  info.scale = 1;
  info.start_time = start;
  std::strcpy(info.name, "kif video stream.");
  kif_stream* v = kif_add_stream(f, &info);
  ASSERT_NE(v, nullptr);
  uint8_t format[40] = {40};
  ASSERT_EQ(kif_set_format(v, format, sizeof format), 0);
  std::vector<uint8_t> buf(payload, 0x5a);
  for (int i = 0; i < frames; ++i) {
    kif_sample_header_encode(kif_sample_header::make(uint32_t(i * 1000 / fps), 0, false, i % fps ? 2 : 1, 0, fps),
                             buf.data());
    ASSERT_EQ(kif_write_frame(v, buf.data(), int(buf.size()), i % fps == 0), 0);
  }
  if (cut) {
    fs::copy_file(tmp, path, fs::copy_options::overwrite_existing);
    fs::resize_file(path, fs::file_size(path) - 5);
    fs::copy_file(kif_companion_path(tmp, 0), kif_companion_path(path, 0), fs::copy_options::overwrite_existing);
  }
  ASSERT_EQ(kif_stream_close(v), 0);
  ASSERT_EQ(kif_close(f), 0);
  if (cut) fs::remove(tmp);
  else fs::rename(tmp, path);
}

class RecIndexTest : public IndexedDiskFixture {
 protected:
  void SetUp() override {
    IndexedDiskFixture::SetUp();
    rec_index_set_notify([this](uint16_t m, uint32_t tag, uint16_t op) { sent_.emplace_back(m, tag, op); });
  }
  void TearDown() override {
    rec_index_set_notify(nullptr);
    core::sys_ready = 0;
    IndexedDiskFixture::TearDown();
  }

  // The folder that holds the files of partition p (0-3) of a disk.
  std::string part_dir(int p, const char* disk = "sda") {
    return root_.dir() + "/board/disks/" + disk + "/part" + std::to_string(p + 1);
  }
  std::string rec_log(const char* disk = "sda") { return part_dir(0, disk) + "/rec.log"; }
  std::string disk_log(const char* disk = "sda") { return part_dir(0, disk) + "/disk.log"; }
  std::string file_of(int p, int ch, uint32_t t, const char* disk = "sda") {
    char name[kRecNameSize];
    time_t tt = t;
    EXPECT_EQ(info2name(ch, &tt, name), 0);
    return part_dir(p, disk) + "/" + name;
  }
  rec_slot_t slot_at(int disk, unsigned id) {
    rec_slot_t s;
    EXPECT_EQ(rec_index_get(disk, id, &s), 0);
    return s;
  }
  // A finished recording: its file and its slot.
  void finished(int disk, uint32_t id, int ch, int p, uint32_t start, size_t bytes, uint8_t extra_flags = 0) {
    const std::string path = file_of(p, ch, start, disk == 0 ? "sda" : "sdb");
    write_kif(path, 25, 25, start, false, bytes / 25);
    rec_slot_t s = make_slot(id, ch, 0, start, start + 1, REC_FLAG_VALID | REC_FLAG_FINISHED | extra_flags,
                             rec_loc_make(disk, p), uint32_t(fs::file_size(path)));
    ASSERT_EQ(rec_index_set(disk, id, &s), 0);
  }

  std::vector<std::tuple<uint16_t, uint32_t, uint16_t>> sent_;
};

// ---- the files, byte for byte ------------------------------------------------------------

TEST_F(RecIndexTest, RecordsAreLaidOutByteForByte) {
  // A slot: id, size, start, end, channel, type, flags, location, name time.
  rec_slot_t s = make_slot(0x1234, 3, 0x24, 0x5f5e1000, 0x5f5e1258, 0x11, 0x02, 0x01020304);
  s.name_time = 0x5f5e0fff;
  uint8_t b[24];
  rec_slot_encode(s, b);
  const uint8_t want[24] = {0x34, 0x12, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x00, 0x10, 0x5e, 0x5f,
                            0x58, 0x12, 0x5e, 0x5f, 3, 0x24, 0x11, 0x02, 0xff, 0x0f, 0x5e, 0x5f};
  EXPECT_EQ(std::vector<uint8_t>(b, b + 24), std::vector<uint8_t>(want, want + 24));

  // A new disk: rec.log is its 40-byte header, disk.log 1360 bytes.
  const uint8_t head[40] = {'m', 'i', 'r', 'k', 'm', 'i', 1, 0};
  EXPECT_EQ(bytes_of(rec_log()), std::vector<uint8_t>(head, head + 40));
  auto dl = bytes_of(disk_log());
  ASSERT_EQ(dl.size(), kDiskLogSize);
  EXPECT_EQ(dl[0], 0);  // disk 0 receives the recordings
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&dl[36])), "KIVDISK 20G,KV02540BE4-a,01.00A01");
  EXPECT_EQ(std::count(dl.begin() + 236, dl.end(), 0), ptrdiff_t(kDiskLogSize - 236));

  // A slot is written through at 64 + 64 x id; the file grows to it.
  ASSERT_EQ(rec_index_set(0, 5, &s), 0);
  EXPECT_EQ(fs::file_size(rec_log()), 64u + 5 * 64 + 24);
  EXPECT_EQ(bytes_of(rec_log(), 384, 24), std::vector<uint8_t>(want, want + 24));
  EXPECT_EQ(bytes_of(rec_log(), 40, 344), std::vector<uint8_t>(344, 0));
  rec_slot_t back = slot_at(0, 5);
  EXPECT_EQ(back.size, s.size);
  EXPECT_EQ(back.name_time, s.name_time);

  // disk.log: open flags at 236 + 4 x (5 channel + type), slot copies at
  // 396 + 24 x (5 channel + type), the read-only flag at 1356.
  disk_log_t d;
  d.not_current = 0;
  d.disk = 0;
  d.partition = 2;
  std::strcpy(d.mount_dir, "/mnt/sda3");
  d.open[2][3] = 1;
  d.slot[2][3] = s;
  d.read_only = 1;
  uint8_t raw[kDiskLogSize];
  disk_log_encode(d, raw);
  EXPECT_EQ(raw[3], 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(raw + 4)), "/mnt/sda3");
  EXPECT_EQ(proto::get_le32(raw + 236 + 4 * 13), 1u);
  EXPECT_EQ(std::vector<uint8_t>(raw + 396 + 24 * 13, raw + 396 + 24 * 14), std::vector<uint8_t>(want, want + 24));
  EXPECT_EQ(proto::get_le32(raw + 1356), 1u);
  disk_log_t d2;
  disk_log_decode(raw, d2);
  EXPECT_EQ(d2.slot[2][3].end, s.end);
  EXPECT_EQ(d2.open[2][3], 1u);
  // A text field without its terminator is cut, never read past.
  std::memset(raw + 4, 'x', 32);
  disk_log_decode(raw, d2);
  EXPECT_EQ(std::string(d2.mount_dir), std::string(31, 'x'));
}

TEST_F(RecIndexTest, SlotArgumentsAreCheckedAndFailedWritesReported) {
  rec_slot_t s = make_slot(1, 0, 0, T0, T0, REC_FLAG_VALID, 0x01);
  struct Case {
    const char* name;
    unsigned id;
    uint8_t location;
    bool null;
    const char* printed;
  } cases[] = {
      {"no slot", 1, 0x01, true, "Invalid rec ptr!\n"},
      {"id past the last", 0xffff, 0x01, false, "Invalid position id 65535!\n"},
      {"partition 0 holds no recordings", 1, 0x00, false, "++++ Invalid PARTITIONID id 0!\n"},
      {"no partition 4", 1, 0x04, false, "++++ Invalid PARTITIONID id 4!\n"},
  };
  for (const auto& c : cases) {
    ConsoleCapture cap;
    s.location = c.location;
    EXPECT_EQ(rec_index_set(0, c.id, c.null ? nullptr : &s), -1) << c.name;
    EXPECT_TRUE(cap.contains(c.printed)) << c.name << ": " << cap.text();
  }
  rec_slot_t out;
  EXPECT_EQ(rec_index_get(0, 0xffff, &out), -1);
  EXPECT_EQ(rec_index_get(0, 0, nullptr), -1);
  EXPECT_EQ(rec_log_head_write(0, nullptr), -1);
  s.location = 0x03;
  EXPECT_EQ(rec_index_set(0, 0xfffe, &s), 0);
  EXPECT_EQ(fs::file_size(rec_log()), kRecLogSize - 40);  // the last slot's unused 40 bytes are never written

  // rec.log gone: the slot stays in memory and the caller hears of it.
  fs::remove(rec_log());
  ConsoleCapture cap;
  s.end = T0 + 60;
  EXPECT_EQ(rec_index_set(0, 7, &s), -1);
  EXPECT_TRUE(cap.contains("Cannot open output file.\n"));
  EXPECT_EQ(slot_at(0, 7).end, T0 + 60);
}

TEST_F(RecIndexTest, FileNamesFromChannelAndLocalTime) {
  struct Case {
    int channel;
    time_t t;
    const char* name;
  } cases[] = {
      {0, 0, "0019700101000000.kif"},
      {7, T0, "0720231114221320.kif"},
      {3, 951782400, "0320000229000000.kif"},
  };
  for (const auto& c : cases) {
    char name[kRecNameSize];
    ASSERT_EQ(info2name(c.channel, &c.t, name), 0);
    EXPECT_STREQ(name, c.name);
  }
  char name[kRecNameSize];
  time_t t = T0;
  EXPECT_EQ(info2name(8, &t, name), -1);
  EXPECT_EQ(info2name(-1, &t, name), -1);
  EXPECT_EQ(rec_file_path(0, 2, 7, T0), "/mnt/sda3/0720231114221320.kif");
  EXPECT_EQ(rec_file_path(0, 0, 7, T0), "");  // partition 0 holds no recordings
  EXPECT_EQ(rec_file_path(1, 1, 7, T0), "");  // no disk 1
}

// ---- power loss ------------------------------------------------------------------------------

TEST_F(RecIndexTest, FilesLeftOpenAreCompletedAtTheNextStart) {
  struct Open {
    int ch, type;
    rec_slot_t copy;
  };
  // Channel 2, normal recording on partition 1: 80 samples at 25 a second,
  // the last one cut. Channel 4, alarm recording on partition 3: 50 whole
  // samples at 10 a second. Channel 3's prerecord files go. Channel 5's file
  // is gone. Channel 6's copy names channel 9.
  const Open open[] = {
      {2, 0, make_slot(10, 2, 0x20, T0, T0, REC_FLAG_VALID, 0x01)},
      {4, 2, make_slot(11, 4, 0x02, T0 + 30, T0 + 30, REC_FLAG_VALID, 0x03)},
      {3, 4, make_slot(12, 3, 0x04, T0 + 8, T0 + 8, REC_FLAG_VALID, 0x02)},
      {5, 0, make_slot(13, 5, 0x00, T0 + 40, T0 + 40, REC_FLAG_VALID, 0x02)},
      {6, 1, make_slot(14, 9, 0x01, T0 + 50, T0 + 50, REC_FLAG_VALID, 0x02)},
  };
  write_kif(file_of(1, 2, T0), 80, 25, T0, true);
  write_kif(file_of(3, 4, T0 + 30), 50, 10, T0 + 30, false);
  rec_slot_t pre = open[2].copy;
  pre.name_time = T0 + 20;  // the prerecord file now written, and the one it started with
  write_kif(file_of(2, 3, T0 + 20), 10, 25, T0 + 20, true);
  write_kif(file_of(2, 3, T0 + 8), 10, 25, T0 + 8, false);
  disk_log_t dl;
  dl.not_current = 0;
  dl.partition = 1;
  std::strcpy(dl.mount_dir, "/mnt/sda2");
  for (const Open& o : open) {
    dl.open[o.ch][o.type] = 1;
    dl.slot[o.ch][o.type] = o.ch == 3 ? pre : o.copy;
    if (o.copy.channel < kRecChannels) {
      rec_slot_t s = o.copy;
      ASSERT_EQ(rec_index_set(0, s.id, &s), 0);
    }
  }
  uint8_t raw[kDiskLogSize];
  disk_log_encode(dl, raw);
  std::ofstream(disk_log(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<char*>(raw), sizeof raw);

  // The next start.
  rec_index_init();
  ConsoleCapture cap;
  ASSERT_EQ(rec_log_load_and_reconcile(0), 0) << cap.text();
  EXPECT_TRUE(cap.contains("***send REC_HD_ALARM_DISK_SCAN***"));
  EXPECT_TRUE(cap.contains("**** rebuild recording file[2][0] : /mnt/sda2/0220231114221320.kif*****"));
  EXPECT_TRUE(cap.contains("remove prerec file: /mnt/sda3/0320231114221328.kif"));
  EXPECT_EQ(sent_.front(), std::make_tuple(uint16_t(2), REC_HD_ALARM_DISK_SCAN, uint16_t(4)));

  rec_slot_t s = slot_at(0, 10);
  EXPECT_EQ(s.end, T0 + 79 / 25);
  EXPECT_EQ(s.flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  EXPECT_EQ(s.size, fs::file_size(file_of(1, 2, T0)));
  EXPECT_EQ(s.location, 0x01);
  EXPECT_EQ(s.type, 0x20);
  EXPECT_FALSE(fs::exists(kif_companion_path(file_of(1, 2, T0), 0)));
  kif_file* f = kif_open(file_of(1, 2, T0).c_str(), KIF_MODE_READ);
  ASSERT_NE(f, nullptr);
  kif_stream_info info;
  kif_stream* v = kif_stream_open(f, KIF_STREAM_VIDEO, &info);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(kif_stream_sample_count(v), 79);
  kif_stream_close(v);
  kif_close(f);

  s = slot_at(0, 11);
  EXPECT_EQ(s.end, T0 + 30 + 5);
  EXPECT_EQ(s.flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  EXPECT_EQ(s.location, 0x03);
  EXPECT_FALSE(fs::exists(file_of(2, 3, T0 + 20)));
  EXPECT_FALSE(fs::exists(file_of(2, 3, T0 + 8)));
  EXPECT_FALSE(fs::exists(kif_companion_path(file_of(2, 3, T0 + 20), 0)));
  EXPECT_EQ(slot_at(0, 13).flags, REC_FLAG_VALID);  // left to the rebuild
  EXPECT_TRUE(cap.contains("kif_file_scan fail"));

  // The rec.log bytes of the repaired slot, and disk.log without open files.
  uint8_t want[24];
  rec_slot_encode(slot_at(0, 10), want);
  EXPECT_EQ(bytes_of(rec_log(), 64 + 64 * 10, 24), std::vector<uint8_t>(want, want + 24));
  auto after = bytes_of(disk_log());
  ASSERT_EQ(after.size(), kDiskLogSize);
  EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 236), std::vector<uint8_t>(raw, raw + 236));
  EXPECT_EQ(std::count(after.begin() + 236, after.end(), 0), ptrdiff_t(kDiskLogSize - 236));

  // The rebuild frees channel 5's slot and indexes the two recordings.
  cap.clear();
  ASSERT_EQ(rec_index_rebuild(), 0);
  EXPECT_TRUE(cap.contains("xxxxx rec not finish, ch = 5\n"));
  EXPECT_EQ(slot_at(0, 13).flags, 0);
  rec_state_t& st = rec_state();
  ASSERT_EQ(st.index.size(), 2u);
  EXPECT_EQ(st.index[0].id, 10u);
  EXPECT_EQ(st.index[1].id, 11u);
  EXPECT_EQ(st.index[1].end, T0 + 35);
  EXPECT_TRUE(st.index_ready);
  EXPECT_EQ(proto::get_le32(bytes_of(rec_log(), 28, 4).data()), 2u);  // REC_FILECNT
  EXPECT_EQ(sent_.back(), std::make_tuple(uint16_t(13), uint32_t(proto::DEC_PLAYBACK_INDEX_UPDATE), uint16_t(4)));
}

// ---- rebuild ---------------------------------------------------------------------------------------

// rec.log that fails its checks, or is gone while recordings remain, is
// made again from the recordings on the partitions; disk.log that fails its
// checks is made afresh. Each is reported for the event log.
TEST_F(RecIndexTest, DamagedIndexFilesAreRebuiltFromTheDisk) {
  std::vector<std::pair<uint32_t, uint16_t>> events;
  rec_index_set_event([&](uint32_t code, uint16_t disk) { events.emplace_back(code, disk); });
  write_kif(file_of(1, 0, T0 + 60), 50, 25, T0 + 60, false);
  write_kif(file_of(2, 5, T0), 30, 10, T0, false);
  write_kif(file_of(1, 3, T0 + 120), 40, 25, T0 + 120, true);  // left open, its last sample cut
  write_kif(file_of(3, 1, T0 + 10), 5, 25, T0 + 10, false);
  std::ofstream(part_dir(1) + "/notes.kif") << "not a recording";
  std::ofstream(part_dir(1) + "/0920231114221320.kif") << "channel 9";
  // disk.log still lists channel 3's file as an alarm recording (type 2).
  disk_log_t dl;
  dl.not_current = 0;
  dl.open[3][2] = 1;
  dl.slot[3][2] = make_slot(70, 3, 0x12, T0 + 120, T0 + 120, REC_FLAG_VALID, 0x01);
  uint8_t raw[kDiskLogSize];
  disk_log_encode(dl, raw);
  std::ofstream(disk_log(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<char*>(raw), sizeof raw);
  std::string junk(5000, '\0');
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = char(i * 7919 % 251);
  std::ofstream(rec_log(), std::ios::binary | std::ios::trunc) << junk;

  rec_index_init();
  {
    ConsoleCapture cap;
    ASSERT_EQ(rec_log_load_and_reconcile(0), 0) << cap.text();
    EXPECT_TRUE(cap.contains("rec.log of hd[0] was damaged: rebuilt from 4 recordings")) << cap.text();
  }
  EXPECT_EQ(events, (std::vector<std::pair<uint32_t, uint16_t>>{{0x90019, 0}}));
  struct Want {
    int ch, p;
    uint32_t start, end;
    uint8_t type;
  } want[] = {{5, 2, T0, T0 + 3, 0x00}, {1, 3, T0 + 10, T0 + 10, 0x00}, {0, 1, T0 + 60, T0 + 62, 0x00},
              {3, 1, T0 + 120, T0 + 121, 0x12}};
  for (uint32_t id = 0; id < 4; ++id) {
    SCOPED_TRACE(id);
    rec_slot_t s = slot_at(0, id);
    EXPECT_EQ(s.id, id);
    EXPECT_EQ(std::make_tuple(int(s.channel), rec_loc_partition(s.location), s.start, s.end),
              std::make_tuple(want[id].ch, want[id].p, want[id].start, want[id].end));
    EXPECT_EQ(s.name_time, s.start);
    EXPECT_EQ(s.type, want[id].type);
    EXPECT_EQ(s.flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
    EXPECT_EQ(s.size, fs::file_size(file_of(want[id].p, want[id].ch, want[id].start)));
  }
  EXPECT_EQ(slot_at(0, 4).flags, 0);
  EXPECT_FALSE(fs::exists(kif_companion_path(file_of(1, 3, T0 + 120), 0)));
  rec_log_head_t h;
  rec_log_head_decode(bytes_of(rec_log(), 0, 40).data(), h);
  EXPECT_EQ(std::make_tuple(h.file_cnt, h.next_id, h.first_set, h.first_start, h.newest_start, h.newest_id),
            std::make_tuple(4u, 4u, 1u, T0, T0 + 120, 3u));
  EXPECT_EQ(fs::file_size(rec_log()), 64u + 4 * 64);
  EXPECT_EQ(rec_index_rebuild(), 0);
  EXPECT_EQ(rec_state().index.size(), 4u);

  // A missing rec.log is made again the same way; disk.log of random bytes
  // is made afresh (nothing open, not read-only).
  events.clear();
  fs::remove(rec_log());
  for (size_t i = 0; i < kDiskLogSize; ++i) raw[i] = uint8_t(i * 31 + 7);
  std::ofstream(disk_log(), std::ios::binary | std::ios::trunc).write(reinterpret_cast<char*>(raw), sizeof raw);
  rec_index_init();
  {
    ConsoleCapture cap;
    ASSERT_EQ(rec_log_load_and_reconcile(0), 0) << cap.text();
    EXPECT_TRUE(cap.contains("disk.log of hd[0] was damaged: rebuilt from the disk's state")) << cap.text();
    EXPECT_TRUE(cap.contains("rec.log of hd[0] was missing: rebuilt from 4 recordings")) << cap.text();
  }
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(slot_at(0, 3).type, 0x00);  // no longer listed as open: a normal recording
  auto d = bytes_of(disk_log());
  ASSERT_EQ(d.size(), kDiskLogSize);
  EXPECT_EQ(std::count(d.begin() + 236, d.end(), 0), ptrdiff_t(kDiskLogSize - 236));
  EXPECT_FALSE(rec_state().disk_log[0].read_only);
  for (size_t bad : {size_t(0), size_t(1), size_t(1356)}) {
    SCOPED_TRACE(bad);
    disk_log_encode(disk_log_t{}, raw);
    EXPECT_TRUE(disk_log_sound(raw, kDiskLogSize));
    raw[bad] = 2;
    EXPECT_FALSE(disk_log_sound(raw, kDiskLogSize));
  }
  EXPECT_FALSE(disk_log_sound(raw, kDiskLogSize - 1));

  // A disk without recordings and without rec.log just gets an empty one.
  for (const auto& e : fs::directory_iterator(part_dir(1))) fs::remove(e.path());
  for (int p : {2, 3})
    for (const auto& e : fs::directory_iterator(part_dir(p))) fs::remove(e.path());
  fs::remove(rec_log());
  events.clear();
  rec_index_init();
  ConsoleCapture cap;
  ASSERT_EQ(rec_log_load_and_reconcile(0), 0);
  EXPECT_FALSE(cap.contains("rebuilt")) << cap.text();
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(fs::file_size(rec_log()), 40u);
  rec_index_set_event(nullptr);
}

// A rec.log rebuilt from the recordings that the disk does not keep (the
// sync of the file or of its folder fails) is told as the disk error it is,
// and not called rebuilt; the index in memory holds the recordings.
TEST_F(RecIndexTest, ARebuildTheDiskDidNotKeepIsNotCalledRebuilt) {
  write_kif(file_of(1, 0, T0), 50, 25, T0, false);
  write_kif(file_of(2, 1, T0 + 60), 50, 25, T0 + 60, false);
  struct Case {
    const char* fails;  // the file or folder whose syncs fail
    const char* told;
  } cases[] = {
      {"/rec.log", "hd[0]: rec.log /mnt/sda1/rec.log could not be synced (Input/output error): disk error\n"},
      {"/part1", "hd[0]: the folder of rec.log /mnt/sda1/rec.log could not be synced (Input/output error): disk "
                 "error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails);
    std::vector<int> faults;
    rec_index_set_fault([&](int disk) { faults.push_back(disk); });
    std::ofstream(rec_log(), std::ios::binary | std::ios::trunc) << std::string(100, 'x');
    const std::string fails = c.fails;
    fs_sync_set_fault([&](int fd) {
      char link[512] = {};
      const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
      const std::string path(link, size_t(std::max<ssize_t>(n, 0)));
      return path.size() >= fails.size() && path.compare(path.size() - fails.size(), fails.size(), fails) == 0 ? EIO
                                                                                                                 : 0;
    });
    rec_index_init();
    ConsoleCapture cap;
    EXPECT_EQ(rec_log_load_and_reconcile(0), 0);
    fs_sync_set_fault(nullptr);
    rec_index_set_fault(nullptr);
    const std::string text = cap.text();
    const size_t told = text.find(c.told);
    const size_t made = text.find("rec.log of hd[0] was damaged: made again from 2 recordings, but the disk did not "
                                  "keep it\n");
    EXPECT_NE(told, std::string::npos) << text;
    EXPECT_NE(made, std::string::npos) << text;
    EXPECT_LT(told, made) << text;
    EXPECT_EQ(text.find("rebuilt"), std::string::npos) << text;
    EXPECT_EQ(faults, std::vector<int>{0});
    EXPECT_EQ(slot_at(0, 0).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
    EXPECT_EQ(slot_at(0, 1).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
    EXPECT_EQ(rec_index_rebuild(), 0);
    EXPECT_EQ(rec_state().index.size(), 2u);
  }
}

// Under the console's limit each disk's each kind of disk error prints from
// a place of its own: a flood of one disk's failed syncs of rec.log folds
// neither another disk's errors nor another kind under its example line.
TEST_F(RecIndexTest, EachDiskAndKindOfDiskErrorHasItsOwnPlaceOnTheConsole) {
  clk::configure(T0, 0.001);  // no budget comes back while the test prints
  ConsoleCapture cap;
  con_limit_start();
  for (int i = 0; i < 150; ++i) rec_disk_fault(0, "rec.log /mnt/sda1/rec.log could not be synced (Input/output error)");
  rec_disk_fault(1, "rec.log /mnt/sdb1/rec.log could not be synced (Input/output error)");
  rec_disk_fault(0, "disk.log /mnt/sda1/disk.log could not be synced (Input/output error)");
  rec_disk_fault(0, "rec.log /mnt/sda1/rec.log could not be synced (No space left on device)");
  const std::string text = cap.text();
  con_limit_stop();
  clk::configure(T0, 1.0);
  size_t flood = 0;
  for (size_t at = text.find("hd[0]: rec.log "); at != std::string::npos; at = text.find("hd[0]: rec.log ", at + 1))
    ++flood;
  EXPECT_EQ(flood, size_t(ConsoleLimit::kBurst) + 1) << text;  // and its example of those left out
  EXPECT_NE(text.find("hd[1]: rec.log /mnt/sdb1/rec.log could not be synced (Input/output error): disk error\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("hd[0]: disk.log /mnt/sda1/disk.log could not be synced (Input/output error): disk error\n"),
            std::string::npos)
      << text;
  // A kind is what the line says but its path and its reason.
  EXPECT_EQ(text.find("(No space left on device): disk error\n"), std::string::npos) << text;
}

// A finished slot whose size is 0 is held to its file, never taken for an
// empty one: a whole file, or one left open (completed), gives its size; one
// without a picture is removed.
// A slot whose close is on its way is not looked into by a rebuild.
TEST_F(RecIndexTest, ASlotOfSizeZeroIsMeasuredByItsFile) {
  write_kif(file_of(1, 0, T0), 50, 25, T0, false);
  write_kif(file_of(1, 1, T0 + 60), 50, 25, T0 + 60, true);  // left open
  write_kif(file_of(1, 2, T0 + 120), 0, 25, T0 + 120, false);
  struct Case {
    int ch;
    int want;
    bool left;  // the file is still there
  } cases[] = {{0, 1, true}, {1, 1, true}, {2, -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ch);
    const uint32_t t = T0 + 60 * uint32_t(c.ch);
    const rec_slot_t s = make_slot(40 + uint32_t(c.ch), c.ch, 0, t, t + 2, REC_FLAG_VALID | REC_FLAG_FINISHED, 0x01);
    uint32_t size = 0;
    EXPECT_EQ(rec_file_measure(0, s, &size), c.want);
    EXPECT_EQ(fs::exists(file_of(1, c.ch, t)), c.left);
    if (c.want == 1) {
      EXPECT_EQ(size, fs::file_size(file_of(1, c.ch, t)));
      EXPECT_FALSE(fs::exists(kif_companion_path(file_of(1, c.ch, t), 0)));
    }
  }

  // An unfinished slot that is no channel's open file is repaired by a
  // rebuild, but not while its close is on its way.
  write_kif(file_of(2, 4, T0 + 240), 50, 25, T0 + 240, true);
  rec_slot_t open = make_slot(50, 4, 0, T0 + 240, T0 + 242, REC_FLAG_VALID, 0x02);
  ASSERT_EQ(rec_index_set(0, 50, &open), 0);
  rec_close_sent(0, 50);
  rec_close_sent(0, 50);
  rec_close_done(0, 50);
  EXPECT_TRUE(rec_close_pending(0, 50));
  EXPECT_FALSE(rec_close_pending(1, 50));
  ASSERT_EQ(rec_index_rebuild(), 0);
  EXPECT_EQ(slot_at(0, 50).flags, REC_FLAG_VALID);
  EXPECT_TRUE(fs::exists(kif_companion_path(file_of(2, 4, T0 + 240), 0)));
  ASSERT_EQ(rec_state().index.size(), 1u);
  rec_close_done(0, 50);
  EXPECT_FALSE(rec_close_pending(0, 50));
  ASSERT_EQ(rec_index_rebuild(), 0);
  EXPECT_EQ(slot_at(0, 50).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  EXPECT_EQ(slot_at(0, 50).size, fs::file_size(file_of(2, 4, T0 + 240)));
}

TEST_F(RecIndexTest, RebuildCorrectsRepairsAndKeepsTheOpenFile) {
  ASSERT_EQ(rec_index_rebuild(), -1);  // no recordings
  EXPECT_TRUE(rec_state().index_ready);
  EXPECT_TRUE(sent_.empty());

  finished(0, 3, 0, 1, T0 + 300, 2000);
  finished(0, 4, 1, 2, T0 + 100, 2000);
  rec_slot_t moved = slot_at(0, 4);
  moved.location = 0x12;  // says disk 1
  ASSERT_EQ(rec_index_set(0, 4, &moved), 0);
  // Unfinished, not the open file: repaired from the file.
  write_kif(file_of(3, 2, T0 + 400), 100, 25, T0 + 400, true);
  rec_slot_t u = make_slot(5, 2, 0, T0 + 400, T0 + 400, REC_FLAG_VALID | REC_FLAG_KEEP, 0x03);
  ASSERT_EQ(rec_index_set(0, 5, &u), 0);
  // A slot without a recording partition.
  uint8_t raw[24];
  rec_slot_encode(make_slot(6, 0, 0, T0, T0, REC_FLAG_VALID | REC_FLAG_FINISHED, 0x00), raw);
  std::memcpy(rec_state().image.data() + 64 + 64 * 6, raw, 24);
  // Channel 1 is writing slot 7 (type 0), as the current disk's disk.log says.
  rec_slot_t w = make_slot(7, 1, 0, T0 + 200, T0 + 200, REC_FLAG_VALID, 0x01);
  ASSERT_EQ(rec_index_set(0, 7, &w), 0);
  rec_state_t& st = rec_state();
  st.ch_type[1] = 0;
  st.disk_log[0].open[1][0] = 1;
  st.disk_log[0].slot[1][0] = w;

  ConsoleCapture cap;
  ASSERT_EQ(rec_index_rebuild(), 0);
  EXPECT_TRUE(cap.contains("xxxxx rec not finish, ch = 2\n"));
  EXPECT_FALSE(cap.contains("rec not finish, ch = 1\n"));
  // Sorted by start: slot 4 (100), 7 (200), 3 (300), 5 (400).
  std::vector<uint32_t> ids;
  for (const auto& e : st.index) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{4, 7, 3, 5}));
  EXPECT_EQ(st.ch_entry[1], 1);
  EXPECT_EQ(st.index[0].location, 0x02);
  EXPECT_EQ(slot_at(0, 4).location, 0x02);
  EXPECT_EQ(bytes_of(rec_log(), 64 + 64 * 4 + 19, 1)[0], 0x02);
  rec_slot_t r = slot_at(0, 5);
  EXPECT_EQ(r.flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  EXPECT_EQ(r.end, T0 + 400 + 99 / 25);
  EXPECT_EQ(st.index[3].end, T0 + 403);
  EXPECT_EQ(slot_at(0, 7).flags, REC_FLAG_VALID);
  EXPECT_EQ(st.part_cnt[0][1], 2);
  EXPECT_EQ(st.part_cnt[0][2], 1);
  EXPECT_EQ(st.part_cnt[0][3], 1);
  EXPECT_EQ(st.head[0].file_cnt, 4u);
  EXPECT_EQ(proto::get_le32(bytes_of(rec_log(), 28, 4).data()), 4u);

  // A damaged recording partition costs only itself: its recordings stay
  // in rec.log, out of the index and the counts, and come back once it is
  // sound again.
  hd_info_t* hd = disk(0);
  hd->part[2].fs_state = FS_STATUS_ERROR;
  cap.clear();
  ASSERT_EQ(rec_index_rebuild(), 0);
  ids.clear();
  for (const auto& e : st.index) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<uint32_t>{7, 3, 5}));
  EXPECT_TRUE(cap.contains("hd[0] partition 3 (/mnt/sda3) is damaged: its 1 recordings are left out\n"))
      << cap.text();
  EXPECT_EQ(st.head[0].file_cnt, 3u);
  EXPECT_EQ(st.part_cnt[0][2], 0);
  EXPECT_EQ(slot_at(0, 4).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  hd->part[2].fs_state = FS_STATUS_GOOD;
  ASSERT_EQ(rec_index_rebuild(), 0);
  EXPECT_EQ(st.index.size(), 4u);
  // Without a sound index partition, or without a sound recording
  // partition, the disk is left out.
  for (const std::vector<int>& damaged : {std::vector<int>{0}, std::vector<int>{1, 2, 3}}) {
    for (int p : damaged) hd->part[p].fs_state = FS_STATUS_ERROR;
    cap.clear();
    EXPECT_EQ(rec_index_rebuild(), -1);
    EXPECT_TRUE(cap.contains("-2-file system is error!, hd_id=0\n"));
    EXPECT_EQ(rec_log_load_and_reconcile(0), -1);
    for (int p : damaged) hd->part[p].fs_state = FS_STATUS_GOOD;
  }
}

// ---- where recordings go -----------------------------------------------------------------------

class RecChooseTest : public RecIndexTest {
  const char* disks() override { return "sata:20G:scale=1000,sata:20G:scale=1000"; }
};

TEST_F(RecChooseTest, NewestRecordingsPartitionUnlessFull) {
  struct Case {
    const char* name;
    uint8_t newest;            // location of the newest recording
    uint32_t free_mb;          // free MB of that partition (the others: 6000 of 6000)
    int count;                 // recordings on it (capacity 6000 MB: file limit 990)
    uint32_t file_cnt;         // REC_FILECNT of its disk
    bool read_only;            // its disk takes no recordings
    int want_hd, want_partition;
    uint32_t capacity = 6000;  // of that partition: it keeps a tenth free, at most 5000 MB
    int damaged = -1;          // a damaged partition of disk 0
  } cases[] = {
      {"room", 0x02, 601, 0, 0, false, 0, 2},
      {"exactly its room (a tenth) is full", 0x02, 600, 0, 0, false, 0, 3},
      {"a large partition keeps 5000 MB", 0x02, 5001, 0, 0, false, 0, 2, 600000},
      {"exactly 5000 MB of a large one is full", 0x02, 5000, 0, 0, false, 0, 3, 600000},
      {"a partition never measured takes nothing", 0x02, 0, 0, 0, false, 1, 1, 0},
      {"last partition goes round to 1", 0x03, 100, 0, 0, false, 0, 1},
      {"a damaged partition is passed over", 0x02, 100, 0, 0, false, 0, 1, 6000, 3},
      {"as many files as its limit", 0x02, 601, 991, 0, false, 1, 1},
      {"file count of the disk", 0x02, 601, 0, 0xfff6, false, 1, 1},
      {"read-only disk", 0x02, 601, 0, 0, true, 1, 1},
      {"no such partition", 0x04, 601, 0, 0, false, 0, 1},
      {"no such disk", 0x52, 601, 0, 0, false, 0, 1},
  };
  rec_state_t& st = rec_state();
  for (const auto& c : cases) {
    for (int d = 0; d < 2; ++d) {
      for (int p = 0; p < 4; ++p) {
        disk(d)->part[p].used = 0;
        disk(d)->part[p].free = 6000;
        disk(d)->part[p].fs_state = FS_STATUS_GOOD;
        st.part_cnt[d][p] = 0;
      }
      st.head[d].file_cnt = 0;
      st.disk_log[d].read_only = 0;
    }
    if (c.damaged >= 0) disk(0)->part[c.damaged].fs_state = FS_STATUS_ERROR;
    const int d = rec_loc_disk(c.newest), p = rec_loc_partition(c.newest);
    if (d < 2 && p < 4) {
      disk(d)->part[p].used = c.capacity - c.free_mb;
      disk(d)->part[p].free = c.free_mb;
      st.part_cnt[d][p] = c.count;
      st.head[d].file_cnt = c.file_cnt;
      st.disk_log[d].read_only = c.read_only;
    }
    st.index.assign(1, rec_index_t{1, T0, T0, c.newest});
    ConsoleCapture cap;
    ASSERT_EQ(rec_choose_disk(), 0) << c.name;
    EXPECT_EQ(st.curr_hd, c.want_hd) << c.name;
    EXPECT_EQ(st.curr_partition, c.want_partition) << c.name << "\n" << cap.text();
    if (c.count || c.file_cnt) {
      EXPECT_TRUE(cap.contains("too many records in this hd")) << c.name;
    }
  }
  // The next partition skips partition 0 and goes round.
  for (int p = 0; p < 4; ++p) disk(0)->part[p].free = 6000;
  st.part_cnt[0][3] = 0;
  st.head[0].file_cnt = 0;
  EXPECT_EQ(rec_next_partition(0, 3), 1);
  disk(0)->part[1].used = 5400;
  disk(0)->part[1].free = 600;
  EXPECT_EQ(rec_next_partition(0, 3), 2);
  disk(0)->part[2].fs_state = FS_STATUS_ERROR;
  EXPECT_EQ(rec_next_partition(0, 3), -1);
  disk(0)->part[2].fs_state = FS_STATUS_GOOD;
  // The next disk passes over a read-only disk and one whose index
  // partition is damaged, but not one with a damaged recording partition.
  st.disk_log[1].read_only = 1;
  ConsoleCapture cap;
  EXPECT_EQ(rec_next_disk(0), -1);
  EXPECT_TRUE(cap.contains("===HD[1] is READONLY===\n"));
  st.disk_log[1].read_only = 0;
  disk(1)->part[0].fs_state = FS_STATUS_ERROR;
  EXPECT_EQ(rec_next_disk(0), -1);
  EXPECT_TRUE(cap.contains("-3-file system is error!, hd_id=1\n"));
  disk(1)->part[0].fs_state = FS_STATUS_GOOD;
  for (int p = 0; p < 4; ++p) disk(1)->part[p].free = 6000;
  disk(1)->part[1].fs_state = FS_STATUS_ERROR;
  EXPECT_EQ(rec_next_disk(0), 1);
  EXPECT_EQ(st.next_partition, 2);
  disk(1)->part[1].fs_state = FS_STATUS_GOOD;
  st.part_cnt[1][1] = 990;
  EXPECT_EQ(rec_next_disk(0), 1);
  EXPECT_EQ(st.next_partition, 2);
}

// ---- deleting the oldest -------------------------------------------------------------------------

TEST_F(RecIndexTest, DeletionFreesTheOldestUntilThereIsRoom) {
  // Twelve recordings of 150 KiB on partition 1; at a usage scale of 1000
  // each takes some 145 MB of the partition's 6200. Other files fill it
  // but for some 250 MB, less than the tenth it keeps free.
  for (uint32_t i = 0; i < 12; ++i)
    finished(0, 100 + i, int(i % 8), 1, T0 + 60 * i, 150 * 1024, i == 0 ? REC_FLAG_KEEP : i == 1 ? REC_FLAG_PLAYING : 0);
  hd_info_t* hd = disk(0);
  ASSERT_EQ(hd_space_refresh(0, 1), 0);
  {
    std::FILE* f = std::fopen((part_dir(1) + "/other.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fseek(f, long(hd->part[1].free - 250) * 1049, SEEK_SET), 0);
    ASSERT_EQ(std::fputc(1, f), 1);
    std::fclose(f);
  }
  ASSERT_EQ(hd_space_refresh(0, 1), 0);
  ASSERT_EQ(rec_index_rebuild(), 0);
  const uint32_t room = rec_partition_room_mb(0, 1), free_before = hd->part[1].free;
  ASSERT_GT(room, 600u);
  ASSERT_LT(room, 650u);
  ASSERT_LT(free_before, room - 2 * 150);
  ASSERT_GT(free_before, room - 3 * 140);

  // Once running, one call deletes no more than 500 MiB.
  core::sys_ready = 1;
  for (uint32_t i = 2; i < 12; ++i) {
    rec_slot_t s = slot_at(0, 100 + i);
    s.size = 300000000;
    ASSERT_EQ(rec_index_set(0, 100 + i, &s), 0);
  }
  // The oldest deletable one kept its companion index file (the power went
  // as it was being closed): the deletion takes it along.
  const std::string companion = kif_companion_path(file_of(1, 2, T0 + 120), 0);
  std::ofstream(companion).put('x');
  ConsoleCapture cap;
  ASSERT_EQ(rec_del(), 0);
  EXPECT_FALSE(fs::exists(file_of(1, 2, T0 + 120)));
  EXPECT_FALSE(fs::exists(companion));
  EXPECT_FALSE(fs::exists(file_of(1, 3, T0 + 180)));
  EXPECT_TRUE(fs::exists(file_of(1, 4, T0 + 240)));
  EXPECT_LT(hd->part[1].free, room);
  EXPECT_EQ(rec_state().index.size(), 10u);
  core::sys_ready = 0;

  // At start there is no such limit: on until the partition has room. The
  // recordings being written or played stay.
  cap.clear();
  ASSERT_EQ(rec_del(), 0);
  EXPECT_TRUE(cap.contains("break cover hd, unused size=")) << cap.text();
  EXPECT_GE(hd->part[1].free, room);
  EXPECT_TRUE(fs::exists(file_of(1, 0, T0)));
  EXPECT_TRUE(fs::exists(file_of(1, 1, T0 + 60)));
  rec_state_t& st = rec_state();
  const size_t left = st.index.size();
  EXPECT_GE(left, 6u);
  EXPECT_EQ(st.index[0].id, 100u);
  EXPECT_EQ(st.index[1].id, 101u);
  EXPECT_EQ(st.index[2].id, uint32_t(100 + 12 - (left - 2)));  // the oldest went first
  EXPECT_EQ(st.head[0].file_cnt, left);
  EXPECT_EQ(st.part_cnt[0][1], int(left));
  EXPECT_EQ(st.next_hd, 0);
  EXPECT_EQ(st.next_partition, 1);
  // A deleted slot keeps its id, channel, location and name time.
  rec_slot_t gone = slot_at(0, 102);
  EXPECT_EQ(gone.flags, 0);
  EXPECT_EQ(gone.size, 0u);
  EXPECT_EQ(gone.start, 0u);
  EXPECT_EQ(gone.id, 102u);
  EXPECT_EQ(gone.channel, 2);
  EXPECT_EQ(gone.location, 0x01);
  EXPECT_EQ(gone.name_time, T0 + 120);

  // Exactly the room free ends a deletion run before it deletes anything.
  hd->part[1].used = 9 * room;
  hd->part[1].free = room;
  ASSERT_EQ(rec_partition_room_mb(0, 1), room);
  ASSERT_EQ(rec_del(), 0);
  EXPECT_EQ(st.index.size(), left);

  // Only recordings in use are left: nothing can be deleted.
  for (size_t i = 2; i < st.index.size(); ++i) {
    rec_slot_t s = slot_at(0, st.index[i].id);
    s.flags |= REC_FLAG_PLAYING;
    ASSERT_EQ(rec_index_set(0, s.id, &s), 0);
  }
  hd->part[1].free = 10;
  cap.clear();
  EXPECT_EQ(rec_del(), -1);
  EXPECT_TRUE(cap.contains("i >= rec_index_cnt "));
  EXPECT_EQ(st.index.size(), left);
  EXPECT_FALSE(st.deleting);
}

// At the next start every finished slot is held to its file: one whose
// file is gone (a format cut short after the recording partitions were
// made) leaves the index; one whose file was never closed (the power went
// at a file change, after the slot was finished, before the writer had
// closed the file) is repaired as an open file is; a partition that cannot
// be read keeps its slots as they are.
TEST_F(RecIndexTest, FinishedSlotsAreHeldToTheirFilesAtTheNextStart) {
  finished(0, 20, 0, 1, T0, 5000);                 // whole
  finished(0, 21, 1, 1, T0 + 10, 5000);            // its file goes
  write_kif(file_of(1, 2, T0 + 20), 60, 25, T0 + 20, true);
  rec_slot_t unclosed = make_slot(22, 2, 0, T0 + 20, T0 + 80, REC_FLAG_VALID | REC_FLAG_FINISHED, 0x01, 4321);
  ASSERT_EQ(rec_index_set(0, 22, &unclosed), 0);
  finished(0, 23, 3, 1, T0 + 30, 5000);            // closed, its size never written
  rec_slot_t short_size = slot_at(0, 23);
  short_size.size -= 300;
  ASSERT_EQ(rec_index_set(0, 23, &short_size), 0);
  finished(0, 24, 4, 3, T0 + 40, 5000);            // on a partition that will not mount
  fs::remove(file_of(1, 1, T0 + 10));
  fs::remove(file_of(3, 4, T0 + 40));
  const rec_slot_t whole = slot_at(0, 20), unreadable = slot_at(0, 24);
  ASSERT_FALSE(disk(0)->part[3].mounted);
  ASSERT_EQ(board::disk_fault("sda", "fs-corrupt", 4), 0);

  rec_index_init();
  ConsoleCapture cap;
  ASSERT_EQ(rec_log_load_and_reconcile(0), 0) << cap.text();
  EXPECT_TRUE(cap.contains("rec slot 21: /mnt/sda2/0120231114221330.kif is gone, left out of the index\n"))
      << cap.text();
  EXPECT_TRUE(cap.contains("rec slot 22: /mnt/sda2/0220231114221340.kif was not closed, repaired\n"));
  EXPECT_TRUE(cap.contains("rec.log of hd[0]: 1 recordings gone, 2 repaired\n"));
  auto raw = [](const rec_slot_t& s) {
    std::vector<uint8_t> b(kRecSlotUsed);
    rec_slot_encode(s, b.data());
    return b;
  };
  EXPECT_EQ(raw(slot_at(0, 20)), raw(whole));
  EXPECT_EQ(raw(slot_at(0, 24)), raw(unreadable));
  const rec_slot_t gone = slot_at(0, 21);
  EXPECT_EQ((std::vector<uint32_t>{gone.flags, gone.size, gone.start, gone.end, gone.name_time}),
            (std::vector<uint32_t>{0, 0, 0, 0, T0 + 10}));
  const rec_slot_t repaired = slot_at(0, 22);
  EXPECT_EQ(repaired.flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  EXPECT_EQ(repaired.size, fs::file_size(file_of(1, 2, T0 + 20)));
  EXPECT_EQ(repaired.end, T0 + 20 + 59 / 25);
  EXPECT_FALSE(fs::exists(kif_companion_path(file_of(1, 2, T0 + 20), 0)));
  EXPECT_EQ(slot_at(0, 23).size, fs::file_size(file_of(1, 3, T0 + 30)));
  // The rebuild that follows counts what is left.
  ASSERT_EQ(rec_index_rebuild(), 0);
  EXPECT_EQ(rec_state().index.size(), 4u);
  board::disk_fault("sda", "clear", 0);
}

// A recording file that no slot names (its slot freed by a deletion that
// the power cut short before the file went) is, at the next start, taken
// back into a free slot when it is whole (one left open is completed
// first), else removed; files that are not recordings are left alone. Once
// done, a second start finds nothing to do.
TEST_F(RecIndexTest, FilesInNoSlotAreTakenBackOrRemovedAtTheNextStart) {
  finished(0, 0, 0, 1, T0, 5000);
  finished(0, 1, 1, 1, T0 + 60, 5000);   // its slot is freed by hand below
  write_kif(file_of(2, 2, T0 + 120), 50, 25, T0 + 120, true);  // left open, in no slot
  const std::string junk = file_of(1, 3, T0 + 180);            // named as a recording, not one
  std::ofstream(junk) << std::string(3000, 'j');
  const std::string other = part_dir(1) + "/notes.kif", foreign = part_dir(1) + "/0320231314221500.kif";
  std::ofstream(other) << "not a recording's name";
  std::ofstream(foreign) << "a name info2name never makes: month 13";
  rec_slot_t freed = slot_at(0, 1);
  const uint32_t size1 = freed.size;
  freed.flags = 0;
  freed.size = freed.start = freed.end = 0;
  ASSERT_EQ(rec_index_set(0, 1, &freed), 0);
  rec_log_head_t head = rec_state().head[0];
  head.next_id = 1;
  ASSERT_EQ(rec_log_head_write(0, &head), 0);

  rec_index_init();
  ConsoleCapture cap;
  ASSERT_EQ(rec_log_load_and_reconcile(0), 0) << cap.text();
  EXPECT_TRUE(cap.contains("rec: /mnt/sda2/0120231114221420.kif was in no slot: taken back in slot 1\n")) << cap.text();
  EXPECT_TRUE(cap.contains("rec: /mnt/sda3/0220231114221520.kif was in no slot: taken back in slot 2\n"));
  EXPECT_TRUE(cap.contains("rec: /mnt/sda2/0320231114221620.kif is in no slot and not a whole recording: removed\n"));
  EXPECT_TRUE(cap.contains("rec.log of hd[0]: 2 recordings in no slot taken back, 1 removed\n"));
  const rec_slot_t back = slot_at(0, 1);
  EXPECT_EQ(back.flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  EXPECT_EQ((std::vector<uint32_t>{back.id, back.size, back.start, back.end, back.channel, back.location, back.name_time}),
            (std::vector<uint32_t>{1, size1, T0 + 60, T0 + 61, 1, 0x01, T0 + 60}));
  const rec_slot_t repaired = slot_at(0, 2);
  EXPECT_EQ(repaired.flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  EXPECT_EQ((std::vector<uint32_t>{repaired.size, repaired.start, repaired.end, repaired.channel, repaired.location}),
            (std::vector<uint32_t>{uint32_t(fs::file_size(file_of(2, 2, T0 + 120))), T0 + 120, T0 + 121, 2, 0x02}));
  EXPECT_FALSE(fs::exists(kif_companion_path(file_of(2, 2, T0 + 120), 0)));
  EXPECT_FALSE(fs::exists(junk));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(foreign));
  ASSERT_EQ(rec_index_rebuild(), 0);
  EXPECT_EQ(rec_state().index.size(), 3u);
  EXPECT_EQ(rec_state().head[0].file_cnt, 3u);

  // In rec.log, not only in the image: the next start finds every file in
  // its slot.
  rec_index_init();
  cap.clear();
  ASSERT_EQ(rec_log_load_and_reconcile(0), 0);
  EXPECT_FALSE(cap.contains("in no slot")) << cap.text();
  EXPECT_EQ(slot_at(0, 2).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
}

// A deletion removes the file (its folder synced) before it frees the
// slot: whenever the disk is asked to keep anything during a deletion run,
// a slot rec.log still holds as valid may name a file that is gone (the
// next start frees it), but no file is left that rec.log no longer names.
TEST_F(RecIndexTest, DeletionRemovesTheFileBeforeItFreesTheSlot) {
  for (uint32_t i = 0; i < 4; ++i) finished(0, 10 + i, int(i), 1, T0 + 60 * i, 150 * 1024);
  ASSERT_EQ(rec_index_rebuild(), 0);
  hd_info_t* hd = disk(0);
  hd->part[1].used = 100000;
  hd->part[1].free = 10;  // no room: every recording goes
  struct Seen {
    std::string what;
    bool file[4];
    uint8_t flags[4];  // the slots' flags in rec.log on the disk
  };
  std::vector<Seen> seen;
  const std::string log = rec_log();
  fs_sync_set_hook([&](int fd) {
    char link[512] = {};
    const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link - 1);
    Seen s;
    s.what = n > 0 ? std::string(link, size_t(n)) : "?";
    const std::vector<uint8_t> raw = bytes_of(log);
    for (uint32_t i = 0; i < 4; ++i) {
      s.file[i] = fs::exists(file_of(1, int(i), T0 + 60 * i));
      const size_t off = kRecFirstSlot + (10 + i) * kRecSlotSize + 18;
      s.flags[i] = off < raw.size() ? raw[off] : 0;
    }
    seen.push_back(s);
  });
  rec_del();
  fs_sync_set_hook(nullptr);
  int deleted = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    if (fs::exists(file_of(1, int(i), T0 + 60 * i))) continue;
    ++deleted;
    EXPECT_EQ(slot_at(0, 10 + i).flags, 0);
    // The disk was asked to keep the file's removal while its slot still
    // named it.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                            [&](const Seen& s) { return !s.file[i] && (s.flags[i] & REC_FLAG_VALID); }))
        << "recording " << i;
  }
  EXPECT_GE(deleted, 1);
  for (const Seen& s : seen)
    for (uint32_t i = 0; i < 4; ++i)
      EXPECT_FALSE(s.file[i] && !(s.flags[i] & REC_FLAG_VALID)) << "a file no slot names at the sync of " << s.what;
}

// A recording the disk keeps when it is to be removed (here a folder in
// its name: unlink fails as on a file system the kernel made read-only or
// one that answers EIO) keeps its slot: nothing was freed. The failure is
// told once, with the file and the reason; the run goes on with the next
// recording, and fails when nothing can be freed.
TEST_F(RecIndexTest, ARemovalThatFailsKeepsTheSlot) {
  std::vector<int> faults;
  rec_index_set_fault([&](int disk) { faults.push_back(disk); });
  for (uint32_t i = 0; i < 4; ++i) finished(0, 10 + i, int(i), 1, T0 + 60 * i, 150 * 1024);
  for (int ch : {0, 1}) {
    const std::string path = file_of(1, ch, T0 + 60 * ch);
    fs::remove(path);
    fs::create_directories(path + "/kept");
  }
  // Recording 2's file is already gone: its slot is freed.
  fs::remove(file_of(1, 2, T0 + 120));
  ASSERT_EQ(rec_index_rebuild(), 0);
  const rec_slot_t before[2] = {slot_at(0, 10), slot_at(0, 11)};
  hd_info_t* hd = disk(0);
  auto no_room = [&] {
    hd->part[1].used = 100000;
    hd->part[1].free = 10;
  };
  no_room();
  {
    ConsoleCapture cap;
    // The two are passed over; the gone one is freed, and then there is room.
    EXPECT_EQ(rec_del(), 0);
    const std::string text = cap.text();
    for (int ch : {0, 1}) {
      const std::string line = "hd[0]: recording /mnt/sda2/" +
                               fs::path(file_of(1, ch, T0 + 60 * ch)).filename().string() +
                               " could not be removed, its slot is kept (Is a directory): disk error\n";
      EXPECT_NE(text.find(line), std::string::npos) << text;
    }
    EXPECT_NE(text.find("remove an unexist file"), std::string::npos) << text;
  }
  EXPECT_EQ(faults, (std::vector<int>{0, 0}));
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    const rec_slot_t now = slot_at(0, 10 + uint32_t(i));
    EXPECT_EQ(std::make_tuple(now.flags, now.size, now.start, now.end),
              std::make_tuple(before[i].flags, before[i].size, before[i].start, before[i].end));
    EXPECT_TRUE(fs::is_directory(file_of(1, i, T0 + 60 * i)));
  }
  // rec.log on the disk says the same.
  auto flags_on_disk = [&] {
    std::vector<uint8_t> out;
    const std::vector<uint8_t> raw = bytes_of(rec_log());
    for (uint32_t id = 10; id < 14; ++id) out.push_back(raw[kRecFirstSlot + id * kRecSlotSize + 18]);
    return out;
  };
  const uint8_t kept = REC_FLAG_VALID | REC_FLAG_FINISHED;
  EXPECT_EQ(flags_on_disk(), (std::vector<uint8_t>{kept, kept, 0, kept}));
  rec_state_t& st = rec_state();
  EXPECT_EQ(st.head[0].file_cnt, 3u);
  EXPECT_EQ(st.part_cnt[0][1], 3);
  EXPECT_FALSE(st.deleting);
  // The next run names them again but tells their failure no more, and
  // deletes the next one.
  no_room();
  EXPECT_EQ(rec_del(), 0);
  EXPECT_EQ(faults.size(), 2u);
  EXPECT_EQ(flags_on_disk(), (std::vector<uint8_t>{kept, kept, 0, 0}));
  EXPECT_FALSE(fs::exists(file_of(1, 3, T0 + 180)));
  // Then nothing can be freed: the run fails, and the two stay.
  no_room();
  EXPECT_EQ(rec_del(), -1);
  EXPECT_EQ(flags_on_disk(), (std::vector<uint8_t>{kept, kept, 0, 0}));
  EXPECT_EQ(st.index.size(), 2u);
  EXPECT_EQ(st.head[0].file_cnt, 2u);
  rec_index_set_fault(nullptr);
}

// A recording partition made again leaves rec.log and the sorted index at
// once: its recordings are neither listed nor counted, and a channel's open
// file elsewhere keeps its entry.
TEST_F(RecIndexTest, ARemadePartitionLeavesTheIndexAtOnce) {
  finished(0, 0, 0, 1, T0, 5000);
  finished(0, 1, 1, 2, T0 + 60, 5000);
  finished(0, 2, 2, 1, T0 + 120, 5000);
  finished(0, 3, 3, 2, T0 + 180, 5000);
  ASSERT_EQ(rec_index_rebuild(), 0);
  rec_state_t& st = rec_state();
  ASSERT_EQ(st.index.size(), 4u);
  st.ch_entry[3] = 3;  // slot 3, the newest
  // Partition 1 made afresh: its files are gone.
  fs::remove(file_of(1, 0, T0));
  fs::remove(file_of(1, 2, T0 + 120));
  sent_.clear();
  ConsoleCapture cap;
  EXPECT_EQ(rec_partition_forget(0, 1), 2);
  EXPECT_TRUE(cap.contains("hd[0] partition 2 made again: 2 recordings of it freed in rec.log\n")) << cap.text();
  ASSERT_EQ(st.index.size(), 2u);
  EXPECT_EQ((std::vector<uint32_t>{st.index[0].id, st.index[1].id}), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(st.ch_entry[3], 1);
  EXPECT_EQ(st.part_cnt[0][1], 0);
  EXPECT_EQ(st.part_cnt[0][2], 2);
  EXPECT_EQ(st.head[0].file_cnt, 2u);
  EXPECT_EQ(slot_at(0, 0).flags, 0);
  EXPECT_EQ(slot_at(0, 2).flags, 0);
  EXPECT_EQ(slot_at(0, 1).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  EXPECT_EQ(sent_.size(), 1u);
  // Written through to rec.log: the next start has nothing to drop.
  rec_index_init();
  cap.clear();
  ASSERT_EQ(rec_log_load_and_reconcile(0), 0);
  EXPECT_EQ(slot_at(0, 0).flags, 0);
  EXPECT_FALSE(cap.contains("is gone")) << cap.text();
}

// A file held by playback when the recorder stopped is held no longer after
// the next start: the flag would otherwise keep it from ever being deleted.
TEST_F(RecIndexTest, FilesHeldByPlaybackAreReleasedAtTheNextStart) {
  finished(0, 20, 1, 1, T0, 150 * 1024, REC_FLAG_PLAYING);
  finished(0, 21, 2, 1, T0 + 60, 150 * 1024, REC_FLAG_PLAYING | REC_FLAG_KEEP);
  finished(0, 22, 3, 1, T0 + 120, 150 * 1024);
  ASSERT_EQ(slot_at(0, 20).flags & REC_FLAG_PLAYING, REC_FLAG_PLAYING);

  rec_index_init();
  ConsoleCapture cap;
  ASSERT_EQ(rec_log_load_and_reconcile(0), 0) << cap.text();
  EXPECT_EQ(slot_at(0, 20).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
  EXPECT_EQ(slot_at(0, 21).flags, REC_FLAG_VALID | REC_FLAG_FINISHED | REC_FLAG_KEEP);
  EXPECT_EQ(slot_at(0, 22).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);

  // Written back to rec.log, not only to the image.
  rec_index_init();
  ASSERT_EQ(rec_log_load_and_reconcile(0), 0) << cap.text();
  EXPECT_EQ(slot_at(0, 20).flags & REC_FLAG_PLAYING, 0);
}

// One recording held by two (the local playback and a download, say) stays
// held until both have let go, and the deletion run takes the next one.
TEST_F(RecIndexTest, PlaybackMarksCountTheirHolders) {
  finished(0, 30, 1, 1, T0, 150 * 1024);
  finished(0, 31, 2, 1, T0 + 60, 150 * 1024);
  ASSERT_EQ(rec_index_mark_playing(0, 30, true), 0);
  ASSERT_EQ(rec_index_mark_playing(0, 30, true), 0);
  ASSERT_EQ(rec_index_mark_playing(0, 30, false), 0);
  EXPECT_EQ(slot_at(0, 30).flags, REC_FLAG_VALID | REC_FLAG_FINISHED | REC_FLAG_PLAYING);
  ASSERT_EQ(rec_index_rebuild(), 0);
  disk(0)->part[1].used = 100000;
  disk(0)->part[1].free = 10;
  rec_del();
  EXPECT_TRUE(fs::exists(file_of(1, 1, T0)));
  EXPECT_EQ(slot_at(0, 30).flags & REC_FLAG_VALID, REC_FLAG_VALID);
  EXPECT_FALSE(fs::exists(file_of(1, 2, T0 + 60)));
  EXPECT_EQ(slot_at(0, 31).flags, 0);
  // The deleted one cannot be taken any more.
  EXPECT_EQ(rec_index_mark_playing(0, 31, true), -1);
  ASSERT_EQ(rec_index_mark_playing(0, 30, false), 0);
  EXPECT_EQ(slot_at(0, 30).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);

  // A count left by a recording whose slot was freed and made again is
  // not the new one's.
  ASSERT_EQ(rec_index_mark_playing(0, 30, true), 0);
  finished(0, 30, 3, 1, T0 + 120, 150 * 1024);
  ASSERT_EQ(rec_index_mark_playing(0, 30, true), 0);
  ASSERT_EQ(rec_index_mark_playing(0, 30, false), 0);
  EXPECT_EQ(slot_at(0, 30).flags, REC_FLAG_VALID | REC_FLAG_FINISHED);
}

// A disk whose syncs hang holds up only the thread that syncs: while
// disk.log's sync waits, slots are read, listed, changed and written
// through, marked for playback, and the header written (neither the record
// mutex nor the index files' own lock is held across a sync), and rec.log
// holds what was written.
TEST_F(RecIndexTest, ASyncThatHangsHoldsUpNoOtherIndexCall) {
  finished(0, 3, 1, 1, T0, 150 * 1024);
  int written = 1;
  {
    SyncHold hold(disk_log(), std::chrono::seconds(20));
    std::thread syncer([&] { written = disk_log_write(0); });
    ASSERT_TRUE(hold.held(std::chrono::seconds(10)));
    EXPECT_EQ(slot_at(0, 3).start, T0);
    rec_index_snapshot();
    EXPECT_EQ(rec_index_mark_playing(0, 3, true), 0);
    EXPECT_EQ(rec_index_change(0, 3, [](rec_slot_t& x) {
                x.end = T0 + 30;
                return true;
              }),
              0);
    rec_slot_t other = make_slot(4, 2, 0, T0 + 60, T0 + 60, REC_FLAG_VALID, 0x01);
    EXPECT_EQ(rec_index_set(0, 4, &other), 0);
    rec_state().head[0].newest_id = 4;
    EXPECT_EQ(rec_log_head_sync(0), 0);
    EXPECT_TRUE(hold.holding()) << "an index call waited for disk.log's sync";
    hold.release();
    syncer.join();
  }
  EXPECT_EQ(written, 0);
  rec_slot_t on_disk;
  rec_slot_decode(bytes_of(rec_log(), kRecFirstSlot + 3 * kRecSlotSize, kRecSlotUsed).data(), on_disk);
  EXPECT_EQ(on_disk.flags, REC_FLAG_VALID | REC_FLAG_FINISHED | REC_FLAG_PLAYING);
  EXPECT_EQ(on_disk.end, T0 + 30);
  rec_slot_decode(bytes_of(rec_log(), kRecFirstSlot + 4 * kRecSlotSize, kRecSlotUsed).data(), on_disk);
  EXPECT_EQ(on_disk.start, T0 + 60);
  rec_log_head_t head;
  rec_log_head_decode(bytes_of(rec_log(), 0, kRecHeadSize).data(), head);
  EXPECT_EQ(head.newest_id, 4u);
}

class RecTwoDisksTest : public RecIndexTest {
  const char* disks() override { return "sata:20G:scale=1000,sata:20G:scale=1000"; }
};

TEST_F(RecTwoDisksTest, ReadOnlyDisksKeepTheirRecordings) {
  finished(0, 1, 0, 2, T0, 150 * 1024);
  finished(1, 1, 1, 2, T0 + 10, 150 * 1024);
  finished(1, 2, 1, 2, T0 + 20, 150 * 1024);
  ASSERT_EQ(rec_index_rebuild(), 0);
  rec_state_t& st = rec_state();
  st.disk_log[0].read_only = 1;
  disk(0)->part[2].free = 10;
  disk(1)->part[2].free = 10;
  ASSERT_EQ(rec_del(), 0);
  EXPECT_TRUE(fs::exists(file_of(2, 0, T0, "sda")));
  EXPECT_FALSE(fs::exists(file_of(2, 1, T0 + 10, "sdb")));
  EXPECT_EQ(st.next_hd, 1);
  EXPECT_EQ(st.next_partition, 2);
  // The disk that does not receive recordings and has no users was sent to
  // standby after the run.
  EXPECT_NE(disk(1)->power_state, 0);
  EXPECT_EQ(disk(0)->power_state, 0);
}

// ---- readers -------------------------------------------------------------------------------------

TEST_F(RecTwoDisksTest, ReadersWakeASleepingDisk) {
  rec_state_t& st = rec_state();
  EXPECT_EQ(rec_hd_awake_count(), 2);
  st.hd_users[1] = 1;
  EXPECT_EQ(rec_hd_standby_idle(1), -1);
  st.hd_users[1] = 0;
  ASSERT_EQ(rec_hd_standby_idle(1), 0);
  EXPECT_NE(disk(1)->power_state, 0);
  EXPECT_EQ(rec_hd_awake_count(), 1);

  ASSERT_EQ(rec_hd_partition_prepare(1, 2), 0);
  EXPECT_EQ(disk(1)->power_state, 0);
  EXPECT_EQ(rec_hd_awake_count(), 2);
  const std::string mounts = read_text(host("/proc/mounts"));
  for (const char* dev : {"/dev/sdb1 ", "/dev/sdb2 ", "/dev/sdb3 ", "/dev/sdb4 "})
    EXPECT_NE(mounts.find(dev), std::string::npos) << dev << "\n" << mounts;
  // Mounted already: nothing to do.
  EXPECT_EQ(rec_hd_partition_prepare(1, 2), 0);
}

}  // namespace
