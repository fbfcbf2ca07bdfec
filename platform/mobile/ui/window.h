// The phone's window system, as the viewer uses it: windows in a tree with
// one message procedure each, messages sent and posted (from any thread),
// modal dialogs and message boxes, the controls the viewer creates, pen and
// key input, painting through device contexts into the screen canvas, the
// task bar, the input-panel button and panel, and screen rotation.
//
// One thread runs the user interface: the thread that calls UiInit(). Every
// function here may be called from any thread; called from another thread
// it is carried out on the user-interface thread while the caller waits
// (PostMessage only queues). Window procedures run on the user-interface
// thread only.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mobile/types.h"
#include "mobile/ui/gdi.h"

namespace kiv::mobile {

using WNDPROC = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

// Messages.
constexpr UINT WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_MOVE = 0x0003, WM_SIZE = 0x0005,
               WM_ACTIVATE = 0x0006, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008, WM_ENABLE = 0x000A,
               WM_SETTEXT = 0x000C, WM_GETTEXT = 0x000D, WM_GETTEXTLENGTH = 0x000E, WM_PAINT = 0x000F,
               WM_CLOSE = 0x0010, WM_QUIT = 0x0012, WM_ERASEBKGND = 0x0014, WM_SHOWWINDOW = 0x0018,
               WM_SETTINGCHANGE = 0x001A, WM_SETFONT = 0x0030, WM_QUERYDRAGICON = 0x0037, WM_SETICON = 0x0080,
               WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101, WM_CHAR = 0x0102, WM_INITDIALOG = 0x0110,
               WM_COMMAND = 0x0111, WM_SYSCOMMAND = 0x0112, WM_TIMER = 0x0113, WM_CTLCOLOREDIT = 0x0133,
               WM_CTLCOLORLISTBOX = 0x0134, WM_CTLCOLORBTN = 0x0135, WM_CTLCOLORDLG = 0x0136,
               WM_CTLCOLORSTATIC = 0x0138, WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201,
               WM_LBUTTONUP = 0x0202, WM_USER = 0x0400;

// Window styles.
constexpr DWORD WS_OVERLAPPED = 0, WS_POPUP = 0x80000000, WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000,
                WS_DISABLED = 0x08000000, WS_CAPTION = 0x00C00000, WS_BORDER = 0x00800000,
                WS_DLGFRAME = 0x00400000, WS_VSCROLL = 0x00200000, WS_HSCROLL = 0x00100000,
                WS_SYSMENU = 0x00080000, WS_TABSTOP = 0x00010000;
constexpr DWORD SS_LEFT = 0, SS_CENTER = 1, SS_RIGHT = 2, SS_NOTIFY = 0x100;
constexpr DWORD BS_PUSHBUTTON = 0, BS_DEFPUSHBUTTON = 1, BS_CHECKBOX = 2, BS_AUTOCHECKBOX = 3, BS_TYPEMASK = 0xF;
constexpr DWORD ES_LEFT = 0, ES_CENTER = 1, ES_RIGHT = 2, ES_PASSWORD = 0x20, ES_AUTOHSCROLL = 0x80;
constexpr DWORD CBS_DROPDOWN = 2, CBS_DROPDOWNLIST = 3, CBS_AUTOHSCROLL = 0x40;

// Control messages and notices.
constexpr UINT BM_GETCHECK = 0x00F0, BM_SETCHECK = 0x00F1, BST_UNCHECKED = 0, BST_CHECKED = 1;
constexpr UINT BN_CLICKED = 0, STN_CLICKED = 0;
constexpr UINT EM_SETSEL = 0x00B1, EM_LIMITTEXT = 0x00C5, EN_CHANGE = 0x0300;
constexpr UINT CB_LIMITTEXT = 0x0141, CB_ADDSTRING = 0x0143, CB_DELETESTRING = 0x0144, CB_GETCOUNT = 0x0146,
               CB_GETCURSEL = 0x0147, CB_GETLBTEXT = 0x0148, CB_GETLBTEXTLEN = 0x0149,
               CB_INSERTSTRING = 0x014A, CB_RESETCONTENT = 0x014B, CB_FINDSTRING = 0x014C,
               CB_SELECTSTRING = 0x014D, CB_SETCURSEL = 0x014E, CB_SHOWDROPDOWN = 0x014F,
               CB_GETDROPPEDSTATE = 0x0157, CB_FINDSTRINGEXACT = 0x0158;
constexpr LRESULT CB_ERR = -1;
constexpr UINT CBN_SELCHANGE = 1, CBN_EDITCHANGE = 5, CBN_DROPDOWN = 7, CBN_CLOSEUP = 8, CBN_SELENDOK = 9;

constexpr int IDOK = 1, IDCANCEL = 2, IDYES = 6, IDNO = 7;
constexpr UINT MB_OK = 0, MB_OKCANCEL = 1, MB_YESNO = 4, MB_ICONERROR = 0x10, MB_ICONQUESTION = 0x20,
               MB_ICONWARNING = 0x30, MB_ICONINFORMATION = 0x40;

constexpr UINT SW_HIDE = 0, SW_SHOW = 5;
constexpr int GWL_STYLE = -16, GWL_ID = -12;

constexpr WPARAM MAKEWPARAM(unsigned lo, unsigned hi) { return WPARAM((lo & 0xFFFF) | ((hi & 0xFFFF) << 16)); }
constexpr LPARAM MAKELPARAM(int lo, int hi) { return LPARAM(uint32_t((lo & 0xFFFF) | ((hi & 0xFFFF) << 16))); }
constexpr unsigned LOWORD(uintptr_t v) { return unsigned(v & 0xFFFF); }
constexpr unsigned HIWORD(uintptr_t v) { return unsigned((v >> 16) & 0xFFFF); }
constexpr int GET_X_LPARAM(LPARAM l) { return int(int16_t(l & 0xFFFF)); }
constexpr int GET_Y_LPARAM(LPARAM l) { return int(int16_t((l >> 16) & 0xFFFF)); }

// ---- Start-up and the loop -------------------------------------------------

// Makes the calling thread the user-interface thread and sets up the screen
// from the phone settings ("screen": "240x320" (default) or "480x640").
void UiInit();
bool OnUiThread();
// Ends the user interface: pending and later cross-thread calls fail.
void UiShutdown();

// Runs `fn` on the user-interface thread and waits for it (at once when
// called there). False when the user interface has ended.
bool RunOnUiThread(const std::function<void()>& fn);

// Processes queued messages until `done` is true (a modal loop), or until
// WM_QUIT (then false).
bool PumpUntil(const std::function<bool()>& done);
void PostQuitMessage(int code);
// Serves queued messages and calls until `done` is true, also after WM_QUIT
// (noted, so that PumpUntil still ends at once): how the user-interface
// thread waits, as the program ends, for threads that may still call into
// it. `done` is looked at after each item; whoever makes it true posts one
// (PostUiCall) to wake the loop.
void ServeUntil(const std::function<bool()>& done);

// ---- Windows -------------------------------------------------------------

// Window classes are the control class names ("STATIC", "BUTTON", "EDIT",
// "COMBOBOX"), "#32770" (a dialog) and any name with a procedure given.
HWND CreateWindowEx(DWORD ex_style, std::u16string_view cls, std::u16string_view text, DWORD style, int x, int y,
                    int w, int h, HWND parent, int id, WNDPROC proc = nullptr);
BOOL DestroyWindow(HWND w);
BOOL IsWindow(HWND w);
LRESULT DefWindowProc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
// Replaces a window's procedure; the old one is returned (for chaining).
WNDPROC SubclassWindow(HWND w, WNDPROC proc);
LRESULT SendMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp);
BOOL PostMessage(HWND w, UINT msg, WPARAM wp, LPARAM lp);

