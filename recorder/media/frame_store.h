// The frame stores: encoded video and audio handed from the two producers
// (the encoder thread, the audio capture thread) to the three consumers (the
// record writer, the live data distribution, the RTSP server) without
// copying the data.
//
// Each store is a fixed pool of frame records and one list of the records in
// the order they were added. Every consumer walks the list with a cursor of
// its own and drops one reference on every record its cursor passes; a
// record enters the list with one reference per consumer. A video record's
// data stays in the encoder driver's bitstream buffer, which goes back to the
// driver when the last reference is dropped, or earlier, by the stale release,
// when the frame is older than 1500 ms.
//
// A consumer's walk:
//   1. read its cursor; null means nothing new;
//   2. visit the record and follow `next` (stop at a null `next` or by its
//      own rule), collecting the visited records;
//   3. advance its cursor with the last visited record (the advance reads
//      `next` under the lock, so a record appended meanwhile is not skipped);
//   4. drop one reference on every visited record with one batch call.
//
// Video lock order: pool lock, then list lock, then a record's own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kiv::media {

constexpr int kVideoFrames = 3000;
constexpr int kAudioFrames = 5000;
// u32 descriptor of the channel's encoder device + the driver's 56-byte bitstream record.
constexpr size_t kDrvBufSize = 60;
// A video frame older than this goes back to the driver whatever its references.
constexpr uint32_t kStaleAgeMs = 1500;
constexpr int kFrameTimerPeriodMs = 200;
// Bit-rate lines per stream and channel at most once per this span of frame time.
constexpr uint32_t kBitRateReportMs = 15000;
// One audio data slot: 8-byte sample header + one 256-byte IMA ADPCM block.
constexpr size_t kAudioDataSlotSize = 264;
// References a frame enters a store with: one per list consumer.
constexpr uint16_t kListConsumers = 3;

enum : uint16_t {
  FRAME_TYPE_KEY = 1,
  FRAME_TYPE_OTHER = 2,
  FRAME_TYPE_AUDIO = 4,
};

struct frame_desc_t {
  // Written under the list lock, read by walking consumers without it.
  std::atomic<frame_desc_t*> next{nullptr};
  uint16_t frame_type = 0;
  uint16_t channel = 0;
  uint16_t frame_seq = 0;
  uint16_t ref_count = 0;  // video: under `lock`; audio: under the audio store lock
  uint16_t slot = 0;
  uint16_t slot_mark = 0;  // 0xFFFF while a video record is in use
  uint32_t timestamp_ms = 0;
  // Monotonic time the record was added (the live data's delay figures).
  int64_t added_us = 0;
  uint32_t length = 0;
  uint16_t encode_format = 0;
  uint16_t video_system = 0;
  uint8_t audio_flag = 0;
  uint8_t frame_rate = 0;
  uint32_t in_use = 0;
  uint8_t zero = 0;
  uint8_t stream = 0;
  const uint8_t* data = nullptr;
  uint8_t drv_buf[kDrvBufSize] = {};
  // Set by the stale release; consumers that find `stale` set drop the frame.
  std::atomic<uint32_t> stale{0};
  // Consumers reading the data right now (frame_pin); under `lock`. The
  // stale release passes over a pinned record.
  uint16_t pins = 0;
  std::atomic<uint32_t> drv_released{0};
  std::mutex lock;
};

struct frame_list_t {
  frame_desc_t* head = nullptr;
  frame_desc_t* tail = nullptr;
  std::atomic<frame_desc_t*> net_cursor{nullptr};
  std::atomic<frame_desc_t*> rec_cursor{nullptr};
  std::atomic<frame_desc_t*> rtsp_cursor{nullptr};
  uint32_t count = 0;
};

// ---- set-up (once, at program start) ----
// The video store: 3000 cleared records, the empty list and its locks. 0.
int frame_pool_init();
// The audio store: 5000 cleared records and the empty list. 0 or -1.
int audio_frame_pool_init();
// Clears a list's head, tail, cursors and count.
void frame_list_init(frame_list_t* list);
frame_list_t* audio_frame_list();
// The audio data area of 5000 slots of kAudioDataSlotSize bytes belongs to
// the audio capture thread, which hands it over when it starts; audio record
// n always points to data slot n.
void audio_frame_set_data_area(uint8_t* area);

// ---- video producer ----
// Takes a free record, fills it and appends it to the video list. `out`
// (may be null) receives the record; `drv_buf_len` is kDrvBufSize.
// 0, or -1 when all records are in use (or the record would be unusable:
// no reference, no data, channel above 7, stream above 1).
int frame_add(uint32_t length, const uint8_t* data, uint16_t frame_type, uint8_t stream, uint16_t channel,
              uint16_t encode_format, uint16_t video_system, uint16_t frame_seq, uint32_t timestamp_ms,
              uint16_t ref_count, uint8_t audio_flag, uint8_t frame_rate, frame_desc_t** out, const uint8_t* drv_buf,
              size_t drv_buf_len);

// ---- video consumers ----
int frame_list_net_cursor(frame_desc_t** p);
int frame_list_rec_cursor(frame_desc_t** p);
int frame_list_rtsp_cursor(frame_desc_t** p);
int frame_list_net_advance(frame_desc_t* rec);
int frame_list_rec_advance(frame_desc_t* rec);
int frame_list_rtsp_advance(frame_desc_t* rec);
// An extra reference for a frame queued for later use; the new count (0
// when the record holds no reference and so cannot take one).
int frame_ref_inc(frame_desc_t* rec);
// Drops one reference on each record, in order. 0.
int frame_del_batch(frame_desc_t* const* recs, int n);

