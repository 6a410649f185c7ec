#pragma once
// Shared by the files of network_block_forensics: the probe client's HTTP/1.1
// reply reader (Beast's parser fed with the bytes as they arrive) and the
// blocking fetch that runs on the runtime's blocking pool.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/core/logging/network_block_forensics.h"

namespace app_lib::core::logging::network_block_forensics {

// Reads one response: head, then body bytes until kBodyLimit are kept or the
// message ends. Every error is text naming what was wrong with the bytes.
class ReplyReader {
 public:
  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Takes the next bytes of the connection.
  std::optional<std::string> feed(std::string_view bytes);
  // The peer closed the connection.
  std::optional<std::string> eof();

  bool head_done() const;
  // The message ended, or kBodyLimit body bytes are kept.
  bool enough() const;
  std::uint16_t status() const;
  std::string version() const;  // "HTTP/1.1"
  HeaderList headers() const;
  const std::string& body() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct FetchOptions {
  bool verify = true;
  std::optional<std::string> ca_file;
  int max_redirects = 0;
  std::chrono::steady_clock::time_point deadline;
};

// One GET (following redirects as allowed); the error is the error chain.
std::expected<ProbeResponse, std::string> fetch_blocking(const std::string& url, const FetchOptions& options);

// The CA file both stacks trust beside the system store; tests set their own.
std::optional<std::string> probe_ca_file();
void set_probe_ca_file(std::optional<std::string> path);

}  // namespace app_lib::core::logging::network_block_forensics
