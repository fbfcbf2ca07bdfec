// phone_demo: a dialog with every control kind of the phone layer, run on a
// front end. It loads its texts from the viewer's language modules in the
// program folder (the root), as the viewer does; "\top.gif" is drawn as its
// banner when present. Used by the tests and to look at the layer by hand:
//   KIV_ROOT=/tmp/ph KIV_PHONE_FRONTEND=sdl phone_demo
#include <optional>
#include <string>

#include "base/console.h"
#include "mobile/locale.h"
#include "mobile/phone.h"
#include "mobile/sync.h"
#include "mobile/ui/afx.h"
#include "mobile/ui/frontend.h"
#include "mobile/ui/picture.h"

using namespace kiv;
using namespace kiv::mobile;

namespace {

// Private to this demo: wParam points to a zero-terminated text that must stay valid until the
// message has been handled.
constexpr UINT WM_DEMO_STATUS = WM_USER + 100;

HINSTANCE Res() { return AfxGetResourceHandle(); }
std::u16string Str(UINT id) { return LoadStringText(Res(), id); }

// A modal dialog opened on top of TestDialog. Its controls are created in code once the window
// exists, and the IDOK and IDCANCEL buttons supply the result that DoModal returns.
class InnerDialog : public CDialog {
 public:
  explicit InnerDialog(CWnd* parent) : CDialog(135, parent) {}
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    ModifyStyle(0, 0x00C10000);
    RECT r;
    GetClientRect(&r);
    text_.Create(u"确定退出？ Exit or not?", WS_VISIBLE | SS_CENTER, RECT{0, 4, r.right, 40}, this, 2000);
    ok_.Create(u"OK", WS_VISIBLE, RECT{4, r.bottom - 28, r.right / 2 - 2, r.bottom - 4}, this, IDOK);
    // With a client width of 200, OK spans 4 to 98 and Cancel 102 to 196, leaving 4 pixels between
    // them and at the edges.
    cancel_.Create(u"Cancel", WS_VISIBLE, RECT{r.right / 2 + 2, r.bottom - 28, r.right - 4, r.bottom - 4}, this,
                   IDCANCEL);
    return TRUE;
  }

 private:
  CStatic text_;
  CButton ok_, cancel_;
};

