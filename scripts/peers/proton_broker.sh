#!/usr/bin/env bash
# Starts or stops the in-memory Qpid Proton test broker (proton_broker.py).
# Usage: proton_broker.sh start|stop <state-dir> [broker options...]
#   start  runs the broker in the background on 127.0.0.1 and waits until it listens; its port is
#          written to <state-dir>/port (a free port, or ZEQ_PROTON_BROKER_PORT when set), its pid to
#          <state-dir>/pid and its output to <state-dir>/broker.log.
#   stop   ends the broker whose pid <state-dir>/pid holds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?start or stop}
dir=${2:?state directory}
shift 2
python=/usr/bin/python3   # Debian's interpreter carries python3-qpid-proton

stop_broker() {
  [ -f "$dir/pid" ] || return 0
  local pid
  pid=$(cat "$dir/pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid" "$dir/port"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    stop_broker
    port=${ZEQ_PROTON_BROKER_PORT:-0}
    if [ "$port" != 0 ] && ss -Hltn "sport = :$port" | grep -q .; then
      echo "proton broker: port $port is already in use; set ZEQ_PROTON_BROKER_PORT to a free port" >&2
      exit 1
    fi
    setsid "$python" "$here/proton_broker.py" --port "$port" --port-file "$dir/port" "$@" \
      </dev/null >"$dir/broker.log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
      if [ -s "$dir/port" ]; then
        echo "proton broker listening on 127.0.0.1:$(cat "$dir/port") (pid $(cat "$dir/pid"))"
        exit 0
      fi
      if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then break; fi
      sleep 0.1
    done
    echo "proton broker did not start; its output:" >&2
    cat "$dir/broker.log" >&2 || true
    stop_broker
    exit 1
    ;;
  stop)
    stop_broker
    ;;
  *)
    echo "usage: $0 start|stop <state-dir> [broker options]" >&2
    exit 2
    ;;
esac
