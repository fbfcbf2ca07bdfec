/*
 * Holds at most one connection manager handle and gives it back before each new request, so that a
 * held handle is not overwritten and lost. ConnectAsync sends a request and polls for the result,
 * while ConnectSync blocks in the connection manager. Both build their request with MakeInfo.
 * StopWaiting cuts the polling short through an event, and HangUpRasConnections deals with dial-up
 * connections apart from the held handle.
 */
#include "net/cellular_connection.h"

#include <cstdio>

#include "mobile/phone.h"
#include "mobile/sync.h"
#include "util/utilities.h"

namespace kiv::viewer {

using namespace kiv::mobile;

CellularConnection& CellularConnection::Instance() {
  static CellularConnection instance;
  return instance;
}

// Manual reset and not signalled at first: once set it stays set, so later waits return at once
// too.
CellularConnection::CellularConnection() : stop_waiting_(CreateEvent(TRUE, FALSE)) {}

CellularConnection::~CellularConnection() {
  Release();
  if (stop_waiting_ != nullptr) CloseHandle(stop_waiting_);
}

void CellularConnection::StopWaiting() {
  if (stop_waiting_ != nullptr) SetEvent(stop_waiting_);
}

// Kind 1 asks for the Internet without proxy flags, kind 0 for the work network with them, and
// another value such as 2 for the work network without them.
CONNMGR_CONNECTIONINFO CellularConnection::MakeInfo(int kind, DWORD priority, HWND window) const {
  CONNMGR_CONNECTIONINFO info{};
  info.cbSize = sizeof info;
  info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
  info.dwFlags = kind == 0 ? (CONNMGR_FLAG_PROXY_HTTP | CONNMGR_FLAG_PROXY_WAP | CONNMGR_FLAG_PROXY_SOCKS4 |
                              CONNMGR_FLAG_PROXY_SOCKS5)
                           : 0;
  info.dwPriority = priority;
  info.bExclusive = FALSE;
  info.bDisabled = FALSE;
  info.guidDestNet = kind == 1 ? IID_DestNetInternet : IID_DestNetCorp;
  info.hWnd = window;
  info.uMsg = window != nullptr ? message_ : 0;
  return info;
}

void CellularConnection::Release() {
  if (connection_ != nullptr) {
    ConnMgrReleaseConnection(connection_, 0);
    connection_ = nullptr;
  }
}

int CellularConnection::EstablishAsync(int kind) {
  Release();
  CONNMGR_CONNECTIONINFO info = MakeInfo(kind, CONNMGR_PRIORITY_USERINTERACTIVE, window_);
  return ConnMgrEstablishConnection(&info, &connection_) >= 0 ? 1 : 0;
}

int CellularConnection::ConnectAsync(int kind, HWND window) {
  window_ = window;
  EstablishAsync(kind);  // only the polled status decides
  for (int i = 0; i < kPollCount; ++i) {
    // Set afresh for each poll, since a failed query leaves it unchanged and an old status would
    // be read again.
    DWORD status = CONNMGR_STATUS_UNKNOWN;
    GetStatus(&status);
    if (IsConnected(status)) return 1;
    // The pause between two polls, cut short when the program ends.
    if (stop_waiting_ == nullptr) Sleep(kPollIntervalMs);
    else if (WaitForSingleObject(stop_waiting_, kPollIntervalMs) == WAIT_OBJECT_0) return 0;
  }
  return 0;
}

int CellularConnection::GetStatus(DWORD* status) {
  ConnMgrConnectionStatus(connection_, status);
  return 1;
}

int CellularConnection::ConnectSync(int kind) {
  Release();
  CONNMGR_CONNECTIONINFO info = MakeInfo(kind, CONNMGR_PRIORITY_HIPRIBKGND, nullptr);
  DWORD status = 0;
  return ConnMgrEstablishConnectionSync(&info, &connection_, kSyncTimeoutMs, &status) >= 0 ? 1 : 0;
}

int CellularConnection::ConnectInternet() { return ConnectSync(1); }

int CellularConnection::HangUpRasConnections() {
  RASCONN table[20];
  // RasEnumConnections reads the structure size from the first entry, so it must be set before the
  // call.
  table[0].dwSize = sizeof(RASCONN);
  DWORD size = sizeof table;
  DWORD count = 0;
  char text[256];
  DWORD r = RasEnumConnections(table, &size, &count);
  if (r != 0) {
    std::snprintf(text, sizeof text, "RasEnumConnections Error: %ld", long(r));
    DebugTrace(text);
    return 0;
  }
  if (count == 0) {
    std::snprintf(text, sizeof text, "No open RAS connections");
    DebugTrace(text);
    return 0;
  }
  // The first failure ends the loop, so the connections after it are not hung up.
  for (DWORD i = 0; i < count; ++i)
    if (RasHangUp(table[i].hrasconn) != 0) return 0;
  return 1;
}

}  // namespace kiv::viewer
