#!/usr/bin/env bash
# The whole damage survey of the checkpoint store: a store of 30 checkpoints
# (one of them a copy kept before a restore), every index file of its content
# store deleted, cut in half and emptied in turn, each on its own copy; after
# each, the history, every restore, the deep verify, the next checkpoint and a
# prune. `make test` runs a sample of it (every file lost one way, on a store
# of six); this runs all of it and prints the counts: cells tried, cells that
# held, checkpoints lost beyond the damaged file's own, projects locked.
#
#   scripts/checkpoint_damage_survey.sh [build folder]
set -euo pipefail
build="${1:-build}"
tests="$build/src/app_lib_tests"
if [[ ! -x "$tests" ]]; then
  echo "no $tests: build the app_lib_tests target first" >&2
  exit 2
fi
set +e
output="$("$tests" --gtest_also_run_disabled_tests --gtest_filter=CheckpointHistory.DISABLED_DamageSurveyOfEveryIndexFile 2>&1)"
status=$?
set -e
grep -E '^damage survey:' <<<"$output" || true
if [[ $status -ne 0 ]]; then
  grep -E 'Failure|Google Test trace|\.cpp:[0-9]+:' <<<"$output" | head -40 >&2
  echo "the survey found cells that did not hold" >&2
fi
exit $status
