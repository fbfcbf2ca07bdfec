/*
 * Tracks requested connections and reports each as up or waiting by comparing how often its status
 * was asked with what the "link" setting demands. A request puts a handle in the live set, each
 * status query raises that handle's count, and the RAS calls list or hang up the same handles. One
 * lock guards the set and its records, and a handle stays valid until it is released.
 */
#include "mobile/connmgr.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "mobile/phone.h"

namespace kiv::mobile {

const GUID IID_DestNetInternet = {0x436EF144, 0xB4FB, 0x4863, {0xA0, 0x41, 0x8F, 0x90, 0x5A, 0x62, 0xC5, 0x72}};
const GUID IID_DestNetCorp = {0xA1182988, 0x0D73, 0x439E, {0x87, 0xAD, 0x2A, 0x5B, 0x36, 0x9F, 0x80, 0x8B}};

struct ConnMgrConnection {
  GUID dest;
  uint64_t polls = 0;  // status queries so far
  // Set by RasHangUp and never cleared, so the connection reports disconnected until it is
  // released.
  bool hung_up = false;
};

namespace {

std::mutex g_lock;
std::set<ConnMgrConnection*>& Live() {
  static auto* live = new std::set<ConnMgrConnection*>;  // handles may be released at exit
  return *live;
}
std::atomic<uint64_t> g_queries{0};

// How many status queries a connection needs before it is up; -1 never.
long PollsNeeded() {
  // Asked for on each call rather than stored with the connection, so a changed setting also
  // reaches connections already requested.
  auto s = PhoneSetting("link");
  if (!s || s->empty() || *s == "up") return 0;
  if (*s == "down") return -1;
  if (s->rfind("up-after", 0) == 0) {
    std::string n = s->substr(8);
    size_t b = n.find_first_not_of(" \t");
    // No number after the word counts as 0: up at once.
    if (b == std::string::npos) return 0;
    char* end = nullptr;
    long v = std::strtol(n.c_str() + b, &end, 10);
    // The number must run to the end of the text: "up-after 3" gives 3, while "up-after 3x" or a
    // negative number falls through to -1.
    if (end != nullptr && *end == '\0' && v >= 0) return v;
  }
  return -1;  // anything else is a link that does not work
}

bool Known(ConnMgrConnection* c) { return c != nullptr && Live().count(c) != 0; }

// Answers one status query; under the lock.
DWORD Query(ConnMgrConnection* c) {
  ++c->polls;
  ++g_queries;
  if (c->hung_up) return CONNMGR_STATUS_DISCONNECTED;
  long need = PollsNeeded();
  if (need < 0) return CONNMGR_STATUS_WAITINGCONNECTION;
  // The query being answered is already counted: with "up-after 3" the first two report waiting
  // and the third connected.
  return c->polls >= uint64_t(need) ? CONNMGR_STATUS_CONNECTED : CONNMGR_STATUS_WAITINGCONNECTION;
}

bool ValidInfo(const CONNMGR_CONNECTIONINFO* info) {
  return info != nullptr && info->cbSize == sizeof(CONNMGR_CONNECTIONINFO) &&
         (info->dwParams & CONNMGR_PARAM_GUIDDESTNET) != 0;
}

}  // namespace

LONG ConnMgrEstablishConnection(const CONNMGR_CONNECTIONINFO* info, HCONNMGR* connection) {
  if (!ValidInfo(info) || connection == nullptr) return E_INVALIDARG;
  auto* c = new ConnMgrConnection{info->guidDestNet};
  std::lock_guard<std::mutex> lk(g_lock);
  Live().insert(c);
  *connection = c;
  return S_OK;
}

// Polls about every 100 ms, and at least once even with a time-out of 0. After E_TIMEOUT the
// handle in *connection is still live, so the caller has to release it.
LONG ConnMgrEstablishConnectionSync(const CONNMGR_CONNECTIONINFO* info, HCONNMGR* connection, DWORD timeout_ms,
                                    DWORD* status) {
  LONG r = ConnMgrEstablishConnection(info, connection);
  if (r != S_OK) return r;
  DWORD start = GetTickCount();
  while (true) {
    DWORD st = CONNMGR_STATUS_UNKNOWN;
    ConnMgrConnectionStatus(*connection, &st);
    if (status != nullptr) *status = st;
    if (st == CONNMGR_STATUS_CONNECTED) return S_OK;
    // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
    if (GetTickCount() - start >= timeout_ms) return E_TIMEOUT;
    Sleep(100);
  }
}

LONG ConnMgrConnectionStatus(HCONNMGR connection, DWORD* status) {
  if (status == nullptr) return E_INVALIDARG;
  std::lock_guard<std::mutex> lk(g_lock);
  if (!Known(connection)) return E_INVALIDARG;  // the status stays as it was
  *status = Query(connection);
  return S_OK;
}

LONG ConnMgrReleaseConnection(HCONNMGR connection, LONG) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (!Known(connection)) return E_INVALIDARG;
  Live().erase(connection);
  delete connection;
  return S_OK;
}

uint64_t ConnMgrStatusQueries() { return g_queries.load(); }

DWORD RasEnumConnections(RASCONN* table, DWORD* size, DWORD* count) {
  if (size == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
  if (table != nullptr && table[0].dwSize != sizeof(RASCONN)) return ERROR_INVALID_SIZE;
  std::lock_guard<std::mutex> lk(g_lock);
  // Read once, under the lock held to the end, so that counting and filling pick the same entries.
  // Listing adds no poll.
  long need = PollsNeeded();
  DWORD n = 0;
  for (ConnMgrConnection* c : Live())
    if (!c->hung_up && need >= 0 && c->polls >= uint64_t(need)) ++n;
  DWORD bytes = n * DWORD(sizeof(RASCONN));
  if (table == nullptr || *size < bytes) {
    *size = bytes;
    *count = n;
    return n == 0 ? 0 : ERROR_BUFFER_TOO_SMALL;
  }
  DWORD i = 0;
  for (ConnMgrConnection* c : Live()) {
    if (c->hung_up || need < 0 || c->polls < uint64_t(need)) continue;
    table[i] = RASCONN{};
    table[i].dwSize = sizeof(RASCONN);
    table[i].hrasconn = c;
    const char16_t name[] = u"Internet";
    for (size_t k = 0; k < sizeof name / 2; ++k) table[i].szEntryName[k] = name[k];
    ++i;
  }
  *count = n;
  return 0;
}

DWORD RasHangUp(HRASCONN conn) {
  std::lock_guard<std::mutex> lk(g_lock);
  if (!Known(conn)) return ERROR_INVALID_HANDLE;
  conn->hung_up = true;
  return 0;
}

}  // namespace kiv::mobile
