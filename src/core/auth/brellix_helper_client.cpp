#include "src/core/auth/brellix_helper_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace brellix::brellix_helper_client {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Code = BrellixHelperClientErrorCode;

namespace {

constexpr auto kStageLimit = std::chrono::seconds(2);
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

std::unexpected<Code> fail(Code c) { return std::unexpected(c); }

// Decodes one UTF-8 sequence starting at i; nullopt when malformed (overlong
// forms, surrogates and values above U+10FFFF included).
std::optional<char32_t> decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto cp = decode_at(s, i);
    if (!cp) return {};  // callers only pass validated text
    out.push_back(*cp);
  }
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::vector<std::string_view> path_pieces(std::string_view p) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view piece = p.substr(start, end - start);
    if (!piece.empty() && piece != ".") pieces.push_back(piece);
    start = end + 1;
  }
  return pieces;
}

// Runs op under a fresh deadline; nullopt when the deadline passes first, in
// which case the operation has been cancelled.
template <typename Awaitable>
asio::awaitable<std::optional<typename Awaitable::value_type>> within_limit(Awaitable op) {
  asio::steady_timer timer(co_await asio::this_coro::executor, kStageLimit);
  auto outcome = co_await (std::move(op) || timer.async_wait(use_tuple));
  if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
  co_return std::nullopt;
}

}  // namespace

std::string_view code_name(Code code) {
  switch (code) {
    case Code::UnsupportedPlatform: return "UnsupportedPlatform";
    case Code::InvalidArgs: return "InvalidArgs";
    case Code::InvalidEndpoint: return "InvalidEndpoint";
    case Code::ConnectFailed: return "ConnectFailed";
    case Code::WriteFailed: return "WriteFailed";
    case Code::ReadFailed: return "ReadFailed";
    case Code::ResponseTooLarge: return "ResponseTooLarge";
    case Code::ResponseUnterminated: return "ResponseUnterminated";
    case Code::InvalidResponse: return "InvalidResponse";
  }
  return "Unknown";
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (!decode_at(bytes, i)) return false;
  }
  return true;
}

Result validate_endpoint(std::string_view raw) {
  // Callers have already checked UTF-8; guard anyway so a bad caller fails closed.
  if (!is_valid_utf8(raw)) return fail(Code::InvalidEndpoint);
  const auto cps = code_points(raw);

  std::size_t first = 0, last = cps.size();
  while (first < last && is_white_space(cps[first])) ++first;
  while (last > first && is_white_space(cps[last - 1])) --last;
  if (first == last) return fail(Code::InvalidEndpoint);

  for (char32_t c : cps) {
    if (is_control(c)) return fail(Code::InvalidEndpoint);
  }
  if (raw.find("://") != std::string_view::npos) return fail(Code::InvalidEndpoint);

  std::string slashed(raw);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  if (slashed.starts_with("//")) return fail(Code::InvalidEndpoint);
  if (!raw.starts_with('/')) return fail(Code::InvalidEndpoint);

  const auto pieces = path_pieces(raw);
  for (auto piece : pieces) {
    if (piece == "..") return fail(Code::InvalidEndpoint);
  }
  if (pieces.empty() || pieces.back() != kSocketFileName) return fail(Code::InvalidEndpoint);
  return std::string(raw);
}

asio::awaitable<Result> run_brellix_helper_client(std::vector<std::string> args) {
  for (const auto& a : args) {
    if (!is_valid_utf8(a)) co_return fail(Code::InvalidArgs);
  }
  if (args.size() != 1) co_return fail(Code::InvalidArgs);
  auto path = validate_endpoint(args.front());
  if (!path) co_return fail(path.error());
  co_return co_await request_brellix_from_unix_socket(std::move(*path));
}

asio::awaitable<Result> request_brellix_from_unix_socket(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  if (path.size() > kMaxSocketPathBytes || path.size() >= sizeof(sockaddr_un::sun_path)) {
    co_return fail(Code::ConnectFailed);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) co_return fail(Code::ConnectFailed);
  // Writes go out with MSG_NOSIGNAL on this platform, so a peer that has gone
  // away gives an error instead of a broken-pipe signal.
  Stream stream(ex);
  boost::system::error_code ec;
  stream.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return fail(Code::ConnectFailed);
  }
  asio::local::stream_protocol::endpoint endpoint(path);
  auto connected = co_await within_limit(stream.async_connect(endpoint, use_tuple));
  if (!connected || std::get<0>(*connected)) co_return fail(Code::ConnectFailed);
  co_return co_await exchange_mint_request(stream);
}

asio::awaitable<Result> exchange_mint_request(Stream& stream) {
  auto written = co_await within_limit(asio::async_write(stream, asio::buffer(kMintRequest), use_tuple));
  if (!written) co_return fail(Code::WriteFailed);
  auto [ec, n] = *written;
  if (ec || n != kMintRequest.size()) co_return fail(Code::WriteFailed);
  co_return co_await read_bounded_response_line(stream);
}

asio::awaitable<Result> read_bounded_response_line(Stream& stream) {
  std::string reply;
  std::array<char, kReadChunkBytes> chunk{};
  bool terminated = false;
  while (!terminated) {
    auto got = co_await within_limit(stream.async_read_some(asio::buffer(chunk), use_tuple));
    if (!got) co_return fail(Code::ReadFailed);
    auto [ec, n] = *got;
    if (ec == asio::error::eof) co_return fail(Code::ResponseUnterminated);
    if (ec) co_return fail(Code::ReadFailed);
    if (n == 0) co_return fail(Code::ResponseUnterminated);
    for (std::size_t i = 0; i < n; ++i) {
      reply.push_back(chunk[i]);
      if (reply.size() > kMaxReplyBytes) co_return fail(Code::ResponseTooLarge);
      if (chunk[i] == '\n') {
        if (i + 1 != n) co_return fail(Code::InvalidResponse);
        terminated = true;
      }
    }
  }

  // The listener closes after its one line; anything else means we are not
  // talking to the listener we think we are.
  std::array<char, 1> probe{};
  auto tail = co_await within_limit(stream.async_read_some(asio::buffer(probe), use_tuple));
  if (!tail) co_return fail(Code::InvalidResponse);
  auto [ec, n] = *tail;
  if (ec == asio::error::eof || (!ec && n == 0)) {
    if (!is_valid_utf8(reply)) co_return fail(Code::InvalidResponse);
    co_return reply;
  }
  if (ec) co_return fail(Code::ReadFailed);
  co_return fail(Code::InvalidResponse);
}

}  // namespace brellix::brellix_helper_client
