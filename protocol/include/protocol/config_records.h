// Records of the recorder's configuration ("/mnt/mtd/config8.txt"). The same
// bytes travel as command bodies between the recorder, the menu program and
// PC clients, so the records live here, shared by the programs.
//
// Each record lists its fields once, in file order, in `fields()`; the one
// encoder and the one decoder below walk that list, so reading and writing
// can never disagree. Every byte of a record is a field (unnamed bytes
// included), so a decode followed by an encode gives the same bytes back.
// Multi-byte fields are little-endian. Sizes and the offsets the file
// format fixes are pinned by static_assert at the end of this file.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "protocol/bytes.h"
#include "protocol/channels.h"

namespace kiv::proto {

template <size_t N>
using Bytes = std::array<uint8_t, N>;
// Text in a fixed field, NUL padded; not terminated when it fills the field.
template <size_t N>
using Text = std::array<char, N>;

template <size_t N>
inline void set_text(Text<N>& t, std::string_view s) {
  t.fill(0);
  for (size_t i = 0; i < N && i < s.size(); ++i) t[i] = s[i];
}
// The text of a fixed field, never read past the field.
template <size_t N>
inline std::string_view text_of(const Text<N>& t) {
  size_t n = 0;
  while (n < N && t[n] != 0) ++n;
  return std::string_view(t.data(), n);
}

// System header (file offset 0). The layout version is major << 8 | minor
// of the firmware version that defined the layout.
struct cfg_sys_header_t {
  static constexpr size_t kSize = 56;
  uint8_t channels = 0;         // 0 number of video channels
  Bytes<7> caps1{};             // 1-7 capability bytes
  uint16_t layoutVersion = 0;   // 8
  Bytes<6> caps10{};            // 10-15 capability bytes
  Text<8> layoutDate{};         // 16 "yyyymmdd", no terminator
  Bytes<2> caps24{};            // 24-25
  uint16_t reserved26 = 0;      // 26
  uint8_t uart = 0;             // 28 UART number, printed at start
  uint8_t pad29 = 0;            // 29
  uint16_t mobileVersion = 0;   // 30 mobile protocol version
  Bytes<4> caps32{};            // 32-35
  // 36-41 highest frame rates: PAL/NTSC of encode sizes 1, 3 and 7.
  Bytes<6> maxFrameRate{};
  Bytes<14> pad42{};            // 42-55
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.channels);
    f(s.caps1);
    f(s.layoutVersion);
    f(s.caps10);
    f(s.layoutDate);
    f(s.caps24);
    f(s.reserved26);
    f(s.uart);
    f(s.pad29);
    f(s.mobileVersion);
    f(s.caps32);
    f(s.maxFrameRate);
    f(s.pad42);
  }
};

// General system parameters (offset 56).
struct cfg_sys_param_t {
  static constexpr size_t kSize = 8;
  Bytes<3> dateTimeFormat{};  // 0-2
  uint8_t language = 0;       // 3 menu language
  uint8_t remoteId = 0;       // 4 remote-control id
  uint8_t videoSystem = 0;    // 5 0 PAL, 1 NTSC
  Bytes<2> pad6{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.dateTimeFormat);
    f(s.language);
    f(s.remoteId);
    f(s.videoSystem);
    f(s.pad6);
  }
};

// Local live display settings (offset 64). The menu program owns their
// meaning; the recorder stores and hands them back.
struct cfg_local_display_t {
  static constexpr size_t kSize = 20;
  Bytes<20> data{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.data);
  }
};

// Channel map (offset 84): a u32 and 32 channel numbers. Read by no module.
struct cfg_chn_map_t {
  static constexpr size_t kSize = 36;
  uint32_t head = 0;
  Bytes<32> map{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.head);
    f(s.map);
  }
};

// Picture colour of one channel (offset 120, 8 channels).
struct cfg_chn_color_t {
  static constexpr size_t kSize = 4;
  uint8_t brightness = 0;
  uint8_t contrast = 0;
  uint8_t saturation = 0;
  uint8_t hue = 0;
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.brightness);
    f(s.contrast);
    f(s.saturation);
    f(s.hue);
  }
};

