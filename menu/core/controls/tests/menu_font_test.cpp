// The controls in the menu's own font (English, from the build's generated
// glyph files in a fresh root) on the menu's palette: the looks of every
// class in every state, and the reference pictures of what a wrong layout
// shows only whole (a LISTBOX with its scroll bar, a dropped COMBOBOX);
// creation by id from the language part's current descriptor.
#include <filesystem>
#include <memory>

#include "base/temp_root.h"
#include "looks.h"
#include "menu/core/lang/fonts.h"
#include "menu/core/lang/lang.h"
#include "menu/core/screen/osdfb.h"

namespace kiv::menu::test {
namespace {

class MenuFont : public Looks {
 protected:
  void SetUp() override {
    root_ = std::make_unique<TempRoot>();
    ASSERT_TRUE(root_->ok());
    std::filesystem::create_symlink(KIV_FONTS_DIR, root_->dir() + "/fonts");
    Looks::SetUp();
    // The menu's palette: the screen driver's fixed entries and menu palette 0.
    GdSetPalette(MwScreen(), 0, 12, osd_system_palette);
    GdSetPalette(MwScreen(), MENU_PALETTE_FIRST, MENU_PALETTE_SIZE, menu_palette(0));
    GdClearFontClasses();
    font_classes_register();
    font_ = CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, lang_table[LANG_ENGLISH].face);
    ASSERT_NE(font_, nullptr);
    SetWindowFont(parent_, font_, TRUE);
    pump();
  }
  void TearDown() override {
    Looks::TearDown();
    root_.reset();
  }
  ::testing::AssertionResult picture(const char* name) {
    pump();
    move(kScreenW - 1, kScreenH - 1);  // the pointer is not in the picture; its hover is
    return winsys::test::matches_reference(mem(), name, KIV_CONTROLS_REFERENCES);
  }
  std::unique_ptr<TempRoot> root_;
};

TEST_F(MenuFont, Buttons) { button_looks(); }
TEST_F(MenuFont, TogglesAndCheckBoxes) { toggle_and_check_looks(); }
TEST_F(MenuFont, Edits) { edit_looks(); }
TEST_F(MenuFont, Lists) { list_looks(); }
TEST_F(MenuFont, Combos) { combo_looks(); }
TEST_F(MenuFont, Statics) { static_looks(); }
TEST_F(MenuFont, Sliders) { slider_looks(); }
TEST_F(MenuFont, Presskeys) { presskey_looks(); }
TEST_F(MenuFont, ValueControls) { value_looks(); }

TEST_F(MenuFont, ListWithItsScrollBar) {
  // Twelve items in five rows and a part of a sixth, scrolled to row 3;
  // row 5 selected, row 6 the focus row, framed and focused, with a caption.
  HWND l = make("LISTBOX", "ITEMS", WS_CHILD | WS_VISIBLE | WS_CAPTION | WS_VSCROLL | LBS_NOTIFY, 20, 20, 220,
                22 + 2 + 5 * 20 + 8 + 2, 8);
  char text[16];
  for (int i = 1; i <= 12; ++i) {
    std::snprintf(text, sizeof text, "ITEM %02d", i);
    SendMessage(l, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  }
  SendMessage(l, LB_SETTOPINDEX, 3, 0);
  SendMessage(l, LB_SETCURSEL, 5, 0);
  SetFocus(l);
  for (int i = 0; i < 4; ++i) key(l, VK_DOWN);  // from none to the top row 3, then to 6
  ASSERT_EQ(SendMessage(l, LB_GETCARETINDEX, 0, 0), 6);
  // A check-box list beside it, with a checked row.
  HWND c = make("LISTBOX", "", WS_CHILD | WS_VISIBLE | WS_BORDER | LBS_CHECKBOXES | LBS_MULTISEL, 260, 20, 160, 80, 9);
  for (const char* s : {"CH 01", "CH 02", "CH 03"}) SendMessage(c, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  SendMessage(c, LB_SETSEL, 1, 1);
  EXPECT_TRUE(picture("listbox_scrollbar"));
}

TEST_F(MenuFont, DroppedCombo) {
  // A dropped COMBOBOX whose list shows three of eight items with a scroll
  // bar, item 1 chosen before; and one near the bottom that opens above.
  // Their heights are given as the tables give them, in rows of 17.
  HWND c = make("COMBOBOX", "", WS_CHILD | WS_VISIBLE | WS_VSCROLL | CBS_NOTIFY, 20, 20, 150, 22 + 3 * 17 + 4, 9);
  char text[16];
  for (int i = 1; i <= 8; ++i) {
    std::snprintf(text, sizeof text, "CHANNEL %02d", i);
    SendMessage(c, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
  }
  SendMessage(c, CB_SETCURSEL, 1, 0);
  HWND low = make("COMBOBOX", "", WS_CHILD | WS_VISIBLE, 300, 470, 120, 22 + 4 * 17 + 4, 10);
  for (const char* s : {"ON", "OFF"}) SendMessage(low, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(s));
  SendMessage(low, CB_SETCURSEL, 0, 0);
  SetFocus(low);
  key(GetFocus(), VK_RETURN);
  SetFocus(c);
  key(GetFocus(), VK_RETURN);  // the first list closes as it loses the focus; this one drops
  HWND list = GetFocus();
  key(list, VK_DOWN);
  key(list, VK_DOWN);
  EXPECT_EQ(MwGetWindowFlags(c) & CBST_DROPPED, CBST_DROPPED);
  EXPECT_TRUE(picture("combobox_dropped"));
  // The one near the bottom opens above.
  SetFocus(low);
  key(GetFocus(), VK_RETURN);
  EXPECT_TRUE(picture("combobox_dropped_above"));
}

TEST_F(MenuFont, PopupMenuWithItsSubmenu) {
  // A top menu with the left band, a separator, a grayed row and a submenu
  // row whose submenu is open beside it, its second row selected by the
  // keys; the row height follows the font.
  HWND top = CreateWindowEx(0, "POPMENU", "MENU", WS_POPUP | WS_BORDER | PMS_LEFTBAND, 0, 0, 150, 5 * 18 + 6, parent_,
                            12, nullptr, nullptr);
  HWND sub = CreateWindowEx(0, "POPMENU", "SUB", WS_POPUP | WS_BORDER | PMS_SUBMENU, 0, 0, 110, 3 * 18 + 6, top, 13,
                            nullptr, nullptr);
  popmenu_item_t sub_items[3] = {{200, PMI_COMMAND, PMI_ENABLED, nullptr, "1 X 1"},
                                 {201, PMI_COMMAND, PMI_ENABLED, nullptr, "2 X 2"},
                                 {202, PMI_COMMAND, PMI_GRAYED, nullptr, "3 X 3"}};
  popmenu_item_t items[5] = {{100, PMI_COMMAND, PMI_ENABLED, nullptr, "SEARCH"},
                             {0, PMI_SEPARATOR, 0, nullptr, nullptr},
                             {102, PMI_COMMAND, PMI_GRAYED, nullptr, "AUDIO"},
                             {103, PMI_SUBMENU, PMI_ENABLED, sub, "SPLIT"},
                             {104, PMI_COMMAND, PMI_ENABLED, nullptr, "MENU"}};
  ASSERT_EQ(SendMessage(sub, PMM_SETITEMS, 3, reinterpret_cast<LPARAM>(sub_items)), 0);
  ASSERT_EQ(SendMessage(top, PMM_SETITEMS, 5, reinterpret_cast<LPARAM>(items)), 0);
  SendMessage(top, PMM_SHOWAT, 200, 150);
  pump();
  for (int k : {VK_UP, VK_UP, VK_RIGHT, VK_DOWN}) key(top, k);
  ASSERT_EQ(popmenu_selected(sub), 1);
  EXPECT_TRUE(picture("popmenu_submenu"));
}

TEST_F(MenuFont, CreationFollowsTheCurrentDescriptor) {
  // The language part points the controls at its current descriptor.
  lang_install();
  cur_lang_desc = nullptr;
  EXPECT_EQ(ctrl_create(parent_, "STATIC", 457, WS_CHILD | WS_VISIBLE | SS_TEXT, nullptr), nullptr)
      << "no language chosen yet";
  ASSERT_EQ(select_language(LANG_ENGLISH), 0);
  HWND s = ctrl_create(parent_, "STATIC", 457, WS_CHILD | WS_VISIBLE | SS_TEXT | SS_CENTER, nullptr);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(GetDlgCtrlID(s), 457);
  RECT r;
  GetWindowRect(s, &r);
  const win_rect_t& want = cur_lang_desc->ctrl_rects[457];
  EXPECT_EQ(r.left - kParentX, want.x);
  EXPECT_EQ(r.bottom - r.top, want.height);
  char text[64];
  GetWindowText(s, text, sizeof text);
  EXPECT_STREQ(text, cur_lang_desc->labels[457]);
  DeleteObject(menu_font);
  menu_font = nullptr;
  cur_lang_desc = nullptr;
  ctrl_use_descriptor(nullptr);
}

}  // namespace
}  // namespace kiv::menu::test
