// The decoder thread end to end inside the phone: frames pushed as the
// recorder client pushes them, decoded by libavcodec, scaled into the video
// window's surface and painted on the phone's screen.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>

#include "base/clock.h"
#include "board/encoder/scene.h"
#include "client/stream_manager.h"
#include "live/frame_sync.h"
#include "live/tests/live_fixture.h"
#include "live/video_decode_thread.h"
#include "mobile/phone.h"
#include "mobile/sync.h"
#include "mobile/ui/font.h"
#include "mobile/ui/window.h"
#include "net/byte_buffer.h"

namespace kiv::viewer {
namespace {

using namespace kiv::mobile;
using test::EncodedFrame;
using test::Phone;
using test::Rgb;
using test::WaitFor;

void Push(const std::vector<uint8_t>& data) {
  ByteBuffer b;
  b.FromBytes(data.data(), int(data.size()));
  StreamManager::Instance().PushFrame(int(data.size()), b);
}
void Push(const EncodedFrame& f) { Push(f.data); }
void SetFormat(const std::vector<uint8_t>& record) { StreamManager::Instance().SetStreamFormat(record.data()); }

// The average colour of channel `ch`'s test card (BT.601, studio range), as
// a picture of it would show after decoding.
Rgb CardColour(int ch, int y0 = 0, int y1 = 272) {
  board::enc::SceneState s;
  board::enc::Picture p;
  p.resize(352, 288);
  board::enc::SceneTime at;
  at.clock = "00:00:00";
  board::enc::render(s, ch, true, at, p);
  Rgb a;
  double n = 0;
  // Above the moving strip (the bottom macroblock row) by default.
  for (int y = y0; y < y1; ++y)
    for (int x = 0; x < 352; ++x) {
      double Y = p.y[size_t(y) * 352 + x] - 16, U = p.u[size_t(y / 2) * 176 + x / 2] - 128,
             V = p.v[size_t(y / 2) * 176 + x / 2] - 128;
      a.r += std::clamp(1.164 * Y + 1.596 * V, 0.0, 255.0);
      a.g += std::clamp(1.164 * Y - 0.392 * U - 0.813 * V, 0.0, 255.0);
      a.b += std::clamp(1.164 * Y + 2.017 * U, 0.0, 255.0);
      n += 1;
    }
  a.r /= n;
  a.g /= n;
  a.b /= n;
  return a;
}

// The picture part of a rectangle that shows the whole card: above the strip.
RECT AboveStrip(const RECT& r) { return RECT{r.left, r.top, r.right, r.top + r.height() * 260 / 288}; }

void ExpectColour(const Rgb& got, const Rgb& want, const char* what) {
  EXPECT_NEAR(got.r, want.r, 8) << what;
  EXPECT_NEAR(got.g, want.g, 8) << what;
  EXPECT_NEAR(got.b, want.b, 8) << what;
}

class VideoDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Phone& ph = Phone::Get();
    StreamManager::Instance().Reset();
    ph.ClearStatuses();
    dec_ = std::make_unique<VideoDecodeThread>(ph.video_window(), ph.main_window());
    dec_->SetNormalRect(ph.video_rect());
  }
  void TearDown() override {
    dec_.reset();
    StreamManager::Instance().Reset();
    // Back to the upright screen and the dialog below the task bar.
    DEVMODE mode;
    mode.dmFields = DM_DISPLAYORIENTATION;
    mode.dmDisplayOrientation = DMDO_0;
    ChangeDisplaySettingsEx(nullptr, &mode, nullptr, 0, nullptr);
    SHFullScreen(Phone::Get().main_window(), SHFS_SHOWTASKBAR);
  }
  void Start() { ASSERT_EQ(dec_->Start(), 1); }
  bool Shown(uint64_t n) {
    return WaitFor([&] { return dec_->PicturesShown() >= n; });
  }
  std::unique_ptr<VideoDecodeThread> dec_;
};

int CountOf(const std::vector<std::u16string>& v, const std::u16string& s) {
  return int(std::count(v.begin(), v.end(), s));
}

