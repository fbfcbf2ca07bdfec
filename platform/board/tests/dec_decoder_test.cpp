// The decoder slot model against ffmpeg: the pictures it shows are those
// ffmpeg decodes from the same file, picture by picture, whether the thread
// that puts a sample decodes it or, for a slow decoder, the slot's worker.
#include "board/dec_decoder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "board/dvr_disp.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::board;

namespace {

int run(const std::string& cmd) {
  const int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::vector<uint8_t> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The access units of an Annex B stream with one slice a picture: a picture
// starts at a parameter set or at a slice that follows a slice.
std::vector<std::vector<uint8_t>> access_units(const std::vector<uint8_t>& s) {
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> cur;
  bool has_slice = false;
  size_t start = 0;
  auto close_nal = [&](size_t end) {
    if (end <= start) return;
    size_t h = start;
    while (h < end && s[h] == 0) ++h;
    const int type = h + 1 < end ? s[h + 1] & 0x1f : 0;
    const bool slice = type == 1 || type == 5;
    if ((slice || type == 7) && has_slice) {
      out.push_back(std::move(cur));
      cur.clear();
      has_slice = false;
    }
    cur.insert(cur.end(), s.begin() + long(start), s.begin() + long(end));
    has_slice = has_slice || slice;
  };
  for (size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      const size_t at = i > 0 && s[i - 1] == 0 ? i - 1 : i;
      close_nal(at);
      start = at;
      i += 2;
    }
  }
  close_nal(s.size());
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

TEST(SlotDecoderTest, PicturesAreFfmpegsDecodeOfTheSameFile) {
  char dir[] = "/tmp/kv.dec.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string d = dir, stream = d + "/s.h264", rgb = d + "/s.rgb";
  constexpr int kW = 352, kH = 288;
  // Moving content with a key picture every 10: intra and predicted pictures.
  ASSERT_EQ(run("ffmpeg -v error -y -f lavfi -i testsrc2=size=352x288:rate=25 -t 1.2 -c:v libx264 -preset veryfast "
                "-g 10 -bf 0 -pix_fmt yuv420p -f h264 " + stream),
            0);
  ASSERT_EQ(run("ffmpeg -v error -y -threads 1 -i " + stream +
                " -sws_flags bilinear -f rawvideo -pix_fmt rgb24 " + rgb),
            0);
  const std::vector<uint8_t> want = slurp(rgb);
  const std::vector<std::vector<uint8_t>> aus = access_units(slurp(stream));
  const size_t frame = size_t(kW) * kH * 3;
  ASSERT_EQ(want.size(), aus.size() * frame);
  ASSERT_GE(aus.size(), 25u);

  const int fd = ::memfd_create("dec_window", 0);
  ASSERT_EQ(::ftruncate(fd, disp::kDecWindowBytes), 0);
  auto* window = static_cast<uint8_t*>(::mmap(nullptr, disp::kDecWindowBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(window, MAP_FAILED);
  {
    SlotDecoder dec(0, fd);
    std::vector<uint8_t> got(frame);
    for (size_t i = 0; i < aus.size(); ++i) {
      // Pictures 10-14 on a slow decoder: its worker decodes them.
      const bool slow = i >= 10 && i < 15;
      dec.set_delay_ms(slow ? 2 : 0);
      uint8_t rec[disp::kInputBufferRecordSize];
      ASSERT_EQ(dec.get_buffer(rec), 0);
      const uint32_t off = proto::get_le32(rec + disp::IB_OFFSET);
      std::memcpy(window + off, aus[i].data(), aus[i].size());
      proto::put_le32(rec + disp::IB_LENGTH, uint32_t(aus[i].size()));
      ASSERT_EQ(dec.put_buffer(rec), 0);
      // Decoded by the put itself, its buffer free again at once.
      if (i < 10) {
        EXPECT_EQ(dec.stats().decoded, i + 1);
        EXPECT_EQ(dec.stats().free_buffers, 3);
      }
      for (int t = 0; t < 2000 && dec.stats().decoded < i + 1; ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ASSERT_EQ(dec.stats().decoded, i + 1);
      ASSERT_TRUE(dec.paint(got.data(), kW * 3, kW, kH));
      ASSERT_TRUE(std::equal(got.begin(), got.end(), want.begin() + long(i * frame))) << "picture " << i;
    }
    EXPECT_EQ(dec.stats().errors, 0u);
  }
  ::munmap(window, disp::kDecWindowBytes);
  ::close(fd);
  run("rm -rf " + d);
}
