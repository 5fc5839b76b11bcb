#!/usr/bin/env bash
# Generates the engine's two root certification authorities and the two guest profiles issued by
# them, once, into resources/roots and resources/users. The output is committed and embedded into
# the build; run this again only to replace the whole set (a deployment replaces the roots with
# its own). The authorities' private keys exist only in a temporary folder and are destroyed at
# the end: nothing can be issued under these roots afterwards.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
days=7300
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

mkdir -p "$here/roots" "$here/users"

# root <key bits> <subject> <output certificate>
root() {
  openssl genpkey -quiet -algorithm RSA -pkeyopt "rsa_keygen_bits:$1" -out "$tmp/root.key"
  openssl req -new -x509 -sha256 -days "$days" -key "$tmp/root.key" -subj "$2" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" \
    -out "$3"
}

# guest <issuer certificate> <issuer key> <e-mail name> <output certificate> <output key>
guest() {
  openssl genpkey -quiet -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$tmp/guest.pk8"
  # The profile keys are kept in the traditional PKCS#1 form.
  openssl rsa -in "$tmp/guest.pk8" -traditional -out "$5" 2>/dev/null
  openssl req -new -key "$5" -subj "/emailAddress=$3" -out "$tmp/guest.csr"
  printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature,keyEncipherment" \
    "subjectKeyIdentifier=hash" "authorityKeyIdentifier=keyid" >"$tmp/guest.ext"
  openssl x509 -req -sha256 -days "$days" -in "$tmp/guest.csr" -CA "$1" -CAkey "$2" \
    -set_serial "0x$(openssl rand -hex 16)" -extfile "$tmp/guest.ext" -out "$4" 2>/dev/null
}

root 2048 "/C=XX/O=Trelk Example Network/OU=Device Access/CN=Trelk Root CA/emailAddress=ca@example.net" \
  "$here/roots/ca.crt"
guest "$here/roots/ca.crt" "$tmp/root.key" guest "$here/users/guest.crt" "$here/users/guest.key"
rm -f "$tmp/root.key"

root 4096 "/C=XX/O=Trelk Example Network/OU=Device Access/CN=Trelk Root CA 2016/emailAddress=ca-2016@example.net" \
  "$here/roots/ca-2016.crt"
guest "$here/roots/ca-2016.crt" "$tmp/root.key" guest2 "$here/users/guest-2016.crt" "$here/users/guest-2016.key"
rm -f "$tmp/root.key"

chmod 0644 "$here/roots/"*.crt "$here/users/"*.crt
chmod 0600 "$here/users/"*.key

openssl verify -CAfile "$here/roots/ca.crt" "$here/users/guest.crt"
openssl verify -CAfile "$here/roots/ca-2016.crt" "$here/users/guest-2016.crt"
