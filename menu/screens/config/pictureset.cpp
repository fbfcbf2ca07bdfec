// PICTURESET: the encoder record of the shown channel (got when the window
// opens and when the channel changes), the overlay's time and title
// switches and places from the kept overlay copies, SAVE sending the
// encoder record to the chosen channels and then the shown channel's
// overlay record; OSDOVERLAY: the time or title text moved over the live
// area by the arrows or the mouse, drawn where the recorded pictures will
// show it.
#include "menu/screens/config/pictureset.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/core/screen/osdfb.h"
#include "menu/screens/config/confighub.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/screen.h"
#include "protocol/avcodec_cmd.h"
#include "protocol/bytes.h"
#include "protocol/config_records.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

constexpr int kWindowId = 27, kOverlayId = 35;
constexpr uint32_t kEncode = proto::AVCODEC_CMD_ENCODE_PARAM, kRecOsd = proto::AVCODEC_CMD_REC_OSD;
constexpr int kChannelList = 201, kType = 203, kSize = 205, kStream = 207, kQuality = 209, kRate = 211;
constexpr int kFrames = 215, kTimeShow = 218, kTimeSetup = 219, kTitleShow = 220, kTitleSetup = 221;
constexpr int kCopyFirst = 223, kSave = 231, kExit = 232;

constexpr uint16_t kGrid[] = {201, kGridEnd, 203, kGridEnd, 205, kGridEnd, 207, kGridEnd, 209, kGridEnd,
                              211, kGridEnd, 215, kGridEnd, 218, 219, 220, 221, kGridEnd,
                              223, 224, 225, 226, 227, 228, 229, 230, kGridEnd, 231, 232, kGridEnd};

struct PictureSet {
  HWND wnd = nullptr, hub = nullptr;
  focus_grid_t grid;
  int channel = 0;
  uint8_t enc[8] = {};
  // The encoder record got and saved by the kit's rules: SAVE is the kit's
  // batch (the copy sets, then the overlay set), whose replies are known by
  // their sets; the last refused copy set decides, a kept 0x1000A shows 99.
  screen_record_t rec[1];
  screen_t screen;
  int32_t time_pos[2] = {}, title_pos[2] = {};
  RECT cover{0, 0, 0, 0};
  uint8_t osd_sent[36] = {};  // the last overlay record sent
  int sets_sent = 0, osd_sets_sent = 0;
};
PictureSet& P() {
  static PictureSet p;
  return p;
}

struct Overlay {
  HWND wnd = nullptr, opener = nullptr;
  int channel = 0;
  int32_t* pos = nullptr;
  char text[40] = {};
  int text_w = 0, text_h = 0;
  int cells = 0;  // the characters the overlay device shows of the text
  int max_x = 0, max_y = 0;
  bool dragging = false;
  HDC dc = nullptr;
};
Overlay& O() {
  static Overlay o;
  return o;
}

HWND item(int id) { return GetDlgItem(P().wnd, id); }
int sel(int id) { return int(SendMessage(item(id), CB_GETCURSEL, 0, 0)); }

int live_w() { return int(scr_rect.right - scr_rect.left); }
int live_h() { return int(scr_rect.bottom - scr_rect.top); }
int frame_h() { return sys_param[5] == 1 ? 480 : 576; }
bool tv_screen() { return scr_off_x == 0; }

void frame_limit(int code) {
  const int max = pictureset_frame_limit_of(code);
  HWND e = item(kFrames);
  SendMessage(e, EM_SETRANGE, 1, LPARAM(max));
  SendMessage(e, EM_SETVALUE, 0, LPARAM(max));
}

