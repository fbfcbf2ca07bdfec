/*
 * Builds the live-view window and turns pen, button and menu input into calls on the live source
 * and the decoder. OnInitDialog creates both objects, and Shutdown deletes them after joining the
 * threads started here. Connecting runs on a short-lived worker so that the window keeps
 * responding, while a second thread handles events of the video window. Status texts are posted to
 * the window and arrive in OnStatusText, whichever thread they come from. Painting and hit tests
 * share the rectangles in m_layout.
 */
#include "ui/main_dialog.h"

#include <cstring>

#include "live/live_data_source.h"
#include "live/video_decode_thread.h"
#include "live/viewer_status.h"
#include "client/stream_manager.h"
#include "mobile/file.h"
#include "mobile/phone.h"
#include "mobile/ui/picture.h"
#include "mobile/ui/video.h"
#include "net/cellular_connection.h"
#include "ui/message_dialog.h"
#include "ui/settings_dialog.h"
#include "ui/ui_messages.h"
#include "ui/viewer_app.h"
#include "util/code_page.h"
#include "util/logger.h"
#include "util/password.h"
#include "util/registry.h"
#include "util/utilities.h"

namespace kiv::viewer {

using namespace mobile;

namespace {

// A COLORREF holds blue, green and red from high byte to low, so this is red D0, green DE, blue
// E6.
constexpr COLORREF kStripFace = 0x00E6DED0;
constexpr COLORREF kVideoBack = 0xC0C0C0;
constexpr COLORREF kStatusText = 0x0000FF;  // red
constexpr int kPtzStop = 0;
// Status texts beside the strip's own.
constexpr UINT kStringSnapshotSaved = 116, kStringNoPicture = 117, kStringSnapshotFailed = 118,
               kStringNotConnected = 119;
// The stored password cannot be read: the box and the status line.
constexpr UINT kStringPasswordUnreadable = 177, kStringNoPassword = 178;
// Cells 0-9: left, right, up, down, zoom in, zoom out, iris open, iris
// close, focus near, focus far.
constexpr int kPtzCommands[10] = {11, 12, 9, 10, 6, 5, 13, 14, 7, 8};

// Creates its controls in code from the client size: the text stops 36 pixels above the bottom,
// which leaves room for an OK button 60 wide and 24 high.
class CAboutDialog : public CDialog {
 public:
  explicit CAboutDialog(CWnd* parent) : CDialog(100, parent) {}
  BOOL OnInitDialog() override {
    CDialog::OnInitDialog();
    RECT r;
    GetClientRect(&r);
    text_.Create(u"pocketview\nlive view of kiv recorders", WS_VISIBLE | SS_CENTER,
                 RECT{4, 8, r.right - 4, r.bottom - 36}, this, 0xFFFF);
    ok_.Create(u"OK", WS_VISIBLE, RECT{r.right / 2 - 30, r.bottom - 30, r.right / 2 + 30, r.bottom - 6}, this, IDOK);
    return TRUE;
  }

