/*
 * Sends one mail per call over an SMTP connection of its own. The settings are read and checked
 * first; then a Session connects, takes the greeting, runs TLS from the start or after STARTTLS,
 * logs in if a user and password are set, names sender and receiver, and sends the message. An
 * alarm mail carries the channel's snapshot as a MIME message built in a temporary file, or a
 * short text when there is no picture. The Session remembers the last reply, or why none came, and
 * the failure lines are made from that. The protocol fixes the order of these steps.
 */
#include "net/alarm_mail.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/console.h"
#include "base/root.h"
#include "base/unique_fd.h"
#include "core/config_store.h"
#include "net/net_src/sock_timeout.h"
#include "protocol/alarm_cmd.h"

namespace kiv::net {

namespace {

constexpr int kConnectLimitMs = 5000;
constexpr int kRenameTries = 10;
constexpr size_t kLineMax = 2048;
// A server's reply (all its lines) is at most this long; a longer one, as
// one that takes longer than the time limit, fails the mail.
constexpr size_t kReplyMax = 16 * 1024;

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

int env_int(const char* name, int def, int lo, int hi) {
  const char* v = std::getenv(name);
  if (!v || !*v) return def;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  // The whole text must be a number within lo to hi. For a port, "25x" and "0" both give the
  // default, and so does a number too long for strtol, which comes back as its largest value.
  return (*end == '\0' && n >= lo && n <= hi) ? int(n) : def;
}

// A text of the e-mail section: within its 64 bytes, and refused (false)
// when it holds a CR or LF that would end a command or header early.
bool field(const std::array<char, 64>& f, std::string& out) {
  // strnlen, because a text that fills all 64 bytes has no terminating zero.
  out.assign(f.data(), strnlen(f.data(), f.size()));
  return out.find_first_of("\r\n") == std::string::npos;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// One mail's connection: socket, and TLS once it runs.
class Session {
 public:
  explicit Session(const MailHostSettings& hs) : hs_(hs) {}
  ~Session() { close(); }

  bool open(const std::string& host, int port) {
    host_ = host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (gai != 0 || res == nullptr) {
      con_printf("servp == NULL\n");
      failure_ = "server name \"" + con_escaped(host) + "\" not found (" +
                 (gai != 0 ? gai_strerror(gai) : "no address") + ")";
      return false;
    }
    // Frees the address list on every way out of here.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd_) {
      fd_.reset();
      con_perror("ssmtp: socket");
      failure_ = std::string("socket: ") + std::strerror(errno);
      return false;
    }
    // Only the first address found is tried.
    if (connect_timeout(fd_.get(), res->ai_addr, res->ai_addrlen, kConnectLimitMs) != 0) {
      failure_ = "connect to " + con_escaped(host) + " port " + std::to_string(port) + ": " + std::strerror(errno);
      return false;
    }
    // Every later step (a reply, a write, the TLS handshake) has its time
    // limit as a whole: the socket never blocks, waits are polls.
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    con_printf("connect to smtp server succ\n");
    return true;
  }

  // TLS on the connection: the server's chain and host name are verified.
  bool start_tls() {
    // Set before the first step so that every early return has a reason to show; a failed
    // handshake adds the library's own words to it.
    failure_ = "TLS with " + con_escaped(host_) + " failed";
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_) return false;
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION);
    // With this flag the handshake itself fails when the server's chain does not verify. The roots
    // are the system's default ones, and those of the CA file are added when one is set.
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(ctx_.get());
    if (!hs_.ca_file.empty() && SSL_CTX_load_verify_locations(ctx_.get(), hs_.ca_file.c_str(), nullptr) != 1) {
      con_printf("smtp: cannot load CA file %s\n", hs_.ca_file.c_str());
      return false;
    }
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) return false;
    // This name tells the server which certificate to present; SSL_set1_host below is what makes
    // the certificate's name be checked.
    SSL_set_tlsext_host_name(ssl_.get(), host_.c_str());
    if (SSL_set1_host(ssl_.get(), host_.c_str()) != 1) return false;
    // The SSL object does not own the socket: fd_ has to stay open as long as ssl_ is in use.
    SSL_set_fd(ssl_.get(), fd_.get());
    // One deadline for the whole handshake, however many rounds of waiting it takes.
    const int64_t deadline = deadline_after(hs_.timeout_ms);
    for (;;) {
      const int r = SSL_connect(ssl_.get());
      if (r == 1) break;
      if (ssl_wait(r, deadline)) continue;
      const char* why = ERR_reason_error_string(ERR_get_error());
      con_printf("SSL_connect: %s\n", why ? why : "no reason");
      if (why) failure_ += std::string(": ") + why;
      // Empties the library's error queue, since SSL_get_error also looks there and would judge a
      // later call by an old error.
      ERR_clear_error();
      // Without the object, tls() says false and close() does not try to shut down a session that
      // never came up.
      ssl_.reset();
      return false;
    }
    X509* cert = SSL_get1_peer_certificate(ssl_.get());
    if (cert == nullptr) return false;
    X509_free(cert);
    return true;
  }

  // Sends all n bytes or fails. The time limit covers the whole buffer and is not renewed after
  // each piece.
  bool write(const void* p, size_t n) {
    auto* b = static_cast<const char*>(p);
    const int64_t deadline = deadline_after(hs_.timeout_ms);
    while (n > 0) {
      ssize_t w;
      if (ssl_) {
        // On a retry b and n are unchanged, as OpenSSL wants the same data offered again after an
        // unfinished write. The cap of 1 MB keeps the length within an int.
        const int r = SSL_write(ssl_.get(), b, int(std::min<size_t>(n, 1 << 20)));
        if (r <= 0) {
          if (ssl_wait(r, deadline)) continue;
          return false;
        }
        w = r;
      } else {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and could end the whole process.
        w = ::send(fd_.get(), b, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (wait_ready(fd_.get(), POLLOUT, deadline) == 1) continue;
          return false;
        }
      }
      if (w <= 0) return false;
      b += w;
      n -= size_t(w);
    }
    return true;
  }

  bool line(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    char buf[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf - 2, fmt, ap);
    va_end(ap);
    // Two bytes stay reserved for CR LF, so up to 2045 characters fit. A longer line is refused,
    // because a cut command would say something else.
    if (n < 0 || size_t(n) >= sizeof buf - 2) {
      con_printf("smtp_write() -- vsnprintf() failed\n");
      return false;
    }
    std::memcpy(buf + n, "\r\n", 2);
    return write(buf, size_t(n) + 2);
  }

  // One reply (its lines up to the last); its code / 100, or -1. The whole
  // reply has the time limit and kReplyMax bytes.
  int read(std::string* text = nullptr) {
    // The deadline and the budget are set once and shared by all lines, so a server cannot stretch
    // a reply by sending many short ones.
    const int64_t deadline = deadline_after(hs_.timeout_ms);
    size_t budget = kReplyMax;
    last_.clear();
    no_answer_.clear();
    for (;;) {
      std::string l;
      if (!read_line(l, deadline, budget)) return -1;
      if (text) *text += l + "\n";
      // A hyphen after the code means that more lines follow: "250-SIZE" goes on, while "250 HELP"
      // or a bare "250" ends the reply.
      if (l.size() >= 4 && l[3] == '-') continue;
      last_ = l;
      if (l.size() < 3 || l[0] < '0' || l[0] > '9') {
        no_answer_ = "not an SMTP reply";
        return -1;
      }
      // The first digit is enough for the callers: "354 go ahead" gives 3, "250 OK" gives 2.
      return l[0] - '0';
    }
  }
  bool okay() { return read() == 2; }
  const std::string& last() const { return last_; }
  // The server's answer to the last command, or why there was none, for
  // the console (the server's words only: what we sent is never shown).
  std::string answer() const {
    // Both parts can be present. When the message breaks off after DATA, the last reply is still
    // the server's 354, and the note in brackets tells what went wrong since.
    if (!last_.empty()) return "the server answered \"" + con_escaped(last_) + "\"" +
                               (no_answer_.empty() ? "" : " (" + no_answer_ + ")");
    return no_answer_.empty() ? "no answer" : "no answer (" + no_answer_ + ")";
  }
  // Why the connection or its TLS could not be made.
  const std::string& failure() const { return failure_; }
  // Lets the caller put in a reason of its own when the failure was not a reply; the next read()
  // clears it.
  void note(const std::string& why) { no_answer_ = why; }
  // The server's last reply line as the console may show it.
  std::string last_printable() const { return con_escaped(last_); }
  bool tls() const { return bool(ssl_); }

  // The TLS goodbye goes out while the socket is still open, then the objects go in the reverse
  // order of their making. A second call finds them empty, so the destructor may follow an
  // explicit close.
  void close() {
    if (ssl_) SSL_shutdown(ssl_.get());
    ssl_.reset();
    ctx_.reset();
    fd_.reset();
  }

 private:
  // Whether a TLS call that returned r may be tried again once the socket
  // is ready (waited for until the deadline).
  bool ssl_wait(int r, int64_t deadline) {
    // Has to be asked right after the failed call, before another TLS call on this thread. Either
    // direction can be wanted, as a TLS read may first need to write and the other way round.
    switch (SSL_get_error(ssl_.get(), r)) {
      case SSL_ERROR_WANT_READ: return wait_ready(fd_.get(), POLLIN, deadline) == 1;
      case SSL_ERROR_WANT_WRITE: return wait_ready(fd_.get(), POLLOUT, deadline) == 1;
      default: return false;
    }
  }

  // One line of a reply; every byte counts against the reply's budget.
  bool read_line(std::string& l, int64_t deadline, size_t& budget) {
    // Bytes are taken one at a time so that nothing past the line's end leaves the socket. After
    // the reply to STARTTLS, what comes next belongs to the handshake and must still be there for
    // it.
    for (;;) {
      char c;
      if (ssl_) {
        const int n = SSL_read(ssl_.get(), &c, 1);
        if (n <= 0) {
          if (ssl_wait(n, deadline)) continue;
          no_answer_ = "the TLS connection ended";
          return false;
        }
      } else {
        const ssize_t r = ::recv(fd_.get(), &c, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          if (wait_ready(fd_.get(), POLLIN, deadline) == 1) continue;
          con_printf("smtp: no whole reply in %d ms\n", hs_.timeout_ms);
          no_answer_ = "none within " + std::to_string(hs_.timeout_ms) + " ms";
          return false;
        }
        if (r == 0) no_answer_ = "the server closed the connection";
        else if (r < 0) no_answer_ = std::strerror(errno);
        if (r <= 0) return false;
      }
      // Checked before the byte is counted: 16384 bytes pass, the next one fails the reply.
      if (budget == 0) {
        con_printf("smtp: reply longer than %zu bytes, refused\n", kReplyMax);
        no_answer_ = "longer than " + std::to_string(kReplyMax) + " bytes";
        return false;
      }
      --budget;
      // CR is dropped wherever it stands, so lines ending in CR LF or in LF alone read the same.
      if (c == '\r') continue;
      if (c == '\n') return true;
      if (l.size() >= kLineMax) {
        no_answer_ = "a line longer than " + std::to_string(kLineMax) + " bytes";
        return false;
      }
      l += c;
    }
  }

  // Held by reference: the settings must outlive the session.
  const MailHostSettings& hs_;
  std::string host_;
  UniqueFd fd_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::string last_;       // the last reply's last line
  std::string no_answer_;  // why a reply did not come whole
  std::string failure_;    // why the connection or TLS failed
};

