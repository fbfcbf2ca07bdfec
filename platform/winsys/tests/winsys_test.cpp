// The engine: opening, messages and handles, windows and their data, the
// one application timer and its select time-out, descriptor input, keys,
// SIGTERM and the window-tree dump.
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "base/clock.h"
#include "test_devices.h"

namespace kiv::winsys::test {
namespace {

using Engine = WinsysTest;

// ---- Opening -----------------------------------------------------------------------

TEST(WinsysOpen, AFailingDeviceFailsTheStartAndClosesWhatWasOpened) {
  // The four counts on the right show the opening order: keyboard, screen, mouse. A keyboard
  // failure leaves the screen unopened, a screen failure closes the keyboard, and a mouse failure
  // closes both. In the failing cases the test makes no MwClose call, so those closes must come
  // from MwOpen itself.
  struct Case {
    const char* name;
    int kbd_result, mouse_result;
    bool screen_fails;
    int want;
    int kbd_closes, screen_opens, screen_closes, mouse_closes;
  };
  const Case cases[] = {
      {"all open", 0, 0, false, 0, 1, 1, 1, 1},
      {"keyboard fails", -1, 0, false, -1, 0, 0, 0, 0},
      {"screen fails", 0, 0, true, -1, 1, 0, 0, 0},
      {"mouse fails", 0, -1, false, -1, 1, 1, 1, 0},
      {"no mouse (-2) is no failure", 0, -2, false, 0, 1, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answers and close counters of TestInput are static and outlive a case, so each round
    // starts from reset() and then sets its own answers. Setting them first would leave them at
    // the mercy of the reset.
    TestInput::reset();
    TestInput::kbd_open_result = c.kbd_result;
    TestInput::mouse_open_result = c.mouse_result;
    RecordingScreen screen(64, 48);
    screen.fail_open = c.screen_fails;
    MwDrivers d;
    d.kbd = TestInput::keyboard();
    d.mouse = TestInput::mouse();
    d.screen = screen.device();
    MwSetDrivers(d);
    EXPECT_EQ(MwOpen(), c.want);
    EXPECT_EQ(MwIsOpen(), c.want == 0);
    if (c.want == 0) {
      EXPECT_NE(GetDesktopWindow(), nullptr);
      RECT r;
      GetWindowRect(GetDesktopWindow(), &r);
      EXPECT_EQ(r.right, 64);
      EXPECT_EQ(r.bottom, 48);
      // The screen of this case is 64 wide, so the middle is 64 / 2 = 32.
      EXPECT_EQ(MwGetPointer().x, 32);  // the pointer starts in the middle
      MwClose();
    }
    EXPECT_EQ(TestInput::kbd_closes, c.kbd_closes);
    EXPECT_EQ(screen.mem().opens(), c.screen_opens);
    EXPECT_EQ(screen.mem().closes(), c.screen_closes);
    EXPECT_EQ(TestInput::mouse_closes, c.mouse_closes);
  }
  // The drivers set last still point at a screen that died with its loop round. An empty set drops
  // those pointers before another test opens the engine.
  MwSetDrivers(MwDrivers{});
  TestInput::reset();
}

TEST(WinsysOpen, WithoutAScreenDriverTheEngineDrawsOnAMemoryScreen) {
  MwSetDrivers(MwDrivers{});
  ASSERT_EQ(MwOpen(), 0);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1024);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 768);
  // The refused second open must leave the first one running, which is why a single MwClose
  // follows.
  EXPECT_EQ(MwOpen(), -1);  // once
  MwClose();
}

// ---- Messages and handles ------------------------------------------------------------

TEST_F(Engine, PostedAndSentMessagesKeepTheirNumbersAndPointerSizedWords) {
  HWND w = make_window("TESTWIN", WS_VISIBLE, {0, 0, 50, 50}, nullptr);
  int local = 0;
  // The cast through uintptr_t fits the value to the pointer width. A 64-bit build keeps all of
  // it, a 32-bit build keeps 0x90ABCDEF, and the comparison below holds in both while still
  // showing a word cut to 16 bits.
  const WPARAM big = WPARAM(uintptr_t(0x1234567890ABCDEFull));
  const LPARAM ptr = reinterpret_cast<LPARAM>(&local);
  struct Case {
    UINT msg;
    bool post;
  };
  const Case cases[] = {{0xF0B1, true}, {0xF180, false}, {0x40A, true}, {0x1013, false}, {WM_FDINPUT, true}};
  for (const Case& c : cases) {
    H().clear();
    if (c.post)
      ASSERT_TRUE(PostMessage(w, c.msg, big, ptr));
    else
      SendMessage(w, c.msg, big, ptr);
    // Posted messages reach the window procedure here. Sent ones were logged before SendMessage
    // returned, so for them the pump must add no second copy.
    pump();
    auto got = H().of(w, c.msg);
    ASSERT_EQ(got.size(), 1u) << std::hex << c.msg;
    EXPECT_EQ(got[0].wParam, big);
    EXPECT_EQ(got[0].lParam, ptr);
  }
}

TEST_F(Engine, MessagesForADestroyedWindowAreDropped) {
  HWND a = make_window("TESTWIN", WS_VISIBLE, {0, 0, 50, 50}, nullptr);
  HWND b = make_window("TESTWIN", WS_VISIBLE, {0, 0, 50, 50}, nullptr);
  ASSERT_TRUE(PostMessage(a, WM_USER + 1, 0, 0));
  ASSERT_TRUE(PostMessage(b, WM_USER + 1, 0, 0));
  // Both messages are still queued at this point, with the one for a in front. Its removal must
  // not hold up or swallow the one for b behind it.
  ASSERT_TRUE(DestroyWindow(a));
  pump();
  EXPECT_TRUE(H().of(a, WM_USER + 1).empty());
  EXPECT_EQ(H().of(b, WM_USER + 1).size(), 1u);
  // Every call on the old handle finds nothing.
  H().clear();
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(PostMessage(a, WM_USER, 0, 0));
  EXPECT_EQ(SendMessage(a, WM_USER, 0, 0), 0);
  // A hand-made message stands for one that a loop had already taken from the queue when its
  // window was destroyed. Dispatching it must reach no procedure and answer 0.
  MSG m{a, WM_USER, 0, 0, 0, {}};
  EXPECT_EQ(DispatchMessage(&m), 0);
  EXPECT_FALSE(ShowWindow(a, SW_SHOW));
  EXPECT_FALSE(SetWindowPos(a, nullptr, 1, 1, 1, 1, 0));
  EXPECT_EQ(GetDC(a), nullptr);
  EXPECT_EQ(SetTimer(a, 1, 10, nullptr), 0u);
  EXPECT_TRUE(H().log.empty());
  // A new window never gets the old handle.
  HWND c = make_window("TESTWIN", 0, {0, 0, 5, 5}, nullptr);
  // Were the value used again, a stale handle kept by a caller, or a message still carrying it,
  // would reach an unrelated window.
  EXPECT_NE(c, a);
}

TEST_F(Engine, CreationGetsItsParametersAndMinusOneFromCreateAborts) {
  int param = 0;
  const void* seen = nullptr;
  DWORD style_seen = 0;
  const char* refuse = "refuse";
  WNDCLASS wc;
  wc.lpszClassName = "CREATOR";
  // A class takes a plain function pointer, so the lambda can capture nothing. It logs through the
  // Harness singleton and reports back through lpCreateParams.
  wc.lpfnWndProc = [](HWND h, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
    Harness::get().log.push_back(Logged{h, msg, wp, lp});
    if (msg == WM_CREATE) {
      auto* cs = reinterpret_cast<CREATESTRUCT*>(lp);
      // The refusal returns before DefWindowProc and before the write through lpCreateParams, so
      // the failed creation leaves the caller's variable as it was.
      if (cs->lpszName && std::strcmp(cs->lpszName, "refuse") == 0) return -1;
      *static_cast<const void**>(cs->lpCreateParams) = cs->lpCreateParams;
    }
    return DefWindowProc(h, msg, wp, lp);
  };
  ASSERT_NE(RegisterClass(&wc), 0);
  EXPECT_EQ(RegisterClass(&wc), 0);  // once
  (void)param;
  (void)style_seen;
  // The class was registered as "CREATOR" and is asked for as "creator", so this also checks that
  // the lookup ignores case.
  HWND ok = CreateWindowEx(0, "creator", "fine", WS_VISIBLE, 1, 2, 30, 40, nullptr, 7, nullptr, &seen);
  ASSERT_NE(ok, nullptr);
  // The procedure stored the creation parameter at the address the parameter itself names. The
  // variable holding its own address therefore shows that the pointer arrived unchanged.
  EXPECT_EQ(seen, &seen);
  EXPECT_EQ(GetDlgCtrlID(ok), 7);
  auto creates = H().of(ok, WM_CREATE);
  ASSERT_EQ(creates.size(), 1u);

  H().clear();
  HWND bad = CreateWindowEx(0, "CREATOR", refuse, WS_VISIBLE, 0, 0, 10, 10, nullptr, 8, nullptr, &seen);
  EXPECT_EQ(bad, nullptr);
  // It got WM_CREATE and then WM_DESTROY, and left nothing behind.
  ASSERT_FALSE(H().log.empty());
  // The caller got a null handle, so the log is the one place to learn which handle the aborted
  // window had. The log was cleared just before, which makes its first entry belong to that
  // window.
  HWND gone = H().log.front().hwnd;
  EXPECT_FALSE(IsWindow(gone));
  EXPECT_EQ(H().of(gone, WM_DESTROY).size(), 1u);
  EXPECT_EQ(CreateWindowEx(0, "NOSUCHCLASS", "", 0, 0, 0, 1, 1, nullptr, 0, nullptr, nullptr), nullptr);
  // The class exists here, so what makes the creation fail is a WS_CHILD style without a parent.
  EXPECT_EQ(CreateWindowEx(0, "TESTWIN", "", WS_CHILD, 0, 0, 1, 1, nullptr, 0, nullptr, nullptr), nullptr);
}

TEST_F(Engine, EveryWindowHasAnEditableTextAPrivatePointerAFlagWordAndAFont) {
  HWND d = make_window("TESTWIN", WS_VISIBLE, {0, 0, 100, 100}, nullptr);
  HWND c = make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {5, 5, 20, 20}, d, -1, 42);
  size_t size = 0;
  char* buf = MwGetTextBuffer(c, &size);
  ASSERT_NE(buf, nullptr);
  // 65 bytes are 64 characters and the closing zero, the amount the test then writes straight into
  // the window's own storage. GetWindowText must see that text although SetWindowText was not
  // called.
  EXPECT_GE(size, 65u);
  std::memset(buf, 'x', 64);
  buf[64] = '\0';
  char out[80];
  EXPECT_EQ(GetWindowText(c, out, sizeof out), 64);
  EXPECT_EQ(GetWindowTextLength(c), 64);
  EXPECT_EQ(GetWindowText(c, out, 5), 4);  // cut to the buffer
  EXPECT_STREQ(out, "xxxx");
  SetWindowText(c, "\xB0\xA1 text");
  GetWindowText(c, out, sizeof out);
  EXPECT_STREQ(out, "\xB0\xA1 text");
  // 300 characters exceed the 64 that the buffer above was asked to hold, so a window's text must
  // not be cut at that minimum.
  const std::string long_text(300, 'y');
  SetWindowText(c, long_text.c_str());
  EXPECT_EQ(GetWindowTextLength(c), 300);

