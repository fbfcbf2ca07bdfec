// kiv_cfg: a few settings of a board root's configuration from the command
// line, in place of the menu program, for demos and end-to-end tests. It
// opens "/mnt/mtd/config8.txt" of the root named by KIV_ROOT (creating it
// with the defaults when the root has none, the language and video system
// from the flash block, which a fresh root gets first). The settings are
// read when the recorder starts: a change is refused while the root's
// recorder runs (the root's lock), and takes effect at its next start.
//
//   kiv_cfg rec-mode M0 [M1 ... M7]   record mode per channel (0 stop,
//                                     1 schedule, 2 manual); missing = 0;
//                                     marks the root's modes as chosen
//                                     ("/board/rec-mode-chosen")
//   kiv_cfg audio CH 0|1              records the channel's audio or not
//   kiv_cfg file-minutes N            file duration (1-120 minutes)
//   kiv_cfg rtsp-port N               the RTSP server's port, 1-61068
//                                     (default 554 for root, 8554 for an
//                                     ordinary user; its RTP ports move with
//                                     it: N + 4466 and N + 4456, RTCP one
//                                     above each, all below 65536); a
//                                     setting of the root, not of config8.txt
//   kiv_cfg video-system PAL|NTSC     the system's TV standard (the boot
//                                     script follows at the next start)
//   kiv_cfg ports PC MOBILE           the network server's TCP/UDP port for
//                                     PC clients and the mobile port (so
//                                     that recorders run side by side)
//   kiv_cfg lang N                    the menu language (0-20), byte 3 of
//                                     the system parameters, which no PC
//                                     client may set; the usage and `show`
//                                     name the languages (from the menu's
//                                     table, gen/lang_names.h)
//   kiv_cfg show                      prints these settings (the record
//                                     modes with their names, and for a
//                                     fresh root what its first start by
//                                     scripts/run sets)
//   kiv_cfg get SECTION               prints the fields of a stored section
//                                     (the section names of
//                                     core/config_sections.h: sys_param,
//                                     net_param, output, chn_color, ...),
//                                     one "section[entry].field value" line
//                                     each, every entry of a section that
//                                     has several; passwords masked
//   kiv_cfg get                       lists the sections, one a line with
//                                     its number of entries (also named in
//                                     the answer to an unknown name)
//
// A value out of its range is refused with the reason on one line (status 2);
// a wrong command gets the usage, which shows each range.
//
// `show` and `get` take no lock and only read: they are safe beside a
// running recorder (opening the configuration writes only a missing or
// short file).
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <type_traits>

#include "base/console.h"
#include "base/root.h"
#include "base/root_lock.h"
#include "board/board.h"
#include "board/decoder_chips.h"
#include "board/flash.h"
#include "cfg_field_names.h"
#include "lang_names.h"
#include "core/config_sections.h"
#include "core/config_store.h"
#include "local/fchip_type.h"
#include "main/startup.h"
#include "net/rtsp_communi/rtsp/rtspserver.h"

using namespace kiv;

