// Whether commands go to an out-of-process Vorn service, and the road to it:
// the per-user socket folder "<base>/vorn-<uid>" (base XDG_RUNTIME_DIR, else
// TMPDIR, else "/tmp"), the socket "VORN_SERVICE_SOCKET" or "vorn_service"
// in it, and the service started with "service run" when nothing listens.
//
//   if (co_await service_in_use()) {
//     auto connecting = connect_or_spawn_service();
//     auto stream = co_await std::move(connecting);   // a UdsStream, or ServiceUnavailable
//   }
//
// The request carries the caller's credentials and the answers are trusted,
// so both ends are checked: the folder must be a real directory owned by this
// user with no group or other access, and the process that accepted must run
// as this user (SO_PEERCRED); otherwise the connection is refused and no
// service is started. The client never creates the folder or the socket.
//
// Process-wide: the decision (taken by the first command, under a shared
// mutex), the socket name (computed once) and the services started here that
// have not been seen to exit (a mutex around the list). A started service is
// never killed and never waited for; it outlives this process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/error.h"
#include "vorn-error-set/src/set.h"

namespace vorn::remote::service_process {

VORN_ERROR_SET(ServiceProcessError, vorn_base::error::ServiceUnavailable);

ServiceProcessError unavailable(std::string message, std::source_location at = std::source_location::current());

// Once per process: VORN_USE_SERVICE, else `[service] use_automatically` of
// the global configuration, else off.
boost::asio::awaitable<bool> service_in_use();
// An embedding program that keeps its own stores (and must not start an
// outside executable for them) fixes the decision for the whole process:
// every command runs in process, whatever the environment or the user's
// global configuration say.
void run_commands_in_process();
// VORN_USE_SERVICE read now: unset or blank gives `fallback`; "0", "false",
// "no", "off" (any case, blanks around) give false; any other text true.
bool decide_use_service(bool fallback);

// The socket's file name from the value of VORN_SERVICE_SOCKET (a path or a
// dot entry is ignored with a warning).
std::string socket_name_from(std::optional<std::string> value);
// "<base>/vorn-<uid>" and the socket in it.
std::filesystem::path socket_folder();
std::filesystem::path socket_path();

std::expected<std::string, ServiceProcessError> resolve_service_executable(std::optional<std::string> environment_value,
                                                                           std::optional<std::string> configured_value);

// A connected, blocking Unix-domain stream; closes its descriptor when dropped.
class UdsStream {
 public:
  explicit UdsStream(int fd) noexcept : fd_(fd) {}
  UdsStream(UdsStream&& other) noexcept;
  UdsStream& operator=(UdsStream&& other) noexcept;
  UdsStream(const UdsStream&) = delete;
  UdsStream& operator=(const UdsStream&) = delete;
  ~UdsStream();

  int fd() const noexcept { return fd_; }
  std::expected<UdsStream, std::error_code> try_clone() const;
  // Whole buffers or the error; an end of stream inside `read_exact` is
  // `std::errc::connection_aborted` with `got` telling how much arrived.
  std::expected<void, std::error_code> write_all(std::span<const uint8_t> bytes) const;
  std::expected<void, std::error_code> read_exact(std::span<uint8_t> bytes, size_t* got = nullptr) const;

 private:
  int fd_ = -1;
};

// One attempt, blocking: none when nothing accepts at the socket; refused
// (ServiceUnavailable) when the folder or the peer fails the checks.
std::expected<std::optional<UdsStream>, ServiceProcessError> connect_once();

boost::asio::awaitable<std::expected<UdsStream, ServiceProcessError>> connect_or_spawn_service();

// Reaps the services started here that have exited.
void collect_exited_services();

}  // namespace vorn::remote::service_process
