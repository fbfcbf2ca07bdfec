// The menu program's start: the flash block's languages and logos, the
// screen kinds, and WinMain on an in-memory screen with a peer playing the
// recorder on the other end of the link.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "base/console.h"
#include "base/temp_root.h"
#include "base/unique_fd.h"
#include "board/flash.h"
#include "menu/core/link/link.h"
#include "menu/core/link/link_reader.h"
#include "menu/core/link/romextra.h"
#include "menu/core/link/screen_kind.h"
#include "menu/core/link/test_socket.h"
#include "menu/core/link/winmain.h"
#include "net/net_src/net_tcp.h"
#include "protocol/bytes.h"
#include "protocol/rom_extra.h"
#include "winsys/winsys.h"

using namespace kiv;
using namespace kiv::menu;
using Bytes = std::vector<uint8_t>;

namespace {

struct Logo {
  std::string name;
  Bytes data;  // packed with zlib unless `packed` is set
  // Setting this plants bytes of the test's choice, while the entry's unpacked size still comes
  // from `data`.
  Bytes packed;
  uint32_t offset = 0;  // 0: after the previous one
};

// A logo picture: the 44-byte header (the bits after a palette of `pal`
// entries), the palette, w x h pixels.
Bytes picture(uint32_t w, uint32_t h, uint32_t pal = 2) {
  // A 20 x 10 picture with 2 palette entries has 44 + 8 + 200 = 252 bytes. Palette and pixels keep
  // the fill value 1.
  Bytes b(44 + pal * 4 + w * h, 1);
  const uint32_t head[11] = {w, h, 1, 8, w, 1, 0, pal, 0xFFFFFFFFu, 0, pal * 4};
  for (int i = 0; i < 11; ++i) proto::put_le32(&b[4 * size_t(i)], head[i]);
  return b;
}

// "/dev/mtd2" of 1 MB with the block at its end.
void write_mtd(const TempRoot& root, std::vector<Logo> logos, uint32_t lang = 1, bool magic = true,
               uint32_t count = ~0u) {
  Bytes part(0x100000, 0xFF);
  proto::rom_extra_t b;
  b.magic = proto::kRomExtraMagic;
  // Flipping one bit of one magic byte is enough for the block to be refused, while the rest of it
  // stays well formed.
  if (!magic) b.magic[3] ^= 1;
  b.defaultLang = lang;
  for (uint32_t c : {0u, 1u, 5u, 15u, 20u}) b.enable_lang(c);
  uint32_t at = 0x10000;
  for (size_t i = 0; i < logos.size() && i < 20; ++i) {
    Logo& l = logos[i];
    if (l.packed.empty()) {
      // compressBound gives the largest size the packed data can take. compress then sets n to the
      // real size, and the buffer is cut down to it.
      uLongf n = compressBound(uLong(l.data.size()));
      l.packed.resize(n);
      compress(l.packed.data(), &n, l.data.data(), uLong(l.data.size()));
      l.packed.resize(n);
    }
    const uint32_t off = l.offset ? l.offset : at;
    // A logo reaching past the partition gets its entry but no bytes, which is how a test makes an
    // entry that points outside.
    if (off + l.packed.size() <= part.size()) std::memcpy(&part[off], l.packed.data(), l.packed.size());
    // strncpy writes no terminator when the name fills all 40 bytes, so a name of 40 letters
    // becomes one without an end.
    std::strncpy(b.entries[i].name.data(), l.name.c_str(), 40);
    b.entries[i].unpackedSize = uint32_t(l.data.size());
    b.entries[i].packedSize = uint32_t(l.packed.size());
    b.entries[i].offset = off;
    // The next logo starts 16 bytes after the end of this one unless it names its own offset.
    at = off + uint32_t(l.packed.size()) + 16;
  }
  // The default of ~0u stands for the real number of logos. Another value lets a test store a
  // count that does not match.
  b.entryCount = count == ~0u ? uint32_t(logos.size()) : count;
  proto::rom_extra_encode(b, std::span<uint8_t, proto::kRomExtraSize>(&part[proto::kRomExtraOffset], 1152));
  root.write("/dev/mtd2", std::string(part.begin(), part.end()));
}

}  // namespace