  int data = 5;
  MwSetWindowData(c, &data);
  MwSetWindowFlags(c, 0x8000001F);
  EXPECT_EQ(MwGetWindowData(c), &data);
  EXPECT_EQ(MwGetWindowFlags(c), 0x8000001Fu);
  EXPECT_EQ(GetDlgItem(d, 42), c);
  EXPECT_EQ(GetDlgItem(d, 43), nullptr);
  EXPECT_EQ(GetParent(c), d);
  // A new window takes its parent's font.
  HFONT f = CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "TESTFONT");
  ASSERT_NE(f, nullptr);
  SetWindowFont(d, f, FALSE);
  HWND c2 = make_window("TESTWIN", WS_CHILD, {0, 0, 5, 5}, d);
  EXPECT_EQ(GetWindowFont(c2), f);
  // The child c was made before its parent got the new font and keeps the system font. The font is
  // taken over at creation, and a later change of the parent's font is not passed down.
  EXPECT_EQ(GetWindowFont(c), GetStockObject(SYSTEM_FONT));
  // A popup's parent is its owner; it lives at screen coordinates.
  HWND p = make_window("TESTWIN", WS_POPUP, {200, 100, 230, 130}, c);
  EXPECT_EQ(GetParent(p), c);
  RECT r;
  GetWindowRect(p, &r);
  // The owner's client area starts at 5, so a popup placed like a child would be at 205. It stays
  // at 200.
  EXPECT_EQ(r.left, 200);
  EXPECT_EQ(GetWindowLong(c, GWL_ID), 42);
  // WS_VISIBLE is left out of the new style on purpose. The next check finds it still set, so
  // showing and hiding have to go through ShowWindow or its like and not through the style word.
  SetWindowLong(c, GWL_STYLE, LONG(WS_CHILD | 0x800));
  EXPECT_EQ(DWORD(GetWindowLong(c, GWL_STYLE)), WS_CHILD | WS_VISIBLE | 0x800);  // visibility stays
  // Destroying the owner destroys what it owns.
  DestroyWindow(d);
  // The destruction goes through two kinds of tie: c goes as the child of d, and p goes because
  // its owner c does.
  EXPECT_FALSE(IsWindow(c));
  EXPECT_FALSE(IsWindow(p));
}

