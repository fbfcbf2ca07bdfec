#include "board/encoder/scene.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "board/encoder/dvr_enc.h"

namespace kiv::board::enc {

namespace {

constexpr int kSkipSad = 512;  // below this a still macroblock is skipped
constexpr int kFlatRange = 8;  // luma range of a macroblock without texture
constexpr uint8_t kTextLuma = 235;
constexpr uint8_t kTextBack = 16;

// 5 x 7 glyphs, one byte per row, bit 4 = leftmost column.
struct Glyph {
  char c;
  uint8_t rows[7];
};
constexpr Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}}, {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};

const Glyph* glyph(char c) {
  for (const Glyph& g : kFont)
    if (g.c == c) return &g;
  return &kFont[13];
}

// Per-channel tint of the test card (chroma offsets).
constexpr int kTintU[dvr::kChannels] = {-30, 30, -30, 30, 0, 0, -20, 20};
constexpr int kTintV[dvr::kChannels] = {-30, -30, 30, 30, 36, -36, 10, -10};

uint8_t clamp_luma(int v) { return uint8_t(std::clamp(v, 16, 235)); }

// Text drawn on the scene canvas at (x, y) with `px` scene pixels per font
// pixel, on a dark plate so the picture around stays readable.
struct TextItem {
  int x, y, px;
  std::string text;
  int width() const { return int(text.size()) * 6 * px + px; }
  int height() const { return 9 * px; }
  // Luma at scene point (sx, sy) when it is on the plate, else -1.
  int luma_at(int sx, int sy) const {
    if (sx < x || sy < y || sx >= x + width() || sy >= y + height()) return -1;
    int fx = (sx - x) / px - 1, fy = (sy - y) / px - 1;
    if (fx < 0 || fy < 0 || fy >= 7) return kTextBack;
    int ci = fx / 6, col = fx % 6;
    if (ci >= int(text.size()) || col >= 5) return kTextBack;
    return (glyph(text[size_t(ci)])->rows[fy] >> (4 - col)) & 1 ? kTextLuma : kTextBack;
  }
};

int64_t wrap(int64_t v, int64_t m) { return ((v % m) + m) % m; }

int clamp7(int v) { return std::clamp(v, -64, 63); }

}  // namespace

void Picture::resize(int width, int height) {
  w = width;
  h = height;
  y.assign(size_t(w) * size_t(h), 0);
  u.assign(size_t((w + 1) / 2) * size_t((h + 1) / 2), 128);
  v.assign(u.size(), 128);
}

int scene_height(bool pal) { return pal ? 576 : 480; }

std::string clock_text(int64_t wall_us) {
  time_t t = time_t(wall_us / 1000000);
  tm parts{};
  localtime_r(&t, &parts);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", parts.tm_hour, parts.tm_min, parts.tm_sec);
  return buf;
}

Rect box_rect(const SceneState& s, bool pal, int64_t t_us) {
  const bool placed = s.box_x >= 0 && s.box_y >= 0;
  const int travel = placed ? kBoxPlacedTravel : kSceneWidth - kBoxSize;
  int64_t pos = wrap((t_us - s.box_t0_us) * s.box_speed / 1000000, 2 * int64_t(travel));
  int x0 = int(pos < travel ? pos : 2 * travel - pos);
  int y0 = scene_height(pal) / 2 - kBoxSize / 2;
  if (placed) x0 += s.box_x, y0 = s.box_y;
  return {x0, y0, x0 + kBoxSize, y0 + kBoxSize};
}