// The cases sit on the edges of the tests: heights 501 and 500 fall on either side of the PAL
// limit, and 1280 x 1024 shows that a width other than 1024 or 800 is judged by its height.
TEST(MenuScreenKind, TheTableDecidesByWidthThenHeight) {
  struct Case {
    int w, h;
    ScreenKind kind;
    int flag, x, y;
    const char* logo;
  } cases[] = {
      {1024, 768, ScreenKind::Vga1024, 1, 160, 96, "logo_vga_1024"},
      {1024, 400, ScreenKind::Vga1024, 1, 160, 96, "logo_vga_1024"},  // whatever its height
      {800, 600, ScreenKind::Vga800, 1, 40, 12, "logo_vga_800"},
      {720, 576, ScreenKind::Pal, 1, 0, 0, "logo_split_P"},
      {1280, 1024, ScreenKind::Pal, 1, 0, 0, "logo_split_P"},
      {720, 501, ScreenKind::Pal, 1, 0, 0, "logo_split_P"},
      {720, 500, ScreenKind::Ntsc, 0, 0, 0, "logo_split_N"},
      {720, 480, ScreenKind::Ntsc, 0, 0, 0, "logo_split_N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    // Sets the globals checked next. The logo name is not among them, so it is asked from
    // screen_kind_of directly.
    screen_kind_set(winsys::RECT{0, 0, c.w, c.h});
    EXPECT_EQ(scr_kind, c.kind);
    EXPECT_EQ(live_layout, c.kind);
    EXPECT_EQ(pal_vga_flag, c.flag);
    EXPECT_EQ(scr_off_x, c.x);
    EXPECT_EQ(scr_off_y, c.y);
    EXPECT_STREQ(screen_kind_of(c.w, c.h).split_logo, c.logo);
  }
}

// Walks one block through the getters, then replaces the partition with worse ones and reads
// again, so it also shows that nothing of an earlier read survives a failed one.
TEST(MenuRomExtra, LanguagesAndLogosOfTheBlock) {
  TempRoot root;
  ASSERT_TRUE(root.ok());
  // Sizes tell the pictures apart: p1 has 252 bytes and p2 has 44 + 8 + 150 = 202.
  const Bytes p1 = picture(20, 10), p2 = picture(30, 5), ns = picture(8, 4);
  Bytes corrupt = {0x78, 0x9c, 0xde, 0xad, 0xbe, 0xef, 0, 1};
  Logo beyond{"logo_far", picture(4, 4)};
  // The entry starts 8 bytes before the end of the 1 MB partition, and its packed data is longer
  // than that.
  beyond.offset = 0x100000 - 8;  // packed data past the partition's end
  write_mtd(root,
            {{std::string(40, 'n'), p1},  // a name without its end: no entry
             {"x_logo_split_P_long", p1},
             {"logo_split_P", p2},
             {"logo_broken", picture(4, 4), corrupt},
             beyond,
             {"logo_no_signal", ns}},
            7);
  ConsoleCapture cap;
  ASSERT_EQ(romextra_read(), 0);
  EXPECT_EQ(romextra_valid(), 1);
  EXPECT_EQ(romextra_get_lang(), 7u);
  int codes[8] = {};
  // Five languages are enabled in the block, but the walk stops as soon as three are stored.
  EXPECT_EQ(romextra_list_langs(codes, 3), 3);
  EXPECT_EQ(std::vector<int>(codes, codes + 3), (std::vector<int>{0, 1, 5}));
  EXPECT_TRUE(cap.contains("lang code = 0\nlang code = 1\nlang code = 5\n"));
  // Without an array the codes are still printed and counted, so this gives all five.
  EXPECT_EQ(romextra_list_langs(nullptr, 99), 5);

  // A name that merely contains the pattern is found; the first one wins.
  EXPECT_EQ(romextra_logo_size("logo_split_P"), p1.size());
  // The unterminated name does contain this pattern, so a size of 0 shows that its entry was
  // passed over.
  EXPECT_EQ(romextra_logo_size("nnnn"), 0u);
  EXPECT_EQ(romextra_logo_size("logo_far"), 0u);
  EXPECT_EQ(romextra_logo_size("logo_vga_1024"), 0u);
  Bytes out(p1.size());
  EXPECT_EQ(romextra_load_logo("logo_split_P", out), 0);
  EXPECT_EQ(out, p1);
  EXPECT_TRUE(cap.contains("logo w = 20, h = 10\n"));
  Bytes small(3);
  // 3 bytes are fewer than the 252 needed, so the call fails before it opens the partition.
  EXPECT_EQ(romextra_load_logo("logo_split_P", small), -1);
  Bytes bad(romextra_logo_size("logo_broken"));
  EXPECT_EQ(romextra_load_logo("logo_broken", bad), -1);
  // zlib's -3 is Z_DATA_ERROR: the packed bytes were read whole but are no valid stream.
  EXPECT_TRUE(cap.contains("uncompress fail: -3\n"));

  // A wrong magic: nothing of the block is used.
  write_mtd(root, {{"logo_split_P", p1}}, 7, false);
  EXPECT_EQ(romextra_read(), -1);
  EXPECT_TRUE(cap.contains("error magic\n"));
  EXPECT_EQ(romextra_valid(), 0);
  // The earlier block had language 7 and so has this one, so 0 shows that neither value was kept.
  EXPECT_EQ(romextra_get_lang(), 0u);
  EXPECT_EQ(romextra_logo_size("logo_split_P"), 0u);

  // A count beyond the 20 entries that fit the block.
  std::vector<Logo> many;
  for (int i = 0; i < 20; ++i) many.push_back({"filler" + std::to_string(i), picture(2, 2)});
  // The stored count of 1000 must not lead the lookup past the entries. The last real one,
  // filler19 at index 19, still has to be found.
  write_mtd(root, many, 1, true, 1000);
  ASSERT_EQ(romextra_read(), 0);
  EXPECT_GT(romextra_logo_size("filler19"), 0u);

  // A short partition and a missing one.
  root.write("/dev/mtd2", std::string(0x1000, '\0'));
  // 4096 bytes end before the place of the block, so the open works and the full read fails.
  EXPECT_EQ(romextra_read(), -1);
  EXPECT_TRUE(cap.contains("read rom_extra"));
  ::unlink((root.dir() + "/dev/mtd2").c_str());
  EXPECT_EQ(romextra_read(), -1);
  EXPECT_TRUE(cap.contains("open mtd2"));
}

namespace {

// The engine on an in-memory screen, the link a socket pair whose far end
// (`peer`) plays the recorder.
class MenuStart : public ::testing::Test {
 protected:
  // The start and the link keep their state in the process, so each test has to begin by resetting
  // both.
  void SetUp() override {
    ASSERT_TRUE(root_.ok());
    menu_start_reset();
    link_reset();
    ::unsetenv("KIV_MENU_TEST");
  }
  void TearDown() override {
    if (winsys::MwIsOpen()) winsys::MwClose();
    link_close();
    ::unsetenv("KIV_MENU_TEST");
  }
  // Sets up what WinMain expects to find: the drivers must be set before MwOpen, and the link
  // takes over one end of the socket pair. The other end stays in `peer_`, where the test reads
  // and writes as the recorder.
  void open(int w, int h) {
    screen_ = std::make_unique<winsys::MemScreen>(w, h);
    winsys::MwDrivers d;
    d.screen = screen_->device();
    winsys::MwSetDrivers(d);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    link_adopt(sv[0]);
    peer_.reset(sv[1]);
    ASSERT_EQ(winsys::MwOpen(), 0);
  }
  // Builds the 20-byte header by hand: tag at 0, operation at 8, body length at 16, the rest zero.
  // Messages pushed before WinMain runs wait in the socket until the loop reads them.
  void push(uint32_t tag, uint16_t op = 4, const Bytes& body = {}) {
    Bytes m(20);
    proto::put_le32(&m[0], tag);
    proto::put_le16(&m[8], op);
    proto::put_le32(&m[16], uint32_t(body.size()));
    m.insert(m.end(), body.begin(), body.end());
    ASSERT_TRUE(net::send_whole(peer_.get(), m.data(), m.size()));
  }
  TempRoot root_;
  std::unique_ptr<winsys::MemScreen> screen_;
  UniqueFd peer_;
};

// The hooks' lambdas capture nothing, so they leave what they saw in these globals. -1 means that
// no language was selected.
int g_lang = -1;
std::vector<std::string> g_calls;

}  // namespace

// A whole start from the factory flash. The hooks record their calls, so the test can check the
// order of the steps and which of them already get a main window.
TEST_F(MenuStart, PalScreenWithTheFactoryFlash) {
  ASSERT_EQ(board::flash_first_start(), 0);
  open(720, 576);
  g_lang = -1;
  g_calls.clear();
  menu_hooks().select_language = [](int code) { g_lang = code; };
  menu_hooks().create_logo = [](HWND) { g_calls.push_back("logo"); };
  // The lambda notes whether it was given a main window. The expected "kbd" without "+main" shows
  // that the keyboards are made before that window exists.
  menu_register(MenuStep::Keyboards, "NUMKBD", [](HWND main) { g_calls.push_back(main ? "kbd+main" : "kbd"); });
  menu_register(MenuStep::Popups, "PTZCTRL", [](HWND main) { g_calls.push_back(main ? "ptz+main" : "ptz"); });
  // The recorder's first pushes, then its REINITIALIZE_OSD ends the loop.
  push(0x10010);
  // The eight zero bytes make a message with a body, so the count of three below covers messages
  // with and without one.
  push(0x10019, 4, Bytes(8, 0));
  push(0x20021, 0x8000);
  ConsoleCapture cap;
  EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, winsys::SW_SHOW), 0);
  // Neither 1024 nor 800 wide and 576 high, so the height test decides.
  EXPECT_EQ(scr_kind, ScreenKind::Pal);
  EXPECT_TRUE(split_logo.loaded);
  EXPECT_EQ(split_logo.image.width, 200u);
  EXPECT_NE(split_logo.image.palette, nullptr);
  EXPECT_TRUE(nosignal_logo.loaded);
  EXPECT_EQ(nosignal_logo.image.palette, nullptr);
  EXPECT_TRUE(cap.contains("logo w = 200, h = 150\n"));
  EXPECT_TRUE(cap.contains("logo w = 176, h = 40\n"));
  EXPECT_EQ(g_lang, 1);
  // The popups come last and do get the main window.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"kbd", "logo", "ptz+main"}));
  // The main window exists hidden over the whole screen, id 3.
  ASSERT_NE(main_wnd, nullptr);
  EXPECT_FALSE(winsys::IsWindowVisible(main_wnd));
  EXPECT_EQ(winsys::GetDlgCtrlID(main_wnd), 3);
  char cls[16] = {};
  winsys::GetClassName(main_wnd, cls, sizeof cls);
  EXPECT_STREQ(cls, "KIVWIN");
  winsys::RECT rc;
  winsys::GetWindowRect(main_wnd, &rc);
  EXPECT_EQ(rc.right - rc.left, 720);
  EXPECT_EQ(rc.bottom - rc.top, 576);
  // Its WM_CREATE registered the link: the three messages came whole.
  EXPECT_EQ(link_stats().messages, 3u);
  EXPECT_EQ(link_stats().tags.at(0x10019), 1u);
  EXPECT_FALSE(link_lost());
  EXPECT_EQ(link_fd(), -1);  // closed at the end
}

