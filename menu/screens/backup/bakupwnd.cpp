// BAKUPWND: the FILE BACKUP window. It lists the recorder's backup devices
// (USB disk partitions, DVD writers), keeps the list of what to copy (up
// to 16 recording files and channel time ranges, chosen in its search
// dialog), and starts the job in the recorder's record module, showing the
// space it needs, its progress and its result. It is the current dialog
// while open, so every reply of the backup family reaches it; search
// replies go on to the search dialog.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "menu/core/lang/lang.h"
#include "menu/core/lang/texts.h"
#include "menu/core/link/link.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/backup/backup.h"
#include "menu/screens/kit/kit.h"
#include "protocol/backup.h"
#include "protocol/bytes.h"
#include "protocol/rec_cmd.h"
#include "winsys/winsys.h"

namespace kiv::menu {

using namespace winsys;

namespace {

// Indexes into the language's message table; result_message uses further ones directly.
constexpr int kMsgSelectDevice = 282, kMsgListFull = 283, kMsgNoSpace = 284, kMsgStarted = 285,
              kMsgComplete = 286, kMsgStopQuestion = 287, kMsgRemoveFailed = 291;
// Texts of the window's own beside the message table, numbered after it
// where the window counts its boxes and results.
constexpr int kExtraBase = 1000;
// Numbers from 1000 up are split again by text_of: 1000 + n shows lang_extra(n).
constexpr int kMsgStopped = kExtraBase + LANG_EXTRA_BACKUP_STOPPED, kMsgEmpty = kExtraBase + LANG_EXTRA_BACKUP_EMPTY;

// Ended by kGridEnd. g_grid keeps a pointer to this table, so it needs static storage.
constexpr uint16_t kGridIds[] = {BK_LIST, BK_DEVICES, BK_DETECT, BK_REMOVE, BK_STOP, BK_ADD, BK_CLRSEL, BK_CLRALL,
                                 BK_BACKUP, BK_EXIT, kGridEnd};

bakup_state_t g_bk;
focus_grid_t g_grid;
// True from ADD until the search dialog closes; meanwhile this window is blocked and result boxes
// open over the dialog.
bool g_search_shown = false;

HWND item(int id) { return GetDlgItem(g_bk.wnd, id); }
const char* msg(int i) { return cur_lang_desc ? cur_lang_desc->messages[i] : ""; }
// A missing language or label gives an empty text, so callers need no null check.
const char* label(int id) { return cur_lang_desc && cur_lang_desc->labels[id] ? cur_lang_desc->labels[id] : ""; }

const char* text_of(int index) { return index >= kExtraBase ? lang_extra(index - kExtraBase) : msg(index); }

// The box gets id 0, which is neither of the ids WM_MSGBOX_RESULT acts on, so closing it has no
// effect here.
void box(HWND over, int index) {
  g_bk.boxes.push_back(index);
  msgbox_create(over, 0, text_of(index), nullptr, 1);
}

// Counts the rows of the list; ranges still waiting for their size have no entry and are not
// counted.
int used_entries() {
  int n = 0;
  for (const backup_entry_t& e : g_bk.entries) n += e.kind != BK_ENTRY_FREE;
  return n;
}

// ---- Devices ----------------------------------------------------------------------------------

void clear_devices() {
  // With the count at 0, REMOVE does nothing and start_job asks for a device until a new list
  // arrives.
  g_bk.devices = 0;
  SendMessage(item(BK_DEVICES), LB_RESETCONTENT, 0, 0);
}

// The answer comes later as a message and reaches fill_devices through on_cmd.
void ask_devices() { req_send(proto::REC_CMD_BACKUP_DEV_INFO, 4, 0); }

// Writes `text` into the 64-column row at `col`.
void put(char* row, int col, const char* text) {
  // Writes no terminating zero and stops at column 64, so the spaces around the text stay and keep
  // the columns aligned.
  for (int i = 0; text[i] && col + i < 64; ++i) row[col + i] = text[i];
}

std::string device_row(const proto::backup_dev_t& d) {
  char row[65];
  std::memset(row, ' ', 64);
  row[64] = 0;
  char text[32];
  const char* fmt = d.kind == proto::BACKUP_DEV_USB       ? "USB DISK      %u"
                    : d.kind == proto::BACKUP_DEV_DVD_USB ? "USB DVDRW     %u"
                                                          : "SATA DVDRW    %u";
  std::snprintf(text, sizeof text, fmt, unsigned(d.partition));
  put(row, 0, text);
  put(row, 22, screen_mb_text(d.capacity_mb).c_str());
  const std::string free_text = screen_mb_text(d.free_mb);
  put(row, 34, free_text.c_str());
  // The row ends right after the free size: 6 characters from column 34 end it at 40. The cap at
  // 64 keeps the zero inside the buffer.
  row[34 + free_text.size() < 64 ? 34 + free_text.size() : 64] = 0;
  return row;
}

// The device list of a 0x90021 reply (or of a 0x90023 reply with code 0):
// a u32 count and its 12-byte records. The window lists 20; what comes
// beyond them is read away. A bad count or a short body lists nothing.
void fill_devices(const proto::net_cmd_head_t& h, LinkBody& body) {
  // Emptied before the return code is looked at, so a failed reply does not leave old devices on
  // show.
  if (SendMessage(item(BK_DEVICES), LB_GETCOUNT, 0, 0) > 0) SendMessage(item(BK_DEVICES), LB_RESETCONTENT, 0, 0);
  if (h.cmdReturnCode != 0) return;
  uint8_t b4[4];
  if (body.read(b4, 4) != 4) return;
  const uint32_t count = proto::get_le32(b4);
  // The product is taken in 64 bits. In 32 bits, 0x15555556 records of 12 bytes would wrap to 8,
  // and a short body would pass for a full one.
  if (count == 0 || body.left() < uint64_t(count) * proto::kBackupDevSize) return;
  const uint32_t shown = count > uint32_t(kBackupMaxDevices) ? uint32_t(kBackupMaxDevices) : count;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t rec[proto::kBackupDevSize];
    body.read(rec, sizeof rec);
    if (i >= shown) {
      ++g_bk.read_away;
      continue;
    }
    const proto::backup_dev_t d = proto::backup_dev_decode(rec);
    const LRESULT at = SendMessage(item(BK_DEVICES), LB_ADDSTRING, 0, LPARAM(device_row(d).c_str()));
    // The free megabytes go with the row for start_job's space check. The row's number is what
    // REMOVE and the job send as the device, so rows must stay in the order of the reply.
    if (at >= 0) SendMessage(item(BK_DEVICES), LB_SETITEMDATA, WPARAM(at), LPARAM(d.free_mb));
  }
  SendMessage(item(BK_DEVICES), LB_SETCURSEL, 0, 0);
  g_bk.devices = int(shown);
}

// ---- The list -----------------------------------------------------------------------------------

int free_entry() {
  // The lowest free entry is taken, so entries freed by CLRSEL are used again and their order need
  // not match the rows.
  for (int i = 0; i < kBackupEntries; ++i)
    if (g_bk.entries[i].kind == BK_ENTRY_FREE) return i;
  return -1;
}

// Ranges still waiting count as well, although they have no entry yet. That keeps the total at 16
// and leaves an entry for each size reply to come.
bool full() { return g_bk.files.size() + g_bk.ranges.size() > 15; }

// Channels count from 0 and are shown from 1. The date is that of the start; the end adds only its
// time of day.
void add_row(int entry, uint32_t start, uint32_t end, uint32_t channel, const char* type_text, const char* size) {
  const time_t s = time_t(start), e = time_t(end);
  struct tm ts{}, te{};
  localtime_r(&s, &ts);
  localtime_r(&e, &te);
  char row[96];
  std::snprintf(row, sizeof row, "%d-%02d-%02d %02u  %s %s %02d:%02d:%02d %02d:%02d:%02d", ts.tm_year + 1900,
                ts.tm_mon + 1, ts.tm_mday, unsigned(channel) + 1, type_text, size, ts.tm_hour, ts.tm_min, ts.tm_sec,
                te.tm_hour, te.tm_min, te.tm_sec);
  const LRESULT at = SendMessage(item(BK_LIST), LB_ADDSTRING, 0, LPARAM(row));
  // The row carries its entry number, so clear_selected finds the entry even after rows above it
  // were deleted.
  if (at >= 0) SendMessage(item(BK_LIST), LB_SETITEMDATA, WPARAM(at), LPARAM(entry));
}

// Removes reference `index` of `kind` and moves the later ones up.
void remove_ref(uint32_t kind, uint32_t index) {
  if (kind == BK_ENTRY_FILE) {
    if (index >= g_bk.files.size()) return;
    g_bk.files.erase(g_bk.files.begin() + long(index));
  } else {
    if (index >= g_bk.ranges.size()) return;
    // The request stays in the waiting list with id 0, because its reply will still come and has
    // to be matched and thrown away.
    for (backup_size_wait_t& w : g_bk.waits)
      if (w.range_id == g_bk.ranges[index].id) w.range_id = 0;
    g_bk.ranges.erase(g_bk.ranges.begin() + long(index));
    // Entries hold positions, so those of later ranges move down by one: if range 0 goes, an entry
    // that named range 1 now names range 0. Ranges still waiting have no entry to correct.
    for (size_t i = index; i < g_bk.ranges.size(); ++i)
      if (g_bk.ranges[i].entry >= 0) --g_bk.entries[g_bk.ranges[i].entry].index;
    return;
  }
  // The removed file's own entry still holds the old index; clear_selected resets it afterwards.
  for (backup_entry_t& e : g_bk.entries)
    if (e.kind == kind && e.index > index) --e.index;
}

void clear_selected() {
  const LRESULT row = SendMessage(item(BK_LIST), LB_GETCURSEL, 0, 0);
  if (row < 0) return;
  // Must be read before the row is deleted, since the entry number goes with it.
  const LRESULT entry = SendMessage(item(BK_LIST), LB_GETITEMDATA, WPARAM(row), 0);
  SendMessage(item(BK_LIST), LB_DELETESTRING, WPARAM(row), 0);
  if (entry >= 0 && entry < kBackupEntries) {
    backup_entry_t& e = g_bk.entries[entry];
    if (e.kind != BK_ENTRY_FREE) remove_ref(e.kind, e.index);
    e = backup_entry_t{};
  }
  bakupwnd_update_totals();
}

// Every entry goes, and with them every range, the ones still waiting for
// their size too (their replies are read away).
void clear_all() {
  // Ranges may be waiting while no row is shown, so an empty list alone is no reason to stop.
  if (used_entries() == 0 && g_bk.ranges.empty()) return;
  for (backup_size_wait_t& w : g_bk.waits) w.range_id = 0;
  g_bk.files.clear();
  g_bk.ranges.clear();
  for (backup_entry_t& e : g_bk.entries) e = backup_entry_t{};
  bakupwnd_update_totals();
  SendMessage(item(BK_LIST), LB_RESETCONTENT, 0, 0);
}

// Appends the selected rows of the search dialog's list, from `first` on. Files listed already are
// skipped without a message.
void add_files(int first, HWND list) {
  const int n = int(SendMessage(list, LB_GETCOUNT, 0, 0));
  for (int row = first < 0 ? 0 : first; row < n; ++row) {
    if (SendMessage(list, LB_GETSEL, WPARAM(row), 0) <= 0) continue;
    if (full()) {
      // Shown over the search dialog, as this window is blocked below it. The loop is left by
      // break so that the totals still take in the files added before.
      box(g_bk.search, kMsgListFull);
      break;
    }
    // The item data is the address of the row's raw record; a row without one is passed over.
    const auto* rec = reinterpret_cast<const uint8_t*>(SendMessage(list, LB_GETITEMDATA, WPARAM(row), 0));
    if (!rec) continue;
    const proto::rec_search_row_t r = proto::rec_search_row_decode(rec);
    bool listed = false;
    // A file is known by its location and slot id together; a slot id alone does not make it a
    // duplicate.
    for (const backup_file_ref_t& f : g_bk.files) listed |= f.location == r.location && f.slot_id == r.id;
    if (listed) continue;
    const int e = free_entry();
    if (e < 0) break;
    g_bk.files.push_back({r.location, r.id});
    g_bk.entries[e] = {BK_ENTRY_FILE, uint32_t(g_bk.files.size() - 1), 1, r.size};
    // The low four bits are the type, and values above 2 are shown like 0: 0x12 gives 2 and
    // message 35, 0x05 gives message 33.
    const unsigned type = r.type & 0xF;
    add_row(e, r.start, r.end, r.channel, msg(33 + (type <= 2 ? type : 0)), format_file_size(r.size, 0));
  }
  bakupwnd_update_totals();
}

// Makes one range per channel of the mask: mask 0x05 asks for channels 0 and 2. The rows appear
// later, when on_range_info gets the sizes, so the totals need no update here.
void add_time(const search_time_range_t& t) {
  for (uint32_t ch = 0; ch < 8; ++ch) {
    if (!(t.mask & (1u << ch))) continue;
    if (full()) {
      box(g_bk.search, kMsgListFull);
      return;
    }
    // Skips a range that one listed range of the channel covers in time and type: 08:00-12:00 of
    // all types covers 09:00-10:00 of alarm, but not the other way round. Ranges that merely
    // overlap are both kept.
    bool inside = false;
    for (const backup_range_t& r : g_bk.ranges)
      inside |= r.channel == ch && r.start <= t.start && r.end >= t.end && (r.type == 255 || r.type == t.type);
    if (inside) continue;
    backup_range_t r;
    r.start = t.start;
    r.end = t.end;
    r.channel = ch;
    r.type = t.type;
    // An id that stays the same, unlike the range's index, which shifts when an earlier range is
    // removed.
    r.id = g_bk.next_range_id++;
    const uint32_t index = uint32_t(g_bk.ranges.size());
    g_bk.ranges.push_back(r);
    // Noted before the request is sent. The param is the index at this moment and may be given out
    // again after a removal, so the entry also remembers the id.
    g_bk.waits.push_back({index, uint16_t(ch), r.id});
    uint8_t body[proto::kBackupRangeInfoSize];
    proto::backup_range_info_encode({r.start, r.end, r.channel, r.type}, body);
    req_send(proto::REC_CMD_BACKUP_RANGE_INFO, 4, uint16_t(ch), body, sizeof body, index);
  }
}

// A size reply: it fills the row of the oldest range waiting with that
// param and channel. A refused or short reply takes the range away; a
// reply nobody waits for is read away.
void on_range_info(const proto::net_cmd_head_t& h, LinkBody& body) {
  // The oldest match has to win. If a range with param 0 on channel 2 is removed and another is
  // added in its place, both requests look alike; the first reply then meets id 0 and is dropped,
  // the second fills the row.
  size_t w = 0;
  while (w < g_bk.waits.size() && !(g_bk.waits[w].param == h.param && g_bk.waits[w].channel == h.channel)) ++w;
  if (w == g_bk.waits.size()) {
    ++g_bk.read_away;
    return;
  }
  const uint32_t id = g_bk.waits[w].range_id;
  // Taken off the list before the reply is judged, as a refusal answers the request too.
  g_bk.waits.erase(g_bk.waits.begin() + long(w));
  size_t at = 0;
  while (at < g_bk.ranges.size() && g_bk.ranges[at].id != id) ++at;
  if (id == 0 || at == g_bk.ranges.size()) {
    ++g_bk.read_away;
    return;
  }
  uint8_t b[proto::kBackupRangeAnswerSize];
  const int e = free_entry();
  // The size must match exactly. If the check fails no row is added, and the range leaves so that
  // it no longer takes up one of the 16 places.
  if (h.cmdReturnCode != 0 || h.cbSize != sizeof b || body.read(b, sizeof b) != sizeof b || e < 0) {
    remove_ref(BK_ENTRY_RANGE, uint32_t(at));
    return;
  }
  const proto::backup_range_answer_t a = proto::backup_range_answer_decode(b);
  backup_range_t& r = g_bk.ranges[at];
  // From here on the range counts as listed and start_job puts it into the job.
  r.entry = e;
  g_bk.entries[e] = {BK_ENTRY_RANGE, uint32_t(at), a.files, a.kb};
  const char* type_text = r.type == 255 ? lang_extra(LANG_EXTRA_BACKUP_ALL) : msg(33 + (r.type <= 2 ? r.type : 0));
  add_row(e, r.start, r.end, r.channel, type_text, format_file_size(a.kb, 1));
  bakupwnd_update_totals();
}

// ---- The job ----------------------------------------------------------------------------------------

void start_job() {
  // Checks in this order: something listed, at least one file in it, a device chosen, room on it.
  // An empty list returns without a box; the other three say what is wrong.
  if (used_entries() == 0) return;
  // Entries that hold no file (a range without recordings) make no job.
  uint64_t files = 0;
  for (const backup_entry_t& e : g_bk.entries) files += e.files;
  if (files == 0) {
    box(g_bk.wnd, kMsgEmpty);
    return;
  }
  const LRESULT dev = g_bk.devices > 0 ? SendMessage(item(BK_DEVICES), LB_GETCURSEL, 0, 0) : -1;
  if (dev < 0) {
    box(g_bk.wnd, kMsgSelectDevice);
    return;
  }
  const uint32_t free_mb = uint32_t(SendMessage(item(BK_DEVICES), LB_GETITEMDATA, WPARAM(dev), 0));
  // Compared in whole megabytes, with the need rounded up by bakupwnd_required_mb.
  if (free_mb < bakupwnd_required_mb()) {
    box(g_bk.wnd, kMsgNoSpace);
    return;
  }
  // Files first in their order, then the ranges whose size came.
  std::vector<uint8_t> body(proto::kBackupStartHeadSize);
  uint16_t count = 0;
  auto put_item = [&](const proto::backup_ref_t& ref) {
    // Keeps the job within 16 items, so the count sent always matches the items in the body.
    if (count >= kBackupEntries) return;
    uint8_t b[proto::kBackupRefSize];
    proto::backup_ref_encode(ref, b);
    body.insert(body.end(), b, b + sizeof b);
    ++count;
  };
  for (const backup_file_ref_t& f : g_bk.files) put_item({proto::BACKUP_REF_FILE, {f.location, f.slot_id, 0, 0}});
  for (const backup_range_t& r : g_bk.ranges)
    if (r.entry >= 0) put_item({proto::BACKUP_REF_SELECTION, {r.start, r.end, r.channel, r.type}});
  // The head is written last into the room kept at the front, as the count is known only now.
  proto::backup_start_head_encode({uint16_t(dev), count}, body.data());
  req_send(proto::REC_CMD_BACKUP_START, 4, 0, body.data(), body.size());
  // Stays disabled until on_job_result shows a result or the user confirms STOP, so a second job
  // is not started meanwhile.
  EnableWindow(item(BK_BACKUP), FALSE);
  SetWindowText(item(BK_PROGRESS), label(BK_PROGRESS));
  g_bk.percent = -1;
  // Opened under its own id and remembered: on_job_result puts the result into this same box if it
  // is still open, and WM_MSGBOX_RESULT forgets it when the user closes it.
  g_bk.progress_box = msgbox_create(g_bk.wnd, kMsgStarted, msg(kMsgStarted), nullptr, 1);
  g_bk.boxes.push_back(kMsgStarted);
}

// Gives the message for a job's return code, in the numbering of text_of. An unknown code gives 0,
// which on_job_result takes as nothing to show.
int result_message(uint32_t code) {
  switch (code) {
    case 0: return kMsgComplete;
    case proto::REC_ERROR_BACKUP_DEV_GONE: return 288;
    case proto::REC_ERROR_BACKUP_FILE: return 289;
    // The source unreadable, the destination full or not creatable: the
    // same words as a write that failed.
    case proto::REC_ERROR_BACKUP_SOURCE: return 289;
    case proto::REC_ERROR_BACKUP_NO_SPACE: return 289;
    case proto::REC_ERROR_BACKUP_REFUSED: return 290;
    case proto::REC_ERROR_BACKUP_DVD_BURN: return 292;
    case proto::REC_ERROR_BACKUP_DVD_RECORDING: return 293;
    case proto::REC_ERROR_BACKUP_CANCELLED: return kMsgStopped;
    case proto::REC_ERROR_BACKUP_EMPTY: return kMsgEmpty;
    default: return 0;
  }
}

void on_job_result(const proto::net_cmd_head_t& h) {
  const int m = result_message(h.cmdReturnCode);
  if (m == 0) return;
  g_bk.result_msg = m;
  // The copy has changed the free space, so the devices are asked for again.
  if (h.cmdReturnCode == 0) {
    clear_devices();
    ask_devices();
  }
  g_bk.boxes.push_back(m);
  if (g_bk.progress_box && IsWindow(g_bk.progress_box)) {
    SendMessage(g_bk.progress_box, WM_MSGBOX_SETTEXT, 0, LPARAM(text_of(m)));
  } else {
    g_bk.progress_box = nullptr;
    // The user has closed the progress box, so the result gets a new one, over the search dialog
    // if that is in front.
    msgbox_create(g_search_shown ? g_bk.search : g_bk.wnd, 0, text_of(m), nullptr, 1);
  }
  EnableWindow(item(BK_BACKUP), TRUE);
}

void on_progress(const proto::net_cmd_head_t& h, LinkBody& body) {
  uint8_t b[4];
  // A report that is not exactly four bytes is dropped and the old text stays.
  if (h.cbSize != sizeof b || body.read(b, sizeof b) != sizeof b) return;
  g_bk.percent = int(proto::get_le32(b));
  char text[32];
  // A report of 42 shows as "42% OK".
  std::snprintf(text, sizeof text, "%u%% OK", proto::get_le32(b));
  SetWindowText(item(BK_PROGRESS), text);
}

// Handles the replies of the backup family by tag; -1 tells the sender of the message that the tag
// is not one of them.
LRESULT on_cmd(const proto::net_cmd_head_t& h, LinkBody& body) {
  switch (h.cmdTag) {
    case proto::REC_CMD_BACKUP_DEV_INFO: fill_devices(h, body); return 0;
    case proto::REC_CMD_BACKUP_EJECT:
      dlg_clear_busy(g_bk.wnd);
      if (h.cmdReturnCode != 0) {
        box(g_bk.wnd, kMsgRemoveFailed);
        return 0;
      }
      // fill_devices leaves the count alone when it lists nothing, so it is zeroed here first.
      g_bk.devices = 0;
      fill_devices(h, body);
      return 0;
    case proto::REC_CMD_BACKUP_RANGE_INFO: on_range_info(h, body); return 0;
    case proto::REC_CMD_BACKUP_START: on_job_result(h); return 0;
    case proto::REC_CMD_BACKUP_PROGRESS: on_progress(h, body); return 0;
    case proto::REC_CMD_BACKUP_SEARCH:
      // Sent, not posted: the dialog reads the head and the body while this call lasts.
      if (g_bk.search) SendMessage(g_bk.search, WM_SEARCH_RESULT, WPARAM(&body), LPARAM(&h));
      return 0;
    default: return -1;
  }
}

// ---- Buttons ------------------------------------------------------------------------------------------

void on_command(HWND hwnd, WPARAM wp, LPARAM lp) {
  if (HIWORD(wp) != BN_CLICKED) {
    dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp));
    return;
  }
  switch (LOWORD(wp)) {
    case BK_DETECT:
      if (g_bk.devices > 0) clear_devices();
      ask_devices();
      return;
    case BK_REMOVE: {
      if (g_bk.devices <= 0) return;
      const LRESULT dev = SendMessage(item(BK_DEVICES), LB_GETCURSEL, 0, 0);
      if (dev < 0) {
        box(hwnd, kMsgSelectDevice);
        return;
      }
      // Busy until the reply to the eject arrives, where on_cmd clears it.
      dlg_set_busy_for(hwnd, kMsgRemoveFailed, nullptr);
      uint8_t b[4];
      proto::put_le32(b, uint32_t(dev));
      req_send(proto::REC_CMD_BACKUP_EJECT, 4, 0, b, sizeof b);
      return;
    }
    case BK_STOP:
      // Only asks; the stop itself is sent when WM_MSGBOX_RESULT brings IDYES for this id.
      g_bk.boxes.push_back(kMsgStopQuestion);
      msgbox_create(hwnd, kMsgStopQuestion, msg(kMsgStopQuestion), nullptr, 8);
      return;
    case BK_ADD:
      // Without a search dialog, when its creation failed, ADD does nothing; otherwise this window
      // would be blocked with nothing to close.
      if (g_search_shown || !g_bk.search) return;
      g_search_shown = true;
      dlg_block(hwnd);
      baksearch_show(g_bk.search, 1);
      return;
    case BK_CLRSEL: clear_selected(); return;
    case BK_CLRALL: clear_all(); return;
    case BK_BACKUP: start_job(); return;
    case BK_EXIT: DestroyWindow(hwnd); return;
    default: dlg_on_notify(hwnd, wp, reinterpret_cast<HWND>(lp)); return;
  }
}

