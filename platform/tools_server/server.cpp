#include "tools_server/server.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/console.h"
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
};

// A name fit for the log: printable, short.
std::string loggable(const std::string& name) {
  std::string s;
  for (char c : name.substr(0, 32)) s += (c > ' ' && c < 127) ? c : '?';
  return s;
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
      std::string out;
      int st = shell::run(line, &out);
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
    // The command goes on by itself; its result is dropped.
    text = name + ": timed out\n";
    return TOOLS_ERR_TIMEOUT;
  }
  text = std::move(job->out);
  return job->status;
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
  accept_thread_ = std::thread([this] { accept_loop(); });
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
    if (int(conns_.size()) >= kMaxConnections) {
      con_printf("tools server: too many clients\n");
      ::close(fd);
      continue;
    }
    Conn& c = conns_.emplace_back();
    c.fd.reset(fd);
    c.thread = std::thread([this, &c] { serve(&c); });
  }
}

void ToolsServer::serve(Conn* c) {
  int fd = c->fd.get();
  uint8_t word[4];
  if (net::readn(fd, word, sizeof word) != ssize_t(sizeof word) || get_le32(word) != kToolsRegisterWord) {
    con_printf("tools server: client did not register\n");
    c->done = true;
    return;
  }
  uint8_t buf[kToolsMsgSize];
  while (run_) {
    ssize_t n = net::readn(fd, buf, sizeof buf);
    if (n != ssize_t(sizeof buf)) break;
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
      con_printf("tools: %s -> %d (%lld ms)\n", loggable(name).c_str(), ans.result, (long long)ms);
    }
    ans.timeout_ms = req.timeout_ms;
    ans.flag = req.flag;
    ans.value = uint32_t(ans.text.size());
    tools_encode_answer(ans, buf);
    if (!net::send_whole(fd, buf, sizeof buf)) break;
  }
  c->done = true;
}

}  // namespace kiv::tools
