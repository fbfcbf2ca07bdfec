// Inside the window system: the records behind device contexts and drawing
// objects.
#pragma once

#include <utility>

#include "mobile/ui/gdi.h"

namespace kiv::mobile {

struct GdiObject {
  enum Kind { kBrush, kPen, kFont } kind = kBrush;
  COLORREF color = 0;
  int width = 1;
  bool null = false;   // the null brush or pen
  bool stock = false;  // never deleted
};

struct DeviceContext {
  Canvas* canvas = nullptr;
  int origin_x = 0, origin_y = 0;  // screen position of client (0, 0)
  RECT clip;                       // screen coordinates
  COLORREF text = 0;
  COLORREF bk = 0xFFFFFF;
  int bk_mode = OPAQUE;
  HBRUSH brush = nullptr;
  HPEN pen = nullptr;
  POINT pos;
};

// A context for a canvas with the given origin and clip (screen coordinates).
HDC MakeDc(Canvas* canvas, int origin_x, int origin_y, const RECT& clip);
void FreeDc(HDC dc);

RECT Intersect(const RECT& a, const RECT& b);
bool IsEmpty(const RECT& r);
RECT Union(const RECT& a, const RECT& b);

}  // namespace kiv::mobile
