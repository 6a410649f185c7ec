// The fuzz build's program of one harness. Given inputs on the command line
// it replays them as replay_main.cpp does (the fuzz build's own tests). Given
// none, it is AFL++'s target: the harness's one-time set-up runs once, the
// fork server starts after it, and each forked process then takes up to
// kInputsPerProcess test cases from shared memory, so the start-up of the
// process is paid once per thousand inputs instead of once per input.
//
// A harness's LLVMFuzzerInitialize runs before the fork server, so what it
// sets up is inherited by every forked process: it must not start threads
// (a fork keeps only the thread that forked) nor create the scratch folder
// (each forked process removes its own when it ends).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/afl_coverage.h"
#include "fuzz/replay.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// AFL++'s runtime (afl-compiler-rt.o). afl-cc would declare these through its
// macros __AFL_INIT, __AFL_LOOP and __AFL_FUZZ_TESTCASE_BUF/LEN; this file is
// compiled by the plain compiler, so it declares them itself, and it carries
// the two marks afl-fuzz looks for in the program to use the deferred fork
// server and the persistent loop.
extern "C" {
void __afl_manual_init();
int __afl_persistent_loop(unsigned int max_count);
extern unsigned char* __afl_fuzz_ptr;
extern unsigned int* __afl_fuzz_len;
// Asks the runtime for test cases in shared memory rather than in a file.
int __afl_sharedmem_fuzzing = 1;
}

namespace {

__attribute__((used)) volatile const char* const kPersistentMark = "##SIG_AFL_PERSISTENT##";
__attribute__((used)) volatile const char* const kDeferredMark = "##SIG_AFL_DEFER_FORKSRV##";

// Inputs one process serves before AFL++ forks a fresh one: enough that the
// fork is a small share of the time, few enough that state a parser leaks
// from input to input does not pile up.
constexpr unsigned kInputsPerProcess = 1000;

// Without shared memory (the program run by hand, or an engine that has none)
// the test case is standard input.
std::vector<std::uint8_t> read_standard_input() {
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  for (;;) {
    ssize_t n = ::read(0, block, sizeof block);
    if (n <= 0) break;
    bytes.insert(bytes.end(), block, block + n);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  (void)kPersistentMark;
  (void)kDeferredMark;
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  if (argc > 1) return quorrel_fuzz::replay(argc, argv, LLVMFuzzerTestOneInput);

  __afl_manual_init();
  while (__afl_persistent_loop(kInputsPerProcess)) {
    // A copy of exactly the test case's size: the shared buffer is larger, and
    // the address sanitizer catches a read past the end only of the copy.
    std::vector<std::uint8_t> input;
    if (__afl_fuzz_ptr != nullptr) {
      input.assign(__afl_fuzz_ptr, __afl_fuzz_ptr + *__afl_fuzz_len);
    } else {
      input = read_standard_input();
    }
    quorrel_fuzz::restart_coverage_trace();
    LLVMFuzzerTestOneInput(input.data(), input.size());
  }
  return 0;
}
