#!/usr/bin/env bash
# Installs the build into a folder of its own, builds the example programs against that
# installation as a user would (CMake, no C++ standard asked for), and runs them against the
# test RabbitMQ and its TLS front as run_examples.sh does.
# Usage: run_installed_examples.sh <build folder> <peers state folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:?build folder}
peers=${2:?peers state folder}
work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-installed.XXXXXX")
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >/dev/null
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root/examples" -B "$work/examples" "${generator[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/examples" >/dev/null
bash "$here/run_examples.sh" "$work/examples" "$peers"
