// Helpers of the audio tests: tone detection, the jack's WAV file, a fake
// encoder command broker and a fake playback manager on their real paths.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/root.h"
#include "base/unique_fd.h"
#include "media/enc_msg.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/dec_cmd.h"

namespace kiv::media::testing {

using namespace proto;

// Relative power of a tone of `hz` in 8 kHz samples (Goertzel), 0-1.
inline double tone_power(const std::vector<int16_t>& s, double hz) {
  if (s.empty()) return 0;
  const double w = 2 * M_PI * hz / 8000.0, coeff = 2 * std::cos(w);
  double s1 = 0, s2 = 0, energy = 0;
  for (int16_t x : s) {
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    energy += double(x) * x;
  }
  const double p = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return energy > 0 ? 2 * p / (energy * double(s.size())) : 0;
}

// The one of `candidates` that carries the signal, or -1 when none carries
// at least half of its power.
inline int dominant_tone(const std::vector<int16_t>& s, const std::vector<int>& candidates) {
  int best = -1;
  double best_p = 0.5;
  for (int hz : candidates) {
    const double p = tone_power(s, hz);
    if (p > best_p) {
      best_p = p;
      best = hz;
    }
  }
  return best;
}

inline std::vector<uint8_t> read_host(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The data bytes of the jack's WAV file (PCM s16 stereo), checked header.
inline std::vector<uint8_t> jack_pcm() {
  std::vector<uint8_t> w = read_host(root_path("/board/audio_out.wav"));
  if (w.size() < 44) return {};
  EXPECT_EQ(std::string(w.begin(), w.begin() + 4), "RIFF");
  EXPECT_EQ(proto::get_le16(&w[20]), 1);     // PCM
  EXPECT_EQ(proto::get_le16(&w[22]), 2);     // stereo
  EXPECT_EQ(proto::get_le32(&w[24]), 8000u);  // Hz
  // The header is patched after each block's data: while blocks are being
  // added it may lag the file by the newest one.
  const size_t data = proto::get_le32(&w[40]);
  EXPECT_LE(data, w.size() - 44);
  return std::vector<uint8_t>(w.begin() + 44, w.begin() + 44 + long(std::min(data, w.size() - 44)));
}

// The left channel of stereo s16 PCM.
inline std::vector<int16_t> left_of(const uint8_t* pcm, size_t bytes) {
  std::vector<int16_t> s;
  for (size_t i = 0; i + 4 <= bytes; i += 4) s.push_back(int16_t(proto::get_le16(pcm + i)));
  return s;
}

inline bool wait_for(const std::function<bool()>& ok, int timeout_ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return ok();
}

// A server on a fixed target path that accepts one client.
class FakeServer {
 public:
  explicit FakeServer(const char* path) : listen_(net::serv_listen(path)) {}
  bool listening() const { return listen_.get() >= 0; }
  // Accepts the client and reads its first record of `n` bytes.
  bool accept_client(uint8_t* first, size_t n) {
    uid_t uid;
    client_.reset(net::serv_accept(listen_.get(), &uid));
    return client_.get() >= 0 && net::readn(client_.get(), first, n) == ssize_t(n);
  }
  int fd() const { return client_.get(); }
  void drop_client() { client_.reset(); }

 private:
  UniqueFd listen_, client_;
};

// The playback manager's side of "/tmp/cap_dec".
inline std::vector<uint8_t> dec_record(uint16_t cmd, uint16_t channel, const std::vector<uint8_t>& body = {}) {
  std::vector<uint8_t> r(dec_cmd_t::kSize + body.size());
  dec_cmd_encode({cmd, channel, uint32_t(body.size())}, r.data());
  std::copy(body.begin(), body.end(), r.begin() + dec_cmd_t::kSize);
  return r;
}
inline std::vector<uint8_t> u32_body(uint32_t v) {
  std::vector<uint8_t> b(4);
  proto::put_le32(b.data(), v);
  return b;
}
inline bool send_all(int fd, const std::vector<uint8_t>& bytes) {
  return net::writen(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

}  // namespace kiv::media::testing
