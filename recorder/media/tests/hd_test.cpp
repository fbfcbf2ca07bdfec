// The disk layer on simulated disks, its disk tools run by a tools server.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "base/console.h"
#include "board/devices.h"
#include "board/disks.h"
#include "core/sys_utils.h"
#include "media/hd.h"
#include "media/tests/disk_fixture.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::media;
using kiv::media::testing::DiskFixture;
using kiv::media::testing::read_text;

namespace {

// Output of a host program (sfdisk reads the partition table of an image).
std::string host_run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

struct SfdiskPart {
  uint64_t start, size;
  std::string type;
  bool operator==(const SfdiskPart&) const = default;
};

std::vector<SfdiskPart> sfdisk(const std::string& image) {
  std::vector<SfdiskPart> out;
  std::string text = host_run("sfdisk -d " + image);
  std::regex re(R"(start=\s*(\d+), size=\s*(\d+), type=(\w+))");
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    out.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]), (*it)[3]});
  return out;
}

// The first sector of a disk image.
std::string sector0(const std::string& image) {
  std::ifstream f(image, std::ios::binary);
  std::string s(512, '\0');
  f.read(s.data(), 512);
  return s;
}

// Expected sfdisk entries for cylinder ranges of H x S.
std::vector<SfdiskPart> from_cylinders(const std::vector<std::pair<uint32_t, uint32_t>>& cyl, uint64_t hs) {
  std::vector<SfdiskPart> out;
  for (size_t i = 0; i < cyl.size(); ++i)
    out.push_back({(cyl[i].first - 1) * hs, (cyl[i].second - cyl[i].first + 1) * hs, i == 0 ? "82" : "83"});
  return out;
}

// ---- disk table, geometry, identity ------------------------------------------------

class HdInitTest : public DiskFixture {
  const char* disks() override { return "sata:976773168s,sata:20G:blank,usb:8G"; }
};

