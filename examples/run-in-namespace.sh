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
#     examples/run-in-namespace.sh <program> [arguments...]
set -euo pipefail

readonly address=198.18.0.1
readonly names="dev1.example.test stun.example.test"

if [[ "${TRELK_IN_NAMESPACE:-}" != 1 ]]; then
  if (($# == 0)); then
    echo "usage: $0 <program> [arguments...]" >&2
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
  TRELK_IN_NAMESPACE=1 exec unshare "${flags[@]}" -- "$0" "$@"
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

"$@"
