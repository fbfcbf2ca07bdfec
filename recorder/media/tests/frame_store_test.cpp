#include "media/frame_store.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::media;
namespace dvr = kiv::board::dvr;

namespace {

// The driver side of the buffers: counts how often each buffer comes back.
class FakeDriver : public board::Device {
 public:
  int open(int) override { return board::make_event_fd(); }
  int ioctl(int, unsigned long req, void* arg, size_t size) override {
    if (req != dvr::ENC_RELEASE || size != dvr::kBitstreamRecordSize) {
      errno = EINVAL;
      return -1;
    }
    uint32_t id = proto::get_le32(static_cast<uint8_t*>(arg) + 4 * dvr::BS_GENERATION);
    std::lock_guard<std::mutex> lk(lock_);
    ++returned_[id];
    return 0;
  }
  std::map<uint32_t, int> returned() {
    std::lock_guard<std::mutex> lk(lock_);
    return returned_;
  }

 private:
  std::mutex lock_;
  std::map<uint32_t, int> returned_;
};

constexpr size_t kPayloadSlots = 256;
constexpr size_t kPayloadSize = 64;

struct Consumer {
  int (*cursor)(frame_desc_t**);
  int (*advance)(frame_desc_t*);
};
const Consumer kRec{frame_list_rec_cursor, frame_list_rec_advance};
const Consumer kNet{frame_list_net_cursor, frame_list_net_advance};
const Consumer kRtsp{frame_list_rtsp_cursor, frame_list_rtsp_advance};

class FrameStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    board::add_device("/dev/dvr_enc", drv_);
    fd_ = board::dev_open("/dev/dvr_enc", O_RDWR);
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(frame_pool_init(), 0);
  }
  void TearDown() override {
    frame_timer_stop();
    board::dev_close(fd_);
    board::clear_devices();
    clk::configure(clk::now(), 1.0);
  }

  uint32_t now_ms() { return uint32_t(clk::realtime_ms()); }

  // One frame of buffer `id` of a stream, as the encoder thread adds it; a
  // frame the store refuses goes straight back to the driver.
  int add(uint32_t id, uint8_t stream, uint16_t channel, uint16_t seq, uint32_t ts_ms, uint16_t refs = 3,
          frame_desc_t** out = nullptr) {
    uint8_t drv[kDrvBufSize] = {};
    proto::put_le32(drv, uint32_t(fd_));
    proto::put_le32(drv + 4 + 4 * dvr::BS_GENERATION, id);
    int rc = frame_add(100 + id % 50, payload(id), seq % 5 == 0 ? FRAME_TYPE_KEY : FRAME_TYPE_OTHER, stream, channel, 1,
                       0, seq, ts_ms, refs, 0, 25, out, drv, sizeof drv);
    if (rc != 0) board::dev_ioctl(fd_, dvr::ENC_RELEASE, drv + 4, dvr::kBitstreamRecordSize);
    return rc;
  }
  const uint8_t* payload(uint32_t id) { return payload_[id % kPayloadSlots]; }

  // One walk of a consumer: the records it visited (at most `max`).
  std::vector<frame_desc_t*> walk(const Consumer& c, size_t max = 64) {
    std::vector<frame_desc_t*> seen;
    frame_desc_t* p = nullptr;
    c.cursor(&p);
    while (p && seen.size() < max) {
      seen.push_back(p);
      p = p->next.load(std::memory_order_acquire);
    }
    if (!seen.empty()) {
      c.advance(seen.back());
      frame_del_batch(seen.data(), int(seen.size()));
    }
    return seen;
  }

  // One walk of an audio consumer to the end of the list: the records it dropped.
  std::vector<frame_desc_t*> audio_walk(int (*cursor)(frame_desc_t**), int (*advance)(frame_desc_t*)) {
    std::vector<frame_desc_t*> seen;
    frame_desc_t* p = nullptr;
    cursor(&p);
    for (; p; p = p->next.load()) seen.push_back(p);
    if (!seen.empty()) {
      advance(seen.back());
      audio_frame_del_batch(seen.data(), int(seen.size()));
    }
    return seen;
  }

  TempRoot root_;
  std::shared_ptr<FakeDriver> drv_ = std::make_shared<FakeDriver>();
  int fd_ = -1;
  uint8_t payload_[kPayloadSlots][kPayloadSize] = {};
};

}  // namespace

