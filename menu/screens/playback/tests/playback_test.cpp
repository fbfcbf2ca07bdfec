// The recording search and the playback window on the window system's test
// devices with a socket pair as the link: file sizes and rows as the list
// shows them, the search request and its replies (pages, a reply of more
// records than a page, failures), the play choices handed to the bar, the
// playback module's replies and notices at the bar, speeds, steps, mute and
// closing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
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
#include "menu/screens/kit/tests/screen_fixture.h"
#include "menu/screens/pictures/pictures.h"
#include "menu/screens/playback/playback.h"
#include "protocol/bytes.h"
#include "protocol/playback_cmd.h"
#include "protocol/rec_cmd.h"
#include "protocol/wm_cmd.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

using Sent = LinkRequest;

// Builds one 24-byte record of a search reply: id, size, start and end as little-endian words at
// offsets 0, 4, 8 and 12, then the channel at 16, the type at 17 and loc at 19. Byte 18 and bytes
// 20 to 23 stay zero.
std::vector<uint8_t> slot(uint32_t id, uint32_t size, uint32_t start, uint32_t end, uint8_t ch, uint8_t type,
                          uint8_t loc = 0x11) {
  std::vector<uint8_t> r(24, 0);
  proto::put_le32(&r[0], id);
  proto::put_le32(&r[4], size);
  proto::put_le32(&r[8], start);
  proto::put_le32(&r[12], end);
  r[16] = ch;
  r[17] = type;
  r[19] = loc;
  return r;
}

