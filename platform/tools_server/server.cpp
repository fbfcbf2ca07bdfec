#include "tools_server/server.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/console.h"
#include "base/thread_name.h"
#include "net/net_src/net_tcp.h"
#include "protocol/tools_msg.h"
#include "shell/interp.h"

namespace kiv::tools {

namespace {

using namespace kiv::proto;

std::atomic<int> g_workers{0};

struct Job {
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  std::string out;
  std::atomic<bool> cancel{false};
};

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits until fd is ready for `events` or the deadline passes. false on
// the deadline, an error or a hang-up without data.
bool wait_ready(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    const int64_t left = deadline_ms - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, int(std::min<int64_t>(left, 1000)));
    if (r < 0 && errno != EINTR) return false;
    if (r > 0) return (p.revents & events) != 0 || (p.revents & (POLLHUP | POLLERR)) != 0;
  }
}

// Sends n bytes before the deadline; a client that does not read its
// answers is given up on.
bool send_all(int fd, const uint8_t* p, size_t n, int64_t deadline_ms) {
  size_t put = 0;
  while (put < n) {
    ssize_t w = ::send(fd, p + put, n - put, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline_ms)) return false;
      continue;
    }
    if (w <= 0) return false;
    put += size_t(w);
  }
  return true;
}

enum class Got { whole, closed, idle, partial };

// Reads one message of n bytes: its first byte may take idle_ms, the rest
// must follow within partial_ms of it. `waiting_since` holds when the wait
// began until the message is whole (the accept loop closes the client that
// has waited longest when every place is taken).
Got read_message(int fd, uint8_t* buf, size_t n, int idle_ms, int partial_ms, std::atomic<int64_t>& waiting_since) {
  size_t got = 0;
  int64_t deadline = now_ms() + idle_ms;
  waiting_since = now_ms();
  while (got < n) {
    if (!wait_ready(fd, POLLIN, deadline)) {
      waiting_since = 0;
      return got == 0 ? Got::idle : Got::partial;
    }
    ssize_t k = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k <= 0) {
      waiting_since = 0;
      return Got::closed;
    }
    if (got == 0) deadline = now_ms() + partial_ms;
    got += size_t(k);
  }
  waiting_since = 0;
  return Got::whole;
}

}  // namespace

std::string command_name(const std::string& line) {
  auto words = shell::split_words(line);
  if (!words || words->empty()) return {};
  auto base = [](const std::string& w) {
    size_t s = w.rfind('/');
    return s == std::string::npos ? w : w.substr(s + 1);
  };
  std::string name = base((*words)[0]);
  if (name == "busybox" && words->size() > 1) name = base((*words)[1]);
  return name;
}

int32_t execute(const std::string& line, uint32_t timeout_ms, std::string& text, Script* script) {
  text.clear();
  if (timeout_ms == 0) timeout_ms = kDefaultTimeoutMs;
  auto words = shell::split_words(line);
  if (!words) {
    text = "syntax error: unterminated quoted string\n";
    return TOOLS_ERR_NOT_RUN;
  }
  std::string name = command_name(line);
  if (name.empty()) {
    text = "empty command\n";
    return TOOLS_ERR_NOT_RUN;
  }
  if (script) {
    if (auto a = script->match(name, line)) {
      if (uint32_t(a->delay_ms) > timeout_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
        text = name + ": timed out\n";
        return TOOLS_ERR_TIMEOUT;
      }
      if (a->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a->delay_ms));
      text = a->text;
      return a->result;
    }
  }
  if (!shell::has_command(name)) {
    text = name + ": not found\n";
    return TOOLS_ERR_NOT_RUN;
  }
  if (g_workers.fetch_add(1) >= kMaxWorkers) {
    g_workers--;
    text = "tools server: too many commands running\n";
    return TOOLS_ERR_SERVER;
  }
  auto job = std::make_shared<Job>();
  try {
    std::thread([job, line] {
      set_thread_name("tools_command");
      std::string out;
      int st = shell::run(line, &out, &job->cancel);
      {
        std::lock_guard<std::mutex> lk(job->lock);
        job->status = st;
        job->out = std::move(out);
        job->done = true;
      }
      job->cv.notify_all();
      g_workers--;
    }).detach();
  } catch (const std::system_error&) {
    g_workers--;
    text = "tools server: cannot start the command\n";
    return TOOLS_ERR_SERVER;
  }
  std::unique_lock<std::mutex> lk(job->lock);
  if (!job->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return job->done; })) {
    // The command is told to stop; it frees its worker as it ends, and its
    // result is dropped.
    job->cancel = true;
    text = name + ": timed out\n";
    return TOOLS_ERR_TIMEOUT;
  }
  text = std::move(job->out);
  return job->status;
}

ToolsServer::ToolsServer(Options options) : options_(options) {}

ToolsServer::Options ToolsServer::options_from_env() {
  Options o;
  auto ms = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    char* end = nullptr;
    long x = std::strtol(v, &end, 10);
    return (*end == '\0' && x > 0 && x <= 24L * 3600 * 1000) ? int(x) : fallback;
  };
  o.idle_ms = ms("KIV_TOOLS_IDLE_MS", o.idle_ms);
  o.partial_ms = ms("KIV_TOOLS_PARTIAL_MS", o.partial_ms);
  return o;
}

