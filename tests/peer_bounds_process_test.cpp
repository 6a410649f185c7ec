// Each reader of peer bytes in the running program, driven past its bound by a
// hostile peer: one row per reader, each with a program of its own. A row
// first lets a well-behaved peer of the same kind set the peak, then sends
// what no reader should keep (an event that never ends, a JSON answer of
// 256 MiB, a million frames each of a new name, a models list far past its
// ceiling, an error body of 256 MiB, a request body past the relay's ceiling,
// a body framed so it would be served as the next request, a WebSocket
// message past the leg's ceiling from either end, a request to the program's
// own MCP endpoint past its limit or an id of 250,000 values there, a Blender
// reply without end or of too many values, a server's standard error or a
// login shell that prints without end, a download, release or account host
// past its bound, a Blender whose steps print without end, files of
// gigabytes and FIFOs, a media service or an account link answering a
// signed-in person with 256 MiB, a refusal of 256 MiB of a turn whose image
// went out as WebP, a service that looks blocked answering the network
// probes with pages of 256 MiB, a scoped-token mint answered with 256 MiB or
// without end, a render worker that prints 256 MiB, Blender's list of recent
// files of 1 GiB or a FIFO, an MCP initialize answer of 60 MB or an event line
// without end after it, a request of its own whose trailers never end; and,
// for every kind of HTTP peer, an answer whose trailers never end and the
// same answer in 1-byte chunks). Rows whose peer the program
// meets at start (the MCP servers it runs, the login shell, state files
// another program left) lay it out before the start. Every row then checks
// what the user gets: the answer or the clear refusal, the log line, the
// program's peak resident memory within a margin of the well-behaved peer's
// and under the build's ceiling, the disk under its bound, /health and a good
// call still answered, and SIGTERM ending the program with status 0.
//
// The page's commands travel only as the webview's script messages inside
// the process: no route of the loopback server takes one, and the page the
// release build ships sends none. Readers they alone reach (downloads, update
// checks and downloads, sign-ins, plugin folder installs, the page's file
// reads) are rows of the development build, the same program whose window
// shows the page of its development server, which such a row serves and
// plays under an X server of its own. The page signs in for the rows whose
// routes read the signed-in session (the media routes, the account link).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sodium.h>
#include <zlib.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/facts/facts.h"
#include "tests/fakes/development_page.h"
#include "tests/fakes/fake_account_backend.h"
#include "tests/fakes/fake_blender_extension.h"
#include "tests/fakes/fake_model_service.h"
#include "tests/fakes/generated_body_server.h"
#include "tests/fakes/test_ca.h"
#include "tests/fakes/update_archive.h"
#include "tests/support/eventually.h"
#include "tests/support/file_text.h"
#include "tests/support/free_port.h"
#include "tests/support/h2_agent.h"
#include "tests/support/loopback_peers.h"
#include "tests/support/machine_lock.h"
#include "tests/support/other_user.h"
#include "tests/support/plugin_signer.h"
#include "tests/support/preferred_port.h"
#include "tests/support/running_app.h"
#include "tests/support/sanitizer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

// Named, so that the unity build's other tests keep their own helpers.
namespace peer_bounds {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using json = nlohmann::json;
using asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::AgentAnswer;
using test_support::ask;
using test_support::connect_to;
using test_support::count_of;
using test_support::peak_resident_bytes;
using test_support::resident_bytes;

constexpr std::uint64_t kMiB = 1024 * 1024;
// What a bounded reader may add to the peak a well-behaved peer left: the
// relay's windows and the allocator's slack. The peaks are compared in the
// developer build only: a sanitizer's allocator grows with the count of
// allocations a row churns through (a million small frames took the peak up
// by 500 MiB, six million in the developer build by none), so there the rows
// check the answers, the log and the disk.
constexpr std::uint64_t kMargin = 64 * kMiB;
// The developer build's ceiling for the whole run.
constexpr std::uint64_t kCeiling = 200 * kMiB;
// What the development build's window (its toolkit and web view) adds to a
// program that has none: a quiet window peaks some 120 MiB above a headless
// start. Its rows' ceiling takes it in; their margin over the well-behaved
// peer does not change.
constexpr std::uint64_t kWindowAllowance = 128 * kMiB;
// What the home may hold after a row: logs and state, none of the peer's bytes.
constexpr std::uint64_t kDiskBound = 32 * kMiB;
constexpr std::uint64_t kModelsCeiling = 8 * kMiB;
constexpr std::uint64_t kRelayRequestCeiling = 128 * kMiB;
constexpr std::uint64_t kMcpMessageLimit = 64 * kMiB;
constexpr std::uint64_t kBridgeReplyLimit = kMiB;
constexpr std::uint64_t kStateFileBytes = 1024 * kMiB;
constexpr std::uint64_t kWsGoodMessage = 64 * kMiB;
// What a row of an MCP message near its bound adds to the ceiling: the
// message costs up to about four times its size while it is parsed.
constexpr std::uint64_t kLargeMessage = 128 * kMiB;
// The connection token outside agent apps present to the program's own MCP endpoint.
constexpr std::string_view kOutsideAgentToken = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr std::string_view kTurn = R"({"model":"m","input":[{"type":"message","content":"hi"}],"stream":true})";

std::uint64_t bytes_under(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::error_code kind;
    if (it->is_regular_file(kind)) total += it->file_size(kind);
  }
  return total;
}

// Everything the program sends on one connection until it closes it (the
// first 1 MiB kept); `closed` tells whether it did close.
struct RawReply {
  std::string text;
  bool closed = false;
};

RawReply read_to_close(int fd) {
  RawReply out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) {
      out.closed = true;
      break;
    }
    if (n < 0) {
      out.closed = errno == ECONNRESET;
      break;
    }
    if (out.text.size() < kMiB) out.text.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// A request head, then `body_bytes` of body sent from a thread of its own
// (the program may answer before it has read them all), and the answer.
RawReply send_large(int port, const std::string& head, std::uint64_t body_bytes) {
  RawReply out;
  int fd = connect_to(port);
  if (fd < 0) return out;
  std::thread writer([fd, head, body_bytes] {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    const std::string block(1 << 16, 'b');
    for (std::uint64_t sent = 0; sent < body_bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), body_bytes - sent));
      const ssize_t w = ::send(fd, block.data(), n, MSG_NOSIGNAL);
      if (w <= 0) return;
      sent += static_cast<std::uint64_t>(w);
    }
  });
  out = read_to_close(fd);
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return out;
}

fakes::GeneratedReply repeated(std::string first, std::string unit, std::uint64_t units, std::string last,
                               std::string content_type = "text/event-stream", unsigned status = 200) {
  return fakes::GeneratedReply{
      .status = status,
      .headers = {{"content-type", content_type}},
      .pieces = units + 2,
      .piece = [first = std::move(first), unit = std::move(unit), last = std::move(last), units](std::uint64_t i) {
        return i == 0 ? first : i <= units ? unit : last;
      }};
}

std::string frame(std::string_view event, std::string_view data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, data);
}

// The row's program and its model service.
struct Program {
  fakes::GeneratedBodyServer& service;
  test_support::RunningApp& app;
  int port;
  pid_t pid;
  std::uint64_t kept;  // what the reader keeps by design before it refuses
  // The row's own peer when it is not the model service (an extension, a
  // server the program runs), made before the program started.
  std::shared_ptr<void> peer;
  fs::path app_home;
  // The main window's page, for a row that plays the person at the window.
  fakes::DevelopmentPage* page = nullptr;
  std::uint64_t good_peak = 0;

  // Takes the peak after an exchange: a well-behaved one raises the bar, a
  // hostile one must stay within the margin of it and what the reader keeps.
  void weigh(const char* name, bool hostile) {
    auto peak = peak_resident_bytes(pid);
    ASSERT_TRUE(peak) << name;
    if (!hostile) {
      good_peak = std::max(good_peak, *peak);
    } else if (!test_support::kSanitizerBuild) {
      EXPECT_LE(*peak, good_peak + kept + kMargin)
          << name << ": " << *peak / kMiB << " MiB against " << good_peak / kMiB;
    }
    std::fprintf(stderr, "[ row ] %s: peak resident %llu MiB\n", name, static_cast<unsigned long long>(*peak / kMiB));
  }
};

// One request of the agent to the relay, answered by the model service.
struct Exchange {
  const char* name;
  bool hostile;
  bhttp::verb verb;
  const char* path;
  fakes::GeneratedReply reply;
  unsigned status;
  std::string refusal;  // the agent's whole body when refused; else it gets every byte sent
};

void relay(Program& run, std::vector<Exchange> exchanges) {
  for (auto& ex : exchanges) {
    SCOPED_TRACE(ex.name);
    run.service.route(ex.path, ex.reply);
    const std::uint64_t before = run.service.bytes_sent(ex.path);
    AgentAnswer got = ask(run.port, ex.verb, ex.path, ex.verb == bhttp::verb::post ? std::string(kTurn) : "");
    const std::uint64_t sent = run.service.bytes_sent(ex.path) - before;
    EXPECT_EQ(got.status, ex.status);
    if (ex.refusal.empty()) {
      EXPECT_TRUE(got.complete);
      EXPECT_EQ(got.body_bytes, sent);
      EXPECT_GT(sent, 0u);
    } else {
      EXPECT_EQ(got.head_of_body, ex.refusal);
      // The relay stopped reading at its ceiling, give or take the transport's buffers.
      EXPECT_LT(sent, kModelsCeiling + 64 * kMiB);
    }
    run.weigh(ex.name, ex.hostile);
  }
}

// A turn the model service answers whole and at once sets the peak.
void weigh_a_good_turn(Program& run) {
  run.service.route("/v1/responses",
                    repeated("", frame("response.completed", R"({"type":"response.completed"})"), 1, ""));
  AgentAnswer good = ask(run.port, bhttp::verb::post, "/v1/responses", std::string(kTurn));
  EXPECT_EQ(good.status, 200u);
  run.weigh("a turn", false);
}

// What a row lays out before the program starts: variables added to its
// environment, files in its home, and the peer it keeps for the row.
struct Start {
  std::map<std::string, std::string> env;
  std::shared_ptr<void> peer;
};

struct Reader {
  const char* name;
  std::function<void(Program&)> drive;
  std::vector<std::string> warnings;  // lines the log must hold afterwards
  // A body the reader holds whole up to its limit (a relay request, which is
  // sent on as one) adds that limit to the margin and to the ceiling.
  std::uint64_t kept = 0;
  std::function<Start(const fs::path& home, fakes::GeneratedBodyServer& service)> before_start = {};
  // The reader is reached from the page's commands alone, which travel only
  // as the webview's script messages inside the program: the row runs the
  // development build, whose window shows the page of its development server
  // under an X server of the row's own, and plays that page.
  bool from_the_page = false;
  // The reader's route reads the signed-in session: the row runs from the
  // page as above, and the page signs in through the row's model service,
  // which answers as the account backend, before the row drives.
  bool signed_in = false;
};

// A coding agent's WebSocket turn on the relay: its upgrade and its reads.
struct AgentSocket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  websocket::response_type answer;
  boost::system::error_code error;

  explicit AgentSocket(int port) {
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)));
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(bhttp::field::authorization, "Bearer pt-token-1"); }));
    ws.read_message_max(512 * kMiB);
    ws.handshake(answer, fmt::format("127.0.0.1:{}", port), "/v1/responses", error);
  }
  // The size of the next message; nothing when the relay ended the leg.
  std::optional<std::uint64_t> read_size() {
    boost::beast::flat_buffer buffer;
    ws.read(buffer, error);
    if (error) return std::nullopt;
    return buffer.size();
  }
};

// A damaged state file is never lost: it stays at its name or is set aside
// beside it as "<name>.corrupt.<n>", of the kind (and a file of the size) it was.
bool original_kept(const fs::path& path, fs::file_type kind) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name != path.filename().string() && !name.starts_with(path.filename().string() + ".corrupt.")) continue;
    const fs::file_status status = fs::symlink_status(entry.path(), ec);
    if (status.type() != kind) continue;
    if (kind != fs::file_type::regular || fs::file_size(entry.path(), ec) == kStateFileBytes) return true;
  }
  return false;
}

// The MCP configuration the program starts with: its servers by name.
void write_mcp_config(const fs::path& home, json servers) {
  const fs::path data = home / "data" / "Vesk" / "data";
  fs::create_directories(data);
  std::ofstream(data / "mcp_config.json") << json{{"mcpServers", std::move(servers)}}.dump();
}

json stdio_server(std::vector<std::string> args) {
  return json{{"command", args.front()},
              {"args", std::vector<std::string>(args.begin() + 1, args.end())},
              {"env", json::object()}};
}

// Waits for a text in the log; only a guard against a program that never
// writes it ends the wait, past the program's own limits.
void wait_for_log(Program& run, std::string_view text) {
  std::string logs;
  ASSERT_TRUE(test_support::eventually([&] { return (logs = run.app.logs()).find(text) != std::string::npos; }, 600s))
      << text << "\n"
      << logs.substr(0, 4096);
}

// A call of the page's, and its answer {"ok", "value"}; a page that never
// answers fails the row.
json page_call(Program& run, std::string command, json args) {
  auto answer = run.page->invoke(command, std::move(args));
  EXPECT_TRUE(answer) << command << " was not answered\n" << run.app.logs().substr(0, 4096);
  if (!answer) return json();
  answer->erase("messages");
  return *answer;
}

// Ends a host's held piece when the row ends, however it ends.
struct Release {
  std::promise<void> held;
  ~Release() { held.set_value(); }
};

// The files a row's downloads left in the data folder, by their names there.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) out.push_back(fs::relative(it->path(), folder, ec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A session of the account backend's: the claims the program reads (it never
// checks the signature, which is the backend's).
std::string session_jwt(const std::string& sub) {
  const json claims{
      {"sub", sub}, {"session_id", "session-of-" + sub}, {"email", sub + "@example.com"}, {"exp", 4'102'444'800}};
  return "eyJhbGciOiJFUzI1NiJ9." + fakes::base64url(claims.dump()) + ".c2lnbmF0dXJl";
}

// Signs the person at the window in as `sub` with the page's password
// sign-in, which the row's model service answers as the account backend: the
// session it stores is the one the media routes and the account link read.
void sign_in(Program& run, const std::string& sub) {
  const json tokens{{"access_token", session_jwt(sub)}, {"refresh_token", "refresh-of-" + sub}, {"expires_in", 3600}};
  run.service.route("/auth/v1/token", repeated(tokens.dump(), "", 0, "", "application/json"));
  ASSERT_EQ(page_call(run, "signin_with_password", {{"email", sub + "@example.com"}, {"password", "a-password"}}),
            json({{"ok", true}, {"value", {{"ok", true}, {"error", nullptr}}}}));
}

// The workspace folder the media calls save into.
fs::path media_workspace(const Program& run) {
  const fs::path folder = run.app_home / "data" / "Vesk" / "data" / "sdk-workspaces" / "chat";
  fs::create_directories(folder);
  return folder;
}

// A call of the web interface (its Origin) to a media route of the loopback
// server, and the answer's status and body.
std::pair<unsigned, json> media_call(Program& run, std::string_view route, const json& body) {
  AgentAnswer got = ask(run.port, bhttp::verb::post, std::string(route), body.dump(), {{"origin", "app://localhost"}});
  EXPECT_TRUE(got.complete) << route;
  return {got.status, json::parse(got.head_of_body, nullptr, false)};
}

// A PNG of `side` × `side` pixels of a smooth gradient (which lossless WebP
// stores in fewer bytes), unfiltered rows as zlib packs them.
std::string png_picture(std::uint32_t side) {
  auto chunk = [](std::string_view type, const std::string& data) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((data.size() >> shift) & 0xFF));
    std::string body = std::string(type) + data;
    const uLong crc = ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    out += body;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((crc >> shift) & 0xFF));
    return out;
  };
  std::string header;
  for (std::uint32_t value : {side, side}) {
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
  header += std::string{8, 2, 0, 0, 0};  // 8 bits, RGB, deflate, no filter, no interlace
  std::string rows;
  for (std::uint32_t y = 0; y < side; ++y) {
    rows += '\0';
    for (std::uint32_t x = 0; x < side; ++x) {
      rows += {static_cast<char>(x * 255 / side), static_cast<char>(y * 255 / side), static_cast<char>(0x80)};
    }
  }
  uLongf packed_size = ::compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  ::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
             static_cast<uLong>(rows.size()));
  packed.resize(packed_size);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A whole answer of a few bytes, under its length.
fakes::GeneratedReply answer_of(const std::string& body, unsigned status = 200,
                                std::string content_type = "application/json") {
  fakes::GeneratedReply reply = repeated(body, "", 0, "", std::move(content_type), status);
  reply.content_length = body.size();
  return reply;
}

// A JSON answer of 256 MiB: `head` (an object's opening and any members) and
// then one member's text that runs on, under a declared length when
// `declared`, else chunked.
fakes::GeneratedReply json_of_256_mib(const std::string& head, bool declared, unsigned status = 200) {
  const std::string padding(64 * 1024, 'p');
  const std::string first = head + R"("padding":")";
  fakes::GeneratedReply reply =
      repeated(first, padding, 256 * kMiB / padding.size(), "\"}", "application/json", status);
  if (declared) reply.content_length = first.size() + 256 * kMiB + 2;
  return reply;
}

// A signed plugin folder of another account's (nobody's, when the test runs
// as root) whose owner swaps a FIFO in for each of its files and the file
// back again, from a child of its own, until it is told to stop.
class SwappedPluginFolder {
 public:
  SwappedPluginFolder() {
    signer.write_plugin(
        folder(), json{{"id", "swapped"}, {"name", "swapped"}, {"version", "1.0.0"}, {"tools", json::array()}}.dump());
    for (const char* name : {"plugin.json", "plugin.sig.json", "handler.py"}) {
      files_.push_back({(folder() / name).string(), test_support::file_text(folder() / name)});
    }
    if (test_support::can_switch_user()) {
      EXPECT_TRUE(test_support::give_to_other_user(theirs_.path()));
    }
  }
  ~SwappedPluginFolder() {
    if (running_ > 0) stop_swapping(running_);
  }
  SwappedPluginFolder(const SwappedPluginFolder&) = delete;
  SwappedPluginFolder& operator=(const SwappedPluginFolder&) = delete;

  fs::path folder() const { return theirs_ / "plugin"; }

