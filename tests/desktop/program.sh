# Sourced by the window's shell tests: the program under test with the loopback interface beside
# its window, in a home folder of its own under a virtual display. Expects $exe (the program) and
# $work (an empty folder); sets $port and $base, and $pid while the program runs.
stop_pid() { if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then kill "$1"; wait "$1" || true; fi; }
# Xvfb has no GPU device: WebKit's DMA-BUF renderer would leave the view unpainted there.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export HOME=$work XDG_CONFIG_HOME=$work/config NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
# A port below the kernel's range of client ports: a random one inside it can be taken by any
# outgoing connection of another test running beside this one.
below_client_ports() {
  local low
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  [ "$low" -gt 12000 ] || low=32768
  echo $((10000 + RANDOM % (low - 10000)))
}
port=$(below_client_ports)
base=http://127.0.0.1:$port
pid=""

fail() { echo "FAIL: $*" >&2; [ -f "$work/err.txt" ] && cat "$work/err.txt" >&2; exit 1; }

# call NAME ARGS-JSON: the answer's body; the session cookie comes from the page.
call() {
  curl -sS -b "$work/jar" -H 'X-Talvex-Preview: 1' -H 'Content-Type: application/json' \
    -d "{\"args\": $2}" "$base/api/$1"
}
# until_ok WHAT COMMAND...: retries the command for up to 10 s.
until_ok() {
  local what=$1
  shift
  for _ in $(seq 1 200); do
    if "$@"; then return 0; fi
    sleep 0.05
  done
  fail "$what"
}
# What GetDesktopState says once the program is ready: by default, the page has loaded (the
# controller has a window).
ready='"desktop":true'
start() {
  "$exe" --api --preview-port "$port" 2>"$work/err.txt" &
  pid=$!
  for _ in $(seq 1 200); do
    if curl -s -c "$work/jar" -o /dev/null "$base/" 2>/dev/null; then break; fi
    sleep 0.05
  done
  for _ in $(seq 1 300); do
    if call GetDesktopState '[]' | grep -q "$ready"; then return 0; fi
    kill -0 "$pid" 2>/dev/null || fail "the program ended early"
    sleep 0.05
  done
  fail "not ready: $(call GetDesktopState '[]')"
}
