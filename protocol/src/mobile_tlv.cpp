/*
 * Builds and reads the mobile protocol's packets: a header, then items made of a 16-bit type, a
 * 16-bit length and a value. Values are converted field by field at fixed offsets, little-endian,
 * and only the header's packet length is big-endian. The value decoders take a bare pointer and
 * check nothing, so the caller must first have the type's full size at hand, which the size lookup
 * gives. The frame head decoder alone also judges what it reads.
 */
#include "protocol/mobile_tlv.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kiv::proto {

// Two results are not sizes to compare with: 0 marks frame data, whose length varies and comes
// from the item itself, and -1 marks a type not known here.
int tlv_value_size(uint16_t type) {
  switch (type) {
    case TLV_T_VERSION_INFO_REQUEST: return int(TLV_V_VersionInfoRequest::kSize);
    case TLV_T_LOGIN_REQUEST: return int(TLV_V_LoginRequest::kSize);
    case TLV_T_LOGIN_ANSWER:
    case TLV_T_CONTROL_ANSWER: return int(TLV_V_Result::kSize);
    case TLV_T_CONTROL_REQUEST: return int(TLV_V_ControlRequest::kSize);
    case TLV_T_CHANNLE_REQUEST: return int(TLV_V_ChannelRequest::kSize);
    case TLV_T_CHANNLE_ANSWER: return int(TLV_V_ChannelAnswer::kSize);
    case TLV_T_DVS_INFO_REQUEST: return int(TLV_V_DvsInfo::kSize);
    case TLV_T_OPTIONAL_INFO: return 36;
    case TLV_T_FRAME_INFO: return int(TLV_V_FrameInfo::kSize);
    case TLV_T_I_FRAME:
    case TLV_T_P_FRAME: return 0;
    case TLV_T_STREAM_FORMAT_INFO: return int(TLV_V_StreamFormatInfo::kSize);
    default: return -1;
  }
}

// The two words differ in byte order: length big-endian, sequence little-endian. The decoder
// mirrors this.
void tlv_header_encode(const TLV_HEADER& h, uint8_t out[kTlvHeaderSize]) {
  put_be32(out, h.packet_length);
  put_le32(out + 4, h.packet_seq);
}

TLV_HEADER tlv_header_decode(const uint8_t in[kTlvHeaderSize]) { return {get_be32(in), get_le32(in + 4)}; }

bool tlv_put_item(ByteWriter& w, uint16_t type, const uint8_t* value, size_t n) {
  // The length field has 16 bits; without this check 70000 bytes would be announced as 4464. When
  // a later write fails instead, the type and length may already be in the writer, so its content
  // is not to be sent after a false.
  if (n > 0xFFFF) return false;
  return w.le16(type) && w.le16(uint16_t(n)) && w.bytes(value, n);
}

void tlv_encode(const TLV_V_VersionInfoRequest& v, uint8_t out[TLV_V_VersionInfoRequest::kSize]) {
  put_le16(out, v.major);
  put_le16(out + 2, v.minor);
}

TLV_V_VersionInfoRequest tlv_decode_version(const uint8_t in[TLV_V_VersionInfoRequest::kSize]) {
  return {get_le16(in), get_le16(in + 2)};
}

namespace {

// A text into a fixed field: at most width - 1 bytes, the rest zero.
template <size_t N>
void put_text(std::array<uint8_t, N>& f, std::string_view s) {
  // Clearing first leaves no old bytes behind a shorter text, and the N - 1 limit keeps a closing
  // zero: a 16-byte field takes 15 characters.
  f.fill(0);
  std::memcpy(f.data(), s.data(), std::min(s.size(), N - 1));
}

}  // namespace

// A user name or password too long for its field is cut without notice.
TLV_V_LoginRequest tlv_login_request(std::string_view user, std::string_view password, uint8_t channel) {
  TLV_V_LoginRequest v;
  put_text(v.user, user);
  put_text(v.password, password);
  v.channel = channel;
  return v;
}

