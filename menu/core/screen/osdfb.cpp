// The screen driver: opening and closing, screen information, the palette,
// the drawing slots forwarded to the subdriver, the cursor and the engine's
// screen open. The overlays' text is in osd_text.cpp.
#include "menu/core/screen/osdfb.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/console.h"
#include "board/devices.h"
#include "board/fbdev.h"
#include "board/screen.h"
#include "menu/core/input/mouse.h"
#include "menu/core/screen/fblin565.h"
#include "protocol/bytes.h"

namespace kiv::menu {

using namespace board::fbdev;
using proto::get_le32;
using proto::put_le16;
using proto::put_le32;
using winsys::GdPalEntry;
using winsys::GdScreenInfo;

osd_rgb_t osd_rgb_table[256];
int osd_fd[kOsdWindows] = {-1, -1, -1, -1, -1, -1, -1, -1};
int osd_win_dev[kOsdWindows] = {0, 1, 2, 3, 4, 5, 6, 7};
int osd_win_shown[kOsdWindows] = {};
int osd_win_cells[kOsdWindows] = {};
int osd_video_lines = 0;

const GdPalEntry osd_system_palette[12] = {
    {37, 226, 112, 0},  {143, 165, 95, 0}, {144, 133, 34, 0}, {154, 48, 167, 0}, {16, 128, 128, 0}, {232, 128, 128, 0},
    {159, 120, 130, 0}, {128, 62, 45, 0},  {0, 0, 0, 0},      {128, 62, 45, 0},  {121, 66, 191, 0}, {154, 48, 167, 0}};

namespace {

// The four glyphless built-in fonts, all named "System".
winsys::GdFont g_builtin_fonts[4] = {{nullptr, 0, 0, 0, "System", 0},
                                     {nullptr, 0, 0, 0, "System", 0},
                                     {nullptr, 0, 0, 0, "System", 0},
                                     {nullptr, 0, 0, 0, "System", 0}};

// The clock characters loaded into every overlay device at open: every
// character the clock formats write into the pictures, the three date
// separators among them.
constexpr char kClockChars[] = " -0123456789:APM./";

// The hardware cursor: a 12 x 16 arrow at 2 bits a pixel (0 clear, 1 the
// fill, 2 the edge), rows as drawn.
constexpr const char* kCursorRows[16] = {"222222222...", "21111112....", "2111112.....", "2111122.....",
                                         "21111112....", "211111112...", "2122111112..", "22..2111112.",
                                         "2....2112222", "......212...", ".......22...", "........2...",
                                         "............", "............", "............", "............"};
constexpr int kCursorW = 12, kCursorH = 16;

std::array<uint8_t, 48> cursor_image() {
  std::array<uint8_t, 48> img{};
  for (int r = 0; r < kCursorH; ++r)
    for (int c = 0; c < kCursorW; ++c) {
      const char ch = kCursorRows[r][c];
      const int v = ch == '.' ? 0 : ch - '0';
      img[size_t(r) * 3 + size_t(c) / 4] |= uint8_t(v << (6 - 2 * (c % 4)));
    }
  return img;
}

// The driver's state, for the whole run.
struct Driver {
  int fb = -1;
  void* map = nullptr;
  size_t map_len = 0;
  bool cursor_hidden = false;
  // The cursor record and the storage its handles name.
  uint8_t cursor[kCursorSize] = {};
  std::array<uint8_t, 48> image{};
  uint8_t mask[64] = {};
  uint8_t red[6] = {}, green[6] = {}, blue[6] = {};
  uint32_t handles[5] = {};
  const proto::cfg_osd_overlay_t* records = nullptr;
};
Driver g;

int fb_ioctl(unsigned long req, void* arg, size_t size) {
  return g.fb >= 0 ? board::dev_ioctl(g.fb, req, arg, size) : -1;
}

// The cursor record: set everything (0xFF), enabled, 12 x 16 at depth 2,
// the arrow, three colours (255, 255, 255), (0, 0, 0), (64, 64, 64).
void make_cursor() {
  g.image = cursor_image();
  std::memset(g.mask, 0xFF, sizeof g.mask);
  const uint16_t levels[3] = {255, 0, 64};
  for (int k = 0; k < 3; ++k) {
    put_le16(g.red + 2 * k, levels[k]);
    put_le16(g.green + 2 * k, levels[k]);
    put_le16(g.blue + 2 * k, levels[k]);
  }
  g.handles[0] = board::dev_user_handle(g.mask, sizeof g.mask);
  g.handles[1] = board::dev_user_handle(g.image.data(), g.image.size());
  g.handles[2] = board::dev_user_handle(g.red, sizeof g.red);
  g.handles[3] = board::dev_user_handle(g.green, sizeof g.green);
  g.handles[4] = board::dev_user_handle(g.blue, sizeof g.blue);
  uint8_t* c = g.cursor;
  std::memset(c, 0, kCursorSize);
  put_le16(c + CUR_SET, kCursorSetAll);
  put_le16(c + CUR_ENABLE, 1);
  put_le32(c + CUR_MASK, g.handles[0]);
  put_le32(c + CUR_WIDTH, kCursorW);
  put_le32(c + CUR_HEIGHT, kCursorH);
  c[CUR_DEPTH] = 2;
  put_le32(c + CUR_DATA, g.handles[1]);
  put_le32(c + CUR_CMAP_LEN, 3);
  put_le32(c + CUR_CMAP_RED, g.handles[2]);
  put_le32(c + CUR_CMAP_GREEN, g.handles[3]);
  put_le32(c + CUR_CMAP_BLUE, g.handles[4]);
}

void drop_cursor() {
  for (uint32_t& h : g.handles) {
    if (h) board::dev_user_handle_drop(h);
    h = 0;
  }
}

// The number of the menu's framebuffer: a native s32 in "/tmp/fb_num";
// missing, short or -1 gives 1.
int fb_number() {
  int32_t n = -1;
  board::DevFd fd(board::dev_open(kFbNumberPath, O_RDONLY));
  if (fd && board::dev_read(fd.get(), &n, sizeof n) != ssize_t(sizeof n)) n = -1;
  return n == -1 ? 1 : n;
}

// Reads all of a small file through the seam; false when it cannot be opened.
bool read_font(std::string& out) {
  board::DevFd fd(board::dev_open("fonts/asc16", O_RDONLY));
  if (!fd) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = board::dev_read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() > 65536) break;
  }
  return true;
}

