/*
 * Serves a line-based command socket from the window system's message loop, without a thread of
 * its own. The loop hands input messages to menu_test_take, which accepts a client or reads what
 * one wrote, cuts it into lines and looks the first word up in a table of functions. Requests for
 * the window tree are parked on their client until the loop finds the queue idle and calls
 * menu_test_settled. The listener, clients and tables share one static object, and no lock guards
 * it, so calls belong on the loop's thread.
 */
#include "menu/core/link/test_socket.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/unique_fd.h"
#include "board/devices.h"
#include "menu/core/link/link.h"
#include "net/net_src/net_tcp.h"
#include "winsys/dump.h"
#include "winsys/engine.h"

namespace kiv::menu {

namespace {

constexpr size_t kLineMax = 64 * 1024;
constexpr int kClientsMax = 4;
constexpr int kSendTimeoutMs = 5000;

struct Client {
  UniqueFd fd;
  std::string in;
  std::vector<std::string> waiting;  // words whose answer waits for the queue to settle
  // Once set, the descriptor is no longer registered for input, which drop relies on.
  bool ended = false;                 // it said all it will: answered, then closed
};

struct TestSocket {
  UniqueFd listen;
  winsys::HWND hwnd = nullptr;
  std::vector<std::unique_ptr<Client>> clients;
  // Kept in the order of adding, which for `parts` is also the order of the keys in the dump.
  std::vector<std::pair<std::string, TestWord>> words;
  std::vector<std::pair<std::string, TestDumpPart>> parts;
};

TestSocket& T() {
  static TestSocket t;
  return t;
}

// A named entry of a table: a new one, or the old one's function replaced.
template <class Fn>
void put(std::vector<std::pair<std::string, Fn>>& table, const char* name, Fn fn) {
  for (auto& e : table) {
    if (e.first == name) {
      e.second = fn;
      return;
    }
  }
  table.emplace_back(name, fn);
}

void drop(size_t i) {
  TestSocket& t = T();
  // Unregistering comes before the erase, because erasing the client destroys the owner of its
  // descriptor. An ended client was unregistered when its end of file was read.
  if (!t.clients[i]->ended) winsys::MwUnregisterFdInput(t.hwnd, t.clients[i]->fd.get());
  t.clients.erase(t.clients.begin() + long(i));
}

bool answer(Client& c, const std::string& line) {
  const std::string out = line + "\n";
  return net::send_whole(c.fd.get(), out.data(), out.size());
}

std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

}  // namespace

bool menu_test_u32(const std::string& s, uint32_t* v) {
  // strtoull would read an empty string as 0 and stop at its terminator, so the checks below would
  // let it through.
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(s.c_str(), &end, 0);
  // strtoull accepts a minus sign and wraps the value round, hence the look at the first
  // character. The test for the terminator refuses trailing text such as "12x".
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFull || s[0] == '-') return false;
  *v = uint32_t(n);
  return true;
}

// Takes two digits at a time, so "0102ff" appends 1, 2 and 255. An empty string is valid and
// appends nothing. When a later pair is bad, the bytes before it have already been appended.
bool menu_test_hex(const std::string& s, std::vector<uint8_t>* out) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    char* end = nullptr;
    const std::string b = s.substr(i, 2);
    const long v = std::strtol(b.c_str(), &end, 16);
    // strtol skips a leading blank and takes a sign, so " 1" and "+1" would pass as bytes without
    // the look at the first digit.
    if (*end != '\0' || !std::isxdigit(static_cast<unsigned char>(b[0]))) return false;
    out->push_back(uint8_t(v));
  }
  return true;
}

