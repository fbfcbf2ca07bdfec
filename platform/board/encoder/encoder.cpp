/*
 * Models the encoder chip: worker threads make the frames, put them in one shared-memory area per
 * channel, and clients take and return them as records. Requests arrive through ioctl, which
 * creates channels and stages changes, and through apply, which makes those take effect. Producer
 * threads pick the streams whose picture is due and replay a loop the builder thread encoded
 * beforehand or, for live scenes and pictures with overlays, draw and encode on the spot. One
 * mutex guards the shared state; drawing and encoding run without it on copies, so their results
 * are checked against the present state before delivery.
 */
#include "board/encoder/encoder.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/console.h"
#include "base/thread_name.h"
#include "base/unique_fd.h"
#include "board/control.h"
#include "board/display.h"
#include "board/encoder/codec.h"
#include "board/encoder/dvr_enc.h"
#include "protocol/bytes.h"

namespace kiv::board {

using namespace dvr;
using enc::EncParams;
using enc::Picture;
using enc::SceneState;
using enc::SceneTime;
using proto::get_le32;
using proto::put_le32;

namespace {

constexpr int kSlots = 64;                         // bitstream buffers per stream
// Every buffer has this fixed capacity, so a slot's address is plain arithmetic on its index.
// deliver() drops a frame that is larger.
constexpr size_t kDataCapacity = size_t(1) << 20;  // bytes of one encoded frame at most
// Room for the macroblock records of the largest picture, rounded up to whole 4096-byte pages: 45
// x 36 = 1620 macroblocks of 64 bytes make 103680 bytes, which round up to 26 pages or 106496
// bytes.
constexpr size_t kMbCapacity = (size_t((kMaxWidth / 16) * (kMaxHeight / 16)) * kMbInfoSize + 4095) / 4096 * 4096;
constexpr size_t kSlotSize = kDataCapacity + kMbCapacity;
// One stream's 64 buffers of 1155072 bytes take 73924608 bytes. Both streams have a region of this
// size, even when the sub stream is never created, so that the offsets are constants.
constexpr size_t kStreamRegion = size_t(kSlots) * kSlotSize;
constexpr size_t kSnapCapacity = size_t(1) << 20;
constexpr size_t kSubOffset = kStreamRegion;
constexpr size_t kSnapOffset = 2 * kStreamRegion;
constexpr size_t kAreaSize = kSnapOffset + kSnapCapacity;
// The query requests and the bitstream records carry offsets and lengths as 32-bit words. The area
// is 148897792 bytes now; raising kSlots or kDataCapacity must keep it below 4 GiB.
static_assert(kAreaSize < (size_t(1) << 32), "offsets travel as u32");
static_assert(kMbCapacity % 4096 == 0);

// Follows the indices of the main (0) and sub (1) streams in BS_STREAM, so ENC_RELEASE can tell a
// snapshot record from a stream's.
constexpr int kSnapshotStream = 2;
constexpr int64_t kLoopSeconds = 2;  // a replayed loop lasts at least this long

// A buffer goes Free, Ready (filled and queued), Taken (its record is with the client) and back to
// Free on release. A Ready buffer also goes straight to Free when its stream loses its watcher.
// The producer writes only into Free stream buffers, so a client's frame stays unchanged until it
// is returned.
enum class SlotState { Free, Ready, Taken };

struct Slot {
  SlotState st = SlotState::Free;
  // Raised each time the buffer is filled and copied into the record, so a release with a record
  // from an earlier use of the same buffer is told apart and refused.
  uint32_t gen = 0;
  // What the bitstream record of the frame in the buffer says.
  uint32_t length = 0;
  bool key = false;
  bool new_format = false;
  // Wall-clock microseconds of the capture instant; fill_record() splits them into seconds and
  // microseconds.
  int64_t wall_us = 0;
  uint32_t frame_no = 0;
};

// A stream's pictures encoded once and replayed.
struct Loop {
  EncParams params;
  // The camera's generation when the loop was asked for. step() compares it, with the parameters,
  // to the present one before it replays the loop.
  uint32_t scene_gen = 0;
  struct Frame {
    std::vector<uint8_t> data;
    bool key = false;
    // Two words per macroblock in raster order, so its length is twice the number of macroblocks.
    std::vector<uint32_t> mb;
  };
  std::vector<Frame> frames;
};

struct Stream {
  bool created = false;
  // Set by UPDATE_START and turned into `running` by the next apply that covers the stream; until
  // then nothing is encoded.
  bool start_pending = false;
  bool running = false;
  // `cur` is what the stream is encoded with. `staged` waits for apply, and a second UPDATE_PARAMS
  // before the apply replaces the first.
  EncParams cur, staged;
  bool staged_valid = false;
  Slot slots[kSlots];
  // Indices of the Ready buffers, oldest first. The order must be kept here because deliver()
  // takes the lowest free index, so the index says nothing about age.
  std::deque<int> ready;
  // Monotonic instant of the next picture. It is both the time the producer waits for and the
  // capture time that picture is stamped with.
  int64_t next_due_us = 0;
  uint32_t frame_no = 0;
  bool force_key = false;
  // Stays set until a frame is really delivered, so a dropped first frame does not lose the mark
  // of the new picture size.
  bool new_format = false;
  // Counts the times the stream's last watcher left: a frame whose encoding
  // began before one of them is for nobody.
  uint32_t unwatched = 0;
  // Const and shared: the builder makes a whole new loop and swaps the pointer under the lock, so
  // a loop in use is never altered.
  std::shared_ptr<const Loop> loop;
  size_t loop_pos = 0;
  // True while a request is in `jobs` or being built, which keeps the stream from asking again at
  // every due picture.
  bool build_queued = false;
  EncStreamStats stats;
  // Live encoding: touched by the channel's producer thread only.
  bool was_live = false;
  // Kept between pictures because later frames are predicted from earlier ones. It is opened again
  // when the parameters change and dropped when the stream goes back to its loop.
  std::unique_ptr<enc::H264Encoder> live;
  enc::SceneRenderer renderer;
  // Two pictures drawn in turn over themselves: pics[cur_pic] is drawn next,
  // the other one is the picture before it.
  Picture pics[2];
  enc::Drawn drawn[2];
  int cur_pic = 0;
  SceneTime prev_at;
  bool have_prev = false;
  std::vector<uint8_t> live_data;
  std::vector<uint32_t> live_mb;
  std::vector<enc::Rect> changes;
  enc::OverlayStamp overlay;
  // The record overlay given to the stream (under the lock).
  std::shared_ptr<const enc::OverlayBitmap> rec_osd;
};

// What the chip draws over a stream's picture, and the picture its overlay
// device's glyph pixels belong to.
struct Overlays {
  // Held by shared pointers so that a producer can go on drawing them without the lock after the
  // stream's overlay has been replaced or switched off.
  std::shared_ptr<const enc::OverlayText> text;
  std::shared_ptr<const enc::OverlayBitmap> bitmap;
  int ref_w = 0, ref_h = 0;
  bool any() const { return text || bitmap; }
};

// There is a single snapshot buffer. A Ready image nobody took may be overwritten by a newer one,
// but a Taken one blocks new images until it is released.
struct Snapshot {
  bool requested = false;
  SlotState st = SlotState::Free;
  uint32_t gen = 0;
  uint32_t length = 0;
  int64_t wall_us = 0;
};

// Shared by the descriptor table, the channel table, build jobs and a producer's work list, so a
// thread at work keeps it alive after close(). The mapping goes away with the last holder, and
// `closed` tells such a thread to deliver nothing more.
struct Chan {
  int fd = -1;
  int ch = -1;  // physical channel once created
  bool pal = true;
  bool closed = false;
  Stream s[kStreams];
  Snapshot snap;
  UniqueFd memfd;
  uint8_t* area = nullptr;  // the model's own view of the bitstream area
  short interest = kEvMain | kEvSub | kEvSnapshot;
  // Mirrors whether the eventfd's counter is non-zero, so update_signal() writes or reads it only
  // on a change.
  bool signalled = false;
  ~Chan() {
    if (area) ::munmap(area, kAreaSize);
  }
};

// Copies of all the builder needs, taken under the lock, so that it can encode without holding it.
// The shared pointer keeps the channel, and with it the stream that will receive the loop, in
// existence.
struct BuildJob {
  std::shared_ptr<Chan> chan;
  int stream;
  EncParams params;
  int camera;
  SceneState scene;
  enc::PictureAdjust picture;
  uint32_t scene_gen;
};

bool env_all_live() {
  const char* v = std::getenv("KIV_ENC_LIVE");
  return v && std::strcmp(v, "1") == 0;
}


// Stream parameters from the words of a parameter block or an update block.
struct ParamWords {
  // Word positions of the same parameters in the two record layouts, which lets parse_params()
  // read either. The tables below are filled in the order of the fields, with bit_rate last.
  int width, height, fps, key, init_q, max_q, min_q, rc;
  int bit_rate;
};
constexpr ParamWords kBlockWords{PB_WIDTH, PB_HEIGHT, PB_FRAME_RATE,   PB_KEY_INTERVAL, PB_INIT_Q,
                                 PB_MAX_Q, PB_MIN_Q,  PB_RATE_CONTROL, PB_BIT_RATE};
constexpr ParamWords kUpdateWords{UB_WIDTH, UB_HEIGHT, UB_FRAME_RATE,   UB_KEY_INTERVAL, UB_INIT_Q,
                                  UB_MAX_Q, UB_MIN_Q,  UB_RATE_CONTROL, UB_BIT_RATE};

// Only a bad picture size is refused; the other values are brought into range. Words may be
// tagged: 0x16890160 is read as 352.
bool parse_params(const uint8_t* rec, const ParamWords& w, bool pal, EncParams& p) {
  auto word = [&](int i) { return untag(get_le32(rec + 4 * i)); };
  int width = int(word(w.width)), height = int(word(w.height));
  // The size must be even and lie between 16 x 16 and the largest picture. A word above the range
  // of int turns negative in the conversion and fails the lower bound.
  if (width < 16 || height < 16 || width > kMaxWidth || height > kMaxHeight || (width & 1) || (height & 1))
    return false;
  p.width = width;
  p.height = height;
  p.fps = std::clamp(int(word(w.fps)), 1, pal ? 25 : 30);
  p.key_interval = std::clamp(int(word(w.key)), 1, 1000);
  // The limit of 51 is applied while the words are still unsigned, so a huge word becomes 51 and
  // not a negative number.
  int q[3] = {int(std::min(word(w.init_q), 51u)), int(std::min(word(w.max_q), 51u)), int(std::min(word(w.min_q), 51u))};
  // The two limits are put in order if they come reversed: max 20 and min 30 give the range 20 to
  // 30, and an initial quantiser of 40 then becomes 30.
  p.min_q = std::min(q[2], q[1]);
  p.max_q = std::max(q[2], q[1]);
  p.init_q = std::clamp(q[0], p.min_q, p.max_q);
  p.bit_rate = word(w.bit_rate);
  p.max_rate = 0;
  // The handle is read as it stands, without untag(), since it is not a numeric parameter. With no
  // handle, or one that cannot be read, the stream has no rate cap.
  uint32_t h = get_le32(rec + 4 * w.rc);
  uint8_t rc[kRateControlSize];
  if (h != 0 && dev_user_read(h, rc, sizeof rc)) p.max_rate = get_le32(rc + 4 * RC_MAX_RATE);
  return true;
}

}  // namespace

struct EncoderModel::Impl {
  // Guards everything in here and in the channels except a stream's live fields, which belong to
  // the one producer thread that serves the channel.
  std::mutex lock;
  std::condition_variable wake;        // producer
  std::condition_variable build_wake;  // loop builder
  std::map<int, std::shared_ptr<Chan>> by_fd;
  std::shared_ptr<Chan> by_ch[kChannels];
  // Per camera (chip input): what it sees, how the chip adjusts it, and a
  // generation that changes with either. Capture slot p shows camera
  // slot_camera[p].
  SceneState scenes[kChannels];
  enc::PictureAdjust pictures[kChannels];
  uint32_t scene_gen[kChannels] = {};
  int slot_camera[kChannels] = {0, 1, 2, 3, 4, 5, 6, 7};
  std::function<void(int)> scene_observer;
  std::shared_ptr<const std::function<void(int, int)>> encode_hook;
  // Read from the environment once, when the model is made; with it set, no stream uses loops.
  bool all_live = env_all_live();
  std::deque<BuildJob> jobs;
  bool running = false;
  bool stopping = false;
  std::vector<std::thread> producers;
  std::thread builder;
  enc::OverlayWatch osd_watch;

