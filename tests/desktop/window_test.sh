#!/usr/bin/env bash
# The desktop window under a virtual display: it comes up, its page reaches the App through the
# bridge (a project made before the start shows in the screenshot), the loopback interface beside
# it answers, and QuitDesktop ends the program with exit code 0. Then, with a stand-in tray host
# and notification service on the session bus: the icon, hiding to it and showing again, a notice
# and its click, the tray host going away and coming back, and quitting from the icon's menu while
# a loopback call is still running. Between them, a walk of every screen inside the window
# (window_walk.mjs), driven through WebKit's remote inspector, which only that run turns on.
# Usage: window_test.sh <talvex executable> <folder for the screenshots> <fake tray host>
#        <fake notification service> <archive folder generator> <node>; run inside
#        dbus-run-session and xvfb-run.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exe=$1
out=$2
watcher_exe=$3
notices_exe=$4
vantrel_exe=$5
node_exe=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/talvex-window-XXXXXX")
# shellcheck source=program.sh
. "$here/program.sh"
watcher=""
notices=""
events=""
cleanup() {
  stop_pid "$pid"
  stop_pid "$events"
  stop_pid "$watcher"
  stop_pid "$notices"
  rm -rf "$work"
}
trap cleanup EXIT

quit() {
  call QuitDesktop '[]' | grep -q '"data":null' || fail "QuitDesktop refused"
  local rc=0
  wait "$pid" || rc=$?
  pid=""
  [ "$rc" -eq 0 ] || fail "exit code $rc"
}

step "a project made through the loopback interface"
start
created=$(call CreateProject '[{"name": "Мост проверен", "domain": "bridge-check.ru"}]')
project=$(echo "$created" | grep -o '"id":"manual-[0-9a-f]*"' | head -1 | cut -d'"' -f4)
[ -n "$project" ] || fail "CreateProject: $created"
added=$(call AddKeywords "[\"$project\", \"купить окна\\nокна пвх\\nремонт окон\"]")
echo "$added" | grep -q '"data":3' || fail "AddKeywords: $added"
quit

# A second run: the page's start data (Bootstrap through the bridge) holds the project.
step "the window of a second run"
start
# Retried: a search fails with BadWindow when another window (the keyring's) closes while xdotool
# reads it.
titled() { xdotool search --name '^Talvex$' >/dev/null 2>&1; }
until_ok "no window titled Talvex" titled
sleep 1.5
import -window root "$out/window.png"

step "a second start"
# A second start hands over to the running window and ends with 0, showing no message box (a box
# would block until the time-out).
rc=0
timeout 30 "$exe" 2>"$work/second.txt" || rc=$?
[ "$rc" -eq 0 ] || fail "second start: exit code $rc: $(cat "$work/second.txt")"
grep -q "Talvex уже работает с этой базой" "$work/second.txt" || fail "second start: no log line"
kill -0 "$pid" 2>/dev/null || fail "the first instance ended"
quit

step "the page's storage"
# The page's storage (its selection names the project it opened, kept as UTF-16) outlives the
# process.
storage=$XDG_CONFIG_HOME/Talvex/webview/localstorage
utf16=$(printf '%s' "$project" | sed 's/./&\\x00/g')
LC_ALL=C grep -qaP "$utf16" "$storage"/talvex_app_0.localstorage* ||
  fail "browser storage lost the selection"

step "the walk of every screen"
# Every screen inside the window: the walk drives the page through the inspector's page target,
# imports a generated archive through the window's folder dialog and saves a CSV through its save
# dialog.
"$vantrel_exe" "$work/source" 4 8 40 >/dev/null || fail "the archive folder generator"
# A notification service without a tray host, as on a default GNOME desktop.
"$notices_exe" "$work/walk-notices.log" 2>"$work/walk-notices.err" &
notices=$!
until_ok "the notification service did not start" grep -qs '^ready' "$work/walk-notices.log"
inspector=127.0.0.1:$(below_client_ports)
WEBKIT_INSPECTOR_HTTP_SERVER=$inspector start
state=$(call GetDesktopState '[]')
echo "$state" | grep -q '"trayRegistered":false,"notificationsAvailable":true' ||
  fail "notices without a tray host: $state"
echo "$state" | grep -q '"error":"Значок в области уведомлений недоступен; закрытие окна завершит приложение"' ||
  fail "no word of the missing tray host: $state"
"$node_exe" --experimental-websocket --no-warnings "$here/window_walk.mjs" "$inspector" "$out" \
  "$work/source" "$work" || fail "the walk"
quit
stop_pid "$notices"
notices=""

step "closing without a tray host"
# Without a tray host, closing the window ends the program.
start
call CloseDesktopWindow '[]' | grep -q '"data":null' || fail "CloseDesktopWindow refused"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "exit code $rc after closing"

# ---- With a tray host and a notification service ----

state_has() { call GetDesktopState '[]' | grep -q "$1"; }
logged() { grep -q -- "$2" "$1" 2>/dev/null; }
shown() { xdotool search --onlyvisible --name '^Talvex$' >/dev/null 2>&1; }
hidden() { ! shown; }
start_watcher() {
  "$watcher_exe" "$work/watcher.log" 2>>"$work/watcher.err" &
  watcher=$!
}
control() {  # control NAME OBJECT METHOD ARGS...
  local name=$1 object=$2 method=$3
  shift 3
  gdbus call --session --dest "$name" --object-path "$object" --method "test.Control.$method" "$@"
}
click_menu() {
  control org.kde.StatusNotifierWatcher /StatusNotifierWatcher Click "$1" | grep -q true ||
    fail "no menu entry $1"
}