void search_closed(HWND hwnd) {
  // A second closing message finds the flag down, so the window is unblocked once for each ADD.
  if (!g_search_shown) return;
  g_search_shown = false;
  baksearch_show(g_bk.search, 0);
  // Enabled again, the window gives the focus to DETECT, its grid's home,
  // where the arrows start from.
  dlg_unblock(hwnd);
}

LRESULT bakupwnd_proc(HWND hwnd, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    // Arrives while CreateWindowEx is still running, before g_bk.wnd is set, hence the use of
    // hwnd.
    case WM_CREATE: set_cur_dialog(hwnd); return 0;
    case WM_DESTROY: {
      clear_cur_dialog(0);
      kit_untrack_dialog(hwnd);
      dlg_clear_busy(hwnd);
      if (g_bk.wnd != hwnd) return 0;
      HWND search = g_bk.search;
      // The handles are cleared before the dialog is destroyed, so messages arriving meanwhile
      // find no search dialog to talk to.
      g_bk.search = nullptr;
      g_search_shown = false;
      if (search) DestroyWindow(search);
      if (g_bk.progress_box && IsWindow(g_bk.progress_box)) DestroyWindow(g_bk.progress_box);
      g_bk.progress_box = nullptr;
      g_bk.wnd = nullptr;
      HWND opener = g_bk.opener;
      g_bk.opener = nullptr;
      // Comes last: when the opener can be used again, g_bk.wnd is already null and the window can
      // be opened anew.
      dlg_unblock(opener);
      return 0;
    }
    case WM_CMD_MSG:
      return on_cmd(*reinterpret_cast<const proto::net_cmd_head_t*>(lp), *reinterpret_cast<LinkBody*>(wp));
    case WM_COMMAND: on_command(hwnd, wp, lp); return 0;
    case WM_MSGBOX_RESULT:
      // lp is the id the box was opened with and wp the user's answer.
      if (lp == kMsgStopQuestion && wp == WPARAM(IDYES)) {
        EnableWindow(item(BK_BACKUP), TRUE);
        // The stop is the start command again, with 8 in place of 4 and without a body.
        req_send(proto::REC_CMD_BACKUP_START, 8, 0);
      } else if (lp == kMsgStarted) {
        // Closing the box does not touch the job; its result will open a box of its own.
        g_bk.progress_box = nullptr;
      }
      return 0;
    case WM_BACKUP_ADD_FILES: add_files(int(wp), reinterpret_cast<HWND>(lp)); return 0;
    case WM_BACKUP_ADD_TIME: add_time(*reinterpret_cast<const search_time_range_t*>(lp)); return 0;
    case WM_SEARCH_CLOSED: search_closed(hwnd); return 0;
    case WM_SIZE: case WM_ACTIVATE: case WM_SETFOCUS: case WM_KILLFOCUS: case WM_ERASEBKGND: case WM_SHOWWINDOW:
    case 0xA2: case 0xA4: case 0xA5: case WM_KEYUP: case WM_CHAR: case WM_MOUSEMOVE: case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: case WM_RBUTTONUP:
      return 0;
    default: return dlg_default_proc(hwnd, m, wp, lp, &g_grid, nullptr);
  }
}