  // ---- under `lock` ----
  short pending(const Chan& c) const {
    // The events for which something is ready, whether or not the client polls for them; callers
    // mask the result with the interest or with the poll's events.
    short ev = 0;
    if (!c.s[0].ready.empty()) ev |= kEvMain;
    if (!c.s[1].ready.empty()) ev |= kEvSub;
    if (c.snap.st == SlotState::Ready) ev |= kEvSnapshot;
    return ev;
  }

  // Makes the eventfd readable exactly while a frame the client asked for is waiting. It must be
  // called after each change to the ready queues, the snapshot state or the interest, or a poll
  // would sleep past a frame or wake for nothing.
  void update_signal(Chan& c) {
    bool want = (pending(c) & c.interest) != 0;
    if (want && !c.signalled) {
      eventfd_write(c.fd, 1);
      c.signalled = true;
    } else if (!want && c.signalled) {
      eventfd_t v;
      eventfd_read(c.fd, &v);
      c.signalled = false;
    }
  }

  bool live_scene(int cam) const { return all_live || scenes[cam].live; }

  // A stream is encoded only while its descriptor's last poll asked for its
  // frames (every stream until the first poll).
  static bool watched(const Chan& c, int k) { return (c.interest & (k == 0 ? kEvMain : kEvSub)) != 0; }

  // The poll's events as the descriptor's interest. A stream nobody waits
  // for any more lets go of the frames it has waiting (nobody would take
  // them while they are current); one waited for again starts now, with a
  // key frame. The caller updates the descriptor's signal afterwards.
  void set_interest(Chan& c, short events) {
    const short was = c.interest;
    c.interest = short(events & (kEvMain | kEvSub | kEvSnapshot));
    // A client polls with the same events over and over; without a change there must be no new key
    // frame and no shift of the schedule.
    if (c.interest == was) return;
    const int64_t now = clk::monotonic_us();
    for (int k = 0; k < kStreams; ++k) {
      Stream& st = c.s[k];
      const short ev = k == 0 ? kEvMain : kEvSub;
      if ((was & ev) && !(c.interest & ev)) {
        // Only Ready buffers are freed here. Those the client has taken stay Taken until their
        // release.
        for (int slot : st.ready) st.slots[slot].st = SlotState::Free;
        st.ready.clear();
        // A producer that is encoding without the lock compares this count afterwards, and so
        // notices a departure even if the watcher is back by then.
        ++st.unwatched;
      } else if (!(was & ev) && (c.interest & ev)) {
        st.force_key = true;
        // The old due time may lie far in the past, since an unwatched stream's schedule stands
        // still.
        st.next_due_us = now;
        wake.notify_all();
      }
    }
  }

