// Painting and drawing: overlapping windows clip, hide and expose again;
// WS_CLIPCHILDREN; the exposed rectangle; stock objects and system colours;
// text, the overlay route, images, the caret and the PNG of the screen.
#include <png.h>

#include <algorithm>
#include <cstring>

#include "test_devices.h"

namespace kiv::winsys::test {
namespace {

using Paint = WinsysTest;

struct Probe {
  int x, y;
  int index;
};

void expect_probes(WinsysTest* t, MemScreen& m, const std::vector<Probe>& probes, const char* step) {
  (void)t;
  for (const Probe& p : probes) EXPECT_EQ(int(m.at(p.x, p.y)), p.index) << step << ": (" << p.x << ", " << p.y << ")";
}

TEST_F(Paint, OverlappingWindowsClipHideAndExposeAgain) {
  // A (colour 10) with child C (12); B (11) over A with child D (13) sticking
  // out of B; E (14), a small window above B.
  HWND a = make_window("PAINTER", WS_VISIBLE, {20, 20, 140, 120}, nullptr, 10);
  HWND c = make_window("PAINTER", WS_CHILD | WS_VISIBLE, {10, 10, 50, 40}, a, 12);
  HWND b = make_window("PAINTER", WS_VISIBLE, {80, 60, 200, 160}, nullptr, 11);
  HWND d = make_window("PAINTER", WS_CHILD | WS_VISIBLE, {100, 80, 160, 120}, b, 13);
  HWND e = make_window("PAINTER", WS_VISIBLE, {170, 65, 190, 80}, nullptr, 14);
  (void)c;
  (void)d;
  struct Step {
    const char* name;
    std::function<void()> act;
    std::vector<Probe> probes;
    std::vector<HWND*> not_repainted;
  };
  HWND* ep = &e;
  const Step steps[] = {
      {"first painting",
       [] {},
       {{10, 10, 8},
        {25, 25, 10},
        {35, 35, 12},
        {69, 59, 12},
        {70, 40, 10},
        {100, 100, 11},
        {130, 110, 11},
        {150, 150, 11},
        {190, 150, 13},
        {210, 150, 8},
        {180, 70, 14},
        {199, 159, 13},
        {200, 160, 8}},
       {}},
      {"B hidden: A and the root show",
       [&] { ShowWindow(b, SW_HIDE); },
       {{100, 100, 10}, {130, 110, 10}, {150, 150, 8}, {190, 150, 8}, {139, 119, 10}, {140, 119, 8}, {180, 70, 14}},
       {ep}},
      {"B shown again",
       [&] { ShowWindow(b, SW_SHOW); },
       {{100, 100, 11}, {130, 110, 11}, {150, 150, 11}, {190, 150, 13}, {35, 35, 12}, {180, 70, 14}},
       {}},
      {"A raised over B",
       [&] { SetWindowPos(a, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); },
       {{100, 100, 10}, {139, 119, 10}, {140, 120, 11}, {35, 35, 12}, {150, 150, 11}, {180, 70, 14}},
       {ep}},
      {"B moved right",
       [&] { SetWindowPos(b, nullptr, 150, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER); },
       {{100, 100, 10}, {145, 125, 8}, {160, 30, 11}, {190, 150, 8}, {155, 119, 11}, {160, 140, 8}},
       {}},
      {"A destroyed", [&] { DestroyWindow(a); }, {{25, 25, 8}, {35, 35, 8}, {100, 100, 8}, {160, 30, 11}}, {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    H().clear();
    s.act();
    pump();
    expect_probes(this, mem(), s.probes, s.name);
    for (HWND* w : s.not_repainted) EXPECT_EQ(H().paints[*w], 0);
  }
}

TEST_F(Paint, AParentWithoutClipChildrenRepaintsItsChildrenAfterItself) {
  HWND p = make_window("PAINTER", WS_VISIBLE, {10, 10, 110, 110}, nullptr, 20);
  HWND q = make_window("PAINTER", WS_CHILD | WS_VISIBLE, {10, 10, 30, 30}, p, 21);
  HWND r = make_window("PAINTER", WS_VISIBLE | WS_CLIPCHILDREN, {150, 10, 250, 110}, nullptr, 22);
  HWND s = make_window("PAINTER", WS_CHILD | WS_VISIBLE, {10, 10, 30, 30}, r, 23);
  pump();
  H().clear();
  InvalidateRect(p, nullptr, TRUE);
  InvalidateRect(r, nullptr, TRUE);
  pump();
  // p paints over q, so q paints again after p; r leaves s alone.
  ASSERT_EQ(H().paints[q], 1);
  EXPECT_EQ(H().paints[s], 0);
  const auto& order = H().paint_order;
  EXPECT_LT(std::find(order.begin(), order.end(), p) - order.begin(),
            std::find(order.begin(), order.end(), q) - order.begin());
  EXPECT_EQ(px(25, 25), 21);
  EXPECT_EQ(px(165, 25), 23);
  EXPECT_EQ(px(200, 80), 22);
  // A part: only the children there.
  H().clear();
  const RECT part{50, 50, 60, 60};
  InvalidateRect(p, &part, FALSE);
  pump();
  EXPECT_EQ(H().paints[p], 1);
  EXPECT_EQ(H().paints[q], 0);
}

TEST_F(Paint, EveryDrawingIsClippedToTheScreen) {
  HWND w = make_window("PAINTER", WS_VISIBLE, {300, 220, 400, 300}, nullptr, 9);
  HWND n = make_window("PAINTER", WS_VISIBLE, {-50, -40, 10, 10}, nullptr, 6);
  pump();
  EXPECT_EQ(px(319, 239), 9);
  EXPECT_EQ(px(300, 220), 9);
  EXPECT_EQ(px(0, 0), 6);
  EXPECT_EQ(px(10, 10), 8);
  HDC dc = GetDC(nullptr);
  RECT big{-1000, -1000, 5000, 5000};
  FillRect(dc, &big, GetStockObject(5));
  SetPixel(dc, -1, 5, 3);
  SetPixel(dc, kW, 5, 3);
  ReleaseDC(nullptr, dc);
  EXPECT_EQ(px(0, 0), 2);
  EXPECT_EQ(px(kW - 1, kH - 1), 2);
  (void)w;
  (void)n;
  // TearDown checks that no slot got a coordinate past the screen.
}

TEST_F(Paint, TheExposedRectangle) {
  HWND a = make_window("PAINTER", WS_VISIBLE, {20, 20, 140, 120}, nullptr, 10);
  HWND c = make_window("PAINTER", WS_CHILD | WS_VISIBLE, {10, 10, 50, 40}, a, 12);
  HWND b = make_window("PAINTER", WS_VISIBLE, {200, 100, 250, 150}, nullptr, 11);
  pump();
  struct Case {
    const char* name;
    std::function<void()> act;
    RECT want;
  };
  const RECT c_part{1, 2, 5, 6};
  const Case cases[] = {
      {"at rest", [] {}, {0, 0, 0, 0}},
      {"hide", [&] { ShowWindow(a, SW_HIDE); }, {20, 20, 139, 119}},
      {"show", [&] { ShowWindow(a, SW_SHOW); }, {20, 20, 139, 119}},
      {"invalidate a part of a child", [&] { InvalidateRect(c, &c_part, TRUE); }, {31, 32, 34, 35}},
      {"invalidate a whole child", [&] { InvalidateRect(c, nullptr, FALSE); }, {30, 30, 69, 59}},
      {"two hides: both",
       [&] {
         ShowWindow(a, SW_HIDE);
         ShowWindow(b, SW_HIDE);
       },
       {20, 20, 249, 149}},
      {"a move: where it was",
       [&] {
         ShowWindow(b, SW_SHOW);
         pump();
         SetWindowPos(b, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
       },
       {200, 100, 249, 149}},
      {"destroy",
       [&] {
         pump();
         DestroyWindow(b);
       },
       {0, 0, 49, 49}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.act();
    RECT got;
    MwGetExposedRect(&got);
    EXPECT_EQ(got.left, k.want.left);
    EXPECT_EQ(got.top, k.want.top);
    EXPECT_EQ(got.right, k.want.right);
    EXPECT_EQ(got.bottom, k.want.bottom);
    pump();
    MwGetExposedRect(&got);
    EXPECT_TRUE(got.left == 0 && got.top == 0 && got.right == 0 && got.bottom == 0) << "back to 0 at rest";
  }
  const RECT set{3, 4, 10, 12};
  MwSetExposedRect(&set);
  RECT got;
  MwGetExposedRect(&got);
  EXPECT_TRUE(EqualRect(&got, &set));
}

// The main window paints only inside the exposed rectangle, as the live
// view does: nothing when it is 0.
LRESULT exposed_painter(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_ERASEBKGND) return 0;
  if (msg != WM_PAINT) return DefWindowProc(hwnd, msg, wParam, lParam);
  RECT x;
  MwGetExposedRect(&x);
  if (x.left == 0 && x.top == 0 && x.right == 0 && x.bottom == 0) return 0;
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  RECT w;
  GetWindowRect(hwnd, &w);
  RECT p{std::max(x.left, w.left), std::max(x.top, w.top), std::min(x.right + 1, w.right),
         std::min(x.bottom + 1, w.bottom)};
  OffsetRect(&p, -w.left, -w.top);
  FillRect(dc, &p, GetStockObject(GRAY_BRUSH));
  EndPaint(hwnd, &ps);
  return 0;
}

TEST_F(Paint, AFirstShowPaintsEverythingAndAnExposedPartRepaintsOnlyThatPart) {
  WNDCLASS wc;
  wc.lpfnWndProc = exposed_painter;
  wc.hbrBackground = GetStockObject(12);
  wc.lpszClassName = "LIVE";
  RegisterClass(&wc);
  HWND live = CreateWindowEx(0, "LIVE", "", WS_CLIPCHILDREN, 0, 0, kW, kH, nullptr, 3, nullptr, nullptr);
  pump();
  EXPECT_EQ(px(5, 5), 8);
  ShowWindow(live, SW_SHOW);
  pump();
  for (Probe p : std::vector<Probe>{{0, 0, 0}, {kW - 1, kH - 1, 0}, {160, 120, 0}}) EXPECT_EQ(px(p.x, p.y), p.index);
  // The video-loss repaint: the exposed rectangle set around a sent WM_PAINT.
  HDC dc = GetDC(live);
  RECT all{0, 0, kW, kH};
  FillRect(dc, &all, GetStockObject(12));
  ReleaseDC(live, dc);
  RECT saved;
  MwGetExposedRect(&saved);
  const RECT logo{100, 50, 139, 79};
  MwSetExposedRect(&logo);
  SendMessage(live, WM_PAINT, 0, 0);
  MwSetExposedRect(&saved);
  EXPECT_EQ(px(100, 50), 0);
  EXPECT_EQ(px(139, 79), 0);
  EXPECT_EQ(px(140, 79), 8);
  EXPECT_EQ(px(99, 50), 8);
}

// Procedures that ignore WM_ERASEBKGND (answer 0) and paint only a 10 x 10
// mark in colour 10 at their client origin; "SELFERASE" answers 1 without
// drawing. The top-level ones still show their class brush and nothing of
// what lies under them; a child keeps showing its parent.
TEST_F(Paint, ATopLevelWindowThatIgnoresTheEraseStillShowsItsClassBrush) {
  WNDCLASS wc;
  wc.lpfnWndProc = test_proc;
  wc.hbrBackground = GetStockObject(BLACK_BRUSH);  // 4
  wc.lpszClassName = "IGNORER";
  RegisterClass(&wc);
  wc.hbrBackground = GetStockObject(WHITE_BRUSH);  // 5
  wc.lpszClassName = "CHILDIGN";
  RegisterClass(&wc);
  wc.lpszClassName = "SELFERASE";
  RegisterClass(&wc);
  std::map<HWND, BOOL> erase_flag;
  auto ignorer = [&](HWND w, LRESULT erase_answer) {
    Harness::get().behaviour[w].handler = [&erase_flag, erase_answer](HWND hwnd, UINT msg, WPARAM, LPARAM,
                                                                      bool* handled) -> LRESULT {
      if (msg == WM_ERASEBKGND) {
        *handled = true;
        return erase_answer;
      }
      if (msg != WM_PAINT) return 0;
      *handled = true;
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      erase_flag[hwnd] = ps.fErase;
      const RECT mark{0, 0, 10, 10};
      HBRUSH b = CreateSolidBrush(PALINDEX(10));
      FillRect(dc, &mark, b);
      DeleteObject(b);
      EndPaint(hwnd, &ps);
      return 0;
    };
  };
  // Under everything: a window in colour 11.
  make_window("PAINTER", WS_VISIBLE, {0, 0, 300, 200}, nullptr, 11);
  HWND dlg = make_window("IGNORER", 0, {20, 20, 220, 170}, nullptr);
  ignorer(dlg, 0);
  HWND label = make_window("CHILDIGN", WS_CHILD | WS_VISIBLE, {40, 40, 80, 60}, dlg);
  ignorer(label, 0);
  HWND self = make_window("SELFERASE", 0, {240, 20, 290, 60}, nullptr);
  ignorer(self, 1);
  ShowWindow(dlg, SW_SHOW);
  ShowWindow(self, SW_SHOW);
  pump();
  expect_probes(this, mem(),
                {{25, 25, 10}, {100, 100, 4}, {219, 169, 4}, {220, 170, 11}, {65, 65, 10}, {75, 75, 4},
                 {245, 25, 10}, {260, 50, 8}},
                "shown");
  EXPECT_FALSE(erase_flag[dlg]);
  EXPECT_TRUE(erase_flag[label]) << "a child's background is its own procedure's";
  EXPECT_FALSE(erase_flag[self]) << "an erase answered 1 leaves the background alone";

  // A popup over the dialog hidden, then one moved across it: the dialog's
  // background where they were, not their pixels.
  HWND pop = make_window("PAINTER", WS_VISIBLE, {100, 90, 160, 130}, nullptr, 12);
  pump();
  EXPECT_EQ(px(120, 100), 12);
  ShowWindow(pop, SW_HIDE);
  pump();
  EXPECT_EQ(px(120, 100), 4);
  ShowWindow(pop, SW_SHOW);
  pump();
  SetWindowPos(pop, nullptr, 130, 90, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  pump();
  expect_probes(this, mem(), {{110, 100, 4}, {135, 100, 12}, {189, 129, 12}}, "moved");
}

// A transparent child (WS_EX_TRANSPARENT) draws only a 4 x 4 mark in colour
// 13 at a place it is told; its parent clips its other children but paints
// under this one, and does so again before each of its repaints.
TEST_F(Paint, ATransparentChildIsPaintedOverWhatItsParentPaintsUnderIt) {
  HWND parent = make_window("PAINTER", WS_VISIBLE | WS_CLIPCHILDREN, {10, 10, 210, 110}, nullptr, 10);
  HWND label = CreateWindowEx(WS_EX_TRANSPARENT, "PAINTER", "", WS_CHILD | WS_VISIBLE, 20, 20, 40, 10, parent, 1,
                              nullptr, nullptr);
  HWND opaque = make_window("PAINTER", WS_CHILD | WS_VISIBLE, {100, 20, 120, 40}, parent, 11);
  int mark_x = 0, label_paints = 0;
  H().behaviour[label].handler = [&mark_x, &label_paints](HWND hwnd, UINT msg, WPARAM, LPARAM,
                                                         bool* handled) -> LRESULT {
    if (msg == WM_ERASEBKGND) {
      *handled = true;
      return 0;
    }
    if (msg != WM_PAINT) return 0;
    *handled = true;
    label_paints++;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    const RECT m{mark_x, 0, mark_x + 4, 4};
    HBRUSH b = CreateSolidBrush(PALINDEX(13));
    FillRect(dc, &m, b);
    DeleteObject(b);
    EndPaint(hwnd, &ps);
    return 0;
  };
  (void)opaque;
  pump();
  // The label's place: the mark at (30, 30), the parent around it.
  expect_probes(this, mem(), {{31, 31, 13}, {40, 35, 10}, {59, 39, 10}, {110, 30, 11}}, "shown");
  // The mark moves: the old place shows the parent again.
  mark_x = 20;
  InvalidateRect(label, nullptr, TRUE);
  pump();
  expect_probes(this, mem(), {{31, 31, 10}, {51, 31, 13}, {110, 30, 11}}, "moved mark");
  // Something painted over the label's place (as a popup would), then the
  // parent repainted there: the mark comes back over it.
  HWND pop = make_window("PAINTER", WS_VISIBLE, {25, 25, 80, 50}, nullptr, 12);
  pump();
  EXPECT_EQ(px(51, 31), 12);
  DestroyWindow(pop);
  pump();
  expect_probes(this, mem(), {{31, 31, 10}, {51, 31, 13}, {60, 45, 10}}, "popup gone");
  label_paints = 0;
  InvalidateRect(parent, nullptr, TRUE);
  pump();
  EXPECT_EQ(label_paints, 1);
  EXPECT_EQ(px(51, 31), 13);
  // Two popups left and right of the label, neither over it, gone at once:
  // the parent paints the bounds of both places, the label between them
  // included, and the label is drawn again over it.
  HWND left = make_window("PAINTER", WS_VISIBLE, {12, 12, 25, 105}, nullptr, 12);
  HWND right = make_window("PAINTER", WS_VISIBLE, {75, 12, 95, 105}, nullptr, 12);
  pump();
  DestroyWindow(left);
  DestroyWindow(right);
  pump();
  expect_probes(this, mem(), {{51, 31, 13}, {20, 50, 10}, {80, 50, 10}}, "two popups gone");
}

// A parent without WS_CLIPCHILDREN paints the bounds of what was marked
// on it: every child there is painted again after it, not only those that
// met one of the marked areas.
TEST_F(Paint, AParentRepaintsTheChildrenWithinTheBoundsOfItsUpdate) {
  HWND dlg = make_window("TESTWIN", WS_VISIBLE, {10, 10, 210, 110}, nullptr, 10);
  make_window("PAINTER", WS_CHILD | WS_VISIBLE, {90, 40, 110, 60}, dlg, 11);
  pump();
  HWND a = make_window("PAINTER", WS_VISIBLE, {20, 20, 60, 100}, nullptr, 12);
  HWND b = make_window("PAINTER", WS_VISIBLE, {150, 20, 190, 100}, nullptr, 12);
  pump();
  ShowWindow(a, SW_HIDE);
  ShowWindow(b, SW_HIDE);
  pump();
  expect_probes(this, mem(), {{105, 55, 11}, {30, 30, 10}, {160, 30, 10}}, "both hidden");
}

TEST_F(Paint, StockObjectsAndSystemColours) {
  const int brushes[20] = {5, 6, 0, 1, 4, 2, 3, 225, 9, -1, -2, -2, 8, 7, 4, -2, -2, -2, 224, 226};
  HDC dc = GetDC(nullptr);
  const RECT r{0, 0, 4, 4};
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    HGDIOBJ o = GetStockObject(i);
    ASSERT_NE(o, nullptr);
    HBRUSH prior = GetStockObject(BLACK_BRUSH);
    FillRect(dc, &r, prior);
    const int result = FillRect(dc, &r, o);
    if (brushes[i] == -2) {
      EXPECT_EQ(result, 0);  // a pen or a font
    } else if (brushes[i] == -1) {
      EXPECT_EQ(result, 1);  // the null brush draws nothing
      EXPECT_EQ(px(1, 1), 4);
    } else {
      EXPECT_EQ(px(1, 1), brushes[i]);
    }
  }
  EXPECT_EQ(GetStockObject(20), nullptr);
  EXPECT_EQ(GetStockObject(-1), nullptr);
  const int sys[29] = {192, 4,   0, 1, 192, 253, 0, 252, 4, 5,   192, 192, 128, 2,  255,
                       213, 162, 6, 0, 192, 234, 0, 213, 0, 225, 184, 3,   16,  184};
  for (int i = 0; i < 29; ++i) EXPECT_EQ(int(GetSysColor(i)), sys[i]) << i;
  EXPECT_EQ(GetSysColor(29), 0u);
  EXPECT_EQ(GetSysColor(-1), 0u);
  // The low byte of a colour is the palette index.
  HBRUSH b = CreateSolidBrush(0x12345678);
  FillRect(dc, &r, b);
  EXPECT_EQ(px(2, 2), 0x78);
  DeleteObject(b);
  EXPECT_EQ(FillRect(dc, &r, b), 0);  // deleted
  EXPECT_EQ(SetPixel(dc, 7, 7, 0xABCD05), 5u);
  EXPECT_EQ(px(7, 7), 5);
  EXPECT_EQ(GetPixel(dc, 7, 7), 5u);
  EXPECT_FALSE(DeleteObject(GetStockObject(WHITE_BRUSH)));
  ReleaseDC(nullptr, dc);
}

TEST_F(Paint, TextThroughTheFontClassChain) {
  HWND w = make_window("PAINTER", WS_VISIBLE, {10, 10, 200, 100}, nullptr, 0);
  pump();
  HDC dc = GetDC(w);
  // Faces are found without regard to case; an unknown face gives none.
  HFONT f = CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "testfont");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "NOSUCHFONT"), nullptr);
  EXPECT_EQ(SelectObject(dc, f), GetStockObject(SYSTEM_FONT));
  SetTextColor(dc, 3);
  SetBkColor(dc, 7);
  TextOut(dc, 5, 6, "A A", -1);
  // Glyph box: rows 2-13, columns 1-6 of each 8 x 16 cell.
  EXPECT_EQ(px(15 + 3, 16 + 5), 3);      // inside the first box
  EXPECT_EQ(px(15, 16), 7);              // its edge, in the background
  EXPECT_EQ(px(15 + 8 + 3, 16 + 5), 7);  // the space
  EXPECT_EQ(px(15 + 16 + 3, 16 + 5), 3);
  SIZE sz;
  GetTextExtentPoint(dc, "A A", 3, &sz);
  EXPECT_EQ(sz.cx, 24);
  EXPECT_EQ(sz.cy, 16);
  // Transparent: the background stays.
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, 4);
  TextOut(dc, 5, 6, "AA", 2);
  EXPECT_EQ(px(15, 16), 7);
  EXPECT_EQ(px(15 + 3, 16 + 5), 4);
  // A window above clips the text.
  HWND top = make_window("PAINTER", WS_VISIBLE, {10, 10, 40, 40}, nullptr, 1);
  pump();
  TextOut(dc, 5, 6, "AA", 2);
  EXPECT_EQ(px(15 + 3, 16 + 5), 1);
  DestroyWindow(top);
  pump();
  // The classes a logical font's class byte allows, in the order of the chain.
  struct Case {
    const char* face;
    int cls, height;
    bool found;
    int cell_h;  // 16: the first class, 10: the second, 0: a built-in font
  };
  const Case cases[] = {{"TESTFONT", 0, 16, true, 16}, {"TESTFONT", 6, 16, true, 10},  {"TESTFONT", 8, 16, true, 16},
                        {"TESTFONT", 7, 16, false, 0}, {"OTHERFONT", 8, 16, false, 0}, {"OTHERFONT", 0, 16, true, 10},
                        {"system", 0, 0, true, 0},     {"System", 1, 0, true, 0},      {"System", 1, 16, false, 0},
                        {"", 0, 0, true, 0},           {"TESTFONT", 3, 16, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.face) + " class " + std::to_string(c.cls));
    LOGFONT lf;
    lf.lfHeight = c.height;
    lf.lfClass = BYTE(c.cls);
    std::strcpy(lf.lfFaceName, c.face);
    HFONT g = CreateFontIndirect(&lf);
    ASSERT_EQ(g != nullptr, c.found);
    if (!g) continue;
    SelectObject(dc, g);
    GetTextExtentPoint(dc, "XY", 2, &sz);
    EXPECT_EQ(sz.cy, c.cell_h);
    EXPECT_EQ(sz.cx, c.cell_h ? 16 : 0);
    const int before = BoxFont::draws;
    TextOut(dc, 0, 0, "XY", 2);
    EXPECT_EQ(BoxFont::draws, before + (c.cell_h ? 1 : 0));  // a built-in font draws nothing
    SelectObject(dc, f);
    DeleteObject(g);
  }
  // A font deleted while still selected and set on a window draws nothing.
  SetWindowFont(w, f, FALSE);
  DeleteObject(f);
  const int before = BoxFont::draws;
  TextOut(dc, 5, 6, "AA", 2);
  EXPECT_EQ(BoxFont::draws, before);
  GetTextExtentPoint(dc, "AA", 2, &sz);
  EXPECT_EQ(sz.cx, 0);
  HDC dc2 = GetDC(w);
  TextOut(dc2, 5, 6, "AA", 2);
  EXPECT_EQ(BoxFont::draws, before);
  ReleaseDC(w, dc2);
  ReleaseDC(w, dc);
}

