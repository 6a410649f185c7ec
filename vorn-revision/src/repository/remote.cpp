#include "vorn-revision/src/repository/remote.h"

#include <charconv>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "vorn-base/src/log.h"

namespace vorn_revision::repository::remote {

namespace leaf = vorn_base::error;
using protocol::ConnectResult;
using protocol::ProtocolError;
using vorn_base::types::Partition;

namespace {

constexpr const char* kTarget = "vorn_revision::repository";

boost::asio::awaitable<ConnectResult> connect_and_warm_up(std::string url, std::string identity, std::string session,
                                                          Partition repository_id) {
  auto opening = protocol::connect(std::move(url), std::move(identity), repository_id);
  ConnectResult connection = co_await std::move(opening);
  if (!connection) co_return connection;
  if (!repository_id.is_zero()) {
    // Only to have sessions ready for the first operation; its own failure
    // shows again where a session is really needed.
    auto warming = (*connection)->session_pool(std::move(session), repository_id);
    auto ignored = co_await std::move(warming);
    (void)ignored;
  }
  co_return connection;
}

error::RepositoryError invalid_url() { return error::RepositoryError::internal("Invalid URL"); }

}  // namespace

std::expected<protocol::SharedConnect, ProtocolError> connect(Partition repository_id,
                                                              const interface::VornGlobalArgs& args,
                                                              const config::RepositoryConfig& config,
                                                              std::optional<std::string> identity) {
  if (args.offline || args.local_only) return std::unexpected(ProtocolError(leaf::NoRemote{}));
  std::optional<std::string> url = config.remote_url;
  if (!url) return std::unexpected(ProtocolError(leaf::NoRemote{}));
  VORN_LOG(vorn_base::log::Level::Detail, kTarget, "Using repository config remote: {}", *url);
  if (url->empty()) return std::unexpected(ProtocolError(leaf::NoRemote{}));
  // The global arguments carry no session name, so sessions are warmed up
  // under the empty name, as a command without one resolves them.
  return protocol::shared_connect(
      connect_and_warm_up(std::move(*url), identity.value_or(std::string()), std::string(), repository_id));
}

std::expected<std::pair<std::string, std::string>, error::RepositoryError> parse_url(std::string_view text,
                                                                                     bool bare_name_allowed) {
  std::string full;
  if (text.find("://") != std::string_view::npos) {
    full = std::string(text);
  } else if (bare_name_allowed) {
    return std::pair{std::string(), std::string(text)};
  } else {
    full = "vorns://" + std::string(text);
  }
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed) return std::unexpected(invalid_url());
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(invalid_url());
  std::string path = u.path();
  std::string_view name = path;
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty()) return std::unexpected(invalid_url());
  std::string server = std::string(u.scheme()) + "://" + std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    // The parser reads any run of digits; a port is at most 65535.
    const std::string_view port = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::unexpected(invalid_url());
    server += ":" + std::to_string(value);
  }
  return std::pair{std::move(server), std::string(name)};
}

}  // namespace vorn_revision::repository::remote
