// The control windows, the advanced setup hub and the user windows on the
// window system's test devices with a socket pair as the link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/core/live/tests/link_requests.h"
#include "menu/screens/control/avcset.h"
#include "menu/screens/control/control.h"
#include "menu/screens/control/users.h"
#include "menu/screens/entry/entry.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/tests/screen_fixture.h"
#include "protocol/alarm_cmd.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "protocol/main_cmd.h"
#include "winsys/dump.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

// Opens each window through its own create call, works it with clicks, keys and messages, and
// checks three things: the controls, the JSON state and the requests that went out. A typical test
// takes the window's first request with sent(), hands back a made-up reply through reply_to, then
// clicks and reads the next request. sent() takes away what it returns, so a bare call just drops
// requests the test does not care about. Rights live in the global cur_rights, which SetUp zeroes;
// a test sets the bit it needs before it clicks a guarded button.
HWND opened_with = nullptr;
// Has the shape of an entry the hub can call. It stores the window it was given so the test can
// compare it, and returns that same window, so nothing new is created that would need closing.
HWND fake_screen(HWND hub) {
  opened_with = hub;
  return hub;
}

// The windows keep their state in globals that outlive a single test, so the fixture has to leave
// nothing open and nothing plugged in. SetUp brings up the devices, classes and link; TearDown
// undoes what a test that stopped early left behind.
class ControlTest : public ScreenTest {
 protected:
  // The classes are registered before any test body runs, because the create functions open their
  // windows by class name.
  void SetUp() override {
    start();
    register_dialog_controls();
    msgbox_register();
    numkbd_register();
    numkbd_create();
    make_menu_font();
    avcset_register();
    recordctrl_register();
    alarmctrl_register();
    expctrl_register();
    usermanage_register();
    userlogin_register();
    // A fatal assertion inside open_link only returns from open_link itself. The wrapper makes
    // SetUp stop here too, so no test goes on without a link.
    ASSERT_NO_FATAL_FAILURE(open_link());
    // With every word zero, a guarded button leads to the login window until the test grants the
    // right.
    for (uint32_t& w : cur_rights) w = 0;
    pump();
  }
  void TearDown() override {
    // The handles are all read before the loop starts, so one may already be dead when its turn
    // comes, for example a dialog taken down with its parent. IsWindow skips those. The three user
    // dialogs stand before USERMANAGE, whose own WM_DESTROY would destroy them as well.
    for (HWND w : {useraccount_window(), modaccount_window(), changepsd_window(), usermanage_window(),
                   expctrl_window(), recordctrl_window(), alarmctrl_window(), userlogin_window(), avcset_window()})
      if (w && IsWindow(w)) DestroyWindow(w);
    // One test plugs fake_screen in here; taking it out keeps a later test's hub from calling it.
    avcset_set_entry("SYSCONFIG", nullptr, nullptr);
    finish();
  }
  // Builds the reply header from the request's tag and param, hands it to the window with the body
  // and returns the window's answer. Code 0 is success. Zero from the window means the reply was
  // taken, -1 that the tag is not its own.
  LRESULT reply_to(HWND to, uint32_t tag, uint32_t param, uint32_t code, const std::vector<uint8_t>& body,
                   uint32_t cb = 0xFFFFFFFF) {
    // 0xFFFFFFFF stands for "use the real body size", so a size of 0 can still be declared on
    // purpose. Without cb, a 35-byte body is announced as 35 bytes.
    const uint32_t size = cb == 0xFFFFFFFF ? uint32_t(body.size()) : cb;
    return hand_reply(to, reply_head(tag, param, 0, answer_op(param), code, size), body);
  }
};

// The six buttons form two rows of three, 580 to 582 above 583 to 585. The key numbers are the
// Windows virtual keys: 37 left, 38 up, 39 right, 40 down.
TEST_F(ControlTest, HubArrowsMoveOverTheGridAndTheTipFollows) {
  HWND hub = avcset_create(owner_);
  ASSERT_TRUE(hub);
  pump();
  EXPECT_FALSE(IsWindowEnabled(owner_)) << "the opener waits while the hub is open";
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 580);
  EXPECT_EQ(text(GetDlgItem(hub, kAvcsetTip)), cur_lang_desc->messages[324]);
  // Each row is start, key, expected focus. Left and right run through the ids in order, so right
  // from 582 goes on to 583, while the ends 580 and 585 hold the focus instead of wrapping round.
  struct Row {
    int from, key, to;
  } rows[] = {{580, 37, 580}, {581, 37, 580}, {580, 39, 581}, {585, 39, 585}, {582, 39, 583},
              // up: the lower row to the button above, the upper row acts as left
              {583, 38, 580}, {585, 38, 582}, {582, 38, 581}, {580, 38, 580},
              // down: the upper row to the button below, the lower row acts as right
              {580, 40, 583}, {582, 40, 585}, {583, 40, 584}, {585, 40, 585}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " key " + std::to_string(r.key));
    // The focus is put back by hand for every row, so a wrong move in one row does not upset the
    // next.
    SetFocus(GetDlgItem(hub, r.from));
    pump();
    key(hub, r.key);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), r.to);
  }
  // Message numbers of the tips in button order: 580 shows 324, 581 shows 305, and so on to 585
  // with 315.
  const int tips[6] = {324, 305, 326, 327, 328, 315};
  for (int b = 580; b <= 585; ++b) {
    // The button under test is reached by an arrow key from its neighbour, since it is the key's
    // path that has to update the tip. 580 has no left neighbour and is entered from 581 with
    // left; 583, for instance, is entered from 582 with right.
    SetFocus(GetDlgItem(hub, b == 580 ? 581 : b - 1));
    pump();
    key(hub, b == 580 ? 37 : 39);
    EXPECT_EQ(text(GetDlgItem(hub, kAvcsetTip)), cur_lang_desc->messages[tips[b - 580]]) << b;
  }
  click(hub, kAvcsetReturn);
  EXPECT_FALSE(avcset_window());
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

