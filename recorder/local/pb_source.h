// What playback needs of the recordings, the record index and the audio
// output thread. Those live in media, beside this subsystem; the program
// installs them at start-up (`pb_source_set`), and tests install their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kiv::local {

// The video stream's description (a recording's `kif_stream_info`).
struct PbStreamInfo {
  uint32_t format = 0;      // picture size code
  uint32_t rate = 0;        // rate / scale pictures a second
  uint32_t scale = 0;
  uint32_t start_time = 0;  // seconds since 1970
};

// The 8 bytes in front of each sample.
struct PbSampleHead {
  uint32_t timestamp_ms = 0;
  bool ntsc = false;  // recorded in the NTSC standard
  bool key = false;   // a key picture
};

// One recording opened for reading, its video stream open.
class PbRecording {
 public:
  virtual ~PbRecording() = default;
  virtual const PbStreamInfo& info() const = 0;
  virtual int sample_count() = 0;
  // The header of sample n. 0 or -1.
  virtual int read_head(int n, PbSampleHead& out) = 0;
  // The size of sample n's payload after its header (bytes), or -1.
  virtual int sample_size(int n) = 0;
  // Reads sample n's payload after its header into buf (at most cap
  // bytes). Its length, or -1.
  virtual int read_sample(int n, uint8_t* buf, int cap) = 0;
  // The sample shown at time t (seconds since 1970); `key`: the key sample
  // at or before it. -1 when t lies before the stream.
  virtual int time_to_index(uint32_t t, bool key) = 0;
  // The sample whose timestamp is `t_ms`, by binary search over the
  // sample headers between low and high, else the first one from there
  // whose timestamp is not below it (the record index search).
  virtual int ts_search(uint32_t t_ms, int low, int high) = 0;
  // The stream's format chunk (up to cap bytes): its length, or -1.
  virtual int format(uint8_t* buf, int cap) = 0;
  // The file holds an audio stream.
  virtual bool has_audio() = 0;
};

struct PbSource {
  // Opens the recording of rec.log slot `slot_id` on a disk's partition;
  // `name` gets its file name. Null on failure, with the message printed.
  std::function<std::unique_ptr<PbRecording>(int disk, int partition, uint32_t slot_id, std::string* name)> open;
  // Makes a partition ready for reading. 0 or -1.
  std::function<int(int disk, int partition)> partition_prepare;
  // Sets or clears the slot's "open in playback" flag in rec.log. 0 or -1.
  std::function<int(int disk, uint32_t slot_id, bool playing)> mark_playing;
  // The record manager is ready.
  std::function<bool()> rec_ready;
  // The audio output thread: the timestamp of the block of a slot played
  // last (0: none) and whether that slot's audio plays.
  std::function<uint32_t(int slot)> aframe_ts;
  // The channel that is heard, shared with the audio output thread.
  std::function<void(int channel)> set_audio_channel;
  // The picture a slot fed last (its timestamp), for the audio thread.
  std::function<void(int slot, uint32_t ts)> set_frame_ts;
};

void pb_source_set(const PbSource& s);
const PbSource& pb_source();

}  // namespace kiv::local
