// The disk tools of the board as shell commands on the simulated disks.
// Their reports follow the real tools' layout (e2fsprogs 1.47, hdparm,
// busybox free), with three additions that the recorder's disk layer reads:
//   hdparm -C   the state is followed by its number: "active/idle [0]",
//               "standby [1]";
//   hdparm -I   alone, the report is " model, serial, firmware" (no line end);
//   dumpe2fs -h the report starts with "Filesystem state flags:" and the
//               numbers clean, errors, mount count, maximum mount count,
//               check interval and last check.
// A device that is not one of the simulated disks is refused as missing;
// no command touches a file outside the root.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "board/disks.h"
#include "board/disks_state.h"
#include "board/power_cut.h"
#include "shell/blockdev.h"
#include "shell/interp.h"

namespace kiv::board {

using namespace disks;
using shell::Argv;
using shell::Io;

namespace {

constexpr const char* kE2fsVersion = "1.47.0 (5-Feb-2023)";

// The result is cut at 511 characters, so long texts such as e2fsck's pass list are joined as
// strings instead. Strings have to be passed as c_str().
std::string fmt(const char* f, auto... args) {
  char buf[512];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// An unformatted partition and one that holds swap both fail this test.
bool is_ext(const Part& p) { return p.fs.type == "ext2" || p.fs.type == "ext3"; }

// A device argument resolved to its disk and partition, under the lock.
struct Target {
  // Declared first, so it is taken before the disk is loaded and released after everything else is
  // gone. A command's check, change and save therefore run under one lock.
  Lock lock;
  Disk disk;
  // Points into `disk`, so a Target must not be copied or moved. Edits made through it reach the
  // stored disk only by save_target.
  Part* part = nullptr;
  std::string dev;
};

enum class Open { Ok, Missing, Io, ReadOnly };

// `whole`: the whole disk may be named even when it holds a partition table.
Open open_target(const std::string& dev, Target& t, bool write, bool whole = false) {
  std::string name;
  int n = 0;
  t.dev = dev;
  // The order of the checks decides the message: an absent disk is Missing, a failed one is Io
  // whatever partition was named, and ReadOnly comes last.
  if (!parse_device(dev, name, n) || !load(name, t.disk) || !t.disk.present) return Open::Missing;
  if (t.disk.failed) return Open::Io;
  t.part = t.disk.part(n);
  // With `whole`, Ok can leave `part` null, so such callers must test it before use.
  if (!t.part && !(whole && n == 0)) return Open::Missing;
  if (write && t.disk.readonly) return Open::ReadOnly;
  return Open::Ok;
}

const char* open_error(Open o) {
  switch (o) {
    case Open::Missing: return "No such file or directory";
    case Open::Io: return "Input/output error";
    case Open::ReadOnly: return "Read-only file system";
    default: return "";
  }
}

// The commands here write a disk back through this one call, so that a save always comes with the
// refresh of the kernel's view.
void save_target(Target& t) {
  save(t.disk);
  refresh_kernel_view();
}

// "-b 4096" or "-b4096".
bool option_value(const Argv& a, size_t& i, std::string& val) {
  // "-b4096" carries its value in the same word. For "-b 4096" `i` moves on to the value, so the
  // caller's loop does not take it for the device.
  if (a[i].size() > 2) {
    val = a[i].substr(2);
    return true;
  }
  if (i + 1 >= a.size()) return false;
  val = a[++i];
  return true;
}

// --- mke2fs -----------------------------------------------------------------

int cmd_mke2fs(const Argv& a, Io& io) {
  // The banner goes to the error output, and before the options are read, so -q does not silence
  // it.
  io.err += fmt("mke2fs %s\n", kE2fsVersion);
  std::string dev, type = "ext2", label, val;
  // Without options: 4096-byte blocks, one inode for every 16384 bytes and 5 percent reserved.
  uint32_t bs = 4096, ratio = 16384;
  int reserved = 5;
  bool quiet = false;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w.empty() || w[0] != '-') {
      // The first plain word is the device; later ones are ignored.
      if (dev.empty()) dev = w;
      continue;
    }
    char o = w.size() > 1 ? w[1] : 0;
    if (o == 'j') type = "ext3";
    else if (o == 'q') quiet = true;
    else if (o == 'F') continue;
    else if (o == 'b' || o == 'i' || o == 'm' || o == 't' || o == 'L' || o == 'T' || o == 'E' || o == 'O') {
      // -T, -E and -O go through here too: their value is consumed so that it is not mistaken for
      // the device, but nothing uses it.
      if (!option_value(a, i, val)) {
        io.err += "mke2fs: option requires an argument\n";
        return 1;
      }
      // atoi gives 0 for text that is not a number. The range check below refuses 0 as a block
      // size or ratio but accepts it as the reserved share.
      if (o == 'b') bs = uint32_t(std::atoi(val.c_str()));
      else if (o == 'i') ratio = uint32_t(std::atoi(val.c_str()));
      else if (o == 'm') reserved = std::atoi(val.c_str());
      else if (o == 't') type = val;
      else if (o == 'L') label = val.substr(0, 16);
    } else {
      io.err += "mke2fs: invalid option -- '" + std::string(1, o) + "'\n";
      return 1;
    }
  }
  if (dev.empty()) {
    io.err += "Usage: mke2fs [-c|-l filename] [-b block-size] [-i bytes-per-inode] [-j] [-m reserved-ratio] device\n";
    return 1;
  }
  // -j and -t set the same variable, so the later one on the line wins.
  if (type != "ext2" && type != "ext3") {
    io.err += "mke2fs: invalid file system type " + type + "\n";
    return 1;
  }
  // A ratio below the block size would ask for more than one inode per block: "-b 4096 -i 1024" is
  // refused. A negative ratio has become a huge unsigned number and fails the upper limit.
  if ((bs != 1024 && bs != 2048 && bs != 4096) || ratio < bs || ratio > 67108864 || reserved < 0 || reserved > 50) {
    io.err += "mke2fs: invalid parameter\n";
    return 1;
  }
  Target t;
  // Opened for writing, so a read-only disk is refused, and without `whole`, so a disk with a
  // partition table cannot be formatted by its own name.
  Open o = open_target(dev, t, true);
  if (o != Open::Ok) {
    io.err += fmt("mke2fs: %s while trying to determine filesystem size\n", open_error(o));
    return 1;
  }
  if (device_mounted(dev)) {
    io.err += dev + " is mounted; will not make a filesystem here!\n";
    return 1;
  }
  if (t.part->fs.swap_on) {
    io.err += dev + " is apparently in use by the system; will not make a filesystem here!\n";
    return 1;
  }
  // Asked after all refusals and before make_fs, so when the power goes this command returns
  // without having changed or saved the disk.
  if (power_cut_before_mkfs(t.disk.name, t.part->number)) {
    io.err += "mke2fs: the power went\n";
    return 1;
  }
  make_fs(t.disk, *t.part, type, bs, ratio, reserved, label);
  save_target(t);
  if (quiet) return 0;
  // Read back from the new file system, so the report shows what was really laid out.
  ExtGeometry g = ext_geometry(*t.part);
  io.out += fmt("Creating filesystem with %" PRIu64 " %uk blocks and %" PRIu64 " inodes\n", g.blocks, bs / 1024,
                g.inodes);
  io.out += "Filesystem UUID: " + t.part->fs.uuid + "\n";
  io.out += "Superblock backups stored on blocks: \n\t";
  bool first = true;
  // Backups sit in group 1 and in groups that are a power of 3, 5 or 7, the sparse_super layout:
  // 1, 3, 5, 7, 9, 25, 27, 49 and so on. With 32768 blocks per group the list starts 32768, 98304,
  // 163840, 229376, 294912.
  for (uint32_t grp = 1; grp < g.groups; ++grp) {
    bool backup = grp == 1;
    for (uint32_t base : {3u, 5u, 7u})
      for (uint64_t v = base; v <= grp; v *= base)
        if (v == grp) backup = true;
    if (!backup) continue;
    // Widened before the multiplication, because the block number of a late group can pass 32
    // bits.
    io.out += (first ? "" : ", ") + std::to_string(uint64_t(grp) * g.blocks_per_group);
    first = false;
  }
  io.out += "\n\nAllocating group tables: done                            \n";
  io.out += "Writing inode tables: done                            \n";
  if (type == "ext3") io.out += fmt("Creating journal (%u blocks): done\n", g.journal_blocks);
  io.out += "Writing superblocks and filesystem accounting information: done\n\n";
  return 0;
}

// --- dumpe2fs / tune2fs -l ----------------------------------------------------

std::string superblock_report(Target& t) {
  const Part& p = *t.part;
  const Fs& f = p.fs;
  ExtGeometry g = ext_geometry(p);
  Usage u = usage(t.disk, p);
  // The block and file sums here are the same as in e2fsck's summary and have to change together
  // with it.
  const uint64_t used = g.overhead + u.blocks + 1;
  // Inodes 1 to 10 are reserved, which is why the report gives 11 as the first inode.
  const uint64_t files = 10 + u.files;
  std::string r;
  r += fmt("Filesystem state flags:   clean=%d errors=%d mount_count=%d max_mount_count=%d check_interval=%" PRId64
           " last_checked=%" PRId64 "\n",
           f.clean ? 1 : 0, f.errors ? 1 : 0, f.mount_count, f.max_mount_count, f.check_interval, f.last_check);
  r += fmt("Filesystem volume name:   %s\n", f.label.empty() ? "<none>" : f.label.c_str());
  r += "Last mounted on:          <not available>\n";
  r += "Filesystem UUID:          " + f.uuid + "\n";
  r += "Filesystem magic number:  0xEF53\n";
  r += "Filesystem revision #:    1 (dynamic)\n";
  r += std::string("Filesystem features:      ") + (f.type == "ext3" ? "has_journal " : "") +
       "ext_attr resize_inode dir_index filetype sparse_super large_file\n";
  r += "Filesystem flags:         signed_directory_hash \n";
  r += "Default mount options:    user_xattr acl\n";
  // The two flags are independent, so "clean with errors" is a possible state.
  std::string state = f.clean ? "clean" : "not clean";
  if (f.errors) state += " with errors";
  r += "Filesystem state:         " + state + "\n";
  r += "Errors behavior:          Continue\n";
  r += "Filesystem OS type:       Linux\n";
  r += fmt("Inode count:              %" PRIu64 "\n", g.inodes);
  r += fmt("Block count:              %" PRIu64 "\n", g.blocks);
  r += fmt("Reserved block count:     %" PRIu64 "\n", g.reserved);
  r += fmt("Overhead clusters:        %" PRIu64 "\n", g.overhead);
  // The numbers are unsigned: without the test, a file system filled past its size would show a
  // huge free count instead of 0.
  r += fmt("Free blocks:              %" PRIu64 "\n", g.blocks > used ? g.blocks - used : 0);
  r += fmt("Free inodes:              %" PRIu64 "\n", g.inodes > files ? g.inodes - files : 0);
  // With 1 KiB blocks, block 0 is left to the boot sector and the superblock lies in block 1;
  // larger blocks hold both in block 0.
  r += fmt("First block:              %d\n", f.block_size == 1024 ? 1 : 0);
  r += fmt("Block size:               %u\n", f.block_size);
  r += fmt("Fragment size:            %u\n", f.block_size);
  r += fmt("Reserved GDT blocks:      %u\n", g.reserved_gdt);
  r += fmt("Blocks per group:         %u\n", g.blocks_per_group);
  r += fmt("Fragments per group:      %u\n", g.blocks_per_group);
  r += fmt("Inodes per group:         %u\n", g.inodes_per_group);
  r += fmt("Inode blocks per group:   %u\n", g.inode_blocks_per_group);
  r += "Filesystem created:       " + format_time(f.created) + "\n";
  r += "Last mount time:          " + format_time(f.last_mount) + "\n";
  r += "Last write time:          " + format_time(f.last_write) + "\n";
  r += fmt("Mount count:              %d\n", f.mount_count);
  r += fmt("Maximum mount count:      %d\n", f.max_mount_count);
  r += "Last checked:             " + format_time(f.last_check) + "\n";
  // Whole days only: 15552000 seconds print as "180 days", and anything under a day as "0 days".
  r += fmt("Check interval:           %" PRId64 " (%s)\n", f.check_interval,
           f.check_interval == 0 ? "<none>" : (std::to_string(f.check_interval / 86400) + " days").c_str());
  r += "Reserved blocks uid:      0 (user root)\n";
  r += "Reserved blocks gid:      0 (group root)\n";
  r += "First inode:              11\n";
  r += fmt("Inode size:\t          %u\n", g.inode_size);
  r += "Required extra isize:     32\n";
  r += "Desired extra isize:      32\n";
  if (f.type == "ext3") r += "Journal inode:            8\n";
  r += "Default directory hash:   half_md4\n";
  if (f.type == "ext3") {
    r += "Journal backup:           inode blocks\n";
    r += "Journal features:         (none)\n";
    // Blocks times KiB per block, then to MiB: 4096 blocks of 4096 bytes are 4096 * 4 / 1024 =
    // 16M.
    r += fmt("Total journal size:       %uM\n", g.journal_blocks * (f.block_size / 1024) / 1024);
    r += fmt("Total journal blocks:     %u\n", g.journal_blocks);
    r += fmt("Max transaction length:   %u\n", g.journal_blocks);
    r += "Fast commit length:       0\n";
    r += "Journal sequence:         0x00000001\n";
    r += "Journal start:            0\n";
  }
  return r;
}

// Opens an ext file system for reading its superblock; on failure the
// report says why, as the tools do.
bool open_ext(const std::string& tool, const std::string& dev, Target& t, bool write, Io& io) {
  Open o = open_target(dev, t, write);
  // The type can be tested only after Ok, since otherwise `part` may be null.
  if (o == Open::Ok && !is_ext(*t.part)) {
    io.err += tool + ": Bad magic number in super-block while trying to open " + dev + "\n";
    io.err += "Couldn't find valid filesystem superblock.\n";
    return false;
  }
  if (o != Open::Ok) {
    io.err += tool + ": " + open_error(o) + " while trying to open " + dev + "\n";
    io.err += "Couldn't find valid filesystem superblock.\n";
    return false;
  }
  return true;
}

// No version banner: the report's first numbers are the state flags.
int cmd_dumpe2fs(const Argv& a, Io& io) {
  std::string dev;
  // The last plain word is taken, so in "-o superblock=1 /dev/sda1" the option's value is replaced
  // by the device. The options themselves are ignored.
  for (size_t i = 1; i < a.size(); ++i)
    if (!a[i].empty() && a[i][0] != '-') dev = a[i];
  if (dev.empty()) {
    io.err += "Usage: dumpe2fs [-bfghimxV] [-o superblock=<num>] [-o blocksize=<num>] device\n";
    return 1;
  }
  Target t;
  if (!open_ext("dumpe2fs", dev, t, false, io)) return 1;
  io.out += superblock_report(t);
  io.out += "\n";
  return 0;
}

int cmd_tune2fs(const Argv& a, Io& io) {
  // Goes to the normal output, so with -l the state flags are on the second line, not the first as
  // in dumpe2fs.
  io.out += fmt("tune2fs %s\n", kE2fsVersion);
  std::string dev, val;
  bool set_c = false, set_i = false, list = false, set_L = false;
  int max_mounts = 0;
  int64_t interval = 0;
  std::string label;
  // All options are parsed before the disk is opened, so a bad one leaves the file system
  // unchanged even when valid ones came before it.
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w.empty() || w[0] != '-') {
      dev = w;
      continue;
    }
    char o = w.size() > 1 ? w[1] : 0;
    if (o == 'l') {
      list = true;
    } else if (o == 'c' || o == 'i' || o == 'L') {
      if (!option_value(a, i, val)) {
        io.err += "tune2fs: option requires an argument\n";
        return 1;
      }
      if (o == 'c') {
        set_c = true;
        max_mounts = std::atoi(val.c_str());
        if (max_mounts < -1 || max_mounts > 16000) {
          io.err += "tune2fs: bad mounts count - " + val + "\n";
          return 1;
        }
      } else if (o == 'i') {
        set_i = true;
        char* end = nullptr;
        interval = std::strtoll(val.c_str(), &end, 10);
        // The character after the digits is the unit, with days as the default and for unknown
        // letters. A month counts 30 days: "6m" is 15552000 seconds, "2w" is 1209600.
        char unit = end && *end ? *end : 'd';
        interval *= unit == 'm' ? 86400 * 30 : unit == 'w' ? 86400 * 7 : unit == 's' ? 1 : 86400;
        if (interval < 0) {
          io.err += "tune2fs: bad interval - " + val + "\n";
          return 1;
        }
      } else {
        set_L = true;
        label = val.substr(0, 16);
      }
    } else {
      io.err += "tune2fs: invalid option -- '" + std::string(1, o) + "'\n";
      return 1;
    }
  }
  if (dev.empty()) {
    io.err += "Usage: tune2fs [-c max_mounts_count] [-i interval[d|m|w]] [-l] [-L volume_label] device\n";
    return 1;
  }
  Target t;
  // Write access is asked for only when something is to change, so -l alone also works on a
  // read-only disk.
  bool changes = set_c || set_i || set_L;
  if (!open_ext("tune2fs", dev, t, changes, io)) return 1;
  Fs& f = t.part->fs;
  if (set_c) {
    // Both 0 and -1 switch the limit off; they are stored as -1, which e2fsck's test for a
    // positive limit passes over.
    f.max_mount_count = max_mounts == 0 ? -1 : max_mounts;
    io.out += fmt("Setting maximal mount count to %d\n", f.max_mount_count);
  }
  if (set_i) {
    f.check_interval = interval;
    io.out += fmt("Setting interval between checks to %" PRId64 " seconds\n", interval);
  }
  if (set_L) f.label = label;
  if (changes) save_target(t);
  // Comes after the changes, so the list shows the new values.
  if (list) io.out += superblock_report(t);
  return 0;
}

