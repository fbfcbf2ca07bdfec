/*
 * Supplies default values for the configuration's entries and stores them in one of two ways. The
 * creation functions return records by value. cfg_build_default_image encodes those records into a
 * plain byte array at the offsets of the section table, touching neither store nor file, while the
 * default writers send records through the store's setters. Writers that keep part of the stored
 * record read it first, so the store must be loaded before they run. Some values depend on the
 * board: language and video system come from the flash block, colour and VGA values from hooks
 * that may be unset.
 */
#include "core/config_sections.h"

#include <cstdio>
#include <cstring>

#include "core/config_store.h"
#include "core/product.h"
#include "core/romextra.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

// The encoder's frame-rate table: 8 rows (encode size 0-7) of 4 columns;
// column 1 is the highest frame rate of that size.
constexpr uint8_t kFrameRatePal[8][4] = {{25, 25, 25, 25}, {25, 25, 25, 12}, {25, 12, 12, 6}, {25, 12, 12, 6},
                                         {12, 6, 6, 3},    {12, 6, 6, 3},    {12, 6, 6, 3},   {12, 6, 6, 3}};
constexpr uint8_t kFrameRateNtsc[8][4] = {{30, 30, 30, 30}, {30, 30, 30, 15}, {30, 15, 15, 7}, {30, 15, 15, 7},
                                          {15, 7, 7, 4},    {15, 7, 7, 4},    {15, 7, 7, 4},   {15, 7, 7, 4}};

// Sets the kind and the closing hour; the start stays whatever a fresh record holds. Hour 24
// stands for the end of the day.
cfg_time_range_t whole_day(uint8_t kind) {
  cfg_time_range_t r;
  r.kind = kind;
  r.endHour = 24;
  return r;
}

template <class T>
void put_section(std::span<uint8_t, CONFIGSIZE> image, CfgSection s, int index, const T& rec) {
  // The stride comes from the section table and the length from the record type, so T must be the
  // type listed for the section. The index is not checked here. Entry 3 of alarm_in goes to 10676
  // + 3 x 12 = 10712.
  const CfgSectionInfo& info = cfg_section_info(s);
  cfg_encode(rec, image.subspan(info.offset + size_t(index) * info.entry_size, T::kSize));
}

// Stores one record in every entry of a section; -1 when a store failed.
template <class T, class Make>
int store_all(CfgSection s, Make make) {
  // A failed entry does not end the loop: the remaining entries still get their default, and the
  // failure shows in the result.
  int rc = 0;
  for (uint32_t i = 0; i < cfg_section_info(s).entries; ++i)
    if (cfg_set(s, int(i), T(make(int(i)))) != 0) rc = -1;
  return rc;
}

}  // namespace

int cfg_frame_rate_limit(int video_system, int encode_size) {
  // This check guards both table reads below. Size 3 gives 12 in PAL and 15 in NTSC.
  if (encode_size < 0 || encode_size > 7) return 1;
  if (video_system == 0) return kFrameRatePal[encode_size][1];
  if (video_system == 1) return kFrameRateNtsc[encode_size][1];
  return 1;
}

void cfg_frame_rates_clamp(int video_system, int encode_size) {
  const int limit = cfg_frame_rate_limit(video_system, encode_size);
  for (int c = 0; c < int(kChannels); ++c) {
    cfg_enc_param_t e;
    // Entries within the limit are not stored again, which saves a file write and sync for each.
    // In PAL with size 4 the limit is 6, so a stored 25 becomes 6 and a stored 5 stays.
    if (cfg_get_enc_param(c, &e) == 0 && e.frameRate > limit) {
      e.frameRate = uint8_t(limit);
      cfg_set_enc_param(c, e);
    }
    // The sub stream is held to the same limit, the one of the main-stream size, not to a limit of
    // its own size.
    if (cfg_get_sub_enc_param(c, &e) == 0 && e.frameRate > limit) {
      e.frameRate = uint8_t(limit);
      cfg_set_sub_enc_param(c, e);
    }
  }
}

