// SLIDER and PRESSKEY: ranges in either order, clamping, the held-key
// repeat on forwarded ticks, clicks on the groove and the thumb, dragging
// past the ends, the wheel with and without a buddy, hover notifications,
// the looks by state; a key's clicks, right clicks and highlight, its label
// measure and its looks.
#include <string>

#include "controls_fixture.h"

namespace kiv::menu::test {
namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

class Slider : public ControlsTest {
 protected:
  // 220 x 12: thumb 16 x 12, track 200, so position p of 0 ... 100 puts the
  // thumb at 2 + 2p.
  HWND slider(DWORD style = SLS_CHANGENOTIFY | SLS_HOVERNOTIFY, int id = 70) {
    HWND s = make("SLIDER", "", kChild | style, 10, 10, 220, 12, id);
    pump();
    return s;
  }
  static int pos(HWND s) { return int(SendMessage(s, SLM_GETPOS, 0, 0)); }
  static void range(HWND s, int a, int b) { SendMessage(s, SLM_SETRANGE, WPARAM(a), LPARAM(b)); }
  // The WM_HSCROLL positions the parent received since the last clear.
  std::vector<int> scrolls() const {
    std::vector<int> r;
    for (const Logged& l : Harness::get().of(parent_, WM_HSCROLL)) r.push_back(int(l.wParam));
    return r;
  }
  void tick(HWND s) {
    SendMessage(s, WM_TIMER, 0, 0);
    pump();
  }
  std::string text_of(HWND h) {
    char b[32];
    GetWindowText(h, b, sizeof b);
    return b;
  }
};

TEST_F(Slider, HeldKeyDoublesItsStepOnEveryTick) {
  HWND s = slider();
  range(s, 0, 100);
  SetFocus(s);
  clear_notes();
  SendMessage(s, WM_KEYDOWN, VK_RIGHT, 0);
  pump();
  EXPECT_EQ(pos(s), 1);
  EXPECT_EQ(notes(), (std::vector<Note>{{SLN_STARTCHANGE, 70}, {CN_TICKS_ON, 70}}));
  EXPECT_EQ(MwGetWindowFlags(s) & SLST_REPEATUP, SLST_REPEATUP);
  const int want[] = {3, 7, 15, 31, 63, 100, 100};
  for (int w : want) {
    tick(s);
    EXPECT_EQ(pos(s), w);
  }
  EXPECT_EQ(scrolls(), (std::vector<int>{1, 3, 7, 15, 31, 63, 100, 100}));
  EXPECT_EQ(MwGetWindowFlags(s) & (SLST_REPEATUP | SLST_REPEATDOWN), 0u) << "no room left: the repeat ends";
  tick(s);
  EXPECT_EQ(scrolls().size(), 8u) << "not repeating: a tick does nothing";
  // The key comes up: the change ends and the ticks are turned off, although
  // the repeat already ran into the end.
  clear_notes();
  SendMessage(s, WM_KEYUP, VK_RIGHT, 0);
  EXPECT_EQ(notes(), (std::vector<Note>{{SLN_ENDCHANGE, 70}, {CN_TICKS_OFF, 70}}));
  // At the maximum a key step sends nothing and starts no repeat.
  clear_notes();
  SendMessage(s, WM_KEYDOWN, VK_RIGHT, 0);
  SendMessage(s, WM_KEYUP, VK_RIGHT, 0);
  EXPECT_TRUE(notes().empty());
  EXPECT_TRUE(scrolls().empty());
  // Downwards, and the focus leaving in the middle of the repeat.
  SendMessage(s, WM_KEYDOWN, VK_LEFT, 0);
  tick(s);
  EXPECT_EQ(pos(s), 97);
  EXPECT_EQ(MwGetWindowFlags(s) & SLST_REPEATDOWN, SLST_REPEATDOWN);
  SetFocus(parent_);
  EXPECT_EQ(notes(), (std::vector<Note>{{SLN_STARTCHANGE, 70}, {CN_TICKS_ON, 70}, {SLN_ENDCHANGE, 70},
                                        {CN_TICKS_OFF, 70}}));
  EXPECT_EQ(MwGetWindowFlags(s) & (SLST_REPEATDOWN | SLST_FOCUSED), 0u);
  // Other keys do nothing; without style 0x10 only the ticks are told.
  HWND plain = slider(0, 71);
  range(plain, -10, 10);
  clear_notes();
  SendMessage(plain, WM_KEYDOWN, VK_UP, 0);
  EXPECT_TRUE(notes().empty());
  SendMessage(plain, WM_KEYDOWN, VK_LEFT, 0);
  EXPECT_TRUE(notes().empty()) << "at the minimum";
  SendMessage(plain, WM_KEYDOWN, VK_RIGHT, 0);
  SendMessage(plain, WM_KEYUP, VK_RIGHT, 0);
  EXPECT_EQ(notes(), (std::vector<Note>{{CN_TICKS_ON, 71}, {CN_TICKS_OFF, 71}}));
  EXPECT_EQ(pos(plain), -9);
}

TEST_F(Slider, RangesPositionsAndTheBuddy) {
  HWND buddy = make("STATIC", "B", kChild | SS_TEXT, 240, 10, 60, 16, 80);
  HWND s = slider();
  SendMessage(s, SLM_SETBUDDY, 0, reinterpret_cast<LPARAM>(buddy));
  clear_notes();
  // An unset range: nothing moves, nothing divides.
  SendMessage(s, SLM_SETPOS, 0, 5);
  SendMessage(s, SLM_STEPUP, 0, 0);
  SendMessage(s, WM_KEYDOWN, VK_RIGHT, 0);
  tick(s);
  SendMessage(s, WM_MOUSEWHEEL, WHEEL_WPARAM(3), 0);
  EXPECT_EQ(pos(s), 0);
  EXPECT_EQ(text_of(buddy), "B");
  range(s, 5, 5);
  const POINT groove = at(s, 150, 6);
  click(groove.x, groove.y);
  EXPECT_EQ(pos(s), 5);
  EXPECT_EQ(notes(), (std::vector<Note>{{SLN_STARTCHANGE, 70}, {SLN_ENDCHANGE, 70}}));
  EXPECT_EQ(scrolls(), std::vector<int>{5}) << "a click off the thumb reports even an unchanged value";
  clear_notes();
  struct Case {
    const char* what;
    UINT msg;
    int w, l;
    int pos;
    const char* buddy;
  };
  const Case cases[] = {
      {"range, larger end first", SLM_SETRANGE, 100, 20, 20, "B"},
      {"position clamped up", SLM_SETPOS, 0, 500, 100, "100"},
      {"range, smaller first: back to the minimum, buddy kept", SLM_SETRANGE, 20, 100, 20, "100"},
      {"position", SLM_SETPOS, 0, 50, 50, "50"},
      {"position clamped down", SLM_SETPOS, 0, -7, 20, "20"},
      {"step down at the minimum", SLM_STEPDOWN, 0, 0, 20, "20"},
      {"step up", SLM_STEPUP, 0, 0, 21, "21"},
      {"negative range", SLM_SETRANGE, -50, -60, -60, "21"},
      {"step up in it", SLM_STEPUP, 0, 0, -59, "-59"},
  };
  SetWindowText(buddy, "B");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SendMessage(s, c.msg, WPARAM(c.w), LPARAM(c.l)), 0);
    EXPECT_EQ(pos(s), c.pos);
    EXPECT_EQ(text_of(buddy), c.buddy);
  }
  int32_t lo = 1, hi = 1;
  EXPECT_EQ(SendMessage(s, SLM_GETRANGE, reinterpret_cast<WPARAM>(&lo), reinterpret_cast<LPARAM>(&hi)), 0);
  EXPECT_EQ(lo, -60);
  EXPECT_EQ(hi, -50);
  EXPECT_TRUE(scrolls().empty()) << "messages never notify";
  // The full range of an int: the thumb is placed without overflow.
  range(s, INT32_MIN, INT32_MAX);
  SendMessage(s, SLM_SETPOS, 0, INT32_MAX);
  EXPECT_EQ(pos(s), INT32_MAX);
  SendMessage(s, WM_KEYDOWN, VK_LEFT, 0);
  for (int i = 0; i < 40; ++i) tick(s);
  EXPECT_EQ(pos(s), INT32_MIN);
}

