// The configuration hub and the information windows on the window system's
// test devices with a socket pair as the link: the hubs' arrow moves and
// tip lines, the rights check and the entry table, the disk rows and
// totals (sizes, read-only, more disks than the window keeps, bodies of the
// wrong length), the online users' rows, and the version texts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "menu/core/live/tests/link_requests.h"
#include "base/clock.h"
#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "menu/core/lang/fonts.h"
#include "menu/core/link/romextra.h"
#include "menu/screens/pictures/pictures.h"
#include "menu/screens/playback/playback.h"
#include "protocol/main_cmd.h"
#include "protocol/rom_extra.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/screens/config/confighub.h"
#include "menu/screens/config/hub.h"
#include "menu/screens/config/normalset.h"
#include "menu/screens/config/pictureset.h"
#include "menu/screens/config/sysinfo.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/kit_internal.h"
#include "menu/screens/kit/tests/screen_fixture.h"
#include "protocol/avcodec_cmd.h"
#include "protocol/bytes.h"
#include "protocol/config_records.h"
#include "protocol/communi_cmd.h"
#include "protocol/log_cmd.h"
#include "protocol/rec_cmd.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

// A disk record as the reply carries it. `port` counts from 0, so 2 is shown as disk 3; byte 1 is
// set but is not read by diskinfo_row.
std::vector<uint8_t> disk(uint8_t ro, uint8_t port, uint32_t cap, uint32_t free_mb) {
  std::vector<uint8_t> r(12, 0);
  r[0] = ro;
  r[1] = 1;
  r[3] = port;
  proto::put_le32(&r[4], cap);
  proto::put_le32(&r[8], free_mb);
  return r;
}

using Sent = LinkRequest;

// Written by fake_screen and shared by the whole program, so a test sets it to null before it
// relies on it.
HWND opened_with = nullptr;
// Stands in for a setup screen plugged into the hub's table; it returns the hub itself, which
// gives the caller a real window handle.
HWND fake_screen(HWND hub) {
  opened_with = hub;
  return hub;
}

// Fixture for the hubs and their windows: it registers the classes, opens the link and starts
// without any rights. Replies are handed straight to a window, so a test decides their order and
// content.
class ConfigTest : public ScreenTest {
 protected:
  void SetUp() override {
    start();
    register_dialog_controls();
    MwRegisterDatectrlControl();
    MwRegisterTimectrlControl();
    msgbox_register();
    make_menu_font();
    sysset_register();
    sysinfownd_register();
    pictureset_register();
    normalset_register();
    // These globals outlive a test; zeroed, they give each test the same header and system
    // settings.
    std::memset(sysinfo, 0, sizeof sysinfo);
    std::memset(sys_param, 0, sizeof sys_param);
    // Stops the set-up if the link cannot be opened, as the tests read their requests from it.
    ASSERT_NO_FATAL_FAILURE(open_link());
    // No right is held at the start, so a test grants the bits it needs.
    for (uint32_t& w : cur_rights) w = 0;
    pump();
  }
  void TearDown() override {
    // From the inside out: the editor and the setup windows go before the hub that may have opened
    // them.
    for (HWND w : {osdoverlay_window(), pictureset_window(), normalset_window(), sysset_window()})
      if (w) DestroyWindow(w);
    // Takes out the fake screen a test may have plugged in, since the table outlives the test.
    sysset_set_entry("NORMALSET", nullptr, nullptr);
    finish();
  }
  // Hands over a reply with a chosen param and channel; the param also fixes the operation code
  // through answer_op. The result is what the window returned, and -1 means it did not take the
  // reply.
  LRESULT reply_to(HWND to, uint32_t tag, uint32_t param, uint16_t channel, uint32_t code,
                   const std::vector<uint8_t>& body) {
    return hand_reply(to, reply_head(tag, param, channel, answer_op(param), code, uint32_t(body.size())), body);
  }
  // The short form for replies to a plain request: param 0, channel 0 and a fixed operation code.
  LRESULT reply(HWND to, uint32_t tag, uint32_t code, const std::vector<uint8_t>& body) {
    return hand_reply(to, reply_head(tag, 0, 0, 0x8004, code, uint32_t(body.size())), body);
  }
};

// Ids 162 to 170 behave as three rows of three: up and down move by three, or by one where no row
// lies that way, and left and right follow the id order.
TEST_F(ConfigTest, HubArrowsMoveOverTheGridAndTheTipFollows) {
  HWND hub = sysset_create(owner_);
  ASSERT_TRUE(hub);
  pump();
  EXPECT_FALSE(IsWindowEnabled(owner_)) << "the opener waits while the hub is open";
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 162);
  struct Row {
    int from, key, to;
  } rows[] = {{162, 37, 162}, {162, 38, 162}, {163, 38, 162}, {166, 38, 163}, {162, 40, 165}, {167, 40, 170},
              {169, 40, 170}, {168, 40, 169}, {170, 39, 170}, {164, 39, 165}, {165, 37, 164}, {170, 38, 167}};
  // The focus is set anew for each row, so a wrong move in one does not shift the next.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " key " + std::to_string(r.key));
    SetFocus(GetDlgItem(hub, r.from));
    pump();
    key(hub, r.key);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), r.to);
  }
  // The tip line follows the keyboard: 170 is RETURN's.
  SetFocus(GetDlgItem(hub, 169));
  pump();
  key(hub, 39);
  EXPECT_EQ(text(GetDlgItem(hub, kSyssetTip)), cur_lang_desc->messages[315]);
  // Left from 170 goes back to 169, so the tip has to change again rather than keep the last text.
  key(hub, 37);
  EXPECT_EQ(text(GetDlgItem(hub, kSyssetTip)), cur_lang_desc->messages[323]);
  // RETURN closes and gives the opener back.
  SendMessage(hub, WM_COMMAND, MAKEWPARAM(kSyssetReturn, BN_CLICKED), 0);
  pump();
  EXPECT_FALSE(sysset_window());
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

// The order matters here: first no right, then the right with an empty entry, then a plugged-in
// screen, and at last the right taken away while the screen stays.
TEST_F(ConfigTest, HubButtonsCheckTheRightThenOpenTheirEntry) {
  HWND hub = sysset_create(owner_);
  ASSERT_TRUE(hub);
  opened_with = nullptr;
  // No right: the login comes first (noted: the login is not here yet).
  SendMessage(hub, WM_COMMAND, MAKEWPARAM(162, BN_CLICKED), 0);
  // The dump writes window handles as numbers, so the expected text is built from the hub's. The 1
  // and 2 behind it are the rights word and the bit of button 162.
  EXPECT_NE(screen_calls_json().find("\"userlogin_create\",\"args\":[" +
                                     std::to_string(long(reinterpret_cast<uintptr_t>(hub))) + ",1,2]"),
            std::string::npos)
      << screen_calls_json();
  EXPECT_EQ(opened_with, nullptr);
  // With the right and no screen in the entry: noted with button and bit.
  cur_rights[1] = 0x1FE;
  // 0x1FE sets bits 1 to 8. Button 166 is noted with 32 where 162 was noted with 2; both equal 1
  // << (id - 161).
  SendMessage(hub, WM_COMMAND, MAKEWPARAM(166, BN_CLICKED), 0);
  EXPECT_NE(screen_calls_json().find("\"call\":\"sysset_open\",\"args\":[166,32]"), std::string::npos)
      << screen_calls_json();
  // A screen that plugged in is called with the hub.
  ASSERT_TRUE(sysset_set_entry("NORMALSET", fake_screen, nullptr));
  // A name that is not in the table is refused, so a misspelt entry does not pass unnoticed.
  EXPECT_FALSE(sysset_set_entry("NOSUCH", fake_screen, nullptr));
  SendMessage(hub, WM_COMMAND, MAKEWPARAM(162, BN_CLICKED), 0);
  EXPECT_EQ(opened_with, hub);
  // Rights word 1 only: word 0 and 2 do not open it.
  opened_with = nullptr;
  // The screen is still plugged in, so what keeps it from being opened now is the missing bit in
  // word 1.
  cur_rights[1] = 0;
  cur_rights[0] = cur_rights[2] = 0xFFFFFFFF;
  SendMessage(hub, WM_COMMAND, MAKEWPARAM(162, BN_CLICKED), 0);
  EXPECT_EQ(opened_with, nullptr);
}

// Covers the uneven grid of three buttons over two: 118 and 119 both go down to 121, and down from
// 120 moves sideways to 121.
TEST_F(ConfigTest, InfoHubArrows) {
  HWND hub = sysinfownd_create(owner_);
  ASSERT_TRUE(hub);
  struct Row {
    int from, key, to;
  } rows[] = {{119, 40, 121}, {117, 40, 120}, {118, 40, 121}, {120, 40, 121}, {121, 40, 121}, {120, 38, 117},
              {121, 38, 118}, {118, 38, 117}, {117, 37, 117}, {121, 39, 121}, {119, 39, 120}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " key " + std::to_string(r.key));
    SetFocus(GetDlgItem(hub, r.from));
    pump();
    key(hub, r.key);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), r.to);
  }
  SetFocus(GetDlgItem(hub, 117));
  pump();
  key(hub, 39);
  // Right from 117 lands on 118, whose tip is 311 + 1.
  EXPECT_EQ(text(GetDlgItem(hub, 128)), cur_lang_desc->messages[312]);
  // Closed without its RETURN button; the opener has to come back on this path too.
  DestroyWindow(hub);
  pump();
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

