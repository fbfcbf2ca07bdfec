// The live view on the window system's test devices: the layout tables and
// cells of every screen kind, hit-testing and movement, the grid as painted,
// the keys, characters and mouse of the main window with the multi-window
// commands they send on the link (a socket pair plays the recorder), the
// wheel's PTZ steps, and the headers handed to the current dialog or the
// command dispatch.
#include "menu/core/live/tests/live_fixture.h"

// ---- The tables and cells ---------------------------------------------------------------------

TEST(LiveTables, TellingRowsOfTheNtscCentredTable) {
  const live_layout_t& t = live_layout_table(ScreenKind::Ntsc, 1);
  struct Row {
    const char* what;
    const live_cell_t& cell;
    std::vector<int> title, rec, alarm;
  } rows[] = {
      {"full 0", t.full[0], {64, 20}, {64, 40}, {100, 40}},       {"quad 0", t.quad[0], {348, 214}, {324, 190}, {288, 190}},
      {"quad 1", t.quad[1], {372, 214}, {372, 190}, {408, 190}},   {"quad 2", t.quad[2], {348, 250}, {324, 270}, {288, 270}},
      {"quad 3", t.quad[3], {372, 250}, {372, 270}, {408, 270}},   {"eight 0", t.eight[0], {528, 334}, {504, 310}, {468, 310}},
      {"eight 1", t.eight[1], {552, 94}, {552, 70}, {588, 70}},    {"eight 4", t.eight[4], {168, 370}, {144, 390}, {108, 390}},
      {"nine 0", t.nine[0], {228, 134}, {204, 110}, {168, 110}},   {"nine 1", t.nine[1], {264, 134}, {264, 110}, {300, 110}},
      {"nine 4", t.nine[4], {264, 170}, {264, 190}, {300, 190}},   {"nine 8", t.nine[8], {512, 330}, {512, 350}, {548, 350}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(xy(r.cell.title), r.title);
    EXPECT_EQ(xy(r.cell.rec), r.rec);
    EXPECT_EQ(xy(r.cell.alarm), r.alarm);
    EXPECT_EQ(r.cell.rec.width, 24);
    EXPECT_EQ(r.cell.title.height, 16);
  }
}

TEST(LiveTables, NormalTablesByScreenKind) {
  struct Row {
    ScreenKind kind;
    const char* what;
    const live_cell_t& cell;
    std::vector<int> title, rec, alarm;
  };
  const live_layout_t& n = live_layout_table(ScreenKind::Ntsc, 0);
  const live_layout_t& p = live_layout_table(ScreenKind::Pal, 0);
  const live_layout_t& v = live_layout_table(ScreenKind::Vga1024, 0);
  const live_layout_t& e = live_layout_table(ScreenKind::Vga800, 0);
  Row rows[] = {
      // Television: the left and top edges keep the overlay in the safe area.
      {ScreenKind::Ntsc, "ntsc full", n.full[0], {52, 20}, {52, 40}, {80, 40}},
      {ScreenKind::Ntsc, "ntsc nine 4", n.nine[4], {252, 170}, {252, 190}, {280, 190}},
      {ScreenKind::Pal, "pal quad 3", p.quad[3], {372, 298}, {372, 318}, {400, 318}},
      {ScreenKind::Pal, "pal eight 2", p.eight[2], {552, 154}, {552, 174}, {580, 174}},
      {ScreenKind::Pal, "pal eight 5", p.eight[5], {192, 442}, {192, 462}, {220, 462}},
      // VGA: title (12, 10), record icon (140, 10), alarm icon (12, 30) in the cell.
      {ScreenKind::Vga1024, "vga1024 full", v.full[0], {12, 10}, {140, 10}, {12, 30}},
      {ScreenKind::Vga1024, "vga1024 nine 7", v.nine[7], {354, 522}, {482, 522}, {354, 542}},
      {ScreenKind::Vga800, "vga800 eight 0", e.eight[0], {12, 10}, {140, 10}, {12, 30}},
      {ScreenKind::Vga800, "vga800 nine 5", e.nine[5], {546, 210}, {674, 210}, {546, 230}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(xy(r.cell.title), r.title);
    EXPECT_EQ(xy(r.cell.rec), r.rec);
    EXPECT_EQ(xy(r.cell.alarm), r.alarm);
  }
  // The clock and the indicator.
  EXPECT_EQ(xy(n.clock_ind[0]), (std::vector<int>{52, 420}));
  EXPECT_EQ(xy(p.clock_ind[1]), (std::vector<int>{440, 520}));
  EXPECT_EQ(xy(e.clock_ind[1]), (std::vector<int>{490, 552}));
  EXPECT_EQ(xy(v.clock_ind[0]), (std::vector<int>{40, 720}));
  // The two tables of a kind share geometry and the clock.
  EXPECT_EQ(live_layout_table(ScreenKind::Pal, 1).geom, p.geom);
  EXPECT_EQ(live_layout_table(ScreenKind::Pal, 1).clock_ind, p.clock_ind);
}

class LiveCells : public ::testing::Test {
 protected:
  void kind(int w, int h) {
    RECT r{0, 0, w, h};
    screen_kind_set(r);
  }
  std::vector<int> cell(int split, int ch, const int* order = win8_order) {
    RECT r;
    live_calc_cell(&r, split, 0, ch, order, 0);
    return rect(r);
  }
};

TEST_F(LiveCells, EveryKindAndSplit) {
  struct Row {
    int w, h, split, channel;
    std::vector<int> want;
  } rows[] = {
      {1024, 768, 0, 5, {0, 0, 1024, 768}},       {1024, 768, 1, 6, {0, 384, 514, 768}},
      {1024, 768, 1, 1, {512, 0, 1024, 386}},     {1024, 768, 3, 0, {0, 0, 342, 258}},
      {1024, 768, 3, 4, {340, 256, 684, 514}},    {1024, 768, 3, 8, {682, 512, 1024, 768}},
      {1024, 768, 2, 0, {0, 0, 770, 578}},        {1024, 768, 2, 2, {768, 192, 1024, 386}},
      {1024, 768, 2, 7, {768, 576, 1024, 768}},   {1024, 768, 2, 5, {256, 576, 514, 768}},
      {800, 600, 3, 0, {0, 0, 268, 202}},         {800, 600, 3, 1, {266, 0, 534, 202}},
      {800, 600, 3, 5, {532, 200, 800, 402}},     {800, 600, 1, 3, {400, 300, 800, 600}},
      {720, 576, 3, 7, {238, 384, 480, 576}},     {720, 576, 3, 2, {478, 0, 720, 194}},
      {720, 576, 2, 3, {540, 288, 720, 434}},     {720, 480, 1, 2, {0, 240, 362, 480}},
      {720, 480, 3, 3, {0, 160, 240, 322}},       {720, 480, 0, 0, {0, 0, 720, 480}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + " split " + std::to_string(r.split) + " ch " +
                 std::to_string(r.channel));
    kind(r.w, r.h);
    const int order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(cell(r.split, r.channel, order), r.want);
  }
  // A channel that is not in the eight-window order counts as position 0.
  kind(1024, 768);
  const int order[8] = {8, 9, 10, 11, 12, 13, 14, 15};
  EXPECT_EQ(cell(2, 3, order), (std::vector<int>{0, 0, 770, 578}));
  // Flag 1 keeps the PTZ thirds.
  RECT r;
  ptz_arrow_zone = 5;
  live_calc_cell(&r, 3, 0, 4, order, 1);
  EXPECT_EQ((std::vector<int>{ptz_x1, ptz_x2, ptz_y1, ptz_y2}), (std::vector<int>{454, 569, 342, 428}));
  EXPECT_EQ(ptz_arrow_zone, -1);
}

TEST_F(LiveCells, HitAndMove) {
  kind(1024, 768);
  const int order[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  struct Hit {
    int split, page, x, y, want;
  } hits[] = {
      {3, 0, 900, 600, 4},  // the logo cell: the default
      {3, 0, 10, 10, 0},     {3, 0, 700, 300, 5}, {3, 0, -5, 10, 4},  // outside the screen: the default
      {1, 1, 600, 10, 5},    {1, 0, 10, 500, 2},  {2, 0, 300, 300, 0}, {2, 0, 800, 200, 2},
      {2, 0, 300, 700, 5},   {0, 0, 300, 700, 4},
  };
  for (const Hit& h : hits) {
    SCOPED_TRACE(std::to_string(h.split) + " at " + std::to_string(h.x) + "," + std::to_string(h.y));
    EXPECT_EQ(live_hit_cell(POINT{h.x, h.y}, h.split, h.page, 4, order), h.want);
  }
  enum { UP = 1, DOWN = 2, LEFT = 4, RIGHT = 8 };
  struct Move {
    int split, page, dir, from, want;
  } moves[] = {
      {3, 0, DOWN, 5, 6},   {3, 0, DOWN, 7, 0},  {3, 0, UP, 0, 7},    {3, 0, DOWN, 2, 5},   {3, 0, RIGHT, 7, 0},
      {3, 0, LEFT, 3, 2},   {1, 1, LEFT, 4, 7},  {1, 1, RIGHT, 7, 4}, {1, 1, UP, 5, 4},     {1, 1, DOWN, 5, 7},
      {1, 0, DOWN, 3, 0},   {2, 0, UP, 6, 0},    {2, 0, UP, 7, 3},    {2, 0, DOWN, 0, 4},   {2, 0, DOWN, 3, 7},
      {2, 0, LEFT, 0, 7},   {2, 0, RIGHT, 7, 0}, {2, 0, UP, 1, 0},    {0, 3, RIGHT, 3, 3},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(std::to_string(m.split) + " dir " + std::to_string(m.dir) + " from " + std::to_string(m.from));
    EXPECT_EQ(live_move_cell(m.dir, m.split, m.page, m.from, order), m.want);
  }
  EXPECT_EQ((std::vector<int>{live_prev_page(0, 0), live_prev_page(1, 0), live_prev_page(2, 0), live_prev_page(1, 1)}),
            (std::vector<int>{7, 1, 0, 0}));
  EXPECT_EQ((std::vector<int>{live_next_page(0, 7), live_next_page(1, 1), live_next_page(3, 0), live_next_page(0, 2)}),
            (std::vector<int>{0, 0, 0, 3}));
}

// ---- The main window ----------------------------------------------------------------------------

TEST_F(LiveTest, GridLinesFrameAndLogoCellPerSplit) {
  using P = std::vector<std::pair<int, int>>;
  struct Row {
    int split, sel;
    P white, frame, clear;
  } rows[] = {
      {3, 7, {{340, 100}, {682, 400}, {500, 256}, {200, 513}}, {{340, 600}, {683, 600}}, {{100, 100}, {500, 300}, {900, 300}}},
      {1, 2, {{512, 100}, {600, 384}, {513, 200}}, {{513, 700}, {100, 384}}, {{100, 100}, {700, 600}}},
      {2, 7, {{256, 700}, {512, 700}, {768, 100}, {900, 192}, {900, 384}, {100, 576}}, {{768, 700}, {900, 577}},
       {{100, 100}, {900, 300}}},
      {0, 0, {}, {{0, 300}, {1023, 300}, {500, 767}}, {{512, 384}, {342, 300}}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("split " + std::to_string(r.split));
    set_view(r.split, 0, r.sel);
    for (auto [x, y] : r.white) EXPECT_EQ(px(x, y), 5) << x << "," << y;
    for (auto [x, y] : r.frame) EXPECT_EQ(px(x, y), 7) << x << "," << y;
    for (auto [x, y] : r.clear) EXPECT_EQ(px(x, y), 8) << x << "," << y;
  }
  // Nine windows, channel 0 selected: its frame (index 7) covers the
  // neighbour's line; the logo cell is black without the split logo.
  set_view(3, 0, 0);
  EXPECT_EQ(px(340, 100), 7);
  EXPECT_EQ(px(100, 256), 7);
  EXPECT_EQ(px(682, 100), 5);
  EXPECT_EQ(px(900, 600), 0);
  // A selection change reframes on the overlay's context at once.
  SendMessage(main_wnd, WM_LBUTTONDOWN, 0, at(500, 100));
  EXPECT_EQ(view.sel_channel, 1);
  EXPECT_EQ(px(100, 256), 5);
  EXPECT_EQ(px(340, 100), 7);
  EXPECT_EQ(px(683, 100), 7);
}

TEST_F(LiveTest, KeysAndCharacters) {
  using V = std::vector<int>;
  using M = std::vector<std::vector<uint32_t>>;
  struct Step {
    const char* what;
    V from;  // split, page, selected channel
    int vk;  // 0: the character
    char c;
    V want;  // split, page, selected, prev split, prev page
    M sent;
  } steps[] = {
      {"'3' in full screen on channel 2", {0, 2, 2}, 0, '3', {0, 2, 2, 3, 0}, {}},
      {"'3' in quad", {1, 0, 0}, 0, '3', {0, 2, 2, 3, 0}, {{2, 0, 2}}},
      {"'9' is no channel", {1, 0, 0}, 0, '9', {1, 0, 0, 3, 0}, {}},
      {"0x78 in quad page 1", {1, 1, 5}, 0x78, 0, {0, 1, 1, 1, 1}, {{2, 0, 1}}},
      {"0x78 in full screen", {0, 7, 7}, 0x78, 0, {0, 0, 0, 3, 0}, {{2, 0, 0}}},
      {"0x79 in quad page 1", {1, 1, 6}, 0x79, 0, {1, 0, 0, 3, 0}, {{2, 1, 0}}},
      {"0x79 in nine", {3, 0, 6}, 0x79, 0, {1, 0, 0, 3, 0}, {{2, 1, 0}}},
      {"0x7A", {3, 0, 6}, 0x7A, 0, {2, 0, 6, 3, 0}, {{2, 2, 0}}},
      {"0x7A already", {2, 0, 6}, 0x7A, 0, {2, 0, 6, 3, 0}, {}},
      {"0x7B", {1, 1, 6}, 0x7B, 0, {3, 0, 6, 3, 0}, {{2, 3, 0}}},
      {"0x18 nine to full", {3, 0, 4}, 0x18, 0, {0, 0, 0, 3, 0}, {{2, 0, 0}}},
      {"0x18 full to quad", {0, 3, 3}, 0x18, 0, {1, 0, 3, 3, 0}, {{2, 1, 0}}},
      {"plus in full screen", {0, 7, 7}, 0x6B, 0, {0, 0, 0, 3, 0}, {{2, 0, 0}}},
      {"minus in quad", {1, 0, 1}, 0x6D, 0, {1, 1, 4, 3, 0}, {{2, 1, 1}}},
      {"left in full screen", {0, 0, 0}, 0x25, 0, {0, 7, 7, 3, 0}, {{2, 0, 7}}},
      {"down in nine", {3, 0, 5}, 0x28, 0, {3, 0, 6, 3, 0}, {}},
      {"Enter in nine", {3, 0, 5}, 0x0D, 0, {0, 5, 5, 3, 0}, {{2, 0, 5}}},
      {"Enter on a small eight-window picture", {2, 0, 6}, 0x0D, 0, {2, 0, 6, 3, 0}, {{3, 0, 6}}},
      {"Enter on the big picture", {2, 0, 0}, 0x0D, 0, {2, 0, 0, 3, 0}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    view.prev_split = 3, view.prev_page = 0;
    set_view(s.from[0], s.from[1], s.from[2]);
    if (s.vk)
      key(s.vk);
    else
      chr(s.c);
    EXPECT_EQ(state(), s.want);
    EXPECT_EQ(multiwin(), s.sent);
  }
  // 0x78 in quad page 1, then back: quad page 1 again.
  set_view(1, 1, 5);
  key(0x78);
  live_toggle_full();
  EXPECT_EQ(state(), (V{1, 1, 4, 1, 1}));
  // Enter made channel 6 the big picture: it sits in cell 0 and channel 0
  // took its cell.
  set_view(2, 0, 6);
  key(0x0D);
  EXPECT_EQ(win8_order[0], 6);
  EXPECT_EQ(win8_order[6], 0);
  EXPECT_EQ(rect(sel_cell), (V{0, 0, 770, 578}));
  RECT title;
  GetWindowRect(GetDlgItem(main_wnd, kTitleId + 6), &title);
  EXPECT_EQ(title.left, 12);
}

TEST_F(LiveTest, KeysThatNeedRightsAskForALogin) {
  cur_rights[1] = 0x1;
  key(0x12);       // the main menu: rights word 1 bit 0 held
  key(0x70);       // playback: word 2 bit 0 not held
  key(0x0D, 0xF83A);  // the menu key's Enter
  key(0x7D);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mainmenu", "login 2/1", "mainmenu", "login 2/32"}));
  // The audio key: on for the selected channel, then off.
  view.sel_channel = 3;
  key(0xA6);
  key(0xA6);
  const std::vector<Sent> s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ((std::vector<int>{int(s[0].tag), s[0].op, s[0].channel, s[1].op, s[1].channel}),
            (std::vector<int>{0xD0020, 4, 3, 8, 3}));
  EXPECT_EQ(view.audio_channel, -1);
}

TEST_F(LiveTest, RightClickEnablesItemsAsRuled) {
  auto states = [] {
    std::vector<int> v;
    for (int i = 6; i <= 10; ++i) v.push_back(live_items_main[i].state);
    return v;
  };
  ASSERT_NE(live_popup, nullptr);
  // Outside the selected cell: selected first, then inside it.
  mouse(WM_RBUTTONDOWN, 500, 300);
  EXPECT_EQ(view.sel_channel, 4);
  EXPECT_EQ(states(), (std::vector<int>{1, 1, 1, 1, 1}));
  EXPECT_TRUE(IsWindowVisible(live_popup));
  RECT r;
  GetWindowRect(live_popup, &r);
  EXPECT_EQ((std::vector<int>{r.left, r.top}), (std::vector<int>{500, 300}));
  EXPECT_STREQ(live_items_main[8].text, " START AUDIO");
  ShowWindow(live_popup, SW_HIDE);
  // The logo cell: nothing selected, the items disabled.
  mouse(WM_RBUTTONDOWN, 900, 600);
  EXPECT_EQ(view.sel_channel, 4);
  EXPECT_EQ(states(), (std::vector<int>{2, 2, 2, 2, 2}));
  ShowWindow(live_popup, SW_HIDE);
  // Quad: enabled anywhere; the audio item follows the channels with audio
  // and the running audio channel.
  set_view(1, 0, 0);
  sysinfo[34] = 0x05;
  view.audio_channel = 1;
  mouse(WM_RBUTTONDOWN, 700, 100);
  EXPECT_EQ(view.sel_channel, 1);
  EXPECT_EQ(states(), (std::vector<int>{1, 1, 2, 1, 1}));
  EXPECT_STREQ(live_items_main[8].text, " STOP AUDIO");
  // A choice from the popup: QUAD, PAGE 02.
  SendMessage(main_wnd, WM_COMMAND, (PMN_SELECT << 16) | 0x21, 0);
  EXPECT_EQ(state(), (std::vector<int>{1, 1, 4, 3, 0}));
}

TEST_F(LiveTest, WheelStepsOfAZoomAction) {
  // A PTZ window stands in for the screens' PTZCTRL.
  ptz_popup = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 500, 100, 560}, nullptr);
  set_view(3, 0, 4);
  g_calls.clear();
  // Each step adds 200 ms; at most 8 steps (1.6 s).
  for (int i = 0; i < 10; ++i) mouse(WM_MOUSEWHEEL, 500, 300, WPARAM(120));
  EXPECT_EQ(ptz_hold.countdown, 8);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"action 10 1"}));
  for (int i = 0; i < 7; ++i) ptz_hold_tick();
  EXPECT_EQ(ptz_hold.active, 1);
  ptz_hold_tick();
  EXPECT_EQ(ptz_hold.active, 0);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"action 10 1", "action 10 0"}));
  // A change of direction stops the running action first.
  g_calls.clear();
  mouse(WM_MOUSEWHEEL, 500, 300, WPARAM(120));
  mouse(WM_MOUSEWHEEL, 500, 300, WPARAM(intptr_t(-120)));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"action 10 1", "action 10 0", "action 20 1"}));
  EXPECT_EQ(ptz_hold.countdown, 1);
  // Outside the selected cell the wheel does nothing.
  g_calls.clear();
  mouse(WM_MOUSEWHEEL, 100, 100, WPARAM(120));
  EXPECT_TRUE(g_calls.empty());
  // PTZ by mouse: a press in the upper-left zone starts up-left (4), the
  // release stops it.
  sent();
  mouse(WM_LBUTTONDOWN, sel_cell.left + 5, sel_cell.top + 5);
  mouse(WM_LBUTTONUP, sel_cell.left + 5, sel_cell.top + 5);
  std::vector<Sent> s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ((std::vector<int>{s[0].op, s[0].channel, s[0].body[0], s[0].body[1], s[0].body[2], s[1].op}),
            (std::vector<int>{4, 4, 1, 4, 31, 8}));
  // The middle column's cell is 344 pixels wide (thirds of 114): its last
  // two pixels belong to the third column, up-right (5), and its lower
  // right corner to zone 8, whose arrow shows.
  ASSERT_EQ((sel_cell.right - sel_cell.left) % 3, 2);
  mouse(WM_LBUTTONDOWN, sel_cell.right - 1, sel_cell.top + 5);
  mouse(WM_LBUTTONUP, sel_cell.right - 1, sel_cell.top + 5);
  s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].body[1], 5);
  mouse(WM_MOUSEMOVE, sel_cell.right - 2, sel_cell.bottom - 1);
  EXPECT_EQ(ptz_arrow_zone, 8);
}