class TestDialog : public CDialog {
 public:
  // The constructor only registers handlers; the controls they touch are created later, in
  // OnInitDialog. The lambdas hold this, so the dialog must outlive its message handling.
  TestDialog() : CDialog(102) {
    OnCommand(204, [this] {
      int r = AfxMessageBox(u"Save the settings? 保存设置？", MB_YESNO | MB_ICONQUESTION);
      status_.SetWindowText(r == IDYES ? u"box: yes" : u"box: no");
    });
    OnCommand(205, [this] {
      InnerDialog d(this);
      intptr_t r = d.DoModal();
      status_.SetWindowText(r == IDOK ? u"inner: ok" : u"inner: cancel");
    });
    OnCommand(203, [this] { status_.SetWindowText(remember_.GetCheck() ? u"remember: on" : u"remember: off"); });
    OnNotify(301, CBN_SELCHANGE, [this] {
      std::u16string t;
      channels_.GetLBText(channels_.GetCurSel(), t);
      status_.SetWindowText(u"channel: " + t);
    });
    OnNotify(302, CBN_DROPDOWN, [this] {
      // Filled at the first opening; the count check keeps later openings from adding the two
      // entries again.
      if (servers_.GetCount() == 0) {
        servers_.AddString(u"192.168.1.20");
        servers_.AddString(u"dvr.example");
      }
    });
    OnNotify(302, CBN_SELCHANGE, [this] {
      std::u16string t;
      servers_.GetLBText(servers_.GetCurSel(), t);
      status_.SetWindowText(u"server: " + t);
    });
    OnMessage(WM_DEMO_STATUS, [this](WPARAM wp, LPARAM) {
      status_.SetWindowText(reinterpret_cast<const char16_t*>(wp));
      UiNote("status", reinterpret_cast<const char16_t*>(wp));
      return LRESULT(0);
    });
    // Paints the whole background itself and returns 1 to say that it is erased. The banner goes
    // over the fill in the top 40 rows, and the icon takes a 16 by 16 square that starts 4 pixels
    // after the title's right edge.
    OnMessage(WM_ERASEBKGND, [this](WPARAM wp, LPARAM) {
      HDC dc = reinterpret_cast<HDC>(wp);
      RECT r;
      GetClientRect(&r);
      HBRUSH face = CreateSolidBrush(RGB(0xD0, 0xDE, 0xE6));
      FillRect(dc, &r, face);
      DeleteObject(face);
      if (banner_) DrawPicture(dc, *banner_, RECT{0, 0, r.right, 40});
      if (const Picture* icon = LoadIcon(Res(), 102)) DrawPicture(dc, *icon, RECT{r.right - 20, 44, r.right - 4, 60});
      return LRESULT(1);
    });
    OnMessage(WM_CTLCOLORSTATIC, [this](WPARAM wp, LPARAM lp) {
      // Static controls ask for their colours through this message; comparing handles turns only
      // the status line red.
      if (reinterpret_cast<HWND>(lp) == status_.m_hWnd) SetTextColor(reinterpret_cast<HDC>(wp), RGB(255, 0, 0));
      return LRESULT(0);
    });
  }

  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    SHINITDLGINFO info{SHIDIM_FLAGS, m_hWnd, SHIDIF_FULLSCREENNOMENUBAR};
    SHInitDialog(&info);
    banner_ = LoadGif(u"\\top.gif");
    RECT r;
    GetClientRect(&r);
    // Measured after the full-screen request, since the positions below derive from this width.
    int W = r.right;
    title_.Create(Str(200), WS_VISIBLE | SS_CENTER, RECT{0, 44, W - 24, 62}, this, 200);
    cjk_.Create(Str(206), WS_VISIBLE | SS_LEFT, RECT{4, 64, W - 4, 82}, this, 206);
    name_label_.Create(Str(201), WS_VISIBLE | SS_RIGHT, RECT{0, 86, 76, 106}, this, 210);
    name_.Create(WS_VISIBLE | WS_BORDER | ES_AUTOHSCROLL, RECT{80, 86, W - 4, 106}, this, 211);
    name_.LimitText(31);
    pass_label_.Create(Str(202), WS_VISIBLE | SS_RIGHT, RECT{0, 110, 76, 130}, this, 212);
    pass_.Create(WS_VISIBLE | WS_BORDER | ES_PASSWORD, RECT{80, 110, W - 4, 130}, this, 213);
    pass_.LimitText(15);
    // The rectangle reaches over the rows below because, as in Win32, a combo box's height
    // includes its drop-down list.
    channels_.Create(WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWNLIST, RECT{4, 134, W / 2 - 2, 234}, this, 301);
    for (int i = 1; i <= 4; ++i) channels_.AddString(Str(105) + std::u16string(1, char16_t(u'0' + i)));
    channels_.SetCurSel(0);
    servers_.Create(WS_VISIBLE | WS_VSCROLL | CBS_DROPDOWN | CBS_AUTOHSCROLL, RECT{W / 2 + 2, 134, W - 4, 234}, this,
                    302);
    servers_.LimitText(30);
    remember_.Create(Str(203), WS_VISIBLE | BS_AUTOCHECKBOX, RECT{4, 160, W - 4, 180}, this, 203);
    box_.Create(Str(204), WS_VISIBLE, RECT{4, 184, W / 2 - 2, 206}, this, 204);
    open_.Create(Str(205), WS_VISIBLE, RECT{W / 2 + 2, 184, W - 4, 206}, this, 205);
    // IDOK sends this button through OnOK, where the worker is joined before the dialog ends.
    exit_.Create(u"Exit", WS_VISIBLE, RECT{4, 210, W - 4, 232}, this, IDOK);
    status_.Create(u"", WS_VISIBLE | SS_LEFT, RECT{0, 236, W, 254}, this, 105);
    // A status text sent from another thread, as the viewer's workers do.
    HWND self = m_hWnd;
    // The thread captures the window handle by value and not the dialog. Its text is static, so
    // the pointer in the message stays valid however late it is handled.
    worker_ = CreateThread([self] {
      static const char16_t text[] = u"worker: ready";
      mobile::SendMessage(self, WM_DEMO_STATUS, WPARAM(text), 0);
      return DWORD(0);
    });
    return TRUE;
  }

  // The handle is cleared after the wait, so another call goes straight to the base class.
  void OnOK() override {
    if (worker_ != nullptr) {
      WaitForSingleObject(worker_, INFINITE);
      CloseHandle(worker_);
      worker_ = nullptr;
    }
    CDialog::OnOK();
  }

 private:
  std::optional<Picture> banner_;
  CStatic title_, cjk_, name_label_, pass_label_, status_;
  CEdit name_, pass_;
  CComboBox channels_, servers_;
  CButton remember_, box_, open_, exit_;
  HANDLE worker_ = nullptr;
};

class DemoApp : public CWinApp {
 public:
  // Runs the whole demo as one modal dialog and returns FALSE on success too, so that no main
  // message loop follows, as in MFC.
  BOOL InitInstance() override {
    LANGID lang = GetUserDefaultLangID();
    const char16_t* name = u"\\English.dll";
    if (PRIMARYLANGID(lang) == LANG_CHINESE && SUBLANGID(lang) == SUBLANG_CHINESE_SIMPLIFIED)
      name = u"\\SimpleChinese.dll";
    else if (PRIMARYLANGID(lang) == LANG_CHINESE && SUBLANGID(lang) == SUBLANG_CHINESE_TRADITIONAL)
      name = u"\\TraditionalChinese.dll";
    HINSTANCE module = AfxLoadLanguageModule(name);
    if (module == nullptr) return FALSE;
    AfxSetResourceHandle(module);
    {
      // The inner block destroys the dialog before the module that supplied its texts is freed.
      TestDialog dlg;
      // The exit status is 0 after OK and 2 after any other result.
      m_nExitCode = dlg.DoModal() == IDOK ? 0 : 2;
    }
    AfxSetResourceHandle(nullptr);
    FreeLibrary(module);
    return FALSE;
  }
};

DemoApp g_app;

}  // namespace

// PhoneInit comes first, and its failure ends the program with status 1; otherwise the app's
// result passes through the front end to the exit status.
int main() {
  if (PhoneInit() != 0) return 1;
  return RunWithFrontEnd([] { return AfxWinMain(g_app); });
}
