// The sections of the configuration file "/mnt/mtd/config8.txt": one table
// gives each section's record type, file offset and number of entries; the
// section ids, the directory and the typed getters and setters are made
// from it. The file (and the image in memory) is a row of these sections at
// fixed offsets, with no gaps, 13,248 bytes in all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/config_records.h"

namespace kiv::core {

// name, record type, file offset, entries, ONE (no index) or MANY (indexed:
// channel 0-7, schedule entry channel x 7 + weekday 0-55, exception kind
// 0-19, account slot 0-11).
#define KIV_CFG_SECTIONS(X)                                    \
  X(sys_header, cfg_sys_header_t, 0, 1, ONE)                   \
  X(sys_param, cfg_sys_param_t, 56, 1, ONE)                    \
  X(local_display, cfg_local_display_t, 64, 1, ONE)            \
  X(chn_map, cfg_chn_map_t, 84, 1, ONE)                        \
  X(chn_color, cfg_chn_color_t, 120, 8, MANY)                  \
  X(enc_param, cfg_enc_param_t, 152, 8, MANY)                  \
  X(rec_global, cfg_rec_global_t, 216, 1, ONE)                 \
  X(rec_chn, cfg_rec_chn_t, 220, 8, MANY)                      \
  X(reserved, cfg_reserved_t, 252, 1, ONE)                     \
  X(ptz, cfg_ptz_t, 260, 8, MANY)                              \
  X(net_param, cfg_net_param_t, 356, 1, ONE)                   \
  X(sched_cover, cfg_schedule_t, 596, 56, MANY)                \
  X(sched_videoloss, cfg_schedule_t, 2612, 56, MANY)           \
  X(sched_motion, cfg_schedule_t, 4628, 56, MANY)              \
  X(sched_alarm_in, cfg_schedule_t, 6644, 56, MANY)            \
  X(sched_record, cfg_schedule_t, 8660, 56, MANY)              \
  X(alarm_in, cfg_alarm_t, 10676, 8, MANY)                     \
  X(alarm_cover, cfg_alarm_t, 10772, 8, MANY)                  \
  X(alarm_videoloss, cfg_alarm_t, 10868, 8, MANY)              \
  X(alarm_motion, cfg_alarm_t, 10964, 8, MANY)                 \
  X(motion_area, cfg_motion_area_t, 11060, 8, MANY)            \
  X(rec_mode, cfg_rec_mode_t, 11572, 1, ONE)                   \
  X(alarm_ctrl, cfg_alarm_ctrl_t, 11580, 1, ONE)               \
  X(user, cfg_user_t, 11616, 12, MANY)                         \
  X(osd_overlay, cfg_osd_overlay_t, 12000, 8, MANY)            \
  X(output, cfg_output_t, 12288, 1, ONE)                       \
  X(auto_maintain, cfg_auto_maintain_t, 12308, 1, ONE)         \
  X(chn_name, cfg_chn_name_t, 12316, 8, MANY)                  \
  X(exception, cfg_exception_t, 12444, 20, MANY)               \
  X(sub_enc_param, cfg_enc_param_t, 12604, 8, MANY)            \
  X(mail, cfg_mail_t, 12668, 1, ONE)

constexpr size_t CONFIGSIZE = 13248;
// Layout version of the current file: firmware 6.65.
constexpr uint16_t kLayoutVersion = 0x0641;
constexpr size_t kChannels = size_t(proto::kChannelCount);
constexpr size_t kUserSlots = 12;
constexpr size_t kScheduleEntries = 56;
constexpr size_t kExceptionKinds = 20;

enum class CfgSection : int {
#define KIV_CFG_ENUM(name, T, off, n, kind) name,
  KIV_CFG_SECTIONS(KIV_CFG_ENUM)
#undef KIV_CFG_ENUM
      count
};

struct CfgSectionInfo {
  const char* name;
  uint32_t offset;      // file offset of entry 0
  uint32_t entry_size;  // bytes of one entry
  uint32_t entries;     // 1 for a section without index
  constexpr uint32_t end() const { return offset + entry_size * entries; }
};

inline constexpr CfgSectionInfo kCfgSections[] = {
#define KIV_CFG_INFO(name, T, off, n, kind) {#name, off, uint32_t(proto::T::kSize), n},
    KIV_CFG_SECTIONS(KIV_CFG_INFO)
#undef KIV_CFG_INFO
};

constexpr const CfgSectionInfo& cfg_section_info(CfgSection s) { return kCfgSections[int(s)]; }

// The sections tile the file without gaps.
constexpr bool cfg_sections_tile() {
  uint32_t at = 0;
  for (const auto& s : kCfgSections) {
    if (s.offset != at) return false;
    at = s.end();
  }
  return at == CONFIGSIZE;
}
static_assert(cfg_sections_tile(), "configuration sections must tile the 13,248-byte file");
static_assert(cfg_section_info(CfgSection::mail).offset == 12668);
static_assert(cfg_section_info(CfgSection::user).end() == 12000);

// Copies entry `index` (0 for a section without index) of a section out of
// the image into `dst`, which must have the entry's size. -1 when the index
// or the size is wrong; the destination is then untouched.
int cfg_get_raw(CfgSection s, int index, std::span<uint8_t> dst);
// Copies `src` into the image at the entry's place and writes the same
// bytes to the file, flushed and synced. -1 when the index or the size is
// wrong (nothing is stored) or when the file write failed or was short.
// The main-stream encoder entry's frame rate (byte 2) is raised to 3 when it
// is 2 or less.
int cfg_set_raw(CfgSection s, int index, std::span<const uint8_t> src);

// Typed access through a record's codec.
template <class T>
int cfg_get(CfgSection s, int index, T* dst) {
  uint8_t buf[T::kSize];
  if (dst == nullptr || cfg_get_raw(s, index, buf) != 0) return -1;
  return proto::cfg_decode(std::span<const uint8_t>(buf), *dst) ? 0 : -1;
}
template <class T>
int cfg_set(CfgSection s, int index, const T& src) {
  auto b = proto::cfg_bytes(src);
  return cfg_set_raw(s, index, b);
}

// Getters and setters of every section:
//   int cfg_get_<name>([int index,] proto::<type>* dst);
//   int cfg_set_<name>([int index,] const proto::<type>& src);
//   int cfg_set_<name>([int index,] std::span<const uint8_t> body);  // a body of another size stores nothing
#define KIV_CFG_ACCESS_ONE(name, T)                                                                          \
  inline int cfg_get_##name(proto::T* dst) { return cfg_get(CfgSection::name, 0, dst); }                    \
  inline int cfg_set_##name(const proto::T& src) { return cfg_set(CfgSection::name, 0, src); }              \
  inline int cfg_set_##name(std::span<const uint8_t> body) { return cfg_set_raw(CfgSection::name, 0, body); }
#define KIV_CFG_ACCESS_MANY(name, T)                                                                         \
  inline int cfg_get_##name(int index, proto::T* dst) { return cfg_get(CfgSection::name, index, dst); }     \
  inline int cfg_set_##name(int index, const proto::T& src) { return cfg_set(CfgSection::name, index, src); } \
  inline int cfg_set_##name(int index, std::span<const uint8_t> body) {                                      \
    return cfg_set_raw(CfgSection::name, index, body);                                                       \
  }
