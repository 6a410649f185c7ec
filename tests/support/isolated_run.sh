#!/usr/bin/env bash
# Runs one test program in network, PID and mount namespaces of its own, so
# that tests which start whole applications can run side by side: each sees its
# own loopback (the preferred port 1337, the plugin sign-in's fixed ports, the
# ports of its fakes) and its own process table (the Blender status scan sees
# only the test's own Blenders), and a tmpfs it mounts is its own.
#
# bash stays the namespace's first process, so orphans are reaped and every
# process the test left behind ends with it; --kill-child ends the namespace
# when ctest ends this script at a time limit.
#
#   isolated_run.sh ./app_lib_tests --gtest_filter=Suite.Case
set -euo pipefail
exec unshare --net --pid --fork --kill-child --mount-proc --propagation private \
  bash -c 'ip link set lo up || exit 125; "$@"; exit $?' isolated_run "$@"