// Sets up overlay device n with the clock characters of the font; false
// (the device closed again) at the first failure.
bool osd_setup(int n, const std::string& font) {
  char path[32];
  std::snprintf(path, sizeof path, "/dev/fosd%d1", n);
  const int fd = board::dev_open(path, O_RDWR);
  if (fd < 0) return false;
  auto req = [&](unsigned long r, void* arg) { return board::dev_ioctl(fd, r, arg, request_size(r)) == 0; };
  uint8_t code = 0;
  int32_t one = 1;
  bool ok = req(OSD_SELECT_CODE, &code) && req(OSD_ENABLE, &one);
  for (const char* c = kClockChars; ok && *c; ++c) {
    const size_t at = size_t(uint8_t(*c)) * 16;
    if (at + 16 > font.size()) {
      ok = false;
      break;
    }
    uint8_t rec[kGlyphRecordSize] = {};
    rec[GLYPH_CODE] = uint8_t(*c);
    for (int r = 0; r < kGlyphRows; ++r) rec[GLYPH_ROWS + size_t(r) * 2 + 1] = uint8_t(font[at + size_t(r)]);
    ok = req(OSD_GLYPH, rec);
  }
  for (uint8_t w = 0; ok && w < 2; ++w) {
    uint8_t rec[kWinSetupSize] = {8, 18, 0, 0, w, 0, 0, 0};
    ok = req(OSD_WIN_SETUP, rec);
  }
  const uint8_t colours[2][4] = {{0, 224, 128, 128}, {1, 16, 128, 128}};
  for (int k = 0; ok && k < 2; ++k) {
    uint8_t rec[4];
    std::memcpy(rec, colours[k], 4);
    ok = req(OSD_COLOUR, rec);
  }
  if (!ok) {
    board::dev_close(fd);
    return false;
  }
  osd_fd[n] = fd;
  return true;
}

void close_overlays() {
  for (int& fd : osd_fd) {
    if (fd >= 0) board::dev_close(fd);
    fd = -1;
  }
}

void close_fb() {
  if (g.map) board::dev_munmap(g.map, g.map_len);
  g.map = nullptr;
  g.map_len = 0;
  if (g.fb >= 0) board::dev_close(g.fb);
  g.fb = -1;
  drop_cursor();
  fb_psd = winsys::ScreenDevice{};
}

}  // namespace

