// ADJUSTBAR: four sliders for the picture colour of the live view's
// selected channel; every move is applied and stored by the recorder.
#include <cstdio>
#include <cstring>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/entry/entry_internal.h"
#include "menu/screens/pictures/pictures.h"
#include "protocol/avcodec_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 9;
constexpr int kClose = 67;
// Ids go up in steps of two because each slider's value field takes the id after it: 68 has 69, 74
// has 75.
constexpr int kSliders[4] = {68, 70, 72, 74};
// The colour record's byte of each slider: brightness, hue ("CHROMA"),
// contrast, saturation.
constexpr int kBytes[4] = {0, 3, 1, 2};
constexpr uint16_t kIds[] = {68, 70, 72, 74, kGridEnd};

struct Adjust {
  HWND wnd = nullptr;
  HWND owner = nullptr;
  uint16_t channel = 0;
  uint8_t color[4] = {};
  bool loaded = false;  // the get's answer filled the record
  int sets = 0;         // sets sent (the dump)
  focus_grid_t grid;
};

// The one state of the one window. It is static, so the address of its grid, handed to the kit on
// opening, stays good after the window has gone.
Adjust& A() {
  static Adjust a;
  return a;
}

int slider_index(HWND hwnd, HWND control) {
  for (int i = 0; i < 4; ++i)
    if (GetDlgItem(hwnd, kSliders[i]) == control) return i;
  return -1;
}

// Every move sends the whole four-byte record, not just the changed byte. With kBytes, slider 70
// moved to 200 sets color[3] and leaves the other three as last loaded or moved.
void moved(HWND hwnd, HWND slider, int pos) {
  Adjust& a = A();
  const int i = slider_index(hwnd, slider);
  // Until the get's answer came the record's other bytes are unknown: a set
  // now would write them as zeros.
  if (i < 0 || !a.loaded) return;
  a.color[kBytes[i]] = uint8_t(pos);
  if (req_send(proto::AVCODEC_CMD_COLOR, 2, a.channel, a.color, sizeof a.color, 1) == 0) ++a.sets;
}

// Param 0 marks the answer that carries the record; with another param only a failure matters, and
// it gets message 91.
void take_reply(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  Adjust& a = A();
  if (head.param == 0) {
    uint8_t b[4];
    const size_t got = body.read(b, sizeof b);
    // A failed, short or overlong answer leaves `loaded` as it was. After the first request that
    // is false, so moves go on sending nothing.
    if (head.cmdReturnCode != 0 || head.cbSize != sizeof b || got != sizeof b) {
      msgbox_message(hwnd, 89);
      return;
    }
    std::memcpy(a.color, b, sizeof b);
    a.loaded = true;
    // Position follows kBytes, not byte order: a record of 10, 20, 30, 40 puts the sliders at 10,
    // 40, 20, 30.
    for (int i = 0; i < 4; ++i) SendMessage(GetDlgItem(hwnd, kSliders[i]), SLM_SETPOS, 0, a.color[kBytes[i]]);
    return;
  }
  if (head.cmdReturnCode != 0) msgbox_message(hwnd, 91);
}

LRESULT adjustbar_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Adjust& a = A();
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (!dc) return 0;
      RECT rc;
      GetClientRect(hwnd, &rc);
      FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(4)));
      if (cur_lang_desc)
        for (int i = 0; i < 4; ++i) {
          const char* t = cur_lang_desc->messages[39 + i];
          TextOut(dc, 15, 32 + 30 * i, t, int(std::strlen(t)));
        }
      EndPaint(hwnd, &ps);
      return 0;
    }
    // The slider passes its position as the whole of wParam and itself in lParam.
    case WM_HSCROLL: moved(hwnd, reinterpret_cast<HWND>(lp), int(wp)); return 0;
    case WM_CMD_MSG: {
      const auto* head = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      if (head->cmdTag != proto::AVCODEC_CMD_COLOR) return -1;
      take_reply(hwnd, *head, *reinterpret_cast<LinkBody*>(wp));
      return 0;
    }
    case WM_KEYDOWN:
    case WM_KEYUP: {
      HWND f = GetFocus();
      // Left (37) and right (39) go to the focused control, key-up included, so that a slider can
      // act on them. Leaving out hwnd itself keeps this procedure from calling itself without end.
      if ((wp == 37 || wp == 39) && f && f != GetDesktopWindow() && f != hwnd) {
        SendMessage(f, msg, wp, lp);
        return 0;
      }
      if (msg == WM_KEYDOWN) dlg_on_key(hwnd, int(wp), lp, &a.grid, adjustbar_close);
      return 0;
    }
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED)
        adjustbar_close(hwnd);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    case WM_RBUTTONDOWN: adjustbar_close(hwnd); return 0;
    case WM_DESTROY: {
      kit_untrack_dialog(hwnd);
      // Owner and window are cleared before the unblock, so code it triggers already finds the
      // window closed and may open a new one. The colour and the count stay for the dump until the
      // next opening.
      HWND owner = a.owner;
      a.owner = nullptr;
      a.wnd = nullptr;
      if (owner && IsWindow(owner)) dlg_unblock(owner);
      return popup_drag_proc(hwnd, msg, wp, lp);
    }
    case WM_MOVE: case WM_SIZE: case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ERASEBKGND: case WM_NCCALCSIZE:
    case WM_NCPAINT: case WM_NCMOUSEMOVE: case WM_NCLBUTTONDOWN: case WM_MOUSEMOVE: case WM_LBUTTONUP:
    case WM_CHAR:
      return 0;
    default: return popup_drag_proc(hwnd, msg, wp, lp);
  }
}

}  // namespace

