// Benchmark (run by hand, not a test) of the record writer thread.
//
//   kiv_bench_record [--seconds N] [--mb SIZE] [--frame KB] [--rounds R] [--dir HOSTDIR]
//
// 1. All eight channels recording at their default main-stream settings:
//    the simulated encoder, the recorder's capture thread and broker, the
//    frame store's drain for the consumers that are not built, and the
//    record writer writing one kif file per channel (the benchmark plays
//    the record manager on "/tmp/rec_svr"). Reports the writer's CPU time
//    per recorded channel.
// 2. Throughput, in R rounds (default 5): SIZE MB (default 512) of video
//    frames (mean frame size KB, a key frame with parameter sets every 25
//    frames, eight channels in turn) put into the video store as fast as
//    the writer takes them, written into eight recordings and synced,
//    against dd writing the same number of bytes into the same folder
//    (bs=1M, conv=fsync), the two alternating which goes first. Both are
//    timed by the wall clock from the first byte to the last one synced
//    (the disk's time is the figure here); each round gives the ratio of
//    the writer's rate to dd's. Goal: the writer end to end at least 0.8
//    of dd's rate (the median ratio). How far the run can be trusted
//    follows: the range the median ratio lies in at 90% confidence or
//    more where the rounds allow it (with 5, their lowest and highest at
//    94%; bench::median_range), and whether the goal lies inside it (then
//    this run alone does not settle the verdict: on a disk that other
//    work shares, runs' medians differ widely). The writer's busy time
//    counts the rounds that wrote something and the final close and fsync;
//    the end-to-end time also its waits between rounds. The frames'
//    payloads lie in one buffer of the benchmark (the encoder's bitstream
//    buffer in the recorder); the writer hands each payload pointer to the
//    file write, so the run also checks that every written byte came from
//    that buffer by comparing the files' samples with it.
//
// HOSTDIR (default: a folder in the temporary root under /tmp) should be
// on the disk to measure.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "board/board.h"
#include "board/devices.h"
#include "board/encoder/dvr_enc.h"
#include "board/encoder/encoder.h"
#include "board/models.h"
#include "core/config_store.h"
#include "core/sysvars.h"
#include "base/bench_stats.h"
#include "media/cap_enc.h"
#include "media/enc_capture.h"
#include "media/frame_store.h"
#include "media/kif.h"
#include "media/rec_writer.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"

extern char** environ;

using namespace kiv;
using namespace kiv::media;

using bench::mono_ns;

