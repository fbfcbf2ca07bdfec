// The encoder thread and the broker together over the simulated encoder:
// consumers ask for channels on "/tmp/cap_enc" and read the frames through
// the video store; motion masks reach a front-chip server of the test's own.
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <tuple>

#include "board/encoder/encoder.h"
#include "board/models.h"
#include "media/enc_capture.h"
#include "media/tests/capture_fixture.h"

using namespace kiv;
using namespace kiv::media;
using kiv::test::CaptureFixture;
using kiv::test::SeenFrame;
using kiv::test::StoreConsumers;

namespace {

class CaptureTest : public CaptureFixture {};

}  // namespace

namespace {

bool starts_with_sps(const std::vector<uint8_t>& d) {
  static const uint8_t kSps[] = {0, 0, 0, 1, 0x67};
  return d.size() > sizeof kSps && std::memcmp(d.data(), kSps, sizeof kSps) == 0;
}

// What the store held, for a failure's message: frames per stream, format and type.
std::string summary(const std::vector<SeenFrame>& frames) {
  std::map<std::tuple<int, int, int>, int> n;
  for (const SeenFrame& f : frames) ++n[{f.stream, f.encode_format, f.type}];
  std::string out = std::to_string(frames.size()) + " frames;";
  for (auto& [k, v] : n)
    out += " stream " + std::to_string(std::get<0>(k)) + " format " + std::to_string(std::get<1>(k)) + " type " +
           std::to_string(std::get<2>(k)) + ": " + std::to_string(v) + ";";
  return out;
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
  // Over five seconds of frames from the first key frame of each stream's
  // new format on (the encoder makes the new formats' frames first, which
  // takes a while on a busy machine; the time limits only bound a failure).
  for (auto [stream, format] : {std::pair{0, 5}, std::pair{1, 1}}) {
    uint32_t first_ms = 0;
    ASSERT_TRUE(store.wait_frame(
        [stream, format, &first_ms](const SeenFrame& f) {
          first_ms = f.timestamp_ms;
          return f.stream == stream && f.type == FRAME_TYPE_KEY && f.encode_format == format;
        },
        120000))
        << "stream " << stream << ": " << summary(store.frames());
    ASSERT_TRUE(store.wait_frame(
        [stream, first_ms](const SeenFrame& f) { return f.stream == stream && int64_t(f.timestamp_ms) - int64_t(first_ms) >= 5200; },
        120000))
        << "stream " << stream;
  }
  const std::vector<SeenFrame> frames = store.frames();
  // A machine too busy to hand frames on within the store's age limit has
  // them released as stale (each with a console line); only those may be
  // missing.
  const std::string console = con.text();
  size_t released = 0;
  for (size_t at = console.find("xxxxx frame_release"); at != std::string::npos;
       at = console.find("xxxxx frame_release", at + 1))
    ++released;
  size_t missing = 0;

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
    size_t whole = run.size();  // frames before the first gap
    size_t stream_missing = 0, steps = 0, at_pace = 0;
    const int period_ms = 1000 / e.fps;
    for (size_t i = 0; i < run.size(); ++i) {
      const SeenFrame* f = run[i];
      EXPECT_EQ(f->encode_format, e.format);
      EXPECT_EQ(f->frame_rate, e.fps);
      EXPECT_EQ(f->type == FRAME_TYPE_KEY, starts_with_sps(f->data)) << "frame " << f->seq;
      keys += f->type == FRAME_TYPE_KEY;
      if (i > 0) {
        // In order, and gaps only where frames were released as stale.
        const uint16_t step = uint16_t(f->seq - run[i - 1]->seq);
        EXPECT_GE(step, 1) << "frame " << f->seq;
        EXPECT_LT(step, 100) << "frame " << f->seq;
        stream_missing += step > 1 ? step - 1u : 0u;
        // Stamped at the stream's pace: one frame period apart, but where
        // a machine too busy to take the frames made the encoder drop some.
        const int64_t d_ms = int64_t(f->timestamp_ms) - int64_t(run[i - 1]->timestamp_ms);
        ++steps;
        at_pace += std::abs(d_ms - period_ms) <= 3 ? 1 : 0;
        if ((step > 1 || d_ms > period_ms * 3 / 2) && whole == run.size()) whole = i;
      }
    }
    missing += stream_missing;
    // One key frame a second, unless frames were lost.
    if (whole == run.size()) {
      EXPECT_GE(keys, e.stream == 0 ? 5 : 1);
    }
    const double span_s = double(run.back()->timestamp_ms - run.front()->timestamp_ms) / 1000.0;
    EXPECT_GE(span_s, 4.5);
    EXPECT_GE(at_pace * 4, steps * 3) << at_pace << " of " << steps << " frames one period apart";
    // The frames up to the first gap decode as the stream's format.
    run.resize(whole);
    auto kv = test::probe_video(write_file(root_.dir() + (e.stream == 0 ? "/main.h264" : "/sub.h264"), run), "h264");
    EXPECT_EQ(kv["codec_name"], "h264");
    EXPECT_EQ(kv["width"], std::to_string(e.width));
    EXPECT_EQ(kv["height"], std::to_string(e.height));
    EXPECT_EQ(kv["r_frame_rate"], std::to_string(e.fps) + "/1");
    EXPECT_EQ(kv["nb_read_frames"], std::to_string(run.size()));
  }
  EXPECT_LE(missing, released);

