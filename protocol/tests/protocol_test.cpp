/*
 * Pins the byte layouts of the protocol structures: module message headers, log records, the
 * firmware image trailer and the output reset. Encoded buffers are compared with literal bytes, so
 * a mistake made alike in an encoder and its decoder can't cancel out, and decoding the same
 * buffer then checks the way back. The bounded reader and writer are tested for how they fail as
 * well as for what they produce. The tests share no state and need no particular order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/fw_image.h"
#include "protocol/log_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/playback_cmd.h"
#include "protocol/return_codes.h"

using namespace kiv::proto;

TEST(ModuleMsg, EncodesEveryFieldLittleEndianAtItsOffset) {
  // Every byte of these arguments is different, so a swapped field or a reversed byte order shows
  // up in the comparison.
  auto h = module_msg_make(0x0102, 0x0304, 0x05060708, 0x090a0b0c, 0x0d0e0f10, 0x1112, 0x1314, 0x15161718, 0x1c);
  std::array<uint8_t, kModuleMsgHeadSize> b{};
  module_msg_head_encode(h, b.data());
  const std::array<uint8_t, 32> want = {0x02, 0x01, 0x04, 0x03, 0x08, 0x07, 0x06, 0x05, 0x30, 0x00, 0x00,
                                        0x00, 0x0c, 0x0b, 0x0a, 0x09, 0x10, 0x0f, 0x0e, 0x0d, 0x12, 0x11,
                                        0x14, 0x13, 0x18, 0x17, 0x16, 0x15, 0x1c, 0x00, 0x00, 0x00};
  EXPECT_EQ(b, want);  // msgLen = cbSize + 20 = 0x30
  auto d = module_msg_head_decode(b.data());
  EXPECT_EQ(d.srcModule, 0x0102);
  EXPECT_EQ(d.tagModule, 0x0304);
  EXPECT_EQ(d.seq, 0x05060708u);
  EXPECT_EQ(d.msgLen, 0x30u);
  EXPECT_EQ(d.cmd.cmdTag, 0x090a0b0cu);
  EXPECT_EQ(d.cmd.param, 0x0d0e0f10u);
  EXPECT_EQ(d.cmd.operateType, 0x1112);
  EXPECT_EQ(d.cmd.channel, 0x1314);
  EXPECT_EQ(d.cmd.cmdReturnCode, 0x15161718u);
  EXPECT_EQ(d.cmd.cbSize, 0x1cu);
}

TEST(ModuleMsg, CommandHeaderIsTheTailOfTheModuleHeader) {
  auto h = module_msg_make(9, 1, 7, 0x90003, 5, OP_SET, 3, 0, 8);
  std::array<uint8_t, 32> full{};
  std::array<uint8_t, 20> tail{};
  module_msg_head_encode(h, full.data());
  net_cmd_head_encode(h.cmd, tail.data());
  // The command header starts at 12, after two 16-bit module numbers, the 32-bit seq and the
  // 32-bit msgLen; its 20 bytes fill the rest of the 32.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), full.begin() + 12));
}

TEST(ModuleMsg, ReplyEchoesTheRequestWithTheReplyFlag) {
  auto req = module_msg_make(9, 1, 0xABCD0001, 0x10007, 42, OP_SET, 5, 0, 8);
  auto r = module_msg_reply(req, 1, MAIN_ERROR_NO_MODULE, 0);
  EXPECT_EQ(r.srcModule, 1);
  EXPECT_EQ(r.tagModule, 9);
  EXPECT_EQ(r.seq, 0xABCD0001u);
  EXPECT_EQ(r.cmd.cmdTag, 0x10007u);
  EXPECT_EQ(r.cmd.param, 42u);
  EXPECT_EQ(r.cmd.channel, 5);
  // An exact comparison, not a bit test: the request's OP_SET must not survive beside the reply
  // flag.
  EXPECT_EQ(r.cmd.operateType, 0x8000);
  EXPECT_EQ(r.cmd.cmdReturnCode, 0x10001u);
  // With cbSize 0 only the command header counts; msgLen leaves out the 12 bytes that precede it.
  EXPECT_EQ(r.msgLen, 20u);
  std::array<uint8_t, 32> b{};
  module_msg_head_encode(r, b.data());
  // operateType sits at 12 + 4 + 4 = 20, after cmdTag and param, so the flag's high byte lands at
  // 21.
  EXPECT_EQ(b[20], 0);
  EXPECT_EQ(b[21], 0x80);
}

TEST(ModuleMsg, CommandTagHelpers) {
  EXPECT_EQ(cmd_tag(9, 0x1f), 0x9001fu);
  EXPECT_EQ(cmd_module(0xd0021), 13);
  EXPECT_EQ(cmd_number(0xd0021), 0x21);
  // The module is the upper 16 bits. 0xFFFF has module 0 and is refused, while 0x10000 is module 1
  // with number 0, which is accepted.
  EXPECT_FALSE(cmd_tag_valid(0xFFFF));
  EXPECT_TRUE(cmd_tag_valid(0x10000));
}

TEST(Bytes, ReaderFailsPastTheEndInsteadOfReturningZeros) {
  const uint8_t data[5] = {1, 2, 3, 4, 5};
  ByteReader r(data, sizeof data);
  uint32_t v = 0;
  ASSERT_TRUE(r.le32(v));
  EXPECT_EQ(v, 0x04030201u);
  uint16_t w = 0xBEEF;
  // One byte is left and two are needed; a failed read must leave the caller's variable untouched.
  EXPECT_FALSE(r.le16(w));
  EXPECT_EQ(w, 0xBEEF);
  EXPECT_FALSE(r.ok());
  uint8_t b = 0;
  // The fifth byte is still unread and would fit, but one failure is sticky, so a run of reads can
  // be checked once at its end.
  EXPECT_FALSE(r.u8(b));  // stays bad
}

TEST(Bytes, WriterRefusesOverflowAndPadsText) {
  uint8_t buf[6];
  ByteWriter w(buf, sizeof buf);
  // Truncation counts as success: a field of 4 keeps three characters and gives the last byte to
  // the terminator.
  EXPECT_TRUE(w.text("abcdef", 4));
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), 4), std::string_view("abc\0", 4));
  // Only two of the six bytes remain, too few for a 32-bit value.
  EXPECT_FALSE(w.le32(1));
  EXPECT_FALSE(w.ok());
  EXPECT_EQ(fixed_text(buf, 4), "abc");
  const uint8_t unterminated[3] = {'x', 'y', 'z'};
  // Without a terminator the field size ends the text, so nothing past the array is read.
  EXPECT_EQ(fixed_text(unterminated, 3), "xyz");
}

TEST(Bytes, BigEndian) {
  uint8_t b[4];
  put_be32(b, 0x01020304);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(get_be32(b), 0x01020304u);
  EXPECT_EQ(get_be16(b + 2), 0x0304);
}

TEST(LogRecords, EntryAndSearchRecordByteLayout) {
  // A power-on logged at 2024-01-07 00:00:00 UTC into slot 0, text "CH:1".
  log_entry_t e;
  e.slot = 0;
  e.flags = LOG_FLAG_VALID;
  e.type = LOG_TYPE_SYSTEM;
  e.operateType = OP_START;
  e.code = MAIN_EVT_POWER_ON;
  e.time = 1704585600;
  // Copied without a terminator: the zero check and text_view() below rely on the rest of the text
  // already being zero.
  std::memcpy(e.text.data(), "CH:1", 4);
  std::array<uint8_t, kLogEntrySize> b{};
  log_entry_encode(e, b.data());
  const std::array<uint8_t, 24> head = {0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 0,
                                        0x26, 0, 1, 0, 0x80, 0xe9, 0x99, 0x65, 'C', 'H', ':', '1'};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));
  EXPECT_TRUE(std::all_of(b.begin() + 24, b.end(), [](uint8_t x) { return x == 0; }));
  log_entry_t d = log_entry_decode(b.data());
  EXPECT_EQ(d.text_view(), "CH:1");
  EXPECT_EQ(d.code, MAIN_EVT_POWER_ON);
  EXPECT_EQ(d.time, 1704585600u);

  log_search_t s;
  s.pageSize = -26;
  // The upper half carries the new-search flag and the lower half the type, hence 0x100FF in the
  // encoded record.
  s.filter = (1u << 16) | kLogTypeAny;
  std::array<uint8_t, kLogSearchSize> sb{};
  log_search_encode(s, sb.data());
  // A negative page size travels as two's complement: 2^32 - 26 = 0xFFFFFFE6.
  EXPECT_EQ(get_le32(sb.data() + 16), 0xFFFFFFE6u);
  EXPECT_EQ(get_le32(sb.data() + 28), 0x100FFu);
  log_search_t sd = log_search_decode(sb.data());
  EXPECT_EQ(sd.pageSize, -26);
  EXPECT_EQ(sd.type(), kLogTypeAny);
  EXPECT_EQ(sd.new_search(), 1);
}

// The worked trailer of docs/main_module.md: version 1601, one 1 MB type-1
// sub-image at 0, the full sum checked.
TEST(FwImage, TrailerWorkedExample) {
  kiv::proto::img_trailer_t t;
  t.set_version(1601);
  kiv::proto::img_set_magic(t, kiv::proto::img_magic_for(1601));
  t.count = 1;
  t.model = kiv::proto::kImgModel;
  t.subs[0] = {1, 0, 0x100000};
  t.selector = 2;
  uint8_t b[kiv::proto::kImgTrailerSize];
  kiv::proto::img_trailer_encode(t, b);
  const std::vector<std::pair<size_t, std::vector<uint8_t>>> want = {
      {0, {0x6d, 0x69, 0x72, 0x6b, 0x6d, 0x69, 0x72, 0x6b, 0x00}},
      {32, {0x01, 0, 0, 0}},
      {36, {0x05, 0x00, 0x01, 0x1e}},
      {40, {0x06, 0x00, 0x41, 0x00}},
      {48, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}},
      {108, {2, 0, 0, 0}},
  };
  for (const auto& [off, bytes] : want)
    EXPECT_EQ(std::vector<uint8_t>(b + off, b + off + bytes.size()), bytes) << "offset " << off;
  const auto back = kiv::proto::img_trailer_decode(b);
  EXPECT_EQ(back.version(), 1601);
  EXPECT_EQ(back.subs[0].length, 0x100000u);
  // The version reads the u16 at 42 with byte 40 ORed into its high byte.
  b[43] = 0x02;
  // Bit 0x0200 is already set in 0x0641, so ORing the bytes still gives 1601, where adding them
  // would give 0x0841.
  EXPECT_EQ(kiv::proto::img_trailer_decode(b).version(), 0x0641 | 0x0200);
  // The letter case changes between 316 and 317; 1601 lies on the lower-case side, as the bytes
  // expected at offset 0 show.
  EXPECT_EQ(kiv::proto::img_magic_for(316), "MirkMirk");
  EXPECT_EQ(kiv::proto::img_magic_for(317), "mirkmirk");
}

TEST(PlaybackCmd, TheOutputResetCarriesTheResolutionFlagThenTheVgaFlag) {
  // A switch to composite on a 1024 x 768 recorder; the change to 800 x 600 on VGA.
  const struct {
    dec_output_reset_t r;
    std::array<uint8_t, dec_output_reset_t::kSize> bytes;
  } cases[] = {
      {{1, 0}, {1, 0, 0, 0, 0, 0, 0, 0}},
      {{0, 1}, {0, 0, 0, 0, 1, 0, 0, 0}},
  };
  // Each case sets just one flag, so writing the two 4-byte fields in the wrong order would fail.
  for (const auto& c : cases) {
    std::array<uint8_t, dec_output_reset_t::kSize> b{};
    dec_output_reset_encode(c.r, b.data());
    EXPECT_EQ(b, c.bytes);
    const dec_output_reset_t back = dec_output_reset_decode(b.data());
    EXPECT_EQ(std::make_pair(back.resolution, back.vga), std::make_pair(c.r.resolution, c.r.vga));
  }
}
