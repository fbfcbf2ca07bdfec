// The fast ways of making a text's pixels against the plain one: every way
// this processor has, for every class, gives the plain way's pixels on the
// screen and in the overlay cells.
#include <random>

#include "font_fixture.h"
#include "menu/core/lang/font_base.h"

namespace kiv::menu::test {
namespace {

using font::Drawing;

class DrawingTest : public FontTest {
 protected:
  void TearDown() override {
    font::set_drawing(Drawing::best);
    FontTest::TearDown();
  }

  struct Picture {
    std::vector<uint8_t> rows;  // the rows of the line
    std::string cells;          // the overlay cells
  };
  Picture picture(HFONT f, const std::string& text, int x, int fg, int bg) {
    mem().clear(0);
    rec().clear_log();
    HDC dc = GetDC(nullptr);
    SelectObject(dc, f);
    SetTextColor(dc, COLORREF(fg));
    SetBkColor(dc, COLORREF(bg));
    SetBkMode(dc, OPAQUE);
    TextOut(dc, x, 20, text.data(), int(text.size()));
    ReleaseDC(nullptr, dc);
    draw_overlay(f, 1, 0, text);
    Picture p;
    const auto& px = mem().pixels();
    p.rows.assign(px.begin() + 20 * kW, px.begin() + 36 * kW);
    for (const OsdCall& c : rec().osd) p.cells += c.data;
    return p;
  }

  // Every text in every face the plain way and in every other way this
  // processor has, in changing places and colours (the text's colour on
  // itself too).
  void expect_ways_agree(const std::vector<const char*>& faces, const std::vector<std::string>& texts) {
    std::vector<Drawing> ways;
    for (Drawing w : {Drawing::portable, Drawing::avx2, Drawing::avx512})
      if (font::drawing_available(w)) ways.push_back(w);
    for (const char* face : faces) {
      HFONT f = font(face);
      ASSERT_NE(f, nullptr) << face;
      for (size_t k = 0; k < texts.size(); ++k) {
        const int x = int(k % 5), fg = int(1 + k % 200), bg = k % 3 ? 2 : fg;
        font::set_drawing(Drawing::plain);
        const Picture want = picture(f, texts[k], x, fg, bg);
        for (Drawing way : ways) {
          font::set_drawing(way);
          const Picture got = picture(f, texts[k], x, fg, bg);
          ASSERT_EQ(got.rows, want.rows) << face << ", text " << k << ", way " << int(way);
          ASSERT_EQ(got.cells, want.cells) << face << ", text " << k << ", way " << int(way);
        }
      }
      DeleteObject(f);
    }
  }
};

std::vector<std::string> random_texts(std::mt19937& rng, int n, int first, int last, size_t longest) {
  std::vector<std::string> out;
  for (int k = 0; k < n; ++k) {
    std::string s(size_t(1 + rng() % longest), '\0');
    for (char& c : s) c = char(first + int(rng() % unsigned(last - first + 1)));
    out.push_back(s);
  }
  return out;
}

TEST_F(DrawingTest, EveryWayGivesThePlainPixels) {
  // Random texts of every byte (lead bytes, marks, letters, codes without
  // a glyph), short and past 720 pixels, and texts that move the glyphs off
  // the byte grid or stack marks in every way.
  std::mt19937 rng(72);
  std::vector<std::string> texts = {
      "\xBB\xD4\xE8\xBD\xD8\xBF\xD1\xA1\xD4\xE8\xBB\xD8\xB7\xD5\xE8 x",  // Thai: 10-pixel consonants, marks
      "\xBB\xE8\xBB\xBB\xD4\xBB\xD7\xE9\xBD\xD9\xE8 \xD4\xE8\xD1\xEC",
      std::string(100, 'W'),
      "\xB0\xA1\x41\xB0",
      "\xF9\xEC\xE5\xED AB 12 \xD3\xE1\xC7\xE3 \x80\xC7",
  };
  for (auto& t : random_texts(rng, 60, 1, 255, 130)) texts.push_back(t);
  for (auto& t : random_texts(rng, 20, 0xA1, 0xEE, 90)) texts.push_back(t);  // Thai cells only
  expect_ways_agree({"HZKFONT", "LATINFONT", "TRFONT", "PLFONT", "LVFONT", "RUSFONT", "BIG5FONT", "JPSFONT", "KRFONT",
                     "THAIFONT", "HEBRFONT", "PSFONT"},
                    texts);
}

// Glyphs of every width from 1 to 16, and with fewer rows than 16, land at
// every pixel of a byte: files whose entries were given other sizes (the
// bytes behind a widened entry are whatever the file holds there).
TEST_F(DrawingTest, GlyphsOfEverySizeGiveThePlainPixelsInEveryWay) {
  copy_fonts();
  auto resize = [&](const std::string& file, int first, int count, int seed) {
    for (int n = first; n < first + count; ++n) {
      const int w = 1 + (n * 5 + seed) % 16, h = 1 + (n * 7 + seed) % 16;
      const int bytes = h * ((w + 7) / 8);
      patch(file, size_t(16 + 8 * n), {uint8_t(w), uint8_t(h), uint8_t(bytes), uint8_t(bytes >> 8)});
    }
  };
  resize("russian/rus16", 0, 0xFF - 0xA1 + 1, 0);
  resize("hebrew/hebr16", 0, 0x20, 3);
  resize("persian/psm16", 0, 0x7F, 5);
  resize("thai/thai16", 0, 0xCE - 0xA1 + 1, 1);  // the consonants, the bases of the cells
  resize("thai/thai16", thai_alt(0xA1), 0xCE - 0xA1 + 1, 2);
  std::mt19937 rng(16);
  std::vector<std::string> texts = random_texts(rng, 30, 1, 255, 100);
  for (auto& t : random_texts(rng, 30, 0xA1, 0xEE, 90)) texts.push_back(t);
  expect_ways_agree({"RUSFONT", "HEBRFONT", "PSFONT", "THAIFONT"}, texts);
}

}  // namespace
}  // namespace kiv::menu::test
