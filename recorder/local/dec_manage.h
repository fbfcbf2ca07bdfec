// The playback manager (DEC_MANAGE_MODULE, id 13): the playback commands
// 0xd0001-0xd0023 from the router (protocol/playback_cmd.h has the tags
// and bodies), the playback state, and the decoder channel "/tmp/cap_dec"
// on which the video playback engine and the audio output thread register
// and then read their commands (protocol/dec_cmd.h gives the record). See
// docs/playback.md.
#pragma once

#include <atomic>
#include <cstdint>

namespace kiv::local {

constexpr uint8_t PB_MODE_NULL = 0, PB_MODE_FILE = 1, PB_MODE_TIME = 2;
constexpr uint32_t PB_CHN_PLAYING = 1, PB_CHN_PAUSED = 2, PB_CHN_SEEKING = 4;

// The manager's receive buffer: header, body and a zero byte.
constexpr size_t kDecRecvBuffer = 5120;

// Start-up row "playback manager". 0 or -1.
int dec_manage_module_init();
void dec_manage_module_stop();

// Writes one message from module 13 through the manager's router link. 0 or -1.
int dec_msg_send(uint16_t dst, uint32_t cmdTag, uint32_t param, uint16_t op, uint16_t channel, uint32_t code,
                 const void* body = nullptr, uint32_t len = 0);
// The answer to the time playback request under way (DEC_TIME_PLAYBACK_PLAY
// with the request's sequence, to its sender): the engine gives it once it
// has searched the record index. 0 or -1.
int dec_answer_time_play(uint32_t code, const void* body = nullptr, uint32_t len = 0);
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
