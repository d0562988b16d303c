#!/usr/bin/env bash
# Installs the Debian packages a task needs; does nothing for packages already there.
# Usage: scripts/install-deps.sh [build] [test] [app] [bench] [fuzz] [package]
set -euo pipefail

declare -A groups=(
  [build]="g++ cmake ninja-build pkg-config libssl-dev nlohmann-json3-dev uuid-dev libcli11-dev"
  [test]="clang-format-14 libgtest-dev libgmock-dev openssl python3 python3-qpid-proton rabbitmq-server socat tinyproxy-bin dante-server microsocks iproute2 procps nodejs npm"
  [app]="qt6-base-dev rabbitmq-server openssl iproute2"
  [bench]="libbenchmark-dev libqpid-proton-cpp12-dev libqpid-proton11-dev python3 rabbitmq-server iproute2"
  [fuzz]="clang-14 libclang-rt-14-dev"
  [package]="dpkg-dev lintian"
)

wanted=()
for g in build "$@"; do
  for p in ${groups[$g]}; do wanted+=("$p"); done
done

# A name that an installed package provides counts as installed: NodeSource's nodejs provides
# (and conflicts with) npm, and asking apt for Debian's npm beside it would fail.
provided=$(dpkg-query -W -f='${db:Status-Abbrev}|${Provides}\n' 2>/dev/null |
  awk -F'|' '$1 ~ /^ii/ && $2 != "" {print $2}' | tr ',' '\n' | sed 's/(.*)//; s/ //g' | sort -u)

missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" && continue
  grep -qxF "$p" <<<"$provided" && continue
  missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
if ! $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"; then
  $sudo apt-get -o DPkg::Lock::Timeout=600 update
  $sudo apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends "${missing[@]}"
fi
