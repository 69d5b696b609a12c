#!/usr/bin/env bash
# The desktop window under a virtual display: it comes up, its page reaches the App through the
# bridge (a project made before the start shows in the screenshot), the loopback interface beside
# it answers, and QuitDesktop ends the program with exit code 0.
# Usage: window_test.sh <talvex executable> <folder for the screenshot>; run inside
# dbus-run-session and xvfb-run.
set -euo pipefail
exe=$1
out=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-window-XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; wait "$pid" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# Xvfb has no GPU device: WebKit's DMA-BUF renderer would leave the view unpainted there.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export HOME=$work XDG_CONFIG_HOME=$work/config NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
port=$((20000 + RANDOM % 20000))
base=http://127.0.0.1:$port

fail() { echo "FAIL: $*" >&2; [ -f "$work/err.txt" ] && cat "$work/err.txt" >&2; exit 1; }

# call NAME ARGS-JSON: the answer's body; the session cookie comes from the page.
call() {
  curl -sS -b "$work/jar" -H 'X-Talvex-Preview: 1' -H 'Content-Type: application/json' \
    -d "{\"args\": $2}" "$base/api/$1"
}
start() {
  "$exe" --api --preview-port "$port" 2>"$work/err.txt" &
  pid=$!
  for _ in $(seq 1 200); do
    if curl -s -c "$work/jar" -o /dev/null "$base/" 2>/dev/null; then break; fi
    sleep 0.05
  done
  # The page has loaded once the controller has a window.
  for _ in $(seq 1 300); do
    if call GetDesktopState '[]' | grep -q '"desktop":true'; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.05
  done
  fail "the page did not load"
}
quit() {
  call QuitDesktop '[]' | grep -q '"data":null' || fail "QuitDesktop refused"
  local rc=0
  wait "$pid" || rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "exit code $rc"
}

start
created=$(call CreateProject '[{"name": "Мост проверен", "domain": "bridge-check.ru"}]')
project=$(echo "$created" | grep -o '"id":"manual-[0-9a-f]*"' | head -1 | cut -d'"' -f4)
[ -n "$project" ] || fail "CreateProject: $created"
quit

# A second run: the page's start data (Bootstrap through the bridge) holds the project.
start
xdotool search --name '^Talvex$' >/dev/null || fail "no window titled Talvex"
sleep 1.5
import -window root "$out/window.png"

# A second start hands over to the running window and ends with 0, showing no message box (a box
# would block until the time-out).
rc=0
timeout 30 "$exe" 2>"$work/second.txt" || rc=$?
[ "$rc" -eq 0 ] || fail "second start: exit code $rc: $(cat "$work/second.txt")"
grep -q "Talvex уже работает с этой базой" "$work/second.txt" || fail "second start: no log line"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended"
quit

# The page's storage (its selection names the project it opened, kept as UTF-16) outlives the
# process.
storage=$XDG_CONFIG_HOME/Talvex/webview/localstorage
utf16=$(printf '%s' "$project" | sed 's/./&\\x00/g')
LC_ALL=C grep -qaP "$utf16" "$storage"/talvex_app_0.localstorage* ||
  fail "browser storage lost the selection"

# Without a tray host, closing the window ends the program.
start
call CloseDesktopWindow '[]' | grep -q '"data":null' || fail "CloseDesktopWindow refused"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "exit code $rc after closing"
echo "window test: ok"