  // The child's pid; it makes only system calls, so a test with threads may fork it.
  pid_t start_swapping() {
    const std::string fifo = (theirs_ / "fifo").string();
    const std::string regular = (theirs_ / "regular").string();
    const std::string stop = (theirs_ / "stop").string();
    running_ = ::fork();
    if (running_ == 0) {
      if (test_support::can_switch_user() && !test_support::detail::become_nobody()) ::_exit(3);
      for (long i = 0; i < 10'000'000 && ::access(stop.c_str(), F_OK) != 0; ++i) {
        const auto& [target, bytes] = files_[static_cast<std::size_t>(i) % files_.size()];
        if (::mkfifo(fifo.c_str(), 0644) != 0 || ::rename(fifo.c_str(), target.c_str()) != 0) ::_exit(4);
        const int fd = ::open(regular.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) ::_exit(5);
        test_support::detail::write_all(fd, bytes.data(), bytes.size());
        ::close(fd);
        if (::rename(regular.c_str(), target.c_str()) != 0) ::_exit(6);
      }
      ::_exit(0);
    }
    return running_;
  }
  // The child's exit status once told to stop; -1 when it ended otherwise.
  int stop_swapping(pid_t child) {
    std::ofstream(theirs_ / "stop").close();
    int status = 0;
    const bool waited = ::waitpid(child, &status, 0) == child;
    running_ = 0;
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  test_support::PluginSigner signer;

 private:
  test_support::TempDir theirs_;
  std::vector<std::pair<std::string, std::string>> files_;  // path and bytes, made before the fork
  pid_t running_ = 0;
};

// A server the program runs at start beside a well-behaved one: over stdio
// one whose request ids are trees of a million values before its answer
// ("tree_ids_checked"), one that asks twenty thousand pings and never reads
// the answers ("flood"), one whose output is a line without end ("unended")
// or one whose standard error is a line of 256 MiB ("stderr_unended", which
// the row reads past once "after the long line" is logged), or a remote one
// at `/sse` or `/mcp` whose one event never ends. The servers connect
// together at start, before a row could weigh a well-behaved peer alone, so
// these rows are held to the build's ceiling; a remote server must have sent
// its bound and not much more.
Reader mcp_row(const char* name, std::string hostile, std::vector<std::string> warnings) {
  const bool remote = hostile.starts_with("/");
  return {name,
          [=](Program& run) {
            ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "MCP server initialization complete"));
            if (hostile == "stderr_unended") {
              ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "[mcp-stderr:hostile] after the long line"));
              // One record of the line's head, and none of the rest of it.
              EXPECT_EQ(count_of(run.app.logs(), "[mcp-stderr:hostile] u"), 1u);
            }
            run.weigh("the servers at start", false);
            if (remote) {
              EXPECT_GE(run.service.bytes_sent(hostile), kMcpMessageLimit);
              EXPECT_LT(run.service.bytes_sent(hostile), 2 * kMcpMessageLimit);
            }
          },
          std::move(warnings), 0,
          [=](const fs::path& home, fakes::GeneratedBodyServer& service) {
            const fs::path peers = QUORREL_MCP_PEERS_DIR;
            const fs::path server = peers / "misbehaving_server.py";
            json entry;
            if (remote) {
              // Four times the message limit in one event, then its end.
              const std::string line = "data: " + std::string(4089, 'x') + "\n";
              service.route(hostile, repeated("event: message\n", line, 4 * kMcpMessageLimit / line.size(), "\n"));
              entry = {{"type", hostile == "/sse" ? "sse" : "http"},
                       {"url", service.base_url() + hostile},
                       {"command", ""},
                       {"args", json::array()},
                       {"headers", json::object()}};
            } else if (hostile == "unended") {
              entry = stdio_server({"/bin/sh", "-c", "tr '\\0' x < /dev/zero"});
            } else if (hostile == "stderr_unended") {
              entry = stdio_server({"/usr/bin/python3", (peers / "stderr_writer_server.py").string(), "unended"});
            } else {
              entry = stdio_server({"/usr/bin/python3", server.string(), "stdio", hostile});
            }
            write_mcp_config(home, {{"good", stdio_server({"/usr/bin/python3", server.string(), "stdio", "good"})},
                                    {"hostile", std::move(entry)}});
            return Start{.env = {{"QUORREL_MCP_RUNTIME_DIR", (home / "no-runtime").string()}}};
          }};
}

// The readers of the media routes and the account link, which read the
// signed-in session: the web interface's calls to a video or image route of
// the loopback server, first answered by a well-behaved media service, then
// by one whose answer (the job, its status, the picture, the video, an error,
// a charge's settlement) is of 256 MiB, chunked or declared; and the account
// link's answer of 256 MiB after a second sign-in. Then the relay's peek at a
// refusal of a rewritten image, and the probes of a network-block report.
std::vector<Reader> media_link_and_probe_readers() {
  const std::string padding(64 * 1024, 'p');
  // What a media route answers the web interface when the service's answer broke its bound.
  const json video_failed{{"code", "video_generation_failed"},
                          {"message", "Video generation failed. Please try again."},
                          {"status", "error"}};
  const json image_failed{{"code", "image_generation_failed"},
                          {"message", "Image generation failed. Please try again."},
                          {"status", "error"}};
  const json image_too_large{{"code", "generated_image_too_large"},
                             {"message", "Image generation failed. Please try again."},
                             {"status", "error"}};
  return {
      // A video's submit and status answers, kept to 256 KiB.
      {"video_answers",
       [=](Program& run) {
         const fs::path workspace = media_workspace(run);
         const std::string job = "00000000-0000-4000-8000-000000000001";
         const std::string status_path = "/v1/media/video/" + job;
         const json submit{{"prompt", "a cat"}, {"output_dir", workspace.string()}};
         const json status{{"job_id", job}, {"output_dir", workspace.string()}};
         const json queued{{"job_id", job}, {"status", "queued"}};
         const json running{{"job_id", job}, {"status", "running"}};
         const json status_failed{{"code", "video_status_failed"},
                                  {"message", "The video status could not be checked. Please try again."},
                                  {"status", "error"}};
         const std::string job_head = fmt::format(R"({{"job_id":"{}","status":"running",)", job);
         const struct {
           const char* name;
           bool hostile;
           const char* route;
           std::string upstream;
           fakes::GeneratedReply reply;
           unsigned status;
           json answer;
         } calls[] = {
             {"a submit", false, "/v1/media/video", "/v1/media/video", answer_of(queued.dump()), 202, queued},
             {"a status", false, "/v1/media/video/status", status_path, answer_of(running.dump()), 200, running},
             {"a submit answered with 256 MiB", true, "/v1/media/video", "/v1/media/video",
              json_of_256_mib(job_head, false), 502, video_failed},
             {"a submit answered with a declared 256 MiB", true, "/v1/media/video", "/v1/media/video",
              json_of_256_mib(job_head, true), 502, video_failed},
             {"a status of 256 MiB", true, "/v1/media/video/status", status_path, json_of_256_mib(job_head, false), 502,
              status_failed},
         };
         for (const auto& call : calls) {
           SCOPED_TRACE(call.name);
           run.service.route(call.upstream, call.reply);
           const std::uint64_t before = run.service.bytes_sent(call.upstream);
           const auto [got, answer] =
               media_call(run, call.route, call.route == std::string_view("/v1/media/video") ? submit : status);
           EXPECT_EQ(got, call.status);
           EXPECT_EQ(answer, call.answer);
           // Read to its bound and no further, give or take the transport's buffers.
           if (call.hostile) {
             EXPECT_LT(run.service.bytes_sent(call.upstream) - before, 64 * kMiB);
           }
           run.weigh(call.name, call.hostile);
         }
       },
       {"[media] /v1/media/video failed: upstream_body_invalid (http 502, upstream Some(200))",
        "[media] /v1/media/video/status failed: upstream_body_invalid (http 502, upstream Some(200))"},
       0,
       {},
       /*from_the_page=*/true,
       /*signed_in=*/true},
      // A finished video's content, streamed to its file up to 64 MiB: one
      // of 8 MiB is saved, one of 256 MiB or that declares as much is refused
      // and leaves no file.
      {"video_content",
       [=](Program& run) {
         const fs::path workspace = media_workspace(run);
         fakes::GeneratedReply good = repeated("", padding, 8 * kMiB / padding.size(), "", "video/mp4");
         good.content_length = 8 * kMiB;
         fakes::GeneratedReply endless = repeated("", padding, 256 * kMiB / padding.size(), "", "video/mp4");
         fakes::GeneratedReply declared = endless;
         declared.content_length = 256 * kMiB;
         const json too_large{{"code", "generated_video_too_large"},
                              {"message", "The generated video is too large to save."},
                              {"status", "error"}};
         const struct {
           const char* name;
           bool hostile;
           const char* job;
           fakes::GeneratedReply content;
         } calls[] = {
             {"a video of 8 MiB", false, "00000000-0000-4000-8000-000000000011", good},
             {"a video of 256 MiB", true, "00000000-0000-4000-8000-000000000012", endless},
             {"a video that declares 256 MiB", true, "00000000-0000-4000-8000-000000000013", declared},
         };
         std::string saved;
         for (const auto& call : calls) {
           SCOPED_TRACE(call.name);
           const std::string job_path = fmt::format("/v1/media/video/{}", call.job);
           run.service.route(job_path, answer_of(json{{"job_id", call.job}, {"status", "succeeded"}}.dump()));
           run.service.route(job_path + "/content", call.content);
           const auto [got, answer] =
               media_call(run, "/v1/media/video/status", {{"job_id", call.job}, {"output_dir", workspace.string()}});
           if (call.hostile) {
             EXPECT_EQ(got, 413u);
             EXPECT_EQ(answer, too_large);
             EXPECT_LT(run.service.bytes_sent(job_path + "/content"), 64 * kMiB + 64 * kMiB);
           } else {
             EXPECT_EQ(got, 200u);
             saved = answer.value("file", "");
             EXPECT_EQ(answer, json({{"file", saved},
                                     {"job_id", call.job},
                                     {"path", (workspace / saved).string()},
                                     {"status", "succeeded"}}));
           }
           run.weigh(call.name, call.hostile);
         }
         // The good video whole, and of the others neither a file nor a partial one.
         EXPECT_EQ(files_in(workspace), std::vector<std::string>{saved});
         std::error_code ec;
         EXPECT_EQ(fs::file_size(workspace / saved, ec), 8 * kMiB);
       },
       {"[media] /v1/media/video/status failed: content_too_large (http 413, upstream Some(200))"},
       0,
       {},
       /*from_the_page=*/true,
       /*signed_in=*/true},
      // A picture's answer, kept to 20 MiB, and the service's refusal, kept
      // to 256 KiB (past it the refusal's code is unread).
      {"image_answer",
       [=](Program& run) {
         const fs::path workspace = media_workspace(run);
         const json request{{"prompt", "a cat"}, {"output_dir", workspace.string()}};
         const json picture{{"image_base64", base64(png_picture(64))}, {"mime_type", "image/png"}};
         const std::string refusal = R"({"error_code":"image_content_refused")";
         const json refused{{"code", "image_content_refused"},
                            {"message",
                             "The image provider refused this request under its content policy. Rewording the prompt "
                             "or choosing another image model may help."},
                            {"status", "error"}};
         const struct {
           const char* name;
           bool hostile;
           fakes::GeneratedReply reply;
           unsigned status;
           json answer;  // null: the saved picture
         } calls[] = {
             {"a picture", false, answer_of(picture.dump()), 200, nullptr},
             {"a refusal", false, answer_of(refusal + "}", 400), 400, refused},
             {"a picture's answer of 256 MiB", true, json_of_256_mib(R"({"mime_type":"image/png",)", false), 413,
              image_too_large},
             {"a picture's answer that declares 256 MiB", true, json_of_256_mib(R"({"mime_type":"image/png",)", true),
              413, image_too_large},
             {"a refusal of 256 MiB", true, json_of_256_mib(refusal + ",", false, 400), 502, image_failed},
         };
         for (const auto& call : calls) {
           SCOPED_TRACE(call.name);
           run.service.route("/v1/media/image", call.reply);
           const std::uint64_t before = run.service.bytes_sent("/v1/media/image");
           const auto [got, answer] = media_call(run, "/v1/media/image", request);
           EXPECT_EQ(got, call.status);
           if (call.answer.is_null()) {
             EXPECT_TRUE(fs::is_regular_file(workspace / answer.value("file", "none"))) << answer.dump().substr(0, 512);
           } else {
             EXPECT_EQ(answer, call.answer);
           }
           if (call.hostile) {
             EXPECT_LT(run.service.bytes_sent("/v1/media/image") - before, 20 * kMiB + 64 * kMiB);
           }
           run.weigh(call.name, call.hostile);
         }
         // The picture alone was saved.
         EXPECT_EQ(files_in(workspace).size(), 1u);
       },
       {"[media] /v1/media/image failed: upstream_body_too_large (http 413, upstream None)"},
       0,
       {},
       /*from_the_page=*/true,
       /*signed_in=*/true},
      // A charged answer that holds no picture is reported undelivered; the
      // service's answer to that report, kept to 16 KiB, names the prompts it
      // refunded. Past the bound the settlement stands without its answer.
      {"image_charge_settle",
       [=](Program& run) {
         const fs::path workspace = media_workspace(run);
         const json request{{"prompt", "a cat"}, {"output_dir", workspace.string()}};
         json refunded = image_failed;
         refunded["refunded_prompts"] = 2;
         const std::string settled = R"({"refunded_prompts":2)";
         const struct {
           const char* name;
           bool hostile;
           const char* charge;
           fakes::GeneratedReply settle;
           json answer;
         } calls[] = {
             {"a settlement", false, "00000000-0000-4000-8000-000000000021", answer_of(settled + "}"), refunded},
             {"a settlement answered with 256 MiB", true, "00000000-0000-4000-8000-000000000022",
              json_of_256_mib(settled + ",", false), image_failed},
             {"a settlement answered with a declared 256 MiB", true, "00000000-0000-4000-8000-000000000023",
              json_of_256_mib(settled + ",", true), image_failed},
         };
         for (const auto& call : calls) {
           SCOPED_TRACE(call.name);
           fakes::GeneratedReply no_picture = answer_of(R"({"no":"picture"})");
           no_picture.headers.emplace_back("x-quorrel-media-charge-id", call.charge);
           run.service.route("/v1/media/image", no_picture);
           const std::string settle = fmt::format("/v1/media/image/charges/{}/undelivered", call.charge);
           run.service.route(settle, call.settle);
           const auto [got, answer] = media_call(run, "/v1/media/image", request);
           EXPECT_EQ(got, 502u);
           EXPECT_EQ(answer, call.answer);
           // Reported once, answered or not.
           EXPECT_EQ(run.service.requests(settle), 1u);
           if (call.hostile) {
             EXPECT_LT(run.service.bytes_sent(settle), 64 * kMiB);
           }
           run.weigh(call.name, call.hostile);
         }
       },
       {"[media] /v1/media/image failed: upstream_payload_invalid (http 502, upstream None)"},
       0,
       {},
       /*from_the_page=*/true,
       /*signed_in=*/true},
      // A picture made as a job: the submit's and the status's answers kept
      // to 256 KiB, the picture's content to 20 MiB.
      {"image_job_exchanges",
       [=](Program& run) {
         const fs::path workspace = media_workspace(run);
         const json submit{{"prompt", "a cat"}, {"output_dir", workspace.string()}};
         auto job_of = [](int n) { return fmt::format("00000000-0000-4000-8000-0000000000{}", 30 + n); };
         auto status_of = [&](const std::string& job) {
           return json{{"job_id", job}, {"output_dir", workspace.string()}};
         };
         auto path_of = [](const std::string& job) { return "/v1/media/image/jobs/" + job; };
         // A submit whose outcome is unknown asks the service to resolve the
         // job id it drew: this service knows none under the jobs.
         run.service.route("/v1/media/image/jobs/", answer_of("{}", 404));
         const std::string first = job_of(1);
         const json running{{"job_id", first}, {"status", "running"}};
         const std::string job_head = fmt::format(R"({{"job_id":"{}","status":"running",)", first);
         auto succeeded = [](const std::string& job) {
           return answer_of(json{{"job_id", job}, {"status", "succeeded"}}.dump());
         };
         const json status_failed{{"code", "image_status_failed"},
                                  {"message", "The image status could not be checked. Please try again."},
                                  {"status", "error"}};
         const struct {
           const char* name;
           bool hostile;
           std::string job;                                                     // none: a submit
           std::vector<std::pair<std::string, fakes::GeneratedReply>> replies;  // the last one is the row's
           unsigned status;
           json answer;  // null: the saved picture
         } calls[] = {
             {"a submit", false, "", {{"/v1/media/image/jobs", answer_of(running.dump())}}, 202, running},
             {"a picture",
              false,
              job_of(2),
              {{path_of(job_of(2)), succeeded(job_of(2))},
               {path_of(job_of(2)) + "/content", answer_of(png_picture(64), 200, "image/png")}},
              200,
              nullptr},
             {"a submit answered with 256 MiB",
              true,
              "",
              {{"/v1/media/image/jobs", json_of_256_mib(job_head, false)}},
              502,
              image_failed},
             {"a submit answered with a declared 256 MiB",
              true,
              "",
              {{"/v1/media/image/jobs", json_of_256_mib(job_head, true)}},
              502,
              image_failed},
             {"a status of 256 MiB",
              true,
              job_of(3),
              {{path_of(job_of(3)), json_of_256_mib(job_head, false)}},
              502,
              status_failed},
             {"a picture of 256 MiB",
              true,
              job_of(4),
              {{path_of(job_of(4)), succeeded(job_of(4))},
               {path_of(job_of(4)) + "/content", repeated("", padding, 256 * kMiB / padding.size(), "", "image/png")}},
              413,
              image_too_large},
         };
         for (const auto& call : calls) {
           SCOPED_TRACE(call.name);
           for (const auto& [path, reply] : call.replies) run.service.route(path, reply);
           const std::string& read = call.replies.back().first;
           const std::uint64_t before = run.service.bytes_sent(read);
           const auto [got, answer] = call.job.empty()
                                          ? media_call(run, "/v1/media/image/jobs", submit)
                                          : media_call(run, "/v1/media/image/jobs/status", status_of(call.job));
           EXPECT_EQ(got, call.status);
           if (call.answer.is_null()) {
             EXPECT_EQ(answer.value("status", ""), "succeeded") << answer.dump().substr(0, 512);
             EXPECT_TRUE(fs::is_regular_file(workspace / answer.value("file", "none"))) << answer.dump().substr(0, 512);
           } else {
             EXPECT_EQ(answer, call.answer);
           }
           if (call.hostile) {
             EXPECT_LT(run.service.bytes_sent(read) - before, 20 * kMiB + 64 * kMiB);
           }
           run.weigh(call.name, call.hostile);
         }
         // The picture alone was saved.
         EXPECT_EQ(files_in(workspace).size(), 1u);
       },
       {"[media] /v1/media/image/jobs failed: upstream_body_invalid (http 502, upstream Some(200))",
        "[media] /v1/media/image/jobs/status failed: upstream_body_invalid (http 502, upstream Some(200))",
        "[media] /v1/media/image/jobs/status failed: content_too_large (http 413, upstream Some(200))"},
       0,
       {},
       /*from_the_page=*/true,
       /*signed_in=*/true},
      // The account link a sign-in sends, whose answer's body is never read:
      // a link answered in a few bytes, then a second sign-in's answered with
      // 256 MiB, passed through unkept.
      {"link_email_answer",
       [=](Program& run) {
         const std::string linked = "event=success status=linked";
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, linked));
         run.weigh("a link answered in a few bytes", false);
         fakes::GeneratedReply flood = repeated("{", padding, 256 * kMiB / padding.size(), "}", "application/json");
         flood.headers.emplace_back("x-install-link-status", "linked");
         run.service.route("/v1/logs/link-email", flood);
         ASSERT_NO_FATAL_FAILURE(sign_in(run, "someone-else"));
         EXPECT_TRUE(test_support::eventually([&] { return count_of(run.app.logs(), linked) == 2; }, 600s))
             << run.app.logs().substr(0, 4096);
         EXPECT_GE(run.service.bytes_sent("/v1/logs/link-email"), 256 * kMiB);
         run.weigh("a link answered with 256 MiB", true);
       },
       {},
       0,
       [](const fs::path&, fakes::GeneratedBodyServer& service) {
         fakes::GeneratedReply linked = answer_of("{}");
         linked.headers.emplace_back("x-install-link-status", "linked");
         service.route("/v1/logs/link-email", linked);
         return Start{};
       },
       /*from_the_page=*/true,
       /*signed_in=*/true},
      // The scoped token the relay mints for a relay key, from the signed-in
      // session: a key issued for a process of an agent configuration that
      // routes to the program, a mint answered in a few bytes, then with a
      // token reply of 256 MiB, one without end and a refusal of 256 MiB
      // after the service turned the cached token down. Each is read to 64 KiB
      // and no further, and the agent gets the relay's 502.
      {"scoped_token_mint",
       [=](Program& run) {
         const fs::path agent_config =
             run.app_home / "data" / "Vesk" / "data" / "rarur-app-server" / "agent" / "home" / "config.toml";
         fs::create_directories(agent_config.parent_path());
         const std::string base = fmt::format("http://127.0.0.1:{}", run.port);
         std::ofstream(agent_config) << "model_provider = \"quorrel\"\nchatgpt_base_url = \"" << base
                                     << "/chatgpt-unsupported\"\n[model_providers.quorrel]\nbase_url = \"" << base
                                     << "/v1\"\n";
         const json launch = page_call(run, "begin_rarur_launch", json::object());
         ASSERT_EQ(launch["value"]["ok"], true) << launch.dump();
         const json issued =
             page_call(run, "issue_relay_key", {{"launch", launch["value"]["launch"]}, {"pid", run.pid}});
         ASSERT_EQ(issued["value"]["ok"], true) << issued.dump();
         const std::string key = issued["value"]["key"];
         const json token{
             {"access_token", "minted-1"}, {"token_type", "Bearer"}, {"expires_in", 900}, {"scope", "agent:messages"}};
         const std::string completed = frame("response.completed", R"({"type":"response.completed"})");
         const std::string cannot_read =
             "Couldn't reach the Quorrel servers. Check your internet connection and try again.";
         const struct {
           const char* name;
           bool hostile;
           fakes::GeneratedReply mint;
           unsigned status;
           std::string answer;
         } calls[] = {
             {"a mint", false, answer_of(token.dump()), 200, completed},
             {"a token reply of 256 MiB", true, json_of_256_mib(R"({"access_token":"minted-2",)", true), 502,
              cannot_read},
             {"a token reply without end", true,
              repeated("{", padding, 1024 * kMiB / padding.size(), "}", "application/json"), 502, cannot_read},
             {"a refusal of 256 MiB", true, json_of_256_mib("{", false, 500), 502,
              cannot_read + " (relay_upstream_unreachable)"},
         };
         int turn = 1;
         for (const auto& call : calls) {
           SCOPED_TRACE(call.name);
           run.service.route("/v1/auth/scoped-token", call.mint);
           // The service turns the cached token down: the relay mints afresh.
           run.service.route("/v1/responses",
                             call.hostile ? answer_of("expired", 401) : repeated("", completed, 1, ""));
           const std::uint64_t before = run.service.bytes_sent("/v1/auth/scoped-token");
           const std::uint64_t asked = run.service.requests("/v1/auth/scoped-token");
           AgentAnswer got =
               ask(run.port, bhttp::verb::post, "/v1/responses", std::string(kTurn),
                   {{"authorization", "Bearer " + key}, {"x-quorrel-turn-id", fmt::format("turn-{}", turn++)}});
           EXPECT_EQ(got.status, call.status);
           EXPECT_EQ(got.head_of_body, call.answer);
           EXPECT_EQ(run.service.requests("/v1/auth/scoped-token"), asked + 1);
           // Read to its bound and no further, give or take the transport's buffers.
           EXPECT_LT(run.service.bytes_sent("/v1/auth/scoped-token") - before, 64 * kMiB);
           run.weigh(call.name, call.hostile);
         }
       },
       {"[agent-token] mint failed: Unexpected response from services/api: response body above 65536 bytes",
        "[agent-token] mint failed: Mint request failed: read body: response body above 65536 bytes"},
       0,
       {},
       /*from_the_page=*/true,
       /*signed_in=*/true},
      // A turn whose PNG the relay sent as WebP, once the service has
      // advertised it, and whose refusal the relay peeks at for the provider's
      // complaint about the image: within 64 KiB the original is resent; a
      // refusal of 256 MiB that opens with the complaint is relayed whole,
      // unkept and not resent.
      {"relay_invalid_image_peek",
       [=](Program& run) {
         fakes::GeneratedReply advertised =
             repeated("", frame("response.completed", R"({"type":"response.completed"})"), 1, "");
         advertised.headers.emplace_back("x-quorrel-relay-image-encoding", "webp-lossless");
         run.service.route("/v1/responses", advertised);
         EXPECT_EQ(ask(run.port, bhttp::verb::post, "/v1/responses", std::string(kTurn)).status, 200u);
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "[agent-messages] webp_capability state=on"));
         const json part{{"type", "input_image"}, {"image_url", "data:image/png;base64," + base64(png_picture(256))}};
         const std::string turn = json{
             {"model", "m"},
             {"input", json::array({{{"type", "message"}, {"role", "user"}, {"content", json::array({part})}}})},
             {"stream", true}}.dump();
         const std::string complaint =
             R"({"error":{"message":"The image data you provided does not represent a valid image.")";
         const struct {
           const char* name;
           bool hostile;
           fakes::GeneratedReply reply;
         } calls[] = {
             // Chunked, as the long one: the end of the body comes after the server counted its bytes.
             {"a refusal of the image", false, repeated(complaint + "}}", "", 0, "", "application/json", 400)},
             {"a refusal of 256 MiB", true, json_of_256_mib(complaint + "},", false, 400)},
         };
         for (const auto& call : calls) {
           SCOPED_TRACE(call.name);
           run.service.route("/v1/responses", call.reply);
           const std::uint64_t before = run.service.bytes_sent("/v1/responses");
           const std::uint64_t asked_before = run.service.requests("/v1/responses");
           AgentAnswer got = ask(run.port, bhttp::verb::post, "/v1/responses", turn);
           const std::uint64_t sent = run.service.bytes_sent("/v1/responses") - before;
           EXPECT_EQ(got.status, 400u);
           EXPECT_TRUE(got.complete);
           EXPECT_TRUE(got.head_of_body.starts_with(complaint)) << got.head_of_body.substr(0, 512);
           // The refusal of the image was asked again with the PNG; the long one
           // was not, and reached the agent whole.
           EXPECT_EQ(run.service.requests("/v1/responses") - asked_before, call.hostile ? 1u : 2u);
           const std::uint64_t body = call.hostile ? complaint.size() + 13 + 256 * kMiB + 2 : complaint.size() + 2;
           EXPECT_EQ(sent, call.hostile ? body : 2 * body);
           EXPECT_EQ(got.body_bytes, body);
           // The one complaint found is the short refusal's (the log is
           // written after the answer may have reached the agent).
           ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "[agent-messages] webp_refused transport=http swapped=1"));
           EXPECT_EQ(count_of(run.app.logs(), "[agent-messages] webp_refused transport=http swapped=1"), 1u);
           run.weigh(call.name, call.hostile);
         }
         // Each turn went out with its image as WebP.
         EXPECT_TRUE(test_support::eventually(
             [&] { return count_of(run.app.logs(), "[agent-messages] webp_transport_digest transport=http") >= 2; },
             600s));
         EXPECT_EQ(count_of(run.app.logs(), "[agent-messages] webp_transport_digest transport=http"), 2u);
       },
       {"[agent-messages] webp_resend transport=http status=400"}},
      // The page's gate probe of the service, answered with bodies of 256 MiB
      // by no edge of ours, which starts a network-block report: each of its
      // probes reads the head of a body and stops.
      {"network_block_probes",
       [=](Program& run) {
         run.weigh("a quiet window", false);
         const std::string page = "<html><head><title>Blocked</title></head><body>" + padding;
         for (const char* path : {"/health", "/landing", "/portal"}) {
           run.service.route(path,
                             repeated(page, padding, 256 * kMiB / padding.size(), "</body></html>", "text/html", 200));
         }
         EXPECT_EQ(page_call(run, "log_gate_connectivity_probe", {{"trigger", "a page that looks blocked"}}),
                   json({{"ok", true}, {"value", nullptr}}));
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "network block report (trigger=gate_probe)"));
         const std::string logs = run.app.logs();
         EXPECT_NE(logs.find(fmt::format("gate connectivity probe (trigger=a page that looks blocked, url={}/health): "
                                         "builtin-tls [status=200 OK in ",
                                         run.service.base_url())),
                   std::string::npos)
             << logs.substr(0, 4096);
         // Five reads of a few KiB: the two stacks at the service, its plain
         // address and the two controls, give or take the transport's buffers.
         for (const char* path : {"/health", "/landing", "/portal"}) {
           EXPECT_LT(run.service.bytes_sent(path), 64 * kMiB) << path;
         }
         run.weigh("a report over bodies of 256 MiB", true);
       },
       {"| api builtin=200 native=200 "},
       0,
       [](const fs::path&, fakes::GeneratedBodyServer& service) {
         return Start{.env = {{"QUORREL_LANDING_URL", service.base_url() + "/landing"},
                              {"QUORREL_PORTAL_URL", service.base_url() + "/portal"}}};
       },
       /*from_the_page=*/true},
  };
}

