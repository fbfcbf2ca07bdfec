// The video playback engine's own state and helpers, shared by its file
// playback (dec_engine.cpp) and its synchronised time playback
// (dec_sync.cpp). Everything here runs on the engine thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "base/unique_fd.h"
#include "local/dec_drv.h"
#include "local/pb_source.h"

namespace kiv::local::eng {

struct Head {
  uint16_t cmd = 0, channel = 0;
  uint32_t length = 0;
};

struct Slot {
  std::unique_ptr<PbRecording> rec;
  PbStreamInfo info;
  int disk = 0, partition = 0;
  uint32_t slot_id = 0;
  uint8_t play_body[8] = {};
  int begin = 0, end = 0, old = 0;
  uint32_t frame_ts = 0, ts0 = 0;
  uint32_t speed = 4;
  int fps = 0, rate = 0, step_s = 1, size_code = 1;
  int64_t speed_elapse_time = 0;
  int fast_counter = 0;
  bool running = false, paused = false, stepping = false, hold = false, pending = false, need_key = false,
       key_seen = false, key_found = false, is_key = false, first_reported = false, held_back = false,
       ended = false;  // its end was reported; the stop is on its way
  int t_count = 0;
  int64_t fail_start_ms = 0;
  bool counted = false;
};

struct Engine {
  std::thread thread;
  std::atomic<bool> stop{false};
  UniqueFd conn;
  Slot slot[kPbSlots];
  int play_mode = 0;
  int channel_cnt = 0;
  std::optional<Head> next;  // a head read ahead, dispatched next
  uint64_t passes = 0;
};

Engine& E();

// The command socket.
std::optional<Head> try_head(int fd);
bool read_body(const Head& h, uint8_t* out, size_t want, const char* err);
void skip_body(const Head& h);

// Router messages from module 13.
void to_manager(uint32_t tag, uint16_t op, uint16_t ch);
void to_comm(uint32_t tag, uint16_t op, uint16_t ch);
void disk_user(uint32_t tag, int disk);

// Slots.
void set_rate(int k);
void channel_close(int k);
int index_at(Slot& s, int64_t t);
int64_t stream_time(const Slot& s);
void channel_feed(int k);
void pass_for(int k, uint32_t speed);
void stop_decoder_if_idle();

}  // namespace kiv::local::eng
