// The phone's connection manager and dial-up (RAS) list, as a stand-in: the
// data link's state is the phone setting "link" in the root, which tests
// change while the program runs:
//   "up"          the link is connected (also when the setting is missing)
//   "down"        the link never comes up
//   "up-after N"  a requested connection reports connected from its N-th
//                 status query on
// Connections are requested, polled and released as on the phone; no
// notice messages are sent to the window given with a request.
#pragma once

#include <cstdint>

#include "mobile/types.h"

namespace kiv::mobile {

using HCONNMGR = struct ConnMgrConnection*;

extern const GUID IID_DestNetInternet;  // {436EF144-B4FB-4863-A041-8F905A62C572}
extern const GUID IID_DestNetCorp;      // {A1182988-0D73-439E-87AD-2A5B369F808B}

constexpr DWORD CONNMGR_PARAM_GUIDDESTNET = 0x1;
constexpr DWORD CONNMGR_FLAG_PROXY_HTTP = 0x1;
constexpr DWORD CONNMGR_FLAG_PROXY_WAP = 0x2;
constexpr DWORD CONNMGR_FLAG_PROXY_SOCKS4 = 0x4;
constexpr DWORD CONNMGR_FLAG_PROXY_SOCKS5 = 0x8;
constexpr DWORD CONNMGR_PRIORITY_USERINTERACTIVE = 0x8000;
constexpr DWORD CONNMGR_PRIORITY_HIPRIBKGND = 0x0200;

constexpr DWORD CONNMGR_STATUS_UNKNOWN = 0x00;
constexpr DWORD CONNMGR_STATUS_CONNECTED = 0x10;
constexpr DWORD CONNMGR_STATUS_DISCONNECTED = 0x20;
constexpr DWORD CONNMGR_STATUS_CONNECTIONFAILED = 0x21;
constexpr DWORD CONNMGR_STATUS_WAITINGCONNECTION = 0x40;

constexpr LONG S_OK = 0;
constexpr LONG E_FAIL = LONG(0x80004005u);
constexpr LONG E_INVALIDARG = LONG(0x80070057u);
constexpr LONG E_TIMEOUT = LONG(0x800705B4u);

struct CONNMGR_CONNECTIONINFO {
  DWORD cbSize = 0;
  DWORD dwParams = 0;
  DWORD dwFlags = 0;
  DWORD dwPriority = 0;
  BOOL bExclusive = FALSE;
  BOOL bDisabled = FALSE;
  GUID guidDestNet;
  HWND hWnd = nullptr;
  UINT uMsg = 0;
  LPARAM lParam = 0;
  uint32_t ulMaxCost = 0;
  uint32_t ulMaxConnLatency = 0;
};

// Requests a connection; *connection receives its handle.
LONG ConnMgrEstablishConnection(const CONNMGR_CONNECTIONINFO* info, HCONNMGR* connection);
// The same, waiting up to `timeout_ms` (system time) until it is connected.
LONG ConnMgrEstablishConnectionSync(const CONNMGR_CONNECTIONINFO* info, HCONNMGR* connection, DWORD timeout_ms,
                                    DWORD* status);
// The state of a requested connection.
LONG ConnMgrConnectionStatus(HCONNMGR connection, DWORD* status);
// Gives a connection back; `cache` > 0 would keep the link up a while.
LONG ConnMgrReleaseConnection(HCONNMGR connection, LONG cache);

// Test-facing: status queries answered since the program started.
uint64_t ConnMgrStatusQueries();

// Dial-up connections: the requested connections that are connected.
using HRASCONN = struct ConnMgrConnection*;
struct RASCONN {
  DWORD dwSize = 0;
  HRASCONN hrasconn = nullptr;
  WCHAR szEntryName[21] = {};
};
constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
constexpr DWORD ERROR_INVALID_SIZE = 632;
// Fills `table` (of *size bytes, entries' dwSize set) and *count. 0 or an
// error code (*size then holds the size needed when the table is too small).
DWORD RasEnumConnections(RASCONN* table, DWORD* size, DWORD* count);
DWORD RasHangUp(HRASCONN conn);

}  // namespace kiv::mobile
