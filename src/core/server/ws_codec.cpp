/*
 * Reads and writes WebSocket messages over an abstract transport, for either the client or the
 * server side. read() draws bytes through fill() into one input buffer, parses frame headers there
 * and collects fragments in members, so control frames can be returned in between. write() sends a
 * message as one final frame, masked when the role is client. Failures are returned as Error
 * values; a failed read or a received close ends reading, and a sent close ends writing.
 */
#include "src/core/server/ws_codec.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <fmt/format.h>

#include "src/core/utf8.h"

namespace app_lib::core::server::ws_codec {

namespace asio = boost::asio;
using asio::awaitable;

namespace {

// RFC 6455 fixes this value for the handshake; with any other, the peer would compute a different
// accept key.
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kReadChunk = 65'536;

Error protocol(std::string detail) { return Error{.kind = ErrorKind::protocol, .detail = std::move(detail)}; }

// The control opcodes, 0x8 and above, share the bit that read() uses to tell them from data
// frames.
std::uint8_t opcode_of(Kind kind) {
  switch (kind) {
    case Kind::text: return 0x1;
    case Kind::binary: return 0x2;
    case Kind::close: return 0x8;
    case Kind::ping: return 0x9;
    case Kind::pong: return 0xA;
  }
  return 0x2;
}

std::string base64(const unsigned char* data, std::size_t n) {
  // Three input bytes become four characters, rounded up: 16 bytes give 24 and 20 give 28.
  // EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator and
  // is not counted in its return value.
  std::string out(4 * ((n + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// XOR with the mask, continuing at `offset` within the 4-byte key.
void apply_mask(char* data, std::size_t n, const std::array<std::uint8_t, 4>& key, std::size_t offset) {
  // The offset lets a payload be masked in pieces: one that starts at byte 6 begins with key byte
  // 2. Applying the same mask twice restores the data, so this serves both directions.
  for (std::size_t i = 0; i < n; ++i)
    data[i] = static_cast<char>(static_cast<std::uint8_t>(data[i]) ^ key[(i + offset) & 3]);
}

}  // namespace

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::text: return "text";
    case Kind::binary: return "binary";
    case Kind::ping: return "ping";
    case Kind::pong: return "pong";
    case Kind::close: return "close";
  }
  return "binary";
}

// Each kind reads only its own fields: io for transport errors, detail for protocol errors, size
// and limit for the two limits.
std::string Error::text() const {
  switch (kind) {
    case ErrorKind::io: return fmt::format("IO error: {}", io.message());
    case ErrorKind::reset: return "WebSocket protocol error: Connection reset without closing handshake";
    case ErrorKind::protocol: return fmt::format("WebSocket protocol error: {}", detail);
    case ErrorKind::message_too_large:
      return fmt::format("Space limit exceeded: Message too long: {} > {}", size, limit);
    case ErrorKind::frame_too_large:
      return fmt::format("Space limit exceeded: Message frame too long: {} > {}", size, limit);
    case ErrorKind::already_closed: return "Trying to work with closed connection";
  }
  return "WebSocket error";
}

// Codes 1005 and 1006 stand for conditions reported locally and must not appear in a frame, so the
// ranges leave them out.
bool valid_close_code(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1011) return true;
  return code >= 3000 && code <= 4999;
}

std::string accept_key(std::string_view client_key) {
  std::string joined(client_key);
  joined += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  // The raw 20-byte digest is encoded, not its hex form.
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64(digest, sizeof digest);
}

// The handshake requires a 16-byte value. If RAND_bytes fails, an atomic counter fills the first
// eight bytes, so connections opened at the same time still get different keys.
std::string fresh_client_key() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The key only has to differ between connections of this process; it is no secret.
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t n = ++counter;
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, &n, sizeof n);
  }
  return base64(bytes, sizeof bytes);
}