// Begins with the pure text functions and then feeds whole replies to the window, the malformed
// ones among them.
TEST_F(ConfigTest, DiskRowsSizesAndTotals) {
  EXPECT_EQ(diskinfo_size(1024), "1024MB");
  EXPECT_EQ(diskinfo_size(1025), "1.00GB");
  EXPECT_EQ(diskinfo_size(0), "0MB");
  // The two capacities lie on both sides of the switch to GB, and the two kinds and ports differ,
  // so swapped fields would show.
  const std::vector<uint8_t> a = disk(0, 0, 1024, 1024), b = disk(1, 2, 1025, 512);
  // The number is in column 13 and the size fields begin at 20 and 32. Each pads its number to
  // seven characters, so "1024MB" itself starts at 23 and 35.
  const std::string ra = "READ-WRITE   1         1024MB      1024MB";
  EXPECT_EQ(diskinfo_row(a.data()), ra);
  EXPECT_EQ(diskinfo_row(b.data()), "READ ONLY    3         1.00GB       512MB");
  {
    // A kind's word longer than its column (French, Italian, ...) moves the
    // row along: the disk number is not written into the word, and each
    // column keeps a space before it.
    const lang_desc_t* was = cur_lang_desc;
    // Counts words of 13 letters or more, the first length that moves the number out of column 13.
    int moved = 0;
    // Goes through the languages by replacing the current table directly; it is put back after the
    // loop because the cases below read texts too.
    for (int code = 0; code < LANG_COUNT; ++code) {
      cur_lang_desc = lang_descriptor(code, 1);
      for (const auto* rec : {&a, &b}) {
        const std::string kind = cur_lang_desc->messages[(*rec)[0] == 1 ? 189 : 188];
        const std::string row = diskinfo_row(rec->data());
        SCOPED_TRACE("language " + std::to_string(code) + ": " + row);
        ASSERT_EQ(row.compare(0, kind.size(), kind), 0);
        // The first character after the word that is not a space has to be the disk number.
        const size_t port = row.find_first_not_of(' ', kind.size());
        ASSERT_NE(port, std::string::npos);
        EXPECT_GT(port, kind.size());
        EXPECT_EQ(row[port], char('1' + (*rec)[3]));
        // The space in front of the size shows that it does not run into the number before it.
        EXPECT_NE(row.find((*rec)[0] == 1 ? " 1.00GB" : " 1024MB", port), std::string::npos);
        // Six characters from the end: "1024MB" fills them, and "512MB" has to have a space before
        // it.
        EXPECT_EQ(row.substr(row.size() - 6), (*rec)[0] == 1 ? " 512MB" : "1024MB");
        if (kind.size() >= 13) ++moved;
      }
    }
    cur_lang_desc = was;
    EXPECT_GT(moved, 0);  // the table has such words: the case is exercised
  }

  // One reply and what the window shows after it. A total of "0" is the field's first text, which
  // the reply left alone; a sum of zero written by the code would read "0MB".
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> body;
    size_t rows;
    const char *cap, *free_mb;
  };
  std::vector<std::vector<uint8_t>> seventeen;
  // The port stays below 8, so the disk number keeps to a single digit.
  for (int i = 0; i < 17; ++i) seventeen.push_back(disk(0, uint8_t(i % 8), 100, 10));
  // The sums by hand: 1024 + 1025 = 2049 MB is 2.00GB and 1024 + 512 = 1536 MB is 1.50GB. Of
  // seventeen disks sixteen count: 1600 MB is 1.56GB, and 160 MB stays in MB.
  const std::vector<Case> cases = {
      {"two disks", 0, counted(2, {a, b}), 2, "2.00GB", "1.50GB"},
      {"seventeen: sixteen shown, the rest read away", 0, counted(17, seventeen), 16, "1.56GB", "160MB"},
      {"refused", 1, counted(2, {a, b}), 0, "0", "0"},
      {"count 0", 0, counted(0, {}), 0, "0", "0"},
      {"short body", 0, counted(3, {a, b}), 0, "0", "0"},
      {"long body", 0, counted(1, {a, b}), 0, "0", "0"},
      {"no count", 0, {1, 0}, 0, "0", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new window for each case, so no rows or totals are left from the case before.
    HWND w = diskinfo_create(owner_);
    ASSERT_TRUE(w);
    pump();
    // Opening the window sends exactly one request, with no user action.
    EXPECT_EQ(sent_tags(), std::vector<uint32_t>{proto::REC_CMD_HD_INFO});
    EXPECT_EQ(get_cur_dialog(), w);
    // Sent before the real answer, so the checks below also show that it put nothing into the
    // list.
    EXPECT_EQ(reply(w, 0x20018, 0, c.body), -1) << "another tag is the dispatch's";
    // A refused or malformed reply still counts as handled: the result is 0 and the window just
    // stays empty.
    EXPECT_EQ(reply(w, proto::REC_CMD_HD_INFO, c.code, c.body), 0);
    EXPECT_EQ(rows(GetDlgItem(w, 129)).size(), c.rows);
    EXPECT_EQ(text(GetDlgItem(w, 131)), c.cap);
    EXPECT_EQ(text(GetDlgItem(w, 133)), c.free_mb);
    // CONFIRM closes and gives the opener back.
    SendMessage(w, WM_COMMAND, MAKEWPARAM(134, BN_CLICKED), LPARAM(GetDlgItem(w, 134)));
    pump();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_TRUE(IsWindowEnabled(owner_));
  }
}

// An encoded log entry with the valid flag set. `op` becomes the operate type, from which the row
// takes its start or stop word.
std::vector<uint8_t> log_entry(uint32_t code, uint16_t op, uint32_t at, const std::string& text) {
  proto::log_entry_t e;
  e.flags = proto::LOG_FLAG_VALID;
  e.operateType = op;
  e.code = code;
  e.time = at;
  // Cut at the size of the field; a text of exactly that length fills it and leaves no NUL.
  for (size_t i = 0; i < text.size() && i < e.text.size(); ++i) e.text[i] = text[i];
  std::vector<uint8_t> r(proto::kLogEntrySize);
  proto::log_entry_encode(e, r.data());
  return r;
}

// The inverse of the row's time: -1 lets mktime work out summer time itself, so the same clock
// time comes back in whatever zone the test runs.
uint32_t local_time(int y, int mo, int d, int h, int mi, int s) {
  struct tm t{};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
  t.tm_isdst = -1;
  return uint32_t(mktime(&t));
}

