// A stand-alone live screen for the tools, the benchmark and the tests: a
// main window over the phone's screen below the task bar (as the main
// dialog sits), with the video window (control 107) where the main dialog
// puts it for the screen's size (QVGA: 1, B, W - 1, H - 44; VGA: 1, B,
// W - 1, H - 82; B = W x 54 / 240, H the height below the task bar). Its
// status texts go to `on_status`. Made on the user-interface thread.
#pragma once

#include <functional>
#include <string>

#include "mobile/types.h"

namespace kiv::viewer {

struct LiveScreen {
  mobile::HWND main = nullptr;
  mobile::HWND video = nullptr;
  mobile::RECT video_rect{};  // in the main window
  int task_bar = 0;           // the main window's top on the screen
};

LiveScreen MakeLiveScreen(std::u16string_view title, std::function<void(std::u16string)> on_status);

}  // namespace kiv::viewer
