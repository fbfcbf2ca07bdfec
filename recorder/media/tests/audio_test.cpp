// Audio: the IMA ADPCM codec against worked examples, the capture thread
// with the simulated sound device and a broker of the test's own, and the
// output thread playing a recording to the board's audio output, driven
// over "/tmp/cap_dec" as the playback manager would.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <map>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/temp_root.h"
#include "board/audio.h"
#include "board/devices.h"
#include "board/i2c.h"
#include "core/config_sections.h"
#include "core/config_store.h"
#include "local/fchip_audio.h"
#include "local/fchip_type.h"
#include "media/adpcm.h"
#include "media/audio_cap.h"
#include "media/audio_dec.h"
#include "media/frame_store.h"
#include "media/kif.h"
#include "media/rec_index.h"
#include "media/tests/audio_fixture.h"
#include "media/tests/disk_fixture.h"

using namespace kiv;
using namespace kiv::media;
using namespace kiv::media::testing;

namespace {

// ---- the codec ------------------------------------------------------------------------

TEST(Adpcm, DecodesWorkedBlocksBitForBit) {
  // The standard decoder's sums: code 7 at step 7 is 0 + 7 + 3 + 1 = 11 (a
  // decoder that rounds (2c + 1) x step / 8 would give 13); the sign bit
  // subtracts; the index moves by the table and stays within 0-88; the
  // value stays within 16 bits.
  struct Case {
    const char* what;
    std::vector<uint8_t> block;
    std::vector<int16_t> want;
  } cases[] = {
      {"steps from index 0", {0xE8, 0x03, 0, 0, 0xF7, 0x80}, {1000, 1011, 981, 985, 982}},
      {"clamped at the top", {0xF0, 0x7F, 88, 0, 0x77}, {32752, 32767, 32767}},
      {"clamped at the bottom", {0x10, 0x80, 88, 0, 0xFF}, {-32752, -32768, -32768}},
      {"index past the table read as 88", {0, 0, 200, 0, 0x00}, {0, 4095, 7819}},
  };
  for (const Case& c : cases) {
    std::vector<int16_t> got(c.want.size());
    adpcm_decode_samples(c.block.data(), got.data(), int(got.size()));
    EXPECT_EQ(got, c.want) << c.what;
  }
  // The output layout: each sample twice, s16 little-endian, 4 bytes a frame.
  uint8_t out[5 * 4];
  ASSERT_EQ(adpcm_decode(cases[0].block.data(), out, 5, 2), 20);
  EXPECT_EQ(proto::get_le16(out + 4), 1011);
  EXPECT_EQ(proto::get_le16(out + 6), 1011);
  EXPECT_EQ(int16_t(proto::get_le16(out + 8)), 981);
}

TEST(Adpcm, CodesAToneThatDecodesCloseAndCarriesTheStepIndex) {
  // 4 blocks of an 8-bit tone at channel stride 8 (the capture layout).
  const int n = kAdpcmSamplesPerBlock;
  std::vector<uint8_t> in(size_t(n) * 8 * 4);
  for (size_t i = 0; i < in.size() / 8; ++i) in[i * 8 + 3] = uint8_t(board::camera_tone_sample(0, int64_t(i)));
  adpcm_state_t st;
  int last_index = -1;
  for (int b = 0; b < 4; ++b) {
    uint8_t block[kAdpcmBlockBytes];
    ASSERT_EQ(adpcm_encode(&st, b == 0, &in[size_t(b) * n * 8 + 3], block, n, 8), kAdpcmBlockBytes);
    EXPECT_EQ(int16_t(proto::get_le16(block)), int(int8_t(in[size_t(b) * n * 8 + 3])) * 256) << "first sample as is";
    if (b == 0) EXPECT_EQ(block[2], 0) << "a first block starts at index 0";
    else EXPECT_EQ(block[2], last_index) << "later blocks go on from the state";
    last_index = st.index;
    std::vector<int16_t> dec(static_cast<size_t>(n));
    adpcm_decode_samples(block, dec.data(), n);
    double err = 0, sig = 0;
    for (int i = 0; i < n; ++i) {
      const double x = int8_t(in[(size_t(b) * n + size_t(i)) * 8 + 3]) * 256.0;
      err += (dec[size_t(i)] - x) * (dec[size_t(i)] - x);
      sig += x * x;
    }
    EXPECT_GT(10 * std::log10(sig / err), b == 0 ? 15.0 : 25.0) << "block " << b;
  }
  EXPECT_EQ(adpcm_encode(&st, 1, in.data(), in.data(), 0, 8), 0);
}

// ---- the sound device's output ------------------------------------------------------------

// The output trigger holds the device still: while it is off no queued block
// starts and the queue keeps its bytes; set again, the queue plays on.
TEST(AudioOutput, AHeldOutputStartsNoBlockUntilReleased) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  clk::configure(clk::now(), 1.0);
  auto dsp = std::make_shared<board::AudioModel>(nullptr);
  board::add_device("/dev/dsp", dsp);
  board::DevFd fd(board::dev_open("/dev/dsp", O_WRONLY));
  ASSERT_TRUE(fd);
  const std::vector<uint8_t> block(2000, 0x11);  // 62.5 ms each
  for (int i = 0; i < 3; ++i) ASSERT_EQ(board::dev_write(fd.get(), block.data(), block.size()), 2000);
  auto delay = [&] {
    int v = -1;
    EXPECT_EQ(board::dev_ioctl(fd.get(), board::SNDCTL_DSP_GETODELAY, &v, sizeof v), 0);
    return v;
  };
  auto trigger = [&](int v) { ASSERT_EQ(board::dev_ioctl(fd.get(), board::SNDCTL_DSP_SETTRIGGER, &v, sizeof v), 0); };
  trigger(0);
  const int held = delay();
  const uint64_t played = dsp->state().played_bytes;
  EXPECT_GT(held, 4000);
  ::usleep(150 * 1000);
  EXPECT_EQ(delay(), held);
  EXPECT_EQ(dsp->state().played_bytes, played) << "no block started while held";
  trigger(board::PCM_ENABLE_OUTPUT);
  const int64_t end = clk::monotonic_ms() + 5000;
  while (delay() != 0 && clk::monotonic_ms() < end) ::usleep(10 * 1000);
  EXPECT_EQ(delay(), 0);
  EXPECT_EQ(dsp->state().played_bytes, 6000u);
  fd.reset();
  board::clear_devices();
}

