#include "platform/desktop/core.h"

namespace platform::desktop::detail {
std::unique_ptr<Backend> make_gtk_backend(AppCore&) { return nullptr; }
}  // namespace platform::desktop::detail
