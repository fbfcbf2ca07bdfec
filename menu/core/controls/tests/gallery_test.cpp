// Creation by control id from a text descriptor, the start-up registration
// and the gallery: keys handed on as the dialog kit does, what it keeps of
// the notifications, and its JSON.
#include "menu/core/controls/gallery.h"

#include <string>
#include <vector>

#include "controls_fixture.h"
#include "menu/core/input/keymap.h"
#include "menu/core/lang/lang.h"

namespace kiv::menu::test {
namespace {

using CreateById = ControlsTest;

TEST_F(CreateById, LabelAndRectangleOfTheId) {
  std::vector<const char*> labels(LANG_LABELS, "");
  std::vector<win_rect_t> rects(LANG_LABELS, win_rect_t{0, 0, 0, 0});
  labels[457] = "CHANNEL NAME";
  rects[457] = win_rect_t{40, 11, 100, 16};
  labels[725] = "LAST";
  rects[725] = win_rect_t{5, 6, 70, 22};
  rects[458] = win_rect_t{150, 8, 120, 22};
  lang_desc_t desc{nullptr, labels.data(), nullptr, nullptr, rects.data()};
  HWND l = ctrl_create_desc(&desc, parent_, "STATIC", 457, WS_CHILD | WS_VISIBLE | SS_TEXT | SS_CENTER, nullptr);
  ASSERT_NE(l, nullptr);
  char text[32];
  GetWindowText(l, text, sizeof text);
  EXPECT_STREQ(text, "CHANNEL NAME");
  EXPECT_EQ(GetDlgCtrlID(l), 457);
  RECT r;
  GetWindowRect(l, &r);
  EXPECT_EQ(r.left, kParentX + 40);
  EXPECT_EQ(r.top, kParentY + 11);
  EXPECT_EQ(r.right - r.left, 100);
  EXPECT_EQ(r.bottom - r.top, 16);
  HWND e = ctrl_create_desc(&desc, parent_, "EDIT", 458, WS_CHILD | WS_VISIBLE | WS_BORDER, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(GetWindowTextLength(e), 0) << "a control without a label has the empty text";
  EXPECT_NE(ctrl_create_desc(&desc, parent_, "BUTTON", 725, WS_CHILD, nullptr), nullptr);
  // A rectangle of the caller's, the label of the id.
  HWND m = ctrl_create_rect(&desc, parent_, "STATIC", 457, WS_CHILD | SS_TEXT | SS_CENTER, nullptr,
                            win_rect_t{40, 41, 100, 60});
  GetWindowRect(m, &r);
  EXPECT_EQ(r.bottom - r.top, 60);
  // Outside the tables, or without a descriptor: nothing.
  EXPECT_EQ(ctrl_create_desc(&desc, parent_, "STATIC", 726, WS_CHILD, nullptr), nullptr);
  EXPECT_EQ(ctrl_create_desc(&desc, parent_, "STATIC", -1, WS_CHILD, nullptr), nullptr);
  EXPECT_EQ(ctrl_create_desc(nullptr, parent_, "STATIC", 457, WS_CHILD, nullptr), nullptr);
}

class Gallery : public ControlsTest {
 protected:
  void SetUp() override {
    ControlsTest::SetUp();
    MwBoardHooks hooks;
    hooks.key_map = menu_key_map;  // panel keys, which give no WM_CHAR
    MwSetBoardHooks(hooks);
    gallery_ = gallery_open(font_);
    ASSERT_NE(gallery_, nullptr);
    pump();
  }
  void TearDown() override {
    gallery_close();
    ControlsTest::TearDown();
  }
  HWND item(int id) { return GetDlgItem(gallery_, id); }
  // A key as the engine posts it to the top-level window holding the
  // focus: the panel's key for a virtual key it has, else the key itself.
  void press_key(int vk) {
    int key = vk;
    for (auto [v, panel] : {std::pair{VK_RIGHT, 0xF801},
                            {VK_UP, 0xF802},
                            {VK_DOWN, 0xF803},
                            {VK_LEFT, 0xF827},
                            {VK_RETURN, 0xF819},
                            {VK_CANCEL, 0xF816},
                            {VK_ADD, 0xF818},
                            {VK_SUBTRACT, 0xF817}})
      if (v == vk) key = panel;
    MwDeliverKeyboardEvent(key, 0, 0, true);
    MwDeliverKeyboardEvent(key, 0, 0, false);
    pump();
  }
  std::string word(const std::string& line) {
    std::vector<std::string> a;
    size_t p = 0;
    while (p < line.size()) {
      const size_t q = line.find(' ', p);
      a.push_back(line.substr(p, q == std::string::npos ? std::string::npos : q - p));
      p = q == std::string::npos ? line.size() : q + 1;
    }
    return gallery_word(a, line);
  }
  HWND gallery_ = nullptr;
};

TEST_F(Gallery, KeysReachTheFocusedControlAsTheKitHandsThem) {
  EXPECT_EQ(GetFocus(), item(GAL_PUSH));
  // Down moves the focus along the controls; Enter clicks the button.
  press_key(VK_RETURN);
  press_key(VK_DOWN);
  EXPECT_EQ(GetFocus(), item(GAL_CHECK));
  press_key(VK_RETURN);
  EXPECT_EQ(SendMessage(item(GAL_CHECK), BM_GETCHECK, 0, 0), 1);
  // Digits typed into the numeric field (the engine's WM_CHAR after each key).
  press_key(VK_DOWN);
  press_key(VK_DOWN);
  ASSERT_EQ(GetFocus(), item(GAL_NUMBER));
  for (int k : {'4', '2'}) press_key(k);
  EXPECT_EQ(SendMessage(item(GAL_NUMBER), EM_GETVALUE, 0, 0), 42);
  // To the list: Enter enters browse mode, and the list gets the arrows.
  press_key(VK_DOWN);
  press_key(VK_DOWN);
  ASSERT_EQ(GetFocus(), item(GAL_LIST));
  press_key(VK_RETURN);  // browse mode; the focus row is the top row
  EXPECT_NE(MwGetWindowFlags(gallery_) & 0x08, 0u);
  press_key(VK_DOWN);
  press_key(VK_DOWN);
  press_key(VK_DOWN);
  EXPECT_EQ(GetFocus(), item(GAL_LIST));
  EXPECT_EQ(SendMessage(item(GAL_LIST), LB_GETCARETINDEX, 0, 0), 3);
  press_key(VK_RETURN);
  EXPECT_EQ(SendMessage(item(GAL_LIST), LB_GETCURSEL, 0, 0), 3);
  press_key(VK_CANCEL);  // leaves browse mode
  EXPECT_EQ(MwGetWindowFlags(gallery_) & 0x08, 0u);
  press_key(VK_DOWN);
  EXPECT_EQ(GetFocus(), GetDlgItem(item(GAL_COMBO), CB_EDIT_ID));
  press_key(VK_ADD);
  EXPECT_EQ(SendMessage(item(GAL_COMBO), CB_GETCURSEL, 0, 0), 0);
  const std::string json = gallery_json();
  for (const char* part : {"{\"code\":0,\"id\":1}", "{\"code\":6,\"id\":8}", "{\"code\":2,\"id\":8}",
                           "{\"code\":7,\"id\":8}", "{\"code\":1,\"id\":9}", "\"focus\":9", "\"browse\":false",
                           "\"sel\":[3]", "\"text\":\"CHANNEL 01\"", "\"value\":42", "\"check\":1"})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
}

TEST_F(Gallery, SliderKeysValueStepsAndThePopupMenu) {
  // The styles are the system setup's format codes.
  EXPECT_EQ(GetWindowLong(item(GAL_DATE), GWL_STYLE) & 0x77, date_format_code(0, 0));
  EXPECT_EQ(GetWindowLong(item(GAL_TIME), GWL_STYLE) & 0x03, time_format_code(1));
  word("gallery focus 11");
  ASSERT_EQ(GetFocus(), item(GAL_SLIDER));
  word("gallery clear");
  // The slider takes 39 and its key-up; 40 still moves the focus on.
  press_key(VK_RIGHT);
  press_key(VK_RIGHT);
  EXPECT_EQ(SendMessage(item(GAL_SLIDER), SLM_GETPOS, 0, 0), 2);
  char buddy[8];
  GetWindowText(item(GAL_BUDDY), buddy, sizeof buddy);
  EXPECT_STREQ(buddy, "2");
  std::string json = gallery_json();
  for (const char* part : {"{\"code\":276,\"id\":11,\"value\":1}", "{\"code\":768,\"id\":11}",
                           "{\"code\":769,\"id\":11}", "{\"code\":276,\"id\":11,\"value\":2}", "\"pos\":2"})
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  press_key(VK_DOWN);
  EXPECT_EQ(GetFocus(), item(GAL_IP));
  // Plus and minus step the date's current field (the year, after the focus).
  press_key(VK_DOWN);
  ASSERT_EQ(GetFocus(), item(GAL_DATE));
  press_key(VK_ADD);
  press_key(VK_ADD);
  press_key(VK_SUBTRACT);
  EXPECT_EQ(SendMessage(item(GAL_DATE), VCM_GETVALUE, 0, 0), 2013 << 16 | 2 << 8 | 28);
  json = gallery_json();
  EXPECT_NE(json.find("\"fields\":[\"2013\",\"02\",\"28\"]"), std::string::npos) << json;
  // Hovering the slider's thumb shows the tip above it; leaving hides it.
  RECT r;
  GetWindowRect(item(GAL_SLIDER), &r);
  move(r.left + 2 * 2 + 8, r.top + 6);
  EXPECT_TRUE(IsWindowVisible(item(GAL_TIP)));
  RECT t;
  GetWindowRect(item(GAL_TIP), &t);
  EXPECT_LT(t.bottom, r.top);
  move(r.left + 150, r.top + 6);
  EXPECT_FALSE(IsWindowVisible(item(GAL_TIP)));
  // A right click on the gallery opens the popup menu there; a choice in
  // its submenu reaches the gallery.
  word("gallery clear");
  RECT gr;
  GetWindowRect(gallery_, &gr);
  move(gr.left + 300, gr.top + 360);  // off the slider, which lets the capture go
  MwDeliverMouseEvent(gr.left + 300, gr.top + 360, GD_BUTTON_R, 0);
  pump();
  MwDeliverMouseEvent(gr.left + 300, gr.top + 360, 0, 0);
  pump();
  json = gallery_json();
  EXPECT_NE(json.find("{\"id\":21,\"shown\":true"), std::string::npos) << json;
  for (int k : {VK_DOWN, VK_DOWN, VK_DOWN, VK_RIGHT, VK_DOWN, VK_RETURN}) press_key(k);
  json = gallery_json();
  EXPECT_NE(json.find("\"notes\":[{\"code\":512,\"id\":202}]"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"id\":21,\"shown\":false"), std::string::npos) << json;
  EXPECT_NE(json.find("{\"id\":22,\"shown\":false"), std::string::npos) << json;
  EXPECT_EQ(word("gallery popup 600 500"), "ok gallery popup");
  EXPECT_NE(gallery_json().find("{\"id\":21,\"shown\":true"), std::string::npos);
  EXPECT_EQ(word("gallery popup 600").rfind("error", 0), 0u);
  EXPECT_EQ(word("gallery popup x 5").rfind("error", 0), 0u);
}

TEST_F(Gallery, Words) {
  EXPECT_EQ(word("gallery focus 7"), "ok gallery focus");
  EXPECT_EQ(GetFocus(), item(GAL_FIELD));
  EXPECT_EQ(word("gallery focus 99").rfind("error", 0), 0u);
  EXPECT_EQ(word("gallery focus x").rfind("error", 0), 0u);
  EXPECT_EQ(word("gallery open"), "ok gallery open");
  EXPECT_EQ(gallery_window(), gallery_) << "opened once";
  EXPECT_EQ(word("gallery clear"), "ok gallery clear");
  EXPECT_NE(gallery_json().find("\"notes_total\":0,"), std::string::npos);
  EXPECT_EQ(word("gallery close"), "ok gallery close");
  EXPECT_EQ(gallery_json(), "null");
  EXPECT_EQ(word("gallery focus 7").rfind("error", 0), 0u);
  EXPECT_EQ(word("gallery").rfind("error", 0), 0u);
  EXPECT_EQ(word("gallery open"), "ok gallery open");
  EXPECT_NE(gallery_window(), nullptr);
}

}  // namespace
}  // namespace kiv::menu::test
