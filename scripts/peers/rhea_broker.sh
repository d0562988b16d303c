#!/usr/bin/env bash
# Starts or stops the in-memory rhea test broker (rhea/rhea_broker.js, on Node.js).
# Usage: rhea_broker.sh start|stop <state-dir> [broker options...]
#   start  installs rhea from rhea/package-lock.json (npm ci, into <state-dir>/npm) unless
#          rhea/node_modules holds it, runs the broker in the background on 127.0.0.1 and waits
#          until it listens; its port is written to <state-dir>/port (a free port, or
#          ZEQ_RHEA_BROKER_PORT when set), its pid to <state-dir>/pid and its output to
#          <state-dir>/broker.log. ZEQ_RHEA_DEBUG is handed to node as DEBUG (rhea:frames traces
#          every frame into the log).
#   stop   ends the broker whose pid <state-dir>/pid holds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?start or stop}
dir=${2:?state directory}
shift 2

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

# Where node finds rhea: the checkout's own node_modules, or an install of the locked versions
# in the state folder (made again when the lock changes).
modules() {
  if [ -f "$here/rhea/node_modules/rhea/package.json" ]; then
    echo "$here/rhea/node_modules"
    return
  fi
  local npm_dir="$dir/npm"
  if [ ! -f "$npm_dir/node_modules/rhea/package.json" ] ||
     ! cmp -s "$here/rhea/package-lock.json" "$npm_dir/package-lock.json"; then
    command -v npm >/dev/null || { echo "rhea broker: npm is missing (scripts/install-deps.sh test)" >&2; exit 1; }
    mkdir -p "$npm_dir"
    cp "$here/rhea/package.json" "$here/rhea/package-lock.json" "$npm_dir/"
    (cd "$npm_dir" && npm ci --no-audit --no-fund --prefer-offline >"$dir/npm.log" 2>&1) || {
      echo "rhea broker: npm ci failed; its output:" >&2
      cat "$dir/npm.log" >&2
      exit 1
    }
  fi
  echo "$npm_dir/node_modules"
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    stop_broker
    command -v node >/dev/null || { echo "rhea broker: node is missing (scripts/install-deps.sh test)" >&2; exit 1; }
    node_path=$(modules)
    port=${ZEQ_RHEA_BROKER_PORT:-0}
    if [ "$port" != 0 ] && ss -Hltn "sport = :$port" | grep -q .; then
      echo "rhea broker: port $port is already in use; set ZEQ_RHEA_BROKER_PORT to a free port" >&2
      exit 1
    fi
    rm -f "$dir/port"
    NODE_PATH="$node_path" DEBUG="${ZEQ_RHEA_DEBUG:-}" setsid node "$here/rhea/rhea_broker.js" --port "$port" --port-file "$dir/port" "$@" \
      </dev/null >"$dir/broker.log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
      if [ -s "$dir/port" ] && ss -Hltn "sport = :$(cat "$dir/port")" | grep -q .; then
        echo "rhea broker listening on 127.0.0.1:$(cat "$dir/port") (pid $(cat "$dir/pid"))"
        exit 0
      fi
      if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then break; fi
      sleep 0.1
    done
    echo "rhea broker did not start; its output:" >&2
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
