// The alarm mail thread (alarm_smtp_thr_proc): collects the module's mail
// requests on "/tmp/alarm_svr", merges those of one wake-up (one mail per
// channel; an alarm input hides a motion request of the same channel),
// answers test mails, and rests 30 s after a sent alarm mail.
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "local/alarm_internal.h"
#include "net/net_src/net_tcp.h"
#include "protocol/alarm_cmd.h"

namespace kiv::local::alarm {

using namespace kiv::proto;

namespace {

constexpr int kRestMs = 30000;

struct MailThread {
  std::thread thread;
  UniqueFd wake_rd, wake_wr;
};
MailThread& MT() {
  static MailThread m;
  return m;
}

// Waits on fd for up to `ms` (the recorder's clock); false when the module stops.
bool wait(int fd, int ms) {
  pollfd p[2] = {{fd, POLLIN, 0}, {MT().wake_rd.get(), POLLIN, 0}};
  const int n = fd >= 0 ? 2 : 1;
  pollfd* q = fd >= 0 ? p : p + 1;
  const int r = ::poll(q, nfds_t(n), ms);
  if (r > 0 && p[1].revents != 0) return false;
  return !SH().stopping;
}

void rest(int ms) {
  // The rest runs on the recorder's clock (a test's time scale shortens it).
  const int64_t until = clk::realtime_us() / 1000 + ms;
  while (!SH().stopping && clk::realtime_us() / 1000 < until) {
    if (!wait(-1, 100)) return;
  }
}

void smtp_thr_proc() {
  set_thread_name("alarm_smtp_thr_proc");
  con_printf("kiv-pid : alarm_smtp_thr_proc=%d\n", int(::getpid()));
  UniqueFd fd;
  while (!SH().stopping) {
    const int f = net::cli_conn("/tmp/alarm_svr", "/tmp/alarm_smtp_msg_req");
    if (f >= 0) {
      fd.reset(f);
      break;
    }
    con_printf("fd_alarm_smtp_msg connect fail\n");
    if (!wait(-1, 100)) return;
  }
  if (!fd) return;
  con_printf("fd_alarm_smtp_msg=%d\n", fd.get());
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  uint8_t reg[alarm_smtp_req::kSize];
  alarm_smtp_req_encode({SMTP_REQ_REGISTER, 0}, reg);
  while (::send(fd.get(), reg, sizeof reg, MSG_NOSIGNAL) != ssize_t(sizeof reg)) {
    if (!wait(-1, 100)) return;
  }
  uint8_t part[alarm_smtp_req::kSize];
  size_t have = 0;
  while (!SH().stopping) {
    pollfd p[2] = {{fd.get(), POLLIN, 0}, {MT().wake_rd.get(), POLLIN, 0}};
    const int r = ::poll(p, 2, 1000);
    if (r < 0) {
      if (errno != EINTR) con_perror("alarm mail select");
      continue;
    }
    if (p[1].revents != 0) return;
    if (r == 0) continue;
    int in_count[kChannels] = {}, md_count[kChannels] = {}, test_count = 0;
    bool closed = false;
    for (;;) {
      const ssize_t n = ::recv(fd.get(), part + have, sizeof part - have, 0);
      if (n == 0) {
        closed = true;
        break;
      }
      if (n < 0) break;  // nothing more in this wake-up
      have += size_t(n);
      if (have < sizeof part) continue;
      have = 0;
      const alarm_smtp_req q = alarm_smtp_req_decode(part);
      if (q.kind == SMTP_REQ_TEST) {
        ++test_count;
      } else if (q.channel >= kChannels) {
        con_printf("alarm mail request for channel %d dropped\n", int(q.channel));
      } else if (q.kind == SMTP_REQ_ALARM_IN) {
        ++in_count[q.channel];
      } else if (q.kind == SMTP_REQ_MOTION) {
        ++md_count[q.channel];
      }
    }
    if (test_count > 0) {
      con_printf("++++ ALARM_CMD_SMTP_TEST +++\n");
      uint32_t failed = SMTP_FAIL_OTHER;
      const bool ok = mail_send(SMTP_REQ_TEST, 8, &failed) != -1;
      con_printf(ok ? "send test email successful\n" : "send test email fail\n");
      // A failure's answer names the step that failed (a u32 body).
      uint8_t why[4];
      put_le32(why, failed);
      // Every one who asked hears the result (the user in its sequence).
      std::deque<Shared::TestAsker> askers;
      {
        std::lock_guard<std::mutex> lk(SH().test_lock);
        askers.swap(SH().test_askers);
      }
      core::Module* m = SH().mod.load();
      for (const Shared::TestAsker& a : askers)
        if (m)
          m->send(a.src, a.seq, ALARM_CMD_SMTP_TEST, a.param, OP_REPLY, a.channel, ok ? 0 : ALARM_ERROR_SMTP_TEST,
                  ok ? nullptr : why, ok ? 0 : uint32_t(sizeof why));
    }
    bool sent = false;
    for (int c = 0; c < kChannels; ++c) {
      int kind = 0, count = 0;
      if (in_count[c] > 0) {
        kind = SMTP_REQ_ALARM_IN;
        count = in_count[c];
      } else if (md_count[c] > 0) {
        kind = SMTP_REQ_MOTION;
        count = md_count[c];
      } else {
        continue;
      }
      con_printf("alarmin_cmd[%d]=%d\n", c, count);
      if (mail_send(kind, c) == -1) con_printf("send email fail\n");
      else sent = true;
    }
    if (closed) {
      con_printf("alarm mail connection closed\n");
      return;
    }
    if (sent) rest(kRestMs);
  }
}

}  // namespace

int mail_thread_start() {
  MailThread& t = MT();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  t.wake_rd.reset(p[0]);
  t.wake_wr.reset(p[1]);
  try {
    t.thread = std::thread(smtp_thr_proc);
  } catch (...) {
    return -1;
  }
  return 0;
}

void mail_thread_stop() {
  MailThread& t = MT();
  t.wake_wr.reset();
  if (t.thread.joinable()) t.thread.join();
  t.wake_rd.reset();
}

}  // namespace kiv::local::alarm
