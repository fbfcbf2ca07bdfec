// USERMANAGE and its dialogs USERACCOUNT, MODACCOUNT and CHANGEPSD.
#include "menu/screens/control/users.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/live/live.h"
#include "menu/screens/common_screen.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "winsys/dump.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Shows the accounts in a list and adds, edits, deletes or gives them a new password by requests
// over the link. The dialogs send their own requests, but every reply arrives at USERMANAGE, where
// manage_reply updates the list and frees the dialog that was waiting. All of it shares the one
// Users record behind U(), so there is at most one of each window. A dialog works on the name
// copied into `chosen`, which must be set before it opens; EDIT also needs the rights reply first.
// Adding, editing and deleting pass through login_gate, whose follow-up functions check again that
// USERMANAGE exists.
constexpr uint32_t kList = proto::COMMUNI_CMD_USER_LIST, kRight = proto::COMMUNI_CMD_USER_RIGHT,
                   kDel = proto::COMMUNI_CMD_USER_DEL, kAdd = proto::COMMUNI_CMD_USER_ADD,
                   kModify = proto::COMMUNI_CMD_USER_MODIFY, kPasswd = proto::COMMUNI_CMD_CHANGE_PASSWD;
// A bit of rights word 2. No permission item stands for it, so permission_list_exchange passes it
// through unchanged.
constexpr uint32_t kManageRight = 0x4000;
constexpr int kMsgEmptyName = 223, kMsgMismatch = 224, kMsgAddOk = 225, kMsgAddFail = 226,
              kMsgDeleteAsk = 227, kMsgDeleteFail = 228, kMsgPasswdOk = 229, kMsgPasswdFail = 230, kMsgModOk = 85,
              kMsgModFail = 86;
// Comes back in lParam of WM_MSGBOX_RESULT and tells the delete question from other boxes. It is
// hexadecimal and not the same number as message 227.
constexpr int kDeleteTag = 0x227;

// USERMANAGE
constexpr int kUserList = 594, kAddBtn = 595, kDelBtn = 596, kEditBtn = 597, kPsdBtn = 598, kExitBtn = 599;
// kGridEnd closes a group of controls, here the list and the button row. The number of groups is
// passed to screen_set_grid separately and has to be changed along with the table.
constexpr uint16_t kManageGrid[] = {kUserList, kGridEnd, 595, 596, 597, 598, 599, kGridEnd};
// USERACCOUNT
constexpr int kAccName = 601, kAccPass = 603, kAccConfirm = 605, kAccList = 606, kAccOk = 607, kAccExit = 608;
constexpr uint16_t kAccGrid[] = {601, 603, 605, kGridEnd, 606, kGridEnd, 607, 608, kGridEnd};
// MODACCOUNT
constexpr int kModName = 610, kModList = 611, kModOk = 612, kModExit = 613;
constexpr uint16_t kModGrid[] = {611, kGridEnd, 612, 613, kGridEnd};
// CHANGEPSD
constexpr int kPsdName = 615, kPsdCurrent = 617, kPsdNew = 619, kPsdConfirm = 621, kPsdOk = 622, kPsdExit = 623;
constexpr uint16_t kPsdGrid[] = {617, kGridEnd, 619, kGridEnd, 621, kGridEnd, 622, 623, kGridEnd};

// Reset as a whole when USERMANAGE opens, counters included. A null handle means that the window
// is closed, and the create functions rely on that.
struct Users {
  HWND wnd = nullptr, opener = nullptr;
  user_entry_t entries[kUserMax];
  // Entries 0 to count - 1 are valid and entry i belongs to list row i. The list is not sorted,
  // which is what allows a row number to be used as an index.
  int count = 0;
  focus_grid_t grid;
  HWND add = nullptr, mod = nullptr, psd = nullptr;
  focus_grid_t add_grid, mod_grid, psd_grid;
  char chosen[8] = {};      // the row EDIT or CHANGE PASSWORD was chosen for
  char deleting[8] = {};    // the row the delete box asks about
  char added[8] = {};       // the name of the add request sent last
  uint8_t rights[12] = {};  // the rights reply for `chosen`
  // The password change sent last, until its reply: the user and the new
  // password, so that a change of the logged-in user's own password
  // reaches the kept login (wiped when the reply came).
  char passwd_user[8] = {}, passwd_new[8] = {};
  // last_result is -1 until the first message; results goes up with each one, so the same message
  // shown twice can be noticed.
  int lists = 0, results = 0, last_result = -1;
  int sent_add = 0, sent_modify = 0, sent_passwd = 0, sent_delete = 0;
};
Users& U() {
  static Users u;
  return u;
}

