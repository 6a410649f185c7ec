#pragma once
// Claude account sign-in per account folder, by the CLI's own account
// commands run with that folder as CLAUDE_CONFIG_DIR: status, sign-in (its
// address relayed to the page, the pasted code relayed back), cancel and
// sign-out.
//
//   auto status = co_await auth::byo_claude_auth_status(data, account, settings);
//   auto outcome = co_await auth::byo_claude_auth_login(data, account, settings, on_event);
//
// One sign-in is current in the whole process: the login slot (an async
// mutex around the attempt) ties a later cancel, code or newer sign-in to the
// right child. Its lock is short except while a code is written (5 s at most).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "src/core/byo_claude/engine.h"

namespace app_lib::core::byo_claude::auth {

inline constexpr std::size_t kMaxCodeChars = 2048;

struct AuthSettings {
  // QUORREL_CLAUDE_SIGNIN_DOMAINS: the vendor's sign-in web domains.
  std::vector<std::string> signin_domains{"claude.ai", "claude.com", "anthropic.com"};
  // QUORREL_CLAUDE_CONSUMER_AUTH_METHOD: what the CLI reports for a consumer subscription.
  std::string consumer_method = "claude.ai";

  static AuthSettings from_env();
};

struct AuthStatus {
  bool logged_in = false;
  std::string plan = "unknown";
  std::string auth_method = "other";
  nlohmann::ordered_json to_json() const;  // {"loggedIn","plan","authMethod"}, in this order
  bool operator==(const AuthStatus&) const = default;
};

// The status from the CLI's `auth status --json` output (its exit status is not looked at).
Outcome<AuthStatus> parse_auth_status(std::string_view stdout_text, std::string_view stderr_text,
                                      const AuthSettings& settings);
// The sign-in address in one output line when its host is a sign-in domain
// or under one; the text as printed.
std::optional<std::string> signin_address(std::string_view line, const std::vector<std::string>& domains);
// The trimmed code, or login_code_rejected.
Outcome<std::string> check_login_code(std::string_view code);

boost::asio::awaitable<Outcome<AuthStatus>> auth_status_at(std::filesystem::path cli, std::filesystem::path folder,
                                                           AuthSettings settings);

boost::asio::awaitable<Outcome<AuthStatus>> byo_claude_auth_status(std::filesystem::path data_folder,
                                                                   std::string account, AuthSettings settings);
boost::asio::awaitable<Outcome<std::monostate>> byo_claude_auth_logout(std::filesystem::path data_folder,
                                                                       std::string account);
// {"status":"connected","account":{...}} or {"status":"cancelled"}.
boost::asio::awaitable<Outcome<nlohmann::ordered_json>> byo_claude_auth_login(
    std::filesystem::path data_folder, std::string account, AuthSettings settings,
    std::function<void(const nlohmann::json&)> on_event);
boost::asio::awaitable<Outcome<std::monostate>> byo_claude_auth_login_code(std::string code);
boost::asio::awaitable<bool> byo_claude_auth_cancel();

}  // namespace app_lib::core::byo_claude::auth
