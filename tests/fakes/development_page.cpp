/*
 * Serves a small page on a fixed loopback port and lets a test run commands through that page's
 * own bridge. invoke() queues a call and waits; the page's script fetches it from /next, runs it
 * and posts the outcome to /answer, which wakes invoke(). One thread accepts connections and each
 * connection gets a thread of its own, with the queues, the socket list and the stop flag shared
 * under mu_ and changes signalled through changed_. Answers carry no id and are matched to calls
 * by order alone, so only one call should be open at a time.
 */
#include "tests/fakes/development_page.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

namespace fakes {

namespace {

// Asks for a call, makes it, hands back the answer, and asks again. A value
// the command answers without (undefined) goes back as null. The text
// "$CHANNEL" in the arguments becomes a channel whose messages the page
// counts; the answer carries their count as "messages".
// A byte buffer goes back as its length, its first four bytes and their
// 32-bit FNV-1a hash: {"bytes", "head", "hash"}.
constexpr std::string_view kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>page</title></head><body><script>
const ipc = window.__QUORREL_IPC__;
async function play() {
  for (;;) {
    const call = await (await fetch('/next', {cache: 'no-store'})).json();
    let messages = 0;
    const args = JSON.parse(JSON.stringify(call.args), (key, value) =>
        value === '$CHANNEL' ? ipc.channel(() => { ++messages; }) : value);
    let answer;
    try {
      const value = await ipc.invoke(call.command, args);
      answer = {ok: true, value: value === undefined ? null : value};
      if (value instanceof ArrayBuffer) {
        const all = new Uint8Array(value);
        let hash = 2166136261;
        for (let i = 0; i < all.length; ++i) hash = Math.imul(hash ^ all[i], 16777619) >>> 0;
        answer.value = {bytes: all.length, head: String.fromCharCode(...all.subarray(0, 4)), hash: hash};
      }
    } catch (error) {
      answer = {ok: false, value: error === undefined ? null : error};
    }
    answer.messages = messages;
    await fetch('/answer', {method: 'POST', body: JSON.stringify(answer)});
  }
}
play();
</script></body></html>
)";

// send() may take only part of the bytes, so the loop drops what went out and goes on.
// MSG_NOSIGNAL turns a closed peer into a false result, where SIGPIPE would end the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct PageRequest {
  std::string method;
  std::string target;
  std::string body;
};

// Reads up to the blank line, then as many body bytes as Content-Length announces, or none without
// that header. Gives nullopt when the peer closes early, a read fails, the head grows past 1 MiB
// or the request line lacks its two spaces.
std::optional<PageRequest> read_request(int fd) {
  std::string got;
  char buf[16384];
  std::size_t head_end = std::string::npos;
  while ((head_end = got.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 || got.size() > (1u << 20)) return std::nullopt;
    got.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = got.substr(0, head_end);
  std::string lower = head;
  // Header names are case-insensitive, so they are searched in a lower-case copy; the target is
  // cut from the untouched head. Taking unsigned char keeps tolower() defined for bytes above 127.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  std::size_t length = 0;
  // The leading line break prevents a match inside a longer header name. The searched text is 17
  // characters long, and stoull() skips the space after it and stops at the line's end.
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) length = std::stoull(lower.substr(at + 17));
  PageRequest out;
  // The last recv() may have read past the head, and those bytes already belong to the body.
  out.body = got.substr(head_end + 4);
  while (out.body.size() < length) {
    ssize_t n = ::recv(fd, buf, std::min(sizeof buf, length - out.body.size()), 0);
    if (n <= 0) return std::nullopt;
    out.body.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET /next HTTP/1.1" the spaces are at 3 and 9, so the target is the 5 characters from
  // index 4.
  const std::size_t sp = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp + 1);
  if (sp == std::string::npos || sp2 == std::string::npos) return std::nullopt;
  out.method = head.substr(0, sp);
  out.target = head.substr(sp + 1, sp2 - sp - 1);
  return out;
}

// Every reply announces a close, as a connection serves a single request.
void reply(int fd, unsigned status, std::string_view type, std::string_view body) {
  send_all(fd, fmt::format("HTTP/1.1 {} x\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
                           "Connection: close\r\n\r\n",
                           status, type, body.size()));
  send_all(fd, body);
}

}  // namespace

DevelopmentPage::DevelopmentPage() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(kPort);
  // The order matters: a failed socket() ends the test before bind() is tried. On failure no
  // thread is started.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  // Set before the thread starts, because serve() reads it.
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { serve(); });
}

DevelopmentPage::~DevelopmentPage() {
  if (listen_fd_ < 0) return;
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a waiter cannot test its condition, miss the change and then sleep
    // through the wake-up.
    stopping_ = true;
    // shutdown() wakes a thread blocked in recv() but leaves the descriptor open; answer() closes
    // it.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the acceptor has ended, no further connection thread can appear, so the list taken next
  // is complete.
  acceptor_.join();
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  // Joined without the lock, since each answer() needs mu_ to finish.
  for (auto& t : connections) t.join();
  ::close(listen_fd_);
}

std::optional<nlohmann::json> DevelopmentPage::invoke(std::string command, nlohmann::json args,
                                                      std::chrono::seconds guard) {
  std::unique_lock lock(mu_);
  calls_.push_back(nlohmann::json{{"command", std::move(command)}, {"args", std::move(args)}});
  changed_.notify_all();
  // An answer that is already queued is still returned while stopping; nullopt means the time ran
  // out or the page stopped with none.
  if (!changed_.wait_for(lock, guard, [&] { return !answers_.empty() || stopping_; }) || answers_.empty()) {
    return std::nullopt;
  }
  nlohmann::json answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

void DevelopmentPage::serve() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // The destructor's shutdown of the listening socket makes accept4() fail, which ends the loop.
    if (fd < 0) return;
    std::lock_guard lock(mu_);
    // A connection accepted this late was not in the list when the destructor shut the sockets
    // down, so it is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    connections_.emplace_back([this, fd] { answer(fd); });
  }
}

void DevelopmentPage::answer(int fd) {
  if (auto request = read_request(fd)) {
    if (request->method == "GET" && (request->target == "/" || request->target.starts_with("/index.html"))) {
      reply(fd, 200, "text/html; charset=utf-8", kPage);
    } else if (request->method == "GET" && request->target == "/next") {
      std::unique_lock lock(mu_);
      // The request is held open until there is a call, so the page needs no polling delay. On a
      // stop it gets no reply, just a closed socket.
      changed_.wait(lock, [&] { return !calls_.empty() || stopping_; });
      if (!stopping_) {
        const std::string call = calls_.front().dump();
        calls_.pop_front();
        // Released before sending, so a slow reader does not block invoke() or the other
        // connections.
        lock.unlock();
        reply(fd, 200, "application/json", call);
      }
    } else if (request->method == "POST" && request->target == "/answer") {
      nlohmann::json answer = nlohmann::json::parse(request->body, nullptr, false);
      reply(fd, 204, "text/plain", "");
      std::lock_guard lock(mu_);
      // A body that is not JSON is passed on as a failed answer with its raw text, so invoke()
      // still wakes.
      answers_.push_back(answer.is_discarded() ? nlohmann::json{{"ok", false}, {"value", request->body}}
                                               : std::move(answer));
      changed_.notify_all();
    } else {
      reply(fd, 404, "text/plain", "not here");
    }
  }
  std::lock_guard lock(mu_);
  // Taken off the list before closing and under the same lock; otherwise the destructor could shut
  // down a reused descriptor number.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

}  // namespace fakes