HWND item(HWND w, int id) { return GetDlgItem(w, id); }

// A name that fills all 8 bytes has no terminator, hence the bounded length: "guardsma" comes out
// whole, and "guard" with three zeros as five characters.
std::string name_of(const char* n8) { return std::string(n8, strnlen(n8, 8)); }

// Up to 8 bytes of `text` into an 8-byte field, zero-padded.
void field8(char* out, const char* text) {
  // Zeroed first so that two fields can be compared over all 8 bytes. "guardsman" becomes
  // "guardsma" with no terminator.
  std::memset(out, 0, 8);
  std::memcpy(out, text, strnlen(text, 8));
}

// The first 8 characters of an EDIT (its whole text read, then cut).
void edit8(HWND w, int id, char* out) {
  char b[EDIT_CAPACITY + 1] = {};
  GetWindowText(item(w, id), b, sizeof b);
  field8(out, b);
  std::memset(b, 0, sizeof b);
}

// Called when the reply has come or when the request could not be sent.
void forget_passwd() {
  Users& u = U();
  std::memset(u.passwd_user, 0, sizeof u.passwd_user);
  std::memset(u.passwd_new, 0, sizeof u.passwd_new);
}

void result(HWND over, int msg) {
  Users& u = U();
  u.last_result = msg;
  ++u.results;
  msgbox_message(over, msg);
}

HWND add_ctl(HWND w, const char* cls, int id, DWORD style, const char* text = nullptr) {
  return hub_child(w, cls, id, WS_CHILD | WS_VISIBLE | style, text);
}

// A name or password field: up to 32 characters typed (CONFIRM cuts them).
void add_field(HWND w, int id, DWORD style) {
  // The limit of 32 matches the 33-byte name buffer in account_confirm, terminator included.
  if (HWND e = add_ctl(w, "EDIT", id, WS_BORDER | style)) SendMessage(e, EM_LIMITTEXT, 32, 0);
}

// ---- USERMANAGE ----

int selected_row() {
  Users& u = U();
  const int row = int(SendMessage(item(u.wnd, kUserList), LB_GETCURSEL, 0, 0));
  // Gives -1 for no selection as well as for a row beyond the stored entries, so a caller may
  // index entries with any result that is not negative.
  return row >= 0 && row < u.count ? row : -1;
}

void selection_changed() {
  Users& u = U();
  const int row = selected_row();
  // Without a selection the buttons keep the state they had.
  if (row < 0) return;
  const user_entry_t& e = u.entries[row];
  const std::string name = name_of(e.name);
  // Any system value other than 0 bars deletion, while editing and the password change depend on
  // the name alone.
  EnableWindow(item(u.wnd, kDelBtn), e.system == 0);
  EnableWindow(item(u.wnd, kEditBtn), name != "admin");
  EnableWindow(item(u.wnd, kPsdBtn), name != "default");
}

void clear_list() {
  Users& u = U();
  // Count and list box are emptied together, as the two must agree row by row.
  u.count = 0;
  SendMessage(item(u.wnd, kUserList), LB_RESETCONTENT, 0, 0);
}

void request_list() {
  if (req_send(kList, 1) == 0) ++U().lists;
}

// Runs from login_gate, possibly after a login, so it sends the name saved when the question was
// asked and not the row selected by now.
intptr_t send_delete(intptr_t v) {
  Users& u = U();
  if (u.wnd && req_send(kDel, 4, 0, u.deleting, 8) == 0) ++u.sent_delete;
  return v;
}

intptr_t open_add(intptr_t v) {
  // USERMANAGE may have been closed before login_gate gets here, and the dialog needs it as
  // opener.
  if (U().wnd) useraccount_create(U().wnd);
  return v;
}

