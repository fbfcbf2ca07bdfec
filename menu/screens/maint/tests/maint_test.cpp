// The maintenance windows on the window system's test devices with a socket
// pair as the link: the disk slots and their replies (one disk in slot 1,
// no disk, refused, more disks than the window keeps, short bodies), the
// format dialogue with its progress and results; the reboot schedule's day
// items both ways, its save and the upgrade dialogue's answers; the output
// window's adjustments, its change stored before it is asked for, the
// countdown and the three ways of reverting, the give-up when the restart
// never comes, saving on closing; the restore masks and results.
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
#include "menu/screens/kit/kit.h"
#include "menu/screens/kit/kit_internal.h"
#include "menu/screens/kit/tests/screen_fixture.h"
#include "menu/screens/maint/maint.h"
#include "menu/screens/maint/maint_internal.h"
#include "protocol/bytes.h"
#include "protocol/main_cmd.h"
#include "protocol/playback_cmd.h"
#include "protocol/rec_cmd.h"
#include "protocol/sched_cmd.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

// A 12-byte disk record: read only in byte 0, valid in byte 1, the slot in byte 3, then capacity
// and free space in MB as little endian words. Byte 2 stays 0.
std::vector<uint8_t> disk(uint8_t ro, uint8_t valid, uint8_t slot, uint32_t cap, uint32_t free_mb) {
  std::vector<uint8_t> r(12, 0);
  r[0] = ro, r[1] = valid, r[3] = slot;
  proto::put_le32(&r[4], cap);
  proto::put_le32(&r[8], free_mb);
  return r;
}

// A REC_CMD_HD_DAMAGE reply's record: the disk's position, its damaged
// partitions, whether it answers.
std::vector<uint8_t> damage(uint8_t slot, uint8_t damaged, uint8_t answers = 1) {
  return {slot, damaged, answers, 0};
}

std::vector<uint8_t> le32(uint32_t v) {
  std::vector<uint8_t> b(4);
  proto::put_le32(b.data(), v);
  return b;
}

// Sets up the screen, the controls and the link for each test. A test plays the recorder: it takes
// the window's requests with sent(), which hands over those since its last call, and answers them
// with reply(). Many tests therefore call sent() just to drop the opening requests before the step
// they check.
class MaintTest : public ScreenTest {
 protected:
  // Set in the constructor because SetUp starts the window system before doing anything else.
  MaintTest() { screen_w_ = 1024, screen_h_ = 768; }
  void SetUp() override {
    start();
    register_dialog_controls();
    MwRegisterTimectrlControl();
    MwRegisterSliderControl();
    msgbox_register();
    make_menu_font();
    maint_register();
    // Both are globals that some tests change (byte 29 of sysinfo, the pending switch), so they
    // are cleared here to keep one test's values from the next.
    std::memset(sysinfo, 0, sizeof sysinfo);
    switch_info = switch_info_t{};
    // A fatal failure inside open_link would only return from that function; the macro makes it
    // end SetUp as well.
    ASSERT_NO_FATAL_FAILURE(open_link());
    pump();
  }
  void TearDown() override {
    // The window handles live in statics that outlast a test. A window left open here would still
    // be on record, and the next create would hand back the old handle instead of making a window.
    for (HWND w : {diskwnd_window(), sysconfig_window(), outputwnd_window(), restorewnd_window()})
      if (w) DestroyWindow(w);
    finish();
  }
  std::vector<uint32_t> tags(const std::vector<LinkRequest>& s) { return tags_of(s); }
  LRESULT reply(HWND to, uint32_t tag, uint32_t code, const std::vector<uint8_t>& body, uint32_t param = 0,
                int cb = -1) {
    // With cb below 0 the head announces the body's real size; another value makes the head and
    // the body disagree.
    const uint32_t size = cb < 0 ? uint32_t(body.size()) : uint32_t(cb);
    return hand_reply(to, reply_head(tag, param, 0, 0x8004, code, size), body);
  }
  std::string item_text(HWND w, int id) { return text(GetDlgItem(w, id)); }
  // Id 1 is the question or message box and id 2 the tip shown while work is under way, so both
  // can be looked up at the same time.
  HWND box(int id = 1) { return kit_find_box(id); }
  std::string box_text(HWND b) { return b ? static_cast<msgbox_data_t*>(MwGetWindowData(b))->text : "(none)"; }
  // Answers the open message box: YES or NO, whichever button has the focus.
  void answer(bool yes, bool no_focused) {
    HWND b = box();
    // This ASSERT leaves only answer(), not the test that called it, so the test goes on after a
    // missing box and records further failures.
    ASSERT_TRUE(b);
    // Key 13 presses the button with the focus, and key 39 moves to the other one. The move is
    // needed when YES is wanted and NO has the focus, or NO is wanted and YES has it; in both
    // cases the two flags are equal.
    if (yes == no_focused) key(b, 39);
    key(b, 13);
  }
  void close_box() {
    HWND b = box();
    // The box is destroyed without an answer, and having no box at all is fine, so callers need
    // not know whether one was shown.
    if (b) DestroyWindow(b);
    pump();
  }
};

// ---- DISKWND ----

TEST_F(MaintTest, DiskSizesPrintMbUpTo1024ThenGb) {
  // 1024 is the last value printed in MB. 1025 / 1024 rounds to 1.00, and the text is padded to
  // nine characters in both units.
  EXPECT_EQ(screen_mb_text(1024), "   1024MB");
  EXPECT_EQ(screen_mb_text(1025), "   1.00GB");
  EXPECT_EQ(screen_mb_text(8192), "   8.00GB");
}

