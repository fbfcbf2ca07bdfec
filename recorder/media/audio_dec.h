// The audio output thread `audio_dec_thr_proc`: plays sound on "/dev/dsp".
// It takes `dec_cmd_t` commands on "/tmp/cap_dec" (protocol/dec_cmd.h) from the
// playback manager and the video playback engine: the recorded audio of one
// playback slot (decoded from the recording's IMA ADPCM stream, one 505-sample
// block per pass, the blocking write to the device pacing the thread),
// pause, speed, volume, mute, time playback in step with the video, and
// live listening (switched in the video decoder chip).
//
// Words shared with playback, all single words without a lock:
//   written here, read by the video engine: each slot's `aframe_ts` (the
//   timestamp of the block taken last) and `sync_audio_ts`;
//   written by playback, read here: `pb_audio_ch` (the slot that is heard),
//   each slot's video `frame_ts` and the time-playback clock.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::media {

constexpr int kAudioDecSlots = 8;
constexpr int kAudioOutBlockBytes = 2020;  // 505 stereo frames of s16
constexpr uint32_t kAudioNormalSpeed = 4;
constexpr uint32_t kAudioBodyMax = 4 + 8 * 12;  // the longest body: 33 with eight slots

// The decoder chip's audio path the thread switches (start-up installs the
// chip's functions; each may be null).
struct audio_chip_ops {
  void (*live_select)(int channel) = nullptr;
  void (*volume_set)(int volume) = nullptr;
  void (*output_enable)(int on) = nullptr;
  void (*playback_enable)(int on) = nullptr;
};
void audio_dec_set_chip(const audio_chip_ops& ops);

// The words playback writes (the playback manager and the video engine).
struct AudioPbLinks {
  std::atomic<int> pb_audio_ch{0};
  std::atomic<uint32_t> frame_ts[kAudioDecSlots] = {};
  std::atomic<uint32_t> timepb_clock_ms{0};  // 0 while the clock does not run
};
AudioPbLinks& audio_pb_links();

// The words the video engine reads.
uint32_t audio_aframe_ts(int slot);
uint32_t audio_sync_ts();

// Start-up row "audio decoder": starts `audio_dec_thr_proc`. 0, or -1
// ("create thread audio_dec_thr_proc error!").
int audio_dec_start();
// Ends the thread and closes what it holds (the program never does; tests do).
void audio_dec_stop();

struct AudioDecStats {
  int mode = 0;  // 0 idle, 1 file playback, 2 time playback
  bool started = false, muted = false, device_open = false, registered = false;
  int volume = -1;  // last set through 15 or at start
  int slot_count = 0;
  bool playing[kAudioDecSlots] = {}, paused[kAudioDecSlots] = {}, open[kAudioDecSlots] = {};
  uint32_t speed[kAudioDecSlots] = {};
  int sample_num[kAudioDecSlots] = {}, sample_count[kAudioDecSlots] = {};
  uint32_t first_ts[kAudioDecSlots] = {};
  uint64_t decoded_blocks = 0, silence_blocks = 0, commands = 0, dropped = 0;
};
AudioDecStats audio_dec_stats();

}  // namespace kiv::media
