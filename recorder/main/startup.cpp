#include "main/startup.h"

#include <csignal>
#include <ctime>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "board/devices.h"
#include "base/root.h"
#include "core/config_migrate.h"
#include "core/config_startup.h"
#include "core/config_store.h"
#include "core/logger.h"
#include "main/main_module.h"
#include "main/pb_source.h"
#include "main/sync_source.h"
#include "core/romextra.h"
#include "core/router.h"
#include "core/scheduler.h"
#include "core/sys_utils.h"
#include "core/systimer.h"
#include "core/tools_client.h"
#include "core/sysvars.h"
#include "local/alarm.h"
#include "local/dec_drv.h"
#include "local/dec_manage.h"
#include "local/alarm_gpio.h"
#include "local/fchip_type.h"
#include "local/bchip_output.h"
#include "local/bchip_script.h"
#include "local/fchip.h"
#include "local/fchip_audio.h"
#include "local/fchip_proc.h"
#include "local/multiwin.h"
#include "local/panel.h"
#include "local/panel_mode.h"
#include "local/ptz.h"
#include "local/vga_output.h"
#include "media/audio_cap.h"
#include "media/audio_dec.h"
#include "main/avcodec_services.h"
#include "media/cap_enc.h"
#include "media/enc_capture.h"
#include "media/frame_store.h"
#include "media/rec_manage.h"
#include "net/alarm_mail.h"
#include "net/net_links.h"
#include "net/net_server.h"
#include "net/net_state.h"
#include "net/rtsp_communi/rtsp/rtspserver.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "shell/interp.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

constexpr int kVersionMajor = 6;
constexpr int kVersionMinor = 65;
constexpr unsigned long WDIOC_KEEPALIVE = 0x80045705;
constexpr int kTestTimerTries = 100;

int test_timer_proc(intptr_t) { return 1; }

// The system time from the real-time clock. The board keeps UTC.
void system_time_from_rtc() {
  time_t t;
  if (rtc_read_calendar(&t) != 0) return;
  clk::settime(t);
  char text[64];
  tm now;
  gmtime_r(&t, &now);
  if (asctime_r(&now, text) == nullptr) text[0] = '\0';
  con_printf("time = %s\n", text);
}

// Row "panel UART": the front panel's threads and module on the line the
// run-mode probe opened, the USB mouse, and the panel-command client of the
// keyboard/mouse server. Results are not checked.
int step_panel_uart() {
  cfg_sys_header_t header;
  cfg_get_sys_header(&header);
  con_printf("open UART %d\n", header.uart);
  local::panel_module_init();
  local::usb_mouse_start();
  local::panel_proc_init();
  return 0;
}

// Row "mobile version": the mobile protocol version.
int step_mobile_version() {
  cfg_sys_header_t header;
  cfg_get_sys_header(&header);
  header.mobileVersion = 0x0102;
  cfg_set_sys_header(header);
  con_printf("mobileVersion = %x\n", header.mobileVersion);
  return 0;
}

// Row "system timers": the timer library, and the test timer in slot 0.
// Another timer already in slot 0 is given back and the allocation tried
// again, for at most kTestTimerTries rounds.
int start_timers() {
  trSysTimerLibInit();
  int t = -1;
  for (int i = 0; i < kTestTimerTries; ++i) {
    clk::sleep_ms(100);
    t = trSysTimerAlloc(test_timer_proc, 0, 60000);
    if (t == 0) break;
    if (t > 0) trSysTimerFree(t);
    t = -1;
  }
  if (t == 0) trSysTimerStart(0, 1, 0);
  con_printf("xxxxxxxxx test_timer = %d\n", t);
  return 0;
}

// Row "logger": the event logger; any result but 0 fails the row.
// The multi-window display, then a second for the LCD to settle.
int step_multiwin() {
  if (local::multiwin_module_init() != 0) return -1;
  clk::sleep_ms(1000);
  return 0;
}