// Every guarded button is clicked twice, first with all rights but its own and then with its own
// alone. Together the two clicks pin the exact bit: a wrong mask would open the entry on the first
// click or ask for a login on the second.
TEST_F(ControlTest, HubButtonsCheckRightsWordTwoThenOpenTheirEntry) {
  HWND hub = avcset_create(owner_);
  ASSERT_TRUE(hub);
  // The call log prints window arguments as plain decimal numbers, so the handle is turned into
  // the same form for the search.
  const std::string hub_id = std::to_string(long(reinterpret_cast<uintptr_t>(hub)));
  struct Case {
    int button;
    uint32_t right;
  } cases[] = {{581, 0x800}, {582, 0x2000}, {583, 0x20}, {584, 0x1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    cur_rights[0] = cur_rights[1] = 0xFFFFFFFF;  // words 0 and 1 do not count
    // All bits except the needed one. With 0x800 this is 0xFFFFF7FF.
    cur_rights[2] = ~c.right;
    click(hub, c.button);
    // The login has to be asked for over the hub, for word 2 and with the button's mask. For
    // button 581 the arguments after the hub are 2 and 2048, which is 0x800 in decimal.
    EXPECT_NE(screen_calls_json().find("\"userlogin_create\",\"args\":[" + hub_id + ",2," + std::to_string(c.right) +
                                       "]"),
              std::string::npos)
        << screen_calls_json();
    // The needed bit is now the only one set in word 2, and that must be enough.
    cur_rights[2] = c.right;
    click(hub, c.button);
    EXPECT_NE(screen_calls_json().find("\"call\":\"avcset_open\",\"args\":[" + std::to_string(c.button) + "," +
                                       std::to_string(c.right) + "]"),
              std::string::npos)
        << screen_calls_json();
  }
  // A screen that plugged in is called with the hub.
  ASSERT_TRUE(avcset_set_entry("SYSCONFIG", fake_screen, nullptr));
  // A name the hub does not know is refused with false rather than added.
  EXPECT_FALSE(avcset_set_entry("NOSUCH", fake_screen, nullptr));
  opened_with = nullptr;
  // 0x2000 is the right of button 582, the one SYSCONFIG belongs to. Without it the click would
  // end at the login and fake_screen would not run.
  cur_rights[2] = 0x2000;
  click(hub, 582);
  EXPECT_EQ(opened_with, hub);
  // Right click closes the hub.
  SendMessage(hub, WM_RBUTTONDOWN, 0, 0);
  pump();
  EXPECT_FALSE(avcset_window());
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

}  // namespace

// ---- RECORDCTRL and ALARMCTRL ----

namespace {

// Compares with 1, the checked state, so a missing button that answers 0 counts as off.
bool on(HWND w, int id) { return SendMessage(GetDlgItem(w, id), BM_GETCHECK, 0, 0) == 1; }

// The row (0 automatic, 1 manual, 2 stop/clear) that is on in each column;
// -1 none, 9 more than one.
std::vector<int> columns(HWND w, int first_all) {
  std::vector<int> out;
  for (int c = 0; c < 8; ++c) {
    int row = -1;
    // The three rows lie ten ids apart and each starts with its ALL button, hence the extra 1.
    // With first_all 503, column 0 has the buttons 504, 514 and 524, and 513 is the ALL button of
    // the manual row. A second button found on in the same column turns the result into 9.
    for (int r = 0; r < 3; ++r)
      if (on(w, first_all + 10 * r + 1 + c)) row = row < 0 ? r : 9;
    out.push_back(row);
  }
  return out;
}

// Reads the number after the first occurrence of the key. A missing key gives -2, which stays
// apart from the -1 that last_result holds before the first message; stoi stops by itself at the
// comma or brace that follows.
int json_int(const std::string& json, const std::string& key) {
  const std::string k = "\"" + key + "\":";
  const auto at = json.find(k);
  return at == std::string::npos ? -2 : std::stoi(json.substr(at + k.size()));
}
int last_result(const std::string& json) { return json_int(json, "last_result"); }
// Counts messages shown. Comparing it before and after a step tells a repeated message from no
// message, which last_result cannot do when the number is the same.
int U_results() { return json_int(users_json(), "results"); }

}  // namespace

// Follows one record from the first request to two sets. A get is op 1 with param 0 and an empty
// body; a set is op 2 with param 1 and all eight bytes, one per channel, even when only one of
// them changed.
TEST_F(ControlTest, RecordControlLoadsChoosesAndSendsTheWholeRecord) {
  HWND w = recordctrl_open_live(owner_);
  ASSERT_TRUE(w);
  EXPECT_FALSE(IsWindowEnabled(owner_)) << "the live window waits";
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 532);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::REC_CMD_RECORD_MODE);
  EXPECT_EQ(s[0].op, 1);
  EXPECT_EQ(s[0].param, 0u);
  EXPECT_TRUE(s[0].body.empty());
  // Not loaded: every button but EXIT does nothing.
  click(w, 513);
  // CONFIRM is tried as well, because sending before the load would write eight modes that were
  // not read from the device.
  click(w, 532);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(columns(w, 503), std::vector<int>(8, -1));
  // A byte 3 shows as stop.
  EXPECT_EQ(reply_to(w, proto::REC_CMD_RECORD_MODE, 0, 0, {1, 2, 0, 3, 1, 2, 0, 0}), 0);
  // Byte 1 is row 0 (automatic), 2 is row 1 (manual), and 0 as well as 3 is row 2 (stop). So the
  // bytes 1, 2, 0, 3 give the rows 0, 1, 2, 2.
  EXPECT_EQ(columns(w, 503), (std::vector<int>{0, 1, 2, 2, 0, 1, 2, 2}));
  // The chosen button stays on; another row's moves the choice.
  click(w, 504);
  EXPECT_EQ(columns(w, 503)[0], 0);
  // 525 is 503 + 20 + 1 + 1, the stop button of column 1, which was manual until now.
  click(w, 525);
  EXPECT_EQ(columns(w, 503)[1], 2);
  recordctrl_set_mode(4, 7);  // any other value is stop
  EXPECT_EQ(columns(w, 503)[4], 2);
  click(w, 532);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].op, 2);
  EXPECT_EQ(s[0].param, 1u);
  // The loaded 1, 2, 0, 3, 1, 2, 0, 0 with column 1 stopped by click, column 4 stopped by the
  // value 7, and the 3 of column 3 written as 0.
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{1, 0, 0, 0, 0, 2, 0, 0})) << "byte 3 goes back as stop";
  // MANUAL ALL then CONFIRM: one record of eight equal bytes.
  reply_to(w, proto::REC_CMD_RECORD_MODE, 1, 0, {});
  click(w, 513);
  EXPECT_EQ(columns(w, 503), std::vector<int>(8, 1));
  click(w, 532);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  // Manual is byte 2 on the link although it is row 1 on the screen.
  EXPECT_EQ(s[0].body, std::vector<uint8_t>(8, 2));
  DestroyWindow(w);
  pump();
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