intptr_t open_modify(intptr_t v) {
  if (U().wnd) modaccount_create(U().wnd);
  return v;
}

void manage_clicked(HWND w, int id) {
  Users& u = U();
  const int row = selected_row();
  switch (id) {
    case kAddBtn: login_gate(w, 2, kManageRight, open_add); return;
    case kDelBtn: {
      if (row < 0 || u.entries[row].system != 0) return;
      // Saved now, because the answer to the box arrives later as a message of its own.
      std::memcpy(u.deleting, u.entries[row].name, 8);
      const char* fmt = message_text(kMsgDeleteAsk);
      char text[kMsgboxTextBytes];
      std::snprintf(text, sizeof text, fmt, name_of(u.deleting).c_str());
      msgbox_create(w, kDeleteTag, text, nullptr, 8);
      return;
    }
    case kEditBtn:
      if (row < 0) return;
      std::memcpy(u.chosen, u.entries[row].name, 8);
      // Nothing opens yet: MODACCOUNT follows when the rights reply reaches manage_reply.
      req_send(kRight, 4, 0, u.chosen, 8);
      return;
    case kPsdBtn:
      if (row < 0) return;
      // Has to be set before changepsd_create, which shows this name, and passwd_confirm sends it.
      std::memcpy(u.chosen, u.entries[row].name, 8);
      changepsd_create(w);
      return;
    case kExitBtn: DestroyWindow(w); return;
    default: return;
  }
}

// Returns 0 for the six tags handled here, failures included, and -1 for any other.
LRESULT manage_reply(const proto::net_cmd_head_t& head, LinkBody& body) {
  Users& u = U();
  switch (head.cmdTag) {
    case kList: {
      // The old rows go before the reply is checked, so a failed reply leaves an empty list and
      // not an outdated one.
      clear_list();
      uint8_t cnt[4] = {};
      const bool head_ok = head.cmdReturnCode == 0 && body.read(cnt, 4) == 4;
      const uint32_t n = head_ok ? proto::get_le32(cnt) : 0;
      // A count of 0 is refused as well. The upper limit keeps the loop below within got.
      bool ok = head_ok && n >= 1 && n <= kUserMax;
      // Entries are gathered here first, so a body that ends early adds no rows at all instead of
      // the first few.
      user_entry_t got[kUserMax];
      for (uint32_t i = 0; ok && i < n; ++i) {
        uint8_t e[12];
        if (body.read(e, sizeof e) != sizeof e) {
          ok = false;
          break;
        }
        std::memcpy(got[i].name, e, 8);
        got[i].b8 = e[8], got[i].system = e[9], got[i].b10 = e[10], got[i].b11 = e[11];
      }
      if (!ok) {
        result(u.wnd, kMsgGainFailure);
        return 0;
      }
      for (uint32_t i = 0; i < n; ++i) usermanage_add_row(got[i]);
      return 0;
    }
    case kRight: {
      uint8_t r[12];
      const size_t n = head.cmdReturnCode == 0 ? body.read(r, sizeof r) : 0;
      // Exactly 12 bytes are accepted: a short body fails on n, and a longer one on the size
      // declared in the header.
      if (head.cmdReturnCode != 0 || n != sizeof r || head.cbSize != n) {
        result(u.wnd, kMsgGainFailure);
        return 0;
      }
      // Stored before the dialog opens, because modaccount_create marks its list from it and
      // modify_confirm starts from it.
      std::memcpy(u.rights, r, sizeof r);
      if (!u.mod) login_gate(u.wnd, 2, kManageRight, open_modify);
      return 0;
    }
    case kDel:
      if (head.cmdReturnCode == 0) {
        // The row is not taken out singly; the whole list is asked for again.
        clear_list();
        request_list();
      } else {
        result(u.wnd, kMsgDeleteFail);
      }
      return 0;
    case kAdd:
      // The row is built from the name kept at sending and is added even if the dialog was closed
      // in the meantime. A full table skips the row, though the dialog still gets its message.
      if (head.cmdReturnCode == 0 && u.count < kUserMax) {
        user_entry_t e;
        std::memcpy(e.name, u.added, 8);
        // The add record carried a 1 in byte 18 too.
        e.b10 = 1;
        usermanage_add_row(e);
      }
      if (u.add) {
        // The waiting state ends before the message is put up over the same dialog.
        dlg_clear_busy(u.add);
        result(u.add, head.cmdReturnCode == 0 ? kMsgAddOk : kMsgAddFail);
      }
      return 0;
    case kModify:
      if (u.mod) {
        dlg_clear_busy(u.mod);
        result(u.mod, head.cmdReturnCode == 0 ? kMsgModOk : kMsgModFail);
      }
      return 0;
    case kPasswd:
      // The logged-in user's own new password is the one a restarted menu
      // program logs in with.
      if (head.cmdReturnCode == 0 && u.passwd_user[0] && std::memcmp(u.passwd_user, switch_info.user, 8) == 0)
        std::memcpy(switch_info.password, u.passwd_new, 8);
      // Wiped on success and on refusal, but only after the comparison above has used it. A
      // further reply then finds an empty user name and leaves the kept login alone.
      forget_passwd();
      if (u.psd) {
        dlg_clear_busy(u.psd);
        result(u.psd, head.cmdReturnCode == 0 ? kMsgPasswdOk : kMsgPasswdFail);
      }
      return 0;
    default: return -1;
  }
}