 private:
  CStatic text_;
  CButton ok_;
};

// The name is appended with no separator, so it must bring its own leading backslash.
std::string Phone(std::u16string_view name) { return HostPath(GetProgramFolder() + std::u16string(name)); }

}  // namespace

// Indexes the table by the distance from the first button: 123 gives 11 and 132 gives 8. The
// snapshot button, 133, is outside the range and gives -1.
int PtzCommandOfButton(int id) {
  if (id < kIdPtzFirst || id > kIdPtzLast) return -1;
  return kPtzCommands[id - kIdPtzFirst];
}

// The handlers capture this and read m_hWnd when they run, so they can be registered before the
// window exists.
CMainDialog::CMainDialog() : CDialog(102) {
  OnCommand(kIdConnect, [this] { OnConnect(); });
  OnCommand(kIdSettings, [this] { OnSettings(); });
  OnNotify(kIdChannelList, CBN_SELCHANGE, [this] { OnChannelSelChange(); });
  OnMessage(WM_VIEWER_STATUS, [this](WPARAM wp, LPARAM) { return OnStatusText(TakeViewerStatus(wp)); });
  OnMessage(WM_ERASEBKGND, [this](WPARAM wp, LPARAM) { return LRESULT(OnEraseBkgnd(reinterpret_cast<HDC>(wp))); });
  OnMessage(WM_LBUTTONDOWN, [this](WPARAM, LPARAM lp) {
    OnLButtonDown(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
    return LRESULT(0);
  });
  OnMessage(WM_LBUTTONUP, [this](WPARAM, LPARAM lp) {
    OnLButtonUp(GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
    return LRESULT(0);
  });
  OnMessage(WM_ACTIVATE, [this](WPARAM wp, LPARAM lp) {
    // 1 is WA_ACTIVE, activation by other means than a click. The input panel's button is hidden
    // again then, and the message still gets its default handling.
    if (LOWORD(wp) == 1) {
      if (HWND sip = FindWindow(u"MS_SIPBUTTON", {})) mobile::ShowWindow(sip, SW_HIDE);
    }
    return DefWindowProc(m_hWnd, WM_ACTIVATE, wp, lp);
  });
  OnMessage(WM_CTLCOLORSTATIC, [this](WPARAM wp, LPARAM lp) {
    return LRESULT(OnCtlColor(reinterpret_cast<HDC>(wp), reinterpret_cast<HWND>(lp)));
  });
  OnMessage(WM_SYSCOMMAND, [this](WPARAM wp, LPARAM lp) {
    // The system uses the low four bits of a WM_SYSCOMMAND wp itself, so they are masked off
    // before the comparison.
    if ((wp & 0xFFF0) == 16) {
      CAboutDialog about(this);
      about.DoModal();
      return LRESULT(0);
    }
    return DefWindowProc(m_hWnd, WM_SYSCOMMAND, wp, lp);
  });
}

CMainDialog::~CMainDialog() { Shutdown(); }

BOOL CMainDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  m_pIcon = LoadIcon(AfxGetResourceHandle(), 102);
  SendMessage(WM_SETICON, 1, LPARAM(m_pIcon));
  SendMessage(WM_SETICON, 0, LPARAM(m_pIcon));

  SHINITDLGINFO info{SHIDIM_FLAGS, m_hWnd, SHIDIF_FULLSCREENNOMENUBAR};
  SHInitDialog(&info);
  if (HWND sip = FindWindow(u"MS_SIPBUTTON", {})) mobile::ShowWindow(sip, SW_HIDE);

  LoadPictures();
  m_blackBrush = CreateSolidBrush(0);
  m_pLiveSource = new LiveDataSource(m_hWnd);

  const std::u16string channel_text = ResString(105);
  const std::u16string connect_text = ResString(103);
  const std::u16string settings_text = ResString(104);
  // Must come before the Create calls, which take their rectangles from m_layout.
  LayoutControls();
  m_channelLabel.Create(channel_text, 0x50000001, m_layout.channel_label, this, kIdChannelLabel);
  m_channelList.Create(0x50200003, m_layout.channel_list, this, kIdChannelList);
  m_connect.Create(connect_text, 0x50000000, m_layout.connect, this, kIdConnect);
  m_settings.Create(settings_text, 0x50000000, m_layout.settings, this, kIdSettings);
  m_status.Create(u"", 0x50000000, m_layout.status, this, kIdStatus);
  m_video.Create(u"", 0x50000101, m_layout.video_window, this, kIdVideo);

  // The decoder needs the video control's window handle, so it is made only after m_video.
  m_pDecoder = new VideoDecodeThread(m_video.m_hWnd, m_hWnd);
  m_pDecoder->Start();
  m_pDecoder->SetNormalRect(m_layout.video_window);

  // Started after m_pDecoder is set, because SdlEventThread reads that pointer without a lock.
  m_hSdlThread = CreateThread([this] {
    SdlEventThread();
    return DWORD(0);
  });

  SetWindowText(LoadTitle());
  LoadChannelList();
  // On Windows Mobile the low bit set in the handle asks for the windows this one owns to come to
  // the front too.
  SetForegroundWindow(reinterpret_cast<HWND>(reinterpret_cast<uintptr_t>(m_hWnd) | 1));
  return TRUE;
}

void CMainDialog::LayoutControls() {
  RECT client;
  GetClientRect(&client);
  // The width is the screen's but the height is the client area's, as ComputeMainLayout expects.
  m_layout = ComputeMainLayout(GetSystemMetrics(SM_CXSCREEN), client.height(), CViewerApp::IsVgaScreen());
}

void CMainDialog::LoadPictures() {
  m_banner = LoadGif(GetProgramFolder() + u"\\top.gif");
  m_strip = LoadGif(GetProgramFolder() + (CViewerApp::IsVgaScreen() ? u"\\ptz_big.gif" : u"\\ptz.gif"));
}

// Paints the whole background from m_layout. The strip's face colour goes down before the strip
// picture, which would otherwise be covered, and TRUE tells the system that nothing is left to
// erase.
BOOL CMainDialog::OnEraseBkgnd(HDC dc) {
  if (m_banner) DrawPicture(dc, *m_banner, m_layout.banner);
  HBRUSH face = CreateSolidBrush(kStripFace);
  FillRect(dc, &m_layout.bottom_area, face);
  DeleteObject(face);
  if (m_strip) DrawPicture(dc, *m_strip, m_layout.strip);
  FillRect(dc, &m_layout.video_area, m_blackBrush);
  if (m_video.m_hWnd != nullptr) BringWindowToTop(m_video.m_hWnd);
  return TRUE;
}

// Takes the window title from the first "title" in config.ini, or the built-in one when the file
// cannot be read, is empty or has no such word. A line "title = Gate 2" gives "Gate 2": blanks and
// equal signs are skipped, then the text runs to the line end or at most 100 bytes.
std::u16string CMainDialog::LoadTitle() {
  std::u16string title = u"Corvane";
  const std::string path = Phone(u"\\config.ini");
  std::string bytes;
  if (ReadRegularFile(path, 1023, &bytes) != 0 || bytes.empty()) return title;
  const std::string_view text(bytes);
  size_t at = text.find("title");
  if (at == std::string_view::npos) return title;
  at += 5;
  while (at < text.size() && (text[at] == ' ' || text[at] == '=')) ++at;
  size_t end = at;
  while (end < text.size() && end - at < 100 && text[end] != '\r' && text[end] != '\n') ++end;
  return CodePageConverter::Instance().Convert(text.substr(at, end - at), CP_ACP);
}

void CMainDialog::LoadChannelList() {
  // Deleting from the end keeps the indices of the remaining items unchanged.
  for (int i = m_channelList.GetCount() - 1; i >= 0; --i) m_channelList.DeleteString(i);
  DWORD count = 0;
  ReadRegDword(kSettingsKey, u"channel_count", &count);
  // The settings dialog offers at most 16; a value beyond is not ours.
  if (count > 16) count = 16;
  const std::u16string label = ResString(105);
  for (DWORD i = 1; i <= count; ++i) m_channelList.AddString(label + ToUtf16(CP_UTF8, std::to_string(i)));
  DWORD test = 0;
  ReadRegDword(kSettingsKey, u"TEST", &test);
  // TEST is a zero-based index while the labels count from 1, so a stored 2 selects the item
  // labelled 3.
  m_channelList.SetCurSel(int(test));
}

void CMainDialog::OnConnect() {
  const int sel = m_channelList.GetCurSel();
  // No item selected (no channels yet, or a stored default outside the
  // list): channel 0, not the 255 that -1 would become in the login.
  m_nChosenChannel = sel < 0 ? 0 : sel;
  StartConnectWorker();
}

// Keeps at most one connect worker. A press while one still runs is ignored; the handle of an
// ended one is closed before the next is made.
void CMainDialog::StartConnectWorker() {
  if (m_hConnectWorker != nullptr) {
    if (WaitForSingleObject(m_hConnectWorker, 0) == WAIT_TIMEOUT) return;
    CloseHandle(m_hConnectWorker);
    m_hConnectWorker = nullptr;
  }
  // The worker gets its own copy, so a later choice on the user-interface thread cannot change the
  // channel it is opening.
  const int channel = m_nChosenChannel;
  m_hConnectWorker = CreateThread([this, channel] {
    ConnectWorker(channel);
    return DWORD(0);
  });
}

void CMainDialog::ConnectWorker(int channel) {
  const HWND self = m_hWnd;
  PostViewerStatus(self, ResString(122));
  // The old connection and the decoder's state go first, so they are gone even when the password
  // check below ends the attempt.
  m_pLiveSource->Close();
  m_pDecoder->Reset();

  std::u16string server = ToUtf16(CP_UTF8, KIV_VIEWER_DEFAULT_SERVER);
  ReadRegString(kSettingsKey, u"server", &server);
  DWORD port = m_nPort;
  ReadRegDword(kSettingsKey, u"port", &port);
  std::u16string user, stored, password;
  ReadRegString(kSettingsKey, u"usernames", &user);
  ReadRegString(kSettingsKey, u"password", &stored);
  if (!UnprotectPassword(stored, &password)) {
    // No login goes out without the password: one with an empty password
    // would be refused, and count toward the account's lock on the recorder.
    Logger::Instance().Log(Logger::kError, "the stored password cannot be read: no login sent");
    PostViewerStatus(self, ResString(kStringNoPassword));
    // The box is handed over instead of being shown here: waiting for its answer would keep this
    // worker alive, and StartConnectWorker ignores presses while it lives.
    PostUiCall([] { AfxMessageBox(kStringPasswordUnreadable, MB_OK); });
    return;
  }
  PostViewerStatus(self, ResString(123));
  const std::string narrow_server = NarrowText(server);
  m_strServer = narrow_server;
  m_nPort = port;
  m_pLiveSource->Start(channel, narrow_server, int(port), NarrowText(user), NarrowText(password));
}

void CMainDialog::OnChannelSelChange() {
  const int index = m_channelList.GetCurSel();
  // The recorder sends the stream's format with the login only: the frames
  // of the old channel go, the format stays for a decoder yet to open.
  StreamManager::Instance().DropFrames();
  // Without a connection nothing is asked for: the chosen channel is the
  // one the next connect opens, and the status line says so.
  if (m_pLiveSource->SwitchChannel(0, index) != 0) PostViewerStatus(m_hWnd, ResString(kStringNotConnected));
}

void CMainDialog::OnSettings() {
  {
    CSettingsDialog dlg(this);
    dlg.m_pLiveSource = m_pLiveSource;
    dlg.m_pDecoder = m_pDecoder;
    if (dlg.DoModal() == IDOK) {
      LoadChannelList();
      // LoadChannelList has just selected the stored default; this moves the selection to the
      // channel the live source reports.
      m_channelList.SetCurSel(m_pLiveSource->GetCurrentChannel());
    }
  }
  SIPINFO sip;
  // The current state is read first so that only SIPF_ON changes when it is written back. If the
  // read fails, the panel is left as it is.
  if (SHSipInfo(SPI_GETSIPINFO, 0, &sip, 0)) {
    sip.fdwFlags &= ~SIPF_ON;
    SHSipInfo(SPI_SETSIPINFO, 0, &sip, 0);
  }
}

LRESULT CMainDialog::OnStatusText(const std::u16string& text) {
  // Held over both steps, so that the label and the note get the same texts in the same order.
  ScopedLock hold(m_statusLock);
  const std::u16string shown = FitStatusText(text, m_layout.status.right - m_layout.status.left);
  m_status.SetWindowText(shown);
  UiNote("status", shown);
  return 0;
}

// The returned brush paints the control's background and is not deleted by the system, so the
// dialog's long-lived black brush is used instead of a new one for each call.
HBRUSH CMainDialog::OnCtlColor(HDC dc, HWND control) {
  if (control == m_video.m_hWnd) {
    SetBkColor(dc, kVideoBack);
    return m_blackBrush;
  }
  if (control == m_status.m_hWnd) SetTextColor(dc, kStatusText);
  return nullptr;
}

void CMainDialog::OnOK() {
  CMessageDialog question(this);
  if (question.DoModal() != IDOK) return;
  EndDialog(IDOK);
}

int CMainDialog::HitTestToolStrip(int x, int y) {
  RECT cell;
  // The member hides the free function of the same name, hence the qualifier; without it the call
  // would not reach the geometry code.
  const int id = viewer::HitTestToolStrip(m_layout, x, y, &cell);
  if (id >= kIdPtzFirst && id <= kIdSnapshot) {
    HDC dc = GetDC(m_hWnd);
    HPEN pen = CreatePen(PS_SOLID, 1, kStatusText);
    HGDIOBJ old_pen = SelectObject(dc, pen);
    // With a null brush Rectangle draws only the outline, and the button's picture stays visible
    // inside it.
    HGDIOBJ old_brush = SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, cell.left, cell.top, cell.right, cell.bottom);
    // The old objects go back into the device context first, because a pen that is still selected
    // must not be deleted.
    SelectObject(dc, old_pen);
    SelectObject(dc, old_brush);
    DeleteObject(pen);
    ReleaseDC(m_hWnd, dc);
  }
  return id;
}

void CMainDialog::OnLButtonDown(int x, int y) {
  const int id = HitTestToolStrip(x, y);
  if (id >= kIdPtzFirst && id <= kIdPtzLast) OnPtzButton(id);
  else if (id == kIdSnapshot) OnSnapshot();
  else if (id == kIdExitArea) OnOK();
}

void CMainDialog::OnLButtonUp(int x, int y) {
  // Removes the frame drawn on the press: TRUE asks for the background to be erased, and
  // OnEraseBkgnd draws the strip picture again.
  InvalidateRect(&m_layout.strip, TRUE);
  // The stop goes out for a lift anywhere after a PTZ press (the pen may
  // have slid off the strip), and for a lift inside the PTZ cells.
  if (m_bPtzPressed || InPtzPart(m_layout, x, y)) {
    m_bPtzPressed = false;
    if (m_pLiveSource != nullptr) m_pLiveSource->SendPtz(kPtzStop);
  }
}

void CMainDialog::OnPtzButton(int id) {
  // The button's text only when its commands go out; without a connection
  // nothing is sent, and the status line says that.
  if (m_pLiveSource == nullptr || m_pLiveSource->SendPtz(kPtzStop) != 0) {
    PostViewerStatus(m_hWnd, ResString(kStringNotConnected));
    return;
  }
  // Set only once the first stop was accepted, so after a refused press a lift outside the PTZ
  // cells sends nothing.
  m_bPtzPressed = true;
  // The texts follow the button order: 123 uses string 106 and 132 uses string 115.
  PostViewerStatus(m_hWnd, ResString(UINT(106 + (id - kIdPtzFirst))));
  m_pLiveSource->SendPtz(PtzCommandOfButton(id));
}

void CMainDialog::OnSnapshot() {
  // Said after the try: saved, nothing to save yet, or not saved.
  UINT text = kStringNoPicture;
  if (m_pDecoder != nullptr && m_pDecoder->HasPicture())
    text = m_pDecoder->Snapshot() >= 0 ? kStringSnapshotSaved : kStringSnapshotFailed;
  PostViewerStatus(m_hWnd, ResString(text));
}

// Runs on its own thread until Shutdown sets m_bStopSdl. The bounded wait lets the loop look at
// the flag again even when no event arrives.
void CMainDialog::SdlEventThread() {
  while (!m_bStopSdl.load()) {
    VideoEvent ev;
    if (!WaitVideoEvent(&ev, 500)) continue;
    // A quit event ends the loop only together with the stop flag; one that arrives without it is
    // ignored.
    if (ev.kind == VideoEvent::kQuit) {
      if (m_bStopSdl.load()) break;
      continue;
    }
    if (ev.kind == VideoEvent::kPenUp) {
      // Each pen-up flips between window and full screen. The separate load and store are enough
      // because only this thread writes the flag.
      const unsigned char full = m_bFullScreen.load() ? 0 : 1;
      m_bFullScreen.store(full);
      if (m_pDecoder != nullptr) m_pDecoder->SetFullScreen(full);
    } else if (ev.kind == VideoEvent::kPenDown) {
      Logger::Instance().Log(Logger::kInfo, "video window: pen down");
    }
  }
}

void CMainDialog::Shutdown() {
  if (m_bShutDown) return;
  // Set before the work starts, so a second call, such as the destructor's, returns at once.
  m_bShutDown = true;
  // A connect worker that waits for the phone's data link gives up.
  CellularConnection::Instance().StopWaiting();
  // Threads that may be sending a status text to this window end while the
  // user-interface thread keeps serving them.
  RunWhilePumping([this] {
    // The connect worker is joined first because it uses both the live source and the decoder,
    // which are deleted further down.
    if (m_hConnectWorker != nullptr) {
      WaitForSingleObject(m_hConnectWorker, INFINITE);
      CloseHandle(m_hConnectWorker);
      m_hConnectWorker = nullptr;
    }
    if (m_hSdlThread != nullptr) {
      // The flag must be set before the quit event is sent: SdlEventThread skips a quit it sees
      // while the flag is still false.
      m_bStopSdl.store(true);
      QuitVideoEvents();
      WaitForSingleObject(m_hSdlThread, INFINITE);
      CloseHandle(m_hSdlThread);
      m_hSdlThread = nullptr;
    }
    delete m_pLiveSource;
    m_pLiveSource = nullptr;
    if (m_pDecoder != nullptr) {
      m_pDecoder->Stop();
      delete m_pDecoder;
      m_pDecoder = nullptr;
    }
  });
  // OnEraseBkgnd tests both pictures, so a repaint after this point simply leaves them out.
  m_banner.reset();
  m_strip.reset();
  if (m_blackBrush != nullptr) {
    DeleteObject(m_blackBrush);
    m_blackBrush = nullptr;
  }
}

}  // namespace kiv::viewer
