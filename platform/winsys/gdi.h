// Drawing: device contexts, stock objects, system colours, brushes, fonts,
// text, images and the palette. Colours are palette indices (the low byte of
// a colour value). There is no double buffering: every call draws straight
// onto the screen, clipped to what of the window is visible (its ancestors'
// client areas, the windows above it, its children with WS_CLIPCHILDREN, the
// screen).
#pragma once

#include "winsys/device.h"
#include "winsys/types.h"

namespace kiv::winsys {

// A context for the client area (GetDC) or the whole window (GetWindowDC);
// GetDC(null) draws on the whole screen. Its font starts as the window's.
HDC GetDC(HWND hwnd);
HDC GetWindowDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);
// Within WM_PAINT: takes over the window's update area (the whole client
// area when none is pending, as for a WM_PAINT sent directly), sends
// WM_ERASEBKGND when an erase is due and clips to the update area. A
// top-level window whose procedure answers 0 to it gets its update area
// filled with the class brush all the same (`fErase` is then FALSE); a
// child's is left to its procedure (`fErase` TRUE).
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
BOOL EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
// The screen a context draws on.
PSD MwGetDCDevice(HDC hdc);
HWND WindowFromDC(HDC hdc);

// Stock objects 0-19 (any other number gives none) and system colours 0-28
// (any other gives 0), as the tables in docs/winsys.md.
HGDIOBJ GetStockObject(int index);
COLORREF GetSysColor(int index);
HBRUSH CreateSolidBrush(COLORREF colour);
HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                 DWORD strikeout, DWORD charset, DWORD outprecision, DWORD clipprecision, DWORD quality, DWORD pitch,
                 const char* face);
HFONT CreateFontIndirect(const LOGFONT* lf);
// The previous object of the same kind.
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj);
// Stock objects are never deleted. A deleted font still set on a window or
// selected into a context measures 0 and draws nothing from then on.
BOOL DeleteObject(HGDIOBJ obj);
// The engine font behind a font object (null for none).
GdFont* MwGetFont(HFONT font);

COLORREF SetTextColor(HDC hdc, COLORREF colour);
COLORREF SetBkColor(HDC hdc, COLORREF colour);
int SetBkMode(HDC hdc, int mode);  // TRANSPARENT or OPAQUE (the default)
UINT SetTextAlign(HDC hdc, UINT align);
UINT GetTextAlign(HDC hdc);

int FillRect(HDC hdc, const RECT* rc, HBRUSH brush);
COLORREF SetPixel(HDC hdc, int x, int y, COLORREF colour);
COLORREF GetPixel(HDC hdc, int x, int y);
// `count` -1: up to the NUL. (x, y) is the top-left corner of the text. With
// TA_OVERLAY in the alignment the font draws into the overlay windows, x
// and y handed on unchanged.
BOOL TextOut(HDC hdc, int x, int y, const char* text, int count);
BOOL GetTextExtentPoint(HDC hdc, const char* text, int count, SIZE* size);
// Draws an image with its top-left corner at (x, y). Pixel values of an
// image with a palette (RGB) become the screen palette entries whose colours
// on the screen (their YCbCr turned into RGB as the board's screen does) are
// nearest, the see-through entry never; without a palette they are palette
// indices. The transparent colour is left undrawn.
// 0, or -1 for an image that is not 8 bits a pixel.
int DrawDIB(HDC hdc, int x, int y, const GdImage* image);

}  // namespace kiv::winsys
