/*
 * Converts the 16-byte packet header between its struct and little-endian wire bytes. Encode and
 * decode share one set of offsets, so a change to either must be made in both.
 */
#include "protocol/communi_cmd.h"

#include "protocol/bytes.h"

namespace kiv::proto {

void packet_head_encode(const packet_head_t& h, uint8_t out[packet_head_t::kSize]) {
  put_le32(out + 0, h.length);
  out[4] = h.audio_flag;
  out[5] = h.frame_rate;
  out[6] = h.stream;
  out[7] = h.reserved;
  put_le32(out + 8, h.value);
  out[12] = h.channel;
  out[13] = h.kind;
  put_le16(out + 14, h.seq);
}

packet_head_t packet_head_decode(const uint8_t in[packet_head_t::kSize]) {
  packet_head_t h;
  h.length = get_le32(in + 0);
  h.audio_flag = in[4];
  h.frame_rate = in[5];
  h.stream = in[6];
  h.reserved = in[7];
  h.value = get_le32(in + 8);
  h.channel = in[12];
  h.kind = in[13];
  h.seq = get_le16(in + 14);
  return h;
}

// The slot keeps its low 6 bits and param its low 16: slot 70 becomes channel 6, param 0x12345
// becomes seq 0x2345.
packet_head_t packet_head_answer(uint32_t status, int slot, uint32_t param) {
  packet_head_t h;
  h.value = status;
  h.channel = uint8_t(slot & 0x3f);
  h.kind = kPacketKindAnswer;
  h.seq = uint16_t(param & 0xFFFF);
  return h;
}

}  // namespace kiv::proto
