// The recording, PTZ and alarm input setups on the window system's test
// devices with a socket pair as the link: the week's days and ranges as a
// table, the gets and the load rule (SAVE only with every record of the
// shown channel), the order of the save batches by copy selection, and the
// bytes and bits without a control going back as received.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "base/unique_fd.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/winmain.h"
#include "menu/core/live/live.h"
#include "menu/core/live/tests/link_requests.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/kit_internal.h"
#include "menu/screens/kit/tests/screen_fixture.h"
#include "menu/screens/recset/motion.h"
#include "menu/screens/recset/recset.h"
#include "menu/screens/recset/week.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "protocol/sched_cmd.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

constexpr uint32_t kGlobal = proto::REC_CMD_GLOBAL_PARAM, kChn = proto::REC_CMD_CHN_PARAM;
constexpr uint32_t kSched = proto::SCHED_CMD_RECORD, kPtz = proto::PTZ_CMD_PARAM;
constexpr uint32_t kAlarmIn = proto::ALARM_CMD_ALARMIN_SET, kAlarmSched = proto::SCHED_CMD_ALARMIN;
constexpr uint32_t kMotion = proto::ALARM_CMD_MOTION_SET, kMotionSched = proto::SCHED_CMD_MOTION;
constexpr uint32_t kLoss = proto::ALARM_CMD_VIDEOLOSS_SET, kLossSched = proto::SCHED_CMD_VIDEOLOSS;
constexpr uint32_t kArea = proto::ALARM_CMD_MOTION_AREA;

using Tags = std::vector<std::tuple<uint32_t, uint16_t, uint32_t>>;  // tag, channel, param

Tags tags(const std::vector<LinkRequest>& s) {
  Tags out;
  for (const LinkRequest& r : s) out.emplace_back(r.tag, r.channel, r.param);
  return out;
}

// A week whose every byte says where it is (so that a byte moved or lost shows).
std::vector<uint8_t> marked_week() {
  std::vector<uint8_t> w(kWeekBytes);
  for (int d = 0; d < kDays; ++d) {
    proto::put_le32(&w[size_t(kEntryBytes * d)], uint32_t(d));
    for (int r = 0; r < 4; ++r) {
      uint8_t* t = &w[size_t(kEntryBytes * d + 4 + 8 * r)];
      const uint8_t v[8] = {uint8_t(r), 10, 0, 0x0F, uint8_t(r + 1), 20, 0, uint8_t(0xA0 + d)};
      std::memcpy(t, v, 8);
    }
  }
  return w;
}

uint32_t plan(int h, int m) { return uint32_t(h) << 16 | uint32_t(m) << 8; }

class RecsetTest : public ScreenTest {
 protected:
  void SetUp() override {
    start();
    register_dialog_controls();
    MwRegisterPlanctrlControl();
    msgbox_register();
    make_menu_font();
    recordset_register();
    uartset_register();
    alarmset_register();
    motiondct_register();
    ASSERT_NO_FATAL_FAILURE(open_link());
    pump();
  }
  void TearDown() override {
    for (HWND w : {regionset_window(), motiondct_window(), recordset_window(), uartset_window(), alarmset_window()})
      if (w) DestroyWindow(w);
    finish();
  }
  void reply(HWND to, uint32_t tag, uint32_t param, uint16_t channel, uint32_t code, const std::vector<uint8_t>& body) {
    hand_reply(to, reply_head(tag, param, channel, answer_op(param), code, uint32_t(body.size())), body);
  }
  void choose(HWND w, int id, int item) {
    HWND list = GetDlgItem(w, id);
    SendMessage(list, CB_SETCURSEL, WPARAM(item), 0);
    SendMessage(w, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), LPARAM(list));
    pump();
  }
  void check(HWND w, int id, int on) { SendMessage(GetDlgItem(w, id), BM_SETCHECK, WPARAM(on), 0); }
  void set_plan(HWND w, int id, uint32_t v) { SendMessage(GetDlgItem(w, id), VCM_SETVALUE, 0, LPARAM(v)); }
  uint32_t get_plan(HWND w, int id) { return uint32_t(SendMessage(GetDlgItem(w, id), VCM_GETVALUE, 0, 0)); }
  // The text of the open message box (empty when none), closed.
  std::string take_box() {
    HWND b = kit_find_box(1);
    if (!b) return "";
    std::string json = kit_boxes_json();
    DestroyWindow(b);
    pump();
    return json;
  }
};

// ---- the week ----

