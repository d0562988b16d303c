#!/usr/bin/env bash
# Runs every benchmark of this client against Qpid Proton and prints one table.
#
#   bash bench/run.sh
#
# Installs what it needs (scripts/install-deps.sh build bench), builds the
# bench programs (Release, in build/bench), starts a Proton peer of its own and
# a private RabbitMQ with its AMQP 1.0 plugin, runs each case for this client
# and for the Proton rival, stops both peers and prints: this client's figure,
# Proton's, their ratio, and whether the target is met. Each throughput case
# is the median of ZEQ_BENCH_REPEAT runs (3).
#
# Environment: ZEQ_BENCH_COUNT (messages per peer-to-peer run, 100000),
# ZEQ_BENCH_RABBIT_COUNT (messages per RabbitMQ run, 20000), ZEQ_BENCH_REPEAT (3),
# ZEQ_BENCH_IDLE_SECONDS (10), ZEQ_RABBITMQ_PORT (5772), ZEQ_BENCH_RABBITMQ=0 skips RabbitMQ,
# ZEQ_BENCH_BUILD (build directory).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${ZEQ_BENCH_BUILD:-$root/build/bench}
count=${ZEQ_BENCH_COUNT:-100000}
rabbit_count=${ZEQ_BENCH_RABBIT_COUNT:-20000}
repeat=${ZEQ_BENCH_REPEAT:-3}
idle_seconds=${ZEQ_BENCH_IDLE_SECONDS:-10}
rabbit_port=${ZEQ_RABBITMQ_PORT:-5772}
size=100
credit=300

bash "$root/scripts/install-deps.sh" bench
echo "== building (Release, $build)" >&2
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEQ_BUILD_BENCH=ON -DZEQ_BUILD_TESTS=OFF \
  -DZEQ_BUILD_APP=OFF >/dev/null
cmake --build "$build" -j2 --target zeq_bench_codec zeq_bench_proton_peer zeq_bench_proton_client zeq_bench_client >&2

bin=$build/bench
ours=$bin/client/zeq_bench_client
proton=$bin/rivals/zeq_bench_proton_client
peer_pid=""
rabbit_dir=$build/rabbitmq
rabbit_started=""
cleanup() {
  if [ -n "$peer_pid" ] && kill -0 "$peer_pid" 2>/dev/null; then
    kill "$peer_pid" 2>/dev/null || true
    wait "$peer_pid" 2>/dev/null || true
  fi
  if [ -n "$rabbit_started" ]; then
    ZEQ_RABBITMQ_PORT=$rabbit_port bash "$root/scripts/peers/rabbitmq.sh" stop "$rabbit_dir" >&2 || true
  fi
}
trap cleanup EXIT

# A free loopback port for the Proton peer.
peer_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
peer_url=127.0.0.1:$peer_port
"$bin/peers/zeq_bench_proton_peer" --listen "$peer_url" --count "$count" --size "$size" --credit 1000 \
  >"$build/peer.log" 2>&1 &
peer_pid=$!
for _ in $(seq 100); do grep -q listening "$build/peer.log" 2>/dev/null && break; sleep 0.05; done
grep -q listening "$build/peer.log" || { echo "the Proton peer did not start:" >&2; cat "$build/peer.log" >&2; exit 1; }

# value KEY: the value of KEY in the RESULT line on standard input.
value() { sed -n "s/^RESULT .*\b$1=\([^ ]*\).*/\1/p" | tail -n 1; }
# median of the numbers on standard input.
median() { sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "" }'; }

# run PROGRAM KEY ARGS...: one run; prints the value of KEY (empty on failure).
run() {
  local program=$1 key=$2
  shift 2
  local out
  if out=$(timeout 300 "$program" "$@" 2>>"$build/bench-errors.log"); then
    printf '%s\n' "$out" | value "$key"
  else
    echo "failed: $(basename "$program") $*" >>"$build/bench-errors.log"
  fi
}
# measure PROGRAM KEY ARGS...: the median of $repeat runs.
measure() {
  local i
  for i in $(seq "$repeat"); do run "$@"; done | median
}