TEST_F(VideoDecodeTest, TheFirstFormatOpensTheDecoderAndTheChannelShowsInTheVideoWindow) {
  Phone& ph = Phone::Get();
  auto frames = test::MakeStream(3, 352, 288, 8);
  ASSERT_EQ(frames.size(), 8u);
  Start();
  SetFormat(test::FormatRecord());
  for (auto& f : frames) Push(f);
  ASSERT_TRUE(Shown(8));
  EXPECT_EQ(dec_->DecoderOpens(), 1u);
  EXPECT_EQ(dec_->SurfacesMade(), 1u);
  EXPECT_EQ(dec_->FramesDropped(), 0u);
  ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return !s.empty(); }));
  EXPECT_EQ(ph.Statuses()[0], u" fps=5,size=352x288,bitrate=64kb");
  int w, h;
  dec_->PictureSize(&w, &h);
  RECT vr = ph.video_rect();
  EXPECT_EQ(w, vr.width());
  EXPECT_EQ(h, vr.height());

  // The video window sits at its place in the dialog and shows channel 3's
  // tint; channel 6 looks different.
  Canvas screen = ph.Screen();
  RECT main;
  GetWindowRect(ph.main_window(), &main);
  RECT on_screen{main.left + vr.left, main.top + vr.top, main.left + vr.right, main.top + vr.bottom};
  Rgb got = test::Average(screen, AboveStrip(on_screen));
  ExpectColour(got, CardColour(3), "channel 3");
  Rgb six = CardColour(6);
  EXPECT_GT(std::fabs(got.r - six.r) + std::fabs(got.g - six.g) + std::fabs(got.b - six.b), 20);
}

TEST_F(VideoDecodeTest, TheSameSizeAgainReopensNothingAnotherSizeRemakesSurfaceAndDecoder) {
  Phone& ph = Phone::Get();
  auto big = test::MakeStream(1, 352, 288, 4);
  auto small = test::MakeStream(1, 176, 144, 4);
  Start();
  SetFormat(test::FormatRecord());
  for (auto& f : big) Push(f);
  ASSERT_TRUE(Shown(4));
  SetFormat(test::FormatRecord());  // same size, another record of it
  for (auto& f : big) Push(f);
  ASSERT_TRUE(Shown(8));
  EXPECT_EQ(dec_->DecoderOpens(), 1u);
  EXPECT_EQ(dec_->SurfacesMade(), 1u);

  SetFormat(test::FormatRecord(176, 144, 25, 0x20000));
  for (auto& f : small) Push(f);
  ASSERT_TRUE(Shown(12));
  EXPECT_EQ(dec_->DecoderOpens(), 2u);
  EXPECT_EQ(dec_->SurfacesMade(), 2u);
  ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return CountOf(s, u" fps=25,size=176x144,bitrate=128kb") == 1; }));
  EXPECT_EQ(CountOf(ph.Statuses(), u" fps=5,size=352x288,bitrate=64kb"), 1);
}

TEST_F(VideoDecodeTest, FullScreenWithoutFramesTakesEffectAtTheNextFrame) {
  Phone& ph = Phone::Get();
  auto frames = test::MakeStream(5, 352, 288, 6, 3);
  Start();
  SetFormat(test::FormatRecord());
  for (int i = 0; i < 3; ++i) Push(frames[i]);
  ASSERT_TRUE(Shown(3));
  dec_->SetFullScreen(1);
  // Nothing turns while no frame comes.
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 240);
  EXPECT_EQ(dec_->SurfacesMade(), 1u);
  Push(frames[3]);
  ASSERT_TRUE(Shown(4));
  EXPECT_EQ(dec_->SurfacesMade(), 2u);
  EXPECT_EQ(dec_->DecoderOpens(), 1u);  // the decoder stays
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 320);
  EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 240);
  int w, h;
  dec_->PictureSize(&w, &h);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  // Landscape, the picture over the whole screen: no task bar, no dialog.
  Canvas screen = ph.Screen();
  ASSERT_EQ(screen.width, 320);
  ASSERT_EQ(screen.height, 240);
  ExpectColour(test::Average(screen, AboveStrip(RECT{0, 0, 320, 240})), CardColour(5), "full screen");
  // The top rows too (where the task bar was).
  ExpectColour(test::Average(screen, RECT{0, 0, 320, 20}), CardColour(5, 0, 24), "top rows");

  dec_->SetFullScreen(0);
  Push(frames[4]);
  ASSERT_TRUE(Shown(5));
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 240);
  dec_->PictureSize(&w, &h);
  EXPECT_EQ(w, ph.video_rect().width());
  EXPECT_EQ(h, ph.video_rect().height());
  RECT main;
  GetWindowRect(ph.main_window(), &main);
  EXPECT_EQ(main.top, TaskBarHeight());
}

