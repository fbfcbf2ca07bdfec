// The screens' unit-test fixture: a screen's windows on the window system's
// test devices, with a socket pair playing the recorder's end of the menu
// link. A screen's fixture derives from ScreenTest and writes its SetUp and
// TearDown from the steps below, with its own classes and windows between.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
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
#include "protocol/bytes.h"
#include "protocol/module_msg.h"
#include "winsys/tests/test_devices.h"

namespace kiv::menu {

// A body of records behind their count (the count need not match them).
inline std::vector<uint8_t> counted(uint32_t count, const std::vector<std::vector<uint8_t>>& recs) {
  std::vector<uint8_t> b(4);
  proto::put_le32(b.data(), count);
  for (const auto& r : recs) b.insert(b.end(), r.begin(), r.end());
  return b;
}

class ScreenTest : public winsys::test::WinsysTest {
 protected:
  ScreenTest() { screen_w_ = 720, screen_h_ = 576; }

  // ---- SetUp and TearDown ----

  // The window system up, the dialog kit and the live view fresh, the
  // screen's kind and the English texts set.
  void start() {
    WinsysTest::SetUp();
    kit_reset();
    live_reset();
    set_screen();
  }
  // The screen's kind from the screen's size, and the English texts for it.
  void set_screen() {
    screen_kind_set(winsys::RECT{0, 0, screen_w_, screen_h_});
    cur_lang_desc = lang_descriptor(LANG_ENGLISH, pal_vga_flag);
  }
  // The controls every dialog is made of.
  void register_dialog_controls() {
    MwRegisterButtonControl();
    MwRegisterStaticControl();
    MwRegisterListboxControl();
    MwRegisterComboboxControl();
    MwRegisterEditControl();
  }
  // The font the screens draw with: 8 pixels a character.
  void make_menu_font() { menu_font = winsys::CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "TESTFONT"); }
  // The menu's link on a fresh socket pair, the test keeping the recorder's
  // end, and a window standing for the live view that opens the screens.
  void open_link() {
    peer_.reset(adopt_test_link());
    ASSERT_GE(peer_.get(), 0);
    owner_ = winsys::test::make_window("TESTWIN", winsys::WS_VISIBLE, {0, 0, screen_w_, screen_h_}, nullptr);
    main_wnd = owner_;
  }
  // The end of every TearDown, once the fixture's own windows are gone.
  void finish() {
    main_wnd = nullptr;
    WinsysTest::TearDown();
    link_close();
    menu_font = nullptr;
  }

  // ---- the link ----

  // What the menu wrote on the link since the last call.
  std::vector<LinkRequest> sent() { return read_link_requests(peer_.get()); }
  static std::vector<uint32_t> tags_of(const std::vector<LinkRequest>& s) {
    std::vector<uint32_t> out;
    for (const LinkRequest& r : s) out.push_back(r.tag);
    return out;
  }
  // The tags of what the menu wrote since the last call.
  std::vector<uint32_t> sent_tags() { return tags_of(sent()); }
  // The operation of the recorder's answer: 0x8001, or 0x8002 when it
  // answers a request with a parameter.
  static uint16_t answer_op(uint32_t param) { return uint16_t(0x8000 | (param ? 2 : 1)); }
  static proto::net_cmd_head_t reply_head(uint32_t tag, uint32_t param, uint16_t channel, uint16_t op, uint32_t code,
                                          uint32_t size) {
    proto::net_cmd_head_t h;
    h.cmdTag = tag;
    h.param = param;
    h.operateType = op;
    h.channel = channel;
    h.cmdReturnCode = code;
    h.cbSize = size;
    return h;
  }
  // A reply handed to the window as the live view hands it on, the loop run
  // after it; what the window returned.
  winsys::LRESULT hand_reply(winsys::HWND to, const proto::net_cmd_head_t& h, const std::vector<uint8_t>& body) {
    LinkBody lb{std::span<const uint8_t>(body.data(), body.size())};
    const winsys::LRESULT r = winsys::SendMessage(to, WM_CMD_MSG, winsys::WPARAM(&lb), winsys::LPARAM(&h));
    pump();
    return r;
  }

  // ---- working a dialog ----

  void key(winsys::HWND to, int k) {
    winsys::SendMessage(to, winsys::WM_KEYDOWN, winsys::WPARAM(k), winsys::LPARAM(k));
    pump();
  }
  void click(winsys::HWND dlg, int id) {
    winsys::SendMessage(dlg, winsys::WM_COMMAND, winsys::MAKEWPARAM(unsigned(id), BN_CLICKED),
                        winsys::LPARAM(winsys::GetDlgItem(dlg, id)));
    pump();
  }
  std::string text(winsys::HWND w) {
    char b[128] = {};
    winsys::GetWindowText(w, b, sizeof b);
    return b;
  }
  // The rows of a list box, first to last.
  std::vector<std::string> rows(winsys::HWND list) {
    std::vector<std::string> out;
    const int n = int(winsys::SendMessage(list, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
      char b[LB_TEXT_BYTES] = {};
      winsys::SendMessage(list, LB_GETTEXT, winsys::WPARAM(i), winsys::LPARAM(b));
      out.push_back(b);
    }
    return out;
  }

  UniqueFd peer_;
  winsys::HWND owner_ = nullptr;
};

}  // namespace kiv::menu