HWND GetParent(HWND w);
HWND GetDlgItem(HWND dlg, int id);
int GetDlgCtrlID(HWND w);
HWND FindWindow(std::u16string_view cls, std::u16string_view title);
std::u16string GetClassName(HWND w);
BOOL SetWindowText(HWND w, std::u16string_view text);
std::u16string GetWindowText(HWND w);
LONG GetWindowLong(HWND w, int index);
LONG SetWindowLong(HWND w, int index, LONG value);
BOOL ShowWindow(HWND w, int cmd);
BOOL IsWindowVisible(HWND w);
BOOL EnableWindow(HWND w, BOOL enable);
BOOL IsWindowEnabled(HWND w);
BOOL MoveWindow(HWND w, int x, int y, int width, int height, BOOL repaint);
// Rectangle in screen coordinates / client rectangle (origin 0, 0).
BOOL GetWindowRect(HWND w, RECT* r);
BOOL GetClientRect(HWND w, RECT* r);
BOOL SetForegroundWindow(HWND w);
HWND GetForegroundWindow();
HWND GetActiveWindow();
HWND SetFocus(HWND w);
HWND GetFocus();
BOOL BringWindowToTop(HWND w);

// ---- Painting ------------------------------------------------------------

BOOL InvalidateRect(HWND w, const RECT* r, BOOL erase);
BOOL UpdateWindow(HWND w);
struct PAINTSTRUCT {
  HDC hdc = nullptr;
  BOOL fErase = FALSE;
  RECT rcPaint;
};
HDC BeginPaint(HWND w, PAINTSTRUCT* ps);
BOOL EndPaint(HWND w, const PAINTSTRUCT* ps);
// A context for drawing on a window at once (outside WM_PAINT).
HDC GetDC(HWND w);
int ReleaseDC(HWND w, HDC dc);

