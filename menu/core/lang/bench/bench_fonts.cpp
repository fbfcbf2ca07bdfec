// Benchmark (run by hand, not a test) of the menu's font classes.
//
//   kiv_bench_fonts [--samples N] [--batch B]
//
// On an 800 x 600 in-memory screen, per class: one line of text 720 pixels
// wide (the right-to-left classes fill its first 512: they draw at most 64
// bytes) drawn through TextOut on the screen's context, against,
// in the same run, DrawArea of the finished block the drawing handed to the
// screen (the same pixels without the font). Goal: line / block at most 3.
// Each sample is a batch of B lines (default 200) and a batch of B blocks,
// the two switching their order every sample, timed by this thread's CPU
// time; min, median and max of N samples (default 60), per line, and of
// the samples' own ratios (a sample's line and block see the same machine,
// however busy it is), the goal judged on their median.
//
//   --face F   that class alone;  --way W   the canvas's way of making
//   pixels (portable, avx2, avx512; the fastest by default)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bench_stats.h"
#include "base/temp_root.h"
#include "menu/core/lang/font_base.h"
#include "menu/core/lang/fonts.h"
#include "winsys/winsys.h"

namespace {

using namespace kiv::winsys;
using kiv::bench::Stats;
using kiv::bench::stats;

std::string repeat(const std::string& unit, int times) {
  std::string s;
  for (int i = 0; i < times; ++i) s += unit;
  return s;
}

// The block a drawing handed to the screen.
GdDrawArea g_last;
std::vector<uint8_t> g_pixels;
void (*g_inner_area)(PSD, const GdDrawArea*) = nullptr;
void recording_area(PSD psd, const GdDrawArea* a) {
  g_last = *a;
  g_pixels.assign(a->pixels, a->pixels + size_t(a->pitch) * size_t(a->h));
  g_inner_area(psd, a);
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 60, batch = 200;
  kiv::bench::options(argc, argv, &samples, &batch);
  const char* only = nullptr;  // --face F: that class alone
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--face") == 0) only = argv[i + 1];
    // --way W: the canvas's way of making pixels (portable, avx2, avx512)
    if (std::strcmp(argv[i], "--way") == 0) {
      using kiv::menu::font::Drawing;
      const std::string w = argv[i + 1];
      const Drawing way = w == "portable" ? Drawing::portable
                          : w == "avx2"   ? Drawing::avx2
                          : w == "avx512" ? Drawing::avx512
                                          : Drawing::best;
      if (!kiv::menu::font::drawing_available(way)) {
        std::fprintf(stderr, "no way %s here\n", w.c_str());
        return 1;
      }
      kiv::menu::font::set_drawing(way);
    }
  }
  kiv::TempRoot root;
  std::error_code ec;
  std::filesystem::create_symlink(KIV_FONTS_DIR, root.dir() + "/fonts", ec);
  if (!root.ok() || ec) {
    std::fprintf(stderr, "cannot make a root with the fonts of %s\n", KIV_FONTS_DIR);
    return 1;
  }
  MemScreen screen(800, 600);
  ScreenDevice recording = *screen.device();
  g_inner_area = recording.DrawArea;
  MwDrivers d;
  d.screen = &recording;
  MwSetDrivers(d);
  kiv::menu::font_classes_register();
  if (MwOpen() != 0) {
    std::fprintf(stderr, "cannot open the engine\n");
    return 1;
  }
  struct Line {
    const char* face;
    std::string text;
  } lines[] = {
      {"HZKFONT", repeat("\xD6\xD0\xCE\xC4", 23)},      // 90 pairs of GB2312
      {"LATINFONT", repeat("Menu \xC4\xD6\xDC ", 10)},  // 90 bytes
      {"RUSFONT", repeat("\xBC\xD5\xDD\xEE ", 18)},     // Cyrillic, 8 pixels each
      {"BIG5FONT", repeat("\xA4\xA4\xA4\xE5", 23)},
      {"JPSFONT", repeat("\x93\xFA\x96\x7B", 23)},
      {"KRFONT", repeat("\xC7\xD1\xB1\xB9", 23)},
      {"THAIFONT", repeat("\xA1\xD4\xE8\xBB\xD8\xB7\xD5\xE8 ", 30)},  // clusters of two and three bytes
      {"HEBRFONT", repeat("\xF9\xEC\xE5\xED AB ", 12)},
      {"PSFONT", repeat("\xD3\xE1\xC7\xE3 12 ", 12)},
  };
  HDC dc = GetDC(nullptr);
  SetTextColor(dc, 1);
  SetBkColor(dc, 2);
  std::printf("menu font benchmark (load average %s, %d samples of %d lines)\n", kiv::bench::load_average().c_str(),
              samples, batch);
  constexpr double kGoal = 3.0;
  std::printf("  %-10s %6s  %-30s  %-34s  %s\n", "class", "pixels", "line: min / median / max us",
              "peer, block: min / median / max us", "ratio: min / median / max (goal at most 3)");
  bool all = true;
  for (const Line& l : lines) {
    if (only && strcasecmp(only, l.face) != 0) continue;
    HFONT f = CreateFont(16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, l.face);
    if (!f) {
      std::fprintf(stderr, "no font %s\n", l.face);
      return 1;
    }
    SelectObject(dc, f);
    recording.DrawArea = recording_area;
    TextOut(dc, 10, 100, l.text.data(), int(l.text.size()));
    recording.DrawArea = g_inner_area;
    GdDrawArea block = g_last;
    block.pixels = g_pixels.data();
    auto line = [&] { TextOut(dc, 10, 100, l.text.data(), int(l.text.size())); };
    auto area = [&] { g_inner_area(&recording, &block); };
    const kiv::bench::Pairs p = kiv::bench::paired_batches(samples, batch, line, area);
    const Stats ls = stats(p.ours), bs = stats(p.peer), rs = stats(p.ratios());
    all = all && rs.median <= kGoal;
    std::printf("  %-10s %6d  %8.2f / %8.2f / %8.2f    %8.2f / %8.2f / %8.2f        %5.2f / %5.2f / %5.2f %s\n",
                l.face, block.w, ls.min, ls.median, ls.max, bs.min, bs.median, bs.max, rs.min, rs.median, rs.max,
                rs.median <= kGoal ? "met" : "missed");
    SelectObject(dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(f);
  }
  std::printf("  goal %s\n", all ? "met for every class" : "missed for some classes");
  ReleaseDC(nullptr, dc);
  MwClose();
  return 0;
}
