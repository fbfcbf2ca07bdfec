/*
 * Accepts local clients on a socket, learns each one's kind from its first four bytes and passes
 * mouse, key and panel events on to them. One thread runs the poll loop: an accepted client waits
 * in pending_ until read_id has the whole id, then take_client moves its descriptor into the slot
 * of its kind. The send methods run on other threads and meet that loop at lock_, which guards the
 * slots. stop wakes and joins the thread before it closes the sockets.
 */
#include "local/mksvr.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "board/devices.h"
#include "net/net_src/net_tcp.h"

namespace kiv::local {

using namespace kiv::proto;

namespace {

const char* const kCloseText[] = {"fd_client_mouse close\n", "fd_client_keyboard close\n",
                                  "panel cmd proc close\n"};

// A peer's time-out runs on the host's clock (not the recorder's, which a
// test may speed up).
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MouKbdServer::~MouKbdServer() { stop(); }

int MouKbdServer::start() {
  const int fd = net::serv_listen("/tmp/mksvr");
  if (fd < 0) {
    con_printf("server listen fail\n");
    return -1;
  }
  listen_.reset(fd);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  stop_ = false;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // The listener is closed again so that a failed start leaves nothing listening.
    listen_.reset();
    return -1;
  }
  return 0;
}

void MouKbdServer::stop() {
  stop_ = true;
  // The loop may be in a poll without a time limit, where it would not see stop_; the eventfd
  // write ends that wait.
  if (wake_) {
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lk(lock_);
  for (UniqueFd& c : clients_) c.reset();
  pending_.clear();
  listen_.reset();
}

void MouKbdServer::run() {
  set_thread_name("mou_kbd_svr");
  std::vector<pollfd> p;
  while (!stop_) {
    p.clear();
    // The places in p are fixed: 0 the wake-up, 1 the listener, 2 to 4 the kinds, 5 onward the
    // pending clients. An empty slot goes in as -1, which poll skips, so the places do not shift.
    p.push_back({wake_.get(), POLLIN, 0});
    p.push_back({listen_.get(), POLLIN, 0});
    for (int k = 0; k < kKinds; ++k) p.push_back({clients_[k] ? clients_[k].get() : -1, POLLIN, 0});
    int64_t next = -1;
    for (const Pending& c : pending_) {
      p.push_back({c.fd.get(), POLLIN, 0});
      if (next < 0 || c.deadline_ms < next) next = c.deadline_ms;
    }
    // poll takes a negative wait as no limit, so a deadline already past is raised to 0.
    const int wait_ms = next < 0 ? -1 : int(std::max<int64_t>(0, next - now_ms()));
    const int n = ::poll(p.data(), nfds_t(p.size()), wait_ms);
    if (n < 0) {
      if (errno != EINTR) {
        con_printf("mou_kbd_svr select error\n");
        clk::sleep_ms(10);
      }
      continue;
    }
    if (p[0].revents) break;
    for (int k = 0; k < kKinds; ++k)
      if (p[2 + k].revents) client_readable(k);
    // Pending clients: the first ones in p are those polled, in order.
    const int64_t now = now_ms();
    std::vector<Pending> keep;
    for (size_t i = 0; i < pending_.size(); ++i) {
      Pending& c = pending_[i];
      const size_t at = 2 + kKinds + i;
      const bool ready = at < p.size() && p[at].fd == c.fd.get() && p[at].revents;
      // A client with bytes waiting is read even when its deadline has passed; a silent one stays
      // only until its deadline.
      if (ready ? read_id(c) : now < c.deadline_ms) {
        keep.push_back(std::move(c));
      } else if (!ready) {
        con_printf("read id from client fail\n");
      }
    }
    pending_ = std::move(keep);
    // Accepting comes last because it changes pending_, whose order must match p while the loop
    // above pairs them.
    if (p[1].revents) accept_client();
  }
}

void MouKbdServer::accept_client() {
  con_printf("listen_fd set\n");
  const int fd = net::serv_accept(listen_.get(), nullptr);
  if (fd < 0) {
    // One client that could not be taken; the server goes on.
    if (errno != EAGAIN && errno != EWOULDBLOCK) con_printf("accept client fail\n");
    return;
  }
  // pending_ keeps the order of arrival, so with 16 waiting the one dropped for a newcomer has
  // waited longest.
  if (pending_.size() >= kMaxPending) {
    con_printf("read id from client fail\n");
    pending_.erase(pending_.begin());
  }
  Pending c;
  c.fd.reset(fd);
  // The deadline is set only here, so a client that sends its id byte by byte gains no time.
  c.deadline_ms = now_ms() + kIdWait_ms;
  pending_.push_back(std::move(c));
}

bool MouKbdServer::read_id(Pending& c) {
  // Only the missing bytes are asked for: after 1 byte the next call takes at most 3, and anything
  // sent behind the id stays in the socket for client_readable.
  const ssize_t n = ::recv(c.fd.get(), c.id + c.got, sizeof c.id - c.got, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return true;
  if (n <= 0) {
    con_printf("read id from client fail\n");
    return false;
  }
  c.got += size_t(n);
  if (c.got < sizeof c.id) return true;
  // The descriptor moves on, so the false below makes run drop the emptied entry whether or not
  // the client was taken.
  take_client(std::move(c.fd), get_le32(c.id));
  return false;
}

void MouKbdServer::take_client(UniqueFd fd, uint32_t id) {
  int kind;
  switch (id) {
    case MKSVR_CLIENT_MOUSE: kind = kMouse; break;
    case MKSVR_CLIENT_KEYBOARD: kind = kKeyboard; break;
    case MKSVR_CLIENT_PANEL_CMD: kind = kPanelCmd; break;
    default:
      con_printf("strange msg\n");
      return;
  }
  std::lock_guard<std::mutex> lk(lock_);
  if (kind == kMouse) {
    // The answer goes out under the lock: no event comes before it.
    uint8_t answer[4];
    put_le32(answer, kMksvrAvailButtons);
    if (::send(fd.get(), answer, sizeof answer, MSG_DONTWAIT | MSG_NOSIGNAL) != ssize_t(sizeof answer)) {
      con_printf("send availbuttons info to client mouse fail\n");
      return;
    }
  }
  con_printf(kind == kMouse ? "echo mouse msg\n" : kind == kKeyboard ? "echo kbd msg\n" : "panel cmd proc connected\n");
  // The slot changes only here, after the answer went out; a mouse client that could not be
  // answered leaves the earlier one in place.
  clients_[kind] = std::move(fd);
}

void MouKbdServer::client_readable(int kind) {
  uint8_t scratch[64];
  // No lock is needed to read the slot, because only this thread changes it while it runs; the
  // lock below keeps a sender from using a descriptor that is being closed.
  const ssize_t n = ::recv(clients_[kind].get(), scratch, sizeof scratch, MSG_DONTWAIT);
  if (n > 0) return;  // a client has nothing to say here: read away
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  con_printf("%s", kCloseText[kind]);
  std::lock_guard<std::mutex> lk(lock_);
  clients_[kind].reset();
}

bool MouKbdServer::send_to(int kind, const uint8_t* data, size_t n, const char* error) {
  std::lock_guard<std::mutex> lk(lock_);
  const int fd = clients_[kind].get();
  if (fd < 0) return false;
  const ssize_t w = board::dev_send("/tmp/mksvr", fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (w == ssize_t(n)) return true;
  con_perror(error);
  // A part of an event would put the client's stream out of step, and a
  // broken connection stays broken: the server thread sees the end and
  // forgets the client. A full socket only loses this event.
  if (w >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ::shutdown(fd, SHUT_RDWR);
  return false;
}

bool MouKbdServer::send_mouse(const mksvr_mouse_event_t& e) {
  const auto b = mksvr_encode(e);
  return send_to(kMouse, b.data(), b.size(), "send mouse data error");
}

bool MouKbdServer::send_key(const mksvr_key_event_t& e) {
  const auto b = mksvr_encode(e);
  return send_to(kKeyboard, b.data(), b.size(), "send key error");
}

bool MouKbdServer::send_panel_cmd(uint8_t b0, uint8_t b1) {
  const auto b = mksvr_panel_cmd(b0, b1);
  return send_to(kPanelCmd, b.data(), b.size(), "send panel cmd error");
}

}  // namespace kiv::local
