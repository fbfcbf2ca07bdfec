/*
 * Drives simulated disks through the shell commands, /proc and /sys files and device calls that a
 * program would use, and checks that these views agree. The fixture gives a test its own temporary
 * root with one SATA disk, started before the commands are installed and stopped before the root
 * goes. Commands run through the simulated shell, and their text is picked apart by small parsers
 * or searched for a phrase. Where a real tool exists, sfdisk and e2fsprogs run on the host against
 * an image file, so the simulated table and reports are held to theirs.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "base/root.h"
#include "base/temp_root.h"
#include "board/board.h"
#include "board/devices.h"
#include "board/disks.h"
#include "shell/blockdev.h"
#include "shell/interp.h"

using namespace kiv;
using namespace kiv::board;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string. A check that looks for text then fails,
// but a check that text is absent passes.
std::string read_text(const std::string& host_path) {
  std::ifstream f(host_path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs a host program (a real tool from Debian, to compare with).
std::string host_run(const std::string& cmd, int* status = nullptr) {
  // The redirection is appended last, so the tool's error output lands in the returned text and
  // can be printed when a check fails. If popen fails, status is left untouched, which is why
  // callers set it to -1 first.
  std::string out;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  // A tool ended by a signal has no exit code and gives -1, so it cannot be mistaken for success.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// "Key:   value" lines of a superblock report.
std::map<std::string, std::string> fields(const std::string& report) {
  std::map<std::string, std::string> out;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    // The first colon splits the line, so a value may hold more of them, such as a time of day.
    // Lines without a colon, like a version banner, are skipped, and a repeated key keeps its last
    // value.
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string v = line.substr(c + 1);
    // With nothing but blanks after the colon the search gives npos, and erase(0, npos) empties
    // the value instead of failing.
    v.erase(0, v.find_first_not_of(" \t"));
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    out[line.substr(0, c)] = v;
  }
  return out;
}

// The disk layer's reading of a report: the integers in order, each looked
// for within 61 characters of the previous one.
std::vector<long> ints(const std::string& text, size_t count) {
  // May return fewer than count numbers, so callers compare the whole vector or check its size
  // before indexing.
  std::vector<long> out;
  size_t p = 0;
  while (out.size() < count) {
    size_t q = text.find_first_of("-0123456789", p);
    // The limit holds from the start of the text too: up to 60 other characters may precede a
    // number. Past the last number p can be npos, which makes this search fail and ends the loop.
    if (q == std::string::npos || q - p > 60) break;
    // A minus sign counts as part of a run, so "-1" is read as -1. A run like "2024-01-05" is
    // taken whole, and atol stops at the second part: one number, 2024.
    size_t e = text.find_first_not_of("-0123456789", q);
    out.push_back(std::atol(text.substr(q, e - q).c_str()));
    p = e;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so faults, added disks and new tables do not
// carry over from one test to the next.
class DisksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root must exist before the disks start, since their files are looked up below it. A
    // failed assertion here skips the test body, but TearDown still runs.
    ASSERT_TRUE(root_.ok());
    ::setenv("KIV_DISKS", disks_env(), 1);
    ASSERT_EQ(disks_start(), 0);
    shell::install_builtins();
    install_disk_commands();
  }
  // Runs before the fixture's members are destroyed, so the temporary root is still there while
  // the disks stop.
  void TearDown() override {
    disks_stop();
    ::unsetenv("KIV_DISKS");
  }
  // The size is in sectors: 976773168 of 512 bytes is about 500 GB. It is called from SetUp, not a
  // constructor, so a derived fixture can override it.
  virtual const char* disks_env() { return "sata:976773168s"; }
  // Returns the exit status. The output replaces what out held, so one string can serve several
  // commands in a row.
  int sh(const std::string& line, std::string* out = nullptr) {
    std::string text;
    int rc = shell::run(line, &text);
    if (out) *out = text;
    return rc;
  }
  std::string proc(const std::string& p) { return read_text(root_path(p)); }
  TempRoot root_;
};

TEST_F(DisksTest, FreshRootHasOneFormattedDiskWithTheStandardLayout) {
  // 60801 cylinders of 255 x 63: partition 1 spans cylinders 5-17, the
  // others 18-20278, 20279-40539, 40540-60800.
  auto layout = standard_layout(976773168, 255, 63);
  ASSERT_EQ(layout.size(), 4u);
  const uint32_t want[4][2] = {{5, 17}, {18, 20278}, {20279, 40539}, {40540, 60800}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(layout[i].start, want[i][0]);
    EXPECT_EQ(layout[i].end, want[i][1]);
  }
  // Sizes are in 1 KiB blocks, two sectors each, rounded down. Partition 1 has 13 cylinders of
  // 16065 sectors, 208845 in all, which gives 104422. Partition 4 has 20261 cylinders, which gives
  // 162746482.
  std::string parts = proc("/proc/partitions");
  EXPECT_NE(parts.find("major minor  #blocks  name\n\n"), std::string::npos);
  EXPECT_NE(parts.find("   8        0  488386584 sda\n"), std::string::npos) << parts;
  EXPECT_NE(parts.find("   8        1     104422 sda1\n"), std::string::npos) << parts;
  EXPECT_NE(parts.find("   8        4  162746482 sda4\n"), std::string::npos) << parts;
  EXPECT_TRUE(fs::is_directory(root_path("/sys/block/sda/device/scsi_device:0:0:0:0")));
  // The padding is part of the value: a SCSI vendor field is 8 characters wide, filled with
  // spaces.
  EXPECT_EQ(proc("/sys/block/sda/device/vendor"), "ATA     \n");
  EXPECT_EQ(proc("/proc/ftsata/host0/link_state"), "1\n");
  EXPECT_EQ(proc("/proc/ftsata/host1/link_state"), "0\n");
  // A partition resolves to a host folder that stands for its file system. The lookup has to fail
  // for a partition number outside the table and for a disk that is not there.
  std::string folder;
  ASSERT_TRUE(shell::resolve_block_device("/dev/sda2", folder));
  EXPECT_TRUE(fs::is_directory(folder + "/lost+found"));
  EXPECT_FALSE(shell::resolve_block_device("/dev/sda5", folder));
  EXPECT_FALSE(shell::resolve_block_device("/dev/sdb1", folder));

  std::string out;
  ASSERT_EQ(sh("/bin/hdparm -g /dev/sda", &out), 0);
  EXPECT_EQ(ints(out, 4), (std::vector<long>{60801, 255, 63, 976773168}));
  ASSERT_EQ(sh("/bin/hdparm -I /dev/sda", &out), 0);
  EXPECT_EQ(out, " KIVDISK 500G, KV3A386030-a, 01.00A01");
  ASSERT_EQ(sh("/bin/dumpe2fs -h /dev/sda1", &out), 0);
  EXPECT_EQ(ints(out, 6)[0], 1);  // clean
  EXPECT_EQ(ints(out, 6)[1], 0);  // no errors
  EXPECT_EQ(fields(out)["Filesystem features"],
            "has_journal ext_attr resize_inode dir_index filetype sparse_super large_file");
}

TEST_F(DisksTest, RepartitioningThroughTheDeviceWritesARealTable) {
  // The new disk takes the second SATA port, whose link was down in the fresh root. It is blank,
  // so the partitions found later can only come from the table written here.
  std::string name;
  DiskSpec spec;
  spec.bytes = 20000000000ull;
  spec.layout = "blank";
  ASSERT_EQ(disk_add(spec, &name), 0);
  ASSERT_EQ(name, "sdb");
  EXPECT_EQ(proc("/proc/ftsata/host1/link_state"), "1\n");
  std::string out;
  ASSERT_EQ(sh("hdparm -g /dev/sdb", &out), 0);
  auto g = ints(out, 4);
  ASSERT_EQ(g.size(), 4u);
  // Write the table as the disk layer does: sector 0, flush, re-read.
  std::vector<MbrEntry> entries;
  // Sectors in a cylinder, from the geometry the disk reports: with 255 heads and 63 sectors it is
  // 16065.
  const uint64_t cyl = uint64_t(g[1]) * uint64_t(g[2]);
  for (const auto& r : standard_layout(uint64_t(g[3]), int(g[1]), int(g[2]))) {
    MbrEntry m;
    // The first partition is typed as Linux swap, the others as Linux file systems.
    m.type = entries.empty() ? 0x82 : 0x83;
    // Cylinders count from 1 and the end is inclusive. For cylinders 5-17 of 16065 sectors, first
    // is 4 * 16065 = 64260 and count is 17 * 16065 - 64260 = 208845, or 13 cylinders.
    m.first = uint32_t((r.start - 1) * cyl);
    m.count = uint32_t(r.end * cyl - m.first);
    entries.push_back(m);
  }
  auto sector = mbr_encode(entries, int(g[1]), int(g[2]));
  int fd = dev_open("/dev/sdb", O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(dev_write(fd, sector.data(), sector.size()), 512);
  ASSERT_EQ(dev_ioctl(fd, BLKFLSBUF, nullptr, 0), 0);
  ASSERT_EQ(dev_ioctl(fd, BLKRRPART, nullptr, 0), 0);
  dev_close(fd);
  EXPECT_NE(proc("/proc/partitions").find(" sdb4\n"), std::string::npos);

  // sfdisk reads the same table from the image.
  int status = -1;
  std::string dump = host_run("sfdisk -d " + disk_image_path("sdb"), &status);
  ASSERT_EQ(status, 0) << dump;
  for (size_t i = 0; i < 4; ++i) {
    // Follows the dump format of sfdisk: numbers right-aligned in 12 columns and the type in hex
    // without a prefix, so 0x82 is printed as "82".
    char want[128];
    std::snprintf(want, sizeof want, "start=%12u, size=%12u, type=%x", entries[i].first, entries[i].count,
                  entries[i].type);
    EXPECT_NE(dump.find(want), std::string::npos) << want << "\n" << dump;
  }

  // Unformatted partitions cannot be checked or mounted; formatting fixes that.
  EXPECT_EQ(sh("/bin/dumpe2fs -h /dev/sdb2", &out), 1);
  EXPECT_NE(out.find("Bad magic number in super-block"), std::string::npos);
  std::string folder;
  EXPECT_FALSE(shell::resolve_block_device("/dev/sdb2", folder));
  ASSERT_EQ(sh("/bin/mke2fs /dev/sdb2 -j -b 4096 -m 0 -i 5000000 > /dev/null", &out), 0) << out;
  ASSERT_EQ(sh("/bin/tune2fs -i 0 -c 0 /dev/sdb2", &out), 0);
  EXPECT_NE(out.find("Setting maximal mount count to -1"), std::string::npos);
  EXPECT_TRUE(shell::resolve_block_device("/dev/sdb2", folder));
  EXPECT_EQ(sh("/bin/e2fsck -p /dev/sdb2", &out), 0);
  // A new ext file system already uses 11 inodes: the ten reserved ones and lost+found.
  EXPECT_NE(out.find("/dev/sdb2: clean, 11/"), std::string::npos) << out;

  // Changing the table loses what the moved partitions held.
  std::ofstream(folder + "/x.kif") << "data";
  // Takes one cylinder off the end of partition 2 and leaves its start alone. A change of length
  // is enough for the re-read to drop the partition's file system and files.
  entries[1].count -= uint32_t(cyl);
  sector = mbr_encode(entries, int(g[1]), int(g[2]));
  fd = dev_open("/dev/sdb", O_RDWR);
  ASSERT_EQ(dev_write(fd, sector.data(), sector.size()), 512);
  ASSERT_EQ(dev_ioctl(fd, BLKRRPART, nullptr, 0), 0);
  dev_close(fd);
  EXPECT_FALSE(shell::resolve_block_device("/dev/sdb2", folder));
  EXPECT_FALSE(fs::exists(folder + "/x.kif"));
}

// The reports line up with what e2fsprogs itself says about the same file
// system.
TEST_F(DisksTest, ReportsMatchTheRealE2fsprogs) {
  // The ratio is the -i argument, bytes per inode. The two rows differ in partition size and
  // ratio, so the inode and group arithmetic is compared at two scales.
  struct Case {
    const char* dev;
    const char* ratio;
  } cases[] = {{"/dev/sda1", "1000000"}, {"/dev/sda2", "5000000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dev);
    std::string ours;
    ASSERT_EQ(sh(std::string("mke2fs ") + c.dev + " -j -b 4096 -m 0 -i " + c.ratio + " > /dev/null"), 0);
    ASSERT_EQ(sh(std::string("tune2fs -i 0 -c 0 ") + c.dev), 0);
    ASSERT_EQ(sh(std::string("dumpe2fs -h ") + c.dev + " 2> /dev/null", &ours), 0);
    // The same size as a real image.
    auto f = fields(ours);
    // Inode, group and journal counts follow from the size, so the real image must have exactly as
    // many blocks. A report of 26105 blocks gives an image of 106926080 bytes.
    uint64_t bytes = std::stoull(f["Block count"]) * 4096;
    std::string img = root_.dir() + "/real.img";
    // Starts from an empty file in each round, so nothing of the previous file system is left.
    // Growing it with truncate makes a sparse file that reads as zeros.
    fs::remove(img);
    { std::ofstream(img).close(); }
    ASSERT_EQ(::truncate(img.c_str(), off_t(bytes)), 0);
    int status = -1;
    std::string mk = host_run("mke2fs -q -F -j -b 4096 -m 0 -i " + std::string(c.ratio) + " " + img, &status);
    ASSERT_EQ(status, 0) << mk;
    // The same tuning as above, or the maximum mount count and check interval could differ for
    // reasons unrelated to the report.
    host_run("tune2fs -i 0 -c 0 " + img);
    std::string real = host_run("dumpe2fs -h " + img + " 2>/dev/null");
    auto r = fields(real);
    // Only values fixed by the size and the options are compared. Others, such as the UUID and the
    // timestamps, differ between any two file systems.
    for (const char* key : {"Filesystem magic number", "Filesystem revision #", "Filesystem features",
                            "Filesystem state", "Errors behavior", "Inode count", "Block count",
                            "Reserved block count", "Overhead clusters", "Block size", "Reserved GDT blocks",
                            "Blocks per group", "Inodes per group", "Inode blocks per group", "Mount count",
                            "Maximum mount count", "Check interval", "Inode size", "Total journal blocks"})
      EXPECT_EQ(f[key], r[key]) << key;
    // Every field we print is one the real report has, in the same order.
    std::vector<std::string> real_order, our_order;
    std::istringstream ri(real), oi(ours);
    std::string line;
    while (std::getline(ri, line))
      if (line.find(':') != std::string::npos) real_order.push_back(line.substr(0, line.find(':')));
    // The state flags line is the simulated report's own addition, read by number elsewhere, so it
    // is left out of the order check.
    while (std::getline(oi, line))
      if (line.find(':') != std::string::npos && line.rfind("Filesystem state flags", 0) != 0)
        our_order.push_back(line.substr(0, line.find(':')));
    // Checks that our keys are a subsequence of the real ones; k never moves back. Against real
    // keys A B C D, ours A C stops at 0 and 2 and passes. With C A, the search for A runs from 2
    // to the end and fails, as do the keys after it.
    size_t k = 0;
    for (const auto& key : our_order) {
      while (k < real_order.size() && real_order[k] != key) ++k;
      EXPECT_LT(k, real_order.size()) << key << " is not in e2fsprogs' report, or out of order";
    }
    std::string check = host_run("e2fsck -p " + img);
    std::string ours_check;
    ASSERT_EQ(sh(std::string("e2fsck -p ") + c.dev, &ours_check), 0);
    // Captures the totals after the slashes. In ": clean, 11/112 files, 900/26105 blocks" they are
    // 112 and 26105. The used block count must be a number but is not compared.
    std::regex summary(R"(: clean, 11/(\d+) files, \d+/(\d+) blocks)");
    std::smatch a, b;
    ASSERT_TRUE(std::regex_search(check, a, summary)) << check;
    ASSERT_TRUE(std::regex_search(ours_check, b, summary)) << ours_check;
    EXPECT_EQ(a[1], b[1]);
    EXPECT_EQ(a[2], b[2]);
  }
}

// Faults as a disk shows them to the disk tools and the devices.
TEST_F(DisksTest, InjectedFaultsShowInTheTools) {
  // A part of 0 goes with faults of the whole disk. For e2fsck, status 1 means errors were
  // corrected, 4 that some were left, and 8 that it could not do its work.
  struct Case {
    const char* fault;
    int part;
    const char* command;
    int status;
    const char* text;
  } cases[] = {
      {"fs-error", 2, "dumpe2fs -h /dev/sda2", 0, "clean=1 errors=1"},
      {"fs-error", 2, "e2fsck -p /dev/sda2", 4, "UNEXPECTED INCONSISTENCY; RUN fsck MANUALLY."},
      {"fs-error", 2, "e2fsck -y /dev/sda2", 1, "***** FILE SYSTEM WAS MODIFIED *****"},
      {"fs-corrupt", 3, "dumpe2fs -h /dev/sda3", 1, "Bad magic number in super-block"},
      {"fs-corrupt", 3, "e2fsck -y /dev/sda3", 8, "Bad magic number in super-block"},
      {"fail", 0, "hdparm -C /dev/sda", 5, "HDIO_DRIVE_CMD(check) failed: Input/output error"},
      {"fail", 0, "e2fsck -p /dev/sda2", 8, "Input/output error while trying to open /dev/sda2"},
      {"readonly", 0, "mke2fs -j /dev/sda4", 1, "Read-only file system"},
      {"readonly", 0, "tune2fs -c 0 /dev/sda4", 1, "Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fault) + ": " + c.command);
    ASSERT_EQ(disk_fault("sda", c.fault, c.part), 0);
    std::string out;
    EXPECT_EQ(sh(c.command, &out), c.status) << out;
    EXPECT_NE(out.find(c.text), std::string::npos) << out;
    // Clears the fault before the next row. This is an assertion because a fault left in place
    // would change the results of the rows that follow.
    ASSERT_EQ(disk_fault("sda", "clear"), 0);
  }
  // e2fsck -y repaired the errors: the next preen finds the file system clean.
  ASSERT_EQ(disk_fault("sda", "fs-error", 2), 0);
  EXPECT_EQ(sh("e2fsck -y /dev/sda2"), 1);
  std::string out;
  EXPECT_EQ(sh("e2fsck -p /dev/sda2", &out), 0);
  EXPECT_NE(out.find("/dev/sda2: clean,"), std::string::npos);

  // A failed disk: its link is down and its device does not answer.
  ASSERT_EQ(disk_fault("sda", "fail"), 0);
  EXPECT_EQ(proc("/proc/ftsata/host0/link_state"), "0\n");
  EXPECT_EQ(dev_open("/dev/sda", O_RDONLY), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(disk_fault("sda", "clear"), 0);
  ASSERT_EQ(disk_fault("sda", "readonly"), 0);
  // A read-only disk refuses an open for writing with EROFS but still opens for reading, unlike a
  // failed disk, which refuses even that with EIO.
  EXPECT_EQ(dev_open("/dev/sda", O_RDWR), -1);
  EXPECT_EQ(errno, EROFS);
  int fd = dev_open("/dev/sda", O_RDONLY);
  EXPECT_GE(fd, 0);
  dev_close(fd);
  ASSERT_EQ(disk_fault("sda", "clear"), 0);
  // Partition 7 does not exist and "melt" is not a known fault; both are refused.
  EXPECT_EQ(disk_fault("sda", "fs-error", 7), -1);
  EXPECT_EQ(disk_fault("sda", "melt"), -1);

  // Unplugged, the disk is gone from the kernel's view; plugged, it is back.
  ASSERT_EQ(disk_unplug("sda"), 0);
  EXPECT_EQ(proc("/proc/partitions").find("sda"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_path("/sys/block/sda")));
  EXPECT_EQ(dev_open("/dev/sda", O_RDONLY), -1);
  // A missing disk gives hdparm status 2, while a failed disk that is still present gives 5 in the
  // table above.
  EXPECT_EQ(sh("hdparm -C /dev/sda"), 2);
  ASSERT_EQ(disk_plug("sda"), 0);
  EXPECT_NE(proc("/proc/partitions").find("sda4"), std::string::npos);
}

TEST_F(DisksTest, PowerStateFollowsStandbyAndWake) {
  // The order of the rows matters, since each one starts from the power state the last one left.
  // Asking with -C after -y still reports standby, so the query itself does not wake the disk, and
  // -S 0 brings it back to active.
  struct Step {
    const char* command;
    const char* want;
  } steps[] = {
      {"hdparm -C /dev/sda", " drive state is:  active/idle [0]\n"},
      {"hdparm -f /dev/sda", "\n/dev/sda:\n"},
      {"hdparm -y /dev/sda", " issuing standby command\n"},
      {"hdparm -C /dev/sda", " drive state is:  standby [1]\n"},
      {"hdparm -S 0 /dev/sda", " setting standby to 0 (off)\n"},
      {"hdparm -C /dev/sda", " drive state is:  active/idle [0]\n"},
  };
  for (const auto& s : steps) {
    std::string out;
    EXPECT_EQ(sh(s.command, &out), 0) << s.command;
    EXPECT_NE(out.find(s.want), std::string::npos) << s.command << ": " << out;
  }
  // The disk layer reads the state as the first integer of the report.
  std::string out;
  // The loop above ended with the disk active, so it is put in standby again. The device name has
  // no digits, which makes the bracketed 1 the first integer.
  sh("hdparm -y /dev/sda");
  sh("hdparm -C /dev/sda", &out);
  EXPECT_EQ(ints(out, 1), std::vector<long>{1});
}

TEST_F(DisksTest, MountedPartitionsAreProtected) {
  // Nothing is really mounted: this line in the root's mount table is what the tools and the
  // partition re-read go by. One mounted partition is enough to block a re-read of the whole disk
  // with EBUSY.
  std::ofstream(root_path("/proc/mounts")) << "/dev/sda2 /mnt/sda2 ext3 rw,noatime 0 0\n";
  std::string out;
  EXPECT_EQ(sh("mke2fs -j /dev/sda2", &out), 1);
  EXPECT_NE(out.find("/dev/sda2 is mounted; will not make a filesystem here!"), std::string::npos);
  EXPECT_EQ(sh("e2fsck -p /dev/sda2", &out), 8);
  EXPECT_NE(out.find("/dev/sda2 is mounted."), std::string::npos);
  int fd = dev_open("/dev/sda", O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(dev_ioctl(fd, BLKRRPART, nullptr, 0), -1);
  EXPECT_EQ(errno, EBUSY);
  dev_close(fd);

  // A read-write mount leaves ext3 not clean until it is unmounted; a
  // power loss in between is found by dumpe2fs and repaired by e2fsck.
  disk_fs_mounted("/dev/sda3", false);
  EXPECT_EQ(sh("dumpe2fs -h /dev/sda3", &out), 0);
  // The first two numbers are the clean and error flags: not clean, yet no errors. Replaying the
  // journal is enough to make it clean, so e2fsck then exits with 0, not the 1 of a repair.
  EXPECT_EQ(ints(out, 4), (std::vector<long>{0, 0, 1, -1}));
  EXPECT_EQ(sh("e2fsck -p /dev/sda3", &out), 0);
  EXPECT_NE(out.find("/dev/sda3: recovering journal"), std::string::npos);
  EXPECT_EQ(sh("dumpe2fs -h /dev/sda3", &out), 0);
  EXPECT_EQ(ints(out, 2), (std::vector<long>{1, 0}));
}

// Free space comes from the partition's capacity and its files, times the
// disk's usage scale.
TEST_F(DisksTest, StatfsAnswersFromTheAccountedSpace) {
  DiskSpec spec;
  spec.bytes = 20000000000ull;
  spec.usage_scale = 1000;
  std::string name;
  ASSERT_EQ(disk_add(spec, &name), 0);
  std::string folder;
  ASSERT_TRUE(shell::resolve_block_device("/dev/" + name + "2", folder));
  // A mount links the mount directory to the partition's folder.
  make_dirs(root_path("/mnt"));
  fs::create_directory_symlink(folder, root_path("/mnt/" + name + "2"));
  struct statvfs before, after;
  ASSERT_EQ(dev_statfs(("/mnt/" + name + "2").c_str(), &before), 0);
  EXPECT_EQ(before.f_bsize, 4096u);
  // Partition 2 of a 20 GB disk is 804 cylinders (6306 MiB), less what
  // the file system itself takes.
  const uint64_t size_mb = uint64_t(before.f_bsize) * (before.f_blocks >> 10) >> 10;
  EXPECT_GT(size_mb, 6200u);
  EXPECT_LT(size_mb, 6306u);
  std::string data(1 << 20, 'x');
  std::ofstream(folder + "/000.kif", std::ios::binary) << data;
  ASSERT_EQ(dev_statfs(("/mnt/" + name + "2/000.kif").c_str(), &after), 0);
  // The 1 MiB file counts 1000 times over: free space falls by 256000 blocks of 4096 bytes, which
  // is 1000 MiB.
  const uint64_t used_mb = (before.f_bfree - after.f_bfree) * 4096 >> 20;
  EXPECT_EQ(used_mb, 1000u);
  // A table cannot describe more than 2 TiB: such a disk comes only blank.
  spec.bytes = 3000000000000ull;
  EXPECT_EQ(disk_add(spec, &name), -1);
  // A refused disk must leave no folder behind, and its name stays available: the blank disk added
  // next becomes sdc.
  EXPECT_FALSE(fs::exists(root_path("/board/disks/sdc")));
  spec.layout = "blank";
  ASSERT_EQ(disk_add(spec, &name), 0);
  EXPECT_NE(proc("/proc/partitions").find(" 2929687500 sdc\n"), std::string::npos);
  // The last disk_add put "sdc" in name, but the mount link made earlier belongs to sdb.
  name = "sdb";
  // Not on a simulated disk: the host answers.
  ASSERT_EQ(dev_statfs("/tmp", &after), 0);
  ASSERT_EQ(disk_fault(name, "fail"), 0);
  EXPECT_EQ(dev_statfs(("/mnt/" + name + "2").c_str(), &after), -1);
  // This path climbs above the root, so it gets an error and not an answer from the host.
  EXPECT_EQ(dev_statfs("/mnt/../..", &after), -1);
}

// No disk command reaches past the root: a path outside it is not a device.
TEST_F(DisksTest, DiskCommandsRefusePathsOutsideTheRoot) {
  // The file lies beside the root and its path begins with the root's own path, so a plain
  // comparison of prefixes would take it for a path inside.
  std::string outside = root_.dir() + "-outside.img";
  { std::ofstream(outside) << std::string(4096, 'k'); }
  // Absolute, climbing and relative paths are tried, along with names that are no device here.
  // "/dev/sda1/../sda" would be a real disk once its dots were folded, and it is refused as well.
  const std::string targets[] = {outside, "/dev/../../" + outside, "../board/disks/sda/disk.img", "/dev/sda1/../sda",
                                 "/dev/hda1", "/etc/passwd"};
  for (const auto& t : targets) {
    for (const char* tool : {"mke2fs -j", "e2fsck -y", "dumpe2fs -h", "tune2fs -c 5", "hdparm -y", "mkswap"}) {
      std::string out;
      EXPECT_NE(sh(std::string(tool) + " " + t, &out), 0) << tool << " " << t;
    }
  }
  // A failing status does not prove that nothing was written first, so the contents are compared
  // too.
  EXPECT_EQ(read_text(outside), std::string(4096, 'k'));
  fs::remove(outside);
}

TEST_F(DisksTest, UsbDisksAndSwap) {
  std::string stick, raw;
  DiskSpec spec;
  spec.kind = "usb";
  spec.bytes = 8000000000ull;
  ASSERT_EQ(disk_add(spec, &stick), 0);
  // With this layout the file system fills the disk and there is no partition table, so the disk
  // is listed without a partition 1. The kind and size carry over from the first stick.
  spec.layout = "whole";
  ASSERT_EQ(disk_add(spec, &raw), 0);
  std::string parts = proc("/proc/partitions");
  EXPECT_NE(parts.find(" " + stick + "1\n"), std::string::npos);
  EXPECT_NE(parts.find(" " + raw + "\n"), std::string::npos);
  EXPECT_EQ(parts.find(" " + raw + "1\n"), std::string::npos);
  // USB hosts come after the two SATA hosts.
  EXPECT_TRUE(fs::is_directory(root_path("/sys/block/" + stick + "/device/scsi_device:2:0:0:0")));
  // A SCSI model field is 16 characters wide, so the 14-character name is followed by two spaces.
  EXPECT_EQ(proc("/sys/block/" + stick + "/device/model"), "USB Flash Disk  \n");
  BlockInfo info;
  ASSERT_TRUE(disk_block_info("/dev/" + raw, info));
  EXPECT_EQ(info.fs, "vfat");
  ASSERT_TRUE(disk_block_info("/dev/" + stick + "1", info));
  EXPECT_EQ(info.fs, "vfat");

  std::string out;
  ASSERT_EQ(sh("mkswap /dev/sda1 > /dev/null"), 0);
  ASSERT_EQ(disk_swapon("/dev/sda1"), 0);
  // Partition 2 holds a file system and was never given a swap header, so it cannot be used as
  // swap.
  EXPECT_EQ(disk_swapon("/dev/sda2"), -1);
  ASSERT_EQ(sh("free", &out), 0);
  // The partition's 104422 KiB less the 4 KiB page that holds the swap header.
  EXPECT_NE(out.find("Swap:       104418"), std::string::npos) << out;
  // Active swap blocks formatting just as a mount does. After swapoff the same partition can be
  // formatted again.
  EXPECT_EQ(sh("mke2fs -j /dev/sda1", &out), 1);
  ASSERT_EQ(disk_swapoff("/dev/sda1"), 0);
  EXPECT_EQ(sh("mke2fs -q -j -b 4096 -i 1000000 /dev/sda1"), 0);
}

}  // namespace
