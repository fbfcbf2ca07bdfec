/*
 * Brings the recorder up in a fixed order, then keeps the watchdog fed from the main thread.
 * recorder_main probes the board, decodes the command line, loads or migrates the configuration,
 * and takes the video system and encode format from it before the encoder limits are worked out.
 * The primary and main modules are created after that, and sys_ready is set once they have had two
 * seconds. The steps hand results on through globals such as run_mode, sysVideoFormat and
 * buzzer_fd, so moving a step means checking who reads its global.
 */
#include "core/startup.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "board/devices.h"
#include "base/root.h"
#include "core/config_migrate.h"
#include "core/config_store.h"
#include "core/main_module.h"
#include "core/romextra.h"
#include "core/router.h"
#include "core/sysvars.h"
#include "local/alarm_gpio.h"
#include "local/fchip_type.h"
#include "local/panel_mode.h"
#include "local/vga_output.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "shell/interp.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

constexpr int kVersionMajor = 6;
// The banner prints this with %2d: 65 gives 6.65, while a one-digit minor would be padded with a
// space, not a zero.
constexpr int kVersionMinor = 65;
constexpr unsigned long WDIOC_KEEPALIVE = 0x80045705;

const char* decoder_type_name(int t) {
  switch (t) {
    case 0: return "1104";
    case 1: return "2864";
    case 2: return "2865";
    case 3: return "2866";
    case 4: return "2867";
    default: return "NULL";
  }
}

// Step 16: the main thread feeds the watchdog for ever.
int watchdog_loop() {
  int fd = board::dev_open("/dev/wdt", O_RDWR);
  // Without the device the function returns, and recorder_main ends with its 0.
  if (fd < 0) {
    con_perror("open watch dog");
    return 0;
  }
  wdt_fd = fd;
  int timeout_s = 10;
  if (board::dev_ioctl(fd, WDIOC_KEEPALIVE, &timeout_s, sizeof timeout_s) < 0) con_perror("WDIOC_KEEPALIVE");
  for (;;) {
    // The global is read afresh in each round, so setting wdt_fd to 0 or less stops the feeding
    // while the loop goes on.
    int w = wdt_fd;
    if (w > 0) {
      uint8_t zero = 0;
      if (board::dev_write(w, &zero, 1) != 1) con_printf("write watchdog error\n");
    }
    clk::sleep_ms(3000);
  }
}

}  // namespace

// Registers the callbacks that supply chip colours and VGA output defaults. It runs before
// startup_load_config so that they are in place when defaults are made.
void startup_config_sources() {
  CfgDefaultSources src;
  src.chip_color = [](proto::cfg_chn_color_t& c) {
    const uint8_t* d = local::fchip_default_color_get();
    // False tells the caller that the chip has no colours to offer; c is then left untouched.
    if (d == nullptr) return false;
    c = {d[0], d[1], d[2], d[3]};
    return true;
  };
  src.vga_default = [](proto::cfg_output_t& o) { return local::vga_get_default_para(o); };
  cfg_set_default_sources(std::move(src));
}

// Works in two stages: the file is converted or removed first, then config_init loads what is
// there and the corrections are made on the loaded values.
void startup_load_config() {
  uint8_t old[56];
  int ret = config_read_old_header(old);
  // Kept apart from ret, which the migration below overwrites with its own result.
  const bool have_old = ret == 0;
  // Version 0 stands for no old file. The later tests therefore check have_old too, since 0 would
  // also pass v <= 346.
  const uint16_t v = have_old ? get_le16(old + 8) : 0;
  if (have_old) {
    // The event log changed with the oldest layout.
    if (v < kLayoutOldest) ::unlink(root_path("/mnt/mtd/log.txt").c_str());
    // Printed in hex, while the comparisons are decimal: version 346 appears in the log as 15a.
    con_printf("old kivVersion=%x\n", v);
    if (v <= 1600) {
      ret = config_migrate(v, kLayoutVersion);
      // A file that cannot be converted is made afresh with defaults.
      if (ret == -1) ::unlink(root_path("/mnt/mtd/config8.txt").c_str());
    }
  }
  con_printf("xxxx ret = %d, old version = %x\n", ret, v);
  config_init("config8.txt");
  // v is still the version found before the migration, so a converted file gets these corrections,
  // and a configuration made because no old header could be read does not.
  if (have_old && v != kLayoutVersion) {
    cfg_sys_header_default();
    for (int c = 0; c < int(kChannels); ++c) {
      cfg_ptz_t p;
      if (cfg_get_ptz(c, &p) == 0 && p.protocol == 0) {
        p.protocol = 1;
        cfg_set_ptz(c, p);
      }
    }
  }
  if (have_old && v <= 346) cfg_output_default();
  cfg_sys_header_t h;
  cfg_get_sys_header(&h);
  con_printf("new kivVersion=%x\n", h.layoutVersion);
}

