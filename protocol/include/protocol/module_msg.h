// Module message header (32 bytes) and command header (20 bytes).
//
// A module message is the header followed by cbSize body bytes:
//   0 u16 srcModule   2 u16 tagModule   4 u32 seq   8 u32 msgLen (= cbSize + 20)
//   12.. the 20-byte command header:
//   12 u32 cmdTag  16 u32 param  20 u16 operateType  22 u16 channel
//   24 u32 cmdReturnCode  28 u32 cbSize
// PC clients and the menu program speak the command header alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"

namespace kiv::proto {

// Module ids.
enum ModuleId : uint16_t {
  MAIN_MANAGE_MODULE = 1,
  COMMUNI_MANAGE_MODULE = 2,
  AV_CODEC_TRANS_MODULE = 3,
  ALARM_MODULE = 4,
  PTZ_CONTROL_MODULE = 5,
  TIMER_CONTROL_MODULE = 6,
  LOG_MANAGE_MODULE = 7,
  SCHEDULER_MANAGE_MODULE = 8,
  REC_MANAGE_MODULE = 9,
  LOCAL_DISPLAY_MODULE = 10,
  DEBUG_MODULE = 12,
  DEC_MANAGE_MODULE = 13,
  MULTI_WIN_MODULE = 14,
  PANEL_MODULE = 15,
  SLAVE_MODULE = 16,
};

// operateType values. A reply carries exactly OP_REPLY.
enum OperateType : uint16_t {
  OP_GET = 1,
  OP_SET = 2,
  OP_START = 4,  // start / request / notify
  OP_STOP = 8,
  OP_REPLY = 0x8000,
};

// Command tags: (id of the module that serves the command << 16) | number.
constexpr uint32_t cmd_tag(uint16_t module, uint16_t number) { return (uint32_t(module) << 16) | number; }
constexpr uint16_t cmd_module(uint32_t tag) { return uint16_t(tag >> 16); }
constexpr uint16_t cmd_number(uint32_t tag) { return uint16_t(tag & 0xFFFF); }
// Every receiver refuses command tags below this value.
constexpr uint32_t kMinCmdTag = 0x10000;
constexpr bool cmd_tag_valid(uint32_t tag) { return tag >= kMinCmdTag; }

constexpr size_t kModuleMsgHeadSize = 32;
constexpr size_t kNetCmdHeadSize = 20;
// Bytes of the module header in front of the command header.
constexpr size_t kModulePrefixSize = kModuleMsgHeadSize - kNetCmdHeadSize;

struct net_cmd_head_t {
  uint32_t cmdTag = 0;
  uint32_t param = 0;
  uint16_t operateType = 0;
  uint16_t channel = 0;
  uint32_t cmdReturnCode = 0;
  uint32_t cbSize = 0;
};

struct module_msg_head_t {
  uint16_t srcModule = 0;
  uint16_t tagModule = 0;
  uint32_t seq = 0;
  uint32_t msgLen = 0;
  net_cmd_head_t cmd;
};

// Offsets of the fields within the 32-byte module header.
namespace msg_off {
constexpr size_t srcModule = 0;
constexpr size_t tagModule = 2;
constexpr size_t seq = 4;
constexpr size_t msgLen = 8;
constexpr size_t cmdTag = 12;
constexpr size_t param = 16;
constexpr size_t operateType = 20;
constexpr size_t channel = 22;
constexpr size_t cmdReturnCode = 24;
constexpr size_t cbSize = 28;
}  // namespace msg_off

void net_cmd_head_encode(const net_cmd_head_t& h, uint8_t out[kNetCmdHeadSize]);
net_cmd_head_t net_cmd_head_decode(const uint8_t in[kNetCmdHeadSize]);

void module_msg_head_encode(const module_msg_head_t& h, uint8_t out[kModuleMsgHeadSize]);
module_msg_head_t module_msg_head_decode(const uint8_t in[kModuleMsgHeadSize]);

// Builds the header of a module message: msgLen = cbSize + 20.
module_msg_head_t module_msg_make(uint16_t src, uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param,
                                  uint16_t operateType, uint16_t channel, uint32_t cmdReturnCode,
                                  uint32_t cbSize);

// The reply to a request: source and destination swapped, seq, cmdTag, param
// and channel echoed, operateType OP_REPLY.
module_msg_head_t module_msg_reply(const module_msg_head_t& req, uint16_t own_id, uint32_t cmdReturnCode,
                                   uint32_t cbSize);

}  // namespace kiv::proto