TEST_F(MaintTest, DiskRepliesSetSlotsPicturesAndDetails) {
  // One reply and what the window must show after it. icons are the pictures of slots 0 and 1;
  // details are the state, the capacity and the free space, read from controls 639, 641 and 643.
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> body;
    std::vector<uint8_t> damage;  // the damaged partitions' reply, when one comes
    const char* icons[2];
    int selected;
    const char* details[3];
    int message;   // the box shown, -1 none
    bool list_enabled;
  };
  // This disk sits in slot 1, and its free space of 1024 is just small enough to print in MB.
  const auto one = disk(0, 1, 1, 8192, 1024);
  const auto ro = disk(1, 0, 0, 1024, 1000);
  // The slot of the first record is the one selected, whatever its place in the list: with {one,
  // ro} slot 1 is chosen though slot 0 is filled too. The third record also names slot 1, so the
  // unchanged 8.00GB shows that it did not overwrite the first. Damage 0x0C is bits 2 and 3,
  // partitions 3 and 4, of which the text names the lower.
  const std::vector<Case> cases = {
      {"one disk in slot 1 only", 0, counted(1, {one}), counted(1, {damage(1, 0)}), {"disk_none", "disk_ok"}, 1,
       {"READ-WRITE", "   8.00GB", "   1024MB"}, -1, true},
      {"two disks, the first not valid and read only", 0, counted(2, {ro, one}), {}, {"disk_error", "disk_ok"}, 0,
       {"READ ONLY", "   1024MB", "   1000MB"}, -1, true},
      {"three disks: two kept, the third read away", 0, counted(3, {one, ro, disk(0, 1, 1, 1, 1)}), {},
       {"disk_error", "disk_ok"}, 1, {"READ-WRITE", "   8.00GB", "   1024MB"}, -1, true},
      {"a disk recording with partitions 3 and 4 damaged", 0, counted(1, {disk(0, 1, 0, 8192, 1024)}),
       counted(1, {damage(0, 0x0C)}), {"disk_error", "disk_none"}, 0, {"PARTITION 3 DAMAGED", "   8.00GB", "   1024MB"},
       -1, true},
      {"a disk whose index partition is damaged", 0, counted(1, {disk(0, 0, 1, 8192, 0)}),
       counted(1, {damage(1, 0x01)}), {"disk_none", "disk_error"}, 1, {"PARTITION 1 DAMAGED", "   8.00GB", "      0MB"},
       -1, true},
      {"a disk that does not answer, the other records", 0, counted(2, {disk(0, 0, 0, 0, 0), one}),
       counted(2, {damage(0, 0, 0), damage(1, 0)}), {"disk_error", "disk_ok"}, 0, {"NOT RESPONDING", "", ""}, -1,
       true},
      {"no disk", 0, counted(0, {}), {}, {"disk_busy", "disk_busy"}, -1, {"NULL", "NULL", "NULL"}, 176, false},
      {"refused", 1, counted(1, {one}), {}, {"disk_busy", "disk_busy"}, -1, {"NULL", "NULL", "NULL"}, 89, true},
      {"no count", 0, {1, 0}, {}, {"disk_busy", "disk_busy"}, -1, {"NULL", "NULL", "NULL"}, 89, true},
      {"short record: dropped", 0, counted(2, {one}), {}, {"disk_busy", "disk_busy"}, -1, {"NULL", "NULL", "NULL"}, -1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND w = diskwnd_create(owner_);
    ASSERT_TRUE(w);
    pump();
    EXPECT_FALSE(IsWindowEnabled(owner_));
    EXPECT_EQ(get_cur_dialog(), w);
    const auto s = sent();
    // Opening the window asks for the disks first and for their damaged partitions right after,
    // without waiting for the first answer.
    ASSERT_EQ(tags(s), (std::vector<uint32_t>{proto::REC_CMD_HD_INFO, proto::REC_CMD_HD_DAMAGE}));
    EXPECT_EQ(s[0].op, 4);
    EXPECT_EQ(reply(w, 0x90016, c.code, c.body), 0);
    // Cases without a damage body leave that second request unanswered, so they check what the
    // disk records show by themselves.
    if (!c.damage.empty()) {
      EXPECT_EQ(reply(w, 0x90033, 0, c.damage), 0);
    }
    const std::string dump = diskwnd_json();
    EXPECT_NE(dump.find(std::string("\"icons\":[\"") + c.icons[0] + "\",\"" + c.icons[1] + "\"]"), std::string::npos)
        << dump;
    EXPECT_NE(dump.find("\"selected\":" + std::to_string(c.selected) + ","), std::string::npos) << dump;
    EXPECT_EQ(item_text(w, 639), c.details[0]);
    EXPECT_EQ(item_text(w, 641), c.details[1]);
    EXPECT_EQ(item_text(w, 643), c.details[2]);
    // With nothing selected the list's own selection is not compared; the dump has already been
    // checked for -1.
    if (c.selected >= 0) {
      EXPECT_EQ(SendMessage(GetDlgItem(w, 634), CB_GETCURSEL, 0, 0), c.selected);
    }
    EXPECT_EQ(IsWindowEnabled(GetDlgItem(w, 634)) != 0, c.list_enabled);
    // The expected text is taken from the English table by number, so the check is on which
    // message appears, not on its wording.
    EXPECT_EQ(box_text(box()), c.message < 0 ? "(none)" : lang_descriptor(LANG_ENGLISH, 1)->messages[c.message]);
    close_box();
    // Control 644 closes the window. The owner, disabled while it was open, must be usable again,
    // and no dialog may stay current.
    click(w, 644);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_TRUE(IsWindowEnabled(owner_));
    EXPECT_EQ(get_cur_dialog(), nullptr);
  }
}