ToolsServer::~ToolsServer() { stop(); }

int ToolsServer::start() {
  int fd = net::serv_listen("/tmp/tools_server");
  if (fd < 0) {
    con_perror("tools server listen");
    return -1;
  }
  listen_fd_.reset(fd);
  int p[2];
  if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  wake_rd_.reset(p[0]);
  wake_wr_.reset(p[1]);
  run_ = true;
  accept_thread_ = std::thread([this] {
    set_thread_name("tools_accept");
    accept_loop();
  });
  return 0;
}

void ToolsServer::stop() {
  if (!run_.exchange(false)) return;
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_wr_.get(), &c, 1);
  if (accept_thread_.joinable()) accept_thread_.join();
  {
    std::lock_guard<std::mutex> lk(conns_lock_);
    for (Conn& k : conns_) ::shutdown(k.fd.get(), SHUT_RDWR);
  }
  for (Conn& k : conns_)
    if (k.thread.joinable()) k.thread.join();
  conns_.clear();
  listen_fd_.reset();
  wake_rd_.reset();
  wake_wr_.reset();
}

void ToolsServer::reap_finished() {
  std::lock_guard<std::mutex> lk(conns_lock_);
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (it->done) {
      if (it->thread.joinable()) it->thread.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void ToolsServer::accept_loop() {
  while (run_) {
    pollfd p[2] = {{listen_fd_.get(), POLLIN, 0}, {wake_rd_.get(), POLLIN, 0}};
    int r = ::poll(p, 2, 1000);
    reap_finished();
    // The console's counts of lines left out, while nothing else prints.
    con_limit_tell();
    if (r < 0 && errno != EINTR) {
      con_perror("tools server poll");
      continue;
    }
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = net::serv_accept(listen_fd_.get(), nullptr);
    if (fd < 0) {
      con_printf("tools server: refused a client (%d)\n", fd);
      continue;
    }
    std::lock_guard<std::mutex> lk(conns_lock_);
    int live = 0;
    Conn* oldest = nullptr;
    for (Conn& k : conns_) {
      if (k.done || k.evicted) continue;
      ++live;
      const int64_t since = k.waiting_since;
      if (since > 0 && (!oldest || since < oldest->waiting_since)) oldest = &k;
    }
    if (live >= kMaxConnections) {
      if (!oldest) {
        con_printf("tools server: too many clients\n");
        ::close(fd);
        continue;
      }
      // Every place is taken: the client that has waited longest without
      // a request gives its place up (the recorder's pool reconnects).
      con_printf("tools server: too many clients, closing the longest quiet one\n");
      oldest->evicted = true;
      ::shutdown(oldest->fd.get(), SHUT_RDWR);
    }
    Conn& c = conns_.emplace_back();
    c.fd.reset(fd);
    // A new client waits for its registration from now on, before its
    // thread runs: on a loaded machine a row of new clients must still be
    // able to give their places up to the next one.
    c.waiting_since = now_ms();
    c.thread = std::thread([this, &c] {
      set_thread_name("tools_client");
      serve(&c);
    });
  }
}

void ToolsServer::serve(Conn* c) {
  int fd = c->fd.get();
  uint8_t word[4];
  Got g = read_message(fd, word, sizeof word, options_.partial_ms, options_.partial_ms, c->waiting_since);
  if (g != Got::whole || get_le32(word) != kToolsRegisterWord) {
    con_printf("tools server: client did not register\n");
    c->done = true;
    return;
  }
  uint8_t buf[kToolsMsgSize];
  while (run_) {
    g = read_message(fd, buf, sizeof buf, options_.idle_ms, options_.partial_ms, c->waiting_since);
    if (g == Got::partial) con_printf("tools server: closed a client that sent half a request\n");
    if (g != Got::whole) break;
    ToolsRequest req;
    ToolsAnswer ans;
    if (!tools_decode_request(buf, req)) {
      ans.result = TOOLS_ERR_SERVER;
      ans.text = "malformed request\n";
      con_printf("tools: malformed request -> %d\n", ans.result);
    } else {
      std::string name = command_name(req.command);
      auto t0 = std::chrono::steady_clock::now();
      ans.result = execute(req.command, req.timeout_ms, ans.text, &script_);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      // Each tool of the board's table has a place of its own at the
      // console: one run again and again does not fold the others' lines.
      // Other names (anybody may send any) share one.
      const std::string_view place = shell::has_command(name) ? std::string_view(name) : std::string_view();
      con_printf_at(nullptr, place, "tools: %s -> %d (%lld ms)\n", con_escaped(name, 32).c_str(), ans.result,
                    (long long)ms);
    }
    ans.timeout_ms = req.timeout_ms;
    ans.flag = req.flag;
    ans.value = uint32_t(ans.text.size());
    tools_encode_answer(ans, buf);
    if (!send_all(fd, buf, sizeof buf, now_ms() + options_.partial_ms)) {
      con_printf("tools server: closed a client that does not read its answers\n");
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  c->done = true;
}

}  // namespace kiv::tools