// Encoder parameters of one channel's stream (main stream at offset 152,
// sub stream at 12604; 8 channels each).
struct cfg_enc_param_t {
  static constexpr size_t kSize = 8;
  uint8_t encodeType = 0;  // 0
  uint8_t encodeSize = 0;  // 1 index 0-7 into the frame-rate table
  uint8_t frameRate = 0;   // 2
  uint8_t quality = 0;     // 3 picture quality index
  uint8_t encValue = 0;    // 4 a further encoder value (20 in all defaults)
  uint8_t streamCtrl = 0;  // 5 1 variable, 0 constant bit rate
  // 6 bit 7 set: (value & 0x7f) x 8192 bit/s, else an index into the
  // encoder's bit-rate table.
  uint8_t bitRate = 0;
  uint8_t reserved7 = 0;
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.encodeType);
    f(s.encodeSize);
    f(s.frameRate);
    f(s.quality);
    f(s.encValue);
    f(s.streamCtrl);
    f(s.bitRate);
    f(s.reserved7);
  }
};

// Global record settings (offset 216).
struct cfg_rec_global_t {
  static constexpr size_t kSize = 4;
  uint16_t diskFullPolicy = 0;
  uint16_t fileMinutes = 0;  // recording file duration
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.diskFullPolicy);
    f(s.fileMinutes);
  }
};

// Per-channel record setting (offset 220, 8 channels).
struct cfg_rec_chn_t {
  static constexpr size_t kSize = 4;
  uint32_t setting = 0;
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.setting);
  }
};

// Reserved (offset 252). Read by no module.
struct cfg_reserved_t {
  static constexpr size_t kSize = 8;
  Bytes<8> data{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.data);
  }
};

// PTZ line of one channel (offset 260, 8 channels).
struct cfg_ptz_t {
  static constexpr size_t kSize = 12;
  uint16_t baudIndex = 0;  // 0 index 0-7
  uint8_t dataBits = 0;    // 2 index: 8, 7, 6, 5 bits
  uint8_t pad3 = 0;
  uint8_t stopBits = 0;    // 4 index: 1, 2
  uint8_t parity = 0;      // 5 index: none, odd, even
  Bytes<2> pad6{};
  uint8_t protocol = 0;    // 8 0 none, 1-3 Pelco-D, 16-18 Pelco-P
  uint8_t address = 0;     // 9 camera address
  Bytes<2> pad10{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.baudIndex);
    f(s.dataBits);
    f(s.pad3);
    f(s.stopBits);
    f(s.parity);
    f(s.pad6);
    f(s.protocol);
    f(s.address);
    f(s.pad10);
  }
};

// Network settings (offset 356). Addresses are u32 numbers with the first
// octet in the high byte.
struct cfg_net_param_t {
  static constexpr size_t kSize = 240;
  uint32_t ip = 0;            // 0
  uint32_t netmask = 0;       // 4
  uint32_t gateway = 0;       // 8
  uint32_t reserved12 = 0;    // 12
  uint32_t dns = 0;           // 16
  uint16_t cmdPort = 0;       // 20 command port of PC clients
  uint16_t httpPort = 0;      // 22
  Bytes<3> pad24{};           // 24
  uint8_t ddnsType = 0;       // 27
  uint8_t pppoeOn = 0;        // 28
  uint8_t dhcpOn = 0;         // 29
  uint8_t upnpOn = 0;         // 30
  Bytes<5> pad31{};           // 31
  uint16_t mobilePort = 0;    // 36 (0 is read as 8888)
  Bytes<6> mac{};             // 38 MAC address of eth0
  uint32_t pppoeAddr = 0;     // 44 address of ppp0 (filled by the get; 0 when not connected)
  Text<32> pppoeUser{};       // 48 PPPoE account
  Text<32> pppoePassword{};   // 80
  Text<64> ddnsHost{};        // 112
  Text<32> ddnsUser{};        // 176
  Text<32> ddnsPassword{};    // 208
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.ip);
    f(s.netmask);
    f(s.gateway);
    f(s.reserved12);
    f(s.dns);
    f(s.cmdPort);
    f(s.httpPort);
    f(s.pad24);
    f(s.ddnsType);
    f(s.pppoeOn);
    f(s.dhcpOn);
    f(s.upnpOn);
    f(s.pad31);
    f(s.mobilePort);
    f(s.mac);
    f(s.pppoeAddr);
    f(s.pppoeUser);
    f(s.pppoePassword);
    f(s.ddnsHost);
    f(s.ddnsUser);
    f(s.ddnsPassword);
  }
};

// One time range of a schedule entry. End hour 24 is the end of the day; a
// range whose start is not before its end is empty.
struct cfg_time_range_t {
  static constexpr size_t kSize = 8;
  uint8_t startHour = 0;
  uint8_t startMinute = 0;
  uint8_t startSecond = 0;
  uint8_t kind = 0;  // kind flags
  uint8_t endHour = 0;
  uint8_t endMinute = 0;
  uint8_t endSecond = 0;
  uint8_t reserved = 0;
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.startHour);
    f(s.startMinute);
    f(s.startSecond);
    f(s.kind);
    f(s.endHour);
    f(s.endMinute);
    f(s.endSecond);
    f(s.reserved);
  }
};

