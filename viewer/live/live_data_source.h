// The viewer's live-view object: it owns the current recorder client
// (AgentServerAgent), starts a login, lets a worker wait for the recorder's
// device record, forwards channel switches and PTZ commands, and turns the
// connection's states into status texts for the main window.
//
// Threads: the agent reports on its connection thread (the provider
// operations); Start, Close and WaitForDeviceInfo run on a worker;
// SwitchChannel, SendPtz and friends on the user-interface thread. The
// device-record event ("DVSMutext", manual reset) hands the login's outcome
// to the waiting worker; it is reset before the login is sent, so a record
// that comes before the wait starts is still seen. Replacing the agent takes
// the agent lock exclusively, forwarding a request takes it shared: no
// request ever reaches an agent being deleted, and a slow request does not
// hold up another. Status texts are posted as copies (viewer_status.h): the
// connection thread never waits for the user-interface thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "client/agent_server_agent.h"
#include "client/live_show_data_provider.h"
#include "mobile/sync.h"
#include "mobile/types.h"

namespace kiv::viewer {

// How long a worker waits for the device record (system time).
constexpr mobile::DWORD kDeviceInfoWaitMs = 30000;

// Resource strings of the connection states.
constexpr unsigned kStringConnected = 133;
constexpr unsigned kStringWaitingForVideo = 144;
constexpr unsigned kStringConnectFailed = 134;
constexpr unsigned kStringConnectionEnded = 135;
// A connect that timed out (only traced).
constexpr int kStatusConnectTimeout = 7;

// How the last login ended, as far as a worker waiting for it knows.
enum class LoginOutcome {
  kPending,        // nothing yet
  kDeviceRecord,   // the recorder answered with its device record
  kRefused,        // the recorder refused the login (GetLoginResult)
  kConnectFailed,  // no connection to the recorder could be made
  kEnded,          // the connection ended before any answer
};

class LiveDataSource : public LiveShowDataProvider {
 public:
  explicit LiveDataSource(mobile::HWND main_window);
  virtual ~LiveDataSource();
  LiveDataSource(const LiveDataSource&) = delete;
  LiveDataSource& operator=(const LiveDataSource&) = delete;

  // A new agent for server:port, then the login on `channel` (its low
  // byte). The strings are copies. Open's result.
  int Start(int channel, std::string server, int port, std::string user, std::string password);
  // Stores the port and deletes the current agent; unless `only_delete`,
  // makes a new one reporting to this source.
  void CreateAgent(const std::string& server, int port, int only_delete);
  // Resets the device-record event and sends the login. 0, or the agent's
  // failure code (4) with a trace; 4 when there is no agent. A login that
  // cannot be sent ends at once (kConnectFailed).
  int Open(std::string user, std::string password);
  // Waits up to kDeviceInfoWaitMs for the login's outcome: true when a
  // device record came. A refusal, a failed connect or a connection that
  // ended first end the wait at once (LastLoginOutcome tells which).
  bool WaitForDeviceInfo();
  LoginOutcome LastLoginOutcome() const { return outcome_.load(); }
  void GetDeviceInfo(DeviceInfo* out);
  // Stops the current agent's connection (the agent stays).
  void Close();
  // Asks the recorder for `destChannel`; nothing when no agent exists. The
  // picture restarts at the new channel's first key frame. 0 when the
  // request went to the recorder's connection, else 4 (no connection:
  // nothing was sent).
  int SwitchChannel(int source, int destChannel);
  // A PTZ command; 0, or 4 when there is no connection to send it on.
  int SendPtz(int command);
  void SetVideoEnabled(int on);
  // The channel the recorder last confirmed; 0 when no agent exists.
  int GetCurrentChannel();
  // Keeps a copy of the text and posts one to the main window as
  // WM_VIEWER_STATUS.
  void PostStatusText(std::u16string_view text);

  // LiveShowDataProvider (connection thread).
  void OnLoginResponse(int code) override;
  void OnNotify(const void* record, int size) override;
  void OnStatus(int code) override;
  void OnDvsInfo(const DeviceInfo* info) override;

  int GetLoginResult() const { return login_result_.load(); }
  int GetPort() const { return port_.load(); }
  bool HasAgent();
  std::u16string LastStatusText();

 private:
  // Records how the login ended (the first outcome only) and wakes the
  // waiting worker.
  void EndLoginWait(LoginOutcome outcome);

  mobile::HANDLE device_event_ = nullptr;
  std::atomic<int> login_result_{0};
  std::atomic<LoginOutcome> outcome_{LoginOutcome::kPending};
  std::atomic<int> port_{0};
  std::atomic<int> login_channel_{0};
  std::shared_mutex agent_lock_;
  std::unique_ptr<AgentServerAgent> agent_;
  std::mutex text_lock_;  // status text and device record
  std::u16string status_text_;
  mobile::HWND main_window_;
  DeviceInfo device_info_{};
  std::atomic<int> success_{1};
};

}  // namespace kiv::viewer
