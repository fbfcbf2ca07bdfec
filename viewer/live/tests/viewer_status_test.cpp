// Status texts travel to the main window as posted copies.
#include <gtest/gtest.h>

#include "live/tests/live_fixture.h"
#include "live/viewer_status.h"
#include "mobile/ui/window.h"

namespace kiv::viewer {
namespace {

using test::Phone;

TEST(ViewerStatusTest, CopiesArriveInOrderAndATicketIsTakenOnce) {
  Phone& ph = Phone::Get();
  ph.ClearStatuses();
  std::u16string text = u"first";
  ASSERT_TRUE(PostViewerStatus(ph.main_window(), text));
  text = u"changed after posting";
  ASSERT_TRUE(PostViewerStatus(ph.main_window(), u"second"));
  ASSERT_TRUE(ph.WaitStatuses([](auto& s) { return s.size() == 2; }));
  EXPECT_EQ(ph.Statuses(), (std::vector<std::u16string>{u"first", u"second"}));
  EXPECT_EQ(PendingViewerStatus(), 0u);
  // A wParam that names no pending copy reads as no text.
  EXPECT_EQ(TakeViewerStatus(0), u"");
  EXPECT_EQ(TakeViewerStatus(mobile::WPARAM(&text)), u"");
}

TEST(ViewerStatusTest, AWindowThatNeverTakesItsTextsHoldsOnlyTheNewest) {
  Phone::Get();
  // A window made and never served: its messages stay queued behind this
  // test's own wait, and its copies are capped.
  mobile::HWND w = mobile::CreateWindowEx(0, u"STATIC", u"", 0, 0, 0, 10, 10, nullptr, 0);
  mobile::DestroyWindow(w);
  FreePendingViewerStatus();
  for (int i = 0; i < 1000; ++i) PostViewerStatus(w, u"lost");
  EXPECT_LE(PendingViewerStatus(), 256u);
  FreePendingViewerStatus();
  EXPECT_EQ(PendingViewerStatus(), 0u);
}

}  // namespace
}  // namespace kiv::viewer
