/*
 * Builds icon hub windows from the current language descriptor and runs those driven by an entry
 * table. Text and place lookups feed the window and child builders, which hub_start combines into
 * a complete hub. Afterwards the hub's window procedure passes its messages to hub_message, which
 * keeps the focused button and the tip line current and turns a click into a screen, a login or
 * the closing of the hub. All of this works on the caller's icon_hub_t, whose entries should be
 * filled before hub_register runs.
 */
#include "menu/screens/config/hub.h"

#include <cstdio>
#include <cstring>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/pictures/pictures.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

// Gives an empty string rather than null for a missing descriptor, an id out of range or an empty
// slot, so callers can use the result unchecked.
const char* label_text(int id) {
  const lang_desc_t* d = cur_lang_desc;
  if (!d || id < 0 || id >= LANG_LABELS || !d->labels[id]) return "";
  return d->labels[id];
}

const char* message_text(int index) {
  const lang_desc_t* d = cur_lang_desc;
  if (!d || index < 0 || index >= LANG_MESSAGES || !d->messages[index]) return "";
  return d->messages[index];
}

// The table holds position and size while RECT holds edges: x 10 with width 50 gives left 10,
// right 60. An unknown id gives an empty rectangle.
RECT control_place(int id) {
  const lang_desc_t* d = cur_lang_desc;
  if (!d || id < 0 || id >= LANG_LABELS) return RECT{0, 0, 0, 0};
  const win_rect_t& r = d->ctrl_rects[id];
  return RECT{r.x, r.y, r.x + r.width, r.y + r.height};
}

// The place is looked up before the opener is blocked, so a failed lookup leaves the opener
// untouched; once blocked, it must be unblocked if creation fails.
HWND hub_window(HWND opener, const char* cls, int window_id, DWORD style) {
  win_rect_t rc{0, 0, 0, 0};
  if (!lang_window_place(cur_lang_desc, window_id, &rc)) return nullptr;
  dlg_block(opener);
  const char* title = cur_lang_desc->captions[window_id];
  HWND w = CreateWindowEx(0, cls, title ? title : "", style, rc.x, rc.y, rc.width, rc.height, nullptr, window_id,
                          nullptr, nullptr);
  if (!w) {
    dlg_unblock(opener);
    return nullptr;
  }
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  return w;
}

HWND hub_open(HWND opener, const char* cls, int window_id) { return hub_window(opener, cls, window_id, 0x02000000); }

// A null text means the label text of the tables, whereas an empty string really leaves the child
// without text, as hub_button wants for its picture buttons.
HWND hub_child(HWND parent, const char* cls, int id, DWORD style, const char* text, void* param) {
  const RECT r = control_place(id);
  HWND c = CreateWindowEx(0, cls, text ? text : label_text(id), style, r.left, r.top, r.right - r.left,
                          r.bottom - r.top, parent, id, nullptr, param);
  if (c && menu_font) SetWindowFont(c, menu_font, FALSE);
  return c;
}

// Null only when the button itself fails; a missing picture set or label leaves a button without
// it.
HWND hub_button(HWND hub, int id, int label, const char* icon) {
  HWND b = hub_child(hub, "BUTTON", id, 0x50008080, "");
  if (!b) return nullptr;
  if (const button_images_t* set = menu_button_set(icon)) SendMessage(b, BM_SETIMAGES, WPARAM(set), 0);
  HWND l = hub_child(hub, "STATIC", label, 0x50008002);
  if (l) SendMessage(b, BM_SETLINK, 0, LPARAM(l));
  return b;
}

void hub_tip(HWND hub, int icon_id, int line_id, const char* text) {
  hub_child(hub, "STATIC", icon_id, 0x50004000, "", const_cast<GdImage*>(menu_picture("tip")));
  hub_child(hub, "STATIC", line_id, 0x50002000, text);
}

// Does not store the id itself: hub_message records it when the button reports BN_SETFOCUS. The
// hover notification is sent by hand so that the tip changes without the mouse.
void hub_focus(HWND hub, int id) {
  HWND b = GetDlgItem(hub, id);
  if (!b) return;
  SetFocus(b);
  SendMessage(hub, WM_COMMAND, MAKEWPARAM(id, BN_HOVER), LPARAM(b));
}

void hub_keydown(HWND hub, int focused, int key, LPARAM lp, int (*moved)(int button, int key)) {
  if (key >= 37 && key <= 40) {
    const int to = moved(focused, key);
    if (to != focused) hub_focus(hub, to);
    return;
  }
  dlg_on_key(hub, key, lp, nullptr, nullptr);
}