TEST_F(LiveTest, HeadersGoToTheCurrentDialogThenTheDispatch) {
  static std::vector<std::string> seen;
  seen.clear();
  HWND dlg = winsys::test::make_window("TESTWIN", 0, {0, 0, 10, 10}, nullptr);
  H().behaviour[dlg].handler = [](HWND, UINT msg, WPARAM wp, LPARAM lp, bool* handled) -> LRESULT {
    if (msg != WM_CMD_MSG) return 0;
    *handled = true;
    const auto* h = reinterpret_cast<const proto::net_cmd_head_t*>(lp);
    auto* body = reinterpret_cast<LinkBody*>(wp);
    uint8_t b[2];
    const size_t n = body->read(b, sizeof b);  // a part of the body only
    seen.push_back("dialog " + std::to_string(h->cmdTag) + " " + std::to_string(n));
    return h->cmdTag == 0x77 ? 0 : -1;
  };
  live_hooks().cmd_channel_handler = [](const proto::net_cmd_head_t& h, LinkBody& body) {
    seen.push_back("dispatch " + std::to_string(h.cmdTag) + " " + std::to_string(body.left()));
  };
  set_cur_dialog(dlg);
  auto push = [&](uint32_t tag, std::vector<uint8_t> body) {
    std::vector<uint8_t> m(20);
    proto::put_le32(&m[0], tag);
    proto::put_le16(&m[8], 4);
    proto::put_le32(&m[16], uint32_t(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    // Written in two pieces: a short header first.
    ASSERT_TRUE(net::send_whole(peer_.get(), m.data(), 7));
    pump();
    ASSERT_TRUE(net::send_whole(peer_.get(), m.data() + 7, m.size() - 7));
  };
  push(0x77, {1, 2, 3, 4, 5});  // taken by the dialog, its body read in part
  push(0x88, {9, 9, 9});        // refused: the dispatch gets the whole body
  pump();
  EXPECT_EQ(seen, (std::vector<std::string>{"dialog 119 2", "dialog 136 2", "dispatch 136 3"}));
  EXPECT_EQ(clear_cur_dialog(5), 5);
  push(0x99, {});
  pump();
  EXPECT_EQ(seen.back(), "dispatch 153 0");
  EXPECT_EQ(link_stats().messages, 3u);
}

TEST_F(LiveTest, TheReadyReportShowsTheMainWindow) {
  // start() handed the stand-in dispatch the ready report.
  EXPECT_TRUE(IsWindowVisible(main_wnd));
  EXPECT_EQ(GetFocus(), main_wnd);
  ASSERT_NE(osd_dc, nullptr);
  EXPECT_EQ(GetTextAlign(osd_dc) & TA_OVERLAY, TA_OVERLAY);
  EXPECT_GE(MwGetNextTimeoutValue(), 0);
  // Calls into the screens without an entry are noted.
  screen_hooks().userlogin_create = nullptr;
  key(0x12);
  EXPECT_NE(screen_calls_json().find("\"call\":\"userlogin_create\""), std::string::npos);
}

TEST_F(LiveTest, PtzKeysWhileThePopupShows) {
  ptz_window(true);
  set_view(3, 0, 4);
  struct Step {
    const char* what;
    int item;  // ptz_item before
    int vk, panel;
    bool up;
    std::vector<std::string> calls;
    int item_after;
  } steps[] = {
      {"11: the next item", 4, 11, 0, false, {"focus 5"}, 5},
      {"11 wraps", 9, 11, 0, false, {"focus 0"}, 0},
      {"0x16: the next item", 2, 0x16, 0, false, {"focus 3"}, 3},
      {"plus on the speed", 3, 0x6B, 0, false, {"value 1 34"}, 3},
      {"plus on item 0 holds 2", 0, 0x6B, 0, false, {"action 2 1"}, 0},
      {"its release stops it", 0, 0x6B, 0, true, {"action 2 0"}, 0},
      {"minus on item 2 holds 10", 2, 0x6D, 0, false, {"action 10 1"}, 2},
      {"0xB4 stops the held action, holds 4, focuses 1", 2, 0xB4, 0, false, {"action 10 0", "action 4 1", "focus 1"}, 1},
      {"0xB9 holds 1 on item 0", 1, 0xB9, 0, false, {"action 4 0", "action 1 1", "focus 0"}, 0},
      {"0xB9 released", 0, 0xB9, 0, true, {"action 1 0"}, 0},
      {"plus on item 8 goes to it", 8, 0x6B, 0, false, {"forward 8 256 107"}, 8},
      {"8 on item 8", 8, 8, 0, false, {"forward 8 256 8"}, 8},
      {"Enter on item 5", 5, 13, 0, false, {"forward 5 256 13"}, 5},
      {"Enter on item 2: nothing", 2, 13, 0, false, {}, 2},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    ptz_item = st.item;
    view.ptz_speed = 31;
    g_calls.clear();
    key(st.vk, st.panel, st.up);
    EXPECT_EQ(g_calls, st.calls);
    EXPECT_EQ(ptz_item, st.item_after);
    EXPECT_EQ(state(), (std::vector<int>{3, 0, 4, 3, 0}));
  }
  view.ptz_speed = 1;
  ptz_item = 3;
  key(0x6D);
  EXPECT_EQ(view.ptz_speed, 0);
  // The arrows steer while held; auto scan toggles.
  sent();
  key(0x25);
  key(0x25, 0, true);
  key(0xBA);
  key(0xBA);
  const std::vector<Sent> s = sent();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ((std::vector<int>{s[0].op, s[0].body[0], s[0].body[1], s[1].op, s[2].op, s[2].body[0], s[3].op}),
            (std::vector<int>{4, 1, 2, 8, 4, 14, 8}));
  EXPECT_EQ(s[2].channel, 4);
  // A character goes to item 8 and changes no view.
  ptz_item = 8;
  g_calls.clear();
  chr('2');
  EXPECT_EQ(g_calls, (std::vector<std::string>{"forward 8 258 50"}));
  EXPECT_EQ(view.split_type, 3);
  // The exit key closes the popup its own way (WM_CLOSE); the view's keys
  // work again. So does the other panel key of virtual key 3.
  H().clear();
  key(3, 0xF816);
  EXPECT_EQ(H().of(ptz_popup, WM_CLOSE).size(), 1u);
  EXPECT_FALSE(IsWindowVisible(ptz_popup));
  ShowWindow(ptz_popup, SW_SHOW);
  key(3, 0xF847);
  EXPECT_EQ(H().of(ptz_popup, WM_CLOSE).size(), 2u);
  EXPECT_FALSE(IsWindowVisible(ptz_popup));
  EXPECT_EQ(admin_reset.stage_a, 0) << "with the popup shown the key only closes it";
  chr('2');
  EXPECT_EQ(state(), (std::vector<int>{0, 1, 1, 3, 0}));
}

TEST_F(LiveTest, AdministratorResetStagesAndMessageBoxes) {
  key(3, 0xF847);
  EXPECT_EQ((std::vector<int>{admin_reset.counter, admin_reset.stage_a, admin_reset.stage_b}), (std::vector<int>{0, 1, 0}));
  admin_reset.counter = 8;  // the clock counted five seconds
  key(3, 0xF847, true);
  key(0x72);
  EXPECT_EQ((std::vector<int>{admin_reset.counter, admin_reset.stage_a, admin_reset.stage_b}), (std::vector<int>{8, 0, 1}));
  key(0x72, 0, true);
  EXPECT_EQ((std::vector<int>{admin_reset.counter, admin_reset.stage_b}), (std::vector<int>{0, 0}));
  // Any other key with neither stage on resets the counter.
  admin_reset.counter = 3;
  key(0x28);
  EXPECT_EQ(admin_reset.counter, 0);

  // The shut-down question: YES needs rights word 2 bit 0x80, else a login.
  sent();
  SendMessage(main_wnd, WM_MSGBOX_RESULT, 4, 38);
  SendMessage(main_wnd, WM_MSGBOX_RESULT, 3, 38);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"login 2/128"}));
  cur_rights[2] = 0x80;
  SendMessage(main_wnd, WM_MSGBOX_RESULT, 4, 38);
  // The unformatted disk: YES initialises it.
  SendMessage(main_wnd, WM_MSGBOX_RESULT, 4, 177);
  SendMessage(main_wnd, WM_MSGBOX_RESULT, 2, 177);
  const std::vector<Sent> s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ((std::vector<int>{int(s[0].tag), s[0].op, int(s[1].tag), s[1].op}),
            (std::vector<int>{0x1000B, 4, 0x9002C, 4}));
  EXPECT_NE(screen_calls_json().find("\"call\":\"msgbox_tip_create\""), std::string::npos);
}

