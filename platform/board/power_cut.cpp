#include "board/power_cut.h"

#include <chrono>
#include <cstdio>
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
std::string g_armed;  // "sync NAME", "mkfs DISK N" or ""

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

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The recorder asks the disk to keep the file behind `fd`.
void on_sync(int fd) {
  std::string armed;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    if (g_armed.rfind("sync ", 0) != 0) return;
    char link[4096];
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
    if (n <= 0 || base_name(std::string(link, size_t(n))) != g_armed.substr(5)) return;
    armed = g_armed;
    g_armed.clear();
    write_armed("");
  }
  const std::string why = "power cut at " + armed;
  board_power_event(Power::PowerOff, why.c_str());
}

std::string arm(const CtlArgs& a) {
  std::string text;
  if (a.size() == 3 && a[1] == "sync" && a[2].find('/') == std::string::npos) {
    text = "sync " + a[2];
  } else if (a.size() == 4 && a[1] == "mkfs") {
    long n;
    if (!ctl_number(a[3], 1, 4, n) || a[2].size() != 3 || a[2].rfind("sd", 0) != 0 || a[2][2] < 'a' ||
        a[2][2] > 'p')
      return ctl_error("usage: power-cut-at mkfs sdX N (1-4)");
    text = "mkfs " + a[2] + " " + std::to_string(n);
  } else if (!(a.size() == 2 && a[1] == "none")) {
    return ctl_error("usage: power-cut-at [sync NAME | mkfs DISK N | none]");
  }
  std::lock_guard<std::mutex> lk(g_lock);
  g_armed = text;
  write_armed(text);
  return ctl_ok(text.empty() ? "disarmed" : "armed: " + text);
}

}  // namespace

void power_cut_start() {
  {
    std::lock_guard<std::mutex> lk(g_lock);
    g_armed.clear();
    write_armed("");  // a cut armed before the last power-off is gone
  }
  ctl_register("power-cut-at",
               "[sync NAME | mkfs DISK N | none] - cut the power once: as the recorder asks the disk to keep a file "
               "named NAME, or as the file system of partition N of DISK is about to be made; no argument: what is "
               "armed",
               [](const CtlArgs& a) {
                 if (a.size() == 1) {
                   std::lock_guard<std::mutex> lk(g_lock);
                   return ctl_ok(g_armed.empty() ? "none" : g_armed);
                 }
                 return arm(a);
               });
  fs_sync_set_hook(on_sync);
}

void power_cut_stop() { fs_sync_set_hook(nullptr); }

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
  while (::stat(root_path(kPoweredDownPath).c_str(), &st) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

}  // namespace kiv::board
