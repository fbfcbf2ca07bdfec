// The backup window and its search dialog on the window system's test
// devices with a socket pair as the link: size texts and the required
// space, the device list (bounded, refused, short), files appended from the
// search (duplicates, the full list), time ranges (containment, size
// replies that fill, refuse, come short or match nothing), clearing, the
// job's body and its results, STOP and REMOVE.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "menu/screens/backup/backup.h"
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/kit_internal.h"
#include "menu/screens/kit/tests/screen_fixture.h"
#include "protocol/backup.h"
#include "protocol/bytes.h"
#include "protocol/rec_cmd.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

using Sent = LinkRequest;
constexpr uint32_t T0 = 1700000000;  // 2023-11-14 22:13:20 UTC

// Builds one encoded 24-byte search row. The end is fixed at start + 600 seconds, so a recording
// from T0 lists as 22:13:20 to 22:23:20, and rows spaced 600 apart follow on without a gap.
std::vector<uint8_t> slot(uint32_t id, uint32_t size, uint32_t start, uint8_t ch, uint8_t type, uint8_t loc = 1) {
  std::vector<uint8_t> r(24, 0);
  proto::rec_search_row_t s;
  s.id = id;
  s.size = size;
  s.start = start;
  s.end = start + 600;
  s.channel = ch;
  s.type = type;
  s.location = loc;
  proto::rec_search_row_encode(s, r.data());
  return r;
}

// `count` is what the body claims and `records` what it really carries, so a short reply can be
// made by letting them differ: devices(3, 2, 10) promises three and holds two. Record i has device
// number i + 1 and a total of 1025 MB, which the list shows as 1.00GB.
std::vector<uint8_t> devices(uint32_t count, uint32_t records, uint32_t free_mb, uint8_t kind = 0) {
  // The count and the records in one buffer of the whole size.
  std::vector<uint8_t> b(4 + size_t(records) * proto::kBackupDevSize);
  proto::put_le32(b.data(), count);
  for (uint32_t i = 0; i < records; ++i)
    proto::backup_dev_encode({uint8_t(i), kind, 0, uint8_t(i + 1), 1025, free_mb},
                             b.data() + 4 + size_t(i) * proto::kBackupDevSize);
  return b;
}

// Packs the words little-endian, 4 bytes apiece, as the reply bodies carry them. u32s({3}) is
// therefore a 4-byte body, half of the size reply that u32s({3, 2048}) makes.
std::vector<uint8_t> u32s(std::initializer_list<uint32_t> v) {
  std::vector<uint8_t> b;
  for (uint32_t x : v) {
    uint8_t w[4];
    proto::put_le32(w, x);
    b.insert(b.end(), w, w + 4);
  }
  return b;
}

