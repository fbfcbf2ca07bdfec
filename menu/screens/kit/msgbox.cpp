// MSGBOX: question and notice boxes with one or two buttons, answered by
// WM_MSGBOX_RESULT to their owner, and the button-less tip box; the
// counted disabling of the windows they block.
#include <cstring>
#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "menu/core/controls/ctrl_common.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/kit_internal.h"
#include "winsys/dump.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Blockers per window.
std::map<HWND, int>& blocks() {
  // A window has an entry while its count is above zero: dlg_block adds one and dlg_unblock erases
  // the entry when the count falls to zero, so a missing entry means no blocker.
  static std::map<HWND, int> m;
  return m;
}

// The open boxes, oldest first (the dump).
std::vector<HWND>& open_boxes() {
  // WM_CREATE appends a box and WM_DESTROY removes it, which keeps the list in creation order;
  // kit_find_box relies on that to find the newest.
  static std::vector<HWND> v;
  return v;
}

msgbox_data_t* data(HWND box) { return static_cast<msgbox_data_t*>(MwGetWindowData(box)); }

// The text of a box: a bounded copy cut on a character boundary of the
// current language (never read as a format).
void set_text(msgbox_data_t* d, const char* text) {
  if (!text) text = "";
  lang_cut_copy(text, lang_code_of(cur_lang_desc), d->text, sizeof d->text);
}

win_rect_t window_rect(int id) {
  win_rect_t rc{0, 0, 0, 0};
  if (!lang_window_place(cur_lang_desc, id, &rc)) rc = win_rect_t{150, 220, 420, 120};
  return rc;
}

const char* message(int index) {
  // Callers get an empty string rather than null for a missing language, a bad index or an empty
  // slot.
  if (!cur_lang_desc || index < 0 || index >= LANG_MESSAGES) return "";
  const char* m = cur_lang_desc->messages[index];
  return m ? m : "";
}

HWND add_button(HWND box, int id, int msg_index, int rect_index) {
  win_rect_t rc{0, 0, 80, 22};
  if (cur_lang_desc) rc = cur_lang_desc->ctrl_rects[rect_index];
  HWND b = CreateWindowEx(0, "BUTTON", message(msg_index), 0x50800400, rc.x, rc.y, rc.width, rc.height, box, id,
                          nullptr, nullptr);
  return b;
}

// The button the box focused when it opened: CONFIRM, CANCEL, YES or NO.
HWND home_button(HWND box) {
  const msgbox_data_t* d = data(box);
  return d ? GetDlgItem(box, d->home) : nullptr;
}

// The first of the box's buttons that does not have the focus.
void toggle_focus(HWND box) {
  const HWND focus = GetFocus();
  for (int id : {IDCONFIRM, IDCANCEL, IDYES, IDNO}) {
    HWND b = GetDlgItem(box, id);
    if (b && b != focus) {
      SetFocus(b);
      return;
    }
  }
}

}  // namespace

void dlg_block(HWND hwnd) {
  if (!hwnd || !IsWindow(hwnd)) return;
  // Windows destroyed while blocked are forgotten.
  std::erase_if(blocks(), [](const auto& b) { return !IsWindow(b.first); });
  // operator[] starts a new window at zero, so the first blocker makes the count 1 and a second
  // one 2.
  ++blocks()[hwnd];
  EnableWindow(hwnd, FALSE);
}

void dlg_unblock(HWND hwnd) {
  if (!hwnd) return;
  auto it = blocks().find(hwnd);
  // With two blockers the first unblock takes the count from 2 to 1 and returns with the window
  // still disabled; the second takes it to 0, erases the entry and enables the window. A window
  // without an entry is enabled directly.
  if (it != blocks().end() && --it->second > 0) return;
  if (it != blocks().end()) blocks().erase(it);
  if (IsWindow(hwnd)) EnableWindow(hwnd, TRUE);
}

int dlg_block_count(HWND hwnd) {
  auto it = blocks().find(hwnd);
  return it == blocks().end() ? 0 : it->second;
}

void kit_forget_blocks() {
  blocks().clear();
  open_boxes().clear();
}

HWND kit_find_box(int id) {
  for (auto it = open_boxes().rbegin(); it != open_boxes().rend(); ++it)
    if (GetDlgCtrlID(*it) == id) return *it;
  return nullptr;
}

