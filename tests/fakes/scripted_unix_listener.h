#pragma once
// A Unix-socket listener that plays a fixed script to each client: it reads
// the client's request line, then sends, waits and closes as told. It stands in
// for the application's scoped-token listener when testing brellix.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace fakes {

struct Send {
  std::string bytes;
};
struct Pause {
  std::chrono::milliseconds duration;
};
// Keep the connection open without sending until the listener stops.
struct HoldOpen {};

using Step = std::variant<Send, Pause, HoldOpen>;

class ScriptedUnixListener {
 public:
  // Steps run after the request line (or 18 bytes) has been read; the
  // connection is closed when the script ends.
  ScriptedUnixListener(std::filesystem::path socket_path, std::vector<Step> script, bool read_request = true);
  ~ScriptedUnixListener();
  ScriptedUnixListener(const ScriptedUnixListener&) = delete;
  ScriptedUnixListener& operator=(const ScriptedUnixListener&) = delete;

  // The bytes the last client sent before the script started.
  std::string last_request() const;

 private:
  void serve();

  std::filesystem::path path_;
  std::vector<Step> script_;
  bool read_request_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::string last_request_;
  std::thread thread_;
};

}  // namespace fakes
