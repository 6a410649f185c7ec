// The replay program of one harness. The normal build uses it to replay each
// corpus as a test, so an input that once crashed a parser stays a regression
// case. The fuzz build uses the same program as the engine's target ("@@"
// names the one input file).
#include <cstddef>
#include <cstdint>

#include "fuzz/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  return quorrel_fuzz::replay(argc, argv, LLVMFuzzerTestOneInput);
}
