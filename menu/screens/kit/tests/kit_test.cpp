// The dialog kit on the window system's test devices with a socket pair as
// the link: message boxes by flags and answers, blocking and counted
// enabling, the keyboards' placement, pages, moves and typing, the focus
// grid's moves, Enter in plain and combo EDITs, busy dialogs with their
// deadline, the dragged popup's clamping, and the load and save rules of a
// screen (the kit's test dialog) against a recorder the test plays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "menu/core/live/tests/link_requests.h"
#include "base/unique_fd.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/kit_internal.h"
#include "menu/screens/kit/kit_test.h"
#include "menu/screens/kit/screen.h"
#include "menu/screens/kit/tests/screen_fixture.h"
#include "protocol/main_cmd.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;
using winsys::test::Harness;
using winsys::test::ManualClock;

namespace {

using Sent = LinkRequest;

class KitTest : public ScreenTest {
 protected:
  void SetUp() override {
    // The window system's set-up is called directly and the kit's parts follow by hand: control
    // classes are registered before a window uses them, and numkbd_register comes before
    // numkbd_create.
    WinsysTest::SetUp();
    kit_reset();
    kit_set_time_source(ManualClock::read);
    set_screen();
    MwRegisterButtonControl();
    MwRegisterStaticControl();
    MwRegisterEditControl();
    MwRegisterListboxControl();
    MwRegisterComboboxControl();
    MwRegisterPresskeyControl();
    msgbox_register();
    numkbd_register();
    make_menu_font();
    numkbd_create();
    // A fatal assertion inside a helper leaves just the helper; this macro ends SetUp as well.
    ASSERT_NO_FATAL_FAILURE(open_link());
    pump();
    H().clear();
  }
  void TearDown() override {
    if (kit_test_window()) DestroyWindow(kit_test_window());
    kit_set_time_source(nullptr);
    finish();
  }
  // A reply handed to the window as the live view hands it.
  LRESULT reply(HWND to, uint32_t tag, uint32_t param, uint16_t channel, uint32_t code,
                const std::vector<uint8_t>& body, int cb = -1) {
    // A negative cb announces the true body size; another value lets the header claim a size that
    // differs from the bytes sent, as the row with 8 bytes and 12 claimed does.
    const uint32_t size = cb < 0 ? uint32_t(body.size()) : uint32_t(cb);
    return hand_reply(to, reply_head(tag, param, channel, answer_op(param), code, size), body);
  }
  // WM_MSGBOX_RESULT the owner got, as (button, tag).
  std::vector<std::pair<int, int>> results(HWND owner) {
    std::vector<std::pair<int, int>> out;
    // WM_MSGBOX_RESULT is posted, not sent, so the queue must be pumped before an answer is seen
    // here; answers come out in log order.
    for (const auto& l : H().of(owner, WM_MSGBOX_RESULT)) out.push_back({int(l.wParam), int(l.lParam)});
    return out;
  }
  HWND box(int id = 1) { return kit_find_box(id); }
  std::string box_text(HWND b) { return static_cast<msgbox_data_t*>(MwGetWindowData(b))->text; }
  HWND edit(HWND parent, int id, RECT r, DWORD style = 0) {
    HWND e = CreateWindowEx(0, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_BORDER | style, r.left, r.top,
                            r.right - r.left, r.bottom - r.top, parent, id, nullptr, nullptr);
    pump();
    return e;
  }
};

// ---- Message boxes --------------------------------------------------------------------------

TEST_F(KitTest, BoxesByFlagsAndTheirAnswers) {
  // Nothing is posted for the CONFIRM boxes because their stored result is 0, which suppresses the
  // answer even for a click. For the others, closing without a button gives CANCEL or NO, while
  // Enter gives the focused button's id. The flag 0x40 matches no case and takes the default.
  struct Row {
    const char* what;
    uint32_t flags;
    std::vector<int> buttons;
    int focused;
    const char* action;  // "key3", "rclick", "close", "enter", "arrow-enter"
    std::vector<std::pair<int, int>> posted;
  } rows[] = {
      {"CONFIRM clicked posts nothing", 1, {IDCONFIRM}, IDCONFIRM, "enter", {}},
      {"CONFIRM closed by key 3 posts nothing", 1, {IDCONFIRM}, IDCONFIRM, "key3", {}},
      {"CANCEL only", 2, {IDCANCEL}, IDCANCEL, "enter", {{IDCANCEL, 5}}},
      {"CONFIRM/CANCEL: confirm", 4, {IDCONFIRM, IDCANCEL}, IDCONFIRM, "enter", {{IDCONFIRM, 5}}},
      {"CONFIRM/CANCEL: key 3 cancels", 4, {IDCONFIRM, IDCANCEL}, IDCONFIRM, "key3", {{IDCANCEL, 5}}},
      {"YES/NO: yes", 8, {IDYES, IDNO}, IDYES, "enter", {{IDYES, 5}}},
      {"YES/NO: arrow to NO", 8, {IDYES, IDNO}, IDYES, "arrow-enter", {{IDNO, 5}}},
      {"YES/NO: key 3 says NO", 8, {IDYES, IDNO}, IDYES, "key3", {{IDNO, 5}}},
      {"YES/NO: right click says NO", 8, {IDYES, IDNO}, IDYES, "rclick", {{IDNO, 5}}},
      {"YES/NO: WM_CLOSE says NO", 8, {IDYES, IDNO}, IDYES, "close", {{IDNO, 5}}},
      {"flag 16 focuses NO", 16, {IDYES, IDNO}, IDNO, "enter", {{IDNO, 5}}},
      {"unknown low byte: CONFIRM", 0x40, {IDCONFIRM}, IDCONFIRM, "key3", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    H().clear();
    HWND b = msgbox_create(owner_, 5, "QUESTION", nullptr, r.flags);
    ASSERT_NE(b, nullptr);
    pump();
    EXPECT_FALSE(IsWindowEnabled(owner_));
    std::vector<int> buttons;
    for (int id : {IDCONFIRM, IDCANCEL, IDYES, IDNO})
      if (GetDlgItem(b, id)) buttons.push_back(id);
    EXPECT_EQ(buttons, r.buttons);
    EXPECT_EQ(GetFocus(), GetDlgItem(b, r.focused));
    const std::string a = r.action;
    if (a == "key3") key(b, 3);
    if (a == "enter") key(b, 13);
    // One arrow moves the focus from YES to NO, then Enter clicks NO.
    if (a == "arrow-enter") key(b, 39), key(b, 13);
    if (a == "rclick") SendMessage(b, WM_RBUTTONDOWN, 0, 0), pump();
    if (a == "close") SendMessage(b, WM_CLOSE, 0, 0), pump();
    EXPECT_FALSE(IsWindow(b));
    EXPECT_EQ(results(owner_), r.posted);
    EXPECT_TRUE(IsWindowEnabled(owner_));
  }
}

TEST_F(KitTest, BoxPlaceCaptionAndButtonsFromTheTables) {
  HWND b = msgbox_create(owner_, 0, "TEXT", nullptr, 8);
  pump();
  RECT rc;
  GetWindowRect(b, &rc);
  EXPECT_EQ(rc.left, 150);
  EXPECT_EQ(rc.top, 220);
  EXPECT_EQ(rc.right - rc.left, 420);
  char title[32];
  GetWindowText(b, title, sizeof title);
  EXPECT_STREQ(title, "INFORMATION");
  char yes[16];
  GetWindowText(GetDlgItem(b, IDYES), yes, sizeof yes);
  EXPECT_STREQ(yes, "YES");
  // The low 16 bits of a style belong to the window class, so this says that the interactive bit
  // is the one box bit set.
  EXPECT_EQ(GetWindowLong(b, GWL_STYLE) & 0xFFFF, LONG(MBS_INTERACTIVE));
  DestroyWindow(b);
}

TEST_F(KitTest, Flag1000BlocksTheFirstVisibleWindowAndAnswersTheOwner) {
  HWND other = winsys::test::make_window("TESTWIN", 0, {0, 0, 10, 10}, nullptr);
  ShowWindow(other, SW_SHOW);
  pump();
  // This pins the precondition: there must be a visible window other than the owner for the box to
  // block.
  ASSERT_EQ(GetFirstVisibleWindow(), other);
  // The low byte 8 still gives YES/NO; MB_BLOCKTOP changes which window is disabled.
  HWND b = msgbox_create(owner_, 9, "Q", nullptr, MB_BLOCKTOP | 8);
  pump();
  EXPECT_FALSE(IsWindowEnabled(other));
  EXPECT_TRUE(IsWindowEnabled(owner_));
  key(b, 3);
  EXPECT_TRUE(IsWindowEnabled(other));
  EXPECT_EQ(results(owner_), (std::vector<std::pair<int, int>>{{IDNO, 9}}));
  EXPECT_TRUE(results(other).empty());
}

// The panel's keys reach the top window through the focus. Two notices over
// one window (the second blocking the first): Enter closes the top one and
// then the one left, whose button lost the focus meanwhile. A box whose
// focus went elsewhere takes a key on its first focused button.
TEST_F(KitTest, EveryBoxTakesEnterOnItsButtonWhereverTheFocusWent) {
  // Keys go in at the device end and find their window by focus and top window, unlike key(),
  // which is told the target.
  auto enter = [this] {
    MwDeliverKeyboardEvent(13, 0, 0, true);
    MwDeliverKeyboardEvent(13, 0, 0, false);
    pump();
  };
  HWND a = msgbox_create(owner_, 0, "A", nullptr, MB_BLOCKTOP | 1);
  pump();
  HWND b = msgbox_create(owner_, 0, "B", nullptr, MB_BLOCKTOP | 1);
  pump();
  EXPECT_FALSE(IsWindowEnabled(a));
  enter();
  EXPECT_FALSE(IsWindow(b));
  ASSERT_TRUE(IsWindow(a));
  EXPECT_TRUE(IsWindowEnabled(a));
  // The focus is not on the button of `a` here, so its WM_KEYDOWN handler looks up the home button
  // and focuses CONFIRM before passing Enter on.
  enter();
  EXPECT_FALSE(IsWindow(a)) << "the box left takes Enter on its CONFIRM";
  EXPECT_TRUE(IsWindowEnabled(owner_));

  // The focus taken away from a box's buttons: its first focused button
  // takes the key (CANCEL of a CANCEL box, YES of a question, NO of one that
  // focuses NO).
  for (const auto& [flags, answer] : {std::pair{2, IDCANCEL}, std::pair{8, IDYES}, std::pair{16, IDNO}}) {
    SCOPED_TRACE(flags);
    H().clear();
    HWND q = msgbox_create(owner_, 7, "Q", nullptr, uint32_t(flags));
    pump();
    // With a null focus the handler takes its restore path. The answers show that the home button
    // was clicked and not the stored closing answer used: flag 8 gives YES although d->result is
    // NO.
    SetFocus(nullptr);
    enter();
    EXPECT_FALSE(IsWindow(q));
    EXPECT_EQ(results(owner_), (std::vector<std::pair<int, int>>{{answer, 7}}));
  }
}

TEST_F(KitTest, TextsAreBoundedAndANullTextChangesNothing) {
  const std::string long_text(100, 'X');
  HWND b = msgbox_create(owner_, 0, long_text.c_str(), nullptr, 1);
  pump();
  EXPECT_EQ(box_text(b), std::string(63, 'X'));
  SendMessage(b, WM_MSGBOX_SETTEXT, 0, 0);
  EXPECT_EQ(box_text(b), std::string(63, 'X'));
  // A recorder's text with conversions is shown as it stands.
  SendMessage(b, WM_MSGBOX_SETTEXT, 0, LPARAM("%s%n%d"));
  EXPECT_EQ(box_text(b), "%s%n%d");
  DestroyWindow(b);
}

TEST_F(KitTest, TwoBoxesOverOneWindowKeepItDisabledUntilBothClose) {
  // Both boxes block the owner itself, so the count is 2; closing the first takes it to 1, and
  // that leaves the window disabled.
  HWND a = msgbox_create(owner_, 1, "A", nullptr, 1);
  HWND t = msgbox_tip_create(owner_, "WORKING");
  pump();
  EXPECT_EQ(dlg_block_count(owner_), 2);
  key(a, 3);
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(IsWindowEnabled(owner_)) << "the tip box still blocks it";
  // The tip box ignores keys and closing.
  key(t, 3);
  SendMessage(t, WM_CLOSE, 0, 0);
  SendMessage(t, WM_RBUTTONDOWN, 0, 0);
  pump();
  EXPECT_TRUE(IsWindow(t));
  EXPECT_EQ(GetDlgCtrlID(t), 2);
  SendMessage(t, WM_MSGBOX_SETTEXT, 0, LPARAM("DONE"));
  EXPECT_EQ(box_text(t), "DONE");
  // Destroying it directly still unblocks, since the release sits in WM_DESTROY: the count falls
  // to 0 and the entry is erased.
  DestroyWindow(t);
  pump();
  EXPECT_TRUE(IsWindowEnabled(owner_));
  EXPECT_EQ(dlg_block_count(owner_), 0);
}

// ---- Keyboards --------------------------------------------------------------------------------

TEST_F(KitTest, CharkbdOverANumkbdOfAnotherEditClosesItWithBothNotices) {
  HWND dlg1 = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 300, 200}, nullptr);
  HWND dlg2 = winsys::test::make_window("TESTWIN", WS_VISIBLE, {300, 0, 600, 200}, nullptr);
  HWND e1 = edit(dlg1, 11, {10, 10, 80, 32}, ES_NUMBER);
  HWND e2 = edit(dlg2, 12, {10, 10, 120, 32});
  SendMessage(e1, WM_KEYDOWN, VK_EDIT, 0);  // asks its parent; the test plays the dialog
  // dlg_on_notify is called as a dialog would call it for its EDIT's request; it opens the numeric
  // keyboard and marks both the dialog and the field.
  dlg_on_notify(dlg1, MAKEWPARAM(11, EN_WANTNUMKBD), e1);
  pump();
  EXPECT_TRUE(MwGetWindowFlags(numkbd_wnd) & KBDF_SHOWN);
  EXPECT_TRUE(MwGetWindowFlags(dlg1) & DLGF_KBD_OPEN);
  EXPECT_TRUE(MwGetWindowFlags(e1) & EST_EDITING);
  H().clear();
  dlg_on_notify(dlg2, MAKEWPARAM(12, EN_WANTCHARKBD), e2);
  pump();
  EXPECT_FALSE(IsWindowVisible(numkbd_wnd));
  EXPECT_FALSE(MwGetWindowFlags(e1) & EST_EDITING) << "EM_ENDEDIT reached the old EDIT";
  bool lost = false;
  for (const auto& l : H().of(dlg1, WM_COMMAND))
    if (HIWORD(l.wParam) == KBN_LOSTFOCUS && LOWORD(l.wParam) == 11 && HWND(l.lParam) == e1) lost = true;
  EXPECT_TRUE(lost);
  EXPECT_TRUE(IsWindowVisible(charkbd_wnd));
  EXPECT_EQ(charkbd_binding.owner, dlg2);
  EXPECT_EQ(charkbd_binding.edit, e2);
  EXPECT_EQ(GetFocus(), charkbd_wnd);
  // Key 3 closes it: KBN_CLOSED, and the EDIT gets the focus back.
  H().clear();
  key(charkbd_wnd, 3);
  bool closed = false;
  for (const auto& l : H().of(dlg2, WM_COMMAND))
    if (HIWORD(l.wParam) == KBN_CLOSED) closed = true;
  EXPECT_TRUE(closed);
  EXPECT_FALSE(IsWindowVisible(charkbd_wnd));
}