// Sixteen streams into the store, three consumers walking it at once (the
// network one also queueing frames with extra references): every consumer
// sees every frame of every stream once and in order, without a copy of its
// data; afterwards every record is free and every buffer went back to the
// driver exactly once.
TEST_F(FrameStoreTest, SixteenStreamsThreeConsumersEveryBufferBackOnce) {
  ASSERT_EQ(frame_timer_start(), 0);
  constexpr int kFramesPerStream = 300;
  std::atomic<bool> producing{true};
  std::atomic<int> faults{0};
  std::atomic<uint32_t> added{0};

  auto consume = [&](const Consumer& c, bool queue_extra) {
    std::map<int, int> last_seq;  // stream * 8 + channel
    std::deque<frame_desc_t*> queued;
    for (;;) {
      bool done = !producing.load();
      auto seen = [&] {
        std::vector<frame_desc_t*> v;
        frame_desc_t* p = nullptr;
        c.cursor(&p);
        while (p && v.size() < 64) {
          v.push_back(p);
          int key = p->stream * 8 + p->channel;
          int expect = last_seq.count(key) ? last_seq[key] + 1 : 0;
          uint32_t id = proto::get_le32(p->drv_buf + 4 + 4 * dvr::BS_GENERATION);
          if (p->frame_seq != expect || p->data != payload(id) || p->in_use != 1 || p->slot_mark != 0xFFFF) ++faults;
          last_seq[key] = p->frame_seq;
          if (queue_extra && p->frame_seq % 3 == 0 && frame_ref_inc(p) >= 2) queued.push_back(p);
          p = p->next.load(std::memory_order_acquire);
        }
        if (!v.empty()) {
          c.advance(v.back());
          frame_del_batch(v.data(), int(v.size()));
        }
        return v;
      }();
      while (queued.size() > 40) {
        frame_desc_t* q = queued.front();
        queued.pop_front();
        frame_del_batch(&q, 1);
      }
      if (seen.empty()) {
        if (done) break;
        std::this_thread::yield();
      }
    }
    for (frame_desc_t* q : queued) frame_del_batch(&q, 1);
    for (int k = 0; k < 16; ++k)
      if (last_seq[k] != kFramesPerStream - 1) ++faults;
  };
  std::thread rec(consume, kRec, false), net(consume, kNet, true), rtsp(consume, kRtsp, false);

  uint32_t id = 0;
  const int64_t give_up_ms = clk::monotonic_ms() + 20000;
  bool stuck = false;
  for (int seq = 0; seq < kFramesPerStream && !stuck; ++seq) {
    for (int k = 0; k < 16 && !stuck; ++k) {
      // A refused frame (pool full) is offered again, so each consumer's
      // sequence stays whole.
      while (!stuck && add(id++, uint8_t(k / 8), uint16_t(k % 8), uint16_t(seq), now_ms()) != 0) {
        stuck = clk::monotonic_ms() > give_up_ms;
        std::this_thread::yield();
      }
      ++added;
    }
  }
  producing = false;
  rec.join();
  net.join();
  rtsp.join();

  ASSERT_FALSE(stuck) << "the consumers stopped freeing records";
  EXPECT_EQ(faults.load(), 0);
  frame_store_stats st = frame_store_video_stats();
  EXPECT_EQ(st.in_use, 0);
  EXPECT_EQ(st.list_count, 0u);
  auto back = drv_->returned();
  EXPECT_EQ(back.size(), size_t(id));
  int twice = 0;
  for (auto& [buf, n] : back) twice += n != 1;
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(added.load(), uint32_t(16 * kFramesPerStream));
}