// The encoder controls from the record (fill) or into it (collect).
void exchange(bool fill) {
  PictureSet& p = P();
  uint8_t* b = p.enc;
  if (fill) {
    SendMessage(item(kType), CB_SETCURSEL, WPARAM(b[0]), 0);
    const uint16_t audio = proto::get_le16(sysinfo + 34);
    EnableWindow(item(kType), audio == 0 || (audio >> p.channel) & 1);
    const int n = int(SendMessage(item(kSize), CB_GETCOUNT, 0, 0));
    int found = -1;
    for (int i = 0; i < n && found < 0; ++i)
      if (SendMessage(item(kSize), CB_GETITEMDATA, WPARAM(i), 0) == LRESULT(b[1])) found = i;
    SendMessage(item(kSize), CB_SETCURSEL, WPARAM(found), 0);
    frame_limit(b[1]);
    SendMessage(item(kStream), CB_SETCURSEL, WPARAM(b[5]), 0);
    SendMessage(item(kQuality), CB_SETCURSEL, WPARAM(b[3]), 0);
    SendMessage(item(kRate), CB_SETCURSEL, WPARAM(b[6]), 0);
    SendMessage(item(kFrames), EM_SETVALUE, 0, LPARAM(b[2]));
    return;
  }
  const int type = sel(kType), size = sel(kSize), stream = sel(kStream), quality = sel(kQuality), rate = sel(kRate);
  if (type >= 0) b[0] = uint8_t(type);
  if (size >= 0) b[1] = uint8_t(SendMessage(item(kSize), CB_GETITEMDATA, WPARAM(size), 0));
  b[2] = uint8_t(SendMessage(item(kFrames), EM_GETVALUE, 0, 0));
  if (quality >= 0) b[3] = uint8_t(quality);
  if (stream >= 0) b[5] = uint8_t(stream);
  if (rate >= 0) b[6] = uint8_t(rate);
}

// The overlay controls and places from the channel's kept record.
void osd_fill() {
  PictureSet& p = P();
  const proto::cfg_osd_overlay_t& r = osd_overlay[p.channel];
  SendMessage(item(kTimeShow), BM_SETCHECK, r.timeShown ? 1 : 0, 0);
  SendMessage(item(kTitleShow), BM_SETCHECK, r.titleShown ? 1 : 0, 0);
  p.time_pos[0] = int32_t(r.timeX), p.time_pos[1] = int32_t(r.timeY);
  p.title_pos[0] = int32_t(r.titleX), p.title_pos[1] = int32_t(r.titleY);
  pictureset_to_screen(&p.time_pos[0], &p.time_pos[1]);
  pictureset_to_screen(&p.title_pos[0], &p.title_pos[1]);
  p.cover = RECT{int32_t(r.more[0]), int32_t(r.more[1]), int32_t(r.more[2]), int32_t(r.more[3])};
}

// The overlay record as the window sends it: places back in the frame,
// the switches, the cover carried through, cover switch and last byte 0.
std::array<uint8_t, 36> osd_collect() {
  PictureSet& p = P();
  proto::cfg_osd_overlay_t r;
  int32_t tx = p.time_pos[0], ty = p.time_pos[1], nx = p.title_pos[0], ny = p.title_pos[1];
  pictureset_to_frame(&tx, &ty);
  pictureset_to_frame(&nx, &ny);
  r.timeX = uint32_t(tx), r.timeY = uint32_t(ty), r.titleX = uint32_t(nx), r.titleY = uint32_t(ny);
  r.more = {uint32_t(p.cover.left), uint32_t(p.cover.top), uint32_t(p.cover.right), uint32_t(p.cover.bottom)};
  r.timeShown = SendMessage(item(kTimeShow), BM_GETCHECK, 0, 0) == 1 ? 1 : 0;
  r.titleShown = SendMessage(item(kTitleShow), BM_GETCHECK, 0, 0) == 1 ? 1 : 0;
  return proto::cfg_bytes(r);
}

bool loaded() { return screen_loaded(&P().screen, 0); }

// The shown channel's record read whole: the encoder controls, and the
// overlay controls from the channel's kept overlay record.
void on_loaded(screen_t*, int) {
  exchange(true);
  osd_fill();
}

void save() {
  PictureSet& p = P();
  // Only with the shown channel's record read whole and its overlay copy known.
  if (!loaded() || !(osd_known_mask & (1u << p.channel))) return;
  exchange(false);
  const int entry = sel(kChannelList);
  uint8_t copy = 0;
  for (int c = 0; c < 8; ++c)
    if (SendMessage(item(kCopyFirst + c), BM_GETCHECK, 0, 0) == 1) copy |= uint8_t(1u << c);
  const uint8_t channels = screen_copy_channels(entry, p.channel, copy);
  std::vector<batch_cmd_t> cmds;
  for (uint16_t c = 0; c < 8; ++c)
    if (channels & (1u << c)) cmds.push_back({kEncode, c, p.enc, sizeof p.enc});
  const auto rec = osd_collect();
  std::memcpy(p.osd_sent, rec.data(), rec.size());
  cmds.push_back({kRecOsd, uint16_t(p.channel), p.osd_sent, sizeof p.osd_sent});
  if (screen_send_batch(&p.screen, cmds) > 0) {
    p.sets_sent += int(cmds.size()) - 1;
    ++p.osd_sets_sent;
  }
}

