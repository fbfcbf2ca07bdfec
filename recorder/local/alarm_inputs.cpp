// The alarm module's contact with the board: the alarm-input pollers
// ("/dev/hc165", or GPIO pins with "/dev/fgpio_int"), the reader of the
// front-chip server's video-loss and motion reports, and the event
// functions that turn them into messages to the module.
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "core/sysvars.h"
#include "core/systimer.h"
#include "local/alarm.h"
#include "local/alarm_internal.h"
#include "net/net_src/net_tcp.h"
#include "protocol/alarm_cmd.h"
#include "protocol/bytes.h"
#include "protocol/front_chip.h"
#include "protocol/log_cmd.h"

namespace kiv::local::alarm {

using namespace kiv::proto;

namespace {

constexpr unsigned long kHc165GetValue = 0xc004681e;
constexpr unsigned long kHc165StartPolling = 0xc004681f;
constexpr unsigned long kFgpioIntEnable = 0xc00c671e;
constexpr unsigned long kGpioReadDataInput = 0xc0286709;
constexpr unsigned long kGpioSetDataDirect = 0xc028670a;
// The GPIO pins of the alarm inputs on boards without the shift register:
// input n on pin 24 + n.
constexpr uint32_t kAlarmInPins = 0xFF000000;
constexpr int kAlarmInShift = 24;
constexpr int kPollMs = 200;  // how often a blocked poller looks for the end

// Nothing is ever written to the pipe. inputs_stop closes the write end, which makes the read end
// report a hang-up to both threads at once.
struct Threads {
  std::thread poller, manage;
  UniqueFd wake_rd, wake_wr;  // closed write end ends every wait
};
Threads& T() {
  static Threads t;
  return t;
}

bool stopping() { return SH().stopping.load(); }

// Waits until fd is readable, or the module stops (false).
bool wait_readable(int fd) {
  // The data descriptor is looked at before the wake pipe. Any event on it counts, errors and
  // hang-ups too, so the caller's read has to find out which it was. A timeout or an interrupted
  // poll just checks the flag again.
  while (!stopping()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {T().wake_rd.get(), POLLIN, 0}};
    const int r = board::dev_poll(p, 2, kPollMs);
    if (r > 0 && (p[0].revents != 0)) return true;
    if (r > 0 && p[1].revents != 0) return false;
  }
  return false;
}

// The first reading is compared with the idle level, later ones with the previous reading. With
// idle level 1, a first 0 starts the alarm, another 0 does nothing and a 1 stops it. The level is
// stored last because the comparison needs the old one.
void input_level(int n, uint8_t level, bool initial) {
  if (initial) {
    if (SH().idle_level[n] != level) alarm_in_start(n);
  } else if (level != SH().raw_level[n]) {
    if (level == SH().idle_level[n]) alarm_in_stop(n);
    else alarm_in_start(n);
  }
  SH().raw_level[n] = level;
}

void alarmin_manage() {
  set_thread_name("alarmin_manage");
  con_printf("kiv-pid : alarmin_manage=%d\n", int(::getpid()));
  board::DevFd dev(board::dev_open("/dev/hc165", O_RDONLY | O_NONBLOCK));
  uint32_t word = 0;
  if (!dev) {
    con_perror("open hc165");
  } else {
    uint8_t b[4] = {};
    if (board::dev_ioctl(dev.get(), kHc165GetValue, b, sizeof b) < 0) {
      con_perror("get init value");
      SH().levels_read = true;  // start-up does not wait for ever
      return;
    }
    word = get_le32(b);
  }
  con_printf("init alarm_value = %x\n", word);
  // Bit n is input n: a word of 0x05 means level 1 on inputs 0 and 2 and level 0 on the rest.
  for (int n = 0; n < kChannels; ++n) input_level(n, uint8_t((word >> n) & 1), true);
  // Start-up waits for the first levels, so the flag follows the loop that stores them. A return
  // before this point has to set it as well.
  SH().levels_read = true;
  if (!dev) return;  // no further changes are seen
  uint8_t arg[4];
  put_le32(arg, 10);
  if (board::dev_ioctl(dev.get(), kHc165StartPolling, arg, sizeof arg) < 0) {
    con_perror("start polling");
    return;
  }
  while (wait_readable(dev.get())) {
    uint8_t b[4];
    const ssize_t r = board::dev_read(dev.get(), b, sizeof b);
    // The descriptor is non-blocking, so a wake-up without data goes back to waiting. Any other
    // result that is not a whole word ends the poller, and later input changes go unseen.
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r != 4) {
      con_perror("read alarm");
      return;
    }
    word = get_le32(b);
    con_printf("alarm_value = %x\n", word);
    for (int n = 0; n < kChannels; ++n) input_level(n, uint8_t((word >> n) & 1), false);
  }
}