void tlv_encode(const TLV_V_LoginRequest& v, uint8_t out[TLV_V_LoginRequest::kSize]) {
  std::memcpy(out, v.user.data(), v.user.size());
  std::memcpy(out + 32, v.password.data(), v.password.size());
  put_le32(out + 48, v.one);
  // The channel is the second byte of this last word. The other three are written as zero because
  // the output buffer is not cleared beforehand; the decoder ignores them.
  out[52] = 0;
  out[53] = v.channel;
  out[54] = out[55] = 0;
}

TLV_V_LoginRequest tlv_decode_login(const uint8_t in[TLV_V_LoginRequest::kSize]) {
  TLV_V_LoginRequest v;
  std::memcpy(v.user.data(), in, v.user.size());
  std::memcpy(v.password.data(), in + 32, v.password.size());
  v.one = get_le32(in + 48);
  v.channel = in[53];
  return v;
}

void tlv_encode(const TLV_V_Result& v, uint8_t out[TLV_V_Result::kSize]) {
  put_le16(out, v.result);
  put_le16(out + 2, 0);
}

TLV_V_Result tlv_decode_result(const uint8_t in[TLV_V_Result::kSize]) { return {get_le16(in)}; }

void tlv_encode(const TLV_V_ControlRequest& v, uint8_t out[TLV_V_ControlRequest::kSize]) {
  put_le32(out, v.one);
  out[4] = v.channel;
  out[5] = v.command;
  put_le16(out + 6, v.speed);
}

TLV_V_ControlRequest tlv_decode_control(const uint8_t in[TLV_V_ControlRequest::kSize]) {
  // The braces fill the members by position, so reordering the struct's fields would silently swap
  // values here and in the other decoders written this way.
  return {get_le32(in), in[4], in[5], get_le16(in + 6)};
}

void tlv_encode(const TLV_V_ChannelRequest& v, uint8_t out[TLV_V_ChannelRequest::kSize]) {
  // Only bytes 4 and 5 carry data; the clearing defines the rest of the buffer.
  std::memset(out, 0, TLV_V_ChannelRequest::kSize);
  out[4] = v.source;
  out[5] = v.destChannel;
}

TLV_V_ChannelRequest tlv_decode_channel_request(const uint8_t in[TLV_V_ChannelRequest::kSize]) {
  return {in[4], in[5]};
}

void tlv_encode(const TLV_V_ChannelAnswer& v, uint8_t out[TLV_V_ChannelAnswer::kSize]) {
  put_le16(out, v.result);
  out[2] = v.channel;
  out[3] = 0;
}

TLV_V_ChannelAnswer tlv_decode_channel_answer(const uint8_t in[TLV_V_ChannelAnswer::kSize]) {
  return {get_le16(in), in[2]};
}

TLV_V_DvsInfo tlv_dvs_info(const uint8_t mac[6], uint8_t channel_count) {
  TLV_V_DvsInfo v;
  put_text(v.company_id, kMobileCompanyId);
  char serial[32];
  // Each byte prints as exactly two digits (0x0A as "0A"), so the serial has 12 digits from the
  // MAC plus "0000", 16 characters in all. Year and the info bytes keep the struct's defaults.
  std::snprintf(serial, sizeof serial, "%02X%02X%02X%02X%02X%02X0000", mac[0], mac[1], mac[2], mac[3], mac[4],
                mac[5]);
  put_text(v.serial, serial);
  put_text(v.version, kMobileDeviceVersion);
  v.channel_count = channel_count;
  return v;
}

