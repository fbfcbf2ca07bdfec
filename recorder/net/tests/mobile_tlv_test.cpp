// The recorder's side of the mobile TLV protocol that stands alone: the
// walk over a client's items, the answers, and the PTZ control with its
// stop timer (driven by explicit timer ticks).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/console.h"
#include "core/systimer.h"
#include "net/mobile_tlv.h"
#include "protocol/bytes.h"
#include "protocol/mobile_tlv.h"
#include "protocol/module_msg.h"

using namespace kiv;
using namespace kiv::net;
using namespace kiv::proto;

namespace {

// Item bytes: type, length field, value (the length field may lie).
struct Item {
  uint16_t type;
  std::vector<uint8_t> value;
  // A value of 0 or more goes into the length field as given, while every value byte is still
  // written.
  int length = -1;  // -1: the value's size
};

std::vector<uint8_t> items(const std::vector<Item>& list) {
  std::vector<uint8_t> out;
  for (const Item& i : list) {
    // channel_req(2, 5, 4) gives a length field of 4 with 8 bytes behind it, which is how the
    // cases separate a known item's fixed size from its claimed one.
    const uint16_t len = uint16_t(i.length < 0 ? int(i.value.size()) : i.length);
    out.push_back(uint8_t(i.type));
    out.push_back(uint8_t(i.type >> 8));
    out.push_back(uint8_t(len));
    out.push_back(uint8_t(len >> 8));
    out.insert(out.end(), i.value.begin(), i.value.end());
  }
  return out;
}

Item version(uint16_t minor = 7) { return {40, {3, 0, uint8_t(minor), 0}}; }
Item login(const std::string& user, const std::string& password, uint8_t channel) {
  // The name starts at byte 0 and the password at byte 32. A name over 32 characters would be
  // overwritten by the password, and a password over 16 would run into byte 48, which is set
  // afterwards.
  std::vector<uint8_t> v(56, 0);
  std::copy(user.begin(), user.end(), v.begin());
  std::copy(password.begin(), password.end(), v.begin() + 32);
  v[48] = 1;
  v[53] = channel;
  return {41, v};
}
Item optional_info() { return {72, std::vector<uint8_t>(36, 0x5a)}; }
Item channel_req(uint8_t src, uint8_t dst, int length = -1) { return {64, {0, 0, 0, 0, src, dst, 0, 0}, length}; }
// The speed is split low byte first into value bytes 6 and 7, behind the channel in byte 4 and the
// command in byte 5. The PTZ fixture builds the same 8 bytes without the item header.
Item control(uint8_t ch, uint8_t cmd, uint16_t speed = 0) {
  return {51, {1, 0, 0, 0, ch, cmd, uint8_t(speed), uint8_t(speed >> 8)}};
}
Item unknown(uint16_t type, size_t n, int length = -1) { return {type, std::vector<uint8_t>(n, 0xee), length}; }

std::vector<uint16_t> order(const quend_parse_t& p) {
  // The copy stops at kQuendOrderMax, so a count above that bound does not read past CmdOrder.
  return std::vector<uint16_t>(p.CmdOrder, p.CmdOrder + std::min(p.count, kQuendOrderMax));
}

TEST(QuendParse, ItemOrderResultAndChannels) {
  struct Case {
    const char* what;
    std::vector<Item> list;
    // 1 is a good message, 9 a channel that is refused (8, 9 and 200 here), and 0 a walk that
    // ended before any good item. A refused channel request ends the walk at once: the version
    // after channel 9 is missing from the order.
    int result;
    // A leading 51 is recorded although the result is 0, whereas an unknown type such as 97 leaves
    // no entry.
    std::vector<uint16_t> order;
    // The last channel read wins: a login for channel 1 followed by a request for 6 gives 6. A
    // refused channel is still reported, so the 9 and the 200 come back here.
    int out;
  } cases[] = {
      {"login", {version(), login("admin", "480721", 3)}, 1, {40, 41}, 3},
      {"with optional info", {version(), optional_info(), login("user", "x", 2)}, 1, {40, 72, 41}, 2},
      {"login first", {login("admin", "480721", 3), version()}, 1, {41, 40}, 3},
      {"a channel after the login", {version(), login("a", "b", 1), channel_req(1, 6)}, 1, {40, 41, 64}, 6},
      {"channel 9", {channel_req(2, 9)}, 9, {64}, 9},
      // The login's channel is refused as a channel request's is.
      {"a login for channel 8", {version(), login("admin", "480721", 8)}, 9, {40, 41}, 8},
      {"a login for channel 200", {version(), login("admin", "480721", 200)}, 9, {40, 41}, 200},
      {"nothing after channel 9", {channel_req(2, 9), version()}, 9, {64}, 9},
      {"an unknown item after 64", {channel_req(2, 5), unknown(97, 8)}, 1, {64}, 5},
      {"an unknown item first", {unknown(97, 8), channel_req(2, 5)}, 0, {}, 0},
      {"51 first", {control(0, 9), channel_req(2, 5)}, 0, {51}, 0},
      {"51 after a good item", {channel_req(0, 4), control(0, 9)}, 1, {64, 51}, 4},
      // The fixed size is read whatever the length field says.
      {"64 with length 4", {channel_req(2, 5, 4), version()}, 1, {64, 40}, 5},
      // A known item cut by the message's end is not read.
      {"64 cut short", {{64, {0, 0, 0, 0, 2}}}, 0, {}, 0},
      // An unknown item that claims more than remains ends the walk.
      {"unknown past the end", {channel_req(1, 2), unknown(97, 4, 400), version()}, 1, {64}, 2},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> b = items(c.list);
    quend_parse_t p;
    // In the case of 64 cut short the message is 9 bytes, a 4-byte item header and 5 of the 8
    // value bytes, so the item must be left unread.
    EXPECT_EQ(platform_quend_ParseMessage(b.data(), b.size(), p), c.result) << c.what;
    EXPECT_EQ(order(p), c.order) << c.what;
    EXPECT_EQ(p.out, c.out) << c.what;
  }
  quend_parse_t p;
  EXPECT_EQ(platform_quend_ParseMessage(nullptr, 0, p), 0);
}

TEST(QuendParse, LoginFieldsKeepTheirFirstEightCharacters) {
  // A nine-character password counts by its first eight; the rest of a
  // field after its NUL is cleared.
  std::vector<Item> list = {version(), login("admin", "480721xy9", 0)};
  // The NUL replaces the x at index 6. The y at index 7 still lies within the first eight bytes,
  // so it shows whether the parser clears what follows the NUL.
  list[1].value[32 + 6] = 0;  // "480721\0y9"
  std::vector<uint8_t> b = items(list);
  quend_parse_t p;
  ASSERT_EQ(platform_quend_ParseMessage(b.data(), b.size(), p), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.login_name), 5), "admin");
  // All eight bytes are compared, because a comparison as C strings would stop at the NUL and miss
  // a y left behind it.
  const uint8_t want[8] = {'4', '8', '0', '7', '2', '1', 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(p.login_password, p.login_password + 8), std::vector<uint8_t>(want, want + 8));
  b = items({version(), login("useruser9", "123456789", 0)});
  ASSERT_EQ(platform_quend_ParseMessage(b.data(), b.size(), p), 1);
  // The length is given because a name of eight characters may fill the field and leave no NUL to
  // stop at.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.login_name), 8), "useruser");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p.login_password), 8), "12345678");
  EXPECT_EQ(p.client_minor, 7);
  // The name is printed as the console prints all outside bytes: escaped,
  // bytes 0x80 and above too, and at most its eight bytes.
  ConsoleCapture con;
  // The literal is split so that the 9s are not taken as further digits of the \x9b escape. The
  // escape sequence and the three high bytes make seven bytes, so just one of the four 9s fits in
  // the eight.
  b = items({version(), login("\x1b[2J\xc3\xa9\x9b" "9999", "x", 0)});
  ASSERT_EQ(platform_quend_ParseMessage(b.data(), b.size(), p), 1);
  EXPECT_TRUE(con.contains("user name: \\x1b[2J\\xc3\\xa9\\x9b9\n")) << con.text();
}

