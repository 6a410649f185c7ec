#pragma once
// The product service and the account backend's storage on 127.0.0.1, as the
// diagnostics uploads see them: every request is recorded (method, target,
// lower-cased headers, body) and answered from a script. A test queues replies
// per path prefix (a status, headers such as x-install-link-status, a body),
// falls back to 200 without a body, and may hold a reply until it releases it,
// which is how "a request still in flight" is staged without timing.
//
//   fakes::FakeProductService service;
//   service.script("/v1/logs/link-email", {{.status = 200, .headers = {{"x-install-link-status", "linked"}}}});
//   env.set("QUORREL_API_BASE_URL", service.base_url());
//   ASSERT_TRUE(service.wait_for_requests(1, 10s));
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/fakes/fake_crash_service.h"

namespace fakes {

struct ScriptedReply {
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Kept back until release_held() is called.
  bool hold = false;
};

class FakeProductService {
 public:
  FakeProductService();
  ~FakeProductService();
  FakeProductService(const FakeProductService&) = delete;
  FakeProductService& operator=(const FakeProductService&) = delete;

  std::string base_url() const;

  // Replies for requests whose path starts with `prefix`, used in order; the
  // last one repeats once the queue is down to it.
  void script(const std::string& prefix, std::vector<ScriptedReply> replies);
  // Answers every held reply.
  void release_held();

  std::vector<ReceivedRequest> requests() const;
  // Requests whose path starts with `prefix`.
  std::vector<ReceivedRequest> requests_to(const std::string& prefix) const;
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  bool wait_for_requests_to(const std::string& prefix, std::size_t n, std::chrono::milliseconds timeout) const;
  // Replies held right now.
  std::size_t held() const;
  bool wait_for_held(std::size_t n, std::chrono::milliseconds timeout) const;
  // The most requests that were being answered at the same time.
  std::size_t max_in_flight() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The account backend's storage answers on the same kind of server: objects
// are POSTed under "/storage/v1/object/".
using FakeAccountStorage = FakeProductService;

}  // namespace fakes
