#include "media/dvd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "core/sys_utils.h"
#include "core/tools_client.h"

namespace kiv::media {

namespace {

// A scan refreshes the device nodes when it finds other drives than the
// last refresh did, else at most this often: a client that asks for the
// backup devices again and again starts no tool each time.
constexpr int64_t kNodesKeptMs = 3000;

struct Dvd {
  std::mutex lock;  // the drive table and the last refresh of the nodes
  dvd_drive_t drive[kDvdMaxDrives];
  int count = 0;
  int64_t nodes_ms = -1;  // when the nodes were last refreshed; -1 never
  std::string nodes_for;  // the drives they were refreshed for
  std::atomic<dvd_progress_fn> cb{nullptr};
  UniqueFd ctrl_wr;  // the control fifo's writing end
  std::mutex ctrl_lock;
  std::thread out_thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> out_done{true};
};

Dvd& D() {
  static Dvd* d = new Dvd;  // never destroyed: the output thread may outlive main
  return *d;
}

// The control fifo's writing end, opened once the output thread has its
// reading end open (before that, an open for writing finds no reader). The
// descriptor, or -1.
int open_ctrl_writer() {
  const int fd = ::open(root_path(kDvdCtrlFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// One 4-byte message on the control fifo: it switches forwarding on or off.
// An output thread that opened its end only after the start's wait is
// reached now.
void ctrl_send() {
  Dvd& d = D();
  std::lock_guard<std::mutex> lk(d.ctrl_lock);
  if (!d.ctrl_wr) d.ctrl_wr.reset(open_ctrl_writer());
  const uint8_t msg[4] = {1, 0, 0, 0};
  if (!d.ctrl_wr || ::write(d.ctrl_wr.get(), msg, sizeof msg) != ssize_t(sizeof msg))
    con_printf("write recorder cmd\n");
}

// Waits for the control fifo to become readable, or `ms` on the test clock.
// 1 readable, 0 time passed, -1 failure.
int wait_ctrl(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  const int host_ms = int(std::max<int64_t>(1, clk::host_span_us(int64_t(ms) * 1000) / 1000));
  const int r = ::poll(&p, 1, host_ms);
  if (r < 0) return errno == EINTR ? 0 : -1;
  return r > 0 ? 1 : 0;
}

void mkisofs_output() {
  set_thread_name("mkisofs_output");
  Dvd& d = D();
  struct Done {
    ~Done() { D().out_done = true; }
  } done;
  while (!d.stop) {
    UniqueFd ctrl(::open(root_path(kDvdCtrlFifo).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ctrl) {
      con_perror("open MKISO_CTRL_FIFO");
      return;
    }
    if (d.stop) return;
    UniqueFd out;  // the burn output while forwarding
    for (;;) {
      const int w = wait_ctrl(ctrl.get(), kDvdOutPollMs);
      if (w < 0) {
        con_perror("read ctrl cmd");
        break;
      }
      if (w == 0) {
        if (!out) continue;
        char buf[1025];
        const ssize_t n = ::read(out.get(), buf, 1024);
        if (n < 0) {
          con_perror("read mkisofs out msg");
          continue;
        }
        const int pct = dvd_progress_parse(buf, size_t(n));
        const dvd_progress_fn cb = d.cb.load();
        if (pct >= 0 && cb) cb(pct);
        continue;
      }
      uint8_t msg[4];
      if (::read(ctrl.get(), msg, sizeof msg) != ssize_t(sizeof msg)) {
        if (!d.stop) con_printf("read ctrl cmd\n");
        break;
      }
      if (out) {
        out.reset();
        continue;
      }
      // Truncated here, so that nothing of an earlier burn is taken for this one.
      out.reset(::open(root_path(kDvdOutMsg).c_str(), O_RDONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!out) con_perror("create out msg file fail");
    }
  }
}

// The burn's fifos are the recorder's and its tools' alone: nobody else
// may write the image or the output thread's switch.
int make_fifo(const char* target) {
  const std::string path = root_path(target);
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0600) != 0) return -1;
  ::chmod(path.c_str(), 0600);
  return 0;
}

}  // namespace

int dvd_progress_parse(const char* text, size_t len) {
  if (!text) return -1;
  for (size_t end = len; end >= 2; --end) {
    const size_t p = end - 2;  // where "%)" would start
    if (text[p] != '%' || text[p + 1] != ')') continue;
    size_t q = p;
    for (size_t k = 1; k <= 3 && k <= p; ++k)
      if (text[p - k] == '.') {
        q = p - k;
        break;
      }
    size_t s = q;
    while (s > 0 && text[s - 1] >= '0' && text[s - 1] <= '9' && q - s < 9) --s;
    if (s == q) continue;
    int v = 0;
    for (size_t i = s; i < q; ++i) v = v * 10 + (text[i] - '0');
    return v;
  }
  return -1;
}

int dvd_drive_scan() {
  Dvd& d = D();
  int n = 0;
  dvd_drive_t found[kDvdMaxDrives];
  for (int i = 0; i < kDvdMaxDrives; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "sr%d", i);
    struct stat st;
    if (::stat(root_path(std::string("/sys/block/") + name).c_str(), &st) != 0) continue;
    dvd_drive_t& dr = found[n++];
    std::snprintf(dr.dev_path, sizeof dr.dev_path, "/dev/%s", name);
    core::blk_get_model(name, dr.vendor, dr.model);
    dr.host = core::blk_get_scsi_host(name);
    dr.on_usb = dr.host >= 2 ? 1 : 0;
  }
  std::string names;
  for (int i = 0; i < n; ++i) names.append(found[i].dev_path).push_back('\n');
  bool refresh = false;
  {
    std::lock_guard<std::mutex> lk(d.lock);
    for (int i = 0; i < kDvdMaxDrives; ++i) d.drive[i] = found[i];
    d.count = n;
    const int64_t now = clk::monotonic_ms();
    if (d.nodes_ms < 0 || now - d.nodes_ms >= kNodesKeptMs || names != d.nodes_for) {
      refresh = true;
      d.nodes_ms = now;
      d.nodes_for = names;
    }
  }
  if (refresh) core::sh_mdev();
  return n;
}

int dvd_drive_get(int n, dvd_drive_t* out) {
  Dvd& d = D();
  std::lock_guard<std::mutex> lk(d.lock);
  if (!out || n < 0 || n >= d.count) return -1;
  *out = d.drive[n];
  return 0;
}

int dvd_format(const char* device) {
  char cmd[128];
  std::snprintf(cmd, sizeof cmd, "dvd+rw-format -force %s", device);
  return core::tools_exec(cmd, kDvdToolTimeoutMs, nullptr, 0, nullptr);
}

int dvd_burn_start(const dvd_drive_t& drive, int value, dvd_progress_fn cb) {
  Dvd& d = D();
  d.cb = cb;
  dvd_format(drive.dev_path);
  std::thread image([value] {
    set_thread_name("dvd_image");
    clk::sleep_ms(2000);
    char cmd[128];
    std::snprintf(cmd, sizeof cmd, "llburn %d %s %s", value, kDvdBurnList, kDvdIsoFifo);
    core::tools_exec(cmd, kDvdToolTimeoutMs, nullptr, 0, nullptr);
  });
  ctrl_send();
  char cmd[256];
  std::snprintf(cmd, sizeof cmd, "growisofs -use-the-force-luke=tty -Z %s=%s > %s", drive.dev_path, kDvdIsoFifo,
                kDvdOutMsg);
  const int r = core::tools_exec(cmd, kDvdToolTimeoutMs, nullptr, 0, nullptr);
  ctrl_send();
  image.join();
  con_printf("dvd recorder status = %x\n", r);
  return r;
}

int dvd_ctrl_init() {
  Dvd& d = D();
  if (make_fifo(kDvdCtrlFifo) != 0 || make_fifo(kDvdIsoFifo) != 0) con_perror("mkfifo");
  d.stop = false;
  d.out_done = false;
  try {
    d.out_thread = std::thread(mkisofs_output);
  } catch (const std::system_error& e) {
    con_printf("ERROR; return code from pthread_create(mkisofs_output) is:%d\n", e.code().value());
    return -1;
  }
  // The output thread opens the reading end as soon as it runs; a busy
  // machine may start it late. Waited for on real time (the board's clock
  // may run faster than the thread starts), as long as a thread may take
  // to start.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDvdCtrlOpenWaitMs);
  for (;;) {
    const int fd = open_ctrl_writer();
    if (fd >= 0) {
      std::lock_guard<std::mutex> lk(d.ctrl_lock);
      d.ctrl_wr.reset(fd);
      return 0;
    }
    if (d.out_done || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  con_printf("create ctrl fifo fail\n");
  return -2;
}

void dvd_ctrl_shutdown() {
  Dvd& d = D();
  d.stop = true;
  {
    std::lock_guard<std::mutex> lk(d.ctrl_lock);
    d.ctrl_wr.reset();
  }
  // A reader still waiting in open is freed by a writer that comes and goes.
  for (int i = 0; i < 200 && !d.out_done; ++i) {
    const int fd = ::open(root_path(kDvdCtrlFifo).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (d.out_thread.joinable()) d.out_thread.join();
  d.cb = nullptr;
  std::lock_guard<std::mutex> lk(d.lock);
  d.count = 0;
}

}  // namespace kiv::media