// The tests act as both the user and the playback module: click() and key() drive the windows,
// sent() gives the requests that went out since it was last called, and reply() hands an answer to
// the bar. A test therefore calls sent() before a step whose own requests it wants to count.
class PlaybackTest : public ScreenTest {
 protected:
  void SetUp() override {
    // The tests compare clock times and a midnight with fixed numbers, so local time has to be
    // UTC; tzset() makes the C library read the changed variable.
    setenv("TZ", "UTC", 1);
    tzset();
    WinsysTest::SetUp();
    kit_reset();
    // The state behind avcplay() and playsearch_state() lives outside the fixture, so it is
    // cleared before the test as well as in TearDown.
    playback_reset();
    set_screen();
    // A window class has to be registered before a window of that class can be created, so the
    // control and dialog classes come before numkbd_create() and before open().
    MwRegisterButtonControl();
    MwRegisterDButtonControl();
    MwRegisterStaticControl();
    MwRegisterEditControl();
    MwRegisterListboxControl();
    MwRegisterComboboxControl();
    MwRegisterDatectrlControl();
    MwRegisterTimectrlControl();
    MwRegisterSliderControl();
    MwRegisterTooltipControl();
    MwRegisterPopmenuControl();
    MwRegisterPresskeyControl();
    msgbox_register();
    numkbd_register();
    playsearch_register();
    avcplay_register();
    make_menu_font();
    numkbd_create();
    // A failed ASSERT inside a helper leaves just that helper; this wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(open_link());
    pump();
  }
  void TearDown() override {
    playback_reset();
    finish();
  }
  std::vector<uint32_t> tags() { return sent_tags(); }
  // Gives the bar a reply as if it had come over the link and returns what the bar's handling
  // returned. The length in the head is taken from the body, so the two agree. The default op is
  // for answers to requests; the tests pass 4 for progress, tick and end notices.
  LRESULT reply(uint32_t tag, uint32_t param, uint16_t channel, uint32_t code, const std::vector<uint8_t>& body,
                uint16_t op = 0x8001) {
    return hand_reply(avcplay().bar, reply_head(tag, param, channel, op, code, uint32_t(body.size())), body);
  }
  // A four-byte little-endian body, the form in which the tests send sample counts, progress and
  // ticks.
  static std::vector<uint8_t> u32(uint32_t v) {
    std::vector<uint8_t> b(4);
    proto::put_le32(b.data(), v);
    return b;
  }
  // A search reply: the head with `count` and `total`, then the records.
  std::vector<uint8_t> search_reply(int count, uint32_t total, int records, uint32_t first_id = 1) {
    // The head is 44 bytes: count at 16, total at 28, and at 20 the number 24, which equals the
    // length of a slot() record. Total may exceed count, as matches can run over several pages.
    std::vector<uint8_t> b(44, 0);
    proto::put_le32(&b[16], uint32_t(count));
    b[20] = 24;
    proto::put_le32(&b[28], total);
    for (int i = 0; i < records; ++i) {
      // Record i starts at 3600 + 60 * i seconds and lasts 50, so record 0 runs from 01:00:00 to
      // 01:00:50 UTC. Its channel byte 3 is shown as 04 in the list.
      auto s = slot(first_id + uint32_t(i), 4096, 3600 + 60 * uint32_t(i), 3650 + 60 * uint32_t(i), 3, 0);
      b.insert(b.end(), s.begin(), s.end());
    }
    return b;
  }
  // Creates the window and lets the queued messages run. The requests this causes are left for the
  // test to read or drop with sent().
  HWND open() {
    HWND w = avcplay_create(owner_, 0);
    pump();
    return w;
  }
  HWND ps(int id) { return GetDlgItem(avcplay().search, id); }
  std::string status() {
    char b[64] = {};
    GetWindowText(avcplay().status, b, sizeof b);
    return b;
  }
  // LB_GETTEXT is given no buffer length, so the buffer must hold the longest row, LB_TEXT_BYTES.
  std::string row(int i) {
    char b[LB_TEXT_BYTES] = {};
    SendMessage(ps(PS_LIST), LB_GETTEXT, WPARAM(i), LPARAM(b));
    return b;
  }
  // FILE SELECT, a search answered with one record of channel 3, its row
  // chosen and played: the play request.
  void play_row(uint32_t samples = 100) {
    SendMessage(ps(PS_PLAYTYPE), CB_SETCURSEL, 0, 0);
    // Setting a combo box's selection by message does not notify its parent, so the change notice
    // is sent by hand.
    SendMessage(avcplay().search, WM_COMMAND, MAKEWPARAM(PS_PLAYTYPE, CBN_SELCHANGE), LPARAM(ps(PS_PLAYTYPE)));
    click(avcplay().search, PS_SEARCH);
    // Drops the search request. The play request sent further down is not dropped here, so a test
    // that counts requests calls sent() again after play_row().
    sent();
    // The one record gets id 77, which the tests later look for in the play request.
    reply(proto::REC_CMD_SEARCH, 0, 0, 0, search_reply(1, 1, 1, 77));
    SendMessage(ps(PS_LIST), LB_SETCURSEL, 0, 0);
    click(avcplay().search, PS_PLAY);
    // The answer to the play request carries the number of samples, which becomes the channel's
    // length and the slider's range.
    reply(proto::DEC_PLAYBACK_PLAY, 0, 0, 0, u32(samples));
  }
};

