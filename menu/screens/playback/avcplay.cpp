// AVCPLAY, the playback window over the whole screen, and AVCBAR, its
// control bar: the display module in playback mode, file playback per cell
// and time playback of several channels in step, pause, stop, speeds,
// frame steps, seeking, volume and mute, layouts and the popup menu. The
// bar is the current dialog, so the playback module's replies and notices
// arrive at it; it owns the search dialog.
#include <cstdio>
#include <cstring>
#include <string>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/pictures/pictures.h"
#include "menu/screens/playback/playback.h"
#include "protocol/bytes.h"
#include "protocol/playback_cmd.h"
#include "protocol/rec_cmd.h"
#include "protocol/wm_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

// Nonzero while the playback window exists, which makes it the guard around the single shared
// state g_av. avcplay_create sets it before any window is made, clears it if the main window
// fails, and refuses to run while it is set; avcplay_close returns at once when it is zero and
// clears it as its last step.
int playback_open = 0;

namespace {

// Indexes into the language's messages table. kMsgStep doubles as the text for speed index 0, see
// avcplay_speed_text.
constexpr int kMsgNotFound = 37, kMsgOpenFailed = 80, kMsgNoResources = 81, kMsgPaused = 78, kMsgStep = 79;

// Both windows, the popup and the link replies work on this one object. avcplay_create resets it
// to defaults, and avcplay_close nulls the handles, so code that may run outside that span has to
// test a handle first.
avcplay_t g_av;

// The picture a bar button shows (the generated button sets "bar_NAME").
void show_picture(HWND button, const char* name) {
  if (!button) return;
  const std::string set = std::string("bar_") + name;
  // A name without a button set leaves the button's picture as it is.
  if (const button_images_t* images = menu_button_set(set.c_str())) {
    SendMessage(button, BM_SETIMAGES, WPARAM(images), 0);
    InvalidateRect(button, nullptr, FALSE);
  }
  // Play and voice are the two buttons whose picture changes after creation, so their current
  // picture name is remembered.
  if (button == g_av.play) g_av.play_picture = name;
  if (button == g_av.voice) g_av.voice_picture = name;
}

// Without a loaded language the text is empty rather than null, so callers can pass the result on
// directly.
const char* msg(int i) { return cur_lang_desc ? cur_lang_desc->messages[i] : ""; }
const char* label(int i) { return cur_lang_desc ? cur_lang_desc->labels[i] : ""; }

void send(uint32_t tag, uint16_t op, uint16_t channel, const void* body = nullptr, size_t n = 0,
          uint32_t param = 0) {
  req_send(tag, op, channel, body, n, param);
}

// Sends one 32-bit value as a four-byte little-endian body.
void send_u32(uint32_t tag, uint16_t op, uint16_t channel, uint32_t v, uint32_t param = 0) {
  uint8_t b[4];
  proto::put_le32(b, v);
  send(tag, op, channel, b, sizeof b, param);
}

void multiwin(uint32_t command, uint32_t p1, uint32_t p2, bool screen) {
  proto::wm_cmd_t c;
  c.command = command;
  c.p[0] = p1;
  c.p[1] = p2;
  if (screen) multiwin_put_screen(c, 2);
  multiwin_send(c);
}

bool time_running() { return (g_av.flags & AVF_TIME_RUN) != 0; }
// The mask keeps the index inside the eight channel records whatever sel holds.
pb_channel_t& sel() { return g_av.ch[g_av.sel & 7]; }
bool playing(const pb_channel_t& c) { return (c.flags & PB_PLAYING) != 0; }

// The picture shows what the next press will do: pass true while something runs, to offer "pause",
// and false when it is stopped or paused, to offer "play".
void play_image(bool pause) {
  show_picture(g_av.play, pause ? "pause" : "play");
}

// Message boxes belong to the search dialog while it is shown.
void box(int index) {
  g_av.boxes.push_back(index);
  HWND owner = g_av.search && IsWindowVisible(g_av.search) ? g_av.search : g_av.wnd;
  msgbox_message(owner, index);
}

// Builds the 12-byte request: location in byte 0, the channel in bytes 1 and 8, the slot id
// little-endian in bytes 4 to 7, and zero elsewhere.
void file_play_body(const pb_channel_t& c, int channel, uint8_t out[12]) {
  std::memset(out, 0, 12);
  out[0] = c.location;
  out[1] = uint8_t(channel);
  proto::put_le32(out + 4, c.slot_id);
  out[8] = uint8_t(channel);
}

// Starts the file already stored in the channel's record, so on_playfile fills the record first
// and a later play can reuse it. PB_PLAYING is set before the module answers; a failing
// DEC_PLAYBACK_PLAY reply takes it back. Speed index 4 is 1X.
void start_file(int channel) {
  pb_channel_t& c = g_av.ch[channel];
  uint8_t body[12];
  file_play_body(c, channel, body);
  send(proto::DEC_PLAYBACK_PLAY, 4, 0, body, sizeof body);
  c.speed = 4;
  c.flags |= PB_PLAYING;
}

// Sends the range kept in time_body, which on_playtime fills, so play can start the same range
// again after a stop or the end. The running flag is set ahead of the reply, and a failed reply
// clears it.
void start_time() {
  g_av.time_body[13] = 0xFF;
  send(proto::DEC_TIME_PLAYBACK_PLAY, 4, 0, g_av.time_body, sizeof g_av.time_body);
  g_av.flags |= AVF_TIME_RUN;
  g_av.time_speed = 4;
}

// Makes room for time playback: channels that play get a stop request, and all eight records
// forget their file. PB_PICTURE survives because it follows the module's channel state notices,
// not the file.
void stop_all_files() {
  for (int c = 0; c < 8; ++c) {
    if (playing(g_av.ch[c])) send(proto::DEC_PLAYBACK_STOP, 4, uint16_t(c));
    g_av.ch[c] = pb_channel_t{0, 0, 0, 0, 0, g_av.ch[c].flags & PB_PICTURE, 0};
  }
}

void repaint_cells() {
  live_calc_cell(&g_av.cell, g_av.split, g_av.page, g_av.sel, win8_order, 0);
  if (g_av.dc) avcplay_draw_cells(g_av.dc, nullptr);
}

// Split 0 shows one cell, 1 shows four and 3 shows nine; page picks which channels. The new values
// are stored before repaint_cells, which computes the cells from them.
void set_layout(int split, int page) {
  g_av.split = split;
  g_av.page = page;
  multiwin(proto::WM_SWITCH_WIN, uint32_t(split), uint32_t(page), false);
  repaint_cells();
}

// Leaving a multi-cell layout saves it and enlarges the selected channel. In the one-cell layout
// the two callers differ: keys and double clicks go back to the saved layout, while the bar button
// walks on through the channels.
void full_toggle(bool button) {
  if (g_av.split != 0) {
    g_av.prev_split = g_av.split;
    g_av.prev_page = g_av.page;
    set_layout(0, g_av.sel);
  } else if (!button) {
    set_layout(g_av.prev_split, g_av.prev_page);
  } else {
    // If the selected channel is on show, the next one follows and 7 wraps to 0, since (7 + 1) % 8
    // is 0; otherwise the selected channel is shown first.
    const int next = g_av.page == g_av.sel ? (g_av.page + 1) % 8 : g_av.sel;
    avcplay_select_channel(next);
    set_layout(0, next);
  }
}

void digit_full(int channel) {
  if (g_av.split == 0 && g_av.page == channel) return;
  avcplay_select_channel(channel);
  // The layout is saved only when leaving a multi-cell one, so going from digit to digit keeps the
  // layout that full_toggle(false) returns to.
  if (g_av.split != 0) {
    g_av.prev_split = g_av.split;
    g_av.prev_page = g_av.page;
  }
  set_layout(0, channel);
}

// Cycles one cell, four cells, nine cells and back, keeping the selected channel in view. Channel
// 6 gives 6 / 4 = 1, the page with channels 4 to 7, and 6 / 8 = 0, the single page of nine.
void split_cycle() {
  if (g_av.split == 0)
    set_layout(1, g_av.sel / 4);
  else if (g_av.split == 1)
    set_layout(3, g_av.sel / 8);
  else
    set_layout(0, g_av.sel);
}

void quad_button() {
  if (g_av.split == 1)
    set_layout(3, 0);
  else
    set_layout(1, g_av.sel / 4);
}

// The playback window is disabled so that it takes no input under the dialog; loaded_now is the
// counterpart that enables it again.
void show_search() {
  EnableWindow(g_av.wnd, FALSE);
  playsearch_show(g_av.search, 1, 1);
}

void bar_toggle() { ShowWindow(g_av.bar, IsWindowVisible(g_av.bar) ? SW_HIDE : SW_SHOW); }

// Steps one frame in the selected channel's file. A running file is paused by the first press, and
// the presses after that move it. Nothing happens during time playback, because the channel
// records are then not marked as playing.
void step(int key) {
  pb_channel_t& c = sel();
  if (!playing(c)) return;
  if (!(c.flags & PB_PAUSED)) {
    avcplay_play_pause();
    return;
  }
  send(key == 133 ? proto::DEC_PLAYBACK_STEP_NEXT : proto::DEC_PLAYBACK_STEP_PREV, 4, uint16_t(g_av.sel));
}

// Brings the menu up to date with the playback state just before it is shown, editing in place the
// item array given to the popup by avcplay_create. The indexes here are array positions and count
// the separators at 3 and 9, unlike the ids in on_popup.
void open_popup(int x, int y) {
  if (!g_av.popup) return;
  popmenu_item_t* it = g_av.items;
  // The nine-cell layout has a single page, so its two page items are grayed.
  const bool pages = g_av.split == 0 || g_av.split == 1;
  it[0].state = it[1].state = pages ? PMI_ENABLED : PMI_GRAYED;
  it[8].text = msg((g_av.flags & AVF_MUTED) ? 75 : 74);
  it[10].text = msg(IsWindowVisible(g_av.bar) ? 76 : 77);
  const pb_channel_t& c = sel();
  it[4].state = (c.flags & PB_OPENED) ? PMI_ENABLED : PMI_GRAYED;
  // The item reads as pause (70) only while the selected file is really running, and as play (69)
  // when it is stopped or paused.
  it[4].text = msg(playing(c) && !(c.flags & PB_PAUSED) ? 70 : 69);
  for (int i : {5, 6, 7}) it[i].state = playing(c) ? PMI_ENABLED : PMI_GRAYED;
  SendMessage(g_av.popup, PMM_SHOWAT, WPARAM(x), LPARAM(y));
}

// The ids number the commands without the separators: array item 4 arrives as id 3, and item 10 as
// id 8. Adding or moving an item in kItemMsg shifts these cases and the positions used in
// open_popup.
void on_popup(int id) {
  switch (id) {
    case 0: avcplay_change_page(0); break;
    case 1: avcplay_change_page(1); break;
    case 2: show_search(); break;
    case 3: avcplay_play_pause(); break;
    case 4: avcplay_stop(); break;
    case 5: avcplay_speed(1); break;
    case 6: avcplay_speed(-1); break;
    case 7: avcplay_mute_toggle(); break;
    case 8: bar_toggle(); break;
    default: break;
  }
}

void on_key(int key) {
  switch (key) {
    case 3: avcplay_close(); return;
    case 13: full_toggle(false); return;
    case 19:
      // This key pauses or resumes but starts nothing; key 250 below is the opposite and acts only
      // when nothing runs.
      if (time_running() || playing(sel())) avcplay_play_pause();
      return;
    case 22: open_popup((g_av.cell.left + g_av.cell.right) / 2, (g_av.cell.top + g_av.cell.bottom) / 2); return;
    case 24: case 119: split_cycle(); return;
    case 37: case 38: case 39: case 40:
      // With one cell there is no neighbour to move to, so left and right turn the page and up and
      // down are ignored.
      if (g_av.split == 0) {
        if (key == 37 || key == 39) avcplay_change_page(key == 39);
        return;
      }
      avcplay_select_channel(
          live_move_cell(key == 38 ? 1 : key == 40 ? 2 : key == 37 ? 4 : 8, g_av.split, g_av.page, g_av.sel,
                         win8_order));
      return;
    case 107: case 109: {
      const int v = g_av.volume + (key == 107 ? 1 : -1);
      // Volume runs from 0 to 15; a press at either end is dropped and nothing is sent.
      if (v < 0 || v > 15) return;
      g_av.volume = v;
      playback_set_volume(g_av.volume_slider, v);
      return;
    }
    case 112: avcplay_play_pause(); return;
    case 113: show_search(); return;
    case 114: avcplay_stop(); return;
    case 116: case 118:
      // On a paused file both speed keys just resume it, as avcplay_speed would ignore a paused
      // channel.
      if (playing(sel()) && (sel().flags & PB_PAUSED))
        avcplay_play_pause();
      else
        avcplay_speed(key == 118 ? 1 : -1);
      return;
    case 132: case 133: step(key); return;
    case 166: avcplay_mute_toggle(); return;
    case 250:
      if (!time_running() && !playing(sel())) avcplay_play_pause();
      return;
    default:
      // Keys 49 to 56 map to channels 0 to 7: key 51 gives channel 2.
      if (key >= 49 && key <= 56) digit_full(key - 49);
      return;
  }
}

LRESULT avcplay_proc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc) {
        RECT r = ps.rcPaint;
        if (r.right > r.left && r.bottom > r.top) {
          r.right += 1;
          r.bottom += 1;
          g_av.painted = r;
          avcplay_draw_cells(dc, &r);
        }
        EndPaint(hwnd, &ps);
      }
      return 0;
    }
    case WM_KEYDOWN: on_key(int(wp)); return 0;
    case WM_LBUTTONDOWN: {
      // The casts through int16_t keep the sign of coordinates left of or above the window.
      POINT pt{int16_t(LOWORD(lp)), int16_t(HIWORD(lp))};
      avcplay_select_channel(live_hit_cell(pt, g_av.split, g_av.page, g_av.sel, win8_order));
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      POINT pt{int16_t(LOWORD(lp)), int16_t(HIWORD(lp))};
      // In the nine-cell layout the double click must land on the selected channel's cell, so one
      // on the spare cell does not enlarge a channel.
      if (g_av.split == 3 && live_hit_cell(pt, 3, 0, -1, win8_order) != g_av.sel) return 0;
      full_toggle(false);
      return 0;
    }
    case WM_RBUTTONDOWN: {
      POINT pt{int16_t(LOWORD(lp)), int16_t(HIWORD(lp))};
      const int c = live_hit_cell(pt, g_av.split, g_av.page, -1, win8_order);
      // Nine cells hold eight channels, so a click can hit a cell without one; no menu opens
      // there.
      if (g_av.split == 3 && c < 0) return 0;
      if (c >= 0 && c != g_av.sel) avcplay_select_channel(c);
      open_popup(pt.x, pt.y);
      return 0;
    }
    case WM_COMMAND:
      if (HIWORD(wp) == PMN_SELECT) on_popup(int(LOWORD(wp)));
      return 0;
    case WM_DESTROY:
      // Undoes what avcplay_create did on entry: the display module leaves playback mode and the
      // blocked opener is released. This runs inside DestroyWindow, so g_av.opener must still be
      // valid when avcplay_close destroys the window.
      multiwin(proto::WM_MODE_SWITCH, 1, 0, true);
      if (g_av.opener) dlg_unblock(g_av.opener);
      return 0;
    case WM_CREATE: case WM_SIZE: case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ERASEBKGND: case WM_SHOWWINDOW:
    case 0xA0: case 0xA2: case 0xA4: case 0xA5: case WM_KEYUP: case WM_CHAR: case WM_MOUSEMOVE: case WM_LBUTTONUP:
    case WM_RBUTTONUP:
      return 0;
    default: return DefWindowProc(hwnd, m, wp, lp);
  }
}

