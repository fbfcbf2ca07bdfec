#include "media/cap_enc.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "core/config_store.h"
#include "core/module.h"
#include "core/sysvars.h"
#include "media/enc_capture.h"
#include "media/enc_msg.h"
#include "media/frame_store.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/log_cmd.h"
#include "protocol/main_cmd.h"
#include "protocol/module_msg.h"
#include "shell/interp.h"

namespace kiv::media {

using namespace kiv::proto;

namespace {

constexpr int kSlots = 4;
constexpr int kSelectMs = 200;
constexpr int kListenRetryMs = 1000;
// A new client has this long to send its registration.
constexpr int kRegistrationWaitMs = 1000;
constexpr int kEncErrorRebootDelayMs = 3000;
constexpr int kStartWaitMs = 100;
// A record begun by a client must be whole this long after its first byte,
// or the client is closed; at most this many clients may be waiting to
// register at a time (the oldest gives way).
constexpr int kPartialWaitMs = 1000;
constexpr size_t kMaxPending = 8;
// Bytes taken from one client in one pass, so that one client that floods
// cannot keep the others waiting.
constexpr size_t kReadChunk = 4096;
constexpr uint32_t kLowFrameRate = 20;
// The broker's own router link, until the network data module hands its own.
constexpr const char* kOwnLinkPrefix = "/tmp/cli_capenc";

using Param = std::array<uint8_t, 8>;

// A router link that only sends: it never registers, so nothing is ever
// routed to it.
class OwnLink {
 public:
  int send(const uint8_t* msg, size_t len) {
    std::lock_guard<std::mutex> lk(lock_);
    if (!fd_) {
      int fd = net::cli_conn("/tmp/server", kOwnLinkPrefix);
      if (fd < 0) return -1;
      fd_.reset(fd);
    }
    if (net::writen(fd_.get(), msg, len) != ssize_t(len)) {
      fd_.reset();
      return -1;
    }
    return 0;
  }
  void close() {
    std::lock_guard<std::mutex> lk(lock_);
    fd_.reset();
  }

