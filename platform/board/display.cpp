/*
 * Models the monitor side of the board: device calls fill in a screen layout and a painter thread
 * draws it into the video plane. Set-up calls write staged copies, and an apply or an LCD commit
 * moves them into the current state, raises a layout number and wakes the painter. The painter
 * copies that state under the model's lock and draws without it, so calls do not wait for a frame.
 * A decoder descriptor must claim its slot before its other requests work, and a window must name
 * a plane id handed out earlier. Free functions reach the one current model through a global
 * pointer.
 */
#include "board/display.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

extern "C" {
#include <libswscale/swscale.h>
}

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "board/control.h"
#include "board/dec_decoder.h"
#include "board/dvr_disp.h"
#include "board/encoder/encoder.h"
#include "board/encoder/scene.h"
#include "board/screen.h"
#include "board/screen_devices.h"
#include "protocol/bytes.h"
#include "shell/interp.h"

namespace kiv::board {

using namespace disp;
using proto::get_le32;
using proto::put_le32;

namespace {

constexpr int kPaintPeriodMs = 250;  // the monitor's pictures: four a second
// Plane n gets id 0x10 + n, so a real id is never 0 and 0 can mean that the plane was not asked
// for yet.
constexpr uint32_t kFirstPlaneId = 0x10;
constexpr const char* kPanelState = "/board/lcd_panel";

// Reads one 32-bit little-endian word at a byte offset. It checks no bounds, so the ioctl handlers
// compare the record's size before they call it.
uint32_t word(const void* rec, size_t off) { return get_le32(static_cast<const uint8_t*>(rec) + off); }

// One live window's picture on its way to the plane.
struct WindowPainter {
  // Kept from one pass to the next, so the picture buffers and the scaler are rebuilt only when a
  // size changes.
  enc::SceneRenderer renderer;
  enc::Picture pic;
  SwsContext* sws = nullptr;
  ~WindowPainter() { sws_freeContext(sws); }
};

}  // namespace

// The lock guards the layout, the staged copies, the descriptors and the sync counters. The plane,
// the window painters and the last painted layout number belong to the painter thread and are used
// without it. Helpers such as set_lcd, live_set and publish expect the caller to hold the lock,
// which is not recursive.
class DisplayModel {
 public:
  explicit DisplayModel(std::shared_ptr<EncoderModel> enc) : enc_(std::move(enc)) {}
  // The thread uses the members, so it has to be joined before they are destroyed.
  ~DisplayModel() { stop(); }

  // ---- "/dev/dvr_disp" ----
  int disp_ioctl(unsigned long req, void* arg, size_t size) {
    std::lock_guard<std::mutex> lk(lock_);
    switch (req) {
      case DISP_INIT: return 0;
      case DISP_GET_LCD: {
        if (!arg || size != kLcdRecordSize || word(arg, LCD_INDEX) != 0) return fail(EINVAL);
        // The answer starts from the last committed record, not the staged one, so words set since
        // then do not show. Before the first commit the width and height read 0.
        std::memcpy(arg, lcd_cur_, kLcdRecordSize);
        put_le32(static_cast<uint8_t*>(arg) + LCD_SELECTOR, 1);
        put_le32(static_cast<uint8_t*>(arg) + LCD_WIDTH, uint32_t(st_.width));
        put_le32(static_cast<uint8_t*>(arg) + LCD_HEIGHT, uint32_t(st_.height));
        return 0;
      }
      case DISP_SET_LCD: {
        if (!arg || size != kLcdRecordSize || word(arg, LCD_INDEX) != 0) return fail(EINVAL);
        return set_lcd(static_cast<const uint8_t*>(arg));
      }
      case DISP_GET_PLANE: {
        if (!arg || size != kPlaneRecordSize || word(arg, 0) != 0 || word(arg, 4) >= uint32_t(kPlanes))
          return fail(EINVAL);
        const uint32_t plane = word(arg, 4);
        // Asking again for the same plane returns the same id: plane 0 gives 16, plane 1 gives 17.
        // Live and decoder windows are refused until plane 0 has been asked for.
        st_.planes[plane] = kFirstPlaneId + plane;
        put_le32(static_cast<uint8_t*>(arg) + kPlaneIdWord, st_.planes[plane]);
        return 0;
      }
      case DISP_SET_PLANE: {
        if (!arg || size != kPlaneSetRecordSize || word(arg, 4) > 31) return fail(EINVAL);
        // Id 0 means the caller holds no plane and gives ENODEV; an id other than plane 0's gives
        // EINVAL.
        if (word(arg, 0) == 0 || word(arg, 0) != st_.planes[0]) return fail(word(arg, 0) ? EINVAL : ENODEV);
        // The check for at most 31 above keeps this shift within the word. Selector 3, for
        // example, sets 0x8.
        st_.plane_selectors |= 1u << word(arg, 4);
        return 0;
      }
      case DISP_LIVE_SET: {
        if (!arg || size != kLiveRecordSize) return fail(EINVAL);
        return live_set(static_cast<const uint8_t*>(arg));
      }
      default: return fail(ENOTTY);
    }
  }

