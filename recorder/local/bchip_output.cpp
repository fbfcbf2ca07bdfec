/*
 * Runs one background thread that watches the video output detector and serves a small local
 * socket, and gives other threads calls to query the output, request a switch and report its end.
 * Detector reports and client messages both end up in Server::run, which handles them one after
 * another, so a wait in one handler delays the others. The two sides share the Detect object: its
 * atomics carry the switch state, its mutexes guard the descriptors, hooks and thread.
 * bchip_detect_run starts the thread, and bchip_detect_stop joins it before it closes what the
 * thread uses.
 */
#include "local/bchip_output.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "core/config_store.h"
#include "core/sysvars.h"
#include "local/bchip_script.h"
#include "local/chip_conn.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"

namespace kiv::local {

namespace {

constexpr const char* kServerPath = "/tmp/output_detect";
constexpr const char* kClientPrefix = "/tmp/osd_switch";
constexpr unsigned long kVtdGetOutput = 0x80046d1e;
constexpr unsigned long kVtdSwitchDone = 0x80046d1f;
constexpr uint32_t kSendUser = 3;
constexpr int kSwitchWaitMs = 4000;
constexpr int kNoSwitchWaitMs = 2000;
constexpr int kConfirmWaitMs = 30;

const char* output_name(int o) { return o == 0 ? "CVBS" : "VGA"; }
const char* script_word(int s) { return s == SCRIPT_OUT_CV ? "cv" : s == SCRIPT_OUT_VGA ? "vga" : "auto"; }

struct Detect {
  std::mutex lock;  // the detector descriptor and the hooks
  board::DevFd vtd;
  bchip_hooks_t hooks;
  std::atomic<bool> switching[2] = {false, false};
  std::atomic<bool> pending{false};
  // Guards the thread handle and both ends of the wake pipe.
  std::mutex thread_lock;
  std::thread thread;
  UniqueFd wake_rd, wake_wr;
  // The client side.
  std::mutex send_lock;
  UniqueFd send_fd;
};

Detect& D() {
  static Detect d;
  return d;
}

// Returns a copy, so a hook runs without the lock held; a hook that called bchip_get_output_type
// under it would deadlock.
bchip_hooks_t hooks() {
  std::lock_guard<std::mutex> lk(D().lock);
  return D().hooks;
}

// Lives on the detection thread's stack and is used by that thread alone, so its members need no
// lock; its connections close when run returns.
class Server {
 public:
  explicit Server(int wake_fd) : wake_fd_(wake_fd) {}
  void run();

 private:
  // Waits `ms` without serving anything (the switch settles); false when
  // the thread is to end.
  bool hold(int ms);
  void registration(ChipConn& c);
  // As with hold, false from the next three means that the thread is to end; bad messages and
  // failed reads return true and the loop goes on.
  bool from_user(int slot);
  bool user_message(const output_detect_msg& m);
  bool from_detector();