std::string base64(const unsigned char* p, size_t n) {
  // Every 3 bytes, or a part of 3, become 4 characters, and EVP_EncodeBlock adds a zero byte. For
  // 5 bytes the room is 4 * 2 + 1 = 9, and the resize leaves the 8 characters.
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(size_t(len));
  return out;
}

std::string rfc5322_date() {
  const time_t t = clk::now();
  tm g;
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &g);
  return buf;
}

bool write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // A short write goes on from where it stopped; a write of 0 bytes counts as failure, so the
    // loop cannot spin.
    const ssize_t w = ::write(fd, s.data() + off, s.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += size_t(w);
  }
  return true;
}

// Appends to `out`, which may hold part of the file when the result is false.
bool read_file(const std::string& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[8192];
  for (;;) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    out.append(buf, size_t(r));
  }
}

// Numbers the MIME messages of this process; 0 means that none has been made yet.
std::atomic<unsigned long> g_msg_counter{0};

// The body after DATA, up to the final dot (not included).
bool write_message(Session& s, const MailHostSettings& hs, int kind, int channel, const std::string& server,
                   const std::string& sender, const std::string& receiver) {
  const std::string date = rfc5322_date();
  con_printf("Date: %s\nFrom: %s\nTo: %s\n", date.c_str(), con_escaped(sender).c_str(), con_escaped(receiver).c_str());
  if (!s.line("Date: %s", date.c_str()) || !s.line("From: %s", sender.c_str()) || !s.line("To: %s", receiver.c_str()))
    return false;
  char subject[128], text[128];
  // Kind 3 is the test mail, 2 an alarm input, and any other value reads as motion. The texts
  // count channels from 1, so channel 0 shows as 1.
  if (kind == 3) {
    std::snprintf(subject, sizeof subject, "This is a dvr smtp mail!");
    std::snprintf(text, sizeof text, "This is a dvr smtp mail!\r\n");
  } else if (kind == 2) {
    std::snprintf(subject, sizeof subject, "ALARM from DVR: AlarmIn[%d]", channel + 1);
    std::snprintf(text, sizeof text, "ALARM : alarmin !!! ch = %d\r\n", channel + 1);
  } else {
    std::snprintf(subject, sizeof subject, "ALARM from DVR: MD alarm, ch[%d]", channel + 1);
    std::snprintf(text, sizeof text, "ALARM : movedetect alarm !!! ch = %d\r\n", channel + 1);
  }
  if (kind != 3) {
    char from[24], to[24];
    // The snapshot's name counts from 0 and the picture's from 1: channel 0 turns "/00" into
    // "/01.jpg".
    std::snprintf(from, sizeof from, "/%02d", channel);
    std::snprintf(to, sizeof to, "/%02d.jpg", channel + 1);
    const std::string src = root_path(from), dst = root_path(to);
    bool renamed = false;
    // Ten tries with a second between them, so a snapshot that appears up to about nine seconds
    // late is still sent. The server is waiting inside DATA meanwhile.
    for (int i = 0; i < kRenameTries; ++i) {
      if (::rename(src.c_str(), dst.c_str()) == 0) {
        renamed = true;
        break;
      }
      con_perror("rename");
      if (i + 1 < kRenameTries) clk::sleep_ms(1000);
    }
    if (renamed) {
      // The MIME message goes through a private temporary file.
      std::string tmp = root_path("/tmp/mime.XXXXXX");
      UniqueFd mfd(::mkstemp(tmp.data()));
      if (mfd) {
        // Removes the temporary file on every way out, also when memory runs out. It is made after
        // mkstemp because that call writes the real name into tmp.
        struct Unlink {
          std::string p;
          ~Unlink() { ::unlink(p.c_str()); }
        } remove_tmp{tmp};
        ::fchmod(mfd.get(), 0600);
        // The headers written here continue the Date, From and To lines already sent, so no empty
        // line may go out in between. `to + 1` leaves the slash off the attachment's name.
        if (mime_encode(dst, to + 1, "", subject, mfd.get()) == 0) {
          std::string msg;
          if (!read_file(tmp, msg)) return false;
          // In pieces of 1024 bytes, because each write has its own time limit; a large picture on
          // a slow line then needs steady progress, not one quick transfer.
          for (size_t off = 0; off < msg.size(); off += 1024)
            if (!s.write(msg.data() + off, std::min<size_t>(1024, msg.size() - off))) return false;
          return true;
        }
      }
    }
    con_printf("ssmtp: open: %s\n", std::strerror(errno));
    std::snprintf(subject, sizeof subject, "This is an alarm mail!");
    std::strncat(text, "\r\nERROR: image can not capture!\r\n", sizeof text - std::strlen(text) - 1);
  }
  const std::string domain = message_id_domain(server, hs.ehlo_name);
  // The line that begins with a tab continues Content-Type, and the empty line at the end closes
  // the headers, after which the text is the body.
  if (!s.line("Subject: %s", subject) || !s.line("Message-ID: <%ld@%s>", long(clk::now()), domain.c_str()) ||
      !s.line("X-mailer: %s", hs.x_mailer.c_str()) || !s.line("Mime-Version: 1.0") ||
      !s.line("Content-Type: text/plain;") || !s.line("\tcharset=gb2312") ||
      !s.line("Content-Transfer-Encoding: 7bit") || !s.line("%s", ""))
    return false;
  return s.write(text, std::strlen(text));
}