HWND child(const char* cls, int id, DWORD style, const char* text = nullptr) {
  HWND c = ctrl_create_desc(cur_lang_desc, g_bk.wnd, cls, id, style, nullptr);
  if (c && text) SetWindowText(c, text);
  return c;
}

}  // namespace

const bakup_state_t& bakup_state() { return g_bk; }

// Picks the unit by size: 512 gives "512KB", 1536 gives "1.50MB" and 1048576, the first value
// above 0xFFFFF, gives "1.00GB". For 0 the language's own label is used if it has one.
std::string bakupwnd_kb_text(uint64_t kb) {
  char b[32];
  if (kb == 0) return label(BK_SPACE)[0] ? label(BK_SPACE) : "0";
  if (kb < 1024)
    std::snprintf(b, sizeof b, "%luKB", static_cast<unsigned long>(kb));
  else if (kb <= 0xFFFFF)
    std::snprintf(b, sizeof b, "%.2fMB", double(kb) / 1024.0);
  else
    std::snprintf(b, sizeof b, "%.2fGB", double(kb) / 1048576.0);
  return b;
}

uint32_t bakupwnd_required_mb() {
  uint64_t range_kb = 0, file_bytes = 0;
  for (const backup_entry_t& e : g_bk.entries) {
    if (e.kind == BK_ENTRY_RANGE) range_kb += e.size;
    if (e.kind == BK_ENTRY_FILE) file_bytes += e.size;
  }
  // A range of 3000 KB and a file of 2097152 bytes make 3000 + 2048 = 5048 KB; that is 4 whole
  // megabytes, plus 1 gives 5. The extra one covers the part the division drops.
  const uint64_t mb = (range_kb + file_bytes / 1024) / 1024 + 1;
  // Held at the largest 32-bit value, as a wrapped result would look like a small job.
  return mb > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(mb);
}

