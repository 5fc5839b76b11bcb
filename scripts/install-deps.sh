#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the example need.
# Non-interactive and idempotent: safe to run again on a machine that has them.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format
  libboost1.74-dev libboost-thread1.74-dev libboost-filesystem1.74-dev
  libboost-date-time1.74-dev libboost-system1.74-dev libboost-chrono1.74-dev
  libjsoncpp-dev libmsgsl-dev libmxml-dev libminizip-dev zlib1g-dev
  libssl-dev openssl ca-certificates
  libgtest-dev libgmock-dev
  libbenchmark-dev libspdlog-dev libctemplate-dev
  curl libcurl4-openssl-dev nginx jq zip unzip chromium
  stun-server coturn
  libwebsocketpp-dev python3-websockets
  iproute2 nftables python3 socat tftpd-hpa
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
