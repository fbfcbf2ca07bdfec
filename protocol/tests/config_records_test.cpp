/*
 * Pins the byte layout of the configuration records and of the ROM extra block. Random bytes go
 * through each listed record type and must come back unchanged, which shows that no byte is
 * dropped but not where a field lies. The tests with fixed offsets cover that second half for
 * selected fields. The ROM block test also covers out-of-range counts, language codes and names.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "protocol/config_records.h"
#include "protocol/rom_extra.h"

using namespace kiv::proto;

namespace {

// Every byte of a record is a field: any bytes decode and encode back to
// themselves, and a buffer of another size is refused.
template <class T>
void round_trip(std::mt19937& rng) {
  std::vector<uint8_t> in(T::kSize);
  for (auto& b : in) b = uint8_t(rng());
  T rec;
  // A failed ASSERT leaves only this helper, so the remaining record types still run.
  ASSERT_TRUE(cfg_decode(std::span<const uint8_t>(in), rec)) << T::kSize;
  std::vector<uint8_t> out(T::kSize, 0);
  ASSERT_TRUE(cfg_encode(rec, std::span<uint8_t>(out)));
  EXPECT_EQ(in, out) << T::kSize;
  // One byte too many for the encoder, one too few for the decoder: sizes must match exactly.
  std::vector<uint8_t> wrong(T::kSize + 1);
  EXPECT_FALSE(cfg_encode(rec, std::span<uint8_t>(wrong)));
  EXPECT_FALSE(cfg_decode(std::span<const uint8_t>(in.data(), T::kSize - 1), rec));
}

template <class... T>
void round_trip_all(std::tuple<T...>*) {
  // The fixed seed makes failures repeatable. The generator is shared, so a record's bytes depend
  // on the types listed before it.
  std::mt19937 rng(1601);
  (round_trip<T>(rng), ...);
}

TEST(ConfigRecords, EveryRecordRoundTripsItsBytes) {
  using All = std::tuple<cfg_sys_header_t, cfg_sys_param_t, cfg_local_display_t, cfg_chn_map_t, cfg_chn_color_t,
                         cfg_enc_param_t, cfg_rec_global_t, cfg_rec_chn_t, cfg_reserved_t, cfg_ptz_t,
                         cfg_net_param_t, cfg_schedule_t, cfg_alarm_t, cfg_motion_area_t, cfg_rec_mode_t,
                         cfg_alarm_ctrl_t, cfg_user_t, cfg_osd_overlay_t, cfg_output_t, cfg_auto_maintain_t,
                         cfg_chn_name_t, cfg_exception_t, cfg_mail_t>;
  // The null pointer only carries the type list for deduction and is never dereferenced.
  round_trip_all(static_cast<All*>(nullptr));
}

TEST(ConfigRecords, FieldsLandLittleEndianAtTheirOffsets) {
  cfg_net_param_t n;
  n.ip = 0xC0A8006F;
  n.mobilePort = 8888;
  set_text(n.ddnsPassword, "secret");
  auto b = cfg_bytes(n);
  EXPECT_EQ(b[0], 0x6F);
  EXPECT_EQ(b[3], 0xC0);
  // 8888 is 0x22B8, so 0xB8 comes first and 0x22 second.
  EXPECT_EQ(b[36], 8888 & 0xFF);
  EXPECT_EQ(b[37], 8888 >> 8);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[208])), "secret");

  cfg_output_t o;
  o.brightness = -2;
  o.resolution = 9;
  auto ob = cfg_bytes(o);
  // -2 in 16 bits is 0xFFFE; decoding must restore the sign.
  EXPECT_EQ(ob[2], 0xFE);
  EXPECT_EQ(ob[3], 0xFF);
  EXPECT_EQ(ob[12], 9);
  cfg_output_t back;
  ASSERT_TRUE(cfg_decode(std::span<const uint8_t>(ob), back));
  EXPECT_EQ(back.brightness, -2);

  cfg_schedule_t s;
  s.weekday = 6;
  s.ranges[3].endHour = 24;
  auto sb = cfg_bytes(s);
  EXPECT_EQ(sb[0], 6);
  // Ranges start at byte 4 and take 8 bytes each, with endHour at byte 4 of its range: 4 + 24 + 4
  // = 32.
  EXPECT_EQ(sb[4 + 3 * 8 + 4], 24);

  // A text that fills its field has no terminator; reading stops at the field.
  cfg_user_t u;
  set_text(u.name, "abcdefghij");
  EXPECT_EQ(text_of(u.name), "abcdefgh");
}

TEST(RomExtraBlock, EncodesEveryFieldAtItsOffset) {
  rom_extra_t r;
  r.magic = kRomExtraMagic;
  r.tv = 5;
  r.defaultLang = 3;
  r.enable_lang(33);
  r.entryCount = 25;
  std::copy_n("logo_x", 6, r.entries[19].name.begin());
  r.entries[19].offset = 0x12345;
  std::array<uint8_t, kRomExtraSize> b{};
  rom_extra_encode(r, b);
  EXPECT_TRUE(std::equal(kRomExtraMagic.begin(), kRomExtraMagic.end(), b.begin()));
  EXPECT_EQ(get_le32(&b[28]), 5u);
  EXPECT_EQ(get_le32(&b[36]), 3u);
  EXPECT_EQ(get_le32(&b[44]), 2u);  // code 33: bit 1 of word 1
  EXPECT_EQ(get_le32(&b[108]), 25u);
  // Entries start at 112 and take 52 bytes each; 112 + 988 + 48 = 1148 for the last one's offset.
  EXPECT_EQ(get_le32(&b[112 + 19 * 52 + 48]), 0x12345u);
  rom_extra_t d = rom_extra_decode(b);
  EXPECT_TRUE(d.magic_ok());
  EXPECT_TRUE(d.lang_enabled(33));
  EXPECT_FALSE(d.lang_enabled(32));
  // A code far beyond the bit mask reads as not enabled.
  EXPECT_FALSE(d.lang_enabled(5000));
  // The stored count stays 25, but only 20 entries exist.
  EXPECT_EQ(d.usable_count(), 20u);
  EXPECT_EQ(d.entries[19].name_view(), "logo_x");
  // With no terminator in the field, the view is empty rather than running into the sizes that
  // follow.
  d.entries[0].name.fill('z');
  EXPECT_FALSE(d.entries[0].name_terminated());
  EXPECT_EQ(d.entries[0].name_view(), "");
}

}  // namespace
