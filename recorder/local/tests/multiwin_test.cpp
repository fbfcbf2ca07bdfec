// The multi-window display module against the board's display drivers: the
// window rectangles of every screen and split, the layout at start as the
// drivers were given it, commands that are refused before they change
// anything, decoder slots whose set-up failed, and the pending apply.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/console.h"
#include "base/temp_root.h"
#include "board/board.h"
#include "board/devices.h"
#include "board/display.h"
#include "core/config_store.h"
#include "core/router.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "core/sysvars.h"
#include "local/multiwin.h"

using namespace kiv;
using namespace kiv::local;
using proto::wm_cmd_t;

namespace {

wm_cmd_t cmd(uint32_t command, std::initializer_list<int64_t> p = {}) {
  wm_cmd_t c;
  c.command = command;
  size_t i = 0;
  for (int64_t v : p) c.p[i++] = uint32_t(v);
  return c;
}

struct CellCase {
  int w, h, split, cell;
  WinRect want;
};

TEST(WinRectTest, CellsOfEverySplitOnEveryScreen) {
  const CellCase cases[] = {
      // The table of cells (x0, width, height) at cell 0, and the next cell's x.
      {720, 576, 0, 0, {2, 0, 718, 576}},    {720, 576, 1, 1, {362, 0, 358, 288}},
      {720, 576, 3, 0, {2, 0, 238, 192}},    {720, 576, 4, 0, {2, 0, 178, 144}},
      {720, 576, 5, 0, {2, 0, 118, 96}},     {720, 480, 1, 0, {2, 0, 358, 240}},
      {720, 480, 3, 4, {242, 160, 238, 160}}, {800, 600, 3, 0, {2, 0, 264, 200}},
      {800, 600, 4, 0, {2, 0, 198, 150}},    {800, 600, 5, 0, {0, 0, 130, 100}},
      {800, 600, 0, 0, {2, 0, 798, 600}},    {1024, 768, 0, 0, {2, 0, 1022, 768}},
      {1024, 768, 1, 0, {2, 0, 510, 384}},   {1024, 768, 3, 0, {0, 0, 340, 256}},
      {1024, 768, 3, 7, {342, 512, 340, 256}}, {1024, 768, 4, 0, {2, 0, 254, 192}},
      {1024, 768, 5, 0, {0, 0, 168, 128}},
      // Split 2: the large window, the right column, the bottom row.
      {1024, 768, 2, 0, {2, 0, 766, 576}},   {1024, 768, 2, 1, {770, 0, 254, 192}},
      {1024, 768, 2, 3, {770, 384, 254, 192}}, {1024, 768, 2, 4, {2, 576, 254, 192}},
      {1024, 768, 2, 7, {770, 576, 254, 192}},
  };
  for (const CellCase& c : cases) {
    const WinRect r = win_rect({0, 0, c.w, c.h}, c.split, c.cell);
    EXPECT_EQ(r.x, c.want.x) << c.w << "x" << c.h << " split " << c.split << " cell " << c.cell;
    EXPECT_EQ(r.y, c.want.y) << c.w << "x" << c.h << " split " << c.split << " cell " << c.cell;
    EXPECT_EQ(r.w, c.want.w) << c.w << "x" << c.h << " split " << c.split << " cell " << c.cell;
    EXPECT_EQ(r.h, c.want.h) << c.w << "x" << c.h << " split " << c.split << " cell " << c.cell;
  }
  EXPECT_EQ(wm_page_first(3, 1), 7);
  EXPECT_EQ(wm_page_first(3, 3), 23);
  EXPECT_EQ(wm_page_first(1, 2), 8);
}

class MultiwinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    board::set_power_handler([](board::Power, const char*) {});
    ASSERT_EQ(board::board_start(), 0);
    ASSERT_EQ(core::config_init("config8.txt"), 0);
    core::sys_out_vga = 1;
    core::sysVideoFormat = 0;
    ASSERT_EQ(multiwin_layout_start(), 0);
  }
  void TearDown() override {
    multiwin_module_stop();
    board::board_stop();
    board::set_power_handler(nullptr);
  }
  TempRoot root_;
};

