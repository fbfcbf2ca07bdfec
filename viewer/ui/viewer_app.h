// The viewer application: picks the language module by the user's language,
// makes it the source of every resource, and runs the main dialog modally;
// when that dialog ends, the program ends.
#pragma once

#include "mobile/types.h"
#include "mobile/ui/afx.h"

namespace kiv::viewer {

using mobile::LANGID;

// Language choices of the viewer.
constexpr int kLanguageSimplifiedChinese = 1;
constexpr int kLanguageTraditionalChinese = 2;
constexpr int kLanguageEnglish = 3;

class CViewerApp : public mobile::CWinApp {
 public:
  mobile::BOOL InitInstance() override;
  int ExitInstance() override;

  // Chinese with sublanguage 2 -> 1 (Simplified), Chinese with sublanguage
  // 1 -> 2 (Traditional), anything else (other Chinese sublanguages too)
  // -> 3 (English).
  static int DetectLanguage(LANGID id);
  static int DetectLanguage();
  // The phone path of the language module of a choice ("\English.dll").
  static const char16_t* LanguageModuleName(int language);
  // VGA when the screen is wider than 479 pixels, else QVGA.
  static bool IsVgaScreen();

 private:
  mobile::HINSTANCE m_hLanguage = nullptr;
};

}  // namespace kiv::viewer
