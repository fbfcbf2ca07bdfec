/*
 * Lays out live and playback pictures on the recorder's screen and carries out the window commands
 * that change the layout. Commands come as router messages or as requests over a socket pair from
 * the playback engine; both reach wm_command_proc, which takes the lock, checks the parameters,
 * applies waiting decoder changes and calls run_command. The layout record decides which device
 * calls are made, so it must follow what was sent to the display. A layout switch that arrives by
 * router in playback mode is held back until the next command or the end of the burst.
 * multiwin_layout_start must run before commands, since it opens the display and fills the record.
 */
#include "local/multiwin.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/console.h"
#include "base/unique_fd.h"
#include "board/dvr_disp.h"
#include "core/config_sections.h"
#include "core/dvr_common.h"
#include "core/module.h"
#include "core/sysvars.h"
#include "core/tools_client.h"
#include "local/fchip.h"
#include "local/fchip_type.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/module_msg.h"

namespace kiv::local {

using proto::wm_cmd_t;

namespace {

constexpr int kLiveWindows = 32;
constexpr int kPbWindows = 8;
constexpr uint8_t kNoChannel = 0xFF;
constexpr size_t kRouterBuffer = 1460;  // header, a body of at most 1427 bytes, a zero byte
constexpr int kScriptTimeoutMs = 2000;
constexpr int kLcdTimeoutMs = 5000;

// on belongs to the window, while Layout::displayed belongs to the channel; a window without a
// channel can be on with nothing displayed.
struct LiveWin {
  bool on = false;
  uint8_t channel = kNoChannel;
  uint32_t attr = 0;
};

// active means the window has claimed its channel, which keeps the live picture off it; started
// means the display accepted the decoder's start, and only then are move and stop sent.
struct PbWin {
  bool visible = false;
  bool blank = false;
  bool active = false;
  int channel = -1;
  uint32_t value = 0;
  uint32_t size_code = 0;
  uint32_t fps = 0;
  bool started = false;
};

// A split of -1 means that no such layout is on the screen. pending_apply holds the command code
// of decoder changes not yet applied, 0 for none.
struct Layout {
  int chips = 2;
  bool pal = true;
  WinRect screen;
  bool mode_normal = true;
  int live_split = -1, live_page = -1;
  LiveWin live[kLiveWindows];
  LiveWin saved[kLiveWindows];
  bool saved_flag = false;
  bool restore_mark = false;
  uint8_t order[kLiveWindows] = {};  // the channel order set at initialisation
  bool displayed[8] = {};
  int pb_split = -1, pb_page = 0;
  uint32_t pending_apply = 0;
  bool vga = true, vga_res = true;
  PbWin pb[kPbWindows];
};

struct Multiwin {
  std::mutex lock;  // the layout: the module's thread changes it, a view reads it
  Layout L;
  // The decoder slots stay outside Layout, so that layout_init can reset the whole record without
  // losing open descriptors.
  DecSlotDev dec[kPbWindows];
  std::optional<wm_cmd_t> deferred;
  bool last_was_cmd = false;
  UniqueFd engine_end, module_end;
  std::unique_ptr<core::Module> mod;
};

Multiwin& M() {
  static Multiwin m;
  return m;
}

// These tables are indexed by split: the windows on a page, then the cells along each side of the
// grid. Split 2 has 8 windows on a 4 by 4 grid because its first window covers 3 by 3 cells.
constexpr int kWindows[6] = {1, 4, 8, 8, 16, 32};
constexpr int kCells[6] = {1, 2, 4, 3, 4, 6};
// Split 3 takes its first windows from this table, not from a multiple of its window count.
constexpr int kType3First[4] = {0, 7, 15, 23};

bool valid_split(uint32_t s) { return s <= 5; }
// The split is checked first because the page count is only meaningful for a valid one. The
// parameters are unsigned, so a -1 from a client arrives as a huge number and is refused.
bool valid_page(uint32_t split, uint32_t page) { return valid_split(split) && page < uint32_t(wm_split_pages(int(split))); }
bool valid_channel(int32_t c) { return c == -1 || (c >= 0 && c < 8); }
// Each side is checked against what is left of the screen, so that no sum of
// outside numbers can overflow.
bool valid_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
  return x >= 0 && y >= 0 && x < board::disp::kMaxScreenWidth && y < board::disp::kMaxScreenHeight && w > 0 &&
         h > 0 && w <= board::disp::kMaxScreenWidth - x && h <= board::disp::kMaxScreenHeight - y;
}

// The smallest live window worth showing: a macroblock each way.
constexpr int kMinWindowSide = 16;

// A screen rectangle (already in range) must hold the live windows of
// every layout the module lays out, down to the 32-window split; one in
// which a window would shrink below kMinWindowSide (or to nothing) is
// refused, whoever sends it.
bool holds_windows(int32_t x, int32_t y, int32_t w, int32_t h) {
  const WinRect screen{x, y, w, h};
  for (int split = 0; split <= 5; ++split) {
    for (int cell = 0; cell < wm_split_windows(split); ++cell) {
      // The 32-window split has six cells a side and decides the height: a screen 95 high gives 95
      // / 6 = 15 and is refused, 96 gives 16 and passes.
      const WinRect r = win_rect(screen, split, cell);
      if (r.w < kMinWindowSide || r.h < kMinWindowSide) return false;
    }
  }
  return true;
}

bool valid_screen(int32_t x, int32_t y, int32_t w, int32_t h) {
  return valid_rect(x, y, w, h) && holds_windows(x, y, w, h);
}

// ---- under M().lock, on the module's thread ----

bool on_page(int split, int page, int w) {
  // Without a layout no window is on a page. Split 1, page 2 starts at window 8 and so holds
  // windows 8 to 11.
  if (split < 0) return false;
  const int first = wm_page_first(split, page);
  return w >= first && w < first + wm_split_windows(split) && w < kLiveWindows;
}

WinRect live_rect(const Layout& L, int w) {
  return win_rect(L.screen, L.live_split, w - wm_page_first(L.live_split, L.live_page));
}

// The rectangle of a playback window: in playback mode its cell of the
// playback layout; in normal mode the place of the live window whose index
// is its channel.
bool pb_rect(const Layout& L, int k, WinRect& r) {
  if (!L.mode_normal) {
    if (L.pb_split < 0) return false;
    r = win_rect(L.screen, L.pb_split, k - wm_page_first(L.pb_split, L.pb_page));
    return on_page(L.pb_split, L.pb_page, k);
  }
  const int ch = L.pb[k].channel;
  if (ch < 0 || !on_page(L.live_split, L.live_page, ch)) return false;
  r = live_rect(L, ch);
  return true;
}

// Shows or hides the channel of window w. The display is called only when displayed changes for
// that channel, so showing or hiding twice is harmless; a window without a channel only has its
// flag set. The caller must set the channel, split and page first, since the rectangle is derived
// from them.
int live_window(Layout& L, int w, bool on) {
  int r = 0;
  const int ch = L.live[w].channel;
  if (ch < 8 && L.live_split >= 0) {
    if (on && !L.displayed[ch]) {
      const int cell = w - wm_page_first(L.live_split, L.live_page);
      // The row is normally the split number. In split 2 the big window takes row 2 and the small
      // ones row 4, the row of the 16-window split, whose grid is also 4 by 4.
      const int row = L.live_split == 2 ? (cell == 0 ? 2 : 4) : L.live_split;
      L.displayed[ch] = true;
      r = disp_live_set(ch, true, disp_capture_row(L.vga, L.pal, row), L.live_split == 0, live_rect(L, w), L.pal);
    } else if (!on && L.displayed[ch]) {
      r = disp_live_set(ch, false, disp_capture_row(L.vga, L.pal, 0), false, {}, L.pal);
      L.displayed[ch] = false;
    }
  }
  L.live[w].on = on;
  return r;
}

// Moves a started playback window to its place, or hides it.
void pb_place(Layout& L, int k, bool visible) {
  PbWin& p = L.pb[k];
  WinRect r;
  const bool placed = pb_rect(L, k, r);
  p.visible = visible && placed;
  // The visible flag above is recorded even when nothing is sent, as for a window whose decoder
  // has not started.
  if (!p.started || M().dec[k].fd < 0 || !placed) return;
  const int h = L.pal ? 576 : 480;
  // The source size follows from the size code: with PAL, 7 gives 720x576, 3 gives 704x288 and any
  // other code 352x288.
  const int sw = p.size_code == 7 ? 720 : p.size_code == 3 ? 704 : 352;
  const int sh = p.size_code == 7 ? h : h / 2;
  disp_dec_control(M().dec[k].fd, board::disp::kDispMove, sw, sh, int(p.fps), r, p.visible, L.pal);
}

void pb_stop(Layout& L, int k) {
  // The stop is sent only for a started window with an open decoder, but both flags are cleared in
  // any case, which frees the window for another channel.
  PbWin& p = L.pb[k];
  if (p.started && M().dec[k].fd >= 0) disp_dec_control(M().dec[k].fd, board::disp::kDispStop, 0, 0, 0, {}, false, L.pal);
  p.started = false;
  p.active = false;
}

bool shown_by_playback(const Layout& L, int ch) {
  for (const PbWin& p : L.pb)
    if (p.active && p.channel == ch) return true;
  return false;
}

void wm_switch_win(Layout& L, int split, int page) {
  con_printf("wm_switch_win, type = %d, page = %d\n", split, page);
  if (L.mode_normal) {
    if (L.live_split >= 0) {
      // The old page is hidden before the split, page and channels change, because on_page and
      // live_window find what to hide from those very values.
      for (int w = 0; w < kLiveWindows; ++w) {
        if (!on_page(L.live_split, L.live_page, w)) continue;
        for (int k = 0; k < kPbWindows; ++k)
          if (L.pb[k].active && L.pb[k].channel == L.live[w].channel) pb_place(L, k, false);
        live_window(L, w, false);
      }
    }
    L.live_split = split;
    L.live_page = page;
    // A layout switch shows the page in the channel order set at
    // initialisation, undoing swaps of the eight-window split as the menu
    // program does when it enters that split again; only a saved map (the
    // menu's preview) is put back.
    if (L.restore_mark) {
      std::copy(std::begin(L.saved), std::end(L.saved), std::begin(L.live));
      L.restore_mark = false;
    } else if (split == 2 && L.saved_flag) {
      std::copy(std::begin(L.saved), std::end(L.saved), std::begin(L.live));
    } else {
      for (int j = 0; j < kLiveWindows; ++j) L.live[j].channel = L.order[j];
    }
    for (int w = 0; w < kLiveWindows; ++w) {
      // A channel that an active playback window has claimed stays hidden, so the live picture
      // does not come up in its place.
      if (on_page(split, page, w) && !shown_by_playback(L, L.live[w].channel)) live_window(L, w, true);
    }
  } else {
    L.pb_split = split;
    L.pb_page = page;
    // In playback mode the windows are placed again from the new split and page; only active ones
    // on the page are asked to be visible.
    for (int k = 0; k < kPbWindows; ++k) pb_place(L, k, L.pb[k].active && on_page(split, page, k));
  }
  disp_apply_all();
}

void layout_init(Layout& L, bool vga, bool pal, bool vga_res) {
  // This forgets which pictures are on the display, so a caller with pictures showing must take
  // them off first.
  L = Layout{};
  L.chips = 2;
  L.pal = pal;
  L.vga = vga;
  L.vga_res = vga_res;
  L.mode_normal = true;
  L.screen = vga ? (vga_res ? WinRect{0, 0, 1024, 768} : WinRect{0, 0, 800, 600}) : WinRect{0, 0, 720, pal ? 576 : 480};
  for (int i = 0; i < kLiveWindows; ++i) {
    // On a TW2864 board the first eight windows get channels 0, 3, 2, 1, 4, 7, 6, 5; windows 8 to
    // 31 get none.
    L.order[i] = i < 8 ? uint8_t(fchip_channel_map(i)) : kNoChannel;
    L.live[i].channel = L.order[i];
  }
  // The saved map starts as a copy, so a restore without an earlier save gives the initial order.
  std::copy(std::begin(L.live), std::end(L.live), std::begin(L.saved));
}

int lcd_panel_script(Layout& L, const wm_cmd_t& c) {
  const bool to_normal = c.param(1) != 0;
  // A switch to the mode already set does nothing, not even the script; command_valid relies on
  // this when it lets such a command through unchecked.
  if (to_normal == L.mode_normal) return 0;
  core::tools_exec(to_normal ? "/tarnwell2/scripts/sharp_1.sh" : "/tarnwell2/scripts/sharp_0.sh", kScriptTimeoutMs,
                   nullptr, 0, nullptr);
  if (!L.vga) {
    core::tools_exec(to_normal ? "echo 5 > /proc/flcd200/contrast" : "echo 8 > /proc/flcd200/contrast", kLcdTimeoutMs,
                     nullptr, 0, nullptr);
    core::tools_exec(to_normal ? "echo 0 > /proc/flcd200/brightness" : "echo 18 > /proc/flcd200/brightness",
                     kLcdTimeoutMs, nullptr, 0, nullptr);
  }
  L.screen = {c.sparam(3), c.sparam(4), c.sparam(5), c.sparam(6)};
  if (to_normal) {
    // The playback windows are stopped before the live page is drawn, which also clears active;
    // otherwise shown_by_playback would keep their channels hidden.
    for (int k = 0; k < kPbWindows; ++k) pb_stop(L, k);
    L.mode_normal = true;
    const int split = L.live_split, page = L.live_page;
    L.live_split = -1;  // nothing of the live layout is on the screen now
    // Split 3, page 0 is the choice when no live layout was ever set.
    wm_switch_win(L, split < 0 ? 3 : split, split < 0 ? 0 : page);
  } else {
    // The live pictures go off while the live split is still valid; it is kept, so that the way
    // back to normal mode can show the same page.
    for (int w = 0; w < kLiveWindows; ++w)
      if (L.live[w].on) live_window(L, w, false);
    L.mode_normal = false;
    L.pb_split = int(c.param(2));
    L.pb_page = 0;
    // The first window of page 0 is 0 for every split, so window k gets channel k; in split 1 only
    // windows 0 to 3 are set and the others keep their old values.
    const int first = wm_page_first(L.pb_split, 0);
    for (int k = 0; k < kPbWindows; ++k) {
      const int i = k - first;
      if (i < 0 || i >= wm_split_windows(L.pb_split)) continue;
      PbWin& p = L.pb[k];
      p.channel = i;
      p.value = uint32_t(i);
      p.size_code = 7;
      p.blank = true;
      // The window stays inactive until WM_PLAYBACK or WM_DEC_START claims it.
      p.active = false;
    }
  }
  disp_apply_all();
  return 0;
}

// A bad command is refused before anything changes.
bool command_valid(const Layout& L, const wm_cmd_t& c) {
  // The checks here are what lets run_command use parameters as array indices without testing them
  // again; a new command that indexes with a parameter needs its own case.
  switch (c.command) {
    case proto::WM_MODE_SWITCH: {
      const bool to_normal = c.param(1) != 0;
      if (to_normal == L.mode_normal) return true;  // nothing to do
      if (!to_normal && !valid_split(c.param(2))) return false;
      return valid_screen(c.sparam(3), c.sparam(4), c.sparam(5), c.sparam(6));
    }
    case proto::WM_SWITCH_WIN: return valid_page(c.param(1), c.param(2));
    case proto::WM_SWAP: return c.param(1) < uint32_t(kLiveWindows) && c.param(2) < uint32_t(kLiveWindows);
    // Channel -1 is allowed only when playback ends; a start uses the channel as an index.
    case proto::WM_PLAYBACK: return valid_channel(c.sparam(2)) && (c.param(1) == 0 || c.sparam(2) >= 0);
    case proto::WM_SET_SCREEN: return valid_screen(c.sparam(1), c.sparam(2), c.sparam(3), c.sparam(4));
    case proto::WM_BLANK: return c.param(1) < uint32_t(kPbWindows);
    case proto::WM_ATTRIBUTE: return valid_channel(c.sparam(1));
    case proto::WM_DEC_SETUP:
    case proto::WM_DEC_STOP:
    case proto::WM_DEC_WINDOW: return c.param(1) < uint32_t(kPbWindows);
    case proto::WM_DEC_START:
      // The accepted size codes are 1, 3 and 7, and the frame rate must lie between 1 and 60.
      return c.param(1) < uint32_t(kPbWindows) && (c.param(2) == 1 || c.param(2) == 3 || c.param(2) == 7) &&
             c.param(3) >= 1 && c.param(3) <= 60;
    // A command without a case passes and run_command then answers 0.
    default: return true;
  }
}

int run_command(Layout& L, const wm_cmd_t& c) {
  Multiwin& m = M();
  switch (c.command) {
    case proto::WM_MODE_SWITCH: return lcd_panel_script(L, c);
    case proto::WM_SWITCH_WIN:
      wm_switch_win(L, int(c.param(1)), int(c.param(2)));
      return 0;
    case proto::WM_SWAP: {
      if (!L.mode_normal || L.live_split != 2) return 0;
      const int a = int(c.param(1)), b = int(c.param(2));
      // Both windows are hidden before the swap, because live_window finds the picture to take off
      // by the window's current channel.
      live_window(L, a, false);
      live_window(L, b, false);
      const uint8_t ca = L.live[a].channel, cb = L.live[b].channel;
      std::swap(L.live[a], L.live[b]);
      // pb_rect places a playback window by its channel in normal mode, so its channel number has
      // to be exchanged along with the live ones.
      for (PbWin& p : L.pb) {
        if (p.channel == ca)
          p.channel = cb;
        else if (p.channel == cb)
          p.channel = ca;
      }
      for (int w : {a, b})
        if (on_page(L.live_split, L.live_page, w) && !shown_by_playback(L, L.live[w].channel)) live_window(L, w, true);
      disp_apply_all();
      return 0;
    }
    case proto::WM_PLAYBACK: {
      const int ch = c.sparam(2);
      if (c.param(1) == 1) {
        if (!L.mode_normal) {
          con_printf("wm_playback ch=%d\n", ch);
          // In playback mode the window number is the channel number, and WM_DEC_START later does
          // the actual start.
          PbWin& p = L.pb[ch];
          p.active = true;
          p.channel = ch;
          p.value = c.param(3);
          p.size_code = c.param(4);
          return 0;
        }
        // In normal mode a window already active for this channel is used again, else the first
        // free one; the order of the two loops keeps a channel from holding two windows. With all
        // eight taken by other channels the command is ignored and answers 0.
        int k = -1;
        for (int i = 0; i < kPbWindows && k < 0; ++i)
          if (L.pb[i].channel == ch && L.pb[i].active) k = i;
        for (int i = 0; i < kPbWindows && k < 0; ++i)
          if (!L.pb[i].active) k = i;
        if (k < 0) return 0;
        PbWin& p = L.pb[k];
        p.channel = ch;
        p.active = true;
        p.value = c.param(3);
        p.size_code = c.param(4);
        p.blank = true;
        // The live picture makes way for playback, except in the big window of split 2 when
        // channel 0 is played.
        if (!(ch == 0 && L.live_split == 2)) live_window(L, ch, false);
        return 0;
      }
      if (L.mode_normal && ch >= 0 && on_page(L.live_split, L.live_page, ch)) live_window(L, ch, true);
      return 0;
    }
    case proto::WM_SET_SCREEN:
      L.screen = {c.sparam(1), c.sparam(2), c.sparam(3), c.sparam(4)};
      if (L.mode_normal) {
        // Switching to the same split and page hides and shows every window of the page, which
        // gives each its rectangle on the new screen.
        const int split = L.live_split, page = L.live_page;
        wm_switch_win(L, split < 0 ? 3 : split, split < 0 ? 0 : page);
      } else {
        wm_switch_win(L, L.pb_split < 0 ? 0 : L.pb_split, L.pb_page);
      }
      return 0;
    case proto::WM_BLANK: {
      con_printf("mode_normal=%d, blank=%d\n", L.mode_normal ? 1 : 0, int(c.param(2)));
      PbWin& p = L.pb[c.param(1)];
      // A window can be blanked only in playback mode, but the blank is lifted in either mode.
      if (c.param(2) != 0 && !L.mode_normal)
        p.blank = true;
      else if (c.param(2) == 0)
        p.blank = false;
      return 0;
    }
    case proto::WM_LIVE_MAP:
      if (c.param(1) == 1) {
        std::copy(std::begin(L.live), std::end(L.live), std::begin(L.saved));
        L.saved_flag = true;
      } else {
        L.saved_flag = false;
        // Nothing changes on the screen yet; the next wm_switch_win acts on the mark.
        L.restore_mark = true;
      }
      return 0;
    case proto::WM_ATTRIBUTE:
      for (LiveWin& w : L.live) {
        // The sign test matters: -1 cast to a byte is 0xFF, the mark of a window without a
        // channel, and would match the first empty one.
        if (c.sparam(1) >= 0 && w.channel == uint8_t(c.param(1))) {
          w.attr = c.param(2);
          return 0;
        }
      }
      return -1;
    case proto::WM_DEC_SETUP: {
      DecSlotDev& d = m.dec[c.param(1)];
      // A repeated set-up closes the slot's earlier descriptor first, which would otherwise be
      // lost when the slot is filled again.
      if (d.fd >= 0) {
        ::close(d.fd);
        d = DecSlotDev{};
      }
      return disp_dec_channel_setup(int(c.param(1)), d);
    }
    case proto::WM_DEC_START: {
      const int k = int(c.param(1));
      PbWin& p = L.pb[k];
      // A start in normal mode or for a window already started is not an error; it answers 0 and
      // changes nothing.
      if (L.mode_normal || p.started) return 0;
      if (m.dec[k].fd < 0) return -1;  // its set-up failed or never ran
      p.size_code = c.param(2);
      p.fps = c.param(3);
      const int h = L.pal ? 576 : 480;
      const int sw = p.size_code == 7 ? 720 : p.size_code == 3 ? 704 : 352;
      const int sh = p.size_code == 7 ? h : h / 2;
      WinRect r;
      const bool visible = pb_rect(L, k, r);
      // A window off the page is started hidden, with the rectangle of cell 0, so that the display
      // still gets a usable one.
      if (!visible) r = win_rect(L.screen, std::max(L.pb_split, 0), 0);
      // started is set only after this succeeds, so a refused start can be tried again.
      if (disp_dec_control(m.dec[k].fd, board::disp::kDispStart, sw, sh, int(p.fps), r, visible, L.pal) != 0) {
        con_printf("start DVR_DISP_CONTROL\n");
        return -1;
      }
      p.visible = visible;
      p.active = true;
      p.started = true;
      if (c.param(4) == 1) return disp_apply_slot(k);
      // Without the apply parameter the start waits, so that several windows can be started and
      // then applied together.
      L.pending_apply = proto::WM_DEC_START;
      return 0;
    }
    case proto::WM_DEC_STOP: {
      const int k = int(c.param(1));
      PbWin& p = L.pb[k];
      int r = 0;
      // Stopping a window that never started only clears its flags and answers 0. When the display
      // refuses the stop, the flags are cleared all the same and its error is returned.
      if (p.started) {
        if (m.dec[k].fd < 0) return -1;
        r = disp_dec_control(m.dec[k].fd, board::disp::kDispStop, 0, 0, 0, {}, false, L.pal);
        if (r == 0 && c.param(2) == 1)
          r = disp_apply_slot(k);
        else if (r == 0)
          L.pending_apply = proto::WM_DEC_STOP;
      }
      p.active = false;
      p.started = false;
      return r;
    }
    case proto::WM_DEC_WINDOW: {
      const int k = int(c.param(1));
      if (m.dec[k].fd < 0) return -1;
      WinRect r;
      if (!pb_rect(L, k, r)) r = win_rect(L.screen, std::max(L.pb_split, 0), 0);
      const int res = disp_dec_rect(m.dec[k].fd, r);
      // Only parameter 0 marks the change as waiting; with any other value nothing is applied here
      // and no mark is left.
      if (res == 0 && c.param(2) == 0) L.pending_apply = proto::WM_DEC_WINDOW;
      return res;
    }
    case proto::WM_APPLY:
      L.pending_apply = 0;
      return disp_apply_all();
    case proto::WM_OUTPUT_AUTO_DETECT: {
      con_printf("---------this is OUTPUT_AUTO_DETECT module don't set the script ");
      // Every started decoder and every live window is taken off and applied while the record
      // still knows about them; layout_init then wipes it.
      for (int k = 0; k < kPbWindows; ++k) {
        if (!L.pb[k].started) continue;
        pb_stop(L, k);
        disp_apply_slot(k);
      }
      for (int w = 0; w < kLiveWindows; ++w) {
        if (!L.live[w].on) continue;
        live_window(L, w, false);
        disp_apply_all();
      }
      // L.pal is passed by value, so the TV system survives the reset of L.
      layout_init(L, c.param(2) != 0, L.pal, c.param(1) != 0);
      con_printf("---------this is OUTPUT_AUTO_DETECT module don't set the rom script ");
      const int r = disp_resolution_set(L.vga, L.pal, L.vga_res);
      wm_switch_win(L, 3, 0);
      return r;
    }
    default: return 0;
  }
}

// Reads one request of the playback engine and answers it.
void on_engine(int fd) {
  Multiwin& m = M();
  uint8_t buf[wm_cmd_t::kSize];
  // Requests have a fixed size and are answered in order with one 4-byte result each. Unlike a
  // router command, a layout switch from the engine runs at once, even in playback mode.
  if (net::readn(fd, buf, sizeof buf) != ssize_t(sizeof buf)) {
    // The engine's end closed: nobody asks any more.
    m.mod->unwatch(fd);
    return;
  }
  const int32_t result = wm_command_proc(proto::wm_cmd_decode(buf));
  uint8_t answer[4];
  proto::put_le32(answer, uint32_t(result));
  if (net::writen(fd, answer, sizeof answer) != ssize_t(sizeof answer)) con_perror("send pb ack");
}

void run_deferred() {
  Multiwin& m = M();
  wm_cmd_t d;
  {
    // The command is copied out and the lock released before it runs, because wm_command_proc
    // takes the same mutex and would block on itself. Clearing it here makes it run once.
    std::lock_guard<std::mutex> lk(m.lock);
    if (!m.deferred) return;
    d = *m.deferred;
    m.deferred.reset();
  }
  wm_command_proc(d);
  clk::sleep_ms(100);
}

void on_router_cmd(const core::ModuleMsg& msg) {
  Multiwin& m = M();
  con_printf("recv MULTI_WIN_MODULE cmd\n");
  m.last_was_cmd = true;
  // The size is checked before decoding, since wm_cmd_decode gets only the pointer and cannot tell
  // a short body.
  if (msg.size != wm_cmd_t::kSize) {
    con_printf("multiwin: command body of %u bytes dropped\n", msg.size);
    return;
  }
  const wm_cmd_t c = proto::wm_cmd_decode(msg.body);
  {
    std::lock_guard<std::mutex> lk(m.lock);
    if (c.command == proto::WM_SWITCH_WIN && !m.L.mode_normal) {
      // There is room for one switch, so a later one in the same burst replaces it and only the
      // last layout is drawn.
      m.deferred = c;  // playback holds the screen: after the burst
      return;
    }
  }
  // The held switch came before this command, so it runs first and the order of arrival is kept.
  run_deferred();
  wm_command_proc(c);
}

// After every router message: at the end of a burst a deferred layout
// switch runs.
void after_router_message() {
  Multiwin& m = M();
  const bool was_cmd = std::exchange(m.last_was_cmd, false);
  pollfd p{m.mod->fd(), POLLIN, 0};
  // A poll with no wait only asks whether another message is already there; if so, the held switch
  // stays for that message to deal with.
  if (::poll(&p, 1, 0) > 0) return;  // more of the burst is waiting
  if (was_cmd) run_deferred();
}

}  // namespace