TEST_F(Slider, ClicksDragsAndTheWheel) {
  HWND s = slider();
  range(s, 0, 100);
  clear_notes();
  // A click on the groove right of the thumb jumps to the value under it:
  // x = 110 - 8 - 2 = 100 of a track of 200 gives 101 * 100 / 200 = 50.
  POINT p = at(s, 110, 6);
  click(p.x, p.y);
  EXPECT_EQ(pos(s), 50);
  EXPECT_EQ(scrolls(), std::vector<int>{50});
  EXPECT_EQ(notes(), (std::vector<Note>{{SLN_STARTCHANGE, 70}, {SLN_ENDCHANGE, 70}}));
  // A click on the thumb (now 102 ... 118) moves nothing and sends no scroll.
  clear_notes();
  p = at(s, 112, 6);
  click(p.x, p.y);
  EXPECT_EQ(pos(s), 50);
  EXPECT_TRUE(scrolls().empty());
  // Dragging the thumb, past the right end and back past the left.
  clear_notes();
  p = at(s, 110, 6);
  move(p.x, p.y);
  press(p.x, p.y);
  EXPECT_EQ(MwGetWindowFlags(s) & SLST_DRAGGING, SLST_DRAGGING);
  p = at(s, 160, 6);
  move(p.x, p.y);
  EXPECT_EQ(pos(s), 75);
  p = at(s, 400, 40);  // outside the slider
  move(p.x, p.y);
  EXPECT_EQ(pos(s), 100);
  p = at(s, -50, 6);
  move(p.x, p.y);
  EXPECT_EQ(pos(s), 0);
  release(p.x, p.y);
  EXPECT_EQ(scrolls(), (std::vector<int>{75, 100, 0}));
  EXPECT_EQ(MwGetWindowFlags(s) & (SLST_DRAGGING | SLST_CAPTURE), 0u);
  EXPECT_NE(GetCapture(), s) << "released outside: the capture goes";
  // The wheel moves it only with a buddy.
  clear_notes();
  SendMessage(s, WM_MOUSEWHEEL, WHEEL_WPARAM(5), 0);
  EXPECT_EQ(pos(s), 0);
  HWND buddy = make("STATIC", "", kChild | SS_TEXT, 240, 10, 60, 16, 80);
  SendMessage(s, SLM_SETBUDDY, 0, reinterpret_cast<LPARAM>(buddy));
  SendMessage(s, WM_MOUSEWHEEL, WHEEL_WPARAM(5), 0);
  SendMessage(s, WM_MOUSEWHEEL, WHEEL_WPARAM(-2), 0);
  SendMessage(s, WM_MOUSEWHEEL, WHEEL_WPARAM(-9), 0);
  EXPECT_EQ(pos(s), 0);
  EXPECT_EQ(scrolls(), (std::vector<int>{5, 3, 0}));
  EXPECT_EQ(text_of(buddy), "0");
}