std::string kit_boxes_json() {
  std::string out = "[";
  bool first = true;
  for (HWND box : open_boxes()) {
    const msgbox_data_t* d = data(box);
    if (!d) continue;
    std::string buttons = "[";
    for (int id : {IDCONFIRM, IDCANCEL, IDYES, IDNO})
      if (GetDlgItem(box, id)) {
        if (buttons.size() > 1) buttons += ',';
        buttons += std::to_string(id);
      }
    buttons += "]";
    HWND focus = GetFocus();
    char b[256];
    std::snprintf(b, sizeof b,
                  "%s{\"hwnd\":%lu,\"id\":%d,\"tag\":%d,\"result\":%d,\"owner\":%lu,\"blocked\":%lu,"
                  "\"focus\":%d,\"buttons\":",
                  first ? "" : ",", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(box)), GetDlgCtrlID(box),
                  d->tag, d->result, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d->owner)),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d->blocked)),
                  focus && GetParent(focus) == box ? GetDlgCtrlID(focus) : 0);
    out += b;
    char caption[128] = {};
    GetWindowText(box, caption, sizeof caption);
    out += buttons + ",\"text\":" + winsys::MwJsonText(d->text) + ",\"caption\":" + winsys::MwJsonText(caption) + "}";
    first = false;
  }
  return out + "]";
}

void msgbox_register() {
  screen_register_class("MSGBOX", msgbox_proc);
}

HWND msgbox_create(HWND owner, int32_t tag, const char* text, const char* caption, uint32_t flags) {
  HWND blocked = owner;
  if (flags & MB_BLOCKTOP) {
    // The top window is looked up before the box exists, as the box itself could otherwise be
    // found; with no visible window the owner stays the one to block.
    HWND top = GetFirstVisibleWindow();
    if (top) blocked = top;
  }
  // The block is taken before creation and handed back at once if that fails; afterwards the box's
  // WM_DESTROY releases it.
  dlg_block(blocked);
  const win_rect_t rc = window_rect(1);
  const char* title = caption ? caption : (cur_lang_desc ? cur_lang_desc->captions[1] : "INFORMATION");
  HWND box = CreateWindowEx(0, "MSGBOX", title, kMsgboxStyle, rc.x, rc.y, rc.width, rc.height, nullptr, 1, nullptr,
                            nullptr);
  if (!box) {
    dlg_unblock(blocked);
    return nullptr;
  }
  if (menu_font) SetWindowFont(box, menu_font, FALSE);
  msgbox_data_t* d = data(box);
  // Owner and blocked window are kept apart because the answer goes to the one and the release to
  // the other; with MB_BLOCKTOP they can differ.
  d->owner = owner;
  d->tag = tag;
  d->blocked = blocked;
  set_text(d, text);
  HWND focus = nullptr;
  // The low byte picks the buttons, and d->result is set alongside as the answer for a box closed
  // without a button. Zero in the default case means that no answer is posted, not even for
  // CONFIRM. 16 builds the same YES/NO pair as 8 but focuses NO.
  switch (flags & 0xFF) {
    case 2:
      focus = add_button(box, IDCANCEL, 1, 1);
      d->result = IDCANCEL;
      break;
    case 4:
      focus = add_button(box, IDCONFIRM, 0, 0);
      add_button(box, IDCANCEL, 1, 2);
      d->result = IDCANCEL;
      break;
    case 8:
    case 16: {
      HWND yes = add_button(box, IDYES, 2, 0);
      HWND no = add_button(box, IDNO, 3, 2);
      d->result = IDNO;
      focus = (flags & 0xFF) == 16 ? no : yes;
      break;
    }
    default:
      focus = add_button(box, IDCONFIRM, 0, 1);
      d->result = 0;
      break;
  }
  d->home = focus ? GetDlgCtrlID(focus) : 0;
  ShowWindow(box, SW_SHOW);
  if (focus) SetFocus(focus);
  return box;
}

// Flag 1 has no case of its own and falls to the CONFIRM default, so the owner gets no answer from
// this notice.
HWND msgbox_message(HWND owner, int index) { return msgbox_create(owner, 0, message(index), nullptr, 1); }

// With no buttons and a zero result the box gives no answer; whoever created it ends it with
// DestroyWindow, and WM_DESTROY then unblocks the owner.
HWND msgbox_tip_create(HWND owner, const char* text) {
  dlg_block(owner);
  const win_rect_t rc = window_rect(2);
  HWND box = CreateWindowEx(0, "MSGBOX", "", kTipStyle, rc.x, rc.y, rc.width, rc.height, nullptr, 2, nullptr, nullptr);
  if (!box) {
    dlg_unblock(owner);
    return nullptr;
  }
  if (menu_font) SetWindowFont(box, menu_font, FALSE);
  msgbox_data_t* d = data(box);
  d->owner = owner;
  d->blocked = owner;
  d->result = 0;
  set_text(d, text);
  ShowWindow(box, SW_SHOW);
  return box;
}

