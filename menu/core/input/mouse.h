// The engine's mouse layer on this board: the pointer kept in its
// restriction rectangle, relative motion accelerated (a delta d beyond the
// threshold counts threshold + scale * (|d| - threshold)), and the pointer
// shown by the framebuffer's hardware cursor through the screen's
// MoveCursor and HideCursor slots (nothing is saved or restored around
// drawing). GdOpenMouse, GdCloseMouse, GdReadMouse, GdRestrictMouse,
// GdMoveMouse and GdMoveCursor are the engine's board hooks
// (winsys::MwBoardHooks).
#pragma once

#include "winsys/device.h"

namespace kiv::menu {

// Opens the mouse driver: the pointer at (0, 0), no restriction, the
// acceleration the driver gives. The driver's answer: a descriptor, -1
// (the engine's start fails) or -2 (no mouse: the cursor is hidden).
int GdOpenMouse(winsys::MouseDevice* dev);
void GdCloseMouse();
int GdGetButtonInfo();
void GdMoveMouse(int x, int y);
void GdRestrictMouse(int left, int top, int right, int bottom);
void GdSetAccelMouse(int threshold, int scale);
// The pointer, the buttons and the wheel: 1 when the pointer or the
// buttons changed (or the program moved the pointer), 2 when only the wheel
// moved, 0 for nothing, -1 on a driver error.
int GdReadMouse(int* x, int* y, int* buttons, int* wheel);
void GdMoveCursor(int x, int y);
int GdShowCursor(winsys::PSD psd);
int GdHideCursor(winsys::PSD psd);
void GdSetCursor(const void* cursor);
void GdCheckCursor(winsys::PSD psd, int x1, int y1, int x2, int y2);
void GdFixCursor(winsys::PSD psd);
// The pointer; 1 while the cursor is visible.
int GdGetCursorPos(int* x, int* y);
// With absolute input only: seven words (x' = (a x + b y + c) / s,
// y' = (d x + e y + f) / s), or none to use no transform.
void GdSetTransform(const int* transform);

}  // namespace kiv::menu
