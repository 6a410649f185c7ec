/*
 * Runs a TCP server on threads that speaks newline-delimited JSON as the Blender extension does.
 * The constructor starts accept_loop, which gives each connection a thread in serve; serve cuts
 * the stream into lines, records each command, asks next_action for a reply and lets act send it.
 * next_action prefers what a test scripted, then the simulated scene, then the managed operations,
 * and ends with an echo. Test threads and connection threads share the records, scripts, scene and
 * ledger under mu_, and cv_ wakes wait_for when a command arrives. stop() ends the threads and
 * must finish before the members go away.
 */
#include "tests/fakes/fake_blender_extension.h"
#include "tests/support/file_text.h"

#include <atomic>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace fakes {

using nlohmann::json;

BlenderAction BlenderAction::reply(const json& value, std::chrono::milliseconds delay) {
  BlenderAction a;
  // The compact dump escapes line breaks inside strings, so the one added here is the frame's sole
  // newline and marks its end.
  a.bytes = value.dump() + "\n";
  a.delay = delay;
  return a;
}

// Sends the bytes as given. No newline is added, so a client keeps waiting for the end of the line
// unless `bytes` holds one.
BlenderAction BlenderAction::raw(std::string bytes, std::chrono::milliseconds delay) {
  BlenderAction a;
  a.bytes = std::move(bytes);
  a.delay = delay;
  return a;
}

// Closes the connection after the delay without sending a byte.
BlenderAction BlenderAction::drop(std::chrono::milliseconds delay) {
  BlenderAction a;
  a.kind = Kind::close;
  a.delay = delay;
  return a;
}

// Sends the bytes and then closes, which lets a test cut a reply off at any point.
BlenderAction BlenderAction::partial_then_close(std::string bytes) {
  BlenderAction a;
  a.kind = Kind::send_close;
  a.bytes = std::move(bytes);
  return a;
}

// Builds a valid success reply of exactly `total` bytes, the newline included, for tests of size
// limits. The fixed text takes 30 + 2 bytes, so sized(100, true) has 100 - 33 = 67 'x' in its
// result. A total below the fixed part throws.
BlenderAction BlenderAction::sized(std::size_t total, bool newline) {
  std::string head = R"({"status":"success","result":")";
  std::string tail = R"("})";
  std::size_t fixed = head.size() + tail.size() + (newline ? 1 : 0);
  if (total < fixed) throw std::invalid_argument("reply too small");
  BlenderAction a;
  a.bytes = head + std::string(total - fixed, 'x') + tail + (newline ? "\n" : "");
  // Hands the reply to send() in pieces of at most 64 KiB.
  a.piece = 65536;
  return a;
}

FakeBlenderExtension::FakeBlenderExtension(Options options) : options_(std::move(options)) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  // A listener passed in must already be bound and listening, since this branch merely reads its
  // port. The object takes it over, and stop() closes it.
  if (options_.listen_fd >= 0) {
    listen_fd_ = options_.listen_fd;
    if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("fake Blender extension cannot read its listener");
    }
    port_ = ntohs(addr.sin_port);
    // The identity is set before the acceptor starts, so no client can be answered with an empty
    // one.
    change_instance();
    acceptor_ = std::thread([this] { accept_loop(); });
    return;
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(options_.port);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake Blender extension cannot listen");
  }
  // Read back from the socket, because with a requested port of 0 the kernel picks the number.
  port_ = ntohs(addr.sin_port);
  change_instance();
  acceptor_ = std::thread([this] { accept_loop(); });
}

FakeBlenderExtension::~FakeBlenderExtension() { stop(); }

// Ends the server and waits for its threads; a second call returns at once. The order matters:
// stopping_ is set before the listener is shut down, so the failing accept4 ends the loop instead
// of being retried. The acceptor is joined before workers_ is taken, so no thread can be added
// afterwards.
void FakeBlenderExtension::stop() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    // Wakes workers blocked in recv or send. One that is sleeping through an action's delay
    // finishes that sleep first, and the join below waits for it.
    for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock. Each worker takes mu_ on its way out,
    // so joining while holding it would deadlock.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  cv_.notify_all();
}

