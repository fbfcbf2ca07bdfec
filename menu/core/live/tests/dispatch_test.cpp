// The command dispatch, the clock, the auto-sequence and the held keys on
// the window system's test devices, with headers written by the test on
// the recorder's end of the link: icons, the indicator, kept copies and
// their checks, restore after a restart, notices, the clock formats, the
// held keys' timing and the watch over an output switch.
#include "menu/core/live/tests/live_fixture.h"

#include <ctime>

#include "base/clock.h"
#include "menu/core/input/keymap.h"
#include "menu/core/screen/osdfb.h"
#include "protocol/alarm_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/rec_cmd.h"

namespace {

class DispatchTest : public LiveTest {
 protected:
  void SetUp() override {
    LiveTest::SetUp();
    key_f2_flag = key_f2_seconds = key_power_flag = 0;
    menu_lang = kLangEnglish;
    screen_hooks().msgbox_create = [](HWND owner, int tag, const char* text, uint32_t flags, const char* caption) {
      g_calls.push_back("box " + std::to_string(owner != nullptr) + " " + std::to_string(tag) + " " +
                        (caption ? std::string("[") + caption + "] " : std::string()) + text + " " +
                        std::to_string(flags));
    };
    screen_hooks().logownd_create = [](const char* text) { g_calls.push_back(std::string("notice ") + text); };
    screen_hooks().dlg_set_busy = [](HWND, int busy) { g_calls.push_back("busy " + std::to_string(busy)); };
    screen_hooks().alarminfo_add = [](int ch) { g_calls.push_back("alarm add " + std::to_string(ch)); };
    screen_hooks().alarminfo_remove = [](int ch) { g_calls.push_back("alarm remove " + std::to_string(ch)); };
  }
  void TearDown() override {
    clk::configure(std::time(nullptr), 1.0);
    LiveTest::TearDown();
  }
  // The playback window takes the monitor as it does (the mode switch to
  // playback in split `first`, then `split` and `page`); what it sent is
  // read away. The record as the window leaves it.
  proto::wm_cmd_t playback_window(uint32_t first, uint32_t split, uint32_t page) {
    proto::wm_cmd_t play;
    play.command = proto::WM_MODE_SWITCH;
    play.p[1] = first;
    multiwin_send(play);
    play.command = proto::WM_SWITCH_WIN;
    play.p[0] = split;
    play.p[1] = page;
    multiwin_send(play);
    sent();
    return play;
  }
  // One message from the recorder, as the link carries it.
  void push(uint32_t tag, uint16_t op, uint16_t channel, std::vector<uint8_t> body = {}, uint32_t ret = 0,
            int cbsize = -1, uint32_t param = 0) {
    std::vector<uint8_t> m(20);
    proto::put_le32(&m[0], tag);
    proto::put_le32(&m[4], param);
    proto::put_le16(&m[8], op);
    proto::put_le16(&m[10], channel);
    proto::put_le32(&m[12], ret);
    proto::put_le32(&m[16], cbsize < 0 ? uint32_t(body.size()) : uint32_t(cbsize));
    m.insert(m.end(), body.begin(), body.end());
    ASSERT_TRUE(net::send_whole(peer_.get(), m.data(), m.size()));
    pump();
  }
  // The clock's timer at system second `s` (each call a new second).
  void tick_at(int64_t s) {
    clk::configure(s, 0.001);  // the second lasts while the test looks
    clock_timer_proc(main_wnd, WM_TIMER, 0, 0);
    pump();
  }
  void seconds(int n) {
    for (int i = 0; i < n; ++i) tick_at(++now_);
  }
  LRESULT image_of(int id) { return SendMessage(GetDlgItem(main_wnd, id), STM_GETIMAGE, 0, 0); }
  static LRESULT img(LiveImage i) { return reinterpret_cast<LRESULT>(live_image(i)); }
  // The indicator's middle pixel against the image's.
  bool indicator_is(LiveImage which) {
    const GdImage* im = live_image(which);
    const live_rect_t& r = live_cur_table().clock_ind[1];
    return px(r.x + 12, r.y + 8) == im->imagebits[8 * im->pitch + 12];
  }
  std::vector<uint8_t> record(const char* user, uint8_t kind, uint8_t split, uint8_t page, uint16_t audio) {
    switch_info_t s;
    std::memset(s.user, 0, 8);
    std::memcpy(s.user, user, std::min<size_t>(std::strlen(user), 8));
    std::memcpy(s.password, "pw", 2);
    s.kind = kind, s.split = split, s.page = page, s.audio_mask = audio;
    std::vector<uint8_t> b(switch_info_t::kSize);
    switch_info_encode(s, b.data());
    return b;
  }
  std::vector<uint32_t> tags(const std::vector<Sent>& s) {
    std::vector<uint32_t> out;
    for (const Sent& m : s) out.push_back(m.tag);
    return out;
  }
  int64_t now_ = 1236265449;  // 2009-03-05 15:04:09 UTC, a Thursday
};

class DispatchLogoTest : public DispatchTest {
 protected:
  DispatchLogoTest() { with_logos_ = true; }
};

// ---- The clock formats ---------------------------------------------------------------------------------

TEST(ClockFormats, SixFormatsWithEachSeparator) {
  struct tm t {};
  t.tm_year = 109, t.tm_mon = 2, t.tm_mday = 5, t.tm_hour = 15, t.tm_min = 4, t.tm_sec = 9, t.tm_wday = 4;
  cur_lang_desc = lang_descriptor(kLangEnglish, 1);
  const struct {
    clock_fmt_t fmt;
    char sep;
    int hour;
    const char* text;
  } rows[] = {
      {clock_fmt_ymd, '.', 15, "2009.03.05 15:04:09 THU"},
      {clock_fmt_mdy, '-', 15, "03-05-2009 15:04:09 THU"},
      {clock_fmt_dmy, '/', 15, "05/03/2009 15:04:09 THU"},
      {clock_fmt_ymd_ampm, '-', 15, "2009-03-05 03:04:09 PM THU"},
      {clock_fmt_mdy_ampm, '.', 0, "03.05.2009 12:04:09 AM THU"},
      {clock_fmt_dmy_ampm, '/', 12, "05/03/2009 12:04:09 PM THU"},
      {clock_fmt_dmy_ampm, '/', 11, "05/03/2009 11:04:09 AM THU"},
      {clock_fmt_ymd, '-', 0, "2009-03-05 00:04:09 THU"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    view.date_sep = r.sep;
    t.tm_hour = r.hour;
    char out[40];
    EXPECT_EQ(r.fmt(t, out, sizeof out), int(std::strlen(r.text)));
    EXPECT_STREQ(out, r.text);
  }
  // Bounded: a short buffer holds what fits and its NUL.
  char small[8];
  EXPECT_EQ(clock_fmt_ymd(t, small, sizeof small), 7);
  EXPECT_STREQ(small, "2009-03");
  view = menu_view_t{};
}

TEST_F(DispatchTest, SystemParametersChooseTheClockAndStyles) {
  struct Row {
    std::vector<uint8_t> param;
    const char* text;  // the clock at 2009-03-05 15:04:09
    int date_style, time_style, lines;
  } rows[] = {
      {{0, 1, 0, 1, 0, 0, 0, 0}, "2009.03.05 15:04:09 THU", 0x21, 2, 560},
      {{1, 2, 1, 1, 0, 1, 0, 0}, "03/05/2009 03:04:09 PM THU", 0x42, 1, 460},
      {{2, 0, 0, 1, 0, 0, 0, 0}, "05-03-2009 15:04:09 THU", 0x14, 2, 560},
      // An order and a separator out of range keep the format and separator.
      {{7, 9, 0, 1, 0, 0, 0, 0}, "05-03-2009 15:04:09 THU", 0x11, 2, 560},
  };
  setenv("TZ", "UTC", 1);
  tzset();
  tick_at(now_);  // the clock has run
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    push(proto::MAIN_NOTIFY_SYS_PARAM, 4, 0, r.param);
    EXPECT_EQ(std::string(clock_state.text), r.text);
    char text[40];
    GetWindowText(clock_static, text, sizeof text);
    EXPECT_STREQ(text, r.text);
    EXPECT_EQ((std::vector<int>{view.date_style, view.time_style, osd_video_lines}),
              (std::vector<int>{r.date_style, r.time_style, r.lines}));
  }
  // A short body, a long one, and a refusal change nothing.
  const std::vector<uint8_t> kept(sys_param, sys_param + 8);
  push(proto::MAIN_NOTIFY_SYS_PARAM, 4, 0, {1, 1, 1, 1});
  push(proto::MAIN_NOTIFY_SYS_PARAM, 4, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1});
  push(proto::MAIN_NOTIFY_SYS_PARAM, 4, 0, {1, 1, 1, 1, 1, 1, 1, 1}, 0x10001);
  EXPECT_EQ(std::vector<uint8_t>(sys_param, sys_param + 8), kept);
  // The language is taken only from the first one: a later code differs and
  // nothing changes.
  EXPECT_EQ(view.lang_confirmed, 1);
  const int lang = menu_lang;
  push(proto::MAIN_NOTIFY_SYS_PARAM, 4, 0, {0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(menu_lang, lang);
  EXPECT_EQ(cur_lang_desc, lang_descriptor(kLangEnglish, pal_vga_flag));
}

// ---- Icons, logo and indicator ----------------------------------------------------------------------------

TEST_F(DispatchLogoTest, VideoLossIconAndLogoOnAndOff) {
  push(proto::COMMUNI_CMD_ALARM_VIDEOLOSS, 4, 2);
  EXPECT_EQ(image_of(kAlarmIconId + 2), img(IMG_VIDEOLOSS));
  EXPECT_EQ(px(765, 109), 3);  // the no-signal logo centred in cell 2
  EXPECT_EQ(px(764, 109), 8);
  // Motion beside it keeps the video-loss icon; off shows motion's.
  push(proto::COMMUNI_CMD_ALARM_MOTION, 4, 2);
  EXPECT_EQ(image_of(kAlarmIconId + 2), img(IMG_VIDEOLOSS));
  push(proto::COMMUNI_CMD_ALARM_VIDEOLOSS, 8, 2);
  EXPECT_EQ(image_of(kAlarmIconId + 2), img(IMG_MOTION));
  EXPECT_EQ(px(765, 109), 8);
  push(proto::COMMUNI_CMD_ALARM_MOTION, 8, 2);
  EXPECT_EQ(image_of(kAlarmIconId + 2), 0);
  // Recording: its own icon; a second on is nothing new.
  push(proto::COMMUNI_CMD_RECORDING, 4, 5);
  push(proto::COMMUNI_CMD_RECORDING, 4, 5);
  EXPECT_EQ(image_of(kRecIconId + 5), img(IMG_RECORDING));
  EXPECT_EQ(chn_overlay_flags[5] & CHN_RECORDING, CHN_RECORDING);
  push(proto::COMMUNI_CMD_RECORDING, 8, 5);
  EXPECT_EQ(image_of(kRecIconId + 5), 0);
  // A hidden channel keeps the flag without an image.
  live_hide_channel(6, 1);
  push(proto::COMMUNI_CMD_ALARM_COVER, 4, 6);
  EXPECT_EQ(chn_overlay_flags[6] & CHN_COVER, CHN_COVER);
  EXPECT_EQ(image_of(kAlarmIconId + 6), 0);
}

// A paint waiting elsewhere in the live window when the video loss comes (a
// busy menu takes its messages before its paints) does not clip the logo
// away.
TEST_F(DispatchLogoTest, TheLogoIsDrawnWhileAnotherPaintWaits) {
  const RECT elsewhere{10, 300, 20, 310};
  InvalidateRect(main_wnd, &elsewhere, FALSE);
  push(proto::COMMUNI_CMD_ALARM_VIDEOLOSS, 4, 2);
  EXPECT_EQ(px(765, 109), 3);
}

TEST_F(DispatchTest, AlarmInputsAndScreenOutputsOnTheIndicator) {
  push(proto::COMMUNI_CMD_ALARM_IN, 4, 1);
  push(proto::COMMUNI_CMD_ALARM_IN, 4, 2);
  push(proto::COMMUNI_CMD_ALARM_IN, 4, 2);  // already in: nothing
  push(proto::COMMUNI_CMD_SCREEN_OUTPUT, 4, 0);
  push(proto::COMMUNI_CMD_ALARM_IN, 8, 1);
  EXPECT_TRUE(indicator_is(IMG_IND_ALARM));
  push(proto::COMMUNI_CMD_ALARM_IN, 8, 2);
  EXPECT_TRUE(indicator_is(IMG_IND_OUTPUT));
  push(proto::COMMUNI_CMD_SCREEN_OUTPUT, 8, 0);
  EXPECT_TRUE(indicator_is(IMG_IND_IDLE));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"alarm add 1", "alarm add 2", "alarm remove 1", "alarm remove 2"}));
  // With no alarm input the output's image shows at once.
  push(proto::COMMUNI_CMD_SCREEN_OUTPUT, 4, 3);
  EXPECT_TRUE(indicator_is(IMG_IND_OUTPUT));
  // Clearing every alarm input asks the recorder, channel by channel.
  push(proto::COMMUNI_CMD_ALARM_IN, 4, 4);
  push(proto::COMMUNI_CMD_ALARM_IN, 4, 6);
  sent();
  EXPECT_EQ(alarm_clear_all(7), 7);
  std::vector<std::vector<int>> out;
  for (const Sent& s : sent()) out.push_back({int(s.tag), s.op, s.channel});
  EXPECT_EQ(out, (std::vector<std::vector<int>>{{0x40001, 8, 4}, {0x40001, 8, 6}}));
}

