// The board's sound: the OSS device "/dev/dsp" and the audio output jack.
//
// Capture (an open for reading): the eight camera inputs arrive multiplexed
// as the board's codec delivers them, 8000 frames a second of 8 bytes, one
// signed 8-bit sample per camera; camera c's sample is byte p(c) of each
// frame, p = 3, 2, 1, 0, 7, 6, 5, 4 for c = 0..7. Camera c hears a steady
// tone of camera_tone_hz(c). A read blocks until the bytes are due by the
// system clock (kiv::clk), so the reader is paced at the real rate; a reader
// that falls more than kCaptureOverrunFrames behind loses the oldest frames,
// as the codec's ring would overwrite them. Reads return whole frames.
//
// Output (an open for writing): signed 16-bit little-endian stereo at 8000
// frames a second into a buffer of kOutFragments fragments of
// kOutFragmentBytes. A write blocks until its bytes fit; the buffer plays at
// the real rate; SNDCTL_DSP_GETODELAY gives the bytes still queued.
// SNDCTL_DSP_SETTRIGGER without PCM_ENABLE_OUTPUT holds the output still:
// no further block starts and the queue keeps its bytes until the trigger
// is set again; SNDCTL_DSP_RESET empties the queue and lets it go on.
//
// The jack: what the board's audio output carries is chosen by the video
// decoder chip's audio registers (input select and gain, per chip type):
// the playback input (the device's output), a camera input, or nothing.
// Each block written to the device is rendered as it starts to play, with
// the route of that moment, and appended to the WAV file "/board/audio_out.wav"
// (PCM s16 stereo 8000 Hz): the device's samples scaled by gain / 15 while
// playback is routed, the camera's tone while a camera is routed, silence
// otherwise. Stretches in which nothing was written to the device are left
// out of the file. The file starts over once its data passes kWavMaxBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "board/devices.h"
#include "board/oss.h"

namespace kiv::board {

class I2cBus;

constexpr int kAudioRate = 8000;
constexpr int kCaptureChannels = 8;
constexpr size_t kCaptureFrameBytes = 8;
constexpr int64_t kCaptureOverrunFrames = 8192;
constexpr size_t kOutFrameBytes = 4;
constexpr int kOutFragmentBytes = 2048;
constexpr int kOutFragments = 4;
constexpr size_t kWavMaxBytes = 32u << 20;
constexpr const char* kAudioWavPath = "/board/audio_out.wav";

// Byte of a capture frame that holds camera c's sample.
constexpr int capture_byte_of(int c) { return c < 4 ? 3 - c : 11 - c; }
// The tone camera c hears, and its sample n (amplitude 96 of 127).
int camera_tone_hz(int c);
int8_t camera_tone_sample(int c, int64_t n);

// What the jack carries now.
struct AudioRoute {
  enum Source { None, Playback, Camera } source = None;
  int camera = -1;  // for Camera
  int gain = 0;     // 0-15
};
// Reads the route from the decoder chips' audio registers for the chip type
// named by KIV_BOARD_DECODER ("tw2864" by default).
AudioRoute decoder_audio_route(I2cBus& bus);

struct AudioState {
  AudioRoute route;
  int capture_opens = 0;
  int output_opens = 0;
  uint64_t captured_bytes = 0;  // read by capture readers
  uint64_t overrun_frames = 0;  // lost by slow capture readers
  uint64_t written_bytes = 0;   // written to the output
  uint64_t played_bytes = 0;    // output blocks that started to play
  uint64_t wav_bytes = 0;       // data bytes in the WAV file now
  int format = 0, channels = 0, rate = 0;  // as the output's last set-up left them
};

class AudioModel : public Device {
 public:
  explicit AudioModel(std::shared_ptr<I2cBus> bus);
  int open(int flags) override;
  void close(int fd) override;
  ssize_t read(int fd, void* buf, size_t n) override;
  ssize_t write(int fd, const void* buf, size_t n) override;
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override;
  void reset() override;

  // Test face.
  // Renders every block that has started to play by now (called before the
  // route changes, so each block sounds with the route of its start).
  void settle();
  AudioState state();
  // Empties the WAV file.
  void wav_restart();

 private:
  struct Open {
    bool capture = false;
    bool nonblock = false;
    int64_t start_us = 0;  // capture: when frame 0 was due
    int64_t consumed = 0;  // capture: frames handed out
    int format = AFMT_S16_LE, channels = 2, rate = kAudioRate;
  };
  struct Block {
    int64_t start_us = 0;
    std::vector<uint8_t> pcm;
  };
  // The device's own time: the host's, but standing still while held.
  int64_t device_now_locked(int64_t now_us) const { return held_ ? held_us_ : now_us; }
  int64_t queued_bytes_locked(int64_t now_us) const;
  void release_hold_locked(int64_t now_us);
  void settle_locked(int64_t now_us);
  void render_locked(const Block& b);
  void wav_append_locked(const uint8_t* data, size_t n);
  void wav_open_locked();

  std::shared_ptr<I2cBus> bus_;
  std::mutex lock_;
  std::map<int, Open> opens_;
  std::deque<Block> queue_;
  int64_t play_end_us_ = 0;  // when the last queued block ends
  bool held_ = false;        // output trigger off
  int64_t held_us_ = 0;      // when it went off
  int64_t camera_frame_ = 0; // frames of camera sound rendered to the jack
  AudioState st_;
  UniqueFd wav_fd_;
};

// Adds "/dev/dsp" to the board and the "audio" board control command.
std::shared_ptr<AudioModel> audio_add_device(std::shared_ptr<I2cBus> bus);

}  // namespace kiv::board
