/*
 * Runs the recorder's alarm module: it turns events from alarm inputs, camera cover, video loss
 * and motion into switched outputs, buzzer beats, recording requests, screen pushes and mail
 * requests. Messages reach the handlers on the module's receive thread, which works on AlarmState;
 * what other threads also need lies in the Shared object behind SH(). Timer callbacks change no
 * state themselves but post a message back to the module. Outputs and buzzer are driven the same
 * way, by messages to itself, so that reference counts and beats are kept in one place. Init
 * builds the state, registers the handlers and starts the receive thread held, then releases it
 * before the input poller starts; shutdown stops the threads before it drops the state.
 */
#include "local/alarm.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/unique_fd.h"
#include "core/config_store.h"
#include "core/sysvars.h"
#include "core/systimer.h"
#include "local/alarm_gpio.h"
#include "local/alarm_internal.h"
#include "net/net_src/net_tcp.h"
#include "protocol/alarm_cmd.h"
#include "protocol/front_chip.h"
#include "protocol/log_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/return_codes.h"
#include "protocol/sched_cmd.h"

namespace kiv::local {

using namespace kiv::proto;
using core::ModuleMsg;

namespace alarm {

Shared& SH() {
  static Shared s;
  return s;
}

int send(uint16_t dst, uint32_t tag, uint32_t param, uint16_t op, int channel, const void* body, uint32_t len) {
  // The pointer is null until init has connected the module and again after shutdown; a message
  // sent then is dropped with -1.
  core::Module* m = SH().mod.load();
  if (m == nullptr) return -1;
  return m->send(dst, 0, tag, param, op, uint16_t(channel), 0, body, len);
}

// Reads the stored setting afresh on each call, so callers see the last stored value. A kind other
// than the first three reads the motion setting.
cfg_alarm_t setting(int kind, int channel) {
  cfg_alarm_t a;
  switch (kind) {
    case ALARM_TYPE_IN: core::cfg_get_alarm_in(channel, &a); break;
    case ALARM_TYPE_COVER: core::cfg_get_alarm_cover(channel, &a); break;
    case ALARM_TYPE_VIDEOLOSS: core::cfg_get_alarm_videoloss(channel, &a); break;
    default: core::cfg_get_alarm_motion(channel, &a); break;
  }
  return a;
}

// A channel whose record mode cannot be read counts as not automatic, so alarm recording leaves it
// alone.
bool rec_mode_auto(int channel) {
  cfg_rec_mode_t m;
  return core::cfg_get_rec_mode(&m) == 0 && m.mode[size_t(channel)] == 1;
}

bool mail_enabled() {
  cfg_mail_t m;
  return core::cfg_get_mail(&m) == 0 && m.enabled == 1;
}

// Hands the mail thread a fixed-size request over its registered socket. The lock is held across
// the send because close_client withdraws the descriptor under the same lock before closing it;
// without it the request could go to a closed or reused descriptor. MSG_DONTWAIT keeps a full
// socket from blocking the alarm handlers, and MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
void mail_request(uint16_t kind, int channel) {
  uint8_t b[alarm_smtp_req::kSize];
  alarm_smtp_req_encode({kind, uint16_t(channel)}, b);
  std::lock_guard<std::mutex> lk(SH().mail_lock);
  if (SH().mail_fd < 0) return;  // the mail thread has not registered yet
  if (::send(SH().mail_fd, b, sizeof b, MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(sizeof b))
    con_printf("alarm mail request %d ch %d dropped\n", kind, channel);
}

// Sends the motion sensitivity and the motion area together, whatever the kind. Both are read from
// the configuration, so a changed setting has to be stored before this is called.
void fchip_motion_param(uint32_t kind, int channel) {
  cfg_alarm_t md = setting(ALARM_TYPE_MOVEDETECT, channel);
  cfg_motion_area_t area;
  core::cfg_get_motion_area(channel, &area);
  front_chip_msg_t m;
  m.kind = kind;
  m.word = uint32_t(channel);
  m.value = md.sensitivity;
  std::memcpy(m.area.data(), area.rows.data(), m.area.size());
  uint8_t b[front_chip_msg_t::kSize];
  front_chip_msg_encode(m, b);
  std::lock_guard<std::mutex> lk(SH().fchip_lock);
  if (SH().fchip_fd < 0 ||
      ::send(SH().fchip_fd, b, sizeof b, MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(sizeof b))
    con_perror("set motion param\n");
}

}  // namespace alarm

namespace {

using alarm::kChannels;
using alarm::send;
using alarm::setting;
using alarm::SH;

constexpr size_t kAlarmBufferSize = 1460;  // header, body (1427 at most), zero byte
constexpr const char* kAlarmServerPath = "/tmp/alarm_svr";
// The answer to a setting that took effect but whose store did not reach
// the flash (it would not hold after a restart).
constexpr uint32_t kNotStored = MAIN_ERROR_PARAM;

// Decides whether an output must change. Each kind counts its starts per output, and the output is
// on while the sum is above zero. With one alarm input and one motion episode on output 0 the sum
// is 2: the first stop leaves 1 and gives None, the second gives Off. Manual messages leave the
// counts alone.
OutputStep output_step_impl(AlarmOutputs& s, uint32_t kind, int o, uint16_t op) {
  int total = 0;
  if (op == OP_START) {
    if (kind != ALARM_TYPE_MANUAL) ++s.count[kind][o];
  } else if (kind != ALARM_TYPE_MANUAL) {
    // Stops can arrive without a matching start, as from on_motion_period, so the count is held at
    // zero; a negative one would swallow the next alarm.
    if (s.count[kind][o] > 0) --s.count[kind][o];
  }
  // A manual stop skips the sum, so the total stays 0 and the output goes off even while alarms
  // still count on it. A manual start sums as usual and so only re-evaluates the running alarms.
  if (!(op == OP_STOP && kind == ALARM_TYPE_MANUAL))
    for (int k = 0; k < kAlarmKindSlots; ++k) total += s.count[k][o];
  if (total > 0) {
    // Counts are kept for a disabled output too, so enabling it later during an alarm can switch
    // it on.
    if (!s.active[o] && s.enabled[o] == 1) {
      s.active[o] = 1;
      return OutputStep::On;
    }
  } else if (s.active[o]) {
    s.active[o] = 0;
    return OutputStep::Off;
  }
  return OutputStep::None;
}

// The receive thread's state, made fresh at every start.
struct AlarmState {
  // Owned here; SH().mod is a plain pointer to the same object and is cleared in shutdown before
  // this one is destroyed.
  std::unique_ptr<core::Module> mod;
  UniqueFd listen;
  UniqueFd client;           // the one client of "/tmp/alarm_svr"
  // Gathers one request, which the stream may deliver in pieces; client_have is the number of
  // bytes present.
  uint8_t client_buf[alarm_smtp_req::kSize] = {};
  size_t client_have = 0;
  // 1 while the kind's protection period runs on the channel. Cover, video loss and motion events
  // are ignored at any other value.
  int period[alarm::kKinds][kChannels] = {};
  // Set by init for cover, video loss and motion. Alarm inputs go by their arm mode instead.
  int enabled[alarm::kKinds][kChannels] = {};
  // 1 after on_alarm_in has started the sequence display for this input, so that the end of the
  // alarm knows to stop it.
  int sequence_shown[kChannels] = {};
  // -1 for no hold, kHoldByClock for a hold without a timer, otherwise the timer's id.
  int hold_timer[4][kChannels];
  uint32_t hold_gen[4][kChannels] = {};
  // A hold whose timer could not be had ends by the module's own clock.
  int64_t hold_due_ms[4][kChannels] = {};
  AlarmOutputs out;
  // Beats left in the running buzzer cycle. 0 means that no cycle runs and the next request starts
  // one.
  int beep_count = 0;
  // The exception kind behind the running cycle; a stop that names this kind ends the whole cycle.
  uint32_t beep_reason = 0;
  int on_timer = -1, off_timer = -1;
  AlarmState() {
    // The checks take 0 as a timer id, so the slots cannot start out as zeros.
    for (auto& row : hold_timer)
      for (int& t : row) t = -1;
  }
};

// Empty before init and after shutdown. A() dereferences it unchecked, so it may be used only in
// between.
std::unique_ptr<AlarmState>& state_ptr() {
  static std::unique_ptr<AlarmState> s;
  return s;
}
AlarmState& A() { return *state_ptr(); }

// Guards the mail sender, which alarm_set_mail_sender may replace while mail_send is copying it.
std::mutex& sender_lock() {
  static std::mutex m;
  return m;
}
AlarmMailSender& sender() {
  static AlarmMailSender f;
  return f;
}

// Sends to this module's own id, so output, buzzer and exception work takes the same path as a
// request from another module. The result of the send is not looked at.
void self(uint32_t tag, uint32_t param, uint16_t op, int c, const void* body = nullptr, uint32_t len = 0) {
  send(ALARM_MODULE, tag, param, op, c, body, len);
}

void log_event(uint32_t tag, uint16_t op, int c) { send(LOG_MANAGE_MODULE, LOG_CMD_ADD, tag, op, c); }

void led_on() { send(PANEL_MODULE, PANEL_ALARM_LED, 0, OP_START, 0); }
// The LED is shared by the inputs and goes out when none is active. A caller ending an alarm must
// therefore clear that input's active flag first, or the LED stays lit.
void led_off() {
  for (int c = 0; c < kChannels; ++c)
    if (SH().active[ALARM_TYPE_IN][c]) return;
  send(PANEL_MODULE, PANEL_ALARM_LED, 0, OP_STOP, 0);
}

// The kind's outputs of `mask` on or off (ALARM_CMD_ALARMOUT to itself).
void outputs(uint32_t kind, uint32_t mask, uint16_t op) {
  // Bit o of the mask stands for output o: a mask of 0x3 posts one message for output 0 and one
  // for output 1.
  for (int o = 0; o < kAlarmOutputs; ++o)
    if (mask & (1u << o)) self(ALARM_CMD_ALARMOUT, kind, op, o);
}

// Posts the exception kind as a four-byte body; on_exception looks up its buzzer pattern and
// starts the beeps.
void exception(uint32_t kind) {
  uint8_t b[4];
  put_le32(b, kind);
  self(ALARM_CMD_EXCEPTION, 0, OP_START, 0, b, sizeof b);
}

// Alarm recording of type 1 (alarm input) or 2 (the others) for the record mask.
void record(uint32_t param, uint32_t mask, uint16_t op) {
  // Bit n of the mask stands for channel n. Channels whose record mode is not automatic are passed
  // over for starts and stops alike.
  for (int n = 0; n < kChannels; ++n)
    if ((mask & (1u << n)) && alarm::rec_mode_auto(n)) send(REC_MANAGE_MODULE, REC_CMD_ALARM_RECORD, param, op, n);
}

// Another armed alarm input than `except` that is in alarm, or in its hold
// time, records channel n: the record manager keeps one flag per channel,
// so the channel's alarm recording must go on for it.
bool input_records(int n, int except) {
  for (int d = 0; d < kChannels; ++d) {
    if (d == except || SH().arm_mode[d] == 0) continue;
    // A running hold counts as alarm, since the input's recording goes on until the hold expires.
    // kHoldByClock is above zero and so counts as well.
    if (!SH().active[ALARM_TYPE_IN][d] && A().hold_timer[ALARM_TYPE_IN][d] < 0) continue;
    if (setting(ALARM_TYPE_IN, d).recordMask & (1u << n)) return true;
  }
  return false;
}

// Input c's alarm recording ends on the channels of `mask` that no other
// input still records.
void record_stop_input(int c, uint32_t mask) {
  // Goes channel by channel because the answer may differ. If inputs 0 and 1 both record channel 2
  // and input 0 ends while input 1 is in alarm, channel 2 gets no stop.
  for (int n = 0; n < kChannels; ++n)
    if ((mask & (1u << n)) && !input_records(n, c)) record(1, 1u << n, OP_STOP);
}

// Indexed by alarm kind, so the order must follow the ALARM_TYPE values.
constexpr uint32_t kPush[4] = {COMMUNI_CMD_ALARM_IN, COMMUNI_CMD_ALARM_COVER, COMMUNI_CMD_ALARM_VIDEOLOSS,
                               COMMUNI_CMD_ALARM_MOTION};

// ---- hold timers -------------------------------------------------------------

int hold_expired_cb(intptr_t arg) {
  // The receive thread decides; the timer names itself so that a stale
  // expiry is told from the running one.
  const int kind = int(arg >> 24) & 0xFF, c = int(arg >> 16) & 0xFF;
  // The low 16 bits are the hold's generation; on_hold_expired compares them with the current one.
  uint8_t b[4];
  put_le32(b, uint32_t(arg & 0xFFFF));
  send(ALARM_MODULE, ALARM_CMD_HOLD_EXPIRED, uint32_t(kind), OP_START, c, b, sizeof b);
  return 1;
}

// The hold_timer of a hold that runs on the module's own clock (no timer
// could be had for it): it still counts as a running hold.
constexpr int kHoldByClock = INT_MAX;
// Lies beyond any clock reading, so holds_due passes over a hold whose expiry has already been
// sent.
constexpr int64_t kNotDue = INT64_MAX;

// Packs kind, channel and generation into the timer argument: kind 3, channel 5, generation 2 give
// 0x03050002. The generation must already be cut to 16 bits, or it would run into the channel.
intptr_t hold_arg(int k, int c, uint32_t gen) { return (intptr_t(k) << 24) | (intptr_t(c) << 16) | intptr_t(gen); }

// Restarts a running hold at `seconds`; false when none runs (or its timer
// ran out and its expiry is on its way).
bool hold_reload(int k, int c, int seconds) {
  AlarmState& s = A();
  const int t = s.hold_timer[k][c];
  // Tested before the timer branch, because INT_MAX would otherwise pass there as a timer id.
  if (t == kHoldByClock) {
    s.hold_due_ms[k][c] = clk::monotonic_ms() + int64_t(seconds) * 1000;
    return true;
  }
  return t >= 0 && core::trSysTimerSetPeriod(t, seconds * 1000) == 1;
}

// Starts the hold timer of kind k, channel c, or restarts a running one.
// Each new timer carries a fresh generation number, so an expiry that was
// already on its way when the timer was stopped is told from the running one.
// Without a timer to be had the hold still ends on time: the module's own
// clock (holds_due) sends the expiry.
void hold_start(int k, int c, int seconds) {
  AlarmState& s = A();
  int& t = s.hold_timer[k][c];
  if (hold_reload(k, c, seconds)) return;
  // The counter moves on for each new hold and its low 16 bits go into the timer argument; after
  // 0xFFFF comes 0. on_hold_expired masks the stored counter the same way.
  const uint32_t gen = ++s.hold_gen[k][c] & 0xFFFF;
  if (core::systimer_start_once(t, hold_expired_cb, hold_arg(k, c, gen), seconds * 1000) >= 0) return;
  con_printf("alarm hold %d of ch[%d]: no timer, the module's clock ends it\n", k, c);
  // From here the hold counts as running, and holds_due compares the deadline below with the
  // monotonic clock, which does not jump when the time of day is set.
  t = kHoldByClock;
  s.hold_due_ms[k][c] = clk::monotonic_ms() + int64_t(seconds) * 1000;
}

void hold_stop(int k, int c) {
  int& t = A().hold_timer[k][c];
  // kHoldByClock is no timer id, so there is nothing to free for it.
  if (t >= 0 && t != kHoldByClock) core::trSysTimerFree(t);
  // An expiry already queued for this hold now finds a negative slot and is ignored.
  t = -1;
}

// After every message and when idle: the holds on the module's clock that
// are over expire as a timer's would.
void holds_due() {
  // Runs on the receive thread, so it may touch the hold tables without a lock. A hold ends at the
  // first message or idle turn after its deadline, not at the exact millisecond.
  AlarmState& s = A();
  const int64_t now = clk::monotonic_ms();
  for (int k = 0; k < 4; ++k)
    for (int c = 0; c < kChannels; ++c) {
      if (s.hold_timer[k][c] != kHoldByClock || now < s.hold_due_ms[k][c]) continue;
      s.hold_due_ms[k][c] = kNotDue;  // one expiry
      // Calls the timer's callback directly, so both sorts of hold end in on_hold_expired. The
      // slot keeps kHoldByClock until that message is handled, otherwise the expiry would be taken
      // for a stale one.
      hold_expired_cb(hold_arg(k, c, s.hold_gen[k][c] & 0xFFFF));
    }
}

// ---- alarm input ---------------------------------------------------------------

void in_stop_actions(int c, const cfg_alarm_t& a, bool when_period) {
  // Ends what on_alarm_in started for the input. With when_period set, the output and screen stops
  // need a running period; a hold's expiry passes false and goes by the allowed flags alone.
  AlarmState& s = A();
  record_stop_input(c, a.recordMask);
  if (s.sequence_shown[c] == 1) send(COMMUNI_MANAGE_MODULE, ALARM_CMD_STATE, 0, OP_STOP, c);
  if (!when_period || s.period[ALARM_TYPE_IN][c] == 1) {
    if (SH().outputs_allowed[ALARM_TYPE_IN][c] == 1) outputs(ALARM_TYPE_IN, a.outputMask, OP_STOP);
    if (SH().screen_allowed[ALARM_TYPE_IN][c] == 1) send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_IN, 0, OP_STOP, c);
  }
  led_off();
}

// Ends an input's alarm at once, without its hold time: for a stop from the communication module,
// for disarming, and for a new contact type that puts the input at its idle level.
void alarm_in_clear(int c) {
  AlarmState& s = A();
  const cfg_alarm_t a = setting(ALARM_TYPE_IN, c);
  con_printf("-3- ch[%d] alarm in stop --\n", c);
  record_stop_input(c, a.recordMask);
  if (SH().outputs_allowed[ALARM_TYPE_IN][c] == 1) outputs(ALARM_TYPE_IN, a.outputMask, OP_STOP);
  if (s.sequence_shown[c] == 1) send(COMMUNI_MANAGE_MODULE, ALARM_CMD_STATE, 0, OP_STOP, c);
  if (SH().screen_allowed[ALARM_TYPE_IN][c] == 1) send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_IN, 0, OP_STOP, c);
  // Cleared before led_off scans the active flags, so that this input no longer keeps the LED lit.
  SH().active[ALARM_TYPE_IN][c] = 0;
  hold_stop(ALARM_TYPE_IN, c);
  led_off();
}

void on_alarm_in(const ModuleMsg& m) {
  AlarmState& s = A();
  const int c = m.head.cmd.channel;
  const cfg_alarm_t a = setting(ALARM_TYPE_IN, c);
  if (m.head.cmd.operateType == OP_START) {
    // Must look at the active flag before it is set below: the push goes out when the input turns
    // active and is not repeated for further starts.
    if (s.period[ALARM_TYPE_IN][c] == 1 && SH().screen_allowed[ALARM_TYPE_IN][c] == 1 &&
        !SH().active[ALARM_TYPE_IN][c])
      send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_IN, 0, OP_START, c);
    SH().active[ALARM_TYPE_IN][c] = 1;
    // During a hold the recording and outputs of the earlier alarm are still on. A second start
    // would raise the output counts again, while a single stop comes at the end. The timer runs
    // on, and its expiry does nothing once it finds the input active.
    if (s.hold_timer[ALARM_TYPE_IN][c] >= 0) return;  // the alarm simply continues
    con_printf("-- ch[%d] alarm in start --\n", c);
    // A disarmed input neither records nor shows its channels on screen.
    if (SH().arm_mode[c] != 0) {
      record(1, a.recordMask, OP_START);
      if (a.sequenceDisplay != 0 && a.recordMask != 0) {
        uint8_t b[4];
        put_le32(b, a.recordMask);
        send(COMMUNI_MANAGE_MODULE, ALARM_CMD_STATE, 0, OP_START, c, b, sizeof b);
        s.sequence_shown[c] = 1;
      } else {
        // Without a sequence to show, a display left from an earlier alarm is taken down.
        send(COMMUNI_MANAGE_MODULE, ALARM_CMD_STATE, 0, OP_STOP, c);
        s.sequence_shown[c] = 0;
      }
    }
    if (s.period[ALARM_TYPE_IN][c] == 1 && SH().outputs_allowed[ALARM_TYPE_IN][c] == 1) {
      exception(EXCEPTION_ALARM_IN);
      outputs(ALARM_TYPE_IN, a.outputMask, OP_START);
    }
    led_on();
  } else if (m.head.cmd.operateType == OP_STOP) {
    // A stop from the communication module skips the hold and is obeyed even if the input is no
    // longer active, so it also ends a running hold.
    if (m.head.srcModule == COMMUNI_MANAGE_MODULE) {
      alarm_in_clear(c);
      return;
    }
    // A repeated stop must not run the stop actions twice or restart the hold.
    if (!SH().active[ALARM_TYPE_IN][c]) return;
    // Cleared before the hold starts, since on_hold_expired keeps everything on if it finds the
    // input active.
    SH().active[ALARM_TYPE_IN][c] = 0;
    if (a.holdSeconds > 0) {
      hold_start(ALARM_TYPE_IN, c, a.holdSeconds);
      return;
    }
    con_printf("-2- ch[%d] alarm in stop --\n", c);
    in_stop_actions(c, a, true);
  }
}

void on_hold_expired(const ModuleMsg& m) {
  AlarmState& s = A();
  const uint32_t k = m.head.cmd.param;
  const int c = m.head.cmd.channel;
  // Other modules can send this tag too, so the sender, the kind and the body size are checked
  // before the kind is used as an index.
  if (m.head.srcModule != ALARM_MODULE || k > ALARM_TYPE_MOVEDETECT || m.size != 4) return;
  int& t = s.hold_timer[k][c];
  // If generation 7 was stopped and generation 8 runs, a late expiry with 7 in its body is dropped
  // and hold 8 continues.
  if (t < 0 || (s.hold_gen[k][c] & 0xFFFF) != get_le32(m.body)) return;  // stopped meanwhile
  // The slot is freed before the actions, so that the next event starts a hold of its own.
  t = -1;
  const cfg_alarm_t a = setting(int(k), c);
  switch (k) {
    case ALARM_TYPE_IN:
      // The input came back during its hold, so recording and outputs stay on until its next stop.
      if (SH().active[ALARM_TYPE_IN][c]) return;
      con_printf("-1- ch[%d] alarm in stop --\n", c);
      in_stop_actions(c, a, false);
      break;
    case ALARM_TYPE_COVER:
    case ALARM_TYPE_VIDEOLOSS:
      if (!SH().active[k][c] && SH().outputs_allowed[k][c] == 1) outputs(k, a.outputMask, OP_STOP);
      break;
    default:
      // Motion ends through on_motion, where motion_outputs_held makes sure that the outputs are
      // released once.
      self(ALARM_CMD_MOTION, 1, OP_STOP, c);
      break;
  }
}

// ---- cover, video loss, motion ---------------------------------------------------

// Op 8 of cover and video loss: hold, or outputs off at once.
void kind_stop(uint32_t k, int c) {
  const cfg_alarm_t a = setting(int(k), c);
  // While the hold runs the outputs stay on, and on_hold_expired switches them off. A hold time of
  // 0 switches them off here.
  if (a.holdSeconds > 0) hold_start(int(k), c, a.holdSeconds);
  else if (SH().outputs_allowed[k][c] == 1) outputs(k, a.outputMask, OP_STOP);
}

void on_cover(const ModuleMsg& m) {
  const int c = m.head.cmd.channel;
  // Stops outside the period are ignored as well: period_end has already switched the outputs off.
  if (A().period[ALARM_TYPE_COVER][c] != 1) return;
  if (m.head.cmd.operateType == OP_START) {
    if (SH().outputs_allowed[ALARM_TYPE_COVER][c] == 1) {
      exception(EXCEPTION_COVER);
      outputs(ALARM_TYPE_COVER, setting(ALARM_TYPE_COVER, c).outputMask, OP_START);
    }
  } else if (m.head.cmd.operateType == OP_STOP) {
    kind_stop(ALARM_TYPE_COVER, c);
  }
}

void on_videoloss(const ModuleMsg& m) {
  const int c = m.head.cmd.channel;
  if (A().period[ALARM_TYPE_VIDEOLOSS][c] != 1) return;
  if (m.head.cmd.operateType == OP_START) {
    // A loss that returns during the hold must not start the outputs again. The count would reach
    // 2, and the one stop at the hold's end would leave them on.
    if (A().hold_timer[ALARM_TYPE_VIDEOLOSS][c] < 0 && SH().outputs_allowed[ALARM_TYPE_VIDEOLOSS][c] == 1) {
      exception(EXCEPTION_VIDEOLOSS);
      outputs(ALARM_TYPE_VIDEOLOSS, setting(ALARM_TYPE_VIDEOLOSS, c).outputMask, OP_START);
    }
  } else if (m.head.cmd.operateType == OP_STOP) {
    kind_stop(ALARM_TYPE_VIDEOLOSS, c);
  }
}

void on_motion(const ModuleMsg& m) {
  AlarmState& s = A();
  const int c = m.head.cmd.channel;
  if (s.period[ALARM_TYPE_MOVEDETECT][c] != 1) return;
  const cfg_alarm_t a = setting(ALARM_TYPE_MOVEDETECT, c);
  if (m.head.cmd.operateType == OP_START) {
    int& t = s.hold_timer[ALARM_TYPE_MOVEDETECT][c];
    if (t >= 0) {
      // Motion during a hold only extends it: no new mail, beep or output start.
      if (hold_reload(ALARM_TYPE_MOVEDETECT, c, a.holdSeconds)) return;
      // The hold ran out and its expiry is on its way: the episode ends here.
      t = -1;
      // Gives back the outputs of the ended episode before the new one takes them, so the counts
      // stay at one per episode. The expiry still on its way is then ignored, as the slot is free
      // or has a new generation.
      if (SH().motion_outputs_held[c] == 1) {
        outputs(ALARM_TYPE_MOVEDETECT, a.outputMask, OP_STOP);
        SH().motion_outputs_held[c] = 0;
      }
    }
    // Reached once per episode, since motion during a running hold has returned above.
    if (alarm::mail_enabled()) {
      send(AV_CODEC_TRANS_MODULE, AVCODEC_CMD_30022, 1, OP_START, c);
      alarm::mail_request(SMTP_REQ_MOTION, c);
    }
    if (SH().outputs_allowed[ALARM_TYPE_MOVEDETECT][c] == 1) {
      exception(EXCEPTION_MOTION);
      outputs(ALARM_TYPE_MOVEDETECT, a.outputMask, OP_START);
    }
    // With a hold time the outputs stay on and the flag records that one stop is owed. Without one
    // the start is followed directly by its stop, which makes a short pulse.
    if (a.holdSeconds > 0) {
      hold_start(ALARM_TYPE_MOVEDETECT, c, a.holdSeconds);
      SH().motion_outputs_held[c] = 1;
    } else {
      if (SH().outputs_allowed[ALARM_TYPE_MOVEDETECT][c] == 1) outputs(ALARM_TYPE_MOVEDETECT, a.outputMask, OP_STOP);
      SH().motion_outputs_held[c] = 0;
    }
  } else if (m.head.cmd.operateType == OP_STOP) {
    // The flag lets a single stop through, so a second one cannot take away a count that belongs
    // to another channel's motion.
    if (SH().motion_outputs_held[c] == 1) {
      outputs(ALARM_TYPE_MOVEDETECT, a.outputMask, OP_STOP);
      SH().motion_outputs_held[c] = 0;
    }
  }
}

// ---- protection periods -----------------------------------------------------------

void period_outputs_bit(uint32_t k, int c, uint32_t flags, uint32_t mask) {
  if (flags & ALARM_PERIOD_OUTPUT_BIT) {
    SH().outputs_allowed[k][c] = 1;
  } else {
    // Outputs are switched off as the permission is withdrawn, because later stop handling sends
    // nothing once the flag is 0.
    if (SH().outputs_allowed[k][c] == 1) outputs(k, mask, OP_STOP);
    SH().outputs_allowed[k][c] = 0;
  }
}

// Closes a protection period. The allowed flags are read before they are cleared, as they tell
// whether outputs and screen may be on. Recording is not touched here.
void period_end(uint32_t k, int c, uint32_t mask) {
  A().period[k][c] = 0;
  if (SH().outputs_allowed[k][c] == 1) outputs(k, mask, OP_STOP);
  SH().outputs_allowed[k][c] = 0;
  if (SH().active[k][c] && SH().screen_allowed[k][c] == 1) send(COMMUNI_MANAGE_MODULE, kPush[k], 0, OP_STOP, c);
  SH().screen_allowed[k][c] = 0;
}

void on_in_period(const ModuleMsg& m) {
  const int c = m.head.cmd.channel;
  // Only arm mode 1 follows the schedule. Mode 2 has its permissions set for good by
  // apply_arm_mode or init, and mode 0 has none.
  if (SH().arm_mode[c] != 1) return;
  const uint32_t flags = m.head.cmd.param;
  const cfg_alarm_t a = setting(ALARM_TYPE_IN, c);
  if (m.head.cmd.operateType == OP_START) {
    send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_SCREEN_OUTPUT, 0, OP_START, c);
    period_outputs_bit(ALARM_TYPE_IN, c, flags, a.outputMask);
    if (flags & SCREEN_EN_BIT) {
      SH().screen_allowed[ALARM_TYPE_IN][c] = 1;
      // on_alarm_in pushes only when an input turns active, so an alarm that began before the
      // period is shown from here.
      if (SH().active[ALARM_TYPE_IN][c]) send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_IN, 0, OP_START, c);
    } else {
      if (SH().active[ALARM_TYPE_IN][c] && SH().screen_allowed[ALARM_TYPE_IN][c] == 1)
        send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_IN, 0, OP_STOP, c);
      SH().screen_allowed[ALARM_TYPE_IN][c] = 0;
    }
    // Set before the level check below, so that an alarm started there counts as inside the
    // period.
    A().period[ALARM_TYPE_IN][c] = 1;
    led_off();
    // The input may have been tripped before the period began; its level would then not change
    // again to report it.
    if (SH().raw_level[c] != SH().idle_level[c]) alarm::alarm_in_start(c);
  } else if (m.head.cmd.operateType == OP_STOP) {
    period_end(ALARM_TYPE_IN, c, a.outputMask);
    send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_SCREEN_OUTPUT, 0, OP_STOP, c);
    led_off();
  }
}

