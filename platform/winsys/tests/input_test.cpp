// Pointer input: which window gets a move, a press, a release and the
// wheel, with which hit code; capture; disabled windows and ancestors;
// double clicks; focus; scroll bars.
#include <cstring>

#include "test_devices.h"

namespace kiv::winsys::test {
namespace {

using Input = WinsysTest;

// One logged pointer message in comparable form. Client messages such as WM_MOUSEMOVE carry client
// coordinates and a button mask in wParam; the non-client ones carry screen coordinates and a hit
// code. The wheel is the exception: it is sent with screen coordinates.
struct Msg {
  UINT msg;
  WPARAM wParam;
  int x, y;  // the point in lParam
};

// Turns the harness log of one window into Msg values, oldest first. It sees what was handled
// since the last H().clear(), so the input must be pumped before the call.
std::vector<Msg> pointer_msgs(HWND w) {
  std::vector<Msg> r;
  for (const Logged& l : Harness::get().pointer_of(w))
    r.push_back(Msg{l.msg, l.wParam, GET_X_LPARAM(l.lParam), GET_Y_LPARAM(l.lParam)});
  return r;
}

// Text for a failed expectation; an entry longer than b is cut by snprintf, not written past it.
std::string show(const std::vector<Msg>& v) {
  std::string s;
  char b[64];
  for (const Msg& m : v) {
    std::snprintf(b, sizeof b, "[%#x %lu (%d,%d)] ", m.msg, static_cast<unsigned long>(m.wParam), m.x, m.y);
    s += b;
  }
  return s;
}

// Order counts: the same messages in another order are a mismatch. The sizes are compared first,
// so the index stays within both vectors.
bool same(const std::vector<Msg>& a, const std::vector<Msg>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].msg != b[i].msg || a[i].wParam != b[i].wParam || a[i].x != b[i].x || a[i].y != b[i].y) return false;
  return true;
}

// A dialog at (20, 20) with a bordered caption-less frame (client at 22, 22),
// a button (100 x 30 at client 10, 10: screen 32-132, 32-62) with a border,
// a label (NOHIT) beside it and a disabled control.
class Pointer : public WinsysTest {
 protected:
  void SetUp() override {
    WinsysTest::SetUp();
    // The border is 2 wide on each side, so a client origin lies 2 in from the window's corner: 20
    // + 2 = 22 for the dialog, and 22 + 10 + 2 = 34 for the button.
    dlg = make_window("TESTWIN", WS_VISIBLE | WS_BORDER, {20, 20, 300, 220}, nullptr);
    button = make_window("TESTWIN", WS_CHILD | WS_VISIBLE | WS_BORDER, {10, 10, 110, 40}, dlg);
    label = make_window("NOHIT", WS_CHILD | WS_VISIBLE, {120, 10, 180, 30}, dlg);
    // On the screen this covers 32-132, 82-112, and inner covers 37-52, 87-102. inner is enabled
    // itself; only its parent is disabled.
    off = make_window("TESTWIN", WS_CHILD | WS_VISIBLE | WS_DISABLED, {10, 60, 110, 90}, dlg);
    inner = make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {5, 5, 20, 20}, off);
    pump();
    // Creating and showing the windows logs messages too; they are dropped so that each test
    // starts with an empty log.
    H().clear();
  }
  // `buttons` is the set of buttons held at that moment, not an event: a press is a call with the
  // bit set after one without it, a release the reverse. The pump makes the log complete on
  // return.
  void at(int x, int y, int buttons = 0, int wheel = 0) {
    MwDeliverMouseEvent(x, y, buttons, wheel);
    pump();
  }
  HWND dlg, button, label, off, inner;
};