// Runs replies of both windows through one table. Param 0 answers a get and 1 answers a set. A get
// that fails or has the wrong length leaves the window unloaded; a failed set only reports and
// keeps what was loaded. The code 0x90009 has its own message, 83, in the record window but gives
// the general 86 in the alarm window.
TEST_F(ControlTest, ControlWindowsResultMessages) {
  struct Case {
    const char* what;
    bool alarm;
    uint32_t param, code;
    std::vector<uint8_t> body;
    int msg;
    bool loaded;
  } cases[] = {
      {"record get refused", false, 0, 1, {}, 84, false},
      {"record get short", false, 0, 0, {1, 1, 1}, 84, false},
      {"record get long", false, 0, 0, std::vector<uint8_t>(9, 1), 84, false},
      {"record set done", false, 1, 0, {}, 85, true},
      {"record set without a disk", false, 1, 0x90009, {}, 83, true},
      {"record set refused", false, 1, 5, {}, 86, true},
      {"alarm get short", true, 0, 0, std::vector<uint8_t>(35, 0), 84, false},
      {"alarm set done", true, 1, 0, {}, 85, true},
      {"alarm set refused", true, 1, 0x90009, {}, 86, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND w = c.alarm ? alarmctrl_create(owner_) : recordctrl_create(owner_);
    ASSERT_TRUE(w);
    const uint32_t tag = c.alarm ? proto::ALARM_CMD_OUTPUT_CTRL : proto::REC_CMD_RECORD_MODE;
    // The set cases first need a loaded window, so a good record is handed in before the reply
    // under test: 36 bytes for the alarm window, 8 for the record window.
    if (c.param) reply_to(w, tag, 0, 0, std::vector<uint8_t>(c.alarm ? 36 : 8, 1));
    // A reply with a foreign tag must come back as -1 and leave the state alone, so that the
    // dispatch can offer it elsewhere.
    EXPECT_EQ(reply_to(w, tag + 1, 0, 0, {}), -1) << "another tag goes to the dispatch";
    reply_to(w, tag, c.param, c.code, c.body);
    const std::string j = c.alarm ? alarmctrl_json() : recordctrl_json();
    EXPECT_EQ(last_result(j), c.msg) << j;
    EXPECT_NE(j.find(c.loaded ? "\"loaded\":1" : "\"loaded\":0"), std::string::npos) << j;
    DestroyWindow(w);
    pump();
    // Clears the requests this case left on the link before the next window opens.
    sent();
  }
}

// The record is 36 bytes: a word with the output bits, 24 bytes the window does not show, and
// eight channel modes from byte 28. What the window does not show has to come back unchanged in
// the set.
TEST_F(ControlTest, AlarmControlSendsTheMiddleBytesBackAsReceived) {
  // The owner is made visible first; otherwise the check that opening hides it would prove
  // nothing.
  ShowWindow(owner_, SW_SHOW);
  HWND w = alarmctrl_create(owner_);
  ASSERT_TRUE(w);
  EXPECT_FALSE(IsWindowVisible(owner_)) << "the opener is hidden";
  sent();
  std::vector<uint8_t> rec(36);
  proto::put_le32(rec.data(), 0xA5A50002);  // output 2 on, other bits kept
  // Gives each of the 24 bytes its own value, 0x34 up to 0x4B, so a shifted, zeroed or swapped
  // byte shows up in the comparison.
  for (int i = 4; i < 28; ++i) rec[size_t(i)] = uint8_t(0x30 + i);
  const uint8_t modes[8] = {1, 2, 0, 3, 1, 1, 2, 0};
  std::memcpy(&rec[28], modes, 8);
  reply_to(w, proto::ALARM_CMD_OUTPUT_CTRL, 0, 0, rec);
  // Mode 3 leaves its column as it was (empty).
  EXPECT_EQ(columns(w, 545), (std::vector<int>{0, 1, 2, -1, 0, 0, 1, 2}));
  // The low bits of 0xA5A50002 are binary 10: bit 0 is output 1 and off, bit 1 is output 2 and on.
  EXPECT_FALSE(on(w, 576));
  EXPECT_TRUE(on(w, 577));
  click(w, 566 + 3);  // channel 3 cleared
  // Output 1 on by hand, output 2 off (the toggles turn on their own click).
  SendMessage(GetDlgItem(w, 576), BM_SETCHECK, 1, 0);
  SendMessage(GetDlgItem(w, 577), BM_SETCHECK, 0, 0);
  click(w, 578);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::ALARM_CMD_OUTPUT_CTRL);
  EXPECT_EQ(s[0].op, 2);
  EXPECT_EQ(s[0].param, 1u);
  ASSERT_EQ(s[0].body.size(), 36u);
  // Only the two output bits swapped, from 2 to 1; the 0xA5A5 half is returned as it was read.
  EXPECT_EQ(s[0].word(0), 0xA5A50001u);
  EXPECT_TRUE(std::equal(rec.begin() + 4, rec.begin() + 28, s[0].body.begin() + 4));
  // The received modes with one difference: channel 3 held a 3 and is now 0, because its clear
  // button was clicked.
  EXPECT_EQ(std::vector<uint8_t>(s[0].body.begin() + 28, s[0].body.end()),
            (std::vector<uint8_t>{1, 2, 0, 0, 1, 1, 2, 0}));
  // OUTPUT ALL switches both on.
  reply_to(w, proto::ALARM_CMD_OUTPUT_CTRL, 1, 0, {});
  click(w, 575);
  EXPECT_TRUE(on(w, 576) && on(w, 577));
  alarmctrl_set_mode(0, 5);  // ignored
  // Here an unknown mode changes nothing, unlike recordctrl_set_mode, which takes any unknown
  // value as stop. Column 0 therefore stays automatic.
  EXPECT_EQ(columns(w, 545)[0], 0);
  DestroyWindow(w);
  pump();
  EXPECT_TRUE(IsWindowVisible(owner_));
}

