/*
 * Wraps the path's bytes in an event and sends it when the returned awaitable runs, without
 * waiting for anything.
 */
#include "vorn-revision/src/path.h"

#include "vorn-revision/src/event.h"

namespace vorn_revision::path {

boost::asio::awaitable<void> emit_path_ignore(std::string path) {
  event::VornEvent::make<event::VornEventIndex::PathIgnore>(
      event::VornEvent132Data{interface::VornString::from_bytes(path)})
      .send();
  co_return;
}

}  // namespace vorn_revision::path
