#include "board/power_cut.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include "base/console.h"
#include "base/fs_sync.h"
#include "base/root.h"
#include "board/board.h"
#include "board/control.h"
#include "board/ctl_client.h"

namespace kiv::board {

namespace {

constexpr const char* kArmedPath = "/board/power-cut";
// How long a disk tool waits for the board to go down after asking (real
// time).
constexpr int kDownWaitMs = 30000;

std::mutex g_lock;
std::string g_armed;  // "sync NAME", "sync-all", "mkfs DISK N" or ""
std::string g_sync_fail;  // the name whose syncs fail, or ""
std::map<std::string, long> g_sync_slow;  // names whose syncs take longer: by how many ms
constexpr long kSlowMaxMs = 600000;

std::string read_armed() {
  std::string text;
  if (std::FILE* f = std::fopen(root_path(kArmedPath).c_str(), "r")) {
    char buf[256];
    if (std::fgets(buf, sizeof buf, f)) text = buf;
    std::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void write_armed(const std::string& text) {
  const std::string path = root_path(kArmedPath);
  if (text.empty()) {
    ::unlink(path.c_str());
    return;
  }
  if (std::FILE* f = std::fopen(path.c_str(), "w")) {
    std::fprintf(f, "%s\n", text.c_str());
    std::fclose(f);
  }
}

// Whether the file or folder behind a descriptor is the one `name` names:
// its own name ("rec.log"), or the end of its path in the root's disks
// ("sda/part2", a partition's folder, whose mount folder leads there).
bool names(int fd, const std::string& name) {
  if (fd < 0 || name.empty()) return false;
  char link[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
  if (n <= 0) return false;
  const std::string path(link, size_t(n));
  return path.size() > name.size() && path.compare(path.size() - name.size(), name.size(), name) == 0 &&
         path[path.size() - name.size() - 1] == '/';
}

// The recorder asks the disk to keep the file behind `fd` (kFsSyncAll:
// everything).
void on_sync(int fd) {
  std::string armed;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (fd == kFsSyncAll ? g_armed != "sync-all" : g_armed.rfind("sync ", 0) != 0 || !names(fd, g_armed.substr(5)))
      return;
    armed = g_armed;
    g_armed.clear();
    write_armed("");
  }
  const std::string why = "power cut at " + armed;
  board_power_event(Power::PowerOff, why.c_str());
}

std::string arm(const CtlArgs& a) {
  std::string text;
  if (a.size() == 3 && a[1] == "sync" && a[2].front() != '/' && a[2].back() != '/') {
    text = "sync " + a[2];
  } else if (a.size() == 2 && a[1] == "sync-all") {
    text = "sync-all";
  } else if (a.size() == 4 && a[1] == "mkfs") {
    long n;
    if (!ctl_number(a[3], 1, 4, n) || a[2].size() != 3 || a[2].rfind("sd", 0) != 0 || a[2][2] < 'a' ||
        a[2][2] > 'p')
      return ctl_error("usage: power-cut-at mkfs sdX N (1-4)");
    text = "mkfs " + a[2] + " " + std::to_string(n);
  } else if (!(a.size() == 2 && a[1] == "none")) {
    return ctl_error("usage: power-cut-at [sync NAME | sync-all | mkfs DISK N | none]");
  }
  std::lock_guard<std::mutex> lk(g_lock);
  g_armed = text;
  write_armed(text);
  return ctl_ok(text.empty() ? "disarmed" : "armed: " + text);
}

// A disk that does not keep what it is given: the syncs of a file or folder
// of that name fail (EIO) while the rule stands. A slow disk: those of a
// name made slow take that much longer (real time; the wait holds nothing
// of the board's).
int sync_fault(int fd) {
  if (fd == kFsSyncAll) return 0;
  long slow_ms = 0;
  bool fail = false;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    for (const auto& [name, ms] : g_sync_slow)
      if (names(fd, name)) slow_ms = std::max(slow_ms, ms);
    fail = !g_sync_fail.empty() && names(fd, g_sync_fail);
  }
  if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
  return fail ? EIO : 0;
}

std::string slow_list() {
  std::string text;
  for (const auto& [name, ms] : g_sync_slow) text += (text.empty() ? "" : ", ") + name + " " + std::to_string(ms);
  return text.empty() ? "none" : text;
}

std::string set_slow(const CtlArgs& a) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (a.size() == 1) return ctl_ok(slow_list());
  if (a.size() == 2 && a[1] == "none") {
    g_sync_slow.clear();
    return ctl_ok("syncs at the disk's pace");
  }
  long ms = 0;
  if (a.size() != 3 || a[1].empty() || a[1] == "none" || a[1].front() == '/' || a[1].back() == '/' ||
      !(a[2] == "none" || ctl_number(a[2], 0, kSlowMaxMs, ms)))
    return ctl_error("usage: sync-slow [NAME MS | NAME none | none] (MS 0-" + std::to_string(kSlowMaxMs) + ")");
  if (ms == 0) g_sync_slow.erase(a[1]);
  else g_sync_slow[a[1]] = ms;
  return ctl_ok("slow syncs: " + slow_list());
}

}  // namespace

void power_cut_start() {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_armed.clear();
    write_armed("");  // a cut armed before the last power-off is gone
  }
  ctl_register("power-cut-at",
               "[sync NAME | sync-all | mkfs DISK N | none] - cut the power once: as the recorder asks the disk to "
               "keep a file or folder named NAME (or whose path ends in NAME: sda/part2), or everything (a whole-system sync), or as the file system of "
               "partition N of DISK is about to be made; no argument: what is armed",
               [](const CtlArgs& a) {
                 if (a.size() == 1) {
                   std::lock_guard<std::mutex> lk(g_lock);
                   return ctl_ok(g_armed.empty() ? "none" : g_armed);
                 }
                 return arm(a);
               });
  fs_sync_set_hook(on_sync);
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_sync_fail.clear();
    g_sync_slow.clear();
  }
  ctl_register("sync-fail",
               "[NAME | none] - the recorder's syncs of a file or folder named NAME (or whose path ends in NAME: "
               "sdb/part1) fail (EIO) until none; no argument: what fails",
               [](const CtlArgs& a) {
                 std::lock_guard<std::mutex> lk(g_lock);
                 if (a.size() == 1) return ctl_ok(g_sync_fail.empty() ? "none" : g_sync_fail);
                 if (a.size() != 2 || a[1].empty() || a[1].front() == '/' || a[1].back() == '/')
                   return ctl_error("usage: sync-fail [NAME | none]");
                 g_sync_fail = a[1] == "none" ? "" : a[1];
                 return ctl_ok(g_sync_fail.empty() ? "syncs kept" : "syncs of " + g_sync_fail + " fail");
               });
  ctl_register("sync-slow",
               "[NAME MS | NAME none | none] - each of the recorder's syncs of a file or folder named NAME (or whose "
               "path ends in NAME: sda/part2) takes MS ms longer, as on a slow disk, until none (several names at "
               "once); no argument: what is slow",
               set_slow);
  fs_sync_set_fault(sync_fault);
}

void power_cut_stop() {
  fs_sync_set_hook(nullptr);
  fs_sync_set_fault(nullptr);
}

bool power_cut_before_mkfs(const std::string& disk, int n) {
  const std::string want = "mkfs " + disk + " " + std::to_string(n);
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (read_armed() != want) return false;
    write_armed("");
  }
  con_printf("board: %s begins, the power goes\n", want.c_str());
  std::string answer;
  if (!ctl_request("poweroff\n", answer)) return false;  // no board: nothing to cut
  // Real time: the root's clock may run faster than the board's power-off.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDownWaitMs);
  struct stat st;
  auto down = [&] { return ::stat(root_path(kPoweredDownPath).c_str(), &st) == 0; };
  while (!down() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The board marks itself down a moment before the recorder ends: a board
  // without power runs nothing further, so the recorder that asked is not
  // answered before the board came up again (without it, a busy machine let
  // it go on with the next step of its format before it ended).
  while (down() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

}  // namespace kiv::board
