// Pelco-D and Pelco-P frames: the kind table, the special-function table by
// the protocol's variant, the error codes, and the frame a channel keeps.
#include <gtest/gtest.h>

#include <vector>

#include "local/ptz_pelco.h"
#include "protocol/module_msg.h"
#include "protocol/return_codes.h"

using namespace kiv;
using namespace kiv::local;
using namespace kiv::proto;

namespace {

using Bytes = std::vector<uint8_t>;

struct Step {
  uint8_t kind, action, value;
  uint16_t op;
  uint32_t code;  // the answer
  Bytes frame;    // sent when the code is 0
  bool moving = false;
};

// Runs the steps on one channel's frame.
void run(uint8_t protocol, uint8_t address, const std::vector<Step>& steps) {
  PelcoFrame f;
  const Pelco p = pelco_of(protocol);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    bool moving = false;
    const uint32_t code = pelco_apply(protocol, {s.kind, s.action, s.value}, s.op, f, moving);
    EXPECT_EQ(code, s.code) << "protocol " << int(protocol) << " step " << i;
    if (code != RET_OK) continue;
    const size_t n = pelco_finish(p, address, f);
    EXPECT_EQ(Bytes(f.b.begin(), f.b.begin() + long(n)), s.frame) << "protocol " << int(protocol) << " step " << i;
    EXPECT_EQ(moving, s.moving) << "step " << i;
  }
}

}  // namespace

TEST(Pelco, TheWorkedFrames) {
  run(1, 1,
      {{1, 3, 0x20, OP_START, 0, {0xFF, 0x01, 0x00, 0x02, 0x20, 0x00, 0x23}, true},
       {3, 2, 5, OP_START, 0, {0xFF, 0x01, 0x00, 0x07, 0x00, 0x05, 0x0D}}});
  run(16, 2,
      {{1, 0, 0x10, OP_START, 0, {0xA0, 0x02, 0x00, 0x08, 0x00, 0x10, 0xAF, 0x15}, true},
       {1, 0, 0, OP_STOP, 0, {0xA0, 0x02, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x0D}},
       {2, 5, 0, OP_START, 0, {0xA0, 0x02, 0x00, 0x20, 0x00, 0x00, 0xAF, 0x2D}, true}});
}

TEST(Pelco, StopsKeepTheBytesTheyDoNotNameAndStartsBuildOnAPlainFrame) {
  run(1, 3,
      {// up-left: both speeds
       {1, 4, 0x11, OP_START, 0, {0xFF, 0x03, 0x00, 0x0C, 0x11, 0x11, 0x31}, true},
       // a lens stop clears both command bytes, the speeds stay
       {2, 2, 0, OP_STOP, 0, {0xFF, 0x03, 0x00, 0x00, 0x11, 0x11, 0x25}},
       // focus near: cmd 1 on a plain frame
       {2, 2, 0, OP_START, 0, {0xFF, 0x03, 0x01, 0x00, 0x00, 0x00, 0x04}, true},
       // down: data 1 = 0, data 2 = speed, cmd 1 cleared
       {1, 1, 0x3F, OP_START, 0, {0xFF, 0x03, 0x00, 0x10, 0x00, 0x3F, 0x52}, true},
       // zoom wide on cmd 2 for Pelco-D, the speeds cleared
       {2, 4, 0, OP_START, 0, {0xFF, 0x03, 0x00, 0x40, 0x00, 0x00, 0x43}, true}});
  // Pelco-P focus far is on cmd 1.
  run(17, 1, {{2, 3, 0, OP_START, 0, {0xA0, 0x01, 0x01, 0x00, 0x00, 0x00, 0xAF, 0x0F}, true}});
}

