#pragma once
// The release storage on 127.0.0.1: the update manifest route and the update
// archive route, scripted per request, every request recorded.
//
// The manifest route (any target ending in ".json") checks the five signed
// headers when they are present, recomputing the token with the test's key,
// and the Accept and User-Agent headers; it answers what the test queued (200
// with the manifest, 404, 503, ...). The archive route (any other target)
// serves the archive the test set, honouring Range and If-Range against the
// current ETag / Last-Modified; each request may be scripted to fail instead
// (408, 429, 5xx, 416), to ignore the range, to cut the body short or drop the
// connection after some bytes, or to stall.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_crash_service.h"

namespace fakes {

struct ReleaseRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names lower-cased
  // Manifest route: what the header check found ("" when every check passed).
  std::string header_problem;
  bool signed_headers = false;
};

struct ManifestReply {
  unsigned status = 200;
  std::string body;
};

// How one archive request is answered; the default serves it faithfully.
struct ArchiveScript {
  std::optional<unsigned> status;           // answer this status with a short body instead
  bool ignore_range = false;                // answer 200 with the whole file
  std::optional<std::uint64_t> drop_after;  // close the connection after this many body bytes
  std::optional<std::uint64_t> short_by;    // announce the full length, send this many bytes fewer, then close
  bool weak_etag = false;
  std::optional<std::string> content_range;  // a forged Content-Range for a 206
  std::chrono::milliseconds stall_before_body{0};
};

// A fixed file (the plugin catalog and its signature): served for its exact
// target before the other routes are consulted.
struct FileReply {
  unsigned status = 200;
  std::string body;
  std::string headers;  // extra header lines, each ending in "\r\n"
  // Announce this Content-Length instead; the connection closes after the body.
  std::optional<std::uint64_t> announced_length;
};

class FakeReleaseStorage {
 public:
  // `signing_key` recomputes the X-Request-Token of signed manifest requests;
  // with `tls` every connection is HTTPS with that identity.
  explicit FakeReleaseStorage(std::string signing_key = "test-signing-key",
                              std::optional<TlsIdentity> tls = std::nullopt);
  ~FakeReleaseStorage();
  FakeReleaseStorage(const FakeReleaseStorage&) = delete;
  FakeReleaseStorage& operator=(const FakeReleaseStorage&) = delete;

  std::string base_url() const;
  std::string manifest_url(std::string_view path = "/version/latestV2.json") const;
  std::string archive_url() const;

  // Replies to the next manifest requests in order; once they are used up,
  // the last one served repeats.
  void queue_manifest(ManifestReply reply);
  // The archive and its validators; a new etag changes the file.
  void set_archive(std::string bytes, std::string etag, std::string last_modified = "");
  // Scripts for the next archive requests in order; after them, faithful.
  void queue_archive(ArchiveScript script);

  void set_file(std::string target, FileReply reply);

  std::vector<ReleaseRequest> requests() const;
  std::uint16_t port() const { return port_; }

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace fakes