 private:
  std::mutex lock_;
  UniqueFd fd_;
};

// A client connection and what it has sent that is not yet a whole record.
struct Client {
  UniqueFd fd;
  std::vector<uint8_t> in;
  int64_t since_ms = 0;  // accepted (pending) or first byte of the record begun
  explicit operator bool() const { return bool(fd); }
  int get() const { return fd.get(); }
  void reset() {
    fd.reset();
    in.clear();
    since_ms = 0;
  }
};

// Everything below is owned by the broker thread.
struct Broker {
  UniqueFd listen;
  int64_t listen_retry_ms = 0;
  std::vector<Client> pending;  // accepted, registration not yet whole
  Client consumer[kSlots], encoder[kSlots];
  UniqueFd audio[kSlots];
  Param table[kEncStreams][kEncChannels]{};
  int video_count[kEncStreams][kEncChannels] = {};
  int audio_count[kEncChannels] = {};
  // An audio start sent for the stream's video (or its audio switch) whose
  // stop is still owed.
  bool audio_held[kEncStreams][kEncChannels] = {};
};

struct CapEnc {
  std::mutex life;
  std::thread broker, stat;
  std::atomic<bool> stop{false};
  UniqueFd wake_rd, wake_wr;
  UniqueFd stat_rd;
  bool timer_started = false;
  Broker b;
  std::atomic<core::Module*> link{nullptr};
  OwnLink own;
  std::mutex rec_type_lock;
  std::function<int(int)> rec_type;
};

// Made once and never destroyed: the threads run until the process ends.
CapEnc& E() {
  static CapEnc* e = new CapEnc;
  return *e;
}

Param cfg_param(int stream, int ch) {
  Param p{};
  core::cfg_get_raw(stream == 0 ? core::CfgSection::enc_param : core::CfgSection::sub_enc_param, ch, p);
  return p;
}

// Bytes 0-6 from the configuration; byte 7 stays the table's.
void table_reload(Broker& b, int s, int ch) {
  const Param p = cfg_param(s, ch);
  std::memcpy(b.table[s][ch].data(), p.data(), 7);
}

int write_all(int fd, const uint8_t* p, size_t n) {
  if (fd < 0) {
    errno = ENOTCONN;
    return -1;
  }
  return net::writen(fd, p, n) == ssize_t(n) ? 0 : -1;
}

template <class Fd>
int send_cmd(const Fd& fd, uint16_t cmd, uint16_t chn) {
  uint8_t b[enc_cmd_t::kSize];
  enc_cmd_encode({cmd, chn, 0}, b);
  return write_all(fd ? fd.get() : -1, b, sizeof b);
}

// Forwards a command to the encoder of the channel's group.
int forward(Broker& b, int ch, uint16_t cmd, uint16_t chn_bits, const char* fail) {
  if (send_cmd(b.encoder[ch / kEncChannels], cmd, chn_bits) != 0) {
    con_perror(fail);
    return -1;
  }
  return 0;
}

void forward_param(Broker& b, int ch, int s, const char* fail) {
  enc_param_msg_t m;
  m.param = b.table[s][ch];
  m.video_system = uint32_t(core::sysVideoFormat.load());
  m.one = 1;
  m.ref_count = kCapEncRefCount;
  uint8_t bytes[enc_param_msg_t::kSize];
  enc_param_msg_encode(m, bytes);
  const Client& fd = b.encoder[ch / kEncChannels];
  if (write_all(fd ? fd.get() : -1, bytes, sizeof bytes) != 0) con_perror(fail);
}

void audio_send(Broker& b, int ch, uint16_t cmd) {
  if (send_cmd(b.audio[ch / kEncChannels], cmd, uint16_t(ch % kEncChannels)) != 0)
    con_printf("send audio cmd %d fail, ch = %d\n", int(cmd), ch);
}

void audio_start(Broker& b, int ch) {
  con_printf("enc_msg sent audio start ch = %d\n", ch);
  audio_send(b, ch, ENC_CMD_AUDIO_START);
}

void audio_stop(Broker& b, int ch) {
  con_printf("enc_msg sent audio stop ch = %d\n", ch);
  audio_send(b, ch, ENC_CMD_AUDIO_STOP);
}

void file_restart(int ch) {
  int type = -1;
  {
    CapEnc& e = E();
    std::lock_guard<std::mutex> lk(e.rec_type_lock);
    if (e.rec_type) type = e.rec_type(ch);
  }
  const uint32_t param = type >= 0 ? uint32_t(type) : kRecTypeNone;
  cap_enc_send_msg(REC_MANAGE_MODULE, REC_MANAGE_MODULE, REC_CMD_FILE_RESTART, param, OP_START, uint16_t(ch), 0,
                   nullptr, 0);
}

void param_change(Broker& b, int c, int s) {
  bool mark[kEncChannels] = {};
  const Param cfg = cfg_param(s, c);
  Param& t = b.table[s][c];
  if (cfg[EP_AUDIO] != t[EP_AUDIO]) mark[c] = true;
  t[EP_AUDIO] = cfg[EP_AUDIO];
  for (int i = EP_FRAME_RATE; i <= EP_BIT_RATE; ++i) t[size_t(i)] = cfg[size_t(i)];
  bool all = false;
  if (cfg[EP_RESOLUTION] != t[EP_RESOLUTION]) {
    // A new size changes the stream on every channel.
    t[EP_RESOLUTION] = cfg[EP_RESOLUTION];
    for (int i = 0; i < kEncChannels; ++i) {
      if (i == c) continue;
      if (b.table[s][i][EP_AUDIO] != t[EP_AUDIO]) mark[i] = true;
      table_reload(b, s, i);
    }
    all = true;
    if (s == 0)
      for (int i = 0; i < kEncChannels; ++i) file_restart(i);
  } else if (s == 0) {
    file_restart(c);
  }
  if (all) {
    con_printf("xxxxxxxxxxxxx enc_msg sent video param ch all \n");
    forward(b, c, ENC_CMD_PARAM_ALL, enc_chn_stream(c % kEncChannels, s), "send param cmd fail");
  } else {
    con_printf("xxxxxxxxxxxxx enc_msg sent video param ch %d\n", c);
    forward(b, c, ENC_CMD_PARAM, enc_chn_stream(c % kEncChannels, s), "send param cmd fail");
  }
  forward_param(b, c, s, "send param fail");
  for (int i = 0; i < kEncChannels; ++i) {
    if (!mark[i]) continue;
    if (b.table[s][i][EP_AUDIO] == 1) {
      if (!b.audio_held[s][i]) {
        b.audio_held[s][i] = true;
        audio_start(b, i);
      }
    } else if (b.audio_held[s][i]) {
      b.audio_held[s][i] = false;
      audio_stop(b, i);
    } else {
      con_printf("enc_msg ch%02d is not audio encoding\n", i);
    }
  }
}

// Reads what a client has sent without waiting, at most `most` bytes.
// false when the client has closed (or failed); what came before stays.
bool take_input(Client& c, size_t most = kReadChunk) {
  uint8_t buf[kReadChunk];
  for (;;) {
    ssize_t n = ::recv(c.get(), buf, std::min(most, sizeof buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    c.in.insert(c.in.end(), buf, buf + n);
    return true;
  }
}

// Notes when a client's unfinished record began.
void note_partial(Client& c) {
  if (c.in.empty()) c.since_ms = 0;
  else if (c.since_ms == 0) c.since_ms = clk::monotonic_ms();
}

// Bytes the consumer record at the start of `in` takes: 8, or for a record
// overlay 8 + its head and bitmap (known once the head is there). 0 when
// the overlay is too large to keep the link in step: the client is closed.
size_t consumer_record_size(const uint8_t* in, size_t have) {
  if (have < enc_cmd_t::kSize || get_le16(in) != ENC_CMD_REC_OSD) return enc_cmd_t::kSize;
  if (have < enc_cmd_t::kSize + kRecOsdHeadSize) return enc_cmd_t::kSize + kRecOsdHeadSize;
  const uint8_t* head = in + enc_cmd_t::kSize;
  const uint64_t bytes = uint64_t(get_le32(head + 8)) * uint64_t(get_le32(head + 12));
  if (bytes > kRecOsdMax - kRecOsdHeadSize) {
    con_printf("rec osd too large: %llu bytes\n", (unsigned long long)bytes);
    return 0;
  }
  return enc_cmd_t::kSize + kRecOsdHeadSize + size_t(bytes);
}

// Carries out one whole consumer record (command, and for an overlay its
// head and bitmap).
void consumer_command(Broker& b, const uint8_t* raw, size_t len) {
  const enc_cmd_t cmd = enc_cmd_decode(raw);
  const int c = enc_cmd_channel(cmd.chn), s = enc_cmd_stream(cmd.chn);
  const bool valid = c < kEncChannels && s < kEncStreams;
  if (cmd.cmd == ENC_CMD_REC_OSD) {
    if (!valid) return;
    if (forward(b, c, ENC_CMD_REC_OSD, enc_chn_stream(c % kEncChannels, s), "send restart cmd fail") == 0) {
      const Client& enc = b.encoder[c / kEncChannels];
      if (write_all(enc ? enc.get() : -1, raw + enc_cmd_t::kSize, len - enc_cmd_t::kSize) != 0)
        con_printf("send rec osd cmd fail\n");
    }
    return;
  }
  if (!valid) return;
  const uint16_t with_stream = enc_chn_stream(c % kEncChannels, s);
  const uint16_t no_stream = uint16_t(c % kEncChannels);
  switch (cmd.cmd) {
    case ENC_CMD_START:
      table_reload(b, s, c);
      if (forward(b, c, ENC_CMD_START, with_stream, "send start cmd fail") == 0)
        forward_param(b, c, s, "send start param fail");
      if (b.video_count[s][c] == 0 && b.table[s][c][EP_AUDIO] == 1 && !b.audio_held[s][c]) {
        b.audio_held[s][c] = true;
        audio_start(b, c);
      }
      ++b.video_count[s][c];
      break;
    case ENC_CMD_STOP:
      if (b.video_count[s][c] == 0) break;
      con_printf("enc_msg sent video stop ch = %d\n", c);
      if (--b.video_count[s][c] == 0 && b.audio_held[s][c]) {
        b.audio_held[s][c] = false;
        audio_stop(b, c);
      }
      forward(b, c, ENC_CMD_STOP, with_stream, "send stop cmd fail");
      break;
    case ENC_CMD_PARAM: param_change(b, c, s); break;
    case ENC_CMD_RESTART:
      if (b.video_count[s][c] == 0) break;
      con_printf("enc_msg sent video restart ch = %d\n", c);
      forward(b, c, ENC_CMD_RESTART, with_stream, "send restart cmd fail");
      break;
    case ENC_CMD_AUDIO_ON:
      if (b.audio_count[c] == 0) audio_start(b, c);
      ++b.audio_count[c];
      break;
    case ENC_CMD_AUDIO_OFF:
      if (b.audio_count[c] == 0) break;
      if (--b.audio_count[c] == 0) audio_stop(b, c);
      break;
    case ENC_CMD_REC_OSD_OFF: forward(b, c, ENC_CMD_REC_OSD_OFF, with_stream, "send restart cmd fail"); break;
    case ENC_CMD_SNAPSHOT: forward(b, c, ENC_CMD_SNAPSHOT, no_stream, "send restart cmd fail"); break;
    case ENC_CMD_DEV_START: forward(b, c, ENC_CMD_DEV_START, no_stream, "send ENC_CMD_DEV_START fail"); break;
    case ENC_CMD_DEV_STOP: forward(b, c, ENC_CMD_DEV_STOP, no_stream, "send ENC_CMD_DEV_STOP fail"); break;
    default: break;
  }
}

// Reads consumer slot i and carries out every whole record it holds. false
// when the slot is to be closed.
bool consumer_input(Broker& b, int i) {
  Client& cl = b.consumer[i];
  const bool open = take_input(cl);
  size_t at = 0;  // records are taken from the front
  for (;;) {
    const size_t have = cl.in.size() - at;
    const size_t need = consumer_record_size(cl.in.data() + at, have);
    if (need == 0) return false;
    if (have < need) break;
    consumer_command(b, cl.in.data() + at, need);
    at += need;
  }
  cl.in.erase(cl.in.begin(), cl.in.begin() + long(at));
  note_partial(cl);
  return open;
}

void log_request(uint32_t param, uint16_t op) {
  cap_enc_send_msg(REC_MANAGE_MODULE, LOG_MANAGE_MODULE, LOG_CMD_ADD, param, op, 0, 0, nullptr, 0);
}

// One report of an encoder thread.
void encoder_command(const uint8_t* raw) {
  const enc_cmd_t cmd = enc_cmd_decode(raw);
  switch (cmd.cmd) {
    case ENC_CMD_CAP_ERROR: con_printf("recv cap[%d] error\n", int(cmd.chn)); break;
    case ENC_CMD_ENC_ERROR:
      con_printf("recv enc[%d] error\n", int(cmd.chn));
      log_request(kLogEncError, OP_START);
      clk::sleep_ms(kEncErrorRebootDelayMs);
      // The board's own reboot command: it resets the board, never the host.
      shell::sh_system("reboot");
      break;
    case ENC_CMD_SLAVE_START_FAIL: con_printf("recv ENC_CMD_SLAVE_START_FAIL\n"); break;
    case ENC_CMD_SLAVE_START_SUCCESS: con_printf("recv ENC_CMD_SLAVE_START_SUCCESS\n"); break;
    case ENC_CMD_SLAVE_HALT:
      con_printf("recv ENC_CMD_SLAVE_HALT\n");
      log_request(kLogSlaveHalt, OP_SET);
      cap_enc_send_msg(REC_MANAGE_MODULE, MAIN_MANAGE_MODULE, MAIN_CMD_REBOOT, 0, OP_START, 0, 0, nullptr, 0);
      break;
    default: break;
  }
}

// Reads encoder slot g and carries out every whole report. false when the
// slot is to be closed.
bool encoder_input(Broker& b, int g) {
  Client& cl = b.encoder[g];
  const bool open = take_input(cl);
  size_t at = 0;
  while (cl.in.size() - at >= enc_cmd_t::kSize) {
    encoder_command(cl.in.data() + at);
    at += enc_cmd_t::kSize;
  }
  cl.in.erase(cl.in.begin(), cl.in.begin() + long(at));
  note_partial(cl);
  return open;
}

void audio_state(Broker& b, int slot, const char* fail_fmt, int fail_arg) {
  if (send_cmd(b.audio[slot], ENC_CMD_AUDIO_STATE, uint16_t(kCapEncRefCount)) != 0)
    con_printf(fail_fmt, int(ENC_CMD_AUDIO_STATE), fail_arg);
}

// An audio capture that registers after starts for its channels went out
// (they reached nobody: a video start can come before the capture's thread
// has its link) gets them now, so that its counts match the broker's.
void audio_replay(Broker& b, int group) {
  for (int c = 0; c < kEncChannels; ++c) {
    if (c / kEncChannels != group) continue;
    for (int s = 0; s < kEncStreams; ++s)
      if (b.audio_held[s][c]) audio_start(b, c);
    if (b.audio_count[c] > 0) audio_start(b, c);
  }
}

void accept_client(Broker& b) {
  int fd = net::serv_accept(b.listen.get(), nullptr);
  if (fd < 0) {
    con_perror("accept cap_enc fail");
    return;
  }
  if (b.pending.size() >= kMaxPending) {
    con_printf("read reg info fail: too many clients waiting to register\n");
    b.pending.erase(b.pending.begin());
  }
  Client c;
  c.fd.reset(fd);
  c.since_ms = clk::monotonic_ms();
  b.pending.push_back(std::move(c));
}

// Files a client whose 8-byte registration is whole, by its type.
void file_client(Broker& b, Client client) {
  const enc_cmd_t reg = enc_cmd_decode(client.in.data());
  client.in.clear();
  client.since_ms = 0;
  const int group = reg.chn;
  switch (reg.cmd) {
    case ENC_CMD_REC_REG:
    case ENC_CMD_NET_REG:
    case ENC_CMD_RTSP_REG: {
      int slot = -1;
      for (int i = 0; i < kSlots && slot < 0; ++i)
        if (!b.consumer[i]) slot = i;
      if (slot < 0) return;  // no room: the connection is closed
      b.consumer[slot] = std::move(client);
      for (int a = 0; a < kSlots; ++a)
        if (b.audio[a]) audio_state(b, a, "111send audio cmd %d fail, audio_cap = %d\n", a);
      con_printf("recv cap_enc_req register, refcnt = %d\n", int(kCapEncRefCount));
      return;
    }
    case ENC_CMD_CAP_REG:
      if (group >= kSlots) return;
      b.encoder[group] = std::move(client);
      con_printf("recv cap[%d] register\n", group);
      return;
    case ENC_CMD_AUDIO_REG:
      if (group >= kSlots) return;
      b.audio[group] = std::move(client.fd);
      con_printf("recv audio cap[%d] register\n", group);
      audio_state(b, group, "222send audio cmd %d fail, audio_cap = %d\n", group);
      audio_replay(b, group);
      return;
    default: return;  // not filed: closed
  }
}

// Reads pending client k; files it once its registration is whole. false
// when it is to be dropped.
bool pending_input(Broker& b, size_t k, std::vector<Client>& ready) {
  Client& c = b.pending[k];
  // The registration alone: what follows it waits in the socket until the
  // client is filed.
  if (!take_input(c, enc_cmd_t::kSize - c.in.size())) {
    con_perror("read reg info fail");
    return false;
  }
  if (c.in.size() < enc_cmd_t::kSize) return true;
  ready.push_back(std::move(c));
  return false;
}

// Closes every client whose record (or registration) stayed unfinished.
void close_stalled(Broker& b) {
  const int64_t now = clk::monotonic_ms();
  // The wait is the host's: a client held up by a busy machine is no
  // quieter on a test clock that runs faster.
  const double limit_ms = kPartialWaitMs * clk::time_scale();
  auto stalled = [&](const Client& c) { return c && c.since_ms != 0 && double(now - c.since_ms) > limit_ms; };
  for (size_t k = b.pending.size(); k-- > 0;) {
    if (!stalled(b.pending[k])) continue;
    con_printf("read reg info fail: no whole registration\n");
    b.pending.erase(b.pending.begin() + long(k));
  }
  for (Client& c : b.consumer)
    if (stalled(c)) {
      con_printf("cap_enc: closed a client that sent half a command\n");
      c.reset();
    }
  for (Client& c : b.encoder)
    if (stalled(c)) {
      con_printf("cap_enc: closed an encoder that sent half a report\n");
      c.reset();
    }
}

void cap_enc_msg_proc(CapEnc& e) {
  Broker& b = e.b;
  con_printf("kiv-pid : cap_enc_msg_proc=%d\n", int(::getpid()));
  set_thread_name("cap_enc_msg_proc");
  std::vector<pollfd> fds;
  std::vector<std::pair<int, int>> who;  // (kind, index): 0 listen, 1 consumer, 2 encoder
  while (!e.stop) {
    if (!b.listen) {
      const int64_t now = clk::monotonic_ms();
      if (now >= b.listen_retry_ms) {
        int fd = net::serv_listen(kCapEncPath);
        if (fd < 0) {
          con_printf("server listen fail\n");
          b.listen_retry_ms = now + kListenRetryMs;
        } else {
          b.listen.reset(fd);
        }
      }
    }
    fds.clear();
    who.clear();
    fds.push_back({e.wake_rd.get(), POLLIN, 0});
    who.emplace_back(-1, 0);
    if (b.listen) {
      fds.push_back({b.listen.get(), POLLIN, 0});
      who.emplace_back(0, 0);
    }
    for (size_t k = 0; k < b.pending.size(); ++k) {
      fds.push_back({b.pending[k].get(), POLLIN, 0});
      who.emplace_back(3, int(k));
    }
    // Consumers ask only for channels 0-7: their commands wait in their
    // sockets until the encoder of group 0 has registered, so a start that
    // comes early is not lost.
    const bool encoder_there = bool(b.encoder[0]);
    for (int i = 0; i < kSlots; ++i) {
      if (b.encoder[i]) {
        fds.push_back({b.encoder[i].get(), POLLIN, 0});
        who.emplace_back(2, i);
      }
      if (b.consumer[i] && encoder_there) {
        fds.push_back({b.consumer[i].get(), POLLIN, 0});
        who.emplace_back(1, i);
      }
    }
    const int wait_ms = int(clk::host_span_us(int64_t(kSelectMs) * 1000) / 1000) + 1;
    int n = ::poll(fds.data(), nfds_t(fds.size()), wait_ms);
    if (n < 0) {
      if (errno != EINTR) con_perror("cap enc msg select fail");
      continue;
    }
    if (e.stop) continue;
    auto ready = [&](int kind, int index) {
      for (size_t k = 0; k < fds.size(); ++k)
        if (who[k].first == kind && who[k].second == index) return (fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      return false;
    };
    if (n > 0) {
      // Registrations first, in the order the clients came.
      std::vector<Client> whole;
      const size_t pending_polled = b.pending.size();
      std::vector<bool> drop(pending_polled, false);
      for (size_t k = 0; k < pending_polled; ++k)
        if (ready(3, int(k))) drop[k] = !pending_input(b, k, whole);
      for (size_t k = pending_polled; k-- > 0;)
        if (drop[k]) b.pending.erase(b.pending.begin() + long(k));
      for (Client& c : whole) file_client(b, std::move(c));
      if (b.listen && ready(0, 0)) accept_client(b);
      for (int i = 0; i < kSlots; ++i)
        if (b.consumer[i] && ready(1, i) && !consumer_input(b, i)) b.consumer[i].reset();
      for (int g = 0; g < kSlots; ++g)
        if (b.encoder[g] && ready(2, g) && !encoder_input(b, g)) b.encoder[g].reset();
    }
    close_stalled(b);
  }
}

void enc_frame_stat(CapEnc& e) {
  con_printf("kiv-pid : %s=%d\n", "enc_frame_stat", int(::getpid()));
  set_thread_name("enc_frame_stat");
  uint8_t raw[frame_stat_t::kSize];
  for (;;) {
    ssize_t n = net::readn(e.stat_rd.get(), raw, sizeof raw);
    if (n == 0) return;  // the encoder thread has gone
    if (n != ssize_t(sizeof raw)) {
      con_printf("read request error, ret=%d, %s\n", int(n), "enc_frame_stat");
      if (n < 0) return;
      continue;
    }
    enc_frame_stat_report(frame_stat_decode(raw));
  }
}

int start_broker_locked(CapEnc& e) {
  if (e.broker.joinable()) return 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  e.wake_rd.reset(p[0]);
  e.wake_wr.reset(p[1]);
  e.stop = false;
  e.b = Broker{};
  for (int c = 0; c < kEncChannels; ++c) e.b.table[0][c] = cfg_param(0, c);
  try {
    e.broker = std::thread([&e] { cap_enc_msg_proc(e); });
  } catch (...) {
    con_printf("ERROR; return code from pthread_create() is:%d\n", -1);
    return -1;
  }
  return 0;
}

}  // namespace

void enc_frame_stat_report(const frame_stat_t& s) {
  if (s.fps >= kLowFrameRate || core::run_mode != core::MODE_TEST) return;
  con_printf("enc frame too low, ch[%d], framerate[%d]\n", int(s.channel), int(s.fps));
  log_request(kLogFrameRateLow, OP_SET);
  uint8_t body[4];
  put_le32(body, kFrameRateAlarmBody);
  cap_enc_send_msg(REC_MANAGE_MODULE, ALARM_MODULE, ALARM_CMD_BUZZER, 0, OP_START, 0, 0, body, sizeof body);
}

int cap_enc_send_msg(uint16_t src, uint16_t dst, uint32_t cmdTag, uint32_t param, uint16_t operateType,
                     uint16_t channel, uint32_t cmdReturnCode, const void* body, uint32_t len) {
  const module_msg_head_t h = module_msg_make(src, dst, 0, cmdTag, param, operateType, channel, cmdReturnCode, len);
  CapEnc& e = E();
  if (core::Module* link = e.link.load()) return link->send_msg(h, body);
  std::vector<uint8_t> msg(kModuleMsgHeadSize + len);
  module_msg_head_encode(h, msg.data());
  if (len) std::memcpy(msg.data() + kModuleMsgHeadSize, body, len);
  return e.own.send(msg.data(), msg.size());
}

void cap_enc_set_router_link(core::Module* link) { E().link.store(link); }

void cap_enc_set_record_type_source(std::function<int(int channel)> source) {
  CapEnc& e = E();
  std::lock_guard<std::mutex> lk(e.rec_type_lock);
  e.rec_type = std::move(source);
}

int cap_enc_broker_start() {
  CapEnc& e = E();
  std::lock_guard<std::mutex> lk(e.life);
  return start_broker_locked(e);
}

int cap_enc_start() {
  CapEnc& e = E();
  std::lock_guard<std::mutex> lk(e.life);
  // 1. The broker.
  if (start_broker_locked(e) != 0) return -1;
  // 2. The start record.
  clk::sleep_ms(kStartWaitMs);
  enc_start_t start;
  start.group = 0;
  start.pal = core::sysVideoFormat == 0 ? 1 : 0;
  start.encode_format = uint32_t(core::sysEncodeFormat.load());
  start.one = 1;
  for (int c = 0; c < kEncChannels; ++c) start.main[size_t(c)] = cfg_param(0, c);
  // 3. The frame-rate watch, on a pipe from the encoder thread.
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    con_printf("ERROR0; return code from pthread_create() is:%d\n", errno);
    return -1;
  }
  e.stat_rd.reset(p[0]);
  UniqueFd stat_wr(p[1]);
  try {
    e.stat = std::thread([&e] { enc_frame_stat(e); });
  } catch (...) {
    con_printf("ERROR0; return code from pthread_create() is:%d\n", -1);
    return -1;
  }
  // 4. The encoder thread, then the frame store's stale release.
  if (enc_capture_start(start, stat_wr.release()) != 0) return -1;
  if (frame_timer_start() != 0) {
    con_printf("ERROR; return code from pthread_create() is:%d\n", -1);
    return -1;
  }
  e.timer_started = true;
  return 0;
}

void cap_enc_stop() {
  CapEnc& e = E();
  std::lock_guard<std::mutex> lk(e.life);
  enc_capture_stop();  // closes the frame-rate pipe's write end
  if (e.stat.joinable()) e.stat.join();
  e.stat_rd.reset();
  if (e.timer_started) frame_timer_stop();
  e.timer_started = false;
  e.stop = true;
  if (e.wake_wr) (void)!::write(e.wake_wr.get(), "x", 1);
  if (e.broker.joinable()) e.broker.join();
  e.b = Broker{};
  e.wake_rd.reset();
  e.wake_wr.reset();
  e.own.close();
}

}  // namespace kiv::media
