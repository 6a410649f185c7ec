#pragma once
// Hands the framework the async runtime on which asynchronous commands run:
// the application passes its runtime's executor before build().
#include <boost/asio/any_io_executor.hpp>

#include "platform/desktop/app.h"

namespace platform::desktop {

void set_executor(Builder& builder, boost::asio::any_io_executor executor);

}  // namespace platform::desktop