TEST(WeekTest, RangesIntoTheDaysEntry) {
  struct Row {
    const char* what;
    int day;
    std::vector<week_range_value_t> ranges;
    bool all_days, ok;
    int stored;  // ranges written
  } rows[] = {
      {"Monday is entry 1", 0, {{plan(8, 0), plan(18, 0), 1, 7}}, false, true, 1},
      {"Sunday is entry 0", 6, {{plan(0, 0), plan(24, 0), 0, 7}}, false, true, 1},
      {"Saturday is entry 6", 5, {{plan(1, 0), plan(2, 30), 6, 7}}, false, true, 1},
      {"00:00-00:00 refused", 0, {{plan(0, 0), plan(0, 0), 1, 7}}, false, false, 0},
      {"an end before the start", 2, {{plan(9, 0), plan(8, 59), 1, 7}}, false, false, 0},
      {"the second range bad: the first kept", 3,
       {{plan(1, 0), plan(2, 0), 2, 7}, {plan(5, 0), plan(5, 0), 1, 7}, {plan(6, 0), plan(7, 0), 1, 7}}, false, false,
       1},
      {"ALL copies the day over the week", 1, {{plan(8, 0), plan(18, 0), 1, 7}}, true, true, 1},
      {"two kind boxes keep bit 2", 4, {{plan(8, 0), plan(9, 0), 1, 3}}, false, true, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<uint8_t> week = marked_week();
    const std::vector<uint8_t> before = week;
    EXPECT_EQ(week_store(week.data(), r.day, r.ranges.data(), int(r.ranges.size()), r.all_days), r.ok);
    const int entry = r.day < 6 ? r.day + 1 : 0;
    for (int d = 0; d < kDays; ++d) {
      const bool written = d == entry || (r.all_days && r.ok);
      for (int g = 0; g < 4; ++g) {
        const uint8_t* t = &week[size_t(kEntryBytes * d + 4 + 8 * g)];
        const uint8_t* o = &before[size_t(kEntryBytes * d + 4 + 8 * g)];
        // The eighth byte is kept; "ALL" copies the chosen day's over the others.
        const uint8_t* src = written && r.all_days ? &before[size_t(kEntryBytes * entry + 4 + 8 * g)] : o;
        EXPECT_EQ(t[7], src[7]) << "the eighth byte of day " << d << " range " << g;
        if (written && g < r.stored) {
          const week_range_value_t& v = r.ranges[size_t(g)];
          EXPECT_EQ(week_plan_value(t), v.start);
          EXPECT_EQ(week_plan_value(t + 4), v.end);
          EXPECT_EQ(t[3], uint8_t((src[3] & ~v.kind_mask) | (v.kinds & v.kind_mask)));
        } else {
          EXPECT_EQ(0, std::memcmp(t, src, 7)) << "day " << d << " range " << g << " untouched or copied";
        }
      }
      EXPECT_EQ(proto::get_le32(&week[size_t(kEntryBytes * d)]), uint32_t(d)) << "the weekdays stay";
    }
  }
}

// ---- RECORDSET ----

TEST_F(RecsetTest, RecordingSetupGetsAndTheLoadRule) {
  HWND w = recordset_create(owner_);
  ASSERT_TRUE(w);
  pump();
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 276) << "the focus starts on SAVE";
  EXPECT_FALSE(IsWindowEnabled(owner_));
  EXPECT_EQ(tags(sent()), (Tags{{kGlobal, 0, 0}, {kChn, 0, 0}, {kSched, 0, 0}}));
  const std::vector<uint8_t> week = marked_week();
  reply(w, kGlobal, 0, 0, 0, {1, 0, 30, 0});
  reply(w, kChn, 0, 0, 0, {1, 0, 0, 0});
  click(w, 276);
  EXPECT_TRUE(sent().empty()) << "SAVE waits for the schedule too";
  reply(w, kSched, 0, 0, 0, week);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 234), CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 236), EM_GETVALUE, 0, 0), 30);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 242), BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(get_plan(w, 249), plan(1, 10)) << "Monday's second range (entry 1)";
  // Saturday chosen, then channel 3: Monday again, two gets for channel 2.
  choose(w, 241, 6);
  EXPECT_NE(recordset_json().find("\"day\":5"), std::string::npos);
  choose(w, 239, 3);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 241), CB_GETCURSEL, 0, 0), 1);
  EXPECT_EQ(tags(sent()), (Tags{{kChn, 2, 0}, {kSched, 2, 0}}));
  // Channel 3's switch came, its week not: channel 1's week must not be saved to it.
  reply(w, kChn, 0, 2, 0, {0, 0, 0, 0});
  click(w, 276);
  EXPECT_TRUE(sent().empty()) << "the schedule shown is still channel 1's";
  // Its week refused: message 89, and still nothing to save.
  reply(w, kSched, 0, 2, 0x80003, {});
  EXPECT_FALSE(take_box().empty()) << "a refused get shows message 89";
  click(w, 276);
  EXPECT_TRUE(sent().empty());
}