// The period handler for cover and video loss. Motion has its own, as it also keeps
// motion_outputs_held and its push timer.
void on_kind_period(uint32_t k, const ModuleMsg& m) {
  const int c = m.head.cmd.channel;
  if (!A().enabled[k][c]) return;
  const uint32_t flags = m.head.cmd.param;
  const uint32_t mask = setting(int(k), c).outputMask;
  if (m.head.cmd.operateType == OP_START) {
    period_outputs_bit(k, c, flags, mask);
    if (flags & SCREEN_EN_BIT) {
      SH().screen_allowed[k][c] = 1;
    } else {
      // Takes the picture off the screen while the old permission is still readable, then
      // withdraws it.
      if (SH().active[k][c] && SH().screen_allowed[k][c] == 1) send(COMMUNI_MANAGE_MODULE, kPush[k], 0, OP_STOP, c);
      SH().screen_allowed[k][c] = 0;
    }
    A().period[k][c] = 1;
  } else if (m.head.cmd.operateType == OP_STOP) {
    period_end(k, c, mask);
    if (k == ALARM_TYPE_VIDEOLOSS) con_printf("-- ch[%d] videoloss alarm stop --\n", c);
  }
}

void on_motion_period(const ModuleMsg& m) {
  const int c = m.head.cmd.channel;
  constexpr uint32_t k = ALARM_TYPE_MOVEDETECT;
  if (!A().enabled[k][c]) return;
  const uint32_t flags = m.head.cmd.param;
  const uint32_t mask = setting(int(k), c).outputMask;
  if (m.head.cmd.operateType == OP_START) {
    // Sent whether or not outputs are on; output_step_impl holds the counts at zero, so a stop too
    // many does not make them negative.
    outputs(k, mask, OP_STOP);
    SH().outputs_allowed[k][c] = (flags & ALARM_PERIOD_OUTPUT_BIT) ? 1 : 0;
    if (flags & SCREEN_EN_BIT) {
      SH().screen_allowed[k][c] = 1;
      con_printf("ch%d, SCREEN_EN_BIT on\n", c);
      // A running push timer is taken as motion still in progress, which is then shown at once.
      if (SH().motion_push_timer[c] >= 0) send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_MOTION, 0, OP_START, c);
    } else {
      SH().screen_allowed[k][c] = 0;
      con_printf("ch%d, SCREEN_EN_BIT off\n", c);
      send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_MOTION, 0, OP_STOP, c);
      con_printf("md_screenout_stop, ch=%d\n", c);
    }
    A().period[k][c] = 1;
  } else if (m.head.cmd.operateType == OP_STOP) {
    A().period[k][c] = 0;
    outputs(k, mask, OP_STOP);
    send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_MOTION, 0, OP_STOP, c);
    con_printf("md_screenout_stop, ch=%d\n", c);
    SH().screen_allowed[k][c] = 0;
    SH().outputs_allowed[k][c] = 0;
  }
  // Start and stop of a period have both switched the outputs off, so no stop is owed any more.
  // Left at 1, the flag would let the hold's expiry send a second one.
  SH().motion_outputs_held[c] = 0;
}

