#include "live/viewer_status.h"

#include <map>
#include <mutex>

#include "mobile/ui/window.h"

namespace kiv::viewer {

namespace {

// Pending copies by ticket. A ticket, not an address, travels in wParam, so
// a stale or foreign wParam can never be read as text.
constexpr size_t kMaxPending = 256;

struct Pending {
  std::mutex m;
  uintptr_t next = 1;
  std::map<uintptr_t, std::u16string> texts;
};

// Never destroyed: a user-interface thread may still take a text while the
// program's static objects go away.
Pending& P() {
  static Pending* p = new Pending;
  return *p;
}

}  // namespace

bool PostViewerStatus(mobile::HWND window, std::u16string_view text) {
  Pending& p = P();
  uintptr_t ticket;
  {
    std::lock_guard<std::mutex> lk(p.m);
    ticket = p.next++;
    if (p.next == 0) p.next = 1;
    p.texts.emplace(ticket, std::u16string(text));
    // A window that never takes its texts (closed, or hung) holds at most
    // the newest ones.
    while (p.texts.size() > kMaxPending) p.texts.erase(p.texts.begin());
  }
  if (mobile::PostMessage(window, WM_VIEWER_STATUS, mobile::WPARAM(ticket), 0)) return true;
  std::lock_guard<std::mutex> lk(p.m);
  p.texts.erase(ticket);
  return false;
}

std::u16string TakeViewerStatus(mobile::WPARAM wp) {
  Pending& p = P();
  std::lock_guard<std::mutex> lk(p.m);
  auto it = p.texts.find(uintptr_t(wp));
  if (it == p.texts.end()) return {};
  std::u16string text = std::move(it->second);
  p.texts.erase(it);
  return text;
}

size_t PendingViewerStatus() {
  std::lock_guard<std::mutex> lk(P().m);
  return P().texts.size();
}

void FreePendingViewerStatus() {
  std::lock_guard<std::mutex> lk(P().m);
  P().texts.clear();
}

}  // namespace kiv::viewer