void FakeBlenderExtension::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      continue;
    }
    // Held until the worker is started, so stop() sees the descriptor and its thread together, and
    // a fast worker cannot remove its descriptor before it was added.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    client_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Queues one reply for commands of this type. Each is used once, in the order added; when the
// queue is empty, the type gets its built-in answer again.
void FakeBlenderExtension::script(const std::string& type, BlenderAction action) {
  std::lock_guard lock(mu_);
  scripts_[type].push_back(std::move(action));
}

std::vector<json> FakeBlenderExtension::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<std::string> FakeBlenderExtension::received_types() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& c : received_) out.push_back(c.value("type", std::string()));
  return out;
}

std::size_t FakeBlenderExtension::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// Connections that have not sent a single byte. One that closed without speaking stays in the
// count; half a line is enough to leave it.
std::size_t FakeBlenderExtension::silent_connections() const {
  std::lock_guard lock(mu_);
  return connections_ - spoken_connections_;
}

// Waits until at least `count` commands of this type have arrived since the start, not since this
// call, so earlier ones count too. Returns false when the limit passes first. A command counts
// once it is recorded, which is before its reply goes out.
bool FakeBlenderExtension::wait_for(const std::string& type, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(received_.begin(), received_.end(), [&](const json& c) {
             return c.value("type", std::string()) == type;
           })) >= count;
  });
}

