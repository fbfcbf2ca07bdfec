// SYSCONFIG: the firmware upgrade from a USB disk (a question, the check of
// the device and file, the version question, then the main program takes
// over) and the automatic reboot schedule.
#include <cstdio>
#include <cstring>

#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/lang_desc.h"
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
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "protocol/return_codes.h"
#include "protocol/sched_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 47;
constexpr int kSource = 646, kUpgrade = 647, kAuto = 648, kDay = 650, kTime = 651, kConfirm = 652, kExit = 653;
// Each number is both the text's index and the box's tag. The tag comes back as lp in
// WM_MSGBOX_RESULT, which is how the window tells which question was answered.
constexpr int kAskStart = 231, kAskVersion = 233;
// The schedule record: bytes 0 to 3 hold the day mask in little endian, 4 to 6 the hour, minute
// and second, and 7 is 1 when the automatic reboot is on.
constexpr size_t kRecSize = 8;
constexpr uint16_t kGrid[] = {kUpgrade, kGridEnd, kAuto, kDay, kTime, kGridEnd, kConfirm, kExit, kGridEnd};

struct SysConfig {
  HWND wnd = nullptr, opener = nullptr, tip = nullptr;
  focus_grid_t grid;
  uint8_t rec[kRecSize] = {};
  // Set only once a whole record has been received; until then save() does nothing.
  bool loaded = false;
  int sets = 0, checks = 0, updates = 0;
  int last_message = -1;
  std::string last_question;
};
SysConfig& S() {
  static SysConfig s;
  return s;
}

HWND item(int id) { return GetDlgItem(S().wnd, id); }

void box(int msg) {
  S().last_message = msg;
  msgbox_message(S().wnd, msg);
}

void ask(int tag, const std::string& text) {
  SysConfig& s = S();
  s.last_message = tag;
  s.last_question = text;
  msgbox_create(s.wnd, tag, text.c_str(), nullptr, 8);
}

// The tip may already have gone by another way, hence the IsWindow test. Clearing the handle lets
// both the check's answer and WM_DESTROY call this without destroying twice.
void close_tip() {
  SysConfig& s = S();
  if (s.tip && IsWindow(s.tip)) DestroyWindow(s.tip);
  s.tip = nullptr;
}

void save(HWND hwnd) {
  SysConfig& s = S();
  // Without a received record the controls show only their initial state, and saving that would
  // replace the recorder's schedule with it.
  if (!s.loaded) return;
  sysconfig_exchange(hwnd, 1);
  // The last argument is the request's param. It is 1 for a save, and the reply handler uses the
  // param to tell a save's answer from the answer to the opening get.
  if (req_send(proto::SCHED_CMD_AUTO_MAINTAIN, 2, 0, s.rec, sizeof s.rec, 1) != 0) return;
  ++s.sets;
  dlg_set_busy(hwnd);
}

void on_check(const proto::net_cmd_head_t& head, LinkBody& body) {
  // The tip goes first for every outcome, even those that show no box afterwards.
  close_tip();
  switch (head.cmdReturnCode) {
    case 0: {
      uint8_t b[4];
      if (body.read(b, 4) != 4) return;
      ask(kAskVersion, sysconfig_version_question(proto::get_le32(b)));
      return;
    }
    case proto::MAIN_ERROR_UPDATE_NO_DEVICE: box(235); return;
    case proto::MAIN_ERROR_UPDATE_NO_FILE: box(236); return;
    case proto::MAIN_ERROR_UPDATE_FILE_CHECK: box(237); return;
    case proto::MAIN_ERROR_UPDATE_MODEL: box(238); return;
    default: return;  // an upgrade already running: nothing to say
  }
}

