#!/usr/bin/env bash
# Quitting always quits: with the window's folder dialog open (ConfigureSyncFolder through the
# loopback interface), QuitDesktop, SIGTERM and "Выход" in the icon's menu each end the program
# with exit code 0 within the loopback interface's grace, and the waiting call is answered
# "выбор папки отменён". Then a hundred hide/show rounds through the icon keep the program's
# threads and address space flat.
# Usage: exit_test.sh <talvex executable> <fake tray host>; run inside dbus-run-session and
#        xvfb-run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
watcher_exe=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-exit-XXXXXX")
# shellcheck source=program.sh
. "$here/program.sh"
watcher=""
cleanup() {
  stop_pid "$pid"
  stop_pid "$watcher"
  rm -rf "$work"
}
trap cleanup EXIT
dialog='^Выберите папку данных на Яндекс Диске$'

dialog_shown() { xdotool search --onlyvisible --name "$dialog" >/dev/null 2>&1; }
# ended: the program has ended with exit code 0 (the program itself holds the grace; the wait's
# ceiling catches a hang); prints the time it took.
ended() {
  local t0 rc=0
  t0=$(date +%s%N)
  gone() { ! kill -0 "$pid" 2>/dev/null; }
  until_ok "the program still runs after the request" gone
  wait "$pid" || rc=$?
  pid=""
  echo "  ended $((($(date +%s%N) - t0) / 1000000)) ms after the request"
  [ "$rc" -eq 0 ] || fail "exit code $rc"
}
# with_open_dialog HOW: the folder dialog is opened, the program is ended by HOW, and the call
# that opened the dialog gets its answer.
with_open_dialog() {
  step "$* with the folder dialog open"
  start
  call ConfigureSyncFolder '[]' >"$work/answer.txt" &
  local asking=$!
  until_ok "the folder dialog did not open" dialog_shown
  "$@"
  ended
  wait "$asking" || fail "$*: the waiting call got no answer"
  grep -q 'выбор папки отменён' "$work/answer.txt" || fail "$*: answered $(cat "$work/answer.txt")"
  if grep -E -q 'Sanitizer|runtime error' "$work/err.txt"; then fail "sanitizer report"; fi
}

quit_desktop() { call QuitDesktop '[]' | grep -q '"data":null' || fail "QuitDesktop refused"; }
terminate() { kill -TERM "$pid"; }
menu_exit() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method test.Control.Click "Выход" | grep -q true || fail "no menu entry Выход"
}

with_open_dialog quit_desktop
with_open_dialog terminate

"$watcher_exe" "$work/watcher.log" 2>"$work/watcher.err" &
watcher=$!
until_ok "the fake tray host did not start" grep -qs '^ready' "$work/watcher.log"
# From here on the program is ready once the icon is registered too.
ready='"trayRegistered":true'
with_open_dialog menu_exit

# A hundred rounds of hiding to the icon and showing again: the finished threads are joined, so
# neither the thread count nor the address space (8 MiB of stack per thread left behind) grows.
step "a hundred rounds of hiding and showing"
status_of() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$pid/status"; }
hidden() { call GetDesktopState '[]' | grep -q '"windowVisible":false'; }
# The allocator's arenas (64 MiB of address space each) come with the threads that run at once, not
# with threads left behind; two of them keep the address space about what is left behind.
MALLOC_ARENA_MAX=2 start
round() {
  call CloseDesktopWindow '[]' >/dev/null
  until_ok "the window did not hide" hidden
  call ShowDesktopWindow '[]' >/dev/null
}
for _ in $(seq 1 10); do round; done
threads=$(status_of Threads)
space=$(status_of VmSize)
for _ in $(seq 1 100); do round; done
# The last rounds' threads may still be ending: their count settles once they are joined.
settled() { [ "$(status_of Threads)" -le $((threads + 4)) ]; }
until_ok "the thread count stayed above $threads + 4" settled
grown=$(($(status_of VmSize) - space))
echo "after 100 rounds: threads $threads -> $(status_of Threads), address space +$grown KiB"
[ "$grown" -lt $((200 * 1024)) ] || fail "the address space grew by $grown KiB"
step "QuitDesktop"
quit_desktop
ended
if grep -E -q 'Sanitizer|runtime error' "$work/err.txt"; then fail "sanitizer report"; fi
echo "exit test: ok"
