// The settings dialog's history lists: the server names, ports and user
// names that passed a connection test, kept in the registry as one text of
// entries each followed by ';' ("10.0.0.5;dvr.example;").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::viewer {

// The registry reads a text of at most this many characters; a longer one
// reads as missing.
constexpr size_t kHistoryMaxChars = 199;

// The entries of a history text in order. Each run up to a ';' is one
// entry (an empty run gives an empty entry); characters after the last ';'
// are dropped, except that a non-empty text without any ';' is one entry.
std::vector<std::u16string> SplitHistory(std::u16string_view text);

// Every entry followed by ';'.
std::u16string JoinHistory(const std::vector<std::u16string>& entries);

// The history to store after a successful test with `value`: the entries,
// then `value` when it is not empty and not yet an entry (whole-text
// comparison). Entries keep their order; when the text would pass
// kHistoryMaxChars the oldest entries are dropped until it fits, so that
// it always reads back.
std::u16string BuildHistory(const std::vector<std::u16string>& entries, std::u16string_view value);

}  // namespace kiv::viewer
