#pragma once
// The permission authority: which plugin commands a window may call, from
// which kind of page, and with which scope values. The framework asks it for
// every "plugin:" command; application commands are not looked up.
//
// PermissionTable applies the access rule to a table that the application
// compiles in: denied entries first, then the allowed entries of the name
// whose context matches the page's origin and whose window or webview
// patterns match the caller's labels; the scopes of every matching entry go
// to the command.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/error.h"
#include "platform/desktop/invoke.h"

namespace platform::desktop {

class AccessControl {
 public:
  virtual ~AccessControl() = default;
  // The scopes the call runs with, or nothing when it is refused.
  virtual std::optional<ResolvedAccess> resolve(std::string_view command, std::string_view window_label,
                                                std::string_view webview_label, const Origin& origin) const = 0;
};

struct AccessEntry {
  bool local = true;                  // local content; otherwise a remote page
  std::string remote_url_pattern;     // URL Pattern syntax, for remote entries
  std::vector<std::string> windows;   // glob patterns over window labels
  std::vector<std::string> webviews;  // glob patterns over webview labels
  std::optional<std::uint64_t> scope_id;
};

struct ScopeValues {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
  // Each value as the configuration wrote it, by position; missing or empty
  // for values built in code.
  std::vector<std::string> allow_text;
  std::vector<std::string> deny_text;
};

struct PermissionTableData {
  std::map<std::string, std::vector<AccessEntry>, std::less<>> allowed;
  std::map<std::string, std::vector<AccessEntry>, std::less<>> denied;
  std::map<std::uint64_t, ScopeValues> command_scopes;
  std::map<std::string, ScopeValues, std::less<>> global_scopes;  // by plugin name
  bool app_acl = false;
};

class PermissionTable final : public AccessControl {
 public:
  // Parses every pattern once; a pattern that does not parse is an error.
  [[nodiscard]] static Result<std::shared_ptr<PermissionTable>> compile(PermissionTableData data);

  std::optional<ResolvedAccess> resolve(std::string_view command, std::string_view window_label,
                                        std::string_view webview_label, const Origin& origin) const override;

  struct Compiled;
  explicit PermissionTable(std::unique_ptr<Compiled> compiled);
  ~PermissionTable() override;

 private:
  std::unique_ptr<Compiled> compiled_;
};

// "Command <name> not allowed by ACL"
std::string not_allowed_text(std::string_view command);
// "Command <name> not found"
std::string not_found_text(std::string_view command);

// Whole-string glob: "*" any run (slashes included), "?" one character,
// "[...]" a class ("[?]" a literal question mark, "[!...]" a negated class).
bool glob_match(std::string_view pattern, std::string_view text);
// Checks that a glob pattern is well formed (classes closed).
bool glob_valid(std::string_view pattern);

// A URL pattern as the URL Pattern standard writes it ("https://*:*",
// "http://*"), with one "*" per component matching anything; an empty path,
// search or hash matches any, an empty port only the default port.
class UrlPattern {
 public:
  static std::optional<UrlPattern> parse(std::string_view pattern);
  bool matches(std::string_view url) const;

 private:
  std::string protocol_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace platform::desktop
