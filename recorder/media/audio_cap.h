// The audio capture thread `audio_cap_enc_proc`: reads the eight camera
// channels from "/dev/dsp", codes every channel that some consumer has
// switched on (through the encoder command broker "/tmp/cap_enc") into IMA
// ADPCM blocks of 505 samples and adds them to the audio frame store.
//
// A block in its data slot: the 8-byte sample header {u32 timestamp ms;
// u8 channel; u8 0x40; u8 16; u8 0} and the 256-byte block; its record has
// frame type 4, the channel, the timestamp and length 264.
#pragma once

#include <cstdint>

#include "protocol/channels.h"

namespace kiv::media {

constexpr const char* kAudioDevPath = "/dev/dsp";
constexpr int kAudioGroupChannels = proto::kChannelCount;
// One read of the device: 505 frames of 8 bytes (63 ms of sound).
constexpr int kAudioReadBytes = 4040;
constexpr int kAudioFrameBytes = 8;
// Between wall-clock readings a block's timestamp moves on by this much.
constexpr uint32_t kAudioBlockMs = 62;
// The "frame rate" a block's sample header gives.
constexpr int kAudioBlocksPerSecond = 16;

// Start-up row "audio encoder": starts `audio_cap_enc_proc` for group 0. 0, or -1
// ("ERROR; return code from pthread_create() is:%d").
int audio_cap_enc_start();
// Ends the thread (the program never does; tests do). The device and the
// data area stay as they are.
void audio_cap_enc_stop();

struct AudioCapStats {
  int open_count[kAudioGroupChannels] = {};
  bool device_open = false;
  int ref_count = 0;
  uint64_t blocks = 0;  // blocks added to the store
  uint64_t reads = 0;   // device reads
};
AudioCapStats audio_cap_stats();

}  // namespace kiv::media
