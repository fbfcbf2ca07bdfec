// The recorder's side of the mobile TLV protocol (protocol/mobile_tlv.h):
// handheld viewers log in on the mobile port, watch one channel's sub
// stream and steer its PTZ camera. The network server accepts and reads
// the connections (mobile_conn.cpp); the network data module writes the
// frames and, so that nothing ever lands inside a frame, the answers too.
// See docs/mobile.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "net/console_gate.h"

namespace kiv::net {

// The message counter of a user slot, shared by the server's answers and
// the data module's frames: the slot's next number (1 first after start;
// never reset). A number out of range gives 1.
uint32_t mobile_next_packet_seq(int userNo);

// ---- messages ---------------------------------------------------------------------------------

constexpr int kQuendOrderMax = 16;

// What a walk over a client message's items found.
struct quend_parse_t {
  uint16_t CmdOrder[kQuendOrderMax] = {};  // recognised types in order; 0 empty
  int count = 0;                           // recognised items (beyond kQuendOrderMax too)
  int src = 0;                             // 64: the source channel
  int out = 0;                             // 41: the login channel; 64: destChannel
  uint8_t control[8] = {};                 // the value of the (last) item 51
  uint16_t client_major = 0, client_minor = 0;
  // 41: the first 8 bytes of the user and password fields, each cleared
  // after its first NUL (the caller judges them, then clears them).
  uint8_t login_name[8] = {};
  uint8_t login_password[8] = {};
};

// Walks the items of one message (`itemBytes` bytes after the header). 1
// all items good, 9 channel not supported, 0 nothing parsed (an empty
// message, or a first item of type 51 or of an unknown type). After each
// item the walk ends unless the result is 1. A known type's fixed value
// size is consumed whatever its length field says, never past the end; an
// unknown item is skipped by its length field, and one running past the end
// ends the walk. A login item counts as good here: whether its account and
// password hold is the caller's to judge (result 2 when they do not). Its
// lines go through `say`, the client's voice (console_gate.h).
int platform_quend_ParseMessage(const uint8_t* msg, size_t itemBytes, quend_parse_t& p,
                                const Voice& say = Voice());

// Answer kinds of platform_quend_CreateMessage.
enum QuendAnswer : int { QUEND_ANSWER_LOGIN = 40, QUEND_ANSWER_CONTROL = 52, QUEND_ANSWER_CHANNEL = 65 };

// One answer message into buf (at least kQuendAnswerMax bytes): the header
// with the slot's next packet_seq (1 when userNo is -1) and the items of the
// kind: 40 -> item 40, then 70, 65 {1, channel} and 200 when result is 1,
// else 42 {result}; 52 -> 52 {result}; 65 -> 65 {result, channel}; other
// kinds: no item. The bytes written.
constexpr size_t kQuendAnswerMax = 8 + 8 + 76 + 8 + 44;
size_t platform_quend_CreateMessage(uint8_t* buf, int kind, int result, int userNo, int channel);
// One item into buf (at least 76 bytes): 8 bytes for 40, 42, 52, 65; 76 for
// 70; 44 for 200; 0 for any other type.
size_t platform_quend_CreateTLV(uint8_t* buf, int type, int result, int channel);

// ---- PTZ ----------------------------------------------------------------------------------------

constexpr int kMobilePtzStopMs = 2000;

// One item-51 value of user `userNo`: 1 done, 0 unknown command, -1
// channel above 7. A movement is stopped 2 s after the last movement
// command unless the client stops it first.
int mobile_ptz_control(const uint8_t value51[8], int userNo);
// The stop timer's callback (timer thread).
int mobile_ptz_timer(intptr_t);
// A mobile login: the state is cleared unless a movement is in progress
// (its stop timer still stops it).
void mobile_ptz_login();
// Sends module messages of module 2 (installed by the network server).
using MobileSender = std::function<int(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint16_t operateType,
                                       uint16_t channel, const void* body, uint32_t len)>;
void mobile_set_sender(MobileSender s);
// Tests and the server's stop: the state back to none, the timer freed.
void mobile_ptz_reset();

}  // namespace kiv::net