TEST_F(MenuStart, ABadBlockGivesEnglishAndNoLogos) {
  // Each row holds whether the magic is right, the stored language and the one selected. Code 20
  // is taken as stored, while 21 and 0xFFFFFFFF fall back to 1. In the first row the stored 7 is
  // not used, because the block is refused.
  struct Case {
    bool magic;
    uint32_t lang;
    int want;
  } cases[] = {{false, 7, 1}, {true, 7, 7}, {true, 20, 20}, {true, 21, 1}, {true, 0xFFFFFFFFu, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lang) + (c.magic ? "" : " with a wrong magic"));
    write_mtd(root_, {{"logo_vga_1024", picture(338, 252)}, {"logo_no_signal", picture(176, 40)}}, c.lang, c.magic);
    open(1024, 768);
    g_lang = -1;
    // The previous round ran a whole start, so its state is cleared before the hook is set anew.
    menu_start_reset();
    menu_hooks().select_language = [](int code) { g_lang = code; };
    push(0x20021, 0x8000);
    EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, winsys::SW_SHOW), 0);
    EXPECT_EQ(g_lang, c.want);
    // Both logos are in the block in each round, so the magic alone decides whether the split logo
    // loads.
    EXPECT_EQ(split_logo.loaded, c.magic);
    EXPECT_EQ(scr_off_x, 160);
    // The next round opens the engine again with a new screen, so this one has to be closed first.
    winsys::MwClose();
  }
}