bool auth_login(Session& s, const std::string& user, const std::string& password) {
  // The server asks for the user name and then for the password, each with a 3xx reply, and
  // accepts the login with a 2xx one. Both go out in base64, as AUTH LOGIN prescribes.
  if (!s.line("AUTH LOGIN") || s.read() != 3) {
    con_printf("Server didn't like our AUTH LOGIN (%s)\n", s.last_printable().c_str());
    return false;
  }
  con_printf("Server like our AUTH LOGIN (%s)\n", s.last_printable().c_str());
  const std::string u = base64(reinterpret_cast<const unsigned char*>(user.data()), user.size());
  if (!s.line("%s", u.c_str()) || s.read() != 3) {
    con_printf("Server didn't accept AUTH LOGIN (%s)\n", s.last_printable().c_str());
    return false;
  }
  const std::string p = base64(reinterpret_cast<const unsigned char*>(password.data()), password.size());
  if (!s.line("%s", p.c_str()) || s.read() != 2) {
    con_printf("Authorization failed (%s)\n", s.last_printable().c_str());
    return false;
  }
  return true;
}

// EHLO (or HELO); notes whether the server offers STARTTLS.
bool hello(Session& s, const MailHostSettings& hs, bool& starttls) {
  std::string caps;
  starttls = false;
  if (s.line("EHLO %s", hs.ehlo_name.c_str()) && s.read(&caps) == 2) {
    for (size_t p = 0; p < caps.size();) {
      size_t e = caps.find('\n', p);
      std::string l = caps.substr(p, e - p);
      // The keyword starts after the three digits and the separator, so its 8 letters need a line
      // of at least 4 + 8 = 12. "250-starttls" counts as well, since case is ignored.
      if (l.size() >= 12) {
        std::string kw = l.substr(4, 8);
        for (char& ch : kw) ch = char(std::toupper(static_cast<unsigned char>(ch)));
        if (kw == "STARTTLS") starttls = true;
      }
      if (e == std::string::npos) break;
      p = e + 1;
    }
    return true;
  }
  // For a server that does not take EHLO. HELO lists no extensions, so starttls stays false.
  return s.line("HELO %s", hs.ehlo_name.c_str()) && s.okay();
}