// The reply does not say which kind it belongs to; its eight bytes are what a set sends after the
// kind. With two gets under way the window has to tell the answers apart by their order and drop
// the first, or one kind's values would be saved under another.
TEST_F(ControlTest, ExceptionKindChangedBeforeItsReplyLeavesConfirmInert) {
  HWND w = expctrl_create(owner_);
  ASSERT_TRUE(w);
  EXPECT_FALSE(IsWindowEnabled(owner_));
  HWND beeps = GetDlgItem(w, 537);
  // The leading blanks are part of the texts and are compared exactly.
  const char* texts[6] = {"OFF", " 5 SEC", "15 SEC", "30 SEC", " 1 MIN", " 5 MIN"};
  for (int i = 0; i < 6; ++i) {
    SendMessage(beeps, CB_SETCURSEL, WPARAM(i), 0);
    char b[64] = {};
    GetWindowText(GetDlgItem(beeps, CB_EDIT_ID), b, sizeof b);
    EXPECT_STREQ(b, texts[i]);
  }
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::ALARM_CMD_EXCEPTION_SET);
  EXPECT_EQ(s[0].op, 1);
  ASSERT_EQ(s[0].body.size(), 4u);
  // The window opens on kind 0 and asks for it without any choice being made.
  EXPECT_EQ(s[0].word(0), 0u);
  // VIDEO LOSS (kind 3) chosen before DISK FULL's reply came.
  HWND kinds = GetDlgItem(w, 535);
  // CB_SETCURSEL does not raise CBN_SELCHANGE by itself, so the test sends the notification as a
  // user's choice would.
  SendMessage(kinds, CB_SETCURSEL, 2, 0);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(535, CBN_SELCHANGE), LPARAM(kinds));
  pump();
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  // List index 2 is kind 3: the request carries the kind, not the index.
  EXPECT_EQ(s[0].word(0), 3u);
  // DISK FULL's reply is read away: nothing shows, CONFIRM sends nothing.
  SendMessage(beeps, CB_SETCURSEL, 0, 0);
  reply_to(w, proto::ALARM_CMD_EXCEPTION_SET, 0, 0, {4, 0, 0, 0, 0, 0, 0, 0});
  // The beep list was put to 0 just before and the dropped reply holds 4, so a reply shown by
  // mistake would be seen here.
  EXPECT_EQ(SendMessage(beeps, CB_GETCURSEL, 0, 0), 0);
  click(w, 542);
  EXPECT_TRUE(sent().empty());
  // Kind 3's reply loads it.
  reply_to(w, proto::ALARM_CMD_EXCEPTION_SET, 0, 0, {2, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(SendMessage(beeps, CB_GETCURSEL, 0, 0), 2);
  SendMessage(beeps, CB_SETCURSEL, 5, 0);
  click(w, 542);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].op, 2);
  EXPECT_EQ(s[0].param, 1u);
  // Three little-endian words: kind 3, the beep index 5 and the last word of the loaded record,
  // still 0.
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{3, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}));
  reply_to(w, proto::ALARM_CMD_EXCEPTION_SET, 1, 0, {});
  EXPECT_EQ(last_result(expctrl_json()), 90);
  // A refused get leaves it unloaded with 89.
  SendMessage(kinds, CB_SETCURSEL, 4, 0);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(535, CBN_SELCHANGE), LPARAM(kinds));
  pump();
  // List index 4 asks for kind 6.
  EXPECT_EQ(sent()[0].word(0), 6u);
  reply_to(w, proto::ALARM_CMD_EXCEPTION_SET, 0, 3, {});
  EXPECT_EQ(last_result(expctrl_json()), 89);
  click(w, 542);
  EXPECT_TRUE(sent().empty());
  // Index and kind part ways after 1: the indices 0 to 4 mean the kinds 0, 1, 3, 5 and 6. An index
  // past the end gives -1.
  EXPECT_EQ(expctrl_kind_of(1), 1);
  EXPECT_EQ(expctrl_kind_of(3), 5);
  EXPECT_EQ(expctrl_kind_of(5), -1);
}