LRESULT on_reply(const proto::net_cmd_head_t& head, LinkBody& body) {
  const LRESULT r = screen_on_reply(&P().screen, head, body);
  // An overlay set's reply is this window's also when no SAVE waits for it.
  if (r < 0 && head.cmdTag == kRecOsd && head.param != 0) return 0;
  return r;
}

void open_overlay(bool title) {
  PictureSet& p = P();
  char text[40] = {};
  if (title) {
    std::memcpy(text, chn_names[p.channel], 16);
    text[16] = 0;
  } else {
    std::snprintf(text, sizeof text, "%s", clock_state.text);
  }
  osdoverlay_create(p.wnd, p.channel, title ? p.title_pos : p.time_pos, text);
}

int ps_close(HWND w) {
  DestroyWindow(w);
  return 0;
}

LRESULT pictureset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  PictureSet& p = P();
  switch (msg) {
    case WM_CREATE:
      screen_attach(&p.screen, hwnd);
      return 0;
    case WM_DESTROY: {
      if (O().wnd) DestroyWindow(O().wnd);
      HWND hub = p.hub;
      p.hub = nullptr;
      if (p.wnd == hwnd) p.wnd = nullptr;
      screen_detach(&p.screen, hub);
      return 0;
    }
    case WM_CMD_MSG:
      return on_reply(*reinterpret_cast<const proto::net_cmd_head_t*>(lp), *reinterpret_cast<LinkBody*>(wp));
    case WM_COMMAND: {
      const int id = int(LOWORD(wp));
      const unsigned code = HIWORD(wp);
      if (id == kChannelList && code == CBN_SELCHANGE) {
        const int entry = sel(kChannelList);
        if (entry > 0 && entry - 1 != p.channel) {
          p.channel = entry - 1;
          screen_get(&p.screen, 0, uint16_t(p.channel));
        }
      } else if (id == kSize && code == CBN_SELCHANGE) {
        const int s = sel(kSize);
        if (s >= 0) frame_limit(int(SendMessage(item(kSize), CB_GETITEMDATA, WPARAM(s), 0)));
      } else if (code == BN_CLICKED && id == kTimeSetup) {
        open_overlay(false);
      } else if (code == BN_CLICKED && id == kTitleSetup) {
        open_overlay(true);
      } else if (code == BN_CLICKED && id == kSave) {
        save();
      } else if (code == BN_CLICKED && id == kExit) {
        DestroyWindow(hwnd);
      } else {
        dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
      }
      return 0;
    }
    default: return dlg_default_proc(hwnd, msg, wp, lp, &p.grid, ps_close);
  }
}

// ---- OSDOVERLAY ----

// The live area shows the channel's picture whole, so the recorded picture's
// text stands where the overlay device puts it: the place kept for the
// editor, as SAVE sends it in the frame, through the screen driver's rule
// for the channel's picture size (its limits with it), scaled to the area.
POINT overlay_shown_at(int32_t x, int32_t y) {
  Overlay& o = O();
  pictureset_to_frame(&x, &y);
  const int code = osd_overlay[o.channel].pad34[1];
  const OsdPlace p = osd_place(x, y, code, osd_video_lines, o.cells * 8);
  return POINT{int32_t((int64_t(p.x) * live_w() + 5000) / 10000), int32_t((int64_t(p.y) * live_h() + 5000) / 10000)};
}

// The text's size on the screen: the menu's own, or the recorded text's
// when that is larger (so that no place is chosen whose text the recorded
// picture would have to move back inside).
SIZE overlay_extent() {
  Overlay& o = O();
  const OsdPlace e = osd_extent(osd_overlay[o.channel].pad34[1], osd_video_lines, o.cells * 8);
  return SIZE{std::max<int32_t>(o.text_w, int32_t((int64_t(e.x) * live_w() + 9999) / 10000)),
              std::max<int32_t>(o.text_h, int32_t((int64_t(e.y) * live_h() + 9999) / 10000))};
}