// An index outside 0 to 5 takes the nearest end, so -1 counts as split 0 and the tables are not
// read out of range.
int wm_split_windows(int split) { return kWindows[std::clamp(split, 0, 5)]; }
int wm_split_cells(int split) { return kCells[std::clamp(split, 0, 5)]; }
int wm_split_pages(int split) { return split == 3 ? 4 : kLiveWindows / wm_split_windows(split); }
int wm_page_first(int split, int page) {
  // Split 3, page 2 starts at 15 by the table; split 1, page 2 at 4 * 2 = 8.
  if (split == 3) return kType3First[std::clamp(page, 0, 3)];
  return wm_split_windows(split) * std::max(page, 0);
}

// Divides the screen into n by n cells with 2 pixels between columns and none between rows. On a
// 1024x768 screen at 0,0 split 3 has n = 3, w = (1024 - 6 + 2) / 3 = 340 and h = 256, so cell 4 is
// at 342,256 and the last column ends at exactly 1024.
WinRect win_rect(const WinRect& screen, int split, int cell) {
  const int n = wm_split_cells(split);
  const int W = screen.w, H = screen.h;
  const int x0 = ((W == 800 && n == 3) || (W % n == 0 && (W / n) % 2 == 0)) ? 2 : screen.x;
  // The n - 1 gaps of 2 pixels come off before dividing, and the last bit is cleared to keep the
  // width even.
  const int w = ((W - 2 * n + 2) / n) & ~1;
  const int h = H / n;
  int g = cell;
  if (split == 2) {
    // The big window covers three columns and the two gaps between them, hence the 4: at width
    // 1024, w is 254 and the window 766 wide.
    if (cell == 0) return {x0, screen.y, 3 * w + 4, 3 * h};
    g = cell <= 3 ? cell * 4 - 1 : 8 + cell;  // 1-3: right column 3, 7, 11; 4-7: bottom row 12-15
  }
  WinRect r{x0 + (g % n) * (w + 2), screen.y + (g / n) * h, w, h};
  // With the 2-pixel left margin a column can reach past the edge: split 0 at width 1024 starts at
  // 2 with w = 1024 and is cut to 1022.
  if (r.x + r.w > W) r.w = W - r.x;
  return r;
}