LRESULT sysconfig_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  SysConfig& s = S();
  if (maint_ignored(msg)) return 0;
  switch (msg) {
    case WM_ACTIVATE:
    case WM_KEYUP: return 0;
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY:
      if (get_cur_dialog() == hwnd) clear_cur_dialog(0);
      close_tip();
      dlg_close_popups(hwnd, 0);
      dlg_clear_busy(hwnd);
      kit_untrack_dialog(hwnd);
      common_screen_forget(hwnd, &s.wnd, &s.opener);
      return 0;
    case WM_CMD_MSG: {
      const auto& head = *reinterpret_cast<const proto::net_cmd_head_t*>(lp);
      LinkBody& body = *reinterpret_cast<LinkBody*>(wp);
      if (head.cmdTag == proto::SCHED_CMD_AUTO_MAINTAIN) {
        // Param 0 answers the get sent by sysconfig_create, anything else a save. Only the save
        // had set the window busy, so only that branch clears it.
        if (head.param == 0) {
          uint8_t b[kRecSize];
          // Both the announced size and the bytes actually read must be 8. Reading into a local
          // buffer keeps a short body from leaving a half-changed s.rec.
          if (head.cmdReturnCode != 0 || head.cbSize != kRecSize || body.read(b, kRecSize) != kRecSize) {
            box(kMsgGainFailure);
            return 0;
          }
          std::memcpy(s.rec, b, kRecSize);
          s.loaded = true;
          sysconfig_exchange(hwnd, 0);
          return 0;
        }
        dlg_clear_busy(hwnd);
        box(head.cmdReturnCode == 0 ? kMsgSaveSuccess : kMsgSaveFailure);
        return 0;
      }
      if (head.cmdTag == proto::MAIN_CMD_USB_UPDATE) {
        on_check(head, body);
        return 0;
      }
      return -1;
    }
    case WM_MSGBOX_RESULT:
      // NO, or any result other than YES, ends the dialogue here with nothing sent.
      if (wp != WPARAM(IDYES)) return 0;
      if (lp == kAskStart) {
        // The handle is kept so that on_check can take the tip down when the answer arrives.
        s.tip = msgbox_tip_create(hwnd, message_text(232));
        if (req_send(proto::MAIN_CMD_USB_UPDATE, 4, 0) == 0) ++s.checks;
      } else if (req_send(proto::MAIN_CMD_SYS_UPDATE, 4, 0) == 0) {
        ++s.updates;
      }
      return 0;
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (code == BN_CLICKED && id == kUpgrade)
        ask(kAskStart, message_text(231));
      else if (code == BN_CLICKED && id == kConfirm)
        save(hwnd);
      else if (code == BN_CLICKED && id == kExit)
        DestroyWindow(hwnd);
      else
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &s.grid, nullptr);
  }
}

}  // namespace

// The list has "no day" style code 0 first, then 127 as item 1, then bits 0 to 6 as items 2 to 8.
// A mask with several days shows its lowest one: 0x41 gives item 2 and 0x0C gives item 4. Whatever
// has none of bits 0 to 5 ends at 8.
int sysconfig_day_item(uint32_t code) {
  if (code == 0) return 0;
  if (code == 127) return 1;
  for (int d = 0; d < 6; ++d)
    if (code >> d & 1) return 2 + d;
  return 8;
}

// Turns a list item back into a mask: item 4 gives 1 << 2 = 4. No selection (-1) and items past 8
// give 0. A mask of several days does not survive the way there and back: 0x0C is shown as item 4
// and saved as 4.
uint32_t sysconfig_day_code(int it) {
  if (it <= 0) return 0;
  if (it == 1) return 127;
  return it <= 8 ? 1u << (it - 2) : 0;
}

// The word carries two versions, highest byte first: 0x06410642 is 6, 65, 6, 66 and prints as
// VER6.65 and VER6.66. A text whose arguments are not as expected is returned unformatted, and a
// missing one gives an empty string.
std::string sysconfig_version_question(uint32_t word) {
  const char* fmt = cur_lang_desc ? cur_lang_desc->messages[kAskVersion] : nullptr;
  // Only a text the build proved to hold exactly four unsigned numbers.
  if (!fmt || std::strcmp(lang_msg_args[kAskVersion], "uuuu") != 0) return fmt ? fmt : "";
  char out[kMsgboxTextBytes * 2];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::snprintf(out, sizeof out, fmt, unsigned(word >> 24), unsigned(word >> 16 & 0xFF), unsigned(word >> 8 & 0xFF),
                unsigned(word & 0xFF));
#pragma GCC diagnostic pop
  return out;
}

