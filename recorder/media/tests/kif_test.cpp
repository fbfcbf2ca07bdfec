#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/temp_root.h"
#include "media/kif.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::media;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kStart = 1700000000;

kif_stream_info video_info(uint32_t rate = 25) {
  kif_stream_info i;
  i.type = KIF_STREAM_VIDEO;
  i.format = 3;
  i.rate = rate;
  i.scale = 1;
  i.start_time = kStart;
  std::strcpy(i.name, "kif video stream.");
  return i;
}

kif_stream_info audio_info() {
  kif_stream_info i;
  i.type = KIF_STREAM_AUDIO;
  i.rate = 8000;
  i.scale = 505;
  i.start_time = kStart;
  std::strcpy(i.name, "kif audio stream.");
  return i;
}

// Payload of sample i of a stream: a sample header then a pattern whose
// length varies with i, so misplaced reads show.
std::vector<uint8_t> payload(int stream, int i, bool key) {
  size_t len = 8 + (stream == 0 ? 20 + (i * 37) % 300 : 256);
  std::vector<uint8_t> p(len);
  kif_sample_header h = kif_sample_header::make(uint32_t(i * 40), 5, false, key ? 1 : 2, 3, 25);
  kif_sample_header_encode(h, p.data());
  for (size_t k = 8; k < len; ++k) p[k] = uint8_t(stream * 101 + i * 7 + k);
  return p;
}

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

off_t size_of(const std::string& path) { return off_t(fs::file_size(path)); }

class KifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    path_ = root_.dir() + "/05202401021030000.kif";
  }

  // Writes `video` video samples (a key every `gop`) and, interleaved, one
  // audio sample every 3 video samples. Leaves the file open unless `close`.
  struct Writer {
    kif_file* f = nullptr;
    kif_stream* v = nullptr;
    kif_stream* a = nullptr;
    int nv = 0, na = 0;
  };
  Writer write(int video, int gop = 25, bool close = true, bool audio = true) {
    Writer w;
    w.f = kif_open(path_.c_str(), KIF_MODE_WRITE);
    EXPECT_NE(w.f, nullptr);
    kif_stream_info vi = video_info();
    w.v = kif_add_stream(w.f, &vi);
    uint8_t vfmt[40] = {40};
    EXPECT_EQ(kif_set_format(w.v, vfmt, sizeof vfmt), 0);
    if (audio) {
      kif_stream_info ai = audio_info();
      w.a = kif_add_stream(w.f, &ai);
      uint8_t afmt[20] = {17, 0, 1};
      EXPECT_EQ(kif_set_format(w.a, afmt, sizeof afmt), 0);
    }
    more(w, video, gop);
    if (close) finish(w);
    return w;
  }
  void more(Writer& w, int video, int gop = 25) {
    for (int k = 0; k < video; ++k) {
      bool key = w.nv % gop == 0;
      auto p = payload(0, w.nv, key);
      EXPECT_EQ(kif_write_frame(w.v, p.data(), int(p.size()), key ? 1 : 0), 0);
      ++w.nv;
      if (w.a && w.nv % 3 == 0) {
        auto q = payload(1, w.na, false);
        kif_part parts[] = {{q.data(), 8}, {nullptr, 0}, {q.data() + 8, int(q.size()) - 8}};
        EXPECT_EQ(kif_write_frame_parts(w.a, parts, 3, 0), 0);
        ++w.na;
      }
    }
  }
  void finish(Writer& w) {
    EXPECT_EQ(kif_stream_close(w.v), 0);
    if (w.a) {
      EXPECT_EQ(kif_stream_close(w.a), 0);
    }
    EXPECT_EQ(kif_close(w.f), 0);
    w = Writer{0, 0, 0, w.nv, w.na};
  }

  // Replaces the file with `d` and opens its video stream for reading.
  void reopen_video(const std::vector<uint8_t>& d, kif_file*& f, kif_stream*& v) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(d.data()), std::streamsize(d.size()));
    f = kif_open(path_.c_str(), KIF_MODE_READ);
    ASSERT_NE(f, nullptr);
    kif_stream_info info;
    v = kif_stream_open(f, KIF_STREAM_VIDEO, &info);
    ASSERT_NE(v, nullptr);
  }

  // Opens the file and checks every sample of both streams.
  void expect_readable(int nv, int na) {
    kif_file* f = kif_open(path_.c_str(), KIF_MODE_READ);
    ASSERT_NE(f, nullptr);
    kif_stream_info info;
    kif_stream* v = kif_stream_open(f, KIF_STREAM_VIDEO, &info);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(kif_stream_sample_count(v), nv);
    check_samples(v, 0, nv);
    kif_stream_close(v);
    if (na >= 0) {
      kif_stream* a = kif_stream_open(f, KIF_STREAM_AUDIO, &info);
      ASSERT_NE(a, nullptr);
      EXPECT_EQ(kif_stream_sample_count(a), na);
      check_samples(a, 1, na);
      kif_stream_close(a);
    }
    kif_close(f);
  }
  static void check_samples(kif_stream* s, int stream, int count) {
    std::vector<uint8_t> buf(1024);
    for (int i = 0; i < count; ++i) {
      int size = int(buf.size());
      ASSERT_EQ(kif_stream_read_chunk(s, i, buf.data(), &size), 0) << "sample " << i;
      auto want = payload(stream, i, false);
      ASSERT_EQ(size_t(size), want.size()) << "sample " << i;
      ASSERT_EQ(std::memcmp(buf.data() + 8, want.data() + 8, want.size() - 8), 0) << "sample " << i;
    }
    int size = int(buf.size());
    EXPECT_EQ(kif_stream_read_chunk(s, count, buf.data(), &size), -1);
  }

  TempRoot root_;
  std::string path_;
};