  // ---- "/dev/dvr_dec" ----
  int dec_open() {
    int fd = make_event_fd();
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lk(lock_);
    // The new descriptor holds no slot yet (-1); DEC_SET_CHANNEL_PARAM has to claim one.
    dec_fds_[fd] = DecFd{};
    return fd;
  }

  void dec_close(int fd) {
    std::lock_guard<std::mutex> lk(lock_);
    auto it = dec_fds_.find(fd);
    if (it == dec_fds_.end()) return;
    // Copied out first, because the erase destroys the entry the iterator points to.
    const int slot = it->second.slot;
    dec_fds_.erase(it);
    if (slot < 0) return;
    // Drops the model's reference. A painter in the middle of a pass holds its own, so the decoder
    // lives until that pass is done with it.
    decoders_[slot].reset();
    // A closed slot's display ends with it.
    st_.dec[slot] = DecSlotDisplay{};
    staged_dec_[slot] = DecSlotDisplay{};
    st_.dec_pending[slot] = false;
    // Closing takes effect without an apply. The new layout number makes the next pass clear the
    // plane, which removes the slot's last picture.
    ++layout_gen_;
  }

  int dec_ioctl(int fd, unsigned long req, void* arg, size_t size) {
    // A unique_lock, since the input buffer requests let go of it before they return.
    std::unique_lock<std::mutex> lk(lock_);
    auto it = dec_fds_.find(fd);
    if (it == dec_fds_.end()) return fail(EBADF);
    DecFd& d = it->second;
    if (req == DEC_SET_CHANNEL_PARAM) {
      if (!arg || size != kDecParamSize) return fail(EINVAL);
      const uint32_t slot = word(arg, DP_SLOT);
      if (slot >= kDecSlots || word(arg, DP_10) != 1) return fail(EINVAL);
      // A descriptor stays with the slot it first claimed. Repeating the set-up for that slot is
      // accepted and keeps the same window and decoder.
      if (d.slot >= 0 && d.slot != int(slot)) return fail(EINVAL);
      // A slot has one descriptor at a time; another one gets EBUSY until the holder is closed.
      for (auto& [ofd, o] : dec_fds_)
        if (ofd != fd && o.slot == int(slot)) return fail(EBUSY);
      // The window's memory is made once and before the slot is recorded, so a failure here leaves
      // the descriptor unclaimed and the set-up can be tried again.
      if (!d.window) {
        d.window.reset(::memfd_create("dvr_dec_window", MFD_CLOEXEC));
        if (!d.window || ::ftruncate(d.window.get(), kDecWindowBytes) != 0) {
          d.window.reset();
          return fail(ENOMEM);
        }
      }
      d.slot = int(slot);
      if (!d.decoder) d.decoder = std::make_shared<SlotDecoder>(int(slot), d.window.get());
      decoders_[slot] = d.decoder;
      // Marked in both copies: an apply overwrites the current entry with the whole staged one and
      // would otherwise erase the mark.
      st_.dec[slot].setup = true;
      staged_dec_[slot].setup = true;
      return 0;
    }
    if (d.slot < 0) return fail(EINVAL);  // the slot's set-up comes first
    const int slot = d.slot;
    switch (req) {
      case DEC_GET_INPUT_BUFFER:
      case DEC_PUT_INPUT_BUFFER: {
        if (!arg || size != kInputBufferRecordSize) return fail(EINVAL);
        // This copy keeps the decoder alive once the lock is released, when a close on another
        // thread may erase the entry. For the same reason d must not be touched after the unlock.
        auto dec = d.decoder;
        if (!dec) return fail(ENODEV);
        lk.unlock();  // a put decodes its sample: the display is not held meanwhile
        auto* rec = static_cast<uint8_t*>(arg);
        return req == DEC_GET_INPUT_BUFFER ? dec->get_buffer(rec) : dec->put_buffer(rec);
      }
      case DEC_QUERY_OUTPUT_BUFFER_SIZE:
        if (!arg || size != 4) return fail(EINVAL);
        put_le32(static_cast<uint8_t*>(arg), kDecWindowBytes);
        return 0;
      case DEC_DISP_CONTROL: {
        if (!arg || size != kDispControlSize) return fail(EINVAL);
        const uint32_t cmd = word(arg, DC_COMMAND);
        DecSlotDisplay& s = staged_dec_[slot];
        if (cmd == kDispStop) {
          // The window stays on the screen until an apply takes these flags over, while the clear
          // below acts on the decoder at once.
          s.started = false;
          s.visible = false;
          if (d.decoder) d.decoder->clear();  // the next play starts from black
        } else if (cmd == kDispStart || cmd == kDispMove) {
          const int w = int(word(arg, DC_WIDTH)), h = int(word(arg, DC_HEIGHT));
          if (word(arg, DC_PLANE) != st_.planes[0] || st_.planes[0] == 0 || w <= 0 || h <= 0 ||
              w > kMaxScreenWidth || h > kMaxScreenHeight)
            return fail(EINVAL);
          // Checked against the staged state, so a start followed by a move works without an apply
          // in between.
          if (cmd == kDispMove && !s.started) return fail(EINVAL);
          s.started = true;
          s.visible = word(arg, DC_VISIBLE) != 0;
          s.x = int(word(arg, DC_X));
          s.y = int(word(arg, DC_Y));
          s.w = w;
          s.h = h;
          s.src_w = int(word(arg, DC_SRC_WIDTH));
          s.src_h = int(word(arg, DC_SRC_HEIGHT));
          s.fps = int(word(arg, DC_FPS));
        } else {
          return fail(EINVAL);
        }
        // Nothing has changed on the screen yet; apply skips slots that lack this mark.
        st_.dec_pending[slot] = true;
        return 0;
      }
      case DEC_PICTURE_RECT: {
        if (!arg || size != kPictureRectSize) return fail(EINVAL);
        const int w = int(word(arg, PR_WIDTH)), h = int(word(arg, PR_HEIGHT));
        if (w <= 0 || h <= 0 || w > kMaxScreenWidth || h > kMaxScreenHeight) return fail(EINVAL);
        // Changes the place and size alone. Whether the window is started or visible stays as the
        // last display control left it.
        DecSlotDisplay& s = staged_dec_[slot];
        s.x = int(word(arg, PR_X));
        s.y = int(word(arg, PR_Y));
        s.w = w;
        s.h = h;
        st_.dec_pending[slot] = true;
        return 0;
      }
      default: return fail(ENOTTY);
    }
  }

