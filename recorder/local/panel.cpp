/*
 * Carries input from the front panel's serial line and a USB mouse to the keyboard/mouse server,
 * and turns router commands into LED and control frames written back on the same line. The threads
 * share one PanelState: the two input threads send through its server object, and the
 * panel-command client sends through its router module. panel_module_init comes first because it
 * starts that server and creates that module, which the other threads then use without a lock.
 * Waits go through wait_readable, so one eventfd ends the reader, mouse and client threads.
 * panel_shutdown joins them before it stops what they use.
 */
#include "local/panel.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "core/module.h"
#include "local/mksvr.h"
#include "local/panel_mode.h"
#include "local/ps2_mouse.h"
#include "net/net_src/net_tcp.h"
#include "protocol/module_msg.h"

namespace kiv::local {

using namespace kiv::proto;

namespace {

// Room for 16 frames of 7 bytes. At most 6 bytes stay behind after a pass, so the next read has
// space for at least 106 and is not called with length 0, whose result 0 would look like a
// hang-up.
constexpr size_t kReadBuffer = 112;
constexpr size_t kUsbReadMax = 128;
constexpr int kLedPause_ms = 2;
constexpr int kAllOffPause_ms = 1;
// A line or device that keeps failing is tried again after this pause.
constexpr int kErrorPause_ms = 100;
constexpr int kProcTick_ms = 1000;
constexpr int kReconnectPause_ms = 100;
constexpr int kProcConnect_ms = 1000;
// The PS/2 "set sample rate 200, 100, 80" sequence: enables the wheel.
constexpr uint8_t kWheelInit[] = {0xF3, 0xC8, 0xF3, 0x64, 0xF3, 0x50};
constexpr int kMouseAnswer_ms = 1000;
// The LEDs the all-off sequence switches off, in its order.
constexpr uint8_t kAllOffItems[] = {PANEL_LED_NETWORK, PANEL_LED_RECORD, PANEL_LED_PLAYBACK, PANEL_LED_DISK0,
                                    PANEL_LED_DISK0 + 1, PANEL_LED_DISK0 + 2, PANEL_LED_DISK0 + 3, PANEL_LED_BACKUP,
                                    PANEL_LED_READY};

struct PanelState {
  MouKbdServer mksvr;
  std::unique_ptr<core::Module> mod;
  // Written once at shutdown and not read back, so it stays readable and one write wakes every
  // thread that polls it.
  UniqueFd wake;  // eventfd, readable once the threads are to end
  std::atomic<bool> stop{false};
  std::thread reader, proc, usb;
  UniqueFd proc_sock;  // handed to panel_proc_msg_recv when it starts