// Shared set-up and input helpers for the tests below. Input goes in as clicks and window
// messages, replies through the link's own entry, and results are read from the windows, the sent
// requests and bakup_state().
class BackupTest : public ScreenTest {
 protected:
  // The order matters. The time zone is set before a time is formatted, since the expected rows
  // are in UTC. The control classes, the message box and the font come before the window that uses
  // them, and the link is opened before bakupwnd_create() because the window asks for its devices
  // at once. The last check also takes that request off the link, so a test starts with nothing
  // pending.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    start();
    register_dialog_controls();
    MwRegisterDatectrlControl();
    MwRegisterTimectrlControl();
    msgbox_register();
    make_menu_font();
    bakupwnd_register();
    ASSERT_NO_FATAL_FAILURE(open_link());
    wnd_ = bakupwnd_create(owner_);
    ASSERT_TRUE(wnd_);
    pump();
    ASSERT_EQ(sent_tags(), std::vector<uint32_t>{proto::REC_CMD_BACKUP_DEV_INFO}) << "the devices asked at once";
  }
  // The window's state is reached through free functions, not held by the fixture, so it is reset
  // here to keep files, ranges and box records out of the next test.
  void TearDown() override {
    backup_reset();
    finish();
  }
  // A reply through the link's way in: the current dialog first.
  LRESULT reply(uint32_t tag, uint32_t code, const std::vector<uint8_t>& body, uint32_t param = 0,
                uint16_t channel = 0) {
    // Holds while the search dialog is shown too: the backup window stays the current dialog and
    // receives the replies to both.
    EXPECT_EQ(get_cur_dialog(), wnd_);
    return hand_reply(get_cur_dialog(), reply_head(tag, param, channel, 0x8004, code, uint32_t(body.size())), body);
  }
  HWND search() { return bakup_state().search; }
  std::string text(int id) { return ScreenTest::text(GetDlgItem(wnd_, id)); }
  std::vector<std::string> rows(HWND w, int id) { return ScreenTest::rows(GetDlgItem(w, id)); }
  // A search reply of these records (one page), handed on to the dialog.
  void found(const std::vector<std::vector<uint8_t>>& recs) {
    // The record count goes into the head twice, at 16 and at 28. With both equal the reply
    // describes a result that fits in one page.
    std::vector<uint8_t> b(kSearchHeadSize, 0);
    proto::put_le32(&b[16], uint32_t(recs.size()));
    proto::put_le32(&b[28], uint32_t(recs.size()));
    for (const auto& r : recs) b.insert(b.end(), r.begin(), r.end());
    reply(proto::REC_CMD_BACKUP_SEARCH, 0, b);
  }
  void open_search() {
    click(wnd_, BK_ADD);
    ASSERT_TRUE(IsWindowVisible(search()));
  }
  // Setting a combo's selection by message does not notify its parent, as in Win32, so
  // CBN_SELCHANGE is sent by hand. Without it the dialog would not learn that the mode changed.
  void mode(int m) {
    HWND combo = GetDlgItem(search(), BS_MODE);
    SendMessage(combo, CB_SETCURSEL, WPARAM(m), 0);
    SendMessage(search(), WM_COMMAND, MAKEWPARAM(BS_MODE, CBN_SELCHANGE), LPARAM(combo));
    pump();
  }
  // The found rows `sel` selected, APPEND.
  void append_rows(std::initializer_list<int> sel) {
    // The list is multi-select and keeps its marks between calls, so the old ones are cleared
    // first. LB_SETSEL is given the row in WPARAM and the on/off state in LPARAM. The order in
    // `sel` has no effect on the order of appending.
    HWND list = GetDlgItem(search(), BS_LIST);
    const int n = int(SendMessage(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) SendMessage(list, LB_SETSEL, WPARAM(i), 0);
    for (int r : sel) SendMessage(list, LB_SETSEL, WPARAM(r), 1);
    click(search(), BS_APPEND);
  }
  // Channels of the mask on (the rest off), APPEND in TIME LIMIT mode.
  void append_channels(uint32_t mask) {
    // A click toggles a channel, so just the bits that differ from the dialog's mask are clicked.
    // Going from 0x06 to 0x02, for example, takes one click, on channel 2.
    for (int c = 0; c < 8; ++c)
      if (((baksearch_state().mask >> c) & 1) != ((mask >> c) & 1)) click(search(), BS_CHANNEL + c);
    click(search(), BS_APPEND);
  }
  void set_type(int index) {
    // No CBN_SELCHANGE is sent here, unlike in mode(). The choice still reaches the next request:
    // index 3 goes out as type 2 in the range test.
    SendMessage(GetDlgItem(search(), BS_RECTYPE), CB_SETCURSEL, WPARAM(index), 0);
  }
  // Counts over the record of boxes since the last reset, not just the latest one, so an expected
  // 1 also proves that a box was not raised earlier in the test.
  int boxes_of(int m) {
    int n = 0;
    for (int b : bakup_state().boxes) n += b == m;
    return n;
  }
  HWND wnd_ = nullptr;
};

