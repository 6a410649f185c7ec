// A command of the service request: its variant index among the service's
// 161 commands (one raw byte), then its argument record's columns. Each
// argument record names its index as `kServiceVariant`.
//
//   std::vector<uint8_t> bytes = encode_command(VornRepositoryFlushArgs{});   // 47
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vorn-base/src/columns.h"
#include "vorn-revision/src/interface/encoding.h"

namespace vorn::remote::command {

inline constexpr uint32_t kCommandVariants = 161;

template <class Args>
requires requires { Args::kServiceVariant; }
std::vector<uint8_t> encode_command(const Args& args) {
  std::vector<uint8_t> out;
  const uint8_t index = Args::kServiceVariant;
  vorn_base::columns::write_variants(std::span<const uint8_t>(&index, 1), kCommandVariants, out);
  vorn_revision::interface::encoding::Encoder<Args> fields;
  fields.push(args);
  fields.collect_into(out);
  return out;
}

}  // namespace vorn::remote::command
