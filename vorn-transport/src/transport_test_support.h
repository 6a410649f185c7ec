// What the transport tests share: a coroutine run to its end on the core
// runtime, and ids whose every byte is one value.
//
//   auto answer = run(client->remove(partition_of(3)));
#pragma once

#include <cstdint>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "vorn-base/src/runtime.h"
#include "vorn-base/src/types.h"

namespace vorn_transport::test_helpers {

template <class T>
T run(boost::asio::awaitable<T> body) {
  return vorn_base::runtime::core_runtime().block_on(std::move(body)).value();
}

inline vorn_base::types::Partition partition_of(uint8_t byte) {
  vorn_base::types::Partition p;
  p.bytes.fill(byte);
  return p;
}

inline vorn_base::types::Context context_of(uint8_t byte) {
  vorn_base::types::Context c;
  c.bytes.fill(byte);
  return c;
}

inline vorn_base::types::Hash hash_of(uint8_t byte) {
  vorn_base::types::Hash h;
  h.bytes.fill(byte);
  return h;
}

}  // namespace vorn_transport::test_helpers