TEST_F(LiveLogoTest, SplitLogoFollowsTheViewThePtzPopupAndEnabling) {
  ASSERT_NE(logo_static, nullptr);
  RECT r;
  GetWindowRect(logo_static, &r);
  EXPECT_EQ(rect(r), (std::vector<int>{684, 514, 1022, 766}));
  EXPECT_TRUE(IsWindowVisible(logo_static));
  EXPECT_EQ(px(700, 600), 1);
  EXPECT_EQ(px(683, 600), 5) << "the logo sits inside the grid lines and the screen's frame";
  EXPECT_EQ(px(1021, 600), 1);
  // Full screen hides it; nine windows show it again.
  key(0x78);
  EXPECT_FALSE(IsWindowVisible(logo_static));
  key(0x7B);
  EXPECT_TRUE(IsWindowVisible(logo_static));
  // A menu window disables the main window: no logo, and the logo cell is
  // painted black instead.
  EnableWindow(main_wnd, FALSE);
  pump();
  EXPECT_EQ(live_enabled, 0);
  EXPECT_FALSE(IsWindowVisible(logo_static));
  EXPECT_EQ(px(700, 600), 0);
  EnableWindow(main_wnd, TRUE);
  pump();
  EXPECT_TRUE(IsWindowVisible(logo_static));
  // The PTZ popup: the logo goes, the popup is the current dialog, the menu
  // palette is loaded.
  ptz_window(false);
  const int loads = rec().palette_loads;
  ptzctrl_show(0);
  pump();
  EXPECT_FALSE(IsWindowVisible(logo_static));
  EXPECT_TRUE(IsWindowVisible(ptz_popup));
  EXPECT_EQ(get_cur_dialog(), ptz_popup);
  EXPECT_EQ(rec().palette_loads, loads + 1);
  ptzctrl_show(0);  // already shown: nothing
  EXPECT_EQ(rec().palette_loads, loads + 1);
  // A double click with the popup shown acts only in the cell's centre.
  mouse(WM_LBUTTONDBLCLK, sel_cell.left + 3, sel_cell.top + 3);
  EXPECT_EQ(view.split_type, 3);
  // Moving over the cell draws the zone's arrow (index 5, edged in 4).
  mouse(WM_MOUSEMOVE, sel_cell.right - 3, sel_cell.top + 3);
  EXPECT_EQ(ptz_arrow_zone, 2);
  bool drawn = false;
  for (int y = ptz_y1 - 20; y < ptz_y1; ++y)
    for (int x = ptz_x2; x < ptz_x2 + 20; ++x) drawn |= px(x, y) == 5;
  EXPECT_TRUE(drawn);
  ShowWindow(ptz_popup, SW_HIDE);
  live_hide_ptz_arrow();
  pump();
  EXPECT_EQ(ptz_arrow_zone, -1);
  EXPECT_TRUE(IsWindowVisible(logo_static));
  mouse(WM_LBUTTONDBLCLK, sel_cell.left + 3, sel_cell.top + 3);
  EXPECT_EQ(view.split_type, 0);
}