// ---- outputs -------------------------------------------------------------------------

void on_alarm_out(const ModuleMsg& m) {
  const uint32_t kind = m.head.cmd.param;
  const int o = m.head.cmd.channel;
  // The channel field holds an output number here, so this handler is registered without the
  // channel check and tests its own range. The manual kind lies outside the count table but is let
  // through, because it is not used as an index.
  if (o >= kAlarmOutputs || (kind >= uint32_t(kAlarmKindSlots) && kind != ALARM_TYPE_MANUAL)) {
    con_printf("alarm out %d kind %u refused\n", o, kind);
    return;
  }
  const uint16_t op = m.head.cmd.operateType;
  if (op != OP_START && op != OP_STOP) return;
  switch (output_step_impl(A().out, kind, o, op)) {
    case OutputStep::On:
      con_printf("start alarm out......ch=%d++++\n", o);
      // The level is inverted: 0 switches the output on and 1 switches it off.
      alarm_out_set(o, 0);
      break;
    case OutputStep::Off:
      con_printf("stop alarm out......ch=%d----\n", o);
      alarm_out_set(o, 1);
      break;
    default:
      break;
  }
}

void on_manual(const ModuleMsg& m) {
  con_printf("ALARMOUT_MANUAL_CONTROL\n");
  if (m.head.cmd.channel < kAlarmOutputs) self(ALARM_CMD_ALARMOUT, ALARM_TYPE_MANUAL, m.head.cmd.operateType, m.head.cmd.channel);
  A().mod->reply(m, 0);
}

