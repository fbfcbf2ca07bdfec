// The screen driver against the board's framebuffer and overlay models in
// the test's process: opening (the framebuffer's number, the mapping's
// checks, the overlays' set-up and its failures), the palette and the
// colour key, drawing into the mapped file, the cursor, and the overlay
// texts with their placement.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/console.h"
#include "base/temp_root.h"
#include "board/fbdev.h"
#include "board/screen_devices.h"
#include "menu/core/screen/fblin565.h"
#include "menu/core/screen/osdfb.h"
#include "protocol/bytes.h"
#include "winsys/winsys.h"

using namespace kiv;
using namespace kiv::menu;
using namespace kiv::board::fbdev;
using kiv::board::DevRequest;
using kiv::proto::get_le16;
using kiv::proto::get_le32;

namespace {

constexpr int kW = 320, kH = 240;

std::string file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    board::screen::DisplayFile d;
    d.w = kW;
    d.h = kH;
    ASSERT_EQ(board::screen::write_display_file(d), 0);
    font_ = file_bytes(std::string(KIV_FONTS_DIR) + "/asc16");
    ASSERT_EQ(font_.size(), 2048u);
    root_.write("/fonts/asc16", font_);
    dev_ = board::screen_devices_add();
    for (osd_rgb_t& e : osd_rgb_table) e = osd_rgb_t{};
    osd_video_lines = 0;
    osdfb_set_overlay_records(records_);
    con_set_sink([this](std::string_view s) { console_ += s; });
  }
  void TearDown() override {
    osdfb_close(&scrdev);
    for (int i = 0; i < kOsdWindows; ++i) osd_win_dev[i] = i;
    osdfb_set_overlay_records(nullptr);
    board::fault_clear();
    board::screen_devices_remove();
    con_reset_sink();
  }
  void open() {
    ASSERT_EQ(osdfb_open(&scrdev), &scrdev) << console_;
    for (auto& o : dev_.osd) o->clear_log();
    dev_.fb->clear_log();
  }
  // The framebuffer's pixel as the file holds it (`held`: the file read before).
  uint16_t pixel(int x, int y, const std::string* held = nullptr) {
    const std::string fb = held ? *held : root_.read("/dev/fb1");
    const size_t at = (size_t(y) * kW + size_t(x)) * 2;
    return at + 1 < fb.size() ? uint16_t(uint8_t(fb[at]) | uint8_t(fb[at + 1]) << 8) : 0xDEAD;
  }
  std::vector<unsigned long> reqs(int dev) {
    std::vector<unsigned long> out;
    for (const DevRequest& r : dev_.osd[dev]->requests()) out.push_back(r.req);
    return out;
  }
  // A time (mode 1) or a title (mode 0) for the windows of `mask`.
  int text(uint32_t mask, uint32_t mode, const std::string& s) {
    winsys::osd_text_req_t r;
    r.mask = mask;
    r.mode = mode;
    r.length = uint32_t(s.size());
    r.data = reinterpret_cast<const uint8_t*>(s.data());
    return osdfb_osdtext(&r);
  }
  void set_record(int ch, int tx, int ty, int x, int y, int code) {
    records_[ch].timeX = uint32_t(tx);
    records_[ch].timeY = uint32_t(ty);
    records_[ch].titleX = uint32_t(x);
    records_[ch].titleY = uint32_t(y);
    records_[ch].pad34[1] = uint8_t(code);
  }

  TempRoot root_;
  std::string font_;
  board::ScreenDevices dev_;
  proto::cfg_osd_overlay_t records_[8];
  std::string console_;
};

// The place request's (x, y, cells, window).
std::vector<int> place_of(const DevRequest& r) {
  return {get_le16(r.arg.data() + PLACE_X), get_le16(r.arg.data() + PLACE_Y), get_le16(r.arg.data() + PLACE_CELLS),
          r.arg[PLACE_WINDOW]};
}

}  // namespace