TEST_F(LiveLogoTest, NoSignalLogoAndHiddenChannels) {
  // Video loss on channel 2: the no-signal logo centred in its cell.
  chn_overlay_flags[2] |= CHN_VIDEOLOSS | CHN_RECORDING;
  InvalidateRect(main_wnd, nullptr, TRUE);
  pump();
  EXPECT_EQ(px(765, 109), 3);
  EXPECT_EQ(px(764, 109), 8);
  EXPECT_EQ(px(940, 148), 3);
  // Hidden: the title goes, the icons lose their images; shown again:
  // the record image and the first alarm image by video loss, cover, motion.
  HWND rec_icon = GetDlgItem(main_wnd, kRecIconId + 2), alarm_icon = GetDlgItem(main_wnd, kAlarmIconId + 2);
  SendMessage(rec_icon, STM_SETIMAGE, reinterpret_cast<WPARAM>(live_image(IMG_RECORDING)), 0);
  live_hide_channel(2, 1);
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(main_wnd, kTitleId + 2)));
  EXPECT_EQ(SendMessage(rec_icon, STM_GETIMAGE, 0, 0), 0);
  chn_overlay_flags[2] |= CHN_COVER;
  live_hide_channel(2, 0);
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(main_wnd, kTitleId + 2)));
  EXPECT_EQ(SendMessage(rec_icon, STM_GETIMAGE, 0, 0), reinterpret_cast<LRESULT>(live_image(IMG_RECORDING)));
  EXPECT_EQ(SendMessage(alarm_icon, STM_GETIMAGE, 0, 0), reinterpret_cast<LRESULT>(live_image(IMG_VIDEOLOSS)));
  // A hidden channel keeps its overlay hidden across a split change.
  live_hide_channel(5, 1);
  key(0x79);
  key(0x79);
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(main_wnd, kTitleId + 5)));
  EXPECT_TRUE(IsWindowVisible(GetDlgItem(main_wnd, kTitleId + 6)));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(main_wnd, kTitleId + 2)));
  EXPECT_EQ(chn_overlay_flags[2] & CHN_PLACED, 0);
  EXPECT_EQ(chn_overlay_flags[5] & CHN_PLACED, CHN_PLACED);
}