// Must run after each change of the entries; it sums them afresh instead of keeping running
// totals.
void bakupwnd_update_totals() {
  uint64_t files = 0, range_kb = 0, file_bytes = 0;
  for (const backup_entry_t& e : g_bk.entries) {
    files += e.files;
    if (e.kind == BK_ENTRY_RANGE) range_kb += e.size;
    if (e.kind == BK_ENTRY_FILE) file_bytes += e.size;
  }
  g_bk.total_files = uint32_t(files);
  // Bytes are summed before the division, so the remainders count: two files of 1536 bytes make 3
  // KB, not 2.
  g_bk.total_kb = range_kb + file_bytes / 1024;
  if (!g_bk.wnd) return;
  char b[32];
  std::snprintf(b, sizeof b, "%d", int(files));
  SetWindowText(item(BK_FILES), files ? b : label(BK_FILES));
  SetWindowText(item(BK_SPACE), bakupwnd_kb_text(g_bk.total_kb).c_str());
}

int bakupwnd_register() {
  screen_register_class("BAKUPWND", bakupwnd_proc);
  return baksearch_register();
}

HWND bakupwnd_create(HWND opener) {
  if (!cur_lang_desc) return nullptr;
  // There is one backup window; a second call returns it unchanged and ignores the new opener.
  if (g_bk.wnd) return g_bk.wnd;
  g_bk = bakup_state_t{};
  g_grid = focus_grid_t{};
  g_search_shown = false;
  g_bk.opener = opener;
  win_rect_t rc{0, 0, 0, 0};
  // Done before the opener is blocked, so this failure has nothing to undo.
  if (!lang_window_place(cur_lang_desc, kBakupWindowId, &rc)) return nullptr;
  dlg_block(opener);
  HWND w = CreateWindowEx(0, "BAKUPWND", cur_lang_desc->captions[kBakupWindowId], 0x00CF0000, rc.x, rc.y,
                          rc.width, rc.height, nullptr, kBakupWindowId, nullptr, nullptr);
  if (!w) {
    dlg_unblock(opener);
    g_bk.opener = nullptr;
    return nullptr;
  }
  // item() and child() work through this handle, so the controls can be made only after it is set.
  g_bk.wnd = w;
  if (menu_font) SetWindowFont(w, menu_font, FALSE);
  // Both lists hold more rows than they show (kBackupMaxDevices devices,
  // kBackupEntries files): a scroll bar brings every row to the mouse.
  child("LISTBOX", BK_DEVICES, 0x50C00000 | WS_VSCROLL);
  child("LISTBOX", BK_LIST, 0x50C00000 | WS_VSCROLL);
  // This loop and the next rely on consecutive ids: 709 to 713 are texts, 714 to 720 buttons. A
  // new id in between would get the wrong kind of control.
  for (int id = 709; id <= BK_PROGRESS; ++id) child("STATIC", id, 0x50002000);
  for (int id = BK_DETECT; id <= BK_BACKUP; ++id) child("BUTTON", id, 0x50800400);
  // EXIT takes its caption from the message table, so it stands outside the loop.
  child("BUTTON", BK_EXIT, 0x50800400, msg(7));
  g_bk.search = baksearch_create(w);
  ShowWindow(w, SW_SHOW);
  g_grid.home = item(BK_DETECT);
  g_grid.rows = 1;
  g_grid.ids = kGridIds;
  kit_track_dialog(w, &g_grid);
  focus_grid_sync(&g_grid);
  SetFocus(g_grid.home);
  // Asked once the controls exist, since the reply fills the device list.
  ask_devices();
  return w;
}

}  // namespace kiv::menu