// ---- capture ------------------------------------------------------------------------------

struct Block {
  int channel;
  uint32_t ts;
  std::vector<uint8_t> data;  // the 264 bytes of the slot
};

// The record writer's walk over the audio store.
std::vector<Block> drain_audio() {
  std::vector<Block> out;
  frame_desc_t* p = nullptr;
  audio_frame_rec_cursor(&p);
  std::vector<frame_desc_t*> seen;
  for (; p; p = p->next.load()) {
    seen.push_back(p);
    out.push_back({p->channel, p->timestamp_ms, std::vector<uint8_t>(p->data, p->data + p->length)});
  }
  if (!seen.empty()) {
    audio_frame_rec_advance(seen.back());
    audio_frame_del_batch(seen.data(), int(seen.size()));
  }
  return out;
}

class AudioCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    clk::configure(clk::now(), 4.0);
    board::add_device("/dev/dsp", dsp_);
    ASSERT_EQ(audio_frame_pool_init(), 0);
    ASSERT_TRUE(broker_.listening());
    ASSERT_EQ(audio_cap_enc_start(), 0);
    uint8_t reg[enc_cmd_t::kSize];
    ASSERT_TRUE(broker_.accept_client(reg, sizeof reg));
    const enc_cmd_t r = enc_cmd_decode(reg);
    EXPECT_EQ(r.cmd, ENC_CMD_AUDIO_REG);
    EXPECT_EQ(r.chn, 0);
  }
  void TearDown() override {
    audio_cap_enc_stop();
    drain_audio();
    board::clear_devices();
    clk::configure(clk::now(), 1.0);
  }
  void send(uint16_t cmd, uint16_t chn) { ASSERT_EQ(enc_cmd_send(broker_.fd(), cmd, chn), 0); }
  // Blocks coded from now on until each of the channels has at least n (the
  // capture thread may lag on a busy machine; it catches up). A stretch in
  // which the thread fell so far behind that the device dropped sound has
  // gaps no recording would have: it is collected again.
  std::vector<Block> blocks_until(std::initializer_list<int> channels, size_t n) {
    std::vector<Block> got;
    for (int attempt = 0; attempt < 5; ++attempt) {
      drain_audio();
      const uint64_t overruns = dsp_->state().overrun_frames;
      got.clear();
      std::map<int, size_t> per;
      wait_for(
          [&] {
            for (Block& b : drain_audio()) {
              ++per[b.channel];
              got.push_back(std::move(b));
            }
            for (int c : channels)
              if (per[c] < n) return false;
            return true;
          },
          20000);
      if (dsp_->state().overrun_frames == overruns) break;
    }
    return got;
  }

  TempRoot root_;
  std::shared_ptr<board::AudioModel> dsp_ = std::make_shared<board::AudioModel>(nullptr);
  FakeServer broker_{kCapEncPath};
};