bool quiet(UINT msg, bool dialog) {
  // USERMANAGE has no EDIT of its own, so typed characters stop there.
  if (msg == WM_CHAR) return !dialog;  // typed characters reach a dialog's EDIT
  return screen_swallows(msg);
}

LRESULT usermanage_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Users& u = U();
  if (quiet(msg, false)) return 0;
  switch (msg) {
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY: {
      screen_dialog_gone(hwnd);
      // Each DestroyWindow comes back through dialog_gone, which empties the slot and still uses
      // U().wnd; that is why this runs before screen_forget. The handles are copied into the list
      // first, so emptying the slots does not disturb the loop.
      for (HWND d : {u.add, u.mod, u.psd})
        if (d) DestroyWindow(d);
      screen_forget(hwnd, u.wnd, u.opener);
      return 0;
    }
    case WM_CMD_MSG:
      // lParam carries the reply's header and wParam its body. The result is passed on because -1
      // tells the sender that the tag was not taken.
      return manage_reply(*reinterpret_cast<const proto::net_cmd_head_t*>(lp), *reinterpret_cast<LinkBody*>(wp));
    case WM_MSGBOX_RESULT:
      // Any answer but YES sends nothing, and the right is checked only now, after the question.
      if (int(lp) == kDeleteTag && int(wp) == IDYES) login_gate(hwnd, 2, kManageRight, send_delete);
      return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id == kUserList && (code == LBN_SELCHANGE || code == LBN_DBLCLK))
        selection_changed();
      else if (id >= kAddBtn && id <= kExitBtn && code == BN_CLICKED)
        manage_clicked(hwnd, id);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &u.grid, nullptr);
  }
}

// ---- The dialogs ----

// WM_DESTROY of a dialog: USERMANAGE forgets it and is enabled again.
void dialog_gone(HWND hwnd, HWND& slot) {
  dlg_close_popups(hwnd, 0);
  dlg_clear_busy(hwnd);
  kit_untrack_dialog(hwnd);
  // A window that is not the one in the slot must not enable USERMANAGE while the real dialog is
  // still open.
  if (slot != hwnd) return;
  slot = nullptr;
  dlg_unblock(U().wnd);
}

HWND open_dialog(HWND opener, const char* cls, int window_id, HWND& slot) {
  // A second dialog of the same kind gives null, not the open one. The slot is filled only when
  // the window was made, so a failed attempt can be repeated.
  if (slot) return nullptr;
  HWND w = screen_open(opener, cls, window_id);
  if (w) slot = w;
  return w;
}

void permission_list(HWND w, int id) {
  HWND l = add_ctl(w, "LISTBOX", id, WS_CAPTION | WS_VSCROLL | LBS_MULTISEL | LBS_CHECKBOXES | LBS_NOTIFY | LBS_BROWSE);
  permission_list_fill(l);
}