// All cases share one moment, so the rows differ just in the event part. Among them are a code
// that drops its text, an unknown code and a text full of format signs, which has to come out as
// it went in.
TEST_F(ConfigTest, LogRowTexts) {
  const uint32_t at = local_time(2026, 3, 7, 9, 5, 2);
  const std::string when = "2026-03-07  09:05:02  ";
  struct Case {
    uint32_t code;
    // 4 gives the start word and 8, like any other value, the stop word; codes without such a word
    // ignore it.
    uint16_t op;
    std::string text, row;
  } cases[] = {
      {0x20003, 4, "admin", "LOGIN:admin"},
      {0x10007, 4, "ignored", "SYSTEM SETUP"},
      {0x10011, 4, "", "SET TIME"},
      {0x40001, 4, "CAM1", "SENSOR ALARM START:CAM1"},
      {0x40001, 8, "CAM1", "SENSOR ALARM STOP:CAM1"},
      {0x9000B, 4, "1", "START RECORD:1"},
      {0x90022, 4, "usb", "STARTBACKUP:usb"},
      // A backup's stop: its own row rather than none.
      {0x90022, 8, "usb", "STOPBACKUP:usb"},
      {0x12345, 4, "what", "SYSTEM ERROR:what"},
      // The text is at most its 32 bytes, even without a NUL.
      {0x20004, 4, std::string(32, 'x'), "LOGOUT:" + std::string(32, 'x')},
      {0x20004, 4, "50% %s %n", "LOGOUT:50% %s %n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(loginfo_row(log_entry(c.code, c.op, at, c.text).data()), when + c.row);
  }
}

// Clicks the same button twice, once without and once with the right, and looks at what opened.
TEST_F(ConfigTest, LogInfoNeedsTheLogRight) {
  HWND hub = sysinfownd_create(owner_);
  ASSERT_TRUE(hub);
  pump();
  // Without bit 0x400 of rights word 2 the login comes first.
  cur_rights[2] = 0x3FF;
  // 0x3FF holds the bits below 0x400, so having other rights in the word must not be enough.
  SendMessage(hub, WM_COMMAND, MAKEWPARAM(118, BN_CLICKED), 0);
  pump();
  EXPECT_NE(screen_calls_json().find("\"userlogin_create\",\"args\":[" +
                                     std::to_string(long(reinterpret_cast<uintptr_t>(hub))) + ",2,1024]"),
            std::string::npos)
      << screen_calls_json();
  // Handle 0 in the dump means closed; the comma keeps a longer number from matching.
  EXPECT_NE(sysinfo_json().find("\"log\":0,"), std::string::npos) << sysinfo_json();
  // With it the log window opens over the hub, which waits for it.
  cur_rights[2] = 0x400;
  SendMessage(hub, WM_COMMAND, MAKEWPARAM(118, BN_CLICKED), 0);
  pump();
  ASSERT_EQ(sysinfo_json().find("\"log\":0,"), std::string::npos) << sysinfo_json();
  HWND log = loginfo_create(hub);  // the open one
  ASSERT_TRUE(log);
  // The log's opener is the hub here, so the hub is the window that waits.
  EXPECT_FALSE(IsWindowEnabled(hub));
  SendMessage(log, WM_COMMAND, MAKEWPARAM(148, BN_CLICKED), LPARAM(GetDlgItem(log, 148)));
  pump();
  EXPECT_FALSE(IsWindow(log));
  EXPECT_TRUE(IsWindowEnabled(hub));
  // The fixture's clean-up does not close this hub, so the test does.
  DestroyWindow(hub);
  pump();
}

// One window goes through a whole session: a refused span, a search of two pages, turning both
// ways, a reply that is too short, a second search and a refused one. Each step builds on the page
// and head left by the step before.
TEST_F(ConfigTest, LogSearchPagesNineAtATime) {
  HWND w = loginfo_create(owner_);
  ASSERT_TRUE(w);
  pump();
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 147);
  EXPECT_EQ(get_cur_dialog(), w);
  // The label the control has before there is a result, not a computed page.
  EXPECT_EQ(text(GetDlgItem(w, 145)), "000/000");
  // Presses a button by sending the command it would send itself, then lets the queued messages
  // run.
  const auto click = [&](int id) {
    SendMessage(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(w, id)));
    pump();
  };
  // An empty span: the time is refused before anything is sent.
  SendMessage(GetDlgItem(w, 142), VCM_SETVALUE, 0, 0);
  // The end is now 00:00:00 of today, the same as the start, and an empty span is refused.
  click(147);
  EXPECT_TRUE(sent().empty());
  // Back to 23:59:59, packed as one byte each for hour, minute and second.
  SendMessage(GetDlgItem(w, 142), VCM_SETVALUE, 0, 0x173B3B);
  // USER MANAGEMENT sends mask 0x20 with the new-search flag.
  SendMessage(GetDlgItem(w, 136), CB_SETCURSEL, 6, 0);
  click(147);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, proto::LOG_CMD_SEARCH);
  EXPECT_EQ(out[0].param, 0u);
  EXPECT_EQ(out[0].op, 4);
  ASSERT_EQ(out[0].body.size(), 32u);
  // Kept as the base of the replies below, so they repeat the times and the mask of the search as
  // the window expects to get them back.
  std::vector<uint8_t> head = out[0].body;
  EXPECT_EQ(proto::get_le32(&head[16]), 9u);
  EXPECT_EQ(proto::get_le16(&head[28]), 0x20);
  EXPECT_EQ(head[30], 1);
  EXPECT_LT(proto::get_le32(&head[8]), proto::get_le32(&head[12]));
  // From 00:00:00 to 23:59:59 is 24 hours less one second.
  EXPECT_EQ(proto::get_le32(&head[12]) - proto::get_le32(&head[8]), 86399u);

  const uint32_t at = local_time(2026, 3, 7, 9, 5, 2);
  // Builds a reply. `count` is what the head claims and `n_entries` what the body holds; they are
  // separate so that a reply can claim more than it brings.
  const auto page = [&](uint32_t total, int count, int n_entries) {
    std::vector<uint8_t> b = head;
    proto::put_le32(&b[16], uint32_t(count));
    proto::put_le32(&b[20], total);
    b[30] = 0;
    for (int i = 0; i < n_entries; ++i) {
      const auto e = log_entry(0x20003, 4, at + uint32_t(i), "admin");
      b.insert(b.end(), e.begin(), e.end());
    }
    return b;
  };
  // Ten entries: two pages.
  EXPECT_EQ(reply_to(w, proto::LOG_CMD_SEARCH, 0, 0, 0, page(10, 9, 9)), 0);
  // The window shows the nine entries of the reply, while the page count comes from the total of
  // ten.
  EXPECT_EQ(rows(GetDlgItem(w, 143)).size(), 9u);
  EXPECT_EQ(text(GetDlgItem(w, 145)), "001/002");
  // The first page has no previous one.
  click(144);
  EXPECT_TRUE(sent().empty());
  // Next page: the last head back with count 9, flag 0, mask kept, param 1.
  click(146);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].param, 1u);
  EXPECT_EQ(proto::get_le32(&out[0].body[16]), 9u);
  // The search itself sent 0 here, so a 10 proves that the head of the reply was returned and not
  // the first request.
  EXPECT_EQ(proto::get_le32(&out[0].body[20]), 10u);
  EXPECT_EQ(proto::get_le16(&out[0].body[28]), 0x20);
  EXPECT_EQ(out[0].body[30], 0);
  // The page text moves on and the list empties when the request goes out, before any answer.
  EXPECT_EQ(text(GetDlgItem(w, 145)), "002/002");
  EXPECT_TRUE(rows(GetDlgItem(w, 143)).empty());
  // One request at a time.
  click(144);
  // From page two a step back would be allowed; it is the unanswered request that stops it.
  EXPECT_TRUE(sent().empty());
  // Param 1 marks the answer to a page turn, so the page text is not reset to the first page.
  EXPECT_EQ(reply_to(w, proto::LOG_CMD_SEARCH, 1, 0, 0, page(10, 1, 1)), 0);
  EXPECT_EQ(rows(GetDlgItem(w, 143)).size(), 1u);
  // The last page has no next one; the previous asks -9.
  SendMessage(GetDlgItem(w, 143), WM_KEYDOWN, 39, 0);
  // Neither the right key on the list nor the button may send anything on the last page.
  click(146);
  EXPECT_TRUE(sent().empty());
  click(144);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  // The sign gives the direction; the number of entries asked for is nine either way.
  EXPECT_EQ(int32_t(proto::get_le32(&out[0].body[16])), -9);
  EXPECT_EQ(text(GetDlgItem(w, 145)), "001/002");
  // Entries shorter than their count leave the list empty.
  EXPECT_EQ(reply_to(w, proto::LOG_CMD_SEARCH, 1, 0, 0, page(10, 9, 8)), 0);
  // Nine entries were claimed and eight came: none is shown rather than a part of the page.
  EXPECT_TRUE(rows(GetDlgItem(w, 143)).empty());
  // A new search of nine: one page.
  SendMessage(GetDlgItem(w, 136), CB_SETCURSEL, 0, 0);
  click(147);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(proto::get_le16(&out[0].body[28]), 0xFF);
  EXPECT_EQ(text(GetDlgItem(w, 145)), "000/000") << "a new search clears the result on show";
  EXPECT_EQ(reply_to(w, proto::LOG_CMD_SEARCH, 0, 0, 0, page(9, 9, 9)), 0);
  // Nine entries fill one page exactly, so rounding up must not add a second.
  EXPECT_EQ(text(GetDlgItem(w, 145)), "001/001");
  click(146);
  EXPECT_TRUE(sent().empty());
  // A refused search: "MATCHING RECORD NOT FOUND!".
  click(147);
  // Drains the request, so that it is not taken for the result of a later step.
  sent();
  EXPECT_EQ(reply_to(w, proto::LOG_CMD_SEARCH, 0, 0, 0x70002, {}), 0);
  // The counter started at 0 when the window opened, and this is its first refusal.
  EXPECT_NE(sysinfo_json().find("\"log_not_found\":1"), std::string::npos) << sysinfo_json();
  EXPECT_EQ(reply_to(w, 0x20018, 0, 0, 0, {}), -1) << "another tag is the dispatch's";
  // EXIT closes and gives the opener back.
  click(148);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

// Checks the row text first, then how the window judges the count and the length of a reply.
TEST_F(ConfigTest, OnlineUsersRows) {
  std::vector<uint8_t> u1(12, 0), u2(12, 0);
  std::memcpy(u1.data(), "user", 4);
  // The number is stored with its low byte first, but the address is read from the high byte: 7F
  // 00 00 01.
  proto::put_le32(&u1[8], 0x7F000001);
  // Fills the name field to its end, so the next byte in the record belongs to the field after it
  // and must not show.
  std::memcpy(u2.data(), "ABCDEFGHIJ", 8);  // eight bytes, no NUL
  proto::put_le32(&u2[8], 0xC0A80A02);
  // The address starts in column 10 whatever the length of the name, so "user" is followed by six
  // spaces and the full name by two.
  EXPECT_EQ(connect_row(u1.data()), "user      127.0.0.1");
  EXPECT_EQ(connect_row(u2.data()), "ABCDEFGH  192.168.10.2");
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    size_t rows;
  };
  // One more than the ten users the window accepts; the whole reply is refused, not cut to ten.
  std::vector<std::vector<uint8_t>> eleven(11, u1);
  // The short case counts two users and brings one.
  const std::vector<Case> cases = {{"two", counted(2, {u1, u2}), 2},
                                   {"eleven refused", counted(11, eleven), 0},
                                   {"short", counted(2, {u1}), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND w = connectwnd_create(owner_);
    ASSERT_TRUE(w);
    pump();
    EXPECT_EQ(sent_tags(), std::vector<uint32_t>{proto::COMMUNI_CMD_ONLINE_USERS});
    reply(w, proto::COMMUNI_CMD_ONLINE_USERS, 0, c.body);
    EXPECT_EQ(rows(GetDlgItem(w, 160)).size(), c.rows);
    // Closed directly; the next round opens a new window, whose request is checked again.
    DestroyWindow(w);
    pump();
  }
}