// Unit 0 counts bytes and unit 1 kilobytes, so 1024 gives 1.00M in unit 1. In bytes, 2048 still
// shows as 0 and 2049 as 2.00K. 0xFFFFF is 1023.999K, which rounds up to 1024.00K because the step
// to M comes at 0x100000.
TEST(FormatFileSize, EightCharactersByUnit) {
  struct Row {
    uint32_t value, unit;
    const char* text;
  } rows[] = {
      {0, 0, "    0   "},        {2048, 0, "    0   "},   {2049, 0, "   2.00K"},  {582195, 0, " 568.55K"},
      {0xFFFFF, 0, "1024.00K"},  {0x100000, 0, "   1.00M"}, {0x40000000, 0, "   1.00G"}, {1023, 1, "   1023K"},
      {1024, 1, "   1.00M"},   {0x100000, 1, "   1.00G"}, {0xFFFFFFFF, 0, "   4.00G"}, {0xFFFFFFFF, 1, "4096.00G"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_STREQ(format_file_size(r.value, r.unit), r.text);
    // The width is checked apart from the text, so a wrongly typed expected string in the table
    // fails too. The list's columns rely on it.
    EXPECT_EQ(std::strlen(format_file_size(r.value, r.unit)), 8u);
  }
}

TEST_F(PlaybackTest, OpeningPutsTheDisplayIntoPlaybackAndClosingBringsLiveBack) {
  // The channel whose live sound has to come back on closing; the last request of the test is
  // checked for it.
  view.audio_channel = 2;
  ASSERT_NE(open(), nullptr);
  auto s = sent();
  // Opening sends more than is looked at here: the first two requests and the last one are fixed,
  // those between are left free.
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(s[0].tag, proto::MULTIWIN_CMD);
  const proto::wm_cmd_t c = proto::wm_cmd_decode(s[0].body.data());
  EXPECT_EQ(c.command, 1u);
  EXPECT_EQ(c.p[0], 0u);
  EXPECT_EQ(c.p[1], 3u);
  EXPECT_EQ(c.p[4], 720u);
  EXPECT_EQ(s[1].tag, proto::DEC_PLAYBACK_AUDIO_CHANNEL);
  EXPECT_EQ(s.back().tag, 0xD0020u);  // live audio off
  EXPECT_EQ(s.back().op, 8);
  EXPECT_TRUE(IsWindowVisible(avcplay().search));
  EXPECT_FALSE(IsWindowEnabled(owner_));
  EXPECT_EQ(get_cur_dialog(), avcplay().bar);
  // Muted, then closed: the unmute goes before the display returns to live.
  EXPECT_STREQ(avcplay().voice_picture, "voice");
  key(avcplay().wnd, 166);
  // The op values run opposite ways for the two sound requests: for the mute request 4 silences
  // and 8 restores, while for live audio 8 turns the sound off and 4 turns it on.
  EXPECT_EQ(sent().at(0).op, 4);
  EXPECT_STREQ(avcplay().voice_picture, "mute");
  avcplay_close();
  EXPECT_STREQ(avcplay().voice_picture, "voice");
  s = sent();
  std::vector<uint32_t> t;
  for (const Sent& x : s) t.push_back(x.tag);
  // Comparing the whole list fixes the order and also proves that closing sends nothing else. It
  // is an ASSERT because the lines below index the three entries.
  ASSERT_EQ(t, (std::vector<uint32_t>{proto::DEC_PLAYBACK_MUTE, proto::MULTIWIN_CMD, 0xD0020u}));
  EXPECT_EQ(s[0].op, 8);
  // The display request that had p[0] = 0 on opening has 1 on closing.
  EXPECT_EQ(proto::wm_cmd_decode(s[1].body.data()).p[0], 1u);
  EXPECT_EQ(s[2].op, 4);
  EXPECT_EQ(s[2].channel, 2);
  EXPECT_TRUE(IsWindowEnabled(owner_));
  EXPECT_EQ(playback_open, 0);
  view.audio_channel = -1;
}

// The bar's buttons and the search dialog's page buttons draw their
// generated pictures; the play and voice buttons change theirs.
TEST_F(PlaybackTest, ButtonsShowTheirPictures) {
  open();
  pump();
  // Compares the button's area of the screen, pixel by pixel, with the normal, hover and focused
  // pictures of a set and accepts any one of them, since the button may be in any of these states.
  // A size that differs rules a picture out before a pixel is read.
  auto shows = [&](HWND parent, int id, const char* set) {
    HWND b = GetDlgItem(parent, id);
    const button_images_t* images = menu_button_set(set);
    if (!b || !images) return ::testing::AssertionFailure() << "no button " << id << " or set " << set;
    RECT r;
    GetWindowRect(b, &r);
    for (const GdImage* img : {images->normal, images->hover, images->focused}) {
      bool same = int(img->width) == r.right - r.left && int(img->height) == r.bottom - r.top;
      // Both loops stop at the first pixel that differs. The pitch counts entries of imagebits, so
      // it is added per row without a byte conversion.
      for (uint32_t y = 0; same && y < img->height; ++y)
        for (uint32_t x = 0; same && x < img->width; ++x)
          same = px(r.left + int(x), r.top + int(y)) == img->imagebits[y * img->pitch + x];
      if (same) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "button " << id << " does not show " << set;
  };
  EXPECT_TRUE(shows(avcplay().search, PS_PREV, "search_prev"));
  EXPECT_TRUE(shows(avcplay().search, PS_NEXT, "search_next"));
  // The check reads what is on the screen, so the search dialog is put away before the bar's
  // buttons are compared.
  playsearch_show(avcplay().search, 0, 0);
  pump();
  static const std::pair<int, const char*> kBar[] = {
      {AB_PLAY, "bar_play"},   {AB_STOP, "bar_stop"}, {AB_SLOW, "bar_slow"}, {AB_NORMAL, "bar_normal"},
      {AB_FAST, "bar_fast"},   {AB_VOICE, "bar_voice"}, {AB_SEARCH, "bar_search"}, {AB_FULL, "bar_full"},
      {AB_QUAD, "bar_quad"},   {AB_HIDE, "bar_hide"}, {AB_EXIT, "bar_exit"}};
  for (const auto& [id, set] : kBar) EXPECT_TRUE(shows(avcplay().bar, id, set));
  key(avcplay().wnd, 166);
  pump();
  EXPECT_TRUE(shows(avcplay().bar, AB_VOICE, "bar_mute"));
  play_row(100);
  pump();
  EXPECT_TRUE(shows(avcplay().bar, AB_PLAY, "bar_pause"));
}

TEST_F(PlaybackTest, SearchPagesAndReplies) {
  open();
  sent();
  // With the dialog left as it opens, the search covers the eight channels (mask 0xFF at offset
  // 24) and the whole of today, and asks for 16 records, one page.
  click(avcplay().search, PS_SEARCH);
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::REC_CMD_SEARCH);
  ASSERT_EQ(s[0].body.size(), 44u);
  EXPECT_EQ(int32_t(proto::get_le32(&s[0].body[16])), 16);
  EXPECT_EQ(proto::get_le32(&s[0].body[24]), 0xFFu);
  EXPECT_EQ(s[0].body[22], 255);
  // Byte 40 is 1 for a new search and 0 when a further page of the same search is asked for.
  EXPECT_EQ(s[0].body[40], 1);
  const uint32_t start = proto::get_le32(&s[0].body[8]), end = proto::get_le32(&s[0].body[12]);
  // The end is the last second of the day, 23:59:59, so the span is 86400 - 1.
  EXPECT_EQ(end - start, 86399u);
  EXPECT_EQ(start % 86400, 0u);  // today's midnight in UTC
  // 17 matches: two pages; the reply carries 57 records, 16 are shown and
  // the rest read away.
  reply(proto::REC_CMD_SEARCH, 0, 0, 0, search_reply(57, 17, 57));
  // 17 matches at 16 a page need two pages. Of the 57 records in the body 16 are kept and 57 - 16
  // = 41 are counted as read away.
  EXPECT_EQ(playsearch_state().page_count, 2);
  EXPECT_EQ(playsearch_state().read_away, 41);
  EXPECT_EQ(SendMessage(ps(PS_LIST), LB_GETCOUNT, 0, 0), 16);
  EXPECT_EQ(row(0), "1     04   N      4.00K 01:00:00 01:00:50");
  char page[32] = {};
  GetWindowText(ps(PS_PAGE), page, sizeof page);
  EXPECT_STREQ(page, "001 / 002");
  // Previous on page 1 sends nothing; next asks once, a second press waits.
  click(avcplay().search, PS_PREV);
  EXPECT_TRUE(sent().empty());
  click(avcplay().search, PS_NEXT);
  click(avcplay().search, PS_NEXT);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  // The page number travels in param and counts from 1; the reply below carries the same number.
  EXPECT_EQ(s[0].param, 2u);
  EXPECT_EQ(s[0].body[40], 0);
  reply(proto::REC_CMD_SEARCH, 2, 0, 0, search_reply(1, 17, 1, 17));
  EXPECT_EQ(row(0).substr(0, 4), "17  ");
  GetWindowText(ps(PS_PAGE), page, sizeof page);
  EXPECT_STREQ(page, "002 / 002");
  // Page 2 is the last one, so next sends nothing, just as previous does on page 1.
  click(avcplay().search, PS_NEXT);
  EXPECT_TRUE(sent().empty());
  // A refused search and a short one: "MATCHING RECORD NOT FOUND!".
  for (auto body : {std::vector<uint8_t>(44, 0), std::vector<uint8_t>(20, 0)}) {
    // The two bodies are a full head with a count of 0 and one that ends before the 44 bytes of
    // the head; both must end in the same message.
    click(avcplay().search, PS_SEARCH);
    sent();
    // The counter runs on through both rounds, so its growth is checked and not its value.
    const int before = playsearch_state().not_found;
    reply(proto::REC_CMD_SEARCH, 0, 0, 0, body);
    EXPECT_EQ(playsearch_state().not_found, before + 1);
    ASSERT_NE(kit_find_box(1), nullptr);
    // Without this the second round would find the first round's box.
    DestroyWindow(kit_find_box(1));
    pump();
  }
  // No channel: refused before anything is sent.
  for (int c = 0; c < 8; ++c) click(avcplay().search, PS_CHANNEL + c);
  // The channel boxes start checked, as the 0xFF mask of the first request showed, so one click on
  // each clears them.
  click(avcplay().search, PS_SEARCH);
  EXPECT_TRUE(sent().empty());
  ASSERT_NE(kit_find_box(1), nullptr);
}

TEST_F(PlaybackTest, FilePlaybackPauseStepSpeedsStopAndTheEnd) {
  open();
  sent();
  play_row(100);
  EXPECT_FALSE(IsWindowVisible(avcplay().search));
  EXPECT_EQ(avcplay().ch[0].samples, 100u);
  EXPECT_EQ(status(), "1X");
  // The picture shows what a press would do: pause while the file runs, play while it is paused or
  // stopped.
  EXPECT_STREQ(avcplay().play_picture, "pause");
  // The play request of the row, for the selected cell (channel 0).
  // Faster up to 8X and no further; slower down to STEP.
  for (const char* want : {"2X", "4X", "8X"}) {
    key(avcplay().wnd, 118);
    EXPECT_EQ(status(), want);
  }
  sent();
  key(avcplay().wnd, 118);
  EXPECT_TRUE(sent().empty());
  // From 8X three presses lead back to 1X and four more, through the slow speeds, to STEP.
  for (int i = 0; i < 7; ++i) key(avcplay().wnd, 116);
  EXPECT_EQ(status(), "STEP");
  sent();
  key(avcplay().wnd, 116);
  EXPECT_TRUE(sent().empty());
  // 132 pauses a running channel; then it steps back a frame.
  key(avcplay().wnd, 132);
  EXPECT_EQ(tags(), std::vector<uint32_t>{proto::DEC_PLAYBACK_PAUSE});
  EXPECT_EQ(status(), "PAUSED");
  EXPECT_STREQ(avcplay().play_picture, "play");
  key(avcplay().wnd, 133);
  EXPECT_EQ(tags(), std::vector<uint32_t>{proto::DEC_PLAYBACK_STEP_NEXT});
  // Progress of another channel, or while the slider is held, leaves it.
  key(avcplay().wnd, 112);
  // A progress notice of channel 0, the one playing, moves the slider to its sample number.
  reply(proto::DEC_PLAYBACK_PROGRESS, 0, 0, 0, u32(40), 4);
  EXPECT_EQ(SendMessage(avcplay().pos, SLM_GETPOS, 0, 0), 40);
  reply(proto::DEC_PLAYBACK_PROGRESS, 0, 5, 0, u32(60), 4);
  EXPECT_EQ(SendMessage(avcplay().pos, SLM_GETPOS, 0, 0), 40);
  // From this notice until SLN_ENDCHANGE the slider counts as held, so the progress of 70 must not
  // pull it away from the user.
  SendMessage(avcplay().bar, WM_COMMAND, MAKEWPARAM(AB_POS, SLN_STARTCHANGE), LPARAM(avcplay().pos));
  reply(proto::DEC_PLAYBACK_PROGRESS, 0, 0, 0, u32(70), 4);
  EXPECT_EQ(SendMessage(avcplay().pos, SLM_GETPOS, 0, 0), 40);
  // Letting go turns the slider's place into a GOTO request.
  SendMessage(avcplay().bar, WM_COMMAND, MAKEWPARAM(AB_POS, SLN_ENDCHANGE), LPARAM(avcplay().pos));
  auto s = sent();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back().tag, proto::DEC_PLAYBACK_GOTO);
  EXPECT_EQ(s.back().op, 8);
  // A notice of channel 9 changes nothing.
  EXPECT_EQ(reply(proto::DEC_PLAYBACK_END, 0, 9, 0, {}), 0);
  EXPECT_TRUE(avcplay().ch[1].flags == 0);
  EXPECT_NE(avcplay().ch[0].flags & PB_PLAYING, 0u);
  // STOP keeps the file; PLAY starts it again.
  click(avcplay().bar, AB_STOP);
  EXPECT_EQ(status(), "STOPPED");
  sent();
  // PLAY needs no new search: the id 77 of the row chosen before is sent again, at offset 4 of the
  // body.
  click(avcplay().bar, AB_PLAY);
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::DEC_PLAYBACK_PLAY);
  EXPECT_EQ(proto::get_le32(&s[0].body[4]), 77u);
  // The end of the file.
  reply(proto::DEC_PLAYBACK_PLAY, 0, 0, 0, u32(100));
  EXPECT_STREQ(avcplay().play_picture, "pause");
  // The end notice must leave the bar in the same state as STOP, although no button was pressed.
  reply(proto::DEC_PLAYBACK_END, 0, 0, 0, {}, 4);
  EXPECT_EQ(status(), "STOPPED");
  EXPECT_STREQ(avcplay().play_picture, "play");
}