TEST_F(Paint, TextAlignmentBit0x200SendsTheTextToTheOverlayWindows) {
  HWND w = make_window("PAINTER", WS_VISIBLE, {50, 40, 300, 200}, nullptr, 0);
  pump();
  rec().clear_log();
  HDC osd = GetDC(w);
  SelectObject(osd, CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "TESTFONT"));
  EXPECT_EQ(SetTextAlign(osd, TA_OVERLAY), 0u);
  SetBkColor(osd, 7);
  struct Case {
    int x, y;
    const char* text;
  };
  const Case cases[] = {{0x24, 0x1050, "2009-03-05 15:04:09"}, {1 << 3, 0, "CAM3"}, {0xFF, 0x1000, "12:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rec().osd.clear();
    TextOut(osd, c.x, c.y, c.text, -1);
    EXPECT_EQ(BoxFont::last_flags & GD_TF_OVERLAY, GD_TF_OVERLAY);
    EXPECT_EQ(BoxFont::last_x, c.x);  // x and y unchanged: no window offset
    EXPECT_EQ(BoxFont::last_y, c.y);
    EXPECT_EQ(BoxFont::last_psd, rec().device());
    ASSERT_EQ(rec().osd.size(), 1u);
    const OsdCall& got = rec().osd[0];
    EXPECT_EQ(got.req.mask, uint32_t(c.x));
    EXPECT_EQ(got.req.mode, uint32_t(c.y));
    EXPECT_EQ(got.req.length, uint32_t(std::strlen(c.text)));
    EXPECT_EQ(got.req.height, 16u);
    EXPECT_EQ(got.req.bg_index, 7);
    EXPECT_EQ(got.req.use_bg, 1u);
  }
  // Nothing reached the screen.
  EXPECT_EQ(rec().fills, 0);
  EXPECT_TRUE(rec().areas.empty());
  EXPECT_EQ(GdOsdClear(MwGetDCDevice(osd), 3), 0);
  ASSERT_EQ(rec().osd_clears.size(), 1u);
  EXPECT_EQ(rec().osd_clears[0], 3);
  // Without the bit the same context draws on the screen.
  SetTextAlign(osd, 0);
  TextOut(osd, 1, 1, "A", 1);
  EXPECT_FALSE(rec().areas.empty());
  ReleaseDC(w, osd);
}

