// The front panel's frames, its LED commands and the PS/2 decoders.
#include <gtest/gtest.h>

#include <vector>

#include "local/panel.h"
#include "local/ps2_mouse.h"
#include "protocol/module_msg.h"

using namespace kiv;
using namespace kiv::local;
using namespace kiv::proto;

namespace {

using Bytes = std::vector<uint8_t>;

// The frames panel_frames_take hands out, and the bytes it took.
std::pair<std::vector<Bytes>, size_t> take(const Bytes& in) {
  std::vector<Bytes> frames;
  // The callback gets a pointer to the 7 bytes of one frame; copying them lets the tests compare
  // frames after the call has returned.
  size_t took = panel_frames_take(in.data(), in.size(), [&](const uint8_t* f) { frames.emplace_back(f, f + 7); });
  return {frames, took};
}

// Joins the plan's frames in order, so a command that makes several can be compared with one flat
// list; where one frame ends and the next begins is not checked.
Bytes plan_bytes(const PanelLedPlan& p) {
  Bytes out;
  for (const auto& f : p.frames) out.insert(out.end(), f.begin(), f.end());
  return out;
}

}  // namespace

// The last byte of a frame is the XOR of the six before it: 88 ^ 08 ^ 12 ^ 34 ^ 00 ^ 00 = A6. The
// stray 00 counts as taken too, hence 8.
TEST(PanelFrames, ALeadingByteIsDroppedAndTheKeyFrameTaken) {
  auto [frames, took] = take({0x00, 0x88, 0x08, 0x12, 0x34, 0x00, 0x00, 0xA6});
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], (Bytes{0x88, 0x08, 0x12, 0x34, 0x00, 0x00, 0xA6}));
  EXPECT_EQ(took, 8u);
}

TEST(PanelFrames, ABadCheckByteDropsExactlySevenBytes) {
  // Dropping one byte at a time would find a good key frame inside the bad
  // one (88 08 12 34 00 00 A6 at offset 2); the reader drops the frame whole.
  const Bytes in = {0x88, 0x08, 0x88, 0x08, 0x12, 0x34, 0x00, 0x00, 0xA6, 0x88, 0x09, 0x12, 0x34, 0x00, 0x00, 0xA7};
  // The first seven bytes XOR to 26 over their first six but end in 00, so they go as one. The 00
  // and A6 that follow are skipped as bytes that are no frame head, and the frame ending in A7 is
  // found.
  auto [frames, took] = take(in);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0][1], 0x09);
  EXPECT_EQ(took, in.size());
}

TEST(PanelFrames, AFrameCutByTheReadWaitsForItsRest) {
  // Taking 0 bytes leaves the partial frame with the caller, who must pass it again with the rest.
  // The data bytes 88 inside it must not be mistaken for a new head.
  auto [frames, took] = take({0x88, 0x10, 0x88, 0x88});
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(took, 0u);
  auto [more, took2] = take({0x01, 0x88, 0x10, 0x88, 0x88, 0x00, 0x00, 0x98});
  EXPECT_EQ(took2, 8u);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0][6], 0x98);
}

