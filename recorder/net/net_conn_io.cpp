/*
 * Moves command bytes in and out of connections without blocking. CmdReader::feed collects a
 * header, learns the body length from it and hands the whole command to the sink; send_or_queue
 * writes directly and leaves the remainder in an OutQueue, which flush empties later from the
 * front.
 */
#include "net/net_conn_io.h"

#include <algorithm>
#include <cerrno>
#include <sys/socket.h>

#include "protocol/bytes.h"

namespace kiv::net {

using namespace kiv::proto;

CmdReader::CmdReader(size_t body_max) : body_max_(body_max), buf_(kNetCmdHeadSize + body_max + 1) {}

void CmdReader::reset() {
  have_ = 0;
  need_ = kNetCmdHeadSize;
  skip_ = 0;
}

void CmdReader::feed(const uint8_t* data, size_t n, const Sink& sink) {
  while (n > 0) {
    if (skip_ > 0) {
      const size_t k = size_t(std::min<uint64_t>(skip_, n));
      skip_ -= k;
      data += k;
      n -= k;
      continue;
    }
    const size_t k = std::min(need_ - have_, n);
    std::copy_n(data, k, buf_.data() + have_);
    have_ += k;
    data += k;
    n -= k;
    if (have_ < need_) return;
    if (need_ == kNetCmdHeadSize) {
      const uint32_t tag = get_le32(buf_.data());
      const uint32_t cb = get_le32(buf_.data() + 16);
      if (!cmd_tag_valid(tag) || cb > body_max_) {
        sink(cmd_tag_valid(tag) ? Event::TooLong : Event::InvalidTag, buf_.data(), kNetCmdHeadSize);
        have_ = 0;
        skip_ = cb;
        continue;
      }
      need_ = kNetCmdHeadSize + cb;
      // With cb 12, need_ grows from 20 to 32 and the loop goes on to collect the body; with cb 0
      // the command is already whole and falls through.
      if (have_ < need_) continue;
    }
    buf_[need_] = 0;
    const size_t size = need_;
    // Set back before the call, so partial() is already false inside the sink.
    have_ = 0;
    need_ = kNetCmdHeadSize;
    sink(Event::Command, buf_.data(), size);
  }
}

bool OutQueue::push(const uint8_t* data, size_t n) {
  if (n == 0) return true;
  // The inner min keeps the subtraction from wrapping; with limit 100 and 90 bytes waiting, 11
  // more are refused.
  if (n > limit_ - std::min(limit_, size_)) return false;
  chunks_.emplace_back(data, data + n);
  size_ += n;
  return true;
}

void OutQueue::clear() {
  chunks_.clear();
  first_off_ = 0;
  size_ = 0;
}

int OutQueue::flush(int fd) {
  while (!chunks_.empty()) {
    const std::vector<uint8_t>& c = chunks_.front();
    const ssize_t w = ::send(fd, c.data() + first_off_, c.size() - first_off_, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      return -1;
    }
    first_off_ += size_t(w);
    size_ -= size_t(w);
    if (first_off_ == c.size()) {
      chunks_.pop_front();
      first_off_ = 0;
    }
  }
  return 1;
}

int send_or_queue(int fd, OutQueue& q, const uint8_t* data, size_t n) {
  size_t sent = 0;
  // With bytes still waiting, a direct send would overtake them in the stream, so the whole
  // message goes behind them.
  if (q.empty()) {
    while (sent < n) {
      const ssize_t w = ::send(fd, data + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return -1;
      }
      sent += size_t(w);
    }
  }
  if (sent == n) return 0;
  return q.push(data + sent, n - sent) ? 0 : -2;
}

}  // namespace kiv::net