TEST_F(RecsetTest, RecordingSetupSaveOrderRangesAndDuration) {
  HWND w = recordset_create(owner_);
  ASSERT_TRUE(w);
  sent();
  const std::vector<uint8_t> week = marked_week();
  reply(w, kGlobal, 0, 0, 0, {0, 0, 60, 0});
  reply(w, kChn, 0, 0, 0, {0, 0, 0, 0});
  reply(w, kSched, 0, 0, 0, week);
  // 00:00-00:00 in range 1: message 93, nothing sent.
  set_plan(w, 243, 0), set_plan(w, 245, 0);
  click(w, 276);
  EXPECT_TRUE(sent().empty());
  EXPECT_NE(take_box().find(cur_lang_desc->messages[93]), std::string::npos);
  // Switching the day with it refused too: the list goes back to Monday.
  choose(w, 241, 3);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 241), CB_GETCURSEL, 0, 0), 1);
  EXPECT_NE(take_box().find(cur_lang_desc->messages[93]), std::string::npos);
  // Monday 08:00-18:00 NORMAL, the other ranges unused (00:00-24:00, no kind).
  set_plan(w, 243, plan(8, 0)), set_plan(w, 245, plan(18, 0));
  check(w, 246, 1), check(w, 247, 0), check(w, 248, 0);
  for (int r = 1; r < 4; ++r) {
    set_plan(w, 243 + 6 * r, plan(0, 0)), set_plan(w, 245 + 6 * r, plan(24, 0));
    for (int k = 0; k < 3; ++k) check(w, 246 + 6 * r + k, 0);
  }
  // "ALL" days, a duration typed below its range, channel 1 with copies 2 and 8.
  choose(w, 241, 0);
  SetWindowText(GetDlgItem(w, 236), "3");
  check(w, 269, 1), check(w, 275, 1);
  click(w, 276);
  auto s = sent();
  EXPECT_EQ(tags(s), (Tags{{kChn, 0, 1}, {kSched, 0, 1}, {kChn, 1, 1}, {kSched, 1, 1}, {kChn, 7, 1}, {kSched, 7, 1},
                           {kGlobal, 0, 2}}));
  ASSERT_EQ(s.size(), 7u);
  EXPECT_EQ(s[6].body, (std::vector<uint8_t>{0, 0, 5, 0})) << "3 minutes is stored as 5";
  const std::vector<uint8_t>& got = s[1].body;
  ASSERT_EQ(got.size(), size_t(kWeekBytes));
  for (int d = 0; d < kDays; ++d) {
    SCOPED_TRACE(d);
    const uint8_t* e = &got[size_t(kEntryBytes * d)];
    EXPECT_EQ(proto::get_le32(e), uint32_t(d));
    EXPECT_EQ((std::vector<uint8_t>(e + 4, e + 12)), (std::vector<uint8_t>{8, 0, 0, 9, 18, 0, 0, 0xA1}))
        << "Monday's range over every day, its eighth byte and kind bit 3 as received";
    EXPECT_EQ((std::vector<uint8_t>(e + 12, e + 20)), (std::vector<uint8_t>{0, 0, 0, 8, 24, 0, 0, 0xA1}));
  }
  // Only the last reply decides; the batch's busy flag ends with it. Each
  // reply echoes its set.
  reply(w, s[0].tag, 1, s[0].channel, 0, {});
  EXPECT_GE(dlg_busy_left(w), 0);
  for (size_t i = 1; i < 6; ++i) reply(w, s[i].tag, 1, s[i].channel, 0, {});
  reply(w, kGlobal, 2, 0, 0, {});
  EXPECT_EQ(dlg_busy_left(w), -1);
  EXPECT_NE(take_box().find(cur_lang_desc->messages[90]), std::string::npos);
  // "ALL" channels: 16 sets and one global set.
  choose(w, 239, 0);
  click(w, 276);
  s = sent();
  ASSERT_EQ(s.size(), 17u);
  for (int c = 0; c < 8; ++c) {
    EXPECT_EQ(tags({s[size_t(2 * c)], s[size_t(2 * c + 1)]}), (Tags{{kChn, uint16_t(c), 1}, {kSched, uint16_t(c), 1}}));
  }
  EXPECT_EQ(std::get<0>(tags({s[16]})[0]), kGlobal);
}

// ---- UARTSET ----

