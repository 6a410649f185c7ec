#pragma once
// The stdio transport: an MCP server as a child program speaking newline-
// delimited JSON-RPC on its standard input and output. The child runs in a
// process group of its own, held by a pidfd; closing or dropping the transport
// signals the whole group, so a server behind a launcher (npx, "bun x") ends
// with it instead of living on as an orphan.
//
//   auto t = StdioTransport::start({.program = node, .args = {"server.js"}, .env = env}, runtime);
//   auto session = co_await ClientSession::connect(*t, {}, 120s);
//   if (!session) log((*t)->stderr_text());
//
// Standard error is kept in a bounded buffer until forward_stderr() hands it,
// and everything after, to a sink.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "platform/mcp/transport.h"

namespace platform::mcp {

struct StdioSpec {
  std::filesystem::path program;  // run as given; see find_program for a bare name
  std::vector<std::string> args;
  std::vector<std::string> env;          // "NAME=value": the child's whole environment
  std::size_t stderr_limit = 64 * 1024;  // bytes kept before a sink is set
};

// A bare program name looked up in the PATH of `env` ("NAME=value" entries);
// a name with a slash is returned as it is. None when not found.
std::optional<std::filesystem::path> find_program(const std::string& name, const std::vector<std::string>& env);

class StdioTransport : public Transport {
 public:
  struct Shared;
  // The error is the system's text of why the child could not start.
  static std::expected<std::shared_ptr<StdioTransport>, std::string> start(const StdioSpec& spec,
                                                                           async::Handle runtime);
  ~StdioTransport() override;

  std::uint32_t pid() const { return pid_; }

  boost::asio::awaitable<std::expected<void, std::string>> send(nlohmann::json message) override;
  boost::asio::awaitable<std::optional<nlohmann::json>> receive() override;
  boost::asio::awaitable<void> close() override;
  void abort() noexcept override;
  // Why the reader ended the connection for the server's conduct (a line
  // without end, messages faster than they are read); none otherwise.
  std::optional<std::string> failure() const override;

  // What standard error carried so far (at most the limit) while no sink is set.
  std::string stderr_text() const;
  // Waits until standard error has ended, at most `limit`; true when it did.
  boost::asio::awaitable<bool> stderr_closed(std::chrono::milliseconds limit);
  // From now on each chunk of standard error goes to the sink, starting with
  // what was kept. Called on the reader task.
  void forward_stderr(std::function<void(std::string_view)> sink);

 private:
  StdioTransport() = default;
  std::shared_ptr<Shared> shared_;
  std::uint32_t pid_ = 0;
};

}  // namespace platform::mcp