// --- Every byte a peer sends --------------------------------------------------------------
//
// For each kind of HTTP peer the program reads, two rows: the peer's answer
// whole and then trailer fields without end (the request ends with the head
// budget named), and the same answer cut into 1-byte chunks (read or relayed
// whole, at the memory a whole answer costs). A well-behaved answer sets the
// row's peak first where the program can be asked twice.

enum class Shape { trailers, tiny_pieces };

constexpr std::string_view kHeadBound = "response headers and trailers above 262144 bytes";

// `body` as a hostile peer sends it: whole, then trailer fields of 1 KiB
// without end; or one byte a chunk. Either goes out packed, at the wire's pace.
fakes::GeneratedReply shaped(Shape shape, std::string body, std::string content_type, unsigned status = 200) {
  auto text = std::make_shared<const std::string>(std::move(body));
  fakes::GeneratedReply r{.status = status, .headers = {{"content-type", std::move(content_type)}}};
  r.packed_bytes = 64 * 1024;
  if (shape == Shape::trailers) {
    constexpr std::size_t kPiece = 64 * 1024;
    r.pieces = (text->size() + kPiece - 1) / kPiece;
    r.piece = [text](std::uint64_t i) { return text->substr(i * kPiece, kPiece); };
    r.trailers = ~0ull;
    r.trailer = [](std::uint64_t i) { return fmt::format("X-Trailer-{}: {}", i, std::string(1000, 't')); };
  } else {
    r.pieces = text->size();
    r.piece = [text](std::uint64_t i) { return std::string(1, (*text)[i]); };
  }
  return r;
}

// The same answer sent whole under its length: the row's well-behaved peer.
fakes::GeneratedReply whole(const std::string& body, std::string content_type, unsigned status = 200) {
  return answer_of(body, status, std::move(content_type));
}

// A program the row runs beside `quorrel`, from before its start to the
// row's end, in a process group of its own; it must still run then.
class BackgroundPeer {
 public:
  explicit BackgroundPeer(std::vector<std::string> argv) : name_(argv.front()), program_(std::move(argv)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      program_.exec();
    }
  }
  ~BackgroundPeer() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    test_support::await_child(pid_, name_, test_support::ChildEnd::killed_by(SIGKILL));
  }
  BackgroundPeer(const BackgroundPeer&) = delete;
  BackgroundPeer& operator=(const BackgroundPeer&) = delete;

 private:
  std::string name_;
  test_support::ChildProgram program_;
  pid_t pid_ = -1;
};

// An MCP server over HTTP or SSE that the program connects to at start, of
// the python peer in `mode`, beside a well-behaved one over stdio.
Start python_mcp_server(const fs::path& home, const char* transport, const char* mode) {
  const fs::path server = fs::path(QUORREL_MCP_PEERS_DIR) / "misbehaving_server.py";
  const std::uint16_t port = test_support::free_loopback_port();
  auto peer = std::make_shared<BackgroundPeer>(
      std::vector<std::string>{"/usr/bin/python3", server.string(), transport, mode, std::to_string(port)});
  EXPECT_TRUE(test_support::eventually([&] { return test_support::loopback_port_listening(port); }, 60s));
  const std::string path = std::string_view(transport) == "sse" ? "/sse" : "/mcp";
  write_mcp_config(home, {{"good", stdio_server({"/usr/bin/python3", server.string(), "stdio", "good"})},
                          {"hostile",
                           {{"type", transport},
                            {"url", fmt::format("http://127.0.0.1:{}{}", port, path)},
                            {"command", ""},
                            {"args", json::array()},
                            {"headers", json::object()}}}});
  return Start{.env = {{"QUORREL_MCP_RUNTIME_DIR", (home / "no-runtime").string()}}, .peer = peer};
}

// The release storage's plugin catalog over TLS (as the program asks for it),
// signed with the row's publisher key: a catalog of 600 KiB (its entries'
// descriptions long), whole or in the row's hostile form.
class CatalogHost {
 public:
  explicit CatalogHost(const fs::path& home)
      : ca_(fakes::make_test_ca({{"CN", V_ASN1_UTF8STRING, "Quorrel Test Release CA"}})),
        host_(fakes::issue_identity(ca_)) {
    std::ofstream(home / "ca.pem") << ca_.cert_pem;
    json plugins = json::array();
    for (int i = 0; i < 6; ++i) {
      plugins.push_back({{"id", fmt::format("p{}", i)},
                         {"name", "P"},
                         {"version", "1"},
                         {"description", std::string(100 * 1024, 'd')},
                         {"publisher", "P"},
                         {"official", false},
                         {"sizeBytes", 10},
                         {"bundleUrl", fmt::format("https://localhost/bundles/p{}.zip", i)},
                         {"bundleSha256", std::string(64, '0')},
                         {"requirements", json::array()}});
    }
    catalog_ = json{{"schemaVersion", 1}, {"plugins", plugins}}.dump();
  }
  std::map<std::string, std::string> env(const fs::path& home) const {
    const std::string base = host_.base_url();
    return {{"QUORREL_RELEASE_STORAGE_URL", "https://localhost"},
            {"QUORREL_HTTP_CA_FILE", (home / "ca.pem").string()},
            {"QUORREL_HTTP_CONNECT_TO", "localhost:443:127.0.0.1:" + base.substr(base.rfind(':') + 1)},
            {"QUORREL_PLUGIN_PUBLISHER_KEY", signer_.pubkey_hex()}};
  }
  void serve(Shape shape, bool hostile) {
    host_.route("/version/plugins/catalog.json",
                hostile ? shaped(shape, catalog_, "application/json") : whole(catalog_, "application/json"));
    host_.route("/version/plugins/catalog.json.sig", whole(signer_.sign_hex(catalog_), "text/plain"));
  }

 private:
  fakes::TestCa ca_;
  fakes::GeneratedBodyServer host_;
  test_support::PluginSigner signer_;
  std::string catalog_;
};

// The rows of one kind of peer: "<kind>_trailers" and "<kind>_tiny_pieces".
struct PeerKind {
  const char* kind;
  std::function<void(Program&, Shape)> drive;
  std::function<std::vector<std::string>(Shape)> warnings;
  std::function<Start(const fs::path& home, fakes::GeneratedBodyServer& service, Shape)> before_start = {};
  bool from_the_page = false;
};

std::vector<Reader> rows_of(const PeerKind& k) {
  std::vector<Reader> out;
  for (Shape shape : {Shape::trailers, Shape::tiny_pieces}) {
    static std::vector<std::string> names;  // the rows' names live as long as the table
    names.push_back(std::string(k.kind) + (shape == Shape::trailers ? "_trailers" : "_tiny_pieces"));
    Reader row{names.back().c_str(), [drive = k.drive, shape](Program& run) { drive(run, shape); }, k.warnings(shape)};
    if (k.before_start) {
      row.before_start = [before = k.before_start, shape](const fs::path& home, fakes::GeneratedBodyServer& service) {
        return before(home, service, shape);
      };
    }
    row.from_the_page = k.from_the_page;
    out.push_back(std::move(row));
  }
  return out;
}

// A stream of Responses events of about `bytes`, ended by its completed frame.
std::string responses_stream(std::size_t bytes) {
  const std::string delta = frame("response.output_text.delta",
                                  R"({"type":"response.output_text.delta","delta":")" + std::string(1000, 'd') + "\"}");
  std::string out;
  while (out.size() < bytes) out += delta;
  return out + frame("response.completed", R"({"type":"response.completed"})");
}

// A token answer of the account backend for `sub`, padded to `bytes`.
std::string token_answer(const std::string& sub, std::size_t bytes) {
  json tokens{{"access_token", session_jwt(sub)}, {"refresh_token", "refresh-of-" + sub}, {"expires_in", 3600}};
  tokens["padding"] = std::string(bytes, 'p');
  return tokens.dump();
}

// A fake browser: the address it is asked to open is noted; a plugin
// provider's authorization page is skipped and its redirect followed at once,
// with a code and the page's state.
fs::path fake_browser(const fs::path& home) {
  const fs::path bin = home / "opener";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open")
      << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / "opened-urls").string() << "'\n"
      << "case \"$1\" in *redirect_uri=*)\n"
      << "  redirect=$(printf '%s' \"$1\" | sed -e 's/.*redirect_uri=\\([^&]*\\).*/\\1/' -e 's/%3A/:/g' -e "
         "'s/%2F/\\//g')\n"
      << "  state=$(printf '%s' \"$1\" | sed -e 's/.*[?&]state=\\([^&]*\\).*/\\1/')\n"
      << "  (/usr/bin/curl -s -o /dev/null \"$redirect?code=a-code&state=$state\") &\n"
      << "esac\n";
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  return bin;
}