// The driver answers in the same buffer, with the pin levels at offset 12. The direction word at
// offset 20 stays 0, which makes the masked pins inputs. The input word is stored even when the
// request fails, so check the result first.
int gpio_request(int fd, unsigned long req, uint32_t mask, uint32_t* input) {
  uint8_t r[40] = {};
  put_le32(r + 4, mask);
  const int rc = board::dev_ioctl(fd, req, r, sizeof r);
  if (input) *input = get_le32(r + 12);
  return rc;
}

void alarmin_manage_gpio() {
  set_thread_name("alarmin_manage_gpio");
  con_printf("kiv-pid : alarmin_manage_gpio=%d\n", int(::getpid()));
  board::DevFd gpio(board::dev_open("/dev/gpio", O_RDWR));
  if (!gpio) {
    // Without the device the alarm inputs are gone; the recorder goes on.
    con_perror("gpio_int open fail");
    SH().levels_read = true;
    return;
  }
  uint32_t in = 0;
  if (gpio_request(gpio.get(), kGpioSetDataDirect, kAlarmInPins, nullptr) < 0) {
    con_perror("GPIO_SET_DATA_DIRECT");
    SH().levels_read = true;
    return;
  }
  if (gpio_request(gpio.get(), kGpioReadDataInput, kAlarmInPins, &in) < 0) {
    con_perror("GPIO_READ_DATA_INPUT");
    SH().levels_read = true;
    return;
  }
  con_printf("init status = %x\n", in);
  for (int n = 0; n < kChannels; ++n) input_level(n, uint8_t((in >> (kAlarmInShift + n)) & 1), true);
  SH().levels_read = true;
  board::DevFd irq(board::dev_open("/dev/fgpio_int", O_RDWR | O_NONBLOCK));
  if (!irq) {
    con_perror("gpio_int open fail");
    return;
  }
  uint8_t req[12];
  put_le32(req, kAlarmInPins);
  put_le32(req + 4, 0);
  put_le32(req + 8, 1);
  if (board::dev_ioctl(irq.get(), kFgpioIntEnable, req, sizeof req) < 0) con_perror("gpio_int set error");
  while (wait_readable(irq.get())) {
    uint8_t b[4];
    const ssize_t r = board::dev_read(irq.get(), b, sizeof b);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r != 4) {
      con_perror("gpio_int read");
      return;
    }
    // The event word says only which pins changed; their levels are read afresh. Changed
    // 0x02000000 is bit 25, hence input 1. A pulse that is over by then reads as the stored level
    // and sends nothing.
    const uint32_t changed = get_le32(b);
    if (gpio_request(gpio.get(), kGpioReadDataInput, kAlarmInPins, &in) < 0) {
      con_perror("GPIO_READ_DATA_INPUT");
      return;
    }
    con_printf("res = %x, data = %x\n", changed, in);
    for (int n = 0; n < kChannels; ++n)
      if (changed & (1u << (kAlarmInShift + n))) input_level(n, uint8_t((in >> (kAlarmInShift + n)) & 1), false);
  }
}

// ---- video loss and motion -----------------------------------------------------

bool recording() { return core::rec_no_valid_disk == 0; }

