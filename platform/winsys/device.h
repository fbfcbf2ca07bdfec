// The engine's device layer: the screen-device record and its slots, the
// mouse and keyboard driver tables, fonts and their procedure tables, images,
// and the Gd drawing calls that font classes and screen drivers use.
//
// The screen is a palette device: every pixel value is a palette index (the
// low byte of a colour value). Device slots draw what they are told, already
// clipped by the engine; they never clip against windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::winsys {

struct ScreenDevice;
using PSD = ScreenDevice*;
using GdPixel = uint32_t;  // a palette index in the low byte

// A palette entry as the engine hands it on. On this board's screen the three
// bytes hold Y, Cb and Cr; the screen driver converts them.
struct GdPalEntry {
  uint8_t r = 0, g = 0, b = 0, _ = 0;
};

constexpr int GD_PF_PALETTE = 2;       // pixel type of a palette screen
constexpr int GD_PF_TRUECOLOR565 = 5;  // a framebuffer of RGB565 pixels
constexpr int GD_SEE_THROUGH = 8;      // the palette index the board's screen shows the video through
constexpr int GD_PSF_SCREEN = 1;       // screen-device flags: a screen
constexpr int GD_PSF_MEMORY = 2;       //   memory (a framebuffer below a screen)

// Drawing modes (GdGetMode): copy writes the value; XOR combines it with what
// is stored, without conversion.
constexpr int GD_MODE_COPY = 0, GD_MODE_XOR = 1;

struct GdScreenInfo {
  int rows = 0, cols = 0;
  int xdpcm = 0, ydpcm = 0;
  int planes = 0, bpp = 0;
  int ncolors = 0;
  int fonts = 0;  // built-in fonts
  int buttons = 0, modifiers = 0;
  int pixtype = 0;
  int fbdriver = 0;
  uint32_t rmask = 0, gmask = 0, bmask = 0;
  int xpos = 0, ypos = 0;  // pointer
  int portrait = 0;
};

// The screen information a palette screen's driver gives from its record:
// rows and columns (the virtual size), dots per centimetre (width / 24,
// height / 18), planes, depth, colours, 4 built-in fonts, the pixel type,
// not a mapped framebuffer, masks 0xFF. Buttons, modifiers, the pointer and
// the portrait mode are left as they are.
void GdScreenInfoOf(const ScreenDevice* psd, GdScreenInfo* info);

// One block of palette-index pixels for DrawArea: `w` x `h` values taken
// from pixels[(srcy + j) * pitch + srcx + i] go to (dstx + i, dsty + j);
// source values equal to `transparent` (-1: none) are left undrawn.
struct GdDrawArea {
  int dstx = 0, dsty = 0, w = 0, h = 0;
  const uint8_t* pixels = nullptr;
  int pitch = 0;
  int srcx = 0, srcy = 0;
  int transparent = -1;
};

// The text request of the overlay route (built by GdOsdDrawText).
struct osd_text_req_t {
  uint32_t mask = 0;    // bit i: overlay window i, 0-7
  uint32_t mode = 0;    // 0 glyph cells (a title), else text (the time)
  uint32_t length = 0;  // text: characters; glyph cells: width in pixels
  uint32_t height = 0;  // font height
  uint32_t zero1 = 0, zero2 = 0;
  uint32_t length2 = 0;
  const uint8_t* data = nullptr;
  uint8_t bg_index = 0;
  uint32_t use_bg = 0;
};

struct GdFont;
using PMWFONT = GdFont*;

// The screen-device record. Field and slot order as the screen drivers of
// this board know it: the usual record with six slots added after
// `builtin_fonts`.
struct ScreenDevice {
  int xres = 0, yres = 0;
  int xvirtres = 0, yvirtres = 0;
  int planes = 0, bpp = 0;
  int linelen = 0;  // pixels
  int size = 0;     // bytes
  int ncolors = 0;
  int pixtype = 0;
  int flags = 0;
  void* addr = nullptr;

