#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
# With CI=true it also runs the suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# the threaded suites under ThreadSanitizer, and the fuzzers for a minute each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
started=$SECONDS
phase_start=$SECONDS
phase() {  # phase <name>: prints how long the phase before it took
  echo "== $1 (previous step $((SECONDS - phase_start)) s, $((SECONDS - started)) s in all)"
  phase_start=$SECONDS
}
"$root/scripts/install-deps.sh" test app fuzz package
# Every C++ file formatted by .clang-format (prints the fixing command when not).
"$root/scripts/check-format.sh"

jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

configure() {  # configure <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$dir" "${generator[@]}" -DZEQ_BUILD_BENCH=OFF -DZEQ_LINE_TABLES=ON "$@" >/dev/null
}
build() {  # build <dir> <cmake args...>
  configure "$@"
  cmake --build "$1" -j "$jobs"
}
# The suites mostly wait on peers and timers: several run at once (ZEQ_TEST_JOBS, default 3).
run_tests() {  # run_tests <dir> <ctest args...>
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "${ZEQ_TEST_JOBS:-3}" "$@")
}
# The programs of the suites labelled threaded (and what they need), not the others.
threaded_programs() {  # threaded_programs <dir>
  (cd "$1" && ctest -N -L threaded) | sed -n 's/^ *Test *#[0-9]*: \(test_[A-Za-z0-9_]*\)$/\1/p'
}
# The sanitizer trees are built with clang (about 40% sooner than GCC, and a second compiler's
# checks) and their libraries from combined sources; the release tree compiles each source alone.
clang=(-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DZEQ_UNITY_LIBRARY=ON)
build_tsan() {
  configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang[@]}" -DZEQ_SANITIZE=thread -DZEQ_BUILD_APP=OFF
  local threaded
  mapfile -t threaded < <(threaded_programs build/tsan)
  cmake --build build/tsan -j "$jobs" --target "${threaded[@]}"
}
# While a build's suites run (they mostly wait), the next build runs in the background at idle
# priority: it takes only the processor time the suites leave, so their timing is as before.
# Its output goes to its log, printed when it fails.
background=""
background_log=""
in_background() {  # in_background <log> <command...>
  background_log=$1; shift
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    chrt --idle -p 0 "$BASHPID" 2>/dev/null || true
    "$@"
  ) >"$background_log" 2>&1 &
  background=$!
}
finish_background() {
  if ! wait "$background"; then
    cat "$background_log"
    echo "Background build failed (log above: $background_log)." >&2
    exit 1
  fi
  tail -n 1 "$background_log"
}

phase "release build"
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
mkdir -p build/logs
if [ "${CI:-}" = "true" ]; then
  in_background build/logs/asan-build.log build build/asan -DCMAKE_BUILD_TYPE=Debug "${clang[@]}" \
    -DZEQ_SANITIZE=address,undefined -DZEQ_BUILD_APP=OFF
fi
phase "release suites"
run_tests build/release
# Installation, CMake package, pkg-config, examples against the installation, Debian package.
phase "package check"
"$root/scripts/check-package.sh" build/release

if [ "${CI:-}" = "true" ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  phase "AddressSanitizer + UndefinedBehaviorSanitizer build (rest)"
  finish_background
  in_background build/logs/tsan-build.log build_tsan
  phase "AddressSanitizer + UndefinedBehaviorSanitizer suites"
  run_tests build/asan
  phase "ThreadSanitizer build (rest)"
  finish_background
  in_background build/logs/fuzz-build.log "$root/scripts/fuzz.sh" build
  phase "ThreadSanitizer suites"
  run_tests build/tsan -L threaded
  phase "fuzzer build (rest)"
  finish_background
  phase "fuzzers"
  "$root/scripts/fuzz.sh" 60
fi
phase "done"
echo "All tests passed."