TEST_F(Engine, GetFirstVisibleWindowIsTheTopmostShownTopLevelWindow) {
  EXPECT_EQ(GetFirstVisibleWindow(), nullptr);
  HWND a = make_window("TESTWIN", WS_VISIBLE, {0, 0, 10, 10}, nullptr);
  HWND b = make_window("TESTWIN", 0, {0, 0, 10, 10}, nullptr);
  EXPECT_EQ(GetFirstVisibleWindow(), a);
  ShowWindow(b, SW_SHOW);
  EXPECT_EQ(GetFirstVisibleWindow(), b);
  SetWindowPos(a, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(GetFirstVisibleWindow(), a);
  SetWindowPos(a, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(GetFirstVisibleWindow(), b);
  // Moving without SWP_NOZORDER raises, as a keyboard placed by its caller does.
  SetWindowPos(a, nullptr, 3, 3, 0, 0, SWP_NOSIZE);
  EXPECT_EQ(GetFirstVisibleWindow(), a);
  SetWindowPos(b, nullptr, 4, 4, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  EXPECT_EQ(GetFirstVisibleWindow(), a);
}

TEST_F(Engine, ShowEnableAndPositionSendTheirMessages) {
  HWND d = make_window("TESTWIN", 0, {10, 10, 110, 110}, nullptr);
  HWND c = make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {5, 6, 25, 26}, d);
  H().clear();
  // ShowWindow answers whether the window was visible before the call: false for the first, true
  // for the second. The second changes nothing and so must send no further WM_SHOWWINDOW, which
  // the count of 1 below checks.
  EXPECT_FALSE(ShowWindow(d, SW_SHOW));
  EXPECT_TRUE(ShowWindow(d, SW_SHOW));
  EXPECT_TRUE(IsWindowVisible(c));
  EXPECT_EQ(H().of(d, WM_SHOWWINDOW).size(), 1u);
  EXPECT_EQ(H().of(d, WM_SHOWWINDOW)[0].wParam, 1u);
  // The answer is whether the window was disabled before the call, so disabling an enabled window
  // gives FALSE and doing it again gives TRUE.
  EXPECT_FALSE(EnableWindow(d, FALSE));
  EXPECT_TRUE(EnableWindow(d, FALSE));  // no change, no message
  EXPECT_EQ(H().of(d, WM_ENABLE).size(), 1u);
  EXPECT_TRUE(EnableWindow(d, TRUE));
  EXPECT_EQ(H().of(d, WM_ENABLE).back().wParam, 1u);
  H().clear();
  // A child moves with its parent and is placed in its parent's client area.
  SetWindowPos(d, nullptr, 50, 40, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  RECT r;
  GetWindowRect(c, &r);
  // The child sits at (5, 6) in its parent, whose origin is now (50, 40), which gives 55 and 46 on
  // the screen. The test windows here have no frame, so client and window origin coincide.
  EXPECT_EQ(r.left, 55);
  EXPECT_EQ(r.top, 46);
  EXPECT_EQ(H().of(d, WM_MOVE).size(), 1u);
  EXPECT_EQ(H().of(d, WM_SIZE).size(), 0u);
  SetWindowPos(c, nullptr, 1, 2, 30, 31, SWP_NOZORDER);
  GetWindowRect(c, &r);
  EXPECT_EQ(r.left, 51);
  // The child was moved to x 1 in a parent at 50 and made 30 wide: left is 51, and right is 51 +
  // 30 = 81, one past the last column.
  EXPECT_EQ(r.right, 81);
  auto sizes = H().of(c, WM_SIZE);
  ASSERT_EQ(sizes.size(), 1u);
  EXPECT_EQ(LOWORD(WPARAM(sizes[0].lParam)), 30u);
  EXPECT_EQ(HIWORD(WPARAM(sizes[0].lParam)), 31u);
  EXPECT_EQ(H().of(c, WM_WINDOWPOSCHANGED).size(), 1u);
  POINT pt{0, 0};
  ClientToScreen(c, &pt);
  EXPECT_EQ(pt.x, 51);
  ScreenToClient(c, &pt);
  EXPECT_EQ(pt.x, 0);
}

// ---- The application timer ----------------------------------------------------------

int g_proc_calls = 0;
UINT_PTR g_proc_id = 0;
// SetTimer takes a plain function, so the results go into globals, and a test that uses them must
// zero the count first.
void timer_proc(HWND, UINT msg, UINT_PTR id, DWORD) {
  if (msg == WM_TIMER) {
    g_proc_calls++;
    g_proc_id = id;
  }
}

TEST_F(Engine, OneTimerOnlyANewSetTimerReplacesTheOld) {
  HWND a = make_window("TESTWIN", WS_VISIBLE, {0, 0, 10, 10}, nullptr);
  HWND b = make_window("TESTWIN", WS_VISIBLE, {0, 0, 10, 10}, nullptr);
  // The tick counts are for 950 ms of system time. A period of 100 ms fires at 100 to 900, nine
  // times; one of 300 ms fires at 300, 600 and 900, three times. The end lies between two ticks so
  // that no count hangs on a boundary.
  struct Case {
    const char* name;
    std::function<void()> setup;
    int a_ticks, b_ticks;
  };
  const Case cases[] = {
      {"the second replaces the first",
       [&] {
         SetTimer(a, 1, 100, nullptr);
         SetTimer(b, 2, 300, nullptr);
       },
       0, 3},
      {"killing the replaced one changes nothing",
       [&] {
         SetTimer(a, 1, 100, nullptr);
         SetTimer(b, 2, 300, nullptr);
         EXPECT_FALSE(KillTimer(a, 1));
       },
       0, 3},
      {"a wrong id kills nothing",
       [&] {
         SetTimer(a, 1, 100, nullptr);
         EXPECT_FALSE(KillTimer(a, 2));
       },
       9, 0},
      {"killed",
       [&] {
         SetTimer(a, 0, 100, nullptr);
         EXPECT_TRUE(KillTimer(a, 0));
       },
       0, 0},
      {"the same window again restarts it",
       [&] {
         SetTimer(a, 0, 300, nullptr);
         SetTimer(a, 0, 100, nullptr);
       },
       9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KillTimer(a, 0);
    H().clear();
    c.setup();
    // Run the loop through 950 ms of system time.
    const int64_t end = ManualClock::now + 950000;
    MSG m;
    while (ManualClock::now < end) {
      // The clock moves on only when no message is left, so each due tick is handled before time
      // passes and none can merge with the next.
      if (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        DispatchMessage(&m);
        continue;
      }
      ManualClock::now += 10000;
    }
    EXPECT_EQ(int(H().of(a, WM_TIMER).size()), c.a_ticks);
    EXPECT_EQ(int(H().of(b, WM_TIMER).size()), c.b_ticks);
    // KillTimer needs both the right window and the right id, as the third case shows. Each pair a
    // case may leave running is therefore killed by name, and the call that does not match does
    // nothing.
    KillTimer(b, 2);
    KillTimer(a, 1);
  }
}

TEST_F(Engine, TimerProcedureAndTimeoutValueAndTheEndOfItsWindow) {
  HWND a = make_window("TESTWIN", WS_VISIBLE, {0, 0, 10, 10}, nullptr);
  EXPECT_EQ(MwGetNextTimeoutValue(), -1);
  g_proc_calls = 0;
  // The id asked for is 0, yet the answer is 1, so that a caller can tell success from the 0 that
  // means failure. The procedure still gets the id 0.
  ASSERT_EQ(SetTimer(a, 0, 200, timer_proc), 1u);
  EXPECT_EQ(MwGetNextTimeoutValue(), 200);
  ManualClock::now += 155500;
  // 200 ms less 155.5 ms leaves 44.5 ms, reported as 45. Rounded down, a caller sleeping that long
  // would wake before the timer is due.
  EXPECT_EQ(MwGetNextTimeoutValue(), 45);  // rounded up
  ManualClock::now += 44500;
  EXPECT_EQ(MwGetNextTimeoutValue(), 0);
  pump();
  EXPECT_EQ(g_proc_calls, 1);  // the procedure, not the window, gets it
  EXPECT_EQ(g_proc_id, 0u);
  EXPECT_TRUE(H().of(a, WM_TIMER).empty());
  EXPECT_EQ(MwGetNextTimeoutValue(), 200);
  DestroyWindow(a);
  EXPECT_EQ(MwGetNextTimeoutValue(), -1);
}

TEST_F(Engine, TheSelectTimeoutIsTheHostSpanOfTheTimersRemainingSystemTime) {
  HWND a = make_window("TESTWIN", WS_VISIBLE, {0, 0, 10, 10}, nullptr);
  struct Case {
    double scale;
    int period_ms;
    int64_t elapsed_us;  // system time gone since SetTimer
  };
  const Case cases[] = {{1, 200, 0}, {4, 200, 0}, {10, 200, 50000}, {400, 1000, 998000}, {2.5, 30, 7000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scale);
    clk::configure(1300000000, c.scale);
    SetTimer(a, 0, UINT(c.period_ms), nullptr);
    ManualClock::now += c.elapsed_us;
    // This clears the window's first paint and other pending work while the timer is not yet due,
    // so that GetMessage below has nothing to do but wait for it.
    pump();
    RecordingWait::timeouts.clear();
    MSG m;
    ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
    EXPECT_EQ(m.message, WM_TIMER);
    std::vector<int64_t> waits;
    // Time-outs of 0 are mere looks at the descriptors. What remains is the real waiting, and it
    // must be a single wait: a span too short would wake the loop early and add a second one.
    for (int64_t t : RecordingWait::timeouts)
      if (t != 0) waits.push_back(t);
    ASSERT_EQ(waits.size(), 1u);
    // The conversion is applied to what is left, not to the whole period: 200 ms with 50 ms gone
    // leaves 150000 us, and 1000 ms with 998 ms gone leaves 2000 us of system time.
    EXPECT_EQ(waits[0], clk::host_span_us(int64_t(c.period_ms) * 1000 - c.elapsed_us));
    KillTimer(a, 0);
  }
}

// ---- Descriptor input ------------------------------------------------------------------

TEST_F(Engine, AReadableDescriptorGivesOneFdInputAtATime) {
  HWND a = make_window("TESTWIN", WS_VISIBLE, {0, 0, 10, 10}, nullptr);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  MwRegisterFdInput(a, p[0]);
  MwRegisterFdInput(a, p[0]);  // once
  pump();
  EXPECT_TRUE(H().of(a, WM_FDINPUT).empty());
  ASSERT_EQ(::write(p[1], "abcdef", 6), 6);
  // Not read: the next WM_FDINPUT comes only after the first was taken.
  MSG m;
  int got = 0;
  // The messages are taken but not dispatched, and the pipe stays unread, so this would go on
  // without end. The limit of five passes stops it.
  for (int i = 0; i < 5 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE); ++i)
    if (m.message == WM_FDINPUT) {
      EXPECT_EQ(int(m.wParam), p[0]);
      ++got;
    }
  EXPECT_EQ(got, 5);  // level-triggered, one per pass
  // A handler that reads what came ends them.
  H().behaviour[a].handler = [&](HWND, UINT msg, WPARAM wp, LPARAM, bool* handled) -> LRESULT {
    if (msg != WM_FDINPUT) return 0;
    // Sixteen bytes are enough to take all six written above in one read. A smaller buffer would
    // leave the descriptor readable and bring a second WM_FDINPUT.
    char buf[16];
    (void)!::read(int(wp), buf, sizeof buf);
    *handled = true;
    return 0;
  };
  H().clear();
  pump();
  EXPECT_EQ(H().of(a, WM_FDINPUT).size(), 1u);
  // Unregistered: nothing more.
  MwUnregisterFdInput(a, p[0]);
  // This byte is left in the pipe on purpose. When the descriptor is registered again below, it is
  // readable at once, so only the end of the window can keep the messages away.
  ASSERT_EQ(::write(p[1], "x", 1), 1);
  H().clear();
  pump();
  EXPECT_TRUE(H().of(a, WM_FDINPUT).empty());
  // The window's end unregisters it.
  MwRegisterFdInput(a, p[0]);
  DestroyWindow(a);
  H().clear();
  // If the registration outlived its window, the unread byte would keep the loop busy up to pump's
  // limit of 10000. The small bound leaves room for a little other work.
  EXPECT_LT(pump(), 3);
  ::close(p[0]);
  ::close(p[1]);
}

// ---- Keys ------------------------------------------------------------------------------

int map_key(int key, bool) {
  // These two keys also lie above 0xF801, so they have to be tested before the general range,
  // which would turn them into 0xFC.
  if (key == 0xF816 || key == 0xF847) return 3;
  if (key >= 0xF801) return 0xFC;
  return key;
}

TEST_F(Engine, KeysGoToTheTopLevelWindowOfTheFocusOrTheFirstVisibleOne) {
  MwBoardHooks hooks;
  hooks.key_map = map_key;
  MwSetBoardHooks(hooks);
  HWND live = make_window("TESTWIN", WS_VISIBLE, {0, 0, 320, 240}, nullptr);
  HWND dlg = make_window("TESTWIN", WS_VISIBLE, {20, 20, 200, 200}, nullptr);
  HWND edit = make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {5, 5, 50, 20}, dlg);
  HWND hidden = make_window("TESTWIN", 0, {0, 0, 5, 5}, nullptr);
  struct Case {
    const char* name;
    std::function<void()> setup;
    HWND want;  // null: nobody
  };
  const Case cases[] = {
      {"focus on the root: the first visible top-level window", [&] { SetFocus(nullptr); }, dlg},
      {"focus in a control: its dialog", [&] { SetFocus(edit); }, dlg},
      {"focus on the live view under the dialog", [&] { SetFocus(live); }, live},
      {"the focus window hidden: the focus went to the root",
       [&] {
         SetFocus(edit);
         ShowWindow(dlg, SW_HIDE);
       },
       live},
      {"the dialog disabled: nothing",
       [&] {
         ShowWindow(dlg, SW_SHOW);
         SetFocus(edit);
         EnableWindow(dlg, FALSE);
       },
       nullptr},
      {"the focus window destroyed: the first visible again",
       [&] {
         EnableWindow(dlg, TRUE);
         HWND tmp = make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {1, 1, 2, 2}, live);
         SetFocus(tmp);
         // The destroyed window was a child of live, but the keys then go to dlg. The focus falls
         // back to the root and not to the parent, and the root means the first visible top-level
         // window.
         DestroyWindow(tmp);
       },
       dlg},
  };
  (void)hidden;
  // The cases build on each other and must run in this order: the fourth hides the dialog, the
  // fifth shows and disables it, and the sixth enables it again.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    H().clear();
    MwDeliverKeyboardEvent(0xF816, 0, 0, true);
    MwDeliverKeyboardEvent(0xF816, 0, 0, false);
    pump();
    std::vector<Logged> keys;
    for (const Logged& l : H().log)
      if (l.msg == WM_KEYDOWN || l.msg == WM_KEYUP) keys.push_back(l);
    if (!c.want) {
      EXPECT_TRUE(keys.empty());
      continue;
    }
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].hwnd, c.want);
    EXPECT_EQ(keys[0].msg, WM_KEYDOWN);
    EXPECT_EQ(keys[1].msg, WM_KEYUP);
    EXPECT_EQ(keys[0].wParam, 3u);      // mapped
    EXPECT_EQ(keys[0].lParam, 0xF816);  // unmapped
  }
}

