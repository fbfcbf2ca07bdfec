#include "protocol/rights.h"

#include "protocol/module_msg.h"
#include "protocol/panel_ptz.h"
#include "protocol/return_codes.h"
#include "protocol/wm_cmd.h"

namespace kiv::proto {

namespace {

// Where a command may come from.
constexpr uint8_t kMenu = 1;     // the menu program's link
constexpr uint8_t kNet = 2;      // a PC client's command connection
constexpr uint8_t kData = 4;     // a PC client's data connection
constexpr uint8_t kClient = kMenu | kNet;
// The right is the one of the command's kind (the setting's section, the
// action's group): a network client needs it, the menu link is not checked
// for it (the menu program gates its own screens).
constexpr uint8_t kKind = 8;
// A network client needs the right; the menu link never does: the panel's
// way back after a lost password (held keys) comes from the local user
// "default", who holds no rights.
constexpr uint8_t kNetOnly = 16;
// Over UDP, whose sender address anybody may forge, the server takes a
// command without the proof that the sender receives the session's answers
// only when it changes nothing that lasts and nothing the recorder does
// beyond serving that client: logins and heartbeats, queries, live
// viewing and playback (kFree, whatever its operateType), the read
// (operateType 1) of a setting whose module changes nothing on a read
// (kRead), and a PTZ command that only moves the camera now (kMove, by its
// body and the channel's camera protocol: ptz_moves_only). Everything else
// needs the proof.
constexpr uint8_t kFree = 32;
constexpr uint8_t kRead = 64;
constexpr uint8_t kMove = 128;

struct ClientCmd {
  uint32_t first;
  uint32_t last;
  uint8_t word;  // 0: no right needed
  uint8_t bit;
  uint8_t flags;
};

// Rights words (cfg_user_t): word 1 settings (bit 1 system, 2 encoding,
// 3 recording, 4 PTZ, 5 network, 6 alarm input, 7 video detection, 8 local
// display, 9 maintenance); word 2 actions (bit 0 playback, 1 PTZ control,
// 2 alarm outputs, 3 alarm clear, 4 record control, 5 video adjust,
// 6 reboot, 7 power off, 8 disks, 9 backup, 10 log search, 11 exceptions,
// 12 restore defaults, 13 upgrade, 14 accounts).
constexpr ClientCmd kClientCmds[] = {
    // Main module.
    {0x10001, 0x10001, 0, 0, kClient | kFree},  // system information
    {0x10003, 0x10003, 1, 5, kClient | kRead},  // network settings
    {0x10004, 0x10004, 2, 6, kClient},         // reboot
    {0x10005, 0x10005, 2, 13, kClient | kData},  // update (menu: USB image; data connection: the upload)
    {0x10007, 0x10007, 1, 1, kClient | kRead},  // system parameters
    {0x10008, 0x10008, 1, 8, kClient | kRead},  // local display
    {0x10009, 0x10009, 0, 0, kMenu},           // sent by the menu program, taken by nobody
    {0x1000b, 0x1000b, 2, 7, kClient},         // shutdown
    {0x10011, 0x10011, 1, 1, kClient | kRead},  // system time
    {0x10013, 0x10013, 2, 5, kClient | kRead},  // output
    {0x10014, 0x10014, 2, 12, kClient},        // restore defaults
    {0x10015, 0x10015, 2, 5, kClient},         // output adjustment
    {0x10016, 0x10016, 2, 13, kClient},        // update from a USB disk
    {0x1001b, 0x1001b, 1, 8, kClient | kKind | kRead},  // channel names
    {0x10024, 0x10024, 1, 5, kClient | kKind},  // PPPoE dial and hang-up
    {0x10025, 0x10025, 1, 8, kClient | kKind | kRead},  // one channel's name
    {0x10031, 0x10031, 1, 5, kClient | kRead},  // e-mail settings
    {0x10033, 0x10033, 0, 0, kMenu},           // sent by the menu program, taken by nobody
    {0x10034, 0x10034, 0, 0, kMenu},           // the menu program's saved view state
    {0x10035, 0x10036, 1, 5, kClient | kRead},  // the maker's DDNS registrations
    {0x10037, 0x10038, 1, 5, kClient | kKind | kRead},  // the DDNS providers' host names
    // Communication manager.
    {0x20001, 0x20001, 2, 14, kClient},  // accounts
    {0x20003, 0x20004, 0, 0, kClient | kFree},  // login, logout
    {0x20006, 0x20006, 0, 0, kClient | kFree},  // account list
    {0x20008, 0x20008, 0, 0, kClient},   // own password
    {0x20009, 0x2000a, 2, 14, kClient},  // accounts
    {0x20017, 0x20018, 0, 0, kClient | kFree},  // an account's rights, the users online
    {0x2001b, 0x2001b, 0, 0, kMenu},     // the network switch
    {0x2001c, 0x2001c, 0, 0, kClient | kData | kFree},  // heartbeat
    {0x2001d, 0x2001d, 2, 14, kClient | kNetOnly},  // admin password reset
    {0x20021, 0x20021, 0, 0, kMenu},     // the local monitor's output switch
    // Network data module.
    {0x30001, 0x30001, 2, 5, kClient | kRead},  // picture colour
    {0x30002, 0x30003, 1, 2, kClient | kRead},  // encoder parameters
    {0x30006, 0x30006, 0, 0, kClient | kFree},  // live preview
    {0x3000c, 0x3000c, 1, 2, kClient | kKind | kRead},  // record overlay
    {0x3000e, 0x3000e, 2, 0, kData},             // download
    {0x30010, 0x30011, 2, 0, kData},             // network playback
    {0x30015, 0x30015, 2, 13, kData},            // upload
    {0x30016, 0x30017, 2, 13, kData | kKind},
    {0x30018, 0x30018, 0, 0, kClient | kFree},  // live audio, as live preview
    {0x3001c, 0x3001c, 1, 2, kClient | kKind | kRead},  // sub-stream encoder parameters
    {0x3001d, 0x3001d, 0, 0, kClient | kFree},  // sub-stream preview
    {0x3001e, 0x3001e, 1, 2, kClient | kKind},   // record overlay bitmap
    {0x30020, 0x30021, 0, 0, kData},             // talk (refused by the service)
    {0x30022, 0x30022, 1, 2, kClient | kKind},   // snapshot
    {0x30023, 0x30023, 0, 0, kClient | kFree},  // sub-stream preview, mobile profile
    {0x30024, 0x30024, 1, 2, kClient | kKind},   // encoder restart
    // Alarm module.
    {0x40001, 0x40001, 2, 3, kClient},          // alarm input state
    {0x40006, 0x40006, 1, 6, kClient | kRead},  // alarm input settings
    {0x40007, 0x4000a, 1, 7, kClient | kRead},  // cover, video loss, motion settings, motion area
    {0x40016, 0x40016, 2, 2, kClient | kRead},  // alarm outputs
    {0x40018, 0x40018, 2, 2, kClient},          // an alarm output switched by hand
    {0x4001a, 0x4001a, 2, 11, kClient | kRead},  // exception settings
    {0x4001d, 0x4001d, 1, 5, kClient | kKind},  // test mail, as the e-mail settings
    // PTZ module.
    {0x50002, 0x50002, 1, 4, kClient | kRead},  // PTZ settings
    {0x50003, 0x50003, 2, 1, kClient | kMove},  // PTZ control
    // Logger.
    {0x70002, 0x70002, 2, 10, kClient | kFree},  // event log search
    // Scheduler.
    {0x80001, 0x80003, 1, 7, kClient | kRead},  // video detection schedules
    {0x80004, 0x80004, 1, 6, kClient | kRead},  // alarm input schedule
    {0x80006, 0x80006, 1, 3, kClient | kRead},  // record schedule
    {0x80010, 0x80010, 1, 9, kClient | kRead},  // automatic maintenance
    // Record manager.
    {0x90002, 0x90002, 2, 0, kClient | kFree},  // record search
    {0x9000b, 0x9000b, 2, 4, kClient | kRead},  // record mode
    {0x9000c, 0x9000d, 1, 3, kClient | kRead},  // record settings
    {0x90016, 0x90016, 0, 0, kClient | kFree},  // disk information
    {0x9001a, 0x9001a, 2, 8, kClient},         // disk format
    {0x9001c, 0x9001d, 2, 8, kClient},         // disk writable / read-only
    {0x90021, 0x90023, 2, 9, kClient},         // backup devices, job, eject
    {0x90029, 0x90029, 2, 9, kClient | kFree},  // backup search
    {0x9002c, 0x9002c, 2, 8, kClient | kKind},  // disk initialisation
    {0x90032, 0x90032, 0, 0, kClient | kFree},  // size of a backup range
    {0x90033, 0x90033, 0, 0, kClient | kFree},  // the disks' damaged partitions
    // Playback module.
    {0xd0001, 0xd0007, 2, 0, kClient | kFree},  // file playback
    {0xd0009, 0xd000b, 2, 0, kClient | kKind | kFree},  // time playback
    {0xd000e, 0xd000f, 2, 0, kClient | kKind | kFree},
    {0xd0012, 0xd0013, 0, 0, kClient | kFree},  // playback volume and mute
    {0xd0015, 0xd0015, 2, 0, kClient | kFree},  // playback audio channel
    {0xd001b, 0xd001c, 2, 0, kClient | kKind | kFree},  // frame steps
    {0xd0020, 0xd0020, 0, 0, kClient},          // live audio on the local output
    // Multi-window display.
    {0xe0001, 0xe0001, 0, 0, kClient},
};

uint8_t link_flag(CmdLink link) {
  switch (link) {
    case CmdLink::Menu: return kMenu;
    case CmdLink::Network: return kNet;
    case CmdLink::Data: return kData;
  }
  return 0;
}

const ClientCmd* find(uint32_t tag, CmdLink link) {
  const uint8_t f = link_flag(link);
  for (const ClientCmd& c : kClientCmds)
    if (tag >= c.first && tag <= c.last && (c.flags & f)) return &c;
  return nullptr;
}

}  // namespace

bool cmd_client_listed(uint32_t tag, CmdLink link) { return find(tag, link) != nullptr; }

bool ptz_moves_only(const uint8_t* body, size_t size, uint16_t operateType, uint8_t protocol) {
  ptz_ctrl_t c;
  if (body == nullptr || !ptz_ctrl_decode(body, size, c)) return false;
  const bool moves = c.kind == PTZ_KIND_PAN_TILT || c.kind == PTZ_KIND_LENS ||
                     (c.kind == PTZ_KIND_PRESET && c.action == PTZ_PRESET_GO_TO);
  if (!moves) return false;
  // The frame it would put on the line, built as the PTZ module builds it:
  // a start and a go-to name all four command bytes; a stop clears both
  // command bytes, so whatever data bytes it keeps it is a stop.
  ptz_cmd_bytes_t cmd = {0, 0, 0, 0};
  bool moving = false;
  if (ptz_cmd_apply(protocol, c, operateType, cmd, moving) != RET_OK) return true;  // answered, nothing sent
  return !ptz_cmd_lasting(protocol, cmd);
}

bool cmd_guarded_on_udp(uint32_t tag, uint16_t operateType, const uint8_t* body, size_t size, uint8_t ptz_protocol) {
  const ClientCmd* c = find(tag, CmdLink::Network);
  if (c == nullptr) return true;
  if (c->flags & kFree) return false;
  if (c->flags & kMove) return !ptz_moves_only(body, size, operateType, ptz_protocol);
  return !((c->flags & kRead) && operateType == OP_GET);
}

RightBit communi_right_of(uint32_t tag, CmdLink link) {
  const ClientCmd* c = find(tag, link);
  if (c == nullptr || c->word == 0) return {};
  if (link == CmdLink::Menu && (c->flags & (kKind | kNetOnly))) return {};
  return {c->word, c->bit};
}

int communi_cmd_allowed(uint32_t tag, CmdLink link, const uint32_t rights[3]) {
  if (!cmd_client_listed(tag, link)) return 0;
  const RightBit need = communi_right_of(tag, link);
  if (need.word == 0) return 1;
  return (rights[need.word] >> need.bit) & 1u ? 1 : 0;
}

int communi_body_allowed(uint32_t tag, CmdLink link, const uint8_t* body, size_t size, const uint32_t rights[3]) {
  if (tag != MULTIWIN_CMD || link != CmdLink::Network) return 1;
  if (size != wm_cmd_t::kSize || body == nullptr) return 0;
  constexpr RightBit kLocalDisplay{1, 8}, kPlayback{2, 0};
  const auto held = [&](RightBit r) { return ((rights[r.word] >> r.bit) & 1u) != 0; };
  switch (wm_cmd_decode(body).command) {
    case WM_SWITCH_WIN:
    case WM_SWAP:
    case WM_SET_SCREEN: return held(kLocalDisplay) ? 1 : 0;
    case WM_MODE_SWITCH: return held(kLocalDisplay) && held(kPlayback) ? 1 : 0;
    default: return 0;
  }
}

int communi_check_right(uint32_t tag, uint16_t, const uint32_t rights[3]) {
  return communi_cmd_allowed(tag, CmdLink::Network, rights);
}

}  // namespace kiv::proto
