// Status texts for the main window's status line.
//
// Senders (the live data source on the connection thread, the decoder
// thread, the connect worker, the tool strip) never wait for the
// user-interface thread: each text is copied and the copy is posted as
// WM_VIEWER_STATUS with wParam naming it. The receiver takes the copy with
// TakeViewerStatus, which frees it. A thread that waited for the dialog
// could be the very thread the dialog waits for (a connection being closed,
// the decoder being stopped).
//
// Copies whose message never reached a window (the window closed first) stay
// until FreePendingViewerStatus (at most 256 of them).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mobile/types.h"

namespace kiv::viewer {

// WM_USER + 100.
constexpr mobile::UINT WM_VIEWER_STATUS = 1124;

// Posts a copy of `text` to `window`. False when the window is gone (the
// copy is freed at once).
bool PostViewerStatus(mobile::HWND window, std::u16string_view text);

// The text of a WM_VIEWER_STATUS message; the copy is freed. A wParam that
// names no pending copy (taken already, or not one of ours) gives "".
std::u16string TakeViewerStatus(mobile::WPARAM wp);

// Number of copies posted and not yet taken.
size_t PendingViewerStatus();
void FreePendingViewerStatus();

}  // namespace kiv::viewer
