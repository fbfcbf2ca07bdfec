/*
 * Builds one simulated board inside the process and takes it down again. A single Board object
 * holds the device models; board_start creates them in the order they depend on each other and
 * adds devices under /dev paths, and board_stop stops the threads before it lets go of the models.
 * Control commands look the models up when they run, so they follow a stop and a new start. A
 * reset or power cut goes through board_power_event, which calls an installed handler or else ends
 * the process.
 */
#include "board/board.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "base/console.h"
#include "base/root.h"
#include "board/alarm_inputs.h"
#include "board/audio.h"
#include "board/control.h"
#include "board/devices.h"
#include "board/flash.h"
#include "board/disks.h"
#include "board/display.h"
#include "board/dvd.h"
#include "board/encoder/encoder.h"
#include "board/gpio.h"
#include "board/i2c.h"
#include "board/mice.h"
#include "board/models.h"
#include "board/netif.h"
#include "board/output_detect.h"
#include "board/panel.h"
#include "board/power_cut.h"
#include "board/procfs.h"
#include "board/rtc.h"
#include "board/serial_ports.h"
#include "board/video_inputs.h"
#include "board/watchdog.h"
#include "shell/interp.h"

namespace kiv::board {

namespace {

// The lock covers power_handler alone. The models are set in board_start and dropped in board_stop
// without it, so those two calls must not overlap each other or users of the models.
struct Board {
  std::mutex lock;
  std::function<void(Power, const char*)> power_handler;
  std::shared_ptr<Watchdog> wdt;
  std::shared_ptr<Gpio> gpio;
  std::shared_ptr<RtcChip> rtc_chip;
  std::shared_ptr<I2cBus> i2c;
  std::shared_ptr<EncoderModel> encoder;
  std::shared_ptr<AudioModel> audio;
  std::shared_ptr<Mice> mice;
  std::shared_ptr<OutputDetector> output_detect;
  std::unique_ptr<SerialPorts> serial;
  PanelController panel;
  int panel_port = -1;
  bool started = false;
};

Board& B() {
  static Board b;
  return b;
}

// Cuts the text at 255 characters, so longer answers are built from several pieces. The arguments
// go through C varargs, which is why callers cast 64-bit values to match %lld and %llu.
std::string fmt(const char* f, auto... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

void register_control() {
  ctl_register("wdt", "- the watchdog's state", [](const CtlArgs&) {
    WdtState s = B().wdt->state();
    return ctl_ok(fmt("armed=%d timeout_s=%d feeds=%llu since_feed_ms=%lld", s.armed ? 1 : 0, s.timeout_s,
                      (unsigned long long)s.feeds, (long long)s.since_feed_ms));
  });
  ctl_register("buzzer", "- the buzzer's state", [](const CtlArgs&) {
    GpioState s = B().gpio->state();
    return ctl_ok(fmt("buzzer=%s beeps=%llu on_at_ms=%lld off_at_ms=%lld on_total_ms=%lld",
                      (s.output & kPinBuzzer) ? "on" : "off", (unsigned long long)s.buzzer_beeps,
                      (long long)s.buzzer_on_at_ms, (long long)s.buzzer_off_at_ms, (long long)s.buzzer_on_total_ms));
  });
  ctl_register("gpio", "- GPIO directions and levels", [](const CtlArgs&) {
    GpioState s = B().gpio->state();
    return ctl_ok(fmt("direction=0x%08x output=0x%08x input=0x%08x alarm_out0=%d alarm_out1=%d", s.direction,
                      s.output, s.input, (s.output & kPinAlarmOut0) ? 1 : 0, (s.output & kPinAlarmOut1) ? 1 : 0));
  });
  ctl_register("leds", "- the front panel's LEDs", [](const CtlArgs&) {
    return ctl_ok(B().panel.led_report() + fmt(" remote_id=%d", B().panel.remote_id()));
  });
  ctl_register("reboot", "- press the reset button", [](const CtlArgs&) {
    // The 100 ms wait on a separate thread lets the answer go out first: board_power_event may end
    // the process, and the client would then read no reply.
    std::thread([] {
      ::usleep(100 * 1000);
      board_power_event(Power::Reboot, "reset from board control");
    }).detach();
    return ctl_ok("rebooting");
  });
  ctl_register("poweroff", "- cut the power", [](const CtlArgs&) {
    std::thread([] {
      ::usleep(100 * 1000);
      board_power_event(Power::PowerOff, "power cut from board control");
    }).detach();
    return ctl_ok("powering off");
  });
  // With an argument the chip is set first and then read back, so the answer shows what the chip
  // reports. A reading of 0 gives epoch=0 utc=1970-01-01 00:00:00.
  ctl_register("rtc", "[EPOCH] - read (or set) the real-time clock chip", [](const CtlArgs& a) {
    auto chip = B().rtc_chip;
    if (!chip->present()) return ctl_error("no clock chip on this board");
    if (a.size() > 1) {
      char* end = nullptr;
      long long t = std::strtoll(a[1].c_str(), &end, 10);
      if (end == a[1].c_str() || *end != '\0') return ctl_error("usage: rtc [EPOCH]");
      chip->set(time_t(t));
    }
    time_t t = chip->now();
    tm c;
    gmtime_r(&t, &c);
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &c);
    return ctl_ok(fmt("epoch=%lld utc=%s", (long long)t, text));
  });
  ctl_register("i2c", "<ADDR> [REG [VALUE]] - read (or write) a chip register, or all 256 of a chip", [](const CtlArgs& a) {
    // Base 0 takes decimal, 0x hex and leading-zero octal, so 0x10 is 16 and 010 is 8. Values
    // outside 0-255 are refused, so the uint8_t casts below lose nothing.
    auto num = [](const std::string& s, long& v) {
      char* end = nullptr;
      v = std::strtol(s.c_str(), &end, 0);
      return end != s.c_str() && *end == '\0' && v >= 0 && v <= 255;
    };
    long addr, reg, val = 0;
    if (a.size() == 2 && num(a[1], addr)) {
      uint8_t regs[256];
      if (!B().i2c->regs(uint8_t(addr), regs)) return ctl_error("no chip at that address");
      std::string out;
      // Appended one register at a time because the dump is 2 + 255 * 3 = 767 characters, more
      // than fmt can return at once.
      for (int r = 0; r < 256; ++r) out += fmt(r ? " %02x" : "%02x", regs[r]);
      return ctl_ok(out);
    }
    if (a.size() < 3) return ctl_error("usage: i2c ADDR [REG [VALUE]]");
    if (!num(a[1], addr) || !num(a[2], reg) || (a.size() > 3 && !num(a[3], val)))
      return ctl_error("numbers 0-255 expected");
    if (a.size() > 3 && !B().i2c->set_reg(uint8_t(addr), uint8_t(reg), uint8_t(val)))
      return ctl_error("no chip at that address");
    int v = B().i2c->reg(uint8_t(addr), uint8_t(reg));
    if (v < 0) return ctl_error("no chip at that address");
    return ctl_ok(fmt("0x%02x", v));
  });
  ctl_register("fault",
               "<device path> <open|read|write|ioctl|mmap> <errno> [count|-1] [request] - make calls fail (an "
               "ioctl fault may name one request number; write SHORT: a server's send on the path sends half)",
               [](const CtlArgs& a) {
                 const std::string why = fault_from_words(CtlArgs(a.begin() + 1, a.end()));
                 return why.empty() ? ctl_ok() : ctl_error(why);
               });
  ctl_register("fault-clear", "- remove every injected fault", [](const CtlArgs&) {
    fault_clear();
    return ctl_ok();
  });
}

}  // namespace

std::string control_socket_path() { return root_path("/board/ctl.sock"); }

// An empty function takes the handler away again, and power events then end the process.
// board_stop leaves the handler in place.
void set_power_handler(std::function<void(Power, const char*)> handler) {
  std::lock_guard<std::mutex> lk(B().lock);
  B().power_handler = std::move(handler);
}

void board_mark_down() {
  if (FILE* f = std::fopen(root_path(kPoweredDownPath).c_str(), "w")) std::fclose(f);
}

void board_power(Power what, const char* why) {
  con_printf("board: %s, %s\n", why, what == Power::Reboot ? "rebooting" : "power off");
  ::unlink(root_path("/board/wdt.armed").c_str());
  // Before the process ends: the links of the recorder close only then, so
  // a service that sees one close finds the board down already.
  board_mark_down();
  // _Exit runs no destructors or atexit handlers, so the file changes above have to be made by
  // hand first.
  std::_Exit(what == Power::Reboot ? kExitReboot : kExitPowerOff);
}

// Copies the handler under the lock and calls it after release, so the handler may itself call
// set_power_handler without deadlock on the non-recursive mutex.
void board_power_event(Power what, const char* why) {
  std::function<void(Power, const char*)> h;
  {
    std::lock_guard<std::mutex> lk(B().lock);
    h = B().power_handler;
  }
  if (h) {
    h(what, why);
    return;
  }
  board_power(what, why);
}

// Returns 0 at once when already started. The order matters: folders before the files in them,
// each model before those that take it, and commands before the control socket that serves them.
int board_start() {
  Board& b = B();
  if (b.started) return 0;
  if (root_make_dirs() != 0) return -1;
  if (flash_first_start() != 0) return -1;
  // The root's board has been powered on: tools that prepare a root before
  // its first start (scripts/run's first-start settings) tell the two apart.
  if (FILE* f = std::fopen(root_path(kPoweredOnPath).c_str(), "a")) std::fclose(f);
  ::unlink(root_path(kPoweredDownPath).c_str());
  ::unlink(root_path("/board/wdt.armed").c_str());
  if (procfs_power_on() != 0) return -1;
  if (netif_first_start() != 0) return -1;
  netif_add_device();
  const char* rtc_env = std::getenv("KIV_BOARD_RTC");
  b.rtc_chip = std::make_shared<RtcChip>(!(rtc_env && std::strcmp(rtc_env, "absent") == 0));
  b.i2c = std::make_shared<I2cBus>(b.rtc_chip);
  add_device("/dev/rtc", std::make_shared<Rtc>(b.rtc_chip));
  add_device("/dev/i2c-0", b.i2c);
  b.audio = audio_add_device(b.i2c);
  b.wdt = std::make_shared<Watchdog>();
  b.gpio = std::make_shared<Gpio>();
  add_device("/dev/wdt", b.wdt);
  add_device("/dev/gpio", b.gpio);
  alarm_inputs_add_devices(b.gpio);
  b.encoder = std::make_shared<EncoderModel>();
  add_device("/dev/dvr_enc", b.encoder);
  add_device("/dev/dvr_common", std::make_shared<DvrCommon>(b.encoder));
  video_inputs_start(b.i2c, b.encoder);
  display_start(b.encoder);
  b.output_detect = output_detect_add_device();
  flash_add_devices();
  b.mice = mice_add_device();
  b.serial = std::make_unique<SerialPorts>();
  if (b.serial->start() != 0) return -1;
  register_control();
  serial_register_control();
  panel_register_control();
  // The board's reboot command resets this board, never the host.
  shell::register_command("reboot", [](const shell::Argv&, shell::Io&) {
    board_power_event(Power::Reboot, "reboot command");
    return 0;
  });
  if (disks_start() != 0) return -1;
  power_cut_start();
  dvd_register_control();
  encoder_register_control(b.encoder);
  if (ctl_start() != 0) return -1;
  // Started after ctl_start, the last step that can return -1, so a failed start leaves no
  // watchdog monitor running.
  b.wdt->start_monitor();
  b.started = true;
  // The panel's controller sits on UART 3 on boards of hardware batch 1, else on UART 1.
  const char* batch = std::getenv("KIV_HW_BATCH");
  panel_attach(batch && std::strcmp(batch, "1") == 0 ? 3 : 1);
  b.panel.jig_power_on();
  return 0;
}

// Does nothing unless board_start got to its end. The control socket goes first: ctl_stop joins
// its thread, so no socket command is using a model while the rest is torn down.
void board_stop() {
  Board& b = B();
  if (!b.started) return;
  ctl_stop();
  power_cut_stop();
  disks_stop();
  b.wdt->stop_monitor();
  b.panel.reset();
  b.serial->stop();
  video_inputs_stop();
  display_stop();
  b.output_detect->stop();
  b.encoder->stop();
  clear_devices();
  b.wdt.reset();
  b.gpio.reset();
  // i2c_bus() hands out shared ownership, so the bus can outlive the reset below; the hook is
  // taken off while the board still has the pointer.
  b.i2c->set_write_hook(nullptr);
  b.i2c.reset();
  b.audio.reset();
  b.output_detect.reset();
  b.rtc_chip.reset();
  b.encoder.reset();
  b.serial.reset();
  b.mice.reset();
  b.panel_port = -1;
  b.started = false;
}

// Joins panel and UART both ways: the tap feeds the port's bytes to the panel, and the panel's
// line injects bytes into the port. Moving from port 1 to 3 clears the tap on 1 first, so the
// panel is not fed from both. Without serial ports it does nothing.
void panel_attach(int port) {
  Board& b = B();
  if (!b.serial) return;
  if (b.panel_port >= 0) b.serial->set_tap(b.panel_port, nullptr);
  b.panel_port = port;
  b.serial->set_tap(port, [](const uint8_t* d, size_t n) { B().panel.feed(d, n); });
  b.panel.set_line([port](const uint8_t* d, size_t n) {
    // Looked up on each call because the panel outlives the serial ports: after board_stop the
    // pointer is null and the line returns -1.
    SerialPorts* sp = B().serial.get();
    return sp ? sp->inject(port, d, n) : -1;
  });
}

std::shared_ptr<Watchdog> watchdog() { return B().wdt; }
std::shared_ptr<Gpio> gpio() { return B().gpio; }
std::shared_ptr<RtcChip> rtc_chip() { return B().rtc_chip; }
std::shared_ptr<I2cBus> i2c_bus() { return B().i2c; }
std::shared_ptr<EncoderModel> encoder() { return B().encoder; }
std::shared_ptr<AudioModel> audio() { return B().audio; }
std::shared_ptr<OutputDetector> output_detector() { return B().output_detect; }
// A plain pointer to what the board owns: it dangles after board_stop, so fetch it anew instead of
// keeping it.
SerialPorts* serial_ports() { return B().serial.get(); }
PanelController& panel() { return B().panel; }

}  // namespace kiv::board
