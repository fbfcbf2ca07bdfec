/*
 * Runs one thread that passes messages between a motion detector, an alarm client and the
 * "/dev/novid" device. A new connection waits as pending until its first word says which client it
 * is. Motion words then flow from detector to alarm client and motion settings the other way.
 * Device words carry either video loss, passed to the alarm client, or the TV system of the
 * inputs, which switches a channel's colour off and on. fchip_decoder_config must have run before
 * the start, because the TV system is read from the kept chip state.
 */
#include "local/fchip_proc.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "local/chip_conn.h"
#include "local/fchip.h"
#include "local/fchip_regs.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/channels.h"
#include "protocol/front_chip.h"

namespace kiv::local {

namespace {

using proto::front_chip_alarm_t;
using proto::front_chip_msg_t;

constexpr const char* kFrontChipPath = "/tmp/front_chip";
constexpr unsigned long kNovidSetPolling = 0xc00c6828;
constexpr uint32_t kNovidPollInterval = 2;
// With this tag 0x000100FE is a TV-system word with bits 0x00FE; a word with any other high half
// is taken as video loss.
constexpr uint32_t kTvWordTag = 1;  // high half of a TV-system word
constexpr int kChannels = proto::kChannelCount;

// The lock orders start and stop. A joinable thread means that the server is running.
struct Proc {
  std::mutex lock;
  std::thread thread;
  // Stop writes to one end and the server polls the other; both stay open until the thread has
  // been joined.
  UniqueFd wake_rd, wake_wr;
};

Proc& P() {
  static Proc p;
  return p;
}

const char* system_name(bool pal) { return pal ? "PAL" : "NTSC"; }

// Lives on the stack of the server thread, which alone uses its fields, so they need no lock.
class Server {
 public:
  explicit Server(int wake_fd) : wake_fd_(wake_fd) {}
  void run();

 private:
  void registration(ChipConn& c);
  void from_alarm();
  void alarm_records();
  void from_detector();
  void detector_words();
  void from_novid();
  void tv_report(uint32_t bits);
  void to_alarm(uint32_t kind, uint32_t mask, const char* fail);
  void tell_loss();