TEST_F(RecsetTest, PtzSetupBytesProtocolsAndOrder) {
  HWND w = uartset_create(owner_);
  ASSERT_TRUE(w);
  EXPECT_EQ(tags(sent()), (Tags{{kPtz, 0, 0}}));
  // An unoffered protocol (4) leaves the list without a selection.
  const std::vector<uint8_t> rec{3, 0, 1, 0x33, 1, 2, 0, 0x77, 4, 9, 0xAA, 0xBB};
  reply(w, kPtz, 0, 0, 0, rec);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 283), CB_GETCURSEL, 0, 0), -1);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 285), CB_GETCURSEL, 0, 0), 3);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 281), EM_GETVALUE, 0, 0), 9);
  // CHANNEL 03; its record refused: SAVE sends nothing.
  choose(w, 279, 3);
  EXPECT_EQ(tags(sent()), (Tags{{kPtz, 2, 0}}));
  click(w, 303);
  EXPECT_TRUE(sent().empty());
  reply(w, kPtz, 0, 2, 0, rec);
  // Pelco-P1 (16) at address 5, 2400 baud; copies 1 and 5 before channel 3 itself.
  choose(w, 283, 3);
  choose(w, 285, 1);
  SetWindowText(GetDlgItem(w, 281), "5");
  check(w, 295, 1), check(w, 299, 1);
  click(w, 303);
  auto s = sent();
  EXPECT_EQ(tags(s), (Tags{{kPtz, 0, 1}, {kPtz, 4, 1}, {kPtz, 2, 2}}));
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[2].body, (std::vector<uint8_t>{1, 0, 1, 0x33, 1, 2, 0, 0x77, 16, 5, 0xAA, 0xBB}))
      << "bytes 3, 7, 10 and 11 as received";
  reply(w, kPtz, 1, 0, 0, {}), reply(w, kPtz, 1, 4, 0, {}), reply(w, kPtz, 2, 2, 0, {});
  take_box();
  // "ALL": the seven others with param 1, the shown one last with param 2.
  choose(w, 279, 0);
  click(w, 303);
  EXPECT_EQ(tags(sent()), (Tags{{kPtz, 0, 1}, {kPtz, 1, 1}, {kPtz, 3, 1}, {kPtz, 4, 1}, {kPtz, 5, 1}, {kPtz, 6, 1},
                                {kPtz, 7, 1}, {kPtz, 2, 2}}));
}

// ---- ALARMSET ----

TEST_F(RecsetTest, AlarmSetupMasksHoldAndOrder) {
  HWND w = alarmset_create(owner_);
  ASSERT_TRUE(w);
  EXPECT_EQ(tags(sent()), (Tags{{kAlarmIn, 0, 0}, {kAlarmSched, 0, 0}}));
  choose(w, 368, 2);
  EXPECT_EQ(tags(sent()), (Tags{{kAlarmIn, 1, 0}, {kAlarmSched, 1, 0}}));
  // Input 1's replies, superseded, come first and are read away.
  reply(w, kAlarmIn, 0, 0, 0, std::vector<uint8_t>(12, 0xEE));
  reply(w, kAlarmSched, 0, 0, 0, std::vector<uint8_t>(kWeekBytes, 0xEE));
  // Recording mask with bits beyond the eight toggles, outputs with bits beyond the two.
  const std::vector<uint8_t> rec{1, 10, 0, 0x5C, 0x04, 0x01, 0, 0x80, 0x0C, 0, 0, 0x40};
  const std::vector<uint8_t> week = marked_week();
  reply(w, kAlarmIn, 0, 1, 0, rec);
  reply(w, kAlarmSched, 0, 1, 0, week);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 378), BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(get_plan(w, 394), plan(1, 10));
  struct Row {
    const char* typed;
    uint8_t stored;
  } holds[] = {{"3", 5}, {"300", 255}, {"60", 60}};
  for (const Row& h : holds) {
    SCOPED_TRACE(h.typed);
    // Recording channel 3 off, 1 and 4 on; output 1 on.
    check(w, 378, 0), check(w, 376, 1), check(w, 379, 1), check(w, 385, 1);
    check(w, 400, 1), check(w, 403, 1);
    SetWindowText(GetDlgItem(w, 372), h.typed);
    click(w, 408);
    auto s = sent();
    EXPECT_EQ(tags(s), (Tags{{kAlarmIn, 0, 1}, {kAlarmSched, 0, 1}, {kAlarmIn, 3, 1}, {kAlarmSched, 3, 1},
                             {kAlarmIn, 1, 1}, {kAlarmSched, 1, 2}}));
    ASSERT_EQ(s.size(), 6u);
    EXPECT_EQ(s[4].body, (std::vector<uint8_t>{1, h.stored, 0, 0x5C, 0x09, 0x01, 0, 0x80, 0x0D, 0, 0, 0x40}))
        << "only the toggled bits change; byte 3 as received";
    EXPECT_EQ(s[5].body, week) << "ranges 3 and 4 and the eighth bytes as received";
    reply(w, kAlarmIn, 1, 0, 0, {}), reply(w, kAlarmSched, 1, 0, 0, {}), reply(w, kAlarmIn, 1, 3, 0, {});
    reply(w, kAlarmSched, 1, 3, 0, {}), reply(w, kAlarmIn, 1, 1, 0, {});
    reply(w, kAlarmSched, 2, 1, 0x40001, {});
    EXPECT_NE(take_box().find(cur_lang_desc->messages[91]), std::string::npos);
  }
}

