/*
 * Builds and writes the log lines that unary_call and stream_call emit around each call, and
 * supplies the elapsed time they report.
 */
#include "vorn-transport/src/grpc/call.h"

namespace vorn_transport::grpc::detail {

using vorn_base::log::Level;

// For path "/a", empty metadata gives "POST /a {}" and an authorization entry alone gives "POST /a
// { authorization: Sensitive }"; `first` picks both the separator and the closing brace.
std::string render_request(std::string_view path, const Metadata& metadata) {
  std::string out = fmt::format("POST {} {{", path);
  bool first = true;
  for (const auto& [key, value] : metadata) {
    out += first ? " " : ", ";
    first = false;
    if (key == "authorization") {
      out += fmt::format("{}: Sensitive", key);
    } else if (key.ends_with("-bin")) {
      out += fmt::format("{}: <{} bytes>", key, value.size());
    } else {
      out += fmt::format("{}: {:?}", key, value);
    }
  }
  out += first ? "}" : " }";
  return out;
}

void log_request(std::string_view path, const Metadata& metadata) {
  // Checked before rendering, so a disabled level costs no string building.
  if (!vorn_base::log::enabled(Level::Detail)) return;
  vorn_base::log::dispatch_log(Level::Detail, kTarget, fmt::format("gRPC request: {}", render_request(path, metadata)));
}

void log_outcome(std::string_view path, const ::grpc::Status* status, int64_t elapsed) {
  if (!vorn_base::log::enabled(Level::Detail)) return;
  // A null status stands for success: the callers pass null when an answer arrived or reading was
  // stopped early.
  if (!status || status->ok()) {
    vorn_base::log::dispatch_log(Level::Detail, kTarget, fmt::format("gRPC response: {} OK ({} ms)", path, elapsed));
    return;
  }
  vorn_base::log::dispatch_log(Level::Detail, kTarget,
                               fmt::format("gRPC failure: {} {} ({} ms)", path, status::status_text(*status), elapsed));
}

void warn_maintenance(std::string_view target, const ::grpc::Status& status) {
  VORN_LOG(Level::Warn, target, "Server in maintenance mode: {}", status.error_message());
}

int64_t elapsed_ms(platform::async::TimePoint since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(platform::async::now() - since).count();
}

}  // namespace vorn_transport::grpc::detail