  void* dec_mmap(int fd, size_t len, int prot, int flags, off_t off) {
    // Stays -1 both for an unknown descriptor and for one without a slot, so the two end in the
    // same EINVAL.
    int wfd = -1;
    {
      std::lock_guard<std::mutex> lk(lock_);
      auto it = dec_fds_.find(fd);
      if (it != dec_fds_.end() && it->second.slot >= 0) wfd = it->second.window.get();
    }
    // The limit is the window's own size, because touching pages past the end of the backing file
    // would raise SIGBUS.
    if (wfd < 0 || off != 0 || len == 0 || len > kDecWindowBytes) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    return ::mmap(nullptr, len, prot, flags, wfd, 0);
  }

  // ---- "/dev/dvr_common", the display's kinds ----
  int apply(const uint8_t* rec) {
    std::lock_guard<std::mutex> lk(lock_);
    const uint32_t kind = word(rec, DA_KIND);
    const uint32_t cap = word(rec, DA_CAPTURE_MASK), dec = word(rec, DA_DECODER_MASK);
    if (kind != kApplyAll && kind != kApplyOneSlot) return fail(EINVAL);
    // A slot apply must leave the capture mask empty and name a decoder slot, otherwise it is
    // refused before anything is changed.
    if (kind == kApplyOneSlot && (cap != 0 || dec == 0)) return fail(EINVAL);
    for (int ch = 0; ch < 8; ++ch) {
      // A channel moves over when its bit is set and something is staged for it. With a mask of
      // 0x5, channels 0 and 2 are looked at, and one with nothing pending keeps its current
      // window.
      if (kind == kApplyAll && (cap >> ch & 1) && st_.live_pending[ch]) {
        st_.live[ch] = staged_live_[ch];
        st_.live_pending[ch] = false;
      }
    }
    for (size_t s = 0; s < kDecSlots; ++s) {
      if ((dec >> s & 1) && st_.dec_pending[s]) {
        st_.dec[s] = staged_dec_[s];
        st_.dec_pending[s] = false;
      }
    }
    ++st_.applies;
    // Raised even when nothing was pending, so an apply also makes the next pass repaint from
    // black.
    ++layout_gen_;
    publish();
    wake_.notify_all();
    return 0;
  }