TEST_F(HdInitTest, FindsTheSataDisksWithGeometryIdentityAndLayout) {
  ConsoleCapture cap;
  ASSERT_EQ(hd_init(), 0);
  ASSERT_EQ(hd_count(), 2);  // the USB disk is not a recording disk
  hd_info_t* a = disk(0);
  EXPECT_STREQ(a->dev_path, "/dev/sda");
  EXPECT_STREQ(a->identity, "KIVDISK 500G,KV3A386030-a,01.00A01");
  EXPECT_EQ(a->slot, 0);
  EXPECT_EQ(a->power_state, 0);
  EXPECT_EQ(a->capacity, 976773168u / 2048);
  EXPECT_EQ(a->heads, 255u);
  EXPECT_EQ(a->sectors_per_track, 63u);
  EXPECT_EQ(a->cylinders, 60801u);
  EXPECT_STREQ(disk(1)->dev_path, "/dev/sdb");
  EXPECT_EQ(disk(1)->slot, 1);
  hd_info_t* none = nullptr;
  EXPECT_EQ(hd_info_get(&none, 2), HD_ERR_NO_DISK);
  EXPECT_EQ(hd_info_get(&none, -1), HD_ERR_NO_DISK);

  EXPECT_TRUE(cap.contains("3512 cnt = 1, 3114 cnt = 0\n")) << cap.text();
  // Waits in host time (the system clock runs 100 times faster here): the
  // bound is reached only on a fault, never by a busy machine.
  auto until = [](const std::function<bool()>& ok) {
    for (int i = 0; i < 6000 && !ok(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ok();
  };
  until([&] { return cap.contains("kiv-pid : scan_power_state="); });
  EXPECT_TRUE(cap.contains("kiv-pid : scan_power_state="));
  EXPECT_TRUE(cap.contains("/dev/sda slot[0], get_dev_power_state = 0\n"));
  EXPECT_TRUE(cap.contains("cap = 476940, h = 255, s = 63, c = 60801\n"));
  EXPECT_FALSE(std::filesystem::exists(host("/tmp/pci_info")));
  EXPECT_EQ(read_text(host("/proc/sys/vm/dirty_ratio")), "85\n");
  EXPECT_EQ(read_text(host("/proc/sys/vm/dirty_expire_centisecs")), "600\n");
  EXPECT_EQ(read_text(host("/sys/block/sda/queue/scheduler")), "cfq\n");

  // The formatted disk carries the standard layout; its partitions are
  // checked, measured and left unmounted.
  ASSERT_EQ(partition_init(0), 0);
  EXPECT_EQ(a->valid, 1);
  const char* dirs[4] = {"/mnt/sda1", "/mnt/sda2", "/mnt/sda3", "/mnt/sda4"};
  for (int p = 0; p < 4; ++p) {
    EXPECT_STREQ(a->part[p].mount_dir, dirs[p]);
    EXPECT_EQ(a->part[p].fs_state, FS_STATUS_GOOD);
    EXPECT_EQ(a->part[p].mounted, 0);
  }
  // 20261 cylinders of 8,225,280 bytes, less the file system's own blocks.
  const uint64_t part_mb = 20261ull * 8225280 / (1024 * 1024);
  EXPECT_GT(a->part[2].free, part_mb * 98 / 100);
  EXPECT_LE(a->part[2].used + a->part[2].free, part_mb);
  EXPECT_EQ(read_text(host("/proc/mounts")), "");

  // The blank disk differs at its first partition and is left alone.
  cap.clear();
  ASSERT_EQ(partition_init(1), 0);
  EXPECT_EQ(disk(1)->valid, 0);
  EXPECT_TRUE(cap.contains("partition 1\ncalc start = 5\tend = 17\nread start = 0\tend = 0\ninvalid partition\n"))
      << cap.text();
  EXPECT_FALSE(cap.contains("fs_status"));
  EXPECT_EQ(hd_partition_mount(1, 1, 1, 0), HD_ERR_NOT_VALID);

  // The power-state thread watches the valid disk every 10 s (0.1 s here).
  ASSERT_EQ(board::disk_fault("sda", "fail"), 0);
  until([&] { return a->query_failed != 0; });
  EXPECT_EQ(a->query_failed, 1);
  EXPECT_EQ(hd_power_state(a, 0), HD_ERR_TOOLS_FAILED);
  EXPECT_EQ(get_dev_power_state(a), HD_ERR_LINK_DOWN);  // the failed disk's link is down
  EXPECT_EQ(get_dev_power_state(disk(1)), 0);
  ASSERT_EQ(board::disk_fault("sda", "clear"), 0);
  until([&] { return a->query_failed == 0; });
  EXPECT_EQ(hd_power_state(a, 0), 0);
  EXPECT_EQ(get_dev_power_state(a), 0);
}

TEST_F(HdInitTest, ADiskWhoseReportsCannotBeReadIsLeftOut) {
  struct Case {
    const char* rule;
    int result;
  } cases[] = {
      {"hdparm match=-C result=0 text=\\n/dev/sda:\\n drive state is:  unknown\\n", HD_ERR_POWER_REPORT},
      {"hdparm match=-g result=0 text= geometry      = 0/0/63, sectors = 100, start = 0\\n", HD_ERR_GEOMETRY},
      {"hdparm match=-g result=0 text= geometry      = 60801/255/0, sectors = 976773168\\n", HD_ERR_GEOMETRY},
      {"hdparm match=-g result=0 text= geometry      = 60801/255\\n", HD_ERR_GEOMETRY},
      {"hdparm match=-I result=0 text= KIVDISK 500G, KV3A386030-a\\n", HD_ERR_IDENTITY},
      {"hdparm match=-I result=-102", HD_ERR_TOOLS_TIMEOUT},
  };
  for (const auto& c : cases) {
    script(std::string(c.rule) + "\n");
    // The start goes on; the disk keeps its place with the failed step's
    // code, no capacity, and is never valid.
    ConsoleCapture cap;
    ASSERT_EQ(hd_init(), 0) << c.rule;
    ASSERT_GE(hd_count(), 1);
    EXPECT_EQ(disk(0)->init_error, c.result) << c.rule;
    EXPECT_EQ(disk(0)->capacity, 0u) << c.rule;
    EXPECT_TRUE(cap.contains("/dev/sda slot[0] does not answer (error " + std::to_string(c.result) + "): left out"))
        << c.rule;
    EXPECT_EQ(partition_init(0), c.result) << c.rule;
    EXPECT_EQ(disk(0)->valid, 0) << c.rule;
  }
  script("");
  // Identity fields keep their inner blanks and lose the outer ones.
  script("hdparm match=-I result=0 text=   Big  Disk ,  SN 1 ,FW2   ,extra\n");
  ASSERT_EQ(hd_init(), 0);
  EXPECT_STREQ(disk(0)->identity, "Big  Disk,SN 1,FW2");

  // "/proc/partitions" is read with bounded fields; names that could not be
  // a disk's are passed over.
  script("");
  std::ofstream(host("/proc/partitions")) << "major minor  #blocks  name\n\n"
                                          << "   8        0  488386584 sda\n"
                                          << "   8       16   1000 sd;x\n"
                                          << "   8       32   1000 " << std::string(300, 'q') << "\n"
                                          << "   8        1     104422 sda1\n"
                                          << "garbage\n";
  ASSERT_EQ(hd_init(), 0);
  EXPECT_EQ(hd_count(), 1);
  std::filesystem::remove(host("/proc/partitions"));
  EXPECT_EQ(hd_init(), HD_ERR_PARTITIONS);
}

// ---- layout, repartitioning and formatting ------------------------------------------------

TEST(HdLayout, StandardLayoutInCylinders) {
  struct Case {
    uint64_t sectors;
    uint32_t heads, spt;
    std::vector<std::pair<uint32_t, uint32_t>> want;  // empty: no layout
  } cases[] = {
      {976773168, 255, 63, {{5, 17}, {18, 20278}, {20279, 40539}, {40540, 60800}}},
      // 2431 cylinders: 13 for partition 1, d = 804, cylinder 2431 unused.
      {39062500, 255, 63, {{5, 17}, {18, 821}, {822, 1625}, {1626, 2429}}},
      // Small cylinders (64 x 32 x 512 = 1 MiB): partition 1 takes 100.
      {4194304, 64, 32, {{5, 104}, {105, 751}, {752, 1398}, {1399, 2045}}},
      {40000, 64, 32, {}},
  };
  for (const auto& c : cases) {
    hd_info_t hd;
    hd.sectors = c.sectors;
    hd.heads = c.heads;
    hd.sectors_per_track = c.spt;
    hd.cylinders = uint32_t(c.sectors / (c.heads * c.spt));
    hd_cyl_range_t got[kHdPartitions];
    int r = partition_layout_calc(&hd, got);
    if (c.want.empty()) {
      EXPECT_EQ(r, -1) << c.sectors;
      continue;
    }
    ASSERT_EQ(r, 0);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i].start, c.want[i].first) << c.sectors << " partition " << i;
      EXPECT_EQ(got[i].end, c.want[i].second) << c.sectors << " partition " << i;
    }
    // The board's own layout of its formatted disks agrees.
    auto board_layout = board::standard_layout(c.sectors, int(c.heads), int(c.spt));
    ASSERT_EQ(board_layout.size(), 4u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(board_layout[i].end, got[i].end);
  }
}