TEST_F(AudioCapTest, CodesEachSwitchedOnChannelsToneWhileAnyConsumerWantsIt) {
  ConsoleCapture con;
  send(ENC_CMD_AUDIO_STATE, 1);  // one consumer drops the references here
  send(ENC_CMD_AUDIO_START, 3);
  send(ENC_CMD_AUDIO_START, 3);
  send(ENC_CMD_AUDIO_START, 6);
  ASSERT_TRUE(wait_for([] { return audio_cap_stats().open_count[6] == 1; }));
  EXPECT_TRUE(con.contains("audio rec start ch = 3\n"));
  EXPECT_TRUE(con.contains("start acap[0].audioEncOpen_cnt[3] = 2\n"));

  std::vector<Block> got = blocks_until({3, 6}, 19);  // 1.2 s
  std::map<int, std::vector<int16_t>> pcm;
  std::map<int, std::vector<uint32_t>> ts;
  for (const Block& b : got) {
    ASSERT_EQ(b.data.size(), 264u);
    EXPECT_EQ(proto::get_le32(b.data.data()), b.ts);
    EXPECT_EQ(b.data[4], b.channel);
    EXPECT_EQ(b.data[5], 0x40);
    EXPECT_EQ(b.data[6], 16);
    EXPECT_EQ(b.data[7], 0);
    std::vector<int16_t> s(static_cast<size_t>(kAdpcmSamplesPerBlock));
    adpcm_decode_samples(b.data.data() + 8, s.data(), kAdpcmSamplesPerBlock);
    pcm[b.channel].insert(pcm[b.channel].end(), s.begin(), s.end());
    ts[b.channel].push_back(b.ts);
  }
  ASSERT_EQ(pcm.size(), 2u) << "only the switched-on channels";
  ASSERT_GE(ts[3].size(), 10u);
  // One read codes both channels, with one timestamp. The test's drains may
  // fall between the two blocks of a read: a block at either end of the
  // collection whose partner fell outside it is left out.
  std::vector<uint32_t>& a = ts[3];
  std::vector<uint32_t>& b = ts[6];
  if (a.front() != b.front()) {
    std::vector<uint32_t>& earlier = a.front() < b.front() ? a : b;
    earlier.erase(earlier.begin());
  }
  if (a.back() != b.back()) (a.back() > b.back() ? a : b).pop_back();
  EXPECT_EQ(a, b);
  std::vector<int> tones;
  for (int c = 0; c < 8; ++c) tones.push_back(board::camera_tone_hz(c));
  EXPECT_EQ(dominant_tone(pcm[3], tones), board::camera_tone_hz(3));
  EXPECT_EQ(dominant_tone(pcm[6], tones), board::camera_tone_hz(6));
  // Timestamps: 62 ms apart between the wall-clock readings of every 16th block.
  int steps62 = 0;
  for (size_t i = 1; i < ts[3].size(); ++i) steps62 += ts[3][i] - ts[3][i - 1] == 62;
  EXPECT_GE(steps62, int(ts[3].size()) - 1 - int(ts[3].size() / 16) - 1);

  // One consumer's stop keeps channel 3 coded; the second stops it.
  send(ENC_CMD_AUDIO_STOP, 3);
  ASSERT_TRUE(wait_for([] { return audio_cap_stats().open_count[3] == 1; }));
  drain_audio();
  int ch3 = 0;
  EXPECT_TRUE(wait_for(
      [&] {
        for (const Block& b : drain_audio()) ch3 += b.channel == 3;
        return ch3 > 0;
      },
      20000));
  send(ENC_CMD_AUDIO_STOP, 3);
  send(ENC_CMD_AUDIO_STOP, 3);  // nothing to undo: stays at 0
  ASSERT_TRUE(wait_for([] { return audio_cap_stats().open_count[3] == 0; }));
  // Every block coded from now on comes after the stop: channel 6's go on,
  // channel 3 has none.
  drain_audio();
  ch3 = 0;
  int ch6 = 0;
  EXPECT_TRUE(wait_for(
      [&] {
        for (const Block& b : drain_audio()) {
          ch3 += b.channel == 3;
          ch6 += b.channel == 6;
        }
        return ch6 >= 5;
      },
      20000));
  EXPECT_EQ(ch3, 0);
  EXPECT_EQ(audio_cap_stats().open_count[3], 0);
  EXPECT_TRUE(audio_cap_stats().device_open) << "the device stays open";
}

TEST_F(AudioCapTest, BlocksWithoutConsumersOrBadChannelsAreNotAdded) {
  // No reference count yet: nothing enters the store; a channel beyond the
  // group is refused.
  send(ENC_CMD_AUDIO_START, 2);
  send(ENC_CMD_AUDIO_START, 9);
  ASSERT_TRUE(wait_for([] { return audio_cap_stats().open_count[2] == 1; }));
  // Reads made with channel 2 switched on add nothing.
  const uint64_t reads = audio_cap_stats().reads;
  ASSERT_TRUE(wait_for([reads] { return audio_cap_stats().reads >= reads + 4; }, 20000));
  EXPECT_TRUE(drain_audio().empty());
  // Each read takes a slot while it codes the block, and the store refuses
  // the block once it is coded: while the thread goes on reading, a slot is
  // in use now and then. Channel 2 switched off, by a command the thread
  // takes between two reads: once that is seen, no read is half done and
  // none takes a slot any more, so every refused slot must be back.
  send(ENC_CMD_AUDIO_STOP, 2);
  ASSERT_TRUE(wait_for([] { return audio_cap_stats().open_count[2] == 0; }));
  EXPECT_TRUE(drain_audio().empty());
  EXPECT_EQ(frame_store_audio_stats().in_use, 0) << "refused slots go back";
  send(ENC_CMD_AUDIO_START, 2);
  ASSERT_TRUE(wait_for([] { return audio_cap_stats().open_count[2] == 1; }));
  send(ENC_CMD_AUDIO_STATE, 1);
  ASSERT_TRUE(wait_for([] { return audio_cap_stats().ref_count == 1; }));
  std::vector<Block> got;
  ASSERT_TRUE(wait_for(
      [&] {
        for (Block& b : drain_audio()) got.push_back(std::move(b));
        return got.size() >= 3;
      },
      20000));
  for (const Block& b : got) EXPECT_EQ(b.channel, 2);
}

