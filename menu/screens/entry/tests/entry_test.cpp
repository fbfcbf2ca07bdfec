// The entry windows on the window system's test devices with a socket pair
// as the link: the login gate's replies, user lists and re-arming, the main
// menu's keys, tips, rights and registration table, the exit dialog, and
// the alarm window's lines and CLEAR.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "menu/core/live/tests/link_requests.h"
#include "base/unique_fd.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/tests/screen_fixture.h"
#include "protocol/communi_cmd.h"
#include "protocol/main_cmd.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

using Sent = LinkRequest;

// Holds plain openers from test_action and negated ones from other_action, so one vector tells
// which callback ran, for which opener and how often. SetUp clears it.
std::vector<intptr_t> g_called;  // the openers the test action was called with
intptr_t test_action(intptr_t v) {
  g_called.push_back(v);
  return v;
}
intptr_t other_action(intptr_t v) {
  g_called.push_back(-v);
  return v;
}

// Builds the body of a user list reply: a 4-byte count, then 12 bytes for each name. A count of -1
// takes the real number of names; any count from 0 up is written as given, so the header can
// disagree with the entries. One name with count 2 gives 16 bytes where 28 are announced.
std::vector<uint8_t> user_list(const std::vector<std::string>& names, int count = -1) {
  std::vector<uint8_t> b(4);
  const uint32_t n = count < 0 ? uint32_t(names.size()) : uint32_t(count);
  std::memcpy(b.data(), &n, 4);
  for (const std::string& s : names) {
    uint8_t e[12] = {};
    // A name of 8 characters fills its field with no terminator, and the 4 bytes after it stay
    // zero. That is the case that shows whether the reader stops at 8.
    std::memcpy(e, s.data(), std::min<size_t>(8, s.size()));
    b.insert(b.end(), e, e + 12);
  }
  return b;
}

// Builds the 12-byte body of a successful login reply: the user's number, then right words 1 and
// 2. The words are copied in host byte order, which agrees with the dialog's little-endian reads
// on a little-endian machine.
std::vector<uint8_t> rights(uint32_t user, uint32_t w1, uint32_t w2) {
  std::vector<uint8_t> b(12);
  std::memcpy(&b[0], &user, 4);
  std::memcpy(&b[4], &w1, 4);
  std::memcpy(&b[8], &w2, 4);
  return b;
}

// Fixture for the entry windows. The login gate, the rights and the logged-in user live in
// globals, so SetUp resets them for each test, registers the window classes, opens the link and
// starts with no rights at all.
class EntryTest : public ScreenTest {
 protected:
  void SetUp() override {
    WinsysTest::SetUp();
    kit_reset();
    live_reset();
    entry_reset();
    set_screen();
    ctrl_use_descriptor(&cur_lang_desc);
    // Controls and windows are created by class name, so their classes have to be registered
    // before the first window opens. The login dialog alone needs STATIC, COMBOBOX, EDIT and
    // BUTTON children.
    MwRegisterButtonControl();
    MwRegisterStaticControl();
    MwRegisterEditControl();
    MwRegisterListboxControl();
    MwRegisterComboboxControl();
    MwRegisterPresskeyControl();
    MwRegisterSliderControl();
    msgbox_register();
    numkbd_register();
    userlogin_register();
    mainmenu_register();
    logownd_register();
    alarminfo_register();
    ptzctrl_register();
    adjustbar_register();
    make_menu_font();
    numkbd_create();
    ASSERT_NO_FATAL_FAILURE(open_link());
    // With the rights at zero, login_gate opens the dialog for whatever right is asked, until a
    // test grants one or a login brings it.
    std::memset(cur_rights, 0, sizeof cur_rights);
    switch_info = switch_info_t{};
    g_called.clear();
    // Messages left over from the setup are delivered and then dropped from the record, so a test
    // counts only what it causes itself.
    pump();
    H().clear();
  }
  void TearDown() override {
    entry_reset();
    finish();
  }
  std::vector<uint32_t> tags() { return sent_tags(); }
  // Hands a window a reply with the given tag, return code and body, and returns the window's
  // answer: 0 when it took the reply, -1 when the tag is not its own. A cb of 0 or more replaces
  // the size in the header, so that it can differ from the body's.
  LRESULT reply(HWND to, uint32_t tag, uint32_t code, const std::vector<uint8_t>& body, int cb = -1) {
    const uint32_t size = cb < 0 ? uint32_t(body.size()) : uint32_t(cb);
    return hand_reply(to, reply_head(tag, 0, 0, 0x8004, code, size), body);
  }
  // A window's text, up to 255 bytes.
  std::string text(HWND w) {
    char b[256] = {};
    GetWindowText(w, b, sizeof b);
    return b;
  }
  // Reads the entries by selecting each in turn and taking the combo box's own text. The selection
  // ends on the first entry whatever it was before, so a test that cares about the choice has to
  // set it afterwards.
  std::vector<std::string> combo_items(HWND combo) {
    std::vector<std::string> out;
    const LRESULT n = SendMessage(combo, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < n; ++i) {
      SendMessage(combo, CB_SETCURSEL, WPARAM(i), 0);
      out.push_back(text(combo));
    }
    if (n) SendMessage(combo, CB_SETCURSEL, 0, 0);
    return out;
  }
  // Opens the login with a user list and types a user and password.
  HWND open_login(HWND opener, uint32_t bit, login_cb_t then) {
    // Only the list is answered here; the password is left to type_password. The dialog drops
    // "default" and selects the first name left, so the logins that follow go out as "admin".
    HWND d = userlogin_create(opener, 2, bit, then);
    pump();
    reply(d, proto::COMMUNI_CMD_USER_LIST, 0, user_list({"admin", "default", "user"}));
    return d;
  }
  // Control 79 is the password field and 81 the confirm button. The click makes the dialog send
  // its login request, which a test then finds in sent() or answers with reply().
  void type_password(HWND d, const char* pw) {
    SetWindowText(GetDlgItem(d, 79), pw);
    click(d, 81);
  }
  HWND& live_ = owner_;  // the window standing for the live view
};

