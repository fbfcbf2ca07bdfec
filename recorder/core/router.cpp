/*
 * Passes messages between modules over local stream sockets, on a single thread built around poll.
 * Each pass first flushes output queues, then either accepts one connection or reads the ready
 * ones. Reading assembles a header and body in the slot's buffer, and dispatch then either
 * registers the sender or forwards the message by destination id. What cannot be sent at once is
 * queued on the receiving slot and resumed when poll reports room. The slots have no lock: the
 * thread alone touches them while it runs, and start and stop touch them only outside its life.
 */
#include "core/router.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/console.h"
#include "base/thread_name.h"
#include "net/net_src/net_tcp.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "protocol/return_codes.h"

namespace kiv::core {

using namespace kiv::proto;

namespace {

// The result is used as a printf format with one int argument, so each line must hold exactly one
// %d. An id without a line gives null, and the caller then prints nothing.
const char* register_line(uint16_t id) {
  switch (id) {
    case 1: return "MAIN_MANAGE_MODULE register success! fd=%d\n";
    case 2: return "COMMUNI_MANAGE_MODULE register success! fd=%d\n";
    case 3: return "AV_CODEC_TRANS_MODULE register success!fd=%d\n";
    case 4: return "ALARM_MODULE register success! fd=%d\n";
    case 5: return "PTZ Control module register success! fd=%d\n";
    case 6: return "Timer Control module register success! fd=%d\n";
    case 7: return "Log Manage module register success! fd=%d\n";
    case 9: return "Record Manage module register success! fd=%d\n";
    case 10: return "Local Display module register success! fd=%d\n";
    case 12: return "debug module register success! fd=%d\n";
    case 13: return "decode playback module register success! fd=%d\n";
    case 14: return "multi win register success! fd=%d\n";
    case 16: return "slave module register success! fd=%d\n";
    default: return nullptr;
  }
}

// Writes without waiting: the bytes taken (0 when the socket is full), or
// -1 on an error.
ssize_t send_some(int fd, const uint8_t* p, size_t n) {
  for (;;) {
    // Without MSG_NOSIGNAL, writing to a module that has closed its end would raise SIGPIPE and
    // could end the whole process; this way it comes back as an error.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return w;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

}  // namespace

Router::Router() {
  // Sized once here and left alone by free_slot, so read_slot can rely on the full kRouterBuffer
  // bytes in every slot.
  for (auto& s : slots_) s.buf.resize(kRouterBuffer);
}

Router::~Router() { stop(); }

// Call it only while the thread is not running: it clears the slots without a lock, and assigning
// to a joinable std::thread terminates the program.
int Router::start() {
  for (int i = 0; i < kRouterSlots; ++i) free_slot(i);
  int l = net::serv_listen("/tmp/server");
  if (l < 0) {
    con_printf("serv_listen error\n");
    return -1;
  }
  listen_fd_.reset(l);
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return -1;
  wake_rd_.reset(pfd[0]);
  wake_wr_.reset(pfd[1]);
  // Set before the thread exists, because run tests it on entry and would otherwise leave at once.
  run_ = true;
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    con_printf("create thread pthrPrimaryListen error!\n");
    run_ = false;
    return -1;
  }
  return 0;
}

// The exchange makes a repeated call, or one without a successful start, do nothing. The byte in
// the pipe is needed because poll waits without a timeout, and the join must come before the slots
// are freed because the thread uses them.
void Router::stop() {
  if (!run_.exchange(false)) return;
  char b = 1;
  (void)!::write(wake_wr_.get(), &b, 1);
  if (thread_.joinable()) thread_.join();
  for (int i = 0; i < kRouterSlots; ++i) free_slot(i);
  listen_fd_.reset();
}

void Router::free_slot(int i) {
  Slot& s = slots_[i];
  s.fd.reset();
  s.id = 0;
  s.have = 0;
  s.skip = 0;
  s.out.clear();
  s.out_bytes = 0;
  s.out_off = 0;
  s.full = false;
}

// The queue is moved out and the slot freed before anything is returned. Otherwise forward could
// pick this same slot and append to the queue being walked. A first message that was partly
// written is returned whole.
void Router::drop_slot(int i) {
  std::deque<std::vector<uint8_t>> waiting;
  waiting.swap(slots_[i].out);
  free_slot(i);
  for (auto& m : waiting) return_to_sender(m.data(), m.size());
}

void Router::return_to_sender(uint8_t* msg, size_t len) {
  // The source is read before it is overwritten, since it becomes the destination. The result of
  // forward is ignored: a return that cannot be delivered is dropped, so it never bounces back and
  // forth.
  uint16_t src = get_le16(msg + msg_off::srcModule);
  put_le16(msg + msg_off::srcModule, MAIN_MANAGE_MODULE);
  put_le16(msg + msg_off::tagModule, src);
  put_le16(msg + msg_off::operateType, OP_REPLY);
  put_le32(msg + msg_off::cmdReturnCode, MAIN_ERROR_NO_MODULE);
  forward(src, msg, len);
}

// A full socket is not an error and gives true with the rest still queued. out_bytes falls only
// when a whole message is out: after 600 of 1000 bytes, out_off is 600 and out_bytes still counts
// all 1000.
bool Router::flush(int i) {
  Slot& s = slots_[i];
  while (!s.out.empty()) {
    const std::vector<uint8_t>& m = s.out.front();
    ssize_t w = send_some(s.fd.get(), m.data() + s.out_off, m.size() - s.out_off);
    if (w < 0) return false;
    if (w == 0) return true;
    s.full = false;
    s.out_off += size_t(w);
    if (s.out_off == m.size()) {
      s.out_bytes -= m.size();
      s.out_off = 0;
      s.out.pop_front();
    }
  }
  return true;
}

void Router::run() {
  con_printf("kiv-pid : PrimaryModule=%d\n", int(::getpid()));
  set_thread_name("PrimaryModule");
  std::vector<pollfd> fds;
  std::vector<int> slot_of;
  while (run_) {
    fds.clear();
    slot_of.clear();
    fds.push_back({wake_rd_.get(), POLLIN, 0});
    fds.push_back({listen_fd_.get(), POLLIN, 0});
    for (int i = 0; i < kRouterSlots; ++i) {
      if (slots_[i].fd) {
        // POLLOUT is asked for only while something waits. An idle socket is nearly always
        // writable, so poll would otherwise return at once and the loop would spin.
        const short events = short(POLLIN | (slots_[i].out.empty() ? 0 : POLLOUT));
        fds.push_back({slots_[i].fd.get(), events, 0});
        slot_of.push_back(i);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno != EINTR) con_perror("primary select error");
      continue;
    }
    if (fds[0].revents) break;
    // Queued messages go out first: a module that reads again gets its
    // waiting messages before the new ones.
    for (size_t k = 0; k < slot_of.size(); ++k) {
      // Entries 0 and 1 of fds are the wake pipe and the listening socket, so slot_of[k] belongs
      // to fds[k + 2].
      const int i = slot_of[k];
      if (slots_[i].fd && (fds[k + 2].revents & POLLOUT) && !flush(i)) {
        con_printf("Message send error! i=%d, socket=%d\n", i, slots_[i].fd.get());
        drop_slot(i);
      }
    }
    if (fds[1].revents & POLLIN) {
      accept_one();
      continue;  // nothing else is read in that pass
    }
    for (size_t k = 0; k < slot_of.size(); ++k) {
      const int i = slot_of[k];
      // A slot closed (and perhaps taken again) in this pass is read next time.
      if (slots_[i].fd && slots_[i].fd.get() == fds[k + 2].fd && (fds[k + 2].revents & (POLLIN | POLLHUP | POLLERR)))
        read_slot(i);
    }
  }
}

void Router::accept_one() {
  uid_t uid = 0;
  int fd = net::serv_accept(listen_fd_.get(), &uid);
  if (fd < 0) {
    con_printf("serv_accept error: %d", fd);
    con_perror("******** PrimaryModule serv_accept\n");
    return;
  }
  for (int i = 0; i < kRouterSlots; ++i) {
    if (!slots_[i].fd) {
      // The new connection starts with id 0, which forward skips, so it receives nothing until it
      // registers.
      free_slot(i);
      slots_[i].fd.reset(fd);
      con_printf("\nPrimary Module : Distribute Conn Number  = %d, socket = %d\n", i, fd);
      return;
    }
  }
  con_printf("Too many connection\n");
  ::close(fd);
}

// Reads what the slot's peer has sent, without waiting, and routes every
// message that is complete. A refused header's body is skipped so the
// stream keeps step.
void Router::read_slot(int i) {
  Slot& s = slots_[i];
  for (;;) {
    // A refused body is read in pieces of at most 1024 bytes and discarded; 2500 bytes take at
    // least three reads. Only at 0 does the next byte count as the start of a header.
    if (s.skip > 0) {
      uint8_t scratch[1024];
      ssize_t n = ::recv(s.fd.get(), scratch, std::min<size_t>(s.skip, sizeof scratch), MSG_DONTWAIT);
      if (n == 0) return drop_slot(i);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        return drop_slot(i);
      }
      s.skip -= uint32_t(n);
      continue;
    }
    size_t want = kModuleMsgHeadSize;
    // The size was checked when the header became complete, so want stays within the buffer. A
    // message without a body is dispatched in the same pass as its header, so recv is never asked
    // for 0 bytes, whose result would look like a closed connection.
    if (s.have >= kModuleMsgHeadSize) want += get_le32(s.buf.data() + msg_off::cbSize);
    ssize_t n = ::recv(s.fd.get(), s.buf.data() + s.have, want - s.have, MSG_DONTWAIT);
    if (n == 0) return drop_slot(i);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      return drop_slot(i);
    }
    s.have += size_t(n);
    // True once per message, because the first read stops exactly at the end of the header. Both
    // checks therefore run before any body byte is stored.
    if (s.have == kModuleMsgHeadSize) {
      uint32_t tag = get_le32(s.buf.data() + msg_off::cmdTag);
      uint32_t cb = get_le32(s.buf.data() + msg_off::cbSize);
      if (!cmd_tag_valid(tag)) {
        con_printf("$$$$ Get error Msg, cmdTag=%x\n", tag);
        s.have = 0;
        s.skip = cb;
        continue;
      }
      // The subtraction is on the constant side so that a huge cb cannot wrap around in a sum.
      if (cb > kRouterBuffer - kModuleMsgHeadSize) {
        con_printf("recv msg body error, len = %u\n", cb);
        s.have = 0;
        s.skip = cb;
        continue;
      }
    }
    if (s.have >= kModuleMsgHeadSize &&
        s.have == kModuleMsgHeadSize + get_le32(s.buf.data() + msg_off::cbSize)) {
      size_t len = s.have;
      // Cleared first, as the message is complete; dispatch may still rewrite the bytes in the
      // buffer, since nothing is received until it returns.
      s.have = 0;
      dispatch(i, s.buf.data(), len);
      if (!slots_[i].fd) return;
    }
  }
}