void hub_open_entry(icon_hub_t& h, int n, HWND hub) {
  const hub_entry_t& e = h.entries[n];
  if (e.create) {
    // Counted only when the screen really opened.
    if (e.create(hub)) ++h.opened;
    return;
  }
  screen_note(h.note, {long(e.button), long(e.right)});
}

namespace {

int tip_of(const icon_hub_t& h, int button) {
  if (button == h.ret) return 315;
  for (int n = 0; n < h.count; ++n)
    if (h.entries[n].button == button) return h.entries[n].tip;
  return h.default_tip;
}

void clicked(icon_hub_t& h, HWND hub, int id, const login_cb_t* after_login) {
  // RETURN is tested first because its id lies just past the entries and has no right to check.
  if (id == h.ret) {
    DestroyWindow(hub);
    return;
  }
  const int n = id - h.first;
  if (n < 0 || n >= h.count) return;
  const uint32_t right = h.entries[n].right;
  // A zero right opens without asking. For SYSSET button 166, n is 4 and the bit is 0x020 of
  // rights word 1; if it is clear, the login gets callback 4, which opens the same entry later.
  if (!right || (cur_rights[h.rights_word] & right))
    hub_open_entry(h, n, hub);
  else
    scr::userlogin_create(hub, h.rights_word, right, after_login[n]);
}

}  // namespace

bool hub_message(icon_hub_t& h, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, const login_cb_t* after_login) {
  switch (msg) {
    case WM_KEYDOWN: hub_keydown(hwnd, h.focused, int(wp), lp, h.moved); return true;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      // Commands from other controls, such as labels and the tip line, are swallowed here, so the
      // code below sees only ids from the first button to RETURN.
      if (id < h.first || id > h.ret) return true;
      if (code == BN_SETFOCUS) {
        h.focused = id;
      } else if (code == BN_HOVER) {
        if (HWND tip = GetDlgItem(hwnd, h.tip_line)) SetWindowText(tip, message_text(tip_of(h, id)));
      } else if (code == BN_CLICKED) {
        clicked(h, hwnd, id, after_login);
      }
      return true;
    }
    case WM_ENABLE:
      // When a screen over the hub goes and the hub is enabled again, the focus and the tip return
      // to the button last used.
      if (wp) hub_focus(hwnd, h.focused);
      return true;
    case WM_RBUTTONDOWN:
    case WM_CLOSE: DestroyWindow(hwnd); return true;
    case WM_DESTROY: screen_forget(hwnd, h.wnd, h.opener); return true;
    default: return false;
  }
}

// The name must match exactly. Both pointers are replaced, so a null create puts the entry back to
// merely noting its call.
bool hub_set_entry(icon_hub_t& h, const char* cls, HWND (*create)(HWND hub), void (*reg)()) {
  for (int n = 0; n < h.count; ++n) {
    hub_entry_t& e = h.entries[n];
    if (std::strcmp(e.cls, cls) == 0) {
      e.create = create;
      e.reg = reg;
      return true;
    }
  }
  return false;
}

void hub_register(const icon_hub_t& h, const char* cls, WNDPROC proc) {
  screen_register_class(cls, proc);
  for (int n = 0; n < h.count; ++n)
    if (h.entries[n].reg) h.entries[n].reg();
}

HWND hub_start(icon_hub_t& h, HWND opener, const char* cls, int window_id, const char* const* icons) {
  h.opener = opener;
  // Set before the window exists, so a message arriving during creation finds this hub's first
  // button and not the one left from an earlier opening. The count of opened screens is not reset.
  h.focused = h.first;
  HWND w = hub_open(opener, cls, window_id);
  if (!w) {
    h.opener = nullptr;
    return nullptr;
  }
  h.wnd = w;
  // Runs once more than there are entries, to include RETURN: for SYSSET i goes from 0 to 8,
  // making buttons 162-170 with labels 171-179. The icons array needs that many names.
  for (int i = 0; i <= h.ret - h.first; ++i) hub_button(w, h.first + i, h.first_label + i, icons[i]);
  return w;
}

std::string hub_json(const icon_hub_t& h) {
  char b[160];
  std::snprintf(b, sizeof b, "{\"hwnd\":%lu,\"focused\":%d,\"opened\":%d,\"entries\":[",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(h.wnd)), h.focused, h.opened);
  std::string out = b;
  for (int i = 0; i < h.count; ++i) {
    const hub_entry_t& e = h.entries[i];
    // The buffer is reused for each entry, and a class name goes in unescaped, so it has to be
    // short and free of quotes.
    std::snprintf(b, sizeof b, "%s{\"button\":%d,\"class\":\"%s\",\"right\":%u,\"screen\":%d}", i ? "," : "",
                  e.button, e.cls, unsigned(e.right), e.create ? 1 : 0);
    out += b;
  }
  return out + "]}";
}

}  // namespace kiv::menu
