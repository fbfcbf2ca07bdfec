/*
 * Parses the live options into a list of steps and plays them against a real connection. A worker
 * thread logs in and runs the steps in order, while the calling thread pumps UI calls until the
 * worker is done. The two share only a result code and a done flag; a nonzero result ends the
 * steps. Progress is judged by polling counters of the decoder, the data source and the frame
 * queue. Teardown follows a fixed order: worker, decoder, data source, late status texts, window.
 */
#include "pvprobe_live.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "client/stream_manager.h"
#include "live/live_data_source.h"
#include "live/live_screen.h"
#include "live/video_decode_thread.h"
#include "mobile/codepage.h"
#include "mobile/phone.h"
#include "mobile/sync.h"
#include "mobile/ui/canvas.h"
#include "mobile/ui/resources.h"
#include "mobile/ui/window.h"

namespace kiv::tools {

using namespace kiv::mobile;
using namespace kiv::viewer;

namespace {

// Waits of the steps, host time: generous, a loaded machine runs the
// decoder under the sanitizers.
constexpr int kStepTimeoutMs = 180000;

// Keeps a line and its newline together when the worker and the status callback print at the same
// time.
std::mutex g_out;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lk(g_out);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Polls every 5 ms and tests the condition before the deadline, so it is evaluated at least once
// even with a timeout of 0. Conditions may keep state between polls, as the one of --wait-end
// does.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms = kStepTimeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Reads the peak resident size from Linux's status file: "VmHWM:  5120 kB" gives 5120, as atol
// skips the blanks and stops at the unit. Gives -1 when the line can't be found.
long PeakMemoryKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

struct Step {
  std::string what, value;
};

}  // namespace

bool WantsLivePicture(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a != "--switch" && IsLiveOption(a)) return true;
  }
  return false;
}

// Every option that takes a value must be listed here too, or WantsLivePicture won't recognise it.
bool IsLiveOption(const std::string& a) {
  return a == "--screenshot" || a == "--switch" || a == "--fullscreen" || a == "--normal" || a == "--snapshot" ||
         a == "--pictures" || a == "--wait-end" || a == "--vga";
}

bool LiveOptionTakesValue(const std::string& a) { return a == "--screenshot" || a == "--switch" || a == "--pictures"; }

