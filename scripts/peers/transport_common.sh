# shellcheck shell=bash
# Shared helpers of the transport test peers (sourced by tls.sh and proxies.sh).
# Every process is started detached from the caller's output, its pid kept in
# <dir>/<name>.pid, and stopped again by that pid only.

PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)

# free_ports N: N distinct loopback ports that are free right now.
free_ports() {
  "$PY" - "$1" <<'PYEOF'
import socket, sys
socks = []
for _ in range(int(sys.argv[1])):
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    socks.append(s)
print(" ".join(str(s.getsockname()[1]) for s in socks))
for s in socks:
    s.close()
PYEOF
}

# start_bg DIR NAME CMD...: starts CMD in its own session, output to DIR/NAME.log.
start_bg() {
  local dir=$1 name=$2
  shift 2
  setsid "$@" >"$dir/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/$name.pid"
}

# alive PID: the process exists and is not a zombie (an orphan's zombie may
# linger when the machine's init does not reap it).
alive() {
  local state
  read -r _ _ state _ <"/proc/$1/stat" 2>/dev/null || return 1
  [ "$state" != "Z" ]
}

# wait_listen PORT NAME DIR: waits up to 10 s until something listens on PORT.
wait_listen() {
  local port=$1 name=$2 dir=$3
  for _ in $(seq 100); do
    if ss -Hltn "sport = :$port" | grep -q .; then return 0; fi
    if ! alive "$(cat "$dir/$name.pid")"; then
      echo "$name exited while starting:" >&2
      cat "$dir/$name.log" >&2
      return 1
    fi
    sleep 0.1
  done
  echo "$name is not listening on port $port after 10 s:" >&2
  cat "$dir/$name.log" >&2
  return 1
}

# stop_pids DIR NAME...: stops each named process by its pid file.
stop_pids() {
  local dir=$1
  shift
  local name pid
  for name in "$@"; do
    [ -f "$dir/$name.pid" ] || continue
    pid=$(cat "$dir/$name.pid")
    if [ -n "$pid" ] && alive "$pid"; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do alive "$pid" || break; sleep 0.05; done
      if alive "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
    fi
    rm -f "$dir/$name.pid"
  done
}
