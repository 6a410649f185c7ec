#!/usr/bin/env bash
# Checks the table and summary line of scripts/fuzz-report on saved AFL++
# statistics: the rates and totals as AFL++ wrote them, the median, the
# harnesses below 100 per second (one without statistics among them), the
# findings counted, and the exit status.
#
#   report_check.sh <fuzz-report> <scratch folder>
set -euo pipefail
report=$1
dir=$2
rm -rf "$dir"
mkdir -p "$dir/fast/default/crashes" "$dir/slow/default/hangs" "$dir/quiet/default/crashes" "$dir/none"

stats() {
  printf 'start_time        : 1766940000\nexecs_done        : %s\nexecs_per_sec     : %s\nstability         : %s%%\n' \
    "$2" "$3" "$4" >"$dir/$1/default/fuzzer_stats"
}
stats fast 750031 2500.10 99.50
stats slow 15000 50.00 100.00
stats quiet 330000 1100.00 97.25
touch "$dir/fast/default/crashes/README.txt"  # AFL++'s own note, not a finding
touch "$dir/slow/default/hangs/id:000000,src:000001,time:10,execs:20,op:havoc,rep:2"

fail() {
  echo "report_check: $*" >&2
  exit 1
}

set +e
out=$("$report" "$dir" 300 fast slow quiet none)
rc=$?
set -e
[ "$rc" -eq 1 ] || fail "a round with a hang exits $rc"
grep -Eq '^fast +2500\.10 +750031 +99\.50% +0$' <<<"$out" || fail "no row for fast in: $out"
grep -Eq '^slow +50\.00 +15000 +100\.00% +1$' <<<"$out" || fail "no row for slow in: $out"
grep -Eq '^none +\? +\? +0$' <<<"$out" || fail "no row for none in: $out"
summary=$(tail -n 1 <<<"$out")
[ "$summary" = "fuzz: 4 harnesses, 300s each: median 1100.00 executions/s, 2 below 100/s, 1 crashes or hangs" ] ||
  fail "summary: $summary"

out=$("$report" "$dir" 60 fast quiet) || fail "a round without findings exits non-zero"
summary=$(tail -n 1 <<<"$out")
[ "$summary" = "fuzz: 2 harnesses, 60s each: median 1800.05 executions/s, 0 below 100/s, 0 crashes or hangs" ] ||
  fail "summary: $summary"
rm -rf "$dir"
