// THAIFONT, HEBRFONT and PSFONT: which cells, orders and forms their texts
// take, checked against the generated files' glyphs, and one reference
// picture per script, where composition, order and forms show as a whole.
#include <cstring>
#include <random>
#include <set>

#include "font_fixture.h"
#include "menu/core/lang/font_base.h"

namespace kiv::menu::test {
namespace {

const std::string kThai = "thai/thai16", kHebr = "hebrew/hebr16";
const char* const kForms[4] = {"persian/psi16", "persian/psm16", "persian/pse16", "persian/psb16"};

Glyph T(int entry) { return FontFiles::ft(kThai, entry); }
Glyph A(int c) { return FontFiles::cell8("asc16", c); }
Glyph H(int c) { return FontFiles::ft(kHebr, c - 0xE0); }
Glyph P(int c, int form) { return FontFiles::ft(kForms[form], c - 0x81); }

// A mark over a base of width w: aligned to the left it starts at column
// 0, to the right it covers the last 8 columns.
int at_left(const Glyph&) { return 0; }
int at_right(const Glyph& base) { return base.w >= 8 ? base.w - 8 : 0; }

struct ThaiCase {
  const char* what;
  std::string text;
  thai_cell_t first;         // the first cell as thai_cluster gives it
  std::vector<Glyph> cells;  // what the screen shows
};

TEST_F(FontTest, ThaiStacksMarksOntoTheirConsonant) {
  const Glyph a1 = T(thai_std(0xA1)), bb = T(thai_std(0xBB));
  ASSERT_EQ(a1.w, 8);
  ASSERT_EQ(bb.w, 10);  // the tall consonants leave room on the left for upper marks
  const auto cell = [](int consumed, int base, int m0, bool l0, int m1 = -1) {
    thai_cell_t c;
    c.consumed = consumed;
    c.base = base;
    c.marks[0] = m0;
    c.marks[1] = m1;
    c.left[0] = l0;
    return c;
  };
  const std::vector<ThaiCase> cases = {
      {"consonant, SARA I, MAI EK: A(c) with P(v, t)",
       "\xA1\xD4\xE8",
       cell(3, 133, 109, false),
       {stack(T(133), {{T(109), at_right(T(133))}})}},
      {"tall consonant, upper vowel: to the left",
       "\xBB\xD4",
       cell(2, thai_std(0xBB), thai_std(0xD4), true),
       {stack(bb, {{T(thai_std(0xD4)), at_left(bb)}})}},
      {"tall consonant, lower vowel: to the right",
       "\xBB\xD8",
       cell(2, thai_std(0xBB), thai_std(0xD8), false),
       {stack(bb, {{T(thai_std(0xD8)), at_right(bb)}})}},
      {"tall consonant, vowel and tone: P to the left",
       "\xBB\xD4\xE8",
       cell(3, thai_alt(0xBB), 109, true),
       {stack(T(thai_alt(0xBB)), {{T(109), 0}})}},
      {"lower vowel and tone: two marks to the right",
       "\xA1\xD8\xE8",
       cell(3, thai_std(0xA1), thai_std(0xD8), false, thai_std(0xE8)),
       {stack(a1, {{T(thai_std(0xD8)), at_right(a1)}, {T(thai_std(0xE8)), at_right(a1)}})}},
      {"tall, lower vowel and tone: the second mark to the right too",
       "\xBB\xD8\xE8",
       cell(3, thai_std(0xBB), thai_std(0xD8), false, thai_std(0xE8)),
       {stack(bb, {{T(thai_std(0xD8)), at_right(bb)}, {T(thai_std(0xE8)), at_right(bb)}})}},
      {"vowel and tone without a consonant: P alone", "\xD4\xE8", cell(2, 109, -1, false), {T(109)}},
      {"MAI HAN-AKAT does not take THANTHAKHAT",
       "\xD1\xEC",
       cell(1, thai_std(0xD1), -1, false),
       {T(thai_std(0xD1)), T(thai_std(0xEC))}},
      {"a mark at the end of the text",
       "\xA1\xE8",
       cell(2, thai_std(0xA1), thai_std(0xE8), false),
       {stack(a1, {{T(thai_std(0xE8)), at_right(a1)}})}},
      {"0x80-0xA0 draw nothing", "A\x85\xA1", cell(1, 'A', -1, false), {A('A'), a1}},
  };
  HFONT f = font("THAIFONT");
  ASSERT_NE(f, nullptr);
  for (const ThaiCase& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* t = reinterpret_cast<const uint8_t*>(c.text.data());
    const thai_cell_t got = thai_cluster(t, int(c.text.size()), 0);
    EXPECT_EQ(got.consumed, c.first.consumed);
    EXPECT_EQ(got.base, c.first.base);
    EXPECT_EQ(got.marks[0], c.first.marks[0]);
    EXPECT_EQ(got.marks[1], c.first.marks[1]);
    EXPECT_EQ(got.left[0], c.first.left[0]);
    EXPECT_FALSE(got.left[1]);
    expect_drawn(f, c.text, c.cells);
  }
  // The composed glyphs are our font's own: a tone above a vowel sits
  // higher than a tone alone, so P(v, t) is not the two marks laid together.
  EXPECT_NE(T(109).rows, stack(T(thai_std(0xD4)), {{T(thai_std(0xE8)), 0}}).rows);
  DeleteObject(f);
}

TEST_F(FontTest, ThaiMarksTooWideAreRefusedAtLoad) {
  copy_fonts();
  // std(0xD4) made 12 pixels wide (its bitmap still within the file):
  // drawn blank, the consonant under it unchanged.
  patch(kThai, 16 + 8 * thai_std(0xD4), {12, 16, 32, 0});
  HFONT f = font("THAIFONT");
  ASSERT_NE(f, nullptr);
  draw(f, 0, 0, "\xA1\xD4");
  EXPECT_TRUE(shows(0, 0, {T(thai_std(0xA1))}));
  DeleteObject(f);
}

// The visual order of both right-to-left classes: Hebrew letters are
// 0xE0-0xFA, Persian ones every byte above 0x80 (here 0xC7-0xE4), so one
// table, with 'a'-'c' standing for three letters of the script, serves
// both.
TEST_F(FontTest, RightToLeftKeepsLatinPhrasesAndNumbersInTheirOrder) {
  struct Case {
    const char* what;
    std::string text, visual;
  } cases[] = {
      {"Latin alone reads as written", "CH 01", "CH 01"},
      {"Latin words with brackets", "AUTO ASSIGN IP(DHCP)", "AUTO ASSIGN IP(DHCP)"},
      {"spaces around Latin alone stay", "  UPNP ENABLE ", "  UPNP ENABLE "},
      {"digits alone", "12 34", "12 34"},
      {"letters reversed one by one", "ab c", "c ba"},
      {"a Latin word before letters: the letters on its left", "ABC ab", "ba ABC"},
      {"a Latin phrase of several words stays whole", "ab DDNS SUBMIT NOW", "DDNS SUBMIT NOW ba"},
      {"a Latin title between letters", "a CH 01 b", "b CH 01 a"},
      {"letters between two Latin phrases", "AB CD a EF GH", "EF GH a AB CD"},
      {"numbers before letters, each in its order", "12 34 a", "a 34 12"},
      {"digits keep their order", "a 12", "12 a"},
      {"a letter between digits", "12b34", "34b12"},
      {"numbers apart are read right to left", "a 1 b 4", "4 b 1 a"},
      {"a number with a decimal point", "a 1.5", "1.5 a"},
      {"digits after the letters before a Latin word", "a 01 CH", "CH 01 a"},
      {"punctuation between two Latin words joins them", "AB, CD-EF a", "a AB, CD-EF"},
      {"brackets around Latin after letters: mirrored", "ab (DHCP)", "(DHCP) ba"},
      {"brackets after a Latin word belong to it", "IP(DHCP) a", "a IP(DHCP)"},
      {"brackets around letters mirrored", "(ab) CD", "CD (ba)"},
      {"a mark after a Latin phrase at the end stands at the left", "a DDNS OK!", "!DDNS OK a"},
      {"a mark after letters", "ab!", "!ba"},
      {"spaces before and after letters", "  ab ", " ba  "},
      {"spaces around a Latin title in a line of letters", " CH 01 a ", " a CH 01 "},
  };
  struct Script {
    const char* name;
    uint8_t letters[3];
  } scripts[] = {{"hebrew", {0xE0, 0xE1, 0xE5}}, {"persian", {0xC7, 0xC8, 0xE4}}};
  for (const Script& sc : scripts)
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(sc.name) + ": " + c.what);
      auto coded = [&](std::string s) {
        for (char& ch : s)
          if (ch >= 'a' && ch <= 'c') ch = char(sc.letters[ch - 'a']);
        return s;
      };
      const std::string text = coded(c.text);
      const auto* t = reinterpret_cast<const uint8_t*>(text.data());
      std::string got;
      if (sc.letters[0] == 0xE0) {
        uint8_t out[RTL_WORK_BYTES];
        const int n = hebr_reorder(t, int(text.size()), out);
        got.assign(reinterpret_cast<char*>(out), size_t(n));
      } else {
        ps_glyph_t out[RTL_WORK_BYTES];
        const int n = ps_shape(t, int(text.size()), out);
        for (int i = 0; i < n; ++i) got += char(out[i].code);
      }
      EXPECT_EQ(got, coded(c.visual));
    }
  // Numbers after Persian letters are Arabic numbers: a sign between two
  // of them does not join them (a range reads right to left), where it
  // joins two European numbers in Hebrew.
  {
    uint8_t out[RTL_WORK_BYTES];
    const std::string hebrew = "\xE0 10-20";
    const int n = hebr_reorder(reinterpret_cast<const uint8_t*>(hebrew.data()), int(hebrew.size()), out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n)), "10-20 \xE0");
    ps_glyph_t ps[RTL_WORK_BYTES];
    const std::string persian = "\xC8 10-20";
    const int m = ps_shape(reinterpret_cast<const uint8_t*>(persian.data()), int(persian.size()), ps);
    std::string got;
    for (int i = 0; i < m; ++i) got += char(ps[i].code);
    EXPECT_EQ(got, "20-10 \xC8");
  }
  // The work area: at most 63 letters, a Latin stretch cut at 64 bytes, a
  // text without letters its first 64 bytes.
  struct Cut {
    std::string text, visual;
  } cuts[] = {
      {std::string(70, '\xE0'), std::string(63, '\xE0')},
      {"ABCDE" + std::string(62, '\xE0'), std::string(62, '\xE0') + "AB"},
      {std::string(40, 'A') + std::string(40, 'B'), std::string(40, 'A') + std::string(24, 'B')},
      {std::string(300, '\xE0') + "CH 01", "CH 01" + std::string(58, '\xE0')},
  };
  for (const Cut& c : cuts) {
    uint8_t out[RTL_WORK_BYTES];
    const int n = hebr_reorder(reinterpret_cast<const uint8_t*>(c.text.data()), int(c.text.size()), out);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), size_t(n)), c.visual) << c.text.size();
  }
  // Drawn as ordered, the Persian letters in their stored neighbours'
  // forms, a bracket in a right-to-left stretch as its mirror's glyph.
  HFONT f = font("HEBRFONT");
  ASSERT_NE(f, nullptr);
  expect_drawn(f, "ABC \xE0\xE1\x85", {H(0xE1), H(0xE0), A(' '), A('A'), A('B'), A('C')});
  expect_drawn(f, "\xE0 CH 01", {A('C'), A('H'), A(' '), A('0'), A('1'), A(' '), H(0xE0)});
  expect_drawn(f, "\xE0(\xE1)", {A('('), H(0xE1), A(')'), H(0xE0)});
  DeleteObject(f);
  f = font("PSFONT");
  ASSERT_NE(f, nullptr);
  expect_drawn(f, "\xC8\xC8 CH 01", {A('C'), A('H'), A(' '), A('0'), A('1'), A(' '), P(0xC8, PS_FINAL),
                                     P(0xC8, PS_INITIAL)});
  DeleteObject(f);
}

