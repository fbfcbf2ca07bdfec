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

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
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

// hd_init and partition_init (or, only looking, partition_inspect) of every
// disk.
int find_disks(HdAccess access) {
  int r = hd_init(access);
  if (r != 0) {
    std::printf("hd init err = %d\n", r);
    return r;
  }
  for (int d = 0; d < hd_count(); ++d) access == HdAccess::Use ? partition_init(d) : partition_inspect(d);
  return 0;
}

void print_disks() {
  for (int d = 0; d < hd_count(); ++d) {
    hd_info_t* hd = nullptr;
    hd_info_get(&hd, d);
    std::printf("disk %d %s slot=%d valid=%d power=%d cap=%u chs=%u/%u/%u identity=%s\n", d, hd->dev_path, hd->slot,
                int(hd->valid.load()), int(hd->power_state.load()), hd->capacity, hd->cylinders, hd->heads,
                hd->sectors_per_track, hd->identity);
    for (int p = 0; p < hd->part_count; ++p)
      std::printf("  part %d %s state=%u used=%u free=%u mounted=%d\n", p, hd->part[p].mount_dir,
                  hd->part[p].fs_state, hd->part[p].used, hd->part[p].free, hd->part[p].mounted);
  }
}

bool good(int d) {
  hd_info_t* hd = nullptr;
  if (hd_info_get(&hd, d) != 0 || !hd->valid) return false;
  for (const auto& p : hd->part)
    if (p.fs_state == FS_STATUS_ERROR) return false;
  return true;
}

// The index part of the record manager's start.
int load_index() {
  rec_index_init();
  int r = find_disks(HdAccess::Use);
  if (r != 0) return r;
  for (int d = 0; d < rec_disk_count(); ++d)
    if (good(d) && rec_log_load(d) != 0) return -1;
  rec_state_t& st = rec_state();
  if (rec_index_rebuild() != 0) {
    std::printf("--- first use this hd---\n");
    st.curr_hd = 0;
    st.curr_partition = 1;
  } else if (rec_choose_disk() != 0) {
    std::printf("harddisk is full \n");
    return -4;
  }
  std::printf("curr_hd=%d, curr_partition=%d\n", st.curr_hd, st.curr_partition);
  return 0;
}

void print_index() {
  const rec_state_t& st = rec_state();
  std::printf("index %zu\n", st.index.size());
  for (const auto& e : st.index)
    std::printf("  entry id=%u start=%u end=%u location=0x%02x\n", e.id, e.start, e.end, e.location);
  for (int d = 0; d < rec_disk_count(); ++d)
    std::printf("  disk %d REC_FILECNT=%u partitions=%d/%d/%d/%d\n", d, st.head[d].file_cnt, st.part_cnt[d][0],
                st.part_cnt[d][1], st.part_cnt[d][2], st.part_cnt[d][3]);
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

// What one disk's index files say. Entries are added to `all`. `running`:
// a recorder runs in the root, so open files are being written.
void show_disk_index(int d, bool running, std::vector<rec_index_t>& all) {
  hd_info_t* hd = nullptr;
  hd_info_get(&hd, d);
  if (!good(d)) {
    std::printf("disk %d %s: not a usable recording disk (see hdtool list)\n", d, hd->dev_path);
    return;
  }
  const std::string folder0 = partition_folder(hd, 0);
  std::vector<uint8_t> rec, dl_bytes;
  if (folder0.empty() || !read_file(folder0 + "/rec.log", rec) || rec.size() < kRecHeadSize) {
    std::printf("disk %d %s: no rec.log (made at the recorder's first start on the disk)\n", d, hd->dev_path);
    return;
  }
  rec_log_head_t head;
  rec_log_head_decode(rec.data(), head);
  if (std::memcmp(head.magic, kRecLogMagic, sizeof head.magic) != 0 || head.version != 1) {
    std::printf("disk %d %s: rec.log has no valid header (rebuilt from the recordings at the next start)\n", d,
                hd->dev_path);
    return;
  }
  disk_log_t dl;
  const bool have_dl = read_file(folder0 + "/disk.log", dl_bytes) && disk_log_sound(dl_bytes.data(), dl_bytes.size());
  if (have_dl) disk_log_decode(dl_bytes.data(), dl);
  std::printf("disk %d %s: rec.log files=%u next_id=%u newest_id=%u wrapped=%u\n", d, hd->dev_path, head.file_cnt,
              head.next_id, head.newest_id, head.wrapped);
  if (have_dl)
    std::printf("  disk.log: %s, partition %d, read_only=%u\n",
                dl.not_current == 0 ? "receives recordings" : "does not receive recordings", int(dl.partition),
                dl.read_only);
  else
    std::printf("  disk.log: missing or unsound (made afresh at the next start)\n");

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
    const char* state = (s.flags & REC_FLAG_FINISHED) ? "finished"
                        : !open                       ? "unfinished (completed at the next start)"
                        : running                     ? "being written"
                                                      : "left open by a power loss (completed at the next start)";
    long long size = -1;
    if (!target.empty() && part >= 1 && part < kHdPartitions) {
      const std::string folder = partition_folder(hd, part);
      if (!folder.empty()) size = host_size(folder + target.substr(target.rfind('/')));
    }
    std::printf("  rec id=%zu ch=%d type=%d start=%u end=%u size=%u location=0x%02x %s file=%lld bytes %s%s\n", id,
                int(s.channel), s.type & 0x0f, s.start, s.end, s.size, s.location,
                target.empty() ? "(no file)" : target.c_str(), size, state,
                (s.flags & REC_FLAG_PLAYING) ? ", held by playback" : "");
    all.push_back({uint32_t(id), s.start, s.end, s.location});
  }
}

int show_index() {
  const RootLockHolder h = root_lock_holder();
  std::vector<rec_index_t> all;
  for (int d = 0; d < rec_disk_count(); ++d) show_disk_index(d, h.pid > 0, all);
  std::stable_sort(all.begin(), all.end(), rec_index_cmp_start);
  std::printf("index %zu\n", all.size());
  for (const auto& e : all)
    std::printf("  entry id=%u start=%u end=%u location=0x%02x\n", e.id, e.start, e.end, e.location);
  if (h.pid > 0) std::printf("the root is in use by %s\n", h.text().c_str());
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
    int r = find_disks(look ? HdAccess::LookOnly : HdAccess::Use);
    print_disks();
    return r == 0 ? 0 : 1;
  }
  if (cmd == "index") {
    int r = find_disks(HdAccess::LookOnly);
    if (r == 0) r = show_index();
    return r == 0 ? 0 : 1;
  }
  if (cmd == "repair" || cmd == "delete") {
    int r = load_index();
    if (r == 0 && cmd == "delete") {
      r = rec_del();
      std::printf("rec_del = %d\n", r);
    }
    print_index();
    print_disks();
    return r == 0 ? 0 : 1;
  }
  const int disk = disk_arg(argc, argv);
  if (cmd == "format") {
    const bool swap = argc > 3 && std::strcmp(argv[3], "swap") == 0;
    rec_index_init();
    if (find_disks(HdAccess::Use) != 0 || disk >= hd_count()) return 1;
    int r = hd_repartition(disk);
    if (r == 0)
      r = hd_format([](int percent, void*) { std::printf("format %d%%\n", percent); }, nullptr, disk, swap ? 1 : 0);
    if (r == 0) r = partition_init(disk);
    if (r == 0) r = rec_log_create(disk);
    std::printf("format = %d\n", r);
    print_disks();
    return r == 0 ? 0 : 1;
  }
  // standby, wake
  if (hd_init() != 0 || disk >= hd_count()) return 1;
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