// Bytes that arrived together with the handshake are passed in already_read and parsed before the
// transport is read again.
WebSocket::WebSocket(std::shared_ptr<Transport> transport, Role role, Limits limits, std::string already_read)
    : transport_(std::move(transport)), role_(role), limits_(limits), in_(std::move(already_read)) {}

// Makes sure at least n unread bytes follow in_pos_, and returns at once if they are already
// buffered. It may move the buffer's contents, so callers index from in_pos_ afresh after each
// call.
awaitable<std::expected<void, Error>> WebSocket::fill(std::size_t n) {
  // Consumed bytes are dropped only once they are many or make up more than half of the buffer;
  // erasing after each small frame would shift the rest again and again.
  if (in_pos_ > 0 && (in_pos_ >= kReadChunk || in_pos_ * 2 > in_.size())) {
    in_.erase(0, in_pos_);
    in_pos_ = 0;
  }
  while (in_.size() - in_pos_ < n) {
    std::size_t have = in_.size();
    std::size_t want = std::max(kReadChunk, n - (have - in_pos_));
    in_.resize(have + want);
    auto [ec, got] = co_await transport_->read_some(asio::buffer(in_.data() + have, want));
    // The buffer is cut back to what arrived before the error is looked at, so unused filler is
    // never taken for data.
    in_.resize(have + got);
    if (ec) {
      // The stream ended without a close frame. TLS reports this as a truncated stream, so both
      // cases become a reset.
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
        co_return std::unexpected(Error{.kind = ErrorKind::reset});
      co_return std::unexpected(Error{.kind = ErrorKind::io, .io = ec});
    }
  }
  co_return std::expected<void, Error>{};
}