TEST_F(Engine, TranslateMessageGivesCharactersOnlyForPrintableUnmappedKeys) {
  MwBoardHooks hooks;
  hooks.key_map = map_key;
  MwSetBoardHooks(hooks);
  HWND w = make_window("TESTWIN", WS_VISIBLE, {0, 0, 10, 10}, nullptr);
  SetFocus(w);
  struct Case {
    int key;
    bool pressed;
    bool char_wanted;
  };
  // Characters come for presses from 0x20 to 0x7E, and the neighbours 0x1F and 0x7F mark the
  // edges. 0x0141 has 0x41 as its low byte and still gives none, so the whole key value is
  // compared. 0xF816 gives none although it is mapped to 3.
  const Case cases[] = {{0x41, true, true},    {0x20, true, true},   {0x7E, true, true},   {0x7F, true, false},
                        {0x1F, true, false},   {0x0D, true, false},  {0x41, false, false}, {0xF816, true, false},
                        {0xF80A, true, false}, {0x0141, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    H().clear();
    MwDeliverKeyboardEvent(c.key, 0, 0, c.pressed);
    pump();
    auto chars = H().of(w, WM_CHAR);
    ASSERT_EQ(chars.size(), c.char_wanted ? 1u : 0u);
    if (c.char_wanted) {
      EXPECT_EQ(chars[0].wParam, WPARAM(c.key));
      EXPECT_EQ(chars[0].lParam, 0);
    }
  }
}

class EngineWithInput : public WinsysTest {
 protected:
  void SetUp() override {
    // The flag has to be set before the base class opens the engine, since the input devices are
    // chosen for that opening.
    with_input_ = true;
    WinsysTest::SetUp();
  }
};

TEST_F(EngineWithInput, KeysAndPointerComeThroughTheDriversDescriptors) {
  HWND w = make_window("TESTWIN", WS_VISIBLE, {0, 0, 320, 240}, nullptr);
  H().clear();
  TestInput::key(0x0031, true);
  TestInput::key(0x0031, false);
  pump();
  auto downs = H().of(w, WM_KEYDOWN);
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].wParam, 0x31u);
  EXPECT_EQ(H().of(w, WM_CHAR).size(), 1u);
  EXPECT_EQ(H().of(w, WM_KEYUP).size(), 1u);
  // Relative motion from the middle, kept on the screen.
  H().clear();
  TestInput::mouse_rel(10, -5, 0, 0);
  pump();
  // The pointer starts at the middle of the 320 x 240 screen: 160 + 10 = 170 and 120 - 5 = 115.
  EXPECT_EQ(MwGetPointer().x, 170);
  EXPECT_EQ(MwGetPointer().y, 115);
  auto moves = H().of(w, WM_MOUSEMOVE);
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(GET_X_LPARAM(moves[0].lParam), 170);
  ASSERT_FALSE(rec().cursor.empty());  // the cursor follows through the screen's slot
  EXPECT_EQ(rec().cursor.back(), std::make_pair(170, 115));
  TestInput::mouse_rel(1000, 1000, 0, GD_BUTTON_L);
  pump();
  EXPECT_EQ(MwGetPointer().x, kW - 1);
  EXPECT_EQ(MwGetPointer().y, kH - 1);
  EXPECT_EQ(H().of(w, WM_LBUTTONDOWN).size(), 1u);
  // The button is still held in this record, so it is no new press. The motion from 319 by -2000
  // stops at 0, and the wheel step of -1 reaches the window as -1, without scaling.
  TestInput::mouse_rel(-2000, 0, -1, GD_BUTTON_L);
  pump();
  EXPECT_EQ(MwGetPointer().x, 0);
  auto wheel = H().of(w, WM_MOUSEWHEEL);
  ASSERT_EQ(wheel.size(), 1u);
  EXPECT_EQ(GET_WHEEL_DELTA(wheel[0].wParam), -1);
}

