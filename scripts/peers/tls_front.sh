#!/usr/bin/env bash
# TLS in front of the test RabbitMQ for the window and command-line tests: a CA made here, a certificate for
# localhost that it signs, and socat accepting TLS on a free loopback port and passing each
# connection on to RabbitMQ's plain AMQP port.
# Usage: tls_front.sh start|stop <state-dir> <rabbitmq-state-dir>
# (any peer's state folder with a port file will do: the WebSocket tests put it in front of the rhea
# broker's WebSocket port, rhea_broker/ws.)
# `start` writes <state-dir>/port (the TLS port) and <state-dir>/ca.pem.
set -euo pipefail
cmd=${1:?start or stop}
dir=$(mkdir -p "${2:?state directory}" && cd "$2" && pwd)
rabbit=${3:?rabbitmq state directory}

stop_front() {
  [ -f "$dir/pid" ] || return 0
  local pid
  pid=$(cat "$dir/pid")
  # socat forks one child per connection: end the whole process group it leads.
  if kill -0 "$pid" 2>/dev/null; then
    kill -- "-$pid" 2>/dev/null || kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 -- "-$pid" 2>/dev/null || true
  fi
  rm -f "$dir/pid" "$dir/port"
}

make_certs() {
  [ -f "$dir/server.pem" ] && return 0
  (
    cd "$dir"
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 30 \
      -subj "/O=amqp1-client tests/CN=amqp1-client test CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
      -subj "/O=amqp1-client tests/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
      >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile server.ext \
      -out server.pem 2>/dev/null
    rm -f server.csr server.ext
    chmod 644 ca.pem server.pem
  )
}

free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

case "$cmd" in
  start)
    stop_front
    upstream=$(cat "$rabbit/port" 2>/dev/null || true)
    if [ -z "$upstream" ]; then
      echo "tls_front: the peer behind it is not running (no $rabbit/port)" >&2
      exit 1
    fi
    make_certs
    port=$(free_port)
    setsid socat "OPENSSL-LISTEN:$port,bind=127.0.0.1,reuseaddr,fork,cert=$dir/server.pem,key=$dir/server.key,verify=0" \
      "TCP:127.0.0.1:$upstream" </dev/null >"$dir/socat.log" 2>&1 &
    echo $! >"$dir/pid"
    for _ in $(seq 100); do
      if ss -Hltn "sport = :$port" | grep -q .; then
        echo "$port" >"$dir/port"
        echo "TLS on 127.0.0.1:$port in front of RabbitMQ on $upstream (CA $dir/ca.pem)"
        exit 0
      fi
      kill -0 "$(cat "$dir/pid")" 2>/dev/null || break
      sleep 0.1
    done
    echo "tls_front: socat did not listen on $port:" >&2
    cat "$dir/socat.log" >&2 || true
    stop_front
    exit 1
    ;;
  stop)
    stop_front
    ;;
  *)
    echo "usage: $0 start|stop <state-dir> <rabbitmq-state-dir>" >&2
    exit 2
    ;;
esac