// --- e2fsck ------------------------------------------------------------------

int cmd_e2fsck(const Argv& a, Io& io) {
  // The exit status follows the real tool: 0 no errors, 1 errors corrected, 4 errors left, 8 the
  // check could not run, 16 wrong usage.
  bool preen = false, yes = false, no = false, force = false;
  std::string dev;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w.empty() || w[0] != '-') {
      dev = w;
      continue;
    }
    // Letters may share one word, so "-fy" sets both force and yes.
    for (char c : w.substr(1)) {
      if (c == 'p' || c == 'a') preen = true;
      else if (c == 'y') yes = true;
      else if (c == 'n') no = true;
      else if (c == 'f') force = true;
      else if (c != 'v' && c != 't') {
        io.err += "e2fsck: invalid option -- '" + std::string(1, c) + "'\n";
        return 16;
      }
    }
  }
  // -p (or -a), -y and -n exclude each other; -p together with -a is one choice and passes.
  if (dev.empty() || int(preen) + int(yes) + int(no) > 1) {
    io.err += "Usage: e2fsck [-panyrcdfktvDFV] device\n";
    return 16;
  }
  Target t;
  // Only -n opens without write access, so it is the one mode that gets past a read-only disk.
  Open o = open_target(dev, t, !no);
  if (o != Open::Ok) {
    io.err += fmt("e2fsck: %s while trying to open %s\n", open_error(o), dev.c_str());
    if (o == Open::Missing) io.err += "Possibly non-existent device?\n";
    return 8;
  }
  if (!is_ext(*t.part)) {
    io.err += "e2fsck: Bad magic number in super-block while trying to open " + dev + "\n\n";
    io.err += "The superblock could not be read or does not describe a valid ext2/ext3/ext4\nfilesystem.\n";
    return 8;
  }
  // For the same reason -n may look at a mounted file system, while the other modes would change
  // it under its user.
  if (device_mounted(dev) && !no) {
    io.err += dev + " is mounted.\ne2fsck: Cannot continue, aborting.\n\n\n";
    return 8;
  }
  Fs& f = t.part->fs;
  ExtGeometry g = ext_geometry(*t.part);
  Usage u = usage(t.disk, *t.part);
  // The counts are taken once, before any repair; that holds because repairs here touch only
  // flags, the mount count and the check time.
  auto summary = [&](bool clean_word) {
    return fmt("%s: %s%" PRIu64 "/%" PRIu64 " files%s, %" PRIu64 "/%" PRIu64 " blocks\n", dev.c_str(),
               clean_word ? "clean, " : "", 10 + u.files, g.inodes, clean_word ? "" : " (0.0% non-contiguous)",
               g.overhead + u.blocks + 1, g.blocks);
  };
  const char* passes =
      "Pass 1: Checking inodes, blocks, and sizes\nPass 2: Checking directory structure\n"
      "Pass 3: Checking directory connectivity\nPass 4: Checking reference counts\n"
      "Pass 5: Checking group summary information\n";
  // Only ext3 has a journal to replay. The replay ends the unclean state but leaves the errors
  // flag, which is handled next.
  if (!f.clean && f.type == "ext3" && !no) {
    io.out += dev + ": recovering journal\n";
    f.clean = true;
  }
  // A limit of 20 forces the check from the 20th mount on, not at 19. Zero or a negative limit
  // turns it off.
  const bool over_mounts = f.max_mount_count > 0 && f.mount_count >= f.max_mount_count;
  if (f.errors) {
    io.out += dev + " contains a file system with errors, check forced.\n";
    // Neither mode repairs this error: -p asks for a manual run and -n only reports, so both end
    // with status 4 and the flag still set.
    if (preen || no) {
      io.out += dev + ": Inode 12, i_blocks is 8, should be 0.  \n\n";
      if (preen) io.out += dev + ": UNEXPECTED INCONSISTENCY; RUN fsck MANUALLY.\n\t(i.e., without -a or -p options)\n";
      else io.out += std::string(passes) + "\n" + dev + ": ********** WARNING: Filesystem still has errors **********\n\n" + summary(false);
      // Keeps the journal recovery that may have been done above under -p.
      save_target(t);
      return 4;
    }
    // Reached with -y, but also with no mode at all: there is no prompt, so the question counts as
    // answered yes.
    io.out += std::string(passes) + "Inode 12, i_blocks is 8, should be 0.  Fix? yes\n\n";
    io.out += "\n" + dev + ": ***** FILE SYSTEM WAS MODIFIED *****\n" + summary(false);
    f.errors = false;
    f.mount_count = 0;
    f.last_check = clk::now();
    save_target(t);
    return 1;
  }
  // The quick way out, also for -p: nothing forces a check, so the mount count and the time of the
  // last check stay as they are.
  if (!force && !over_mounts && !yes && !no) {
    io.out += summary(true);
    save_target(t);
    return 0;
  }
  if (over_mounts)
    io.out += fmt("%s has been mounted %d times without being checked, check forced.\n", dev.c_str(), f.mount_count);
  // -p prints the summary without the list of passes.
  if (!preen) io.out += passes;
  io.out += summary(false);
  // A completed check starts the mount count afresh; -n has to leave it alone.
  if (!no) {
    f.mount_count = 0;
    f.last_check = clk::now();
  }
  save_target(t);
  return 0;
}