// A press outside the keyboard and its field closes it as a loss of focus
// does, before the press goes on; presses on the keys or the field keep it.
TEST_F(KitTest, APressOutsideTheKeyboardAndItsFieldClosesIt) {
  HWND dlg = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 400, 300}, nullptr);
  HWND field = edit(dlg, 11, {10, 10, 80, 32}, ES_NUMBER);
  HWND other = edit(dlg, 12, {10, 200, 80, 222}, ES_NUMBER);
  struct Row {
    const char* what;
    UINT msg;
    POINT at;  // relative to the keyboard (k) or the dialog
    bool on_kbd;
    bool stays;
  };
  // The field covers x 10 to 80 and y 10 to 32, so {40, 20} hits it; the other covers y 200 to
  // 222, so {40, 210} hits that; {300, 100} is on the bare dialog. A mouse move at {40, 210} keeps
  // the keyboard open while a press there closes it.
  const Row rows[] = {
      {"a key of the keyboard", WM_LBUTTONDOWN, {12, 12}, true, true},
      {"the keyboard's gap", WM_LBUTTONDOWN, {1, 1}, true, true},
      {"its own field", WM_LBUTTONDOWN, {40, 20}, false, true},
      {"a mouse move elsewhere", WM_MOUSEMOVE, {40, 210}, false, true},
      {"another field", WM_LBUTTONDOWN, {40, 210}, false, false},
      {"the dialog's face", WM_NCLBUTTONDOWN, {300, 100}, false, false},
      {"a right press elsewhere", WM_RBUTTONDOWN, {300, 100}, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    SendMessage(field, WM_KEYDOWN, VK_EDIT, 0);  // asks its parent; the test plays the dialog
    dlg_on_notify(dlg, MAKEWPARAM(11, EN_WANTNUMKBD), field);
    pump();
    ASSERT_TRUE(MwGetWindowFlags(numkbd_wnd) & KBDF_SHOWN);
    RECT k;
    GetWindowRect(numkbd_wnd, &k);
    const POINT pt = r.on_kbd ? POINT{k.left + r.at.x, k.top + r.at.y} : r.at;
    H().clear();
    kbd_watch_press(r.msg, pt);
    pump();
    EXPECT_EQ(bool(MwGetWindowFlags(numkbd_wnd) & KBDF_SHOWN), r.stays);
    EXPECT_EQ(IsWindowVisible(numkbd_wnd), r.stays);
    bool lost = false;
    for (const auto& l : H().of(dlg, WM_COMMAND))
      if (HIWORD(l.wParam) == KBN_LOSTFOCUS && HWND(l.lParam) == field) lost = true;
    EXPECT_EQ(lost, !r.stays);
    EXPECT_EQ(bool(MwGetWindowFlags(field) & EST_EDITING), r.stays) << "EM_ENDEDIT reached the field";
    EXPECT_FALSE(MwGetWindowFlags(other) & EST_EDITING);
    // Rows that keep the keyboard open would leave it shown for the next one, so it is put away
    // and the dialog told after every row.
    kbd_hide(1);
    SendMessage(dlg, WM_COMMAND, MAKEWPARAM(11, KBN_LOSTFOCUS), LPARAM(field));
    pump();
  }
}

