# The two commands of the README, plus benchmarks.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
# Most tests wait on child processes, sockets and timers more than they
# compute, so two more run than there are cores; far more than the cores
# does not pay, as each whole-application test keeps several threads busy.
TEST_JOBS ?= $(shell expr $(JOBS) + 2)
FUZZ_SECONDS ?= 600
TEST_TIMEOUT ?= 300

# Sanitizer builds keep their own folders; their tests get a longer time limit
# as everything runs several times slower, and run one per core, as each takes
# several times the memory.
ASAN_DIR ?= build-asan
TSAN_DIR ?= build-tsan
SANITIZER_TIMEOUT ?= 900

.PHONY: run test test-asan test-tsan bench fuzz build build-run configure configure-run bootstrap bootstrap-test clean \
  format format-check

# `make run` installs what building and running the program take; everything
# else (the tests', benchmarks' and fuzzing's tools and peers) comes with
# `make test` and the targets that build the tests.
bootstrap:
	@scripts/bootstrap

bootstrap-test:
	@scripts/bootstrap --test

# `make run` and `make test` share the developer build: C++ at -Og and no
# benchmarks, which made a cold `make test` on 2 cores about a quarter
# quicker. The benchmarks are measured in a folder of their own, built as the
# product ships; so are the sanitizer builds, whose flags come after these.
# A warning fails the developer build only: the sanitizer and benchmark builds,
# at -O2, turn that off: there GCC 12 warns of overlapping copies and unset
# values that cannot happen.
DEV_FLAGS ?= -DQUORREL_OPTIMIZE=OFF -DQUORREL_BUILD_BENCH=OFF -DQUORREL_WARNINGS_AS_ERRORS=ON
BENCH_DIR ?= build-bench

configure: bootstrap-test
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(DEV_FLAGS) -DQUORREL_BUILD_TESTS=ON $(CMAKE_FLAGS) >/dev/null

# A build folder `make run` makes has no test programs; one that has them
# keeps them, so that `make run` after `make test` rebuilds no test program
# and removes none.
RUN_FLAGS = $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-DQUORREL_BUILD_TESTS=OFF)
configure-run: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(DEV_FLAGS) $(RUN_FLAGS) $(CMAKE_FLAGS) >/dev/null

# Outputs a build no longer makes (programs of a target since renamed or
# merged, objects of another batching) are deleted first: a reused build
# folder would otherwise keep every layout it ever had, and one such folder
# held 18 GB of replaced fuzz programs.
# BUILD_TARGET builds one target instead of all.
BUILD_TARGET ?=
build: configure
	@ninja -C $(BUILD_DIR) -t cleandead >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(BUILD_TARGET),--target $(BUILD_TARGET))

# The two programs and nothing else.
build-run: configure-run
	@ninja -C $(BUILD_DIR) -t cleandead >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target quorrel brellix

run: build-run
	@$(BUILD_DIR)/src/quorrel

# ctest numbers each test it ends against the total; the slowest ten of the
# run are named at the end, whether it passed or not.
test: build
	@cd $(BUILD_DIR) && status=0 && ctest --output-on-failure -j $(TEST_JOBS) --timeout $(TEST_TIMEOUT) || status=$$?; \
	  python3 $(CURDIR)/scripts/slowest_tests.py Testing/Temporary/LastTest.log 10; exit $$status

# AddressSanitizer with UBSan and LeakSanitizer; ThreadSanitizer. Suppressions
# and run-time options: sanitizers/. The benchmarks are left out of both.
test-asan:
	@$(MAKE) --no-print-directory test BUILD_DIR=$(ASAN_DIR) TEST_TIMEOUT=$(SANITIZER_TIMEOUT) TEST_JOBS=$(JOBS) \
	  CMAKE_FLAGS="-DQUORREL_SANITIZE=ON -DQUORREL_TSAN=OFF -DQUORREL_OPTIMIZE=ON -DQUORREL_BUILD_BENCH=OFF -DQUORREL_WARNINGS_AS_ERRORS=OFF $(CMAKE_FLAGS)"

test-tsan:
	@$(MAKE) --no-print-directory test BUILD_DIR=$(TSAN_DIR) TEST_TIMEOUT=$(SANITIZER_TIMEOUT) TEST_JOBS=$(JOBS) \
	  CMAKE_FLAGS="-DQUORREL_TSAN=ON -DQUORREL_SANITIZE=OFF -DQUORREL_OPTIMIZE=ON -DQUORREL_BUILD_BENCH=OFF -DQUORREL_WARNINGS_AS_ERRORS=OFF $(CMAKE_FLAGS)"

bench:
	@$(MAKE) --no-print-directory build BUILD_DIR=$(BENCH_DIR) BUILD_TARGET=benchmarks \
	  DEV_FLAGS="-DQUORREL_OPTIMIZE=ON -DQUORREL_BUILD_BENCH=ON -DQUORREL_WARNINGS_AS_ERRORS=OFF"
	@$(BENCH_DIR)/bench/quorrel_bench

# Fuzzes every harness in fuzz/ for FUZZ_SECONDS each (AFL++, own build folder).
fuzz: bootstrap-test
	@FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

clean:
	@rm -rf $(BUILD_DIR)

# Layout: .clang-format. `make format` rewrites every C++ file of the tree;
# `make format-check` reports the lines changed since FORMAT_BASE that the
# formatter would change, and fails if there are any (old code is not checked).
CLANG_FORMAT ?= clang-format-14
FORMAT_BASE ?= main
FORMAT_FILES = git ls-files -- '*.h' '*.hpp' '*.cpp' '*.cc' '*.c'

format:
	@$(FORMAT_FILES) | xargs -r $(CLANG_FORMAT) -i

format-check:
	@out=$$(git clang-format-14 --binary $(CLANG_FORMAT) --diff $$(git merge-base $(FORMAT_BASE) HEAD) -- $$($(FORMAT_FILES))); \
	case "$$out" in ""|"no modified files to format"|"clang-format did not modify any files") ;; \
	*) echo "$$out"; echo "format-check: run make format, or $(CLANG_FORMAT) -i on the files above"; exit 1;; esac
