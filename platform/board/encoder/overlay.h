// What the capture chip draws into a channel's encoded pictures over the
// camera's: the windows of the channel's text-overlay device (the title and
// the time the menu program writes, board/screen_devices.h) and the record
// overlay bitmap a PC client hands the encoder for one stream. They are the
// record overlay: in the recordings and the streams, not on the monitor,
// whose live windows show the camera's picture as it is.
//
// The overlay devices live in the menu program's process and keep their
// state in "/board/screen/fosd<n>" (board/screen.h), each file replaced
// whole by a rename when it changes. The capture side, in the recorder's
// process, reads them through an OverlayWatch, whose thread sleeps until
// the kernel reports a change in their folder (inotify; a folder that is
// not there yet is waited for from the nearest one that is), and then reads
// the files that changed. Where inotify cannot be had, it looks at the files
// every kOverlayPollMs instead: a stat() per device, a file read only when
// its identity changed (and once a second besides). Only a regular file of
// exactly the state's size whose decoding checks every field is taken;
// anything else shows nothing. The files are read outside the lock that
// hands out what the devices show, which is held only to swap a pointer, so
// a slow read never holds up a picture. A device's windows are handed out
// as an immutable OverlayText that stays the same object while what it shows
// does not change, so that a picture's OverlayStamp is made again only when
// the device shows something new (the time, once a second).
//
// Geometry: a window's place is in ten-thousandths of the picture; its
// glyphs are 8 x 16 pixels of the channel's main-stream picture (the
// picture the menu places them in) and are scaled with the picture for any
// other size (the sub stream, a snapshot): a glyph pixel in colour 0, a
// one-pixel edge below and to the right of it in colour 1 where the glyph
// leaves the pixel free. A record overlay bitmap stands at its pixel place
// in the picture of the stream it was given for, cut at the picture's
// edges; its bytes are luma values, 0 leaving the picture's own pixel.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "board/encoder/scene.h"
#include "board/screen.h"

namespace kiv::board::enc {

constexpr int kOverlayPollMs = 20;

// An overlay device's windows as they show: every window that is on and
// holds cells, its place and the glyph of each cell (a code without a
// loaded glyph shows nothing in its cell), and the two colours (Y, Cb, Cr).
struct OverlayText {
  struct Window {
    int x = 0, y = 0;  // ten-thousandths of the picture's width and height
    std::vector<std::array<uint8_t, 16>> cells;
    bool operator==(const Window&) const = default;
  };
  std::vector<Window> windows;
  std::array<uint8_t, 3> fg{235, 128, 128}, edge{16, 128, 128};
  bool operator==(const OverlayText&) const = default;
};
// Null when the device shows nothing.
std::shared_ptr<const OverlayText> overlay_text(const screen::OverlayState& s);

// A record overlay bitmap: w x h luma bytes (0: the picture shows), its top
// left corner at pixel (x, y) of the stream's picture.
struct OverlayBitmap {
  uint32_t x = 0, y = 0;
  int w = 0, h = 0;
  std::vector<uint8_t> pixels;
};

// The overlays of one picture stream, drawn ahead for its picture size:
// blocks of the samples they set (-1 keeps the picture's). Made again only
// when the text, the bitmap or a size changed.
class OverlayStamp {
 public:
  // `ref_w` x `ref_h`: the main-stream picture the glyph pixels belong to.
  void update(const std::shared_ptr<const OverlayText>& text, const std::shared_ptr<const OverlayBitmap>& bitmap,
              int w, int h, int ref_w, int ref_h);
  // Draws the blocks into a picture of the size given to update; with
  // `drawn`, their rectangles (even-aligned, so that the chroma under them
  // is covered) are noted as drawn beyond the card.
  void draw(Picture& pic, Drawn* drawn = nullptr) const;
  bool empty() const { return blocks_.empty(); }
  uint64_t makes() const { return makes_; }  // times the blocks were made

 private:
  struct Block {
    Rect r;                            // luma pixels, even-aligned
    std::vector<int16_t> y, cb, cr;    // r's luma samples, then its chroma samples
  };
  void add_window(const OverlayText& t, const OverlayText::Window& win, int w, int h, int ref_w, int ref_h);
  void add_bitmap(const OverlayBitmap& b, int w, int h);
  std::shared_ptr<const OverlayText> text_;
  std::shared_ptr<const OverlayBitmap> bitmap_;
  int w_ = 0, h_ = 0, ref_w_ = 0, ref_h_ = 0;
  std::vector<Block> blocks_;
  uint64_t makes_ = 0;
};

// The overlay devices' files as the capture side reads them (see above).
class OverlayWatch {
 public:
  OverlayWatch() = default;
  ~OverlayWatch() { stop(); }
  OverlayWatch(const OverlayWatch&) = delete;
  OverlayWatch& operator=(const OverlayWatch&) = delete;

  // The thread that reads the files when they change.
  void start();
  void stop();
  // What device n (0-7) shows as last read; null: nothing.
  std::shared_ptr<const OverlayText> get(int device) const;
  // Looks at device n's file now, in the caller's thread (read only when its
  // identity changed, or once in a second).
  void refresh(int device);
  uint64_t reads() const { return reads_.load(); }  // files read and decoded (tests)
  uint64_t wakes() const { return wakes_.load(); }  // times the thread woke to look (tests)
  // The thread learns of changes from the kernel and does not poll (tests).
  bool notified() const { return notified_.load(); }
  // Called before every file read, outside the lock `get` takes (tests hold
  // a slow read with it).
  void set_read_hook(std::function<void(int device)> hook) {
    std::lock_guard<std::mutex> lk(read_lock_);
    read_hook_ = std::move(hook);
  }
  // Called by the thread (given before start()) with the host path of a
  // folder on the way to the files that could not be watched, before the
  // folder above it is watched (tests make the folder there and then).
  void set_watch_hook(std::function<void(const std::string& folder)> hook) { watch_hook_ = std::move(hook); }

 private:
  struct FileId {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileId&) const = default;
  };
  // The reader's own account of a file (under read_lock_).
  struct Seen {
    bool there = false;  // the file was there when last looked at
    FileId id;
    int64_t read_ms = 0;
  };
  void run();
  // Reads device n's file (with `always`, whatever its identity) and
  // publishes what it shows. Under read_lock_.
  void look(int device, int64_t now_ms, bool always);
  void publish(int device, std::shared_ptr<const OverlayText> text);

  mutable std::mutex lock_;  // what the devices show: held only to swap a pointer
  std::shared_ptr<const OverlayText> shown_[screen::kOverlayDevices];
  std::mutex read_lock_;  // one reader at a time, so a later read is never overtaken
  Seen seen_[screen::kOverlayDevices];
  std::function<void(int)> read_hook_;  // under read_lock_
  std::function<void(const std::string&)> watch_hook_;  // set before start()
  std::atomic<uint64_t> reads_{0}, wakes_{0};
  std::atomic<bool> notified_{false};
  std::thread thread_;
  UniqueFd stop_fd_;  // an eventfd that ends the thread's wait
};

}  // namespace kiv::board::enc