// ---- Kept copies ---------------------------------------------------------------------------------------------

TEST_F(DispatchTest, CentredDisplayByteMovesTheOverlaysOnly) {
  set_view(3, 0, 0);
  std::vector<uint8_t> disp(20, 0);
  disp[17] = 1;
  RECT before, after;
  GetWindowRect(GetDlgItem(main_wnd, kRecIconId + 0), &before);
  push(proto::MAIN_NOTIFY_LOCAL_DISPLAY, 4, 0, disp);
  EXPECT_EQ(live_alternate(), 1);
  GetWindowRect(GetDlgItem(main_wnd, kRecIconId + 0), &after);
  const live_cell_t& c = live_layout_table(ScreenKind::Vga1024, 1).nine[0];
  EXPECT_EQ((std::vector<int>{after.left, after.top}), (std::vector<int>{c.rec.x, c.rec.y}));
  EXPECT_NE(before.left, after.left);
  // The only command: the split of live_set_split, unchanged.
  EXPECT_EQ(multiwin(), (std::vector<std::vector<uint32_t>>{{2, 3, 0}}));
  // The same settings again: nothing moves, nothing is sent.
  push(proto::MAIN_NOTIFY_LOCAL_DISPLAY, 4, 0, disp);
  EXPECT_TRUE(sent().empty());
  // Eight windows: the overlays are placed without a command.
  set_view(2, 0, 0);
  disp[17] = 0;
  push(proto::MAIN_NOTIFY_LOCAL_DISPLAY, 4, 0, disp);
  EXPECT_EQ(live_alternate(), 0);
  EXPECT_TRUE(sent().empty());
  GetWindowRect(GetDlgItem(main_wnd, kRecIconId + 3), &after);
  const live_cell_t& e = live_layout_table(ScreenKind::Vga1024, 0).eight[3];
  EXPECT_EQ((std::vector<int>{after.left, after.top}), (std::vector<int>{e.rec.x, e.rec.y}));
}

