// What the two icon hubs (SYSSET and SYSINFOWND) share: image buttons
// linked to the labels under them, the tip icon and tip line, the focused
// button kept across sub-screens, and a hub window at its place.
#pragma once

#include "menu/core/controls/controls.h"
#include "winsys/types.h"

namespace kiv::menu {

// A hub at window place `window_id` with the caption of the tables, style
// clip children, the menu font; `opener` blocked until the hub goes. Null
// (the opener unblocked) when it cannot be made.
winsys::HWND hub_open(winsys::HWND opener, const char* cls, int window_id);
// Button `id` with the picture set `icon` (style 0x50008080) and its label
// `label` (style 0x50008002) linked to it; both at their control places.
winsys::HWND hub_button(winsys::HWND hub, int id, int label, const char* icon);
// The tip icon (style 0x50004000) and the tip line (0x50002000) with `text`.
void hub_tip(winsys::HWND hub, int icon_id, int line_id, const char* text);
// A child at its control place with the label text of the tables.
winsys::HWND hub_child(winsys::HWND parent, const char* cls, int id, winsys::DWORD style, const char* text = nullptr,
                       void* param = nullptr);
// Focuses button `id` and sends the hub BN_HOVER for it (the tip follows).
void hub_focus(winsys::HWND hub, int id);
// The label text of control `id` in the current descriptor ("" when none).
const char* label_text(int id);
// Message `index` of the current descriptor ("" when none).
const char* message_text(int index);
// Control `id`'s place in the current descriptor.
winsys::RECT control_place(int id);

}  // namespace kiv::menu
