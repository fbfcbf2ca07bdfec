/*
 * Keeps one board-wide chip type in an atomic, from which the default colour and the channel map
 * are looked up at each call. sys_decoder_type sets it, from a text or by a bus probe; until then
 * the colour is null and the map is the identity.
 */
#include "local/fchip_type.h"

#include <atomic>
#include <cstring>

#include "base/console.h"
#include "core/sys_utils.h"
#include "local/fchip_regs.h"

namespace kiv::local {

namespace {
std::atomic<int> g_type{-1};

// Default colour of each chip type: NVP1104, TW2864, TW2865, TW2866, TW2867.
constexpr uint8_t kDefaultColor[5][4] = {
    {110, 141, 176, 0}, {140, 82, 152, 128}, {140, 90, 152, 128}, {140, 90, 152, 128}, {140, 90, 152, 128}};
constexpr uint32_t kIdentityMap[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint32_t kTw2864Map[16] = {0, 3, 2, 1, 4, 7, 6, 5, 8, 11, 10, 9, 12, 15, 14, 13};

const uint32_t* channel_map() { return g_type == kTypeTw2864 ? kTw2864Map : kIdentityMap; }
}  // namespace

int fchip_channel_map(int c) { return c >= 0 && c < 8 ? int(channel_map()[c]) : 0; }

void fchip_channel_map_get(uint32_t dst[16]) {
  const uint32_t* m = channel_map();
  for (int i = 0; i < 16; ++i) dst[i] = m[i];
}

const uint8_t* fchip_default_color_get() {
  // One copy serves both the range check and the index, so a change by another thread in between
  // cannot lead outside the table.
  const int t = g_type;
  return t >= 0 && t < 5 ? kDefaultColor[t] : nullptr;
}

int fchip_type() { return g_type; }

int sys_decoder_type(const char* text) {
  if (text == nullptr) {
    if (g_type >= 0) return g_type;
    // Unknown: an NVP1104 answers at its address, else the board has TW2864s.
    const bool nvp = core::i2c_probe(kNvpChip0) == 0;
    con_printf("sys_decoder_type: %s\n", nvp ? "1104a" : "2864");
    g_type = nvp ? kTypeNvp1104 : kTypeTw2864;
    return g_type;
  }
  int t = -1;
  if (std::strstr(text, "2865")) {
    t = 2;
  } else if (std::strstr(text, "2864")) {
    t = 1;
  } else if (std::strstr(text, "1104")) {
    t = 0;
  } else if (std::strstr(text, "1114")) {
    con_printf("1114A->1104\n");
    t = 0;
  } else if (std::strstr(text, "2866")) {
    t = 3;
  } else if (std::strstr(text, "2867")) {
    t = 4;
  }
  // A text that names no known chip stores -1 too, which forgets the earlier type and makes the
  // next call without a text probe the bus.
  g_type = t;
  return t;
}

}  // namespace kiv::local
