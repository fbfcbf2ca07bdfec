#include "net/waiting_choice.h"

#include <sys/random.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

namespace kiv::net {

namespace {

uint64_t random_key() {
  uint64_t k = 0;
  while (::getrandom(&k, sizeof k, 0) != ssize_t(sizeof k)) {
  }
  return k;
}

// A 64-bit mix (the splitmix64 finaliser).
uint64_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

uint32_t WaitingChoice::tick_of(int64_t now_ms) { return uint32_t(uint64_t(std::max<int64_t>(0, now_ms)) / kTickMs); }

WaitingChoice::WaitingChoice() : WaitingChoice(random_key()) {}

WaitingChoice::WaitingChoice(uint64_t key) : key_(key), cells_(kRows * kCells) {}

size_t WaitingChoice::cell_of(size_t row, uint64_t source) const {
  return row * kCells + size_t(mix(source ^ mix(key_ + row)) & (kCells - 1));
}

double WaitingChoice::decayed(double count, uint32_t at, int64_t now_ms) {
  // (The ticks run on modulo 2^32, two years of them.)
  const uint32_t ticks = tick_of(now_ms) - at;
  if (count == 0 || ticks == 0 || ticks > (1u << 31)) return count;
  return count * std::exp2(-double(ticks) * double(kTickMs) / double(kHalfLifeMs));
}

double WaitingChoice::opened(uint64_t source, int64_t now_ms) const {
  double least = 0;
  for (size_t r = 0; r < kRows; ++r) {
    const Cell& c = cells_[cell_of(r, source)];
    const double v = decayed(c.count, c.at, now_ms);
    least = r == 0 ? v : std::min(least, v);
  }
  return least;
}

double WaitingChoice::opened_before(uint64_t source, int64_t now_ms) const {
  double least = 0;
  for (size_t r = 0; r < kRows; ++r) {
    // The cell's newest counted one when it came and has faded as the rest
    // since.
    const Cell& c = cells_[cell_of(r, source)];
    const double v = decayed(std::max(0.0, double(c.count) - 1.0), c.at, now_ms);
    least = r == 0 ? v : std::min(least, v);
  }
  return least;
}

uint64_t WaitingChoice::network_of(uint64_t source) { return kNetworkMark | (source >> 8); }

void WaitingChoice::came(uint64_t source, int64_t now_ms) {
  const uint32_t now = tick_of(now_ms);
  for (const uint64_t key : {source, network_of(source)}) {
    for (size_t r = 0; r < kRows; ++r) {
      Cell& c = cells_[cell_of(r, key)];
      const bool later = c.count == 0 || int32_t(now - c.at) > 0;
      c.count = float(decayed(c.count, c.at, now_ms) + 1.0);
      if (later) c.at = now;
    }
  }
}

void WaitingChoice::proved(uint64_t source, int64_t now_ms) {
  // Its own proof, else a free one, else the one proved longest ago.
  Proof* slot = nullptr;
  for (Proof& p : proofs_)
    if (p.used && p.source == source) slot = &p;
  for (size_t i = 0; !slot && i < proofs_.size(); ++i)
    if (!proofs_[i].used) slot = &proofs_[i];
  if (!slot)
    slot = &*std::min_element(proofs_.begin(), proofs_.end(),
                              [](const Proof& a, const Proof& b) { return a.at_ms < b.at_ms; });
  *slot = Proof{source, now_ms, true};
}

bool WaitingChoice::proven(uint64_t source, int64_t now_ms) const {
  for (const Proof& p : proofs_)
    if (p.used && p.source == source) return now_ms - p.at_ms < kProvenMs;
  return false;
}

size_t WaitingChoice::closed_first(const std::vector<uint64_t>& sources, int64_t now_ms) const {
  struct Source {
    bool proven = false;  // and holds no more than its share
    size_t held = 0;
    size_t oldest = 0;  // index of its first client
    double opened = 0;
    double network = 0;  // what its network opened
  };
  std::unordered_map<uint64_t, Source> by;
  for (size_t i = 0; i < sources.size(); ++i) {
    auto [it, fresh] = by.try_emplace(sources[i]);
    Source& s = it->second;
    if (fresh) {
      s.oldest = i;
      s.proven = proven(sources[i], now_ms);
      s.opened = opened_before(sources[i], now_ms);
      s.network = opened_before(network_of(sources[i]), now_ms);
    }
    ++s.held;
  }
  // A proof shields a source's fair share of the waiting places, not every
  // connection it opens.
  for (auto& kv : by) kv.second.proven = kv.second.proven && kv.second.held <= kProvenShare;
  const Source* pick = nullptr;
  // Whether `s` gives way before `p`.
  auto before = [](const Source& s, const Source& p) {
    if (s.proven != p.proven) return !s.proven;
    if (s.held != p.held) return s.held > p.held;
    if (s.opened != p.opened) return s.opened > p.opened;
    if (s.network != p.network) return s.network > p.network;
    return s.oldest < p.oldest;
  };
  for (const auto& kv : by)
    if (!pick || before(kv.second, *pick)) pick = &kv.second;
  return pick ? pick->oldest : 0;
}

}  // namespace kiv::net
