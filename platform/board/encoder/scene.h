// The camera in front of each channel of the simulated encoder: a synthetic
// picture (a test card tinted per channel with the channel's number and a
// clock in its middle, and a moving strip along the bottom), and what a test
// can put in front of it (a moving box, a change of the light, a cut cable).
// The picture is drawn straight at a stream's size; the macroblock
// information the encoder hands out with every frame is computed from two
// successive pictures and the scene's own motion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kiv::board::enc {

// What is in front of one camera.
struct SceneState {
  bool ticker = true;        // the moving strip along the bottom macroblock row
  bool box = false;          // a textured box crossing the picture
  int box_speed = 240;       // scene pixels per second
  int brightness = 0;        // added to every luma sample (-100..100)
  bool cut = false;          // no video: the camera's cable is cut
  bool live = false;         // frames follow the scene (encoded as they are drawn)
  int64_t box_t0_us = 0;     // when the box set out (system monotonic time)
  // A placed box: its top-left corner in scene pixels (-1: none, the box
  // crosses the whole picture along its middle); it then goes to and fro
  // over kBoxPlacedTravel pixels to the right of that corner.
  int box_x = -1, box_y = -1;
  int tv = -1;               // the camera's TV system: -1 the board's own, 0 PAL, 1 NTSC
};

// A 4:2:0 picture.
struct Picture {
  int w = 0, h = 0;
  std::vector<uint8_t> y, u, v;
  void resize(int width, int height);
};

// Where the moving parts of the scene are at one instant.
struct SceneTime {
  int64_t t_us = 0;          // system monotonic time of the picture (box)
  double ticker_px = 0;      // strip offset in stream pixels
  std::string clock;         // "HH:MM:SS" shown on the picture
};

// The scene is laid out on this canvas; a stream of another size shows it scaled.
constexpr int kSceneWidth = 720;
int scene_height(bool pal);
constexpr int kTickerPeriodPx = 16;  // the strip repeats every 16 stream pixels
constexpr int kBoxSize = 160;        // the box's side in scene pixels
constexpr int kBoxPlacedTravel = 64; // a placed box's way to and fro

// Box rectangle in scene pixels at time t.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // half-open
};
Rect box_rect(const SceneState& s, bool pal, int64_t t_us);

// "HH:MM:SS" of a wall-clock time, as the camera's clock shows it.
std::string clock_text(int64_t wall_us);

// Draws the scene into `out` (already sized): the test card, the clock, the
// strip and the box, at the instant `at`.
void render(const SceneState& s, int channel, bool pal, const SceneTime& at, Picture& out);

// What the video decoder chip does to a camera's picture on its way to the
// encoder: its picture registers, taken relative to the values that leave
// the picture as the camera delivers it. The default changes nothing.
struct PictureAdjust {
  int brightness = 0;            // added to luma
  int contrast = 256;            // luma gain around mid-grey, in 1/256
  int sat_u = 256, sat_v = 256;  // chroma gains, in 1/256 (0: no colour)
  int hue = 0;                   // chroma rotation in degrees
  bool operator==(const PictureAdjust&) const = default;
  bool neutral() const { return *this == PictureAdjust{}; }
};
// Applies the chip's adjustment to a drawn picture (luma kept in 16-235,
// chroma in 16-240; chroma gains of 0 leave every chroma sample at 128).
void apply_picture(const PictureAdjust& a, Picture& p);

// The camera's picture as the chip hands it on, drawn over and over: the
// static test card (background, tint, channel number) is drawn and adjusted
// once per size, channel and adjustment; each picture copies it and draws
// only what moves (the clock, the strip, the box). A cut cable shows the
// chip's own blue screen. One renderer per picture stream (not shared
// between threads).
//
// A picture drawn with its `Drawn` record is drawn again over itself: only
// what the record says differs from the card is put back before the moving
// parts are drawn, instead of the whole card.
//
// What a picture holds beyond its card: the card it was drawn on (0: none
// known, as for a cut cable) and the rectangles (luma pixels, half-open) that
// may differ from it.
struct Drawn {
  uint64_t card = 0;
  std::vector<Rect> rects;
};

class SceneRenderer {
 public:
  void draw(const SceneState& s, int channel, bool pal, const PictureAdjust& adj, const SceneTime& at, Picture& out,
            Drawn* drawn = nullptr);

 private:
  struct CardKey {
    int w = 0, h = 0, channel = -1, brightness = 0;
    bool pal = true, ticker = true;
    PictureAdjust adj;
    bool operator==(const CardKey&) const = default;
  };
  CardKey key_;
  Picture card_;
  bool have_card_ = false;
  uint64_t card_serial_ = 0;  // a number of its own for every card drawn
  // The clock's block as last drawn on the card: its luma, -1 where the
  // picture keeps its own sample.
  std::string clock_text_;
  uint64_t clock_card_ = 0;
  std::vector<int16_t> clock_block_;
};

// Where two pictures drawn by one renderer may differ: the rectangles of
// both (null when they were drawn on different cards, or on none: anywhere).
const std::vector<Rect>* drawn_changes(const Drawn& a, const Drawn& b, std::vector<Rect>& both);

// Macroblock information of `cur` (two words per macroblock, raster order,
// see dvr_enc.h). `prev` is the picture before it (null for none); `key`
// frames carry intra macroblocks without motion. `changed` (null: anywhere)
// bounds where `cur` may differ from `prev`: the pixels of macroblocks
// outside it are not read, their difference being known to be nothing.
void make_mb_info(const SceneState& s, bool pal, const Picture* prev, const SceneTime& prev_at, const Picture& cur,
                  const SceneTime& cur_at, bool key, uint32_t frame_no, std::vector<uint32_t>& words,
                  const std::vector<Rect>* changed = nullptr);

}  // namespace kiv::board::enc
