#pragma once
// What both relay legs share about one agent request: the retained coding-agent
// process it came from (its binding cell and the generation it was stamped
// with), and the check for a process key that was not rewritten to its turn.
//
//   leg->latch({LatchEvent::Kind::relay_426, std::nullopt});
//   co_await leg->ended();   // the process's turn ended or moved on
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/core/server/agent_messages_retained.h"
#include "src/core/server/http_types.h"

namespace app_lib::core::server::agent_messages_route {

// A retained process's leg: the process key, its cell and the turn it was bound to.
struct RetainedLeg {
  std::string key;
  std::shared_ptr<agent_messages_retained::BoundGeneration> cell;
  std::uint64_t generation = 0;
  std::string turn_id;

  // Reports the event to the installed retained bindings, and logs it.
  void latch(agent_messages_retained::LatchEvent event) const;
  // Refuses the stale process at that stage, and logs it.
  void refuse(agent_messages_retained::RefusalStage stage) const;
  void log_leg_close(std::string_view label) const;
  std::uint64_t current_generation() const { return cell ? cell->bound_generation() : 0; }
  // Completes once the process's bound generation is no longer this leg's.
  boost::asio::awaitable<void> ended() const;
};

// True, after logging and reporting it, when the request still carries a
// retained-process key that was not rewritten to its turn.
bool forwards_unrewritten_key(const http::Headers& headers, std::string_view transport);

}  // namespace app_lib::core::server::agent_messages_route
