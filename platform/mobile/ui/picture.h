// Pictures of the phone's image kit: GIF files decoded through FFmpeg's GIF
// decoder (the first frame). A picture with a 0 width or height, or one that
// does not decode, is none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "mobile/ui/gdi.h"

namespace kiv::mobile {

std::optional<Picture> DecodeGif(std::string_view bytes);
// Reads a phone path ("\top.gif") and decodes it.
std::optional<Picture> LoadGif(std::u16string_view phone_path);

}  // namespace kiv::mobile
