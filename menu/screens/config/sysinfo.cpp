// SYSINFOWND and its read-only windows DISKINFO, VERSIONWND and CONNECTWND.
#include "menu/screens/config/sysinfo.h"

#include <cstdio>
#include <cstring>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/live/live.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/rec_cmd.h"
#include "winsys/dump.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kHubId = 20, kDiskId = 21, kVersionId = 23, kConnectId = 24;
constexpr size_t kRecSize = 12;
constexpr int kMaxUsers = 10;

struct Windows {
  HWND hub = nullptr, hub_opener = nullptr;
  int focused = 117;
  HWND disk = nullptr, disk_opener = nullptr;
  HWND version = nullptr, version_opener = nullptr;
  HWND connect = nullptr, connect_opener = nullptr;
  focus_grid_t disk_grid, connect_grid;
  int disks = -1, users = -1;  // rows the last reply gave (-1: none came)
};
Windows& W() {
  static Windows w;
  return w;
}

const char* const kHubIcons[5] = {"hub_disk", "hub_log", "hub_version", "hub_users", "hub_return"};

// A 64-column row of spaces with `text` written at `col`.
void put(char* row, int col, const char* text) {
  for (int i = 0; text[i] && col + i < 64; ++i) row[col + i] = text[i];
}

void size7(char* out, size_t n, uint32_t mb) {
  if (mb <= 1024)
    std::snprintf(out, n, "%7uMB", unsigned(mb));
  else
    std::snprintf(out, n, "%7.2fGB", double(float(mb) / 1024.0f));
}

HWND child(HWND w, const char* cls, int id, DWORD style, const char* text = nullptr) {
  return hub_child(w, cls, id, style, text);
}

// ---- SYSINFOWND ----

int hub_moved(int b, int key) {
  switch (key) {
    case 37: return b > 117 ? b - 1 : b;
    case 39: return b < 121 ? b + 1 : b;
    case 38: return b >= 120 ? b - 3 : (b > 117 ? b - 1 : b);
    case 40:
      if (b == 117) return 120;
      if (b == 118 || b == 119) return 121;
      return b < 121 ? b + 1 : b;
    default: return b;
  }
}

intptr_t open_log_after_login(intptr_t v) {
  // The event log window waits for the date and time controls.
  screen_note("loginfo_create", {});
  return v;
}

LRESULT hub_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Windows& w = W();
  switch (msg) {
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id < 117 || id > 121) return 0;
      if (code == BN_CLICKED) {
        if (id == 117) diskinfo_create(hwnd);
        if (id == 118) {
          if (cur_rights[2] & 0x400)
            open_log_after_login(0);
          else
            scr::userlogin_create(hwnd, 2, 0x400, open_log_after_login);
        }
        if (id == 119) versionwnd_create(hwnd);
        if (id == 120) connectwnd_create(hwnd);
        if (id == 121) DestroyWindow(hwnd);
      } else if (code == BN_SETFOCUS) {
        w.focused = id;
      } else if (code == BN_HOVER) {
        if (HWND tip = GetDlgItem(hwnd, 128)) SetWindowText(tip, message_text(311 + (id - 117)));
      }
      return 0;
    }
    case WM_KEYDOWN: {
      const int key = int(wp);
      if (key >= 37 && key <= 40) {
        const int to = hub_moved(w.focused, key);
        if (to != w.focused) hub_focus(hwnd, to);
        return 0;
      }
      dlg_on_key(hwnd, key, lp, nullptr, nullptr);
      return 0;
    }
    case WM_ENABLE:
      if (wp) hub_focus(hwnd, w.focused);
      return 0;
    case WM_CLOSE:
    case WM_RBUTTONDOWN: DestroyWindow(hwnd); return 0;
    case WM_DESTROY:
      if (w.hub == hwnd) {
        w.hub = nullptr;
        HWND opener = w.hub_opener;
        w.hub_opener = nullptr;
        dlg_unblock(opener);
      }
      return 0;
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

// ---- Leaf windows ----

