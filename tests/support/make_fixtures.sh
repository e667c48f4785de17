#!/usr/bin/env bash
# Makes the test certificates and keys (openssl CLI) into the directory given. Everything is
# made afresh in a scratch directory and moved in at the end, so a broken run leaves no half set.
set -euo pipefail
. "$(dirname "$0")/fixture_scratch.sh" "$1"

pass="pass phrase 1"  # the pass phrase of every encrypted fixture key
legacy=(-provider legacy -provider default)  # without them "-des" silently writes no encryption
days=3650

leaf() {  # leaf <key> <cert> <cn>: a certificate signed by the CA
  openssl req -new -x509 -key "$1" -out "$2" -subj "/CN=$3" -days $days \
    -CA ca.pem -CAkey ca.key -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null
}

# The CA.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out ca.key 2>/dev/null
openssl req -new -x509 -key ca.key -out ca.pem -subj "/CN=QuillGate Test CA" -days $days \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"

# RSA: PKCS #8 as generated, PKCS #1 in the traditional form.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out rsa-pkcs8.key 2>/dev/null
openssl rsa -in rsa-pkcs8.key -traditional -out rsa.key 2>/dev/null
leaf rsa.key rsa.pem localhost

# ECDSA P-256: SEC 1 and PKCS #8; and a key file that starts with an EC PARAMETERS block.
openssl ecparam -name prime256v1 -genkey -noout -out ec.key
openssl pkcs8 -topk8 -nocrypt -in ec.key -out ec-pkcs8.key
leaf ec.key ec.pem localhost
openssl ecparam -name prime256v1 -genkey -out ec-params.key

# Ed25519 (PKCS #8 only) and an X25519 key, which no certificate can sign with.
openssl genpkey -algorithm ED25519 -out ed25519.key
leaf ed25519.key ed25519.pem localhost
openssl genpkey -algorithm X25519 -out x25519.key
# Ed448: a certificate whose public key algorithm the pairing does not take.
openssl genpkey -algorithm ED448 -out ed448.key
leaf ed448.key ed448.pem localhost

# Legacy "DEK-Info" encryption with each cipher, and the encrypted PKCS #8 form.
for c in des des3 aes128 aes192 aes256; do
  openssl rsa -in rsa.key -traditional -"$c" -passout pass:"$pass" "${legacy[@]}" \
    -out "rsa-$c.key" 2>/dev/null
  grep -q '^DEK-Info: ' "rsa-$c.key" || { echo "rsa-$c.key is not encrypted" >&2; exit 1; }
done
openssl ec -in ec.key -aes256 -passout pass:"$pass" -out ec-aes256.key 2>/dev/null
openssl pkcs8 -topk8 -v2 aes-256-cbc -in rsa.key -passout pass:"$pass" -out rsa-enc-pkcs8.key
# The empty pass phrase, which the openssl CLI refuses to write: AES-128's key is then MD5 of
# the salt (the first 8 bytes of the IV) alone.
iv=00112233445566778899AABBCCDDEEFF
aeskey=$(printf '\x00\x11\x22\x33\x44\x55\x66\x77' | openssl dgst -md5 -r | cut -d' ' -f1)
{
  printf -- '-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,%s\n\n' "$iv"
  openssl rsa -in rsa.key -traditional -outform DER 2>/dev/null |
    openssl enc -aes-128-cbc -K "$aeskey" -iv "$iv" | openssl base64
  printf -- '-----END RSA PRIVATE KEY-----\n'
} > rsa-empty-pass.key

# A certificate whose key is another one, a certificate and key in one file, arbitrary text.
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out other.key 2>/dev/null
leaf other.key other.pem localhost
cat rsa.pem rsa.key > combined.pem
printf 'This is not PEM data.\nJust some text -----BEGIN nothing\n' > text.txt

# Server certificates for two names, one RSA and one ECDSA, to tell SNI choices apart.
named() {  # named <key> <cert> <dns name>
  openssl req -new -x509 -key "$1" -out "$2" -subj "/CN=$3" -days $days \
    -CA ca.pem -CAkey ca.key -addext "subjectAltName=DNS:$3" 2>/dev/null
}
named rsa.key sni-rsa.pem rsa.quillgate.test
named ec.key sni-ec.pem ec.quillgate.test

# Client certificates: one from the CA, one from another CA, a self-signed one to pin, and a
# self-signed one to pin that no verification accepts (it expired in 2021).
client() {  # client <name> <cn> [<ca>]: <name>.key and <name>.pem, self-signed without a CA
  openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"
  local issuer=()
  [ $# -ge 3 ] && issuer=(-CA "$3.pem" -CAkey "$3.key")
  openssl req -new -x509 -key "$1.key" -out "$1.pem" -subj "/CN=$2" -days $days \
    "${issuer[@]}" -addext "extendedKeyUsage=clientAuth" 2>/dev/null
}
openssl ecparam -name prime256v1 -genkey -noout -out other-ca.key
openssl req -new -x509 -key other-ca.key -out other-ca.pem -subj "/CN=QuillGate Other CA" \
  -days $days -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign"
client client "QuillGate Test Client" ca
client other-client "QuillGate Other Client" other-ca
client pinned-client "QuillGate Pinned Client"
cat client.pem ca.pem > client-chain.pem  # the client certificate sent with its CA's
# "openssl req" takes no dates in the past; "openssl ca" does, with a throwaway database.
openssl ecparam -name prime256v1 -genkey -noout -out expired-client.key
printf '[ca]\ndefault_ca=d\n[d]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n%s\n' \
  'default_md=sha256
policy=p
unique_subject=no
[p]
commonName=supplied' > expired.cnf
: > index.txt
echo 01 > serial
openssl req -new -key expired-client.key -subj "/CN=QuillGate Expired Client" -out expired.csr
openssl ca -batch -config expired.cnf -selfsign -keyfile expired-client.key -in expired.csr \
  -out expired-client.pem -startdate 20200101000000Z -enddate 20210101000000Z -notext 2>/dev/null
rm -f expired.cnf expired.csr index.txt* serial* ./01.pem

echo "$pass" > passphrase.txt
mv -f ./* "$out"/