// Row "logger"; from then on a setting whose store did not reach the flash
// is in the event log too, not only on the console.
int step_logger() {
  if (log_module_init() != 0) return -1;
  cfg_set_store_fault([] {
    main_send_msg(MAIN_MANAGE_MODULE, LOG_MANAGE_MODULE, 0, LOG_CMD_ADD, MAIN_EVT_CONFIG_STORE_FAILED, OP_START, 0,
                  0);
  });
  return 0;
}

// Row "record manager". Only -1 ends the start; -3 (no valid disk) keeps
// the start beep quiet. The result is reported once the recorder is ready.
int g_rec_result = 0;
bool g_rec_started = false;

int step_record() {
  g_rec_result = media::rec_module_init();
  g_rec_started = g_rec_result != media::REC_INIT_FAIL;
  if (g_rec_result == media::REC_INIT_NO_VALID_DISK) rec_no_valid_disk = 1;
  return g_rec_result == media::REC_INIT_FAIL ? -1 : 0;
}

// Row "frame stores": both stores are made, then checked together. The list
// consumers that do not walk the stores themselves (the live data
// distribution; the RTSP server until its thread takes its cursors over)
// have their references dropped by the store's drain.
int step_frame_pools() {
  const int video = media::frame_pool_init();
  const int audio = media::audio_frame_pool_init();
  if (video != 0 || audio != 0) return -1;
  return media::frame_drain_start(media::FRAME_CONSUMER_NET | media::FRAME_CONSUMER_RTSP);
}

// Row "video encoder": the broker, thread and frame-rate watch. Channels
// reach the encoder by the decoder chips' input map.
int step_video_encoder() {
  media::enc_set_channel_map(local::fchip_channel_map);
  return media::cap_enc_start() != 0 ? -1 : 0;
}

// Row "audio encoder": the capture thread (the broker is already there).
int step_audio_encoder() { return media::audio_cap_enc_start(); }

// Row "network server": the communication manager, which starts the
// network links (the Ethernet interface and the PPPoE/DDNS control) and has
// the menu program started; it returns once the menu program is connected.
// While module 2 is played from outside only the links start, and the DDNS
// refresh timer speaks as module 2 through the main module's router link.
int links_send_as_communi(uint16_t dst, uint32_t cmdTag, uint16_t operateType) {
  return main_send_msg(COMMUNI_MANAGE_MODULE, dst, 0, cmdTag, 0, operateType, 0, 0);
}

// The buzzer's short beep of an admin password reset; a timer ends it.
int beep_off(intptr_t) {
  local::buzzer_output(buzzer_fd, 0);
  return 0;
}

// The output adjustments the menu program's link brings (VGA: the stored
// picture; composite: the defaults), with the chips' sharpness.
void net_output_adjust() {
  if (sys_out_vga == 1) {
    local::vga_init(1);
    cfg_output_t o;
    cfg_get_output(&o);
    vga_output_apply(o);
    local::fchip_sharpness_adj(-1, 1);
  } else {
    local::cvbs_set_default(local::VGA_ADJ_CONTRAST);
    local::cvbs_set_default(local::VGA_ADJ_BRIGHTNESS);
    local::cvbs_set_default(local::VGA_ADJ_SATURATION);
    local::fchip_sharpness_adj(-1, 15);
  }
}

// Row "network data transfer": module 3, with the broker's router link.
int step_nettrans() {
  if (net::avcodec_trans_module_start(avcodec_services()) != 0) return -1;
  media::cap_enc_set_router_link(net::avcodec_router_link());
  return 0;
}

