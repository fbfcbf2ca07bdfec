#include "menu/screens/config/hub.h"

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/pictures/pictures.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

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

RECT control_place(int id) {
  const lang_desc_t* d = cur_lang_desc;
  if (!d || id < 0 || id >= LANG_LABELS) return RECT{0, 0, 0, 0};
  const win_rect_t& r = d->ctrl_rects[id];
  return RECT{r.x, r.y, r.x + r.width, r.y + r.height};
}

HWND hub_open(HWND opener, const char* cls, int window_id) {
  win_rect_t rc{0, 0, 0, 0};
  if (!lang_window_place(cur_lang_desc, window_id, &rc)) return nullptr;
  dlg_block(opener);
  const char* title = cur_lang_desc->captions[window_id];
  HWND w = CreateWindowEx(0, cls, title ? title : "", 0x02000000, rc.x, rc.y, rc.width, rc.height, nullptr, window_id,
                          nullptr, nullptr);
  if (!w) {
    dlg_unblock(opener);
    return nullptr;
  }
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  return w;
}

HWND hub_child(HWND parent, const char* cls, int id, DWORD style, const char* text, void* param) {
  const RECT r = control_place(id);
  HWND c = CreateWindowEx(0, cls, text ? text : label_text(id), style, r.left, r.top, r.right - r.left,
                          r.bottom - r.top, parent, id, nullptr, param);
  if (c && menu_font) SetWindowFont(c, menu_font, FALSE);
  return c;
}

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

void hub_focus(HWND hub, int id) {
  HWND b = GetDlgItem(hub, id);
  if (!b) return;
  SetFocus(b);
  SendMessage(hub, WM_COMMAND, MAKEWPARAM(id, BN_HOVER), LPARAM(b));
}

}  // namespace kiv::menu
