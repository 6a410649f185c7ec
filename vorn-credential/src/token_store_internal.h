// Shared by the .cpp files of the token store.
#pragma once

namespace vorn_credential::token_store::internal {

// Empties the map cache; tests only, with no store operation under way.
void reset_map_cache();

}  // namespace vorn_credential::token_store::internal
