#pragma once
// Test helpers of the MCP host tests: a recording log writer, a runtime, and
// where the real MCP servers of tests/fakes/mcp are (absent until
// scripts/bootstrap has run npm ci there).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/async/runtime.h"
#include "src/core/log.h"
#include "tests/fakes/log_forwarding.h"

namespace app_lib::core::mcp::test {

class RecordingLogger : public log::Logger {
 public:
  bool enabled(log::Level, std::string_view) const override { return true; }
  void log(const log::Record& r) override {
    std::lock_guard guard(mutex_);
    lines_.push_back({r.level, std::string(r.message)});
  }
  std::vector<std::string> lines(log::Level level, std::string_view prefix = "") {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& [l, m] : lines_) {
      if (l == level && m.starts_with(prefix)) out.push_back(m);
    }
    return out;
  }
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }
  // Attached for the running case on its first use there.
  static RecordingLogger& instance() {
    static const auto logger = std::make_shared<RecordingLogger>();
    fakes::log_forwarding::attach(logger, log::Level::debug);
    return *logger;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<log::Level, std::string>> lines_;
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_all(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// The folder with the pinned MCP servers and SDK.
inline std::filesystem::path peers_dir() { return std::filesystem::path(QUORREL_MCP_PEERS_DIR); }
inline std::filesystem::path everything_js() {
  return peers_dir() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
inline std::filesystem::path filesystem_js() {
  return peers_dir() / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}
inline bool peers_installed() {
  std::error_code ec;
  return std::filesystem::exists(everything_js(), ec) && std::filesystem::exists(filesystem_js(), ec);
}

#define QUORREL_REQUIRE_MCP_PEERS()                                                           \
  if (!::app_lib::core::mcp::test::peers_installed())                                         \
  GTEST_SKIP() << "the MCP test servers are not installed (scripts/bootstrap runs npm ci in " \
                  "tests/fakes/mcp)"

}  // namespace app_lib::core::mcp::test
