#!/usr/bin/env bash
# Makes the certificates of the backend TLS tests (openssl CLI) into the directory given: a CA,
# server certificates for the names and addresses the tests dial, and client certificates. As
# with make_fixtures.sh, everything is made in a scratch directory and moved in at the end.
set -euo pipefail
. "$(dirname "$0")/fixture_scratch.sh" "$1"

days=3650
names="DNS:localhost,IP:127.0.0.1,IP:::1"  # every name and address the tests dial a backend by
pass="right pass phrase"                     # of client-enc.key

key() {  # key <file>: a P-256 key, quick to make and to use
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

extensions() {  # extensions <subjectAltName or empty>: the extension section of a leaf
  {
    echo "[leaf]"
    echo "basicConstraints = critical,CA:FALSE"
    echo "keyUsage = critical,digitalSignature"
    echo "extendedKeyUsage = serverAuth,clientAuth"
    if [ -n "$1" ]; then echo "subjectAltName = $1"; fi
  } > ext.cnf
}

signed() {  # signed <name> <cn> <subjectAltName or empty>: <name>.pem signed by the CA
  key "$1.key"
  extensions "$3"
  openssl req -new -key "$1.key" -subj "/CN=$2" |
    openssl x509 -req -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 8)" \
      -days $days -extfile ext.cnf -extensions leaf -out "$1.pem" 2>/dev/null
}

# The CA.
key ca.key
openssl req -new -x509 -key ca.key -out ca.pem -subj "/CN=QuillGate Backend Test CA" -days $days \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# Backends: valid for every name dialed (also as a chain file with its CA); valid for another
# name only, with the dialed name in its common name; a common name and no subjectAltName.
signed leaf localhost "$names"
cat leaf.pem ca.pem > leaf-chain.pem
signed elsewhere localhost "DNS:elsewhere.test"
signed cn-only localhost ""

# A self-signed backend, valid for every name dialed, made as administrators make them.
key self.key
openssl req -new -x509 -key self.key -out self.pem -subj "/CN=localhost" -days $days \
  -addext "subjectAltName=$names"

# Client certificates: one that a listener pins, one it does not know; the first one's key
# again, encrypted in the legacy PEM form.
signed client "QuillGate Client" ""
signed stranger "Stranger" ""
openssl ec -in client.key -aes256 -passout pass:"$pass" -out client-enc.key 2>/dev/null
grep -q '^DEK-Info: ' client-enc.key || { echo "client-enc.key is not encrypted" >&2; exit 1; }

rm -f ext.cnf
mv -f ./* "$out"/
