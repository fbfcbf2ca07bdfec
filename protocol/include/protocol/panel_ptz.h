// The front panel, the keyboard/mouse server "/tmp/mksvr" and the PTZ
// module: the frames on the panel's serial line, the event records the
// menu program reads from "/tmp/mksvr", and the PTZ control body.
// docs/panel_ptz.md has the whole picture with worked bytes.
//
// Panel frame (7 bytes, controller to recorder):
//   0 0x88  1 type  2-5 data  6 XOR of bytes 0-5
// LED frame (4 bytes, recorder to controller):
//   0 0x66  1 action  2 item  3 action ^ item ^ 0x66
// Events on "/tmp/mksvr" (little-endian):
//   client id   u32 (0 mouse, 1 keyboard, 2 panel commands), written first
//   mouse       i32 dx, i32 dy, i32 dz, i32 buttons (4 left, 2 middle, 1 right)
//   key         u8 state (1 pressed, 2 released), u8 code, u8 value, u8 0
//   panel cmd   u8 b0, u8 b1, u8 0, u8 0
// PTZ control body (4 bytes, PTZ_CMD_CONTROL): u8 kind, u8 action,
//   u8 value, u8 0; operateType 4 start, 8 stop.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/backup.h"    // PANEL_BACKUP_LED
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"  // COMMUNI_CMD_RESET_ADMIN, the panel's "reset the administrator"
#include "protocol/main_cmd.h"  // PANEL_ALL_LED_OFF, PANEL_POWER_OFF, PANEL_REMOTE_ID, PANEL_SYSTEM_READY, PTZ_CMD_PARAM
#include "protocol/rec_cmd.h"   // PANEL_REC_LED, PANEL_HDD_LED

