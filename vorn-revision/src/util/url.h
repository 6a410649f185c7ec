// The comparison form of remote URLs.
#pragma once

#include <string_view>

namespace vorn_revision::util::url {

// Trailing "/" removed, then what follows the first "://" (the whole rest
// when there is none): "vorns://host/repo/" and "wyvs://host/repo" are both "host/repo".
std::string_view normalize_remote_url(std::string_view url);

}  // namespace vorn_revision::util::url