// Each case puts the pointer in place, clears the log, delivers one event and compares the
// target's whole list of messages.
TEST_F(Pointer, MovesPressesAndReleasesGoWithTheirHitCodes) {
  struct Case {
    const char* name;
    std::function<void()> before;  // sets the scene, not logged
    int x, y, buttons;
    HWND* target;
    std::vector<Msg> want;
  };
  // Client points are relative to the button's client origin (34, 34): the move to (50, 40) gives
  // 50 - 34 = 16 and 40 - 34 = 6, followed by the non-client move with the screen point as it is.
  // Over a border only the non-client message comes.
  const Case cases[] = {
      {"move in a client area",
       [] {},
       50,
       40,
       0,
       &button,
       {{WM_MOUSEMOVE, 0, 16, 6}, {WM_NCMOUSEMOVE, HTCLIENT, 50, 40}}},
      {"move over a border", [] {}, 33, 33, 0, &button, {{WM_NCMOUSEMOVE, HTBORDER, 33, 33}}},
      {"press in a client area",
       [this] { at(60, 45); },
       60,
       45,
       GD_BUTTON_L,
       &button,
       {{WM_LBUTTONDOWN, MK_LBUTTON, 26, 11}}},
      {"press on a border",
       [this] { at(32, 50); },
       32,
       50,
       GD_BUTTON_L,
       &button,
       {{WM_NCLBUTTONDOWN, HTBORDER, 32, 50}}},
      {"release inside",
       [this] { at(60, 45, GD_BUTTON_L); },
       60,
       45,
       0,
       &button,
       {{WM_LBUTTONUP, 0, 26, 11}, {WM_NCLBUTTONUP, HTCLIENT, 60, 45}}},
      {"a window answering hit code 0 gets the non-client press",
       [this] { at(150, 40); },
       150,
       40,
       GD_BUTTON_L,
       &label,
       {{WM_NCLBUTTONDOWN, HTNOWHERE, 150, 40}}},
      {"right button", [this] { at(61, 45); }, 61, 45, GD_BUTTON_R, &button, {{WM_RBUTTONDOWN, MK_RBUTTON, 27, 11}}},
      {"right release on a border",
       [this] { at(32, 51, GD_BUTTON_R); },
       32,
       51,
       0,
       &button,
       {{WM_NCRBUTTONUP, HTBORDER, 32, 51}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    // The log is cleared after the scene is set. A press or release case already has the pointer
    // at its point, so no move is mixed into its list.
    H().clear();
    at(c.x, c.y, c.buttons);
    const auto got = pointer_msgs(*c.target);
    EXPECT_TRUE(same(got, c.want)) << show(got);
    // Nobody else heard of it.
    size_t total = 0;
    // The target is among these five windows, so a total equal to its own count means that the
    // other four got nothing.
    for (HWND w : {dlg, button, label, off, inner}) total += pointer_msgs(w).size();
    EXPECT_EQ(total, got.size());
    // Lets the buttons go, so that the next case does not start with one held.
    at(c.x, c.y, 0);
  }
}

// The cases depend on their order: the left button stays down through the three moves, the fourth
// case releases it, and the wheel then turns with no button held but the capture still set.
TEST_F(Pointer, TheCaptureHolderGetsEverythingAndHitCodeZeroOutsideIt) {
  struct Case {
    const char* name;
    int x, y, buttons;
    std::vector<Msg> want;
  };
  // The pointer starts pressed inside the button, which takes the capture.
  const Case cases[] = {
      {"move inside", 40, 40, GD_BUTTON_L, {{WM_MOUSEMOVE, MK_LBUTTON, 6, 6}, {WM_NCMOUSEMOVE, HTCLIENT, 40, 40}}},
      {"move over another window", 150, 100, GD_BUTTON_L, {{WM_NCMOUSEMOVE, HTNOWHERE, 150, 100}}},
      {"move off every window", 310, 230, GD_BUTTON_L, {{WM_NCMOUSEMOVE, HTNOWHERE, 310, 230}}},
      {"release outside: only the non-client release", 310, 230, 0, {{WM_NCLBUTTONUP, HTNOWHERE, 310, 230}}},
      {"wheel outside", 310, 230, 0, {}},
  };
  // The move comes first, so the press that follows changes only the button state.
  at(50, 40);
  at(50, 40, GD_BUTTON_L);
  SetCapture(button);
  EXPECT_EQ(GetCapture(), button);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H().clear();
    // Case has no wheel field, so this case is picked by its name and turns the wheel by 2; its
    // empty list is not compared.
    if (std::strcmp(c.name, "wheel outside") == 0) {
      at(c.x, c.y, c.buttons, 2);
      const auto got = pointer_msgs(button);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].msg, WM_MOUSEWHEEL);
      EXPECT_EQ(GET_WHEEL_DELTA(got[0].wParam), 2);
      continue;
    }
    at(c.x, c.y, c.buttons);
    const auto got = pointer_msgs(button);
    EXPECT_TRUE(same(got, c.want)) << show(got);
    EXPECT_TRUE(pointer_msgs(label).empty());
    EXPECT_TRUE(pointer_msgs(dlg).empty());
  }
  ReleaseCapture();
  EXPECT_EQ(GetCapture(), nullptr);
  H().clear();
  // This point lies in the dialog's client area outside the button: with the capture gone, the
  // move goes to the window under the pointer again.
  at(150, 100);
  EXPECT_TRUE(pointer_msgs(button).empty());
  EXPECT_FALSE(pointer_msgs(dlg).empty());
}

