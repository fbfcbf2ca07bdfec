/*
 * Encodes rendered scenes into test streams and runs one shared phone for the tests. The phone's
 * constructor starts a thread that makes the windows and pumps messages, and returns once the
 * handles are stored. Status texts arrive on that thread and are kept under `m_`, where test
 * threads read or await them. The destructor ends the pump and joins the thread before shutting
 * the user interface down.
 */
#include "live/tests/live_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/clock.h"
#include "board/encoder/codec.h"
#include "board/encoder/scene.h"
#include "live/live_screen.h"
#include "mobile/phone.h"
#include "mobile/ui/resources.h"
#include "mobile/ui/window.h"
#include "protocol/bytes.h"

namespace kiv::viewer::test {

using namespace kiv::mobile;

// A failed open gives an empty stream and a failed encode a short one, so callers check the size.
// `key_interval` must not be 0, as it is a divisor.
std::vector<EncodedFrame> MakeStream(int channel, int width, int height, int count, int key_interval) {
  board::enc::H264Encoder enc;
  board::enc::EncParams p;
  p.width = width;
  p.height = height;
  p.fps = 5;
  p.key_interval = key_interval;
  std::vector<EncodedFrame> out;
  if (enc.open(p) != 0) return out;
  board::enc::SceneState scene;
  board::enc::Picture pic;
  pic.resize(width, height);
  for (int i = 0; i < count; ++i) {
    board::enc::SceneTime at;
    // 200000 us a frame matches the 5 fps set above: frame 10 is at 2 s.
    at.t_us = int64_t(i) * 200000;
    at.ticker_px = i * 3.0;
    char clock[16];
    std::snprintf(clock, sizeof clock, "00:00:%02d", i % 60);
    at.clock = clock;
    board::enc::render(scene, channel, true, at, pic);
    EncodedFrame f;
    if (enc.encode(pic, i % key_interval == 0, f.data, f.key) != 0) break;
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<uint8_t> FormatRecord(int width, int height, int fps, uint32_t bit_rate, uint8_t video_sync) {
  // Numbers are little-endian: the default bit rate 0x10000 is stored as 00 00 01 00.
  std::vector<uint8_t> r(40, 0);
  r[2] = video_sync;
  r[4] = 'H';
  r[5] = '2';
  r[6] = '6';
  r[7] = '4';
  proto::put_le32(r.data() + 8, bit_rate);
  proto::put_le16(r.data() + 12, uint16_t(width));
  proto::put_le16(r.data() + 14, uint16_t(height));
  r[16] = uint8_t(fps);
  return r;
}

Phone& Phone::Get() {
  static Phone p;
  return p;
}

Phone::Phone() {
  clk::init_from_env();  // the root is this test's own
  std::filesystem::copy_file(std::string(KIV_VIEWER_LANG_DIR) + "/English.dll", root_.dir() + "/English.dll");
  std::mutex ready_m;
  std::condition_variable ready_cv;
  bool ready = false;
  ui_ = std::thread([&] {
    UiInit();
    SetResourceModule(LoadLibrary(u"\\English.dll"));
    LiveScreen screen = MakeLiveScreen(u"pocketview", [this](std::u16string text) {
      std::lock_guard<std::mutex> lk(m_);
      statuses_.push_back(std::move(text));
      cv_.notify_all();
    });
    // Stored before `ready` is set under its mutex, so the constructor's caller sees them filled
    // in.
    main_ = screen.main;
    video_ = screen.video;
    video_rect_ = screen.video_rect;
    {
      std::lock_guard<std::mutex> lk(ready_m);
      ready = true;
    }
    ready_cv.notify_all();
    // The condition never holds; the loop runs until the destructor's quit message.
    PumpUntil([] { return false; });
  });
  std::unique_lock<std::mutex> lk(ready_m);
  ready_cv.wait(lk, [&] { return ready; });
}

Phone::~Phone() {
  PostQuitMessage(0);
  if (ui_.joinable()) ui_.join();
  UiShutdown();
}

std::vector<std::u16string> Phone::Statuses() {
  std::lock_guard<std::mutex> lk(m_);
  return statuses_;
}

void Phone::ClearStatuses() {
  // Texts already posted (by an earlier test's connection) arrive first.
  RunOnUiThread([] {});
  std::lock_guard<std::mutex> lk(m_);
  statuses_.clear();
}

bool Phone::WaitStatuses(const std::function<bool(const std::vector<std::u16string>&)>& pred, int timeout_ms) {
  std::unique_lock<std::mutex> lk(m_);
  // `pred` runs with `m_` held, so it must not call Statuses() or ClearStatuses(), which lock it
  // again.
  return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return pred(statuses_); });
}

Canvas Phone::Screen() {
  UpdateWindow(main_);
  return ScreenCopy();
}

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  // Steady time, so a test that speeds up the phone's clock does not shorten this timeout.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Right and bottom edges are excluded. A pixel 0xFF8000 adds 255, 128 and 0; an empty rectangle
// returns zeros, undivided.
Rgb Average(const Canvas& c, const RECT& r) {
  Rgb a;
  double n = 0;
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      uint32_t p = c.At(x, y);
      a.r += (p >> 16) & 0xFF;
      a.g += (p >> 8) & 0xFF;
      a.b += p & 0xFF;
      n += 1;
    }
  if (n > 0) {
    a.r /= n;
    a.g /= n;
    a.b /= n;
  }
  return a;
}

}  // namespace kiv::viewer::test