// Checks the name, then the passwords, and sends 32 bytes: name at 0, password at 8, a 1 at 18 and
// the rights from 20. Each failed check shows its message and returns before anything is sent.
void account_confirm(HWND w) {
  Users& u = U();
  uint8_t rec[32] = {};
  char name[33] = {};
  GetWindowText(item(w, kAccName), name, sizeof name);
  const char* b = name;
  while (*b == ' ') ++b;
  // For "  guard  " b stands on the g and n drops from 7 to 5. A name of blanks only ends with n =
  // 0 and is refused as empty.
  size_t n = std::strlen(b);
  while (n && b[n - 1] == ' ') --n;
  const std::string trimmed(b, n);
  // The user sees the trimmed name, but the field keeps characters past the eighth; only the
  // record is cut.
  if (trimmed != name) SetWindowText(item(w, kAccName), trimmed.c_str());
  if (trimmed.empty()) {
    result(w, kMsgEmptyName);
    return;
  }
  field8(reinterpret_cast<char*>(rec), trimmed.c_str());
  char pass[8], again[8];
  edit8(w, kAccPass, pass);
  edit8(w, kAccConfirm, again);
  // Compared after the cut, so "123456789" and "12345678" count as equal. Two empty fields are
  // equal too.
  const bool same = std::memcmp(pass, again, 8) == 0;
  std::memcpy(rec + 8, pass, 8);
  std::memset(pass, 0, sizeof pass);
  std::memset(again, 0, sizeof again);
  if (!same) {
    std::memset(rec, 0, sizeof rec);
    SetWindowText(item(w, kAccPass), "");
    SetWindowText(item(w, kAccConfirm), "");
    result(w, kMsgMismatch);
    return;
  }
  rec[18] = 1;
  // Seen from rec + 20, the two item words lie at bytes 24 and 28 of the record. Bytes 20 to 23
  // stay zero.
  permission_list_exchange(item(w, kAccList), rec + 20, true);
  // The add reply is turned into a row with this name, so it has to be kept before the request
  // goes out.
  std::memcpy(u.added, rec, 8);
  const int r = req_send(kAdd, 4, 0, rec, sizeof rec);
  std::memset(rec, 0, sizeof rec);
  // A request that was not sent leaves the dialog free for another try, since no reply would come
  // to end the waiting state.
  if (r != 0) return;
  ++u.sent_add;
  dlg_set_busy_for(w, kMsgAddFail, nullptr);
}

// The keyboard windows can exist while hidden, so the shown flag is tested as well as the handle.
// The owner is compared because another dialog's keyboard does not concern this one.
bool keyboard_up(HWND dialog) {
  return (numkbd_wnd && (MwGetWindowFlags(numkbd_wnd) & KBDF_SHOWN) && numkbd_binding.owner == dialog) ||
         (charkbd_wnd && (MwGetWindowFlags(charkbd_wnd) & KBDF_SHOWN) && charkbd_binding.owner == dialog);
}

LRESULT useraccount_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Users& u = U();
  if (msg == WM_CREATE || quiet(msg, true)) return 0;
  switch (msg) {
    case WM_DESTROY: dialog_gone(hwnd, u.add); return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id == kAccOk && code == BN_CLICKED) {
        account_confirm(hwnd);
        return 0;
      }
      if (id == kAccExit && code == BN_CLICKED) {
        DestroyWindow(hwnd);
        return 0;
      }
      // The permission list waits while a keyboard is up: disabled when an
      // EDIT asks for one, enabled when it closes, and also when it went
      // without telling the dialog (Enter in the EDIT hides it silently).
      if (code == EN_WANTNUMKBD || code == EN_WANTCHARKBD) EnableWindow(item(hwnd, kAccList), FALSE);
      dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      // Runs after dlg_on_notify, which has dealt with the request for a keyboard by then. If none
      // came up, the list is enabled again at once; otherwise it stays disabled until one of these
      // conditions holds.
      if (code == KBN_CLOSED || code == KBN_LOSTFOCUS || !keyboard_up(hwnd)) EnableWindow(item(hwnd, kAccList), TRUE);
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &u.add_grid, nullptr);
  }
}