// A disk that does not answer cannot be formatted: GO names it as not
// answering, without the question to erase it, and nothing is sent.
TEST_F(MaintTest, DiskGoOnADiskThatDoesNotAnswer) {
  HWND w = diskwnd_create(owner_);
  sent();
  reply(w, 0x90016, 0, counted(2, {disk(0, 1, 0, 8192, 1024), disk(0, 0, 1, 0, 0)}));
  // The second record has 0 in its third byte: the disk in slot 1 does not answer.
  reply(w, 0x90033, 0, counted(2, {damage(0, 0), damage(1, 0, 0)}));
  SendMessage(GetDlgItem(w, 634), CB_SETCURSEL, 1, 0);
  // The selection was set by message and not by a user, so the notification that makes the window
  // show the chosen slot is sent by hand.
  SendMessage(w, WM_COMMAND, MAKEWPARAM(634, CBN_SELCHANGE), LPARAM(GetDlgItem(w, 634)));
  pump();
  EXPECT_EQ(item_text(w, 639), "NOT RESPONDING");
  click(w, 637);
  // Slots count from 0 and the text from 1, so slot 1 is HARD DISK2.
  EXPECT_EQ(box_text(box()), "HARD DISK2: NOT RESPONDING");
  close_box();
  EXPECT_TRUE(sent().empty());
  // The disk that answers is asked about first, as ever.
  SendMessage(GetDlgItem(w, 634), CB_SETCURSEL, 0, 0);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(634, CBN_SELCHANGE), LPARAM(GetDlgItem(w, 634)));
  pump();
  click(w, 637);
  EXPECT_EQ(box_text(box()), lang_descriptor(LANG_ENGLISH, 1)->messages[191]);
  close_box();
}

TEST_F(MaintTest, DiskGoOnAnEmptySlotAndTheListChange) {
  HWND w = diskwnd_create(owner_);
  sent();
  // The only disk is in slot 1, which leaves slot 0 empty for the steps below.
  reply(w, 0x90016, 0, counted(1, {disk(0, 1, 1, 2048, 100)}));
  // Slot 0 chosen in the list: no disk, the label texts, GO says 195.
  SendMessage(GetDlgItem(w, 634), CB_SETCURSEL, 0, 0);
  SendMessage(w, WM_COMMAND, MAKEWPARAM(634, CBN_SELCHANGE), LPARAM(GetDlgItem(w, 634)));
  pump();
  EXPECT_EQ(item_text(w, 639), "NULL");
  click(w, 637);
  EXPECT_EQ(box_text(box()), "THE DISK YOU SELECTED DOES NOT EXIST!");
  close_box();
  EXPECT_TRUE(sent().empty());
  // Other commands are the dispatch's; the recorder's 0x9001B is taken.
  EXPECT_EQ(reply(w, 0x9001B, 0, {}), 0);
  EXPECT_EQ(reply(w, 0x10013, 0, {}), -1);
}

TEST_F(MaintTest, DiskFormatDialogueProgressAndResults) {
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> body;
    const char* result;
    const char* icon;
    const char* free_text;
  };
  // A successful format returns a fresh disk record that replaces the slot's: 8000 / 1024 = 7.81GB
  // free. After a refusal or a failure there is no record, and slot 1 keeps its not valid state
  // with 0MB free.
  const std::vector<Case> cases = {
      {"formatted", 0, disk(0, 1, 1, 8192, 8000), "HARD DISK DRIVE FORMATTING COMPLETE!", "disk_ok", "   7.81GB"},
      {"a channel records", 0x9000C, {}, "PLEASE STOP ALL RECORDING FIRST!", "disk_error", "      0MB"},
      {"failed", 0x90009, {}, "HARD DISK DRIVE FORMATTING FAILURE!", "disk_error", "      0MB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND w = diskwnd_create(owner_);
    sent();
    // Slot 1 holds the second record: the format asks for index 1.
    reply(w, 0x90016, 0, counted(2, {disk(0, 1, 0, 4096, 10), disk(0, 0, 1, 8192, 0)}));
    SendMessage(GetDlgItem(w, 634), CB_SETCURSEL, 1, 0);
    SendMessage(w, WM_COMMAND, MAKEWPARAM(634, CBN_SELCHANGE), LPARAM(GetDlgItem(w, 634)));
    pump();
    click(w, 637);
    EXPECT_EQ(box_text(box()), "ALL DATA IN THE HDD WILL BE DELETED, CONTINUE?");
    // The erase question opens with the focus on YES, so Enter alone confirms it.
    answer(true, false);
    HWND tip = box(2);
    ASSERT_TRUE(tip);
    EXPECT_EQ(box_text(tip), "FORMATTING HARD DISK DRIVE,COMPLETED 0%.");
    const auto s = sent();
    ASSERT_EQ(tags(s), std::vector<uint32_t>{proto::REC_CMD_HD_FORMAT});
    // The request names the disk by its index as a 4-byte word, here 1 for the second disk.
    EXPECT_EQ(s[0].body, le32(1));
    // Progress: a whole 4-byte body moves the tip; a short one does not.
    EXPECT_EQ(reply(w, 0x9002B, 0, le32(40)), 0);
    EXPECT_EQ(box_text(tip), "FORMATTING HARD DISK DRIVE,COMPLETED 40%.");
    // Two bytes cannot hold the percentage, so the tip must stay at 40.
    reply(w, 0x9002B, 0, {99, 0});
    EXPECT_EQ(box_text(tip), "FORMATTING HARD DISK DRIVE,COMPLETED 40%.");
    reply(w, 0x9002B, 0, le32(100));
    // The final reply ends the job whatever its code: the tip goes and one result box takes its
    // place.
    EXPECT_EQ(reply(w, 0x9001A, c.code, c.body), 0);
    EXPECT_EQ(box(2), nullptr) << "the tip goes with the reply";
    EXPECT_EQ(box_text(box()), c.result);
    // Slot 0 was not formatted, so its picture stays the same in all three cases.
    EXPECT_NE(diskwnd_json().find(std::string("\"icons\":[\"disk_ok\",\"") + c.icon + "\"]"), std::string::npos)
        << diskwnd_json();
    EXPECT_EQ(item_text(w, 643), c.free_text);
    close_box();
    click(w, 644);
  }
}