namespace {

// Luma of the test card's background at scene point (sx, sy).
int card_luma(int sx, int sy, int SH) { return 60 + sy * 100 / SH + (((sx >> 3) + (sy >> 3)) & 1) * 24; }

// A ramp under a coarse checker: the box's texture never repeats itself
// after a move of a few cells.
int box_luma(const Rect& box, int sx, int sy) {
  const int bx = sx - box.x0, by = sy - box.y0;
  return 40 + (bx + by) * 120 / (2 * kBoxSize) + ((bx / 12 + by / 12) & 1) * 60;
}
constexpr int kBoxU = 90, kBoxV = 200;

// The chip's adjustment as tables: luma through a lookup, chroma turned and
// scaled.
struct Adjuster {
  uint8_t luma[256];
  int cs = 256, sn = 0, sat_u = 256, sat_v = 256;
  explicit Adjuster(const PictureAdjust& a) {
    for (int y = 0; y < 256; ++y) luma[y] = clamp_luma(128 + (y - 128) * a.contrast / 256 + a.brightness);
    const double rad = a.hue * M_PI / 180.0;
    cs = int(std::lround(std::cos(rad) * 256));
    sn = int(std::lround(std::sin(rad) * 256));
    sat_u = a.sat_u;
    sat_v = a.sat_v;
  }
  void chroma(uint8_t& pu, uint8_t& pv) const {
    const int u = pu - 128, v = pv - 128;
    const int ru = (u * cs - v * sn) / 256, rv = (u * sn + v * cs) / 256;
    pu = uint8_t(std::clamp(128 + ru * sat_u / 256, 16, 240));
    pv = uint8_t(std::clamp(128 + rv * sat_v / 256, 16, 240));
  }
};

// The card's own marks stand in the middle of the picture, the channel
// number above its centre and the clock below it, clear of the places where
// the overlay devices put the title and the time (along the top).
TextItem channel_label(int c, int SH) {
  char label[16];
  std::snprintf(label, sizeof label, "CH %02d", c + 1);
  TextItem t{0, SH / 2 - 80, 8, label};
  t.x = (kSceneWidth - t.width()) / 2;
  return t;
}

TextItem clock_label(const std::string& clock, int SH) {
  TextItem t{0, SH / 2 + 16, 4, clock};
  t.x = (kSceneWidth - t.width()) / 2;
  return t;
}

int ticker_top(int H) { return ((H - 1) / 16) * 16; }

// Rows of the picture (luma rows, or chroma rows with `step` 2) whose scene
// row lies in [y0, y1): a range a little wider, each row is tested again.
void scene_rows(int y0, int y1, int H, int SH, int step, int& lo, int& hi) {
  lo = std::max(0, int(int64_t(y0) * H / SH / step) - 1);
  hi = std::min((H + step - 1) / step, int(int64_t(y1) * H / SH / step) + 2);
}

// The static card: background, tint and channel number (the strip's rows
// are drawn with every picture).
void draw_card(int c, bool pal, int brightness, bool ticker, Picture& out) {
  const int W = out.w, H = out.h, SH = scene_height(pal);
  const int cw = (W + 1) / 2, chh = (H + 1) / 2;
  const TextItem label = channel_label(c, SH);
  const int ticker_y0 = ticker_top(H);
  for (int y = 0; y < H; ++y) {
    uint8_t* row = &out.y[size_t(y) * size_t(W)];
    const int sy = y * SH / H;
    for (int x = 0; x < W; ++x) {
      const int sx = x * kSceneWidth / W;
      const int tl = label.luma_at(sx, sy);
      row[x] = clamp_luma((tl >= 0 ? tl : card_luma(sx, sy, SH)) + brightness);
    }
  }
  for (int y = 0; y < chh; ++y) {
    for (int x = 0; x < cw; ++x) {
      const int sx = (2 * x) * kSceneWidth / W;
      int u = 128 + kTintU[c] + sx * 32 / kSceneWidth - 16, v = 128 + kTintV[c];
      if (ticker && 2 * y >= ticker_y0) u = v = 128;
      out.u[size_t(y) * size_t(cw) + size_t(x)] = uint8_t(std::clamp(u, 16, 240));
      out.v[size_t(y) * size_t(cw) + size_t(x)] = uint8_t(std::clamp(v, 16, 240));
    }
  }
}

}  // namespace

void render(const SceneState& s, int channel, bool pal, const SceneTime& at, Picture& out) {
  SceneRenderer r;
  r.draw(s, channel, pal, PictureAdjust{}, at, out);
}