// Fills the system header by hand and reads the five value fields, which have the even ids 150 to
// 158.
TEST_F(ConfigTest, VersionTextsFromTheSystemHeader) {
  std::memset(sysinfo, 0, sizeof sysinfo);
  // The lower number is in byte 8 and the higher in byte 9, which is why 7 and 2 read as 2.07.
  sysinfo[8] = 7;
  sysinfo[9] = 2;
  proto::put_le16(sysinfo + 12, 301);
  proto::put_le16(sysinfo + 14, 12);
  // No NUL follows the eight digits, and the next byte is set to 1 below; a text read too far
  // would show it.
  std::memcpy(sysinfo + 16, "20261215", 8);
  sysinfo[24] = 0x01, sysinfo[25] = 0x02, sysinfo[26] = 0xAB, sysinfo[27] = 0xCD;
  HWND w = versionwnd_create(owner_);
  ASSERT_TRUE(w);
  pump();
  EXPECT_EQ(text(GetDlgItem(w, 150)), "2.07");
  EXPECT_EQ(text(GetDlgItem(w, 152)), "301");
  EXPECT_EQ(text(GetDlgItem(w, 154)), "12");
  EXPECT_EQ(text(GetDlgItem(w, 156)), "2026.12.15");
  EXPECT_EQ(text(GetDlgItem(w, 158)), "02-01 : CD-AB");
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 159);
  // The texts come from memory, so opening this window must not ask the recorder for anything.
  EXPECT_TRUE(sent_tags().empty());
  // Key code 3 closes the window through the kit's default key handling, without a click on its
  // button.
  key(w, 3);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

constexpr uint32_t kEnc = proto::AVCODEC_CMD_ENCODE_PARAM, kOsd = proto::AVCODEC_CMD_REC_OSD;
// An encoder record with values that a rebuilt one would hardly repeat, so a save that loses a
// byte is noticed.
const std::vector<uint8_t> kRecord = {0, 1, 25, 2, 20, 1, 4, 9};

// Cuts requests down to tag and channel in the order sent, for checks where the bodies do not
// matter.
std::vector<std::pair<uint32_t, uint16_t>> tags(const std::vector<Sent>& v) {
  std::vector<std::pair<uint32_t, uint16_t>> out;
  for (const auto& s : v) out.push_back({s.tag, s.channel});
  return out;
}

// Follows one window through loading, changing the channel, copying and saving. Two rules are
// checked: nothing is saved before the chosen channel's own record has come, and the overlay goes
// out after the copies.
TEST_F(ConfigTest, EncodingSaveSendsTheChosenChannelsThenTheOverlay) {
  // All eight overlays are marked as known, and the checks below expect no request for them.
  osd_known_mask = 0xFF;
  for (int c = 0; c < 8; ++c) osd_overlay[c] = proto::cfg_osd_overlay_t{};
  // Channel 2 gets an overlay that differs from the others, so the set sent at the end can be told
  // by its values.
  osd_overlay[2].titleX = 100, osd_overlay[2].titleY = 40, osd_overlay[2].titleShown = 1;
  HWND w = pictureset_create(owner_);
  ASSERT_TRUE(w);
  pump();
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 231) << "the focus starts on SAVE";
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // Operation 1 is the get; the window starts with channel 0.
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].channel, s[0].param}), (std::tuple{kEnc, uint16_t(1), uint16_t(0), 0u}));
  // SAVE before the get's answer sends nothing.
  SendMessage(w, WM_COMMAND, MAKEWPARAM(231, BN_CLICKED), 0);
  EXPECT_TRUE(sent().empty());
  // CHANNEL 03 chosen before channel 0's answer came: that answer is read away.
  HWND list = GetDlgItem(w, 201);
  // Item 0 of the list is "ALL", so item 3 is CHANNEL 03, channel 2 in the requests.
  SendMessage(list, CB_SETCURSEL, 3, 0);
  // The change is reported by hand, as the list would report a choice made by the user.
  SendMessage(w, WM_COMMAND, MAKEWPARAM(201, CBN_SELCHANGE), LPARAM(list));
  EXPECT_EQ(tags(sent()), (std::vector<std::pair<uint32_t, uint16_t>>{{kEnc, 2}}));
  // A valid record, but for the channel chosen earlier; the window has to stay unloaded.
  reply_to(w, kEnc, 0, 0, 0, {0, 3, 12, 0, 20, 0, 0, 0});
  EXPECT_NE(pictureset_json().find("\"loaded\":0"), std::string::npos);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(231, BN_CLICKED), 0);
  EXPECT_TRUE(sent().empty()) << "nothing is saved from the wrong channel's record";
  reply_to(w, kEnc, 0, 2, 0, kRecord);
  EXPECT_NE(pictureset_json().find("\"loaded\":1"), std::string::npos);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 220), BM_GETCHECK, 0, 0), 1);
  // Copy to 1 and 8 from CHANNEL 03: channels 0, 2, 7, then the overlay of 2.
  SendMessage(GetDlgItem(w, 223), BM_SETCHECK, 1, 0);
  // Toggles 223 to 230 stand for channels 0 to 7, so these two choose the first and the last.
  SendMessage(GetDlgItem(w, 230), BM_SETCHECK, 1, 0);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(231, BN_CLICKED), 0);
  s = sent();
  // Channel 2 is sent although its own toggle is not set: the channel being edited is always among
  // those saved. The copies go in channel order.
  EXPECT_EQ(tags(s), (std::vector<std::pair<uint32_t, uint16_t>>{{kEnc, 0}, {kEnc, 2}, {kEnc, 7}, {kOsd, 2}}));
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].body, kRecord) << "bytes 4 and 7 go back as received";
  // Both kinds are sets, operation 2; param 1 marks a copy and param 2 the overlay, so their
  // replies can be told apart.
  EXPECT_EQ((std::tuple{s[0].op, s[0].param, s[3].op, s[3].param}), (std::tuple{uint16_t(2), 1u, uint16_t(2), 2u}));
  proto::cfg_osd_overlay_t o;
  ASSERT_TRUE(proto::cfg_decode(std::span<const uint8_t>(s[3].body), o));
  // The overlay sent is the one kept for channel 2, with the switch that was off still off.
  EXPECT_EQ((std::tuple{o.titleX, o.titleY, o.titleShown, o.timeShown}), (std::tuple{100u, 40u, uint8_t(1), uint8_t(0)}));
  // A refused copy set is remembered until the overlay's answer.
  reply_to(w, kEnc, 1, 2, 0x30001, {});
  reply_to(w, kOsd, 2, 2, 0, {});
  // The overlay itself was accepted, yet message 91 is shown because a copy before it was refused.
  EXPECT_NE(pictureset_json().find("\"last_result\":91"), std::string::npos);
  // "ALL": eight sets whatever the toggles show, then the overlay.
  for (HWND b = kit_find_box(1); b; b = kit_find_box(1)) DestroyWindow(b);
  // Item 0, "ALL", takes the toggles out of the decision.
  SendMessage(list, CB_SETCURSEL, 0, 0);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(201, CBN_SELCHANGE), LPARAM(list));
  SendMessage(w, WM_COMMAND, MAKEWPARAM(231, BN_CLICKED), 0);
  s = sent();
  ASSERT_EQ(s.size(), 9u);
  for (int c = 0; c < 8; ++c) EXPECT_EQ((std::pair{s[c].tag, s[c].channel}), (std::pair{kEnc, uint16_t(c)}));
  // With "ALL" chosen the overlay still belongs to the channel edited last, channel 2.
  EXPECT_EQ((std::pair{s[8].tag, s[8].channel}), (std::pair{kOsd, uint16_t(2)}));
  reply_to(w, kEnc, 1, 0, 0x1000A, {});
  reply_to(w, kOsd, 2, 2, 0, {});
  // Code 0x1000A means the set was taken but needs a reboot, which is message 99 and not the
  // failure message. One copy reply and the overlay's are enough to see it.
  EXPECT_NE(pictureset_json().find("\"last_result\":99"), std::string::npos);
}

// The boxes open, newest last, as the kit's dump names them.
int box_count() {
  // Counts the handles in the kit's dump, one for each box.
  const std::string j = kit_boxes_json();
  int n = 0;
  // Searching from at + 1 leaves the match just found behind.
  for (size_t at = j.find("\"hwnd\""); at != std::string::npos; at = j.find("\"hwnd\"", at + 1)) ++n;
  return n;
}

