/*
 * Wraps window handles in small classes and runs dialogs and the application object on top of
 * them. DoModal builds a window from the frame in the current resource module and routes its
 * messages to WindowProc, which tries the handlers registered by the dialog and then the defaults.
 * UpdateData carries texts between members and controls through DoDataExchange. The language
 * module must therefore be loaded and set as the resource module before a dialog is run. One
 * global pointer names the application object, which supplies the message box title and the exit
 * code.
 */
#include "mobile/ui/afx.h"

#include <atomic>

#include "base/console.h"
#include "mobile/codepage.h"
#include "mobile/sync.h"

namespace kiv::mobile {

BOOL CWnd::DestroyWindow() {
  BOOL r = mobile::DestroyWindow(m_hWnd);
  // Cleared whatever the result, so that CreateControl accepts the object again.
  m_hWnd = nullptr;
  return r;
}

BOOL CWnd::CreateControl(std::u16string_view cls, std::u16string_view text, DWORD style, const RECT& r, CWnd* parent,
                         int id) {
  // An object holds one window at a time. When creation fails m_hWnd stays null, and the call can
  // be repeated.
  if (parent == nullptr || m_hWnd != nullptr) return FALSE;
  m_hWnd = CreateWindowEx(0, cls, text, style, r.left, r.top, r.width(), r.height(), parent->m_hWnd, id);
  return m_hWnd != nullptr;
}

int CComboBox::AddString(std::u16string_view s) {
  // The message carries a bare pointer, so the view needs a NUL-terminated copy that lives until
  // SendMessage returns.
  std::u16string t(s);
  return int(SendMessage(CB_ADDSTRING, 0, LPARAM(t.c_str())));
}

int CComboBox::InsertString(int index, std::u16string_view s) {
  std::u16string t(s);
  // Widening through intptr_t keeps the sign: -1 arrives as -1, which ComboProc takes as "append".
  return int(SendMessage(CB_INSERTSTRING, WPARAM(intptr_t(index)), LPARAM(t.c_str())));
}

int CComboBox::GetLBText(int index, std::u16string& out) const {
  int n = GetLBTextLen(index);
  if (n < 0) return int(CB_ERR);
  // One unit more than the length, for the NUL that CB_GETLBTEXT writes. On either failure out
  // keeps its old text.
  std::u16string buf(size_t(n) + 1, u'\0');
  int got = int(SendMessage(CB_GETLBTEXT, WPARAM(index), LPARAM(buf.data())));
  if (got < 0) return int(CB_ERR);
  buf.resize(size_t(got));
  out = std::move(buf);
  return got;
}

int CComboBox::FindStringExact(int start, std::u16string_view s) const {
  std::u16string t(s);
  // The search begins after item start, so -1 begins at the first item.
  return int(SendMessage(CB_FINDSTRINGEXACT, WPARAM(intptr_t(start)), LPARAM(t.c_str())));
}

int CComboBox::SelectString(int start, std::u16string_view s) {
  std::u16string t(s);
  return int(SendMessage(CB_SELECTSTRING, WPARAM(intptr_t(start)), LPARAM(t.c_str())));
}

void DDX_Text(CDataExchange* dx, int id, std::u16string& value) {
  HWND h = GetDlgItem(dx->m_pDlgWnd->m_hWnd, id);
  // Without the control, value stays as it was.
  if (h == nullptr) return;
  if (dx->m_bSaveAndValidate) value = GetWindowText(h);
  else SetWindowText(h, value);
}

CDialog::~CDialog() {
  // The window's procedure captured this object, so a window still alive has to go first.
  if (m_hWnd != nullptr && IsWindow(m_hWnd)) mobile::DestroyWindow(m_hWnd);
}

intptr_t CDialog::DoModal() {
  const DialogTemplate* t = FindDialogTemplate(GetResourceModule(), int(m_nIDTemplate));
  if (t == nullptr) return -1;
  HWND owner = m_pParentWnd ? m_pParentWnd->m_hWnd : GetActiveWindow();
  // The frame's rectangle is in the pixels of a 240-pixel-wide phone.
  const int f = DialogScale();
  HWND h = CreateWindowEx(0, u"#32770", t->caption, t->style & ~WS_VISIBLE, f * t->rect.left, f * t->rect.top,
                          f * t->rect.width(), f * t->rect.height(), owner, int(m_nIDTemplate),
                          [this](HWND hw, UINT m, WPARAM wp, LPARAM lp) {
                            // Messages arrive while CreateWindowEx is still running; setting the
                            // handle here lets their handlers use m_hWnd.
                            if (m_hWnd == nullptr) m_hWnd = hw;
                            return WindowProc(m, wp, lp);
                          });
  if (h == nullptr) return -1;
  m_hWnd = h;
  int r = RunModalDialog(h, owner);
  // A second DoModal relies on this null: the procedure takes over a new handle only when none is
  // set.
  m_hWnd = nullptr;
  return r;
}

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::UpdateData(BOOL save) {
  CDataExchange dx{save, this};
  DoDataExchange(&dx);
  return TRUE;
}

LRESULT CDialog::WindowProc(UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) return OnInitDialog();
  if (msg == WM_COMMAND) {
    int id = int(LOWORD(wp));
    UINT code = HIWORD(wp);
    // Registered handlers come first, so OnCommand(IDOK, ...) replaces the call of OnOK.
    auto it = notices_.find({id, code});
    if (it != notices_.end()) {
      it->second();
      return 0;
    }
    if (code == BN_CLICKED && id == IDOK) {
      OnOK();
      return 0;
    }
    if (code == BN_CLICKED && id == IDCANCEL) {
      OnCancel();
      return 0;
    }
    // WM_COMMAND ends here even when unhandled; a handler set for it with OnMessage is not
    // reached.
    return 0;
  }
  auto it = messages_.find(msg);
  // Looked up before WM_CLOSE, so a dialog can replace the default cancel.
  if (it != messages_.end()) return it->second(wp, lp);
  if (msg == WM_CLOSE) {
    OnCancel();
    return 0;
  }
  return DefWindowProc(m_hWnd, msg, wp, lp);
}

