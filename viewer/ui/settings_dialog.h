// The viewer's server settings: server, port, user name and password,
// the channel count and the first channel, named server records in
// "record.xml", and the connection test. The settings reach the registry
// only through a test that logs in and finds a recorder of ours.
#pragma once

#include <atomic>
#include <string>

#include "client/live_show_data_provider.h"
#include "live/live_data_source.h"
#include "mobile/sync.h"
#include "mobile/ui/afx.h"
#include "ui/layout.h"

namespace kiv::viewer {

class VideoDecodeThread;

// Control ids.
constexpr int kIdRecordList = 1050, kIdUser = 1051, kIdPassword = 1052, kIdServer = 1053, kIdPort = 1054,
              kIdChannelCount = 1055, kIdDefaultChannel = 1056, kIdRecordName = 1057, kIdSaveRecord = 1060,
              kIdTest = 1061, kIdCancelButton = 1062;

// Longest user name and password a login carries.
constexpr int kMaxUserChars = 31;
constexpr int kMaxPasswordChars = 15;
constexpr int kMaxServerChars = 30;

class CSettingsDialog : public mobile::CDialog {
 public:
  explicit CSettingsDialog(mobile::CWnd* parent = nullptr);
  ~CSettingsDialog() override;

  mobile::BOOL OnInitDialog() override;
  void DoDataExchange(mobile::CDataExchange* dx) override;
  // The base class's OK and Cancel, after the test worker has been stopped.
  void OnOK() override;
  void OnCancel() override;

  RECT ComputeControlRect(int id);
  void OnSize();
  void OnRecordDropDown();
  void OnRecordSelChange();
  void OnChannelCountChange();
  void OnSaveRecord();
  void OnTest();
  void OnTestResult(mobile::WPARAM result);
  void SaveSettings();
  void ShowTestFailure();
  void OnCancelButton();

  // The history text built from a combo's items and a value.
  static std::u16string BuildHistory(const mobile::CComboBox& combo, std::u16string_view value);

  mobile::CComboBox m_user;
  mobile::CComboBox m_server;
  mobile::CComboBox m_port;
  mobile::CComboBox m_channelCount;
  mobile::CComboBox m_defaultChannel;
  mobile::CComboBox m_recordList;
  mobile::CEdit m_password;
  mobile::CEdit m_recordName;
  mobile::CStatic m_labels[9];
  mobile::CButton m_test;
  mobile::CButton m_cancel;
  mobile::CButton m_saveRecord;

  std::u16string m_strRecord;
  std::u16string m_strName;
  std::u16string m_strServer;
  std::u16string m_strUser;
  std::u16string m_strPassword;
  std::u16string m_strPort;
  int m_nChannelCount = 0;
  std::atomic<int> m_bNoAnswer{0};
  // Why no device record came (m_bNoAnswer 1).
  std::atomic<LoginOutcome> m_noAnswer{LoginOutcome::kPending};
  mobile::HANDLE m_hTestThread = nullptr;
  LiveDataSource* m_pLiveSource = nullptr;
  VideoDecodeThread* m_pDecoder = nullptr;
  // The device record of the last test (written by the test worker before
  // it posts its result).
  DeviceInfo m_device{};

 private:
  // What the test worker works with, copied before it starts.
  struct TestJob {
    std::string server, user, password;
    int port = 0;
    int channel = 0;
  };
  void TestWorker(const TestJob& job);
  // Stops a running test worker (cutting its wait short) and joins it.
  void StopTestWorker();
  void FillDefaultChannels(int n);
  void SelectCount(std::u16string_view count_text);

  std::atomic<bool> m_bStopTest{false};
  bool m_bClosing = false;
};

}  // namespace kiv::viewer