#define KIV_CFG_ACCESS(name, T, off, n, kind) KIV_CFG_ACCESS_##kind(name, T)
KIV_CFG_SECTIONS(KIV_CFG_ACCESS)
#undef KIV_CFG_ACCESS
#undef KIV_CFG_ACCESS_ONE
#undef KIV_CFG_ACCESS_MANY

// ---------------------------------------------------------------------------
// Defaults.

// Highest frame rate of an encode size (0-7) in a video system (0 PAL,
// 1 NTSC): column 1 of the encoder's frame-rate table. 1 for any other
// video system or size.
int cfg_frame_rate_limit(int video_system, int encode_size);
// Every channel's stored main- and sub-stream frame rate lowered to the
// limit of the video system and main-stream encode size (at start, and
// when a new main-stream size reaches every channel).
void cfg_frame_rates_clamp(int video_system, int encode_size);

// The default system header (layout 1601 and the capability bytes).
proto::cfg_sys_header_t cfg_sys_header_build();

// Creation defaults of single entries (pure; nothing is stored).
proto::cfg_sys_param_t cfg_sys_param_creation();
proto::cfg_local_display_t cfg_local_display_creation();
proto::cfg_chn_map_t cfg_chn_map_creation();
proto::cfg_enc_param_t cfg_enc_param_creation();
proto::cfg_enc_param_t cfg_sub_enc_param_creation();
proto::cfg_enc_param_t cfg_sub_enc_param_start();  // stored at every start
proto::cfg_rec_global_t cfg_rec_global_creation();
proto::cfg_rec_chn_t cfg_rec_chn_creation();
proto::cfg_ptz_t cfg_ptz_creation();
proto::cfg_net_param_t cfg_net_param_creation();
// Schedule tables: 0 cover, 1 video loss, 2 motion, 3 alarm input, 4 record.
proto::cfg_schedule_t cfg_schedule_creation(int table, int entry);
// Alarm tables: 0 alarm input, 1 cover, 2 video loss, 3 motion.
proto::cfg_alarm_t cfg_alarm_creation(int table, int channel);
proto::cfg_motion_area_t cfg_motion_area_creation();
proto::cfg_alarm_ctrl_t cfg_alarm_ctrl_creation();
proto::cfg_osd_overlay_t cfg_osd_overlay_creation();
proto::cfg_output_t cfg_output_creation();
proto::cfg_chn_name_t cfg_chn_name_creation(int channel);
proto::cfg_exception_t cfg_exception_creation(int kind);

// The whole file as it is right after creation with every default (the
// account table holding the built-in accounts, the e-mail section zero).
void cfg_build_default_image(std::span<uint8_t, CONFIGSIZE> image);

// Default writers: build a section's default and store it through its
// setter. 0, or -1 when a store failed.
int cfg_sys_header_default();
int cfg_sys_param_default();      // date/time format cleared; language, remote id, video system kept
int cfg_local_display_default();
int cfg_chn_map_default();
int cfg_chn_color_default();      // the decoder chip's colour; nothing written when it gives none
int cfg_reserved_default();
int cfg_ptz_default();
int cfg_net_param_default();      // ports and offsets 12-28 reset; address, DHCP, UPnP, MAC, DDNS texts kept
int cfg_alarm_ctrl_default();
int cfg_output_default();         // keeps the stored resolution (byte 12)
int cfg_auto_maintain_default();
int cfg_chn_name_default();
int cfg_exception_default();
int cfg_sub_enc_param_default();  // the every-start sub-stream values on all channels
int cfg_mail_default();

}  // namespace kiv::core