TEST_F(Slider, HoverOverTheThumb) {
  HWND s = slider();
  range(s, 0, 100);
  clear_notes();
  POINT p = at(s, 150, 6);
  move(p.x, p.y);
  EXPECT_EQ(GetCapture(), s) << "taken for hover tracking";
  EXPECT_TRUE(notes().empty());
  p = at(s, 8, 6);
  move(p.x, p.y);
  EXPECT_EQ(MwGetWindowFlags(s) & SLST_HOVER, SLST_HOVER);
  p = at(s, 9, 6);
  move(p.x, p.y);
  EXPECT_EQ(notes(), (std::vector<Note>{{BN_HOVER, 70}})) << "once";
  p = at(s, 100, 6);
  move(p.x, p.y);
  EXPECT_EQ(notes(), (std::vector<Note>{{BN_HOVER, 70}, {BN_LEAVE, 70}}));
  // Back on the thumb, then out of the slider.
  clear_notes();
  p = at(s, 8, 6);
  move(p.x, p.y);
  p = at(s, 8, 60);
  move(p.x, p.y);
  EXPECT_EQ(notes(), (std::vector<Note>{{BN_HOVER, 70}, {BN_LEAVE, 70}}));
  EXPECT_EQ(MwGetWindowFlags(s) & (SLST_HOVER | SLST_CAPTURE), 0u);
  EXPECT_EQ(GetCapture(), nullptr);
  // A press on the thumb ends the hover report.
  clear_notes();
  p = at(s, 8, 6);
  move(p.x, p.y);
  press(p.x, p.y);
  release(p.x, p.y);
  EXPECT_EQ(notes(), (std::vector<Note>{{BN_HOVER, 70}, {SLN_STARTCHANGE, 70}, {BN_LEAVE, 70}, {SLN_ENDCHANGE, 70}}));
}