TEST_F(KitTest, KeyboardPlacement) {
  // The character keyboard is 245 wide and both are 101 high on a 720 by 576 screen. Beside an
  // EDIT ending at 180 the keyboard starts at 181. From a top of 500 it would end at 601, so its
  // bottom is set to 522, giving 421. Beside 700 there is no room for 245, so it ends at 700 and
  // starts at 455: above the EDIT at 198 if that fits, else, where 50 - 101 - 1 is negative, below
  // it at 73.
  struct Row {
    const char* what;
    RECT edit;
    bool numeric;
    int x, y;
  } rows[] = {
      {"right of the EDIT, tops aligned", {100, 100, 180, 122}, true, 181, 100},
      {"right, bottoms aligned near the bottom", {100, 500, 180, 522}, true, 181, 522 - 101},
      {"at the right edge: right-aligned above", {600, 300, 700, 322}, false, 700 - 245, 300 - 101 - 1},
      {"at the right edge near the top: below", {600, 50, 700, 72}, false, 700 - 245, 73},
  };
  HWND dlg = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 720, 576}, nullptr);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    HWND e = edit(dlg, 20, r.edit);
    ASSERT_EQ(kbd_show(dlg, e, r.numeric ? 1 : 0), 1);
    RECT k;
    GetWindowRect(r.numeric ? numkbd_wnd : charkbd_wnd, &k);
    EXPECT_EQ(k.left, r.x);
    EXPECT_EQ(k.top, r.y);
    EXPECT_EQ(k.right - k.left, r.numeric ? 77 : 245);
    kbd_hide(1);
    DestroyWindow(e);
    pump();
  }
  EXPECT_EQ(kbd_show(dlg, nullptr, 1), 0);
  EXPECT_EQ(kbd_show(nullptr, owner_, 1), 0);
}