TEST_F(MultiwinTest, StartShowsSplit3OnTheLcdAndApplies) {
  const board::DisplayState s = board::display_state();
  EXPECT_TRUE(s.lcd_committed);
  EXPECT_EQ(s.output, 2u);
  EXPECT_EQ(s.width, 1024);
  EXPECT_EQ(s.height, 768);
  EXPECT_EQ(s.plane_selectors, 0xdu);  // selectors 0, 2 and 3
  EXPECT_NE(s.planes[0], 0u);
  for (int w = 0; w < 8; ++w) {
    const int ch = wm_layout().live_channel[w];
    ASSERT_LT(ch, 8);
    const board::DispWindow& d = s.live[ch];
    EXPECT_TRUE(d.shown) << "window " << w;
    EXPECT_FALSE(s.live_pending[ch]);
    EXPECT_EQ(d.x, (w % 3) * 342);
    EXPECT_EQ(d.y, (w / 3) * 256);
    EXPECT_EQ(d.w, 340);
    EXPECT_EQ(d.h, 256);
    EXPECT_EQ(d.src_w, 352);
    EXPECT_EQ(d.src_h, 288);
  }
}

TEST_F(MultiwinTest, BadCommandsAnswerMinusOneAndChangeNothing) {
  const wm_cmd_t bad[] = {
      cmd(2, {6, 0}),                // split out of range
      cmd(2, {3, 4}),                // page beyond the split's pages
      cmd(2, {1, 8}),                // quad has pages 0-7
      cmd(3, {0, 32}),               // window 32
      cmd(4, {1, 8}),                // channel 8
      cmd(4, {1, -1}),               // playback of no channel
      cmd(8, {0, 0, 0, 768}),        // empty rectangle
      cmd(8, {100, 0, 1000, 768}),   // beyond 1024 x 768
      cmd(8, {8, 0, 0x7FFFFFFF, 768}),   // x + width overflows
      cmd(8, {0, 8, 1024, 0x7FFFFFFF}),  // y + height overflows
      cmd(8, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}),
      cmd(8, {1024, 0, 1, 768}),         // x off the screen
      cmd(1, {0, 3, 8, 0, 0x7FFFFFFF, 768}),  // the mode switch's rectangle the same
      cmd(8, {0, 0, 1, 1}),              // too small for any live window
      cmd(8, {0, 0, 105, 96}),           // the 32-window split's windows 14 wide
      cmd(8, {0, 0, 106, 95}),           // ... and 15 high
      cmd(8, {900, 0, 124, 768}),        // windows laid right of the rectangle's width: none left
      cmd(1, {0, 3, 0, 0, 1, 1}),        // the mode switch's rectangle the same
      cmd(2, {3, 0x80000000}),       // a page that is negative as a signed number
      cmd(1, {0, 7, 0, 0, 720, 576}),  // playback split 7
      cmd(1, {0, 1, 0, 0, -5, 576}),   // negative width
      cmd(9, {8, 1}),                // playback window 8
      cmd(11, {9, 1}),               // channel 9
      cmd(20, {8}),                  // slot 8
      cmd(21, {0, 5, 25, 1}),        // picture size code 5
      cmd(22, {-1, 1}),
      cmd(25, {12, 0}),
  };
  const WmLayoutView before = wm_layout();
  const board::DisplayState dbefore = board::display_state();
  for (const wm_cmd_t& c : bad) {
    EXPECT_EQ(wm_command_proc(c), -1) << "command " << c.command << " p1 " << int(c.p[0]);
    const WmLayoutView after = wm_layout();
    EXPECT_EQ(after.live_split, before.live_split);
    EXPECT_EQ(after.live_page, before.live_page);
    EXPECT_EQ(after.screen.w, before.screen.w);
    EXPECT_EQ(after.mode_normal, before.mode_normal);
    EXPECT_EQ(0, std::memcmp(after.live_channel, before.live_channel, sizeof before.live_channel));
    EXPECT_EQ(board::display_state().applies, dbefore.applies) << "command " << c.command;
  }
  // A channel no live window shows has no attribute word.
  EXPECT_EQ(wm_command_proc(cmd(11, {-1, 1})), -1);
  EXPECT_EQ(wm_command_proc(cmd(11, {2, 77})), 0);
}