  // Borrowed from Proc and not closed here.
  int wake_fd_;
  UniqueFd listen_;
  board::DevFd novid_;
  ChipPending pending_{kFchipRegisterTimeoutMs};
  ChipConn detector_, alarm_;
  // Bit c is 1 for PAL on channel c, as last reported.
  uint32_t tv_bits_ = 0;
  // The detector's last video-loss word, and the one the alarm client was
  // told (a new alarm client knows of none).
  uint32_t last_loss_ = 0;
  uint32_t told_loss_ = 0;
};

void Server::to_alarm(uint32_t kind, uint32_t mask, const char* fail) {
  uint8_t b[front_chip_alarm_t::kSize];
  proto::front_chip_alarm_encode({kind, mask}, b);
  // Queued bytes may leave later, when poll reports room. If queueing fails the client is dropped
  // and has to register again.
  if (!alarm_.queue(b, sizeof b)) {
    con_printf("%s\n", fail);
    alarm_.close();
  }
}

// The alarm client hears of every change of the video-loss word; one that
// registers later hears of cameras already lost.
void Server::tell_loss() {
  // Without an alarm client the word just stays in last_loss_, to be told at the next
  // registration.
  if (!alarm_ || last_loss_ == told_loss_) return;
  // Set before sending: should that fail, the client is closed and a new one starts from 0 anyway.
  told_loss_ = last_loss_;
  to_alarm(proto::FCHIP_ALARM_VIDEO_LOSS, last_loss_, "send novid info to alarm client fail");
}

void Server::registration(ChipConn& c) {
  uint8_t b[front_chip_msg_t::kSize];
  if (!c.fill(front_chip_msg_t::kSize)) {
    con_printf("fchip_server read reg info fail\n");
    c.close();
    return;
  }
  // The record is not complete yet; the connection stays pending and is read again later.
  if (!c.take(b, sizeof b)) return;
  const front_chip_msg_t m = proto::front_chip_msg_decode(b);
  // A client of a type that is already there replaces it; records that
  // came behind the registration are taken at once.
  if (m.word == proto::kFrontChipMotionClient) {
    con_printf("fchip_server: motion detector registered\n");
    detector_ = std::move(c);
    // Words already read into the connection's buffer would not wake poll again, so they are
    // handled now.
    detector_words();
  } else if (m.word == proto::kFrontChipAlarmClient) {
    con_printf("fchip_server: alarm client registered\n");
    alarm_ = std::move(c);
    // With 0 as the told word, cameras already lost are reported at once, and a loss word of 0
    // sends nothing.
    told_loss_ = 0;
    tell_loss();
    if (detector_) alarm_records();
  } else {
    con_printf("fchip_server: unknown client type %u\n", m.word);
  }
  // Reached by every branch. An unknown client is disconnected here; for an accepted one the
  // connection has been moved out, and only the pending entry is ended.
  c.close();
}

// Motion settings from the alarm module: kinds 1 and 2 go to the detector
// unchanged, every other kind is dropped.
void Server::from_alarm() {
  if (!alarm_.fill()) {
    con_printf("read from alarm client fail\n");
    alarm_.close();
    return;
  }
  alarm_records();
}

void Server::alarm_records() {
  uint8_t b[front_chip_msg_t::kSize];
  // Both clients are tested in each round, since the loop itself may close the detector. Without a
  // detector no record is taken out of the buffer.
  while (alarm_ && detector_ && alarm_.take(b, sizeof b)) {
    const uint32_t kind = proto::get_le32(b);
    if (kind != proto::FCHIP_MOTION_SENSITIVITY && kind != proto::FCHIP_MOTION_AREA) continue;
    if (!detector_.queue(b, sizeof b)) {
      con_printf("send op to motion server fail\n");
      detector_.close();
      return;
    }
  }
}

// Motion bitmasks of the detector: the OR of the words that came is one
// motion report.
void Server::from_detector() {
  if (!detector_.fill()) {
    con_printf("fchip_server: motion detector closed\n");
    detector_.close();
    return;
  }
  detector_words();
}

void Server::detector_words() {
  // Words 0x01 and 0x04 read together give one report of 0x05.
  uint32_t mask = 0;
  bool any = false;
  uint8_t w[4];
  while (detector_.take(w, sizeof w)) {
    mask |= proto::get_le32(w);
    any = true;
  }
  // A mask of 0 is reported too, provided a word came. With no alarm client the words are used up
  // and dropped.
  if (any && alarm_) to_alarm(proto::FCHIP_ALARM_MOTION, mask, "send motion info to alarm client fail");
}

void Server::tv_report(uint32_t bits) {
  // Only the low eight bits count. From 0xFFFF to 0xFFFE gives 1: channel 0 has changed from PAL
  // to NTSC.
  const uint32_t changed = (bits ^ tv_bits_) & ((1u << kChannels) - 1);
  if (changed == 0) return;
  const bool configured_pal = fchip_state().video_system == 0;
  for (int c = 0; c < kChannels; ++c) {
    if (!(changed & (1u << c))) continue;
    const bool pal = (bits >> c) & 1;
    con_printf("channel %d tv_system detect: %s\n", c, system_name(pal));
    // Must come before any fchip_saturation_set below, which overwrites the kept value.
    fchip_saturation_save(c);
    const uint32_t user = fchip_saved_saturation(c);
    if (pal == configured_pal) {
      fchip_saturation_set(c, int(user));
    } else {
      con_printf("input stream error the DVR format is %s and input is %s \n", system_name(configured_pal),
                 system_name(pal));
      // The picture turns black and white; the user's value stays kept.
      fchip_saturation_set(c, 0);
      // The call above also kept 0. Without this line the next change would save that 0, and the
      // colour would not return with the right TV system.
      fchip_saturation_keep(c, user);
    }
  }
  tv_bits_ = bits;
}

void Server::from_novid() {
  uint8_t b[8];
  const ssize_t n = board::dev_read(novid_.get(), b, sizeof b);
  if (n < 0) {
    // Nothing to read or an interrupted call is harmless; on other errors the device is closed and
    // no longer polled.
    if (errno != EAGAIN && errno != EINTR) {
      con_perror("read /dev/novid");
      novid_.reset();
    }
    return;
  }
  // Up to two words per read; a rest shorter than four bytes is ignored, so 6 bytes give one word.
  for (int i = 0; i + 4 <= int(n); i += 4) {
    const uint32_t w = proto::get_le32(b + i);
    con_printf("***************info[%d] = %x\n", i / 4, w);
    if ((w >> 16) == kTvWordTag) {
      tv_report(w & 0xFFFF);
    } else {
      last_loss_ = w;
      tell_loss();
    }
  }
}

void Server::run() {
  const bool pal = fchip_state().video_system == 0;
  // Starts with every input taken to have the configured TV system, so the first report acts only
  // on channels that differ.
  tv_bits_ = pal ? 0xFFFF : 0;
  con_printf("kiv-pid : fchip_proc=%d\n", int(::getpid()));
  con_printf("tv_sys = %x\n", tv_bits_);
  listen_.reset(net::serv_listen(kFrontChipPath));
  // The loop runs even without a listening socket, so that fchip_proc_stop still works.
  if (!listen_) {
    listen_.reset();
    con_perror("front chip server listen fail");
  }
  novid_.reset(board::dev_open("/dev/novid", O_RDONLY | O_NONBLOCK));
  if (!novid_) {
    con_perror("open /dev/novid");
  } else {
    // Three words: the chip type, then the same interval twice. If the driver refuses them, the
    // device is still read.
    uint8_t req[12];
    proto::put_le32(req, uint32_t(fchip_type()));
    proto::put_le32(req + 4, kNovidPollInterval);
    proto::put_le32(req + 8, kNovidPollInterval);
    if (board::dev_ioctl(novid_.get(), kNovidSetPolling, req, sizeof req) < 0) con_perror("set novid polling param");
  }

  for (;;) {
    std::vector<pollfd> fds;
    // Kept at index 0, where the stop test looks for it.
    fds.push_back({wake_fd_, POLLIN, 0});
    const int listen_i = listen_ ? int(fds.size()) : -1;
    if (listen_) fds.push_back({listen_.get(), POLLIN, 0});
    // Adds the unregistered connections to the list, so the later indexes are taken only after
    // this call.
    const int timeout_ms = pending_.watch(fds);
    // The alarm client is heard while a detector is there to take its
    // settings; the detector of video loss while an alarm client is there.
    const int det_i = detector_ ? int(fds.size()) : -1;
    // Room to write is asked for only while bytes are waiting; otherwise poll would return at once
    // each time.
    if (detector_) fds.push_back({detector_.fd(), short(POLLIN | (detector_.want_write() ? POLLOUT : 0)), 0});
    const int alarm_i = alarm_ ? int(fds.size()) : -1;
    if (alarm_)
      fds.push_back({alarm_.fd(), short((detector_ ? POLLIN : 0) | (alarm_.want_write() ? POLLOUT : 0)), 0});
    // Without an alarm client the device is not read at all, so TV-system words wait as well.
    const int novid_i = alarm_ && novid_ ? int(fds.size()) : -1;
    if (novid_i >= 0) fds.push_back({novid_.get(), POLLIN, 0});

    const int r = board::dev_poll(fds.data(), nfds_t(fds.size()), timeout_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      con_perror("fchip_proc msg select fail");
      // Keeps a lasting poll error from turning the loop into a busy one.
      clk::sleep_ms(100);
      continue;
    }
    if (fds[0].revents) break;
    if (listen_i >= 0 && (fds[size_t(listen_i)].revents & POLLIN) && !pending_.accept(listen_.get()))
      con_perror("fchip_server accept fail");
    pending_.serve(fds, [this](ChipConn& c) { registration(c); }, "fchip_server read reg info fail");

    auto events = [&](int i) -> short { return i >= 0 ? fds[size_t(i)].revents : 0; };
    // The connection is tested again here and below, because registration or an earlier step of
    // this round may have closed it.
    if ((events(det_i) & POLLOUT) && detector_ && !detector_.flush()) detector_.close();
    if ((events(alarm_i) & POLLOUT) && alarm_ && !alarm_.flush()) alarm_.close();
    // Hang-ups and errors go to the read as well, whose failure closes the connection.
    if ((events(det_i) & (POLLIN | POLLHUP | POLLERR)) && detector_) from_detector();
    if ((events(alarm_i) & (POLLIN | POLLHUP | POLLERR)) && alarm_) from_alarm();
    if ((events(novid_i) & POLLIN) && novid_) from_novid();
  }
}

}  // namespace

int fchip_proc_start() {
  fchip_input_open();
  // Needs the descriptor opened just above. Both calls are repeated even when the thread is
  // already running.
  fchip_position_default(fchip_type(), int(fchip_state().video_system), -1);
  Proc& p = P();
  std::lock_guard<std::mutex> lk(p.lock);
  if (p.thread.joinable()) return 0;
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return -1;
  p.wake_rd.reset(pfd[0]);
  p.wake_wr.reset(pfd[1]);
  // The thread gets the plain number and so never touches Proc or its lock.
  const int wake = p.wake_rd.get();
  p.thread = std::thread([wake] {
    pthread_setname_np(pthread_self(), "fchip_proc");
    Server(wake).run();
  });
  return 0;
}

void fchip_proc_stop() {
  Proc& p = P();
  std::lock_guard<std::mutex> lk(p.lock);
  if (!p.thread.joinable()) return;
  const char b = 1;
  (void)!::write(p.wake_wr.get(), &b, 1);
  // Joining with the lock held cannot deadlock, as the server does not take it. Afterwards the
  // thread is no longer joinable, and a new start is possible.
  p.thread.join();
  // Closed only now, because the thread polls this descriptor until it ends.
  p.wake_rd.reset();
  p.wake_wr.reset();
}

}  // namespace kiv::local