// One consumer stands still: the others pass, the stale release returns the
// buffers after 1.5 s all the same, also those added after the first ones
// went back, and the standing consumer's late pass does not return them again.
TEST_F(FrameStoreTest, FrozenConsumerStillLetsBuffersGoBackAfterTheStaleTime) {
  clk::configure(clk::now(), 5.0);  // 1.5 s of system time pass in 300 ms
  ASSERT_EQ(frame_timer_start(), 0);
  ConsoleCapture con;
  uint32_t id = 0;
  auto phase = [&](int frames) {
    for (int i = 0; i < frames; ++i, ++id)
      ASSERT_EQ(add(id, uint8_t(i % 2), uint16_t(i % 8), uint16_t(id), now_ms()), 0);
    while (!walk(kRec).empty()) {
    }
    while (!walk(kNet).empty()) {
    }
  };
  auto wait_returned = [&](size_t n) {
    // Far beyond the stale time on a busy machine: only a fault reaches the bound.
    for (int i = 0; i < 6000 && drv_->returned().size() < n; ++i) usleep(10 * 1000);
    return drv_->returned().size();
  };

  phase(40);
  EXPECT_EQ(drv_->returned().size(), 0u) << "fresh frames stay with their consumers";
  EXPECT_EQ(wait_returned(40), 40u);
  phase(40);
  EXPECT_EQ(wait_returned(80), 80u) << "an earlier released record must not stop the release";
  EXPECT_TRUE(con.contains("xxxxx frame_release xxxxxxxx"));

  // Still listed with the standing consumer's reference, marked stale.
  frame_store_stats st = frame_store_video_stats();
  EXPECT_EQ(st.in_use, 80);
  EXPECT_EQ(st.list_count, 80u);
  frame_desc_t* p = nullptr;
  frame_list_rtsp_cursor(&p);
  int stale = 0;
  for (; p; p = p->next.load()) stale += p->stale.load() == 1;
  EXPECT_EQ(stale, 80);

  while (!walk(kRtsp).empty()) {
  }
  st = frame_store_video_stats();
  EXPECT_EQ(st.in_use, 0);
  EXPECT_EQ(st.list_count, 0u);
  for (auto& [buf, n] : drv_->returned()) EXPECT_EQ(n, 1) << "buffer " << buf;
}

// A consumer writing a frame out pins it: the stale release passes over it
// (its buffer must not be refilled by the driver while it is read) and
// returns it at the first pass after the unpin. A frame whose buffer has gone
// back cannot be pinned. Every buffer still goes back exactly once.
TEST_F(FrameStoreTest, PinnedFrameKeepsItsBufferThroughTheStaleRelease) {
  const uint32_t old_ms = now_ms() - 2 * kStaleAgeMs;
  frame_desc_t* recs[3] = {};
  for (uint32_t id = 0; id < 3; ++id) ASSERT_EQ(add(id, 0, 0, uint16_t(id), old_ms, 3, &recs[id]), 0);
  ASSERT_TRUE(frame_pin(recs[1]));
  ASSERT_TRUE(frame_pin(recs[1]));  // two readers at once
  frame_release();
  EXPECT_EQ(drv_->returned(), (std::map<uint32_t, int>{{0, 1}, {2, 1}}));
  EXPECT_EQ((std::vector<uint32_t>{recs[0]->stale.load(), recs[1]->stale.load(), recs[2]->stale.load()}),
            (std::vector<uint32_t>{1, 0, 1}));
  EXPECT_FALSE(frame_pin(recs[0]));
  frame_unpin_batch(&recs[1], 1);
  frame_release();
  EXPECT_EQ(drv_->returned().count(1), 0u) << "one reader still reads";
  frame_unpin_batch(&recs[1], 1);
  frame_release();
  EXPECT_EQ(drv_->returned(), (std::map<uint32_t, int>{{0, 1}, {1, 1}, {2, 1}}));
  EXPECT_EQ(recs[1]->stale.load(), 1u);
  EXPECT_FALSE(frame_pin(recs[1]));
  for (const Consumer* c : {&kRec, &kNet, &kRtsp})
    while (!walk(*c).empty()) {
    }
  EXPECT_EQ(frame_store_video_stats().in_use, 0);
  for (auto& [buf, n] : drv_->returned()) EXPECT_EQ(n, 1) << "buffer " << buf;
}

