// The network data module (module 3, `AVCodec_trans_module`): live video
// and audio from the frame stores to the network users' preview
// connections, and the other data connections (file download, network
// playback, firmware upload). It owns every data connection the
// communication manager hands it (AVCODEC_CMD_DATA_CONN): it alone reads,
// writes and closes them. See docs/live_data.md.
//
// One thread does everything in one poll loop: router messages, commands
// on data connections, queued frames to every writable preview, late
// frames dropped, new frames queued. Every data connection is non-blocking:
// a client that stops reading, sends half a command or floods costs only
// its own connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace kiv::core {
class Module;
}

namespace kiv::net {

// A recording found for a download or a playback.
struct NetRecording {
  std::string path;  // host path of the file
  uint32_t size = 0;  // the bytes to send: what the file holds whole
  int disk = 0;
  int channel = 0;
  // The recording is finished but its file not yet closed (a file change
  // that has just been made): it will soon hold more than `size`.
  bool closing = false;
  // Asked by the caller. What a file still being written holds whole is
  // found by a walk over its chunks: not wanted (`measure` false; `size`
  // then says nothing of such a file), or not while it is closing
  // (`only_closing`: a download that waits for the close asks again).
  bool measure = true;
  bool only_closing = false;
};

// One sample read from a recording (its 8-byte sample header decoded).
struct NetSample {
  uint32_t timestamp_ms = 0;
  uint8_t channel_system = 0;  // sample header byte 4
  uint8_t type_format = 0;     // byte 5: frame type (high nibble), encode format
  uint8_t frame_rate = 0;
  bool key() const { return (type_format >> 4) == 1; }
};

// A recording opened for network playback: stream 0 video, 1 audio.
class NetPbFile {
 public:
  virtual ~NetPbFile() = default;
  // 0 / -1.
  virtual int open_stream(int stream) = 0;
  virtual void close_stream(int stream) = 0;
  virtual int sample_count(int stream) = 0;
  // The sample index of the key sample at or before `seconds` from the
  // stream's start. 0 / -1.
  virtual int time_to_index(int stream, int seconds, int* index) = 0;
  // The largest sample payload the stream may hold (its buffer size).
  virtual int buffer_size(int stream) = 0;
  // Sample n: header decoded, payload (after the 8-byte header) into buf of
  // cap bytes, *size its length. 0; -1 when the sample cannot be used (it
  // does not fit, the file holds no such sample); -2 when the file could
  // not be read (a disk error, the disk gone).
  virtual int read(int stream, int n, NetSample* s, uint8_t* buf, int cap, int* size) = 0;
};

// What the module needs of the rest of the recorder (the media modules, the
// decoder chips, the firmware update); start-up installs them.
struct AvcodecServices {
  // The picture colour of a channel to the decoder chip: brightness,
  // contrast, saturation, hue (the stored order).
  std::function<void(int channel, const uint8_t color[4])> chip_color;
  // The recording of a rec.log slot, its partition made ready for reading:
  // 0, or the answer's status (AVCODEC_ERROR_DISK, AVCODEC_ERROR_FILE).
  std::function<uint32_t(uint8_t disk_byte, uint32_t slot_id, NetRecording* out)> find_recording;
  // A recording opened for playback; null when it cannot be opened.
  std::function<std::unique_ptr<NetPbFile>(const std::string& path)> open_recording;
  // The in-playback mark of a rec.log slot, taken (`held`) or given back: a
  // download or a network playback holds its recording for its whole life,
  // and the deletion run passes over it. Every take is given back once. 0,
  // or -1 when the slot holds no recording (a take then holds nothing).
  std::function<int(int disk, uint32_t slot_id, bool held)> mark_playing;
  // The image header sent before an upload: the update information is
  // reset and the trailer check run on it. The model code it names, or 0
  // when the check refused it.
  std::function<uint32_t(const uint8_t* header, size_t len)> update_header_model;
  // The quick check on the received image (a target path). 0 passed.
  std::function<int(const char* path)> update_quick_check;
  // The audio flag (byte 0) of a channel's stream as the encoder holds it;
  // -1 to take the stored one.
  std::function<int(int channel, int stream)> encoder_audio_flag;
};

// Start-up row "network data transfer": clears the state, registers with
// the router as module 3 and starts the thread. 0, or -1 when the thread
// cannot start.
int avcodec_trans_module_start(const AvcodecServices& services);
// Tests: ends the thread, closes every connection, drops every reference.
void avcodec_trans_module_stop();
// The module's router link (the encoder broker sends on it); null before
// the start.
core::Module* avcodec_router_link();

}  // namespace kiv::net
