// The encoder thread and the broker together over the simulated encoder:
// consumers ask for channels on "/tmp/cap_enc" and read the frames through
// the video store; motion masks reach a front-chip server of the test's own.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>

#include "board/encoder/encoder.h"
#include "board/models.h"
#include "media/enc_capture.h"
#include "media/tests/capture_fixture.h"

using namespace kiv;
using namespace kiv::media;
using kiv::test::CaptureFixture;
using kiv::test::kFirstFramesMs;
using kiv::test::SeenFrame;
using kiv::test::StoreConsumers;
using kiv::test::wait_until;

namespace {

class CaptureTest : public CaptureFixture {};

}  // namespace

namespace {

bool starts_with_sps(const std::vector<uint8_t>& d) {
  static const uint8_t kSps[] = {0, 0, 0, 1, 0x67};
  return d.size() > sizeof kSps && std::memcmp(d.data(), kSps, sizeof kSps) == 0;
}

// Frames of a channel's stream the encoder thread has taken from the driver.
uint64_t taken(int ch, int stream) { return board::encoder()->stats(ch, stream).taken; }
// Frames the driver made, whether a buffer took them or, every buffer
// waiting to be taken, they were lost.
uint64_t made(int ch, int stream) {
  const board::EncStreamStats s = board::encoder()->stats(ch, stream);
  return s.frames + s.dropped;
}

// What the driver and the encoder thread did with a channel's stream, for
// a failure message.
std::string flow(int ch, int stream) {
  const board::EncStreamStats s = board::encoder()->stats(ch, stream);
  const EncCaptureStats c = enc_capture_stats();
  char line[256];
  std::snprintf(line, sizeof line,
                "ch%d stream %d %dx%d@%d: made %llu dropped %llu taken %llu loops %llu; stored %llu, failed %llu", ch, stream, s.width, s.height, s.fps, (unsigned long long)s.frames, (unsigned long long)s.dropped,
                (unsigned long long)s.taken, (unsigned long long)s.loops_built, (unsigned long long)c.frames_added,
                (unsigned long long)c.add_failed);
  return line;
}

// How often a console line has been printed.
int printed(const ConsoleCapture& con, const std::string& line) {
  const std::string t = con.text();
  int n = 0;
  for (size_t at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
  return n;
}

std::string write_file(const std::string& path, const std::vector<const SeenFrame*>& frames) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (const SeenFrame* s : frames)
    f.write(reinterpret_cast<const char*>(s->data.data()), std::streamsize(s->data.size()));
  return path;
}

}  // namespace

