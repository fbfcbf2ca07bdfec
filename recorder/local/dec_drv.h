// The video playback engine's hardware side and its rhythm: decoder
// requests to the multi-window display module over its socket pair (one
// `wm_cmd_t` each, one u32 answer), the decoder slots' bitstream windows
// and input buffers on "/dev/dvr_dec", the display ring of 6 that couples
// decoding to the frame clock, the picture patterns of the display rates,
// and the frame clock itself, which ticks at the picture period of the video
// standard on the system clock's scale while something plays. The clock
// has no thread: whoever looks at the ring (the engine) first applies the
// ticks that fell due since, in their order, so each tick sees the ring as
// it was at its time, and nothing wakes up for a tick nobody looks at.
#pragma once

#include <atomic>
#include <cstdint>

#include "protocol/wm_cmd.h"

namespace kiv::local {

constexpr int kPbSlots = 8;
constexpr int kRingLength = 6;
constexpr size_t kDecInputRecordSize = 52;

// ---- requests to the display module ----
// Writes the request and reads the answer: the answer, or -1.
int dec_drv_cmd(const proto::wm_cmd_t& cmd);
// Request 20 (the slot's decoder channel), then maps its bitstream window.
int dec_pb_mmap(int slot);
int dec_drv_apply();
int dec_drv_start(int slot, int flag, int size_code, int fps);
int dec_drv_stop(int slot, int value);
int dec_drv_window(int slot, int value);
int dec_drv_output_reset(int res, int vga);

// ---- the slots' decoder channels ----
// The maximum picture of a size code (7 full, 3 half height, 1 CIF); other
// codes leave the slot as it was. 0.
int dec_chn_configure(int slot, int size_code);
// Bytes a sample of the slot may have at most (width x height x 2).
int dec_max_sample(int slot);
// A free input buffer of the slot (`rec` 52 bytes): its place in the
// window, or null when none is free or the slot is not set up; `cap` gets
// the buffer's size.
uint8_t* dec_input_get(int slot, uint8_t* rec, uint32_t* cap);
// Hands a filled buffer to the decoder with `len` bytes. 0 or -1.
int dec_input_put(int slot, uint8_t* rec, uint32_t len);

// ---- the display ring ----
void dec_init();
int dec_ring_count();
// 1 when at most 3 pictures are queued, else waits up to 100 ms for room:
// asleep until the next tick while the clock runs (room comes at a tick),
// else looking 10 times 10 ms apart; 0.
int dec_ring_room();
void dec_ring_advance();

// ---- picture patterns ----
// Entry `tick` of the pattern of display rate `rate` (PAL 0-25 over 25
// ticks, NTSC 0-30 over 30).
int frame_pattern(int mode, int rate, int tick);
// Per slot: phase in the cycle and the fractional period of slow speeds.
struct FrameDue {
  int phase = 0;
  int frac_period = 0, frac_incr = 0, frac_counter = 0;
};
FrameDue& frame_due_state(int slot);
// Whether slot's picture is due at this tick (advances its phase).
int frame_due(int mode, int rate, int slot);

// ---- the frame clock ----
// Starts (fps >= 1) or stops the clock's ticks: period q x 10 ms - 1 us
// with q = 100 / fps, the first one period from now, and the extra ms a
// picture has beyond it.
void dec_frame_timer_set(int fps);
// One tick of the clock, now (tests).
void dec_frame_tick();
void dec_display_on(bool on);
struct FrameClockView {
  int tick_ms = 0, extra_ms = 0, budget_ms = 0;
  bool display_on = false, running = false;
  uint64_t ticks = 0, shown = 0, repeated = 0, starved = 0;
  int read_index = 0, write_index = 0;
};
FrameClockView frame_clock_view();

// ---- playing ----
// `video_dec_play`: 1 while the decoder runs.
extern std::atomic<int> video_dec_play;
// The system video standard copied at start and stop (0 PAL, 1 NTSC).
int dec_mode();
void video_dec_play_start();
void video_dec_play_stop();

// Puts the frame clock on the time (dec_thread_start does it with the
// engine): from then on it follows `video_dec_play` and its ticks fall by
// themselves. Until then (tests) it ticks only by dec_frame_tick. 0.
int dec_clock_start();
void dec_clock_stop();

// Start-up row "video decoder": the engine thread and the frame clock. 0
// or -1.
int dec_thread_start();
void dec_thread_stop();

}  // namespace kiv::local
