#include "platform/desktop/plugins/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <fmt/format.h>

#include "platform/desktop/core.h"
#include "platform/desktop/plugins/deep_link.h"
#include "platform/facts/facts.h"
#include "platform/facts/runtime_dir.h"
#include "platform/facts/signals.h"
#include "platform/facts/small_file.h"
#include "platform/json/json_reader.h"
#include "platform/json/json_text.h"

namespace platform::desktop::plugins {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A hand-over is a command line; anything larger is not one of ours.
constexpr std::size_t kMaxMessage = 1 << 20;

// How long the hand-over's line may wait for room on standard error.
constexpr std::chrono::milliseconds kLineBeforeLogWait{2000};

std::vector<std::string> own_args() {
  // The kernel caps a command line far below this.
  const std::string all = facts::read_small_file("/proc/self/cmdline", 16u << 20).value_or(std::string());
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return args;
}

bool fill_address(const fs::path& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until a line feed or end of stream, within the deadline.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string buf;
  char chunk[4096];
  while (buf.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<std::size_t>(n));
    if (buf.size() > kMaxMessage) return std::nullopt;
  }
  if (auto nl = buf.find('\n'); nl != std::string::npos) buf.resize(nl);
  return buf;
}

}  // namespace

std::expected<void, std::string> hand_over(const fs::path& socket_path, const std::vector<std::string>& args,
                                           const std::string& cwd) {
  sockaddr_un addr{};
  if (!fill_address(socket_path, addr)) return std::unexpected("socket path too long");
  nlohmann::json msg{{"args", args}, {"cwd", cwd}};
  std::string line = platform::json::text(msg) + "\n";
  // The first instance may hold the lock a moment before it listens.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  std::string last_error;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::strerror(errno));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = write_all(fd, line);
      auto reply = ok ? read_line(fd, std::chrono::steady_clock::now() + 5s) : std::nullopt;
      ::close(fd);
      if (reply && *reply == "ok") return {};
      return std::unexpected("the running instance did not acknowledge the hand-over");
    }
    last_error = std::strerror(errno);
    ::close(fd);
    std::this_thread::sleep_for(50ms);
  }
  return std::unexpected(fmt::format("cannot reach the running instance: {}", last_error));
}

struct SingleInstancePlugin::Listener {
  int listen_fd = -1;
  int wake[2]{-1, -1};
  Callback callback;

  ~Listener() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake) {
      if (fd >= 0) ::close(fd);
    }
  }
};

SingleInstancePlugin::SingleInstancePlugin(Callback callback, SingleInstanceOptions options)
    : callback_(std::move(callback)), options_(std::move(options)) {}

