/*
 * Shares one device descriptor between callers on different threads, with a single mutex held for
 * the open, the apply call and the close. A failed open leaves the descriptor empty, so the next
 * call tries again.
 */
#include "core/dvr_common.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/console.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"

namespace kiv::core {

namespace {
std::mutex g_lock;
board::DevFd g_fd;

// Under g_lock.
int open_locked(bool report) {
  if (g_fd) return 0;
  g_fd.reset(board::dev_open("/dev/dvr_common", O_RDWR));
  if (!g_fd) {
    if (report) con_perror("Open [/dev/dvr_common] failed:");
    return -1;
  }
  if (report) con_printf("===== dvr_fd = %d =====\n", g_fd.get());
  return 0;
}
}  // namespace

int disp_common_open() {
  std::lock_guard<std::mutex> lk(g_lock);
  return open_locked(true);
}

int dvr_common_ioctl_apply(const uint8_t* record) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (record == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (open_locked(false) != 0) return -1;
  // The driver gets a local copy, so it cannot alter the caller's const record; exactly
  // kApplyRecordSize bytes are read from it.
  uint8_t rec[board::dvr::kApplyRecordSize];
  std::memcpy(rec, record, sizeof rec);
  return board::dev_ioctl(g_fd.get(), board::dvr::DVR_COMMON_APPLY, rec, sizeof rec);
}

void dvr_common_close() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_fd.reset();
}

}  // namespace kiv::core
