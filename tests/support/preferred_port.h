#pragma once
// Holds the application's preferred loopback port (127.0.0.1:1337) for a
// test's life, so the application under test must fall back to a port of the
// system's choosing. Holders share the port with each other (SO_REUSEPORT,
// which the application does not set), so tests that need it taken never wait
// on one another; an application of another test that holds it is waited out
// (bounded: nothing tells when it lets go).
//
//   test_support::PreferredPortHolder holder;
//   ASSERT_TRUE(holder.held());
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>

#include "tests/support/eventually.h"
#include "tests/support/file_text.h"

namespace test_support {

// `alone`: for a test that needs to be the port's only holder (one that
// checks who the application names as its owner); it waits for the shared
// holders to let go, and they wait for it.
// `unless_taken`: for a test that only needs the application under test to
// run off the port and never reads which port it took: a port another program
// has is as good, and is not waited for (nothing tells when it lets go).
enum class PortHold { shared, alone, unless_taken };

class PreferredPortHolder {
 public:
  explicit PreferredPortHolder(std::chrono::milliseconds limit = std::chrono::seconds(120),
                               PortHold hold = PortHold::shared) {
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (hold != PortHold::alone) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(1337);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto take = [&] {
      return ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    };
    if (hold == PortHold::unless_taken) {
      held_ = take();
      taken_elsewhere_ = !held_ && errno == EADDRINUSE;
      return;
    }
    held_ = eventually(take, limit);
  }
  explicit PreferredPortHolder(PortHold hold) : PreferredPortHolder(std::chrono::seconds(120), hold) {}
  ~PreferredPortHolder() { ::close(fd_); }
  PreferredPortHolder(const PreferredPortHolder&) = delete;
  PreferredPortHolder& operator=(const PreferredPortHolder&) = delete;

  bool held() const { return held_; }
  // Held here or by another program: the application under test falls back either way.
  bool taken() const { return held_ || taken_elsewhere_; }

 private:
  // Not inherited: an application the test starts would otherwise hold the
  // port too, be named as its owner, and keep it taken after the test.
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool held_ = false;
  bool taken_elsewhere_ = false;
};

// The port the application serves on, from its log under `root`; none until
// the line is written. Mostly the one it fell back to; but a port that
// another program held when an `unless_taken` holder looked may be free by the
// time the application binds, and the application then serves on it.
inline std::optional<int> listening_port_in_logs(const std::filesystem::path& root) {
  static const std::regex name(R"(app(-.*)?\.log)");
  static const std::regex line(R"(\[blender-server\] listening on http://127\.0\.0\.1:(\d+)\n)");
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // A pipe at a log's name is left to the test that reads it.
    std::error_code kind;
    if (!std::regex_match(it->path().filename().string(), name) || !std::filesystem::is_regular_file(it->path(), kind))
      continue;
    const std::string log = test_support::file_text(it->path());
    std::smatch m;
    if (std::regex_search(log, m, line)) return std::stoi(m[1]);
  }
  return std::nullopt;
}

}  // namespace test_support