void startup_test_mode_settings() {
  con_printf("zzzzzzzzzz run_mode == MODE_TEST\n");
  const int slot = cfg_user_find("default");
  cfg_user_t u;
  // The full rights are given only if a user named "default" exists; no user is created here.
  if (slot >= 0 && cfg_get_user(slot, &u) == 0) {
    u.rights = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    cfg_set_user(slot, u);
  }
  for (int c = 0; c < int(kChannels); ++c) {
    cfg_ptz_t p;
    p.baudIndex = 1;
    p.protocol = 1;
    p.address = 1;
    cfg_set_ptz(c, p);
  }
  cfg_alarm_ctrl_t a;
  a.outputEnable = 0xFFFF;
  a.armMode.fill(2);
  cfg_set_alarm_ctrl(a);
  cfg_rec_mode_t m;
  m.mode.fill(2);
  cfg_set_rec_mode(m);
}

// Needs sysVideoFormat and sysEncodeFormat to be set, because the limit comes from them. Rates are
// only lowered: with a limit of 25, a stored 30 becomes 25 and a 15 stays. A record is written
// back only when it changed.
void startup_encoder_fixups() {
  cfg_sub_enc_param_default();
  const int limit = cfg_frame_rate_limit(sysVideoFormat, sysEncodeFormat);
  for (int c = 0; c < int(kChannels); ++c) {
    cfg_enc_param_t e;
    if (cfg_get_enc_param(c, &e) == 0 && e.frameRate > limit) {
      e.frameRate = uint8_t(limit);
      cfg_set_enc_param(c, e);
    }
    if (cfg_get_sub_enc_param(c, &e) == 0 && e.frameRate > limit) {
      e.frameRate = uint8_t(limit);
      cfg_set_sub_enc_param(c, e);
    }
  }
}

// Each argument has its own fallback, so a short command line still starts the recorder. Argument
// 4 needs only to begin with N to clear alarmin_use_hc165; otherwise the 1 from StartArgs stays.
StartArgs decode_args(int argc, char** argv) {
  StartArgs a;
  for (int i = 0; i < argc; ++i) con_printf("arg[%d][%s] ", i, argv[i]);
  con_printf("\n");
  // Output type (argument 3).
  if (argc > 3) {
    if (std::strcmp(argv[3], "vga") == 0) {
      a.out_vga = 1;
      con_printf("is @vga %s\n", argv[3]);
    } else if (std::strcmp(argv[3], "cv") == 0) {
      a.out_vga = 0;
      con_printf("is @cv %s\n", argv[3]);
    } else {
      a.out_vga = 1;
      con_printf("is @NULL error %s than is set  vga\n", argv[3]);
    }
  } else {
    a.out_vga = 1;
    con_printf("error: there is no para come in @3 but countiue to run as vga\n");
  }
  // Decoder chip type (argument 1).
  a.decoder_type = local::sys_decoder_type(argc > 1 ? argv[1] : nullptr);
  con_printf("tv decoder type[%s]\n", decoder_type_name(a.decoder_type));
  // Hardware batch (argument 2).
  if (argc > 2) {
    a.hw_batch = std::atoi(argv[2]);
    // atoi gives 0 for text that is no number, so "0" and "abc" both become batch 1, while a
    // missing argument means batch 2.
    if (a.hw_batch == 0) a.hw_batch = 1;
  } else {
    a.hw_batch = 2;
  }
  con_printf("hardware batch = %d\n", a.hw_batch);
  // Alarm inputs (argument 4).
  if (argc > 4 && argv[4][0] == 'N') a.alarmin_use_hc165 = 0;
  return a;
}

