#!/usr/bin/env bash
# Checks what users get from a build: the installation, the CMake package and the pkg-config
# file (consumers outside the tree, of the components and of zeq/amqp.h, build and run against
# each without asking for C++20 themselves), the examples built against the installation, the
# Debian package's contents and lintian's verdict on it, and a configure with the optional
# packages hidden. scripts/test.sh runs it on its release build.
# Usage: scripts/check-package.sh [build folder (build/release)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build/release}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zeq-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
fail() { echo "check-package: FAILED: $*" >&2; exit 1; }

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p' "$build/CMakeCache.txt")
for f in bin/amqp1-cli bin/amqp1-client include/zeq/zeqAMQP1_Frames.h include/zeq/zeqTCP_Client.h \
         include/zeq/zeqJSON.h include/zeq/zeqVersion.h include/zeq/amqp.h \
         "$libdir/cmake/ZeqAMQP1/ZeqAMQP1Config.cmake" "$libdir/pkgconfig/zeq-amqp1.pc" \
         share/man/man1/amqp1-cli.1.gz share/man/man1/amqp1-client.1.gz share/applications/amqp1-client.desktop; do
  [ -e "$prefix/$f" ] || fail "not installed: $f"
done
ls "$prefix/$libdir"/libzeq_amqp1.* >/dev/null 2>&1 || fail "libzeq_amqp1 not installed"
version=$("$prefix/bin/amqp1-cli" --version)
[[ $version =~ ^amqp1-cli\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "amqp1-cli --version printed '$version'"

# A consumer: encodes a message and reads it back, and sets up (without connecting) the
# transport and protocol components, so that OpenSSL and the threads are linked too.
mkdir -p "$work/consumer"
cat >"$work/consumer/main.cpp" <<'CPP'
#include <iostream>

#include "zeqAMQP1_FrameText.h"
#include "zeqAMQP1_Message.h"
#include "zeqVersion.h"
#include "zeqWebSocket_Protocols.h"

int main() {
  zeq::TzeqAMQP1Message out("hello from a consumer");
  out.Properties().SetReplyTo("replies");
  zeq::TzeqAMQP1Message in;
  in.Read(out.Write());
  zeq::TzeqWebSocketClient client;
  zeq::TzeqWSPClient_AMQP1 amqp;
  client.SetTLS(true);
  amqp.SetClient(&client);
  std::cout << ZEQ_AMQP1_VERSION << " " << zeq::MessageBodyText(in) << " " << in.Properties().ReplyTo() << "\n";
  return 0;
}
CPP
# A consumer of the C++ API: a message as a value, and a connection that fails with an error
# naming the broker (nothing listens on port 1).
cat >"$work/consumer/api.cpp" <<'CPP'
#include <iostream>

#include <zeq/amqp.h>

int main() {
  zeq::amqp::message m("hello from the API");
  m.properties()["n"] = std::int64_t{1};
  const zeq::amqp::message copy = m;
  try {
    zeq::amqp::connection c("amqp://127.0.0.1:1");
  } catch (const zeq::amqp::error& e) {
    std::cout << copy.body() << " " << e.condition() << " " << e.host_port() << "\n";
  }
  return 0;
}
CPP
# No CMAKE_CXX_STANDARD: zeq::pack asks for C++20 itself.
cat >"$work/consumer/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.22)
project(consumer LANGUAGES CXX)
find_package(ZeqAMQP1 CONFIG REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE zeq::pack)
add_executable(consumer-api api.cpp)
target_link_libraries(consumer-api PRIVATE zeq::pack)
CMAKE
expected="${version#amqp1-cli } hello from a consumer replies"
expected_api="hello from the API zeq:io 127.0.0.1:1"

echo "== consumers with find_package(ZeqAMQP1), no C++ standard set"
cmake -S "$work/consumer" -B "$work/consumer-build" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-build" >/dev/null
got=$("$work/consumer-build/consumer")
[ "$got" = "$expected" ] || fail "the CMake consumer printed '$got'"
got=$("$work/consumer-build/consumer-api")
[ "$got" = "$expected_api" ] || fail "the CMake consumer of zeq/amqp.h printed '$got'"

echo "== consumers with pkg-config zeq-amqp1, no -std given"
export PKG_CONFIG_PATH="$prefix/$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -o "$work/consumer-pc" "$work/consumer/main.cpp" $(pkg-config --cflags --libs zeq-amqp1)
got=$("$work/consumer-pc")
[ "$got" = "$expected" ] || fail "the pkg-config consumer printed '$got'"
# shellcheck disable=SC2046
g++ -o "$work/consumer-api-pc" "$work/consumer/api.cpp" $(pkg-config --cflags --libs zeq-amqp1)
got=$("$work/consumer-api-pc")
[ "$got" = "$expected_api" ] || fail "the pkg-config consumer of zeq/amqp.h printed '$got'"

echo "== examples against the installation"
cmake -S "$root/examples" -B "$work/examples" "${generator[@]}" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/examples" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
for e in send receive request_reply tls; do
  [ -x "$work/examples/example_$e" ] || fail "example_$e was not built"
done

echo "== Debian package"
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/deb" >/dev/null)
deb=$(ls "$work"/deb/amqp1-client_*_*.deb)
[[ $(basename "$deb") =~ ^amqp1-client_[0-9.]+-[0-9]+_[a-z0-9]+\.deb$ ]] || fail "package name $(basename "$deb")"
contents=$(dpkg-deb -c "$deb")
echo "$contents" | awk '{print "   ", $6}'
for f in ./usr/bin/amqp1-cli ./usr/bin/amqp1-client ./usr/share/applications/amqp1-client.desktop \
         ./usr/share/icons/hicolor/scalable/apps/amqp1-client.svg ./usr/share/man/man1/amqp1-cli.1.gz \
         ./usr/share/man/man1/amqp1-client.1.gz ./usr/share/doc/amqp1-client/copyright \
         ./usr/share/doc/amqp1-client/changelog.Debian.gz; do
  grep -qE " $f\$" <<<"$contents" || fail "$f is not in the package"
done
! grep -qE '/include/|\.a$|/cmake/' <<<"$contents" || fail "the package carries development files"
depends=$(dpkg-deb -f "$deb" Depends)
for p in libqt6widgets6 libssl3 libc6; do
  grep -q "$p" <<<"$depends" || fail "Depends lacks $p: $depends"
done
echo "    Depends: $depends"
# The description as dpkg shows it: the summary, then the text, with no list separator in it.
description=$(dpkg-deb -f "$deb" Description)
grep -q '^AMQP 1.0 client: a Qt 6 window and a command-line tool$' <<<"$description" ||
  fail "Description's summary: $description"
! grep -q ';' <<<"$description" || fail "Description has a ';' joining its parts: $description"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
[[ $maintainer =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "Maintainer: '$maintainer'"
echo "    lintian:"
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps.sh package)"
# Errors fail the check; warnings are shown.
set +e
verdict=$(lintian --tag-display-limit 0 "$deb" 2>&1)
set -e
[ -z "$verdict" ] || sed 's/^/      /' <<<"$verdict"
! grep -q '^E: ' <<<"$verdict" || fail "lintian reports errors"

# A configure that finds only the library's own dependencies: Qt, GoogleTest, Google
# Benchmark and Qpid Proton hidden under empty mounts in a private mount namespace.
echo "== configure with the optional packages hidden"
if unshare -m true 2>/dev/null; then
  out=$(unshare -m bash -c '
    set -e
    for d in /usr/include/x86_64-linux-gnu/qt6 /usr/lib/x86_64-linux-gnu/cmake/Qt6* /usr/include/gtest \
             /usr/include/gmock /usr/lib/x86_64-linux-gnu/cmake/GTest /usr/include/benchmark \
             /usr/lib/x86_64-linux-gnu/cmake/benchmark /usr/include/proton; do
      [ -d "$d" ] && mount -t tmpfs none "$d"
    done
    cmake -S "$1" -B "$2" '"${generator[*]}"' 2>&1
  ' _ "$root" "$work/minimal")
  for part in "amqp1-client (the window) left out" "Tests left out" "Benchmarks left out"; do
    grep -qF "$part" <<<"$out" || fail "no \"$part\" in the configure:"$'\n'"$out"
  done
  grep -qE "^-- (amqp1-client|Tests|Benchmarks).*left out" <<<"$out" && grep -E "left out" <<<"$out" | sed 's/^/    /'
else
  echo "    skipped: no private mount namespace here (unshare -m needs root or CAP_SYS_ADMIN)"
fi
echo "check-package: all passed"