  DisplayState state() {
    std::lock_guard<std::mutex> lk(lock_);
    // Returned by value, so the caller reads a consistent state after the lock is gone.
    return st_;
  }

  std::shared_ptr<SlotDecoder> decoder(size_t slot) {
    std::lock_guard<std::mutex> lk(lock_);
    return slot < kDecSlots ? decoders_[slot] : nullptr;
  }

  // ---- the painter ----
  void start() {
    std::lock_guard<std::mutex> lk(lock_);
    // A second start while the thread runs does nothing. After a stop the thread is no longer
    // joinable and a new one can be made.
    if (painter_.joinable()) return;
    stopping_ = false;
    // Power-on: nothing on the screen yet, no output set up.
    ::unlink(root_path(screen::kVideoPlane).c_str());
    ::unlink(root_path(screen::kDisplayState).c_str());
    screen_power_on();
    const char* monitor = std::getenv("KIV_BOARD_MONITOR");
    if (monitor && std::strcmp(monitor, "off") == 0) return;  // no monitor plugged in (benchmarks)
    // The new thread first waits for the lock held here, so it begins painting after start has
    // returned.
    painter_ = std::thread([this] {
      set_thread_name("board_monitor");
      paint_loop();
    });
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lk(lock_);
      // Set under the lock so that the painter cannot test the flag, miss the wake-up and then
      // sleep out its period.
      stopping_ = true;
    }
    wake_.notify_all();
    // Joined without the lock, which the painter needs to finish its pass and leave the loop.
    if (painter_.joinable()) painter_.join();
  }

