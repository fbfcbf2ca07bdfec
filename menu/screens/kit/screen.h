// The rules every settings screen follows, as helpers so that a screen is
// a table: opening (the window at its rectangle, its controls, the parent
// blocked, the grid and the home focus), its records' gets and the load
// rule, the save batch with its busy deadline, the copy selection and the
// result box. See docs/menu_kit.md.
#pragma once

#include <cstdint>
#include <vector>

#include "menu/core/link/link_reader.h"
#include "menu/screens/kit/kit.h"
#include "protocol/module_msg.h"

namespace kiv::menu {

// One record a screen gets and saves: the command tag of its get and set,
// its size, whether it is per channel, and the screen's buffer of it.
struct screen_record_t {
  uint32_t tag = 0;
  uint32_t size = 0;
  bool per_channel = false;
  uint8_t* buf = nullptr;  // `size` bytes: the values of the shown channel
};

// A record's load state: gets outstanding, the channel of the newest, and
// whether the whole reply to the newest was read.
struct screen_load_t {
  int outstanding = 0;
  uint16_t channel = 0;
  bool loaded = false;
  bool failed = false;
};

constexpr int kScreenMaxRecords = 8;

// A set of a save batch whose reply has not come. A reply echoes the set's
// command, channel and param: that is how it is told apart from the replies
// of other sets.
struct batch_wait_t {
  uint32_t tag = 0;
  uint16_t channel = 0;
  uint32_t param = 0;
  bool late = false;  // its batch ended or gave up: the reply is read away
};

struct screen_t {
  HWND hwnd = nullptr;
  screen_record_t* records = nullptr;
  int count = 0;
  screen_load_t load[kScreenMaxRecords];
  // A record was read whole: the screen shows its values.
  void (*on_loaded)(screen_t* s, int record) = nullptr;
  // A 0x1000A kept from the param-1 replies shows 99 (the setting needs a
  // reboot) instead of 91.
  bool reboot_result = false;
  // A later non-zero param-1 code replaces an earlier one (the screen keeps
  // the last instead of the first).
  bool keep_last_code = false;
  // The save batch.
  bool batch_active = false;
  std::vector<batch_wait_t> waits;  // sets whose replies are owed, in the order sent
  uint32_t kept_code = 0;           // the kept non-zero code of the param-1 replies
  bool batch_lost = false;          // a reply of this batch will never come
  int last_result = -1;             // the message the last result box showed
  int results = 0;                  // result boxes of batches that were answered
  int load_failures = 0;            // boxes of message 89 shown
};

constexpr int kMsgGainFailure = 89, kMsgSaveSuccess = 90, kMsgSaveFailure = 91, kMsgSaveReboot = 99;
constexpr uint32_t kReturnNeedReboot = 0x1000A;

// Opening: remembers nothing of the parent but blocks it (enabled again by
// screen_close), creates the window of class `cls` with caption[window_id]
// at its rectangle, the menu font, and shows it. The window, or null (the
// parent unblocked).
HWND screen_open(HWND parent, const char* cls, int window_id, const char* caption = nullptr);
// After the controls exist: the grid (home, rows, ids) synced and the home
// control focused.
void screen_set_grid(HWND screen, focus_grid_t* grid, HWND home, uint16_t rows, const uint16_t* ids);
// WM_CREATE and WM_DESTROY of a screen that talks to the recorder.
void screen_attach(screen_t* s, HWND hwnd);
void screen_detach(screen_t* s, HWND parent);

// Load rule: a get (operateType 1, param 0, no body) of record `r` for the
// channel (0 for a global record). 0, or -1 when it could not be written.
int screen_get(screen_t* s, int r, uint16_t channel);
// Gets every record for the channel.
void screen_get_all(screen_t* s, uint16_t channel);
bool screen_loaded(const screen_t* s, int r);
// SAVE is allowed when at least one record is loaded.
bool screen_any_loaded(const screen_t* s);

// The copy selection: entry 0 of the channel list ("ALL") gives channels
// 0-7; otherwise the shown channel and every channel whose copy box is
// checked (copy_mask bit c).
uint8_t screen_copy_channels(int list_entry, int shown, uint8_t copy_mask);

// One set of a save batch.
struct batch_cmd_t {
  uint32_t tag;
  uint16_t channel;
  const uint8_t* body;
  uint32_t size;
};
// Sends the sets in the given order (operateType 2, param 1, the last
// param 2) on the batch bookkeeping of `s` (its replies recognised by their
// sets, the result box, the busy deadline). The sets sent (0 for none), -1
// when a write failed (busy cleared, the failure shown).
int screen_send_batch(screen_t* s, const std::vector<batch_cmd_t>& cmds);

// The save batch: one set (operateType 2, body the record's buffer) per
// loaded record and channel (per-channel records to every channel of
// `channels`, the shown one first... in channel order), param 1, the last
// of the batch param 2; busy set with its deadline. The commands sent (0:
// nothing loaded, nothing sent), -1 when a write failed (busy cleared).
int screen_save(screen_t* s, uint8_t channels);

// WM_CMD_MSG: -1 for a tag that is neither a record's nor an owed set's;
// else reads what it needs of the body and returns 0.
LRESULT screen_on_reply(screen_t* s, const proto::net_cmd_head_t& head, LinkBody& body);

}  // namespace kiv::menu
