// The decoder chips' set-up and setters against the board's chip models:
// register images, tables and patches per chip type and TV system, the
// adjust functions' registers and value rules, the capture offsets and what
// happens while the chip type is unknown.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/temp_root.h"
#include "board/board.h"
#include "board/control.h"
#include "board/i2c.h"
#include "board/models.h"
#include "board/video_inputs.h"
#include "local/fchip.h"
#include "local/fchip_regs.h"
#include "local/fchip_type.h"

using namespace kiv;
using namespace kiv::local;

namespace {

using Chips = std::array<std::array<uint8_t, 256>, 2>;

// Each test calls fit to get a freshly started board, drives the fchip functions, and then reads
// the outcome from the board's own I2C bus and capture input models instead of from the recorder.
// Tests that walk a table call fit once per row, so whatever a row leaves behind must be undone
// there.
class FchipTest : public ::testing::Test {
 protected:
  // A board with the named chips; the recorder knows them by `type_text`
  // (nullptr: it probes the bus).
  void fit(const char* decoder, const char* type_text) {
    // The previous row's board has to be down before the decoder name changes and the next board
    // starts.
    board::board_stop();
    ::setenv("KIV_BOARD_DECODER", decoder, 1);
    board::set_power_handler([](board::Power, const char*) {});
    // ASSERT_ macros return from the function they stand in, so fit has to return void.
    ASSERT_EQ(board::board_start(), 0);
    fchip_reset();
    // The recorder keeps its chip type between calls, so a text naming no chip clears the earlier
    // one. With a null type_text the type is then left for the first query to find.
    sys_decoder_type("none");
    if (type_text) sys_decoder_type(type_text);
    // Taken from the chip fitted, not from type_text, so addr points at the real hardware even
    // when the recorder is told another type.
    nvp_ = std::string(decoder).find("1104") != std::string::npos;
  }
  // Runs after a failed assertion too. The power handler, the environment variable and the chip
  // type are process-wide and would otherwise leak into the next test.
  void TearDown() override {
    board::board_stop();
    board::set_power_handler(nullptr);
    ::unsetenv("KIV_BOARD_DECODER");
    sys_decoder_type("none");
    fchip_reset();
  }
  // Chips 0 and 1 sit two addresses apart: 0x70 and 0x72 for the NVP1104, 0x50 and 0x52 for the TW
  // types.
  uint8_t addr(int chip) const { return uint8_t((nvp_ ? 0x70 : 0x50) + 2 * chip); }
  int reg(uint8_t a, uint8_t r) { return board::i2c_bus()->reg(a, r); }
  // Copies all 256 registers of both chips, so that two snapshots can be compared with == to prove
  // that nothing was written.
  Chips chips() {
    Chips c;
    for (int k = 0; k < 2; ++k) board::i2c_bus()->regs(addr(k), c[size_t(k)].data());
    return c;
  }

