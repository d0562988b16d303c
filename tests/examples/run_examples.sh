#!/usr/bin/env bash
# Runs the example programs against the test RabbitMQ and its TLS front (CTest fixtures
# rabbitmq and e2e_tls) and checks what they print.
# Usage: run_examples.sh <folder of the example programs> <peers state folder>
set -euo pipefail
bin=${1:?folder of the example programs}
peers=${2:?peers state folder}
port=$(cat "$peers/rabbitmq/port")
tls_port=$(cat "$peers/e2e_tls/port")
ca="$peers/e2e_tls/ca.pem"
export AMQP1_HOST=127.0.0.1 AMQP1_PORT=$port AMQP1_USER=guest AMQP1_PASSWORD=guest
tag="examples-$$-$(date +%s%N)"

fail() { echo "FAILED: $*" >&2; exit 1; }
expect() {  # expect <what> <text> <pattern>
  grep -qF -- "$3" <<<"$2" || fail "$1: no \"$3\" in:"$'\n'"$2"
}

echo "== send and receive"
out=$("$bin/example_send" "$tag-queue" "first message" "second message")
expect send "$out" 'sent and accepted: message-2 "second message"'
out=$("$bin/example_receive" "$tag-queue" 2)
[ "$out" = $'first message\nsecond message' ] || fail "receive printed:"$'\n'"$out"
# The queue is empty now: one more is not there, and the program says so with status 1.
set +e
err=$("$bin/example_receive" "$tag-queue" 1 2 2>&1 >/dev/null)
status=$?
set -e
[ $status -eq 1 ] || fail "receive from an empty queue exited with $status"
expect "empty receive" "$err" "0 of 1 messages received"

echo "== request/reply"
out=$("$bin/example_request_reply" "$tag-service" "ping")
expect request_reply "$out" 'service: answered "ping" (request-1) with "PING"'
expect request_reply "$out" 'requester: got "PING" for request-1'

echo "== TLS"
out=$(AMQP1_HOST=localhost AMQP1_PORT=$tls_port AMQP1_CA_FILE=$ca "$bin/example_tls" "$tag-tls")
expect tls "$out" "certificate verified"
expect tls "$out" "sent and received: over TLS"
# Without the CA file the test CA is unknown: the certificate is refused.
set +e
err=$(AMQP1_HOST=localhost AMQP1_PORT=$tls_port AMQP1_CA_FILE= "$bin/example_tls" "$tag-tls" 2>&1)
status=$?
set -e
[ $status -eq 1 ] || fail "TLS without the CA file exited with $status: $err"
expect "tls without CA" "$err" "no connection"
echo "examples: all passed"