// ---- The login gate ----------------------------------------------------------------------------

TEST_F(EntryTest, UserListsByCountAndWithoutDefault) {
  std::vector<std::string> twelve, thirteen;
  // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) about "u" + std::to_string(i).
  for (int i = 0; i < 12; ++i) twelve.push_back(std::string("u").append(std::to_string(i)));
  // Twelve entries are the most the dialog accepts, so the thirteenth makes the whole list
  // invalid: nothing is shown, not the first twelve.
  thirteen = twelve;
  thirteen.push_back("u12");
  struct Row {
    const char* what;
    std::vector<uint8_t> body;
    int cb;
    std::vector<std::string> shown;
  } rows[] = {
      {"admin, default, user", user_list({"admin", "default", "user"}), -1, {"admin", "user"}},
      {"twelve entries", user_list(twelve), -1, twelve},
      {"thirteen entries", user_list(thirteen), -1, {}},
      {"count 0", user_list({}, 0), -1, {}},
      {"a count above what came", user_list({"admin"}, 2), -1, {}},
      {"an eight-byte name is cut, not read on", user_list({"abcdefgh"}), -1, {"abcdefgh"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    HWND d = userlogin_create(live_, 2, 0x100, test_action);
    ASSERT_NE(d, nullptr);
    pump();
    // Opening the dialog sends one request, for the user list, and no more.
    EXPECT_EQ(tags(), std::vector<uint32_t>{proto::COMMUNI_CMD_USER_LIST});
    EXPECT_EQ(reply(d, proto::COMMUNI_CMD_USER_LIST, 0, r.body, r.cb), 0);
    EXPECT_EQ(combo_items(GetDlgItem(d, 77)), r.shown);
    EXPECT_EQ(reply(d, 0x10001, 0, {}), -1) << "other tags go on to the dispatch";
    // The window has to go before the next row, because userlogin_create reuses an open dialog and
    // would send no new list request. Destroying it also frees the opener, which the last check
    // shows.
    DestroyWindow(d);
    pump();
    EXPECT_TRUE(IsWindowEnabled(live_));
  }
}

// Runs one open dialog through seven refusals and then a success. After each refusal the earlier
// user, password and rights must be back, the password field empty and the opener still blocked;
// only the success may change them and run the action.
TEST_F(EntryTest, LoginRepliesAndWhatStays) {
  // The identity in force before the login. It differs from the typed one in both fields, so a
  // missing restore would show.
  std::memcpy(switch_info.user, "user\0\0\0\0", 8);
  std::memcpy(switch_info.password, "1111\0\0\0\0", 8);
  cur_rights[2] = 0x0001;
  struct Row {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> body;
    int message;
  } rows[] = {
      {"wrong password", proto::COMMUNI_MANAGE_ERROR_PASSWD_UNMATCH, {}, kMsgPasswordError},
      {"locked", 0x20019, {}, kMsgAccountLocked},
      {"unknown user", 0x20005, {}, kMsgAccountLocked},
      {"refused by the recorder for the right", proto::COMMUNI_MANAGE_ERROR_CMD_CANNOT_USE, {}, kMsgNoPermission},
      {"a user without the right", 0, rights(1, 0xFFFFFFFF, 0x00FF), kMsgNoPermission},
      {"the right only in word 0", 0, rights(0x100, 0, 0), kMsgNoPermission},
      {"a short answer", 0, std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, kMsgNoPermission},
  };
  HWND d = open_login(live_, 0x100, test_action);
  // Takes the user list request out of the record, so the loop finds just the login request of its
  // own row.
  sent();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The password has 11 characters but its field on the wire holds 8, so "secret12" is what goes
    // out.
    type_password(d, "secret12345");
    const std::vector<Sent> s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].tag, proto::COMMUNI_CMD_LOGIN);
    // The body is two fields of 8 bytes: "admin" with three zero bytes, then the cut password. The
    // explicit length 16 keeps the zeros inside the literal in the comparison.
    EXPECT_EQ(std::string(s[0].body.begin(), s[0].body.end()), std::string("admin\0\0\0secret12", 16));
    // The right the login is for goes with it: word 2, bit 0x100.
    EXPECT_EQ(s[0].param, 0x20100u);
    reply(d, proto::COMMUNI_CMD_LOGIN, r.code, r.body);
    ASSERT_TRUE(IsWindow(d));
    EXPECT_EQ(text(GetDlgItem(d, 80)), cur_lang_desc->messages[r.message]);
    EXPECT_EQ(text(GetDlgItem(d, 79)), "");
    // Confirming has already written "admin" and the typed password into switch_info, so these
    // checks prove that the refusal put the old values back.
    EXPECT_EQ(std::string(switch_info.user, 4), "user");
    EXPECT_EQ(std::string(switch_info.password, 4), "1111");
    EXPECT_EQ(cur_rights[2], 0x0001u);
    EXPECT_TRUE(g_called.empty());
    EXPECT_FALSE(IsWindowEnabled(live_));
  }
  type_password(d, "480721");
  sent();
  // 0x7FFF contains the bit 0x100 in word 2, so this reply passes where 0x00FF failed above.
  reply(d, proto::COMMUNI_CMD_LOGIN, 0, rights(1, 0x3, 0x7FFF));
  EXPECT_FALSE(IsWindow(d));
  EXPECT_EQ(g_called, std::vector<intptr_t>{intptr_t(live_)});
  EXPECT_EQ(cur_rights[2], 0x7FFFu);
  // On success nothing is restored: the name written when the login was confirmed simply stays.
  EXPECT_EQ(std::string(switch_info.user, 6), std::string("admin\0", 6));
  EXPECT_TRUE(IsWindowEnabled(live_));
}

