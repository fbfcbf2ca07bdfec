// The language table, select_language and apply_language, the text
// descriptors, the menu palettes and the date and time style words.
#include "menu/core/lang/lang.h"

#include <cstring>
#include <filesystem>

#include "base/console.h"
#include "font_fixture.h"

namespace kiv::menu::test {
namespace {

// Leaves every message to the window system, so the fonts the windows report are its own doing and
// not the test's.
LRESULT plain_proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

// The language code keeps its state in globals that outlast a test: the font, the overlay context,
// the descriptor, the video flag and the hooks. They are put back on both sides of a test so that
// none depends on the order of running.
class LangTest : public FontTest {
 protected:
  void SetUp() override {
    // The window system has to be open before a window class can be registered.
    FontTest::SetUp();
    WNDCLASS wc;
    wc.lpfnWndProc = plain_proc;
    wc.lpszClassName = "LANGWIN";
    RegisterClass(&wc);
    // A handle kept from an earlier test would belong to a window system that has since been
    // closed.
    menu_font = nullptr;
    osd_dc = nullptr;
    pal_vga_flag = 1;
    cur_lang_desc = nullptr;
    lang_set_hooks(lang_hooks_t{});
  }
  void TearDown() override {
    // The context is released while the window system is still open, so this comes before the
    // base's TearDown.
    if (osd_dc) ReleaseDC(nullptr, osd_dc);
    osd_dc = nullptr;
    menu_font = nullptr;
    cur_lang_desc = nullptr;
    lang_set_hooks(lang_hooks_t{});
    FontTest::TearDown();
  }
  // Measures with whatever font the context already holds, unlike width_of, which selects one
  // first. The length of -1 means up to the terminating zero.
  int extent(HDC dc, const char* text) {
    SIZE sz{};
    GetTextExtentPoint(dc, text, -1, &sz);
    return sz.cx;
  }
};

TEST_F(LangTest, EveryLanguageHasItsFace) {
  // Indexed by language code, so the order matters: 5 and 18 share RUSFONT, and 20 is the last.
  const char* const faces[LANG_COUNT] = {"HZKFONT", "LATINFONT", "LATINFONT", "TRFONT",    "THAIFONT",  "RUSFONT",
                                         "JPSFONT", "LATINFONT", "LATINFONT", "LATINFONT", "HEBRFONT",  "BIG5FONT",
                                         "PLFONT",  "KRFONT",    "PSFONT",    "LATINFONT", "LATINFONT", "LATINFONT",
                                         "RUSFONT", "LATINFONT", "LVFONT"};
  for (int code = 0; code < LANG_COUNT; ++code) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(lang_table[code].face, faces[code]);
    ASSERT_EQ(select_language(code), 0);
    // This caption is the same in all languages, which makes it a plain sign that a usable
    // descriptor was set.
    EXPECT_STREQ(cur_lang_desc->captions[3], "Kivosd");
  }
}

TEST_F(LangTest, SelectingALanguageReplacesTheFontEverywhere) {
  HWND w = CreateWindowEx(0, "LANGWIN", "", WS_VISIBLE, 0, 0, 100, 100, nullptr, 3, nullptr, nullptr);
  // The overlay context exists before the first selection, so that changing the language has a
  // context to give the new font to.
  osd_dc = GetDC(w);
  ASSERT_EQ(select_language(1), 0);
  HFONT english = menu_font;
  ASSERT_NE(english, nullptr);
  EXPECT_EQ(MwGetFont(english)->fontprocs, &latin_procs);
  // The window is given the font by hand once; from then on select_language has to exchange it.
  SetWindowFont(w, english, FALSE);
  HWND child = CreateWindowEx(0, "LANGWIN", "", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, w, 7, nullptr, nullptr);
  EXPECT_EQ(GetWindowFont(child), english);  // from its parent

  // English to German: the same face, yet a new font; the old one is gone.
  ASSERT_EQ(select_language(15), 0);
  EXPECT_NE(menu_font, english);
  // The old handle no longer leads to a font, so a window still holding it would have nothing to
  // draw with. That is why the parent and the child are both checked next.
  EXPECT_EQ(MwGetFont(english), nullptr);
  EXPECT_EQ(GetWindowFont(w), menu_font);
  EXPECT_EQ(GetWindowFont(child), menu_font);
  // The second index is pal_vga_flag, which SetUp made 1.
  EXPECT_EQ(cur_lang_desc, &lang_descs[15][1]);

  // To Chinese: the context of the overlays measures with the new font.
  ASSERT_EQ(select_language(0), 0);
  EXPECT_EQ(MwGetFont(menu_font)->fontprocs, &hzk_procs);
  // The literal is split because \xA1 would otherwise take the A after it as another hex digit.
  EXPECT_EQ(extent(osd_dc,
                   "\xB0\xA1"
                   "A"),
            24);
  EXPECT_EQ(GetWindowFont(child), menu_font);
}

TEST_F(LangTest, ACodeOutsideTheTableOrAFontThatFailsChangesNothing) {
  copy_fonts();
  ASSERT_EQ(select_language(5), 0);
  HFONT russian = menu_font;
  const lang_desc_t* desc = cur_lang_desc;
  EXPECT_EQ(select_language(-1), -1);
  // The valid codes run from 0 to 20, so 21 is the first one past the table.
  EXPECT_EQ(select_language(21), -1);
  EXPECT_EQ(menu_font, russian);
  EXPECT_EQ(cur_lang_desc, desc);
  // The new font fails to load while the Russian one is in use, so the old font may be given up
  // only after the new one has been made.
  std::filesystem::remove(root_->dir() + "/fonts/chinese/hzk16");
  ConsoleCapture console;
  EXPECT_EQ(select_language(0), -1);
  EXPECT_EQ(menu_font, russian);
  EXPECT_NE(MwGetFont(russian), nullptr);  // still whole
  EXPECT_EQ(cur_lang_desc, desc);
  EXPECT_TRUE(console.contains("no font HZKFONT for language 0"));
  int calls = 0;
  // The hook is a lambda without captures and reaches the local count through this static pointer.
  // TearDown clears the hooks, as the count is gone once the test ends.
  static int* counter;
  counter = &calls;
  lang_hooks_t hooks;
  hooks.redraw_overlays = [] { ++*counter; };
  lang_set_hooks(hooks);
  EXPECT_EQ(apply_language(0), -1);
  // A failed change must not redraw anything, since the font and texts are still the old ones.
  EXPECT_EQ(calls, 0);
}

TEST_F(LangTest, TheDescriptorFollowsTheVideoStandard) {
  struct Case {
    int code, pal_vga;
    int window;
    win_rect_t rect;
  } cases[] = {
      {1, 1, 4, {484, 388, 234, 186}}, {1, 0, 4, {484, 324, 234, 154}}, {1, 1, 1, {150, 220, 420, 120}},
      {0, 1, 1, {160, 220, 400, 120}}, {0, 0, 1, {160, 180, 400, 120}}, {5, 0, 12, {0, 0, 180, 240}},
      {5, 0, 4, {484, 324, 234, 154}}, {15, 0, 19, {0, 418, 720, 60}},  {1, 0, 13, {0, 0, 100, 168}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + "/" + std::to_string(c.pal_vga) + " window " + std::to_string(c.window));
    // The flag is set before selecting, because select_language picks the descriptor by it:
    // English window 4 is at y 388 and 186 high with 1, and at y 324 and 154 high with 0.
    pal_vga_flag = c.pal_vga;
    ASSERT_EQ(select_language(c.code), 0);
    EXPECT_EQ(cur_lang_desc, lang_descriptor(c.code, c.pal_vga));
    const win_rect_t& r = cur_lang_desc->win_rects[c.window];
    EXPECT_EQ(r.x, c.rect.x);
    EXPECT_EQ(r.y, c.rect.y);
    EXPECT_EQ(r.width, c.rect.width);
    EXPECT_EQ(r.height, c.rect.height);
  }
  // Codes on either side of the table give null instead of a descriptor.
  EXPECT_EQ(lang_descriptor(21, 1), nullptr);
  EXPECT_EQ(lang_descriptor(-1, 0), nullptr);
}

TEST_F(LangTest, TextsAreInTheirCodePageWithEnglishForWhatALanguageLacks) {
  struct Case {
    int code;
    const char* table;
    int index;
    const char* text;
  } cases[] = {
      {1, "m", 26, " MAIN MENU"},
      {1, "m", 234, "UPGRADING SYSTEM,COMPLETED %u%%"},
      {15, "m", 26, " HAUPTMEN\xDC"},
      {15, "m", 156, "SO"},
      {15, "c", 11, "HAUPTMEN\xDC"},
      {5, "m", 20, " \xC3\xBF\xC0\xB0\xB2\xBB\xB5\xBD\xB8\xB5 PTZ"},
      {5, "m", 162, "\xC1\xB1"},
      {0, "m", 156, "\xD6\xDC\xC8\xD5"},
      {0, "m", 174, "\xD5\xFD\xD4\xDA\xD6\xD8\xC6\xF4\xCF\xB5\xCD\xB3"},
      {0, "l", 92, "\xC2\xBC\xCF\xF1\xBB\xD8\xB7\xC5"},
      {1, "l", 355, "SENDER ADDRESS"},  // three English misspellings mended
      {1, "m", 318, "RECORD PARAMETER,RECORD SCHEDULE"},
      {1, "m", 313, "ABOUT SOFTWARE AND HARDWARE INFORMATION"},
      {1, "l", 26, " NO.  CH  TYPE   SIZE     START     END"},  // blanks kept
      {1, "l", 7, ""},  // a field shows no label
      {1, "c", 15, "Otcad popmenu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.table + std::to_string(c.index));
    const lang_desc_t* d = lang_descriptor(c.code, 1);
    // The first letter of the table's name chooses: m for messages, c for captions, anything else
    // for labels.
    const char* got = c.table[0] == 'm'   ? d->messages[c.index]
                      : c.table[0] == 'c' ? d->captions[c.index]
                                          : d->labels[c.index];
    EXPECT_STREQ(got, c.text);
  }
  // Every entry of every descriptor is a string.
  for (int code = 0; code < LANG_COUNT; ++code)
    for (int std = 0; std < 2; ++std) {
      const lang_desc_t& d = lang_descs[code][std];
      for (int i = 0; i < LANG_CAPTIONS; ++i) ASSERT_NE(d.captions[i], nullptr);
      for (int i = 0; i < LANG_LABELS; ++i) ASSERT_NE(d.labels[i], nullptr);
      for (int i = 0; i < LANG_MESSAGES; ++i) ASSERT_NE(d.messages[i], nullptr);
      EXPECT_EQ(d.captions, lang_descs[code][0].captions);  // the two standards share the texts
      // The control rectangles are shared as well, whereas the window rectangles differ between
      // the two standards.
      EXPECT_EQ(d.ctrl_rects, lang_descs[code][0].ctrl_rects);
    }
  EXPECT_STREQ(lang_table[15].own_name, "Deutsch");
  // Split for the same reason as above: the E would be read as a hex digit of \x80.
  EXPECT_STREQ(lang_table[19].own_name,
               "\x80"
               "E\x8ATINA");  // the Czech letters of our Latin page
  // Texts beside the descriptors: English's, the network setup's own
  // Chinese (GB2312) and Korean (EUC-KR) variants, English where a language
  // has none, a translation's own.
  EXPECT_STREQ(lang_extras[1][LANG_EXTRA_BACKUP_ALL], " ALL");
  EXPECT_STREQ(lang_extras[1][LANG_EXTRA_DISK_TIP], "SYSTEM INITIALIZING......");
  EXPECT_STREQ(lang_extras[13][LANG_EXTRA_NETSET_DDNS_SUBMIT], "DDNS \xC0\xFC\xBC\xDB");
  EXPECT_STREQ(lang_extras[13][LANG_EXTRA_NETSET_DDNS_DONE], "DDNS REGISTER SUCCESS!");
  EXPECT_STREQ(lang_extras[0][LANG_EXTRA_NETSET_UPNP], "\xC6\xF4\xD3\xC3UPNP");
  EXPECT_STREQ(lang_extras[7][LANG_EXTRA_OUTPUT_DEVICE_QUESTION],
               "CONSERVER LE NOUVEL \xC9"
               "CRAN DE SORTIE? %d");  // French's own, on the Latin page
  // English's conversions, which every language's messages share.
  EXPECT_STREQ(lang_msg_args[95], "d");
  EXPECT_STREQ(lang_msg_args[192], "u%");
  EXPECT_STREQ(lang_msg_args[233], "uuuu");
  EXPECT_STREQ(lang_msg_args[227], "s");
  EXPECT_STREQ(lang_msg_args[0], "");
}

TEST_F(LangTest, ApplyingALanguageRedrawsTheOverlaysAndTheClock) {
  // Static so that the captureless lambdas can reach the log of this run.
  static std::vector<std::string>* calls;
  std::vector<std::string> log;
  calls = &log;
  lang_hooks_t hooks;
  // Notes whether menu_font leads to a live font at the moment of the call. The "overlays 1"
  // expected below therefore means that the new font is in place before the overlays are redrawn.
  hooks.redraw_overlays = [] { calls->push_back("overlays " + std::to_string(MwGetFont(menu_font) != nullptr)); };
  hooks.forget_clock_day = [] { calls->push_back("day"); };
  hooks.clear_clock_text = [] { calls->push_back("clock"); };
  lang_set_hooks(hooks);
  ASSERT_EQ(apply_language(13), 0);
  EXPECT_EQ(MwGetFont(menu_font)->fontprocs, &kr_procs);
  EXPECT_EQ(log, (std::vector<std::string>{"overlays 1", "day", "clock"}));
  EXPECT_EQ(apply_language(40), -1);
  // The three entries are those of the first call; the refused code ran no hook.
  EXPECT_EQ(log.size(), 3u);
}

TEST_F(LangTest, MenuPalettesGoToTheScreenOfTheOverlayContextOnly) {
  // SetUp left osd_dc null, and without that context no palette is loaded.
  set_menu_palette(0);  // before the recorder is ready: nothing
  EXPECT_EQ(rec().palette_loads, 0);
  HWND w = CreateWindowEx(0, "LANGWIN", "", WS_VISIBLE, 0, 0, 100, 100, nullptr, 3, nullptr, nullptr);
  osd_dc = GetDC(w);
  const GdPalEntry sys[12] = {{1, 2, 3, 0}};
  // Fills entries 0 to 11. The menu palettes start at 12, so entry 0 must still hold its 1 after
  // each load.
  GdSetPalette(rec().device(), 0, 12, sys);
  // The values are luma and two chroma parts: 16, 128, 128 is black and 235, 128, 128 white. The
  // last row asks for palette 7 and gets the entry 12 of palette 0.
  struct Row {
    int palette, index, y, cb, cr;
  } rows[] = {
      {0, 12, 100, 170, 97},  {0, 14, 16, 128, 128}, {0, 18, 235, 128, 128}, {1, 12, 159, 130, 127},
      {1, 69, 16, 128, 128},  {1, 70, 81, 90, 239},  {1, 72, 144, 53, 34},   {1, 73, 210, 16, 146},
      {1, 74, 235, 128, 128}, {7, 12, 100, 170, 97},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.palette) + ":" + std::to_string(r.index));
    const int loads = rec().palette_loads;
    set_menu_palette(r.palette);
    // One call makes exactly one load, even when the same palette is set again.
    EXPECT_EQ(rec().palette_loads, loads + 1);
    const GdPalEntry& e = GdGetPalette()[r.index];
    // The entry's r, g and b fields carry Y, Cb and Cr here, not red, green and blue.
    EXPECT_EQ(e.r, r.y);
    EXPECT_EQ(e.g, r.cb);
    EXPECT_EQ(e.b, r.cr);
    EXPECT_EQ(GdGetPalette()[0].r, 1);  // the system palette stays
  }
  // Palette 1 is grey but for its colours; palette 0 is coloured.
  int coloured[2] = {0, 0};
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < MENU_PALETTE_SIZE; ++i) {
      const GdPalEntry& e = menu_palette(p)[i];
      // An entry counts as coloured when either chroma part is more than 8 from the neutral 128:
      // entry 12 of palette 0 is, with 170, while that of palette 1, with 130 and 127, is not.
      if (std::abs(e.g - 128) > 8 || std::abs(e.b - 128) > 8) ++coloured[p];
    }
  // These are the entries seen at 70, 72 and 73 above.
  EXPECT_EQ(coloured[1], 3);
  EXPECT_GT(coloured[0], 150);
}

TEST_F(LangTest, DateAndTimeStyleWords) {
  // The low hex digit is the order, 1, 2 or 4 for 0, 1 or 2, and the high digit the separator in
  // the same way: order 2 with separator 2 gives 0x44. A value out of range counts as 0, so order
  // 3 gives 0x11, and order 1 with separator 9 gives 0x12.
  struct Case {
    int order, separator, code;
  } dates[] = {{0, 0, 0x11},  {1, 0, 0x12}, {2, 0, 0x14}, {3, 0, 0x11},
               {-1, 1, 0x21}, {0, 2, 0x41}, {2, 2, 0x44}, {1, 9, 0x12}};
  for (const Case& c : dates) EXPECT_EQ(date_format_code(c.order, c.separator), c.code) << c.order << c.separator;
  EXPECT_EQ(time_format_code(0), 2);
  EXPECT_EQ(time_format_code(1), 1);
  // A style beyond 1 gives the same word as 1, not the one of 0.
  EXPECT_EQ(time_format_code(5), 1);
}

}  // namespace
}  // namespace kiv::menu::test