// ---- The user windows ----

namespace {

// Builds the body of a list reply: a little-endian count, then 12 bytes per user with the name in
// bytes 0 to 7 and the system mark in byte 9. The count is a parameter of its own and is not taken
// from the vector.
std::vector<uint8_t> user_list(const std::vector<std::pair<std::string, uint8_t>>& users, uint32_t count) {
  std::vector<uint8_t> b(4);
  proto::put_le32(b.data(), count);
  for (const auto& [name, system] : users) {
    uint8_t e[12] = {};
    // Takes at most 8 bytes of the name, and a shorter one keeps the zeros of the entry behind it.
    std::memcpy(e, name.data(), std::min<size_t>(name.size(), 8));
    e[9] = system;
    b.insert(b.end(), e, e + 12);
  }
  return b;
}

const std::vector<std::pair<std::string, uint8_t>> kBuiltIn = {{"admin", 0xFF}, {"user", 0xFF}, {"default", 0xFF}};

}  // namespace

// Checks first the text of a row, then which list replies are accepted. A list is taken whole or
// not at all: every refused case must leave no rows and show message 89.
TEST_F(ControlTest, UserRowsAndListReplies) {
  user_entry_t e;
  std::memcpy(e.name, "abcdefgh", 8);  // not terminated: cut at 8
  e.system = 1;
  EXPECT_EQ(usermanage_row_text(e), "abcdefgh  YES      -");
  user_entry_t g;
  // Copies five bytes without a terminator, so the row comes out right only because a fresh
  // user_entry_t has a zeroed name.
  std::memcpy(g.name, "guard", 5);
  EXPECT_EQ(usermanage_row_text(g), "guard     NO       -");

  std::vector<uint8_t> short_list = user_list(kBuiltIn, 3);
  // Takes one byte off the third entry: 39 bytes are left of 4 + 3 * 12 = 40. The first two
  // entries are complete, yet they must not appear.
  short_list.pop_back();
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> body;
    // A msg of -1 means no message since the window opened. The case with thirteen users has a
    // full body, so it is the count alone that gets it refused.
    int rows, msg;
  } cases[] = {
      {"three", 0, user_list(kBuiltIn, 3), 3, -1},
      {"none", 0, user_list({}, 0), 0, 89},
      {"thirteen", 0, user_list(std::vector<std::pair<std::string, uint8_t>>(13, {"x", 0}), 13), 0, 89},
      {"short", 0, short_list, 0, 89},
      {"refused", 7, user_list(kBuiltIn, 3), 0, 89},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND w = usermanage_create(owner_);
    ASSERT_TRUE(w);
    auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].tag, proto::COMMUNI_CMD_USER_LIST);
    EXPECT_EQ(s[0].op, 1);
    reply_to(w, proto::COMMUNI_CMD_USER_LIST, 0, c.code, c.body);
    EXPECT_EQ(SendMessage(GetDlgItem(w, 594), LB_GETCOUNT, 0, 0), c.rows);
    EXPECT_EQ(last_result(users_json()), c.msg);
    DestroyWindow(w);
    pump();
  }
}

// Three rules that do not depend on each other: delete looks at the system mark, edit refuses only
// the name "admin", and the password change refuses only "default". The fourth row, an ordinary
// account, allows all three.
TEST_F(ControlTest, UserSelectionEnablesTheButtons) {
  HWND w = usermanage_create(owner_);
  ASSERT_TRUE(w);
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 598);
  reply_to(w, proto::COMMUNI_CMD_USER_LIST, 0, 0, user_list({{"admin", 0xFF}, {"user", 0xFF}, {"default", 0xFF},
                                                             {"guard", 0}}, 4));
  struct Row {
    int row;
    bool del, edit, psd;
  } rows[] = {{0, false, false, true}, {1, false, true, true}, {2, false, true, false}, {3, true, true, true}};
  HWND list = GetDlgItem(w, 594);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.row);
    SendMessage(list, LB_SETCURSEL, WPARAM(r.row), 0);
    // LB_SETCURSEL sends no notification, and the buttons are switched only when LBN_SELCHANGE
    // arrives.
    SendMessage(w, WM_COMMAND, MAKEWPARAM(594, LBN_SELCHANGE), LPARAM(list));
    pump();
    EXPECT_EQ(bool(IsWindowEnabled(GetDlgItem(w, 596))), r.del);
    EXPECT_EQ(bool(IsWindowEnabled(GetDlgItem(w, 597))), r.edit);
    EXPECT_EQ(bool(IsWindowEnabled(GetDlgItem(w, 598))), r.psd);
  }
}

