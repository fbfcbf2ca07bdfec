// What the main module shares with the network services: the PPPoE and DDNS
// client connections of the PPPoE/DDNS thread (opened by the communication
// manager at its start; -1 until then), the DDNS flags, the closing of
// every network connection after an address change, and the two ways the
// PPPoE/DDNS control reaches the network server: replies for the menu
// program and module messages sent as the communication manager.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kiv::net {

// Commands of the PPPoE client (u32): 1 dial and report, 4 dial, 2 hang up.
// Commands of the DDNS client: 3 refresh, 5 start, 6 UPnP mapping on, 7 off.
enum : uint32_t {
  PPPOE_CMD_DIAL_REPORT = 1,
  PPPOE_CMD_HANGUP = 2,
  DDNS_CMD_REFRESH = 3,
  PPPOE_CMD_DIAL = 4,
  DDNS_CMD_START = 5,
  DDNS_CMD_UPNP_ON = 6,
  DDNS_CMD_UPNP_OFF = 7,
};

inline std::atomic<int> pppoe_client_fd{-1};
inline std::atomic<int> ddns_client_fd{-1};
// 1 while DDNS refreshes are wanted; the public address last registered
// (0 forces the next refresh to register again).
inline std::atomic<int> ddns_enabled{0};
inline std::atomic<uint32_t> ddns_last_ip{0};
// The public address last looked up (first octet in the high byte).
inline std::atomic<uint32_t> ddns_internet_ip{0};

// Writes one command word to a client connection. 0; -1 when the
// connection is not open or the write failed.
int pppoe_client_send(uint32_t cmd);
int ddns_client_send(uint32_t cmd);

// Closes every network connection but the menu program's. The network
// server installs the closer when it starts; before that there is no
// connection to close.
using ConnCloser = void (*)();
void net_set_conn_closer(ConnCloser closer);
void net_close_all_conns();

// Replies for the menu program (the network server's connection 0): a
// 20-byte command header and its body. The network server installs the
// sender; until then (and after a null is installed) a reply is printed,
// "menu reply: cmdTag=%x, cmdReturnCode=%x, cbSize=%u, body=%x" (the body
// as a u32 when it is 4 bytes long, else 0).
using MenuReplySink = void (*)(const uint8_t* msg, size_t len);
void net_set_menu_reply_sink(MenuReplySink sink);
void net_menu_reply(const uint8_t* msg, size_t len);

// Module messages of the communication manager (module 2) that carry no
// body: the network server installs its router link. 0 / -1 (-1 also when
// none is installed).
using ModuleSender = int (*)(uint16_t dst, uint32_t cmdTag, uint16_t operateType);
void net_set_module_sender(ModuleSender sender);
int net_send_module(uint16_t dst, uint32_t cmdTag, uint16_t operateType);

}  // namespace kiv::net
