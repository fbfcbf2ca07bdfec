/*
 * Hands encoder buffers back to the driver and passes apply records and the close on to the
 * descriptor kept in core.
 */
#include "media/enc_drv.h"

#include <fcntl.h>

#include <cstring>

#include "base/console.h"

#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "core/dvr_common.h"
#include "protocol/bytes.h"

namespace kiv::media {

int enc_bs_release(const uint8_t* drv_buf) {
  if (drv_buf == nullptr) return -1;
  int fd = int(proto::get_le32(drv_buf));
  uint8_t rec[board::dvr::kBitstreamRecordSize];
  // The record follows the 4-byte descriptor; the ioctl works on a local copy, leaving the
  // caller's const bytes untouched.
  std::memcpy(rec, drv_buf + 4, sizeof rec);
  return board::dev_ioctl(fd, board::dvr::ENC_RELEASE, rec, sizeof rec);
}

int dvr_common_apply(const uint8_t* record) {
  if (core::dvr_common_ioctl_apply(record) != 0) {
    con_perror("Error to use DVR_COMMON_APPLY");
    return -1;
  }
  return 0;
}

void dvr_common_close() { core::dvr_common_close(); }

}  // namespace kiv::media
