#include "local/ptz.h"

#include <array>
#include <cerrno>
#include <iterator>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "base/console.h"
#include "base/unique_fd.h"
#include "core/config_store.h"
#include "core/module.h"
#include "core/serial.h"
#include "core/sysvars.h"
#include "local/alarm_gpio.h"
#include "local/ptz_pelco.h"
#include "net/net_src/net_tcp.h"
#include "protocol/module_msg.h"
#include "protocol/panel_ptz.h"
#include "protocol/return_codes.h"

namespace kiv::local {

using namespace kiv::proto;

namespace {

constexpr int kTick_ms = 200;
constexpr uint16_t kRepeatTicks = 9;
// A line that could not be opened is tried again every so many ticks (and
// before every control command).
constexpr int kReopenTicks = 25;
constexpr size_t kBodyMax = 64;

// Line settings by index.
constexpr int kBaud[8] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
constexpr int kDataBits[4] = {8, 7, 6, 5};
constexpr int kStopBits[2] = {1, 2};
constexpr char kParity[3] = {'N', 'O', 'E'};

struct LineParams {
  int baud, data_bits, stop_bits;
  char parity;
};

// The settings' indexes, checked before they index the tables.
bool line_params(const cfg_ptz_t& p, LineParams& out) {
  if (p.baudIndex >= std::size(kBaud) || p.dataBits >= std::size(kDataBits) || p.stopBits >= std::size(kStopBits) ||
      p.parity >= std::size(kParity))
    return false;
  out = {kBaud[p.baudIndex], kDataBits[p.dataBits], kStopBits[p.stopBits], kParity[p.parity]};
  return true;
}

// A channel's movement: the repeat function installed (the protocol it
// belongs to), whether it moves, its tick counter and its last frame.
struct Motion {
  Pelco repeat = Pelco::None;
  bool moving = false;
  uint16_t ticks = 0;
  PelcoFrame last;
};

struct PtzState {
  std::unique_ptr<core::Module> mod;
  UniqueFd line;
  std::array<cfg_ptz_t, kChannelCount> cfg{};
  std::array<Motion, kChannelCount> motion{};
  int curr_ch = -1;  // the channel whose settings the line has
  int reopen_ticks = 0;
  bool open_failed = false;  // the failure was told once
};

std::unique_ptr<PtzState> g_ptz;

PtzState& S() { return *g_ptz; }

bool line_open() {
  PtzState& s = S();
  if (s.line) return true;
  char path[32];
  std::snprintf(path, sizeof path, "/dev/ttyS%d", core::hw_ptz_uart());
  const int fd = core::serial_open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) {
    if (!s.open_failed) con_printf("can't open ttyS1!\n");
    s.open_failed = true;
    return false;
  }
  s.line.reset(fd);
  s.curr_ch = -1;
  s.open_failed = false;
  return true;
}

// Sets the line up for channel c unless it already has c's settings.
void ptz_serial_setup(int c) {
  PtzState& s = S();
  con_printf("cmdch %x  ptz_curr_ch %x\n", c, s.curr_ch);
  if (c == s.curr_ch) return;
  if (s.curr_ch >= 0 && cfg_bytes(s.cfg[size_t(s.curr_ch)]) == cfg_bytes(s.cfg[size_t(c)])) {
    s.curr_ch = c;
    return;
  }
  LineParams lp;
  if (!line_params(s.cfg[size_t(c)], lp)) {
    // Settings stored elsewhere with an index out of range: the line is
    // left as it is and set up again for the next frame.
    con_printf("ptz : channel %d line settings out of range\n", c);
    s.curr_ch = -1;
    return;
  }
  s.curr_ch = c;
  const int fd = s.line.get();
  core::serial_set_speed(fd, lp.baud);
  con_printf("ptz : %x %x %x %x %x %x  \n", lp.data_bits, lp.stop_bits, lp.parity, 0, 0, lp.baud);
  if (core::SetupSerial(fd, lp.data_bits, lp.stop_bits, lp.parity, 0, 1) == 0) con_printf("Set Parity Error\n");
}

void send_frame(const PelcoFrame& f, size_t len) {
  if (ptz_serial_write(f.b.data(), len) != int(len)) con_perror("ptz_serial_write");
}

// The control command on channel c: 0 or the answer's code.
uint32_t control(int c, const ptz_ctrl_t& ctrl, uint16_t op) {
  PtzState& s = S();
  ptz_serial_setup(c);
  const cfg_ptz_t& cfg = s.cfg[size_t(c)];
  const Pelco p = pelco_of(cfg.protocol);
  if (p == Pelco::None) return PTZ_ERROR_NO_PROTOCOL;
  Motion& m = s.motion[size_t(c)];
  m.ticks = 0;
  m.moving = false;
  m.repeat = p;  // the repeat function of this protocol
  const uint32_t r = pelco_apply(cfg.protocol, ctrl, op, m.last, m.moving);
  if (r != RET_OK) return r;
  send_frame(m.last, pelco_finish(p, cfg.address, m.last));
  return RET_OK;
}

// One idle tick: running movements are sent again every ninth tick.
void tick() {
  PtzState& s = S();
  if (!s.line) {
    if (++s.reopen_ticks >= kReopenTicks) {
      s.reopen_ticks = 0;
      line_open();
    }
    return;
  }
  for (int c = 0; c < kChannelCount; ++c) {
    Motion& m = s.motion[size_t(c)];
    if (m.repeat == Pelco::None || !m.moving) continue;
    if (++m.ticks < kRepeatTicks) continue;
    m.ticks = 0;
    ptz_serial_setup(c);
    send_frame(m.last, pelco_length(m.repeat));
  }
}

// ---- handlers ----------------------------------------------------------------------

// Every command names a channel 0-7; any other gets no answer.
core::Module::Handler channel_checked(core::Module::Handler h) {
  return [h = std::move(h)](const core::ModuleMsg& m) {
    if (m.head.cmd.channel >= kChannelCount) {
      con_printf("ptzcontrol module cmd channel error...\n");
      return;
    }
    h(m);
  };
}

void on_param(const core::ModuleMsg& m) {
  PtzState& s = S();
  const int c = m.head.cmd.channel;
  if (m.head.cmd.operateType == OP_GET) {
    const auto body = cfg_bytes(s.cfg[size_t(c)]);
    s.mod->reply(m, RET_OK, body.data(), uint32_t(body.size()));
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  cfg_ptz_t p;
  if (!cfg_decode(std::span<const uint8_t>(m.body, m.size), p)) {
    con_printf("ptzcontrol module recv serial cmd error...\n");
    return;
  }
  LineParams lp;
  if (!line_params(p, lp)) {
    s.mod->reply(m, PTZ_ERROR_OP);
    return;
  }
  s.cfg[size_t(c)] = p;
  // In effect at once; a store that did not reach the flash is answered as
  // a failure (it would not hold after a restart).
  const bool stored = core::cfg_set_ptz(c, p) == 0;
  s.mod->reply(m, stored ? uint32_t(RET_OK) : uint32_t(PTZ_ERROR_OP));
  con_printf("addr %x type %x\n", p.address, p.protocol);
  if (s.curr_ch == c) s.curr_ch = -1;
}

void on_control(const core::ModuleMsg& m) {
  PtzState& s = S();
  ptz_ctrl_t ctrl;
  if (!ptz_ctrl_decode(m.body, m.size, ctrl)) {
    con_printf("ptzcontrol module recv control cmd error...\n");
    return;
  }
  const uint32_t r = line_open() ? control(m.head.cmd.channel, ctrl, m.head.cmd.operateType) : PTZ_ERROR_NO_PROTOCOL;
  s.mod->reply(m, r);
}

}  // namespace

int ptz_serial_write(const uint8_t* frame, size_t length) {
  if (!g_ptz || !S().line) return -1;
  return int(net::writen(S().line.get(), frame, length));
}

int ptz_module_init() {
  ptz_rs485_enable();
  g_ptz = std::make_unique<PtzState>();
  PtzState& s = *g_ptz;
  s.curr_ch = -1;
  core::ModuleConfig cfg;
  cfg.id = PTZ_CONTROL_MODULE;
  cfg.client_prefix = "/tmp/cli_ptzcontrol";
  cfg.buffer_size = kModuleMsgHeadSize + kBodyMax + 1;
  cfg.wait_ms = kTick_ms;
  cfg.thread_name = "PtzModule";
  cfg.register_ack = "ptzcontrol module register ack...\n";
  cfg.bad_body = "ptzcontrol module recv cmd body error %d, cbSize = %d...\n";
  s.mod = std::make_unique<core::Module>(cfg);
  core::Module& m = *s.mod;
  m.on(PTZ_CMD_PARAM, core::requests_only(channel_checked(on_param)));
  m.on(PTZ_CMD_CONTROL, core::requests_only(channel_checked(on_control)));
  m.on_other([](const core::ModuleMsg& msg) {
    if (msg.head.cmd.operateType != OP_REPLY) con_printf("ptzcontrol module invalid cmd...\n");
  });
  m.on_idle(tick);
  if (m.connect() != 0) return -1;
  // The line and the settings copy, before the first command is taken.
  for (int c = 0; c < kChannelCount; ++c) core::cfg_get_ptz(c, &s.cfg[size_t(c)]);
  line_open();
  if (m.start() != 0) {
    con_printf("create thread pthrPtzModule error!\n");
    return -1;
  }
  return 0;
}

void ptz_module_stop() {
  if (!g_ptz) return;
  if (g_ptz->mod) g_ptz->mod->stop();
  g_ptz.reset();
}

}  // namespace kiv::local