// The two formatters switch units at different points. 1024 MB still prints as MB and 1025 is the
// first value in GB, while 1024 KB already becomes 1.00MB. 0xFFFFF KB is just under 1 GB, so it
// stays in MB and rounds up to 1024.00MB. Zero KB has no unit.
TEST_F(BackupTest, SizeTextsAndRequiredSpace) {
  struct {
    uint32_t mb;
    const char* want;
  } mbs[] = {{0, "      0MB"}, {1024, "   1024MB"}, {1025, "   1.00GB"}, {2560, "   2.50GB"}};
  for (const auto& c : mbs) EXPECT_EQ(screen_mb_text(c.mb), c.want) << c.mb;
  struct {
    uint64_t kb;
    const char* want;
  } kbs[] = {{0, "0"}, {1, "1KB"}, {1023, "1023KB"}, {1024, "1.00MB"}, {0xFFFFF, "1024.00MB"},
             {0x100000, "1.00GB"}, {0x280000, "2.50GB"}};
  for (const auto& c : kbs) EXPECT_EQ(bakupwnd_kb_text(c.kb), c.want) << c.kb;
}

TEST_F(BackupTest, DeviceListBoundedRefusedAndShort) {
  reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(1, 1, 200));
  ASSERT_EQ(rows(wnd_, BK_DEVICES),
            std::vector<std::string>{"USB DISK      1          1.00GB       200MB"});
  EXPECT_EQ(SendMessage(GetDlgItem(wnd_, BK_DEVICES), LB_GETCURSEL, 0, 0), 0);
  EXPECT_EQ(SendMessage(GetDlgItem(wnd_, BK_DEVICES), LB_GETITEMDATA, 0, 0), 200) << "item data: free MB";
  // `read_away` is the growth expected from this reply alone: the records beyond the 20 the window
  // lists, so 22 - 20 = 2.
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> body;
    int rows, read_away;
  } cases[] = {
      {"two DVD writers", 0, devices(2, 2, 4000, 1), 2, 0},
      {"count 0", 0, devices(0, 0, 0), 0, 0},
      {"refused", 0x9000F, devices(1, 1, 10), 0, 0},
      {"short body", 0, devices(3, 2, 10), 0, 0},
      {"22 devices: 20 listed, 2 read away", 0, devices(22, 22, 10), 20, 2},
  };
  // The cases share one window and run in order. The last must stay last, because the check of the
  // twentieth row after the loop reads the list it leaves.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter runs on through the test, so the difference is compared.
    const int before = bakup_state().read_away;
    reply(proto::REC_CMD_BACKUP_DEV_INFO, c.code, c.body);
    EXPECT_EQ(int(rows(wnd_, BK_DEVICES).size()), c.rows);
    EXPECT_EQ(bakup_state().read_away - before, c.read_away);
  }
  EXPECT_EQ(rows(wnd_, BK_DEVICES)[19].substr(0, 16), "USB DISK      20");
  // DETECT asks again with the list emptied; the unrelated tags are not the window's.
  click(wnd_, BK_DETECT);
  EXPECT_TRUE(rows(wnd_, BK_DEVICES).empty());
  EXPECT_EQ(sent_tags(), std::vector<uint32_t>{proto::REC_CMD_BACKUP_DEV_INFO});
  // -1 is how the window says that a reply is not its own.
  EXPECT_EQ(reply(proto::REC_CMD_HD_INFO, 0, {}), -1);
  // No box has been raised in the whole test, so neither the refused nor the short device reply is
  // reported to the user.
  EXPECT_TRUE(bakup_state().boxes.empty());
}