// ---- MOTIONDCT ----

std::vector<uint8_t> area_bytes(const std::vector<uint32_t>& rows) {
  std::vector<uint8_t> b(64);
  for (size_t r = 0; r < 16 && r < rows.size(); ++r) proto::put_le32(&b[4 * r], rows[r]);
  return b;
}

TEST_F(RecsetTest, MotionSetupGetsKindsAndSaveOrder) {
  HWND w = motiondct_create(owner_);
  ASSERT_TRUE(w);
  pump();
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 454);
  EXPECT_EQ(tags(sent()), (Tags{{kMotion, 0, 0}, {kMotionSched, 0, 0}, {kArea, 0, 0}}));
  EXPECT_EQ(SendMessage(GetDlgItem(w, 434), CB_GETCURSEL, 0, 0), -1) << "no sensitivity before the record";
  const std::vector<uint8_t> rec{0x11, 10, 1, 2, 0x01, 0, 0, 0x40, 0x01, 0, 0x20, 0};
  const std::vector<uint8_t> week = marked_week();
  reply(w, kMotion, 0, 0, 0, rec);
  reply(w, kMotionSched, 0, 0, 0, week);
  // The area not there yet: SETUP and SAVE do nothing.
  click(w, 415);
  EXPECT_FALSE(regionset_window());
  click(w, 454);
  EXPECT_TRUE(sent().empty());
  reply(w, kArea, 0, 0, 0, area_bytes({0xFFC00001u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80000000u}));
  EXPECT_EQ(SendMessage(GetDlgItem(w, 434), CB_GETCURSEL, 0, 0), 2);
  // Video loss: its two gets only, SETUP disabled; the area stays loaded.
  choose(w, 413, 1);
  EXPECT_EQ(tags(sent()), (Tags{{kLoss, 0, 0}, {kLossSched, 0, 0}}));
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(w, 415)));
  reply(w, kLoss, 0, 0, 0, rec);
  reply(w, kLossSched, 0, 0, 0, week);
  // "ALL": the record and the week to every channel, the area of the shown one last.
  choose(w, 411, 0);
  SetWindowText(GetDlgItem(w, 417), "2");
  check(w, 422, 1);
  click(w, 454);
  auto s = sent();
  ASSERT_EQ(s.size(), 17u);
  for (int c = 0; c < 8; ++c)
    EXPECT_EQ(tags({s[size_t(2 * c)], s[size_t(2 * c + 1)]}), (Tags{{kLoss, uint16_t(c), 1}, {kLossSched, uint16_t(c), 1}}));
  EXPECT_EQ(tags({s[16]}), (Tags{{kArea, 0, 2}}));
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{0x11, 5, 0, 2, 0x05, 0, 0, 0x40, 0x01, 0, 0x20, 0}))
      << "hold 2 stored as 5, byte 2 written 0, only the toggled mask bits changed";
  EXPECT_EQ(s[1].body, week);
  EXPECT_EQ(s[16].body, area_bytes({0xFFC00001u, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80000000u}))
      << "bits 22-31 as received";
  for (int i = 0; i < 16; ++i) reply(w, i % 2 ? kLossSched : kLoss, 1, uint16_t(i / 2), 0, {});
  reply(w, kArea, 2, 0, 0, {});
  EXPECT_NE(take_box().find(cur_lang_desc->messages[90]), std::string::npos);
  // Another channel: all three gets, Monday again.
  choose(w, 432, 4);
  choose(w, 411, 3);
  EXPECT_EQ(tags(sent()), (Tags{{kLoss, 2, 0}, {kLossSched, 2, 0}, {kArea, 2, 0}}));
  EXPECT_EQ(SendMessage(GetDlgItem(w, 432), CB_GETCURSEL, 0, 0), 1);
  // A reply of another alarm kind is read away here, not left to the main window.
  proto::net_cmd_head_t h;
  h.cmdTag = 0x40007;
  LinkBody lb{std::span<const uint8_t>()};
  EXPECT_EQ(SendMessage(w, WM_CMD_MSG, WPARAM(&lb), LPARAM(&h)), 0);
  h.cmdTag = 0x40006;
  EXPECT_EQ(SendMessage(w, WM_CMD_MSG, WPARAM(&lb), LPARAM(&h)), -1);
}

// ---- REGIONSET ----