TEST(QuendAnswer, LoginAnswerIsOneMessageOf144Bytes) {
  uint8_t buf[kQuendAnswerMax];
  const size_t n = platform_quend_CreateMessage(buf, QUEND_ANSWER_LOGIN, 1, 7, 3);
  // The sum is 8 bytes of message header plus items of 8, 76, 8 and 44 bytes, each with its own
  // 4-byte header. The items therefore start at offsets 8, 16, 92 and 100.
  ASSERT_EQ(n, 144u);
  // The length is big-endian and leaves out its own four bytes, 144 - 4; the sequence number and
  // the item fields after it are little-endian.
  EXPECT_EQ(get_be32(buf), 140u);
  const uint32_t seq = get_le32(buf + 4);
  // Just a lower bound, as a slot's counter runs on between calls; the checks below count from the
  // number found here.
  EXPECT_GE(seq, 1u);
  // Items 40 {3, 8}, 70, 65 {1, 3}, 200 in this order.
  EXPECT_EQ(get_le16(buf + 8), 40);
  EXPECT_EQ(get_le16(buf + 10), 4);
  EXPECT_EQ(get_le16(buf + 12), 3);
  EXPECT_EQ(get_le16(buf + 14), 8);
  EXPECT_EQ(get_le16(buf + 16), 70);
  EXPECT_EQ(get_le16(buf + 18), 72);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 20)), std::string(kMobileCompanyId));
  EXPECT_EQ(get_le16(buf + 92), 65);
  EXPECT_EQ(get_le16(buf + 96), 1);
  EXPECT_EQ(buf[98], 3);
  EXPECT_EQ(get_le16(buf + 100), 200);
  EXPECT_EQ(get_le16(buf + 102), 40);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf + 108), 4), "H264");
  // The slot's next message takes the next number; another slot has its own.
  platform_quend_CreateMessage(buf, QUEND_ANSWER_CONTROL, 0, 7, 0);
  EXPECT_EQ(get_le32(buf + 4), seq + 1);
  // Asking for the number also uses it up, so this call takes the one after the control answer's.
  EXPECT_EQ(mobile_next_packet_seq(7), seq + 2);
  const uint32_t other = mobile_next_packet_seq(8);
  EXPECT_EQ(mobile_next_packet_seq(8), other + 1);
}