int wm_command_proc(const wm_cmd_t& cmd) {
  Multiwin& m = M();
  // The lock is held for the whole command, scripts included, so wm_layout does not see a
  // half-changed layout. Nothing called from here may take it again.
  std::lock_guard<std::mutex> lk(m.lock);
  Layout& L = m.L;
  con_printf("wm_command = %d\n", int(cmd.command));
  if (!command_valid(L, cmd)) {
    con_printf("wm_command %d refused: a parameter is out of range\n", int(cmd.command));
    return -1;
  }
  // Commands of the same kind gather their changes; the first of another kind applies them before
  // it runs. Three waiting WM_DEC_START followed by WM_DEC_WINDOW cause one disp_apply_all. A
  // refused command has returned above and leaves them waiting.
  if (L.pending_apply != 0 && cmd.command != proto::WM_APPLY && cmd.command != L.pending_apply) {
    con_printf("dddddddddddo_apply before cmd = %d\n", int(cmd.command));
    disp_apply_all();
    L.pending_apply = 0;
  }
  return run_command(L, cmd);
}

int multiwin_layout_start() {
  Multiwin& m = M();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  // One end goes to the engine through multiwin_engine_fd, the other is watched by the module; a
  // second start replaces the earlier pair.
  m.engine_end.reset(sv[0]);
  m.module_end.reset(sv[1]);
  m.deferred.reset();
  m.last_was_cmd = false;
  core::disp_common_open();
  proto::cfg_output_t o;
  core::cfg_get_output(&o);
  const bool vga = core::sys_out_vga.load() != 0, pal = core::sysVideoFormat.load() == 0;
  {
    std::lock_guard<std::mutex> lk(m.lock);
    layout_init(m.L, vga, pal, o.resolution != 0);
    disp_lcd_setup(vga, pal);
    if (vga) disp_resolution_set(vga, pal, m.L.vga_res);
    wm_switch_win(m.L, 3, 0);
  }
  for (int c = 0; c < 8; ++c) {
    proto::cfg_chn_color_t col;
    // A channel whose colour cannot be read from the configuration is skipped and keeps its
    // present picture settings.
    if (core::cfg_get_chn_color(c, &col) != 0) continue;
    fchip_brightness_set(c, col.brightness);
    fchip_contrast_set(c, col.contrast);
    fchip_saturation_set(c, col.saturation);
    fchip_hue_set(c, col.hue);
  }
  return 0;
}