// A consumer starts channel 2's main stream (at 704 x 576) and sub stream
// (352 x 288) and reads them through the store as the record writer does:
// from the first key frame of the new format on, both are H.264 at their
// size and rate with key frames that begin with the SPS; no other channel
// reaches the store; after the stops the flow ends.
TEST_F(CaptureTest, StartedStreamsFlowThroughTheStoreAsH264UntilStopped) {
  proto::cfg_enc_param_t main;
  ASSERT_EQ(core::cfg_get_enc_param(2, &main), 0);
  main.encodeSize = 5;
  main.frameRate = 25;
  ASSERT_EQ(core::cfg_set_enc_param(2, main), 0);
  ASSERT_EQ(core::cfg_set_sub_enc_param(2, core::cfg_sub_enc_param_start()), 0);

  ConsoleCapture con;
  StoreConsumers store;
  ASSERT_EQ(cap_enc_start(), 0);
  UniqueFd rec = consumer(kRecReqPath, ENC_CMD_REC_REG);
  ASSERT_TRUE(rec);
  ASSERT_EQ(enc_cmd_send(rec.get(), ENC_CMD_START, enc_chn_stream(2, 0)), 0);
  ASSERT_EQ(enc_cmd_send(rec.get(), ENC_CMD_START, enc_chn_stream(2, 1)), 0);
  // Five seconds of frames from the first key frame of each stream's new
  // format on, by the frames' own times.
  for (auto [stream, format] : {std::pair{0, 5}, std::pair{1, 1}}) {
    SeenFrame first;
    ASSERT_TRUE(store.wait_frame(
        [stream, format](const SeenFrame& f) {
          return f.stream == stream && f.type == FRAME_TYPE_KEY && f.encode_format == format;
        },
        kFirstFramesMs, &first))
        << flow(2, stream);
    const uint32_t until_ms = first.timestamp_ms + 5000;
    ASSERT_TRUE(store.wait_frame(
        [stream, until_ms](const SeenFrame& f) {
          return f.stream == stream && int32_t(f.timestamp_ms - until_ms) >= 0;
        },
        20000))
        << flow(2, stream) << "; first key frame at " << first.timestamp_ms << ", kept " << store.count(2, stream);
  }
  const std::vector<SeenFrame> frames = store.frames();

  struct Expect {
    int stream, width, height, fps, format;
  };
  for (const Expect& e : {Expect{0, 704, 576, 25, 5}, Expect{1, 352, 288, 3, 1}}) {
    SCOPED_TRACE(e.stream == 0 ? "main stream" : "sub stream");
    std::vector<const SeenFrame*> run;
    for (const SeenFrame& f : frames) {
      EXPECT_EQ(f.channel, 2);
      if (f.stream != e.stream) continue;
      // The writer starts a file at a key frame of the format it was made for.
      if (run.empty() && (f.type != FRAME_TYPE_KEY || f.encode_format != e.format)) continue;
      run.push_back(&f);
    }
    ASSERT_FALSE(run.empty());
    int keys = 0;
    size_t stale = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      const SeenFrame* f = run[i];
      EXPECT_EQ(f->encode_format, e.format);
      EXPECT_EQ(f->frame_rate, e.fps);
      if (!f->stale) {
        EXPECT_EQ(f->type == FRAME_TYPE_KEY, starts_with_sps(f->data)) << "frame " << f->seq;
      }
      keys += f->type == FRAME_TYPE_KEY;
      stale += f->stale;
      // No frame of the stream is missing from the store.
      EXPECT_EQ(f->seq, uint16_t(run.front()->seq + i)) << flow(2, e.stream);
    }
    EXPECT_GE(keys, 1);
    const double span_s = double(run.back()->timestamp_ms - run.front()->timestamp_ms) / 1000.0;
    EXPECT_GE(span_s, 4.5);
    // The stream runs at its configured rate and key interval, not at the
    // creation's fifth and tenth of them. Frames the driver made while the
    // encoder thread was held up (a busy machine) are lost there, so the
    // rate shows in the steps between frames, not in their number: no step
    // is shorter than one frame period, and the frames that waited in the
    // driver follow one another at exactly that period. Between two key
    // frames, as long as no frame was lost, come fewer than the key interval.
    const int period_ms = 1000 / e.fps;
    int shortest_ms = INT32_MAX, since_key = 0;
    for (size_t i = 1; i < run.size(); ++i) {
      const int step_ms = int(run[i]->timestamp_ms - run[i - 1]->timestamp_ms);
      shortest_ms = std::min(shortest_ms, step_ms);
      const bool next = step_ms <= period_ms + 2;
      since_key = run[i]->type == FRAME_TYPE_KEY ? 0 : next ? since_key + 1 : -INT32_MAX / 2;
      if (e.stream == 0) {
        EXPECT_LT(since_key, int(main.encValue)) << "frame " << run[i]->seq;
      }
    }
    EXPECT_NEAR(shortest_ms, period_ms, 2) << flow(2, e.stream);
    // The frames decode as the writer would store them: each stretch between
    // stale frames from its first key frame on (one stretch, the whole run,
    // unless the walk was held up).
    size_t decoded = 0;
    for (size_t i = 0; i < run.size();) {
      std::vector<const SeenFrame*> stretch;
      for (; i < run.size() && !run[i]->stale; ++i)
        if (!stretch.empty() || run[i]->type == FRAME_TYPE_KEY) stretch.push_back(run[i]);
      while (i < run.size() && run[i]->stale) ++i;
      if (stretch.empty()) continue;
      const std::string name = std::string(e.stream == 0 ? "/main" : "/sub") + std::to_string(decoded) + ".h264";
      auto kv = test::probe_video(write_file(root_.dir() + name, stretch), "h264");
      EXPECT_EQ(kv["codec_name"], "h264");
      EXPECT_EQ(kv["width"], std::to_string(e.width));
      EXPECT_EQ(kv["height"], std::to_string(e.height));
      EXPECT_EQ(kv["r_frame_rate"], std::to_string(e.fps) + "/1");
      EXPECT_EQ(kv["nb_read_frames"], std::to_string(stretch.size()));
      decoded += stretch.size();
    }
    EXPECT_GT(decoded, 0u) << stale << " of " << run.size() << " frames stale";
  }

  ASSERT_EQ(enc_cmd_send(rec.get(), ENC_CMD_STOP, enc_chn_stream(2, 0)), 0);
  ASSERT_EQ(enc_cmd_send(rec.get(), ENC_CMD_STOP, enc_chn_stream(2, 1)), 0);
  // Both stops have reached the encoder thread, and the store has been
  // walked past what it held then. The thread goes on taking the frames of
  // the channel's motion stream (the sub stream: the main one is not CIF)
  // and none of them reaches the store; the main stream, whose frames nobody
  // takes any more, is idle: the driver makes none of them.
  ASSERT_TRUE(wait_until([&con] { return printed(con, "stop rec.....") >= 2; }, 20000));
  ASSERT_EQ(printed(con, "stop rec....."), 2);
  ASSERT_TRUE(store.wait_walked(20000));
  store.clear();
  const uint64_t taken_sub = taken(2, 1);
  ASSERT_TRUE(wait_until([&] { return taken(2, 1) >= taken_sub + 2 && !board::encoder()->stats(2, 0).watched; }, 20000))
      << flow(2, 0);
  EXPECT_TRUE(board::encoder()->stats(2, 1).watched);
  const uint64_t made_main = made(2, 0);
  ASSERT_TRUE(wait_until([&] { return taken(2, 1) >= taken_sub + 5; }, 20000));  // a second and more of the sub's
  EXPECT_EQ(made(2, 0), made_main) << flow(2, 0);
  ASSERT_TRUE(store.wait_walked(20000));
  EXPECT_EQ(store.count(2, 0), 0u);
  EXPECT_EQ(store.count(2, 1), 0u);
  // Started again, the main stream's frames flow from a key frame on.
  ASSERT_EQ(enc_cmd_send(rec.get(), ENC_CMD_START, enc_chn_stream(2, 0)), 0);
  SeenFrame again;
  ASSERT_TRUE(store.wait_frame([](const SeenFrame& f) { return f.stream == 0; }, kFirstFramesMs, &again))
      << flow(2, 0);
  EXPECT_EQ(again.type, FRAME_TYPE_KEY);
  if (!again.stale) {
    EXPECT_TRUE(starts_with_sps(again.data));
  }
  ASSERT_EQ(enc_cmd_send(rec.get(), ENC_CMD_STOP, enc_chn_stream(2, 0)), 0);
  ASSERT_TRUE(wait_until([&con] { return printed(con, "stop rec.....") >= 3; }, 20000));

  // Every buffer the thread took went back to the driver exactly once, and
  // every record of the store is free again.
  store.stop();
  auto outstanding = [] {
    int n = 0;
    for (int ch = 0; ch < 8; ++ch)
      for (int k = 0; k < 2; ++k) n += board::encoder()->stats(ch, k).outstanding;
    return n;
  };
  wait_until([&] { return outstanding() == 0; }, 20000);
  EXPECT_EQ(outstanding(), 0);
  for (int ch = 0; ch < 8; ++ch)
    for (int k = 0; k < 2; ++k) EXPECT_EQ(board::encoder()->stats(ch, k).bad_releases, 0u);
  EXPECT_EQ(frame_store_video_stats().in_use, 0);
  EXPECT_GT(enc_capture_stats().returned_unrequested, 0u);
}