class RegionTest : public RecsetTest {
 protected:
  void SetUp() override {
    RecsetTest::SetUp();
    canvas_ = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 720, 576}, nullptr);
    pump();
    dc_ = GetDC(canvas_);
    r_.rows = rows_;
    r_.g = region_geometry(720, 576, ScreenKind::Pal);
  }
  void TearDown() override {
    ReleaseDC(canvas_, dc_);
    RecsetTest::TearDown();
  }
  // The client point in the middle of cell (c, r).
  int cx(int c) { return r_.g.mx + c * r_.g.cw + r_.g.cw / 2; }
  int cy(int r) { return r_.g.my + r * r_.g.ch + r_.g.ch / 2; }
  std::vector<uint8_t> screen() {
    std::vector<uint8_t> out;
    for (int y = 0; y < 576; ++y)
      for (int x = 0; x < 720; ++x) out.push_back(px(x, y));
    return out;
  }
  // The colour cell (c, r) shows in its middle.
  uint8_t look(int c, int r) { return px(cx(c), cy(r)); }
  uint32_t rows_[16] = {};
  region_t r_;
  HWND canvas_ = nullptr;
  HDC dc_ = nullptr;
};

TEST_F(RegionTest, GeometryByScreenKind) {
  struct Row {
    int w, h;
    ScreenKind kind;
    int mx, my, cw, ch;
  } rows[] = {{720, 576, ScreenKind::Pal, 8, 0, 32, 36}, {720, 480, ScreenKind::Ntsc, 8, 0, 32, 30},
              {800, 600, ScreenKind::Vga800, 4, 4, 36, 37}, {1024, 768, ScreenKind::Vga1024, 6, 0, 46, 48}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.w);
    const region_geom_t g = region_geometry(r.w, r.h, r.kind);
    EXPECT_EQ((std::tuple{g.mx, g.my, g.cw, g.ch}), (std::tuple{r.mx, r.my, r.cw, r.ch}));
    const RECT first = region_cell_rect(g, 0, 0), last = region_cell_rect(g, 21, 15);
    EXPECT_EQ((std::tuple{first.left, first.top, last.right, last.bottom}), (std::tuple{0, 0, r.w, r.h}));
  }
}

TEST_F(RegionTest, DragsPreviewAndCommitOnRelease) {
  struct Step {
    int c, r;  // the pointer's cell (-1: beyond the grid's far edge)
  };
  struct Row {
    const char* what;
    int button;
    int c0, r0;
    std::vector<Step> moves;
    int pc0, pr0, pc1, pr1;  // previewed rectangle before the release (pc1 < pc0: none)
  } rows[] = {
      {"a left drag right and down", 1, 2, 3, {{4, 4}, {5, 6}}, 2, 3, 5, 6},
      {"shrinking again", 1, 2, 3, {{6, 7}, {3, 3}}, 2, 3, 3, 3},
      {"towards the upper left and back: nothing while left of the start", 1, 5, 5, {{3, 2}}, 5, 5, 4, 4},
      {"above the start", 1, 5, 5, {{7, 4}}, 5, 5, 4, 4},
      {"back right of the start", 1, 5, 5, {{3, 2}, {6, 5}}, 5, 5, 6, 5},
      {"beyond the grid: clamped to its edge", 1, 20, 14, {{-1, -1}}, 20, 14, 21, 15},
      {"a right drag clears", 2, 0, 0, {{3, 1}}, 0, 0, 3, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Every other row marked, so that both aims differ from some cells.
    for (int r = 0; r < 16; ++r) rows_[r] = (r % 2 ? 0x3FFFFFu : 0) | 0xFFC00000u;
    uint32_t before[16];
    std::copy(rows_, rows_ + 16, before);
    region_paint(r_, dc_);
    const uint8_t marked_px = look(1, 1), clear_px = look(1, 0);
    region_down(r_, dc_, row.button, cx(row.c0), cy(row.r0));
    for (const Step& m : row.moves)
      region_move(r_, dc_, m.c < 0 ? 4000 : cx(m.c), m.r < 0 ? 4000 : cy(m.r));
    EXPECT_TRUE(std::equal(rows_, rows_ + 16, before)) << "nothing stored before the release";
    const bool aim = row.button == 1;
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 22; ++c) {
        const bool in = c >= row.pc0 && c <= row.pc1 && r >= row.pr0 && r <= row.pr1;
        const bool shown = in ? aim : ((before[r] >> c) & 1);
        EXPECT_EQ(look(c, r), shown ? marked_px : clear_px) << c << "," << r;
      }
    region_up(r_, dc_, row.button);
    EXPECT_EQ(r_.drag, 0);
    for (int r = 0; r < 16; ++r) {
      uint32_t want = before[r];
      for (int c = row.pc0; c <= row.pc1; ++c)
        if (r >= row.pr0 && r <= row.pr1) want = aim ? (want | 1u << c) : (want & ~(1u << c));
      EXPECT_EQ(rows_[r], want) << "row " << r;
    }
  }
  // A press outside the grid (left of its first line is still column 0;
  // below its last row is not in it) starts nothing.
  region_down(r_, dc_, 1, 8, 576 * 2);
  EXPECT_EQ(r_.drag, 0);
  // A right button during a marking drag changes nothing.
  region_down(r_, dc_, 1, cx(0), cy(0));
  region_down(r_, dc_, 2, cx(3), cy(3));
  region_up(r_, dc_, 2);
  EXPECT_EQ(r_.drag, 1);
  region_up(r_, dc_, 1);
}

