# The two commands of the README, plus benchmarks.
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 600

.PHONY: run test bench fuzz build configure bootstrap clean format format-check

bootstrap:
	@scripts/bootstrap

configure: bootstrap
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/src/quorrel

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@$(BUILD_DIR)/bench/quorrel_bench

# Fuzzes every harness in fuzz/ for FUZZ_SECONDS each (AFL++, own build folder).
fuzz: bootstrap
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
