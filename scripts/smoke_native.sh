#!/usr/bin/env bash
# Native-mode smoke test: starts the application under Xvfb, finds its authentication window,
# waits for one completed bridge call (a trace only this test switches on names the method and
# outcome),
# keeps a screenshot of the window, checks that WebKit's helpers may write no core dump, checks that a second launch hands over and exits 0, and that
# a bad command line exits 2 before any window exists.
# Usage: smoke_native.sh path/to/velmora [artefact folder]
set -euo pipefail
bin=$(realpath "${1:?usage: smoke_native.sh path/to/velmora [artefact folder]}")
out=${2:-build/artifacts}
mkdir -p "$out"
out=$(realpath "$out")

# Each wait ends as soon as its state is there; its limit, counted in tenths of a second, is that of
# a quiet machine times VELMORA_TEST_SLOWDOWN (default 8), as in the browser tests.
tenths() { awk -v n="$1" -v f="${VELMORA_TEST_SLOWDOWN:-8}" 'BEGIN { print int(n * (f > 0 ? f : 8)) }'; }

tmp=$(mktemp -d)
chmod 700 "$tmp"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp" 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "native smoke: FAILED: $*"
  [ -f "$tmp/app.log" ] && tail -30 "$tmp/app.log"
  exit 1
}

# A fresh user: its own runtime, config and cache folders, so no running instance is found.
export HOME=$tmp XDG_RUNTIME_DIR=$tmp XDG_CONFIG_HOME=$tmp/config XDG_CACHE_HOME=$tmp/cache
# No session bus either: the device key goes to the home's key file, never the user's keyring.
export XDG_STATE_HOME=$tmp/state DBUS_SESSION_BUS_ADDRESS=unix:path=$tmp/no-bus
unset WAYLAND_DISPLAY VELMORA_SHELL
export ASAN_OPTIONS=${ASAN_OPTIONS:-}:detect_leaks=0
# The transport an unlock starts stays on 127.0.0.1 and announces to nobody.
export VELMORA_TEST_NETWORK="{\"bind\":\"127.0.0.1\",\"discovery_port\":$((40000 + RANDOM % 20000)),\"discovery_bind\":[\"127.0.0.1\"],\"targets\":[]}"

Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq "$(tenths 25)"); do [ -s "$tmp/display" ] && break; sleep 0.1; done
[ -s "$tmp/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(cat "$tmp/display")

set +e
"$bin" --no-such-flag 2>"$tmp/bad.err"
rc=$?
set -e
[ "$rc" -eq 2 ] || fail "bad argument exited $rc, want 2"
grep -qx 'velmora: flag provided but not defined: -no-such-flag' "$tmp/bad.err" ||
  fail "bad argument printed: $(cat "$tmp/bad.err")"

VELMORA_SMOKE_TRACE=1 "$bin" >"$tmp/app.log" 2>&1 &
app=$!
pids+=($app)

win=""
for _ in $(seq "$(tenths 100)"); do
  win=$(xwininfo -root -tree 2>/dev/null | awk '/"velmora" "Velmora"\)  380x660/ {print $1; exit}')
  [ -n "$win" ] && break
  kill -0 "$app" 2>/dev/null || fail "the application ended early"
  sleep 0.1
done
[ -n "$win" ] || fail "no 380x660 authentication window appeared"

for _ in $(seq "$(tenths 100)"); do
  grep -q 'call "main\.App\.[A-Za-z]*": ok' "$tmp/app.log" && break
  sleep 0.1
done
grep -q 'call "main\.App\.[A-Za-z]*": ok' "$tmp/app.log" || fail "no bridge call completed"
grep -q 'global shortcut:' "$tmp/app.log" && fail "the global shortcut was not registered"
sleep 1  # let the page finish painting before the picture

# WebKit's helper processes hold what the page shows (typed passwords too): they inherit a core
# limit of 0 from the application, so a crash of one writes no dump.
helpers=()
descendants() {
  local c
  for c in $(pgrep -P "$1"); do
    helpers+=("$c")
    descendants "$c"
  done
}
descendants "$app"
web=0
for p in "${helpers[@]}"; do
  case "$(cat "/proc/$p/comm" 2>/dev/null)" in WebKit*) web=$((web + 1)) ;; *) continue ;; esac
  awk '/^Max core file size/ { exit !($5 == 0 && $6 == 0) }' "/proc/$p/limits" ||
    fail "WebKit helper $(cat "/proc/$p/comm") may write core dumps: $(grep '^Max core' "/proc/$p/limits")"
done
[ "$web" -gt 0 ] || fail "no WebKit helper process found under the application"
import -window "$win" "$out/native-auth-window.png" || fail "screenshot failed"

set +e
timeout "$(($(tenths 100) / 10))" "$bin"
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "second launch exited $rc, want 0"
kill -0 "$app" 2>/dev/null || fail "the first process ended after the second launch"

kill -TERM "$app"
for _ in $(seq "$(tenths 25)"); do kill -0 "$app" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app" 2>/dev/null && fail "the application did not end on SIGTERM"
echo "native smoke: ok (screenshot $out/native-auth-window.png)"