class HdFormatTest : public DiskFixture {
  const char* disks() override { return "sata:20G,sata:20G:blank"; }
};

TEST_F(HdFormatTest, RepartitionAndFormatMakeABlankDiskValid) {
  init_disks();
  hd_info_t* b = disk(1);
  ASSERT_EQ(b->valid, 0);
  const std::string image = board::disk_image_path("sdb");
  EXPECT_TRUE(sfdisk(image).empty());

  ASSERT_EQ(hd_repartition(1), 0);
  const auto want = from_cylinders({{5, 17}, {18, 821}, {822, 1625}, {1626, 2429}}, 255 * 63);
  EXPECT_EQ(sfdisk(image), want);
  // The last partition ends past cylinder 1024: its end CHS is the largest.
  std::string mbr = sector0(image);
  const uint8_t* e4 = reinterpret_cast<const uint8_t*>(mbr.data()) + 446 + 48;
  EXPECT_EQ(e4[5], 254);
  EXPECT_EQ(e4[6], 0xFF);
  EXPECT_EQ(e4[7], 0xFF);
  // Partition 1 starts at cylinder 5 (sector 4 x 16065 = 64260): C/H/S 4/0/1.
  const uint8_t* e1 = reinterpret_cast<const uint8_t*>(mbr.data()) + 446;
  EXPECT_EQ(e1[1], 0);
  EXPECT_EQ(e1[2], 1);
  EXPECT_EQ(e1[3], 4);

  // The table is right but there are no file systems yet.
  ConsoleCapture cap;
  ASSERT_EQ(partition_init(1), 0);
  EXPECT_EQ(b->valid, 1);
  for (int p = 0; p < 4; ++p) EXPECT_EQ(b->part[p].fs_state, FS_STATUS_ERROR) << p;
  EXPECT_TRUE(cap.contains("hd[1]: partition 4 (/mnt/sdb4) bad\n"));

  struct Progress {
    std::vector<int> seen;
    static void fn(int percent, void* user) { static_cast<Progress*>(user)->seen.push_back(percent); }
  } progress;
  ASSERT_EQ(hd_format(&Progress::fn, &progress, 1, 1), 0);
  EXPECT_EQ(progress.seen, (std::vector<int>{10, 35, 60, 85, 90}));
  EXPECT_EQ(read_text(host("/proc/sys/vm/dirty_ratio")), "85\n");  // normal settings again
  // Partition 1 was the swap while the others were made, then got its own
  // file system: every partition is ext3 with the asked inode ratio.
  std::string list;
  ASSERT_EQ(shell::run("dumpe2fs -h /dev/sdb1", &list), 0);
  EXPECT_NE(list.find("has_journal"), std::string::npos);
  ASSERT_EQ(shell::run("dumpe2fs -h /dev/sdb3", &list), 0);
  EXPECT_NE(list.find("Maximum mount count:      -1"), std::string::npos);

  cap.clear();
  ASSERT_EQ(partition_init(1), 0);
  EXPECT_EQ(b->valid, 1);
  for (int p = 0; p < 4; ++p) {
    EXPECT_EQ(b->part[p].fs_state, FS_STATUS_GOOD) << p;
    EXPECT_GT(b->part[p].free, 0u) << p;
  }
  EXPECT_FALSE(cap.contains("bad")) << cap.text();
  ASSERT_EQ(hd_partition_mount(1, 2, 1, 0), 0);
  EXPECT_EQ(b->part[2].mounted, 1);
  EXPECT_NE(read_text(host("/proc/mounts")).find("/dev/sdb3 /mnt/sdb3 ext3 rw,noatime 0 0"), std::string::npos);
  std::ofstream(host("/mnt/sdb3/probe")) << "x";
  EXPECT_TRUE(std::filesystem::exists(root_.dir() + "/board/disks/sdb/part3/probe"));

  // Repartitioning with the same layout unmounts first and keeps the files.
  ASSERT_EQ(hd_repartition(1), 0);
  EXPECT_EQ(b->part[2].mounted, 0);
  EXPECT_EQ(read_text(host("/proc/mounts")), "");
  EXPECT_TRUE(std::filesystem::exists(root_.dir() + "/board/disks/sdb/part3/probe"));
}

