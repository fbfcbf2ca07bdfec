// The phone's data link. Before the viewer's TCP connection is used, the
// link must be up: `CellularConnection` asks the connection manager for a
// connection to the Internet and waits until it is connected.
#pragma once

#include "mobile/connmgr.h"
#include "mobile/sync.h"
#include "mobile/types.h"

namespace kiv::viewer {

using mobile::DWORD;
using mobile::HWND;

// A data link as the network library sees it.
class CellularLink {
 public:
  virtual ~CellularLink() = default;
  virtual void Release() = 0;
  virtual int HangUpRasConnections() = 0;
  virtual int ConnectInternet() = 0;
  virtual int ConnectAsync(int kind, HWND window) = 0;
  virtual bool IsConnected(DWORD status) = 0;
  virtual int GetStatus(DWORD* status) = 0;
  virtual int ConnectSync(int kind) = 0;
};

class CellularConnection : public CellularLink {
 public:
  static constexpr unsigned kNotifyMessage = 2025;
  static constexpr int kPollCount = 200;
  static constexpr DWORD kPollIntervalMs = 100;
  static constexpr DWORD kSyncTimeoutMs = 30000;

  // The single object, created on first use and destroyed at exit (which
  // releases a held connection).
  static CellularConnection& Instance();

  // Gives back the held connection, if any.
  void Release() override;
  // Hangs up every dial-up connection: 1 when all were hung up, 0 when
  // there were none or one failed.
  int HangUpRasConnections() override;
  // ConnectSync(1).
  int ConnectInternet() override;
  // Requests a connection for destination `kind` (1 Internet, else the
  // work network) and polls its status up to 200 times, 100 ms apart: 1 as
  // soon as it is connected, 0 after the 200th poll.
  int ConnectAsync(int kind, HWND window) override;
  bool IsConnected(DWORD status) override { return status == mobile::CONNMGR_STATUS_CONNECTED; }
  // The held connection's status into *status (unchanged on failure); 1.
  int GetStatus(DWORD* status) override;
  // Requests a connection and waits up to 30 s for it: 1 or 0.
  int ConnectSync(int kind) override;

  // Requests a connection without waiting; 1 when the request was taken.
  int EstablishAsync(int kind);

  // The program ends: a ConnectAsync that waits for the link gives up
  // (0) at once, and so does every later one.
  void StopWaiting();

  ~CellularConnection() override;
  CellularConnection(const CellularConnection&) = delete;
  CellularConnection& operator=(const CellularConnection&) = delete;

 private:
  CellularConnection();
  mobile::CONNMGR_CONNECTIONINFO MakeInfo(int kind, DWORD priority, HWND window) const;

  mobile::HCONNMGR connection_ = nullptr;
  HWND window_ = nullptr;
  unsigned message_ = kNotifyMessage;
  // Set by StopWaiting (manual reset).
  mobile::HANDLE stop_waiting_ = nullptr;
};

}  // namespace kiv::viewer
