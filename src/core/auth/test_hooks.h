#pragma once
// Test seam of the account backend's posts: a test is told when an attempt's
// response head is in, so that it moves a manual clock past that attempt's
// limit only then (the head itself comes in real time).
#include <functional>

namespace app_lib::core::auth::supabase_net::test_hooks {

// Runs on the HTTP client's strand with the status of each attempt's head.
using HeadHook = std::function<void(long status)>;
// Empty: no hook.
void set_head_hook(HeadHook hook);

}  // namespace app_lib::core::auth::supabase_net::test_hooks
