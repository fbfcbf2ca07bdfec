#include "ui/ui_messages.h"

#include <atomic>

#include "mobile/locale.h"
#include "mobile/sync.h"
#include "mobile/ui/afx.h"
#include "util/code_page.h"

namespace kiv::viewer {

std::u16string ResString(mobile::UINT id) { return mobile::LoadStringText(mobile::AfxGetResourceHandle(), id); }

std::u16string ResString(mobile::UINT id, std::u16string_view arg) {
  std::u16string text = ResString(id);
  const size_t at = text.find(u"%s");
  if (at == std::u16string::npos) return text + u" " + std::u16string(arg);
  return text.replace(at, 2, arg);
}

void RunWhilePumping(const std::function<void()>& work) {
  if (!mobile::OnUiThread()) {
    work();
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  mobile::HANDLE t = mobile::CreateThread([&work, done] {
    work();
    done->store(true);
    mobile::PostUiCall([] {});  // wakes the loop below
    return mobile::DWORD(0);
  });
  if (t == nullptr) {
    work();
    return;
  }
  // Served to the end, also once the program's quit has come: `work` may
  // wait for a thread that still calls into the user interface.
  mobile::ServeUntil([&] { return done->load(); });
  mobile::WaitForSingleObject(t, mobile::INFINITE);
  mobile::CloseHandle(t);
}

std::string NarrowText(std::u16string_view text) { return FromUtf16(GetACP(), text); }

}  // namespace kiv::viewer