TEST_F(VideoDecodeTest, SnapshotsAreNumberedInTurnSkipNamesInUseAndNeedAPicture) {
  Phone& ph = Phone::Get();
  std::string folder = ph.root() + "/my documents";
  std::filesystem::remove_all(folder);
  EXPECT_EQ(dec_->Snapshot(), -1);  // no picture yet
  EXPECT_FALSE(std::filesystem::exists(folder));

  auto frames = test::MakeStream(2, 352, 288, 2);
  Start();
  SetFormat(test::FormatRecord());
  // A frame that decodes to no picture makes the surface but draws nothing
  // into it: still nothing to save.
  Push(std::vector<uint8_t>{0, 0, 0, 1, 0x65, 0x88, 0x80, 0x40});
  ASSERT_TRUE(WaitFor([&] { return dec_->FramesDone() >= 1; }));
  EXPECT_EQ(dec_->SurfacesMade(), 1u);
  EXPECT_EQ(dec_->PicturesShown(), 0u);
  EXPECT_EQ(dec_->Snapshot(), -1);
  EXPECT_FALSE(std::filesystem::exists(folder + "/image-0.bmp"));
  for (auto& f : frames) Push(f);
  ASSERT_TRUE(Shown(2));
  int n0 = dec_->Snapshot();
  ASSERT_GE(n0, 0);
  EXPECT_EQ(dec_->Snapshot(), n0 + 1);
  EXPECT_EQ(dec_->Snapshot(), n0 + 2);
  // A file of an earlier run holds the next name: it is skipped, not
  // overwritten.
  std::string taken = folder + "/image-" + std::to_string(n0 + 3) + ".bmp";
  { std::ofstream(taken) << "kept"; }
  EXPECT_EQ(dec_->Snapshot(), n0 + 4);
  EXPECT_EQ(std::filesystem::file_size(taken), 4u);
  for (int n : {n0, n0 + 1, n0 + 2, n0 + 4}) {
    std::ifstream f(folder + "/image-" + std::to_string(n) + ".bmp", std::ios::binary);
    char head[26] = {};
    f.read(head, sizeof head);
    ASSERT_TRUE(f) << n;
    EXPECT_EQ(std::string(head, 2), "BM");
    EXPECT_EQ(int(uint8_t(head[18]) | uint8_t(head[19]) << 8), ph.video_rect().width());
    EXPECT_EQ(int(uint8_t(head[22]) | uint8_t(head[23]) << 8), ph.video_rect().height());
  }
}

TEST_F(VideoDecodeTest, AfterResetTheQueueIsEmpty) {
  auto frames = test::MakeStream(0, 352, 288, 5);
  SetFormat(test::FormatRecord());
  for (auto& f : frames) Push(f);  // the thread is not running: they stay queued
  EXPECT_EQ(StreamManager::Instance().QueuedFrames(), 5);
  dec_->Reset();
  EXPECT_EQ(StreamManager::Instance().QueuedFrames(), 0);
  uint8_t buf[16];
  int size = 0;
  uint32_t stamp = 0;
  EXPECT_EQ(StreamManager::Instance().PopFrame(buf, sizeof buf, &size, &stamp), -1);
  EXPECT_FALSE(StreamManager::Instance().IsFormatValid());
}

TEST_F(VideoDecodeTest, AFirstFormatOfZeroByZeroStillOpensTheDecoder) {
  Phone& ph = Phone::Get();
  auto frames = test::MakeStream(2, 352, 288, 3);
  Start();
  SetFormat(test::FormatRecord(0, 0));
  for (auto& f : frames) Push(f);
  ASSERT_TRUE(Shown(3));
  EXPECT_EQ(dec_->DecoderOpens(), 1u);
  EXPECT_TRUE(ph.WaitStatuses([](auto& s) { return CountOf(s, u" fps=5,size=0x0,bitrate=64kb") == 1; }));
}

