/*
 * Checks drawn text against glyphs decoded straight from the generated font files, so that the
 * expected pixels do not come from the drawing code under test. SetUp links those files into a
 * fresh root and opens the window system on a recording screen; a test then draws, and shows
 * compares the screen with glyphs from cell8, cell16 or ft. These read the build's directory, not
 * the root, so patch and truncate leave the expected glyphs as they were. copy_fonts has to run
 * before either of them.
 */
#include "font_fixture.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kiv::menu::test {

namespace fs = std::filesystem;

std::string FontFiles::read(const std::string& name) {
  std::ifstream f(std::string(KIV_FONTS_DIR) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

namespace {

// Keeps a file's bytes for the rest of the run; the reference stays good because a std::map does
// not move its elements.
const std::string& cached(const std::string& name) {
  static std::map<std::string, std::string> files;
  auto it = files.find(name);
  if (it == files.end()) it = files.emplace(name, FontFiles::read(name)).first;
  return it->second;
}

// Without the cast a byte from 0x80 up could be a negative char and spoil the offsets built from
// it.
uint8_t byte(const std::string& s, size_t i) { return uint8_t(s[i]); }

// Rows are padded to whole bytes with the leftmost pixel in the top bit: at width 10 a row takes 2
// bytes and pixel 9 is bit 0x40 of the second. The glyph gets 16 rows whatever h is, the rest
// blank; h must be at most 16 and the bitmap must lie inside the file.
Glyph rows_of(const std::string& file, size_t off, int w, int h) {
  Glyph g;
  g.w = w;
  const int bpr = (w + 7) / 8;
  g.rows.assign(16, std::vector<bool>(size_t(w), false));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      g.rows[size_t(y)][size_t(x)] = byte(file, off + size_t(y * bpr + x / 8)) & (0x80 >> (x % 8));
  return g;
}

}  // namespace

// An index outside the file gives a blank glyph that keeps its width of 8, so the glyphs after it
// are still looked for in the right place.
Glyph FontFiles::cell8(const std::string& name, int index) {
  const std::string& f = cached(name);
  if (index < 0 || size_t(index + 1) * 16 > f.size()) return Glyph{8, {}};
  return rows_of(f, size_t(index) * 16, 8, 16);
}

Glyph FontFiles::cell16(const std::string& name, int index) {
  const std::string& f = cached(name);
  if (index < 0 || size_t(index + 1) * 32 > f.size()) return Glyph{16, {}};
  return rows_of(f, size_t(index) * 32, 16, 16);
}

Glyph FontFiles::ft(const std::string& name, int entry) {
  const std::string& f = cached(name);
  // A 16-byte header comes before entries of 8 bytes: width, height and, from byte 4, the bitmap's
  // offset with its low byte first. Entry 15 thus starts at 136.
  const size_t e = 16 + size_t(entry) * 8;
  if (entry < 0 || e + 8 > f.size()) return Glyph{};
  const int w = byte(f, e), h = byte(f, e + 1);
  const size_t off = size_t(byte(f, e + 4)) | size_t(byte(f, e + 5)) << 8 | size_t(byte(f, e + 6)) << 16 |
                     size_t(byte(f, e + 7)) << 24;
  if (w == 0) return Glyph{};
  return rows_of(f, off, w, h);
}

Glyph stack(const Glyph& base, const std::vector<std::pair<Glyph, int>>& marks) {
  Glyph g = base;
  // A blank base has no rows to set pixels in, so they are made first. Marks add pixels and are
  // clipped to the base's width, which stays the cell's.
  if (g.rows.empty()) g.rows.assign(16, std::vector<bool>(size_t(g.w), false));
  for (const auto& [m, at] : marks)
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < m.w; ++x)
        if (m.at(x, y) && at + x >= 0 && at + x < g.w) g.rows[size_t(y)][size_t(at + x)] = true;
  return g;
}

void FontTest::SetUp() {
  root_ = std::make_unique<TempRoot>();
  ASSERT_TRUE(root_->ok());
  fs::create_symlink(KIV_FONTS_DIR, root_->dir() + "/fonts");
  screen_ = std::make_unique<RecordingScreen>(kW, kH);
  MwDrivers d;
  d.screen = screen_->device();
  MwSetDrivers(d);
  MwSetBoardHooks(MwBoardHooks{});
  GdClearFontClasses();
  font_classes_register();
  ASSERT_EQ(MwOpen(), 0);
  // Whatever opening sent to the screen is dropped, so a test counts its own calls.
  screen_->clear_log();
}

// The window system is closed and its drivers replaced before the screen goes, since they use the
// screen's device.
void FontTest::TearDown() {
  MwClose();
  MwSetDrivers(MwDrivers{});
  GdClearFontClasses();
  screen_.reset();
  root_.reset();
}

void FontTest::copy_fonts() {
  const std::string dst = root_->dir() + "/fonts";
  // The link must be replaced by copies, or a patch would write through it into the build's files.
  // On a later call the damaged copies are thrown away for new ones.
  if (fs::is_symlink(dst))
    fs::remove(dst);
  else
    fs::remove_all(dst);
  fs::copy(KIV_FONTS_DIR, dst, fs::copy_options::recursive);
}

void FontTest::patch(const std::string& name, size_t offset, const std::vector<uint8_t>& bytes) {
  std::fstream f(root_->dir() + "/fonts/" + name, std::ios::binary | std::ios::in | std::ios::out);
  ASSERT_TRUE(f.good()) << name;
  f.seekp(std::streamoff(offset));
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void FontTest::truncate(const std::string& name, size_t size) {
  fs::resize_file(root_->dir() + "/fonts/" + name, size);
}

HFONT FontTest::font(const char* face) { return CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, face); }

void FontTest::draw(HFONT f, int x, int y, const std::string& text) {
  HDC dc = GetDC(nullptr);
  SelectObject(dc, f);
  SetTextColor(dc, 1);
  SetBkColor(dc, 2);
  SetBkMode(dc, OPAQUE);
  TextOut(dc, x, y, text.data(), int(text.size()));
  ReleaseDC(nullptr, dc);
}

int FontTest::width_of(HFONT f, const std::string& text) {
  HDC dc = GetDC(nullptr);
  SelectObject(dc, f);
  SIZE sz{};
  GetTextExtentPoint(dc, text.data(), int(text.size()), &sz);
  ReleaseDC(nullptr, dc);
  return sz.cx;
}

void FontTest::draw_overlay(HFONT f, int mask, int mode, const std::string& text) {
  HDC dc = GetDC(nullptr);
  SelectObject(dc, f);
  SetTextAlign(dc, TA_OVERLAY);
  TextOut(dc, mask, mode, text.data(), int(text.size()));
  ReleaseDC(nullptr, dc);
}

::testing::AssertionResult FontTest::shows(int x, int y, const std::vector<Glyph>& glyphs) {
  int gx = x;
  for (size_t k = 0; k < glyphs.size(); ++k) {
    const Glyph& g = glyphs[k];
    for (int row = 0; row < 16; ++row)
      for (int col = 0; col < g.w; ++col) {
        // The background has to be 2, so a pixel still 0 from clearing fails whether or not the
        // glyph covers it.
        const int want = g.at(col, row) ? 1 : 2;
        const int got = mem().at(gx + col, y + row);
        if (got != want)
          return ::testing::AssertionFailure() << "glyph " << k << " pixel (" << col << ", " << row << ") at screen ("
                                               << gx + col << ", " << y + row << ") is " << got << ", not " << want;
      }
    gx += g.w;
  }
  return ::testing::AssertionSuccess();
}

void FontTest::expect_drawn(HFONT f, const std::string& text, const std::vector<Glyph>& glyphs) {
  int w = 0;
  for (const Glyph& g : glyphs) w += g.w;
  EXPECT_EQ(width_of(f, text), w);
  mem().clear(0);
  rec().clear_log();
  draw(f, 4, 4, text);
  EXPECT_TRUE(shows(4, 4, glyphs));
  ASSERT_EQ(rec().areas.size(), 1u);
  EXPECT_EQ(rec().areas[0].area.w, w);
  EXPECT_EQ(rec().areas[0].area.h, 16);
  // The first pixel to the right of the text, in its top row, is still as cleared.
  EXPECT_EQ(mem().at(4 + w, 4), 0);
}

}  // namespace kiv::menu::test
