// The settings screens' rules: opening, gets and the load rule, the save
// batch with its deadline, the copy selection and the result box.
#include "menu/screens/kit/screen.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/winmain.h"
#include "winsys/winsys.h"
#include "menu/screens/kit/kit_internal.h"

namespace kiv::menu {

using namespace winsys;

namespace {

std::vector<screen_t*>& screens() {
  static std::vector<screen_t*> v;
  return v;
}

screen_t* screen_of(HWND hwnd) {
  for (screen_t* s : screens())
    if (s->hwnd == hwnd) return s;
  return nullptr;
}

int record_of(const screen_t* s, uint32_t tag) {
  for (int r = 0; r < s->count; ++r)
    if (s->records[r].tag == tag) return r;
  return -1;
}

void result_box(screen_t* s, int msg) {
  s->last_result = msg;
  msgbox_message(s->hwnd, msg);
}

// The batch is not waited for any more: the replies it still owes are read
// away when they come.
void batch_end(screen_t* s) {
  s->batch_active = false;
  for (batch_wait_t& w : s->waits) w.late = true;
}

// The batch's deadline passed: the failure shows.
void batch_timeout(HWND hwnd) {
  screen_t* s = screen_of(hwnd);
  if (!s) {
    msgbox_message(hwnd, kMsgSaveFailure);
    return;
  }
  batch_end(s);
  result_box(s, kMsgSaveFailure);
}

// The owed set a reply answers: the first with its command, channel and
// param. A module answers its commands in order, so the owed sets of the
// same module sent before that one were answered already or never will
// be: they are given up (a set of the waiting batch among them fails the
// batch). -1 when the reply answers no owed set.
int take_wait(screen_t* s, const proto::net_cmd_head_t& head) {
  auto& w = s->waits;
  size_t i = 0;
  while (i < w.size() && !(w[i].tag == head.cmdTag && w[i].channel == head.channel && w[i].param == head.param)) ++i;
  if (i == w.size()) return -1;
  const batch_wait_t found = w[i];
  size_t kept = 0;
  for (size_t j = 0; j < i; ++j) {
    if ((w[j].tag >> 16) != (found.tag >> 16)) {
      w[kept++] = w[j];
    } else if (!w[j].late) {
      s->batch_lost = true;
    }
  }
  w.erase(w.begin() + long(kept), w.begin() + long(i) + 1);
  return found.late ? 0 : 1;
}

// A reply to a set of the waiting batch: a param-1 code is kept; the
// param-2 reply ends the batch (anything still owed is read away) and
// shows the result box. The kept code decides, else the param-2 reply's;
// a reply the batch lost fails it.
void batch_reply(screen_t* s, const proto::net_cmd_head_t& head) {
  if (head.param != 2) {
    if (head.cmdReturnCode != 0 && (s->kept_code == 0 || s->keep_last_code)) s->kept_code = head.cmdReturnCode;
    return;
  }
  batch_end(s);
  dlg_clear_busy(s->hwnd);
  int msg = kMsgSaveFailure;
  if (s->kept_code == 0 && !s->batch_lost && head.cmdReturnCode == 0)
    msg = kMsgSaveSuccess;
  else if (s->kept_code == kReturnNeedReboot && s->reboot_result)
    msg = kMsgSaveReboot;
  ++s->results;
  result_box(s, msg);
}

}  // namespace

HWND screen_open(HWND parent, const char* cls, int window_id, const char* caption) {
  dlg_block(parent);
  win_rect_t rc{0, 0, 0, 0};
  if (!lang_window_place(cur_lang_desc, window_id, &rc)) {
    dlg_unblock(parent);
    return nullptr;
  }
  const char* title = caption ? caption : cur_lang_desc->captions[window_id];
  HWND w = CreateWindowEx(0, cls, title ? title : "", 0x00CF0000, rc.x, rc.y, rc.width, rc.height, nullptr,
                          window_id, nullptr, nullptr);
  if (!w) {
    dlg_unblock(parent);
    return nullptr;
  }
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  ShowWindow(w, SW_SHOW);
  return w;
}

void screen_set_grid(HWND screen, focus_grid_t* grid, HWND home, uint16_t rows, const uint16_t* ids) {
  grid->home = home;
  grid->rows = rows;
  grid->ids = ids;
  focus_grid_sync(grid);
  if (home) SetFocus(home);
  kit_track_dialog(screen, grid);
}

void screen_attach(screen_t* s, HWND hwnd) {
  s->hwnd = hwnd;
  for (int r = 0; r < kScreenMaxRecords; ++r) s->load[r] = screen_load_t{};
  s->batch_active = false;
  s->waits.clear();
  s->kept_code = 0;
  s->batch_lost = false;
  s->last_result = -1;
  s->results = 0;
  s->load_failures = 0;
  if (std::find(screens().begin(), screens().end(), s) == screens().end()) screens().push_back(s);
  set_cur_dialog(hwnd);
  kit_track_dialog(hwnd, nullptr);
}

void screen_detach(screen_t* s, HWND parent) {
  if (get_cur_dialog() == s->hwnd) clear_cur_dialog(0);
  dlg_close_popups(s->hwnd, 0);
  dlg_clear_busy(s->hwnd);
  kit_untrack_dialog(s->hwnd);
  screens().erase(std::remove(screens().begin(), screens().end(), s), screens().end());
  s->hwnd = nullptr;
  dlg_unblock(parent);
}

int screen_get(screen_t* s, int r, uint16_t channel) {
  if (r < 0 || r >= s->count || r >= kScreenMaxRecords) return -1;
  const screen_record_t& rec = s->records[r];
  const uint16_t ch = rec.per_channel ? channel : 0;
  screen_load_t& l = s->load[r];
  l.loaded = false;
  l.failed = false;
  l.channel = ch;
  if (req_send(rec.tag, 1, ch) != 0) return -1;
  ++l.outstanding;
  return 0;
}

void screen_get_all(screen_t* s, uint16_t channel) {
  for (int r = 0; r < s->count && r < kScreenMaxRecords; ++r) screen_get(s, r, channel);
}

bool screen_loaded(const screen_t* s, int r) { return r >= 0 && r < s->count && s->load[r].loaded; }

bool screen_any_loaded(const screen_t* s) {
  for (int r = 0; r < s->count && r < kScreenMaxRecords; ++r)
    if (s->load[r].loaded) return true;
  return false;
}

uint8_t screen_copy_channels(int list_entry, int shown, uint8_t copy_mask) {
  if (list_entry == 0) return 0xFF;
  uint8_t m = copy_mask;
  if (shown >= 0 && shown < 8) m |= uint8_t(1u << shown);
  return m;
}

int screen_save(screen_t* s, uint8_t channels) {
  std::vector<batch_cmd_t> cmds;
  for (int r = 0; r < s->count && r < kScreenMaxRecords; ++r) {
    if (!s->load[r].loaded) continue;
    const screen_record_t& rec = s->records[r];
    if (!rec.per_channel) {
      cmds.push_back({rec.tag, 0, rec.buf, rec.size});
      continue;
    }
    for (uint16_t c = 0; c < 8; ++c)
      if (channels & (1u << c)) cmds.push_back({rec.tag, c, rec.buf, rec.size});
  }
  return screen_send_batch(s, cmds);
}

int screen_send_batch(screen_t* s, const std::vector<batch_cmd_t>& cmds) {
  if (cmds.empty()) return 0;
  // A batch still unanswered is not waited for any more: its replies, and
  // those of a batch that gave up, are read away when they come.
  batch_end(s);
  s->kept_code = 0;
  s->batch_lost = false;
  s->batch_active = true;
  for (size_t i = 0; i < cmds.size(); ++i) {
    const batch_cmd_t& c = cmds[i];
    const uint32_t param = i + 1 == cmds.size() ? 2 : 1;
    if (req_send(c.tag, 2, c.channel, c.body, c.size, param) != 0) {
      // The replies of what went out are read away.
      batch_end(s);
      result_box(s, kMsgSaveFailure);
      return -1;
    }
    s->waits.push_back({c.tag, c.channel, param, false});
  }
  dlg_set_busy_for(s->hwnd, kMsgSaveFailure, batch_timeout);
  return int(cmds.size());
}

LRESULT screen_on_reply(screen_t* s, const proto::net_cmd_head_t& head, LinkBody& body) {
  const int r = record_of(s, head.cmdTag);
  if (head.param != 0) {
    // A set's reply: of the waiting batch, of one that gave up (read
    // away), or of nothing asked (read away when the tag is a record's).
    const int owed = take_wait(s, head);
    if (owed < 0) return r < 0 ? -1 : 0;
    if (owed > 0) batch_reply(s, head);
    return 0;
  }
  if (r < 0) return -1;
  const screen_record_t& rec = s->records[r];
  screen_load_t& l = s->load[r];
  if (l.outstanding <= 0) return 0;  // nothing asked: read away
  --l.outstanding;
  // Only the reply to the newest get counts; an older one is read away.
  if (l.outstanding > 0 || head.channel != l.channel) return 0;
  if (head.cmdReturnCode != 0 || head.cbSize != rec.size) {
    l.failed = true;
    ++s->load_failures;
    msgbox_message(s->hwnd, kMsgGainFailure);
    return 0;
  }
  std::vector<uint8_t> tmp(rec.size);
  const size_t n = body.read(tmp.data(), tmp.size());
  if (n != rec.size) {
    l.failed = true;
    ++s->load_failures;
    msgbox_message(s->hwnd, kMsgGainFailure);
    return 0;
  }
  std::copy(tmp.begin(), tmp.end(), rec.buf);
  l.loaded = true;
  if (s->on_loaded) s->on_loaded(s, r);
  return 0;
}

std::string kit_screens_json() {
  std::string out = "[";
  bool first = true;
  for (const screen_t* s : screens()) {
    int left = 0, late = 0;
    for (const batch_wait_t& w : s->waits) ++(w.late ? late : left);
    char b[256];
    std::snprintf(b, sizeof b,
                  "%s{\"hwnd\":%lu,\"batch_active\":%d,\"batch_left\":%d,\"late\":%d,\"kept_code\":%u,"
                  "\"last_result\":%d,\"results\":%d,\"load_failures\":%d,\"records\":[",
                  first ? "" : ",", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s->hwnd)),
                  s->batch_active ? 1 : 0, left, late, s->kept_code, s->last_result, s->results, s->load_failures);
    out += b;
    for (int r = 0; r < s->count && r < kScreenMaxRecords; ++r) {
      const screen_load_t& l = s->load[r];
      std::snprintf(b, sizeof b, "%s{\"tag\":%u,\"channel\":%u,\"outstanding\":%d,\"loaded\":%d,\"failed\":%d}",
                    r ? "," : "", s->records[r].tag, unsigned(l.channel), l.outstanding, l.loaded ? 1 : 0,
                    l.failed ? 1 : 0);
      out += b;
    }
    out += "]}";
    first = false;
  }
  return out + "]";
}

void kit_screens_reset() { screens().clear(); }

}  // namespace kiv::menu
