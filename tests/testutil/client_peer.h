// Test harness for tavisk-call: runs the real client as a child process
// (through the kit's Run) and offers a scripted peer, a Unix
// socket server on a thread of the test, that answers the client's
// requests correctly or in any broken way a test needs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "ipc/frame.h"
#include "testutil/kit.h"

namespace tavisk::testkit {

// Runs TAVISK_CALL_PATH with `args`. `stdin_data`, when given, is written
// to its standard input, which is then closed; otherwise standard input is
// /dev/null. The child gets PATH, HOME and the sanitizer options of the
// test process as its whole environment, and at most `limit` to finish.
RunResult RunCall(const std::vector<std::string>& args, const std::string* stdin_data = nullptr,
                  std::chrono::milliseconds limit = std::chrono::seconds(60));

// One accepted connection, as seen by a PeerScript. Every wait is bounded
// by the peer's stop signal and by 30 seconds.
class PeerConn {
 public:
  PeerConn(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // Reads one request frame; an error at the end of the stream, on a bad
  // frame, on stop or after 30 seconds.
  Result<ipc::Envelope> ReadRequest();
  // Writes bytes as they are.
  Error SendRaw(const std::string& bytes);
  // Writes one frame with `body` as its body.
  Error SendBody(const std::string& body);
  // A "reply" (or "err", with `error`) for `req_id`.
  Error Reply(const std::string& req_id, const std::string& payload);
  Error ReplyErr(const std::string& req_id, const std::string& error);
  // Returns when the client has closed the connection (or on stop).
  void WaitClosed();

 private:
  bool waitReadable();
  int fd_;
  int stop_fd_;
};

// A Unix socket server at `path` that runs `script` for one connection on
// its own thread and records the requests that ReadRequest returned.
// Stop() (or the destructor) ends any wait of the script and joins; after
// it, requests() and connections() may be read.
class FakePeer {
 public:
  using Script = std::function<void(PeerConn& conn, std::vector<ipc::Envelope>* seen)>;

  FakePeer(std::string path, Script script);
  ~FakePeer();
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  bool listening() const { return listen_fd_.valid(); }
  const std::string& path() const { return path_; }
  void Stop();
  // Both valid only after Stop().
  const std::vector<ipc::Envelope>& requests() const { return seen_; }
  // Connections made, the accepted one and any still waiting in the
  // listen queue when Stop() was called.
  int connections() const { return connections_; }

 private:
  void serve();
  std::string path_;
  Script script_;
  UniqueFd listen_fd_;
  UniqueFd stop_rd_;
  UniqueFd stop_wr_;
  std::thread thread_;
  std::vector<ipc::Envelope> seen_;
  int connections_ = 0;
  bool stopped_ = false;
};

}  // namespace tavisk::testkit