TEST_F(KitTest, CharkbdPagesAndTyping) {
  HWND dlg = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 720, 576}, nullptr);
  HWND e = edit(dlg, 30, {10, 10, 200, 32});
  SendMessage(e, WM_SETFOCUS, 0, 0);
  kbd_show(dlg, e, 0);
  pump();
  auto label = [](int k) {
    char b[8] = {};
    GetWindowText(GetDlgItem(charkbd_wnd, k), b, sizeof b);
    return std::string(b);
  };
  // Letter keys have ids from 1034, which is 1024 + 10, to 1059. The same key carries a, A or !
  // depending on the page, so its caption shows which page is drawn.
  EXPECT_EQ(label(1034), "a");
  key(charkbd_wnd, 144);
  EXPECT_EQ(charkbd_page, 1);
  EXPECT_EQ(label(1034), "A");
  key(charkbd_wnd, 144);
  EXPECT_EQ(charkbd_page, 2);
  EXPECT_EQ(label(1034), "!");
  EXPECT_EQ(label(1059), "/");
  key(charkbd_wnd, 144);
  EXPECT_EQ(charkbd_page, 0);
  // "Aa" from the symbol page returns to lower case; the symbol key stays.
  charkbd_key(1062);
  EXPECT_EQ(charkbd_page, 2);
  charkbd_key(1062);
  EXPECT_EQ(charkbd_page, 2);
  charkbd_key(1061);
  EXPECT_EQ(charkbd_page, 0);
  charkbd_key(1061);
  EXPECT_EQ(charkbd_page, 1);
  // Clicks on keys type: 'Q' (page 1), then a digit, a space, a symbol.
  auto click = [&](int k) {
    SendMessage(charkbd_wnd, WM_COMMAND, MAKEWPARAM(k, PKN_CLICKED), LPARAM(GetDlgItem(charkbd_wnd, k)));
    pump();
  };
  // The letter key is 1034 + 16 = 1050, and page 1 makes it 'Q'; 1027 is 1024 + 3, the digit 3.
  // The '!' typed later is removed again by 1063, which leaves "Q3 " with the space.
  click(1024 + 10 + ('Q' - 'A'));
  click(1027);
  click(1060);
  click(1062);
  click(1024 + 10);  // '!'
  click(1063);       // backspace
  char text[32] = {};
  GetWindowText(e, text, sizeof text);
  EXPECT_STREQ(text, "Q3 ");
  EXPECT_EQ(charkbd_binding.key, 1063);
}