// A press on a disabled control goes to its nearest enabled parent, but a disabled top-level
// window ends the search and the press is lost.
TEST_F(Pointer, DisabledWindowsAndWindowsWithADisabledAncestorGetNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    int x, y;
    HWND* want;  // null: nobody gets the press
  };
  const Case cases[] = {
      {"a disabled control: its enabled parent gets it", [] {}, 100, 100, &dlg},
      {"a control inside a disabled one: the disabled one's parent", [] {}, 45, 95, &dlg},
      {"a control of a disabled dialog: nobody", [this] { EnableWindow(dlg, FALSE); }, 50, 40, nullptr},
      {"the disabled dialog itself: nobody", [this] { EnableWindow(dlg, FALSE); }, 250, 200, nullptr},
      {"the capture holder disabled: the capture went",
       [this] {
         SetCapture(button);
         EnableWindow(button, FALSE);
       },
       250, 200, &dlg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes what an earlier case disabled or captured; without this the cases after the disabled
    // dialog would find no window to press.
    EnableWindow(dlg, TRUE);
    EnableWindow(button, TRUE);
    ReleaseCapture();
    c.setup();
    at(c.x, c.y);
    // Drops the move that placed the pointer, so that the press must be the first message in the
    // log.
    H().clear();
    at(c.x, c.y, GD_BUTTON_L);
    at(c.x, c.y, 0);
    for (HWND w : {dlg, button, label, off, inner}) {
      const auto got = pointer_msgs(w);
      if (c.want && w == *c.want) {
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got[0].msg, UINT(WM_LBUTTONDOWN));
        // 22 is the dialog's client origin, which fits because each case that names a window names
        // the dialog: a press at x 100 arrives as 78.
        EXPECT_EQ(got[0].x, c.x - 22);
      } else {
        EXPECT_TRUE(got.empty()) << show(got);
      }
    }
  }
  // Keys follow the same rule for the dialog.
  EnableWindow(dlg, FALSE);
  // The last case left the button disabled, so the dialog and the button are both disabled when
  // the key arrives.
  SetFocus(button);
  H().clear();
  MwDeliverKeyboardEvent(13, 0, 0, true);
  pump();
  EXPECT_TRUE(H().of(dlg, WM_KEYDOWN).empty());
}

// The pointer is over the button's client area at (26, 11), yet the message must carry the screen
// point.
TEST_F(Pointer, TheWheelGoesUnderThePointerSigned) {
  for (int delta : {1, -1, 3, -120}) {
    H().clear();
    at(60, 45, 0, delta);
    auto got = H().of(button, WM_MOUSEWHEEL);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(GET_WHEEL_DELTA(got[0].wParam), delta);
    // The sign must reach the top bit of wParam: with a 64-bit WPARAM, a -1 extended to 32 bits
    // only would read as positive here.
    EXPECT_EQ(intptr_t(got[0].wParam) > 0, delta > 0);  // read as signed, it keeps its sign
    EXPECT_EQ(GET_X_LPARAM(got[0].lParam), 60);         // screen coordinates
  }
}