// Row "network server": the network's clients come in from here on (the
// servers of this row and the RTSP row listen), so the console's limit
// starts first: a place that prints again and again has its budget from a
// client's first request (the lines of start-up before it all print).
int step_network_server() {
  con_limit_start();
  if (startup_module_played(COMMUNI_MANAGE_MODULE)) {
    con_printf("network server: module 2 is played from outside; the network links start alone\n");
    net::net_set_module_sender(links_send_as_communi);
    return net::net_links_start();
  }
  net::NetServerHooks h;
  h.output_adjust = net_output_adjust;
  h.channel_map = [](uint32_t map[16]) { local::fchip_channel_map_get(map); };
  h.audio_live_select = local::fchip_audio_live_select;
  h.audio_output_off = [] { local::fchip_audio_output_enable(0); };
  h.switch_done = [] { local::bchip_switch_done(-1); };
  h.reinit_osd = [] { local::bchip_send_msg_to(local::BCHIP_OSD_MSG_ID, -1); };
  // A record manager played from outside is taken as started.
  if (startup_module_played(REC_MANAGE_MODULE)) {
    h.rec_ready = [] { return true; };
  } else {
    h.rec_ready = media::rec_module_started;
  }
  h.beep = [] {
    // Only a beep that its timer will end.
    int t = -1;
    if (systimer_start_once(t, beep_off, 0, 300) < 0) {
      con_printf("beep: no timer to end it, not sounded\n");
      return;
    }
    local::buzzer_output(buzzer_fd, 1);
  };
  return net::net_communi_create(h);
}

// Row "front chip": the decoder chips' server "/tmp/front_chip" (no module
// id; the result is not checked).
int step_front_chip() { return local::fchip_proc_start(); }

// Row "audio decoder": the output thread, switching the decoder chips' audio.
int step_audio_decoder() {
  media::audio_chip_ops ops;
  ops.live_select = local::fchip_audio_live_select;
  ops.volume_set = local::fchip_audio_volume_set;
  ops.output_enable = local::fchip_audio_output_enable;
  ops.playback_enable = local::fchip_audio_playback_enable;
  media::audio_dec_set_chip(ops);
  return media::audio_dec_start();
}

// Row "playback manager": playback's view of the recordings, then module 13.
int step_dec_manage() {
  pb_source_install();
  sync_source_install();
  return local::dec_manage_module_init();
}

// Row "video decoder": after 10 ms, the playback engine and the frame clock.
int step_video_decoder() {
  clk::sleep_ms(10);
  return local::dec_thread_start();
}

// Row "alarm": the record manager hears of the alarm module's active alarm
// inputs when it reopens a channel's recording.
int step_alarm() {
  media::rec_set_alarm_restart(local::alarm_rec_restart);
  local::alarm_set_mail_sender(net::send_alarm_mail);
  return local::alarm_module_init();
}

// The modules in their fixed order, one row each, named by what it starts.
// Each module that is built adds its row at its place (docs/foundation.md
// lists them).
constexpr ModuleStep kModuleSteps[] = {
    {"router", primary_module_create, "create primary module fail!", 3},
    {"main module", main_module_create, nullptr, kStepUnchecked},
    {"panel UART", step_panel_uart, nullptr, kStepUnchecked, PANEL_MODULE},
    {"mobile version", step_mobile_version, nullptr, kStepUnchecked},
    {"system timers", start_timers, nullptr, kStepUnchecked},
    {"multi win", step_multiwin, "create multi win module fail!", 4, MULTI_WIN_MODULE},
    {"logger", step_logger, "create logger module fail!", 5, LOG_MANAGE_MODULE},
    {"record manager", step_record, "create record module fail!", 14, REC_MANAGE_MODULE},
    {"frame stores", step_frame_pools, "init heap fail", 10},
    {"video encoder", step_video_encoder, "Gm8180_Enc_Run fail", kStepWatchdogReset},
    {"audio encoder", step_audio_encoder, "Gm8180_Audio_Enc_Run fail", 12},
    {"network data transfer", step_nettrans, "create nettrans module fail!", 13, AV_CODEC_TRANS_MODULE},
    {"network server", step_network_server, "create net communication module fail!", 7},
    {"front chip", step_front_chip, nullptr, kStepUnchecked},
    {"playback manager", step_dec_manage, "create Gm8180_Dec_Run module fail!", 15, DEC_MANAGE_MODULE},
    {"video decoder", step_video_decoder, "Gm8180_Dec_Run fail", 16, DEC_MANAGE_MODULE},
    {"audio decoder", step_audio_decoder, "Gm8180_Audio_Dec_Run fail", 17},
    {"PTZ", local::ptz_module_init, "create ptzcontrol module fail!", 18, PTZ_CONTROL_MODULE},
    {"alarm", step_alarm, "create Alarm_Run module fail!", 19, ALARM_MODULE},
    {"scheduler", scheduler_module_create, "create scheduler module fail!", 20, SCHEDULER_MANAGE_MODULE},
    {"RTSP server", rtsp::rtsp_server_start, nullptr, 8},
};