TEST_F(KitTest, NumkbdMovesAndKeys) {
  HWND dlg = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 720, 576}, nullptr);
  HWND e = edit(dlg, 31, {10, 10, 100, 32}, ES_NUMBER);
  SendMessage(e, EM_SETRANGE, 0, 99999);
  kbd_show(dlg, e, 1);
  pump();
  // Keys 1024 to 1035 form four rows of three: left and right step by 1, up and down by 3, and a
  // step outside the range is refused. 1027 left gives 1026 across the row end; 1032 down gives
  // 1035; 1033 down would be 1036 and stays.
  struct Move {
    int from, key, to;
  } moves[] = {
      {1024, 37, 1024}, {1024, 38, 1024}, {1026, 38, 1026}, {1027, 37, 1026}, {1027, 38, 1024},
      {1024, 40, 1027}, {1033, 40, 1033}, {1032, 40, 1035}, {1035, 39, 1035}, {1034, 39, 1035},
  };
  for (const Move& m : moves) {
    SCOPED_TRACE(std::to_string(m.from) + " key " + std::to_string(m.key));
    // All twelve keys are released first, so a highlight left by an earlier row cannot satisfy the
    // check below.
    for (int k = 1024; k <= 1035; ++k) SendMessage(GetDlgItem(numkbd_wnd, k), PKM_RELEASE, 0, 0);
    SendMessage(GetDlgItem(numkbd_wnd, m.from), PKM_PRESS, 0, 0);
    numkbd_binding.key = m.from;
    key(numkbd_wnd, m.key);
    EXPECT_EQ(numkbd_binding.key, m.to);
    EXPECT_TRUE(MwGetWindowFlags(GetDlgItem(numkbd_wnd, m.to)) & PKST_HIGHLIGHTED);
  }
  SetWindowText(e, "");
  // A typed digit moves the highlight to its key; Enter performs it.
  SendMessage(numkbd_wnd, WM_CHAR, '7', 0);
  EXPECT_EQ(numkbd_binding.key, 1031);
  key(numkbd_wnd, 13);
  char text[16] = {};
  GetWindowText(e, text, sizeof text);
  EXPECT_STREQ(text, "77");
  numkbd_binding.key = 1035;  // backspace
  key(numkbd_wnd, 13);
  GetWindowText(e, text, sizeof text);
  EXPECT_STREQ(text, "7");
  numkbd_binding.key = 1034;  // C
  key(numkbd_wnd, 13);
  GetWindowText(e, text, sizeof text);
  EXPECT_STREQ(text, "");
  // A right click closes it.
  SendMessage(numkbd_wnd, WM_RBUTTONDOWN, 0, 0);
  pump();
  EXPECT_FALSE(IsWindowVisible(numkbd_wnd));
}

// ---- The grid, keys and busy ----------------------------------------------------------------------

// A dialog of buttons in rows of 3, 2, 8 and 4 with its grid.
class KitGridTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    dlg_ = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 720, 576}, nullptr);
    // The seventeen buttons stand side by side on the screen; their rows exist in kIds alone, so
    // the moves are shown to follow the grid rather than the positions.
    for (int id = 1; id <= 17; ++id)
      CreateWindowEx(0, "BUTTON", "B", WS_CHILD | WS_VISIBLE | WS_BORDER, 10 + 30 * id, 10, 24, 20, dlg_, id,
                     nullptr, nullptr);
    grid_.rows = 4;
    grid_.ids = kIds;
    grid_.home = GetDlgItem(dlg_, 1);
    focus_grid_sync(&grid_);
    pump();
  }
  void on(int id) {
    // Home is set first because focus_grid_sync takes the position from it; the focus then goes to
    // the same control, so both agree when the key arrives.
    grid_.home = GetDlgItem(dlg_, id);
    focus_grid_sync(&grid_);
    SetFocus(grid_.home);
  }
  // The end marks take places in the array too, and pos counts them: button 4 is at index 4 and
  // button 6 at index 7.
  static constexpr uint16_t kIds[] = {1, 2, 3, kGridEnd, 4, 5, kGridEnd, 6, 7, 8, 9, 10, 11, 12, 13, kGridEnd,
                                      14, 15, 16, 17, kGridEnd};
  HWND dlg_ = nullptr;
  focus_grid_t grid_;
};

TEST_F(KitGridTest, MovesAtTheEndsAndOntoShorterRows) {
  // Left and right run on across row ends: 3 right is 4. Up and down keep the column, or take the
  // last button of a shorter row: 13 is the eighth of its row, so up gives 5 and down 17. In the
  // top row up steps back, 2 to 1, and in the bottom row down steps on, 15 to 16. Both ends, 1 and
  // 17, hold.
  struct Row {
    int from, key, to;
  } rows[] = {
      {1, 37, 1},   {1, 38, 1},    {2, 38, 1},   {1, 39, 2},   {3, 39, 4},   {4, 37, 3},   {3, 40, 5},
      {5, 38, 2},   {13, 38, 5},   {13, 40, 17}, {17, 39, 17}, {17, 40, 17}, {15, 40, 16}, {6, 37, 5},
      {15, 38, 7},  {5, 40, 7},    {4, 40, 6},   {16, 37, 15},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " key " + std::to_string(r.key));
    on(r.from);
    dlg_on_key(dlg_, r.key, r.key, &grid_, nullptr);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), r.to);
    EXPECT_EQ(grid_.ids[grid_.pos], r.to);
  }
  // A home missing from the grid resets the position to the first control.
  grid_.home = dlg_;
  focus_grid_sync(&grid_);
  EXPECT_EQ(grid_.pos, 0);
  // Without a grid the arrows do nothing.
  on(2);
  dlg_on_key(dlg_, 39, 39, nullptr, nullptr);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 2);
}

TEST_F(KitGridTest, EnterInAPlainEditGoesHomeAndInAComboReachesTheCombo) {
  HWND e = edit(dlg_, 40, {10, 100, 100, 122});
  HWND combo = CreateWindowEx(0, "COMBOBOX", "", WS_CHILD | WS_VISIBLE | CBS_NOTIFY, 200, 100, 120, 100, dlg_, 41,
                              nullptr, nullptr);
  SendMessage(combo, CB_ADDSTRING, 0, LPARAM("A"));
  SendMessage(combo, CB_ADDSTRING, 0, LPARAM("B"));
  pump();
  on(3);
  // Home is changed without a sync, so pos still stands on button 3 at index 2. The pos of 1
  // checked below shows that Enter moved the position along with the focus.
  grid_.home = GetDlgItem(dlg_, 2);
  SetFocus(e);
  H().clear();
  dlg_on_key(dlg_, 13, 13, &grid_, nullptr);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 2);
  EXPECT_EQ(grid_.pos, 1);
  EXPECT_TRUE(H().of(e, WM_KEYDOWN).empty());
  HWND cedit = GetDlgItem(combo, CB_EDIT_ID);
  ASSERT_NE(cedit, nullptr);
  SetFocus(cedit);
  pump();
  dlg_on_key(dlg_, 13, 13, &grid_, nullptr);
  pump();
  EXPECT_NE(GetDlgCtrlID(GetFocus()), 2) << "the key went to the combo's EDIT";
  EXPECT_TRUE(MwGetWindowFlags(combo) & CBST_DROPPED) << "Enter opened the combo's list";
}