// A failed mail: the step and why on the console, then the common line.
int fail(const std::string& snap0, const std::string& snap1, proto::SmtpFailure step, const std::string& why,
         uint32_t* failed) {
  // Empty when the cause is already on the console or there is nothing to add.
  if (!why.empty()) con_printf("smtp: %s\n", why.c_str());
  // Both snapshot names are removed below, so that a later mail does not send the picture meant
  // for this one.
  con_printf("send email fail\n");
  ::unlink(snap0.c_str());
  ::unlink(snap1.c_str());
  if (failed) *failed = step;
  return -1;
}

}  // namespace

MailHostSettings mail_host_settings() {
  MailHostSettings s;
  s.port = env_int("KIV_SMTP_PORT", s.port, 1, 65535);
  s.ssl_port = env_int("KIV_SMTPS_PORT", s.ssl_port, 1, 65535);
  s.ehlo_name = env_or("KIV_SMTP_EHLO", s.ehlo_name.c_str());
  s.x_mailer = env_or("KIV_SMTP_XMAILER", s.x_mailer.c_str());
  s.ca_file = env_or("KIV_SMTP_CA_FILE", "");
  s.timeout_ms = env_int("KIV_SMTP_TIMEOUT_MS", s.timeout_ms, 100, 600000);
  // A space or line break would spoil the EHLO command, and a line break the X-mailer header, so
  // such a value gives way to a fixed one.
  if (s.ehlo_name.find_first_of("\r\n ") != std::string::npos) s.ehlo_name = "kiv-dvr.local";
  if (s.x_mailer.find_first_of("\r\n") != std::string::npos) s.x_mailer = "kiv alarm mail 1.0";
  return s;
}