TEST_F(HdFormatTest, TableWriteFailuresAreReported) {
  init_disks();
  hd_info_t* b = disk(1);
  struct Case {
    board::Op op;
    int result;
    const char* message;
  } cases[] = {
      {board::Op::Open, HD_ERR_TABLE_OPEN, "partition_rdwr"},
      {board::Op::Write, HD_ERR_TABLE_IO, "partition write error"},
      {board::Op::Ioctl, HD_ERR_FLUSH, "BLKFLSBUF failed"},
  };
  for (const auto& c : cases) {
    board::fault_inject("/dev/sdb", c.op, EIO);
    ConsoleCapture cap;
    EXPECT_EQ(partition_rdwr(b), c.result);
    EXPECT_TRUE(cap.contains(c.message)) << cap.text();
    board::fault_clear();
    // Until the flush the table is not on the disk; the kernel never took it.
    if (c.op != board::Op::Ioctl) {
      EXPECT_TRUE(sfdisk(board::disk_image_path("sdb")).empty());
    }
    EXPECT_EQ(read_text(host("/proc/partitions")).find("sdb1"), std::string::npos);
  }
  // A partition mounted behind the layer's back keeps the kernel from
  // taking the new table.
  ASSERT_EQ(hd_repartition(1), 0);
  ASSERT_EQ(hd_format(nullptr, nullptr, 1, 0), 0);
  ASSERT_EQ(shell::run("mkdir -p /mnt/x"), 0);
  ASSERT_EQ(core::sh_mount("ext3", "/dev/sdb2", "/mnt/x", 0), 0);
  EXPECT_EQ(hd_repartition(1), HD_ERR_REREAD);
  // Formatting a mounted partition fails at that partition.
  EXPECT_NE(hd_format(nullptr, nullptr, 1, 0), 0);
}

class HdHugeTest : public DiskFixture {
  const char* disks() override { return "sata:3T:blank"; }
};

TEST_F(HdHugeTest, DisksAboveTwoTebibytesAreNeverPartitioned) {
  ConsoleCapture cap;
  ASSERT_EQ(hd_init(), 0);
  ASSERT_EQ(partition_init(0), 0);
  EXPECT_EQ(disk(0)->valid, 0);
  EXPECT_TRUE(cap.contains("/dev/sda: larger than 2 TiB, not used")) << cap.text();
  EXPECT_EQ(disk(0)->capacity, uint32_t(3000000000000ull / 512 / 2048));
  EXPECT_EQ(hd_repartition(0), HD_ERR_TABLE_IO);
  EXPECT_EQ(sector0(board::disk_image_path("sda")), std::string(512, '\0'));
}