// One schedule entry: a weekday of a channel (five tables of 56 entries,
// entry index channel x 7 + weekday).
struct cfg_schedule_t {
  static constexpr size_t kSize = 36;
  uint32_t weekday = 0;  // 0-6, 0 Sunday
  std::array<cfg_time_range_t, 4> ranges{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.weekday);
    f(s.ranges);
  }
};

// Alarm reaction of one channel (four tables of 8 channels).
struct cfg_alarm_t {
  static constexpr size_t kSize = 12;
  uint8_t deviceType = 0;       // 0 alarm input only
  uint8_t holdSeconds = 0;      // 1 0 none
  uint8_t sequenceDisplay = 0;  // 2 alarm input only
  uint8_t sensitivity = 0;      // 3 motion only
  uint32_t recordMask = 0;      // 4 bit n = channel n
  uint32_t outputMask = 0;      // 8 bit n = output n
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.deviceType);
    f(s.holdSeconds);
    f(s.sequenceDisplay);
    f(s.sensitivity);
    f(s.recordMask);
    f(s.outputMask);
  }
};

// Motion-detection region grid of one channel (offset 11060, 8 channels).
struct cfg_motion_area_t {
  static constexpr size_t kSize = 64;
  Bytes<64> rows{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.rows);
  }
};

// Record mode per channel (offset 11572): 0 stop, 1 by schedule, 2 manual.
struct cfg_rec_mode_t {
  static constexpr size_t kSize = 8;
  Bytes<kChannelCount> mode{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.mode);
  }
};

// Alarm output control (offset 11580).
struct cfg_alarm_ctrl_t {
  static constexpr size_t kSize = 36;
  uint32_t outputEnable = 0;  // 0 bit n = output n
  Bytes<24> unused4{};        // 4-27
  Bytes<8> armMode{};         // 28-35 0 disarmed, 1 by schedule, 2 always
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.outputEnable);
    f(s.unused4);
    f(s.armMode);
  }
};

// One account slot (offset 11616, 12 slots). A slot is free when the first
// byte of its name is 0.
struct cfg_user_t {
  static constexpr size_t kSize = 32;
  static constexpr size_t kNameLen = 8;
  Text<8> name{};
  Text<8> password{};
  uint8_t accountFlag = 0;  // 16 set by the client (1 for built-in accounts)
  uint8_t builtin = 0;      // 17 a built-in account cannot be deleted
  Bytes<2> client18{};      // 18-19 kept for the client
  std::array<uint32_t, 3> rights{};  // 20-31
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.name);
    f(s.password);
    f(s.accountFlag);
    f(s.builtin);
    f(s.client18);
    f(s.rights);
  }
};

// On-screen overlay of one channel (offset 12000, 8 channels). Positions
// are pixels of the 720 x 576 (PAL) or 720 x 480 (NTSC) picture.
struct cfg_osd_overlay_t {
  static constexpr size_t kSize = 36;
  uint32_t timeX = 0;
  uint32_t timeY = 0;
  uint32_t titleX = 0;
  uint32_t titleY = 0;
  std::array<uint32_t, 4> more{};
  uint8_t timeShown = 0;
  uint8_t titleShown = 0;
  Bytes<2> pad34{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.timeX);
    f(s.timeY);
    f(s.titleX);
    f(s.titleY);
    f(s.more);
    f(s.timeShown);
    f(s.titleShown);
    f(s.pad34);
  }
};

// Output settings (offset 12288).
struct cfg_output_t {
  static constexpr size_t kSize = 20;
  uint8_t volume = 0;       // 0
  uint8_t contrast = 0;     // 1 VGA contrast
  int16_t brightness = 0;   // 2 VGA brightness
  int16_t saturation = 0;   // 4 VGA saturation
  Bytes<6> pad6{};          // 6-11
  uint8_t resolution = 0;   // 12 VGA resolution
  uint8_t adj6 = 0;         // 13 output adjustment 6
  uint8_t adj8 = 0;         // 14 output adjustment 8
  Bytes<5> pad15{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.volume);
    f(s.contrast);
    f(s.brightness);
    f(s.saturation);
    f(s.pad6);
    f(s.resolution);
    f(s.adj6);
    f(s.adj8);
    f(s.pad15);
  }
};

