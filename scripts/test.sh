#!/usr/bin/env bash
# Installs what is needed, builds everything once under AddressSanitizer and UndefinedBehaviorSanitizer,
# runs every test, then builds the libFuzzer harnesses and runs each one for a short fixed time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
log=$(mktemp)
trap 'rm -f "$log"' EXIT

cmake --preset asan >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan -j "$jobs" --output-on-failure | tee "$log"
# "100% tests passed, 0 tests failed out of N"
total=$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' "$log" | tail -1)
failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' "$log" | tail -1)
passed=$((total - failed))

# The concurrency tests once more under ThreadSanitizer: only their binaries are built.
# The bulk-payload cases (files synced to disk, the largest vault) prove nothing more here and
# take most of the time, so they stay with the run above.
# Of the desktop tests only the memory channel's run here (its clients meet lock and unlock), and
# the sync runs that meet deletions and Lock, and the vault hand-over's runs, timers and answers.
# The sync server's pool serves the server and run
# tests; its executable's tests (a child process) prove nothing more here.
tsan_tests=(transport_tests transfer_tests policy_tests memoryapi_tests desktop_tests syncserver_tests
  sync_tests peers_tests gateway_tests httpd_tests)
declare -A tsan_filter=(
  [transport_tests]="-FileSinkOnDisk.*:VaultHandover.ArrivesWholeUpToTheCeiling"
  [transfer_tests]="-FileSinkOnDisk.*:VaultHandover.ArrivesWholeUpToTheCeiling"
  [policy_tests]="*"
  [memoryapi_tests]="*"
  [desktop_tests]="ModuleHubTest.*:GatewayHubTest.*:GatewayMethodsTest.*:TransportTest.*:VaultXferTest.*:SyncAppTest.DeletionsRacingRunsNeverReturn:SyncAppTest.LockStops*:JoinTest.TwoJoinsAtOnceInstallOneVault"
  [syncserver_tests]="SyncServerTest.*"
  [sync_tests]="RunSyncTest.*:RunCase.*"
  [gateway_tests]="-Leak.*"
  [httpd_tests]="-HttpdHostile.HonestClientsAreServedWhileStrangersHoldConnections"
  [peers_tests]="-HubTransfer.StopDuringTheDataLeavesNoPartFile:Router.*:Hostile.NamesThatAreNoFileAreRefusedBeforeAsking"
)
cmake --preset tsan >/dev/null
cmake --build build/tsan -j "$jobs" --target "${tsan_tests[@]}"
for t in "${tsan_tests[@]}"; do
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "build/tsan/$t" --gtest_brief=1 \
    --gtest_filter="${tsan_filter[$t]}" | tee "$log"
  passed=$((passed + $(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$log" | tail -1)))
done

# Front-end unit tests: dictionaries, error translation and the bridge helpers.
node --test tests/js/ | tee "$log"
js_passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -1)
passed=$((passed + ${js_passed:-0}))

# The official provider clients against our fake providers, and the OpenAI client through the gateway.
VELMORA_FAKE_PROVIDERS=build/asan/fake_providers VELMORA_GATEWAY_RIG=build/asan/gateway_rig \
  node --test tests/sdk/ | tee "$log"
sdk_passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -1)
passed=$((passed + ${sdk_passed:-0}))

# Browser mode end to end (Debian's chromium) and the native windows under Xvfb.
# The tests between devices run on their own afterwards: their handshakes and transfers between
# sanitizer builds should not share the machine with every other browser test.
alone=(tests/e2e/transport.test.mjs tests/e2e/transfer_screen.test.mjs tests/e2e/vault_handover.test.mjs
       tests/e2e/connect_screen.test.mjs)
mapfile -t e2e_files < <(ls tests/e2e/*.test.mjs | grep -v -F -x "${alone[@]/#/-e}")
for files in "${e2e_files[*]}" "${alone[@]}"; do
  # shellcheck disable=SC2086
  VELMORA_BIN=build/asan/velmora node --test $files | tee "$log"
  e2e_passed=$(sed -n 's/^# pass \([0-9]*\)$/\1/p' "$log" | tail -1)
  passed=$((passed + ${e2e_passed:-0}))
done
bash scripts/smoke_native.sh build/asan/velmora build/asan/artifacts | tee "$log"
passed=$((passed + $(grep -c '^native smoke: ok' "$log" || true)))

bash scripts/fuzz.sh "${VELMORA_FUZZ_SECONDS:-20}" | tee "$log"
fuzzed=$(grep -c ': clean' "$log" || true)
passed=$((passed + fuzzed))

echo "tests: $passed passed, 0 failed"
