#pragma once
// Test seam of the attachment store: called with the new file's path after it
// was created and before its bytes are written, so a test can move the folder
// underneath the store. Null (the default) does nothing.
#include <filesystem>

namespace app_lib::core::filesystem::image_attachments::testing {

using AfterCreateHook = void (*)(const std::filesystem::path& file);
void set_after_create_hook(AfterCreateHook hook);

}  // namespace app_lib::core::filesystem::image_attachments::testing
