// pocketview: the handheld viewer. Runs in the phone's root folder
// (KIV_ROOT), on the script front end (commands on standard input) or the
// SDL one (KIV_PHONE_FRONTEND=sdl): scripts/viewer sets it up.
#include "mobile/phone.h"
#include "mobile/sync.h"
#include "mobile/ui/frontend.h"
#include "ui/viewer_app.h"

namespace {

kiv::viewer::CViewerApp g_app;

}  // namespace

int main() {
  if (kiv::mobile::PhoneInit() != 0) return 1;
  return kiv::mobile::RunWithFrontEnd([] { return kiv::mobile::AfxWinMain(g_app); });
}
