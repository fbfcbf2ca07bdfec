// The application framework of the phone, as the viewer's classes use it:
// an application object, windows and controls as small classes over window
// handles, and dialogs run modally from a frame in the language module with
// a message map of their own.
//
// A dialog class registers its handlers in its constructor:
//   OnCommand(103, [this] { OnConnect(); });                 // a button
//   OnNotify(104, CBN_SELCHANGE, [this] { OnChannel(); });   // a control notice
//   OnMessage(WM_VIEWER_STATUS, [this](WPARAM w, LPARAM) { ...; return 0; });
// Messages may be posted (PostMessage) or sent (SendMessage) from any
// thread; handlers run on the user-interface thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "mobile/ui/resources.h"
#include "mobile/ui/window.h"

namespace kiv::mobile {

class CWnd {
 public:
  CWnd() = default;
  explicit CWnd(HWND h) : m_hWnd(h) {}
  virtual ~CWnd() = default;
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  HWND GetSafeHwnd() const { return m_hWnd; }
  BOOL SetWindowText(std::u16string_view text) { return mobile::SetWindowText(m_hWnd, text); }
  std::u16string GetWindowText() const { return mobile::GetWindowText(m_hWnd); }
  BOOL ShowWindow(int cmd) { return mobile::ShowWindow(m_hWnd, cmd); }
  BOOL EnableWindow(BOOL enable = TRUE) { return mobile::EnableWindow(m_hWnd, enable); }
  BOOL MoveWindow(int x, int y, int w, int h, BOOL repaint = TRUE) {
    return mobile::MoveWindow(m_hWnd, x, y, w, h, repaint);
  }
  BOOL MoveWindow(const RECT& r, BOOL repaint = TRUE) { return MoveWindow(r.left, r.top, r.width(), r.height(), repaint); }
  void GetClientRect(RECT* r) const { mobile::GetClientRect(m_hWnd, r); }
  void GetWindowRect(RECT* r) const { mobile::GetWindowRect(m_hWnd, r); }
  HWND GetDlgItem(int id) const { return mobile::GetDlgItem(m_hWnd, id); }
  LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0) const { return mobile::SendMessage(m_hWnd, msg, wp, lp); }
  BOOL PostMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0) const { return mobile::PostMessage(m_hWnd, msg, wp, lp); }
  void Invalidate(BOOL erase = TRUE) { mobile::InvalidateRect(m_hWnd, nullptr, erase); }
  void InvalidateRect(const RECT* r, BOOL erase = TRUE) { mobile::InvalidateRect(m_hWnd, r, erase); }
  DWORD GetStyle() const { return DWORD(mobile::GetWindowLong(m_hWnd, GWL_STYLE)); }
  void ModifyStyle(DWORD remove, DWORD add) {
    mobile::SetWindowLong(m_hWnd, GWL_STYLE, LONG((GetStyle() & ~remove) | add));
  }
  BOOL DestroyWindow();

  HWND m_hWnd = nullptr;

 protected:
  // Creates a child control of `parent`.
  BOOL CreateControl(std::u16string_view cls, std::u16string_view text, DWORD style, const RECT& r, CWnd* parent,
                     int id);
};

class CStatic : public CWnd {
 public:
  BOOL Create(std::u16string_view text, DWORD style, const RECT& r, CWnd* parent, int id = 0xFFFF) {
    return CreateControl(u"STATIC", text, style | WS_CHILD, r, parent, id);
  }
};

class CButton : public CWnd {
 public:
  BOOL Create(std::u16string_view text, DWORD style, const RECT& r, CWnd* parent, int id) {
    return CreateControl(u"BUTTON", text, style | WS_CHILD, r, parent, id);
  }
  int GetCheck() const { return int(SendMessage(BM_GETCHECK)); }
  void SetCheck(int state) { SendMessage(BM_SETCHECK, WPARAM(state)); }
};

class CEdit : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& r, CWnd* parent, int id) {
    return CreateControl(u"EDIT", u"", style | WS_CHILD, r, parent, id);
  }
  void LimitText(int n) { SendMessage(EM_LIMITTEXT, WPARAM(n)); }
};

