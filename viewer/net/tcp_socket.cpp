/*
 * Connects a stream socket, then waits, receives and sends on it without blocking. Connect checks
 * the host and port, turns the host into an IPv4 address, makes a descriptor if none is open, and
 * switches it to non-blocking mode only once connected. After that the owner calls Select, looks
 * at the readable and writable flags it sets, and calls RecvData or SendData, whose kWouldBlock
 * result means wait again and not failure. A stop shows up in Select as an error result.
 */
#include "net/tcp_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "util/logger.h"

namespace kiv::viewer {

namespace {

void Trace(int level, const std::string& text) { Logger::Instance().Log(level, text.c_str()); }

}  // namespace

CSocketBase::CSocketBase(const char* host, int port, int type) : port_(port), type_(type) {
  size_t n = host != nullptr ? std::strlen(host) : 0;
  // The NUL needs a place too: 39 characters fill indexes 0 to 38 and the NUL takes 39. With 40
  // the stored host stays empty.
  if (n >= size_t(kHostFieldSize)) {
    host_fits_ = false;  // never cut: a cut name would reach another host
    n = 0;
  }
  if (n > 0) std::memcpy(host_, host, n);
  host_[n] = '\0';
}

CSocketBase::~CSocketBase() { Close(); }

int CSocketBase::Create() {
  if (type_ != kTypeStream) return 0;
  return socket_.Create() == 0 ? 1 : 0;
}

void CSocketBase::Close() {
  socket_.Close();
  connected_ = false;
}

CTCPSocket::CTCPSocket(const char* host, int port, int type) : CSocketBase(host, port, type) {}

int CTCPSocket::Connect(int timeout_ms) {
  std::string where = std::string(host_) + " Port : " + std::to_string(port_);
  if (!host_fits_ || host_[0] == '\0' || port_ < 1 || port_ > 65535) {
    Trace(1, " CTCPSocket Connect To Server bad server or port " + where);
    return 0;
  }
  uint32_t addr = 0;
  if (host_[0] >= '0' && host_[0] <= '9') {
    addr = inet_addr(host_);
    if (addr == INADDR_NONE) {
      Trace(1, " CTCPSocket Connect To Server bad address " + where);
      return 0;
    }
  } else if (!mobile::ResolveIPv4(host_, &addr)) {
    Trace(1, " CTCPSocket Connect To Server lookup failed " + where);
    return 0;
  }
  if (!socket_.IsOpen() && Create() == 0) return 0;
  Trace(0, " CTCPSocket Try To Connect To Server " + where);
  if (socket_.Connect(addr, uint16_t(port_), timeout_ms) != 0) {
    Trace(1, " CTCPSocket Connect To Server connect return SOCKET_ERROR " + where +
                 " ErrCode :" + std::to_string(socket_.LastError()));
    return 0;
  }
  int fd = socket_.fd();
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return 0;
  connected_ = true;
  Trace(0, " CTCPSocket Connect To Server " + where + " Suc ");
  return 1;
}

int CTCPSocket::Select(bool want_write, int seconds, int wake_fd) {
  readable_ = writable_ = false;
  if (!socket_.IsOpen() || socket_.Stopped()) return -1;
  pollfd p[2] = {{socket_.fd(), short(POLLIN | (want_write ? POLLOUT : 0)), 0}, {wake_fd, POLLIN, 0}};
  nfds_t n = wake_fd >= 0 ? 2 : 1;
  int r;
  do {
    r = ::poll(p, n, seconds > 0 ? seconds * 1000 : -1);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  // A stop shuts the socket down, which wakes poll like ordinary readiness, so the stop is checked
  // again before the events are interpreted.
  if (socket_.Stopped()) return -1;
  if (n == 2 && p[1].revents != 0) {
    uint64_t count;
    // Reading the 8-byte counter resets the eventfd; left unread, it would make the next poll
    // return at once.
    ssize_t got = ::read(wake_fd, &count, sizeof count);
    (void)got;
  }
  // A hang-up or error counts as readable, so that the caller's next RecvData collects the end of
  // stream or the error code.
  readable_ = (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  writable_ = (p[0].revents & (POLLOUT | POLLERR)) != 0;
  return readable_ || writable_ ? 1 : 0;
}

long CTCPSocket::RecvData(void* buffer, int size) {
  long r = socket_.Recv(buffer, size_t(size));
  if (r < 0) {
    int e = socket_.LastError();
    if (e == EAGAIN || e == EWOULDBLOCK) return kWouldBlock;
    Trace(1, "CTCPSocket::RecvData socket error, code = " + std::to_string(e));
  } else if (r == 0) {
    Trace(1, "recv : server close socket");
  }
  return r;
}

long CTCPSocket::SendData(const void* buffer, int size) {
  long r = socket_.Send(buffer, size_t(size));
  if (r < 0) {
    int e = socket_.LastError();
    if (e == EAGAIN || e == EWOULDBLOCK) return kWouldBlock;
    Logger::Instance().Printf("send: socket error, code= %d ", e);
  } else if (r == 0) {
    Logger::Instance().Printf("send: server close socket.");
  }
  return r;
}

}  // namespace kiv::viewer