// A leaf at its place with its caption (style 0xCF0000), the opener
// blocked until it goes.
HWND leaf_open(HWND opener, const char* cls, int window_id) {
  win_rect_t rc{0, 0, 0, 0};
  if (!lang_window_place(cur_lang_desc, window_id, &rc)) return nullptr;
  dlg_block(opener);
  const char* title = cur_lang_desc->captions[window_id];
  HWND w = CreateWindowEx(0, cls, title ? title : "", 0x00CF0000, rc.x, rc.y, rc.width, rc.height, nullptr,
                          window_id, nullptr, nullptr);
  if (!w) {
    dlg_unblock(opener);
    return nullptr;
  }
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  return w;
}

void leaf_grid(HWND w, focus_grid_t* grid, const uint16_t* ids, int home) {
  *grid = focus_grid_t{};
  grid->home = GetDlgItem(w, home);
  grid->rows = 1;
  grid->ids = ids;
  kit_track_dialog(w, grid);
  focus_grid_sync(grid);
  SetFocus(grid->home);
}

// The disks' reply: a u32 count, then count records of 12 bytes; the
// first kDiskRows are shown, the rest read away.
void disk_reply(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  Windows& w = W();
  uint8_t b4[4];
  if (head.cmdReturnCode != 0 || body.read(b4, 4) != 4) return;
  const uint32_t count = proto::get_le32(b4);
  if (count == 0 || uint64_t(body.left()) != uint64_t(count) * kRecSize || head.cbSize != body.size()) return;
  HWND list = GetDlgItem(hwnd, 129);
  uint64_t cap = 0, free_mb = 0;
  int shown = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t rec[kRecSize];
    if (body.read(rec, kRecSize) != kRecSize) break;
    if (shown >= kDiskRows) continue;  // read away
    ++shown;
    SendMessage(list, LB_ADDSTRING, 0, LPARAM(diskinfo_row(rec).c_str()));
    cap += proto::get_le32(rec + 4);
    free_mb += proto::get_le32(rec + 8);
  }
  w.disks = shown;
  const auto total = [](uint64_t mb) { return diskinfo_size(mb > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(mb)); };
  SetWindowText(GetDlgItem(hwnd, 131), total(cap).c_str());
  SetWindowText(GetDlgItem(hwnd, 133), total(free_mb).c_str());
}

void connect_reply(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  uint8_t b4[4];
  if (head.cmdReturnCode != 0 || body.read(b4, 4) != 4) return;
  const uint32_t count = proto::get_le32(b4);
  if (count < 1 || count > uint32_t(kMaxUsers) || body.left() < count * kRecSize) return;
  HWND list = GetDlgItem(hwnd, 160);
  int rows = 0;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t rec[kRecSize];
    if (body.read(rec, kRecSize) != kRecSize) break;
    SendMessage(list, LB_ADDSTRING, 0, LPARAM(connect_row(rec).c_str()));
    ++rows;
  }
  W().users = rows;
}

// What the three leaf windows share: CONFIRM closes; their opener comes
// back on WM_DESTROY; keys, closing and the rest through the kit.
LRESULT leaf_common(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, focus_grid_t* grid, HWND* self, HWND* opener,
                    bool current) {
  switch (msg) {
    case WM_CREATE:
      if (current) set_cur_dialog(hwnd);
      return 0;
    case WM_DESTROY:
      if (current) clear_cur_dialog(0);
      kit_untrack_dialog(hwnd);
      if (*self == hwnd) {
        *self = nullptr;
        HWND o = *opener;
        *opener = nullptr;
        dlg_unblock(o);
      }
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED) {
        DestroyWindow(hwnd);
        return 0;
      }
      dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    default: return dlg_default_proc(hwnd, msg, wp, lp, grid, nullptr);
  }
}