// The encoding setup on the manual clock, channel 0's record loaded, and a
// SAVE (channel 0's copy set, then its overlay set) left unanswered: it
// gave up with 91, whose box is closed.
class EncodingSaveTest : public ConfigTest {
 protected:
  void TearDown() override {
    // Back to the real clock before the common clean-up, so no later test runs on the manual one.
    kit_set_time_source(nullptr);
    ConfigTest::TearDown();
  }
  // Brings the window to the point where a save has run out of time and both its replies are still
  // owed. It returns null if the window cannot be made, and the test asserts on that.
  HWND open_with_a_save_given_up() {
    kit_set_time_source(winsys::test::ManualClock::read);
    osd_known_mask = 0xFF;
    HWND w = pictureset_create(owner_);
    if (!w) return nullptr;
    pump();
    // Drains the get sent on opening, so the next look at the link shows the save alone.
    sent();
    reply_to(w, kEnc, 0, 0, 0, kRecord);
    SendMessage(w, WM_COMMAND, MAKEWPARAM(231, BN_CLICKED), 0);
    // An EXPECT, since an ASSERT can only be used in a function that returns nothing.
    EXPECT_EQ(tags(sent()), (std::vector<std::pair<uint32_t, uint16_t>>{{kEnc, 0}, {kOsd, 0}}));
    // The timeout is in milliseconds and the clock in microseconds. The step lands exactly on the
    // deadline, which has to count as run out.
    winsys::test::ManualClock::now += kBusyTimeoutMs * 1000;
    dlg_busy_check();
    pump();
    EXPECT_EQ(box_count(), 1);
    EXPECT_NE(pictureset_json().find("\"last_result\":91"), std::string::npos);
    // Boxes are closed one by one until none is found, so that later counts start from 0.
    for (HWND b = kit_find_box(1); b; b = kit_find_box(1)) DestroyWindow(b);
    pump();
    return w;
  }
};

// Replies of two saves arrive mixed up: the first pair belongs to the save that gave up and the
// second to the new one.
TEST_F(EncodingSaveTest, AnEncodingSaveThatGaveUpReadsItsLateRepliesAway) {
  HWND w = open_with_a_save_given_up();
  ASSERT_TRUE(w);
  // The next SAVE goes out before the late replies come: they are read away
  // (a refused copy set among them), the next SAVE's own decide, one box.
  SendMessage(w, WM_COMMAND, MAKEWPARAM(231, BN_CLICKED), 0);
  ASSERT_EQ(sent().size(), 2u);
  // A refusal on purpose: if it were counted for the new save, the result at the end would be 91
  // and not 90.
  EXPECT_EQ(reply_to(w, kEnc, 1, 0, 0x30011, {}), 0);
  EXPECT_EQ(reply_to(w, kOsd, 2, 0, 0x30011, {}), 0);
  EXPECT_EQ(box_count(), 0) << "a late reply shows no box";
  EXPECT_NE(pictureset_json().find("\"results\":0"), std::string::npos);
  reply_to(w, kEnc, 1, 0, 0, {});
  reply_to(w, kOsd, 2, 0, 0, {});
  EXPECT_EQ(box_count(), 1);
  // Message 90 reports success: the new save's own two replies decided it.
  EXPECT_NE(pictureset_json().find("\"last_result\":90"), std::string::npos) << pictureset_json();
  // Both replies that were owed have been accounted for.
  EXPECT_NE(pictureset_json().find("\"late\":0"), std::string::npos);
}

// A SAVE that gave up with its copy set's reply lost (its overlay's came
// late) takes none of the next SAVE's replies: the next SAVE's 0x1000A
// shows the reboot message. The last refused copy set decides.
TEST_F(EncodingSaveTest, AnEncodingSaveAfterOneThatLostAReplyShowsTheRebootMessage) {
  HWND w = open_with_a_save_given_up();
  ASSERT_TRUE(w);
  // One of the two late replies comes and the copy set's never does; the window must not go on
  // waiting for it and swallow a reply of the next save.
  EXPECT_EQ(reply_to(w, kOsd, 2, 0, 0, {}), 0);
  EXPECT_EQ(box_count(), 0) << "a late reply shows no box";

  // Codes for the copy sets in channel order, and the message expected after the overlay's answer.
  // The same two codes in either order give different results, since the last one that is not 0
  // decides.
  struct Row {
    const char* what;
    std::vector<uint32_t> copy_codes;  // channels 0 and 1
    int result;
  } rows[] = {
      {"the copy set needs a reboot", {0x1000A, 0}, 99},
      {"a later refusal replaces it", {0x1000A, 0x30011}, 91},
      {"a later reboot replaces a refusal", {0x30011, 0x1000A}, 99},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The first row saves channel 0 alone; the others also copy to channel 1, whose toggle is 224.
    SendMessage(GetDlgItem(w, 224), BM_SETCHECK, &r == rows ? 0 : 1, 0);
    SendMessage(w, WM_COMMAND, MAKEWPARAM(231, BN_CLICKED), 0);
    const auto s = sent();
    // One request for each copied channel and one for the overlay.
    ASSERT_EQ(s.size(), &r == rows ? 2u : 3u);
    // Answers everything but the last request, which is the overlay's.
    for (size_t i = 0; i + 1 < s.size(); ++i) EXPECT_EQ(reply_to(w, kEnc, 1, s[i].channel, r.copy_codes[i], {}), 0);
    // The copy sets are answered, but no result is shown until the overlay's reply comes.
    EXPECT_EQ(box_count(), 0);
    EXPECT_EQ(reply_to(w, kOsd, 2, 0, 0, {}), 0);
    ASSERT_EQ(box_count(), 1);
    EXPECT_NE(pictureset_json().find("\"last_result\":" + std::to_string(r.result)), std::string::npos)
        << pictureset_json();
    if (r.result == 99) {
      EXPECT_NE(kit_boxes_json().find("SETUP SUCCESSFUL, NEED TO REBOOT!"), std::string::npos);
    }
    for (HWND b = kit_find_box(1); b; b = kit_find_box(1)) DestroyWindow(b);
    pump();
  }
  // After the three saves nothing is still taken for a late reply, in spite of the one that was
  // lost.
  EXPECT_NE(pictureset_json().find("\"late\":0,"), std::string::npos) << pictureset_json();
}

// The search marks the window busy with the not-found message, so running out of time shows the
// same text as a refused search.
TEST_F(ConfigTest, ALogSearchLeftUnansweredSaysNotFound) {
  kit_set_time_source(winsys::test::ManualClock::read);
  HWND w = loginfo_create(owner_);
  ASSERT_TRUE(w);
  pump();
  SendMessage(w, WM_COMMAND, MAKEWPARAM(147, BN_CLICKED), LPARAM(GetDlgItem(w, 147)));
  pump();
  ASSERT_EQ(sent().size(), 1u);
  // Moves the manual clock to the deadline; the check is then called by hand, so the test does not
  // have to wait.
  winsys::test::ManualClock::now += kBusyTimeoutMs * 1000;
  dlg_busy_check();
  pump();
  ASSERT_NE(kit_find_box(1), nullptr);
  EXPECT_NE(kit_boxes_json().find("MATCHING RECORD NOT FOUND!"), std::string::npos) << kit_boxes_json();
  kit_set_time_source(nullptr);
}

// The first part asks the limit function directly; the second shows that the window applies the
// limit to its frame-rate field.
TEST_F(ConfigTest, FrameLimitsBySizeAndSystem) {
  struct Row {
    // A header_byte of 0 leaves the header empty, and the built-in limits apply. Bytes 38 and 39
    // give the HALF D1 limit for PAL and for NTSC. The last row sets byte 36, which must not
    // change the CIF limit of NTSC.
    int ntsc, size, header_byte, header_value, limit;
  } rows[] = {{0, 1, 0, 0, 25}, {0, 3, 0, 0, 12}, {0, 6, 0, 0, 6}, {0, 7, 0, 0, 6}, {1, 1, 0, 0, 30},
              {1, 3, 0, 0, 15}, {1, 7, 0, 0, 7},  {0, 3, 38, 10, 10}, {1, 3, 39, 14, 14}, {1, 1, 36, 20, 30}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.ntsc) + " size " + std::to_string(r.size));
    // Cleared for each row, so a byte set for one row does not decide the next.
    std::memset(sysinfo, 0, sizeof sysinfo);
    sys_param[5] = uint8_t(r.ntsc);
    if (r.header_byte) sysinfo[r.header_byte] = uint8_t(r.header_value);
    EXPECT_EQ(pictureset_frame_limit_of(r.size), r.limit);
  }
  // HALF D1 chosen on PAL: the field shows 12 and keeps to 1-12.
  sys_param[5] = 0;
  std::memset(sysinfo, 0, sizeof sysinfo);
  osd_known_mask = 0xFF;
  HWND w = pictureset_create(owner_);
  ASSERT_TRUE(w);
  sent();
  reply_to(w, kEnc, 0, 0, 0, kRecord);
  HWND frames = GetDlgItem(w, 215);
  // The loaded record is CIF, for which PAL allows the full 25.
  EXPECT_EQ(SendMessage(frames, EM_GETVALUE, 0, 0), 25);
  HWND size = GetDlgItem(w, 205);
  SendMessage(size, CB_SETCURSEL, 1, 0);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(205, CBN_SELCHANGE), LPARAM(size));
  // Choosing the smaller limit pulls the value down from 25 at once.
  EXPECT_EQ(SendMessage(frames, EM_GETVALUE, 0, 0), 12);
  SendMessage(frames, EM_SETVALUE, 0, 40);
  // A value set from outside is limited too: 40 becomes 12.
  EXPECT_EQ(SendMessage(frames, EM_GETVALUE, 0, 0), 12);
  // A get refused: message 89 and SAVE without effect.
  HWND list = GetDlgItem(w, 201);
  // Item 2 is channel 1, which is the channel of the refusal below.
  SendMessage(list, CB_SETCURSEL, 2, 0);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(201, CBN_SELCHANGE), LPARAM(list));
  sent();
  reply_to(w, kEnc, 0, 1, 0x30001, {});
  ASSERT_TRUE(kit_find_box(1));
  SendMessage(w, WM_COMMAND, MAKEWPARAM(231, BN_CLICKED), 0);
  // The refused get left no record, so there is nothing to save.
  EXPECT_TRUE(sent().empty());
}

