/*
 * Speaks HTTP over TCP sockets to learn the recorder's public address and to create its accounts
 * at the DDNS providers. An exchange takes the service's address from the settings, connects
 * within a limit, sends a request built as one string and collects the answer in a fixed buffer.
 * The look-ups open a new connection for each GET and hand the buffer to small page parsers.
 * Registration sends two forms over one connection, so the first answer is read before the second
 * form goes out. No state outlives a call.
 */
#include "net/ddns_http.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>

#include "base/console.h"
#include "base/unique_fd.h"
#include "net/ddns_settings.h"
#include "net/net_if.h"
#include "net/net_src/net_tcp.h"
#include "net/net_src/sock_timeout.h"

namespace kiv::net {

namespace {

constexpr size_t kLinkMax = 200;
// One request for the page itself and one for the link found in it; if the second page has no '['
// either, the look-up fails.
constexpr int kIp2Requests = 2;

constexpr const char* kRegAccept =
    "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, application/x-shockwave-flash, "
    "application/vnd.ms-excel, application/vnd.ms-powerpoint, application/msword, */*";

bool send_text(int fd, std::string_view s) { return send_whole(fd, s.data(), s.size()); }

// The "Host:" value of a service: its name, and the port when not 80.
std::string host_header(const ServiceAddr& s) {
  return s.port == kHttpPort ? s.host : s.host + ":" + std::to_string(s.port);
}

// A TCP connection to the service within the connect limit; -1 with the
// step that failed in *step ("socket" or "connect").
UniqueFd http_connect(const ServiceAddr& s, const char** step) {
  // The hints limit the result to IPv4, which is what makes the cast to sockaddr_in below valid.
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  *step = "connect";
  // A name that does not resolve is reported as "connect", the value *step already holds.
  if (::getaddrinfo(s.host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return UniqueFd();
  // The first address is copied out before the list is freed. Its port is filled in afterwards,
  // because the look-up was made without a service name.
  sockaddr_in sa = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);
  sa.sin_port = htons(s.port);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    *step = "socket";
    return fd;
  }
  if (connect_timeout(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa, kHttpConnectLimitMs) != 0)
    return UniqueFd();
  return fd;
}

bool parse_ipv4(std::string_view text, uint32_t* out) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  if (text.empty() || text.size() >= INET_ADDRSTRLEN) return false;
  // inet_pton needs a closing zero, which a string_view does not promise.
  const std::string t(text);
  in_addr a;
  if (::inet_pton(AF_INET, t.c_str(), &a) != 1) return false;
  *out = ntohl(a.s_addr);
  return true;
}

// One GET on a fresh connection; the answer in buf. 0, or -1 after
// printing "<who>:<step> fail".
int http_get(const ServiceAddr& s, const std::string& path, const char* who, char* buf, size_t cap) {
  const char* step = nullptr;
  UniqueFd fd = http_connect(s, &step);
  if (!fd) {
    con_printf("%s:%s fail\n", who, step);
    return -1;
  }
  // The blank line ends the head, and "Connection: close" suits a connection that carries this one
  // request.
  const std::string req = "GET " + path +
                          " HTTP/1.1\r\nAccept: */*\r\nReferer: ******\r\nUser-Agent: Mozilla/4.0\r\nHost: " +
                          host_header(s) + "\r\nConnection: close\r\n\r\n";
  if (!send_text(fd.get(), req)) {
    con_printf("%s:send fail\n", who);
    return -1;
  }
  // The status line is not looked at here; the page parsers decide whether the text is usable.
  if (http_read_answer(fd.get(), buf, cap) <= 0) {
    con_printf("%s:recv fail\n", who);
    return -1;
  }
  return 0;
}

// A provider's answer is printed for the log, escaped as all outside bytes
// are (its line ends shown as \r\n).
void print_answer(const char* buf) {
  const std::string_view answer(buf, strnlen(buf, kHttpAnswerSize));
  con_printf("recvstr\n%s\n", con_escaped(answer, kHttpAnswerSize).c_str());
}

// What differs between the providers. The password, the security answer, the form fields and the
// web host named in the headers are common to both.
struct Provider {
  const char* env;        // setting of the registration host
  const char* reg_host;   // connected to
  const char* page1;      // the two forms
  const char* page2;
  std::string account;    // the account name
};

// Posts the account form and then the host form, stopping at the first failure. The answers are
// printed but not judged, so 0 does not tell whether the provider accepted the account.
int register_device(const Provider& p, const char* device_id) {
  if (device_id == nullptr || *device_id == '\0') return -1;
  const ServiceAddr s = service_addr(p.env, p.reg_host, kHttpPort);
  const char* step = nullptr;
  UniqueFd fd = http_connect(s, &step);
  if (!fd) return -1;
  con_printf("connect ok\n");
  const std::string password = text_setting("KIV_DDNS_DEVICE_PASSWORD", kDdnsDevicePassword);
  const std::string answer = text_setting("KIV_DDNS_DEVICE_ANSWER", kDdnsDeviceAnswer);
  // Each value is encoded on its own, so that a '&' or '=' inside it cannot pass for a separator:
  // "a@b" goes out as "a%40b".
  const std::string form1 = "userid=" + form_encode(p.account) + "&pass=" + form_encode(password) +
                            "&passconfirm=" + form_encode(password) +
                            "&fname=mirk&lname=mirk&question=My+first+phone+number.&answer=" + form_encode(answer) +
                            "&action=Submit";
  const std::string form2 = "Host=" + form_encode(device_id) + "&Dom=" + form_encode(kDunlinDomain);
  const std::string cookie1 = "CookieCheck=Enabled=True";
  const std::string cookie2 =
      cookie1 + "; DDNS=user=" + base64_encode(p.account) + "&pass=" + base64_encode(password);
  struct Post {
    const char* page;
    const std::string& cookie;
    const std::string& form;
  };
  // The order matters: the second post presents in its cookie the account that the first form
  // submits.
  for (const Post& post : {Post{p.page1, cookie1, form1}, Post{p.page2, cookie2, form2}}) {
    // Content-Length counts the form alone, without the head. Host is the fixed web host even when
    // the setting has moved the connection elsewhere, and "Keep-Alive" asks the server to hold the
    // connection for the second post.
    const std::string req = std::string("POST ") + post.page + " HTTP/1.1\r\nAccept: " + kRegAccept +
                            "\r\nReferer: " + kDunlinRegPage +
                            "\r\nAccept-Language: zh-ch\r\nContent-Type: application/x-www-form-urlencoded"
                            "\r\nAccept-Encoding: gzip, deflate\r\nUser-Agent: Mozilla/4.0\r\nHost: " +
                            kDunlinWebHost + "\r\nContent-Length: " + std::to_string(post.form.size()) +
                            "\r\nConnection: Keep-Alive\r\nCache-Control: no-cache\r\nCookie: " + post.cookie +
                            "\r\n\r\n" + post.form;
    if (!send_text(fd.get(), req)) return -1;
    char buf[kHttpAnswerSize];
    // The answer has to be taken off the connection before the next post, since bytes left unread
    // would appear at the start of the second answer.
    if (http_read_answer(fd.get(), buf, sizeof buf) <= 0) return -1;
    print_answer(buf);
  }
  return 0;
}

// A looked-up address: printed and handed out. 0.
int found(uint32_t ip, uint32_t* out) {
  char text[kAddrTextSize];
  net_addr_text(ip, text);
  con_printf("IP=%s\n\n", text);
  *out = ip;
  return 0;
}

}  // namespace

