#!/usr/bin/env bash
# The session bus of the window's tests: a call for the accessibility bus fails at once instead of
# starting that bus and its registry, while the desktop's other services (the keyring) can still
# be started. Usage: bus_test.sh; run inside that bus's dbus-run-session.
set -euo pipefail
fail() { echo "FAIL: $*" >&2; exit 1; }
rc=0
t0=$(date +%s%N)
answer=$(timeout 60 gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.a11y.Bus.GetAddress 2>&1) || rc=$?
ms=$((($(date +%s%N) - t0) / 1000000))
[ "$rc" -ne 0 ] || fail "the accessibility bus was started: $answer"
grep -q 'Spawn.ChildExited' <<<"$answer" || fail "the accessibility bus: $answer"
echo "the accessibility bus refused in $ms ms"
names=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.ListActivatableNames)
grep -q "'org.freedesktop.secrets'" <<<"$names" || fail "no keyring to start: $names"
echo "bus test: ok"
