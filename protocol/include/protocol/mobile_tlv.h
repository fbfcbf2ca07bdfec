// The mobile TLV protocol between the recorder's mobile port and the
// handheld viewer: the message header, the item types with their fixed value
// sizes, and the value layouts both sides read and write.
//
//   TLV_HEADER (8 bytes): u32 BIG-endian packet_length (4 + the item bytes
//     that follow the header), u32 little-endian packet_seq
//   item: u16 type, u16 length (little-endian), then the value
//
// Worked example: the login answer of a recorder to a good login on channel
// 3 is one message of 144 bytes, packet_length 140 = 4 + 8 (item 40 {3, 8})
// + 76 (item 70) + 8 (item 65 {1, 3, 0}) + 44 (item 200):
//   00 00 00 8c  <seq le32>  28 00 04 00  03 00 08 00  46 00 48 00 ...
//
// mobile_frame_head_t (28 bytes, one frame message) is in avcodec_cmd.h,
// beside the network data module that writes it; mobile_frame_head_decode
// here reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/avcodec_cmd.h"
#include "protocol/bytes.h"

namespace kiv::proto {

constexpr size_t kTlvHeaderSize = 8;
constexpr size_t kTlvItemHeadSize = 4;
// What a recorder holds of one client message: header and items.
constexpr size_t kMobileRecvBufSize = 3072;
constexpr uint32_t kTlvPacketLengthMin = 4;
constexpr uint32_t kTlvPacketLengthMax = uint32_t(kMobileRecvBufSize - kTlvHeaderSize + 4);  // 3068
// The mobile port when the network section leaves it 0.
constexpr uint16_t kMobileDefaultPort = 8888;

enum TlvType : uint16_t {
  TLV_T_VERSION_INFO_REQUEST = 40,  // both
  TLV_T_LOGIN_REQUEST = 41,         // client
  TLV_T_LOGIN_ANSWER = 42,          // recorder
  TLV_T_CONTROL_REQUEST = 51,       // client
  TLV_T_CONTROL_ANSWER = 52,        // recorder
  TLV_T_CHANNLE_REQUEST = 64,       // client
  TLV_T_CHANNLE_ANSWER = 65,        // recorder
  TLV_T_DVS_INFO_REQUEST = 70,      // recorder
  TLV_T_OPTIONAL_INFO = 72,         // client
  TLV_T_FRAME_INFO = 99,            // recorder
  TLV_T_I_FRAME = 100,              // recorder, the frame's size
  TLV_T_P_FRAME = 102,              // recorder, the frame's size
  TLV_T_STREAM_FORMAT_INFO = 200,   // recorder
};

// The fixed value size of a type; 0 for the frames (their size), -1 for a
// type this protocol does not define.
int tlv_value_size(uint16_t type);

// Results carried in items 42, 52 and 65.
constexpr uint16_t kTlvResultOk = 1;
constexpr uint16_t kTlvResultRefused = 2;    // 42: unknown user, wrong password, locked
constexpr uint16_t kTlvResultFull = 5;       // 42: no free connection or user
constexpr uint16_t kTlvResultNoChannel = 9;  // 42, 65: channel not supported
// 52: 1 done, 0 unknown command or no right, 0xFFFF channel above 7.

// Frames longer than this cannot be carried (item length and frame size are u16).
constexpr uint32_t kMobileFrameMax = 65535;

// Between modules only: the network server hands a whole answer message
// (header and items, its body) to the network data module, which writes it
// on the mobile connection between two frames (seq userNo << 16, the
// channel field the data-connection slot).
constexpr uint32_t AVCODEC_CMD_MOBILE_ANSWER = 0x30026;

struct TLV_HEADER {
  uint32_t packet_length = 0;
  uint32_t packet_seq = 0;
};
void tlv_header_encode(const TLV_HEADER& h, uint8_t out[kTlvHeaderSize]);
TLV_HEADER tlv_header_decode(const uint8_t in[kTlvHeaderSize]);

struct tlv_item_head_t {
  uint16_t type = 0;
  uint16_t length = 0;
};
inline tlv_item_head_t tlv_item_head_decode(const uint8_t in[kTlvItemHeadSize]) {
  return {get_le16(in), get_le16(in + 2)};
}
// An item (head and value) into a writer; false when it does not fit.
bool tlv_put_item(ByteWriter& w, uint16_t type, const uint8_t* value, size_t n);

// ---- values ----

// 40: the protocol version. The recorder speaks 3.8; the handheld viewer
// sends 3.7 (a difference is only logged).
constexpr uint16_t VERSION_MAJOR = 3, VERSION_MINOR = 8;
struct TLV_V_VersionInfoRequest {
  static constexpr size_t kSize = 4;
  uint16_t major = VERSION_MAJOR;
  uint16_t minor = VERSION_MINOR;
};
void tlv_encode(const TLV_V_VersionInfoRequest& v, uint8_t out[TLV_V_VersionInfoRequest::kSize]);
TLV_V_VersionInfoRequest tlv_decode_version(const uint8_t in[TLV_V_VersionInfoRequest::kSize]);

// 41: char user[32], char password[16], u32 1, u8 0, u8 channel, 2 bytes.
// Both texts are NUL-terminated inside their fields.
struct TLV_V_LoginRequest {
  static constexpr size_t kSize = 56;
  static constexpr size_t kUserSize = 32, kPasswordSize = 16;
  std::array<uint8_t, kUserSize> user{};
  std::array<uint8_t, kPasswordSize> password{};
  uint32_t one = 1;
  uint8_t channel = 0;
};
// The texts are cut to their fields' widths less the NUL.
TLV_V_LoginRequest tlv_login_request(std::string_view user, std::string_view password, uint8_t channel);
void tlv_encode(const TLV_V_LoginRequest& v, uint8_t out[TLV_V_LoginRequest::kSize]);
TLV_V_LoginRequest tlv_decode_login(const uint8_t in[TLV_V_LoginRequest::kSize]);

// 42 and 52: u16 result, u16 0.
struct TLV_V_Result {
  static constexpr size_t kSize = 4;
  uint16_t result = 0;
};
void tlv_encode(const TLV_V_Result& v, uint8_t out[TLV_V_Result::kSize]);
TLV_V_Result tlv_decode_result(const uint8_t in[TLV_V_Result::kSize]);

// 51: u32 1, u8 channel, u8 PTZ command, u16 speed (0: the default).
struct TLV_V_ControlRequest {
  static constexpr size_t kSize = 8;
  uint32_t one = 1;
  uint8_t channel = 0;
  uint8_t command = 0;
  uint16_t speed = 0;
};
void tlv_encode(const TLV_V_ControlRequest& v, uint8_t out[TLV_V_ControlRequest::kSize]);
TLV_V_ControlRequest tlv_decode_control(const uint8_t in[TLV_V_ControlRequest::kSize]);

// PTZ commands of item 51.
enum MobilePtzCommand : uint8_t {
  PTZ_CONTROL_STOP = 0,
  PTZ_CONTROL_ZOOM_OUT = 5,
  PTZ_CONTROL_ZOOM_IN = 6,
  PTZ_CONTROL_FOCUS_NEAR = 7,
  PTZ_CONTROL_FOCUS_FAR = 8,
  PTZ_CONTROL_UP = 9,
  PTZ_CONTROL_DOWN = 10,
  PTZ_CONTROL_LEFT = 11,
  PTZ_CONTROL_RIGHT = 12,
  PTZ_CONTROL_IRIS_OPEN = 13,
  PTZ_CONTROL_IRIS_CLOSE = 14,
};

// 64: 4 bytes 0, u8 source channel, u8 destChannel, 2 bytes 0.
struct TLV_V_ChannelRequest {
  static constexpr size_t kSize = 8;
  uint8_t source = 0;
  uint8_t destChannel = 0;
};
void tlv_encode(const TLV_V_ChannelRequest& v, uint8_t out[TLV_V_ChannelRequest::kSize]);
TLV_V_ChannelRequest tlv_decode_channel_request(const uint8_t in[TLV_V_ChannelRequest::kSize]);

// 65: u16 result (1 done, 9 channel not supported), u8 channel, u8 0.
struct TLV_V_ChannelAnswer {
  static constexpr size_t kSize = 4;
  uint16_t result = 0;
  uint8_t channel = 0;
};
void tlv_encode(const TLV_V_ChannelAnswer& v, uint8_t out[TLV_V_ChannelAnswer::kSize]);
TLV_V_ChannelAnswer tlv_decode_channel_answer(const uint8_t in[TLV_V_ChannelAnswer::kSize]);

// 70: the device record. company_id is the platform's peer identity, which
// the viewer compares with its own copy; serial the MAC as 12 upper-case
// hexadecimal digits and "000"; 16 zero bytes; the version text; u16 2009,
// u8 1, u8 1; u8 channel count; 3 zero bytes. Each text holds at most 15
// characters and a NUL.
constexpr std::string_view kMobileCompanyId = "KV4e7a19c03d2b8";
constexpr std::string_view kMobileDeviceVersion = "V090506000000000";
struct TLV_V_DvsInfo {
  static constexpr size_t kSize = 72;
  static constexpr size_t kTextSize = 16;
  std::array<uint8_t, kTextSize> company_id{};
  std::array<uint8_t, kTextSize> serial{};
  std::array<uint8_t, kTextSize> reserved{};
  std::array<uint8_t, kTextSize> version{};
  uint16_t year = 2009;
  uint8_t info1 = 1, info2 = 1;
  uint8_t channel_count = 8;
};
// The recorder's record for a MAC address.
TLV_V_DvsInfo tlv_dvs_info(const uint8_t mac[6], uint8_t channel_count);
void tlv_encode(const TLV_V_DvsInfo& v, uint8_t out[TLV_V_DvsInfo::kSize]);
TLV_V_DvsInfo tlv_decode_dvs_info(const uint8_t in[TLV_V_DvsInfo::kSize]);

// 99: u32 0, u32 the channel's frame counter, u32 timestamp_ms.
struct TLV_V_FrameInfo {
  static constexpr size_t kSize = 12;
  uint32_t counter = 0;
  uint32_t timestamp = 0;
};
TLV_V_FrameInfo tlv_decode_frame_info(const uint8_t in[TLV_V_FrameInfo::kSize]);

// 200: the stream format, all fixed: u32 0; "H264"; u32 65536 (read as the
// bit rate); u16 352; u16 288; u8 5 (read as the frame rate); u8 24; 2 zero
// bytes; u32 8000; u32 12200; u8 33; u8 122; u8 1; 3 zero bytes; u8 16; u8 0;
// u16 200; 2 zero bytes.
struct TLV_V_StreamFormatInfo {
  static constexpr size_t kSize = 40;
  std::array<uint8_t, 4> codec{{'H', '2', '6', '4'}};
  uint32_t bit_rate = 65536;
  uint16_t width = 352;
  uint16_t height = 288;
  uint8_t frame_rate = 5;
};
void tlv_encode(const TLV_V_StreamFormatInfo& v, uint8_t out[TLV_V_StreamFormatInfo::kSize]);
TLV_V_StreamFormatInfo tlv_decode_stream_format(const uint8_t in[TLV_V_StreamFormatInfo::kSize]);

// The 28-byte head in front of a frame; false when the fixed parts (99, 12,
// the frame type, packet_length = size + 24) do not hold.
bool mobile_frame_head_decode(const uint8_t in[kMobileFrameHeadSize], mobile_frame_head_t& h);

}  // namespace kiv::proto