// The order of the writes is the wire layout, and the decoder must read in the same order. It
// leaves the 3 closing zero bytes unread.
void tlv_encode(const TLV_V_DvsInfo& v, uint8_t out[TLV_V_DvsInfo::kSize]) {
  ByteWriter w(out, TLV_V_DvsInfo::kSize);
  w.bytes(v.company_id.data(), v.company_id.size());
  w.bytes(v.serial.data(), v.serial.size());
  w.bytes(v.reserved.data(), v.reserved.size());
  w.bytes(v.version.data(), v.version.size());
  w.le16(v.year);
  w.u8(v.info1);
  w.u8(v.info2);
  w.u8(v.channel_count);
  w.zeros(3);
}

TLV_V_DvsInfo tlv_decode_dvs_info(const uint8_t in[TLV_V_DvsInfo::kSize]) {
  TLV_V_DvsInfo v;
  ByteReader r(in, TLV_V_DvsInfo::kSize);
  r.bytes(v.company_id.data(), v.company_id.size());
  r.bytes(v.serial.data(), v.serial.size());
  r.bytes(v.reserved.data(), v.reserved.size());
  r.bytes(v.version.data(), v.version.size());
  r.le16(v.year);
  r.u8(v.info1);
  r.u8(v.info2);
  r.u8(v.channel_count);
  return v;
}

TLV_V_FrameInfo tlv_decode_frame_info(const uint8_t in[TLV_V_FrameInfo::kSize]) {
  // The value's first 4 bytes are skipped. The two words read here are the ones
  // mobile_frame_head_decode takes at 16 and 20, where the value starts at 12.
  return {get_le32(in + 4), get_le32(in + 8)};
}

void tlv_encode(const TLV_V_StreamFormatInfo& v, uint8_t out[TLV_V_StreamFormatInfo::kSize]) {
  ByteWriter w(out, TLV_V_StreamFormatInfo::kSize);
  w.le32(0);
  w.bytes(v.codec.data(), v.codec.size());
  w.le32(v.bit_rate);
  w.le16(v.width);
  w.le16(v.height);
  w.u8(v.frame_rate);
  // From here on the bytes are constants, the same for every stream and not read back by the
  // decoder. Each width counts, since later positions follow from it; the whole value comes to 40
  // bytes.
  w.u8(24);
  w.zeros(2);
  w.le32(8000);
  w.le32(12200);
  w.u8(33);
  w.u8(122);
  w.u8(1);
  w.zeros(3);
  w.u8(16);
  w.u8(0);
  w.le16(200);
  w.zeros(2);
}

TLV_V_StreamFormatInfo tlv_decode_stream_format(const uint8_t in[TLV_V_StreamFormatInfo::kSize]) {
  TLV_V_StreamFormatInfo v;
  std::memcpy(v.codec.data(), in + 4, v.codec.size());
  v.bit_rate = get_le32(in + 8);
  v.width = get_le16(in + 12);
  v.height = get_le16(in + 14);
  v.frame_rate = in[16];
  return v;
}

// Expects a fixed sequence: packet header at 0, frame info item at 8 with its value at 12, then
// the frame item's type at 24 and length at 26, with the data from 28. Any other order or type is
// refused.
bool mobile_frame_head_decode(const uint8_t in[kMobileFrameHeadSize], mobile_frame_head_t& h) {
  const uint32_t length = get_be32(in);
  const uint16_t type = get_le16(in + 24);
  if (get_le16(in + 8) != TLV_T_FRAME_INFO || get_le16(in + 10) != TLV_V_FrameInfo::kSize) return false;
  if (type != TLV_T_I_FRAME && type != TLV_T_P_FRAME) return false;
  h.packet_seq = get_le32(in + 4);
  h.frame_counter = get_le32(in + 16);
  h.timestamp = get_le32(in + 20);
  h.key = type == TLV_T_I_FRAME;
  h.size = get_le16(in + 26);
  // The packet length leaves out its own 4 bytes, so it is the 28-byte head less 4 plus the data:
  // 1000 bytes of frame need 1024. The output is already filled when this fails, so use it only
  // after true.
  return length == uint32_t(h.size) + 24;
}

}  // namespace kiv::proto
