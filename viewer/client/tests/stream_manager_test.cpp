/*
 * Checks StreamManager through its public calls: frames and info records go in as ByteBuffers, and
 * the popped bytes, return codes, queue counts and format flags are compared with known values.
 * The helpers build the records byte by byte, low byte first, so a test can name plain numbers.
 * Each test makes a StreamManager of its own, so no queue or format state passes from one to the
 * next. The last test runs a pushing thread against the popping test thread.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "client/stream_manager.h"

using namespace kiv::viewer;

namespace {

ByteBuffer Bytes(std::vector<uint8_t> v) {
  ByteBuffer b;
  b.FromBytes(v.data(), int(v.size()));
  return b;
}

// Three 32-bit words: the first stays zero, the second is the counter, the third the stamp. A
// stamp of 1000 (0x3E8) puts 0xE8 in byte 8 and 0x03 in byte 9.
std::vector<uint8_t> FrameInfo(uint32_t counter, uint32_t stamp) {
  std::vector<uint8_t> v(12, 0);
  for (int i = 0; i < 4; ++i) {
    v[4 + i] = uint8_t(counter >> (8 * i));
    v[8 + i] = uint8_t(stamp >> (8 * i));
  }
  return v;
}

// The memset clears the bytes not named here, so a whole record can be compared with memcmp. A
// width of 352 (0x160) becomes 0x60 in byte 12 and 0x01 in byte 13.
void Format(uint8_t rec[40], uint16_t w, uint16_t h, uint8_t fps) {
  std::memset(rec, 0, 40);
  std::memcpy(rec + 4, "H264", 4);
  rec[8] = 0;
  rec[10] = 1;  // 0x10000
  rec[12] = uint8_t(w);
  rec[13] = uint8_t(w >> 8);
  rec[14] = uint8_t(h);
  rec[15] = uint8_t(h >> 8);
  rec[16] = fps;
}

}  // namespace

TEST(StreamManager, FramesComeOutInOrderWithTheLastFrameInfosStamp) {
  StreamManager sm;
  ByteBuffer info = Bytes(FrameInfo(7, 1000));
  ASSERT_EQ(sm.SetFrameInfo(12, info), 0);
  ByteBuffer a = Bytes({1, 2, 3, 9, 9});
  ASSERT_EQ(sm.PushFrame(3, a), 0);
  EXPECT_EQ(a.ReadPosition(), 3);  // only the frame's bytes are taken
  ByteBuffer info2 = Bytes(FrameInfo(8, 1040));
  ASSERT_EQ(sm.SetFrameInfo(12, info2), 0);
  ByteBuffer b = Bytes({4, 5});
  ASSERT_EQ(sm.PushFrame(2, b), 0);
  EXPECT_EQ(sm.QueuedFrames(), 2);
  EXPECT_EQ(sm.PushedFrames(), 2u);

  uint8_t out[16];
  int size = 0;
  uint32_t stamp = 0;
  ASSERT_EQ(sm.PopFrame(out, sizeof out, &size, &stamp), 0);
  EXPECT_EQ(size, 3);
  // The stamp is fixed at the push: the record with 1040 was already set before this pop, yet the
  // first frame still carries 1000.
  EXPECT_EQ(stamp, 1000u);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 3), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(sm.PopFrame(out, sizeof out, &size, &stamp), 0);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(stamp, 1040u);
  EXPECT_EQ(sm.PopFrame(out, sizeof out, &size, &stamp), -1);
  uint32_t fi[3];
  // Reads the record set last, not the one that belonged to a popped frame.
  sm.GetFrameInfo(fi);
  EXPECT_EQ(fi[1], 8u);
}

TEST(StreamManager, ShortItemsQueueNothingAndSetTheBuffersErrorFlag) {
  StreamManager sm;
  ByteBuffer a = Bytes({1, 2, 3});
  EXPECT_EQ(sm.PushFrame(4, a), ByteBuffer::kShortRead);
  EXPECT_TRUE(a.HasError());
  // A refused frame takes no bytes, so the read position stays where it was.
  EXPECT_EQ(a.ReadPosition(), 0);
  EXPECT_EQ(sm.PushFrame(0, a), -1);
  EXPECT_EQ(sm.QueuedFrames(), 0);
  ByteBuffer info = Bytes({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_EQ(sm.SetFrameInfo(12, info), ByteBuffer::kShortRead);
  uint32_t fi[3];
  sm.GetFrameInfo(fi);
  // The OR is zero only if all three words are, so no part of the 8 bytes given for a 12-byte
  // record was stored.
  EXPECT_EQ(fi[0] | fi[1] | fi[2], 0u);
  ByteBuffer aux = Bytes({1, 0, 0, 0, 2, 0, 0, 0});
  EXPECT_EQ(sm.SetAuxInfo(8, aux), 0);
  uint32_t ax[2];
  sm.GetAuxInfo(ax);
  EXPECT_EQ(ax[0], 1u);
  EXPECT_EQ(ax[1], 2u);
}

TEST(StreamManager, FormatChangedOnlyWhenTheSizeChanges) {
  StreamManager sm;
  uint8_t rec[40], out[40];
  EXPECT_FALSE(sm.GetStreamFormat(out));
  Format(rec, 352, 288, 5);
  sm.SetStreamFormat(rec);
  EXPECT_TRUE(sm.IsFormatValid());
  EXPECT_TRUE(sm.IsFormatChanged());
  ASSERT_TRUE(sm.GetStreamFormat(out));
  EXPECT_EQ(std::memcmp(out, rec, 40), 0);
  // Lowers the flag raised by the first format, so the next check shows the effect of the second
  // SetStreamFormat alone.
  sm.ClearFormatChanged();
  rec[16] = 25;  // same size, other rate: stored, no change
  sm.SetStreamFormat(rec);
  EXPECT_FALSE(sm.IsFormatChanged());
  ASSERT_TRUE(sm.GetStreamFormat(out));
  EXPECT_EQ(out[16], 25);
  Format(rec, 704, 576, 25);
  sm.SetStreamFormat(rec);
  EXPECT_TRUE(sm.IsFormatChanged());
}

TEST(StreamManager, ResetEmptiesTheQueueAndForgetsTheFormat) {
  StreamManager sm;
  uint8_t rec[40];
  Format(rec, 352, 288, 5);
  sm.SetStreamFormat(rec);
  for (int i = 0; i < 3; ++i) {
    ByteBuffer f = Bytes({uint8_t(i)});
    sm.PushFrame(1, f);
  }
  sm.Reset();
  EXPECT_FALSE(sm.IsFormatValid());
  EXPECT_FALSE(sm.IsFormatChanged());
  uint8_t out[40];
  EXPECT_FALSE(sm.GetStreamFormat(out));
  int size;
  uint32_t stamp;
  EXPECT_EQ(sm.PopFrame(out, sizeof out, &size, &stamp), -1);
  // The same format after a reset is a change again (the decoder reopens).
  sm.SetStreamFormat(rec);
  EXPECT_TRUE(sm.IsFormatChanged());
}

TEST(StreamManager, AFrameLargerThanTheDestinationIsDroppedForTheNext) {
  StreamManager sm;
  std::vector<uint8_t> big(100, 7);
  ByteBuffer a = Bytes(big);
  sm.PushFrame(100, a);
  ByteBuffer b = Bytes({1, 2});
  sm.PushFrame(2, b);
  uint8_t out[10];
  int size = 0;
  // One call passes over the 100-byte frame, which cannot fit in 10 bytes, and returns the 2-byte
  // one. The -1 below shows that the large frame was not kept for later.
  ASSERT_EQ(sm.PopFrame(out, sizeof out, &size, nullptr), 0);
  EXPECT_EQ(size, 2);
  EXPECT_EQ(sm.PopFrame(out, sizeof out, &size, nullptr), -1);
}

TEST(StreamManager, OnePusherAndOnePopperLoseNothing) {
  StreamManager sm;
  constexpr int kFrames = 2000;
  std::thread pusher([&] {
    for (int i = 0; i < kFrames; ++i) {
      uint8_t v[2] = {uint8_t(i), uint8_t(i >> 8)};
      ByteBuffer f;
      f.FromBytes(v, 2);
      sm.PushFrame(2, f);
    }
  });
  int next = 0;
  uint8_t out[4];
  int size;
  while (next < kFrames) {
    // An empty queue is normal here, since the popper may run ahead of the pusher, so it yields
    // and tries again.
    if (sm.PopFrame(out, sizeof out, &size, nullptr) != 0) {
      std::this_thread::yield();
      continue;
    }
    // Each frame carries its own index, so a lost, doubled or reordered frame shows up as a
    // mismatch. Frame 300 travels as 44 and 1, and 44 + 256 gives 300 again.
    ASSERT_EQ(out[0] | (out[1] << 8), next & 0xFFFF);
    ++next;
  }
  pusher.join();
  EXPECT_EQ(sm.QueuedFrames(), 0);
}
