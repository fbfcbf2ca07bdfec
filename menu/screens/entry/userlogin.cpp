// USERLOGIN: the login dialog and the gate every guarded action passes.
#include <cstring>
#include <string>
#include <vector>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/entry/entry_internal.h"
#include "protocol/communi_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// One number serves as the index of the caption, as the key of the window's place in the language
// descriptor and as the window's own id.
constexpr int kWindowId = 10;
constexpr int kUserCombo = 77, kPassword = 79, kMessage = 80, kConfirm = 81, kCancel = 82;
// The rows the focus moves through, each closed by kGridEnd: the user list, the password, then
// both buttons. The grid's row count, set to 3 in userlogin_create, has to agree with it.
constexpr uint16_t kIds[] = {kUserCombo, kGridEnd, kPassword, kGridEnd, kConfirm, kCancel, kGridEnd};

// All the state of the one login dialog: who waits for it, which right is asked for, what runs on
// success, and the user and password to go back to on a refusal. A dlg of null means that no
// dialog is open.
struct Gate {
  HWND dlg = nullptr;
  HWND opener = nullptr;
  int word = 2;
  uint32_t bit = 0;
  login_cb_t then = nullptr;
  HWND prev_dialog = nullptr;
  char saved_user[8] = {};
  char saved_password[8] = {};
  focus_grid_t grid;
  int users = 0;       // names listed
  std::vector<std::string> names;
  int last_msg = -1;   // the message the line shows (-1 the prompt)
};

Gate& G() {
  static Gate g;
  return g;
}

// Texts read as empty while no language descriptor is set, so callers need no check of their own.
const char* message(int i) { return cur_lang_desc ? cur_lang_desc->messages[i] : ""; }
const char* label(int i) { return cur_lang_desc ? cur_lang_desc->labels[i] : ""; }

void show_message(int msg) {
  G().last_msg = msg;
  SetWindowText(GetDlgItem(G().dlg, kMessage), msg < 0 ? label(kMessage) : message(msg));
}

// The user list: u32 count, then count entries of 12 bytes (name[8],
// rights). A count outside 1-12 or a short list leaves the list empty.
void take_user_list(const proto::net_cmd_head_t& head, LinkBody& body) {
  HWND combo = GetDlgItem(G().dlg, kUserCombo);
  uint8_t b[4 + 12 * kUserListMax];
  // The return code, the size in the header and room for the count are checked before anything is
  // read. Each return here and below comes before the reset, so a refused reply does not touch the
  // combo box.
  if (head.cmdReturnCode != 0 || head.cbSize != body.size() || body.size() < 4) return;
  const size_t got = body.read(b, sizeof b);
  const uint32_t count = proto::get_le32(b);
  // Three entries need 4 + 36 = 40 bytes. A body longer than the buffer leaves bytes unread and is
  // refused as well.
  if (count < 1 || count > kUserListMax || got < 4 + 12 * size_t(count) || body.left() != 0) return;
  SendMessage(combo, CB_RESETCONTENT, 0, 0);
  G().users = 0;
  G().names.clear();
  for (uint32_t i = 0; i < count; ++i) {
    char name[9] = {};
    std::memcpy(name, b + 4 + 12 * i, 8);  // a bounded copy: 8 bytes, always terminated
    // "default" is skipped, so users counts the names shown: "admin", "default" and "user" give 2.
    if (std::strcmp(name, "default") == 0) continue;
    SendMessage(combo, CB_ADDSTRING, 0, LPARAM(name));
    G().names.push_back(name);
    ++G().users;
  }
  if (G().users) SendMessage(combo, CB_SETCURSEL, 0, 0);
}

// Writes the typed user and password into switch_info before the answer is known and sends them.
// The old values are kept in the gate, for login_failed to put back.
void confirm() {
  Gate& g = G();
  char name[64] = {}, password[64] = {};
  GetWindowText(GetDlgItem(g.dlg, kUserCombo), name, sizeof name);
  GetWindowText(GetDlgItem(g.dlg, kPassword), password, sizeof password);
  std::memcpy(g.saved_user, switch_info.user, 8);
  std::memcpy(g.saved_password, switch_info.password, 8);
  // Both fields are cleared first, so a shorter name leaves no bytes of the previous user behind
  // it.
  std::memset(switch_info.user, 0, 8);
  std::memset(switch_info.password, 0, 8);
  // At most 8 bytes of each (the fields need no terminator).
  std::memcpy(switch_info.user, name, strnlen(name, 8));
  std::memcpy(switch_info.password, password, strnlen(password, 8));
  uint8_t body[16];
  std::memcpy(body, switch_info.user, 8);
  std::memcpy(body + 8, switch_info.password, 8);
  // The right the login is for goes with it: the recorder refuses an
  // account without it and keeps the user it has, as this dialog does.
  req_send(proto::COMMUNI_CMD_LOGIN, 4, 0, body, sizeof body, proto::login_right_param(g.word == 1 ? 1 : 2, g.bit));
}