  // Called with the lock held, so the new threads wait at their first lock until the request that
  // started them has finished.
  void ensure_threads() {
    if (running) return;
    running = true;
    stopping = false;
    // Live channels are drawn and encoded by a few threads, each serving
    // the channels n with n % workers == its index.
    const int workers = std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4);
    for (int w = 0; w < workers; ++w) {
      producers.emplace_back([this, w, workers] {
        set_thread_name("board_enc_pics");
        produce_loop(w, workers);
      });
    }
    builder = std::thread([this] {
      set_thread_name("board_enc_h264");
      build_loop();
    });
    osd_watch.start();
  }

  // The overlays of a channel's stream as they stand (under `lock`).
  Overlays overlays(const Chan& c, int k) const {
    Overlays o;
    o.text = osd_watch.get(c.ch);
    o.bitmap = c.s[k].rec_osd;
    // The main stream's size is the reference for the sub stream and the snapshot as well.
    o.ref_w = c.s[0].cur.width;
    o.ref_h = c.s[0].cur.height;
    return o;
  }

  void stop_threads() {
    {
      std::lock_guard<std::mutex> lk(lock);
      if (!running) return;
      // Set under the lock so that no thread can test it and then miss the notification. The lock
      // is released before the joins because the threads need it to leave their loops.
      stopping = true;
    }
    wake.notify_all();
    build_wake.notify_all();
    for (std::thread& t : producers)
      if (t.joinable()) t.join();
    producers.clear();
    if (builder.joinable()) builder.join();
    osd_watch.stop();
    std::lock_guard<std::mutex> lk(lock);
    running = false;
    // The requests are thrown away, so their flags must go too; otherwise these streams would
    // never ask for a loop again after the threads are started anew.
    for (const BuildJob& j : jobs) j.chan->s[j.stream].build_queued = false;
    jobs.clear();
  }

  // Puts one encoded frame into a free buffer of the stream and announces it.
  // The frame is stamped with the wall-clock time of its capture instant
  // (`capture_us`, monotonic), as the capture hardware stamps it, not with
  // the moment it was handed over, which lags on a busy machine.
  void deliver(Chan& c, int k, const std::vector<uint8_t>& data, bool key, const std::vector<uint32_t>& mb,
               int64_t capture_us) {
    Stream& st = c.s[k];
    if (data.size() > kDataCapacity || mb.size() / 2 * kMbInfoSize > kMbCapacity) {
      ++st.stats.dropped;
      // The frames after a lost one would be predicted from a picture the client never got, so the
      // next one has to be a key frame.
      st.force_key = true;
      return;
    }
    // Takes the first free buffer; a scan of 64 entries is enough since buffers may come back in
    // any order.
    int slot = -1;
    for (int i = 0; i < kSlots; ++i) {
      if (st.slots[i].st == SlotState::Free) {
        slot = i;
        break;
      }
    }
    if (slot < 0) {
      // Every buffer holds a frame not yet taken or not yet returned: the
      // new frame is lost and the stream goes on with a key frame. A frame
      // already waiting is never thrown away for it, since the frames
      // waiting behind it are predicted from it.
      ++st.stats.dropped;
      st.force_key = true;
      return;
    }
    Slot& s = st.slots[slot];
    s.st = SlotState::Ready;
    ++s.gen;
    s.length = uint32_t(data.size());
    s.key = key;
    s.new_format = std::exchange(st.new_format, false);
    // The frame's age on the monotonic clock is taken off the present wall-clock time: a picture
    // captured 30 ms ago is stamped 30 ms before now. A capture instant still ahead counts as age
    // 0.
    s.wall_us = clk::realtime_us() - std::max<int64_t>(0, clk::monotonic_us() - capture_us);
    // The model's view covers the whole area, so the sub stream's region offset is added here,
    // while the record holds only the offset inside the region.
    uint8_t* base = c.area + (k == 0 ? 0 : kSubOffset) + size_t(slot) * kSlotSize;
    std::memcpy(base, data.data(), data.size());
    uint8_t* mbp = base + kDataCapacity;
    for (size_t i = 0; i < mb.size() / 2; ++i) {
      // Only these two words of each 64-byte record are written; the rest keeps what the mapping
      // held.
      put_le32(mbp + i * kMbInfoSize + kMbInfoWordsOffset, mb[2 * i]);
      put_le32(mbp + i * kMbInfoSize + kMbInfoWordsOffset + 4, mb[2 * i + 1]);
    }
    // Numbers delivered frames only; a dropped one leaves no gap.
    s.frame_no = st.frame_no++;
    st.ready.push_back(slot);
    ++st.stats.frames;
    if (key) ++st.stats.key_frames;
    st.stats.bytes += data.size();
    update_signal(c);
  }

  static void fill_record(const Chan& c, int k, int slot, uint8_t* rec) {
    const Slot& m = c.s[k].slots[slot];
    std::memset(rec, 0, kBitstreamRecordSize);
    put_le32(rec + 4 * BS_SEC, uint32_t(m.wall_us / 1000000));
    put_le32(rec + 4 * BS_USEC, uint32_t(m.wall_us % 1000000));
    // Relative to the stream's own region: slot 2 gives 2310144 for either stream, and the client
    // adds the sub stream's offset from ENC_QUERY_SUB_OFFSET.
    put_le32(rec + 4 * BS_OFFSET, uint32_t(size_t(slot) * kSlotSize));
    put_le32(rec + 4 * BS_LENGTH, m.length);
    put_le32(rec + 4 * BS_KEY, m.key ? 1 : 0);
    put_le32(rec + 4 * BS_MB_OFFSET, uint32_t(size_t(slot) * kSlotSize + kDataCapacity));
    put_le32(rec + 4 * BS_STREAM, uint32_t(k));
    put_le32(rec + 4 * BS_SLOT, uint32_t(slot));
    put_le32(rec + 4 * BS_GENERATION, m.gen);
    put_le32(rec + 4 * BS_CHANNEL, uint32_t(c.ch));
    put_le32(rec + 4 * BS_FRAME_NO, m.frame_no);
    put_le32(rec + 4 * BS_NEW_FORMAT, m.new_format ? 1 : 0);
  }

  // ---- producer thread ----
  void produce_loop(int worker, int workers) {
    // The lock is held throughout, except while waiting and while step() or snapshot() draws and
    // encodes.
    std::unique_lock<std::mutex> lk(lock);
    std::vector<std::pair<std::shared_ptr<Chan>, int>> due;
    std::vector<std::shared_ptr<Chan>> snaps;
    while (!stopping) {
      int64_t now = clk::monotonic_us();
      // With nothing to do, the thread looks no further than a second ahead; changes that bring
      // work sooner notify `wake`.
      int64_t earliest = now + 1000000;
      due.clear();
      snaps.clear();
      for (auto& [fd, c] : by_fd) {
        if (c->ch < 0 || c->ch % workers != worker) continue;
        for (int k = 0; k < kStreams; ++k) {
          Stream& st = c->s[k];
          if (!st.running || !watched(*c, k)) continue;
          if (st.next_due_us <= now)
            due.emplace_back(c, k);
          else
            earliest = std::min(earliest, st.next_due_us);
        }
        if (c->snap.requested && c->snap.st != SlotState::Taken) snaps.push_back(c);
      }
      if (due.empty() && snaps.empty()) {
        int64_t host_us = clk::host_span_us(earliest - now);
        // The floor of 200 microseconds keeps the thread from spinning when the next picture is
        // almost due.
        wake.wait_for(lk, std::chrono::microseconds(std::max<int64_t>(host_us, 200)));
        continue;
      }
      for (auto& [c, k] : due) {
        if (stopping) break;
        step(lk, c, k, now);
      }
      for (auto& c : snaps) {
        if (stopping) break;
        snapshot(lk, c);
      }
    }
  }