namespace {
std::atomic<CWinApp*> g_app{nullptr};
}

CWinApp::CWinApp() { g_app.store(this); }
CWinApp::~CWinApp() {
  CWinApp* self = this;
  // Clears the pointer only if it still names this object; one stored by a later application
  // object stays.
  g_app.compare_exchange_strong(self, nullptr);
}

CWinApp* AfxGetApp() { return g_app.load(); }

int AfxWinMain(CWinApp& app) {
  UiInit();
  // Whether InitInstance ran the program itself (and returned FALSE, as a
  // dialog program does) or failed, ExitInstance gives the exit code.
  if (app.InitApplication()) app.InitInstance();
  // Asked before UiShutdown, while the user interface still exists.
  int code = app.ExitInstance();
  UiShutdown();
  return code;
}

HINSTANCE AfxLoadLanguageModule(std::u16string_view phone_path, const LanguageNeeds* needs) {
  HINSTANCE m = LoadLibrary(phone_path);
  std::string why;
  if (m == nullptr) {
    switch (GetLastError()) {
      case ERROR_FILE_NOT_FOUND: why = "no such file"; break;
      case ERROR_READ_FAULT: why = "not a file that can be read"; break;
      case ERROR_FILE_TOO_LARGE:
        why = "larger than a language table can be (at most " + std::to_string(kLanguageModuleMaxBytes) + " bytes)";
        break;
      default: why = "not a language table"; break;
    }
  } else if (needs != nullptr) {
    // A module cut short, or of another program, would fail later and
    // silently (a dialog without its frame does not open): refused now.
    const std::string missing = MissingResource(m, *needs);
    if (missing.empty()) return m;
    why = "not a language table of this program (it lacks " + missing + ")";
    FreeLibrary(m);
  } else {
    return m;
  }
  std::string name = FromUtf16(CP_UTF8, phone_path);
  con_printf("cannot load the language module %s: %s\n", name.c_str(), why.c_str());
  // The default ExitInstance returns this value, so AfxWinMain ends with 1.
  if (CWinApp* app = AfxGetApp()) app->m_nExitCode = 1;
  return nullptr;
}

void AfxSetResourceHandle(HINSTANCE module) { SetResourceModule(module); }
HINSTANCE AfxGetResourceHandle() { return GetResourceModule(); }

int AfxMessageBox(std::u16string_view text, UINT type) {
  CWinApp* app = AfxGetApp();
  return MessageBox(GetActiveWindow(), text, app ? app->m_pszAppName : u"", type);
}

int AfxMessageBox(UINT string_id, UINT type) { return AfxMessageBox(LoadStringText(GetResourceModule(), string_id), type); }

}  // namespace kiv::mobile
