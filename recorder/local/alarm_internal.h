// What the alarm module's files share: the words its helper threads read and
// write beside the receive thread, and the helpers that send messages.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>

#include "core/module.h"
#include "protocol/config_records.h"

namespace kiv::local::alarm {

constexpr int kChannels = 8;
constexpr int kKinds = 7;

// Words shared with the pollers, alarm_manage, the mail thread and timers.
struct Shared {
  std::atomic<core::Module*> mod{nullptr};
  std::atomic<uint8_t> idle_level[kChannels];
  std::atomic<uint8_t> raw_level[kChannels];
  std::atomic<int> active[kKinds][kChannels];
  std::atomic<int> screen_allowed[kKinds][kChannels];
  std::atomic<int> outputs_allowed[kKinds][kChannels];
  std::atomic<int> arm_mode[kChannels];
  std::atomic<int> motion_outputs_held[kChannels];
  std::atomic<int> motion_push_timer[kChannels];
  std::atomic<int> videoloss_rec_timer[kChannels];
  std::atomic<bool> levels_read{false};
  std::atomic<bool> powered_off{false};
  std::atomic<bool> stopping{false};
  // The mail thread's connection (written by the receive thread and the
  // pollers, one whole 12-byte request per write) and the front-chip link.
  std::mutex mail_lock;
  int mail_fd = -1;
  std::mutex fchip_lock;
  int fchip_fd = -1;
  // Who asked for a test mail: each hears the result (at most kTestAskers
  // wait; the oldest gives way).
  struct TestAsker {
    uint16_t src = 0;
    uint32_t seq = 0, param = 0;
    uint16_t channel = 0;
  };
  static constexpr size_t kTestAskers = 8;
  std::mutex test_lock;
  std::deque<TestAsker> test_askers;
};
Shared& SH();

// One message from the alarm module (source 4, sequence 0, code 0).
int send(uint16_t dst, uint32_t tag, uint32_t param, uint16_t op, int channel, const void* body = nullptr,
         uint32_t len = 0);
// An alarm setting of kind 0-3 (alarm input, cover, video loss, motion).
proto::cfg_alarm_t setting(int kind, int channel);
bool rec_mode_auto(int channel);
bool mail_enabled();
// One request to the mail thread (dropped when it is not connected or full).
void mail_request(uint16_t kind, int channel);
// Writes a front_chip_msg_t {kind, channel, sensitivity, area}.
void fchip_motion_param(uint32_t kind, int channel);

// Event functions of the input pollers and alarm_manage.
void alarm_in_start(int c);
void alarm_in_stop(int c);

// Helper threads (alarm_inputs.cpp, alarm_mail.cpp).
void front_chip_connect();
int inputs_start();
void inputs_stop();
int mail_thread_start();
void mail_thread_stop();
int mail_send(int kind, int channel, uint32_t* failed = nullptr);

}  // namespace kiv::local::alarm