TEST_F(ScreenTest, PaletteConvertsYCbCrAndOnlyTheSystemLoadMakesIndex8TheKey) {
  // The conversion, through the open driver's table and stored pixels.
  open();
  const struct {
    uint8_t y, cb, cr;
    uint8_t r, g, b;
  } colours[] = {{235, 128, 128, 254, 254, 254}, {16, 128, 128, 0, 0, 0}, {81, 90, 240, 253, 0, 0}};
  for (const auto& c : colours) {
    const winsys::GdPalEntry e{c.y, c.cb, c.cr, 0};
    osdfb_setpalette(&scrdev, 20, 1, &e);
    EXPECT_EQ((std::vector<int>{osd_rgb_table[20].r, osd_rgb_table[20].g, osd_rgb_table[20].b}),
              (std::vector<int>{c.r, c.g, c.b}))
        << int(c.y) << "," << int(c.cb) << "," << int(c.cr);
  }
  // Index 8 becomes the key, and the framebuffer is told, only on a load
  // from 0 of 9 or more entries.
  const struct {
    int first, count;
    bool key;
  } loads[] = {{0, 12, true}, {0, 9, true}, {0, 8, false}, {1, 11, false}, {12, 244, false}};
  std::vector<winsys::GdPalEntry> pal(256, winsys::GdPalEntry{16, 128, 128, 0});
  for (const auto& l : loads) {
    osd_rgb_table[8] = osd_rgb_t{1, 2, 3, 0};
    dev_.fb->clear_log();
    osdfb_setpalette(&scrdev, l.first, l.count, pal.data());
    const bool keyed = osd_rgb_table[8].r == 248 && osd_rgb_table[8].g == 0 && osd_rgb_table[8].b == 248;
    EXPECT_EQ(keyed, l.key) << l.first << "+" << l.count;
    const auto log = dev_.fb->requests();
    if (l.key) {
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0].req, FBIO_COLOUR_KEY);
      EXPECT_EQ(get_le32(log[0].arg.data()), 0x00F800F8u);
      EXPECT_EQ(log[1].req, FBIO_COLOUR_KEY_ON);
      EXPECT_EQ(get_le32(log[1].arg.data()), 1u);
      osdfb_fillrect(&scrdev, 0, 0, 0, 0, 8);
      EXPECT_EQ(pixel(0, 0), 0xF81F);
    } else {
      EXPECT_TRUE(log.empty());
    }
  }
  EXPECT_TRUE(dev_.fb->state().key_on);
  // Menu palette 0 holds magenta (255, 0, 255) at 23, in studio
  // YCbCr (106, 202, 222): the key's colour in RGB565. Any entry of that
  // colour is stored off the key, so that only index 8 lets the video
  // through.
  std::vector<winsys::GdPalEntry> magenta(244, winsys::GdPalEntry{106, 202, 222, 0});
  osdfb_setpalette(&scrdev, 0, 12, pal.data());
  osdfb_setpalette(&scrdev, 12, 244, magenta.data());
  EXPECT_EQ(fblin565_rgb(osd_rgb_table[213].r, osd_rgb_table[213].g, osd_rgb_table[213].b), 0xF81F);
  for (int i = 0; i < 256; ++i) {
    osdfb_fillrect(&scrdev, 0, 0, 0, 0, winsys::GdPixel(i));
    EXPECT_EQ(pixel(0, 0) == 0xF81F, i == 8) << i;
  }
}

TEST_F(ScreenTest, TheFramebufferNumberComesFromFbNumWithFb1ByDefault) {
  // A second framebuffer the number may name.
  auto fb0 = std::make_shared<board::FbModel>();
  board::add_device("/dev/fb0", fb0);
  const struct {
    const char* what;
    std::string file;  // empty: no file
    bool fb0;
  } cases[] = {{"missing", "", false},
               {"short", std::string("\x00\x00", 2), false},
               {"-1", std::string("\xFF\xFF\xFF\xFF", 4), false},
               {"0", std::string("\x00\x00\x00\x00", 4), true}};
  for (const auto& c : cases) {
    ::unlink(root_path(kFbNumberPath).c_str());
    if (!c.file.empty()) root_.write(kFbNumberPath, c.file);
    fb0->clear_log();
    dev_.fb->clear_log();
    console_.clear();
    ASSERT_EQ(osdfb_open(&scrdev), &scrdev) << c.what;
    EXPECT_EQ(fb0->requests().empty(), !c.fb0) << c.what;
    EXPECT_EQ(dev_.fb->requests().empty(), c.fb0) << c.what;
    EXPECT_NE(console_.find(c.fb0 ? "osd fb number 0\n" : "osd fb number 1\n"), std::string::npos) << console_;
    osdfb_close(&scrdev);
  }
  board::remove_device("/dev/fb0");
}