TEST_F(FrameStoreTest, ListCursorsReferencesAndRefusals) {
  ConsoleCapture con;
  // A null cursor takes the next appended record; advancing from the tail gives null.
  frame_desc_t* a = nullptr;
  frame_desc_t* p = nullptr;
  ASSERT_EQ(add(1, 0, 2, 0, now_ms(), 3, &a), 0);
  frame_list_rec_cursor(&p);
  EXPECT_EQ(p, a);
  EXPECT_EQ(a->data, payload(1));
  EXPECT_EQ(walk(kRec).size(), 1u);
  frame_list_rec_cursor(&p);
  EXPECT_EQ(p, nullptr);
  frame_desc_t* b = nullptr;
  ASSERT_EQ(add(2, 0, 2, 1, now_ms(), 3, &b), 0);
  frame_list_rec_cursor(&p);
  EXPECT_EQ(p, b);

  // Passed by two consumers, a frame keeps one reference and its buffer.
  walk(kNet);
  EXPECT_EQ(a->ref_count, 1);
  EXPECT_EQ(a->in_use, 1u);
  EXPECT_TRUE(drv_->returned().empty());
  EXPECT_EQ(frame_ref_inc(a), 2);
  walk(kRtsp);
  EXPECT_EQ(a->in_use, 1u);
  frame_del_batch(&a, 1);
  EXPECT_EQ(a->in_use, 0u);
  EXPECT_EQ(drv_->returned().count(1), 1u);

  // A record without references: nothing changes, the line is printed.
  con.clear();
  frame_desc_t* freed = a;
  frame_del_batch(&freed, 1);
  EXPECT_TRUE(con.contains("frameDel : frame==NULL"));
  EXPECT_EQ(frame_ref_inc(a), 0);
  EXPECT_EQ(drv_->returned()[1], 1);

  // Frames that could never be used are refused.
  struct Case {
    const char* what;
    uint8_t stream;
    uint16_t channel;
    uint16_t refs;
  } refused[] = {{"no reference", 0, 1, 0}, {"channel 8", 0, 8, 3}, {"stream 2", 2, 1, 3}};
  for (auto& c : refused) EXPECT_EQ(add(10, c.stream, c.channel, 0, now_ms(), c.refs), -1) << c.what;

  // With every record taken the store refuses.
  ASSERT_EQ(frame_pool_init(), 0);
  for (int i = 0; i < kVideoFrames; ++i) ASSERT_EQ(add(uint32_t(100 + i), 0, 0, uint16_t(i), now_ms()), 0);
  EXPECT_EQ(add(99, 0, 0, 0, now_ms()), -1);
  EXPECT_EQ(frame_store_video_stats().in_use, kVideoFrames);
}

