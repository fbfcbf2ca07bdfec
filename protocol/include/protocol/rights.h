// What a client of the network server may send, in one place: the list of
// the commands clients send, each with the right it needs and the links it
// may come on. A command that is not in the list is refused on every link:
// modules' own messages (acknowledgements, events, timers, power and panel
// steps, descriptors handed over) are never a client's to send. The network
// server applies the list to the menu program's link and to PC clients; the
// network data module applies it to the commands of data connections; the
// menu program reads the same rights for its screens.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::proto {

// The link a command comes on.
enum class CmdLink : uint8_t {
  Menu,     // the menu program's own link (connection 0)
  Network,  // a PC client's command connection (TCP or UDP)
  Data,     // a PC client's data connection (download, playback, upload)
};

struct RightBit {
  int word = 0;  // 1 or 2; 0: the command needs no right
  int bit = 0;
};

// True when the command is one that clients send on that link.
bool cmd_client_listed(uint32_t cmdTag, CmdLink link);

// Over UDP, whose sender address anybody may forge, the server takes a
// command only with the proof that the sender receives the session's
// answers, unless it changes nothing that lasts and nothing the recorder
// does beyond serving that client: logins, logouts and heartbeats, queries
// (system information, accounts, users online, disks, searches of
// recordings, backups and the event log), live viewing, playback, the read
// (operateType 1) of a setting, and a PTZ command that only moves the
// camera now (ptz_moves_only on its body and operateType, for
// `ptz_protocol`, the camera protocol of the command's channel). True: the
// command needs the proof
// (every set, every other action, a PTZ command that sets, clears, records
// or switches anything, and whatever is not a network client's command).
// `body`, `size`: the command's body, read only for PTZ control.
bool cmd_guarded_on_udp(uint32_t cmdTag, uint16_t operateType, const uint8_t* body, size_t size,
                        uint8_t ptz_protocol);

// A PTZ control body (ptz_ctrl_t, exactly 4 bytes) with its operateType
// that only moves the camera now: pan/tilt and lens, started or stopped,
// and the going to a preset, judged by the frame each would put on the
// line for the channel's camera protocol (`protocol`; proto::ptz_cmd_apply,
// as the PTZ module builds it): a frame by which the camera keeps or does
// something on its own (ptz_cmd_lasting: the go-to of a preset the camera
// keeps for a special function is that function's very frame) is not
// moving only, however it was asked for. Setting or clearing a preset,
// patterns (recorded in the camera), scans, auxiliary outputs and the
// special functions change what the camera keeps or does on its own; a
// body of another size is malformed. False for those.
bool ptz_moves_only(const uint8_t* body, size_t size, uint16_t operateType, uint8_t protocol);

// The right a listed command needs on that link (word 0 when it needs
// none). On the menu link only the rights the menu program has always been
// checked for apply; a network client needs, for every setting and action,
// the right of its kind.
RightBit communi_right_of(uint32_t cmdTag, CmdLink link);

// 1 allowed, 0 refused: the command is listed for the link and the user's
// rights words (words 1 and 2 are checked) hold its right.
int communi_cmd_allowed(uint32_t cmdTag, CmdLink link, const uint32_t rights[3]);

// What a listed command's body asks, where that decides: a multi-window
// command (MULTIWIN_CMD, a 44-byte wm_cmd_t) from a network client. What
// changes the monitor needs the right of the local display setup (word 1
// bit 8): the layout (split and page), two windows swapped and the screen
// rectangle (8); the mode switch (1), which takes the live windows off for
// playback and lays them into a rectangle of its own, needs that right and
// the playback right (word 2 bit 0). The window map kept and given back
// (10) is the menu program's around its full-screen editors, and the other
// commands are the playback engine's own (its socket pair): no client's. A
// body of any other size is malformed and refused here. The menu link is
// not checked (its screens gate themselves). 1 allowed, 0 refused.
int communi_body_allowed(uint32_t cmdTag, CmdLink link, const uint8_t* body, size_t size, const uint32_t rights[3]);

// A PC client's command (command connection) under the user's rights.
int communi_check_right(uint32_t cmdTag, uint16_t operateType, const uint32_t rights[3]);

}  // namespace kiv::proto
