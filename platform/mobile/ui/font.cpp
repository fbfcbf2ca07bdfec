/*
 * Turns a text font file into a table of 16-row bitmaps and uses it to measure and draw UTF-16
 * text. Whichever call needs the font first loads it through TheFont, and later lookups read the
 * same table. TextWidth, TextInk and DrawTextAt all split text with EachChar and advance by the
 * same widths, so measured and drawn positions agree.
 */
#include "mobile/ui/font.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "mobile/file.h"
#include "mobile/phone.h"

namespace kiv::mobile {

namespace {

struct Glyph {
  uint8_t width = 8;  // 8 or 16
  uint16_t rows[16] = {};  // bit 15 (or 7) is the left pixel
};

struct Font {
  bool ok = false;
  std::unordered_map<uint32_t, Glyph> glyphs;
};

int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// call_once also counts an early return as done, so a file that fails to open is not tried again.
// The table is not changed after loading, which keeps the pointers from Find valid.
Font& TheFont() {
  static Font font;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string path = "/usr/share/unifont/unifont.hex";
    if (auto s = PhoneSetting("font"); s && !s->empty()) path = *s;
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0) return;
    FILE* f = ::fdopen(fd, "r");
    // On success the stream owns fd and fclose closes it; on failure fd must be closed here.
    if (f == nullptr) {
      ::close(fd);
      return;
    }
    char line[160];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      char* colon = std::strchr(line, ':');
      if (colon == nullptr) continue;
      *colon = '\0';
      unsigned long cp = std::strtoul(line, nullptr, 16);
      if (cp > 0xFFFF) continue;  // the phone's text is in the basic plane
      const char* hex = colon + 1;
      size_t n = std::strcspn(hex, "\r\n");
      // Sixteen rows of 2 digits make 32 (8 pixels wide), of 4 digits 64 (16 wide); other lengths
      // are skipped.
      if (n != 32 && n != 64) continue;
      Glyph g;
      g.width = n == 32 ? 8 : 16;
      int digits = n == 32 ? 2 : 4;
      bool bad = false;
      for (int r = 0; r < 16 && !bad; ++r) {
        unsigned v = 0;
        for (int k = 0; k < digits; ++k) {
          int d = Nibble(hex[r * digits + k]);
          if (d < 0) bad = true;
          v = v * 16 + unsigned(d < 0 ? 0 : d);
        }
        g.rows[r] = uint16_t(v);
      }
      // One bad digit drops the whole glyph; a repeated code point replaces the earlier one.
      if (!bad) font.glyphs[uint32_t(cp)] = g;
    }
    std::fclose(f);
    font.ok = !font.glyphs.empty();
  });
  return font;
}

const Glyph* Find(char32_t cp) {
  Font& f = TheFont();
  auto it = f.glyphs.find(uint32_t(cp));
  return it == f.glyphs.end() ? nullptr : &it->second;
}

// The characters of a UTF-16 text (pairs joined).
template <typename F>
void EachChar(std::u16string_view t, F f) {
  for (size_t i = 0; i < t.size(); ++i) {
    char32_t c = t[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < t.size() && t[i + 1] >= 0xDC00 && t[i + 1] <= 0xDFFF) {
      // For example D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. An unpaired surrogate is
      // passed on as it is.
      c = 0x10000 + ((c - 0xD800) << 10) + (t[i + 1] - 0xDC00);
      ++i;
    }
    f(c);
  }
}

}  // namespace

bool FontReady() { return TheFont().ok; }

int GlyphWidth(char32_t cp) {
  const Glyph* g = Find(cp);
  if (g != nullptr) return g->width;
  // Width of the box for a character without a glyph.
  return (cp >= 0x1100 && cp != 0xFFFD) ? 16 : 8;
}

int TextWidth(std::u16string_view text) {
  int w = 0;
  EachChar(text, [&](char32_t c) { w += GlyphWidth(c); });
  return w;
}

RECT TextInk(std::u16string_view text) {
  RECT ink{};
  bool any = false;
  int x = 0;
  auto add = [&](int l, int t, int r, int b) {
    ink = any ? RECT{std::min(ink.left, l), std::min(ink.top, t), std::max(ink.right, r), std::max(ink.bottom, b)}
              : RECT{l, t, r, b};
    any = true;
  };
  EachChar(text, [&](char32_t cp) {
    const Glyph* g = Find(cp);
    int w = g ? g->width : GlyphWidth(cp);
    if (g != nullptr) {
      // The leftmost pixel is the highest bit of the width: bit 7 for 8, bit 15 for 16.
      for (int r = 0; r < 16; ++r)
        for (int k = 0; k < w; ++k)
          if (g->rows[r] & (1u << (w - 1 - k))) add(x + k, r, x + k + 1, r + 1);
    } else if (cp != u' ') {
      // Must match the outline in DrawTextAt: rows 2 to 13, columns 1 to w - 2, with right and
      // bottom exclusive.
      add(x + 1, 2, x + w - 1, 14);  // the box drawn for a missing character
    }
    x += w;
  });
  return ink;
}

void DrawTextAt(Canvas& c, int x, int y, std::u16string_view text, uint32_t rgb, const RECT& clip) {
  EachChar(text, [&](char32_t cp) {
    const Glyph* g = Find(cp);
    int w = g ? g->width : GlyphWidth(cp);
    // Leaves only the lambda; x then stays put, so the remaining characters are skipped too.
    if (x >= clip.right) return;
    if (g != nullptr) {
      for (int r = 0; r < 16; ++r)
        for (int k = 0; k < w; ++k)
          if (g->rows[r] & (1u << (w - 1 - k))) c.Put(x + k, y + r, clip, rgb);
    } else if (cp != u' ') {
      for (int k = 1; k < w - 1; ++k) {
        c.Put(x + k, y + 2, clip, rgb);
        c.Put(x + k, y + 13, clip, rgb);
      }
      for (int r = 2; r < 14; ++r) {
        c.Put(x + 1, y + r, clip, rgb);
        c.Put(x + w - 2, y + r, clip, rgb);
      }
    }
    x += w;
  });
}

}  // namespace kiv::mobile