// ---- The bar ----

void on_playfile(int row, HWND list) {
  if (!list) return;
  // The row's item data points to the record found by the search: slot id in the first four bytes,
  // little-endian, and two single bytes at 17 and 19. A value of -1 is the list's error result for
  // a bad row.
  const auto* r = reinterpret_cast<const uint8_t*>(SendMessage(list, LB_GETITEMDATA, WPARAM(row), 0));
  if (!r || r == reinterpret_cast<const uint8_t*>(-1)) return;
  // Stopping comes first because it reads the selected record, which is overwritten below.
  // Dropping AVF_RANGE makes the play button work on this file and no longer on an earlier time
  // range.
  avcplay_stop();
  g_av.flags &= ~AVF_RANGE;
  pb_channel_t& c = sel();
  // The new record has no PB_OPENED, which is how the first good play reply knows that it has to
  // close the search dialog.
  c = pb_channel_t{proto::get_le32(r), r[17], r[19], 0, 0, c.flags & PB_PICTURE, 0};
  start_file(g_av.sel);
}

void on_playtime(const search_time_range_t* r) {
  if (!r) return;
  // Time playback and file playback exclude each other, so whichever is active is stopped before
  // the new range starts.
  if (time_running()) {
    send(proto::DEC_TIME_PLAYBACK_STOP, 4, 0);
    g_av.flags &= ~(AVF_TIME_RUN | AVF_TIME_PAUSED);
  } else {
    stop_all_files();
  }
  // With AVF_RANGE cleared, the next good reply counts as the first for this range and closes the
  // search dialog.
  g_av.flags &= ~AVF_RANGE;
  std::memset(g_av.time_body, 0, sizeof g_av.time_body);
  // Layout of the request: start, end and channel mask as little-endian words at 0, 4 and 8, then
  // the type at 12. start_time fills byte 13.
  proto::put_le32(g_av.time_body, r->start);
  proto::put_le32(g_av.time_body + 4, r->end);
  proto::put_le32(g_av.time_body + 8, r->mask);
  g_av.time_body[12] = r->type;
  SendMessage(g_av.pos, SLM_SETPOS, 0, 0);
  avcplay_show_status();
  start_time();
}