cfg_sys_header_t cfg_sys_header_build() {
  cfg_sys_header_t h;
  h.channels = 8;
  h.caps1 = {8, 2, 8, 4, 2, 1, 7};
  // The next start reads this number at file offset 8 to decide whether the file needs converting,
  // so it must change together with the layout.
  h.layoutVersion = kLayoutVersion;
  h.caps10 = {1, 0, 1, 0, 1, 30};
  set_text(h.layoutDate, "20110113");
  h.caps24 = {5, 0};
  h.uart = 2;
  h.mobileVersion = 0x0102;
  h.caps32 = {138, 0, 255, 0};
  // PAL and NTSC limits in pairs for sizes 1, 3 and 7: 25, 30, 12, 15, 6, 7.
  h.maxFrameRate = {kFrameRatePal[1][1], kFrameRateNtsc[1][1], kFrameRatePal[3][1],
                    kFrameRateNtsc[3][1], kFrameRatePal[7][1], kFrameRateNtsc[7][1]};
  return h;
}

cfg_sys_param_t cfg_sys_param_creation() {
  // The flash block gives the board's language and video system, whichever
  // program creates the configuration.
  romextra_read_once();
  cfg_sys_param_t p;
  p.language = uint8_t(romextra_get_lang());
  p.videoSystem = uint8_t(romextra_get_tv_std());
  return p;
}

cfg_local_display_t cfg_local_display_creation() {
  cfg_local_display_t d;
  d.data[3] = 5;
  return d;
}

cfg_chn_map_t cfg_chn_map_creation() {
  cfg_chn_map_t m;
  for (size_t i = 0; i < m.map.size(); ++i) m.map[i] = uint8_t(i);
  return m;
}

// The values follow the field order of the record; the third is the frame rate.
cfg_enc_param_t cfg_enc_param_creation() { return {0, 1, 25, 2, 20, 1, 4, 0}; }
// The rate of 2 is stored as it is, since cfg_set_raw raises low rates in the main-stream section
// alone.
cfg_enc_param_t cfg_sub_enc_param_creation() { return {0, 1, 2, 3, 20, 0, 0, 0}; }
// startup_encoder_fixups stores these over the creation values above, so changes to the sub stream
// do not outlive a restart.
cfg_enc_param_t cfg_sub_enc_param_start() { return {0, 1, 3, 2, 20, 0, 144, 0}; }

cfg_rec_global_t cfg_rec_global_creation() { return {0, 60}; }
cfg_rec_chn_t cfg_rec_chn_creation() { return {1}; }

cfg_ptz_t cfg_ptz_creation() {
  cfg_ptz_t p;
  p.baudIndex = 3;
  p.protocol = 1;
  return p;
}

cfg_net_param_t cfg_net_param_creation() {
  cfg_net_param_t n;
  n.ip = 0xC0A8006F;       // 192.168.0.111
  n.netmask = 0xFFFFFF00;  // 255.255.255.0
  n.gateway = 0xC0A80001;  // 192.168.0.1
  n.cmdPort = 7777;
  n.httpPort = 80;
  n.mobilePort = 8888;
  return n;
}

cfg_schedule_t cfg_schedule_creation(int table, int entry) {
  cfg_schedule_t s;
  // Entries run channel by channel, seven days each: entry 10 is channel 1, weekday 3.
  s.weekday = uint32_t(entry % 7);
  // Table 4, recording, has its own range kinds and sets the whole row of ranges; for the other
  // tables the first two are set.
  if (table == 4) {
    s.ranges[0] = whole_day(6);
    for (size_t r = 1; r < s.ranges.size(); ++r) s.ranges[r] = whole_day(0);
  } else {
    s.ranges[0] = whole_day(3);
    s.ranges[1] = whole_day(0);
  }
  return s;
}

cfg_alarm_t cfg_alarm_creation(int table, int channel) {
  cfg_alarm_t a;
  a.holdSeconds = table == 0 ? 10 : 5;
  a.sensitivity = 2;
  // A motion alarm records its own channel, so channel 3 gives mask 8; the other tables start with
  // no channel to record.
  a.recordMask = table == 3 ? (1u << channel) : 0;
  a.outputMask = 0xFFFF;
  return a;
}