TEST(QuendAnswer, RefusalsAndOtherKinds) {
  uint8_t buf[kQuendAnswerMax];
  size_t n = platform_quend_CreateMessage(buf, QUEND_ANSWER_LOGIN, 2, -1, 0);
  // The refusal is 8 bytes of header, item 40 and item 42 with the result 2; the items 70, 65 and
  // 200 of an accepted login are left out.
  ASSERT_EQ(n, 24u);
  EXPECT_EQ(get_be32(buf), 20u);
  EXPECT_EQ(get_le32(buf + 4), 1u);  // a refused login's answer carries 1
  const uint8_t refused[16] = {40, 0, 4, 0, 3, 0, 8, 0, 42, 0, 4, 0, 2, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(buf + 8, buf + 24), std::vector<uint8_t>(refused, refused + 16));
  n = platform_quend_CreateMessage(buf, QUEND_ANSWER_CHANNEL, 9, -1, 9);
  ASSERT_EQ(n, 16u);
  const uint8_t chan[8] = {65, 0, 4, 0, 9, 0, 9, 0};
  EXPECT_EQ(std::vector<uint8_t>(buf + 8, buf + 16), std::vector<uint8_t>(chan, chan + 8));
  n = platform_quend_CreateMessage(buf, QUEND_ANSWER_CONTROL, -1, -1, 0);
  // The result -1 is stored in 16 bits and so reads back as 0xFFFF.
  EXPECT_EQ(get_le16(buf + 12), 0xFFFF);
  // An unknown kind still gets a header: 8 bytes, whose length field of 4 covers the sequence
  // number alone.
  EXPECT_EQ(platform_quend_CreateMessage(buf, 99, 1, -1, 0), 8u);
  EXPECT_EQ(get_be32(buf), 4u);
  // The sizes include the item's own 4-byte header. A type no answer item is built for, such as
  // the login 41 that the client sends, gives 0.
  const std::vector<std::pair<int, size_t>> sizes = {{40, 8}, {42, 8}, {52, 8}, {65, 8}, {70, 76}, {200, 44},
                                                     {41, 0}, {99, 0}};
  for (auto [type, size] : sizes) EXPECT_EQ(platform_quend_CreateTLV(buf, type, 1, 0), size) << type;
}

// ---- PTZ ----

struct Sent {
  uint16_t dst;
  uint32_t seq;
  uint32_t tag;
  uint16_t op;
  uint16_t channel;
  // A copy, since the sender is handed a bare pointer and the checks run after that call has
  // returned.
  std::vector<uint8_t> body;
};

class MobilePtzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timers left by an earlier test are dropped first, so that the allocation below can get
    // number 0.
    core::systimer_shutdown();
    core::systimer_init_manual(now_);
    // Start-up keeps timer 0 busy (a stored number of 0 means none).
    ASSERT_EQ(core::trSysTimerAlloc([](intptr_t) { return 1; }, 0, 60000), 0);
    mobile_ptz_reset();
    mobile_set_sender([this](uint16_t dst, uint32_t seq, uint32_t tag, uint16_t op, uint16_t ch, const void* body,
                             uint32_t len) {
      const auto* b = static_cast<const uint8_t*>(body);
      sent.push_back({dst, seq, tag, op, ch, std::vector<uint8_t>(b, b + len)});
      return 0;
    });
  }
  void TearDown() override {
    mobile_ptz_reset();
    // The sender's lambda holds this fixture's address, so it must be gone before the fixture is
    // destroyed.
    mobile_set_sender(nullptr);
    core::systimer_shutdown();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) {
      // now_ counts microseconds and the tick length is in milliseconds. A tick is half a second
      // here, so ticks(4) covers the two seconds of the stop timer.
      now_ += core::kSysTimerTickMs * 1000;
      core::systimer_tick(now_);
    }
  }
  int control(uint8_t ch, uint8_t cmd, uint16_t speed = 0, int user = 2) {
    // mobile_ptz_control takes the value of an item 51 alone, without type and length.
    const uint8_t v[8] = {1, 0, 0, 0, ch, cmd, uint8_t(speed), uint8_t(speed >> 8)};
    return mobile_ptz_control(v, user);
  }
  std::vector<Sent> sent;
  int64_t now_ = 1700000000LL * 1000000;
};