// Hides the search dialog and gives control back to the playback window, both after a successful
// start and when the user closes the dialog. The window must be enabled before it gets the focus,
// because a disabled window does not take keys.
void loaded_now() {
  playsearch_show(g_av.search, 0, 0);
  EnableWindow(g_av.wnd, TRUE);
  // The keys go to the window again.
  SetFocus(g_av.wnd);
}

// Returns false and leaves *v untouched when fewer than four bytes are left in the body.
bool read_u32(LinkBody& body, uint32_t* v) {
  uint8_t b[4];
  if (body.read(b, 4) != 4) return false;
  *v = proto::get_le32(b);
  return true;
}

void on_bar_command(WPARAM wp) {
  const int id = int(LOWORD(wp));
  const unsigned code = HIWORD(wp);
  if (id == AB_POS) {
    // While the thumb is held, AVF_DRAG makes avcbar_on_cmd drop progress notices, which would
    // otherwise pull it away from the user.
    if (code == SLN_STARTCHANGE) g_av.flags |= AVF_DRAG;
    if (code == SLN_ENDCHANGE) {
      g_av.flags &= ~AVF_DRAG;
      if (time_running()) {
        // The seek uses a copy of the range with its start replaced by the thumb position.
        // time_body keeps the original start, so playing the range again begins at its beginning.
        uint8_t body[16];
        std::memcpy(body, g_av.time_body, sizeof body);
        proto::put_le32(body, uint32_t(SendMessage(g_av.pos, SLM_GETPOS, 0, 0)));
        send(proto::DEC_TIME_PLAYBACK_GOTO, 4, 0, body, sizeof body);
      } else if (playing(sel())) {
        // For a file the positions were already sent during the drag by the WM_HSCROLL case; this
        // request, with operation 8 and no body, marks the end of it.
        send(proto::DEC_PLAYBACK_GOTO, 8, uint16_t(g_av.sel));
      }
    }
    return;
  }
  if (code == BN_HOVER && id >= AB_PLAY && id <= AB_EXIT) {
    RECT r;
    GetWindowRect(GetDlgItem(g_av.bar, id), &r);
    POINT pt{r.left, r.top};
    // The tool tip is a child of the bar, so the button's screen position is converted to bar
    // coordinates. The control ids also serve as label indexes.
    ScreenToClient(g_av.bar, &pt);
    SendMessage(g_av.tooltip, TTM_SHOWTEXT, WPARAM(label(id)), MAKELPARAM(pt.x, pt.y));
    return;
  }
  if (code == BN_LEAVE) {
    SendMessage(g_av.tooltip, TTM_SHOWTEXT, 0, 0);
    return;
  }
  if (code != BN_CLICKED) return;
  switch (id) {
    case AB_PLAY: avcplay_play_pause(); break;
    case AB_STOP: avcplay_stop(); break;
    case AB_SLOW: avcplay_speed(-1); break;
    case AB_NORMAL: avcplay_speed(0); break;
    case AB_FAST: avcplay_speed(1); break;
    case AB_VOICE: avcplay_mute_toggle(); break;
    case AB_SEARCH: show_search(); break;
    case AB_FULL: full_toggle(true); break;
    case AB_QUAD: quad_button(); break;
    case AB_HIDE: bar_toggle(); break;
    case AB_EXIT: avcplay_close(); break;
    default: break;
  }
}

