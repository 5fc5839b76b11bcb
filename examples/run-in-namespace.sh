#!/usr/bin/env bash
# Runs a command in fresh network and mount namespaces (and a user namespace when not root), so
# that nothing it sends leaves the machine:
#   - lo is up and also holds 198.18.0.1/32: lookups that ask for configured addresses ignore
#     127.0.0.1, so the example's names resolve to an address of lo that is not loopback;
#   - the default route goes via lo, so a packet to any outside address stays here and is seen;
#   - /etc/hosts names dev1.example.test and stun.example.test as 198.18.0.1, and the resolver
#     asks 127.0.0.1 only (nothing listens there: other names fail at once).
# Exits 2, before any socket is opened, when the namespaces cannot be made.
#
#     examples/run-in-namespace.sh [--forward PORT] <program> [arguments...]
#
# --forward PORT makes 127.0.0.1:PORT of the namespace (a web UI the program serves there)
# reachable on 127.0.0.1:PORT of this machine: socat listens here and hands each connection
# through a unix socket in a private folder to a socat inside, which connects to the port. Both
# end with the program. Needs socat.
set -euo pipefail

readonly address=198.18.0.1
readonly names="dev1.example.test stun.example.test"

if [[ "${TRELK_IN_NAMESPACE:-}" != 1 ]]; then
  forward=""
  if [[ "${1:-}" == --forward ]]; then
    if [[ ! "${2:-}" =~ ^[0-9]+$ ]] || ((${2} < 1 || ${2} > 65535)); then
      echo "run-in-namespace: --forward takes a port from 1 to 65535" >&2
      exit 2
    fi
    forward=$2
    shift 2
  fi
  if (($# == 0)); then
    echo "usage: $0 [--forward PORT] <program> [arguments...]" >&2
    exit 2
  fi
  flags=(--net --mount)
  # Root makes the namespaces directly; anyone else needs an unprivileged user namespace.
  if ((EUID != 0)); then flags+=(--user --map-root-user); fi
  if ! unshare "${flags[@]}" true 2>/dev/null; then
    echo "run-in-namespace: cannot make network and mount namespaces: run as root, or allow" \
      "unprivileged user namespaces (sysctl kernel.unprivileged_userns_clone=1 and" \
      "user.max_user_namespaces > 0)" >&2
    exit 2
  fi
  if [[ -z "${forward}" ]]; then
    TRELK_IN_NAMESPACE=1 exec unshare "${flags[@]}" -- "$0" "$@"
  fi
  command -v socat >/dev/null || { echo "run-in-namespace: --forward needs socat" >&2; exit 2; }
  relay=$(mktemp -d)
  chmod 700 "${relay}"
  socat "TCP-LISTEN:${forward},bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:${relay}/web.sock" &
  outside=$!
  trap 'kill "${outside}" 2>/dev/null || true; wait "${outside}" 2>/dev/null || true; rm -rf "${relay}"' EXIT
  code=0
  TRELK_IN_NAMESPACE=1 TRELK_FORWARD_PORT="${forward}" TRELK_FORWARD_SOCKET="${relay}/web.sock" \
    unshare "${flags[@]}" -- "$0" "$@" || code=$?
  exit "${code}"
fi

# Inside the namespaces: mounts made here are private to them.
mount --make-rprivate / 2>/dev/null || true
ip link set lo up
ip addr add "${address}/32" dev lo
ip route add default dev lo

files=$(mktemp -d)
trap 'umount /etc/hosts /etc/resolv.conf 2>/dev/null || true; rm -rf "${files}"' EXIT
printf '127.0.0.1 localhost\n::1 localhost\n%s %s\n' "${address}" "${names}" >"${files}/hosts"
printf 'nameserver 127.0.0.1\n' >"${files}/resolv.conf"
mount --bind "${files}/hosts" /etc/hosts
if [[ -e /etc/resolv.conf ]]; then
  mount --bind "${files}/resolv.conf" /etc/resolv.conf
fi

if [[ -n "${TRELK_FORWARD_PORT:-}" ]]; then
  socat "UNIX-LISTEN:${TRELK_FORWARD_SOCKET},fork" "TCP:127.0.0.1:${TRELK_FORWARD_PORT}" &
  inside=$!
  trap 'kill "${inside}" 2>/dev/null || true; umount /etc/hosts /etc/resolv.conf 2>/dev/null || true; rm -rf "${files}"' EXIT
fi
"$@"