  PanelState() : wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
};

std::unique_ptr<PanelState> g_panel;

// Creates the state on first use, without a lock. After panel_shutdown has dropped it, the next
// call builds a fresh one.
PanelState& P() {
  if (!g_panel) g_panel = std::make_unique<PanelState>();
  return *g_panel;
}

// Waits for fd (or the end) at most timeout_ms (-1: no limit). 1 readable,
// 0 time-out, -1 error, -2 the threads are to end.
int wait_readable(PanelState& s, int fd, int timeout_ms) {
  pollfd p[2] = {{s.wake.get(), POLLIN, 0}, {fd, POLLIN, 0}};
  // With fd -1 just the eventfd is polled, which makes the call a pause that shutdown can cut
  // short.
  const int r = board::dev_poll(p, fd >= 0 ? 2 : 1, timeout_ms);
  if (s.stop || p[0].revents) return -2;
  // A signal counts as a time-out, so callers simply go round their loop again.
  if (r < 0) return errno == EINTR ? 0 : -1;
  // Any event on fd counts as readable, including a hang-up or an error; the caller's read then
  // finds out which it was.
  return (r > 0 && fd >= 0 && p[1].revents) ? 1 : 0;
}

// ---- panel_read_thr ---------------------------------------------------------------

void handle_frame(PanelState& s, Ps2Decoder& mouse, const uint8_t* f) {
  switch (f[1]) {
    case PANEL_FRAME_MOUSE:
    case PANEL_FRAME_MOUSE_WHEEL: {
      bool complete = false;
      // Bytes 2 to 4 carry the mouse packet. The decoder belongs to the thread and outlives the
      // frame, so bytes that complete no packet stay with it for the next frame.
      for (int i = 2; i < 5; ++i) {
        if (!mouse.feed(f[i])) continue;
        complete = true;
        mksvr_mouse_event_t e = mouse.event();
        // The wheel step comes from the frame's own byte 5, not from the decoder. It is signed:
        // 0xFF becomes -1.
        e.dz = f[1] == PANEL_FRAME_MOUSE_WHEEL ? int8_t(f[5]) : 0;
        s.mksvr.send_mouse(e);
      }
      if (!complete) con_printf("pasre mouse data error\n");
      break;
    }
    case PANEL_FRAME_KEY_DOWN:
    case PANEL_FRAME_KEY_UP: {
      mksvr_key_event_t k;
      k.state = f[1] == PANEL_FRAME_KEY_DOWN ? KEY_STATE_PRESSED : KEY_STATE_RELEASED;
      k.code = f[2];
      k.value = f[3];
      con_printf("key: %x, %x, %x\n", k.state, k.code, k.value);
      s.mksvr.send_key(k);
      break;
    }
    case PANEL_FRAME_CMD:
      s.mksvr.send_panel_cmd(f[2], f[3]);
      break;
    default:
      break;
  }
}

void panel_read_thr(PanelState& s, int fd) {
  set_thread_name("panel_read_thr");
  Ps2Decoder mouse(false);
  con_printf("start read panel data\n");
  uint8_t buf[kReadBuffer];
  size_t kept = 0;
  for (;;) {
    const int w = wait_readable(s, fd, -1);
    if (w == -2) return;
    if (w < 0) clk::sleep_ms(kErrorPause_ms);
    if (w <= 0) continue;
    const ssize_t n = ::read(fd, buf + kept, sizeof buf - kept);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EINVAL) continue;
      con_perror("READ ERROR");
      clk::sleep_ms(kErrorPause_ms);
      continue;
    }
    if (n == 0) {  // the line hung up: wait for it to come back
      clk::sleep_ms(kErrorPause_ms);
      continue;
    }
    kept += size_t(n);
    const size_t took = panel_frames_take(buf, kept, [&](const uint8_t* f) { handle_frame(s, mouse, f); });
    // Moves the incomplete rest to the front so that the next read continues it. With 10 bytes
    // holding one frame at the start, 7 are taken and 3 move down. The areas may overlap, hence
    // memmove.
    std::memmove(buf, buf + took, kept - took);
    kept -= took;
  }
}

// ---- panel_msg_recv (module 15) ------------------------------------------------------

void line_write(const std::array<uint8_t, kPanelLedFrameSize>& f, int times, int pause_ms) {
  const int fd = panel_fd();
  // Without a panel line the command is dropped silently, so the module also runs on a recorder
  // that has no panel.
  if (fd < 0) return;
  for (int i = 0; i < times; ++i) {
    if (net::writen(fd, f.data(), f.size()) != ssize_t(f.size())) con_perror("panel write");
    ::tcdrain(fd);
    // The pause starts after tcdrain has seen the bytes leave, so it is a real gap on the line
    // between frames, not time spent in the output queue.
    clk::sleep_ms(pause_ms);
  }
}

// Runs on the calling handler's thread and blocks it for the pauses: a single LED frame costs at
// least 4 ms, the nine all-off frames at least 9 ms.
void write_plan(const PanelLedPlan& plan) {
  for (const auto& f : plan.frames) line_write(f, plan.once_each ? 1 : 2, plan.once_each ? kAllOffPause_ms : kLedPause_ms);
}