TEST(Pelco, AStartSendsNothingThatASpecialFunctionAGoToOrAScanLeft) {
  // After what the owner of the camera set going, a start's frame (and so
  // each of its repeats) is that movement alone.
  run(1, 1,
      {{5, 0, 0, OP_START, 0, {0xFF, 0x01, 0x02, 0xFF, 0x1E, 0x01, 0x21}},
       {2, 1, 0, OP_START, 0, {0xFF, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03}, true},  // iris open
       {5, 1, 0, OP_START, 0, {0xFF, 0x01, 0x02, 0xFF, 0x1F, 0x01, 0x22}},
       {2, 1, 0, OP_START, 0, {0xFF, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03}, true},
       {14, 0, 0, OP_START, 0, {0xFF, 0x01, 0x90, 0x00, 0x00, 0x00, 0x91}},
       {1, 2, 0x20, OP_START, 0, {0xFF, 0x01, 0x00, 0x04, 0x20, 0x00, 0x25}, true}});  // left
  run(16, 1,
      {{14, 0, 0, OP_START, 0, {0xA0, 0x01, 0x20, 0x00, 0x00, 0x00, 0xAF, 0x2E}},
       {1, 2, 0x20, OP_START, 0, {0xA0, 0x01, 0x00, 0x04, 0x20, 0x00, 0xAF, 0x2A}, true},
       {5, 0, 0, OP_START, 0, {0xA0, 0x01, 0x05, 0x7F, 0x1E, 0x01, 0xAF, 0x6B}},
       {2, 1, 0, OP_START, 0, {0xA0, 0x01, 0x04, 0x00, 0x00, 0x00, 0xAF, 0x0A}, true}});
  for (uint8_t protocol : {2, 3, 17, 18}) {
    SCOPED_TRACE(int(protocol));
    PelcoFrame f;
    bool moving = false;
    ASSERT_EQ(pelco_apply(protocol, {3, 2, 0x82}, OP_START, f, moving), RET_OK);
    ASSERT_EQ(pelco_apply(protocol, {2, 1, 0}, OP_START, f, moving), RET_OK);
    EXPECT_EQ(Bytes(f.cmd(), f.cmd() + 4), (Bytes{uint8_t(protocol < 16 ? 0x02 : 0x04), 0, 0, 0}));
    EXPECT_TRUE(moving);
  }
}

TEST(Pelco, ErrorsSendNothingAndLeaveTheFrame) {
  run(1, 1,
      {{1, 3, 0x20, OP_START, 0, {0xFF, 0x01, 0x00, 0x02, 0x20, 0x00, 0x23}, true},
       {1, 8, 0x20, OP_START, PTZ_ERROR_DIRECTION, {}},
       {1, 0, 0x20, OP_GET, PTZ_ERROR_OP, {}},
       {2, 6, 0, OP_START, PTZ_ERROR_LENS, {}},
       {2, 0, 0, OP_SET, PTZ_ERROR_OP, {}},
       {3, 3, 1, OP_START, PTZ_ERROR_OP, {}},
       {4, 0, 1, OP_SET, PTZ_ERROR_OP, {}},
       {5, 3, 0, OP_START, PTZ_ERROR_ACTION, {}},
       {5, 2, 0, OP_SET, PTZ_ERROR_OP, {}},
       {13, 2, 0, OP_START, PTZ_ERROR_ACTION, {}},
       {13, 0, 0, OP_SET, PTZ_ERROR_OP, {}},
       {14, 0, 0, OP_GET, PTZ_ERROR_OP, {}},
       {15, 0, 0, OP_GET, PTZ_ERROR_OP, {}},
       {6, 0, 0, OP_START, PTZ_ERROR_KIND, {}},
       // the frame is as the first command left it: a preset keeps nothing of it
       {4, 0, 9, OP_STOP, 0, {0xFF, 0x01, 0x00, 0x0B, 0x00, 0x09, 0x15}}});
  PelcoFrame f;
  bool moving = false;
  EXPECT_EQ(pelco_apply(0, {1, 3, 0x20}, OP_START, f, moving), PTZ_ERROR_NO_PROTOCOL);
  EXPECT_EQ(pelco_apply(4, {1, 3, 0x20}, OP_START, f, moving), PTZ_ERROR_NO_PROTOCOL);
  EXPECT_EQ(pelco_apply(19, {1, 3, 0x20}, OP_START, f, moving), PTZ_ERROR_NO_PROTOCOL);
}

TEST(Pelco, PresetsAuxiliariesAndPatterns) {
  run(1, 1,
      {{3, 0, 7, OP_STOP, 0, {0xFF, 0x01, 0x00, 0x03, 0x00, 0x07, 0x0B}},  // any op
       {3, 1, 7, OP_START, 0, {0xFF, 0x01, 0x00, 0x05, 0x00, 0x07, 0x0D}},
       {4, 0, 2, OP_START, 0, {0xFF, 0x01, 0x00, 0x09, 0x00, 0x02, 0x0C}},
       {13, 0, 0, OP_START, 0, {0xFF, 0x01, 0x00, 0x1F, 0x00, 0x00, 0x20}},
       {13, 0, 0, OP_STOP, 0, {0xFF, 0x01, 0x00, 0x21, 0x00, 0x00, 0x22}},
       {13, 1, 0, OP_START, 0, {0xFF, 0x01, 0x00, 0x23, 0x00, 0x00, 0x24}},
       {13, 1, 0, OP_STOP, 0, {0xFF, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01}}});
}