rows=()
# row LABEL UNIT OURS PROTON DIRECTION TARGET: DIRECTION "higher" (throughput: ratio
# ours/Proton must reach TARGET) or "lower" (ratio must stay at or under TARGET).
row() {
  local label=$1 unit=$2 a=$3 b=$4 direction=$5 target=$6 ratio="-" met="-"
  if [ -n "$a" ] && [ -n "$b" ]; then
    ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    if [ "$ratio" != "-" ]; then
      if [ "$direction" = higher ]; then
        met=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r >= t) ? "yes" : "NO" }')
      else
        met=$(awk -v r="$ratio" -v t="$target" 'BEGIN { print (r <= t) ? "yes" : "NO" }')
      fi
    fi
  fi
  rows+=("$label|$unit|${a:-failed}|${b:-failed}|$ratio|$( [ "$direction" = higher ] && echo ">= $target" || echo "<= $target")|$met")
}

: >"$build/bench-errors.log"

echo "== codec" >&2
codec_json=$build/codec.json
"$bin/codec/zeq_bench_codec" --benchmark_min_time=0.5 --benchmark_repetitions="$repeat" \
  --benchmark_report_aggregates_only=true --benchmark_format=json >"$codec_json" 2>/dev/null
codec() { # codec NAME KEY: the median's cpu_time (ns) or allocs/op
  python3 - "$codec_json" "$1" "$2" <<'PY'
import json, sys
data = json.load(open(sys.argv[1]))
runs = [b for b in data["benchmarks"] if b.get("run_name") == sys.argv[2]]
# The median of the repetitions, or the one run without repetitions.
best = [b for b in runs if b.get("aggregate_name") == "median"] or runs
if best:
    print(("%.1f" if sys.argv[3] == "cpu_time" else "%.2f") % best[0][sys.argv[3]])
PY
}
for frame in Transfer Open Disposition; do
  for op in Encode Decode; do
    z=$(codec "Zeq_${op}_$frame" cpu_time)
    p=$(codec "Proton_${op}_$frame" cpu_time)
    # Time: Proton's over ours must reach 2 (twice as fast).
    row "codec: $op ${frame,,} (ns/op)" "ns" "$z" "$p" lower 0.5
    rows+=("codec: $op ${frame,,}, objects per op (ns/op)|ns|$(codec "Zeq_${op}_${frame}_PerOp" cpu_time)|$p|-|-|-")
    rows+=("codec: $op ${frame,,} (allocs/op; per op)|allocs|$(codec "Zeq_${op}_$frame" allocs/op); $(codec "Zeq_${op}_${frame}_PerOp" allocs/op)|$(codec "Proton_${op}_$frame" allocs/op)|-|-|-")
  done
done

echo "== peer to peer (Proton peer on $peer_url)" >&2
common=(--url "$peer_url" --count "$count" --size "$size" --credit "$credit")
for settle in presettled unsettled; do
  row "send $settle, peer (msg/s)" "msg/s" \
    "$(measure "$ours" msgs_per_s send "${common[@]}" --address sink --settle "$settle")" \
    "$(measure "$proton" msgs_per_s send "${common[@]}" --address sink --settle "$settle")" higher 1.0
done
for settle in presettled unsettled; do
  row "receive $settle, peer (msg/s)" "msg/s" \
    "$(measure "$ours" msgs_per_s receive "${common[@]}" --address "$settle")" \
    "$(measure "$proton" msgs_per_s receive "${common[@]}" --address "$settle")" higher 1.0
done
lat=(--url "$peer_url" --count 2000 --size "$size" --credit "$credit" --interval 2 --address relay)
z_lat=$(timeout 300 "$ours" latency "${lat[@]}" 2>>"$build/bench-errors.log" || true)
p_lat=$(timeout 300 "$proton" latency "${lat[@]}" 2>>"$build/bench-errors.log" || true)
row "latency p50, peer relay (us)" "us" "$(value p50_us <<<"$z_lat")" "$(value p50_us <<<"$p_lat")" lower 1.5
row "latency p99, peer relay (us)" "us" "$(value p99_us <<<"$z_lat")" "$(value p99_us <<<"$p_lat")" lower 1.5

