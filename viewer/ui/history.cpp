/*
 * Turns history lists into their stored text and back, and adds a newly tested value within the
 * size limit. BuildHistory works on a copy of the entries and lets JoinHistory write the result.
 */
#include "ui/history.h"

#include <algorithm>

namespace kiv::viewer {

std::vector<std::u16string> SplitHistory(std::u16string_view text) {
  std::vector<std::u16string> out;
  size_t from = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == u';') {
      out.emplace_back(text.substr(from, i - from));
      from = i + 1;
    }
  }
  if (out.empty() && !text.empty()) out.emplace_back(text);
  return out;
}

std::u16string JoinHistory(const std::vector<std::u16string>& entries) {
  std::u16string out;
  for (const std::u16string& e : entries) {
    out += e;
    out += u';';
  }
  return out;
}

std::u16string BuildHistory(const std::vector<std::u16string>& entries, std::u16string_view value) {
  std::vector<std::u16string> all = entries;
  if (!value.empty() && std::find(all.begin(), all.end(), value) == all.end()) all.emplace_back(value);
  // Index of the oldest entry kept; the loop advances it instead of erasing from the vector.
  size_t first = 0;
  size_t total = 0;
  // Each entry costs its length plus one for its ';': "ab" and "cde" make 3 + 4 = 7.
  for (const std::u16string& e : all) total += e.size() + 1;
  // The newest entry stays whatever it costs: it is the value just tested.
  while (total > kHistoryMaxChars && first + 1 < all.size()) {
    total -= all[first].size() + 1;
    ++first;
  }
  return JoinHistory(std::vector<std::u16string>(all.begin() + long(first), all.end()));
}

}  // namespace kiv::viewer