// NO to the erase question must leave no second box, no progress tip and no request behind.
TEST_F(MaintTest, DiskNoAnswersNothing) {
  HWND w = diskwnd_create(owner_);
  sent();
  reply(w, 0x90016, 0, counted(1, {disk(0, 1, 0, 100, 10)}));
  click(w, 637);
  answer(false, false);
  EXPECT_EQ(box(), nullptr);
  EXPECT_EQ(box(2), nullptr);
  EXPECT_TRUE(sent().empty());
}

// ---- SYSCONFIG ----

TEST_F(MaintTest, RebootDayItemsBothWays) {
  // The last three rows have no exact item: 0x0C and 0x41 hold two days and show the lower, and
  // 0x80 holds none of the seven and falls through to item 8. They work in this direction only, so
  // the loop back from items to codes leaves them out.
  struct Row {
    uint32_t code;
    int item;
  } rows[] = {{0, 0}, {127, 1}, {1, 2}, {2, 3}, {0x20, 7}, {0x40, 8}, {0x0C, 4}, {0x41, 2}, {0x80, 8}};
  for (const Row& r : rows) EXPECT_EQ(sysconfig_day_item(r.code), r.item) << r.code;
  const uint32_t codes[] = {0, 127, 1, 2, 4, 8, 16, 32, 64};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(sysconfig_day_code(i), codes[i]) << i;
}

TEST_F(MaintTest, RebootScheduleShownAndSaved) {
  HWND w = sysconfig_create(owner_);
  ASSERT_TRUE(w);
  auto s = sent();
  ASSERT_EQ(tags(s), std::vector<uint32_t>{proto::SCHED_CMD_AUTO_MAINTAIN});
  EXPECT_EQ(s[0].op, 1);
  // CONFIRM before the record came sends nothing.
  click(w, 652);
  EXPECT_TRUE(sent().empty());
  // Bit 6 is the last day, item 8; then 03:04:05, and the final 1 switches the schedule on.
  const std::vector<uint8_t> rec = {0x40, 0, 0, 0, 3, 4, 5, 1};
  // The tag is written as a number. Should SCHED_CMD_AUTO_MAINTAIN change its value, the window
  // would return -1 and this line would fail.
  EXPECT_EQ(reply(w, 0x80010, 0, rec), 0);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 648), BM_GETCHECK, 0, 0), 1);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 650), CB_GETCURSEL, 0, 0), 8);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 651), VCM_GETVALUE, 0, 0), 0x030405);
  // Tuesday, 23:59:00, off.
  SendMessage(GetDlgItem(w, 650), CB_SETCURSEL, 4, 0);
  SendMessage(GetDlgItem(w, 651), VCM_SETVALUE, 0, 0x173B00);
  SendMessage(GetDlgItem(w, 648), BM_SETCHECK, 0, 0);
  click(w, 652);
  s = sent();
  ASSERT_EQ(tags(s), std::vector<uint32_t>{proto::SCHED_CMD_AUTO_MAINTAIN});
  EXPECT_EQ(s[0].op, 2);
  EXPECT_EQ(s[0].param, 1u);
  // Item 4 becomes the day mask 4, the time is split into 23, 59 and 0, and the last byte is 0 for
  // the cleared box.
  EXPECT_EQ(s[0].body, (std::vector<uint8_t>{4, 0, 0, 0, 23, 59, 0, 0}));
  key(w, 13);  // busy: keys are dropped
  EXPECT_NE(dlg_busy_left(w), -1);
  // Param 1 marks the answer to a save. With the default param 0 the same reply would be read as a
  // failed get, since it has no record.
  reply(w, 0x80010, 0, {}, 1);
  // dlg_busy_left gives -1 when no busy deadline is running, so the reply has released the window.
  EXPECT_EQ(dlg_busy_left(w), -1);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION SUCCESS!");
  close_box();
  click(w, 652);
  sent();
  // 5 stands for any code other than 0; the window does not tell failures of a save apart.
  reply(w, 0x80010, 5, {}, 1);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION FAILURE!");
  close_box();
  click(w, 653);
  EXPECT_FALSE(IsWindow(w));
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

TEST_F(MaintTest, RebootScheduleRefusedGetShowsGainFailure) {
  // The recorder refuses the get of a user without its right.
  HWND w = sysconfig_create(owner_);
  sent();
  reply(w, 0x80010, 0x20009, {});
  EXPECT_EQ(box_text(box()), "GAIN PARAMETER FAILURE!");
  close_box();
  // The refused get left the window without a record, so CONFIRM must send nothing here either.
  click(w, 652);
  EXPECT_TRUE(sent().empty());
}