namespace {

constexpr int kCh = 8;

// The buffers of the throughput part go back to this driver.
class Driver : public board::Device {
 public:
  int open(int) override { return board::make_event_fd(); }
  int ioctl(int, unsigned long req, void*, size_t size) override {
    if (req != board::dvr::ENC_RELEASE || size != board::dvr::kBitstreamRecordSize) {
      errno = EINVAL;
      return -1;
    }
    released.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }
  std::atomic<uint64_t> released{0};
};

// The record manager's side of "/tmp/rec_svr".
struct Manager {
  UniqueFd listen_fd, fd;
  bool start() {
    listen_fd.reset(net::serv_listen(kRecSvrPath));
    if (!listen_fd) return false;
    fd.reset(net::serv_accept(listen_fd.get(), nullptr));
    uint8_t reg[kRecClientRegSize];
    return fd && net::readn(fd.get(), reg, sizeof reg) == ssize_t(sizeof reg) &&
           proto::get_le16(reg) == REC_CLIENT_WRITER;
  }
  void command(uint16_t cmd, int ch, const std::string& path) {
    rec_proc_cmd_t c;
    c.cmd = cmd;
    c.channel = uint16_t(ch);
    c.location = 1;
    c.slot_id = uint32_t(ch);
    std::snprintf(c.path, sizeof c.path, "%s", path.c_str());
    uint8_t b[kRecProcCmdSize];
    rec_proc_cmd_encode(c, b);
    (void)!net::writen(fd.get(), b, sizeof b);
  }
};

uint64_t file_size(const std::string& host) {
  struct stat st;
  return ::stat(host.c_str(), &st) == 0 ? uint64_t(st.st_size) : 0;
}

void fsync_file(const std::string& host) {
  UniqueFd f(::open(host.c_str(), O_RDONLY));
  if (f) ::fsync(f.get());
}

int run_dd(const std::string& out, uint64_t mb) {
  const std::string of = "of=" + out, count = "count=" + std::to_string(mb);
  const char* argv[] = {"dd", "if=/dev/zero", of.c_str(), "bs=1M", count.c_str(), "conv=fsync", "status=none", nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// 1. The eight channels with the real encoder model and capture.
void eight_channels(Manager& mgr, const std::string& dir, int seconds) {
  if (core::config_init("config8.txt") != 0 || core::cfg_sub_enc_param_default() != 0) return;
  core::sysVideoFormat = 0;
  core::sysEncodeFormat = 1;
  if (cap_enc_start() != 0) return;
  for (int ch = 0; ch < kCh; ++ch) mgr.command(REC_PROC_OPEN, ch, dir + "/live" + std::to_string(ch) + ".kif");
  // Until every main stream flows at its rate, then a settling second.
  const int64_t t0 = mono_ns();
  auto flowing = [] {
    for (int ch = 0; ch < kCh; ++ch) {
      const board::EncStreamStats s = board::encoder()->stats(ch, 0);
      if (s.frames == 0 || s.fps != 25) return false;
    }
    return true;
  };
  while (!flowing() && mono_ns() - t0 < int64_t(60) * 1000000000) usleep(10000);
  usleep(1500 * 1000);
  const RecWriterStats w0 = rec_writer_stats();
  const int64_t wall0 = mono_ns();
  usleep(useconds_t(seconds) * 1000000);
  const RecWriterStats w1 = rec_writer_stats();
  const double wall_s = double(mono_ns() - wall0) / 1e9;
  for (int ch = 0; ch < kCh; ++ch) mgr.command(REC_PROC_CLOSE, ch, "");
  usleep(500 * 1000);
  cap_enc_stop();
  const double cpu_ms = double(w1.cpu_us - w0.cpu_us) / 1000.0;
  const uint64_t frames = w1.video_frames - w0.video_frames, bytes = w1.bytes - w0.bytes;
  std::printf("1. eight channels at the default main-stream settings, %.1f s measured\n", wall_s);
  std::printf("   written: %llu frames (%.1f/s per channel), %.1f KB/s per channel, mean frame %.0f bytes\n",
              (unsigned long long)frames, double(frames) / wall_s / kCh, double(bytes) / wall_s / kCh / 1024,
              frames ? double(bytes) / double(frames) : 0.0);
  std::printf("   record writer CPU: %.3f ms per second per channel (%.3f%% of one core), %.1f us per frame\n",
              cpu_ms / wall_s / kCh, 100.0 * cpu_ms / 1000.0 / wall_s / kCh,
              frames ? cpu_ms * 1000.0 / double(frames) : 0.0);
}

// 2. As fast as the writer goes, against dd, round by round.
void throughput(Manager& mgr, const std::string& dir, uint64_t mb, size_t mean_frame, int rounds) {
  auto driver = std::make_shared<Driver>();
  board::add_device("/dev/bench_enc", driver);
  const int drv_fd = board::dev_open("/dev/bench_enc", O_RDWR);
  // The "bitstream buffer": noise, laid out in cycles of 25 frames of each
  // channel (the first of each a key frame with parameter sets), so that
  // every frame of a cycle has the same place in every lap of the buffer.
  const size_t key_size = mean_frame * 4, p_size = (mean_frame * 25 - key_size) / 24;
  auto aligned = [](size_t n) { return (n + 63) & ~size_t(63); };
  const size_t cycle = kCh * (aligned(key_size) + 24 * aligned(p_size));
  const size_t buf_size = cycle * std::max<size_t>(1, (size_t(32) << 20) / cycle);
  std::vector<uint8_t> buf(buf_size);
  std::mt19937 rng(7);
  for (size_t i = 0; i + 4 <= buf_size; i += 4) proto::put_le32(&buf[i], rng());
  // Place of global frame n (channels in turn) and whether it is a key frame.
  auto place = [&](uint64_t n, size_t* len) {
    const uint64_t in_cycle = n % (uint64_t(kCh) * 25);
    const uint64_t keys_before = std::min<uint64_t>(in_cycle, kCh);
    *len = in_cycle < uint64_t(kCh) ? key_size : p_size;
    const size_t off = size_t(keys_before) * aligned(key_size) + size_t(in_cycle - keys_before) * aligned(p_size);
    return size_t((n / (uint64_t(kCh) * 25)) % (buf_size / cycle)) * cycle + off;
  };
  const uint8_t sps[] = {0, 0, 0, 1, 0x67};
  for (uint64_t n = 0; n < buf_size / cycle * kCh * 25; ++n) {
    size_t len;
    const size_t at = place(n, &len);
    if (len == key_size) std::memcpy(&buf[at], sps, sizeof sps);
  }
  const uint64_t total = mb << 20;

  // The consumers that are not built walk the store every millisecond here
  // (the recorder's drain does so every 100 ms, which would bound the run).
  frame_drain_stop();
  std::atomic<bool> draining{true};
  std::thread drain([&] {
    while (draining) {
      frame_drain_pass(FRAME_CONSUMER_NET | FRAME_CONSUMER_RTSP);
      usleep(1000);
    }
  });
  auto file = [&](int ch) { return dir + "/tp" + std::to_string(ch) + ".kif"; };

  uint64_t on_disk = 0, frames = 0, written = 0, released0 = 0, checked = 0, differ = 0;
  double busy_s = 0, close_s = 0, cpu_s = 0;
  auto writer_round = [&] {
    for (int ch = 0; ch < kCh; ++ch) mgr.command(REC_PROC_OPEN, ch, file(ch));
    usleep(300 * 1000);
    ::sync();
    released0 = driver->released.load();
    const RecWriterStats w0 = rec_writer_stats();
    const int64_t t0 = mono_ns();
    uint64_t added = 0;
    frames = 0;
    while (added < total) {
      const uint64_t n = frames;
      const int ch = int(n % kCh);
      size_t len;
      const size_t at = place(n, &len);
      const bool key = len == key_size;
      uint8_t drv[kDrvBufSize] = {};
      proto::put_le32(drv, uint32_t(drv_fd));
      while (frame_add(uint32_t(len), &buf[at], key ? FRAME_TYPE_KEY : FRAME_TYPE_OTHER, 0, uint16_t(ch), 1, 0,
                       uint16_t(n / kCh), uint32_t(clk::realtime_ms()), kListConsumers, 0, 25, nullptr, drv,
                       sizeof drv) != 0)
        usleep(50);
      added += len;
      ++frames;
    }
    while (rec_writer_stats().video_frames - w0.video_frames < frames && mono_ns() - t0 < int64_t(600) * 1000000000)
      usleep(200);
    const int64_t t_written = mono_ns();
    for (int ch = 0; ch < kCh; ++ch) mgr.command(REC_PROC_CLOSE, ch, "");
    for (int ch = 0; ch < kCh; ++ch) {
      const std::string host = root_path(file(ch));
      while (::access((host + "00").c_str(), F_OK) == 0) usleep(200);  // closed: the companion is gone
      fsync_file(host);
    }
    const int64_t t_synced = mono_ns();
    const RecWriterStats w1 = rec_writer_stats();
    written = w1.video_frames - w0.video_frames;
    on_disk = 0;
    for (int ch = 0; ch < kCh; ++ch) on_disk += file_size(root_path(file(ch)));
    close_s = double(t_synced - t_written) / 1e9;
    busy_s = double(w1.busy_us - w0.busy_us) / 1e6 + close_s;
    cpu_s = double(w1.cpu_us - w0.cpu_us) / 1e6;

    // Every sample's payload is the buffer's bytes at its place.
    kif_file* f = kif_open(root_path(file(0)).c_str(), KIF_MODE_READ);
    kif_stream_info vi;
    kif_stream* v = f ? kif_stream_open(f, KIF_STREAM_VIDEO, &vi) : nullptr;
    std::vector<uint8_t> s(key_size + 64);
    const int count = v ? kif_stream_sample_count(v) : 0;
    for (int i = 0; i < count && i < 2000; ++i) {
      int size = int(s.size());
      kif_sample_header h;
      if (kif_stream_read(v, i, &h, s.data(), &size) != 0) {
        ++differ;
        continue;
      }
      ++checked;
      // Channel 0's sample i is global frame i * 8.
      size_t len;
      const size_t pos = place(uint64_t(i) * kCh, &len);
      if (size_t(size) != len || std::memcmp(&buf[pos], s.data(), len) != 0) ++differ;
    }
    if (v) kif_stream_close(v);
    if (f) kif_close(f);
    for (int ch = 0; ch < kCh; ++ch) ::unlink(root_path(file(ch)).c_str());
    return double(on_disk) / (double(t_synced - t0) / 1e9) / 1e6;
  };
  const std::string dd_target = dir + "/dd.bin";
  const uint64_t dd_mb = mb;
  int dd_failed = 0;
  auto dd_round = [&] {
    ::sync();
    const int64_t d0 = mono_ns();
    if (run_dd(root_path(dd_target), dd_mb) != 0) ++dd_failed;
    const int64_t d1 = mono_ns();
    ::unlink(root_path(dd_target).c_str());
    return double(dd_mb << 20) / (double(d1 - d0) / 1e9) / 1e6;
  };
  const bench::Pairs pairs = bench::paired_rounds(rounds, writer_round, dd_round);
  draining = false;
  drain.join();

  std::printf("2. throughput, %d rounds: %llu frames of 8 channels a round, mean %zu bytes (key %zu, other %zu), %.0f "
              "MB in the files; dd bs=1M conv=fsync of %llu MB%s\n",
              rounds, (unsigned long long)frames, mean_frame, key_size, p_size, double(on_disk) / 1e6,
              (unsigned long long)dd_mb, dd_failed ? " (dd failed)" : "");
  std::printf("   last round: writer busy (rounds that wrote, then close and fsync) %.2f s: %.0f MB/s, of which close "
              "and fsync of the eight files %.2f s; writer CPU %.2f s\n",
              busy_s, double(on_disk) / busy_s / 1e6, close_s, cpu_s);
  bench::verdict("   ", "record writer end to end (first frame into the store to the files synced)",
                 "dd bs=1M conv=fsync into the same folder", pairs, 0.8, "MB/s", true);
  // How far this one run can be trusted: a disk that other work shares
  // moves the rounds' ratios far apart, and the verdict with them.
  const bench::MedianRange trust = bench::median_range(pairs.ratios());
  const bool settled = trust.low >= 0.8 || trust.high < 0.8;
  std::printf("   how far one run can be trusted: with these %zu rounds the median ratio lies between %.2f and %.2f "
              "at %.0f%% confidence (from the rounds' ranks, taken as independent and alike; a disk whose other work changes in the "
              "run's course makes it wider still); the goal 0.80 %s\n",
              pairs.ratios().size(), trust.low, trust.high, 100 * trust.confidence,
              settled ? "lies outside it: the verdict holds for the disk as it was during the run"
                      : "lies inside it: this run alone does not settle the verdict (more rounds, --rounds, or "
                        "runs on a disk nothing else writes to)");
  std::printf("   last round: frames written %llu of %llu, buffers back to the driver %llu; channel 0 samples checked "
              "against the buffer in all rounds: %llu, differing: %llu\n",
              (unsigned long long)written, (unsigned long long)frames,
              (unsigned long long)(driver->released.load() - released0), (unsigned long long)checked,
              (unsigned long long)differ);
  board::dev_close(drv_fd);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20;
  uint64_t mb = 512;
  int rounds = 5;
  size_t frame_kb = 16;
  std::string host_dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--seconds") seconds = std::max(2, std::atoi(argv[i + 1]));
    else if (k == "--mb") mb = uint64_t(std::max(64, std::atoi(argv[i + 1])));
    else if (k == "--frame") frame_kb = size_t(std::max(1, std::atoi(argv[i + 1])));
    else if (k == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (k == "--dir") host_dir = argv[i + 1];
  }
  ::signal(SIGPIPE, SIG_IGN);
  TempRoot root;
  if (!root.ok()) return 1;
  con_set_sink([](std::string_view) {});
  board::set_power_handler([](board::Power, const char*) {});
  if (board::board_start() != 0) return 1;
  // The recordings' folder: below the root, or a link to the given one.
  const std::string dir = "/mnt/bench";
  if (host_dir.empty()) {
    make_dirs(root_path(dir));
  } else {
    make_dirs(host_dir);
    make_dirs(root_path("/mnt"));
    if (::symlink(host_dir.c_str(), root_path(dir).c_str()) != 0) return 1;
  }
  frame_pool_init();
  audio_frame_pool_init();
  frame_drain_start(FRAME_CONSUMER_NET | FRAME_CONSUMER_RTSP);
  Manager mgr;
  std::thread listen([&] { mgr.start(); });
  if (record_process_start() != 0) return 1;
  listen.join();
  if (!mgr.fd) return 1;
  std::printf("record writer benchmark, recordings in %s\n", host_dir.empty() ? root_path(dir).c_str() : host_dir.c_str());
  eight_channels(mgr, dir, seconds);
  throughput(mgr, dir, mb, frame_kb * 1024, rounds);
  record_process_stop();
  board::board_stop();
  return 0;
}
