/*
 * Reduces a remote URL to a view into the caller's string, which must outlive the result.
 */
#include "vorn-revision/src/util/url.h"

namespace vorn_revision::util::url {

std::string_view normalize_remote_url(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  size_t scheme = url.find("://");
  return scheme == std::string_view::npos ? url : url.substr(scheme + 3);
}

}  // namespace vorn_revision::util::url
