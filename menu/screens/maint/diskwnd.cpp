// DISKWND: the two disk slots with their pictures, the details of the
// chosen slot, and formatting with its progress tip. Palette 1 (the disk
// pictures' colours) is loaded while the window is open and palette 0 again
// when it closes.
#include <bit>
#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/common_screen.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/maint/maint.h"
#include "menu/screens/maint/maint_internal.h"
#include "menu/screens/pictures/pictures.h"
#include "protocol/bytes.h"
#include "protocol/rec_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 46;
constexpr int kSlotList = 634, kOperation = 636, kGo = 637, kType = 639, kCapacity = 641, kFree = 643;
constexpr int kConfirm = 644;
constexpr int kIcon[2] = {629, 630};
constexpr size_t kRecSize = 12;
constexpr uint32_t kFormatTaken = 0x9001B;
constexpr uint16_t kGrid[] = {kSlotList, kGo, kConfirm, kGridEnd};
// last_message of the box that names a disk that does not answer (not a
// message of the table).
constexpr int kMsgSilent = -2;

struct DiskWnd {
  HWND wnd = nullptr, opener = nullptr, tip = nullptr;
  focus_grid_t grid;
  uint8_t recs[2][kRecSize] = {};
  int count = 0;              // records kept (0-2)
  int slot_map[2] = {-1, -1}; // slot -> record index
  int selected = -1;
  const char* icon[2] = {"disk_busy", "disk_busy"};
  uint8_t damaged[2] = {};    // slot -> damaged partitions (bit p: partition p + 1)
  bool silent[2] = {};        // slot -> the disk does not answer (failed or pulled)
  int last_message = -1;      // the last box the window showed
  int progress = -1;          // the last percentage the tip showed
  std::string shown;          // the percentages the tip showed, in order ("0,10,...")
};
DiskWnd& D() {
  static DiskWnd d;
  return d;
}

HWND item(int id) { return GetDlgItem(D().wnd, id); }

void set_icon(int slot, const char* name) {
  DiskWnd& d = D();
  d.icon[slot] = name;
  if (HWND s = item(kIcon[slot])) {
    SendMessage(s, STM_SETIMAGE, WPARAM(menu_picture(name)), 0);
    InvalidateRect(s, nullptr, TRUE);
  }
}

void box(int msg) {
  DiskWnd& d = D();
  d.last_message = msg;
  msgbox_message(d.wnd, msg);
}

void set_tip(int percent) {
  DiskWnd& d = D();
  char text[128];
  if (lang_message_number(cur_lang_desc, 192, percent, text, sizeof text) < 0) text[0] = 0;
  d.progress = percent;
  maint_note_number(d.shown, percent, 200);
  if (!d.tip)
    d.tip = msgbox_tip_create(d.wnd, text);
  else
    SendMessage(d.tip, WM_MSGBOX_SETTEXT, 0, LPARAM(text));
}

void close_tip() {
  DiskWnd& d = D();
  if (d.tip && IsWindow(d.tip)) DestroyWindow(d.tip);
  d.tip = nullptr;
}

// A slot's lamp: green for a disk that records with every partition
// sound, red for any other (one that does not answer too).
void slot_icon(int slot) {
  DiskWnd& d = D();
  const int i = d.slot_map[slot];
  if (i < 0) return;
  set_icon(slot, d.recs[i][1] == 1 && d.damaged[slot] == 0 ? "disk_ok" : "disk_error");
}

// The disk-information reply: a u32 count and count records. The window
// keeps the first two; records past them are read away.
void on_info(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  DiskWnd& d = D();
  uint8_t b4[4];
  if (head.cmdReturnCode != 0 || body.read(b4, 4) != 4) {
    box(kMsgGainFailure);
    return;
  }
  const uint32_t count = proto::get_le32(b4);
  if (count == 0) {
    EnableWindow(item(kSlotList), FALSE);
    box(176);
    return;
  }
  const int keep = count < 2 ? int(count) : 2;
  uint8_t recs[2][kRecSize];
  for (int i = 0; i < keep; ++i)
    if (body.read(recs[i], kRecSize) != kRecSize) return;  // short: dropped
  std::memcpy(d.recs, recs, sizeof recs);
  d.count = keep;
  d.slot_map[0] = d.slot_map[1] = -1;
  for (int i = 0; i < keep; ++i) {
    const int slot = d.recs[i][3];
    if (slot < 0 || slot > 1) continue;
    d.slot_map[slot] = i;
    slot_icon(slot);
    if (d.selected < 0) d.selected = slot;
  }
  for (int s = 0; s < 2; ++s)
    if (d.slot_map[s] < 0) set_icon(s, "disk_none");
  if (d.selected >= 0) SendMessage(item(kSlotList), CB_SETCURSEL, WPARAM(d.selected), 0);
  diskwnd_show_disk(hwnd);
}

