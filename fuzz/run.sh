#!/usr/bin/env bash
# Builds the fuzz targets (clang, ASan + UBSan) and runs each for SECONDS (default 60),
# FUZZ_JOBS targets at a time (default: one per CPU), or only the targets named after SECONDS.
# Each starts from its seeds in fuzz/corpus/<target>/ plus what earlier runs found
# (build/fuzz/corpus/<target>/); crashes, leaks and time-outs are written to
# build/fuzz/findings/<target>/, logs to build/fuzz/logs/. Exit status 1 when any target failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
shift || true
"$root/scripts/install-deps.sh" --fuzz
cd "$root"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null

out="$root/build/fuzz"
mkdir -p "$out/logs" "$out/findings"
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in fuzz/*_fuzz.cpp; do
    name=${source##*/}
    targets+=("${name%_fuzz.cpp}")
  done
fi
jobs=${FUZZ_JOBS:-$(nproc)}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

run_one() {
  local target=$1
  local corpus="$out/corpus/$target" findings="$out/findings/$target"
  mkdir -p "$corpus" "$findings" "$scratch/$target"
  # The preprocessor target makes its include directory below TMPDIR: keep it in the scratch.
  TMPDIR="$scratch/$target" "$out/fuzz/fuzz_$target" "$corpus" "$root/fuzz/corpus/$target" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" >"$out/logs/$target.log" 2>&1
}
export -f run_one
export out root seconds scratch

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one {}' || status=1

printf '%-16s %12s %8s %8s %8s  %s\n' target executions cov ft corpus result
for target in "${targets[@]}"; do
  log="$out/logs/$target.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.*ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.*corp: \([0-9]*\).*/\1/p' <<<"$last")
  result=ok
  if grep -qE '^==[0-9]+==ERROR|^SUMMARY: |check failed|Test unit written' "$log"; then
    result="FAILED (see $log)"
    status=1
  fi
  printf '%-16s %12s %8s %8s %8s  %s\n' "$target" "${execs:-0}" "${cov:-?}" "${ft:-?}" \
    "${corp:-?}" "$result"
done
exit $status