TEST_F(ScreenTest, TheScreensSizeIsTheRecordersOutputElseTheTestSetting) {
  // Without the recorder's display state: the test setting, else no screen.
  ::unlink(root_path(board::screen::kDisplayState).c_str());
  ::setenv("KIV_BOARD_FB_SIZE", "200x100", 1);
  ASSERT_EQ(osdfb_open(&scrdev), &scrdev);
  EXPECT_EQ((std::vector<int>{scrdev.xres, scrdev.yres}), (std::vector<int>{200, 100}));
  EXPECT_EQ(root_.read("/dev/fb1").size(), 200u * 100 * 2);
  osdfb_close(&scrdev);
  ::unsetenv("KIV_BOARD_FB_SIZE");
  EXPECT_EQ(osdfb_open(&scrdev), nullptr);
  // The recorder's output; a file of another size is made anew.
  board::screen::DisplayFile d;
  d.w = 720;
  d.h = 576;
  ASSERT_EQ(board::screen::write_display_file(d), 0);
  ASSERT_EQ(osdfb_open(&scrdev), &scrdev);
  EXPECT_EQ((std::vector<int>{scrdev.xres, scrdev.yres}), (std::vector<int>{720, 576}));
  EXPECT_EQ(root_.read("/dev/fb1").size(), 720u * 576 * 2);
}

TEST_F(ScreenTest, OpenGivesAPaletteScreenOverTheMappedRgb565Framebuffer) {
  open();
  EXPECT_EQ((std::vector<int>{scrdev.xres, scrdev.yres, scrdev.xvirtres, scrdev.yvirtres, scrdev.planes, scrdev.bpp,
                              scrdev.ncolors, scrdev.pixtype, scrdev.flags}),
            (std::vector<int>{kW, kH, kW, kH, 1, 8, 256, 2, 1}));
  EXPECT_EQ(scrdev.addr, nullptr);
  EXPECT_EQ((std::vector<int>{fb_psd.linelen, fb_psd.bpp, fb_psd.ncolors, fb_psd.pixtype, fb_psd.flags, fb_psd.size}),
            (std::vector<int>{kW, 16, 65536, 5, 2, kW * kH * 2}));
  winsys::GdScreenInfo info;
  info.buttons = 77;
  osdfb_getscreeninfo(&scrdev, &info);
  EXPECT_EQ((std::vector<int>{info.rows, info.cols, info.xdpcm, info.ydpcm, info.fonts, info.pixtype, info.buttons}),
            (std::vector<int>{kH, kW, kW / 24, kH / 18, 4, 2, 77}));
  // The arrow cursor is defined at (0, 0) with its three colours.
  const board::screen::FbState st = dev_.fb->state();
  ASSERT_TRUE(st.cursor_defined);
  EXPECT_EQ((std::vector<int>{st.enable, st.x, st.y, st.w, st.h, st.depth, st.ncolours}),
            (std::vector<int>{1, 0, 0, 12, 16, 2, 3}));
  std::string row0, row6;
  for (int i = 0; i < 12; ++i) row0 += char('0' + st.image[size_t(i)]);
  for (int i = 0; i < 12; ++i) row6 += char('0' + st.image[6 * 12 + size_t(i)]);
  EXPECT_EQ(row0, "222222222000");
  EXPECT_EQ(row6, "212211111200");
  EXPECT_EQ((std::vector<int>{st.colours[0][0], st.colours[1][0], st.colours[2][0]}), (std::vector<int>{255, 0, 64}));
  // Drawing: palette indices become RGB565 in the mapped file; XOR combines
  // the index with the stored value; reading gives the low 8 bits.
  const winsys::GdPalEntry white{235, 128, 128, 0};
  osdfb_setpalette(&scrdev, 5, 1, &white);
  osdfb_fillrect(&scrdev, 10, 20, 19, 29, 0x105);  // the value is masked to 8 bits
  EXPECT_EQ(pixel(10, 20), 0xFFFF);
  EXPECT_EQ(pixel(19, 29), 0xFFFF);
  EXPECT_EQ(pixel(20, 29), 0x0000);
  EXPECT_EQ(osdfb_readpixel(&scrdev, 15, 25), 0xFFu);
  winsys::GdSetMode(winsys::GD_MODE_XOR);
  osdfb_drawpixel(&scrdev, 10, 20, 0x0F);
  winsys::GdSetMode(winsys::GD_MODE_COPY);
  EXPECT_EQ(pixel(10, 20), 0xFFF0);
  // An area with a transparent value; and nothing beyond the screen.
  const uint8_t src[2 * 4] = {5, 9, 5, 9, 9, 5, 9, 5};
  winsys::GdDrawArea a;
  a.dstx = kW - 2;
  a.dsty = 0;
  a.w = 4;
  a.h = 2;
  a.pixels = src;
  a.pitch = 4;
  a.transparent = 9;
  osdfb_drawarea(&scrdev, &a);
  EXPECT_EQ(pixel(kW - 2, 0), 0xFFFF);
  EXPECT_EQ(pixel(kW - 1, 0), 0x0000);
  EXPECT_EQ(pixel(kW - 1, 1), 0xFFFF);
  EXPECT_EQ(pixel(0, 1), 0x0000);  // the next line's start is untouched
  osdfb_fillrect(&scrdev, -50, kH - 1, kW + 50, kH + 50, 5);
  EXPECT_EQ(root_.read("/dev/fb1").size(), size_t(kW) * kH * 2);
  EXPECT_EQ(pixel(kW - 1, kH - 1), 0xFFFF);
  // The cursor: HideCursor sends nothing; MoveCursor sends the position.
  dev_.fb->clear_log();
  osdfb_hidecursor(&scrdev);
  EXPECT_TRUE(osdfb_cursor_hidden());
  EXPECT_TRUE(dev_.fb->requests().empty());
  osdfb_movecursor(100, 50);
  EXPECT_FALSE(osdfb_cursor_hidden());
  ASSERT_EQ(dev_.fb->requests().size(), 1u);
  EXPECT_EQ(get_le16(dev_.fb->requests()[0].arg.data() + CUR_SET), kCursorSetPosition);
  EXPECT_EQ((std::vector<int>{dev_.fb->state().x, dev_.fb->state().y}), (std::vector<int>{100, 50}));
}