// Besides its own controls, the bar receives the replies from the link and the search dialog's
// choices, and turns them into calls on the shared state.
LRESULT avcbar_proc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY:
      // The current dialog is cleared only if it is still this bar, so a dialog that has taken
      // over in the meantime keeps its place.
      if (get_cur_dialog() == hwnd) clear_cur_dialog(0);
      return 0;
    case WM_CMD_MSG:
      return avcbar_on_cmd(*reinterpret_cast<const proto::net_cmd_head_t*>(lp), *reinterpret_cast<LinkBody*>(wp));
    case WM_SEARCH_PLAYFILE: on_playfile(int(wp), reinterpret_cast<HWND>(lp)); return 0;
    case WM_SEARCH_PLAYTIME: on_playtime(reinterpret_cast<const search_time_range_t*>(lp)); return 0;
    case WM_SEARCH_CLOSED: loaded_now(); return 0;
    case WM_HSCROLL:
      if (reinterpret_cast<HWND>(lp) == g_av.pos) {
        // File playback seeks continuously as the slider moves. Time playback is left out here and
        // seeks once, on release, in on_bar_command.
        if (playing(sel()) && !time_running()) send_u32(proto::DEC_PLAYBACK_GOTO, 4, uint16_t(g_av.sel), uint32_t(wp));
      } else if (reinterpret_cast<HWND>(lp) == g_av.volume_slider) {
        g_av.volume = int(wp);
        // The slider has already moved itself, so null is passed and only the module is told.
        playback_set_volume(nullptr, g_av.volume);
      }
      return 0;
    case WM_COMMAND: on_bar_command(wp); return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc) {
        RECT r;
        GetClientRect(hwnd, &r);
        FillRect(dc, &r, GetStockObject(4));
        EndPaint(hwnd, &ps);
      }
      return 0;
    }
    case WM_SIZE: case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ERASEBKGND: case WM_SHOWWINDOW: case 0xA0:
    case 0xA2: case 0xA4: case 0xA5: case WM_CHAR: case WM_MOUSEMOVE: case WM_LBUTTONDOWN: case WM_LBUTTONUP:
    case WM_RBUTTONDOWN: case WM_RBUTTONUP:
      return 0;
    default: return DefWindowProc(hwnd, m, wp, lp);
  }
}

HWND bar_ctrl(const char* cls, int id, DWORD style) { return ctrl_create_desc(cur_lang_desc, g_av.bar, cls, id, style, nullptr); }

}  // namespace

avcplay_t& avcplay() { return g_av; }

