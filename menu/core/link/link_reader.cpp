/*
 * Turns the link's byte stream into messages and passes them to a handler. link_input drives this:
 * it has LinkReader::read take bytes from link_fd(), and once a message is whole it copies header
 * and body, records them in the stats and calls the handler. Between calls the reader keeps its
 * place as a current part (header, body or oversize body being discarded) and a byte count, so a
 * message may arrive in pieces. The free functions share one reader, handler, lost flag and set of
 * stats, held in function-local statics.
 */
#include "menu/core/link/link_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <zlib.h>

#include "base/console.h"
#include "menu/core/link/link.h"
#include "protocol/communi_cmd.h"
#include "winsys/engine.h"

namespace kiv::menu {

using proto::net_cmd_head_t;

size_t LinkBody::read(void* out, size_t n) {
  const size_t k = std::min(n, left());
  if (k > 0) std::memcpy(out, bytes_.data() + at_, k);
  at_ += k;
  return k;
}

void LinkReader::reset() {
  part_ = Part::Head;
  have_ = 0;
  head_ = net_cmd_head_t{};
}

namespace {

LinkStats& S() {
  static LinkStats s;
  return s;
}

struct Input {
  LinkReader reader;
  LinkHandler handler = link_standin_handler;
  bool lost = false;
};

Input& I() {
  static Input i;
  return i;
}

// One read without waiting: the count, 0 at end of file, -1 with errno
// (EAGAIN: nothing there now).
ssize_t read_some(int fd, void* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      // Bytes of discarded bodies count here too.
      S().bytes += uint64_t(r);
      ++S().reads;
    }
    return r;
  }
}

}  // namespace

int LinkReader::read(int fd) {
  for (;;) {
    ssize_t r = 0;
    switch (part_) {
      case Part::Head:
        // Asking for no more than the header still lacks keeps the next bytes in the socket for
        // the body read.
        r = read_some(fd, raw_ + have_, sizeof raw_ - have_);
        break;
      case Part::Body:
        // The header step has already bounded cbSize by the buffer's size and returned on 0. The
        // length asked for is therefore never 0, which would make recv return 0 and look like end
        // of file.
        r = read_some(fd, body_.data() + have_, head_.cbSize - have_);
        break;
      case Part::Drop: {
        uint8_t scrap[4096];
        // A body of 5000 bytes goes in reads of at most 4096 and then 904.
        r = read_some(fd, scrap, std::min(sizeof scrap, size_t(head_.cbSize) - have_));
        break;
      }
    }
    if (r == 0) {
      // Lets link_input tell a closed link from a failed read, as recv does not set errno at end
      // of file.
      errno = 0;
      return -1;
    }
    // On 0, part_ and have_ stay as they are, and the next call resumes there.
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    have_ += size_t(r);
    if (part_ == Part::Head) {
      if (have_ < sizeof raw_) continue;
      head_ = proto::net_cmd_head_decode(raw_);
      have_ = 0;
      if (head_.cbSize > kLinkBodyMax) {
        con_printf("link: cmdTag %x with a body of %u bytes, more than %zu: read away and dropped\n", head_.cmdTag,
                   head_.cbSize, kLinkBodyMax);
        part_ = Part::Drop;
        continue;
      }
      if (head_.cbSize == 0) return 1;
      part_ = Part::Body;
      continue;
    }
    if (have_ < head_.cbSize) continue;
    const bool dropped = part_ == Part::Drop;
    // Rewinds before returning, while head_ and body_ stay intact for the caller until the next
    // read.
    part_ = Part::Head;
    have_ = 0;
    if (dropped) {
      ++S().dropped;
      // After a discarded message the same call goes on to the next header.
      continue;
    }
    return 1;
  }
}

const LinkStats& link_stats() { return S(); }

std::string link_stats_json() {
  const LinkStats& s = S();
  char b[256];
  std::snprintf(b, sizeof b, "{\"fd\":%d,\"messages\":%llu,\"bytes\":%llu,\"reads\":%llu,\"dropped\":%llu,\"tags\":{",
                link_fd(), static_cast<unsigned long long>(s.messages), static_cast<unsigned long long>(s.bytes),
                static_cast<unsigned long long>(s.reads), static_cast<unsigned long long>(s.dropped));
  std::string out = b;
  bool first = true;
  for (const auto& [tag, n] : s.tags) {
    // The tag is quoted hex here because JSON keys must be strings; in "recent" it is a decimal
    // number.
    std::snprintf(b, sizeof b, "%s\"0x%x\":%llu", first ? "" : ",", tag, static_cast<unsigned long long>(n));
    out += b;
    first = false;
  }
  out += "},\"recent\":[";
  first = true;
  for (const LinkStats::Recent& m : s.recent) {
    std::snprintf(b, sizeof b, "%s{\"tag\":%u,\"param\":%u,\"op\":%u,\"channel\":%u,\"ret\":%u,\"size\":%u,\"crc\":%u}",
                  first ? "" : ",", m.head.cmdTag, m.head.param, unsigned(m.head.operateType), unsigned(m.head.channel),
                  m.head.cmdReturnCode, m.head.cbSize, m.crc);
    out += b;
    first = false;
  }
  return out + "]}";
}

void link_set_handler(LinkHandler handler) { I().handler = handler ? handler : link_standin_handler; }

void link_standin_handler(const net_cmd_head_t& head, LinkBody&) {
  // The recorder's REINITIALIZE_OSD ends this menu program: the launcher
  // starts the next one, whose link completes the output switch.
  if (head.cmdTag == proto::REINITIALIZE_OSD) winsys::PostQuitMessage(0);
}

void link_input(winsys::HWND hwnd) {
  Input& in = I();
  const int fd = link_fd();
  if (fd < 0 || in.lost) return;
  const int r = in.reader.read(fd);
  if (r < 0) {
    if (errno == 0)
      con_printf("link: the recorder closed the link\n");
    else
      con_perror("link: read");
    // Set first, so a further call returns early instead of reading the dead link again.
    in.lost = true;
    winsys::MwUnregisterFdInput(hwnd, fd);
    winsys::PostQuitMessage(2);
    return;
  }
  if (r == 0) return;
  LinkStats& s = S();
  // The handler gets copies: a handler that runs a loop of its own may read
  // the next message meanwhile.
  const net_cmd_head_t h = in.reader.head();
  const std::span<const uint8_t> raw = in.reader.body().all();
  const std::vector<uint8_t> bytes(raw.begin(), raw.end());
  LinkBody body{std::span<const uint8_t>(bytes)};
  ++s.messages;
  ++s.tags[h.cmdTag];
  LinkStats::Recent m;
  m.head = h;
  // An empty body gives a crc of 0.
  m.crc = uint32_t(::crc32(0L, body.all().data(), uInt(body.size())));
  if (s.recent.size() == LinkStats::kRecent) s.recent.erase(s.recent.begin());
  // Recorded before the handler runs, so messages read by a nested loop are listed after this one.
  s.recent.push_back(m);
  in.handler(h, body);
}

bool link_lost() { return I().lost; }

// The installed handler is kept, and the link's descriptor is not touched.
void link_reset() {
  I().reader.reset();
  I().lost = false;
  S() = LinkStats{};
}

}  // namespace kiv::menu
