#!/usr/bin/env bash
# The whole damage survey of the checkpoint store, in two parts.
#
# The unit part: a store of 30 checkpoints (one of them a copy kept before a
# restore), every index file of its content store deleted, cut in half and
# emptied in turn, and every group's pack file made one the store cannot
# open for appends (read-only to this account, a folder, a FIFO), each on
# its own copy; after each, the history, every restore, the deep verify, the
# next checkpoint and a prune. `make test` runs a sample of it.
#
# The process part: the side-file table of the whole application (every
# side file and small record of a project damaged each way, its packs made
# read-only by root, a folder or a FIFO, the records a damaged store must not
# lose more than their own of) and the one-bit flips of each side record's
# values, which only this script runs; every cell prints what it counted.
#
# Both print the counts: cells tried, cells that held, checkpoints lost
# beyond the damaged file's own, checkpoints hidden, projects locked (and
# how many of those the program declares), and wrong verdicts (the verify
# saying ok over a checkpoint that does not restore or is hidden); then the
# cells that did not hold.
#
#   scripts/checkpoint_damage_survey.sh [build folder] [parallel runs of the process part]
set -euo pipefail
build="${1:-build}"
shards="${2:-4}"
tests="$build/src/app_lib_tests"
process="$build/tests/end_to_end_tests"
for binary in "$tests" "$process"; do
  if [[ ! -x "$binary" ]]; then
    echo "no $binary: build the app_lib_tests and end_to_end_tests targets first" >&2
    exit 2
  fi
done
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

status=0
"$tests" --gtest_also_run_disabled_tests --gtest_filter=CheckpointHistory.DISABLED_DamageSurveyOfEveryIndexFile \
  >"$out/unit.log" 2>&1 || status=$?
grep -E '^damage survey' "$out/unit.log" || true
if [[ $status -ne 0 ]]; then
  grep -E 'Failure|Google Test trace|\.cpp:[0-9]+:' "$out/unit.log" | head -40 >&2
fi

filter='*CheckpointSideFileDamage*:*CheckpointPackDamage*:*CheckpointRecordDamage*'
pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" "$process" --gtest_also_run_disabled_tests \
    --gtest_filter="$filter" >"$out/process-$i.log" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || status=1
done
cat "$out"/process-*.log | grep -E '^damage survey cell:' >"$out/cells" || true
awk '
  { for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2) sum[kv[1]] += kv[2]; cells++ }
  $0 ~ / held=0 / { sub(/^damage survey cell: /, ""); sub(/ held=.*/, ""); failed = failed "\n  " $0 }
  END {
    printf "damage survey of the side files, records and packs: cells tried %d, held %d, checkpoints lost beyond the damaged file'"'"'s own %d, hidden %d, projects locked %d (declared %d), wrong verdicts %d\n",
      cells, sum["held"], sum["lost"], sum["hidden"], sum["locked"], sum["declared"], sum["wrong"]
    if (failed != "") printf "cells that did not hold:%s\n", failed
  }' "$out/cells"
if [[ $status -ne 0 ]]; then
  echo "the survey found cells that did not hold" >&2
fi
exit $status
