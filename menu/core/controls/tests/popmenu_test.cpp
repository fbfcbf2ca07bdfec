// POPMENU and TOOLTIP: opening at a point and at the screen's edges, the
// keys and the mouse over rows, separators and grayed items, submenus opened
// beside their row, choices passed up to the top menu's owner, closing by
// keys and by the loss of focus, refused item arrays and dead or looping
// submenu handles; the tip's placement.
#include <string>

#include "controls_fixture.h"

namespace kiv::menu::test {
namespace {

constexpr DWORD kTop = WS_POPUP | WS_BORDER | PMS_LEFTBAND;
constexpr DWORD kSub = WS_POPUP | WS_BORDER | PMS_SUBMENU;
constexpr int kRow = 18;  // the box font's 16 + 2

class Popmenu : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    top_ = CreateWindowEx(0, "POPMENU", "TOP", kTop, 0, 0, 150, 5 * kRow + 2 + 4, parent_, 12, nullptr, nullptr);
    sub_ = CreateWindowEx(0, "POPMENU", "SUB", kSub, 0, 0, 120, 2 * kRow + 2 + 4, top_, 13, nullptr, nullptr);
    ASSERT_NE(top_, nullptr);
    ASSERT_NE(sub_, nullptr);
    top_items_[3].submenu = sub_;
    ASSERT_EQ(SendMessage(sub_, PMM_SETITEMS, 2, reinterpret_cast<LPARAM>(sub_items_)), 0);
    ASSERT_EQ(SendMessage(top_, PMM_SETITEMS, 5, reinterpret_cast<LPARAM>(top_items_)), 0);
    pump();
    clear_notes();
  }
  void show_at(int x, int y) {
    SendMessage(top_, PMM_SHOWAT, WPARAM(x), LPARAM(y));
    pump();
  }
  static bool shown(HWND h) { return IsWindowVisible(h) != FALSE; }
  static RECT rect(HWND h) {
    RECT r;
    GetWindowRect(h, &r);
    return r;
  }
  // The middle of row i of a menu on the screen.
  POINT row(HWND menu, int i) const { return at(menu, 60, 1 + i * kRow + kRow / 2); }
  void hover_row(HWND menu, int i) {
    const POINT p = row(menu, i);
    move(p.x - 1, p.y);  // a move even when the pointer stood there
    move(p.x, p.y);
  }
  void click_row(HWND menu, int i) {
    const POINT p = row(menu, i);
    click(p.x, p.y);
  }
  std::vector<Note> choices() const { return notes(parent_); }

  popmenu_item_t top_items_[5] = {
      {100, PMI_COMMAND, PMI_ENABLED, nullptr, "OPEN"}, {0, PMI_SEPARATOR, 0, nullptr, nullptr},
      {102, PMI_COMMAND, PMI_GRAYED, nullptr, "GRAY"},  {103, PMI_SUBMENU, PMI_ENABLED, nullptr, "MORE"},
      {104, PMI_COMMAND, PMI_ENABLED, nullptr, "LAST"},
  };
  popmenu_item_t sub_items_[2] = {
      {200, PMI_COMMAND, PMI_ENABLED, nullptr, "SUB A"},
      {201, PMI_COMMAND, PMI_ENABLED, nullptr, "SUB B"},
  };
  HWND top_ = nullptr, sub_ = nullptr;
};