void Router::dispatch(int i, uint8_t* msg, size_t len) {
  if (get_le32(msg + msg_off::cmdTag) == MAIN_CMD_REGISTER) {
    do_register(i, msg, len);
    return;
  }
  uint16_t dst = get_le16(msg + msg_off::tagModule);
  if (forward(dst, msg, len)) return;
  // Undeliverable: back to the sender, built in place.
  return_to_sender(msg, len);
}

void Router::do_register(int i, uint8_t* msg, size_t len) {
  uint16_t id = get_le16(msg + msg_off::srcModule);
  // Stored before the reply is sent, because forward finds the receiver by this id.
  slots_[i].id = id;
  put_le16(msg + msg_off::srcModule, MAIN_MANAGE_MODULE);
  put_le16(msg + msg_off::tagModule, id);
  put_le16(msg + msg_off::operateType, OP_REPLY);
  int fd = slots_[i].fd.get();
  forward(id, msg, len);
  if (const char* line = register_line(id)) con_printf(line, fd);
}

// True means sent or queued. Only the first slot with the id is tried, even when it fails. A write
// error does not close the slot here, so callers can go on using it; the thread's own reading or
// flushing does that.
bool Router::forward(uint16_t id, const uint8_t* msg, size_t len) {
  for (int i = 0; i < kRouterSlots; ++i) {
    Slot& s = slots_[i];
    if (!s.fd || s.id == 0 || s.id != id) continue;
    size_t put = 0;
    // Writing directly is allowed only with an empty queue; otherwise this message would overtake
    // older ones or land in the middle of one.
    if (s.out.empty()) {
      ssize_t w = send_some(s.fd.get(), msg, len);
      if (w < 0) {
        con_printf("Message send error! i=%d, socket=%d\n", i, s.fd.get());
        return false;
      }
      put = size_t(w);
      if (put == len) return true;
    }
    // The rest waits in the slot's queue, when there is room: a message
    // begun always goes on (the stream must stay whole).
    if (put == 0 && s.out_bytes + len > kRouterQueueBytes) {
      // The module is slow: it keeps its slot, and this message goes back.
      if (!s.full) {
        s.full = true;
        con_printf("router: slot %d (module %d) is not reading, its queue is full\n", i, int(id));
      }
      return false;
    }
    s.out.emplace_back(msg, msg + len);
    s.out_bytes += len;
    // A partial write implies the queue was empty, so this message is its front. With put at 0,
    // out_off must stay as it is, since it may describe an older message.
    if (put > 0) s.out_off = put;
    return true;
  }
  con_printf("find module fail,tagModule=%x, cmdTag=%x\n", id, get_le32(msg + msg_off::cmdTag));
  return false;
}

int primary_module_create() {
  // Static, so the router and its thread outlive this call.
  static Router router;
  return router.start();
}

}  // namespace kiv::core