namespace {

// A host name: labels of letters, digits and hyphens joined by dots, none
// empty, and not a numeric address.
bool host_name(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  // Set by a letter or a hyphen; a name of digits and dots alone never sets it and is refused as a
  // numeric address.
  bool letter = false;
  // Length of the current label. It is 0 at the start and after a dot, which is how a leading dot,
  // two dots in a row and, at the end, a trailing dot are found.
  size_t label = 0;
  for (char c : n) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(u) && c != '-') return false;
    if (std::isalpha(u) || c == '-') letter = true;
    if (++label > 63) return false;
  }
  return label > 0 && letter;
}

// An address literal as EHLO may give it: "[" address "]".
bool address_literal(std::string_view n) {
  // Three characters are the least: the brackets and something between them.
  if (n.size() < 3 || n.front() != '[' || n.back() != ']') return false;
  for (char c : n.substr(1, n.size() - 2))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != ':') return false;
  return true;
}

}  // namespace

std::string message_id_domain(const std::string& server, const std::string& ehlo_name) {
  std::string_view name = server;
  // "smtp.mail.test" gives "mail.test". The name must be longer than the prefix, so that "smtp."
  // alone is not cut down to nothing.
  if (name.size() > 5 && strncasecmp(server.c_str(), "smtp.", 5) == 0) name.remove_prefix(5);
  if (host_name(name)) return std::string(name);
  // Reached when the server is given as a numeric address or is no proper host name; the built-in
  // default is the last resort.
  if (host_name(ehlo_name) || address_literal(ehlo_name)) return ehlo_name;
  return MailHostSettings().ehlo_name;
}

