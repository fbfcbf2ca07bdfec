// The fixed-width classes and RUSFONT on the in-memory screen: which glyph
// of which generated file every byte draws, measuring against drawing, the
// overlay route, the class order and the checks made when a font loads.
#include <cstring>
#include <filesystem>
#include <functional>

#include "font_fixture.h"
#include "menu/core/lang/lang_desc.h"

namespace kiv::menu::test {
namespace {

const std::string kAsc = "asc16";

Glyph A(int c) { return FontFiles::cell8(kAsc, c); }
// With no rows, the glyph asks for background colour across its 8 columns.
Glyph blank8() { return Glyph{8, {}}; }
Glyph blank(int w) { return Glyph{w, {}}; }

// The width is written out beside the glyphs, so measuring is held against a fixed number as well
// as against the sum of the glyphs' widths. A code that takes no width has no entry in the glyphs.
struct DrawCase {
  const char* what;
  const char* face;
  std::string text;
  int width;
  std::vector<Glyph> glyphs;
};

// Each text is measured, then drawn and compared pixel by pixel with the listed glyphs, so a wrong
// split into single bytes and pairs shows up as a wrong width or a wrong glyph.
TEST_F(FontTest, EveryByteDrawsTheGlyphOfItsClassRule) {
  // The indices are row times row length plus column. GB2312 B0 A1 is (0xB0 - 0xA1) * 94 + 0 =
  // 1410. Big5 rows have 157 glyphs: A4 40 is 3 * 157 = 471, and A1 follows 7E directly, so A4 A1
  // is 471 + 63 = 534. Shift-JIS rows have 189 columns counted from 0x40 without a gap: 82 A0 is
  // 189 + 96 = 285. Lead bytes from 0xE0 carry on after 0x9F, so E0 is row 31 and EF row 46.
  const std::vector<DrawCase> cases = {
      {"HZK: ASCII then one GB2312 pair",
       "HZKFONT",
       "\x41\xB0\xA1",
       24,
       {A(0x41), FontFiles::cell16("chinese/hzk16", 15 * 94)}},
      {"HZK: a lead byte before ASCII draws alone", "HZKFONT", "\xB0\x41", 16, {blank8(), A(0x41)}},
      {"HZK: a lead byte at the end draws alone", "HZKFONT", "\x41\xB0", 16, {A(0x41), blank8()}},
      {"KR: the same 94 x 94 table",
       "KRFONT",
       "\xB0\xA1\x7A",
       24,
       {FontFiles::cell16("korean/kr16", 15 * 94), A(0x7A)}},
      {"Big5: second byte 0x40", "BIG5FONT", "\xA4\x40", 16, {FontFiles::cell16("chinese/big5", 471)}},
      {"Big5: second byte 0xA1", "BIG5FONT", "\xA4\xA1", 16, {FontFiles::cell16("chinese/big5", 534)}},
      {"Big5: second byte 0x7F takes the row's first",
       "BIG5FONT",
       "\xA4\x7F",
       16,
       {FontFiles::cell16("chinese/big5", 471)}},
      {"JIS: lead 0x82, row 1", "JPSFONT", "\x82\xA0", 16, {FontFiles::cell16("japanese/jp16", 285)}},
      {"JIS: lead 0xE0 has row 31 of its own", "JPSFONT", "\xE0\x40", 16, {FontFiles::cell16("japanese/jp16", 5859)}},
      {"JIS: the last row and column", "JPSFONT", "\xEF\xFC", 16, {FontFiles::cell16("japanese/jp16", 46 * 189 + 188)}},
      {"JIS: 0x80 is a single byte", "JPSFONT", "\x80\x41", 16, {blank8(), A(0x41)}},
      {"Latin page: codes from 0x80 from lt16",
       "LATINFONT",
       "A\xC4\x80",
       24,
       {A('A'), FontFiles::cell8("latin/lt16", 0xC4 - 0x80), FontFiles::cell8("latin/lt16", 0)}},
      {"Turkish page", "TRFONT", "\xDD", 8, {FontFiles::cell8("turkish/tr16", 0xDD - 0x80)}},
      {"Polish page", "PLFONT", "\xA3", 8, {FontFiles::cell8("polish/pl16", 0xA3 - 0x80)}},
      {"Latvian page", "LVFONT", "\xD0", 8, {FontFiles::cell8("latvian/lv16", 0xD0 - 0x80)}},
      {"Cyrillic: 0x85 draws nothing and takes no width",
       "RUSFONT",
       "A\x85\xB0",
       16,
       {A('A'), FontFiles::ft("russian/rus16", 0xB0 - 0xA1)}},
      {"Cyrillic: the last code",
       "RUSFONT",
       "\xFF",
       FontFiles::ft("russian/rus16", 0xFF - 0xA1).w,
       {FontFiles::ft("russian/rus16", 0xFF - 0xA1)}},
  };
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.what);
    HFONT f = font(c.face);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(width_of(f, c.text), c.width);
    expect_drawn(f, c.text, c.glyphs);
    DeleteObject(f);
  }
}