// ---- file-system check ------------------------------------------------------------------

class HdCheckTest : public DiskFixture {
  const char* disks() override { return "sata:20G"; }
};

TEST_F(HdCheckTest, CheckFailuresMarkThePartition) {
  struct Case {
    const char* name;
    const char* fault;  // board fault on partition 3, or ""
    const char* rules;  // tools script, or ""
    uint32_t state;
    const char* printed;
  } cases[] = {
      {"clean", "", "", FS_STATUS_GOOD, "scan_fs ret = 0\n"},
      // Errors left by -p are repaired by -y.
      {"errors", "fs-error", "", FS_STATUS_GOOD, "scan_fs ret = 4\n"},
      {"no superblock", "fs-corrupt", "", FS_STATUS_ERROR, "hd[0]: partition 3 (/mnt/sda3) bad\n"},
      {"-y fails too", "", "e2fsck match=sda3 result=4 count=1\ne2fsck match=sda3 result=8 count=1\n",
       FS_STATUS_ERROR, "hd[0]: partition 3 (/mnt/sda3) bad\n"},
      {"check cancelled", "fs-error", "e2fsck match=sda3 result=32\n", FS_STATUS_SHOULD_FSCK,
       "hd[0]: partition 3 (/mnt/sda3) bad\n"},
      {"report without numbers", "", "dumpe2fs match=sda3 result=0 text=Filesystem state flags: clean=1\n",
       FS_STATUS_GOOD, "scan_fs ret = 0\n"},
      {"tools server down", "fs-error", "e2fsck match=sda3 result=-103\n", FS_STATUS_SHOULD_FSCK,
       "fs_status = 200\n"},
  };
  ASSERT_EQ(hd_init(), 0);
  hd_info_t* a = disk(0);
  for (const auto& c : cases) {
    ASSERT_EQ(board::disk_fault("sda", "clear"), 0);
    if (*c.fault) {
      ASSERT_EQ(board::disk_fault("sda", c.fault, 3), 0);
    }
    script(c.rules);
    a->part[2].fs_state = FS_STATUS_GOOD;
    ConsoleCapture cap;
    ASSERT_EQ(partition_init(0), 0) << c.name;
    EXPECT_EQ(a->part[2].fs_state, c.state) << c.name << "\n" << cap.text();
    EXPECT_TRUE(cap.contains(c.printed)) << c.name << "\n" << cap.text();
    EXPECT_EQ(a->part[1].fs_state, FS_STATUS_GOOD) << c.name;
  }
  // A report without its numbers counts as an error until the check runs.
  script("dumpe2fs match=sda2 result=0 text=Filesystem state flags: clean=1\ne2fsck result=-103\n");
  ConsoleCapture cap;
  EXPECT_EQ(hd_check_fs_status(a, 1), 0);
  EXPECT_FALSE(cap.contains("fs_status"));
  EXPECT_EQ(a->part[1].fs_state, FS_STATUS_ERROR);

  // A maximum mount count is taken away.
  script("");
  ASSERT_EQ(shell::run("tune2fs -c 20 /dev/sda2"), 0);
  cap.clear();
  EXPECT_EQ(hd_check_fs_status(a, 1), 0);
  EXPECT_TRUE(cap.contains("max_mount_count = 20, check_interval = 0\ntunefs\n")) << cap.text();
  std::string report;
  ASSERT_EQ(shell::run("dumpe2fs -h /dev/sda2", &report), 0);
  EXPECT_NE(report.find("max_mount_count=-1"), std::string::npos);
}

// ---- standby and wake --------------------------------------------------------------------

