// The network server's state (tcpServer) and what its two halves share:
// the connections and the loop (net_server.cpp) and the users, logins,
// rights and router messages (communi_manage.cpp). Everything here is
// changed by the server's thread alone; timer callbacks only reset
// counters and timer numbers and set close requests (the atomics), and
// other modules' threads read user names and rights.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "core/module.h"
#include "net/login_failures.h"
#include "net/module_backlog.h"
#include "net/net_conn_io.h"
#include "net/net_src/net_listen.h"
#include "net/net_server.h"
#include "net/waiting_choice.h"
#include "net/console_gate.h"
#include "protocol/config_records.h"
#include "protocol/module_msg.h"

namespace kiv::net {

enum ConnKind : uint8_t { CONN_LOCAL = 0, CONN_TCP = 1, CONN_UDP = 2, CONN_MOBILE = 4 };

constexpr int kAccounts = kLoginAccounts;
constexpr int kFirstNetConn = 2;
constexpr int kFirstNetUser = 2;
constexpr int kAlarmKinds = 4;  // alarm input, cover, video loss, motion
constexpr int kChannelCount = 8;
// Conn::close_request of a connection whose wait for a login ran out (its
// line is printed as it closes, through its voice); any other request is 1.
constexpr int kCloseTimedOut = 2;
// What the data connections of all users together may hold of the entries
// 2-79: room is left for a command connection of each of the eight network
// users and one more, so that a new client always finds an entry, free or
// given up by a connection still waiting for its login.
constexpr int kDataConnEntries = (kNetConns - kFirstNetConn) - (kNetUsers - kFirstNetUser) - 1;

struct Conn {
  UniqueFd fd;                       // the socket while the server reads it
  std::atomic<int> sock{-1};         // its number; -1: the entry is free
  int self = 0;
  std::atomic<int> login_timer{-1};  // conn_timeout
  uint8_t kind = CONN_TCP;
  int failures = 0;                  // wrong passwords on this connection,
  int64_t failures_since_ms = 0;     // counted for five minutes from the first
  int data = 0;                      // handed to the network data module
  int logged_in = 0;
  std::atomic<int> close_request{0};
  sockaddr_in peer{};
  // Waiting for a login since (accepted, its first datagram, or its user
  // logged out): with every entry taken, one of them gives way
  // (WaitingChoice).
  int64_t waiting_since_ms = 0;
  // What it may say on the console (conn_voice).
  Voice voice;
  // A stream whose peer has gone (a send failed): nothing more is written
  // to it, and what it sent before is still read and carried out; it is
  // closed at the end of what it holds.
  bool unwritable = false;
  CmdReader in;
  OutQueue out{kConnOutMax};
  // UDP: whole datagrams that the socket did not take yet.
  std::deque<std::vector<uint8_t>> datagrams;
  size_t datagram_bytes = 0;
  int poll_index = -1;  // this pass's poll slot
};

// A data-connection slot given up to another account's data connection:
// its entry is free already; the slot is free again once the data module
// says it closed the connection.
constexpr uint8_t kDataSlotClosing = 2;

struct DataSlot {
  std::atomic<int> connNo{-1};
  std::atomic<uint32_t> token{0};
  std::atomic<uint8_t> state{0};  // 0 free, 1 taken, kDataSlotClosing
};

struct User {
  std::atomic<int> in_use{0};
  std::atomic<int> cmd_conn{-1};
  uint32_t peer_addr = 0;  // host order
  DataSlot slots[MAX_NET_CONN_PER_USER];
  // The account name, 8 bytes (read by the logger's thread).
  std::atomic<uint64_t> name{0};
  uint8_t password[8] = {};  // the session's; never printed
  std::atomic<uint32_t> rights[3] = {0, 0, 0};
  std::atomic<int> beat_timer{-1};
  uint32_t token = 0;  // data_conn_token of this login
  // This login's number among all logins: the data module's notices name
  // it, so that one about an earlier login of the same user number
  // changes nothing.
  uint32_t session = 0;
  // When the client last showed it is there (a command, a phone's message,
  // or a phone reading what was sent to it): with every user taken, a
  // session that gives way is its account's longest idle.
  int64_t active_ms = 0;
  // A UDP session: commands that needed the proof of receiving its answers
  // and did not carry it (guessed tokens); at kLockCount no more are
  // judged for the rest of the login.
  int proof_failures = 0;
};

// The module's router link: the base's framing, read by the server's own
// loop.
class CommuniLink : public core::Module {
 public:
  explicit CommuniLink(const core::ModuleConfig& cfg) : core::Module(cfg) {}
  using core::Module::receive_one;
};

struct TcpServer {
  std::unique_ptr<CommuniLink> mod;
  NetServerHooks hooks;
  // The PC port, TCP and UDP: kept until they are had.
  PortKeeper pc_listen{"create server socket fail", "PC port", [](uint16_t port) { return tcp_listen_nonblock(port, 10); }};
  PortKeeper udp{"create udp server socket fail", "PC port (UDP)", udp_bind_nonblock};
  UniqueFd local_listen;
  Conn conn[kNetConns];
  std::atomic<int> conn_cnt{0};
  User user[kNetUsers];
  std::atomic<int> user_cnt{0};
  uint32_t sessions = 0;  // logins so far (a login's session number)
  int maxfd = 0;
  // Wrong passwords (and wrong data-connection tokens) per account and
  // source (a wrong token counts against the address that sent it).
  LoginFailureTable failures;
  // What each network user has on its way to the modules; when the console
  // last said that a user waits for it.
  ModuleBacklog backlog;
  int64_t backlog_told_ms[kNetUsers] = {};
  int64_t paced_told_ms[kNetUsers] = {};
  // Which waiting client gives way to a new one: what each source opened
  // lately (PC, UDP and phone clients).
  WaitingChoice waiting;
  std::atomic<uint8_t> net_disabled{0};
  uint16_t pc_port = 7777;
  std::atomic<bool> local_connected{false};
  int local_account = -1;
  uint8_t alarm_cache[kAlarmKinds][kChannelCount] = {};
  // The alarm module's on-screen alarm output per channel, as its pushes
  // (0x20015) told it.
  uint8_t screen_output[kChannelCount] = {};
  std::atomic<uint32_t> seq{0};
  std::atomic<int> link_up{1};
  std::atomic<int> link_timer{-1};
  std::atomic<int> noop_timer{-1};
  // The loop.
  int64_t loop_start_ms = 0;
  int64_t accept_rest_until_ms = 0;  // accept failed for want of descriptors
  bool router_open = true;
  std::atomic<bool> stop{false};
  std::thread thread;
};

TcpServer& T();

// ---- net_server.cpp -----------------------------------------------------------------------
// A module message of module 2 with the given fields and body. 0 / -1.
int communi_send(uint16_t dst, uint32_t seq, uint32_t cmdTag, uint32_t param, uint16_t operateType, uint16_t channel,
                 uint32_t retCode, const void* body = nullptr, uint32_t len = 0);
// Answers a command: the request's header with operateType 0x8000, the code
// and the body.
int communi_answer(int connNo, const uint8_t* req, uint32_t retCode, const void* body = nullptr, size_t len = 0);
// A 20-byte command header with no body pushed to a connection.
int communi_push(int connNo, uint32_t cmdTag, uint16_t operateType, uint16_t channel, const void* body = nullptr,
                 size_t len = 0);
// The account slot's name, password and rights (false: no such account).
bool account_get(int slot, proto::cfg_user_t* out);
// 8-byte name field as kept in a user entry.
uint64_t pack_name8(const uint8_t* name8);
std::string user_name_of(int userNo);
// Frees the timer in `t`, its lines (`what` first) through `voice`.
void free_timer(std::atomic<int>& t, const char* what = nullptr, const Voice& voice = Voice());
// The connection's socket goes to the network data module.
void conn_hand_over(int connNo);

// The lowest free entry 2-79; with none free, a PC or UDP connection that
// waits for a login is closed and its entry given (WaitingChoice: the PC
// clients by address, the UDP senders all together as one source). -1 when
// every entry belongs to a login.
int free_or_evicted_entry();
// Whether free_or_evicted_entry() will find an entry for a login that takes
// `place` once that place is taken (a free entry, one a waiting connection
// gives up, or the command connection's of the session that gives way).
// Nothing is changed.
struct LoginPlace;
bool entry_for_login(const LoginPlace& place);
// A new client of the network server (PC, UDP or phone) from `source`, at
// `now_ms`: it counts for the choice of the waiting client that is closed
// for a newcomer (WaitingChoice). Its voice on the console it gets from
// console_gate().admit().
void source_came(uint64_t source, int64_t now_ms);
// What connection `connNo` may say on the console: the voice it got when it
// came, heard while it has a login (or is a user's data connection).
// Nothing is changed.
Voice conn_voice(int connNo);
// A client's voice when the server may keep no connection of it (a phone's
// login, a guessed token): its connection's (conn_voice) when `connNo` is
// one, else a heard voice of the gate.
Voice client_voice(int connNo);
// A line about connection `connNo`, through its voice.
void conn_printf(int connNo, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// The entry takes a new descriptor (its fields cleared first) and the
// client's voice.
void conn_take(int connNo, int fd, uint8_t kind, const sockaddr_in& peer, const Voice& voice);
// The 30 s wait for a login (conn_timeout), restarted when one runs.
// false: no timer could be had, and the connection is marked for closing.
bool start_login_timer(int connNo);
// A PC or UDP connection whose user logged out is not logged in any more:
// it takes logins and tokens again and closes when none comes in 30 s.
void conn_logged_out(int connNo);

// ---- mobile_conn.cpp: the mobile port ----------------------------------------------------
// Opens the mobile listener (the thread's step 3); while the port cannot be
// had, each pass of the loop tries again when a try is due.
void mobile_listen_open();
void mobile_listen_keep();
// One pass of the loop: what the mobile side polls (the listener once the
// system is ready, the connections waiting for their login), and what it
// does with the result.
void mobile_poll_add(std::vector<pollfd>& p, bool ready);
void mobile_poll_done(const std::vector<pollfd>& p);
// A logged-in mobile connection is readable.
void mobile_recv(int connNo);
// The data module closed the connection of mobile user `userNo` (a
// notice of its current login): true when the user is a mobile one.
bool mobile_data_conn_notice(int userNo);
// Our own hand-over of a connection came back undelivered (no data
// module): true when it was a mobile user's, whose descriptor `sock` is
// then closed (and, for the current login, the user's connection too).
bool mobile_hand_over_lost(int userNo, int sock, bool current);
// The server stops: the listener and the waiting logins close.
void mobile_stop();

// ---- communi_manage.cpp ------------------------------------------------------------------
// A command (`len` bytes, header and body) of user `userNo` on UDP
// connection `connNo` that is more than a login, heartbeat, query, live
// view, playback, a PTZ command that only moves the camera now, or a
// setting's read (cmd_guarded_on_udp): taken only when its param carries
// the session's token, which only the login's answer carried (the sender
// receives the session's answers). A command without it is answered
// 0x20008; from the fifth of a login on, 0x20019, with no more judged.
// false: refused (answered here).
bool udp_command_proven(int userNo, int connNo, const uint8_t* cmd, size_t len);
void communi_unlogged_cmd(int connNo, const uint8_t* cmd, size_t len);
void communi_cmd_dispatch(int userNo, int connNo, const uint8_t* cmd, size_t len);
void communi_msg_proc(const core::ModuleMsg& m);
void send_current_states(int connNo);
void clear_user_data_conn(int userNo, int slot);
// A new session number for a login of user `userNo`.
void user_new_session(int userNo);
// An account's name as a user entry keeps it.
uint64_t account_name(const proto::cfg_user_t& a);
// Logs a user out (the logout command, a closing connection, a second
// login on one connection). answer: the 0x20004 answer is sent.
void user_logout(int userNo, int connNo, const uint8_t* req, bool answer);

// (Which user a login takes, which session makes room for it and how an
// account's sessions follow it: session_policy.h.)
// User 0 (the menu program) as the account "default".
void local_user_default();
int conn_timeout(intptr_t connNo);
int beat_timer_proc(intptr_t userNo);
// Log-event message to the logger: param the event, seq userNo << 16.
void communi_log_event(uint32_t param, uint16_t operateType, uint16_t channel, int userNo);
// The password of a login against account `slot` (PC and mobile logins
// alike): wrong ones count per account and source and, for connNo >= 0,
// per connection; the third raises the buzzer request, from the fifth the
// account is locked for that source (or the connection is locked), the
// right password too, while five failures lie in the last five minutes. Ok
// clears the source's own count. A lock set from one address keeps the
// account out from another only when neither could be held apart
// (login_failures.h), never from the menu program, and a UDP sender's
// failures never keep out a connection that completed a TCP handshake.
enum class PasswordVerdict { Ok, Wrong, Locked };
PasswordVerdict login_password_check(int slot, const uint8_t pass[8], int connNo, uint64_t source);
// A login's source: connection 0 is the menu link, any other connection
// its peer's address (marked kUdpSource for a UDP sender).
uint64_t conn_source(int connNo);
// Fills a user entry's name, password and rights from an account.
void user_from_account(User& u, const proto::cfg_user_t& a);
// One failure counted against (account, source) and, for connNo >= 0, the
// connection: Locked once either reaches the lock. The buzzer sounds at the third
// and the fifth.
enum class FailureCount { Counted, Locked };
FailureCount failure_count(int account, uint64_t source, int connNo);
// Whether (account, source) is locked now.
bool failure_locked(int account, uint64_t source);
// Ends the failure counts whose five minutes are over (each pass of the
// loop).
void failures_expire();
// Constant-time comparison of two 8-byte fields.
bool same8(const uint8_t* a, const uint8_t* b);
// Clears every byte after the first NUL of an 8-byte field.
void pad8(uint8_t* f);

}  // namespace kiv::net