// Runs a program (no shell) and waits for it; its exit status, -1 when it
// could not be run.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<int16_t> s16_of(const std::vector<uint8_t>& raw) {
  std::vector<int16_t> s;
  for (size_t i = 0; i + 2 <= raw.size(); i += 2) s.push_back(int16_t(proto::get_le16(&raw[i])));
  return s;
}

TEST_F(AudioCapTest, RecordedBlocksDecodeInSoxAndFfmpegToEachChannelsTone) {
  if (run({"sox", "--version"}) != 0 || run({"ffmpeg", "-version"}) != 0) GTEST_SKIP() << "sox or ffmpeg missing";
  send(ENC_CMD_AUDIO_STATE, 1);
  send(ENC_CMD_AUDIO_START, 1);
  send(ENC_CMD_AUDIO_START, 6);
  ASSERT_TRUE(wait_for([] { return audio_cap_stats().open_count[6] == 1; }));
  std::map<int, std::vector<Block>> by_channel;
  for (const Block& b : blocks_until({1, 6}, 32)) by_channel[b.channel].push_back(b);  // 2 s
  ASSERT_EQ(by_channel.size(), 2u);

  std::vector<int> tones;
  for (int c = 0; c < 8; ++c) tones.push_back(board::camera_tone_hz(c));
  for (auto& [ch, blocks] : by_channel) {
    SCOPED_TRACE(ch);
    ASSERT_GE(blocks.size(), 16u);
    // A recording of the channel's blocks, as the record writer stores them:
    // each block with its 8-byte header as one sample of the audio stream.
    const std::string kif = root_.dir() + "/ch" + std::to_string(ch) + ".kif";
    kif_file* f = kif_open(kif.c_str(), KIF_MODE_WRITE);
    ASSERT_NE(f, nullptr);
    kif_stream_info ai;
    ai.type = KIF_STREAM_AUDIO;
    ai.rate = 8000;
    ai.scale = kAdpcmSamplesPerBlock;
    ai.start_time = blocks[0].ts / 1000;
    std::strcpy(ai.name, "kif audio stream.");
    kif_stream* a = kif_add_stream(f, &ai);
    ASSERT_NE(a, nullptr);
    std::vector<int16_t> ours;
    for (const Block& b : blocks) {
      ASSERT_EQ(kif_write_frame(a, b.data.data(), int(b.data.size()), 0), 0);
      std::vector<int16_t> s(static_cast<size_t>(kAdpcmSamplesPerBlock));
      adpcm_decode_samples(b.data.data() + 8, s.data(), kAdpcmSamplesPerBlock);
      ours.insert(ours.end(), s.begin(), s.end());
    }
    ASSERT_EQ(kif_stream_close(a), 0);
    ASSERT_EQ(kif_close(f), 0);

    const std::string wav = kif + ".wav", sox_raw = kif + ".sox.raw", ff_raw = kif + ".ff.raw";
    ASSERT_EQ(run({KIFTOOL_PATH, "audio", kif, wav}), 0);
    ASSERT_EQ(run({"sox", wav, "-t", "raw", "-e", "signed-integer", "-b", "16", "-L", sox_raw}), 0);
    ASSERT_EQ(run({"ffmpeg", "-v", "error", "-y", "-i", wav, "-f", "s16le", "-acodec", "pcm_s16le", ff_raw}), 0);
    const std::vector<int16_t> by_sox = s16_of(read_host(sox_raw));
    const std::vector<int16_t> by_ffmpeg = s16_of(read_host(ff_raw));
    EXPECT_EQ(by_sox, ours) << "the standard IMA decoder, sample for sample";
    ASSERT_EQ(by_ffmpeg.size(), ours.size());
    EXPECT_EQ(dominant_tone(by_sox, tones), board::camera_tone_hz(ch));
    EXPECT_EQ(dominant_tone(by_ffmpeg, tones), board::camera_tone_hz(ch));
  }
}

// ---- output ---------------------------------------------------------------------------------

constexpr uint32_t T0 = 1700000000;
constexpr unsigned kSlotId = 5;
constexpr int kRecChannel = 2;
constexpr int kBlocks = 60;

