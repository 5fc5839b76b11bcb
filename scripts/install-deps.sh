#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests, the benchmarks and the example need;
# with --example only those the example program needs (build, run and serve it).
# Non-interactive and idempotent: safe to run again on a machine that has them. No package it
# installs is left running or enabled as a system service (nginx, coturn, stun-server and
# tftpd-hpa start on install otherwise): the tests start their own instances.
set -euo pipefail

example_packages=(
  build-essential cmake pkg-config
  libboost1.74-dev libboost-thread1.74-dev libboost-filesystem1.74-dev
  libboost-date-time1.74-dev libboost-system1.74-dev libboost-chrono1.74-dev
  libjsoncpp-dev libmsgsl-dev libmxml-dev libminizip-dev zlib1g-dev
  libssl-dev openssl ca-certificates libcurl4-openssl-dev libwebsocketpp-dev
  iproute2 util-linux socat
)
test_packages=(
  clang-format ninja-build lld
  libgtest-dev libgmock-dev
  libbenchmark-dev libspdlog-dev libctemplate-dev
  curl nginx jq zip unzip chromium
  stun-server coturn
  python3-websockets
  nftables python3 tftpd-hpa
  vde2 stress-ng linux-perf
)
# The services those packages bring (package:service).
package_services=(nginx:nginx coturn:coturn stun-server:stun tftpd-hpa:tftpd-hpa)

packages=("${example_packages[@]}")
if [[ "${1:-}" != --example ]]; then packages+=("${test_packages[@]}"); fi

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
# While installing, invoke-rc.d starts no service (exit 101: "action forbidden"); a policy the
# machine already has stays as it is.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e "${policy}" ]]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "${policy}" >/dev/null
  $SUDO chmod 755 "${policy}"
  own_policy=1
fi
cleanup() { if ((own_policy)); then $SUDO rm -f "${policy}"; fi; }
trap cleanup EXIT
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"

# Nor are the services of packages installed now left running or started at the next boot.
services=()
for entry in "${package_services[@]}"; do
  for p in "${missing[@]}"; do
    if [[ "$p" == "${entry%%:*}" ]]; then services+=("${entry#*:}"); fi
  done
done
if ((${#services[@]} == 0)); then exit 0; fi
if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
  for s in "${services[@]}"; do
    if systemctl list-unit-files "${s}.service" >/dev/null 2>&1; then
      $SUDO systemctl disable --now "${s}.service" >/dev/null 2>&1 || true
    fi
  done
else
  for s in "${services[@]}"; do
    if [[ -x "/etc/init.d/${s}" ]]; then
      $SUDO "/etc/init.d/${s}" stop >/dev/null 2>&1 || true
      $SUDO update-rc.d "${s}" disable >/dev/null 2>&1 || true
    fi
  done
fi
