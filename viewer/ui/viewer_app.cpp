#include "ui/viewer_app.h"

#include "mobile/locale.h"
#include "ui/main_dialog.h"
#include "util/utilities.h"

namespace kiv::viewer {

using namespace mobile;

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
  m_hLanguage = AfxLoadLanguageModule(GetProgramFolder() + LanguageModuleName(DetectLanguage()));
  if (m_hLanguage == nullptr) return FALSE;
  AfxSetResourceHandle(m_hLanguage);
  SHInitExtraControls();
  SetRegistryKey(u"Local AppWizard-Generated Applications");
  {
    CMainDialog dlg;
    m_pMainWnd = &dlg;
    dlg.DoModal();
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