TEST_F(BackupTest, FilesAppendedOnceUntilTheListIsFull) {
  open_search();
  EXPECT_FALSE(IsWindowEnabled(wnd_)) << "the window waits while the search is shown";
  std::vector<std::vector<uint8_t>> recs;
  // The rows differ in id, start, channel and type. Row 2, for example, starts at T0 + 1200, which
  // is 22:33:20, is on channel 2, shown as 03, and has type 0x12, shown as M. A size of 1048576
  // bytes shows as 1.00M.
  for (uint32_t i = 0; i < 16; ++i) recs.push_back(slot(100 + i, 1048576, T0 + 600 * i, uint8_t(i % 8), 0x10 | (i % 3)));
  click(search(), BS_SEARCH);
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, proto::REC_CMD_BACKUP_SEARCH);
  EXPECT_EQ(out[0].param, 0u);
  // The 44-byte request is checked by offset: word 4 is at byte 16, word 6 at byte 24, and the
  // type and new-search flags are single bytes at 22 and 40.
  ASSERT_EQ(out[0].body.size(), 44u);
  EXPECT_EQ(out[0].word(4), 16u) << "count";
  EXPECT_EQ(out[0].word(6), 0xFFu) << "all channels";
  EXPECT_EQ(out[0].body[22], 255) << "all types";
  EXPECT_EQ(out[0].body[40], 1) << "a new search";
  found(recs);
  ASSERT_EQ(rows(search(), BS_LIST).size(), 16u);
  EXPECT_EQ(text(BK_FILES), "0");
  append_rows({0, 2});
  append_rows({2, 0, 1});  // 0 and 2 again: only 1 is new
  const bakup_state_t& s = bakup_state();
  ASSERT_EQ(s.files.size(), 3u);
  // The new file goes to the end: slot 101 is found row 1, placed after rows 0 and 2 from the
  // first APPEND.
  EXPECT_EQ(s.files[2].slot_id, 101u);
  EXPECT_EQ(s.files[0].location, 1);
  EXPECT_EQ(rows(wnd_, BK_LIST)[0], "2023-11-14 01   N      1.00M 22:13:20 22:23:20");
  EXPECT_EQ(rows(wnd_, BK_LIST)[1], "2023-11-14 03   M      1.00M 22:33:20 22:43:20");
  EXPECT_EQ(text(BK_FILES), "3");
  EXPECT_EQ(text(BK_SPACE), "3.00MB");
  // Three files of 1 MB need 4: the requirement is one above the 3 whole megabytes, which leaves
  // room for a part megabyte.
  EXPECT_EQ(bakupwnd_required_mb(), 4u);
  // Up to 16 entries; the 17th is refused with 283 and the rest not looked at.
  append_rows({3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  EXPECT_EQ(s.files.size(), 16u);
  EXPECT_EQ(boxes_of(283), 0);
  // New slot ids, so the duplicate check cannot be what keeps these two out; the full list is.
  found({slot(200, 5000, T0, 0, 0x10), slot(201, 5000, T0, 0, 0x10)});
  append_rows({0, 1});
  EXPECT_EQ(s.files.size(), 16u);
  EXPECT_EQ(boxes_of(283), 1) << "one box, not one per row";
  // APPEND without a row: 36.
  append_rows({});
  EXPECT_EQ(boxes_of(36), 0) << "the dialog's own box";
  EXPECT_EQ(baksearch_state().not_found, 0);
  // EXIT gives the window back.
  click(search(), BS_EXIT);
  EXPECT_FALSE(IsWindowVisible(search()));
  EXPECT_TRUE(IsWindowEnabled(wnd_));
}

TEST_F(BackupTest, RangesContainmentAndSizeReplies) {
  open_search();
  mode(1);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(search(), BS_LIST))) << "no rows in TIME LIMIT";
  const uint32_t day = uint32_t(SendMessage(GetDlgItem(search(), BS_DATE), VCM_GETVALUE, 0, 0));
  // The time of day is packed as one byte each for hour, minute and second: 0x173B3B is 23, 59,
  // 59. The range thus covers the whole day, as the listed row shows further down.
  const uint32_t start = uint32_t(playsearch_time(day, 0)), end = uint32_t(playsearch_time(day, 0x173B3B));
  append_channels(0x06);  // channels 1 and 2, all types
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 2u);
  // The param numbers the ranges from 0 in the order they were asked, and the channel is carried
  // twice, in the head and in word 2 of the body.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(out[size_t(i)].tag, proto::REC_CMD_BACKUP_RANGE_INFO);
    EXPECT_EQ(out[size_t(i)].param, uint32_t(i));
    EXPECT_EQ(out[size_t(i)].channel, i + 1);
    ASSERT_EQ(out[size_t(i)].body.size(), 16u);
    EXPECT_EQ(out[size_t(i)].word(0), start);
    EXPECT_EQ(out[size_t(i)].word(1), end);
    EXPECT_EQ(out[size_t(i)].word(2), uint32_t(i + 1));
    EXPECT_EQ(out[size_t(i)].word(3), 255u);
  }
  const bakup_state_t& s = bakup_state();
  EXPECT_EQ(s.ranges.size(), 2u);
  EXPECT_TRUE(rows(wnd_, BK_LIST).empty()) << "no row before the size";
  // Contained ranges are not asked again: the same channels, any type.
  set_type(3);
  // Channel 2 stays in the selection from before, now with a narrower type. Its range already
  // covers all types over the same hours, although its size has not come yet, so nothing is sent.
  append_channels(0x02);
  EXPECT_TRUE(sent().empty());

  struct Reply {
    const char* what;
    uint32_t param;
    uint16_t channel;
    uint32_t code;
    std::vector<uint8_t> body;
    size_t ranges, rows;
    int read_away;
  } replies[] = {
      {"another channel: nobody waits", 0, 5, 0, u32s({1, 10}), 2, 0, 1},
      {"channel 1 filled", 0, 1, 0, u32s({3, 2048}), 2, 1, 0},
      {"channel 1 again: read away", 0, 1, 0, u32s({3, 2048}), 2, 1, 1},
      {"channel 2 short: the range goes", 1, 2, 0, u32s({3}), 1, 1, 0},
  };
  // These replies build on one another. The first has the param of a waiting range but the wrong
  // channel, so the param alone does not make a match. The second fills channel 1 with 3 files and
  // 2048 KB, after which the same reply finds nobody waiting. The short one does match, so it
  // drops its range and is not counted as read away.
  for (const Reply& r : replies) {
    SCOPED_TRACE(r.what);
    const int before = s.read_away;
    reply(proto::REC_CMD_BACKUP_RANGE_INFO, r.code, r.body, r.param, r.channel);
    EXPECT_EQ(s.ranges.size(), r.ranges);
    EXPECT_EQ(rows(wnd_, BK_LIST).size(), r.rows);
    EXPECT_EQ(s.read_away - before, r.read_away);
  }
  EXPECT_EQ(rows(wnd_, BK_LIST)[0].substr(10), " 02   ALL    2.00M 00:00:00 23:59:59");
  EXPECT_EQ(text(BK_FILES), "3");
  EXPECT_EQ(text(BK_SPACE), "2.00MB");
  // Channel 2 again with motion only: asked (param 1), refused: gone.
  append_channels(0x04);
  // Since the short reply removed channel 2's range, nothing contains this one and it is asked
  // for. The param is 1 again because one range is left in the list.
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].param, 1u);
  EXPECT_EQ(out[0].word(3), 2u);
  reply(proto::REC_CMD_BACKUP_RANGE_INFO, 0xFFFFFFFF, {}, 1, 2);
  EXPECT_EQ(s.ranges.size(), 1u);
  // CLR ALL while a size is asked for: the reply that follows is read away.
  append_channels(0x08);
  ASSERT_EQ(sent().size(), 1u);
  click(wnd_, BK_CLRALL);
  EXPECT_TRUE(s.ranges.empty());
  EXPECT_TRUE(rows(wnd_, BK_LIST).empty());
  EXPECT_EQ(text(BK_FILES), "0");
  EXPECT_EQ(text(BK_SPACE), "0");
  // Taken after CLR ALL, so the growth of 1 belongs to the late reply alone.
  const int before = s.read_away;
  reply(proto::REC_CMD_BACKUP_RANGE_INFO, 0, u32s({1, 5}), 1, 3);
  EXPECT_TRUE(rows(wnd_, BK_LIST).empty());
  EXPECT_EQ(s.read_away - before, 1);
}