// Any text, of any length, with brackets nested past what is followed:
// every byte placed once at most (all of them when they fit), drawn as
// stored or, a bracket, as its mirror; a text without letters as written.
TEST_F(FontTest, RightToLeftOrderPlacesEveryByteOnce) {
  const std::string alphabet = "AB12 ,.-%#()[]{}<>!\xE0\xE1\xC8\x80\xA5";
  const std::string mirrors = "()[]{}<>";
  const font::BidiClasses classes[2] = {font::bidi_classes(0xE0, font::Bidi::R),
                                        font::bidi_classes(0x81, font::Bidi::AL)};
  std::mt19937 rng(109);
  for (int round = 0; round < 3000; ++round) {
    const int count = round % 5 == 0 ? int(rng() % 300) : int(rng() % 70);
    std::string text(size_t(count), ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    if (round % 7 == 0) text = std::string(size_t(count), '(') + text;  // deeper than followed
    const auto* t = reinterpret_cast<const uint8_t*>(text.data());
    const int size = int(text.size());
    for (const font::BidiClasses& cl : classes) {
      SCOPED_TRACE(text);
      font::RtlItem out[RTL_WORK_BYTES];
      const int n = font::rtl_order(t, size, cl, out);
      ASSERT_LE(n, RTL_WORK_BYTES);
      std::set<int> at;
      bool letters = false;
      for (uint8_t b : text) letters |= cl.of[b] == font::Bidi::R || cl.of[b] == font::Bidi::AL;
      for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(out[i].at >= 0 && out[i].at < size);
        EXPECT_TRUE(at.insert(out[i].at).second) << "byte " << out[i].at << " placed twice";
        const char stored = text[size_t(out[i].at)];
        const size_t m = mirrors.find(stored);
        EXPECT_TRUE(char(out[i].code) == stored || (m != std::string::npos && char(out[i].code) == mirrors[m ^ 1]));
        EXPECT_TRUE(letters || out[i].at == i);
      }
      EXPECT_TRUE(size >= RTL_WORK_BYTES || n == size);
      EXPECT_TRUE(letters || n == std::min(size, RTL_WORK_BYTES));
    }
  }
}

