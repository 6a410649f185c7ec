// Remote texts and the protocols of their schemes: `parse` turns the text a
// caller gives into a WHATWG-serialised URL and the shared protocol object
// of its scheme ("vorn", "vorns", "wyv", "wyvs", "grpc", "grpcs"; a text
// without "://" is read as "vorns"), from a process-wide scheme table that
// later registrations may extend or replace.
//
//   auto remote = vorn_transport::connection::parse("store.test:8443");
//   if (remote) use(remote->url.text /* "vorns://store.test:8443" */, remote->protocol);
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "vorn-credential/src/util.h"
#include "vorn-transport/src/traits.h"

namespace vorn_transport::connection {

using traits::ProtocolError;
using Url = vorn_credential::util::WhatwgUrl;

struct ParsedRemote {
  Url url;
  std::shared_ptr<traits::Protocol> protocol;
};

// "" fails NoRemote; a text that is no URL, or whose scheme is not
// registered, fails Internal with the context "remote {} is invalid".
[[nodiscard]] std::expected<ParsedRemote, ProtocolError> parse(std::string_view remote);

// The registered protocol of a scheme (registering the built-in schemes on
// first use); Internal "protocol {} was not recognized" for any other.
[[nodiscard]] std::expected<std::shared_ptr<traits::Protocol>, ProtocolError> find(std::string_view scheme);

// Registers or replaces the protocol of a scheme. The built-in entries are
// written on the first lookup, over any registration of the same scheme made
// before it.
[[nodiscard]] std::expected<void, ProtocolError> add(std::string scheme, std::shared_ptr<traits::Protocol> protocol);

// Whether the scheme asks for TLS with server verification: it ends in "s".
bool authenticates_server(const Url& url);

// VORN_AUTH_PATH as the running command sees it, else "".
std::string credential_store();

}  // namespace vorn_transport::connection