  bool sync(int timeout_ms) {
    std::unique_lock<std::mutex> lk(lock_);
    if (!painter_.joinable()) return false;
    // Takes a ticket and waits for a pass that began after it. If the count goes from 4 to 5
    // during a pass, that pass finishes as 4 and does not satisfy this call; the loop then starts
    // pass 5 without sleeping.
    const uint64_t want = ++sync_asked_;
    wake_.notify_all();
    return painted_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                             [&] { return sync_done_ >= want || stopping_; }) &&
           !stopping_;
  }

 private:
  struct DecFd {
    int slot = -1;
    UniqueFd window;
    std::shared_ptr<SlotDecoder> decoder;
  };

  static int fail(int err) {
    errno = err;
    return -1;
  }

  // Each selector copies just its own words into the staged record, so the other words of the
  // caller's record are ignored. The commit takes whatever the earlier calls have gathered.
  int set_lcd(const uint8_t* rec) {
    switch (word(rec, LCD_SELECTOR)) {
      case LCD_SEL_ENABLE: put_le32(lcd_staged_ + LCD_ENABLE, word(rec, LCD_ENABLE)); return 0;
      case LCD_SEL_OUTPUT:
        if (word(rec, LCD_OUTPUT) > kOutputVga) return fail(EINVAL);
        put_le32(lcd_staged_ + LCD_OUTPUT, word(rec, LCD_OUTPUT));
        put_le32(lcd_staged_ + LCD_RATE, word(rec, LCD_RATE));
        return 0;
      case LCD_SEL_RESOLUTION:
        if (word(rec, LCD_IN_RES) > 2 || word(rec, LCD_OUT_RES) > 2) return fail(EINVAL);
        put_le32(lcd_staged_ + LCD_IN_RES, word(rec, LCD_IN_RES));
        put_le32(lcd_staged_ + LCD_OUT_RES, word(rec, LCD_OUT_RES));
        return 0;
      case LCD_SEL_COMMIT: {
        // The staged record is not cleared, so a later commit carries over values that were not
        // set again.
        std::memcpy(lcd_cur_, lcd_staged_, sizeof lcd_cur_);
        st_.lcd_committed = true;
        // A VGA resolution drives the VGA output; resolution 0 the
        // television the output word names (PAL or NTSC).
        st_.output = word(lcd_cur_, LCD_OUT_RES) != 0 ? kOutputVga : word(lcd_cur_, LCD_OUTPUT);
        st_.rate = word(lcd_cur_, LCD_RATE);
        st_.in_res = word(lcd_cur_, LCD_IN_RES);
        st_.out_res = word(lcd_cur_, LCD_OUT_RES);
        if (st_.output == kOutputVga) {
          // Output resolution 1 gives 800x600 and 2 gives 1024x768. For television the output word
          // decides: PAL is 720x576, NTSC 720x480.
          st_.width = st_.out_res == 1 ? 800 : 1024;
          st_.height = st_.out_res == 1 ? 600 : 768;
        } else {
          st_.width = 720;
          st_.height = st_.output == kOutputPal ? 576 : 480;
        }
        ++st_.lcd_commits;
        ++layout_gen_;
        publish();
        wake_.notify_all();
        return 0;
      }
      default: return fail(EINVAL);
    }
  }

  // The display state for the programs beside the recorder (board/screen.h):
  // the output's size and the live windows, whose pictures carry no overlay
  // device's windows (those go into the encoded pictures only).
  void publish() {
    // Windows applied before the first commit are not lost: the commit calls this again and writes
    // them then.
    if (!st_.lcd_committed) return;
    screen::DisplayFile f;
    f.w = st_.width;
    f.h = st_.height;
    for (int ch = 0; ch < 8; ++ch) {
      const DispWindow& w = st_.live[ch];
      // Hidden windows are left out, so an entry's position in the list is not its channel; the
      // channel is stored in the entry.
      if (w.shown) f.live.push_back(screen::LiveWindowState{ch, w.x, w.y, w.w, w.h, w.src_w, w.src_h, -1});
    }
    // A failed write is reported on the console, and the apply or commit that led here still
    // succeeds.
    if (screen::write_display_file(f) != 0) con_printf("board: cannot write the display state\n");
  }

  int live_set(const uint8_t* rec) {
    const uint32_t ch = word(rec, LV_CHANNEL), mode = word(rec, LV_MODE);
    if (word(rec, LV_ZERO) != 0 || ch >= 8 || mode > kLiveOff) return fail(EINVAL);
    // Starts as a hidden window with no size. A mode other than kLiveShow stages it like this,
    // which takes the channel off the screen at the next apply.
    DispWindow w;
    if (mode == kLiveShow) {
      w.shown = true;
      w.x = int(word(rec, LV_X));
      w.y = int(word(rec, LV_Y));
      w.w = int(word(rec, LV_WIDTH));
      w.h = int(word(rec, LV_HEIGHT));
      w.scaler = word(rec, LV_SCALER) != 0;
      // Without the scaler the source size is 0, which tells paint_live to use the window's own
      // size.
      w.src_w = w.scaler ? int(word(rec, LV_SRC_WIDTH)) : 0;
      w.src_h = w.scaler ? int(word(rec, LV_SRC_HEIGHT)) : 0;
      w.pal = word(rec, LV_PAL) != 0;
      w.one = word(rec, LV_KIND) == kLiveOne;
      w.plane = word(rec, LV_PLANE);
      if (st_.planes[0] == 0 || w.plane != st_.planes[0]) return fail(EINVAL);
      // Compared with the largest screen, not the current output, which may be committed later or
      // be smaller. The painter clips to the real plane.
      if (w.x < 0 || w.y < 0 || w.w <= 0 || w.h <= 0 || w.x + w.w > kMaxScreenWidth ||
          w.y + w.h > kMaxScreenHeight || w.src_w < 0 || w.src_h < 0 || w.src_w > 720 || w.src_h > 576)
        return fail(EINVAL);
    }
    staged_live_[ch] = w;
    st_.live_pending[ch] = true;
    return 0;
  }

  void paint_loop() {
    std::unique_lock<std::mutex> lk(lock_);
    while (!stopping_) {
      // Read together with the state, so finishing this pass answers the syncs asked for up to
      // here and no later ones.
      const uint64_t asked = sync_asked_;
      const DisplayState st = st_;
      const uint64_t gen = layout_gen_;
      lk.unlock();
      paint(st, gen);
      lk.lock();
      sync_done_ = asked;
      painted_.notify_all();
      // A sync that came in during the paint skips the sleep and gets its pass at once.
      if (sync_asked_ == asked && !stopping_)
        wake_.wait_for(lk, std::chrono::milliseconds(kPaintPeriodMs));
    }
    painted_.notify_all();
  }

  void paint(const DisplayState& st, uint64_t gen) {
    if (!st.lcd_committed || st.width <= 0 || st.height <= 0) return;
    if (plane_.ensure(st.width, st.height) != 0) return;
    plane_.lock();
    // Between layout changes the windows just draw over their own area. A moved or closed window
    // would leave its old pixels behind, so a new number clears the plane first.
    if (gen != painted_gen_) {
      plane_.clear();
      painted_gen_ = gen;
    }
    // Live windows are drawn before decoder slots, so where they overlap the decoder picture is on
    // top, and a higher slot covers a lower one.
    for (int ch = 0; ch < 8; ++ch)
      if (st.live[ch].shown) paint_live(ch, st.live[ch], st.rate);
    for (size_t s = 0; s < kDecSlots; ++s) {
      const DecSlotDisplay& d = st.dec[s];
      if (!d.started || !d.visible) continue;
      // The slot's latest decoded picture; black before the first.
      std::shared_ptr<SlotDecoder> dec;
      {
        // Held just long enough to copy the pointer. The plane is already locked here, so code
        // that holds the model's lock must not wait for the plane's.
        std::lock_guard<std::mutex> lk(lock_);
        dec = decoders_[s];
      }
      // Cuts the window to the plane. A window at x=-20 with width 100 starts at 0 and has 80
      // columns left.
      const int x0 = std::max(0, d.x), y0 = std::max(0, d.y);
      const int dw = std::min(plane_.width(), d.x + d.w) - x0, dh = std::min(plane_.height(), d.y + d.h) - y0;
      if (dw <= 0 || dh <= 0) continue;
      if (!dec || !dec->paint(plane_.row(y0) + size_t(x0) * 3, plane_.stride(), dw, dh)) fill(d.x, d.y, d.w, d.h);
    }
    plane_.painted();
    plane_.unlock();
  }

  void fill(int x, int y, int w, int h) {
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(plane_.width(), x + w), y1 = std::min(plane_.height(), y + h);
    // Three bytes a pixel: columns 10 up to 30 start at byte 30 and take 60 bytes.
    for (int r = y0; r < y1; ++r)
      if (x1 > x0) std::memset(plane_.row(r) + size_t(x0) * 3, 0, size_t(x1 - x0) * 3);
  }

  void paint_live(int ch, const DispWindow& win, uint32_t rate) {
    const int x0 = std::max(0, win.x), y0 = std::max(0, win.y);
    const int dw = std::min(plane_.width(), win.x + win.w) - x0, dh = std::min(plane_.height(), win.y + win.h) - y0;
    if (dw <= 0 || dh <= 0) return;
    const int cam = enc_->slot_camera(ch);
    // Without a camera on the channel nothing is drawn, and the window keeps the black of the last
    // clear.
    if (cam < 0) return;
    // The capture row's source size; without the scaler the window's own.
    const int sw = std::clamp((win.src_w > 0 ? win.src_w : win.w) & ~1, 16, 720);
    // Even sizes suit the half-size colour planes of YUV 4:2:0, and the clamp bounds the drawing
    // work. With no source size, a window 301 high is drawn at 300 lines, and one 768 high at 576
    // and scaled up.
    const int sh = std::clamp((win.src_h > 0 ? win.src_h : win.h) & ~1, 16, 576);
    WindowPainter& p = painters_[ch];
    if (p.pic.w != sw || p.pic.h != sh) p.pic.resize(sw, sh);
    enc::SceneTime at;
    at.t_us = clk::monotonic_us();
    // Worked out from the clock, so the speed does not depend on how often the painter runs. At a
    // width of 704 and a rate of 60 it grows by 4 x 60 = 240 pixels a second.
    at.ticker_px = double(at.t_us) * double(std::max(1, sw / 176)) * double(std::max<uint32_t>(rate, 1)) / 1e6;
    at.clock = enc::clock_text(clk::realtime_us());
    p.renderer.draw(enc_->scene(cam), cam, win.pal, enc_->picture(cam), at, p.pic);
    // Returns the old context if the sizes are unchanged, else frees it and makes a new one. The
    // result must therefore replace the stored pointer, even when it is null.
    p.sws = sws_getCachedContext(p.sws, sw, sh, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_RGB24, SWS_BILINEAR, nullptr,
                                 nullptr, nullptr);
    if (!p.sws) return;
    const uint8_t* src[3] = {p.pic.y.data(), p.pic.u.data(), p.pic.v.data()};
    const int src_stride[3] = {sw, (sw + 1) / 2, (sw + 1) / 2};
    uint8_t* dst[1] = {plane_.row(y0) + size_t(x0) * 3};
    const int dst_stride[1] = {plane_.stride()};
    // The camera's picture as the capture chip hands it on: the record
    // overlay (the overlay devices' title and time, a PC client's bitmap) is
    // drawn into the encoded pictures only, and the menu puts its own labels
    // and clock over the live windows.
    sws_scale(p.sws, src, src_stride, 0, sh, dst, dst_stride);
  }

  std::shared_ptr<EncoderModel> enc_;
  std::mutex lock_;
  // The first rouses the painter, the second the callers waiting in sync.
  std::condition_variable wake_, painted_;
  DisplayState st_;
  uint8_t lcd_cur_[kLcdRecordSize] = {};
  uint8_t lcd_staged_[kLcdRecordSize] = {};
  DispWindow staged_live_[8];
  DecSlotDisplay staged_dec_[kDecSlots];
  std::map<int, DecFd> dec_fds_;
  // The same decoders the descriptors hold, found by slot for the painter and board control.
  std::shared_ptr<SlotDecoder> decoders_[kDecSlots];
  uint64_t layout_gen_ = 0;
  uint64_t sync_asked_ = 0, sync_done_ = 0;
  bool stopping_ = false;
  std::thread painter_;
  // The painter's own.
  screen::VideoPlane plane_;
  // Differs from the first layout number, 0, so the first pass clears the plane.
  uint64_t painted_gen_ = ~uint64_t(0);
  WindowPainter painters_[8];
};

