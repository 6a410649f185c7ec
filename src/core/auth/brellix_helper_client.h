#pragma once
// The client side of the scoped-token socket: brellix connects to the running
// application's listener, sends one mint request line and prints the one reply
// line. Every stage is bounded in time and size so a misbehaving peer can never
// hang the coding agent that runs us.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace brellix::brellix_helper_client {

enum class BrellixHelperClientErrorCode {
  UnsupportedPlatform,
  InvalidArgs,
  InvalidEndpoint,
  ConnectFailed,
  WriteFailed,
  ReadFailed,
  ResponseTooLarge,
  ResponseUnterminated,
  InvalidResponse,
};

// The code's identifier exactly as written in the enumeration.
std::string_view code_name(BrellixHelperClientErrorCode code);

inline constexpr std::string_view kMintRequest = "{\"method\":\"mint\"}\n";
inline constexpr std::string_view kSocketFileName = "brellix.sock";
inline constexpr std::size_t kMaxReplyBytes = 4096;
inline constexpr std::size_t kReadChunkBytes = 256;
// sockaddr_un on the application's platform holds 104 bytes with the
// terminating zero; we keep that bound even where the local one is larger.
inline constexpr std::size_t kMaxSocketPathBytes = 103;

using Result = std::expected<std::string, BrellixHelperClientErrorCode>;
using Stream = boost::asio::local::stream_protocol::socket;

bool is_valid_utf8(std::string_view bytes);

// Endpoint rules; returns the path to connect to (the raw path, unchanged).
[[nodiscard]] Result validate_endpoint(std::string_view raw_path);

// args: the arguments after the program name, as raw bytes.
boost::asio::awaitable<Result> run_brellix_helper_client(std::vector<std::string> args);
boost::asio::awaitable<Result> request_brellix_from_unix_socket(std::string path);
boost::asio::awaitable<Result> exchange_mint_request(Stream& stream);
boost::asio::awaitable<Result> read_bounded_response_line(Stream& stream);

}  // namespace brellix::brellix_helper_client
