#!/usr/bin/env bash
# Makes the certificates of the security tests (openssl CLI) into the directory given: clients
# and backends that a tunnel must refuse (expired, issued by another CA, issued for another
# name, chains that only look pinned), and keys whose secrets must never be shown. As with
# make_fixtures.sh, everything is made in a scratch directory and moved in at the end.
set -euo pipefail
. "$(dirname "$0")/fixture_scratch.sh" "$1"

days=3650
names="DNS:localhost,IP:127.0.0.1"  # every name and address the tests dial a backend by
# Distinctive pass phrases, so that a search of every output finds nothing by chance.
terminal_pass="Tq7 terminal phrase zx81"  # typed at the prompt, for secret.key
config_pass="Kv4 configured phrase qp02"  # written into configurations, for secret-client.key
legacy=(-provider legacy -provider default)

key() {  # key <file>: a P-256 key, quick to make and to use
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null
}

extensions() {  # extensions <usage> <subjectAltName or empty> [ca]: the extension section
  {
    echo "[ext]"
    if [ "${3:-}" = ca ]; then
      echo "basicConstraints = critical,CA:TRUE"
      echo "keyUsage = critical,keyCertSign,cRLSign"
    else
      echo "basicConstraints = critical,CA:FALSE"
      echo "keyUsage = critical,digitalSignature"
      echo "extendedKeyUsage = $1"
    fi
    if [ -n "$2" ]; then echo "subjectAltName = $2"; fi
  } > ext.cnf
}

signed() {  # signed <name> <cn> <issuer> <usage> <subjectAltName or empty> [ca]
  key "$1.key"
  extensions "$4" "$5" "${6:-}"
  openssl req -new -key "$1.key" -subj "/CN=$2" |
    openssl x509 -req -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$(openssl rand -hex 8)" \
      -days $days -extfile ext.cnf -extensions ext -out "$1.pem" 2>/dev/null
}

self_signed() {  # self_signed <name> <cn> <usage> <subjectAltName or empty>
  key "$1.key"
  local san=()
  [ -n "$4" ] && san=(-addext "subjectAltName=$4")
  openssl req -new -x509 -key "$1.key" -out "$1.pem" -subj "/CN=$2" -days $days \
    -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
    -addext "extendedKeyUsage=$3" "${san[@]}" 2>/dev/null
}

# "openssl x509 -req" and "openssl req" take no dates in the past; "openssl ca" does, with a
# throwaway database.
expired() {  # expired <name> <cn> <issuer> <usage> <subjectAltName or empty>
  key "$1.key"
  extensions "$4" "$5"
  printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=issued\nserial=serial\n%s\n' \
    'default_md=sha256
policy=p
unique_subject=no
copy_extensions=none
[p]
commonName=supplied' > ca.cnf
  : > index.txt
  mkdir -p issued
  openssl rand -hex 8 > serial
  openssl req -new -key "$1.key" -subj "/CN=$2" -out "$1.csr"
  openssl ca -batch -config ca.cnf -cert "$3.pem" -keyfile "$3.key" -in "$1.csr" \
    -extfile ext.cnf -extensions ext -out "$1.pem" \
    -startdate 20200101000000Z -enddate 20210101000000Z -notext 2>/dev/null
  rm -rf ca.cnf "$1.csr" index.txt* serial* issued
}

ca() {  # ca <name> <cn>: a self-signed CA
  key "$1.key"
  openssl req -new -x509 -key "$1.key" -out "$1.pem" -subj "/CN=$2" -days $days \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}

# The CA that tunnels trust, an intermediate under it, and a CA no tunnel knows.
ca root "QuillGate Hostile Root"
signed inter "QuillGate Hostile Intermediate" root "" "" ca
ca stranger-ca "QuillGate Stranger CA"

# A server certificate for listeners, and backends: a good one (also the one pinned), an expired
# one, one for another name and a self-signed one, all but the third for every name dialed.
signed server localhost root serverAuth "$names"
signed backend localhost root serverAuth "$names"
expired backend-expired localhost root serverAuth "$names"
signed backend-elsewhere elsewhere.test root serverAuth "DNS:elsewhere.test"
self_signed backend-self localhost serverAuth "$names"
# A valid backend that sends the pinned backend's certificate after its own, which it did not
# issue: a copy anyone may send.
signed backend-other localhost root serverAuth "$names"
cat backend-other.pem backend.pem > backend-other-plus-pinned.pem

# Clients: one pinned (self-signed), one issued by the intermediate (sent with it), ordinary
# ones from the root, one expired, one for another name, one from the unknown CA, and a
# self-signed stranger. The two "-plus-inter" files send the pinned intermediate after a leaf
# that it did not issue.
self_signed pinned "QuillGate Pinned Client" clientAuth ""
signed inter-client "QuillGate Intermediate Client" inter clientAuth ""
cat inter-client.pem inter.pem > inter-client-chain.pem
signed root-client "QuillGate Root Client" root clientAuth ""
expired expired-client "QuillGate Expired Client" root clientAuth ""
signed elsewhere-client "someone.elsewhere.test" root clientAuth "DNS:someone.elsewhere.test"
signed stranger-client "QuillGate Stranger Client" stranger-ca clientAuth ""
self_signed self-client "QuillGate Self-Signed Client" clientAuth ""
cat root-client.pem inter.pem > root-client-plus-inter.pem
cat self-client.pem inter.pem > self-client-plus-inter.pem

# Secrets: a server key encrypted in the legacy PEM form, opened at the prompt, and a client key
# whose pass phrase is in the configuration. The plain forms let the tests look for the key
# material itself.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out secret-plain.key 2>/dev/null
openssl req -new -x509 -key secret-plain.key -out secret.pem -subj "/CN=localhost" -days $days \
  -addext "subjectAltName=$names" 2>/dev/null
openssl rsa -in secret-plain.key -traditional -aes256 -passout pass:"$terminal_pass" \
  "${legacy[@]}" -out secret.key 2>/dev/null
signed secret-client "QuillGate Secret Client" root clientAuth ""
mv secret-client.key secret-client-plain.key
openssl ec -in secret-client-plain.key -aes128 -passout pass:"$config_pass" \
  -out secret-client.key 2>/dev/null
for k in secret.key secret-client.key; do
  grep -q '^DEK-Info: ' "$k" || { echo "$k is not encrypted" >&2; exit 1; }
done
printf '%s' "$terminal_pass" > terminal-pass.txt
printf '%s' "$config_pass" > config-pass.txt

# Every certificate must say what it was made to say: a fixture that silently came out valid
# would turn a refusal test into a pass.
openssl verify -CAfile root.pem backend.pem root-client.pem >/dev/null
openssl verify -CAfile root.pem -untrusted inter.pem inter-client.pem >/dev/null
for c in backend-expired.pem expired-client.pem; do
  why=$(openssl verify -CAfile root.pem "$c" 2>&1 || true)
  [[ $why == *"certificate has expired"* ]] || { echo "$c has not expired: $why" >&2; exit 1; }
done

rm -f ext.cnf
mv -f ./* "$out"/
