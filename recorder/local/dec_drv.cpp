#include "local/dec_drv.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/clock.h"
#include "base/console.h"
#include "board/devices.h"
#include "board/dvr_disp.h"
#include "core/sysvars.h"
#include "local/dec_manage.h"
#include "local/multiwin.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/module_msg.h"
#include "protocol/panel_ptz.h"

namespace kiv::local {

using proto::wm_cmd_t;

std::atomic<int> video_dec_play{0};

namespace {

struct DrvSlot {
  int fd = -1;
  uint32_t window_bytes = 0;
  uint8_t* window = nullptr;
  int max_w = 720, max_h = 576;
};

struct Clock {
  // Everything under `lock`. The read index, budget and counts change at
  // the ticks, the write index and the display flag by the engine.
  std::mutex lock;
  int rindex = 5, windex = 0;
  bool display_on = false;
  int tick_ms = 40, extra_ms = 0, budget_ms = 0;
  uint64_t ticks = 0, shown = 0, repeated = 0, starved = 0;
  // Its time: while it runs, tick n (from 0) falls at first_us + n
  // period_us (system time); `applied` of them have been applied. Only
  // while attached to the time (dec_clock_start) do ticks fall by
  // themselves.
  bool attached = false, running = false;
  int playing = 0;  // video_dec_play as the clock last followed it
  int64_t first_us = 0, period_us = 0;
  uint64_t applied = 0;
};

DrvSlot g_slot[kPbSlots];
FrameDue g_due[kPbSlots];
std::atomic<int> g_mode{0};
Clock& K() {
  static Clock* k = new Clock;
  return *k;
}

// The display-rate patterns, made once: row r of an n-tick cycle has r
// ones at ticks ceil(i n / r - 1/2), i = 0 .. r-1 (tick 0 always; PAL 12
// gives 0 2 4 6 8 10 12 15 17 19 21 23).
struct Patterns {
  uint8_t pal[26][25] = {};
  uint8_t ntsc[31][30] = {};
  Patterns() {
    fill(pal);
    fill(ntsc);
  }
  // Each row within its own bounds (not the table as one flat array).
  template <size_t N>
  static void fill(uint8_t (&rows)[N + 1][N]) {
    const int n = int(N);
    for (int r = 1; r <= n; ++r)
      for (int i = 0; i < r; ++i) {
        // ceil(i n / r - 1/2) = ceil((2 i n - r) / 2r), in integers.
        const int num = 2 * i * n - r, den = 2 * r;
        const int tick = num <= 0 ? 0 : (num + den - 1) / den;
        rows[r][std::min(tick, n - 1)] = 1;
      }
  }
};
const Patterns& P() {
  static const Patterns p;
  return p;
}

void send_play_led(uint16_t op) { dec_msg_send(proto::PANEL_MODULE, proto::PANEL_PLAY_LED, 0, op, 0, 0); }

void reset_slots() {
  for (int s = 0; s < kPbSlots; ++s) g_due[s] = FrameDue{};
}

}  // namespace

// ---- requests to the display module ----

int dec_drv_cmd(const wm_cmd_t& cmd) {
  const int fd = multiwin_engine_fd();
  uint8_t b[wm_cmd_t::kSize];
  proto::wm_cmd_encode(cmd, b);
  if (fd < 0 || net::writen(fd, b, sizeof b) != ssize_t(sizeof b)) {
    con_perror("send cmd to mw");
    return -1;
  }
  uint8_t a[4];
  if (net::readn(fd, a, sizeof a) != ssize_t(sizeof a)) {
    con_perror("recv cmd from mw");
    return -1;
  }
  return int32_t(proto::get_le32(a));
}

namespace {
wm_cmd_t req(uint32_t command, std::initializer_list<uint32_t> p) {
  wm_cmd_t c;
  c.command = command;
  size_t i = 0;
  for (uint32_t v : p) c.p[i++] = v;
  return c;
}
}  // namespace

int dec_pb_mmap(int slot) {
  if (slot < 0 || slot >= kPbSlots) return -1;
  const bool pal = core::sysVideoFormat == 0;
  if (dec_drv_cmd(req(proto::WM_DEC_SETUP, {uint32_t(slot), 352, pal ? 288u : 240u, pal ? 25u : 30u})) != 0)
    return -1;
  DrvSlot& s = g_slot[slot];
  const DecSlotDev d = multiwin_dec_slot(slot);
  if (s.window && s.window_bytes) board::dev_munmap(s.window, s.window_bytes);
  s.window = nullptr;
  s.fd = d.fd;
  s.window_bytes = d.window_bytes;
  void* a = board::dev_mmap(nullptr, s.window_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, s.fd, 0);
  if (a == MAP_FAILED) {
    con_perror("Dec mmap failed");
    s.fd = -1;
    return -1;
  }
  s.window = static_cast<uint8_t*>(a);
  con_printf("AP PB mmap==> ch[%d] addr(%x) size(%d)\n", slot, unsigned(reinterpret_cast<uintptr_t>(a)),
             int(s.window_bytes));
  return 0;
}

int dec_drv_apply() { return dec_drv_cmd(req(proto::WM_APPLY, {1})); }

int dec_drv_start(int slot, int flag, int size_code, int fps) {
  con_printf("xxxxxxx OP_PB_START pic_size=%d, bs_rate=%d\n", size_code, fps);
  return dec_drv_cmd(req(proto::WM_DEC_START, {uint32_t(slot), uint32_t(size_code), uint32_t(fps), uint32_t(flag)}));
}

int dec_drv_stop(int slot, int value) {
  return dec_drv_cmd(req(proto::WM_DEC_STOP, {uint32_t(slot), uint32_t(value)}));
}

int dec_drv_window(int slot, int value) {
  return dec_drv_cmd(req(proto::WM_DEC_WINDOW, {uint32_t(slot), uint32_t(value)}));
}

int dec_drv_output_reset(int res, int vga) {
  if (dec_drv_cmd(req(proto::WM_OUTPUT_AUTO_DETECT, {uint32_t(res), uint32_t(vga)})) != 0) return -1;
  dec_send_buzzer();
  return 0;
}

// ---- the slots' decoder channels ----

int dec_chn_configure(int slot, int size_code) {
  if (slot < 0 || slot >= kPbSlots) return -1;
  const int h = core::sysVideoFormat == 0 ? 576 : 480;
  DrvSlot& s = g_slot[slot];
  switch (size_code) {
    case 7: s.max_w = 720, s.max_h = h; break;
    case 3: s.max_w = 720, s.max_h = h / 2; break;
    case 1: s.max_w = 360, s.max_h = h / 2; break;
    default: break;
  }
  return 0;
}

int dec_max_sample(int slot) {
  if (slot < 0 || slot >= kPbSlots) return 0;
  return g_slot[slot].max_w * g_slot[slot].max_h * 2;
}

uint8_t* dec_input_get(int slot, uint8_t* rec, uint32_t* cap) {
  if (slot < 0 || slot >= kPbSlots) return nullptr;
  DrvSlot& s = g_slot[slot];
  if (s.fd < 0 || !s.window) return nullptr;
  std::memset(rec, 0, kDecInputRecordSize);
  if (board::dev_ioctl(s.fd, board::disp::DEC_GET_INPUT_BUFFER, rec, kDecInputRecordSize) != 0) return nullptr;
  const uint32_t off = proto::get_le32(rec + board::disp::IB_OFFSET);
  const uint32_t size = proto::get_le32(rec + board::disp::IB_CAPACITY);
  // A place outside the window is never written to.
  if (off >= s.window_bytes || size == 0 || size > s.window_bytes - off) {
    proto::put_le32(rec + board::disp::IB_LENGTH, 0);
    board::dev_ioctl(s.fd, board::disp::DEC_PUT_INPUT_BUFFER, rec, kDecInputRecordSize);
    return nullptr;
  }
  *cap = size;
  return s.window + off;
}

int dec_input_put(int slot, uint8_t* rec, uint32_t len) {
  if (slot < 0 || slot >= kPbSlots || g_slot[slot].fd < 0) return -1;
  proto::put_le32(rec + board::disp::IB_LENGTH, len);
  return board::dev_ioctl(g_slot[slot].fd, board::disp::DEC_PUT_INPUT_BUFFER, rec, kDecInputRecordSize) == 0 ? 0
                                                                                                             : -1;
}

// ---- the display ring ----

namespace {

int count_of(const Clock& k) {
  const int w = k.windex, r = k.rindex;
  return w >= r ? w - r : w - r + kRingLength;
}

void tick(Clock& k) {
  ++k.ticks;
  if (!k.display_on) return;
  const int t = k.tick_ms;
  if (count_of(k) < 2) {
    k.budget_ms -= t;  // starved: the debt is paid back by later pictures
    ++k.starved;
  } else if (t <= k.budget_ms) {
    k.budget_ms -= t;  // this tick repeats the picture
    ++k.repeated;
  } else {
    k.rindex = (k.rindex + 1) % kRingLength;
    k.budget_ms += k.extra_ms;
    ++k.shown;
  }
}

// The ticks due by now, in their order, as if each had come at its time: the
// ring changes only through the engine, which brings the clock up to date
// first, so each tick sees the ring as it was at its time.
void catch_up(Clock& k) {
  if (!k.attached || !k.running) return;
  const int64_t now = clk::monotonic_us();
  if (now < k.first_us) return;
  const uint64_t due = uint64_t((now - k.first_us) / k.period_us) + 1;
  if (due - k.applied > 100000) k.applied = due - 100000;  // what hours of nobody looking owe is long paid
  for (; k.applied < due; ++k.applied) tick(k);
}

// Starts (fps >= 1) or stops the ticks.
void set_timer(Clock& k, int fps) {
  catch_up(k);
  if (fps >= 1) {
    const int q = 100 / fps;
    k.period_us = int64_t(q) * 10000 - 1;
    k.first_us = clk::monotonic_us() + k.period_us;
    k.applied = 0;
    k.tick_ms = q * 10;
    k.extra_ms = 1000 / fps - q * 10;
  }
  k.running = fps >= 1;
}

// Up to date, following `video_dec_play` (the clock runs at the standard's
// rate while the decoder runs).
void follow(Clock& k) {
  catch_up(k);
  if (!k.attached) return;
  const int now = video_dec_play;
  if (now != k.playing) {
    k.playing = now;
    set_timer(k, now ? (core::sysVideoFormat == 1 ? 30 : 25) : 0);
  }
}

}  // namespace

void dec_init() {
  con_printf("======== dec_init =========\n");
  Clock& k = K();
  {
    std::lock_guard<std::mutex> lk(k.lock);
    follow(k);
    k.rindex = 5;
    k.windex = 0;
    k.budget_ms = 0;  // a fresh ring owes the clock nothing
  }
  con_printf("max_len=%d, rindex=%d\n", kRingLength, 5);
}

int dec_ring_count() {
  Clock& k = K();
  std::lock_guard<std::mutex> lk(k.lock);
  follow(k);
  return count_of(k);
}

int dec_ring_room() {
  Clock& k = K();
  const int64_t give_up = clk::monotonic_us() + 100000;
  for (int checks = 0;;) {
    int64_t next = -1;
    {
      std::lock_guard<std::mutex> lk(k.lock);
      follow(k);
      if (count_of(k) <= kRingLength - 3) return 1;
      if (k.attached && k.running) next = k.first_us + int64_t(k.applied) * k.period_us;
    }
    const int64_t now = clk::monotonic_us();
    if (next < 0) {
      // No clock that runs: looked at ten times, 10 ms apart, as ever.
      if (++checks == 10) return 0;
      clk::sleep_ms(10);
    } else if (now >= give_up) {
      return 0;
    } else {
      // Room comes at a tick, if at all: asleep until the next one.
      clk::sleep_us(std::min(next, give_up) - now);
    }
  }
}

void dec_ring_advance() {
  Clock& k = K();
  std::lock_guard<std::mutex> lk(k.lock);
  follow(k);
  k.windex = (k.windex + 1) % kRingLength;
}

// ---- picture patterns ----

int frame_pattern(int mode, int rate, int tick) {
  if (mode == 0 && rate >= 0 && rate <= 25 && tick >= 0 && tick < 25) return P().pal[rate][tick];
  if (mode == 1 && rate >= 0 && rate <= 30 && tick >= 0 && tick < 30) return P().ntsc[rate][tick];
  return 0;
}

FrameDue& frame_due_state(int slot) { return g_due[std::clamp(slot, 0, kPbSlots - 1)]; }

int frame_due(int mode, int rate, int slot) {
  if (slot < 0 || slot >= kPbSlots || (mode != 0 && mode != 1)) return 0;
  FrameDue& d = g_due[slot];
  const int n = mode == 0 ? 25 : 30;
  if (d.phase >= n) d.phase = 0;
  int due = frame_pattern(mode, std::clamp(rate, 0, n), d.phase);
  ++d.phase;
  if (d.frac_period > 0) {
    d.frac_counter += d.frac_incr;
    if (d.frac_counter >= d.frac_period) {
      due = 1;
      d.frac_counter = 0;
    }
  }
  return due;
}

// ---- the frame clock ----

void dec_frame_tick() {
  Clock& k = K();
  std::lock_guard<std::mutex> lk(k.lock);
  tick(k);
}

void dec_frame_timer_set(int fps) {
  Clock& k = K();
  std::lock_guard<std::mutex> lk(k.lock);
  set_timer(k, fps);
}

void dec_display_on(bool on) {
  Clock& k = K();
  std::lock_guard<std::mutex> lk(k.lock);
  follow(k);
  k.display_on = on;
}

FrameClockView frame_clock_view() {
  Clock& k = K();
  std::lock_guard<std::mutex> lk(k.lock);
  follow(k);
  FrameClockView v;
  v.tick_ms = k.tick_ms;
  v.extra_ms = k.extra_ms;
  v.budget_ms = k.budget_ms;
  v.display_on = k.display_on;
  v.running = k.running;
  v.ticks = k.ticks;
  v.shown = k.shown;
  v.repeated = k.repeated;
  v.starved = k.starved;
  v.read_index = k.rindex;
  v.write_index = k.windex;
  return v;
}

// ---- playing ----

int dec_mode() { return g_mode; }

void video_dec_play_start() {
  con_printf("$$$$ video_dec_play_start\n");
  reset_slots();
  for (auto& v : vpak_num) v = 0;
  video_dec_play = 1;
  g_mode = core::sysVideoFormat.load();
  dec_ring_count();  // the clock starts with the decoder
  send_play_led(4);
}

void video_dec_play_stop() {
  con_printf("$$$$ video_dec_play_stop\n");
  dec_display_on(false);
  reset_slots();
  for (auto& v : vpak_num) v = 0;
  g_mode = core::sysVideoFormat.load();
  video_dec_play = 0;
  dec_ring_count();  // and stops with it
  send_play_led(8);
}

int dec_engine_start();  // dec_engine.cpp
void dec_engine_stop();

int dec_clock_start() {
  Clock& k = K();
  std::lock_guard<std::mutex> lk(k.lock);
  if (!k.attached) {
    con_printf("kiv-pid : dec_sig_thr_proc=%d\n", int(::getpid()));
    k.attached = true;
    k.playing = 0;
    set_timer(k, 0);
  }
  return 0;
}

void dec_clock_stop() {
  Clock& k = K();
  std::lock_guard<std::mutex> lk(k.lock);
  set_timer(k, 0);
  k.attached = false;
}

int dec_thread_start() {
  if (dec_engine_start() != 0) {
    con_printf("create thread pthrPtzModule error!\n");
    return -1;
  }
  if (dec_clock_start() != 0) {
    con_printf("create thread dec_sig_pthread error!\n");
    return -1;
  }
  return 0;
}

void dec_thread_stop() {
  dec_clock_stop();
  dec_engine_stop();
  for (DrvSlot& s : g_slot) {
    if (s.window && s.window_bytes) board::dev_munmap(s.window, s.window_bytes);
    s = DrvSlot{};
  }
  video_dec_play = 0;
}

}  // namespace kiv::local