std::vector<Reader> hostile_form_readers() {
  std::vector<PeerKind> kinds = {
      // The model service's stream to the relay, 8 MiB of events.
      {"relay_stream",
       [](Program& run, Shape shape) {
         const std::string stream = responses_stream(8 * kMiB);
         run.service.route("/v1/responses", whole(stream, "text/event-stream"));
         AgentAnswer good = ask(run.port, bhttp::verb::post, "/v1/responses", std::string(kTurn));
         EXPECT_EQ(good.body_bytes, stream.size());
         run.weigh("a stream sent whole", false);
         run.service.route("/v1/responses", shaped(shape, stream, "text/event-stream"));
         AgentAnswer got = ask(run.port, bhttp::verb::post, "/v1/responses", std::string(kTurn));
         EXPECT_EQ(got.status, 200u);
         // Every byte of the stream reaches the agent; trailers past the bound break its end.
         EXPECT_EQ(got.body_bytes, stream.size());
         EXPECT_EQ(got.complete, shape == Shape::tiny_pieces);
         run.weigh(shape == Shape::trailers ? "a stream whose trailers never end" : "a stream of 1-byte chunks", true);
       },
       [](Shape shape) -> std::vector<std::string> {
         if (shape == Shape::trailers)
           return {"[agent-messages] upstream stream failed after", std::string(kHeadBound)};
         return {"[agent-messages] upstream stream ended after"};
       }},
      // The models list, 2 MiB, within its 8 MiB ceiling.
      {"models_list",
       [](Program& run, Shape shape) {
         std::string list = R"({"models":[)";
         while (list.size() < 2 * kMiB) list += R"({"slug":"gpt-model","display_name":"A model"},)";
         list += R"({"slug":"last"}]})";
         run.service.route("/v1/models", whole(list, "application/json"));
         AgentAnswer good = ask(run.port, bhttp::verb::get, "/v1/models");
         EXPECT_EQ(good.body_bytes, list.size());
         run.weigh("a models list sent whole", false);
         run.service.route("/v1/models", shaped(shape, list, "application/json"));
         AgentAnswer got = ask(run.port, bhttp::verb::get, "/v1/models");
         if (shape == Shape::trailers) {
           EXPECT_EQ(got.status, 502u);
           EXPECT_EQ(got.head_of_body, "AI server model metadata response failed before completion.");
         } else {
           EXPECT_EQ(got.status, 200u);
           EXPECT_EQ(got.body_bytes, list.size());
           EXPECT_TRUE(got.head_of_body == list.substr(0, got.head_of_body.size()));
         }
         run.weigh("a models list in its hostile form", true);
       },
       [](Shape shape) -> std::vector<std::string> {
         if (shape == Shape::trailers) return {"upstream models body read failed: " + std::string(kHeadBound)};
         return {};
       }},
      // A download host: a file of 4 MiB.
      {"download_host",
       [](Program& run, Shape shape) {
         std::string file(4 * kMiB, '\0');
         for (std::size_t i = 0; i < file.size(); ++i) file[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
         const fs::path sets = run.app_home / "data" / "Vesk" / "data" / "sets";
         auto download = [&](const std::string& path, const char* task) {
           return page_call(
               run, "download_files",
               {{"items",
                 json::array(
                     {{{"url", run.service.base_url() + path}, {"save_path", "sets" + path}, {"size", file.size()}}})},
                {"taskId", task},
                {"headers", json::object()}});
         };
         run.service.route("/good.bin", whole(file, "application/octet-stream"));
         EXPECT_EQ(download("/good.bin", "good"), json({{"ok", true}, {"value", nullptr}}));
         run.weigh("a file sent whole", false);
         run.service.route("/hostile.bin", shaped(shape, file, "application/octet-stream"));
         const json answer = download("/hostile.bin", "hostile");
         if (shape == Shape::trailers) {
           EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
           EXPECT_NE(answer.dump().find(kHeadBound), std::string::npos) << answer.dump();
           EXPECT_FALSE(fs::exists(sets / "hostile.bin"));
         } else {
           EXPECT_EQ(answer, json({{"ok", true}, {"value", nullptr}}));
           EXPECT_TRUE(test_support::file_text(sets / "hostile.bin") == file);
         }
         for (const std::string& name : files_in(sets)) {
           EXPECT_FALSE(name.ends_with(".tmp")) << name;
         }
         run.weigh("a file in its hostile form", true);
       },
       [](Shape) -> std::vector<std::string> { return {}; },
       [](const fs::path&, fakes::GeneratedBodyServer&, Shape) { return Start{}; },
       /*from_the_page=*/true},
      // An MCP server over streamable HTTP, run at start.
      {"mcp_http",
       [](Program& run, Shape) {
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "MCP server initialization complete"));
         run.weigh("the servers at start", false);
       },
       [](Shape shape) -> std::vector<std::string> {
         if (shape == Shape::trailers) {
           return {"MCP server hostile failed to initialize: Failed to connect to server: " + std::string(kHeadBound),
                   "MCP server initialization complete: 1 successful, 1 failed"};
         }
         return {"MCP server initialization complete: 2 successful, 0 failed"};
       },
       [](const fs::path& home, fakes::GeneratedBodyServer&, Shape shape) {
         return python_mcp_server(home, "http", shape == Shape::trailers ? "endless_trailers" : "tiny_chunks");
       }},
      // An MCP server over SSE, run at start.
      {"mcp_sse",
       [](Program& run, Shape) {
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "MCP server initialization complete"));
         run.weigh("the servers at start", false);
       },
       [](Shape shape) -> std::vector<std::string> {
         if (shape == Shape::trailers) {
           return {std::string(kHeadBound), "MCP server initialization complete: 1 successful, 1 failed"};
         }
         return {"MCP server initialization complete: 2 successful, 0 failed"};
       },
       [](const fs::path& home, fakes::GeneratedBodyServer&, Shape shape) {
         return python_mcp_server(home, "sse", shape == Shape::trailers ? "endless_trailers" : "tiny_chunks");
       }},
      // The account backend's answer to the page's password sign-in, 600 KiB.
      {"account_backend",
       [](Program& run, Shape shape) {
         const json credentials{{"email", "someone@example.com"}, {"password", "a-password"}};
         const std::string tokens = token_answer("someone", 600 * 1024);
         run.service.route("/auth/v1/token", whole(tokens, "application/json"));
         EXPECT_EQ(page_call(run, "signin_with_password", credentials),
                   json({{"ok", true}, {"value", {{"ok", true}, {"error", nullptr}}}}));
         run.weigh("a sign-in answered whole", false);
         run.service.route("/auth/v1/token", shaped(shape, tokens, "application/json"));
         const json answer = page_call(run, "signin_with_password", credentials);
         if (shape == Shape::trailers) {
           EXPECT_EQ(answer.value("/value/ok"_json_pointer, true), false) << answer.dump().substr(0, 512);
           EXPECT_NE(answer.dump().find(kHeadBound), std::string::npos) << answer.dump().substr(0, 512);
         } else {
           EXPECT_EQ(answer, json({{"ok", true}, {"value", {{"ok", true}, {"error", nullptr}}}}));
         }
         run.weigh("a sign-in answered in its hostile form", true);
       },
       [](Shape) -> std::vector<std::string> { return {}; },
       [](const fs::path&, fakes::GeneratedBodyServer& service, Shape) {
         return Start{.env = {{"QUORREL_SUPABASE_URL", service.base_url()}, {"QUORREL_SUPABASE_ANON_KEY", "anon-key"}}};
       },
       /*from_the_page=*/true},
      // A plugin's OAuth provider: its token answer to the sign-in, 300 KiB.
      {"plugin_oauth_provider",
       [](Program& run, Shape shape) {
         test_support::MachineLock callback_ports("oauth-callback-ports");
         const std::string tokens = json{{"access_token", "at-1"},
                                         {"refresh_token", "rt-1"},
                                         {"expires_in", 900},
                                         {"padding", std::string(300 * 1024, 'p')}}
                                        .dump();
         run.service.route("/oauth/v1/userinfo",
                           whole(R"({"sub":"9001","preferred_username":"builder"})", "application/json"));
         EXPECT_EQ(page_call(run, "install_plugin_from_path", {{"source", (run.app_home / "conn").string()}}),
                   json({{"ok", true}, {"value", "conn"}}));
         run.service.route("/oauth/v1/token", whole(tokens, "application/json"));
         const json good = page_call(run, "start_plugin_connection", {{"id", "conn"}});
         EXPECT_EQ(good.value("/value/connected"_json_pointer, false), true) << good.dump();
         EXPECT_EQ(page_call(run, "disconnect_plugin_connection", {{"id", "conn"}}).value("ok", false), true);
         run.weigh("a plugin sign-in answered whole", false);
         run.service.route("/oauth/v1/token", shaped(shape, tokens, "application/json"));
         const json answer = page_call(run, "start_plugin_connection", {{"id", "conn"}});
         if (shape == Shape::trailers) {
           EXPECT_EQ(answer.value("ok", true), false) << answer.dump();
           EXPECT_NE(answer.dump().find("connection_temporarily_unavailable"), std::string::npos) << answer.dump();
         } else {
           EXPECT_EQ(answer.value("/value/connected"_json_pointer, false), true) << answer.dump();
         }
         run.weigh("a plugin sign-in answered in its hostile form", true);
       },
       [](Shape shape) -> std::vector<std::string> {
         if (shape == Shape::trailers) return {std::string(kHeadBound)};
         return {};
       },
       [](const fs::path& home, fakes::GeneratedBodyServer& service, Shape) {
         auto signer = std::make_shared<test_support::PluginSigner>();
         signer->write_plugin(
             home / "conn",
             json{{"id", "conn"},
                  {"name", "Conn"},
                  {"version", "1"},
                  {"handler", "handler.py"},
                  {"connection", {{"name", "ROBLOX_TOKEN"}, {"label", "Roblox"}, {"provider", "roblox"}}}}
                 .dump());
         const fs::path app_data = home / "data" / "com.quorrel.app";
         fs::create_directories(app_data);
         fs::permissions(app_data, fs::perms(0700));
         return Start{.env = {{"QUORREL_PLUGIN_PUBLISHER_KEY", signer->pubkey_hex()},
                              {"QUORREL_ROBLOX_OAUTH_URL", service.base_url()},
                              {"QUORREL_ROBLOX_OAUTH_CLIENT_ID", "1234567890123456789"},
                              {"PATH", fake_browser(home).string() + ":/usr/bin:/bin"},
                              {"NO_PROXY", "localhost,127.0.0.1"}},
                      .peer = signer};
       },
       /*from_the_page=*/true},
      // The release host: the update manifest, padded to 900 KiB, then an archive of 4 MiB.
      {"release_host",
       [](Program& run, Shape shape) {
         const std::string slot_key = fmt::format("{}-{}", platform::facts::os_name(), platform::facts::arch_name());
         const json slot{
             {"version", "999.0.0"}, {"url", run.service.base_url() + "/download/update.tar.gz"}, {"signature", "x"}};
         const std::string manifest =
             json{{"version", "999.0.0"}, {"notes", std::string(900 * 1024, 'n')}, {"platforms", {{slot_key, slot}}}}
                 .dump();
         const json check_args{{"nonceSeed", "seed"}, {"currentVersion", "0.0.1"}};
         run.service.route("/version", whole(manifest, "application/json"));
         EXPECT_EQ(page_call(run, "check_for_app_updates", check_args).value("/value/version"_json_pointer, ""),
                   "999.0.0");
         run.weigh("a manifest sent whole", false);
         run.service.route("/version", shaped(shape, manifest, "application/json"));
         const json checked = page_call(run, "check_for_app_updates", check_args);
         if (shape == Shape::trailers) {
           EXPECT_EQ(checked,
                     json({{"ok", false}, {"value", "Failed to parse update response: " + std::string(kHeadBound)}}));
         } else {
           EXPECT_EQ(checked.value("/value/version"_json_pointer, ""), "999.0.0") << checked.dump().substr(0, 512);
         }
         run.weigh("a manifest in its hostile form", true);
         // The archive: its bytes come whole or in 1-byte chunks; the
         // signature that is no signature then refuses it.
         run.service.route("/version", whole(manifest, "application/json"));
         run.service.route("/download/update.tar.gz", shaped(shape, std::string(4 * kMiB, 'z'), "application/gzip"));
         const json updater = page_call(run, "plugin:updater|check", json::object());
         ASSERT_TRUE(updater.value("/value/rid"_json_pointer, json()).is_number()) << updater.dump().substr(0, 512);
         const json answer = page_call(run, "download_and_install_app_update",
                                       {{"rid", updater["value"]["rid"]}, {"onEvent", "$CHANNEL"}});
         EXPECT_EQ(answer.value("ok", true), false) << answer.dump().substr(0, 512);
         run.weigh("an archive in its hostile form", true);
       },
       [](Shape shape) -> std::vector<std::string> {
         if (shape == Shape::trailers) return {std::string(kHeadBound)};
         return {};
       },
       [](const fs::path& home, fakes::GeneratedBodyServer& service, Shape) {
         fs::create_directories(home / "release-keys");
         const fakes::MinisignSigner signer(home / "release-keys");
         return Start{.env = {{"QUORREL_RELEASE_STORAGE_URL", service.base_url()},
                              {"QUORREL_UPDATER_SIGNING_KEY", "test-signing-key"},
                              {"QUORREL_UPDATER_PUBKEY", signer.pubkey()},
                              {"QUORREL_UPDATE_MAX_BYTES", std::to_string(64 * kMiB)}}};
       },
       /*from_the_page=*/true},
      // The plugin catalog, over TLS, padded to 600 KiB.
      {"plugin_catalog",
       [](Program& run, Shape shape) {
         auto& catalog = *std::static_pointer_cast<CatalogHost>(run.peer);
         catalog.serve(Shape::tiny_pieces, /*hostile=*/false);
         const json good = page_call(run, "fetch_plugin_catalog", json::object());
         EXPECT_EQ(good.value("ok", false), true) << good.dump().substr(0, 512);
         run.weigh("a catalog sent whole", false);
         catalog.serve(shape, /*hostile=*/true);
         const json answer = page_call(run, "fetch_plugin_catalog", json::object());
         if (shape == Shape::trailers) {
           EXPECT_EQ(answer, json({{"ok", false}, {"value", "The plugin catalog response is too large."}}))
               << answer.dump().substr(0, 512);
         } else {
           EXPECT_EQ(answer, good);
         }
         run.weigh("a catalog in its hostile form", true);
       },
       [](Shape shape) -> std::vector<std::string> {
         if (shape == Shape::trailers) return {std::string(kHeadBound)};
         return {};
       },
       [](const fs::path& home, fakes::GeneratedBodyServer&, Shape) {
         auto host = std::make_shared<CatalogHost>(home);
         return Start{.env = host->env(home), .peer = host};
       },
       /*from_the_page=*/true},
      // The product's log intake and event intake, and the crash service, at start.
      {"crash_and_log_services",
       [](Program& run, Shape shape) {
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "[logging] desktop-bootstrap"));
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "[device-events] app_start"));
         EXPECT_TRUE(test_support::eventually([&] { return run.service.requests("/api/42/envelope/") > 0; }, 600s));
         run.weigh(shape == Shape::trailers ? "a start whose uploads' answers never end"
                                            : "a start answered in 1-byte chunks",
                   false);
       },
       [](Shape shape) -> std::vector<std::string> {
         if (shape == Shape::trailers) {
           return {"[logging] desktop-bootstrap upload failed: " + std::string(kHeadBound),
                   "[device-events] app_start failed: " + std::string(kHeadBound)};
         }
         return {"[logging] desktop-bootstrap logs uploaded (200", "[device-events] app_start recorded (200 OK)"};
       },
       [](const fs::path&, fakes::GeneratedBodyServer& service, Shape shape) {
         const std::string answer = json{{"received", true}, {"padding", std::string(2 * kMiB, 'p')}}.dump();
         for (const char* path : {"/v1/logs/installation", "/v1/device-events", "/api/42/envelope/"}) {
           service.route(path, shaped(shape, answer, "application/json"));
         }
         const std::string dsn = "http://0123456789abcdef0123456789abcdef@" + service.base_url().substr(7) + "/42";
         return Start{.env = {{"QUORREL_SENTRY_DSN", dsn}}};
       }},
  };
  std::vector<Reader> rows;
  for (const PeerKind& k : kinds) {
    for (Reader& row : rows_of(k)) rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<Reader> readers() {
  const std::string padding(64 * 1024, 'p');
  const std::uint64_t big_units = 256 * kMiB / padding.size();
  std::vector<Reader> rows = {
      {"relay_stream",
       [=](Program& run) {
         const std::string delta =
             frame("response.output_text.delta",
                   R"({"type":"response.output_text.delta","delta":")" + std::string(1000, 'd') + "\"}");
         const std::string completed = frame("response.completed", R"({"type":"response.completed"})");
         // Far past the 64 names counted either way; a thread sanitizer's
         // build relays a frame tens of times slower, and there a tenth of
         // them passes the bound as far without running past the program's
         // time limit.
         const std::uint64_t names = test_support::kThreadSanitizerBuild ? 100'000 : 1'000'000;
         relay(
             run,
             {
                 {"a long relay stream", false, bhttp::verb::post, "/v1/responses",
                  repeated("", delta, 64 * 1024, completed), 200, ""},
                 {"a response.completed frame of 32 MiB", false, bhttp::verb::post, "/v1/responses",
                  repeated("event: response.completed\n"
                           R"(data: {"type":"response.completed","response":{"output":")",
                           padding, 512, "\"}}\n\n"),
                  200, ""},
                 {"an event that never ends", true, bhttp::verb::post, "/v1/responses",
                  repeated("event: response.output_text.delta\n"
                           R"(data: {"type":"response.output_text.delta","delta":")",
                           padding, big_units, ""),
                  200, ""},
                 {"a JSON answer of 256 MiB", true, bhttp::verb::post, "/v1/responses",
                  repeated(R"({"type":"response.completed","output":")", padding, big_units, "\"}", "application/json"),
                  200, ""},
                 {"a new name in every frame", true, bhttp::verb::post, "/v1/responses",
                  fakes::GeneratedReply{.headers = {{"content-type", "text/event-stream"}},
                                        .pieces = names + 1,
                                        .piece =
                                            [=](std::uint64_t i) {
                                              return i == names ? completed
                                                                : frame(fmt::format("e{}", i),
                                                                        fmt::format(R"({{"type":"t{}"}})", i));
                                            }},
                  200, ""},
             });
         // A terminal frame of any size still counts: only the unended stream lacks one.
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "ended before response.completed"));
         EXPECT_EQ(count_of(run.app.logs(), "ended before response.completed"), 1u);
       },
       {"upstream SSE ended before response.completed"}},
      {"models_list",
       [=](Program& run) {
         auto declared = repeated(R"({"models":[)", padding, big_units, "]}", "application/json");
         declared.content_length = 256 * kMiB;
         relay(run, {
                        {"a real models list", false, bhttp::verb::get, "/v1/models",
                         repeated(R"({"models":[)",
                                  R"({"slug":"gpt-model","display_name":"A model","context_window":400000},)", 10'000,
                                  R"({"slug":"last"}]})", "application/json"),
                         200, ""},
                        {"a models list past its ceiling", true, bhttp::verb::get, "/v1/models",
                         repeated(R"({"models":[)", padding, big_units, "]}", "application/json"), 502,
                         "AI server model metadata response failed before completion."},
                        {"a models list that declares 256 MiB", true, bhttp::verb::get, "/v1/models", declared, 502,
                         "AI server model metadata response failed before completion."},
                    });
       },
       {"upstream models body read failed: response body above 8388608 bytes"}},
      {"relay_error_body",
       [=](Program& run) {
         relay(run,
               {
                   {"a short refusal", false, bhttp::verb::post, "/v1/responses",
                    repeated(R"({"error":{"message":")", "no", 1, "\"}}", "application/json", 400), 400, ""},
                   // Past the eager buffer the rest is relayed as it comes, not kept.
                   {"a refusal of 256 MiB", true, bhttp::verb::post, "/v1/responses",
                    repeated(R"({"error":{"message":")", padding, big_units, "\"}}", "application/json", 400), 400, ""},
               });
       },
       {"upstream interruption body exceeded eager buffer: relaying stream after 65536 buffered bytes"}},
      {"relay_request_body",
       [=](Program& run) {
         weigh_a_good_turn(run);
         // Declared past the ceiling, and sent without a length: either is refused with 413.
         for (bool declared : {true, false}) {
           SCOPED_TRACE(declared ? "declared" : "chunked");
           const std::string head = fmt::format(
               "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer pt-token-1\r\n"
               "Content-Type: application/json\r\nConnection: close\r\n{}\r\n",
               run.port, declared ? fmt::format("Content-Length: {}\r\n", kRelayRequestCeiling + kMiB) : "");
           RawReply reply;
           if (declared) {
             reply = send_large(run.port, head, kRelayRequestCeiling + kMiB);
           } else {
             // Chunks of 1 MiB, one past the ceiling.
             const std::string chunk = fmt::format("{:x}\r\n{}\r\n", kMiB, std::string(kMiB, 'c'));
             std::string whole = head;
             whole.replace(whole.size() - 2, 2, "Transfer-Encoding: chunked\r\n\r\n");
             int fd = connect_to(run.port);
             ASSERT_GE(fd, 0);
             std::thread writer([fd, whole, chunk] {
               if (::send(fd, whole.data(), whole.size(), MSG_NOSIGNAL) < 0) return;
               for (std::uint64_t i = 0; i <= kRelayRequestCeiling / kMiB; ++i) {
                 if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) return;
               }
               ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
             });
             reply = read_to_close(fd);
             ::shutdown(fd, SHUT_RDWR);
             writer.join();
             ::close(fd);
           }
           EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 413")) << reply.text.substr(0, 512);
           EXPECT_TRUE(reply.text.ends_with("request body too large")) << reply.text.substr(0, 512);
           run.weigh("a request body past the relay's ceiling", true);
         }
       },
       {"[agent-messages] rejecting oversized responses body"},
       kRelayRequestCeiling},
      {"loopback_framing",
       [](Program& run) {
         run.weigh("a quiet program", false);
         // A coding the server does not end with chunked leaves the body's end
         // unknown: refused and closed, so the body is never read as a request.
         for (const char* coding : {"gzip", "chunked, gzip", "identity"}) {
           SCOPED_TRACE(coding);
           int fd = connect_to(run.port);
           ASSERT_GE(fd, 0);
           const std::string request = fmt::format(
               "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\nTransfer-Encoding: {1}\r\n\r\n"
               "GET /health HTTP/1.1\r\nHost: 127.0.0.1:{0}\r\n\r\n",
               run.port, coding);
           ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
           RawReply reply = read_to_close(fd);
           ::close(fd);
           EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 400")) << reply.text;
           EXPECT_EQ(count_of(reply.text, "HTTP/1.1 "), 1u) << reply.text;
           EXPECT_TRUE(reply.closed);
           run.weigh("a body framed as a next request", true);
         }
       },
       {}},
      mcp_row("mcp_stdio_tree_ids", "tree_ids_checked", {"MCP server initialization complete: 2 successful, 0 failed"}),
      mcp_row("mcp_stdio_unended_line", "unended",
              {"MCP server hostile failed to initialize: Failed to start MCP server hostile: Transport closed: the MCP "
               "server sent a line of more than 67108864 bytes without its end",
               "MCP server initialization complete: 1 successful, 1 failed"}),
      mcp_row("mcp_stdio_unread_answers", "flood",
              {"MCP server hostile failed to initialize: Failed to start MCP server hostile: Transport closed: the MCP "
               "server sent more than",
               "MCP server initialization complete: 1 successful, 1 failed"}),
      mcp_row("mcp_stderr_unended_line", "stderr_unended",
              {"[mcp-stderr:hostile] " + std::string(4096, 'u') + " [line cut]\n",
               "MCP server initialization complete: 2 successful, 0 failed"}),
      mcp_row("mcp_sse_unended_event", "/sse",
              {"MCP server hostile failed to initialize: Failed to start SSE transport: response body above 67108864 "
               "bytes",
               "MCP server initialization complete: 1 successful, 1 failed"}),
      mcp_row("mcp_http_unended_event", "/mcp",
              {"MCP server hostile failed to initialize: Failed to connect to server: Transport closed: response body "
               "above 67108864 bytes",
               "MCP server initialization complete: 1 successful, 1 failed"}),
      // A server whose initialize answer holds 60 MB of instructions, over
      // stdio and over streamable HTTP: taken, at a stated multiple of its size.
      {"mcp_stdio_large_initialize",
       [](Program& run) {
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "MCP server initialization complete"));
         run.weigh("the servers at start", false);
       },
       {"MCP server initialization complete: 2 successful, 0 failed"},
       kLargeMessage,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         const fs::path server = fs::path(QUORREL_MCP_PEERS_DIR) / "misbehaving_server.py";
         write_mcp_config(
             home, {{"good", stdio_server({"/usr/bin/python3", server.string(), "stdio", "good"})},
                    {"hostile", stdio_server({"/usr/bin/python3", server.string(), "stdio", "large_initialize"})}});
         return Start{.env = {{"QUORREL_MCP_RUNTIME_DIR", (home / "no-runtime").string()}}};
       }},
      {"mcp_http_large_initialize",
       [](Program& run) {
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "MCP server initialization complete"));
         run.weigh("the servers at start", false);
       },
       {"MCP server initialization complete: 2 successful, 0 failed"},
       kLargeMessage,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         return python_mcp_server(home, "http", "large_initialize");
       }},
      // A streamable HTTP server that, once initialized, answers with an event
      // whose one line never ends: the health check that read it fails naming
      // the bound the line broke.
      {"mcp_http_unended_line",
       [](Program& run) {
         ASSERT_NO_FATAL_FAILURE(wait_for_log(
             run,
             "MCP server hostile health check failed: Transport closed: an event-stream line above 16777216 bytes"));
         EXPECT_EQ(run.app.logs().find("MCP server hostile health check timed out"), std::string::npos);
         run.weigh("the servers at start", false);
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         return python_mcp_server(home, "http", "unended_event");
       }},
      // The loopback server's own requests: a relay request body sent in
      // 1-byte chunks is read whole and relayed; one whose trailers never end
      // is answered 431 with the bound named, and its connection closed.
      {"loopback_request_trailers",
       [](Program& run) {
         weigh_a_good_turn(run);
         const std::string head = fmt::format(
             "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer pt-token-1\r\n"
             "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
             run.port);
         json turn = json::parse(kTurn);
         // Twice the framing bound, as a body is no framing; small enough
         // that even a sanitizer build parses its chunks well within the
         // request's 60 s.
         turn["metadata"] = {{"padding", std::string(256 * 1024, 'p')}};
         const std::string body = turn.dump();
         std::string tiny = head;
         for (char c : body) tiny += std::string("1\r\n") + c + "\r\n";
         tiny += "0\r\n\r\n";
         int fd = connect_to(run.port);
         ASSERT_GE(fd, 0);
         std::thread writer([fd, &tiny] { (void)::send(fd, tiny.data(), tiny.size(), MSG_NOSIGNAL); });
         RawReply relayed = read_to_close(fd);
         writer.join();
         ::close(fd);
         EXPECT_TRUE(relayed.text.starts_with("HTTP/1.1 200")) << relayed.text.substr(0, 512);
         run.weigh("a request body in 1-byte chunks", true);

         fd = connect_to(run.port);
         ASSERT_GE(fd, 0);
         std::thread trailers([fd, head] {
           std::string start = head + "2\r\n{}\r\n0\r\n";
           if (::send(fd, start.data(), start.size(), MSG_NOSIGNAL) < 0) return;
           const std::string line = "X-Trailer: " + std::string(1000, 't') + "\r\n";
           for (std::uint64_t sent = 0; sent < 1024 * kMiB; sent += line.size()) {
             if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) <= 0) return;
           }
         });
         RawReply refused = read_to_close(fd);
         ::shutdown(fd, SHUT_RDWR);
         trailers.join();
         ::close(fd);
         EXPECT_TRUE(refused.text.starts_with("HTTP/1.1 431")) << refused.text.substr(0, 512);
         EXPECT_TRUE(refused.text.ends_with("request chunk framing or trailers above 131072 bytes"))
             << refused.text.substr(0, 512);
         run.weigh("a request whose trailers never end", true);
       },
       {}},
      // The relay's WebSocket leg, which relays a message up to its ceiling
      // of 128 MiB whole: a turn answered with a message of 64 MiB, then a
      // service that sends one past the ceiling and an agent whose frame
      // declares as much. This row's model service also answers the suite's
      // closing models call.
      {"relay_websocket",
       [](Program& run) {
         auto& service = *std::static_pointer_cast<fakes::FakeModelService>(run.peer);
         const std::string create = R"({"type":"response.create","model":"m","input":[]})";
         {
           AgentSocket agent(run.port);
           ASSERT_FALSE(agent.error) << agent.error.message();
           agent.ws.text(true);
           agent.ws.write(asio::buffer(create));
           EXPECT_EQ(agent.read_size(), std::optional<std::uint64_t>(kWsGoodMessage)) << agent.error.message();
           run.weigh("a message of 64 MiB", false);
         }
         {
           AgentSocket agent(run.port);
           ASSERT_FALSE(agent.error) << agent.error.message();
           agent.ws.text(true);
           agent.ws.write(asio::buffer(create));
           EXPECT_EQ(agent.read_size(), std::nullopt);
           run.weigh("a service's message past the ceiling", true);
         }
         {
           AgentSocket agent(run.port);
           ASSERT_FALSE(agent.error) << agent.error.message();
           // A masked binary frame's head with a 64-bit length, and a few bytes of it.
           const std::uint64_t length = kRelayRequestCeiling + 1;
           std::string head{static_cast<char>(0x82), static_cast<char>(0x80 | 127)};
           for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((length >> shift) & 0xFF));
           head += std::string(4, '\0') + std::string(1000, 'x');
           asio::write(agent.ws.next_layer(), asio::buffer(head));
           EXPECT_EQ(agent.read_size(), std::nullopt);
           run.weigh("an agent's frame past the ceiling", true);
         }
         // The service got the two turns' requests and a close for each leg,
         // and none of the agent's frame past the ceiling.
         ASSERT_TRUE(service.wait_for_ws_received(5, 60s));
         std::map<std::string, std::size_t> opcodes;
         for (const auto& got : service.ws_received()) ++opcodes[got.opcode];
         EXPECT_EQ(opcodes, (std::map<std::string, std::size_t>{{"close", 3}, {"text", 2}}));
       },
       {"[agent-messages-ws] api websocket recv error: Space limit exceeded: Message too long: 134217729 > 134217728",
        "[agent-messages-ws] rarur websocket recv error: Space limit exceeded: Message frame too long: 134217729 > "
        "134217728"},
       kRelayRequestCeiling,
       [](const fs::path&, fakes::GeneratedBodyServer&) {
         auto service = std::make_shared<fakes::FakeModelService>();
         using Out = fakes::WsOut;
         fakes::WsReply good, past;
         good.answers = {{{Out::Kind::text, std::string(kWsGoodMessage, 'g')}}};
         past.answers = {{{Out::Kind::text, std::string(kRelayRequestCeiling + 1, 'p')}}};
         service->script_ws("/v1/responses", {good, past, fakes::WsReply{}});
         service->script("/v1/models", {fakes::ModelReply{.status = 200,
                                                          .headers = {{"content-type", "application/json"}},
                                                          .body = R"({"models":[]})"}});
         return Start{.env = {{"QUORREL_API_BASE_URL", service->base_url() + "/"}}, .peer = service};
       }},
      // The program's own MCP endpoint for outside agent apps reads at most
      // 4 MiB of a request, as the Blender one does: a body of 5 MB is
      // refused with 413 and the JSON-RPC error, and the next request answers.
      {"mcp_route_body",
       [](Program& run) {
         run.weigh("a quiet program", false);
         const std::string head = fmt::format(
             "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\nAuthorization: Bearer {}\r\n"
             "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
             run.port, kOutsideAgentToken, 5'000'000);
         RawReply reply = send_large(run.port, head, 5'000'000);
         EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 413 ")) << reply.text.substr(0, 512);
         const std::size_t body_at = reply.text.find("\r\n\r\n");
         ASSERT_NE(body_at, std::string::npos) << reply.text.substr(0, 512);
         EXPECT_EQ(json::parse(reply.text.substr(body_at + 4), nullptr, false),
                   json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,)"
                               R"("message":"Request too large or unreadable"}})"));
         run.weigh("a request body past the endpoint's limit", true);
         // Under the limit, a ping whose id is a tree of 250,000 values:
         // refused, and the id is not copied into the answer.
         std::string tree = R"({"jsonrpc":"2.0","method":"ping","id":{"x":[0)";
         for (int i = 1; i < 250'000; ++i) tree += ",0";
         tree += "]}}";
         AgentAnswer refused = ask(run.port, bhttp::verb::post, "/mcp", tree,
                                   {{"authorization", fmt::format("Bearer {}", kOutsideAgentToken)}});
         EXPECT_EQ(refused.status, 400u);
         EXPECT_EQ(json::parse(refused.head_of_body, nullptr, false),
                   json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})"))
             << refused.head_of_body;
         run.weigh("a request id of 250,000 values", true);
         AgentAnswer listed =
             ask(run.port, bhttp::verb::post, "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
                 {{"authorization", fmt::format("Bearer {}", kOutsideAgentToken)}});
         EXPECT_EQ(listed.status, 200u);
         EXPECT_NE(listed.head_of_body.find("\"quorrel\""), std::string::npos) << listed.head_of_body;
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         const fs::path app_data = home / "data" / "com.quorrel.app";
         fs::create_directories(app_data);
         fs::permissions(app_data, fs::perms(0700));
         std::ofstream(app_data / "external-agent-token") << kOutsideAgentToken;
         return Start{};
       }},
      // The Blender extension's replies to a page's command: one just under
      // the bridge's byte limit, then one that never ends and one of more
      // values than a small record may hold.
      {"blender_bridge",
       [](Program& run) {
         auto& blender = *std::static_pointer_cast<fakes::FakeBlenderExtension>(run.peer);
         std::string many = R"({"status":"success","result":[0)";
         while (many.size() < 200'000) many += ",0";
         many += "]}\n";
         fakes::BlenderAction endless = fakes::BlenderAction::sized(64 * kMiB);
         struct Call {
           const char* name;
           bool hostile;
           fakes::BlenderAction action;
           std::string answer;
         };
         const Call calls[] = {
             {"a reply just under the limit", false, fakes::BlenderAction::sized(kBridgeReplyLimit - 1024, true),
              R"({"status":"success","result":"xxx)"},
             {"a reply that never ends", true, endless, R"("message":"Blender response exceeded 1048576 bytes")"},
             {"a reply of a hundred thousand values", true, fakes::BlenderAction::raw(many),
              R"("message":"Failed to parse Blender response: more than 10000 values")"},
         };
         for (const Call& call : calls) {
           SCOPED_TRACE(call.name);
           blender.script("get_scene_info", call.action);
           AgentAnswer got = ask(run.port, bhttp::verb::post, "/v1/blender", R"({"type":"get_scene_info","params":{}})",
                                 {{"origin", "app://localhost"}});
           EXPECT_EQ(got.status, 200u);
           EXPECT_NE(got.head_of_body.find(call.answer), std::string::npos) << got.head_of_body.substr(0, 512);
           run.weigh(call.name, call.hostile);
         }
       },
       {},
       0,
       [](const fs::path&, fakes::GeneratedBodyServer&) {
         auto blender = std::make_shared<fakes::FakeBlenderExtension>();
         return Start{.env = {{"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(blender->port())}}, .peer = blender};
       }},
      // The background render worker a render of the page starts (a Blender
      // the program found itself, which the extension's scene copy names):
      // one that prints its result line, then one that prints 256 MiB before
      // it. Of the worker's output the first 16 MiB are kept, the rest
      // drained, so its late result is never seen and the render fails.
      {"render_worker_output",
       [](Program& run) {
         const fs::path bundle = run.app_home / "Applications" / "Blender.app" / "Contents" / "MacOS";
         const struct {
           const char* name;
           bool hostile;
           const char* mode;
           std::string answer;
         } renders[] = {
             {"a render", false, "ok", R"("status":"success")"},
             {"a worker that printed 256 MiB", true, "flood", R"("code":"background_render_worker_failed")"},
         };
         for (const auto& r : renders) {
           SCOPED_TRACE(r.name);
           std::ofstream(bundle / "fake_blender.json") << json{{"render", r.mode}}.dump();
           AgentAnswer got = ask(run.port, bhttp::verb::post, "/v1/blender", R"({"type":"render_preview","params":{}})",
                                 {{"origin", "app://localhost"}});
           EXPECT_EQ(got.status, 200u);
           EXPECT_NE(got.head_of_body.find(r.answer), std::string::npos) << got.head_of_body.substr(0, 512);
           run.weigh(r.name, r.hostile);
         }
         // Both workers ran to their end.
         const std::string ran = test_support::file_text(bundle / "renders.jsonl");
         EXPECT_EQ(count_of(ran, R"("args":["-b")"), 2u) << ran.substr(0, 1024);
       },
       {},
       // The head of the output and its checked copy.
       32 * kMiB,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         // Taken before the extension: the worker is a Blender other tests' process scans would see.
         auto blenders = std::make_shared<test_support::MachineLock>("blenders");
         const fs::path exe = home / "Applications" / "Blender.app" / "Contents" / "MacOS" / "Blender";
         fs::create_directories(exe.parent_path());
         fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe);
         fs::permissions(exe, fs::perms::owner_all);
         fs::create_directories(home / "tmp");
         fs::permissions(home / "tmp", fs::perms::owner_all);
         fakes::FakeBlenderExtension::Options options;
         options.scene_copy = json{{"copy_ms", 5},
                                   {"file_bytes", 4096},
                                   {"binary_path", exe.string()},
                                   {"engine", "CYCLES"},
                                   {"unsaved_images", 0}};
         auto blender = std::make_shared<fakes::FakeBlenderExtension>(options);
         const std::string port = std::to_string(blender->port());
         return Start{
             .env = {{"QUORREL_BLENDER_BRIDGE_PORT", port},
                     {"QUORREL_APPLICATIONS_DIR", (home / "Applications").string()}},
             .peer = std::make_shared<
                 std::pair<std::shared_ptr<test_support::MachineLock>, std::shared_ptr<fakes::FakeBlenderExtension>>>(
                 std::move(blenders), std::move(blender))};
       }},
      // The login shell the program asks for the user's PATH at start, whose
      // start-up files print 256 MiB after the environment: the path is still
      // taken (the one server of the MCP configuration is named by a bare
      // command found only on it) and the rest is drained, not kept.
      {"login_shell_output",
       [](Program& run) {
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "MCP server initialization complete"));
         run.weigh("a start after a shell that printed 256 MiB", false);
       },
       {"MCP server initialization complete: 1 successful, 0 failed"},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         const fs::path bin = home / "found-on-the-shells-path";
         fs::create_directories(bin);
         std::ofstream(bin / "path-only-mcp-server")
             << "#!/bin/sh\nexec /usr/bin/python3 '"
             << (fs::path(QUORREL_MCP_PEERS_DIR) / "misbehaving_server.py").string() << "' stdio good\n";
         std::ofstream(home / "printing-shell")
             << "#!/bin/sh\nprintf '_SHELL_ENV_DELIMITER_PATH=/usr/bin:/bin:" << bin.string()
             << "\\n_SHELL_ENV_DELIMITER_'\nexec /usr/bin/head -c 268435456 /dev/zero\n";
         for (const fs::path& script : {bin / "path-only-mcp-server", home / "printing-shell"}) {
           fs::permissions(script, fs::perms(0755));
         }
         write_mcp_config(home, {{"path-only", stdio_server({"path-only-mcp-server"})}});
         return Start{.env = {{"SHELL", (home / "printing-shell").string()},
                              {"QUORREL_MCP_RUNTIME_DIR", (home / "no-runtime").string()}}};
       }},
      // The device event the program records at start, answered with a body
      // of 256 MiB that nobody reads: passed through unkept, and the event
      // counts as recorded once the answer has ended.
      {"device_events_answer",
       [](Program& run) {
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "[device-events] app_start recorded (200 OK)"));
         EXPECT_GE(run.service.bytes_sent("/v1/device-events"), 256 * kMiB);
         run.weigh("a start whose device event was answered with 256 MiB", false);
       },
       {},
       0,
       [padding](const fs::path&, fakes::GeneratedBodyServer& service) {
         service.route("/v1/device-events",
                       repeated("{", padding, 256 * kMiB / padding.size(), "}", "application/json"));
         return Start{};
       }},
      // Plugin manifests in the store, read by the loopback server's plugin
      // route at each call: one just under its limit reaches Blender, one of
      // 1 GiB and a FIFO nobody writes are answered "not installed" at once.
      {"plugin_manifests",
       [](Program& run) {
         auto& blender = *std::static_pointer_cast<fakes::FakeBlenderExtension>(run.peer);
         blender.script("plugin_call", fakes::BlenderAction::reply({{"status", "success"}, {"result", "ran"}}));
         const struct {
           const char* id;
           bool hostile;
           unsigned status;
           std::string answer;
         } calls[] = {
             {"nearlimit", false, 200, R"("result":"ran")"},
             {"gigabyte", true, 400, R"("message":"plugin_not_installed")"},
             {"fifo", true, 400, R"("message":"plugin_not_installed")"},
         };
         for (const auto& call : calls) {
           SCOPED_TRACE(call.id);
           AgentAnswer got = ask(run.port, bhttp::verb::post, fmt::format("/v1/plugins/{}", call.id),
                                 R"({"tool":"run","params":{}})", {{"origin", "app://localhost"}});
           EXPECT_EQ(got.status, call.status);
           EXPECT_NE(got.head_of_body.find(call.answer), std::string::npos) << got.head_of_body.substr(0, 512);
           run.weigh(call.id, call.hostile);
         }
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         const fs::path app_data = home / "data" / "com.quorrel.app";
         const fs::path store = app_data / "plugins";
         for (const char* id : {"nearlimit", "gigabyte", "fifo"}) fs::create_directories(store / id);
         fs::permissions(app_data, fs::perms(0700));
         const json near{{"id", "nearlimit"}, {"handler", "handler.py"}, {"notes", std::string(250 * 1024, 'n')}};
         std::ofstream(store / "nearlimit" / "plugin.json") << near.dump();
         std::ofstream(store / "nearlimit" / "handler.py") << "def run(params):\n    return 'ran'\n";
         std::ofstream(store / "gigabyte" / "plugin.json").close();
         fs::resize_file(store / "gigabyte" / "plugin.json", 1024 * kMiB);
         EXPECT_EQ(::mkfifo((store / "fifo" / "plugin.json").c_str(), 0600), 0);
         auto blender = std::make_shared<fakes::FakeBlenderExtension>();
         return Start{.env = {{"QUORREL_BLENDER_BRIDGE_PORT", std::to_string(blender->port())}}, .peer = blender};
       }},
      // A download set of the page's: a file of its declared size, then a
      // host that never ends a body of no declared size (stopped at the
      // ceiling this row sets to 64 MiB), one that sends far past the size
      // the item declares, one that refuses with a body of 256 MiB, and one
      // that stalls after its first 64 KiB (the idle limit set to 1 s). None
      // leaves its file or its partial file.
      {"download_set",
       [padding](Program& run) {
         auto release = std::make_shared<Release>();
         std::shared_future<void> held = release->held.get_future().share();
         const std::uint64_t good_bytes = 16 * kMiB;
         fakes::GeneratedReply good =
             repeated("", padding, good_bytes / padding.size(), "", "application/octet-stream");
         good.content_length = good_bytes;
         run.service.route("/files/good.bin", good);
         run.service.route("/files/endless.bin",
                           repeated("", padding, 1024 * kMiB / padding.size(), "", "application/octet-stream"));
         run.service.route("/files/oversized.bin",
                           repeated("", padding, 256 * kMiB / padding.size(), "", "application/octet-stream"));
         run.service.route("/files/refused.bin",
                           repeated("refused: ", padding, 256 * kMiB / padding.size(), "", "text/plain", 500));
         run.service.route("/files/stalls.bin",
                           fakes::GeneratedReply{.headers = {{"content-type", "application/octet-stream"}},
                                                 .pieces = 2,
                                                 .piece = [held, padding](std::uint64_t i) {
                                                   if (i > 0) held.wait();
                                                   return padding;
                                                 }});
         const fs::path data = run.app_home / "data" / "Vesk" / "data";
         struct Download {
           const char* name;
           bool hostile;
           json item;
           json answer;
           // The error is the answer's text and what the host's refusal
           // held, of which at most 1 MiB.
           bool with_refusal = false;
         };
         const std::string base = run.service.base_url();
         const Download downloads[] = {
             {"a file of its declared size",
              false,
              {{"url", base + "/files/good.bin"}, {"save_path", "sets/good.bin"}, {"size", good_bytes}},
              {{"ok", true}, {"value", nullptr}}},
             {"a body without end",
              true,
              {{"url", base + "/files/endless.bin"}, {"save_path", "sets/endless.bin"}},
              {{"ok", false},
               {"value", "Error: Download exceeded the limit of 67108864 bytes for a file of unknown size"}}},
             {"a body past the item's size",
              true,
              {{"url", base + "/files/oversized.bin"}, {"save_path", "sets/oversized.bin"}, {"size", 1000}},
              {{"ok", false}, {"value", "Error: Download exceeded its expected size of 1000 bytes"}}},
             {"a refusal of 256 MiB",
              true,
              {{"url", base + "/files/refused.bin"}, {"save_path", "sets/refused.bin"}},
              {{"ok", false}, {"value", "Error: Failed to download: HTTP status 500 Internal Server Error, refused: "}},
              true},
             {"a host that stalls",
              true,
              {{"url", base + "/files/stalls.bin"}, {"save_path", "sets/stalls.bin"}},
              {{"ok", false}, {"value", "Error: Error: no data delivered for 1000 ms (the idle limit)"}}},
         };
         for (const Download& d : downloads) {
           SCOPED_TRACE(d.name);
           json answer = page_call(run, "download_files",
                                   {{"items", json::array({d.item})}, {"taskId", d.name}, {"headers", json::object()}});
           if (d.with_refusal && answer.value("value", json()).is_string()) {
             const std::string text = answer["value"];
             const std::string head = d.answer["value"];
             EXPECT_TRUE(text.starts_with(head)) << text.substr(0, 512);
             EXPECT_LE(text.size(), head.size() + kMiB);
             answer["value"] = text.substr(0, head.size());
           }
           EXPECT_EQ(answer, d.answer) << answer.dump().substr(0, 512);
           run.weigh(d.name, d.hostile);
         }
         // Of the hostile ones neither a file nor its partial one.
         for (const std::string& name : files_in(data / "sets")) {
           EXPECT_TRUE(name == "good.bin" || name.ends_with(".url")) << name;
         }
         EXPECT_EQ(fs::file_size(data / "sets" / "good.bin"), good_bytes);
         fs::remove(data / "sets" / "good.bin");
         EXPECT_LE(run.service.bytes_sent("/files/endless.bin"), 64 * kMiB + 64 * kMiB);
         EXPECT_LE(run.service.bytes_sent("/files/oversized.bin"), 64 * kMiB);
       },
       {},
       0,
       [](const fs::path&, fakes::GeneratedBodyServer&) {
         return Start{.env = {{"QUORREL_DOWNLOAD_MAX_BYTES", std::to_string(64 * kMiB)},
                              {"QUORREL_DOWNLOAD_IDLE_SECONDS", "1"}}};
       },
       /*from_the_page=*/true},
      // The page's update check against a release host whose manifest is of
      // 256 MiB or without end (the check fails and the next one answers),
      // then the update's download from a host whose archive declares 256 MiB
      // or never ends, past the ceiling this row sets to 64 MiB.
      {"update_check_and_download",
       [padding](Program& run) {
         const std::string slot_key = fmt::format("{}-{}", platform::facts::os_name(), platform::facts::arch_name());
         const std::string base = run.service.base_url();
         auto manifest = [&](const std::string& archive) {
           const json slot{{"version", "999.0.0"}, {"url", base + archive}, {"signature", "unused"}};
           return repeated("", json{{"version", "999.0.0"}, {"platforms", {{slot_key, slot}}}}.dump(), 1, "",
                           "application/json");
         };
         fakes::GeneratedReply declared = repeated("{", padding, 256 * kMiB / padding.size(), "}", "application/json");
         declared.content_length = 256 * kMiB + 2;
         const json check_args{{"nonceSeed", "seed"}, {"currentVersion", "0.0.1"}};
         struct Check {
           const char* name;
           bool hostile;
           fakes::GeneratedReply reply;
         };
         const Check checks[] = {
             {"a manifest", false, manifest("/download/update.tar.gz")},
             {"a manifest of 256 MiB", true, declared},
             {"a manifest without end", true,
              repeated("{", padding, 1024 * kMiB / padding.size(), "}", "application/json")},
             {"a manifest after them", false, manifest("/download/update.tar.gz")},
         };
         for (const Check& check : checks) {
           SCOPED_TRACE(check.name);
           run.service.route("/version", check.reply);
           const json answer = page_call(run, "check_for_app_updates", check_args);
           if (check.hostile) {
             EXPECT_EQ(answer, json({{"ok", false},
                                     {"value", "Failed to parse update response: response body above 1048576 bytes"}}));
           } else {
             EXPECT_EQ(answer.value("/value/version"_json_pointer, ""), "999.0.0") << answer.dump().substr(0, 512);
           }
           run.weigh(check.name, check.hostile);
         }
         fakes::GeneratedReply large = repeated("", padding, 256 * kMiB / padding.size(), "", "application/gzip");
         large.content_length = 256 * kMiB;
         // The part file goes with the failure: the disk bound holds it to account.
         struct Download {
           const char* name;
           const char* path;
           fakes::GeneratedReply reply;
           std::string error;  // how the answer begins: the bytes that broke the bound follow
         };
         const Download downloads[] = {
             {"an archive that declares 256 MiB", "/download/large.tar.gz", large,
              "update download is larger than the 67108864 bytes allowed (268435456 bytes)"},
             {"an archive without end", "/download/endless.tar.gz",
              repeated("", padding, 1024 * kMiB / padding.size(), "", "application/gzip"),
              "update download is larger than the 67108864 bytes allowed ("},
         };
         for (const Download& d : downloads) {
           SCOPED_TRACE(d.name);
           run.service.route("/version", manifest(d.path));
           run.service.route(d.path, d.reply);
           const json checked = page_call(run, "plugin:updater|check", json::object());
           ASSERT_TRUE(checked.value("/value/rid"_json_pointer, json()).is_number()) << checked.dump().substr(0, 512);
           const json answer = page_call(run, "download_and_install_app_update",
                                         {{"rid", checked["value"]["rid"]}, {"onEvent", "$CHANNEL"}});
           EXPECT_EQ(answer.value("ok", true), false) << answer.dump().substr(0, 512);
           EXPECT_TRUE(answer.value("value", "").starts_with(d.error)) << answer.dump().substr(0, 512);
           EXPECT_LE(run.service.bytes_sent(d.path), 64 * kMiB + 64 * kMiB);
           run.weigh(d.name, true);
         }
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer& service) {
         fs::create_directories(home / "release-keys");
         const fakes::MinisignSigner signer(home / "release-keys");
         return Start{.env = {{"QUORREL_RELEASE_STORAGE_URL", service.base_url()},
                              {"QUORREL_UPDATER_SIGNING_KEY", "test-signing-key"},
                              {"QUORREL_UPDATER_PUBKEY", signer.pubkey()},
                              {"QUORREL_UPDATE_MAX_BYTES", std::to_string(64 * kMiB)}}};
       },
       /*from_the_page=*/true},
      // The page's sign-ins against an account backend that refuses them in a
      // few bytes, then answers with 256 MiB or without end: the password
      // sign-in's answer and the browser sign-in's token exchange.
      {"sign_in_answer",
       [padding](Program& run) {
         const json credentials{{"email", "someone@example.com"}, {"password", "not-a-real-one"}};
         fakes::GeneratedReply declared =
             repeated("{", padding, 256 * kMiB / padding.size(), "}", "application/json", 400);
         declared.content_length = 256 * kMiB + 2;
         const json past_the_bound{{"error", "Token exchange failed: read body: response body above 1048576 bytes"},
                                   {"errorCode", "network"},
                                   {"netErrorKind", "body"},
                                   {"ok", false}};
         struct SignIn {
           const char* name;
           bool hostile;
           fakes::GeneratedReply reply;
           json answer;
         };
         const SignIn answers[] = {
             {"a refusal",
              false,
              repeated(R"({"error":"invalid_grant","error_description":"Invalid login credentials"})", "", 0, "",
                       "application/json", 400),
              {{"error", "Wrong email or password"}, {"ok", false}}},
             {"a refusal of 256 MiB", true, declared, past_the_bound},
             {"a refusal without end", true,
              repeated("{", padding, 1024 * kMiB / padding.size(), "}", "application/json", 400), past_the_bound},
         };
         for (const SignIn& a : answers) {
           SCOPED_TRACE(a.name);
           run.service.route("/auth/v1/token", a.reply);
           EXPECT_EQ(page_call(run, "signin_with_password", credentials), json({{"ok", true}, {"value", a.answer}}));
           run.weigh(a.name, a.hostile);
         }
         // A browser sign-in: the browser (a stand-in that notes the address
         // it was asked to open) comes back with a code the backend refuses
         // in a few bytes, and the flow waits on; then with one the backend
         // answers with 256 MiB, which the flow takes for no code of its own
         // either (any page can bring one): its page is told, and the flow
         // waits on for the code the backend takes.
         run.service.route("/auth/v1/token", answers[0].reply);
         auto flow = std::async(std::launch::async, [&run] {
           return page_call(run, "start_oauth_flow", {{"provider", "google"}});
         });
         const fs::path opened = run.app_home / "opened-urls";
         std::string url;
         EXPECT_TRUE(test_support::eventually(
             [&] {
               std::ifstream in(opened);
               return static_cast<bool>(std::getline(in, url));
             },
             600s));
         const std::string marker = "127.0.0.1%3A";
         const std::size_t at = url.find(marker);
         ASSERT_NE(at, std::string::npos) << url;
         const int callback_port = std::stoi(url.substr(at + marker.size()));
         AgentAnswer refused = ask(callback_port, bhttp::verb::get, "/callback?code=first");
         EXPECT_EQ(refused.status, 400u);
         ASSERT_NO_FATAL_FAILURE(wait_for_log(run, "[oauth] the backend refused a callback's code"));
         run.weigh("a refused code", false);
         run.service.route("/auth/v1/token", declared);
         AgentAnswer answered_past = ask(callback_port, bhttp::verb::get, "/callback?code=second");
         EXPECT_EQ(answered_past.status, 400u);
         ASSERT_NO_FATAL_FAILURE(wait_for_log(
             run,
             "[oauth] the backend refused a callback's code (Token exchange failed: read body: response body "
             "above 1048576 bytes)"));
         EXPECT_EQ(flow.wait_for(0s), std::future_status::timeout) << "a code the backend did not take ended the flow";
         run.weigh("a code answered with 256 MiB", true);
         // The browser's own code, which the backend takes, still signs in.
         const json tokens{
             {"access_token", session_jwt("someone")}, {"refresh_token", "refresh-of-someone"}, {"expires_in", 3600}};
         run.service.route("/auth/v1/token", answer_of(tokens.dump()));
         AgentAnswer taken = ask(callback_port, bhttp::verb::get, "/callback?code=third");
         EXPECT_EQ(taken.status, 200u);
         EXPECT_EQ(flow.get(), json({{"ok", true}, {"value", {{"ok", true}, {"error", nullptr}}}}));
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer& service) {
         const fs::path bin = home / "opener";
         fs::create_directories(bin);
         std::ofstream(bin / "xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / "opened-urls").string()
                                         << "'\n";
         fs::permissions(bin / "xdg-open", fs::perms(0755));
         return Start{.env = {{"QUORREL_SUPABASE_URL", service.base_url()},
                              {"QUORREL_SUPABASE_ANON_KEY", "anon-key"},
                              {"PATH", bin.string() + ":/usr/bin:/bin"}}};
       },
       /*from_the_page=*/true},
      // Plugin folders the page installs from: a signed one, then one whose
      // manifest is of 1 GiB, one whose signed handler is of 3 GiB and one
      // whose manifest is a FIFO nobody writes. Each is refused before any
      // copy, and the store holds the signed one alone.
      {"plugin_folder_install",
       [](Program& run) {
         const fs::path picked = run.app_home / "picked";
         const struct {
           const char* folder;
           bool hostile;
           json answer;
         } installs[] = {
             {"signed", false, {{"ok", true}, {"value", "signed"}}},
             {"manifest-of-a-gigabyte", true, {{"ok", false}, {"value", "plugin.json is larger than 262144 bytes"}}},
             {"handler-of-3-gib", true, {{"ok", false}, {"value", "handler.py is larger than 33554432 bytes"}}},
             {"manifest-fifo",
              true,
              {{"ok", false}, {"value", "plugin.json must be a regular file and must not be a symlink"}}},
         };
         for (const auto& install : installs) {
           SCOPED_TRACE(install.folder);
           EXPECT_EQ(page_call(run, "install_plugin_from_path", {{"source", (picked / install.folder).string()}}),
                     install.answer);
           run.weigh(install.folder, install.hostile);
         }
         EXPECT_EQ(files_in(run.app_home / "data" / "com.quorrel.app" / "plugins"),
                   (std::vector<std::string>{"signed/handler.py", "signed/plugin.json", "signed/plugin.sig.json"}));
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         auto signer = std::make_shared<test_support::PluginSigner>();
         const fs::path picked = home / "picked";
         auto manifest = [](const char* id) {
           return json{{"id", id}, {"name", id}, {"version", "1.0.0"}, {"tools", json::array()}}.dump();
         };
         signer->write_plugin(picked / "signed", manifest("signed"));
         signer->write_plugin(picked / "manifest-of-a-gigabyte", manifest("gigabyte"));
         fs::resize_file(picked / "manifest-of-a-gigabyte" / "plugin.json", 1024 * kMiB);
         signer->write_plugin(picked / "handler-of-3-gib", manifest("bighandler"));
         fs::resize_file(picked / "handler-of-3-gib" / "handler.py", 3072 * kMiB);
         signer->write_plugin(picked / "manifest-fifo", manifest("fifo"));
         fs::remove(picked / "manifest-fifo" / "plugin.json");
         EXPECT_EQ(::mkfifo((picked / "manifest-fifo" / "plugin.json").c_str(), 0600), 0);
         const fs::path app_data = home / "data" / "com.quorrel.app";
         fs::create_directories(app_data);
         fs::permissions(app_data, fs::perms(0700));
         return Start{.env = {{"QUORREL_PLUGIN_PUBLISHER_KEY", signer->pubkey_hex()}}, .peer = signer};
       },
       /*from_the_page=*/true},
      // The page's fetch: a body of 32 MiB read whole, then a host whose body
      // never ends, one that declares 256 MiB, and one that stalls after its
      // first 64 KiB until the client's idle limit; then the good body again,
      // its length not declared. The page gets every byte in its place.
      {"page_fetch",
       [padding](Program& run) {
         run.weigh("a quiet window", false);
         auto release = std::make_shared<Release>();
         std::shared_future<void> held = release->held.get_future().share();
         const std::uint64_t good_bytes = 32 * kMiB;
         // Each piece of its own letter, so that a part out of place changes the hash.
         auto piece = [&padding](std::uint64_t i) {
           return std::string(padding.size(), static_cast<char>('a' + i % 26));
         };
         fakes::GeneratedReply good{.headers = {{"content-type", "application/octet-stream"}},
                                    .pieces = good_bytes / padding.size(),
                                    .piece = piece,
                                    .content_length = good_bytes};
         std::uint32_t hash = 2166136261u;
         for (std::uint64_t i = 0; i < good.pieces; ++i) {
           for (const char c : piece(i)) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
         }
         // The same bytes again, their length not declared.
         fakes::GeneratedReply good_chunked = good;
         good_chunked.content_length.reset();
         fakes::GeneratedReply declared =
             repeated("", padding, 256 * kMiB / padding.size(), "", "application/octet-stream");
         declared.content_length = 256 * kMiB;
         run.service.route("/fetch/good.bin", good);
         run.service.route("/fetch/good-chunked.bin", good_chunked);
         run.service.route("/fetch/endless.bin",
                           repeated("", padding, 1024 * kMiB / padding.size(), "", "application/octet-stream"));
         run.service.route("/fetch/declared.bin", declared);
         run.service.route("/fetch/stalls.bin",
                           fakes::GeneratedReply{.headers = {{"content-type", "application/octet-stream"}},
                                                 .pieces = 2,
                                                 .piece = [held, padding](std::uint64_t i) {
                                                   if (i > 0) held.wait();
                                                   return padding;
                                                 }});
         const json too_large{{"ok", false}, {"value", "response body above 67108864 bytes"}};
         const json good_body{{"ok", true}, {"value", {{"bytes", good_bytes}, {"head", "aaaa"}, {"hash", hash}}}};
         const struct {
           const char* name;
           bool hostile;
           const char* path;
           json answer;  // of fetch_send, or for a good host of fetch_read_body
         } fetches[] = {
             {"a body of 32 MiB", false, "/fetch/good.bin", good_body},
             {"a body without end", true, "/fetch/endless.bin", too_large},
             {"a body that declares 256 MiB", true, "/fetch/declared.bin", too_large},
             {"a host that stalls",
              true,
              "/fetch/stalls.bin",
              {{"ok", false}, {"value", "no data delivered for 30000 ms (the idle limit)"}}},
             {"a body of 32 MiB of no declared length after them", false, "/fetch/good-chunked.bin", good_body},
         };
         for (const auto& f : fetches) {
           SCOPED_TRACE(f.name);
           const json rid =
               page_call(run, "plugin:http|fetch",
                         {{"clientConfig", {{"method", "GET"}, {"url", run.service.base_url() + f.path}}}});
           ASSERT_TRUE(rid.value("value", json()).is_number()) << rid.dump().substr(0, 512);
           const json sent = page_call(run, "plugin:http|fetch_send", {{"rid", rid["value"]}});
           if (f.hostile) {
             EXPECT_EQ(sent, f.answer) << sent.dump().substr(0, 512);
           } else {
             EXPECT_EQ(sent.value("/value/status"_json_pointer, 0), 200) << sent.dump().substr(0, 512);
             const json body = page_call(run, "plugin:http|fetch_read_body", {{"rid", sent["value"]["rid"]}});
             EXPECT_EQ(body, f.answer) << body.dump().substr(0, 512);
           }
           run.weigh(f.name, f.hostile);
         }
         EXPECT_LE(run.service.bytes_sent("/fetch/endless.bin"), 64 * kMiB + 64 * kMiB);
         EXPECT_LE(run.service.bytes_sent("/fetch/declared.bin"), 64 * kMiB + 64 * kMiB);
       },
       {},
       0,
       {},
       /*from_the_page=*/true},
      // The page's file reads: a small file, then files of 1 GiB (one of them
      // a YAML file of the data folder) and a FIFO nobody writes.
      {"page_file_reads",
       [](Program& run) {
         const fs::path files = run.app_home / "files";
         const json too_large{{"ok", false}, {"value", "File too large: the limit is 67108864 bytes"}};
         const struct {
           const char* name;
           bool hostile;
           const char* command;
           json args;
           json answer;
         } reads[] = {
             {"a small file",
              false,
              "read_file_sync",
              {{"args", {(files / "small.txt").string()}}},
              {{"ok", true}, {"value", "a: b\n"}}},
             {"a file of 1 GiB", true, "read_file_sync", {{"args", {(files / "big.txt").string()}}}, too_large},
             {"a FIFO",
              true,
              "read_file_sync",
              {{"args", {(files / "fifo.txt").string()}}},
              {{"ok", false}, {"value", "Operation not supported (os error 95)"}}},
             {"a YAML file of 1 GiB", true, "read_yaml", {{"path", "conf/big.yaml"}}, too_large},
         };
         for (const auto& read : reads) {
           SCOPED_TRACE(read.name);
           EXPECT_EQ(page_call(run, read.command, read.args), read.answer);
           run.weigh(read.name, read.hostile);
         }
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         const fs::path files = home / "files";
         const fs::path conf = home / "data" / "Vesk" / "data" / "conf";
         fs::create_directories(files);
         fs::create_directories(conf);
         std::ofstream(files / "small.txt") << "a: b\n";
         for (const fs::path& big : {files / "big.txt", conf / "big.yaml"}) {
           std::ofstream(big) << "a: b\n";
           fs::resize_file(big, 1024 * kMiB);
         }
         EXPECT_EQ(::mkfifo((files / "fifo.txt").c_str(), 0600), 0);
         return Start{};
       },
       /*from_the_page=*/true},
      // Blenders the page picks: one whose extension install step behaves,
      // then one whose step prints 256 MiB without a line end on each of its
      // streams before it installs, and one whose "--version" does so after
      // its version line. Every install goes through, and of a flood only the
      // head of each stream is kept.
      {"blender_extension_steps",
       [](Program& run) {
         const struct {
           const char* version;
           bool hostile;
           const char* name;
         } blenders[] = {{"4.2", false, "an install"},
                         {"4.3", true, "an install step that printed 256 MiB on each stream"},
                         {"4.4", true, "a version probe that printed 256 MiB on each stream"}};
         for (const auto& b : blenders) {
           SCOPED_TRACE(b.name);
           const fs::path exe = run.app_home / fmt::format("blender-{}", b.version) / "blender";
           EXPECT_EQ(page_call(run, "set_blender_path", {{"path", exe.string()}}),
                     json({{"ok", true}, {"value", nullptr}}));
           ASSERT_NO_FATAL_FAILURE(wait_for_log(
               run, fmt::format("[blender-installer] quorrel_addon 0.2.23 installed via {}", exe.string())));
           run.weigh(b.name, b.hostile);
         }
         // The flooding "--version" was asked.
         const std::string asked = test_support::file_text(run.app_home / "blender-4.4" / "environments.jsonl");
         EXPECT_NE(asked.find(R"("args":["--version"])"), std::string::npos) << asked.substr(0, 1024);
         // The status follows the log line.
         const json installed{{"ok", true}, {"value", {{"status", "installed"}, {"version", "0.2.23"}}}};
         json status;
         EXPECT_TRUE(test_support::eventually(
             [&] { return (status = page_call(run, "get_last_blender_install_status", json::object())) == installed; },
             600s))
             << status.dump();
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         const struct {
           const char* version;
           const char* install;
           bool version_flood;
         } blenders[] = {{"4.2", "ok", false}, {"4.3", "flood", false}, {"4.4", "ok", true}};
         for (const auto& b : blenders) {
           const fs::path exe = home / fmt::format("blender-{}", b.version) / "blender";
           fs::create_directories(exe.parent_path());
           fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe);
           fs::permissions(exe, fs::perms::owner_all);
           std::ofstream(exe.parent_path() / "fake_blender.json") << json{
               {"version_line", fmt::format("Blender {}.0", b.version)},
               {"install", {b.install}},
               {"version_flood", b.version_flood}}.dump();
         }
         return Start{.env = {{"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR}}};
       },
       /*from_the_page=*/true},
      // Blender's list of recent files, which a confirmed restart of a
      // running Blender reads for the scene to open again: a list that names
      // the scene, then one of 1 GiB that starts with it and a FIFO nobody
      // writes. Past its 1 MiB the list names no scene, and Blender is
      // started again without one.
      {"blender_recent_files",
       [](Program& run) {
         const fs::path exe = run.app_home / "b" / "blender";
         const fs::path list = run.app_home / "blender-config" / "recent-files.txt";
         const fs::path scene = run.app_home / "castle.blend";
         auto launches = [&] {
           std::vector<json> out;
           std::ifstream in(exe.parent_path() / "launches.jsonl");
           for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
           return out;
         };
         EXPECT_EQ(page_call(run, "set_blender_path", {{"path", exe.string()}}),
                   json({{"ok", true}, {"value", nullptr}}));
         ASSERT_NO_FATAL_FAILURE(
             wait_for_log(run, fmt::format("[blender-installer] quorrel_addon 0.2.23 installed via {}", exe.string())));
         // Nothing runs yet: the first restart starts Blender, which the next ones quit and start again.
         EXPECT_EQ(page_call(run, "restart_blender", {{"confirmed", true}}),
                   json({{"ok", true}, {"value", {{"outcome", "launched"}}}}));
         ASSERT_TRUE(test_support::eventually([&] { return launches().size() == 1; }, 600s));
         const struct {
           const char* name;
           bool hostile;
           std::function<void()> lay_out;
           json scene_path;
         } restarts[] = {
             {"a list that names the scene", false, [&] { std::ofstream(list) << scene.string() << "\n"; },
              scene.string()},
             {"a list of 1 GiB", true,
              [&] {
                fs::remove(list);
                std::ofstream(list) << scene.string() << "\n";
                fs::resize_file(list, 1024 * kMiB);
              },
              nullptr},
             {"a FIFO", true,
              [&] {
                fs::remove(list);
                EXPECT_EQ(::mkfifo(list.c_str(), 0600), 0);
              },
              nullptr},
         };
         std::size_t started = 1;
         for (const auto& r : restarts) {
           SCOPED_TRACE(r.name);
           r.lay_out();
           const json answer = page_call(run, "restart_blender", {{"confirmed", true}});
           EXPECT_EQ(answer["value"]["outcome"], "restarted") << answer.dump();
           EXPECT_EQ(answer["value"]["scene_path"], r.scene_path) << answer.dump();
           ASSERT_TRUE(test_support::eventually([&] { return launches().size() == started + 1; }, 600s));
           ++started;
           EXPECT_EQ(launches().back()["args"], r.hostile ? json::array() : json::array({scene.string()}));
           run.weigh(r.name, r.hostile);
         }
         // The last Blender started goes with the row; the program reaps it.
         const pid_t last = launches().back()["pid"].get<pid_t>();
         EXPECT_EQ(::kill(last, SIGKILL), 0);
       },
       {"[blender-restart] no valid recent scene path was found"},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         // Taken first: the restarts quit every Blender of this user that other tests' process scans would see.
         auto blenders = std::make_shared<test_support::MachineLock>("blenders");
         const fs::path exe = home / "b" / "blender";
         fs::create_directories(exe.parent_path());
         fs::copy_file(QUORREL_FAKE_BLENDER_PATH, exe);
         fs::permissions(exe, fs::perms::owner_all);
         std::ofstream(exe.parent_path() / "fake_blender.json") << json{{"version_line", "Blender 4.2.0"}}.dump();
         std::ofstream(home / "castle.blend") << "BLENDER";
         fs::create_directories(home / "blender-config");
         return Start{.env = {{"QUORREL_RESOURCE_DIR", QUORREL_RESOURCE_BUILD_DIR},
                              {"BLENDER_USER_CONFIG", (home / "blender-config").string()}},
                      .peer = std::move(blenders)};
       },
       /*from_the_page=*/true},
      // The page's search for the user's own Claude: found alone, then with
      // a first candidate that answers "--version" with 256 MiB (passed over
      // past its 64 KiB, of which nothing more is kept).
      {"own_claude_version_probe",
       [](Program& run) {
         // Found alone first; then with the flooding candidate ahead of it.
         const fs::path flooding = run.app_home / ".local" / "bin" / "claude";
         const json found{{"ok", true}, {"value", {{"installed", true}, {"supported", true}, {"version", "2.1.400"}}}};
         EXPECT_EQ(page_call(run, "byo_claude_detect", json::object()), found);
         run.weigh("a search", false);
         const fs::path asked = run.app_home / "flooding-candidate-asked";
         std::ofstream(flooding) << "#!/bin/sh\n: > '" << asked.string()
                                 << "'\nexec /usr/bin/head -c 268435456 /dev/zero\n";
         fs::permissions(flooding, fs::perms(0755));
         EXPECT_EQ(page_call(run, "byo_claude_detect", json::object()), found);
         EXPECT_TRUE(fs::exists(asked));
         run.weigh("a search past a flooding candidate", true);
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         const fs::path good = home / "claude-bin" / "claude";
         fs::create_directories(home / ".local" / "bin");
         fs::create_directories(good.parent_path());
         std::ofstream(good) << "#!/bin/sh\necho '2.1.400 (Claude Code)'\n";
         fs::permissions(good, fs::perms(0755));
         return Start{.env = {{"PATH", good.parent_path().string() + ":/usr/bin:/bin"}}};
       },
       /*from_the_page=*/true},
      // Files of the user's, or of another program's, at the names the page's
      // commands open: FIFOs nobody writes at the shell start-up file the
      // agent's environment goes into, at the coding agent's config.toml, at
      // a document to parse and an archive to extract in the data folder and
      // at a workspace's media file to copy out; then a plugin folder whose
      // files the account that owns it keeps swapping for FIFOs while the page
      // installs from it. Every call answers at once, and each FIFO is left
      // where it was.
      {"planted_fifos",
       [](Program& run) {
         run.weigh("a quiet window", false);
         const fs::path home = run.app_home;
         const fs::path data = home / "data" / "Vesk" / "data";
         const json profile_refused{
             {"ok", false},
             {"value", fmt::format("cannot read {}: Operation not supported", (home / ".zshenv").string())}};
         const struct {
           const char* name;
           const char* command;
           json args;
           json answer;
         } calls[] = {
             {"the agent's environment into the shell start-up file",
              "launch_claude_code_with_config",
              {{"apiUrl", "http://127.0.0.1:9/"},
               {"apiKey", nullptr},
               {"bigModel", nullptr},
               {"mediumModel", nullptr},
               {"smallModel", nullptr},
               {"customEnvVars", json::array()}},
              profile_refused},
             {"the agent's environment out of the shell start-up file", "clear_claude_code_env", json::object(),
              profile_refused},
             {"the coding agent's config.toml",
              "external_agent_setup_rarur",
              json::object(),
              {{"ok", false}, {"value", {{"code", "rarur_config_write_failed"}, {"kind", "failed"}}}}},
             {"a document to parse",
              "plugin:rag|parse_document",
              {{"filePath", "docs/dropped.txt"}, {"fileType", "txt"}},
              {{"ok", false}, {"value", {{"IoError", "Operation not supported (os error 95)"}}}}},
             {"an archive to extract",
              "decompress",
              {{"path", "archives/planted.zip"}, {"outputDir", "archives/out"}},
              {{"ok", false}, {"value", "Operation not supported (os error 95)"}}},
         };
         // Outside agents on, so that the coding agent's setup reads its file.
         EXPECT_TRUE(page_call(run, "external_agent_rotate_token", json::object())["value"].is_string());
         for (const auto& call : calls) {
           SCOPED_TRACE(call.name);
           EXPECT_EQ(page_call(run, call.command, call.args), call.answer);
           run.weigh(call.name, true);
         }
         for (const fs::path& fifo : {home / ".zshenv", home / "rarur" / "config.toml", data / "docs" / "dropped.txt",
                                      data / "archives" / "planted.zip"}) {
           EXPECT_EQ(fs::symlink_status(fifo).type(), fs::file_type::fifo) << fifo;
         }

         // The owner of the folder swaps a FIFO in for each of its files and
         // back, without end, while the installs run: each answers.
         auto& swapped = *std::static_pointer_cast<SwappedPluginFolder>(run.peer);
         const pid_t swapper = swapped.start_swapping();
         ASSERT_GT(swapper, 0);
         std::size_t installed = 0;
         for (int i = 0; i < 20; ++i) {
           SCOPED_TRACE(i);
           const json answer = page_call(run, "install_plugin_from_path", {{"source", swapped.folder().string()}});
           ASSERT_TRUE(answer.contains("ok") && answer["ok"].is_boolean()) << answer.dump();
           if (answer["ok"].get<bool>()) {
             EXPECT_EQ(answer["value"], "swapped");
             ++installed;
           } else {
             EXPECT_TRUE(answer["value"].is_string() && !answer["value"].get<std::string>().empty()) << answer.dump();
           }
         }
         EXPECT_EQ(swapped.stop_swapping(swapper), 0) << "the owner's swaps ran to the end";
         std::fprintf(stderr, "[ row ] planted_fifos: %zu of 20 installs from the swapped folder went through\n",
                      installed);
         run.weigh("installs from a folder its owner keeps swapping", true);
       },
       {},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         const fs::path data = home / "data" / "Vesk" / "data";
         for (const fs::path& fifo : {home / ".zshenv", home / "rarur" / "config.toml", data / "docs" / "dropped.txt",
                                      data / "archives" / "planted.zip"}) {
           fs::create_directories(fifo.parent_path());
           EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
         }
         auto swapped = std::make_shared<SwappedPluginFolder>();
         const fs::path app_data = home / "data" / "com.quorrel.app";
         fs::create_directories(app_data);
         fs::permissions(app_data, fs::perms(0700));
         return Start{.env = {{"QUORREL_PLUGIN_PUBLISHER_KEY", swapped->signer.pubkey_hex()},
                              {"RARUR_HOME", (home / "rarur").string()}},
                      .peer = swapped};
       },
       /*from_the_page=*/true},
      // State files another program may have put there before the start: a
      // settings file and a vault of 1 GiB, FIFOs nobody writes at the MCP
      // configuration and the extensions list. Each is read to its bound
      // without waiting, and the original is never lost.
      {"state_files",
       [](Program& run) {
         run.weigh("a start over damaged state files", false);
         const fs::path data = run.app_home / "data" / "Vesk" / "data";
         for (const fs::path& big : {run.app_home / "data" / "Vesk" / "settings.json", data / "secrets.vault"}) {
           EXPECT_TRUE(original_kept(big, fs::file_type::regular)) << big;
         }
         for (const fs::path& fifo : {data / "mcp_config.json", data / "extensions" / "extensions.json"}) {
           EXPECT_TRUE(original_kept(fifo, fs::file_type::fifo)) << fifo;
         }
       },
       {R"(settings.json", returning default config instead. Error: File too large)",
        "secrets.vault is larger than 16777216 bytes); moved to secrets.vault.corrupt.",
        "extensions.json set aside as extensions.json.corrupt."},
       0,
       [](const fs::path& home, fakes::GeneratedBodyServer&) {
         const fs::path data = home / "data" / "Vesk" / "data";
         fs::create_directories(data / "extensions");
         for (const fs::path& big : {home / "data" / "Vesk" / "settings.json", data / "secrets.vault"}) {
           std::ofstream(big).close();
           fs::resize_file(big, kStateFileBytes);
         }
         for (const fs::path& fifo : {data / "mcp_config.json", data / "extensions" / "extensions.json"}) {
           EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
         }
         return Start{};
       }},
  };
  for (Reader& row : media_link_and_probe_readers()) rows.push_back(std::move(row));
  for (Reader& row : hostile_form_readers()) rows.push_back(std::move(row));
  return rows;
}

