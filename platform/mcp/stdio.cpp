#include "platform/mcp/stdio.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/sync.h"
#include "platform/async/time.h"
#include "platform/facts/child_process.h"
#include "platform/json/json_text.h"

namespace platform::mcp {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

struct StdioTransport::Shared {
  InboundQueue inbound;
  facts::UniqueFd pidfd;
  std::uint32_t pid = 0;
  async::Mutex write_mu;
  std::unique_ptr<asio::posix::stream_descriptor> stdin_pipe;  // guarded by write_mu; null once closed
  std::atomic<bool> closed{false};
  // Cancelled when the transport closes: a send waiting on a pipe nobody
  // reads gives up, so that the close need not wait for it.
  async::CancellationToken closing;
  async::CancellationToken stderr_done;

  mutable std::mutex err_mu;
  std::string err_kept;                            // guarded by err_mu
  std::size_t err_limit = 0;                       // constant
  std::function<void(std::string_view)> err_sink;  // guarded by err_mu

  // The group is signalled only while its leader is our un-reaped child: until
  // then its id cannot name anyone else's group. A kill and the reap never
  // interleave.
  mutable std::mutex reap_mu;
  bool reaped = false;  // guarded by reap_mu
  void kill_group(int signo) const {
    std::lock_guard lock(reap_mu);
    if (!reaped && pid > 1) ::kill(-static_cast<pid_t>(pid), signo);
  }
  void reap() {
    std::lock_guard lock(reap_mu);
    if (reaped || !pidfd.valid()) return;
    facts::wait_child(pidfd.get());
    pidfd.reset();
    reaped = true;
  }
};

std::optional<fs::path> find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return fs::path(name);
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path_value = entry.substr(5);
  }
  std::size_t start = 0;
  while (start <= path_value.size()) {
    auto end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    std::string dir = path_value.substr(start, end - start);
    if (dir.empty()) dir = ".";
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// What a line's buffer keeps between lines; a longer one is given back.
constexpr std::size_t kKeptLineCapacity = 1u << 20;

// One write(2) that cannot end this process with SIGPIPE when the server has
// gone: the signal is blocked on this thread for the call and a pending one
// is taken before the old mask comes back.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size, int& error) {
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t n = ::write(fd, data, size);
  error = n < 0 ? errno : 0;
  if (n < 0 && error == EPIPE) {
    const timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return n;
}

// Empties a line read; one that grew past a few pages gives its memory back.
void release_line(std::string& line) {
  if (line.capacity() > kKeptLineCapacity) {
    std::string().swap(line);
  } else {
    line.clear();
  }
}

asio::awaitable<void> read_stdout(std::shared_ptr<StdioTransport::Shared> shared, int fd) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(executor, fd);
  std::string line;
  char buf[16 * 1024];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::string_view chunk(buf, n);
    while (!chunk.empty()) {
      auto nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        // A message line longer than a message may be ends the connection,
        // before the line's buffer grows past the limit.
        if (line.size() + chunk.size() > kMaxMessageBytes) {
          shared->inbound.fail(
              fmt::format("the MCP server sent a line of more than {} bytes without its end", kMaxMessageBytes));
          co_return;
        }
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) {
        // A line that is not JSON (a server printing to the wrong stream), or
        // one of more values than a message may hold, is skipped.
        auto messages = parse_messages(line);
        const std::size_t bytes = line.size();
        // The text goes once parsed: a message at its bound is held once
        // more only while it is parsed, and a long line's memory is not kept
        // for the connection's life.
        release_line(line);
        if (messages && !push_messages(shared->inbound, std::move(*messages), bytes)) {
          // A server that floods us ends with its connection.
          shared->kill_group(SIGKILL);
          co_return;
        }
      }
      release_line(line);
    }
  }
  shared->inbound.end();
}

// Waits until the pipe takes bytes again; false when it failed or the
// transport is closing.
asio::awaitable<bool> writable(asio::posix::stream_descriptor& pipe, const async::CancellationToken& closing) {
  auto wait = [](asio::posix::stream_descriptor& p) -> asio::awaitable<bool> {
    boost::system::error_code ec;
    co_await p.async_wait(asio::posix::stream_descriptor::wait_write, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  auto first = co_await async::race(wait(pipe), closing.cancelled());
  co_return first.index() == 0 && std::get<0>(first);
}

asio::awaitable<void> read_stderr(std::shared_ptr<StdioTransport::Shared> shared, int fd) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor pipe(executor, fd);
  char buf[1024];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await pipe.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    std::function<void(std::string_view)> sink;
    {
      std::lock_guard lock(shared->err_mu);
      if (shared->err_sink) {
        sink = shared->err_sink;
      } else {
        std::size_t room = shared->err_limit - std::min(shared->err_limit, shared->err_kept.size());
        shared->err_kept.append(buf, std::min(room, n));
      }
    }
    if (sink) sink(std::string_view(buf, n));
  }
  shared->stderr_done.cancel();
}