TEST_F(PlaybackTest, ASecondFileStopsTheFirstAndRefusalsShowTheirMessages) {
  open();
  sent();
  play_row();
  sent();
  // The dialog still has its row chosen from play_row(), so PLAY can be pressed again at once.
  playsearch_show(avcplay().search, 1, 1);
  click(avcplay().search, PS_PLAY);
  // The running file has to be stopped before the next one is asked for; the list comparison fixes
  // that order.
  EXPECT_EQ(tags(), (std::vector<uint32_t>{proto::DEC_PLAYBACK_STOP, proto::DEC_PLAYBACK_PLAY}));
  struct Row {
    uint32_t code;
    int message;
  } rows[] = {{proto::DEC_ERROR_REFUSED, 80}, {proto::DEC_ERROR_TOO_MANY, 81}};
  for (const Row& r : rows) {
    // Cleared in each round, so the comparison shows that one refusal brings exactly one message.
    avcplay().boxes.clear();
    reply(proto::DEC_PLAYBACK_PLAY, 0, 0, r.code, {});
    ASSERT_EQ(avcplay().boxes, std::vector<int>{r.message});
    HWND b = kit_find_box(1);
    ASSERT_NE(b, nullptr);
    // The box belongs to the search dialog, although the reply came in at the bar.
    EXPECT_EQ(static_cast<msgbox_data_t*>(MwGetWindowData(b))->owner, avcplay().search);
    EXPECT_EQ(avcplay().ch[0].flags & (PB_OPENED | PB_PLAYING), 0u);
    DestroyWindow(b);
    pump();
  }
  // A file of no samples gives an empty position range.
  reply(proto::DEC_PLAYBACK_PLAY, 0, 0, 0, u32(0));
  // Both start at -1, so the test fails if the slider writes nothing back.
  int32_t lo = -1, hi = -1;
  SendMessage(avcplay().pos, SLM_GETRANGE, WPARAM(&lo), LPARAM(&hi));
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 0);
}