// A consumer about to read a frame's data (to write it out, say) pins the
// record, so that the stale release cannot hand the buffer back to the driver,
// which would fill it with a new frame, while the data is being read. True
// when pinned; false when the buffer has already gone back (the frame is
// stale). Every pin is undone by one frame_unpin_batch, which the consumer
// calls before it drops its references.
bool frame_pin(frame_desc_t* rec);
void frame_unpin_batch(frame_desc_t* const* recs, int n);
inline void frame_unpin(frame_desc_t* rec) { frame_unpin_batch(&rec, 1); }

// ---- stale release ----
// Returns the buffers of frames older than kStaleAgeMs to the driver; a
// pinned frame's buffer goes at a later pass, once it is unpinned.
void frame_release();
// The frameTimer thread: frame_release() every 200 ms. 0 or -1.
int frame_timer_start();
// Ends the frameTimer thread (the program never does; tests do).
void frame_timer_stop();

// ---- audio producer ----
// Reserves the next free audio record: its slot, or -1.
int audio_frame_alloc();
// Fills reserved record `slot` from the template and appends it. 0, or -1
// when the slot is not reserved, no data area is set or the template holds
// no reference (the slot is then free again).
int audio_frame_add(int slot, const frame_desc_t* tmpl);

// ---- audio consumers ----
int audio_frame_net_cursor(frame_desc_t** p);
int audio_frame_rec_cursor(frame_desc_t** p);
int audio_frame_rtsp_cursor(frame_desc_t** p);
int audio_frame_net_advance(frame_desc_t* rec);
int audio_frame_rec_advance(frame_desc_t* rec);
int audio_frame_rtsp_advance(frame_desc_t* rec);
// Also used by the capture thread on its template before adding.
int audio_frame_ref_inc(frame_desc_t* rec);
int audio_frame_del_batch(frame_desc_t* const* recs, int n);

// ---- consumers that are not running ----
// Every frame enters a list with one reference per list consumer. Until the
// live data distribution and the RTSP server walk the stores themselves, a
// drain thread walks their cursors and drops their references (every
// 100 ms of system time), so that a frame leaves the store once the record
// writer has passed it.
enum FrameConsumer : unsigned {
  FRAME_CONSUMER_NET = 1,
  FRAME_CONSUMER_RTSP = 2,
};
// Starts the drain for the consumers of the mask. 0 or -1.
int frame_drain_start(unsigned consumers);
// One pass of the drain over both stores (the thread's step; tests).
void frame_drain_pass(unsigned consumers);
void frame_drain_stop();
// A consumer that starts walking its own cursors takes them over from the
// drain; one whose walk ends hands them back. Either call returns only when
// no drain pass is walking them, so a cursor is never walked twice.
void frame_drain_hand_over(FrameConsumer c);
void frame_drain_take_back(FrameConsumer c);

// ---- consumers with nothing to do ----
// A list consumer that has nothing to do (nobody to serve) leaves a store,
// and so never has to wake for it: the references it holds on the records
// from its cursor on are dropped, its cursor is cleared, and the records
// added while it is away enter with one reference fewer (a record that
// would then hold none is refused) and are not on its way. Once back, it
// walks the records added from then on. Leaving or coming back twice
// changes nothing.
void frame_list_leave(FrameConsumer c);
void frame_list_come_back(FrameConsumer c);
void audio_frame_leave(FrameConsumer c);
void audio_frame_come_back(FrameConsumer c);

// ---- new video frames ----
// A descriptor per list consumer that becomes readable when a video frame
// it wants has been added since the consumer last cleared it; several
// consumers each wait on their own. Created on first use; -1 when it cannot
// be made. A consumer clears it before walking its cursor, so a frame added
// during the walk wakes it again.
int frame_new_frame_fd(FrameConsumer c);
void frame_new_frame_clear(FrameConsumer c);
// The frames whose arrival wakes the consumer: bit (stream * 8 + channel);
// every frame until it says otherwise.
constexpr uint32_t kAllFrames = 0xFFFF;
void frame_new_frame_want(FrameConsumer c, uint32_t streams);
constexpr uint32_t frame_stream_bit(int stream, int channel) { return 1u << (stream * 8 + channel); }

// ---- state for tests and benchmarks ----
struct frame_store_stats {
  int in_use = 0;           // records taken
  uint32_t list_count = 0;  // records listed
};
frame_store_stats frame_store_video_stats();
frame_store_stats frame_store_audio_stats();

// ---- ring-index queues ----
// The header a consumer keeps beside its own array of entries.
struct index_queue_t {
  uint32_t read_index = 0;
  uint32_t write_index = 0;
  uint16_t capacity = 0;
  uint32_t count = 0;
};

uint32_t queue_count(const index_queue_t* q);
// `write_index` while the queue has room, else -1.
int queue_write_index(const index_queue_t* q);
// Commits the entry at `write_index`. 0; -1 (nothing changes) when full.
int queue_push(index_queue_t* q);
// `read_index` while the queue holds an entry, else -1.
int queue_read_index(const index_queue_t* q);
// Drops the oldest entry. 0; -1 when empty.
int queue_pop(index_queue_t* q);

}  // namespace kiv::media
