/*
 * Builds events and threads with handles on standard mutexes and condition variables. A handle
 * owns a shared_ptr to an Object, and a wait sleeps on that object's condition variable until the
 * event is set or the thread is done. Named events are found through a map of weak pointers, and
 * started threads stay in a process-wide table until a later CreateThread or JoinAllThreads joins
 * them. The map, the table and each object have a mutex of their own.
 */
#include "mobile/sync.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace kiv::mobile {

namespace {

// The common base lets one wait routine serve both kinds. The virtual destructor also makes it
// polymorphic, which the dynamic_casts on handles need.
struct Object {
  virtual ~Object() = default;
  std::mutex m;
  std::condition_variable cv;
};

struct Event : Object {
  bool manual = false;
  bool set = false;
  std::u16string name;
};

struct Thread : Object {
  bool done = false;
  DWORD exit_code = STILL_ACTIVE;
  DWORD id = 0;
};

// Named events by name, held weakly: the event goes with its last handle.
std::mutex g_names_lock;
std::map<std::u16string, std::weak_ptr<Event>>& Names() {
  static std::map<std::u16string, std::weak_ptr<Event>> names;
  return names;
}

// Every thread made here, so that it is joined before exit.
struct ThreadEntry {
  std::shared_ptr<Thread> state;
  std::thread thread;
};
struct ThreadTable {
  std::mutex m;
  std::list<ThreadEntry> threads;
};
ThreadTable& Threads() {
  static ThreadTable* t = new ThreadTable;  // kept past exit: threads are joined by then
  return *t;
}

std::atomic<DWORD> g_next_id{0x100};
// Zero means that no id has been given yet. Real ids start at 0x101, since the counter is raised
// before use.
thread_local DWORD t_id = 0;

// Host deadline of a span of system time.
std::chrono::steady_clock::time_point DeadlineAfter(DWORD ms) {
  return std::chrono::steady_clock::now() + std::chrono::microseconds(clk::host_span_us(int64_t(ms) * 1000));
}

}  // namespace

struct KernelHandle {
  std::shared_ptr<Object> obj;
};

HANDLE CreateEvent(BOOL manual_reset, BOOL initial_state, std::u16string_view name) {
  if (!name.empty()) {
    std::lock_guard<std::mutex> lk(g_names_lock);
    auto& names = Names();
    auto it = names.find(std::u16string(name));
    if (it != names.end()) {
      // An entry whose event has already gone fails to lock. The code then falls through and puts
      // the new event in its place.
      if (auto ev = it->second.lock()) return new KernelHandle{ev};
    }
    auto ev = std::make_shared<Event>();
    ev->manual = manual_reset != FALSE;
    ev->set = initial_state != FALSE;
    ev->name = std::u16string(name);
    names[ev->name] = ev;
    return new KernelHandle{ev};
  }
  auto ev = std::make_shared<Event>();
  ev->manual = manual_reset != FALSE;
  ev->set = initial_state != FALSE;
  return new KernelHandle{ev};
}

static Event* AsEvent(HANDLE h) { return h ? dynamic_cast<Event*>(h->obj.get()) : nullptr; }
static Thread* AsThread(HANDLE h) { return h ? dynamic_cast<Thread*>(h->obj.get()) : nullptr; }

BOOL SetEvent(HANDLE h) {
  Event* ev = AsEvent(h);
  if (ev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> lk(ev->m);
    ev->set = true;
  }
  // An automatic-reset event lets one waiter through for each set, so waking more would be of no
  // use. A manual one stays set for all of them.
  if (ev->manual)
    ev->cv.notify_all();
  else
    ev->cv.notify_one();
  return TRUE;
}