namespace {

constexpr const char* kRecModeChosenPath = "/board/rec-mode-chosen";
constexpr long kLanguages = long(std::size(cfgtool::kLanguageNames));  // the menu's language codes

// The ranges the settings take.
constexpr long kFileMinutesMin = 1, kFileMinutesMax = 120;
constexpr long kChannelMax = 7;
constexpr long kPortMax = 65535;

int usage() {
  std::fprintf(stderr,
               "usage: kiv_cfg rec-mode M0 [M1 ... M7]  (0-2 each: 0 stop, 1 schedule, 2 manual)\n"
               "       kiv_cfg audio CH 0|1           (CH 0-%ld)\n"
               "       kiv_cfg file-minutes N         (%ld-%ld)\n"
               "       kiv_cfg rtsp-port N            (1-%d)\n"
               "       kiv_cfg video-system PAL|NTSC\n"
               "       kiv_cfg ports PC MOBILE        (1-%ld each)\n"
               "       kiv_cfg lang N                 (0-%ld, the menu's language, below)\n"
               "       kiv_cfg show\n"
               "       kiv_cfg get [SECTION]\n"
               "the menu's languages (kiv_cfg lang N):\n",
               kChannelMax, kFileMinutesMin, kFileMinutesMax, int(rtsp::kRtspPortMax), kPortMax, kLanguages - 1);
  // Their codes and names, a few to a line.
  std::string line;
  for (long i = 0; i < kLanguages; ++i) {
    const std::string item = std::to_string(i) + " " + cfgtool::kLanguageNames[i] + (i + 1 < kLanguages ? "," : "");
    if (!line.empty() && line.size() + 1 + item.size() > 76) {
      std::fprintf(stderr, "  %s\n", line.c_str());
      line.clear();
    }
    line += (line.empty() ? "" : " ") + item;
  }
  std::fprintf(stderr, "  %s\n", line.c_str());
  return 2;
}

// The record modes by name, as the menu and the README call them.
const char* mode_name(uint8_t m) {
  switch (m) {
    case 0: return "stop";
    case 1: return "schedule";
    case 2: return "manual";
    default: return "?";
  }
}

// A fresh root by scripts/run's rule: its board never powered on (a root
// made before the board left that mark is known by its network folder) and
// no record modes chosen here. Its first start by scripts/run records every
// channel by hand.
bool fresh_root() {
  std::error_code ec;
  return !std::filesystem::exists(root_path(board::kPoweredOnPath), ec) &&
         !std::filesystem::is_directory(root_path("/board/net"), ec) &&
         !std::filesystem::exists(root_path(kRecModeChosenPath), ec);
}

// A whole decimal number within [lo, hi], else -1.
long number(const char* s, long lo, long hi) {
  char* end = nullptr;
  const long v = std::strtol(s, &end, 10);
  if (end == s || *end != 0 || v < lo || v > hi) return -1;
  return v;
}

// A value out of its range: the words given and why, on one line; status 2,
// as for a wrong command.
int refuse(int argc, char** argv, const std::string& why) {
  std::string given;
  for (int i = 1; i < argc; ++i) given += std::string(i > 1 ? " " : "") + argv[i];
  std::fprintf(stderr, "kiv_cfg: %s: %s\n", given.c_str(), why.c_str());
  return 2;
}

void show() {
  proto::cfg_rec_mode_t m;
  core::cfg_get_rec_mode(&m);
  std::printf("rec-mode");
  for (uint8_t b : m.mode) std::printf(" %d", int(b));
  std::printf("   (channels 1-8:");
  for (uint8_t b : m.mode) std::printf(" %s", mode_name(b));
  std::printf("; 0 stop, 1 schedule, 2 manual)\n");
  if (fresh_root())
    std::printf("  (a fresh root, no modes chosen: its first start by scripts/run sets 2, manual, on every channel)\n");
  std::printf("audio");
  for (int c = 0; c < 8; ++c) {
    proto::cfg_enc_param_t e;
    core::cfg_get_enc_param(c, &e);
    std::printf(" %d", int(e.encodeType));
  }
  proto::cfg_rec_global_t g;
  core::cfg_get_rec_global(&g);
  std::printf("\nfile-minutes %d\n", int(g.fileMinutes));
  std::printf("rtsp-port %d\n", int(rtsp::rtsp_port_setting()));
  proto::cfg_sys_param_t sp;
  core::cfg_get_sys_param(&sp);
  std::printf("video-system %s\n", sp.videoSystem == 1 ? "NTSC" : "PAL");
  std::printf("lang %d   (%s)\n", int(sp.language),
              sp.language < kLanguages ? cfgtool::kLanguageNames[sp.language] : "?");
  proto::cfg_net_param_t np;
  core::cfg_get_net_param(&np);
  std::printf("ports %d %d\n", int(np.cmdPort), int(np.mobilePort));
}

// ---- kiv_cfg get ----

bool secret_name(const char* name) {
  std::string n;
  for (const char* p = name; *p; ++p) n += char(std::tolower(static_cast<unsigned char>(*p)));
  return n.find("password") != std::string::npos;
}

// The name of a record's field `i` (as its fields() lists them).
template <class T>
const char* field_names_of(size_t i) {
  const auto& names = cfgtool::field_names<T>::names;
  return i < std::size(names) ? names[i] : "?";
}

template <class T>
struct is_std_array : std::false_type {};
template <class E, size_t N>
struct is_std_array<std::array<E, N>> : std::true_type {};

template <class T>
void print_field(const std::string& path, const T& x, bool secret);

template <class T>
void print_record(const std::string& path, const T& rec) {
  size_t i = 0;
  T::fields(rec, [&](const auto& f) {
    const char* name = field_names_of<T>(i++);
    print_field(path + "." + name, f, secret_name(name));
  });
}

template <class T>
void print_field(const std::string& path, const T& x, bool secret) {
  if constexpr (proto::cfg_detail::Record<T>) {
    print_record(path, x);
  } else if constexpr (is_std_array<T>::value) {
    using E = typename T::value_type;
    if constexpr (std::is_same_v<E, char>) {
      // Text: masked when secret, else quoted with unprintable bytes escaped.
      const std::string_view t = proto::text_of(x);
      if (secret) {
        std::printf("%s %s\n", path.c_str(), t.empty() ? "\"\"" : "\"********\"");
        return;
      }
      std::string out = "\"";
      for (char c : t) {
        const auto u = static_cast<unsigned char>(c);
        char b[8];
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') {
          std::snprintf(b, sizeof b, "\\x%02x", u);
          out += b;
        } else {
          out += c;
        }
      }
      std::printf("%s %s\"\n", path.c_str(), out.c_str());
    } else if constexpr (std::is_same_v<E, uint8_t>) {
      std::string out;
      for (uint8_t b : x) {
        char h[4];
        std::snprintf(h, sizeof h, "%02x", b);
        out += h;
      }
      std::printf("%s %s\n", path.c_str(), secret ? "********" : out.c_str());
    } else if constexpr (proto::cfg_detail::Record<E>) {
      for (size_t i = 0; i < x.size(); ++i) print_record(path + "[" + std::to_string(i) + "]", x[i]);
    } else {
      std::string out;
      for (size_t i = 0; i < x.size(); ++i) {
        if (i) out += ' ';
        out += std::to_string(x[i]);
      }
      std::printf("%s %s\n", path.c_str(), out.c_str());
    }
  } else {
    static_assert(std::is_integral_v<T>);
    if (secret)
      std::printf("%s ********\n", path.c_str());
    else
      std::printf("%s %lld\n", path.c_str(), static_cast<long long>(x));
  }
}