// Class 0 finds a face in whichever class holds it, while another number limits the search to that
// class: LATINFONT is found under 8 but not under 7, where HZKFONT is.
TEST_F(FontTest, FacesAreFoundWithoutRegardToCaseAndInTheirClassesOnly) {
  struct Case {
    const char* face;
    BYTE font_class;
    const GdFontProcs* procs;  // null: no font
  } cases[] = {
      {"latinfont", 0, &latin_procs}, {"TrFont", 0, &latin_procs},  {"hzkfont", 0, &hzk_procs},
      {"RUSFONT", 0, &rus_procs},     {"BIG5FONT", 0, &big5_procs}, {"JPSFONT", 0, &jp_procs},
      {"KRFONT", 0, &kr_procs},       {"THAIFONT", 0, &thai_procs}, {"HEBRFONT", 0, &hebr_procs},
      {"PSFONT", 0, &ps_procs},       {"NOSUCHFONT", 0, nullptr},   {"LATINFONT", 8, &latin_procs},
      {"LATINFONT", 7, nullptr},      {"HZKFONT", 7, &hzk_procs},   {"RUSFONT", 7, nullptr},
      {"JPSFONT", 6, &jp_procs},      {"KRFONT", 6, &kr_procs},     {"THAIFONT", 6, nullptr},
      {"LATINFONT", 3, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.face) + " class " + std::to_string(c.font_class));
    LOGFONT lf;
    lf.lfHeight = 16;
    lf.lfClass = c.font_class;
    std::strcpy(lf.lfFaceName, c.face);
    HFONT f = CreateFontIndirect(&lf);
    if (!c.procs) {
      EXPECT_EQ(f, nullptr);
      continue;
    }
    ASSERT_NE(f, nullptr);
    // The procs' address tells which class served the face. It does not tell faces of one class
    // apart: LATINFONT and TrFont both give latin_procs.
    EXPECT_EQ(MwGetFont(f)->fontprocs, c.procs);
    EXPECT_EQ(MwGetFont(f)->fontsize, 16);
    DeleteObject(f);
  }
}

// The three double-byte scripts' faces and KRFONT report a maximum width of 16, the others 8;
// baseline 14 and descent 2 make up the height of 16. RUSFONT reports itself as fixed with widths
// of 8 too, although its glyphs carry widths of their own, so text has to be measured and not
// worked out from this table.
TEST_F(FontTest, FontInfoIsFixedForEveryClass) {
  struct Case {
    const char* face;
    int maxwidth;
  } cases[] = {{"HZKFONT", 16}, {"LATINFONT", 8}, {"RUSFONT", 8},  {"BIG5FONT", 16}, {"JPSFONT", 16},
               {"KRFONT", 16},  {"THAIFONT", 8},  {"HEBRFONT", 8}, {"PSFONT", 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.face);
    HFONT f = font(c.face);
    GdFontInfo info;
    ASSERT_TRUE(GdGetFontInfo(MwGetFont(f), &info));
    EXPECT_EQ(info.maxwidth, c.maxwidth);
    EXPECT_EQ(info.height, 16);
    EXPECT_EQ(info.baseline, 14);
    EXPECT_EQ(info.descent, 2);
    EXPECT_EQ(info.linespacing, 16);
    EXPECT_EQ(info.fixed, 1);
    EXPECT_EQ(info.widths[0], 8);
    EXPECT_EQ(info.widths[255], 8);
    DeleteObject(f);
  }
}