void on_led(const core::ModuleMsg& m) {
  write_plan(panel_led_plan(m.head.cmd.cmdTag, m.head.cmd.operateType, m.head.cmd.channel, m.head.cmd.param));
}

void on_rec_led(const core::ModuleMsg& m) {
  con_printf(m.head.cmd.operateType == OP_START ? "+++ REC_LED start +++\n" : "+++ REC_LED stop +++\n");
  on_led(m);
}

void on_reset(const core::ModuleMsg& m) {
  con_printf("PANEL_RESETPANEL_RESETPANEL_RESETPANEL_RESETPANEL_RESETPANEL_RESET\n");
  const PanelLedPlan plan = panel_led_plan(m.head.cmd.cmdTag, m.head.cmd.operateType, m.head.cmd.channel, 0);
  write_plan(plan);
  for (const auto& f : plan.frames) con_printf("%x %x %x %x\n", f[0], f[1], f[2], f[3]);
}

int panel_msg_create(PanelState& s) {
  core::ModuleConfig cfg;
  cfg.id = PANEL_MODULE;
  cfg.client_prefix = "/tmp/cli_panel";
  cfg.buffer_size = kModuleMsgHeadSize + 256 + 1;
  cfg.thread_name = "panel_msg_recv";
  cfg.register_ack = "PANEL_MODULE receive register ack!\n";
  cfg.bad_body = "mou kbd Invalid msg body len %d, cbSize = %d!\n";
  s.mod = std::make_unique<core::Module>(cfg);
  core::Module& m = *s.mod;
  // The handlers are registered before connect and start, so that a command arriving straight away
  // finds its handler.
  for (uint32_t tag : {PANEL_NET_LED, PANEL_PLAY_LED, PANEL_HDD_LED, PANEL_ALL_LED_OFF, PANEL_POWER_OFF,
                       PANEL_REMOTE_ID, PANEL_BACKUP_LED, PANEL_SYSTEM_READY, PANEL_ALARM_LED})
    m.on(tag, core::requests_only(on_led));
  m.on(PANEL_REC_LED, core::requests_only(on_rec_led));
  m.on(PANEL_RESET, core::requests_only(on_reset));
  if (m.connect() != 0) return -1;
  return m.start();
}

// ---- panel_proc_msg_recv ---------------------------------------------------------------

