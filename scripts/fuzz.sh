#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang-14 in build/fuzz and runs each of them
# for N seconds (default 60), starting from the committed seed corpus and regression inputs.
# Any crash, leak, time-out, out-of-memory or sanitizer report fails the run; the input that
# caused it is left in build/fuzz/artifacts/<target>/.
# Usage: scripts/fuzz.sh [seconds] [target...]     (targets: fuzz_codec, fuzz_frame, ...)
#        scripts/fuzz.sh build [target...]          (builds them, runs nothing)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true
build_only=false
if [ "$seconds" = build ]; then build_only=true; fi
"$root/scripts/install-deps.sh" test fuzz

dir=$root/build/fuzz
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEQ_LINE_TABLES=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DZEQ_FUZZ=ON -DZEQ_UNITY_LIBRARY=ON \
  -DZEQ_SANITIZE=address,undefined -DZEQ_BUILD_APP=OFF -DZEQ_BUILD_BENCH=OFF -DZEQ_BUILD_TESTS=ON >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"
if $build_only; then exit 0; fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}:detect_leaks=1
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}:halt_on_error=1:print_stacktrace=1
# One fuzzer per core at a time, each for the full time; each one's output goes to its log, which
# is printed whole when it fails and by its final statistics when it passes.
parallel=${ZEQ_FUZZ_JOBS:-$(nproc 2>/dev/null || echo 2)}
mkdir -p "$dir/logs"
declare -A pids=()
fuzz_one() {  # fuzz_one <target>
  local t=$1 corpus=$dir/corpus/$1 artifacts=$dir/artifacts/$1
  mkdir -p "$corpus" "$artifacts"
  # libFuzzer adds what it finds to the first directory: a working copy, never the committed seeds.
  if [ -d "$root/tests/fuzz/corpus/$t" ]; then cp -n "$root/tests/fuzz/corpus/$t"/* "$corpus"/ 2>/dev/null || true; fi
  local seeds=("$corpus")
  [ -d "$root/tests/fuzz/regressions/$t" ] && seeds+=("$root/tests/fuzz/regressions/$t")
  "$dir/tests/fuzz/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "${seeds[@]}" >"$dir/logs/$t.log" 2>&1
}
failed=()
finish() {  # finish <target>: waits for it and reports
  local t=$1
  if wait "${pids[$t]}"; then
    echo "== $t: ${seconds}s passed"
    grep -E '^stat::(number_of_executed_units|new_units_added|peak_rss_mb)' "$dir/logs/$t.log" || true
  else
    echo "== $t: ${seconds}s FAILED"
    cat "$dir/logs/$t.log"
    failed+=("$t")
  fi
  unset "pids[$t]"
}
running=()
for t in "${targets[@]}"; do
  if [ ${#running[@]} -ge "$parallel" ]; then
    finish "${running[0]}"
    running=("${running[@]:1}")
  fi
  fuzz_one "$t" &
  pids[$t]=$!
  running+=("$t")
done
for t in "${running[@]}"; do finish "$t"; done
if [ ${#failed[@]} -gt 0 ]; then
  echo "Fuzzing failed: ${failed[*]} (inputs in $dir/artifacts/)" >&2
  exit 1
fi
echo "Fuzzing passed: ${targets[*]}"
