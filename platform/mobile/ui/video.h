// The video surface: a picture buffer laid over a window's client area, as
// the phone's video library embeds its output in a child window. The decoder
// thread sets a mode for a window, fills a YV12 overlay and shows it; the
// window system composes the surface over the dialog at each paint. Pen
// taps on the surface go to its event queue instead of the window, as the
// video library takes the window's input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mobile/types.h"
#include "mobile/ui/canvas.h"

namespace kiv::mobile {

struct VideoSurface;
struct VideoOverlay {
  int w = 0, h = 0;
  // Planes in YV12 order: Y, V, U; pitches in bytes.
  uint8_t* pixels[3] = {};
  int pitches[3] = {};
  VideoSurface* surface = nullptr;
  std::vector<uint8_t> data;
};

// Makes (or remakes) the surface of `window` with the given size: the
// window's picture is then this surface. Null when the window is gone.
VideoSurface* SetVideoMode(HWND window, int width, int height);
void FreeVideoSurface(VideoSurface* s);
VideoOverlay* CreateYUVOverlay(int width, int height, VideoSurface* s);
void FreeYUVOverlay(VideoOverlay* o);
int LockYUVOverlay(VideoOverlay* o);
void UnlockYUVOverlay(VideoOverlay* o);
// Converts the overlay into the surface (scaled to `dest`, surface
// coordinates) and has the window system show it.
int DisplayYUVOverlay(VideoOverlay* o, const RECT& dest);
// Saves the surface as a 24-bit BMP file (a host path). 0 or -1.
int SaveSurfaceBMP(VideoSurface* s, const std::string& host_path);

// Events of the surface: pen down/up in surface coordinates.
struct VideoEvent {
  enum Kind { kNone, kPenDown, kPenUp, kQuit } kind = kNone;
  int x = 0, y = 0;
};
// Waits up to `timeout_ms` (host time; -1 without end) for the next event of
// any surface. False on time-out.
bool WaitVideoEvent(VideoEvent* ev, int timeout_ms);
// Wakes every waiter with kQuit (program end).
void QuitVideoEvents();

// For the window system.
void PaintVideoSurface(HWND window, Canvas& screen, const RECT& client, const RECT& clip);
// True when the window's surface covers its whole client area (the window's
// own background would never show).
bool VideoSurfaceCovers(HWND window, const RECT& client);
bool VideoSurfaceTakesPen(HWND window, unsigned msg, int x, int y);

}  // namespace kiv::mobile
