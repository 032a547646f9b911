#!/usr/bin/env bash
# Builds the libFuzzer harnesses and runs them all at once, each for the given number of seconds
# (default 20). A crash, leak or sanitizer report fails the run; its input is kept in build/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
cmake --preset fuzz >/dev/null
cmake --build build/fuzz -j "$(nproc)"

mkdir -p build/fuzz/findings
status=0
pids=()
names=()
for bin in build/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=${bin##*/fuzz_}
  work=build/fuzz/corpus/$name
  mkdir -p "$work"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
    -artifact_prefix=build/fuzz/findings/"$name"- "$work" "${seeds[@]}" \
    >build/fuzz/"$name".log 2>&1 &
  pids+=($!)
  names+=("$name")
done
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: clean ($(grep -o 'Done [0-9]* runs' build/fuzz/${names[$i]}.log | tail -1))"
  else
    echo "fuzz ${names[$i]}: FAILED"; tail -40 build/fuzz/"${names[$i]}".log; status=1
  fi
done
exit $status
