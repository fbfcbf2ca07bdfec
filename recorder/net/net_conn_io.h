// What the network server keeps per connection to read and write commands
// without ever waiting on one client: a reader that reassembles command
// headers and bodies from whatever the socket hands over, and a bounded
// output queue for what a non-blocking socket does not take at once.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "protocol/communi_cmd.h"
#include "protocol/module_msg.h"

namespace kiv::net {

// Reassembles 20-byte command headers and their bodies. A header whose
// command tag is below 0x10000 or whose body is larger than the buffer is
// reported and its body read and thrown away, so the stream keeps step.
class CmdReader {
 public:
  enum class Event {
    Command,     // a whole command: cmd() and size() describe it
    InvalidTag,  // header refused for its tag; its body is skipped
    TooLong,     // header refused for its size; its body is skipped
  };
  // Called for each event; the command bytes (header and body, then a zero
  // byte) stay valid during the call.
  using Sink = std::function<void(Event, const uint8_t* cmd, size_t size)>;

  explicit CmdReader(size_t body_max = proto::kCmdBodyMax);

  // Takes `n` bytes just read from the socket.
  void feed(const uint8_t* data, size_t n, const Sink& sink);
  // Forgets what was collected (a new connection in this entry).
  void reset();
  // True while a command is partly collected (or a body is being skipped).
  bool partial() const { return have_ > 0 || skip_ > 0; }
  // Bytes that end the piece being collected (header, body, or the body
  // being skipped): a reader that takes no more than this never takes
  // bytes that follow the command.
  size_t wanted() const { return skip_ > 0 ? size_t(std::min<uint64_t>(skip_, SIZE_MAX)) : need_ - have_; }

 private:
  size_t body_max_;
  std::vector<uint8_t> buf_;  // header + body + a zero byte
  size_t have_ = 0;           // bytes of the current command collected
  size_t need_ = proto::kNetCmdHeadSize;
  uint64_t skip_ = 0;         // body bytes still to be thrown away
};

// Bytes waiting for a stream socket, at most `limit` of them. A message is
// queued whole or not at all.
class OutQueue {
 public:
  explicit OutQueue(size_t limit) : limit_(limit) {}
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // False (nothing queued) when the message does not fit.
  bool push(const uint8_t* data, size_t n);
  // Writes what the socket takes now. 1 all written, 0 some left, -1 the
  // socket failed (errno kept).
  int flush(int fd);
  void clear();

 private:
  size_t limit_;
  std::deque<std::vector<uint8_t>> chunks_;
  size_t first_off_ = 0;  // bytes of the first chunk already written
  size_t size_ = 0;
};

// Sends a whole message on a non-blocking stream socket: what the socket
// does not take goes into the queue behind whatever already waits there.
// 0 sent or queued; -1 the socket failed; -2 the queue is full (nothing of
// the message was queued; the peer does not read).
int send_or_queue(int fd, OutQueue& q, const uint8_t* data, size_t n);

}  // namespace kiv::net