echo "== idle: 100 sessions with a sender and a receiver, ${idle_seconds} s" >&2
idle=(--url "$peer_url" --sessions 100 --seconds "$idle_seconds")
z_idle=$(timeout 300 "$ours" idle "${idle[@]}" 2>>"$build/bench-errors.log" || true)
p_idle=$(timeout 300 "$proton" idle "${idle[@]}" 2>>"$build/bench-errors.log" || true)
z_cpu=$(value cpu_percent <<<"$z_idle")
rows+=("idle: CPU (% of one core)|%|${z_cpu:-failed}|$(value cpu_percent <<<"$p_idle")|-|< 1 %|$(awk -v c="$z_cpu" 'BEGIN { if (c == "") print "-"; else print (c < 1) ? "yes" : "NO" }')")
rows+=("idle: resident memory (MiB)|MiB|$(value rss_mib <<<"$z_idle")|$(value rss_mib <<<"$p_idle")|-|-|-")
rows+=("idle: thread wake-ups per s|1/s|$(value wakeups_per_s <<<"$z_idle")|$(value wakeups_per_s <<<"$p_idle")|-|-|-")
rows+=("idle: threads|n|$(value threads <<<"$z_idle")|$(value threads <<<"$p_idle")|-|-|-")

if [ "${ZEQ_BENCH_RABBITMQ:-1}" != 0 ]; then
  echo "== RabbitMQ (127.0.0.1:$rabbit_port)" >&2
  rabbit_started=1
  ZEQ_RABBITMQ_PORT=$rabbit_port ZEQ_RABBITMQ_HEARTBEAT=60 \
    bash "$root/scripts/peers/rabbitmq.sh" start "$rabbit_dir" >&2
  rabbit_url=127.0.0.1:$rabbit_port
  # The broker offers PLAIN, which this client always prefers: both clients log in as guest.
  export AMQP1_PASSWORD=guest
  for who in ours proton; do
    program=${!who}
    queue=/queue/zeq-bench-$who-$$
    rc=(--url "$rabbit_url" --user guest --size "$size" --credit "$credit" --address "$queue")
    # Each round leaves nothing behind: two sends, then one receive of both.
    for _ in $(seq "$repeat"); do
      echo "U $(run "$program" msgs_per_s send "${rc[@]}" --count "$rabbit_count" --settle unsettled)"
      echo "P $(run "$program" msgs_per_s send "${rc[@]}" --count "$rabbit_count" --settle presettled)"
      echo "R $(run "$program" msgs_per_s receive "${rc[@]}" --count $((2 * rabbit_count)))"
    done >"$build/rabbit-$who.txt"
    echo "L $(timeout 300 "$program" latency --url "$rabbit_url" --user guest --count 1000 --size "$size" --credit "$credit" \
      --interval 2 --address "/queue/zeq-bench-latency-$who-$$" 2>>"$build/bench-errors.log" | tr '\n' ' ')" \
      >>"$build/rabbit-$who.txt"
  done
  pick() { awk -v k="$1" '$1 == k && NF > 1 { print $2 }' "$build/rabbit-$2.txt" | median; }
  row "send unsettled, RabbitMQ (msg/s)" "msg/s" "$(pick U ours)" "$(pick U proton)" higher 1.0
  row "send presettled, RabbitMQ (msg/s)" "msg/s" "$(pick P ours)" "$(pick P proton)" higher 1.0
  row "receive unsettled, RabbitMQ (msg/s)" "msg/s" "$(pick R ours)" "$(pick R proton)" higher 1.0
  zl=$(grep '^L ' "$build/rabbit-ours.txt" || true)
  pl=$(grep '^L ' "$build/rabbit-proton.txt" || true)
  row "latency p50, RabbitMQ (us)" "us" "$(value p50_us <<<"${zl#L }")" "$(value p50_us <<<"${pl#L }")" lower 1.5
  row "latency p99, RabbitMQ (us)" "us" "$(value p99_us <<<"${zl#L }")" "$(value p99_us <<<"${pl#L }")" lower 1.5
fi

echo
echo "Machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), $(uname -sr)"
echo "Messages: $size-byte text, credit window $credit; peer to peer $count per run, RabbitMQ $rabbit_count; median of $repeat."
echo "Ratio = this client / Proton. Codec: both sides keep their objects between operations (\"objects per op\":"
echo "this client builds them per operation, as its engine does); target ratio <= 0.5 = twice as fast."
echo
printf '| %s | %s | %s | %s | %s | %s |\n' "Case" "This client" "Proton" "Ratio" "Target" "Met"
printf '|---|---:|---:|---:|---|---|\n'
for r in "${rows[@]}"; do
  IFS='|' read -r label _unit a b ratio target met <<<"$r"
  printf '| %s | %s | %s | %s | %s | %s |\n' "$label" "$a" "$b" "$ratio" "$target" "$met"
done
if [ -s "$build/bench-errors.log" ]; then
  echo
  echo "Errors of the runs (from $build/bench-errors.log):"
  sort -u "$build/bench-errors.log" | head -n 20
fi
