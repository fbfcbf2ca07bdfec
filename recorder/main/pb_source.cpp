// Playback's view of the recordings: the `kif` files found through the
// record index, and the audio output thread's words (installed at start-up).
#include "main/pb_source.h"

#include <memory>
#include <string>

#include "base/console.h"
#include "base/root.h"
#include "local/pb_source.h"
#include "media/audio_dec.h"
#include "media/kif.h"
#include "media/rec_index.h"
#include "media/ts_index.h"

namespace kiv {

namespace {

// Owns one open file and its video stream. The other methods use video_ without checking it, so
// they may be called only after open() has returned true; open_recording hands out no other
// instance. Failures come back as -1 or false.
class KifRecording : public local::PbRecording {
 public:
  ~KifRecording() override {
    // The stream was opened from the file, so it is closed first. Each pointer is tested because a
    // failed open() can leave the file open without a stream, or neither.
    if (video_) media::kif_stream_close(video_);
    if (file_) media::kif_close(file_);
  }
  // Opens the file and its video stream; false with the message printed.
  bool open(const std::string& path) {
    file_ = media::kif_open(path.c_str(), 1);
    if (!file_) {
      con_printf("video file open failure.\n");
      con_printf("playback: cannot open %s\n", path.c_str());
      return false;
    }
    // Stream 2 is the video; has_audio() asks for stream 1. On failure file_ stays set and the
    // destructor closes it.
    video_ = media::kif_stream_open(file_, 2, &raw_);
    if (!video_) {
      con_printf("video stream get failure.\n");
      return false;
    }
    info_.format = raw_.format;
    info_.rate = raw_.rate;
    info_.scale = raw_.scale;
    info_.start_time = raw_.start_time;
    return true;
  }
  const local::PbStreamInfo& info() const override { return info_; }
  int sample_count() override { return media::kif_stream_sample_count(video_); }
  int read_head(int n, local::PbSampleHead& out) override {
    media::kif_sample_header h;
    // Null buffer and size: only the sample's header is wanted here, while read_sample() fetches
    // the data too.
    if (n < 0 || media::kif_stream_read(video_, n, &h, nullptr, nullptr) != 0) return -1;
    out.timestamp_ms = h.timestamp_ms;
    out.ntsc = h.ntsc();
    // The sample type sits above the low four bits: 0x14 >> 4 is 1, a key frame, while 0x24 >> 4
    // is 2 and is not.
    out.key = (h.type_format >> 4) == 1;
    return 0;
  }
  int sample_size(int n) override {
    int size = 0;
    if (n < 0 || media::kif_stream_read_chunk(video_, n, nullptr, &size) != 0) return -1;
    // The chunk's size counts the sample header, which is taken off; a chunk with nothing after
    // its header gives -1, not 0.
    return size > int(media::kKifSampleHeaderSize) ? size - int(media::kKifSampleHeaderSize) : -1;
  }
  int read_sample(int n, uint8_t* buf, int cap) override {
    media::kif_sample_header h;
    // Goes in as the buffer's capacity and is returned as the sample's size.
    int size = cap;
    if (n < 0 || media::kif_stream_read(video_, n, &h, buf, &size) != 0) return -1;
    return size;
  }
  int time_to_index(uint32_t t, bool key) override {
    int idx = 0;
    if (media::kif_time_to_index(video_, int(t), &idx, &raw_, key ? media::KIF_TIME_KEY : 0) != 0) return -1;
    return idx;
  }
  int ts_search(uint32_t t_ms, int low, int high) override {
    return media::ts_index_search(video_, t_ms, low, high);
  }
  int format(uint8_t* buf, int cap) override {
    int len = cap;
    return media::kif_get_format(video_, buf, &len) == 0 ? len : -1;
  }
  bool has_audio() override {
    // A separate record, so that probing for audio leaves the video's raw_ alone.
    media::kif_stream_info ai;
    media::kif_stream* a = media::kif_stream_open(file_, 1, &ai);
    if (!a) return false;
    media::kif_stream_close(a);
    return true;
  }

 private:
  media::kif_file* file_ = nullptr;
  media::kif_stream* video_ = nullptr;
  media::kif_stream_info raw_;
  local::PbStreamInfo info_;
};

std::unique_ptr<local::PbRecording> open_recording(int disk, int partition, uint32_t slot_id, std::string* name) {
  media::rec_slot_t slot;
  if (media::rec_index_get(disk, slot_id, &slot) != 0 || !(slot.flags & media::REC_FLAG_VALID)) {
    con_printf("video file open failure.\n");
    con_printf("playback: no recording in slot %u of disk %d\n", slot_id, disk);
    return nullptr;
  }
  const std::string path = media::rec_file_path(disk, partition, slot.channel, slot.name_time);
  if (path.empty()) {
    con_printf("video file open failure.\n");
    return nullptr;
  }
  // The part after the last slash; without a slash rfind gives npos, and npos + 1 wraps to 0,
  // which keeps the whole path. The name is set before the open, so it is filled even when that
  // fails.
  if (name) *name = path.substr(path.rfind('/') + 1);
  auto r = std::make_unique<KifRecording>();
  if (!r->open(root_path(path))) return nullptr;
  return r;
}

// A slot's in-playback mark changes in one step: the finisher entering a
// closed file's size meanwhile keeps it, and keeps its size.
int mark_playing(int disk, uint32_t slot_id, bool playing) {
  return media::rec_index_mark_playing(disk, slot_id, playing);
}

}  // namespace

// Must run before the playback manager's module starts, as step_dec_manage does.
void pb_source_install() {
  local::PbSource s;
  s.open = open_recording;
  s.partition_prepare = media::rec_hd_partition_prepare;
  s.mark_playing = mark_playing;
  s.rec_ready = [] { return media::rec_state().index_ready.load(); };
  s.aframe_ts = [](int slot) { return media::audio_aframe_ts(slot); };
  s.set_audio_channel = [](int ch) { media::audio_pb_links().pb_audio_ch = ch; };
  s.set_frame_ts = [](int slot, uint32_t ts) {
    // An out-of-range slot is ignored, which keeps the write inside frame_ts.
    if (slot >= 0 && slot < media::kAudioDecSlots) media::audio_pb_links().frame_ts[slot] = ts;
  };
  local::pb_source_set(s);
}

}  // namespace kiv