ssize_t http_read_answer(int fd, char* buf, size_t cap) {
  if (cap == 0) return -1;
  size_t got = 0;
  size_t want = 0;  // the whole answer's size once the head is known
  buf[0] = '\0';
  // The whole answer has its time, however slowly it comes.
  const int64_t deadline = deadline_after(kRecvTimeoutMs);
  // One byte stays reserved for the closing zero: a `cap` of 1024 takes at most 1023 bytes.
  while (got + 1 < cap) {
    const ssize_t n = recv_timeout(fd, buf + got, cap - 1 - got, deadline);
    // An error or timeout after some bytes still yields what came; only an empty result is a
    // failure.
    if (n < 0) {
      if (got == 0) return -1;
      break;
    }
    if (n == 0) break;  // the peer closed (or an interruption): what came is the answer
    got += size_t(n);
    // The zero is set after each piece because strstr below reads `buf` as a string.
    buf[got] = '\0';
    if (want == 0) {
      // The search starts again from the front each time, as the blank line may be split between
      // two reads.
      const char* end = std::strstr(buf, "\r\n\r\n");
      if (end == nullptr) continue;
      const size_t head = size_t(end - buf) + 4;
      const char* len = nullptr;
      // The bound keeps the 15-byte comparison inside the head. Case is ignored because HTTP
      // header names may be written either way.
      for (const char* p = buf; p + 15 <= end; ++p) {
        if (strncasecmp(p, "Content-Length:", 15) == 0) {
          len = p + 15;
          break;
        }
      }
      if (len == nullptr) {
        con_printf("iIndex == NULL\n");
        break;
      }
      const unsigned long body = std::strtoul(len, nullptr, 10);
      // Cutting the body size to `cap` keeps the sum from overflowing. A head of 120 and a body of
      // 300 give 420; a body of 5000 with a `cap` of 1024 gives 1144, which is never reached, so
      // the full buffer ends the loop. The sum is never zero, so the head is parsed once.
      want = head + (body < cap ? size_t(body) : cap);
    }
    if (got >= want) break;
  }
  buf[got] = '\0';
  return got == 0 ? -1 : ssize_t(got);
}