// A second request while the dialog is open replaces the right and the callback but not the
// opener. The window is the same one, cleared for a new password, and the second caller is never
// disabled.
TEST_F(EntryTest, ASecondGatedActionReArmsAndTheFirstOpenerGetsTheResult) {
  HWND other = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 100, 100}, nullptr);
  HWND d = open_login(live_, 0x100, test_action);
  type_password(d, "bad");
  reply(d, proto::COMMUNI_CMD_LOGIN, proto::COMMUNI_MANAGE_ERROR_PASSWD_UNMATCH, {});
  EXPECT_EQ(text(GetDlgItem(d, 80)), cur_lang_desc->messages[kMsgPasswordError]);
  // Puts text in the field so that the emptiness checked below comes from the second request and
  // not from the refusal before it.
  SetWindowText(GetDlgItem(d, 79), "typed");
  EXPECT_EQ(userlogin_create(other, 2, 0x40, other_action), d);
  pump();
  EXPECT_EQ(text(GetDlgItem(d, 79)), "");
  EXPECT_EQ(text(GetDlgItem(d, 80)), cur_lang_desc->labels[80]);
  EXPECT_TRUE(IsWindowEnabled(other)) << "the second caller is not blocked";
  // The new bit is tested: a user with only 0x100 has no permission now.
  type_password(d, "480721");
  reply(d, proto::COMMUNI_CMD_LOGIN, 0, rights(1, 0, 0x100));
  EXPECT_EQ(text(GetDlgItem(d, 80)), cur_lang_desc->messages[kMsgNoPermission]);
  type_password(d, "480721");
  reply(d, proto::COMMUNI_CMD_LOGIN, 0, rights(1, 0, 0x40));
  // The negative sign says that other_action, the second callback, ran; the value says that it was
  // given the first opener.
  EXPECT_EQ(g_called, std::vector<intptr_t>{-intptr_t(live_)});
  EXPECT_TRUE(IsWindowEnabled(live_));
}

// With a null callback the result reaches the opener as WM_LOGIN_RESULT, with the right's word in
// wParam and its bit in lParam.
TEST_F(EntryTest, WithoutACallbackTheOpenerGetsTheResultMessage) {
  HWND d = open_login(live_, 0x20, nullptr);
  type_password(d, "480721");
  // Emptied just before the reply, so the count of one below covers the reply alone.
  H().clear();
  reply(d, proto::COMMUNI_CMD_LOGIN, 0, rights(1, 0, 0x20));
  const auto got = H().of(live_, WM_LOGIN_RESULT);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].wParam, WPARAM(2));
  EXPECT_EQ(got[0].lParam, LPARAM(0x20));
}