TEST_F(KifTest, NewFileIsTheHeadAndTwoZeroBlocks) {
  kif_file* f = kif_open(path_.c_str(), KIF_MODE_WRITE);
  ASSERT_NE(f, nullptr);
  auto b = file_bytes(path_);
  ASSERT_EQ(b.size(), 2056u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "KIFF");
  EXPECT_EQ(proto::get_le32(&b[4]), 28u);
  for (size_t i = 8; i < b.size(); ++i) ASSERT_EQ(b[i], 0) << i;
  kif_close(f);
  // Closed with no streams, it is still too short to hold anything.
  ConsoleCapture con;
  EXPECT_EQ(kif_file_scan(path_.c_str()), -1);
  EXPECT_TRUE(con.contains(path_ + " length too small."));
  EXPECT_TRUE(con.contains(path_ + " is invalid kif file. will be delete."));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(KifTest, ClosedFileLayoutIsByteExact) {
  Writer w = write(30, 25);
  auto b = file_bytes(path_);
  using proto::get_le32;
  // Info block.
  EXPECT_EQ(get_le32(&b[8]), 0x10000u);
  EXPECT_EQ(get_le32(&b[12]), 0u);
  EXPECT_EQ(get_le32(&b[16]), 2u);
  // Stream table: description, then the reference at 224 + 204 n.
  EXPECT_EQ(get_le32(&b[36]), 2u);
  EXPECT_EQ(get_le32(&b[36 + 4]), 3u);
  EXPECT_EQ(get_le32(&b[36 + 20]), 25u);
  EXPECT_EQ(get_le32(&b[36 + 24]), 1u);
  EXPECT_EQ(get_le32(&b[36 + 28]), kStart);
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[36 + 44]), "kif video stream.");
  EXPECT_EQ(get_le32(&b[240]), 1u);
  EXPECT_EQ(get_le32(&b[240 + 24]), 505u);
  EXPECT_EQ(get_le32(&b[224]), 30u);     // video samples
  EXPECT_EQ(get_le32(&b[224 + 4]), 1u);  // "ix" present
  EXPECT_EQ(get_le32(&b[428]), 10u);     // audio samples
  EXPECT_EQ(get_le32(&b[428 + 4]), 0u);  // no key samples, no "ix"
  // Format chunks packed from 1032.
  EXPECT_EQ(std::string(b.begin() + 1032, b.begin() + 1036), "00fm");
  EXPECT_EQ(get_le32(&b[1036]), 40u);
  EXPECT_EQ(std::string(b.begin() + 1080, b.begin() + 1084), "01fm");
  EXPECT_EQ(get_le32(&b[1084]), 20u);
  for (int i = 2048; i < 2056; ++i) EXPECT_EQ(b[i], 0);
  // First sample chunk at 2056.
  EXPECT_EQ(std::string(b.begin() + 2056, b.begin() + 2060), "00dc");
  EXPECT_EQ(get_le32(&b[2060]), payload(0, 0, true).size());
  // The video "ix" chunk holds the two key samples 0 and 25.
  uint32_t ix = get_le32(&b[224 + 8]);
  EXPECT_EQ(get_le32(&b[224 + 12]), 8u + 16u);
  EXPECT_EQ(std::string(b.begin() + ix, b.begin() + ix + 4), "00ix");
  EXPECT_EQ(get_le32(&b[ix + 8]), 2056u);
  EXPECT_EQ(get_le32(&b[ix + 12]), 0u);
  EXPECT_EQ(get_le32(&b[ix + 20]), 25u);
  // End chunks: video before its "ix", audio after it.
  EXPECT_EQ(std::string(b.begin() + ix - 8, b.begin() + ix - 4), "00dc");
  EXPECT_EQ(get_le32(&b[ix - 4]), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(b.end() - 8, b.end() - 4), "01wb");
  EXPECT_EQ(get_le32(&*(b.end() - 4)), 0xFFFFFFFFu);
  // No companion files remain.
  EXPECT_FALSE(fs::exists(path_ + "00"));
  EXPECT_FALSE(fs::exists(path_ + "01"));
  expect_readable(w.nv, w.na);
}