class CComboBox : public CWnd {
 public:
  BOOL Create(DWORD style, const RECT& r, CWnd* parent, int id) {
    return CreateControl(u"COMBOBOX", u"", style | WS_CHILD, r, parent, id);
  }
  int AddString(std::u16string_view s);
  int InsertString(int index, std::u16string_view s);
  int DeleteString(int index) { return int(SendMessage(CB_DELETESTRING, WPARAM(index))); }
  int GetCount() const { return int(SendMessage(CB_GETCOUNT)); }
  int GetCurSel() const { return int(SendMessage(CB_GETCURSEL)); }
  int SetCurSel(int index) { return int(SendMessage(CB_SETCURSEL, WPARAM(intptr_t(index)))); }
  int GetLBTextLen(int index) const { return int(SendMessage(CB_GETLBTEXTLEN, WPARAM(index))); }
  // The text of item `index` into `out`; CB_ERR when there is none.
  int GetLBText(int index, std::u16string& out) const;
  void ResetContent() { SendMessage(CB_RESETCONTENT); }
  BOOL LimitText(int n) { return BOOL(SendMessage(CB_LIMITTEXT, WPARAM(n))); }
  int FindStringExact(int start, std::u16string_view s) const;
  int SelectString(int start, std::u16string_view s);
  void ShowDropDown(BOOL show = TRUE) { SendMessage(CB_SHOWDROPDOWN, WPARAM(show)); }
};

class CDialog;
struct CDataExchange {
  BOOL m_bSaveAndValidate = FALSE;  // TRUE: controls -> members
  CDialog* m_pDlgWnd = nullptr;
};
// Exchanges the text of control `id` with `value`.
void DDX_Text(CDataExchange* dx, int id, std::u16string& value);

class CDialog : public CWnd {
 public:
  explicit CDialog(UINT template_id, CWnd* parent = nullptr) : m_nIDTemplate(template_id), m_pParentWnd(parent) {}
  ~CDialog() override;

  // Runs the dialog modally on its frame from the language module; the
  // EndDialog result, or -1 when the frame is missing.
  virtual intptr_t DoModal();
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  virtual void DoDataExchange(CDataExchange*) {}
  BOOL UpdateData(BOOL save = TRUE);
  void EndDialog(int result) { mobile::EndDialog(m_hWnd, result); }

  using Handler = std::function<LRESULT(WPARAM, LPARAM)>;
  void OnMessage(UINT msg, Handler h) { messages_[msg] = std::move(h); }
  void OnCommand(int id, std::function<void()> h) { notices_[{id, 0}] = std::move(h); }
  void OnNotify(int id, UINT code, std::function<void()> h) { notices_[{id, code}] = std::move(h); }

  // The dialog's message procedure: the message map first, then the defaults.
  virtual LRESULT WindowProc(UINT msg, WPARAM wp, LPARAM lp);

  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;

 private:
  std::map<UINT, Handler> messages_;
  std::map<std::pair<int, UINT>, std::function<void()>> notices_;
};

// The application object: one per program, built before the program runs.
class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  virtual BOOL InitApplication() { return TRUE; }
  virtual BOOL InitInstance() { return FALSE; }
  virtual int ExitInstance() { return m_nExitCode; }
  void SetRegistryKey(std::u16string_view key) { m_strRegistryKey = key; }

  CWnd* m_pMainWnd = nullptr;
  int m_nExitCode = 0;
  std::u16string m_strRegistryKey;
  std::u16string m_pszAppName = u"pocketview";
};
CWinApp* AfxGetApp();

// Runs the application on the calling thread (the user-interface thread):
// InitApplication, InitInstance (which runs the program's dialog), then
// ExitInstance, whose result is the exit code.
int AfxWinMain(CWinApp& app);

// Loads a language module; when it is missing, broken or lacks one of
// `needs` (when given), prints one console line naming it, sets the
// application's exit code to 1 and returns null.
HINSTANCE AfxLoadLanguageModule(std::u16string_view phone_path, const LanguageNeeds* needs = nullptr);

void AfxSetResourceHandle(HINSTANCE module);
HINSTANCE AfxGetResourceHandle();
int AfxMessageBox(std::u16string_view text, UINT type = MB_OK);
int AfxMessageBox(UINT string_id, UINT type = MB_OK);

}  // namespace kiv::mobile