TEST_F(BackupTest, ClearSelectedKeepsRowsAndReferencesPairedInTheJob) {
  reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(1, 1, 10));
  open_search();
  // The two files differ in slot, location and channel, so the job entry shows whether all the
  // fields moved up together when the first row was cleared.
  found({slot(7, 3000, T0, 0, 0x10, 2), slot(8, 4000, T0 + 600, 1, 0x11, 3)});
  append_rows({0, 1});
  mode(1);
  append_channels(0x80);
  ASSERT_EQ(sent().size(), 1u);  // the size
  reply(proto::REC_CMD_BACKUP_RANGE_INFO, 0, u32s({2, 100}), 0, 7);
  // A range still waiting for its size does not go with the job.
  append_channels(0x01);
  ASSERT_EQ(sent().size(), 1u);
  click(search(), BS_EXIT);
  // Two files and the range with a known size. The range on channel 0 is still waiting and has no
  // row.
  ASSERT_EQ(rows(wnd_, BK_LIST).size(), 3u);
  // The first file's row away: the second file moves up.
  SendMessage(GetDlgItem(wnd_, BK_LIST), LB_SETCURSEL, 0, 0);
  click(wnd_, BK_CLRSEL);
  ASSERT_EQ(rows(wnd_, BK_LIST).size(), 2u);
  // Down from 4 to 3: one file is left, plus the 2 recordings in channel 7's range.
  EXPECT_EQ(text(BK_FILES), "3");
  click(wnd_, BK_BACKUP);
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  const Sent& job = out[0];
  EXPECT_EQ(job.tag, proto::REC_CMD_BACKUP_START);
  EXPECT_EQ(job.op, 4);
  // A 4-byte head and two 20-byte entries. The second half of the head is the entry count, which
  // leaves out the waiting range.
  ASSERT_EQ(job.body.size(), 4u + 2 * 20);
  EXPECT_EQ(proto::get_le16(&job.body[0]), 0);
  EXPECT_EQ(proto::get_le16(&job.body[2]), 2);
  // The five words of a file's entry: 0 marks a file, then location 3 and slot 8, with the last
  // two unused. A range's entry starts with 1 and has its channel and type in the fourth and fifth
  // words, at bytes 36 and 40 here.
  const uint32_t file[5] = {0, 3, 8, 0, 0};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(proto::get_le32(&job.body[size_t(4 + 4 * i)]), file[i]) << i;
  EXPECT_EQ(proto::get_le32(&job.body[24]), 1u);
  EXPECT_EQ(proto::get_le32(&job.body[36]), 7u) << "the range's channel";
  EXPECT_EQ(proto::get_le32(&job.body[40]), 255u);
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(wnd_, BK_BACKUP)));
  EXPECT_EQ(text(BK_PROGRESS), "0% OK");
  EXPECT_EQ(boxes_of(285), 1);
}

