// pvprobe: the handheld viewer's recorder client on the console. It logs in
// to a recorder's mobile port as the viewer does, prints the connection
// states, the login result, the device record and the stream format, writes
// the received frames as an H.264 elementary stream (Annex B), and sends a
// channel switch or a PTZ command when told.
//
//   pvprobe --host H --port P --user U [--password-file F] [--channel N]
//           [--seconds S] [--frames FILE] [--switch N] [--after-seconds S]
//           [--after-frames FILE] [--ptz CMD] [--linger S] [--wait-channel N]
//           [--no-video] [--timeout S]
//   pvprobe --host H --port P --user U [--password-file F] [--channel N]
//           [--vga] STEP...   (the live picture, pvprobe_live.h: steps
//           --screenshot FILE, --switch N, --fullscreen, --normal,
//           --snapshot, --pictures N, --wait-end, in the order given)
//
// In order: log in; wait for the device record (--timeout); with
// --wait-channel, until that channel is answered; --seconds of frames into
// --frames; with --switch, the switch, its answer and --after-seconds of the
// new channel's frames into --after-frames; with --ptz, the command and
// --linger seconds (1) for the recorder to act; then close. A connection
// that ends cuts every wait short.
//
// The password comes from the file's first line or PVPROBE_PASSWORD (never
// from the command line, which other users of the machine can read).
// The viewer's files (log.txt, phone settings) live in KIV_ROOT; without
// one a temporary folder is used and removed at the end.
//
// Exit status: 0 logged in; 2 login refused; 3 no connection or the
// connection ended before the device record; 1 usage.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/root.h"
#include "client/agent_server_agent.h"
#include "client/stream_manager.h"
#include "mobile/sync.h"
#include "pvprobe_live.h"

using namespace kiv;
using namespace kiv::viewer;

namespace {

std::mutex g_out_lock;

void Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* fmt, ...) {
  std::lock_guard<std::mutex> lk(g_out_lock);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::putchar('\n');
  std::fflush(stdout);
}

std::string Printable(const char* s) {
  std::string out;
  for (const char* p = s; *p; ++p) out += (*p >= 0x20 && *p < 0x7F) ? *p : '?';
  return out;
}

// What the probe waits for, set from the connection thread.
struct State {
  std::mutex m;
  std::condition_variable cv;
  bool device_record = false;
  int login_result = -1;
  bool ended = false;      // status 5 or 6
  int current_channel = -1;
  uint64_t switch_mark = UINT64_MAX;  // frames pushed before the switch's answer
  int switch_target = -1;
  bool format_seen = false;

  template <class F>
  bool WaitFor(F pred, double seconds) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::duration<double>(seconds), pred);
  }
  void Notify() { cv.notify_all(); }
};

class Provider : public LiveShowDataProvider {
 public:
  explicit Provider(State& s) : s_(s) {}
  void OnLoginResponse(int code) override {
    Say("login result %d", code);
    std::lock_guard<std::mutex> lk(s_.m);
    s_.login_result = code;
    s_.Notify();
  }
  void OnStatus(int code) override {
    Say("status %d", code);
    if (code == kStatusConnectFailed || code == kStatusConnectionEnded) {
      std::lock_guard<std::mutex> lk(s_.m);
      s_.ended = true;
      s_.Notify();
    }
  }
  void OnDvsInfo(const DeviceInfo* d) override {
    int year = d->info[0] | d->info[1] << 8;
    Say("device company_id=%s serial=%s version=%s year=%d info=%d,%d channels=%d", Printable(d->company_id).c_str(),
        Printable(d->serial).c_str(), Printable(d->version).c_str(), year, d->info[2], d->info[3], d->channel_count);
    std::lock_guard<std::mutex> lk(s_.m);
    s_.device_record = true;
    s_.Notify();
  }

 private:
  State& s_;
};

// The client with a look at the answers the probe reports on.
class ProbeAgent : public AgentServerAgent {
 public:
  ProbeAgent(const char* host, int port, State& s) : AgentServerAgent(host, port), s_(s) {}
  // The connection thread calls the overrides below: it ends first.
  ~ProbeAgent() override { Close(); }
  void OnChannelAnswer(ByteBuffer& message) override {
    AgentServerAgent::OnChannelAnswer(message);
    int ch = GetCurrentChannel();
    Say("channel %d", ch);
    std::lock_guard<std::mutex> lk(s_.m);
    s_.current_channel = ch;
    if (s_.switch_target >= 0 && ch == s_.switch_target && s_.switch_mark == UINT64_MAX)
      s_.switch_mark = StreamManager::Instance().PushedFrames();
    s_.Notify();
  }
  void OnStreamFormatInfo(ByteBuffer& message) override {
    AgentServerAgent::OnStreamFormatInfo(message);
    uint8_t f[40];
    if (!GetStreamFormat(f)) return;
    auto le16 = [&](int at) { return unsigned(f[at] | f[at + 1] << 8); };
    unsigned rate = unsigned(f[8]) | unsigned(f[9]) << 8 | unsigned(f[10]) << 16 | unsigned(f[11]) << 24;
    Say("format codec=%s width=%u height=%u fps=%u bitrate=%u sync=%u", Printable(std::string(reinterpret_cast<char*>(f + 4), 4).c_str()).c_str(),
        le16(12), le16(14), unsigned(f[16]), rate, unsigned(f[2]));
    std::lock_guard<std::mutex> lk(s_.m);
    s_.format_seen = true;
    s_.Notify();
  }