LRESULT disk_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Windows& w = W();
  if (msg == WM_CMD_MSG) {
    const auto* head = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
    if (head->cmdTag != proto::REC_CMD_HD_INFO) return -1;
    disk_reply(hwnd, *head, *reinterpret_cast<LinkBody*>(wp));
    return 0;
  }
  return leaf_common(hwnd, msg, wp, lp, &w.disk_grid, &w.disk, &w.disk_opener, true);
}

LRESULT version_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Windows& w = W();
  return leaf_common(hwnd, msg, wp, lp, nullptr, &w.version, &w.version_opener, false);
}

LRESULT connect_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Windows& w = W();
  if (msg == WM_CMD_MSG) {
    const auto* head = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
    if (head->cmdTag != proto::COMMUNI_CMD_ONLINE_USERS) return -1;
    connect_reply(hwnd, *head, *reinterpret_cast<LinkBody*>(wp));
    return 0;
  }
  return leaf_common(hwnd, msg, wp, lp, &w.connect_grid, &w.connect, &w.connect_opener, true);
}

void register_class(const char* name, WNDPROC proc) {
  WNDCLASS wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.hbrBackground = GetStockObject(4);
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  RegisterClass(&wc);
}

constexpr uint16_t kDiskGrid[] = {129, 134, kGridEnd};
constexpr uint16_t kConnectGrid[] = {160, 161, kGridEnd};

}  // namespace

std::string diskinfo_size(uint32_t mb) {
  char b[32];
  if (mb <= 1024)
    std::snprintf(b, sizeof b, "%dMB", int(mb));
  else
    std::snprintf(b, sizeof b, "%.2fGB", double(float(mb) / 1024.0f));
  return b;
}

std::string diskinfo_row(const uint8_t rec[12]) {
  char row[65];
  std::memset(row, ' ', 64);
  row[64] = 0;
  put(row, 0, message_text(rec[0] == 1 ? 189 : 188));
  const char port[2] = {char('1' + rec[3]), 0};
  put(row, 13, port);
  char size[24];
  size7(size, sizeof size, proto::get_le32(rec + 4));
  put(row, 20, size);
  size7(size, sizeof size, proto::get_le32(rec + 8));
  put(row, 32, size);
  // The row ends after the free space.
  int end = 32 + int(std::strlen(size));
  if (end > 64) end = 64;
  row[end] = 0;
  return row;
}

std::string connect_row(const uint8_t rec[12]) {
  char row[65];
  std::memset(row, ' ', 64);
  row[64] = 0;
  // The name: at most eight bytes, up to its first NUL; an argument only.
  char name[9] = {};
  for (int i = 0; i < 8 && rec[i]; ++i) name[i] = char(rec[i]);
  put(row, 0, name);
  const uint32_t a = proto::get_le32(rec + 8);
  char ip[20];
  std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  put(row, 10, ip);
  int end = 10 + int(std::strlen(ip));
  row[end] = 0;
  return row;
}

int sysinfownd_register() {
  register_class("SYSINFOWND", hub_proc);
  register_class("DISKINFO", disk_proc);
  register_class("VERSIONWND", version_proc);
  register_class("CONNECTWND", connect_proc);
  return 1;
}

HWND sysinfownd_create(HWND opener) {
  Windows& w = W();
  if (w.hub) return w.hub;
  w.hub_opener = opener;
  w.focused = 117;
  HWND h = hub_open(opener, "SYSINFOWND", kHubId);
  if (!h) {
    w.hub_opener = nullptr;
    return nullptr;
  }
  w.hub = h;
  for (int i = 0; i < 5; ++i) hub_button(h, 117 + i, 122 + i, kHubIcons[i]);
  hub_tip(h, 127, 128, message_text(311));
  ShowWindow(h, SW_SHOW);
  SetFocus(GetDlgItem(h, 117));
  return h;
}

