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

packet_head_t packet_head_answer(uint32_t status, int slot, uint32_t param) {
  packet_head_t h;
  h.value = status;
  h.channel = uint8_t(slot & 0x3f);
  h.kind = kPacketKindAnswer;
  h.seq = uint16_t(param & 0xFFFF);
  return h;
}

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
    case 0x4001b:  // exceptions reported by modules
    case 0x4001e:  // power-off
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
      return true;
    default:
      return false;
  }
}

}  // namespace kiv::proto