namespace {

// Guards the pointer below, not the model, which has its own lock.
std::mutex g_lock;
std::shared_ptr<DisplayModel> g_display;

// The descriptors carry no state of their own; they all act on the one shared model.
class DvrDisp : public Device {
 public:
  explicit DvrDisp(std::shared_ptr<DisplayModel> m) : m_(std::move(m)) {}
  int open(int) override { return make_event_fd(); }
  int ioctl(int, unsigned long req, void* arg, size_t size) override { return m_->disp_ioctl(req, arg, size); }

 private:
  std::shared_ptr<DisplayModel> m_;
};

// Passes the descriptor on, because the slot, the window and the decoder belong to it.
class DvrDec : public Device {
 public:
  explicit DvrDec(std::shared_ptr<DisplayModel> m) : m_(std::move(m)) {}
  int open(int) override { return m_->dec_open(); }
  void close(int fd) override { m_->dec_close(fd); }
  int ioctl(int fd, unsigned long req, void* arg, size_t size) override { return m_->dec_ioctl(fd, req, arg, size); }
  void* mmap(int fd, size_t len, int prot, int flags, off_t off) override {
    return m_->dec_mmap(fd, len, prot, flags, off);
  }

 private:
  std::shared_ptr<DisplayModel> m_;
};

std::string panel_report() {
  std::ifstream f(root_path(kPanelState));
  std::string line;
  if (!f || !std::getline(f, line)) return "panel=unset";
  return line;
}

// "sharp_0.sh" / "sharp_1.sh": the LCD panel's playback and normal modes.
int panel_script(const std::string& mode) {
  int runs = 0;
  // Read before the file is opened for writing, which empties it. After "panel=normal runs=3" the
  // playback script writes "panel=playback runs=4"; with no count found, it starts at 1.
  const std::string now = panel_report();
  const size_t at = now.find("runs=");
  if (at != std::string::npos) runs = std::atoi(now.c_str() + at + 5);
  std::ofstream f(root_path(kPanelState), std::ios::trunc);
  f << "panel=" << mode << " runs=" << runs + 1 << "\n";
  return f ? 0 : 1;
}

const char* output_name(uint32_t o) {
  return o == kOutputVga ? "vga" : o == kOutputPal ? "cvbs-pal" : "cvbs-ntsc";
}

}  // namespace