TEST_F(LiveTest, CentredDisplayTitlesAndPreviewCommands) {
  // The centred display: titles of the left column end at their x.
  std::memcpy(chn_names[0], "CAM0", 4);
  std::memcpy(chn_names[1], "0123456789ABCDEF", 16);  // all 16 bytes
  local_display[17] = 1;
  EXPECT_TRUE(live_use_alternate(1));
  EXPECT_FALSE(live_use_alternate(1));
  for (int ch = 0; ch < 2; ++ch) {
    live_rect_t r;
    int ra;
    live_title_rect(ch, &r, &ra);
    live_place_title(ch, r, 1, ra, 1);
  }
  RECT t0, t1;
  GetWindowRect(GetDlgItem(main_wnd, kTitleId + 0), &t0);
  GetWindowRect(GetDlgItem(main_wnd, kTitleId + 1), &t1);
  EXPECT_EQ((std::vector<int>{t0.left, t0.top, t0.right}), (std::vector<int>{330 - 32, 230, 330}));
  EXPECT_EQ((std::vector<int>{t1.left, t1.top, t1.right}), (std::vector<int>{342 + 24, 230, 342 + 24 + 128}));
  char text[32];
  GetWindowText(GetDlgItem(main_wnd, kTitleId + 1), text, sizeof text);
  EXPECT_STREQ(text, "0123456789ABCDEF");
  // A split change keeps the right alignment by the title's width.
  key(0x79);
  GetWindowRect(GetDlgItem(main_wnd, kTitleId + 0), &t0);
  EXPECT_EQ((std::vector<int>{t0.left, t0.top}), (std::vector<int>{512 - 12 - 32, 384 - 26}));
  sent();
  // The full-screen editors' preview leaves the menu's view alone.
  preview_save_layout();
  preview_show_full(5);
  preview_restore_layout();
  EXPECT_EQ(multiwin(), (std::vector<std::vector<uint32_t>>{{10, 1, 0}, {2, 0, 5}, {10, 0, 0}, {2, 1, 0}}));
  EXPECT_EQ(state(), (std::vector<int>{1, 0, 0, 3, 0}));
}