TEST_F(VideoDecodeTest, FramesWithoutAFormatAreDropped) {
  auto frames = test::MakeStream(0, 352, 288, 3);
  Start();
  for (auto& f : frames) Push(f);
  ASSERT_TRUE(WaitFor([&] { return dec_->FramesDropped() == 3; }));
  EXPECT_EQ(dec_->PicturesShown(), 0u);
  EXPECT_FALSE(dec_->HasDecoder());
  EXPECT_EQ(dec_->Snapshot(), -1);
}

// Records and frames a recorder should not send: the picture goes on.
TEST_F(VideoDecodeTest, OddFormatsDamagedFramesAndAnotherStreamSizeStillShowThePicture) {
  Phone& ph = Phone::Get();
  auto card = test::MakeStream(4, 352, 288, 6, 3);
  auto small = test::MakeStream(4, 176, 144, 6, 3);
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    const std::vector<EncodedFrame>* frames;
    const char16_t* text;
  };
  const Case cases[] = {
      {"0 x 0", test::FormatRecord(0, 0), &card, u" fps=5,size=0x0,bitrate=64kb"},
      {"65535 wide", test::FormatRecord(65535, 288), &card, u" fps=5,size=65535x288,bitrate=64kb"},
      {"sync byte set", test::FormatRecord(352, 288, 5, 0x10000, 1), &card, nullptr},
      {"record larger than the stream", test::FormatRecord(352, 288), &small, nullptr},
      {"record smaller than the stream", test::FormatRecord(176, 144), &card, u" fps=5,size=176x144,bitrate=64kb"},
  };
  Start();
  std::mt19937 rnd(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ph.ClearStatuses();
    // A new record of another size than the last.
    SetFormat(test::FormatRecord(100, 100));
    SetFormat(c.record);
    uint64_t before = dec_->PicturesShown();
    // A damaged key frame and garbage between good frames.
    std::vector<uint8_t> cut((*c.frames)[0].data.begin(), (*c.frames)[0].data.begin() + 40);
    std::vector<uint8_t> junk(900);
    for (auto& b : junk) b = uint8_t(rnd());
    Push(cut);
    Push(junk);
    for (auto& f : *c.frames) Push(f);
    ASSERT_TRUE(WaitFor([&] { return dec_->PicturesShown() >= before + c.frames->size(); }));
    if (c.text) {
      std::u16string want = c.text;
      EXPECT_TRUE(ph.WaitStatuses([&](auto& s) { return CountOf(s, want) >= 1; }));
    }
    Canvas screen = ph.Screen();
    RECT main, vr = ph.video_rect();
    GetWindowRect(ph.main_window(), &main);
    RECT on_screen{main.left + vr.left, main.top + vr.top, main.left + vr.right, main.top + vr.bottom};
    ExpectColour(test::Average(screen, AboveStrip(on_screen)), CardColour(4), c.what);
  }
}

TEST_F(VideoDecodeTest, TheFormatTextComesAgainEveryFiveSecondsOnTheClock) {
  Phone& ph = Phone::Get();
  auto frames = test::MakeStream(0, 352, 288, 60);
  // The phone's clock runs 5 times as fast as the host's for this test.
  clk::configure(clk::now(), 5.0);
  struct Restore {
    ~Restore() { clk::configure(clk::now(), 1.0); }
  } restore;
  Start();
  SetFormat(test::FormatRecord());
  Push(frames[0]);
  ASSERT_TRUE(Shown(1));
  ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return s.size() == 1; }));
  uint32_t t0 = GetTickCount();
  // Frames for fourteen seconds of the phone's clock: the text again at
  // about 5 and 10 s (a fourth would need 15).
  size_t i = 1;
  while (GetTickCount() - t0 < 14000 && i < frames.size()) {
    Push(frames[i++]);
    ASSERT_TRUE(Shown(i));
    uint32_t next = GetTickCount() + 300;
    while (int32_t(GetTickCount() - next) < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return s.size() >= 3; }));
  EXPECT_EQ(ph.Statuses().size(), 3u);
  for (auto& s : ph.Statuses()) EXPECT_EQ(s, u" fps=5,size=352x288,bitrate=64kb");
}