step "the icon and the notices"
"$notices_exe" "$work/notices.log" 2>"$work/notices.err" &
notices=$!
start_watcher
until_ok "the fake services did not start" logged "$work/notices.log" '^ready'
until_ok "the fake tray host did not start" logged "$work/watcher.log" '^ready'

start
# The icon is registered and read back by the host.
until_ok "the icon did not register" logged "$work/watcher.log" '^item id=talvex title=Talvex status=Active'
until_ok "trayRegistered stayed false" state_has '"trayRegistered":true'
[ "$(grep -c '^registered ' "$work/watcher.log")" -eq 1 ] || fail "the icon registered twice"
curl -sS -N -b "$work/jar" "$base/events" >"$work/events.txt" 2>/dev/null &
events=$!

# Closing hides the window to the icon; showing brings it back.
call CloseDesktopWindow '[]' | grep -q '"data":null' || fail "CloseDesktopWindow refused"
until_ok "closing did not hide the window" state_has '"windowVisible":false'
until_ok "the window is still mapped" hidden
kill -0 "$pid" 2>/dev/null || fail "closing to the icon ended the program"
call ShowDesktopWindow '[]' | grep -q '"windowVisible":true' || fail "ShowDesktopWindow"
until_ok "the window was not mapped again" shown

# The test notice reaches the service, and a second one replaces it; clicking it brings the hidden
# window back and opens no run.
call CloseDesktopWindow '[]' >/dev/null
until_ok "the window did not hide" state_has '"windowVisible":false'
answer=$(call TestDesktopNotification '[]')
echo "$answer" | grep -q '"lastNotificationAccepted":true' || fail "notice not accepted: $answer"
echo "$answer" | grep -q '"lastNotificationStatus":"accepted"' || fail "notice status: $answer"
line=$(grep '^notify ' "$work/notices.log" | tail -1)
[ "$line" = "notify id=1 replaces=0 app=Talvex icon=dialog-information summary=Talvex — уведомления body=Проверка уведомлений. Нажмите, чтобы открыть Talvex. actions=default,Открыть" ] ||
  fail "the service got: $line"
call TestDesktopNotification '[]' | grep -q '"lastNotificationAccepted":true' || fail "second notice"
grep '^notify ' "$work/notices.log" | tail -1 | grep -q '^notify id=1 replaces=1 ' ||
  fail "the second notice did not replace the first: $(tail -1 "$work/notices.log")"
state_has '"windowVisible":false' || fail "a notice showed the window"
control org.freedesktop.Notifications /org/freedesktop/Notifications Invoke 1 default >/dev/null
until_ok "the notice's click did not show the window" state_has '"windowVisible":true'
until_ok "the window was not mapped after the click" shown

step "the tray host going away and coming back"
# The tray host goes away while the window is hidden: the window comes back; when the host is
# there again, so is the icon.
call CloseDesktopWindow '[]' >/dev/null
until_ok "the window did not hide before the host left" state_has '"windowVisible":false'
stop_pid "$watcher"
until_ok "the window stayed hidden without a tray host" state_has '"windowVisible":true'
until_ok "the window was not mapped without a tray host" shown
state_has '"trayRegistered":false' || fail "trayRegistered stayed true without a host"
start_watcher
until_ok "the icon did not register again" \
  eval '[ "$(grep -c "^item id=talvex" "$work/watcher.log")" -eq 2 ]'
until_ok "trayRegistered stayed false after the host came back" state_has '"trayRegistered":true'

step "the icon's menu"
# The menu: "Показать Talvex" shows the hidden window.
call CloseDesktopWindow '[]' >/dev/null
until_ok "the window did not hide for the menu" state_has '"windowVisible":false'
click_menu "Показать Talvex"
until_ok "the menu did not show the window" state_has '"windowVisible":true'

# Nothing asked to open a run. (The stream ends here: an open stream holds the loopback interface's
# shutdown for its whole grace time.)
stop_pid "$events"
events=""
grep -q 'подключено' "$work/events.txt" || fail "the event stream did not open"
if grep -q 'tray:open-project' "$work/events.txt"; then fail "the test notice opened a run"; fi

step "Выход while a call waits"
# "Выход" while a loopback call waits on a notification service that answers late: the call gets
# its answer, and the program ends cleanly (the sanitizers report into err.txt).
control org.freedesktop.Notifications /org/freedesktop/Notifications SetDelay 3000 >/dev/null
call TestDesktopNotification '[]' >"$work/late.txt" &
late=$!
until_ok "the late notice did not reach the service" \
  eval '[ "$(grep -c "^notify " "$work/notices.log")" -eq 3 ]'
click_menu "Выход"
rc=0
wait "$pid" || rc=$?
pid=""
[ "$rc" -eq 0 ] || fail "exit code $rc after Выход"
wait "$late" || fail "the running call got no answer"
grep -q '"lastNotificationStatus":"error"' "$work/late.txt" ||
  fail "a notice answered after 2 s is not an error: $(cat "$work/late.txt")"
if grep -E -q 'Sanitizer|runtime error' "$work/err.txt"; then fail "sanitizer report"; fi
echo "window test: ok"