TEST_F(LiveTest, LanguageChangeGivesThePopupsTheirTexts) {
  ASSERT_NE(live_popup, nullptr);
  EXPECT_STREQ(live_items_main[0].text, " FULL");
  EXPECT_STREQ(live_items_full[5].text, "CHANNEL 05");
  EXPECT_STREQ(live_items_quad[1].text, "PAGE 02");
  EXPECT_EQ(live_items_main[4].text, nullptr);
  cur_lang_desc = lang_descriptor(5, 1);  // Russian
  SendMessage(main_wnd, WM_LANG_CHANGED, 0, 0);
  EXPECT_EQ(live_items_main[0].text, cur_lang_desc->messages[14]);
  EXPECT_EQ(live_items_full[8].text, cur_lang_desc->messages[51]);
  RECT r;
  GetWindowRect(live_popup_quad, &r);
  const win_rect_t& w = cur_lang_desc->win_rects[14];
  EXPECT_EQ(rect(r), (std::vector<int>{w.x + 160, w.y + 96, w.x + 160 + w.width, w.y + 96 + w.height}));
  // Submenus hang on items 0 and 1.
  EXPECT_EQ(live_items_main[0].submenu, live_popup_full);
  EXPECT_EQ(live_items_main[1].submenu, live_popup_quad);
}

