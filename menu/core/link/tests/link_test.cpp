// The link: sendn and the request convention over a socket pair, and the
// link reader putting whole messages together from pieces.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/unique_fd.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::menu;
using Bytes = std::vector<uint8_t>;

namespace {

struct Pair {
  UniqueFd menu, peer;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    menu.reset(sv[0]);
    peer.reset(sv[1]);
  }
};

Bytes read_exact(int fd, size_t n) {
  Bytes b(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, b.data() + got, n - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  b.resize(got);
  return b;
}

Bytes head(uint32_t tag, uint32_t param, uint16_t op, uint16_t ch, uint32_t ret, uint32_t cb) {
  Bytes b(20);
  proto::put_le32(&b[0], tag);
  proto::put_le32(&b[4], param);
  proto::put_le16(&b[8], op);
  proto::put_le16(&b[10], ch);
  proto::put_le32(&b[12], ret);
  proto::put_le32(&b[16], cb);
  return b;
}

void put_all(int fd, const Bytes& b) { ASSERT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size())); }

}  // namespace

TEST(MenuLink, RequestsFollowTheConvention) {
  Pair p;
  link_adopt(p.menu.release());
  // Without a body: one header; the operation takes the low byte only and
  // the channel is written low byte first.
  ASSERT_EQ(req_send(0x20021, 4, 0), 0);
  EXPECT_EQ(read_exact(p.peer.get(), 20), head(0x20021, 0, 4, 0, 0, 0));
  ASSERT_EQ(req_send(0xd0020, 0x8008, 0x0302, nullptr, 0, 7), 0);
  EXPECT_EQ(read_exact(p.peer.get(), 20), head(0xd0020, 7, 8, 0x0302, 0, 0));
  EXPECT_EQ(req_head.cmdTag, 0xd0020u);
  // With a body: header and body as one message.
  const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
  ASSERT_EQ(req_send(0x10034, 2, 0, body.data(), body.size()), 0);
  Bytes want = head(0x10034, 0, 2, 0, 0, 24);
  want.insert(want.end(), body.begin(), body.end());
  EXPECT_EQ(read_exact(p.peer.get(), 44), want);
  link_close();
}

TEST(MenuLink, GatherWritesGoOnAfterShortWrites) {
  Pair p;
  int small = 4096;
  ::setsockopt(p.menu.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const Bytes body(3072, 0x5a);
  // More than the socket holds: the write goes out in pieces while the
  // peer reads.
  Bytes got;
  std::thread reader([&] { got = read_exact(p.peer.get(), 20 * 8 + 3072 * 8); });
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(req_writev(p.menu.get(), req_make(0x1001b, 2, uint16_t(i), 3072), body.data(), body.size()),
              ssize_t(20 + 3072));
  reader.join();
  ASSERT_EQ(got.size(), size_t(20 * 8 + 3072 * 8));
  for (int i = 0; i < 8; ++i) {
    const uint8_t* m = got.data() + i * (20 + 3072);
    EXPECT_EQ(Bytes(m, m + 20), head(0x1001b, 0, 2, uint16_t(i), 0, 3072));
    EXPECT_EQ(Bytes(m + 20, m + 20 + 3072), body);
  }
}

TEST(MenuLink, SendnReportsAClosedPeer) {
  Pair p;
  p.peer.reset();
  ConsoleCapture cap;
  const uint8_t b[20] = {};
  EXPECT_EQ(sendn(p.menu.get(), b, sizeof b), -1);
  EXPECT_TRUE(cap.contains("sendn error\n"));
}

// Messages written in pieces come out whole and in order; an oversize body
// is read away without losing the step.
TEST(MenuLinkReader, PiecesMakeWholeMessages) {
  Pair p;
  LinkReader r;
  ConsoleCapture cap;
  Bytes stream;
  auto add = [&](uint32_t tag, uint32_t cb, uint8_t fill) {
    Bytes h = head(tag, 0, 4, 1, 0, cb);
    stream.insert(stream.end(), h.begin(), h.end());
    stream.insert(stream.end(), cb, fill);
  };
  add(0x10010, 0, 0);
  add(0x3000b, 36, 0x11);
  add(0x1001c, 3000, 0x22);
  add(0x77777, 5000, 0x33);  // too long: read away
  add(0x10019, 8, 0x44);
  struct Want {
    uint32_t tag;
    uint32_t cb;
    uint8_t fill;
  };
  const Want want[] = {{0x10010, 0, 0}, {0x3000b, 36, 0x11}, {0x1001c, 3000, 0x22}, {0x10019, 8, 0x44}};
  // Pieces of 1, 7, 25 ... bytes: headers and bodies split everywhere.
  size_t at = 0, k = 0, step = 1;
  std::vector<Want> got;
  while (k < std::size(want)) {
    const int rc = r.read(p.menu.get());
    ASSERT_NE(rc, -1);
    if (rc == 1) {
      const auto& h = r.head();
      LinkBody b = r.body();
      Bytes bytes(b.size());
      EXPECT_EQ(b.read(bytes.data(), bytes.size()), bytes.size());
      EXPECT_EQ(b.left(), 0u);
      for (uint8_t v : bytes) ASSERT_EQ(v, want[k].fill);
      got.push_back({h.cmdTag, h.cbSize, bytes.empty() ? uint8_t(0) : bytes[0]});
      ++k;
      continue;
    }
    ASSERT_LT(at, stream.size()) << "the stream ended after " << k << " messages";
    const size_t n = std::min(step, stream.size() - at);
    put_all(p.peer.get(), Bytes(stream.begin() + long(at), stream.begin() + long(at + n)));
    at += n;
    step = step * 3 + 4;
  }
  EXPECT_EQ(at, stream.size());
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(got[i].tag, want[i].tag);
    EXPECT_EQ(got[i].cb, want[i].cb);
  }
  EXPECT_TRUE(cap.contains("link: cmdTag 77777 with a body of 5000 bytes, more than 3072: read away and dropped\n"));
  // End of file: -1 with errno 0.
  p.peer.reset();
  EXPECT_EQ(r.read(p.menu.get()), -1);
  EXPECT_EQ(errno, 0);
}

TEST(MenuLinkReader, ABodyReaderStopsAtItsEnd) {
  const Bytes b = {1, 2, 3, 4, 5};
  LinkBody body{std::span<const uint8_t>(b)};
  uint8_t out[8] = {};
  EXPECT_EQ(body.read(out, 2), 2u);
  EXPECT_EQ(body.left(), 3u);
  EXPECT_EQ(body.read(out, 8), 3u);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(body.read(out, 8), 0u);
}