// The damaged partitions of the disks (REC_CMD_HD_DAMAGE): a u32 count
// and count 4-byte records, each naming its disk's position; records of
// other positions are read away.
void on_damage(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  DiskWnd& d = D();
  uint8_t b4[4];
  if (head.cmdReturnCode != 0 || body.read(b4, 4) != 4) return;
  const uint32_t count = proto::get_le32(b4);
  if (uint64_t(body.left()) != uint64_t(count) * proto::kRecHdDamageSize) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t rec[proto::kRecHdDamageSize];
    if (body.read(rec, sizeof rec) != sizeof rec) return;
    const proto::rec_hd_damage_t e = proto::rec_hd_damage_decode(rec);
    if (e.position > 1) continue;
    d.damaged[e.position] = uint8_t(e.damaged & 0x0f);
    d.silent[e.position] = e.answers == 0;
    slot_icon(e.position);
  }
  diskwnd_show_disk(hwnd);
}

void on_format(HWND hwnd, const proto::net_cmd_head_t& head, LinkBody& body) {
  DiskWnd& d = D();
  close_tip();
  if (head.cmdReturnCode == proto::REC_ERROR_HD_IN_USE) {
    box(82);
    return;
  }
  if (head.cmdReturnCode != 0) {
    box(194);
    return;
  }
  uint8_t rec[kRecSize];
  if (head.cbSize != kRecSize || body.read(rec, kRecSize) != kRecSize) return;  // short: dropped
  if (d.selected >= 0 && d.selected <= 1 && d.slot_map[d.selected] >= 0) {
    std::memcpy(d.recs[d.slot_map[d.selected]], rec, kRecSize);
    // A disk made afresh has no damaged partition.
    d.damaged[d.selected] = 0;
    if (rec[1] == 1) set_icon(d.selected, "disk_ok");
  }
  diskwnd_show_disk(hwnd);
  box(193);
}

// "HARD DISK2: NOT RESPONDING": a disk that does not answer, named.
std::string silent_text(int slot) {
  return std::string(message_text(180 + slot)) + ": " + lang_extra(LANG_EXTRA_DISK_NOT_RESPONDING);
}

void go() {
  DiskWnd& d = D();
  if (d.selected < 0 || d.selected > 1) return;
  if (d.slot_map[d.selected] < 0) {
    box(195);
    return;
  }
  // A disk that does not answer cannot be formatted: said so, without first
  // asking to erase it.
  if (d.silent[d.selected]) {
    d.last_message = kMsgSilent;
    msgbox_create(d.wnd, 0, silent_text(d.selected).c_str(), nullptr, 1);
    return;
  }
  d.last_message = 191;
  msgbox_create(d.wnd, 191, message_text(191), nullptr, 8);
}

void format() {
  DiskWnd& d = D();
  if (d.selected < 0 || d.selected > 1 || d.slot_map[d.selected] < 0) return;
  d.shown.clear();
  set_tip(0);
  uint8_t b[4];
  proto::put_le32(b, uint32_t(d.slot_map[d.selected]));
  req_send(proto::REC_CMD_HD_FORMAT, 4, 0, b, sizeof b);
}

LRESULT diskwnd_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  DiskWnd& d = D();
  if (maint_ignored(msg)) return 0;
  switch (msg) {
    case WM_ACTIVATE:
    case WM_KEYUP:
    case WM_CHAR: return 0;
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY:
      if (get_cur_dialog() == hwnd) clear_cur_dialog(0);
      kit_untrack_dialog(hwnd);
      close_tip();
      // Palette 0 again, so that the windows below draw in their colours.
      if (d.wnd == hwnd) set_menu_palette(0);
      common_screen_forget(hwnd, &d.wnd, &d.opener);
      return 0;
    case WM_CMD_MSG: {
      const auto& head = *reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      LinkBody& body = *reinterpret_cast<LinkBody*>(wp);
      if (head.cmdTag == proto::REC_CMD_HD_INFO) {
        on_info(hwnd, head, body);
        return 0;
      }
      if (head.cmdTag == proto::REC_CMD_HD_DAMAGE) {
        on_damage(hwnd, head, body);
        return 0;
      }
      if (head.cmdTag == proto::REC_CMD_HD_FORMAT_PROGRESS) {
        uint8_t b[4];
        if (head.cmdReturnCode == 0 && head.cbSize == 4 && body.read(b, 4) == 4 && d.tip && IsWindow(d.tip))
          set_tip(int(proto::get_le32(b)));
        return 0;
      }
      if (head.cmdTag == proto::REC_CMD_HD_FORMAT) {
        on_format(hwnd, head, body);
        return 0;
      }
      if (head.cmdTag == kFormatTaken) return 0;
      return -1;
    }
    case WM_MSGBOX_RESULT:
      if (wp == WPARAM(IDYES) && lp == 191) format();
      return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id == kSlotList && code == CBN_SELCHANGE) {
        const int s = int(SendMessage(item(kSlotList), CB_GETCURSEL, 0, 0));
        if (s >= 0 && s <= 1 && s != d.selected) {
          d.selected = s;
          diskwnd_show_disk(hwnd);
        }
      } else if (id == kGo && code == BN_CLICKED) {
        go();
      } else if (id == kConfirm && code == BN_CLICKED) {
        DestroyWindow(hwnd);
      } else {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      }
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &d.grid, nullptr);
  }
}

}  // namespace

