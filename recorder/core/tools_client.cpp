#include "core/tools_client.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "net/net_src/net_tcp.h"
#include "protocol/tools_msg.h"

namespace kiv::core {

namespace {

using namespace kiv::proto;

constexpr const char* kServerPath = "/tmp/tools_server";
constexpr int kGetTries = 20;
constexpr int kRetryMs = 100;
constexpr int kDefaultTimeoutMs = 10000;

// The descriptor is changed only by the caller that holds the entry busy;
// it is atomic because tools_conn_put looks at every entry's.
struct Entry {
  std::atomic<int> fd{-1};
  bool busy = false;
  int64_t last_used_ms = 0;  // host time of the last answer (owner only)
};

// The server closes links left quiet; one quiet for less than this was not
// closed for that.
constexpr int64_t kQuietLinkMs = 1000;

struct Pool {
  std::mutex lock;  // the pool lock: taken only to take or return an entry
  Entry entries[kToolsPoolSize];
};

Pool& P() {
  static Pool p;
  return p;
}

int64_t host_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads n bytes before the host deadline; the count read.
size_t recv_until(int fd, uint8_t* buf, size_t n, int64_t deadline_ms) {
  size_t got = 0;
  while (got < n) {
    int64_t left = deadline_ms - host_now_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left > 60000 ? 60000 : left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r < 0) break;
      continue;
    }
    ssize_t k = ::recv(fd, buf + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += size_t(k);
  }
  return got;
}

// One connection attempt for entry i; the descriptor or a negative result
// of cli_conn. *registered tells whether the register word went out.
int connect_entry(int i, bool* registered) {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "/tmp/tools_client%d_", i);
  int fd = net::cli_conn(kServerPath, prefix);
  *registered = false;
  if (fd < 0) return fd;
  uint8_t word[4];
  put_le32(word, kToolsRegisterWord);
  *registered = net::send_whole(fd, word, sizeof word);
  return fd;
}

// A connection whose server went away shows end of file (or stray bytes)
// while no request is outstanding.
bool connection_dead(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) != 0;
}

// Entry i is busy and owned by the caller: make sure it has a live link.
void ensure_connected(int i) {
  Entry& e = P().entries[i];
  if (e.fd >= 0 && !connection_dead(e.fd)) return;
  if (e.fd >= 0) ::close(e.fd);
  bool registered;
  e.fd = connect_entry(i, &registered);
  if (e.fd >= 0 && !registered) {
    ::close(e.fd);
    e.fd = -1;
  }
  if (e.fd < 0) e.fd = -1;
}

void drop_connection(int i) {
  Entry& e = P().entries[i];
  if (e.fd >= 0) ::close(e.fd);
  e.fd = -1;
}

// Index of a free entry, marked busy; -1 after 20 tries 100 ms apart.
int take_entry() {
  Pool& p = P();
  for (int tries = 0; tries < kGetTries; ++tries) {
    {
      std::lock_guard<std::mutex> lk(p.lock);
      for (int i = 0; i < kToolsPoolSize; ++i) {
        if (!p.entries[i].busy) {
          p.entries[i].busy = true;
          return i;
        }
      }
    }
    clk::sleep_ms(kRetryMs);
  }
  return -1;
}

void return_entry(int i) {
  std::lock_guard<std::mutex> lk(P().lock);
  P().entries[i].busy = false;
}

}  // namespace