TEST_F(FontTest, PersianLettersTakeTheirFormsFromTheirNeighbours) {
  enum { I = PS_ISOLATED, M = PS_MEDIAL, F = PS_FINAL, B = PS_INITIAL, N = PS_NONE };
  struct FormCase {
    int p, q, form;
  } forms[] = {
      {-1, 0xC8, B},   {-1, -1, I},    {-1, 'a', I},   {-1, 0x80, I}, {0xC8, -1, F},   {'a', -1, I},    {0x80, -1, I},
      {0xC8, 0xC8, M}, {0xC8, 'a', F}, {'a', 0xC8, B}, {'a', 'b', I}, {0x80, 0xC8, N}, {0xC8, 0x80, N}, {'a', 0x80, N},
  };
  for (const FormCase& c : forms) EXPECT_EQ(ps_form(c.p, c.q), c.form) << c.p << " " << c.q;

  struct DrawCase {
    const char* what;
    std::string text;
    std::vector<Glyph> shown;
  } cases[] = {
      {"three letters: final, medial, initial from the left", "\xC8\xE1\xC7", {P(0xC7, F), P(0xE1, M), P(0xC8, B)}},
      {"one letter: isolated", "\xC8", {P(0xC8, I)}},
      {"a letter after ASCII: isolated, the ASCII on its left", "A\xC8", {P(0xC8, I), A('A')}},
      {"0x80 beside a letter inside the text: not drawn", "\xC8\xC8\x80\xC8", {P(0xC8, I), P(0xC8, B)}},
      {"two words", "\xC8\xC8 \xC8", {P(0xC8, I), A(' '), P(0xC8, F), P(0xC8, B)}},
  };
  HFONT f = font("PSFONT");
  ASSERT_NE(f, nullptr);
  for (const DrawCase& c : cases) {
    SCOPED_TRACE(c.what);
    expect_drawn(f, c.text, c.shown);  // measured as drawn
  }
  // The forms differ in the generated files, so the order above is seen.
  EXPECT_NE(P(0xC8, B).rows, P(0xC8, F).rows);
  DeleteObject(f);
}