  void step(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Chan>& cp, int k, int64_t now) {
    Chan& c = *cp;
    Stream& st = c.s[k];
    // Tested again because an earlier step of the same pass may have released the lock, and the
    // channel may have been closed or left since.
    if (c.closed || !st.running || !watched(c, k)) return;
    // In whole microseconds: 40000 at 25 frames per second, 33333 at 30.
    const int64_t period = 1000000 / st.cur.fps;
    const int64_t capture_us = st.next_due_us;  // the picture shows the scene at its own instant
    // Counted on from the schedule and not from `now`, so small delays do not add up.
    st.next_due_us += period;
    // A stream due at 5.00 s but served at 7.00 s continues at 7.04 s and does not try to make up
    // for the two seconds; a lag of up to a second is caught up picture by picture.
    if (st.next_due_us < now - 1000000) st.next_due_us = now + period;  // fell far behind: start again
    const int cam = slot_camera[c.ch];
    const Overlays osd = overlays(c, k);
    // Overlays can change at any moment and are not part of a loop, so a stream that carries them
    // is encoded live even when its scene is not.
    if (!live_scene(cam) && !osd.any()) {
      if (st.was_live) {
        st.was_live = false;
        // The encoder's state is worthless once the stream replays a loop; the loop starts at
        // frame 0, which build() makes sure is a key frame.
        st.live.reset();
        st.have_prev = false;
        st.loop_pos = 0;
      }
      if (!st.loop || st.loop->params != st.cur || st.loop->scene_gen != scene_gen[cam]) {
        if (st.build_queued) {
          // A request still waiting for a loop that no longer fits (new
          // parameters, another scene or camera) is withdrawn: the one that
          // fits is asked for anew, and the newest request is served first.
          auto it = std::find_if(jobs.begin(), jobs.end(),
                                 [&](const BuildJob& j) { return j.chan == cp && j.stream == k; });
          // If the builder has already taken the request, it is no longer in the queue; the flag
          // then stays set until that build ends.
          if (it != jobs.end() && (it->params != st.cur || it->camera != cam || it->scene_gen != scene_gen[cam])) {
            jobs.erase(it);
            st.build_queued = false;
          }
        }
        if (!st.build_queued) {
          st.build_queued = true;
          jobs.push_back({cp, k, st.cur, cam, scenes[cam], pictures[cam], scene_gen[cam]});
          build_wake.notify_one();
        }
        // Without a fitting loop this instant passes with no frame. force_key is left set for the
        // first frame that can be sent.
        return;
      }
      const size_t n = st.loop->frames.size();
      if (st.force_key) {
        st.force_key = false;
        const size_t gop = size_t(st.cur.key_interval);
        // Key frames lie at multiples of the key interval, so the replay jumps to the next one:
        // with an interval of 20 and 60 frames, position 25 goes to 40, and 45 goes to 60, which
        // wraps to 0. A position already on a key frame stays.
        if (st.loop_pos % gop != 0) st.loop_pos = (st.loop_pos / gop + 1) * gop % n;
      }
      std::shared_ptr<const Loop> loop = st.loop;
      const Loop::Frame& f = loop->frames[st.loop_pos];
      st.loop_pos = (st.loop_pos + 1) % n;
      deliver(c, k, f.data, f.key, f.mb, capture_us);
      return;
    }
    // Live: draw and encode this picture.
    bool force = st.force_key || !st.was_live;
    // Cleared before the lock is released, so a request that arrives during the encoding is kept
    // for the next picture.
    st.force_key = false;
    st.was_live = true;
    EncParams params = st.cur;
    SceneState scene = scenes[cam];
    enc::PictureAdjust picture = pictures[cam];
    bool pal = c.pal;
    uint32_t frame_no = st.frame_no;
    const uint32_t unwatched = st.unwatched;
    const std::shared_ptr<const std::function<void(int, int)>> hook = encode_hook;
    lk.unlock();
    bool key = false;
    bool ok = encode_live(st, cam, pal, params, scene, picture, osd, capture_us, frame_no, force, st.live_data,
                          st.live_mb, key);
    // Called without the lock, so the hook may use the model's methods, which take it.
    if (hook) (*hook)(c.ch, k);
    lk.lock();
    // The state may have moved on while the lock was free; a frame encoded with old parameters
    // must not follow the announcement of new ones.
    if (!ok || c.closed || !st.running || st.cur != params || st.unwatched != unwatched) {
      // Not delivered. A frame finished after the stream's last watcher left
      // (even when somebody watches it again by now) is thrown away: the
      // stream starts again with a key frame of its own time, never with a
      // frame predicted from pictures nobody took.
      st.force_key = true;
      return;
    }
    deliver(c, k, st.live_data, key, st.live_mb, capture_us);
  }

  // Producer thread, without the lock: only the stream's live fields are touched.
  static bool encode_live(Stream& st, int cam, bool pal, const EncParams& params, const SceneState& scene,
                          const enc::PictureAdjust& picture, const Overlays& osd, int64_t capture_us, uint32_t frame_no,
                          bool force, std::vector<uint8_t>& data, std::vector<uint32_t>& mb, bool& key) {
    // New parameters need a new encoder. Its first picture is a key frame, and there is no picture
    // before it to compare with, since the old one may have another size.
    if (!st.live || st.live->params() != params) {
      st.live = std::make_unique<enc::H264Encoder>();
      st.have_prev = false;
      force = true;
      if (st.live->open(params) != 0) {
        st.live.reset();
        return false;
      }
    }
    Picture& pic = st.pics[st.cur_pic];
    enc::Drawn& drawn = st.drawn[st.cur_pic];
    if (pic.w != params.width || pic.h != params.height) {
      pic.resize(params.width, params.height);
      // The record of what the picture holds is emptied with the resize, as the old contents are
      // gone.
      drawn = enc::Drawn{};
    }
    SceneTime at;
    at.t_us = capture_us;
    // Ticker position from absolute time: at width 352 it moves 352 / 176 = 2 pixels a frame, so
    // 50 a second at 25 frames per second and 150 after 3 s. Narrower pictures than 176 move 1
    // pixel a frame.
    at.ticker_px = double(at.t_us) * double(std::max(1, params.width / 176)) * params.fps / 1e6;
    at.clock = enc::clock_text(clk::realtime_us());
    st.renderer.draw(scene, cam, pal, picture, at, pic, &drawn);
    // The overlays go over the camera's picture before it is encoded; their
    // blocks are made again only when what they show changed.
    st.overlay.update(osd.text, osd.bitmap, pic.w, pic.h, osd.ref_w, osd.ref_h);
    st.overlay.draw(pic, &drawn);
    // On failure the two pictures are not exchanged, so the previous one stays the last that was
    // encoded.
    if (st.live->encode(pic, force, data, key) != 0) return false;
    const int before = 1 - st.cur_pic;
    const Picture* prev = st.have_prev ? &st.pics[before] : nullptr;
    const std::vector<enc::Rect>* changed = enc::drawn_changes(st.drawn[before], drawn, st.changes);
    enc::make_mb_info(scene, pal, prev, st.prev_at, pic, at, key, frame_no, mb, changed);
    // The picture just encoded becomes the previous one, and the next is drawn over the older of
    // the two.
    st.cur_pic = before;
    st.prev_at = at;
    st.have_prev = true;
    return true;
  }