TEST(PanelLeds, EachCommandMakesItsFrames) {
  struct Case {
    uint32_t tag;
    uint16_t op;
    uint16_t channel;
    uint32_t param;
    Bytes frames;
    bool once_each;
  };
  // Each frame is 66, a command, an argument and the XOR of those three: 66 ^ 03 ^ 22 = 47. A disk
  // LED's argument is 20 plus the channel, and channel 4 makes no frame. The remote id keeps only
  // the low byte of its parameter, 1207 giving 07.
  const Case cases[] = {
      {PANEL_HDD_LED, OP_START, 2, 0, {0x66, 0x03, 0x22, 0x47}, false},
      {PANEL_HDD_LED, OP_STOP, 3, 0, {0x66, 0x04, 0x23, 0x41}, false},
      {PANEL_HDD_LED, OP_START, 4, 0, {}, false},
      {PANEL_NET_LED, OP_START, 0, 0, {0x66, 0x03, 0x04, 0x61}, false},
      {PANEL_REC_LED, 1, 0, 0, {0x66, 0x04, 0x01, 0x63}, false},  // any other op is off
      {PANEL_PLAY_LED, OP_START, 0, 0, {0x66, 0x03, 0x10, 0x75}, false},
      {PANEL_BACKUP_LED, OP_STOP, 0, 0, {0x66, 0x04, 0x24, 0x46}, false},
      {PANEL_ALARM_LED, OP_START, 0, 0, {0x66, 0x03, 0x02, 0x67}, false},
      {PANEL_SYSTEM_READY, OP_START, 0, 0, {0x66, 0x03, 0x25, 0x40}, false},
      {PANEL_SYSTEM_READY, OP_STOP, 0, 0, {}, false},
      {PANEL_POWER_OFF, OP_START, 0, 0, {0x66, 0x02, 0x00, 0x64}, false},
      {PANEL_POWER_OFF, OP_STOP, 0, 0, {}, false},
      {PANEL_REMOTE_ID, OP_START, 0, 0x1207, {0x66, 0x05, 0x07, 0x64}, false},
      {PANEL_RESET, OP_START, 0, 0, {0x66, 0x01, 0x00, 0x67}, false},
      {PANEL_ALL_LED_OFF, OP_STOP, 0, 0, {}, false},
      {PANEL_ALL_LED_OFF, OP_START, 0, 0,
       {0x66, 0x04, 0x04, 0x66, 0x66, 0x04, 0x01, 0x63, 0x66, 0x04, 0x10, 0x72, 0x66, 0x04, 0x20, 0x42,
        0x66, 0x04, 0x21, 0x43, 0x66, 0x04, 0x22, 0x40, 0x66, 0x04, 0x23, 0x41, 0x66, 0x04, 0x24, 0x46,
        0x66, 0x04, 0x25, 0x47},
       true},
      {0xf000c, OP_START, 0, 0, {}, false},
  };
  for (const Case& c : cases) {
    const PanelLedPlan p = panel_led_plan(c.tag, c.op, c.channel, c.param);
    EXPECT_EQ(plan_bytes(p), c.frames) << std::hex << c.tag << " op " << c.op;
    // With no frames to send the flag has no effect here, so its value is left open.
    if (!c.frames.empty()) {
      EXPECT_EQ(p.once_each, c.once_each) << std::hex << c.tag;
    }
  }
}

// Head 09 is the mark bit 08 plus the left button. The third byte FB is -5 and comes out as dy 5,
// because the decoder turns the vertical axis round.
TEST(Ps2Decoder, PanelMouseFrameGivesItsEvent) {
  Ps2Decoder d(false);
  EXPECT_FALSE(d.feed(0x09));
  EXPECT_FALSE(d.feed(0x05));
  ASSERT_TRUE(d.feed(0xFB));
  const mksvr_mouse_event_t e = d.event();
  EXPECT_EQ(e.dx, 5);
  EXPECT_EQ(e.dy, 5);
  EXPECT_EQ(e.dz, 0);
  EXPECT_EQ(e.buttons, MOUSE_BUTTON_LEFT);
}

TEST(Ps2Decoder, BytesWithoutTheHeadMarkAreSkippedAndAPacketSpansCalls) {
  Ps2Decoder d(false);
  for (uint8_t b : {0x00, 0x01, 0x77}) EXPECT_FALSE(d.feed(b));
  EXPECT_FALSE(d.feed(0x0A));  // head: right button
  // The sign comes from the byte itself: head 0A has the PS/2 sign bits clear, yet 80 is read as
  // -128.
  EXPECT_FALSE(d.feed(0x80));  // dx -128
  ASSERT_TRUE(d.feed(0x7F));   // dy -(127)
  EXPECT_EQ(d.event().dx, -128);
  EXPECT_EQ(d.event().dy, -127);
  EXPECT_EQ(d.event().buttons, MOUSE_BUTTON_RIGHT);
}

TEST(Ps2Decoder, WheelPacketsHaveFourBytes) {
  Ps2Decoder d(true);
  EXPECT_FALSE(d.feed(0x0B));
  EXPECT_FALSE(d.feed(0x02));
  EXPECT_FALSE(d.feed(0x03));
  // Only the fourth byte completes the packet. FF gives dz -1 with its sign kept, while dy is
  // negated as in the three-byte form.
  ASSERT_TRUE(d.feed(0xFF));
  const mksvr_mouse_event_t e = d.event();
  EXPECT_EQ(e.dx, 2);
  EXPECT_EQ(e.dy, -3);
  EXPECT_EQ(e.dz, -1);
  EXPECT_EQ(e.buttons, MOUSE_BUTTON_LEFT | MOUSE_BUTTON_RIGHT);
}