// Both ways out must free the opener and run nothing. No dialog was current before the login
// opened, so none is current once it has closed.
TEST_F(EntryTest, CancelAndKey3CloseWithoutTheAction) {
  for (const char* how : {"cancel", "key3"}) {
    SCOPED_TRACE(how);
    HWND d = open_login(live_, 0x100, test_action);
    if (std::string(how) == "cancel")
      click(d, 82);
    else
      key(d, 3);
    EXPECT_FALSE(IsWindow(d));
    EXPECT_TRUE(g_called.empty());
    EXPECT_TRUE(IsWindowEnabled(live_));
    EXPECT_EQ(get_cur_dialog(), nullptr);
  }
}

// ---- The main menu -------------------------------------------------------------------------------

TEST_F(EntryTest, MainMenuKeysMoveAsTabled) {
  // A row is the focused button, the key code and the button that gets the focus. Codes 37 to 40
  // are left, up, right and down. Down from 84 gives 87 and up from 88 gives 85, three on or back,
  // while down from 87, 89 and 90 follows the table and not that sum. At the edges the focus
  // stays: 83 with left or up, 91 with right or down.
  struct Row {
    int from, key, to;
  } rows[] = {
      {84, 38, 83}, {90, 40, 91}, {91, 39, 91}, {83, 37, 83}, {83, 38, 83}, {85, 38, 84}, {88, 38, 85},
      {84, 40, 87}, {87, 40, 90}, {89, 40, 90}, {86, 37, 85}, {86, 39, 87}, {91, 40, 91}, {85, 39, 86},
  };
  // The table is checked as a plain function first, with no window open; the window below then
  // shows that its keys follow it.
  for (const Row& r : rows) EXPECT_EQ(mainmenu_next_button(r.from, r.key), r.to) << r.from << " key " << r.key;

  HWND m = mainmenu_create(live_);
  pump();
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(IsWindowEnabled(live_));
  EXPECT_EQ(GetFocus(), GetDlgItem(m, 83));
  EXPECT_EQ(text(GetDlgItem(m, kMainMenuTip)), cur_lang_desc->messages[301]);
  key(m, 39);
  EXPECT_EQ(GetFocus(), GetDlgItem(m, 84));
  EXPECT_EQ(text(GetDlgItem(m, kMainMenuTip)), cur_lang_desc->messages[302]);
  // Two steps down from 84: first to 87, then to 90.
  key(m, 40);
  key(m, 40);
  EXPECT_EQ(GetFocus(), GetDlgItem(m, 90));
  EXPECT_EQ(text(GetDlgItem(m, kMainMenuTip)), cur_lang_desc->messages[309]);
  key(m, 3);
  EXPECT_FALSE(IsWindow(m));
  EXPECT_TRUE(IsWindowEnabled(live_));
}

TEST_F(EntryTest, MainMenuBackFromAScreenFocusesItsCurrentButton) {
  // A screen that hid the menu shows it again and focuses the menu window
  // (REC CONTROL, ALARM CONTROL); one that blocked it enables it again. The
  // current button takes the focus both ways, its tip on the tip line (the
  // pointer may have passed over another button before).
  HWND m = mainmenu_create(live_);
  pump();
  ASSERT_NE(m, nullptr);
  // Down from 83 makes 86 the current button, whose tip is message 304.
  key(m, 40);
  ASSERT_EQ(GetFocus(), GetDlgItem(m, 86));
  // Hovering changes the tip line but not the current button, so the tip of 91 must give way to
  // that of 86 when the menu comes back.
  SendMessage(m, WM_COMMAND, MAKEWPARAM(91u, BN_HOVER), LPARAM(GetDlgItem(m, 91)));
  ShowWindow(m, SW_HIDE);
  SetFocus(live_);
  ShowWindow(m, SW_SHOW);
  SetFocus(m);
  pump();
  EXPECT_EQ(GetFocus(), GetDlgItem(m, 86));
  EXPECT_EQ(text(GetDlgItem(m, kMainMenuTip)), cur_lang_desc->messages[304]);
  SendMessage(m, WM_COMMAND, MAKEWPARAM(91u, BN_HOVER), LPARAM(GetDlgItem(m, 91)));
  // The second way back: the menu stays visible and is only disabled and enabled again, as
  // dlg_block and dlg_unblock do for an opener.
  EnableWindow(m, FALSE);
  EnableWindow(m, TRUE);
  pump();
  EXPECT_EQ(GetFocus(), GetDlgItem(m, 86));
  EXPECT_EQ(text(GetDlgItem(m, kMainMenuTip)), cur_lang_desc->messages[304]);
  DestroyWindow(m);
  pump();
}