// Applies an arm mode: 0 disarms, 1 follows the schedule, 2 is armed all the time.
void apply_arm_mode(int c, int mode) {
  SH().arm_mode[c] = mode;
  if (mode == 2) {
    SH().screen_allowed[ALARM_TYPE_IN][c] = 1;
    A().period[ALARM_TYPE_IN][c] = 1;
    SH().outputs_allowed[ALARM_TYPE_IN][c] = 1;
    send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_SCREEN_OUTPUT, 0, OP_START, c);
    const cfg_alarm_t a = setting(ALARM_TYPE_IN, c);
    SH().idle_level[c] = a.deviceType == 0 ? 1 : 0;
    // An input that is already off its idle level raises its alarm now, with the permissions set
    // above in force.
    if (SH().raw_level[c] != SH().idle_level[c]) alarm::alarm_in_start(c);
  } else if (mode == 0) {
    // Must come before the flags below are cleared, because alarm_in_clear sends the output and
    // screen stops only where they are still allowed.
    alarm_in_clear(c);
    A().period[ALARM_TYPE_IN][c] = 0;
    SH().outputs_allowed[ALARM_TYPE_IN][c] = 0;
    SH().screen_allowed[ALARM_TYPE_IN][c] = 0;
    send(SCHEDULER_MANAGE_MODULE, SCHED_CMD_ALARMIN_SWITCH, 0, OP_STOP, c);
    send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_SCREEN_OUTPUT, 0, OP_STOP, c);
  } else if (mode == 1) {
    // The scheduler's period messages then set the permissions through on_in_period.
    send(SCHEDULER_MANAGE_MODULE, SCHED_CMD_ALARMIN_SWITCH, 0, OP_START, c);
  }
}

