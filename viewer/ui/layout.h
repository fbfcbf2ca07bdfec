// Geometry of the viewer's dialogs, computed from the screen: the main
// dialog's areas and controls (QVGA 240 wide, VGA 480 wide), the cells of
// its tool strip and the exit corner of its banner, and the settings
// dialog's rows. Pure arithmetic, so that it can be checked apart from the
// windows.
#pragma once

#include "mobile/types.h"

namespace kiv::viewer {

using mobile::RECT;

// Control ids of the main dialog.
constexpr int kIdConnect = 103, kIdChannelList = 104, kIdStatus = 105, kIdChannelLabel = 106, kIdVideo = 107,
              kIdSettings = 108;
// Tool strip buttons (cells 0-10 from the left) and the exit corner.
constexpr int kIdPtzFirst = 123, kIdPtzLast = 132, kIdSnapshot = 133, kIdExitArea = 200;
constexpr int kToolStripCells = 11;

struct MainLayout {
  bool vga = false;
  int width = 0;   // screen width W
  int height = 0;  // client height H
  RECT banner;
  RECT video_area;    // filled black
  RECT video_window;  // control 107
  RECT bottom_area;   // filled with the strip's face colour
  RECT strip;         // the tool-strip picture
  // Controls of the top row and the status line.
  RECT channel_label, channel_list, connect, settings, status;
};

// W = screen width, H = the dialog's client height.
MainLayout ComputeMainLayout(int W, int H, bool vga);

// Cell size of the tool strip: 40 on VGA, 20 on QVGA.
inline int ToolStripCellSize(bool vga) { return vga ? 40 : 20; }

// The button id under a point of the dialog's client area: 123-133 for the
// strip's cells (cell i spans x from left + i*size to left + (i+1)*size and
// y from the strip's top to its bottom, all ends included; cells are tried
// from the left, so a shared border belongs to the left cell), 200 for the
// banner's exit corner, 0 for anything else. `cell` (optional) receives
// the cell's rectangle for its frame.
int HitTestToolStrip(const MainLayout& l, int x, int y, RECT* cell = nullptr);

// True when a pen-up point lies in the PTZ part of the strip (cells 0-9:
// x from the strip's left to left + 10 cells, y within the strip).
bool InPtzPart(const MainLayout& l, int x, int y);

// The settings dialog's controls (ids 1050-1062 and labels 1070-1078).
struct SettingsMetrics {
  RECT client;            // the dialog's client rectangle
  int screen_width = 0;   // SM_CXSCREEN
  int caption = 0;        // SM_CYCAPTION
  int border = 0;         // SM_CXBORDER
  bool chinese = false;   // the user's primary language is Chinese
};
// The rectangle of control `id`; an empty rectangle for an unknown id.
RECT ComputeControlRect(int id, const SettingsMetrics& m);

// The exit question's controls for a dialog of w x h (ids 2000-2002).
RECT MessageControlRect(int id, int w, int h);
// The exit question's width on a screen `screen_w` wide: half the screen,
// or wider (up to the screen) until its question (`question` pixels wide)
// and each button's word (`word` pixels wide, within the button's 2-pixel
// margins) fit.
int MessageDialogWidth(int screen_w, int question, int word);

}  // namespace kiv::viewer