// ---- PRESSKEY --------------------------------------------------------------------------------

class Presskey : public ControlsTest {
 protected:
  HWND key_(const char* label, DWORD style = WS_BORDER, int id = 90) {
    HWND k = make("PRESSKEY", label, kChild | style, 10 + 50 * (id - 90), 10, 40, 28, id);
    pump();
    return k;
  }
};

TEST_F(Presskey, ClicksRightClicksAndReleasesOutside) {
  HWND k = key_("A");
  clear_notes();
  POINT p = at(k, 10, 10);
  move(p.x, p.y);
  press(p.x, p.y);
  EXPECT_EQ(MwGetWindowFlags(k) & PKST_HELD, PKST_HELD);
  EXPECT_EQ(GetCapture(), k);
  release(p.x, p.y);
  EXPECT_EQ(notes(), (std::vector<Note>{{PKN_CLICKED, 90}}));
  EXPECT_EQ(MwGetWindowFlags(k) & PKST_HELD, 0u);
  // Pressed on the key, released outside it: nothing.
  clear_notes();
  press(p.x, p.y);
  move(p.x + 200, p.y);
  release(p.x + 200, p.y);
  EXPECT_TRUE(notes().empty());
  EXPECT_EQ(MwGetWindowFlags(k) & PKST_HELD, 0u);
  EXPECT_EQ(GetCapture(), nullptr);
  // A right press.
  MwDeliverMouseEvent(p.x, p.y, GD_BUTTON_R, 0);
  pump();
  MwDeliverMouseEvent(p.x, p.y, 0, 0);
  pump();
  EXPECT_EQ(notes(), (std::vector<Note>{{PKN_RCLICK, 90}}));
  // Hiding a held key lets go of the mouse.
  press(p.x, p.y);
  ShowWindow(k, SW_HIDE);
  EXPECT_EQ(MwGetWindowFlags(k) & PKST_HELD, 0u);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(Presskey, HighlightLabelAndLooks) {
  HWND k = key_("AB");
  auto word = [&] { return reinterpret_cast<uintptr_t>(MwGetWindowData(k)); };
  EXPECT_EQ(word(), uintptr_t(16 | (16 << 16))) << "two box cells";
  SetWindowText(k, "ABC");
  EXPECT_EQ(word(), uintptr_t(24 | (16 << 16)));
  pump();
  // 40 x 28 with a 2-pixel frame: client 36 x 24, "ABC" at (6, 4) of it.
  auto pix = [&](int x, int y) {
    RECT r;
    GetWindowRect(k, &r);
    return int(px(r.left + x, r.top + y));
  };
  const int tx = 2 + 6, ty = 2 + 4;
  EXPECT_EQ(pix(0, 10), 1) << "frame: stock brush 3";
  EXPECT_EQ(pix(0, 0), 4) << "rounded corner";
  EXPECT_EQ(pix(tx + 3, ty + 6), 5) << "text: system colour 9";
  EXPECT_EQ(pix(tx, ty + 6), 4) << "text background: system colour 1";
  EXPECT_EQ(pix(3, 3), 4) << "face erased";
  SendMessage(k, PKM_PRESS, 1, 0);
  pump();
  EXPECT_EQ(MwGetWindowFlags(k) & PKST_HIGHLIGHTED, PKST_HIGHLIGHTED);
  EXPECT_EQ(pix(0, 10), 3) << "highlighted frame: stock brush 6";
  EXPECT_EQ(pix(tx + 3, ty + 6), 3) << "highlighted text: system colour 26";
  SendMessage(k, PKM_RELEASE, 0, 0);
  pump();
  EXPECT_EQ(MwGetWindowFlags(k) & PKST_HIGHLIGHTED, 0u);
  EXPECT_EQ(pix(0, 10), 3) << "without wParam nothing is repainted";
  SendMessage(k, PKM_PRESS, 0, 0);
  SendMessage(k, PKM_RELEASE, 1, 0);
  pump();
  EXPECT_EQ(pix(0, 10), 1);
  // Held: the face moves one pixel right and down.
  const POINT p = at(k, 30, 20);
  move(p.x, p.y);
  press(p.x, p.y);
  EXPECT_EQ(pix(tx + 1, ty + 2), 4) << "the glyph's first column moved away";
  EXPECT_EQ(pix(tx + 2, ty + 3), 5);
  release(p.x, p.y);
  EXPECT_EQ(pix(tx + 1, ty + 2), 5);
  // Images: the space key, the backspace key; the disabled state word.
  HWND space = key_(" ", WS_BORDER, 91);
  HWND back = key_("BS", WS_BORDER | PKS_BACKSPACE, 92);
  HWND off = key_("X", WS_BORDER | WS_DISABLED, 93);
  pump();
  RECT r;
  GetWindowRect(space, &r);
  // The image is centred in the client area: (10, 4) of it.
  EXPECT_EQ(px(r.left + 2 + 10 + 2, r.top + 2 + 4 + 12), 5) << "the space bar's bottom line";
  GetWindowRect(back, &r);
  EXPECT_EQ(px(r.left + 2 + 10 + 10, r.top + 2 + 4 + 7), 5) << "the backspace arrow's shaft";
  EXPECT_EQ(px(r.left + 2 + 10 + 10, r.top + 2 + 4 + 2), 4) << "no text drawn";
  EXPECT_EQ(MwGetWindowFlags(off) & PKST_DISABLED, PKST_DISABLED);
  EnableWindow(off, TRUE);
  EXPECT_EQ(MwGetWindowFlags(off) & PKST_DISABLED, 0u);
}

TEST_F(Presskey, TheFirstPaintErasesTheCell) {
  // Made hidden over a parent painted in another colour, then shown: its
  // face is the key's own, not what lay there.
  HWND k = make("PRESSKEY", "Z", WS_CHILD | WS_BORDER, 10, 10, 40, 28, 94);
  H().behaviour[parent_].colour = 9;
  InvalidateRect(parent_, nullptr, TRUE);
  pump();
  ASSERT_EQ(px(kParentX + 13, kParentY + 13), 9);
  ShowWindow(k, SW_SHOW);
  pump();
  EXPECT_EQ(px(kParentX + 13, kParentY + 13), 4);
}

}  // namespace
}  // namespace kiv::menu::test
