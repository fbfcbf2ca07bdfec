// The overlays the capture chip draws into the pictures: an overlay device's
// windows and a record overlay bitmap as blocks over a picture, the capture
// side's reading of the overlay devices' files (whatever lies there), and
// the overlay devices' model as the menu program's process keeps it.
#include "board/encoder/overlay.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/root.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "board/fbdev.h"
#include "board/screen.h"
#include "board/screen_devices.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::board;
using enc::OverlayBitmap;
using enc::OverlayStamp;
using enc::OverlayText;
using enc::Picture;

namespace {

// A glyph with every pixel of its left column and of its top and bottom
// rows set: its edge lies right of the column and below the rows.
std::array<uint8_t, 16> frame_glyph() {
  std::array<uint8_t, 16> g{};
  g.fill(0x80);
  g[0] = g[15] = 0xFF;
  return g;
}

// An overlay device's state with window 0 on at (x, y), `cells` cells of
// the code 'a', and window 1 on with the text `time` in its own cells.
screen::OverlayState device_state(int x, int y, int cells, const std::string& time = "") {
  screen::OverlayState s;
  s.win[0] = {true, true, uint16_t(x), uint16_t(y), uint16_t(cells), 0};
  for (int k = 0; k < cells; ++k) s.cells[size_t(k)] = 'a';
  s.loaded['a'] = true;
  s.glyphs['a'] = frame_glyph();
  s.colour[0] = {true, 224, 128, 128};
  s.colour[1] = {true, 16, 128, 128};
  if (!time.empty()) {
    s.win[1] = {true, true, 5000, 5000, uint16_t(time.size()), uint16_t(cells)};
    for (size_t k = 0; k < time.size(); ++k) {
      const auto c = uint8_t(time[k]);
      s.cells[size_t(cells) + k] = c;
      s.loaded[c] = true;
      s.glyphs[c].fill(uint8_t(c));  // a pattern of its own per character
    }
  }
  return s;
}

Picture grey(int w, int h) {
  Picture p;
  p.resize(w, h);
  std::fill(p.y.begin(), p.y.end(), uint8_t(100));
  std::fill(p.u.begin(), p.u.end(), uint8_t(90));
  std::fill(p.v.begin(), p.v.end(), uint8_t(160));
  return p;
}

}  // namespace

// Window 0 at reference pixel (40, 20) of a 352 x 288 main picture: in a
// picture of that size each glyph pixel is one pixel in colour 0, the edge
// one pixel in colour 1; in a picture twice as large (the monitor's
// capture) two by two pixels; in one half as large (a sub stream) a pixel
// shows the glyph when either of its reference pixels does.
TEST(OverlayStamp, GlyphPixelsAndTheirEdgeScaleWithThePicture) {
  const int px0 = 40, py0 = 20;
  const auto text = enc::overlay_text(device_state(px0 * 10000 / 352 + 1, py0 * 10000 / 288 + 1, 2));
  ASSERT_TRUE(text);
  const std::array<uint8_t, 16> g = frame_glyph();
  auto ref_kind = [&](int rx, int ry) {  // 2 glyph, 1 edge, 0 the picture's own
    auto bit = [&](int gx, int gy) { return gx >= 0 && gy >= 0 && gx < 16 && gy < 16 && (g[size_t(gy)] & (0x80 >> (gx % 8))); };
    const int gx = rx - px0, gy = ry - py0;
    return bit(gx, gy) ? 2 : bit(gx - 1, gy) || bit(gx, gy - 1) ? 1 : 0;
  };
  struct Case {
    int w, h;
  } cases[] = {{352, 288}, {704, 576}, {176, 144}};
  for (const Case& c : cases) {
    Picture pic = grey(c.w, c.h);
    OverlayStamp stamp;
    stamp.update(text, nullptr, c.w, c.h, 352, 288);
    enc::Drawn drawn;
    stamp.draw(pic, &drawn);
    ASSERT_EQ(drawn.rects.size(), 1u);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        // The strongest of the reference pixels this picture pixel overlaps.
        int want = 0;
        for (int ry = y * 288 / c.h; ry < ((y + 1) * 288 + c.h - 1) / c.h; ++ry)
          for (int rx = x * 352 / c.w; rx < ((x + 1) * 352 + c.w - 1) / c.w; ++rx)
            want = std::max(want, ref_kind(rx, ry));
        const int got = pic.y[size_t(y) * size_t(c.w) + size_t(x)];
        ASSERT_EQ(got, want == 2 ? 224 : want == 1 ? 16 : 100) << c.w << " at " << x << "," << y;
        const enc::Rect& r = drawn.rects[0];
        if (want) {
          ASSERT_TRUE(x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) << "the drawn rectangle covers it";
        }
      }
    // Chroma: neutral under the glyph, the picture's own far from it.
    const int cw = (c.w + 1) / 2;
    EXPECT_EQ(pic.u[size_t(py0 * c.h / 288 / 2) * size_t(cw) + size_t(px0 * c.w / 352 / 2)], 128);
    EXPECT_EQ(pic.u[0], 90);
    EXPECT_EQ(pic.v[pic.v.size() - 1], 160);
    const std::array<int, 2> even{drawn.rects[0].x0 % 2, drawn.rects[0].y0 % 2};
    EXPECT_EQ(even, (std::array<int, 2>{0, 0}));
  }
}