TEST_F(DispatchTest, ShortBodiesChannelsAboveSevenAndTheOverlayMap) {
  // Rights: exactly 12 bytes.
  push(proto::COMMUNI_PUSH_LOCAL_RIGHTS, 4, 0, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0});
  EXPECT_EQ((std::vector<uint32_t>{cur_rights[0], cur_rights[1], cur_rights[2]}), (std::vector<uint32_t>{1, 2, 3}));
  push(proto::COMMUNI_PUSH_LOCAL_RIGHTS, 4, 0, {9, 9, 9, 9, 9, 9, 9, 9});
  EXPECT_EQ(cur_rights[0], 1u);
  // Channel names: exactly 128 bytes, else kept as they were.
  std::vector<uint8_t> names(128, 0);
  std::memcpy(&names[16 * 3], "GATE", 4);
  push(proto::MAIN_NOTIFY_CHN_NAMES, 4, 0, names);
  char text[20];
  GetWindowText(GetDlgItem(main_wnd, kTitleId + 3), text, sizeof text);
  EXPECT_STREQ(text, "GATE");
  names[16 * 3] = 'X';
  names.resize(100);
  push(proto::MAIN_NOTIFY_CHN_NAMES, 4, 0, names);
  EXPECT_EQ(std::string(chn_names[3], 4), "GATE");
  // A channel above 7: refused, its body read away; the next message is
  // taken whole.
  push(proto::COMMUNI_CMD_RECORDING, 4, 9, {1, 2, 3, 4, 5});
  push(proto::AVCODEC_NOTIFY_REC_OSD, 4, 12, std::vector<uint8_t>(36, 1));
  push(proto::COMMUNI_CMD_RECORDING, 4, 7);
  EXPECT_EQ(image_of(kRecIconId + 7), img(IMG_RECORDING));
  EXPECT_EQ(osd_known_mask, 0u);
  // An overlay record of 20 bytes: not known.
  push(proto::AVCODEC_NOTIFY_REC_OSD, 4, 1, std::vector<uint8_t>(20, 1));
  EXPECT_EQ(osd_known_mask, 0u);
  std::vector<uint8_t> osd(36, 0);
  osd[32] = 1, osd[33] = 1;
  push(proto::AVCODEC_NOTIFY_REC_OSD, 4, 3, osd);
  EXPECT_EQ((std::vector<uint32_t>{osd_known_mask, osd_time_mask, osd_title_mask}),
            (std::vector<uint32_t>{8, 8, 8}));
  push(proto::AVCODEC_NOTIFY_REC_OSD, 8, 3);
  EXPECT_EQ((std::vector<uint32_t>{osd_known_mask, osd_time_mask, osd_title_mask}),
            (std::vector<uint32_t>{0, 0, 0}));
  // The overlay window map: the first eight of the sixteen words.
  std::vector<uint8_t> map(64, 0);
  for (int i = 0; i < 16; ++i) map[size_t(4 * i)] = uint8_t(i < 8 ? 7 - i : 99);
  push(proto::MAIN_NOTIFY_OSD_MAP, 4, 0, map);
  EXPECT_EQ(std::vector<int>(osd_win_dev, osd_win_dev + 8), (std::vector<int>{7, 6, 5, 4, 3, 2, 1, 0}));
  map[8] = 8;  // a window that does not exist: not taken
  push(proto::MAIN_NOTIFY_OSD_MAP, 4, 0, map);
  EXPECT_EQ(osd_win_dev[2], 5);
  for (int i = 0; i < 8; ++i) osd_win_dev[i] = i;
  // An unknown header with a body, whatever its return code: the link
  // stays in step.
  push(0x20099, 4, 0, {1, 2, 3}, 0x1234);
  push(proto::COMMUNI_CMD_RECORDING, 8, 7);
  EXPECT_EQ(image_of(kRecIconId + 7), 0);
}

