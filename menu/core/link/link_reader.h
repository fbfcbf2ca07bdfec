// The link reader: whole messages (the 20-byte header and its cbSize body
// bytes) from non-blocking reads of the link, handed on with a body reader.
//
// A read never runs past the message it is in, so one WM_FDINPUT hands on
// at most one message and what else waits stays in the socket (the loop
// comes back for it). A header or body split over several writes is
// completed over several reads. A body of more than 3072 bytes is read away
// and dropped with a console line. End of file or an error on the link
// prints a line and ends the message loop; the program then ends with
// status 2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "protocol/module_msg.h"
#include "winsys/types.h"

namespace kiv::menu {

// The longest body a message of the link carries.
constexpr size_t kLinkBodyMax = 3072;

// The body of the message being handed on. What a handler leaves unread is
// dropped with the message.
class LinkBody {
 public:
  explicit LinkBody(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Up to n bytes from where the last read stopped; the count (fewer at the
  // end of the body).
  size_t read(void* out, size_t n);
  size_t size() const { return bytes_.size(); }
  size_t left() const { return bytes_.size() - at_; }
  std::span<const uint8_t> all() const { return bytes_; }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

class LinkReader {
 public:
  // Reads what has come without waiting, up to the end of the current
  // message. 1 when a whole message is ready (head(), body() until the next
  // read), 0 when more must come, -1 at end of file or on an error (errno
  // kept; 0 for end of file).
  int read(int fd);
  const proto::net_cmd_head_t& head() const { return head_; }
  LinkBody body() const { return LinkBody(std::span<const uint8_t>(body_.data(), size_t(head_.cbSize))); }
  // Forgets a message in progress (a new link).
  void reset();

 private:
  enum class Part { Head, Body, Drop };
  Part part_ = Part::Head;
  uint8_t raw_[proto::kNetCmdHeadSize] = {};
  size_t have_ = 0;  // bytes of the current part
  proto::net_cmd_head_t head_;
  std::vector<uint8_t> body_ = std::vector<uint8_t>(kLinkBodyMax);
};

// What came over the link (the dump's "link").
struct LinkStats {
  uint64_t messages = 0;              // handed on
  uint64_t bytes = 0;                 // read from the link
  uint64_t reads = 0;                 // reads that returned data
  uint64_t dropped = 0;               // messages dropped for an oversize body
  std::map<uint32_t, uint64_t> tags;  // messages handed on, by cmdTag
  struct Recent {
    proto::net_cmd_head_t head;
    uint32_t crc = 0;  // zlib crc32 of the body
  };
  std::vector<Recent> recent;  // the last kRecent, oldest first
  static constexpr size_t kRecent = 32;
};
const LinkStats& link_stats();
// The stats as JSON.
std::string link_stats_json();

// Who takes the link's messages: the main window's dispatch installs its
// own. Until then a stand-in keeps them in the stats and ends the loop on
// REINITIALIZE_OSD (the recorder's answer to an output switch).
using LinkHandler = void (*)(const proto::net_cmd_head_t& head, LinkBody& body);
void link_set_handler(LinkHandler handler);
void link_standin_handler(const proto::net_cmd_head_t& head, LinkBody& body);

// The main window's WM_FDINPUT for the link: reads (link_reader above) and
// hands a whole message to the handler. At end of file or on an error:
// a console line, the link leaves the loop and the loop ends.
void link_input(winsys::HWND hwnd);
// True once the link was lost (the program then ends with status 2).
bool link_lost();
// A new link: the reader and the stats start again (tests).
void link_reset();

}  // namespace kiv::menu