// ---- Dialogs and boxes -----------------------------------------------------

// Runs a dialog window modally: `owner` is disabled meanwhile, WM_INITDIALOG
// is sent, and the loop runs until EndDialog. Returns the EndDialog result
// (-1 when the window could not be made). The window is destroyed after.
int RunModalDialog(HWND dlg, HWND owner);
BOOL EndDialog(HWND dlg, int result);
// A message box, modal on the user-interface thread (a caller on another
// thread waits for the answer). Returns IDOK, IDCANCEL, IDYES or IDNO.
int MessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type);

// ---- Input -----------------------------------------------------------------

// Pen and keys as the front ends deliver them (screen coordinates). They
// are queued: the front end goes on at once; SyncUi() then waits until the
// user-interface thread has taken them (or has entered a modal loop one of
// them opened).
void PenDown(int x, int y);
void PenMove(int x, int y);
void PenUp(int x, int y);
void KeyChar(char16_t c);
bool SyncUi();
// Queues a function for the user-interface thread without waiting.
void PostUiCall(std::function<void()> fn);

// ---- Screen and shell ----------------------------------------------------

constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXVSCROLL = 2, SM_CYHSCROLL = 3, SM_CYCAPTION = 4,
              SM_CXBORDER = 5, SM_CYBORDER = 6, SM_CXDLGFRAME = 7, SM_CYDLGFRAME = 8, SM_CXICON = 11,
              SM_CYICON = 12, SM_CXSMICON = 49, SM_CYSMICON = 50;
int GetSystemMetrics(int index);
// The task bar's height: 26 on a 240-pixel-wide screen, 52 on 480.
int TaskBarHeight();
// Screen pixels per pixel of a dialog frame in a language module: 1 on a
// 240-pixel-wide phone, 2 on a 480-pixel-wide one (a VGA phone shows the
// same dialogs with twice the pixels each way).
int DialogScale();

constexpr DWORD SHFS_SHOWTASKBAR = 0x1, SHFS_HIDETASKBAR = 0x2, SHFS_SHOWSIPBUTTON = 0x4,
                SHFS_HIDESIPBUTTON = 0x8, SHFS_SHOWSTARTICON = 0x10, SHFS_HIDESTARTICON = 0x20;
