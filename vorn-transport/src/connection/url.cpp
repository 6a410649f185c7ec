#include "vorn-transport/src/connection/url.h"

#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "vorn-base/src/env.h"
#include "vorn-base/src/error.h"
#include "vorn-error-set/src/internal.h"
#include "vorn-error-set/src/location.h"
#include "vorn-transport/src/connection/protocols.h"

namespace vorn_transport::connection {

namespace {

using vorn_error_set::internal::StringError;
using vorn_error_set::location::Location;

struct ProtocolTable {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<traits::Protocol>> schemes;  // guarded by mu
};

ProtocolTable& table() {
  static ProtocolTable* t = new ProtocolTable();
  return *t;
}

void register_builtin_protocols() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)add("vorn", std::make_shared<VornProtocol>());
    (void)add("vorns", std::make_shared<VornProtocol>());
    (void)add("wyv", std::make_shared<VornProtocol>());
    (void)add("wyvs", std::make_shared<VornProtocol>());
    (void)add("grpc", std::make_shared<GRPCProtocol>());
    (void)add("grpcs", std::make_shared<GRPCProtocol>());
  });
}

}  // namespace

std::expected<std::shared_ptr<traits::Protocol>, ProtocolError> find(std::string_view scheme) {
  register_builtin_protocols();
  {
    std::lock_guard lock(table().mu);
    auto it = table().schemes.find(std::string(scheme));
    if (it != table().schemes.end()) return it->second;
  }
  return std::unexpected(ProtocolError::internal(fmt::format("protocol {} was not recognized", scheme)));
}

std::expected<void, ProtocolError> add(std::string scheme, std::shared_ptr<traits::Protocol> protocol) {
  std::shared_ptr<traits::Protocol> previous;  // released after the lock
  std::lock_guard lock(table().mu);
  auto& slot = table().schemes[std::move(scheme)];
  previous = std::move(slot);
  slot = std::move(protocol);
  return {};
}

std::expected<ParsedRemote, ProtocolError> parse(std::string_view remote) {
  if (remote.empty()) return std::unexpected(ProtocolError(vorn_base::error::NoRemote{}));
  std::string working(remote);
  if (working.find("://") == std::string::npos) working = "vorns://" + working;
  const std::string context = fmt::format("remote {} is invalid", working);
  auto url = vorn_credential::util::whatwg_url(working);
  if (!url) return std::unexpected(ProtocolError::internal_with_context(StringError{std::move(url.error())}, context));
  auto protocol = find(url->scheme);
  if (!protocol) {
    ProtocolError error = std::move(protocol.error());
    error.push_trace(Location::with_context(context));
    return std::unexpected(std::move(error));
  }
  return ParsedRemote{.url = std::move(*url), .protocol = std::move(*protocol)};
}

bool authenticates_server(const Url& url) { return url.scheme.ends_with('s'); }

std::string credential_store() { return vorn_base::env::var("VORN_AUTH_PATH").value_or(""); }

}  // namespace vorn_transport::connection
