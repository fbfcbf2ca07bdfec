// The pieces of the network links that stand alone: the maker's DDNS
// protocol against UDP peers on loopback, the PPPoE and name-server files,
// and the HTTP answer reading and parsing.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/console.h"
#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "board/netif.h"
#include "net/ddns_files.h"
#include "net/ddns_http.h"
#include "net/ddns_settings.h"
#include "net/link_files.h"
#include "net/mosk_ddns.h"
#include "net/net_if.h"
#include "net/net_src/sock_timeout.h"
#include "protocol/bytes.h"

using namespace kiv;
using namespace kiv::net;

namespace {

// A UDP socket on a loopback port of its own.
struct Peer {
  // The descriptor belongs to the peer, so its port is given up when the peer goes out of scope.
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  uint16_t port = 0;
  Peer() {
    // The port stays 0, which lets the kernel pick a free one; getsockname then tells which it
    // was. Tests therefore need no fixed port.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  std::string where() const { return "127.0.0.1:" + std::to_string(port); }
  // One datagram within `ms`, with its sender; empty on time-out.
  std::vector<uint8_t> recv(int ms, sockaddr_in* from = nullptr) {
    pollfd p{fd.get(), POLLIN, 0};
    // A poll error gives the same empty result as a time-out. So does a datagram without content
    // further down, and callers cannot tell the three apart.
    if (::poll(&p, 1, ms) != 1) return {};
    uint8_t buf[600];
    sockaddr_in f{};
    socklen_t len = sizeof f;
    const ssize_t n = ::recvfrom(fd.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &len);
    if (from) *from = f;
    return n > 0 ? std::vector<uint8_t>(buf, buf + n) : std::vector<uint8_t>{};
  }
  // The datagram leaves from this peer's own port, which is how a client can tell the server's
  // answer from a stranger's.
  void send_to(const sockaddr_in& to, const std::vector<uint8_t>& d) {
    ::sendto(fd.get(), d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

// Holds an environment variable for one scope. The destructor removes the variable and does not
// bring back an earlier value.
class EnvSetting {
 public:
  EnvSetting(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~EnvSetting() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
};

const uint8_t* v(const std::array<uint8_t, 8>& a) { return a.data(); }

// ---- the maker's first service -------------------------------------------------------------

TEST(MoskDdns, RefreshCountsOnlyTheServersOwnAnswer) {
  Peer server, stranger;
  EnvSetting env("KIV_MOSK_DDNS_SERVER", server.where());
  const uint8_t v1[8] = {1, 2, 3, 4, 5, 6, 7, 8}, v2[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    const char* what;
    bool from_server;
    // Goes out as the last of the answer's six bytes. The stranger's answer says 1 as well, so
    // only its source port can make the result 0.
    uint8_t result;
    int want;
  } cases[] = {
      {"accepted", true, 1, 1},
      {"refused", true, 0, 0},
      {"another port answers", false, 1, 0},
  };
  for (const Case& c : cases) {
    int got = -1;
    // The refresh waits for its answer, so it runs in a thread of its own while the test plays the
    // server.
    std::thread t([&] { got = mosk_ddns_refresh("alice", 6, "pw", 3, v1, v2); });
    sockaddr_in client{};
    const std::vector<uint8_t> req = server.recv(3000, &client);
    // The size is checked before the fixed offsets below are read: the number 1 at 0, v1 at 5 to
    // 12, the name at 133 and the password at 169.
    ASSERT_EQ(req.size(), kMoskRefreshSize) << c.what;
    EXPECT_EQ(proto::get_le32(req.data()), 1u);
    EXPECT_EQ(req[4], 0x88);
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 5, req.begin() + 13), std::vector<uint8_t>(v1, v1 + 8));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.data() + 133)), "alice");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(req.data() + 169)), "pw");
    (c.from_server ? server : stranger).send_to(client, {0, 0, 0, 0, 0, c.result});
    // got is written by the thread, so it may be read only after the join.
    t.join();
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(MoskDdns, RefreshRefusesAnAccountThatDoesNotFit) {
  const uint8_t v1[8] = {}, v2[8] = {};
  const std::string user32(32, 'u');
  // The lengths of this service count the closing NUL, as the 6 for "alice" shows. 32 characters
  // therefore come to 33, which is refused.
  EXPECT_EQ(mosk_ddns_refresh(user32.c_str(), 33, "pw", 3, v1, v2), 0);
  EXPECT_EQ(mosk_ddns_refresh(nullptr, 0, "pw", 3, v1, v2), 0);
}

// ---- the maker's second service -------------------------------------------------------------

TEST(MoskDdns2, TimeOutThenTheSecondDestinationsAnswer) {
  Peer first, second;
  EnvSetting e1("KIV_MOSK_DDNS2_SERVER", first.where());
  EnvSetting e2("KIV_MOSK_DDNS2_SERVER2", second.where());
  int got = -1;
  // Unlike the first service's, these lengths leave out the NUL: 3 for "bob" and 6 for "secret".
  std::thread t([&] { got = mosk_ddns2_request("bob", 3, "secret", 6, v(kMoskDdnsValue3), 8, v(kMoskDdnsValue4), 8); });
  // Try 1 goes to the first destination, which stays silent.
  const std::vector<uint8_t> r1 = first.recv(3000);
  ASSERT_EQ(r1.size(), 8u + 3 + 6 + 8 + 8);
  // Bytes 2 to 5 hold the lengths of the four fields, 3, 6, 8 and 8. The fields follow the 8-byte
  // header without separators, so the lengths alone tell where each one ends.
  EXPECT_EQ(std::vector<uint8_t>(r1.begin(), r1.begin() + 8), (std::vector<uint8_t>{1, 2, 3, 6, 8, 8, 1, 0}));
  EXPECT_EQ(std::string(r1.begin() + 8, r1.begin() + 17), "bobsecret");
  // Try 2 goes to the second, which answers "accepted".
  sockaddr_in client{};
  // The wait has to be longer than the client's time-out on the silent first destination, as the
  // second request is sent only after that.
  const std::vector<uint8_t> r2 = second.recv(3000, &client);
  EXPECT_EQ(r2, r1);
  second.send_to(client, {1, 2, 1, 0, 0, 0});
  t.join();
  EXPECT_EQ(got, 1);
}

TEST(MoskDdns2, AnswersAndNonAnswers) {
  Peer server, stranger;
  EnvSetting e1("KIV_MOSK_DDNS2_SERVER", server.where());
  struct Case {
    const char* what;
    // Sent in this order. A third byte of 0 means the client must go on listening, and with a 1
    // there the fifth byte decides: 0 accepts, while 7 and 5 refuse.
    std::vector<std::vector<uint8_t>> from_server;
    bool stranger_first;
    int want;
  } cases[] = {
      {"accepted", {{1, 2, 1, 0, 0, 0}}, false, 1},
      {"refused status", {{1, 2, 1, 0, 7, 0}}, false, 0},
      {"not an answer yet, then accepted", {{1, 2, 0, 0}, {1, 2, 1, 0, 0, 0}}, false, 1},
      {"something else", {{9, 9, 9, 9, 9, 9}}, false, 0},
      {"a stranger's acceptance is not heard", {{1, 2, 1, 0, 5, 0}}, true, 0},
  };
  for (const Case& c : cases) {
    int got = -1;
    std::thread t([&] { got = mosk_ddns2_request("u", 1, "p", 1, v(kMoskDdnsValue3), 8, v(kMoskDdnsValue4), 8); });
    sockaddr_in client{};
    ASSERT_FALSE(server.recv(3000, &client).empty()) << c.what;
    // The stranger's acceptance is sent before the server's refusal, so a client that heeded it
    // would return 1 and not 0.
    if (c.stranger_first) stranger.send_to(client, {1, 2, 1, 0, 0, 0});
    for (const auto& m : c.from_server) server.send_to(client, m);
    t.join();
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(MoskDdns2, AFieldThatDoesNotFitIsRefusedUnsent) {
  Peer server;
  EnvSetting e1("KIV_MOSK_DDNS2_SERVER", server.where());
  const std::string user65(65, 'u'), user64(64, 'u');
  EXPECT_EQ(mosk_ddns2_request(user65.c_str(), 65, "p", 1, v(kMoskDdnsValue3), 8, v(kMoskDdnsValue4), 8), 0);
  EXPECT_EQ(mosk_ddns2_request("", 0, "p", 1, v(kMoskDdnsValue3), 8, v(kMoskDdnsValue4), 8), 0);
  mosk_ddns2_login(user65.c_str(), 65, "p", 1);
  // One wait covers all three calls above: a datagram from any of them would already be queued at
  // this socket.
  EXPECT_TRUE(server.recv(300).empty());
  // 64 bytes still fit.
  mosk_ddns2_login(user64.c_str(), 64, "p", 1);
  // 8 bytes of header, 64 of the name and 1 of the password make 73. Just the first copy is read,
  // as the login is sent several times.
  EXPECT_EQ(server.recv(1000).size(), 8u + 64 + 1);
}

TEST(MoskDdns2, LoginGoesFourTimesAlternatingTheDestinations) {
  Peer first, second;
  EnvSetting e1("KIV_MOSK_DDNS2_SERVER", first.where());
  EnvSetting e2("KIV_MOSK_DDNS2_SERVER2", second.where());
  // The login waits for no answer, so it can be called without a thread; its datagrams stay queued
  // in the two sockets until they are read below.
  mosk_ddns2_login("carol", 5, "pw", 2);
  const std::vector<uint8_t> want = {1, 4, 5, 2, 0, 0, 0, 0, 'c', 'a', 'r', 'o', 'l', 'p', 'w'};
  for (Peer* p : {&first, &first, &second, &second}) EXPECT_EQ(p->recv(1000), want);
  EXPECT_TRUE(first.recv(100).empty());
}

// ---- files --------------------------------------------------------------------------------

class LinkFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    // Run for each test in its fresh root; the account test relies on a stock pppoe.conf being
    // there before its first write.
    ASSERT_EQ(board::netif_first_start(), 0);
  }
  std::string read(const std::string& target) { return root_.read(target); }
  unsigned mode(const std::string& target) {
    // Zeroed first, so a missing file shows as mode 0 and fails the comparison with 0600.
    struct stat st {};
    ::stat((root_.dir() + target).c_str(), &st);
    return st.st_mode & 0777;
  }
  TempRoot root_;
};

TEST_F(LinkFiles, PppoeAccountGoesIntoTheClientsFiles) {
  const std::string stock = read("/etc/ppp/pppoe.conf");
  // Makes sure that the setting was in the stock file, so that finding it again after the write
  // proves it was carried over.
  ASSERT_NE(stock.find("DEFAULTROUTE=yes"), std::string::npos);
  ASSERT_EQ(pppoe_write_conf("alice@isp", "s3cret"), 0);
  const std::string conf = read("/etc/ppp/pppoe.conf");
  EXPECT_NE(conf.find("ETH='eth0'\n"), std::string::npos);
  EXPECT_NE(conf.find("USER='alice@isp'\n"), std::string::npos);
  EXPECT_NE(conf.find("DNSTYPE=SERVER\n"), std::string::npos);
  EXPECT_NE(conf.find("DNS1=\n"), std::string::npos);
  EXPECT_NE(conf.find("DEFAULTROUTE=yes\n"), std::string::npos);
  EXPECT_EQ(conf.find('#'), std::string::npos);
  EXPECT_EQ(conf.find("\n\n"), std::string::npos);
  EXPECT_EQ(read("/etc/ppp/pppoe.conf-bak"), stock);
  for (const char* f : {"/etc/ppp/pap-secrets", "/etc/ppp/chap-secrets"}) {
    EXPECT_EQ(read(f), "'alice@isp'        *        's3cret'\n") << f;
    // These files hold the password in the clear, so only the owner may read them, and the same
    // goes for the backups.
    EXPECT_EQ(mode(f), 0600u) << f;
    EXPECT_EQ(mode(std::string(f) + "-bak"), 0600u) << f;
  }
  // A second account: the first is kept as the backup.
  ASSERT_EQ(pppoe_write_conf("bob", "pw2"), 0);
  // One generation is kept: the second write replaces the stock backup with the first account's
  // file.
  EXPECT_EQ(read("/etc/ppp/pap-secrets-bak"), "'alice@isp'        *        's3cret'\n");
  EXPECT_NE(read("/etc/ppp/pppoe.conf").find("USER='bob'\n"), std::string::npos);
  EXPECT_TRUE(::access((root_.dir() + "/etc/ppp/pppoe2.conf").c_str(), F_OK) != 0);
}

// Blanks, quotes, backslashes and shell characters are carried: the shell
// that reads pppoe.conf and pppd that reads the secrets get each text back
// whole; every line of the files stays one line.
TEST_F(LinkFiles, AccountTextsWithAnyCharacterAreQuoted) {
  ASSERT_EQ(pppoe_write_conf("bob o'neil", "p w;$\"\\'<>(){}[]*?~!#&|"), 0);
  // Within single quotes the shell has no escape, so the quote is closed, a ' is given inside
  // double quotes, and the quoting is opened again.
  EXPECT_NE(read("/etc/ppp/pppoe.conf").find("USER='bob o'\"'\"'neil'\n"), std::string::npos);
  // The secrets files use pppd's quoting instead: a backslash goes before each ' and each
  // backslash, while $ and the double quote stay as they are. The same name is thus written in two
  // ways.
  for (const char* f : {"/etc/ppp/pap-secrets", "/etc/ppp/chap-secrets"})
    EXPECT_EQ(read(f), "'bob o\\'neil'        *        'p w;$\"\\\\\\'<>(){}[]*?~!#&|'\n") << f;
}

TEST_F(LinkFiles, AnAccountTextWithALineBreakChangesNothing) {
  ASSERT_EQ(pppoe_write_conf("bob", "pw"), 0);
  const std::string before = read("/etc/ppp/pap-secrets");
  const std::string conf = read("/etc/ppp/pppoe.conf");
  // Written as it stands, the first text would put a line USER=x of its own into the file. Each
  // text is tried as password and as name.
  for (const char* bad : {"a\nUSER=x", "a\rb"}) {
    EXPECT_EQ(pppoe_write_conf("bob", bad), -1) << bad;
    EXPECT_EQ(pppoe_write_conf(bad, "pw"), -1) << bad;
  }
  EXPECT_EQ(read("/etc/ppp/pap-secrets"), before);
  EXPECT_EQ(read("/etc/ppp/pppoe.conf"), conf);
}

TEST_F(LinkFiles, NameServerFileIsReplacedWhole) {
  ASSERT_EQ(resolv_set_dns("10.0.0.53"), 0);
  ASSERT_EQ(resolv_set_dns("10.0.0.54"), 0);
  EXPECT_EQ(read("/etc/resolv.conf"), "nameserver 10.0.0.54\n");
  EXPECT_EQ(read("/etc/resolv.conf-bak"), "nameserver 10.0.0.53\n");
  uint32_t a = 0;
  ASSERT_EQ(resolv_get_dns(&a), 0);
  EXPECT_EQ(ntohl(a), 0x0A000036u);
  EXPECT_EQ(resolv_set_dns("10.0.0.1\nnameserver 6.6.6.6"), -1);
  EXPECT_EQ(read("/etc/resolv.conf"), "nameserver 10.0.0.54\n");
}

TEST(PppoeConfText, KeepsOtherSettingsAndDropsComments) {
  // The comment, the empty line and the line of blanks go. ETH, USER, DNSTYPE and DNS1 get new
  // values in their old places, DEMAND=no is kept, and LAST gains the line end it lacked.
  EXPECT_EQ(pppoe_conf_text("# c\nETH=eth1\n\n  \nUSER=old\r\nDNSTYPE=NOCHANGE\nDNS1=1.2.3.4\nDEMAND=no\nLAST", "u"),
            "ETH='eth0'\nUSER='u'\nDNSTYPE=SERVER\nDNS1=\nDEMAND=no\nLAST\n");
}

// ---- DDNS texts -----------------------------------------------------------------------------

TEST(DdnsText, EveryCharacterButALineBreak) {
  for (const char* ok : {"alice", "a.b-c_d@e.f", "x:y", "935046", "a b", "a'b", "a\"b", "a\\b", "a>b", "a;b", "a|b",
                         "a$b", "a`b", "a\tb", "()[]{}*?~!#&<", "\x7f", "\xc3\xa9"})
    EXPECT_TRUE(ddns_word_ok(ok)) << ok;
  for (const char* bad : {"", "a\nb", "a\rb", "\n"}) EXPECT_FALSE(ddns_word_ok(bad)) << bad;
  // The length is given explicitly, as a plain C string would end at the zero byte and pass as
  // "a".
  EXPECT_FALSE(ddns_word_ok(std::string_view("a\0b", 3)));
  // A field's text ends at its first zero byte; a line break before it is refused.
  const uint8_t field[8] = {'a', ' ', 'b', 0, '\n', 0, 0, 0};
  EXPECT_TRUE(ddns_text_ok(field, sizeof field));
  const uint8_t broken[8] = {'a', '\n', 'b', 0, 0, 0, 0, 0};
  EXPECT_FALSE(ddns_text_ok(broken, sizeof broken));
}

// ---- HTTP ---------------------------------------------------------------------------------------

// Feeds `chunks` to http_read_answer over a socket pair, one write each.
std::string read_answer(const std::vector<std::string>& chunks, bool close_after, size_t cap = kHttpAnswerSize) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  std::thread w([&] {
    // The pause after each chunk gives the reader time to see it alone, so that reading in pieces
    // is really exercised. MSG_NOSIGNAL keeps a send to a closed socket from ending the test
    // program.
    for (const auto& c : chunks) {
      ::send(b.get(), c.data(), c.size(), MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Without this the connection stays open until the reader has returned, so it must find the
    // answer's end without the help of a close.
    if (close_after) b.reset();
  });
  std::vector<char> buf(cap);
  const ssize_t n = http_read_answer(a.get(), buf.data(), cap);
  w.join();
  // A negative result becomes a text of its own, to keep it apart from an answer of zero bytes.
  return n < 0 ? std::string("<none>") : std::string(buf.data(), size_t(n));
}

TEST(HttpAnswer, ReadsTheBodyTheHeadAnnounces) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  // In pieces, the connection kept open: it stops once the body is whole.
  EXPECT_EQ(read_answer({head.substr(0, 7), head.substr(7) + "01234", "56789"}, false), head + "0123456789");
  // No length: the head is the answer.
  EXPECT_EQ(read_answer({"HTTP/1.1 200 OK\r\n\r\nbody"}, false), "HTTP/1.1 200 OK\r\n\r\nbody");
  // Closed early: what came.
  EXPECT_EQ(read_answer({head + "01"}, true), head + "01");
  // Nothing at all.
  EXPECT_EQ(read_answer({}, true), "<none>");
  // Larger than the buffer: cut at the buffer, never past it.
  const std::string big = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x');
  // One byte of the buffer is left out of the count, so a size of 64 yields 63 bytes.
  EXPECT_EQ(read_answer({big}, false, 64), big.substr(0, 63));
}

TEST(HttpAnswer, AddressesMustBeAddresses) {
  struct Case {
    const char* page;
    bool ok;
    uint32_t ip;
  } current[] = {
      {"<p>Current IP Address: 198.51.100.7</p>", true, 0xC6336407},
      {"Current IP Address: 1.2.3.4 <", true, 0x01020304},
      {"Current IP Address: 1.2.3.4", false, 0},
      {"Current IP Address: 1.2.3.4; rm -rf /<", false, 0},
      {"Current IP Address: 999.2.3.4<", false, 0},
      {"no address here", false, 0},
  };
  for (const Case& c : current) {
    uint32_t ip = 0;
    EXPECT_EQ(parse_current_ip(c.page, &ip), c.ok) << c.page;
    if (c.ok) {
      EXPECT_EQ(ip, c.ip) << c.page;
    }
  }
  uint32_t ip = 0;
  EXPECT_TRUE(parse_bracket_ip("where: [203.0.113.9] city", &ip));
  EXPECT_EQ(ip, 0xCB007109u);
  // The closing bracket is required, so an address cut off by the end of the page is not taken.
  EXPECT_FALSE(parse_bracket_ip("[203.0.113.9", &ip));
  EXPECT_FALSE(parse_bracket_ip("[host]", &ip));
  EXPECT_EQ(ip2city_link("<a href=\"/ip2city.asp?ip=1&x=2\">"), "/ip2city.asp?ip=1&x=2");
  EXPECT_EQ(ip2city_link("<a href='/ip2city.asp'>"), "/ip2city.asp");
  // Put into a request line, this link would end the line early and add a header of its own, so
  // the result is empty.
  EXPECT_EQ(ip2city_link("<a href=\"/ip2city.asp?a HTTP/1.0\r\nX: y\">"), "");
  EXPECT_EQ(ip2city_link("<a href=\"/ip2city.asp?unterminated"), "");
  EXPECT_EQ(ip2city_link("nothing"), "");
}

TEST(HttpAnswer, Encodings) {
  struct {
    const char* in;
    // The vectors cover each padding: one byte left over gives two = signs, two give one, and a
    // multiple of three gives none.
    const char* b64;
  } vectors[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"},
                 {"a123@kivdvr.net", "YTEyM0BraXZkdnIubmV0"}};
  for (const auto& t : vectors) EXPECT_EQ(base64_encode(t.in), t.b64) << t.in;
  // A blank becomes +, while @, & and = become % and two hex digits; otherwise the & and = would
  // be read as separators between fields.
  EXPECT_EQ(form_encode("a1@b.c d&e=f"), "a1%40b.c+d%26e%3Df");
}

// ---- connections with time limits ---------------------------------------------------------

TEST(SockTimeout, ConnectsAndRestoresTheSocketsFlags) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len);
  // The kernel completes connections for a listening socket by itself, so the connect below
  // succeeds before accept is called and one thread is enough.
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect_timeout(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a, 2000), 0);
  // The socket must block again after the connect, as it did before.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  UniqueFd peer(::accept(listener.get(), nullptr, nullptr));
  ASSERT_EQ(::send(peer.get(), "abc", 3, 0), 3);
  char buf[8];
  // Three bytes are returned though eight would fit: the call gives what has arrived and does not
  // wait to fill the buffer.
  EXPECT_EQ(recv_timeout(fd.get(), buf, sizeof buf, deadline_after(2000)), 3);
  // Nothing comes: the deadline ends the wait.
  EXPECT_EQ(recv_timeout(fd.get(), buf, sizeof buf, deadline_after(50)), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  peer.reset();
  // A close by the other side gives 0, which callers can tell from the -1 of a passed deadline.
  EXPECT_EQ(recv_timeout(fd.get(), buf, sizeof buf, deadline_after(2000)), 0);  // closed

  // Nobody listens any more: refused at once.
  listener.reset();
  // The address still names the closed listener's port. A new socket is needed, as the first one
  // has already been connected.
  UniqueFd refused(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(connect_timeout(refused.get(), reinterpret_cast<sockaddr*>(&a), sizeof a, 2000), -1);
  // The connection's real error must reach errno, not the ETIMEDOUT of an expired limit.
  EXPECT_EQ(errno, ECONNREFUSED);
}

}  // namespace