// The menu windows handed to the added screen, one for each opening. It sits outside the test
// because the lambda that fills it captures nothing.
std::vector<HWND> g_opened;
TEST_F(EntryTest, MainMenuButtonsThroughTheTableAndTheGate) {
  ASSERT_TRUE(mainmenu_add_screen(87, "diskwnd_create", nullptr, [](HWND menu) { g_opened.push_back(menu); }));
  // Button 91 is the last one the keys reach; 92 is no menu button, and adding a screen to it is
  // refused.
  EXPECT_FALSE(mainmenu_add_screen(92, "x", nullptr, nullptr));
  g_opened.clear();
  HWND m = mainmenu_create(live_);
  pump();
  // A button whose screen has not landed notes its call.
  click(m, 84);
  EXPECT_NE(screen_calls_json().find("sysinfownd_create"), std::string::npos) << screen_calls_json();
  // HARD DISK as "default": the gate, then the screen once "admin" logs in.
  click(m, 87);
  // The gate goes by cur_rights, which SetUp left at zero, so the click opens the login in place
  // of the screen.
  HWND d = userlogin_window();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(g_opened.empty());
  EXPECT_FALSE(IsWindowEnabled(m));
  reply(d, proto::COMMUNI_CMD_USER_LIST, 0, user_list({"admin", "default", "user"}));
  type_password(d, "480721");
  reply(d, proto::COMMUNI_CMD_LOGIN, 0, rights(1, 0xFFFF, 0xFFFF));
  // The menu is the opener of this login, so the callback gets the menu's handle and can open the
  // screen over it.
  EXPECT_EQ(g_opened, std::vector<HWND>{m});
  EXPECT_TRUE(IsWindowEnabled(m));
  // Now the right is there: straight to the screen.
  click(m, 87);
  // The login stored its rights in cur_rights, so the gate now calls the screen at once and no
  // dialog appears.
  EXPECT_EQ(g_opened.size(), 2u);
  EXPECT_EQ(userlogin_window(), nullptr);
  DestroyWindow(m);
  pump();
}

// ---- Exit ------------------------------------------------------------------------------------------

TEST_F(EntryTest, ExitLogoutCancelAndGatedReboot) {
  // Full rights in word 2 let the first commands go out without a login. The test later takes them
  // away and gives them back to cover both paths.
  cur_rights[2] = 0xFFFF;
  std::memcpy(switch_info.user, "admin\0\0\0", 8);
  HWND m = mainmenu_create(live_);
  pump();
  key(m, 39);  // current 84, kept across the exit dialog
  click(m, 91);
  HWND e = exitsys_window();
  ASSERT_NE(e, nullptr);
  // The menu is hidden, not destroyed, while the exit dialog is open. Cancelling with 725 shows it
  // again, focused on the button that was current.
  EXPECT_FALSE(IsWindowVisible(m));
  click(e, 725);
  EXPECT_FALSE(IsWindow(e));
  EXPECT_TRUE(IsWindowVisible(m));
  EXPECT_EQ(GetFocus(), GetDlgItem(m, 84));

  // REBOOT with the right: the command at once.
  e = exitsys_create(m);
  pump();
  // The entries of combo 723 are 0 for logout, 1 for shutdown and 2 for reboot; button 724 carries
  // out the selected one.
  SendMessage(GetDlgItem(e, 723), CB_SETCURSEL, 2, 0);
  sent();
  click(e, 724);
  EXPECT_EQ(tags(), std::vector<uint32_t>{proto::MAIN_CMD_REBOOT});
  // SHUTDOWN without it: the gate over the exit dialog, nothing sent.
  cur_rights[2] = 0;
  SendMessage(GetDlgItem(e, 723), CB_SETCURSEL, 1, 0);
  click(e, 724);
  EXPECT_EQ(tags(), std::vector<uint32_t>{proto::COMMUNI_CMD_USER_LIST});
  ASSERT_NE(userlogin_window(), nullptr);
  // Cancels the login so that the exit dialog is usable again for the logout step.
  click(userlogin_window(), 82);

  // LOGOUT: the command, "default" with no rights, both windows gone.
  cur_rights[2] = 0xFFFF;
  SendMessage(GetDlgItem(e, 723), CB_SETCURSEL, 0, 0);
  click(e, 724);
  EXPECT_EQ(tags(), std::vector<uint32_t>{proto::COMMUNI_CMD_LOGOUT});
  EXPECT_FALSE(IsWindow(e));
  EXPECT_FALSE(IsWindow(m));
  EXPECT_EQ(cur_rights[2], 0u);
  EXPECT_EQ(std::string(switch_info.user), "default");
  EXPECT_TRUE(IsWindowEnabled(live_));
}

// ---- Alarm window -------------------------------------------------------------------------------

