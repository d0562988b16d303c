#!/usr/bin/env bash
# Starts or stops a private RabbitMQ node with its AMQP 1.0 plugin for the tests, without systemd,
# with all of its state under one folder and listening on loopback only.
# Usage: rabbitmq.sh start|stop <state-dir>
#        rabbitmq.sh ctl <state-dir> ARGS...   (rabbitmqctl ARGS against the running node)
# Environment:
#   ZEQ_RABBITMQ_PORT       AMQP port (default 5672); the start fails when it is taken
#   ZEQ_RABBITMQ_HEARTBEAT  heartbeat in seconds, announced as the idle-time-out (default 10)
# The port is written to <state-dir>/port once the node is up. `stop` shuts the node down, kills
# it by pid if it does not end, and stops epmd when no other Erlang node is registered there.
set -euo pipefail
cmd=${1:?start or stop}
dir=$(mkdir -p "${2:?state directory}" && cd "$2" && pwd)
port=${ZEQ_RABBITMQ_PORT:-5672}
heartbeat=${ZEQ_RABBITMQ_HEARTBEAT:-10}
bin=/usr/lib/rabbitmq/bin   # the /usr/sbin wrappers would switch to the rabbitmq user

if [ ! -x "$bin/rabbitmq-server" ]; then
  echo "rabbitmq: $bin/rabbitmq-server not found; install rabbitmq-server (scripts/install-deps.sh test)" >&2
  exit 1
fi

# The node's name and every path it uses; rabbitmqctl must see the same HOME (Erlang cookie).
node_env() {
  local p=$1
  export HOME="$dir/home"
  export RABBITMQ_NODENAME="zeq$p@localhost"
  export RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_NODE_PORT="$p"
  export RABBITMQ_DIST_PORT=$((p + 20000))
  export RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_MNESIA_BASE="$dir/mnesia"
  export RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_PID_FILE="$dir/rabbitmq.pid"
  export ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
  export RABBITMQ_CTL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"
}

ctl() { "$bin/rabbitmqctl" -n "$RABBITMQ_NODENAME" "$@"; }

stop_node() {
  [ -f "$dir/port" ] || [ -f "$dir/rabbitmq.pid" ] || [ -f "$dir/launcher.pid" ] || return 0
  local p
  p=$(cat "$dir/port" 2>/dev/null || echo "$port")
  node_env "$p"
  timeout 30 "$bin/rabbitmqctl" -n "$RABBITMQ_NODENAME" shutdown >/dev/null 2>&1 || true
  for f in rabbitmq.pid launcher.pid; do
    [ -f "$dir/$f" ] || continue
    local pid
    pid=$(cat "$dir/$f")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
    rm -f "$dir/$f"
  done
  rm -f "$dir/port"
  # epmd refuses to stop while other nodes (another test run's broker) are registered.
  if command -v epmd >/dev/null && ! epmd -names 2>/dev/null | grep -q "^name "; then
    epmd -kill >/dev/null 2>&1 || true
  fi
}

case "$cmd" in
  start)
    stop_node
    if ss -Hltn "sport = :$port" | grep -q .; then
      echo "rabbitmq: port $port is already in use; stop what listens there or set ZEQ_RABBITMQ_PORT" >&2
      exit 1
    fi
    node_env "$port"
    mkdir -p "$HOME" "$RABBITMQ_MNESIA_BASE" "$RABBITMQ_LOG_BASE"
    : >"$RABBITMQ_CONF_ENV_FILE"
    echo "[]." >"$RABBITMQ_ADVANCED_CONFIG_FILE"
    echo "[rabbitmq_amqp1_0]." >"$RABBITMQ_ENABLED_PLUGINS_FILE"
    cat >"$RABBITMQ_CONFIG_FILE" <<CONF
listeners.tcp.1 = 127.0.0.1:$port
heartbeat = $heartbeat
amqp1_0.default_user = guest
log.console = false
log.file.level = info
CONF
    setsid "$bin/rabbitmq-server" </dev/null >"$RABBITMQ_LOG_BASE/console.log" 2>&1 &
    echo $! >"$dir/launcher.pid"
    echo "$port" >"$dir/port"
    # await_startup fails at once until the node has registered with epmd: retry for up to 60 s.
    ready=""
    deadline=$((SECONDS + 60))
    while [ $SECONDS -lt $deadline ]; do
      if ! kill -0 "$(cat "$dir/launcher.pid")" 2>/dev/null; then break; fi
      left=$((deadline - SECONDS))
      if timeout "$left" "$bin/rabbitmqctl" -n "$RABBITMQ_NODENAME" await_startup --timeout "$left" \
           >/dev/null 2>&1 && ss -Hltn "sport = :$port" | grep -q .; then
        ready=1
        break
      fi
      sleep 1
    done
    if [ -z "$ready" ]; then
      echo "rabbitmq: the node did not start within 60 s; its output:" >&2
      tail -n 40 "$RABBITMQ_LOG_BASE/console.log" >&2 || true
      stop_node
      exit 1
    fi
    echo "rabbitmq listening on 127.0.0.1:$port (node $RABBITMQ_NODENAME, state in $dir)"
    ;;
  stop)
    stop_node
    ;;
  ctl)
    if [ ! -f "$dir/port" ]; then
      echo "rabbitmq: no node is running with its state in $dir" >&2
      exit 1
    fi
    node_env "$(cat "$dir/port")"
    shift 2
    ctl "$@"
    ;;
  *)
    echo "usage: $0 start|stop|ctl <state-dir> [ARGS...]" >&2
    exit 2
    ;;
esac