int msgbox_close(HWND box) {
  msgbox_data_t* d = data(box);
  // The answer must be queued while d still exists, since DestroyWindow runs WM_DESTROY, which
  // deletes d. Being posted, it is handled by the owner after the box is gone and its block
  // released.
  if (d && d->result != 0 && d->owner) PostMessage(d->owner, WM_MSGBOX_RESULT, WPARAM(d->result), LPARAM(d->tag));
  DestroyWindow(box);
  return 0;
}

LRESULT msgbox_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  const bool interactive = (ctrl::style(hwnd) & MBS_INTERACTIVE) != 0;
  switch (msg) {
    case WM_CREATE: {
      auto* d = new (std::nothrow) msgbox_data_t();
      // By the Win32 convention -1 makes CreateWindowEx fail, so a creator that gets a window can
      // use its data without a null check.
      if (!d) return -1;
      MwSetWindowData(hwnd, d);
      open_boxes().push_back(hwnd);
      return 0;
    }
    case WM_PAINT: {
      ctrl::PaintDC pdc(hwnd);
      if (!pdc) return 0;
      HDC dc = pdc.get();
      const SIZE c = ctrl::client_size(hwnd);
      ctrl::fill(dc, RECT{0, 0, c.cx, c.cy}, 4);
      if (ctrl::style(hwnd) & MBS_FRAMED) {
        const RECT frame{2, 2, c.cx - 2, c.cy - 2};
        FrameRect2(dc, &frame, ctrl::brush(3));
      }
      const msgbox_data_t* d = data(hwnd);
      if (d && d->text[0]) ctrl::draw_text(dc, 16, 18, d->text, -1, ctrl::sys(9), ctrl::sys(1));
      return 0;
    }
    case WM_COMMAND: {
      // Zero is BN_CLICKED; other button notices must not close the box.
      if (HIWORD(wParam) != 0) return 0;
      msgbox_data_t* d = data(hwnd);
      // The clicked button's own id is the answer here, not d->result, which serves as the switch
      // for posting at all.
      if (d && d->result != 0 && d->owner)
        PostMessage(d->owner, WM_MSGBOX_RESULT, WPARAM(LOWORD(wParam)), LPARAM(d->tag));
      DestroyWindow(hwnd);
      return 0;
    }
    case WM_KEYDOWN: {
      if (!interactive) return 0;
      // A box whose buttons lost the focus (another box over it took it and
      // closed) takes the key on the button it focused at first: its one
      // button, or a question's first answer.
      const HWND focus = GetFocus();
      if (!focus || GetParent(focus) != hwnd) {
        if (HWND home = home_button(hwnd)) SetFocus(home);
      }
      // Codes 37 to 40 are the arrow keys. The focus was put back first, so on a question that
      // lost it an arrow moves on from the home button: YES is focused, then NO.
      if (wParam >= 37 && wParam <= 40) {
        toggle_focus(hwnd);
        return 0;
      }
      dlg_on_key(hwnd, int(wParam), lParam, nullptr, msgbox_close);
      return 0;
    }
    case WM_CLOSE:
    case WM_RBUTTONDOWN:
      if (interactive) msgbox_close(hwnd);
      return 0;
    case WM_MSGBOX_SETTEXT: {
      msgbox_data_t* d = data(hwnd);
      // A null text is ignored here because set_text would turn it into an empty one and clear the
      // box.
      if (!d || lParam == 0) return 0;
      set_text(d, reinterpret_cast<const char*>(lParam));
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_DESTROY: {
      msgbox_data_t* d = data(hwnd);
      // The pointer is cleared and the box unlisted before the unblock, so messages sent while the
      // window is being enabled find no data that is about to be deleted.
      MwSetWindowData(hwnd, nullptr);
      open_boxes().erase(std::remove(open_boxes().begin(), open_boxes().end(), hwnd), open_boxes().end());
      if (d) {
        dlg_unblock(d->blocked);
        delete d;
      }
      return 0;
    }
    case WM_SIZE:
    case WM_MOVE:
    case WM_ACTIVATE:
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ERASEBKGND:
    case WM_SHOWWINDOW:
    case WM_KEYUP:
    case WM_CHAR:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONUP:
    case WM_NCRBUTTONDOWN:
    case WM_NCRBUTTONUP:
    case WM_NCMOUSEMOVE:
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONUP:
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace kiv::menu