// --- hdparm ------------------------------------------------------------------

int cmd_hdparm(const Argv& a, Io& io) {
  // Flags are collected first and then run in their order on every device named. `value` has a
  // meaning for S only.
  struct Flag {
    char c;
    int value;
  };
  std::vector<Flag> flags;
  std::vector<std::string> devs;
  for (size_t i = 1; i < a.size(); ++i) {
    const std::string& w = a[i];
    if (w.empty() || w[0] != '-') {
      devs.push_back(w);
      continue;
    }
    for (size_t k = 1; k < w.size(); ++k) {
      char c = w[k];
      if (c == 'S') {
        // The rest of the word or else the next word is the value, so "-S120" and "-S 120" are the
        // same, and no further letters are read from this word. With no value at all the timeout
        // becomes 0, which is off.
        std::string val = w.substr(k + 1);
        if (val.empty() && i + 1 < a.size()) val = a[++i];
        flags.push_back({c, std::atoi(val.c_str())});
        break;
      }
      // An unknown letter ends the command before the first device is opened.
      if (std::strchr("CgIyYfF", c) == nullptr) {
        io.err += "hdparm: invalid flag -" + std::string(1, c) + "\n";
        return 22;
      }
      flags.push_back({c, 0});
    }
  }
  if (devs.empty()) {
    io.err += "hdparm - get/set hard disk parameters\nUsage:  hdparm  [options] [device ...]\n";
    return 1;
  }
  // A device in trouble does not stop the others; the status is that of the last one that failed.
  int status = 0;
  for (const auto& dev : devs) {
    // Made anew for each device, so the lock is released before the next disk is opened.
    Target t;
    // Opened without write access, so the drive's power state can be changed on a read-only disk.
    // `whole` allows a partitioned disk by name, so `part` may be null below.
    Open o = open_target(dev, t, false, true);
    if (o == Open::Missing) {
      io.err += dev + ": No such file or directory\n";
      status = 2;
      continue;
    }
    // The identity report is the identity alone, so that its first three
    // comma-separated fields are model, serial number and firmware.
    const bool identity_only = flags.size() == 1 && flags[0].c == 'I';
    if (!identity_only) io.out += "\n" + dev + ":\n";
    Disk& d = t.disk;
    bool changed = false;
    for (const auto& fl : flags) {
      // Tested for each flag, so a failed disk gives one error line per command asked for.
      if (o == Open::Io) {
        const char* what = fl.c == 'C' ? "check" : fl.c == 'I' ? "identify" : fl.c == 'g' ? "getgeo" : "command";
        io.err += fmt(" HDIO_DRIVE_CMD(%s) failed: Input/output error\n", what);
        status = 5;
        continue;
      }
      switch (fl.c) {
        case 'C':
          io.out += d.standby ? " drive state is:  standby [1]\n" : " drive state is:  active/idle [0]\n";
          break;
        case 'g':
          // A partition shows its own length and start; the whole disk shows all its sectors and
          // start 0.
          io.out += fmt(" geometry      = %" PRIu64 "/%d/%d, sectors = %" PRIu64 ", start = %" PRIu64 "\n",
                        d.cylinders(), d.heads, d.spt, t.part && t.part->number ? t.part->count : d.sectors,
                        t.part && t.part->number ? t.part->first : uint64_t(0));
          break;
        case 'I':
          io.out += " " + d.model + ", " + d.serial + ", " + d.firmware + (identity_only ? "" : "\n");
          break;
        case 'y':
        case 'Y':
          io.out += fl.c == 'y' ? " issuing standby command\n" : " issuing sleep command\n";
          // Standby and sleep share one state, so -C reports "standby [1]" after either. It is set
          // at once, so "-yC" already shows it.
          d.standby = true;
          changed = true;
          break;
        case 'S':
          io.out += fmt(" setting standby to %d (%s)\n", fl.value, fl.value == 0 ? "off" : "on");
          d.standby_timeout = fl.value;
          d.standby = false;  // the command spins the drive up
          changed = true;
          break;
        case 'f':
          break;
        case 'F':
          io.out += " flushing drive write cache\n";
          break;
      }
    }
    // Saved once after all flags, and not at all when they only asked for information.
    if (changed) save_target(t);
  }
  return status;
}

