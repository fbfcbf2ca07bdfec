/*
 * Carries a recorder login from request to outcome and passes later requests on to the agent that
 * holds the connection. Open clears the event and the outcome before sending; the agent's
 * callbacks then settle the login, and the first to do so wakes the worker in WaitForDeviceInfo.
 * agent_lock_ guards the agent pointer, text_lock_ the status text and device record, and the
 * codes shared between threads are atomics.
 */
#include "live/live_data_source.h"

#include <cstring>

#include "live/viewer_status.h"
#include "mobile/ui/resources.h"
#include "util/logger.h"

namespace kiv::viewer {

namespace {

void Trace(int level, const char* text) { Logger::Instance().Log(level, text); }

std::u16string ResourceString(unsigned id) { return mobile::LoadStringText(mobile::GetResourceModule(), id); }

}  // namespace

LiveDataSource::LiveDataSource(mobile::HWND main_window)
    : device_event_(mobile::CreateEvent(mobile::TRUE, mobile::FALSE, u"DVSMutext")), main_window_(main_window) {}

LiveDataSource::~LiveDataSource() {
  {
    // The agent goes first, while the event and the members its callbacks use still exist; the
    // handle is closed only after its thread has stopped.
    std::unique_lock<std::shared_mutex> lk(agent_lock_);
    agent_.reset();  // stops its connection thread
  }
  mobile::CloseHandle(device_event_);
}

int LiveDataSource::Start(int channel, std::string server, int port, std::string user, std::string password) {
  // The old agent is deleted before Open sets the outcome back to pending, so an end it reports
  // while stopping does not count against the new login. The channel must be stored before Open,
  // which reads it.
  CreateAgent(server, port, 0);
  login_result_.store(0);
  login_channel_.store(channel);
  return Open(std::move(user), std::move(password));
}

void LiveDataSource::CreateAgent(const std::string& server, int port, int only_delete) {
  port_.store(port);
  std::unique_lock<std::shared_mutex> lk(agent_lock_);
  // Deleting the agent stops its connection thread while this lock is held. The provider callbacks
  // therefore stay off agent_lock_; one that waited for it could hold up that stop.
  agent_.reset();
  if (only_delete) return;
  agent_ = std::make_unique<AgentServerAgent>(server.c_str(), port);
  agent_->SetProvider(this);
}

int LiveDataSource::Open(std::string user, std::string password) {
  mobile::ResetEvent(device_event_);
  // EndLoginWait changes only a pending outcome. If the previous login's result were left here,
  // the new answer would be ignored and the event never set.
  outcome_.store(LoginOutcome::kPending);
  std::shared_lock<std::shared_mutex> lk(agent_lock_);
  // Only the low byte of the channel is sent: 259 (0x103) would go out as 3.
  int r = agent_ ? agent_->SendLoginReqeust(user.c_str(), password.c_str(), login_channel_.load() & 0xFF)
                 : AgentServerAgent::kNotConnected;
  if (r != 0) {
    Trace(Logger::kError, "LiveDataSource::Open Send Login Reqeust Failed ! ");
    EndLoginWait(LoginOutcome::kConnectFailed);
    return r;
  }
  return 0;
}

void LiveDataSource::EndLoginWait(LoginOutcome outcome) {
  // Only the first outcome of a login counts (a refused login's connection
  // ends after the refusal).
  LoginOutcome pending = LoginOutcome::kPending;
  // The outcome is stored before the event is set, so the woken worker reads the settled value. If
  // a refusal is followed by the connection's end, the exchange fails the second time and kRefused
  // stays.
  if (outcome_.compare_exchange_strong(pending, outcome)) mobile::SetEvent(device_event_);
}

bool LiveDataSource::WaitForDeviceInfo() {
  if (mobile::WaitForSingleObject(device_event_, kDeviceInfoWaitMs) != mobile::WAIT_OBJECT_0) return false;
  // The event also fires for a refusal or a lost connection, so waking alone does not mean
  // success. After a timeout the function has already returned false, and the outcome may still be
  // pending.
  return outcome_.load() == LoginOutcome::kDeviceRecord && success_.load() == 1;
}

void LiveDataSource::GetDeviceInfo(DeviceInfo* out) {
  if (out == nullptr) return;
  std::lock_guard<std::mutex> lk(text_lock_);
  *out = device_info_;
}

void LiveDataSource::Close() {
  std::shared_lock<std::shared_mutex> lk(agent_lock_);
  if (agent_) agent_->Close();
}

int LiveDataSource::SwitchChannel(int source, int destChannel) {
  std::shared_lock<std::shared_mutex> lk(agent_lock_);
  if (!agent_) return AgentServerAgent::kNotConnected;
  // The new channel's pictures start at its key frame.
  agent_->ClearKeyFrameSeen();
  return agent_->SendChannelDataRequest(source & 0xFF, destChannel & 0xFF);
}

int LiveDataSource::SendPtz(int command) {
  std::shared_lock<std::shared_mutex> lk(agent_lock_);
  return agent_ ? agent_->PTZControl_Request(command) : AgentServerAgent::kNotConnected;
}

void LiveDataSource::SetVideoEnabled(int on) {
  std::shared_lock<std::shared_mutex> lk(agent_lock_);
  if (agent_) agent_->SetVideoEnabled(on);
}

int LiveDataSource::GetCurrentChannel() {
  std::shared_lock<std::shared_mutex> lk(agent_lock_);
  return agent_ ? agent_->GetCurrentChannel() : 0;
}

bool LiveDataSource::HasAgent() {
  std::shared_lock<std::shared_mutex> lk(agent_lock_);
  return agent_ != nullptr;
}

void LiveDataSource::PostStatusText(std::u16string_view text) {
  {
    std::lock_guard<std::mutex> lk(text_lock_);
    status_text_.assign(text);
  }
  // Posted after text_lock_ is released, from the caller's text rather than the stored copy, so
  // the lock is not held during the post.
  PostViewerStatus(main_window_, text);
}

std::u16string LiveDataSource::LastStatusText() {
  std::lock_guard<std::mutex> lk(text_lock_);
  return status_text_;
}

void LiveDataSource::OnLoginResponse(int code) {
  char line[128];
  LogMessage(line, sizeof line).Append(" LiveShowDataProvider::OnLoginResponse Response Code ").AppendInt(code);
  Trace(Logger::kInfo, line);
  login_result_.store(code);
  success_.store(code == 1 ? 1 : 0);
  // A refusal wakes a waiting worker at once; an acceptance waits for the
  // device record.
  if (code != 1) EndLoginWait(LoginOutcome::kRefused);
}

void LiveDataSource::OnNotify(const void*, int) {}

void LiveDataSource::OnStatus(int code) {
  switch (code) {
    case kStatusConnected:
      // Only the line is up: whatever listens there is not yet known to be
      // a recorder ("Connecting to the recorder..." stays). "Connected"
      // comes with the recorder's device record.
      break;
    case kStatusConnectFailed:
      PostStatusText(ResourceString(kStringConnectFailed));
      // A waiting worker learns at once that no answer can come.
      EndLoginWait(LoginOutcome::kConnectFailed);
      break;
    case kStatusConnectionEnded:
      PostStatusText(ResourceString(kStringConnectionEnded));
      EndLoginWait(LoginOutcome::kEnded);
      break;
    // Leaves the login pending: the worker goes on waiting until another callback settles it or
    // kDeviceInfoWaitMs runs out.
    case kStatusConnectTimeout:
      Trace(Logger::kWarning, "Liveshow connect timeout ");
      break;
    default:
      break;
  }
}

void LiveDataSource::OnDvsInfo(const DeviceInfo* info) {
  if (info == nullptr) return;
  {
    // Stored before EndLoginWait below, so a worker it wakes finds the record filled in when it
    // calls GetDeviceInfo.
    std::lock_guard<std::mutex> lk(text_lock_);
    device_info_ = *info;
  }
  success_.store(1);
  // The recorder answered the login: connected, the pictures to come.
  PostStatusText(ResourceString(kStringConnected));
  // Both texts are posted, but LastStatusText keeps only this second one.
  PostStatusText(ResourceString(kStringWaitingForVideo));
  EndLoginWait(LoginOutcome::kDeviceRecord);
}

}  // namespace kiv::viewer
