/*
 * Binary search that reads one sample header per probe; it needs timestamps that do not fall
 * between `low` and `high`.
 */
#include "media/ts_index.h"

#include "base/console.h"
#include "media/kif.h"

namespace kiv::media {

namespace {

bool ts_of(kif_stream* stream, int n, uint32_t& ts) {
  kif_sample_header h;
  if (n < 0 || kif_stream_read(stream, n, &h, nullptr, nullptr) != 0) return false;
  ts = h.timestamp_ms;
  return true;
}

}  // namespace

int ts_index_search(kif_stream* stream, uint32_t t_ms, int low, int high) {
  int lo = low, hi = high;
  while (lo <= hi) {
    const int mid = lo + (hi - lo) / 2;
    uint32_t ts;
    if (!ts_of(stream, mid, ts)) {
      con_printf("Find error! ");
      return low;
    }
    if (ts == t_ms) {
      con_printf("Find it! ts_index[%d] \n", mid);
      return mid;
    }
    if (ts < t_ms) lo = mid + 1;
    else hi = mid - 1;
  }
  // After a miss the walk starts at the last sample below t_ms: with 10, 20, 30 and t_ms 25 it
  // starts at 1 and gives 2.
  int n = hi < low ? low : hi;
  uint32_t ts;
  while (ts_of(stream, n, ts) && ts < t_ms) ++n;
  return n;
}

}  // namespace kiv::media