// Index 4 is normal speed and each step doubles or halves it: 5 is "2X", 3 is "1/2X". Index 0 is
// the step text, and an index of 8 or more gives an empty string.
const char* avcplay_speed_text(uint32_t index) {
  static const char* const kTexts[8] = {nullptr, "1/8X", "1/4X", "1/2X", "1X", "2X", "4X", "8X"};
  if (index == 0) return msg(kMsgStep);
  return index < 8 ? kTexts[index] : "";
}

// Applies a reply or notice to the shared state and the bar. It returns 0 for tags it knows, even
// if nothing had to be done, and -1 for the rest. Commands were already reflected in the flags
// when sent, so the replies here mainly confirm, correct or fill in ranges.
LRESULT avcbar_on_cmd(const proto::net_cmd_head_t& h, LinkBody& body) {
  const uint32_t tag = h.cmdTag;
  if (tag == proto::REC_CMD_SEARCH) {
    if (g_av.search) SendMessage(g_av.search, WM_SEARCH_RESULT, WPARAM(&body), LPARAM(&h));
    return 0;
  }
  switch (tag) {
    case proto::DEC_PLAYBACK_PLAY: case proto::DEC_PLAYBACK_END: case proto::DEC_PLAYBACK_PROGRESS:
    case proto::DEC_PLAYBACK_CHANNEL_STATE: case proto::DEC_PLAYBACK_STOP: case proto::DEC_PLAYBACK_PAUSE:
    case proto::DEC_PLAYBACK_GOTO: case proto::DEC_PLAYBACK_AUDIO_CHANNEL:
      // They index the eight channel records: a channel above 7 is read away.
      if (h.channel > 7) return 0;
      break;
    default: break;
  }
  // Tags outside the list above may carry any channel number, so the mask keeps the reference
  // below within the array.
  const int ch = h.channel & 7;
  pb_channel_t& c = g_av.ch[ch];
  const bool selected = ch == g_av.sel;
  switch (tag) {
    case proto::DEC_PLAYBACK_PLAY: {
      if (h.cmdReturnCode != 0) {
        if (h.cmdReturnCode == proto::DEC_ERROR_REFUSED) box(kMsgOpenFailed);
        if (h.cmdReturnCode == proto::DEC_ERROR_TOO_MANY) box(kMsgNoResources);
        // Takes back the PB_PLAYING set by start_file along with the opened mark, so play does not
        // retry a file that failed.
        c.flags = c.flags & PB_PICTURE;
        return 0;
      }
      uint32_t n = 0;
      if (!read_u32(body, &n)) return 0;
      c.samples = n;
      // Stop leaves PB_OPENED set, so replaying the same file does not touch the dialog or the
      // focus again.
      if (!(c.flags & PB_OPENED)) {
        loaded_now();
        c.flags |= PB_OPENED;
      }
      if (selected) {
        avcplay_show_status();
        // Positions count from zero: 100 samples give the range 0 to 99, and an empty file gives 0
        // to 0 instead of wrapping below zero.
        SendMessage(g_av.pos, SLM_SETRANGE, 0, LPARAM(n > 0 ? n - 1 : 0));
        play_image(true);
      }
      return 0;
    }
    case proto::DEC_TIME_PLAYBACK_PLAY: {
      uint8_t b[16];
      // An error code and a short body are treated alike: the range is forgotten, and play will
      // not send it again.
      if (h.cmdReturnCode != 0 || body.read(b, sizeof b) != sizeof b) {
        box(kMsgNotFound);
        g_av.flags &= ~(AVF_RANGE | AVF_TIME_RUN);
        return 0;
      }
      SendMessage(g_av.pos, SLM_SETRANGE, WPARAM(proto::get_le32(b)), LPARAM(proto::get_le32(b + 4)));
      if (!(g_av.flags & AVF_RANGE)) {
        loaded_now();
        g_av.flags |= AVF_RANGE;
      }
      avcplay_show_status();
      play_image(true);
      return 0;
    }
    case proto::DEC_TIME_PLAYBACK_END:
      // AVF_RANGE stays set, so pressing play after the end starts the same range again.
      g_av.flags &= ~(AVF_TIME_RUN | AVF_TIME_PAUSED);
      [[fallthrough]];
    case proto::DEC_PLAYBACK_END: {
      pb_channel_t& e = tag == proto::DEC_PLAYBACK_END ? c : sel();
      e.flags &= ~(PB_PLAYING | PB_PAUSED);
      if (tag == proto::DEC_TIME_PLAYBACK_END || selected) {
        avcplay_show_status();
        SendMessage(g_av.pos, SLM_SETPOS, 0, 0);
        play_image(false);
      }
      return 0;
    }
    case proto::DEC_PLAYBACK_PROGRESS: case proto::DEC_TIME_PLAYBACK_TICK: {
      uint32_t v = 0;
      if (h.cmdReturnCode != 0 || !read_u32(body, &v)) return 0;
      if (g_av.flags & AVF_DRAG) return 0;
      // The slider belongs to the selected channel, so progress of other files is skipped; a time
      // tick applies to all channels in step and is always of interest.
      if (tag == proto::DEC_PLAYBACK_PROGRESS && !selected) return 0;
      SendMessage(g_av.pos, SLM_SETPOS, 0, LPARAM(v));
      return 0;
    }
    case proto::DEC_PLAYBACK_VOLUME: {
      uint32_t v = 0;
      // Moves the slider only for a successful reply with param 0 and a value in range.
      // playback_set_volume sends its own changes with param 1.
      if (h.cmdReturnCode == 0 && h.param == 0 && read_u32(body, &v) && v <= 15) {
        g_av.volume = int(v);
        SendMessage(g_av.volume_slider, SLM_SETPOS, 0, LPARAM(v));
      }
      return 0;
    }
    case proto::DEC_PLAYBACK_CHANNEL_STATE: {
      const uint32_t before = c.flags & PB_PICTURE;
      if (h.operateType == 4) c.flags |= PB_PICTURE;
      if (h.operateType == 8) c.flags &= ~PB_PICTURE;
      // Repainting is limited to a real change of the picture bit, so repeated notices do not
      // redraw the screen.
      if ((c.flags & PB_PICTURE) != before && g_av.dc) avcplay_draw_cells(g_av.dc, nullptr);
      return 0;
    }
    case proto::DEC_PLAYBACK_STOP: case proto::DEC_PLAYBACK_PAUSE: case proto::DEC_PLAYBACK_GOTO:
    case proto::DEC_TIME_PLAYBACK_STOP: case proto::DEC_TIME_PLAYBACK_PAUSE: case proto::DEC_TIME_PLAYBACK_GOTO:
    case proto::DEC_PLAYBACK_AUDIO_CHANNEL: case proto::DEC_PLAYBACK_SPEED: case proto::DEC_TIME_PLAYBACK_SPEED:
      return 0;
    default: return -1;
  }
}

