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
# The process part, the product: every kind of file under a project's
# folder (its packs, index files, level markers, the store's records, the
# project's JSON records, the repository's id and configuration, what a
# healing keeps, the working copy, the scratch folder) times every damage
# (deleted, emptied, cut short, zero-filled or garbled in place, one bit
# flipped, one value of a record changed so that it still parses, mode 000,
# owned by root with mode 0644 while the program runs as an ordinary user, a
# folder, a FIFO, a link to nothing, a link to another project's file), each
# cell on a copy of one template and judged by the whole check: the verify's
# verdict, the store's reading of every checkpoint, a second start, a
# snapshot of an edited scene with the next sequence number, and a restore
# of every listed checkpoint through the program. `make test` runs a
# covering table of it; `ctest -C damage_survey -L damage_survey` runs it
# too, without the sums. Then the side records' one-bit flips of the older
# side-file table, which only this script runs.
#
# Printed: cells tried, held, checkpoints lost beyond the damaged file's
# own, hidden, projects locked (and how many of those name the file at
# fault), wrong verdicts (the verify saying ok over any of it), restores
# answered ok with other bytes, and runs that hung; in all, by kind of file
# and by damage; then the cells whose history and verify were refused, naming
# the file, until the next snapshot mended it (nothing else failing), and
# every other cell that did not hold, with why.
#
#   scripts/checkpoint_damage_survey.sh [build folder] [parallel runs of the process part]
set -euo pipefail
build="${1:-build}"
shards="${2:-4}"
here="$(cd "$(dirname "$0")/.." && pwd)"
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
# The unit part runs beside the process part, whose counts come first, in
# as many runs as the process part.
unit_pids=()
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" "$tests" --gtest_also_run_disabled_tests \
    --gtest_filter='DISABLED_Parts/CheckpointHistorySurvey.*' >"$out/unit-$i.log" 2>&1 &
  unit_pids+=($!)
done

# Each shard in namespaces of its own, as ctest runs the process tests: its
# own loopback and its own process table (the Blender scan sees its own).
run_shards() {
  local name="$1" filter="$2" pids=() i
  for ((i = 0; i < shards; i++)); do
    GTEST_TOTAL_SHARDS="$shards" GTEST_SHARD_INDEX="$i" "$here/tests/support/isolated_run.sh" "$process" \
      --gtest_also_run_disabled_tests --gtest_filter="$filter" >"$out/$name-$i.log" 2>&1 &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do
    wait "$pid" || status=1
  done
}

run_shards product 'DISABLED_Product/CheckpointDamageSurvey.*'
cat "$out"/product-*.log | grep -E '^damage survey cell:' | sort >"$out/cells" || true
cat "$out"/product-*.log | grep -E '^damage survey why:' | sort >"$out/why" || true
# A row that ended before its cells (a failed template) is named.
grep -hE '^\[  FAILED  \] DISABLED_Product' "$out"/product-*.log | sort -u >&2 || true
awk '
  function add(key) {
    tried[key]++; held[key] += v["held"]; lost[key] += v["lost"]; hidden[key] += v["hidden"]
    locked[key] += v["locked"]; declared[key] += v["declared"]; wrong[key] += v["wrong"]
    other[key] += v["other_bytes"]; hung[key] += v["hung"]
  }
  function line(label, key) {
    printf "%-44s tried %3d, held %3d, lost beyond %3d, hidden %3d, locked %3d (declared %3d), wrong verdicts %3d, ok with other bytes %3d, hung %3d\n",
      label, tried[key], held[key], lost[key], hidden[key], locked[key], declared[key], wrong[key], other[key], hung[key]
  }
  {
    kind = $4; how = $5; delete v
    for (i = 6; i <= NF; i++) if (split($i, kv, "=") == 2) v[kv[1]] = kv[2]
    add("all"); add("kind " kind); add("damage " how)
    if (!(kind in kinds)) { kinds[kind] = 1; kind_order[++nk] = kind }
    if (!(how in hows)) { hows[how] = 1; how_order[++nh] = how }
    # A lock the program names, which the next snapshot lifts, with nothing else wrong.
    if (v["held"] == 0 && v["locked"] == 1 && v["declared"] == 1 && v["for_good"] == 0 && v["lost"] == 0 &&
        v["wrong"] == 0 && v["other_bytes"] == 0 && v["hung"] == 0)
      named = named "\n  " kind " " how
    else if (v["held"] == 0)
      failed = failed "\n  " kind " " how
  }
  END {
    line("damage survey product, every cell:", "all")
    for (i = 1; i <= nk; i++) line("  by kind " kind_order[i] ":", "kind " kind_order[i])
    for (i = 1; i <= nh; i++) line("  by damage " how_order[i] ":", "damage " how_order[i])
    if (named != "") printf "cells locked until the next snapshot, the history and the verify naming the file:%s\n", named
    if (failed != "") printf "cells that did not hold:%s\n", failed
  }' "$out/cells"
if [[ -s "$out/why" ]]; then
  echo "why:"
  cut -c1-2000 "$out/why"
fi

# The older side-file table's one-bit flips of each side record's values.
run_shards value-bits 'DISABLED_ValueBits/CheckpointSideFileDamage.*'
cat "$out"/value-bits-*.log | grep -E '^damage survey cell:' >"$out/value-cells" || true
awk '
  { for (i = 1; i <= NF; i++) if (split($i, kv, "=") == 2) sum[kv[1]] += kv[2]; cells++ }
  $0 ~ / held=0 / { sub(/^damage survey cell: /, ""); sub(/ held=.*/, ""); failed = failed "\n  " $0 }
  END {
    printf "side records, one bit of a value: cells tried %d, held %d, lost %d, hidden %d, locked %d, wrong verdicts %d\n",
      cells, sum["held"], sum["lost"], sum["hidden"], sum["locked"], sum["wrong"]
    if (failed != "") printf "cells that did not hold:%s\n", failed
  }' "$out/value-cells"
unit_status=0
for pid in "${unit_pids[@]}"; do
  wait "$pid" || unit_status=1
done
# Each part's counts, summed: "... cells tried N, held N, ..." and the
# parenthesised ones, in the order the parts print them.
cat "$out"/unit-*.log | grep -E '^damage survey of the index and pack files:' | awk '
  {
    line = $0; n = 0
    while (match(line, /[0-9]+/)) {
      n++; sum[n] += substr(line, RSTART, RLENGTH)
      label[n] = substr(line, 1, RSTART - 1); line = substr(line, RSTART + RLENGTH)
    }
    tail = line; count = n; parts++
  }
  END {
    if (parts == 0) { print "damage survey of the index and pack files: no part printed its counts"; exit }
    for (i = 1; i <= count; i++) printf "%s%d", label[i], sum[i]
    printf "%s (%d parts)\n", tail, parts
  }'
if [[ $unit_status -ne 0 ]]; then
  status=1
  grep -hE 'Failure|Google Test trace|\.cpp:[0-9]+:' "$out"/unit-*.log | head -40 >&2
fi
if [[ $status -ne 0 ]]; then
  echo "the survey found cells that did not hold" >&2
fi
exit $status
