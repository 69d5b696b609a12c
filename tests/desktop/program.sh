# Sourced by the window's shell tests: the program under test with the loopback interface beside
# its window, in a home folder of its own under a virtual display. Expects $exe (the program) and
# $work (an empty folder); sets $port and $base, and $pid while the program runs.
stop_pid() { if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then kill "$1"; wait "$1" || true; fi; }
# Xvfb has no GPU device: WebKit's DMA-BUF renderer would leave the view unpainted there.
export WEBKIT_DISABLE_DMABUF_RENDERER=1
export HOME=$work XDG_CONFIG_HOME=$work/config NO_PROXY=127.0.0.1 no_proxy=127.0.0.1
# GTK's bridge to the accessibility bus, which no test here uses (the session bus refuses it too).
export NO_AT_BRIDGE=1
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

# The ceiling of each wait for a state, in seconds: many times what a wait takes on a busy
# machine, so that only a hang reaches it, and well inside the CTest entry's time limit, so that
# the failure says which wait it was.
wait_limit=${TALVEX_WAIT_LIMIT:-90}
# step WHAT: names the part of the test that runs now, with the seconds since the start, so that
# the output of a run that CTest ends at its time limit shows where it stood.
current_step=""
step() {
  current_step=$*
  echo "[$SECONDS s] $*"
}
fail() {
  echo "FAIL${current_step:+ (in: $current_step)} after $SECONDS s: $*" >&2
  [ -f "$work/err.txt" ] && cat "$work/err.txt" >&2
  exit 1
}

# call NAME ARGS-JSON: the answer's body; the session cookie comes from the page.
call() {
  curl -sS -b "$work/jar" -H 'X-Talvex-Preview: 1' -H 'Content-Type: application/json' \
    -d "{\"args\": $2}" "$base/api/$1"
}
# until_ok WHAT COMMAND...: retries the command until it succeeds; fails with WHAT once it has not
# for $wait_limit seconds.
until_ok() {
  local what=$1
  shift
  local end=$((SECONDS + wait_limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "$what (still not after $wait_limit s)"
    sleep 0.05
  done
}
# What GetDesktopState says once the program is ready: by default, the page has loaded (the
# controller has a window).
ready='"desktop":true'
running() { kill -0 "$pid" 2>/dev/null || fail "the program ended early"; }
page_served() { running && curl -s -c "$work/jar" -o /dev/null "$base/" 2>/dev/null; }
# Another test's process may hold the port picked at random: a start that finds it taken (the
# window then runs without the interface) goes to another port.
port_taken() { grep -q 'Address already in use' "$work/err.txt" 2>/dev/null; }
start() {
  local tries=0
  while :; do
    echo "[$SECONDS s] the program starts"
    "$exe" --api --preview-port "$port" 2>"$work/err.txt" &
    pid=$!
    served_or_taken() { port_taken || page_served; }
    until_ok "the loopback interface did not answer" served_or_taken
    if ! port_taken || [ $((tries += 1)) -ge 5 ]; then break; fi
    stop_pid "$pid"
    port=$(below_client_ports)
    base=http://127.0.0.1:$port
  done
  page_served || fail "the loopback interface did not answer"
  local end=$((SECONDS + wait_limit)) answer=""
  until running && answer=$(call GetDesktopState '[]') && grep -q "$ready" <<<"$answer"; do
    [ "$SECONDS" -lt "$end" ] || fail "not ready after $wait_limit s: $answer"
    sleep 0.05
  done
}