BOOL SHFullScreen(HWND w, DWORD flags);
constexpr DWORD SHIDIM_FLAGS = 0x1;
constexpr DWORD SHIDIF_DONEBUTTON = 0x1, SHIDIF_SIZEDLG = 0x2, SHIDIF_SIZEDLGFULLSCREEN = 0x4,
                SHIDIF_SIPDOWN = 0x8, SHIDIF_FULLSCREENNOMENUBAR = 0x10;
struct SHINITDLGINFO {
  DWORD dwMask = 0;
  HWND hDlg = nullptr;
  DWORD dwFlags = 0;
};
BOOL SHInitDialog(SHINITDLGINFO* info);
constexpr DWORD SHDB_SHOW = 1, SHDB_HIDE = 2;
BOOL SHDoneButton(HWND w, DWORD state);
BOOL SHInitExtraControls();

constexpr UINT SPI_SETSIPINFO = 224, SPI_GETSIPINFO = 225;
constexpr DWORD SIPF_OFF = 0, SIPF_ON = 1;
struct SIPINFO {
  DWORD cbSize = sizeof(SIPINFO);
  DWORD fdwFlags = 0;
  RECT rcVisibleDesktop;
  RECT rcSipRect;
  DWORD dwImDataSize = 0;
  void* pvImData = nullptr;
};
BOOL SHSipInfo(UINT action, UINT param, SIPINFO* info, UINT ini);

constexpr DWORD DM_DISPLAYORIENTATION = 0x00800000;
constexpr DWORD DMDO_0 = 0, DMDO_90 = 1, DMDO_180 = 2, DMDO_270 = 4;
struct DEVMODE {
  DWORD dmSize = sizeof(DEVMODE);
  DWORD dmFields = 0;
  DWORD dmDisplayOrientation = 0;
};
constexpr LONG DISP_CHANGE_SUCCESSFUL = 0, DISP_CHANGE_BADMODE = -2;
LONG ChangeDisplaySettingsEx(const char16_t* device, DEVMODE* mode, HWND w, DWORD flags, void* param);

// ---- For the front ends and tests -----------------------------------------

// The screen as painted now (a copy, taken on the user-interface thread)
// and a counter that grows with every change of it.
Canvas ScreenCopy();
uint64_t ScreenVersion();
// Waits until the screen version differs from `seen` (or the time passes).
uint64_t WaitScreenChange(uint64_t seen, int timeout_ms);
// Calls `fn` on the user-interface thread with the screen and the part of it
// that changed since the last call: `fn` copies what it needs and calls
// nothing of the window system. False when the user interface has ended.
bool TakeScreenChange(const std::function<void(const Canvas& screen, const RECT& changed)>& fn);
// Called (quickly, without waiting, with the screen's lock held) whenever the
// screen changes: a front end's wake-up. Null removes it.
void SetScreenChangeHook(std::function<void()> hook);
// How often the window tree was painted, and how often a video surface was
// composed alone (a new picture with nothing over it).
void PaintCounts(uint64_t* paints, uint64_t* video_paints);
// The window tree as JSON: ids, classes, texts, rectangles, styles, items,
// selection, check state, focus, visibility.
std::string DumpWindowTree();
// Notes that the front end prints ("status", "box", "dialog" ...); a hook
// the front end sets.
using UiNoteHook = std::function<void(std::string_view kind, std::u16string_view text)>;
void SetUiNoteHook(UiNoteHook hook);
void UiNote(std::string_view kind, std::u16string_view text);

// The window under a screen point that would take the pen (null: none).
HWND WindowFromPoint(int x, int y);
// The top-most open dialog or message box.
HWND TopDialog();
// Screen rectangle of item `index` of an open combo list, false when the
// list is not open or the item is not shown (scrolled out of it).
bool ComboListItemRect(HWND combo, int index, RECT* r);
// Screen rectangle of the up or down arrow of an open combo list's scroll
// bar; false when the list is not open or has no scroll bar.
bool ComboListArrow(HWND combo, bool down, RECT* r);

}  // namespace kiv::mobile
