// A repository's remote server: the background connection attempt the open
// path starts (opening never waits for the network), and the split of a
// repository URL into server address and repository name.
//
//   auto attempt = remote::connect(id, args, config, identity);
//   ctx.remote = attempt ? RemoteState::pending(*attempt) : RemoteState::from_result(std::unexpected(attempt.error()));
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vorn-base/src/types.h"
#include "vorn-revision/src/interface.h"
#include "vorn-revision/src/protocol.h"
#include "vorn-revision/src/repository/config.h"
#include "vorn-revision/src/repository/error.h"

namespace vorn_revision::repository::remote {

// Starts connecting on the network runtime, carrying the running command's
// context, and answers the shared attempt; NoRemote at once for an offline
// command or a missing or empty `remote_url`. A repository id other than all
// zero also warms up the storage sessions before the attempt completes.
[[nodiscard]] std::expected<protocol::SharedConnect, protocol::ProtocolError> connect(
    vorn_base::types::Partition repository_id, const interface::VornGlobalArgs& args,
    const config::RepositoryConfig& config, std::optional<std::string> identity);

// (server address, repository name): "vorns://server:4000/team/project/" gives
// ("vorns://server:4000", "team/project"). Without "://" the text is a bare
// repository name when `bare_name_allowed`, else read with the scheme "vorns".
// Every malformed text gives Internal "Invalid URL".
[[nodiscard]] std::expected<std::pair<std::string, std::string>, error::RepositoryError> parse_url(
    std::string_view text, bool bare_name_allowed);

}  // namespace vorn_revision::repository::remote
