/*
 * Pins the wire format of the mobile client protocol: packet header, typed items, login, device
 * and stream records, and the video frame head. Most tests encode a record into a raw buffer,
 * compare it with literal bytes, then decode it again, so an error made alike in both directions
 * still shows. Byte order is mixed: packet lengths are big-endian, the other multi-byte numbers
 * checked here little-endian. The remaining checks cover text cut to its field, a full writer and
 * refused frame heads.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "protocol/mobile_tlv.h"

using namespace kiv::proto;

TEST(MobileTlv, HeaderLengthIsBigEndianAndSequenceLittleEndian) {
  uint8_t b[kTlvHeaderSize];
  tlv_header_encode({0x0000008c, 0x01020304}, b);
  const std::array<uint8_t, 8> want = {0x00, 0x00, 0x00, 0x8c, 0x04, 0x03, 0x02, 0x01};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), b));
  const TLV_HEADER h = tlv_header_decode(b);
  EXPECT_EQ(h.packet_length, 0x8cu);
  EXPECT_EQ(h.packet_seq, 0x01020304u);
}

TEST(MobileTlv, FixedValueSizes) {
  // A size of 0 means a known type without a value, while -1 means the type has no fixed size
  // here; callers must keep the two apart.
  const std::vector<std::pair<uint16_t, int>> sizes = {{40, 4},  {41, 56}, {42, 4},  {51, 8},   {52, 4},
                                                       {64, 8},  {65, 4},  {70, 72}, {72, 36},  {99, 12},
                                                       {100, 0}, {102, 0}, {200, 40}, {39, -1}, {97, -1}};
  for (auto [type, size] : sizes) EXPECT_EQ(tlv_value_size(type), size) << type;
}

TEST(MobileTlv, ItemsAndValuesAtTheirOffsets) {
  uint8_t buf[64];
  ByteWriter w(buf, sizeof buf);
  uint8_t v[TLV_V_ChannelAnswer::kSize];
  tlv_encode(TLV_V_ChannelAnswer{1, 3}, v);
  ASSERT_TRUE(tlv_put_item(w, TLV_T_CHANNLE_ANSWER, v, sizeof v));
  // Type 65, then length 4, both 16-bit and low byte first. The length covers only the value, so
  // the whole item takes 4 + 4 = 8 bytes.
  const std::array<uint8_t, 8> want = {65, 0, 4, 0, 1, 0, 3, 0};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), buf));
  EXPECT_EQ(w.written(), 8u);

  uint8_t c[TLV_V_ControlRequest::kSize];
  tlv_encode(TLV_V_ControlRequest{1, 2, PTZ_CONTROL_UP, 0x1234}, c);
  const std::array<uint8_t, 8> cw = {1, 0, 0, 0, 2, 9, 0x34, 0x12};
  EXPECT_TRUE(std::equal(cw.begin(), cw.end(), c));
  const TLV_V_ControlRequest cr = tlv_decode_control(c);
  // Joins both bytes into one number, (2 << 8) | 9 = 521, so a swap of channel and command would
  // fail.
  EXPECT_EQ((cr.channel << 8) | cr.command, (2 << 8) | 9);
  EXPECT_EQ(cr.speed, 0x1234);

  uint8_t ch[TLV_V_ChannelRequest::kSize];
  // The two values land in bytes 4 and 5; the bytes around them must be zero.
  tlv_encode(TLV_V_ChannelRequest{2, 5}, ch);
  const std::array<uint8_t, 8> chw = {0, 0, 0, 0, 2, 5, 0, 0};
  EXPECT_TRUE(std::equal(chw.begin(), chw.end(), ch));

  // An item whose value cannot fit the writer leaves it marked bad.
  uint8_t small[6];
  // The item needs 8 bytes and the writer has 6: the item head would fit, the value would not.
  ByteWriter ws(small, sizeof small);
  EXPECT_FALSE(tlv_put_item(ws, TLV_T_CHANNLE_ANSWER, v, sizeof v));
}

TEST(MobileTlv, LoginTextsStayInsideTheirFields) {
  const std::string user31(31, 'u'), user40(40, 'v');
  // The buffer starts uninitialised, so the terminators checked below must come from the encoder.
  uint8_t b[TLV_V_LoginRequest::kSize];
  tlv_encode(tlv_login_request(user31, "secretpassword99", 6), b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 31), user31);
  EXPECT_EQ(b[31], 0);
  // A 16-character password keeps 15 and its NUL.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 32)), "secretpassword9");
  // This 1 is not among the arguments; the request builder sets it.
  EXPECT_EQ(get_le32(b + 48), 1u);
  EXPECT_EQ(b[52], 0);
  EXPECT_EQ(b[53], 6);
  // Reuses the buffer that still holds the first login, so the zero at byte 32 shows that an empty
  // password overwrites the old one. The 40-letter user is cut to 31 letters plus NUL.
  tlv_encode(tlv_login_request(user40, "", 0), b);
  EXPECT_EQ(b[31], 0);
  EXPECT_EQ(b[32], 0);
  const TLV_V_LoginRequest d = tlv_decode_login(b);
  EXPECT_EQ(d.user[30], 'v');
  EXPECT_EQ(d.channel, 0);
}

TEST(MobileTlv, DeviceRecordOfTheRecorder) {
  const uint8_t mac[6] = {0x00, 0x84, 0x1a, 0x2b, 0x3c, 0xd4};
  uint8_t b[TLV_V_DvsInfo::kSize];
  tlv_encode(tlv_dvs_info(mac, 8), b);
  // The peer identity: two capital letters and 13 lower-case hexadecimal digits.
  ASSERT_EQ(kMobileCompanyId.size(), 15u);
  EXPECT_TRUE(std::isupper(kMobileCompanyId[0]) && std::isupper(kMobileCompanyId[1]));
  for (char c : kMobileCompanyId.substr(2)) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << c;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 16), std::string(kMobileCompanyId) + '\0');
  // Six address bytes give 12 capital hexadecimal digits; three zeros and a NUL fill the 16-byte
  // field.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 16), 16), std::string("00841A2B3CD4000") + '\0');
  EXPECT_EQ(std::vector<uint8_t>(b + 32, b + 48), std::vector<uint8_t>(16, 0));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 48), 16), std::string("V09050600000000") + '\0');
  // 0xd9, 0x07 is 2009 with the low byte first; the channel count follows at byte 68.
  const std::array<uint8_t, 8> tail = {0xd9, 0x07, 1, 1, 8, 0, 0, 0};
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), b + 64));
  const TLV_V_DvsInfo d = tlv_decode_dvs_info(b);
  EXPECT_EQ(d.year, 2009);
  EXPECT_EQ(d.channel_count, 8);
  EXPECT_EQ(d.company_id[14], '8');
}

TEST(MobileTlv, StreamFormatRecord) {
  uint8_t b[TLV_V_StreamFormatInfo::kSize];
  // A default-constructed record is encoded, so changing a default member value changes these
  // bytes. Width 0x0160 is 352 and height 0x0120 is 288.
  tlv_encode(TLV_V_StreamFormatInfo{}, b);
  const std::array<uint8_t, 40> want = {0, 0, 0, 0, 'H', '2', '6', '4', 0, 0, 1, 0, 0x60, 0x01, 0x20, 0x01, 5, 24, 0, 0,
                                        0x40, 0x1f, 0, 0, 0xa8, 0x2f, 0, 0, 33, 122, 1, 0, 0, 0, 16, 0, 200, 0, 0, 0};
  EXPECT_TRUE(std::equal(want.begin(), want.end(), b));
  const TLV_V_StreamFormatInfo d = tlv_decode_stream_format(b);
  EXPECT_EQ(d.width, 352);
  EXPECT_EQ(d.height, 288);
  EXPECT_EQ(d.frame_rate, 5);
}

TEST(MobileTlv, FrameHeadReadsBackAndRefusesForeignBytes) {
  mobile_frame_head_t h;
  h.packet_seq = 77;
  h.frame_counter = 12;
  h.timestamp = 0xdeadbeef;
  h.key = true;
  h.size = 1000;
  uint8_t b[kMobileFrameHeadSize];
  mobile_frame_head_encode(h, b);
  // The length counts the 1000 bytes of payload plus 24: 1024.
  EXPECT_EQ(get_be32(b), 1024u);
  mobile_frame_head_t d;
  ASSERT_TRUE(mobile_frame_head_decode(b, d));
  EXPECT_EQ(d.packet_seq, 77u);
  EXPECT_EQ(d.frame_counter, 12u);
  EXPECT_EQ(d.timestamp, 0xdeadbeefu);
  EXPECT_TRUE(d.key);
  EXPECT_EQ(d.size, 1000);
  b[24] = 101;
  EXPECT_FALSE(mobile_frame_head_decode(b, d));
  // Puts an accepted value back, so the next refusal comes from the length alone.
  b[24] = 102;
  // 1024 is 00 00 04 00; flipping this bit makes it 00 00 05 00, or 1280, while size still says
  // 1000.
  b[2] ^= 1;  // packet_length no longer size + 24
  EXPECT_FALSE(mobile_frame_head_decode(b, d));
}
