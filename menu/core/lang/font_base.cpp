// Glyph files, the FT table, the pixel buffer and the proportional frame.
#include "menu/core/lang/font_base.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "board/devices.h"

namespace kiv::menu {

uint8_t font_pixbuf[FONT_PIXBUF_WIDTH * FONT_HEIGHT];

int osd_pack_cells(int width, int height) {
  constexpr int kWorkBytes = 1024;
  static uint8_t work[kWorkBytes];
  if (width <= 0 || height <= 0 || height > FONT_HEIGHT) return 0;
  width = std::min(width, FONT_PIXBUF_WIDTH);
  const int cells = std::min((width + 7) / 8, kWorkBytes / height);
  for (int k = 0; k < cells; ++k)
    for (int r = 0; r < height; ++r) {
      uint8_t b = 0;
      for (int i = 0; i < 8; ++i) {
        const int px = 8 * k + i;
        if (px < width && font_pixbuf[r * width + px]) b |= uint8_t(0x80 >> i);
      }
      work[k * height + r] = b;
    }
  std::memcpy(font_pixbuf, work, size_t(cells * height));
  return cells;
}

}  // namespace kiv::menu

namespace kiv::menu::font {

namespace {
constexpr size_t kMaxFileBytes = 4u << 20;  // the largest of ours is under 0.5 MB

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
}  // namespace

int read_file(const char* path, Bytes& out) {
  out.clear();
  board::DevFd fd(board::dev_open(path, O_RDONLY));
  if (!fd) return -1;
  uint8_t buf[16384];
  for (;;) {
    const ssize_t n = board::dev_read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.clear();
      return -1;
    }
    if (n == 0) return 0;
    if (out.size() + size_t(n) > kMaxFileBytes) {
      out.clear();
      return -1;
    }
    out.insert(out.end(), buf, buf + n);
  }
}

int read_ft(const char* path, uint16_t set_id, int count, Bytes& file, std::vector<FtGlyph>& out) {
  return read_file(path, file) == 0 ? ft_load(file, set_id, count, out) : -1;
}

int ft_load(const Bytes& file, uint16_t set_id, int count, std::vector<FtGlyph>& out) {
  out.clear();
  if (file.size() < size_t(FT_HEADER_BYTES) || le16(file.data()) != FT_MAGIC || le16(file.data() + 4) != set_id)
    return -1;
  out.resize(size_t(count));
  for (int n = 0; n < count; ++n) {
    const size_t at = size_t(FT_HEADER_BYTES) + size_t(n) * FT_ENTRY_BYTES;
    if (at + FT_ENTRY_BYTES > file.size()) break;  // the rest stay empty
    const uint8_t* e = file.data() + at;
    const int w = e[0], h = e[1];
    const uint16_t nbytes = le16(e + 2);
    const uint32_t off = le32(e + 4);
    if (w == 0 || w > 16 || h == 0 || h > FONT_HEIGHT) continue;  // no width to trust
    const size_t size = size_t(h) * size_t((w + 7) / 8);
    const bool bits_ok = nbytes == size && off <= file.size() && size <= file.size() - off;
    // A bitmap that does not lie within the file draws blank in its width.
    out[size_t(n)] = FtGlyph{uint8_t(w), uint8_t(h), uint16_t(size), bits_ok ? file.data() + off : nullptr};
  }
  return 0;
}

int rtl_order(const uint8_t* text, int count, bool (*single)(uint8_t), int out[RTL_WORK_BYTES]) {
  int placed = 0;
  for (int i = count - 1; i >= 0 && placed < RTL_WORK_BYTES - 1;) {
    if (single(text[i])) {
      out[placed++] = i--;
      continue;
    }
    int j = i;
    while (j > 0 && !single(text[j - 1])) --j;
    const int take = std::min(i - j + 1, RTL_WORK_BYTES - placed);
    for (int k = 0; k < take; ++k) out[placed++] = j + k;
    i = j - 1;
  }
  return placed;
}

void Canvas::clear() { std::memset(font_pixbuf, bg, size_t(stride) * FONT_HEIGHT); }