TEST_F(KifTest, ReadsSeeksAndTimes) {
  write(700, 50);
  kif_file* f = kif_open(path_.c_str(), KIF_MODE_READ);
  ASSERT_NE(f, nullptr);
  kif_stream_info info;
  kif_stream* v = kif_stream_open(f, KIF_STREAM_VIDEO, &info);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(info.rate, 25u);
  EXPECT_STREQ(info.name, "kif video stream.");

  uint8_t fmt[64];
  int len = sizeof fmt;
  ASSERT_EQ(kif_get_format(v, fmt, &len), 0);
  EXPECT_EQ(len, 40);
  len = 10;
  EXPECT_EQ(kif_get_format(v, fmt, &len), -1);

  // Random seeks in both directions land on the right samples.
  for (int n : {699, 0, 351, 350, 349, 50, 51, 698, 1, 200}) {
    kif_chunk_head h;
    ASSERT_EQ(kif_stream_seek(v, n, &h), 0) << n;
    EXPECT_EQ(std::string(h.id, 4), "00dc");
    EXPECT_EQ(h.length, payload(0, n, false).size());
    kif_sample_header sh;
    std::vector<uint8_t> buf(512);
    int size = int(buf.size());
    ASSERT_EQ(kif_stream_read(v, n, &sh, buf.data(), &size), 0);
    EXPECT_EQ(sh.timestamp_ms, uint32_t(n * 40));
    EXPECT_EQ(sh.frame_type(), n % 50 == 0 ? 1 : 2);
    EXPECT_EQ(sh.channel(), 5);
    EXPECT_EQ(size_t(size), payload(0, n, false).size() - 8);
    size = 3;
    EXPECT_EQ(kif_stream_read(v, n, &sh, buf.data(), &size), -1);
    EXPECT_EQ(size, 0);
  }
  kif_chunk_head h;
  EXPECT_EQ(kif_stream_seek(v, 700, &h), -1);
  EXPECT_EQ(kif_stream_seek(v, -1, &h), -1);
  int size = 0;
  EXPECT_EQ(kif_stream_read_chunk(v, 3, nullptr, &size), 0);
  EXPECT_EQ(size_t(size), payload(0, 3, false).size());

  struct Case {
    int t;
    unsigned flags;
    int rc, index;
  } cases[] = {
      {int(kStart), 0, 0, 0},
      {int(kStart) + 10, 0, 0, 250},
      {int(kStart) + 10, KIF_TIME_KEY, 0, 250},
      {int(kStart) + 11, KIF_TIME_KEY, 0, 250},  // 275 rounds down to key 250
      {int(kStart) - 1, 0, -1, 0},
      {11, KIF_TIME_RELATIVE | KIF_TIME_KEY, 0, 250},
      {-1, KIF_TIME_RELATIVE, -1, 0},
      {100, KIF_TIME_RELATIVE, 0, 700},  // beyond the end: the count itself
      {28, KIF_TIME_RELATIVE, 0, 700},
  };
  for (const auto& c : cases) {
    int index = -5;
    EXPECT_EQ(kif_time_to_index(v, c.t, &index, &info, c.flags), c.rc) << c.t;
    if (c.rc == 0) {
      EXPECT_EQ(index, c.index) << c.t;
    }
  }
  // Times multiply in 64 bits: a large rate does not wrap.
  kif_stream_info big = info;
  big.rate = 3000000;
  int index = 0;
  EXPECT_EQ(kif_time_to_index(v, 1000, &index, &big, KIF_TIME_RELATIVE), 0);
  EXPECT_EQ(index, 700);
  kif_stream_close(v);

  kif_stream* a = kif_stream_open(f, KIF_STREAM_AUDIO, &info);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(kif_stream_sample_count(a), 233);
  check_samples(a, 1, 233);
  kif_stream_close(a);
  kif_close(f);
}

TEST_F(KifTest, RefusesWhatTheFormatCannotHold) {
  ConsoleCapture con;
  kif_file* f = kif_open(path_.c_str(), KIF_MODE_WRITE);
  ASSERT_NE(f, nullptr);
  kif_stream_info bad = video_info();
  bad.scale = 0;
  EXPECT_EQ(kif_add_stream(f, &bad), nullptr);
  EXPECT_TRUE(con.contains("check parameter error."));
  kif_stream_info vi = video_info();
  kif_stream* s[4];
  for (auto& x : s) ASSERT_NE(x = kif_add_stream(f, &vi), nullptr);
  EXPECT_EQ(kif_add_stream(f, &vi), nullptr);
  // The format area ends at 2048: 1016 bytes of chunks at most.
  std::vector<uint8_t> fmt(1000, 1);
  EXPECT_EQ(kif_set_format(s[0], fmt.data(), 1000), 0);
  EXPECT_EQ(kif_set_format(s[1], fmt.data(), 9), -1);
  EXPECT_EQ(kif_set_format(s[1], fmt.data(), 0), -1);
  EXPECT_EQ(kif_write_frame(s[0], fmt.data(), -1, 0), -1);
  // Handles of the other mode are refused.
  kif_stream_info out;
  EXPECT_EQ(kif_stream_open(f, KIF_STREAM_VIDEO, &out), nullptr);
  for (auto& x : s) kif_stream_close(x);
  kif_close(f);
  auto b = file_bytes(path_);
  for (int i = 2048; i < 2056; ++i) EXPECT_EQ(b[i], 0);

  // A stream without samples: every seek and read fails, the time is 0.
  f = kif_open(path_.c_str(), KIF_MODE_READ);
  ASSERT_NE(f, nullptr);
  kif_stream* v = kif_stream_open(f, KIF_STREAM_VIDEO, &out);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(kif_stream_sample_count(v), 0);
  kif_chunk_head h;
  EXPECT_EQ(kif_stream_seek(v, 0, &h), -1);
  int index = -1;
  EXPECT_EQ(kif_time_to_index(v, 5, &index, &out, KIF_TIME_RELATIVE), 0);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(kif_stream_open(f, KIF_STREAM_AUDIO, &out), nullptr);
  kif_stream_close(v);
  kif_close(f);
  EXPECT_EQ(kif_open(root_.dir().c_str(), KIF_MODE_READ), nullptr);
}