asio::awaitable<bool> pidfd_readable(int pidfd, std::chrono::milliseconds limit) {
  int dup_fd = ::dup(pidfd);
  if (dup_fd < 0) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor watch(executor, dup_fd);
  auto wait = [](asio::posix::stream_descriptor& w) -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await w.async_wait(asio::posix::stream_descriptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  };
  auto waited = co_await async::with_timeout(limit, wait(watch));
  co_return waited.has_value();
}

}  // namespace

std::expected<std::shared_ptr<StdioTransport>, std::string> StdioTransport::start(const StdioSpec& spec,
                                                                                  async::Handle runtime) {
  facts::ChildSpec child_spec{.program = spec.program, .args = spec.args, .env = spec.env};
  auto child = facts::start_child(child_spec);
  if (!child) return std::unexpected(child.error());
  std::shared_ptr<StdioTransport> t(new StdioTransport());
  t->shared_ = std::make_shared<Shared>();
  auto& shared = *t->shared_;
  shared.pid = child->pid;
  shared.pidfd = std::move(child->pidfd);
  shared.err_limit = spec.stderr_limit;
  shared.stdin_pipe = std::make_unique<asio::posix::stream_descriptor>(runtime.executor(), child->stdin_fd.release());
  boost::system::error_code ec;
  shared.stdin_pipe->non_blocking(true, ec);
  t->pid_ = child->pid;
  runtime.spawn(read_stdout(t->shared_, child->stdout_fd.release()));
  runtime.spawn(read_stderr(t->shared_, child->stderr_fd.release()));
  return t;
}

StdioTransport::~StdioTransport() { abort(); }

asio::awaitable<std::expected<void, std::string>> StdioTransport::send(json message) {
  std::string line = platform::json::text(message);
  line += '\n';
  auto shared = shared_;
  auto guard = co_await shared->write_mu.lock();
  if (!shared->stdin_pipe || shared->closed)
    co_return std::unexpected(std::string("Transport closed: the MCP server's input is closed"));
  auto& pipe = *shared->stdin_pipe;
  std::size_t done = 0;
  // A line cut short (the send cancelled or failed midway) would run into
  // the next one: the server cannot be spoken to any more.
  struct Torn {
    Shared& shared;
    const std::size_t& done;
    std::size_t size;
    ~Torn() {
      if (done > 0 && done < size) shared.kill_group(SIGKILL);
    }
  } torn{*shared, done, line.size()};
  while (done < line.size()) {
    int error = 0;
    ssize_t n = write_without_sigpipe(pipe.native_handle(), line.data() + done, line.size() - done, error);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      co_return std::unexpected(std::error_code(error, std::generic_category()).message());
    }
    const bool ready = co_await writable(pipe, shared->closing);
    if (!ready) co_return std::unexpected(std::string("Transport closed: the MCP server's input is closed"));
  }
  co_return std::expected<void, std::string>{};
}

asio::awaitable<std::optional<json>> StdioTransport::receive() {
  auto shared = shared_;
  auto next = co_await shared->inbound.next();
  co_return next;
}

asio::awaitable<void> StdioTransport::close() {
  auto shared = shared_;
  if (shared->closed.exchange(true)) co_return;
  shared->closing.cancel();
  {
    // Every holder of the lock gives up at the cancel above: this wait is short.
    auto guard = co_await shared->write_mu.lock();
    shared->stdin_pipe.reset();
  }
  // A polite end first; a server that has not ended within 2 seconds is killed.
  shared->kill_group(SIGTERM);
  bool ended = shared->pidfd.valid() ? co_await pidfd_readable(shared->pidfd.get(), std::chrono::seconds(2)) : true;
  (void)ended;
  shared->kill_group(SIGKILL);
  shared->reap();
}

void StdioTransport::abort() noexcept {
  if (!shared_) return;
  shared_->closing.cancel();
  if (!shared_->closed.exchange(true)) {
    shared_->kill_group(SIGKILL);
    shared_->reap();
  } else {
    shared_->kill_group(SIGKILL);
  }
}

std::optional<std::string> StdioTransport::failure() const { return shared_->inbound.failure(); }

std::string StdioTransport::stderr_text() const {
  std::lock_guard lock(shared_->err_mu);
  return shared_->err_kept;
}

asio::awaitable<bool> StdioTransport::stderr_closed(std::chrono::milliseconds limit) {
  auto token = shared_->stderr_done;
  auto waited = co_await async::with_timeout(limit, token.cancelled());
  co_return waited.has_value();
}

void StdioTransport::forward_stderr(std::function<void(std::string_view)> sink) {
  std::string kept;
  {
    std::lock_guard lock(shared_->err_mu);
    kept.swap(shared_->err_kept);
    shared_->err_sink = sink;
  }
  if (!kept.empty() && sink) sink(kept);
}

}  // namespace platform::mcp