namespace {

// The eight pixels of every glyph byte in the colours of the drawing.
struct Expansion {
  int fg = -1, bg = -1;
  uint8_t px[256][8];
};

const Expansion& expansion(uint8_t fg, uint8_t bg) {
  static Expansion e;
  if (e.fg != fg || e.bg != bg) {
    for (int b = 0; b < 256; ++b)
      for (int i = 0; i < 8; ++i) e.px[b][i] = (b & (0x80 >> i)) ? fg : bg;
    e.fg = fg;
    e.bg = bg;
  }
  return e;
}

}  // namespace

void Canvas::bits(int x, int w, int h, const uint8_t* rows) {
  if (!rows || x >= stride || x + w <= 0) return;
  const Expansion& e = expansion(fg, bg);
  const int bpr = (w + 7) / 8;
  h = std::min(h, FONT_HEIGHT);
  for (int r = 0; r < h; ++r) {
    const uint8_t* row = rows + r * bpr;
    uint8_t* dst = font_pixbuf + r * stride;
    for (int k = 0; k < bpr; ++k) {
      const int px = x + 8 * k;
      const int n = std::min(8, w - 8 * k);
      if (px >= 0 && n == 8 && px + 8 <= stride) {
        std::memcpy(dst + px, e.px[row[k]], 8);
        continue;
      }
      for (int i = 0; i < n; ++i)
        if (px + i >= 0 && px + i < stride) dst[px + i] = e.px[row[k]][i];
    }
  }
}

int ft_script_width(const uint8_t* text, int count, int first, const std::vector<FtGlyph>& glyphs) {
  int w = 0;
  for (int i = 0; i < count; ++i) {
    const int c = text[i];
    w += c < 0x80 ? 8 : c < first ? 0 : ft_at(glyphs, c - first).width;
  }
  return w;
}

void ft_script_draw(const uint8_t* text, int count, int first, const Bytes& asc16, const std::vector<FtGlyph>& glyphs,
                    Canvas& canvas) {
  int x = 0;
  for (int i = 0; i < count && x < canvas.stride; ++i) {
    const int c = text[i];
    if (c < 0x80) {
      canvas.glyph8(x, cell8(asc16, c));
      x += 8;
    } else if (c >= first) {
      x += canvas.glyph(x, ft_at(glyphs, c - first));
    }
  }
}

bool fixed_info(int maxwidth, int height, winsys::GdFontInfo* info) {
  info->maxwidth = maxwidth;
  info->height = height;
  info->baseline = height - 2;
  info->descent = 2;
  info->maxascent = height - 2;
  info->maxdescent = 2;
  info->linespacing = height;
  info->firstchar = 0;
  info->lastchar = 0;
  info->fixed = 1;
  std::fill(std::begin(info->widths), std::end(info->widths), uint8_t(8));
  return true;
}

void size_proportional(GdFont* font, const void* text, int count, int* width, int* height, int* baseline,
                       MeasureFn measure) {
  *width = text && count > 0 ? measure(font, static_cast<const uint8_t*>(text), count) : 0;
  *height = FONT_HEIGHT;
  *baseline = FONT_HEIGHT - 2;
}

void draw_proportional(GdFont* font, PSD psd, int x, int y, const void* text, int count, int flags, MeasureFn measure,
                       RenderFn render) {
  if (!text || count <= 0) return;
  const auto* t = static_cast<const uint8_t*>(text);
  const bool overlay = flags & winsys::GD_TF_OVERLAY;
  if (overlay && y != 0) {
    winsys::GdOsdDrawText(psd, x, y, count, FONT_HEIGHT, text);
    return;
  }
  const int w = measure(font, t, count);
  if (w <= 0) return;
  const int stride = std::min(w, FONT_PIXBUF_WIDTH);
  if (overlay) {
    Canvas c{stride, 1, 0};
    c.clear();
    render(font, t, count, c);
    const int cells = osd_pack_cells(stride, FONT_HEIGHT);
    // Only what was packed is sent: a wider text is cut at its last cell.
    winsys::GdOsdDrawText(psd, x, 0, std::min(w, cells * 8), FONT_HEIGHT, font_pixbuf);
    return;
  }
  Canvas c{stride, uint8_t(winsys::GdGetForeground()), uint8_t(winsys::GdGetBackground())};
  c.clear();
  render(font, t, count, c);
  winsys::GdArea(psd, x, y, stride, FONT_HEIGHT, font_pixbuf, stride);
}

}  // namespace kiv::menu::font