TEST_F(EngineWithInput, PaintingWaitsWhileInputWaits) {
  HWND w = make_window("TESTWIN", WS_VISIBLE, {0, 0, 320, 240}, nullptr);
  pump();
  InvalidateRect(w, nullptr, TRUE);
  TestInput::key(0x0031, true);
  MSG m;
  std::vector<UINT> order;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    order.push_back(m.message);
    DispatchMessage(&m);
  }
  // The window was marked before the key was written, yet the key comes first. There is no WM_CHAR
  // because this loop does not call TranslateMessage.
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], WM_KEYDOWN);
  EXPECT_EQ(order[1], WM_PAINT);
  // UpdateWindow paints at once, without the loop.
  H().clear();
  InvalidateRect(w, nullptr, TRUE);
  UpdateWindow(w);
  EXPECT_EQ(H().paints[w], 1);
  EXPECT_EQ(pump(), 0);
}

TEST_F(EngineWithInput, ARepaintLooksAtInputOnceAndATimerDueAfterItComesAfterTheInputThatCameMeanwhile) {
  HWND a = make_window("TESTWIN", WS_VISIBLE, {0, 0, 100, 100}, nullptr);
  HWND b = make_window("TESTWIN", WS_VISIBLE, {100, 0, 200, 100}, nullptr);
  HWND c = make_window("TESTWIN", WS_VISIBLE, {200, 0, 300, 100}, nullptr);
  pump();
  // A wait with a time-out of 0 is a look at the descriptors without sleeping, so counting the
  // zeros counts the looks.
  auto looks = [] {
    return std::count(RecordingWait::timeouts.begin(), RecordingWait::timeouts.end(), int64_t(0));
  };
  // Nothing due: the pass after the paints ends without another look.
  RecordingWait::timeouts.clear();
  for (HWND w : {a, b, c}) InvalidateRect(w, nullptr, TRUE);
  EXPECT_EQ(pump(), 3);
  EXPECT_EQ(looks(), 1);
  // A key (for c, the top window) and the timer's time both come while b
  // paints: the key first.
  SetTimer(a, 5, 100, nullptr);
  // The handler leaves its handled flag alone, so b is still painted as usual. Moving the clock by
  // 100000 us makes the 100 ms timer due at the very moment the key is waiting.
  H().behaviour[b].handler = [](HWND, UINT msg, WPARAM, LPARAM, bool*) -> LRESULT {
    if (msg == WM_PAINT) {
      TestInput::key(0x0031, true);
      ManualClock::now += 100000;
    }
    return 0;
  };
  for (HWND w : {a, b, c}) InvalidateRect(w, nullptr, TRUE);
  MSG m;
  std::vector<std::pair<HWND, UINT>> order;
  while (order.size() < 10 && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    order.emplace_back(m.hwnd, m.message);
    DispatchMessage(&m);
  }
  // The key arrives during b's paint, but c is painted first because a run of paints does not stop
  // to look at input. Input is read before the due timer is served, which puts WM_KEYDOWN ahead of
  // WM_TIMER.
  const std::vector<std::pair<HWND, UINT>> expected = {
      {a, WM_PAINT}, {b, WM_PAINT}, {c, WM_PAINT}, {c, WM_KEYDOWN}, {a, WM_TIMER}};
  EXPECT_EQ(order, expected);
  KillTimer(a, 5);
}

