// The command dispatch: every header from the recorder that the current
// dialog did not take. It keeps the menu program's copies of the recorder's
// state (system header and parameters, local display settings, channel
// names, overlay records and the overlay window map, rights), the live
// view's icons, indicator, titles and overlay texts in step with them,
// restores the view after a restart, shows the system's notices, and holds
// the core's small senders and the record that carries the view across a
// restart of the menu program.
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/romextra.h"
#include "menu/core/live/live.h"
#include "menu/core/screen/osdfb.h"
#include "protocol/alarm_cmd.h"
#include "protocol/backup.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/config_records.h"
#include "protocol/main_cmd.h"
#include "protocol/playback_cmd.h"
#include "protocol/rec_cmd.h"
#include "winsys/engine.h"
#include "winsys/gdi.h"
#include "winsys/window.h"

namespace kiv::menu {

using namespace winsys;

switch_info_t switch_info;
uint8_t sys_param[8];
uint32_t osd_known_mask, osd_time_mask, osd_title_mask;

namespace {

constexpr uint16_t kOpOn = 4;
constexpr uint16_t kReplyBit = 0x8000;
constexpr uint32_t WM_MSGBOX_SETTEXT = 0x414;
constexpr uint32_t kBoxConfirm = 0x1001, kBoxYesNo = 0x1008;

// The watch over an output switch: since when (monotonic ms, 0 none), its
// kind, and the windows it disabled.
struct SwitchWatch {
  int64_t since = 0;
  int kind = 0;
  HWND disabled[2] = {};
};
SwitchWatch g_watch;

const char* msg(int index) {
  const lang_desc_t* d = cur_lang_desc;
  return d ? d->messages[index] : "";
}

HWND child(int id) { return main_wnd ? GetDlgItem(main_wnd, id) : nullptr; }

// Takes a body of exactly n bytes into `out`; anything else leaves `out` as
// it was (the link reader drops what is left unread).
bool take_exact(LinkBody& body, void* out, size_t n) {
  if (body.size() != n || body.left() != n) return false;
  uint8_t tmp[switch_info_t::kSize > 128 ? switch_info_t::kSize : 128];
  if (n > sizeof tmp) return false;
  if (body.read(tmp, n) != n) return false;
  std::memcpy(out, tmp, n);
  return true;
}

void box(HWND owner, int tag, const char* text, uint32_t flags, const char* caption = nullptr) {
  scr::msgbox_create(owner, tag, text, flags, caption);
}

// The disk-error notice (rec_cmd.h names its params). Param 0: a disk
// cannot be used, and the question to initialise it. A damaged index
// partition: the same question, saying what YES does there (the index is
// made again, the recordings are kept), titled with the disk's name. A
// damaged recording partition of a disk that goes on recording on its
// others, or a disk that does not answer (while another records, or while
// nothing can): told with the disk's name, with nothing to answer (no
// format is offered for it; the disk window formats a disk, saying that
// every recording on it goes).
void disk_error(uint32_t param) {
  if (param == 0) {
    box(main_wnd, 177, msg(177), kBoxYesNo);
    return;
  }
  const uint32_t kind = proto::rec_damage_kind(param);
  const int disk = proto::rec_damage_disk(param), partition = proto::rec_damage_partition(param);
  if (disk > 7) return;
  if (kind == proto::REC_DISK_ERROR_DAMAGE && partition == 1) {
    box(main_wnd, 177, lang_extra(LANG_EXTRA_DISK_INDEX_QUESTION), kBoxYesNo, msg(180 + disk));
    return;
  }
  char what[96];
  if (kind == proto::REC_DISK_ERROR_NO_ANSWER && partition == 0) {
    std::snprintf(what, sizeof what, "%s", lang_extra(LANG_EXTRA_DISK_NO_ANSWER));
  } else if (kind == proto::REC_DISK_ERROR_NO_ANSWER_IDLE && partition == 0) {
    std::snprintf(what, sizeof what, "%s", lang_extra(LANG_EXTRA_DISK_NOT_RESPONDING));
  } else if (kind != proto::REC_DISK_ERROR_DAMAGE || partition < 2 || partition > 4 ||
             lang_format_number(lang_extra(LANG_EXTRA_DISK_DAMAGED), "d", partition, what, sizeof what) < 0) {
    return;
  }
  char text[160];
  std::snprintf(text, sizeof text, "%s: %s", msg(180 + disk), what);
  box(main_wnd, 0, text, kBoxConfirm);
}

// ---- Icons and the indicator -------------------------------------------------------------------

void set_icon(int id, int channel, const GdImage* img) {
  if (HWND w = child(id + channel)) SendMessage(w, STM_SETIMAGE, reinterpret_cast<WPARAM>(img), 0);
}

// Sets or clears a state flag of a channel and its icon; true when it
// changed.
bool channel_state(int ch, uint8_t flag, bool on) {
  uint8_t& f = chn_overlay_flags[ch];
  if (on == bool(f & flag)) return false;
  f = on ? uint8_t(f | flag) : uint8_t(f & ~flag);
  if (f & CHN_HIDDEN) return true;
  if (flag == CHN_RECORDING)
    set_icon(kRecIconId, ch, on ? live_image(IMG_RECORDING) : nullptr);
  else
    set_icon(kAlarmIconId, ch, live_alarm_icon(f));
  return true;
}

// The no-signal logo's place in a channel's cell repainted (the logo after
// an on, the transparent background after an off).
void repaint_logo(int ch) {
  if (!main_wnd || !nosignal_logo.loaded || !(chn_overlay_flags[ch] & CHN_PLACED)) return;
  RECT c;
  live_calc_cell(&c, view.split_type, view.cur_page, ch, win8_order, 0);
  const GdImage& img = nosignal_logo.image;
  const int x = c.left + (int(c.right - c.left) - int(img.width)) / 2;
  const int y = c.top + (int(c.bottom - c.top) - int(img.height)) / 2;
  // The paint's clip is what waits to be painted in the window: with
  // another paint waiting (the menu takes its messages before its paints),
  // the logo's place must be part of it.
  const RECT place{x, y, x + int(img.width), y + int(img.height)};
  InvalidateRect(main_wnd, &place, FALSE);
  POINT tl{x, y};
  ClientToScreen(main_wnd, &tl);
  RECT old;
  MwGetExposedRect(&old);
  const RECT r{tl.x, tl.y, tl.x + int(img.width) - 1, tl.y + int(img.height) - 1};
  MwSetExposedRect(&r);
  SendMessage(main_wnd, WM_PAINT, 0, 0);
  MwSetExposedRect(&old);
}

void set_indicator(LiveImage which) {
  static button_images_t sets[3];
  if (!alarm_indicator) return;
  const int i = which - IMG_IND_IDLE;
  sets[i].normal = live_image(which);
  SendMessage(alarm_indicator, BM_SETIMAGES, reinterpret_cast<WPARAM>(&sets[i]), 0);
}

void alarm_in(int ch, bool on) {
  const uint32_t bit = 1u << ch;
  if (on) {
    if (alarm_in_mask & bit) return;
    if (alarm_in_mask == 0) set_indicator(IMG_IND_ALARM);
    scr::alarminfo_add(ch);
    alarm_in_mask |= bit;
  } else {
    scr::alarminfo_remove(ch);
    alarm_in_mask &= ~bit;
    if (alarm_in_mask == 0) set_indicator(screen_out_mask == 0 ? IMG_IND_IDLE : IMG_IND_OUTPUT);
  }
}

void screen_output(int ch, bool on) {
  const uint32_t bit = 1u << ch;
  if (on) {
    if (screen_out_mask & bit) return;
    if (screen_out_mask == 0 && alarm_in_mask == 0) set_indicator(IMG_IND_OUTPUT);
    screen_out_mask |= bit;
  } else {
    screen_out_mask &= ~bit;
    if (screen_out_mask == 0 && alarm_in_mask == 0) set_indicator(IMG_IND_IDLE);
  }
}

void alarm_display(int ch, bool on, LinkBody& body) {
  const uint32_t bit = 1u << ch;
  if (on) {
    alarm_disp_mask |= bit;
    uint8_t b[4] = {};
    alarm_disp_masks[ch] = body.read(b, 4) == 4 ? proto::get_le32(b) : 0;
  } else {
    alarm_disp_mask &= ~bit;
  }
  autoseq_restart();
}

// ---- Overlay records ----------------------------------------------------------------------------

void overlay_record(int ch, bool on, LinkBody& body) {
  const uint32_t bit = 1u << ch;
  if (on) {
    uint8_t b[proto::cfg_osd_overlay_t::kSize];
    proto::cfg_osd_overlay_t rec;
    if (!take_exact(body, b, sizeof b) || !proto::cfg_decode(std::span<const uint8_t>(b, sizeof b), rec)) return;
    osd_overlay[ch] = rec;
    osd_known_mask |= bit;
    osd_redraw_channel(ch);
  } else if (osd_known_mask & bit) {
    osd_known_mask &= ~bit;
    osd_redraw_channel(ch);
  }
}

// ---- Settings ------------------------------------------------------------------------------------

void language_first_time() {
  if (view.lang_confirmed) return;
  // With the flash block, only a language it enables is taken (none when
  // its mask is empty); without it the recorder's is.
  if (romextra_valid()) {
    int codes[32];
    const int n = romextra_list_langs(codes, 32);
    bool listed = false;
    for (int i = 0; i < n; ++i) listed = listed || codes[i] == sys_param[3];
    if (!listed) sys_param[3] = uint8_t(menu_lang);
  }
  view.lang_confirmed = 1;
  if (sys_param[3] == menu_lang) return;
  if (select_language(sys_param[3]) != 0) return;
  menu_lang = sys_param[3];
  // The overlays follow with the system parameters.
  for (int c = 0; c < 8; ++c) live_title_label(c);
  if (main_wnd) SendMessage(main_wnd, WM_LANG_CHANGED, 0, 0);
}

void system_params(const proto::net_cmd_head_t& h, LinkBody& body) {
  if (h.cmdReturnCode != 0) return;
  uint8_t b[8];
  if (!take_exact(body, b, sizeof b)) return;
  std::memcpy(sys_param, b, sizeof b);
  osd_video_lines = sys_param[5] == 0 ? 560 : 460;
  clock_choose_format(sys_param[0], sys_param[2]);
  static constexpr char kSep[3] = {'-', '.', '/'};
  if (sys_param[1] <= 2) view.date_sep = kSep[sys_param[1]];
  view.date_order = sys_param[0] <= 2 ? sys_param[0] : view.date_order;
  view.hour12 = sys_param[2] != 0;
  view.date_style = (sys_param[0] == 1 ? 2 : sys_param[0] == 2 ? 4 : 1) |
                    (sys_param[1] == 1 ? 0x20 : sys_param[1] == 2 ? 0x40 : 0x10);
  view.time_style = sys_param[2] == 0 ? 2 : 1;
  language_first_time();
  osd_redraw_known();
  if (clock_state.ran) clock_refresh_text();
}

void local_display_settings(const proto::net_cmd_head_t& h, LinkBody& body) {
  if (h.cmdReturnCode != 0) return;
  uint8_t b[20];
  if (!take_exact(body, b, sizeof b)) return;
  std::memcpy(local_display, b, sizeof b);
  if (live_use_alternate(local_display[17] ? 1 : 0)) {
    if (view.split_type == 2) {
      if (main_wnd) ShowWindow(main_wnd, SW_HIDE);
      const live_layout_t& t = live_cur_table();
      for (int i = 0; i < 8; ++i)
        if (win8_order[i] < 8) live_place_channel(win8_order[i], t.eight[i], 0);
      if (main_wnd) ShowWindow(main_wnd, SW_SHOW);
    } else {
      live_set_split(view.split_type, view.cur_page);
    }
  }
  if (alarm_disp_mask == 0) autoseq_restart();
}

void channel_names(const proto::net_cmd_head_t& h, LinkBody& body) {
  if (h.cmdReturnCode != 0) return;
  uint8_t b[128];
  if (!take_exact(body, b, sizeof b)) return;
  std::memcpy(chn_names, b, sizeof b);
  for (int ch = 0; ch < 8; ++ch) {
    live_title_label(ch);
    if ((osd_title_mask >> ch & 1) || (osd_known_mask >> ch & 1)) osd_redraw_channel(ch);
  }
}

// 0x10033: the first eight words, each a window 0-7; anything else is not
// taken.
void overlay_map(LinkBody& body) {
  uint8_t b[32];
  if (body.size() < sizeof b || body.read(b, sizeof b) != sizeof b) return;
  int map[8];
  for (int i = 0; i < 8; ++i) {
    const uint32_t w = proto::get_le32(b + 4 * i);
    if (w > 7) return;
    map[i] = int(w);
  }
  std::memcpy(osd_win_dev, map, sizeof map);
}

void restore_view(const proto::net_cmd_head_t& h, LinkBody& body) {
  if (h.cmdReturnCode != 0) return;
  uint8_t b[switch_info_t::kSize];
  if (!take_exact(body, b, sizeof b)) return;
  const switch_info_t s = switch_info_decode(b);
  if (s.kind == 0 || !switch_info_valid(s)) return;
  switch_info = s;
  if (std::strncmp(s.user, "default", 8) != 0) {
    uint8_t login[16];
    std::memcpy(login, s.user, 8);
    std::memcpy(login + 8, s.password, 8);
    req_send(proto::COMMUNI_CMD_LOGIN, kOpOn, 0, login, sizeof login);
    std::memset(login, 0, sizeof login);
    clk::sleep_us(100);
  }
  for (int ch = 0; ch < 8; ++ch)
    if (s.audio_mask >> ch & 1) {
      view.audio_channel = ch;
      break;
    }
  view.split_type = s.split;
  view.cur_page = s.page;
  live_set_split(view.split_type, view.cur_page);
  if (s.kind == 2) {
    scr::mainmenu_create(main_wnd);
    scr::avcset_create(main_wnd);
    scr::outputwnd_create(main_wnd);
    scr::outputwnd_confirm_resolution();
  }
}

void ready() {
  if (!main_wnd) return;
  ShowWindow(main_wnd, SW_SHOW);
  SetFocus(main_wnd);
  SetTimer(main_wnd, 0, 200, clock_timer_proc);
  if (osd_dc) ReleaseDC(main_wnd, osd_dc);
  osd_dc = GetDC(main_wnd);
  if (menu_font) SelectObject(osd_dc, menu_font);
  SetTextAlign(osd_dc, TA_OVERLAY);
  // The menu colours from the start: the pictures of a window opened before
  // any window that loads a palette would otherwise show black.
  set_menu_palette(0);
  req_send(proto::MAIN_CMD_SYS_INFO, 1, 0);
  req_send(proto::MAIN_CMD_SWITCH_INFO, 1, 0);
}

void upgrade_result(uint32_t code) {
  if (upgrade_tip) {
    if (IsWindow(upgrade_tip)) DestroyWindow(upgrade_tip);
    upgrade_tip = nullptr;
  }
  if (code == 0) {
    char text[128];
    if (lang_message_number(cur_lang_desc, 234, 0, text, sizeof text) < 0) text[0] = 0;
    upgrade_tip = scr::msgbox_tip_create(GetFirstVisibleWindow(), text);
    return;
  }
  static constexpr struct {
    uint32_t code;
    int message;
  } kFail[] = {{0x1000F, 239}, {0x10010, 240}, {0x10011, 241}, {0x10012, 242}, {0x10013, 243}};
  for (const auto& f : kFail)
    if (f.code == code) box(nullptr, 0, msg(f.message), kBoxConfirm);
}

void upgrade_progress(const proto::net_cmd_head_t& h, LinkBody& body) {
  if (h.cmdReturnCode != 0) return;
  uint8_t b[4];
  if (!take_exact(body, b, sizeof b)) return;
  if (!upgrade_tip || !IsWindow(upgrade_tip)) return;
  char text[128];
  if (lang_message_number(cur_lang_desc, 234, int(proto::get_le32(b)), text, sizeof text) < 0) return;
  SendMessage(upgrade_tip, WM_MSGBOX_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

}  // namespace

// ---- The record of the view -------------------------------------------------------------------------

void switch_info_encode(const switch_info_t& s, uint8_t out[switch_info_t::kSize]) {
  std::memcpy(out, s.user, 8);
  std::memcpy(out + 8, s.password, 8);
  out[16] = s.kind;
  out[17] = s.split;
  out[18] = s.page;
  out[19] = s.pending;
  out[20] = s.new_res;
  out[21] = s.old_dev;
  proto::put_le16(out + 22, s.audio_mask);
}

switch_info_t switch_info_decode(const uint8_t in[switch_info_t::kSize]) {
  switch_info_t s;
  std::memcpy(s.user, in, 8);
  std::memcpy(s.password, in + 8, 8);
  s.kind = in[16];
  s.split = in[17];
  s.page = in[18];
  s.pending = in[19];
  s.new_res = in[20];
  s.old_dev = in[21];
  s.audio_mask = proto::get_le16(in + 22);
  return s;
}

bool switch_info_valid(const switch_info_t& s) {
  static constexpr int kPages[4] = {8, 2, 1, 1};
  return s.kind <= 2 && s.split <= 3 && s.page < kPages[s.split] && (s.audio_mask & 0xFF00) == 0;
}

// ---- Senders ------------------------------------------------------------------------------------------

intptr_t user_logout(intptr_t value) {
  req_send(proto::COMMUNI_CMD_LOGOUT, kOpOn, 0);
  std::memset(cur_rights, 0, sizeof cur_rights);
  std::memcpy(switch_info.user, "default\0", 8);
  std::memset(switch_info.password, 0, 8);
  return value;
}

intptr_t sys_reboot(intptr_t value) {
  req_send(proto::MAIN_CMD_REBOOT, kOpOn, 0);
  return value;
}

intptr_t sys_shutdown(intptr_t value) {
  req_send(proto::MAIN_CMD_SHUTDOWN, kOpOn, 0);
  return value;
}

intptr_t alarm_clear_all(intptr_t value) {
  for (int ch = 0; ch < 8; ++ch)
    if (alarm_in_mask >> ch & 1) req_send(proto::ALARM_CMD_ALARMIN, 8, uint16_t(ch));
  return value;
}

void live_audio_switch(int channel, int on) {
  if (channel < 0 || channel > 7) return;
  view.audio_channel = on ? channel : -1;
  req_send(proto::AUDIO_PREVIEW_CONTRL, on ? kOpOn : 8, uint16_t(channel));
}

namespace {
void send_switch_info(int kind) {
  switch_info.kind = uint8_t(kind);
  switch_info.split = uint8_t(view.split_type);
  switch_info.page = uint8_t(view.cur_page);
  switch_info.audio_mask =
      view.audio_channel >= 0 && view.audio_channel < 8 ? uint16_t(1u << view.audio_channel) : uint16_t(0);
  uint8_t b[switch_info_t::kSize];
  switch_info_encode(switch_info, b);
  req_send(proto::MAIN_CMD_SWITCH_INFO, 2, 0, b, sizeof b);
  std::memset(b, 0, sizeof b);
}
}  // namespace

void save_switch_info(int kind) {
  send_switch_info(kind);
  if (kind == 2) switch_watch_start(2);
}

void live_request_reinit() {
  send_switch_info(1);
  req_send(proto::REINITIALIZE_OSD, kOpOn, 0);
  switch_watch_start(1);
  if (main_wnd) {
    scr::dlg_set_busy(main_wnd, 1);
    scr::dlg_block(main_wnd);
    g_watch.disabled[0] = main_wnd;
  }
  HWND top = GetFirstVisibleWindow();
  if (top && top != main_wnd) {
    scr::dlg_set_busy(top, 1);
    scr::dlg_block(top);
    g_watch.disabled[1] = top;
  }
}

// ---- The watch over an output switch --------------------------------------------------------------------

void switch_watch_start(int kind) {
  g_watch.since = clk::monotonic_ms();
  if (g_watch.since == 0) g_watch.since = 1;
  g_watch.kind = kind;
}

int64_t switch_watch_since() { return g_watch.since; }
void switch_watch_stop() { g_watch = SwitchWatch{}; }

void switch_watch_tick() {
  if (g_watch.since == 0 || clk::monotonic_ms() - g_watch.since < kSwitchTimeoutMs) return;
  const SwitchWatch w = g_watch;
  g_watch = SwitchWatch{};
  std::printf("output switch not completed, the menu goes on\n");
  for (HWND h : w.disabled) {
    if (!h || !IsWindow(h)) continue;
    scr::dlg_set_busy(h, 0);
    scr::dlg_unblock(h);
  }
  if (HWND d = get_cur_dialog()) SendMessage(d, WM_SWITCH_EXPIRED, WPARAM(w.kind), 0);
}

// ---- Overlays ---------------------------------------------------------------------------------------------

void osd_redraw_channel(int ch) {
  if (!osd_dc || ch < 0 || ch > 7) return;
  const uint32_t bit = 1u << ch;
  GdOsdClear(MwGetDCDevice(osd_dc), ch);
  if (!(osd_known_mask & bit)) {
    osd_time_mask &= ~bit;
    osd_title_mask &= ~bit;
    return;
  }
  const proto::cfg_osd_overlay_t& r = osd_overlay[ch];
  if (r.timeShown)
    osd_time_mask |= bit;
  else
    osd_time_mask &= ~bit;
  char name[17];
  std::memcpy(name, chn_names[ch], 16);
  name[16] = 0;
  if (r.titleShown && name[0]) {
    osd_title_mask |= bit;
    TextOut(osd_dc, int(bit), 0, name, -1);
  } else {
    osd_title_mask &= ~bit;
  }
}

void osd_redraw_known() {
  for (int ch = 0; ch < 8; ++ch)
    if (osd_known_mask >> ch & 1) osd_redraw_channel(ch);
}

void live_language_redraw() {
  for (int ch = 0; ch < 8; ++ch) live_title_label(ch);
  osd_redraw_known();
}

// ---- The dispatch -------------------------------------------------------------------------------------------

void live_dispatch(const proto::net_cmd_head_t& h, LinkBody& body) {
  const unsigned ch = h.channel;
  if (ch > 7) {
    // The body, if any, is dropped with the message.
    std::printf("Command channel %u error!!!\n", ch);
    return;
  }
  const int c = int(ch);
  const bool on = h.operateType == kOpOn;
  switch (h.cmdTag) {
    case proto::COMMUNI_CMD_RECORDING: channel_state(c, CHN_RECORDING, on); return;
    case proto::COMMUNI_CMD_ALARM_COVER: channel_state(c, CHN_COVER, on); return;
    case proto::COMMUNI_CMD_ALARM_MOTION: channel_state(c, CHN_MOTION, on); return;
    case proto::COMMUNI_CMD_ALARM_VIDEOLOSS:
    case 0x20016:
      channel_state(c, CHN_VIDEOLOSS, on);
      repaint_logo(c);
      return;
    case proto::COMMUNI_CMD_ALARM_IN: alarm_in(c, on); return;
    case proto::COMMUNI_CMD_SCREEN_OUTPUT: screen_output(c, on); return;
    case proto::ALARM_CMD_STATE: alarm_display(c, on, body); return;
    case proto::AVCODEC_NOTIFY_REC_OSD: overlay_record(c, on, body); return;
    case 0x20023:
      if (h.cmdReturnCode != 0) {
        char text[48];
        std::snprintf(text, sizeof text, "SYSTEM ERROR : %#x.", h.cmdReturnCode);
        box(nullptr, 0, text, kBoxConfirm);
      }
      return;
    case proto::REC_HD_ALARM_NO_DISK: box(main_wnd, 0, msg(176), kBoxConfirm); return;
    case proto::REC_HD_ALARM_DISK_FULL: box(nullptr, 0, msg(178), kBoxConfirm); return;
    case proto::REC_HD_ALARM_DISK_ERROR: disk_error(h.param); return;
    case 0x90028: box(nullptr, 0, msg(179), kBoxConfirm); return;
    case proto::REC_CMD_HD_INIT:
      if (disk_tip) {
        if (IsWindow(disk_tip)) DestroyWindow(disk_tip);
        disk_tip = nullptr;
      }
      return;
    case proto::REC_CMD_BACKUP_START:
      switch (h.cmdReturnCode) {
        case 0: box(nullptr, 0, msg(286), kBoxConfirm); break;
        case 0x9000D: box(nullptr, 0, msg(288), kBoxConfirm); break;
        case 0x9000E: box(nullptr, 0, msg(289), kBoxConfirm); break;
        case proto::REC_ERROR_BACKUP_CANCELLED:
          box(nullptr, 0, lang_extra(LANG_EXTRA_BACKUP_STOPPED), kBoxConfirm);
          break;
        default: break;
      }
      return;
    case proto::MAIN_CMD_SYS_INFO: {
      uint8_t b[56];
      if (h.cmdReturnCode == 0 && take_exact(body, b, sizeof b)) {
        std::memcpy(sysinfo, b, sizeof b);
        sysinfo_known = 1;
      }
      return;
    }
    case proto::MAIN_CMD_REBOOT:
      if (h.operateType & kReplyBit) scr::logownd_create(msg(174));
      return;
    case proto::MAIN_CMD_SHUTDOWN:
      if (h.operateType & kReplyBit) scr::logownd_create(msg(175));
      return;
    case proto::MAIN_CMD_SYS_UPDATE: upgrade_result(h.cmdReturnCode); return;
    case proto::MAIN_CMD_UPDATE_PROGRESS: upgrade_progress(h, body); return;
    case proto::MAIN_NOTIFY_READY: ready(); return;
    case proto::MAIN_NOTIFY_TIME:
      clock_forget_day();
      if (main_wnd) {
        KillTimer(main_wnd, 0);
        SetTimer(main_wnd, 0, 200, clock_timer_proc);
      }
      return;
    case proto::COMMUNI_PUSH_LOCAL_RIGHTS:
    case proto::COMMUNI_CMD_LOGIN: {
      uint8_t b[12];
      if (h.cmdReturnCode == 0 && take_exact(body, b, sizeof b))
        for (int i = 0; i < 3; ++i) cur_rights[i] = proto::get_le32(b + 4 * i);
      return;
    }
    case proto::MAIN_NOTIFY_SYS_PARAM: system_params(h, body); return;
    case proto::MAIN_NOTIFY_LOCAL_DISPLAY: local_display_settings(h, body); return;
    case proto::MAIN_NOTIFY_CHN_NAMES: channel_names(h, body); return;
    case proto::MAIN_NOTIFY_OSD_MAP: overlay_map(body); return;
    case proto::MAIN_CMD_SWITCH_INFO: restore_view(h, body); return;
    case proto::REINITIALIZE_OSD: PostQuitMessage(0); return;
    case proto::COMMUNI_CMD_REINIT_OSD: live_request_reinit(); return;
    case proto::MULTIWIN_CMD: {
      uint8_t b[proto::wm_cmd_t::kSize];
      if (h.operateType == kOpOn && h.cmdReturnCode == 0 && take_exact(body, b, sizeof b))
        live_follow_layout(proto::wm_cmd_decode(b));
      return;
    }
    default:
      // Whatever the return code, an unread body is dropped with the message.
      return;
  }
}

}  // namespace kiv::menu