// Goes by the first bytes and not by the file's name. Each test checks the length before it looks,
// so an empty file ends as application/octet-stream.
const char* mime_type_of(const unsigned char* h, size_t n) {
  if (n >= 3 && std::memcmp(h, "GIF", 3) == 0) return "image/gif";
  if (n >= 3 && h[0] == 0xFF && h[1] == 0xD8 && h[2] == 0xFF) return "image/jpeg";
  if (n >= 4 && h[0] == 0 && h[1] == 0 && h[2] == 1 && h[3] == 0xB3) return "video/mpeg";
  if (n >= 2 && h[0] == '%' && h[1] == '!') return "application/postscript";
  return "application/octet-stream";
}

int mime_encode(const std::string& file, const std::string& name, const std::string& description,
                const std::string& subject, int out_fd) {
  std::string data;
  if (!read_file(file, data)) return 1;
  std::string fname = name;
  // Keeps what follows the last slash, backslash or colon: "/tmp/01.jpg" becomes "01.jpg".
  const size_t cut = fname.find_last_of("/\\:");
  if (cut != std::string::npos) fname = fname.substr(cut + 1);
  const auto* u = reinterpret_cast<const unsigned char*>(data.data());
  unsigned char md5[EVP_MAX_MD_SIZE];
  unsigned int md5_len = 0;
  // Taken over the raw bytes before base64, as Content-MD5 describes the decoded content.
  if (EVP_Digest(u, data.size(), md5, &md5_len, EVP_md5(), nullptr) != 1) return 1;
  // The array is zero-filled and its last byte is not offered to gethostname, so a name that was
  // cut still ends in a zero.
  char host[256] = "localhost";
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "localhost");
  unsigned long counter = g_msg_counter.fetch_add(1);
  // The first message takes its number from the clock, so a restarted process does not begin again
  // at a number it used before. With the clock at 1000, the first message gets 1000 and the next
  // 1001.
  if (counter == 0) {
    g_msg_counter = unsigned(clk::now()) + 1;
    counter = unsigned(clk::now());
  }
  std::string m;
  m += "Message-ID: <" + std::to_string(::getpid()) + "." + std::to_string(counter) + "@" + host + ">\r\n";
  m += "Mime-Version: 1.0\r\n";
  m += "Subject: " + subject + "\r\n";
  // The boundary is a single hyphen. A delimiter line is two hyphens and the boundary, hence "---"
  // below, and the closing one has two more, "-----".
  m += "Content-Type: multipart/mixed; boundary=\"-\"\r\n";
  m += "\r\nThis is a MIME encoded message.  Decode it with \"munpack\"\r\n";
  m += "or any other MIME reading software.  Mpack/munpack is available\r\n";
  m += "via anonymous FTP in " + env_or("KIV_MIME_FTP", "ftp.example.org:/pub/mpack/") + "\r\n";
  if (!description.empty()) m += "---\r\n\r\n" + description + "\r\n\r\n";
  m += "---\r\n";
  m += std::string("Content-Type: ") + mime_type_of(u, data.size()) + "; name=\"" + fname + "\"\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "Content-Disposition: inline; filename=\"" + fname + "\"\r\n";
  m += "Content-MD5: " + base64(md5, md5_len) + "\r\n\r\n";
  const std::string b64 = base64(u, data.size());
  // Lines of 72 characters, 54 bytes of the file each, stay under MIME's limit of 76. Base64 has
  // no dot, so none of them can be taken for the end of DATA.
  for (size_t off = 0; off < b64.size(); off += 72) m += b64.substr(off, 72) + "\r\n";
  m += "\r\n-----\r\n";
  return write_all(out_fd, m) ? 0 : 1;
}