  int wake_fd_;
  // Read once when run starts, so a later change of the boot script has no effect on a running
  // thread.
  int script_ = SCRIPT_OUT_VGA;
  UniqueFd listen_;
  ChipPending pending_{kBchipRegisterTimeoutMs};
  std::array<ChipConn, kBchipUserSlots> users_;
};

// Polls only the wake pipe. Its byte is never read, so once written it also ends every later hold
// and the main loop. A poll that is interrupted just recomputes the time left.
bool Server::hold(int ms) {
  pollfd p{wake_fd_, POLLIN, 0};
  const int64_t end = clk::monotonic_ms() + ms;
  for (;;) {
    const int64_t left = end - clk::monotonic_ms();
    if (left <= 0) return true;
    // The added 1 keeps the timeout above zero when the division truncates to 0, which would
    // otherwise make the loop spin.
    const int r = ::poll(&p, 1, int(clk::host_span_us(left * 1000) / 1000) + 1);
    if (r > 0) return false;
  }
}

// The first message names the connection's slot.
void Server::registration(ChipConn& c) {
  if (!c.fill(output_detect_msg::kSize)) {
    con_printf("vtd_gpio user read fail\n");
    c.close();
    return;
  }
  uint8_t b[output_detect_msg::kSize];
  if (!c.take(b, sizeof b)) return;
  const output_detect_msg m = output_detect_msg_decode(b);
  if (m.id >= uint32_t(kBchipUserSlots)) {
    con_printf("error bchip_msg_handle msg_read.usr_id\n");
  } else if (users_[m.id]) {
    con_printf("is used %d\n", int(m.id));
  } else {
    con_printf("bchip_accept_user -------------%d-\n", int(m.id));
    // The close below also runs on this path, so the move must leave c without the descriptor.
    users_[m.id] = std::move(c);
  }
  c.close();
}

bool Server::user_message(const output_detect_msg& m) {
  if (m.id == BCHIP_OSD_MSG_ID) {
    con_printf("is in BCIHP_OSD_MSG_ID\n");
    if (D().switching[1]) {
      con_printf("is switching!!!!!!!!!!\n");
      return true;
    }
    // While a detected switch is pending, from_detector has already changed sys_out_vga, and
    // toggling would undo it: 0 became 1 and must stay 1. Values other than -1 rebuild for the
    // current output without toggling.
    if (m.value == -1) {
      if (D().pending) con_printf("is ko set\n");
      else core::sys_out_vga = core::sys_out_vga ? 0 : 1;
    }
    D().switching[1] = true;
    proto::cfg_output_t o;
    core::cfg_get_output(&o);
    if (auto h = hooks(); h.reinit_osd_dec) h.reinit_osd_dec(uint32_t(core::sys_out_vga.load()), o.resolution);
    con_printf("is to switch -----!!!!!!!!!!\n");
    // The flag stays set after the wait, until bchip_switch_done clears it; further switch
    // requests are dropped until then.
    return hold(kSwitchWaitMs);
  }
  if (m.id == BCHIP_DONE_MSG_ID) {
    std::lock_guard<std::mutex> lk(D().lock);
    if (!D().vtd) con_printf("error the bchip not init \n");
    else if (board::dev_ioctl(D().vtd.get(), kVtdSwitchDone, nullptr, 0) < 0) con_perror("ioctl vtd_gpio switch done");
  }
  return true;
}

bool Server::from_user(int slot) {
  ChipConn& c = users_[size_t(slot)];
  if (!c.fill()) {
    con_printf("vtd_gpio user read fail\n");
    c.close();
    return true;
  }
  uint8_t b[output_detect_msg::kSize];
  // One fill may bring several messages: 24 bytes give two passes.
  while (c && c.take(b, sizeof b))
    if (!user_message(output_detect_msg_decode(b))) return false;
  return true;
}

bool Server::from_detector() {
  uint8_t b[4];
  ssize_t n;
  {
    std::lock_guard<std::mutex> lk(D().lock);
    n = board::dev_read(D().vtd.get(), b, sizeof b);
  }
  if (n != 4) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    con_perror("vtd_gpio read reg info fail");
    return true;
  }
  const int detected = proto::get_le32(b) ? 1 : 0;
  con_printf("\t\t\t\t --detect output is %s\n", output_name(detected));
  if (D().switching[0]) {
    con_printf("is switching =================\n");
    return true;
  }
  // Nothing to change, or the script fixes the output: the report is dropped, and the thread still
  // pauses 2000 ms before it looks at the next one.
  if (detected == core::sys_out_vga || script_ != SCRIPT_OUT_AUTO) {
    con_printf("---------no------%s--\n", script_word(script_));
    return hold(kNoSwitchWaitMs);
  }
  con_printf("old is %d new is %d \n", int(core::sys_out_vga), detected);
  if (!hold(kConfirmWaitMs)) return false;
  // Asks the detector again after 30 ms, so a brief flicker causes no switch: a report of 1
  // followed by an answer of 0 is dropped, as is a failed query (-1).
  if (bchip_get_output_type() != detected) return true;
  D().switching[0] = true;
  core::sys_out_vga = detected;
  proto::cfg_output_t o;
  core::cfg_get_output(&o);
  con_printf("#####OutPara.resolution=  %d\n", int(o.resolution));
  // Set before the hook runs, because a bchip_switch_done that follows the rebuild sends the
  // completion message only if it finds this flag set.
  D().pending = true;
  if (auto h = hooks(); h.reinit_osd_menu) h.reinit_osd_menu();
  return true;
}

void Server::run() {
  con_printf("first read output type \n");
  script_ = bchip_get_script_output_format();
  listen_.reset(net::serv_listen(kServerPath));
  if (!listen_) {
    con_perror("fd_output_detect server listen fail");
    std::lock_guard<std::mutex> lk(D().lock);
    D().vtd.reset();
    con_printf("error the fd_output_detect not init \n");
    return;
  }
  bchip_switch_done(-1);
  int vtd_fd;
  {
    std::lock_guard<std::mutex> lk(D().lock);
    vtd_fd = D().vtd.get();
  }
  // Only reported: the loop then leaves the detector out of the poll set and still serves clients.
  if (vtd_fd < 0) con_printf("error the bchip not init \n");

  for (;;) {
    // Rebuilt on each pass because clients come and go. With the detector open and only slot 1
    // taken, the entries are 0 wake, 1 listener, 2 detector, 3 slot 1, and user_i is {-1, 3, -1}.
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_.get(), POLLIN, 0});
    const int vtd_i = vtd_fd >= 0 ? int(fds.size()) : -1;
    if (vtd_fd >= 0) fds.push_back({vtd_fd, POLLIN, 0});
    int user_i[kBchipUserSlots];
    for (int s = 0; s < kBchipUserSlots; ++s) {
      user_i[s] = users_[size_t(s)] ? int(fds.size()) : -1;
      if (users_[size_t(s)]) fds.push_back({users_[size_t(s)].fd(), POLLIN, 0});
    }
    const int timeout_ms = pending_.watch(fds);
    const int r = board::dev_poll(fds.data(), nfds_t(fds.size()), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      con_perror("vtd_gpio msg select fail");
      // Keeps a lasting poll error from turning into a busy loop.
      if (!hold(100)) return;
      continue;
    }
    if (fds[0].revents) return;
    if (fds[1].revents & POLLIN) {
      con_printf("fd_output_detect \n");
      if (!pending_.accept(listen_.get())) con_perror("fd_output_detect accept");
    }
    // A client registered here still has user_i -1, so its slot is not looked at before the next
    // pass.
    pending_.serve(fds, [this](ChipConn& c) { registration(c); }, "vtd_gpio user read fail");
    for (int s = 0; s < kBchipUserSlots; ++s)
      if (user_i[s] >= 0 && fds[size_t(user_i[s])].revents && users_[size_t(s)] && !from_user(s)) return;
    if (vtd_i >= 0 && (fds[size_t(vtd_i)].revents & POLLIN) && !from_detector()) return;
  }
}

}  // namespace

