/*
 * Registers the control classes, creates the parent window that holds them, and turns test steps
 * into input. The pointer helpers deliver screen points and share `buttons_`, while the key and
 * character helpers send messages straight to a window; all pump the loop before returning.
 * Notifications come back to the parent as WM_COMMAND, and `notes` unpacks them from the harness
 * log.
 */
#include "controls_fixture.h"

#include <ostream>

namespace kiv::menu::test {

std::ostream& operator<<(std::ostream& os, const Note& n) {
  // Decimal is restored because `std::hex` sticks to the stream: code 512 with id 30 prints as
  // {code 0x200, id 30}.
  return os << "{code 0x" << std::hex << n.code << std::dec << ", id " << n.id << "}";
}

void ControlsTest::SetUp() {
  WinsysTest::SetUp();
  ASSERT_NE(MwRegisterListboxControl(), 0);
  ASSERT_NE(MwRegisterButtonControl(), 0);
  ASSERT_NE(MwRegisterDButtonControl(), 0);
  ASSERT_NE(MwRegisterStaticControl(), 0);
  ASSERT_NE(MwRegisterEditControl(), 0);
  ASSERT_NE(MwRegisterComboboxControl(), 0);
  ASSERT_NE(MwRegisterDatectrlControl(), 0);
  ASSERT_NE(MwRegisterTimectrlControl(), 0);
  ASSERT_NE(MwRegisterPlanctrlControl(), 0);
  ASSERT_NE(MwRegisterIpaddressControl(), 0);
  ASSERT_NE(MwRegisterPopmenuControl(), 0);
  ASSERT_NE(MwRegisterSliderControl(), 0);
  ASSERT_NE(MwRegisterPresskeyControl(), 0);
  ASSERT_NE(MwRegisterTooltipControl(), 0);
  parent_ = winsys::test::make_window("TESTWIN", WS_VISIBLE | WS_CLIPCHILDREN,
                                      {kParentX, kParentY, kParentX + 600, kParentY + 500}, nullptr, 4, 50);
  ASSERT_NE(parent_, nullptr);
  // `command_answer` is read at each call, so a test can change it after SetUp.
  H().behaviour[parent_].handler = [this](HWND, UINT msg, WPARAM, LPARAM, bool* handled) -> LRESULT {
    if (msg != WM_COMMAND) return 0;
    *handled = true;
    return command_answer;
  };
  font_ = CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "TESTFONT");
  ASSERT_NE(font_, nullptr);
  SetWindowFont(parent_, font_, FALSE);
  pump();
  H().clear();
  rec().clear_log();
}

void ControlsTest::TearDown() {
  WinsysTest::TearDown();  // closes the engine: every window goes, the records with them
}

HWND ControlsTest::make(const char* cls, const char* text, DWORD style, int x, int y, int w, int h, int id,
                        void* param) {
  return CreateWindowEx(0, cls, text, style, x, y, w, h, parent_, id, nullptr, param);
}

std::vector<Note> ControlsTest::notes(HWND of) const {
  std::vector<Note> r;
  for (const Logged& l : Harness::get().of(of ? of : parent_, WM_COMMAND))
    r.push_back(Note{HIWORD(l.wParam), int(LOWORD(l.wParam))});
  return r;
}

void ControlsTest::move(int x, int y) {
  MwDeliverMouseEvent(x, y, buttons_, 0);
  pump();
}

void ControlsTest::press(int x, int y, bool quick) {
  // The clock moves before the event is delivered; a quick press leaves it alone and can pair with
  // the previous one as a double click.
  if (!quick) winsys::test::ManualClock::now += 1000000;
  buttons_ = GD_BUTTON_L;
  MwDeliverMouseEvent(x, y, buttons_, 0);
  pump();
}

void ControlsTest::release(int x, int y) {
  buttons_ = 0;
  MwDeliverMouseEvent(x, y, buttons_, 0);
  pump();
}

void ControlsTest::click(int x, int y) {
  move(x, y);
  press(x, y);
  release(x, y);
}

POINT ControlsTest::at(HWND hwnd, int x, int y) const {
  POINT p{x, y};
  ClientToScreen(hwnd, &p);
  return p;
}

void ControlsTest::key(HWND hwnd, int vk) {
  SendMessage(hwnd, WM_KEYDOWN, WPARAM(vk), 0);
  pump();
}

void ControlsTest::chars(HWND hwnd, const std::string& s) {
  // Going through uint8_t keeps a byte such as 0xE9 at 233 where char is signed, instead of
  // sign-extending it.
  for (char c : s) SendMessage(hwnd, WM_CHAR, WPARAM(uint8_t(c)), 0);
  pump();
}

}  // namespace kiv::menu::test