// Automatic maintenance (offset 12308).
struct cfg_auto_maintain_t {
  static constexpr size_t kSize = 8;
  uint32_t weekdayMask = 0;  // bit n = weekday n
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint8_t enable = 0;  // 1 reboot at that time
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.weekdayMask);
    f(s.hour);
    f(s.minute);
    f(s.second);
    f(s.enable);
  }
};

// Channel name (offset 12316, 8 channels).
struct cfg_chn_name_t {
  static constexpr size_t kSize = 16;
  Text<16> name{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.name);
  }
};

// Reaction to one exception kind (offset 12444, 20 kinds).
struct cfg_exception_t {
  static constexpr size_t kSize = 8;
  uint8_t buzzer = 0;  // buzzer pattern 0-5, 0 none
  Bytes<7> pad1{};
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.buzzer);
    f(s.pad1);
  }
};

// Alarm e-mail (offset 12668).
struct cfg_mail_t {
  static constexpr size_t kSize = 580;
  uint8_t enabled = 0;     // 0
  uint8_t ssl = 0;         // 1
  Bytes<2> pad2{};
  Text<64> server{};       // 4 SMTP server name
  Text<64> sender{};       // 68
  Text<64> user{};         // 132
  Text<64> password{};     // 196
  Text<64> receiver{};     // 260
  Bytes<256> rest{};       // 324-579
  template <class S, class F>
  static constexpr void fields(S& s, F&& f) {
    f(s.enabled);
    f(s.ssl);
    f(s.pad2);
    f(s.server);
    f(s.sender);
    f(s.user);
    f(s.password);
    f(s.receiver);
    f(s.rest);
  }
};

// ---------------------------------------------------------------------------
// The encoder and decoder of every record above.

namespace cfg_detail {

template <class T>
concept Record = requires { T::kSize; };

// Walks one field; `leaf` sees every scalar with its wire size.
template <class V, class T>
constexpr void walk(V& v, T& x) {
  using U = std::remove_const_t<T>;
  if constexpr (Record<U>) {
    U::fields(x, [&v](auto& f) { walk(v, f); });
  } else if constexpr (std::is_array_v<U> || requires { x.size(); x[0]; }) {
    for (auto& e : x) walk(v, e);
  } else {
    static_assert(std::is_integral_v<U> && sizeof(U) <= 4, "fields are integers of 1, 2 or 4 bytes");
    v.leaf(x);
  }
}

struct Sizer {
  size_t n = 0;
  template <class T>
  constexpr void leaf(const T&) { n += sizeof(T); }
};

struct Encoder {
  ByteWriter w;
  template <class T>
  void leaf(const T& x) {
    if constexpr (sizeof(T) == 1) w.u8(uint8_t(x));
    else if constexpr (sizeof(T) == 2) w.le16(uint16_t(x));
    else w.le32(uint32_t(x));
  }
};

struct Decoder {
  ByteReader r;
  template <class T>
  void leaf(T& x) {
    if constexpr (sizeof(T) == 1) {
      uint8_t v = 0;
      r.u8(v);
      x = T(v);
    } else if constexpr (sizeof(T) == 2) {
      uint16_t v = 0;
      r.le16(v);
      x = T(v);
    } else {
      uint32_t v = 0;
      r.le32(v);
      x = T(v);
    }
  }
};

}  // namespace cfg_detail

// Bytes the field list of a record takes on the wire.
template <class T>
constexpr size_t cfg_wire_size() {
  T t{};
  cfg_detail::Sizer s;
  cfg_detail::walk(s, t);
  return s.n;
}

// Byte offset of a field inside its record, counted along the field list.
template <class T, class M>
constexpr size_t cfg_offset_of(M T::*member) {
  T t{};
  const M* target = &(t.*member);
  size_t off = 0;
  size_t found = size_t(-1);
  T::fields(t, [&](auto& f) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(f)>, M>) {
      if (&f == target) found = off;
    }
    cfg_detail::Sizer s;
    cfg_detail::walk(s, f);
    off += s.n;
  });
  return found;
}

// Encodes a record into exactly T::kSize bytes. False when `out` has another size.
template <class T>
bool cfg_encode(const T& rec, std::span<uint8_t> out) {
  if (out.size() != T::kSize) return false;
  cfg_detail::Encoder e{ByteWriter(out.data(), out.size())};
  cfg_detail::walk(e, rec);
  return e.w.ok() && e.w.written() == T::kSize;
}

// Decodes a record from exactly T::kSize bytes. False (and `rec` untouched)
// when `in` has another size.
template <class T>
bool cfg_decode(std::span<const uint8_t> in, T& rec) {
  if (in.size() != T::kSize) return false;
  T tmp{};
  cfg_detail::Decoder d{ByteReader(in.data(), in.size())};
  cfg_detail::walk(d, tmp);
  if (!d.r.ok() || d.r.remaining() != 0) return false;
  rec = tmp;
  return true;
}