  void snapshot(std::unique_lock<std::mutex>& lk, const std::shared_ptr<Chan>& cp) {
    Chan& c = *cp;
    if (c.closed || !c.snap.requested || c.snap.st == SlotState::Taken) return;
    // Cleared before drawing, so a request that arrives meanwhile leads to another snapshot.
    c.snap.requested = false;
    const int cam = slot_camera[c.ch];
    SceneState scene = scenes[cam];
    enc::PictureAdjust picture = pictures[cam];
    bool pal = c.pal;
    Picture pic;
    // Always in the main stream's size and with the main stream's overlays.
    pic.resize(c.s[0].cur.width, c.s[0].cur.height);
    const Overlays osd = overlays(c, 0);
    lk.unlock();
    SceneTime at;
    at.t_us = clk::monotonic_us();
    at.clock = enc::clock_text(clk::realtime_us());
    // A renderer of its own draws the whole picture, which leaves the stream's live fields
    // untouched.
    enc::SceneRenderer().draw(scene, cam, pal, picture, at, pic);
    enc::OverlayStamp stamp;
    stamp.update(osd.text, osd.bitmap, pic.w, pic.h, osd.ref_w, osd.ref_h);
    stamp.draw(pic);
    std::vector<uint8_t> jpeg;
    int rc = enc::encode_jpeg(pic, jpeg);
    lk.lock();
    // The older image may have been taken while this one was made. The client is then reading the
    // only buffer, so the new image is discarded.
    if (c.closed || rc != 0 || jpeg.size() > kSnapCapacity || c.snap.st == SlotState::Taken) return;
    std::memcpy(c.area + kSnapOffset, jpeg.data(), jpeg.size());
    c.snap.length = uint32_t(jpeg.size());
    c.snap.st = SlotState::Ready;
    ++c.snap.gen;
    c.snap.wall_us = clk::realtime_us();
    update_signal(c);
  }

  // ---- loop builder thread ----
  void build_loop() {
    std::unique_lock<std::mutex> lk(lock);
    while (!stopping) {
      if (jobs.empty()) {
        // May wake without cause; the loop tests `stopping` and the queue again under the lock.
        build_wake.wait(lk);
        continue;
      }
      // The newest request first: it is for a stream just given new
      // parameters or a new scene, which someone is waiting for, while the
      // loops asked for when the channels started can come after it.
      BuildJob job = std::move(jobs.back());
      jobs.pop_back();
      bool pal = job.chan->pal;
      Stream& st = job.chan->s[job.stream];
      // Whether the job still fits the stream. It is asked before the encoding, to save useless
      // work, and again after it, because the lock was free in between.
      auto current = [&] {
        return !job.chan->closed && st.cur == job.params && scene_gen[job.camera] == job.scene_gen;
      };
      std::shared_ptr<Loop> loop;
      bool ok = current();
      if (ok) {
        lk.unlock();
        loop = std::make_shared<Loop>();
        ok = build(*loop, job, pal);
        lk.lock();
      }
      // A newer request for the stream may have been queued meanwhile.
      st.build_queued = std::any_of(jobs.begin(), jobs.end(), [&](const BuildJob& j) {
        return j.chan == job.chan && j.stream == job.stream;
      });
      if (ok && current()) {
        st.loop = std::move(loop);
        st.loop_pos = 0;
        ++st.stats.loops_built;
      }
      wake.notify_all();
    }
  }

  static bool build(Loop& loop, const BuildJob& job, bool pal) {
    const EncParams& p = job.params;
    const int gop = p.key_interval;
    // Whole key intervals that cover at least kLoopSeconds: 25 frames per second with an interval
    // of 20 need 50 frames, so 3 intervals and a loop of 60. An interval of 1000 gives a single
    // one of 1000 frames.
    const int gops = std::max<int>(1, int((kLoopSeconds * p.fps + gop - 1) / gop));
    const int n = gop * gops;
    loop.params = p;
    loop.scene_gen = job.scene_gen;
    enc::H264Encoder encoder;
    if (encoder.open(p) != 0) return false;
    const int speed = std::max(1, p.width / 176);  // strip pixels per frame
    // The ticker must pass a whole number of periods within the loop, so that the step from the
    // last frame to the first looks like the others. Its speed is therefore rounded a little, and
    // at least one period is run.
    const int cycles = std::max(1, int(std::lround(double(n) * speed / enc::kTickerPeriodPx)));
    const int64_t wall0 = clk::realtime_us();
    auto at_frame = [&](int i) {
      SceneTime at;
      at.t_us = int64_t(i) * 1000000 / p.fps;
      at.ticker_px = double(i) * cycles * enc::kTickerPeriodPx / n;
      at.clock = enc::clock_text(wall0 + at.t_us);
      return at;
    };
    Picture prev, cur;
    enc::Drawn prev_drawn, cur_drawn;
    std::vector<enc::Rect> changes;
    prev.resize(p.width, p.height);
    cur.resize(p.width, p.height);
    // Frame 0 is compared with the loop's last frame, because that is what precedes it each time
    // the replay wraps.
    SceneTime prev_at = at_frame(n - 1);
    enc::SceneRenderer renderer;
    renderer.draw(job.scene, job.camera, pal, job.picture, prev_at, prev, &prev_drawn);
    loop.frames.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      SceneTime at = at_frame(i);
      renderer.draw(job.scene, job.camera, pal, job.picture, at, cur, &cur_drawn);
      Loop::Frame& f = loop.frames[size_t(i)];
      // Key frames are forced at the start of every interval; the jump in step() relies on these
      // positions.
      if (encoder.encode(cur, i % gop == 0, f.data, f.key) != 0) return false;
      enc::make_mb_info(job.scene, pal, &prev, prev_at, cur, at, f.key, uint32_t(i), f.mb,
                        enc::drawn_changes(prev_drawn, cur_drawn, changes));
      // The picture just encoded becomes the previous one without a copy, together with the record
      // of what was drawn in it.
      std::swap(prev, cur);
      std::swap(prev_drawn, cur_drawn);
      prev_at = at;
    }
    // A loop that does not begin with a key frame cannot be joined at its start, so it counts as
    // failed.
    return loop.frames[0].key;
  }
};

EncoderModel::EncoderModel() : impl_(std::make_unique<Impl>()) { enc::codec_quiet(); }

// The threads use Impl through a bare pointer and must be joined before it is destroyed.
EncoderModel::~EncoderModel() { stop(); }

void EncoderModel::stop() { impl_->stop_threads(); }

// The descriptor is a non-blocking eventfd, which a client can poll. It stands for no channel
// until ENC_CREATE gives it one.
int EncoderModel::open(int) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return -1;
  auto c = std::make_shared<Chan>();
  c->fd = fd;
  std::lock_guard<std::mutex> lk(impl_->lock);
  impl_->by_fd[fd] = c;
  return fd;
}

// Forgets the descriptor and frees its channel number for a new ENC_CREATE; the descriptor itself
// is not closed here. Marking the channel closed stops a thread that still holds it from
// signalling an fd number that may soon belong to something else.
void EncoderModel::close(int fd) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  auto it = impl_->by_fd.find(fd);
  if (it == impl_->by_fd.end()) return;
  it->second->closed = true;
  if (it->second->ch >= 0 && impl_->by_ch[it->second->ch] == it->second) impl_->by_ch[it->second->ch].reset();
  impl_->by_fd.erase(it);
}

ssize_t EncoderModel::read(int, void*, size_t) {
  errno = EINVAL;
  return -1;
}