TEST_F(KitGridTest, BusyDropsEveryKeyAndGivesUpAfterTenSeconds) {
  on(2);
  int closes = 0;
  // A lambda passed as a plain function pointer cannot capture, so it reaches the local count
  // through this static pointer, which is set anew when the test runs.
  static int* counter;
  counter = &closes;
  auto close = [](HWND) {
    ++*counter;
    return 0;
  };
  dlg_set_busy(dlg_);
  // Key 3 would close, the arrows would move and Enter would click; the unchanged focus and count
  // show that the keys were dropped.
  for (int k : {3, 37, 39, 13}) dlg_on_key(dlg_, k, k, &grid_, close);
  EXPECT_EQ(closes, 0);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 2);
  // Closing by WM_CLOSE still works while busy.
  dlg_default_proc(dlg_, WM_CLOSE, 0, 0, &grid_, close);
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(dlg_busy_left(dlg_), kBusyTimeoutMs);
  // The clock counts microseconds, so milliseconds are multiplied by 1000. One millisecond before
  // the deadline nothing may happen; after 1000 more, exactly at the deadline, the wait ends.
  ManualClock::now += (kBusyTimeoutMs - 1) * 1000;
  dlg_busy_check();
  EXPECT_TRUE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
  EXPECT_EQ(box(), nullptr);
  ManualClock::now += 1000;
  dlg_busy_check();
  EXPECT_FALSE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION FAILURE!");
  EXPECT_FALSE(IsWindowEnabled(dlg_));
  key(box(), 3);
  EXPECT_TRUE(IsWindowEnabled(dlg_));
  dlg_on_key(dlg_, 3, 3, &grid_, close);
  EXPECT_EQ(closes, 2);
}

TEST_F(KitGridTest, TheLiveViewsBusyMarkWaitsForItsOwnWatch) {
  kit_install();
  // This call sets the same flag but no deadline, which dlg_busy_left reports as -1. Even twice
  // the timeout must therefore not clear the flag or raise the failure box.
  scr::dlg_set_busy(dlg_, 1);
  EXPECT_TRUE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
  EXPECT_EQ(dlg_busy_left(dlg_), -1);
  ManualClock::now += 2 * kBusyTimeoutMs * 1000;
  dlg_busy_check();
  EXPECT_TRUE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
  EXPECT_EQ(box(), nullptr);
  scr::dlg_set_busy(dlg_, 0);
  EXPECT_FALSE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
  // The hooks outlive the test, so they are put back; a later test in the same process would
  // otherwise still run with them installed.
  menu_start_reset();
  screen_hooks() = screen_hooks_t{};
}

TEST_F(KitGridTest, ABoxClosingDuringTheLiveViewsWaitLeavesItsWindowDisabled) {
  kit_install();
  // The wait and the box share one count: 1 from the wait, 2 with the box, 1 when the box closes,
  // and 0 when the wait ends.
  scr::dlg_block(dlg_);  // a restart wait of the live view
  HWND a = msgbox_create(dlg_, 1, "A", nullptr, 1);
  pump();
  EXPECT_EQ(dlg_block_count(dlg_), 2);
  key(a, 3);
  EXPECT_FALSE(IsWindow(a));
  EXPECT_FALSE(IsWindowEnabled(dlg_)) << "the wait still holds it";
  scr::dlg_unblock(dlg_);  // the wait given up
  EXPECT_TRUE(IsWindowEnabled(dlg_));
  menu_start_reset();
  screen_hooks() = screen_hooks_t{};
}

