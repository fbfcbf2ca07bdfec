/*
 * Runs the phone layer against the real system: files, events and threads, sockets, registry,
 * sealed data and the connection manager. Tests that touch stored state make a TempRoot first, so
 * phone paths, settings and stores land in a folder of their own. The socket tests talk to a
 * listener on the loopback address. Many checks look at the host side as well, such as file modes,
 * names and sizes, to show what a call left behind.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/clock.h"
#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "mobile/connmgr.h"
#include "mobile/file.h"
#include "mobile/phone.h"
#include "mobile/protect.h"
#include "mobile/registry.h"
#include "mobile/socket.h"
#include "mobile/sync.h"

using namespace kiv;
using namespace kiv::mobile;

TEST(Phone, MapsPhonePathsBelowTheRoot) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(HostPath("\\my documents\\image-0.bmp"), root.dir() + "/my documents/image-0.bmp");
  EXPECT_EQ(HostPath(u"\\log.txt"), root.dir() + "/log.txt");
  // One step down and two steps up would leave the root, and such a path maps to an empty string.
  EXPECT_EQ(HostPath("\\a\\..\\..\\etc"), "");
  EXPECT_EQ(ModuleFileName(), u"\\pocketview.exe");
}

TEST(PhoneFiles, OnlyRegularFilesOpenAndNothingWaitsForAFifo) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  const std::string file = root.dir() + "/a.txt", fifo = root.dir() + "/f", folder = root.dir() + "/d";
  std::ofstream(file) << "hello\n";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  // A regular file opens, blocking as usual; a new one is made.
  UniqueFd fd(OpenRegularFile(file, O_RDONLY));
  ASSERT_TRUE(fd);
  // The descriptor that comes back must not carry O_NONBLOCK, so that later reads behave as
  // callers expect.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
  UniqueFd made(OpenRegularFile(root.dir() + "/new", O_WRONLY | O_CREAT | O_EXCL, 0600));
  EXPECT_TRUE(made);
  std::string text;
  // ReadRegularFile cuts at its limit and succeeds: 3 of the 6 bytes. ReadWholeRegularFile below
  // treats a file over the limit as a failure.
  EXPECT_EQ(ReadRegularFile(file, 3, &text), 0);
  EXPECT_EQ(text, "hel");
  // A whole file within a limit, or nothing: a larger one is refused by its
  // size (a sparse 1 GiB file), unread.
  EXPECT_EQ(ReadWholeRegularFile(file, 6, &text), 0);
  EXPECT_EQ(text, "hello\n");
  // Cleared first, so that the value checked below comes from this call and not from an earlier
  // one.
  errno = 0;
  EXPECT_EQ(ReadWholeRegularFile(file, 5, &text), -1);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(text, "");
  const std::string big = root.dir() + "/big";
  {
    UniqueFd b(::open(big.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(b);
    // Growing the file this way sets its size without writing data, so the test needs hardly any
    // disk space.
    ASSERT_EQ(::ftruncate(b.get(), off_t(1) << 30), 0);
  }
  errno = 0;
  EXPECT_EQ(ReadWholeRegularFile(big, size_t(1) << 20, &text), -1);
  EXPECT_EQ(errno, EFBIG);
  errno = 0;
  EXPECT_EQ(ReadWholeRegularFile(fifo, 100, &text), -1);
  EXPECT_EQ(errno, EINVAL);
  // A FIFO without a writer (or a reader), for reading and for writing,
  // and a folder: refused at once.
  struct Case {
    const std::string* path;
    int flags, error;
  } cases[] = {{&fifo, O_RDONLY, EINVAL}, {&fifo, O_WRONLY | O_TRUNC, EINVAL}, {&folder, O_RDONLY, EISDIR},
               {&fifo, O_WRONLY | O_CREAT, EINVAL}};
  // A plain open of a FIFO waits for the other end, so a mistake here would show as a hanging
  // test. The last case has O_CREAT on a name that exists, which must be refused like the others.
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(OpenRegularFile(*c.path, c.flags, 0600), -1) << *c.path;
    EXPECT_EQ(errno, c.error) << *c.path;
  }
  EXPECT_EQ(ReadRegularFile(fifo, 100, &text), -1);
  EXPECT_EQ(ReadRegularFile(root.dir() + "/missing", 100, &text), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(PhoneFiles, SetAsideNeverReplacesAnEarlierCopy) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = root.dir() + "/record.xml";
  std::string kept;
  // The three rounds give .bad, .bad.1 and .bad.2. Each writes its own number, so the loop below
  // can tell whether a later round overwrote an earlier copy.
  for (int n = 0; n < 3; ++n) {
    std::ofstream(path) << "copy " << n;
    ASSERT_EQ(SetAside(path, &kept), 0);
    EXPECT_EQ(kept, path + (n == 0 ? std::string(".bad") : ".bad." + std::to_string(n)));
    // The file is moved and not copied: nothing may remain under the old name.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
  }
  for (int n = 0; n < 3; ++n)
    EXPECT_EQ(root.read(n == 0 ? "/record.xml.bad" : "/record.xml.bad." + std::to_string(n)), "copy " + std::to_string(n));
  // A name taken by something else (a folder here) is passed over too.
  ASSERT_EQ(::mkdir((path + ".bad.3").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // What is set aside here is itself a FIFO, so the move must work without opening it. With .bad.3
  // taken by the folder, the next name is .bad.4.
  ASSERT_EQ(SetAside(path, &kept), 0);
  EXPECT_EQ(kept, path + ".bad.4");
  // Every name taken: the file stays where it is.
  std::ofstream(path) << "last";
  // The names up to .bad.4 exist already, so this fills the rest up to .bad.9999 and leaves
  // SetAside no number to use.
  for (int n = 5; n <= 9999; ++n) std::ofstream(path + ".bad." + std::to_string(n)) << "";
  errno = 0;
  EXPECT_EQ(SetAside(path, &kept), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(root.read("/record.xml"), "last");
  EXPECT_EQ(root.read("/record.xml.bad"), "copy 0");
}

TEST(Sync, EventsWaitAndReset) {
  HANDLE manual = CreateEvent(TRUE, FALSE, u"DVSMutext");
  HANDLE same = CreateEvent(FALSE, FALSE, u"DVSMutext");  // opens the first one
  HANDLE autoev = CreateEvent(FALSE, TRUE);
  ASSERT_NE(manual, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  // Set through the second handle and seen through the first: both stand for one event. It also
  // kept its manual reset, although the second call asked for an automatic one.
  SetEvent(same);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // manual reset stays set
  ResetEvent(manual);
  EXPECT_EQ(WaitForSingleObject(same, 0), WAIT_TIMEOUT);
  // The event was created set, so the first wait succeeds and uses that up.
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoev, 0), WAIT_TIMEOUT);  // automatic reset
  // A set from another thread wakes a waiter.
  HANDLE t = CreateThread([&] {
    SetEvent(autoev);
    return DWORD(7);
  });
  EXPECT_EQ(WaitForSingleObject(autoev, INFINITE), WAIT_OBJECT_0);
  // Waiting for the thread also makes sure that it has finished with autoev before that handle is
  // closed.
  EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t, &code));
  EXPECT_EQ(code, 7u);
  CloseHandle(t);
  CloseHandle(manual);
  CloseHandle(same);
  CloseHandle(autoev);
  // With every handle closed the name is free again: a new event is new.
  HANDLE fresh = CreateEvent(TRUE, FALSE, u"DVSMutext");
  EXPECT_EQ(WaitForSingleObject(fresh, 0), WAIT_TIMEOUT);
  CloseHandle(fresh);
  // Closing the handle did not join the thread. This does, so no thread is left over for later
  // tests.
  JoinAllThreads();
}

TEST(Sync, TimedWaitsRunOnTheScaledClock) {
  clk::configure(1236240249, 100.0);
  HANDLE ev = CreateEvent(TRUE, FALSE);
  int64_t t0 = clk::monotonic_ms();
  EXPECT_EQ(WaitForSingleObject(ev, 30000), WAIT_TIMEOUT);  // 30 s of system time, 0.3 s here
  // Both readings come from the scaled clock, on which the full 30 s must have passed although the
  // host waited only about 0.3 s.
  EXPECT_GE(clk::monotonic_ms() - t0, 30000);
  CloseHandle(ev);
  // The clock belongs to the whole process, so its normal speed is put back for the tests that
  // follow.
  clk::configure(clk::now(), 1.0);
}

namespace {

// A loopback listener on a free port.
struct Listener {
  UniqueFd fd;
  uint16_t port = 0;
  explicit Listener(int backlog = 8) {
    fd.reset(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, which lets the system choose a free one at bind. getsockname then tells
    // which it was.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd.get(), backlog);
    socklen_t len = sizeof sa;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
};

}  // namespace

TEST(Socket, ConnectsSendsAndReceives) {
  Listener l;
  uint32_t addr = 0;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &addr));
  // The ending .invalid is reserved and never resolves. The next lookup goes through the resolver
  // too, while the dotted address above does not need it.
  EXPECT_FALSE(ResolveIPv4("no-such-host.invalid", &addr));
  ASSERT_TRUE(ResolveIPv4("localhost", &addr));
  TcpSocket s;
  // The system completes the connection from the listen queue, so one thread can connect first and
  // accept afterwards.
  ASSERT_EQ(s.Connect(addr, l.port, 5000), 0);
  UniqueFd peer(::accept(l.fd.get(), nullptr, nullptr));
  ASSERT_TRUE(peer.valid());
  EXPECT_EQ(s.Send("hello", 5), 5);
  char buf[8] = {};
  EXPECT_EQ(::recv(peer.get(), buf, sizeof buf, 0), 5);
  ::send(peer.get(), "ok", 2, 0);
  bool r = false, w = false;
  EXPECT_EQ(s.Poll(false, 5000, &r, &w), 1);
  EXPECT_TRUE(r);
  // The buffer holds 8 bytes but only 2 have arrived: a receive returns what is there and does not
  // wait to fill it.
  EXPECT_EQ(s.Recv(buf, sizeof buf), 2);
  // The peer goes away: a send fails without SIGPIPE.
  peer.reset();
  long sent = 0;
  // The first send may still succeed, because the system learns only from the answer that the peer
  // is gone. The loop therefore tries up to 100 times.
  for (int i = 0; i < 100 && sent >= 0; ++i) sent = s.Send("x", 1);
  EXPECT_LT(sent, 0);
}

TEST(Socket, StopWakesABlockedPollAndConnect) {
  Listener l;
  uint32_t addr = 0;
  ASSERT_TRUE(ResolveIPv4("127.0.0.1", &addr));
  TcpSocket s;
  ASSERT_EQ(s.Connect(addr, l.port, 5000), 0);
  std::atomic<int> result{99};
  std::thread owner([&] {
    bool r, w;
    result = s.Poll(false, -1, &r, &w);
  });
  // Stop() may run before the owner has entered Poll or while it sleeps there. Both ways must end
  // in -1 with ECANCELED, so the test needs no delay.
  s.Stop();
  // The error is a plain int written by the owner thread, so it is read only after the join.
  owner.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_EQ(s.LastError(), ECANCELED);
  // A refused connect fails at once.
  Listener gone;
  uint16_t closed_port = gone.port;
  // Closing the listener leaves a port number that was free a moment ago and on which nobody
  // listens, so the connect is refused.
  gone.fd.reset();
  TcpSocket c;
  EXPECT_EQ(c.Connect(addr, closed_port, 5000), -1);
}

TEST(Registry, ValuesAreTypedAndSurviveReopening) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  HKEY k = nullptr;
  // Opening for writing needs the key; creating makes it and its parents.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"software\\relayview\\settings", KEY_ALL_ACCESS, &k),
            LONG(ERROR_FILE_NOT_FOUND));
  DWORD disp = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"software\\relayview\\settings", KEY_ALL_ACCESS, &k, &disp), 0);
  EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
  DWORD port = 8888;
  EXPECT_EQ(RegSetValueEx(k, u"port", REG_DWORD, reinterpret_cast<BYTE*>(&port), 4), 0);
  std::u16string server = u"录像机.example";
  // The size is in bytes and includes the ending zero: 11 characters and the zero make 24.
  EXPECT_EQ(RegSetValueEx(k, u"server", REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                          DWORD(server.size() + 1) * 2),
            0);
  RegCloseKey(k);
  struct stat st {};
  ASSERT_EQ(::stat((root.dir() + "/phone/registry").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Names compare without regard to case; a read-only handle cannot write.
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"SOFTWARE\\RelayView\\Settings", KEY_READ, &k), 0);
  // The size goes in as the room in the buffer and comes back as the size of the value.
  DWORD type = 0, value = 0, size = 4;
  EXPECT_EQ(RegQueryValueEx(k, u"PORT", &type, reinterpret_cast<BYTE*>(&value), &size), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(value, 8888u);
  char16_t small[4];
  size = sizeof small;
  EXPECT_EQ(RegQueryValueEx(k, u"server", &type, reinterpret_cast<BYTE*>(small), &size), LONG(ERROR_MORE_DATA));
  // The 8-byte buffer is too small for the 24 bytes, and the size that comes back tells the caller
  // how much to provide.
  EXPECT_EQ(size, (server.size() + 1) * 2);
  EXPECT_EQ(RegSetValueEx(k, u"port", REG_DWORD, reinterpret_cast<BYTE*>(&port), 4), LONG(ERROR_ACCESS_DENIED));
  RegCloseKey(k);
}

TEST(Registry, UnreadableStoreIsSetAsideAndReadsEmpty) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  make_dirs(root.dir() + "/phone");
  std::ofstream(root.dir() + "/phone/registry") << "garbage\n";
  HKEY k = nullptr;
  // The broken store counts as empty, so the key is merely not found and the caller sees no
  // special error.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"software", KEY_READ, &k), LONG(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(::access((root.dir() + "/phone/registry.bad").c_str(), F_OK), 0);
  // A new store can be written at once in the place of the one set aside.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"software", KEY_ALL_ACCESS, &k), 0);
  RegCloseKey(k);
  // A second broken store and a FIFO in the store's place: each is set
  // aside under a name of its own (the first copy stays as it was), and the
  // FIFO is never waited on.
  std::ofstream(root.dir() + "/phone/registry") << "garbage 2\n";
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"software", KEY_READ, &k), LONG(ERROR_FILE_NOT_FOUND));
  ::unlink((root.dir() + "/phone/registry").c_str());
  ASSERT_EQ(::mkfifo((root.dir() + "/phone/registry").c_str(), 0600), 0);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"software", KEY_READ, &k), LONG(ERROR_FILE_NOT_FOUND));
  auto text = [&](const char* name) {
    std::ifstream in(root.dir() + "/phone/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(text("registry.bad"), "garbage\n");
  EXPECT_EQ(text("registry.bad.1"), "garbage 2\n");
  struct stat st;
  // lstat looks at the name without opening it. Opening the FIFO for reading would wait for a
  // writer.
  ASSERT_EQ(::lstat((root.dir() + "/phone/registry.bad.2").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"software", KEY_ALL_ACCESS, &k), 0);
  RegCloseKey(k);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"software", KEY_READ, &k), 0);
  RegCloseKey(k);
}

// A store larger than a store can be (a sparse 1 GiB file) is set aside by
// its size; a change that would make the store larger than that fails and
// leaves it as it was.
TEST(Registry, AStoreIsNeverLargerThanItsLimit) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  make_dirs(root.dir() + "/phone");
  const std::string store = root.dir() + "/phone/registry";
  std::ofstream(store).close();
  ASSERT_EQ(::truncate(store.c_str(), off_t(1) << 30), 0);
  HKEY k = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, u"software", KEY_READ, &k), LONG(ERROR_FILE_NOT_FOUND));
  struct stat st;
  ASSERT_EQ(::stat((store + ".bad").c_str(), &st), 0);
  // The full size shows that the file was moved aside whole and not cut.
  EXPECT_EQ(st.st_size, off_t(1) << 30);
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, u"software", KEY_ALL_ACCESS, &k), 0);
  // A quarter of the limit takes half of it once written as hex. One such value fits, while two
  // reach the whole limit before names and other text are counted.
  const std::vector<BYTE> half(kRegistryMaxBytes / 4, 0x5A);  // written as hex: twice its size
  EXPECT_EQ(RegSetValueEx(k, u"a", REG_BINARY, half.data(), DWORD(half.size())), 0);
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  const off_t before = st.st_size;
  EXPECT_LE(before, off_t(kRegistryMaxBytes));
  EXPECT_EQ(RegSetValueEx(k, u"b", REG_BINARY, half.data(), DWORD(half.size())), LONG(ERROR_WRITE_FAULT));
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, before);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueEx(k, u"a", nullptr, nullptr, &size), 0);
  EXPECT_EQ(size, half.size());
  // The refused value must also be gone from what later queries see, not only from the file.
  EXPECT_EQ(RegQueryValueEx(k, u"b", nullptr, nullptr, &size), LONG(ERROR_FILE_NOT_FOUND));
  RegCloseKey(k);
}

TEST(Protect, SealsWithThePhonesKey) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  std::string sealed, plain;
  ASSERT_TRUE(ProtectData("secret", &sealed));
  // Sealing adds a nonce and a tag around the data, and the middle part is as long as the 6 bytes
  // of plain text.
  EXPECT_EQ(sealed.size(), kProtectNonceBytes + 6 + kProtectTagBytes);
  EXPECT_EQ(sealed.find("secret"), std::string::npos);
  ASSERT_TRUE(UnprotectData(sealed, &plain));
  EXPECT_EQ(plain, "secret");
  struct stat st {};
  ASSERT_EQ(::stat((root.dir() + "/phone/protect.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  std::string changed = sealed;
  // Changes one bit in the first byte after the nonce. Opening must then fail and not return
  // altered text.
  changed[kProtectNonceBytes] ^= 1;
  EXPECT_FALSE(UnprotectData(changed, &plain));
  // A new key opens nothing of the old one.
  ::unlink((root.dir() + "/phone/protect.key").c_str());
  EXPECT_FALSE(UnprotectData(sealed, &plain));
  std::string b;
  EXPECT_TRUE(Base64Decode(Base64Encode("ab\xff"), &b));
  EXPECT_EQ(b, "ab\xff");
  // Padding may stand only at the end, so an equals sign in the middle is refused.
  EXPECT_FALSE(Base64Decode("a=bc", &b));
}

TEST(ConnMgr, LinkStateIsARootSetting) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  CONNMGR_CONNECTIONINFO info{};
  info.cbSize = sizeof info;
  info.dwParams = CONNMGR_PARAM_GUIDDESTNET;
  info.guidDestNet = IID_DestNetInternet;
  HCONNMGR c = nullptr;
  ASSERT_EQ(SetPhoneSetting("link", "up-after 3"), 0);
  ASSERT_EQ(ConnMgrEstablishConnection(&info, &c), S_OK);
  DWORD st = 0;
  // With "up-after 3" the state moves on by being asked: the first query reports waiting and the
  // third reports connected.
  ConnMgrConnectionStatus(c, &st);
  EXPECT_EQ(st, CONNMGR_STATUS_WAITINGCONNECTION);
  ConnMgrConnectionStatus(c, &st);
  ConnMgrConnectionStatus(c, &st);
  EXPECT_EQ(st, CONNMGR_STATUS_CONNECTED);
  RASCONN table[4];
  // The caller states the structure size in the first entry, as the RAS interface requires.
  table[0].dwSize = sizeof(RASCONN);
  DWORD size = sizeof table, count = 0;
  EXPECT_EQ(RasEnumConnections(table, &size, &count), 0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(RasHangUp(table[0].hrasconn), 0u);
  // Hanging up through RAS is seen by the connection manager's handle: both work on the same link.
  ConnMgrConnectionStatus(c, &st);
  EXPECT_EQ(st, CONNMGR_STATUS_DISCONNECTED);
  EXPECT_EQ(ConnMgrReleaseConnection(c, 0), S_OK);
  // A value that is none of the states expected above, so that a write by the failing call would
  // show.
  st = 0x77;
  EXPECT_NE(ConnMgrConnectionStatus(c, &st), S_OK);  // released: the status stays as it was
  EXPECT_EQ(st, 0x77u);
  // A size that does not match the structure must be refused before a connection is made.
  info.cbSize = 12;
  EXPECT_EQ(ConnMgrEstablishConnection(&info, &c), E_INVALIDARG);
}
