// The replay program that holds every harness, for the ordinary and the
// sanitizer builds: the libraries are linked once instead of once per harness.
// Its first argument names the harness, the rest are that harness's inputs,
// replayed as its own program would (see replay.h).
#include <cstdio>

#include "fuzz/harness_table.h"
#include "fuzz/replay.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <harness> [<input file or folder>...]\n", argv[0]);
    return 2;
  }
  const quorrel_fuzz::Harness* harness = quorrel_fuzz::find_harness(argv[1]);
  if (harness == nullptr) {
    std::fprintf(stderr, "replay: no harness named %s\n", argv[1]);
    return 2;
  }
  // The harness sees the command line of its own program: the inputs follow
  // the program's name.
  argv[1] = argv[0];
  int harness_argc = argc - 1;
  char** harness_argv = argv + 1;
  if (harness->init != nullptr) harness->init(&harness_argc, &harness_argv);
  return quorrel_fuzz::replay(harness_argc, harness_argv, harness->test_one);
}
