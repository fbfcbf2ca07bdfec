// One client of the chips' small servers ("/tmp/front_chip",
// "/tmp/output_detect"): its socket, never blocking, with the bytes that
// came in and do not yet make a whole record, and the bytes still to go
// out. A client that sends half a record and goes quiet, stops reading or
// floods keeps only itself waiting: the server thread never blocks on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <poll.h>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace kiv::local {

class ChipConn {
 public:
  ChipConn() = default;
  // Takes a connected socket and makes it non-blocking.
  explicit ChipConn(int fd);

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return bool(fd_); }
  void close();

  // Reads once from the socket (never blocking), keeping at most
  // `max_pending` bytes; the caller takes whole records after each call and
  // the server's wait reports the rest. false when the peer closed, failed,
  // or `max_pending` bytes came that make no whole record.
  bool fill(size_t max_pending = 4096);
  // Takes one whole record of n bytes from what came in; false when fewer
  // are there.
  bool take(void* rec, size_t n);
  size_t pending_in() const { return in_.size(); }

  // Queues bytes to go out; false (nothing queued) when the queue would
  // pass `max_queued` bytes: the peer has stopped reading.
  bool queue(const void* data, size_t n, size_t max_queued = 16384);
  // Sends what the socket takes now; false on an error.
  bool flush();
  bool want_write() const { return !out_.empty(); }

  // A time limit (monotonic ms) for a client whose first record is due.
  int64_t deadline_ms = 0;

 private:
  UniqueFd fd_;
  std::string in_, out_;
};

// Accepts one client on a listening socket of the module helpers
// (serv_accept) and makes it non-blocking; -1 on failure.
int chip_accept(int listen_fd);

// Clients accepted whose registration (their first record) is due, each
// within a time limit.
class ChipPending {
 public:
  explicit ChipPending(int timeout_ms) : timeout_ms_(timeout_ms) {}
  // Accepts one client; false on failure (the caller prints it).
  bool accept(int listen_fd);
  // Adds the clients to a poll set; the poll's time-out in host ms until the
  // first limit (-1: none).
  int watch(std::vector<pollfd>& fds);
  // After the poll: `registration` for each client with something to read
  // (it keeps the connection by moving it away, or closes it); a client
  // past its limit is closed with the line `overdue`. Closed ones are
  // forgotten.
  void serve(const std::vector<pollfd>& fds, const std::function<void(ChipConn&)>& registration,
             const char* overdue);

 private:
  int timeout_ms_;
  size_t first_ = 0;    // index of the first client's entry in the poll set
  size_t watched_ = 0;  // clients in the poll set
  std::vector<ChipConn> conns_;
};

}  // namespace kiv::local
