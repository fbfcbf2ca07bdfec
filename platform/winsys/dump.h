// The window tree as JSON for the test socket, in the keys of the phone
// layer's dump so that one client reads both programs: every window has
// "hwnd", "class", "id", "text", "rect" (screen [left, top, right, bottom]),
// "style" ("0x%08X"), "visible" (with its ancestors), "enabled" (with its
// ancestors), "focus" and "children" (bottom first); the menu's own facts
// are added keys: "client" (screen rectangle), "owner", "flags" (the flag
// word), "font" (face or null), "text_hex" (the text's bytes). Texts are
// bytes in the language's code page: "text" gives byte n as the character
// U+00nn.
#pragma once

#include <string>
#include <string_view>

namespace kiv::winsys {

// A text as a JSON string in the dump's way: byte n as the character U+00nn.
std::string MwJsonText(std::string_view bytes);

// {"screen":[w,h],"desktop":h,"focus":h,"capture":h,"pointer":[x,y],
//  "exposed":[l,t,r,b],"timer":{...} or null,"windows":[top-level windows]}
std::string MwDumpWindowTree();

}  // namespace kiv::winsys