  PSD (*Open)(PSD psd) = nullptr;  // psd, or null on failure
  void (*Close)(PSD psd) = nullptr;
  void (*GetScreenInfo)(PSD psd, GdScreenInfo* info) = nullptr;
  void (*SetPalette)(PSD psd, int first, int count, const GdPalEntry* pal) = nullptr;
  // Drawing slots honour GdGetMode(). Coordinates are inclusive.
  void (*DrawPixel)(PSD psd, int x, int y, GdPixel c) = nullptr;
  GdPixel (*ReadPixel)(PSD psd, int x, int y) = nullptr;
  void (*DrawHorzLine)(PSD psd, int x1, int x2, int y, GdPixel c) = nullptr;
  void (*DrawVertLine)(PSD psd, int x, int y1, int y2, GdPixel c) = nullptr;
  void (*FillRect)(PSD psd, int x1, int y1, int x2, int y2, GdPixel c) = nullptr;
  GdFont* builtin_fonts = nullptr;  // an array of GdScreenInfo::fonts entries
  // The six added slots.
  void (*HideCursor)(PSD psd) = nullptr;
  void (*MoveCursor)(int x, int y) = nullptr;
  void (*SpareHook1)() = nullptr;
  void (*SpareHook2)() = nullptr;
  int (*OsdDrawText)(const osd_text_req_t* req) = nullptr;
  int (*OsdClear)(PSD psd, int window) = nullptr;
  // The usual tail.
  void (*Blit)(PSD dst) = nullptr;
  void (*PreSelect)(PSD psd) = nullptr;
  void (*DrawArea)(PSD psd, const GdDrawArea* area) = nullptr;
  int (*SetIOPermissions)(PSD psd) = nullptr;
  PSD (*AllocateMemGC)(PSD psd) = nullptr;
  int (*MapMemGC)(PSD mempsd) = nullptr;
  void (*FreeMemGC)(PSD mempsd) = nullptr;
  void (*StretchBlit)(PSD dst) = nullptr;
  void (*SetPortrait)(PSD psd, int portrait) = nullptr;
  int portrait = 0;
  void* orgsubdriver = nullptr;
  void (*StretchBlitEx)(PSD dst) = nullptr;
  void* driver_data = nullptr;  // the driver's own state
};

// The mouse driver table (mousedev). Read returns 1 with relative motion,
// 2 or 3 with an absolute position, 0 when nothing came, -1 on an error.
// Buttons: 4 left, 2 middle, 1 right.
constexpr int GD_BUTTON_L = 4, GD_BUTTON_M = 2, GD_BUTTON_R = 1;
struct MouseDevice {
  int (*Open)(MouseDevice* dev) = nullptr;  // a descriptor to watch, -1 failure, -2 no mouse
  void (*Close)() = nullptr;
  int (*GetButtonInfo)() = nullptr;
  void (*GetDefaultAccel)(int* scale, int* threshold) = nullptr;
  int (*Read)(int* dx, int* dy, int* dz, int* buttons) = nullptr;
  int (*Poll)() = nullptr;
};

// The keyboard driver table (kbddev). Read returns 1 for a key pressed, 2 for
// a key released, 0 when nothing came, -1 on an error.
struct KbdDevice {
  int (*Open)(KbdDevice* dev) = nullptr;  // a descriptor to watch, -1 failure, -2 no keyboard
  int (*Close)() = nullptr;
  void (*GetModifierInfo)(int* modifiers, int* current) = nullptr;
  int (*Read)(int* key, int* modifiers, int* scancode) = nullptr;
  int (*Poll)() = nullptr;
};

// ---- Fonts --------------------------------------------------------------------

// Draw flags the engine hands to DrawText.
constexpr int GD_TF_OVERLAY = 0x2000;  // the text goes to the channels' overlay windows
constexpr int GD_ATTR_UNDERLINE = 4;

struct GdFontInfo {
  int maxwidth = 0, height = 0, baseline = 0, descent = 0, maxascent = 0, maxdescent = 0, linespacing = 0;
  int firstchar = 0, lastchar = 0;
  int fixed = 0;
  uint8_t widths[256] = {};
};

// A font class's procedure table.
struct GdFontProcs {
  int encoding = 0;  // 0: single-byte strings
  bool (*GetFontInfo)(GdFont* font, GdFontInfo* info) = nullptr;
  void (*GetTextSize)(GdFont* font, const void* text, int count, int flags, int* width, int* height,
                      int* baseline) = nullptr;
  void (*GetTextBits)() = nullptr;
  void (*DestroyFont)(GdFont* font) = nullptr;
  void (*DrawText)(GdFont* font, PSD psd, int x, int y, const void* text, int count, int flags) = nullptr;
  void (*SetFontSize)() = nullptr;
  void (*SetFontRotation)() = nullptr;
  void (*SetFontAttr)() = nullptr;
};

