// The viewer's live-view dialog: a banner, the channel list with the
// connect and settings buttons, the video window, a status line and the
// tool strip of PTZ buttons and the snapshot button. It owns the live data
// source and the decoder thread, runs the connect worker, opens the
// settings dialog and asks before the program ends.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "mobile/sync.h"
#include "mobile/ui/afx.h"
#include "mobile/ui/gdi.h"
#include "ui/layout.h"
#include "util/critical_section.h"

namespace kiv::viewer {

class LiveDataSource;
class VideoDecodeThread;

// The server a fresh viewer logs in to (a build option).
#ifndef KIV_VIEWER_DEFAULT_SERVER
#define KIV_VIEWER_DEFAULT_SERVER "192.168.1.100"
#endif

// The PTZ command of tool-strip button 123-132 (sent after a stop).
int PtzCommandOfButton(int id);

class CMainDialog : public mobile::CDialog {
 public:
  CMainDialog();
  ~CMainDialog() override;

  mobile::BOOL OnInitDialog() override;
  // The exit question; ends the dialog (IDOK) only when it is answered OK.
  void OnOK() override;
  // Escape and the cancel command do nothing.
  void OnCancel() override {}

  void LayoutControls();
  void LoadPictures();
  mobile::BOOL OnEraseBkgnd(mobile::HDC dc);
  std::u16string LoadTitle();
  void LoadChannelList();
  void OnConnect();
  void OnChannelSelChange();
  void OnSettings();
  mobile::LRESULT OnStatusText(const std::u16string& text);
  // The button under a point of the client area (framing its cell).
  int HitTestToolStrip(int x, int y);
  void OnLButtonDown(int x, int y);
  void OnLButtonUp(int x, int y);
  void OnPtzButton(int id);
  void OnSnapshot();

  // Stops and joins every thread of the dialog and frees what they use
  // (the destructor does it when it was not done).
  void Shutdown();

  const MainLayout& layout() const { return m_layout; }
  LiveDataSource* live_source() const { return m_pLiveSource; }

 private:
  void StartConnectWorker();
  void ConnectWorker(int channel);
  void SdlEventThread();
  mobile::HBRUSH OnCtlColor(mobile::HDC dc, mobile::HWND control);

  const mobile::Picture* m_pIcon = nullptr;
  CriticalSection m_statusLock;
  mobile::HBRUSH m_blackBrush = nullptr;
  mobile::CStatic m_channelLabel;
  mobile::CComboBox m_channelList;
  mobile::CButton m_connect;
  mobile::CButton m_settings;
  mobile::CStatic m_status;
  mobile::CStatic m_video;
  MainLayout m_layout;
  std::optional<mobile::Picture> m_banner;
  std::optional<mobile::Picture> m_strip;
  LiveDataSource* m_pLiveSource = nullptr;
  VideoDecodeThread* m_pDecoder = nullptr;
  mobile::HANDLE m_hConnectWorker = nullptr;
  int m_nChosenChannel = 0;
  std::string m_strServer;
  mobile::DWORD m_nPort = 0;
  mobile::HANDLE m_hSdlThread = nullptr;
  std::atomic<bool> m_bStopSdl{false};
  std::atomic<unsigned char> m_bFullScreen{0};
  // A PTZ button was pressed and its stop is still due.
  bool m_bPtzPressed = false;
  bool m_bShutDown = false;
};

}  // namespace kiv::viewer
