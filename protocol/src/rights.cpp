#include "protocol/rights.h"

namespace kiv::proto {

namespace {

struct Range {
  uint32_t first;
  uint32_t last;
  int word;
  int bit;
};

// Commands every user may send, whatever the table below says.
constexpr uint32_t kAlwaysAllowed[] = {0x10001, 0x30006, 0x90016, 0xd0012, 0xd0013, 0xe0001, 0x20021};

constexpr Range kRights[] = {
    {0x10007, 0x10007, 1, 1},  // system parameters
    {0x10011, 0x10011, 1, 1},  // system time
    {0x30002, 0x30003, 1, 2},  // encoder parameters
    {0x80006, 0x80006, 1, 3},  // record schedule
    {0x9000c, 0x9000d, 1, 3},  // record settings
    {0x50002, 0x50002, 1, 4},  // PTZ settings
    {0x10003, 0x10003, 1, 5},  // network settings
    {0x10031, 0x10031, 1, 5},  // e-mail settings
    {0x10035, 0x10036, 1, 5},  // the maker's DDNS registrations
    {0x40006, 0x40006, 1, 6},  // alarm input settings
    {0x80004, 0x80004, 1, 6},  // alarm input schedule
    {0x40007, 0x4000a, 1, 7},  // cover, video loss, motion settings, motion area
    {0x80001, 0x80003, 1, 7},  // their schedules
    {0x10008, 0x10008, 1, 8},  // local display
    {0x80010, 0x80010, 1, 9},  // automatic maintenance
    {0x90002, 0x90002, 2, 0},  // record search
    {0xd0001, 0xd0008, 2, 0},  // playback
    {0xd0010, 0xd0011, 2, 0},
    {0xd0014, 0xd0015, 2, 0},
    {0x3000e, 0x3000e, 2, 0},  // network playback and download
    {0x30010, 0x30011, 2, 0},
    {0x50003, 0x50003, 2, 1},  // PTZ control
    {0x40016, 0x40016, 2, 2},  // alarm outputs
    {0x40018, 0x40018, 2, 2},  // an alarm output switched by hand
    {0x40001, 0x40001, 2, 3},  // alarm input state
    {0x9000b, 0x9000b, 2, 4},  // record mode
    {0x30001, 0x30001, 2, 5},  // picture colour
    {0x10013, 0x10013, 2, 5},  // output
    {0x10015, 0x10015, 2, 5},  // output adjustment
    {0x10004, 0x10004, 2, 6},  // reboot
    {0x1000b, 0x1000b, 2, 7},  // shutdown
    {0x9001a, 0x9001a, 2, 8},  // disk format
    {0x9001c, 0x9001d, 2, 8},  // disk writable / read-only
    {0x90021, 0x90023, 2, 9},  // backup
    {0x90029, 0x90029, 2, 9},
    {0x70002, 0x70002, 2, 10},  // event log search
    {0x4001a, 0x4001a, 2, 11},  // exception settings
    {0x10014, 0x10014, 2, 12},  // restore defaults
    {0x10005, 0x10005, 2, 13},  // firmware update
    {0x10016, 0x10016, 2, 13},
    {0x30015, 0x30015, 2, 13},
    {0x20001, 0x20001, 2, 14},  // accounts
    {0x20009, 0x2000a, 2, 14},
    {0x2001d, 0x2001d, 2, 14},
};

}  // namespace

bool cmd_module_only(uint32_t tag) {
  switch (tag) {
    case 0x10006:  // register (the router's)
    case 0x1000a:  // the record manager's power-off acknowledgement
    case 0x1000c:  // the logger's power-off acknowledgement
    case 0x1001d:  // slave board download and update results
    case 0x1001e:
    case 0x1001f:
    case 0x10020:
    case 0x10021:  // update status, asked by the network data module
    case 0x10023:  // update progress
    case 0x10026:  // power-on and abnormal-shutdown events
    case 0x10027:
    case 0x10029:  // slave timer update results
    case 0x10030:
    case 0x10032:  // the DDNS refresh timer's request
    case 0x1003f:  // the main module's own guard timer
    case 0x30005:  // a data connection handed over (names a descriptor)
    case 0x30019:  // the main module's update answer
    case 0x30026:  // an answer for a mobile connection (raw bytes to its socket)
    case 0x40002:  // alarm outputs counted and switched (the alarm module's own step)
    case 0x40003:  // cover, video-loss and motion alarms (the chips' events)
    case 0x40004:
    case 0x40005:
    case 0x40011:  // protection periods (the scheduler's)
    case 0x40012:
    case 0x40013:
    case 0x40014:
    case 0x40015:
    case 0x40017:  // the buzzer
    case 0x4001b:  // exceptions reported by modules
    case 0x4001e:  // power-off
    case 0x4001f:  // the alarm module's hold timers
    case 0x70007:  // log entries
    case 0x8000c:  // the record manager's re-evaluation request
    case 0x8000e:  // time changed
    case 0x80011:  // stop for an update
    case 0x9000a:  // alarm recording (the alarm module's)
    case 0x9000e:  // the scheduler's record mission
    case 0x90010:  // status tick
    case 0x90011:  // disk standby
    case 0x90012:  // power-off
    case 0x90013:  // disk users
    case 0x90014:
    case 0x90024:  // backup users
    case 0x90025:
    case 0x9001f:  // file restart
    case 0x9002d:  // prerecord file, open-file notes
    case 0x9002e:
    case 0x9002f:
    case 0x9003f:  // a file dropped
    case 0xd0011:  // the playback timers: progress and time-playback ticks
    case 0xd001a:
    case 0xd0021:  // an output reset (the main module's and the output detection's)
    case 0xd0022:  // the record index changed (the record manager's)
      return true;
    default:
      return false;
  }
}

bool cmd_local_only(uint32_t tag) {
  switch (tag) {
    case 0x10034:  // the menu program's saved view state
    case 0x2001b:  // the network switch
    case 0x20021:  // the local monitor's output switch
      return true;
    default:
      return false;
  }
}

RightBit communi_right_of(uint32_t tag) {
  for (uint32_t a : kAlwaysAllowed)
    if (a == tag) return {};
  for (const Range& r : kRights)
    if (tag >= r.first && tag <= r.last) return {r.word, r.bit};
  return {};
}

int communi_check_right(uint32_t tag, uint16_t, const uint32_t rights[3]) {
  const RightBit need = communi_right_of(tag);
  if (need.word == 0) return 1;
  return (rights[need.word] >> need.bit) & 1u ? 1 : 0;
}

}  // namespace kiv::proto
