// Copying recordings out (docs/menu_backup.md): the FILE BACKUP window
// BAKUPWND, which lists the recorder's backup devices, keeps a list of up
// to 16 entries (single recording files or channel time ranges), sends the
// job and follows its progress and result; and its BACKUP SEARCH dialog
// BAKSEARCH, created hidden with the window, shown by ADD, which finds the
// files and time ranges to append.
//
// Everything runs on the menu program's one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "menu/core/link/link_reader.h"
#include "menu/screens/playback/playback.h"
#include "protocol/module_msg.h"
#include "winsys/types.h"

namespace kiv::menu {

// Private messages of the search dialog to the backup window (the results
// come the other way as WM_SEARCH_RESULT, the closing as WM_SEARCH_CLOSED).
constexpr UINT WM_BACKUP_ADD_FILES = 0x423;  // wParam the first selected row, lParam the LISTBOX
constexpr UINT WM_BACKUP_ADD_TIME = 0x424;   // lParam a search_time_range_t*

constexpr int kBaksearchWindowId = 50, kBakupWindowId = 51;
constexpr int kBackupEntries = 16;
constexpr int kBackupMaxDevices = 20;

// Control ids of BAKUPWND.
enum BakupId {
  BK_DEVICES = 707, BK_LIST = 708, BK_FILES = 710, BK_SPACE = 712, BK_PROGRESS = 713, BK_DETECT = 714,
  BK_REMOVE = 715, BK_STOP = 716, BK_ADD = 717, BK_CLRSEL = 718, BK_CLRALL = 719, BK_BACKUP = 720, BK_EXIT = 721,
};
// Control ids of BAKSEARCH, the search form at 682 (684, 686, 688, 690,
// channels 692-699, 700-706).
enum BaksearchId {
  BS_DATE = 682, BS_START = BS_DATE + SF_START, BS_END = BS_DATE + SF_END, BS_MODE = BS_DATE + SF_MODE,
  BS_RECTYPE = BS_DATE + SF_RECTYPE, BS_CHANNEL = BS_DATE + SF_CHANNEL, BS_SEARCH = BS_DATE + SF_SEARCH,
  BS_LIST = BS_DATE + SF_LIST, BS_PREV = BS_DATE + SF_PREV, BS_PAGE = BS_DATE + SF_PAGE, BS_NEXT = BS_DATE + SF_NEXT,
  BS_APPEND = BS_DATE + SF_ACTION, BS_EXIT = BS_DATE + SF_EXIT,
};

// A file of the list: as the job item has it.
struct backup_file_ref_t {
  uint8_t location = 0;  // byte 19 of the file's rec_slot_t
  uint32_t slot_id = 0;
};

// A channel time range. It waits for the recorder's size reply until
// `entry` names its list entry; only then does it join a job.
struct backup_range_t {
  uint32_t start = 0, end = 0, channel = 0;
  uint8_t type = 255;  // 255 all, 0 normal, 1 alarm, 2 motion
  int entry = -1;      // its list entry, -1 while its size is asked for
  uint32_t id = 0;     // names it in the size requests outstanding
};

constexpr uint32_t BK_ENTRY_FREE = 0, BK_ENTRY_FILE = 1, BK_ENTRY_RANGE = 2;
struct backup_entry_t {
  uint32_t kind = BK_ENTRY_FREE;
  uint32_t index = 0;  // into the file references or the time ranges
  uint32_t files = 0;
  uint32_t size = 0;  // a file: bytes; a range: KB
};

// A size request on its way: its param and channel as sent, and the range
// it asked for (0: the range is gone, the reply is read away).
struct backup_size_wait_t {
  uint32_t param = 0;
  uint16_t channel = 0;
  uint32_t range_id = 0;
};

struct bakup_state_t {
  HWND wnd = nullptr, opener = nullptr, search = nullptr, progress_box = nullptr;
  int devices = 0;
  std::vector<backup_file_ref_t> files;  // at most 16 with the ranges
  std::vector<backup_range_t> ranges;
  backup_entry_t entries[kBackupEntries];
  std::vector<backup_size_wait_t> waits;  // in the order sent
  uint32_t next_range_id = 1;
  uint32_t total_files = 0;
  uint64_t total_kb = 0;
  int percent = -1;         // the last progress report
  int result_msg = 0;       // the message of the last job result
  int read_away = 0;        // size replies and device records nobody waited for
  std::vector<int> boxes;   // messages shown (the tests' record)
};
const bakup_state_t& bakup_state();

struct baksearch_state_t {
  HWND wnd = nullptr, owner = nullptr;
  int mode = 0;       // 0 FILE SELECT, 1 TIME LIMIT
  uint32_t mask = 0;  // channels 0-7
  int page_count = 0, cur_page = 0, outstanding = 0;
  uint8_t head[kSearchHeadSize] = {};
  uint8_t records[kSearchPageRows * kSearchRecordSize] = {};
  int replies = 0, not_found = 0;
};
const baksearch_state_t& baksearch_state();

int bakupwnd_register();
HWND bakupwnd_create(HWND opener);
void bakupwnd_update_totals();
// The required space in KB as STATIC 712 shows it ("0" for 0); device
// sizes in MB are screen_mb_text's.
std::string bakupwnd_kb_text(uint64_t kb);
// The MB a job needs: (range KB + file bytes / 1024) / 1024 + 1.
uint32_t bakupwnd_required_mb();

int baksearch_register();
HWND baksearch_create(HWND owner);
void baksearch_show(HWND dialog, int show);
int baksearch_close(HWND dialog);

// Registers the classes (main menu button 90), fills the live view's
// bakupwnd_create hook; the test socket's word "backup" and the dump's
// "backup".
void backup_install();
//   backup open | mode 0|1 | sel ROW... (the search rows selected) | row ROW (the backup row selected)
std::string backup_word(const std::vector<std::string>& args, std::string_view line);
std::string backup_json();
// Forgets everything (tests).
void backup_reset();

}  // namespace kiv::menu
