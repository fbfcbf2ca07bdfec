// Window messages and helpers shared by the viewer's dialogs.
#pragma once

#include <functional>
#include <string>

#include "mobile/types.h"
#include "mobile/ui/window.h"

namespace kiv::viewer {

// Posted by the settings dialog's test worker: wParam 0 success, 1 failure.
constexpr mobile::UINT WM_TEST_RESULT = mobile::WM_USER + 103;

// A resource string of the language module.
std::u16string ResString(mobile::UINT id);
// A resource string with `arg` in the place of its "%s" (after it, set
// off by a blank, when it has none).
std::u16string ResString(mobile::UINT id, std::u16string_view arg);

// Runs `work` on a thread of its own while the user-interface thread keeps
// serving messages, and returns when it is done. Used on the user-interface
// thread for anything that waits for a thread which may itself send a
// message to a window (a status text), so that neither waits for ever.
void RunWhilePumping(const std::function<void()>& work);

// Narrows a text to the system code page (what goes into a login).
std::string NarrowText(std::u16string_view text);

}  // namespace kiv::viewer
