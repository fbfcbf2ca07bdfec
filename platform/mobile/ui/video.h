// The video surface: a picture laid over a window's client area, as the
// phone's video library embeds its output in a child window. The decoder
// thread sets a mode for a window, scales each picture into the surface's
// YV12 planes and shows it; the window system converts the planes onto the
// screen when it composes the window (as a YUV overlay is shown). Pen taps
// on the surface go to its event queue instead of the window, as the video
// library takes the window's input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mobile/types.h"
#include "mobile/ui/canvas.h"

namespace kiv::mobile {

struct VideoSurface;

// Makes (or remakes) the surface of `window` with the given size: the
// window's picture is then this surface (black until something is drawn).
// Null when the window is gone or the size is not one a surface can have.
VideoSurface* SetVideoMode(HWND window, int width, int height);
void FreeVideoSurface(VideoSurface* s);

// The surface's picture for drawing: `width` x `height` in YV12, planes Y,
// V, U (the chroma planes half the size each way, rounded up), `pitches`
// bytes from one row to the next. Until UnlockVideoSurface the window system
// does not compose the surface. 0, or -1 for no surface.
struct VideoPlanes {
  uint8_t* planes[3] = {};  // Y, V, U
  int pitches[3] = {};
  int width = 0, height = 0;
};
int LockVideoSurface(VideoSurface* s, VideoPlanes* out);
void UnlockVideoSurface(VideoSurface* s);
// Shows the surface's picture: converted straight onto the screen by the
// calling thread where the window system allows it (nothing else shows
// there), else composed at the user-interface thread's next turn (the
// caller never waits for that thread; pictures that come faster than it
// composes share one turn). 0 or -1.
int UpdateVideoSurface(VideoSurface* s);
// Saves the surface's picture as a 24-bit BMP file (a host path). 0 or -1.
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

// For the window system, with ScreenLock() held: the surface of `window`
// may be shown straight onto `screen` at `at` (its client rectangle, on the
// screen and with nothing over it) by the thread that updates it, until the
// next call. A null window stops it for every surface.
void SetVideoDirect(HWND window, Canvas* screen, const RECT& at);
// For the window system (user-interface thread): converts the surface's
// picture onto the screen at the window's client rectangle, the part inside
// `clip`.
void PaintVideoSurface(HWND window, Canvas& screen, const RECT& client, const RECT& clip);
// True when the window's surface covers its whole client area (the window's
// own background would never show).
bool VideoSurfaceCovers(HWND window, const RECT& client);
bool VideoSurfaceTakesPen(HWND window, unsigned msg, int x, int y);

}  // namespace kiv::mobile