TEST_F(ScreenTest, AnAreaIsEveryIndexThroughThePaletteWhateverItsWidthAndPlace) {
  open();
  std::vector<winsys::GdPalEntry> pal(256);
  for (int i = 0; i < 256; ++i)
    pal[size_t(i)] = winsys::GdPalEntry{uint8_t(16 + i * 219 / 255), uint8_t(i), uint8_t(255 - i), 0};
  std::vector<uint8_t> src(65 * 3);
  for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 97 + 13);
  // Widths and places around the 16 and 2 pixels the loops take at once;
  // a palette change between two drawings.
  const struct {
    int x, w, first;
  } cases[] = {{0, 64, 0}, {3, 37, 0}, {1, 1, 0}, {kW - 21, 40, 0}, {5, 18, 128}, {2, 33, 128}};
  for (const auto& c : cases) {
    osdfb_setpalette(&scrdev, c.first, 256 - c.first, pal.data());
    winsys::GdDrawArea a;
    a.dstx = c.x;
    a.dsty = 7;
    a.w = c.w;
    a.h = 3;
    a.pixels = src.data();
    a.pitch = 65;
    a.srcx = 1;
    osdfb_drawarea(&scrdev, &a);
    const std::string fb = root_.read("/dev/fb1");
    for (int j = 0; j < 3; ++j)
      for (int i = 0; i < c.w && c.x + i < kW; ++i) {
        const osd_rgb_t& e = osd_rgb_table[src[size_t(j) * 65 + 1 + size_t(i)]];
        const uint16_t want = uint16_t(((e.r & 0xF8) << 8) | ((e.g & 0xFC) << 3) | (e.b >> 3));
        ASSERT_EQ(pixel(c.x + i, 7 + j, &fb), want) << "x " << c.x << " w " << c.w << " at " << i << "," << j;
      }
  }
}