TEST_F(KifTest, ReaderSeesSamplesOfAFileBeingWritten) {
  Writer w = write(450, 25, false);
  EXPECT_TRUE(fs::exists(path_ + "00"));
  // A chunk whose payload is still on its way is not counted.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  uint8_t partial[8 + 4] = {'0', '0', 'd', 'c', 100, 0, 0, 0};
  ASSERT_EQ(::write(fd, partial, sizeof partial), ssize_t(sizeof partial));
  ::close(fd);
  expect_readable(450, 150);
  ASSERT_EQ(::truncate(path_.c_str(), size_of(path_) - off_t(sizeof partial)), 0);
  more(w, 10);
  finish(w);
  expect_readable(460, 153);
}

// What of a file being written is whole: up to the end of its last whole
// chunk, walked from the newest periodic entry of its companion files, so
// a long recording is not read again from its first chunk.
TEST_F(KifTest, WholeSizeOfAFileBeingWrittenIsWalkedFromItsCompanionEntries) {
  Writer w = write(450, 25, false);
  const off_t whole = size_of(path_);
  auto whole_size = [this] {
    kif_file* f = kif_open(path_.c_str(), KIF_MODE_READ);
    EXPECT_NE(f, nullptr);
    const int64_t n = kif_whole_size(f);
    kif_close(f);
    return n;
  };
  EXPECT_EQ(whole_size(), whole);
  // A chunk whose payload is still on its way is left out.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  uint8_t partial[8 + 4] = {'0', '0', 'd', 'c', 100, 0, 0, 0};
  ASSERT_EQ(::write(fd, partial, sizeof partial), ssize_t(sizeof partial));
  // The first chunk's length made to run past the end: a walk from the
  // first chunk would stop there; the one from sample 400's entry does not
  // look at it.
  ::close(fd);
  fd = ::open(path_.c_str(), O_WRONLY);
  const uint8_t huge[4] = {0xff, 0xff, 0xff, 0x7f};
  ASSERT_EQ(::pwrite(fd, huge, sizeof huge, 2056 + 4), ssize_t(sizeof huge));
  ::close(fd);
  EXPECT_EQ(whole_size(), whole);
  // Without its companion files the walk starts at the first chunk.
  fs::remove(path_ + "00");
  fs::remove(path_ + "01");
  EXPECT_EQ(whole_size(), 2056);
  kif_stream_close(w.v);
  kif_stream_close(w.a);
  kif_close(w.f);
}

TEST_F(KifTest, PeriodicRingWrapsAfter128Entries) {
  // Sample 25600 is the 129th periodic entry and lands in ring slot 0.
  kif_file* f = kif_open(path_.c_str(), KIF_MODE_WRITE);
  kif_stream_info vi = video_info();
  kif_stream* v = kif_add_stream(f, &vi);
  uint8_t p[12] = {};
  for (int i = 0; i <= 25600; ++i) {
    proto::put_le32(p, uint32_t(i));
    ASSERT_EQ(kif_write_frame(v, p, sizeof p, i % 1000 == 0), 0);
  }
  auto ring = file_bytes(path_ + "00");
  ASSERT_EQ(ring.size(), 1024u + 26 * 8);
  EXPECT_EQ(proto::get_le32(&ring[4]), 25600u);
  EXPECT_EQ(proto::get_le32(&ring[0]), 2056u + 25600u * 20u);
  EXPECT_EQ(proto::get_le32(&ring[12]), 200u);
  EXPECT_EQ(proto::get_le32(&ring[1020]), 127u * 200u);

  // A reader of the unfinished file resumes from sample 25600.
  kif_file* r = kif_open(path_.c_str(), KIF_MODE_READ);
  kif_stream_info info;
  kif_stream* rv = kif_stream_open(r, KIF_STREAM_VIDEO, &info);
  ASSERT_NE(rv, nullptr);
  EXPECT_EQ(kif_stream_sample_count(rv), 25601);
  for (int n : {25600, 12345, 0}) {
    kif_sample_header h;
    ASSERT_EQ(kif_stream_read(rv, n, &h, nullptr, nullptr), 0);
    EXPECT_EQ(h.timestamp_ms, uint32_t(n));
  }
  kif_stream_close(rv);
  kif_close(r);
  kif_stream_close(v);
  kif_close(f);
}