std::shared_ptr<DisplayModel> display_start(std::shared_ptr<EncoderModel> enc) {
  auto m = std::make_shared<DisplayModel>(std::move(enc));
  {
    std::lock_guard<std::mutex> lk(g_lock);
    // Set before the devices are added, so a program that opens one at once finds the model for
    // its apply as well.
    g_display = m;
  }
  add_device("/dev/dvr_disp", std::make_shared<DvrDisp>(m));
  add_device("/dev/dvr_dec", std::make_shared<DvrDec>(m));
  install_display_commands();
  ctl_register("display", "- the screen layout the display drivers were given", [](const CtlArgs&) {
    return ctl_ok(display_report());
  });
  ctl_register("dec-slow", "SLOT MS - every picture of a decoder slot takes at least MS ms", [](const CtlArgs& a) {
    // The command's own name counts as the first argument, hence three.
    if (a.size() != 3) return ctl_error("usage: dec-slow SLOT MS");
    const int slot = std::atoi(a[1].c_str()), ms = std::atoi(a[2].c_str());
    // Looked up at the time of the call, so the command fails cleanly after display_stop. A slot
    // without a set-up has no decoder and is refused too.
    auto m = display();
    auto d = m && slot >= 0 && size_t(slot) < kDecSlots ? m->decoder(size_t(slot)) : nullptr;
    if (!d || ms < 0 || ms > 10000) return ctl_error("no such decoder slot or time");
    d->set_delay_ms(uint32_t(ms));
    return ctl_ok("slow");
  });
  ctl_register("screen-sync", "- paint the video plane now (kiv_board screenshot does this first)",
               [](const CtlArgs&) { return display_sync() ? ctl_ok("painted") : ctl_error("the monitor did not paint"); });
  m->start();
  return m;
}

