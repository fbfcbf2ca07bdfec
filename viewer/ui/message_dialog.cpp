/*
 * Asks the exit question in the user's language, in a box sized from the screen. OnInitDialog
 * measures the words to find a width, has CreateControls build the text and both buttons, and then
 * gives the window its final size and place. The two command handlers end the dialog through OnOK
 * and OnCancel.
 */
#include "ui/message_dialog.h"

#include <algorithm>

#include "mobile/ui/font.h"
#include "ui/layout.h"
#include "ui/viewer_app.h"

namespace kiv::viewer {

using namespace mobile;

MessageTexts ExitQuestionTexts(int language) {
  switch (language) {
    case kLanguageSimplifiedChinese: return {u"确定退出？", u"确定", u"取消", u"确定"};
    case kLanguageTraditionalChinese: return {u"確定退出？", u"確定", u"取消", u"確定"};
    default: return {u"Exit or not?", u"OK", u"Cancel", u"Sure"};
  }
}

CMessageDialog::CMessageDialog(CWnd* parent) : CDialog(135, parent) {
  OnCommand(2001, [this] { OnOK(); });
  OnCommand(2002, [this] { OnCancel(); });
}

void CMessageDialog::CreateControls(int language, int w, int h) {
  const MessageTexts t = ExitQuestionTexts(language);
  m_text.Create(t.question, 0x50000001, MessageControlRect(2000, w, h), this, 2000);
  m_ok.Create(t.ok, 0x50000000, MessageControlRect(2001, w, h), this, 2001);
  m_cancel.Create(t.cancel, 0x50000000, MessageControlRect(2002, w, h), this, 2002);
  SetWindowText(t.caption);
}

BOOL CMessageDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  const int W = GetSystemMetrics(SM_CXSCREEN);
  const int H = GetSystemMetrics(SM_CYSCREEN);
  // Half the screen, wider where its words need it (QVGA: "Cancel").
  const int language = CViewerApp::DetectLanguage();
  const MessageTexts t = ExitQuestionTexts(language);
  const int w = MessageDialogWidth(W, TextWidth(t.question), std::max(TextWidth(t.ok), TextWidth(t.cancel)));
  // With a screen height of 320 the controls are laid out for 106, while the window itself becomes
  // 120 high with its top at 80.
  CreateControls(language, w, H / 3);
  SHDoneButton(m_hWnd, SHDB_HIDE);
  ModifyStyle(0, 0x00C10000);
  // The controls were laid out for a height of H/3; the caption takes the
  // rest of the 3H/8.
  MoveWindow((W - w) / 2, H / 4, w, 3 * H / 8, TRUE);
  return TRUE;
}

}  // namespace kiv::viewer