// Here c is the channel that raised the alarm and n one that its setting records: a recordMask of
// 0x05 starts channels 0 and 2, provided rec_mode_auto holds for them.
void alarm_record(int kind, int c) {
  if (!recording()) return;
  const uint32_t mask = setting(kind, c).recordMask;
  for (int n = 0; n < kChannels; ++n)
    if ((mask & (1u << n)) && rec_mode_auto(n)) send(REC_MANAGE_MODULE, REC_CMD_ALARM_RECORD, 2, OP_START, n);
}

// Runs 2 s after a loss began. The slot is emptied first, so that the next loss starts a new
// timer. If the picture came back meanwhile, active is 0 and the record manager is told nothing.
int videoloss_rec_renew(intptr_t arg) {
  const int c = int(arg);
  SH().videoloss_rec_timer[c] = -1;
  if (SH().active[ALARM_TYPE_VIDEOLOSS][c]) send(REC_MANAGE_MODULE, ALARM_CMD_VIDEOLOSS, 1, OP_START, c);
  return 1;
}

// No motion report has renewed the episode for 2 s. The stop is sent without asking
// screen_allowed, so a push already shown ends even if the permission has changed since.
int motion_push_expired(intptr_t arg) {
  const int c = int(arg);
  SH().motion_push_timer[c] = -1;
  send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_MOTION, 0, OP_STOP, c);
  return 1;
}

// A one-shot 2-second timer in `slot`, started or restarted.
void two_seconds(std::atomic<int>& slot, core::SysTimerFn fn, int c) {
  const int t = slot;
  // If the timer in the slot can no longer be re-armed, a new one is started below.
  if (t >= 0 && core::trSysTimerSetPeriod(t, 2000) == 1) return;
  if (core::systimer_start_once(slot, fn, c, 2000) < 0) con_printf("ch[%d]: no timer for the 2 s check of its alarm\n", c);
}

void videoloss_start(int c) {
  two_seconds(SH().videoloss_rec_timer[c], videoloss_rec_renew, c);
  alarm_record(ALARM_TYPE_VIDEOLOSS, c);
  if (SH().screen_allowed[ALARM_TYPE_VIDEOLOSS][c]) send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_VIDEOLOSS, 0, OP_START, c);
  send(LOG_MANAGE_MODULE, LOG_CMD_ADD, ALARM_CMD_VIDEOLOSS, OP_START, c);
  send(ALARM_MODULE, ALARM_CMD_VIDEOLOSS, 1, OP_START, c);
}

// The 2-second timer may still be running; it needs no cancelling, because videoloss_rec_renew
// checks active itself.
void videoloss_stop(int c) {
  send(REC_MANAGE_MODULE, ALARM_CMD_VIDEOLOSS, 1, OP_STOP, c);
  if (SH().screen_allowed[ALARM_TYPE_VIDEOLOSS][c]) send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_VIDEOLOSS, 0, OP_STOP, c);
  send(ALARM_MODULE, ALARM_CMD_VIDEOLOSS, 1, OP_STOP, c);
}

// One motion episode lasts until 2 s pass without a call. Calls at 0, 1.1 and 2.2 s each ask for
// recording, but the start messages go out only at 0 s and the stop at 4.2 s.
void motion_start(int c) {
  alarm_record(ALARM_TYPE_MOVEDETECT, c);
  const int t = SH().motion_push_timer[c];
  if (t >= 0 && core::trSysTimerSetPeriod(t, 2000) == 1) return;
  // The start messages go out before the timer exists, so its stop cannot overtake them.
  send(ALARM_MODULE, ALARM_CMD_MOTION, 1, OP_START, c);
  if (SH().screen_allowed[ALARM_TYPE_MOVEDETECT][c]) send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_MOTION, 0, OP_START, c);
  if (core::systimer_start_once(SH().motion_push_timer[c], motion_push_expired, c, 2000) < 0) {
    // Nothing would end the episode: it ends with this start.
    con_printf("ch[%d]: no timer for the motion episode, it ends now\n", c);
    send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_MOTION, 0, OP_STOP, c);
  }
}

