// The board's DDNS clients, its UPnP client and the PPPoE link's routes,
// run through the interpreter against the simulated provider, router and
// interfaces in a root of their own.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "base/console.h"
#include "base/temp_root.h"
#include "board/netif.h"
#include "shell/interp.h"
#include "tools_server/commands.h"

using namespace kiv;

namespace {

class NetCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    ASSERT_EQ(board::netif_first_start(), 0);
    shell::install_builtins();
    tools::install_commands();
    // Written after netif_first_start, so the table starts with its header alone whatever that
    // call put there.
    write("/proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\t\t\n");
    // The owner of each host matters as much as the password: bob has two dyndns hosts, while nora
    // and alice each have an account with another service.
    write("/board/net/ddns.accounts",
          "# service user password host\n"
          "dyndns bob pw bob.dyndns.org\n"
          "dyndns bob pw bob2.dyndns.org\n"
          "noip nora np nora.noip.net\n"
          "sddns alice pw1 alice.ddns.kivdvr.net\n");
  }
  std::string read(const std::string& target) { return root_.read(target); }
  void write(const std::string& target, const std::string& text) { root_.write(target, text); }
  int run(const std::string& line, std::string* out = nullptr) { return shell::run(line, out); }
  TempRoot root_;
};

TEST_F(NetCommands, EzIpupdateAsTheProviderAnswers) {
  ConsoleCapture cap;
  // The DDNS clients share their statuses: 1 updated, 6 already up to date, 2 login refused, 3
  // host not in the account, 4 bad arguments or configuration, 5 no address on the interface. The
  // second row gets 6 only because the first registered the same address. The qdns row has bob's
  // right password but no account with that service, so it fails as a login.
  struct Case {
    const char* line;
    int status;
    const char* out;
  } cases[] = {
      {"/usr/sbin/ez-ipupdate -i eth0 -h bob.dyndns.org -S dyndns -u bob:pw", 1, "good 192.168.0.111"},
      {"/usr/sbin/ez-ipupdate -i eth0 -h bob.dyndns.org -S dyndns -u bob:pw", 6, "nochg 192.168.0.111"},
      {"/usr/sbin/ez-ipupdate -i eth0 -h bob2.dyndns.org -S dyndns -u bob:pw", 1, "good"},
      {"/usr/sbin/ez-ipupdate -i eth0 -h bob.dyndns.org -S dyndns -u bob:wrong", 2, "badauth"},
      {"/usr/sbin/ez-ipupdate -i eth0 -h bob.dyndns.org -S qdns -u bob:pw", 2, "badauth"},
      {"/usr/sbin/ez-ipupdate -i eth0 -h nora.noip.net -S dyndns -u bob:pw", 3, "nohost"},
      {"/usr/sbin/ez-ipupdate -i ppp0 -h bob.dyndns.org -S dyndns -u bob:pw", 5, "ppp0: no address"},
      {"/usr/sbin/ez-ipupdate -i eth0 -h bob.dyndns.org -S dyndns -u bob", 4, "usage"},
      {"/usr/sbin/ez-ipupdate -i eth0 -x", 4, "bad argument -x"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(run(c.line, &out), c.status) << c.line;
    EXPECT_NE(out.find(c.out), std::string::npos) << c.line << ": " << out;
  }
  // One record for each of bob's hosts; the repeated update and the failed rows added none.
  EXPECT_EQ(read("/board/net/ddns.hosts"), "bob.dyndns.org 192.168.0.111\nbob2.dyndns.org 192.168.0.111\n");
  // Over the PPPoE link the link's address is registered.
  write("/board/net/ppp0", "10.64.0.7\n");
  // The same line failed with 5 above, before ppp0 had an address. Now it replaces bob's record
  // and leaves that of bob2 alone.
  EXPECT_EQ(run("/usr/sbin/ez-ipupdate -i ppp0 -h bob.dyndns.org -S dyndns -u bob:pw"), 1);
  EXPECT_EQ(read("/board/net/ddns.hosts"), "bob.dyndns.org 10.64.0.7\nbob2.dyndns.org 192.168.0.111\n");
  // The arguments are logged, the password never.
  EXPECT_TRUE(cap.contains("ez-ipupdate: -i eth0 -h bob.dyndns.org -S dyndns -u bob:******\n"));
  // The colon is part of the search because the password follows the user name in -u bob:pw. The
  // next check covers the password of the refused login as well.
  EXPECT_FALSE(cap.contains(":pw")) << cap.text();
  EXPECT_FALSE(cap.contains("wrong"));
}

TEST_F(NetCommands, Noip2NeedsItsConfiguration) {
  ConsoleCapture cap;
  // Without -C the client works from its saved configuration, and none has been saved yet.
  EXPECT_EQ(run("/usr/sbin/noip2 -I eth0"), 4);
  EXPECT_EQ(run("/usr/sbin/noip2 -u nora -p bad -s nora.noip.net -C"), 2);
  EXPECT_EQ(run("/usr/sbin/noip2 -u nora -p np -s other.noip.net -C"), 3);
  // -C checks the account and saves it but registers nothing: the first plain run below still
  // answers 1 (updated), and only the second answers 6.
  EXPECT_EQ(run("/usr/sbin/noip2 -u nora -p np -s nora.noip.net -C"), 0);
  struct stat st {};
  ASSERT_EQ(::stat((root_.dir() + "/usr/local/etc/no-ip2.conf").c_str(), &st), 0);
  // The file holds the account, so only its owner may read or write it. The mask removes the file
  // type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run("/usr/sbin/noip2 -I eth0"), 1);
  EXPECT_EQ(run("/usr/sbin/noip2 -I eth0"), 6);
  EXPECT_EQ(read("/board/net/ddns.hosts"), "nora.noip.net 192.168.0.111\n");
  EXPECT_TRUE(cap.contains("noip2: -u nora -p ****** -s nora.noip.net -C\n"));
  EXPECT_FALSE(cap.contains(" np")) << cap.text();
}

// Accounts and hosts with blanks, quotes and shell characters: the
// provider's files hold them quoted, the clients take them as one quoted
// word each, and every character stands for itself.
TEST_F(NetCommands, AccountsWithAnyCharacterAreCarriedWhole) {
  using shell::quote_word;
  // The user has a blank, a quote and a command substitution, the password nearly every character
  // the shell treats specially. If any step expanded or split them, the login would fail with 2.
  const std::string user = "bo b'$(x)", password = "p w;&|$\"'<>(){}[]*?~!#\\", host = "my host.example.net";
  // The host #n is quoted so that it is not taken for the start of a comment, such as the one that
  // heads the accounts file in SetUp.
  write("/board/net/ddns.accounts", "dyndns " + quote_word(user) + " " + quote_word(password) + " " +
                                        quote_word(host) + "\nnoip " + quote_word(user) + " " +
                                        quote_word(password) + " " + quote_word("#n") + "\n");
  EXPECT_EQ(run("/usr/sbin/ez-ipupdate -i eth0 -h " + quote_word(host) + " -S dyndns -u " +
                quote_word(user + ":" + password)),
            1);
  // Answering 6 needs the saved record to be parsed again: the host has a blank, so it is written
  // in quotes and must compare equal once they are removed.
  EXPECT_EQ(run("/usr/sbin/ez-ipupdate -i eth0 -h " + quote_word(host) + " -S dyndns -u " +
                quote_word(user + ":" + password)),
            6)
      << "the record was read back whole";
  // One extra letter at the end must be refused, which shows that the password is compared to its
  // last character and not cut at a special one.
  EXPECT_EQ(run("/usr/sbin/ez-ipupdate -i eth0 -h " + quote_word(host) + " -S dyndns -u " +
                quote_word(user + ":" + password + "x")),
            2);
  EXPECT_EQ(read("/board/net/ddns.hosts"), "'my host.example.net' 192.168.0.111\n");
  EXPECT_EQ(run("/usr/sbin/noip2 -u " + quote_word(user) + " -p " + quote_word(password) + " -s " +
                quote_word("#n") + " -C"),
            0);
  EXPECT_EQ(run("/usr/sbin/noip2 -I eth0"), 1) << "the configuration was read back whole";
}

TEST_F(NetCommands, SddnsTakesItsAccountFromItsFile) {
  // The file does not exist yet, which counts as a configuration error (4) and not as a refused
  // login (2).
  EXPECT_EQ(run("/usr/sbin/sddns /mnt/mtd/sddns.conf"), 4);
  // One value to a line: user, password and host are the second, third and fourth. Only the
  // password differs from the file written next.
  write("/mnt/mtd/sddns.conf", "ddns.kivdvr.net\nalice\nwrong\nalice.ddns.kivdvr.net\n");
  EXPECT_EQ(run("/usr/sbin/sddns /mnt/mtd/sddns.conf"), 2);
  write("/mnt/mtd/sddns.conf", "ddns.kivdvr.net\nalice\npw1\nalice.ddns.kivdvr.net\n");
  EXPECT_EQ(run("/usr/sbin/sddns /mnt/mtd/sddns.conf"), 1);
  EXPECT_EQ(run("/usr/sbin/sddns /mnt/mtd/sddns.conf"), 6);
  EXPECT_EQ(read("/board/net/ddns.hosts"), "alice.ddns.kivdvr.net 192.168.0.111\n");
  // A path that climbs out of the root gets the same answer as a missing file.
  EXPECT_EQ(run("/usr/sbin/sddns /../etc/passwd"), 4);
}

TEST_F(NetCommands, UpnpMapsAndUnmapsPorts) {
  std::string out;
  EXPECT_EQ(run("/bin/upnpc-static -a 192.168.0.111 80 80 TCP", &out), 0);
  EXPECT_NE(out.find("external :80 TCP is redirected to internal 192.168.0.111:80"), std::string::npos) << out;
  EXPECT_EQ(run("/bin/upnpc-static -a 192.168.0.111 7777 7777 TCP"), 0);
  EXPECT_EQ(run("/bin/upnpc-static -a 192.168.0.112 80 8080 TCP"), 0);  // replaces the mapping of 80
  // A row holds protocol, external port, inner address and inner port. The first port on the
  // command line is the external one: 80 8080 sends the router's port 80 to 8080 on 192.168.0.112.
  // Adding port 80 again replaced its row, so two are left from three adds.
  EXPECT_EQ(read("/board/net/upnp.map"), "TCP 7777 192.168.0.111 7777\nTCP 80 192.168.0.112 8080\n");
  EXPECT_EQ(run("/bin/upnpc-static -d 80 TCP"), 0);
  // The mapping went with the first delete. Unlike the DDNS clients, this tool uses 0 for success
  // and 1 for failure.
  EXPECT_EQ(run("/bin/upnpc-static -d 80 TCP", &out), 1);
  EXPECT_NE(out.find("NoSuchEntryInArray"), std::string::npos);
  // One fault to a line: an address of three parts, port 0, a port above 65535, a protocol other
  // than TCP or UDP, and an unknown option. The table read afterwards shows that none of them left
  // a row.
  for (const char* bad : {"/bin/upnpc-static -a 1.2.3 80 80 TCP", "/bin/upnpc-static -a 1.2.3.4 0 80 TCP",
                          "/bin/upnpc-static -a 1.2.3.4 80 70000 TCP", "/bin/upnpc-static -a 1.2.3.4 80 80 ICMP",
                          "/bin/upnpc-static -x"})
    EXPECT_EQ(run(bad), 1) << bad;
  EXPECT_EQ(read("/board/net/upnp.map"), "TCP 7777 192.168.0.111 7777\n");
}

TEST_F(NetCommands, PppoeLinkTakesTheDefaultRoute) {
  // The stock configuration asks pppd for the default route.
  std::string conf = read("/etc/ppp/pppoe.conf");
  ASSERT_NE(conf.find("DEFAULTROUTE=yes"), std::string::npos);
  write("/etc/ppp/pppoe.conf", "ETH='eth0'\nUSER='alice'\nDEFAULTROUTE=yes\n");
  write("/etc/ppp/pap-secrets", "'alice'        *        'wonder'\n");
  write("/board/net/pppoe.peer", "alice wonder 10.64.0.7\n");
  EXPECT_EQ(run("/usr/sbin/pppoe-start"), 1);
  // A point-to-point link needs no gateway, so that field is zero and the flags are 0001 (up)
  // without the gateway bit, where a route through a router has 0003.
  EXPECT_NE(read("/proc/net/route").find("ppp0\t00000000\t00000000\t0001"), std::string::npos)
      << read("/proc/net/route");
  EXPECT_EQ(run("/usr/sbin/pppoe-stop"), 1);
  // Stopping the link must take its default route away too, or traffic would still be sent to an
  // interface that is gone.
  EXPECT_EQ(read("/proc/net/route").find("ppp0"), std::string::npos);
}

}  // namespace
