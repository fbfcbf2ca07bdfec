/*
 * Serves a router socket, a wake-up eventfd and the module's own descriptors from one poll loop.
 * connect() sets up the link and sends the registration, start() puts run() on a thread, and run()
 * rebuilds its poll set on each pass, so a change to the watched list counts from the next pass. A
 * router message goes through receive_one() to dispatch(). The watched list and the sending side
 * each have a lock; the table of tag handlers has none, so it has to be filled before start().
 */
#include "core/module.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/console.h"
#include "base/thread_name.h"
#include "net/net_src/net_tcp.h"
#include "protocol/main_cmd.h"

namespace kiv::core {

using namespace kiv::proto;

// The buffer holds at least a header and the closing zero byte, or the body limit in receive_one()
// would wrap below zero. With 1024 bytes a body may have 1024 - 32 - 1 = 991.
Module::Module(const ModuleConfig& cfg)
    : cfg_(cfg),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      buf_(std::max<size_t>(cfg.buffer_size, kModuleMsgHeadSize + 1)) {}

Module::~Module() { stop(); }

void Module::on(uint32_t cmdTag, Handler h) { handlers_[cmdTag] = std::move(h); }
void Module::on_other(Handler h) { other_ = std::move(h); }
void Module::after_message(std::function<void()> hook) { after_ = std::move(hook); }
void Module::on_idle(std::function<void()> hook) { idle_ = std::move(hook); }

void Module::watch(int fd, FdHandler h) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lk(watch_lock_);
  for (Watch& w : watches_)
    if (w.fd == fd) {
      // A fresh serial makes a poll result gathered for the old watch of this number stale, so
      // run() does not hand it to the new handler.
      w.serial = ++watch_serial_;
      w.handler = std::move(h);
      w.writable = nullptr;
      return;
    }
  watches_.push_back({fd, ++watch_serial_, std::move(h), nullptr});
}

void Module::unwatch(int fd) {
  std::lock_guard<std::mutex> lk(watch_lock_);
  std::erase_if(watches_, [fd](const Watch& w) { return w.fd == fd; });
}

void Module::on_writable(int fd, FdHandler h) {
  {
    std::lock_guard<std::mutex> lk(watch_lock_);
    auto it = std::find_if(watches_.begin(), watches_.end(), [fd](const Watch& w) { return w.fd == fd; });
    if (it == watches_.end() || (!it->writable && !h)) return;
    it->writable = std::move(h);
  }
  // A wait under way began without it.
  wake();
}

