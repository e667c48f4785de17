#!/bin/sh
# Makes the demonstration certificates and keys that the example configurations name, below
# DIR/certs (DIR defaults to the current directory), with the openssl command-line tool:
#
#   ca.crt          a private certificate authority that signs all the others (key: ca.key)
#   www.crt/.key    server www.example.test, also localhost, 127.0.0.1 and ::1
#   a.crt/.key      server a.example.test (RSA)
#   b.crt/.key      server b.example.test (ECDSA P-256)
#   backend.crt/.key  server backend.internal, for a backend behind TLS
#   alice.crt/.key  client certificate of "alice", the one the mutual TLS example pins
#   bob.crt/.key    client certificate of "bob", signed by the same CA, not pinned
#
# For trying things out only: the keys are unencrypted and the CA is made on the spot. Use
# certificates from your own CA in production.
set -eu
dir=${1:-.}/certs
mkdir -p "$dir"
cd "$dir"
umask 077
days=825

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key \
  -out ca.crt -subj "/CN=QuillGate Demo CA" -days "$days" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  2>/dev/null

# issue NAME CN SAN [KEY OPTIONS...]: a certificate signed by the demo CA.
issue() {
  name=$1 cn=$2 san=$3
  shift 3
  printf 'subjectAltName=%s\n' "$san" > "$name.ext"
  openssl req -new -newkey "$@" -nodes -keyout "$name.key" -subj "/CN=$cn" -out "$name.csr" \
    2>/dev/null
  openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days "$days" \
    -extfile "$name.ext" -out "$name.crt" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}
ec="ec -pkeyopt ec_paramgen_curve:P-256"

# shellcheck disable=SC2086
issue www www.example.test "DNS:www.example.test,DNS:localhost,IP:127.0.0.1,IP:::1" $ec
issue a a.example.test "DNS:a.example.test" rsa:2048
# shellcheck disable=SC2086
issue b b.example.test "DNS:b.example.test" $ec
# shellcheck disable=SC2086
issue backend backend.internal "DNS:backend.internal" $ec
# shellcheck disable=SC2086
issue alice alice "email:alice@example.test" $ec
# shellcheck disable=SC2086
issue bob bob "email:bob@example.test" $ec
rm -f ca.srl
chmod 644 ./*.crt
echo "Demo certificates and keys are in $dir"