TEST_F(RegionTest, PaintShowsThePixelsOfPaintingCellByCell) {
  // 177 scattered cells (more than half marked).
  uint32_t scattered[16] = {};
  int n = 0;
  for (int i = 0; i < 352 && n < 177; i += 1 + (i % 3 == 0)) {
    scattered[i / 22] |= 1u << (i % 22);
    ++n;
  }
  for (int i = 351; n < 177; --i)
    if (!(scattered[i / 22] >> (i % 22) & 1)) scattered[i / 22] |= 1u << (i % 22), ++n;
  uint32_t block[16], checker[16], rows[16], none[16] = {}, all[16], column[16];
  for (int r = 0; r < 16; ++r) {
    block[r] = 0x7FFu;
    checker[r] = r % 2 ? 0x155555u : 0x2AAAAAu;
    rows[r] = (r % 3 ? 0x3FFFFFu : 0) | 0xFFC00000u;  // bits 22-31 are not cells
    all[r] = 0x3FFFFFu;
    column[r] = 1u << 21;
  }
  struct Row {
    const char* what;
    const uint32_t* cells;
    ScreenKind geometry;
    int cur_c, cur_r;
    bool covered;  // a window over part of the grid: the paint is clipped to several rectangles
  } cases[] = {
      {"177 scattered", scattered, ScreenKind::Pal, 7, 9, false},
      {"left half", block, ScreenKind::Pal, 0, 0, false},
      {"checker", checker, ScreenKind::Pal, 21, 15, false},
      {"rows of three, high bits set", rows, ScreenKind::Pal, 3, 2, false},
      {"none, top margin", none, ScreenKind::Vga800, 0, 15, false},
      {"all", all, ScreenKind::Pal, 21, 0, false},
      {"the last column, covered", column, ScreenKind::Pal, 20, 14, true},
      {"checker, covered, top margin", checker, ScreenKind::Vga800, 5, 5, true},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.what);
    HWND cover =
        row.covered ? winsys::test::make_window("TESTWIN", WS_VISIBLE, {150, 100, 400, 300}, nullptr, 2) : nullptr;
    pump();
    std::copy(row.cells, row.cells + 16, rows_);
    r_.g = region_geometry(720, 576, row.geometry);
    r_.cur_c = row.cur_c, r_.cur_r = row.cur_r;
    // Everything in a colour the grid never has, so that a pixel left
    // undrawn (or drawn under the cover) shows.
    HDC screen_dc = GetDC(nullptr);
    const RECT everything{0, 0, 720, 576};
    const auto wipe = [&] { FillRect(screen_dc, &everything, GetStockObject(3)); };
    // The picture as painted cell by cell: transparent background, grid
    // lines, each marked cell, the cursor frame.
    const auto fill = [&](int l, int t, int rr, int b, int brush) {
      RECT rc{l, t, rr, b};
      FillRect(dc_, &rc, GetStockObject(brush));
    };
    const region_geom_t& g = r_.g;
    wipe();
    fill(0, 0, 720, 576, 12);
    for (int k = 1; k < 22; ++k) fill(g.mx + k * g.cw, 0, g.mx + k * g.cw + 2, 576, 0);
    for (int k = 1; k < 16; ++k) fill(0, g.my + k * g.ch, 720, g.my + k * g.ch + 2, 0);
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 22; ++c)
        if (region_marked(r_, c, r)) {
          const RECT rc = region_cell_rect(g, c, r);
          FillRect(dc_, &rc, GetStockObject(8));
        }
    const int x0 = g.mx + row.cur_c * g.cw, y0 = g.my + row.cur_r * g.ch, x1 = x0 + g.cw + 2, y1 = y0 + g.ch + 2;
    fill(x0, y0, x1, y0 + 2, 6), fill(x0, y1 - 2, x1, y1, 6), fill(x0, y0, x0 + 2, y1, 6), fill(x1 - 2, y0, x1, y1, 6);
    const auto reference = screen();
    if (row.covered) {
      EXPECT_EQ(px(200, 150), 1) << "the cover is left as the wipe made it";
    }
    wipe();
    region_paint(r_, dc_);
    EXPECT_EQ(screen(), reference);
    ReleaseDC(nullptr, screen_dc);
    if (cover) DestroyWindow(cover);
  }
}