TEST_F(MaintTest, UpgradeDialogueByTheCheckAnswer) {
  // The bytes 06 41 06 42 are 6, 65, 6 and 66 in decimal, which gives the two versions in the
  // text.
  EXPECT_EQ(sysconfig_version_question(0x06410642), "YOU WANT TO UPGRADE FROM VER6.65 TO VER6.66?");
  struct Case {
    const char* what;
    uint32_t code;
    std::vector<uint8_t> body;
    const char* box;
  };
  // Each row is one branch of on_check. The last code has no branch of its own and ends in the
  // default, which shows nothing.
  const std::vector<Case> cases = {
      {"a newer image", 0, le32(0x06410642), "YOU WANT TO UPGRADE FROM VER6.65 TO VER6.66?"},
      {"no device", 0x1000B, {}, "UPGRADE DEVICE NOT FOUND!"},
      {"no file", 0x1000C, {}, "UPGRADE FILE NOT FOUND!"},
      {"bad file", 0x1000D, {}, "UPGRADE FILE CHECK ERROR!"},
      {"another model", 0x1000E, {}, "UPGRADE FILE NO MATCH!"},
      {"already running", 0x10014, {}, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HWND w = sysconfig_create(owner_);
    sent();
    click(w, 647);
    EXPECT_EQ(box_text(box()), "CONFIRM START SYSTEM UPGRADE?");
    // This first YES only starts the check of the device and file; the upgrade itself needs the
    // second question.
    answer(true, false);
    EXPECT_EQ(box_text(box(2)), "CHECKING UPGRADE DEVICE AND FILE");
    auto s = sent();
    ASSERT_EQ(tags(s), std::vector<uint32_t>{proto::MAIN_CMD_USB_UPDATE});
    EXPECT_EQ(s[0].op, 4);
    EXPECT_EQ(reply(w, 0x10016, c.code, c.body), 0);
    // The tip must be gone in every case, also in the last one where no box follows it.
    EXPECT_EQ(box(2), nullptr);
    EXPECT_EQ(box_text(box()), c.box);
    if (c.code == 0) {
      // Only the answer with code 0 leads to the version question, so only there does a second YES
      // send the upgrade command.
      answer(true, false);
      EXPECT_EQ(tags(sent()), std::vector<uint32_t>{proto::MAIN_CMD_SYS_UPDATE});
      // Its progress and results are the dispatch's.
      EXPECT_EQ(reply(w, 0x10005, 0, le32(10)), -1);
    }
    close_box();
    click(w, 653);
  }
}

// ---- OUTPUTWND ----

std::vector<uint8_t> output_rec(uint8_t volume, uint8_t contrast, int16_t bright, int16_t sat, uint8_t dev,
                                uint8_t res) {
  // The 20-byte output record: volume and contrast are single bytes, brightness and saturation
  // signed 16-bit words at 2 and 4, the device is at 6 and the resolution at 12. A brightness of
  // -5 is stored as FB FF.
  std::vector<uint8_t> r(20, 0);
  r[0] = volume, r[1] = contrast;
  proto::put_le16(&r[2], uint16_t(bright));
  proto::put_le16(&r[4], uint16_t(sat));
  r[6] = dev, r[12] = res;
  r[19] = 0xA5;  // carried through
  return r;
}

// Moving the slider by message is followed by the WM_HSCROLL that the window acts on, as a user's
// drag would bring it.
void move_slider(HWND w, int id, int pos) {
  HWND s = GetDlgItem(w, id);
  SendMessage(s, SLM_SETPOS, 0, LPARAM(pos));
  SendMessage(w, WM_HSCROLL, WPARAM(pos), LPARAM(s));
}

TEST_F(MaintTest, OutputSlidersAdjustAndTheRecordIsSavedOnClosing) {
  HWND w = outputwnd_create(owner_);
  ASSERT_TRUE(w);
  auto s = sent();
  ASSERT_EQ(tags(s), std::vector<uint32_t>{proto::MAIN_CMD_OUTPUT});
  EXPECT_EQ(s[0].op, 1);
  const auto rec = output_rec(7, 128, -5, 20, 1, 1);
  EXPECT_EQ(reply(w, 0x10013, 0, rec), 0);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 655), SLM_GETPOS, 0, 0), -5);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 658), SLM_GETPOS, 0, 0), 128);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 661), SLM_GETPOS, 0, 0), 20);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 664), SLM_GETPOS, 0, 0), 1);
  EXPECT_EQ(SendMessage(GetDlgItem(w, 667), SLM_GETPOS, 0, 0), 7);
  EXPECT_EQ(item_text(w, 665), "1024*768");
  EXPECT_EQ(item_text(w, 656), "-5");
  EXPECT_EQ(GetDlgItem(w, 677), nullptr) << "no device list without byte 29";
  // The picture sliders adjust at once, the volume by its own command, the
  // resolution only renames.
  struct Move {
    // For 0x10015 the first two bytes say what is adjusted (0 contrast, 1 brightness, 2
    // saturation) and the next two hold the value as a little endian word: -100 is 0xFF9C, sent as
    // 9C FF. The volume goes as one 4-byte word under its own tag.
    int id, pos;
    uint32_t tag;
    std::vector<uint8_t> body;
  } moves[] = {{655, -100, 0x10015, {1, 0, 0x9C, 0xFF}},
               {658, 200, 0x10015, {0, 0, 200, 0}},
               {661, 127, 0x10015, {2, 0, 127, 0}},
               {667, 15, 0xD0012, {15, 0, 0, 0}}};
  for (const Move& m : moves) {
    SCOPED_TRACE(m.id);
    move_slider(w, m.id, m.pos);
    pump();
    s = sent();
    ASSERT_EQ(tags(s), std::vector<uint32_t>{m.tag});
    EXPECT_EQ(s[0].body, m.body);
  }
  move_slider(w, 664, 0);
  pump();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(item_text(w, 665), "800*600");
  // The window takes the answers to its own adjustments and returns -1 for a tag that is not its
  // own.
  EXPECT_EQ(reply(w, 0x10015, 0, {}), 0);
  EXPECT_EQ(reply(w, 0xD0012, 0, {}), 0);
  EXPECT_EQ(reply(w, 0x10014, 0, {}), -1);
  // Closing saves the record with the moved values, the rest as received.
  DestroyWindow(w);
  pump();
  s = sent();
  ASSERT_EQ(tags(s), std::vector<uint32_t>{proto::MAIN_CMD_OUTPUT});
  EXPECT_EQ(s[0].op, 2);
  EXPECT_EQ(s[0].param, 1u);
  // The resolution is still 1 although its slider was moved to 0: a resolution that was not
  // confirmed is not saved. The other moved values are there, and byte 19 comes back as it was
  // received.
  auto want = output_rec(15, 200, -100, 127, 1, 1);
  EXPECT_EQ(s[0].body, want);
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

