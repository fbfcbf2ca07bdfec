// What the network data module needs of the rest of the recorder, put
// together here where every subsystem is in reach: the decoder chips'
// colour setters, the recordings of the record index and their files, the
// firmware update's checks.
#include "main/avcodec_services.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/console.h"
#include "base/root.h"
#include "local/fchip.h"
#include "main/fw_update.h"
#include "media/hd.h"
#include "media/kif.h"
#include "media/rec_index.h"
#include "protocol/avcodec_cmd.h"
#include "protocol/bytes.h"
#include "protocol/fw_image.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

// The largest sample buffer a playback takes for its video stream.
constexpr int kPbVideoBufferMax = 1 << 20;

uint32_t find_recording(uint8_t disk_byte, uint32_t slot_id, net::NetRecording* out) {
  const int disk = media::rec_loc_disk(disk_byte);
  const int partition = media::rec_loc_partition(disk_byte);
  if (disk >= media::rec_disk_count() || disk >= media::kRecMaxDisks || slot_id >= media::MAX_REC_MSG_NUM)
    return AVCODEC_ERROR_DISK;
  media::rec_slot_t slot;
  if (media::rec_index_get(disk, slot_id, &slot) != 0) return AVCODEC_ERROR_DISK;
  const int part = media::rec_loc_partition(slot.location);
  if (media::rec_loc_disk(slot.location) != disk || part < 1 || part > 3 || slot.channel > 7 || slot.size == 0)
    return AVCODEC_ERROR_DISK;
  (void)partition;
  if (media::rec_hd_partition_prepare(disk, part) != 0) return AVCODEC_ERROR_DISK;
  const std::string target = media::rec_file_path(disk, part, slot.channel, slot.name_time);
  if (target.empty()) return AVCODEC_ERROR_FILE;
  out->path = root_path(target);
  out->disk = disk;
  out->channel = slot.channel;
  // What is sent is what the file holds, never the slot's size: a closed
  // file whole (its slot takes the final size only once the file is
  // synced, or never when that failed), a file still being written up to
  // its last whole chunk.
  media::kif_file* f = media::kif_open(out->path.c_str(), media::KIF_MODE_READ);
  if (f == nullptr) return AVCODEC_ERROR_FILE;
  const bool closed = media::kif_file_closed(f);
  out->closing = !closed && (slot.flags & media::REC_FLAG_FINISHED) != 0;
  const bool measure = closed || (out->measure && !(out->closing && out->only_closing));
  const int64_t size = measure ? media::kif_whole_size(f) : -1;
  media::kif_close(f);
  if (measure && size <= 0) return AVCODEC_ERROR_FILE;
  out->size = size > 0 ? uint32_t(std::min<int64_t>(size, 0xFFFFFFFF)) : 0;
  return 0;
}

class KifPbFile : public net::NetPbFile {
 public:
  explicit KifPbFile(media::kif_file* f) : f_(f) {}
  ~KifPbFile() override {
    for (int st = 0; st < 2; ++st) close_stream(st);
    media::kif_close(f_);
  }
  int open_stream(int st) override {
    if (st < 0 || st > 1 || s_[st]) return -1;
    s_[st] = media::kif_stream_open(f_, st == 0 ? media::KIF_STREAM_VIDEO : media::KIF_STREAM_AUDIO, &info_[st]);
    return s_[st] ? 0 : -1;
  }
  void close_stream(int st) override {
    if (st < 0 || st > 1 || !s_[st]) return;
    media::kif_stream_close(s_[st]);
    s_[st] = nullptr;
  }
  int sample_count(int st) override { return ok(st) ? media::kif_stream_sample_count(s_[st]) : 0; }
  int time_to_index(int st, int seconds, int* index) override {
    if (!ok(st)) return -1;
    return media::kif_time_to_index(s_[st], seconds, index, &info_[st], media::KIF_TIME_KEY | media::KIF_TIME_RELATIVE);
  }
  int buffer_size(int st) override {
    if (!ok(st)) return 0;
    if (st == 1) return 272;
    uint8_t fm[64] = {};
    int len = int(sizeof fm);
    if (media::kif_get_format(s_[st], fm, &len) != 0 || len < 12) return kPbVideoBufferMax;
    const uint64_t w = get_le32(fm + 4), h = get_le32(fm + 8);
    return int(std::min<uint64_t>(w * h * 8, kPbVideoBufferMax));
  }
  int read(int st, int n, net::NetSample* s, uint8_t* buf, int cap, int* size) override {
    if (!ok(st) || s == nullptr) return -1;
    media::kif_sample_header h;
    int sz = cap;
    // The library sets errno only where a read of the file failed; a
    // sample that does not fit or is not there leaves it alone.
    errno = 0;
    if (media::kif_stream_read(s_[st], n, &h, buf, buf ? &sz : nullptr) != 0)
      return errno != 0 && errno != EINTR ? -2 : -1;
    s->timestamp_ms = h.timestamp_ms;
    s->channel_system = h.channel_system;
    s->type_format = h.type_format;
    s->frame_rate = h.frame_rate;
    if (size) *size = buf ? sz : 0;
    return 0;
  }

 private:
  bool ok(int st) const { return st >= 0 && st <= 1 && s_[st] != nullptr; }
  media::kif_file* f_;
  media::kif_stream* s_[2] = {nullptr, nullptr};
  media::kif_stream_info info_[2];
};

std::unique_ptr<net::NetPbFile> open_recording(const std::string& path) {
  media::kif_file* f = media::kif_open(path.c_str(), media::KIF_MODE_READ);
  if (f == nullptr) return nullptr;
  return std::make_unique<KifPbFile>(f);
}

uint32_t update_header_model(const uint8_t* header, size_t len) {
  img_update_clear();
  if (len < kImgTrailerSize || img_check_trailer(header) != IMGUP_OK) return 0;
  return img_trailer().model;
}

int update_quick_check(const char* target_path) { return img_quick_check(target_path) == IMGUP_OK ? 0 : -1; }

}  // namespace

net::AvcodecServices avcodec_services() {
  net::AvcodecServices s;
  s.chip_color = [](int ch, const uint8_t c[4]) {
    local::fchip_brightness_set(ch, c[0]);
    local::fchip_contrast_set(ch, c[1]);
    local::fchip_hue_set(ch, c[3]);
    local::fchip_saturation_set(ch, c[2]);
  };
  s.find_recording = find_recording;
  s.open_recording = open_recording;
  s.mark_playing = [](int disk, uint32_t slot_id, bool held) {
    return media::rec_index_mark_playing(disk, slot_id, held);
  };
  s.update_header_model = update_header_model;
  s.update_quick_check = update_quick_check;
  return s;
}

}  // namespace kiv::core
