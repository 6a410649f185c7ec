#pragma once
// The product service's video and image job APIs on 127.0.0.1, as the media
// routes use them: POST "/v1/media/video" submits a job (answered with a job record),
// GET "/v1/media/video/<id>" polls it, GET "/v1/media/video/<id>/content"
// streams the finished MP4. Every request is recorded. Jobs move through a
// scripted list of states, one per poll (the last repeats). The content reply
// can carry another Content-Type, a false Content-Length, stop halfway (a
// dropped connection) or pause after its first piece until the test releases
// it, which is how "a download in progress" is staged without timing.
//
//   fakes::FakeMediaService media;
//   env.set("QUORREL_API_BASE_URL", media.base_url());
//   media.set_states({"queued", "succeeded"});
//   media.set_content({.body = std::string(1024, 'v')});
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/fake_crash_service.h"

namespace fakes {

struct MediaContent {
  std::string body = "fake mp4 bytes";
  unsigned status = 200;
  std::optional<std::string> content_type = "video/mp4";  // none: no header
  std::optional<std::uint64_t> declared_length;           // none: the body's length
  bool drop_halfway = false;                              // close after half the body
  bool hold_after_first_piece = false;                    // wait for release_content()
  std::size_t piece = 16 * 1024;
};

struct MediaReply {
  unsigned status = 200;
  std::string body;
};

// The synchronous image endpoint: POST "/v1/media/image" answers this (with
// the charge header when a charge id is given); POST
// "/v1/media/image/charges/<id>/<action>" answers the next queued status of
// that action (200 with `body` once the queue is empty).
struct ImageReply {
  unsigned status = 200;
  std::string body;
  std::optional<std::string> charge_id;
  std::optional<std::string> content_encoding;  // the body is sent as given, encoded by the test
};
struct ChargeReply {
  unsigned status = 200;
  std::string body = "{}";
};

class FakeMediaService {
 public:
  FakeMediaService();
  ~FakeMediaService();
  FakeMediaService(const FakeMediaService&) = delete;
  FakeMediaService& operator=(const FakeMediaService&) = delete;

  std::string base_url() const;

  // States of every job, one per poll; the last repeats ("queued", "succeeded").
  void set_states(std::vector<std::string> states);
  // The job id the next submit answers (a fresh one otherwise).
  void set_next_job_id(std::string id);
  // Replaces the submit answer (an error object, a bad record).
  void set_submit_reply(std::optional<MediaReply> reply);
  // Replaces every status poll answer.
  void set_status_reply(std::optional<MediaReply> reply);
  // Polls answer a record for this id instead of the asked one.
  void set_reported_job_id(std::optional<std::string> id);
  void set_content(MediaContent content);
  void set_image_reply(ImageReply reply);
  // Image jobs: POST "/v1/media/image/jobs" takes the job id from the
  // "x-quorrel-media-job-id" header (or answers this reply instead); POST
  // ".../<id>/resolve" answers the next queued reply, "$id" in its body
  // replaced by the asked id (a running record of that id once none is
  // left); polls and content are the video job's.
  void set_image_submit_reply(std::optional<MediaReply> reply);
  void queue_resolve_reply(MediaReply reply);
  // The "error" and "refunded_prompts" of failed and expired records.
  void set_job_failure(std::optional<std::string> error, std::optional<std::uint32_t> refunded);
  void queue_charge_reply(const std::string& action, ChargeReply reply);
  void release_content();

  std::vector<ReceivedRequest> requests() const;
  std::size_t count(const std::string& method, const std::string& path_prefix,
                    const std::string& path_suffix = "") const;
  // Content replies that have sent their first piece.
  bool wait_for_content_started(std::size_t n, std::chrono::milliseconds timeout) const;
  std::string last_job_id() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace fakes
