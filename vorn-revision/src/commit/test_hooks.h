// Fault injection for the commit's tests: while a `SideFileLookupFault` is
// alive, the lookup of a resolved merge's side file ("~mine", "~theirs",
// "~base") answers the error it gives for that path, or goes to the state
// when it gives none.
//
//   vorn_revision::commit::testing::SideFileLookupFault fault(
//       [](std::string_view side) { return side.ends_with("~mine") ? std::optional(error) : std::nullopt; });
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>

#include "vorn-revision/src/errors.h"

namespace vorn_revision::commit::testing {

class SideFileLookupFault {
 public:
  using Answer = std::function<std::optional<errors::StateErrors>(std::string_view side_path)>;

  explicit SideFileLookupFault(Answer answer) : answer_(std::move(answer)) {
    current().store(this, std::memory_order_release);
  }
  ~SideFileLookupFault() { current().store(nullptr, std::memory_order_release); }
  SideFileLookupFault(const SideFileLookupFault&) = delete;
  SideFileLookupFault& operator=(const SideFileLookupFault&) = delete;

  // The injected error for `side_path`, if a fault is alive and gives one.
  static std::optional<errors::StateErrors> for_path(std::string_view side_path) {
    const auto* fault = current().load(std::memory_order_acquire);
    return fault ? fault->answer_(side_path) : std::nullopt;
  }

 private:
  static std::atomic<SideFileLookupFault*>& current() {
    static std::atomic<SideFileLookupFault*> fault{nullptr};
    return fault;
  }

  Answer answer_;
};

}  // namespace vorn_revision::commit::testing