TEST_F(MenuStart, ALogoWhosePictureDoesNotFitIsNotUsed) {
  Bytes short_rows = picture(64, 64);
  // The picture shrinks from 44 + 8 + 4096 = 4148 bytes to 4048. The entry's size is taken from
  // the cut data, so unpacking succeeds and the fault shows when the header is compared with the
  // bytes.
  short_rows.resize(short_rows.size() - 100);  // rows past the end of the bytes
  write_mtd(root_, {{"logo_vga_1024", short_rows}, {"logo_no_signal", Bytes(40, 1)}});
  open(1024, 768);
  push(0x20021, 0x8000);
  ConsoleCapture cap;
  EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, winsys::SW_SHOW), 0);
  EXPECT_FALSE(split_logo.loaded);
  EXPECT_TRUE(cap.contains("logo logo_vga_1024: its picture does not fit"));
  EXPECT_FALSE(nosignal_logo.loaded);  // 40 bytes: not even a header
}

TEST_F(MenuStart, TheEndOfTheLinkEndsTheLoop) {
  open(1024, 768);
  push(0x10010);
  // The message written before the close is still in the socket, so the loop has to handle it
  // before it meets the end of file. The count of 1 below checks that.
  peer_.reset();
  ConsoleCapture cap;
  EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, winsys::SW_SHOW), 0);
  EXPECT_TRUE(link_lost());
  EXPECT_EQ(link_stats().messages, 1u);
  EXPECT_TRUE(cap.contains("link: the recorder closed the link\n"));
}

