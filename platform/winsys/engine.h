// The engine: opening the devices, the message queue and loop, descriptor
// input, the one application timer, and input delivery.
//
// Everything runs on one thread: the thread that calls MwOpen and the loop.
// Nothing here is locked; the SIGTERM handler only wakes the loop.
#pragma once

#include <sys/select.h>

#include <cstdint>

#include "winsys/device.h"
#include "winsys/types.h"

namespace kiv::winsys {

// The devices the engine opens, set before MwOpen. A null keyboard or mouse
// means none; a null screen gives an in-memory screen of 1024 x 768.
struct MwDrivers {
  KbdDevice* kbd = nullptr;
  ScreenDevice* screen = nullptr;
  MouseDevice* mouse = nullptr;
};
void MwSetDrivers(const MwDrivers& drivers);

// Engine entry points that a board replaces with its own (null: the engine's
// plain ones, named in brackets).
struct MwBoardHooks {
  // [Open, then GetScreenInfo] The opened screen, or null.
  PSD (*open_screen)(PSD screen) = nullptr;
  // [Open of the driver] A descriptor to watch, -1 failure, -2 no mouse.
  int (*open_mouse)(MouseDevice* dev) = nullptr;
  void (*close_mouse)() = nullptr;
  // [Read, deltas added, clipped to the restriction] Reports the pointer,
  // the buttons and the wheel: 1 when the pointer or the buttons changed,
  // 2 when only the wheel moved, 0 for nothing, -1 on an error.
  int (*read_mouse)(int* x, int* y, int* buttons, int* wheel) = nullptr;
  void (*restrict_mouse)(int left, int top, int right, int bottom) = nullptr;
  void (*move_mouse)(int x, int y) = nullptr;
  // [the screen's MoveCursor slot]
  void (*move_cursor)(int x, int y) = nullptr;
  // [none: every key is its own virtual key] The virtual key that
  // MwDeliverKeyboardEvent posts for a 16-bit key.
  int (*key_map)(int key, bool pressed) = nullptr;
};
void MwSetBoardHooks(const MwBoardHooks& hooks);

// Opens the engine: the SIGTERM handler, the keyboard driver, the screen,
// the mouse driver and the root window, in this order. 0, or -1 with
// everything opened so far closed again.
int MwOpen();
// Destroys every window (each gets WM_DESTROY) and closes the screen, the
// mouse and the keyboard.
void MwClose();
bool MwIsOpen();
// The screen the engine draws on.
PSD MwScreen();
// True once SIGTERM came; GetMessage then returns 0.
bool MwTerminated();

// A driver that reconnects tells the engine its new descriptor. -1 while
// the device is open means the driver lost it: the engine then calls the
// driver's Read every 10 ms of system time (the driver reconnects there)
// until it hands over a descriptor again.
void MwSetMouseFd(int fd);
void MwSetKeyboardFd(int fd);

// ---- The loop -----------------------------------------------------------------

// Waits for the next message: posted messages first; then input (the
// mouse, the keyboard and the registered descriptors); then WM_PAINT for the
// first window (parents before children) that needs painting, when no input
// waits; then WM_TIMER of the application timer. The caret blinks meanwhile.
// 0 for WM_QUIT and after SIGTERM, else 1.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max);
// One pass of the same without waiting: TRUE with a message, else FALSE.
// `remove` must be PM_REMOVE.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove);
// After a WM_KEYDOWN of a printable key (lParam, the unmapped key, 0x20-0x7E)
// posts WM_CHAR (wParam the virtual key, lParam 0) to the same window.
BOOL TranslateMessage(const MSG* msg);
// Calls the window's procedure, or the timer procedure of a WM_TIMER that
// carries one. Messages for windows that no longer exist are dropped.
LRESULT DispatchMessage(const MSG* msg);
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int code);

// The one application timer: a new SetTimer replaces the timer that runs.
// Periodic, on the system clock (clk::monotonic_us); WM_TIMER carries the id
// in wParam and the procedure (or 0) in lParam. 1, or 0 for a window that
// does not exist.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);
// Ends the timer when it is this window's with this id. TRUE when it was.
BOOL KillTimer(HWND hwnd, UINT_PTR id);
// Milliseconds of system time until the timer fires (0 when it is due), -1
// without a timer.
int MwGetNextTimeoutValue();

// WM_FDINPUT (wParam the descriptor) goes to the window whenever `fd` is
// readable; one at a time, until it has been taken from the queue.
void MwRegisterFdInput(HWND hwnd, int fd);
void MwUnregisterFdInput(HWND hwnd, int fd);

// ---- Input ------------------------------------------------------------------

// A key from the keyboard driver: mapped (MwBoardHooks::key_map) and posted
// as WM_KEYDOWN or WM_KEYUP (wParam the virtual key, lParam the unmapped
// 16-bit key) to the first visible top-level window when the focus is on
// the root, else to the top-level window holding the focus. Nothing is
// posted when there is no such window or it is disabled.
void MwDeliverKeyboardEvent(int key, int modifiers, int scancode, bool pressed);
// A pointer state (screen coordinates, buttons GD_BUTTON_*, wheel distance)
// as the mouse layer reports it; see docs/winsys.md for the messages.
void MwDeliverMouseEvent(int x, int y, int buttons, int wheel);
// Where the pointer is.
POINT MwGetPointer();

// ---- The exposed rectangle ----------------------------------------------------

// The screen area uncovered since the painting last came to rest: left and
// top inside, right and bottom the last column and row inside (all 0 for
// none). Hiding, moving, showing and destroying windows and InvalidateRect
// add to it; it returns to 0 once no window waits for painting.
void MwGetExposedRect(RECT* rc);
void MwSetExposedRect(const RECT* rc);

// ---- Test seams -------------------------------------------------------------------

// The clock the engine reads (microseconds of system time), default
// clk::monotonic_us; null restores it.
void MwSetTimeSource(int64_t (*now_us)());
// The wait of the loop, default select(2): `timeout_us` is a host span
// (clk::host_span_us of the system time to wait), -1 for none. Returns as
// select does and leaves the ready descriptors in `readable`.
using MwWaitFn = int (*)(int nfds, fd_set* readable, int64_t timeout_us);
void MwSetWaitHook(MwWaitFn wait);

}  // namespace kiv::winsys