TEST_F(Popmenu, ShowAtFlipsAtTheScreensEdges) {
  struct Case {
    const char* what;
    int x, y;
    int left, top;
  };
  const int w = 150, h = 5 * kRow + 6;
  const Case cases[] = {
      {"inside", 100, 100, 100, 100},
      {"near the right edge: to the left", kScreenW - 20, 100, kScreenW - 20 - w, 100},
      {"near the bottom: upwards", 100, kScreenH - 20, 100, kScreenH - 20 - h},
      {"near the bottom-right corner: up and to the left", kScreenW - 5, kScreenH - 5, kScreenW - 5 - w,
       kScreenH - 5 - h},
      {"just fitting", kScreenW - w, kScreenH - h, kScreenW - w, kScreenH - h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    hover_row(top_, 0);
    show_at(c.x, c.y);
    const RECT r = rect(top_);
    EXPECT_EQ(r.left, c.left);
    EXPECT_EQ(r.top, c.top);
    EXPECT_EQ(r.right - r.left, w) << "the size is kept";
    EXPECT_TRUE(shown(top_));
    EXPECT_EQ(GetFocus(), top_);
    EXPECT_EQ(popmenu_selected(top_), -1) << "the selection is cleared";
  }
}

TEST_F(Popmenu, KeysSkipSeparatorsAndWrapRound) {
  show_at(100, 100);
  // From no selection: 40 takes the first row, 38 the last.
  const struct {
    int key;
    int selected;
  } steps[] = {{VK_DOWN, 0}, {VK_DOWN, 2}, {VK_DOWN, 3}, {VK_DOWN, 4}, {VK_DOWN, 0},
               {VK_UP, 4},   {VK_UP, 3},   {VK_UP, 2},   {VK_UP, 0},   {VK_UP, 4}};
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(testing::Message() << "step " << i);
    key(top_, steps[i].key);
    EXPECT_EQ(popmenu_selected(top_), steps[i].selected);
    EXPECT_EQ(shown(sub_), steps[i].selected == 3) << "the submenu opens with its row";
  }
  popmenu_hide(top_);
  show_at(100, 100);
  key(top_, VK_UP);
  EXPECT_EQ(popmenu_selected(top_), 4) << "38 with no selection takes the last row";
  // A menu of one command and separators: nothing else qualifies.
  popmenu_item_t one[3] = {{0, PMI_SEPARATOR, 0, nullptr, nullptr},
                           {7, PMI_COMMAND, PMI_ENABLED, nullptr, "ONE"},
                           {0, PMI_SEPARATOR, 0, nullptr, nullptr}};
  SendMessage(top_, PMM_SETITEMS, 3, reinterpret_cast<LPARAM>(one));
  show_at(100, 100);
  key(top_, VK_DOWN);
  EXPECT_EQ(popmenu_selected(top_), 1);
  key(top_, VK_DOWN);
  key(top_, VK_UP);
  EXPECT_EQ(popmenu_selected(top_), 1);
}

TEST_F(Popmenu, OnlyEnabledCommandsAreChosen) {
  show_at(100, 100);
  // Enter on the grayed row, on the submenu row: nothing.
  key(top_, VK_DOWN);
  key(top_, VK_DOWN);
  ASSERT_EQ(popmenu_selected(top_), 2);
  key(top_, VK_RETURN);
  key(top_, VK_DOWN);
  key(top_, VK_RETURN);
  EXPECT_TRUE(choices().empty());
  EXPECT_TRUE(shown(top_));
  // Clicks on the grayed row, the separator, the band, the top line: nothing.
  click_row(top_, 2);
  click_row(top_, 1);
  POINT band = at(top_, 8, 1 + kRow / 2);
  click(band.x, band.y);
  POINT line = at(top_, 60, 0);
  click(line.x, line.y);
  EXPECT_TRUE(choices().empty());
  EXPECT_TRUE(shown(top_));
  // A row of another state (3) is drawn normally but not chosen.
  top_items_[4].state = 3;
  click_row(top_, 4);
  EXPECT_TRUE(choices().empty());
  // An enabled command by Enter: hidden, then told.
  top_items_[4].state = PMI_ENABLED;
  hover_row(top_, 4);
  EXPECT_EQ(popmenu_selected(top_), 4);
  key(top_, VK_RETURN);
  EXPECT_EQ(choices(), (std::vector<Note>{{PMN_SELECT, 104}}));
  EXPECT_FALSE(shown(top_));
  const std::vector<Logged> got = H().of(parent_, WM_COMMAND);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(reinterpret_cast<HWND>(got[0].lParam), top_);
  // And by a click.
  clear_notes();
  show_at(100, 100);
  click_row(top_, 0);
  EXPECT_EQ(choices(), (std::vector<Note>{{PMN_SELECT, 100}}));
  EXPECT_FALSE(shown(top_));
}