void modify_confirm(HWND w) {
  Users& u = U();
  uint8_t rec[32] = {};
  // Bytes 8 to 15, the password field of the add record, are left zero.
  std::memcpy(rec, u.chosen, 8);
  rec[18] = 1;
  std::memcpy(rec + 20, u.rights, 12);  // the u32 at 20 stays as the reply gave it
  // Works on the received rights, so bits without an item survive: 0x4001 with item 20 ticked
  // becomes 0x4401.
  permission_list_exchange(item(w, kModList), rec + 20, true);
  if (req_send(kModify, 2, 0, rec, sizeof rec) != 0) return;
  ++u.sent_modify;
  dlg_set_busy_for(w, kMsgModFail, nullptr);
}

LRESULT modaccount_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Users& u = U();
  if (msg == WM_CREATE || quiet(msg, true)) return 0;
  switch (msg) {
    case WM_DESTROY: dialog_gone(hwnd, u.mod); return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id == kModOk && code == BN_CLICKED)
        modify_confirm(hwnd);
      else if (id == kModExit && code == BN_CLICKED)
        DestroyWindow(hwnd);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &u.mod_grid, nullptr);
  }
}

// Compares the two new passwords first and reads the current one only if they match. The body is
// current password, user name and new password, 8 bytes each; whether the current one is right is
// left to the reply.
void passwd_confirm(HWND w) {
  Users& u = U();
  uint8_t body[24] = {};
  char fresh[8], again[8];
  edit8(w, kPsdNew, fresh);
  edit8(w, kPsdConfirm, again);
  const bool same = std::memcmp(fresh, again, 8) == 0;
  std::memset(again, 0, sizeof again);
  if (!same) {
    std::memset(fresh, 0, sizeof fresh);
    SetWindowText(item(w, kPsdNew), "");
    SetWindowText(item(w, kPsdConfirm), "");
    result(w, kMsgMismatch);
    return;
  }
  edit8(w, kPsdCurrent, reinterpret_cast<char*>(body));
  std::memcpy(body + 8, u.chosen, 8);
  std::memcpy(body + 16, fresh, 8);
  // Stored before sending, so that the reply finds them; a failed send takes them back.
  std::memcpy(u.passwd_user, u.chosen, 8);
  std::memcpy(u.passwd_new, fresh, 8);
  std::memset(fresh, 0, sizeof fresh);
  const int r = req_send(kPasswd, 4, 0, body, sizeof body);
  std::memset(body, 0, sizeof body);
  if (r != 0) {
    forget_passwd();
    return;
  }
  ++u.sent_passwd;
  dlg_set_busy_for(w, kMsgPasswdFail, nullptr);
}

LRESULT changepsd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Users& u = U();
  if (msg == WM_CREATE || quiet(msg, true)) return 0;
  switch (msg) {
    case WM_DESTROY: dialog_gone(hwnd, u.psd); return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id == kPsdOk && code == BN_CLICKED)
        passwd_confirm(hwnd);
      else if (id == kPsdExit && code == BN_CLICKED)
        DestroyWindow(hwnd);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &u.psd_grid, nullptr);
  }
}

}  // namespace

// ---- Public ----

void permission_list_fill(HWND list) {
  for (int i = 0; i < kPermissionItems; ++i) {
    // The item names are consecutive messages from 199 on, so item 10 is message 209.
    const LRESULT at = SendMessage(list, LB_ADDSTRING, 0, LPARAM(message_text(199 + i)));
    // The item number is kept as item data, and permission_list_exchange picks the bit by it, not
    // by the row's place.
    SendMessage(list, LB_SETITEMDATA, WPARAM(at), LPARAM(i));
  }
}