int multiwin_module_init() {
  Multiwin& m = M();
  if (multiwin_layout_start() != 0) return -1;
  core::ModuleConfig cfg;
  cfg.id = proto::MULTI_WIN_MODULE;
  cfg.client_prefix = "/tmp/cli_multiwin";
  cfg.buffer_size = kRouterBuffer;
  cfg.thread_name = "multiwin_msg_recv";
  cfg.register_ack = "MULTI_WIN_MODULE receive register ack!\n";
  cfg.invalid_tag = "Invalid msg to rec,module id %d!\n";
  cfg.bad_body = "multi Invalid msg body len %d, cbSize = %d!\n";
  m.mod = std::make_unique<core::Module>(cfg);
  core::Module& mod = *m.mod;
  // The handlers and the watch are set before connect and start, so that the first message already
  // finds them. A failure after this point undoes nothing; multiwin_module_stop releases what was
  // opened.
  mod.on(proto::MULTIWIN_CMD, on_router_cmd);
  mod.on_other([](const core::ModuleMsg&) { M().last_was_cmd = false; });
  mod.after_message(after_router_message);
  mod.watch(m.module_end.get(), on_engine);
  if (mod.connect() != 0) return -1;
  if (mod.start() != 0) {
    con_printf("create thread pthrPtzModule error!\n");
    return -1;
  }
  return 0;
}

