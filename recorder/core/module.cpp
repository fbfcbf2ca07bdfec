#include "core/module.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/console.h"
#include "net/net_src/net_tcp.h"
#include "protocol/main_cmd.h"

namespace kiv::core {

using namespace kiv::proto;

Module::Module(const ModuleConfig& cfg) : cfg_(cfg), buf_(std::max<size_t>(cfg.buffer_size, kModuleMsgHeadSize + 1)) {}

Module::~Module() { stop(); }

void Module::on(uint32_t cmdTag, Handler h) { handlers_[cmdTag] = std::move(h); }
void Module::on_other(Handler h) { other_ = std::move(h); }

int Module::connect() {
  int fd = -1;
  while (!stop_) {
    fd = net::cli_conn("/tmp/server", cfg_.client_prefix);
    if (fd >= 0) break;
    ::usleep(1000);
  }
  if (fd < 0) return -1;
  fd_.reset(fd);
  if (send(MAIN_MANAGE_MODULE, 0, MAIN_CMD_REGISTER, 0, OP_START, 0, 0) != 0) {
    con_printf("Failed to send message to register!\n");
    return -1;
  }
  linked_ = true;
  return 0;
}

int Module::start() {
  if (!fd_) return -1;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return -1;
  }
  return 0;
}

void Module::stop() {
  stop_ = true;
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  linked_ = false;
}

void Module::run() {
  if (cfg_.thread_name) con_printf("kiv-pid : %s=%d\n", cfg_.thread_name, int(::getpid()));
  while (!stop_) {
    pollfd p{fd_.get(), POLLIN, 0};
    int n = ::poll(&p, 1, cfg_.wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (receive_one() == 0) {
      if (!stop_ && cfg_.link_closed) con_printf("%s", cfg_.link_closed);
      break;
    }
  }
  linked_ = false;
}

int Module::receive_one() {
  uint8_t* b = buf_.data();
  if (net::readn(fd_.get(), b, kModuleMsgHeadSize) != ssize_t(kModuleMsgHeadSize)) return 0;
  ModuleMsg m;
  m.head = module_msg_head_decode(b);
  uint32_t cb = m.head.cmd.cbSize;
  if (!cmd_tag_valid(m.head.cmd.cmdTag)) {
    if (cfg_.invalid_tag) con_printf(cfg_.invalid_tag, int(m.head.srcModule));
    return net::discard_exactly(fd_.get(), cb) ? 1 : 0;
  }
  if (cb > buf_.size() - kModuleMsgHeadSize - 1) {
    if (cfg_.bad_body) con_printf(cfg_.bad_body, 0, int(cb));
    if (!net::discard_exactly(fd_.get(), cb)) return 0;
    if (cfg_.oversize_code != 0 && m.head.cmd.operateType != OP_REPLY)
      send_msg(module_msg_reply(m.head, cfg_.id, cfg_.oversize_code, 0), nullptr);
    return 1;
  }
  if (cb > 0 && net::readn(fd_.get(), b + kModuleMsgHeadSize, cb) != ssize_t(cb)) return 0;
  b[kModuleMsgHeadSize + cb] = 0;
  m.body = b + kModuleMsgHeadSize;
  m.size = cb;
  if (m.head.cmd.cmdTag == MAIN_CMD_REGISTER) {
    if (cfg_.register_ack) con_printf("%s", cfg_.register_ack);
    return 1;
  }
  dispatch(m);
  return 1;
}

void Module::dispatch(const ModuleMsg& m) {
  auto it = handlers_.find(m.head.cmd.cmdTag);
  if (it != handlers_.end()) {
    it->second(m);
  } else if (other_) {
    other_(m);
  }
}

int Module::send_msg(const module_msg_head_t& h, const void* body) {
  size_t total = kModuleMsgHeadSize + h.cmd.cbSize;
  std::vector<uint8_t> out(total);
  module_msg_head_encode(h, out.data());
  if (h.cmd.cbSize) std::memcpy(out.data() + kModuleMsgHeadSize, body, h.cmd.cbSize);
  std::lock_guard<std::mutex> lk(send_lock_);
  if (!fd_) return -1;
  return net::send_whole(fd_.get(), out.data(), total) ? 0 : -1;
}

int Module::send(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType,
                 uint16_t channel, uint32_t cmdReturnCode, const void* body, uint32_t len) {
  return send_msg(module_msg_make(cfg_.id, dst, seq, cmdTag, param, operateType, channel, cmdReturnCode, len),
                  body);
}

int Module::reply(const ModuleMsg& req, uint32_t cmdReturnCode, const void* body, uint32_t len) {
  return send_msg(module_msg_reply(req.head, cfg_.id, cmdReturnCode, len), body);
}

}  // namespace kiv::core