  ASSERT_EQ(enc_cmd_send(rec.get(), ENC_CMD_STOP, enc_chn_stream(2, 0)), 0);
  ASSERT_EQ(enc_cmd_send(rec.get(), ENC_CMD_STOP, enc_chn_stream(2, 1)), 0);
  // Both stops have reached the encoder thread, and the store has been
  // walked past what it held then.
  auto stops = [&con] {
    const std::string t = con.text();
    int n = 0;
    for (size_t at = t.find("stop rec....."); at != std::string::npos; at = t.find("stop rec.....", at + 1)) ++n;
    return n;
  };
  const int64_t stop_end = clk::monotonic_ms() + 60000;
  while (stops() < 2 && clk::monotonic_ms() < stop_end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(stops(), 2);
  ASSERT_TRUE(store.wait_walked(60000));
  store.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(store.count(2, 0), 0u);
  EXPECT_EQ(store.count(2, 1), 0u);

  // Every buffer the thread took went back to the driver exactly once, and
  // every record of the store is free again.
  store.stop();
  const int64_t end = clk::monotonic_ms() + 60000;
  auto outstanding = [] {
    int n = 0;
    for (int ch = 0; ch < 8; ++ch)
      for (int k = 0; k < 2; ++k) n += board::encoder()->stats(ch, k).outstanding;
    return n;
  };
  while (outstanding() != 0 && clk::monotonic_ms() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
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
  // The board's encoder first builds every started stream's loop, one after
  // another: on a busy machine the first frames take a while.
  ASSERT_TRUE(store.wait_count(6, 0, 10, 120000));

  ASSERT_EQ(enc_cmd_send(net.get(), ENC_CMD_DEV_STOP, 6), 0);
  // The pause has reached the encoder thread, and the store has been walked
  // past what it held then.
  const int64_t pause_end = clk::monotonic_ms() + 60000;
  while (!con.contains("enc_pause\n") && clk::monotonic_ms() < pause_end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(con.contains("enc_pause\n"));
  ASSERT_TRUE(store.wait_walked(60000));
  store.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(store.count(6, 0), 0u);
  ASSERT_EQ(enc_cmd_send(net.get(), ENC_CMD_DEV_START, 6), 0);
  EXPECT_TRUE(store.wait_count(6, 0, 10, 60000));

  ASSERT_EQ(enc_cmd_send(net.get(), ENC_CMD_SNAPSHOT, 4), 0);
  const std::string file = root_path("/04");
  struct stat st {};
  // The file is written while the test looks: wait for the image's end.
  auto read_file = [&file] {
    std::ifstream f(file, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), {});
  };
  auto complete = [](const std::vector<uint8_t>& d) {
    return d.size() >= 4 && d[d.size() - 2] == 0xFF && d[d.size() - 1] == 0xD9;
  };
  std::vector<uint8_t> jpeg = read_file();
  const int64_t end = clk::monotonic_ms() + 60000;
  while (!complete(jpeg) && clk::monotonic_ms() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    jpeg = read_file();
  }
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_GE(jpeg.size(), 4u);
  EXPECT_EQ(jpeg[0], 0xFF);
  EXPECT_EQ(jpeg[1], 0xD8);
  EXPECT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  EXPECT_EQ(jpeg[jpeg.size() - 1], 0xD9);
}
