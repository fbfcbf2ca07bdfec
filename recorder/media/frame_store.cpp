/*
 * Keeps encoded frames in two fixed pools, one for video and one for audio, and passes them to
 * their readers through linked lists and reference counts. A producer takes a free record, fills
 * it and appends it; a consumer reads its cursor, follows the links, advances the cursor and then
 * drops its references, and the last drop unlinks the record and frees its slot. Two helper
 * threads work on the same lists: one returns the buffers of old video frames to the encoder
 * driver, the other walks for consumers that do not run themselves. The pool init functions come
 * first, because until then both producers are refused.
 */
#include "media/frame_store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <algorithm>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <vector>
#include <sys/select.h>
#include <thread>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "media/enc_drv.h"

namespace kiv::media {

namespace {

// Streams 0 and 1 with channels 0 to 7 give the indexes 0 to 15; frame_add rejects anything
// outside before it indexes the table.
constexpr int kRateEntries = 16;  // stream * 8 + channel

// Bytes gathered for one stream and channel since the frame time of its last bit-rate line.
struct RateEntry {
  uint32_t last_report_ms = 0;
  uint64_t bytes = 0;
};

// The pool lock guards taking and freeing records, the list lock the links and cursors. Appending
// and removing hold both, so holding the pool lock alone is enough to walk the list.
struct VideoStore {
  std::unique_ptr<frame_desc_t[]> pool;
  frame_list_t list;
  std::mutex list_lock;
  std::mutex pool_lock;
  // Slot taken last, where the next search for a free one begins.
  int last = 0;
  RateEntry rate[kRateEntries];
  unsigned away = 0;  // FrameConsumer bits of consumers that left; under both locks
};

// A single lock covers pool, list and counters here, reference counts included; a record's own
// lock is not used for audio.
struct AudioStore {
  std::unique_ptr<frame_desc_t[]> pool;
  frame_list_t list;
  std::mutex lock;
  unsigned away = 0;  // under `lock`
  // Slot at which the next search for a free record begins.
  int start = 0;
  uint64_t alloc_failures = 0;
  uint8_t* data_area = nullptr;
};

VideoStore& V() {
  static VideoStore* v = new VideoStore;  // never destroyed: producers and consumers run to the end
  return *v;
}

AudioStore& A() {
  static AudioStore* a = new AudioStore;
  return *a;
}

// Resets field by field because the atomics and the mutex make a record impossible to assign as a
// whole. The mutex is left alone, and a driver buffer still named in drv_buf is forgotten, not
// returned.
void clear_record(frame_desc_t& r) {
  r.next.store(nullptr, std::memory_order_relaxed);
  r.frame_type = r.channel = r.frame_seq = r.ref_count = r.slot = r.slot_mark = 0;
  r.timestamp_ms = r.length = 0;
  r.added_us = 0;
  r.encode_format = r.video_system = 0;
  r.audio_flag = r.frame_rate = 0;
  r.in_use = 0;
  r.zero = r.stream = 0;
  r.data = nullptr;
  std::memset(r.drv_buf, 0, sizeof r.drv_buf);
  r.stale = 0;
  r.drv_released = 0;
  r.pins = 0;
}

// The cursor of a consumer that can leave a store.
std::atomic<frame_desc_t*>* cursor_of(frame_list_t* list, unsigned c) {
  // Any other value, 0 included, gives null, which list_append relies on: a consumer that is not
  // away then matches no cursor.
  return c == FRAME_CONSUMER_NET ? &list->net_cursor : c == FRAME_CONSUMER_RTSP ? &list->rtsp_cursor : nullptr;
}

// How many of the consumers in `away` hold no reference on a new record.
uint16_t away_count(unsigned away) {
  return uint16_t(((away & FRAME_CONSUMER_NET) ? 1 : 0) + ((away & FRAME_CONSUMER_RTSP) ? 1 : 0));
}

// Runs under the store's lock. A null cursor means its consumer has passed the whole list, so the
// new record becomes its next one. With A and B listed, the net cursor null and the rec cursor at
// A, appending C moves net to C and leaves rec at A.
void list_append(frame_list_t* list, frame_desc_t* rec, unsigned away) {
  // A reused record still carries the link from its former place, since list_remove does not clear
  // it.
  rec->next.store(nullptr, std::memory_order_relaxed);
  ++list->count;
  // The release stores publish the record's fields to consumers that reach
  // it through `next` or a cursor.
  if (list->tail)
    list->tail->next.store(rec, std::memory_order_release);
  else
    list->head = rec;
  for (auto* c : {&list->net_cursor, &list->rec_cursor, &list->rtsp_cursor}) {
    // The record holds no reference for a consumer that is away. Were its cursor set, the consumer
    // would later drop a reference that belongs to another.
    if (c == cursor_of(list, away & FRAME_CONSUMER_NET) || c == cursor_of(list, away & FRAME_CONSUMER_RTSP)) continue;
    if (c->load(std::memory_order_relaxed) == nullptr) c->store(rec, std::memory_order_release);
  }
  list->tail = rec;
}

// The records from a cursor to the end of the list.
void records_from(const std::atomic<frame_desc_t*>& cursor, std::vector<frame_desc_t*>& out) {
  out.clear();
  for (frame_desc_t* p = cursor.load(std::memory_order_relaxed); p; p = p->next.load(std::memory_order_relaxed))
    out.push_back(p);
}

// 1 when removed, 0 when the record is not in the list.
int list_remove(frame_list_t* list, frame_desc_t* rec) {
  // Finds the predecessor by walking from the head, so the cost grows with the record's distance
  // from it. Cursors are not touched: a consumer has to move its cursor off a record before it
  // drops its reference.
  if (list->head == nullptr) {
    con_printf("p_listnode == NULL\n");
    return 0;
  }
  frame_desc_t* prev = nullptr;
  frame_desc_t* cur = list->head;
  while (cur && cur != rec) {
    prev = cur;
    cur = cur->next.load(std::memory_order_relaxed);
  }
  if (cur == nullptr) return 0;
  frame_desc_t* after = rec->next.load(std::memory_order_relaxed);
  // The tail case comes first because a sole record is head and tail at once and must clear both.
  if (rec == list->tail) {
    if (rec == list->head) {
      list->head = list->tail = nullptr;
    } else {
      list->tail = prev;
      prev->next.store(nullptr, std::memory_order_release);
    }
  } else if (rec == list->head) {
    list->head = after;
  } else {
    prev->next.store(after, std::memory_order_release);
  }
  --list->count;
  return 1;
}

// Age of a frame in ms on the 32-bit millisecond clock, either way round.
uint32_t frame_age_ms(uint32_t now_ms, uint32_t ts_ms) {
  // The signed difference survives the wrap of the clock: now 5 and stamp 0xFFFFFFFB give 10. A
  // stamp ahead of now counts by its distance, so now 100 and stamp 160 give 60. Negating in 64
  // bits keeps the most negative value from overflowing.
  int32_t d = int32_t(now_ms - ts_ms);
  return d < 0 ? uint32_t(-int64_t(d)) : uint32_t(d);
}

// The cut to 32 bits wraps about every 49.7 days. Frame stamps must come from the same clock, as
// frame_release compares the two.
uint32_t now_ms32() {
  timeval tv;
  clk::gettime(&tv);
  return uint32_t(uint64_t(tv.tv_sec) * 1000 + uint64_t(tv.tv_usec) / 1000);
}

// One step of frame_del_batch (pool and list locks held).
int frame_del(frame_desc_t* rec) {
  VideoStore& v = V();
  // Freeing a record sets its data to null, so one drop too many on a freed record ends here
  // instead of unlinking it twice.
  if (rec == nullptr || rec->data == nullptr) {
    con_printf("frameDel : frame==NULL\n");
    return -1;
  }
  {
    // The store locks do not cover the count by themselves, because frame_ref_inc takes the
    // record's lock alone.
    std::lock_guard<std::mutex> lk(rec->lock);
    if (rec->ref_count == 0) {
      con_printf("frameDel : frame==NULL\n");
      return -1;
    }
    if (--rec->ref_count != 0) return 0;
  }
  // If the stale release has already returned the buffer, returning it again would hand the driver
  // a buffer it may have refilled.
  if (rec->drv_released.load() == 0) enc_bs_release(rec->drv_buf);
  list_remove(&v.list, rec);
  rec->drv_released = 0;
  // The slot counts as free from here, but frame_add cannot take it before the caller lets go of
  // the pool lock.
  rec->in_use = 0;
  rec->slot = 0;
  rec->slot_mark = 0;
  rec->data = nullptr;
  rec->stale = 0;
  return 0;
}

bool in_pool(const std::unique_ptr<frame_desc_t[]>& pool, int n, const frame_desc_t* rec) {
  return pool && rec >= &pool[0] && rec < &pool[0] + n;
}

// With a null lock the read rests on the atomic alone: the acquire load pairs with the release
// store in list_append, so the record's fields are visible to the reader.
int cursor_read(std::mutex* lock, std::atomic<frame_desc_t*>& cursor, frame_desc_t** p) {
  if (p == nullptr) return -1;
  if (lock) {
    std::lock_guard<std::mutex> lk(*lock);
    *p = cursor.load(std::memory_order_acquire);
  } else {
    *p = cursor.load(std::memory_order_acquire);
  }
  return 0;
}

// Shares its lock with the append, which leaves two outcomes: the new record is already linked and
// the cursor moves to it, or the cursor becomes null and the append then sets it.
int cursor_advance(std::mutex& lock, std::atomic<frame_desc_t*>& cursor, frame_desc_t* rec) {
  if (rec == nullptr) return -1;
  std::lock_guard<std::mutex> lk(lock);
  cursor.store(rec->next.load(std::memory_order_acquire), std::memory_order_release);
  return 0;
}

// The pipe lets the stop call end the thread's wait at once.
struct FrameTimer {
  std::thread thread;
  UniqueFd wake_rd, wake_wr;
};

FrameTimer& T() {
  static FrameTimer* t = new FrameTimer;
  return *t;
}

// Releases first and then waits, using select both as the sleep and as the watch for a stop.
void frame_timer_loop(int wake_fd) {
  con_printf("kiv-pid : frameTimer=%d\n", int(::getpid()));
  set_thread_name("frameTimer");
  for (;;) {
    frame_release();
    int64_t host_us = clk::host_span_us(int64_t(kFrameTimerPeriodMs) * 1000);
    // Both the timeout and the descriptor set are rebuilt in each round because select may change
    // them. A span of 200000 us becomes 0 s and 200000 us.
    timeval tv{time_t(host_us / 1000000), suseconds_t(host_us % 1000000)};
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(wake_fd, &rd);
    int r = ::select(wake_fd + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0) {
      if (errno != EINTR) con_perror("frameTimer select");
      // An interrupted wait just leads to an early release pass.
      continue;
    }
    // A readable pipe means stop; the byte itself is not read.
    if (r > 0) return;
  }
}

}  // namespace

// ---- new video frames ----

namespace {

constexpr int kNotifiedConsumers = 2;  // FRAME_CONSUMER_NET, FRAME_CONSUMER_RTSP

// Wake-up state of one consumer. The descriptor is created when first asked for, and until then
// the producer passes the consumer over.
struct NewFrameSignal {
  std::mutex make_lock;
  std::atomic<int> fd{-1};
  std::atomic<uint32_t> want{kAllFrames};
  // Set by the producer when it wrote the descriptor, cleared by the
  // consumer: one write per wake, not one per frame.
  std::atomic<bool> signalled{false};
};

NewFrameSignal* new_frame_signals() {
  static NewFrameSignal* s = new NewFrameSignal[kNotifiedConsumers];
  return s;
}

// Maps the mask bits 1 and 2 to the array positions 0 and 1.
int consumer_index(FrameConsumer c) {
  switch (c) {
    case FRAME_CONSUMER_NET: return 0;
    case FRAME_CONSUMER_RTSP: return 1;
  }
  return -1;
}

void new_frame_notify(uint32_t stream_bit) {
  NewFrameSignal* sig = new_frame_signals();
  for (int i = 0; i < kNotifiedConsumers; ++i) {
    const int fd = sig[i].fd.load(std::memory_order_acquire);
    // The exchange has to stay last. If it ran for an unwanted stream or a missing descriptor, the
    // flag would be set with nothing written, and a later wanted frame would then be held back.
    if (fd < 0 || !(sig[i].want.load(std::memory_order_relaxed) & stream_bit) || sig[i].signalled.exchange(true))
      continue;
    // An eventfd takes writes of exactly eight bytes, added to its counter.
    const uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
}

}  // namespace

int frame_new_frame_fd(FrameConsumer c) {
  const int i = consumer_index(c);
  if (i < 0) return -1;
  NewFrameSignal& sig = new_frame_signals()[i];
  // Keeps two first callers from each creating a descriptor. A failed creation stores -1, so the
  // next call tries again.
  std::lock_guard<std::mutex> lk(sig.make_lock);
  if (sig.fd.load() < 0) sig.fd.store(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC), std::memory_order_release);
  return sig.fd.load();
}

void frame_new_frame_want(FrameConsumer c, uint32_t streams) {
  const int i = consumer_index(c);
  if (i >= 0) new_frame_signals()[i].want.store(streams);
}

void frame_new_frame_clear(FrameConsumer c) {
  const int i = consumer_index(c);
  if (i < 0) return;
  NewFrameSignal& sig = new_frame_signals()[i];
  const int fd = sig.fd.load(std::memory_order_acquire);
  if (fd < 0) return;
  // Cleared first: a frame added from here on writes again.
  sig.signalled.store(false);
  uint64_t n;
  while (::read(fd, &n, sizeof n) > 0) {
  }
}

// ---- set-up ----

void frame_list_init(frame_list_t* list) {
  list->head = list->tail = nullptr;
  list->net_cursor = nullptr;
  list->rec_cursor = nullptr;
  list->rtsp_cursor = nullptr;
  list->count = 0;
}

// A repeated call keeps the memory but clears the records, so no consumer may still hold one. It
// also brings consumers that were away back.
int frame_pool_init() {
  VideoStore& v = V();
  std::lock_guard<std::mutex> pl(v.pool_lock);
  std::lock_guard<std::mutex> ll(v.list_lock);
  if (!v.pool) v.pool = std::make_unique<frame_desc_t[]>(kVideoFrames);
  for (int i = 0; i < kVideoFrames; ++i) clear_record(v.pool[i]);
  frame_list_init(&v.list);
  v.last = 0;
  v.away = 0;
  for (auto& r : v.rate) r = RateEntry{};
  return 0;
}

int audio_frame_pool_init() {
  AudioStore& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  if (!a.pool) {
    // The nothrow form lets a failed allocation end in -1 instead of an exception.
    a.pool.reset(new (std::nothrow) frame_desc_t[kAudioFrames]);
    if (!a.pool) return -1;
  }
  for (int i = 0; i < kAudioFrames; ++i) clear_record(a.pool[i]);
  frame_list_init(&a.list);
  a.start = 0;
  a.away = 0;
  a.alloc_failures = 0;
  con_printf("audio_frame malloc:%lx %d\n", (unsigned long)(uintptr_t)a.pool.get(),
             int(sizeof(frame_desc_t) * kAudioFrames));
  return 0;
}

frame_list_t* audio_frame_list() { return &A().list; }

// Until an area is set, audio_frame_add refuses frames and frees the slots reserved for them.
void audio_frame_set_data_area(uint8_t* area) {
  std::lock_guard<std::mutex> lk(A().lock);
  A().data_area = area;
}

// ---- video producer ----

int frame_add(uint32_t length, const uint8_t* data, uint16_t frame_type, uint8_t stream, uint16_t channel,
              uint16_t encode_format, uint16_t video_system, uint16_t frame_seq, uint32_t timestamp_ms,
              uint16_t ref_count, uint8_t audio_flag, uint8_t frame_rate, frame_desc_t** out, const uint8_t* drv_buf,
              size_t drv_buf_len) {
  // Checks the input, takes a slot, fills it, counts its bytes, lists it and wakes the consumers.
  // The pool lock spans all but the checks, so no one can take or free the half-filled record.
  VideoStore& v = V();
  // A record nobody holds would never leave the list; one without data or
  // outside the statistics table could not be used.
  if (!v.pool || ref_count == 0 || data == nullptr || stream > 1 || channel > 7 || drv_buf_len > kDrvBufSize ||
      (drv_buf_len > 0 && drv_buf == nullptr))
    return -1;
  std::lock_guard<std::mutex> pl(v.pool_lock);
  int slot = -1;
  for (int i = 0; i < kVideoFrames; ++i) {
    // Wraps at the end of the pool: with last at 2999 the search tries 2999, then 0, then 1.
    // Starting there usually avoids stepping over the older slots still in use.
    int s = (v.last + i) % kVideoFrames;
    if (v.pool[s].in_use == 0) {
      slot = s;
      break;
    }
  }
  if (slot < 0) return -1;
  // Consumers that left hold no reference on it (the pool lock keeps them
  // from leaving or coming back meanwhile).
  const uint16_t away = away_count(v.away);
  // With a count of 3 and one consumer away the record enters with 2. With a count of 2 and both
  // away nobody would be left to free it, so it is refused.
  if (ref_count <= away) return -1;
  ref_count = uint16_t(ref_count - away);
  v.last = slot;
  frame_desc_t* r = &v.pool[slot];
  r->stream = stream;
  r->channel = channel;
  r->frame_type = frame_type;
  r->frame_seq = frame_seq;
  {
    // Needed although the record is not listed yet: a holder of an old pointer could call
    // frame_ref_inc, which takes this lock only.
    std::lock_guard<std::mutex> rl(r->lock);
    r->ref_count = ref_count;
  }
  r->timestamp_ms = timestamp_ms;
  r->added_us = clk::monotonic_us();
  r->length = length;
  r->encode_format = encode_format;
  r->video_system = video_system;
  r->audio_flag = audio_flag;
  r->frame_rate = frame_rate;
  r->in_use = 1;
  r->zero = 0;
  r->slot = uint16_t(slot);
  r->slot_mark = 0xFFFF;
  r->data = data;
  // Left over from the slot's former frame, these flags would make frame_pin refuse the new one
  // and its buffer never go back to the driver.
  r->stale = 0;
  r->drv_released = 0;
  r->pins = 0;
  std::memset(r->drv_buf, 0, sizeof r->drv_buf);
  if (drv_buf_len) std::memcpy(r->drv_buf, drv_buf, drv_buf_len);

  RateEntry& e = v.rate[stream * 8 + channel];
  e.bytes += length;
  // Unsigned subtraction gives the right span across a wrap of the stamps. The first report counts
  // from 0, not from the first frame.
  uint32_t elapsed = timestamp_ms - e.last_report_ms;
  if (elapsed > kBitRateReportMs) {
    // Bits per millisecond equal kbps: 3750000 bytes over 15001 ms print 1999. The test above also
    // rules out a division by zero.
    con_printf("stream_%d ch[%d] bit rate = %d kbps \n", stream, channel, int(e.bytes * 8 / elapsed));
    e.last_report_ms = timestamp_ms;
    e.bytes = 0;
  }
  // Handing out the pointer adds no reference, so it stays valid only as long as a counted
  // reference does.
  if (out) *out = r;
  {
    std::lock_guard<std::mutex> ll(v.list_lock);
    list_append(&v.list, r, v.away);
  }
  // Comes after the append and outside the list lock, so a woken consumer finds the record and
  // need not wait for that lock.
  new_frame_notify(frame_stream_bit(stream, channel));
  return 0;
}

// ---- video consumers ----

int frame_list_net_cursor(frame_desc_t** p) { return cursor_read(&V().list_lock, V().list.net_cursor, p); }
int frame_list_rec_cursor(frame_desc_t** p) { return cursor_read(&V().list_lock, V().list.rec_cursor, p); }
int frame_list_rtsp_cursor(frame_desc_t** p) { return cursor_read(&V().list_lock, V().list.rtsp_cursor, p); }
// Advance before dropping references. A dropped record may be reused at once, and its link would
// then lead to some other place in the list.
int frame_list_net_advance(frame_desc_t* rec) { return cursor_advance(V().list_lock, V().list.net_cursor, rec); }
int frame_list_rec_advance(frame_desc_t* rec) { return cursor_advance(V().list_lock, V().list.rec_cursor, rec); }
int frame_list_rtsp_advance(frame_desc_t* rec) { return cursor_advance(V().list_lock, V().list.rtsp_cursor, rec); }

int frame_ref_inc(frame_desc_t* rec) {
  if (rec == nullptr) return 0;
  std::lock_guard<std::mutex> lk(rec->lock);
  // A count of 0 means the record is free or about to be, so it cannot be revived. At 0xFFFF the
  // count stays put, since a wrap to 0 would look like a free record.
  if (rec->ref_count == 0 || rec->ref_count == 0xFFFF) return rec->ref_count == 0 ? 0 : rec->ref_count;
  return ++rec->ref_count;
}

// Takes the locks once for the whole batch. A null or already freed entry is logged and skipped,
// and the result is still 0.
int frame_del_batch(frame_desc_t* const* recs, int n) {
  VideoStore& v = V();
  std::lock_guard<std::mutex> pl(v.pool_lock);
  std::lock_guard<std::mutex> ll(v.list_lock);
  for (int i = 0; i < n; ++i) frame_del(recs[i]);
  return 0;
}

// The record's lock decides the race with frame_release: if the pin comes first, the pass skips
// the record; if the release comes first, the flags are set and the pin fails. A pin is no
// reference, so the caller must keep its own.
bool frame_pin(frame_desc_t* rec) {
  if (rec == nullptr) return false;
  std::lock_guard<std::mutex> lk(rec->lock);
  if (rec->drv_released.load() || rec->stale.load()) return false;
  ++rec->pins;
  return true;
}

void frame_unpin_batch(frame_desc_t* const* recs, int n) {
  for (int i = 0; i < n; ++i) {
    // Entries must not be null here, unlike in frame_del_batch.
    std::lock_guard<std::mutex> lk(recs[i]->lock);
    if (recs[i]->pins > 0) --recs[i]->pins;
  }
}

// ---- stale release ----

void frame_release() {
  VideoStore& v = V();
  uint32_t now = now_ms32();
  std::lock_guard<std::mutex> pl(v.pool_lock);
  // Records whose buffer already went back are skipped, not taken as the end:
  // one lagging consumer keeps old records listed, and stopping at them would
  // keep every later buffer from the driver until the encoder runs dry.
  for (frame_desc_t* r = v.list.head; r; r = r->next.load(std::memory_order_relaxed)) {
    if (r->drv_released.load()) continue;
    // Records lie in the order added, so the first young one ends the pass. With ages of 1700,
    // 1600, 1500 and 1400 ms the first two go back and the walk stops at 1500, which is not above
    // the limit.
    if (frame_age_ms(now, r->timestamp_ms) <= kStaleAgeMs) break;
    {
      // A consumer reading the data keeps the buffer until the next pass.
      std::lock_guard<std::mutex> lk(r->lock);
      if (r->pins > 0) continue;
      // Set under the record's lock and before the buffer goes back, so no consumer can pin it
      // after this point. The record stays listed until its references are gone, and frame_del
      // then sees that the buffer has already been returned.
      r->drv_released = 1;
      r->stale = 1;
    }
    con_printf("xxxxx frame_release xxxxxxxx\n");
    enc_bs_release(r->drv_buf);
  }
}

int frame_timer_start() {
  FrameTimer& t = T();
  // A second start changes nothing. Start and stop take no lock, so they must not run at the same
  // time.
  if (t.thread.joinable()) return 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  t.wake_rd.reset(p[0]);
  t.wake_wr.reset(p[1]);
  int fd = t.wake_rd.get();
  t.thread = std::thread([fd] { frame_timer_loop(fd); });
  return 0;
}

void frame_timer_stop() {
  FrameTimer& t = T();
  if (!t.thread.joinable()) return;
  char b = 1;
  (void)!::write(t.wake_wr.get(), &b, 1);
  // The pipe may be closed only after the join, as the loop still waits on its read end.
  // Afterwards the timer can be started again.
  t.thread.join();
  t.wake_rd.reset();
  t.wake_wr.reset();
}

// ---- audio ----

int audio_frame_alloc() {
  AudioStore& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  if (a.pool) {
    for (int i = 0; i < kAudioFrames; ++i) {
      int slot = a.start + i;
      // With start at 4998, step 3 gives 5001 and wraps to slot 1.
      if (slot > kAudioFrames - 1) slot -= kAudioFrames;
      if (a.pool[slot].in_use == 0) {
        // In use with a count of 0 is the mark of a reserved record, which audio_frame_add checks
        // before it fills it.
        a.pool[slot].in_use = 1;
        a.pool[slot].ref_count = 0;
        a.start = slot + 1 > kAudioFrames - 1 ? 0 : slot + 1;
        return slot;
      }
    }
  }
  // Logs each 200th failure since the pool was set up, so a full pool does not flood the console.
  if (++a.alloc_failures % 200 == 0) con_printf("AUDIO FRAME QUEUE IS FULL!, alist = %d\n", int(a.list.count));
  return -1;
}

int audio_frame_add(int slot, const frame_desc_t* tmpl) {
  AudioStore& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  if (!a.pool || slot < 0 || slot >= kAudioFrames || tmpl == nullptr) return -1;
  frame_desc_t* r = &a.pool[slot];
  // Only a reserved record that is not yet listed can be added.
  if (r->in_use != 1 || r->ref_count != 0) return -1;
  const uint16_t away = away_count(a.away);
  if (tmpl->ref_count <= away || a.data_area == nullptr) {
    r->in_use = 0;  // a frame nobody would hold never enters the list
    return -1;
  }
  // The slot number and data pointer come from the reservation, not from the template; its
  // sequence number and encoding fields are not taken over.
  r->frame_type = tmpl->frame_type;
  r->channel = tmpl->channel;
  r->ref_count = uint16_t(tmpl->ref_count - away);
  r->timestamp_ms = tmpl->timestamp_ms;
  r->length = tmpl->length;
  r->audio_flag = tmpl->audio_flag;
  r->frame_rate = tmpl->frame_rate;
  r->in_use = 1;
  r->zero = 0;
  r->stream = 0;
  r->slot = uint16_t(slot);
  // Record 3 points 792 bytes into the area, 3 slots of 264 bytes.
  r->data = a.data_area + size_t(slot) * kAudioDataSlotSize;
  list_append(&a.list, r, a.away);
  return 0;
}

// Audio cursors are read without the store's lock, while the advances below take it.
int audio_frame_net_cursor(frame_desc_t** p) { return cursor_read(nullptr, A().list.net_cursor, p); }
int audio_frame_rec_cursor(frame_desc_t** p) { return cursor_read(nullptr, A().list.rec_cursor, p); }
int audio_frame_rtsp_cursor(frame_desc_t** p) { return cursor_read(nullptr, A().list.rtsp_cursor, p); }
int audio_frame_net_advance(frame_desc_t* rec) { return cursor_advance(A().lock, A().list.net_cursor, rec); }
int audio_frame_rec_advance(frame_desc_t* rec) { return cursor_advance(A().lock, A().list.rec_cursor, rec); }
int audio_frame_rtsp_advance(frame_desc_t* rec) { return cursor_advance(A().lock, A().list.rtsp_cursor, rec); }

int audio_frame_ref_inc(frame_desc_t* rec) {
  AudioStore& a = A();
  if (rec == nullptr) return 0;
  std::lock_guard<std::mutex> lk(a.lock);
  // A template outside the pool starts from 0; a pool record only while listed.
  if (in_pool(a.pool, kAudioFrames, rec) && rec->ref_count == 0) return 0;
  // Stops at the top, because a wrap to 0 would make a held record look unreferenced.
  if (rec->ref_count == 0xFFFF) return rec->ref_count;
  return ++rec->ref_count;
}

namespace {

// One reference of an audio record dropped (the store's lock held).
void audio_frame_del(AudioStore& a, frame_desc_t* r) {
  if (r == nullptr || r->ref_count == 0) return;  // never below 0
  if (--r->ref_count != 0) return;
  list_remove(&a.list, r);
  r->in_use = 0;
  r->data = nullptr;
  r->slot = 0;
}

}  // namespace

int audio_frame_del_batch(frame_desc_t* const* recs, int n) {
  AudioStore& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  for (int i = 0; i < n; ++i) audio_frame_del(a, recs[i]);
  return 0;
}

// ---- consumers with nothing to do ----

namespace {

// A consumer leaves a list (its store's locks held): the records it holds,
// from its cursor on, into `held`; false when it had left already.
bool leave_list(frame_list_t* list, unsigned& away, FrameConsumer c, std::vector<frame_desc_t*>& held) {
  std::atomic<frame_desc_t*>* cursor = cursor_of(list, c);
  if (cursor == nullptr || (away & c)) return false;
  // The held records must be collected before the cursor is cleared, since it alone tells where
  // they begin. The caller drops them afterwards, so unlinking cannot disturb this walk.
  records_from(*cursor, held);
  cursor->store(nullptr, std::memory_order_release);
  away |= c;
  return true;
}

}  // namespace

// Call it between walks. Records visited but not yet passed by the cursor are dropped here, and
// the consumer's own batch would drop them a second time.
void frame_list_leave(FrameConsumer c) {
  VideoStore& v = V();
  std::lock_guard<std::mutex> pl(v.pool_lock);
  std::lock_guard<std::mutex> ll(v.list_lock);
  std::vector<frame_desc_t*> held;
  if (!leave_list(&v.list, v.away, c, held)) return;
  for (frame_desc_t* r : held) frame_del(r);
}

void frame_list_come_back(FrameConsumer c) {
  VideoStore& v = V();
  // frame_add reads the mask under the pool lock, then appends under both; holding both here keeps
  // one frame from seeing two different masks.
  std::lock_guard<std::mutex> pl(v.pool_lock);
  std::lock_guard<std::mutex> ll(v.list_lock);
  v.away &= ~unsigned(c);
}

void audio_frame_leave(FrameConsumer c) {
  AudioStore& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  std::vector<frame_desc_t*> held;
  if (!leave_list(&a.list, a.away, c, held)) return;
  for (frame_desc_t* r : held) audio_frame_del(a, r);
}

void audio_frame_come_back(FrameConsumer c) {
  AudioStore& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  // The cursor stays null until the next append sets it, so older records are not visited.
  a.away &= ~unsigned(c);
}

// ---- consumers that are not running ----

namespace {

struct Drain {
  std::thread thread;
  UniqueFd wake_rd, wake_wr;
  // The consumers the thread walks for; changed under pass_lock, which a
  // pass holds while it walks.
  std::mutex pass_lock;
  std::atomic<unsigned> consumers{0};
};

Drain& D() {
  static Drain* d = new Drain;
  return *d;
}

// One consumer's walk: from its cursor to the end of the list, then one
// advance and one batch drop.
void drain_walk(int (*cursor)(frame_desc_t**), int (*advance)(frame_desc_t*),
                int (*del)(frame_desc_t* const*, int), std::vector<frame_desc_t*>& seen) {
  // Follows the same order as a running consumer: read, collect, advance, drop.
  frame_desc_t* p = nullptr;
  if (cursor(&p) != 0 || p == nullptr) return;
  seen.clear();
  for (;;) {
    seen.push_back(p);
    frame_desc_t* n = p->next.load(std::memory_order_acquire);
    // Caps one walk at 5000 records. The advance leaves the cursor on the one after the last
    // visited, so the next pass goes on from there.
    if (n == nullptr || seen.size() >= size_t(kAudioFrames)) break;
    p = n;
  }
  advance(seen.back());
  del(seen.data(), int(seen.size()));
}

}  // namespace

void frame_drain_pass(unsigned consumers) {
  // Kept between passes to reuse its memory; each walk that finds records clears it first.
  static thread_local std::vector<frame_desc_t*> seen;
  if (consumers & FRAME_CONSUMER_NET) {
    drain_walk(frame_list_net_cursor, frame_list_net_advance, frame_del_batch, seen);
    drain_walk(audio_frame_net_cursor, audio_frame_net_advance, audio_frame_del_batch, seen);
  }
  if (consumers & FRAME_CONSUMER_RTSP) {
    drain_walk(frame_list_rtsp_cursor, frame_list_rtsp_advance, frame_del_batch, seen);
    drain_walk(audio_frame_rtsp_cursor, audio_frame_rtsp_advance, audio_frame_del_batch, seen);
  }
}

int frame_drain_start(unsigned consumers) {
  Drain& d = D();
  if (d.thread.joinable()) return 0;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  d.wake_rd.reset(p[0]);
  d.wake_wr.reset(p[1]);
  // Overwrites the mask, so a hand-over made before the start has no effect.
  d.consumers = consumers;
  const int fd = d.wake_rd.get();
  d.thread = std::thread([fd, &d] {
    set_thread_name("frame_drain");
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(d.pass_lock);
        frame_drain_pass(d.consumers.load());
      }
      pollfd pf{fd, POLLIN, 0};
      // poll counts in milliseconds, and the minimum of 1 keeps a very short span from turning the
      // loop into a busy one.
      const int64_t host_ms = std::max<int64_t>(1, clk::host_span_us(100000) / 1000);
      // A timeout or an error leads to the next pass; only a readable pipe ends the thread.
      if (::poll(&pf, 1, int(host_ms)) > 0) return;
    }
  });
  return 0;
}