HWND diskinfo_create(HWND opener) {
  Windows& w = W();
  if (w.disk) return w.disk;
  w.disk_opener = opener;
  w.disks = -1;
  HWND d = leaf_open(opener, "DISKINFO", kDiskId);
  if (!d) {
    w.disk_opener = nullptr;
    return nullptr;
  }
  w.disk = d;
  child(d, "LISTBOX", 129, 0x50C00000);
  for (int id = 130; id <= 133; ++id) child(d, "STATIC", id, 0x50002000);
  child(d, "BUTTON", 134, 0x50800400, message_text(0));
  ShowWindow(d, SW_SHOW);
  leaf_grid(d, &w.disk_grid, kDiskGrid, 134);
  req_send(proto::REC_CMD_HD_INFO, 4, 0);
  return d;
}

HWND versionwnd_create(HWND opener) {
  Windows& w = W();
  if (w.version) return w.version;
  w.version_opener = opener;
  HWND v = leaf_open(opener, "VERSIONWND", kVersionId);
  if (!v) {
    w.version_opener = nullptr;
    return nullptr;
  }
  w.version = v;
  const uint8_t* s = sysinfo;
  char t[5][40];
  std::snprintf(t[0], sizeof t[0], "%u.%02u", unsigned(s[9]), unsigned(s[8]));
  std::snprintf(t[1], sizeof t[1], "%u", unsigned(proto::get_le16(s + 12)));
  std::snprintf(t[2], sizeof t[2], "%u", unsigned(proto::get_le16(s + 14)));
  std::snprintf(t[3], sizeof t[3], "%.4s.%.2s.%.2s", reinterpret_cast<const char*>(s + 16),
                reinterpret_cast<const char*>(s + 20), reinterpret_cast<const char*>(s + 22));
  std::snprintf(t[4], sizeof t[4], "%02X-%02X : %02X-%02X", s[25], s[24], s[27], s[26]);
  for (int i = 0; i < 5; ++i) {
    child(v, "STATIC", 149 + 2 * i, 0x50002000);
    child(v, "STATIC", 150 + 2 * i, 0x50002000, t[i]);
  }
  child(v, "BUTTON", 159, 0x50800400, message_text(0));
  ShowWindow(v, SW_SHOW);
  SetFocus(GetDlgItem(v, 159));
  return v;
}

HWND connectwnd_create(HWND opener) {
  Windows& w = W();
  if (w.connect) return w.connect;
  w.connect_opener = opener;
  w.users = -1;
  HWND c = leaf_open(opener, "CONNECTWND", kConnectId);
  if (!c) {
    w.connect_opener = nullptr;
    return nullptr;
  }
  w.connect = c;
  child(c, "LISTBOX", 160, 0x50C00000);
  child(c, "BUTTON", 161, 0x50800400, message_text(0));
  ShowWindow(c, SW_SHOW);
  leaf_grid(c, &w.connect_grid, kConnectGrid, 161);
  req_send(proto::COMMUNI_CMD_ONLINE_USERS, 4, 0);
  return c;
}

namespace {

// A list's rows as a JSON array.
std::string rows_json(HWND list) {
  std::string out = "[";
  const int n = list ? int(SendMessage(list, LB_GETCOUNT, 0, 0)) : 0;
  for (int i = 0; i < n; ++i) {
    char b[LB_TEXT_BYTES] = {};
    SendMessage(list, LB_GETTEXT, WPARAM(i), LPARAM(b));
    if (i) out += ',';
    out += MwJsonText(b);
  }
  return out + "]";
}

}  // namespace

std::string sysinfo_json() {
  Windows& w = W();
  char b[256];
  std::snprintf(b, sizeof b, "{\"hub\":%lu,\"focused\":%d,\"disk\":%lu,\"disks\":%d,\"version\":%lu,\"connect\":%lu,\"users\":%d",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w.hub)), w.focused,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w.disk)), w.disks,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w.version)),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(w.connect)), w.users);
  std::string out = b;
  out += ",\"disk_rows\":";
  out += rows_json(w.disk ? GetDlgItem(w.disk, 129) : nullptr);
  out += ",\"user_rows\":";
  out += rows_json(w.connect ? GetDlgItem(w.connect, 160) : nullptr);
  out += '}';
  return out;
}

}  // namespace kiv::menu