  TempRoot root_;
  bool nvp_ = false;
};

// One register and its value, used both as an expectation and, in the setters test, as a value to
// put in place beforehand.
struct Want {
  uint8_t addr, reg, value;
};

// Uses EXPECT so that one run lists all the wrong registers of a row. The casts to int are needed
// because a uint8_t would be streamed as a character.
void expect_regs(const std::vector<Want>& want) {
  auto bus = board::i2c_bus();
  for (const Want& w : want)
    EXPECT_EQ(bus->reg(w.addr, w.reg), w.value) << std::hex << "chip 0x" << int(w.addr) << " reg 0x" << int(w.reg);
}

// The start-up writes in stages, and a later stage may overwrite an earlier one. The rows
// therefore include registers that two stages touch, and a changed order of stages shows up as a
// wrong value.
TEST_F(FchipTest, StartUpWritesEachTypesImagesTablesAndPatches) {
  struct Row {
    const char* decoder;
    const char* type_text;
    // In the TW2864 rows, batch 1 goes with 1 in register 0x9F and with 8 and 2 in 0xCA of the two
    // chips; batch 3 goes with 0 and with 2 on both.
    int video_system, batch, vga;
    std::vector<Want> want;
  };
  const std::vector<Row> rows = {
      // NVP1104, PAL: the image on both chips, the audio tables, the patch.
      {"nvp1104", "nvp1104", 0, 2, 1,
       {{0x70, 0x20, 0xBD}, {0x72, 0x24, 0x7E}, {0x70, 0x70, 0x89}, {0x72, 0x8E, 0xD8}, {0x70, 0x97, 0x28},
        {0x70, 0xBD, 0xC9}, {0x72, 0xF8, 0x7B}, {0x70, 0xFE, 0x37}, {0x70, 0xFF, 0x00},
        // audio tables
        {0x70, 0xA5, 0x82}, {0x72, 0xA5, 0x02}, {0x70, 0xA6, 0x22}, {0x72, 0xA6, 0x12}, {0x72, 0xB3, 0x08},
        // patch, over the image (0x3F held 11, 0x4E 04)
        {0x70, 0x2F, 0x06}, {0x72, 0x3F, 0x16}, {0x70, 0x4E, 0x6C}, {0x72, 0x5E, 0x00}, {0x70, 0x58, 0x02}}},
      // NVP1104, NTSC: chip 0x72's image differs in fourteen registers.
      {"nvp1104", "1114", 1, 2, 0,
       {{0x70, 0x20, 0x60}, {0x72, 0x24, 0x9F}, {0x70, 0x70, 0x80}, {0x70, 0x86, 0x99}, {0x70, 0x9E, 0xFF},
        {0x70, 0xB4, 0x11}, {0x72, 0xB4, 0x10}, {0x70, 0xBA, 0x00}, {0x72, 0xBA, 0x80}, {0x72, 0xBD, 0xC9},
        {0x72, 0xBF, 0x18}, {0x70, 0xF8, 0x69},
        // the audio table comes after the image: A5 and AB are the table's
        {0x72, 0xA5, 0x02}, {0x72, 0xAB, 0x45}, {0x72, 0xA9, 0x45}}},
      // TW2864, batch 1: clock delay 1, clock registers 8 and 2; VGA sharpness 1.
      {"tw2864", "2864", 0, 1, 1,
       {{0x50, 0x9F, 1}, {0x52, 0x9F, 1}, {0x50, 0xCA, 8}, {0x52, 0xCA, 2}, {0x50, 0x80, 0x3F},
        {0x50, 0x08, 0x17}, {0x52, 0x0A, 0x08}, {0x50, 0x38, 0x17}, {0x52, 0x3A, 0x08}, {0x50, 0x96, 0xE6},
        {0x52, 0xFB, 0x6F}, {0x50, 0xDB, 0xE5}, {0x52, 0xDB, 0xD5}, {0x50, 0xD7, 0x54}, {0x52, 0xD7, 0x45},
        {0x52, 0xD8, 0x67}, {0x50, 0xE0, 0x16}, {0x50, 0xF8, 0x64}, {0x50, 0x03, 0x11}, {0x52, 0x33, 0x11}}},
      // TW2864, batch 3, NTSC, composite: delay 0, sharpness 15.
      {"tw2864", "2864", 1, 3, 0,
       {{0x50, 0x9F, 0}, {0x50, 0xCA, 2}, {0x52, 0xCA, 2}, {0x50, 0x08, 0x15}, {0x52, 0x2A, 0x0F},
        {0x50, 0x13, 0x1F}}},
      {"tw2865", "2865", 1, 2, 1,
       {{0x50, 0x9F, 1}, {0x52, 0x9F, 1}, {0x50, 0xFB, 0x6F}, {0x52, 0x80, 0x3F}, {0x52, 0x18, 0x15},
        {0x50, 0x3A, 0x0F}, {0x52, 0x96, 0xE6}, {0x50, 0xCF, 0x80}}},
      {"tw2866", "2866", 0, 2, 1,
       {{0x50, 0x9F, 0}, {0x52, 0x9F, 7}, {0x50, 0xFB, 0x2F}, {0x52, 0xFB, 0x6F}, {0x52, 0x80, 0x3F},
        {0x50, 0x28, 0x17}, {0x52, 0x0A, 0x08}, {0x50, 0x96, 0xE6}}},
      // TW2867: its own list, no TV list (0x08 keeps its power-on 0).
      {"tw2867", "2867", 1, 2, 1,
       {{0x50, 0x60, 0x45}, {0x52, 0x61, 0x02}, {0x50, 0x9F, 0}, {0x52, 0x9F, 7}, {0x50, 0xFB, 0x2F},
        {0x52, 0xFB, 0x6F}, {0x50, 0x5B, 0x11}, {0x52, 0xCA, 0x02}, {0x50, 0x6B, 0x0A}, {0x52, 0xFA, 0x4A},
        {0x50, 0x96, 0xE6}, {0x50, 0x08, 0x00}, {0x52, 0xD0, 0xCC}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.decoder) + (r.video_system ? " NTSC" : " PAL"));
    fit(r.decoder, r.type_text);
    fchip_decoder_config(r.video_system, r.batch, r.vga);
    expect_regs(r.want);
    EXPECT_EQ(fchip_state().video_system, uint32_t(r.video_system));
  }
  // The NTSC image has no byte for register 0xFF.
  fit("nvp1104", "1104");
  // A marker value put in before the set-up: the PAL image writes 0x00 to this register, so the
  // marker survives only if the NTSC path leaves it alone.
  board::i2c_bus()->set_reg(0x70, 0xFF, 0x5A);
  fchip_decoder_config(1, 2, 1);
  EXPECT_EQ(reg(0x70, 0xFF), 0x5A);
  // The TW2867's set-up tool ran.
  fit("tw2867", "2867");
  ConsoleCapture con;
  fchip_decoder_config(0, 2, 1);
  EXPECT_TRUE(con.contains("fchip_2867_patch =2"));
  // Asks the board as well, so the check rests on the tool's effect and not only on its message.
  EXPECT_NE(board::ctl_dispatch("decoder").find("det_set=1"), std::string::npos);
}

// Channels 0-3 belong to the first chip and 4-7 to the second, with the registers of neighbouring
// inputs 0x10 apart. Brightness on channel 5 of a TW2865 thus lands in register 0x11 of chip 0x52.
TEST_F(FchipTest, SettersWriteTheirRegistersByTheTypesValueRules) {
  struct Row {
    const char* decoder;
    const char* type_text;
    int video_system;
    std::function<void()> call;
    std::vector<Want> before;  // register values put there first
    std::vector<Want> want;
  };
  // Some values are stored as signed offsets from 128: brightness 110 gives -18, which is 0xEE,
  // and TW2867 hue 100 gives -28, which is 0xE4. Sharpness replaces the low four bits only, so
  // 0x17 over 0xA5 leaves 0xA7. NVP1104 saturation under NTSC is raised by 30 and held at 255 (200
  // becomes 230, 240 becomes 255), while 2 becomes 0; under PAL 240 stays as it is.
  const std::vector<Row> rows = {
      {"tw2865", "2865", 0, [] { fchip_brightness_set(5, 128); }, {}, {{0x52, 0x11, 0x00}}},
      {"tw2864", "2864", 0, [] { fchip_sharpness_adj(2, 0x17); }, {{0x50, 0x23, 0xA5}}, {{0x50, 0x23, 0xA7}}},
      {"tw2864", "2864", 0, [] { fchip_contrast_set(1, 90); }, {}, {{0x50, 0x12, 90}}},
      {"tw2866", "2866", 0, [] { fchip_saturation_set(7, 77); }, {}, {{0x52, 0x34, 77}, {0x52, 0x35, 77}}},
      {"tw2867", "2867", 0, [] { fchip_hue_set(0, 100); }, {}, {{0x50, 0x06, 0xE4}}},
      {"nvp1104", "1104", 1, [] { fchip_saturation_set(0, 200); }, {}, {{0x70, 0x24, 230}}},
      {"nvp1104", "1104", 1, [] { fchip_saturation_set(1, 2); }, {}, {{0x70, 0x34, 0}}},
      {"nvp1104", "1104", 1, [] { fchip_saturation_set(6, 240); }, {}, {{0x72, 0x44, 255}}},
      {"nvp1104", "1104", 0, [] { fchip_saturation_set(6, 240); }, {}, {{0x72, 0x44, 240}}},
      {"nvp1104", "1104", 0, [] { fchip_contrast_set(3, 141); }, {}, {{0x70, 0x52, 13}}},
      {"nvp1104", "1104", 0, [] { fchip_brightness_set(4, 110); }, {}, {{0x72, 0x21, 0xEE}}},
      {"nvp1104", "1104", 0, [] { fchip_hue_set(4, 10); }, {}, {{0x72, 0x23, 10}}},
      {"tw2864", "2864", 0, [] { fchip_sharpness_adj(-1, 5); }, {{0x52, 0x33, 0xF0}}, {{0x50, 0x03, 0x15}, {0x52, 0x33, 0xF5}}},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(i);
    fit(r.decoder, r.type_text);
    // Only the NTSC rows need the set-up, which makes the TV system known to the setters. The
    // other rows work on the registers as the fresh board has them.
    if (r.video_system) fchip_decoder_config(r.video_system, 2, 1);
    // Comes after the set-up, which would otherwise be free to overwrite these values.
    for (const Want& w : r.before) board::i2c_bus()->set_reg(w.addr, w.reg, w.value);
    r.call();
    expect_regs(r.want);
  }
  // The value set is kept per channel.
  fit("tw2865", "2865");
  fchip_saturation_set(6, 140);
  EXPECT_EQ(fchip_state().saturation[6], 140u);
}

// Compares full register snapshots around calls that must be refused, first with no known chip
// type and then with bad channel numbers on a known one.
TEST_F(FchipTest, UnknownTypeOrChannelChangesNoRegister) {
  const std::vector<std::function<void()>> calls = {
      [] { fchip_brightness_set(0, 200); }, [] { fchip_contrast_set(3, 1); },  [] { fchip_hue_set(2, 9); },
      [] { fchip_saturation_set(1, 0); },   [] { fchip_sharpness_adj(-1, 3); }, [] { fchip_position_default(1, 0, -1); },
      [] { fchip_position_adjdefault(0, 1, 1); }, [] { fchip_decoder_config(0, 2, 1); },
  };
  fit("tw2864", "neither");  // a text naming no chip: the type stays unknown
  ASSERT_EQ(fchip_type(), -1);
  // With the input open, the position calls cannot be stopped by the "not init" error and have to
  // be refused for the unknown type.
  fchip_input_open();
  const Chips before = chips();
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    // A new capture for each call, so a message from an earlier call cannot satisfy this one's
    // check.
    ConsoleCapture con;
    calls[i]();
    EXPECT_TRUE(con.contains("type unknown") || con.contains("error  fchip_decoder_config")) << con.text();
  }
  EXPECT_EQ(chips(), before);
  EXPECT_FALSE(board::capture_input()->state().window[0].set);

