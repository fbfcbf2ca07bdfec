// The viewer's exit question: "Exit or not?" with OK and Cancel, in the
// user's language from texts of the program itself, sized and placed by the
// screen (half its width, three eighths of its height, at a quarter of
// each).
#pragma once

#include <string>

#include "mobile/ui/afx.h"

namespace kiv::viewer {

struct MessageTexts {
  std::u16string question, ok, cancel, caption;
};
// The texts of a language choice (CViewerApp::DetectLanguage).
MessageTexts ExitQuestionTexts(int language);

class CMessageDialog : public mobile::CDialog {
 public:
  explicit CMessageDialog(mobile::CWnd* parent = nullptr);
  mobile::BOOL OnInitDialog() override;
  // Creates the question (2000) and the buttons (2001, 2002) for a dialog
  // of w x h, then sets the caption.
  void CreateControls(int language, int w, int h);

 private:
  mobile::CStatic m_text;
  mobile::CButton m_ok;
  mobile::CButton m_cancel;
};

}  // namespace kiv::viewer
