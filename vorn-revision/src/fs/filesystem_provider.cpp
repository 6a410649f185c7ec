#include "vorn-revision/src/fs/filesystem_provider.h"

namespace vorn_revision::fs {

FilesystemProvider::~FilesystemProvider() = default;

}  // namespace vorn_revision::fs
