// The fixture of the font and language tests: a fresh root holding the
// build's generated fonts, the window system opened on a recording
// in-memory screen with the menu's font classes, and the generated files
// read back in the test for the glyphs a drawing must show.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/temp_root.h"
#include "menu/core/lang/fonts.h"
#include "winsys/tests/test_devices.h"
#include "winsys/winsys.h"

namespace kiv::menu::test {

using namespace kiv::winsys;
using winsys::test::OsdCall;
using winsys::test::RecordingScreen;

// A glyph as rows of pixels (true: set), `w` wide, 16 rows.
struct Glyph {
  int w = 0;
  std::vector<std::vector<bool>> rows;  // empty rows: a blank glyph of width w
  bool at(int x, int y) const { return !rows.empty() && rows[size_t(y)][size_t(x)]; }
};

// The generated font files, read and decoded by the test itself.
struct FontFiles {
  static std::string read(const std::string& name);  // "asc16", "chinese/hzk16", ...
  static Glyph cell8(const std::string& name, int index);
  static Glyph cell16(const std::string& name, int index);
  // Entry n of an FT file (no glyph: w 0).
  static Glyph ft(const std::string& name, int entry);
};

class FontTest : public ::testing::Test {
 protected:
  static constexpr int kW = 800, kH = 200;
  void SetUp() override;
  void TearDown() override;
  // The root's fonts/ as copies of the build's files (which a test may then
  // damage) instead of a link to them.
  void copy_fonts();
  // Patches bytes of a font file of the root (after copy_fonts).
  void patch(const std::string& name, size_t offset, const std::vector<uint8_t>& bytes);
  void truncate(const std::string& name, size_t size);

  HFONT font(const char* face);
  // Draws `text` at (x, y) of the screen with text colour 1 on 2, opaque.
  void draw(HFONT f, int x, int y, const std::string& text);
  int width_of(HFONT f, const std::string& text);
  // Into the overlay (TA_OVERLAY): x the window mask, y the mode.
  void draw_overlay(HFONT f, int mask, int mode, const std::string& text);
  // The glyphs laid side by side from x: each pixel of the screen in the
  // 16 rows from y, across their widths, is 1 where a glyph has a pixel,
  // else 2. Reports the first difference.
  ::testing::AssertionResult shows(int x, int y, const std::vector<Glyph>& glyphs);
  // Measures and draws `text` at (4, 4) of a cleared screen: as wide as the
  // glyphs, which it shows, in one block of that width and nothing beyond.
  void expect_drawn(HFONT f, const std::string& text, const std::vector<Glyph>& glyphs);

  MemScreen& mem() { return screen_->mem(); }
  RecordingScreen& rec() { return *screen_; }
  std::unique_ptr<TempRoot> root_;
  std::unique_ptr<RecordingScreen> screen_;
};

// A glyph put together from a base and marks laid over it at column offsets
// (the test's own reading of how a cell is stacked).
Glyph stack(const Glyph& base, const std::vector<std::pair<Glyph, int>>& marks);

}  // namespace kiv::menu::test