void on_output_ctrl(const ModuleMsg& m) {
  AlarmState& s = A();
  if (m.head.cmd.operateType == OP_GET) {
    cfg_alarm_ctrl_t ctrl;
    core::cfg_get_alarm_ctrl(&ctrl);
    // These bytes are answered as 1 whatever the store holds.
    ctrl.unused4.fill(1);
    auto b = cfg_bytes(ctrl);
    s.mod->reply(m, 0, b.data(), uint32_t(b.size()));
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  cfg_alarm_ctrl_t ctrl;
  if (m.size != cfg_alarm_ctrl_t::kSize || !cfg_decode(std::span<const uint8_t>(m.body, m.size), ctrl)) {
    s.mod->reply(m, MAIN_ERROR_PARAM);
    return;
  }
  // A failed store does not stop the change from being applied; the reply reports it at the end.
  const bool stored = core::cfg_set_alarm_ctrl(ctrl) == 0;
  // Only changed modes are applied: doing mode 0 or 2 again would clear or restart alarms for
  // nothing.
  for (int c = 0; c < kChannels; ++c)
    if (ctrl.armMode[size_t(c)] != SH().arm_mode[c]) apply_arm_mode(c, ctrl.armMode[size_t(c)]);
  for (int o = 0; o < kAlarmOutputs; ++o) {
    if (ctrl.outputEnable & (1u << o)) {
      s.out.enabled[o] = 1;
      // The manual start re-evaluates the counts, so an alarm already running on this output
      // switches it on now.
      self(ALARM_CMD_ALARMOUT, ALARM_TYPE_MANUAL, OP_START, o);
    } else if (s.out.enabled[o]) {
      s.out.enabled[o] = 0;
      // The manual stop forces the output off although its alarm counts remain.
      self(ALARM_CMD_ALARMOUT, ALARM_TYPE_MANUAL, OP_STOP, o);
    }
  }
  s.mod->reply(m, stored ? 0 : kNotStored);
}

// ---- settings --------------------------------------------------------------------------

int set_alarm(int kind, int c, const cfg_alarm_t& a) {
  switch (kind) {
    case ALARM_TYPE_IN: return core::cfg_set_alarm_in(c, a);
    case ALARM_TYPE_COVER: return core::cfg_set_alarm_cover(c, a);
    case ALARM_TYPE_VIDEOLOSS: return core::cfg_set_alarm_videoloss(c, a);
    default: return core::cfg_set_alarm_motion(c, a);
  }
}

// Re-switches outputs whose bit changed between the old and the new mask.
void reswitch(uint32_t k, uint32_t old_mask, uint32_t new_mask, bool on_allowed) {
  // With an old mask of 0x1 and a new one of 0x2, output 0 gets a stop, and output 1 a start if
  // the kind is in alarm. Unchanged bits are left alone so that their counts stay right.
  for (int o = 0; o < kAlarmOutputs; ++o) {
    const uint32_t bit = 1u << o;
    if ((old_mask & bit) == (new_mask & bit)) continue;
    if (!(new_mask & bit)) self(ALARM_CMD_ALARMOUT, k, OP_STOP, o);
    else if (on_allowed) self(ALARM_CMD_ALARMOUT, k, OP_START, o);
  }
}

void on_setting(int kind, const ModuleMsg& m) {
  AlarmState& s = A();
  const int c = m.head.cmd.channel;
  if (m.head.cmd.operateType == OP_GET) {
    auto b = cfg_bytes(setting(kind, c));
    s.mod->reply(m, 0, b.data(), uint32_t(b.size()));
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  cfg_alarm_t n;
  if (m.size != cfg_alarm_t::kSize || !cfg_decode(std::span<const uint8_t>(m.body, m.size), n)) {
    s.mod->reply(m, MAIN_ERROR_PARAM);
    return;
  }
  // Read before the new setting is stored; the old output mask is needed to see what has changed.
  const cfg_alarm_t old = setting(kind, c);
  const uint32_t k = uint32_t(kind);
  if (kind == ALARM_TYPE_IN) {
    // Device type 0 rests at level 1, type 1 at level 0, and any higher value at 0, the same
    // mapping as in init and apply_arm_mode.
    SH().idle_level[c] = n.deviceType < 2 ? uint8_t(1 - n.deviceType) : 0;
    // Weighs the present level against the new contact type. The store still holds the old setting
    // here, so alarm_in_clear stops the outputs and recordings that the old masks started.
    if (SH().raw_level[c] == SH().idle_level[c]) alarm_in_clear(c);
    else alarm::alarm_in_start(c);
    // Read after the step above, which may have ended the alarm.
    const bool active = SH().active[k][c] != 0;
    for (int ch = 0; ch < kChannels; ++ch) {
      if (!alarm::rec_mode_auto(ch)) continue;
      if (!(n.recordMask & (1u << ch))) {
        // input_records leaves out input c itself, whose stored mask is still the old one.
        if (!input_records(ch, c)) send(REC_MANAGE_MODULE, REC_CMD_ALARM_RECORD, 1, OP_STOP, ch);
      } else if (active && SH().arm_mode[c] != 0) {
        send(REC_MANAGE_MODULE, REC_CMD_ALARM_RECORD, 1, OP_START, ch);
      }
    }
    if (SH().outputs_allowed[k][c] == 1) reswitch(k, old.outputMask, n.outputMask, active);
    if (n.sequenceDisplay != 1) {
      send(COMMUNI_MANAGE_MODULE, ALARM_CMD_STATE, 0, OP_STOP, c);
    } else if (active && SH().arm_mode[c] != 0 && n.recordMask != 0) {
      uint8_t b[4];
      put_le32(b, n.recordMask);
      send(COMMUNI_MANAGE_MODULE, ALARM_CMD_STATE, 0, OP_START, c, b, sizeof b);
    }
  } else if (kind == ALARM_TYPE_VIDEOLOSS) {
    if (SH().outputs_allowed[k][c] == 1) reswitch(k, old.outputMask, n.outputMask, SH().active[k][c] != 0);
  } else if (kind == ALARM_TYPE_MOVEDETECT) {
    if (SH().outputs_allowed[k][c] == 1)
      reswitch(k, old.outputMask, n.outputMask, SH().motion_outputs_held[c] == 1);
  }
  const bool stored = set_alarm(kind, c, n) == 0;
  // Comes after the store, because fchip_motion_param reads the sensitivity back from it.
  if (kind == ALARM_TYPE_MOVEDETECT) alarm::fchip_motion_param(FCHIP_MOTION_SENSITIVITY, c);
  s.mod->reply(m, stored ? 0 : kNotStored);
  if (kind == ALARM_TYPE_IN || kind == ALARM_TYPE_MOVEDETECT) log_event(m.head.cmd.cmdTag, OP_SET, c);
}

void on_motion_area(const ModuleMsg& m) {
  AlarmState& s = A();
  const int c = m.head.cmd.channel;
  if (m.head.cmd.operateType == OP_GET) {
    cfg_motion_area_t area;
    core::cfg_get_motion_area(c, &area);
    s.mod->reply(m, 0, area.rows.data(), uint32_t(area.rows.size()));
    return;
  }
  if (m.head.cmd.operateType != OP_SET) return;
  // The body is the bare area table, so its length is the whole check.
  if (m.size != cfg_motion_area_t::kSize) {
    s.mod->reply(m, MAIN_ERROR_PARAM);
    return;
  }
  const bool stored = core::cfg_set_motion_area(c, std::span<const uint8_t>(m.body, m.size)) == 0;
  alarm::fchip_motion_param(FCHIP_MOTION_AREA, c);
  s.mod->reply(m, stored ? 0 : kNotStored);
}

// ---- buzzer and exceptions ------------------------------------------------------------

int buzzer_on_expired(intptr_t) {
  // The two callbacks drive the beat: one second of sound ends with a stop, one second of silence
  // with a start. Both go without a body, which is how on_buzzer tells a beat from a request.
  send(ALARM_MODULE, ALARM_CMD_BUZZER, 0, OP_STOP, 0);
  return 1;
}
int buzzer_off_expired(intptr_t) {
  send(ALARM_MODULE, ALARM_CMD_BUZZER, 0, OP_START, 0);
  return 1;
}

void free_timer(int& t, const char* text) {
  if (t < 0) return;
  con_printf("%s\n", text);
  core::trSysTimerFree(t);
  t = -1;
}

// Counts the beats down on each stop. A request for 4 sounds for a second and falls silent with 3
// left, and so on; the fourth stop reaches 0 and sets no further timer.
void on_buzzer(const ModuleMsg& m) {
  AlarmState& s = A();
  const uint16_t op = m.head.cmd.operateType;
  if (op == OP_START) {
    if (m.size >= 4) {
      const int count = int(get_le32(m.body));
      const uint32_t reason = m.size >= 8 ? get_le32(m.body + 4) : 0;
      if (s.beep_count == 0) {
        s.beep_count = count;
        s.beep_reason = reason;
      } else {
        // A longer request takes over the count and the reason: with 2 beats left, a request for
        // 10 makes it 10, while one for 1 is dropped.
        if (count > s.beep_count) {
          s.beep_count = count;
          s.beep_reason = reason;
        }
        return;  // the running cycle carries on
      }
    }
    // The timer behind this beat has run out, so its id is forgotten; free_timer must not be given
    // it later.
    s.off_timer = -1;
    if (s.beep_count > 0) {
      if (core::systimer_start_once(s.on_timer, buzzer_on_expired, 0, 1000) < 0) {
        // Nothing would switch it off again: it stays quiet.
        con_printf("buzzer: no timer for its beat, not sounded\n");
        s.beep_count = 0;
        return;
      }
      buzzer_output(core::buzzer_fd, 1);
    }
  } else if (op == OP_STOP) {
    // Ends the whole cycle, not just one beat, and frees both timers so that no later beat
    // restarts it.
    if (m.size == 4 && get_le32(m.body) == s.beep_reason) {
      con_printf("buzzer_output clear\n");
      buzzer_output(core::buzzer_fd, 0);
      s.beep_count = 0;
      free_timer(s.off_timer, "-1-trSysTimerFree");
      free_timer(s.on_timer, "-2-trSysTimerFree");
      return;
    }
    buzzer_output(core::buzzer_fd, 0);
    if (s.beep_count > 0) --s.beep_count;
    // The sounding timer has run out too, and its id must not be freed again.
    s.on_timer = -1;
    if (s.beep_count > 0) {
      if (core::systimer_start_once(s.off_timer, buzzer_off_expired, 0, 1000) < 0) {
        // The cycle ends here, so that later beeps are not taken for it.
        con_printf("buzzer: no timer for its beat, the cycle ends\n");
        s.beep_count = 0;
      }
    }
  }
}

// Reads the kind from the first four body bytes and refuses short bodies and kinds above the
// highest, so callers can use it for the configuration.
bool exception_kind(const ModuleMsg& m, uint32_t& kind) {
  if (m.size < 4) return false;
  kind = get_le32(m.body);
  if (kind > kMaxExceptionKind) {
    con_printf("EXCEPTION Type : [%d] is invalid\n", int(kind));
    return false;
  }
  return true;
}

void on_exception(const ModuleMsg& m) {
  uint32_t kind;
  if (m.head.cmd.operateType != OP_START || !exception_kind(m, kind)) return;
  cfg_exception_t e;
  if (core::cfg_get_exception(int(kind), &e) != 0) return;
  const int count = alarm_buzzer_count(e.buzzer);
  // A pattern without beats makes the exception silent.
  if (count == 0) return;
  uint8_t b[8];
  // The beat count comes first and the kind second, the order in which on_buzzer reads them.
  put_le32(b, uint32_t(count));
  put_le32(b + 4, kind);
  self(ALARM_CMD_BUZZER, 0, OP_START, 0, b, sizeof b);
}

void on_exception_set(const ModuleMsg& m) {
  AlarmState& s = A();
  uint32_t kind;
  if (m.head.cmd.operateType != OP_GET && m.head.cmd.operateType != OP_SET) return;
  if (!exception_kind(m, kind)) {
    s.mod->reply(m, MAIN_ERROR_PARAM);
    return;
  }
  if (m.head.cmd.operateType == OP_GET) {
    cfg_exception_t e;
    core::cfg_get_exception(int(kind), &e);
    auto b = cfg_bytes(e);
    s.mod->reply(m, 0, b.data(), uint32_t(b.size()));
    return;
  }
  // The body is the four-byte kind followed by the setting itself.
  if (m.size != 4 + cfg_exception_t::kSize) {
    s.mod->reply(m, MAIN_ERROR_PARAM);
    return;
  }
  const bool stored = core::cfg_set_exception(int(kind), std::span<const uint8_t>(m.body + 4, cfg_exception_t::kSize)) == 0;
  s.mod->reply(m, stored ? 0 : kNotStored);
  // If the setting's first byte is 0, a cycle running for this very kind is silenced; the kind in
  // the body is matched against beep_reason.
  if (m.body[4] == 0) {
    uint8_t b[4];
    put_le32(b, kind);
    self(ALARM_CMD_BUZZER, 0, OP_STOP, 0, b, sizeof b);
  }
}

void on_smtp_test(const ModuleMsg& m) {
  if (m.head.cmd.operateType == OP_REPLY) return;
  {
    alarm::Shared& sh = SH();
    std::lock_guard<std::mutex> lk(sh.test_lock);
    // The list is bounded: when it is full, the oldest asker is dropped for the new one.
    if (sh.test_askers.size() >= alarm::Shared::kTestAskers) sh.test_askers.pop_front();
    // Queued before the mail request goes out, so the asker is on the list by the time the mail
    // thread sees the request. The test lock is released first and is not held together with
    // mail_lock.
    sh.test_askers.push_back({m.head.srcModule, m.head.seq, m.head.cmd.param, m.head.cmd.channel});
  }
  alarm::mail_request(SMTP_REQ_TEST, m.head.cmd.channel);
}

void on_power_off(const ModuleMsg&) {
  con_printf("recv alarm module power off\n");
  // Switched directly and not by message, since live() drops each message that arrives once
  // powered_off is set.
  alarm_out_set(0, 1);
  alarm_out_set(1, 1);
  SH().powered_off = true;
}

// ---- the local server "/tmp/alarm_svr" ----------------------------------------------------

void close_client() {
  AlarmState& s = A();
  if (!s.client) return;
  {
    // The order matters: the descriptor is withdrawn from mail_request under its lock, then
    // unwatched, then closed.
    std::lock_guard<std::mutex> lk(SH().mail_lock);
    if (SH().mail_fd == s.client.get()) SH().mail_fd = -1;
  }
  s.mod->unwatch(s.client.get());
  s.client.reset();
  s.client_have = 0;
}

void on_client(int fd) {
  AlarmState& s = A();
  // Asks just for the bytes still lacking, so a read does not run into the next request.
  const ssize_t n = ::recv(fd, s.client_buf + s.client_have, sizeof s.client_buf - s.client_have, MSG_DONTWAIT);
  // 0 means that the peer has closed. EAGAIN and EINTR leave the connection open for the next
  // turn.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    con_printf("alarm server client closed\n");
    close_client();
    return;
  }
  if (n < 0) return;
  s.client_have += size_t(n);
  if (s.client_have < sizeof s.client_buf) return;
  s.client_have = 0;
  const alarm_smtp_req r = alarm_smtp_req_decode(s.client_buf);
  // Registration makes this connection the one that mail_request writes to; other kinds received
  // here have no effect.
  if (r.kind == SMTP_REQ_REGISTER) {
    std::lock_guard<std::mutex> lk(SH().mail_lock);
    SH().mail_fd = fd;
  }
}

void on_listen(int fd) {
  AlarmState& s = A();
  const int c = net::serv_accept(fd, nullptr);
  if (c < 0) {
    con_printf("alarm server accept fail\n");
    return;
  }
  // Accepted and then closed, so that the refused peer sees the end of its connection and does not
  // wait in the backlog.
  if (s.client) {
    con_printf("alarm server: a second client is refused\n");
    ::close(c);
    return;
  }
  s.client.reset(c);
  s.mod->watch(c, on_client);
}

// Every handler: after power-off only the note.
core::Module::Handler live(core::Module::Handler h) {
  // The flag is tested at each message, so a power-off takes effect for handlers registered long
  // before.
  return [h = std::move(h)](const ModuleMsg& m) {
    if (SH().powered_off) {
      con_printf("alarm module is power off\n");
      return;
    }
    h(m);
  };
}

// Channel-bound handlers refuse channels above 7.
core::Module::Handler channel_checked(core::Module::Handler h) {
  return [h = std::move(h)](const ModuleMsg& m) {
    // The per-channel tables have kChannels entries, and the handlers index them without a check
    // of their own.
    if (m.head.cmd.channel >= kChannels) {
      con_printf("alarm: channel %d refused\n", int(m.head.cmd.channel));
      // Get and set requests are answered, as their sender expects a reply; events are just
      // dropped.
      if (m.head.cmd.operateType == OP_GET || m.head.cmd.operateType == OP_SET) A().mod->reply(m, MAIN_ERROR_PARAM);
      return;
    }
    h(m);
  };
}

void register_handlers(core::Module& m) {
  // live() is outermost, so after power-off a message gets no reply at all, not even one refusing
  // its channel.
  auto add = [&m](uint32_t tag, core::Module::Handler h) { m.on(tag, live(core::requests_only(std::move(h)))); };
  auto add_ch = [&](uint32_t tag, core::Module::Handler h) { add(tag, channel_checked(std::move(h))); };
  add_ch(ALARM_CMD_ALARMIN, on_alarm_in);
  add(ALARM_CMD_ALARMOUT, on_alarm_out);
  add_ch(ALARM_CMD_COVER, on_cover);
  add_ch(ALARM_CMD_VIDEOLOSS, on_videoloss);
  add_ch(ALARM_CMD_MOTION, on_motion);
  add_ch(ALARM_CMD_ALARMIN_SET, [](const ModuleMsg& x) { on_setting(ALARM_TYPE_IN, x); });
  add_ch(ALARM_CMD_COVER_SET, [](const ModuleMsg& x) { on_setting(ALARM_TYPE_COVER, x); });
  add_ch(ALARM_CMD_VIDEOLOSS_SET, [](const ModuleMsg& x) { on_setting(ALARM_TYPE_VIDEOLOSS, x); });
  add_ch(ALARM_CMD_MOTION_SET, [](const ModuleMsg& x) { on_setting(ALARM_TYPE_MOVEDETECT, x); });
  add_ch(ALARM_CMD_MOTION_AREA, on_motion_area);
  add_ch(ALARM_CMD_ALARMIN_SCHEDULE, on_in_period);
  add_ch(ALARM_CMD_COVER_SCHEDULE, [](const ModuleMsg& x) { on_kind_period(ALARM_TYPE_COVER, x); });
  add_ch(ALARM_CMD_VIDEOLOSS_SCHEDULE, [](const ModuleMsg& x) { on_kind_period(ALARM_TYPE_VIDEOLOSS, x); });
  add_ch(ALARM_CMD_MOTION_SCHEDULE, on_motion_period);
  add(ALARM_CMD_OUTPUT_CTRL, on_output_ctrl);
  add(ALARM_CMD_BUZZER, on_buzzer);
  add(ALARMOUT_MANUAL_CONTROL, on_manual);
  add(ALARM_CMD_EXCEPTION_SET, on_exception_set);
  add(ALARM_CMD_EXCEPTION, on_exception);
  add(ALARM_CMD_SMTP_TEST, on_smtp_test);
  add(ALARM_CMD_POWER_OFF, on_power_off);
  add_ch(ALARM_CMD_HOLD_EXPIRED, on_hold_expired);
  m.on_other([](const ModuleMsg& x) {
    if (SH().powered_off) con_printf("alarm module is power off\n");
    (void)x;
  });
}

void reset_shared() {
  // The shared state is a static that outlives a shutdown, so values from an earlier run have to
  // be cleared. Nothing is locked, hence it runs before the threads are started. Timer slots get
  // -1, as 0 would count as a timer.
  alarm::Shared& sh = SH();
  for (int c = 0; c < kChannels; ++c) {
    sh.idle_level[c] = 0;
    sh.raw_level[c] = 0;
    sh.arm_mode[c] = 0;
    sh.motion_outputs_held[c] = 0;
    sh.motion_push_timer[c] = -1;
    sh.videoloss_rec_timer[c] = -1;
    for (int k = 0; k < alarm::kKinds; ++k) {
      sh.active[k][c] = 0;
      sh.screen_allowed[k][c] = 0;
      sh.outputs_allowed[k][c] = 0;
    }
  }
  sh.levels_read = false;
  sh.powered_off = false;
  sh.stopping = false;
}

}  // namespace

