// hdtool: the recording disks and the record index of a board root from the
// command line, for maintenance and for end-to-end tests. It runs on the
// root named by KIV_ROOT and reaches its disk tools through the root's tools
// server (which runs beside the recorder, or alone for a stopped root).
//
// list and index only look: they never mount, check, repair or write
// anything, so they are safe while the recorder records. The commands that
// change a root take the root's lock and are refused while its recorder
// runs (see usage() for the list).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/root_lock.h"
#include "board/disks.h"
#include "core/tools_client.h"
#include "media/hd.h"
#include "media/rec_index.h"
#include "shell/interp.h"

using namespace kiv;
using namespace kiv::media;

namespace {

constexpr const char* kUsage =
    "usage: hdtool COMMAND   (on the root named by KIV_ROOT, through its tools server)\n"
    "\n"
    "Looking (writes nothing; safe while the recorder records):\n"
    "  list                 the disks, their partitions, file-system states and space\n"
    "  index                rec.log and disk.log of every disk: each recording, the\n"
    "                       files being written (or left open by a power loss), and\n"
    "                       where recordings go\n"
    "\n"
    "Changing the root (refused while its recorder runs; stop it first):\n"
    "  check                checks the disks as the recorder does at start: file\n"
    "                       systems that need it are checked and repaired\n"
    "  repair               loads the record index as the recorder does at start:\n"
    "                       files left open by a power loss are completed, the index\n"
    "                       is rebuilt, and where recordings go is chosen\n"
    "  delete               as repair, then deletes the oldest recordings until the\n"
    "                       partition that receives recordings has room\n"
    "  format DISK [swap]   writes the standard partition table, makes the file\n"
    "                       systems and empty index files (DISK as list numbers it;\n"
    "                       every recording on it is lost)\n"
    "  standby DISK | wake DISK\n"
    "\n"
    "A stopped root has no tools server: start one alone for these commands,\n"
    "  KIV_ROOT=... build/release/platform/tools_server/kiv_tools_server &\n";

int usage(bool asked) {
  std::fputs(kUsage, asked ? stdout : stderr);
  return asked ? 0 : 2;
}

bool changes_root(const std::string& cmd) { return cmd != "list" && cmd != "index"; }

// The disk layer's own report while it finds the disks (devices, power
// states, geometry) is its debugging: the tool prints what it found instead.
// A look at the file systems is quiet too; a check says what it does.
template <class F>
auto quietly(F&& f) {
  con_set_sink([](std::string_view) {});
  auto r = f();
  con_reset_sink();
  return r;
}

// hd_init and partition_init (or, only looking, partition_inspect) of every
// disk. 0; 1 when the root has no disk ("no disks" printed); else the code.
int find_disks(HdAccess access) {
  const int r = quietly([&] { return hd_init(access); });
  if (r != 0 || hd_count() == 0) {
    if (r == 0 || r == HD_ERR_NO_DISK) {
      std::printf("no disks\n");
      return 1;
    }
    std::printf("the disks cannot be read (error %d)\n", r);
    return r;
  }
  for (int d = 0; d < hd_count(); ++d) {
    if (access == HdAccess::Use)
      partition_init(d);
    else
      quietly([&] { return partition_inspect(d); });
  }
  return 0;
}

// Sizes with their unit: MB up to 10 GB, then GB.
std::string mb_text(uint64_t mb) {
  char b[32];
  if (mb < 10240)
    std::snprintf(b, sizeof b, "%llu MB", (unsigned long long)mb);
  else
    std::snprintf(b, sizeof b, "%.1f GB", double(mb) / 1024);
  return b;
}

std::string bytes_text(long long bytes) {
  char b[32];
  if (bytes < 1024)
    std::snprintf(b, sizeof b, "%lld bytes", bytes);
  else if (bytes < (1 << 20))
    std::snprintf(b, sizeof b, "%.1f KB", double(bytes) / 1024);
  else
    std::snprintf(b, sizeof b, "%.1f MB", double(bytes) / (1 << 20));
  return b;
}

// Local date and time; the end of a span on the same day as its start shows
// the time alone.
std::string when(time_t t, time_t same_day_as = 0) {
  std::tm tm{}, ref{};
  localtime_r(&t, &tm);
  char b[40];
  if (same_day_as != 0 && localtime_r(&same_day_as, &ref) && ref.tm_year == tm.tm_year && ref.tm_yday == tm.tm_yday)
    std::strftime(b, sizeof b, "%H:%M:%S", &tm);
  else
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S", &tm);
  return b;
}

const char* fs_state_text(uint32_t state) {
  if (state == FS_STATUS_GOOD) return "good";
  if (state == FS_STATUS_ERROR) return "damaged";
  if (state == FS_STATUS_SHOULD_FSCK) return "has errors, to be checked";
  return "unknown state";
}

// "model,serial,firmware" as a reader would have it.
std::string identity_text(const char* identity) {
  const std::string id = identity;
  const size_t a = id.find(','), b = a == std::string::npos ? a : id.find(',', a + 1);
  if (b == std::string::npos) return id;
  return id.substr(0, a) + " (serial " + id.substr(a + 1, b - a - 1) + ", firmware " + id.substr(b + 1) + ")";
}

// A disk that did not answer the look (failed or pulled), or that the
// recorder has not numbered (`number` -1): its line. True when it is one.
bool print_silent_disk(int number, const hd_info_t* hd) {
  if (number < 0) {
    std::printf("disk - %s: plugged in since the recorder started: numbered at its next start\n", hd->dev_path);
    return true;
  }
  if (hd->init_error == 0) return false;
  std::printf("disk %d %s: does not answer (error %d): failed or pulled, nothing on it can be read\n", number,
              hd->dev_path, hd->init_error);
  return true;
}

bool good(int d) {
  hd_info_t* hd = nullptr;
  return hd_info_get(&hd, d) == 0 && rec_disk_usable(hd);
}

// The index part of the record manager's start.
int load_index() {
  rec_index_init();
  int r = find_disks(HdAccess::Use);
  if (r != 0) return r;
  for (int d = 0; d < rec_disk_count(); ++d)
    if (good(d) && rec_log_load_and_reconcile(d) != 0) return -1;
  rec_state_t& st = rec_state();
  if (rec_index_rebuild() != 0) {
    std::printf("--- first use this hd---\n");
    st.curr_hd = 0;
    hd_info_t* hd = nullptr;
    st.curr_partition = hd_info_get(&hd, 0) == 0 ? std::max(1, rec_first_sound_partition(hd)) : 1;
  } else if (rec_choose_disk() != 0) {
    std::printf("harddisk is full \n");
    return -4;
  }
  std::printf("curr_hd=%d, curr_partition=%d\n", st.curr_hd, st.curr_partition);
  return 0;
}

// ---- index: rec.log and disk.log as they are on the disk --------------------------

// Host folder of partition p (0-3) of a disk, mounted or not.
std::string partition_folder(const hd_info_t* hd, int p) {
  board::BlockInfo info;
  if (!board::disk_block_info(hd->dev_path + std::to_string(p + 1), info)) return "";
  return info.folder;
}

bool read_file(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

long long host_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

const char* type_text(int type) {
  static const char* const kNames[] = {"normal", "event", "alarm", "other", "prerecord"};
  return type >= 0 && type < 5 ? kNames[type] : "unknown";
}

// A disk's disk.log, when it is there and sound.
bool read_disk_log(const hd_info_t* hd, disk_log_t& dl) {
  const std::string folder0 = partition_folder(hd, 0);
  std::vector<uint8_t> bytes;
  if (folder0.empty() || !read_file(folder0 + "/disk.log", bytes) || !disk_log_sound(bytes.data(), bytes.size()))
    return false;
  disk_log_decode(bytes.data(), dl);
  return true;
}

// Whether a disk's disk.log names the disk itself as the one that receives
// the recordings: the mount directory of the partition recordings go to is
// one of its own. (A disk.log made fresh names no partition: then its
// number, as the recorder gave it, says.)
bool receives_recordings(const hd_info_t* hd, const disk_log_t& dl, int number) {
  if (dl.not_current != 0) return false;
  if (dl.mount_dir[0] == '\0') return dl.disk == number;
  for (int p = 0; p < kHdPartitions; ++p)
    if (std::strcmp(dl.mount_dir, hd->part[p].mount_dir) == 0) return true;
  return false;
}

// The numbers the disks go by, as the recorder gives them: the order in
// which it found them at its start ("hd[1]" on the console, HARD DISK2 on
// the monitor). A disk pulled since keeps its number, and so do the others:
// the disk that receives the recordings names its number in its disk.log
// (and itself, by the mount directory of the partition recordings go to),
// so the disks from it on are numbered from there, and the numbers before
// it that no disk here takes are disks gone since that start. Without such
// a disk.log the disks are numbered in the order they are found now, as
// the recorder's next start numbers them.
struct Numbering {
  std::vector<int> number;  // per disk found; -1: one the recorder did not find at its start
  std::vector<int> gone;    // numbers of disks the recorder found at its start and that are not here
};

// Calls `show` for every disk found with its number, in the order of the
// numbers, and names the numbers of the disks gone in their places.
template <class F>
void for_each_disk(const Numbering& n, F&& show) {
  size_t gone = 0;
  auto name_gone = [&](int below) {
    for (; gone < n.gone.size() && n.gone[gone] < below; ++gone)
      std::printf("disk %d: not here: pulled since the recorder started (the disks keep the numbers it gave "
                  "them then), nothing on it can be read\n",
                  n.gone[gone]);
  };
  for (size_t d = 0; d < n.number.size(); ++d) {
    name_gone(n.number[d] < 0 ? 0 : n.number[d]);
    show(int(d), n.number[d]);
  }
  name_gone(kHdMaxDisks);
}

// `as_recorded`: as the index files say the recorder numbered them (a
// look); else in the order found (a command that loads the index itself
// numbers them so).
Numbering recorder_numbering(bool as_recorded, int disks) {
  Numbering n;
  for (int d = 0; d < disks; ++d) n.number.push_back(d);
  if (!as_recorded) return n;
  for (int d = 0; d < disks; ++d) {
    hd_info_t* hd = nullptr;
    disk_log_t dl;
    if (d >= rec_disk_count() || !good(d) || hd_info_get(&hd, d) != 0 || !read_disk_log(hd, dl) ||
        dl.mount_dir[0] == '\0' || !receives_recordings(hd, dl, d) || dl.disk >= kRecMaxDisks)
      continue;
    const int shift = int(dl.disk) - d;
    for (int e = d; e < disks; ++e) n.number[size_t(e)] = e + shift;
    if (shift > 0) {
      for (int k = 0; k < shift; ++k) n.gone.push_back(d + k);
    } else {
      // Disks found now before it that the recorder did not find then.
      for (int e = std::max(0, d + shift); e < d; ++e) n.number[size_t(e)] = -1;
    }
    break;
  }
  return n;
}

// One line per disk, one per partition of a disk the recorder can use; the
// disks by the numbers they go by (`n`).
void print_disks(const Numbering& n) {
  for_each_disk(n, [](int d, int number) {
    hd_info_t* hd = nullptr;
    hd_info_get(&hd, d);
    if (print_silent_disk(number, hd)) return;
    std::printf("disk %d %s: %s, %s, %s", number, hd->dev_path, mb_text(hd->capacity).c_str(),
                identity_text(hd->identity).c_str(), hd->power_state ? "standby" : "active");
    if (!hd->valid) {
      // (A format is made on a stopped root, which numbers the disks as
      // they are found.)
      std::printf(", not usable for recording (not the recorder's partitions: hdtool format %d makes them)\n", d);
      return;
    }
    std::printf("\n");
    for (int p = 0; p < hd->part_count; ++p) {
      const hd_partition_t& part = hd->part[p];
      std::printf("  partition %d %s: %s, %s used, %s free%s\n", p + 1, part.mount_dir, fs_state_text(part.fs_state),
                  mb_text(part.used).c_str(), mb_text(part.free).c_str(), part.mounted ? ", mounted" : "");
    }
  });
}

// What one disk's index files say. Entries are added to `all`. `number`:
// the disk's number as the recorder gives it. `running`: a recorder runs
// in the root, so open files are being written.
void show_disk_index(int d, int number, bool running, std::vector<rec_index_t>& all) {
  hd_info_t* hd = nullptr;
  hd_info_get(&hd, d);
  if (print_silent_disk(number, hd)) return;
  if (!good(d)) {
    std::printf("disk %d %s: not a usable recording disk%s (see hdtool list)\n", number, hd->dev_path,
                hd->valid && rec_partition_damaged(hd, 0) ? ": its index partition is damaged" : "");
    return;
  }
  const std::string folder0 = partition_folder(hd, 0);
  std::vector<uint8_t> rec;
  if (folder0.empty() || !read_file(folder0 + "/rec.log", rec) || rec.size() < kRecHeadSize) {
    std::printf("disk %d %s: no recordings yet (no rec.log: made at the recorder's first start on the disk)\n",
                number, hd->dev_path);
    return;
  }
  rec_log_head_t head;
  rec_log_head_decode(rec.data(), head);
  if (std::memcmp(head.magic, kRecLogMagic, sizeof head.magic) != 0 || head.version != 1) {
    std::printf("disk %d %s: rec.log has no valid header (rebuilt from the recordings at the next start)\n", number,
                hd->dev_path);
    return;
  }
  disk_log_t dl;
  const bool have_dl = read_disk_log(hd, dl);
  std::printf("disk %d %s: %u recording%s", number, hd->dev_path, head.file_cnt, head.file_cnt == 1 ? "" : "s");
  // The disk the recorder writes to says so in its disk.log and names
  // itself there; a disk.log that never was told otherwise (made fresh,
  // naming disk 0 and no partition) on any other disk does not make it one.
  if (!have_dl)
    std::printf("; disk.log missing or unsound (made afresh at the next start)");
  else if (!receives_recordings(hd, dl, number))
    std::printf("; receives no recordings now");
  else if (dl.partition >= 1 && dl.partition < kHdPartitions)
    std::printf("; new recordings go to partition %d (%s)", int(dl.partition) + 1, hd->part[dl.partition].mount_dir);
  else
    std::printf("; receives the recordings");
  std::printf("%s\n", have_dl && dl.read_only ? "; read-only" : "");
  for (int p = 1; p < kHdPartitions; ++p)
    if (rec_partition_damaged(hd, p))
      std::printf("  partition %d %s is damaged: its recordings cannot be read (the others are)\n", p + 1,
                  hd->part[p].mount_dir);

  // rec.log grows as slots are written: the last one holds only its used bytes.
  for (size_t id = 0; id < MAX_REC_MSG_NUM && kRecFirstSlot + id * kRecSlotSize + kRecSlotUsed <= rec.size(); ++id) {
    rec_slot_t s;
    rec_slot_decode(rec.data() + kRecFirstSlot + id * kRecSlotSize, s);
    if (!(s.flags & REC_FLAG_VALID)) continue;
    const int part = rec_loc_partition(s.location);
    const std::string target = rec_file_path(d, part, s.channel, s.name_time);
    bool open = false;
    if (have_dl && s.channel < kRecChannels)
      for (int t = 0; t < kRecTypes; ++t)
        open = open || (dl.open[s.channel][t] == 1 && dl.slot[s.channel][t].id == id);
    const bool damaged = rec_partition_damaged(hd, part);
    const char* state = damaged                       ? "on the damaged partition, cannot be read"
                        : (s.flags & REC_FLAG_FINISHED) ? "finished"
                        : !open                       ? "unfinished (completed at the next start)"
                        : running                     ? "being written"
                                                      : "left open by a power loss (completed at the next start)";
    long long size = -1;
    if (!target.empty() && part >= 1 && part < kHdPartitions && !damaged) {
      const std::string folder = partition_folder(hd, part);
      if (!folder.empty()) size = host_size(folder + target.substr(target.rfind('/')));
    }
    const bool ended = (s.flags & REC_FLAG_FINISHED) || s.end > s.start;
    const std::string span = when(s.start) + (ended ? " - " + when(s.end, s.start) : "");
    std::printf("  id %-5zu ch %d  %-9s %-30s  %-10s %s  %s%s\n", id, int(s.channel), type_text(s.type & 0x0f),
                span.c_str(), size >= 0 ? bytes_text(size).c_str() : "no file",
                target.empty() ? "(no file name)" : target.c_str(), state,
                (s.flags & REC_FLAG_PLAYING) ? ", held by playback" : "");
    if (!damaged) all.push_back({uint32_t(id), s.start, s.end, s.location});
  }
}

// `as_recorded`: the disks numbered as the index files say (recorder_numbering).
int show_index(bool as_recorded) {
  const RootLockHolder h = root_lock_holder();
  std::vector<rec_index_t> all;
  const Numbering numbering = recorder_numbering(as_recorded, rec_disk_count());
  for_each_disk(numbering, [&](int d, int number) { show_disk_index(d, number, h.pid > 0, all); });
  if (all.empty()) {
    std::printf("no recordings\n");
  } else {
    uint32_t first = all.front().start, last = all.front().end;
    for (const auto& e : all) {
      first = std::min(first, e.start);
      last = std::max(last, std::max(e.end, e.start));
    }
    std::printf("%zu recording%s in all, from %s to %s\n", all.size(), all.size() == 1 ? "" : "s",
                when(first).c_str(), when(last).c_str());
  }
  // Said as what it is: looking beside a running recorder is allowed, and
  // what was listed holds for the moment of the look.
  if (h.pid > 0)
    std::printf("listed while its recorder runs, %s: files being written still grow\n", h.text().c_str());
  return 0;
}

int disk_arg(int argc, char** argv) {
  if (argc < 3) return -1;
  char* end = nullptr;
  long d = std::strtol(argv[2], &end, 10);
  return (*end || d < 0 || d >= kHdMaxDisks) ? -1 : int(d);
}

int run(int argc, char** argv) {
  const std::string cmd = argv[1];
  if (cmd == "list" || cmd == "check") {
    const bool look = cmd == "list";
    const int r = find_disks(look ? HdAccess::LookOnly : HdAccess::Use);
    print_disks(recorder_numbering(look, hd_count()));
    // No disk is nothing wrong to look at.
    return r == 0 || (look && hd_count() == 0) ? 0 : 1;
  }
  if (cmd == "index") {
    int r = find_disks(HdAccess::LookOnly);
    if (r == 0) r = show_index(true);
    return r == 0 || hd_count() == 0 ? 0 : 1;
  }
  if (cmd == "repair" || cmd == "delete") {
    int r = load_index();
    if (r == 0 && cmd == "delete") {
      r = rec_del();
      std::printf("rec_del = %d\n", r);
    }
    std::printf("\n");
    show_index(false);
    print_disks(recorder_numbering(false, hd_count()));
    return r == 0 ? 0 : 1;
  }
  const int disk = disk_arg(argc, argv);
  if (cmd == "format") {
    const bool swap = argc > 3 && std::strcmp(argv[3], "swap") == 0;
    rec_index_init();
    if (find_disks(HdAccess::Use) != 0) return 1;
    if (disk >= hd_count()) {
      std::printf("no disk %d (hdtool list numbers them)\n", disk);
      return 1;
    }
    int r = hd_repartition(disk);
    if (r == 0)
      r = hd_format([](int percent, void*) { std::printf("format %d%%\n", percent); }, nullptr, disk, swap ? 1 : 0);
    if (r == 0) r = partition_init(disk);
    if (r == 0) r = rec_log_create(disk);
    std::printf("format = %d\n", r);
    print_disks(recorder_numbering(false, hd_count()));
    return r == 0 ? 0 : 1;
  }
  // standby, wake
  if (quietly([] { return hd_init(); }) != 0 || disk >= hd_count()) {
    std::printf(hd_count() == 0 ? "no disks\n" : "no disk %d (hdtool list numbers them)\n", disk);
    return 1;
  }
  int r = cmd == "wake" ? hd_wake(disk) : hd_sleep(disk);
  std::printf("%s = %d\n", cmd.c_str(), r);
  return r == 0 ? 0 : 1;
}

// The command and its arguments are well formed (before the root is looked at).
bool well_formed(int argc, char** argv) {
  const std::string cmd = argv[1];
  if (cmd == "list" || cmd == "index" || cmd == "check" || cmd == "repair" || cmd == "delete") return argc == 2;
  if (cmd == "format")
    return (argc == 3 || (argc == 4 && std::strcmp(argv[3], "swap") == 0)) && disk_arg(argc, argv) >= 0;
  if (cmd == "standby" || cmd == "wake") return argc == 3 && disk_arg(argc, argv) >= 0;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(false);
  const std::string cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") return usage(true);
  if (!well_formed(argc, argv)) return usage(false);
  if (root_init_from_env() != 0) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  RootLock lock;
  if (changes_root(cmd)) {
    RootLockHolder holder;
    if (!lock.take("hdtool", false, &holder)) {
      std::fprintf(stderr, "hdtool: %s changes the root, and %s is in use by %s: stop its recorder first\n",
                   cmd.c_str(), root_dir().c_str(), holder.text().c_str());
      return 1;
    }
  }
  clk::init_from_env();
  shell::install_builtins();
  // The tools server's client says why a connection failed on every start:
  // the tool says it once, its own way.
  con_set_sink([](std::string_view) {});
  const int tools = core::tools_client_init(1);
  con_reset_sink();
  if (tools < 0) {
    std::fprintf(stderr,
                 "hdtool: no tools server runs in %s (it runs beside the recorder, scripts/run; for a stopped "
                 "root start it alone: KIV_ROOT=%s build/release/platform/tools_server/kiv_tools_server &)\n",
                 root_dir().c_str(), root_dir().c_str());
    return 1;
  }
  const int disks = changes_root(cmd) ? board::disks_start() : board::disks_attach();
  if (disks != 0) {
    std::fprintf(stderr, "hdtool: %s has no disks yet (the board makes them at its first start)\n",
                 root_dir().c_str());
    core::tools_client_shutdown();
    return 1;
  }
  int r = run(argc, argv);
  hd_shutdown();
  core::tools_client_shutdown();
  board::disks_stop();
  return r;
}
