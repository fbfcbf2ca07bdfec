// The network data module's look-up thread: requests in, results out, the
// in-playback marks given back in order. See rec_lookup.h.
#include "net/rec_lookup.h"

#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <sys/eventfd.h>
#include <thread>
#include <utility>

#include "base/console.h"
#include "base/thread_name.h"
#include "protocol/avcodec_cmd.h"

namespace kiv::net::avc {

using namespace kiv::proto;

namespace {

struct Job {
  bool release = false;  // an in-playback mark given back
  int disk = 0;
  uint32_t slot_id = 0;
  LookupRequest req;
};

struct Lookup {
  std::mutex m;
  std::condition_variable cv;
  std::deque<Job> jobs;
  std::vector<LookupResult> results;
  bool running = false;
  bool stop = false;
  uint64_t next_ticket = 0;
  std::thread thread;
  UniqueFd event;
  // Copies of the services the thread uses; the mark stays after the stop,
  // so that a hold let go later still gives its mark back.
  std::function<uint32_t(uint8_t, uint32_t, NetRecording*)> find;
  std::function<std::unique_ptr<NetPbFile>(const std::string&)> open_pb;
  std::function<int(int, uint32_t, bool)> mark;
};

// Never destroyed: the program ends without running the module's stop.
Lookup& L() {
  static Lookup* l = new Lookup;
  return *l;
}

void mark_given_back(int disk, uint32_t slot_id) {
  if (L().mark) L().mark(disk, slot_id, false);
}

LookupResult serve(const LookupRequest& q) {
  Lookup& l = L();
  LookupResult r;
  r.req = q;
  const bool download = q.kind == LookupKind::download;
  NetRecording& rec = r.rec;
  if (download) {
    // While the wait for its close goes on, a file being closed is not
    // measured: its size is taken once it is closed, or at the wait's end.
    rec.only_closing = !q.last;
  } else {
    rec.measure = false;  // playback reads the samples, whatever the file's size
  }
  uint32_t status = l.find ? l.find(q.disk_byte, q.slot_id, &rec) : uint32_t(AVCODEC_ERROR_DISK);
  if (status == 0 && download && rec.closing && !q.last) return r;
  // Held before its file is opened: a recording the deletion run took
  // meanwhile is not found valid, one held first is passed over by it.
  if (status == 0 && l.mark) {
    if (l.mark(rec.disk, q.slot_id, true) == 0) r.hold = RecordingHold(rec.disk, q.slot_id);
    else status = AVCODEC_ERROR_DISK;
  }
  if (status == 0 && download) {
    // Read-only: a download never changes a recording.
    r.file.reset(::open(rec.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!r.file) status = AVCODEC_ERROR_FILE;
  }
  if (status == 0 && !download) {
    if (l.open_pb) r.pb_file = l.open_pb(rec.path);
    if (!r.pb_file) status = AVCODEC_ERROR_FILE;
  }
  if (status != 0) {
    r.hold.reset();
    r.file.reset();
    r.pb_file.reset();
  }
  r.status = status;
  return r;
}

void deliver(LookupResult r) {
  Lookup& l = L();
  {
    std::lock_guard<std::mutex> lk(l.m);
    l.results.push_back(std::move(r));
  }
  (void)!::eventfd_write(l.event.get(), 1);
}

void lookup_thread() {
  Lookup& l = L();
  set_thread_name("net_rec_lookup");
  for (;;) {
    Job j;
    {
      std::unique_lock<std::mutex> lk(l.m);
      l.cv.wait(lk, [&l] { return l.stop || !l.jobs.empty(); });
      if (l.jobs.empty()) return;  // stopped, and everything posted served
      j = std::move(l.jobs.front());
      l.jobs.pop_front();
    }
    if (j.release) mark_given_back(j.disk, j.slot_id);
    else deliver(serve(j.req));
  }
}

// A mark given back: after whatever was posted before it.
void release(int disk, uint32_t slot_id) {
  Lookup& l = L();
  {
    std::lock_guard<std::mutex> lk(l.m);
    if (l.running) {
      Job j;
      j.release = true;
      j.disk = disk;
      j.slot_id = slot_id;
      l.jobs.push_back(std::move(j));
      l.cv.notify_one();
      return;
    }
  }
  mark_given_back(disk, slot_id);
}

}  // namespace

RecordingHold::RecordingHold(RecordingHold&& o) noexcept
    : disk_(o.disk_), slot_id_(o.slot_id_), held_(std::exchange(o.held_, false)) {}

RecordingHold& RecordingHold::operator=(RecordingHold&& o) noexcept {
  if (this != &o) {
    reset();
    disk_ = o.disk_;
    slot_id_ = o.slot_id_;
    held_ = std::exchange(o.held_, false);
  }
  return *this;
}

void RecordingHold::reset() {
  if (!std::exchange(held_, false)) return;
  release(disk_, slot_id_);
}

int lookup_start(const AvcodecServices& services) {
  Lookup& l = L();
  lookup_stop();
  {
    std::lock_guard<std::mutex> lk(l.m);
    l.find = services.find_recording;
    l.open_pb = services.open_recording;
    l.mark = services.mark_playing;
    l.stop = false;
    if (!l.event) l.event.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  }
  try {
    l.thread = std::thread(lookup_thread);
  } catch (...) {
    con_printf("nettrans: the look-up thread cannot start: look-ups are made on the module's thread\n");
    return -1;
  }
  std::lock_guard<std::mutex> lk(l.m);
  l.running = true;
  return 0;
}

void lookup_stop() {
  Lookup& l = L();
  {
    std::lock_guard<std::mutex> lk(l.m);
    l.stop = true;
  }
  l.cv.notify_all();
  if (l.thread.joinable()) l.thread.join();
  std::vector<LookupResult> left;
  {
    std::lock_guard<std::mutex> lk(l.m);
    l.running = false;
    left.swap(l.results);
  }
  // Results nobody took give their marks back here, the thread gone.
  left.clear();
}

uint64_t lookup_post(LookupRequest req) {
  Lookup& l = L();
  {
    std::lock_guard<std::mutex> lk(l.m);
    req.ticket = ++l.next_ticket;
    if (l.running) {
      Job j;
      j.req = req;
      l.jobs.push_back(std::move(j));
      l.cv.notify_one();
      return req.ticket;
    }
  }
  deliver(serve(req));
  return req.ticket;
}

std::vector<LookupResult> lookup_take() {
  Lookup& l = L();
  std::vector<LookupResult> out;
  if (l.event) {
    eventfd_t v;
    (void)!::eventfd_read(l.event.get(), &v);
  }
  std::lock_guard<std::mutex> lk(l.m);
  out.swap(l.results);
  return out;
}

int lookup_fd() { return L().event ? L().event.get() : -1; }

}  // namespace kiv::net::avc