TEST_F(FontTest, OverlayCellsAndOverlayText) {
  HFONT hzk = font("HZKFONT");
  // Glyph cells: one 16-byte cell per byte, a pair giving its left then its
  // right column; the length is the width in pixels.
  draw_overlay(hzk, 0x04, 0, "\x41\x42\xB0\xA1");
  ASSERT_EQ(rec().osd.size(), 1u);
  // A reference into the log, so it must not be used once clear_log has run.
  const OsdCall& cells = rec().osd[0];
  EXPECT_EQ(cells.req.mask, 0x04u);
  EXPECT_EQ(cells.req.mode, 0u);
  // The length counts pixels, not bytes: 8 + 8 + 16 = 32, while the data below are 4 cells of 16
  // bytes.
  EXPECT_EQ(cells.req.length, 32u);
  EXPECT_EQ(cells.req.height, 16u);
  const std::string asc = FontFiles::read("asc16"), hzk16 = FontFiles::read("chinese/hzk16");
  std::string want = asc.substr(0x41 * 16, 16) + asc.substr(0x42 * 16, 16);
  std::string left, right;
  // A row of hzk16 is two bytes, left half first. The overlay wants the whole left column before
  // the right one, so the even bytes of glyph 1410 are gathered apart from the odd ones.
  for (int r = 0; r < 16; ++r) {
    left += hzk16[size_t(1410 * 32 + 2 * r)];
    right += hzk16[size_t(1410 * 32 + 2 * r + 1)];
  }
  want += left + right;
  ASSERT_EQ(cells.data.size(), 64u);
  EXPECT_EQ(cells.data, want);

  // Text mode: the text unchanged.
  rec().clear_log();
  draw_overlay(hzk, 0x81, 0x1050, "2024-01-02 03:04:05");
  ASSERT_EQ(rec().osd.size(), 1u);
  EXPECT_EQ(rec().osd[0].req.mode, 0x1050u);
  // In text mode the length is the number of characters, 19 here, and not a width in pixels.
  EXPECT_EQ(rec().osd[0].req.length, 19u);
  EXPECT_EQ(rec().osd[0].data, "2024-01-02 03:04:05");

  // RUSFONT packs its proportional rendering into cells: the length is its
  // width, 0x85 takes none.
  HFONT rus = font("RUSFONT");
  rec().clear_log();
  const Glyph cyr = FontFiles::ft("russian/rus16", 0xB0 - 0xA1);
  draw_overlay(rus, 0x01, 0, "A\x85\xB0");
  ASSERT_EQ(rec().osd.size(), 1u);
  EXPECT_EQ(rec().osd[0].req.length, uint32_t(8 + cyr.w));
  // The width is rounded up to whole cells: a Cyrillic glyph 8 wide gives (8 + 8 + 7) / 8 = 2
  // cells, or 32 bytes.
  ASSERT_EQ(rec().osd[0].data.size(), size_t((8 + cyr.w + 7) / 8) * 16);
  EXPECT_EQ(rec().osd[0].data.substr(0, 16), asc.substr(0x41 * 16, 16));
  // The A fills the first 8 pixels exactly and 0x85 adds none, so the Cyrillic glyph starts on a
  // cell boundary. Its first 8 columns are the bytes from 16 on, one for each row.
  for (int r = 0; r < 16; ++r) {
    uint8_t row = 0;
    for (int x = 0; x < 8 && x < cyr.w; ++x)
      if (cyr.at(x, r)) row |= uint8_t(0x80 >> x);
    EXPECT_EQ(uint8_t(rec().osd[0].data[size_t(16 + r)]), row) << "row " << r;
  }
  EXPECT_TRUE(rec().areas.empty());  // nothing on the screen
  DeleteObject(hzk);
  DeleteObject(rus);
}

TEST_F(FontTest, ALineWiderThanTheBufferIsCutAtItsEnd) {
  HFONT latin = font("LATINFONT");
  const std::string text(100, 'W');  // 800 pixels
  // Measuring is not cut, while drawing stops at 720 pixels. The screen is 800 wide, so the cut is
  // not the screen's edge; the last letter shown is the 90th, at 89 * 8 = 712.
  EXPECT_EQ(width_of(latin, text), 800);
  draw(latin, 0, 0, text);
  ASSERT_EQ(rec().areas.size(), 1u);
  EXPECT_EQ(rec().areas[0].area.w, 720);
  EXPECT_TRUE(shows(712, 0, {A('W')}));
  EXPECT_EQ(mem().at(720, 0), 0);
  // The proportional packing sends at most 64 cells, and says so in its
  // length.
  HFONT rus = font("RUSFONT");
  rec().clear_log();
  // 70 letters would need 70 cells and 560 pixels; 64 cells of 8 pixels give the length of 512.
  draw_overlay(rus, 1, 0, std::string(70, 'A'));
  ASSERT_EQ(rec().osd.size(), 1u);
  EXPECT_EQ(rec().osd[0].req.length, 512u);
  EXPECT_EQ(rec().osd[0].data.size(), 64u * 16);
  DeleteObject(latin);
  DeleteObject(rus);
}