BOOL ResetEvent(HANDLE h) {
  Event* ev = AsEvent(h);
  if (ev == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lk(ev->m);
  ev->set = false;
  return TRUE;
}

HANDLE CreateThread(std::function<DWORD()> body, DWORD* thread_id) {
  auto th = std::make_shared<Thread>();
  th->id = ++g_next_id;
  if (thread_id != nullptr) *thread_id = th->id;
  ThreadTable& table = Threads();
  std::lock_guard<std::mutex> lk(table.m);
  // Join the threads that have ended meanwhile, so that a program that makes
  // a thread per connection does not collect them.
  for (auto it = table.threads.begin(); it != table.threads.end();) {
    bool done;
    {
      std::lock_guard<std::mutex> lk2(it->state->m);
      done = it->state->done;
    }
    // A thread cannot join itself. For the others, done is set at the very end of the body, so
    // this join waits only for the last few steps.
    if (done && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = table.threads.erase(it);
    } else {
      ++it;
    }
  }
  try {
    // The entry goes in before the thread starts, so a running thread is always in the table. If
    // the start throws, the empty entry is taken out again. The lambda holds its own reference to
    // the state, which therefore outlives a closed handle.
    table.threads.push_back(ThreadEntry{th, {}});
    table.threads.back().thread = std::thread([th, body = std::move(body)]() {
      t_id = th->id;
      DWORD code = body ? body() : 0;
      {
        std::lock_guard<std::mutex> lk2(th->m);
        th->done = true;
        th->exit_code = code;
      }
      th->cv.notify_all();
    });
  } catch (const std::system_error&) {
    table.threads.pop_back();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return new KernelHandle{th};
}

DWORD GetCurrentThreadId() {
  // Threads not started by CreateThread, such as the main one, get their id on first asking, from
  // the same counter.
  if (t_id == 0) t_id = ++g_next_id;
  return t_id;
}

BOOL GetExitCodeThread(HANDLE h, DWORD* code) {
  Thread* th = AsThread(h);
  if (th == nullptr || code == nullptr) return FALSE;
  std::lock_guard<std::mutex> lk(th->m);
  *code = th->exit_code;
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE h, DWORD timeout_ms) {
  if (h == nullptr || !h->obj) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  Object* o = h->obj.get();
  Event* ev = dynamic_cast<Event*>(o);
  Thread* th = dynamic_cast<Thread*>(o);
  std::unique_lock<std::mutex> lk(o->m);
  // An object here is an Event or a Thread, so th is not null whenever ev is.
  auto ready = [&] { return ev ? ev->set : th->done; };
  if (timeout_ms == INFINITE) {
    o->cv.wait(lk, ready);
  } else if (!o->cv.wait_until(lk, DeadlineAfter(timeout_ms), ready)) {
    return WAIT_TIMEOUT;
  }
  // The reset happens under the same lock as the test, so two waiters cannot both take one set.
  if (ev && !ev->manual) ev->set = false;
  return WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE h) {
  if (h == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<Object> obj = std::move(h->obj);
  delete h;
  if (auto* ev = dynamic_cast<Event*>(obj.get()); ev != nullptr && !ev->name.empty()) {
    std::lock_guard<std::mutex> lk(g_names_lock);
    // A count of 1 means that this was the last handle, as opening by name needs the lock held
    // here. If two closers each still see the other's reference, the expired entry stays until
    // CreateEvent replaces it.
    if (obj.use_count() == 1) Names().erase(ev->name);
  }
  return TRUE;
}

void JoinAllThreads() {
  ThreadTable& table = Threads();
  while (true) {
    std::list<ThreadEntry> batch;
    {
      std::lock_guard<std::mutex> lk(table.m);
      // The entries are moved out so that the lock is free during the joins: a thread being joined
      // may still call CreateThread. The outer loop collects such newcomers and ends when the
      // table is empty.
      batch.swap(table.threads);
    }
    if (batch.empty()) return;
    for (ThreadEntry& e : batch)
      if (std::thread& t = e.thread; t.joinable()) {
        if (t.get_id() == std::this_thread::get_id())
          t.detach();
        else
          t.join();
      }
  }
}

}  // namespace kiv::mobile
