#!/usr/bin/env bash
# The device key in a real Secret Service (gnome-keyring in a private D-Bus session; the user's own
# keyring is never reached). A vault made in one home opens there again in a later session; its
# config folder copied to a fresh home with another keyring, or with none, does not open with the
# password alone.
#
#   scripts/secret_service_test.sh <device_key_probe binary>
set -euo pipefail
probe=$(realpath "$1")
if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "secret service test: gnome-keyring or dbus is not installed (scripts/setup.sh)"
  exit 77
fi
tmp=$(mktemp -d)
# Every process still running in one of the test's homes (a keyring daemon the session bus started,
# one left stopped) is killed: none may outlive the test and hold its output open.
reap() {
  local pid
  for pid in $(grep -lz "^HOME=$1" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3); do
    kill -CONT "$pid" 2>/dev/null || true
    kill -KILL "$pid" 2>/dev/null || true
  done
}
trap 'reap "$tmp/"; rm -rf "$tmp"' EXIT
password='correct horse battery'

# home, then a command: runs it with that home alone: none of the caller's environment, session
# bus or keyring is visible.
in_home() {
  local home=$1
  shift
  mkdir -p "$home/run"
  chmod 700 "$home" "$home/run"
  env -i PATH="$PATH" HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
    XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run" \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" "$@"
}

# home, a shell line, then the probe's arguments: the home on its own session bus with its keyring
# unlocked; the line then runs the probe ("$@" in it) as the case needs.
keyring_session() {
  local home=$1 line=$2
  shift 2
  local status=0
  in_home "$home" dbus-run-session -- bash -c \
    "echo -n keyring-unlock | gnome-keyring-daemon --unlock --components=secrets >/dev/null && $line" \
    _ "$probe" "$@" 2> >(grep -v 'Failed to set fd limit' >&2) || status=$?
  reap "$home\$"
  return $status
}

# The probe in the home's session, keyring unlocked.
in_session() { keyring_session "$1" 'exec "$@"' "${@:2}"; }

# With the home's keyring locked again first. No prompter exists in the private session, so an
# unlock the probe asks for is refused as a dismissed prompt is.
in_locked_session() {
  keyring_session "$1" 'dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets org.freedesktop.Secret.Service.Lock \
    array:objpath:/org/freedesktop/secrets/collection/login >/dev/null && exec "$@"' "${@:2}"
}

# With the keyring daemon stopped (SIGSTOP) first: the service's name stays owned, but nothing
# answers, as with a hung daemon. The probe waits out its deadline.
in_hung_session() {
  keyring_session "$1" 'owner=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus \
    /org/freedesktop/DBus org.freedesktop.DBus.GetConnectionUnixProcessID \
    string:org.freedesktop.secrets | awk "/uint32/ {print \$2}") &&
    kill -STOP "$owner" && "$@"; status=$?; kill -CONT "$owner"; exit $status' "${@:2}"
}

# The number of device keys the home's keyring holds (locked ones included).
keys_in() {
  keyring_session "$1" 'dbus-send --session --print-reply --dest=org.freedesktop.secrets \
    /org/freedesktop/secrets org.freedesktop.Secret.Service.SearchItems \
    dict:string:string:purpose,local-protect | grep -c "object path" || true'
}

# The same home with no Secret Service at all.
no_service() {
  local home=$1
  shift
  in_home "$home" env DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" "$probe" "$@"
}

step() { echo "secret service test: $*"; }

# No device key file anywhere in the home.
no_key_file() {
  if find "$1" -name 'device-protect.key*' | grep -q .; then
    echo "secret service test: a device key file lies in $1"
    exit 1
  fi
}

step "a new vault keeps its device key in the Secret Service"
in_session "$tmp/a" create "$password" | tee "$tmp/create.log"
grep -q 'device key: kept in the Secret Service' "$tmp/create.log"
no_key_file "$tmp/a"

step "the same home opens it again in a new session"
in_session "$tmp/a" opens "$password"
test "$(keys_in "$tmp/a")" = 1

step "a locked keyring refuses the unlock with its own error; no second key, no key file"
in_locked_session "$tmp/a" locked "$password"
no_key_file "$tmp/a"
test "$(keys_in "$tmp/a")" = 1
in_session "$tmp/a" opens "$password"

step "a new vault under a locked keyring stores no key anywhere"
mkdir -p "$tmp/e"
in_locked_session "$tmp/e" locked "$password"
no_key_file "$tmp/e"
test "$(keys_in "$tmp/e")" = 0

step "a keyring daemon that does not answer refuses the unlock with its own error; no key file"
in_hung_session "$tmp/a" unreachable "$password"
no_key_file "$tmp/a"
test "$(keys_in "$tmp/a")" = 1
in_session "$tmp/a" opens "$password"

step "its config folder in a fresh home with another Secret Service does not open"
mkdir -p "$tmp/b"
cp -a "$tmp/a/config" "$tmp/b/config"
in_session "$tmp/b" refuses "$password"

step "nor in a fresh home without a Secret Service"
mkdir -p "$tmp/c/run"
chmod 700 "$tmp/c" "$tmp/c/run"
cp -a "$tmp/a/config" "$tmp/c/config"
no_service "$tmp/c" refuses "$password"

step "a key file made without a Secret Service moves into one on first use"
mkdir -p "$tmp/d/run"
chmod 700 "$tmp/d" "$tmp/d/run"
no_service "$tmp/d" create "$password" | tee "$tmp/file.log"
grep -qx "device key: no Secret Service answered; kept in the 0600 file $tmp/d/state/velmora/device-protect.key" "$tmp/file.log"
test -f "$tmp/d/state/velmora/device-protect.key"
in_session "$tmp/d" opens "$password"
no_key_file "$tmp/d"
in_session "$tmp/d" opens "$password"
test "$(keys_in "$tmp/d")" = 1

step "ok"
