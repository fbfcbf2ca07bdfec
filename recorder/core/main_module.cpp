/*
 * Holds the main program's one Module in a function-local static, so that messages can be sent
 * without an object being handed around. Creation has to come first: before it main_module() is
 * null and a send returns -1. After it, a send builds the header here and leaves joining and
 * writing the message to the Module.
 */
#include "core/main_module.h"

#include <cstring>
#include <memory>
#include <mutex>

#include "base/console.h"
#include "protocol/module_msg.h"

namespace kiv::core {

namespace {

constexpr size_t kMainBuffer = 1024;

struct MainModule {
  std::unique_ptr<Module> mod;
  std::mutex lock;
  uint8_t switch_info[24] = {};
};

MainModule& M() {
  static MainModule m;
  return m;
}

}  // namespace

Module* main_module() { return M().mod.get(); }

int main_module_create() {
  MainModule& m = M();
  std::memset(m.switch_info, 0, sizeof m.switch_info);
  ModuleConfig cfg;
  cfg.id = proto::MAIN_MANAGE_MODULE;
  cfg.client_prefix = "/tmp/cli_main";
  cfg.buffer_size = kMainBuffer;
  cfg.wait_ms = 1000;
  cfg.thread_name = "main_msg_recv";
  cfg.register_ack = "MAIN_MANAGE_MODULE receive register ack!\n";
  cfg.invalid_tag = "Invalid msg to main,module id %d!\n";
  cfg.bad_body = "main module: body of %d bytes refused, cbSize = %d\n";
  // Stored before connecting, so a creation that returns -1 still leaves a Module behind; a
  // non-null pointer is no proof of a link.
  m.mod = std::make_unique<Module>(cfg);
  if (m.mod->connect() != 0) return -1;
  if (m.mod->start() != 0) {
    con_printf("Failed to create debugger thread!\n");
    return -1;
  }
  return 0;
}

int main_send_msg(uint16_t srcModule, uint16_t tagModule, uint32_t seq, uint32_t cmdTag, uint32_t param,
                  uint16_t operateType, uint16_t channel, uint32_t cmdReturnCode, const void* body,
                  uint32_t cbSize) {
  Module* mod = main_module();
  if (mod == nullptr) return -1;
  auto h = proto::module_msg_make(srcModule, tagModule, seq, cmdTag, param, operateType, channel, cmdReturnCode,
                                  cbSize);
  return mod->send_msg(h, body);
}

}  // namespace kiv::core