TEST_F(FontTest, AFaceWithAMissingOrDamagedFileIsNotCreated) {
  // The cases delete and overwrite files, which must not reach the build's own.
  copy_fonts();
  struct Case {
    const char* what;
    const char* face;
    std::function<void()> damage;
  };
  // The lambdas do their damage when the loop calls them, not while the table is built, so each
  // case starts from whole files.
  const std::vector<Case> cases = {
      {"no asc16", "LATINFONT", [&] { std::filesystem::remove(root_->dir() + "/fonts/asc16"); }},
      {"no hzk16", "HZKFONT", [&] { std::filesystem::remove(root_->dir() + "/fonts/chinese/hzk16"); }},
      {"no page file", "PLFONT", [&] { std::filesystem::remove(root_->dir() + "/fonts/polish/pl16"); }},
      {"set id not 866", "RUSFONT",
       [&] {
         // The set id is stored low byte first at offset 4: 0x0361 is 865, one less than the id
         // expected.
         patch("russian/rus16", 4, {0x61, 0x03});
       }},
      {"wrong magic", "THAIFONT",
       [&] {
         patch("thai/thai16", 0, {'T', 'F'});
       }},
      {"set id not 28598", "HEBRFONT",
       [&] {
         patch("hebrew/hebr16", 4, {0, 0});
       }},
      {"one Persian form file with another set", "PSFONT",
       [&] {
         // PSFONT draws from several files; one of them with a wrong set is enough to refuse the
         // face.
         patch("persian/pse16", 4, {0x94, 0x24});
       }},
      {"a file shorter than its header", "RUSFONT", [&] { truncate("russian/rus16", 10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Creating the font once proves the copies good, so the null after the damage comes from the
    // damage. It also shows that the files are looked at again for a new font.
    HFONT before = font(c.face);
    ASSERT_NE(before, nullptr);
    DeleteObject(before);
    c.damage();
    EXPECT_EQ(font(c.face), nullptr);
    // Fresh copies for the next case, which would otherwise meet this one's damage.
    copy_fonts();
  }
}

TEST_F(FontTest, GlyphsOutsideTheirFileDrawBlank) {
  copy_fonts();
  // hzk16 cut after glyph 1409: glyph 1410 lies outside and draws blank,
  // the glyph before it still draws.
  truncate("chinese/hzk16", 1410 * 32);
  // An FT entry whose bitmap lies beyond the file: blank in its width; one
  // wider than 16: no glyph at all.
  const uint8_t far[4] = {0xFF, 0xFF, 0xFF, 0x00};
  // Overwrites just the offset field of entry 15, at 16 + 8 * 15 + 4 = 140, with 0x00FFFFFF. The
  // entry's width is left alone, which is why the glyph still takes up its place.
  patch("russian/rus16", 16 + 8 * (0xB0 - 0xA1) + 4, {far, far + 4});
  // The first byte of an entry is its width; 40 is over the limit of 16.
  patch("russian/rus16", 16 + 8 * (0xB1 - 0xA1), {40});
  HFONT hzk = font("HZKFONT"), rus = font("RUSFONT");
  ASSERT_NE(hzk, nullptr);
  ASSERT_NE(rus, nullptr);
  // AF FE is 14 * 94 + 93 = 1409, the last glyph left in the cut file, and B0 A1 is the one after
  // it.
  draw(hzk, 0, 0, "\xB0\xA1\xAF\xFE");
  EXPECT_TRUE(shows(0, 0, {blank(16), FontFiles::cell16("chinese/hzk16", 1409)}));
  // These come from the build's files, so b0 has the width that the patched entry still holds.
  const Glyph b0 = FontFiles::ft("russian/rus16", 0xB0 - 0xA1), b2 = FontFiles::ft("russian/rus16", 0xB2 - 0xA1);
  // 0xB1 adds nothing to the width, so b2 follows b0 directly.
  EXPECT_EQ(width_of(rus, "\xB0\xB1\xB2"), b0.w + b2.w);
  draw(rus, 0, 40, "\xB0\xB1\xB2");
  EXPECT_TRUE(shows(0, 40, {blank(b0.w), b2}));
  // A second byte below 0x40 after the first lead byte would index before
  // the file: blank.
  HFONT jp = font("JPSFONT");
  // The column would be 0x20 - 0x40 = -32 in row 0. The two bytes still count as one pair, hence a
  // single blank of 16 pixels.
  draw(jp, 0, 80, "\x81\x20");
  EXPECT_TRUE(shows(0, 80, {blank(16)}));
  DeleteObject(hzk);
  DeleteObject(rus);
  DeleteObject(jp);
}

TEST_F(FontTest, AFontDrawsEveryLanguagesOwnName) {
  // Each language's name in its own script, with its own face: as wide as
  // measured, and not blank.
  for (int code = 0; code < LANG_COUNT; ++code) {
    SCOPED_TRACE(code);
    HFONT f = font(lang_table[code].face);
    ASSERT_NE(f, nullptr);
    const std::string name = lang_table[code].own_name;
    const int w = width_of(f, name);
    EXPECT_GT(w, 0);
    // Ink left by the language before would otherwise be counted below.
    mem().clear(0);
    rec().clear_log();
    draw(f, 0, 0, name);
    ASSERT_EQ(rec().areas.size(), 1u);
    // Holds as long as a name fits the 720 pixels of a drawn line.
    EXPECT_EQ(rec().areas[0].area.w, w);
    int set = 0;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < w; ++x) set += mem().at(x, y) == 1;
    EXPECT_GT(set, w);  // some ink in every letter, roughly
    DeleteObject(f);
  }
}

}  // namespace
}  // namespace kiv::menu::test