// The drain stands in for the live data distribution and the RTSP server:
// with the record writer's walk it lets every video frame and audio block of
// the capture threads (three references each) leave both stores, and its
// pass alone keeps what the writer has not passed.
TEST_F(FrameStoreTest, DrainAndRecordWalkFreeBothStores) {
  ASSERT_EQ(audio_frame_pool_init(), 0);
  std::vector<uint8_t> area(size_t(kAudioFrames) * kAudioDataSlotSize);
  audio_frame_set_data_area(area.data());
  const uint32_t t = now_ms();
  for (uint16_t i = 0; i < 40; ++i) ASSERT_EQ(add(i, uint8_t(i % 2), uint16_t(i % 8), i, t), 0);
  for (int i = 0; i < 40; ++i) {
    frame_desc_t tmpl;
    tmpl.frame_type = FRAME_TYPE_AUDIO;
    tmpl.channel = uint16_t(i % 8);
    tmpl.length = uint32_t(kAudioDataSlotSize);
    for (int r = 0; r < kListConsumers; ++r) audio_frame_ref_inc(&tmpl);
    ASSERT_EQ(audio_frame_add(audio_frame_alloc(), &tmpl), 0);
  }
  frame_drain_pass(FRAME_CONSUMER_NET | FRAME_CONSUMER_RTSP);
  frame_drain_pass(FRAME_CONSUMER_NET | FRAME_CONSUMER_RTSP);  // nothing new: nothing more dropped
  EXPECT_EQ(frame_store_video_stats().in_use, 40);
  EXPECT_EQ(frame_store_audio_stats().in_use, 40);
  EXPECT_TRUE(drv_->returned().empty());

  EXPECT_EQ(walk(kRec, 100).size(), 40u);
  EXPECT_EQ(audio_walk(audio_frame_rec_cursor, audio_frame_rec_advance).size(), 40u);
  EXPECT_EQ(frame_store_video_stats().in_use, 0);
  EXPECT_EQ(frame_store_audio_stats().in_use, 0);
  const auto back = drv_->returned();
  EXPECT_EQ(back.size(), 40u);
  for (const auto& [id, n] : back) EXPECT_EQ(n, 1) << "buffer " << id;
  audio_frame_set_data_area(nullptr);
}

TEST_F(FrameStoreTest, BitRateLineAtTheFirstFrameThenEvery15SecondsOfFrameTime) {
  ConsoleCapture con;
  uint32_t t0 = 100000;
  // 4000 bytes over 16 s of frame time: 2 kbps; the first frame reports at once.
  struct Step {
    uint32_t at_ms;
    bool line;
  } steps[] = {{0, true}, {5000, false}, {15000, false}, {15001, true}, {20000, false}, {30002, true}};
  uint32_t id = 0;
  for (auto& s : steps) {
    con.clear();
    ASSERT_EQ(add(id++, 1, 3, 0, t0 + s.at_ms), 0);
    EXPECT_EQ(con.contains("stream_1 ch[3] bit rate = "), s.line) << s.at_ms;
  }
  // Other streams keep their own count.
  con.clear();
  ASSERT_EQ(add(id++, 0, 3, 0, t0 + 30003), 0);
  EXPECT_TRUE(con.contains("stream_0 ch[3] bit rate = "));
}

TEST(IndexQueue, RingIndicesRefuseWhenFullOrEmpty) {
  ConsoleCapture con;
  index_queue_t q;
  q.capacity = 3;
  EXPECT_EQ(queue_read_index(&q), -1);
  EXPECT_EQ(queue_pop(&q), -1);
  for (int round = 0; round < 2; ++round) {  // the second round wraps
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(queue_write_index(&q), int((round * 3 + i) % 3));
      EXPECT_EQ(queue_push(&q), 0);
    }
    EXPECT_EQ(queue_count(&q), 3u);
    EXPECT_EQ(queue_write_index(&q), -1);
    con.clear();
    EXPECT_EQ(queue_push(&q), -1);
    EXPECT_TRUE(con.contains("video prerecord queue full"));
    EXPECT_EQ(queue_count(&q), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(queue_read_index(&q), i);
      EXPECT_EQ(queue_pop(&q), 0);
    }
    EXPECT_EQ(queue_count(&q), 0u);
    EXPECT_EQ(queue_pop(&q), -1);
    EXPECT_EQ(q.read_index, 0u);
  }
}