// Power loss: the file is cut somewhere and its companion files may be
// gone. The repair leaves a closed file whose samples all read back.
TEST_F(KifTest, RepairAfterPowerLoss) {
  enum Extra { kNone, kHeadCut, kPayloadCut };
  struct Case {
    const char* name;
    int video;        // video samples written whole
    Extra extra;      // one more video chunk, cut inside its head or payload
    off_t cut;        // bytes then taken off the end
    bool companions;  // companion files survive
    int want_video, want_audio;
  } cases[] = {
      {"at a chunk boundary", 450, kNone, 0, true, 450, 150},
      {"inside a chunk head", 450, kHeadCut, 0, true, 450, 150},
      {"inside a video payload", 450, kPayloadCut, 0, true, 450, 150},
      {"inside an audio payload", 450, kNone, 100, true, 450, 149},
      {"companion files missing", 450, kPayloadCut, 0, false, 450, 150},
      {"inside the second chunk", 1, kPayloadCut, 0, true, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writer w = write(c.video, 25, false);
    off_t size = size_of(path_);
    if (c.extra != kNone) {
      auto p = payload(0, w.nv, false);
      ASSERT_EQ(kif_write_frame(w.v, p.data(), int(p.size()), 0), 0);
      size = c.extra == kHeadCut ? size + 3 : size_of(path_) - 5;
    }
    ASSERT_EQ(::truncate(path_.c_str(), size - c.cut), 0);
    if (!c.companions) {
      fs::remove(path_ + "00");
      fs::remove(path_ + "01");
    }
    ConsoleCapture con;
    ASSERT_EQ(kif_file_scan(path_.c_str()), 0) << con.text();
    EXPECT_FALSE(fs::exists(path_ + "00"));
    EXPECT_FALSE(fs::exists(path_ + "01"));
    auto b = file_bytes(path_);
    EXPECT_EQ(proto::get_le32(&b[8]), 0x10000u);
    EXPECT_EQ(proto::get_le32(&b[16]), 2u);
    EXPECT_EQ(proto::get_le32(&b[224]), uint32_t(c.want_video));
    EXPECT_EQ(proto::get_le32(&b[228]), c.companions ? 1u : 0u);
    EXPECT_EQ(proto::get_le32(&b[428]), uint32_t(c.want_audio));
    expect_readable(c.want_video, c.want_audio);
    // A second scan finds a closed file and changes nothing.
    ASSERT_EQ(kif_file_scan(path_.c_str()), 0);
    EXPECT_EQ(file_bytes(path_), b);
    // The writer is gone; only its memory is released here.
    kif_stream_close(w.v);
    kif_stream_close(w.a);
    kif_close(w.f);
    fs::remove(path_);
  }
}

TEST_F(KifTest, RepairKeepsAStreamClosedBeforeThePowerLoss) {
  Writer w = write(300, 25, false);
  ASSERT_EQ(kif_stream_close(w.v), 0);  // video closed, audio and file not
  auto before = file_bytes(path_);
  ASSERT_EQ(kif_file_scan(path_.c_str()), 0);
  auto after = file_bytes(path_);
  // The video "ix" chunk and reference stay where they were.
  EXPECT_EQ(std::memcmp(&before[224], &after[224], 16), 0);
  EXPECT_EQ(proto::get_le32(&after[428]), 100u);
  expect_readable(300, 100);
  kif_stream_close(w.a);
  kif_close(w.f);
}

TEST_F(KifTest, RepairDeletesFilesWithoutStreams) {
  kif_file* f = kif_open(path_.c_str(), KIF_MODE_WRITE);
  kif_close(f);
  std::vector<uint8_t> junk(100, 0xAB);
  std::ofstream(path_, std::ios::app | std::ios::binary).write(reinterpret_cast<char*>(junk.data()), 100);
  // An info block of zeros marks it unfinished again.
  int fd = ::open(path_.c_str(), O_WRONLY);
  uint8_t zero[28] = {};
  ASSERT_EQ(::pwrite(fd, zero, sizeof zero, 8), 28);
  ::close(fd);
  ConsoleCapture con;
  EXPECT_EQ(kif_file_scan(path_.c_str()), -1);
  EXPECT_TRUE(con.contains(path_ + " not exist any stream."));
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_EQ(kif_file_scan(path_.c_str()), -1);
  EXPECT_TRUE(con.contains(path_ + " open fail."));
}

TEST_F(KifTest, RepairCorrectsTheStreamCountOfAClosedFile) {
  write(10);
  int fd = ::open(path_.c_str(), O_RDWR);
  uint8_t info[28];
  ASSERT_EQ(::pread(fd, info, 28, 8), 28);
  proto::put_le32(info + 8, 3);
  std::memset(info + 12, 0x5A, 16);
  ASSERT_EQ(::pwrite(fd, info, 28, 8), 28);
  ::close(fd);
  ASSERT_EQ(kif_file_scan(path_.c_str()), 0);
  auto b = file_bytes(path_);
  EXPECT_EQ(proto::get_le32(&b[8]), 0x10000u);
  EXPECT_EQ(proto::get_le32(&b[16]), 2u);
  for (int i = 20; i < 36; ++i) EXPECT_EQ(b[i], 0x5A) << i;
}

TEST_F(KifTest, RepairFixesABrokenHead) {
  Writer w = write(20, 25, false);
  int fd = ::open(path_.c_str(), O_WRONLY);
  ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
  ::close(fd);
  ConsoleCapture con;
  ASSERT_EQ(kif_file_scan(path_.c_str()), 0);
  EXPECT_TRUE(con.contains(path_ + " could not kif file.but fix it continue."));
  expect_readable(20, 6);
  kif_stream_close(w.v);
  kif_stream_close(w.a);
  kif_close(w.f);
}

// A closed recording whose head and info block were overwritten is still a
// recording: its data says so. Readers read it as they read a file still
// being written, and the repair makes its head, info block and index again
// from its samples; it never removes it. A file whose data is no
// recording's is removed as before.
TEST_F(KifTest, AClosedFileWhoseHeadIsOverwrittenIsReadAndRepairedFromItsSamples) {
  for (const uint8_t fill : {uint8_t(0xA5), uint8_t(0)}) {
    SCOPED_TRACE(int(fill));
    write(450, 25);
    int fd = ::open(path_.c_str(), O_WRONLY);
    const std::vector<uint8_t> junk(36, fill);
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), 0), 36);
    ::close(fd);
    expect_readable(450, 150);

    ConsoleCapture con;
    kif_scan_info info;
    ASSERT_EQ(kif_file_scan(path_.c_str(), &info), KIF_SCAN_OK) << con.text();
    EXPECT_TRUE(con.contains(path_ + " has a damaged head: repaired from its samples.")) << con.text();
    EXPECT_EQ(info.video_samples, 450);
    const auto b = file_bytes(path_);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "KIFF");
    EXPECT_EQ(proto::get_le32(&b[4]), 28u);
    EXPECT_EQ(proto::get_le32(&b[8]), 0x10000u);
    EXPECT_EQ(proto::get_le32(&b[16]), 2u);
    for (int i = 20; i < 36; ++i) EXPECT_EQ(b[i], 0) << i;
    EXPECT_EQ(info.size, off_t(b.size()));
    expect_readable(450, 150);
    // The key samples were found again from the samples' own headers.
    EXPECT_EQ(proto::get_le32(&b[228]), 1u);
    kif_file* f = kif_open(path_.c_str(), KIF_MODE_READ);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(kif_file_closed(f));
    kif_stream_info vi;
    kif_stream* v = kif_stream_open(f, KIF_STREAM_VIDEO, &vi);
    ASSERT_NE(v, nullptr);
    int index = -1;
    ASSERT_EQ(kif_time_to_index(v, 10, &index, &vi, KIF_TIME_KEY | KIF_TIME_RELATIVE), 0);
    EXPECT_EQ(index, 250);
    kif_stream_close(v);
    kif_close(f);
    // Whole now: a second look changes nothing.
    ASSERT_EQ(kif_file_scan(path_.c_str(), &info), KIF_SCAN_OK);
    EXPECT_EQ(file_bytes(path_), b);
  }
  // No recording's data behind a damaged head: not read, and removed.
  std::ofstream(path_, std::ios::binary | std::ios::trunc) << std::string(4096, char(0xA5));
  EXPECT_EQ(kif_open(path_.c_str(), KIF_MODE_READ), nullptr);
  ConsoleCapture con;
  EXPECT_EQ(kif_file_scan(path_.c_str()), KIF_SCAN_REMOVED);
  EXPECT_TRUE(con.contains(path_ + " is closed and not a kif file.")) << con.text();
  EXPECT_FALSE(fs::exists(path_));
}

