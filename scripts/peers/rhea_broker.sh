#!/usr/bin/env bash
# Starts or stops the in-memory rhea test broker (rhea/rhea_broker.js, on Node.js).
# Usage: rhea_broker.sh start|stop <state-dir> [broker options...]
#   start  installs rhea and ws from rhea/package-lock.json (npm ci, into <state-dir>/npm) unless
#          rhea/node_modules holds them, runs the broker in the background on 127.0.0.1 and waits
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

# shellcheck source=broker_common.sh
source "$here/broker_common.sh"

# Where node finds rhea: the checkout's own node_modules, or an install of the locked versions
# in the state folder (made again when the lock changes).
modules() {
  if [ -f "$here/rhea/node_modules/rhea/package.json" ] && [ -f "$here/rhea/node_modules/ws/package.json" ]; then
    echo "$here/rhea/node_modules"
    return
  fi
  local npm_dir="$dir/npm"
  if [ ! -f "$npm_dir/node_modules/rhea/package.json" ] || [ ! -f "$npm_dir/node_modules/ws/package.json" ] ||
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
    broker_stop "$dir"
    command -v node >/dev/null || { echo "rhea broker: node is missing (scripts/install-deps.sh test)" >&2; exit 1; }
    node_path=$(modules)
    NODE_PATH="$node_path" DEBUG="${ZEQ_RHEA_DEBUG:-}" \
      broker_start "rhea broker" "$dir" ZEQ_RHEA_BROKER_PORT node "$here/rhea/rhea_broker.js" "$@"
    ;;
  stop)
    broker_stop "$dir"
    ;;
  *)
    echo "usage: $0 start|stop <state-dir> [broker options]" >&2
    exit 2
    ;;
esac
