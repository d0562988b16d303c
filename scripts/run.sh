#!/usr/bin/env bash
# Installs what the program needs, builds it, starts a local RabbitMQ for a first try and opens
# the window. Pressing Start with the window's defaults connects to that broker with TLS, the
# broker's certificate verified against a CA made for it.
#
# Usage: scripts/run.sh          install, build, start the broker (unless one listens), open the window
#        scripts/run.sh stop     stop the broker this script started
#
# The broker: RabbitMQ with its AMQP 1.0 plugin on 127.0.0.1:5672 and with TLS on 127.0.0.1:5671,
# user guest/guest, all of its state under build/run/. It keeps running after the window closes.
# When something already listens on 5672 or 5671, no broker is started and the window is opened
# as it is. RUN_AMQP_PORT and RUN_TLS_PORT choose other ports.
#
# The window's defaults come from the environment; this script sets those that are not set:
#   AMQP1_HOST=localhost AMQP1_USER=guest AMQP1_PASSWORD=guest AMQP1_CA_FILE=build/run/tls/ca.pem
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
state="$root/build/run"
amqp_port=${RUN_AMQP_PORT:-5672}
tls_port=${RUN_TLS_PORT:-5671}
stop_hint="bash scripts/run.sh stop"

listening() { ss -Hltn "sport = :$1" 2>/dev/null | grep -q .; }

if [ "${1:-}" = "stop" ]; then
  if [ -f "$state/rabbitmq/port" ] || [ -f "$state/rabbitmq/launcher.pid" ]; then
    bash "$root/scripts/peers/rabbitmq.sh" stop "$state/rabbitmq"
    echo "The broker is stopped."
  else
    echo "No broker started by this script is running."
  fi
  exit 0
fi

"$root/scripts/install-deps.sh" app
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S "$root" -B build/release "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEQ_BUILD_BENCH=OFF -DZEQ_LINE_TABLES=ON \
  -DZEQ_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)"
program=build/release/app/window/amqp1-client
if [ ! -x "$program" ]; then
  echo "The window is not part of this build yet; built the libraries:"
  find build/release/pack -name '*.a' -printf '  %P\n'
  exit 0
fi

# A CA and a certificate for localhost that it signs; made once, kept under build/run/tls.
make_certs() {
  local dir="$state/tls"
  [ -f "$dir/server.pem" ] && [ -f "$dir/ca.pem" ] && return 0
  mkdir -p "$dir"
  (
    cd "$dir"
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 825 \
      -subj "/O=amqp1-client local broker/CN=amqp1-client local CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
      -subj "/O=amqp1-client local broker/CN=localhost" 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' \
      >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 825 -extfile server.ext \
      -out server.pem 2>/dev/null
    rm -f server.csr server.ext
    chmod 644 ca.pem server.pem
  )
}

if listening "$amqp_port" || listening "$tls_port"; then
  echo "Something already listens on port $amqp_port or $tls_port: no broker is started."
  if [ -f "$state/rabbitmq/port" ]; then
    echo "It is probably the broker this script started earlier; stop it with: $stop_hint"
  fi
else
  make_certs
  # rabbitmq.sh writes the node's main configuration; the TLS listener comes as an additional
  # configuration file, which RabbitMQ reads from RABBITMQ_CONFIG_FILES.
  mkdir -p "$state/rabbitmq-conf.d"
  cat >"$state/rabbitmq-conf.d/10-tls.conf" <<CONF
listeners.ssl.1 = 127.0.0.1:$tls_port
ssl_options.cacertfile = $state/tls/ca.pem
ssl_options.certfile = $state/tls/server.pem
ssl_options.keyfile = $state/tls/server.key
ssl_options.verify = verify_none
ssl_options.fail_if_no_peer_cert = false
CONF
  echo "Starting RabbitMQ on 127.0.0.1:$amqp_port and, with TLS, on 127.0.0.1:$tls_port ..."
  RABBITMQ_CONFIG_FILES="$state/rabbitmq-conf.d/*.conf" ZEQ_RABBITMQ_PORT=$amqp_port ZEQ_RABBITMQ_HEARTBEAT=60 \
    bash "$root/scripts/peers/rabbitmq.sh" start "$state/rabbitmq"
  for _ in $(seq 150); do
    listening "$tls_port" && break
    sleep 0.2
  done
  if ! listening "$tls_port"; then
    echo "RabbitMQ does not listen with TLS on $tls_port; see $state/rabbitmq/log" >&2
    bash "$root/scripts/peers/rabbitmq.sh" stop "$state/rabbitmq"
    exit 1
  fi
fi

[ -f "$state/tls/ca.pem" ] && : "${AMQP1_CA_FILE:=$state/tls/ca.pem}"
: "${AMQP1_HOST:=localhost}" "${AMQP1_USER:=guest}" "${AMQP1_PASSWORD:=guest}" "${AMQP1_CA_FILE:=}"
export AMQP1_HOST AMQP1_USER AMQP1_PASSWORD AMQP1_CA_FILE

echo
echo "Opening the window. Press Start to connect to $AMQP1_HOST with TLS (CA file ${AMQP1_CA_FILE:-none})."
if [ -f "$state/rabbitmq/port" ]; then
  echo "The broker keeps running after the window closes; stop it with: $stop_hint"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display is set (DISPLAY or WAYLAND_DISPLAY): the window needs a graphical session." >&2
fi
status=0
"$program" || status=$?
if [ -f "$state/rabbitmq/port" ]; then
  echo "The window is closed. The broker still runs; stop it with: $stop_hint"
fi
exit $status