TEST_F(BackupTest, ARangeClearedWhileAnotherWaitsKeepsThePairs) {
  reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(1, 1, 100));
  open_search();
  mode(1);
  append_channels(0x01);
  append_channels(0x03);  // channel 0 is inside the first: only channel 1 asked
  std::vector<Sent> out = sent();
  // One request from each APPEND. Channel 0's first range contains the second even before its size
  // is known.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].param, 1u);
  reply(proto::REC_CMD_BACKUP_RANGE_INFO, 0, u32s({1, 10}), 0, 0);
  click(search(), BS_EXIT);
  // Channel 0's row away while channel 1's size is still asked for: the
  // waiting range moves up, its reply (param 1) still finds it.
  SendMessage(GetDlgItem(wnd_, BK_LIST), LB_SETCURSEL, 0, 0);
  click(wnd_, BK_CLRSEL);
  const bakup_state_t& s = bakup_state();
  ASSERT_EQ(s.ranges.size(), 1u);
  EXPECT_EQ(s.ranges[0].channel, 1u);
  EXPECT_TRUE(rows(wnd_, BK_LIST).empty());
  // The param is still the 1 it was asked with, although the range now stands at index 0.
  reply(proto::REC_CMD_BACKUP_RANGE_INFO, 0, u32s({2, 20}), 1, 1);
  ASSERT_EQ(rows(wnd_, BK_LIST).size(), 1u);
  EXPECT_EQ(rows(wnd_, BK_LIST)[0].substr(10, 4), " 02 ");
  EXPECT_EQ(text(BK_FILES), "2");
  click(wnd_, BK_BACKUP);
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  // One entry: 4 + 20 bytes. Its channel is the fourth word, at 4 + 12 = 16.
  ASSERT_EQ(out[0].body.size(), 24u);
  EXPECT_EQ(proto::get_le32(&out[0].body[16]), 1u) << "channel 1's range, the one listed";
}

