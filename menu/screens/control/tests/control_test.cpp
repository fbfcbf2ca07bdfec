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
#include "menu/screens/kit/kit.h"
#include "protocol/bytes.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

HWND opened_with = nullptr;
HWND fake_screen(HWND hub) {
  opened_with = hub;
  return hub;
}

class ControlTest : public winsys::test::WinsysTest {
 protected:
  ControlTest() { screen_w_ = 720, screen_h_ = 576; }
  void SetUp() override {
    WinsysTest::SetUp();
    kit_reset();
    live_reset();
    screen_kind_set(RECT{0, 0, 720, 576});
    cur_lang_desc = lang_descriptor(LANG_ENGLISH, 1);
    MwRegisterButtonControl();
    MwRegisterStaticControl();
    MwRegisterListboxControl();
    MwRegisterComboboxControl();
    MwRegisterEditControl();
    msgbox_register();
    numkbd_register();
    menu_font = CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "TESTFONT");
    avcset_register();
    peer_.reset(adopt_test_link());
    ASSERT_GE(peer_.get(), 0);
    owner_ = winsys::test::make_window("TESTWIN", WS_VISIBLE, {0, 0, 720, 576}, nullptr);
    main_wnd = owner_;
    for (uint32_t& w : cur_rights) w = 0;
    pump();
  }
  void TearDown() override {
    if (HWND w = avcset_window()) DestroyWindow(w);
    avcset_set_entry("SYSCONFIG", nullptr, nullptr);
    main_wnd = nullptr;
    WinsysTest::TearDown();
    link_close();
    menu_font = nullptr;
  }
  std::vector<LinkRequest> sent() { return read_link_requests(peer_.get()); }
  LRESULT reply_to(HWND to, uint32_t tag, uint32_t param, uint32_t code, const std::vector<uint8_t>& body,
                   uint32_t cb = 0xFFFFFFFF) {
    proto::net_cmd_head_t h;
    h.cmdTag = tag;
    h.param = param;
    h.operateType = uint16_t(0x8000 | (param ? 2 : 1));
    h.cmdReturnCode = code;
    h.cbSize = cb == 0xFFFFFFFF ? uint32_t(body.size()) : cb;
    LinkBody lb{std::span<const uint8_t>(body.data(), body.size())};
    const LRESULT r = SendMessage(to, WM_CMD_MSG, WPARAM(&lb), LPARAM(&h));
    pump();
    return r;
  }
  void key(HWND to, int k) {
    SendMessage(to, WM_KEYDOWN, WPARAM(k), LPARAM(k));
    pump();
  }
  void click(HWND dlg, int id) {
    SendMessage(dlg, WM_COMMAND, MAKEWPARAM(unsigned(id), BN_CLICKED), LPARAM(GetDlgItem(dlg, id)));
    pump();
  }
  std::string text(HWND w) {
    char b[128] = {};
    GetWindowText(w, b, sizeof b);
    return b;
  }
  UniqueFd peer_;
  HWND owner_ = nullptr;
};

TEST_F(ControlTest, HubArrowsMoveOverTheGridAndTheTipFollows) {
  HWND hub = avcset_create(owner_);
  ASSERT_TRUE(hub);
  pump();
  EXPECT_FALSE(IsWindowEnabled(owner_)) << "the opener waits while the hub is open";
  EXPECT_EQ(GetDlgCtrlID(GetFocus()), 580);
  EXPECT_EQ(text(GetDlgItem(hub, kAvcsetTip)), cur_lang_desc->messages[324]);
  struct Row {
    int from, key, to;
  } rows[] = {{580, 37, 580}, {581, 37, 580}, {580, 39, 581}, {585, 39, 585}, {582, 39, 583},
              // up: the lower row to the button above, the upper row acts as left
              {583, 38, 580}, {585, 38, 582}, {582, 38, 581}, {580, 38, 580},
              // down: the upper row to the button below, the lower row acts as right
              {580, 40, 583}, {582, 40, 585}, {583, 40, 584}, {585, 40, 585}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " key " + std::to_string(r.key));
    SetFocus(GetDlgItem(hub, r.from));
    pump();
    key(hub, r.key);
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), r.to);
  }
  const int tips[6] = {324, 305, 326, 327, 328, 315};
  for (int b = 580; b <= 585; ++b) {
    SetFocus(GetDlgItem(hub, b == 580 ? 581 : b - 1));
    pump();
    key(hub, b == 580 ? 37 : 39);
    EXPECT_EQ(text(GetDlgItem(hub, kAvcsetTip)), cur_lang_desc->messages[tips[b - 580]]) << b;
  }
  click(hub, kAvcsetReturn);
  EXPECT_FALSE(avcset_window());
  EXPECT_TRUE(IsWindowEnabled(owner_));
}

TEST_F(ControlTest, HubButtonsCheckRightsWordTwoThenOpenTheirEntry) {
  HWND hub = avcset_create(owner_);
  ASSERT_TRUE(hub);
  const std::string hub_id = std::to_string(long(reinterpret_cast<uintptr_t>(hub)));
  struct Case {
    int button;
    uint32_t right;
  } cases[] = {{581, 0x800}, {582, 0x2000}, {583, 0x20}, {584, 0x1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    cur_rights[0] = cur_rights[1] = 0xFFFFFFFF;  // words 0 and 1 do not count
    cur_rights[2] = ~c.right;
    click(hub, c.button);
    EXPECT_NE(screen_calls_json().find("\"userlogin_create\",\"args\":[" + hub_id + ",2," + std::to_string(c.right) +
                                       "]"),
              std::string::npos)
        << screen_calls_json();
    cur_rights[2] = c.right;
    click(hub, c.button);
    EXPECT_NE(screen_calls_json().find("\"call\":\"avcset_open\",\"args\":[" + std::to_string(c.button) + "," +
                                       std::to_string(c.right) + "]"),
              std::string::npos)
        << screen_calls_json();
  }
  // A screen that plugged in is called with the hub.
  ASSERT_TRUE(avcset_set_entry("SYSCONFIG", fake_screen, nullptr));
  EXPECT_FALSE(avcset_set_entry("NOSUCH", fake_screen, nullptr));
  opened_with = nullptr;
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