// Pause holds every buffer back from the store, resume lets them in again;
// a snapshot of a channel lands in its file.
TEST_F(CaptureTest, PauseAndResumeAndSnapshot) {
  ConsoleCapture con;
  StoreConsumers store;
  ASSERT_EQ(cap_enc_start(), 0);
  UniqueFd net = consumer(kNetReqPath, ENC_CMD_NET_REG);
  ASSERT_TRUE(net);
  ASSERT_EQ(enc_cmd_send(net.get(), ENC_CMD_START, enc_chn_stream(6, 0)), 0);
  ASSERT_TRUE(store.wait_count(6, 0, 1, kFirstFramesMs));
  ASSERT_TRUE(store.wait_count(6, 0, 10, 20000));

  ASSERT_EQ(enc_cmd_send(net.get(), ENC_CMD_DEV_STOP, 6), 0);
  // The pause has reached the encoder thread, and the store has been walked
  // past what it held then. The driver goes on making frames, and none is
  // taken or reaches the store.
  ASSERT_TRUE(wait_until([&con] { return con.contains("enc_pause\n"); }, 20000));
  ASSERT_TRUE(store.wait_walked(20000));
  store.clear();
  const uint64_t taken_paused = taken(6, 0), made_paused = made(6, 0);
  ASSERT_TRUE(wait_until([&] { return made(6, 0) >= made_paused + 10; }, 20000));
  ASSERT_TRUE(store.wait_walked(20000));
  EXPECT_EQ(taken(6, 0), taken_paused);
  EXPECT_EQ(store.count(6, 0), 0u);
  ASSERT_EQ(enc_cmd_send(net.get(), ENC_CMD_DEV_START, 6), 0);
  EXPECT_TRUE(store.wait_count(6, 0, 10, 20000));

  ASSERT_EQ(enc_cmd_send(net.get(), ENC_CMD_SNAPSHOT, 4), 0);
  const std::string file = root_path("/04");
  // The file is whole once it ends as a JPEG picture ends.
  std::vector<uint8_t> jpeg;
  wait_until(
      [&] {
        std::ifstream f(file, std::ios::binary);
        jpeg.assign(std::istreambuf_iterator<char>(f), {});
        return jpeg.size() >= 4 && jpeg[jpeg.size() - 2] == 0xFF && jpeg[jpeg.size() - 1] == 0xD9;
      },
      20000);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
}