TEST_F(BackupTest, JobNeedsADeviceAndItsSpace) {
  open_search();
  found({slot(1, 1048576, T0, 0, 0x10)});
  append_rows({0});
  click(search(), BS_EXIT);
  // Empties the record of requests so that the final check sees what BACKUP sends and nothing
  // older.
  sent();
  click(wnd_, BK_BACKUP);
  EXPECT_EQ(boxes_of(282), 1) << "no device listed";
  reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(1, 1, 1));
  click(wnd_, BK_BACKUP);
  EXPECT_EQ(boxes_of(284), 1) << "1024 KB need 2 MB";
  // Free space equal to the requirement is enough: 1024 KB need 2 MB, 1 MB was refused and 2 MB
  // starts the job.
  reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(1, 1, 2));
  click(wnd_, BK_BACKUP);
  EXPECT_EQ(sent_tags(), std::vector<uint32_t>{proto::REC_CMD_BACKUP_START});
}

// A list whose entries hold no file (a channel's range without recordings:
// TOTAL FILES 0) makes no job: its own box, nothing sent.
TEST_F(BackupTest, AJobWithoutFilesIsRefusedBeforeItStarts) {
  reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(1, 1, 100));
  open_search();
  mode(1);
  append_channels(0x02);
  sent();
  // A size reply of zero files is still a valid answer, so the range gets its row. That is how a
  // list can have entries and yet no file.
  reply(proto::REC_CMD_BACKUP_RANGE_INFO, 0, u32s({0, 0}), 0, 1);
  ASSERT_EQ(rows(wnd_, BK_LIST).size(), 1u);
  EXPECT_EQ(text(BK_FILES), "0");
  click(search(), BS_EXIT);
  sent();
  click(wnd_, BK_BACKUP);
  EXPECT_TRUE(sent().empty());
  // Boxes with the menu's extra texts are recorded as 1000 plus the text's id, which keeps them
  // apart from the plain message numbers such as 282.
  EXPECT_EQ(bakup_state().boxes.back(), 1000 + LANG_EXTRA_BACKUP_EMPTY);
  EXPECT_NE(kit_boxes_json().find("\"NO FILE TO BACK UP!\""), std::string::npos);
}

TEST_F(BackupTest, JobResultsProgressAndStop) {
  reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(1, 1, 100));
  open_search();
  found({slot(1, 50000, T0, 0, 0x10)});
  append_rows({0});
  click(search(), BS_EXIT);
  struct Case {
    uint32_t code;
    // Several codes share box 289. Success, code 0, must be the last case, because the checks
    // after the loop look at the state that a completed job leaves.
    int msg;
  } cases[] = {{0x9000D, 288}, {0x9000E, 289}, {0x90010, 290}, {0x90012, 289}, {0x90013, 289},
               {0x90015, 292}, {0x90016, 293}, {0x90040, 1000 + LANG_EXTRA_BACKUP_STOPPED},
               {0x90041, 1000 + LANG_EXTRA_BACKUP_EMPTY}, {0, 286}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Drops what the case before left on the link, so that the next check sees the start request
    // alone.
    sent();
    click(wnd_, BK_BACKUP);
    ASSERT_EQ(sent_tags(), std::vector<uint32_t>{proto::REC_CMD_BACKUP_START});
    reply(proto::REC_CMD_BACKUP_PROGRESS, 0, u32s({37}));
    EXPECT_EQ(text(BK_PROGRESS), "37% OK");
    reply(proto::REC_CMD_BACKUP_START, c.code, {});
    EXPECT_EQ(bakup_state().result_msg, c.msg);
    EXPECT_EQ(bakup_state().boxes.back(), c.msg);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(wnd_, BK_BACKUP)));
    // Gives the next case a device list to work with. After success none is given, so the emptied
    // list and the new device request can be checked below.
    if (c.code != 0) reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(1, 1, 100));
  }
  // Completed: the devices asked again, the list empty until they come.
  EXPECT_EQ(sent_tags(), std::vector<uint32_t>{proto::REC_CMD_BACKUP_DEV_INFO});
  EXPECT_TRUE(rows(wnd_, BK_DEVICES).empty());
  EXPECT_EQ(bakup_state().devices, 0);
  // A code the window has no words for leaves BACKUP waiting.
  reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(1, 1, 100));
  click(wnd_, BK_BACKUP);
  sent();
  // BACKUP stays disabled and the job counts as running, which is the state that STOP is tried in
  // next.
  reply(proto::REC_CMD_BACKUP_START, 0x12345, {});
  EXPECT_FALSE(IsWindowEnabled(GetDlgItem(wnd_, BK_BACKUP)));
  // STOP: the question; YES sends the cancel (op 8) and gives BACKUP back.
  click(wnd_, BK_STOP);
  EXPECT_EQ(bakup_state().boxes.back(), 287);
  // The answer is sent straight to the window, with the box's number in LPARAM to tell which
  // question it belongs to. NO must leave the job alone.
  SendMessage(wnd_, WM_MSGBOX_RESULT, WPARAM(IDNO), 287);
  EXPECT_TRUE(sent().empty());
  SendMessage(wnd_, WM_MSGBOX_RESULT, WPARAM(IDYES), 287);
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, proto::REC_CMD_BACKUP_START);
  // The cancel uses the same tag as the start; the op tells them apart, 4 for start and 8 for
  // cancel, and the cancel has no body.
  EXPECT_EQ(out[0].op, 8);
  EXPECT_TRUE(out[0].body.empty());
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(wnd_, BK_BACKUP)));
}

