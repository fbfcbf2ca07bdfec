// Whole words in a text: a word counts only where it is neither preceded
// nor followed by a letter, digit or '_' ("PAL" is in "STANDARD=PAL" but
// not in "PALETTE"). Used wherever a setting word is looked for in a file
// such as the boot script.
#pragma once

#include <string_view>

namespace kiv {

inline bool word_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

inline bool has_word(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool left = at == 0 || !word_char(text[at - 1]);
    const bool right = at + word.size() >= text.size() || !word_char(text[at + word.size()]);
    if (left && right) return true;
  }
  return false;
}

}  // namespace kiv