TEST_F(Popmenu, MouseOpensTheSubmenuBesideItsRow) {
  show_at(100, 100);
  hover_row(top_, 3);
  EXPECT_EQ(popmenu_selected(top_), 3);
  ASSERT_TRUE(shown(sub_));
  RECT t = rect(top_), s = rect(sub_);
  EXPECT_EQ(s.left, t.right);
  EXPECT_EQ(s.top, t.top + 1 + 3 * kRow);
  EXPECT_EQ(GetFocus(), top_) << "the submenu opens without the focus";
  // Another row of the top menu closes it.
  hover_row(top_, 4);
  EXPECT_FALSE(shown(sub_));
  // Over the submenu's rows; a click there reaches the top menu's owner.
  hover_row(top_, 3);
  ASSERT_TRUE(shown(sub_));
  EXPECT_EQ(popmenu_selected(sub_), -1) << "its selection cleared on opening";
  click_row(sub_, 1);
  EXPECT_EQ(choices(), (std::vector<Note>{{PMN_SELECT, 201}}));
  EXPECT_FALSE(shown(sub_));
  EXPECT_FALSE(shown(top_));
  const std::vector<Logged> got = H().of(parent_, WM_COMMAND);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(reinterpret_cast<HWND>(got[0].lParam), top_) << "passed on by the top menu";
}