void frame_drain_stop() {
  Drain& d = D();
  if (!d.thread.joinable()) return;
  char b = 1;
  (void)!::write(d.wake_wr.get(), &b, 1);
  d.thread.join();
  d.wake_rd.reset();
  d.wake_wr.reset();
}

void frame_drain_hand_over(FrameConsumer c) {
  Drain& d = D();
  std::lock_guard<std::mutex> lk(d.pass_lock);
  d.consumers.fetch_and(~unsigned(c));
}

void frame_drain_take_back(FrameConsumer c) {
  Drain& d = D();
  std::lock_guard<std::mutex> lk(d.pass_lock);
  // The next pass goes on from the cursor as it stands, so the consumer must have finished its
  // advance and its drops.
  d.consumers.fetch_or(unsigned(c));
}

// ---- state ----

frame_store_stats frame_store_video_stats() {
  VideoStore& v = V();
  std::lock_guard<std::mutex> pl(v.pool_lock);
  frame_store_stats s;
  if (!v.pool) return s;
  // frame_add holds the pool lock from taking a record to listing it, so both figures describe the
  // same moment.
  for (int i = 0; i < kVideoFrames; ++i) s.in_use += v.pool[i].in_use ? 1 : 0;
  std::lock_guard<std::mutex> ll(v.list_lock);
  s.list_count = v.list.count;
  return s;
}