// Time playback takes precedence over the selected channel; with neither running the status shows
// its own label. Call it after changing flags, speed or selection, since it reads them all.
void avcplay_show_status() {
  const char* text;
  if (time_running())
    text = (g_av.flags & AVF_TIME_PAUSED) ? msg(kMsgPaused) : avcplay_speed_text(g_av.time_speed);
  else if (!playing(sel()))
    text = label(AB_STATUS);
  else if (sel().flags & PB_PAUSED)
    text = msg(kMsgPaused);
  else
    text = avcplay_speed_text(sel().speed);
  if (g_av.status) SetWindowText(g_av.status, text);
}

// One entry for pause, resume and start, tried in order: running time playback, the selected
// channel's running file, a remembered time range, then an opened file. With none of them it does
// nothing. The same request pauses and resumes, so the local flag is flipped together with each
// request sent.
void avcplay_play_pause() {
  pb_channel_t& c = sel();
  if (time_running()) {
    send(proto::DEC_TIME_PLAYBACK_PAUSE, 4, 0);
    g_av.flags ^= AVF_TIME_PAUSED;
    play_image(!(g_av.flags & AVF_TIME_PAUSED));
    avcplay_show_status();
  } else if (playing(c)) {
    send(proto::DEC_PLAYBACK_PAUSE, 4, uint16_t(g_av.sel));
    c.flags ^= PB_PAUSED;
    play_image(!(c.flags & PB_PAUSED));
    avcplay_show_status();
  } else if (g_av.flags & AVF_RANGE) {
    start_time();
  } else if (c.flags & PB_OPENED) {
    start_file(g_av.sel);
  }
}

// Stops time playback or else the selected channel's file; files on other channels go on. The
// opened file or the time range is kept, so play can start it again.
void avcplay_stop() {
  if (time_running()) {
    // Tested before the flags are cleared: while paused the button already shows "play" and needs
    // no change.
    if (!(g_av.flags & AVF_TIME_PAUSED)) play_image(false);
    g_av.flags &= ~(AVF_TIME_RUN | AVF_TIME_PAUSED);
    send(proto::DEC_TIME_PLAYBACK_STOP, 4, 0);
  } else if (playing(sel())) {
    if (!(sel().flags & PB_PAUSED)) play_image(false);
    sel().flags &= ~(PB_PLAYING | PB_PAUSED);
    send(proto::DEC_PLAYBACK_STOP, 4, uint16_t(g_av.sel));
  }
  if (g_av.pos) SendMessage(g_av.pos, SLM_SETPOS, 0, 0);
  avcplay_show_status();
}

// A negative value slows down, a positive one speeds up, and zero returns to 1X. It works on the
// shared time speed or on the selected file's own speed, and ignores anything stopped or paused.
void avcplay_speed(int how) {
  uint32_t* index;
  uint32_t tag;
  uint16_t channel = 0;
  if (time_running()) {
    if (g_av.flags & AVF_TIME_PAUSED) return;
    index = &g_av.time_speed;
    tag = proto::DEC_TIME_PLAYBACK_SPEED;
  } else {
    pb_channel_t& c = sel();
    if (!playing(c) || (c.flags & PB_PAUSED)) return;
    index = &c.speed;
    tag = proto::DEC_PLAYBACK_SPEED;
    channel = uint16_t(g_av.sel);
  }
  uint32_t v = *index;
  if (how < 0 && v > 0) --v;
  if (how > 0 && v < 7) ++v;
  if (how == 0) v = 4;
  // At either end of the range 0 to 7, or already at normal speed, nothing changed and no request
  // is sent.
  if (v == *index) return;
  *index = v;
  send_u32(tag, 4, channel, v);
  avcplay_show_status();
}

void avcplay_mute_toggle() {
  g_av.flags ^= AVF_MUTED;
  const bool muted = (g_av.flags & AVF_MUTED) != 0;
  send(proto::DEC_PLAYBACK_MUTE, muted ? 4 : 8, 0);
  show_picture(g_av.voice, muted ? "mute" : "voice");
}

// Pass the slider when the change comes from elsewhere, as with the volume keys, or null when the
// slider itself caused it. The callers keep the volume within 0 to 15.
void playback_set_volume(HWND slider, int volume) {
  if (slider) SendMessage(slider, SLM_SETPOS, 0, LPARAM(volume));
  send_u32(proto::DEC_PLAYBACK_VOLUME, 2, 0, uint32_t(volume), 1);
}

void avcplay_select_channel(int channel) {
  if (channel < 0 || channel > 7 || channel == g_av.sel) return;
  const pb_channel_t& old = sel();
  const pb_channel_t& now = g_av.ch[channel];
  // In time playback the channels share one play button and one slider, so these change with the
  // selection only for files.
  if (!time_running()) {
    const bool old_run = playing(old) && !(old.flags & PB_PAUSED);
    const bool new_run = playing(now) && !(now.flags & PB_PAUSED);
    if (new_run && !old_run) play_image(true);
    if (!new_run && old_run) play_image(false);
    if (g_av.pos) SendMessage(g_av.pos, SLM_SETRANGE, 0, LPARAM(now.samples));
  }
  g_av.sel = channel;
  if (!time_running()) avcplay_show_status();
  if (g_av.dc) {
    // The order matters: the old frame is wiped using the old g_av.cell before that rectangle is
    // recomputed for the new channel.
    FrameRect2(g_av.dc, &g_av.cell, GetStockObject(0));
    live_calc_cell(&g_av.cell, g_av.split, g_av.page, g_av.sel, win8_order, 0);
    FrameRect2(g_av.dc, &g_av.cell, GetStockObject(13));
  } else {
    live_calc_cell(&g_av.cell, g_av.split, g_av.page, g_av.sel, win8_order, 0);
  }
  send(proto::DEC_PLAYBACK_AUDIO_CHANNEL, 4, uint16_t(channel));
}