ssize_t EncoderModel::write(int, const void*, size_t) {
  errno = EINVAL;
  return -1;
}

int EncoderModel::ioctl(int fd, unsigned long req, void* arg, size_t size) {
  Impl& m = *impl_;
  auto* rec = static_cast<uint8_t*>(arg);
  auto fail = [](int e) {
    errno = e;
    return -1;
  };
  // The record size is checked before any word is read. An unknown request gives ENOTTY, a missing
  // record or wrong size EINVAL, an unknown descriptor EBADF, and a descriptor without a channel
  // ENODEV.
  size_t want;
  switch (req) {
    case ENC_CREATE: want = kCreateRecordSize; break;
    case ENC_CREATE_SUB: want = kParamBlockSize; break;
    case ENC_UPDATE: want = kUpdateBlockSize; break;
    case ENC_GET_MAIN:
    case ENC_GET_SUB:
    case ENC_GET_SNAPSHOT:
    case ENC_RELEASE: want = kBitstreamRecordSize; break;
    case ENC_QUERY_LENGTH:
    case ENC_QUERY_SUB_OFFSET:
    case ENC_QUERY_SNAP_OFFSET:
    case ENC_FORCE_KEY:
    case ENC_REC_OSD_OFF: want = 4; break;
    case ENC_REC_OSD: want = kRecOsdRecordSize; break;
    default: return fail(ENOTTY);
  }
  if (rec == nullptr || size != want) return fail(EINVAL);

  std::unique_lock<std::mutex> lk(m.lock);
  auto it = m.by_fd.find(fd);
  if (it == m.by_fd.end()) return fail(EBADF);
  Chan& c = *it->second;
  auto word = [&](int i) { return get_le32(rec + 4 * i); };

  if (req == ENC_CREATE) {
    uint32_t ch = word(CR_CHANNEL);
    // A descriptor can be given a channel once only, and a channel belongs to one descriptor at a
    // time.
    if (c.ch >= 0 || ch >= uint32_t(kChannels)) return fail(EINVAL);
    if (m.by_ch[ch]) return fail(EBUSY);
    bool pal = untag(word(CR_VIDEO_SYSTEM)) == 1;
    EncParams p;
    if (!parse_params(rec + 4 * CR_BLOCK, kBlockWords, pal, p)) return fail(EINVAL);
    int mfd = ::memfd_create("dvr_enc", MFD_CLOEXEC);
    if (mfd < 0) return -1;
    // Owned from here on, so the early returns below close it. The channel is changed only after
    // every step has succeeded, so a failed create can be tried again on the same descriptor.
    UniqueFd memfd(mfd);
    if (::ftruncate(mfd, off_t(kAreaSize)) != 0) return -1;
    void* area = ::mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0);
    if (area == MAP_FAILED) return -1;
    c.memfd = std::move(memfd);
    c.area = static_cast<uint8_t*>(area);
    c.ch = int(ch);
    c.pal = pal;
    c.s[0] = Stream{};
    c.s[0].created = true;
    c.s[0].cur = p;
    m.by_ch[ch] = it->second;
    m.ensure_threads();
    return 0;
  }
  if (c.ch < 0) return fail(ENODEV);  // every other request needs a created channel

  switch (req) {
    case ENC_QUERY_LENGTH: put_le32(rec, uint32_t(kAreaSize)); return 0;
    case ENC_QUERY_SUB_OFFSET: put_le32(rec, uint32_t(kSubOffset)); return 0;
    case ENC_QUERY_SNAP_OFFSET: put_le32(rec, uint32_t(kSnapOffset)); return 0;
    case ENC_CREATE_SUB: {
      EncParams p;
      if (c.s[1].created || !parse_params(rec, kBlockWords, c.pal, p)) return fail(EINVAL);
      // No producer can be using this stream: it has not been created yet, so it is not running.
      c.s[1] = Stream{};
      c.s[1].created = true;
      c.s[1].cur = p;
      return 0;
    }
    case ENC_UPDATE: {
      uint32_t cmd = word(UB_COMMAND), k = word(UB_STREAM);
      // Handled before the stream number is checked, because a snapshot belongs to the channel.
      if (cmd == UPDATE_SNAPSHOT) {
        c.snap.requested = true;
        m.wake.notify_all();
        return 0;
      }
      if (k >= uint32_t(kStreams) || !c.s[k].created) return fail(EINVAL);
      Stream& st = c.s[k];
      if (cmd == UPDATE_START) {
        // A start for a stream that already runs is accepted and changes nothing.
        if (!st.running) st.start_pending = true;
        return 0;
      }
      if (cmd == UPDATE_PARAMS) {
        EncParams p;
        if (!parse_params(rec, kUpdateWords, c.pal, p)) return fail(EINVAL);
        st.staged = p;
        st.staged_valid = true;
        return 0;
      }
      return fail(EINVAL);
    }
    case ENC_FORCE_KEY: {
      uint32_t k = word(0);
      if (k >= uint32_t(kStreams) || !c.s[k].created) return fail(EINVAL);
      // The flag takes effect with the next due picture; the producer is not woken early for it.
      c.s[k].force_key = true;
      return 0;
    }
    case ENC_REC_OSD: {
      const uint32_t k = word(RO_STREAM), w = word(RO_WIDTH), h = word(RO_HEIGHT);
      // The product is formed in 64 bits, since 65536 x 65536 would be 0 in 32 bits. As neither
      // side is zero, the limit on the product also bounds each side and makes the conversions to
      // int below exact.
      if (k >= uint32_t(kStreams) || !c.s[k].created || w == 0 || h == 0 || uint64_t(w) * h > kRecOsdBitmapMax)
        return fail(EINVAL);
      // A new bitmap object each time, never a change to the old one, which a producer may be
      // drawing without the lock.
      auto b = std::make_shared<enc::OverlayBitmap>();
      b->x = word(RO_X);
      b->y = word(RO_Y);
      b->w = int(w);
      b->h = int(h);
      b->pixels.assign(rec + kRecOsdBitmapOffset, rec + kRecOsdBitmapOffset + size_t(w) * h);
      c.s[k].rec_osd = std::move(b);
      m.wake.notify_all();
      return 0;
    }
    case ENC_REC_OSD_OFF: {
      const uint32_t k = word(0);
      if (k >= uint32_t(kStreams) || !c.s[k].created) return fail(EINVAL);
      c.s[k].rec_osd.reset();
      return 0;
    }
    case ENC_GET_MAIN:
    case ENC_GET_SUB: {
      int k = req == ENC_GET_MAIN ? 0 : 1;
      Stream& st = c.s[k];
      if (st.ready.empty()) return fail(EAGAIN);
      int slot = st.ready.front();
      st.ready.pop_front();
      st.slots[slot].st = SlotState::Taken;
      ++st.stats.taken;
      m.fill_record(c, k, slot, rec);
      // The signal must drop if this was the last waiting frame the client polls for.
      m.update_signal(c);
      return 0;
    }
    case ENC_GET_SNAPSHOT: {
      if (c.snap.st != SlotState::Ready) return fail(EAGAIN);
      c.snap.st = SlotState::Taken;
      // The offset stays 0, because the image starts at the beginning of the snapshot buffer.
      std::memset(rec, 0, kBitstreamRecordSize);
      int64_t wall = c.snap.wall_us;
      put_le32(rec + 4 * BS_SEC, uint32_t(wall / 1000000));
      put_le32(rec + 4 * BS_USEC, uint32_t(wall % 1000000));
      put_le32(rec + 4 * BS_LENGTH, c.snap.length);
      put_le32(rec + 4 * BS_KEY, 1);
      put_le32(rec + 4 * BS_STREAM, kSnapshotStream);
      put_le32(rec + 4 * BS_GENERATION, c.snap.gen);
      put_le32(rec + 4 * BS_CHANNEL, uint32_t(c.ch));
      m.update_signal(c);
      return 0;
    }
    case ENC_RELEASE: {
      uint32_t k = word(BS_STREAM), slot = word(BS_SLOT), gen = word(BS_GENERATION);
      // Guards against a record taken from another channel being returned on this one.
      if (word(BS_CHANNEL) != uint32_t(c.ch)) return fail(EINVAL);
      if (k == uint32_t(kSnapshotStream)) {
        if (c.snap.st != SlotState::Taken || c.snap.gen != gen) return fail(EINVAL);
        c.snap.st = SlotState::Free;
        m.wake.notify_all();  // a snapshot asked for meanwhile can be made now
        return 0;
      }
      if (k >= uint32_t(kStreams) || slot >= uint32_t(kSlots)) return fail(EINVAL);
      Stream& st = c.s[k];
      Slot& s = st.slots[slot];
      // A second release finds the buffer Free, and a record from an earlier use carries an older
      // generation, so neither can free a frame the client still holds.
      if (s.st != SlotState::Taken || s.gen != gen) {
        ++st.stats.bad_releases;
        return fail(EINVAL);
      }
      s.st = SlotState::Free;
      ++st.stats.returned;
      return 0;
    }
    default: return fail(ENOTTY);
  }
}