frame_store_stats frame_store_audio_stats() {
  AudioStore& a = A();
  std::lock_guard<std::mutex> lk(a.lock);
  frame_store_stats s;
  if (!a.pool) return s;
  // Also counts reserved records that are not listed yet, so this figure can exceed the list
  // count.
  for (int i = 0; i < kAudioFrames; ++i) s.in_use += a.pool[i].in_use ? 1 : 0;
  s.list_count = a.list.count;
  return s;
}

// ---- ring-index queues ----

uint32_t queue_count(const index_queue_t* q) { return q->count; }

// The caller fills the entry at this index first and then commits it with queue_push. The queue
// has no lock, so its users must take turns.
int queue_write_index(const index_queue_t* q) { return q->count < q->capacity ? int(q->write_index) : -1; }

int queue_push(index_queue_t* q) {
  // A full queue refuses the entry: advancing would overwrite the oldest
  // entry while it is still counted.
  if (q->count >= q->capacity) {
    con_printf("video prerecord queue full\n");
    return -1;
  }
  // With a capacity of 4, index 3 is followed by 0. A capacity of 0 never gets here, as the queue
  // then counts as full.
  q->write_index = q->write_index + 1 >= q->capacity ? 0 : q->write_index + 1;
  ++q->count;
  return 0;
}

int queue_read_index(const index_queue_t* q) { return q->count != 0 ? int(q->read_index) : -1; }

// Copy or finish with the entry first; once popped, its place may be written again.
int queue_pop(index_queue_t* q) {
  if (q->count == 0) return -1;
  q->read_index = q->read_index + 1 >= q->capacity ? 0 : q->read_index + 1;
  --q->count;
  return 0;
}

}  // namespace kiv::media