// Goes through ADD from the missing right to the new row. The name is trimmed in the field but cut
// to 8 only in the request, and the passwords are compared after the cut.
TEST_F(ControlTest, AddUserValidatesTrimsCutsAndAppendsTheRow) {
  HWND w = usermanage_create(owner_);
  ASSERT_TRUE(w);
  reply_to(w, proto::COMMUNI_CMD_USER_LIST, 0, 0, user_list(kBuiltIn, 3));
  sent();
  // Without the user-management right ADD asks for a login.
  click(w, 595);
  EXPECT_FALSE(useraccount_window());
  ASSERT_TRUE(userlogin_window());
  DestroyWindow(userlogin_window());
  pump();
  sent();  // the login's own list request
  // Bit 0x4000 of word 2 is the user-management right that ADD asks for.
  cur_rights[2] = 0x4000;
  click(w, 595);
  HWND a = useraccount_window();
  ASSERT_TRUE(a);
  EXPECT_FALSE(IsWindowEnabled(w));
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 607);
  const auto set = [&](int id, const char* t) { SetWindowText(GetDlgItem(a, id), t); };
  // In the second case the cut passwords differ in the eighth byte, '8' against zero. In the last
  // one "123456789" is cut to "12345678" and so matches the confirmation.
  struct Case {
    const char *name, *pass, *again;
    int msg;
    const char* shown;  // the name field afterwards
    const char* sent;   // 8 name bytes sent, null: nothing sent
  } cases[] = {
      {"     ", "1", "1", 223, "", nullptr},
      {"guard", "12345678", "1234567", 224, "guard", nullptr},
      {"  guard  ", "pw", "pw", -1, "guard", "guard"},
      {"guardsman", "123456789", "12345678", -1, "guardsman", "guardsma"},
  };
  HWND list = GetDlgItem(a, 606);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set(601, c.name), set(603, c.pass), set(605, c.again);
    // PLAY BACK (item 10) and ENTER MAIN MENU (item 0).
    SendMessage(list, LB_SETSEL, 10, 1);
    // Item 0 is bit 0 of the second rights word and item 10 is bit 0 of the third, which is why
    // both words are expected to be 1 further down.
    SendMessage(list, LB_SETSEL, 0, 1);
    const int before = U_results();
    click(a, 607);
    char shown[64] = {};
    GetWindowText(GetDlgItem(a, 601), shown, sizeof shown);
    EXPECT_STREQ(shown, c.shown);
    auto s = sent();
    if (!c.sent) {
      EXPECT_TRUE(s.empty());
      EXPECT_EQ(last_result(users_json()), c.msg);
      // The count has to rise too, since last_result could still hold the same number from before.
      EXPECT_GT(U_results(), before);
      if (c.msg == 224) {
        char p[64] = {};
        GetWindowText(GetDlgItem(a, 603), p, sizeof p);
        EXPECT_STREQ(p, "") << "both password fields emptied";
      }
      continue;
    }
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].tag, proto::COMMUNI_CMD_USER_ADD);
    EXPECT_EQ(s[0].op, 4);
    ASSERT_EQ(s[0].body.size(), 32u);
    // A name of 8 characters has no terminator in the record, so the length is capped at 8.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s[0].body.data()), strnlen(reinterpret_cast<const char*>(s[0].body.data()), 8)), c.sent);
    EXPECT_EQ(std::memcmp(s[0].body.data() + 8, c.again, std::min<size_t>(8, std::strlen(c.again))), 0);
    EXPECT_EQ(s[0].body[16], 0);
    EXPECT_EQ(s[0].body[17], 0);
    EXPECT_EQ(s[0].body[18], 1);
    // Word 5, bytes 20 to 23, is the first rights word. It has no items and is 0 for a new
    // account.
    EXPECT_EQ(s[0].word(5), 0u);
    EXPECT_EQ(s[0].word(6), 0x1u);
    EXPECT_EQ(s[0].word(7), 0x1u);
    // The reply appends the row with "NO" and shows 225 over the dialog.
    reply_to(w, proto::COMMUNI_CMD_USER_ADD, 0, 0, {});
    EXPECT_EQ(last_result(users_json()), 225);
  }
  // The three built-in users plus the two accepted cases; the refused cases added no row.
  EXPECT_EQ(SendMessage(GetDlgItem(w, 594), LB_GETCOUNT, 0, 0), 5);
  char row[LB_TEXT_BYTES] = {};
  SendMessage(GetDlgItem(w, 594), LB_GETTEXT, 4, LPARAM(row));
  EXPECT_STREQ(row, "guardsma  NO       -");
  // No password reaches the dump: neither the window tree nor the screen's part.
  set(603, "s3cr3tpw");
  const std::string tree = MwDumpWindowTree() + users_json() + kit_json();
  EXPECT_EQ(tree.find("s3cr3tpw"), std::string::npos);
  // The asterisks show that the password field is in the dump at all; without this the search
  // above could pass on a dump that left the field out.
  EXPECT_NE(tree.find("********"), std::string::npos);
  // A reply for a dialog already closed shows nothing.
  DestroyWindow(a);
  pump();
  const int before = U_results();
  reply_to(w, proto::COMMUNI_CMD_USER_ADD, 0, 5, {});
  reply_to(w, proto::COMMUNI_CMD_USER_MODIFY, 0, 0, {});
  reply_to(w, proto::COMMUNI_CMD_CHANGE_PASSWD, 0, 0, {});
  // No message may appear for these three replies, whether the code was a failure or a success,
  // because the dialogs they belong to are closed.
  EXPECT_EQ(U_results(), before);
  EXPECT_TRUE(IsWindowEnabled(w));
}