void multiwin_module_stop() {
  Multiwin& m = M();
  // The module is stopped first, because its handlers use the decoder slots and the socket pair
  // closed below.
  if (m.mod) m.mod->stop();
  m.mod.reset();
  for (DecSlotDev& d : m.dec) {
    if (d.fd >= 0) ::close(d.fd);
    d = DecSlotDev{};
  }
  m.engine_end.reset();
  m.module_end.reset();
  disp_close();
  core::dvr_common_close();
}

// The descriptor still belongs to this module, which closes it when it stops; the caller must not
// close it.
int multiwin_engine_fd() { return M().engine_end.get(); }

// The caller gets a copy of the slot with the same descriptor, which a new WM_DEC_SETUP or the
// module's stop closes. A slot outside 0 to 7 gives an empty one.
DecSlotDev multiwin_dec_slot(int slot) {
  if (slot < 0 || slot >= kPbWindows) return {};
  return M().dec[slot];
}

WmLayoutView wm_layout() {
  Multiwin& m = M();
  // The whole view is copied under the lock, so its fields belong to one moment and the caller can
  // read them without locking.
  std::lock_guard<std::mutex> lk(m.lock);
  const Layout& L = m.L;
  WmLayoutView v;
  v.mode_normal = L.mode_normal;
  v.live_split = L.live_split;
  v.live_page = L.live_page;
  v.pb_split = L.pb_split;
  v.pb_page = L.pb_page;
  v.screen = L.screen;
  v.vga = L.vga;
  v.vga_res = L.vga_res;
  v.pal = L.pal;
  for (int i = 0; i < kLiveWindows; ++i) {
    v.live_channel[i] = L.live[i].channel;
    v.live_on[i] = L.live[i].on;
    v.live_attr[i] = L.live[i].attr;
  }
  for (int i = 0; i < 8; ++i) v.displayed[i] = L.displayed[i];
  for (int k = 0; k < kPbWindows; ++k) {
    v.pb_channel[k] = L.pb[k].channel;
    v.pb_active[k] = L.pb[k].active;
    v.pb_started[k] = L.pb[k].started;
    v.pb_blank[k] = L.pb[k].blank;
  }
  v.pending_apply = L.pending_apply;
  v.deferred = m.deferred.has_value();
  return v;
}

}  // namespace kiv::local