// --- mkswap and free ---------------------------------------------------------

int cmd_mkswap(const Argv& a, Io& io) {
  std::string dev;
  for (size_t i = 1; i < a.size(); ++i)
    if (!a[i].empty() && a[i][0] != '-') dev = a[i];
  if (dev.empty()) {
    io.err += "Usage: mkswap [options] device [size]\n";
    return 1;
  }
  Target t;
  Open o = open_target(dev, t, true);
  if (o != Open::Ok) {
    io.err += fmt("mkswap: cannot open %s: %s\n", dev.c_str(), open_error(o));
    return 1;
  }
  // Must come before make_fs, which would replace a file system or swap area still in use.
  if (device_mounted(dev) || t.part->fs.swap_on) {
    io.err += "mkswap: " + dev + ": contains a mounted filesystem or active swap\n";
    return 1;
  }
  make_fs(t.disk, *t.part, "swap", 4096, 1000000, 0, "");
  save_target(t);
  // Sectors of 512 bytes make count / 2 KiB, less 4 KiB for the swap header: 2048000 sectors give
  // 1023996 KiB. cmd_free uses the same sum, so the two reports agree.
  const uint64_t kib = t.part->count / 2 - 4;
  io.out += fmt("Setting up swapspace version 1, size = %" PRIu64 " KiB (%" PRIu64 " bytes)\n", kib, kib * 1024);
  io.out += "no label, UUID=" + t.part->fs.uuid + "\n";
  return 0;
}