TEST_F(EntryTest, AlarmLinesAndClear) {
  // The line counts channels from 1, so channel 2 reads "03", and the weekday is cut off. Two
  // spaces, two digits, eight spaces and 20 characters of time make 32, the same length that an
  // empty time has to give.
  EXPECT_EQ(alarminfo_line(2, "2026-12-15 07:41:43 TUE"), "  03        2026-12-15 07:41:43 ");
  EXPECT_EQ(alarminfo_line(7, "").size(), 32u);
  HWND a = alarminfo_create(live_);
  alarm_window = a;
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(IsWindowVisible(a));
  HWND list = GetDlgItem(a, 3);
  // The same channel may stand in the list twice, and removing takes its oldest line: 2, 5, 2
  // becomes 5, 2. Dropping the newest would leave 2, 5 instead.
  alarminfo_add(2);
  alarminfo_add(5);
  alarminfo_add(2);
  alarminfo_remove(2);
  alarminfo_remove(6);  // no line: nothing
  EXPECT_EQ(SendMessage(list, LB_GETCOUNT, 0, 0), 2);
  EXPECT_EQ(SendMessage(list, LB_GETITEMDATA, 0, 0), 5);
  EXPECT_EQ(SendMessage(list, LB_GETITEMDATA, 1, 0), 2);

  alarminfo_show(a);
  pump();
  EXPECT_TRUE(IsWindowVisible(a));
  EXPECT_FALSE(IsWindowEnabled(live_));
  EXPECT_EQ(GetFocus(), GetDlgItem(a, 4));
  // CLEAR with nothing active sends nothing; as "default" it asks for a login.
  alarm_in_mask = 0;
  cur_rights[2] = 0x8;
  click(a, 4);
  EXPECT_TRUE(tags().empty());
  // 0x24 has bits 2 and 5 set, the channels that the two CLEAR requests below must name.
  alarm_in_mask = 0x24;
  cur_rights[2] = 0;
  click(a, 4);
  EXPECT_EQ(tags(), std::vector<uint32_t>{proto::COMMUNI_CMD_USER_LIST});
  HWND d = userlogin_window();
  ASSERT_NE(d, nullptr);
  reply(d, proto::COMMUNI_CMD_USER_LIST, 0, user_list({"admin"}));
  type_password(d, "480721");
  sent();
  // The reply carries bit 0x8 in word 2, the right CLEAR needs, so the pending action runs as soon
  // as the login succeeds.
  reply(d, proto::COMMUNI_CMD_LOGIN, 0, rights(1, 0, 0x8));
  const std::vector<Sent> s = sent();
  ASSERT_EQ(s.size(), 2u);
  // One request goes out for each active channel, in rising order; only the channel differs
  // between them.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(s[i].tag, 0x40001u);
    EXPECT_EQ(s[i].op, 8);
  }
  EXPECT_EQ(s[0].channel, 2);
  EXPECT_EQ(s[1].channel, 5);
  // EXIT hides it and frees the live view; key 3 after a second show too.
  click(a, 5);
  EXPECT_FALSE(IsWindowVisible(a));
  EXPECT_TRUE(IsWindowEnabled(live_));
  alarminfo_show(a);
  pump();
  key(a, 3);
  EXPECT_FALSE(IsWindowVisible(a));
  EXPECT_TRUE(IsWindowEnabled(live_));
  // Both are globals; they are put back so that neither an active alarm nor a handle to this
  // window is left behind.
  alarm_in_mask = 0;
  alarm_window = nullptr;
}


// ---- Live-view popups ------------------------------------------------------------------------------