// Fields read from a file are checked: a reference that claims too many
// samples, "ix" entries that point outside the file or at other chunks.
TEST_F(KifTest, ReaderSurvivesLyingIndexes) {
  write(120, 10);
  auto b = file_bytes(path_);
  uint32_t ix = proto::get_le32(&b[224 + 8]);
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    int want;
  } cases[] = {
      {"sample count beyond the file", [](auto& d) { proto::put_le32(&d[224], 0x7fffffff); }, 120},
      {"entry outside the file", [&](auto& d) { proto::put_le32(&d[ix + 8 + 8], 0xfffffff0); }, 120},
      {"entry on another chunk", [&](auto& d) { proto::put_le32(&d[ix + 8 + 16], 2056 + 8); }, 120},
      {"entries out of order", [&](auto& d) { proto::put_le32(&d[ix + 8 + 24], 2056); }, 120},
      {"ix length beyond the file", [&](auto& d) { proto::put_le32(&d[ix + 4], 0x7ffffff0); }, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = b;
    c.damage(d);
    kif_file* f = nullptr;
    kif_stream* v = nullptr;
    ASSERT_NO_FATAL_FAILURE(reopen_video(d, f, v));
    ASSERT_EQ(kif_stream_sample_count(v), c.want);
    for (int n : {35, 119, 0, 60, 31, 30}) {
      kif_sample_header h;
      ASSERT_EQ(kif_stream_read(v, n, &h, nullptr, nullptr), 0) << n;
      EXPECT_EQ(h.timestamp_ms, uint32_t(n * 40)) << n;
    }
    kif_stream_close(v);
    kif_close(f);
  }
}

// Offsets of the chunk heads of a stream's samples, walking the data area.
std::vector<size_t> sample_heads(const std::vector<uint8_t>& d, const char* id) {
  std::vector<size_t> out;
  size_t p = kKifDataOffset;
  while (p + 8 <= d.size()) {
    uint32_t len = proto::get_le32(&d[p + 4]);
    if (std::memcmp(&d[p], id, 4) == 0 && len != kKifEndLength) out.push_back(p);
    p += 8 + (len == kKifEndLength ? 0 : len);
  }
  return out;
}

// A chunk length that runs past the end of the file is never used: the
// sample cannot be read (its length is not handed out either), the others
// still can.
TEST_F(KifTest, ChunkLengthsPastTheEndAreNotBelieved) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed ? "closed" : "being written");
    Writer w = write(60, 10, closed);
    auto d = file_bytes(path_);
    auto heads = sample_heads(d, "00dc");
    ASSERT_EQ(heads.size(), 60u);
    proto::put_le32(&d[heads[25] + 4], 0x7ffffff0);
    kif_file* f = nullptr;
    kif_stream* v = nullptr;
    ASSERT_NO_FATAL_FAILURE(reopen_video(d, f, v));
    const int count = kif_stream_sample_count(v);
    EXPECT_GE(count, 25);
    int size = -1;
    EXPECT_EQ(kif_stream_read_chunk(v, 25, nullptr, &size), -1);
    EXPECT_EQ(size, -1);
    kif_sample_header h;
    EXPECT_EQ(kif_stream_read(v, 25, &h, nullptr, nullptr), -1);
    kif_chunk_head head;
    EXPECT_EQ(kif_stream_seek(v, 25, &head), -1);
    check_samples(v, 0, 25);
    // Past it, a key sample the index names is still reached.
    if (count > 30) {
      EXPECT_EQ(kif_stream_read(v, 30, &h, nullptr, nullptr), 0);
      EXPECT_EQ(h.timestamp_ms, 30u * 40);
    }
    kif_stream_close(v);
    kif_close(f);
    if (!closed) {
      kif_stream_close(w.v);
      kif_stream_close(w.a);
      kif_close(w.f);
    }
    fs::remove(path_);
  }
}

