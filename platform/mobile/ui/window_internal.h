// Inside the window system: the window records and what the controls share
// with the core.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "mobile/ui/gdi_internal.h"
#include "mobile/ui/window.h"

namespace kiv::mobile {

// Per-window state of a control class.
struct ControlState {
  virtual ~ControlState() = default;
};

struct Wnd {
  uintptr_t handle = 0;
  std::u16string cls;
  std::u16string text;
  DWORD style = 0;
  DWORD ex_style = 0;
  int id = 0;
  RECT rect;  // in the parent's client coordinates (top level: screen)
  Wnd* parent = nullptr;
  HWND owner = nullptr;
  std::vector<Wnd*> children;  // bottom to top
  WNDPROC proc;
  std::unique_ptr<ControlState> state;
  bool dialog = false;
  bool dialog_ended = false;
  int dialog_result = 0;
  bool done_button = false;
  bool destroyed = false;
  bool video = false;  // a video surface covers the client area
};

Wnd* FromHandle(HWND h);
inline HWND H(const Wnd* w) { return w ? reinterpret_cast<HWND>(w->handle) : nullptr; }

RECT ScreenRect(const Wnd* w);
RECT ClientScreenRect(const Wnd* w);
bool Visible(const Wnd* w);  // the window and every parent are visible
void Invalidate(const RECT& screen_rect);
// Composes the video surface of `window` onto the screen after a new
// picture (user-interface thread): the surface alone when nothing else shows
// in its rectangle, else by a paint of the tree there.
void ComposeVideo(HWND window);
// Another thread may write into the screen (a video surface shown directly,
// where the window system allowed it) only under this lock, and then notes
// what it changed with ScreenChanged (the lock held; `video`: a picture).
std::mutex& ScreenLock();
void ScreenChanged(const RECT& r, bool video = false);
// Tells the parent of a control with WM_COMMAND.
void Notify(Wnd* control, UINT code);
// Procedures of the built-in classes.
LRESULT StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ComboProc(HWND, UINT, WPARAM, LPARAM);
LRESULT ComboListProc(HWND, UINT, WPARAM, LPARAM);
LRESULT TaskBarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT SipButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT SipPanelProc(HWND, UINT, WPARAM, LPARAM);
// Control state in JSON for the dump ("" when none).
std::string ControlJson(const Wnd* w);
std::string JsonText(std::u16string_view s);
// The task bar and input panel.
void ShellCreate();
void ShellLayout();
bool SipOn();
void SetSipOn(bool on);

// Colours of the phone's look.
constexpr COLORREF kFaceColor = RGB(255, 255, 255);
constexpr COLORREF kTextColor = RGB(0, 0, 0);
constexpr COLORREF kFrameColor = RGB(96, 96, 96);
constexpr COLORREF kPressedColor = RGB(0, 64, 160);
constexpr COLORREF kCaptionColor = RGB(0, 48, 140);
constexpr COLORREF kDisabledText = RGB(150, 150, 150);

}  // namespace kiv::mobile