// Named by its row, so the test's name stays the same from run to run.
void PrintTo(const Reader& reader, std::ostream* out) { *out << reader.name; }

class PeerBounds : public testing::TestWithParam<Reader> {};

TEST_P(PeerBounds, EachReaderHoldsItsBoundInTheRunningProgram) {
  const Reader& reader = GetParam();
  fakes::GeneratedBodyServer service;
  test_support::PreferredPortHolder holder{test_support::PortHold::unless_taken};
  test_support::TempDir home;
  Start start;
  if (reader.before_start) start = reader.before_start(home.path(), service);
  start.env.emplace("QUORREL_API_BASE_URL", service.base_url() + "/");
  // The development server's address is fixed: one such row at a time.
  std::optional<test_support::MachineLock> page_address;
  std::optional<test_support::Xvfb> x;
  std::optional<fakes::DevelopmentPage> page;
  const char* program = QUORREL_APP_PATH;
  if (reader.signed_in) {
    start.env.emplace("QUORREL_SUPABASE_URL", service.base_url());
    start.env.emplace("QUORREL_SUPABASE_ANON_KEY", "anon-key");
  }
  if (reader.from_the_page || reader.signed_in) {
    page_address.emplace("development-page");
    x.emplace();
    ASSERT_TRUE(x->start()) << "Xvfb did not start";
    page.emplace();
    ASSERT_TRUE(page->listening()) << "port " << fakes::DevelopmentPage::kPort << " is taken";
    start.env["DISPLAY"] = x->display();
    program = QUORREL_DEVELOPMENT_APP_PATH;
  }
  // Only what the program writes counts against the disk bound, not what a row laid out.
  const std::uint64_t laid_out = bytes_under(home.path());
  test_support::RunningApp app(program, home, start.env);
  ASSERT_TRUE(app.port()) << app.logs();
  auto pids = test_support::children_running(program);
  ASSERT_EQ(pids.size(), 1u);
  Program run{
      service, app, *app.port(), pids[0], reader.kept, std::move(start.peer), home.path(), page ? &*page : nullptr};

  if (reader.signed_in) {
    ASSERT_NO_FATAL_FAILURE(sign_in(run, "someone"));
  }
  reader.drive(run);

  auto peak = peak_resident_bytes(run.pid);
  ASSERT_TRUE(peak);
  if (!test_support::kSanitizerBuild) {
    EXPECT_LE(*peak, kCeiling + reader.kept + (page ? kWindowAllowance : 0)) << *peak / kMiB << " MiB";
  }
  EXPECT_LE(bytes_under(home.path()), laid_out + kDiskBound);
  // The log's own thread writes a record after the call that made it has
  // answered: each warning is waited for.
  for (const auto& warning : reader.warnings) {
    EXPECT_TRUE(test_support::eventually([&] { return app.logs().find(warning) != std::string::npos; }, 60s))
        << warning;
  }
  const std::string logs = app.logs();
  // No record is longer than the bounded names make it.
  std::istringstream lines(logs);
  std::size_t longest = 0;
  for (std::string line; std::getline(lines, line);) longest = std::max(longest, line.size());
  EXPECT_LT(longest, 64u * 1024) << "a log record of " << longest << " bytes";
  EXPECT_LT(logs.size(), 16 * kMiB);

  // The program still serves, and a well-behaved peer's call still answers.
  AgentAnswer health = ask(run.port, bhttp::verb::get, "/health");
  EXPECT_EQ(health.status, 200u);
  service.route("/v1/models", repeated("", R"({"models":[]})", 1, "", "application/json"));
  AgentAnswer good = ask(run.port, bhttp::verb::get, "/v1/models");
  EXPECT_EQ(good.status, 200u);
  EXPECT_EQ(good.head_of_body, R"({"models":[]})");
  EXPECT_EQ(app.end().exit_code, 0) << app.logs().substr(0, 4096);
}

