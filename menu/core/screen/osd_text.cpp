// The channels' overlay windows: a title as glyph cells (window 0), the
// time as text in the clock characters (window 1), and clearing both.
#include <algorithm>
#include <cstring>

#include "board/devices.h"
#include "board/fbdev.h"
#include "menu/core/screen/osdfb.h"
#include "protocol/bytes.h"

namespace kiv::menu {

using namespace board::fbdev;
using proto::put_le16;
using proto::put_le32;

namespace {

// The descriptor of the device that shows overlay window i; -1 when the
// map names no device or the device was not set up.
int device_fd(int window) {
  if (window < 0 || window >= kOsdWindows) return -1;
  const int d = osd_win_dev[window];
  return d >= 0 && d < kOsdWindows ? osd_fd[d] : -1;
}

int req(int fd, unsigned long r, void* arg) { return board::dev_ioctl(fd, r, arg, request_size(r)); }

int place(int fd, int x, int y, int cells, int window) {
  uint8_t rec[kPlaceRecordSize] = {};
  put_le16(rec + PLACE_X, uint16_t(x));
  put_le16(rec + PLACE_Y, uint16_t(y));
  put_le16(rec + PLACE_CELLS, uint16_t(cells));
  rec[PLACE_ONE] = 1;
  rec[PLACE_WINDOW] = uint8_t(window);
  return req(fd, OSD_WIN_PLACE, rec);
}

int write_chars(int fd, int window, int first, const uint8_t* chars, int n) {
  uint8_t rec[kTextRecordSize] = {};
  rec[TEXT_WINDOW] = uint8_t(window);
  rec[TEXT_FIRST] = uint8_t(first);
  rec[TEXT_ONE] = 1;
  std::memcpy(rec + TEXT_CHARS, chars, size_t(n));  // n < the field: the 0 after them stays
  return req(fd, OSD_WIN_TEXT, rec);
}

int switch_window(int fd, unsigned long r, int window) {
  uint8_t rec[4];
  put_le32(rec, uint32_t(window));
  return req(fd, r, rec);
}

}  // namespace

namespace {

// The picture a size code places texts in: the upper limits of x and y, the
// lower limit of x, and the divisors that give ten-thousandths; `half_x`
// and `half_y` when the record's places are halved for it.
struct OsdGeometry {
  int xe, xmin, ye, xdiv, ydiv;
  bool half_x, half_y;
};

OsdGeometry osd_geometry(int code, int video_lines) {
  const int h = video_lines == 0 ? 480 : video_lines;
  const bool tall = h > 500;
  if (code == 6) return {696, 16, h, 704, tall ? 576 : 480, false, false};            // the full picture
  if (code == 3) return {696, 16, h >> 1, 704, tall ? 288 : 240, false, true};        // full width, half height
  return {348, 8, h >> 1, 352, tall ? 288 : 240, true, true};                         // half width and height
}

}  // namespace

OsdPlace osd_place(int x, int y, int code, int video_lines, int w) {
  const OsdGeometry g = osd_geometry(code, video_lines);
  if (g.half_x) x >>= 1;
  if (g.half_y) y >>= 1;
  if (x + w > g.xe) x = g.xe - w;
  if (x < g.xmin) x = g.xmin;
  if (y + 16 > g.ye) y = g.ye - 16;
  if (y <= 1) y = 2;
  return OsdPlace{x * 10000 / g.xdiv, y * 10000 / g.ydiv};
}

OsdPlace osd_extent(int code, int video_lines, int w) {
  const OsdGeometry g = osd_geometry(code, video_lines);
  return OsdPlace{w * 10000 / g.xdiv, 16 * 10000 / g.ydiv};
}

int osdfb_osdsetwin(int window, int x, int y, int cells, const uint8_t* glyphs) {
  const int fd = device_fd(window);
  if (fd < 0 || !glyphs || cells < 0) return -1;
  cells = std::min(cells, kOsdMaxChars);
  osd_win_cells[window] = cells;
  // Each cell's glyph at the code 'a' + k.
  uint8_t codes[kOsdMaxChars];
  for (int k = 0; k < cells; ++k) {
    codes[k] = uint8_t('a' + k);
    uint8_t code = codes[k];
    req(fd, OSD_SELECT_CODE, &code);
    uint8_t rec[kGlyphRecordSize] = {};
    rec[GLYPH_CODE] = code;
    for (int r = 0; r < kGlyphRows; ++r) rec[GLYPH_ROWS + size_t(r) * 2 + 1] = glyphs[size_t(k) * 16 + size_t(r)];
    if (req(fd, OSD_GLYPH, rec) != 0) return -1;
  }
  if (place(fd, x, y, cells, 0) != 0) return -1;
  if (write_chars(fd, 0, 0, codes, cells) != 0) return -1;
  return switch_window(fd, OSD_WIN_ON, 0);
}

int osdfb_osdtext(const winsys::osd_text_req_t* r) {
  if (!r || !r->data) return -1;
  int result = 0;
  static const proto::cfg_osd_overlay_t kNone{};
  for (int i = 0; i < kOsdWindows; ++i) {
    if (!(r->mask & (1u << i))) continue;
    const int fd = device_fd(i);
    if (fd < 0) {
      result = -1;
      continue;
    }
    const proto::cfg_osd_overlay_t* recs = osdfb_overlay_records();
    const proto::cfg_osd_overlay_t& e = recs ? recs[i] : kNone;
    const int code = e.pad34[1];  // the picture-size code, byte 35
    if (r->mode == 0) {
      // A title: glyph cells, `length` pixels wide.
      const int cells = std::min<int>(int((r->length + 7) / 8), kOsdMaxChars);
      const OsdPlace p = osd_place(int32_t(e.titleX), int32_t(e.titleY), code, osd_video_lines, cells * 8);
      if (osdfb_osdsetwin(i, p.x, p.y, cells, r->data) != 0) result = -1;
      continue;
    }
    // The time: rewritten every call, placed once after each clear.
    const int n = std::min<int>(int(r->length), kOsdMaxChars);
    OsdPlace p;
    if (!osd_win_shown[i]) p = osd_place(int32_t(e.timeX), int32_t(e.timeY), code, osd_video_lines, n * 8);
    if (write_chars(fd, 1, osd_win_cells[i], r->data, n) != 0) {
      result = -1;
      continue;
    }
    if (!osd_win_shown[i]) {
      if (place(fd, p.x, p.y, n, 1) != 0 || switch_window(fd, OSD_WIN_ON, 1) != 0) {
        result = -1;
        continue;
      }
      osd_win_shown[i] = 1;
    }
  }
  return result;
}

int osdfb_osdclear(PSD, int window) {
  if (window < 0 || window >= kOsdWindows) return -1;
  const int fd = device_fd(window);
  int r = -1;
  if (fd >= 0) {
    switch_window(fd, OSD_WIN_OFF, 1);
    r = switch_window(fd, OSD_WIN_OFF, 0);
  }
  osd_win_cells[window] = 0;
  osd_win_shown[window] = 0;
  return r;
}

}  // namespace kiv::menu
