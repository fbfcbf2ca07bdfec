// A test module on the router: registers an id and keeps every message it
// receives, so a test can wait for them and look at them in order. Probes
// also answer each other's pings (kept apart from those messages), which
// lets a test wait until the router has passed on what it was sent.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/module.h"

namespace kiv::core::test {

class ModuleProbe {
 public:
  struct Got {
    proto::module_msg_head_t head;
    std::string body;
  };

  ModuleProbe(uint16_t id, const char* prefix, size_t buffer_size = 4096) {
    ModuleConfig c;
    c.id = id;
    c.client_prefix = prefix;
    c.buffer_size = buffer_size;
    c.wait_ms = 50;
    c.invalid_tag = "probe: invalid tag from %d\n";
    c.bad_body = "probe: body %d refused, cbSize %d\n";
    mod_ = std::make_unique<Module>(c);
    mod_->on(kPingTag, [this](const ModuleMsg& m) {
      if (m.head.cmd.operateType != proto::OP_REPLY) {
        mod_->reply(m, 0);
        return;
      }
      std::lock_guard<std::mutex> lk(lock_);
      echoed_ = std::max(echoed_, m.head.seq);
      cv_.notify_all();
    });
    mod_->on_other([this](const ModuleMsg& m) {
      std::lock_guard<std::mutex> lk(lock_);
      got_.push_back({m.head, std::string(reinterpret_cast<const char*>(m.body), m.size)});
      cv_.notify_all();
    });
  }
  ~ModuleProbe() { mod_->stop(); }

  // Connects, starts and waits for the router's answer to the register
  // message, so that messages to the probe's id reach it from now on.
  bool up(int ms = 3000) {
    if (!link()) return false;
    for (int i = 0; i < ms && !mod_->registered(); ++i) usleep(1000);
    return mod_->registered();
  }
  // Connects and starts without waiting for the answer (a second module of
  // an id never gets one).
  bool link() { return mod_->connect() == 0 && mod_->start() == 0; }
  Module& mod() { return *mod_; }

  // Waits until at least n messages have come; false on time-out.
  bool wait(size_t n, int ms = 3000) {
    std::unique_lock<std::mutex> lk(lock_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return got_.size() >= n; });
  }
  // Waits for the first message after index `from` that matches.
  template <class F>
  bool wait_for(F match, size_t from = 0, int ms = 3000, Got* out = nullptr) {
    std::unique_lock<std::mutex> lk(lock_);
    bool ok = cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] {
      for (size_t i = from; i < got_.size(); ++i)
        if (match(got_[i])) {
          if (out) *out = got_[i];
          return true;
        }
      return false;
    });
    return ok;
  }
  // Sends a ping to another probe through the router and waits for its
  // echo. The router keeps one queue per connection, in order, and reads
  // each connection at most once a pass, so:
  // - every message it had passed on to this probe before the echo has been
  //   received (after a request answered by module X, a ping shows what X
  //   sent this probe before its answer);
  // - after two pings, a message written to the router before them has been
  //   passed on before anything this probe sends next (the second echo comes
  //   on the peer's connection in a pass that began after the message was
  //   written).
  bool ping(ModuleProbe& peer, int ms = 3000) {
    uint32_t seq = 0;
    {
      std::lock_guard<std::mutex> lk(lock_);
      seq = ++pinged_;
    }
    if (mod_->send(peer.mod().id(), seq, kPingTag, 0, proto::OP_START, 0, 0) != 0) return false;
    std::unique_lock<std::mutex> lk(lock_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return echoed_ >= seq; });
  }

  std::vector<Got> all() {
    std::lock_guard<std::mutex> lk(lock_);
    return got_;
  }
  size_t count() {
    std::lock_guard<std::mutex> lk(lock_);
    return got_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lk(lock_);
    got_.clear();
  }

  // Sends a request and waits for its answer (the first reply with this seq
  // and cmdTag that comes after the request).
  bool request(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint16_t op, uint16_t channel, const void* body,
               uint32_t len, Got* answer, int ms = 3000, uint32_t param = 0) {
    size_t from = count();
    if (mod_->send(dst, seq, cmdTag, param, op, channel, 0, body, len) != 0) return false;
    return wait_for(
        [&](const Got& g) {
          return g.head.seq == seq && g.head.cmd.cmdTag == cmdTag && g.head.cmd.operateType == proto::OP_REPLY;
        },
        from, ms, answer);
  }

 private:
  static constexpr uint32_t kPingTag = 0x7FFF0E00;  // no module of the recorder uses it

  std::unique_ptr<Module> mod_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<Got> got_;
  uint32_t pinged_ = 0;  // pings sent
  uint32_t echoed_ = 0;  // the highest ping echoed back
};

}  // namespace kiv::core::test