TEST_F(RegionTest, TheCursorLeavesNothingWhereItWas) {
  // The cursor's frame lies on grid lines inside the grid and partly inside
  // the cells of the outer columns and rows, which reach the screen's edge
  // (the top of row 0 on every screen, the left of column 0 past the left
  // margin, the right and the bottom where a margin leaves room). Wherever
  // it went, the screen ends as a paint with the cursor where it stopped.
  uint32_t checker[16];
  for (int r = 0; r < 16; ++r) checker[r] = r % 2 ? 0x155555u : 0x2AAAAAu;
  region_geom_t inset = region_geometry(720, 576, ScreenKind::Vga800);
  inset.ch = 35;  // the last row's frame inside its cell, as at 800 x 600
  std::vector<int> round;  // along row 0, down column 21, back along row 15, up column 0
  for (int i = 0; i < 21; ++i) round.push_back(39);
  for (int i = 0; i < 15; ++i) round.push_back(40);
  for (int i = 0; i < 21; ++i) round.push_back(37);
  for (int i = 0; i < 15; ++i) round.push_back(38);
  struct Row {
    const char* what;
    region_geom_t g;
    const uint32_t* cells;
    std::vector<int> keys;
    bool drag;  // a marking drag over cells (0, 0)-(3, 3) held while the keys move the cursor
  } cases[] = {
      {"TV, empty, round the edge", region_geometry(720, 576, ScreenKind::Pal), nullptr, round, false},
      {"margins, checker, round the edge", inset, checker, round, false},
      {"TV, checker, Enter on edge cells", region_geometry(720, 576, ScreenKind::Pal), checker,
       {13, 39, 13, 40, 37, 13, 38}, false},
      {"TV, empty, over a previewed drag", region_geometry(720, 576, ScreenKind::Pal), nullptr, {39, 40, 39, 40}, true},
  };
  for (const Row& row : cases) {
    SCOPED_TRACE(row.what);
    for (int r = 0; r < 16; ++r) rows_[r] = row.cells ? row.cells[r] : 0;
    r_.g = row.g;
    r_.cur_c = r_.cur_r = 0;
    r_.drag = 0;
    region_paint(r_, dc_);
    if (row.drag) {
      region_down(r_, dc_, 1, cx(0), cy(0));
      region_move(r_, dc_, cx(3), cy(3));
    }
    for (int key : row.keys) region_key(r_, dc_, key);
    if (row.drag) region_up(r_, dc_, 1);
    const auto shown = screen();
    region_paint(r_, dc_);
    const auto painted = screen();
    int differ = 0, first = -1;
    for (size_t i = 0; i < painted.size(); ++i)
      if (shown[i] != painted[i] && differ++ == 0) first = int(i);
    EXPECT_EQ(differ, 0) << "first at (" << first % 720 << ", " << first / 720 << ")";
  }
}

TEST_F(RegionTest, EditorKeysStayInsideTheGridAndEnterTogglesOneBit) {
  rows_[0] = 0xFFC00000u;
  HWND w = regionset_create(owner_, 2, rows_);
  ASSERT_TRUE(w);
  pump();
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 456);
  EXPECT_FALSE(IsWindowEnabled(owner_));
  struct Row {
    int key, c, r;
  } moves[] = {{37, 0, 0}, {38, 0, 0}, {39, 1, 0}, {40, 1, 1}, {37, 0, 1}};
  for (const Row& m : moves) {
    SendMessage(w, WM_KEYDOWN, WPARAM(m.key), 0);
    EXPECT_NE(regionset_json().find("\"cursor\":[" + std::to_string(m.c) + "," + std::to_string(m.r) + "]"),
              std::string::npos)
        << m.key;
  }
  for (int i = 0; i < 30; ++i) SendMessage(w, WM_KEYDOWN, 39, 0), SendMessage(w, WM_KEYDOWN, 40, 0);
  EXPECT_NE(regionset_json().find("\"cursor\":[21,15]"), std::string::npos);
  SendMessage(w, WM_KEYDOWN, 13, 0);
  EXPECT_EQ(rows_[15], 1u << 21);
  SendMessage(w, WM_KEYDOWN, 13, 0);
  EXPECT_EQ(rows_[15], 0u);
  EXPECT_EQ(rows_[0], 0xFFC00000u);
  // The close button ends it and gives the opener back.
  SendMessage(w, WM_COMMAND, MAKEWPARAM(456, BN_CLICKED), 0);
  pump();
  EXPECT_FALSE(regionset_window());
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

}  // namespace