INSTANTIATE_TEST_SUITE_P(Readers, PeerBounds, testing::ValuesIn(readers()),
                         [](const testing::TestParamInfo<Reader>& info) { return std::string(info.param.name); });

// --- What the loopback server holds for all its connections --------------------------------
//
// Peers of the loopback server itself: an HTTP/2 client that opens streams
// past the limit and reads nothing, many HTTP/1.1 heads and HTTP/2 streams
// with large heads held at once, chunk extensions that never end or that
// outweigh their body, and HTTP/2 frames that carry neither a request nor
// data. Each is ended or refused with its bound named, and the program's
// memory stays near what a quiet program holds.

// The server's cap on what its connections hold together, its allowance of
// frames without data on one HTTP/2 connection, and what a refusal logs.
constexpr std::uint64_t kServerHeldLimit = 64 * kMiB;
constexpr std::string_view kCalmLine = "[local-server] ended an HTTP/2 connection whose frames without data";
constexpr std::string_view kHeldLine = "[local-server] refused a request: the loopback server's connections hold more";
constexpr std::string_view kHeldAnswer = "the loopback server's connections hold more than 67108864 bytes";

// Waits for a text in the log, guarded well past the server's own limits.
bool logged(Program& run, std::string_view text) {
  return test_support::eventually([&] { return run.app.logs().find(text) != std::string::npos; }, 120s);
}