// A place is turned into screen coordinates and back, and rounding on the way must not move it.
// Otherwise an overlay could drift each time its editor is opened and closed.
TEST_F(ConfigTest, OverlayPlacesScaleOnVgaAndComeBackUnchanged) {
  struct Screen {
    RECT rect;
    int ntsc;
  } screens[] = {{{0, 0, 800, 600}, 0}, {{0, 0, 1024, 768}, 0}, {{0, 0, 1024, 768}, 1}};
  for (const Screen& sc : screens) {
    SCOPED_TRACE(std::to_string(sc.rect.right) + (sc.ntsc ? " NTSC" : " PAL"));
    screen_kind_set(sc.rect);
    sys_param[5] = uint8_t(sc.ntsc);
    // The height of the recorded picture, which bounds the y values tried.
    const int fh = sc.ntsc ? 480 : 576;
    // Steps of 7 sample the width; the y values take the edges, the middle and two neighbouring
    // rows.
    for (int32_t x = 0; x < 720; x += 7)
      for (int32_t y : {0, 1, 35, 36, fh / 2, fh - 1}) {
        int32_t a = x, b = y;
        pictureset_to_screen(&a, &b);
        pictureset_to_frame(&a, &b);
        // Stops at the first place that does not come back, rather than reporting one failure for
        // each point.
        ASSERT_EQ((std::pair{a, b}), (std::pair{x, y}));
      }
    // The live area's right limit comes back inside the 720-wide frame.
    int32_t x = sc.rect.right - 16, y = 0;
    // The editor stops 16 short of the right edge, at 784 on the 800-wide screen; the matching
    // frame position has to stay below 720.
    pictureset_to_frame(&x, &y);
    EXPECT_LT(x, 720);
  }
  // A television screen keeps the places.
  screen_kind_set(RECT{0, 0, 720, 576});
  int32_t x = 700, y = 500;
  pictureset_to_frame(&x, &y);
  // Both values come back as they went in, without any scaling.
  EXPECT_EQ((std::pair{x, y}), (std::pair{700, 500}));
}

// The editor writes each move straight into `pos`, so the test reads the position there instead of
// asking the window.
TEST_F(ConfigTest, OverlayEditorKeysAndLimits) {
  // The x of 600 lies to the right of the limit for this text, which is 573.
  int32_t pos[2] = {600, 500};
  HWND e = osdoverlay_create(owner_, 2, pos, "CAMERA 3");
  ASSERT_TRUE(e);
  pump();
  EXPECT_FALSE(IsWindowEnabled(owner_));
  // Right: limited to the live area minus 16 and the text's width, here the
  // recorded title's (8 cells of 8 pixels in a 352-wide picture, shown 720
  // wide: 131 pixels), wider than the menu's text.
  for (int i = 0; i < 20; ++i) key(e, 39);
  const int right = pos[0];
  // The title is 64 pixels in a picture 352 wide; at 720 that is 130.9, rounded to 131. So the
  // limit is 720 - 16 - 131 = 573, and the text has to be brought back there from 600.
  EXPECT_EQ(right, 720 - 16 - 131);
  for (int i = 0; i < 30; ++i) key(e, 40);
  // An upper bound and not an exact value, because the height of the text is not fixed here.
  EXPECT_LE(pos[1], 576 - 16 - 1);
  key(e, 37);
  // One press of an arrow key moves the text by 8 pixels.
  EXPECT_EQ(pos[0], right - 8);
  key(e, 38);
  // Far more presses than are needed; the position has to stop at 0 and not go below it.
  for (int i = 0; i < 200; ++i) key(e, 38);
  EXPECT_EQ(pos[1], 0);
  // The mouse: a press places the text, x at least 16.
  SendMessage(e, WM_LBUTTONDOWN, 0, MAKELPARAM(3, 100));
  // The press at x 3 is moved to 16, while y stays where the mouse was.
  EXPECT_EQ((std::pair{pos[0], pos[1]}), (std::pair{16, 100}));
  SendMessage(e, WM_MOUSEMOVE, 0, MAKELPARAM(200, 120));
  // With the button still down, a move takes the text along.
  EXPECT_EQ((std::pair{pos[0], pos[1]}), (std::pair{200, 120}));
  SendMessage(e, WM_LBUTTONUP, 0, MAKELPARAM(200, 120));
  SendMessage(e, WM_MOUSEMOVE, 0, MAKELPARAM(300, 300));
  EXPECT_EQ(pos[0], 200) << "no drag after the release";
  key(e, 3);
  // Key code 3 closes the editor.
  EXPECT_FALSE(osdoverlay_window());
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

// ---- NORMALSET ----

constexpr uint32_t kSysParam = proto::MAIN_CMD_SYS_PARAM, kSysTime = proto::MAIN_CMD_SYS_TIME;
// Codes for languages other than English; the tests look up texts and list items by them.
constexpr int kGerman = 15, kChinese = 0;

// The system setup with the build's fonts in a fresh root (a language
// preview makes the language's font) and, when a test writes one, the flash
// block's enabled languages.
class NormalSetTest : public ConfigTest {
 protected:
  void SetUp() override {
    // The root and its fonts link come before the common set-up, which already makes a menu font.
    root_ = std::make_unique<TempRoot>();
    ASSERT_TRUE(root_->ok());
    std::filesystem::create_symlink(KIV_FONTS_DIR, root_->dir() + "/fonts");
    ConfigTest::SetUp();
    // Font classes from before are dropped and registered again now that the new root has its
    // fonts.
    GdClearFontClasses();
    font_classes_register();
    menu_lang = LANG_ENGLISH;
    ASSERT_EQ(select_language(LANG_ENGLISH), 0);
    // Date order 2, separator 0, 12 hours, English, DVR ID 42 and PAL. The two 9s at the end are
    // there to show that a save sends zeros in their place.
    const uint8_t kept[8] = {2, 0, 1, LANG_ENGLISH, 42, 0, 9, 9};
    std::memcpy(sys_param, kept, sizeof kept);
  }
  void TearDown() override {
    for (HWND w : {normalset_window(), sysset_window()})
      if (w) DestroyWindow(w);
    // Without the file, reading again takes the enabled languages away, so the next test starts
    // without a flash block.
    std::filesystem::remove(root_->dir() + "/dev/mtd2");
    romextra_read();
    kit_set_time_source(nullptr);
    menu_lang = LANG_ENGLISH;
    cur_lang_desc = lang_descriptor(LANG_ENGLISH, 1);
    ConfigTest::TearDown();
    // The root goes last, after everything that may still use its files has been closed.
    root_.reset();
  }
  // The flash block with these languages enabled, read as at start.
  void flash(const std::vector<uint32_t>& codes) {
    // Builds the block through the same encoder the program's format uses, then writes it where
    // romextra_read looks.
    proto::rom_extra_t b;
    b.magic = proto::kRomExtraMagic;
    b.defaultLang = LANG_ENGLISH;
    for (uint32_t c : codes) b.enable_lang(c);
    // Filled with 0xFF, as erased flash reads, with the block placed at its own offset.
    std::string part(0x100000, '\xff');
    proto::rom_extra_encode(b, std::span<uint8_t, proto::kRomExtraSize>(
                                   reinterpret_cast<uint8_t*>(part.data()) + proto::kRomExtraOffset,
                                   proto::kRomExtraSize));
    root_->write("/dev/mtd2", part);
    ASSERT_EQ(romextra_read(), 0);
  }
  HWND open() {
    // The setup window needs the hub as its opener; if the hub fails the result is null, and the
    // tests assert on it.
    hub_ = sysset_create(owner_);
    HWND w = hub_ ? normalset_create(hub_) : nullptr;
    pump();
    return w;
  }
  // Sets the selection and then reports the change, as a choice made by the user would do.
  void choose(HWND w, int id, int index) {
    HWND c = GetDlgItem(w, id);
    SendMessage(c, CB_SETCURSEL, WPARAM(index), 0);
    SendMessage(w, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(c));
    pump();
  }
  // Goes by the language code stored with each item, because an item's place depends on which
  // languages are enabled. A code that is not listed fails the test.
  void choose_language(HWND w, int code) {
    HWND c = GetDlgItem(w, 193);
    const int n = int(SendMessage(c, CB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i)
      if (SendMessage(c, CB_GETITEMDATA, WPARAM(i), 0) == code) return choose(w, 193, i);
    ADD_FAILURE() << "no item for language " << code;
  }
  int sel(HWND w, int id) { return int(SendMessage(GetDlgItem(w, id), CB_GETCURSEL, 0, 0)); }
  void click(HWND w, int id) {
    SendMessage(w, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), LPARAM(GetDlgItem(w, id)));
    pump();
  }
  // Takes one field's raw text out of the window's JSON, quotes and brackets included; empty when
  // the field is missing.
  std::string json_field(const char* name) {
    const std::string j = normalset_json();
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = j.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    size_t to = from;
    int depth = 0;
    for (; to < j.size(); ++to) {
      // The depth keeps commas inside an array from ending the value, so a list such as
      // ["12","15","2026"] comes back whole.
      if (j[to] == '[') ++depth;
      if (j[to] == ']') --depth;
      if (depth == 0 && (j[to] == ',' || j[to] == '}')) break;
    }
    return j.substr(from, to - from);
  }
  void close_boxes() {
    for (HWND b = kit_find_box(1); b; b = kit_find_box(1)) DestroyWindow(b);
    pump();
  }
  std::unique_ptr<TempRoot> root_;
  // Kept so that a test can close the setup window, open it again on the same hub and look at the
  // hub's labels.
  HWND hub_ = nullptr;
};

// Checks what the window shows on opening, then what SAVE sends for each set of changes.
TEST_F(NormalSetTest, FillsFromTheKeptSectionAndSavesWhatIsShown) {
  HWND w = open();
  ASSERT_TRUE(w);
  EXPECT_FALSE(IsWindowEnabled(hub_)) << "the hub waits while the window is open";
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 198) << "the focus starts on SAVE";
  EXPECT_TRUE(sent().empty()) << "nothing is asked when the window opens";
  const time_t now = clk::now();
  struct tm t{};
  localtime_r(&now, &t);
  // The date control packs the year from bit 16, the month from bit 8 and the day below.
  EXPECT_EQ(SendMessage(GetDlgItem(w, 183), VCM_GETVALUE, 0, 0),
            LRESULT((t.tm_year + 1900) << 16 | (t.tm_mon + 1) << 8 | t.tm_mday));
  EXPECT_EQ(GetWindowLong(GetDlgItem(w, 183), GWL_STYLE) & DCS_FORMAT, LONG(DCS_DMY | 0x10)) << "DD MM YYYY, \"-\"";
  EXPECT_EQ(GetWindowLong(GetDlgItem(w, 184), GWL_STYLE) & TCS_FORMAT, LONG(TCS_12HOUR));
  // The selections follow the kept bytes: order 2, separator 0, 12 hours as 1, the first language
  // and PAL as 0.
  EXPECT_EQ((std::tuple{sel(w, 186), sel(w, 189), sel(w, 191), sel(w, 193), sel(w, 197)}),
            (std::tuple{2, 0, 1, 0, 0}));
  EXPECT_EQ(text(GetDlgItem(w, 195)), "42");
  EXPECT_EQ(SendMessage(GetDlgItem(w, 189), CB_GETCOUNT, 0, 0), 1) << "the separator list offers \" -\" only";
  EXPECT_EQ(SendMessage(GetDlgItem(w, 191), CB_GETCOUNT, 0, 0), 2);
  // What SAVE sends, after the changes of each row.
  struct Row {
    const char* what;
    int order, hours, video;  // -1: as shown
    const char* dvr_id;       // null: as shown
    uint8_t kept_order;       // byte 0 of the kept section before the window opened
    std::vector<uint8_t> body;
  } rows[] = {
      {"as kept, bytes 6-7 zero", -1, -1, -1, nullptr, 2, {2, 0, 1, 1, 42, 0, 0, 0}},
      {"DVR ID 300 is 255", -1, -1, -1, "300", 2, {2, 0, 1, 1, 255, 0, 0, 0}},
      {"an empty DVR ID is 0", -1, -1, -1, "", 2, {2, 0, 1, 1, 0, 0, 0, 0}},
      {"MM DD YYYY, 24 hours, NTSC", 1, 0, 1, "7", 2, {1, 0, 0, 1, 7, 1, 0, 0}},
      {"a kept order outside the list stays", -1, -1, -1, nullptr, 7, {7, 0, 1, 1, 42, 0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // The fields are filled when the window opens, so it is opened again after the kept byte has
    // changed.
    DestroyWindow(w);
    pump();
    // 7 is no item of the order list; with nothing chosen there SAVE has to send the old byte
    // back, not a selection index.
    sys_param[0] = r.kept_order;
    w = normalset_create(hub_);
    ASSERT_TRUE(w);
    pump();
    if (r.order >= 0) choose(w, 186, r.order);
    if (r.hours >= 0) choose(w, 191, r.hours);
    if (r.video >= 0) choose(w, 197, r.video);
    if (r.dvr_id) SetWindowText(GetDlgItem(w, 195), r.dvr_id);
    click(w, 198);
    const auto s = sent();
    ASSERT_EQ(s.size(), 1u);
    // Operation 2 is the set, and param 1 is what its answer has to carry.
    EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param, s[0].channel}), (std::tuple{kSysParam, uint16_t(2), 1u, uint16_t(0)}));
    EXPECT_EQ(s[0].body, r.body);
    // A second SAVE waits for the first one's answer.
    click(w, 198);
    EXPECT_TRUE(sent().empty());
    // The answer ends the wait, and the next row can save again.
    reply_to(w, kSysParam, 1, 0, 0, {});
    close_boxes();
  }
}