// Opens the output decision to callers outside this unit; it touches no hardware and works on the
// counts passed in.
OutputStep alarm_output_step(AlarmOutputs& s, uint32_t kind, int o, uint16_t op) {
  return output_step_impl(s, kind, o, op);
}

int alarm_buzzer_count(int pattern) {
  static constexpr int kCounts[] = {0, 4, 10, 18, 35, 160};
  // Pattern 2 gives 10 beats, each a second of sound with a second of silence between them.
  // Patterns outside 1 to 5 give 0, which is silence.
  return pattern >= 1 && pattern <= 5 ? kCounts[pattern] : 0;
}

void alarm_set_mail_sender(AlarmMailSender f) {
  std::lock_guard<std::mutex> lk(sender_lock());
  sender() = std::move(f);
}

int alarm::mail_send(int kind, int channel, uint32_t* failed) {
  AlarmMailSender f;
  {
    std::lock_guard<std::mutex> lk(sender_lock());
    // Copied under the lock and called outside it, so that a slow mail does not hold up
    // alarm_set_mail_sender.
    f = sender();
  }
  if (!f) {
    con_printf("alarm mail: no mail client\n");
    if (failed) *failed = SMTP_FAIL_OTHER;
    return -1;
  }
  return f(kind, channel, failed);
}