void video_lost(int n) {
  // A lost picture ends the cover and motion alarms of the channel first.
  if (SH().active[ALARM_TYPE_COVER][n]) {
    if (SH().outputs_allowed[ALARM_TYPE_COVER][n] == 1) {
      const uint32_t mask = setting(ALARM_TYPE_COVER, n).outputMask;
      for (int o = 0; o < kAlarmOutputs; ++o)
        if (mask & (1u << o)) send(ALARM_MODULE, ALARM_CMD_ALARMOUT, ALARM_TYPE_COVER, OP_STOP, o);
    }
    if (SH().screen_allowed[ALARM_TYPE_COVER][n] == 1) send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_COVER, 0, OP_STOP, n);
    SH().active[ALARM_TYPE_COVER][n] = 0;
  }
  send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_MOTION, 0, OP_STOP, n);
  const uint32_t md = setting(ALARM_TYPE_MOVEDETECT, n).outputMask;
  for (int o = 0; o < kAlarmOutputs; ++o)
    if (md & (1u << o)) send(ALARM_MODULE, ALARM_CMD_ALARMOUT, ALARM_TYPE_MOVEDETECT, OP_STOP, o);
  SH().motion_outputs_held[n] = 0;
  // Set before videoloss_start, whose timer reads it later. From here on alarm_manage also ignores
  // motion reports of this channel.
  SH().active[ALARM_TYPE_VIDEOLOSS][n] = 1;
  videoloss_start(n);
}

// Tries every 100 ms until the server accepts, so the caller may block for long. The link is
// registered before its descriptor is returned, so no other message can go out ahead of the
// registration. -1 means the module is stopping or the registration could not be sent.
int fchip_link() {
  for (;;) {
    if (stopping()) return -1;
    const int fd = net::cli_conn("/tmp/front_chip", "/tmp/motion_alarm");
    if (fd >= 0) {
      uint8_t b[front_chip_msg_t::kSize];
      front_chip_msg_t reg;
      reg.kind = FCHIP_REGISTER;
      reg.word = kFrontChipAlarmClient;
      front_chip_msg_encode(reg, b);
      if (::send(fd, b, sizeof b, MSG_NOSIGNAL) != ssize_t(sizeof b)) {
        con_perror("send motion reg info fail");
        ::close(fd);
        return -1;
      }
      return fd;
    }
    con_perror("alarm connect to fd_front_chip fail");
    ::usleep(100 * 1000);
  }
}

// Takes ownership of fd. Closing the old link and storing the new one happen under one lock, so a
// holder of fchip_lock does not meet a descriptor closed here. -1 just drops the link.
void set_fchip_fd(int fd) {
  std::lock_guard<std::mutex> lk(SH().fchip_lock);
  if (SH().fchip_fd >= 0) ::close(SH().fchip_fd);
  SH().fchip_fd = fd;
}