  // Channels outside 0-7 on a known chip.
  fit("tw2864", "2864");
  const Chips known = chips();
  for (int c : {8, -1, 100, -7}) {
    ConsoleCapture con;
    fchip_brightness_set(c, 10);
    fchip_saturation_set(c, 10);
    fchip_hue_set(c, 10);
    // For sharpness, -1 means every channel, so that call would write registers and spoil the
    // comparison after the loop.
    if (c != -1) fchip_sharpness_adj(c, 3);
    fchip_position_adjdefault(c, 1, 1);
    EXPECT_TRUE(con.contains("out of range")) << con.text();
  }
  EXPECT_EQ(chips(), known);
  // Type numbers outside the table of the adjust functions print their error.
  ConsoleCapture con;
  tw2864_video_para_adj(6, 0, 1);
  tw2865_video_para_adj(-1, 0, 1);
  EXPECT_TRUE(con.contains("error tw2864_video_para_adj = 6"));
  // The type number is printed in hexadecimal, so -1 appears as ffffffff.
  EXPECT_TRUE(con.contains("error tw2865_video_para_adj = ffffffff"));
  EXPECT_EQ(chips(), known);
}

// The offsets go to the capture input's windows, one per channel, and not to the decoder chips. A
// window that nobody has set keeps its set flag false, which tells "no offset" from an offset of
// 0.
TEST_F(FchipTest, CaptureWindowOffsetsByTypeAndTvSystem) {
  struct Row {
    const char* decoder;
    const char* type_text;
    // This type is handed straight to fchip_position_default and need not match the fitted chip:
    // the last row passes 7 on a TW2864 to reach the error path.
    int type, video_system, channel;
    int x, y;  // expected on the channel (or every channel); set = false for none
    bool set;
  };
  const Row rows[] = {{"tw2864", "2864", 1, 0, -1, -9, 0, true},  {"tw2865", "2865", 2, 1, -1, -1, -2, true},
                      {"tw2866", "2866", 3, 1, 3, 0, -2, true},   {"tw2867", "2867", 4, 1, -1, -1, -2, true},
                      {"nvp1104", "1104", 0, 0, -1, 0, 0, false}, {"tw2864", "2864", 7, 0, -1, 0, 0, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.decoder);
    fit(r.decoder, r.type_text);
    ConsoleCapture con;
    // Done before fchip_input_open on purpose: without an open input the call must report the
    // error, and the window checks below would show a stray offset.
    fchip_position_adjdefault(0, 1, 1);
    EXPECT_TRUE(con.contains("error the fchip_fd not init"));
    fchip_input_open();
    EXPECT_EQ(board::capture_input()->state().group, 0);
    fchip_position_default(r.type, r.video_system, r.channel);
    if (r.type == 7) {
      EXPECT_TRUE(con.contains("same error"));
    }
    const board::CaptureInputState s = board::capture_input()->state();
    for (int c = 0; c < 8; ++c) {
      // Channel -1 moves all eight windows, while the TW2866 row names channel 3 and must leave
      // the other seven unset.
      const bool here = r.set && (r.channel == -1 || r.channel == c);
      EXPECT_EQ(s.window[c].set, here) << c;
      if (here) {
        EXPECT_EQ(s.window[c].x, r.x);
        EXPECT_EQ(s.window[c].y, r.y);
      }
    }
  }
}

// A text on the command line wins over the chip fitted: the four text rows all run on a TW2864 yet
// give types 2, 0, 4 and 3. A text naming two chips, tw2864_2865, yields the TW2865's type.
TEST_F(FchipTest, TypeFromTheCommandLineOrTheProbe) {
  struct Row {
    const char* decoder;
    const char* text;
    int type;
    const char* printed;
  };
  const Row rows[] = {{"tw2864", "tw2864_2865", 2, ""},     {"tw2864", "1114A", 0, "1114A->1104"},
                      {"tw2864", "x2867", 4, ""},           {"tw2864", "2866", 3, ""},
                      {"nvp1104", nullptr, 0, "sys_decoder_type: 1104a"},
                      {"tw2865", nullptr, 1, "sys_decoder_type: 2864"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text ? r.text : "probe");
    // Fitted without a type, so the first sys_decoder_type call below does the choosing and its
    // output falls inside the capture.
    fit(r.decoder, nullptr);
    ConsoleCapture con;
    EXPECT_EQ(sys_decoder_type(r.text), r.type);
    EXPECT_EQ(sys_decoder_type(nullptr), r.type);  // kept
    EXPECT_TRUE(con.contains(r.printed)) << con.text();
  }
}

}  // namespace
