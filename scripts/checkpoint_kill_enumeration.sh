#!/usr/bin/env bash
# The whole kill enumeration of the checkpoint store: every named store and
# prune step of every operation (restore, agent restore, variation and its
# reset, keep, snapshot with and without a prune, reclaim with its
# compaction, deep verify with healing, the start-up sweep), the moment after
# it answered, and every write, sync and rename of the revision library after
# each, the program killed there; then each next thing a user does (a
# snapshot of an edited scene, a restore, a history, a deep verify, a second
# start) and the whole check of what the user can restore and do next (a
# second start, a snapshot of an edited scene, every listed checkpoint
# restored through the program). Each step is also killed with the library's
# writes slowed, and each store step once all it wrote had landed, each
# followed by two snapshots. On a 256 KiB scene and a 3 MiB
# one, whose versions are edited at random places, appended and cut.
# `make test` runs the named steps on the 256 KiB scene, with the whole check
# after the slowed and the answered cells only; this runs all of it and
# prints the counts: cells tried, cells that held, checkpoints lost,
# checkpoints hidden, wrong verdicts.
#
#   scripts/checkpoint_kill_enumeration.sh [build folder] [scene sizes in KiB...]
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
shift || true
sizes=("$@")
if [[ ${#sizes[@]} -eq 0 ]]; then sizes=(256 3072); fi
tests="$build/tests/end_to_end_tests"
if [[ ! -x "$tests" ]]; then
  echo "no $tests: build the end_to_end_tests target first" >&2
  exit 2
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
status=0
for kib in "${sizes[@]}"; do
  set +e
  QUORREL_KILL_ENUMERATION_SCENE_KIB="$kib" QUORREL_KILL_ENUMERATION_WRITES=all \
    "$repo/tests/support/isolated_run.sh" "$tests" --gtest_filter='*/CheckpointKillEnumeration.*' \
    >"$log" 2>&1
  run=$?
  set -e
  [[ $run -eq 0 ]] || status=$run
  grep -E '^cells ' "$log" | sed "s/^cells /cells ($kib KiB) /"
  grep -E '^cell .*did not hold' "$log" | sed "s/^cell /failed ($kib KiB): /" >&2 || true
  awk -v kib="$kib" '/^cells / {
      for (i = 1; i <= NF; ++i) {
        if ($i == "tried") t += $(i + 1); if ($i == "held") h += $(i + 1); if ($i == "lost") l += $(i + 1);
        if ($i == "hidden") d += $(i + 1); if ($i == "verdicts") w += $(i + 1);
      }
    }
    END { printf "total (%s KiB): cells tried %d, held %d, checkpoints lost %d, hidden %d, wrong verdicts %d\n",
          kib, t, h, l, d, w }' "$log"
done
if [[ $status -ne 0 ]]; then echo "the enumeration found cells that did not hold" >&2; fi
exit $status
