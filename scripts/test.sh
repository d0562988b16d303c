#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test.
# With CI=true it also runs the suite under AddressSanitizer + UndefinedBehaviorSanitizer,
# the threaded suites under ThreadSanitizer, and the fuzzers for a minute each.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" test app fuzz package
# Every C++ file formatted by .clang-format (prints the fixing command when not).
"$root/scripts/check-format.sh"

jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

configure() {  # configure <dir> <cmake args...>
  local dir=$1; shift
  cmake -S "$root" -B "$dir" "${generator[@]}" -DZEQ_BUILD_BENCH=OFF "$@" >/dev/null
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

build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests build/release
# Installation, CMake package, pkg-config, examples against the installation, Debian package.
"$root/scripts/check-package.sh" build/release

if [ "${CI:-}" = "true" ]; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  build build/asan -DCMAKE_BUILD_TYPE=Debug -DZEQ_SANITIZE=address,undefined -DZEQ_BUILD_APP=OFF
  run_tests build/asan
  configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEQ_SANITIZE=thread -DZEQ_BUILD_APP=OFF
  mapfile -t threaded < <(threaded_programs build/tsan)
  cmake --build build/tsan -j "$jobs" --target "${threaded[@]}"
  run_tests build/tsan -L threaded
  if [ -x "$root/scripts/fuzz.sh" ]; then "$root/scripts/fuzz.sh" 60; fi
fi
echo "All tests passed."