awaitable<std::expected<std::optional<Message>, Error>> WebSocket::read() {
  // An error is reported once; later calls return an empty value.
  if (read_ended_) co_return std::optional<Message>{};
  // A message whose fragments are coming stays in started_ and assembled_
  // while control frames between them are handed out.
  std::optional<Kind>& started = started_;
  std::string& assembled = assembled_;
  for (;;) {
    auto head = co_await fill(2);
    if (!head) {
      read_ended_ = true;
      co_return std::unexpected(head.error());
    }
    auto b0 = static_cast<std::uint8_t>(in_[in_pos_]);
    auto b1 = static_cast<std::uint8_t>(in_[in_pos_ + 1]);
    bool fin = (b0 & 0x80) != 0;
    std::uint8_t opcode = b0 & 0x0F;
    bool masked = (b1 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7F;
    std::size_t header = 2;
    auto fail = [&](Error e) {
      read_ended_ = true;
      return std::unexpected(std::move(e));
    };
    if ((b0 & 0x70) != 0) co_return fail(protocol("Reserved bits are non-zero"));
    bool control = (opcode & 0x8) != 0;
    if (opcode != 0x0 && opcode != 0x1 && opcode != 0x2 && opcode != 0x8 && opcode != 0x9 && opcode != 0xA) {
      co_return fail(protocol(fmt::format("Encountered invalid opcode: {}", opcode)));
    }
    if (role_ == Role::server && !masked) co_return fail(protocol("Received an unmasked frame from client"));
    if (role_ == Role::client && masked) co_return fail(protocol("Received a masked frame from server"));
    // Lengths above 125 follow in network byte order, in two bytes after 126 or eight after 127.
    // The bytes 0x01 0x00 give 256.
    if (len == 126) {
      auto more = co_await fill(4);
      if (!more) co_return fail(more.error());
      len = (std::uint64_t{static_cast<std::uint8_t>(in_[in_pos_ + 2])} << 8) |
            static_cast<std::uint8_t>(in_[in_pos_ + 3]);
      header = 4;
    } else if (len == 127) {
      auto more = co_await fill(10);
      if (!more) co_return fail(more.error());
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | static_cast<std::uint8_t>(in_[in_pos_ + 2 + i]);
      if ((len >> 63) != 0) co_return fail(protocol("Invalid frame length"));
      header = 10;
    }
    if (control && (!fin || len > 125)) co_return fail(protocol("Control frame too big or fragmented"));
    // The limits are checked before the payload is read, so an oversized frame is never collected.
    if (len > limits_.max_frame) {
      co_return fail(Error{.kind = ErrorKind::frame_too_large, .size = len, .limit = limits_.max_frame});
    }
    if (!control) {
      if (opcode == 0x0 && !started) co_return fail(protocol("Continue frame but nothing to continue"));
      if (opcode != 0x0 && started) co_return fail(protocol("Received a new message while a fragmented one was open"));
      // Fragments already held count as well: 600 bytes plus a frame of 500 are measured as 1100.
      std::uint64_t total = assembled.size() + len;
      if (total > limits_.max_message) {
        co_return fail(Error{.kind = ErrorKind::message_too_large, .size = total, .limit = limits_.max_message});
      }
    }
    std::array<std::uint8_t, 4> key{};
    if (masked) {
      auto more = co_await fill(header + 4);
      if (!more) co_return fail(more.error());
      for (int i = 0; i < 4; ++i)
        key[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(in_[in_pos_ + header + i]);
      header += 4;
    }
    // The position moves only now that the whole header is present; until here header bytes are
    // addressed relative to its start.
    in_pos_ += header;
    // The payload: straight into the message, read in pieces.
    std::string payload;
    // A control frame may arrive between two fragments, so its payload must not be added to the
    // unfinished message.
    std::string& target = control ? payload : assembled;
    std::size_t base = target.size();
    std::uint64_t left = len;
    while (left > 0) {
      if (in_pos_ == in_.size()) {
        auto more = co_await fill(1);
        if (!more) co_return fail(more.error());
      }
      std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left, in_.size() - in_pos_));
      target.append(in_, in_pos_, take);
      in_pos_ += take;
      left -= take;
    }
    // The mask restarts with each frame. Starting at base leaves earlier fragments alone; they are
    // already unmasked and would be scrambled again.
    if (masked) apply_mask(target.data() + base, static_cast<std::size_t>(len), key, 0);

    if (control) {
      if (opcode == 0x9) co_return Message::ping(std::move(payload));
      if (opcode == 0xA) co_return Message::pong(std::move(payload));
      // Close.
      close_received_ = true;
      read_ended_ = true;
      if (payload.empty()) co_return Message::closing(std::nullopt);
      if (payload.size() == 1) co_return std::unexpected(protocol("Invalid close frame"));
      // The code comes high byte first: 0x03 0xE8 is 1000.
      auto code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(payload[0]) << 8) |
                                             static_cast<std::uint8_t>(payload[1]));
      if (!valid_close_code(code)) co_return std::unexpected(protocol(fmt::format("Invalid close code: {}", code)));
      std::string reason = payload.substr(2);
      if (!utf8::valid(reason)) co_return std::unexpected(protocol("Invalid UTF-8 in close reason"));
      co_return Message::closing(CloseFrame{code, std::move(reason)});
    }
    if (opcode != 0x0) started = opcode == 0x1 ? Kind::text : Kind::binary;
    if (!fin) continue;
    Kind kind = *started;
    started.reset();
    std::string whole = std::move(assembled);
    assembled.clear();
    // Text is checked only when complete, because a character may be split across two fragments.
    if (kind == Kind::text && !utf8::valid(whole)) co_return fail(protocol("Invalid UTF-8 in text message"));
    co_return Message{kind, std::move(whole), std::nullopt};
  }
}

