#include "vorn-revision/src/errors.h"

#include "vorn-error-set/src/location.h"

namespace vorn_error_set::traced {

void ErrorTraits<platform::async::JoinError>::display(const platform::async::JoinError& e, std::string& out) {
  if (e.is_cancelled()) {
    out += "task was cancelled";
    return;
  }
  out += "task failed";
  if (!e.message.empty()) {
    out += ": ";
    out += e.message;
  }
}

void ErrorTraits<platform::async::JoinError>::debug(const platform::async::JoinError& e, std::string& out) {
  out += e.is_cancelled() ? "JoinError::Cancelled" : "JoinError::Failed(";
  if (!e.is_cancelled()) {
    location::append_debug_str(out, e.message);
    out += ")";
  }
}

}  // namespace vorn_error_set::traced