// A recording's blocks, each of its own pseudo-random sound so that every
// decoded block is unique and can be found again in the jack's output.
std::vector<std::vector<uint8_t>> make_blocks(int n) {
  std::vector<std::vector<uint8_t>> blocks;
  uint32_t seed = 12345;
  adpcm_state_t st;
  std::vector<uint8_t> in(kAdpcmSamplesPerBlock);
  for (int b = 0; b < n; ++b) {
    for (auto& x : in) {
      seed = seed * 1103515245 + 12345;
      x = uint8_t(seed >> 24);
    }
    std::vector<uint8_t> block(kAdpcmBlockBytes);
    adpcm_encode(&st, b == 0, in.data(), block.data(), kAdpcmSamplesPerBlock, 1);
    blocks.push_back(block);
  }
  return blocks;
}

class AudioDecTest : public IndexedDiskFixture {
 protected:
  void SetUp() override {
    IndexedDiskFixture::SetUp();
    clk::configure(clk::now(), 4.0);
    ASSERT_EQ(core::config_init("config8.txt"), 0);
    proto::cfg_output_t o;
    core::cfg_get_output(&o);
    o.volume = 15;
    core::cfg_set_output(o);
    // The decoder chips on the bus, and the sound device with its jack.
    ::setenv("KIV_BOARD_DECODER", "tw2864", 1);
    local::sys_decoder_type("2864");
    local::fchip_audio_reset();
    bus_ = std::make_shared<board::I2cBus>(nullptr);
    board::add_device("/dev/i2c-0", bus_);
    jack_ = board::audio_add_device(bus_);
    audio_chip_ops ops;
    ops.live_select = local::fchip_audio_live_select;
    ops.volume_set = local::fchip_audio_volume_set;
    ops.output_enable = local::fchip_audio_output_enable;
    ops.playback_enable = local::fchip_audio_playback_enable;
    audio_dec_set_chip(ops);
    audio_pb_links().pb_audio_ch = 0;
    blocks_ = make_blocks(kBlocks);
    write_recording();

    ASSERT_TRUE(manager_.listening());
    ASSERT_EQ(audio_dec_start(), 0);
    uint8_t reg[dec_cmd_t::kSize];
    ASSERT_TRUE(manager_.accept_client(reg, sizeof reg));
    const dec_cmd_t r = dec_cmd_decode(reg);
    EXPECT_EQ(r.cmd, DEC_CMD_AUDIO_REG);
    EXPECT_EQ(r.length, 0u);
    ASSERT_TRUE(wait_for([] { return audio_dec_stats().device_open; }));
  }
  void TearDown() override {
    audio_dec_stop();
    audio_dec_set_chip({});
    bus_->set_write_hook(nullptr);
    ::unsetenv("KIV_BOARD_DECODER");
    IndexedDiskFixture::TearDown();
  }

  // A recording on partition 1 with a second of video and kBlocks audio blocks.
  void write_recording() {
    const std::string target = rec_file_path(0, 1, kRecChannel, T0);
    ASSERT_FALSE(target.empty());
    kif_file* f = kif_open(root_path(target).c_str(), KIF_MODE_WRITE);
    ASSERT_NE(f, nullptr);
    kif_stream_info vi;
    vi.type = KIF_STREAM_VIDEO;
    vi.rate = 25;
    vi.scale = 1;
    vi.start_time = T0;
    std::strcpy(vi.name, "kif video stream.");
    kif_stream* v = kif_add_stream(f, &vi);
    kif_stream_info ai;
    ai.type = KIF_STREAM_AUDIO;
    ai.rate = 8000;
    ai.scale = kAdpcmSamplesPerBlock;
    ai.start_time = T0;
    std::strcpy(ai.name, "kif audio stream.");
    kif_stream* a = kif_add_stream(f, &ai);
    ASSERT_TRUE(v && a);
    uint8_t sample[264];
    for (int i = 0; i < 25; ++i) {
      kif_sample_header_encode(kif_sample_header::make(T0 * 1000u + uint32_t(i * 40), kRecChannel, false,
                                                       i ? 2 : 1, 1, 25),
                               sample);
      ASSERT_EQ(kif_write_frame(v, sample, 64, i == 0), 0);
    }
    for (int b = 0; b < kBlocks; ++b) {
      proto::put_le32(sample, block_ts(b));
      sample[4] = kRecChannel;
      sample[5] = 0x40;
      sample[6] = 16;
      sample[7] = 0;
      std::memcpy(sample + 8, blocks_[size_t(b)].data(), kAdpcmBlockBytes);
      ASSERT_EQ(kif_write_frame(a, sample, sizeof sample, 0), 0);
    }
    kif_stream_close(v);
    kif_stream_close(a);
    kif_close(f);
    rec_slot_t s;
    s.id = kSlotId;
    s.start = T0;
    s.end = T0 + 4;
    s.channel = kRecChannel;
    s.flags = REC_FLAG_VALID | REC_FLAG_FINISHED;
    s.location = rec_loc_make(0, 1);
    s.name_time = T0;
    ASSERT_EQ(rec_index_set(0, kSlotId, &s), 0);
  }
  static uint32_t block_ts(int b) { return uint32_t(T0 * 1000ull % 0x100000000ull) + uint32_t(b * 63); }

