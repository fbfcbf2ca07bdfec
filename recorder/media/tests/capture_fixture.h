// What the capture tests share: a board with its encoder, the
// configuration, the router, the frame stores, the consumers' side of
// "/tmp/cap_enc" and ffprobe.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "board/board.h"
#include "board/tests/probe.h"
#include "core/config_store.h"
#include "core/router.h"
#include "core/sysvars.h"
#include "media/cap_enc.h"
#include "media/enc_msg.h"
#include "media/frame_store.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"

namespace kiv::test {

// The first frames of a stream wait until the simulated encoder has encoded
// the pictures it replays (every stream at start, a stream again after new
// parameters), which takes long on a busy machine: a wait for them has this
// bound, far beyond that time, so that only a fault reaches it. Frames after
// them come at the stream's pace.
constexpr int kFirstFramesMs = 60000;

// Waits until `ok()`; false when it is still not so after `timeout_ms` of
// host time.
inline bool wait_until(const std::function<bool()>& ok, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One frame as a consumer saw it in the store (the test's own copy). A
// frame the walk reached only after the stale release had given its buffer
// back to the driver (a consumer held up that long on a busy machine) keeps
// its record's fields but no data.
struct SeenFrame {
  bool stale = false;
  uint16_t channel = 0;
  uint8_t stream = 0;
  uint16_t type = 0;
  uint16_t encode_format = 0;
  uint16_t seq = 0;
  uint8_t frame_rate = 0;
  uint32_t timestamp_ms = 0;
  std::vector<uint8_t> data;
};

// The three list consumers of the video store, walking as the record
// writer, the network and the RTSP server do. The record writer's walk
// keeps a copy of every frame the filter accepts (stale ones marked).
class StoreConsumers {
 public:
  using Filter = std::function<bool(const media::frame_desc_t&)>;
  explicit StoreConsumers(Filter keep = nullptr) : keep_(std::move(keep)) {
    thread_ = std::thread([this] { loop(); });
  }
  ~StoreConsumers() { stop(); }
  void stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<SeenFrame> frames() {
    std::lock_guard<std::mutex> lk(lock_);
    return kept_;
  }
  void clear() {
    std::lock_guard<std::mutex> lk(lock_);
    kept_.clear();
  }
  // Frames seen of channel/stream since the last clear (stale ones too:
  // they reached the store).
  size_t count(int channel, int stream) {
    std::lock_guard<std::mutex> lk(lock_);
    size_t n = 0;
    for (auto& f : kept_) n += f.channel == channel && f.stream == stream;
    return n;
  }
  // Waits until the walker has gone over the whole store twice from now,
  // so that every frame added before the call has been seen.
  bool wait_walked(int timeout_ms) {
    const uint64_t from = rounds_.load();
    const int64_t end = clk::monotonic_ms() + timeout_ms;
    while (rounds_.load() < from + 2) {
      if (clk::monotonic_ms() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Waits until a frame that `pred` accepts has been kept; the first such
  // frame is copied to `out` when given.
  bool wait_frame(const std::function<bool(const SeenFrame&)>& pred, int timeout_ms, SeenFrame* out = nullptr) {
    const int64_t end = clk::monotonic_ms() + timeout_ms;
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(lock_);
        for (const SeenFrame& f : kept_)
          if (pred(f)) {
            if (out) *out = f;
            return true;
          }
      }
      if (clk::monotonic_ms() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  bool wait_count(int channel, int stream, size_t n, int timeout_ms) {
    const int64_t end = clk::monotonic_ms() + timeout_ms;
    while (count(channel, stream) < n) {
      if (clk::monotonic_ms() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

 private:
  struct Walker {
    int (*cursor)(media::frame_desc_t**);
    int (*advance)(media::frame_desc_t*);
  };
  void walk(const Walker& w, bool keep) {
    std::vector<media::frame_desc_t*> seen;
    media::frame_desc_t* p = nullptr;
    w.cursor(&p);
    while (p && seen.size() < 256) {
      seen.push_back(p);
      if (keep && (!keep_ || keep_(*p))) {
        SeenFrame f;
        f.channel = p->channel;
        f.stream = p->stream;
        f.type = p->frame_type;
        f.encode_format = p->encode_format;
        f.seq = p->frame_seq;
        f.frame_rate = p->frame_rate;
        f.timestamp_ms = p->timestamp_ms;
        if (!p->stale) f.data.assign(p->data, p->data + p->length);
        // The stale release marks a frame before its buffer goes back to the
        // driver: a frame still unmarked after the copy was copied whole.
        f.stale = p->stale != 0;
        if (f.stale) f.data.clear();
        std::lock_guard<std::mutex> lk(lock_);
        kept_.push_back(std::move(f));
      }
      p = p->next.load(std::memory_order_acquire);
    }
    if (!seen.empty()) {
      w.advance(seen.back());
      media::frame_del_batch(seen.data(), int(seen.size()));
    }
  }
  void loop() {
    const Walker rec{media::frame_list_rec_cursor, media::frame_list_rec_advance};
    const Walker net{media::frame_list_net_cursor, media::frame_list_net_advance};
    const Walker rtsp{media::frame_list_rtsp_cursor, media::frame_list_rtsp_advance};
    while (run_) {
      walk(rec, true);
      walk(net, false);
      walk(rtsp, false);
      ++rounds_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever is still listed is walked once more, so every record goes.
    walk(rec, false);
    walk(net, false);
    walk(rtsp, false);
  }

  Filter keep_;
  std::atomic<bool> run_{true};
  std::atomic<uint64_t> rounds_{0};  // walks over all three lists
  std::mutex lock_;
  std::vector<SeenFrame> kept_;
  std::thread thread_;
};

// A board, its configuration, the router and the frame stores in a fresh
// root; the capture threads are started by the tests.
class CaptureFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    board::set_power_handler([this](board::Power p, const char*) {
      if (p == board::Power::Reboot) ++reboots_;
    });
    ASSERT_EQ(board::board_start(), 0);
    ASSERT_EQ(core::config_init("config8.txt"), 0);
    core::sysVideoFormat = 0;
    core::sysEncodeFormat = 1;
    core::run_mode = 0;
    ASSERT_EQ(router_.start(), 0);
    ASSERT_EQ(media::frame_pool_init(), 0);
  }
  void TearDown() override {
    media::cap_enc_stop();
    media::cap_enc_set_record_type_source(nullptr);
    media::frame_pool_init();
    router_.stop();
    board::board_stop();
    board::set_power_handler(nullptr);
    core::run_mode = 0;
    clk::configure(clk::now(), 1.0);
  }

  // A consumer of "/tmp/cap_enc": its registered connection.
  UniqueFd consumer(const char* path, uint16_t type) {
    for (int i = 0; i < 200; ++i) {
      int fd = media::cap_enc_connect(path, type);
      if (fd >= 0) return UniqueFd(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return UniqueFd();
  }

  TempRoot root_;
  core::Router router_;
  std::atomic<int> reboots_{0};
};

}  // namespace kiv::test