TEST_F(FontTest, ComplexScriptsIntoTheOverlayAsCells) {
  HFONT f = font("HEBRFONT");
  draw_overlay(f, 0x02, 0, "\xE0\xE1");
  ASSERT_EQ(rec().osd.size(), 1u);
  const int w = H(0xE0).w + H(0xE1).w;
  EXPECT_EQ(rec().osd[0].req.length, uint32_t(w));
  ASSERT_EQ(rec().osd[0].data.size(), size_t((w + 7) / 8) * 16);
  // Cell 0 is the first letter drawn: the last stored.
  const Glyph first = H(0xE1);
  for (int r = 0; r < 16; ++r) {
    uint8_t row = 0;
    for (int x = 0; x < 8 && x < first.w; ++x)
      if (first.at(x, r)) row |= uint8_t(0x80 >> x);
    EXPECT_EQ(uint8_t(rec().osd[0].data[size_t(r)]), row);
  }
  DeleteObject(f);
}

// The three scripts as pictures: white on the menu blue.
TEST_F(FontTest, ComplexScriptReferencePictures) {
  const GdPalEntry pal[3] = {{16, 128, 128, 0}, {235, 128, 128, 0}, {100, 170, 97, 0}};
  GdSetPalette(rec().device(), 0, 3, pal);
  struct Case {
    const char* name;
    const char* face;
    std::vector<std::string> lines;
  } cases[] = {
      {"thai",
       "THAIFONT",
       // ภาษาไทย, สวัสดี ครับ, ปู่ ฝั่ง ฟื้น ที่นี่, น้ำ กี่ ป้ำ 123
       {"\xC0\xD2\xC9\xD2\xE4\xB7\xC2", "\xCA\xC7\xD1\xCA\xB4\xD5 \xA4\xC3\xD1\xBA",
        "\xBB\xD9\xE8 \xBD\xD1\xE8\xA7 \xBF\xD7\xE9\xB9 \xB7\xD5\xE8\xB9\xD5\xE8",
        "\xB9\xE9\xD3 \xA1\xD5\xE8 \xBB\xE9\xD3 123"}},
      {"hebrew",
       "HEBRFONT",
       // עברית, שלום ABC 123, מצב 1 מתוך 4
       {"\xF2\xE1\xF8\xE9\xFA", "\xF9\xEC\xE5\xED ABC 123", "\xEE\xF6\xE1 1 \xEE\xFA\xE5\xEA 4"}},
      {"persian",
       "PSFONT",
       // فارسی, سلام دنیا, کانال 1
       {"\xDD\xC7\xD1\xD3\xED", "\xD3\xE1\xC7\xE3 \xCF\xE4\xED\xC7", "\x98\xC7\xE4\xC7\xE1 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mem().clear(2);
    HFONT f = font(c.face);
    ASSERT_NE(f, nullptr);
    int y = 8;
    for (const std::string& line : c.lines) {
      draw(f, 8, y, line);
      y += 20;
    }
    EXPECT_TRUE(winsys::test::matches_reference(mem(), "lang_" + std::string(c.name), KIV_LANG_REFERENCES));
    DeleteObject(f);
  }
}

}  // namespace
}  // namespace kiv::menu::test