namespace {

int send_mail(int kind, int channel, uint32_t* failed) {
  using namespace proto;
  char n0[24], n1[24];
  // The names are made before the channel is checked because every failure removes both files; the
  // mask keeps them short whatever the number.
  std::snprintf(n0, sizeof n0, "/%02d", channel & 0xFF);
  std::snprintf(n1, sizeof n1, "/%02d.jpg", (channel & 0xFF) + 1);
  const std::string snap0 = root_path(n0), snap1 = root_path(n1);
  auto failure = [&](SmtpFailure step, const std::string& why) { return fail(snap0, snap1, step, why, failed); };
  // The test mail skips this check and the one for `enabled` below, so the settings can be tried
  // before alarm mail is turned on.
  if (kind != 3 && (channel < 0 || channel > 7)) return failure(SMTP_FAIL_OTHER, "");
  proto::cfg_mail_t cfg;
  if (core::cfg_get_mail(&cfg) != 0) return failure(SMTP_FAIL_OTHER, "the mail settings cannot be read");
  if (kind != 3 && cfg.enabled == 0) return failure(SMTP_FAIL_OTHER, "alarm mail is off");
  std::string server, sender, user, password, receiver;
  // Checked before anything connects, as these texts go into commands and headers as they stand.
  if (!field(cfg.server, server) || !field(cfg.sender, sender) || !field(cfg.user, user) ||
      !field(cfg.password, password) || !field(cfg.receiver, receiver)) {
    con_printf("smtp: a line break in the mail settings, refused\n");
    return failure(SMTP_FAIL_ILLEGAL, "");
  }
  if (server.empty()) return failure(SMTP_FAIL_EMPTY, "no SMTP server set");
  if (receiver.empty()) return failure(SMTP_FAIL_EMPTY, "no receiver set");
  const MailHostSettings hs = mail_host_settings();
  const bool ssl = cfg.ssl != 0;
  Session s(hs);
  if (!s.open(server, ssl ? hs.ssl_port : hs.port)) return failure(SMTP_FAIL_CONNECT, s.failure());
  // With `ssl` set, TLS comes before the greeting; otherwise the greeting comes in the clear and
  // TLS may follow through STARTTLS.
  if (ssl && !s.start_tls()) return failure(SMTP_FAIL_CONNECT, s.failure());
  if (!s.okay()) return failure(SMTP_FAIL_SERVER, "greeting: " + s.answer());
  bool starttls = false;
  if (!hello(s, hs, starttls)) {
    const std::string why = "EHLO and HELO: " + s.answer();
    s.line("QUIT");
    return failure(SMTP_FAIL_SERVER, why);
  }
  // A server that can protect the password gets it only under TLS.
  if (!s.tls() && starttls) {
    if (!s.line("STARTTLS") || !s.okay()) return failure(SMTP_FAIL_SERVER, "STARTTLS: " + s.answer());
    if (!s.start_tls()) return failure(SMTP_FAIL_CONNECT, "STARTTLS: " + s.failure());
    // The greeting is repeated because what the server listed before TLS no longer counts once it
    // runs.
    if (!hello(s, hs, starttls)) return failure(SMTP_FAIL_SERVER, "EHLO and HELO under TLS: " + s.answer());
  }
  // Each refused step: its name and the server's answer, then QUIT.
  auto refused = [&](SmtpFailure step, const std::string& what) {
    const std::string why = what + ": " + s.answer();
    s.line("QUIT");
    return failure(step, why);
  };
  // With either the user or the password empty, the mail goes on without a login.
  if (!user.empty() && !password.empty() && !auth_login(s, user, password))
    return refused(SMTP_FAIL_LOGIN, "AUTH LOGIN as \"" + con_escaped(user) + "\"");
  if (!s.line("MAIL FROM:<%s>", sender.c_str()) || !s.okay())
    return refused(SMTP_FAIL_ADDRESS, "MAIL FROM:<" + con_escaped(sender) + ">");
  if (!s.line("RCPT TO:<%s>", receiver.c_str()) || !s.okay())
    return refused(SMTP_FAIL_ADDRESS, "RCPT TO:<" + con_escaped(receiver) + ">");
  if (!s.line("DATA") || s.read() != 3) {
    con_printf("+++++++++ %s\n", s.last_printable().c_str());
    return refused(SMTP_FAIL_MESSAGE, "DATA");
  }
  if (!write_message(s, hs, kind, channel, server, sender, receiver)) {
    s.note("the message could not be sent whole");
    return refused(SMTP_FAIL_MESSAGE, "the message");
  }
  // The leading CR LF puts the dot on a line of its own however the message ended. Only a 2xx
  // reply to this dot means that the server has taken the mail.
  if (!s.write("\r\n.\r\n", 5) || !s.okay()) return refused(SMTP_FAIL_MESSAGE, "the message");
  s.line("QUIT");
  // The reply is awaited but not judged, since the mail is already accepted.
  s.read();
  s.close();
  ::unlink(snap0.c_str());
  ::unlink(snap1.c_str());
  return 0;
}

}  // namespace

int send_alarm_mail(int kind, int channel, uint32_t* failed) {
  // A sent mail leaves this value in place too, so `failed` says something only together with -1.
  if (failed) *failed = proto::SMTP_FAIL_OTHER;
  // Memory running out fails this mail, not the recorder.
  try {
    return send_mail(kind, channel, failed);
  } catch (const std::bad_alloc&) {
    // fail() was not reached on this path, so its common line is printed here; the session and the
    // temporary file were already cleaned up while the exception passed through.
    con_printf("Memory exhausted\n");
    con_printf("send email fail\n");
    if (failed) *failed = proto::SMTP_FAIL_OTHER;
    return -1;
  }
}

}  // namespace kiv::net