TEST_F(DispatchTest, RestoreAfterARestart) {
  struct Row {
    const char* what;
    std::vector<uint8_t> body;
    std::vector<int> view;  // split, page, audio channel
    bool login;
  } rows[] = {
      {"kind 0: nothing", record("default", 0, 1, 1, 4), {3, 0, -1}, false},
      {"kind 3: refused", record("default", 3, 1, 1, 4), {3, 0, -1}, false},
      {"split 4: refused", record("default", 1, 4, 0, 0), {3, 0, -1}, false},
      {"page 2 of quad: refused", record("default", 1, 1, 2, 0), {3, 0, -1}, false},
      {"audio bit 8: refused", record("default", 1, 1, 1, 0x100), {3, 0, -1}, false},
      {"short: refused", std::vector<uint8_t>(23, 1), {3, 0, -1}, false},
      {"default: no login", record("default", 1, 1, 1, 0x14), {1, 1, 2}, false},
      {"admin logs in", record("admin", 1, 0, 6, 0), {0, 6, 2}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    push(proto::MAIN_CMD_SWITCH_INFO, 0x8002, 0, r.body);
    EXPECT_EQ((std::vector<int>{view.split_type, view.cur_page, view.audio_channel}), r.view);
    std::vector<Sent> out = sent();
    bool login = false;
    for (const Sent& s : out)
      if (s.tag == proto::COMMUNI_CMD_LOGIN) {
        login = true;
        EXPECT_EQ(s.op, 4);
        EXPECT_EQ(std::string(s.body.begin(), s.body.end()), std::string("admin\0\0\0pw\0\0\0\0\0\0", 16));
      }
    EXPECT_EQ(login, r.login);
    if (!r.login && r.view[0] == 3) {
      EXPECT_TRUE(out.empty());
    }
  }
  // Kind 2 opens the output window's way back.
  screen_hooks().outputwnd_confirm_resolution = [] { g_calls.push_back("confirm"); };
  g_calls.clear();
  push(proto::MAIN_CMD_SWITCH_INFO, 0x8002, 0, record("default", 2, 3, 0, 0));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mainmenu", "confirm"}));
  EXPECT_EQ(switch_watch_since(), 0);
  // The output window stores a pending change: watched from then on.
  save_switch_info(2);
  EXPECT_NE(switch_watch_since(), 0);
  EXPECT_EQ(switch_info_decode(sent().back().body.data()).kind, 2);
}

// ---- Notices ---------------------------------------------------------------------------------------------------

TEST_F(DispatchTest, NoticesAndBoxes) {
  struct Row {
    uint32_t tag;
    uint16_t op;
    uint32_t ret;
    std::vector<uint8_t> body;
    std::vector<std::string> calls;
  } rows[] = {
      {0x10004, 4, 0, {}, {}},  // not a reply: no notice
      {0x10004, 0x8004, 0, {}, {"notice REBOOTING SYSTEM"}},
      {0x1000B, 0x8004, 0, {}, {"notice TURNING OFF SYSTEM"}},
      {0x20023, 4, 0, {}, {}},
      {0x20023, 4, 0x1234, {}, {"box 0 0 SYSTEM ERROR : 0x1234. 4097"}},
      {0x20023, 4, 0x25732573, {}, {"box 0 0 SYSTEM ERROR : 0x25732573. 4097"}},
      {0x90028, 4, 0, {1, 0, 0, 0}, {"box 0 0 HARD DISK DRIVE ACCESS ERROR! 4097"}},
      {0x90017, 4, 0, {}, {"box 1 0 HARD DISK DRIVE NOT DETECTED! 4097"}},
      {0x90019, 4, 0, {}, {"box 1 177 PLEASE FORMAT HARD DISK DRIVE BEFORE RECORDING! 4104"}},
      {0x90022, 0x8004, 0x9000E, {}, {"box 0 0 BACKUP FAILURE,FILE CAN NOT BE WRITE! 4097"}},
      {0x90022, 0x8004, 0x9000F, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.tag) + " " + std::to_string(r.ret));
    g_calls.clear();
    push(r.tag, r.op, 0, r.body, r.ret);
    EXPECT_EQ(g_calls, r.calls);
  }
  // A damaged partition of a disk that goes on recording: told as such,
  // with no question to answer (and nothing to format).
  g_calls.clear();
  push(0x90019, 4, 0, {}, 0, -1, proto::rec_damage_param(1, 4));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"box 1 0 HARD DISK2: PARTITION 4 DAMAGED 4097"}));
  // A disk that does not answer while another records: named, recording
  // goes on, nothing to answer.
  g_calls.clear();
  push(0x90019, 4, 0, {}, 0, -1, proto::rec_no_answer_param(0));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"box 1 0 HARD DISK1: NOT RESPONDING, RECORDING GOES ON 4097"}));
  // A disk that does not answer while nothing records: named, and only that.
  g_calls.clear();
  push(0x90019, 4, 0, {}, 0, -1, proto::rec_no_answer_param(1, false));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"box 1 0 HARD DISK2: NOT RESPONDING 4097"}));
  // A damaged index partition: the question to initialise (tag 177), saying
  // what YES does there, titled with the disk's name.
  g_calls.clear();
  push(0x90019, 4, 0, {}, 0, -1, proto::rec_damage_param(1, 1));
  EXPECT_EQ(g_calls,
            (std::vector<std::string>{"box 1 177 [HARD DISK2] INDEX DAMAGED! YES REBUILDS IT, RECORDINGS KEPT 4104"}));
  // Params of no known kind show nothing.
  for (uint32_t param : {proto::rec_damage_param(0, 5), 3u << 16 | 0x100u, proto::rec_no_answer_param(0) | 3u,
                         proto::rec_no_answer_param(0, false) | 1u}) {
    g_calls.clear();
    push(0x90019, 4, 0, {}, 0, -1, param);
    EXPECT_EQ(g_calls, std::vector<std::string>{}) << param;
  }
}