// The two buttons differ: SAVE waits for its answer and blocks a second one, while SET TIME sends
// and goes on. Each turns the reply's code into a message of its own.
TEST_F(NormalSetTest, ResultsOfSaveAndSetTime) {
  HWND w = open();
  ASSERT_TRUE(w);
  // SET TIME sends the local time of the two fields, without busy.
  SendMessage(GetDlgItem(w, 183), VCM_SETVALUE, 0, 2027 << 16 | 3 << 8 | 4);
  SendMessage(GetDlgItem(w, 184), VCM_SETVALUE, 0, 12 << 16 | 34 << 8 | 56);
  click(w, 187);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ((std::tuple{s[0].tag, s[0].op, s[0].param}), (std::tuple{kSysTime, uint16_t(2), 0u}));
  ASSERT_EQ(s[0].body.size(), 4u);
  // Four bytes, low byte first, with the same conversion of the two packed fields that the
  // playback search uses.
  EXPECT_EQ(int64_t(proto::get_le32(s[0].body.data())), playsearch_time(2027 << 16 | 3 << 8 | 4, 12 << 16 | 34 << 8 | 56));
  // -1 means that the window is not busy.
  EXPECT_EQ(dlg_busy_left(w), -1);
  reply_to(w, kSysTime, 0, 0, 0, {});
  close_boxes();
  // A year whose time does not fit the four bytes: message 36, nothing sent.
  SendMessage(GetDlgItem(w, 183), VCM_SETVALUE, 0, 9999 << 16 | 1 << 8 | 1);
  click(w, 187);
  // Seconds since 1970 for the year 9999 do not fit 32 bits; a cut value would set a wrong date.
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(kit_json().find(cur_lang_desc->messages[36]), std::string::npos) << kit_json();
  close_boxes();
  // A date that fits again, since the rows below press SET TIME as well.
  SendMessage(GetDlgItem(w, 183), VCM_SETVALUE, 0, 2027 << 16 | 3 << 8 | 4);
  // Code 0 gives 90 for both buttons. 0x1000A gives 99 after SAVE and 0x10009 gives 82 after SET
  // TIME; 0x10002 is plain failure, 91.
  struct Row {
    int button;
    uint32_t tag, code;
    int message;
  } rows[] = {{198, kSysParam, 0, 90},      {198, kSysParam, 0x1000A, 99}, {198, kSysParam, 0x10002, 91},
              {187, kSysTime, 0, 90},       {187, kSysTime, 0x10009, 82},  {187, kSysTime, 0x10002, 91}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.button) + " code " + std::to_string(r.code));
    click(w, r.button);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(dlg_busy_left(w) >= 0, r.button == 198) << "SAVE is busy until its answer, SET TIME is not";
    // The reply carries the param of its request, 1 for SAVE and 0 for SET TIME.
    EXPECT_EQ(reply_to(w, r.tag, r.button == 198 ? 1 : 0, 0, r.code, {}), 0);
    EXPECT_EQ(json_field("last_result"), std::to_string(r.message));
    EXPECT_NE(kit_json().find(cur_lang_desc->messages[r.message]), std::string::npos);
    EXPECT_EQ(dlg_busy_left(w), -1);
    close_boxes();
  }
  // Answers nobody here waits for are the dispatch's.
  EXPECT_EQ(reply_to(w, kSysParam, 1, 0, 0, {}), -1);
  // Each request was answered once above, so a further reply is not taken although its tag is
  // known.
  EXPECT_EQ(reply_to(w, kSysTime, 0, 0, 0, {}), -1);
  EXPECT_EQ(reply_to(w, 0x20018, 0, 0, 0, {}), -1);
}

