/*
 * Stores a spawner in the builder that posts each task to its own copy of the executor.
 */
#include "platform/desktop/executor.h"

#include <boost/asio/post.hpp>

#include "platform/desktop/core.h"

namespace platform::desktop {

void set_executor(Builder& builder, boost::asio::any_io_executor executor) {
  builder.impl().options.spawner = [executor](std::function<void()> task) {
    boost::asio::post(executor, std::move(task));
  };
}

}  // namespace platform::desktop