// A payload that cannot be written whole is taken back: the sample is not
// counted and nothing after it is misread.
TEST_F(KifTest, FailedPayloadWriteIsTakenBack) {
  Writer w = write(5, 25, false, false);
  off_t before = size_of(path_);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = rlim_t(before + 100);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  std::vector<uint8_t> big(400, 7);
  ConsoleCapture con;
  int rc_plain = kif_write_frame(w.v, big.data(), int(big.size()), 1);
  kif_part parts[] = {{big.data(), 50}, {big.data(), 350}};
  int rc_parts = kif_write_frame_parts(w.v, parts, 2, 1);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  EXPECT_EQ(rc_plain, -1);
  EXPECT_EQ(rc_parts, -1);
  EXPECT_TRUE(con.contains("=6= write error"));
  EXPECT_TRUE(con.contains("=61= fwrite error"));
  EXPECT_EQ(size_of(path_), before);
  more(w, 5);
  finish(w);
  expect_readable(10, -1);
}

// A batch of samples (more pieces than one system call takes) lands in
// order between single writes; a batch that cannot be written whole leaves
// nothing of itself behind.
TEST_F(KifTest, BatchesOfSamplesWriteWholeOrNotAtAll) {
  Writer w = write(5, 25, false, false);
  auto batch = [&](int n, int gop) {
    std::vector<std::vector<uint8_t>> data;
    std::vector<kif_part> parts(size_t(n) * 2);
    std::vector<kif_frame> frames(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) data.push_back(payload(0, w.nv + i, (w.nv + i) % gop == 0));
    for (int i = 0; i < n; ++i) {
      parts[size_t(2 * i)] = {data[size_t(i)].data(), 8};
      parts[size_t(2 * i + 1)] = {data[size_t(i)].data() + 8, int(data[size_t(i)].size()) - 8};
      frames[size_t(i)] = {&parts[size_t(2 * i)], 2, (w.nv + i) % gop == 0 ? 1 : 0};
    }
    return kif_write_frames(w.v, frames.data(), n);
  };
  ASSERT_EQ(batch(600, 25), 0);
  w.nv += 600;
  more(w, 5);
  const off_t before = size_of(path_);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = old;
  lim.rlim_cur = rlim_t(before + 1000);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  ConsoleCapture con;
  const int rc = batch(20, 25);
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(con.contains("=61= fwrite error"));
  EXPECT_EQ(size_of(path_), before);
  more(w, 5);
  finish(w);
  expect_readable(615, -1);
}

// The chunks of a file's bytes: (chunk id, offset just after the chunk)
// for each chunk from the data area on.
struct ChunkEnd {
  std::string id;  // "" for an end chunk
  off_t end;
};
std::vector<ChunkEnd> chunk_ends(const std::vector<uint8_t>& b) {
  std::vector<ChunkEnd> out;
  size_t pos = 2056;
  while (pos + 8 <= b.size()) {
    uint32_t len = proto::get_le32(&b[pos + 4]);
    size_t next = pos + 8 + (len == 0xFFFFFFFFu ? 0 : len);
    out.push_back({len == 0xFFFFFFFFu ? "" : std::string(reinterpret_cast<const char*>(&b[pos]), 4), off_t(next)});
    pos = next;
  }
  return out;
}

