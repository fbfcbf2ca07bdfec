/*
 * Builds the main window and its video child and returns their handles with the video rectangle;
 * the window procedure hands WM_VIEWER_STATUS texts to `on_status` and leaves other messages to
 * DefWindowProc.
 */
#include "live/live_screen.h"

#include "live/viewer_status.h"
#include "mobile/ui/window.h"

namespace kiv::viewer {

using namespace kiv::mobile;

LiveScreen MakeLiveScreen(std::u16string_view title, std::function<void(std::u16string)> on_status) {
  LiveScreen s;
  int W = GetSystemMetrics(SM_CXSCREEN);
  s.task_bar = TaskBarHeight();
  int H = GetSystemMetrics(SM_CYSCREEN) - s.task_bar;
  bool vga = W > 479;
  s.main = CreateWindowEx(0, u"LIVESCREEN", title, WS_VISIBLE | WS_POPUP, 0, s.task_bar, W, H, nullptr, 0,
                          [on_status](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
                            if (msg == WM_VIEWER_STATUS) {
                              // Taken before `on_status` is tested, so the text is claimed even
                              // when nobody listens.
                              std::u16string text = TakeViewerStatus(wp);
                              if (on_status) on_status(std::move(text));
                              return 0;
                            }
                            return DefWindowProc(h, msg, wp, lp);
                          });
  int banner = int(double(W) * 54.0 / 240.0);
  // W = 240 gives a banner of 54 and a video 238 wide; W = 480 gives 108 and 478.
  s.video_rect = RECT{1, banner, W - 1, H - (vga ? 82 : 44)};
  s.video = CreateWindowEx(0, u"STATIC", u"", WS_CHILD | WS_VISIBLE | SS_NOTIFY | SS_CENTER, s.video_rect.left,
                           s.video_rect.top, s.video_rect.width(), s.video_rect.height(), s.main, 107);
  return s;
}

}  // namespace kiv::viewer