// An HTTP/2 client by hand on one connection: it frames whatever a hostile
// client would, and reads the server's frames one by one.
class RawH2 {
 public:
  struct Frame {
    int type = 0;
    int flags = 0;
    std::uint32_t stream = 0;
    std::string payload;
  };

  explicit RawH2(int port) : fd_(connect_to(port)), authority_(fmt::format("127.0.0.1:{}", port)) {
    nghttp2_hd_inflate_new(&inflater_);
  }
  ~RawH2() {
    if (fd_ >= 0) ::close(fd_);
    nghttp2_hd_inflate_del(inflater_);
  }
  RawH2(const RawH2&) = delete;
  RawH2& operator=(const RawH2&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Ends both directions, so that a thread blocked on the socket returns.
  void hang_up() { ::shutdown(fd_, SHUT_RDWR); }

  static std::string frame(int type, int flags, std::uint32_t stream, std::string_view payload) {
    return test_support::h2::frame(type, flags, stream, payload);
  }
  static std::string preface() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, 0, ""); }
  static std::string window_update(std::uint32_t stream, std::uint32_t bytes) {
    std::string payload;
    for (int shift : {24, 16, 8, 0}) payload += static_cast<char>((bytes >> shift) & 0xff);
    return frame(0x8, 0, stream, payload);
  }
  static std::string ping() { return frame(0x6, 0, 0, std::string(8, 'p')); }

  // A GET of `path` on `stream` with `fields` beside the pseudo-fields, its
  // head cut into a HEADERS frame and CONTINUATION frames of 16 KiB.
  std::string get(std::uint32_t stream, std::string_view path,
                  const std::vector<std::pair<std::string, std::string>>& fields, bool ended) const {
    const std::string block = test_support::h2::request_block("GET", authority_, path, fields);
    constexpr std::size_t kFrame = 16384;
    std::string out;
    for (std::size_t at = 0; at < block.size() || at == 0; at += kFrame) {
      const std::string_view part = std::string_view(block).substr(at, kFrame);
      const bool last = at + kFrame >= block.size();
      const int flags = (last ? 0x4 : 0) | (at == 0 && ended ? 0x1 : 0);
      out += frame(at == 0 ? 0x1 : 0x9, flags, stream, part);
    }
    return out;
  }

  bool send_all(std::string_view bytes) { return test_support::h2::send_all(fd_, bytes); }

  // The next frame the server sends; none once it has closed the connection
  // (or the read's guard passed). Every head goes through the decoder, to
  // keep its table in step with the server's.
  std::optional<Frame> read_frame() {
    std::string head = read_exactly(9);
    if (head.size() < 9) return std::nullopt;
    Frame f;
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(head[i])); };
    const std::size_t length = (byte(0) << 16) | (byte(1) << 8) | byte(2);
    f.type = static_cast<int>(byte(3));
    f.flags = static_cast<int>(byte(4));
    f.stream = ((byte(5) & 0x7f) << 24) | (byte(6) << 16) | (byte(7) << 8) | byte(8);
    f.payload = read_exactly(length);
    if (f.payload.size() < length) return std::nullopt;
    if (f.type == 0x1) last_status_ = decode_status(f.payload);
    return f;
  }
  // The ":status" of the last head read.
  const std::optional<std::string>& last_status() const { return last_status_; }

  // The status of `stream`'s answer, read past every other frame; none when
  // the connection ends first.
  std::optional<std::string> status_of(std::uint32_t stream) {
    while (auto f = read_frame()) {
      if (f->type == 0x1 && f->stream == stream) return last_status_;
    }
    return std::nullopt;
  }

  // The error code of a GOAWAY frame.
  static std::uint32_t goaway_code(const Frame& f) {
    std::uint32_t code = 0;
    for (std::size_t i = 4; i < 8 && i < f.payload.size(); ++i)
      code = (code << 8) | static_cast<unsigned char>(f.payload[i]);
    return code;
  }

 private:
  std::string read_exactly(std::size_t n) { return test_support::h2::read_exactly(fd_, n); }
  std::optional<std::string> decode_status(const std::string& block) {
    return test_support::h2::decode_status(inflater_, block);
  }

  int fd_;
  std::string authority_;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::optional<std::string> last_status_;
};