template <class T>
int print_section(core::CfgSection s, const char* name) {
  const core::CfgSectionInfo& info = core::cfg_section_info(s);
  for (uint32_t i = 0; i < info.entries; ++i) {
    T rec{};
    if (core::cfg_get(s, int(i), &rec) != 0) return -1;
    const std::string path = info.entries > 1 ? std::string(name) + "[" + std::to_string(i) + "]" : std::string(name);
    print_record(path, rec);
  }
  return 0;
}

// The stored sections, one "name entries" line each.
void list_sections(FILE* out) {
#define KIV_CFG_LIST(sec, T, off, n, kind) std::fprintf(out, "%s %d\n", #sec, int(n));
  KIV_CFG_SECTIONS(KIV_CFG_LIST)
#undef KIV_CFG_LIST
}

// 0 printed, 1 no such section, -1 a read failed.
int get_section(const std::string& name) {
#define KIV_CFG_PRINT(sec, T, off, n, kind) \
  if (name == #sec) return print_section<proto::T>(core::CfgSection::sec, #sec) == 0 ? 0 : -1;
  KIV_CFG_SECTIONS(KIV_CFG_PRINT)
#undef KIV_CFG_PRINT
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // The list of sections needs no root.
  if (argc == 2 && argv[1] == std::string("get")) {
    list_sections(stdout);
    return 0;
  }
  if (root_init_from_env() != 0 || root_make_dirs() != 0) return 1;
  const std::string cmd = argv[1];
  RootLock lock;
  RootLockHolder holder;
  const bool read_only = cmd == "show" || cmd == "get";
  if (!read_only && !lock.take("kiv_cfg", false, &holder)) {
    std::fprintf(stderr,
                 "kiv_cfg: %s is in use by %s: stop its recorder first (settings are read when the recorder "
                 "starts)\n",
                 root_dir().c_str(), holder.text().c_str());
    return 1;
  }
  con_set_sink([](std::string_view) {});
  // A root whose board never ran gets its factory flash first: a
  // configuration made here takes its language and video system from the
  // flash block, as the recorder's would.
  if (board::flash_first_start() != 0) {
    std::fprintf(stderr, "kiv_cfg: cannot make the board's flash under %s\n", root_path("/").c_str());
    return 1;
  }
  // ... and the picture colours of the board's decoder chips (the kind
  // the recorder probes on this board), as the recorder's would.
  const char* kind = std::getenv("KIV_BOARD_DECODER");
  local::sys_decoder_type(board::decoder_kind_name(kind ? board::decoder_kind(kind) : board::DecoderKind::Tw2864));
  core::startup_config_sources();
  if (core::config_init("config8.txt") != 0) {
    std::fprintf(stderr, "kiv_cfg: cannot open the configuration under %s\n", root_path("/").c_str());
    return 1;
  }
  int r = 0;
  if (cmd == "rec-mode" && argc >= 3 && argc <= 10) {
    proto::cfg_rec_mode_t m;
    for (int i = 2; i < argc; ++i) {
      const long v = number(argv[i], 0, 2);
      if (v < 0) return refuse(argc, argv, "a record mode is 0 (stop), 1 (schedule) or 2 (manual)");
      m.mode[size_t(i - 2)] = uint8_t(v);
    }
    r = core::cfg_set_rec_mode(m);
    // The modes are the user's own from now on: scripts/run's first-start
    // setting (every channel records by hand) leaves them as they are.
    if (r == 0) {
      if (FILE* f = std::fopen(root_path(kRecModeChosenPath).c_str(), "a")) std::fclose(f);
    }
  } else if (cmd == "audio" && argc == 4) {
    const long c = number(argv[2], 0, kChannelMax), on = number(argv[3], 0, 1);
    if (c < 0 || on < 0)
      return refuse(argc, argv, "the channel is a number from 0 to " + std::to_string(kChannelMax) +
                                    ", then 1 (records its audio) or 0 (does not)");
    proto::cfg_enc_param_t e;
    r = core::cfg_get_enc_param(int(c), &e);
    e.encodeType = uint8_t(on);
    if (r == 0) r = core::cfg_set_enc_param(int(c), e);
  } else if (cmd == "file-minutes" && argc == 3) {
    const long n = number(argv[2], kFileMinutesMin, kFileMinutesMax);
    if (n < 0)
      return refuse(argc, argv, "the file duration is a number of minutes from " + std::to_string(kFileMinutesMin) +
                                    " to " + std::to_string(kFileMinutesMax));
    proto::cfg_rec_global_t g;
    r = core::cfg_get_rec_global(&g);
    g.fileMinutes = uint16_t(n);
    if (r == 0) r = core::cfg_set_rec_global(g);
  } else if (cmd == "rtsp-port" && argc == 3) {
    const long n = number(argv[2], 1, rtsp::kRtspPortMax);
    if (n < 0)
      return refuse(argc, argv, "the RTSP port is a number from 1 to " + std::to_string(rtsp::kRtspPortMax) +
                                    " (the video's RTP and RTCP ports are the RTSP port + 4466 and the next one, the "
                                    "audio's 10 below, and must stay below 65536)");
    r = rtsp::rtsp_port_setting_store(uint16_t(n));
  } else if (cmd == "video-system" && argc == 3 && (argv[2] == std::string("PAL") || argv[2] == std::string("NTSC"))) {
    proto::cfg_sys_param_t sp;
    r = core::cfg_get_sys_param(&sp);
    sp.videoSystem = argv[2] == std::string("NTSC") ? 1 : 0;
    if (r == 0) r = core::cfg_set_sys_param(sp);
  } else if (cmd == "ports" && argc == 4) {
    const long pc = number(argv[2], 1, kPortMax), mobile = number(argv[3], 1, kPortMax);
    if (pc < 0 || mobile < 0) return refuse(argc, argv, "each port is a number from 1 to " + std::to_string(kPortMax));
    proto::cfg_net_param_t np;
    r = core::cfg_get_net_param(&np);
    np.cmdPort = uint16_t(pc);
    np.mobilePort = uint16_t(mobile);
    if (r == 0) r = core::cfg_set_net_param(np);
  } else if (cmd == "lang" && argc == 3) {
    const long n = number(argv[2], 0, kLanguages - 1);
    if (n < 0) {
      // The reason, then the languages by their codes.
      refuse(argc, argv, "the menu's language is a number from 0 to " + std::to_string(kLanguages - 1) + " (below)");
      return usage();
    }
    proto::cfg_sys_param_t sp;
    r = core::cfg_get_sys_param(&sp);
    sp.language = uint8_t(n);
    if (r == 0) r = core::cfg_set_sys_param(sp);
  } else if (cmd == "get" && argc == 3) {
    const int g = get_section(argv[2]);
    if (g == 1) {
      std::fprintf(stderr, "kiv_cfg: no section %s; the sections (name, entries):\n", argv[2]);
      list_sections(stderr);
      return 2;
    }
    return g == 0 ? 0 : 1;
  } else if (cmd != "show") {
    return usage();
  }
  if (r != 0) {
    std::fprintf(stderr, "kiv_cfg: the configuration could not be written\n");
    return 1;
  }
  show();
  return 0;
}
