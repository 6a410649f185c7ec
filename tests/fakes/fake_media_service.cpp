/*
 * Runs a plain HTTP/1.1 server on a loopback socket and answers media requests from a shared State
 * that tests script through the setters. An accept thread starts one thread per connection, which
 * reads a single request, records it, picks the answer by method and path, and then waits for the
 * client to close. The state's mutex is held while an answer is chosen and released before content
 * is streamed, so a paused download does not block the setters or other connections. The
 * destructor wakes held replies, ends the accept thread and then joins the connection threads.
 */
#include "tests/fakes/fake_media_service.h"
#include "platform/text/ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace fakes {

// Shared by the service object and its server threads through a shared_ptr. The data here is read
// and written under mu, except stopping, which is atomic.
struct FakeMediaService::State {
  mutable std::mutex mu;
  // One signal for three conditions: content_started grew, content was released, or the service is
  // stopping. Waiters test their own condition, so wakers use notify_all.
  mutable std::condition_variable changed;
  // Indexed by a job's poll count, clamped to the last entry, so the list must hold at least one
  // state.
  std::vector<std::string> states{"queued", "running", "succeeded"};
  std::optional<std::string> next_job_id;
  std::optional<MediaReply> submit_reply;
  std::optional<MediaReply> status_reply;
  std::optional<std::string> reported_job_id;
  MediaContent content;
  bool content_released = false;
  std::size_t content_started = 0;
  std::map<std::string, std::size_t> polls;  // job id → polls so far
  std::string last_job_id;
  std::vector<ReceivedRequest> requests;
  std::optional<ImageReply> image_reply;
  std::map<std::string, std::deque<ChargeReply>> charge_replies;  // action → queued answers
  std::optional<MediaReply> image_submit_reply;
  std::deque<MediaReply> resolve_replies;
  std::optional<std::string> job_error = "video_sensitive_output";
  std::optional<std::uint32_t> job_refunded = 1;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> connections;
};