// Both limits are inclusive: 500000 us and 4 pixels (x 10 to 14) still make a double click, 500001
// us or 5 pixels do not. Both clicks must also fall in the same window.
TEST_F(Input, DoubleClicksOnlyForClassesThatAskForThem) {
  HWND dbl = make_window("DBLWIN", WS_VISIBLE, {0, 0, 100, 100}, nullptr);
  HWND plain = make_window("TESTWIN", WS_VISIBLE, {100, 0, 200, 100}, nullptr);
  HWND dbl2 = make_window("DBLWIN", WS_VISIBLE, {0, 100, 100, 200}, nullptr);
  struct Case {
    const char* name;
    HWND first, second;
    int x2;  // second press x (first at the window's 10, 10)
    // Added to the manual clock between the first click's release and the second press.
    int64_t gap_us;
    UINT second_msg;
  };
  const Case cases[] = {
      {"quick and close", dbl, dbl, 12, 300000, WM_LBUTTONDBLCLK},
      {"at the limit", dbl, dbl, 14, 500000, WM_LBUTTONDBLCLK},
      {"too slow", dbl, dbl, 10, 500001, WM_LBUTTONDOWN},
      {"too far", dbl, dbl, 15, 100000, WM_LBUTTONDOWN},
      {"a class without CS_DBLCLKS", plain, plain, 10, 100000, WM_LBUTTONDOWN},
      {"another window", dbl, dbl2, 10, 100000, WM_LBUTTONDOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RECT r1, r2;
    GetWindowRect(c.first, &r1);
    GetWindowRect(c.second, &r2);
    // Ten seconds is far above the 500000 us limit, so the last click of one case cannot pair with
    // the first of the next.
    ManualClock::now += 10000000;  // no earlier click counts
    MwDeliverMouseEvent(r1.left + 10, r1.top + 10, 0, 0);
    MwDeliverMouseEvent(r1.left + 10, r1.top + 10, GD_BUTTON_L, 0);
    MwDeliverMouseEvent(r1.left + 10, r1.top + 10, 0, 0);
    // The first click is handled before the clock moves on, so the gap lies wholly between the two
    // clicks.
    pump();
    ManualClock::now += c.gap_us;
    H().clear();
    const int x = r2.left + c.x2 - (c.first == c.second ? 0 : 0);
    MwDeliverMouseEvent(x, r2.top + 10, GD_BUTTON_L, 0);
    MwDeliverMouseEvent(x, r2.top + 10, 0, 0);
    pump();
    auto got = pointer_msgs(c.second);
    // Only the first press message is judged; the flag makes a case fail when no press arrived at
    // all.
    bool found = false;
    for (const Msg& m : got)
      if (m.msg == WM_LBUTTONDOWN || m.msg == WM_LBUTTONDBLCLK) {
        EXPECT_EQ(m.msg, c.second_msg) << show(got);
        found = true;
        break;
      }
    EXPECT_TRUE(found) << show(got);
  }
}

// With no window focused, GetFocus answers the desktop window, and SetFocus returns the previous
// holder.
TEST_F(Input, FocusMovesWithKillAndSetFocus) {
  HWND d = make_window("TESTWIN", WS_VISIBLE, {0, 0, 200, 200}, nullptr);
  HWND a = make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {0, 0, 50, 50}, d);
  HWND b = make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {60, 0, 110, 50}, d);
  EXPECT_EQ(GetFocus(), GetDesktopWindow());
  EXPECT_EQ(SetFocus(a), GetDesktopWindow());
  H().clear();
  EXPECT_EQ(SetFocus(b), a);
  // The loser is told first and the winner second, and each message names the other window in
  // wParam.
  ASSERT_EQ(H().log.size(), 2u);
  EXPECT_EQ(H().log[0].hwnd, a);
  EXPECT_EQ(H().log[0].msg, WM_KILLFOCUS);
  EXPECT_EQ(H().log[0].wParam, reinterpret_cast<WPARAM>(b));
  EXPECT_EQ(H().log[1].hwnd, b);
  EXPECT_EQ(H().log[1].msg, WM_SETFOCUS);
  EXPECT_EQ(H().log[1].wParam, reinterpret_cast<WPARAM>(a));
  H().clear();
  SetFocus(b);  // already: nothing
  EXPECT_TRUE(H().log.empty());
  ShowWindow(b, SW_HIDE);
  EXPECT_EQ(GetFocus(), GetDesktopWindow());
  // The log was last cleared before the SetFocus that changed nothing, so this one message comes
  // from the hiding.
  EXPECT_EQ(H().of(b, WM_KILLFOCUS).size(), 1u);
  SetFocus(a);
  // The focus is on the child a; destroying its parent must take the focus away as well.
  DestroyWindow(d);
  EXPECT_EQ(GetFocus(), GetDesktopWindow());
}