// A closed recording whose disk lost its tail keeps the samples that are
// there: its index is cut to them, the format stays valid (a second check
// finds it whole and changes nothing), and its video keeps a key index.
TEST_F(KifTest, ClosedFileThatLostItsTailIsCutToWhatIsThere) {
  write(450, 25);
  const auto whole = file_bytes(path_);
  const auto chunks = chunk_ends(whole);
  const off_t ix = off_t(proto::get_le32(&whole[224 + 8]));
  struct Case {
    const char* name;
    off_t size;
  } cases[] = {
      {"to half", off_t(whole.size()) / 2},
      {"at a chunk boundary", chunks[300].end},
      {"inside a chunk head", chunks[301].end + 3},
      {"at the video index", ix},
      {"inside the last end chunk", off_t(whole.size()) - 4},
      {"inside the first video sample", 2056 + 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(path_, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(whole.data()), std::streamsize(c.size));
    // The samples that lie whole in what is left.
    int nv = 0, na = 0;
    for (const auto& ch : chunks) {
      if (ch.end > c.size) break;
      nv += ch.id == "00dc";
      na += ch.id == "01wb";
    }
    ConsoleCapture con;
    kif_scan_info info;
    ASSERT_EQ(kif_file_scan(path_.c_str(), &info), KIF_SCAN_OK) << con.text();
    EXPECT_TRUE(info.cut_short);
    EXPECT_TRUE(con.contains(path_ + " ends before what its index names"));
    EXPECT_EQ(info.samples_named, 450);
    EXPECT_EQ(info.video_samples, nv);
    EXPECT_EQ(info.size, size_of(path_));
    EXPECT_EQ(info.video_rate, 25u);
    auto b = file_bytes(path_);
    EXPECT_EQ(proto::get_le32(&b[8]), 0x10000u);
    EXPECT_EQ(proto::get_le32(&b[16]), 2u);
    EXPECT_EQ(proto::get_le32(&b[224]), uint32_t(nv));
    EXPECT_EQ(proto::get_le32(&b[428]), uint32_t(na));
    expect_readable(nv, na);
    if (nv > 0) {
      // The key samples were found again: a time rounds down to one.
      EXPECT_EQ(proto::get_le32(&b[228]), 1u);
      kif_file* f = kif_open(path_.c_str(), KIF_MODE_READ);
      ASSERT_NE(f, nullptr);
      kif_stream_info vi;
      kif_stream* v = kif_stream_open(f, KIF_STREAM_VIDEO, &vi);
      ASSERT_NE(v, nullptr);
      int index = -1;
      ASSERT_EQ(kif_time_to_index(v, (nv - 1) / 25, &index, &vi, KIF_TIME_KEY | KIF_TIME_RELATIVE), 0);
      EXPECT_EQ(index, (nv - 1) / 25 * 25);
      kif_stream_close(v);
      kif_close(f);
    }
    kif_scan_info again;
    ASSERT_EQ(kif_file_scan(path_.c_str(), &again), KIF_SCAN_OK);
    EXPECT_FALSE(again.cut_short);
    EXPECT_EQ(again.video_samples, nv);
    EXPECT_EQ(file_bytes(path_), b);
  }
}

// A whole closed file is only looked at: nothing is written, and what it
// holds is told.
TEST_F(KifTest, WholeClosedFileIsLeftAsItIs) {
  write(450, 25);
  const auto before = file_bytes(path_);
  kif_scan_info info;
  ASSERT_EQ(kif_file_scan(path_.c_str(), &info), KIF_SCAN_OK);
  EXPECT_FALSE(info.cut_short);
  EXPECT_EQ(info.video_samples, 450);
  EXPECT_EQ(info.size, off_t(before.size()));
  EXPECT_EQ((std::vector<uint32_t>{info.video_rate, info.video_scale, info.video_format}),
            (std::vector<uint32_t>{25, 1, 3}));
  EXPECT_EQ(file_bytes(path_), before);
  // An index that claims more samples than the data holds is not believed.
  auto b = before;
  proto::put_le32(&b[224], 451);
  std::ofstream(path_, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  ASSERT_EQ(kif_file_scan(path_.c_str(), &info), KIF_SCAN_OK);
  EXPECT_TRUE(info.cut_short);
  EXPECT_EQ(info.video_samples, 450);
  expect_readable(450, 150);
}

// A name that leads elsewhere is never opened, written or removed by the
// library; what it leads to keeps its bytes. A recording or companion file
// is made only as a file of its own.
TEST_F(KifTest, NeverThroughALink) {
  TempRoot outside;
  ASSERT_TRUE(outside.ok());
  ASSERT_TRUE(root_.ok());  // (the root stays this test's)
  const std::string target = outside.dir() + "/target";
  std::vector<uint8_t> bytes(4096);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 11);
  std::memcpy(bytes.data(), "KIFF", 4);
  auto put_target = [&] {
    std::ofstream(target, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  };
  put_target();
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"symbolic link", [&] { fs::create_symlink(target, path_); }},
      {"hard link", [&] { fs::create_hard_link(target, path_); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(path_); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    ConsoleCapture con;
    EXPECT_EQ(kif_file_scan(path_.c_str()), KIF_SCAN_NOT_OWN);
    EXPECT_TRUE(con.contains(path_ + " is not a file of its own"));
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_)));
    EXPECT_EQ(kif_open(path_.c_str(), KIF_MODE_WRITE), nullptr);
    EXPECT_EQ(file_bytes(target), bytes);
    fs::remove(path_);
  }
  // Companion files that lead elsewhere: the recording is made and
  // repaired without them; they are removed, what they lead to kept.
  const std::string other = outside.dir() + "/other";
  fs::create_symlink(target, path_ + "00");
  fs::create_symlink(other, path_ + "01");
  Writer w = write(300, 25, false);
  EXPECT_EQ(file_bytes(target), bytes);
  EXPECT_FALSE(fs::exists(other));
  put_target();
  fs::remove(path_ + "00");
  fs::create_symlink(target, path_ + "00");
  ASSERT_EQ(kif_file_scan(path_.c_str()), KIF_SCAN_OK);
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_ + "00")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_ + "01")));
  EXPECT_EQ(file_bytes(target), bytes);
  expect_readable(300, 100);
  kif_stream_close(w.v);
  kif_stream_close(w.a);
  kif_close(w.f);
}

// A file that cannot be read (here: no descriptor left to open it with) is
// left exactly as it is, never taken for a file to delete or repair.
TEST_F(KifTest, FileThatCannotBeReadIsLeftAsItIs) {
  Writer w = write(300, 25, false);
  const auto before = file_bytes(path_);
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  struct rlimit lim = old;
  lim.rlim_cur = rlim_t(lowest);
  ConsoleCapture con;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  const int rc = kif_file_scan(path_.c_str());
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_EQ(rc, KIF_SCAN_UNREADABLE);
  EXPECT_EQ(file_bytes(path_), before);
  EXPECT_TRUE(fs::exists(path_ + "00"));
  kif_stream_close(w.v);
  kif_stream_close(w.a);
  kif_close(w.f);
}

}  // namespace