void Module::wake() {
  if (!wake_) return;
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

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

int Module::start(bool held) {
  if (!fd_) return -1;
  // Set before the thread exists, so that its first pass already leaves the router out.
  held_ = held;
  try {
    thread_ = std::thread([this] {
      if (cfg_.thread_name) set_thread_name(cfg_.thread_name);
      run();
    });
  } catch (...) {
    return -1;
  }
  return 0;
}

void Module::release() {
  held_ = false;
  // Without this the router would join the poll set only when the wait under way ended, with
  // wait_ms at 1000 up to a second later.
  wake();
}

void Module::stop() {
  // The flag goes first, so a thread woken by the shutdown or the eventfd finds it set. The
  // shutdown frees a thread blocked inside a read, which the eventfd cannot do. When a handler
  // calls this, the join is left out, as the receive thread cannot join itself.
  stop_ = true;
  if (fd_) ::shutdown(fd_.get(), SHUT_RDWR);
  wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  linked_ = false;
}

void Module::run() {
  if (cfg_.thread_name) con_printf("kiv-pid : %s=%d\n", cfg_.thread_name, int(::getpid()));
  bool router = bool(fd_);
  std::vector<pollfd> p;
  std::vector<uint64_t> serials;  // of the watched descriptors, in poll order
  std::vector<bool> writable;     // of the same: waits for room as well
  while (!stop_) {
    p.clear();
    serials.clear();
    writable.clear();
    p.push_back({wake_.get(), POLLIN, 0});
    const bool take_router = router && !held_;
    // Slot 0 is the eventfd and slot 1 the router when it is polled; the watches follow. With the
    // router in, p[3] belongs to serials[1]; without it, to serials[2].
    const size_t first_watch = take_router ? 2 : 1;
    if (take_router) p.push_back({fd_.get(), POLLIN, 0});
    {
      std::lock_guard<std::mutex> lk(watch_lock_);
      for (const Watch& w : watches_) {
        p.push_back({w.fd, short(w.writable ? POLLIN | POLLOUT : POLLIN), 0});
        serials.push_back(w.serial);
        writable.push_back(bool(w.writable));
      }
    }
    // While held, router stays true, so the loop goes on even with nothing but the eventfd to wait
    // for.
    if (!router && serials.empty()) break;
    const int n = ::poll(p.data(), nfds_t(p.size()), cfg_.wait_ms);
    if (n < 0 && errno != EINTR) break;
    if (n == 0 && idle_ && !held_) idle_();
    if (n <= 0) continue;
    if (p[0].revents) {
      uint64_t v;
      (void)!::read(wake_.get(), &v, sizeof v);
      // The wake-up may mean a changed list, so the set is rebuilt before anything is served.
      // Other ready descriptors lose nothing, as the next poll reports them again.
      continue;
    }
    if (take_router && p[1].revents) {
      if (receive_one() == 0) {
        if (!stop_ && cfg_.link_closed) con_printf_at(nullptr, cfg_.link_closed, "%s", cfg_.link_closed);
        router = false;
        linked_ = false;
      } else if (after_) {
        after_();
      }
    }
    for (size_t i = first_watch; i < p.size() && !stop_; ++i) {
      const bool room = writable[i - first_watch] && (p[i].revents & POLLOUT);
      const bool input = p[i].revents & (POLLIN | POLLHUP | POLLERR);
      if (!room && !input) continue;
      // The handlers as they stand now: one that an earlier handler of this
      // round unwatched (or replaced at a re-used number) is not called.
      // Room is served first: a hang-up's handler may close the descriptor.
      const auto current = [&](bool for_room) {
        // The handler is copied under the lock and called after its release; one that calls
        // watch() or unwatch() would otherwise deadlock.
        FdHandler h;
        std::lock_guard<std::mutex> lk(watch_lock_);
        for (const Watch& w : watches_)
          if (w.serial == serials[i - first_watch]) h = for_room ? w.writable : w.handler;
        return h;
      };
      if (room)
        if (FdHandler h = current(true)) h(p[i].fd);
      if (input && !stop_)
        if (FdHandler h = current(false)) h(p[i].fd);
    }
  }
  linked_ = false;
}

// Returns 0 when a read falls short, even in the middle of a body, because the start of the next
// message can no longer be found. The answer to the registration is taken here and does not reach
// a handler.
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
    registered_ = true;
    if (cfg_.register_ack) con_printf_at(nullptr, cfg_.register_ack, "%s", cfg_.register_ack);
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
  // Header and body are joined before the lock is taken, so other senders wait only for the write
  // itself. The body pointer must be good for cbSize bytes unless that is 0; with 8 bytes, 32 + 8
  // = 40 go out.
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

Module::Handler requests_only(Module::Handler h) {
  return [h = std::move(h)](const ModuleMsg& m) {
    if (m.head.cmd.operateType != OP_REPLY) h(m);
  };
}

Module::Handler ignored_while(const std::atomic<bool>& flag, Module::Handler h) {
  return [&flag, h = std::move(h)](const ModuleMsg& m) {
    if (!flag.load()) h(m);
  };
}

Module::Handler refused_until(const std::atomic<bool>& started, Module& mod, uint32_t code, Module::Handler h) {
  return [&started, &mod, code, h = std::move(h)](const ModuleMsg& m) {
    // The flag is read for each message, so the handler takes over as soon as it is set, without
    // being installed again.
    if (started.load()) {
      h(m);
    } else if (m.head.srcModule != mod.id()) {
      mod.reply(m, code);
    }
  };
}

}  // namespace kiv::core
