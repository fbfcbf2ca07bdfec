// The menu program's test socket "/tmp/kivosd_test", open when KIV_MENU_TEST
// is set (not empty, not "0"). A client writes one command a line and gets
// one answer line in the phone's script words ("ok <word> ...",
// "error <word> <why>"):
//   tree | dump                     "tree {...}" / "dump {...}": the window
//                                   tree and the program's state as JSON,
//                                   once the queue has settled (no message,
//                                   input, painting or due timer waits)
//   send TAG OP CHANNEL [HEX] [param=N]  writes a request on the link by the
//                                   request convention (HEX: the body)
//   fault PATH OP ERRNO [COUNT] [REQUEST]  a fault of the board's models in
//                                   this process (the screen's devices), in
//                                   board control's words; fault-clear
// and the words other parts add (menu_test_add_word). The socket is served
// from the message loop; a client that says more than a line of 64 KiB, or
// stops reading its answers for 5 s, is closed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "winsys/types.h"

namespace kiv::menu {

constexpr const char* kTestSocketPath = "/tmp/kivosd_test";

bool menu_test_enabled();

// A word: the command split into words (args[0] the word) and the whole
// line; the answer line without its newline.
using TestWord = std::string (*)(const std::vector<std::string>& args, std::string_view line);
void menu_test_add_word(const char* word, TestWord fn);
// The words' arguments: a number (decimal, 0x hex or 0 octal) up to
// 0xFFFFFFFF; bytes in hex digits, appended to `out`. false when malformed.
bool menu_test_u32(const std::string& s, uint32_t* v);
bool menu_test_hex(const std::string& s, std::vector<uint8_t>* out);
// A key of the dump and the JSON of its value.
using TestDumpPart = std::string (*)();
void menu_test_add_dump(const char* key, TestDumpPart fn);

// Listens and registers the socket for input on `hwnd`. 0 / -1.
int menu_test_open(winsys::HWND hwnd);
void menu_test_close();
// A WM_FDINPUT of the test socket is served here (true); any other message
// is the loop's (false).
bool menu_test_take(const winsys::MSG& msg);
// True while a `tree` waits for the queue to settle; the loop then only
// peeks and calls menu_test_settled when nothing came.
bool menu_test_waiting();
void menu_test_settled();

// The dump: the window system's tree with the added keys.
std::string menu_dump();

}  // namespace kiv::menu