TEST(AudioStore, SlotsReferencesAndData) {
  ConsoleCapture con;
  ASSERT_EQ(audio_frame_pool_init(), 0);
  EXPECT_TRUE(con.contains("audio_frame malloc:"));
  std::vector<uint8_t> area(size_t(kAudioFrames) * kAudioDataSlotSize);

  frame_desc_t tmpl;
  tmpl.frame_type = FRAME_TYPE_AUDIO;
  tmpl.channel = 4;
  tmpl.length = 264;
  // No data area yet, or a template nobody holds: refused, the slot is free again.
  int slot = audio_frame_alloc();
  ASSERT_EQ(slot, 0);
  EXPECT_EQ(audio_frame_add(slot, &tmpl), -1);
  audio_frame_set_data_area(area.data());
  slot = audio_frame_alloc();
  ASSERT_EQ(slot, 1);
  EXPECT_EQ(audio_frame_add(slot, &tmpl), -1);
  EXPECT_EQ(frame_store_audio_stats().in_use, 0);

  for (int i = 0; i < 3; ++i) EXPECT_EQ(audio_frame_ref_inc(&tmpl), i + 1);
  std::vector<int> slots;
  for (int i = 0; i < 3; ++i) {
    slots.push_back(audio_frame_alloc());
    ASSERT_EQ(audio_frame_add(slots.back(), &tmpl), 0);
  }
  EXPECT_EQ(slots, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(audio_frame_add(slots[0], &tmpl), -1) << "a listed record is not added twice";
  frame_desc_t* p = nullptr;
  audio_frame_rec_cursor(&p);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->data, area.data() + 2 * kAudioDataSlotSize);
  EXPECT_EQ(p->ref_count, 3);
  EXPECT_EQ(audio_frame_ref_inc(p), 4);

  // Each consumer passes all three; the extra reference keeps the first.
  const struct {
    int (*cursor)(frame_desc_t**);
    int (*advance)(frame_desc_t*);
  } consumers[] = {{audio_frame_rec_cursor, audio_frame_rec_advance},
                   {audio_frame_net_cursor, audio_frame_net_advance},
                   {audio_frame_rtsp_cursor, audio_frame_rtsp_advance}};
  for (auto& c : consumers) {
    std::vector<frame_desc_t*> seen;
    c.cursor(&p);
    for (; p; p = p->next.load()) seen.push_back(p);
    ASSERT_EQ(seen.size(), 3u);
    c.advance(seen.back());
    audio_frame_del_batch(seen.data(), int(seen.size()));
    c.cursor(&p);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(frame_store_audio_stats().in_use, 1);
  EXPECT_EQ(frame_store_audio_stats().list_count, 1u);
  frame_desc_t* first = audio_frame_list()->head;
  audio_frame_del_batch(&first, 1);
  audio_frame_del_batch(&first, 1);  // never below 0
  EXPECT_EQ(first->ref_count, 0);
  EXPECT_EQ(frame_store_audio_stats().in_use, 0);
  EXPECT_EQ(frame_store_audio_stats().list_count, 0u);

  // When all are taken, every 200th failure says so.
  for (int i = 0; i < kAudioFrames; ++i) ASSERT_GE(audio_frame_alloc(), 0);
  con.clear();
  for (int i = 0; i < 199; ++i) EXPECT_EQ(audio_frame_alloc(), -1);
  EXPECT_FALSE(con.contains("AUDIO FRAME QUEUE IS FULL!"));
  EXPECT_EQ(audio_frame_alloc(), -1);
  EXPECT_TRUE(con.contains("AUDIO FRAME QUEUE IS FULL!, alist = 0"));
  audio_frame_set_data_area(nullptr);
}

namespace {
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}
}  // namespace