TEST_F(HdCheckTest, StandbyAndWake) {
  init_disks();
  hd_info_t* a = disk(0);
  ASSERT_EQ(hd_partition_mount(0, 1, 1, 0), 0);
  ConsoleCapture cap;
  ASSERT_EQ(hd_sleep(0), 0);
  EXPECT_TRUE(cap.contains("hd_state = 0\n"));
  EXPECT_NE(a->power_state, 0);
  EXPECT_EQ(a->part[1].mounted, 0);
  EXPECT_EQ(read_text(host("/proc/mounts")), "");
  std::string out;
  shell::run("hdparm -C /dev/sda", &out);
  EXPECT_NE(out.find("standby"), std::string::npos);
  // Already in standby: nothing more is done.
  cap.clear();
  EXPECT_EQ(hd_sleep(0), 0);
  EXPECT_TRUE(cap.contains("hd_state = 1\n"));

  ASSERT_EQ(hd_wake(0), 0);
  EXPECT_EQ(a->power_state, 0);
  shell::run("hdparm -C /dev/sda", &out);
  EXPECT_NE(out.find("active/idle"), std::string::npos);

  // A disk that never reports standby.
  script("hdparm match=-C result=0 text=\\n/dev/sda:\\n drive state is:  active/idle [0]\\n\n");
  EXPECT_EQ(hd_sleep(0), HD_ERR_NO_STANDBY);
  script("");
  ASSERT_EQ(hd_wake(0), 0);
  script("hdparm match=-y result=5\n");
  EXPECT_EQ(hd_sleep(0), 5);
  EXPECT_EQ(hd_wake(7), HD_ERR_NO_DISK);
}

// ---- USB disks ----------------------------------------------------------------------------

class UsbTest : public DiskFixture {
  const char* disks() override { return "sata:20G,usb:8G,usb:2G:whole,usb:1G,usb:1G"; }
};

TEST_F(UsbTest, ScanMountsUpToThreeDisks) {
  ASSERT_EQ(usb_hd_init(), 0);
  int mask = 0;
  ConsoleCapture cap;
  EXPECT_EQ(usb_hd_scan(&mask), USB_ERR_TABLE_FULL);
  EXPECT_EQ(mask, 7);
  EXPECT_TRUE(cap.contains("usb hd record full!"));
  usb_hd_info_t e;
  ASSERT_EQ(usb_hd_info_get(0, &e), 0);
  EXPECT_STREQ(e.dev_path, "/dev/sdb");
  EXPECT_STREQ(e.vendor, "KIV     ");
  EXPECT_STREQ(e.model, "USB Flash Disk  ");
  EXPECT_EQ(e.host, 2u);
  EXPECT_EQ(e.state, USB_STATE_READY);
  ASSERT_EQ(e.part_count, 1);
  EXPECT_STREQ(e.part[0].name, "sdb1");
  EXPECT_STREQ(e.part[0].mount_dir, "/mnt/sdb1");
  EXPECT_EQ(e.part[0].mounted, 1);
  EXPECT_GT(e.part[0].free, 7000u);
  EXPECT_EQ(e.total, e.part[0].used + e.part[0].free);
  // A stick without a partition table is its own single partition.
  ASSERT_EQ(usb_hd_info_get(1, &e), 0);
  ASSERT_EQ(e.part_count, 1);
  EXPECT_STREQ(e.part[0].name, "sdc");
  EXPECT_EQ(e.part[0].mounted, 1);
  std::string mounts = read_text(host("/proc/mounts"));
  EXPECT_NE(mounts.find("/dev/sdb1 /mnt/sdb1 vfat"), std::string::npos) << mounts;
  EXPECT_NE(mounts.find("/dev/sdc /mnt/sdc vfat"), std::string::npos) << mounts;

  // Space used on the stick shows at the next look.
  const uint32_t before = e.part[0].free;
  std::ofstream(host("/mnt/sdc/backup.bin")) << "b";
  std::filesystem::resize_file(host("/mnt/sdc/backup.bin"), 40 << 20);
  ASSERT_EQ(usb_hd_info_get(1, &e), 0);
  EXPECT_LT(e.part[0].free, before);

  // Unmounted, the entry is given up; pulled out, it goes by itself. The
  // next scan takes both disks still plugged that have no entry.
  ASSERT_EQ(usb_hd_umount(0), 0);
  EXPECT_EQ(read_text(host("/proc/mounts")).find("/dev/sdb1"), std::string::npos);
  EXPECT_EQ(usb_hd_info_get(0, &e), -1);
  ASSERT_EQ(board::disk_unplug("sdc"), 0);
  EXPECT_EQ(usb_hd_present(1), 0);
  EXPECT_EQ(usb_hd_scan(&mask), 0);
  EXPECT_EQ(mask, 7);
  ASSERT_EQ(usb_hd_info_get(0, &e), 0);
  EXPECT_STREQ(e.dev_path, "/dev/sdb");
  ASSERT_EQ(usb_hd_info_get(1, &e), 0);
  EXPECT_STREQ(e.dev_path, "/dev/sde");
  EXPECT_EQ(usb_hd_info_get(3, &e), -1);
}

}  // namespace