// The time window's cells follow the title's; the same objects are not
// made again, a new time is.
TEST(OverlayStamp, MadeAgainOnlyWhenWhatItShowsChanges) {
  const auto a = enc::overlay_text(device_state(100, 100, 3, "12:00:01"));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->windows.size(), 2u);
  EXPECT_EQ(a->windows[1].cells.size(), 8u);
  EXPECT_EQ(a->windows[1].cells[2][0], ':');
  OverlayStamp stamp;
  Picture pic = grey(352, 288);
  for (int i = 0; i < 5; ++i) {
    stamp.update(a, nullptr, 352, 288, 352, 288);
    stamp.draw(pic);
  }
  EXPECT_EQ(stamp.makes(), 1u);
  stamp.update(enc::overlay_text(device_state(100, 100, 3, "12:00:02")), nullptr, 352, 288, 352, 288);
  EXPECT_EQ(stamp.makes(), 2u);
  stamp.update(nullptr, nullptr, 352, 288, 352, 288);
  EXPECT_TRUE(stamp.empty());
  // Nothing on, or windows without cells, show nothing.
  screen::OverlayState off = device_state(100, 100, 3);
  off.win[0].on = false;
  EXPECT_FALSE(enc::overlay_text(off));
  off.win[0].on = true;
  off.win[0].cells = 0;
  EXPECT_FALSE(enc::overlay_text(off));
}

// A bitmap's bytes are luma, 0 keeps the picture; one that does not fit is
// cut at the picture's edges, one beyond them draws nothing.
TEST(OverlayStamp, RecordBitmapIsCutAtThePicturesEdges) {
  struct Case {
    uint32_t x, y;
    int w, h;
    int visible_w, visible_h;
  } cases[] = {
      {10, 20, 8, 4, 8, 4},            // inside
      {348, 20, 8, 4, 4, 4},           // over the right edge
      {10, 286, 8, 4, 8, 2},           // over the bottom
      {352, 0, 8, 4, 0, 0},            // beyond the right edge
      {0xFFFFFFF0u, 0, 32, 2, 0, 0},   // far beyond: no wrap to the left
      {0, 0xFFFFFFFFu, 4, 1, 0, 0},
  };
  for (const Case& c : cases) {
    auto b = std::make_shared<OverlayBitmap>();
    b->x = c.x;
    b->y = c.y;
    b->w = c.w;
    b->h = c.h;
    b->pixels.assign(size_t(c.w) * size_t(c.h), 200);
    b->pixels[0] = 0;  // transparent
    b->pixels[1] = 250;  // luma beyond the video range
    Picture pic = grey(352, 288);
    OverlayStamp stamp;
    stamp.update(nullptr, b, 352, 288, 352, 288);
    stamp.draw(pic);
    int changed = 0;
    for (uint8_t v : pic.y) changed += v != 100;
    const int want = c.visible_w * c.visible_h - (c.visible_w > 0 && c.visible_h > 0 ? 1 : 0);
    EXPECT_EQ(changed, want) << c.x << "," << c.y;
    if (want > 0) {
      EXPECT_EQ(pic.y[size_t(c.y) * 352 + c.x], 100) << "0 keeps the picture";
      EXPECT_EQ(pic.y[size_t(c.y) * 352 + c.x + 1], 235);
      EXPECT_EQ(pic.y[size_t(c.y) * 352 + c.x + 2], 200);
    }
  }
}

class OverlayFiles : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string path(int n) { return root_path(screen::overlay_state_path(n)); }
  void put(int n, const std::string& bytes) {
    make_dirs(root_path("/board/screen"));
    ::unlink(path(n).c_str());
    std::ofstream f(path(n), std::ios::binary);
    f << bytes;
  }
  static std::string encoded(const screen::OverlayState& s) {
    const std::vector<uint8_t> b = screen::overlay_state_encode(s);
    return {b.begin(), b.end()};
  }
  TempRoot root_;
};

