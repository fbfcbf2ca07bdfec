// Shared between the main module's units (main_module.cpp, main_power.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "core/module.h"
#include "protocol/module_msg.h"

namespace kiv::core::mainmod {

// sys_power_state.
enum PowerState : int { POWER_NONE = -1, SYS_STATE_REBOOT = 0, SYS_STATE_POWEROFF = 1, SYS_STATE_UPDATE = 2 };
// poweroff_ack_wait bits.
constexpr uint32_t kWaitRecord = 0x200;
constexpr uint32_t kWaitLogger = 0x80;
constexpr uint32_t kWaitBoth = kWaitRecord | kWaitLogger;
// update_flags bits.
constexpr uint32_t kUpdateMaster = 1;
constexpr uint32_t kUpdateSlave = 2;

// The module's own state, one value: made fresh at creation and dropped at
// the end (under State::lock).
struct OwnState {
  uint8_t switch_info[24] = {};
  // The request whose acknowledgements are awaited (answered when the
  // guard ends the wait).
  proto::module_msg_head_t guard_req{};
};

// The state above, and apart from it the words that timer callbacks and
// the shutdown's other threads read.
struct State : OwnState {
  std::unique_ptr<Module> mod;
  std::mutex lock;  // the OwnState part

  std::atomic<int> sys_power_state{POWER_NONE};
  std::atomic<uint32_t> poweroff_ack_wait{0};
  std::atomic<int> update_state{0};  // 0 idle, 1 preparing, 2 started
  // The module and sequence of the upload the preparation is for: only
  // that upload takes it back.
  std::atomic<uint32_t> update_prep_src{0}, update_prep_seq{0};
  std::atomic<uint32_t> update_flags{0};
  std::atomic<uint32_t> update_result{0};
  std::atomic<uint32_t> slave_update_result{0};
  std::atomic<int> reboot_timer{-1};
  std::atomic<int> guard_timer{-1};
  std::atomic<bool> power_proceeding{false};
};

State& S();

// A message from module 1 (body may be null).
int send(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType, uint16_t channel,
         uint32_t code = 0, const void* body = nullptr, uint32_t len = 0);
// A message with another srcModule (the main module sends some on behalf of
// the module that asked).
int send_as(uint16_t src, uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType,
            uint16_t channel, uint32_t code = 0, const void* body = nullptr, uint32_t len = 0);
int reply(const ModuleMsg& m, uint32_t code, const void* body = nullptr, uint32_t len = 0);

// Installs the handler of a request: a message with the reply flag (an
// answer of this module that came back undeliverable) never reaches it.
inline void on_request(Module& mod, uint32_t tag, Module::Handler h) { mod.on(tag, requests_only(std::move(h))); }

// Installs the handlers of reboot, power-off and firmware update.
void register_power_handlers(Module& mod);

}  // namespace kiv::core::mainmod