namespace {

std::atomic<uint64_t> g_card_serial{0};

// The card's pixels of a luma rectangle (and the chroma under it) into `out`.
void restore(const Picture& card, const Rect& r, Picture& out) {
  const int W = out.w, cw = (W + 1) / 2;
  const int x0 = std::clamp(r.x0, 0, W), x1 = std::clamp(r.x1, 0, W);
  const int y0 = std::clamp(r.y0, 0, out.h), y1 = std::clamp(r.y1, 0, out.h);
  if (x0 >= x1 || y0 >= y1) return;
  for (int y = y0; y < y1; ++y) {
    const size_t o = size_t(y) * size_t(W) + size_t(x0);
    std::memcpy(&out.y[o], &card.y[o], size_t(x1 - x0));
  }
  const int cx0 = x0 / 2, cx1 = std::min(cw, (x1 + 1) / 2);
  for (int y = y0 / 2; y < std::min((out.h + 1) / 2, (y1 + 1) / 2); ++y) {
    const size_t o = size_t(y) * size_t(cw) + size_t(cx0);
    std::memcpy(&out.u[o], &card.u[o], size_t(cx1 - cx0));
    std::memcpy(&out.v[o], &card.v[o], size_t(cx1 - cx0));
  }
}

}  // namespace

const std::vector<Rect>* drawn_changes(const Drawn& a, const Drawn& b, std::vector<Rect>& both) {
  if (a.card == 0 || a.card != b.card) return nullptr;
  both = a.rects;
  both.insert(both.end(), b.rects.begin(), b.rects.end());
  return &both;
}