// Whatever lies at a device's path shows nothing and harms nothing: a
// short, long, foreign or damaged file, a folder, a pipe nobody writes.
TEST_F(OverlayFiles, ADamagedOrForeignFileShowsNothing) {
  enc::OverlayWatch w;
  const std::string good = encoded(device_state(100, 100, 2, "12:00:00"));
  put(3, good);
  w.refresh(3);
  ASSERT_TRUE(w.get(3));
  std::string bad_window = good;
  bad_window[16 + 6] = char(0x2C);  // window 0's cells: 300
  bad_window[16 + 7] = 1;
  std::string bad_magic = good;
  bad_magic[0] = 'X';
  const std::string cases[] = {good.substr(0, 100), good + "x", bad_magic, bad_window, "", std::string(4448, '\xFF')};
  for (const std::string& bytes : cases) {
    put(3, bytes);
    w.refresh(3);
    EXPECT_FALSE(w.get(3)) << bytes.size();
    put(3, good);
    w.refresh(3);
    EXPECT_TRUE(w.get(3));
  }
  ::unlink(path(3).c_str());
  ASSERT_EQ(::mkdir(path(3).c_str(), 0755), 0);
  w.refresh(3);
  EXPECT_FALSE(w.get(3));
  ::rmdir(path(3).c_str());
  ASSERT_EQ(::mkfifo(path(3).c_str(), 0644), 0);
  w.refresh(3);  // does not block
  EXPECT_FALSE(w.get(3));
  ::unlink(path(3).c_str());
  w.refresh(3);
  EXPECT_FALSE(w.get(3));
  w.refresh(-1);
  w.refresh(8);
  EXPECT_FALSE(w.get(8));
}

// A file is read only when it changed; what it shows stays the same object
// while it shows the same; a new time is a new object.
TEST_F(OverlayFiles, AFileIsReadWhenItChanges) {
  enc::OverlayWatch w;
  ASSERT_EQ(screen::write_overlay_state(5, device_state(100, 100, 2, "12:00:00")), 0);
  w.refresh(5);
  const auto first = w.get(5);
  ASSERT_TRUE(first);
  const uint64_t reads = w.reads();
  for (int i = 0; i < 20; ++i) w.refresh(5);
  EXPECT_EQ(w.reads(), reads) << "an unchanged file is not read again";
  // Written again as it was (a new file renamed over it): read, same object.
  ASSERT_EQ(screen::write_overlay_state(5, device_state(100, 100, 2, "12:00:00")), 0);
  w.refresh(5);
  EXPECT_EQ(w.reads(), reads + 1);
  EXPECT_EQ(w.get(5), first);
  ASSERT_EQ(screen::write_overlay_state(5, device_state(100, 100, 2, "12:00:01")), 0);
  w.refresh(5);
  ASSERT_TRUE(w.get(5));
  EXPECT_NE(w.get(5), first);
  EXPECT_EQ(w.get(5)->windows[1].cells[7], device_state(0, 0, 0, "1").glyphs['1']);
  // The watch's own thread sees the files as well.
  w.start();
  ASSERT_EQ(screen::write_overlay_state(6, device_state(100, 100, 1)), 0);
  for (int i = 0; i < 500 && !w.get(6); ++i) usleep(10 * 1000);
  EXPECT_TRUE(w.get(6));
  w.stop();
}

// Waits (in steps of 5 ms, at most 20 s: only a fault reaches that) until
// `done()`.
template <class Done>
bool eventually(Done done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    usleep(5 * 1000);
  }
  return done();
}

// The watch's thread learns of changes from the kernel: with nothing
// changing it does not wake, whatever it is to watch; a file written whole
// (renamed in), written in place, removed, and the whole folder removed and
// made again are each seen without anyone asking. The folder is not there
// when the watch starts.
TEST_F(OverlayFiles, TheWatchSleepsUntilAFileChanges) {
  ASSERT_NE(::access(root_path("/board/screen").c_str(), F_OK), 0);
  enc::OverlayWatch w;
  w.start();
  ASSERT_TRUE(eventually([&] { return w.notified(); })) << "inotify";
  const uint64_t woke = w.wakes();
  usleep(10 * enc::kOverlayPollMs * 1000);
  EXPECT_EQ(w.wakes(), woke) << "woke with nothing changed";

  ASSERT_EQ(screen::write_overlay_state(4, device_state(100, 100, 2, "12:00:00")), 0);
  ASSERT_TRUE(eventually([&] { return w.get(4) != nullptr; }));
  const auto first = w.get(4);
  ASSERT_EQ(screen::write_overlay_state(4, device_state(100, 100, 2, "12:00:01")), 0);
  ASSERT_TRUE(eventually([&] { return w.get(4) != first; }));
  EXPECT_EQ(w.get(4)->windows[1].cells[7], device_state(0, 0, 0, "1").glyphs['1']);
  put(4, encoded(device_state(100, 100, 3)));
  ASSERT_TRUE(eventually([&] { return w.get(4) && w.get(4)->windows.size() == 1; }));
  EXPECT_EQ(w.get(4)->windows[0].cells.size(), 3u);
  ::unlink(path(4).c_str());
  ASSERT_TRUE(eventually([&] { return !w.get(4); }));

  ASSERT_EQ(screen::write_overlay_state(6, device_state(100, 100, 1)), 0);
  ASSERT_TRUE(eventually([&] { return w.get(6) != nullptr; }));
  ::unlink(path(6).c_str());
  ASSERT_EQ(::rmdir(root_path("/board/screen").c_str()), 0);
  ASSERT_TRUE(eventually([&] { return !w.get(6); }));
  ASSERT_EQ(screen::write_overlay_state(6, device_state(200, 200, 2)), 0);
  ASSERT_TRUE(eventually([&] { return w.get(6) && w.get(6)->windows[0].cells.size() == 2; }));
  EXPECT_TRUE(w.notified());
  const uint64_t settled = w.wakes();
  usleep(10 * enc::kOverlayPollMs * 1000);
  EXPECT_EQ(w.wakes(), settled) << "woke with nothing changed";
  w.stop();
}