  void send(uint16_t cmd, uint16_t channel, const std::vector<uint8_t>& body = {}) {
    ASSERT_TRUE(send_all(manager_.fd(), dec_record(cmd, channel, body)));
  }
  std::vector<uint8_t> play_body(unsigned id = kSlotId) {
    std::vector<uint8_t> b = {rec_loc_make(0, 1), 0, kRecChannel, 0, 0, 0, 0, 0};
    proto::put_le32(&b[4], id);
    return b;
  }
  // The jack's output in 2020-byte blocks (one per write), each named by
  // the recording's block it holds: -1 silence, -2 anything else.
  std::vector<int> heard_blocks() {
    jack_->settle();
    std::vector<std::vector<uint8_t>> known;  // by the recording's block
    for (int b = 0; b < kBlocks; ++b) {
      known.emplace_back(kAudioOutBlockBytes);
      adpcm_decode(blocks_[size_t(b)].data(), known.back().data(), kAdpcmSamplesPerBlock, 2);
    }
    const std::vector<uint8_t> pcm = jack_pcm();
    std::vector<int> seq;
    for (size_t off = 0; off + kAudioOutBlockBytes <= pcm.size(); off += kAudioOutBlockBytes) {
      std::vector<uint8_t> blk(pcm.begin() + long(off), pcm.begin() + long(off + kAudioOutBlockBytes));
      // The last block that decodes to these bytes names them.
      auto it = std::find(known.rbegin(), known.rend(), blk);
      bool silent = std::all_of(blk.begin(), blk.end(), [](uint8_t x) { return x == 0; });
      seq.push_back(it != known.rend() ? int(known.rend() - it) - 1 : silent ? -1 : -2);
    }
    return seq;
  }
  // Slot 0 has passed its last block, and every block written to the device
  // by then has started to play (and so is in the jack's file). The pass
  // that sees the slot past its end comes after the one that wrote its
  // last block.
  bool played_out() {
    if (!wait_for([] { return audio_dec_stats().sample_num[0] >= kBlocks && audio_aframe_ts(0) == 0; }, 10000))
      return false;
    const uint64_t written = jack_->state().written_bytes;
    return wait_for([&] { return jack_->state().played_bytes >= written; }, 10000);
  }
  static std::vector<int> sounding(const std::vector<int>& seq) {
    std::vector<int> s;
    for (int b : seq)
      if (b != -1) s.push_back(b);
    return s;
  }
  static std::vector<int> all_blocks() {
    std::vector<int> v(kBlocks);
    for (int i = 0; i < kBlocks; ++i) v[size_t(i)] = i;
    return v;
  }

  std::shared_ptr<board::I2cBus> bus_;
  std::shared_ptr<board::AudioModel> jack_;
  std::vector<std::vector<uint8_t>> blocks_;
  FakeServer manager_{kCapDecPath};
};

TEST_F(AudioDecTest, PlaysARecordingsAudioToTheJackAndGoesIdleAtStop) {
  ConsoleCapture con;
  send(DEC_AUDIO_PLAY, 0, play_body());
  ASSERT_TRUE(wait_for([] { return audio_dec_stats().mode == 1; }));
  AudioDecStats s = audio_dec_stats();
  EXPECT_TRUE(s.playing[0] && s.started);
  EXPECT_EQ(s.sample_count[0], kBlocks - 1);
  EXPECT_EQ(s.first_ts[0], block_ts(0));
  EXPECT_EQ(jack_->state().route.source, board::AudioRoute::Playback);
  ASSERT_TRUE(played_out());
  EXPECT_EQ(audio_aframe_ts(0), 0u) << "past the end";
  EXPECT_EQ(sounding(heard_blocks()), all_blocks()) << "every block once, in order, bit for bit";
  EXPECT_TRUE(con.contains("audio info2name : name=02202311142213"));
  EXPECT_TRUE(con.contains("audio total samples:60\n"));
  EXPECT_TRUE(con.contains(" 1audio AOUT_TYPE_PB \n"));

  send(DEC_AUDIO_STOP, 0);
  ASSERT_TRUE(wait_for([] { return audio_dec_stats().mode == 0; }));
  s = audio_dec_stats();
  EXPECT_FALSE(s.started || s.playing[0] || s.open[0]);
  EXPECT_EQ(s.speed[0], kAudioNormalSpeed);
  EXPECT_EQ(jack_->state().route.source, board::AudioRoute::None) << "output switched off";
  EXPECT_TRUE(con.contains("$$ audio_dec_play=false\n"));
}