// Code 3 gives four rounds of one second on and one second off, 8 seconds in all. A null message
// skips only the printing. buzzer_fd must have been opened before.
void startup_fail_pause(const char* message, int code) {
  if (message) con_printf("%s\n", message);
  for (int i = 0; i < code + 1; ++i) {
    local::fault_indicator_on(buzzer_fd);
    clk::sleep_ms(1000);
    local::fault_indicator_off(buzzer_fd);
    clk::sleep_ms(1000);
  }
}

int recorder_main(int argc, char** argv) {
  // 1. Board probes and the flash data block.
  run_mode = local::get_run_mode();
  romextra_read();
  romextra_extract_files();
  shell::sh_system("rm /lib/modules/*");
  con_printf("<<<<<< kiv version %d.%2d >>>>>>\n", kVersionMajor, kVersionMinor);

  // 2. Command line.
  StartArgs args = decode_args(argc, argv);
  sys_out_vga = args.out_vga;
  hw_batch = args.hw_batch;
  alarmin_use_hc165 = args.alarmin_use_hc165;

  // 3. Configuration, migrated from older layouts.
  startup_config_sources();
  startup_load_config();

  // 4. The factory test jig's settings.
  if (run_mode == MODE_TEST) startup_test_mode_settings();

  // 6. Video system.
  cfg_sys_param_t sys_param;
  cfg_get_sys_param(&sys_param);
  sysVideoFormat = sys_param.videoSystem;

  // 7. Encode format of channel 0's main stream.
  cfg_enc_param_t enc0;
  cfg_get_enc_param(0, &enc0);
  // Channel 0's size stands for the whole recorder: the frame-rate limit applied to every channel
  // is computed from it.
  sysEncodeFormat = enc0.encodeSize;
  con_printf("sysEncodeFormat = %d\n", int(sysEncodeFormat));

  // 8. Signals.
  std::signal(SIGPIPE, SIG_IGN);

  // 10. Sub-stream defaults and the frame-rate limit of the video system.
  startup_encoder_fixups();

  // 11.
  con_printf("kiv-pid : main_thr_proc=%d\n", int(::getpid()));
  // Opened before the modules, because the failure path below signals through this descriptor.
  buzzer_fd = local::buzzer_open();

  // 12. Modules, in their fixed order.
  if (primary_module_create() != 0) {
    startup_fail_pause("create primary module fail!", 3);
    return 0;
  }
  main_module_create();
  cfg_sys_header_t header;
  cfg_get_sys_header(&header);
  con_printf("open UART %d\n", header.uart);
  // 12.4: the mobile protocol version.
  cfg_get_sys_header(&header);
  // The whole header is written back, so it is read first and only this field is changed.
  header.mobileVersion = 0x0102;
  cfg_set_sys_header(header);
  con_printf("mobileVersion = %x\n", header.mobileVersion);

  // 13. Ready.
  clk::sleep_ms(2000);
  // Set before the message goes out, so that whoever handles PANEL_SYSTEM_READY already finds the
  // flag at 1.
  sys_ready = 1;
  main_send_msg(MAIN_MANAGE_MODULE, PANEL_MODULE, 0, PANEL_SYSTEM_READY, 0, OP_START, 0, 0);
  // The 300 ms beep is left out when rec_no_valid_disk is set.
  if (!rec_no_valid_disk) {
    local::buzzer_output(buzzer_fd, 1);
    clk::sleep_ms(300);
    local::buzzer_output(buzzer_fd, 0);
  }

  // 16. Watchdog.
  return watchdog_loop();
}

}  // namespace kiv::core