// ---- Grid lines of the other screen kinds -------------------------------------------------------

template <int kWidth, int kHeight>
class LiveKindTest : public LiveTest {
 protected:
  LiveKindTest() { screen_w_ = kWidth, screen_h_ = kHeight; }
  // Probes: white (5), the selection frame (7), transparent (8).
  void probe(int split, int sel, const std::vector<std::pair<int, int>>& white,
             const std::vector<std::pair<int, int>>& clear) {
    SCOPED_TRACE("split " + std::to_string(split));
    set_view(split, 0, sel);
    for (auto [x, y] : white) EXPECT_EQ(px(x, y), 5) << x << "," << y;
    for (auto [x, y] : clear) EXPECT_EQ(px(x, y), 8) << x << "," << y;
  }
};
using LiveVga800Test = LiveKindTest<800, 600>;
using LivePalTest = LiveKindTest<720, 576>;
using LiveNtscTest = LiveKindTest<720, 480>;

TEST_F(LiveVga800Test, NineWindowLinesOnEvenColumns) {
  ASSERT_EQ(scr_kind, ScreenKind::Vga800);
  probe(3, 7, {{266, 100}, {267, 100}, {532, 100}, {533, 100}, {100, 200}, {100, 401}},
        {{265, 100}, {268, 100}, {531, 100}, {534, 100}, {100, 199}, {100, 202}});
  probe(1, 0, {{400, 500}, {401, 500}, {600, 300}}, {{399, 500}, {402, 500}});
}

