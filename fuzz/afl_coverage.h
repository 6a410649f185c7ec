#pragma once
// Coverage of the fuzz build: GCC calls __sanitizer_cov_trace_pc at each basic
// block of the instrumented sources (-fsanitize-coverage=trace-pc, added by
// scripts/fuzz-compile), and afl_coverage.cpp counts the edge between it and
// the block before in AFL++'s map, as afl-cc's own instrumentation would.

namespace quorrel_fuzz {

// Forgets the block before, so the first edge of a test case does not depend
// on where the previous test case of the same process ended.
void restart_coverage_trace();

}  // namespace quorrel_fuzz
