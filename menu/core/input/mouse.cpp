/*
 * Keeps one pointer state, m, that driver reads and program moves both update. GdOpenMouse resets
 * it and must run before reads can reach a driver; GdReadMouse then turns each driver report into
 * a clipped position, buttons and wheel. The changed flag links the two sides: a program move sets
 * it, and the next GdReadMouse reports and clears it. The cursor's corner is kept apart from the
 * pointer and goes to the screen's own slots.
 */
#include "menu/core/input/mouse.h"

#include <algorithm>
#include <cstdlib>

#include "winsys/engine.h"

namespace kiv::menu {

using winsys::MouseDevice;
using winsys::PSD;

namespace {

struct MouseLayer {
  MouseDevice* dev = nullptr;
  int x = 0, y = 0;  // the pointer
  int left = -32768, top = -32768, right = 32767, bottom = 32767;
  int threshold = 0, scale = 0;
  int buttons = 0;
  bool changed = false;
  bool raw = false;       // no clipping, no transform
  bool absolute = false;  // the driver has reported positions
  int transform[7] = {};
  bool use_transform = false;
  int samples[4][2] = {};
  int nsamples = 0;
  int cursor_x = 0, cursor_y = 0;  // the cursor's rectangle, by its corner
  int cursor_visible = 1;
};
MouseLayer m;

PSD screen() { return winsys::MwScreen(); }

// Works on the magnitude and restores the sign, so both directions speed up alike. With threshold
// 5 and scale 3, -9 gives 5 + 3 * 4 = 17, returned as -17.
int accelerate(int d) {
  const int a = std::abs(d);
  const int v = a <= m.threshold ? a : m.threshold + m.scale * (a - m.threshold);
  return d < 0 ? -v : v;
}

void clip(int& x, int& y) {
  // std::clamp needs low <= high; the inner max ensures it, so an inverted rectangle pins the
  // pointer to its left or top edge.
  x = std::clamp(x, m.left, std::max(m.left, m.right));
  y = std::clamp(y, m.top, std::max(m.top, m.bottom));
}

}  // namespace

int GdOpenMouse(MouseDevice* dev) {
  m = MouseLayer{};
  m.dev = dev;
  // Makes the first GdReadMouse report the starting position without asking the driver.
  m.changed = true;
  const int fd = dev && dev->Open ? dev->Open(dev) : -2;
  if (fd == -1) return -1;
  int scale = 0, threshold = 0;
  if (dev && dev->GetDefaultAccel) dev->GetDefaultAccel(&scale, &threshold);
  GdSetAccelMouse(threshold, scale);
  m.raw = false;
  if (fd == -2) GdHideCursor(screen());
  return fd;
}

void GdCloseMouse() {
  if (m.dev && m.dev->Close) m.dev->Close();
}

int GdGetButtonInfo() { return m.dev && m.dev->GetButtonInfo ? m.dev->GetButtonInfo() : 0; }

void GdMoveMouse(int x, int y) {
  if (!m.raw) clip(x, y);
  if (x == m.x && y == m.y) return;
  m.x = x;
  m.y = y;
  m.changed = true;
}

void GdRestrictMouse(int left, int top, int right, int bottom) {
  m.left = left;
  m.top = top;
  m.right = right;
  m.bottom = bottom;
  int x = m.x, y = m.y;
  clip(x, y);
  if (x != m.x || y != m.y) {
    m.x = x;
    m.y = y;
    m.changed = true;
  }
}

void GdSetAccelMouse(int threshold, int scale) {
  // Negative settings become 0. With scale 0, a larger delta counts only as the threshold.
  m.threshold = std::max(threshold, 0);
  m.scale = std::max(scale, 0);
}

int GdReadMouse(int* px, int* py, int* pb, int* pwheel) {
  // 1. What is known now.
  *px = m.x;
  *py = m.y;
  *pb = m.buttons;
  *pwheel = 0;
  // 2. A move by the program.
  if (m.changed) {
    // The driver is not read on this call, so its pending input waits for the next one.
    m.changed = false;
    return 1;
  }
  // 3. The driver.
  if (!m.dev || !m.dev->Read) return 0;
  int dx = 0, dy = 0, dz = 0, b = 0;
  const int r = m.dev->Read(&dx, &dy, &dz, &b);
  if (r < 0) return -1;
  if (r == 0) return 0;
  int x = m.x, y = m.y;
  if (r == 1) {
    // 4. Relative motion, accelerated.
    x += accelerate(dx);
    y += accelerate(dy);
  } else {
    // 5. A position: averaged over the last four, transformed.
    m.absolute = true;
    // When full, the oldest sample drops out: x values 10, 20, 30, 40 followed by 50 become 20,
    // 30, 40, 50, averaging 35.
    if (m.nsamples == 4)
      std::copy(&m.samples[1][0], &m.samples[4][0], &m.samples[0][0]);
    else
      ++m.nsamples;
    m.samples[m.nsamples - 1][0] = dx;
    m.samples[m.nsamples - 1][1] = dy;
    int sx = 0, sy = 0;
    for (int i = 0; i < m.nsamples; ++i) {
      sx += m.samples[i][0];
      sy += m.samples[i][1];
    }
    x = sx / m.nsamples;
    y = sy / m.nsamples;
    // A zero divisor skips the transform, leaving the averaged position.
    if (m.use_transform && m.transform[6] != 0) {
      const int* t = m.transform;
      const int tx = (t[0] * x + t[1] * y + t[2]) / t[6], ty = (t[3] * x + t[4] * y + t[5]) / t[6];
      x = tx;
      y = ty;
    }
  }
  // 6. Buttons, clipping.
  if (b != m.buttons) {
    m.buttons = b;
    m.changed = true;
  }
  if (!m.raw) clip(x, y);
  if (x != m.x || y != m.y) {
    m.x = x;
    m.y = y;
    m.changed = true;
  }
  // 7.
  *pwheel = dz;
  if (m.changed) {
    m.changed = false;
    *px = m.x;
    *py = m.y;
    *pb = m.buttons;
    return 1;
  }
  // Neither pointer nor buttons changed here, so the values stored in step 1 still hold.
  return dz ? 2 : 0;
}

void GdMoveCursor(int x, int y) {
  if (x == m.cursor_x && y == m.cursor_y) return;
  m.cursor_x = x;
  m.cursor_y = y;
  if (PSD psd = screen(); psd && psd->MoveCursor) psd->MoveCursor(x, y);
}

int GdShowCursor(PSD psd) {
  if (psd && psd->MoveCursor) psd->MoveCursor(m.cursor_x, m.cursor_y);
  return m.cursor_visible;
}

int GdHideCursor(PSD psd) {
  if (psd && psd->HideCursor) psd->HideCursor(psd);
  return m.cursor_visible;
}

void GdSetCursor(const void*) {
  if (PSD psd = screen(); psd && psd->MoveCursor) psd->MoveCursor(m.cursor_x, m.cursor_y);
}

void GdCheckCursor(PSD, int, int, int, int) {}
void GdFixCursor(PSD) {}

int GdGetCursorPos(int* x, int* y) {
  if (x) *x = m.x;
  if (y) *y = m.y;
  return m.cursor_visible > 0 ? 1 : 0;
}

void GdSetTransform(const int* transform) {
  // Ignored until GdReadMouse has seen a position from the driver.
  if (!m.absolute) return;
  if (!transform) {
    m.use_transform = false;
    // Dropping the transform also stops clipping in GdReadMouse and GdMoveMouse.
    m.raw = true;
    return;
  }
  std::copy(transform, transform + 7, m.transform);
  m.use_transform = true;
}

}  // namespace kiv::menu