// WinMain runs on the test's own thread while a second thread plays both the socket client and the
// recorder. The client stores the answers in strings, which are compared after the join.
TEST_F(MenuStart, TheTestSocketAnswersOnceTheQueueHasSettled) {
  ::setenv("KIV_MENU_TEST", "1", 1);
  open(800, 600);
  std::string tree, sent, unknown, bad, half;
  Bytes request;
  std::thread client([&] {
    int fd = -1;
    // The socket opens during WinMain, so the client may come too early. It tries up to 500 times,
    // 10 ms apart, about 5 s in all.
    for (int i = 0; i < 500 && fd < 0; ++i) {
      fd = net::cli_conn(kTestSocketPath, "/tmp/tcli");
      if (fd < 0) ::usleep(10000);
    }
    ASSERT_GE(fd, 0);
    UniqueFd c(fd);
    // Sends one line and reads byte by byte up to the newline, so nothing of a later answer is
    // taken.
    auto ask = [&](const std::string& line) {
      const std::string l = line + "\n";
      net::send_whole(c.get(), l.data(), l.size());
      std::string got;
      char ch;
      while (::read(c.get(), &ch, 1) == 1 && ch != '\n') got += ch;
      return got;
    };
    tree = ask("tree");
    unknown = ask("jump 3");
    // Operation 300 is above 0xFF, so the command is refused and nothing goes out on the link.
    bad = ask("send 0x10034 300 0");
    sent = ask("send 0x10034 2 1 0102ff param=9");
    // A client that has said all it will still gets its answer.
    UniqueFd last(net::cli_conn(kTestSocketPath, "/tmp/tcl2"));
    net::send_whole(last.get(), "dump\n", 5);
    ::shutdown(last.get(), SHUT_WR);
    // Reads to the end of file, not to the newline: the menu has to close this client after
    // answering it. The newline therefore stays in `half`.
    char ch;
    while (::read(last.get(), &ch, 1) == 1) half += ch;
    // What the menu wrote on the link, then the recorder ends the menu.
    uint8_t b[23];
    // 23 bytes are the 20-byte header and the body 01 02 ff. The refused command wrote nothing, so
    // these are the first bytes on the link.
    size_t got = 0;
    while (got < sizeof b) {
      const ssize_t r = ::read(peer_.get(), b + got, sizeof b - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    request.assign(b, b + got);
    // Sent last, because it ends WinMain and with it the socket the client has been using.
    push(0x20021, 0x8000);
  });
  EXPECT_EQ(WinMain(nullptr, nullptr, nullptr, winsys::SW_SHOW), 0);
  client.join();
  ASSERT_EQ(tree.rfind("tree {\"screen\":[800,600]", 0), 0u) << tree;
  EXPECT_NE(tree.find("\"class\":\"KIVWIN\""), std::string::npos);
  EXPECT_NE(tree.find("\"screen_kind\":{\"kind\":\"VGA 800\""), std::string::npos);
  // The horizontal offset is 800 - 760 = 40.
  EXPECT_NE(tree.find("\"scr_off\":[40,12]"), std::string::npos);
  EXPECT_NE(tree.find("\"time\":{\"s\":"), std::string::npos);
  EXPECT_NE(tree.find("\"link\":{\"fd\":"), std::string::npos);
  // This test sets no select_language hook, so the step is listed as not run.
  EXPECT_NE(tree.find("{\"step\":6,\"name\":\"select_language\",\"ran\":false}"), std::string::npos);
  EXPECT_EQ(half.rfind("dump {\"screen\":[800,600]", 0), 0u) << half;
  EXPECT_EQ(half.back(), '\n');
  EXPECT_EQ(unknown, "error jump unknown");
  EXPECT_EQ(bad.rfind("error send", 0), 0u);
  EXPECT_EQ(sent, "ok send");
  // The expected header has the tag at 0, param 9 at 4, operation 2 at 8, channel 1 at 10 and the
  // body length 3 at 16.
  Bytes want(20);
  proto::put_le32(&want[0], 0x10034);
  proto::put_le32(&want[4], 9);
  want[8] = 2;
  want[10] = 1;
  want[16] = 3;
  want.insert(want.end(), {1, 2, 0xff});
  EXPECT_EQ(request, want);
}
