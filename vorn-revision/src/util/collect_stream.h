// Drains a stream of results to its end while keeping its first error.
#pragma once

#include <expected>
#include <optional>
#include <utility>
#include <vector>

namespace vorn_revision::util::collect_stream {

// Values are collected until the first error; that error is kept; everything
// after it is dropped.
template <class T, class E>
void absorb(std::expected<T, E> item, std::vector<T>& values, std::optional<E>& first_error) {
  if (item) {
    if (!first_error) values.push_back(std::move(*item));
  } else if (!first_error) {
    first_error.emplace(std::move(item).error());
  }
}

}  // namespace vorn_revision::util::collect_stream
