#pragma once
// Runs a harness on saved inputs without a fuzzing engine: every file named on
// the command line, and every file under every folder named, in name order.
// Both replay programs use it, the one of a single harness (replay_main.cpp)
// and the one that holds every harness (replay_all_main.cpp).
//
//   return quorrel_fuzz::replay(argc, argv, LLVMFuzzerTestOneInput);
#include <cstddef>
#include <cstdint>

namespace quorrel_fuzz {

using TestOneInput = int (*)(const std::uint8_t* data, std::size_t size);

// Feeds each input named by argv[1..argc) to `test_one`. Returns the process's
// exit status: 0 when every input was read, 1 when one could not be, 2 when
// no input was named or found.
int replay(int argc, char** argv, TestOneInput test_one);

}  // namespace quorrel_fuzz