TEST_F(Popmenu, SubmenuPlacementAtTheScreensEdges) {
  struct Case {
    const char* what;
    int x, y;
    bool left_of_menu;
    int top;  // -1: beside the row; -2: above the row's top; else the screen y
  };
  const int sub_h = 2 * kRow + 6;
  const Case cases[] = {
      {"room right and below", 100, 100, false, -1},
      {"the menu's own width passes the right edge", kScreenW - 250, 100, true, -1},
      {"the submenu passes the bottom", 100, kScreenH - 5 * kRow - 6, false, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show_at(c.x, c.y);
    hover_row(top_, 3);
    ASSERT_TRUE(shown(sub_));
    const RECT t = rect(top_), s = rect(sub_);
    EXPECT_EQ(s.left, c.left_of_menu ? t.left - 120 : t.right);
    const int row_y = t.top + 1 + 3 * kRow;
    EXPECT_EQ(s.top, c.top == -1 ? row_y : row_y - sub_h);
    popmenu_hide(top_);
  }
  // A submenu taller than the room above and below is centred.
  SetWindowPos(sub_, nullptr, 0, 0, 120, kScreenH - 40, SWP_NOMOVE | SWP_NOZORDER);
  show_at(100, 100);
  hover_row(top_, 3);
  EXPECT_EQ(rect(sub_).top, 20);
}

TEST_F(Popmenu, KeysHandOverToTheSubmenuAndBack) {
  show_at(100, 100);
  for (int i = 0; i < 3; ++i) key(top_, VK_DOWN);
  ASSERT_EQ(popmenu_selected(top_), 3);
  key(top_, VK_RIGHT);
  EXPECT_TRUE(shown(sub_));
  EXPECT_EQ(MwGetWindowFlags(top_) & PMST_SUBACTIVE, PMST_SUBACTIVE);
  EXPECT_EQ(popmenu_selected(sub_), 0);
  key(top_, VK_DOWN);  // handed to the submenu
  EXPECT_EQ(popmenu_selected(sub_), 1);
  EXPECT_EQ(popmenu_selected(top_), 3);
  // 37 in the submenu hides only it; the keys come back to the top menu.
  key(top_, VK_LEFT);
  EXPECT_FALSE(shown(sub_));
  EXPECT_TRUE(shown(top_));
  EXPECT_EQ(MwGetWindowFlags(top_) & PMST_SUBACTIVE, 0u);
  key(top_, VK_DOWN);
  EXPECT_EQ(popmenu_selected(top_), 4);
  // Back in, and Enter chooses in the submenu: both hide, the owner hears.
  key(top_, VK_UP);
  key(top_, VK_RIGHT);
  key(top_, VK_DOWN);
  key(top_, VK_RETURN);
  EXPECT_EQ(choices(), (std::vector<Note>{{PMN_SELECT, 201}}));
  EXPECT_FALSE(shown(sub_));
  EXPECT_FALSE(shown(top_));
  EXPECT_EQ(MwGetWindowFlags(top_) & PMST_SUBACTIVE, 0u);
  // Key 3 with the submenu active hides both.
  show_at(100, 100);
  hover_row(top_, 3);
  key(top_, VK_RIGHT);
  ASSERT_TRUE(shown(sub_));
  key(top_, VK_CANCEL);
  EXPECT_FALSE(shown(sub_));
  EXPECT_FALSE(shown(top_));
  // 37 in a top menu with an open (not active) submenu hides the submenu.
  show_at(100, 100);
  hover_row(top_, 3);
  ASSERT_TRUE(shown(sub_));
  key(top_, VK_LEFT);
  EXPECT_FALSE(shown(sub_));
  EXPECT_TRUE(shown(top_));
  // 39 on a grayed submenu row opens nothing.
  top_items_[3].state = PMI_GRAYED;
  show_at(100, 100);
  hover_row(top_, 3);
  key(top_, VK_RIGHT);
  EXPECT_FALSE(shown(sub_));
  EXPECT_EQ(MwGetWindowFlags(top_) & PMST_SUBACTIVE, 0u);
}

TEST_F(Popmenu, MovingTheMouseAwayGivesTheKeysBack) {
  show_at(100, 100);
  hover_row(top_, 3);
  key(top_, VK_RIGHT);
  ASSERT_EQ(MwGetWindowFlags(top_) & PMST_SUBACTIVE, PMST_SUBACTIVE);
  hover_row(top_, 0);  // the submenu closes with its row
  EXPECT_FALSE(shown(sub_));
  key(top_, VK_DOWN);
  EXPECT_EQ(popmenu_selected(top_), 2) << "the keys work on the top menu again";
}

TEST_F(Popmenu, LosingTheFocusHidesTheChain) {
  show_at(100, 100);
  hover_row(top_, 3);
  ASSERT_TRUE(shown(sub_));
  SetFocus(parent_);
  pump();
  EXPECT_FALSE(shown(sub_));
  EXPECT_FALSE(shown(top_));
  EXPECT_TRUE(choices().empty());
}

TEST_F(Popmenu, ItemArraysAndCounts) {
  EXPECT_EQ(SendMessage(top_, PMM_GETCOUNT, 0, 0), 5);
  int32_t n = -1;
  const popmenu_item_t* p = nullptr;
  EXPECT_EQ(SendMessage(top_, PMM_GETITEMS, reinterpret_cast<WPARAM>(&n), reinterpret_cast<LPARAM>(&p)), 0);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(p, top_items_);
  EXPECT_EQ(SendMessage(top_, PMM_GETITEMS, 0, 0), 0) << "null pointers are skipped";
  // Refused: a negative count, a count without an array.
  EXPECT_EQ(SendMessage(top_, PMM_SETITEMS, WPARAM(-1), reinterpret_cast<LPARAM>(top_items_)), -1);
  EXPECT_EQ(SendMessage(top_, PMM_SETITEMS, 3, 0), -1);
  EXPECT_EQ(SendMessage(top_, PMM_GETCOUNT, 0, 0), 5) << "the old items stay";
  // An empty menu opens, and no key or click does anything in it.
  EXPECT_EQ(SendMessage(top_, PMM_SETITEMS, 0, 0), 0);
  show_at(100, 100);
  for (int k : {VK_DOWN, VK_UP, VK_RIGHT, VK_RETURN, VK_LEFT}) key(top_, k);
  click_row(top_, 0);
  EXPECT_EQ(popmenu_selected(top_), -1);
  EXPECT_TRUE(choices().empty());
  // A fresh menu has no items.
  HWND fresh = CreateWindowEx(0, "POPMENU", "", kTop, 0, 0, 100, 50, parent_, 20, nullptr, nullptr);
  EXPECT_EQ(SendMessage(fresh, PMM_GETCOUNT, 0, 0), 0);
}

TEST_F(Popmenu, DeadAndLoopingSubmenusAreSkipped) {
  // A submenu destroyed under its item: nothing opens, keys and hiding go on.
  DestroyWindow(sub_);
  show_at(100, 100);
  hover_row(top_, 3);
  key(top_, VK_RIGHT);
  EXPECT_EQ(MwGetWindowFlags(top_) & PMST_SUBACTIVE, 0u);
  key(top_, VK_CANCEL);
  EXPECT_FALSE(shown(top_));
  // Two menus that name each other, and one that names itself.
  HWND a = CreateWindowEx(0, "POPMENU", "", kTop, 0, 0, 100, 2 * kRow + 6, parent_, 30, nullptr, nullptr);
  HWND b = CreateWindowEx(0, "POPMENU", "", kSub, 0, 0, 100, 2 * kRow + 6, a, 31, nullptr, nullptr);
  popmenu_item_t ai[2] = {{1, PMI_SUBMENU, PMI_ENABLED, b, "TO B"}, {2, PMI_SUBMENU, PMI_ENABLED, a, "SELF"}};
  popmenu_item_t bi[1] = {{3, PMI_SUBMENU, PMI_ENABLED, a, "TO A"}};
  SendMessage(a, PMM_SETITEMS, 2, reinterpret_cast<LPARAM>(ai));
  SendMessage(b, PMM_SETITEMS, 1, reinterpret_cast<LPARAM>(bi));
  SendMessage(a, PMM_SHOWAT, 100, 100);
  pump();
  key(a, VK_DOWN);
  key(a, VK_RIGHT);  // into b, whose row names a
  key(a, VK_RIGHT);  // b's row: a is shown already; the keys loop back, bounded
  key(a, VK_DOWN);
  key(a, VK_CANCEL);
  EXPECT_FALSE(shown(a));
  EXPECT_FALSE(shown(b));
  SendMessage(a, PMM_SHOWAT, 100, 100);
  pump();
  key(a, VK_UP);
  EXPECT_EQ(popmenu_selected(a), 1);
  key(a, VK_RIGHT);
  EXPECT_EQ(MwGetWindowFlags(a) & PMST_SUBACTIVE, 0u) << "a menu is not its own submenu";
  // A WM_COMMAND from a window that is no submenu is not passed on.
  clear_notes();
  SendMessage(a, WM_COMMAND, MAKEWPARAM(5, PMN_SELECT), reinterpret_cast<LPARAM>(parent_));
  EXPECT_TRUE(choices().empty());
  EXPECT_TRUE(shown(a));
}

TEST_F(Popmenu, RowsLookByState) {
  show_at(100, 100);
  hover_row(top_, 3);
  pump();
  const RECT t = rect(top_);
  auto pix = [&](HWND h, int x, int y) {
    POINT p = at(h, x, y);
    return int(px(p.x, p.y));
  };
  (void)t;
  EXPECT_EQ(pix(top_, -1, 5), 6) << "frame: stock brush 1";
  EXPECT_EQ(pix(top_, 5, 10), 1) << "left band: stock brush 3";
  EXPECT_EQ(pix(top_, 17, 10), 4) << "face right of the band";
  EXPECT_EQ(pix(top_, 30, 1 + kRow + kRow / 2), 6) << "separator strip";
  EXPECT_EQ(pix(top_, 30, 1 + kRow + 2), 4) << "beside the separator";
  // Box font: a filled box in each cell but the first pixel column.
  EXPECT_EQ(pix(top_, 18 + 4, 1 + 0 * kRow + 8), 5) << "normal text: system colour 9";
  EXPECT_EQ(pix(top_, 18 + 4, 1 + 2 * kRow + 8), 6) << "grayed text: system colour 17";
  EXPECT_EQ(pix(top_, 146 - 2, 1 + 3 * kRow + 2), 1) << "selected row: stock brush 3";
  EXPECT_EQ(pix(top_, 146 - 8, 1 + 3 * kRow + 6 + 3), 4) << "the selected arrow";
  EXPECT_EQ(pix(top_, 146 - 8, 1 + 3 * kRow + 6 + 3 - 3), 1) << "beside the arrow";
  EXPECT_EQ(pix(top_, 146 - 2, 1 + 4 * kRow + 2), 4) << "unselected row";
  EXPECT_EQ(pix(sub_, 1, 10), 4) << "a submenu without band";
  // The selection moved back: the old row is plain again, the arrow normal.
  hover_row(top_, 4);
  EXPECT_EQ(pix(top_, 146 - 2, 1 + 3 * kRow + 2), 4);
  EXPECT_EQ(pix(top_, 146 - 8, 1 + 3 * kRow + 6 + 3), 5);
  EXPECT_EQ(pix(top_, 146 - 2, 1 + 4 * kRow + 2), 1);
}

// ---- TOOLTIP --------------------------------------------------------------------------------

class Tooltip : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    tip_ = make("TOOLTIP", "", WS_CHILD, 0, 0, 10, 10, 40);
    ASSERT_NE(tip_, nullptr);
  }
  void show(const char* text, int x, int y) {
    SendMessage(tip_, TTM_SHOWTEXT, reinterpret_cast<WPARAM>(text), MAKELPARAM(x, y));
    pump();
  }
  RECT placed() const {
    RECT r;
    GetWindowRect(tip_, &r);
    return RECT{r.left - kParentX, r.top - kParentY, r.right - kParentX, r.bottom - kParentY};
  }
  HWND tip_ = nullptr;
};

