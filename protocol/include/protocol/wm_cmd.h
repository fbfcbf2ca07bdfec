// The multi-window display module's command record `wm_cmd_t`: the body of
// MULTIWIN_CMD (0xe0001) on the router, and one request on the private
// socket pair between the video playback engine and the module (answered
// there with a u32 result).
//
//   wm_cmd_t (44 bytes, little-endian): u32 command, u32 p1 ... p10.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"

namespace kiv::proto {

constexpr uint32_t MULTIWIN_CMD = 0xe0001;

enum WmCommand : uint32_t {
  WM_MODE_SWITCH = 1,
  WM_SWITCH_WIN = 2,
  WM_SWAP = 3,
  WM_PLAYBACK = 4,
  WM_SET_SCREEN = 8,
  WM_BLANK = 9,
  WM_LIVE_MAP = 10,
  WM_ATTRIBUTE = 11,
  WM_DEC_SETUP = 20,
  WM_DEC_START = 21,
  WM_DEC_STOP = 22,
  WM_APPLY = 24,
  WM_DEC_WINDOW = 25,
  WM_OUTPUT_AUTO_DETECT = 100,
};

struct wm_cmd_t {
  static constexpr size_t kSize = 44;
  uint32_t command = 0;
  std::array<uint32_t, 10> p{};  // p[0] is p1
  uint32_t param(int n) const { return p[size_t(n - 1)]; }
  int32_t sparam(int n) const { return int32_t(p[size_t(n - 1)]); }
};

inline void wm_cmd_encode(const wm_cmd_t& c, uint8_t out[wm_cmd_t::kSize]) {
  put_le32(out, c.command);
  for (size_t i = 0; i < c.p.size(); ++i) put_le32(out + 4 + 4 * i, c.p[i]);
}

inline wm_cmd_t wm_cmd_decode(const uint8_t in[wm_cmd_t::kSize]) {
  wm_cmd_t c;
  c.command = get_le32(in);
  for (size_t i = 0; i < c.p.size(); ++i) c.p[i] = get_le32(in + 4 + 4 * i);
  return c;
}

}  // namespace kiv::proto