// Copies marks between the list and a 12-byte rights record: from record to list when collect is
// false, from list to record when it is true. The u32 at 0 is neither read nor written.
void permission_list_exchange(HWND list, uint8_t* rights, bool collect) {
  uint32_t w1 = proto::get_le32(rights + 4), w2 = proto::get_le32(rights + 8);
  // Collecting sets the bit of every item as the list shows it; a right
  // without an item (the user-management right among them) stays as it came.
  const int n = int(SendMessage(list, LB_GETCOUNT, 0, 0));
  for (int i = 0; i < n; ++i) {
    const int it = int(SendMessage(list, LB_GETITEMDATA, WPARAM(i), 0));
    // Skips rows whose item data names no permission, including a negative error result, which
    // would make the shift below invalid.
    if (it < 0 || it >= kPermissionItems) continue;
    uint32_t& word = it < 10 ? w1 : w2;
    // Items 0 to 9 are bits 0 to 9 of the u32 at 4, and from item 10 on the count starts again at
    // bit 0 of the u32 at 8. Item 20 is therefore 0x400 in the second word.
    const uint32_t bit = 1u << (it < 10 ? it : it - 10);
    if (collect) {
      word = SendMessage(list, LB_GETSEL, WPARAM(i), 0) == 1 ? word | bit : word & ~bit;
    } else {
      SendMessage(list, LB_SETSEL, WPARAM(i), (word & bit) ? 1 : 0);
    }
  }
  if (collect) {
    proto::put_le32(rights + 4, w1);
    proto::put_le32(rights + 8, w2);
  }
}

// A row is 20 characters: name in 0 to 7, the system word from 10, " -" in 18 and 19. "guard" with
// system 0 gives "guard", five blanks, "NO", six blanks and " -".
std::string usermanage_row_text(const user_entry_t& e) {
  std::string row(20, ' ');
  const std::string name = name_of(e.name);
  row.replace(0, name.size(), name);
  const char* sys = message_text(e.system ? 2 : 3);
  // Cut to 8 so that a longer word in another language stays clear of column 18.
  const size_t n = std::min<size_t>(std::strlen(sys), 8);
  row.replace(10, n, sys, n);
  row.replace(18, 2, " -");
  return row;
}

bool usermanage_add_row(const user_entry_t& e) {
  Users& u = U();
  if (u.count >= kUserMax) return false;
  // The entry is stored even when no window is open; the list box is only touched if there is one.
  u.entries[u.count] = e;
  if (u.wnd) {
    HWND l = item(u.wnd, kUserList);
    const LRESULT at = SendMessage(l, LB_ADDSTRING, 0, LPARAM(usermanage_row_text(e).c_str()));
    SendMessage(l, LB_SETITEMDATA, WPARAM(at), LPARAM(u.count));
  }
  ++u.count;
  return true;
}

void usermanage_register() {
  screen_register_class("USERMANAGE", usermanage_proc);
  screen_register_class("USERACCOUNT", useraccount_proc);
  screen_register_class("MODACCOUNT", modaccount_proc);
  screen_register_class("CHANGEPSD", changepsd_proc);
}

HWND usermanage_create(HWND opener) {
  Users& u = U();
  // A second call returns the open window and leaves its state alone.
  if (u.wnd) return u.wnd;
  // Has to come before the window is opened, as the open call fills wnd and opener.
  u = Users{};
  HWND w = common_screen_open(opener, "USERMANAGE", 42, &u.wnd, &u.opener);
  if (!w) return nullptr;
  add_ctl(w, "LISTBOX", kUserList, WS_CAPTION | WS_VSCROLL | LBS_NOTIFY);
  for (int id = kAddBtn; id <= kPsdBtn; ++id) add_ctl(w, "BUTTON", id, WS_BORDER | BS_TEXTCENTER);
  add_ctl(w, "BUTTON", kExitBtn, WS_BORDER | BS_TEXTCENTER, message_text(7));
  screen_set_grid(w, &u.grid, item(w, kPsdBtn), 2, kManageGrid);
  // Asked for last, when the list box that takes the rows exists.
  request_list();
  return w;
}

HWND useraccount_create(HWND opener) {
  Users& u = U();
  HWND w = open_dialog(opener, "USERACCOUNT", 43, u.add);
  if (!w) return nullptr;
  add_ctl(w, "STATIC", 600, SS_TEXT);
  add_field(w, kAccName, 0);
  add_ctl(w, "STATIC", 602, SS_TEXT);
  add_field(w, kAccPass, ES_PASSWORD);
  add_ctl(w, "STATIC", 604, SS_TEXT);
  add_field(w, kAccConfirm, ES_PASSWORD);
  permission_list(w, kAccList);
  add_ctl(w, "BUTTON", kAccOk, WS_BORDER | BS_TEXTCENTER, message_text(0));
  add_ctl(w, "BUTTON", kAccExit, WS_BORDER | BS_TEXTCENTER, message_text(7));
  // The focus starts on CONFIRM; the 3 is the number of groups in kAccGrid.
  screen_set_grid(w, &u.add_grid, item(w, kAccOk), 3, kAccGrid);
  return w;
}