// The casts carry negative values through unchanged: {-1, 0, 3} becomes ff ff ff ff, 00 00 00 00,
// 03 00 00 00, and decoding gives -1 again.
void output_detect_msg_encode(const output_detect_msg& m, uint8_t out[output_detect_msg::kSize]) {
  proto::put_le32(out + 0, uint32_t(m.value));
  proto::put_le32(out + 4, m.id);
  proto::put_le32(out + 8, m.user);
}

output_detect_msg output_detect_msg_decode(const uint8_t in[output_detect_msg::kSize]) {
  return {int32_t(proto::get_le32(in + 0)), proto::get_le32(in + 4), proto::get_le32(in + 8)};
}

void bchip_set_hooks(bchip_hooks_t h) {
  std::lock_guard<std::mutex> lk(D().lock);
  D().hooks = std::move(h);
}

// Takes the detector lock itself, so callers must not hold it. Any nonzero answer counts as 1.
int bchip_get_output_type() {
  uint8_t b[4];
  {
    std::lock_guard<std::mutex> lk(D().lock);
    if (!D().vtd) {
      con_printf("error the bchip not init \n");
      return -1;
    }
    if (board::dev_ioctl(D().vtd.get(), kVtdGetOutput, b, sizeof b) < 0) {
      con_perror("bchip_get_output_type");
      return -1;
    }
  }
  const int o = proto::get_le32(b) ? 1 : 0;
  con_printf("bchip_get_output_type %s \n", output_name(o));
  return o;
}