namespace kiv::proto {

// ---- front panel module (15) -------------------------------------------------
constexpr uint32_t PANEL_NET_LED = 0xf0001;
constexpr uint32_t PANEL_PLAY_LED = 0xf0003;
constexpr uint32_t PANEL_ALARM_LED = 0xf000a;
constexpr uint32_t PANEL_RESET = 0xf000b;

constexpr uint8_t kPanelFrameHead = 0x88;
constexpr size_t kPanelFrameSize = 7;
enum PanelFrameType : uint8_t {
  PANEL_FRAME_MOUSE = 0x80,        // 3 data bytes: PS/2 head, dx, dy
  PANEL_FRAME_MOUSE_WHEEL = 0x90,  // 4 data bytes: head, dx, dy, wheel
  PANEL_FRAME_KEY_DOWN = 0x08,     // code, value
  PANEL_FRAME_KEY_UP = 0x09,       // code, value
  PANEL_FRAME_CMD = 0x10,          // two command bytes
};
// XOR of bytes 0-5 of a panel frame: its byte 6.
inline uint8_t panel_frame_check(const uint8_t* f) {
  return uint8_t(f[0] ^ f[1] ^ f[2] ^ f[3] ^ f[4] ^ f[5]);
}

constexpr uint8_t kPanelLedHead = 0x66;
constexpr size_t kPanelLedFrameSize = 4;
enum PanelLedAction : uint8_t {
  PANEL_ACT_RESET = 1,
  PANEL_ACT_POWER_OFF = 2,
  PANEL_ACT_LED_ON = 3,
  PANEL_ACT_LED_OFF = 4,
  PANEL_ACT_REMOTE_ID = 5,
};
enum PanelLedItem : uint8_t {
  PANEL_LED_RECORD = 1,
  PANEL_LED_ALARM = 2,
  PANEL_LED_NETWORK = 4,
  PANEL_LED_PLAYBACK = 16,
  PANEL_LED_DISK0 = 0x20,  // disks 0-3: 0x20-0x23
  PANEL_LED_BACKUP = 0x24,
  PANEL_LED_READY = 0x25,
};
inline std::array<uint8_t, kPanelLedFrameSize> panel_led_frame(uint8_t action, uint8_t item) {
  return {kPanelLedHead, action, item, uint8_t(action ^ item ^ kPanelLedHead)};
}

// ---- keyboard/mouse server "/tmp/mksvr" ----------------------------------------
enum MksvrClientId : uint32_t {
  MKSVR_CLIENT_MOUSE = 0,
  MKSVR_CLIENT_KEYBOARD = 1,
  MKSVR_CLIENT_PANEL_CMD = 2,
};
// The u32 a mouse client gets back for its id: the buttons the mice have.
constexpr uint32_t kMksvrAvailButtons = 3;
enum MouseButton : int32_t {
  MOUSE_BUTTON_RIGHT = 1,
  MOUSE_BUTTON_MIDDLE = 2,
  MOUSE_BUTTON_LEFT = 4,
};
enum KeyState : uint8_t {
  KEY_STATE_PRESSED = 1,
  KEY_STATE_RELEASED = 2,
};

struct mksvr_mouse_event_t {
  static constexpr size_t kSize = 16;
  int32_t dx = 0;
  int32_t dy = 0;
  int32_t dz = 0;
  int32_t buttons = 0;
};
inline std::array<uint8_t, mksvr_mouse_event_t::kSize> mksvr_encode(const mksvr_mouse_event_t& e) {
  std::array<uint8_t, mksvr_mouse_event_t::kSize> b{};
  put_le32(b.data() + 0, uint32_t(e.dx));
  put_le32(b.data() + 4, uint32_t(e.dy));
  put_le32(b.data() + 8, uint32_t(e.dz));
  put_le32(b.data() + 12, uint32_t(e.buttons));
  return b;
}

inline mksvr_mouse_event_t mksvr_decode_mouse(const uint8_t* p) {
  mksvr_mouse_event_t e;
  e.dx = int32_t(get_le32(p + 0));
  e.dy = int32_t(get_le32(p + 4));
  e.dz = int32_t(get_le32(p + 8));
  e.buttons = int32_t(get_le32(p + 12));
  return e;
}

struct mksvr_key_event_t {
  static constexpr size_t kSize = 4;
  uint8_t state = 0;
  uint8_t code = 0;
  uint8_t value = 0;
};
inline std::array<uint8_t, mksvr_key_event_t::kSize> mksvr_encode(const mksvr_key_event_t& e) {
  return {e.state, e.code, e.value, 0};
}
inline mksvr_key_event_t mksvr_decode_key(const uint8_t* p) { return mksvr_key_event_t{p[0], p[1], p[2]}; }

constexpr size_t kMksvrPanelCmdSize = 4;
inline std::array<uint8_t, kMksvrPanelCmdSize> mksvr_panel_cmd(uint8_t b0, uint8_t b1) { return {b0, b1, 0, 0}; }

// ---- PTZ module (5) ----------------------------------------------------------
constexpr uint32_t PTZ_CMD_CONTROL = 0x50003;

// The control body's kinds and the preset actions.
enum PtzKind : uint8_t {
  PTZ_KIND_PAN_TILT = 1,
  PTZ_KIND_LENS = 2,
  PTZ_KIND_PRESET = 3,
  PTZ_KIND_AUX = 4,
  PTZ_KIND_SPECIAL = 5,
  PTZ_KIND_PATTERN = 13,
  PTZ_KIND_SCAN = 14,
  PTZ_KIND_SPECIAL2 = 15,
};
enum PtzPresetAction : uint8_t {
  PTZ_PRESET_SET = 0,
  PTZ_PRESET_CLEAR = 1,
  PTZ_PRESET_GO_TO = 2,
};

struct ptz_ctrl_t {
  static constexpr size_t kSize = 4;
  uint8_t kind = 0;    // PtzKind
  uint8_t action = 0;  // direction, lens action, preset action, ...
  uint8_t value = 0;   // speed, preset number or auxiliary number
};
inline std::array<uint8_t, ptz_ctrl_t::kSize> ptz_ctrl_encode(const ptz_ctrl_t& c) {
  return {c.kind, c.action, c.value, 0};
}
// False unless `n` is exactly the body's size.
inline bool ptz_ctrl_decode(const uint8_t* p, size_t n, ptz_ctrl_t& c) {
  if (n != ptz_ctrl_t::kSize) return false;
  c.kind = p[0];
  c.action = p[1];
  c.value = p[2];
  return true;
}

// The camera protocol of a channel (cfg_ptz_t byte 8): 1, 2, 3 Pelco-D,
// 16, 17, 18 Pelco-P, anything else none. The three values of each protocol
// differ only in the special-function table (their column, 0-2).
enum class Pelco : uint8_t { None, D, P };
Pelco pelco_of(uint8_t protocol);
int pelco_variant(uint8_t protocol);

// The special-function table: the four command bytes (cmd 1, cmd 2, data 1,
// data 2) that each special function puts in its frame, by protocol. Most
// of them are go-to-preset frames ({0, 0x07, 0, preset}) of presets that
// the camera keeps for the function: it switches its menu on, or a scan,
// when told to go to one of them.
enum PtzSpecialRow : uint8_t {
  PTZ_SPECIAL_5_ACTION_0,      // kind 5 action 0
  PTZ_SPECIAL_5_ACTION_1,      // kind 5 action 1
  PTZ_SPECIAL_5_ACTION_2_ON,   // kind 5 action 2, op 4
  PTZ_SPECIAL_5_ACTION_2_OFF,  // kind 5 action 2, op 8
  PTZ_SPECIAL_SCAN_ON,         // kind 14, op 4
  PTZ_SPECIAL_SCAN_OFF,        // kind 14, op 8
  PTZ_SPECIAL_15_ON,           // kind 15, op 4
  PTZ_SPECIAL_15_OFF,          // kind 15, op 8
  PTZ_SPECIAL_ROWS
};
using ptz_cmd_bytes_t = std::array<uint8_t, 4>;
// The row's bytes for the protocol (all 0 for no protocol).
ptz_cmd_bytes_t ptz_special_cmd(PtzSpecialRow row, uint8_t protocol);
// The command bytes of going to preset `preset`.
constexpr ptz_cmd_bytes_t ptz_go_to_cmd(uint8_t preset) { return {0x00, 0x07, 0x00, preset}; }
// Whether going to `preset` puts on the line the very frame of one of the
// protocol's special functions (what reaches the camera is that function).
bool ptz_preset_reserved(uint8_t protocol, uint8_t preset);

// The kind table: the command bytes (cmd 1, cmd 2, data 1, data 2) a
// control command (op 4 start, 8 stop) puts in a channel's frame, for the
// channel's camera protocol. The PTZ module's encoder builds its frames
// with it and the network server judges an unproven UDP command by the
// frame it would send. `cmd` holds the channel's last command bytes and
// gets the new ones: a pan/tilt or lens start names all four (the bytes it
// does not set are cleared: it builds on a plain frame, never on what a
// special function, a go-to or a scan left, so that the movement repeated
// until its stop is that movement alone); every other command rewrites the
// bytes it names and keeps the rest. 0 or the answer's error code (`cmd`
// then untouched). `moving` is set when the command starts a movement that
// is repeated until stopped (pan/tilt and lens).
uint32_t ptz_cmd_apply(uint8_t protocol, const ptz_ctrl_t& c, uint16_t op, ptz_cmd_bytes_t& cmd, bool& moving);

// Whether the command bytes are a frame by which the camera keeps or does
// something on its own: a preset set or cleared, an auxiliary output
// switched, a pattern recorded or run (cmd 2 an extended command, its
// lowest bit set, other than a go-to), or one of the protocol's special
// functions (the table's frames, the go-tos of the presets the camera
// keeps for them). A stop (cmd 1 and cmd 2 both 0) is none, whatever data
// bytes it carries.
bool ptz_cmd_lasting(uint8_t protocol, const ptz_cmd_bytes_t& cmd);

// The menu program's names of the records above.
using ptz_ctrl_cmd_t = ptz_ctrl_t;
using mksvr_client_id = MksvrClientId;
using mksvr_mouse_event = mksvr_mouse_event_t;
using mksvr_key_event = mksvr_key_event_t;

}  // namespace kiv::proto