std::vector<uint8_t> stored_image(uint32_t w, uint32_t h, uint32_t compression, uint32_t palsize, int32_t trans,
                                  const std::vector<uint8_t>& palette, const std::vector<uint8_t>& bits) {
  // The header, the palette and the bits in one buffer of the whole size.
  std::vector<uint8_t> b(44 + palette.size() + bits.size());
  const uint32_t words[11] = {w, h, 1, 8, w, 1, compression, palsize, uint32_t(trans), 0, uint32_t(palette.size())};
  for (int i = 0; i < 11; ++i)
    for (int k = 0; k < 4; ++k) b[size_t(i * 4 + k)] = uint8_t(words[i] >> (8 * k));
  std::copy(bits.begin(), bits.end(), std::copy(palette.begin(), palette.end(), b.begin() + 44));
  return b;
}

TEST_F(Paint, DrawDibMapsPalettesSkipsTheTransparentColourAndClips) {
  HWND w = make_window("PAINTER", WS_VISIBLE, {10, 10, 210, 110}, nullptr, 0);
  pump();
  // Screen entries 20-23 hold distinct colours, given in YCbCr: black,
  // white (254, 254, 254), red (252, 0, 0) and green (0, 255, 0) on the
  // screen; the see-through entry 8 a grey (190, 190, 190).
  const GdPalEntry screen[4] = {{16, 128, 128, 0}, {235, 128, 128, 0}, {81, 90, 239, 0}, {144, 53, 34, 0}};
  GdSetPalette(MwScreen(), 20, 4, screen);
  const GdPalEntry grey{180, 128, 128, 0};
  GdSetPalette(MwScreen(), GD_SEE_THROUGH, 1, &grey);
  EXPECT_EQ(GdGetPalette()[22].g, 90);
  uint8_t red[3], see_through[3];
  gd_ycbcr_to_rgb(81, 90, 239, red);
  gd_ycbcr_to_rgb(180, 128, 128, see_through);
  EXPECT_EQ(red[0] + red[1] + red[2], 252);
  EXPECT_EQ(see_through[0], 190);
  // An image palette in RGB: 0 = exactly entry 22's red, 1 = near entry
  // 21's white, 2 = near entry 20's black, 3 = exactly the see-through
  // grey, which goes to the nearest other colour: white. (Compared with the
  // screen's YCbCr numbers as they are, the red would become entry 23's
  // green and the grey entry 8.)
  const std::vector<uint8_t> pal = {red[0], red[1], red[2], 0, 240, 250, 245, 0, 10, 0, 5, 0,
                                    see_through[0], see_through[1], see_through[2], 0};
  struct Case {
    const char* name;
    uint32_t compression;
    bool with_palette;
    int32_t trans;
    std::vector<uint8_t> bits;  // 3 x 2
    std::vector<int> want;      // row by row; -1: left as it was (0)
  };
  const Case cases[] = {
      {"indices", 0, false, -1, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
      {"palette", 0, true, -1, {0, 1, 2, 2, 1, 0}, {22, 21, 20, 20, 21, 22}},
      {"never the see-through entry", 0, true, -1, {3, 3, 0, 3, 2, 1}, {21, 21, 22, 21, 20, 21}},
      {"transparent", 0, false, 2, {1, 2, 3, 2, 2, 6}, {1, -1, 3, -1, -1, 6}},
      {"transparent with a palette", 0, true, 1, {0, 1, 2, 1, 1, 0}, {22, -1, 20, -1, -1, 22}},
      {"upside down", GD_IMAGE_UPSIDEDOWN, false, -1, {1, 2, 3, 4, 5, 6}, {4, 5, 6, 1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HDC dc = GetDC(w);
    RECT clear{0, 0, 200, 100};
    FillRect(dc, &clear, GetStockObject(GRAY_BRUSH));
    const auto bytes = stored_image(3, 2, c.compression, c.with_palette ? 4 : 0, c.trans,
                                    c.with_palette ? pal : std::vector<uint8_t>{}, c.bits);
    GdImage img;
    ASSERT_EQ(GdImageFromBytes(bytes.data(), bytes.size(), c.with_palette, &img), 0);
    EXPECT_EQ(DrawDIB(dc, 5, 7, &img), 0);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(px(15 + i % 3, 17 + i / 3), c.want[size_t(i)] < 0 ? 0 : c.want[size_t(i)]) << i;
    ReleaseDC(w, dc);
  }
  {
    // Rows taken at the image's pitch: the bytes past its width never show.
    const uint8_t padded[] = {1, 2, 3, 99, 99, 4, 5, 6, 99, 99};
    GdImage img;
    img.width = 3, img.height = 2, img.pitch = 5, img.imagebits = padded;
    HDC dc = GetDC(w);
    RECT clear{0, 0, 200, 100};
    FillRect(dc, &clear, GetStockObject(GRAY_BRUSH));
    EXPECT_EQ(DrawDIB(dc, 5, 7, &img), 0);
    ReleaseDC(w, dc);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(px(15 + i % 3, 17 + i / 3), i + 1) << i;
    EXPECT_EQ(px(18, 17), 0);
    EXPECT_EQ(px(18, 18), 0);
  }
  // A window above: the image reaches the device only where it shows.
  std::vector<uint8_t> bits(40 * 20, 5);
  const auto bytes = stored_image(40, 20, 0, 0, -1, {}, bits);
  GdImage img;
  ASSERT_EQ(GdImageFromBytes(bytes.data(), bytes.size(), false, &img), 0);
  HWND over = make_window("PAINTER", WS_VISIBLE, {30, 30, 50, 40}, nullptr, 1);
  pump();
  rec().clear_log();
  HDC dc = GetDC(w);
  ASSERT_EQ(DrawDIB(dc, 10, 10, &img), 0);  // screen (20, 20)-(60, 40)
  ReleaseDC(w, dc);
  long drawn = 0;
  for (const AreaCall& a : rec().areas) {
    const RECT r{a.area.dstx, a.area.dsty, a.area.dstx + a.area.w, a.area.dsty + a.area.h};
    RECT i;
    const RECT cover{30, 30, 50, 40};
    EXPECT_FALSE(IntersectRect(&i, &r, &cover));
    drawn += long(a.area.w) * a.area.h;
  }
  EXPECT_EQ(drawn, 40 * 20 - 20 * 10);
  EXPECT_EQ(px(35, 35), 1);
  EXPECT_EQ(px(25, 25), 5);
  DestroyWindow(over);
  // What is refused.
  GdImage bad = img;
  bad.bpp = 4;
  dc = GetDC(w);
  EXPECT_EQ(DrawDIB(dc, 0, 0, &bad), -1);
  ReleaseDC(w, dc);
  auto broken = bytes;
  broken[40] = 200;  // the bits begin past the end
  EXPECT_EQ(GdImageFromBytes(broken.data(), broken.size(), false, &img), -1);
  broken = bytes;
  broken[28] = 255;  // palette size past the bytes
  EXPECT_EQ(GdImageFromBytes(broken.data(), broken.size(), true, &img), -1);
  EXPECT_EQ(GdImageFromBytes(bytes.data(), 43, false, &img), -1);
}

// The in-memory screen stores narrow rows itself and copies whole rows of
// an area with no value left undrawn: every width, place and mode against
// the pixels one by one.
TEST(MemScreenDrawing, FillsOfEveryWidthTouchExactlyTheirRectangle) {
  constexpr int kScreenW = 100, kScreenH = 6;
  MemScreen m(kScreenW, kScreenH);
  PSD d = m.device();
  for (const int mode : {GD_MODE_COPY, GD_MODE_XOR})
    for (int x = 0; x < 40; x += 13)
      for (int width = 1; width <= 72; ++width)
        for (int rows = 1; rows <= 3; rows += 2) {
          SCOPED_TRACE(testing::Message() << "mode " << mode << ", x " << x << ", width " << width
                                          << ", rows " << rows);
          m.clear(0x35);
          GdSetMode(mode);
          d->FillRect(d, x, 1, x + width - 1, rows, 0xC6);  // past the right edge for the widest
          GdSetMode(GD_MODE_COPY);
          int wrong = 0;
          for (int py = 0; py < kScreenH; ++py)
            for (int px = 0; px < kScreenW; ++px) {
              const bool in = px >= x && px < x + width && py >= 1 && py <= rows;
              const int want = !in ? 0x35 : mode == GD_MODE_XOR ? (0x35 ^ 0xC6) : 0xC6;
              if (m.at(px, py) != want && wrong++ < 3) ADD_FAILURE() << "(" << px << ", " << py << ")";
            }
        }
}

TEST(MemScreenDrawing, AnAreaIsCopiedWithinTheScreenAndSkipsOnlyItsTransparentValue) {
  constexpr int kScreenW = 20, kScreenH = 4;
  MemScreen m(kScreenW, kScreenH);
  PSD d = m.device();
  // A source of 3 rows of 12 at a pitch of 16, value = 10 * row + column.
  std::vector<uint8_t> src(16 * 3);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 16; ++i) src[size_t(16 * j + i)] = uint8_t(i < 12 ? 10 * j + i : 250);
  struct Case {
    int dstx, dsty, transparent;
  } cases[] = {{4, 0, -1}, {-5, 1, -1}, {14, 2, -1}, {-3, -1, 256}, {2, 1, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "at " << c.dstx << "," << c.dsty << ", transparent " << c.transparent);
    m.clear(200);
    GdDrawArea a;
    a.dstx = c.dstx, a.dsty = c.dsty, a.w = 10, a.h = 3;
    a.pixels = src.data(), a.pitch = 16, a.srcx = 2, a.srcy = 0, a.transparent = c.transparent;
    d->DrawArea(d, &a);
    for (int y = 0; y < kScreenH; ++y)
      for (int x = 0; x < kScreenW; ++x) {
        const int i = x - c.dstx, j = y - c.dsty;
        int want = 200;
        if (i >= 0 && i < 10 && j >= 0 && j < 3 && 10 * j + i + 2 != c.transparent) want = 10 * j + i + 2;
        EXPECT_EQ(m.at(x, y), want) << x << "," << y;
      }
  }
}

TEST_F(Paint, TheCaretBlinksByXorEvery500MsAndSurvivesDrawingsOverIt) {
  HWND w = make_window("PAINTER", WS_VISIBLE, {10, 10, 110, 60}, nullptr, 4);
  pump();
  auto caret_px = [&](int i) { return px(10 + 5 + i % 4, 10 + 3 + i / 4); };
  ASSERT_TRUE(CreateCaret(w, nullptr, 4, 10));
  SetCaretPos(5, 3);
  EXPECT_EQ(caret_px(0), 4);
  ShowCaret(w);
  EXPECT_EQ(caret_px(0), 4 ^ 0xFF);
  EXPECT_EQ(caret_px(39), 4 ^ 0xFF);
  EXPECT_EQ(px(10 + 9, 13), 4);   // 4 wide
  EXPECT_EQ(px(15, 13 + 10), 4);  // 10 high
  // It blinks on the engine's clock, not on the application timer.
  EXPECT_EQ(MwGetNextTimeoutValue(), -1);
  ManualClock::now += 499999;
  pump();
  EXPECT_EQ(caret_px(0), 4 ^ 0xFF);
  ManualClock::now += 1;
  pump();
  EXPECT_EQ(caret_px(0), 4);
  ManualClock::now += 500000;
  pump();
  EXPECT_EQ(caret_px(0), 4 ^ 0xFF);
  // A fill over the shown caret: the fill is right under it.
  HDC dc = GetDC(w);
  RECT all{0, 0, 100, 50};
  FillRect(dc, &all, GetStockObject(WHITE_BRUSH));
  ReleaseDC(w, dc);
  EXPECT_EQ(caret_px(0), 5 ^ 0xFF);
  ManualClock::now += 500000;
  pump();
  EXPECT_EQ(caret_px(0), 5);
  // Repainted while shown, moved, hidden and destroyed: the pixels come back.
  ManualClock::now += 500000;
  pump();
  InvalidateRect(w, nullptr, TRUE);
  pump();
  EXPECT_EQ(caret_px(0), 4 ^ 0xFF);
  SetCaretPos(20, 3);
  EXPECT_EQ(caret_px(0), 4);
  EXPECT_EQ(px(30, 13), 4 ^ 0xFF);
  // A window over it: the caret is clipped and the window stays as it is.
  HWND over = make_window("PAINTER", WS_VISIBLE, {30, 10, 32, 30}, nullptr, 9);
  pump();
  EXPECT_EQ(px(30, 13), 9);
  for (int i = 0; i < 3; ++i) {
    ManualClock::now += 500000;
    pump();
    EXPECT_EQ(px(30, 13), 9);
  }
  DestroyWindow(over);
  pump();
  HideCaret(w);
  EXPECT_EQ(px(32, 13), 4);
  ShowCaret(w);
  EXPECT_EQ(px(32, 13), 4 ^ 0xFF);
  DestroyCaret();
  EXPECT_EQ(px(32, 13), 4);
}

TEST_F(Paint, ThePngIsTheScreenThroughThePalette) {
  // The twelve entries of a system palette (from index 0) make index 8 the
  // colour key; YCbCr (235, 128, 128) is (254, 254, 254).
  GdPalEntry sys[12] = {};
  sys[5] = {235, 128, 128, 0};
  sys[4] = {16, 128, 128, 0};
  GdSetPalette(MwScreen(), 0, 12, sys);
  HWND w = make_window("PAINTER", WS_VISIBLE, {0, 0, 10, 10}, nullptr, 5);
  pump();
  const std::string path = output_dir() + "winsys_palette.png";
  std::string error;
  ASSERT_EQ(mem().write_png(path, error), 0) << error;
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&img, path.c_str()));
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(img));
  ASSERT_TRUE(png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr));
  ASSERT_EQ(int(img.width), kW);
  auto at = [&](int x, int y) { return &rgb[(size_t(y) * kW + size_t(x)) * 3]; };
  EXPECT_EQ(at(5, 5)[0], 254);
  EXPECT_EQ(at(5, 5)[1], 254);
  EXPECT_EQ(at(5, 5)[2], 254);
  EXPECT_EQ(at(50, 50)[0], 248);  // the root: index 8, the colour key
  EXPECT_EQ(at(50, 50)[1], 0);
  EXPECT_EQ(at(50, 50)[2], 248);
  // A load of eight entries leaves the key alone.
  GdSetPalette(MwScreen(), 0, 8, sys);
  EXPECT_EQ(mem().rgb(8)[0], 248);
  uint8_t out[3];
  gd_ycbcr_to_rgb(16, 128, 128, out);
  EXPECT_EQ(out[0] + out[1] + out[2], 0);
  (void)w;
}