cfg_motion_area_t cfg_motion_area_creation() {
  cfg_motion_area_t m;
  m.rows.fill(0xFF);
  return m;
}

cfg_alarm_ctrl_t cfg_alarm_ctrl_creation() {
  cfg_alarm_ctrl_t c;
  c.outputEnable = 0xFFFF;
  return c;
}

cfg_osd_overlay_t cfg_osd_overlay_creation() {
  cfg_osd_overlay_t o;
  o.timeX = 480;
  o.timeY = 36;
  o.titleX = 0;
  o.titleY = 36;
  o.timeShown = 1;
  o.titleShown = 1;
  return o;
}

cfg_output_t cfg_output_creation() {
  cfg_output_t o;
  // The hook runs first, so volume and resolution below replace whatever it put there. Its result
  // can be ignored: without a hook the record keeps its initial values.
  cfg_vga_default(o);
  o.volume = 4;
  o.resolution = 1;
  return o;
}

cfg_chn_name_t cfg_chn_name_creation(int channel) {
  cfg_chn_name_t n;
  char text[16];
  // Channels count from 0 in the code but from 1 on screen, so channel 0 becomes "CH 01".
  std::snprintf(text, sizeof text, "CH %02d", channel + 1);
  set_text(n.name, text);
  return n;
}

// Kinds without a case keep the buzzer value of a fresh record.
cfg_exception_t cfg_exception_creation(int kind) {
  cfg_exception_t e;
  switch (kind) {
    case 0: e.buzzer = 2; break;
    case 1: e.buzzer = 1; break;
    case 3: e.buzzer = 1; break;
    case 6: e.buzzer = 4; break;
    default: break;
  }
  return e;
}

void cfg_build_default_image(std::span<uint8_t, CONFIGSIZE> image) {
  // Clearing comes first because the reserved, rec_mode, auto_maintain and mail sections and the
  // unused account slots are not filled below and rely on these zeros.
  std::memset(image.data(), 0, image.size());
  put_section(image, CfgSection::sys_header, 0, cfg_sys_header_build());
  put_section(image, CfgSection::sys_param, 0, cfg_sys_param_creation());
  put_section(image, CfgSection::local_display, 0, cfg_local_display_creation());
  put_section(image, CfgSection::chn_map, 0, cfg_chn_map_creation());
  cfg_chn_color_t color;
  // Asked once for all channels; without a chip colour the chn_color entries stay zero.
  const bool have_color = cfg_chip_default_color(color);
  for (int c = 0; c < int(kChannels); ++c) {
    if (have_color) put_section(image, CfgSection::chn_color, c, color);
    put_section(image, CfgSection::enc_param, c, cfg_enc_param_creation());
    put_section(image, CfgSection::sub_enc_param, c, cfg_sub_enc_param_creation());
    put_section(image, CfgSection::rec_chn, c, cfg_rec_chn_creation());
    put_section(image, CfgSection::ptz, c, cfg_ptz_creation());
    put_section(image, CfgSection::alarm_in, c, cfg_alarm_creation(0, c));
    put_section(image, CfgSection::alarm_cover, c, cfg_alarm_creation(1, c));
    put_section(image, CfgSection::alarm_videoloss, c, cfg_alarm_creation(2, c));
    put_section(image, CfgSection::alarm_motion, c, cfg_alarm_creation(3, c));
    put_section(image, CfgSection::motion_area, c, cfg_motion_area_creation());
    put_section(image, CfgSection::osd_overlay, c, cfg_osd_overlay_creation());
    put_section(image, CfgSection::chn_name, c, cfg_chn_name_creation(c));
  }
  put_section(image, CfgSection::rec_global, 0, cfg_rec_global_creation());
  put_section(image, CfgSection::net_param, 0, cfg_net_param_creation());
  // The order must match the table numbers of cfg_schedule_creation: sched_record has to be at
  // index 4 to get the recording ranges.
  const CfgSection tables[] = {CfgSection::sched_cover, CfgSection::sched_videoloss, CfgSection::sched_motion,
                               CfgSection::sched_alarm_in, CfgSection::sched_record};
  for (int t = 0; t < 5; ++t)
    for (int e = 0; e < int(kScheduleEntries); ++e) put_section(image, tables[t], e, cfg_schedule_creation(t, e));
  put_section(image, CfgSection::alarm_ctrl, 0, cfg_alarm_ctrl_creation());
  put_section(image, CfgSection::output, 0, cfg_output_creation());
  for (int k = 0; k < int(kExceptionKinds); ++k) put_section(image, CfgSection::exception, k, cfg_exception_creation(k));
  // Built-in accounts fill the slots from 0 upwards; the list must fit the 12 slots, as the
  // account section is followed directly by osd_overlay.
  int slot = 0;
  for (const BuiltinAccount& a : product_builtin_accounts()) {
    cfg_user_t u;
    set_text(u.name, a.name);
    set_text(u.password, a.password);
    u.accountFlag = 1;
    u.builtin = 1;
    u.rights = a.rights;
    put_section(image, CfgSection::user, slot++, u);
  }
}