TEST_F(Engine, WhatAPaintMarksBeforeItInPaintingOrderIsPaintedInTheSameRun) {
  // a below h (hidden) below b below c; b's first paint changes what lies
  // before it.
  struct Case {
    const char* name;
    std::function<HWND(HWND a, HWND h)> act;  // the window then painted again, or first
  };
  const Case cases[] = {
      {"an earlier window marked",
       [](HWND a, HWND) {
         InvalidateRect(a, nullptr, TRUE);
         return a;
       }},
      {"an earlier window shown",
       [](HWND, HWND h) {
         ShowWindow(h, SW_SHOW);
         return h;
       }},
      {"a child made in an earlier window",
       [](HWND a, HWND) { return make_window("TESTWIN", WS_CHILD | WS_VISIBLE, {5, 5, 20, 20}, a); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HWND a = make_window("TESTWIN", WS_VISIBLE, {0, 0, 100, 100}, nullptr);
    HWND h = make_window("TESTWIN", 0, {20, 150, 60, 200}, nullptr);
    HWND b = make_window("TESTWIN", WS_VISIBLE, {100, 0, 200, 100}, nullptr);
    HWND c = make_window("TESTWIN", WS_VISIBLE, {200, 0, 300, 100}, nullptr);
    pump();
    H().clear();
    HWND again = nullptr;
    H().behaviour[b].handler = [&](HWND, UINT msg, WPARAM, LPARAM, bool*) -> LRESULT {
      // The check on again limits the action to b's first paint. A repeated one would mark or
      // create windows anew and spoil the expected order.
      if (msg == WM_PAINT && !again) again = k.act(a, h);
      return 0;
    };
    for (HWND w : {a, b, c}) InvalidateRect(w, nullptr, TRUE);
    pump();
    // The window touched by b lies before c, so it is painted before the run goes on. In the first
    // case that gives a, b, a, c, and in the second a, b, h, c.
    const std::vector<HWND> expected = {a, b, again, c};
    EXPECT_EQ(H().paint_order, expected);
    // The handler holds references to again, a and h, which end with this round, so it is taken
    // out before the windows are destroyed and the loop pumped once more.
    H().behaviour.erase(b);
    for (HWND w : {a, h, b, c}) DestroyWindow(w);
    pump();
  }
}

// ---- SIGTERM -----------------------------------------------------------------------------

TEST_F(Engine, SigtermOnlyWakesTheLoopWhichThenEnds) {
  HWND w = make_window("TESTWIN", WS_VISIBLE, {0, 0, 10, 10}, nullptr);
  pump();
  MwSetWaitHook(nullptr);  // a real select, woken by the signal
  // raise returns after the signal handler has run, so MwTerminated can be checked straight away.
  ASSERT_EQ(::raise(SIGTERM), 0);
  EXPECT_TRUE(MwTerminated());
  MSG m;
  // GetMessage ends the loop here without any WM_QUIT having been posted. The pump above emptied
  // the queue, so no earlier message can be returned in its place.
  EXPECT_FALSE(GetMessage(&m, nullptr, 0, 0));
  EXPECT_TRUE(IsWindow(w));  // the closing is left to the program
}

TEST_F(Engine, PostQuitMessageEndsTheLoopAfterWhatWasPostedBefore) {
  HWND w = make_window("TESTWIN", WS_VISIBLE, {0, 0, 10, 10}, nullptr);
  // The window's first paint and the like are taken out here, so that the first message fetched
  // below is the posted WM_USER.
  pump();
  PostMessage(w, WM_USER, 0, 0);
  PostQuitMessage(0);
  MSG m;
  ASSERT_TRUE(GetMessage(&m, nullptr, 0, 0));
  EXPECT_EQ(m.message, WM_USER);
  EXPECT_FALSE(GetMessage(&m, nullptr, 0, 0));
}

// ---- The dump ------------------------------------------------------------------------------

TEST_F(Engine, TheDumpCarriesThePhoneLayersKeysAndTheMenusOwn) {
  HWND d = make_window("TESTWIN", WS_VISIBLE | WS_CAPTION, {10, 20, 110, 120}, nullptr, -1, 26);
  HWND c = make_window("TESTWIN", WS_CHILD | WS_VISIBLE | WS_DISABLED, {5, 5, 25, 25}, d, -1, 198);
  SetWindowText(c, "A\"\xB0\xA1");
  MwSetWindowFlags(d, 0x10);
  SetFocus(c);
  const std::string j = MwDumpWindowTree();
  // Each fragment is looked for on its own, so the order of the keys is free. The client area
  // [12,42,108,118] is the window less 2 on the left, right and bottom and 22 at the top. The text
  // is given twice: with the quote escaped and each high byte turned into a two-byte UTF-8
  // character, and as the raw bytes in hex.
  for (const char* key :
       {"\"hwnd\":", "\"class\":\"TESTWIN\"", "\"id\":198", "\"rect\":[10,20,110,120]", "\"style\":\"0x10C00000\"",
        "\"visible\":true", "\"enabled\":false", "\"focus\":true", "\"children\":[", "\"client\":[12,42,108,118]",
        "\"flags\":16", "\"text\":\"A\\\"\xC2\xB0\xC2\xA1\"", "\"text_hex\":\"4122b0a1\"", "\"screen\":[320,240]"})
    EXPECT_NE(j.find(key), std::string::npos) << key << " in " << j;
}

}  // namespace
}  // namespace kiv::winsys::test