TEST_F(Input, HidingOrDestroyingTheCaptureHolderReleasesTheCapture) {
  HWND a = make_window("TESTWIN", WS_VISIBLE, {0, 0, 100, 100}, nullptr);
  HWND c = make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {0, 0, 50, 50}, a);
  EXPECT_EQ(SetCapture(c), nullptr);
  EXPECT_EQ(SetCapture(c), c);
  // The holder is c, but its parent is hidden: a window that stops showing because of an ancestor
  // loses the capture too.
  ShowWindow(a, SW_HIDE);
  EXPECT_EQ(GetCapture(), nullptr);
  ShowWindow(a, SW_SHOW);
  SetCapture(c);
  DestroyWindow(c);
  EXPECT_EQ(GetCapture(), nullptr);
}

TEST_F(Input, HitCodesOfTheDefaultProcedure) {
  HWND w = make_window("TESTWIN", WS_VISIBLE | WS_BORDER | WS_VSCROLL | WS_HSCROLL, {10, 10, 110, 110}, nullptr);
  // Client (12,12)-(92,92), vertical bar x 92-108, horizontal bar y 92-108.
  struct Case {
    int x, y, hit;
  };
  // The right and bottom edges are exclusive: the window ends at 110, so x 109 is still border and
  // 111 is outside. (100, 100) is the corner where the two bars meet, which answers as border.
  const Case cases[] = {{5, 5, HTNOWHERE},  {111, 50, HTNOWHERE}, {50, 50, HTCLIENT},
                        {12, 12, HTCLIENT}, {100, 50, HTVSCROLL}, {50, 100, HTHSCROLL},
                        {10, 50, HTBORDER}, {100, 100, HTBORDER}, {109, 50, HTBORDER}};
  for (const Case& c : cases)
    EXPECT_EQ(SendMessage(w, WM_NCHITTEST, 0, MAKELPARAM(c.x, c.y)), c.hit) << c.x << "," << c.y;
  RECT rc;
  GetClientRect(w, &rc);
  // 100 less two borders of 2 and one bar of 16 leaves 80 each way.
  EXPECT_EQ(rc.right, 80);
  EXPECT_EQ(rc.bottom, 80);
}

