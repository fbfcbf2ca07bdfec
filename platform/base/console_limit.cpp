/*
 * Folds the lines a place prints beyond its budget into a count. admit() finds the place's cell in
 * a fixed hash table and takes a turn from its budget; a refused line is counted and its cell
 * queued in waiting_. tell() walks that queue, writes the counts that are due and zeroes them, so
 * the cells can be reused once their budgets refill.
 */
#include "base/console_limit.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "base/console.h"

namespace kiv {

namespace {

// How far a place is looked for from its first cell.
constexpr size_t kProbe = 16;

uint64_t mix(uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

ConsoleLimit::ConsoleLimit() : places_(kPlaces) {}

ConsoleLimit::Place& ConsoleLimit::place_of(uint64_t key, int64_t now_ms) {
  const size_t first = size_t(mix(key)) % kPlaces;
  Place* free = nullptr;
  for (size_t i = 0; i < kProbe; ++i) {
    Place& p = places_[(first + i) % kPlaces];
    if (p.used && p.key == key) return p;
    // The search goes on past a free cell, as the key may sit further along; settling at once
    // could give one place two budgets.
    if (!free && (!p.used || (p.left_out == 0 && p.budget.full(now_ms)))) free = &p;
  }
  if (!free) return shared_;
  *free = Place{};
  free->used = true;
  free->key = key;
  return *free;
}

bool ConsoleLimit::admit(uint64_t place, std::string_view line, int64_t now_ms) {
  Place& p = place_of(place, now_ms);
  if (p.budget.take(now_ms)) return true;
  if (p.left_out == 0) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    p.like = con_escaped(line, kLikeMax);
    // Only the first refusal queues the cell, so it is queued once. The pointer stays good:
    // places_ is never resized, and a cell with a count is not handed out again.
    waiting_.push_back(&p);
  }
  ++p.left_out;
  return false;
}

void ConsoleLimit::tell(int64_t now_ms, std::string& out) {
  auto due = [&](Place* p) { return p->told_ms < 0 || now_ms - p->told_ms >= kToldEveryMs; };
  for (Place* p : waiting_) {
    if (!due(p)) continue;
    char head[64];
    std::snprintf(head, sizeof head, "console: %" PRIu32 " more line%s like \"", p->left_out,
                  p->left_out == 1 ? "" : "s");
    out += head;
    out += p->like;
    out += "\" left out\n";
    p->left_out = 0;
    p->like.clear();
    p->told_ms = now_ms;
  }
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), [](Place* p) { return p->left_out == 0; }),
                 waiting_.end());
}

}  // namespace kiv