TEST_F(MaintTest, OutputClosedBeforeItsRecordSavesNothing) {
  // Round 0 closes while the get is unanswered, round 1 after it was refused. In both there is no
  // record, and saving would write an empty one over the recorder's.
  for (int how = 0; how < 2; ++how) {
    HWND w = outputwnd_create(owner_);
    sent();
    if (how == 1) reply(w, 0x10013, 1, {});  // refused
    close_box();
    SendMessage(w, WM_CLOSE, 0, 0);
    pump();
    EXPECT_FALSE(IsWindow(w));
    EXPECT_TRUE(sent().empty()) << how;
  }
}

TEST_F(MaintTest, OutputConfirmUnchangedClosesAndSaves) {
  HWND w = outputwnd_create(owner_);
  sent();
  reply(w, 0x10013, 0, output_rec(1, 2, 3, 4, 1, 1));
  // Control 669 is CONFIRM. With neither device nor resolution changed there is nothing to ask, so
  // it closes the window, and closing saves the record.
  click(w, 669);
  EXPECT_FALSE(IsWindow(w));
  const auto s = sent();
  ASSERT_EQ(tags(s), std::vector<uint32_t>{proto::MAIN_CMD_OUTPUT});
  EXPECT_EQ(s[0].body, output_rec(1, 2, 3, 4, 1, 1));
}

TEST_F(MaintTest, OutputChangeIsStoredBeforeItIsAskedFor) {
  // From 800 x 600 on the VGA monitor: the change keeps the resolution it
  // reverts to (not the device).
  HWND w = outputwnd_create(owner_);
  sent();
  // Resolution 0 is 800 x 600 and 1 is 1024 x 768; the slider then goes from 0 to 1.
  reply(w, 0x10013, 0, output_rec(1, 2, 3, 4, 1, 0));
  move_slider(w, 664, 1);
  pump();
  click(w, 669);
  const auto s = sent();
  // The order matters: the switch must be stored before the adjustment is requested, because the
  // menu program is restarted by it and has only the stored copy to tell it what to confirm or
  // revert.
  ASSERT_EQ(tags(s), (std::vector<uint32_t>{proto::MAIN_CMD_SWITCH_INFO, proto::MAIN_CMD_OUTPUT_ADJUST}));
  const switch_info_t si = switch_info_decode(s[0].body.data());
  EXPECT_EQ(si.kind, 2);
  EXPECT_EQ(si.pending, 2);
  EXPECT_EQ(si.new_res, 1);
  // For a resolution change the field old_dev holds the old resolution, here 0, and not device 1
  // from the record.
  EXPECT_EQ(si.old_dev, 0) << "the resolution shown before the change";
  // The first word 7 asks for a resolution and 9, in the device test, for a display device; the
  // second word is the new value.
  EXPECT_EQ(s[1].body, (std::vector<uint8_t>{7, 0, 1, 0}));
  EXPECT_FALSE(IsWindowEnabled(w));
  EXPECT_EQ(dlg_busy_left(w), -1) << "no deadline of its own: the live view's watch ends it";
  EXPECT_NE(switch_watch_since(), 0);
  key(w, 3);  // busy: Esc does not close
  EXPECT_TRUE(IsWindow(w));
}

TEST_F(MaintTest, OutputChangeGivenUpWhenTheRestartNeverComes) {
  HWND w = outputwnd_create(owner_);
  sent();
  reply(w, 0x10013, 0, output_rec(1, 2, 3, 4, 1, 1));
  move_slider(w, 664, 0);
  click(w, 669);
  sent();
  // Another kind of switch is not the window's.
  SendMessage(w, WM_SWITCH_EXPIRED, 1, 0);
  pump();
  EXPECT_FALSE(IsWindowEnabled(w));
  SendMessage(w, WM_SWITCH_EXPIRED, 2, 0);
  pump();
  // The failure box may itself keep the window disabled, so either state is accepted until the box
  // is closed below.
  EXPECT_TRUE(IsWindowEnabled(w) || box() != nullptr);
  EXPECT_EQ(box_text(box()), "PARAMETER CONFIGURATION FAILURE!");
  const auto s = sent();
  ASSERT_EQ(tags(s), std::vector<uint32_t>{proto::MAIN_CMD_SWITCH_INFO});
  // The stored switch is cleared too; otherwise the next start would find a change pending and ask
  // about it.
  EXPECT_EQ(switch_info_decode(s[0].body.data()).pending, 0);
  EXPECT_EQ(switch_watch_since(), 0) << "nothing is awaited any more";
  close_box();
  EXPECT_TRUE(IsWindowEnabled(w));
  key(w, 3);  // not busy: Esc closes
  EXPECT_FALSE(IsWindow(w));
}