// The output's picture settings.
void startup_output() {
  if (sys_out_vga == 1) {
    cfg_output_t o;
    cfg_get_output(&o);
    vga_output_apply(o);
    con_printf("read222: contrast=%d, bright=%d, sat1=%d, volume=%d\n", o.contrast, o.brightness, o.saturation,
               o.volume);
  } else {
    con_printf("set cvbs default parament \n");
    local::cvbs_set_default(local::VGA_ADJ_CONTRAST);
    local::cvbs_set_default(local::VGA_ADJ_BRIGHTNESS);
    local::cvbs_set_default(local::VGA_ADJ_SATURATION);
  }
}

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

// The main thread feeds the watchdog for ever.
int watchdog_loop() {
  int fd = board::dev_open("/dev/wdt", O_RDWR);
  if (fd < 0) {
    con_perror("open watch dog");
    return 0;
  }
  wdt_fd = fd;
  int timeout_s = 10;
  if (board::dev_ioctl(fd, WDIOC_KEEPALIVE, &timeout_s, sizeof timeout_s) < 0) con_perror("WDIOC_KEEPALIVE");
  for (;;) {
    int w = wdt_fd;
    if (w > 0) {
      uint8_t zero = 0;
      if (board::dev_write(w, &zero, 1) != 1) con_printf("write watchdog error\n");
    }
    // The console's counts of lines left out are told even while nothing
    // else prints.
    con_limit_tell();
    clk::sleep_ms(3000);
  }
}

}  // namespace

void startup_config_sources() {
  CfgDefaultSources src;
  src.chip_color = [](proto::cfg_chn_color_t& c) {
    const uint8_t* d = local::fchip_default_color_get();
    if (d == nullptr) return false;
    c = {d[0], d[1], d[2], d[3]};
    return true;
  };
  src.vga_default = [](proto::cfg_output_t& o) { return local::vga_get_default_para(o); };
  cfg_set_default_sources(std::move(src));
}

void print_args(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) con_printf("arg[%d][%s] ", i, argv[i]);
  con_printf("\n");
}

StartArgs decode_args(int argc, char** argv) {
  StartArgs a;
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
    if (a.hw_batch == 0) a.hw_batch = 1;
  } else {
    a.hw_batch = 2;
  }
  con_printf("hardware batch = %d\n", a.hw_batch);
  // Alarm inputs (argument 4).
  if (argc > 4 && argv[4][0] == 'N') a.alarmin_use_hc165 = 0;
  return a;
}

bool startup_module_played(uint16_t id) {
  const char* list = std::getenv("KIV_PLAYED_MODULES");
  if (list == nullptr || id == 0) return false;
  for (const char* p = list; *p != '\0';) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) {
      ++p;
      continue;
    }
    if (v == id) return true;
    p = end;
  }
  return false;
}