// A `mkdir -p` of the missing levels can make the folder between the
// watch's failed try on a level and its watch on the folder above: no
// report of it ever comes, so once the folder above is watched the watch
// looks down again. Forced here by the hook, which makes the levels and a
// device's file at that moment (one missing level, then two).
TEST_F(OverlayFiles, AFolderMadeBetweenAFailedWatchAndTheWatchAboveIsFound) {
  const std::string folder = root_path("/board/screen");
  for (const std::string top : {"/board/screen", "/board"}) {
    SCOPED_TRACE("missing from " + top);
    std::filesystem::remove_all(folder);
    if (top == "/board") {
      ASSERT_EQ(::rmdir(root_path("/board").c_str()), 0);
    }
    std::atomic<bool> made{false};
    enc::OverlayWatch w;
    w.set_watch_hook([&](const std::string& missing) {
      if (missing != root_path(top) || made.load()) return;
      ASSERT_EQ(make_dirs(folder), 0);
      ASSERT_EQ(screen::write_overlay_state(2, device_state(100, 100, 2)), 0);
      made = true;
    });
    w.start();
    ASSERT_TRUE(eventually([&] { return w.get(2) != nullptr; })) << "the file made meanwhile is read";
    EXPECT_TRUE(made.load());
    EXPECT_TRUE(w.notified());
    // The folder's own watch is set: its changes are seen.
    ASSERT_EQ(screen::write_overlay_state(2, device_state(100, 100, 3)), 0);
    EXPECT_TRUE(eventually([&] { return w.get(2) && w.get(2)->windows[0].cells.size() == 3; }));
    w.stop();
  }
}

// The overlay devices as the menu program's process has them: the requests
// kept are bounded, and the file is replaced only when a request changed
// what the device holds.
TEST_F(OverlayFiles, TheDeviceModelKeepsBoundedRequestsAndWritesOnlyChanges) {
  using namespace fbdev;
  ScreenDevices d = screen_devices_add();
  const int fd = dev_open("/dev/fosd21", O_RDWR);
  ASSERT_GE(fd, 0);
  auto text = [&](const char* chars) {
    uint8_t rec[kTextRecordSize] = {};
    rec[TEXT_WINDOW] = 1;
    rec[TEXT_ONE] = 1;
    std::memcpy(rec + TEXT_CHARS, chars, std::strlen(chars));
    return dev_ioctl(fd, OSD_WIN_TEXT, rec, sizeof rec);
  };
  ASSERT_EQ(text("12:00:00"), 0);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(path(2).c_str(), &a), 0);
  const uint32_t changes = d.osd[2]->state().changes;
  // The same time again, every second for a day's worth of requests.
  for (int i = 0; i < 3000; ++i) ASSERT_EQ(text("12:00:00"), 0);
  ASSERT_EQ(::stat(path(2).c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino) << "not written again";
  EXPECT_EQ(d.osd[2]->state().changes, changes);
  const auto kept = d.osd[2]->requests();
  EXPECT_EQ(kept.size(), FosdModel::kKept);
  // A new time is written, and is the latest request kept.
  ASSERT_EQ(text("12:00:01"), 0);
  screen::OverlayState s;
  ASSERT_TRUE(screen::read_overlay_state(2, s));
  EXPECT_EQ(s.changes, changes + 1);
  EXPECT_EQ(std::memcmp(&s.cells[0], "12:00:01", 8), 0);
  const auto after = d.osd[2]->requests();
  ASSERT_EQ(after.size(), FosdModel::kKept);
  EXPECT_EQ(std::memcmp(after.back().arg.data() + TEXT_CHARS, "12:00:01", 8), 0);
  dev_close(fd);
  screen_devices_remove();
}
