// The pieces of the network server that stand alone: reassembling commands
// from whatever a socket hands over, the bounded output of a client that
// does not read.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "base/unique_fd.h"
#include "net/net_conn_io.h"
#include "net/net_server_internal.h"
#include "protocol/bytes.h"
#include "protocol/module_msg.h"

using namespace kiv;
using namespace kiv::net;

namespace {

std::vector<uint8_t> command(uint32_t tag, uint32_t param, const std::string& body, uint32_t cb_override = ~0u) {
  std::vector<uint8_t> out(proto::kNetCmdHeadSize + body.size());
  proto::net_cmd_head_t h;
  h.cmdTag = tag;
  h.param = param;
  h.operateType = proto::OP_GET;
  h.cbSize = cb_override == ~0u ? uint32_t(body.size()) : cb_override;
  proto::net_cmd_head_encode(h, out.data());
  std::copy(body.begin(), body.end(), out.begin() + proto::kNetCmdHeadSize);
  return out;
}

struct Seen {
  std::vector<std::string> events;
  CmdReader::Sink sink() {
    return [this](CmdReader::Event ev, const uint8_t* cmd, size_t size) {
      const proto::net_cmd_head_t h = proto::net_cmd_head_decode(cmd);
      std::string e = ev == CmdReader::Event::Command ? "cmd" : ev == CmdReader::Event::TooLong ? "long" : "tag";
      // Each piece appended on its own: GCC 12 at -O3 warns falsely
      // (-Wrestrict) about ":" + std::string.
      e += ':';
      e += std::to_string(h.param);
      if (ev == CmdReader::Event::Command) {
        e += ':';
        e.append(reinterpret_cast<const char*>(cmd) + proto::kNetCmdHeadSize, size - 20);
        EXPECT_EQ(cmd[size], 0);  // a zero byte follows the body
      }
      events.push_back(e);
    };
  }
};

}  // namespace

TEST(CmdReader, CommandsComeWholeHoweverTheBytesArrive) {
  std::vector<uint8_t> stream;
  for (auto part : {command(0x10001, 1, ""), command(0x20003, 2, "alice\0\0\0secret\0\0"), command(0x10001, 3, "x")})
    stream.insert(stream.end(), part.begin(), part.end());
  // One byte at a time, in uneven pieces, all at once: the same commands.
  for (size_t piece : {size_t(1), size_t(7), size_t(19), stream.size()}) {
    SCOPED_TRACE(piece);
    CmdReader r;
    Seen s;
    for (size_t off = 0; off < stream.size(); off += piece)
      r.feed(stream.data() + off, std::min(piece, stream.size() - off), s.sink());
    ASSERT_EQ(s.events.size(), 3u);
    EXPECT_EQ(s.events[0], "cmd:1:");
    EXPECT_EQ(s.events[1].substr(0, 6), "cmd:2:");
    EXPECT_EQ(s.events[2], "cmd:3:x");
    EXPECT_FALSE(r.partial());
  }
}

TEST(CmdReader, RefusedHeadersHaveTheirBodiesSkipped) {
  std::vector<uint8_t> stream;
  auto add = [&](const std::vector<uint8_t>& v) { stream.insert(stream.end(), v.begin(), v.end()); };
  add(command(0x10001, 1, std::string(3073, 'a')));    // one byte too long
  add(command(0xFFFF, 2, std::string(10, 'b')));       // a tag no module has
  add(command(0x10001, 3, std::string(3072, 'c')));    // the longest body
  add(command(0x10001, 4, "ok"));
  CmdReader r;
  Seen s;
  size_t off = 0;
  while (off < stream.size()) {
    // Never more than the reader asks for: nothing of the next command.
    const size_t n = std::min<size_t>(r.wanted(), 1000);
    ASSERT_GT(n, 0u);
    r.feed(stream.data() + off, std::min(n, stream.size() - off), s.sink());
    off += n;
  }
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[0], "long:1");
  EXPECT_EQ(s.events[1], "tag:2");
  EXPECT_EQ(s.events[2], "cmd:3:" + std::string(3072, 'c'));
  EXPECT_EQ(s.events[3], "cmd:4:ok");
}

TEST(CmdReader, WantedStopsAtTheEndOfEachPiece) {
  CmdReader r;
  Seen s;
  EXPECT_EQ(r.wanted(), 20u);
  auto c = command(0x2001e, 9, "tokn");
  r.feed(c.data(), 5, s.sink());
  EXPECT_EQ(r.wanted(), 15u);
  r.feed(c.data() + 5, 15, s.sink());
  EXPECT_EQ(r.wanted(), 4u);
  r.feed(c.data() + 20, 4, s.sink());
  EXPECT_EQ(s.events, std::vector<std::string>{"cmd:9:tokn"});
  EXPECT_EQ(r.wanted(), 20u);
}

TEST(OutQueue, WhatThePeerDoesNotTakeWaitsWithinItsBound) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  const int small = 4096;
  ::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  OutQueue q(64 * 1024);
  std::vector<uint8_t> msg(1000);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i);
  // The socket fills, then the queue, then messages are refused whole.
  int r = 0;
  size_t sent = 0;
  while ((r = send_or_queue(a.get(), q, msg.data(), msg.size())) == 0) ++sent;
  EXPECT_EQ(r, -2);
  EXPECT_GT(q.size(), 60u * 1024);
  EXPECT_LE(q.size(), 64u * 1024);
  // The reader drains; flushing sends the rest in order.
  std::vector<uint8_t> got;
  uint8_t buf[8192];
  for (;;) {
    const int f = q.flush(a.get());
    ASSERT_GE(f, 0);
    const ssize_t n = ::recv(b.get(), buf, sizeof buf, 0);
    if (n > 0) got.insert(got.end(), buf, buf + n);
    if (f == 1 && n <= 0) break;
  }
  ASSERT_EQ(got.size(), sent * msg.size());
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], uint8_t(i % 1000)) << i;
  EXPECT_TRUE(q.empty());
  // A peer that has gone: the send fails.
  b.reset();
  EXPECT_EQ(send_or_queue(a.get(), q, msg.data(), msg.size()), -1);
}
