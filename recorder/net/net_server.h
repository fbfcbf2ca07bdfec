// The network server: the command side of the communication manager
// (module 2), the only entry of outside commands into the recorder. One
// thread, NetServerModule, reads PC clients on the configured TCP port, UDP
// clients on the same port number, the menu program on "/tmp/local_server"
// (always connection 0, user 0) and the module's router link; it checks
// every command (login, network enabled, channel, rights, record manager
// ready) and either answers it, handles it itself (logins, users, rights,
// tokens: communi_manage.cpp) or forwards it to the module that owns it.
// Replies of other modules come back through the router to the user that
// asked. See docs/net_server.md.
//
// No client ever makes another wait: sockets are non-blocking, commands
// are reassembled from whatever arrives, and what a client does not read
// waits in a bounded queue (a client whose queue overflows is closed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kiv::net {

constexpr int kNetConns = 80;       // connection entries; 0 the menu program, 1 never used
constexpr int kNetUsers = 10;       // user entries; 0 the menu program, 1 never used
constexpr int kConnInternal = 99;   // connNo / userNo of commands the recorder makes itself
constexpr int MAX_NET_CONN_PER_USER = 20;
constexpr int kConnLoginTimeoutMs = 30000;
constexpr int kBeatTimeoutMs = 60000;
constexpr int kUnmatchTimeoutMs = 300000;
constexpr int kLinkStateMs = 1000;
constexpr int kPcListenDelayMs = 5000;
constexpr int kLoopWaitMs = 200;
// What waits for one connection that does not read (bytes).
constexpr size_t kConnOutMax = 256 * 1024;

// What the server needs of the rest of the recorder; start-up installs it
// (the network services sit beside the local devices and the media modules
// and reach them only through these).
struct NetServerHooks {
  // The local output's adjustments when the menu program connects.
  std::function<void()> output_adjust;
  // The decoder chips' channel map (16 u32) for the menu program.
  std::function<void(uint32_t map[16])> channel_map;
  // The encode format (byte 1 of the main stream's parameters) of a channel
  // as the encoder holds it; -1 to take the stored one.
  std::function<int(int channel)> encode_format;
  // Before the system is ready the server switches the chips' audio
  // output itself (0xd0020): a camera's live audio, or off.
  std::function<void(int channel)> audio_live_select;
  std::function<void()> audio_output_off;
  // The end of an output switch once the menu program is back.
  std::function<void()> switch_done;
  // REINITIALIZE_OSD: the output detector switches the output.
  std::function<void()> reinit_osd;
  // The admin password reset: a short beep of the buzzer.
  std::function<void()> beep;
  // The record manager has started (commands of module 9 are taken).
  std::function<bool()> rec_ready;
};

// Start-up row: the module, the network links (net_links.h), the menu
// program through the launcher; returns once the menu program is
// connected. 0, or -1 when the server thread cannot start.
int net_communi_create(const NetServerHooks& hooks);
// Tests: ends the thread and closes everything.
void net_communi_stop();

// Senders (the server's thread). 0, or -1 when send() failed.
int net_send_reply(int connNo, const uint8_t* buf, size_t len);
// Sets cmdReturnCode, operateType 0x8000 and cbSize in the 20-byte header
// at `msg` and sends header and the cbSize body bytes behind it.
int net_send_cmd_reply(int connNo, uint8_t* msg, uint32_t cbSize, uint32_t retCode);
// Checks one command of a connection and answers, handles or forwards it.
// 0 handled or forwarded; -1 refused, unknown user or router write failed.
int communi_forward_cmd(int connNo, const uint8_t* cmd, size_t len);
// AVCODEC_CMD_DATA_CONN to the network data module: seq userNo << 16, the
// slot in the channel field, the user's session number in param, body
// {u16 a (protocol); u16 b; u32 c; u32 socket; u32 kind}. 0 / -1.
int communi_notify_data_conn(int userNo, uint16_t operateType, int socket, uint16_t channel, uint16_t a, uint16_t b,
                             uint32_t c, uint32_t kind);
void net_close_conn(int connNo);
// Every PC, UDP and mobile connection is marked for closing (the menu
// program stays); the server closes them within one pass. Any thread.
void net_close_all_conns_now();
// The first user 0-9 whose command connection is connNo, else -1.
int search_userNo_by_connNo(int connNo);
uint32_t communi_next_seq();
// The three rights words of a user entry (any thread); false when the
// server is not running or the number is out of range.
bool communi_user_rights(int userNo, uint32_t out[3]);

}  // namespace kiv::net
