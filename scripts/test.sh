#!/usr/bin/env bash
# Installs what is needed, builds everything once under AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then builds the libFuzzer harnesses and runs each one for a short fixed time.
# Each step prints its name and time as it ends ("[test.sh] asan build 12m03s"); the times of all
# steps follow at the end, also after a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
# Tests wait on servers, timers and each other as well as compute: on a small machine a few more
# test processes than cores keep it busy.
test_jobs=$((jobs < 4 ? 4 : jobs))
# A browser test file keeps about one core busy (chromium, the application, node) and more in its
# peaks; one file per core overloads the machine and its waits run out: one per two cores, but two
# at least.
browser_files=$((jobs > 4 ? jobs / 2 : 2))
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
log=$(mktemp)
passed=0

started=$SECONDS
steps=()
current=""
took() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
summary() {
  local status=$?
  rm -f "$log"
  [ -n "$current" ] && steps+=("$(printf '%-22s FAILED' "$current")")
  echo "[test.sh] steps:"
  for s in "${steps[@]}"; do echo "[test.sh]   $s"; done
  echo "[test.sh] total $(took $((SECONDS - started)))$( ((status == 0)) || echo ', failed')"
}
trap summary EXIT
# step NAME COMMAND...: runs one step and notes its time.
step() {
  current=$1
  shift
  echo "[test.sh] $current"
  local t0=$SECONDS
  "$@"
  local t=$((SECONDS - t0))
  echo "[test.sh] $current $(took $t)"
  steps+=("$(printf '%-22s %s' "$current" "$(took $t)")")
  current=""
}
# The count of passed tests in the log of a `node --test` run.
node_passed() { sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -1; }

step setup bash scripts/setup.sh

build() {
  cmake --preset "$1" >/dev/null
  cmake --build "build/$1" -j "$jobs" "${@:2}"
}
step "asan build" build asan

asan_tests() {
  ctest --test-dir build/asan -j "$test_jobs" --output-on-failure | tee "$log"
  # "100% tests passed, 0 tests failed out of N"
  local total failed
  total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -1)
  passed=$((passed + total - failed))
}
step "asan tests" asan_tests

# The concurrency tests once more under ThreadSanitizer: only their binaries are built.
# The bulk-payload cases (files synced to disk, the largest vault) prove nothing more here and
# take most of the time, so they stay with the run above.
# Of the desktop tests only the memory channel's run here (its clients meet lock and unlock), and
# the sync runs that meet deletions and Lock, and the vault hand-over's runs, timers and answers;
# the ThreadSanitizer build makes desktop_tests of their files alone (CMakeLists.txt lists them).
# The sync server's pool serves the server and run
# tests, over both stores; its executable's tests (child processes) prove nothing more here.
tsan_tests=(transport_tests transfer_tests policy_tests memoryapi_tests desktop_tests syncserver_tests
  sync_tests peers_tests gateway_tests httpd_tests)
declare -A tsan_filter=(
  [transport_tests]="-FileSinkOnDisk.*:VaultHandover.ArrivesWholeUpToTheCeiling"
  [transfer_tests]="-FileSinkOnDisk.*:VaultHandover.ArrivesWholeUpToTheCeiling"
  [policy_tests]="*"
  [memoryapi_tests]="*"
  [desktop_tests]="ModuleHubTest.*:GatewayHubTest.*:GatewayMethodsTest.*:TransportTest.*:VaultXferTest.*:SyncAppTest.DeletionsRacingRunsNeverReturn:SyncAppTest.LockStops*:JoinTest.TwoJoinsAtOnceInstallOneVault"
  [syncserver_tests]="*SyncServerTest.*:SqliteServerTest.*:PgStoreTest.*"
  [sync_tests]="RunSyncTest.*:RunCase.*"
  [gateway_tests]="-Leak.*"
  [httpd_tests]="-HttpdHostile.HonestClientsAreServedWhileStrangersHoldConnections"
  [peers_tests]="-HubTransfer.StopDuringTheDataLeavesNoPartFile:Router.*:Hostile.NamesThatAreNoFileAreRefusedBeforeAsking"
)
step "tsan build" build tsan --target "${tsan_tests[@]}"
tsan_run() {
  for t in "${tsan_tests[@]}"; do
    TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp "build/tsan/$t" --gtest_brief=1 \
      --gtest_filter="${tsan_filter[$t]}" | tee "$log"
    passed=$((passed + $(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$log" | tail -1)))
  done
}
step "tsan tests" tsan_run

# Front-end unit tests: dictionaries, error translation and the bridge helpers.
js_tests() {
  node --test tests/js/ | tee "$log"
  passed=$((passed + $(node_passed)))
}
step "js tests" js_tests

# The official provider clients against our fake providers, and the OpenAI client through the gateway.
sdk_tests() {
  VELMORA_FAKE_PROVIDERS=build/asan/fake_providers VELMORA_GATEWAY_RIG=build/asan/gateway_rig \
    node --test tests/sdk/ | tee "$log"
  passed=$((passed + $(node_passed)))
}
step "sdk tests" sdk_tests

# Browser mode end to end (Debian's chromium) and the native windows under Xvfb.
# The tests between devices run on their own afterwards: their handshakes and transfers between
# sanitizer builds should not share the machine with every other browser test.
alone=(tests/e2e/transport.test.mjs tests/e2e/transfer_screen.test.mjs tests/e2e/vault_handover.test.mjs
       tests/e2e/connect_screen.test.mjs tests/e2e/devices.test.mjs tests/e2e/handover_code.test.mjs
       tests/e2e/browser_files.test.mjs)
mapfile -t e2e_files < <(ls tests/e2e/*.test.mjs | grep -v -F -x "${alone[@]/#/-e}")
e2e_tests() {
  VELMORA_BIN=build/asan/velmora node --test --test-concurrency="$browser_files" "$@" | tee "$log"
  passed=$((passed + $(node_passed)))
}
e2e_alone() {
  for f in "${alone[@]}"; do e2e_tests "$f"; done
}
step "browser tests" e2e_tests "${e2e_files[@]}"
step "browser tests, devices" e2e_alone
native_smoke() {
  bash scripts/smoke_native.sh build/asan/velmora build/asan/artifacts | tee "$log"
  passed=$((passed + $(grep -c '^native smoke: ok' "$log" || true)))
}
step "native smoke" native_smoke

# fuzz.sh builds the harnesses itself; the build is its own step here only to be timed apart.
step "fuzz build" build fuzz
fuzz_run() {
  bash scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-20}" | tee "$log"
  passed=$((passed + $(grep -c ': clean' "$log" || true)))
}
step "fuzz run" fuzz_run

echo "tests: $passed passed, 0 failed"