int alarm_module_init() {
  // Comes first, since A() must be valid for the handlers and the setup below.
  state_ptr() = std::make_unique<AlarmState>();
  AlarmState& s = A();
  reset_shared();
  // 2. State reset and the front-chip registration.
  alarm::front_chip_connect();
  // 3, 4. Router link, receive thread (held until the state is set up), mail thread.
  core::ModuleConfig cfg;
  cfg.id = ALARM_MODULE;
  cfg.client_prefix = "/tmp/cli_alarm";
  cfg.buffer_size = kAlarmBufferSize;
  cfg.thread_name = "alarm_msg_recv";
  cfg.register_ack = "ALARM_MODULE receive register ack!\n";
  cfg.invalid_tag = "Invalid msg to alarm, module id %d!\n";
  cfg.bad_body = "alarm Invalid msg body len %d, cbSize = %d!\n";
  cfg.link_closed = "alarm_msg_recv len==0\n";
  s.mod = std::make_unique<core::Module>(cfg);
  // Done before the module connects, so that the first message already finds its handler.
  register_handlers(*s.mod);
  s.mod->after_message(holds_due);
  s.mod->on_idle(holds_due);
  s.listen.reset(net::serv_listen(kAlarmServerPath));
  if (!s.listen) {
    s.listen.reset();
    // Not fatal: the module runs on, but with no mail client registered mail_request drops its
    // requests.
    con_printf("alarm server listen fail\n");
  } else {
    con_printf("alarm server listen fd=%d\n", s.listen.get());
    s.mod->watch(s.listen.get(), on_listen);
  }
  if (s.mod->connect() != 0) return -1;
  // From here on send() works, which the arm mode and output steps below rely on.
  SH().mod = s.mod.get();
  if (s.mod->start(true) != 0) {
    con_printf("create thread pthrAlarmModule error!\n");
    return -1;
  }
  if (alarm::mail_thread_start() != 0) {
    con_printf("create thread alarm_smtp_thr_proc error!\n");
    return -1;
  }
  // 5. Arm modes.
  cfg_alarm_ctrl_t ctrl;
  core::cfg_get_alarm_ctrl(&ctrl);
  for (int c = 0; c < kChannels; ++c) {
    const int mode = ctrl.armMode[size_t(c)];
    // Mode 1 gets no permissions here; they come with the scheduler's period messages. No alarm is
    // raised for mode 2 yet, as the input levels have not been read.
    SH().arm_mode[c] = mode;
    if (mode == 2) {
      SH().screen_allowed[ALARM_TYPE_IN][c] = 1;
      s.period[ALARM_TYPE_IN][c] = 1;
      SH().outputs_allowed[ALARM_TYPE_IN][c] = 1;
      send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_SCREEN_OUTPUT, 0, OP_START, c);
    } else if (mode == 0) {
      SH().outputs_allowed[ALARM_TYPE_IN][c] = 0;
      s.period[ALARM_TYPE_IN][c] = 0;
    }
    led_off();
  }
  // 6. Outputs.
  for (int o = 0; o < kAlarmOutputs; ++o) {
    // Brings the hardware to the off level, so that it agrees with the active flag cleared below.
    alarm_out_set(o, 1);
    s.out.active[o] = 0;
    s.out.enabled[o] = (ctrl.outputEnable & (1u << o)) ? 1 : 0;
    if (!s.out.enabled[o]) self(ALARM_CMD_ALARMOUT, ALARM_TYPE_MANUAL, OP_STOP, o);
  }
  // 7, 8. Idle levels; cover, video loss and motion detection on.
  for (int c = 0; c < kChannels; ++c) {
    SH().idle_level[c] = setting(ALARM_TYPE_IN, c).deviceType == 0 ? 1 : 0;
    SH().raw_level[c] = 0;
    // These kinds begin inside a period with the screen allowed. Their outputs stay barred until a
    // period message brings the output bit.
    for (uint32_t k : {ALARM_TYPE_MOVEDETECT, ALARM_TYPE_COVER, ALARM_TYPE_VIDEOLOSS}) {
      s.enabled[k][c] = 1;
      s.period[k][c] = 1;
      SH().screen_allowed[k][c] = 1;
    }
    alarm::fchip_motion_param(FCHIP_MOTION_AREA, c);
    alarm::fchip_motion_param(FCHIP_COVER, c);
  }
  // The held receive thread may work from here on, so state that its handlers use has to be set up
  // above this line.
  s.mod->release();
  // 9. alarm_manage and the input poller; their first levels are awaited.
  if (alarm::inputs_start() != 0) {
    con_printf("create thread pthrAlarmModule error!\n");
    return -1;
  }
  while (!SH().levels_read) ::usleep(10 * 1000);
  // 10.
  if (core::rec_no_valid_disk) exception(EXCEPTION_NO_DISK);
  return 0;
}

