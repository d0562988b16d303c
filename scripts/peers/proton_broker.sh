#!/usr/bin/env bash
# Starts or stops the in-memory Qpid Proton test broker (proton_broker.py).
# Usage: proton_broker.sh start|stop <state-dir> [broker options...]
#   start  runs the broker in the background on 127.0.0.1 and waits until it listens; its port is
#          written to <state-dir>/port (a free port, or ZEQ_PROTON_BROKER_PORT when set), its pid to
#          <state-dir>/pid and its output to <state-dir>/broker.log.
#   stop   ends the broker whose pid <state-dir>/pid holds.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cmd=${1:?start or stop}
dir=${2:?state directory}
shift 2
python=/usr/bin/python3   # Debian's interpreter carries python3-qpid-proton

# shellcheck source=broker_common.sh
source "$here/broker_common.sh"

case "$cmd" in
  start)
    mkdir -p "$dir"
    broker_stop "$dir"
    broker_start "proton broker" "$dir" ZEQ_PROTON_BROKER_PORT "$python" "$here/proton_broker.py" "$@"
    ;;
  stop)
    broker_stop "$dir"
    ;;
  *)
    echo "usage: $0 start|stop <state-dir> [broker options]" >&2
    exit 2
    ;;
esac