// Undoes what confirm wrote and leaves the dialog open with the reason on its message line, so the
// user can try again while the opener stays blocked.
void login_failed(int msg) {
  Gate& g = G();
  std::memcpy(switch_info.user, g.saved_user, 8);
  std::memcpy(switch_info.password, g.saved_password, 8);
  show_message(msg);
  SetWindowText(GetDlgItem(g.dlg, kPassword), "");
}

// Judges the reply to confirm: first the return code, then the length, then whether the account
// holds the right the gate was opened for. A login that works but lacks that right is treated as a
// refusal.
void take_login(const proto::net_cmd_head_t& head, LinkBody& body) {
  Gate& g = G();
  if (head.cmdReturnCode == proto::COMMUNI_MANAGE_ERROR_PASSWD_UNMATCH) return login_failed(kMsgPasswordError);
  if (head.cmdReturnCode == proto::COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE) return login_failed(kMsgNoPermission);
  if (head.cmdReturnCode != 0) return login_failed(kMsgAccountLocked);
  uint8_t b[12];
  const size_t got = body.read(b, sizeof b);
  // Word 0 is the user's number on the wire: kept, never tested as a right.
  const uint32_t words[3] = {proto::get_le32(b), proto::get_le32(b + 4), proto::get_le32(b + 8)};
  // A word other than 1 counts as 2, the same mapping confirm used in its request, so the right
  // tested is the right that was sent.
  const int word = g.word == 1 ? 1 : 2;
  const bool held = proto::login_right_held(proto::login_right_param(word, g.bit), words);
  // With bit 0x100 in word 2, the words 1, 0xFFFFFFFF, 0x00FF are refused, since the full word 1
  // does not count; 1, 0x3, 0x7FFF pass.
  if (got != sizeof b || head.cbSize != sizeof b || !held) return login_failed(kMsgNoPermission);
  // Copied out first, because WM_DESTROY clears the opener and the callback may open another login
  // that overwrites the gate.
  HWND opener = g.opener;
  const login_cb_t then = g.then;
  const uint32_t bit = g.bit;
  // The dialog goes before the callback runs, so the action finds its opener enabled, and another
  // gated request from it gets a new dialog.
  DestroyWindow(g.dlg);
  // Stored before the callback, so that the action already sees the new rights.
  for (int i = 0; i < 3; ++i) cur_rights[i] = words[i];
  if (then)
    then(reinterpret_cast<intptr_t>(opener));
  else if (opener && IsWindow(opener))
    PostMessage(opener, WM_LOGIN_RESULT, WPARAM(word), LPARAM(bit));
}

// Window procedure of the dialog. Creation and destruction keep the current dialog and the
// opener's block in step, WM_CMD_MSG brings the replies, and the two buttons confirm or close.
LRESULT userlogin_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Gate& g = G();
  switch (msg) {
    case WM_CREATE:
      g.prev_dialog = get_cur_dialog();
      set_cur_dialog(hwnd);
      return 0;
    case WM_DESTROY: {
      // Cleared first, so that userlogin_window no longer returns this window during the rest of
      // the teardown.
      g.dlg = nullptr;
      kit_untrack_dialog(hwnd);
      // The dialog that was current before may have been destroyed in the meantime, hence the test
      // before it becomes current again.
      set_cur_dialog(g.prev_dialog && IsWindow(g.prev_dialog) ? g.prev_dialog : nullptr);
      g.prev_dialog = nullptr;
      dlg_close_popups(hwnd, 0);
      HWND opener = g.opener;
      g.opener = nullptr;
      // Each way of closing ends here, success and cancel alike, so this is the one place that
      // frees the opener of a dialog that was open.
      if (opener && IsWindow(opener)) dlg_unblock(opener);
      return 0;
    }
    case WM_CMD_MSG: {
      const auto* head = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      auto* body = reinterpret_cast<LinkBody*>(wp);
      if (head->cmdTag == proto::COMMUNI_CMD_USER_LIST) {
        take_user_list(*head, *body);
        return 0;
      }
      if (head->cmdTag == proto::COMMUNI_CMD_LOGIN) {
        take_login(*head, *body);
        return 0;
      }
      // Tells the caller that the reply belongs to someone else.
      return -1;
    }
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      // Only a click on one of the two buttons is handled here; other notifications, such as those
      // of the combo box, go to the shared dialog code.
      if (code != BN_CLICKED || (id != kConfirm && id != kCancel)) {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
        return 0;
      }
      if (id == kConfirm)
        confirm();
      else
        DestroyWindow(hwnd);
      return 0;
    }
    // These messages end here; what is not listed goes to the shared dialog procedure together
    // with the focus grid.
    case WM_SIZE: case WM_ACTIVATE: case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ERASEBKGND:
    case WM_SHOWWINDOW: case WM_NCLBUTTONDOWN: case WM_NCLBUTTONUP: case WM_NCRBUTTONDOWN: case WM_NCRBUTTONUP:
    case WM_KEYUP: case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP: case WM_RBUTTONUP:
      return 0;
    default: return dlg_default_proc(hwnd, msg, wp, lp, &g.grid, nullptr);
  }
}

}  // namespace