// A stream nobody started is not waited on, so the driver makes none of
// its frames; started, it is waited on only once the apply thread has
// carried out its start (forced key frame, parameters, apply): its first
// frame in the store is the one key frame of its new parameters, and the
// frames after it follow in time. The apply thread is held at the start's
// first record while the encoder thread goes on polling.
TEST_F(CaptureTest, AStreamStartedFromNothingBeginsWithOneKeyFrameOfItsParameters) {
  // Channel 3: the main stream is the motion stream (CIF, the faster), the
  // sub stream starts as an RTSP client starts it (3 a second, one key
  // frame in 100, other parameters than the channel was created with).
  proto::cfg_enc_param_t main;
  ASSERT_EQ(core::cfg_get_enc_param(3, &main), 0);
  main.encodeSize = 1;
  main.frameRate = 25;
  ASSERT_EQ(core::cfg_set_enc_param(3, main), 0);
  const proto::cfg_enc_param_t sub{0, 1, 3, 4, 100, 1, 131, 0};
  ASSERT_EQ(core::cfg_set_sub_enc_param(3, sub), 0);

  struct Hold {
    std::mutex m;
    std::condition_variable cv;
    bool armed = true, held = false, go = false;
  };
  auto hold = std::make_shared<Hold>();
  enc_capture_set_apply_hook([hold](uint32_t) {
    std::unique_lock<std::mutex> lk(hold->m);
    if (!hold->armed) return;
    hold->armed = false;
    hold->held = true;
    hold->cv.notify_all();
    hold->cv.wait(lk, [&] { return hold->go; });
  });
  auto let_go = [hold] {
    std::lock_guard<std::mutex> lk(hold->m);
    hold->go = true;
    hold->cv.notify_all();
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{[&] {
    let_go();
    enc_capture_set_apply_hook(nullptr);
  }};

  StoreConsumers store([](const frame_desc_t& f) { return f.channel == 3 && f.stream == 1; });
  ASSERT_EQ(cap_enc_start(), 0);
  UniqueFd rtsp = consumer(kRtspReqPath, ENC_CMD_RTSP_REG);
  ASSERT_TRUE(rtsp);
  // The channel's main stream is taken (motion), its sub stream is idle.
  ASSERT_TRUE(wait_until([] { return taken(3, 0) >= 2 && !board::encoder()->stats(3, 1).watched; }, kFirstFramesMs))
      << flow(3, 1);
  ASSERT_EQ(enc_cmd_send(rtsp.get(), ENC_CMD_START, enc_chn_stream(3, 1)), 0);
  {
    std::unique_lock<std::mutex> lk(hold->m);
    ASSERT_TRUE(hold->cv.wait_for(lk, std::chrono::milliseconds(kFirstFramesMs), [&] { return hold->held; }));
  }
  // The encoder thread has read the start (the apply thread holds its first
  // record) and polls on: two main frames taken after it.
  const uint64_t main_taken = taken(3, 0);
  ASSERT_TRUE(wait_until([&] { return taken(3, 0) >= main_taken + 2; }, kFirstFramesMs)) << flow(3, 0);
  EXPECT_FALSE(board::encoder()->stats(3, 1).watched) << "waited on before its start was carried out";
  let_go();
  SeenFrame first;
  ASSERT_TRUE(store.wait_frame([](const SeenFrame&) { return true; }, kFirstFramesMs, &first)) << flow(3, 1);
  ASSERT_TRUE(store.wait_count(3, 1, 4, 20000)) << flow(3, 1);
  const std::vector<SeenFrame> frames = store.frames();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0].type, FRAME_TYPE_KEY);
  EXPECT_EQ(frames[0].frame_rate, 3);
  for (size_t i = 1; i < frames.size(); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frames[i].type, FRAME_TYPE_OTHER) << "one key frame at the start";
    EXPECT_EQ(frames[i].frame_rate, 3);
    EXPECT_GT(int32_t(frames[i].timestamp_ms - frames[i - 1].timestamp_ms), 0);
    EXPECT_EQ(frames[i].seq, uint16_t(frames[0].seq + i));
  }
}
