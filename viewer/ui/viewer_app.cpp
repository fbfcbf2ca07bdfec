#include "ui/viewer_app.h"

#include "base/console.h"
#include "mobile/locale.h"
#include "ui/main_dialog.h"
#include "util/utilities.h"

namespace kiv::viewer {

using namespace mobile;

namespace {

// What the viewer loads from its language module: the frames of its
// dialogs (the about box, the main dialog, the settings, the exit
// question), every string it shows and the banner's icon.
const LanguageNeeds& ViewerNeeds() {
  static const LanguageNeeds needs = [] {
    LanguageNeeds n;
    n.dialogs = {100, 102, 129, 135};
    for (UINT id = 102; id <= 124; ++id) n.strings.push_back(id);
    for (UINT id : {133u, 134u, 135u, 144u, 151u}) n.strings.push_back(id);
    for (UINT id = 156; id <= 178; ++id) n.strings.push_back(id);
    n.icons = {102};
    return n;
  }();
  return needs;
}

}  // namespace

int CViewerApp::DetectLanguage(LANGID id) {
  if (PRIMARYLANGID(id) == LANG_CHINESE) {
    if (SUBLANGID(id) == SUBLANG_CHINESE_SIMPLIFIED) return kLanguageSimplifiedChinese;
    if (SUBLANGID(id) == SUBLANG_CHINESE_TRADITIONAL) return kLanguageTraditionalChinese;
  }
  return kLanguageEnglish;
}

int CViewerApp::DetectLanguage() { return DetectLanguage(GetUserDefaultLangID()); }

const char16_t* CViewerApp::LanguageModuleName(int language) {
  switch (language) {
    case kLanguageSimplifiedChinese: return u"\\SimpleChinese.dll";
    case kLanguageTraditionalChinese: return u"\\TraditionalChinese.dll";
    default: return u"\\English.dll";
  }
}

bool CViewerApp::IsVgaScreen() { return GetSystemMetrics(SM_CXSCREEN) > 479; }

BOOL CViewerApp::InitInstance() {
  m_hLanguage = AfxLoadLanguageModule(GetProgramFolder() + LanguageModuleName(DetectLanguage()), &ViewerNeeds());
  if (m_hLanguage == nullptr) return FALSE;
  AfxSetResourceHandle(m_hLanguage);
  SHInitExtraControls();
  SetRegistryKey(u"Local AppWizard-Generated Applications");
  {
    CMainDialog dlg;
    m_pMainWnd = &dlg;
    if (dlg.DoModal() == -1) {
      // The dialog never opened: the program did not run.
      con_printf("pocketview: the main dialog could not be opened\n");
      m_nExitCode = 1;
    }
    // Every thread of the dialog ends while the user interface still runs.
    dlg.Shutdown();
    m_pMainWnd = nullptr;
  }
  return FALSE;
}

int CViewerApp::ExitInstance() {
  AfxSetResourceHandle(nullptr);
  if (m_hLanguage != nullptr) {
    FreeLibrary(m_hLanguage);
    m_hLanguage = nullptr;
  }
  return CWinApp::ExitInstance();
}

}  // namespace kiv::viewer
