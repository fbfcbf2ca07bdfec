// The encoder's parameter calculation (driver words from a parameter
// record) and the motion analysis on hand-made macroblock information.
#include <gtest/gtest.h>

#include <vector>

#include "base/console.h"
#include "board/encoder/dvr_enc.h"
#include "media/enc_capture.h"
#include "media/motion.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::media;
namespace dvr = kiv::board::dvr;

namespace {

enc_param_msg_t msg(uint8_t res, uint8_t fps, uint8_t quality, uint8_t key, uint8_t mode, uint8_t rate,
                    uint32_t video_system = 0) {
  enc_param_msg_t m;
  m.param = {0, res, fps, quality, key, mode, rate, 0};
  m.video_system = video_system;
  return m;
}

enc_chn_t fresh_channel() {
  enc_chn_t c;
  const uint8_t main[8] = {0, 1, 25, 2, 20, 1, 4, 0};
  enc_chn_init(&c, 0, true, 1, main);
  return c;
}

class EncCalcTest : public ::testing::Test {
 protected:
  ConsoleCapture console_;  // the calculation's lines stay out of the log
};

}  // namespace

// Quantisers and bit rates from the quality and bit-rate bytes, for both
// rate modes and both streams.
TEST_F(EncCalcTest, QuantisersAndBitRates) {
  struct Case {
    const char* what;
    int stream;
    uint8_t quality, mode, rate;
    uint32_t init_q, max_q, min_q, block_rate;
    std::array<uint32_t, 3> rc;  // mode, maximum rate, third word
  };
  const Case cases[] = {
      {"quality 0, variable", 0, 0, 1, 4, 18, 38, 18, 0, {1, 512000, 0}},
      {"quality 6, variable: maximum capped at 50", 1, 6, 1, 0, 41, 50, 41, 0, {1, 64000, 0}},
      {"main, constant, byte 0x85", 0, 2, 0, 0x85, 24, 45, 18, 40960, {1, 0x180000, 3000}},
      {"sub, constant, index 12", 1, 9, 0, 12, 28, 50, 20, 8192000, {0, 8192000 * 5 / 4, 10}},
      {"indices outside the tables", 0, 21, 1, 13, 20, 40, 20, 0, {1, 512000, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    enc_chn_t c = fresh_channel();
    enc_stream_state_t st;
    ASSERT_EQ(enc_param_calc(k.stream, &st, &c, msg(1, 25, k.quality, 20, k.mode, k.rate)), 0);
    EXPECT_EQ(enc_block_word(c, k.stream, dvr::PB_INIT_Q), dvr::tag(k.init_q));
    EXPECT_EQ(enc_block_word(c, k.stream, dvr::PB_MAX_Q), dvr::tag(k.max_q));
    EXPECT_EQ(enc_block_word(c, k.stream, dvr::PB_MIN_Q), dvr::tag(k.min_q));
    EXPECT_EQ(enc_block_word(c, k.stream, dvr::PB_BIT_RATE), k.block_rate);
    EXPECT_EQ(c.rc[k.stream][0], k.rc[0]);
    EXPECT_EQ(c.rc[k.stream][1], k.rc[1]);
    EXPECT_EQ(c.rc[k.stream][2], k.rc[2]);
    // The driver reads the record as bytes.
    EXPECT_EQ(proto::get_le32(c.rc_bytes[k.stream] + 4), k.rc[1]);
    EXPECT_EQ(proto::get_le32(c.rc_bytes[k.stream] + 12), dvr::kRateControlMarker);
  }
}

// Sizes, video system and resolution flags, as the create record and the
// update block carry them.
TEST_F(EncCalcTest, SizesAndResolutionFlags) {
  struct Case {
    int res;
    uint32_t video_system;
    int width, height;
    // Header words 4, 5, 10, 11, 12 after the calculation.
    std::array<uint32_t, 5> flags;
  };
  const Case cases[] = {
      {5, 0, 704, 576, {1, 1, 1, 1, 1}},  // no flag changes
      {0, 1, 176, 120, {1, 1, 1, 1, 1}}, {3, 0, 704, 288, {0, 1, 0, 1, 1}},
      {1, 1, 352, 240, {1, 1, 0, 1, 1}}, {7, 0, 720, 576, {1, 1, 0, 1, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "index " << k.res << " system " << k.video_system);
    enc_chn_t c = fresh_channel();
    c.create[0][10] = 1;  // so that the flags that clear it show
    enc_stream_state_t st;
    ASSERT_EQ(enc_param_calc(0, &st, &c, msg(uint8_t(k.res), 12, 2, 30, 1, 4, k.video_system)), 0);
    EXPECT_EQ(c.create[0][dvr::CR_IN_WIDTH], uint32_t(k.width));
    EXPECT_EQ(c.create[0][dvr::CR_IN_HEIGHT], uint32_t(k.height));
    EXPECT_EQ(c.create[0][dvr::CR_VIDEO_SYSTEM], k.video_system == 1 ? 0u : 1u);
    for (int w : {dvr::PB_WIDTH, dvr::PB_WIDTH2}) EXPECT_EQ(enc_block_word(c, 0, w), uint32_t(k.width));
    for (int w : {dvr::PB_HEIGHT, dvr::PB_HEIGHT2}) EXPECT_EQ(enc_block_word(c, 0, w), uint32_t(k.height));
    const int words[5] = {4, 5, 10, 11, 12};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.create[0][size_t(words[i])], k.flags[size_t(i)]) << "word " << words[i];
    EXPECT_EQ(c.res[0], k.res);
    EXPECT_EQ(st.video_system, k.video_system);
    // The update block stages the same values.
    auto u = enc_update_params(c, 0);
    EXPECT_EQ(u[dvr::UB_COMMAND], uint32_t(dvr::UPDATE_PARAMS));
    EXPECT_EQ(u[dvr::UB_WIDTH], uint32_t(k.width));
    EXPECT_EQ(u[dvr::UB_HEIGHT], uint32_t(k.height));
    EXPECT_EQ(u[dvr::UB_FRAME_RATE], 12u);
    EXPECT_EQ(u[dvr::UB_KEY_INTERVAL], 30u);
    EXPECT_EQ(u[dvr::UB_INIT_Q], dvr::tag(24));
    EXPECT_EQ(u[dvr::UB_25], 0x16890014u);
    EXPECT_EQ(u[dvr::UB_RES_FLAGS + 0], c.create[0][4]);
    EXPECT_EQ(u[dvr::UB_RES_FLAGS + 2], c.create[0][7]);
    EXPECT_EQ(u[dvr::UB_RES_FLAGS + 4], c.create[0][11]);
  }
}

// The motion stream follows the streams' sizes and rates; a new size of the
// main stream moves motion detection to the sub stream.
TEST_F(EncCalcTest, MotionStreamChoice) {
  struct Case {
    md_stream_info s0, s1;
    int want;
  };
  const Case cases[] = {
      {{1, 25, 352, 288}, {1, 3, 352, 288}, 0},  {{1, 3, 352, 288}, {1, 25, 352, 288}, 1},
      {{1, 25, 352, 288}, {1, 25, 352, 288}, 0}, {{5, 25, 704, 576}, {1, 3, 352, 288}, 1},
      {{5, 25, 704, 576}, {3, 25, 704, 288}, 0},
  };
  for (const Case& k : cases) {
    const md_stream_info s[2] = {k.s0, k.s1};
    EXPECT_EQ(try_select_md_stream(s), k.want);
  }
  enc_chn_t c = fresh_channel();
  enc_stream_state_t st;
  ASSERT_EQ(enc_param_calc(1, &st, &c, msg(1, 3, 2, 20, 0, 144)), 0);
  ASSERT_EQ(enc_param_calc(0, &st, &c, msg(1, 25, 2, 20, 1, 4)), 0);
  EXPECT_EQ(c.md.stream, 0);
  EXPECT_EQ(c.md.model.mbw, 22);
  ASSERT_EQ(enc_param_calc(0, &st, &c, msg(5, 25, 2, 20, 1, 4)), 0);
  EXPECT_EQ(c.md.stream, 1);
  EXPECT_EQ(c.md.model.mbh, 18);
}

// The user's 16 x 32 area grid on the macroblock grid, and the alarm
// threshold that follows from the cells inside.
TEST_F(EncCalcTest, MotionAreaAndThresholds) {
  struct Case {
    const char* what;
    int width, height, sensitivity;
    std::vector<int> rows;  // area rows set (all 32 columns)
    int cells, alarm_th;
  };
  const Case cases[] = {
      {"PAL CIF, whole area, sensitivity 4", 352, 288, 4, {}, 396, 99},
      {"PAL CIF, whole area, sensitivity 0", 352, 288, 0, {}, 396, 3},
      {"PAL CIF, row 0 covers two rows", 352, 288, 2, {0}, 44, 1},
      {"PAL CIF, row 15 covers two rows", 352, 288, 3, {15}, 44, 5},
      {"NTSC CIF, rows 14 and 15 share a row", 352, 240, 0, {15}, 22, 1},
      {"NTSC CIF, row 14", 352, 240, 0, {14}, 22, 1},
      {"PAL CIF, row 7", 352, 288, 0, {7}, 22, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    md_state_t md;
    md.sensitivity = k.sensitivity;
    for (size_t r = 0; r < md.area.size(); ++r) md.area[r] = k.rows.empty() ? 0xFFFFFFFFu : 0;
    for (int r : k.rows) md.area[size_t(r)] = 0xFFFFFFFFu;
    const md_stream_info s[2] = {{1, 25, k.width, k.height}, {1, 3, k.width, k.height}};
    ASSERT_EQ(do_md_init(&md, s), 0);
    EXPECT_EQ(md.cells_inside, k.cells);
    EXPECT_EQ(md.alarm_th, k.alarm_th);
    EXPECT_EQ(md.interval, 1);
    EXPECT_EQ(md.param.mb_th[0], kMdCellThreshold[size_t(k.sensitivity)]);
  }
  // Columns beyond the picture are outside.
  md_state_t md;
  md.area.fill(0xFFC00000u);  // columns 22-31
  const md_stream_info s[2] = {{1, 25, 352, 288}, {1, 3, 352, 288}};
  ASSERT_EQ(do_md_init(&md, s), 0);
  EXPECT_EQ(md.cells_inside, 0);
  EXPECT_EQ(md.alarm_th, 1);
}

namespace {

// Macroblock information of one frame on a 22 x 18 grid: every macroblock
// still (skipped, level 0) unless set.
class MbFrame {
 public:
  static constexpr int kW = 22, kH = 18;
  MbFrame() : b_(size_t(kW * kH) * 64, 0) {
    for (int m = 0; m < kW * kH; ++m) set(m % kW, m / kW, 5, 0, 0);
  }
  // Type, motion (a = p, b = q = 0) and level of macroblock (c, r).
  MbFrame& set(int c, int r, uint32_t type, int mv, uint32_t level) {
    const uint32_t comp = uint32_t(mv) & 0x7F;
    uint32_t w0 = comp | ((level & 0xFF) << 20) | (type << 28);
    uint32_t w1 = comp | (((level >> 8) & 0xFF) << 20);
    uint8_t* p = &b_[size_t(r * kW + c) * 64 + 40];
    proto::put_le32(p, w0);
    proto::put_le32(p + 4, w1);
    return *this;
  }
  // A textured still macroblock at `level`: it sets the scene level.
  MbFrame& scene(uint32_t level) {
    for (int c = 0; c < kW; ++c) set(c, 0, 1, 0, level);
    return *this;
  }
  MbFrame& block(int c0, int r0, int mv, uint32_t level) {
    for (int r = r0; r < r0 + 2; ++r)
      for (int c = c0; c < c0 + 2; ++c) set(c, r, 1, mv, level);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

struct Analyser {
  md_state_t md;
  explicit Analyser(uint32_t area_rows = 0xFFFFFFFFu) {
    md.area.fill(area_rows);
    const md_stream_info s[2] = {{1, 25, 352, 288}, {1, 3, 352, 288}};
    do_md_init(&md, s);
  }
  int run(const MbFrame& f) {
    EXPECT_EQ(md_analyse(f.bytes().data(), f.bytes().size(), &md.param, &md.result, &md.model), 0);
    return md.result.count;
  }
};

}  // namespace

// A block of moving macroblocks counts when its level stands above the
// scene's; dark ones, ones on the last row and ones outside the area do not.
TEST_F(EncCalcTest, MovingMacroblocksCount) {
  struct Case {
    const char* what;
    int c0, r0, mv;
    uint32_t level, area_rows;
    int count;
  };
  const Case cases[] = {
      {"moving and bright", 4, 6, 20, 3000, 0xFFFFFFFFu, 4},
      {"too slow for the threshold", 4, 6, 2, 3000, 0xFFFFFFFFu, 0},
      {"dark: below the scene level + 50", 4, 6, 20, 130, 0xFFFFFFFFu, 0},
      {"last row is not analysed", 4, 16, 20, 3000, 0xFFFFFFFFu, 2},
      {"outside the area", 4, 6, 20, 3000, 0x0000000Fu, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Analyser a(k.area_rows);
    MbFrame still;
    still.scene(100);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.run(still), 0);
    MbFrame moving;
    moving.scene(100).block(k.c0, k.r0, k.mv, k.level);
    int last = 0;
    for (int i = 0; i < 3; ++i) last = a.run(moving);
    EXPECT_EQ(last, k.count);
  }
  // The model's scene level follows the still textured macroblocks.
  Analyser a;
  MbFrame lit;
  lit.scene(400);
  for (int i = 0; i < 3; ++i) a.run(lit);
  EXPECT_NEAR(a.md.model.scene_level, 400, 4);
  EXPECT_EQ(a.md.model.level_th, a.md.model.scene_level + 50);
}

// A sudden change of the scene level (the light switched on) suppresses the
// result of that analysis and the next one.
TEST_F(EncCalcTest, LightSwitchSuppressesTwoAnalyses) {
  Analyser a;
  MbFrame dim;
  dim.scene(100).block(4, 6, 20, 3000);
  for (int i = 0; i < 6; ++i) a.run(dim);
  ASSERT_EQ(a.run(dim), 4);
  MbFrame bright;
  bright.scene(2000).block(4, 6, 20, 6000);
  EXPECT_EQ(a.run(bright), 0);
  EXPECT_EQ(a.run(bright), 0);
  EXPECT_EQ(a.run(bright), 4);
  // Information shorter than the grid is refused.
  EXPECT_EQ(md_analyse(bright.bytes().data(), bright.bytes().size() - 64, &a.md.param, &a.md.result, &a.md.model), -1);
}