void display_stop() {
  std::shared_ptr<DisplayModel> m;
  {
    std::lock_guard<std::mutex> lk(g_lock);
    // Emptying the pointer makes later applies fail with ENODEV. The stop runs outside the lock,
    // because it may wait for a whole paint pass.
    m = std::move(g_display);
  }
  if (m) m->stop();
}

std::shared_ptr<DisplayModel> display() {
  std::lock_guard<std::mutex> lk(g_lock);
  return g_display;
}

bool display_apply_kind(uint32_t kind) { return kind == kApplyAll || kind == kApplyOneSlot; }

int display_apply(const uint8_t* record) {
  auto m = display();
  if (!m) {
    errno = ENODEV;
    return -1;
  }
  return m->apply(record);
}

DisplayState display_state() {
  auto m = display();
  // Without a display this is a default state, which the report prints as "output=none".
  return m ? m->state() : DisplayState{};
}

bool display_sync(int timeout_ms) {
  auto m = display();
  return m && m->sync(timeout_ms);
}

std::string display_report() {
  const DisplayState s = display_state();
  char line[256];
  std::string out;
  if (s.lcd_committed) {
    std::snprintf(line, sizeof line, "output=%s %dx%d rate=%u res=%u/%u", output_name(s.output), s.width, s.height,
                  s.rate, s.in_res, s.out_res);
  } else {
    std::snprintf(line, sizeof line, "output=none");
  }
  out += line;
  std::snprintf(line, sizeof line, " planes=%u,%u,%u selectors=0x%x applies=%llu commits=%llu %s", s.planes[0],
                s.planes[1], s.planes[2], s.plane_selectors, (unsigned long long)s.applies,
                (unsigned long long)s.lcd_commits, panel_report().c_str());
  out += line;
  for (int ch = 0; ch < 8; ++ch) {
    const DispWindow& w = s.live[ch];
    // A channel that is off but has a change waiting is still listed. The numbers are those of the
    // applied window, not the staged one.
    if (!w.shown && !s.live_pending[ch]) continue;
    std::snprintf(line, sizeof line, "\n  live ch%d %s x=%d y=%d w=%d h=%d src=%dx%d %s%s", ch, w.shown ? "on" : "off",
                  w.x, w.y, w.w, w.h, w.src_w, w.src_h, w.one ? "one" : "split", s.live_pending[ch] ? " pending" : "");
    out += line;
  }
  for (size_t i = 0; i < kDecSlots; ++i) {
    const DecSlotDisplay& d = s.dec[i];
    if (!d.setup && !s.dec_pending[i]) continue;
    std::snprintf(line, sizeof line, "\n  dec slot%zu %s%s x=%d y=%d w=%d h=%d src=%dx%d fps=%d%s", i,
                  d.started ? "started" : "stopped", d.visible ? " visible" : "", d.x, d.y, d.w, d.h, d.src_w, d.src_h,
                  d.fps, s.dec_pending[i] ? " pending" : "");
    out += line;
    auto m = display();
    // The counters are read from the decoder now, so they can be newer than the layout copied
    // above. If the slot was closed meanwhile, the line ends without them.
    if (auto dec = m ? m->decoder(i) : nullptr) {
      const SlotDecodeStats c = dec->stats();
      std::snprintf(line, sizeof line, " queued=%llu decoded=%llu errors=%llu empty=%llu refused=%llu free=%d pic=%dx%d",
                    (unsigned long long)c.queued, (unsigned long long)c.decoded, (unsigned long long)c.errors,
                    (unsigned long long)c.empty, (unsigned long long)c.refused, c.free_buffers, c.width, c.height);
      out += line;
    }
  }
  return out;
}

void install_display_commands() {
  shell::register_command("sharp_0.sh", [](const shell::Argv&, shell::Io&) { return panel_script("playback"); });
  shell::register_command("sharp_1.sh", [](const shell::Argv&, shell::Io&) { return panel_script("normal"); });
}

}  // namespace kiv::board
