/*
 * Compares each path only with its next neighbour to find the directories they share.
 */
#include "vorn-revision/src/util/fan_out.h"

#include <algorithm>

namespace vorn_revision::util::fan_out {

std::vector<DepthPath> shared_ancestors(const std::vector<RelativePath>& paths) {
  std::vector<size_t> shared(paths.size(), 0);
  for (size_t i = 0; i + 1 < paths.size(); ++i)
    shared[i] = path::shared_component_depth(paths[i].as_str(), paths[i + 1].as_str());

  std::vector<DepthPath> out;
  for (size_t i = 0; i < paths.size(); ++i) {
    // Levels up to `previous` came out with an earlier path: a/b/x, a/b/y, a/c/z give a and a/b at
    // the first path and nothing later.
    const size_t previous = i == 0 ? 0 : shared[i - 1];
    std::string_view text = paths[i].as_str();
    size_t k = 0;
    for (size_t slash = text.find('/'); slash != std::string_view::npos; slash = text.find('/', slash + 1)) {
      ++k;
      if (k > shared[i]) break;
      if (k > previous) out.push_back(DepthPath{k, std::string(text.substr(0, slash))});
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace vorn_revision::util::fan_out