// A dialog with a caption, a list with a scroll bar and a button, a popup
// over it hidden and shown again elsewhere: a fault in the exposure shows
// only as stray pixels somewhere in the picture.
TEST_F(Paint, ADialogUnderAPopupMatchesItsReferencePicture) {
  GdPalEntry sys[12] = {{37, 226, 112, 0}, {143, 165, 95, 0},  {144, 133, 34, 0},  {154, 48, 167, 0},
                        {16, 128, 128, 0}, {232, 128, 128, 0}, {159, 120, 130, 0}, {128, 62, 45, 0},
                        {0, 0, 0, 0},      {128, 62, 45, 0},   {121, 66, 191, 0},  {154, 48, 167, 0}};
  GdSetPalette(MwScreen(), 0, 12, sys);
  std::vector<GdPalEntry> ramp(244);
  for (int i = 0; i < 244; ++i)
    ramp[size_t(i)] =
        GdPalEntry{uint8_t(16 + i * 219 / 243), uint8_t(128 + (i % 7) * 9 - 27), uint8_t(128 - (i % 5) * 11 + 22), 0};
  GdSetPalette(MwScreen(), 12, 244, ramp.data());
  HFONT font = CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "TESTFONT");
  HWND dlg =
      CreateWindowEx(0, "TESTWIN", "SETUP", WS_OVERLAPPEDWINDOW, 30, 20, 220, 180, nullptr, 26, nullptr, nullptr);
  SetWindowFont(dlg, font, FALSE);
  H().behaviour[dlg].colour = 213;
  HWND list = make_window("PAINTER", WS_CHILD | WS_VISIBLE | WS_BORDER | WS_VSCROLL, {10, 10, 120, 110}, dlg, 4);
  HWND button = make_window("PAINTER", WS_CHILD | WS_VISIBLE | WS_BORDER, {130, 10, 200, 40}, dlg, 2);
  SCROLLINFO si;
  si.fMask = SIF_ALL;
  si.nMax = 29;
  si.nPage = 6;
  si.nPos = 9;
  SetScrollInfo(list, SB_VERT, &si, FALSE);
  ShowWindow(dlg, SW_SHOW);
  HWND popup = make_window("PAINTER", WS_POPUP | WS_VISIBLE | WS_BORDER, {100, 60, 190, 140}, dlg, 7);
  pump();
  ShowWindow(popup, SW_HIDE);
  pump();
  SetWindowPos(popup, nullptr, 180, 150, 0, 0, SWP_NOSIZE);
  ShowWindow(popup, SW_SHOW);
  InvalidateRect(button, nullptr, TRUE);
  pump();
  EXPECT_TRUE(matches_reference(mem(), "dialog_popup"));
  // Probes that tell the same story in numbers.
  EXPECT_EQ(px(170, 120), 213);  // the dialog where the popup was
  EXPECT_EQ(px(185, 155), 7);    // the popup's new place, over the dialog's corner
  EXPECT_EQ(px(260, 160), 7);    // and beyond it
  (void)button;
}

}  // namespace
}  // namespace kiv::winsys::test
