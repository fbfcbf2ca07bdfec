// What the live-picture tests share: a phone with its user interface on a
// thread of its own, a main window that collects status texts, a video
// window laid out as the main dialog lays it out, and real H.264 streams
// made by the board's encoder from a channel's test card.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_root.h"
#include "mobile/types.h"
#include "mobile/ui/canvas.h"

namespace kiv::viewer::test {

// One encoded frame, as the recorder sends it: a key frame is SPS, PPS and
// IDR; the others one slice.
struct EncodedFrame {
  std::vector<uint8_t> data;
  bool key = false;
};
// `count` frames of channel `channel`'s test card at width x height, a key
// frame every `key_interval` frames (the first is one).
std::vector<EncodedFrame> MakeStream(int channel, int width, int height, int count, int key_interval = 10);

// The stream format record the recorder sends (352 x 288, 5 fps, 65536).
std::vector<uint8_t> FormatRecord(int width = 352, int height = 288, int fps = 5, uint32_t bit_rate = 0x10000,
                                  uint8_t video_sync = 0);

// The phone: root folder, language module, user-interface thread. Made once
// per process (the window system has one user interface).
class Phone {
 public:
  static Phone& Get();

  mobile::HWND main_window() const { return main_; }
  mobile::HWND video_window() const { return video_; }
  // The video window's rectangle in the main window (QVGA layout).
  mobile::RECT video_rect() const { return video_rect_; }

  // Status texts received by the main window since the last Clear.
  std::vector<std::u16string> Statuses();
  void ClearStatuses();
  // Waits (host time) until `pred` holds over the statuses.
  bool WaitStatuses(const std::function<bool(const std::vector<std::u16string>&)>& pred, int timeout_ms = 20000);

  // The screen as painted after everything queued so far was handled.
  mobile::Canvas Screen();
  std::string root() const { return root_.dir(); }

 private:
  Phone();
  ~Phone();
  TempRoot root_;
  std::thread ui_;
  mobile::HWND main_ = nullptr;
  mobile::HWND video_ = nullptr;
  mobile::RECT video_rect_{};
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::u16string> statuses_;
};

// Waits (host time, polling) until `done` holds.
bool WaitFor(const std::function<bool()>& done, int timeout_ms = 20000);

// Average colour (r, g, b) of a canvas rectangle.
struct Rgb {
  double r = 0, g = 0, b = 0;
};
Rgb Average(const mobile::Canvas& c, const mobile::RECT& r);

}  // namespace kiv::viewer::test