TEST(Pelco, SpecialFunctionsFollowTheProtocolsVariant) {
  struct Case {
    uint8_t protocol, kind, action;
    uint16_t op;
    Bytes cmd;  // cmd 1, cmd 2, data 1, data 2
  };
  const Case cases[] = {
      {1, 5, 0, OP_START, {0x02, 0xFF, 0x1E, 0x01}},  {16, 5, 0, OP_STOP, {0x05, 0x7F, 0x1E, 0x01}},
      {2, 5, 0, OP_START, {0x00, 0x07, 0x00, 0x00}},  {18, 5, 0, OP_START, {0x00, 0x07, 0x00, 0x82}},
      {1, 5, 1, OP_START, {0x02, 0xFF, 0x1F, 0x01}},  {16, 5, 1, OP_START, {0x05, 0x7F, 0x1F, 0x01}},
      {3, 5, 1, OP_START, {0x00, 0x07, 0x00, 0x83}},  {1, 5, 2, OP_START, {0x00, 0x07, 0x00, 0x63}},
      {17, 5, 2, OP_START, {0x00, 0x07, 0x00, 0x5E}}, {3, 5, 2, OP_START, {0x00, 0x07, 0x00, 0x85}},
      {16, 5, 2, OP_STOP, {0x00, 0x07, 0x00, 0x60}},  {2, 5, 2, OP_STOP, {0, 0, 0, 0}},
      {18, 5, 2, OP_STOP, {0x00, 0x07, 0x00, 0x8A}},  {1, 14, 0, OP_START, {0x90, 0, 0, 0}},
      {16, 14, 0, OP_START, {0x20, 0, 0, 0}},         {2, 14, 0, OP_START, {0x00, 0x07, 0x00, 0x63}},
      {18, 14, 0, OP_START, {0x00, 0x07, 0x00, 0x88}}, {1, 14, 0, OP_STOP, {0, 0, 0, 0}},
      {3, 14, 0, OP_STOP, {0x00, 0x07, 0x00, 0x8A}},  {16, 15, 0, OP_START, {0x00, 0x07, 0x00, 0x40}},
      {2, 15, 0, OP_START, {0x00, 0x07, 0x00, 0x5F}}, {18, 15, 0, OP_START, {0x00, 0x07, 0x00, 0x91}},
      {17, 15, 0, OP_STOP, {0, 0, 0, 0}},             {3, 15, 0, OP_STOP, {0x00, 0x07, 0x00, 0x92}},
  };
  for (const Case& c : cases) {
    PelcoFrame f;
    f.b = {0, 0, 0x55, 0x55, 0x55, 0x55, 0, 0};
    bool moving = true;
    ASSERT_EQ(pelco_apply(c.protocol, {c.kind, c.action, 0x33}, c.op, f, moving), RET_OK);
    EXPECT_EQ(Bytes(f.cmd(), f.cmd() + 4), c.cmd)
        << "protocol " << int(c.protocol) << " kind " << int(c.kind) << " action " << int(c.action) << " op " << c.op;
    EXPECT_FALSE(moving);
  }
}

TEST(Pelco, APresetIsReservedExactlyWhenItsGoToFrameIsASpecialFunctionsFrame) {
  // Every frame a special function puts on the line, by protocol; a go-to
  // whose frame is one of them is that function as far as the camera knows.
  const struct {
    uint8_t kind, action;
    uint16_t op;
  } specials[] = {{5, 0, OP_START}, {5, 1, OP_START}, {5, 2, OP_START}, {5, 2, OP_STOP},
                  {14, 0, OP_START}, {14, 0, OP_STOP}, {15, 0, OP_START}, {15, 0, OP_STOP}};
  for (uint8_t protocol : {0, 1, 2, 3, 4, 16, 17, 18, 19}) {
    std::vector<Bytes> frames;
    for (const auto& s : specials) {
      PelcoFrame f;
      bool moving = false;
      if (pelco_apply(protocol, {s.kind, s.action, 0}, s.op, f, moving) != RET_OK) continue;
      frames.emplace_back(f.b.begin(), f.b.begin() + long(pelco_finish(pelco_of(protocol), 1, f)));
    }
    int reserved = 0;
    for (int preset = 0; preset < 256; ++preset) {
      PelcoFrame f;
      bool moving = false;
      bool special = false;
      if (pelco_apply(protocol, {3, 2, uint8_t(preset)}, OP_START, f, moving) == RET_OK) {
        const Bytes go_to(f.b.begin(), f.b.begin() + long(pelco_finish(pelco_of(protocol), 1, f)));
        for (const Bytes& s : frames) special = special || s == go_to;
      }
      EXPECT_EQ(ptz_preset_reserved(protocol, uint8_t(preset)), special)
          << "protocol " << int(protocol) << " preset " << preset;
      reserved += special ? 1 : 0;
    }
    // Pelco-D and Pelco-P by the table's columns: 0x40, 0x60, 0x63; 0, 0x5E,
    // 0x5F, 0x63; 0x82, 0x83, 0x85, 0x88, 0x8A, 0x91, 0x92.
    const int want[] = {0, 3, 4, 7};
    EXPECT_EQ(reserved, pelco_of(protocol) == Pelco::None ? 0 : want[pelco_variant(protocol) + 1])
        << "protocol " << int(protocol);
  }
}
