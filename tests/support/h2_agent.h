#pragma once
// An HTTP/2 client by hand, for what curl cannot be made to do (curl 7.88
// leaves an aborted stream without a reset, and sends no trailers): it speaks
// prior knowledge on 127.0.0.1, posts on stream 1, sends the body in pieces
// and trailer fields, resets the stream, and reads frames back.
//
//   test_support::H2Agent agent(port);
//   agent.post("/mcp", {{"content-type", "application/json"}}, "", /*ended=*/false);
//   agent.send_body(part, /*ended=*/false);
//   agent.send_trailers({{"x-checksum", "1"}});
//   auto end = agent.read_to_stream_end();
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace test_support {

// The pieces of a client's HTTP/2 by hand, for the agent below and for a
// test's own client that frames what no well-behaved one would.
namespace h2 {

// An HPACK integer of `prefix` bits after the `first` byte's flag bits.
inline void integer(std::string& out, std::size_t value, std::uint8_t first, int prefix) {
  const std::size_t max = (std::size_t{1} << prefix) - 1;
  if (value < max) {
    out += static_cast<char>(first | value);
    return;
  }
  out += static_cast<char>(first | max);
  for (value -= max; value >= 128; value /= 128) out += static_cast<char>(0x80 | (value % 128));
  out += static_cast<char>(value);
}

// A literal field without indexing, of a new name, without Huffman coding.
inline void literal(std::string& block, std::string_view name, std::string_view value) {
  block += '\0';
  integer(block, name.size(), 0, 7);
  block.append(name);
  integer(block, value.size(), 0, 7);
  block.append(value);
}

// A request's header block: its pseudo-fields over plain HTTP, then `fields`.
inline std::string request_block(std::string_view method, std::string_view authority, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string block;
  literal(block, ":method", method);
  literal(block, ":scheme", "http");
  literal(block, ":authority", authority);
  literal(block, ":path", path);
  for (const auto& [name, value] : fields) literal(block, name, value);
  return block;
}

// A frame of `type` on `stream`, its 9-byte head and the payload.
inline std::string frame(int type, int flags, std::uint32_t stream, std::string_view payload) {
  std::string f;
  for (int shift : {16, 8, 0}) f += static_cast<char>((payload.size() >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  f.append(payload);
  return f;
}

inline bool send_all(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Up to `n` bytes: fewer once the peer has closed or the read's limit passed.
inline std::string read_exactly(int fd, std::size_t n) {
  std::string got(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::recv(fd, got.data() + done, n - done, 0);
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  got.resize(done);
  return got;
}

// The ":status" of a whole header block (the server sends no padding or
// priority), through `inflater`, whose table the block keeps in step.
inline std::optional<std::string> decode_status(nghttp2_hd_inflater* inflater, const std::string& block) {
  std::optional<std::string> status;
  const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv{};
    int flags = 0;
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, /*in_final=*/1);
    if (used < 0) return std::nullopt;
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      const std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
      if (name == ":status") status.emplace(reinterpret_cast<const char*>(nv.value), nv.valuelen);
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater);
      return status;
    }
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) return status;
  }
}

}  // namespace h2