// ---- Held keys -------------------------------------------------------------------------------------------------

TEST_F(DispatchTest, F2RestartsOnlyWhenAllowed) {
  static int playback = 0;
  screen_hooks().avcplay_is_open = [] { return playback; };
  auto hold_f2 = [&](int n) {
    menu_key_map(0xF81C, true);
    seconds(n);
  };
  // Before the system information: nothing.
  hold_f2(6);
  EXPECT_TRUE(sent().empty());
  std::vector<uint8_t> info(56, 0);
  info[29] = 1;
  push(proto::MAIN_CMD_SYS_INFO, 0x8001, 0, info);
  hold_f2(6);  // byte 29 set: nothing
  EXPECT_TRUE(sent().empty());
  info[29] = 0;
  push(proto::MAIN_CMD_SYS_INFO, 0x8001, 0, info);
  playback = 1;
  hold_f2(6);  // the playback window is open
  EXPECT_TRUE(sent().empty());
  playback = 0;
  menu_key_map(0xF81C, false);
  set_view(1, 1, 5);
  view.audio_channel = 5;
  g_calls.clear();
  menu_key_map(0xF81C, true);
  seconds(3);
  EXPECT_TRUE(sent().empty());
  seconds(1);  // the fourth second
  const std::vector<Sent> out = sent();
  ASSERT_EQ(tags(out), (std::vector<uint32_t>{proto::MAIN_CMD_SWITCH_INFO, proto::REINITIALIZE_OSD}));
  EXPECT_EQ(out[0].op, 2);
  const switch_info_t s = switch_info_decode(out[0].body.data());
  EXPECT_EQ((std::vector<int>{s.kind, s.split, s.page, s.audio_mask}), (std::vector<int>{1, 1, 1, 0x20}));
  EXPECT_EQ(std::string(s.user, 7), "default");
  EXPECT_EQ(out[1].op, 4);
  EXPECT_EQ(key_f2_flag, 0);
  EXPECT_FALSE(IsWindowEnabled(main_wnd));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"busy 1"}));

  // No REINITIALIZE_OSD within 30 s: the windows come back and the current
  // dialog hears of it.
  static std::vector<int> expired;
  expired.clear();
  HWND dlg = winsys::test::make_window("TESTWIN", 0, {0, 0, 10, 10}, nullptr);
  H().behaviour[dlg].handler = [](HWND, UINT msg, WPARAM wp, LPARAM, bool* handled) -> LRESULT {
    if (msg == WM_SWITCH_EXPIRED) expired.push_back(int(wp));
    *handled = msg == WM_SWITCH_EXPIRED;
    return 0;
  };
  set_cur_dialog(dlg);
  g_calls.clear();
  clk::configure(now_ + 20, 1000.0);  // 20 ms of the host are 20 s here
  clock_timer_proc(main_wnd, WM_TIMER, 0, 0);
  EXPECT_FALSE(IsWindowEnabled(main_wnd));
  while (clk::monotonic_ms() - switch_watch_since() < kSwitchTimeoutMs) clk::sleep_ms(1000);
  clock_timer_proc(main_wnd, WM_TIMER, 0, 0);
  pump();
  EXPECT_TRUE(IsWindowEnabled(main_wnd));
  EXPECT_EQ(expired, (std::vector<int>{1}));
  EXPECT_EQ(g_calls, (std::vector<std::string>{"busy 0"}));
  EXPECT_EQ(switch_watch_since(), 0);
  set_cur_dialog(nullptr);
}

