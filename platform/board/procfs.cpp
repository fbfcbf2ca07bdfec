/*
 * Lays out the parts of "/proc" and "/sys" that the board shows, as plain files and folders inside
 * the root. procfs_power_on() writes the power-on contents, and the two sysfs functions add and
 * remove the folder tree of one disk. They keep no state in memory: the files are all there is.
 */
#include "board/procfs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/root.h"
#include "shell/mounts.h"

namespace kiv::board {

namespace {

// Replaces the whole file. A folder that could not be made shows up as a failed open, and so as
// false.
bool put(const std::string& target, const std::string& text) {
  std::string host = root_path(target);
  make_dirs(host.substr(0, host.rfind('/')));
  std::ofstream f(host, std::ios::trunc);
  f << text;
  return bool(f);
}

// Longer text is cut, shorter text filled: "ATA" at width 8 gets five spaces.
std::string pad(const std::string& s, size_t width) {
  std::string out = s.substr(0, width);
  out.resize(width, ' ');
  return out;
}

}  // namespace

int procfs_power_on() {
  shell::mounts_clear();
  bool ok = put("/proc/modules", "");
  // put() stands before "&& ok" so that one failure does not keep the later files from being
  // written.
  ok = put("/proc/net/route",
           "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n") &&
       ok;
  ok = put("/proc/sys/vm/dirty_expire_centisecs", "3000\n") && ok;
  ok = put("/proc/sys/vm/dirty_writeback_centisecs", "500\n") && ok;
  ok = put("/proc/sys/vm/dirty_ratio", "20\n") && ok;
  ok = put("/proc/sys/vm/dirty_background_ratio", "10\n") && ok;
  // The LCD controller's picture settings.
  ok = put("/proc/flcd200/contrast", "5\n") && ok;
  ok = put("/proc/flcd200/brightness", "15\n") && ok;
  ok = put("/proc/flcd200/saturation", "32\n") && ok;
  // Its picture-in-picture blending of the menu's framebuffer over the video.
  ok = put("/proc/flcd200/pip/blend", "255 255\n") && ok;
  ok = put("/proc/flcd200/pip/fb1_input", "0\n") && ok;
  ok = put("/lib/modules/ds1307.ko", "ds1307 real-time clock driver\n") && ok;
  ok = make_dirs(root_path("/board/net")) == 0 && ok;
  return ok ? 0 : -1;
}

int sysfs_add_block_device(const std::string& name, int scsi_host, const std::string& vendor,
                           const std::string& model, int partitions) {
  // The name becomes one folder of a path, so it must not lead out of "/sys/block".
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return -1;
  std::string dev = "/sys/block/" + name + "/device/";
  char entry[64];
  std::snprintf(entry, sizeof entry, "scsi_device:%d:0:0:0", scsi_host);
  if (make_dirs(root_path(dev + entry)) != 0) return -1;
  bool ok = put(dev + "vendor", pad(vendor, 8) + "\n");
  ok = put(dev + "model", pad(model, 16) + "\n") && ok;
  // "sda" with two partitions gets "sda/sda1" and "sda/sda2".
  for (int p = 1; p <= partitions; ++p)
    ok = make_dirs(root_path("/sys/block/" + name + "/" + name + std::to_string(p))) == 0 && ok;
  return ok ? 0 : -1;
}

void sysfs_remove_block_device(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos) return;
  std::error_code ec;
  // With the error_code this does not throw, and a missing device is no error.
  std::filesystem::remove_all(root_path("/sys/block/" + name), ec);
}

}  // namespace kiv::board
