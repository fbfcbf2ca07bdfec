#include "menu/core/input/mou_kbd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/clock.h"
#include "base/console.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/panel_ptz.h"
#include "winsys/engine.h"

namespace kiv::menu {

using namespace proto;

namespace {

constexpr const char* kServer = "/tmp/mksvr";
constexpr int kRetryMs = 10;

// One client link of the service: its socket, the record being put
// together, and for a mouse link made again the button answer still to
// come before the records.
struct Link {
  const char* prefix;
  uint32_t id;
  size_t record;
  int fd = -1;
  uint8_t buf[16] = {};
  size_t got = 0;
  size_t answer_left = 0;
  uint8_t answer[4] = {};
  size_t answer_got = 0;
};

Link g_mouse{"/tmp/mc", MKSVR_CLIENT_MOUSE, mksvr_mouse_event_t::kSize};
Link g_kbd{"/tmp/kc", MKSVR_CLIENT_KEYBOARD, mksvr_key_event_t::kSize};
int g_buttons = 0;

void close_link(Link& l) {
  if (l.fd > 0) ::close(l.fd);
  l.fd = -1;
  l.got = 0;
  l.answer_left = 0;
  l.answer_got = 0;
}

bool write_id(int fd, uint32_t id) {
  uint8_t b[4];
  put_le32(b, id);
  return net::writen(fd, b, sizeof b) == ssize_t(sizeof b);
}

void set_nonblock(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

void tell_engine(const Link& l) {
  if (&l == &g_mouse)
    winsys::MwSetMouseFd(l.fd);
  else
    winsys::MwSetKeyboardFd(l.fd);
}

// The link ended: closed, and the engine reads the driver again until it
// is made anew.
void lost(Link& l) {
  close_link(l);
  tell_engine(l);
}

// One try to connect again; the link stays lost when the service is not
// there.
void reconnect(Link& l) {
  const int fd = net::cli_conn(kServer, l.prefix);
  if (fd <= 0) {
    if (fd == 0) ::close(fd);
    return;
  }
  if (!write_id(fd, l.id)) {
    con_printf("send id error\n");
    ::close(fd);
    return;
  }
  set_nonblock(fd);
  l.fd = fd;
  l.got = 0;
  l.answer_left = &l == &g_mouse ? sizeof l.answer : 0;
  l.answer_got = 0;
  con_printf(&l == &g_mouse ? "open mouse successful\n" : "open kbd successful\n");
  tell_engine(l);
}

// 1 with a whole record in l.buf, 0 when none is complete yet, -1 at the
// end of the stream or on an error (the link is then lost). Records are put
// together across reads; a read takes no more than the rest of one record.
int read_record(Link& l, bool* failed) {
  *failed = false;
  if (l.fd < 0) {
    reconnect(l);
    return 0;
  }
  for (;;) {
    uint8_t* into = l.answer_left ? l.answer + l.answer_got : l.buf + l.got;
    const size_t want = l.answer_left ? l.answer_left : l.record - l.got;
    const ssize_t n = ::read(l.fd, into, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINVAL)) return 0;
    if (n <= 0) {
      *failed = n < 0;
      const int e = errno;
      lost(l);
      errno = e;
      return -1;
    }
    if (l.answer_left) {
      l.answer_got += size_t(n);
      l.answer_left -= size_t(n);
      if (l.answer_left == 0) g_buttons = int(get_le32(l.answer));
      continue;
    }
    l.got += size_t(n);
    if (l.got < l.record) return 0;
    l.got = 0;
    return 1;
  }
}

int connect_waiting(const Link& l) {
  for (;;) {
    const int fd = net::cli_conn(kServer, l.prefix);
    if (fd > 0) return fd;
    if (fd == 0) ::close(fd);
    clk::sleep_ms(kRetryMs);
  }
}

}  // namespace

// ---- The mouse ---------------------------------------------------------------------

winsys::MouseDevice mousedev = [] {
  winsys::MouseDevice d;
  d.Open = SockMou_Open;
  d.Close = SockMou_Close;
  d.GetButtonInfo = SockMou_GetButtonInfo;
  d.GetDefaultAccel = SockMou_GetDefaultAccel;
  d.Read = SockMou_Read;
  return d;
}();

int SockMou_Open(winsys::MouseDevice*) {
  con_printf("begin open mouse\n");
  close_link(g_mouse);
  const int fd = connect_waiting(g_mouse);
  con_printf("send mouse id\n");
  if (!write_id(fd, MKSVR_CLIENT_MOUSE)) {
    con_printf("send id error\n");
    ::close(fd);
    return -1;
  }
  uint8_t b[4];
  if (net::readn(fd, b, sizeof b) != ssize_t(sizeof b)) {
    con_printf("read button info error\n");
    ::close(fd);
    return -1;
  }
  g_buttons = int(get_le32(b));
  set_nonblock(fd);
  g_mouse.fd = fd;
  con_printf("open mouse successful\n");
  return fd;
}

void SockMou_Close() { close_link(g_mouse); }

int SockMou_GetButtonInfo() { return g_buttons; }

void SockMou_GetDefaultAccel(int* scale, int* threshold) {
  *scale = 3;
  *threshold = 5;
}

int SockMou_Read(int* dx, int* dy, int* dz, int* buttons) {
  bool failed = false;
  const int r = read_record(g_mouse, &failed);
  if (r <= 0) return failed ? -1 : 0;
  const mksvr_mouse_event_t e = mksvr_decode_mouse(g_mouse.buf);
  *dx = e.dx;
  *dy = e.dy;
  *dz = e.dz;
  *buttons = e.buttons;
  return 1;  // relative motion
}

int SockMou_Fd() { return g_mouse.fd; }

// ---- The keyboard ------------------------------------------------------------------

winsys::KbdDevice kbddev = [] {
  winsys::KbdDevice d;
  d.Open = SockKbd_Open;
  d.Close = SockKbd_Close;
  d.GetModifierInfo = SockKbd_GetModifierInfo;
  d.Read = SockKbd_Read;
  return d;
}();

int SockKbd_Open(winsys::KbdDevice*) {
  close_link(g_kbd);
  const int fd = connect_waiting(g_kbd);
  if (!write_id(fd, MKSVR_CLIENT_KEYBOARD)) {
    con_printf("send id error\n");
    ::close(fd);
    return -1;
  }
  set_nonblock(fd);
  g_kbd.fd = fd;
  con_printf("open kbd successful\n");
  return fd;
}

int SockKbd_Close() {
  const int r = g_kbd.fd > 0 ? ::close(g_kbd.fd) : 0;
  g_kbd.fd = -1;
  close_link(g_kbd);
  return r;
}

void SockKbd_GetModifierInfo(int* modifiers, int* current) {
  if (modifiers) *modifiers = 0;
  if (current) *current = 0;
}

int SockKbd_Read(int* key, int* modifiers, int* scancode) {
  bool failed = false;
  const int r = read_record(g_kbd, &failed);
  if (r <= 0) {
    if (failed) con_perror("KEY ERROR");
    return failed ? -1 : 0;
  }
  const mksvr_key_event_t k = mksvr_decode_key(g_kbd.buf);
  *key = k.code << 8 | k.value;
  *modifiers = 0;
  *scancode = 0;
  return k.state;  // 1 pressed, 2 released
}

int SockKbd_Fd() { return g_kbd.fd; }

}  // namespace kiv::menu