namespace {

// Builds a random version 4 UUID: the literal 4 is the version digit, and masking with 0x3fff
// before setting 0x8000 keeps the fourth group between 8000 and bfff. The generator is shared by
// the connection threads, hence its own mutex.
std::string fresh_uuid() {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::uint64_t a = random(), b = random();
  return fmt::format("{:08x}-{:04x}-4{:03x}-{:04x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                     ((b >> 48) & 0x3fff) | 0x8000, b & 0xffffffffffffULL);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test process. A send may take only part of the bytes, so the loop goes
    // on with the rest.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 404: return "Not Found";
    default: return "Status";
  }
}

void reply(int fd, unsigned status, const std::string& body, const std::string& type = "application/json") {
  send_all(fd, fmt::format("HTTP/1.1 {} {}\r\ncontent-type: {}\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
                           status, reason(status), type, body.size(), body));
}

// Reads up to the blank line that ends the head, then as many body bytes as content-length asks
// for. Gives nullopt when the peer closes or a read fails first, and serve then records nothing.
std::optional<ReceivedRequest> read_request(int fd) {
  std::string data;
  char buf[16 * 1024];
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ReceivedRequest r;
  std::istringstream lines(data.substr(0, head_end));
  std::string line;
  std::getline(lines, line);
  std::istringstream first(line);
  first >> r.method >> r.target;
  std::size_t length = 0;
  while (std::getline(lines, line)) {
    // The cut at head_end drops the last header's line ending, so that line has no '\r' to remove
    // while the others do.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    platform::text::make_ascii_lower(name);
    std::string value = line.substr(colon + 1);
    // A value of nothing but spaces finds no other character, and erasing up to npos leaves it
    // empty.
    value.erase(0, value.find_first_not_of(' '));
    if (name == "content-length") length = std::stoul(value);
    r.headers[name] = value;
  }
  // The reads above may already have taken in part of the body; it starts after the four bytes of
  // the blank line.
  r.body = data.substr(head_end + 4);
  while (r.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    r.body.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

void serve(const std::shared_ptr<FakeMediaService::State>& st, int fd) {
  auto request = read_request(fd);
  if (!request) return;
  // Taken only once the request is complete, so a client that is slow to send does not hold up the
  // others.
  std::unique_lock lock(st->mu);
  // Recorded before any answer goes out, so a test that has its answer also finds the request.
  st->requests.push_back(*request);
  const std::string path = request->target.substr(0, request->target.find('?'));
  constexpr std::string_view kBase = "/v1/media/video";
  constexpr std::string_view kImage = "/v1/media/image";
  if (request->method == "POST" && path == kImage) {
    ImageReply r = st->image_reply.value_or(ImageReply{});
    std::string head = fmt::format("HTTP/1.1 {} {}\r\ncontent-type: application/json\r\ncontent-length: {}\r\n",
                                   r.status, reason(r.status), r.body.size());
    if (r.charge_id) head += "x-quorrel-media-charge-id: " + *r.charge_id + "\r\n";
    if (r.content_encoding) head += "content-encoding: " + *r.content_encoding + "\r\n";
    send_all(fd, head + "connection: close\r\n\r\n" + r.body);
    return;
  }
  if (request->method == "POST" && path.starts_with(std::string(kImage) + "/charges/")) {
    // The last path segment picks the queue and the charge id is not looked at. An action nobody
    // scripted gets an empty queue and so the default ChargeReply.
    const std::string action = path.substr(path.rfind('/') + 1);
    auto& queue = st->charge_replies[action];
    ChargeReply r;
    if (!queue.empty()) {
      r = queue.front();
      queue.pop_front();
    }
    return reply(fd, r.status, r.body);
  }
  constexpr std::string_view kImageJobs = "/v1/media/image/jobs";
  if (request->method == "POST" && path == kImageJobs) {
    if (st->image_submit_reply) return reply(fd, st->image_submit_reply->status, st->image_submit_reply->body);
    // read_request lowercased the header names, so the lookup must use lowercase too.
    auto header = request->headers.find("x-quorrel-media-job-id");
    std::string id = header != request->headers.end() ? header->second : fresh_uuid();
    st->last_job_id = id;
    return reply(fd, 200, nlohmann::json{{"job_id", id}, {"status", "submitting"}}.dump());
  }
  if (request->method == "POST" && path.starts_with(std::string(kImageJobs) + "/") && path.ends_with("/resolve")) {
    // The 8 is the length of "/resolve". For "/v1/media/image/jobs/abc/resolve", 32 characters
    // with a 20-character base, this takes 32 - 20 - 1 - 8 = 3 characters from position 21: "abc".
    const std::string id = path.substr(kImageJobs.size() + 1, path.size() - kImageJobs.size() - 1 - 8);
    if (st->resolve_replies.empty()) {
      return reply(fd, 200, nlohmann::json{{"job_id", id}, {"status", "running"}}.dump());
    }
    MediaReply r = st->resolve_replies.front();
    st->resolve_replies.pop_front();
    for (auto at = r.body.find("$id"); at != std::string::npos; at = r.body.find("$id")) r.body.replace(at, 3, id);
    return reply(fd, r.status, r.body);
  }
  if (request->method == "POST" && path == kBase) {
    // A scripted answer returns before the id handling, so next_job_id stays pending and
    // last_job_id is unchanged.
    if (st->submit_reply) return reply(fd, st->submit_reply->status, st->submit_reply->body);
    std::string id = st->next_job_id.value_or(fresh_uuid());
    // Used once: the submit after this one gets a fresh id unless a test sets another.
    st->next_job_id.reset();
    st->last_job_id = id;
    return reply(fd, 200,
                 nlohmann::json{{"job_id", id}, {"status", "queued"}, {"created_at", "2026-12-17T04:00:00Z"}}.dump());
  }
  // Image jobs share the poll and content handling below with video jobs; only the length of the
  // prefix to strip differs.
  const std::string_view base = path.starts_with(std::string(kImageJobs) + "/") ? kImageJobs : kBase;
  if (request->method != "GET" || !path.starts_with(std::string(base) + "/")) return reply(fd, 404, "{}");
  std::string rest = path.substr(base.size() + 1);
  const bool content = rest.ends_with("/content");
  const std::string id = content ? rest.substr(0, rest.size() - 8) : rest;
  if (!content) {
    if (st->status_reply) return reply(fd, st->status_reply->status, st->status_reply->body);
    // Counted per asked id, so jobs advance independently. With the three default states, polls
    // see indexes 0, 1, 2 and then 2 again, as min(3, 2) is 2. A status_reply answer above does
    // not advance the count.
    std::size_t n = st->polls[id]++;
    const std::string& state = st->states[std::min(n, st->states.size() - 1)];
    nlohmann::json record{
        {"job_id", st->reported_job_id.value_or(id)}, {"status", state}, {"created_at", "2026-12-17T04:00:00Z"}};
    if (state == "failed" || state == "expired") {
      if (st->job_error) record["error"] = *st->job_error;
      if (st->job_refunded) record["refunded_prompts"] = *st->job_refunded;
    }
    return reply(fd, 200, record.dump());
  }
  // A copy, so streaming can go on without the lock and a later set_content does not change this
  // reply. The job's state is not consulted.
  MediaContent c = st->content;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\n", c.status, reason(c.status));
  if (c.content_type) head += fmt::format("content-type: {}\r\n", *c.content_type);
  head += fmt::format("content-length: {}\r\nconnection: close\r\n\r\n", c.declared_length.value_or(c.body.size()));
  // A held reply would otherwise keep release_content from getting the lock it needs to end the
  // hold.
  lock.unlock();
  if (!send_all(fd, head)) return;
  std::string_view body = c.body;
  // The head still declares the full length: the 14-byte default body stops after 7 bytes and the
  // client sees the connection end early.
  const std::size_t stop_at = c.drop_halfway ? body.size() / 2 : body.size();
  std::size_t sent = 0;
  bool first = true;
  while (sent < stop_at) {
    // The piece size must be at least 1 for sent to advance. A 40000-byte body with the default
    // size goes out as 16384, 16384 and 7232 bytes.
    const std::size_t n = std::min(c.piece, stop_at - sent);
    if (!send_all(fd, body.substr(sent, n))) return;
    sent += n;
    if (first) {
      first = false;
      lock.lock();
      ++st->content_started;
      st->changed.notify_all();
      if (c.hold_after_first_piece) {
        // Stopping also ends the wait, or the destructor would block joining this thread.
        st->changed.wait(lock, [&] { return st->content_released || st->stopping.load(); });
      }
      lock.unlock();
    }
  }
  // No piece was sent, as with an empty body. It still counts as started, so a waiting test does
  // not run into its timeout.
  if (first) {
    std::lock_guard guard(st->mu);
    ++st->content_started;
    st->changed.notify_all();
  }
}

}  // namespace

FakeMediaService::FakeMediaService() : state_(std::make_shared<State>()) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("fake media service could not listen");
  }
  // The address was bound with port 0, which lets the system pick a free port; this reads back
  // which one, so several services can run side by side.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Captures the state and descriptor by value, not the service object, so the thread does not
  // depend on that object's members.
  thread_ = std::thread([st = state_, fd = listen_fd_] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(st->mu);
      st->connections.emplace_back([st, client] {
        serve(st, client);
        ::shutdown(client, SHUT_WR);
        // Reads until the client closes, because closing a socket with unread input can reset the
        // connection and lose a reply still in transit.
        char buf[4096];
        while (::recv(client, buf, sizeof buf, 0) > 0) {
        }
        ::close(client);
      });
    }
  });
}