void sysconfig_exchange(HWND window, int collect) {
  SysConfig& s = S();
  // Only the open window may be exchanged; a stale or foreign handle changes neither the record
  // nor the controls.
  if (!window || window != s.wnd) return;
  uint8_t* r = s.rec;
  if (!collect) {
    SendMessage(item(kAuto), BM_SETCHECK, r[7] ? 1 : 0, 0);
    SendMessage(item(kDay), CB_SETCURSEL, WPARAM(sysconfig_day_item(proto::get_le32(r))), 0);
    // The time control takes one number with the hour on top: 03:04:05 is 0x030405.
    SendMessage(item(kTime), VCM_SETVALUE, 0, LPARAM(uint32_t(r[4]) << 16 | uint32_t(r[5]) << 8 | r[6]));
    return;
  }
  r[7] = SendMessage(item(kAuto), BM_GETCHECK, 0, 0) == 1 ? 1 : 0;
  proto::put_le32(r, sysconfig_day_code(int(SendMessage(item(kDay), CB_GETCURSEL, 0, 0))));
  const uint32_t t = uint32_t(SendMessage(item(kTime), VCM_GETVALUE, 0, 0));
  // The same packing undone: 0x173B00 gives 23, 59 and 0.
  r[4] = uint8_t(t >> 16), r[5] = uint8_t(t >> 8), r[6] = uint8_t(t);
}

void sysconfig_register_class() { maint_register_class("SYSCONFIG", sysconfig_proc); }

HWND sysconfig_create(HWND opener) {
  SysConfig& s = S();
  if (s.wnd) return s.wnd;
  s = SysConfig{};
  HWND w = common_screen_open(opener, "SYSCONFIG", kWindowId, &s.wnd, &s.opener);
  if (!w) return nullptr;
  maint_child(w, "STATIC", 645, SS_TEXT);
  HWND src = maint_child(w, "COMBOBOX", kSource, WS_DISABLED);
  SendMessage(src, CB_ADDSTRING, 0, LPARAM(message_text(153)));
  SendMessage(src, CB_SETCURSEL, 0, 0);
  maint_child(w, "BUTTON", kUpgrade, WS_BORDER | BS_TEXTCENTER);
  maint_child(w, "BUTTON", kAuto, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  maint_child(w, "STATIC", 649, SS_TEXT);
  HWND day = maint_child(w, "COMBOBOX", kDay, WS_VSCROLL);
  // Nine texts in order become items 0 to 8, the numbering that sysconfig_day_item and
  // sysconfig_day_code depend on.
  for (int m = 154; m <= 162; ++m) SendMessage(day, CB_ADDSTRING, 0, LPARAM(message_text(m)));
  maint_child(w, "TIMECTRL", kTime, 0x00800000 | DWORD(view.time_style), "");
  maint_button(w, kConfirm, 0);
  maint_button(w, kExit, 7);
  screen_set_grid(w, &s.grid, item(kConfirm), 3, kGrid);
  // Asked for last, when the controls that the reply will fill exist. If the request fails, loaded
  // stays false and CONFIRM sends nothing.
  req_send(proto::SCHED_CMD_AUTO_MAINTAIN, 1, 0);
  return w;
}

HWND sysconfig_window() { return S().wnd; }

std::string sysconfig_json() {
  const SysConfig& s = S();
  // The controls as shown: the day item and the TIMECTRL's value.
  const int day = s.wnd ? int(SendMessage(item(kDay), CB_GETCURSEL, 0, 0)) : -1;
  const uint32_t t = s.wnd ? uint32_t(SendMessage(item(kTime), VCM_GETVALUE, 0, 0)) : 0;
  char b[500];
  std::snprintf(b, sizeof b,
                "{\"hwnd\":%lu,\"day\":%d,\"time\":\"%02u:%02u:%02u\",\"loaded\":%d,\"record\":\"%s\",\"sets\":%d,"
                "\"checks\":%d,\"updates\":%d,\"tip\":%lu,\"last_message\":%d}",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.wnd)), day, unsigned(t >> 16 & 0xFF),
                unsigned(t >> 8 & 0xFF), unsigned(t & 0xFF), s.loaded ? 1 : 0,
                common_hex(s.rec, kRecSize).c_str(), s.sets, s.checks, s.updates,
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.tip)), s.last_message);
  return b;
}

}  // namespace kiv::menu