// Expects `chosen` and `rights` to be filled for the same account, which the EDIT button and the
// rights reply do in that order.
HWND modaccount_create(HWND opener) {
  Users& u = U();
  HWND w = open_dialog(opener, "MODACCOUNT", 44, u.mod);
  if (!w) return nullptr;
  add_ctl(w, "STATIC", 609, SS_TEXT);
  HWND name = add_ctl(w, "EDIT", kModName, WS_BORDER, name_of(u.chosen).c_str());
  // The name is shown but cannot be edited; modify_confirm takes it from `chosen` and not from
  // this field.
  EnableWindow(name, FALSE);
  permission_list(w, kModList);
  // Comes after permission_list, since only rows that exist can be marked.
  permission_list_exchange(item(w, kModList), u.rights, false);
  add_ctl(w, "BUTTON", kModOk, WS_BORDER | BS_TEXTCENTER, message_text(0));
  add_ctl(w, "BUTTON", kModExit, WS_BORDER | BS_TEXTCENTER, message_text(7));
  screen_set_grid(w, &u.mod_grid, item(w, kModOk), 2, kModGrid);
  return w;
}

// Needs only `chosen`, so unlike MODACCOUNT it opens without waiting for a reply.
HWND changepsd_create(HWND opener) {
  Users& u = U();
  HWND w = open_dialog(opener, "CHANGEPSD", 45, u.psd);
  if (!w) return nullptr;
  add_ctl(w, "STATIC", 614, SS_TEXT);
  HWND name = add_ctl(w, "EDIT", kPsdName, WS_BORDER, name_of(u.chosen).c_str());
  EnableWindow(name, FALSE);
  add_ctl(w, "STATIC", 616, SS_TEXT);
  add_field(w, kPsdCurrent, ES_PASSWORD);
  add_ctl(w, "STATIC", 618, SS_TEXT);
  add_field(w, kPsdNew, ES_PASSWORD);
  add_ctl(w, "STATIC", 620, SS_TEXT);
  add_field(w, kPsdConfirm, ES_PASSWORD);
  add_ctl(w, "BUTTON", kPsdOk, WS_BORDER | BS_TEXTCENTER, message_text(0));
  add_ctl(w, "BUTTON", kPsdExit, WS_BORDER | BS_TEXTCENTER, message_text(7));
  screen_set_grid(w, &u.psd_grid, item(w, kPsdOk), 4, kPsdGrid);
  return w;
}

HWND usermanage_window() { return U().wnd; }
HWND useraccount_window() { return U().add; }
HWND modaccount_window() { return U().mod; }
HWND changepsd_window() { return U().psd; }

// Names only: no password is kept, so none can show.
std::string users_json() {
  Users& u = U();
  char b[320];
  std::snprintf(b, sizeof b,
                "{\"hwnd\":%lu,\"add\":%lu,\"modify\":%lu,\"passwd\":%lu,\"count\":%d,\"lists\":%d,\"results\":%d,"
                "\"last_result\":%d,\"sent\":{\"add\":%d,\"modify\":%d,\"passwd\":%d,\"delete\":%d},\"selected\":%d,"
                "\"chosen\":",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(u.wnd)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(u.add)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(u.mod)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(u.psd)), u.count, u.lists, u.results,
                u.last_result, u.sent_add, u.sent_modify, u.sent_passwd, u.sent_delete, u.wnd ? selected_row() : -1);
  std::string out = b;
  out += MwJsonText(name_of(u.chosen));
  out += ",\"rows\":[";
  // The row texts are built anew from the entries, so they show the stored state and not what the
  // list box holds.
  for (int i = 0; i < u.count; ++i) {
    if (i) out += ',';
    out += "{\"name\":" + MwJsonText(name_of(u.entries[i].name)) + ",\"system\":" +
           std::to_string(int(u.entries[i].system)) + ",\"text\":" + MwJsonText(usermanage_row_text(u.entries[i])) +
           "}";
  }
  return out + "]}";
}

}  // namespace kiv::menu