TEST_F(ScreenTest, EveryOverlayDeviceGetsTheClockCharactersAndItsWindows) {
  ASSERT_EQ(osdfb_open(&scrdev), &scrdev);
  for (int n = 0; n < 8; ++n) {
    EXPECT_GE(osd_fd[n], 0);
    const auto log = dev_.osd[n]->requests();
    // Every character the clock formats write into the pictures: the
    // separators '.' and '/' of the date formats too.
    const std::string clock = " -0123456789:APM./";
    const size_t k = clock.size();
    ASSERT_EQ(log.size(), 2u + k + 2u + 2u) << n;
    EXPECT_EQ(log[0].req, OSD_SELECT_CODE);
    EXPECT_EQ(log[0].arg[0], 0);
    EXPECT_EQ(log[1].req, OSD_ENABLE);
    for (size_t i = 0; i < k; ++i) {
      const DevRequest& g = log[2 + i];
      ASSERT_EQ(g.req, OSD_GLYPH);
      EXPECT_EQ(g.arg[0], uint8_t(clock[i]));
      for (int r = 0; r < 16; ++r) {
        EXPECT_EQ(g.arg[5 + size_t(r) * 2], uint8_t(font_[size_t(uint8_t(clock[i])) * 16 + size_t(r)]));
        EXPECT_EQ(g.arg[4 + size_t(r) * 2], 0);
      }
    }
    EXPECT_EQ(log[2 + k].arg, (std::vector<uint8_t>{8, 18, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(log[3 + k].arg, (std::vector<uint8_t>{8, 18, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(log[4 + k].arg, (std::vector<uint8_t>{0, 224, 128, 128}));
    EXPECT_EQ(log[5 + k].arg, (std::vector<uint8_t>{1, 16, 128, 128}));
    EXPECT_EQ(dev_.osd[n]->state().loaded.count(), k);
  }
}

TEST_F(ScreenTest, WithoutTheCharacterFileTheScreenOpensAndTheOverlaysGetNothing) {
  ::unlink(root_path("fonts/asc16").c_str());
  ASSERT_EQ(osdfb_open(&scrdev), &scrdev);
  for (int n = 0; n < 8; ++n) {
    EXPECT_EQ(osd_fd[n], -1);
    EXPECT_TRUE(dev_.osd[n]->requests().empty()) << n;
  }
  EXPECT_EQ(text(0xFF, 1, "12:00:00"), -1);
  EXPECT_EQ(osdfb_osdclear(&scrdev, 3), -1);
  for (int n = 0; n < 8; ++n) EXPECT_TRUE(dev_.osd[n]->requests().empty()) << n;
}

TEST_F(ScreenTest, ARefusedSetUpRequestStopsTheLaterDevices) {
  board::fault_inject_request("/dev/fosd31", OSD_WIN_SETUP, EIO);
  ASSERT_EQ(osdfb_open(&scrdev), &scrdev);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(osd_fd[n] >= 0, n < 3) << n;
  EXPECT_EQ(reqs(3).size(), 2u + 18u);  // up to the refused request (the 18 clock characters)
  for (int n = 4; n < 8; ++n) EXPECT_TRUE(dev_.osd[n]->requests().empty()) << n;
  // The devices not set up get nothing afterwards; the others do.
  for (auto& o : dev_.osd) o->clear_log();
  EXPECT_EQ(text(0xFF, 1, "12:00:00"), -1);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(reqs(n).empty(), n >= 3) << n;
}

TEST_F(ScreenTest, TheMappingIsUsedOnlyWhenItHoldsTheVisibleScreen) {
  // A framebuffer that reports what the case says.
  struct OddFb : board::Device {
    uint32_t line = 0, mem = 0;
    bool fail_fix = false;
    int open(int) override { return board::make_event_fd(); }
    int ioctl(int, unsigned long req, void* arg, size_t size) override {
      auto* p = static_cast<uint8_t*>(arg);
      std::memset(p, 0, size);
      if (req == FBIOGET_FSCREENINFO) {
        if (fail_fix) {
          errno = EIO;
          return -1;
        }
        proto::put_le32(p + FIX_LINE_LENGTH, line);
        proto::put_le32(p + FIX_SMEM_LEN, mem);
      } else if (req == FBIOGET_VSCREENINFO) {
        proto::put_le32(p + VAR_XRES, kW);
        proto::put_le32(p + VAR_YRES, kH);
        proto::put_le32(p + VAR_BPP, 16);
      }
      return 0;
    }
    void* mmap(int, size_t len, int, int, off_t) override {
      return ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    }
  };
  auto odd = std::make_shared<OddFb>();
  board::add_device("/dev/fb1", odd);
  const struct {
    uint32_t line, mem;
    bool fail_fix, opens;
  } cases[] = {{kW * 2, kW * kH * 2, false, true},
               {kW * 2 + 64, (kW * 2 + 64) * kH, false, true},
               {kW * 2 - 2, kW * kH * 2, false, false},
               {kW * 2, kW * kH * 2 - 2, false, false},
               {kW * 2, kW * kH * 2, true, false}};
  for (const auto& c : cases) {
    odd->line = c.line;
    odd->mem = c.mem;
    odd->fail_fix = c.fail_fix;
    const PSD p = osdfb_open(&scrdev);
    EXPECT_EQ(p != nullptr, c.opens) << c.line << " " << c.mem;
    if (p) {
      // Drawing is clipped to the visible screen whatever the line length.
      osdfb_fillrect(&scrdev, 0, 0, kW + 100, kH + 100, 3);
      EXPECT_EQ(fb_psd.linelen, int(c.line / 2));
    }
    osdfb_close(&scrdev);
  }
}

TEST_F(ScreenTest, TimesArePlacedByTheTableOfPictureSizes) {
  const struct {
    int x, y, code, lines, w;
    int want_x, want_y;
  } cases[] = {
      // A 19-character time at x 600 on the full picture moves to 544.
      {600, 100, 6, 560, 152, 544 * 10000 / 704, 100 * 10000 / 576},
      // y 0 and 1 go to 2.
      {100, 0, 6, 560, 64, 100 * 10000 / 704, 2 * 10000 / 576},
      {100, 1, 6, 560, 64, 100 * 10000 / 704, 2 * 10000 / 576},
      // 460 lines: y 450 moves to 444, sent as 9250.
      {100, 450, 6, 460, 64, 100 * 10000 / 704, 9250},
      // 0 lines count as 480.
      {100, 470, 6, 0, 64, 100 * 10000 / 704, 464 * 10000 / 480},
      // Half height: y halved, the 288 / 240 scales.
      {100, 200, 3, 560, 64, 100 * 10000 / 704, 100 * 10000 / 288},
      {100, 200, 3, 460, 64, 100 * 10000 / 704, 100 * 10000 / 240},
      // Any other code: half coordinates on the 352 scale; the edges 348, 8.
      {200, 200, 1, 560, 64, 100 * 10000 / 352, 100 * 10000 / 288},
      {680, 200, 7, 560, 64, (348 - 64) * 10000 / 352, 100 * 10000 / 288},
      {4, 200, 0, 560, 64, 8 * 10000 / 352, 100 * 10000 / 288},
      {4, 600, 6, 560, 64, 16 * 10000 / 704, 544 * 10000 / 576},
  };
  for (const auto& c : cases) {
    const OsdPlace p = osd_place(c.x, c.y, c.code, c.lines, c.w);
    EXPECT_EQ((std::vector<int>{p.x, p.y}), (std::vector<int>{c.want_x, c.want_y}))
        << c.x << "," << c.y << " code " << c.code << " lines " << c.lines;
  }
}

TEST_F(ScreenTest, ATimeIsPlacedOnceAfterEachClear) {
  open();
  osd_video_lines = 460;
  set_record(2, 600, 450, 40, 30, 6);
  const std::string now = "2024-05-01 12:00:00";
  ASSERT_EQ(text(1u << 2, 1, now), 0);
  auto log = dev_.osd[2]->requests();
  ASSERT_EQ(reqs(2), (std::vector<unsigned long>{OSD_WIN_TEXT, OSD_WIN_PLACE, OSD_WIN_ON}));
  EXPECT_EQ(log[0].arg[TEXT_WINDOW], 1);
  EXPECT_EQ(log[0].arg[TEXT_FIRST], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(log[0].arg.data() + TEXT_CHARS)), now);
  EXPECT_EQ(place_of(log[1]), (std::vector<int>{544 * 10000 / 704, 9250, 19, 1}));
  EXPECT_EQ(get_le32(log[2].arg.data()), 1u);
  EXPECT_EQ(osd_win_shown[2], 1);
  // The second time sends only the text.
  dev_.osd[2]->clear_log();
  ASSERT_EQ(text(1u << 2, 1, "2024-05-01 12:00:01"), 0);
  EXPECT_EQ(reqs(2), (std::vector<unsigned long>{OSD_WIN_TEXT}));
  // A clear switches window 1 off, then window 0; the next time is placed again.
  dev_.osd[2]->clear_log();
  EXPECT_EQ(osdfb_osdclear(&scrdev, 2), 0);
  log = dev_.osd[2]->requests();
  ASSERT_EQ(reqs(2), (std::vector<unsigned long>{OSD_WIN_OFF, OSD_WIN_OFF}));
  EXPECT_EQ(get_le32(log[0].arg.data()), 1u);
  EXPECT_EQ(get_le32(log[1].arg.data()), 0u);
  EXPECT_EQ(osd_win_shown[2], 0);
  dev_.osd[2]->clear_log();
  ASSERT_EQ(text(1u << 2, 1, now), 0);
  EXPECT_EQ(reqs(2), (std::vector<unsigned long>{OSD_WIN_TEXT, OSD_WIN_PLACE, OSD_WIN_ON}));
  EXPECT_FALSE(dev_.osd[2]->state().win[0].on);
  EXPECT_TRUE(dev_.osd[2]->state().win[1].on);
}

TEST_F(ScreenTest, ATitleIsUploadedAsGlyphCellsAndTheTimeFollowsItsCells) {
  open();
  osd_video_lines = 560;
  set_record(5, 100, 500, 100, 60, 1);
  // Three cells of a 20-pixel title.
  std::vector<uint8_t> cells(3 * 16);
  for (size_t i = 0; i < cells.size(); ++i) cells[i] = uint8_t(i + 1);
  winsys::osd_text_req_t r;
  r.mask = 1u << 5;
  r.mode = 0;
  r.length = 20;
  r.data = cells.data();
  ASSERT_EQ(osdfb_osdtext(&r), 0);
  const auto log = dev_.osd[5]->requests();
  ASSERT_EQ(log.size(), 3u * 2 + 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(log[size_t(k) * 2].req, OSD_SELECT_CODE);
    EXPECT_EQ(log[size_t(k) * 2].arg[0], 'a' + k);
    EXPECT_EQ(log[size_t(k) * 2 + 1].req, OSD_GLYPH);
    EXPECT_EQ(log[size_t(k) * 2 + 1].arg[0], 'a' + k);
    EXPECT_EQ(log[size_t(k) * 2 + 1].arg[5], uint8_t(k * 16 + 1));
  }
  // Half coordinates, the 352 and 288 scales.
  EXPECT_EQ(place_of(log[6]), (std::vector<int>{50 * 10000 / 352, 30 * 10000 / 288, 3, 0}));
  EXPECT_EQ(log[7].req, OSD_WIN_TEXT);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(log[7].arg.data() + TEXT_CHARS)), "abc");
  EXPECT_EQ(log[8].req, OSD_WIN_ON);
  EXPECT_EQ(get_le32(log[8].arg.data()), 0u);
  EXPECT_EQ(osd_win_cells[5], 3);
  // The time's characters start after the title's cells.
  dev_.osd[5]->clear_log();
  ASSERT_EQ(text(1u << 5, 1, "12:00"), 0);
  EXPECT_EQ(dev_.osd[5]->requests()[0].arg[TEXT_FIRST], 3);
  const board::screen::OverlayState st = dev_.osd[5]->state();
  EXPECT_EQ(st.win[0].cells, 3);
  EXPECT_EQ(st.win[1].first, 3);
  EXPECT_EQ(std::string(st.cells.begin(), st.cells.begin() + 8), "abc12:00");
}

TEST_F(ScreenTest, OverlayRequestsAreBounded) {
  open();
  // Mask bits above 7 select nothing.
  EXPECT_EQ(text(0xFFFFFF00u, 1, "12:00"), 0);
  for (int n = 0; n < 8; ++n) EXPECT_TRUE(reqs(n).empty()) << n;
  // A text longer than the field is cut to 127 characters.
  ASSERT_EQ(text(1u << 1, 1, std::string(300, '1')), 0);
  const auto log = dev_.osd[1]->requests();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(log[0].arg.data() + TEXT_CHARS)), std::string(127, '1'));
  EXPECT_EQ(place_of(log[1])[2], 127);
  // A title of 720 cells keeps 127: its codes end at 'a' + 126, clear of
  // the clock characters and within the field.
  dev_.osd[1]->clear_log();
  std::vector<uint8_t> cells(720 * 16, 0x18);
  winsys::osd_text_req_t r;
  r.mask = 1u << 1;
  r.mode = 0;
  r.length = 720 * 8;
  r.data = cells.data();
  ASSERT_EQ(osdfb_osdtext(&r), 0);
  EXPECT_EQ(osd_win_cells[1], 127);
  const board::screen::OverlayState st = dev_.osd[1]->state();
  EXPECT_EQ(st.win[0].cells, 127);
  EXPECT_EQ(st.cells[126], 'a' + 126);
  for (char c : std::string(" -0123456789:APM./"))
    EXPECT_EQ(st.glyphs[uint8_t(c)][0], uint8_t(font_[size_t(uint8_t(c)) * 16]));
  // A map entry outside 0-7 is not used.
  for (auto& o : dev_.osd) o->clear_log();
  osd_win_dev[4] = 9;
  osd_win_dev[6] = -1;
  EXPECT_EQ(text((1u << 4) | (1u << 6), 1, "12:00"), -1);
  EXPECT_EQ(osdfb_osdclear(&scrdev, 4), -1);
  for (int n = 0; n < 8; ++n) EXPECT_TRUE(reqs(n).empty()) << n;
  // A window other than 0-7 is not cleared.
  EXPECT_EQ(osdfb_osdclear(&scrdev, 8), -1);
}

TEST_F(ScreenTest, AFailedRequestEndsTheWindowsUpdateAndTheNextCallTriesAgain) {
  open();
  board::fault_inject_request("/dev/fosd01", OSD_WIN_PLACE, EIO);
  EXPECT_EQ(text(1u << 0, 1, "12:00"), -1);
  EXPECT_EQ(osd_win_shown[0], 0);
  EXPECT_EQ(reqs(0), (std::vector<unsigned long>{OSD_WIN_TEXT}));  // the place request failed on its way
  dev_.osd[0]->clear_log();
  EXPECT_EQ(text(1u << 0, 1, "12:01"), 0);
  EXPECT_EQ(reqs(0), (std::vector<unsigned long>{OSD_WIN_TEXT, OSD_WIN_PLACE, OSD_WIN_ON}));
  EXPECT_EQ(osd_win_shown[0], 1);
}

TEST_F(ScreenTest, TheEngineOpensTheScreenWithTheSystemPaletteAndTheVideoShowsThroughTheDesktop) {
  winsys::MwDrivers d;
  d.screen = &scrdev;
  winsys::MwSetDrivers(d);
  winsys::MwBoardHooks h;
  h.open_screen = GdOpenScreen;
  winsys::MwSetBoardHooks(h);
  ASSERT_EQ(winsys::MwOpen(), 0) << console_;
  // The system palette is in the driver and in the engine's copy.
  const winsys::GdPalEntry* pal = winsys::GdGetPalette();
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ((std::vector<int>{pal[i].r, pal[i].g, pal[i].b}),
              (std::vector<int>{osd_system_palette[i].r, osd_system_palette[i].g, osd_system_palette[i].b}))
        << i;
  EXPECT_EQ((std::vector<int>{osd_rgb_table[4].r, osd_rgb_table[8].r, osd_rgb_table[8].b}),
            (std::vector<int>{0, 248, 248}));
  EXPECT_TRUE(dev_.fb->state().key_on);
  // The desktop is painted in index 8: the colour key everywhere.
  winsys::MSG msg;
  while (winsys::PeekMessage(&msg, nullptr, 0, 0, winsys::PM_REMOVE)) winsys::DispatchMessage(&msg);
  EXPECT_EQ(pixel(0, 0), 0xF81F);
  EXPECT_EQ(pixel(kW / 2, kH / 2), 0xF81F);
  EXPECT_EQ(pixel(kW - 1, kH - 1), 0xF81F);
  winsys::MwClose();
  for (int n = 0; n < 8; ++n) EXPECT_EQ(osd_fd[n], -1);
  winsys::MwSetDrivers(winsys::MwDrivers{});
  winsys::MwSetBoardHooks(winsys::MwBoardHooks{});
}