TEST_F(MobilePtzTest, CommandTableWithDefaultAndGivenSpeeds) {
  struct Case {
    uint8_t cmd;
    uint16_t speed;
    // The first two bytes are the kind and the movement, the third the speed. Speed 0 is replaced
    // by a default, 5 for commands 5 to 8 and 15 for 9 to 14; of a given 0x1234 only the low byte
    // 0x34 is sent.
    std::vector<uint8_t> body;
  } cases[] = {
      {5, 0, {2, 4, 5, 0}},   {6, 0, {2, 5, 5, 0}},   {7, 0, {2, 2, 5, 0}},   {8, 0, {2, 3, 5, 0}},
      {9, 0, {1, 0, 15, 0}},  {10, 0, {1, 1, 15, 0}}, {11, 0, {1, 2, 15, 0}}, {12, 0, {1, 3, 15, 0}},
      {13, 0, {2, 1, 15, 0}}, {14, 0, {2, 0, 15, 0}}, {12, 0x1234, {1, 3, 0x34, 0}},
  };
  for (const Case& c : cases) {
    sent.clear();
    ASSERT_EQ(control(3, c.cmd, c.speed, 4), 1) << int(c.cmd);
    // One message each, although the loop never stops the movement before: a new command replaces
    // it without sending a stop.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dst, PTZ_CONTROL_MODULE);
    EXPECT_EQ(sent[0].tag, 0x50003u);
    EXPECT_EQ(sent[0].op, OP_START);
    EXPECT_EQ(sent[0].channel, 3);
    // The user number sits in the upper 16 bits, so user 4 gives 0x40000.
    EXPECT_EQ(sent[0].seq, 4u << 16);
    EXPECT_EQ(sent[0].body, c.body) << int(c.cmd);
  }
  sent.clear();
  for (uint8_t unknown : {1, 2, 3, 4, 15, 200}) EXPECT_EQ(control(3, unknown), 0) << int(unknown);
  // Command 9 is valid, so the -1 comes from channel 8 alone; an unknown command on a good channel
  // gives 0 instead.
  EXPECT_EQ(control(8, 9), -1);
  EXPECT_TRUE(sent.empty());
  // A stop sends the recorded kind; a second stop has nothing to stop.
  EXPECT_EQ(control(3, 0), 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].op, OP_STOP);
  EXPECT_EQ(sent[0].body, (std::vector<uint8_t>{1, 0, 0, 0}));  // the last movement was a pan
  EXPECT_EQ(control(3, 0), 1);
  // The second stop still returns 1, so the return value does not tell whether anything was sent.
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(MobilePtzTest, AMovementStopsTwoSecondsAfterTheLastCommand) {
  ASSERT_EQ(control(1, 9), 1);
  ticks(3);  // 1.5 s
  EXPECT_EQ(sent.size(), 1u);
  ASSERT_EQ(control(1, 9), 1);  // restarts the 2 s
  ticks(3);
  // Three seconds after the first command, but 1.5 after the second; a timer that had not been
  // restarted would have stopped the movement at two seconds.
  EXPECT_EQ(sent.size(), 2u);
  ticks(1);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2].op, OP_STOP);
  EXPECT_EQ(sent[2].channel, 1);
  // The timer's stop carries the number of the user who started the movement, here the default 2.
  EXPECT_EQ(sent[2].seq, 2u << 16);
  EXPECT_EQ(sent[2].body, (std::vector<uint8_t>{1, 0, 0, 0}));
  ticks(8);
  EXPECT_EQ(sent.size(), 3u);  // once
  // The count shows that the stop timer was given back and not merely left idle.
  EXPECT_EQ(core::systimer_count(), 1);  // start-up's own
  // A new movement after the stop gets a timer of its own.
  ASSERT_EQ(control(1, 11), 1);
  ticks(4);
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4].op, OP_STOP);
}

TEST_F(MobilePtzTest, ALoginLeavesAMovementInProgressToItsTimer) {
  ASSERT_EQ(control(6, 12, 0, 3), 1);
  ticks(2);
  mobile_ptz_login();
  ticks(2);
  // Two ticks before the login and two after make exactly two seconds, so the stop is missing here
  // if the login cancels the timer or starts it afresh.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].op, OP_STOP);
  EXPECT_EQ(sent[1].channel, 6);
  EXPECT_EQ(sent[1].seq, 3u << 16);
}

}  // namespace