FakeMediaService::~FakeMediaService() {
  state_->stopping = true;
  {
    // Notifying under the lock means a waiter that has just seen stopping as false is already
    // asleep by now and cannot miss the wake-up.
    std::lock_guard lock(state_->mu);
    state_->changed.notify_all();
  }
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Joined before the list is taken, since the accept thread is what adds connections.
  thread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(state_->mu);
    connections.swap(state_->connections);
  }
  // Joined without the lock, which the threads may still need. Each one ends after its client has
  // closed, so clients must let go of their connections.
  for (auto& t : connections) t.join();
}

std::string FakeMediaService::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

// Poll counts are kept: a job already polled twice goes on at index 2 of the new list.
void FakeMediaService::set_states(std::vector<std::string> states) {
  std::lock_guard lock(state_->mu);
  state_->states = std::move(states);
}

void FakeMediaService::set_next_job_id(std::string id) {
  std::lock_guard lock(state_->mu);
  state_->next_job_id = std::move(id);
}

void FakeMediaService::set_image_reply(ImageReply reply) {
  std::lock_guard lock(state_->mu);
  state_->image_reply = std::move(reply);
}

void FakeMediaService::queue_charge_reply(const std::string& action, ChargeReply reply) {
  std::lock_guard lock(state_->mu);
  state_->charge_replies[action].push_back(std::move(reply));
}

