/*
 * Lets window-system tests run against a recording screen, pipe-fed input and a hand-driven clock.
 * SetUp installs the drivers, clock and wait hook before MwOpen and then registers the window
 * classes; TearDown closes the system and takes them out again. Tests write input records into
 * pipes, pump() dispatches the resulting messages, and test_proc logs them in the shared Harness.
 * Drawing calls are logged by RecordingScreen and forwarded to a memory screen, whose picture can
 * be compared with a stored PNG. Pipes, Harness, clock and font counters are process-wide, so the
 * fixture resets them between tests.
 */
#include "test_devices.h"

#include <fcntl.h>
#include <png.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/clock.h"

namespace kiv::winsys::test {

// ---- The screen --------------------------------------------------------------------

RecordingScreen::RecordingScreen(int w, int h) : mem_(w, h) {
  // Starts from a copy of the memory screen's device, so entries not replaced below keep its
  // functions. driver_data then points here, which is why the forwarding calls pass mem_.device()
  // and not psd: the memory screen's functions must get their own device.
  dev_ = *mem_.device();
  dev_.driver_data = this;
  dev_.Open = [](PSD psd) -> PSD {
    RecordingScreen* s = self(psd);
    if (s->fail_open) return nullptr;
    s->mem_.device()->Open(s->mem_.device());
    return psd;
  };
  dev_.Close = [](PSD psd) { self(psd)->mem_.device()->Close(self(psd)->mem_.device()); };
  dev_.GetScreenInfo = [](PSD psd, GdScreenInfo* info) {
    self(psd)->mem_.device()->GetScreenInfo(self(psd)->mem_.device(), info);
  };
  dev_.SetPalette = [](PSD psd, int first, int count, const GdPalEntry* pal) {
    self(psd)->palette_loads++;
    self(psd)->mem_.device()->SetPalette(self(psd)->mem_.device(), first, count, pal);
  };
  dev_.DrawPixel = [](PSD psd, int x, int y, GdPixel c) {
    self(psd)->mem_.device()->DrawPixel(self(psd)->mem_.device(), x, y, c);
  };
  dev_.ReadPixel = [](PSD psd, int x, int y) {
    return self(psd)->mem_.device()->ReadPixel(self(psd)->mem_.device(), x, y);
  };
  dev_.FillRect = [](PSD psd, int x1, int y1, int x2, int y2, GdPixel c) {
    self(psd)->fills++;
    // The corners are inclusive: on a 320 wide screen x2 = 319 fits and 320 counts as outside.
    // Inverted corners count too. The call is still forwarded, and TearDown reports the count.
    if (x1 < 0 || y1 < 0 || x2 >= psd->xres || y2 >= psd->yres || x1 > x2 || y1 > y2) self(psd)->outside++;
    self(psd)->mem_.device()->FillRect(self(psd)->mem_.device(), x1, y1, x2, y2, c);
  };
  dev_.DrawArea = [](PSD psd, const GdDrawArea* a) {
    AreaCall call;
    call.area = *a;
    // Here the extent is exclusive, unlike FillRect: dstx 312 with w 8 ends at 320 and fits a 320
    // wide screen. Empty areas are counted as well.
    if (a->dstx < 0 || a->dsty < 0 || a->dstx + a->w > psd->xres || a->dsty + a->h > psd->yres || a->w <= 0 ||
        a->h <= 0)
      self(psd)->outside++;
    // Copies just the drawn rectangle out of the source, row by row without padding, so pixel (i,
    // j) is at j * w + i in the log. pitch counts pixels here, not bytes.
    for (int j = 0; j < a->h; ++j)
      for (int i = 0; i < a->w; ++i)
        call.pixels.push_back(a->pixels[size_t(a->srcy + j) * size_t(a->pitch) + size_t(a->srcx + i)]);
    // The caller's buffer may be gone when a test looks at the log, so the borrowed pointer is
    // dropped and the copy stands in for it.
    call.area.pixels = nullptr;
    self(psd)->areas.push_back(std::move(call));
    self(psd)->mem_.device()->DrawArea(self(psd)->mem_.device(), a);
  };
  // OsdDrawText and MoveCursor get no PSD, so they find their screen through this pointer. The
  // assignment is separate because a static initialiser runs only once; this way the screen built
  // last receives the calls.
  static RecordingScreen* current = nullptr;
  current = this;
  dev_.OsdDrawText = [](const osd_text_req_t* req) {
    OsdCall c;
    c.req = *req;
    // With mode set, length is the byte count. Otherwise 16 bytes are taken for each 8 of length:
    // 64 gives 64 / 8 * 16 = 128 bytes.
    c.data.assign(reinterpret_cast<const char*>(req->data), req->mode ? req->length : req->length / 8 * 16);
    c.req.data = nullptr;
    current->osd.push_back(c);
    return 0;
  };
  dev_.OsdClear = [](PSD psd, int window) {
    self(psd)->osd_clears.push_back(window);
    return 0;
  };
  dev_.MoveCursor = [](int x, int y) { current->cursor.emplace_back(x, y); };
}

// Resets the logs and counters only; the picture in mem_ and fail_open stay as they are.
void RecordingScreen::clear_log() {
  areas.clear();
  osd.clear();
  osd_clears.clear();
  cursor.clear();
  fills = 0;
  outside = 0;
  palette_loads = 0;
}

// ---- Input ------------------------------------------------------------------------

namespace {
// Index 0 is the read end handed to the window system, index 1 the write end used by the tests; -1
// means closed.
int g_kbd[2] = {-1, -1};
int g_mouse[2] = {-1, -1};
KbdDevice g_kbd_dev;
MouseDevice g_mouse_dev;

void close_pair(int p[2]) {
  for (int i = 0; i < 2; ++i)
    if (p[i] >= 0) ::close(p[i]);
  // Marking the ends closed makes a second call harmless. Close and reset() may both run, and the
  // same descriptor number could by then belong to something else.
  p[0] = p[1] = -1;
}

// An empty non-blocking pipe makes read return -1, so "nothing there" and a short read both come
// out as false.
bool read_exact(int fd, void* buf, size_t n) { return ::read(fd, buf, n) == ssize_t(n); }
}  // namespace

int TestInput::kbd_open_result = 0;
int TestInput::mouse_open_result = 0;
int TestInput::kbd_closes = 0;
int TestInput::mouse_closes = 0;

KbdDevice* TestInput::keyboard() {
  g_kbd_dev.Open = [](KbdDevice*) {
    // A test sets a nonzero result to choose what Open returns; no pipe is created then, and key()
    // cannot write.
    if (kbd_open_result) return kbd_open_result;
    // Open returns a real descriptor so that select() can watch it. It must not block, because
    // Read is also called when the pipe may be drained.
    if (::pipe2(g_kbd, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    return g_kbd[0];
  };
  g_kbd_dev.Close = []() {
    kbd_closes++;
    close_pair(g_kbd);
    return 0;
  };
  g_kbd_dev.Read = [](int* key, int* mods, int* scan) {
    // A record is the state (1 pressed, 2 released), the key's high byte, its low byte and a
    // filler. Key 0x0148 travels as 1, 0x01, 0x48, 0. The state is the return value, and 0 means
    // no key.
    uint8_t rec[4];
    if (g_kbd[0] < 0 || !read_exact(g_kbd[0], rec, 4)) return 0;
    *key = rec[1] << 8 | rec[2];
    *mods = 0;
    *scan = 0;
    return int(rec[0]);
  };
  return &g_kbd_dev;
}

MouseDevice* TestInput::mouse() {
  g_mouse_dev.Open = [](MouseDevice*) {
    if (mouse_open_result) return mouse_open_result;
    if (::pipe2(g_mouse, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    return g_mouse[0];
  };
  g_mouse_dev.Close = []() {
    mouse_closes++;
    close_pair(g_mouse);
  };
  g_mouse_dev.Read = [](int* dx, int* dy, int* dz, int* buttons) {
    int32_t rec[4];
    // Without a whole record the outputs are left untouched and 0 is returned.
    if (g_mouse[0] < 0 || !read_exact(g_mouse[0], rec, sizeof rec)) return 0;
    *dx = rec[0];
    *dy = rec[1];
    *dz = rec[2];
    *buttons = rec[3];
    return 1;
  };
  return &g_mouse_dev;
}

// Needs an opened keyboard: otherwise the write end is -1 and the assertion fails. The key is cut
// to 16 bits. ASSERT_EQ leaves only this function, so the calling test runs on after a failure.
void TestInput::key(int key, bool pressed) {
  const uint8_t rec[4] = {uint8_t(pressed ? 1 : 2), uint8_t(key >> 8), uint8_t(key), 0};
  ASSERT_EQ(::write(g_kbd[1], rec, 4), 4);
}

void TestInput::mouse_rel(int dx, int dy, int dz, int buttons) {
  const int32_t rec[4] = {dx, dy, dz, buttons};
  ASSERT_EQ(::write(g_mouse[1], rec, sizeof rec), ssize_t(sizeof rec));
}

// Closes leftover pipes and clears forced results and counters, which are static and would
// otherwise carry over into the next test.
void TestInput::reset() {
  close_pair(g_kbd);
  close_pair(g_mouse);
  kbd_open_result = mouse_open_result = 0;
  kbd_closes = mouse_closes = 0;
}

// ---- The clock and the wait ---------------------------------------------------------

int64_t ManualClock::now = 0;
std::vector<int64_t> RecordingWait::timeouts;
bool RecordingWait::advance = true;

// Stands in for a blocking wait: it polls the descriptors with a zero timeout and, when none is
// ready, moves the manual clock forward by the requested span. Timers thus expire without real
// sleeping. A negative timeout leaves the clock alone.
int RecordingWait::wait(int nfds, fd_set* readable, int64_t timeout_us) {
  timeouts.push_back(timeout_us);
  timeval tv{0, 0};
  const int n = ::select(nfds, readable, nullptr, nullptr, &tv);
  if (n == 0 && advance && timeout_us >= 0) {
    // The host span back to system time, rounded up so the deadline is met.
    const double scale = clk::time_scale();
    // With a scale of 1.5 a timeout of 3 gives 4.5 + 0.999999, cut to 5. Plain truncation would
    // give 4, short of the deadline.
    ManualClock::now += int64_t(double(timeout_us) * scale + 0.999999);
  }
  return n;
}

// ---- Windows ------------------------------------------------------------------------

Harness& Harness::get() {
  static Harness h;
  return h;
}

// Returns matches in arrival order. A msg of 0 matches any message, so it cannot be used to select
// message number 0.
std::vector<Logged> Harness::of(HWND hwnd, UINT msg) const {
  std::vector<Logged> r;
  for (const Logged& l : log)
    if (l.hwnd == hwnd && (msg == 0 || l.msg == msg)) r.push_back(l);
  return r;
}

std::vector<Logged> Harness::pointer_of(HWND hwnd) const {
  std::vector<Logged> r;
  for (const Logged& l : log) {
    const bool pointer =
        (l.msg >= WM_MOUSEMOVE && l.msg <= WM_MOUSEWHEEL) || (l.msg >= WM_NCMOUSEMOVE && l.msg <= WM_NCRBUTTONUP);
    if (l.hwnd == hwnd && pointer) r.push_back(l);
  }
  return r;
}

// Logs first, so messages a handler consumes are recorded too. The window's handler then comes
// before the built-in painting and hit-test answers, and DefWindowProc takes what is left.
LRESULT test_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Harness& h = Harness::get();
  h.log.push_back(Logged{hwnd, msg, wParam, lParam});
  auto it = h.behaviour.find(hwnd);
  if (it != h.behaviour.end() && it->second.handler) {
    bool handled = false;
    const LRESULT r = it->second.handler(hwnd, msg, wParam, lParam, &handled);
    if (handled) return r;
    it = h.behaviour.find(hwnd);  // the handler may have changed the map
  }
  if (msg == WM_PAINT) {
    // Reached only if the handler did not claim the paint; a claimed one appears in the log but
    // not in these counters.
    h.paints[hwnd]++;
    h.paint_order.push_back(hwnd);
    // A negative colour means no fill, and the paint goes on to DefWindowProc. BeginPaint is
    // needed in this branch because it validates the window; without it WM_PAINT would keep coming
    // back.
    if (it != h.behaviour.end() && it->second.colour >= 0) {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT rc;
      GetClientRect(hwnd, &rc);
      HBRUSH b = CreateSolidBrush(PALINDEX(it->second.colour));
      FillRect(dc, &rc, b);
      DeleteObject(b);
      EndPaint(hwnd, &ps);
      return 0;
    }
  }
  if (msg == WM_NCHITTEST) {
    char cls[32];
    GetClassName(hwnd, cls, sizeof cls);
    if (std::strcmp(cls, "NOHIT") == 0) return HTNOWHERE;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

void register_test_classes() {
  WNDCLASS wc;
  wc.lpfnWndProc = test_proc;
  wc.hbrBackground = GetStockObject(BLACK_BRUSH);
  wc.lpszClassName = "TESTWIN";
  RegisterClass(&wc);
  wc.style = CS_DBLCLKS;
  wc.lpszClassName = "DBLWIN";
  RegisterClass(&wc);
  // wc is reused, so fields carry over from one registration to the next. The style is put back to
  // 0 so that CS_DBLCLKS stays with DBLWIN alone.
  wc.style = 0;
  wc.lpszClassName = "NOHIT";
  RegisterClass(&wc);
  // With no background brush, default handling does not erase the window, so its old pixels stay
  // until something paints them.
  wc.hbrBackground = nullptr;
  wc.lpszClassName = "PAINTER";
  RegisterClass(&wc);
}

HWND make_window(const char* cls, DWORD style, RECT r, HWND parent, int colour, int id) {
  // The behaviour is keyed by handle, known only after creation: colour the
  // window at its first paint.
  HWND h = CreateWindowEx(0, cls, "", style, r.left, r.top, r.right - r.left, r.bottom - r.top, parent, id, nullptr,
                          nullptr);
  if (h) Harness::get().behaviour[h].colour = colour;
  return h;
}

// ---- The font class --------------------------------------------------------------------

int BoxFont::draws = 0;
int BoxFont::last_flags = 0;
int BoxFont::last_x = 0;
int BoxFont::last_y = 0;
PSD BoxFont::last_psd = nullptr;

namespace {

// Both font classes create this record. The casts from GdFont below rely on that, and box_destroy
// needs it to delete the right type.
struct BoxFontRecord : GdFont {
  int cell_h = 16;
};

// Cells are 8 wide whatever the text: 5 characters in the 16 high font give 40 by 16, with the
// last result at 14.
void box_size(GdFont* f, const void*, int count, int, int* w, int* h, int* b) {
  *w = count * 8;
  *h = static_cast<BoxFontRecord*>(f)->cell_h;
  *b = *h - 2;
}

void box_destroy(GdFont* f) { delete static_cast<BoxFontRecord*>(f); }

void box_draw(GdFont* f, PSD psd, int x, int y, const void* text, int count, int flags) {
  // Recorded before the overlay branch, so overlay text counts as a draw as well.
  BoxFont::draws++;
  BoxFont::last_flags = flags;
  BoxFont::last_x = x;
  BoxFont::last_y = y;
  BoxFont::last_psd = psd;
  const auto* s = static_cast<const uint8_t*>(text);
  if (flags & GD_TF_OVERLAY) {
    GdOsdDrawText(psd, x, y, count, 16, text);
    return;
  }
  const int w = count * 8, h = static_cast<BoxFontRecord*>(f)->cell_h;
  std::vector<uint8_t> px(size_t(w) * size_t(h));
  for (int i = 0; i < count; ++i)
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < 8; ++c) {
        // Any character but a space is a solid box inset by 1 column and 2 rows. In a 16 high cell
        // it covers columns 1 to 6 and rows 2 to 13, so expected pixels can be worked out by hand.
        const bool on = s[i] != ' ' && r >= 2 && r < h - 2 && c >= 1 && c < 7;
        px[size_t(r) * size_t(w) + size_t(i * 8 + c)] = uint8_t(on ? GdGetForeground() : GdGetBackground());
      }
  GdArea(psd, x, y, w, h, px.data(), w);
}

const GdFontProcs kBoxProcs = {0, nullptr, box_size, nullptr, box_destroy, box_draw};

GdFont* box_create(const char* face, int height, int attr) {
  if (strcasecmp(face, "TESTFONT") != 0) return nullptr;
  auto* f = new BoxFontRecord;
  f->fontprocs = &kBoxProcs;
  f->fontsize = height;
  f->fontattr = attr;
  // The requested height is kept only in fontsize; the cell stays 16 high.
  f->cell_h = 16;
  return f;
}

GdFont* other_create(const char* face, int height, int attr) {
  // Accepts TESTFONT as well, so a test can see from the cell height, 16 or 10, which class served
  // that name.
  if (strcasecmp(face, "OTHERFONT") != 0 && strcasecmp(face, "TESTFONT") != 0) return nullptr;
  auto* f = new BoxFontRecord;
  f->fontprocs = &kBoxProcs;
  f->fontsize = height;
  f->fontattr = attr;
  f->cell_h = 10;  // tells the two classes apart
  return f;
}

}  // namespace

void BoxFont::register_classes() {
  GdClearFontClasses();
  GdRegisterFontClass(8, box_create);
  GdRegisterFontClass(6, other_create);
  draws = 0;
  last_flags = last_x = last_y = 0;
  last_psd = nullptr;
}

// ---- The fixture ------------------------------------------------------------------------

void WinsysTest::SetUp() {
  Harness::get().clear();
  Harness::get().behaviour.clear();
  TestInput::reset();
  // A fixed start makes times repeatable from test to test.
  ManualClock::now = 1000000000;
  RecordingWait::timeouts.clear();
  RecordingWait::advance = true;
  screen_ = std::make_unique<RecordingScreen>(screen_w_, screen_h_);
  MwDrivers d;
  d.screen = screen_->device();
  if (with_input_) {
    d.kbd = TestInput::keyboard();
    d.mouse = TestInput::mouse();
  }
  MwSetDrivers(d);
  MwSetBoardHooks(MwBoardHooks{});
  MwSetTimeSource(ManualClock::read);
  MwSetWaitHook(RecordingWait::wait);
  BoxFont::register_classes();
  // Drivers, hooks and fonts must be in place by now. If this fails, the test body is skipped but
  // TearDown still runs, which is why screen_ is created earlier.
  ASSERT_EQ(MwOpen(), 0);
  register_test_classes();
  // Works off the messages of start-up before the logs are cleared, so a test begins with empty
  // ones.
  pump();
  Harness::get().clear();
  screen_->clear_log();
}

void WinsysTest::TearDown() {
  EXPECT_EQ(screen_->outside, 0) << "a drawing reached past the screen";
  // Closes while the test drivers and hooks are still installed; they are removed only afterwards.
  MwClose();
  MwSetTimeSource(nullptr);
  MwSetWaitHook(nullptr);
  MwSetDrivers(MwDrivers{});
  GdClearFontClasses();
  Harness::get().behaviour.clear();
  TestInput::reset();
  // Passes the real time in whole seconds and a scale of 1.0, so a scale set by one test does not
  // reach the next.
  clk::configure(clk::realtime_us() / 1000000, 1.0);
}

// Stops when the queue is empty or at the limit, which keeps a window that never validates its
// paint from looping forever. A result equal to limit may mean that messages remain.
int WinsysTest::pump(int limit) {
  int n = 0;
  MSG m;
  while (n < limit && PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessage(&m);
    ++n;
  }
  return n;
}

// ---- Reference pictures -----------------------------------------------------------------

namespace {

bool read_png(const std::string& path, int& w, int& h, std::vector<uint8_t>& rgb) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  // The format must be set first, because the size depends on it: 4 by 2 pixels in RGB take 24
  // bytes.
  rgb.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, rgb.data(), 0, nullptr)) {
    png_image_free(&img);
    return false;
  }
  w = int(img.width);
  h = int(img.height);
  return true;
}

bool write_rgb_png(const std::string& path, int w, int h, const std::vector<uint8_t>& rgb) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = png_uint_32(w);
  img.height = png_uint_32(h);
  img.format = PNG_FORMAT_RGB;
  return png_image_write_to_file(&img, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
}

}  // namespace

std::string output_dir() {
  const std::string dir = KIV_TEST_OUTPUT;
  std::error_code ec;
  // An existing directory is no error. A real failure is ignored here and shows up when the
  // picture cannot be written.
  std::filesystem::create_directories(dir, ec);
  return dir + "/";
}

::testing::AssertionResult matches_reference(const MemScreen& mem, const std::string& name) {
  return matches_reference(mem, name, KIV_WINSYS_REFERENCES);
}

::testing::AssertionResult matches_reference(const MemScreen& mem, const std::string& name, const std::string& dir) {
  const std::string ref = dir + "/" + name + ".png";
  const std::string out_dir = output_dir();
  const std::string actual = out_dir + "winsys_" + name + ".png";
  std::string error;
  if (mem.write_png(actual, error) != 0)
    return ::testing::AssertionFailure() << "cannot write " << actual << ": " << error;
  const char* update = std::getenv("KIV_UPDATE_REFERENCES");
  // Only the exact value "1" replaces the reference, and then nothing is compared. This copy_file
  // form throws on failure.
  if (update && std::strcmp(update, "1") == 0) {
    std::filesystem::copy_file(actual, ref, std::filesystem::copy_options::overwrite_existing);
    return ::testing::AssertionSuccess();
  }
  int rw = 0, rh = 0, aw = 0, ah = 0;
  std::vector<uint8_t> want, got;
  if (!read_png(ref, rw, rh, want))
    return ::testing::AssertionFailure() << "no reference " << ref << " (the picture is in " << actual << ")";
  if (!read_png(actual, aw, ah, got)) return ::testing::AssertionFailure() << "cannot read back " << actual;
  // Must come before the loop, which indexes want by the size of got.
  if (rw != aw || rh != ah)
    return ::testing::AssertionFailure() << "size " << aw << "x" << ah << ", reference " << rw << "x" << rh;
  std::vector<uint8_t> diff(got.size(), 0);
  int wrong = 0, first_x = -1, first_y = -1;
  for (size_t i = 0; i < got.size(); i += 3) {
    if (std::memcmp(&got[i], &want[i], 3) == 0) {
      diff[i] = diff[i + 1] = diff[i + 2] = uint8_t(got[i] / 4);  // the picture, dimmed
      continue;
    }
    diff[i] = 255;  // wrong pixels in red
    if (wrong++ == 0) {
      // i counts bytes, three to a pixel. With a width of 320, i = 1929 is pixel 643, which is x
      // 3, y 2.
      first_x = int(i / 3) % aw;
      first_y = int(i / 3) / aw;
    }
  }
  if (wrong == 0) return ::testing::AssertionSuccess();
  const std::string diff_path = out_dir + "winsys_" + name + "_diff.png";
  write_rgb_png(diff_path, aw, ah, diff);
  return ::testing::AssertionFailure() << wrong << " pixels differ from " << ref << ", first at (" << first_x << ", "
                                       << first_y << "); picture " << actual << ", difference " << diff_path;
}

}  // namespace kiv::winsys::test
