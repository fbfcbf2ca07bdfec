// The main dialog's areas, the tool strip's cells and exit corner, the
// settings dialog's rows and the exit question's controls.
#include <gtest/gtest.h>

#include "ui/layout.h"

using namespace kiv::viewer;
using kiv::mobile::RECT;

TEST(MainLayoutTest, AreasFollowTheScreen) {
  // QVGA: 240 wide, client 294 high under the 26-pixel task bar.
  MainLayout q = ComputeMainLayout(240, 294, false);
  EXPECT_EQ(q.banner, (RECT{0, 0, 240, 54}));
  EXPECT_EQ(q.video_area, (RECT{0, 54, 240, 268}));
  EXPECT_EQ(q.video_window, (RECT{1, 54, 239, 250}));
  EXPECT_EQ(q.bottom_area, (RECT{0, 268, 240, 294}));
  EXPECT_EQ(q.strip, (RECT{10, 271, 230, 291}));
  // c = 27, e = 40.
  EXPECT_EQ(q.channel_label, (RECT{2, 27, 45, 45}));
  EXPECT_EQ(q.channel_list, (RECT{45, 27, 127, 260}));
  EXPECT_EQ(q.connect, (RECT{130, 27, 185, 45}));
  EXPECT_EQ(q.settings, (RECT{188, 27, 238, 45}));
  EXPECT_EQ(q.status, (RECT{0, 250, 240, 266}));

  MainLayout v = ComputeMainLayout(480, 588, true);
  EXPECT_EQ(v.banner, (RECT{0, 0, 480, 108}));
  EXPECT_EQ(v.video_area, (RECT{0, 108, 480, 536}));
  EXPECT_EQ(v.video_window, (RECT{1, 108, 479, 506}));
  EXPECT_EQ(v.bottom_area, (RECT{0, 536, 480, 588}));
  EXPECT_EQ(v.strip, (RECT{20, 542, 460, 582}));
  EXPECT_EQ(v.status, (RECT{0, 506, 480, 534}));
  // A width whose banner height is not whole: truncated.
  EXPECT_EQ(ComputeMainLayout(241, 294, false).banner.bottom, 54);
  EXPECT_EQ(ComputeMainLayout(250, 294, false).banner.bottom, 56);
}

TEST(MainLayoutTest, ToolStripCellsAndExitCorner) {
  MainLayout q = ComputeMainLayout(240, 294, false);
  const int top = q.strip.top, bottom = q.strip.bottom, left = q.strip.left;
  struct Case {
    int x, y, id;
  } cases[] = {
      {left, top, 123},         {left + 20, top, 123},       {left + 21, top, 124},
      {left + 40, bottom, 124}, {left + 41, bottom, 125},    {left + 199, top + 5, 132},
      {left + 200, top + 5, 132}, {left + 201, top + 5, 133}, {left + 220, top + 5, 133},
      {left + 221, top + 5, 0}, {left - 1, top + 5, 0},      {left + 5, top - 1, 0},
      {left + 5, bottom + 1, 0},
      // Exit corner: y 2..27, x 210..238.
      {210, 2, 200},            {238, 27, 200},              {209, 10, 0},
      {239, 10, 0},             {220, 1, 0},                 {220, 28, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    RECT cell;
    EXPECT_EQ(HitTestToolStrip(q, c.x, c.y, &cell), c.id);
    if (c.id >= 123 && c.id <= 133) {
      EXPECT_EQ(cell.left, left + (c.id - 123) * 20);
      EXPECT_EQ(cell.right, cell.left + 20);
      EXPECT_EQ(cell.top, top);
      EXPECT_EQ(cell.bottom, bottom);
    }
  }
  EXPECT_TRUE(InPtzPart(q, left + 200, top));
  EXPECT_FALSE(InPtzPart(q, left + 201, top));
  EXPECT_FALSE(InPtzPart(q, left + 5, top - 1));

  MainLayout v = ComputeMainLayout(480, 588, true);
  EXPECT_EQ(HitTestToolStrip(v, 20 + 40, 560), 123);
  EXPECT_EQ(HitTestToolStrip(v, 20 + 41, 560), 124);
  EXPECT_EQ(HitTestToolStrip(v, 20 + 401, 560), 133);
  EXPECT_EQ(HitTestToolStrip(v, 420, 54), 200);
  EXPECT_EQ(HitTestToolStrip(v, 476, 54), 200);
  EXPECT_EQ(HitTestToolStrip(v, 477, 54), 0);
  EXPECT_EQ(HitTestToolStrip(v, 419, 54), 0);
  EXPECT_TRUE(InPtzPart(v, 420, 582));
  EXPECT_FALSE(InPtzPart(v, 421, 582));
}

TEST(SettingsLayoutTest, RowsOfTheDialog) {
  // 240 x 242 client (a 268-pixel frame under a 26-pixel caption): H = 24,
  // E = 21, T = 8; X = 96 (English) or 84 (Chinese).
  SettingsMetrics m{RECT{0, 0, 240, 242}, 240, 26, 1, false};
  EXPECT_EQ(ComputeControlRect(1050, m), (RECT{104, 16, 216, 128}));
  EXPECT_EQ(ComputeControlRect(1052, m), (RECT{104, 58, 216, 79}));
  EXPECT_EQ(ComputeControlRect(1057, m), (RECT{104, 163, 147, 184}));
  EXPECT_EQ(ComputeControlRect(1060, m), (RECT{152, 163, 240, 179}));
  EXPECT_EQ(ComputeControlRect(1070, m), (RECT{0, 16, 88, 32}));
  EXPECT_EQ(ComputeControlRect(1077, m), (RECT{0, 163, 88, 179}));
  EXPECT_EQ(ComputeControlRect(1078, m), (RECT{0, 205, 240, 221}));  // 3X would pass the edge
  EXPECT_EQ(ComputeControlRect(1061, m), (RECT{24, 184, 96, 205}));
  EXPECT_EQ(ComputeControlRect(1062, m), (RECT{144, 184, 216, 205}));
  EXPECT_EQ(ComputeControlRect(1099, m), RECT{});
  m.chinese = true;
  EXPECT_EQ(ComputeControlRect(1050, m).left, 92);
  EXPECT_EQ(ComputeControlRect(1070, m).right, 76);
}

TEST(MessageLayoutTest, QuestionAndButtons) {
  // 240 x 320: a dialog of 120 x 106 for the controls.
  EXPECT_EQ(MessageControlRect(2000, 120, 106), (RECT{0, 26, 120, 47}));
  EXPECT_EQ(MessageControlRect(2001, 120, 106), (RECT{10, 61, 55, 84}));
  EXPECT_EQ(MessageControlRect(2002, 120, 106), (RECT{65, 61, 110, 84}));
}

// Half the screen unless a word would be cut: "Cancel" (48 pixels) needs a
// 52-pixel button, which a QVGA half (120) does not give.
TEST(MessageLayoutTest, TheWidthMakesRoomForTheWords) {
  EXPECT_EQ(MessageDialogWidth(240, 96, 48), 138);
  EXPECT_EQ(MessageDialogWidth(480, 96, 48), 240);
  EXPECT_EQ(MessageDialogWidth(240, 80, 32), 120);  // Chinese
  EXPECT_EQ(MessageDialogWidth(240, 400, 48), 240) << "never wider than the screen";
  const int w = MessageDialogWidth(240, 96, 48);
  const RECT cancel = MessageControlRect(2002, w, 106);
  EXPECT_GE(cancel.right - cancel.left - 4, 48);
}