// The payload is sent from the caller's message without being copied whole, so the message must
// stay alive until this coroutine finishes.
awaitable<std::expected<void, Error>> WebSocket::write(const Message& message) {
  if (close_sent_) co_return std::unexpected(Error{.kind = ErrorKind::already_closed});
  std::string close_payload;
  std::string_view payload = message.payload;
  if (message.kind == Kind::close) {
    // The flag is set before anything is sent, so another write is refused even while this one is
    // waiting.
    close_sent_ = true;
    if (message.close) {
      close_payload.push_back(static_cast<char>(message.close->code >> 8));
      close_payload.push_back(static_cast<char>(message.close->code & 0xFF));
      // A control payload may hold 125 bytes; the code takes two, which leaves 123 for the reason.
      close_payload += message.close->reason.substr(0, 123);
    }
    payload = close_payload;
  }
  // The longest header is 2 bytes, plus 8 of length and 4 of mask key.
  std::array<std::uint8_t, 14> head{};
  std::size_t h = 0;
  head[h++] = static_cast<std::uint8_t>(0x80 | opcode_of(message.kind));
  std::uint8_t mask_bit = role_ == Role::client ? 0x80 : 0x00;
  std::uint64_t len = payload.size();
  // The shortest form that fits is used: a length of 300 is sent as 126, 1, 44.
  if (len < 126) {
    head[h++] = static_cast<std::uint8_t>(mask_bit | len);
  } else if (len <= 0xFFFF) {
    head[h++] = static_cast<std::uint8_t>(mask_bit | 126);
    head[h++] = static_cast<std::uint8_t>(len >> 8);
    head[h++] = static_cast<std::uint8_t>(len & 0xFF);
  } else {
    head[h++] = static_cast<std::uint8_t>(mask_bit | 127);
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<std::uint8_t>((len >> (8 * i)) & 0xFF);
  }
  std::array<std::uint8_t, 4> key{};
  if (role_ == Role::client) {
    if (RAND_bytes(key.data(), 4) != 1) key = {0x37, 0xfa, 0x21, 0x3d};
    for (auto k : key) head[h++] = k;
  }
  // At least one byte per piece; with zero the loops below would never advance.
  std::size_t piece = std::max<std::size_t>(limits_.write_buffer, 1);
  if (role_ == Role::server) {
    // No copy: the header and the payload in pieces of the write buffer's size.
    std::size_t off = 0;
    bool first = true;
    // The body runs once even for an empty payload, so the header still goes out. Later rounds
    // send a header buffer of length zero.
    do {
      std::size_t n = std::min(piece, payload.size() - off);
      std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), first ? h : 0),
                                             asio::buffer(payload.data() + off, n)};
      auto ec = co_await transport_->write_all(bufs);
      if (ec) co_return std::unexpected(Error{.kind = ErrorKind::io, .io = ec});
      off += n;
      first = false;
    } while (off < payload.size());
    co_return std::expected<void, Error>{};
  }
  // Client frames are masked into a buffer of at most the write buffer's size.
  std::size_t off = 0;
  bool first = true;
  do {
    std::size_t n = std::min(piece, payload.size() - off);
    // The message is const, so it is masked in a reused copy. Passing off keeps the key in step
    // across pieces.
    mask_buffer_.assign(payload.data() + off, n);
    apply_mask(mask_buffer_.data(), n, key, off);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head.data(), first ? h : 0), asio::buffer(mask_buffer_)};
    auto ec = co_await transport_->write_all(bufs);
    if (ec) co_return std::unexpected(Error{.kind = ErrorKind::io, .io = ec});
    off += n;
    first = false;
  } while (off < payload.size());
  co_return std::expected<void, Error>{};
}

awaitable<void> WebSocket::close() {
  if (!close_sent_) {
    // The message is a named local because write() keeps a reference to it while suspended.
    const Message bye = Message::closing(std::nullopt);
    auto sent = co_await write(bye);
    (void)sent;
  }
  // The transport is shut down whether or not the close frame could be sent, and without waiting
  // for the peer's close.
  co_await transport_->shutdown();
}

// Both flags are set so that a later read returns an empty value and a later write reports a
// closed connection. No close frame is sent.
void WebSocket::abort() {
  read_ended_ = true;
  close_sent_ = true;
  transport_->close();
}

}  // namespace app_lib::core::server::ws_codec