TEST_F(MultiwinTest, TheSmallestScreenThatHoldsEveryLayoutsWindows) {
  // 106 x 96: the 32-window split's windows are 16 x 16.
  ASSERT_EQ(wm_command_proc(cmd(8, {0, 0, 106, 96})), 0);
  const WmLayoutView v = wm_layout();
  EXPECT_EQ(v.screen.w, 106);
  EXPECT_EQ(v.screen.h, 96);
  const board::DisplayState s = board::display_state();
  for (int w = 0; w < 8; ++w) {
    const board::DispWindow& d = s.live[v.live_channel[w]];
    EXPECT_TRUE(d.shown) << "window " << w;
    EXPECT_EQ(d.x, (w % 3) * 36);
    EXPECT_EQ(d.y, (w / 3) * 32);
    EXPECT_EQ(d.w, 34);
    EXPECT_EQ(d.h, 32);
  }
  // The whole screen again.
  ASSERT_EQ(wm_command_proc(cmd(8, {0, 0, 1024, 768})), 0);
  EXPECT_EQ(board::display_state().live[v.live_channel[0]].w, 340);
}

TEST_F(MultiwinTest, SlotWhoseSetUpFailedAnswersMinusOne) {
  ASSERT_EQ(wm_command_proc(cmd(1, {0, 1, 0, 0, 1024, 768})), 0);  // playback mode
  board::fault_inject("/dev/dvr_dec", board::Op::Ioctl, EIO);
  EXPECT_LT(wm_command_proc(cmd(20, {2, 352, 288, 25})), 0);
  EXPECT_EQ(multiwin_dec_slot(2).fd, -1);
  EXPECT_EQ(wm_command_proc(cmd(21, {2, 1, 25, 1})), -1);
  EXPECT_EQ(wm_command_proc(cmd(25, {2, 0})), -1);
  // Another slot sets up, starts unapplied, and the next command of
  // another kind applies it first.
  ASSERT_EQ(wm_command_proc(cmd(20, {0, 352, 288, 25})), 0);
  EXPECT_GE(multiwin_dec_slot(0).fd, 0);
  EXPECT_GT(multiwin_dec_slot(0).window_bytes, 0u);
  ASSERT_EQ(wm_command_proc(cmd(21, {0, 1, 25, 0})), 0);
  EXPECT_EQ(wm_layout().pending_apply, 21u);
  EXPECT_TRUE(board::display_state().dec_pending[0]);
  EXPECT_FALSE(board::display_state().dec[0].started);
  ConsoleCapture con;
  ASSERT_EQ(wm_command_proc(cmd(9, {0, 1})), 0);
  EXPECT_NE(con.text().find("dddddddddddo_apply before cmd = 9"), std::string::npos);
  EXPECT_EQ(wm_layout().pending_apply, 0u);
  const board::DecSlotDisplay d = board::display_state().dec[0];
  EXPECT_TRUE(d.started);
  EXPECT_TRUE(d.visible);
  EXPECT_EQ(d.w, 510);  // the first window of the quad
  EXPECT_EQ(d.src_w, 352);
  EXPECT_EQ(d.src_h, 288);
}

// The playback engine's requests over the socket pair, answered one u32
// each by the module's thread.
TEST(MultiwinModuleTest, EngineRequestsAreAnsweredOnTheSocketPair) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  board::set_power_handler([](board::Power, const char*) {});
  ASSERT_EQ(board::board_start(), 0);
  ASSERT_EQ(core::config_init("config8.txt"), 0);
  core::sys_out_vga = 1;
  core::sysVideoFormat = 0;
  core::Router router;
  ASSERT_EQ(router.start(), 0);
  ASSERT_EQ(multiwin_module_init(), 0);
  const int fd = multiwin_engine_fd();
  ASSERT_GE(fd, 0);
  auto ask = [fd](const wm_cmd_t& c) {
    uint8_t out[wm_cmd_t::kSize];
    proto::wm_cmd_encode(c, out);
    EXPECT_EQ(net::writen(fd, out, sizeof out), ssize_t(sizeof out));
    uint8_t answer[4];
    EXPECT_EQ(net::readn(fd, answer, sizeof answer), ssize_t(sizeof answer));
    return int32_t(proto::get_le32(answer));
  };
  EXPECT_EQ(ask(cmd(11, {2, 5})), 0);
  EXPECT_EQ(ask(cmd(11, {-1, 5})), -1);
  EXPECT_EQ(ask(cmd(2, {1, 0})), 0);
  const board::DisplayState s = board::display_state();
  EXPECT_TRUE(s.live[0].shown);
  EXPECT_EQ(s.live[0].w, 510);
  EXPECT_FALSE(s.live[4].shown);  // off the quad's first page
  EXPECT_EQ(ask(cmd(20, {9})), -1);
  multiwin_module_stop();
  router.stop();
  board::board_stop();
  board::set_power_handler(nullptr);
}

}  // namespace