TEST_F(PlaybackTest, TimePlaybackOfARange) {
  open();
  sent();
  click(avcplay().search, PS_PLAY);  // TIME LIMIT, all channels, today
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::DEC_TIME_PLAYBACK_PLAY);
  // The body holds the start time at offset 0 and the channel mask at offset 8.
  ASSERT_EQ(s[0].body.size(), 16u);
  EXPECT_EQ(proto::get_le32(&s[0].body[8]), 0xFFu);
  EXPECT_EQ(s[0].body[13], 0xFF);
  // The accepting reply repeats the request's body, so the range loaded is the range that was
  // asked for.
  reply(proto::DEC_TIME_PLAYBACK_PLAY, 0, 0, 0, std::vector<uint8_t>(s[0].body));
  EXPECT_NE(avcplay().flags & AVF_RANGE, 0u);
  // A tick carries a time of day in seconds, not an offset: start + 10 is also the slider's
  // position, because for a range the slider runs over times and not sample numbers.
  reply(proto::DEC_TIME_PLAYBACK_TICK, 0, 0, 0, u32(proto::get_le32(&s[0].body[0]) + 10), 4);
  EXPECT_EQ(SendMessage(avcplay().pos, SLM_GETPOS, 0, 0), int(proto::get_le32(&s[0].body[0]) + 10));
  SendMessage(avcplay().bar, WM_COMMAND, MAKEWPARAM(AB_POS, SLN_STARTCHANGE), LPARAM(avcplay().pos));
  // The slider was taken and let go without moving, and one GOTO is still sent, the time
  // playback's own kind.
  SendMessage(avcplay().bar, WM_COMMAND, MAKEWPARAM(AB_POS, SLN_ENDCHANGE), LPARAM(avcplay().pos));
  s = sent();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].tag, proto::DEC_TIME_PLAYBACK_GOTO);
  key(avcplay().wnd, 112);
  EXPECT_EQ(status(), "PAUSED");
  // The end arrives while the playback is paused, so both the running and the paused flag have to
  // go.
  reply(proto::DEC_TIME_PLAYBACK_END, 0, 0, 0, {}, 4);
  EXPECT_EQ(avcplay().flags & (AVF_TIME_RUN | AVF_TIME_PAUSED), 0u);
  // A refused range: "MATCHING RECORD NOT FOUND!" and nothing loaded.
  playsearch_show(avcplay().search, 1, 1);
  click(avcplay().search, PS_PLAY);
  reply(proto::DEC_TIME_PLAYBACK_PLAY, 0, 0, 0xD0001, {});
  // The list of boxes was not cleared in this test, so the newest entry is checked.
  EXPECT_EQ(avcplay().boxes.back(), 37);
  EXPECT_EQ(avcplay().flags & (AVF_RANGE | AVF_TIME_RUN), 0u);
}

