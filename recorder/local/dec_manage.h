// The playback manager (DEC_MANAGE_MODULE, id 13): the playback commands
// 0xd0001-0xd0023 from the router, the playback state, and the decoder
// channel "/tmp/cap_dec" on which the video playback engine and the audio
// output thread register and then read their commands (media/dec_cmd.h
// gives the record). See docs/playback.md.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::local {

constexpr uint8_t PB_MODE_NULL = 0, PB_MODE_FILE = 1, PB_MODE_TIME = 2;
constexpr uint32_t PB_CHN_PLAYING = 1, PB_CHN_PAUSED = 2, PB_CHN_SEEKING = 4;

// The playback commands of module 13.
enum DecPlaybackCmd : uint32_t {
  DEC_PLAYBACK_PLAY = 0xd0001,
  DEC_PLAYBACK_STOP = 0xd0002,
  DEC_PLAYBACK_PAUSE = 0xd0003,
  DEC_PLAYBACK_4 = 0xd0004,
  DEC_PLAYBACK_5 = 0xd0005,
  DEC_PLAYBACK_SPEED = 0xd0006,
  DEC_PLAYBACK_GOTO = 0xd0007,
  DEC_TIME_PLAYBACK_PLAY = 0xd0009,
  DEC_TIME_PLAYBACK_STOP = 0xd000a,
  DEC_TIME_PLAYBACK_PAUSE = 0xd000b,
  DEC_TIME_PLAYBACK_SPEED = 0xd000e,
  DEC_TIME_PLAYBACK_GOTO = 0xd000f,
  DEC_PLAYBACK_END = 0xd0010,
  DEC_PLAYBACK_PROGRESS = 0xd0011,
  DEC_PLAYBACK_VOLUME = 0xd0012,
  DEC_PLAYBACK_MUTE = 0xd0013,
  DEC_PLAYBACK_AUDIO_CHANNEL = 0xd0015,
  DEC_TIME_PLAYBACK_END = 0xd0019,
  DEC_TIME_PLAYBACK_TICK = 0xd001a,
  DEC_PLAYBACK_STEP_FORWARD = 0xd001b,
  DEC_PLAYBACK_STEP_BACK = 0xd001c,
  DEC_PLAYBACK_CHANNEL_STATE = 0xd001f,
  AUDIO_PREVIEW_CONTRL = 0xd0020,
  DEC_PLAYBACK_OUTPUT_RESET_CMD = 0xd0021,
  DEC_PLAYBACK_INDEX_UPDATE_CMD = 0xd0022,
  DEC_PLAYBACK_STOP_ALL_CMD = 0xd0023,
};
constexpr uint32_t REINITIALIZE_OSD = 0x20021;
constexpr uint32_t kDecRefused = 0xd0001, kDecTooMany = 0xd0002;
// The manager's receive buffer: header, body and a zero byte.
constexpr size_t kDecRecvBuffer = 5120;

// Video commands on "/tmp/cap_dec" (media/dec_cmd.h has the audio ones).
enum DecVideoCmd : uint16_t {
  DEC_VIDEO_PLAY = 1,
  DEC_VIDEO_STOP = 2,
  DEC_VIDEO_PAUSE = 3,
  DEC_VIDEO_SPEED = 6,
  DEC_VIDEO_GOTO = 7,
  DEC_VIDEO_GOTO_END = 8,
  DEC_SYNC_PLAYBACK_SEARCH = 18,
  DEC_VIDEO_SYN_STOP = 19,
  DEC_VIDEO_SYN_PAUSE = 20,
  DEC_VIDEO_SYN_GOTO = 23,
  DEC_VIDEO_SYN_SPEED = 27,
  DEC_VIDEO_SYN_TICK = 28,
  DEC_VIDEO_STEP_FORWARD = 35,
  DEC_VIDEO_STEP_BACK = 36,
  DEC_VIDEO_OUTPUT_RESET = 40,
  DEC_VIDEO_SYN_RESEARCH = 43,
};

// Start-up row "playback manager". 0 or -1.
int dec_manage_module_init();
void dec_manage_module_stop();

// Writes one message from module 13 through the manager's router link. 0 or -1.
int dec_msg_send(uint16_t dst, uint32_t cmdTag, uint32_t param, uint16_t op, uint16_t channel, uint32_t code,
                 const void* body = nullptr, uint32_t len = 0);
// The buzzer request to the alarm module after an output reset.
void dec_send_buzzer();
// Writes one whole `dec_cmd_t` record to the video engine or the audio
// thread (dropped while that thread has not registered). 0 or -1.
int dec_write_video(uint16_t cmd, uint16_t channel, const void* body = nullptr, uint32_t len = 0);
int dec_write_audio(uint16_t cmd, uint16_t channel, const void* body = nullptr, uint32_t len = 0);

// Shared with the engine, single words without a lock: the channel whose
// progress is reported and whose sound is heard, and each slot's sample.
extern std::atomic<int> pb_audio_ch;
extern std::atomic<int> vpak_num[8];

struct DecManageView {
  uint8_t mode = PB_MODE_NULL;
  uint32_t chn_state[8] = {};
  int play_count = 0;
  int first_sample[8] = {}, sample_count[8] = {};
  int audio_ch = 0;
  bool video_registered = false, audio_registered = false;
};
DecManageView dec_manage_view();

}  // namespace kiv::local