void alarm_manage() {
  set_thread_name("alarm_manage");
  con_printf("kiv-pid : alarm_manage=%d\n", int(::getpid()));
  while (!core::sys_ready && !stopping()) ::usleep(10 * 1000);
  int64_t last_motion_ms[kChannels];
  bool seen[kChannels] = {};
  for (auto& t : last_motion_ms) t = 0;
  uint8_t buf[front_chip_alarm_t::kSize];
  size_t have = 0;
  while (!stopping()) {
    int fd;
    {
      std::lock_guard<std::mutex> lk(SH().fchip_lock);
      fd = SH().fchip_fd;
    }
    if (fd < 0) {
      // The link is gone (the server closed it, or another alarm client
      // took its place): no more reports until the next start.
      if (!wait_readable(T().wake_rd.get())) break;
      // The wake pipe was waited on as the data descriptor, so a stop can return true here; the
      // loop condition then ends the thread.
      continue;
    }
    if (!wait_readable(fd)) break;
    // A report may arrive in pieces: have counts the bytes already in buf, and only the rest is
    // asked for.
    const ssize_t r = ::recv(fd, buf + have, sizeof buf - have, MSG_DONTWAIT);
    if (r == 0) {
      con_printf("alarm: front chip server closed\n");
      set_fchip_fd(-1);
      continue;
    }
    if (r < 0) continue;  // read again
    have += size_t(r);
    if (have < sizeof buf) continue;
    have = 0;
    const front_chip_alarm_t a = front_chip_alarm_decode(buf);
    for (int n = 0; n < kChannels; ++n) {
      const int bit = int((a.mask >> n) & 1);
      if (a.kind == FCHIP_ALARM_VIDEO_LOSS) {
        // A video-loss report carries the state of all channels, and only differences act. With
        // channel 0 already lost, mask 0x03 starts channel 1 alone; a following 0x00 ends both.
        if (bit == SH().active[ALARM_TYPE_VIDEOLOSS][n]) continue;
        if (SH().active[ALARM_TYPE_VIDEOLOSS][n]) {
          // Cleared before the stop is sent, so that a renewal timer expiring afterwards does not
          // start the recording again.
          SH().active[ALARM_TYPE_VIDEOLOSS][n] = 0;
          videoloss_stop(n);
        } else {
          video_lost(n);
        }
      } else if (a.kind == FCHIP_ALARM_MOTION && bit && !SH().active[ALARM_TYPE_VIDEOLOSS][n] &&
                 !SH().active[ALARM_TYPE_COVER][n]) {
        const int64_t now = clk::realtime_us() / 1000;
        const int64_t d = now - last_motion_ms[n];
        // Lets through at most about one motion start per second and channel. The clock can be
        // set: after a step back of an hour d is near -3600000, and without the last test motion
        // would be ignored until the clock caught up.
        if (!seen[n] || d > 1000 || d < -1000) {
          seen[n] = true;
          last_motion_ms[n] = now;
          motion_start(n);
        }
      }
    }
  }
}

}  // namespace

// Runs on the poller's thread. The module gets the event in any case; the other two messages go
// out only when mail is enabled.
void alarm_in_start(int c) {
  send(ALARM_MODULE, ALARM_CMD_ALARMIN, 1, OP_START, c);
  if (mail_enabled()) {
    send(AV_CODEC_TRANS_MODULE, AVCODEC_CMD_30022, 1, OP_START, c);
    mail_request(SMTP_REQ_ALARM_IN, c);
  }
}

void alarm_in_stop(int c) { send(ALARM_MODULE, ALARM_CMD_ALARMIN, 1, OP_STOP, c); }

// Has to be done before alarm_manage first looks at the link: if that thread finds -1, it waits on
// the wake pipe alone and reads no reports.
void front_chip_connect() {
  con_printf("alarm int 2835..........................\n");
  set_fchip_fd(fchip_link());
}

int inputs_start() {
  Threads& t = T();
  int p[2];
  // The pipe comes before the threads because both poll it. O_CLOEXEC keeps the write end out of
  // executed programs, where an open copy would prevent the hang-up that wakes the threads.
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  t.wake_rd.reset(p[0]);
  t.wake_wr.reset(p[1]);
  try {
    t.manage = std::thread(alarm_manage);
    t.poller = std::thread(core::alarmin_use_hc165 ? alarmin_manage : alarmin_manage_gpio);
  } catch (...) {
    // The first thread may already be running when the second fails to start; inputs_stop joins
    // whichever exists.
    return -1;
  }
  return 0;
}

// The stopping flag must be set before this call, since alarm_manage's wait for sys_ready looks at
// nothing else and the join would hang. The read end and the front-chip link are closed only after
// the joins, as the threads use them.
void inputs_stop() {
  Threads& t = T();
  t.wake_wr.reset();
  if (t.poller.joinable()) t.poller.join();
  if (t.manage.joinable()) t.manage.join();
  t.wake_rd.reset();
  set_fchip_fd(-1);
  for (int c = 0; c < kChannels; ++c) {
    // Done after the joins, when the threads can start no more timers. The exchange takes each id
    // out of its slot in one step, so a timer whose callback has already emptied the slot is not
    // freed here.
    const int a = SH().motion_push_timer[c].exchange(-1), b = SH().videoloss_rec_timer[c].exchange(-1);
    if (a >= 0) core::trSysTimerFree(a);
    if (b >= 0) core::trSysTimerFree(b);
  }
}

}  // namespace kiv::local::alarm
