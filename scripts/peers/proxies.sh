#!/usr/bin/env bash
# Proxy test peers for the transport tests, on free loopback ports:
#   HTTP_PROXY   tinyproxy (HTTP CONNECT) with Basic authentication
#   SOCKS5_PROXY microsocks (SOCKS 5) with user name and password
#   SOCKS4_PROXY the tests' own SOCKS 4 / 4a server, which checks the user id
#   ECHO         a plain echo server to reach through the tunnels
# Usage: proxies.sh start|stop <dir>; `start` writes <dir>/proxies.env.
set -euo pipefail
cmd=${1:?start or stop}
dir=$(mkdir -p "${2:?directory}" && cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
. "$here/transport_common.sh"
procs=(tinyproxy microsocks socks4 echo)
proxy_user=zeqproxy proxy_pass=proxysecret
socks_user=zeqsocks socks_pass=sockssecret
socks4_userid=zeq4

start() {
  stop_pids "$dir" "${procs[@]}"
  for tool in tinyproxy microsocks; do
    command -v "$tool" >/dev/null || {
      echo "$tool is missing: run scripts/install-deps.sh test" >&2
      exit 1
    }
  done
  read -r p_http p_socks5 p_socks4 p_echo <<<"$(free_ports 4)"
  # No ConnectPort lines: tunnels to every port are allowed (the tests pick free ports).
  cat >"$dir/tinyproxy.conf" <<CONF
Port $p_http
Listen 127.0.0.1
Timeout 60
Allow 127.0.0.1
BasicAuth $proxy_user $proxy_pass
MaxClients 50
LogLevel Info
CONF
  start_bg "$dir" tinyproxy tinyproxy -d -c "$dir/tinyproxy.conf"
  start_bg "$dir" microsocks microsocks -i 127.0.0.1 -p "$p_socks5" -u "$socks_user" -P "$socks_pass"
  start_bg "$dir" socks4 "$PY" "$here/socks4_server.py" "$p_socks4" "$socks4_userid"
  start_bg "$dir" echo "$PY" "$here/echo_server.py" "$p_echo"
  wait_listen "$p_http" tinyproxy "$dir"
  wait_listen "$p_socks5" microsocks "$dir"
  wait_listen "$p_socks4" socks4 "$dir"
  wait_listen "$p_echo" echo "$dir"
  cat >"$dir/proxies.env" <<ENV
HTTP_PROXY=$p_http
HTTP_PROXY_USER=$proxy_user
HTTP_PROXY_PASSWORD=$proxy_pass
SOCKS5_PROXY=$p_socks5
SOCKS5_USER=$socks_user
SOCKS5_PASSWORD=$socks_pass
SOCKS4_PROXY=$p_socks4
SOCKS4_USERID=$socks4_userid
ECHO=$p_echo
ENV
  echo "Proxy peers up: $(tr '\n' ' ' <"$dir/proxies.env")"
}

case "$cmd" in
  start) start ;;
  stop)
    stop_pids "$dir" "${procs[@]}"
    rm -f "$dir/proxies.env"
    ;;
  *)
    echo "usage: $0 start|stop <dir>" >&2
    exit 2
    ;;
esac