std::string FakeBlenderExtension::tiny_png() {
  static const unsigned char bytes[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
      0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x11, 0x49,
      0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xc0, 0xf0, 0x1f, 0x8c, 0x80, 0x18, 0x00, 0x1d, 0xf0, 0x03,
      0xfd, 0xd3, 0xd0, 0x7d, 0x26, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The size is passed because the data contains zero bytes, at which a plain C string would end.
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// Queues work to run once, on the connection's thread, before the next command of this type is
// answered. Work that blocks holds back that connection's reply but not the other connections.
void FakeBlenderExtension::before_answering(const std::string& type, std::function<void()> work) {
  std::lock_guard lock(mu_);
  before_answering_[type].push_back(std::move(work));
}

BlenderAction FakeBlenderExtension::next_action(const json& command) {
  std::string type = command.value("type", std::string());
  std::function<void()> work;
  {
    std::lock_guard lock(mu_);
    if (auto it = before_answering_.find(type); it != before_answering_.end() && !it->second.empty()) {
      work = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  // Runs without mu_, so the work may call script(), set_scene() and other locking methods here.
  // It also runs before the script lookup, so an action it adds can answer this very command.
  if (work) work();
  {
    std::lock_guard lock(mu_);
    auto it = scripts_.find(type);
    if (it != scripts_.end() && !it->second.empty()) {
      BlenderAction a = std::move(it->second.front());
      it->second.pop_front();
      return a;
    }
  }
  // A scripted action has already returned by now, so it replaces the scene's handling entirely: a
  // scripted save, for example, writes nothing.
  if (!options_.scene_path.empty()) {
    if (auto a = scene_action(type, command.value("params", json::object()))) return std::move(*a);
  }
  if (options_.managed && (type == "bridge_health" || type.starts_with("operation_"))) {
    return BlenderAction::reply(managed_reply(command));
  }
  // Writes the file and goes on to the echo reply at the end. The copy and screenshot cases below
  // send a reply of their own.
  if (type == "save_as_mainfile" && options_.write_saved_files) {
    const json params = command.value("params", json::object());
    if (params.contains("filepath") && params["filepath"].is_string()) {
      std::ofstream(params["filepath"].get<std::string>()) << "BLENDER";
    }
  }
  if (type == "save_scene_copy" && options_.scene_copy) {
    const json params = command.value("params", json::object());
    if (params.contains("filepath") && params["filepath"].is_string()) {
      std::ofstream(params["filepath"].get<std::string>()) << "BLENDER-COPY";
    }
    return BlenderAction::reply({{"status", "success"}, {"result", *options_.scene_copy}});
  }
  if (type == "get_viewport_screenshot" && options_.write_screenshots) {
    const json params = command.value("params", json::object());
    if (params.contains("filepath") && params["filepath"].is_string()) {
      const std::string path = params["filepath"].get<std::string>();
      std::ofstream(path, std::ios::binary) << tiny_png();
      return BlenderAction::reply({{"status", "success"}, {"result", {{"path", path}, {"width", 2}, {"height", 2}}}});
    }
  }
  if (type == "handshake") {
    // A legacy server does not know the handshake, and its versions come from get_blender_info
    // instead. With a scene path set, scene_action answers that command first.
    if (options_.handshake == Handshake::legacy) {
      return BlenderAction::reply({{"status", "error"}, {"message", "Unknown command type: handshake"}});
    }
    json result{{"protocol", options_.protocol}, {"server_version", options_.version}};
    if (options_.reload_failed) result["reload_failed"] = true;
    return BlenderAction::reply({{"status", "success"}, {"result", result}});
  }
  if (type == "get_blender_info" && options_.handshake == Handshake::legacy) {
    return BlenderAction::reply(
        {{"status", "success"},
         {"result", {{"protocol_version", options_.protocol}, {"addon_version", options_.version}}}});
  }
  // Any other command succeeds and gets its type and params back, so a test can check what was
  // passed on.
  return BlenderAction::reply(
      {{"status", "success"}, {"result", {{"type", type}, {"params", command.value("params", json())}}}});
}

namespace {
std::string read_all(const std::string& path) { return test_support::file_text(path); }
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// Gives an empty string for a missing key, a value that is not a string, or params that are not an
// object. The contains() check comes first because operator[] on const JSON requires the key to
// exist.
std::string text_param(const json& params, const char* key) {
  if (!params.is_object() || !params.contains(key) || !params[key].is_string()) return {};
  return params[key].get<std::string>();
}
}  // namespace

// Sets the file and the open copy together, so no edits are pending afterwards. With unsaved_edits
// a test calls this first, as the constructor does not load the file into open_scene_.
void FakeBlenderExtension::set_scene(const std::string& bytes) {
  std::lock_guard lock(mu_);
  write_all(options_.scene_path, bytes);
  open_scene_ = bytes;
}
// With unsaved_edits the open scene lives in memory and may differ from the file. Without it,
// edits go straight to the file, so the file is the open scene.
std::string FakeBlenderExtension::open_scene() const {
  std::lock_guard lock(mu_);
  return options_.unsaved_edits ? open_scene_ : read_all(options_.scene_path);
}
std::string FakeBlenderExtension::scene() const {
  std::lock_guard lock(mu_);
  return read_all(options_.scene_path);
}
void FakeBlenderExtension::set_capture_mode(CaptureMode mode) {
  std::lock_guard lock(mu_);
  capture_mode_ = mode;
}
void FakeBlenderExtension::set_thumbnail_bytes(std::string png) {
  std::lock_guard lock(mu_);
  thumbnail_bytes_ = std::move(png);
}

void FakeBlenderExtension::set_graph_bytes(std::string bytes) {
  std::lock_guard lock(mu_);
  graph_bytes_ = std::move(bytes);
}

void FakeBlenderExtension::set_thumbnail_report(nlohmann::json members) {
  std::lock_guard lock(mu_);
  thumbnail_report_ = std::move(members);
}

// Simulates the commands that read or change the scene file. Returns nullopt for a type it does
// not handle, and next_action then tries its other answers. mu_ is held throughout, so commands
// from several connections change the scene one at a time.
std::optional<BlenderAction> FakeBlenderExtension::scene_action(const std::string& type, const json& params) {
  std::lock_guard lock(mu_);
  auto ok = [](json result) { return BlenderAction::reply({{"status", "success"}, {"result", std::move(result)}}); };
  if (type == "get_blender_info") {
    json r{{"blend_filepath", options_.unsaved ? std::string() : options_.scene_path},
           {"blender_version_string", "4.2.1"},
           {"is_saved", !options_.unsaved}};
    if (options_.process_id) r["process_id"] = *options_.process_id;
    return ok(r);
  }
  if (type == "execute_code") {
    // Running code is modelled as appending its text on a new line: scene "A" and code "B" give
    // "A\nB", in memory or in the file.
    if (options_.unsaved_edits)
      open_scene_ += "\n" + text_param(params, "code");
    else
      std::ofstream(options_.scene_path, std::ios::binary | std::ios::app) << "\n" << text_param(params, "code");
    return ok({{"executed", true}});
  }
  if (type == "save_mainfile") {
    if (options_.unsaved_edits) write_all(options_.scene_path, open_scene_);
    return ok({{"saved", true}});
  }
  if (type == "revert_mainfile") {
    // Drops pending edits by reloading what was last saved.
    open_scene_ = read_all(options_.scene_path);
    return ok({{"reverted", true}});
  }
  // The thumbnail report: a current-view screenshot acknowledged as such, or
  // the offscreen strategy; members set by the test replace these.
  auto report = [&](const std::string& path, bool current_view) {
    json t{{"path", path}, {"width", 2}, {"height", 2}};
    if (current_view) {
      t["capture_intent"] = "current_view";
      t["strategy"] = "_thumbnail_viewport_screenshot";
      t["color_managed"] = true;
    } else {
      t["strategy"] = "_thumbnail_offscreen_gpu";
    }
    // Applied last, so the test's members win over the defaults and may add new ones. The 2 by 2
    // size is reported whatever thumbnail bytes are set, unless replaced here.
    for (const auto& [key, value] : thumbnail_report_.items()) t[key] = value;
    return t;
  };
  if (type == "get_scene_thumbnail") {
    const std::string path = text_param(params, "filepath");
    // Written before the reply is built, so the file is in place when the client reads the answer.
    write_all(path, thumbnail_bytes_.value_or(tiny_png()));
    return ok(report(path, params.value("capture_intent", std::string()) == "current_view"));
  }
  if (type == "revert_mainfile_if_project") {
    // The paths are compared as plain text, so another spelling of the same file does not match. A
    // mismatch still replies with success, but "reverted" is false and the edits stay.
    const bool same = text_param(params, "expected_filepath") == options_.scene_path;
    if (same) open_scene_ = read_all(options_.scene_path);
    return ok({{"reverted", same}, {"missing_external_images", 0}});
  }
  if (type != "capture_checkpoint") return std::nullopt;
  if (capture_mode_ == CaptureMode::unsupported)
    return BlenderAction::reply({{"status", "error"}, {"message", "Unknown command type: capture_checkpoint"}});
  const std::string staged = text_param(params, "staged_path");
  // The checkpoint takes the scene as it is open, pending edits included, and leaves the scene
  // file untouched.
  write_all(staged, options_.unsaved_edits ? open_scene_ : read_all(options_.scene_path));
  if (struct stat st{}; options_.capture_keeps_times && ::stat(options_.scene_path.c_str(), &st) == 0) {
    // Gives the staged copy the scene file's access and modification times. This has to follow
    // write_all, which would set a new modification time.
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ::utimensat(AT_FDCWD, staged.c_str(), times, 0);
  }
  // The staged file exists but the graph and thumbnail do not, and the client gets a closed
  // connection in place of a reply.
  if (capture_mode_ == CaptureMode::drop_after_write) return BlenderAction::drop();
  const std::string graph = text_param(params, "scene_graph_path");
  write_all(graph,
            graph_bytes_.value_or(json{{"objects", json::array({{{"name", "Cube"}, {"type", "MESH"}}})}}.dump()));
  const std::string thumb = text_param(params, "thumbnail_path");
  write_all(thumb, thumbnail_bytes_.value_or(tiny_png()));
  // An unsaved scene has no path of its own, so the reply names the managed path from the request.
  // The other_file mode then alters the name, turning "a.blend" into "a.blend.other", so the
  // capture seems to come from a different file.
  std::string named = options_.unsaved ? text_param(params, "managed_filepath") : options_.scene_path;
  if (capture_mode_ == CaptureMode::other_file) named += ".other";
  json r{{"blend_filepath", named},
         {"staged_path", staged},
         {"scene_graph_path", graph},
         {"thumbnail", report(thumb, params.value("current_view", false))}};
  if (options_.process_id) r["process_id"] = *options_.process_id;
  return ok(r);
}

// Carries out one action and returns whether the connection stays open. That is true only for
// Kind::send with every byte accepted; send_close sends its bytes and then returns false.
bool FakeBlenderExtension::act(int fd, const BlenderAction& action) {
  if (action.delay.count() > 0) std::this_thread::sleep_for(action.delay);
  if (action.kind == BlenderAction::Kind::close) return false;
  std::size_t off = 0;
  while (off < action.bytes.size()) {
    // A piece size of 0 means all that is left. send() may accept less than asked, so `off` moves
    // by what it returned.
    std::size_t n = action.piece == 0 ? action.bytes.size() - off : std::min(action.piece, action.bytes.size() - off);
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE could
    // end the test process.
    ssize_t w = ::send(fd, action.bytes.data() + off, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
    if (action.piece_pause.count() > 0 && off < action.bytes.size()) std::this_thread::sleep_for(action.piece_pause);
  }
  return action.kind == BlenderAction::Kind::send;
}

void FakeBlenderExtension::serve(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Holds received bytes not yet handled, since one recv may bring part of a command or several.
  // After "A\nB", line A is answered while "B" waits here for its newline. Commands on one
  // connection are therefore answered in order, one at a time.
  std::string pending;
  char buf[65536];
  bool open = true;
  bool spoke = false;
  while (open) {
    auto nl = pending.find('\n');
    if (nl == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!spoke) {
        spoke = true;
        std::lock_guard lock(mu_);
        ++spoken_connections_;
      }
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    std::string line = pending.substr(0, nl);
    pending.erase(0, nl + 1);
    json command = json::parse(line, nullptr, false);
    {
      std::lock_guard lock(mu_);
      // Recorded before the answer is chosen, so a client that has its reply finds the command in
      // received(). The raw line is kept without its newline.
      raw_frames_.push_back(line);
      received_.push_back(command);
    }
    cv_.notify_all();
    open = act(fd, next_action(command));
  }
  ::shutdown(fd, SHUT_RDWR);
  // Held across both the removal and the close. Once closed, the descriptor number can be reused,
  // and stop() must not find it in the list and shut down an unrelated socket.
  std::lock_guard lock(mu_);
  client_fds_.erase(std::remove(client_fds_.begin(), client_fds_.end(), fd), client_fds_.end());
  ::close(fd);
}

// --- Managed service ------------------------------------------------------------------

std::string FakeBlenderExtension::instance() const {
  std::lock_guard lock(mu_);
  return instance_;
}

// Takes a new identity, as if the extension had restarted. The counter is shared by all fakes in
// the process and the process id is part of the text: n = 1 in process 4242 gives
// "00000001-0000-4000-8000-000000001092". Ticket numbers start again, while ledger entries stay;
// their tickets begin with the old identity, so reserve and the active count pass over them.
void FakeBlenderExtension::change_instance() {
  static std::atomic<std::uint32_t> counter{1};
  std::uint32_t n = counter.fetch_add(1);
  std::lock_guard lock(mu_);
  instance_ = fmt::format("{:08x}-0000-4000-8000-{:012x}", n, static_cast<std::uint64_t>(::getpid()));
  issued_ = 0;
}

void FakeBlenderExtension::set_foreign_active(std::uint64_t count) {
  std::lock_guard lock(mu_);
  foreign_active_ = count;
}

std::vector<FakeBlenderExtension::Operation> FakeBlenderExtension::ledger() const {
  std::lock_guard lock(mu_);
  return ledger_;
}

std::vector<std::string> FakeBlenderExtension::raw_frames() const {
  std::lock_guard lock(mu_);
  return raw_frames_;
}

void FakeBlenderExtension::set_health_extra(json extra) {
  std::lock_guard lock(mu_);
  options_.health_extra = std::move(extra);
}

// Answers health and operation commands from the ledger. The type must be "bridge_health" or start
// with "operation_", which next_action checks, because the prefix is cut off by length below. The
// lock covers the whole call, so two reservations cannot both find the ledger idle.
json FakeBlenderExtension::managed_reply(const json& command) {
  std::lock_guard lock(mu_);
  const std::string type = command.value("type", std::string());
  const json params = command.value("params", json::object());
  // Starts from the count the test set for other clients and adds this identity's unfinished
  // operations. Either kind makes a new reservation busy.
  std::uint64_t active = foreign_active_;
  for (const auto& op : ledger_) {
    if (op.state != "terminal" && op.ticket.starts_with(instance_)) ++active;
  }
  if (type == "bridge_health") {
    json caps = json::array({"managed_ops_v1"});
    if (options_.plugin_ops) caps.push_back("managed_plugin_ops_v1");
    json result{{"managed", true},
                {"op", "health"},
                {"protocol", options_.protocol},
                {"capabilities", caps},
                {"instance", instance_},
                {"issued", issued_},
                {"scene_epoch", scene_epoch_},
                {"active_count", active},
                {"background", true},
                {"blender_version", options_.version},
                {"exports", json::object()}};
    if (options_.process_id) result["process_id"] = *options_.process_id;
    // Merged last, so a test can replace any member above as well as add to them.
    for (const auto& [key, value] : options_.health_extra.items()) result[key] = value;
    return {{"status", "success"}, {"result", result}};
  }
  const std::string op = type.substr(std::string("operation_").size());
  auto error = [&](std::string code) {
    return json{{"status", "error"}, {"result", {{"managed", true}, {"op", type}, {"code", code}}}};
  };
  // The pointer leads into ledger_ and would dangle after a push_back. Reserve is the one branch
  // that adds an entry, and it returns before find is used.
  auto find = [&](const std::string& ticket) -> Operation* {
    for (auto& o : ledger_) {
      if (o.ticket == ticket) return &o;
    }
    return nullptr;
  };
  auto state_reply = [&](const Operation& o, const std::string& name) {
    return json{{"status", "success"},
                {"result",
                 {{"managed", true}, {"op", name}, {"ticket", o.ticket}, {"state", o.state}, {"outcome", o.outcome}}}};
  };
  if (op == "reserve") {
    std::string key = params.value("key", std::string());
    // A known key is looked up before the busy check, so repeating a reservation returns the same
    // ticket even while its operation is active. The same key with another digest is a conflict.
    for (auto& o : ledger_) {
      if (o.key == key && o.ticket.starts_with(instance_)) {
        if (o.digest != params.value("digest", std::string())) return error("key_conflict");
        return state_reply(o, "reserve");
      }
    }
    if (active != 0) return error("managed_operation_busy");
    Operation o;
    // Tickets count from 1 within an identity, so the first is "<instance>:1".
    o.ticket = fmt::format("{}:{}", instance_, ++issued_);
    o.key = key;
    o.command_type = params.value("command_type", std::string());
    o.digest = params.value("digest", std::string());
    ledger_.push_back(o);
    return state_reply(ledger_.back(), "reserve");
  }
  Operation* o = find(params.value("ticket", std::string()));
  if (o == nullptr) return error("unknown_ticket");
  if (op == "submit") {
    // An operation runs once. Submitting it again reports its state and leaves the scene epoch
    // alone.
    if (o->state != "reserved") return state_reply(*o, "submit");
    if (params.value("digest", std::string()) != o->digest) return error("digest_mismatch");
    o->command_json = params.value("command_json", std::string());
    // The work finishes within the submit itself, so this reply already shows the terminal state
    // and carries the response.
    o->state = "terminal";
    o->outcome = "completed";
    ++scene_epoch_;
    json reply = state_reply(*o, "submit");
    reply["response"] = {{"status", "success"}, {"result", {{"executed", true}}}};
    return reply;
  }
  // Every other operation name gets the current state and changes nothing. "result" adds the
  // response, beside the "result" member, once the operation is terminal.
  json reply = state_reply(*o, op);
  if (op == "result" && o->state == "terminal")
    reply["response"] = {{"status", "success"}, {"result", {{"executed", true}}}};
  return reply;
}

}  // namespace fakes
