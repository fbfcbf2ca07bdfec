/*
 * Routes one sound input of the decoder chips to the audio output and sets its gain. A public call
 * checks the chip type, takes both chip locks, and goes through the table row of that type to the
 * functions that write the registers. Input, volume and the enabled flag are kept in one shared
 * state, which the driver functions read back; callers must therefore store the input before they
 * switch the output on.
 */
#include "local/fchip_audio.h"

#include <mutex>

#include "base/console.h"
#include "local/fchip_regs.h"

namespace kiv::local {

namespace {

// NVP1104 audio is controlled on the first chip alone.
constexpr uint8_t kChip0 = kTwChip0, kChip1 = kTwChip1, kNvpChip = kNvpChip0;

// Every sequence holds both chips' locks (the TW2866/67 sequences touch
// both chips); the kept state is guarded by them as well.
fchip_audio_state_t g_state;

bool read_reg(uint8_t addr, uint8_t reg, uint8_t& v) { return fchip_read_reg(addr, reg, v); }
void write_reg(uint8_t addr, uint8_t reg, uint8_t v) { fchip_write_reg(addr, reg, v); }
void write_low(uint8_t addr, uint8_t reg, int bits, int v) { fchip_write_low(addr, reg, bits, v); }

// One set of functions per chip type. They run with both chip locks already held and must not take
// them.
struct Driver {
  void (*input_select)(int i);
  void (*gain)(int v);
  void (*on_off)(int f);
  void (*playback)(int f);
};

// ---- TW2864 / TW2865: input select in 0xE0, gain in the high nibble of 0xDF ----

template <int kType>
void tw_input_select(int i) {
  uint8_t v = 0;
  if (!read_reg(kChip0, 0xE0, v)) {
    con_printf("error of read 0xe0 reg\n");
    return;
  }
  // The low five bits hold the input; an unchanged one saves the write.
  if ((v & 0x1F) == i) {
    if (kType == kTypeTw2864) con_printf("the tw2864  select same in_ch = %x\n", i);
    else con_printf("the tw2865  select same in_ch = %x\n", i);
    return;
  }
  // The upper three bits are kept: 0xE5 with input 16 becomes 0xF0.
  write_reg(kChip0, 0xE0, uint8_t((v & 0xE0) | (i & 0x1F)));
}

template <int kType>
void tw_gain(int g) {
  uint8_t v = 0;
  if (!read_reg(kChip0, 0xDF, v)) {
    con_printf("error of read 0xdf reg\n");
    return;
  }
  if ((v >> 4) == (g & 0x0F)) {
    if (kType == kTypeTw2864) con_printf(" no change tw2864_audio_aogian ------in val %x == reg %x \n", g, v);
    else con_printf(" no change tw2865_audio_aogian in val %x == reg %x \n", g, v);
    return;
  }
  // Only four bits of gain fit: gain 5 turns 0x83 into 0x53, and 16 would become 0.
  write_reg(kChip0, 0xDF, uint8_t((v & 0x0F) | ((g & 0x0F) << 4)));
}

template <int kType>
void tw_on_off(int f) {
  // Switching off selects the mute input but leaves the kept input alone, so that switching on can
  // return to it.
  tw_input_select<kType>(f ? int(g_state.input) : (kType == kTypeTw2864 ? 18 : 25));
}

template <int kType>
void tw_playback(int f) {
  // Must be stored first, as tw_on_off selects whatever input is kept.
  g_state.input = kAudioInputPlayback;
  tw_on_off<kType>(f);
}

// ---- TW2866 / TW2867: mix mask in 0xDC of each chip -------------------------

uint8_t chip_of_input(int i) { return (i < kAudioInputPlayback && (i & 4)) ? kChip1 : kChip0; }

void tw66_input_select(int i) {
  // Mute touches the first chip's select register only; the mix masks stay.
  if (i == 25) {
    write_low(kChip0, 0xE0, 5, 25);
    return;
  }
  for (uint8_t chip : {kChip0, kChip1}) {
    uint8_t v = 0;
    // Both chips are put on select value 20, and written only if they differ from it.
    if (read_reg(chip, 0xE0, v) && (v & 0x1F) != 20) write_reg(chip, 0xE0, uint8_t((v & 0xE0) | 20));
    write_low(chip, 0xDC, 5, 31);
  }
  // All five mask bits were set above; here one is cleared for the wanted input. Input 6 gives 27
  // on the second chip, the playback input 15 on the first.
  write_low(chip_of_input(i), 0xDC, 5, i == kAudioInputPlayback ? 15 : ((1 << (i & 3)) ^ 31));
}

void tw66_gain(int g) {
  const int i = int(g_state.input);
  if (i == 25) return;
  if (i == kAudioInputPlayback) {
    write_low(kChip0, 0xDF, 4, g & 0x0F);
    return;
  }
  // Drops numbers that have no gain field, such as the initial 255.
  if (i < 0 || i >= kAudioInputPlayback) return;
  const uint8_t chip = chip_of_input(i);
  // Two inputs share a register, the odd one in the high nibble: input 7 with gain 9 goes to the
  // high nibble of 0xDE on the second chip.
  const uint8_t reg = (i & 3) < 2 ? 0xDD : 0xDE;
  uint8_t v = 0;
  if (!read_reg(chip, reg, v)) return;
  if (i & 1) v = uint8_t((v & 0x0F) | ((g & 0x0F) << 4));
  else v = uint8_t((v & 0xF0) | (g & 0x0F));
  write_reg(chip, reg, v);
}

void tw66_on_off(int f) { tw66_input_select(f ? int(g_state.input) : 25); }

void tw66_playback(int f) {
  g_state.input = kAudioInputPlayback;
  tw66_on_off(f);
  // Each input has its own gain field, so the kept volume has to be written for playback too.
  if (f) tw66_gain(int(g_state.volume));
}

// ---- NVP1104: input select in 0xB4, gain in the high nibble of 0xB3 ---------

void nvp_gain(int g) {
  uint8_t v = 0;
  if (!read_reg(kNvpChip, 0xB3, v)) return;
  write_reg(kNvpChip, 0xB3, uint8_t((v & 0x0F) | ((g & 0x0F) << 4)));
}

void nvp_input_select(int i) {
  write_low(kNvpChip, 0xB4, 5, i);
  nvp_gain(int(g_state.volume));
}

// Muting is done by gain 0; the selected input stays.
void nvp_on_off(int f) { nvp_gain(f ? int(g_state.volume) : 0); }

void nvp_playback(int f) {
  nvp_input_select(kAudioInputPlayback);
  // Must come last: nvp_input_select has just written the kept volume, and f = 0 has to bring it
  // down to 0.
  nvp_on_off(f);
}

const Driver* driver() {
  // Rows stand in the order of the chip type numbers, which index them. TW2866 and TW2867 share
  // one set of functions.
  static constexpr Driver kDrivers[5] = {
      {nvp_input_select, nvp_gain, nvp_on_off, nvp_playback},
      {tw_input_select<kTypeTw2864>, tw_gain<kTypeTw2864>, tw_on_off<kTypeTw2864>, tw_playback<kTypeTw2864>},
      {tw_input_select<kTypeTw2865>, tw_gain<kTypeTw2865>, tw_on_off<kTypeTw2865>, tw_playback<kTypeTw2865>},
      {tw66_input_select, tw66_gain, tw66_on_off, tw66_playback},
      {tw66_input_select, tw66_gain, tw66_on_off, tw66_playback},
  };
  const int t = fchip_type();
  return t >= kTypeNvp1104 && t <= kTypeTw2867 ? &kDrivers[t] : nullptr;
}

}  // namespace

// With the chip type unknown every call prints and does nothing (each
// chip type has its own driver; there is none to call).
void fchip_audio_live_select(int c) {
  if (!fchip_usable("fchip_audio_live_select", c)) return;
  FchipBothLocked lk;
  // Stored before on_off, which selects the kept input again on the TW types.
  g_state.input = uint32_t(c);
  g_state.enabled = 1;
  const Driver* d = driver();
  d->input_select(c);
  d->on_off(1);
}

void fchip_audio_volume_set(int v) {
  if (!fchip_usable("fchip_audio_volume_set")) return;
  FchipBothLocked lk;
  const Driver* d = driver();
  if (v == 0) d->on_off(0);
  else if (g_state.volume == 0 && g_state.enabled) d->on_off(1);
  if (g_state.enabled) d->gain(v);
  g_state.volume = uint32_t(v);
}

void fchip_audio_output_enable(int f) {
  if (!fchip_usable("fchip_audio_output_enable")) return;
  FchipBothLocked lk;
  g_state.enabled = uint32_t(f);
  driver()->on_off(f);
}

void fchip_audio_playback_enable(int f) {
  if (!fchip_usable("fchip_audio_playback_enable")) return;
  FchipBothLocked lk;
  g_state.enabled = uint32_t(f);
  const Driver* d = driver();
  if (g_state.volume != 0) d->playback(f);
  // Written even when the kept volume is 0.
  if (f) d->gain(int(g_state.volume));
}

fchip_audio_state_t fchip_audio_state() {
  FchipBothLocked lk;
  return g_state;
}

void fchip_audio_reset() {
  FchipBothLocked lk;
  g_state = fchip_audio_state_t{};
}

}  // namespace kiv::local