// The common head of every font; a class's font record begins with it.
// `name` is the face (the built-in fonts' and a class's, as the class
// chooses); `height` is set for the built-in fonts only.
struct GdFont {
  const GdFontProcs* fontprocs = nullptr;  // none: measures 0, draws nothing
  int fontsize = 0;
  int fontrotation = 0;
  int fontattr = 0;
  const char* name = nullptr;
  int height = 0;
};

// The four glyphless built-in fonts, all named "System", that the in-memory
// screen offers (a board's screen driver has its own).
extern GdFont gd_builtin_system_fonts[4];

// A font class's create function: the font for this face, or none when the
// face is not the class's or its files cannot be read.
using GdFontCreate = GdFont* (*)(const char* face, int height, int attr);
// Appends a class to the chain GdCreateFont tries, in the order of the
// calls. `font_class` 0: tried only for logical fonts of class 0; n: tried
// for class 0 and class n. 0, or -1 when the chain is full.
int GdRegisterFontClass(int font_class, GdFontCreate create);
void GdClearFontClasses();
// A font by face and height, or from a logical font (then name and height are
// not used); none when no class takes the face.
struct LOGFONT;
GdFont* GdCreateFont(PSD psd, const char* name, int height, const LOGFONT* logfont);
void GdDestroyFont(GdFont* font);
// Text size in a font; all 0 for a font without procs.
void GdGetTextSize(GdFont* font, const void* text, int count, int flags, int* width, int* height, int* baseline);
bool GdGetFontInfo(GdFont* font, GdFontInfo* info);

// ---- Drawing state and calls for font classes and drivers ---------------------

// The state of the drawing under way (set by the engine from the device
// context before it calls a font's DrawText).
GdPixel GdGetForeground();
GdPixel GdGetBackground();
bool GdGetUseBackground();
int GdGetMode();
// Sets the drawing mode (GD_MODE_COPY or GD_MODE_XOR); the old one.
int GdSetMode(int mode);

// Palette-index pixels (`pitch` bytes a row) at (x, y), clipped to the
// drawing under way; pixels of the background index are left undrawn unless
// the background is in use.
void GdArea(PSD psd, int x, int y, int w, int h, const uint8_t* pixels, int pitch);
// A rectangle (x, y, w, h) in the foreground, clipped to the drawing under way.
void GdFillRect(PSD psd, int x, int y, int w, int h);

// Loads palette entries into the screen and into the engine's copy.
void GdSetPalette(PSD psd, int first, int count, const GdPalEntry* pal);
// The engine's copy (256 entries).
const GdPalEntry* GdGetPalette();

// The overlay route: builds the request with the current background and
// hands it to the screen's OsdDrawText slot; -1 without one.
int GdOsdDrawText(PSD psd, int mask, int mode, int length, int height, const void* data);
int GdOsdClear(PSD psd, int window);

// ---- Images ---------------------------------------------------------------------

// The engine's image header. Its stored form is 44 bytes, eleven u32
// (little-endian) in this order: width, height, planes, bpp, pitch,
// bytes per pixel, compression, palette size, transparent colour, palette,
// bits; in the stored form the last word is the offset of the bits counted
// from the end of the header.
constexpr uint32_t GD_IMAGE_UPSIDEDOWN = 0x01;  // compression: rows stored bottom-up
constexpr size_t GD_IMAGE_HEADER_BYTES = 44;
struct GdImage {
  uint32_t width = 0, height = 0, planes = 1, bpp = 8, pitch = 0, bytesperpixel = 1, compression = 0;
  uint32_t palsize = 0;
  int32_t transcolor = -1;              // a pixel value left undrawn; -1 none
  const GdPalEntry* palette = nullptr;  // RGB entries; none: pixel values are palette indices
  const uint8_t* imagebits = nullptr;
};
// Reads a stored image: the header and, when `with_palette`, a palette of
// `palette size` entries (4 bytes each) right after it. Fails (-1) unless the
// picture is 8 bits a pixel and every row lies within the bytes. The image
// points into `bytes`.
int GdImageFromBytes(const uint8_t* bytes, size_t n, bool with_palette, GdImage* out);

// ---- Colour -------------------------------------------------------------------

// The board's YCbCr-to-RGB conversion (BT.601 in fixed point), as its screen
// driver converts the palettes it is given.
void gd_ycbcr_to_rgb(int y, int cb, int cr, uint8_t rgb[3]);

}  // namespace kiv::winsys