// Takes one account through edit, password change and delete. The row stays chosen throughout, so
// all requests name "guard", and each reply is handed to USERMANAGE even when a dialog sent the
// request.
TEST_F(ControlTest, EditChangePasswordAndDelete) {
  HWND w = usermanage_create(owner_);
  ASSERT_TRUE(w);
  reply_to(w, proto::COMMUNI_CMD_USER_LIST, 0, 0, user_list({{"admin", 0xFF}, {"guard", 0}}, 2));
  sent();
  HWND list = GetDlgItem(w, 594);
  SendMessage(list, LB_SETCURSEL, 1, 0);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(594, LBN_SELCHANGE), LPARAM(list));
  cur_rights[2] = 0x4000;
  // EDIT asks the rights of the row; the reply opens MODACCOUNT with them.
  click(w, 597);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::COMMUNI_CMD_USER_RIGHT);
  EXPECT_EQ(s[0].op, 4);
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{'g', 'u', 'a', 'r', 'd', 0, 0, 0}));
  std::vector<uint8_t> rights(12);
  proto::put_le32(&rights[0], 0x12345678);
  proto::put_le32(&rights[4], 0x3);       // items 0, 1
  proto::put_le32(&rights[8], 0x4001);    // item 10 PLAY BACK, and the user-management right (no item)
  // Hands in 11 of the 12 bytes.
  reply_to(w, proto::COMMUNI_CMD_USER_RIGHT, 0, 0, std::vector<uint8_t>(rights.begin(), rights.end() - 1));
  EXPECT_FALSE(modaccount_window()) << "a short reply opens nothing";
  EXPECT_EQ(last_result(users_json()), 89);
  reply_to(w, proto::COMMUNI_CMD_USER_RIGHT, 0, 0, rights);
  HWND m = modaccount_window();
  ASSERT_TRUE(m);
  HWND ml = GetDlgItem(m, 611);
  // Item 0 is bit 0 of the word 0x3 and item 10 is bit 0 of 0x4001. Item 20 would be bit 10,
  // 0x400, which is not set.
  EXPECT_EQ(SendMessage(ml, LB_GETSEL, 0, 0), 1);
  EXPECT_EQ(SendMessage(ml, LB_GETSEL, 10, 0), 1);
  EXPECT_EQ(SendMessage(ml, LB_GETSEL, 20, 0), 0);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(m, 610)));
  SendMessage(ml, LB_SETSEL, 20, 1);  // LOG SEARCH
  SendMessage(ml, LB_SETSEL, 1, 0);
  click(m, 612);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::COMMUNI_CMD_USER_MODIFY);
  EXPECT_EQ(s[0].op, 2);
  ASSERT_EQ(s[0].body.size(), 32u);
  EXPECT_EQ(std::memcmp(s[0].body.data(), "guard\0\0\0", 8), 0);
  // The password bytes of a modify record stay zero, as this dialog has no password field.
  EXPECT_EQ(std::vector<uint8_t>(s[0].body.begin() + 8, s[0].body.begin() + 16), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(s[0].body[18], 1);
  EXPECT_EQ(s[0].word(5), 0x12345678u) << "the u32 at 20 stays as received";
  // 0x3 with item 1 taken off leaves 0x1.
  EXPECT_EQ(s[0].word(6), 0x1u);
  // 0x4001 with item 20 added, bit 20 - 10 = 10, gives 0x4401.
  EXPECT_EQ(s[0].word(7), 0x4401u) << "the right without an item goes back as it came";
  reply_to(w, proto::COMMUNI_CMD_USER_MODIFY, 0, 0, {});
  EXPECT_EQ(last_result(users_json()), 85);
  DestroyWindow(m);
  pump();
  // CHANGE PASSWORD: the new ones must match, then the 24-byte body.
  click(w, 598);
  HWND p = changepsd_window();
  ASSERT_TRUE(p);
  const auto set = [&](int id, const char* t) { SetWindowText(GetDlgItem(p, id), t); };
  set(617, "admin1"), set(619, "newpass9x"), set(621, "newpass");
  click(p, 622);
  EXPECT_TRUE(sent().empty());
  // "newpass9x" is cut to "newpass9" while the confirmation has a zero in the eighth place, so the
  // pair differs.
  EXPECT_EQ(last_result(users_json()), 224);
  set(619, "newpass9x"), set(621, "newpass9y");  // equal in their first 8
  // "guard" is the logged-in user: the kept login follows an accepted
  // change of its own password only.
  const switch_info_t kept = switch_info;
  std::memcpy(switch_info.user, "guard\0\0\0", 8);
  std::memcpy(switch_info.password, "admin1\0\0", 8);
  click(p, 622);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::COMMUNI_CMD_CHANGE_PASSWD);
  EXPECT_EQ(s[0].op, 4);
  ASSERT_EQ(s[0].body.size(), 24u);
  // Three fields of 8 bytes: current password, user name, new password. The comparison covers the
  // padding as well.
  EXPECT_EQ(std::memcmp(s[0].body.data(), "admin1\0\0guard\0\0\0newpass9", 24), 0);
  EXPECT_EQ(users_json().find("newpass"), std::string::npos);
  reply_to(w, proto::COMMUNI_CMD_CHANGE_PASSWD, 0, 0x20007, {});
  EXPECT_EQ(last_result(users_json()), 230);
  EXPECT_EQ(std::memcmp(switch_info.password, "admin1\0\0", 8), 0) << "a refused change keeps the login";
  // The refused change left the fields filled, so a second click sends the same request again.
  click(p, 622);
  sent();
  reply_to(w, proto::COMMUNI_CMD_CHANGE_PASSWD, 0, 0, {});
  EXPECT_EQ(last_result(users_json()), 229);
  EXPECT_EQ(std::memcmp(switch_info.password, "newpass9", 8), 0) << "the own password changed";
  // Another user's password changed (by "admin"): the login stays.
  std::memcpy(switch_info.user, "admin\0\0\0", 8);
  std::memcpy(switch_info.password, "admin1\0\0", 8);
  set(619, "other123"), set(621, "other123");
  click(p, 622);
  sent();
  reply_to(w, proto::COMMUNI_CMD_CHANGE_PASSWD, 0, 0, {});
  // The change was for "guard" while "admin" is logged in, so the accepted reply must not touch
  // the kept password.
  EXPECT_EQ(std::memcmp(switch_info.password, "admin1\0\0", 8), 0);
  EXPECT_EQ(users_json().find("other123"), std::string::npos);
  // switch_info is global and outlives this test, so the saved copy goes back.
  switch_info = kept;
  DestroyWindow(p);
  pump();
  // DELETE: YES/NO with the name; YES sends it, the reply reloads the list.
  click(w, 596);
  const std::string k = kit_json();
  EXPECT_NE(k.find("IF DELETE ACCOUNT:guard?"), std::string::npos) << k;
  // Hands the window the box's answer directly: the button in wParam, and in lParam the tag 0x227
  // that marks the delete question.
  SendMessage(w, WM_MSGBOX_RESULT, IDNO, 0x227);
  EXPECT_TRUE(sent().empty());
  SendMessage(w, WM_MSGBOX_RESULT, IDYES, 0x227);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::COMMUNI_CMD_USER_DEL);
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{'g', 'u', 'a', 'r', 'd', 0, 0, 0}));
  reply_to(w, proto::COMMUNI_CMD_USER_DEL, 0, 0, {});
  // The old rows go as soon as the delete is confirmed; the new ones come with the reply to the
  // list request checked next.
  EXPECT_EQ(SendMessage(list, LB_GETCOUNT, 0, 0), 0);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::COMMUNI_CMD_USER_LIST);
  reply_to(w, proto::COMMUNI_CMD_USER_DEL, 0, 9, {});
  EXPECT_EQ(last_result(users_json()), 228);
}

