// hdtool: the recording disks and the record index of a board root from the
// command line, for maintenance and for end-to-end tests. It runs on the
// board named by KIV_ROOT: it brings up the root's disk devices and runs its
// disk tools through the root's tools server (kiv_tools_server must run).
//
//   hdtool list                 finds the disks, checks and measures their
//                               partitions, prints the disk table
//   hdtool format DISK [swap]   writes the standard partition table, makes
//                               the file systems and the index files
//   hdtool index                loads rec.log and disk.log of every good disk
//                               (completing files left open), rebuilds the
//                               index, chooses where recordings go
//   hdtool delete               as index, then deletes the oldest recordings
//                               until the partition has room
//   hdtool standby DISK | wake DISK
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "board/disks.h"
#include "core/tools_client.h"
#include "media/hd.h"
#include "media/rec_index.h"
#include "shell/interp.h"

using namespace kiv;
using namespace kiv::media;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: hdtool list\n"
               "       hdtool format DISK [swap]\n"
               "       hdtool index\n"
               "       hdtool delete\n"
               "       hdtool standby DISK | wake DISK\n");
  return 2;
}

// hd_init and partition_init of every disk.
int find_disks() {
  int r = hd_init();
  if (r != 0) {
    std::printf("hd init err = %d\n", r);
    return r;
  }
  for (int d = 0; d < hd_count(); ++d) partition_init(d);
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
  int r = find_disks();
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

int disk_arg(int argc, char** argv) {
  if (argc < 3) return -1;
  char* end = nullptr;
  long d = std::strtol(argv[2], &end, 10);
  return (*end || d < 0 || d >= kHdMaxDisks) ? -1 : int(d);
}

int run(int argc, char** argv) {
  const std::string cmd = argv[1];
  if (cmd == "list") {
    int r = find_disks();
    print_disks();
    return r == 0 ? 0 : 1;
  }
  if (cmd == "index" || cmd == "delete") {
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
  if (disk < 0) return usage();
  if (cmd == "format") {
    const bool swap = argc > 3 && std::strcmp(argv[3], "swap") == 0;
    rec_index_init();
    if (find_disks() != 0 || disk >= hd_count()) return 1;
    int r = hd_repartition(disk);
    if (r == 0)
      r = hd_format([](int percent, void*) { std::printf("format %d%%\n", percent); }, nullptr, disk, swap ? 1 : 0);
    if (r == 0) r = partition_init(disk);
    if (r == 0) r = rec_log_create(disk);
    std::printf("format = %d\n", r);
    print_disks();
    return r == 0 ? 0 : 1;
  }
  if (cmd == "standby" || cmd == "wake") {
    if (hd_init() != 0 || disk >= hd_count()) return 1;
    int r = cmd == "wake" ? hd_wake(disk) : hd_sleep(disk);
    std::printf("%s = %d\n", cmd.c_str(), r);
    return r == 0 ? 0 : 1;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (root_init_from_env() != 0) return 2;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  clk::init_from_env();
  shell::install_builtins();
  if (board::disks_start() != 0) {
    std::fprintf(stderr, "hdtool: the root's disks cannot be brought up\n");
    return 1;
  }
  if (core::tools_client_init() < 0) {
    std::fprintf(stderr, "hdtool: no tools server in the root\n");
    return 1;
  }
  int r = run(argc, argv);
  hd_shutdown();
  core::tools_client_shutdown();
  board::disks_stop();
  return r;
}