void overlay_paint_text(HDC dc, bool erase_old, int old_x, int old_y) {
  Overlay& o = O();
  if (erase_old) {
    const POINT at = overlay_shown_at(old_x, old_y);
    RECT r{at.x, at.y, at.x + o.text_w, at.y + o.text_h};
    FillRect(dc, &r, GetStockObject(12));
  }
  const POINT at = overlay_shown_at(o.pos[0], o.pos[1]);
  TextOut(dc, at.x, at.y, o.text, int(std::strlen(o.text)));
}

// Moves the text to (x, y) within the limits and draws it there.
void overlay_place(int x, int y, int low_x) {
  Overlay& o = O();
  const int old_x = o.pos[0], old_y = o.pos[1];
  const SIZE size = overlay_extent();
  x = std::max(x, low_x);
  y = std::max(y, 0);
  x = std::min(x, o.max_x - int(size.cx));
  y = std::min(y, o.max_y - int(size.cy));
  o.pos[0] = x, o.pos[1] = y;
  if (o.dc) overlay_paint_text(o.dc, true, old_x, old_y);
}

LRESULT osdoverlay_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Overlay& o = O();
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc) {
        RECT rc;
        GetClientRect(hwnd, &rc);
        FillRect(dc, &rc, GetStockObject(12));
        if (o.pos) {
          if (menu_font) SelectObject(dc, menu_font);
          SetTextColor(dc, GetSysColor(9));
          SetBkColor(dc, GetSysColor(1));
          overlay_paint_text(dc, false, 0, 0);
        }
        EndPaint(hwnd, &ps);
      }
      return 0;
    }
    case WM_KEYDOWN:
      switch (int(wp)) {
        case 3: DestroyWindow(hwnd); return 0;
        case 37: overlay_place(std::max(o.pos[0] - 8, 0), o.pos[1], 0); return 0;
        case 38: overlay_place(o.pos[0], std::max(o.pos[1] - 4, 0), 0); return 0;
        case 39: overlay_place(o.pos[0] + 8, o.pos[1], 0); return 0;
        case 40: overlay_place(o.pos[0], o.pos[1] + 4, 0); return 0;
        default: return 0;
      }
    case WM_LBUTTONDOWN:
      o.dragging = true;
      overlay_place(int16_t(lp & 0xFFFF), int16_t((lp >> 16) & 0xFFFF), 16);
      return 0;
    case WM_MOUSEMOVE:
      if (o.dragging) overlay_place(int16_t(lp & 0xFFFF), int16_t((lp >> 16) & 0xFFFF), 16);
      return 0;
    case WM_LBUTTONUP: o.dragging = false; return 0;
    case WM_RBUTTONDOWN:
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_DESTROY: {
      if (o.dc) {
        ReleaseDC(hwnd, o.dc);
        o.dc = nullptr;
      }
      preview_restore_layout();
      if (screen_forget(hwnd, o.wnd, o.opener)) o.pos = nullptr;
      return 0;
    }
    default: return DefWindowProc(hwnd, msg, wp, lp);
  }
}

LRESULT coverset_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProc(hwnd, msg, wp, lp); }

HWND add(HWND w, const char* cls, int id, DWORD style, const char* text = nullptr) {
  return hub_child(w, cls, id, WS_CHILD | WS_VISIBLE | style, text);
}

}  // namespace

int pictureset_frame_limit_of(int code) {
  const bool ntsc = sys_param[5] == 1;
  int byte = 36, built_in = ntsc ? 30 : 25;
  if (code == 3) byte = 38, built_in = ntsc ? 15 : 12;
  if (code == 6 || code == 7) byte = 40, built_in = ntsc ? 7 : 6;
  const int v = sysinfo[byte + (ntsc ? 1 : 0)];
  return v ? v : built_in;
}

// Both ways round to the nearest, so that a place scaled to the screen and
// back is the place it was (truncating both ways moved an untouched time
// text one frame pixel left on every SAVE of a VGA recorder).
namespace {
int32_t scaled(int32_t v, int mul, int div) { return int32_t((int64_t(v) * mul + div / 2) / div); }
}  // namespace

