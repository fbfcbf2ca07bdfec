// The live view's test fixture: KIVWIN and its children on the window
// system's test devices, with a socket pair playing the recorder's end of
// the link.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "menu/core/live/tests/link_requests.h"
#include "base/unique_fd.h"
#include "menu/core/controls/controls.h"
#include "menu/core/lang/lang.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/live/live.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/communi_cmd.h"
#include "winsys/tests/test_devices.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::winsys;

namespace {

using Sent = LinkRequest;

std::vector<std::string> g_calls;

class LiveTest : public winsys::test::WinsysTest {
 protected:
  LiveTest() { screen_w_ = 1024, screen_h_ = 768; }
  void SetUp() override {
    WinsysTest::SetUp();
    start();
  }
  void TearDown() override {
    link_set_handler(nullptr);
    WinsysTest::TearDown();
    link_close();
  }
  // The live view on a screen of the current size: KIVWIN and its children
  // as WinMain makes them, shown as on the recorder's ready report.
  void start() {
    live_reset();
    osd_dc = nullptr;
    view = menu_view_t{};
    RECT screen{0, 0, screen_w_, screen_h_};
    screen_kind_set(screen);
    cur_lang_desc = lang_descriptor(kLangEnglish, pal_vga_flag);
    MwRegisterStaticControl();
    MwRegisterButtonControl();
    MwRegisterPopmenuControl();
    link_reset();
    peer_.reset(adopt_test_link());
    ASSERT_GE(peer_.get(), 0);
    WNDCLASS wc;
    wc.style = CS_VREDRAW | CS_HREDRAW | CS_DBLCLKS;
    wc.lpfnWndProc = kivwin_proc;
    wc.hbrBackground = GetStockObject(12);
    wc.lpszClassName = "KIVWIN";
    RegisterClass(&wc);
    main_wnd = CreateWindowEx(0, "KIVWIN", "", WS_CLIPCHILDREN, 0, 0, screen_w_, screen_h_, nullptr, 3, nullptr,
                              nullptr);
    ASSERT_NE(main_wnd, nullptr);
    // The box font: 8 pixels a character, for the titles and osd_dc.
    font_ = CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "TESTFONT");
    SetWindowFont(main_wnd, font_, FALSE);
    split_logo = menu_logo_t{};
    nosignal_logo = menu_logo_t{};
    if (with_logos_) {
      logo(split_logo, 338, 252, 1);
      logo(nosignal_logo, 176, 40, 3);
    }
    g_calls.clear();
    screen_hooks().userlogin_create = [](HWND, int w, uint32_t b, login_cb_t) {
      g_calls.push_back("login " + std::to_string(w) + "/" + std::to_string(b));
    };
    screen_hooks().mainmenu_create = [](HWND) { g_calls.push_back("mainmenu"); };
    screen_hooks().ptzctrl_send_action = [](int a, int on) {
      g_calls.push_back("action " + std::to_string(a) + " " + std::to_string(on));
    };
    screen_hooks().ptzctrl_focus_item = [](int item) { g_calls.push_back("focus " + std::to_string(item)); };
    screen_hooks().ptzctrl_set_value = [](int item, int v) {
      g_calls.push_back("value " + std::to_string(item) + " " + std::to_string(v));
    };
    screen_hooks().ptzctrl_forward_key = [](int item, UINT msg, WPARAM k) {
      g_calls.push_back("forward " + std::to_string(item) + " " + std::to_string(msg) + " " + std::to_string(k));
    };
    live_create_windows(main_wnd);
    live_install();
    proto::net_cmd_head_t ready{};
    ready.cmdTag = proto::MAIN_NOTIFY_READY;
    LinkBody none{std::span<const uint8_t>()};
    cmd_channel_handler(ready, none);
    pump();
    sent();
    g_calls.clear();
  }
  // What the menu wrote on the link since the last call.
  std::vector<Sent> sent() { return read_link_requests(peer_.get()); }
  // The multi-window commands sent since the last call, as {cmd, p1, p2}.
  std::vector<std::vector<uint32_t>> multiwin() {
    std::vector<std::vector<uint32_t>> out;
    for (const Sent& s : sent())
      if (s.tag == proto::MULTIWIN_CMD) out.push_back({s.word(0), s.word(1), s.word(2)});
    return out;
  }
  void key(int vk, int panel = 0, bool up = false) {
    SendMessage(main_wnd, up ? WM_KEYUP : WM_KEYDOWN, WPARAM(vk), LPARAM(panel ? panel : vk));
    pump();
  }
  void chr(char c) {
    SendMessage(main_wnd, WM_CHAR, WPARAM(c), 0);
    pump();
  }
  static LPARAM at(int x, int y) { return LPARAM((y & 0xFFFF) << 16 | (x & 0xFFFF)); }
  void mouse(UINT msg, int x, int y, WPARAM wp = 0) {
    SendMessage(main_wnd, msg, wp, msg == WM_MOUSEWHEEL ? at(x, y) : at(x, y));
    pump();
  }
  void set_view(int split, int page, int sel) {
    view.split_type = split;
    view.cur_page = page;
    live_set_split(split, page);
    live_select_channel(sel);
    pump();
    sent();
  }
  std::vector<int> state() const {
    return {view.split_type, view.cur_page, view.sel_channel, view.prev_split, view.prev_page};
  }
  // A logo picture of one palette index (no palette).
  void logo(menu_logo_t& l, uint32_t w, uint32_t h, uint8_t index) {
    l.bytes.assign(size_t(w) * h, index);
    l.image = GdImage{};
    l.image.width = w;
    l.image.height = h;
    l.image.pitch = w;
    l.image.imagebits = l.bytes.data();
    l.loaded = true;
  }
  // A window standing in for the screens' PTZ popup.
  void ptz_window(bool shown) {
    ptz_popup = winsys::test::make_window("TESTWIN", shown ? WS_VISIBLE : 0, {0, 600, 200, 680}, nullptr);
    // WM_CLOSE hides it, as it hides the screens' PTZ popup.
    H().behaviour[ptz_popup].handler = [](HWND w, UINT msg, WPARAM, LPARAM, bool* handled) -> LRESULT {
      if (msg != WM_CLOSE) return 0;
      *handled = true;
      ShowWindow(w, SW_HIDE);
      return 0;
    };
    pump();
  }
  UniqueFd peer_;
  HFONT font_ = nullptr;
  bool with_logos_ = false;
};

class LiveLogoTest : public LiveTest {
 protected:
  LiveLogoTest() { with_logos_ = true; }
};

[[maybe_unused]] std::vector<int> rect(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }
[[maybe_unused]] std::vector<int> xy(const live_rect_t& r) { return {r.x, r.y}; }

}  // namespace
