/*
 * Draws shapes, lines, text and pictures into a canvas through a device context that holds the
 * origin, clip, colours, pen, brush and current position. Drawing calls take client coordinates,
 * add the origin to get screen coordinates, and apply the context's clip, which is already in
 * screen coordinates. Shapes end in the canvas's Fill or Put, while pictures write its pixels
 * directly. Text is first broken into lines and then placed, and the fit test shares that
 * placement with the drawing.
 */
#include "mobile/ui/gdi_internal.h"

#include <algorithm>

#include "mobile/ui/font.h"

namespace kiv::mobile {

namespace {

// The table is filled on the first call and shared by all contexts; the stock flag in its entries
// is what makes DeleteObject refuse them.
GdiObject* Stock(int which) {
  static GdiObject objs[14] = {};
  static bool init = false;
  if (!init) {
    auto brush = [](COLORREF c) { return GdiObject{GdiObject::kBrush, c, 1, false, true}; };
    objs[WHITE_BRUSH] = brush(RGB(255, 255, 255));
    objs[LTGRAY_BRUSH] = brush(RGB(192, 192, 192));
    objs[GRAY_BRUSH] = brush(RGB(128, 128, 128));
    objs[DKGRAY_BRUSH] = brush(RGB(64, 64, 64));
    objs[BLACK_BRUSH] = brush(RGB(0, 0, 0));
    objs[NULL_BRUSH] = GdiObject{GdiObject::kBrush, 0, 1, true, true};
    objs[WHITE_PEN] = GdiObject{GdiObject::kPen, RGB(255, 255, 255), 1, false, true};
    objs[BLACK_PEN] = GdiObject{GdiObject::kPen, 0, 1, false, true};
    objs[NULL_PEN] = GdiObject{GdiObject::kPen, 0, 1, true, true};
    objs[SYSTEM_FONT] = GdiObject{GdiObject::kFont, 0, 1, false, true};
    init = true;
  }
  // Slots 9 to 12 are in the table but hold no object, so they give null like an index outside it:
  // Stock(10) is null, Stock(13) the font.
  return (which >= 0 && which < 14 && (which <= 8 || which == SYSTEM_FONT)) ? &objs[which] : nullptr;
}

// Client rectangle -> screen rectangle of a context.
RECT ToScreen(HDC dc, const RECT& r) {
  return RECT{r.left + dc->origin_x, r.top + dc->origin_y, r.right + dc->origin_x, r.bottom + dc->origin_y};
}

void Hline(HDC dc, int x0, int x1, int y, uint32_t rgb, int width) {
  dc->canvas->Fill(RECT{x0, y, x1, y + width}, dc->clip, rgb);
}
void Vline(HDC dc, int x, int y0, int y1, uint32_t rgb, int width) {
  dc->canvas->Fill(RECT{x, y0, x + width, y1}, dc->clip, rgb);
}

// Lines of a text broken to fit `width` pixels.
std::vector<std::u16string> Wrap(std::u16string_view text, int width, bool wordbreak) {
  std::vector<std::u16string> lines;
  size_t start = 0;
  // The test includes the end of the text, so an empty text gives one empty line, and a text that
  // ends in a line break gives an empty last line.
  while (start <= text.size()) {
    size_t nl = text.find(u'\n', start);
    std::u16string_view para = text.substr(start, nl == std::u16string_view::npos ? std::u16string_view::npos : nl - start);
    if (!para.empty() && para.back() == u'\r') para.remove_suffix(1);
    if (!wordbreak || width <= 0) {
      lines.emplace_back(para);
    } else {
      std::u16string line;
      int w = 0;
      size_t last_space = std::u16string::npos;
      for (char16_t c : para) {
        int cw = GlyphWidth(c);
        // With glyphs 6 pixels wide and a width of 24, "ab cd" overflows at the d: "ab" is stored,
        // and "c" starts the next line and takes the d. The check for an empty line lets a glyph
        // wider than the whole width still be placed.
        if (w + cw > width && !line.empty()) {
          // Without a space to go back to, the break falls right before the current character,
          // even inside a word. A space that overflows ends the line and is itself dropped.
          if (last_space != std::u16string::npos && c != u' ') {
            std::u16string rest = line.substr(last_space + 1);
            line.resize(last_space);
            lines.push_back(line);
            line = rest;
          } else {
            lines.push_back(line);
            line.clear();
          }
          // The remembered index belonged to the stored line, and the rest carried over has no
          // space in it.
          last_space = std::u16string::npos;
          w = TextWidth(line);
          if (c == u' ') continue;
        }
        if (c == u' ') last_space = line.size();
        line += c;
        w += cw;
      }
      lines.push_back(line);
    }
    if (nl == std::u16string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

RECT Intersect(const RECT& a, const RECT& b) {
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

bool IsEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }

RECT Union(const RECT& a, const RECT& b) {
  if (IsEmpty(a)) return b;
  if (IsEmpty(b)) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

// The stock pen and brush are selected from the start and SelectObject refuses null, so drawing
// calls use both without a check. The caller releases the context with FreeDc, which leaves the
// selected objects alone.
HDC MakeDc(Canvas* canvas, int origin_x, int origin_y, const RECT& clip) {
  auto* dc = new DeviceContext;
  dc->canvas = canvas;
  dc->origin_x = origin_x;
  dc->origin_y = origin_y;
  dc->clip = clip;
  dc->brush = Stock(WHITE_BRUSH);
  dc->pen = Stock(BLACK_PEN);
  return dc;
}

void FreeDc(HDC dc) { delete dc; }

HGDIOBJ GetStockObject(int which) { return Stock(which); }

HBRUSH CreateSolidBrush(COLORREF c) { return new GdiObject{GdiObject::kBrush, c & 0xFFFFFF, 1, false, false}; }

HPEN CreatePen(int style, int width, COLORREF c) {
  return new GdiObject{GdiObject::kPen, c & 0xFFFFFF, std::max(1, width), style == PS_NULL, false};
}

BOOL DeleteObject(HGDIOBJ obj) {
  if (obj == nullptr || obj->stock) return FALSE;
  delete obj;
  return TRUE;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj) {
  if (dc == nullptr || obj == nullptr) return nullptr;
  HGDIOBJ old = nullptr;
  if (obj->kind == GdiObject::kBrush) {
    old = dc->brush;
    dc->brush = obj;
  } else if (obj->kind == GdiObject::kPen) {
    old = dc->pen;
    dc->pen = obj;
  } else {
    // A context keeps no font; the stock font is returned so that code that saves and restores the
    // old object still works.
    old = Stock(SYSTEM_FONT);
  }
  return old;
}

COLORREF SetTextColor(HDC dc, COLORREF c) { return dc ? std::exchange(dc->text, c & 0xFFFFFF) : 0; }
COLORREF SetBkColor(HDC dc, COLORREF c) { return dc ? std::exchange(dc->bk, c & 0xFFFFFF) : 0; }
COLORREF GetTextColor(HDC dc) { return dc ? dc->text : 0; }
COLORREF GetBkColor(HDC dc) { return dc ? dc->bk : 0; }
int SetBkMode(HDC dc, int mode) { return dc ? std::exchange(dc->bk_mode, mode) : 0; }

int FillRect(HDC dc, const RECT* r, HBRUSH brush) {
  if (dc == nullptr || r == nullptr || brush == nullptr) return 0;
  if (!brush->null) dc->canvas->Fill(ToScreen(dc, *r), dc->clip, PixelOf(brush->color));
  return 1;
}

int FrameRect(HDC dc, const RECT* r, HBRUSH brush) {
  if (dc == nullptr || r == nullptr || brush == nullptr || brush->null) return 0;
  RECT s = ToScreen(dc, *r);
  uint32_t p = PixelOf(brush->color);
  Hline(dc, s.left, s.right, s.top, p, 1);
  Hline(dc, s.left, s.right, s.bottom - 1, p, 1);
  Vline(dc, s.left, s.top, s.bottom, p, 1);
  Vline(dc, s.right - 1, s.top, s.bottom, p, 1);
  return 1;
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  if (dc == nullptr) return FALSE;
  RECT s = ToScreen(dc, RECT{left, top, right, bottom});
  int pw = dc->pen->null ? 0 : dc->pen->width;
  if (pw > 1) {
    // A wide pen stays inside the rectangle.
    int in = pw / 2;
    // For a pen of 3 on a rectangle from 0 to 20, the outline runs from 1 to 19, its edges cover 1
    // to 4 and 16 to 19, and the fill takes 4 to 16, ends exclusive.
    s = RECT{s.left + in, s.top + in, s.right - in, s.bottom - in};
  }
  if (!dc->brush->null)
    dc->canvas->Fill(RECT{s.left + pw, s.top + pw, s.right - pw, s.bottom - pw}, dc->clip, PixelOf(dc->brush->color));
  if (pw > 0) {
    uint32_t p = PixelOf(dc->pen->color);
    Hline(dc, s.left, s.right, s.top, p, pw);
    Hline(dc, s.left, s.right, s.bottom - pw, p, pw);
    Vline(dc, s.left, s.top, s.bottom, p, pw);
    Vline(dc, s.right - pw, s.top, s.bottom, p, pw);
  }
  return TRUE;
}

BOOL MoveToEx(HDC dc, int x, int y, POINT* old) {
  if (dc == nullptr) return FALSE;
  if (old) *old = dc->pos;
  dc->pos = POINT{x, y};
  return TRUE;
}

// Steps with an integer error term (Bresenham), one pixel thick whatever the pen's width. The end
// point is not set, so a following segment starts there without drawing it twice: (0, 0) to (3, 1)
// sets (0, 0), (1, 0) and (2, 1). A null pen only moves the position.
BOOL LineTo(HDC dc, int x, int y) {
  if (dc == nullptr) return FALSE;
  int x0 = dc->pos.x, y0 = dc->pos.y;
  int dx = std::abs(x - x0), dy = -std::abs(y - y0), sx = x0 < x ? 1 : -1, sy = y0 < y ? 1 : -1, err = dx + dy;
  uint32_t p = PixelOf(dc->pen->color);
  while (!dc->pen->null && !(x0 == x && y0 == y)) {
    dc->canvas->Put(x0 + dc->origin_x, y0 + dc->origin_y, dc->clip, p);
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
  dc->pos = POINT{x, y};
  return TRUE;
}

BOOL SetPixel(HDC dc, int x, int y, COLORREF c) {
  if (dc == nullptr) return FALSE;
  dc->canvas->Put(x + dc->origin_x, y + dc->origin_y, dc->clip, PixelOf(c));
  return TRUE;
}

namespace {

// Where DrawText puts the lines of a text in `r` (client coordinates).
struct TextLine {
  std::u16string text;
  int x = 0, y = 0, width = 0;
};
std::vector<TextLine> LayOut(std::u16string_view text, const RECT& r, UINT format) {
  bool single = (format & DT_SINGLELINE) != 0;
  std::vector<std::u16string> lines = Wrap(text, r.width(), !single && (format & DT_WORDBREAK) != 0);
  if (single && lines.size() > 1) lines.resize(1);
  int h = int(lines.size()) * kFontHeight;
  int y = r.top;
  if (format & DT_VCENTER) y = r.top + (r.height() - h) / 2;
  std::vector<TextLine> out;
  for (auto& l : lines) {
    int w = TextWidth(l);
    int x = r.left;
    if (format & DT_CENTER) x = r.left + (r.width() - w) / 2;
    else if (format & DT_RIGHT) x = r.right - w;
    out.push_back(TextLine{std::move(l), x, y, w});
    y += kFontHeight;
  }
  return out;
}

}  // namespace

int DrawText(HDC dc, std::u16string_view text, RECT* r, UINT format) {
  if (dc == nullptr || r == nullptr) return 0;
  std::vector<TextLine> lines = LayOut(text, *r, format);
  int h = int(lines.size()) * kFontHeight;
  // Measuring changes only the right and bottom edges and draws nothing. The width passed in still
  // limits word breaking, and a width of 0 or less leaves paragraphs unbroken.
  if (format & DT_CALCRECT) {
    int w = 0;
    for (auto& l : lines) w = std::max(w, l.width);
    r->right = r->left + w;
    r->bottom = r->top + h;
    return h;
  }
  RECT clip = Intersect(dc->clip, ToScreen(dc, *r));
  for (auto& l : lines) {
    if (dc->bk_mode == OPAQUE)
      dc->canvas->Fill(RECT{l.x + dc->origin_x, l.y + dc->origin_y, l.x + l.width + dc->origin_x,
                            l.y + kFontHeight + dc->origin_y},
                       clip, PixelOf(dc->bk));
    DrawTextAt(*dc->canvas, l.x + dc->origin_x, l.y + dc->origin_y, l.text, PixelOf(dc->text), clip);
  }
  return h;
}

// Lays the text out as DrawText does, but compares the ink and not the full line box, so blank
// margins may stick out; lines without ink are skipped.
bool TextFits(std::u16string_view text, const RECT& r, UINT format) {
  for (const TextLine& l : LayOut(text, r, format)) {
    RECT ink = TextInk(l.text);
    if (IsEmpty(ink)) continue;
    if (l.x + ink.left < r.left || l.x + ink.right > r.right || l.y + ink.top < r.top || l.y + ink.bottom > r.bottom)
      return false;
  }
  return true;
}

// The rectangle only clips here: the text starts at x, y and is not broken to its width. The
// options are ignored.
BOOL ExtTextOut(HDC dc, int x, int y, UINT, const RECT* r, std::u16string_view text) {
  if (dc == nullptr) return FALSE;
  RECT clip = r ? Intersect(dc->clip, ToScreen(dc, *r)) : dc->clip;
  if (dc->bk_mode == OPAQUE)
    dc->canvas->Fill(RECT{x + dc->origin_x, y + dc->origin_y, x + TextWidth(text) + dc->origin_x,
                          y + kFontHeight + dc->origin_y},
                     clip, PixelOf(dc->bk));
  DrawTextAt(*dc->canvas, x + dc->origin_x, y + dc->origin_y, text, PixelOf(dc->text), clip);
  return TRUE;
}

BOOL GetTextExtentPoint32(HDC, std::u16string_view text, POINT* size) {
  if (size == nullptr) return FALSE;
  *size = POINT{TextWidth(text), kFontHeight};
  return TRUE;
}

BOOL DrawPicture(HDC dc, const Picture& pic, const RECT& dest) {
  if (dc == nullptr || pic.width <= 0 || pic.height <= 0 || IsEmpty(dest)) return FALSE;
  RECT s = ToScreen(dc, dest);
  // Pixels are written straight into the canvas below, so its bounds must be part of the clip.
  RECT c = Intersect(Intersect(s, dc->clip), RECT{0, 0, dc->canvas->width, dc->canvas->height});
  for (int y = c.top; y < c.bottom; ++y) {
    int sy = int(int64_t(y - s.top) * pic.height / s.height());
    for (int x = c.left; x < c.right; ++x) {
      // The offset is taken from the unclipped destination, so clipping cuts the picture without
      // shifting it. Two source columns over 4 pixels give 0, 0, 1, 1. The 64-bit product avoids
      // overflow.
      int sx = int(int64_t(x - s.left) * pic.width / s.width());
      dc->canvas->px[size_t(y) * size_t(dc->canvas->width) + size_t(x)] = pic.px[size_t(sy) * size_t(pic.width) + size_t(sx)];
    }
  }
  return TRUE;
}

}  // namespace kiv::mobile
