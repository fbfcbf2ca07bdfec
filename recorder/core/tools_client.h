// The tools-server client: a pool of three connections to the tools server
// on "/tmp/tools_server", which runs the board's commands (mount, disk
// tools, routes, ...) with a time-out and answers a result code, a value and
// the command's output text (protocol/tools_msg.h).
//
// Up to three commands run at once from any threads; a fourth caller waits
// up to 2 s for a free connection. A connection that broke (the server
// restarted) is opened again on its next use, and no call waits for an
// answer longer than the command's time-out and a margin.
#pragma once

#include <cstddef>

namespace kiv::core {

constexpr int kToolsPoolSize = 3;
// Size of the output-text buffer a caller hands to tools_exec.
constexpr size_t kToolsOutSize = 1024;
// How much longer than the command's time-out the client waits for an answer.
constexpr int kToolsAnswerMarginMs = 3000;

// Connects the pool (50 tries 100 ms apart per entry; a command-line tool
// that must not wait for a server that is not there gives 1). 0 when the
// last entry that connected sent its register word, -2 when it could not,
// -1 when no entry connected.
constexpr int kToolsConnectTries = 50;
int tools_client_init(int tries = kToolsConnectTries);

// Runs a command line (shorter than 1024 bytes; a longer one is refused,
// never cut) in the tools server. `out` (kToolsOutSize bytes, may be null)
// receives the output text, always terminated; `value` (may be null) the
// answer's value. The server's result code, or -1 when the client failed.
int tools_exec(const char* cmd, int timeout_ms, char* out, int flag, int* value);

// A free pool socket marked busy, or -1 after 20 tries 100 ms apart.
int tools_conn_get();
void tools_conn_put(int fd);

// Closes the pool (tests, and a program that ends).
void tools_client_shutdown();

}  // namespace kiv::core