TEST_F(KitTest, ADraggedPopupStopsAtTheScreenEdges) {
  WNDCLASS wc;
  wc.lpfnWndProc = popup_drag_proc;
  wc.lpszClassName = "DRAGPOP";
  RegisterClass(&wc);
  // The popup is grabbed at 10, 5 inside itself, so a drop at 300, 200 puts its corner at 290,
  // 195. A drop at 900, 700 would give 890, 695 and is held at 600, 516, where the 120 by 60 popup
  // touches the edges; a drop at -50, -40 ends at 0, 0.
  struct Row {
    const char* what;
    int drop_x, drop_y, x, y;
  } rows[] = {
      {"inside", 300, 200, 290, 195},
      {"past the right and bottom", 900, 700, 720 - 120, 576 - 60},
      {"past the left and top", -50, -40, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    HWND p = CreateWindowEx(0, "DRAGPOP", "", WS_POPUP | WS_VISIBLE, 100, 100, 120, 60, nullptr, 0, nullptr, nullptr);
    pump();
    EXPECT_EQ(get_cur_dialog(), p);
    SendMessage(p, WM_LBUTTONDOWN, 0, MAKELPARAM(10, 5));
    EXPECT_TRUE(MwGetWindowFlags(p) & DLGF_GRABBED);
    EXPECT_EQ(GetCapture(), p);
    // The release comes as a non-client message with screen coordinates, since the pointer has
    // left the popup, which still holds the capture.
    SendMessage(p, WM_NCLBUTTONUP, HTNOWHERE, MAKELPARAM(r.drop_x, r.drop_y));
    pump();
    RECT rc;
    GetWindowRect(p, &rc);
    EXPECT_EQ(rc.left, r.x);
    EXPECT_EQ(rc.top, r.y);
    EXPECT_EQ(rc.right - rc.left, 120);
    EXPECT_FALSE(MwGetWindowFlags(p) & DLGF_GRABBED);
    DestroyWindow(p);
    EXPECT_EQ(get_cur_dialog(), nullptr);
  }
}

// ---- The load and save rules (the kit's test dialog) -------------------------------------------

class KitScreenTest : public KitTest {
 protected:
  void SetUp() override {
    KitTest::SetUp();
    MwRegisterListboxControl();
    dlg_ = kit_test_open(owner_);
    ASSERT_NE(dlg_, nullptr);
    pump();
  }
  screen_t* screen() {
    // The dialog's screen is the current dialog's.
    return nullptr;
  }
  HWND item(int id) { return GetDlgItem(dlg_, id); }
  void click(int id) {
    SendMessage(dlg_, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(item(id)));
    pump();
  }
  void choose_channel(int entry) {
    // CB_SETCURSEL sends no notice by itself in Win32, so the dialog is told by hand. Entry 0 is
    // ALL and entry n stands for channel n - 1.
    SendMessage(item(KT_CHANNEL), CB_SETCURSEL, WPARAM(entry), 0);
    SendMessage(dlg_, WM_COMMAND, MAKEWPARAM(KT_CHANNEL, CBN_SELCHANGE), LPARAM(item(KT_CHANNEL)));
    pump();
  }
  // Twelve bytes, the record's whole size; hold is the value that KT_NUMBER shows.
  static std::vector<uint8_t> record(uint8_t hold) { return {0, hold, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}; }
  // Answers the get of channel `ch` with a good record.
  void load(uint16_t ch, uint8_t hold) {
    // The get must be the single request since the last call of sent(). The reply then echoes its
    // channel, or screen_on_reply would read it away.
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].tag, proto::ALARM_CMD_ALARMIN_SET);
    EXPECT_EQ(s[0].op, 1);
    EXPECT_EQ(s[0].channel, ch);
    EXPECT_TRUE(s[0].body.empty());
    EXPECT_EQ(reply(dlg_, proto::ALARM_CMD_ALARMIN_SET, 0, ch, 0, record(hold)), 0);
  }
  HWND dlg_ = nullptr;
};

TEST_F(KitScreenTest, ARefusedOrShortGetShowsTheFailureAndSaveSendsNothing) {
  struct Row {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> body;
    int cb;
  } rows[] = {
      {"refused", 0x40001, {}, -1},
      {"short", 0, std::vector<uint8_t>(8, 1), -1},
      {"cbSize says more than came", 0, std::vector<uint8_t>(8, 1), 12},
  };
  // Loaded once: a later failed get leaves SAVE without effect again.
  load(0, 5);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Entry 1 is channel 0 again. Choosing it sends a new get and drops the loaded mark, so after
    // the failed reply no record is left to save.
    choose_channel(1);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    // The refused and the short reply fail on the header, by code or by 8 bytes against 12; the
    // third claims 12, passes that check and fails when the body yields 8.
    reply(dlg_, proto::ALARM_CMD_ALARMIN_SET, 0, 0, r.code, r.body, r.cb);
    ASSERT_NE(box(), nullptr);
    EXPECT_EQ(box_text(box()), "GAIN PARAMETER FAILURE!");
    key(box(), 3);
    click(KT_SAVE);
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
  }
  // A foreign tag goes on to the dispatch.
  EXPECT_EQ(reply(dlg_, 0x10001, 0, 0, 0, {}), -1);
}

TEST_F(KitScreenTest, AGetAnsweredAfterTheChannelChangedIsIgnored) {
  auto first = sent();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].channel, 0);
  choose_channel(3);  // channel 2
  auto second = sent();
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].channel, 2);
  // The answer to channel 0's get: read away, nothing loaded, no box.
  reply(dlg_, proto::ALARM_CMD_ALARMIN_SET, 0, 0, 0, record(44));
  EXPECT_EQ(box(), nullptr);
  click(KT_SAVE);
  EXPECT_TRUE(sent().empty()) << "nothing loaded for channel 2 yet";
  reply(dlg_, proto::ALARM_CMD_ALARMIN_SET, 0, 2, 0, record(9));
  EXPECT_EQ(SendMessage(item(KT_NUMBER), EM_GETVALUE, 0, 0), 9);
  click(KT_SAVE);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].channel, 2);
  EXPECT_EQ(s[0].param, 2u);
  EXPECT_EQ(s[0].op, 2);
  EXPECT_EQ(s[0].body, record(9));
}

TEST_F(KitScreenTest, SaveBatchesByCopySelectionAndTheirResultBoxes) {
  // One record is loaded for the whole table. CB_SETCURSEL below triggers no new get, so the sets
  // of each row carry record(5).
  load(0, 5);
  // Shown channel 0 with copies 6 and 3 gives the mask 0x49, so the sets go to 0, 3 and 6 whatever
  // the order of ticking. In the third row 0x40002 comes with a param-1 reply and is kept, so the
  // good param-2 reply cannot turn the batch into a success.
  struct Row {
    const char* what;
    int entry;                  // channel list entry (0 ALL)
    std::vector<int> copies;    // copy boxes checked
    std::vector<uint16_t> channels;
    std::vector<uint32_t> codes;  // the replies' codes, in order
    const char* result;
  } rows[] = {
      {"ALL: eight commands, success", 0, {}, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 0, 0, 0, 0},
       "PARAMETER CONFIGURATION SUCCESS!"},
      {"shown channel and copies in channel order", 1, {6, 3}, {0, 3, 6}, {0, 0, 0}, "PARAMETER CONFIGURATION SUCCESS!"},
      {"first kept non-zero code decides", 1, {1}, {0, 1}, {0x40002, 0}, "PARAMETER CONFIGURATION FAILURE!"},
      {"param-2 code decides", 1, {}, {0}, {0x40002}, "PARAMETER CONFIGURATION FAILURE!"},
      {"reboot code without the screen's leave", 1, {}, {0}, {0x1000A}, "PARAMETER CONFIGURATION FAILURE!"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (int c = 0; c < 8; ++c) SendMessage(item(KT_COPY + c), BM_SETCHECK, 0, 0);
    for (int c : r.copies) SendMessage(item(KT_COPY + c), BM_SETCHECK, 1, 0);
    SendMessage(item(KT_CHANNEL), CB_SETCURSEL, WPARAM(r.entry), 0);
    click(KT_SAVE);
    auto s = sent();
    ASSERT_EQ(s.size(), r.channels.size());
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(s[i].channel, r.channels[i]);
      EXPECT_EQ(s[i].param, i + 1 == s.size() ? 2u : 1u);
      EXPECT_EQ(s[i].body, record(5));
    }
    EXPECT_TRUE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
    for (size_t i = 0; i < s.size(); ++i) {
      EXPECT_EQ(box(), nullptr);
      reply(dlg_, proto::ALARM_CMD_ALARMIN_SET, s[i].param, s[i].channel, r.codes[i], {});
    }
    EXPECT_FALSE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
    ASSERT_NE(box(), nullptr);
    EXPECT_EQ(box_text(box()), r.result);
    key(box(), 13);
    EXPECT_EQ(box(), nullptr);
  }
}

