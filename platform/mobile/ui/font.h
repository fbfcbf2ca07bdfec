// The phone's text font: a bitmap font 16 pixels high built from Debian's
// GNU Unifont ("/usr/share/unifont/unifont.hex"; the phone setting "font"
// names another file of that form). Latin letters are 8 pixels wide, CJK
// characters 16. A character the font lacks is drawn as a box.
#pragma once

#include <cstdint>
#include <string_view>

#include "mobile/ui/canvas.h"

namespace kiv::mobile {

constexpr int kFontHeight = 16;

// Loads the font on first use. False when no font file could be read (text
// is then drawn as boxes).
bool FontReady();
// Width of one character (8 or 16).
int GlyphWidth(char32_t cp);
// Width of a text in pixels.
int TextWidth(std::u16string_view text);
// The box of the pixels a text sets when drawn with its top-left corner at
// (0, 0); empty for a text that sets none (blanks only).
RECT TextInk(std::u16string_view text);
// Draws a text with its top-left corner at (x, y), clipped to `clip`.
void DrawTextAt(Canvas& c, int x, int y, std::u16string_view text, uint32_t rgb, const RECT& clip);

}  // namespace kiv::mobile