// Each list consumer waits on a descriptor of its own: a frame wakes every
// one of them, clearing one leaves the others woken, and a frame added after
// a clear wakes again.
TEST_F(FrameStoreTest, NewFrameDescriptorPerConsumer) {
  const int net = frame_new_frame_fd(FRAME_CONSUMER_NET);
  const int rtsp = frame_new_frame_fd(FRAME_CONSUMER_RTSP);
  ASSERT_GE(net, 0);
  ASSERT_GE(rtsp, 0);
  EXPECT_NE(net, rtsp);
  EXPECT_EQ(frame_new_frame_fd(FRAME_CONSUMER_NET), net);
  frame_new_frame_clear(FRAME_CONSUMER_NET);
  frame_new_frame_clear(FRAME_CONSUMER_RTSP);
  EXPECT_FALSE(readable(net));
  EXPECT_FALSE(readable(rtsp));
  const uint32_t t = now_ms();
  for (uint16_t i = 0; i < 10; ++i) ASSERT_EQ(add(i, 1, 0, i, t), 0);
  EXPECT_TRUE(readable(net));
  EXPECT_TRUE(readable(rtsp));
  frame_new_frame_clear(FRAME_CONSUMER_NET);
  EXPECT_FALSE(readable(net));
  EXPECT_TRUE(readable(rtsp));
  ASSERT_EQ(add(10, 1, 0, 10, t), 0);
  EXPECT_TRUE(readable(net));
  frame_new_frame_clear(FRAME_CONSUMER_NET);
  frame_new_frame_clear(FRAME_CONSUMER_RTSP);
  walk(kRec, 100);
  walk(kNet, 100);
  walk(kRtsp, 100);
}