void FakeMediaService::set_image_submit_reply(std::optional<MediaReply> reply) {
  std::lock_guard lock(state_->mu);
  state_->image_submit_reply = std::move(reply);
}

void FakeMediaService::queue_resolve_reply(MediaReply reply) {
  std::lock_guard lock(state_->mu);
  state_->resolve_replies.push_back(std::move(reply));
}

void FakeMediaService::set_job_failure(std::optional<std::string> error, std::optional<std::uint32_t> refunded) {
  std::lock_guard lock(state_->mu);
  state_->job_error = std::move(error);
  state_->job_refunded = refunded;
}

void FakeMediaService::set_submit_reply(std::optional<MediaReply> reply) {
  std::lock_guard lock(state_->mu);
  state_->submit_reply = std::move(reply);
}

void FakeMediaService::set_status_reply(std::optional<MediaReply> reply) {
  std::lock_guard lock(state_->mu);
  state_->status_reply = std::move(reply);
}

void FakeMediaService::set_reported_job_id(std::optional<std::string> id) {
  std::lock_guard lock(state_->mu);
  state_->reported_job_id = std::move(id);
}

void FakeMediaService::set_content(MediaContent content) {
  std::lock_guard lock(state_->mu);
  state_->content = std::move(content);
  // Arms the pause again, so a release given for earlier content does not carry over.
  state_->content_released = false;
}

// Stays in force until the next set_content, so it may come before the download starts and covers
// later replies too.
void FakeMediaService::release_content() {
  std::lock_guard lock(state_->mu);
  state_->content_released = true;
  state_->changed.notify_all();
}

std::vector<ReceivedRequest> FakeMediaService::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->requests;
}

std::size_t FakeMediaService::count(const std::string& method, const std::string& path_prefix,
                                    const std::string& path_suffix) const {
  std::lock_guard lock(state_->mu);
  // Compares the whole target, query included: the suffix "/content" does not match
  // "/content?x=1". An empty suffix matches any target.
  return static_cast<std::size_t>(std::count_if(state_->requests.begin(), state_->requests.end(), [&](const auto& r) {
    return r.method == method && r.target.starts_with(path_prefix) && r.target.ends_with(path_suffix);
  }));
}

bool FakeMediaService::wait_for_content_started(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->content_started >= n; });
}

std::string FakeMediaService::last_job_id() const {
  std::lock_guard lock(state_->mu);
  return state_->last_job_id;
}

}  // namespace fakes
