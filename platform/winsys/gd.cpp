// The engine's device-level calls: the drawing under way (colours, clip,
// mode), area and rectangle drawing, the palette, the font-class chain, the
// overlay route and images.
#include <strings.h>

#include <cstring>

#include "board/screen.h"
#include "winsys/device.h"
#include "winsys/internal.h"
#include "winsys/types.h"

namespace kiv::winsys {

using namespace detail;

// The names that stand in when the screen brings no built-in fonts of its own: init_stock_objects
// then points the stock fonts at this table.
GdFont gd_builtin_system_fonts[4] = {
    {nullptr, 0, 0, 0, "System", 0},
    {nullptr, 0, 0, 0, "System", 0},
    {nullptr, 0, 0, 0, "System", 0},
    {nullptr, 0, 0, 0, "System", 0},
};

namespace {

// One set of drawing state serves the whole process, since the engine runs on one thread. Whoever
// sets the clip has to put it back afterwards, as draw_area and TextOut do, or the next drawing is
// cut to the wrong region.
struct DrawState {
  GdPixel fg = 4, bg = 5;
  bool use_bg = true;
  int mode = GD_MODE_COPY;
  const Region* clip = nullptr;  // screen coordinates; null: the whole screen
  // A copy of what GdSetPalette was given, kept even when the device has no SetPalette slot.
  // DrawDIB matches image colours against it.
  GdPalEntry palette[256] = {};
};

// Built at the first call, so it does not depend on the order in which static objects are
// initialised.
DrawState& S() {
  static DrawState s;
  return s;
}

struct FontClass {
  int font_class;
  GdFontCreate create;
};
constexpr size_t kMaxFontClasses = 32;

std::vector<FontClass>& font_classes() {
  static std::vector<FontClass> v;
  return v;
}

// Without a screen the rectangle is empty, so for_clip calls nothing.
RECT screen_bounds(PSD psd) { return psd ? RECT{0, 0, psd->xres, psd->yres} : RECT{}; }

// Calls `fn` with every piece of `rc` that the drawing under way may touch.
template <typename Fn>
void for_clip(PSD psd, const RECT& rc, Fn fn) {
  // Cutting to the screen comes first, so a device slot gets no coordinates outside the screen,
  // even with no clip set.
  const RECT r = intersect(rc, screen_bounds(psd));
  if (empty(r)) return;
  const Region* clip = S().clip;
  if (!clip) {
    fn(r);
    return;
  }
  // The pieces of a clip must not overlap: a shared pixel would be drawn twice, and in XOR mode
  // the second pass undoes the first.
  for (const RECT& c : *clip) {
    const RECT i = intersect(r, c);
    if (!empty(i)) fn(i);
  }
}

// Hands out each visible piece as an offset into the same source buffer, so no pixels are copied.
// An area at x = 10 whose clip starts at 14 gives dstx 14 and srcx 4. `transparent` is the source
// value to leave out, or -1 for none.
void area_pieces(PSD psd, int x, int y, int w, int h, const uint8_t* pixels, int pitch, int transparent) {
  if (!psd || w <= 0 || h <= 0 || !pixels) return;
  for_clip(psd, RECT{x, y, x + w, y + h}, [&](const RECT& r) {
    GdDrawArea a;
    a.dstx = r.left;
    a.dsty = r.top;
    a.w = r.right - r.left;
    a.h = r.bottom - r.top;
    a.pixels = pixels;
    a.pitch = pitch;
    a.srcx = r.left - x;
    a.srcy = r.top - y;
    a.transparent = transparent;
    // A device without DrawArea is served pixel by pixel; one that lacks DrawPixel as well draws
    // nothing.
    if (psd->DrawArea) {
      psd->DrawArea(psd, &a);
      return;
    }
    if (!psd->DrawPixel) return;
    for (int j = 0; j < a.h; ++j)
      for (int i = 0; i < a.w; ++i) {
        // The row offset is computed in size_t so that a large pitch times a row does not overflow
        // int. The value is compared as an int from 0 to 255, so -1 matches no pixel.
        const uint8_t v = pixels[size_t(a.srcy + j) * size_t(pitch) + size_t(a.srcx + i)];
        if (int(v) != transparent) psd->DrawPixel(psd, a.dstx + i, a.dsty + j, v);
      }
  });
}

// Assembles the value byte by byte, so neither the alignment of `p` nor the byte order of the host
// matters.
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

namespace detail {

// Keeps the pointer and not a copy: the region has to stay alive and unchanged until the clip is
// set again. Null means the whole screen.
void set_draw_clip(const Region* clip) { S().clip = clip; }

// Colours are palette indices, so anything above the low eight bits is cut off here.
void set_draw_colours(GdPixel fg, GdPixel bg, bool use_bg) {
  S().fg = fg & 0xFF;
  S().bg = bg & 0xFF;
  S().use_bg = use_bg;
}

void set_draw_mode(int mode) { S().mode = mode; }

void reset_palette() {
  for (GdPalEntry& p : S().palette) p = GdPalEntry{};
}

// Draws on the engine's screen with a clip of its own and restores the one before, so it can be
// called while another clip is set.
void draw_area(int x, int y, int w, int h, const uint8_t* pixels, int pitch, int transparent, const Region* clip) {
  const Region* saved = S().clip;
  S().clip = clip;
  area_pieces(E().psd, x, y, w, h, pixels, pitch, transparent);
  S().clip = saved;
}

}  // namespace detail

GdPixel GdGetForeground() { return S().fg; }
GdPixel GdGetBackground() { return S().bg; }
bool GdGetUseBackground() { return S().use_bg; }
void GdScreenInfoOf(const ScreenDevice* psd, GdScreenInfo* info) {
  info->rows = psd->yvirtres;
  info->cols = psd->xvirtres;
  // Integer division, so fractions are lost: 1024 columns give 42, and 768 rows give 42 below.
  info->xdpcm = psd->xvirtres / 24;
  info->ydpcm = psd->yvirtres / 18;
  info->planes = psd->planes;
  info->bpp = psd->bpp;
  info->ncolors = psd->ncolors;
  // As many as gd_builtin_system_fonts has entries.
  info->fonts = 4;
  info->pixtype = psd->pixtype;
  info->fbdriver = 0;
  info->rmask = info->gmask = info->bmask = 0xFF;
}

int GdGetMode() { return S().mode; }
// Returns the mode before, for the caller to set back.
int GdSetMode(int mode) {
  const int old = S().mode;
  S().mode = mode;
  return old;
}

// With the background off, source pixels equal to the background colour are left out: at
// background 5, each 5 in `pixels` keeps what is on the screen. With it on, -1 lets every value
// through.
void GdArea(PSD psd, int x, int y, int w, int h, const uint8_t* pixels, int pitch) {
  area_pieces(psd, x, y, w, h, pixels, pitch, S().use_bg ? -1 : int(S().bg & 0xFF));
}

void GdFillRect(PSD psd, int x, int y, int w, int h) {
  if (!psd || !psd->FillRect || w <= 0 || h <= 0) return;
  // A RECT excludes its right and bottom edges while the device's FillRect includes them, hence
  // the - 1: a width of 10 at x = 0 fills columns 0 to 9.
  for_clip(psd, RECT{x, y, x + w, y + h},
           [&](const RECT& r) { psd->FillRect(psd, r.left, r.top, r.right - 1, r.bottom - 1, S().fg); });
}

void GdSetPalette(PSD psd, int first, int count, const GdPalEntry* pal) {
  if (!pal || first < 0 || count <= 0 || first >= 256) return;
  // Entries past the end are dropped: first 250 with count 10 sets six. Comparing with 256 - first
  // avoids the sum first + count, which could overflow.
  count = std::min(count, 256 - first);
  std::copy(pal, pal + count, &S().palette[first]);
  // The device gets just the changed range, after the stored copy has been updated.
  if (psd && psd->SetPalette) psd->SetPalette(psd, first, count, pal);
}

// Points at the live table, so later GdSetPalette calls show through it.
const GdPalEntry* GdGetPalette() { return S().palette; }

// ---- Fonts -------------------------------------------------------------------------

int GdRegisterFontClass(int font_class, GdFontCreate create) {
  auto& v = font_classes();
  // Fails with -1 when there is no create function or the chain is full.
  if (!create || v.size() >= kMaxFontClasses) return -1;
  // The order of registration is the order in which GdCreateFont tries the classes.
  v.push_back(FontClass{font_class, create});
  return 0;
}

void GdClearFontClasses() { font_classes().clear(); }

// Looks first among the screen's built-in fonts, then asks the registered classes in turn, and
// returns null when none delivers. When `lf` is given, its face, height and class replace `name`
// and `height`.
GdFont* GdCreateFont(PSD psd, const char* name, int height, const LOGFONT* lf) {
  if (!psd) psd = E().psd;
  char face[65];
  int attr = 0, font_class = 0;
  if (lf) {
    // At most 64 characters are taken, so the terminator still fits into the 65 bytes of `face`,
    // even when the source has none.
    const size_t n = strnlen(lf->lfFaceName, 64);
    std::memcpy(face, lf->lfFaceName, n);
    face[n] = '\0';
    if (lf->lfUnderline) attr |= GD_ATTR_UNDERLINE;
    font_class = lf->lfClass;
    height = lf->lfHeight;
  } else {
    const size_t n = name ? strnlen(name, 64) : 0;
    if (n) std::memcpy(face, name, n);
    face[n] = '\0';
  }
  if (!face[0]) std::strcpy(face, "System");
  // A negative height counts by its magnitude: -16 asks for 16.
  if (height < 0) height = -height;
  // Built-in fonts answer only requests without a height, for class 0 or 1; a request for a size
  // goes straight to the classes.
  if ((font_class == 0 || font_class == 1) && height == 0 && psd && psd->builtin_fonts) {
    const int count = E().info.fonts > 0 ? E().info.fonts : 0;
    for (int i = 0; i < count; ++i) {
      GdFont* f = &psd->builtin_fonts[i];
      if (f->name && strcasecmp(f->name, face) == 0) {
        // The screen's own object is returned and not a copy, so the attributes set here are
        // shared by everyone who holds this font.
        f->fontsize = f->height;
        f->fontattr = attr;
        return f;
      }
    }
  }
  for (const FontClass& c : font_classes()) {
    // A class registered as 0 serves only requests for class 0; any other serves its own number
    // and class 0. A request for 2 therefore passes over classes 0 and 3, while a request for 0
    // tries them all.
    const bool tried = c.font_class == 0 ? font_class == 0 : (font_class == 0 || font_class == c.font_class);
    if (!tried) continue;
    if (GdFont* f = c.create(face, height, attr)) return f;
  }
  return nullptr;
}

// Fonts without a DestroyFont procedure are left as they are.
void GdDestroyFont(GdFont* font) {
  if (!font || !font->fontprocs || !font->fontprocs->DestroyFont) return;
  font->fontprocs->DestroyFont(font);
}

void GdGetTextSize(GdFont* font, const void* text, int count, int flags, int* width, int* height, int* baseline) {
  // The results start at 0 and are written even when the font cannot measure, so callers need not
  // preset them. Each output pointer may be null.
  int w = 0, h = 0, b = 0;
  if (font && font->fontprocs && font->fontprocs->GetTextSize && text && count > 0)
    font->fontprocs->GetTextSize(font, text, count, flags, &w, &h, &b);
  if (width) *width = w;
  if (height) *height = h;
  if (baseline) *baseline = b;
}

bool GdGetFontInfo(GdFont* font, GdFontInfo* info) {
  if (!font || !info || !font->fontprocs || !font->fontprocs->GetFontInfo) return false;
  return font->fontprocs->GetFontInfo(font, info);
}

// ---- The overlay route -----------------------------------------------------------------

int GdOsdDrawText(PSD psd, int mask, int mode, int length, int height, const void* data) {
  if (!psd || !psd->OsdDrawText) return -1;
  // This route uses neither the clip nor the drawing mode. From the drawing state it takes the
  // background colour and whether that is used.
  osd_text_req_t req;
  req.mask = uint32_t(mask);
  req.mode = uint32_t(mode);
  req.length = uint32_t(length);
  req.height = uint32_t(height);
  req.length2 = uint32_t(length);
  req.data = static_cast<const uint8_t*>(data);
  req.bg_index = uint8_t(S().bg & 0xFF);
  req.use_bg = S().use_bg ? 1 : 0;
  return psd->OsdDrawText(&req);
}

int GdOsdClear(PSD psd, int window) {
  if (!psd || !psd->OsdClear) return -1;
  return psd->OsdClear(psd, window);
}

// ---- Images ---------------------------------------------------------------------------

int GdImageFromBytes(const uint8_t* bytes, size_t n, bool with_palette, GdImage* out) {
  // The size check has to precede the header reads below, which go up to byte 43.
  if (!bytes || !out || n < GD_IMAGE_HEADER_BYTES) return -1;
  GdImage img;
  img.width = le32(bytes);
  img.height = le32(bytes + 4);
  img.planes = le32(bytes + 8);
  img.bpp = le32(bytes + 12);
  img.pitch = le32(bytes + 16);
  img.bytesperpixel = le32(bytes + 20);
  img.compression = le32(bytes + 24);
  img.palsize = le32(bytes + 28);
  img.transcolor = int32_t(le32(bytes + 32));
  const uint32_t bits_offset = le32(bytes + 40);
  // These limits also bound the size computed below: at most 16384 x 4096 bytes, which cannot
  // overflow.
  if (img.bpp != 8 || img.width == 0 || img.height == 0 || img.width > 4096 || img.height > 4096 ||
      img.pitch < img.width || img.pitch > 16384)
    return -1;
  const size_t body = n - GD_IMAGE_HEADER_BYTES;
  if (with_palette) {
    // A palette entry takes four bytes, so 256 entries need 1024 bytes after the header.
    if (img.palsize == 0 || img.palsize > 256 || size_t(img.palsize) * 4 > body) return -1;
    img.palette = reinterpret_cast<const GdPalEntry*>(bytes + GD_IMAGE_HEADER_BYTES);
  } else {
    img.palsize = 0;
  }
  const size_t bits = size_t(img.pitch) * img.height;
  // Testing against the remainder avoids a sum that could wrap. With a body of 1000 bytes and an
  // offset of 900, 200 bytes of pixels are refused because only 100 are left.
  if (bits_offset > body || bits > body - bits_offset) return -1;
  // The offset counts from the end of the header, not of the palette. Pixels and palette stay in
  // the caller's buffer, which must outlive the image.
  img.imagebits = bytes + GD_IMAGE_HEADER_BYTES + bits_offset;
  *out = img;
  return 0;
}

// ---- Colour --------------------------------------------------------------------------

void gd_ycbcr_to_rgb(int y, int cb, int cr, uint8_t rgb[3]) { board::screen::ycbcr_to_rgb(y, cb, cr, rgb); }

}  // namespace kiv::winsys