TEST_F(PlaybackTest, LayoutsAndPages) {
  open();
  playsearch_show(avcplay().search, 0, 0);
  EnableWindow(avcplay().wnd, TRUE);
  sent();
  key(avcplay().wnd, 13);  // full screen on channel 0
  EXPECT_EQ(avcplay().split, 0);
  // Key 37 goes one page back and wraps round from the first channel to the last.
  key(avcplay().wnd, 37);  // last page from channel 0: channel 7
  EXPECT_EQ(avcplay().page, 7);
  EXPECT_EQ(avcplay().sel, 7);
  key(avcplay().wnd, 24);  // quad of channel 7
  EXPECT_EQ(avcplay().split, 1);
  // Four channels share a quad page, so channel 7 is on page 7 / 4 = 1, counted from 0.
  EXPECT_EQ(avcplay().page, 1);
  key(avcplay().wnd, 24);
  EXPECT_EQ(avcplay().split, 3);
  key(avcplay().wnd, 51);  // '3': channel 2 full screen
  EXPECT_EQ(avcplay().split, 0);
  EXPECT_EQ(avcplay().sel, 2);
  bool layout_sent = false;
  // The layout changes send several requests; it is enough that one of them is a display request
  // with command 2.
  for (const Sent& x : sent())
    if (x.tag == proto::MULTIWIN_CMD && proto::wm_cmd_decode(x.body.data()).command == 2) layout_sent = true;
  EXPECT_TRUE(layout_sent);
}

}  // namespace