void alarm_popup_refresh() {
  // Repeats the screen push for armed inputs that are in alarm.
  for (int c = 0; c < kChannels; ++c)
    if (SH().active[ALARM_TYPE_IN][c] && SH().arm_mode[c] != 0)
      send(COMMUNI_MANAGE_MODULE, COMMUNI_CMD_ALARM_IN, 0, OP_START, c);
}

void alarm_rec_restart(int channel, int op) {
  // The range is checked before the channel is used as a table index and as a shift count.
  if (channel < 0 || channel >= kChannels || SH().mod.load() == nullptr || !alarm::rec_mode_auto(channel)) return;
  for (int c = 0; c < kChannels; ++c) {
    if (!SH().active[ALARM_TYPE_IN][c] || SH().arm_mode[c] == 0) continue;
    if (setting(ALARM_TYPE_IN, c).recordMask & (1u << channel)) {
      send(REC_MANAGE_MODULE, REC_CMD_ALARM_RECORD, 1, uint16_t(op), channel);
      // One message is enough even if several inputs record the channel, since the record manager
      // keeps one flag per channel.
      return;
    }
  }
}

void alarm_module_shutdown() {
  // Set before the threads are stopped. The input and mail threads go first, while the module they
  // send through still exists.
  SH().stopping = true;
  alarm::inputs_stop();
  alarm::mail_thread_stop();
  if (state_ptr() && state_ptr()->mod) state_ptr()->mod->stop();
  // Cleared before the module is destroyed, so that a late send() returns -1.
  SH().mod = nullptr;
  {
    std::lock_guard<std::mutex> lk(SH().mail_lock);
    // Withdrawn before the state's reset closes the client socket it refers to.
    SH().mail_fd = -1;
  }
  state_ptr().reset();
}

}  // namespace kiv::local