winsys::ScreenDevice scrdev = [] {
  winsys::ScreenDevice d;
  d.Open = osdfb_open;
  d.Close = osdfb_close;
  d.GetScreenInfo = osdfb_getscreeninfo;
  d.SetPalette = osdfb_setpalette;
  d.DrawPixel = osdfb_drawpixel;
  d.ReadPixel = osdfb_readpixel;
  d.DrawHorzLine = osdfb_drawhorzline;
  d.DrawVertLine = osdfb_drawvertline;
  d.FillRect = osdfb_fillrect;
  d.builtin_fonts = g_builtin_fonts;
  d.HideCursor = osdfb_hidecursor;
  d.MoveCursor = osdfb_movecursor;
  d.SpareHook1 = [] {};
  d.SpareHook2 = [] {};
  d.OsdDrawText = osdfb_osdtext;
  d.OsdClear = osdfb_osdclear;
  d.Blit = [](PSD) {};
  d.DrawArea = osdfb_drawarea;
  return d;
}();

winsys::ScreenDevice fb_psd;

void osdfb_set_overlay_records(const proto::cfg_osd_overlay_t* records) { g.records = records; }

const proto::cfg_osd_overlay_t* osdfb_overlay_records() { return g.records; }

PSD osdfb_open(PSD psd) {
  if (g.fb >= 0) return nullptr;  // opened once
  // 1. The framebuffer's number.
  const int n = fb_number();
  con_printf("osd fb number %d\n", n);
  // 2. The framebuffer and its screen information.
  char path[32];
  std::snprintf(path, sizeof path, "/dev/fb%d", n);
  g.fb = board::dev_open(path, O_RDWR);
  if (g.fb < 0) return nullptr;
  uint8_t fix[kFixInfoSize], var[kVarInfoSize];
  if (fb_ioctl(FBIOGET_FSCREENINFO, fix, sizeof fix) != 0 || fb_ioctl(FBIOGET_VSCREENINFO, var, sizeof var) != 0) {
    close_fb();
    return nullptr;
  }
  const uint32_t xres = get_le32(var + VAR_XRES), yres = get_le32(var + VAR_YRES), bpp = get_le32(var + VAR_BPP);
  const uint32_t line = get_le32(fix + FIX_LINE_LENGTH), mem = get_le32(fix + FIX_SMEM_LEN);
  // 3. The cursor, defined at (0, 0); its answer does not matter.
  g.cursor_hidden = false;
  make_cursor();
  fb_ioctl(FBIO_OSD_CURSOR, g.cursor, kCursorSize);
  // 4-6. The overlays: window i on device i, each device with the clock
  // characters, its two windows and two colours. Without the character
  // file nothing is set up; the first device that fails ends the set-up.
  for (int i = 0; i < kOsdWindows; ++i) {
    osd_win_dev[i] = i;
    osd_win_shown[i] = 0;
    osd_win_cells[i] = 0;
  }
  std::string font;
  if (read_font(font))
    for (int d = 0; d < kOsdWindows && osd_setup(d, font); ++d) {
    }
  // 7. The screen as the engine sees it: 256 palette colours.
  psd->xres = psd->xvirtres = int(xres);
  psd->yres = psd->yvirtres = int(yres);
  psd->planes = 1;
  psd->bpp = 8;
  psd->ncolors = 256;
  psd->pixtype = winsys::GD_PF_PALETTE;
  psd->flags = winsys::GD_PSF_SCREEN;
  psd->linelen = (psd->xres + 3) & ~3;  // a line of 8-bit pixels, to 4 bytes
  psd->size = psd->linelen * psd->yres;
  psd->addr = nullptr;
  psd->portrait = 0;
  // 8. The framebuffer record, its subdriver and the mapping. The mapping is
  // used only when the lines and the memory hold the visible screen.
  fb_psd = *psd;
  fb_psd.linelen = int(line);
  fb_psd.bpp = int(bpp);
  fb_psd.ncolors = bpp < 24 ? 1 << bpp : 0x1000000;
  fb_psd.flags = winsys::GD_PSF_MEMORY;
  fb_psd.pixtype = winsys::GD_PF_TRUECOLOR565;
  fb_psd.size = int(mem);
  fblin565_attach(&fb_psd);
  if (xres == 0 || yres == 0 || xres > 4096 || yres > 4096 || line < xres * 2 ||
      uint64_t(mem) < uint64_t(line) * yres) {
    con_printf("osd fb: %ux%u does not fit lines of %u bytes in %u bytes\n", xres, yres, line, mem);
    close_overlays();
    close_fb();
    return nullptr;
  }
  void* m = board::dev_mmap(nullptr, mem, PROT_READ | PROT_WRITE, MAP_SHARED, g.fb, 0);
  if (m == MAP_FAILED) {
    close_overlays();
    close_fb();
    return nullptr;
  }
  g.map = m;
  g.map_len = mem;
  fb_psd.addr = m;
  // 9.
  return psd;
}