// The lists change how the fields are divided and shown, not the date and time they hold.
TEST_F(NormalSetTest, DateAndTimeFormatsChangeTheFieldsAtOnce) {
  HWND w = open();
  ASSERT_TRUE(w);
  SendMessage(GetDlgItem(w, 183), VCM_SETVALUE, 0, 2026 << 16 | 12 << 8 | 15);
  // 21:05:09 is an afternoon time, so the 12-hour form has to show 09 and PM.
  SendMessage(GetDlgItem(w, 184), VCM_SETVALUE, 0, 21 << 16 | 5 << 8 | 9);
  // The rows build on each other: after the switch to 24 hours the next change of date order keeps
  // it. The first row starts from the 12 hours of the kept section.
  struct Row {
    int list, index;
    const char* date;
    const char* time;
  } rows[] = {{186, 0, R"(["2026","12","15"])", R"(["09","05","09","PM"])"},
              {186, 1, R"(["12","15","2026"])", R"(["09","05","09","PM"])"},
              {191, 0, R"(["12","15","2026"])", R"(["21","05","09"])"},
              {186, 2, R"(["15","12","2026"])", R"(["21","05","09"])"},
              {191, 1, R"(["15","12","2026"])", R"(["09","05","09","PM"])"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.list) + " " + std::to_string(r.index));
    choose(w, r.list, r.index);
    EXPECT_EQ(json_field("date_fields"), r.date);
    EXPECT_EQ(json_field("time_fields"), r.time);
  }
  EXPECT_EQ(SendMessage(GetDlgItem(w, 183), VCM_GETVALUE, 0, 0), 2026 << 16 | 12 << 8 | 15) << "the value is kept";
  EXPECT_TRUE(sent().empty()) << "nothing is sent before SAVE";
}

// The list offers the languages that the flash block enables, or English alone without a block.
// Codes above 20 are left out.
TEST_F(NormalSetTest, LanguageListFromTheFlashBlock) {
  struct Row {
    const char* what;
    std::vector<uint32_t> codes;  // empty: no flash block
    std::vector<int> listed;
    bool scrolls;
  } rows[] = {
      {"no flash block", {}, {LANG_ENGLISH}, false},
      {"one language", {LANG_ENGLISH}, {LANG_ENGLISH}, false},
      {"two languages", {LANG_ENGLISH, kGerman}, {LANG_ENGLISH, kGerman}, false},
      {"seven and a code above 20", {0, 1, 2, 5, 15, 17, 20, 25}, {0, 1, 2, 5, 15, 17, 20}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.codes.empty()) {
      std::filesystem::remove(root_->dir() + "/dev/mtd2");
      // Read again after the file is gone, so the languages of an earlier block are forgotten.
      romextra_read();
    } else {
      flash(r.codes);
    }
    HWND w = open();
    ASSERT_TRUE(w);
    HWND list = GetDlgItem(w, 193);
    std::vector<int> listed;
    // One bit for each listed code whose name exists as pictures, collected from the list itself
    // and compared with the window's own mask.
    uint32_t want_pictured = 0;
    for (int i = 0; i < int(SendMessage(list, CB_GETCOUNT, 0, 0)); ++i) {
      const int code = int(SendMessage(list, CB_GETITEMDATA, WPARAM(i), 0));
      listed.push_back(code);
      if (lang_name_pictures(code)) want_pictured |= 1u << code;
    }
    EXPECT_EQ(listed, r.listed);
    EXPECT_EQ(json_field("pictured"), std::to_string(want_pictured)) << "pictures where the font cannot draw the name";
    // The place of English differs from row to row, so the expected index is looked up in the list
    // just read.
    EXPECT_EQ(sel(w, 193), int(std::find(listed.begin(), listed.end(), LANG_ENGLISH) - listed.begin()))
        << "the current language chosen";
    // The height: the table's with fewer than two languages, else five rows at most.
    const RECT table = control_place(193);
    bool scrolls = false;
    const int h = normalset_lang_list_height(!r.codes.empty(), int(r.listed.size()), int(table.bottom - table.top), &scrolls);
    EXPECT_EQ(scrolls, r.scrolls);
    // Each row is 17 high and 26 are added: two languages give 60, and seven are held to five
    // rows, 111, with scrolling.
    EXPECT_EQ(h, r.listed.size() < 2 ? int(table.bottom - table.top) : std::min<int>(int(r.listed.size()), 5) * 17 + 26);
    DestroyWindow(w);
    // open() makes a hub each time, so the old one has to go as well.
    DestroyWindow(sysset_window());
    pump();
  }
  // Makes sure that at least one language really has pictures; otherwise the mask check above
  // could pass with 0 throughout.
  if (lang_name_pictures(kChinese)) SUCCEED();
  else ADD_FAILURE() << "Chinese has its name pictures";
}

// Follows a language through its stages: shown as a preview, undone by EXIT, saved, refused and
// left without an answer. The language shown and the language stored are checked apart, since they
// differ in between.
TEST_F(NormalSetTest, PreviewUndoSaveAndARefusedSave) {
  flash({LANG_ENGLISH, kGerman, kChinese});
  const lang_desc_t* english = lang_descriptor(LANG_ENGLISH, 1);
  const lang_desc_t* german = lang_descriptor(kGerman, 1);
  // The label has to differ between the languages, or the comparisons below would prove nothing.
  ASSERT_STRNE(english->labels[182], german->labels[182]);
  HWND w = open();
  ASSERT_TRUE(w);
  // A preview: the window in German at once, nothing sent, the current code kept.
  choose_language(w, kGerman);
  EXPECT_EQ(cur_lang_desc, german);
  EXPECT_EQ(text(GetDlgItem(w, 182)), german->labels[182]);
  EXPECT_EQ(text(w), german->captions[26]);
  EXPECT_EQ(text(GetDlgItem(w, 198)), german->messages[6]);
  EXPECT_EQ(text(GetDlgItem(w, 186)), german->messages[103]) << "the order list refilled, its selection kept";
  // The preview changes the texts; the stored code waits for SAVE.
  EXPECT_EQ(menu_lang, LANG_ENGLISH);
  EXPECT_TRUE(sent().empty());
  // EXIT brings English back.
  click(w, 199);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(cur_lang_desc, english);
  // The hub behind the window has to be back in English as well, not just the texts of the closed
  // window.
  EXPECT_EQ(text(GetDlgItem(hub_, 171)), english->labels[171]);
  // SAVE of German: byte 3 sent, the current code, the kept byte and the hub's labels.
  w = normalset_create(hub_);
  pump();
  choose_language(w, kGerman);
  click(w, 198);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].body[3], kGerman);
  // Taken as soon as SAVE is pressed, before any answer; a refusal takes it back, as checked
  // further down.
  EXPECT_EQ((std::tuple{menu_lang, int(sys_param[3])}), (std::tuple{kGerman, kGerman}));
  EXPECT_EQ(text(GetDlgItem(hub_, 171)), german->labels[171]);
  reply_to(w, kSysParam, 1, 0, 0, {});
  close_boxes();
  click(w, 199);
  EXPECT_EQ(cur_lang_desc, german) << "a saved language stays";
  // English saved but refused: shown until EXIT, the current code and byte 3 German again.
  w = normalset_create(hub_);
  pump();
  choose_language(w, LANG_ENGLISH);
  click(w, 198);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].body[3], LANG_ENGLISH);
  EXPECT_EQ(text(GetDlgItem(hub_, 171)), english->labels[171]) << "the hub was told before the answer";
  reply_to(w, kSysParam, 1, 0, 0x10002, {});
  EXPECT_EQ(json_field("last_result"), "91");
  // The refusal restores the stored language in both places, while the window goes on showing the
  // one that was chosen.
  EXPECT_EQ((std::tuple{menu_lang, int(sys_param[3])}), (std::tuple{kGerman, kGerman}));
  EXPECT_EQ(cur_lang_desc, english) << "still shown as a preview";
  close_boxes();
  click(w, 199);
  // EXIT then returns to the stored language, German, and not to the one shown when SAVE was
  // pressed.
  EXPECT_EQ(cur_lang_desc, german);
  EXPECT_EQ(text(GetDlgItem(hub_, 171)), german->labels[171]) << "the hub back in the stored language";
  // A SAVE whose answer never comes: EXIT waits, the deadline shows 91 and
  // the language is not taken.
  static int64_t fake_now = 0;
  fake_now = 1000000;
  // The lambda captures nothing, which works because fake_now is static.
  kit_set_time_source([] { return fake_now; });
  w = normalset_create(hub_);
  pump();
  choose_language(w, LANG_ENGLISH);
  click(w, 198);
  ASSERT_EQ(sent().size(), 1u);
  click(w, 199);
  EXPECT_TRUE(IsWindow(w)) << "EXIT waits for the answer";
  // One millisecond past the deadline, given in the clock's microseconds.
  fake_now += (kBusyTimeoutMs + 1) * 1000;
  dlg_busy_check();
  pump();
  EXPECT_EQ(json_field("last_result"), "91");
  // A save without an answer counts as refused, so the stored language is German again.
  EXPECT_EQ(menu_lang, kGerman);
  close_boxes();
  click(w, 199);
  // The same click that was held back before works now, as the wait has ended.
  EXPECT_FALSE(IsWindow(w));
  EXPECT_EQ(cur_lang_desc, german);
}

}  // namespace
