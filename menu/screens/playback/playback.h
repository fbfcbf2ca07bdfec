// Recording search and playback on the monitor (docs/menu_playback.md):
// the search dialog PLAYSEARCH that lists a day's recordings from the
// recorder's record index, the playback window AVCPLAY over the whole
// screen (one, four or nine cells of the display module's playback layout)
// and its control bar AVCBAR, which is the current dialog while the window
// is open and so receives every reply and notice of the playback module.
//
// Everything runs on the menu program's one thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "menu/core/controls/controls.h"
#include "menu/core/link/link_reader.h"
#include "protocol/module_msg.h"
#include "winsys/types.h"

namespace kiv::menu {

using winsys::HDC;
using winsys::HWND;
using winsys::RECT;

// ---- The search dialog ----------------------------------------------------------------------

// Private messages between the search dialog and its owner (the bar).
constexpr UINT WM_SEARCH_RESULT = 0x41E;    // owner to dialog: lParam the reply header
constexpr UINT WM_SEARCH_PLAYFILE = 0x428;  // dialog to owner: wParam the row, lParam the LISTBOX
constexpr UINT WM_SEARCH_PLAYTIME = 0x42D;  // dialog to owner: lParam a search_time_range_t*
constexpr UINT WM_SEARCH_CLOSED = 0x432;    // dialog to owner (posted)

constexpr int kSearchWindowId = 6;
constexpr int kSearchPageRows = 16;     // rows asked for and shown per page
constexpr int kSearchRecordSize = 24;   // one rec_slot_t
constexpr int kSearchHeadSize = 44;

// The search form that PLAYSEARCH and BAKSEARCH show, each at its own ids:
// every control's id is the date field's id plus its offset here; the six
// labels stand at the date field's id - 1, + 1, ... + 9.
constexpr int SF_START = 2, SF_END = 4, SF_MODE = 6, SF_RECTYPE = 8, SF_CHANNEL = 10,  // eight boxes
    SF_SEARCH = 18, SF_LIST = 19, SF_PREV = 20, SF_PAGE = 21, SF_NEXT = 22, SF_ACTION = 23, SF_EXIT = 24;
constexpr int kSearchGridIds = 29;
// The form's focus grid (ten rows, each ended by 0xFFFF) at date field `date`.
constexpr std::array<uint16_t, kSearchGridIds> search_form_grid(int date) {
  constexpr uint16_t end = 0xFFFF;
  const auto id = [date](int offset) { return uint16_t(date + offset); };
  return {id(0),          end,
          id(SF_START),   end,
          id(SF_END),     end,
          id(SF_MODE),    end,
          id(SF_RECTYPE), end,
          id(SF_CHANNEL), id(SF_CHANNEL + 1), id(SF_CHANNEL + 2), id(SF_CHANNEL + 3), end,
          id(SF_CHANNEL + 4), id(SF_CHANNEL + 5), id(SF_CHANNEL + 6), id(SF_CHANNEL + 7), end,
          id(SF_SEARCH),  end,
          id(SF_LIST),    end,
          id(SF_PREV),    id(SF_NEXT), id(SF_ACTION), id(SF_EXIT), end};
}

// Control ids of the dialog (7, 9, 11, 13, 15, channels 17-24, 25-31).
enum PlaysearchId {
  PS_DATE = 7, PS_START = PS_DATE + SF_START, PS_END = PS_DATE + SF_END, PS_PLAYTYPE = PS_DATE + SF_MODE,
  PS_RECTYPE = PS_DATE + SF_RECTYPE, PS_CHANNEL = PS_DATE + SF_CHANNEL, PS_SEARCH = PS_DATE + SF_SEARCH,
  PS_LIST = PS_DATE + SF_LIST, PS_PREV = PS_DATE + SF_PREV, PS_PAGE = PS_DATE + SF_PAGE, PS_NEXT = PS_DATE + SF_NEXT,
  PS_PLAY = PS_DATE + SF_ACTION, PS_EXIT = PS_DATE + SF_EXIT,
};

// What WM_SEARCH_PLAYTIME hands over (16 bytes).
struct search_time_range_t {
  uint32_t start = 0;
  uint32_t end = 0;
  uint32_t mask = 0;
  uint8_t type = 0;
  uint8_t reserved[3] = {};
};

// The dialog's state (one dialog exists at a time).
struct playsearch_state_t {
  HWND wnd = nullptr;
  HWND owner = nullptr;
  int play_type = 1;  // 0 FILE SELECT, 1 TIME LIMIT
  uint32_t mask = 0;  // channels 0-7
  int page_count = 0;
  int cur_page = 0;
  int outstanding = 0;  // a page request waits for its reply
  uint8_t head[kSearchHeadSize] = {};  // the last request's / reply's head
  uint8_t records[kSearchPageRows * kSearchRecordSize] = {};
  int record_count = 0;
  int replies = 0;     // WM_SEARCH_RESULT taken
  int not_found = 0;   // "MATCHING RECORD NOT FOUND!" shown
  int read_away = 0;   // records of the last reply beyond the buffer
  int64_t turn_start_us = 0;  // the last page turn's click (monotonic)
  int64_t turn_us = 0;        // from that click to its rows painted
};
const playsearch_state_t& playsearch_state();

int playsearch_register();
HWND playsearch_create(HWND owner, int all_channels);
void playsearch_show(HWND dialog, int show, int raise);
void playsearch_play(HWND dialog);
int playsearch_close(HWND dialog);
// The search dialog's time conversion: the day (year << 16 | month << 8 |
// day) and the time (hour << 16 | minute << 8 | second) by mktime of local
// time; -1 when it does not convert.
int64_t playsearch_time(uint32_t date, uint32_t time);

// Always exactly 8 characters: unit 0 a size in bytes (list rows), unit 1
// in kilobytes (totals). The number and its unit stand at the right of
// the 8, so that a size of three digits before the point keeps a blank
// cell from the list's TYPE column on its left. One static buffer,
// overwritten by the next call.
const char* format_file_size(uint32_t value, uint32_t unit);
// One row per 24-byte record, numbered from `first`; a record whose times
// do not convert is skipped but counted. The rows' item data point at
// their records.
void playsearch_add_rows(HWND list, int first, const uint8_t* records, int count);

// ---- The search form ------------------------------------------------------------------------

struct focus_grid_t;

// PLAYSEARCH and BAKSEARCH show the same form (SF_* above), each at its own
// ids.
struct search_form_t {
  int date;               // the date field's id
  int mode;               // the mode list's entry at first (0 FILE SELECT: the list enabled; 1 TIME LIMIT)
  winsys::DWORD list_style;  // the list's style
  const char* prev_set;   // the page buttons' pictures
  const char* next_set;
};
// The search dialog of class `cls` at window place `window_id` (caption of
// the tables, the menu font), or null.
HWND search_form_window(const char* cls, int window_id);
// The form's controls in `dialog`: today's date, 00:00:00 to 23:59:59,
// every record type, the channel boxes all checked when `all_channels`;
// the grid `grid` (home SEARCH, ten rows of `grid_ids`) tracked for the
// dump. The channel mask checked (0 or 0xFF).
uint32_t search_form_create(HWND dialog, const search_form_t& f, bool all_channels, focus_grid_t* grid,
                            const uint16_t* grid_ids);
// The form's day and times as start and end; false when they do not
// convert or the start is not before the end.
bool search_form_range(HWND dialog, int date, int64_t* start, int64_t* end);
// The record type chosen (255 all, 0-2).
uint8_t search_form_type(HWND dialog, int date);
// A click on channel box `id`: its bit of `mask` flipped and shown.
void search_form_toggle(HWND dialog, int date, int id, uint32_t* mask);
// The page line "cur / count".
void search_form_page_text(HWND dialog, int date, int cur, int count);
// A new search over the range (`head` filled with its request head) with
// command `tag`; the dialog busy until the reply (message 37 when none).
void search_form_send(HWND dialog, uint32_t tag, uint8_t* head, int64_t start, int64_t end, uint32_t mask,
                      uint8_t type);
// The next (1) or previous (0) page of the search in `head` with `tag`.
void search_form_turn(uint32_t tag, uint8_t* head, int next);

// ---- The playback window ---------------------------------------------------------------------

constexpr int kAvcplayWindowId = 17, kAvcpopWindowId = 18, kAvcbarWindowId = 19;

// Control ids of the bar.
enum AvcbarId {
  AB_POS = 103, AB_PLAY = 104, AB_STOP = 105, AB_SLOW = 106, AB_NORMAL = 107, AB_FAST = 108, AB_VOICE = 109,
  AB_VOLUME = 110, AB_SEARCH = 111, AB_FULL = 112, AB_QUAD = 113, AB_HIDE = 114, AB_STATUS = 115, AB_EXIT = 116,
};

struct pb_channel_t {
  uint32_t slot_id = 0;
  uint8_t type = 0;
  uint8_t location = 0;
  uint16_t reserved = 0;
  uint32_t speed = 0;  // 0-7, 4 when playback starts
  uint32_t flags = 0;  // PB_*
  uint32_t samples = 0;
};
constexpr uint32_t PB_OPENED = 0x001, PB_PLAYING = 0x004, PB_PAUSED = 0x008, PB_PICTURE = 0x100;

// The window's flags.
constexpr uint32_t AVF_RANGE = 0x01, AVF_TIME_RUN = 0x04, AVF_TIME_PAUSED = 0x08, AVF_MUTED = 0x20,
                   AVF_DRAG = 0x40;

constexpr int kPopItems = 11;

struct avcplay_t {
  HWND opener = nullptr;
  HWND wnd = nullptr, bar = nullptr, search = nullptr, popup = nullptr, tooltip = nullptr;
  HWND pos = nullptr, play = nullptr, voice = nullptr, volume_slider = nullptr, status = nullptr;
  HDC dc = nullptr;
  uint32_t flags = 0;
  uint8_t time_body[16] = {};
  uint32_t time_speed = 4;
  int sel = 0;
  int split = 3, page = 0, prev_split = 3, prev_page = 0;
  RECT cell{};
  RECT painted{};  // what AVCPLAY last painted (the bar paints under it)
  int volume = 0;
  int live_audio = -1;
  pb_channel_t ch[8];
  popmenu_item_t items[kPopItems];
  std::vector<int> boxes;  // messages shown (the tests' record)
  // The pictures the play and voice buttons show ("play"/"pause",
  // "voice"/"mute").
  const char* play_picture = "play";
  const char* voice_picture = "voice";
};
avcplay_t& avcplay();
// Set while the playback window exists.
extern int playback_open;

int avcplay_register();
void avcplay_open(HWND opener);
HWND avcplay_create(HWND opener, int mode);
void avcplay_close();
void avcplay_select_channel(int channel);
void avcplay_play_pause();
void avcplay_stop();
// -1 slower, 0 normal, 1 faster.
void avcplay_speed(int how);
void avcplay_mute_toggle();
void avcplay_change_page(int next);
void avcplay_show_status();
void avcplay_draw_cells(HDC dc, const RECT* rc);
void playback_set_volume(HWND slider, int volume);
// The status text of a speed index ("STEP" ... "8X").
const char* avcplay_speed_text(uint32_t index);

// The bar's WM_CMD_MSG: 0 taken, -1 not the playback window's.
LRESULT avcbar_on_cmd(const proto::net_cmd_head_t& head, LinkBody& body);

// ---- Start, test socket and dump --------------------------------------------------------------

// Registers the classes at start-up and fills the live view's hooks
// (avcplay_open, avcplay_is_open).
void playback_install();
// The test socket's word "playback": open | close | search (the dialog shown).
std::string playback_word(const std::vector<std::string>& args, std::string_view line);
// The dump's "playback".
std::string playback_json();
// Forgets everything (tests).
void playback_reset();

}  // namespace kiv::menu