int RunLiveProbe(const LiveProbeLogin& login, const std::vector<std::string>& args) {
  std::vector<Step> steps;
  bool vga = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (LiveOptionTakesValue(a)) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "pvprobe: %s needs a value\n", a.c_str());
        return 1;
      }
      // The increment consumes the value, so it is never read as an option itself: "--pictures 5
      // --snapshot" becomes two steps.
      steps.push_back({a, args[++i]});
    } else if (a == "--vga") {
      vga = true;
    } else if (IsLiveOption(a)) {
      steps.push_back({a, ""});
    } else {
      std::fprintf(stderr, "pvprobe: unknown option %s\n", a.c_str());
      return 1;
    }
  }
  // Done after the whole list is read, so --vga works at any position, and before the screen is
  // laid out.
  SetPhoneSetting("screen", vga ? "480x640" : "240x320");
  UiInit();
  if (HINSTANCE lang = LoadLibrary(u"\\English.dll"))
    SetResourceModule(lang);
  else
    std::fprintf(stderr, "pvprobe: no \\English.dll in the phone's folder: status texts stay empty\n");

  // The main dialog's frame and video window, laid out as the viewer lays
  // them out for the screen.
  LiveScreen screen = MakeLiveScreen(u"pvprobe", [](std::u16string text) { Say("status " + FromUtf16(CP_UTF8, text)); });
  HWND main = screen.main, video = screen.video;
  RECT vr = screen.video_rect;
  int bar = screen.task_bar;
  // Adding the task bar's height turns window coordinates into screen coordinates.
  Say("video " + std::to_string(vr.left) + " " + std::to_string(vr.top + bar) + " " + std::to_string(vr.right) + " " +
      std::to_string(vr.bottom + bar));

  auto dec = std::make_unique<VideoDecodeThread>(video, main);
  dec->SetNormalRect(vr);
  dec->Start();
  auto src = std::make_unique<LiveDataSource>(main);
  StreamManager& sm = StreamManager::Instance();

  std::atomic<int> result{0};
  std::atomic<bool> done{false};
  // The steps block while they wait, so they run off the calling thread, which has to keep serving
  // UI calls.
  std::thread worker([&] {
    // As the connect worker does.
    src->Close();
    dec->Reset();
    src->Start(login.channel, login.host, login.port, login.user, login.password);
    if (!src->WaitForDeviceInfo()) {
      int refused = src->GetLoginResult();
      Say("record none (login result " + std::to_string(refused) + ")");
      result.store(refused != 0 && refused != 1 ? 2 : 3);
    } else {
      DeviceInfo d;
      src->GetDeviceInfo(&d);
      Say(std::string("record company=") + d.company_id + " serial=" + d.serial +
          " channels=" + std::to_string(d.channel_count));
    }
    int pictures = 3;
    uint64_t base = 0;  // pictures shown before the current channel's
    for (const Step& s : steps) {
      if (result.load() != 0) break;
      if (s.what == "--pictures") {
        // Text that is no number gives 0 from atoi and is raised to 1.
        pictures = std::max(1, std::atoi(s.value.c_str()));
      } else if (s.what == "--switch") {
        int ch = std::atoi(s.value.c_str());
        // The old channel's frames go; the stream format stays (the switch
        // may come before the first picture, when no decoder is open yet).
        sm.DropFrames();
        src->SwitchChannel(0, ch);
        if (!WaitUntil([&] { return src->GetCurrentChannel() == ch; })) {
          Say("error switch " + s.value + ": no answer");
          result.store(4);
          break;
        }
        // Restarts the count, so a later screenshot needs pictures shown after the switch was
        // answered.
        base = dec->PicturesShown();
      } else if (s.what == "--fullscreen" || s.what == "--normal") {
        dec->SetFullScreen(s.what == "--fullscreen");
        base = dec->PicturesShown();
      } else if (s.what == "--screenshot") {
        // With base 40 and 3 pictures this waits for a total of 43. A screenshot doesn't move
        // base, so a second one straight after it passes at once.
        uint64_t want = base + uint64_t(pictures);
        if (!WaitUntil([&] { return dec->PicturesShown() >= want; })) {
          Say("error screenshot " + s.value + ": " + std::to_string(dec->PicturesShown() - base) + " pictures");
          result.store(4);
          break;
        }
        UpdateWindow(main);
        if (WritePng(ScreenCopy(), s.value) != 0) {
          Say("error screenshot " + s.value + ": not written");
          result.store(4);
          break;
        }
        Say("shot " + s.value);
      } else if (s.what == "--snapshot") {
        // One picture since the start is enough; neither base nor --pictures matters here.
        if (!WaitUntil([&] { return dec->PicturesShown() > 0; })) {
          Say("error snapshot: no picture");
          result.store(4);
          break;
        }
        int n = dec->Snapshot();
        char name[64];
        std::snprintf(name, sizeof name, kSnapshotPattern, n);
        // A negative number prints "-" in place of the path and leaves the result unchanged, so
        // the steps go on.
        Say("snapshot " + std::to_string(n) + " " + (n >= 0 ? HostPath(std::string_view(name)) : std::string("-")));
      } else if (s.what == "--wait-end") {
        std::u16string ended = LoadStringText(GetResourceModule(), kStringConnectionEnded);
        // The connection has ended and the decoder has handled every frame
        // it received.
        // (Held over two polls in a row: a frame just taken shows in the
        // counts an instant later.)
        uint64_t last_done = ~uint64_t(0);
        int held = 0;
        if (!WaitUntil([&] {
              uint64_t done_frames = dec->FramesDone();
              bool idle = src->LastStatusText() == ended && sm.QueuedFrames() == 0 &&
                          dec->FramesTaken() == done_frames;
              // Counts idle polls whose frame count equals the previous poll's; any other poll
              // resets it. Idle polls seeing 118, 120, 120, 120 give 0, 0, 1, 2, and the last one
              // ends the wait.
              held = idle && done_frames == last_done ? held + 1 : 0;
              last_done = done_frames;
              return held >= 2;
            })) {
          Say("error wait-end: the connection goes on");
          result.store(4);
          break;
        }
        // No new pictures will come, so those already shown must satisfy a later screenshot: 50
        // shown and 3 wanted give base 47. The minimum keeps the unsigned subtraction from
        // wrapping when fewer were shown.
        base = dec->PicturesShown() - std::min<uint64_t>(dec->PicturesShown(), uint64_t(pictures));
      }
    }
    // Reached after a failed step as well. The flag is set before the empty call is posted, so a
    // pump woken by that call finds it set.
    src->Close();
    done.store(true);
    PostUiCall([] {});
  });
  PumpUntil([&] { return done.load(); });
  worker.join();
  // Stopped before the totals are printed, so the decoder's counts are final.
  dec->Stop();
  Say("pictures " + std::to_string(dec->PicturesShown()) + " dropped " + std::to_string(dec->FramesDropped()) +
      " overflows " + std::to_string(sm.Overflows()) + " queue-peak " + std::to_string(sm.PeakQueuedBytes()) +
      " memory-peak-kb " + std::to_string(PeakMemoryKb()));
  src.reset();
  dec.reset();
  // Status texts still on their way are printed first.
  std::atomic<bool> flushed{false};
  // Posted behind the status texts already queued; pumping until it has run also keeps the
  // captured flag alive long enough.
  PostUiCall([&] { flushed.store(true); });
  PumpUntil([&] { return flushed.load(); });
  DestroyWindow(main);
  UiShutdown();
  JoinAllThreads();
  return result.load();
}

}  // namespace kiv::tools
