// The tools server: listens on "/tmp/tools_server" and runs the commands the
// recorder sends (protocol/tools_msg.h) through the board's interpreter
// (kiv::shell), never through a host shell: the line is split into words
// and only commands of the interpreter's fixed table run. Each connection
// carries one request at a time; a command runs on a worker thread and is
// told to stop (answered -102 at once) when it passes its time-out. A
// client must register and send each request promptly once it has begun; a
// client that sends nothing for the idle time is closed, and when every
// place is taken the one quiet longest gives its place to a new client.
// Only the command's name is ever logged, never its whole line (lines may
// hold passwords).
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/unique_fd.h"
#include "tools_server/script.h"

namespace kiv::tools {

constexpr int kMaxConnections = 16;
constexpr int kMaxWorkers = 32;
constexpr uint32_t kDefaultTimeoutMs = 10000;

// The command's name as the interpreter will see it: the base name of the
// first word, or the applet of "busybox <applet>". "" for an empty line.
std::string command_name(const std::string& line);

// Runs one command line with a time-out; fills the output text and returns
// the result (the exit status, or TOOLS_ERR_*).
int32_t execute(const std::string& line, uint32_t timeout_ms, std::string& text, Script* script);

class ToolsServer {
 public:
  struct Options {
    int idle_ms = 60000;    // between requests
    int partial_ms = 5000;  // from the first byte of a message to its last; an answer's send
  };
  // The options, with KIV_TOOLS_IDLE_MS and KIV_TOOLS_PARTIAL_MS in place
  // of the defaults when set.
  static Options options_from_env();

  ToolsServer() = default;
  explicit ToolsServer(Options options);
  ~ToolsServer();
  ToolsServer(const ToolsServer&) = delete;
  ToolsServer& operator=(const ToolsServer&) = delete;

  // Listens and starts the accept thread. 0, or -1 (printed).
  int start();
  // Closes every connection and ends the threads.
  void stop();

 private:
  struct Conn {
    UniqueFd fd;
    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> evicted{false};
    std::atomic<int64_t> waiting_since{0};  // ms since the wait for a message began; 0 while a command runs
  };
  void accept_loop();
  void serve(Conn* c);
  void reap_finished();

  Options options_;
  UniqueFd listen_fd_;
  UniqueFd wake_rd_, wake_wr_;
  std::atomic<bool> run_{false};
  std::thread accept_thread_;
  std::mutex conns_lock_;
  std::list<Conn> conns_;
  Script script_;
};

}  // namespace kiv::tools