void diskwnd_show_disk(HWND window) {
  DiskWnd& d = D();
  if (window != d.wnd || !d.wnd) return;
  const int s = d.selected;
  if (s < 0 || s > 1 || d.slot_map[s] < 0) {
    for (int id : {kType, kCapacity, kFree}) SetWindowText(item(id), label_text(id));
    return;
  }
  const uint8_t* r = d.recs[d.slot_map[s]];
  // A disk that does not answer says so in place of its type, with no
  // capacity or free space (it tells none).
  if (d.silent[s]) {
    SetWindowText(item(kType), lang_extra(LANG_EXTRA_DISK_NOT_RESPONDING));
    SetWindowText(item(kCapacity), "");
    SetWindowText(item(kFree), "");
    return;
  }
  // A damaged partition is named in place of the disk's type (the first
  // one when there are several).
  const int damaged = d.damaged[s];
  char text[96];
  if (damaged != 0 &&
      lang_format_number(lang_extra(LANG_EXTRA_DISK_DAMAGED), "d", std::countr_zero(unsigned(damaged)) + 1, text,
                         sizeof text) >= 0)
    SetWindowText(item(kType), text);
  else
    SetWindowText(item(kType), message_text(r[0] == 1 ? 189 : 188));
  SetWindowText(item(kCapacity), screen_mb_text(proto::get_le32(r + 4)).c_str());
  SetWindowText(item(kFree), screen_mb_text(proto::get_le32(r + 8)).c_str());
}

void diskwnd_register_class() { maint_register_class("DISKWND", diskwnd_proc); }

HWND diskwnd_create(HWND opener) {
  DiskWnd& d = D();
  if (d.wnd) return d.wnd;
  d = DiskWnd{};
  HWND w = common_screen_open(opener, "DISKWND", kWindowId, &d.wnd, &d.opener);
  if (!w) return nullptr;
  set_menu_palette(1);
  maint_child(w, "STATIC", 624, SS_TEXT);
  maint_child(w, "STATIC", 625, SS_TEXT);
  maint_child(w, "STATIC", 626, SS_TEXT);
  for (int s = 0; s < 2; ++s)
    maint_child(w, "STATIC", kIcon[s], SS_IMAGE, "", const_cast<GdImage*>(menu_picture(d.icon[s])));
  maint_child(w, "STATIC", 633, SS_TEXT);
  {
    const RECT r = control_place(kSlotList);
    HWND list = CreateWindowEx(0, "COMBOBOX", "", WS_CHILD | WS_VISIBLE | CBS_NOTIFY, r.left, r.top,
                               r.right - r.left, 60, w, kSlotList, nullptr, nullptr);
    if (list && menu_font) SetWindowFont(list, menu_font, FALSE);
    SendMessage(list, CB_ADDSTRING, 0, LPARAM(message_text(180)));
    SendMessage(list, CB_ADDSTRING, 0, LPARAM(message_text(181)));
  }
  maint_child(w, "STATIC", 635, SS_TEXT);
  HWND op = maint_child(w, "COMBOBOX", kOperation, WS_DISABLED);
  SendMessage(op, CB_ADDSTRING, 0, LPARAM(message_text(190)));
  SendMessage(op, CB_SETCURSEL, 0, 0);
  maint_child(w, "BUTTON", kGo, WS_BORDER | BS_TEXTCENTER);
  for (int id : {638, kType, 640, kCapacity, 642, kFree}) maint_child(w, "STATIC", id, SS_TEXT);
  maint_button(w, kConfirm, 0);
  screen_set_grid(w, &d.grid, item(kConfirm), 1, kGrid);
  req_send(proto::REC_CMD_HD_INFO, 4, 0);
  req_send(proto::REC_CMD_HD_DAMAGE, 4, 0);
  return w;
}

HWND diskwnd_window() { return D().wnd; }

std::string diskwnd_json() {
  const DiskWnd& d = D();
  char b[640];
  std::snprintf(b, sizeof b,
                "{\"hwnd\":%lu,\"selected\":%d,\"slot_map\":[%d,%d],\"icons\":[\"%s\",\"%s\"],\"records\":%d,"
                "\"damaged\":[%d,%d],\"silent\":[%d,%d],\"tip\":%lu,\"progress\":%d,\"shown\":[%s],\"last_message\":%d}",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d.wnd)), d.selected, d.slot_map[0],
                d.slot_map[1], d.icon[0], d.icon[1], d.count, d.damaged[0], d.damaged[1], int(d.silent[0]), int(d.silent[1]),
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(d.tip)), d.progress, d.shown.c_str(),
                d.last_message);
  return b;
}

}  // namespace kiv::menu
