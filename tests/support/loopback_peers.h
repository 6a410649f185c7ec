#pragma once
// The peers a process test plays against the running program on 127.0.0.1:
// a raw connection, the coding agent's HTTP/1.1 request read to its end, and
// what the program's /proc entry says of its memory.
//
//   test_support::AgentAnswer got = test_support::ask(port, bhttp::verb::get, "/v1/models");
//   auto peak = test_support::peak_resident_bytes(pid);
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace test_support {

// A field of /proc/<pid>/status in bytes (VmHWM: the peak, VmRSS: now).
inline std::optional<std::uint64_t> status_bytes(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(field)) continue;
    std::istringstream words(line.substr(field.size()));
    std::uint64_t kib = 0;
    if (words >> kib) return kib * 1024;
  }
  return std::nullopt;
}

// The peak resident memory of a process (VmHWM), in bytes.
inline std::optional<std::uint64_t> peak_resident_bytes(pid_t pid) { return status_bytes(pid, "VmHWM:"); }

// The resident memory of a process now (VmRSS), in bytes.
inline std::optional<std::uint64_t> resident_bytes(pid_t pid) { return status_bytes(pid, "VmRSS:"); }

inline std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A connection to the program's port, or -1.
inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Only a guard against a program that never answers, which fails the row.
  timeval guard{.tv_sec = 120, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The coding agent's side of one request: the status, the first bytes of the
// answer's body and how many there were; the rest is read and dropped.
struct AgentAnswer {
  unsigned status = 0;
  std::string head_of_body;
  std::uint64_t body_bytes = 0;
  bool complete = false;  // the body came to its end
};

// One request of the coding agent, with its token, on a connection of its own.
inline AgentAnswer ask(int port, boost::beast::http::verb verb, const std::string& target, const std::string& body = {},
                       const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  namespace asio = boost::asio;
  namespace bhttp = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket{io};
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
  req.set("authorization", "Bearer pt-token-1");
  if (!body.empty()) req.set("content-type", "application/json");
  for (const auto& [name, value] : headers) req.set(name, value);
  req.body() = body;
  req.prepare_payload();
  bhttp::write(socket, req);
  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  boost::system::error_code error;
  bhttp::read_header(socket, buffer, parser, error);
  AgentAnswer out;
  if (error) return out;
  out.status = parser.get().result_int();
  std::vector<char> chunk(1 << 16);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    bhttp::read_some(socket, buffer, parser, error);
    if (error == bhttp::error::need_buffer) error = {};
    const std::size_t got = chunk.size() - parser.get().body().size;
    if (out.head_of_body.size() < 4096) out.head_of_body.append(chunk.data(), std::min<std::size_t>(got, 4096));
    out.body_bytes += got;
    if (error) return out;
  }
  out.complete = true;
  return out;
}

}  // namespace test_support
