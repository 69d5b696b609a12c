#!/usr/bin/env bash
# Quitting ends the program while an update check or download runs: closing the window (the
# download started from the page), SIGTERM twice, SIGTERM twice in the preview, SIGHUP (a logout)
# during a download and, in the preview, during a check, the display going away during a check,
# and "Выход" in the icon's menu during a catalog that never arrives. Each ends with exit code 0
# within the loopback interface's grace, a waiting download call is answered "скачивание
# обновления прервано", no ".part" file is left, and the next start takes the data folder's lock.
# Beside them: an idle SIGTERM, whose time the others compare with, and a preview whose program
# file is replaced while it runs (another instance installed an update), which asks for a
# restart instead of offering the release again.
# Usage: quit_test.sh <talvex built with the test key> <fake tray host> <update server>
#        <update server's certificate folder> <node>; run inside dbus-run-session and xvfb-run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
watcher_exe=$2
server_exe=$3
ca_dir=$4
node_exe=$5
work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-quit-XXXXXX")
# shellcheck source=program.sh
. "$here/program.sh"
watcher=""
server=""
asking=""
display_server=""
cleanup() {
  stop_pid "$pid"
  stop_pid "$asking"
  stop_pid "$watcher"
  stop_pid "$server"
  stop_pid "$display_server"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$ca_dir"
"$server_exe" "$ca_dir" >"$work/server.txt" 2>"$work/server.err" &
server=$!
step "the update server"
until_ok "the update server did not start" grep -qs '^https://' "$work/server.txt"
catalog=$(head -1 "$work/server.txt")
updates=$XDG_CONFIG_HOME/Talvex/updates

# use_catalog PREFIX: the catalog under that path prefix of the server, no periodic passes.
use_catalog() {
  call SaveUpdateSettings "[{\"manifestUrl\": \"$catalog$1/talvex/stable.json\", \"automatic\": false}]" |
    grep -q '"automatic":false' || fail "SaveUpdateSettings refused"
}
downloading() { call GetUpdateStatus '[]' | grep -q '"status":"downloading","latestVersion":"99.0.0".*"downloadedBytes":[1-9]'; }
checking() { call GetUpdateStatus '[]' | grep -q '"status":"checking"'; }
available() {
  use_catalog ""
  call CheckForUpdates '[]' | grep -q '"status":"available"' || fail "no release offered"
}
# A call whose answer is read after the program's end.
call_in_background() {
  call "$1" '[]' >"$work/answer.txt" &
  asking=$!
}
page_download() {
  "$node_exe" --experimental-websocket --no-warnings "$here/page_call.mjs" "$inspector" \
    'window.talvex.DownloadUpdate().catch(() => {}), true' >/dev/null || fail "the page's call"
}

# quit_after HOW...: runs HOW, then the program must end with exit code 0 (the program itself
# holds the grace; the wait's ceiling catches a hang); prints the time taken.
gone() { ! kill -0 "$pid" 2>/dev/null; }
quit_after() {
  local t0 rc=0
  t0=$(date +%s%N)
  "$@"
  until_ok "$*: the program still runs after the request" gone
  wait "$pid" || rc=$?
  pid=""
  echo "$*: ended $((($(date +%s%N) - t0) / 1000000)) ms after the request"
  [ "$rc" -eq 0 ] || fail "$*: exit code $rc"
  if [ -d "$updates" ] && [ -n "$(find "$updates" -name '*.part')" ]; then fail "$*: .part left"; fi
  if grep -E -q 'Sanitizer|runtime error' "$work/err.txt"; then fail "sanitizer report"; fi
}
answered() {
  wait "$asking" || fail "the waiting call got no answer"
  asking=""
  grep -q "$1" "$work/answer.txt" || fail "answered $(cat "$work/answer.txt")"
  echo "  the waiting call: $(head -c 300 "$work/answer.txt")"
}

close_window() { call CloseDesktopWindow '[]' | grep -q '"data":null' || fail "CloseDesktopWindow refused"; }
terminate_twice() { kill -TERM "$pid"; sleep 0.2; kill -TERM "$pid" 2>/dev/null || true; }
terminate() { kill -TERM "$pid"; }
hang_up() { kill -HUP "$pid"; }
lose_display() { kill -KILL "$display_server"; }
start_preview() {
  "${1:-$exe}" --preview --preview-port "$port" 2>"$work/err.txt" &
  pid=$!
  until_ok "the preview did not start" curl -s -c "$work/jar" -o /dev/null "$base/"
}
menu_exit() {
  gdbus call --session --dest org.kde.StatusNotifierWatcher --object-path /StatusNotifierWatcher \
    --method test.Control.Click "Выход" | grep -q true || fail "no menu entry Выход"
}

step "a quit with nothing running"
# The time of a quit with nothing running.
start
quit_after terminate

step "closing the window during the page's download"
# Without a tray host closing the window ends the program; the page's download goes with it.
inspector=127.0.0.1:$(below_client_ports)
WEBKIT_INSPECTOR_HTTP_SERVER=$inspector start
available
page_download
until_ok "the page's download did not start" downloading
quit_after close_window

step "SIGTERM twice during a download"
# A second SIGTERM while the program closes changes nothing.
start
available
call_in_background DownloadUpdate
until_ok "no download" downloading
quit_after terminate_twice
answered 'скачивание обновления прервано'

step "SIGTERM twice during a download in the preview"
# The same in the preview.
"$exe" --preview --preview-port "$port" 2>"$work/err.txt" &
pid=$!
until_ok "the preview did not start" curl -s -c "$work/jar" -o /dev/null "$base/"
available
call_in_background DownloadUpdate
until_ok "no download in the preview" downloading
quit_after terminate_twice
answered 'скачивание обновления прервано'

step "a logout's SIGHUP during a download and a check"
# A logout's SIGHUP: in the window during a download, in the preview during a check. A check
# broken off before the catalog's first bytes finds no answer.
check_broken_off='не удалось прочитать каталог обновлений\|сервер обновлений недоступен'
start
available
call_in_background DownloadUpdate
until_ok "no download" downloading
quit_after hang_up
answered 'скачивание обновления прервано'
start_preview
use_catalog /slow
call_in_background CheckForUpdates
until_ok "no check in the preview" checking
quit_after hang_up
answered "$check_broken_off"

step "the display lost during a check"
# The display goes away during a check: a display of its own, killed.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x800x24 3>"$work/display.txt" 2>/dev/null &
display_server=$!
until_ok "no display of its own" grep -q '[0-9]' "$work/display.txt"
DISPLAY=:$(head -1 "$work/display.txt") start
use_catalog /slow
call_in_background CheckForUpdates
until_ok "no check" checking
quit_after lose_display
answered "$check_broken_off"
wait "$display_server" 2>/dev/null || true
display_server=""

step "a program file replaced by another instance's update"
# Another instance of the same program file installed an update: this one asks for a restart.
mkdir -p "$work/install"
cp "$exe" "$work/install/talvex"
start_preview "$work/install/talvex"
cp "$exe" "$work/install/talvex.new"
mv -f "$work/install/talvex.new" "$work/install/talvex"
call GetUpdateStatus '[]' | grep -q 'программа уже обновлена; перезапустите Talvex' ||
  fail "the replaced program's status asks for no restart: $(call GetUpdateStatus '[]')"
call SaveUpdateSettings "[{\"manifestUrl\": \"$catalog/talvex/stable.json\", \"automatic\": false}]" |
  grep -q 'программа уже обновлена; перезапустите Talvex' || fail "the replaced program saved settings"
call CheckForUpdates '[]' | grep -q 'программа уже обновлена; перезапустите Talvex' ||
  fail "the replaced program was offered the release: $(call GetUpdateStatus '[]')"
quit_after terminate
rm -rf "$work/install"

step "Выход during a check"
# "Выход" in the icon's menu while a catalog that never arrives holds a check (QuitDesktop takes
# the same way out).
"$watcher_exe" "$work/watcher.log" 2>"$work/watcher.err" &
watcher=$!
until_ok "the fake tray host did not start" grep -qs '^ready' "$work/watcher.log"
ready='"trayRegistered":true'
start
use_catalog /slow
call_in_background CheckForUpdates
until_ok "no check" checking
quit_after menu_exit
answered "$check_broken_off"
echo "quit test: ok"