void avcplay_change_page(int next) {
  const int pages = g_av.split == 0 ? 8 : g_av.split == 1 ? 2 : 1;
  // Adding pages - 1 steps back without a negative remainder: from page 0 of 8 it gives 7. With a
  // single page the result equals the current page and the method returns.
  const int page = (g_av.page + (next ? 1 : pages - 1)) % pages;
  if (page == g_av.page) return;
  int first = g_av.split == 0 ? page : g_av.split == 1 ? page * 4 : 0;
  // A selected channel that is on the new page stays selected; otherwise the page's first one is
  // taken, for example channel 4 on page 1 of the four-cell layout.
  const bool on_page = g_av.split == 0 ? g_av.sel == page : g_av.split == 1 ? g_av.sel / 4 == page : true;
  if (!on_page) avcplay_select_channel(first);
  set_layout(g_av.split, page);
}

// Repaints the part of the cells inside rc, or the whole screen when rc is null. The grid goes
// over the filled cells and the selection frame comes last, so neither is covered by a fill.
void avcplay_draw_cells(HDC dc, const RECT* rc) {
  if (!dc) return;
  RECT all{scr_rect.left, scr_rect.top, scr_rect.right, scr_rect.bottom};
  const RECT& paint = rc ? *rc : all;
  const int cells = g_av.split == 0 ? 1 : g_av.split == 1 ? 4 : 9;
  for (int i = 0; i < cells; ++i) {
    const int channel = g_av.split == 0 ? g_av.page : g_av.split == 1 ? g_av.page * 4 + i : i;
    RECT cell;
    // In the nine-cell layout the last cell has no channel; it is still filled, and the test on
    // channel <= 7 below keeps it from reading past the eight records.
    live_calc_cell(&cell, g_av.split, g_av.page, channel > 7 ? 8 : channel, win8_order, 0);
    RECT r;
    if (!IntersectRect(&r, &cell, &paint)) continue;
    const bool picture = channel <= 7 && (g_av.ch[channel].flags & PB_PICTURE);
    FillRect(dc, &r, GetStockObject(picture ? 12 : 2));
  }
  live_draw_grid(dc, g_av.split, paint);
  live_calc_cell(&g_av.cell, g_av.split, g_av.page, g_av.sel, win8_order, 0);
  FrameRect2(dc, &g_av.cell, GetStockObject(13));
}

// Has to run before avcplay_create, which makes its windows from these two classes by name.
int avcplay_register() {
  WNDCLASS wc;
  wc.style = 11;
  wc.hbrBackground = GetStockObject(12);
  wc.lpfnWndProc = avcplay_proc;
  wc.lpszClassName = "AVCPLAY";
  RegisterClass(&wc);
  wc.style = 3;
  wc.hbrBackground = GetStockObject(4);
  wc.lpfnWndProc = avcbar_proc;
  wc.lpszClassName = "AVCBAR";
  RegisterClass(&wc);
  return 1;
}

void avcplay_open(HWND opener) { avcplay_create(opener, 0); }

