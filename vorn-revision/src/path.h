// Reports paths that a command ignored.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace vorn_revision::path {

// Sends the path-ignored event (variant 132) of the running command.
boost::asio::awaitable<void> emit_path_ignore(std::string path);

}  // namespace vorn_revision::path