// The user-interface thread takes snapshots and finally stops the decoder
// while the decoder keeps calling the window system (screen-mode changes)
// and showing pictures: neither waits for the other for ever.
TEST_F(VideoDecodeTest, TheUserInterfaceThreadSnapshotsAndStopsABusyDecoder) {
  Phone& ph = Phone::Get();
  auto frames = test::MakeStream(1, 352, 288, 30, 5);
  std::string folder = ph.root() + "/my documents";
  Start();
  SetFormat(test::FormatRecord());
  Push(frames[0]);
  ASSERT_TRUE(Shown(1));
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int round = 0; !done.load(); ++round) {
      for (auto& f : frames) Push(f);
      dec_->SetFullScreen(round % 2);
      while (!done.load() && StreamManager::Instance().QueuedFrames() > 5)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // A surface just made anew for the other screen mode holds no picture
  // until the next one is drawn: a snapshot then saves nothing, and the
  // next try takes the new picture.
  int taken = 0;
  for (int i = 0; i < 100000 && taken < 20; ++i)
    RunOnUiThread([&] {
      if (dec_->Snapshot() >= 0) ++taken;
    });
  EXPECT_EQ(taken, 20);
  done.store(true);
  feeder.join();

  // The decoder is made to wait for the user-interface thread (a full-screen
  // change with the next frame) while that thread stops it.
  ASSERT_TRUE(WaitFor([&] { return StreamManager::Instance().QueuedFrames() == 0; }));
  auto stopped = std::async(std::launch::async, [&] {
    RunOnUiThread([&] {
      dec_->SetFullScreen(1);
      Push(frames[0]);
      WaitFor([&] { return dec_->FramesTaken() > dec_->FramesDone(); });
      dec_->Stop();
    });
  });
  if (stopped.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "the decoder and the user-interface thread wait for each other";
    std::abort();
  }
  EXPECT_FALSE(dec_->IsRunning());
  std::filesystem::remove_all(folder);
}

// The status line shows a format text whole where it fits and without its
// "bitrate=" label where it does not; other texts are never changed.
TEST(StatusTextTest, AFormatTextLosesItsLabelOnlyWhereItDoesNotFit) {
  const std::u16string full = FormatStatusText(test::FormatRecord(352, 288).data());
  ASSERT_EQ(full, u" fps=5,size=352x288,bitrate=64kb");
  const int full_w = mobile::TextWidth(full);
  struct Case {
    const char* what;
    std::u16string text;
    int width;
    std::u16string shown;
  } cases[] = {
      {"a VGA line", full, 480, full},
      {"exactly its width", full, full_w, full},
      {"a QVGA line", full, 240, u" fps=5,size=352x288,64kb"},
      {"one pixel short", full, full_w - 1, u" fps=5,size=352x288,64kb"},
      {"too short even without the label: cut by the line", full, 80, u" fps=5,size=352x288,64kb"},
      {"another text", u"bitrate=Connecting to the recorder, please wait", 40,
       u"bitrate=Connecting to the recorder, please wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FitStatusText(c.text, c.width), c.shown);
  }
}

TEST(FrameSyncTest, TheSyncWaitIsBoundedAndEndsWhenTheEventIsSet) {
  FrameSync& fs = FrameSync::Instance();
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(fs.WaitVideoSync(60000), WAIT_TIMEOUT);  // capped at 100 ms
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // The event is the named one: whoever opens "eventVideoSync" can end the wait.
  HANDLE ev = CreateEvent(TRUE, FALSE, u"eventVideoSync");
  std::atomic<bool> done{false};
  std::thread setter([&] {
    while (!done.load()) {
      SetEvent(ev);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  bool seen = false;
  for (int i = 0; i < 200 && !seen; ++i) seen = fs.WaitVideoSync() == WAIT_OBJECT_0;
  done.store(true);
  setter.join();
  EXPECT_TRUE(seen);
  CloseHandle(ev);
  fs.NoteFrame(1234, 1);
  EXPECT_EQ(fs.LastStamp(), 1234u);
  fs.Reset();
  EXPECT_EQ(fs.LastStamp(), 0u);
}

}  // namespace
}  // namespace kiv::viewer