void userlogin_register() { entry_register_class("USERLOGIN", userlogin_proc); }

HWND userlogin_window() { return G().dlg; }

// Opens the dialog, or re-arms the open one with a new right and callback. Re-arming keeps the
// first opener, the one that is blocked. Returns null when there is no descriptor, no place for
// the window or no window.
HWND userlogin_create(HWND opener, int word, uint32_t bit, login_cb_t then) {
  Gate& g = G();
  if (g.dlg) {
    SetWindowText(GetDlgItem(g.dlg, kPassword), "");
    show_message(-1);
  } else {
    if (!cur_lang_desc) return nullptr;
    win_rect_t rc{};
    if (!lang_window_place(cur_lang_desc, kWindowId, &rc)) return nullptr;
    g.opener = opener;
    // Blocked only after the checks that can fail early; if the window then cannot be created, the
    // block is taken back below.
    if (opener) dlg_block(opener);
    g.users = 0;
    g.names.clear();
    g.last_msg = -1;
    HWND w = CreateWindowEx(0, "USERLOGIN", cur_lang_desc->captions[kWindowId], 0x00CF0000, rc.x, rc.y, rc.width,
                            rc.height, nullptr, kWindowId, nullptr, nullptr);
    if (!w) {
      if (opener) dlg_unblock(opener);
      g.opener = nullptr;
      return nullptr;
    }
    g.dlg = w;
    if (menu_font) SetWindowFont(w, menu_font, FALSE);
    ctrl_create(w, "STATIC", 76, 0x50002000, nullptr);
    ctrl_create(w, "COMBOBOX", kUserCombo, 0x50200000, nullptr);
    ctrl_create(w, "STATIC", 78, 0x50002000, nullptr);
    ctrl_create(w, "EDIT", kPassword, 0x50800020, nullptr);
    ctrl_create(w, "STATIC", kMessage, 0x50002000, nullptr);
    SetWindowText(ctrl_create(w, "BUTTON", kConfirm, 0x50800400, nullptr), message(0));
    SetWindowText(ctrl_create(w, "BUTTON", kCancel, 0x50800400, nullptr), message(1));
    g.grid = focus_grid_t{};
    g.grid.rows = 3;
    g.grid.ids = kIds;
    kit_track_dialog(w, &g.grid);
    ShowWindow(w, SW_SHOW);
    // Sent after the controls exist, since the reply fills the combo box.
    req_send(proto::COMMUNI_CMD_USER_LIST, 1, 0);
  }
  // Runs for a new and a reused dialog alike: the focus returns to the confirm button, and the
  // right and callback of the latest request take effect.
  g.grid.home = GetDlgItem(g.dlg, kConfirm);
  focus_grid_sync(&g.grid);
  SetFocus(g.grid.home);
  g.word = word;
  g.bit = bit;
  g.then = then;
  return g.dlg;
}

// Runs the action at once if the right is already held, otherwise asks for a login first. With
// cur_rights[2] at 0x7FFF, bit 0x100 goes straight through. A word outside 0 to 2 is never looked
// up and leads to the dialog.
void login_gate(HWND opener, int word, uint32_t bit, login_cb_t then) {
  if (word >= 0 && word <= 2 && (cur_rights[word] & bit))
    then(reinterpret_cast<intptr_t>(opener));
  else
    userlogin_create(opener, word, bit, then);
}

std::string userlogin_json() {
  const Gate& g = G();
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "{\"hwnd\":%lu,\"opener\":%lu,\"word\":%d,\"bit\":%u,\"callback\":%d,\"users\":%d,\"message\":%d}",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(g.dlg)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(g.opener)), g.word, g.bit, g.then ? 1 : 0,
                g.users, g.last_msg);
  std::string out(buf);
  // Takes off the closing brace so that the names can be added to the same object.
  out.pop_back();
  out += ",\"names\":[";
  for (size_t i = 0; i < g.names.size(); ++i) {
    std::string n;
    // Quotes, backslashes and bytes outside printable ASCII become '?', so that a name from the
    // link cannot break the JSON.
    for (char c : g.names[i]) n += (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') ? c : '?';
    out += i ? ",\"" : "\"";
    out += n;
    out += '"';
  }
  return out + "]}";
}

void userlogin_reset() {
  // Destroyed before the state is wiped, because WM_DESTROY still needs the opener to unblock it.
  if (G().dlg && IsWindow(G().dlg)) DestroyWindow(G().dlg);
  G() = Gate{};
}

}  // namespace kiv::menu
