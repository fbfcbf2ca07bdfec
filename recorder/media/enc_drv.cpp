#include "media/enc_drv.h"

#include <fcntl.h>

#include <cstring>
#include <mutex>

#include "base/console.h"

#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "protocol/bytes.h"

namespace kiv::media {

int enc_bs_release(const uint8_t* drv_buf) {
  if (drv_buf == nullptr) return -1;
  int fd = int(proto::get_le32(drv_buf));
  uint8_t rec[board::dvr::kBitstreamRecordSize];
  std::memcpy(rec, drv_buf + 4, sizeof rec);
  return board::dev_ioctl(fd, board::dvr::ENC_RELEASE, rec, sizeof rec);
}

namespace {
std::mutex g_common_lock;
board::DevFd g_common_fd;
}  // namespace

int dvr_common_apply(const uint8_t* record) {
  int r = -1;
  {
    std::lock_guard<std::mutex> lk(g_common_lock);
    if (!g_common_fd) g_common_fd.reset(board::dev_open("/dev/dvr_common", O_RDWR));
    if (g_common_fd && record != nullptr) {
      uint8_t rec[board::dvr::kApplyRecordSize];
      std::memcpy(rec, record, sizeof rec);
      r = board::dev_ioctl(g_common_fd.get(), board::dvr::DVR_COMMON_APPLY, rec, sizeof rec);
    }
  }
  if (r != 0) {
    con_perror("Error to use DVR_COMMON_APPLY");
    return -1;
  }
  return 0;
}

void dvr_common_close() {
  std::lock_guard<std::mutex> lk(g_common_lock);
  g_common_fd.reset();
}

}  // namespace kiv::media