TEST_F(BackupTest, RemoveEjectsTheSelectedDevice) {
  click(wnd_, BK_REMOVE);
  EXPECT_TRUE(sent().empty()) << "nothing listed";
  reply(proto::REC_CMD_BACKUP_DEV_INFO, 0, devices(2, 2, 100));
  // The second row is picked so that the 1 in the request proves the selection was used and not a
  // default of 0.
  SendMessage(GetDlgItem(wnd_, BK_DEVICES), LB_SETCURSEL, 1, 0);
  click(wnd_, BK_REMOVE);
  std::vector<Sent> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].tag, proto::REC_CMD_BACKUP_EJECT);
  EXPECT_EQ(out[0].body, u32s({1}));
  // A value of 0 or more means the window is busy waiting for the reply; -1 means it is not. Both
  // a failed and an awaited removal are told apart by this.
  EXPECT_GE(dlg_busy_left(wnd_), 0);
  reply(proto::REC_CMD_BACKUP_EJECT, 0x9000F, {});
  EXPECT_EQ(bakup_state().boxes.back(), 291);
  EXPECT_EQ(dlg_busy_left(wnd_), -1);
  EXPECT_EQ(rows(wnd_, BK_DEVICES).size(), 2u) << "a failed removal keeps the list";
  click(wnd_, BK_REMOVE);
  sent();
  // A successful removal brings the new device list in its own reply, so the rows change without
  // another device request.
  reply(proto::REC_CMD_BACKUP_EJECT, 0, devices(1, 1, 100));
  EXPECT_EQ(rows(wnd_, BK_DEVICES).size(), 1u);
  click(wnd_, BK_REMOVE);
  sent();
  reply(proto::REC_CMD_BACKUP_EJECT, 0, devices(0, 0, 0));
  EXPECT_TRUE(rows(wnd_, BK_DEVICES).empty());
  EXPECT_EQ(bakup_state().devices, 0);
}

TEST_F(BackupTest, ExitDestroysTheSearchAndGivesTheOpenerBack) {
  EXPECT_FALSE(IsWindowEnabled(owner_));
  // The handle is kept before EXIT, since the state it is read from is cleared as the window
  // closes.
  HWND dlg = search();
  click(wnd_, BK_EXIT);
  EXPECT_FALSE(IsWindow(dlg));
  EXPECT_FALSE(bakup_state().wnd);
  EXPECT_TRUE(IsWindowEnabled(owner_));
  EXPECT_EQ(get_cur_dialog(), nullptr);
}

}  // namespace
