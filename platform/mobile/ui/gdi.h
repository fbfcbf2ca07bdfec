// Drawing on the phone's screen: device contexts over the screen canvas
// with a clip rectangle, brushes and pens in COLORREF colours, text in the
// phone's bitmap font, and pictures.
#pragma once

#include <memory>
#include <string_view>

#include "mobile/types.h"
#include "mobile/ui/canvas.h"

namespace kiv::mobile {

struct GdiObject;
using HGDIOBJ = GdiObject*;
using HBRUSH = GdiObject*;
using HPEN = GdiObject*;
using HFONT = GdiObject*;
struct DeviceContext;
using HDC = DeviceContext*;

// A decoded picture (RGB, 0x00RRGGBB per pixel).
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> px;
};

constexpr int WHITE_BRUSH = 0, LTGRAY_BRUSH = 1, GRAY_BRUSH = 2, DKGRAY_BRUSH = 3, BLACK_BRUSH = 4,
              NULL_BRUSH = 5, HOLLOW_BRUSH = 5, WHITE_PEN = 6, BLACK_PEN = 7, NULL_PEN = 8, SYSTEM_FONT = 13;
HGDIOBJ GetStockObject(int which);
HBRUSH CreateSolidBrush(COLORREF c);
constexpr int PS_SOLID = 0, PS_NULL = 5;
HPEN CreatePen(int style, int width, COLORREF c);
// Stock objects are never deleted; an object selected into a context must
// not be deleted before it is deselected.
BOOL DeleteObject(HGDIOBJ obj);
HGDIOBJ SelectObject(HDC dc, HGDIOBJ obj);

COLORREF SetTextColor(HDC dc, COLORREF c);
COLORREF SetBkColor(HDC dc, COLORREF c);
COLORREF GetTextColor(HDC dc);
COLORREF GetBkColor(HDC dc);
constexpr int TRANSPARENT = 1, OPAQUE = 2;
int SetBkMode(HDC dc, int mode);

// Coordinates are the context's window-client coordinates.
int FillRect(HDC dc, const RECT* r, HBRUSH brush);
int FrameRect(HDC dc, const RECT* r, HBRUSH brush);
// Outline with the selected pen, inside with the selected brush.
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
BOOL MoveToEx(HDC dc, int x, int y, POINT* old);
BOOL LineTo(HDC dc, int x, int y);
BOOL SetPixel(HDC dc, int x, int y, COLORREF c);

constexpr UINT DT_LEFT = 0, DT_CENTER = 1, DT_RIGHT = 2, DT_VCENTER = 4, DT_SINGLELINE = 0x20,
               DT_WORDBREAK = 0x10, DT_CALCRECT = 0x400;
// Draws text in the rectangle; with DT_WORDBREAK lines are broken at
// spaces (or anywhere in CJK text). Returns the height of the text.
int DrawText(HDC dc, std::u16string_view text, RECT* r, UINT format);
// True when every pixel DrawText would set for the text lies inside `r`
// (nothing of it is cut off).
bool TextFits(std::u16string_view text, const RECT& r, UINT format);
BOOL ExtTextOut(HDC dc, int x, int y, UINT options, const RECT* r, std::u16string_view text);
BOOL GetTextExtentPoint32(HDC dc, std::u16string_view text, POINT* size);

// Draws a picture stretched into `dest` (nearest pixel).
BOOL DrawPicture(HDC dc, const Picture& pic, const RECT& dest);

}  // namespace kiv::mobile