bool parse_current_ip(std::string_view answer, uint32_t* out) {
  static constexpr std::string_view kKey = "Current IP Address: ";
  const size_t p = answer.find(kKey);
  if (p == std::string_view::npos) {
    con_printf("get p0 == NULL\n");
    return false;
  }
  const std::string_view rest = answer.substr(p + kKey.size());
  const size_t end = rest.find('<');
  if (end == std::string_view::npos) return false;
  return parse_ipv4(rest.substr(0, end), out);
}

bool parse_bracket_ip(std::string_view answer, uint32_t* out) {
  const size_t open = answer.find('[');
  if (open == std::string_view::npos) return false;
  const size_t close = answer.find(']', open);
  if (close == std::string_view::npos) return false;
  return parse_ipv4(answer.substr(open + 1, close - open - 1), out);
}

std::string ip2city_link(std::string_view answer) {
  static constexpr std::string_view kPage = "/ip2city.asp";
  const size_t p = answer.find(kPage);
  if (p == std::string_view::npos) return {};
  const std::string_view rest = answer.substr(p + kPage.size());
  const size_t end = rest.find_first_of("\"'");
  // The limit counts only the part behind the page name. A link without a closing quote is
  // refused, as its end is unknown.
  if (end == std::string_view::npos || end > kLinkMax) return {};
  // The path is placed in the request line, where a blank or line end would split it.
  for (char c : rest.substr(0, end))
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return {};
  return std::string(kPage) + std::string(rest.substr(0, end));
}

int get_internet_ip(uint32_t* out) {
  const ServiceAddr s = service_addr("KIV_IP_LOOKUP_SERVER", kIpLookupHost, kHttpPort);
  char buf[kHttpAnswerSize];
  if (http_get(s, "/", "get_internet_ip", buf, sizeof buf) != 0) return -1;
  uint32_t ip = 0;
  if (!parse_current_ip(buf, &ip)) return -1;
  return found(ip, out);
}

int get_internet_ip2(uint32_t* out) {
  const ServiceAddr s = service_addr("KIV_IP_LOOKUP2_SERVER", kIpLookup2Address, kHttpPort);
  std::string path = "/ip2city.asp";
  for (int i = 0; i < kIp2Requests; ++i) {
    char buf[kHttpAnswerSize];
    if (http_get(s, path, "get_internet_ip2", buf, sizeof buf) != 0) return -1;
    // Without a '[' the page is taken as a pointer to another: `path` becomes its link and the
    // next turn asks for that. A '[' around something that is no address fails at once instead.
    if (std::strchr(buf, '[') == nullptr) {
      con_printf("get p1 == NULL\n");
      path = ip2city_link(buf);
      if (path.empty()) return -1;
      continue;
    }
    uint32_t ip = 0;
    if (!parse_bracket_ip(buf, &ip)) return -1;
    return found(ip, out);
  }
  return -1;
}

int marlinddns_register(const char* device_id) {
  // The test must come before the account name is built, because a std::string cannot be made from
  // a null pointer.
  if (device_id == nullptr) return -1;
  return register_device({"KIV_MARLINDDNS_REG_SERVER", kMarlinDdnsRegHost, "/regaction.aspx", "/stepaction.aspx",
                          std::string(device_id) + "@" + kDdnsMailDomain},
                         device_id);
}

int dunlin_register(const char* device_id) {
  if (device_id == nullptr) return -1;
  // The account name carries the provider's own domain here, whereas marlinddns takes the mail
  // domain.
  return register_device({"KIV_DUNLIN_REG_SERVER", kDunlinWebHost, "/regaction.asp", "/stepaction.asp",
                          std::string(device_id) + "@" + kDunlinDomain},
                         device_id);
}

std::string base64_encode(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of 6: "Man" is 0x4D616E and gives "TWFu". The
    // casts to uint8_t keep a negative char from spreading ones into the upper bits.
    const uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t left = in.size() - i;
  if (left > 0) {
    // One byte left gives two characters and "==", two bytes give three and "=": "M" becomes
    // "TQ==", "Ma" becomes "TWE=".
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (left == 2) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string form_encode(std::string_view in) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : in) {
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '*') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // A real '+' becomes "%2B", which keeps it apart from the '+' that stands for a blank.
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kiv::net