template <class T>
std::array<uint8_t, T::kSize> cfg_bytes(const T& rec) {
  std::array<uint8_t, T::kSize> b{};
  cfg_encode(rec, b);
  return b;
}

// Sizes and the offsets that the file format fixes.
#define KIV_CFG_SIZE(T) static_assert(cfg_wire_size<T>() == T::kSize, #T " field list does not fill its size")
KIV_CFG_SIZE(cfg_sys_header_t);
KIV_CFG_SIZE(cfg_sys_param_t);
KIV_CFG_SIZE(cfg_local_display_t);
KIV_CFG_SIZE(cfg_chn_map_t);
KIV_CFG_SIZE(cfg_chn_color_t);
KIV_CFG_SIZE(cfg_enc_param_t);
KIV_CFG_SIZE(cfg_rec_global_t);
KIV_CFG_SIZE(cfg_rec_chn_t);
KIV_CFG_SIZE(cfg_reserved_t);
KIV_CFG_SIZE(cfg_ptz_t);
KIV_CFG_SIZE(cfg_net_param_t);
KIV_CFG_SIZE(cfg_time_range_t);
KIV_CFG_SIZE(cfg_schedule_t);
KIV_CFG_SIZE(cfg_alarm_t);
KIV_CFG_SIZE(cfg_motion_area_t);
KIV_CFG_SIZE(cfg_rec_mode_t);
KIV_CFG_SIZE(cfg_alarm_ctrl_t);
KIV_CFG_SIZE(cfg_user_t);
KIV_CFG_SIZE(cfg_osd_overlay_t);
KIV_CFG_SIZE(cfg_output_t);
KIV_CFG_SIZE(cfg_auto_maintain_t);
KIV_CFG_SIZE(cfg_chn_name_t);
KIV_CFG_SIZE(cfg_exception_t);
KIV_CFG_SIZE(cfg_mail_t);
#undef KIV_CFG_SIZE

static_assert(cfg_offset_of(&cfg_sys_header_t::layoutVersion) == 8);
static_assert(cfg_offset_of(&cfg_sys_header_t::layoutDate) == 16);
static_assert(cfg_offset_of(&cfg_sys_header_t::uart) == 28);
static_assert(cfg_offset_of(&cfg_sys_header_t::mobileVersion) == 30);
static_assert(cfg_offset_of(&cfg_sys_header_t::maxFrameRate) == 36);
static_assert(cfg_offset_of(&cfg_sys_param_t::videoSystem) == 5);
static_assert(cfg_offset_of(&cfg_enc_param_t::bitRate) == 6);
static_assert(cfg_offset_of(&cfg_ptz_t::protocol) == 8);
static_assert(cfg_offset_of(&cfg_net_param_t::cmdPort) == 20);
static_assert(cfg_offset_of(&cfg_net_param_t::ddnsType) == 27);
static_assert(cfg_offset_of(&cfg_net_param_t::mobilePort) == 36);
static_assert(cfg_offset_of(&cfg_net_param_t::mac) == 38);
static_assert(cfg_offset_of(&cfg_net_param_t::pppoeAddr) == 44);
static_assert(cfg_offset_of(&cfg_net_param_t::pppoeUser) == 48);
static_assert(cfg_offset_of(&cfg_net_param_t::pppoePassword) == 80);
static_assert(cfg_offset_of(&cfg_net_param_t::ddnsHost) == 112);
static_assert(cfg_offset_of(&cfg_net_param_t::ddnsUser) == 176);
static_assert(cfg_offset_of(&cfg_net_param_t::ddnsPassword) == 208);
static_assert(cfg_offset_of(&cfg_alarm_t::recordMask) == 4);
static_assert(cfg_offset_of(&cfg_alarm_ctrl_t::armMode) == 28);
static_assert(cfg_offset_of(&cfg_user_t::accountFlag) == 16);
static_assert(cfg_offset_of(&cfg_user_t::rights) == 20);
static_assert(cfg_offset_of(&cfg_osd_overlay_t::timeShown) == 32);
static_assert(cfg_offset_of(&cfg_output_t::resolution) == 12);
static_assert(cfg_offset_of(&cfg_output_t::adj8) == 14);
static_assert(cfg_offset_of(&cfg_mail_t::server) == 4);
static_assert(cfg_offset_of(&cfg_mail_t::password) == 196);
static_assert(cfg_offset_of(&cfg_mail_t::receiver) == 260);

}  // namespace kiv::proto
