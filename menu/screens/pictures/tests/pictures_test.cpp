// The generated pictures: every stored picture is one the engine reads, a
// button set draws its states through an image BUTTON, and the languages'
// own names are the pictures their fonts draw.
#include "menu/screens/pictures/pictures.h"

#include <cstring>
#include <string>

#include "font_fixture.h"
#include "menu/core/lang/lang.h"

namespace kiv::menu::test {
namespace {

uint32_t word(const uint8_t* p, int i) {
  return uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
         uint32_t(p[4 * i + 3]) << 24;
}

using PicturesTest = FontTest;

TEST_F(PicturesTest, EveryStoredPictureIsReadByTheEngine) {
  ASSERT_GT(stored_picture_count, 0);
  for (int i = 0; i < stored_picture_count; ++i) {
    const stored_picture_t& p = stored_pictures[i];
    SCOPED_TRACE(p.name);
    const GdImage* img = menu_picture(p.name);
    ASSERT_NE(img, nullptr);
    // The stored header: width, height, 1 plane, 8 bits, pitch = width, 1
    // byte a pixel, top-down, no palette, the bits right after the header.
    EXPECT_EQ(word(p.data, 0), img->width);
    EXPECT_EQ(word(p.data, 1), img->height);
    EXPECT_EQ(word(p.data, 3), 8u);
    EXPECT_EQ(word(p.data, 4), img->width);
    EXPECT_EQ(word(p.data, 10), 0u);
    EXPECT_EQ(p.size, GD_IMAGE_HEADER_BYTES + size_t(img->width) * img->height);
    EXPECT_EQ(img->imagebits, p.data + GD_IMAGE_HEADER_BYTES);
  }
  EXPECT_EQ(menu_picture("no such picture"), nullptr);
  EXPECT_EQ(menu_picture(nullptr), nullptr);
  for (const char* set : {"button", "close", "arrow_up", "arrow_down", "arrow_left", "arrow_right", "page_prev",
                          "page_next"}) {
    SCOPED_TRACE(set);
    const button_images_t* s = menu_button_set(set);
    ASSERT_NE(s, nullptr);
    for (const GdImage* img : {s->hover, s->pressed, s->focused}) {
      ASSERT_NE(img, nullptr);
      EXPECT_EQ(img->width, s->normal->width);
      EXPECT_EQ(img->height, s->normal->height);
      EXPECT_NE(std::memcmp(img->imagebits, s->normal->imagebits, img->width * img->height), 0);
    }
  }
  // The page sets fill the 22 x 22 page buttons of the log and backup
  // search windows, no more.
  for (const char* set : {"page_prev", "page_next"}) {
    EXPECT_EQ(menu_button_set(set)->normal->width, 22) << set;
    EXPECT_EQ(menu_button_set(set)->normal->height, 22) << set;
  }
  EXPECT_EQ(menu_button_set("bar"), nullptr);  // a picture, not a set
}

TEST_F(PicturesTest, ImagePanelPicturesCoverTheirPanel) {
  // An image STATIC draws its picture at its corner and nothing else: a
  // pixel the picture leaves undrawn, or a part of the panel it does not
  // reach, would show the video, or a window closed before, through the
  // main menu and the hubs. The panels: the tip pictures' 24 x 24 (controls
  // 101, 127, 180, 592), the disks' 48 x 32 (629, 630).
  struct Panel {
    const char* name;
    uint32_t w, h;
  };
  for (const Panel& p : {Panel{"mm_image", 24, 24}, Panel{"tip", 24, 24}, Panel{"advance", 24, 24},
                         Panel{"disk_none", 48, 32}, Panel{"disk_ok", 48, 32}, Panel{"disk_error", 48, 32},
                         Panel{"disk_busy", 48, 32}}) {
    SCOPED_TRACE(p.name);
    const GdImage* img = menu_picture(p.name);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, p.w);
    EXPECT_EQ(img->height, p.h);
    for (uint32_t i = 0; i < img->width * img->height; ++i)
      ASSERT_NE(int(img->imagebits[i]), img->transcolor) << "pixel " << i % img->width << ", " << i / img->width;
  }
}

TEST_F(PicturesTest, AnImageButtonDrawsItsSetByState) {
  ASSERT_NE(MwRegisterButtonControl(), 0);
  const button_images_t* set = menu_button_set("close");
  ASSERT_NE(set, nullptr);
  HWND b = CreateWindowEx(0, "BUTTON", "", WS_VISIBLE | BS_IMAGES | BS_IMAGEONLY, 100, 50, 21, 21, nullptr, 43,
                          nullptr, const_cast<button_images_t*>(set));
  ASSERT_NE(b, nullptr);
  auto shows = [&](const GdImage* img) {
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
    for (uint32_t y = 0; y < img->height; ++y)
      for (uint32_t x = 0; x < img->width; ++x)
        if (int(img->imagebits[y * img->pitch + x]) != img->transcolor &&
            mem().at(100 + int(x), 50 + int(y)) != img->imagebits[y * img->pitch + x])
          return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ")";
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(shows(set->normal));
  SendMessage(b, WM_LBUTTONDOWN, 1, 0);
  EXPECT_TRUE(shows(set->pressed));
  DestroyWindow(b);
}

TEST_F(PicturesTest, OwnNamesAreDrawnInTheirOwnFonts) {
  for (int code = 0; code < LANG_COUNT; ++code) {
    SCOPED_TRACE(code);
    const bool listed = code == 0 || (code >= 3 && code <= 11) || code == 13 || code == 14 || code == 18 ||
                        code == 20;
    const lb_item_images_t* pair = lang_name_pictures(code);
    ASSERT_EQ(pair != nullptr, listed);
    if (!pair) continue;
    // The name in its font, as wide as the font measures it, text colour 9
    // where the font sets a pixel, on colour 1 (normal) or 2 (highlighted).
    HFONT f = font(lang_table[code].face);
    ASSERT_NE(f, nullptr);
    const int w = width_of(f, lang_table[code].own_name);
    draw(f, 0, 0, lang_table[code].own_name);  // colour 1 on 2
    for (int hl = 0; hl < 2; ++hl) {
      const GdImage* img = hl ? pair->selected : pair->normal;
      ASSERT_EQ(int(img->width), w);
      ASSERT_EQ(img->height, 16u);
      const int fg = int(GetSysColor(9)), bg = int(GetSysColor(hl ? 2 : 1));
      int set = 0;
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < w; ++x) {
          const bool ink = mem().at(x, y) == 1;
          set += ink;
          ASSERT_EQ(int(img->imagebits[y * img->pitch + x]), ink ? fg : bg) << x << "," << y;
        }
      EXPECT_GT(set, 16);
    }
    DeleteObject(f);
  }
  EXPECT_EQ(lang_name_pictures(21), nullptr);
  EXPECT_EQ(lang_name_pictures(-1), nullptr);
}

}  // namespace
}  // namespace kiv::menu::test