void* EncoderModel::mmap(int fd, size_t len, int prot, int flags, off_t off) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  auto it = impl_->by_fd.find(fd);
  if (it == impl_->by_fd.end() || it->second->ch < 0 || off < 0 || size_t(off) + len > kAreaSize || len == 0) {
    errno = EINVAL;
    return MAP_FAILED;
  }
  // A private mapping is turned into a shared one, or the client might not see frames written
  // later. The mapping keeps the memory alive by itself, even after the channel is closed.
  return ::mmap(nullptr, len, prot, (flags & ~MAP_PRIVATE) | MAP_SHARED, it->second->memfd.get(), off);
}

// More than a query: the events asked for decide which streams are encoded from now on. The
// interest is set before the signal is worked out, since the signal depends on it.
short EncoderModel::poll_events(int fd, short events) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  auto it = impl_->by_fd.find(fd);
  if (it == impl_->by_fd.end()) return 0;
  Chan& c = *it->second;
  impl_->set_interest(c, events);
  impl_->update_signal(c);
  return short(impl_->pending(c) & events);
}

// Returns the scenes and picture adjustments to their defaults. Channels, streams and the
// slot-to-camera table stay as they are, and the raised generations make existing loops outdated.
void EncoderModel::reset() {
  std::lock_guard<std::mutex> lk(impl_->lock);
  for (int ch = 0; ch < kChannels; ++ch) {
    impl_->scenes[ch] = SceneState{};
    impl_->pictures[ch] = enc::PictureAdjust{};
    ++impl_->scene_gen[ch];
  }
}

// The flags must be one of the three known values. Channels in the mask that have not been created
// are skipped without an error.
int EncoderModel::apply(uint32_t flags, uint32_t channel_mask) {
  bool streams[kStreams];
  switch (flags) {
    case APPLY_ALL_STREAMS: streams[0] = streams[1] = true; break;
    case APPLY_MAIN_STREAM:
      streams[0] = true;
      streams[1] = false;
      break;
    case APPLY_SUB_STREAM:
      streams[0] = false;
      streams[1] = true;
      break;
    default: errno = EINVAL; return -1;
  }
  Impl& m = *impl_;
  std::lock_guard<std::mutex> lk(m.lock);
  int64_t now = clk::monotonic_us();
  for (int ch = 0; ch < kChannels; ++ch) {
    if (!(channel_mask & (1u << ch)) || !m.by_ch[ch]) continue;
    Chan& c = *m.by_ch[ch];
    for (int k = 0; k < kStreams; ++k) {
      Stream& st = c.s[k];
      if (!streams[k] || !st.created) continue;
      // Staged parameters come before the start, so a stream started by the same apply uses them
      // from its first frame. Only another picture size marks a new format; any difference at all
      // forces a key frame.
      if (st.staged_valid) {
        if (st.staged.width != st.cur.width || st.staged.height != st.cur.height) st.new_format = true;
        if (st.staged != st.cur) st.force_key = true;
        st.cur = st.staged;
        st.staged_valid = false;
      }
      if (st.start_pending) {
        st.start_pending = false;
        st.running = true;
        st.next_due_us = now;
        st.force_key = true;
      }
    }
  }
  m.wake.notify_all();
  return 0;
}

enc::SceneState EncoderModel::scene(int channel) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return channel >= 0 && channel < kChannels ? impl_->scenes[channel] : SceneState{};
}

void EncoderModel::set_scene(int channel, const enc::SceneState& s) {
  if (channel < 0 || channel >= kChannels) return;
  // A copy is taken under the lock and called after its release, so the observer can use the model
  // without a deadlock.
  std::function<void(int)> observer;
  {
    std::lock_guard<std::mutex> lk(impl_->lock);
    impl_->scenes[channel] = s;
    ++impl_->scene_gen[channel];
    impl_->wake.notify_all();
    observer = impl_->scene_observer;
  }
  if (observer) observer(channel);
}

void EncoderModel::set_scene_observer(std::function<void(int camera)> fn) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  impl_->scene_observer = std::move(fn);
}

void EncoderModel::set_slot_cameras(const int camera_of_slot[kChannels]) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  for (int p = 0; p < kChannels; ++p) {
    const int cam = camera_of_slot[p];
    // A camera number out of range falls back to the slot's own: slot 2 given camera 9 shows
    // camera 2. Two slots may show the same camera.
    impl_->slot_camera[p] = cam >= 0 && cam < kChannels ? cam : p;
    ++impl_->scene_gen[p];
  }
  impl_->wake.notify_all();
}

int EncoderModel::slot_camera(int slot) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return slot >= 0 && slot < kChannels ? impl_->slot_camera[slot] : -1;
}

enc::PictureAdjust EncoderModel::picture(int camera) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return camera >= 0 && camera < kChannels ? impl_->pictures[camera] : enc::PictureAdjust{};
}

void EncoderModel::set_picture(int camera, const enc::PictureAdjust& a) {
  if (camera < 0 || camera >= kChannels) return;
  std::lock_guard<std::mutex> lk(impl_->lock);
  // Setting the same adjustment again must not raise the generation, which would make the camera's
  // loops be encoded anew.
  if (impl_->pictures[camera] == a) return;
  impl_->pictures[camera] = a;
  ++impl_->scene_gen[camera];
  impl_->wake.notify_all();
}

bool EncoderModel::video_present(int channel) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  // The index is a camera here, not a capture slot; slot_camera is not consulted.
  return channel >= 0 && channel < kChannels && !impl_->scenes[channel].cut;
}

EncStreamStats EncoderModel::stats(int channel, int stream) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  EncStreamStats s;
  if (channel < 0 || channel >= kChannels || stream < 0 || stream >= kStreams || !impl_->by_ch[channel]) return s;
  const Stream& st = impl_->by_ch[channel]->s[stream];
  s = st.stats;
  s.created = st.created;
  s.running = st.running;
  s.watched = Impl::watched(*impl_->by_ch[channel], stream);
  s.width = st.cur.width;
  s.height = st.cur.height;
  s.fps = st.cur.fps;
  s.key_interval = st.cur.key_interval;
  s.params = st.cur;
  s.rec_osd = st.rec_osd != nullptr;
  s.overlays = s.rec_osd || impl_->osd_watch.get(channel);
  s.outstanding = 0;
  // Counts the buffers the client holds; frames still waiting in the ready queue are not included.
  for (const Slot& sl : st.slots) s.outstanding += sl.st == SlotState::Taken ? 1 : 0;
  return s;
}