TEST_F(AudioDecTest, PauseAndResumeNeitherRepeatNorSkip) {
  send(DEC_AUDIO_PLAY, 0, play_body());
  // A pause that finds blocks in the device: they play out muted, and the
  // slot goes back by them. Should the machine have held the thread up until
  // the device ran dry, the pause found nothing held: the test resumes and
  // pauses again further on.
  bool held = false;
  for (int at = 15; !held && at < kBlocks - 10; at += 15) {
    ASSERT_TRUE(wait_for([at] { return audio_dec_stats().sample_num[0] >= at; }));
    send(DEC_AUDIO_PAUSE, 0);
    ASSERT_TRUE(wait_for([] { return audio_dec_stats().paused[0]; }));
    // The next block is the first one not heard.
    const int resume_at = audio_dec_stats().sample_num[0];
    // Nothing more is written while paused: what the device held plays out.
    ASSERT_TRUE(wait_for([this] {
      const board::AudioState st = jack_->state();
      return st.played_bytes == st.written_bytes;
    }));
    EXPECT_EQ(audio_dec_stats().sample_num[0], resume_at) << "a paused slot stays";
    const std::vector<int> seq = heard_blocks();
    const std::vector<int> during = sounding(seq);
    ASSERT_FALSE(during.empty());
    EXPECT_EQ(during.back(), resume_at - 1);
    int muted_tail = 0;
    for (auto it = seq.rbegin(); it != seq.rend() && *it == -1; ++it) ++muted_tail;
    held = muted_tail >= 1;
    send(DEC_AUDIO_PAUSE, 0);
    ASSERT_TRUE(wait_for([] { return !audio_dec_stats().paused[0]; }));
  }
  EXPECT_TRUE(held) << "the device still held blocks when a pause came";
  ASSERT_TRUE(played_out());
  EXPECT_EQ(sounding(heard_blocks()), all_blocks());
}

TEST_F(AudioDecTest, VolumeCommandsInARowCollapseIntoTheLast) {
  ConsoleCapture con;
  std::vector<uint8_t> burst;
  for (uint32_t v : {3u, 11u, 9u}) {
    std::vector<uint8_t> r = dec_record(DEC_AUDIO_VOLUME, 0, u32_body(v));
    burst.insert(burst.end(), r.begin(), r.end());
  }
  std::vector<uint8_t> mute = dec_record(DEC_AUDIO_MUTE, 0);
  burst.insert(burst.end(), mute.begin(), mute.end());
  ASSERT_TRUE(send_all(manager_.fd(), burst));
  ASSERT_TRUE(wait_for([] { return audio_dec_stats().muted; }));
  EXPECT_EQ(audio_dec_stats().volume, 9);
  EXPECT_EQ(local::fchip_audio_state().volume, 9u);
  EXPECT_TRUE(con.contains("1volume = 9\n"));
  EXPECT_FALSE(con.contains("1volume = 3\n"));
  EXPECT_FALSE(con.contains("1volume = 11\n"));
  EXPECT_TRUE(con.contains(" 6audio AOUT_TYPE_MUTE ")) << "the command read behind them was carried out";

  // Muted: playing does not switch the playback sound on; mute cancel does.
  send(DEC_AUDIO_PLAY, 0, play_body());
  ASSERT_TRUE(wait_for([] { return audio_dec_stats().playing[0]; }));
  EXPECT_NE(jack_->state().route.source, board::AudioRoute::Playback);
  send(DEC_AUDIO_MUTE_CANCEL, 0);
  // The chip takes the input select before the gain: wait for both.
  ASSERT_TRUE(wait_for([this] {
    const board::AudioRoute r = jack_->state().route;
    return r.source == board::AudioRoute::Playback && r.gain == 9;
  })) << "route " << int(jack_->state().route.source) << " gain " << jack_->state().route.gain;
}

TEST_F(AudioDecTest, CommandsThatCameTogetherAreTakenBeforeTheNextBlockInTheirOrder) {
  ConsoleCapture con;
  send(DEC_AUDIO_PLAY, 0, play_body());
  ASSERT_TRUE(wait_for([] { return audio_dec_stats().playing[0]; }));
  // Mutes and their ends in turn, as a flood from the network brings them;
  // the last one mutes.
  constexpr int kRun = 301;
  std::vector<uint8_t> burst;
  for (int k = 0; k < kRun; ++k) {
    std::vector<uint8_t> r = dec_record(k % 2 ? DEC_AUDIO_MUTE_CANCEL : DEC_AUDIO_MUTE, 0);
    burst.insert(burst.end(), r.begin(), r.end());
  }
  const AudioDecStats before = audio_dec_stats();
  ASSERT_TRUE(send_all(manager_.fd(), burst));
  ASSERT_TRUE(wait_for([&] { return audio_dec_stats().commands >= before.commands + kRun; }));
  const AudioDecStats after = audio_dec_stats();
  // Taken one per block they would have held the output thread (and the
  // playback manager writing behind them) for kRun blocks.
  const uint64_t blocks =
      after.decoded_blocks + after.silence_blocks - before.decoded_blocks - before.silence_blocks;
  EXPECT_LT(blocks, uint64_t(kRun / 10));
  EXPECT_TRUE(after.playing[0]);
  // Each carried out in its order: every end of a mute found the output muted.
  std::map<size_t, char> seen;
  const std::string text = con.text();
  for (const auto& [line, mark] : {std::pair{" 6audio AOUT_TYPE_MUTE \n", 'M'}, {" 2audio AOUT_TYPE_PB \n", 'P'}})
    for (size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) seen[at] = mark;
  std::string order, want;
  for (const auto& [at, mark] : seen) order += mark;
  for (int k = 0; k < kRun; ++k) want += k % 2 ? 'P' : 'M';
  EXPECT_EQ(order, want);
  EXPECT_TRUE(after.muted);
  EXPECT_EQ(jack_->state().route.source, board::AudioRoute::None);
  // The recording goes on from where it was, muted, and is heard again
  // after the next end of a mute.
  send(DEC_AUDIO_MUTE_CANCEL, 0);
  ASSERT_TRUE(wait_for([this] { return jack_->state().route.source == board::AudioRoute::Playback; }));
  ASSERT_TRUE(played_out());
  const std::vector<int> heard = sounding(heard_blocks());
  ASSERT_FALSE(heard.empty());
  EXPECT_EQ(heard.back(), kBlocks - 1);
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end()) &&
              std::adjacent_find(heard.begin(), heard.end()) == heard.end())
      << "no block twice, none out of order";
}

