// The menu program's screen devices: the framebuffer "/dev/fb%d" and the
// eight channel text overlays "/dev/fosd%d1". Request numbers and the byte
// layouts of their records, as the 32-bit board passes them (little-endian;
// user addresses in records are handles, board/devices.h).
//
// The size of every record is the one its request number carries in bits
// 16-29; the models refuse any other size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kiv::board::fbdev {

constexpr size_t request_size(unsigned long req) { return size_t((req >> 16) & 0x3FFF); }

// ---- "/dev/fb%d" ----------------------------------------------------------------

// The number of the menu's framebuffer: a native s32 (the board's boot
// writes 1).
constexpr const char* kFbNumberPath = "/tmp/fb_num";

constexpr unsigned long FBIOGET_VSCREENINFO = 0x4600;     // no size in the number: kVarInfoSize
constexpr unsigned long FBIOGET_FSCREENINFO = 0x4602;     // kFixInfoSize
constexpr unsigned long FBIO_OSD_CURSOR = 0xC0486610;     // the 72-byte cursor record
constexpr unsigned long FBIO_COLOUR_KEY = 0xC0046619;     // u32 0x00RRGGBB
constexpr unsigned long FBIO_COLOUR_KEY_ON = 0xC004661A;  // u32 1 on, 0 off

// The variable screen information (struct fb_var_screeninfo): 40 u32.
constexpr size_t kVarInfoSize = 160;
constexpr size_t VAR_XRES = 0, VAR_YRES = 4, VAR_XRES_VIRTUAL = 8, VAR_YRES_VIRTUAL = 12, VAR_BPP = 24;
constexpr size_t VAR_RED = 32, VAR_GREEN = 44, VAR_BLUE = 56;  // each: offset, length, msb_right

// The fixed screen information (struct fb_fix_screeninfo on a 32-bit board).
constexpr size_t kFixInfoSize = 68;
constexpr size_t FIX_ID = 0;           // char[16]
constexpr size_t FIX_SMEM_START = 16;  // u32
constexpr size_t FIX_SMEM_LEN = 20;    // u32, the memory's length in bytes
constexpr size_t FIX_TYPE = 24, FIX_VISUAL = 32;
constexpr size_t FIX_LINE_LENGTH = 44;  // u32, bytes a line
constexpr uint32_t kVisualTrueColour = 2;

// The cursor record (struct fb_cursor on a 32-bit board): 72 bytes.
constexpr size_t kCursorSize = 72;
constexpr size_t CUR_SET = 0;                             // u16: 0xFF everything, 2 the position only
constexpr size_t CUR_ENABLE = 2;                          // u16
constexpr size_t CUR_ROP = 4;                             // u16
constexpr size_t CUR_MASK = 8;                            // handle: the mask, one bit a pixel
constexpr size_t CUR_HOT_X = 12, CUR_HOT_Y = 14;          // u16
constexpr size_t CUR_DX = 16, CUR_DY = 20;                // u32: the position
constexpr size_t CUR_WIDTH = 24, CUR_HEIGHT = 28;         // u32
constexpr size_t CUR_FG = 32, CUR_BG = 36;                // u32
constexpr size_t CUR_DEPTH = 40;                          // u8, then 3 bytes
constexpr size_t CUR_DATA = 44;                           // handle: the image, rows of `depth` bits a pixel
constexpr size_t CUR_CMAP_START = 48, CUR_CMAP_LEN = 52;  // u32
constexpr size_t CUR_CMAP_RED = 56, CUR_CMAP_GREEN = 60, CUR_CMAP_BLUE = 64;  // handles: u16 arrays of `len`
constexpr size_t CUR_CMAP_TRANSP = 68;                                        // handle or 0
constexpr uint16_t kCursorSetAll = 0xFF;
constexpr uint16_t kCursorSetPosition = 2;
constexpr int kCursorMaxSide = 64;

// ---- "/dev/fosd%d1" --------------------------------------------------------------

constexpr int kOverlayDevices = 8;
constexpr unsigned long OSD_SELECT_CODE = 0x40016609;  // u8 character code
constexpr unsigned long OSD_ENABLE = 0x8004660C;       // s32
constexpr unsigned long OSD_GLYPH = 0x40286606;        // kGlyphRecordSize
constexpr unsigned long OSD_WIN_SETUP = 0x40086604;    // 8 bytes: 8, 18, 0, 0, window, 0, 0, 0
constexpr unsigned long OSD_COLOUR = 0x40046608;       // 4 bytes: entry, Y, Cb, Cr
constexpr unsigned long OSD_WIN_PLACE = 0x400C6603;    // kPlaceRecordSize
constexpr unsigned long OSD_WIN_TEXT = 0x40846607;     // kTextRecordSize
constexpr unsigned long OSD_WIN_ON = 0x40046601;       // s32 window
constexpr unsigned long OSD_WIN_OFF = 0x40046602;      // s32 window

// One 8 x 16 glyph: u8 code, 3 bytes 0, 16 u16 rows (the row's 8 pixels in
// the high byte: bytes 5, 7, ... 35), 4 bytes 0.
constexpr size_t kGlyphRecordSize = 40;
constexpr size_t GLYPH_CODE = 0, GLYPH_ROWS = 4;
// Placing a window: u16 x, u16 y (ten-thousandths of the picture's width
// and height), u16 cells, u8 1, u8 0, u8 window, 3 bytes 0.
constexpr size_t kPlaceRecordSize = 12;
constexpr size_t PLACE_X = 0, PLACE_Y = 2, PLACE_CELLS = 4, PLACE_ONE = 6, PLACE_WINDOW = 8;
// A window's characters: u8 window, u8 first cell, u8 0, u8 1, then the
// characters ending with a 0 byte in a 128-byte field.
constexpr size_t kTextRecordSize = 132;
constexpr size_t TEXT_WINDOW = 0, TEXT_FIRST = 1, TEXT_ONE = 3, TEXT_CHARS = 4;
constexpr size_t kTextField = 128;
constexpr size_t kWinSetupSize = 8;
constexpr size_t SETUP_WINDOW = 4;

constexpr int kOverlayWindows = 2;  // 0 the title, 1 the time
constexpr int kOverlayColours = 4;
constexpr size_t kOverlayCells = 256;  // the device's character cells
constexpr int kGlyphRows = 16;

}  // namespace kiv::board::fbdev