// Loads rights into the list and collects them again. Ten items use the low bits of the u32 at 4
// (mask 0x3FF) and fourteen those of the u32 at 8 (mask 0x3FFF); bits outside the masks must not
// be altered by the list.
TEST_F(ControlTest, PermissionListExchangeBothWays) {
  HWND w = usermanage_create(owner_);
  ASSERT_TRUE(w);
  cur_rights[2] = 0x4000;
  click(w, 595);
  HWND list = GetDlgItem(useraccount_window(), 606);
  ASSERT_EQ(SendMessage(list, LB_GETCOUNT, 0, 0), kPermissionItems);
  // The pairs are: nothing set, every item set, the first and last item of each word, and only
  // bits that have no item, which must select nothing.
  struct Case {
    uint32_t w1, w2;
  } cases[] = {{0, 0}, {0x3FF, 0x3FFF}, {0x201, 0x2001}, {0x0FFFFC00, 0xFFFFC000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w1);
    uint8_t r[12] = {};
    proto::put_le32(r + 0, 0xDEADBEEF);
    proto::put_le32(r + 4, c.w1);
    proto::put_le32(r + 8, c.w2);
    permission_list_exchange(list, r, false);
    // Collected over a record with every bit set: the items' bits follow
    // the list, the bits without an item (the user-management right 0x4000
    // of the u32 at 8 among them) stay as they came.
    uint8_t back[12] = {};
    proto::put_le32(back, 0xDEADBEEF);
    proto::put_le32(back + 4, 0xFFFFFFFF);
    proto::put_le32(back + 8, 0xFFFFFFFF);
    permission_list_exchange(list, back, true);
    EXPECT_EQ(proto::get_le32(back), 0xDEADBEEFu);
    // For 0x201 this gives 0xFFFFFE01: the ten item bits come from the list, the upper 22 from the
    // full record.
    EXPECT_EQ(proto::get_le32(back + 4), (c.w1 & 0x3FF) | 0xFFFFFC00u);
    EXPECT_EQ(proto::get_le32(back + 8), (c.w2 & 0x3FFF) | 0xFFFFC000u);
    // Over an empty record (a new account) only the items' bits.
    uint8_t fresh[12] = {};
    permission_list_exchange(list, fresh, true);
    EXPECT_EQ(proto::get_le32(fresh + 4), c.w1 & 0x3FF);
    EXPECT_EQ(proto::get_le32(fresh + 8), c.w2 & 0x3FFF);
  }
  // Name and password fields take more than eight typed characters (CONFIRM cuts them).
  for (int id : {601, 603, 605}) {
    HWND e = GetDlgItem(useraccount_window(), id);
    for (char c : std::string("guardsman")) SendMessage(e, WM_CHAR, WPARAM(c), 0);
    // The ninth character is kept by the field, so the cut to 8 is not the field's doing.
    EXPECT_EQ(GetWindowTextLength(e), 9) << id;
  }
  kbd_hide(1);
  // The list waits while a keyboard is up: closed by the user, or hidden
  // without a word to the dialog.
  HWND a = useraccount_window();
  for (bool told : {true, false}) {
    SCOPED_TRACE(told);
    // Sends what an EDIT sends when it wants the character keyboard; the dialog opens the keyboard
    // and disables the list.
    SendMessage(a, WM_COMMAND, MAKEWPARAM(601, EN_WANTCHARKBD), LPARAM(GetDlgItem(a, 601)));
    pump();
    EXPECT_FALSE(IsWindowEnabled(list));
    if (told) {
      SendMessage(charkbd_wnd, WM_KEYDOWN, 3, 3);
    } else {
      // Hides the keyboard without a notice to the dialog. The EN_KILLFOCUS that follows is an
      // ordinary notification, on which the dialog sees that no keyboard is up and enables the
      // list.
      kbd_hide(1);
      SendMessage(a, WM_COMMAND, MAKEWPARAM(601, EN_KILLFOCUS), LPARAM(GetDlgItem(a, 601)));
    }
    pump();
    EXPECT_TRUE(IsWindowEnabled(list));
  }
}
