#include "net/waiting_choice.h"

#include <algorithm>
#include <cmath>

namespace kiv::net {

double WaitingChoice::decayed(const Seen& s, int64_t now_ms) {
  if (now_ms <= s.at_ms) return s.count;
  return s.count * std::exp2(-double(now_ms - s.at_ms) / double(kHalfLifeMs));
}

double WaitingChoice::opened(uint64_t source, int64_t now_ms) const {
  const auto it = seen_.find(source);
  return it == seen_.end() ? 0.0 : decayed(it->second, now_ms);
}

double WaitingChoice::opened_before(uint64_t source, int64_t now_ms) const {
  const auto it = seen_.find(source);
  if (it == seen_.end()) return 0.0;
  // The newest counted one at at_ms and has faded as the rest since.
  return std::max(0.0, decayed(it->second, now_ms) - decayed(Seen{1.0, it->second.at_ms}, now_ms));
}

void WaitingChoice::forget_some(int64_t now_ms) {
  // What has all but faded (five half-lives) goes first; then, while the
  // table is still full, the one that opened the least.
  std::erase_if(seen_, [&](const auto& kv) { return decayed(kv.second, now_ms) < 1.0 / 32; });
  while (seen_.size() >= kSourcesKept) {
    auto least = std::min_element(seen_.begin(), seen_.end(), [&](const auto& a, const auto& b) {
      return decayed(a.second, now_ms) < decayed(b.second, now_ms);
    });
    seen_.erase(least);
  }
}

void WaitingChoice::came(uint64_t source, int64_t now_ms) {
  auto it = seen_.find(source);
  if (it == seen_.end()) {
    if (seen_.size() >= kSourcesKept) forget_some(now_ms);
    seen_.emplace(source, Seen{1.0, now_ms});
    return;
  }
  it->second.count = decayed(it->second, now_ms) + 1.0;
  it->second.at_ms = std::max(now_ms, it->second.at_ms);
}

size_t WaitingChoice::giving_way(const std::vector<uint64_t>& sources, int64_t now_ms) const {
  struct Source {
    size_t held = 0;
    size_t oldest = 0;  // index of its first client
    double opened = 0;
  };
  std::unordered_map<uint64_t, Source> by;
  for (size_t i = 0; i < sources.size(); ++i) {
    auto [it, fresh] = by.try_emplace(sources[i]);
    Source& s = it->second;
    if (fresh) {
      s.oldest = i;
      s.opened = opened_before(sources[i], now_ms);
    }
    ++s.held;
  }
  const Source* pick = nullptr;
  for (const auto& kv : by) {
    const Source& s = kv.second;
    if (!pick || s.held > pick->held ||
        (s.held == pick->held && (s.opened > pick->opened || (s.opened == pick->opened && s.oldest < pick->oldest))))
      pick = &s;
  }
  return pick ? pick->oldest : 0;
}

}  // namespace kiv::net