int startup_run_modules(std::span<const ModuleStep> steps) {
  for (const ModuleStep& step : steps) {
    if (startup_module_played(step.module)) {
      con_printf("%s: module %d is played from outside\n", step.name, int(step.module));
      continue;
    }
    const int r = step.create();
    if (step.fail_code == kStepUnchecked || r >= 0) continue;
    if (step.fail_code == kStepWatchdogReset) {
      if (step.fail_message) con_printf("%s\n", step.fail_message);
      wdt_reboot();
      for (;;) clk::sleep_ms(1000);
    }
    startup_fail_pause(step.fail_message, step.fail_code);
    return -1;
  }
  return 0;
}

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
  // The arguments first, then the board probes and the flash data block.
  print_args(argc, argv);
  run_mode = local::get_run_mode();
  int rtc_probe = rtc_driver_load();
  romextra_read();
  romextra_extract_files();
  shell::sh_system("rm /lib/modules/*");
  con_printf("<<<<<< kiv version %d.%2d >>>>>>\n", kVersionMajor, kVersionMinor);

  // Command line.
  StartArgs args = decode_args(argc, argv);
  sys_out_vga = args.out_vga;
  local::vga_init(sys_out_vga);
  hw_batch = args.hw_batch;
  alarmin_use_hc165 = args.alarmin_use_hc165;

  // Configuration, migrated from older layouts.
  startup_config_sources();
  startup_load_config();

  // The factory test jig's settings.
  if (run_mode == MODE_TEST) startup_test_mode_settings();

  // System time.
  system_time_from_rtc();

  // Video system.
  cfg_sys_param_t sys_param;
  cfg_get_sys_param(&sys_param);
  sysVideoFormat = sys_param.videoSystem;
  local::fchip_decoder_config(sysVideoFormat, hw_batch, sys_out_vga);
  clk::sleep_ms(100);

  // Encode format of channel 0's main stream.
  cfg_enc_param_t enc0;
  cfg_get_enc_param(0, &enc0);
  sysEncodeFormat = enc0.encodeSize;
  con_printf("sysEncodeFormat = %d\n", int(sysEncodeFormat));

  // Tools server, signals.
  tools_client_init();
  std::signal(SIGPIPE, SIG_IGN);

  // Output.
  startup_output();

  // Sub-stream defaults and the frame-rate limit of the video system.
  startup_encoder_fixups();

  // The buzzer.
  con_printf("kiv-pid : main_thr_proc=%d\n", int(::getpid()));
  buzzer_fd = local::buzzer_open();

  // Modules, in their fixed order.
  if (startup_run_modules(kModuleSteps) != 0) return 0;

  // Ready.
  clk::sleep_ms(2000);
  sys_ready = 1;
  main_send_msg(MAIN_MANAGE_MODULE, PANEL_MODULE, 0, PANEL_SYSTEM_READY, 0, OP_START, 0, 0);
  if (!rec_no_valid_disk) {
    local::buzzer_output(buzzer_fd, 1);
    clk::sleep_ms(300);
    local::buzzer_output(buzzer_fd, 0);
  }
  if (g_rec_started) {
    media::rec_init_result_report(g_rec_result);
    media::rec_open_check();
  }
  local::alarm_popup_refresh();

  // A clock chip that did not answer at start is reported now.
  if (rtc_probe != 0) {
    main_send_msg(MAIN_MANAGE_MODULE, COMMUNI_MANAGE_MODULE, 0, REC_HD_ALARM_DISK_FULL, 0, OP_START, 0, 0);
    main_send_msg(MAIN_MANAGE_MODULE, LOG_MANAGE_MODULE, 0, LOG_CMD_ADD, MAIN_EVT_RTC_PROBE_FAILED, OP_START, 0,
                  0);
  }

  // The boot script and the flash data block follow the configuration;
  // a change takes a reboot.
  if (local::bchip_boot_config_sync() != 0)
    main_send_msg(MAIN_MANAGE_MODULE, MAIN_MANAGE_MODULE, 0, MAIN_CMD_REBOOT, 0, OP_START, 0, 0);
  local::bchip_set_hooks({send_reinit_osd_dec, send_reinit_osd_menu});
  local::bchip_detect_run();

  // Watchdog.
  return watchdog_loop();
}

}  // namespace kiv::core