void SceneRenderer::draw(const SceneState& s, int channel, bool pal, const PictureAdjust& adj, const SceneTime& at,
                         Picture& out, Drawn* drawn) {
  const int W = out.w, H = out.h, SH = scene_height(pal);
  if (s.cut) {
    std::fill(out.y.begin(), out.y.end(), uint8_t(41));
    std::fill(out.u.begin(), out.u.end(), uint8_t(240));
    std::fill(out.v.begin(), out.v.end(), uint8_t(110));
    if (drawn) *drawn = Drawn{};
    return;
  }
  const int c = std::clamp(channel, 0, dvr::kChannels - 1);
  const CardKey key{W, H, c, s.brightness, pal, s.ticker, adj};
  if (!have_card_ || !(key == key_)) {
    card_.resize(W, H);
    draw_card(c, pal, s.brightness, s.ticker, card_);
    apply_picture(adj, card_);
    key_ = key;
    have_card_ = true;
    card_serial_ = ++g_card_serial;
  }
  if (drawn && drawn->card == card_serial_ && out.y.size() == card_.y.size() && out.u.size() == card_.u.size()) {
    // The picture holds this card but for what was drawn on it.
    for (const Rect& r : drawn->rects) restore(card_, r, out);
  } else {
    std::copy(card_.y.begin(), card_.y.end(), out.y.begin());
    std::copy(card_.u.begin(), card_.u.end(), out.u.begin());
    std::copy(card_.v.begin(), card_.v.end(), out.v.begin());
  }
  if (drawn) {
    drawn->card = card_serial_;
    drawn->rects.clear();
  }
  auto mark = [&](int x0, int y0, int x1, int y1) {
    if (drawn && x0 < x1 && y0 < y1) drawn->rects.push_back({x0, y0, std::min(x1, W), std::min(y1, H)});
  };

  // What moves: the strip, the clock and the box, adjusted as the card was.
  const Adjuster adjust(adj);
  const int cw = (W + 1) / 2;
  const int ticker_y0 = ticker_top(H);
  const int last_row = s.ticker ? ticker_y0 : H;  // rows above the strip
  if (s.ticker) {
    const int ticker_off = int(std::lround(at.ticker_px));
    // Every row of the strip is the same: the first is drawn, the others copy it.
    static_assert((kTickerPeriodPx & (kTickerPeriodPx - 1)) == 0);
    uint8_t* first = &out.y[size_t(ticker_y0) * size_t(W)];
    const uint8_t bright = adjust.luma[clamp_luma(200 + s.brightness)], dark = adjust.luma[clamp_luma(40 + s.brightness)];
    for (int x = 0, phase = int(wrap(-ticker_off, kTickerPeriodPx)); x < W; ++x, phase = (phase + 1) & (kTickerPeriodPx - 1))
      first[x] = phase < 8 ? bright : dark;
    for (int y = ticker_y0 + 1; y < H; ++y) std::memcpy(&out.y[size_t(y) * size_t(W)], first, size_t(W));
    mark(0, ticker_y0, W, H);
  }
  const TextItem clock = clock_label(at.clock, SH);
  int lo, hi;
  scene_rows(clock.y, clock.y + clock.height(), H, SH, 1, lo, hi);
  const int cx0 = std::max(0, clock.x * W / kSceneWidth - 1);
  const int cx1 = std::min(W, (clock.x + clock.width()) * W / kSceneWidth + 2);
  // The clock changes once a second: its block is drawn then and copied in
  // between (-1 where the picture keeps its own sample).
  const int clock_y1 = std::min(hi, last_row), bw = std::max(0, cx1 - cx0);
  if (clock_card_ != card_serial_ || clock_text_ != at.clock) {
    clock_block_.assign(size_t(bw) * size_t(std::max(0, clock_y1 - lo)), -1);
    for (int y = lo; y < clock_y1; ++y) {
      const int sy = y * SH / H;
      for (int x = cx0; x < cx1; ++x) {
        const int tl = clock.luma_at(x * kSceneWidth / W, sy);
        if (tl >= 0) clock_block_[size_t(y - lo) * size_t(bw) + size_t(x - cx0)] = adjust.luma[clamp_luma(tl + s.brightness)];
      }
    }
    clock_text_ = at.clock;
    clock_card_ = card_serial_;
  }
  for (int y = lo; y < clock_y1; ++y) {
    uint8_t* row = &out.y[size_t(y) * size_t(W)];
    const int16_t* b = &clock_block_[size_t(y - lo) * size_t(bw)];
    for (int x = cx0; x < cx1; ++x)
      if (b[x - cx0] >= 0) row[x] = uint8_t(b[x - cx0]);
  }
  mark(cx0, lo, cx1, clock_y1);
  if (s.box) {
    const Rect box = box_rect(s, pal, at.t_us);
    const int bx0 = std::max(0, box.x0 * W / kSceneWidth - 1);
    const int bx1 = std::min(W, box.x1 * W / kSceneWidth + 2);
    scene_rows(box.y0, box.y1, H, SH, 1, lo, hi);
    for (int y = lo; y < std::min(hi, last_row); ++y) {
      const int sy = y * SH / H;
      if (sy < box.y0 || sy >= box.y1) continue;
      uint8_t* row = &out.y[size_t(y) * size_t(W)];
      for (int x = bx0; x < bx1; ++x) {
        const int sx = x * kSceneWidth / W;
        if (sx >= box.x0 && sx < box.x1) row[x] = adjust.luma[clamp_luma(box_luma(box, sx, sy) + s.brightness)];
      }
    }
    mark(bx0, lo, bx1, std::min(hi, last_row));
    uint8_t bu = kBoxU, bv = kBoxV;
    adjust.chroma(bu, bv);
    scene_rows(box.y0, box.y1, H, SH, 2, lo, hi);
    mark(2 * (bx0 / 2), 2 * lo, 2 * std::min(cw, bx1 / 2 + 1), 2 * hi);
    for (int y = lo; y < hi; ++y) {
      if (s.ticker && 2 * y >= ticker_y0) continue;
      const int sy = (2 * y) * SH / H;
      if (sy < box.y0 || sy >= box.y1) continue;
      for (int x = bx0 / 2; x < std::min(cw, bx1 / 2 + 1); ++x) {
        const int sx = (2 * x) * kSceneWidth / W;
        if (sx < box.x0 || sx >= box.x1) continue;
        out.u[size_t(y) * size_t(cw) + size_t(x)] = bu;
        out.v[size_t(y) * size_t(cw) + size_t(x)] = bv;
      }
    }
  }
}

void apply_picture(const PictureAdjust& a, Picture& p) {
  if (a.neutral()) return;
  const Adjuster adjust(a);
  for (uint8_t& y : p.y) y = adjust.luma[y];
  for (size_t i = 0; i < p.u.size(); ++i) adjust.chroma(p.u[i], p.v[i]);
}

