#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/install-deps.sh" app
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B build/release "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEQ_BUILD_BENCH=OFF -DZEQ_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)"
if [ -x build/release/app/window/amqp1-client ]; then
  exec build/release/app/window/amqp1-client
fi
echo "Built the libraries:"
find build/release/pack -name '*.a' -printf '  %P\n'
echo "The window is not part of this build yet."
