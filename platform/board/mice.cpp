/*
 * Emulates a PS/2 mouse with one socket pair for each open. The caller gets one end, and the other
 * stays in the client map under the caller's descriptor number. Command bytes given to write are
 * parsed against that client's state and answered through the kept end, and move encodes one
 * movement for each client, with or without a wheel byte as that client has negotiated. One mutex
 * guards the map, and the control command reaches the same move call.
 */
#include "board/mice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>

#include "board/control.h"

namespace kiv::board {

namespace {

// PS/2 mouse commands the model answers.
constexpr uint8_t kCmdReset = 0xFF;
constexpr uint8_t kCmdGetId = 0xF2;
constexpr uint8_t kCmdSetRate = 0xF3;
constexpr uint8_t kAck = 0xFA;
constexpr uint8_t kSelfTestOk = 0xAA;
constexpr uint8_t kIdPlain = 0x00;
constexpr uint8_t kIdWheel = 0x03;
// The sample rates that switch a PS/2 mouse to wheel packets.
const std::vector<uint8_t> kWheelRates = {200, 100, 80};
// Largest move one command may ask for (it goes out as several packets).
constexpr int kMoveLimit = 4096;

// Callers hold the mouse lock, so MSG_DONTWAIT keeps a client that does not read from stalling the
// others. MSG_NOSIGNAL turns a closed far end into an error instead of SIGPIPE.
void put(int fd, const std::vector<uint8_t>& bytes) {
  if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

std::vector<uint8_t> ps2_packets(int dx, int dy, int dz, uint8_t buttons, bool wheel) {
  std::vector<uint8_t> out;
  bool first = true;
  // The body runs at least once, so a zero move still yields a packet that carries the buttons and
  // the wheel. A dx of 300 goes out as 127, 127 and 46.
  do {
    // The lower limit is -127, not -128, because dy is negated below and 128 would not fit a
    // signed byte.
    const int sx = std::clamp(dx, -127, 127);
    const int sy = std::clamp(dy, -127, 127);
    dx -= sx;
    dy -= sy;
    const int up = -sy;  // PS/2 counts y upwards
    // The sign bits describe this packet's piece, not the whole move. A dy of 5 becomes up = -5,
    // which sets 0x20 and sends 0xFB. The mask keeps stray button bits out of the sign bits.
    out.push_back(uint8_t(0x08 | (buttons & (kPs2ButtonLeft | kPs2ButtonRight)) | (sx < 0 ? 0x10 : 0) |
                          (up < 0 ? 0x20 : 0)));
    out.push_back(uint8_t(sx));
    out.push_back(uint8_t(up));
    if (wheel) out.push_back(uint8_t(first ? std::clamp(dz, -8, 7) : 0));
    first = false;
  } while (dx != 0 || dy != 0);
  return out;
}

int Mice::open(int flags) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  // Only the caller's end needs the flag, since put passes MSG_DONTWAIT on every send.
  if (flags & O_NONBLOCK) ::fcntl(sv[0], F_SETFL, ::fcntl(sv[0], F_GETFL) | O_NONBLOCK);
  std::lock_guard<std::mutex> lk(lock_);
  Client& c = clients_[sv[0]];
  // Descriptor numbers are reused, so an entry still held under this number is replaced and the
  // new client starts with 3-byte packets.
  c = Client{};
  c.peer.reset(sv[1]);
  return sv[0];
}

void Mice::close(int fd) {
  std::lock_guard<std::mutex> lk(lock_);
  clients_.erase(fd);
}

ssize_t Mice::write(int fd, const void* buf, size_t n) {
  std::lock_guard<std::mutex> lk(lock_);
  auto it = clients_.find(fd);
  if (it == clients_.end()) {
    errno = EBADF;
    return -1;
  }
  Client& c = it->second;
  // Like the kernel's multiplexer, a write is answered for its last byte.
  std::vector<uint8_t> answer;
  const auto* p = static_cast<const uint8_t*>(buf);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t b = p[i];
    // Assigning here drops the answer to the byte before. Writing F3 C8 F3 64 F3 50 F2 at once
    // leaves just FA 03.
    answer = {kAck};
    // The byte after "set sample rate" is its value, even if it equals a command code. The flag is
    // kept in the client, so the value may come in a later write.
    if (c.expect_rate) {
      c.expect_rate = false;
      c.rates.push_back(b);
      // Keeps a sliding window of the last three rates: 60, 200, 100, 80 drops the 60 and then
      // matches.
      if (c.rates.size() > kWheelRates.size()) c.rates.erase(c.rates.begin());
      if (c.rates == kWheelRates) c.wheel = true;
      continue;
    }
    switch (b) {
      case kCmdSetRate:
        c.expect_rate = true;
        break;
      case kCmdGetId:
        answer.push_back(c.wheel ? kIdWheel : kIdPlain);
        break;
      // Reset returns the client to 3-byte packets and forgets a half-finished rate sequence; the
      // answer is FA AA 00.
      case kCmdReset:
        c.wheel = false;
        c.rates.clear();
        answer.push_back(kSelfTestOk);
        answer.push_back(kIdPlain);
        break;
      default:
        break;
    }
  }
  put(c.peer.get(), answer);
  return ssize_t(n);
}

void Mice::reset() {
  std::lock_guard<std::mutex> lk(lock_);
  clients_.clear();
}

int Mice::move(int dx, int dy, int dz, uint8_t buttons) {
  std::lock_guard<std::mutex> lk(lock_);
  for (auto& [fd, c] : clients_) put(c.peer.get(), ps2_packets(dx, dy, dz, buttons, c.wheel));
  return int(clients_.size());
}

int Mice::clients() {
  std::lock_guard<std::mutex> lk(lock_);
  return int(clients_.size());
}

std::shared_ptr<Mice> mice_add_device() {
  auto m = std::make_shared<Mice>();
  add_device("/dev/mice", m);
  ctl_register("mouse", "<DX> <DY> [DZ] [left|right|none] - move the USB mouse (DY down, DZ -8..7)",
               [w = std::weak_ptr<Mice>(m)](const CtlArgs& a) {
                 // The command holds the mouse weakly, so its registration does not keep the
                 // device alive.
                 auto m = w.lock();
                 if (!m) return ctl_error("no mouse");
                 const std::string usage = "usage: mouse DX DY [DZ] [left|right|none]";
                 long dx = 0, dy = 0, dz = 0;
                 uint8_t buttons = 0;
                 if (a.size() < 3 || !ctl_number(a[1], -kMoveLimit, kMoveLimit, dx) ||
                     !ctl_number(a[2], -kMoveLimit, kMoveLimit, dy))
                   return ctl_error(usage);
                 size_t i = 3;
                 // DZ is optional: a word that is no number in range leaves i where it is and is
                 // tried as a button next, as in "mouse 5 5 left".
                 if (i < a.size() && ctl_number(a[i], -8, 7, dz)) ++i;
                 if (i < a.size()) {
                   if (a[i] == "left") buttons = kPs2ButtonLeft;
                   else if (a[i] == "right") buttons = kPs2ButtonRight;
                   else if (a[i] != "none") return ctl_error(usage);
                   ++i;
                 }
                 if (i != a.size()) return ctl_error(usage);
                 char text[32];
                 std::snprintf(text, sizeof text, "clients=%d", m->move(int(dx), int(dy), int(dz), buttons));
                 return ctl_ok(text);
               });
  return m;
}

}  // namespace kiv::board