TEST_F(MaintTest, OutputCountdownAndTheThreeWaysOfReverting) {
  enum How { kNo, kClose, kRunOut };
  for (How how : {kNo, kClose, kRunOut}) {
    SCOPED_TRACE(int(how));
    // The restarted menu program finds the pending change.
    switch_info.pending = 2, switch_info.new_res = 0, switch_info.old_dev = 1;
    HWND w = outputwnd_create(owner_);
    outputwnd_confirm_resolution(w);
    pump();
    EXPECT_EQ(box_text(box()), "ARE YOU SURE TO ADJUST VGA RESOLUTION? 10");
    EXPECT_EQ(get_tick_listener(), w);
    sent();
    reply(w, 0x10013, 0, output_rec(1, 2, 3, 4, 1, 1));
    // The record still says 1, since the change is not saved before it is confirmed. The slider
    // must show the resolution now on screen instead.
    EXPECT_EQ(SendMessage(GetDlgItem(w, 664), SLM_GETPOS, 0, 0), 0) << "the pending resolution";
    if (how == kRunOut) {
      // Ten ticks take the number from 9 to 0 and the box is still open at 0; only the tick after
      // that reverts.
      for (int n = 9; n >= 0; --n) {
        SendMessage(w, WM_TIMER, 0, 0);
        pump();
        EXPECT_EQ(box_text(box()), "ARE YOU SURE TO ADJUST VGA RESOLUTION? " + std::to_string(n));
      }
      EXPECT_TRUE(sent().empty());
      SendMessage(w, WM_TIMER, 0, 0);  // the eleventh tick
      pump();
    } else if (how == kNo) {
      SendMessage(w, WM_TIMER, 0, 0);
      pump();
      // This question opens with the focus on NO, so pressing Enter without looking reverts the
      // change.
      answer(false, true);
    } else {
      // Closing the box without choosing a button counts as NO.
      msgbox_close(box());
      pump();
    }
    EXPECT_EQ(box(), nullptr);
    EXPECT_EQ(get_tick_listener(), nullptr);
    const auto s = sent();
    // All three ways end alike: the stored switch is cleared first, then the old resolution 1 is
    // asked for.
    ASSERT_EQ(tags(s), (std::vector<uint32_t>{proto::MAIN_CMD_SWITCH_INFO, proto::MAIN_CMD_OUTPUT_ADJUST}));
    EXPECT_EQ(switch_info_decode(s[0].body.data()).pending, 0);
    EXPECT_EQ(switch_info_decode(s[0].body.data()).kind, 2);
    EXPECT_EQ(s[1].body, (std::vector<uint8_t>{7, 0, 1, 0}));
    EXPECT_EQ(SendMessage(GetDlgItem(w, 664), SLM_GETPOS, 0, 0), 1);
    EXPECT_EQ(item_text(w, 665), "1024*768");
    // The record did arrive in this test, so closing saves it; the sent() after it drops that
    // request before the next round.
    DestroyWindow(w);
    pump();
    sent();
  }
}

TEST_F(MaintTest, OutputRevertedBeforeTheRecordCame) {
  // The restarted menu program: 800 x 600 from 1024 x 768 pending, NO (or
  // the box closed) before the get has answered: back to 1024 x 768, the
  // resolution kept with the change, not the empty record's 0.
  for (bool close : {false, true}) {
    // The two rounds differ only in how the question ends. In neither has the get been answered,
    // so the only source for the old resolution is the stored switch.
    SCOPED_TRACE(close);
    switch_info.pending = 2, switch_info.new_res = 0, switch_info.old_dev = 1;
    HWND w = outputwnd_create(owner_);
    outputwnd_confirm_resolution(w);
    pump();
    sent();
    if (close)
      msgbox_close(box());
    else
      answer(false, true);
    pump();
    const auto s = sent();
    ASSERT_EQ(tags(s), (std::vector<uint32_t>{proto::MAIN_CMD_SWITCH_INFO, proto::MAIN_CMD_OUTPUT_ADJUST}));
    EXPECT_EQ(s[1].body, (std::vector<uint8_t>{7, 0, 1, 0}));
    EXPECT_EQ(item_text(w, 665), "1024*768");
    DestroyWindow(w);
    pump();
    EXPECT_TRUE(sent().empty()) << "nothing saved: the record never came";
  }
}

TEST_F(MaintTest, OutputYesStoresTheNewResolution) {
  switch_info.pending = 2, switch_info.new_res = 0, switch_info.old_dev = 1;
  HWND w = outputwnd_create(owner_);
  outputwnd_confirm_resolution(w);
  sent();
  reply(w, 0x10013, 0, output_rec(1, 2, 3, 4, 1, 1));
  SendMessage(w, WM_TIMER, 0, 0);
  pump();
  // The focus is on NO, so answer() first moves to YES and then presses it.
  answer(true, true);
  EXPECT_EQ(get_tick_listener(), nullptr);
  const auto s = sent();
  // YES clears the stored switch and saves the record. No adjustment is sent, as the new
  // resolution is already in use.
  ASSERT_EQ(tags(s), (std::vector<uint32_t>{proto::MAIN_CMD_SWITCH_INFO, proto::MAIN_CMD_OUTPUT}));
  EXPECT_EQ(switch_info_decode(s[0].body.data()).kind, 0);
  EXPECT_EQ(switch_info_decode(s[0].body.data()).pending, 0);
  // The record came with resolution 1; the accepted 0 replaces it before the save, and the rest is
  // sent back as received.
  EXPECT_EQ(s[1].body, output_rec(1, 2, 3, 4, 1, 0));
  // Nothing pending: no question.
  outputwnd_confirm_resolution(w);
  EXPECT_EQ(box(), nullptr);
}