// The panel-command client of "/tmp/mksvr": connected, id written. fd or -1.
int proc_connect() {
  const int fd = net::cli_conn("/tmp/mksvr", "/tmp/panel_proc");
  if (fd < 0) return -1;
  uint8_t id[4];
  // The client id must be the first four bytes on the connection, low byte first. If it cannot be
  // sent whole, the socket is closed and the attempt counts as failed.
  put_le32(id, MKSVR_CLIENT_PANEL_CMD);
  if (!net::send_whole(fd, id, sizeof id)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void panel_proc_msg_recv(PanelState& s) {
  set_thread_name("panel_proc_msg_recv");
  con_printf("kiv-pid : panel_proc_msg_recv=%d\n", int(::getpid()));
  // The thread takes the socket over and closes it itself from here on. It may be empty if
  // panel_proc_init could not connect; the loop then connects.
  UniqueFd sock = std::move(s.proc_sock);
  uint8_t cmd[kMksvrPanelCmdSize];
  size_t got = 0;
  for (;;) {
    if (!sock) {
      // The server dropped this client (or was not there yet): connect
      // again rather than read a closed socket for ever.
      if (wait_readable(s, -1, kReconnectPause_ms) == -2) return;
      sock.reset(proc_connect());
      // Bytes of a command cut off by the old connection must not be joined to the first bytes of
      // the new one.
      got = 0;
      continue;
    }
    const int w = wait_readable(s, sock.get(), kProcTick_ms);
    if (w == -2) return;
    if (w <= 0) continue;
    const ssize_t n = ::recv(sock.get(), cmd + got, sizeof cmd - got, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      if (n < 0) con_printf("panel_msg_recv len<0\n");
      con_printf("panel cmd connection closed, connecting again\n");
      sock.reset();
      continue;
    }
    got += size_t(n);
    // The socket is a byte stream, so a command may arrive in pieces; they are gathered until the
    // full size is there.
    if (got < sizeof cmd) continue;
    got = 0;
    // Other commands are read and dropped without a message. The test of s.mod guards against a
    // module that was not created.
    if (cmd[0] == 0x88 && cmd[1] == 0x88 && s.mod &&
        s.mod->send(COMMUNI_MANAGE_MODULE, 0, COMMUNI_CMD_RESET_ADMIN, 0, OP_START, 0, 0) != 0) {
      con_perror("panel_proc_msg_recv send");
      return;
    }
  }
}

// ---- usb_mouse_proc ---------------------------------------------------------------------

void usb_mouse_proc(PanelState& s) {
  set_thread_name("usb_mouse_proc");
  board::DevFd fd(board::dev_open("/dev/mice", O_RDWR | O_NONBLOCK));
  if (!fd) {
    con_perror("error dev");
    // The device is opened once, at the start of the thread. A mouse node that appears later is
    // not picked up.
    return;
  }
  if (board::dev_write(fd.get(), kWheelInit, sizeof kWheelInit) != ssize_t(sizeof kWheelInit))
    con_perror("mouse init");
  uint8_t answer = 0;
  // Takes one answer byte off the device before the decoder exists, so that it is not fed in as
  // movement. A mouse that stays silent for a second is accepted too.
  if (wait_readable(s, fd.get(), kMouseAnswer_ms) == 1) (void)board::dev_read(fd.get(), &answer, 1);
  Ps2Decoder mouse(true);
  uint8_t buf[kUsbReadMax];
  for (;;) {
    const int w = wait_readable(s, fd.get(), -1);
    if (w == -2) return;
    if (w < 0) {
      con_perror("mouse_usb error");
      clk::sleep_ms(kErrorPause_ms);
      continue;
    }
    if (w == 0) continue;
    const ssize_t n = board::dev_read(fd.get(), buf, sizeof buf);
    if (n == 0) {
      con_printf("mouse_usb: the mouse is gone\n");
      return;
    }
    if (n < 0) {
      // Only real errors earn the pause; an empty non-blocking read or a signal goes straight back
      // to waiting.
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) clk::sleep_ms(kErrorPause_ms);
      continue;
    }
    // Every packet of the read goes out; a packet cut by the read's end
    // is completed by the next one.
    for (ssize_t i = 0; i < n; ++i)
      if (mouse.feed(buf[i])) s.mksvr.send_mouse(mouse.event());
  }
}

}  // namespace

// Scans by position and copies nothing: on_frame gets a pointer into buf that is valid during the
// call. Two stray bytes followed by a good frame give at = 1, 2, then the frame, and 9 is
// returned.
size_t panel_frames_take(const uint8_t* buf, size_t n, const std::function<void(const uint8_t* frame)>& on_frame) {
  size_t at = 0;
  while (n - at >= kPanelFrameSize) {
    const uint8_t* f = buf + at;
    if (f[0] != kPanelFrameHead) {
      ++at;
      continue;
    }
    // A frame with a wrong check byte is skipped in full, so a head byte inside it is not tried as
    // a new start.
    if (panel_frame_check(f) == f[6]) on_frame(f);
    at += kPanelFrameSize;
  }
  return at;
}