 private:
  State& s_;
};

// Takes frames off the queue as the decoder would and writes them out.
class FrameWriter {
 public:
  FrameWriter(State& s, FILE* before, FILE* after) : s_(s), before_(before), after_(after) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~FrameWriter() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    Drain();
  }
  int frames_before = 0, frames_after = 0, key_first_before = -1, key_first_after = -1;

 private:
  static bool IsKey(const uint8_t* p, int n) {
    // The first NAL unit of a key frame is a sequence parameter set (7) or
    // an IDR slice (5).
    int i = 0;
    while (i + 3 < n && !(p[i] == 0 && p[i + 1] == 0 && (p[i + 2] == 1 || (p[i + 2] == 0 && p[i + 3] == 1)))) ++i;
    if (i + 3 >= n) return false;
    int at = i + (p[i + 2] == 1 ? 3 : 4);
    if (at >= n) return false;
    int type = p[at] & 0x1F;
    return type == 7 || type == 5;
  }
  bool Drain() {
    bool any = false;
    int size = 0;
    uint32_t stamp = 0;
    while (StreamManager::Instance().PopFrame(buf_.data(), int(buf_.size()), &size, &stamp) == 0) {
      any = true;
      uint64_t index = popped_++;
      uint64_t mark;
      {
        std::lock_guard<std::mutex> lk(s_.m);
        mark = s_.switch_mark;
      }
      bool after = index >= mark;
      FILE* out = after ? after_ : before_;
      bool key = IsKey(buf_.data(), size);
      int& count = after ? frames_after : frames_before;
      int& first = after ? key_first_after : key_first_before;
      if (count == 0) first = key ? 1 : 0;
      ++count;
      if (out == nullptr) continue;
      bool start_code = size >= 4 && buf_[0] == 0 && buf_[1] == 0 && (buf_[2] == 1 || (buf_[2] == 0 && buf_[3] == 1));
      if (!start_code) std::fwrite("\0\0\0\1", 1, 4, out);
      std::fwrite(buf_.data(), 1, size_t(size), out);
    }
    return any;
  }
  void Loop() {
    while (!stop_.load())
      if (!Drain()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  State& s_;
  FILE* before_;
  FILE* after_;
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(102400);
  uint64_t popped_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int Usage() {
  std::fprintf(stderr,
               "usage: pvprobe --host H --port P --user U [--password-file F] [--channel N] [--seconds S]\n"
               "               [--frames FILE] [--switch N] [--after-seconds S] [--after-frames FILE]\n"
               "               [--ptz CMD] [--linger S] [--wait-channel N] [--no-video] [--timeout S]\n"
               "       pvprobe --host H --port P --user U [--password-file F] [--channel N] [--vga]\n"
               "               [--screenshot FILE | --switch N | --fullscreen | --normal | --snapshot |\n"
               "                --pictures N | --wait-end]...   (the live picture, steps in order)\n"
               "The password is the first line of --password-file, else PVPROBE_PASSWORD.\n");
  return 1;
}

bool ToInt(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool ToSeconds(const char* s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != '\0' || !(v >= 0) || v > 86400) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host, user, password_file, frames_path, after_path;
  long port = -1, channel = 0, switch_to = -1, ptz = -1, wait_channel = -1;
  double seconds = 0, after_seconds = 0, timeout = 30, linger = 1;
  bool video = true;
  // The live picture takes its steps in order (its --switch among them).
  const bool live = tools::WantsLivePicture(argc, argv);
  std::vector<std::string> live_steps;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (live && tools::IsLiveOption(a)) {
      live_steps.push_back(a);
      if (tools::LiveOptionTakesValue(a)) {
        if ((v = next()) == nullptr) return Usage();
        live_steps.push_back(v);
      }
      continue;
    }
    if (a == "--no-video") {
      video = false;
      continue;
    }
    if ((v = next()) == nullptr) return Usage();
    if (a == "--host") host = v;
    else if (a == "--port") { if (!ToInt(v, 0, 65535, &port)) return Usage(); }
    else if (a == "--user") user = v;
    else if (a == "--password-file") password_file = v;
    else if (a == "--channel") { if (!ToInt(v, 0, 255, &channel)) return Usage(); }
    else if (a == "--seconds") { if (!ToSeconds(v, &seconds)) return Usage(); }
    else if (a == "--frames") frames_path = v;
    else if (a == "--switch") { if (!ToInt(v, 0, 255, &switch_to)) return Usage(); }
    else if (a == "--after-seconds") { if (!ToSeconds(v, &after_seconds)) return Usage(); }
    else if (a == "--after-frames") after_path = v;
    else if (a == "--ptz") { if (!ToInt(v, 0, 255, &ptz)) return Usage(); }
    else if (a == "--timeout") { if (!ToSeconds(v, &timeout)) return Usage(); }
    else if (a == "--wait-channel") { if (!ToInt(v, 0, 255, &wait_channel)) return Usage(); }
    else if (a == "--linger") { if (!ToSeconds(v, &linger)) return Usage(); }
    else return Usage();
  }
  if (host.empty() || port < 0) return Usage();

  std::string password;
  if (!password_file.empty()) {
    std::ifstream f(password_file);
    if (!f) {
      std::fprintf(stderr, "pvprobe: cannot read %s\n", password_file.c_str());
      return 1;
    }
    std::getline(f, password);
  } else if (const char* env = std::getenv("PVPROBE_PASSWORD")) {
    password = env;
  }

  // The viewer's program folder.
  std::string temp_root;
  if (std::getenv("KIV_ROOT") != nullptr) {
    if (root_init_from_env() != 0) return 1;
  } else {
    char tmpl[] = "/tmp/pv.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr || root_set(tmpl) != 0) {
      std::fprintf(stderr, "pvprobe: cannot make a folder for the viewer's files\n");
      return 1;
    }
    temp_root = tmpl;
  }
  // The time of the root, as every program of a root reads it.
  clk::init_from_env();

  if (live) {
    tools::LiveProbeLogin login{host, int(port), user, password, int(channel)};
    std::fill(password.begin(), password.end(), '\0');
    int rc = tools::RunLiveProbe(login, live_steps);
    std::fill(login.password.begin(), login.password.end(), '\0');
    if (!temp_root.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(temp_root, ec);
    }
    return rc;
  }

  FILE* before = nullptr;
  FILE* after = nullptr;
  if (!frames_path.empty() && (before = std::fopen(frames_path.c_str(), "wb")) == nullptr) {
    std::fprintf(stderr, "pvprobe: cannot write %s\n", frames_path.c_str());
    return 1;
  }
  if (!after_path.empty() && (after = std::fopen(after_path.c_str(), "wb")) == nullptr) {
    std::fprintf(stderr, "pvprobe: cannot write %s\n", after_path.c_str());
    return 1;
  }

  int rc = 0;
  {
    State state;
    Provider provider(state);
    AgentServerAgent::SetLoginRefusedNotice([](int result) { Say("box login refused %d", result); });
    ProbeAgent agent(host.c_str(), int(port), state);
    agent.SetProvider(&provider);
    agent.SetVideoEnabled(video ? 1 : 0);
    {
      std::lock_guard<std::mutex> lk(state.m);
      state.switch_target = int(switch_to);
    }
    FrameWriter writer(state, before, after);

    int r = agent.SendLoginReqeust(user.c_str(), password.c_str(), int(channel));
    std::fill(password.begin(), password.end(), '\0');
    Say("login sent %d", r);
    if (r != 0) {
      rc = 3;
    } else {
      state.WaitFor([&] { return state.device_record || state.login_result >= 0 || state.ended; }, timeout);
      bool ok;
      {
        std::lock_guard<std::mutex> lk(state.m);
        ok = state.device_record && state.login_result < 0;
        rc = state.login_result >= 0 && state.login_result != 1 ? 2 : ok ? 0 : 3;
      }
      if (ok) {
        if (wait_channel >= 0)
          state.WaitFor([&] { return state.ended || state.current_channel == wait_channel; }, timeout);
        state.WaitFor([&] { return state.ended; }, seconds);
        if (switch_to >= 0 && !state.ended) {
          r = agent.SendChannelDataRequest(agent.GetCurrentChannel(), int(switch_to));
          Say("switch sent %d", r);
          if (r == 0) {
            bool answered = state.WaitFor([&] { return state.switch_mark != UINT64_MAX || state.ended; }, timeout);
            if (answered) state.WaitFor([&] { return state.ended; }, after_seconds);
          }
        }
        if (ptz >= 0) {
          r = agent.PTZControl_Request(int(ptz));
          Say("ptz sent %d", r);
          // Until the request has left, then a while for the recorder to act.
          auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
          while (agent.HasUnsentRequests() && std::chrono::steady_clock::now() < until)
            if (state.WaitFor([&] { return state.ended; }, 0.01)) break;
          state.WaitFor([&] { return state.ended; }, linger);
        }
      }
    }
    agent.Close();
    writer.Stop();
    Say("frames %d key_first=%d after_switch %d key_first=%d", writer.frames_before, writer.key_first_before,
        writer.frames_after, writer.key_first_after);
    AgentServerAgent::SetLoginRefusedNotice(nullptr);
  }
  if (before != nullptr) std::fclose(before);
  if (after != nullptr) std::fclose(after);
  mobile::JoinAllThreads();
  if (!temp_root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_root, ec);
  }
  Say("done %d", rc);
  return rc;
}