int tools_client_init(int tries) {
  Pool& p = P();
  {
    std::lock_guard<std::mutex> lk(p.lock);
    for (Entry& e : p.entries) {
      if (e.fd >= 0) ::close(e.fd);
      e.fd = -1;
      e.busy = false;
    }
  }
  int result = -1;
  for (int i = 0; i < kToolsPoolSize; ++i) {
    int fd = -1;
    for (int t = 0; t < tries; ++t) {
      char prefix[32];
      std::snprintf(prefix, sizeof prefix, "/tmp/tools_client%d_", i);
      fd = net::cli_conn(kServerPath, prefix);
      if (fd >= 0) break;
      if (t + 1 < tries) clk::sleep_ms(kRetryMs);
    }
    if (fd >= 0) {
      con_printf("send register to tools_server\n");
      uint8_t word[4];
      put_le32(word, kToolsRegisterWord);
      if (net::send_whole(fd, word, sizeof word)) {
        result = 0;
      } else {
        con_printf("register to tools server fail\n");
        result = -2;
      }
    }
    std::lock_guard<std::mutex> lk(p.lock);
    p.entries[i].fd = fd >= 0 ? fd : -1;
  }
  con_perror("connect to tools server");
  return result;
}

int tools_conn_get() {
  int i = take_entry();
  if (i < 0) return -1;
  ensure_connected(i);
  int fd = P().entries[i].fd;
  if (fd < 0) return_entry(i);
  return fd;
}

void tools_conn_put(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> lk(P().lock);
  for (Entry& e : P().entries) {
    if (e.fd == fd) e.busy = false;
  }
}

int tools_exec(const char* cmd, int timeout_ms, char* out, int flag, int* value) {
  if (out) out[0] = '\0';
  if (cmd == nullptr) return -1;
  ToolsRequest req;
  req.timeout_ms = uint32_t(timeout_ms > 0 ? timeout_ms : kDefaultTimeoutMs);
  req.flag = uint32_t(flag);
  req.command = cmd;
  uint8_t buf[kToolsMsgSize];
  if (!tools_encode_request(req, buf)) {
    con_printf("tools command of %zu bytes is too long, not run\n", req.command.size());
    return -1;
  }

  int i = take_entry();
  if (i < 0) {
    con_printf("tools server is busy\n");
    return -1;
  }
  ensure_connected(i);
  Entry& e = P().entries[i];
  // A send that fails has not reached the server, so it is safe to open the
  // link again and send once more (the server may have restarted).
  bool sent = e.fd >= 0 && net::send_whole(e.fd, buf, sizeof buf);
  if (!sent) {
    drop_connection(i);
    ensure_connected(i);
    sent = e.fd >= 0 && net::send_whole(e.fd, buf, sizeof buf);
  }
  if (!sent) {
    drop_connection(i);
    return_entry(i);
    return -1;
  }
  uint8_t request[kToolsMsgSize];
  std::memcpy(request, buf, sizeof request);
  const bool was_quiet = host_now_ms() - e.last_used_ms >= kQuietLinkMs;
  int64_t deadline = host_now_ms() + int64_t(req.timeout_ms) + kToolsAnswerMarginMs;
  size_t got = recv_until(e.fd, buf, sizeof buf, deadline);
  if (got == 0 && was_quiet && connection_dead(e.fd)) {
    // The server closed the quiet link just as the request went out (it
    // closes links left quiet), so it never took the request: once more on
    // a new link.
    drop_connection(i);
    ensure_connected(i);
    if (e.fd >= 0 && net::send_whole(e.fd, request, sizeof request))
      got = recv_until(e.fd, buf, sizeof buf, host_now_ms() + int64_t(req.timeout_ms) + kToolsAnswerMarginMs);
  }
  if (got != sizeof buf) {
    // The link is out of step (or gone): never reuse it as it is.
    drop_connection(i);
    return_entry(i);
    con_printf("recv exec cmd result fail\n");
    return -1;
  }
  e.last_used_ms = host_now_ms();
  return_entry(i);
  ToolsAnswer ans;
  tools_decode_answer(buf, ans);
  if (out) {
    std::memcpy(out, ans.text.data(), ans.text.size());
    out[ans.text.size()] = '\0';
  }
  if (value) *value = int(ans.value);
  return ans.result;
}

void tools_client_shutdown() {
  std::lock_guard<std::mutex> lk(P().lock);
  for (Entry& e : P().entries) {
    if (e.fd >= 0) ::close(e.fd);
    e.fd = -1;
    e.busy = false;
  }
}

}  // namespace kiv::core
