# shellcheck shell=bash
# Shared start and stop of the in-memory test brokers (sourced by proton_broker.sh and
# rhea_broker.sh). A broker takes --port P (0: a free one) and --port-file F, into which it writes
# its port once it listens; <dir> holds its pid, port and broker.log.

# broker_stop DIR: ends the broker whose pid DIR/pid holds.
broker_stop() {
  local dir=$1 pid
  [ -f "$dir/pid" ] || return 0
  pid=$(cat "$dir/pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid" "$dir/port"
}

# broker_start NAME DIR PORT_VARIABLE CMD...: runs CMD --port P --port-file DIR/port in its own
# session (P from the variable PORT_VARIABLE names, 0 when unset) and waits until the port it
# writes listens; exits 1 with the broker's output when it does not come up.
broker_start() {
  local name=$1 dir=$2 port_variable=$3
  shift 3
  local port=${!port_variable:-0}
  if [ "$port" != 0 ] && ss -Hltn "sport = :$port" | grep -q .; then
    echo "$name: port $port is already in use; set $port_variable to a free port" >&2
    exit 1
  fi
  rm -f "$dir/port"
  setsid "$@" --port "$port" --port-file "$dir/port" </dev/null >"$dir/broker.log" 2>&1 &
  echo $! >"$dir/pid"
  for _ in $(seq 100); do
    if [ -s "$dir/port" ] && ss -Hltn "sport = :$(cat "$dir/port")" | grep -q .; then
      echo "$name listening on 127.0.0.1:$(cat "$dir/port") (pid $(cat "$dir/pid"))"
      return 0
    fi
    if ! kill -0 "$(cat "$dir/pid")" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$name did not start; its output:" >&2
  cat "$dir/broker.log" >&2 || true
  broker_stop "$dir"
  exit 1
}
