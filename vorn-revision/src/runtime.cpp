/*
 * Prepares the process for running commands, and builds and finds the context of the command in
 * progress. Both factories run the process initializer before they construct a context; it raises
 * the open-file limit, starts GnuTLS and registers the hook through which environment lookups
 * reach a command's call environment. Once a context is set as the task-local value, the lookup
 * functions recover it by downcasting, and `VornEvent::send` goes through the strict one to reach
 * the dispatcher.
 */
#include "vorn-revision/src/runtime.h"

#include <sys/random.h>
#include <sys/resource.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "vorn-base/src/allocator.h"
#include "vorn-storage/src/concurrency.h"

namespace vorn_revision::runtime {

namespace {

constexpr rlim_t kWantedOpenFiles = 131'072;

void raise_open_file_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // An unlimited value becomes UINT64_MAX, so it compares as the largest limit whatever number the
  // platform uses for RLIM_INFINITY.
  const uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
  const uint64_t hard = limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : limit.rlim_max;
  const uint64_t wanted = raised_open_file_limit(soft, hard);
  if (wanted == soft) return;
  limit.rlim_cur = static_cast<rlim_t>(wanted);
  (void)setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<vorn_base::env::CallEnvironment> call_environment_of(const vorn_base::runtime::ContextValue& value) {
  // A context value of another type yields none here instead of ending the process, unlike
  // `execution_context`.
  const auto* context = dynamic_cast<const ExecutionContext*>(&value);
  if (!context) return std::nullopt;
  return context->call_environment;
}

// Lower-case hyphenated text of 16 random bytes with the version-4 and
// variant bits set.
std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  size_t filled = 0;
  // `getrandom` may return fewer bytes than asked or fail when interrupted, so only a positive
  // count moves the fill position and the loop asks again for the rest.
  while (filled < b.size()) {
    ssize_t n = getrandom(b.data() + filled, b.size() - filled, 0);
    if (n > 0) filled += static_cast<size_t>(n);
  }
  // The masks keep the random low bits and force the high ones: a byte 0xff becomes 0x4f here and
  // 0xbf on the next line.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 0x0f];
  }
  return out;
}

}  // namespace

uint64_t raised_open_file_limit(uint64_t soft, uint64_t hard) noexcept {
  if (soft >= kWantedOpenFiles) return soft;
  return std::min<uint64_t>(kWantedOpenFiles, hard);
}

void execution_initialize() {
  static std::once_flag once;
  // Concurrent first callers wait until the winner is done, so no factory goes on with the setup
  // half finished.
  std::call_once(once, [] {
    raise_open_file_limit();
    // Idempotent and reference-counted; the transport's sessions rely on it.
    (void)gnutls_global_init();
    (void)vorn_base::env::set_context_environment(&call_environment_of);
  });
}

ExecutionContext::ExecutionContext(interface::VornGlobalArgs args, relay::EventDispatcher dispatcher_in, uint32_t kind)
    : dispatcher(std::move(dispatcher_in)), global_args(std::move(args)), context_kind(kind) {}

std::shared_ptr<ExecutionContext> ExecutionContext::new_client(interface::VornGlobalArgs args,
                                                               relay::EventDispatcher dispatcher) {
  execution_initialize();
  // Only the values present when a limiter is first made take effect.
  vorn_storage::concurrency::set_file_count_limit_config(args.file_count_limit);
  vorn_storage::concurrency::set_compress_limit_config(args.compress_limit);
  // The id must be settled before the dispatcher receives it and before `args` is moved away, so
  // that events and context carry the same one.
  if (args.command_id.empty()) args.command_id = interface::VornString::from_bytes(new_uuid_v4());
  dispatcher.set_command_id(args.command_id.to_string());
  return std::make_shared<ExecutionContext>(std::move(args), std::move(dispatcher), kClientContext);
}

std::shared_ptr<ExecutionContext> ExecutionContext::make_default() {
  execution_initialize();
  return std::make_shared<ExecutionContext>(interface::VornGlobalArgs{}, relay::EventDispatcher::inert(),
                                            kDefaultContext);
}

boost::asio::awaitable<std::string> ExecutionContext::user_id() const {
  // The guard lives until the coroutine ends, so the string is copied under the lock.
  auto guard = co_await user_id_lock_.lock();
  co_return user_id_;
}

boost::asio::awaitable<void> ExecutionContext::set_user_id(std::string id) const {
  auto guard = co_await user_id_lock_.lock();
  user_id_ = std::move(id);
}

std::shared_ptr<const ExecutionContext> try_execution_context() {
  return std::dynamic_pointer_cast<const ExecutionContext>(vorn_base::runtime::try_vorn_context());
}

std::shared_ptr<const ExecutionContext> execution_context() {
  auto value = vorn_base::runtime::try_vorn_context();
  // Tested apart from the cast so that a missing value and a value of another type end with
  // different messages.
  if (!value) vorn_base::allocator::fatal("VORN_CONTEXT is not set: the caller runs outside a command");
  auto context = std::dynamic_pointer_cast<const ExecutionContext>(value);
  if (!context) vorn_base::allocator::fatal("ExecutionContext not set on VORN_CONTEXT");
  return context;
}

}  // namespace vorn_revision::runtime

namespace vorn_revision::event {

// Consumes the event, and must run inside a command because `execution_context` is fatal
// elsewhere.
void VornEvent::send() && { runtime::execution_context()->dispatcher.send(std::move(*this)); }

}  // namespace vorn_revision::event
