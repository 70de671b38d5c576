#!/usr/bin/env bash
# Makes the PKCS#12 fixtures of the reader tests with the openssl tool: a
# root, an issuing CA and a user certificate over the RSA keys of ../make.sh,
# exported with each password-based cipher and chain shape, and files the
# reader must refuse. The byte-exact references are made by the tests
# themselves from these files with the openssl tool. Run from anywhere;
# writes beside itself (or into the folder given).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here}
keys=$(cd "$here/.." && pwd)
mkdir -p "$out"
cd "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat > "$tmp/ext.cnf" <<'CNF'
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[user]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
CNF

# name key issuer-cert issuer-key section subject serial
issue() {
  openssl req -new -key "$2" -subj "$6" -out "$tmp/$1.csr"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$3" -CAkey "$4" -set_serial "$7" -sha1 -days 7300 \
    -extfile "$tmp/ext.cnf" -extensions "$5" -out "$tmp/$1.pem" 2>/dev/null
}
openssl req -x509 -new -key "$keys/rsa2048.pem" -sha1 -days 7300 -set_serial 1 \
  -subj "/O=Kestrevane Test/CN=P12 Root" -addext "basicConstraints=critical,CA:TRUE" -out "$tmp/root.pem"
issue ca "$keys/rsa1030.pem" "$tmp/root.pem" "$keys/rsa2048.pem" ca "/O=Kestrevane Test/CN=P12 CA" 2
issue user "$keys/rsa1024.pem" "$tmp/ca.pem" "$keys/rsa1030.pem" user "/O=Kestrevane Test/CN=P12 User" 3
# A second certificate of the CA that issued nothing either.
issue other "$keys/rsa2048.pem" "$tmp/ca.pem" "$keys/rsa1030.pem" user "/O=Kestrevane Test/CN=P12 Other" 4
cat "$tmp/ca.pem" "$tmp/root.pem" > "$tmp/ca_root.pem"
for c in root ca user other; do
  openssl x509 -in "$tmp/$c.pem" -outform DER -out "$c.der"
done
# A DSA key, which the reader does not take.
openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out "$tmp/dsa.param" 2>/dev/null
openssl genpkey -paramfile "$tmp/dsa.param" -outform DER -out "$tmp/dsa.der"
openssl pkcs8 -topk8 -nocrypt -inform DER -in "$tmp/dsa.der" -outform DER -out dsa_pk8.der

export_p12() {
  local name=$1
  shift
  openssl pkcs12 -export -in "$tmp/user.pem" -inkey "$keys/rsa1024.pem" -passout pass:pw "$@" -out "$name.p12"
}
# One file for each cipher of the reader's table, the issuing CA beside.
for x in PBE-SHA1-3DES PBE-SHA1-2DES PBE-SHA1-RC2-40 PBE-SHA1-RC2-128 PBE-SHA1-RC4-40 PBE-SHA1-RC4-128; do
  lower=$(printf '%s' "${x#PBE-SHA1-}" | tr 'A-Z-' 'a-z_')
  export_p12 "row_$lower" -legacy -keypbe "$x" -certpbe "$x" -macalg sha1 -certfile "$tmp/ca.pem"
done
export_p12 legacy -legacy -certfile "$tmp/ca.pem"
export_p12 plain -legacy -keypbe NONE -certpbe NONE -certfile "$tmp/ca.pem"
export_p12 iter_1 -legacy -iter 1 -nomaciter -certfile "$tmp/ca.pem"
export_p12 iter_2048 -legacy -iter 2048 -certfile "$tmp/ca.pem"
export_p12 iter_5000 -legacy -iter 5000 -certfile "$tmp/ca.pem"
# One count for the ciphers and another for the MAC.
export_p12 iter_cipher_3000 -legacy -iter 3000 -nomaciter -certfile "$tmp/ca.pem"
export_p12 iter_mac_only -legacy -noiter -maciter -certfile "$tmp/ca.pem"
export_p12 chain_root -legacy -certfile "$tmp/ca_root.pem"
export_p12 no_ca -legacy
export_p12 empty_password -legacy -certfile "$tmp/ca.pem" -passout pass:
# The tool's own default (PBES2 with AES-256, an HMAC-SHA-256), and (refused)
# a file without MAC.
export_p12 default_aes -certfile "$tmp/ca.pem"
export_p12 nomac -legacy -nomac -certfile "$tmp/ca.pem"