PanelLedPlan panel_led_plan(uint32_t cmdTag, uint16_t op, uint16_t channel, uint32_t param) {
  PanelLedPlan p;
  const bool start = op == OP_START;
  // Every operation other than OP_START counts as off for the plain LEDs; the one-shot commands
  // below ignore it instead.
  const uint8_t on_off = start ? PANEL_ACT_LED_ON : PANEL_ACT_LED_OFF;
  auto add = [&p](uint8_t action, uint8_t item) { p.frames.push_back(panel_led_frame(action, item)); };
  switch (cmdTag) {
    case PANEL_NET_LED: add(on_off, PANEL_LED_NETWORK); break;
    case PANEL_REC_LED: add(on_off, PANEL_LED_RECORD); break;
    case PANEL_PLAY_LED: add(on_off, PANEL_LED_PLAYBACK); break;
    case PANEL_HDD_LED:
      // Disk LEDs exist for channels 0 to 3. A higher channel leaves the plan empty, and an empty
      // plan writes nothing.
      if (channel <= 3) add(on_off, uint8_t(PANEL_LED_DISK0 + channel));
      break;
    case PANEL_ALL_LED_OFF:
      if (!start) break;
      for (uint8_t item : kAllOffItems) add(PANEL_ACT_LED_OFF, item);
      p.once_each = true;
      break;
    case PANEL_POWER_OFF:
      if (start) add(PANEL_ACT_POWER_OFF, 0);
      break;
    case PANEL_REMOTE_ID:
      // The frame has one byte for the id, so the low byte of param is sent: 0x1234 goes out as
      // 0x34.
      if (start) add(PANEL_ACT_REMOTE_ID, uint8_t(param));
      break;
    case PANEL_BACKUP_LED: add(on_off, PANEL_LED_BACKUP); break;
    case PANEL_SYSTEM_READY:
      if (start) add(PANEL_ACT_LED_ON, PANEL_LED_READY);
      break;
    case PANEL_ALARM_LED: add(on_off, PANEL_LED_ALARM); break;
    case PANEL_RESET:
      if (start) add(PANEL_ACT_RESET, 0);
      break;
    default:
      break;
  }
  return p;
}

int panel_module_init() {
  PanelState& s = P();
  const int fd = panel_fd();
  // The keyboard/mouse server is up before anything is read, so that the
  // USB mouse reaches the menu program even without a panel line.
  s.mksvr.start();
  // Without a panel line there is no reader thread, but the server and the module still start. The
  // function then returns -1, the same value as for a failure.
  if (fd >= 0) {
    try {
      s.reader = std::thread([&s, fd] { panel_read_thr(s, fd); });
    } catch (...) {
      return -1;
    }
  }
  if (panel_msg_create(s) != 0) return -1;
  return fd;
}

int usb_mouse_start() {
  PanelState& s = P();
  try {
    s.usb = std::thread([&s] { usb_mouse_proc(s); });
  } catch (...) {
    return -1;
  }
  // 0 means that the thread was created, not that a mouse was found; the device is opened later,
  // on the thread.
  return 0;
}

int panel_proc_init() {
  PanelState& s = P();
  int fd = -1;
  // Up to 1000 attempts about 1 ms apart. The count covers the sleeps and not the time spent
  // connecting, so the whole wait can last longer.
  for (int waited_ms = 0; fd < 0 && waited_ms < kProcConnect_ms; ++waited_ms) {
    fd = proc_connect();
    if (fd < 0) ::usleep(1000);
  }
  // Stored before the thread is created, because the thread moves it out as it starts. With fd -1
  // the thread still runs and keeps trying to connect.
  s.proc_sock.reset(fd);
  try {
    s.proc = std::thread([&s] { panel_proc_msg_recv(s); });
  } catch (...) {
    return -1;
  }
  // The number is for information: the thread owns the descriptor and may already have closed it,
  // so the caller must not close it.
  return fd;
}

void panel_shutdown() {
  if (!g_panel) return;
  PanelState& s = *g_panel;
  // Set before the eventfd is written, so a woken thread finds the end condition in place.
  s.stop = true;
  const uint64_t one = 1;
  (void)!::write(s.wake.get(), &one, sizeof one);
  // Joined before the module and the server stop, since these threads send through both. A thread
  // that was not started is not joinable and is skipped.
  for (std::thread* t : {&s.reader, &s.proc, &s.usb})
    if (t->joinable()) t->join();
  if (s.mod) s.mod->stop();
  s.mksvr.stop();
  g_panel.reset();
}

}  // namespace kiv::local