void EncoderModel::set_encode_hook(std::function<void(int channel, int stream)> hook) {
  std::lock_guard<std::mutex> lk(impl_->lock);
  // Kept behind a shared pointer to const, so a producer can finish calling the old hook while a
  // new one is put in place. An empty function removes it.
  impl_->encode_hook = hook ? std::make_shared<const std::function<void(int, int)>>(std::move(hook)) : nullptr;
}

void EncoderModel::set_overlay_read_hook(std::function<void(int device)> hook) {
  impl_->osd_watch.set_read_hook(std::move(hook));
}

// Processor time of the producer threads only, without the loop builder. A thread whose clock
// cannot be read adds nothing.
int64_t EncoderModel::live_cpu_us() {
  std::lock_guard<std::mutex> lk(impl_->lock);
  int64_t sum = 0;
  for (std::thread& t : impl_->producers) {
    clockid_t id;
    timespec ts;
    if (pthread_getcpuclockid(t.native_handle(), &id) == 0 && clock_gettime(id, &ts) == 0)
      sum += int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  }
  return sum;
}

int EncoderModel::live_threads() {
  std::lock_guard<std::mutex> lk(impl_->lock);
  return int(impl_->producers.size());
}

// ---- /dev/dvr_common ----

int DvrCommon::open(int) { return make_event_fd(); }

int DvrCommon::ioctl(int, unsigned long req, void* arg, size_t size) {
  if (req != DVR_COMMON_APPLY) {
    errno = ENOTTY;
    return -1;
  }
  if (arg == nullptr || size != kApplyRecordSize) {
    errno = EINVAL;
    return -1;
  }
  auto* r = static_cast<const uint8_t*>(arg);
  // The display's kinds go to the display drivers, the rest to the encoder.
  if (display_apply_kind(get_le32(r))) return display_apply(r);
  return enc_->apply(get_le32(r + 4 * AP_FLAGS), get_le32(r + 4 * AP_CHANNEL_MASK));
}

// ---- board control ----

void encoder_register_control(std::shared_ptr<EncoderModel> enc) {
  auto channel_arg = [](const CtlArgs& a, int& ch) {
    // Needs the command, the channel and one more word. A number with trailing characters, such as
    // "3x", is refused.
    if (a.size() < 3) return false;
    char* end = nullptr;
    long v = std::strtol(a[1].c_str(), &end, 10);
    if (!end || *end || v < 0 || v >= kChannels) return false;
    ch = int(v);
    return true;
  };
  ctl_register("scene",
               "<ch> normal|live|still|box [speed] [x y]|bright <delta> - what the channel's camera sees (a box at"
               " x y, its top-left corner in pixels of the 720-wide picture, goes to and fro there)",
               [enc, channel_arg](const CtlArgs& a) {
                 int ch;
                 if (!channel_arg(a, ch))
                   return ctl_error("usage: scene CH normal|live|still|box [SPEED] [X Y]|bright DELTA");
                 // The command edits a copy of the present scene and sets it only at the end, so
                 // an error return leaves the camera as it was.
                 SceneState s = enc->scene(ch);
                 const std::string& what = a[2];
                 if (what == "normal") {
                   // The cable and the camera's TV system belong to the "camera" command and
                   // survive a return to normal.
                   const bool cut = s.cut;
                   const int tv = s.tv;
                   s = SceneState{};
                   s.cut = cut;
                   s.tv = tv;
                   s.live = cut;
                 } else if (what == "live") {
                   s.live = true;
                 } else if (what == "still") {
                   s.ticker = false;
                   s.box = false;
                   s.live = true;
                 } else if (what == "box") {
                   s.ticker = false;
                   s.box = true;
                   s.box_t0_us = clk::monotonic_us();
                   // Without a speed word the box keeps the speed it had.
                   if (a.size() > 3) s.box_speed = std::clamp(std::atoi(a[3].c_str()), 1, 2000);
                   s.box_x = s.box_y = -1;
                   // Four words give a speed, six a speed and a place; other lengths beyond three
                   // are refused, so x cannot come without y.
                   if (a.size() == 6) {
                     // The place keeps the whole box and its way inside the picture.
                     const int max_x = enc::kSceneWidth - enc::kBoxSize - enc::kBoxPlacedTravel;
                     const int max_y = enc::scene_height(false) - enc::kBoxSize;  // fits PAL and NTSC
                     s.box_x = std::clamp(std::atoi(a[4].c_str()), 0, max_x);
                     s.box_y = std::clamp(std::atoi(a[5].c_str()), 0, max_y);
                   } else if (a.size() != 3 && a.size() != 4) {
                     return ctl_error("usage: scene CH box [SPEED] [X Y]");
                   }
                   s.live = true;
                 } else if (what == "bright" && a.size() > 3) {
                   s.brightness = std::clamp(std::atoi(a[3].c_str()), -100, 100);
                   s.live = true;
                 } else {
                   return ctl_error("unknown scene " + what);
                 }
                 enc->set_scene(ch, s);
                 return ctl_ok();
               });
  ctl_register("camera",
               "<ch> cut|on|pal|ntsc - cut or restore the channel's camera cable, or fit a PAL or NTSC camera",
               [enc, channel_arg](const CtlArgs& a) {
                 int ch;
                 if (!channel_arg(a, ch) || (a[2] != "cut" && a[2] != "on" && a[2] != "pal" && a[2] != "ntsc"))
                   return ctl_error("usage: camera CH cut|on|pal|ntsc");
                 SceneState s = enc->scene(ch);
                 if (a[2] == "pal" || a[2] == "ntsc") {
                   s.tv = a[2] == "pal" ? 0 : 1;
                 } else {
                   s.cut = a[2] == "cut";
                   // Live encoding is kept for whatever still sets the scene apart from the normal
                   // one: a cut cable, a box, a changed brightness or a stopped ticker.
                   s.live = s.cut || s.box || s.brightness != 0 || !s.ticker;
                 }
                 enc->set_scene(ch, s);
                 return ctl_ok();
               });
  ctl_register("encoder",
               "- frames, buffers and losses of every encoder stream (idle: started, but nobody waits for its frames,"
               " so none are encoded; osd: its pictures carry overlays)",
               [enc](const CtlArgs&) {
    std::string out;
    for (int ch = 0; ch < kChannels; ++ch) {
      for (int k = 0; k < kStreams; ++k) {
        EncStreamStats s = enc->stats(ch, k);
        if (!s.created) continue;
        char line[256];
        std::snprintf(line, sizeof line,
                      "\n  ch%d %s %dx%d@%d %s frames=%llu keys=%llu out=%d returned=%llu dropped=%llu bad=%llu%s%s",
                      ch, k == 0 ? "main" : "sub", s.width, s.height, s.fps,
                      !s.running ? "stopped" : s.watched ? "running" : "idle",
                      (unsigned long long)s.frames, (unsigned long long)s.key_frames, s.outstanding,
                      (unsigned long long)s.returned, (unsigned long long)s.dropped,
                      (unsigned long long)s.bad_releases, s.overlays ? " osd" : "", s.rec_osd ? " rec-osd" : "");
        out += line;
      }
    }
    // Each line begins with a newline, so the first one is taken off.
    return ctl_ok(out.empty() ? "no channel created" : out.substr(1));
  });
}

}  // namespace kiv::board
