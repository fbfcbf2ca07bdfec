// One clock per root: programs of one root (kiv_clock_probe, as the
// recorder with --writer and as any other program without) read one time.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/temp_root.h"

using namespace kiv;
namespace cf = kiv::clk::clock_file;

namespace {

constexpr long long kOwnStartS = 1'000'000'000;     // the readers' own clocks
constexpr long long kWriterStartS = 1'700'000'000;  // the root's clock

struct Sample {
  long long host_before = 0, real = 0, host_after = 0, mono = 0;
  double scale = 0;
  int shared = -1;
  long long now_s = 0;
};

// One kiv_clock_probe in a root, spoken to line by line.
class Probe {
 public:
  Probe(const std::string& root, bool writer, long long start_s, double scale) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> env = {"KIV_ROOT=" + root, "KIV_CLOCK_START=" + std::to_string(start_s),
                                    "KIV_TIME_SCALE=" + std::to_string(scale), "ASAN_OPTIONS=detect_leaks=0"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = KIV_CLOCK_PROBE, flag = "--writer";
    std::vector<char*> argv = {path.data()};
    if (writer) argv.push_back(flag.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_ = line() == "ready";
  }
  ~Probe() {
    if (to_ >= 0) ::close(to_);  // the probe ends at the end of its input
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ready() const { return ready_; }

  // Its answer to `cmd`; the console lines before it are kept in notes().
  std::string ask(const std::string& cmd) {
    const std::string l = cmd + "\n";
    if (::write(to_, l.data(), l.size()) != ssize_t(l.size())) return "";
    const std::string word = cmd.substr(0, cmd.find(' ')) + " ";
    for (;;) {
      std::string a = line();
      if (a.empty() || a.rfind(word, 0) == 0) return a;
      notes_ += a + "\n";
    }
  }
  const std::string& notes() const { return notes_; }
  Sample now() {
    Sample s;
    const std::string a = ask("now");
    std::sscanf(a.c_str(), "now %lld %lld %lld %lld %lf %d %lld", &s.host_before, &s.real, &s.host_after, &s.mono,
                &s.scale, &s.shared, &s.now_s);
    return s;
  }
  int set(long long us) {
    int rc = 99;
    std::sscanf(ask("set " + std::to_string(us)).c_str(), "set %d", &rc);
    return rc;
  }
  // Asks until the probe reads the root's clock file (it looks once a second).
  Sample follow() {
    Sample s;
    for (int i = 0; i < 600 && (s = now()).shared != 1; ++i) {
      pollfd none{-1, 0, 0};
      ::poll(&none, 0, 50);
    }
    return s;
  }

 private:
  // One line of its answer; "" after 30 s or at its end.
  std::string line() {
    std::string got;
    for (;;) {
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        got = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return got;
      }
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return "";
      char b[512];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return "";
      buf_.append(b, size_t(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_, notes_;
  bool ready_ = false;
};

// `r` and `w`, read by two programs, show one clock at `scale`: r's value
// lies where w's value would have run to at r's moment, give or take the
// host time between the two reads and one scaled microsecond of rounding.
void ExpectSameTime(const Sample& w, const Sample& r, double scale, const char* what) {
  ASSERT_EQ(w.shared, 1) << what;
  ASSERT_EQ(r.shared, 1) << what;
  const double slack = scale + 2;
  EXPECT_GE(double(r.real), double(w.real) + double(r.host_before - w.host_after) * scale - slack) << what;
  EXPECT_LE(double(r.real), double(w.real) + double(r.host_after - w.host_before) * scale + slack) << what;
  EXPECT_EQ(r.scale, scale) << what;
}

// The reader runs on its own clock, started at kOwnStartS.
void ExpectOwnTime(const Sample& r, const char* what) {
  EXPECT_EQ(r.shared, 0) << what;
  EXPECT_NEAR(double(r.real) / 1e6, double(kOwnStartS), 600.0) << what;
}

// The host's CLOCK_MONOTONIC in us, as the probes report it.
long long host_now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
}

void put_le(std::string& s, size_t off, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) s[off + i] = char((v >> (8 * i)) & 0xFF);
}

uint64_t get_le(const std::string& s, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | uint8_t(s[off + i]);
  return v;
}

// A clock file's record, byte by byte.
std::string Record(uint32_t magic, uint32_t version, uint64_t seq, double scale) {
  std::string r(cf::kSize, '\0');
  put_le(r, cf::kOffMagic, magic, 4);
  put_le(r, cf::kOffVersion, version, 4);
  put_le(r, cf::kOffSequence, seq, 8);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t host = int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
  put_le(r, cf::kOffHostBase, uint64_t(host), 8);
  put_le(r, cf::kOffRealBase, uint64_t(int64_t(2'000'000'000) * 1000000), 8);
  put_le(r, cf::kOffMonoBase, uint64_t(host), 8);
  uint64_t bits;
  std::memcpy(&bits, &scale, 8);
  put_le(r, cf::kOffScale, bits, 8);
  return r;
}

// Writes `bytes` at `off` of the root's clock file, in place.
void Patch(const TempRoot& root, size_t off, const std::string& bytes) {
  const int fd = ::open((root.dir() + cf::kPath).c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(off)), ssize_t(bytes.size()));
  ::close(fd);
}

}  // namespace

TEST(RootClock, TwoProgramsReadOneTimeThatTheWriterSets) {
  for (double scale : {1.0, 10.0, 400.0}) {
    SCOPED_TRACE(scale);
    TempRoot root;
    ASSERT_TRUE(root.ok());
    Probe writer(root.dir(), true, kWriterStartS, scale);
    Probe reader(root.dir(), false, kOwnStartS, 1.0);  // its own clock would be another
    ASSERT_TRUE(writer.ready() && reader.ready());

    Sample w = writer.now(), r = reader.now();
    ExpectSameTime(w, r, scale, "at start");
    EXPECT_NEAR(double(w.real) / 1e6, double(kWriterStartS), 60.0 * scale);
    // The file: one whole record, little-endian, the sequence word even.
    const std::string file = root.read(cf::kPath);
    ASSERT_EQ(file.size(), cf::kSize);
    EXPECT_EQ(file.substr(0, 4), "KCLK");
    EXPECT_EQ(get_le(file, cf::kOffVersion, 4), 1u);
    EXPECT_EQ(get_le(file, cf::kOffSequence, 8) % 2, 0u);
    const uint64_t bits = get_le(file, cf::kOffScale, 8);
    double in_file;
    std::memcpy(&in_file, &bits, 8);
    EXPECT_EQ(in_file, scale);

    // A set moves the system time of both; monotonic time runs on.
    const long long t = 1'800'000'000LL * 1000000;
    // The set's time runs from the set on: the bound counts the host time
    // from before the request, however long a loaded machine takes to
    // answer it and the next read.
    const long long before_set = host_now_us();
    EXPECT_EQ(writer.set(t), 0);
    const Sample w2 = writer.now(), r2 = reader.now();
    ExpectSameTime(w2, r2, scale, "after the set");
    EXPECT_GE(double(r2.real), double(t) - 1e6);
    EXPECT_LE(double(r2.real), double(t) + double(r2.host_after - before_set) * scale + 1e6);
    EXPECT_GE(r2.mono, r.mono);
    EXPECT_LE(double(r2.mono - r.mono), double(r2.host_after - r.host_before) * scale + scale + 2);
    // Only the recorder sets the root's time.
    EXPECT_EQ(reader.set(t + 5'000'000'000LL), -1);
    ExpectSameTime(writer.now(), reader.now(), scale, "after the reader's refused set");
  }
}

TEST(RootClock, WithoutTheFileEachRunsItsOwnAndFollowsOnceItAppears) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  Probe reader(root.dir(), false, kOwnStartS, 1.0);
  ASSERT_TRUE(reader.ready());
  const Sample own = reader.now();
  ExpectOwnTime(own, "no file yet");
  EXPECT_EQ(own.scale, 1.0);

  Probe writer(root.dir(), true, kWriterStartS, 10.0);
  ASSERT_TRUE(writer.ready());
  const Sample r = reader.follow();
  const Sample w = writer.now();
  const Sample r2 = reader.now();
  ExpectSameTime(w, r, 10.0, "followed");
  ExpectSameTime(w, r2, 10.0, "followed, read again");
  // Its monotonic time went on from its own, at the root's pace from then.
  EXPECT_GE(r.mono, own.mono);
  EXPECT_GE(r2.mono, r.mono);
  EXPECT_LE(double(r2.mono - r.mono), double(r2.host_after - r.host_before) * 10.0 + 12);
}

TEST(RootClock, ADamagedFileReadsAsAbsentAndTheWriterRebuildsIt) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"short", Record(cf::kMagic, cf::kVersion, 0, 1.0).substr(0, 40)},
      {"empty", ""},
      {"wrong magic", Record(0x4B4C4358, cf::kVersion, 0, 1.0)},
      {"wrong version", Record(cf::kMagic, 2, 0, 1.0)},
      {"scale 0", Record(cf::kMagic, cf::kVersion, 0, 0.0)},
      {"scale above 1000", Record(cf::kMagic, cf::kVersion, 0, 1001.0)},
      {"scale not a number", Record(cf::kMagic, cf::kVersion, 0, std::numeric_limits<double>::quiet_NaN())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    ASSERT_TRUE(root.ok());
    root.write(cf::kPath, c.bytes);
    {
      Probe reader(root.dir(), false, kOwnStartS, 1.0);
      ASSERT_TRUE(reader.ready());
      ExpectOwnTime(reader.now(), c.what);
    }
    Probe writer(root.dir(), true, kWriterStartS, 10.0);
    ASSERT_TRUE(writer.ready());
    const std::string file = root.read(cf::kPath);
    ASSERT_EQ(file.size(), cf::kSize);
    EXPECT_EQ(file.substr(0, 4), "KCLK");
    Probe reader(root.dir(), false, kOwnStartS, 1.0);
    ASSERT_TRUE(reader.ready());
    const Sample r = reader.now(), w = writer.now();
    ExpectSameTime(w, r, 10.0, c.what);
  }
}

// A record damaged under a reader that follows it: the values are never
// used, the reader keeps its own time until the recorder writes the record
// whole again. An odd sequence word (a writer that died inside a change)
// with a wild time behind it counts as damage once it stays odd.
TEST(RootClock, AReaderLeavesARecordThatGoesBadUnderIt) {
  const std::string wild_real(8, '\x7f');
  const struct {
    const char* what;
    size_t off;
    std::string bytes;
  } cases[] = {
      {"magic", cf::kOffMagic, "XXXX"},
      {"scale", cf::kOffScale, std::string(8, '\0')},
      {"odd sequence", cf::kOffSequence, std::string("\x01\0\0\0\0\0\0\0", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempRoot root;
    ASSERT_TRUE(root.ok());
    Probe writer(root.dir(), true, kWriterStartS, 10.0);
    Probe reader(root.dir(), false, kOwnStartS, 1.0);
    ASSERT_TRUE(writer.ready() && reader.ready());
    const Sample before = reader.now();
    ExpectSameTime(writer.now(), before, 10.0, "attached");

    Patch(root, c.off, c.bytes);
    if (c.off == cf::kOffSequence) Patch(root, cf::kOffRealBase, wild_real);
    const Sample r = reader.now();
    ExpectOwnTime(r, c.what);
    EXPECT_GE(r.mono, before.mono);
    EXPECT_NE(reader.notes().find("clock: /board/clock is damaged: this program keeps its own time"),
              std::string::npos);

    const long long t = 1'900'000'000LL * 1000000;
    ASSERT_EQ(writer.set(t), 0);
    const Sample again = reader.follow();
    ExpectSameTime(writer.now(), again, 10.0, "the record written whole again");
    EXPECT_NEAR(double(again.real) / 1e6, double(t) / 1e6, 600.0);
    EXPECT_GE(again.mono, r.mono);
  }
}

// The recorder's next power-on rebuilds the file in place: a reader that
// follows it keeps its mapping and takes the new base and pace at once, its
// monotonic time running on.
TEST(RootClock, ANewPowerOnRebuildsTheFileUnderItsReaders) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  const std::string path = root.dir() + cf::kPath;
  auto first = std::make_unique<Probe>(root.dir(), true, kWriterStartS, 400.0);
  Probe reader(root.dir(), false, kOwnStartS, 1.0);
  ASSERT_TRUE(first->ready() && reader.ready());
  const Sample before = reader.now();
  ExpectSameTime(first->now(), before, 400.0, "the first power-on");
  struct stat sb;
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  const ino_t ino = sb.st_ino;
  first.reset();
  Probe second(root.dir(), true, kWriterStartS + 86400, 2.0);
  ASSERT_TRUE(second.ready());
  const Sample r = reader.now();
  ExpectSameTime(second.now(), r, 2.0, "the second power-on");
  EXPECT_GE(r.mono, before.mono);
  EXPECT_EQ(reader.notes(), "");
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_ino, ino);
  EXPECT_EQ(sb.st_size, off_t(cf::kSize));
}