// ---------------------------------------------------------------------------
// Default writers.

int cfg_sys_header_default() { return cfg_set_sys_header(cfg_sys_header_build()); }

int cfg_sys_param_default() {
  cfg_sys_param_t p;
  // Stopping here when the read fails keeps a record that was not filled from being written over
  // the stored one.
  if (cfg_get_sys_param(&p) != 0) return -1;
  p.dateTimeFormat = {0, 0, 0};
  return cfg_set_sys_param(p);
}

int cfg_local_display_default() { return cfg_set_local_display(cfg_local_display_creation()); }
int cfg_chn_map_default() { return cfg_set_chn_map(cfg_chn_map_creation()); }

int cfg_chn_color_default() {
  cfg_chn_color_t color;
  // No chip colour counts as success, and the stored colours remain.
  if (!cfg_chip_default_color(color)) return 0;
  return store_all<cfg_chn_color_t>(CfgSection::chn_color, [&](int) { return color; });
}

int cfg_reserved_default() { return cfg_set_reserved(cfg_reserved_t{}); }

int cfg_ptz_default() {
  return store_all<cfg_ptz_t>(CfgSection::ptz, [](int) { return cfg_ptz_creation(); });
}

int cfg_net_param_default() {
  cfg_net_param_t n;
  if (cfg_get_net_param(&n) != 0) return -1;
  n.reserved12 = 0;
  n.dns = 0;
  n.cmdPort = 7777;
  n.httpPort = 80;
  n.pad24 = {0, 0, 0};
  n.ddnsType = 0;
  n.pppoeOn = 0;
  n.mobilePort = 8888;
  return cfg_set_net_param(n);
}

int cfg_alarm_ctrl_default() { return cfg_set_alarm_ctrl(cfg_alarm_ctrl_creation()); }

int cfg_output_default() {
  cfg_output_t stored;
  if (cfg_get_output(&stored) != 0) return -1;
  // Starts from the creation record, which asks the VGA hook afresh, then puts the stored
  // resolution back over the creation value of 1.
  cfg_output_t o = cfg_output_creation();
  o.resolution = stored.resolution;
  return cfg_set_output(o);
}

int cfg_auto_maintain_default() { return cfg_set_auto_maintain(cfg_auto_maintain_t{}); }

// The entry index that store_all passes serves as the channel number.
int cfg_chn_name_default() { return store_all<cfg_chn_name_t>(CfgSection::chn_name, cfg_chn_name_creation); }

int cfg_exception_default() { return store_all<cfg_exception_t>(CfgSection::exception, cfg_exception_creation); }

int cfg_sub_enc_param_default() {
  return store_all<cfg_enc_param_t>(CfgSection::sub_enc_param, [](int) { return cfg_sub_enc_param_start(); });
}

int cfg_mail_default() { return cfg_set_mail(cfg_mail_t{}); }

}  // namespace kiv::core