TEST_F(LivePalTest, NineWindowLinesInsideTheColumns) {
  ASSERT_EQ(scr_kind, ScreenKind::Pal);
  probe(3, 7, {{238, 100}, {239, 100}, {478, 100}, {479, 100}, {100, 192}, {100, 385}},
        {{237, 100}, {240, 100}, {477, 100}, {480, 100}, {100, 191}, {100, 194}});
  probe(2, 7, {{180, 500}, {360, 500}, {540, 100}, {600, 144}, {600, 288}, {100, 432}},
        {{179, 500}, {182, 500}, {539, 100}, {100, 431}});
  // The clock and the indicator of the kind.
  RECT r;
  GetWindowRect(clock_static, &r);
  EXPECT_EQ((std::vector<int>{r.left, r.top}), (std::vector<int>{52, 520}));
  GetWindowRect(alarm_indicator, &r);
  EXPECT_EQ(rect(r), (std::vector<int>{440, 520, 464, 540}));
}

TEST_F(LiveNtscTest, NineWindowRowsAndTheQuadCross) {
  ASSERT_EQ(scr_kind, ScreenKind::Ntsc);
  probe(3, 7, {{238, 50}, {478, 50}, {100, 160}, {100, 321}}, {{100, 159}, {100, 162}, {100, 319}});
  probe(1, 3, {{360, 100}, {361, 100}, {100, 240}, {100, 241}}, {{359, 100}, {362, 100}, {100, 239}, {100, 242}});
}