void make_mb_info(const SceneState& s, bool pal, const Picture* prev, const SceneTime& prev_at, const Picture& cur,
                  const SceneTime& cur_at, bool key, uint32_t frame_no, std::vector<uint32_t>& words,
                  const std::vector<Rect>* changed) {
  const int W = cur.w, H = cur.h;
  const int mbw = (W + 15) / 16, mbh = (H + 15) / 16;
  words.assign(size_t(mbw) * size_t(mbh) * 2, 0);
  const bool have_prev = prev && prev->w == W && prev->h == H;

  // Where the scene moved between the two pictures, in stream pixels.
  Rect moved{};
  int box_mv = 0;
  if (s.box && !s.cut) {
    Rect a = box_rect(s, pal, prev_at.t_us), b = box_rect(s, pal, cur_at.t_us);
    const int SH = scene_height(pal);
    moved = {std::min(a.x0, b.x0) * W / kSceneWidth, std::min(a.y0, b.y0) * H / SH,
             (std::max(a.x1, b.x1) * W + kSceneWidth - 1) / kSceneWidth, (std::max(a.y1, b.y1) * H + SH - 1) / SH};
    box_mv = clamp7((b.x0 - a.x0) * W * 4 / kSceneWidth);
  }
  int ticker_mv = 0;
  if (s.ticker && !s.cut) {
    double d = std::fmod(cur_at.ticker_px - prev_at.ticker_px, double(kTickerPeriodPx));
    if (d > kTickerPeriodPx / 2.0) d -= kTickerPeriodPx;
    if (d <= -kTickerPeriodPx / 2.0) d += kTickerPeriodPx;
    ticker_mv = clamp7(int(std::lround(d * 4)));
  }
  const int ticker_row = (H - 1) / 16;

  for (int r = 0; r < mbh; ++r) {
    for (int c = 0; c < mbw; ++c) {
      const int x0 = c * 16, y0 = r * 16, x1 = std::min(W, x0 + 16), y1 = std::min(H, y0 + 16);
      // Without a picture before it, or outside what changed, nothing differs.
      bool differs = have_prev;
      if (differs && changed) {
        differs = std::any_of(changed->begin(), changed->end(), [&](const Rect& k) {
          return x0 < k.x1 && x1 > k.x0 && y0 < k.y1 && y1 > k.y0;
        });
      }
      int sad = 0;
      if (differs) {
        for (int y = y0; y < y1; ++y) {
          const uint8_t* p = &cur.y[size_t(y) * size_t(W)];
          const uint8_t* q = &prev->y[size_t(y) * size_t(W)];
          int row = 0;
          for (int x = x0; x < x1; ++x) row += std::abs(int(p[x]) - int(q[x]));
          sad += row;
        }
      }
      const uint32_t level = uint32_t(std::min(sad, 0xFFFF));
      int mvx = 0, mvy = 0, mpx = 0, mpy = 0;
      uint32_t type;
      bool in_box = s.box && x0 < moved.x1 && x1 > moved.x0 && y0 < moved.y1 && y1 > moved.y0;
      int scene_mv = in_box ? box_mv : (s.ticker && r == ticker_row ? ticker_mv : 0);
      if (key) {
        type = dvr::MB_INTRA;
      } else if (scene_mv != 0) {
        type = dvr::MB_INTER;
        mvx = mpx = scene_mv;
      } else if (sad < kSkipSad) {
        type = dvr::MB_SKIP;
      } else {
        type = dvr::MB_INTER;
        // The texture is looked at only for a macroblock that changed on its own.
        int lo = 255, hi = 0;
        for (int y = y0; y < y1; ++y) {
          const uint8_t* p = &cur.y[size_t(y) * size_t(W)];
          for (int x = x0; x < x1; ++x) {
            lo = std::min(lo, int(p[x]));
            hi = std::max(hi, int(p[x]));
          }
        }
        if (hi - lo < kFlatRange) {
          // Without texture the motion search finds no true match and
          // settles on a small vector of its own.
          uint32_t hsh = (frame_no * 2654435761u) ^ (uint32_t(r * mbw + c) * 40503u);
          hsh ^= hsh >> 13;
          mvx = int(hsh % 11) - 5;
          mvy = int((hsh >> 8) % 11) - 5;
          mpx = int((hsh >> 16) % 11) - 5;
          mpy = int((hsh >> 24) % 11) - 5;
        }
      }
      uint32_t w0 = (uint32_t(mvx) & 0x7F) | ((uint32_t(mvy) & 0x7F) << 8) | ((level & 0xFF) << 20) | (type << 28);
      uint32_t w1 = (uint32_t(mpx) & 0x7F) | ((uint32_t(mpy) & 0x7F) << 8) | (((level >> 8) & 0xFF) << 20);
      size_t i = (size_t(r) * size_t(mbw) + size_t(c)) * 2;
      words[i] = w0;
      words[i + 1] = w1;
    }
  }
}

}  // namespace kiv::board::enc