// A thread that writes to a peer's connection: joined when the row ends,
// however it ends, after the connection is hung up so that it returns.
struct Sender {
  RawH2& peer;
  std::thread thread;
  ~Sender() {
    peer.hang_up();
    if (thread.joinable()) thread.join();
  }
};

// The frames a client reads until the server closes the connection: the
// GOAWAY's code, when one came.
std::optional<std::uint32_t> goaway_before_close(RawH2& peer) {
  std::optional<std::uint32_t> code;
  while (auto f = peer.read_frame()) {
    if (f->type == 0x7) code = RawH2::goaway_code(*f);
  }
  return code;
}

// A chunked request of `chunks` pieces from `piece` sent to the relay from a
// thread of its own: the answer, and how much the program let it send.
std::pair<RawReply, std::uint64_t> send_chunked(int port, const std::function<std::string(std::uint64_t)>& piece,
                                                std::uint64_t chunks) {
  const std::string head = fmt::format(
      "POST /v1/responses HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer pt-token-1\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n",
      port);
  int fd = connect_to(port);
  if (fd < 0) return {};
  std::atomic<std::uint64_t> sent{0};
  std::thread writer([fd, &head, &piece, chunks, &sent] {
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
    std::string batch;
    for (std::uint64_t i = 0; i <= chunks; ++i) {
      if (i < chunks) batch += piece(i);
      if (batch.size() < (1 << 16) && i < chunks) continue;
      if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) return;
      sent += batch.size();
      batch.clear();
    }
  });
  RawReply reply = read_to_close(fd);
  ::shutdown(fd, SHUT_RDWR);
  writer.join();
  ::close(fd);
  return {reply, sent.load()};
}

// Closes a row's held connections when it ends, however it ends.
struct HeldConnections {
  std::vector<int> fds;
  ~HeldConnections() { close_all(); }
  void close_all() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// A row of peers that hold the server's memory: the quiet program's peak and
// resident memory, then `hold` (the peers and what they are answered), the
// peak while they hold it, and, once `release` has let them go, the program's
// resident memory back within 32 MiB of what it was.
void weigh_held(Program& run, const char* holding, const std::function<void()>& hold, const char* released,
                const std::function<void()>& release) {
  run.weigh("a quiet program", false);
  const std::uint64_t baseline = resident_bytes(run.pid).value_or(0);
  ASSERT_NO_FATAL_FAILURE(hold());
  run.weigh(holding, true);
  release();
  if (test_support::kSanitizerBuild) return;
  std::uint64_t now = 0;
  EXPECT_TRUE(test_support::eventually(
      [&] {
        now = resident_bytes(run.pid).value_or(0);
        return now <= baseline + 32 * kMiB;
      },
      60s))
      << released << ": " << now / kMiB << " MiB resident against " << baseline / kMiB << " MiB before";
}

std::vector<Reader> loopback_server_readers() {
  return {
      // A client that opens streams past the limit with GET /health and
      // reads nothing: the server stops reading it once its answers back up,
      // and ends it once its refused streams pass their allowance.
      {"loopback_h2_unread_refusals",
       [](Program& run) {
         run.weigh("a quiet program", false);
         RawH2 peer(run.port);
         ASSERT_TRUE(peer.connected());
         Sender opener{peer, std::thread([&peer] {
                         if (!peer.send_all(RawH2::preface())) return;
                         std::string batch;
                         for (std::uint32_t i = 0; i < 1'000'000; ++i) {
                           batch += peer.get(2 * i + 1, "/health", {}, true);
                           if (batch.size() < (1 << 16)) continue;
                           if (!peer.send_all(batch)) return;
                           batch.clear();
                         }
                         (void)peer.send_all(batch);
                       })};
         // Nothing is read until the server has said why it ends the connection.
         ASSERT_TRUE(logged(run, kCalmLine));
         run.weigh("a client that opens streams past the limit and reads nothing", true);
         EXPECT_EQ(goaway_before_close(peer), std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
         RawH2 fresh(run.port);
         ASSERT_TRUE(fresh.send_all(RawH2::preface() + fresh.get(1, "/health", {}, true)));
         EXPECT_EQ(fresh.status_of(1), std::optional<std::string>("200"));
       },
       {std::string(kCalmLine)}},
      // Many HTTP/1.1 connections, each holding a head of 60 KB it never
      // ends: past the server's cap a new one is answered 503, and the
      // memory goes once they leave.
      {"loopback_held_heads_h1",
       [](Program& run) {
         HeldConnections held;
         weigh_held(
             run, "2,000 connections holding unfinished heads",
             [&] {
               const std::string head = fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pad: {}", run.port,
                                                    std::string(60'000, 'p'));
               for (int i = 0; i < 2000; ++i) {
                 const int fd = connect_to(run.port);
                 ASSERT_GE(fd, 0) << i;
                 held.fds.push_back(fd);
                 ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
               }
               // Each ends: those past the cap at once, answered 503 with it named,
               // those held once their head has waited the byte limit (408).
               std::size_t refused = 0;
               std::string sample;
               for (int fd : held.fds) {
                 RawReply reply = read_to_close(fd);
                 if (!reply.text.starts_with("HTTP/1.1 503")) continue;
                 ++refused;
                 sample = reply.text;
               }
               // 2,000 heads of 60 KB against 64 MiB: some 880 do not fit.
               EXPECT_GE(refused, 500u);
               EXPECT_TRUE(sample.ends_with(kHeldAnswer)) << sample.substr(0, 512);
             },
             "after the held heads left", [&] { held.close_all(); });
       },
       {std::string(kHeldLine)},
       kServerHeldLimit},
      // The same over HTTP/2: 40 connections of 128 streams, each with a head
      // of 60 KB and its body never ended.
      {"loopback_held_heads_h2",
       [](Program& run) {
         std::vector<std::unique_ptr<RawH2>> held;
         weigh_held(
             run, "40 connections of 128 streams with large heads",
             [&] {
               const std::vector<std::pair<std::string, std::string>> pad = {{"x-pad", std::string(60'000, 'p')}};
               for (int c = 0; c < 40; ++c) {
                 auto& peer = *held.emplace_back(std::make_unique<RawH2>(run.port));
                 ASSERT_TRUE(peer.connected());
                 std::string heads = RawH2::preface();
                 for (std::uint32_t s = 0; s < 128; ++s) heads += peer.get(2 * s + 1, "/health", pad, false);
                 ASSERT_TRUE(peer.send_all(heads)) << c;
               }
               // Every stream is answered: those past the cap 503.
               std::size_t refused = 0;
               for (auto& peer : held) {
                 for (int heads = 0; heads < 128;) {
                   auto f = peer->read_frame();
                   ASSERT_TRUE(f) << heads << " answers on a connection";
                   if (f->type != 0x1) continue;
                   ++heads;
                   if (peer->last_status() == "503") ++refused;
                 }
               }
               // 5,120 heads of 60 KB against 64 MiB: some 4,000 do not fit.
               EXPECT_GE(refused, 2000u);
             },
             "after the held streams left", [&] { held.clear(); });
       },
       {std::string(kHeldLine)},
       kServerHeldLimit},
      // A chunk extension that never ends, and 1-byte chunks each with an
      // extension of 1,000 bytes: both end at the framing bound, named,
      // having sent little.
      {"loopback_chunk_extensions",
       [](Program& run) {
         weigh_a_good_turn(run);
         const std::string endless_ext(1 << 16, 'e');
         auto [endless, endless_sent] = send_chunked(
             run.port, [&](std::uint64_t i) { return i == 0 ? std::string("5;x=") : endless_ext; }, 16 * 1024);
         json turn = json::parse(kTurn);
         turn["metadata"] = {{"padding", std::string(256 * 1024, 'p')}};
         const std::string body = turn.dump();
         const std::string ext = ";x=" + std::string(1000, 'e');
         auto [tiny, tiny_sent] = send_chunked(
             run.port, [&](std::uint64_t i) { return "1" + ext + "\r\n" + body[i] + "\r\n"; }, body.size());
         for (const auto& [reply, sent] : {std::pair{endless, endless_sent}, std::pair{tiny, tiny_sent}}) {
           EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 431")) << reply.text.substr(0, 512);
           EXPECT_TRUE(reply.text.ends_with("request chunk framing or trailers above 131072 bytes"))
               << reply.text.substr(0, 512);
           // What the kernel's buffers take beside what the server read.
           EXPECT_LT(sent, 32 * kMiB);
         }
         run.weigh("chunk extensions without end or past their body", true);
       },
       {}},
      // HTTP/2 frames that carry no data: WINDOW_UPDATE frames without end,
      // and PINGs and SETTINGS from a client that reads every acknowledgement.
      {"loopback_h2_frame_floods",
       [](Program& run) {
         run.weigh("a quiet program", false);
         {
           RawH2 peer(run.port);
           ASSERT_TRUE(peer.connected());
           Sender flood{peer, std::thread([&peer] {
                          std::string batch = RawH2::preface();
                          for (int i = 0; i < 2'000'000; ++i) {
                            batch += RawH2::window_update(0, 1);
                            if (batch.size() < (1 << 16)) continue;
                            if (!peer.send_all(batch)) return;
                            batch.clear();
                          }
                          (void)peer.send_all(batch + RawH2::ping());
                        })};
           EXPECT_EQ(goaway_before_close(peer), std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
         }
         {
           RawH2 peer(run.port);
           ASSERT_TRUE(peer.connected());
           ASSERT_TRUE(peer.send_all(RawH2::preface()));
           std::optional<std::uint32_t> goaway;
           bool ended = false;
           std::string round;
           for (int i = 0; i < 250; ++i) round += RawH2::ping() + RawH2::frame(0x4, 0, 0, "");
           for (int r = 0; r < 4000 && !ended; ++r) {
             if (!peer.send_all(round)) break;
             // Every acknowledgement is read before the next round.
             for (int acks = 0; acks < 500 && !ended;) {
               auto f = peer.read_frame();
               if (!f) {
                 ended = true;
               } else if (f->type == 0x7) {
                 goaway = RawH2::goaway_code(*f);
               } else if ((f->type == 0x6 || f->type == 0x4) && (f->flags & 0x1)) {
                 ++acks;
               }
             }
           }
           if (!ended) goaway = goaway_before_close(peer);
           EXPECT_EQ(goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
         }
         run.weigh("frames without data, without end", true);
       },
       {std::string(kCalmLine)}},
  };
}

INSTANTIATE_TEST_SUITE_P(LoopbackReaders, PeerBounds, testing::ValuesIn(loopback_server_readers()),
                         [](const testing::TestParamInfo<Reader>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peer_bounds
