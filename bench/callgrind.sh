#!/usr/bin/env bash
# Counts the instructions this client and the Proton rival execute, whole process, to send and to
# receive unsettled 100-byte messages against the bench's Proton peer (valgrind's callgrind:
# instructions, not seconds, so the figures repeat on a busy machine).
#
#   bash bench/callgrind.sh            # 20000 messages each way
#
# Environment: ZEQ_CALLGRIND_COUNT (20000), ZEQ_BENCH_BUILD (build directory, as bench/run.sh).
# Prints one table; the callgrind output files stay in <build>/callgrind/ for callgrind_annotate.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZEQ_BENCH_BUILD:-$root/build/bench}
count=${ZEQ_CALLGRIND_COUNT:-20000}
size=100
credit=300

bash "$root/scripts/install-deps.sh" bench
command -v valgrind >/dev/null || { echo "valgrind is needed (apt install valgrind)" >&2; exit 1; }
echo "== building (Release, $build)" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEQ_BUILD_BENCH=ON -DZEQ_BUILD_TESTS=OFF \
  -DZEQ_BUILD_APP=OFF >/dev/null
cmake --build "$build" -j2 --target zeq_bench_proton_peer zeq_bench_proton_client zeq_bench_client >&2

bin=$build/bench
out=$build/callgrind
mkdir -p "$out"
peer_pid=""
cleanup() {
  if [ -n "$peer_pid" ] && kill -0 "$peer_pid" 2>/dev/null; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# The peer answers sends and serves "unsettled" with count messages per receive.
peer_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/peers/zeq_bench_proton_peer" --listen "127.0.0.1:$peer_port" --count "$count" --size "$size" \
  --credit 1000 >"$out/peer.log" 2>&1 &
peer_pid=$!
for _ in $(seq 100); do grep -q listening "$out/peer.log" 2>/dev/null && break; sleep 0.05; done
grep -q listening "$out/peer.log" || { echo "the Proton peer did not start:" >&2; cat "$out/peer.log" >&2; exit 1; }

common=(--url "127.0.0.1:$peer_port" --count "$count" --size "$size" --credit "$credit")
# instructions NAME PROGRAM ARGS...: the whole process's instruction count (every thread).
instructions() {
  local name=$1
  shift
  rm -f "$out/$name".*
  valgrind --tool=callgrind --callgrind-out-file="$out/$name.%p" "$@" >/dev/null 2>"$out/$name.log"
  # Summed over the dump files of the process (one per thread with --separate-threads; one here).
  cat "$out/$name".[0-9]* | sed -n 's/^summary: *//p' | awk '{ s += $1 } END { print s }'
}

printf '| Case | This client (Ir) | Proton (Ir) | Ratio |\n|---|---:|---:|---:|\n'
for what in send receive; do
  if [ "$what" = send ]; then args=(send "${common[@]}" --address sink --settle unsettled); else args=(receive "${common[@]}" --address unsettled); fi
  z=$(instructions "zeq-$what" "$bin/client/zeq_bench_client" "${args[@]}")
  p=$(instructions "proton-$what" "$bin/rivals/zeq_bench_proton_client" "${args[@]}")
  ratio=$(awk -v a="$z" -v b="$p" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '| %s %s unsettled %d-byte messages | %s | %s | %s |\n' "$what" "$count" "$size" "$z" "$p" "$ratio"
done