TEST_F(Tooltip, PlacedAboveThePointAndInsideTheParent) {
  struct Case {
    const char* what;
    int x, y;
    RECT want;  // parent client coordinates; "PLAY" is 32 x 16 in the box font
  };
  const Case cases[] = {
      {"above the point", 100, 200, {100, 182, 136, 198}},
      {"near the top: at 0", 100, 10, {100, 0, 136, 16}},
      {"near the right edge: ends 2 pixels inside", 580, 200, {600 - 36 - 2, 182, 600 - 2, 198}},
      {"reaching the edge exactly", 600 - 36, 200, {600 - 36 - 2, 182, 600 - 2, 198}},
      {"a negative point", -20, -20, {-20, 0, 16, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    show("PLAY", c.x, c.y);
    ASSERT_TRUE(IsWindowVisible(tip_));
    const RECT r = placed();
    EXPECT_EQ(r.left, c.want.left);
    EXPECT_EQ(r.top, c.want.top);
    EXPECT_EQ(r.right, c.want.right);
    EXPECT_EQ(r.bottom, c.want.bottom);
  }
  char text[16];
  GetWindowText(tip_, text, sizeof text);
  EXPECT_STREQ(text, "PLAY");
  // The looks: background stock brush 0, text system colour 8 from x = 2.
  const POINT o{kParentX + 100, kParentY + 182};
  show("PLAY", 100, 200);
  EXPECT_EQ(px(o.x + 1, o.y + 5), 5);
  EXPECT_EQ(px(o.x + 4, o.y + 5), 4);
  EXPECT_EQ(px(o.x + 35, o.y + 5), 5);
}

TEST_F(Tooltip, NullTextOnlyHides) {
  show("PLAY", 100, 200);
  const RECT before = placed();
  show(nullptr, 300, 300);
  EXPECT_FALSE(IsWindowVisible(tip_));
  EXPECT_EQ(placed().left, before.left) << "not moved";
  char text[16];
  GetWindowText(tip_, text, sizeof text);
  EXPECT_STREQ(text, "PLAY") << "the text is kept";
  // What was under it is painted again.
  EXPECT_EQ(px(kParentX + 104, kParentY + 187), 4);
}

}  // namespace
}  // namespace kiv::menu::test