TEST_F(DispatchTest, ReinitRequestFromTheRecorder) {
  set_view(0, 4, 4);
  push(proto::COMMUNI_CMD_REINIT_OSD, 4, 0);
  const std::vector<Sent> out = sent();
  ASSERT_EQ(tags(out), (std::vector<uint32_t>{proto::MAIN_CMD_SWITCH_INFO, proto::REINITIALIZE_OSD}));
  const switch_info_t s = switch_info_decode(out[0].body.data());
  EXPECT_EQ((std::vector<int>{s.kind, s.split, s.page}), (std::vector<int>{1, 0, 4}));
  EXPECT_FALSE(IsWindowEnabled(main_wnd));
  EXPECT_NE(switch_watch_since(), 0);
}

TEST_F(DispatchTest, ALayoutFromTheNetworkIsFollowedOrTheMenusOwnPutBack) {
  const auto wm = [](uint32_t command, uint32_t p1, uint32_t p2) {
    proto::wm_cmd_t c;
    c.command = command;
    c.p[0] = p1;
    c.p[1] = p2;
    std::vector<uint8_t> b(proto::wm_cmd_t::kSize);
    proto::wm_cmd_encode(c, b.data());
    return b;
  };
  const auto title_at = [](int ch) {
    RECT r;
    GetWindowRect(GetDlgItem(main_wnd, kTitleId + ch), &r);
    return std::vector<int>{r.left, r.top};
  };
  set_view(3, 0, 0);
  // A split and page the live view draws: it follows, titles and all (the
  // layout sent again is the same).
  push(proto::MULTIWIN_CMD, 4, 0, wm(2, 1, 1));
  EXPECT_EQ(multiwin(), (std::vector<std::vector<uint32_t>>{{2, 1, 1}}));
  EXPECT_EQ((std::vector<int>{view.split_type, view.cur_page, view.sel_channel}), (std::vector<int>{1, 1, 4}));
  const live_rect_t& quad1 = live_cur_table().quad[1].title;
  EXPECT_EQ(title_at(5), (std::vector<int>{quad1.x, quad1.y}));
  EXPECT_FALSE(IsWindowVisible(GetDlgItem(main_wnd, kTitleId + 0)));
  // One it cannot draw (sixteen windows, a page past the split's last) gets
  // the live view's own back.
  for (const auto& [split, page] : {std::pair{4u, 0u}, {5u, 0u}, {1u, 2u}, {0u, 8u}, {3u, 1u}}) {
    push(proto::MULTIWIN_CMD, 4, 0, wm(2, split, page));
    EXPECT_EQ(multiwin(), (std::vector<std::vector<uint32_t>>{{2, 1, 1}})) << split << " " << page;
    EXPECT_EQ(view.split_type, 1);
  }
  // Two windows of the eight-window split swapped: the titles change places.
  push(proto::MULTIWIN_CMD, 4, 0, wm(2, 2, 0));
  const std::vector<int> big = title_at(0), small = title_at(5);
  push(proto::MULTIWIN_CMD, 4, 0, wm(3, 0, 5));
  EXPECT_EQ(std::vector<int>(win8_order, win8_order + 8), (std::vector<int>{5, 1, 2, 3, 4, 0, 6, 7}));
  EXPECT_EQ(title_at(5), big);
  EXPECT_EQ(title_at(0), small);
  // A swap of windows the split does not have is the display's no-op too.
  push(proto::MULTIWIN_CMD, 4, 0, wm(3, 0, 8));
  EXPECT_EQ(win8_order[0], 5);
  EXPECT_EQ(multiwin(), (std::vector<std::vector<uint32_t>>{{2, 2, 0}}));
  // After a split it cannot draw the display module lays the eight windows
  // out in their first order, and so does the menu.
  push(proto::MULTIWIN_CMD, 4, 0, wm(2, 4, 0));
  EXPECT_EQ(multiwin(), (std::vector<std::vector<uint32_t>>{{2, 2, 0}}));
  EXPECT_EQ(std::vector<int>(win8_order, win8_order + 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(title_at(0), big);
  // An editor holds the monitor with one channel full: its picture is put
  // back and the view under it stays.
  set_view(3, 0, 0);
  preview_save_layout();
  preview_show_full(6);
  sent();
  push(proto::MULTIWIN_CMD, 4, 0, wm(2, 1, 0));
  EXPECT_EQ(multiwin(), (std::vector<std::vector<uint32_t>>{{2, 0, 6}}));
  EXPECT_EQ(view.split_type, 3);
  preview_restore_layout();
  // The playback window's layout likewise.
  proto::wm_cmd_t play = playback_window(3, 1, 1);
  push(proto::MULTIWIN_CMD, 4, 0, wm(2, 0, 2));
  EXPECT_EQ(multiwin(), (std::vector<std::vector<uint32_t>>{{2, 1, 1}}));
  EXPECT_EQ(view.split_type, 3);
  play.command = proto::WM_MODE_SWITCH;
  play.p[0] = 1;
  multiwin_send(play);
  // Back in the live view; a reply, or a body of another size, is nothing.
  sent();
  push(proto::MULTIWIN_CMD, 0x8004, 0, wm(2, 0, 2));
  push(proto::MULTIWIN_CMD, 4, 0, std::vector<uint8_t>(43));
  EXPECT_TRUE(multiwin().empty());
  push(proto::MULTIWIN_CMD, 4, 0, wm(2, 0, 2));
  EXPECT_EQ((std::vector<int>{view.split_type, view.cur_page, view.sel_channel}), (std::vector<int>{0, 2, 2}));
  EXPECT_EQ(multiwin(), (std::vector<std::vector<uint32_t>>{{2, 0, 2}}));
}

TEST_F(DispatchTest, AScreenRectangleOrModeFromTheNetworkGetsTheMenusOwnBack) {
  const auto wm = [](std::vector<uint32_t> words) {
    std::vector<uint8_t> b(proto::wm_cmd_t::kSize);
    for (size_t i = 0; i < words.size(); ++i) proto::put_le32(&b[4 * i], words[i]);
    return b;
  };
  // The multi-window commands the menu sent, words 0-6.
  const auto sent_wm = [&] {
    std::vector<std::vector<uint32_t>> out;
    for (const Sent& c : sent())
      if (c.tag == proto::MULTIWIN_CMD) {
        out.emplace_back();
        for (int i = 0; i < 7; ++i) out.back().push_back(c.word(i));
      }
    return out;
  };
  using Wm = std::vector<std::vector<uint32_t>>;
  // The eight-window split with two pictures swapped.
  set_view(2, 0, 0);
  push(proto::MULTIWIN_CMD, 4, 0, wm({3, 0, 5}));
  ASSERT_EQ(win8_order[0], 5);
  sent();
  // A screen rectangle: the menu's own goes back, and the live view follows
  // the display laying its split out again in the first order.
  push(proto::MULTIWIN_CMD, 4, 0, wm({8, 100, 50, 600, 400}));
  EXPECT_EQ(sent_wm(), (Wm{{8, 0, 0, 1024, 768, 0, 0}, {2, 2, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(std::vector<int>(win8_order, win8_order + 8), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // A switch to playback: the live mode goes back with the menu's rectangle.
  push(proto::MULTIWIN_CMD, 4, 0, wm({1, 0, 1, 100, 50, 600, 400}));
  EXPECT_EQ(sent_wm(), (Wm{{1, 1, 0, 0, 0, 1024, 768}, {2, 2, 0, 0, 0, 0, 0}}));
  EXPECT_EQ((std::vector<int>{view.split_type, view.cur_page}), (std::vector<int>{2, 0}));
  // A switch to the mode the display is in changes nothing there.
  push(proto::MULTIWIN_CMD, 4, 0, wm({1, 1, 0, 100, 50, 600, 400}));
  EXPECT_TRUE(sent_wm().empty());

  // An editor shows channel 6 full: its layout stays, the rectangle goes back.
  preview_save_layout();
  preview_show_full(6);
  sent();
  push(proto::MULTIWIN_CMD, 4, 0, wm({8, 0, 0, 720, 576}));
  EXPECT_EQ(sent_wm(), (Wm{{8, 0, 0, 1024, 768, 0, 0}}));
  push(proto::MULTIWIN_CMD, 4, 0, wm({1, 0, 3, 0, 0, 720, 576}));
  EXPECT_EQ(sent_wm(), (Wm{{1, 1, 0, 0, 0, 1024, 768}}));
  preview_restore_layout();

  // The playback window in quad page 1: a switch to live gets playback back,
  // its split and page with it.
  playback_window(1, 1, 1);
  push(proto::MULTIWIN_CMD, 4, 0, wm({1, 1, 0, 0, 0, 800, 600}));
  EXPECT_EQ(sent_wm(), (Wm{{1, 0, 1, 0, 0, 1024, 768}, {2, 1, 1, 0, 0, 0, 0}}));
  push(proto::MULTIWIN_CMD, 4, 0, wm({8, 0, 0, 800, 600}));
  EXPECT_EQ(sent_wm(), (Wm{{8, 0, 0, 1024, 768, 0, 0}}));
  EXPECT_EQ(view.split_type, 2);
}

TEST_F(DispatchTest, PowerKeyHeldThreeSecondsAsksForShutDown) {
  menu_key_map(0xF854, true);
  seconds(2);
  EXPECT_TRUE(g_calls.empty());
  seconds(1);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"box 1 38 CONFIRM SHUTDOWN SYSTEM? 4104"}));
  seconds(5);  // once per hold
  EXPECT_EQ(g_calls.size(), 1u);
  menu_key_map(0xF854, false);
  seconds(1);
  EXPECT_EQ(held_keys.power_seconds, 0);
}

TEST_F(DispatchTest, AdministratorResetTiming) {
  const int kA = 0xF847, kF3 = 0xF81D;
  struct Step {
    int key;          // panel key, 0 none
    bool up;
    int seconds;      // then this many seconds
    bool sent_reset;  // 0x2001D went out in this step
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool reset;
  } cases[] = {
      {"held five seconds, released, F3 five seconds", {{kA, false, 5, false}, {kA, true, 1, false}, {kF3, false, 5, true}}, true},
      {"held four seconds only", {{kA, false, 4, false}, {kA, true, 0, false}, {kF3, false, 8, false}}, false},
      {"F3 too late: the counter fell to 4", {{kA, false, 5, false}, {kA, true, 4, false}, {kF3, false, 8, false}}, false},
      {"F3 released too soon", {{kA, false, 5, false}, {kA, true, 0, false}, {kF3, false, 3, false}, {kF3, true, 3, false}}, false},
      {"another key in between", {{kA, false, 5, false}, {kA, true, 0, false}, {0x0D, false, 0, false}, {kF3, false, 8, false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    admin_reset = admin_reset_t{};
    seconds(1);
    sent();
    bool reset = false;
    for (const Step& s : c.steps) {
      const int vk = menu_key_map(s.key, !s.up);
      key(vk, s.key, s.up);
      seconds(s.seconds);
      for (const Sent& m : sent()) reset = reset || m.tag == proto::COMMUNI_CMD_RESET_ADMIN;
    }
    EXPECT_EQ(reset, c.reset);
    key(menu_key_map(kF3, false), kF3, true);
    sent();
  }
}

// ---- The auto-sequence and the clock ---------------------------------------------------------------------------

TEST_F(DispatchTest, AutoSequencePhasesAndAlarmDisplay) {
  std::vector<uint8_t> disp(20, 0);
  disp[2] = 1, disp[3] = 2;                   // on, 2 s
  proto::put_le32(&disp[4], 0x21);            // full screen: channels 0 and 5
  proto::put_le32(&disp[8], 0x2);             // quad: page 1
  proto::put_le32(&disp[12], 0x1);            // nine windows
  push(proto::MAIN_NOTIFY_LOCAL_DISPLAY, 4, 0, disp);
  sent();
  std::vector<std::vector<int>> views;
  for (int i = 0; i < 9; ++i) {
    seconds(1);
    views.push_back({view.split_type, view.cur_page});
  }
  EXPECT_EQ(views, (std::vector<std::vector<int>>{
                       {0, 0}, {0, 0}, {0, 5}, {0, 5}, {1, 1}, {1, 1}, {3, 0}, {3, 0}, {0, 0}}));
  // The PTZ popup holds it.
  ptz_window(true);
  seconds(4);
  EXPECT_EQ((std::vector<int>{view.split_type, view.cur_page}), (std::vector<int>{0, 0}));
  ShowWindow(ptz_popup, SW_HIDE);
  // An alarm display: the union of the channels' masks in full screen only.
  push(proto::ALARM_CMD_STATE, 4, 2, {0x40, 0, 0, 0});
  push(proto::ALARM_CMD_STATE, 4, 3, {0x80, 0, 0, 0});
  EXPECT_EQ((std::vector<uint32_t>{autoseq.full, autoseq.quad, autoseq.nine}), (std::vector<uint32_t>{0xC0, 0, 0}));
  views.clear();
  for (int i = 0; i < 5; ++i) {
    seconds(1);
    views.push_back({view.split_type, view.cur_page});
  }
  EXPECT_EQ(views, (std::vector<std::vector<int>>{{0, 6}, {0, 6}, {0, 7}, {0, 7}, {0, 6}}));
  // While alarms display, new local settings do not restart it; when the
  // last one ends, the settings' sequence comes back; switched off, it stops.
  push(proto::MAIN_NOTIFY_LOCAL_DISPLAY, 4, 0, disp);
  EXPECT_EQ(autoseq.full, 0xC0u);
  push(proto::ALARM_CMD_STATE, 8, 2);
  push(proto::ALARM_CMD_STATE, 8, 3);
  EXPECT_EQ((std::vector<uint32_t>{autoseq.full, autoseq.quad, autoseq.nine}), (std::vector<uint32_t>{0x21, 2, 1}));
  key(0x1A);
  EXPECT_EQ(autoseq.on, 0);
}

TEST_F(DispatchTest, ClockTicksTheStaticAndTheTickListener) {
  setenv("TZ", "UTC", 1);
  tzset();
  static int ticks = 0;
  ticks = 0;
  HWND l = winsys::test::make_window("TESTWIN", 0, {0, 0, 10, 10}, nullptr);
  H().behaviour[l].handler = [](HWND, UINT msg, WPARAM, LPARAM, bool* handled) -> LRESULT {
    if (msg == WM_TIMER) ++ticks;
    *handled = msg == WM_TIMER;
    return 0;
  };
  set_tick_listener(l);
  tick_at(now_);
  char text[40];
  GetWindowText(clock_static, text, sizeof text);
  EXPECT_STREQ(text, "2009-03-05 15:04:09 THU");
  // Four ticks within the second: one message.
  for (int i = 0; i < 4; ++i) clock_timer_proc(main_wnd, WM_TIMER, 0, 0);
  EXPECT_EQ(ticks, 1);
  tick_at(now_ + 86400);
  GetWindowText(clock_static, text, sizeof text);
  EXPECT_STREQ(text, "2009-03-06 15:04:09 FRI");
  EXPECT_EQ(clock_state.last_mday, 6);
  EXPECT_EQ(ticks, 2);
  // The system time set: the day is forgotten and the timer runs again.
  push(proto::MAIN_NOTIFY_TIME, 4, 0);
  EXPECT_EQ(clock_state.last_mday, -1);
  EXPECT_GE(MwGetNextTimeoutValue(), 0);
}

}  // namespace