TEST_F(EntryTest, PtzLensModesPresetsAndChannels) {
  // The requests take their channel from the live view's selection, so each one sent below must
  // carry channel 2.
  view.sel_channel = 2;
  HWND p = ptzctrl_create(live_);
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(IsWindowVisible(p));
  RECT r;
  GetWindowRect(GetDlgItem(p, 64), &r);
  RECT pr;
  GetWindowRect(p, &pr);
  // Measured from the window's own left edge, so the check does not depend on where the window
  // stands on the screen.
  EXPECT_EQ(r.left - pr.left, 512);  // the preset block in the auxiliary column
  GetWindowRect(GetDlgItem(p, 43), &r);
  EXPECT_EQ(r.left - pr.left, 600);
  // Sends a control's notification straight to the window, which allows press and release to be
  // tested one at a time without moving the pointer.
  auto cmd = [&](int id, unsigned code) {
    SendMessage(p, WM_COMMAND, MAKEWPARAM(unsigned(id), code), LPARAM(GetDlgItem(p, id)));
    pump();
  };
  // Each row plays button events and lists the requests they must cause, in order. Op 4 starts a
  // movement and op 8 stops it. A release counts both on the button (BN_CLICKED) and off it
  // (BN_UNPUSHED), so the lens does not run on when the pointer slips away.
  struct Row {
    const char* what;
    std::vector<std::pair<int, unsigned>> events;
    std::vector<std::vector<uint8_t>> bodies;  // body bytes with the op appended
  } rows[] = {
      {"focus near held, released on it", {{46, BN_PUSHED}, {46, BN_CLICKED}}, {{2, 2, 0, 0, 4}, {2, 2, 0, 0, 8}}},
      {"zoom wide released off it", {{49, BN_PUSHED}, {49, BN_UNPUSHED}}, {{2, 4, 0, 0, 4}, {2, 4, 0, 0, 8}}},
      {"iris open", {{44, BN_PUSHED}, {44, BN_CLICKED}}, {{2, 1, 0, 0, 4}, {2, 1, 0, 0, 8}}},
      {"mode 0: left and right limits", {{55, BN_CLICKED}, {62, BN_CLICKED}}, {{5, 0, 0, 0, 4}, {5, 1, 0, 0, 4}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& e : row.events) cmd(e.first, e.second);
    std::vector<std::vector<uint8_t>> got;
    for (const Sent& s : sent()) {
      EXPECT_EQ(s.tag, 0x50003u);
      EXPECT_EQ(s.channel, 2);
      // The op is added to the body so that one comparison covers the number of requests, their
      // order, their bytes and their ops.
      std::vector<uint8_t> b = s.body;
      b.push_back(uint8_t(s.op));
      got.push_back(b);
    }
    EXPECT_EQ(got, row.bodies);
  }
  // Mode 1 (scan control): both buttons {5, 2}, start and stop; texts.
  SendMessage(GetDlgItem(p, 61), CB_SETCURSEL, 1, 0);
  cmd(61, 1);
  EXPECT_EQ(ptzctrl_mode(), 1);
  EXPECT_EQ(text(GetDlgItem(p, 55)), "START");
  cmd(55, BN_CLICKED);
  cmd(62, BN_CLICKED);
  std::vector<Sent> s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{5, 2, 0, 0}));
  EXPECT_EQ(s[0].op, 4);
  EXPECT_EQ(s[1].body, (std::vector<uint8_t>{5, 2, 0, 0}));
  EXPECT_EQ(s[1].op, 8);
  // The same mode again changes no text.
  SetWindowText(GetDlgItem(p, 55), "MARK");
  cmd(61, 1);
  EXPECT_EQ(text(GetDlgItem(p, 55)), "MARK");
  // Presets: an empty field is preset 0; 5 set and called.
  SetWindowText(GetDlgItem(p, 65), "");
  cmd(66, BN_CLICKED);
  // The preset number goes into the third byte of the body. The second byte and the op tell
  // setting (0, op 2) from calling (2, op 4).
  SendMessage(GetDlgItem(p, 65), EM_SETVALUE, 0, 5);
  cmd(64, BN_CLICKED);
  cmd(66, BN_CLICKED);
  s = sent();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{3, 2, 0, 0}));
  EXPECT_EQ(s[1].body, (std::vector<uint8_t>{3, 0, 5, 0}));
  EXPECT_EQ(s[1].op, 2);
  EXPECT_EQ(s[2].body, (std::vector<uint8_t>{3, 2, 5, 0}));
  EXPECT_EQ(s[2].op, 4);
  // Codes outside the table and channels above 7 write nothing.
  EXPECT_EQ(ptzctrl_send_action(3, 1), 0);
  // Channel 8 is the first one past the range. Both the direct call and a pressed lens button must
  // stay silent for it.
  view.sel_channel = 8;
  ptzctrl_send_action(4, 1);
  cmd(46, BN_PUSHED);
  EXPECT_TRUE(sent().empty());
  view.sel_channel = 0;
  // The speed slider writes the live view's speed.
  SendMessage(p, WM_HSCROLL, 40, LPARAM(GetDlgItem(p, 54)));
  EXPECT_EQ(view.ptz_speed, 40);
  view.ptz_speed = 31;
  // A right click while hidden does nothing.
  SendMessage(p, WM_RBUTTONDOWN, 0, 0);
  EXPECT_FALSE(IsWindowVisible(p));
  // WM_CLOSE (the live view's exit key) closes it as its own close does:
  // hidden, kept, and no longer the current dialog.
  set_cur_dialog(p);
  ShowWindow(p, SW_SHOW);
  SendMessage(p, WM_CLOSE, 0, 0);
  pump();
  EXPECT_TRUE(IsWindow(p));
  EXPECT_FALSE(IsWindowVisible(p));
  EXPECT_EQ(get_cur_dialog(), nullptr);
}