SingleInstancePlugin::~SingleInstancePlugin() {
  if (listener_ && listener_->wake[1] >= 0) {
    char c = 'q';
    [[maybe_unused]] auto n = ::write(listener_->wake[1], &c, 1);
  }
  if (acceptor_.joinable()) {
    // Destroyed on the acceptor's own thread: its loop holds the listener
    // and ends at the wake-up once this returns.
    if (acceptor_.get_id() == std::this_thread::get_id()) {
      acceptor_.detach();
    } else {
      acceptor_.join();
    }
  }
  if (listener_) ::unlink(socket_path_.c_str());
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

std::expected<void, std::string> SingleInstancePlugin::setup(const AppHandle& app, const nlohmann::json&) {
  std::string id = app.config().identifier.empty() ? std::string("app") : app.config().identifier;
  const std::string socket_name = id + ".single-instance.sock";
  fs::path dir = options_.runtime_dir;
  if (dir.empty()) {
    // A second start makes the same choice, so it finds the first's socket.
    auto rt = facts::runtime_dir_for(socket_name.size());
    if (!rt && rt.error() == std::errc::filename_too_long)
      return std::unexpected(facts::socket_path_too_long_text(socket_name));
    if (!rt) return std::unexpected(fmt::format("no runtime folder: {}", rt.error().message()));
    dir = *rt;
  }
  fs::path lock_path = dir / (id + ".single-instance.lock");
  socket_path_ = dir / socket_name;

  lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd_ < 0) return std::unexpected(fmt::format("cannot open {}: {}", lock_path.string(), std::strerror(errno)));
  if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another start holds the lock: hand over and end.
    std::vector<std::string> args = options_.args.empty() ? own_args() : options_.args;
    std::error_code ec;
    std::string cwd = fs::current_path(ec).string();
    auto sent = hand_over(socket_path_, args, cwd);
    // Whoever started it learns why no window of its own opens. No log writer
    // exists yet: one bounded write, so that a full pipe or a gone reader on
    // standard error neither holds this start nor ends it by a signal.
    const std::string& product = app.config().product_name;
    const std::string line = sent ? fmt::format("{} is already running; this start handed over to it.",
                                                product.empty() ? "The application" : product)
                                  : fmt::format("single-instance: {}", sent.error());
    (void)facts::write_line_before_log(STDERR_FILENO, line, kLineBeforeLogWait);
    ::close(lock_fd_);
    lock_fd_ = -1;
    int code = sent ? 0 : kHandOverFailedStatus;
    if (options_.end_process) {
      options_.end_process(code);
    } else {
      std::_Exit(code);
    }
    return std::unexpected("the application is already running");
  }

  // We are the first: a stale socket of a dead run goes.
  ::unlink(socket_path_.c_str());
  sockaddr_un addr{};
  if (!fill_address(socket_path_, addr)) {
    return std::unexpected(fmt::format("socket path too long: {} is {} bytes, a socket's path at most {}",
                                       socket_path_.string(), socket_path_.native().size(), sizeof addr.sun_path - 1));
  }
  auto listener = std::make_shared<Listener>();
  listener->callback = callback_;
  listener->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener->listen_fd < 0) return std::unexpected(std::strerror(errno));
  mode_t old = ::umask(0077);
  int b = ::bind(listener->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (b != 0 || ::listen(listener->listen_fd, 8) != 0) {
    return std::unexpected(fmt::format("cannot listen on {}: {}", socket_path_.string(), std::strerror(errno)));
  }
  if (::pipe2(listener->wake, O_CLOEXEC) != 0) {
    std::string e = std::strerror(errno);
    ::unlink(socket_path_.c_str());
    return std::unexpected(e);
  }
  listener_ = listener;
  acceptor_ = std::thread([listener = std::move(listener), core = std::weak_ptr<detail::AppCore>(app.core())] {
    accept_loop(listener, core);
  });
  return {};
}

// The socket's name goes when the loop ends, on the loop's thread: the last
// reference to the application may be dropped on the acceptor's thread, whose
// clean-up can then race the process's own end.
void SingleInstancePlugin::on_run_event(const AppHandle&, const RunEvent& event) {
  if (event.kind == RunEventKind::exit && listener_) ::unlink(socket_path_.c_str());
}

void SingleInstancePlugin::accept_loop(std::shared_ptr<Listener> listener, std::weak_ptr<detail::AppCore> core) {
  for (;;) {
    pollfd fds[2] = {{listener->listen_fd, POLLIN, 0}, {listener->wake[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listener->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle_client(*listener, fd, core);
    ::close(fd);
  }
}

void SingleInstancePlugin::handle_client(const Listener& listener, int fd, const std::weak_ptr<detail::AppCore>& weak) {
  // Only our own user may hand us arguments.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
  auto line = read_line(fd, std::chrono::steady_clock::now() + 5s);
  if (!line) return;
  auto msg = platform::json::parse_or_discarded(*line);
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array()) return;
  std::vector<std::string> args;
  for (const auto& a : msg["args"]) {
    if (a.is_string()) args.push_back(a.get<std::string>());
  }
  std::string cwd = msg.value("cwd", "");
  write_all(fd, "ok\n");
  auto core = weak.lock();
  if (!core) return;
  core->run_on_main_thread([weak, cb = listener.callback, args = std::move(args), cwd = std::move(cwd)]() mutable {
    auto core = weak.lock();
    if (!core) return;
    AppHandle app(core);
    if (cb) cb(app, args, cwd);
    if (auto dl = app.plugin_as<DeepLinkPlugin>("deep-link")) dl->handle_args(app, args);
  });
}

std::shared_ptr<SingleInstancePlugin> make_single_instance_plugin(SingleInstancePlugin::Callback callback,
                                                                  SingleInstanceOptions options) {
  return std::make_shared<SingleInstancePlugin>(std::move(callback), std::move(options));
}

}  // namespace platform::desktop::plugins