namespace {

// send TAG OP CHANNEL [HEX] [param=N]
std::string word_send(const std::vector<std::string>& a, std::string_view) {
  uint32_t tag = 0, op = 0, ch = 0, param = 0;
  if (a.size() < 4 || !menu_test_u32(a[1], &tag) || !menu_test_u32(a[2], &op) || !menu_test_u32(a[3], &ch) || op > 0xFF ||
      ch > 0xFFFF)
    return "error send usage: send TAG OP CHANNEL [HEX] [param=N]";
  std::vector<uint8_t> body;
  // The optional words may come in either order. A second body is refused, because `body` is no
  // longer empty by then.
  for (size_t i = 4; i < a.size(); ++i) {
    if (a[i].rfind("param=", 0) == 0) {
      if (!menu_test_u32(a[i].substr(6), &param)) return "error send bad param";
    } else if (!body.empty() || !menu_test_hex(a[i], &body)) {
      return "error send bad body " + a[i];
    }
  }
  if (link_fd() < 0) return "error send no link";
  if (req_send(tag, uint16_t(op), uint16_t(ch), body.data(), body.size(), param) != 0) return "error send not written";
  return "ok send";
}

// fault PATH OP ERRNO [COUNT] [REQUEST]: a fault of the board's models in
// this process (the screen driver's devices), in board control's words.
std::string word_fault(const std::vector<std::string>& a, std::string_view) {
  // The first word is the command itself and is left out. An empty reason means the fault was set.
  const std::string why = board::fault_from_words(std::vector<std::string>(a.begin() + 1, a.end()));
  return why.empty() ? "ok fault" : "error fault " + why;
}

std::string word_fault_clear(const std::vector<std::string>&, std::string_view) {
  board::fault_clear();
  return "ok fault-clear";
}

std::string time_json() {
  const time_t now = clk::now();
  struct tm tm;
  localtime_r(&now, &tm);
  char b[96];
  std::snprintf(b, sizeof b, "{\"s\":%lld,\"local\":\"%04d-%02d-%02d %02d:%02d:%02d\"}", static_cast<long long>(now),
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return b;
}

void serve_line(Client& c, const std::string& line) {
  const std::vector<std::string> a = split_words(line);
  if (a.empty()) return;
  // Tested before the table, so an added word of the same name is not reached. These requests are
  // only noted here: for "tree" and "send ..." in one write, the answer to send goes out first.
  if (a[0] == "tree" || a[0] == "dump") {
    c.waiting.push_back(a[0]);
    return;
  }
  for (const auto& [name, fn] : T().words) {
    if (name == a[0]) {
      answer(c, fn(a, line));
      return;
    }
  }
  answer(c, "error " + a[0] + " unknown");
}

// Reads what a client wrote; false when it is to be closed.
bool serve_client(Client& c) {
  char buf[8192];
  // MSG_DONTWAIT keeps the message loop from blocking when there is nothing to read after all.
  const ssize_t r = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
  if (r < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (r < 0) return false;
  if (r == 0) {
    // The end of what it writes: what waits is still answered.
    winsys::MwUnregisterFdInput(T().hwnd, c.fd.get());
    // At end of file the descriptor stays readable and would keep raising input messages, so it
    // has just been unregistered. With nothing waiting the result is false and the caller drops
    // the client at once.
    c.ended = true;
    return !c.waiting.empty();
  }
  c.in.append(buf, size_t(r));
  size_t nl;
  // One read may bring several lines or just a piece of one. What follows the last newline stays
  // in `in` for the next read.
  while ((nl = c.in.find('\n')) != std::string::npos) {
    std::string line = c.in.substr(0, nl);
    c.in.erase(0, nl + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    serve_line(c, line);
  }
  // Just the unfinished rest is measured here: 65536 bytes without a newline may still go on, one
  // more closes the client.
  if (c.in.size() > kLineMax) {
    answer(c, "error line longer than 65536 bytes");
    return false;
  }
  return true;
}

void accept_client() {
  TestSocket& t = T();
  const int fd = net::serv_accept(t.listen.get(), nullptr);
  if (fd < 0) return;
  // New clients go to the back, so index 0 is the oldest. A fifth client pushes it out, along with
  // any answer it was waiting for.
  if (int(t.clients.size()) >= kClientsMax) drop(0);
  // 5000 / 1000 gives 5 s. Answers are written from the message loop, so a send without a limit
  // would hold up the whole menu.
  timeval tv{kSendTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  auto c = std::make_unique<Client>();
  c->fd.reset(fd);
  winsys::MwRegisterFdInput(t.hwnd, fd);
  t.clients.push_back(std::move(c));
}

}  // namespace

bool menu_test_enabled() {
  const char* v = std::getenv("KIV_MENU_TEST");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

void menu_test_add_word(const char* word, TestWord fn) { put(T().words, word, fn); }

void menu_test_add_dump(const char* key, TestDumpPart fn) { put(T().parts, key, fn); }

int menu_test_open(winsys::HWND hwnd) {
  TestSocket& t = T();
  const int fd = net::serv_listen(kTestSocketPath);
  if (fd < 0) {
    con_perror("kivosd: test socket /tmp/kivosd_test");
    return -1;
  }
  t.listen.reset(fd);
  t.hwnd = hwnd;
  // Adding replaces an entry of the same name, so these three take the place of earlier ones and
  // opening again makes no duplicates.
  menu_test_add_word("send", word_send);
  menu_test_add_word("fault", word_fault);
  menu_test_add_word("fault-clear", word_fault_clear);
  winsys::MwRegisterFdInput(hwnd, fd);
  con_printf("kivosd: test socket %s\n", kTestSocketPath);
  return 0;
}

// Closes the clients and the listener. The tables of words and dump parts stay filled.
void menu_test_close() {
  TestSocket& t = T();
  while (!t.clients.empty()) drop(t.clients.size() - 1);
  if (t.listen) winsys::MwUnregisterFdInput(t.hwnd, t.listen.get());
  t.listen.reset();
}

bool menu_test_take(const winsys::MSG& msg) {
  TestSocket& t = T();
  if (msg.message != winsys::WM_FDINPUT || !t.listen) return false;
  const int fd = int(msg.wParam);
  if (fd == t.listen.get()) {
    accept_client();
    return true;
  }
  for (size_t i = 0; i < t.clients.size(); ++i) {
    if (t.clients[i]->fd.get() != fd) continue;
    // The drop shifts the list, so the function returns right after it instead of going on with
    // the loop.
    if (!serve_client(*t.clients[i])) drop(i);
    return true;
  }
  return false;
}

bool menu_test_waiting() {
  for (const auto& c : T().clients)
    if (!c->waiting.empty()) return true;
  return false;
}

void menu_test_settled() {
  TestSocket& t = T();
  if (!menu_test_waiting()) return;
  // Built once, so all waiting requests are answered from the same state.
  const std::string json = menu_dump();
  for (size_t i = 0; i < t.clients.size(); ++i) {
    Client& c = *t.clients[i];
    bool ok = true;
    // After the first failed send the remaining answers to this client are skipped.
    for (const std::string& w : c.waiting) ok = ok && answer(c, w + " " + json);
    c.waiting.clear();
    // Dropping moves the next client into slot i, so the index steps back. At i = 0 it wraps round
    // and the loop's ++i brings it to 0 again.
    if (!ok || c.ended) drop(i--);
  }
}

std::string menu_dump() {
  std::string out = winsys::MwDumpWindowTree();
  // Text that does not end in a closing brace cannot take more keys and is returned as it is.
  if (out.empty() || out.back() != '}') return out;
  out.pop_back();
  out += ",\"time\":" + time_json();
  // The function's text goes in unquoted, so it has to be valid JSON by itself.
  for (const auto& [key, fn] : T().parts) out += ",\"" + key + "\":" + fn();
  return out + "}";
}

}  // namespace kiv::menu