// Follows the colour window from its get to its first set. A set carries all four values, so it
// may go out only once a whole record has arrived.
TEST_F(EntryTest, ColourSlidersSetOnlyAfterTheGet) {
  view.sel_channel = 3;
  HWND a = adjustbar_create(live_);
  pump();
  ASSERT_NE(a, nullptr);
  EXPECT_FALSE(IsWindowEnabled(live_));
  std::vector<Sent> s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, 0x30001u);
  EXPECT_EQ(s[0].op, 1);
  EXPECT_EQ(s[0].channel, 3);
  // Moved before the get's answer: nothing (a set would zero the rest).
  SendMessage(a, WM_HSCROLL, 99, LPARAM(GetDlgItem(a, 70)));
  EXPECT_TRUE(sent().empty());
  // A short answer: message 89, still nothing sent on a move.
  EXPECT_EQ(reply(a, 0x30001, 0, {1, 2, 3}), 0);
  EXPECT_NE(kit_json().find(cur_lang_desc->messages[89]), std::string::npos);
  SendMessage(a, WM_HSCROLL, 99, LPARAM(GetDlgItem(a, 70)));
  EXPECT_TRUE(sent().empty());
  // The record: brightness 10, contrast 20, saturation 30, hue 40.
  reply(a, 0x30001, 0, {10, 20, 30, 40});
  // The sliders do not stand in the record's order: bytes 0 to 3 go to sliders 68, 72, 74 and 70.
  EXPECT_EQ(SendMessage(GetDlgItem(a, 68), SLM_GETPOS, 0, 0), 10);
  EXPECT_EQ(SendMessage(GetDlgItem(a, 70), SLM_GETPOS, 0, 0), 40);
  EXPECT_EQ(SendMessage(GetDlgItem(a, 72), SLM_GETPOS, 0, 0), 20);
  EXPECT_EQ(SendMessage(GetDlgItem(a, 74), SLM_GETPOS, 0, 0), 30);
  SendMessage(a, WM_HSCROLL, 99, LPARAM(GetDlgItem(a, 70)));
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].op, 2);
  EXPECT_EQ(s[0].channel, 3);
  // Only the hue byte changes, from 40 to 99; the other three go back as they were received.
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{10, 20, 30, 99}));
  // A reply with a foreign tag is answered with -1, as the login dialog does.
  EXPECT_EQ(reply(a, 0x40001, 0, {}), -1);
  view.sel_channel = 0;
  click(a, 67);
  EXPECT_FALSE(IsWindow(a));
  EXPECT_TRUE(IsWindowEnabled(live_));
}


// ---- The notice on PAL, NTSC and VGA screens -----------------------------------------------------

template <int SW, int SH>
class NoticeTest : public EntryTest {
 protected:
  // The size is set in the constructor because GoogleTest builds the fixture before it calls
  // SetUp, where the screen is made.
  NoticeTest() { screen_w_ = SW, screen_h_ = SH; }
  // Finds the notice's text by its pixels and checks where it lies. All three screen sizes share
  // this body; only SW and SH differ.
  void check() {
    screen_kind_set(RECT{0, 0, SW, SH});
    HWND n = logownd_create("REBOOTING SYSTEM");
    ASSERT_NE(n, nullptr);
    pump();
    EXPECT_FALSE(IsWindowEnabled(live_)) << "the first visible window is blocked";
    const uint8_t bg = px(0, 0);
    // The box starts inside out, so the first differing pixel sets all four sides. If none is
    // found, bottom stays -1, which the check after the loop catches.
    int top = SH, bottom = -1, left = SW, right = -1;
    for (int y = 0; y < SH; ++y)
      for (int x = 0; x < SW; ++x)
        if (px(x, y) != bg) {
          top = std::min(top, y), bottom = std::max(bottom, y);
          left = std::min(left, x), right = std::max(right, x);
        }
    ASSERT_GE(bottom, 0) << "the text is drawn";
    EXPECT_GE(top, 2 * (SH / 3));
    EXPECT_LT(bottom, 2 * (SH / 3) + 16);
    // left + right + 1 is twice the text's centre, so a difference of 16 allows 8 pixels to either
    // side. On 720, a text from 232 to 487 gives exactly 720.
    EXPECT_LE(std::abs((left + right + 1) - SW), 16) << left << " " << right;
    key(n, 3);
    SendMessage(n, WM_RBUTTONDOWN, 0, 0);
    pump();
    EXPECT_TRUE(IsWindow(n)) << "the notice takes no input";
  }
};
using NoticePal = NoticeTest<720, 576>;
using NoticeNtsc = NoticeTest<720, 480>;
using NoticeVga = NoticeTest<800, 600>;
TEST_F(NoticePal, TextCentredAtTwoThirds) { check(); }
TEST_F(NoticeNtsc, TextCentredAtTwoThirds) { check(); }
TEST_F(NoticeVga, TextCentredAtTwoThirds) { check(); }

}  // namespace