TEST_F(AudioDecTest, LiveListeningRoutesTheCamerasSound) {
  jack_->wav_restart();
  send(DEC_AUDIO_LV_START, 5);
  ASSERT_TRUE(wait_for([this] { return jack_->state().route.source == board::AudioRoute::Camera; }));
  EXPECT_EQ(jack_->state().route.camera, 5);
  EXPECT_EQ(jack_->state().route.gain, 15) << "the output section's volume";
  // Four blocks heard through the jack.
  std::vector<uint8_t> pcm;
  ASSERT_TRUE(wait_for([&] {
    jack_->settle();
    pcm = jack_pcm();
    return pcm.size() > 4u * 2020;
  }));
  std::vector<int> tones;
  for (int c = 0; c < 8; ++c) tones.push_back(board::camera_tone_hz(c));
  const size_t tail = 4 * 2020;
  EXPECT_EQ(dominant_tone(left_of(pcm.data() + pcm.size() - tail, tail), tones), board::camera_tone_hz(5));
  send(DEC_AUDIO_LV_STOP, 5);
  ASSERT_TRUE(wait_for([this] { return jack_->state().route.source == board::AudioRoute::None; }));
}

TEST_F(AudioDecTest, MalformedCommandsAreDroppedAndTheChannelKeepsStep) {
  ConsoleCapture con;
  std::vector<uint8_t> too_long = dec_record(DEC_AUDIO_SYN_GOTO, 0, std::vector<uint8_t>(5000, 0xEE));
  // A count of 200 entries with room for one.
  std::vector<uint8_t> many(4 + 12, 0);
  proto::put_le32(many.data(), 200);
  std::vector<uint8_t> wrong_slot(4 + 12, 0);
  proto::put_le32(wrong_slot.data(), 1);
  wrong_slot[4 + 1] = 9;  // slot byte of the entry
  const struct {
    const char* what;
    std::vector<uint8_t> record;
  } cases[] = {
      {"play for slot 8", dec_record(DEC_AUDIO_PLAY, 8, play_body())},
      {"play with a short body", dec_record(DEC_AUDIO_PLAY, 0, {0x01, 0})},
      {"speed without its word", dec_record(DEC_AUDIO_SPEED, 0)},
      {"a body longer than any command's", too_long},
      {"goto with 200 slots", dec_record(DEC_AUDIO_SYN_GOTO, 0, many)},
      {"pause of slot 12", dec_record(DEC_AUDIO_PAUSE, 12)},
      {"goto naming slot 9", dec_record(DEC_AUDIO_SYN_GOTO, 0, wrong_slot)},
      {"play of a slot id with no recording", dec_record(DEC_AUDIO_PLAY, 1, play_body(77))},
      {"an unknown command", dec_record(99, 0, u32_body(1))},
  };
  for (const auto& c : cases) ASSERT_TRUE(send_all(manager_.fd(), c.record)) << c.what;
  send(DEC_AUDIO_VOLUME, 0, u32_body(7));
  ASSERT_TRUE(wait_for([] { return audio_dec_stats().volume == 7; })) << "the stream kept step";
  AudioDecStats s = audio_dec_stats();
  for (int j = 0; j < kAudioDecSlots; ++j) EXPECT_FALSE(s.open[j]) << j;
  EXPECT_TRUE(con.contains("DEC_audio_PLAY cmd recv err"));
  EXPECT_TRUE(con.contains("DEC_AUDIO_SYN_GOTO cmd recv err"));
  EXPECT_TRUE(con.contains("goto slot 9 ignored"));
  EXPECT_TRUE(con.contains("audio file open failure."));
}

}  // namespace