// A consumer that starts walking its own cursors takes them from the drain,
// which then leaves them alone; handed back, the drain walks them again.
TEST_F(FrameStoreTest, DrainHandsACursorOverAndTakesItBack) {
  ASSERT_EQ(frame_drain_start(FRAME_CONSUMER_NET | FRAME_CONSUMER_RTSP), 0);
  auto passed = [](int (*cursor)(frame_desc_t**)) {
    for (int i = 0; i < 500; ++i) {
      frame_desc_t* p = nullptr;
      cursor(&p);
      if (p == nullptr) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  const uint32_t t = now_ms();
  ASSERT_EQ(add(1, 1, 0, 1, t), 0);
  EXPECT_TRUE(passed(frame_list_rtsp_cursor));
  frame_drain_hand_over(FRAME_CONSUMER_RTSP);
  ASSERT_EQ(add(2, 1, 0, 2, t), 0);
  EXPECT_TRUE(passed(frame_list_net_cursor));
  frame_desc_t* own = nullptr;
  frame_list_rtsp_cursor(&own);
  ASSERT_NE(own, nullptr);  // left for its consumer
  EXPECT_EQ(walk(kRtsp).size(), 1u);
  frame_drain_take_back(FRAME_CONSUMER_RTSP);
  ASSERT_EQ(add(3, 1, 0, 3, t), 0);
  EXPECT_TRUE(passed(frame_list_rtsp_cursor));
  frame_drain_stop();
  walk(kRec, 100);
  EXPECT_EQ(frame_store_video_stats().in_use, 0);
}

// A consumer with nothing to do leaves the store: the references it held
// from its cursor on go at once, the records added meanwhile enter without
// its reference and leave once the others passed (a record nobody would
// hold is refused), and once back it walks only what came after.
TEST_F(FrameStoreTest, AConsumerThatLeftHoldsNothingAndWalksOnlyWhatCameAfterItCameBack) {
  const uint32_t t = now_ms();
  std::vector<frame_desc_t*> before(3);
  for (uint16_t i = 0; i < 3; ++i) ASSERT_EQ(add(i, 1, i, i, t, 3, &before[i]), 0);
  walk(kRtsp, 1);  // it has taken one in already
  frame_list_leave(FRAME_CONSUMER_RTSP);
  frame_list_leave(FRAME_CONSUMER_RTSP);  // twice: nothing more
  for (frame_desc_t* f : before) EXPECT_EQ(f->ref_count, 2);
  frame_desc_t* p = nullptr;
  frame_list_rtsp_cursor(&p);
  EXPECT_EQ(p, nullptr);
  frame_desc_t* away = nullptr;
  ASSERT_EQ(add(3, 0, 5, 3, t, 3, &away), 0);
  EXPECT_EQ(away->ref_count, 2);
  frame_list_rtsp_cursor(&p);
  EXPECT_EQ(p, nullptr);
  frame_list_leave(FRAME_CONSUMER_NET);
  EXPECT_EQ(add(4, 0, 5, 4, t, 2), -1);  // the record writer's and two absent consumers'
  frame_list_come_back(FRAME_CONSUMER_NET);
  walk(kRec, 100);
  walk(kNet, 100);
  EXPECT_EQ(frame_store_video_stats().in_use, 0);
  for (uint32_t id = 0; id < 5; ++id) EXPECT_EQ(drv_->returned()[id], 1) << id;

  frame_list_come_back(FRAME_CONSUMER_RTSP);
  frame_list_come_back(FRAME_CONSUMER_RTSP);
  frame_desc_t* back = nullptr;
  ASSERT_EQ(add(5, 1, 2, 5, t, 3, &back), 0);
  EXPECT_EQ(back->ref_count, 3);
  EXPECT_EQ(walk(kRtsp, 100), std::vector<frame_desc_t*>{back});
  walk(kRec, 100);
  walk(kNet, 100);
  EXPECT_EQ(frame_store_video_stats().in_use, 0);
}

TEST_F(FrameStoreTest, AConsumerThatLeftTheAudioStoreHoldsNoAudio) {
  std::vector<uint8_t> area(size_t(kAudioFrames) * kAudioDataSlotSize);
  ASSERT_EQ(audio_frame_pool_init(), 0);
  audio_frame_set_data_area(area.data());
  frame_desc_t tmpl;
  tmpl.frame_type = FRAME_TYPE_AUDIO;
  tmpl.ref_count = 3;
  auto add_audio = [&] {
    const int slot = audio_frame_alloc();
    return slot >= 0 && audio_frame_add(slot, &tmpl) == 0;
  };
  ASSERT_TRUE(add_audio());
  audio_frame_leave(FRAME_CONSUMER_RTSP);
  ASSERT_TRUE(add_audio());
  frame_desc_t* p = nullptr;
  audio_frame_rtsp_cursor(&p);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(audio_walk(audio_frame_rec_cursor, audio_frame_rec_advance).size(), 2u);
  EXPECT_EQ(audio_walk(audio_frame_net_cursor, audio_frame_net_advance).size(), 2u);
  EXPECT_EQ(frame_store_audio_stats().in_use, 0);
  audio_frame_come_back(FRAME_CONSUMER_RTSP);
  audio_frame_set_data_area(nullptr);
}

// A consumer is woken only by the frames of the streams it wants.
TEST_F(FrameStoreTest, NewFramesWakeOnlyForTheWantedStreams) {
  const int net = frame_new_frame_fd(FRAME_CONSUMER_NET);
  const int rtsp = frame_new_frame_fd(FRAME_CONSUMER_RTSP);
  frame_new_frame_want(FRAME_CONSUMER_RTSP, frame_stream_bit(1, 2) | frame_stream_bit(1, 5));
  frame_new_frame_clear(FRAME_CONSUMER_NET);
  frame_new_frame_clear(FRAME_CONSUMER_RTSP);
  const uint32_t t = now_ms();
  uint16_t seq = 0;
  for (uint16_t ch = 0; ch < 8; ++ch, ++seq) ASSERT_EQ(add(seq, 0, ch, seq, t), 0);
  ASSERT_EQ(add(seq, 1, 3, seq, t), 0);
  ++seq;
  EXPECT_TRUE(readable(net));
  EXPECT_FALSE(readable(rtsp));
  ASSERT_EQ(add(seq, 1, 5, seq, t), 0);
  ++seq;
  EXPECT_TRUE(readable(rtsp));
  frame_new_frame_want(FRAME_CONSUMER_RTSP, 0);
  frame_new_frame_clear(FRAME_CONSUMER_RTSP);
  ASSERT_EQ(add(seq, 1, 5, seq, t), 0);
  EXPECT_FALSE(readable(rtsp));
  frame_new_frame_want(FRAME_CONSUMER_RTSP, kAllFrames);
  frame_new_frame_clear(FRAME_CONSUMER_NET);
  walk(kRec, 100);
  walk(kNet, 100);
  walk(kRtsp, 100);
  EXPECT_EQ(frame_store_video_stats().in_use, 0);
}
