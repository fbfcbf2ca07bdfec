#include "media/enc_drv.h"

#include <cstring>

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

}  // namespace kiv::media
