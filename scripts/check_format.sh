#!/usr/bin/env bash
# Fails when a tracked C++ file differs from the house layout (.clang-format),
# naming the files; `make format` rewrites them. Outside a git checkout (a
# source archive) there is no file list to check, so it says so and passes.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "check_format: not a git checkout; skipped"
  exit 0
fi
format=${CLANG_FORMAT:-clang-format-14}
bad=$(git ls-files -z -- '*.h' '*.hpp' '*.cpp' '*.cc' '*.c' |
  xargs -0 -r -n 50 -P 4 "$format" --dry-run 2>&1 | sed -n 's/^\(.*\):[0-9]*:[0-9]*: warning: code should be clang-formatted.*/\1/p' | sort -u)
if [ -n "$bad" ]; then
  echo "$bad"
  echo "check_format: these files differ from .clang-format; run make format"
  exit 1
fi