void pictureset_to_screen(int32_t* x, int32_t* y) {
  if (tv_screen()) return;
  *x = scaled(*x, live_w(), 720);
  *y = scaled(*y, live_h(), frame_h());
}

void pictureset_to_frame(int32_t* x, int32_t* y) {
  if (tv_screen()) return;
  *x = scaled(*x, 720, live_w());
  *y = scaled(*y, frame_h(), live_h());
}

void pictureset_register() {
  screen_register_class("PICTURESET", pictureset_proc, 4);
  screen_register_class("COVERSET", coverset_proc, 12);
  screen_register_class("OSDOVERLAY", osdoverlay_proc, 4);
}

HWND pictureset_create(HWND hub) {
  PictureSet& p = P();
  if (p.wnd) return p.wnd;
  p = PictureSet{};
  p.hub = hub;
  p.rec[0] = screen_record_t{kEncode, sizeof p.enc, true, p.enc};
  p.screen.records = p.rec;
  p.screen.count = 1;
  p.screen.on_loaded = on_loaded;
  p.screen.reboot_result = true;
  p.screen.keep_last_code = true;
  HWND w = screen_open(hub, "PICTURESET", kWindowId);
  if (!w) return nullptr;
  p.wnd = w;
  const auto m = [&](int i) { return message_text(i); };
  add(w, "STATIC", 200, SS_TEXT, m(43));
  HWND ch = add(w, "COMBOBOX", kChannelList, CBS_NOTIFY | WS_VSCROLL);
  SendMessage(ch, CB_ADDSTRING, 0, LPARAM(m(29)));
  for (int c = 0; c < 8; ++c) SendMessage(ch, CB_ADDSTRING, 0, LPARAM(m(44 + c)));
  SendMessage(ch, CB_SETCURSEL, 1, 0);
  add(w, "STATIC", 202, SS_TEXT);
  HWND type = add(w, "COMBOBOX", kType, 0);
  SendMessage(type, CB_ADDSTRING, 0, LPARAM(m(106)));
  SendMessage(type, CB_ADDSTRING, 0, LPARAM(m(107)));
  add(w, "STATIC", 204, SS_TEXT);
  HWND size = add(w, "COMBOBOX", kSize, CBS_NOTIFY);
  const auto size_item = [&](const char* t, int code) {
    const LRESULT i = SendMessage(size, CB_ADDSTRING, 0, LPARAM(t));
    SendMessage(size, CB_SETITEMDATA, WPARAM(i), LPARAM(code));
  };
  const uint16_t sizes = uint16_t(sysinfo[32] | (sysinfo[33] << 8));
  if (sizes == 0) {
    size_item("CIF", 1), size_item("HALF D1", 3), size_item("D1", 7);
  } else {
    if (sizes & 0x02) size_item("CIF", 1);
    if (sizes & 0x08) size_item("HALF D1", 3);
    if (sizes & 0x40)
      size_item("D1", 6);
    else if (sizes & 0x80)
      size_item("D1", 7);
  }
  add(w, "STATIC", 206, SS_TEXT);
  HWND stream = add(w, "COMBOBOX", kStream, 0);
  SendMessage(stream, CB_ADDSTRING, 0, LPARAM(m(108)));
  SendMessage(stream, CB_ADDSTRING, 0, LPARAM(m(109)));
  add(w, "STATIC", 208, SS_TEXT);
  HWND quality = add(w, "COMBOBOX", kQuality, WS_VSCROLL);
  for (int i = 110; i <= 115; ++i) SendMessage(quality, CB_ADDSTRING, 0, LPARAM(m(i)));
  add(w, "STATIC", 210, SS_TEXT);
  HWND rate = add(w, "COMBOBOX", kRate, WS_VSCROLL);
  for (const char* t : {"64Kbps", "128Kbps", "256Kbps", "384Kbps", "512Kbps", "768Kbps"})
    SendMessage(rate, CB_ADDSTRING, 0, LPARAM(t));
  add(w, "STATIC", 214, SS_TEXT);
  HWND frames = add(w, "EDIT", kFrames, WS_BORDER | ES_NUMBER);
  SendMessage(frames, EM_SETRANGE, 1, sys_param[5] == 1 ? 30 : 25);
  add(w, "BUTTON", kTimeShow, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  add(w, "BUTTON", kTimeSetup, WS_BORDER | BS_TEXTCENTER, m(4));
  add(w, "BUTTON", kTitleShow, BS_AUTOCHECKBOX | BS_TEXTLEFT);
  add(w, "BUTTON", kTitleSetup, WS_BORDER | BS_TEXTCENTER, m(4));
  add(w, "STATIC", 222, SS_TEXT, m(100));
  for (int c = 0; c < 8; ++c) add(w, "BUTTON", kCopyFirst + c, WS_BORDER | BS_AUTOTOGGLE | BS_TEXTCENTER);
  add(w, "BUTTON", kSave, WS_BORDER | BS_TEXTCENTER, m(6));
  add(w, "BUTTON", kExit, WS_BORDER | BS_TEXTCENTER, m(7));
  screen_set_grid(w, &p.grid, item(kSave), 10, kGrid);
  screen_get(&p.screen, 0, 0);
  return w;
}

HWND pictureset_window() { return P().wnd; }

HWND osdoverlay_create(HWND opener, int channel, int32_t* pos, const char* text) {
  Overlay& o = O();
  if (o.wnd || !pos) return nullptr;
  dlg_block(opener);
  o.opener = opener;
  o.channel = std::clamp(channel, 0, 7);
  o.pos = pos;
  std::snprintf(o.text, sizeof o.text, "%s", text ? text : "");
  // The device shows the title's characters, of the time the date and time.
  o.cells = int(std::strlen(o.text));
  if (pos == P().time_pos) o.cells = std::min(o.cells, clock_overlay_chars());
  o.max_x = live_w() - 16;
  o.max_y = live_h() - 16;
  o.dragging = false;
  preview_save_layout();
  preview_show_full(channel);
  HWND w = CreateWindowEx(0, "OSDOVERLAY", "", WS_VISIBLE, scr_rect.left, scr_rect.top, live_w(), live_h(), nullptr,
                          kOverlayId, nullptr, nullptr);
  if (!w) {
    preview_restore_layout();
    o.opener = nullptr;
    o.pos = nullptr;
    dlg_unblock(opener);
    return nullptr;
  }
  o.wnd = w;
  o.dc = GetDC(w);
  if (o.dc) {
    if (menu_font) SelectObject(o.dc, menu_font);
    SetTextColor(o.dc, GetSysColor(9));
    SetBkColor(o.dc, GetSysColor(1));
    SIZE sz{0, 0};
    GetTextExtentPoint(o.dc, o.text, int(std::strlen(o.text)), &sz);
    o.text_w = sz.cx, o.text_h = sz.cy;
  }
  ShowWindow(w, SW_SHOW);
  SetFocus(w);
  return w;
}

HWND osdoverlay_window() { return O().wnd; }

std::string pictureset_json() {
  PictureSet& p = P();
  const screen_t& s = p.screen;
  int owed = 0, late = 0;
  for (const batch_wait_t& w : s.waits) ++(w.late ? late : owed);
  // Where the open overlay editor draws its text.
  const POINT shown = O().pos ? overlay_shown_at(O().pos[0], O().pos[1]) : POINT{0, 0};
  char b[560];
  std::snprintf(b, sizeof b,
                "{\"hwnd\":%lu,\"channel\":%d,\"loaded\":%d,\"gets_owed\":%d,\"enc\":\"%02x%02x%02x%02x%02x%02x%02x%02x\","
                "\"time\":[%d,%d],\"title\":[%d,%d],\"sets\":%d,\"osd_sets\":%d,\"results\":%d,\"last_result\":%d,"
                "\"owed\":%d,\"late\":%d,\"overlay\":%lu,\"shown\":[%d,%d]}",
                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p.wnd)), p.channel, loaded() ? 1 : 0,
                s.load[0].outstanding, p.enc[0], p.enc[1], p.enc[2], p.enc[3], p.enc[4], p.enc[5], p.enc[6], p.enc[7],
                p.time_pos[0], p.time_pos[1], p.title_pos[0], p.title_pos[1], p.sets_sent, p.osd_sets_sent,
                s.results, s.last_result, owed, late, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(O().wnd)),
                int(shown.x), int(shown.y));
  return b;
}

}  // namespace kiv::menu
