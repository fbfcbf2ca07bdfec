// ALARM_MODULE (module 4): turns alarm events (alarm inputs, camera cover,
// video loss, motion, exceptions, the scheduler's protection periods, users'
// settings) into actions: alarm recording, on-screen pushes, the two alarm
// outputs, the buzzer, the panel's alarm LED, event-log entries and alarm
// e-mails. One receive thread, alarm_msg_recv, serves the router link and
// the mail thread's connection on "/tmp/alarm_svr"; the input pollers, the
// front-chip reader and the timers only send it messages. See docs/alarms.md.
#pragma once

#include <cstdint>
#include <functional>

namespace kiv::local {

// Start-up row "alarm": state, front-chip registration, router link,
// threads, settings, pollers (waits for the inputs' first levels). 0 / -1.
int alarm_module_init();
// Once the system is ready: the on-screen pushes of active alarm inputs again.
void alarm_popup_refresh();
// The record manager reopened `channel`'s recording: active alarm inputs
// that record it start their alarm recording again (op 4) or stop it (op 8).
void alarm_rec_restart(int channel, int op);
// The sender of alarm e-mails (installed at start-up; the mail client lives
// with the network services): kind 2 alarm input, 4 motion, 3 test
// (channel 8). 0 accepted by the server, -1 not, with the step that failed
// (proto::SmtpFailure) in `failed` when given.
using AlarmMailSender = std::function<int(int kind, int channel, uint32_t* failed)>;
void alarm_set_mail_sender(AlarmMailSender f);

// Alarm output counting (one output serves several alarms). The outcome of
// ALARM_CMD_ALARMOUT kind `kind`, op 4/8, on output `o`.
struct AlarmOutputs {
  int count[7][2] = {};
  int enabled[2] = {};
  int active[2] = {};
};
enum class OutputStep { None, On, Off };
OutputStep alarm_output_step(AlarmOutputs& s, uint32_t kind, int o, uint16_t op);
// Buzzer tones of an exception's buzzer pattern (0: none).
int alarm_buzzer_count(int pattern);

// Tests: ends the threads and forgets the state.
void alarm_module_shutdown();

}  // namespace kiv::local