TEST_F(MaintTest, OutputDeviceListAndItsQuestion) {
  // Has to be set before the window is created, which is when the device list is made or left out.
  sysinfo[29] = 1;
  HWND w = outputwnd_create(owner_);
  ASSERT_TRUE(w);
  HWND list = GetDlgItem(w, 677);
  ASSERT_TRUE(list);
  RECT r, v;
  GetWindowRect(list, &r);
  GetWindowRect(GetDlgItem(w, 667), &v);
  // The list stands 30 below the top of the volume slider.
  EXPECT_EQ(r.top, v.top + 30);
  sent();
  reply(w, 0x10013, 0, output_rec(1, 2, 3, 4, 1, 1));
  EXPECT_EQ(SendMessage(list, CB_GETCURSEL, 0, 0), 1);
  SendMessage(list, CB_SETCURSEL, 0, 0);
  click(w, 669);
  auto s = sent();
  ASSERT_EQ(tags(s), (std::vector<uint32_t>{proto::MAIN_CMD_SWITCH_INFO, proto::MAIN_CMD_OUTPUT_ADJUST}));
  // Pending 1 is a device switch, where the resolution tests have 2; here old_dev really holds the
  // device to go back to.
  EXPECT_EQ(switch_info_decode(s[0].body.data()).pending, 1);
  EXPECT_EQ(switch_info_decode(s[0].body.data()).old_dev, 1);
  EXPECT_EQ(s[1].body, (std::vector<uint8_t>{9, 0, 0, 0}));
  DestroyWindow(w);
  pump();
  sent();
  // After the restart: the device question, NO puts the old device back.
  w = outputwnd_create(owner_);
  outputwnd_confirm_resolution(w);
  EXPECT_EQ(box_text(box()), "ARE YOU SURE CHANGE DISPLAY DEVICE? 10");
  sent();
  answer(false, true);
  s = sent();
  ASSERT_EQ(tags(s), (std::vector<uint32_t>{proto::MAIN_CMD_SWITCH_INFO, proto::MAIN_CMD_OUTPUT_ADJUST}));
  // Word 9 with value 1: the device in use before the change is asked for again.
  EXPECT_EQ(s[1].body, (std::vector<uint8_t>{9, 0, 1, 0}));
}

TEST_F(MaintTest, OutputOnTvDisablesTheVgaSliders) {
  DestroyWindow(owner_);
  // The screen kind and an owner of the same size must be in place before the window is created,
  // as they make it a TV screen.
  screen_kind_set(RECT{0, 0, 720, 576});
  owner_ = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 720, 576}, nullptr);
  HWND w = outputwnd_create(owner_);
  ASSERT_TRUE(w);
  for (int id : {655, 658, 661, 664}) EXPECT_FALSE(IsWindowEnabled(GetDlgItem(w, id))) << id;
  EXPECT_TRUE(IsWindowEnabled(GetDlgItem(w, 667)));
  EXPECT_EQ(GetFocus(), GetDlgItem(w, 669));
  // The disabled sliders are passed over, so the volume is the only control above CONFIRM that can
  // take the focus.
  key(w, 38);  // up in the one row: its first control, the volume
  EXPECT_EQ(GetFocus(), GetDlgItem(w, 667));
}

// ---- RESTOREWND ----

TEST_F(MaintTest, RestoreMasksAndResults) {
  HWND w = restorewnd_create(owner_);
  ASSERT_TRUE(w);
  EXPECT_EQ(GetFocus(), GetDlgItem(w, 679));
  // Nothing chosen: nothing sent, not busy.
  click(w, 679);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(dlg_busy_left(w), -1);
  struct Case {
    const char* what;
    std::vector<int> boxes;
    uint32_t mask;
    uint32_t code;
    const char* result;
  };
  // The masks follow the box ids: 675 and 676 are bits 4 and 5, 0x30. In the last row two clicks
  // on 670 set and clear every box, so only 678, bit 7, is left: 0x80. The three codes cover
  // success, the need to restart and any other failure.
  const std::vector<Case> cases = {
      {"network and alarm", {675, 676}, 0x30, 0, "CONFIGURATION SUCCESS!"},
      {"all", {670}, 0xFF, 0x1000A, "SETUP SUCCESSFUL, NEED TO REBOOT!"},
      {"system", {671}, 0x01, 0x10001, "CONFIGURATION FAILURE!"},
      {"all off again leaves local display", {670, 670, 678}, 0x80, 0, "CONFIGURATION SUCCESS!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Box 670 is cleared as well: a click on it goes by its present mark, and one left over from
    // the case before would turn "all" into "none".
    for (int id = 670; id <= 678; ++id) SendMessage(GetDlgItem(w, id), BM_SETCHECK, 0, 0);
    for (int id : c.boxes) {
      // 670 has to be clicked, because setting its mark by message would not pass through the
      // window and the other boxes would stay as they are.
      if (id == 670)
        click(w, 670);
      else
        SendMessage(GetDlgItem(w, id), BM_SETCHECK, 1, 0);
    }
    click(w, 679);
    const auto s = sent();
    ASSERT_EQ(tags(s), std::vector<uint32_t>{proto::MAIN_CMD_RESTORE_DEFAULT});
    EXPECT_EQ(s[0].op, 4);
    EXPECT_EQ(s[0].body, le32(c.mask));
    // The window is busy from the request to the reply; the check after the reply proves that the
    // answer, and not a deadline, released it.
    EXPECT_NE(dlg_busy_left(w), -1);
    EXPECT_EQ(reply(w, 0x10014, c.code, {}), 0);
    EXPECT_EQ(dlg_busy_left(w), -1);
    EXPECT_EQ(box_text(box()), c.result);
    close_box();
  }
  EXPECT_EQ(reply(w, 0x10013, 0, {}), -1);
  click(w, 680);
  EXPECT_FALSE(IsWindow(w));
}

}  // namespace
