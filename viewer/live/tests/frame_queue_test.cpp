// The frame queue's byte limit: a decoder that falls behind loses frames,
// never memory, and the picture starts again at a key frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "client/stream_manager.h"
#include "live/tests/live_fixture.h"
#include "live/video_decode_thread.h"
#include "mobile/registry.h"
#include "net/byte_buffer.h"
#include "util/registry.h"

namespace kiv::viewer {
namespace {

using test::Phone;
using test::WaitFor;

int Push(const std::vector<uint8_t>& data, bool key) {
  ByteBuffer b;
  b.FromBytes(data.data(), int(data.size()));
  return StreamManager::Instance().PushFrame(int(data.size()), b, key);
}

class FrameQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Phone::Get();
    sm().Reset();
    sm().SetQueueLimitBytes(StreamManager::kMinQueueLimitBytes);
  }
  void TearDown() override {
    sm().Reset();
    sm().SetQueueLimitBytes(StreamManager::kDefaultQueueLimitBytes);
  }
  static StreamManager& sm() { return StreamManager::Instance(); }
};

TEST_F(FrameQueueTest, OverflowDropsTheQueueAndQueuingResumesAtAKeyFrame) {
  const size_t limit = sm().QueueLimitBytes();
  std::vector<uint8_t> frame(10000, 0x42);
  uint64_t overflows = sm().Overflows();
  EXPECT_EQ(Push(frame, true), 0);
  size_t fit = limit / frame.size();
  for (size_t i = 1; i < fit; ++i) EXPECT_EQ(Push(frame, false), 0);
  EXPECT_EQ(sm().QueuedBytes(), fit * frame.size());
  EXPECT_EQ(sm().Overflows(), overflows);
  // One more does not fit: everything goes, and the frames up to the next
  // key frame are not queued.
  EXPECT_EQ(Push(frame, false), 1);
  EXPECT_EQ(sm().Overflows(), overflows + 1);
  EXPECT_EQ(sm().QueuedFrames(), 0);
  EXPECT_EQ(Push(frame, false), 1);
  EXPECT_EQ(sm().QueuedBytes(), 0u);
  EXPECT_EQ(Push(frame, true), 0);
  EXPECT_EQ(Push(frame, false), 0);
  EXPECT_EQ(sm().QueuedFrames(), 2);
  // Taking frames out frees their bytes.
  uint8_t buf[kDecodeBufferSize];
  int size = 0;
  uint32_t stamp = 0;
  EXPECT_EQ(sm().PopFrame(buf, sizeof buf, &size, &stamp), 0);
  EXPECT_EQ(sm().QueuedBytes(), frame.size());
  sm().Reset();
  EXPECT_EQ(sm().QueuedBytes(), 0u);
  // A limit below two of the largest frames is raised to that.
  sm().SetQueueLimitBytes(1000);
  EXPECT_EQ(sm().QueueLimitBytes(), StreamManager::kMinQueueLimitBytes);
}

TEST_F(FrameQueueTest, TheLimitIsASetting) {
  Phone& ph = Phone::Get();
  DWORD unused = 0;
  ReadRegDword(kSettingsKey, kFrameQueueBytesValue, &unused);  // makes the key
  ASSERT_EQ(WriteRegDword(kSettingsKey, kFrameQueueBytesValue, 300000), 1);
  {
    VideoDecodeThread dec(ph.video_window(), ph.main_window());
    EXPECT_EQ(sm().QueueLimitBytes(), 300000u);
  }
  // Without the value the default holds.
  mobile::HKEY key = nullptr;
  ASSERT_EQ(mobile::RegOpenKeyEx(mobile::HKEY_LOCAL_MACHINE, kSettingsKey, mobile::KEY_ALL_ACCESS, &key), 0);
  ASSERT_EQ(mobile::RegDeleteValue(key, kFrameQueueBytesValue), 0);

  mobile::RegCloseKey(key);
  VideoDecodeThread dec(ph.video_window(), ph.main_window());
  EXPECT_EQ(sm().QueueLimitBytes(), StreamManager::kDefaultQueueLimitBytes);
}

// Frames pushed far faster than the decoder takes them: the queue never
// holds more than its limit, and the picture goes on after the flood.
TEST_F(FrameQueueTest, AFloodFasterThanDecodingKeepsMemoryBoundedAndThePictureRecovers) {
  Phone& ph = Phone::Get();
  auto frames = test::MakeStream(6, 352, 288, 40, 10);
  ASSERT_EQ(frames.size(), 40u);
  auto dec = std::make_unique<VideoDecodeThread>(ph.video_window(), ph.main_window());
  dec->SetNormalRect(ph.video_rect());
  sm().SetQueueLimitBytes(StreamManager::kMinQueueLimitBytes);
  ASSERT_EQ(dec->Start(), 1);
  sm().SetStreamFormat(test::FormatRecord().data());
  uint64_t overflows = sm().Overflows();
  size_t most = 0;
  for (int round = 0; round < 60; ++round)
    for (auto& f : frames) {
      Push(f.data, f.key);
      most = std::max(most, sm().QueuedBytes());
    }
  EXPECT_LE(most, sm().QueueLimitBytes());
  EXPECT_GT(sm().Overflows(), overflows);
  // After the flood the stream goes on at its pace: every picture shows.
  ASSERT_TRUE(WaitFor([&] { return sm().QueuedFrames() == 0; }));
  uint64_t shown = dec->PicturesShown();
  for (auto& f : frames) Push(f.data, f.key);
  EXPECT_TRUE(WaitFor([&] { return dec->PicturesShown() >= shown + frames.size(); }));
  dec.reset();
}

}  // namespace
}  // namespace kiv::viewer