class H2Agent {
 public:
  explicit H2Agent(std::uint16_t port) : authority_("127.0.0.1:" + std::to_string(port)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval limit{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~H2Agent() {
    ::close(fd_);
    nghttp2_hd_inflate_del(inflater_);
  }

  // `ended`: the body's frame ends the stream. Without `whole_head` only the
  // first part of the head is sent (a HEADERS frame that says more follows)
  // and no body.
  // With `initial_window`, our settings give each stream that window for
  // what the server sends (0: nothing until open_window).
  bool post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
            const std::string& body, bool ended = true, bool whole_head = true,
            std::optional<std::uint32_t> initial_window = std::nullopt) {
    const std::string block = h2::request_block("POST", authority_, path, headers);
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string settings;
    if (initial_window) settings = std::string("\x00\x04", 2) + be32(*initial_window);
    out += frame(0x4, 0, 0, settings);
    out += frame(0x1, whole_head ? 0x4 : 0x0, 1, block);
    if (whole_head) out += frame(0x0, ended ? 0x1 : 0x0, 1, body);
    return connected_ && send_all(out);
  }
  // A request of any method on stream 1, its head and body whole; the body's
  // frame (or, without a body, the head) ends the stream.
  bool request(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
    const std::string block = h2::request_block(method, authority_, path, headers);
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += frame(0x4, 0, 0, "");
    out += frame(0x1, body.empty() ? 0x5 : 0x4, 1, block);
    if (!body.empty()) out += frame(0x0, 0x1, 1, body);
    return connected_ && send_all(out);
  }
  // Reads frames up to the server's acknowledgement of our settings, which it
  // sends once it has taken in everything the first write brought. While our
  // head is unfinished nothing but its rest may be sent, so the server's own
  // settings are then left unacknowledged (`ack_theirs` false).
  bool read_settings_ack(bool ack_theirs = true) {
    for (;;) {
      std::string head = read_exactly(9);
      if (head.size() < 9) return false;
      const std::size_t length = (static_cast<unsigned char>(head[0]) << 16) |
                                 (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
      std::string payload = read_exactly(length);
      if (payload.size() < length) return false;
      if (head[3] == 0x4 && (head[4] & 0x1)) return true;
      if (head[3] == 0x4 && ack_theirs && !send_all(frame(0x4, 0x1, 0, ""))) return false;
    }
  }
  // More of stream 1's body, ending it.
  bool finish_body(const std::string& body) { return send_all(frame(0x0, 0x1, 1, body)); }
  // More of stream 1's body in frames of the smallest size a peer must take
  // (16,384 bytes), the last one ending the stream when `ended`.
  bool send_body(const std::string& body, bool ended) {
    constexpr std::size_t kFrame = 16384;
    std::string out;
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(kFrame, body.size() - at);
      out += frame(0x0, at + n == body.size() && ended ? 0x1 : 0x0, 1, body.substr(at, n));
      at += n;
    } while (at < body.size());
    return send_all(out);
  }
  // Trailer fields on stream 1: a HEADERS frame that ends the stream.
  bool send_trailers(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string block;
    for (const auto& [k, v] : fields) h2::literal(block, k, v);
    return send_all(frame(0x1, 0x5, 1, block));
  }
  // Reads frames until the server gives stream 1's flow-control window back
  // (a WINDOW_UPDATE for it: a route has read that much of the body),
  // acknowledging settings; false when the connection ends first.
  bool read_until_stream_window_update() {
    for (;;) {
      std::string head = read_exactly(9);
      if (head.size() < 9) return false;
      const std::size_t length = (static_cast<unsigned char>(head[0]) << 16) |
                                 (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
      const int type = head[3];
      const int flags = head[4];
      const std::uint32_t stream = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[5]) & 0x7f) << 24) |
                                   (static_cast<unsigned char>(head[6]) << 16) |
                                   (static_cast<unsigned char>(head[7]) << 8) | static_cast<unsigned char>(head[8]);
      std::string payload = read_exactly(length);
      if (payload.size() < length) return false;
      if (type == 0x4 && (flags & 0x1) == 0 && !send_all(frame(0x4, 0x1, 0, ""))) return false;
      if (type == 0x8 && stream == 1) return true;
      // A head before the window (an early answer) keeps the decoder in step.
      if (type == 0x1) (void)decode_status(payload);
    }
  }
  // Reads frames until stream 1 carries body bytes (acknowledging settings);
  // false when the connection ends first.
  bool read_until_body() {
    for (;;) {
      std::string head = read_exactly(9);
      if (head.size() < 9) return false;
      const std::size_t length = (static_cast<unsigned char>(head[0]) << 16) |
                                 (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
      const int type = head[3];
      const int flags = head[4];
      std::string payload = read_exactly(length);
      if (payload.size() < length) return false;
      if (type == 0x4 && (flags & 0x1) == 0 && !send_all(frame(0x4, 0x1, 0, ""))) return false;
      if (type == 0x0 && length > 0) return true;
    }
  }
  bool reset_stream() { return send_all(frame(0x3, 0, 1, std::string("\0\0\0\x08", 4))); }  // CANCEL
  // Reads what is left until the server closes the connection: true at its
  // end, false when the read's time limit passes first.
  bool connection_ends() {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }

  // Reads stream 1 to its end: the body bytes, and whether it was reset
  // rather than ended cleanly. None when the connection ends first.
  struct StreamEnd {
    std::string status;  // the answer's ":status", when its head came
    std::string body;
    bool reset = false;
    std::uint32_t reset_code = 0;  // the reset's error code
  };
  // A GET on `stream` (odd, past those opened before), its head ending it.
  bool get(std::uint32_t stream, const std::string& path) {
    const std::string block = h2::request_block("GET", authority_, path, {});
    return send_all(frame(0x1, 0x5, stream, block));
  }
  // Reads frames until stream 1 is reset: the reset's error code. None when
  // the connection ends first.
  std::optional<std::uint32_t> read_reset() {
    for (;;) {
      std::string head = read_exactly(9);
      if (head.size() < 9) return std::nullopt;
      const std::size_t length = (static_cast<unsigned char>(head[0]) << 16) |
                                 (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
      const int type = head[3];
      const int flags = head[4];
      const std::uint32_t stream = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[5]) & 0x7f) << 24) |
                                   (static_cast<unsigned char>(head[6]) << 16) |
                                   (static_cast<unsigned char>(head[7]) << 8) | static_cast<unsigned char>(head[8]);
      std::string payload = read_exactly(length);
      if (payload.size() < length) return std::nullopt;
      if (type == 0x4 && (flags & 0x1) == 0 && !send_all(frame(0x4, 0x1, 0, ""))) return std::nullopt;
      if (type == 0x1) (void)decode_status(payload);
      if (type == 0x3 && stream == 1 && length == 4) {
        std::uint32_t code = 0;
        for (char c : payload) code = (code << 8) | static_cast<unsigned char>(c);
        return code;
      }
    }
  }
  // Lets the server send `bytes` more on `stream` (0: on the connection).
  bool open_window(std::uint32_t stream, std::uint32_t bytes) { return send_all(frame(0x8, 0, stream, be32(bytes))); }

  std::optional<StreamEnd> read_to_stream_end() {
    StreamEnd end;
    for (;;) {
      std::string head = read_exactly(9);
      if (head.size() < 9) return std::nullopt;
      const std::size_t length = (static_cast<unsigned char>(head[0]) << 16) |
                                 (static_cast<unsigned char>(head[1]) << 8) | static_cast<unsigned char>(head[2]);
      const int type = head[3];
      const int flags = head[4];
      const std::uint32_t stream = (static_cast<std::uint32_t>(static_cast<unsigned char>(head[5]) & 0x7f) << 24) |
                                   (static_cast<unsigned char>(head[6]) << 16) |
                                   (static_cast<unsigned char>(head[7]) << 8) | static_cast<unsigned char>(head[8]);
      std::string payload = read_exactly(length);
      if (payload.size() < length) return std::nullopt;
      if (type == 0x4 && (flags & 0x1) == 0 && !send_all(frame(0x4, 0x1, 0, ""))) return std::nullopt;
      // Every head keeps the decoder's table in step with the server's.
      if (type == 0x1) {
        auto status = decode_status(payload);
        if (stream == 1 && status) end.status = *status;
      }
      if (stream != 1) continue;
      if (type == 0x0) {
        end.body += payload;
        if (flags & 0x1) return end;
      }
      if (type == 0x1 && (flags & 0x1)) return end;
      if (type == 0x3) {
        end.reset = true;
        for (char c : payload) end.reset_code = (end.reset_code << 8) | static_cast<unsigned char>(c);
        return end;
      }
    }
  }

 private:
  static std::string be32(std::uint32_t v) {
    std::string out;
    for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xff);
    return out;
  }
  static std::string frame(int type, int flags, std::uint32_t stream, std::string_view payload) {
    return h2::frame(type, flags, stream, payload);
  }
  bool send_all(std::string_view bytes) { return h2::send_all(fd_, bytes); }
  std::string read_exactly(std::size_t n) { return h2::read_exactly(fd_, n); }
  std::optional<std::string> decode_status(const std::string& block) { return h2::decode_status(inflater_, block); }

  std::string authority_;
  int fd_ = -1;
  bool connected_ = false;
  nghttp2_hd_inflater* inflater_ = nullptr;
};

}  // namespace test_support