int cmd_free(const Argv&, Io& io) {
  uint64_t swap_kib = 0;
  {
    // The inner block holds the lock only while the disks are read, not while the table is
    // printed.
    Lock lk;
    for (const auto& n : names()) {
      Disk d;
      // A disk that cannot be loaded is left out of the sum.
      if (!load(n, d)) continue;
      for (const auto& p : d.parts)
        if (p.fs.swap_on) swap_kib += p.count / 2 - 4;
    }
  }
  // The memory figures are fixed and leave 47248 KiB free; only swap follows the disks, and it is
  // shown as entirely unused. With 1023996 KiB of swap the last line reads 1150208 total and
  // 1071244 free.
  const uint64_t total = 126212, used = 78964, free_kib = total - used;
  io.out += "             total       used       free     shared    buffers\n";
  io.out += fmt("Mem:   %11" PRIu64 "%11" PRIu64 "%11" PRIu64 "%11d%11d\n", total, used, free_kib, 0, 4212);
  io.out += fmt("Swap:  %11" PRIu64 "%11d%11" PRIu64 "\n", swap_kib, 0, swap_kib);
  io.out += fmt("Total: %11" PRIu64 "%11" PRIu64 "%11" PRIu64 "\n", total + swap_kib, used, free_kib + swap_kib);
  return 0;
}

}  // namespace

void install_disk_commands() {
  shell::register_command("mke2fs", cmd_mke2fs);
  shell::register_command("mkfs.ext3", [](const Argv& a, Io& io) {
    Argv b = a;
    // Placed right after the command's name, ahead of the caller's options, so a later -t still
    // overrides it.
    b.insert(b.begin() + 1, "-j");
    return cmd_mke2fs(b, io);
  });
  shell::register_command("e2fsck", cmd_e2fsck);
  // The same function under a second name, so its messages say e2fsck here too.
  shell::register_command("fsck.ext3", cmd_e2fsck);
  shell::register_command("dumpe2fs", cmd_dumpe2fs);
  shell::register_command("tune2fs", cmd_tune2fs);
  shell::register_command("hdparm", cmd_hdparm);
  shell::register_command("mkswap", cmd_mkswap);
  shell::register_command("free", cmd_free);
  shell::set_block_resolver(resolve_block);
}

}  // namespace kiv::board