void osdfb_close(PSD) {
  close_overlays();
  close_fb();
}

void osdfb_getscreeninfo(PSD psd, GdScreenInfo* info) { winsys::GdScreenInfoOf(psd, info); }

void osdfb_setpalette(PSD, int first, int count, const GdPalEntry* pal) {
  if (!pal || first < 0 || first > 255 || count <= 0) return;
  count = std::min(count, 256 - first);
  for (int k = 0; k < count; ++k) {
    uint8_t rgb[3];
    board::screen::ycbcr_to_rgb(pal[k].r, pal[k].g, pal[k].b, rgb);
    osd_rgb_table[first + k] = osd_rgb_t{rgb[0], rgb[1], rgb[2], 0};
  }
  // The system palette's load makes index 8 the colour key: drawn in it,
  // the video shows through.
  if (first == 0 && count > 8) {
    osd_rgb_table[8] = osd_rgb_t{248, 0, 248, 0};
    uint8_t key[4];
    put_le32(key, 0x00F800F8);
    fb_ioctl(FBIO_COLOUR_KEY, key, sizeof key);
    put_le32(key, 1);
    fb_ioctl(FBIO_COLOUR_KEY_ON, key, sizeof key);
  }
  // Only index 8 lets the video through: another entry whose colour falls on
  // the key in RGB565 (menu palette 0's magenta, 23) is stored one green
  // step off it, else whatever is drawn in it would show the video.
  const uint16_t key = fblin565_rgb(248, 0, 248);
  for (int i = first; i < first + count; ++i) {
    fblin565_pixel[i] = fblin565_rgb(osd_rgb_table[i].r, osd_rgb_table[i].g, osd_rgb_table[i].b);
    if (i != 8 && fblin565_pixel[i] == key) fblin565_pixel[i] = fblin565_rgb(248, 4, 248);
  }
  if (first == 0 && count > 8) fblin565_pixel[8] = key;
  fblin565_changed();
}

void osdfb_drawpixel(PSD, int x, int y, winsys::GdPixel c) {
  if (fb_psd.DrawPixel) fb_psd.DrawPixel(&fb_psd, x, y, c & 0xFF);
}

winsys::GdPixel osdfb_readpixel(PSD, int x, int y) {
  return fb_psd.ReadPixel ? fb_psd.ReadPixel(&fb_psd, x, y) & 0xFF : 0;
}

void osdfb_drawhorzline(PSD, int x1, int x2, int y, winsys::GdPixel c) {
  if (fb_psd.DrawHorzLine) fb_psd.DrawHorzLine(&fb_psd, x1, x2, y, c & 0xFF);
}

void osdfb_drawvertline(PSD, int x, int y1, int y2, winsys::GdPixel c) {
  if (fb_psd.DrawVertLine) fb_psd.DrawVertLine(&fb_psd, x, y1, y2, c & 0xFF);
}

void osdfb_fillrect(PSD, int x1, int y1, int x2, int y2, winsys::GdPixel c) {
  if (fb_psd.FillRect) fb_psd.FillRect(&fb_psd, x1, y1, x2, y2, c & 0xFF);
}

void osdfb_drawarea(PSD, const winsys::GdDrawArea* area) {
  if (fb_psd.DrawArea) fb_psd.DrawArea(&fb_psd, area);
}

void osdfb_hidecursor(PSD) { g.cursor_hidden = true; }

void osdfb_movecursor(int x, int y) {
  g.cursor_hidden = false;
  put_le16(g.cursor + CUR_SET, kCursorSetPosition);
  put_le32(g.cursor + CUR_DX, uint32_t(x));
  put_le32(g.cursor + CUR_DY, uint32_t(y));
  fb_ioctl(FBIO_OSD_CURSOR, g.cursor, kCursorSize);
}

bool osdfb_cursor_hidden() { return g.cursor_hidden; }

PSD GdOpenScreen(PSD psd) {
  if (!psd || !psd->Open || !psd->Open(psd)) return nullptr;
  GdScreenInfo info;
  if (psd->GetScreenInfo) psd->GetScreenInfo(psd, &info);
  info.buttons = GdGetButtonInfo();
  info.modifiers = 0;
  GdGetCursorPos(&info.xpos, &info.ypos);
  if (psd->pixtype == winsys::GD_PF_PALETTE)
    winsys::GdSetPalette(psd, 0, std::min(12, psd->ncolors), osd_system_palette);
  return psd;
}

}  // namespace kiv::menu
