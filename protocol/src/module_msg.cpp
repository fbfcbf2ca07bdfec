/*
 * Converts message heads between structs and little-endian bytes, and builds the heads of requests
 * and replies. A full head is a 12-byte module prefix followed by the command head, so the outer
 * encoder and decoder handle the prefix and pass the rest to the inner pair. Replies go through
 * the same builder as requests, which keeps the two length fields in step. The byte functions take
 * no buffer size: the caller must supply the full head.
 */
#include "protocol/module_msg.h"

namespace kiv::proto {

// Two 16-bit module numbers and two 32-bit fields: 2 + 2 + 4 + 4 = 12.
static_assert(kModulePrefixSize == 12);

void net_cmd_head_encode(const net_cmd_head_t& h, uint8_t out[kNetCmdHeadSize]) {
  put_le32(out + 0, h.cmdTag);
  put_le32(out + 4, h.param);
  put_le16(out + 8, h.operateType);
  put_le16(out + 10, h.channel);
  put_le32(out + 12, h.cmdReturnCode);
  put_le32(out + 16, h.cbSize);
}

net_cmd_head_t net_cmd_head_decode(const uint8_t in[kNetCmdHeadSize]) {
  net_cmd_head_t h;
  h.cmdTag = get_le32(in + 0);
  h.param = get_le32(in + 4);
  h.operateType = get_le16(in + 8);
  h.channel = get_le16(in + 10);
  h.cmdReturnCode = get_le32(in + 12);
  h.cbSize = get_le32(in + 16);
  return h;
}

void module_msg_head_encode(const module_msg_head_t& h, uint8_t out[kModuleMsgHeadSize]) {
  put_le16(out + msg_off::srcModule, h.srcModule);
  put_le16(out + msg_off::tagModule, h.tagModule);
  put_le32(out + msg_off::seq, h.seq);
  put_le32(out + msg_off::msgLen, h.msgLen);
  net_cmd_head_encode(h.cmd, out + kModulePrefixSize);
}

module_msg_head_t module_msg_head_decode(const uint8_t in[kModuleMsgHeadSize]) {
  module_msg_head_t h;
  h.srcModule = get_le16(in + msg_off::srcModule);
  h.tagModule = get_le16(in + msg_off::tagModule);
  h.seq = get_le32(in + msg_off::seq);
  h.msgLen = get_le32(in + msg_off::msgLen);
  h.cmd = net_cmd_head_decode(in + kModulePrefixSize);
  return h;
}

module_msg_head_t module_msg_make(uint16_t src, uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param,
                                  uint16_t operateType, uint16_t channel, uint32_t cmdReturnCode,
                                  uint32_t cbSize) {
  module_msg_head_t h;
  h.srcModule = src;
  h.tagModule = dst;
  h.seq = seq;
  // Counts the command head and the body but not the prefix, so it exceeds cbSize even when there
  // is no body.
  h.msgLen = cbSize + uint32_t(kNetCmdHeadSize);
  h.cmd.cmdTag = cmdTag;
  h.cmd.param = param;
  h.cmd.operateType = operateType;
  h.cmd.channel = channel;
  h.cmd.cmdReturnCode = cmdReturnCode;
  h.cmd.cbSize = cbSize;
  return h;
}

// The requester becomes the destination; its seq, cmdTag, param and channel come back unchanged,
// so it can match the answer to its request.
module_msg_head_t module_msg_reply(const module_msg_head_t& req, uint16_t own_id, uint32_t cmdReturnCode,
                                   uint32_t cbSize) {
  return module_msg_make(own_id, req.srcModule, req.seq, req.cmd.cmdTag, req.cmd.param, OP_REPLY,
                         req.cmd.channel, cmdReturnCode, cbSize);
}

}  // namespace kiv::proto