void adjustbar_register() { entry_register_class("ADJUSTBAR", adjustbar_proc); }

HWND adjustbar_window() { return A().wnd; }

HWND adjustbar_create(HWND owner) {
  Adjust& a = A();
  if (a.wnd) return a.wnd;
  win_rect_t rc{};
  if (!cur_lang_desc || !lang_window_place(cur_lang_desc, kWindowId, &rc)) return nullptr;
  // Wipes the last session's record, so `loaded` is false until this channel's answer comes. It
  // must stand before owner and channel are set.
  a = Adjust{};
  a.owner = owner;
  a.channel = uint16_t(view.sel_channel);
  if (owner) dlg_block(owner);
  HWND w = CreateWindowEx(0, "ADJUSTBAR", cur_lang_desc->captions[kWindowId], WS_CLIPCHILDREN, rc.x, rc.y,
                          rc.width, rc.height, nullptr, kWindowId, nullptr, nullptr);
  // On failure the owner must be unblocked here, as no open window is left whose closing would do
  // it.
  if (!w) {
    if (owner) dlg_unblock(owner);
    a.owner = nullptr;
    return nullptr;
  }
  a.wnd = w;
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  ctrl_create(w, "BUTTON", kClose, 0x50000080 | BS_IMAGES, const_cast<button_images_t*>(menu_button_set("close")));
  for (int id : kSliders) {
    HWND s = ctrl_create(w, "SLIDER", id, 0x50000008, nullptr);
    // The range matches one byte of the record, so the cast in moved() loses nothing.
    SendMessage(s, SLM_SETRANGE, 0, 255);
    HWND buddy = ctrl_create(w, "STATIC", id + 1, 0x50002000, nullptr);
    SendMessage(s, SLM_SETBUDDY, 0, LPARAM(buddy));
  }
  ShowWindow(w, SW_SHOW);
  // The grid is filled only now because its home is looked up among the controls made above.
  a.grid = focus_grid_t{};
  a.grid.rows = 1;
  a.grid.ids = kIds;
  a.grid.home = GetDlgItem(w, kSliders[0]);
  kit_track_dialog(w, &a.grid);
  focus_grid_sync(&a.grid);
  SetFocus(a.grid.home);
  // Asked last, when the sliders that the answer will set exist.
  req_send(proto::AVCODEC_CMD_COLOR, 1, a.channel);
  return w;
}

// Only destroys; the clean-up sits in WM_DESTROY, so it also runs when the window goes another
// way, as in adjustbar_reset().
int adjustbar_close(HWND wnd) {
  DestroyWindow(wnd);
  return 0;
}

std::string adjustbar_json() {
  const Adjust& a = A();
  char buf[160];
  std::snprintf(buf, sizeof buf, "{\"hwnd\":%lu,\"channel\":%u,\"loaded\":%d,\"sets\":%d,\"color\":[%u,%u,%u,%u]}",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a.wnd)), unsigned(a.channel), a.loaded ? 1 : 0,
                a.sets, a.color[0], a.color[1], a.color[2], a.color[3]);
  return buf;
}

void adjustbar_reset() {
  // Destroy before the wipe: WM_DESTROY still needs the stored owner to unblock it.
  if (A().wnd && IsWindow(A().wnd)) DestroyWindow(A().wnd);
  A() = Adjust{};
}

}  // namespace kiv::menu
