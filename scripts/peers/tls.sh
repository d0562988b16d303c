#!/usr/bin/env bash
# TLS test peers for the transport tests: a CA and certificates made by
# openssl, and `openssl s_server -rev` instances (each answers a line with the
# line reversed) on free loopback ports.
# Usage: tls.sh start|stop <dir>
# `start` writes <dir>/tls.env with the ports and file names (KEY=VALUE lines).
#   TLS_ANY     TLS 1.2 or 1.3, certificate for localhost / 127.0.0.1 / ::1
#   TLS_12      TLS 1.2 only          TLS_13  TLS 1.3 only
#   TLS_WRONG   certificate for wrong.example (signed by the CA)
#   TLS_UNKNOWN certificate for localhost from a CA nobody trusts
#   TLS_CLIENT  asks for and verifies a client certificate (TLS 1.2)
set -euo pipefail
cmd=${1:?start or stop}
dir=$(mkdir -p "${2:?directory}" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/transport_common.sh"
servers=(tls_any tls_12 tls_13 tls_wrong tls_unknown tls_client)

make_certs() {
  cd "$dir"
  [ -f certs.done ] && return 0
  local days=30 subj="/O=zeq transport tests"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days $days -subj "$subj/CN=zeq test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -keyout otherca.key -out otherca.pem -days $days \
    -subj "$subj/CN=zeq unknown CA" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  # leaf NAME CA SAN EKU [key options...]
  leaf() {
    local name=$1 ca=$2 cn=$3 san=$4 eku=$5
    shift 5
    openssl req -newkey rsa:2048 "$@" -keyout "$name.key" -out "$name.csr" -subj "$subj/CN=$cn" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=%s\nbasicConstraints=CA:FALSE\n' "$san" "$eku" >"$name.ext"
    openssl x509 -req -in "$name.csr" -CA "$ca.pem" -CAkey "$ca.key" -CAcreateserial -days $days \
      -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    rm -f "$name.csr" "$name.ext"
  }
  leaf server ca localhost "DNS:localhost,IP:127.0.0.1,IP:::1" serverAuth -nodes
  leaf wrong ca wrong.example "DNS:wrong.example" serverAuth -nodes
  leaf unknown otherca localhost "DNS:localhost,IP:127.0.0.1" serverAuth -nodes
  # The client's key is encrypted: the transport answers the password prompt.
  leaf client ca "zeq client" "DNS:zeq-client" clientAuth -passout pass:clientsecret
  chmod 600 ./*.key
  touch certs.done
}

start() {
  stop_pids "$dir" "${servers[@]}"
  make_certs
  read -r p_any p_12 p_13 p_wrong p_unknown p_client <<<"$(free_ports 6)"
  local s=(openssl s_server -quiet -rev)
  start_bg "$dir" tls_any "${s[@]}" -accept "127.0.0.1:$p_any" -cert "$dir/server.pem" -key "$dir/server.key"
  start_bg "$dir" tls_12 "${s[@]}" -accept "127.0.0.1:$p_12" -cert "$dir/server.pem" -key "$dir/server.key" -tls1_2
  start_bg "$dir" tls_13 "${s[@]}" -accept "127.0.0.1:$p_13" -cert "$dir/server.pem" -key "$dir/server.key" -tls1_3
  start_bg "$dir" tls_wrong "${s[@]}" -accept "127.0.0.1:$p_wrong" -cert "$dir/wrong.pem" -key "$dir/wrong.key"
  start_bg "$dir" tls_unknown "${s[@]}" -accept "127.0.0.1:$p_unknown" -cert "$dir/unknown.pem" -key "$dir/unknown.key"
  start_bg "$dir" tls_client "${s[@]}" -accept "127.0.0.1:$p_client" -cert "$dir/server.pem" -key "$dir/server.key" \
    -CAfile "$dir/ca.pem" -Verify 1 -tls1_2
  wait_listen "$p_any" tls_any "$dir"
  wait_listen "$p_12" tls_12 "$dir"
  wait_listen "$p_13" tls_13 "$dir"
  wait_listen "$p_wrong" tls_wrong "$dir"
  wait_listen "$p_unknown" tls_unknown "$dir"
  wait_listen "$p_client" tls_client "$dir"
  cat >"$dir/tls.env" <<ENV
TLS_ANY=$p_any
TLS_12=$p_12
TLS_13=$p_13
TLS_WRONG=$p_wrong
TLS_UNKNOWN=$p_unknown
TLS_CLIENT=$p_client
CA_FILE=$dir/ca.pem
OTHER_CA_FILE=$dir/otherca.pem
CLIENT_CERT=$dir/client.pem
CLIENT_KEY=$dir/client.key
CLIENT_KEY_PASSWORD=clientsecret
ENV
  echo "TLS peers up: $(tr '\n' ' ' <"$dir/tls.env")"
}

case "$cmd" in
  start) start ;;
  stop)
    stop_pids "$dir" "${servers[@]}"
    rm -f "$dir/tls.env"
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