TEST_F(Input, ScrollBarClicksAndDragsSendTheirCodes) {
  // A bar 16 wide at x 84-100, y 0-100: arrows 0-16 and 84-100, track 16-84.
  HWND w = make_window("TESTWIN", WS_VISIBLE | WS_VSCROLL, {0, 0, 100, 100}, nullptr);
  SCROLLINFO si;
  si.fMask = SIF_RANGE | SIF_PAGE | SIF_POS;
  si.nMin = 0;
  si.nMax = 99;
  si.nPage = 10;
  si.nPos = 0;
  EXPECT_EQ(SetScrollInfo(w, SB_VERT, &si, TRUE), 0);
  // The position is held to nMax - nPage + 1 = 99 - 10 + 1 = 90, and SetScrollInfo returns the
  // position it settled on.
  si.nPos = 500;
  EXPECT_EQ(SetScrollInfo(w, SB_VERT, &si, TRUE), 90);  // the last page
  si.nPos = 0;
  SetScrollInfo(w, SB_VERT, &si, TRUE);
  // The thumb: 68 * 10 / 100 = 6 -> 8 pixels at the track's start (16-24).
  struct Case {
    int y;
    int code;
  };
  // With the thumb at 16-24, y 5 is in the upper arrow, 95 in the lower one and 60 in the track
  // below the thumb.
  const Case cases[] = {{5, SB_LINEUP}, {95, SB_LINEDOWN}, {60, SB_PAGEDOWN}};
  for (const Case& c : cases) {
    H().clear();
    MwDeliverMouseEvent(90, c.y, 0, 0);
    MwDeliverMouseEvent(90, c.y, GD_BUTTON_L, 0);
    MwDeliverMouseEvent(90, c.y, 0, 0);
    pump();
    auto got = H().of(w, WM_VSCROLL);
    ASSERT_EQ(got.size(), 1u) << c.y;
    EXPECT_EQ(int(LOWORD(got[0].wParam)), c.code);
  }
  // Page up above the thumb once it moved down.
  si.fMask = SIF_POS;
  // SIF_POS alone changes the position and keeps the range and page. At 45 the thumb's top is at
  // 46, so y 20 now lies in the track above it.
  si.nPos = 45;
  SetScrollInfo(w, SB_VERT, &si, TRUE);
  H().clear();
  MwDeliverMouseEvent(90, 20, GD_BUTTON_L, 0);
  MwDeliverMouseEvent(90, 20, 0, 0);
  pump();
  ASSERT_EQ(H().of(w, WM_VSCROLL).size(), 1u);
  EXPECT_EQ(int(LOWORD(H().of(w, WM_VSCROLL)[0].wParam)), SB_PAGEUP);
  // Drag the thumb: it starts at 16 + 60 * 45 / 90 = 46.
  si.nPos = 0;
  SetScrollInfo(w, SB_VERT, &si, TRUE);
  H().clear();
  // Each event is taken once the one before it was handled, as from the driver.
  for (auto [y, b] : std::vector<std::pair<int, int>>{{18, GD_BUTTON_L},   // on the thumb, 2 below its top
                                                      {48, GD_BUTTON_L},   // thumb top at 46: 30 of 60 -> 45
                                                      {200, GD_BUTTON_L},  // past the end: 90
                                                      {200, 0},
                                                      {18, 0}}) {  // after the release: no more tracking
    MwDeliverMouseEvent(90, y, b, 0);
    pump();
  }
  auto got = H().of(w, WM_VSCROLL);
  // Five events give two messages: the press on the thumb, the release and the move after it send
  // none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(int(LOWORD(got[0].wParam)), SB_THUMBTRACK);
  EXPECT_EQ(int(HIWORD(got[0].wParam)), 45);
  // The thumb stops at the end of its 60 pixels of travel, so y 200 gives the highest position,
  // 90.
  EXPECT_EQ(int(HIWORD(got[1].wParam)), 90);
  SCROLLINFO out;
  out.fMask = SIF_ALL;
  ASSERT_TRUE(GetScrollInfo(w, SB_VERT, &out));
  EXPECT_EQ(out.nMax, 99);
  EXPECT_EQ(out.nPage, 10u);
  // Disabled: clicks do nothing.
  EnableScrollBar(w, SB_VERT, ESB_DISABLE_BOTH);
  H().clear();
  // The same point in the upper arrow sent SB_LINEUP while the bar was enabled.
  MwDeliverMouseEvent(90, 5, GD_BUTTON_L, 0);
  MwDeliverMouseEvent(90, 5, 0, 0);
  pump();
  EXPECT_TRUE(H().of(w, WM_VSCROLL).empty());
}

}  // namespace
}  // namespace kiv::winsys::test