TEST_F(KitScreenTest, AnUnansweredBatchGivesUpAndItsLateAnswerShowsNothing) {
  load(0, 5);
  click(KT_SAVE);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  key(dlg_, 3);
  EXPECT_TRUE(IsWindow(dlg_)) << "keys dropped while busy";
  // The timeout marks the set still owed as late, so the reply handed in below is matched to it
  // and returns 0 without a box.
  ManualClock::now += kBusyTimeoutMs * 1000;
  dlg_busy_check();
  pump();
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION FAILURE!");
  key(box(), 13);
  EXPECT_EQ(reply(dlg_, proto::ALARM_CMD_ALARMIN_SET, 2, 0, 0, {}), 0);
  EXPECT_EQ(box(), nullptr);
  // The next batch is answered as usual.
  click(KT_SAVE);
  ASSERT_EQ(sent().size(), 1u);
  reply(dlg_, proto::ALARM_CMD_ALARMIN_SET, 2, 0, 0, {});
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION SUCCESS!");
  key(box(), 13);
  // A batch that gave up, then the next batch sent before its late answer:
  // the late answer (a refusal) is read away, the next batch's own decides.
  click(KT_SAVE);
  ASSERT_EQ(sent().size(), 1u);
  ManualClock::now += kBusyTimeoutMs * 1000;
  dlg_busy_check();
  pump();
  ASSERT_NE(box(), nullptr);
  key(box(), 13);
  click(KT_SAVE);
  ASSERT_EQ(sent().size(), 1u);
  // Two owed sets now have the same tag, channel and param. The first match is the older, late
  // one, so this refusal is used up by it and the dialog stays busy.
  reply(dlg_, proto::ALARM_CMD_ALARMIN_SET, 2, 0, 0x40002, {});
  EXPECT_EQ(box(), nullptr) << "the late answer is not this batch's";
  EXPECT_TRUE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
  reply(dlg_, proto::ALARM_CMD_ALARMIN_SET, 2, 0, 0, {});
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION SUCCESS!");
}

// Replies are known by their sets: a reply that never comes takes none of
// the next batch's, and a reply of the waiting batch that never comes
// fails it.
TEST_F(KitScreenTest, AReplyThatNeverCameTakesNoneOfTheNextBatchs) {
  load(0, 5);
  constexpr uint32_t kTag = proto::ALARM_CMD_ALARMIN_SET;
  // Channel 0 is shown and channel 1 ticked, so a save gives two sets: param 1 to channel 0 and
  // param 2 to channel 1.
  SendMessage(item(KT_CHANNEL), CB_SETCURSEL, 1, 0);
  SendMessage(item(KT_COPY + 1), BM_SETCHECK, 1, 0);
  const auto save = [&] {
    click(KT_SAVE);
    auto s = sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ((std::tuple{s[0].channel, s[0].param, s[1].channel, s[1].param}),
              (std::tuple{uint16_t(0), 1u, uint16_t(1), 2u}));
  };
  save();
  ManualClock::now += kBusyTimeoutMs * 1000;
  dlg_busy_check();
  pump();
  ASSERT_NE(box(), nullptr);
  key(box(), 13);
  // Its param-2 reply comes late; the param-1 reply never does.
  EXPECT_EQ(reply(dlg_, kTag, 2, 1, 0, {}), 0);
  EXPECT_EQ(box(), nullptr);
  // The next batch's refused first set decides its result.
  save();
  EXPECT_EQ(reply(dlg_, kTag, 1, 0, 0x40002, {}), 0);
  EXPECT_EQ(box(), nullptr);
  // Its own code is 0, but the refusal kept from the param-1 reply decides.
  EXPECT_EQ(reply(dlg_, kTag, 2, 1, 0, {}), 0);
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION FAILURE!");
  key(box(), 13);
  // The waiting batch's first reply never comes: its second shows it lost.
  save();
  // Here the skipped set belongs to the waiting batch, so take_wait sets batch_lost and a code of
  // 0 still ends in failure.
  EXPECT_EQ(reply(dlg_, kTag, 2, 1, 0, {}), 0);
  EXPECT_FALSE(MwGetWindowFlags(dlg_) & DLGF_BUSY);
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION FAILURE!");
  key(box(), 13);
  // And a batch answered whole succeeds.
  save();
  reply(dlg_, kTag, 1, 0, 0, {});
  reply(dlg_, kTag, 2, 1, 0, {});
  ASSERT_NE(box(), nullptr);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION SUCCESS!");
}

TEST(KitCopy, Selection) {
  // List entry 0 gives 0xFF whatever is shown or ticked. With entry 4 the shown channel 3 adds
  // 0x08, and 0x81 | 0x08 is 0x89.
  EXPECT_EQ(screen_copy_channels(0, 3, 0), 0xFF);
  EXPECT_EQ(screen_copy_channels(4, 3, 0), 0x08);
  EXPECT_EQ(screen_copy_channels(4, 3, 0x81), 0x89);
}

}  // namespace