// Builds the whole screen and returns its window, or null on failure. If playback is already open,
// it returns the existing window and changes nothing. Mode 0 opens the search dialog straight
// away; other modes leave it hidden.
HWND avcplay_create(HWND opener, int mode) {
  if (playback_open || !cur_lang_desc) return g_av.wnd;
  const lang_desc_t* d = cur_lang_desc;
  // Done only after the guard above, because it would wipe the handles of an open window.
  g_av = avcplay_t{};
  g_av.opener = opener;
  if (opener) dlg_block(opener);
  // The bar's and the dialog's pictures are drawn in the normal menu palette.
  set_menu_palette(0);
  playback_open = 1;
  multiwin(proto::WM_MODE_SWITCH, 0, 3, true);
  send(proto::DEC_PLAYBACK_AUDIO_CHANNEL, 4, 0);
  live_calc_cell(&g_av.cell, 3, 0, 0, win8_order, 0);
  const int sw = scr_rect.right - scr_rect.left, sh = scr_rect.bottom - scr_rect.top;
  g_av.wnd = CreateWindowEx(0, "AVCPLAY", d->captions[kAvcplayWindowId], WS_CLIPCHILDREN, scr_rect.left,
                            scr_rect.top, sw, sh, nullptr, kAvcplayWindowId, nullptr, nullptr);
  // Without a main window the open flag and the block on the opener are undone, so the menu stays
  // usable.
  if (!g_av.wnd) {
    playback_open = 0;
    if (opener) dlg_unblock(opener);
    return nullptr;
  }
  if (menu_font) SetWindowFont(g_av.wnd, menu_font, FALSE);
  const win_rect_t br = d->win_rects[kAvcbarWindowId];
  int y = scr_off_y + br.y;
  // The vertical position comes from the language's layout and is then adjusted. On a screen 1024
  // wide with no horizontal offset both steps apply, for a net 64 pixels down.
  if (scr_off_x <= 0) y -= 16;
  if (sw == 1024) y += 80;
  g_av.bar = CreateWindowEx(0, "AVCBAR", d->captions[kAvcbarWindowId], 0x52000000, scr_off_x + br.x, y, br.width,
                            br.height, g_av.wnd, kAvcbarWindowId, nullptr, nullptr);
  if (menu_font && g_av.bar) SetWindowFont(g_av.bar, menu_font, FALSE);
  g_av.pos = bar_ctrl("SLIDER", AB_POS, 0x50000014);
  // The buttons show pictures only; their labels are the tool tips.
  constexpr DWORD kPictureButton = 0x50008080;
  g_av.play = bar_ctrl("BUTTON", AB_PLAY, kPictureButton);
  for (int id : {AB_STOP, AB_SLOW, AB_NORMAL, AB_FAST, AB_SEARCH, AB_FULL, AB_HIDE, AB_EXIT})
    bar_ctrl("BUTTON", id, kPictureButton);
  g_av.voice = bar_ctrl("BUTTON", AB_VOICE, kPictureButton);
  g_av.volume_slider = bar_ctrl("SLIDER", AB_VOLUME, 0x50000028);
  SendMessage(g_av.volume_slider, SLM_SETRANGE, 0, 15);
  bar_ctrl("DBUTTON", AB_QUAD, kPictureButton);
  g_av.status = bar_ctrl("STATIC", AB_STATUS, 0x50002000);
  static const std::pair<int, const char*> kPictures[] = {
      {AB_PLAY, "play"},     {AB_STOP, "stop"}, {AB_SLOW, "slow"}, {AB_NORMAL, "normal"}, {AB_FAST, "fast"},
      {AB_VOICE, "voice"},   {AB_SEARCH, "search"}, {AB_FULL, "full"}, {AB_QUAD, "quad"}, {AB_HIDE, "hide"},
      {AB_EXIT, "exit"}};
  // Runs after g_av.play and g_av.voice are set, so that show_picture can recognise them and
  // remember their pictures.
  for (const auto& [id, name] : kPictures) show_picture(GetDlgItem(g_av.bar, id), name);
  g_av.tooltip = CreateWindowEx(0, "TOOLTIP", "", 0x40000000, 0, 0, 8, 8, g_av.bar, 0, nullptr, nullptr);
  ShowWindow(g_av.wnd, SW_SHOW);
  // Kept until avcplay_close for drawing outside WM_PAINT, such as the selection frame. Until it
  // exists, the drawing code tests for null.
  g_av.dc = GetDC(g_av.wnd);
  // The bar is the parent, and it is the bar's procedure that handles the dialog's play and close
  // messages.
  g_av.search = playsearch_create(g_av.bar, 1);
  win_rect_t pr{0, 0, 0, 0};
  lang_window_place(d, kAvcpopWindowId, &pr);
  g_av.popup = CreateWindowEx(0, "POPMENU", d->captions[kAvcpopWindowId], 0x80800001, pr.x, pr.y, pr.width,
                              pr.height, g_av.wnd, kAvcpopWindowId, nullptr, nullptr);
  // Message indexes for the menu items, with -1 for a separator. Separators take no number from
  // next_id, so the last item, at position 10, gets id 8.
  static const int kItemMsg[kPopItems] = {64, 65, 68, -1, 69, 71, 72, 73, 74, -1, 76};
  int next_id = 0;
  for (int i = 0; i < kPopItems; ++i) {
    popmenu_item_t& it = g_av.items[i];
    if (kItemMsg[i] < 0) {
      it = popmenu_item_t{-1, PMI_SEPARATOR, 0, nullptr, nullptr};
    } else {
      it = popmenu_item_t{next_id++, PMI_COMMAND, PMI_ENABLED, nullptr, msg(kItemMsg[i])};
    }
  }
  if (g_av.popup) SendMessage(g_av.popup, PMM_SETITEMS, kPopItems, LPARAM(g_av.items));
  send(proto::DEC_PLAYBACK_AUDIO_CHANNEL, 4, uint16_t(g_av.sel));
  // Operation 1 without a body asks for the current volume; the reply sets the slider in
  // avcbar_on_cmd.
  send(proto::DEC_PLAYBACK_VOLUME, 1, 0);
  // Live sound is switched off during playback, and its channel is remembered so that
  // avcplay_close can switch it back on. A negative value means there is none.
  g_av.live_audio = view.audio_channel;
  if (g_av.live_audio >= 0) live_audio_switch(g_av.live_audio, 0);
  avcplay_show_status();
  if (mode == 0) show_search();
  return g_av.wnd;
}

// Takes the screen down in order: stop playback, undo the mute, release the drawing context while
// its window still exists, destroy the windows, and restore live sound. A second call returns at
// once.
void avcplay_close() {
  if (!playback_open) return;
  if (time_running())
    send(proto::DEC_TIME_PLAYBACK_STOP, 4, 0);
  else
    for (int c = 0; c < 8; ++c)
      if (playing(g_av.ch[c])) send(proto::DEC_PLAYBACK_STOP, 4, uint16_t(c));
  for (pb_channel_t& c : g_av.ch) c = pb_channel_t{0, 0, 0, 0, 0, c.flags & PB_PICTURE, 0};
  if (g_av.flags & AVF_MUTED) {
    // Mute is a setting of the module, so it is lifted here, and the next opening starts with the
    // flag clear and the sound on.
    send(proto::DEC_PLAYBACK_MUTE, 8, 0);
    show_picture(g_av.voice, "voice");
  }
  g_av.flags &= ~(AVF_RANGE | AVF_MUTED);
  if (g_av.dc) ReleaseDC(g_av.wnd, g_av.dc);
  g_av.dc = nullptr;
  if (g_av.search) DestroyWindow(g_av.search);
  if (g_av.popup) DestroyWindow(g_av.popup);
  g_av.search = g_av.popup = nullptr;
  // The shared handle is cleared before the window is destroyed, so code that runs during the
  // destruction does not find a window on its way out.
  HWND w = g_av.wnd;
  g_av.wnd = nullptr;
  if (w) DestroyWindow(w);
  // The bar and its controls are children of the main window and went with it, so only their
  // handles are cleared.
  g_av.bar = g_av.pos = g_av.play = g_av.voice = g_av.volume_slider = g_av.status = g_av.tooltip = nullptr;
  if (g_av.live_audio >= 0) live_audio_switch(g_av.live_audio, 1);
  playback_open = 0;
}

}  // namespace kiv::menu