int bchip_output_open() {
  {
    std::lock_guard<std::mutex> lk(D().lock);
    // Non-blocking, because from_detector reads with the lock held and a blocking read would stall
    // everyone else who needs it.
    D().vtd.reset(board::dev_open("/dev/vtd_gpio", O_RDWR | O_NONBLOCK));
    if (!D().vtd) con_perror("can't open vtd_gpio for operation\n");
  }
  switch (bchip_get_script_output_format()) {
    case SCRIPT_OUT_VGA: return 1;
    case SCRIPT_OUT_CV: return 0;
    case SCRIPT_OUT_AUTO: {
      const int o = bchip_get_output_type();
      if (o >= 0) return o;
      con_printf("output detection is fail the system output is setted to vga \n");
      return 1;
    }
    default: con_printf("same error-----\n"); return 1;
  }
}

int bchip_detect_run() {
  bchip_output_open();
  Detect& d = D();
  std::lock_guard<std::mutex> lk(d.thread_lock);
  // Stays joinable even after run has returned by itself, so a new thread starts only after
  // bchip_detect_stop.
  if (d.thread.joinable()) return 0;
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) {
    con_perror("creat bchip_detect :");
    return -1;
  }
  d.wake_rd.reset(pfd[0]);
  d.wake_wr.reset(pfd[1]);
  const int wake = d.wake_rd.get();
  d.thread = std::thread([wake] {
    pthread_setname_np(pthread_self(), "bchip_detect");
    Server(wake).run();
  });
  return 0;
}

// Must not be called from the detection thread, for instance in a hook, since it would join
// itself. The pipe closes only after the join, because the thread polls its read end by number.
void bchip_detect_stop() {
  Detect& d = D();
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(d.thread_lock);
    if (d.thread.joinable()) {
      const char b = 1;
      (void)!::write(d.wake_wr.get(), &b, 1);
      t = std::move(d.thread);
    }
  }
  if (t.joinable()) t.join();
  {
    std::lock_guard<std::mutex> lk(d.thread_lock);
    d.wake_rd.reset();
    d.wake_wr.reset();
  }
  std::lock_guard<std::mutex> lk(d.send_lock);
  d.send_fd.reset();
  d.switching[0] = d.switching[1] = false;
  d.pending = false;
  std::lock_guard<std::mutex> lk2(d.lock);
  d.vtd.reset();
}

// The id of the first message also picks the slot: sending id 2 first registers slot 2, and a
// later id 0 uses the same connection as a plain message.
int bchip_send_msg_to(uint32_t id, int32_t value) {
  Detect& d = D();
  std::lock_guard<std::mutex> lk(d.send_lock);
  uint8_t b[output_detect_msg::kSize];
  if (!d.send_fd) {
    const int fd = net::cli_conn(kServerPath, kClientPrefix);
    con_printf("bchip_send_msg_to=%s\n", kClientPrefix);
    if (fd < 0) {
      con_printf("bchip_send_msg_to connect to SERVER_OUTPUT_DETECT fail\n");
      return -1;
    }
    d.send_fd.reset(fd);
    output_detect_msg_encode({0, id, kSendUser}, b);
    if (net::writen(fd, b, sizeof b) != ssize_t(sizeof b)) {
      d.send_fd.reset();
      return -1;
    }
  }
  con_printf("send to server \n");
  output_detect_msg_encode({value, id, kSendUser}, b);
  // Does not wait, since the server may be in a hold of up to 4000 ms and not reading. A partial
  // send counts as failure, because the rest of the stream would no longer line up with 12-byte
  // messages.
  if (::send(d.send_fd.get(), b, sizeof b, MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(sizeof b)) {
    // The server went away or stopped reading: the next message connects
    // again.
    d.send_fd.reset();
    return -1;
  }
  return 1;
}

void bchip_switch_done(int index) {
  Detect& d = D();
  if (index == -1) {
    d.switching[0] = d.switching[1] = false;
  } else if (index == 0 || index == 1) {
    d.switching[index] = false;
  }
  // The exchange lets only one of several concurrent callers send the completion. It goes through
  // the socket, so the detector's ioctl runs on the detection thread.
  if (d.pending.exchange(false)) bchip_send_msg_to(BCHIP_DONE_MSG_ID, 0);
}

// Three separate loads, so a switch in progress can change one flag between them.
bchip_switch_state_t bchip_switch_state() {
  return {D().switching[0].load(), D().switching[1].load(), D().pending.load()};
}

}  // namespace kiv::local
