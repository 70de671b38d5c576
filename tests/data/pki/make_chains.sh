#!/usr/bin/env bash
# Makes the chain and revocation-list fixtures of the validation tests with
# `openssl ca` (SHA-1 signatures, fixed dates around 2026-06-01 12:00:00Z,
# the instant the tests validate at). Writes into chains/ beside itself (or
# into the folder given).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/chains}
mkdir -p "$out"
out=$(cd "$out" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"

cat > ext.cnf <<'CNF'
[ca_ext]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[ca_pl0]
basicConstraints = critical,CA:TRUE,pathlen:0
keyUsage = critical,keyCertSign,cRLSign
[ca_false]
basicConstraints = critical,CA:FALSE
keyUsage = critical,keyCertSign,cRLSign
[ca_nobc]
keyUsage = critical,keyCertSign,cRLSign
[ca_nocertsign]
basicConstraints = critical,CA:TRUE
keyUsage = critical,digitalSignature,cRLSign
[ca_nocrlsign]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature,keyEncipherment
[leaf_cdp]
basicConstraints = CA:FALSE
crlDistributionPoints = URI:http://crl.example.com/inter.crl
[crl_plain]
[crl_full]
issuingDistributionPoint = critical,@idp_full
[idp_full]
fullname = URI:http://crl.example.com/inter.crl
[crl_onlyuser]
issuingDistributionPoint = critical,@idp_onlyuser
[idp_onlyuser]
onlyuser = TRUE
[crl_onlyca]
issuingDistributionPoint = critical,@idp_onlyca
[idp_onlyca]
onlyCA = TRUE
[crl_reasons]
issuingDistributionPoint = critical,@idp_reasons
[idp_reasons]
onlysomereasons = keyCompromise
[crl_indirect]
issuingDistributionPoint = critical,@idp_indirect
[idp_indirect]
indirectCRL = TRUE
[crl_reasons_plain]
issuingDistributionPoint = @idp_reasons
CNF

# mkca name subject key: an openssl ca folder (certificate made later).
mkca() {
  local name=$1 subj=$2
  mkdir -p "$name/new"
  : > "$name/index.txt"
  echo 1000 > "$name/serial"
  echo 01 > "$name/crlnumber"
  openssl genrsa -out "$name/key.pem" 1024 2>/dev/null
  cat > "$name/ca.cnf" <<CNF
[ca]
default_ca = this
[this]
dir = $tmp/$name
database = \$dir/index.txt
new_certs_dir = \$dir/new
serial = \$dir/serial
crlnumber = \$dir/crlnumber
certificate = \$dir/ca.pem
private_key = \$dir/key.pem
default_md = sha1
default_days = 3650
default_crl_days = 7
policy = anything
unique_subject = no
copy_extensions = none
[anything]
commonName = supplied
organizationName = optional
countryName = optional
CNF
  cat ext.cnf >> "$name/ca.cnf"
  openssl req -new -key "$name/key.pem" -subj "$subj" -out "$name/req.csr"
}

# issue ca name start end [section] [key] [serial]: a certificate of name's
# key (or a new key) by ca into name.pem / out/name.der.
issue() {
  local ca=$1 name=$2 start=$3 end=$4 section=${5:-} subj=${6:-} serial=${7:-}
  local csr
  if [ -d "$name" ]; then
    csr="$name/req.csr"
  else
    openssl genrsa -out "$name.key" 1024 2>/dev/null
    openssl req -new -key "$name.key" -subj "${subj:-/CN=$name/O=Kestrevane Test}" -out "$name.csr"
    csr="$name.csr"
  fi
  [ -n "$serial" ] && echo "$serial" > "$ca/serial"
  local self=()
  [ "$ca" = "$name" ] && self=(-selfsign)
  openssl ca -config "$ca/ca.cnf" -batch -notext -preserveDN "${self[@]}" -in "$csr" -out "$name.pem" \
    -startdate "$start" -enddate "$end" ${section:+-extensions "$section"} 2>/dev/null
  [ -d "$name" ] && cp "$name.pem" "$name/ca.pem"
  openssl x509 -in "$name.pem" -outform DER -out "$out/$name.der"
}

# crl ca file last next [section]
crl() {
  local ca=$1 file=$2 last=$3 next=$4 section=${5:-crl_plain}
  openssl ca -config "$ca/ca.cnf" -gencrl -crl_lastupdate "$last" -crl_nextupdate "$next" \
    -crlexts "$section" -out "$file.pem" 2>/dev/null
  openssl crl -in "$file.pem" -outform DER -out "$out/$file.der"
}

mkca root "/CN=Test Root/O=Kestrevane Test"
issue root root 20200101000000Z 20451231000000Z ca_ext
mkca inter "/CN=Test Inter/O=Kestrevane Test"
issue root inter 20210101000000Z 20441231000000Z ca_ext
# Intermediates with faults, each under the root.
for v in pl0:ca_pl0 false:ca_false nobc:ca_nobc nocertsign:ca_nocertsign nocrlsign:ca_nocrlsign v1:; do
  n=inter_${v%%:*}
  mkca "$n" "/CN=Test Inter ${v%%:*}/O=Kestrevane Test"
  issue root "$n" 20210101000000Z 20441231000000Z "${v#*:}"
done
# A CA below the pathlen-0 one.
mkca sub "/CN=Test Sub/O=Kestrevane Test"
issue inter_pl0 sub 20210101000000Z 20441231000000Z ca_ext
# Same subject as inter, another key: what it signs is badly signed.
mkca impostor "/CN=Test Inter/O=Kestrevane Test"
openssl req -new -x509 -key impostor/key.pem -subj "/CN=Test Inter/O=Kestrevane Test" -days 7000 \
  -out impostor/ca.pem 2>/dev/null

issue inter leaf 20250101000000Z 20300101000000Z leaf
issue inter leaf_expired 20240101000000Z 20260501000000Z leaf
issue inter leaf_soon1h 20260601130000Z 20300101000000Z leaf
issue inter leaf_soon3h 20260601150000Z 20300101000000Z leaf
issue inter leaf_revoked 20250101000000Z 20300101000000Z leaf
issue inter leaf_cdp 20250101000000Z 20300101000000Z leaf_cdp
issue inter leaf_serial4 20250101000000Z 20300101000000Z leaf "" 01020304
issue inter leaf_serial5 20250101000000Z 20300101000000Z leaf "" 0102030405
issue impostor leaf_badsig 20250101000000Z 20300101000000Z leaf
for n in pl0 false nobc nocertsign nocrlsign v1; do
  issue "inter_$n" "leaf_$n" 20250101000000Z 20300101000000Z leaf
done
issue sub leaf_sub 20250101000000Z 20300101000000Z leaf

last=20260531120000Z
next=20260607120000Z
# Lists with nothing revoked.
crl root root_crl $last $next
for n in pl0 false nobc nocertsign nocrlsign v1; do crl "inter_$n" "inter_${n}_crl" $last $next; done
crl sub sub_crl $last $next
crl inter inter_crl_empty $last $next
# Past their next update by 10 and by 20 minutes.
crl inter inter_crl_late10 20260531115000Z 20260601115000Z
crl inter inter_crl_late20 20260531114000Z 20260601114000Z
for v in full onlyuser onlyca reasons indirect reasons_plain; do
  crl inter "inter_crl_idp_$v" $last $next "crl_$v"
done
openssl ca -config inter/ca.cnf -revoke leaf_revoked.pem -crl_reason keyCompromise 2>/dev/null
crl inter inter_crl_one $last $next
openssl ca -config inter/ca.cnf -revoke leaf_serial4.pem -crl_reason superseded 2>/dev/null
openssl ca -config inter/ca.cnf -revoke leaf_serial5.pem 2>/dev/null
# Revoked at a fixed time before the instant the tests validate at.
awk -F'\t' 'BEGIN { OFS = "\t" } $1 == "R" { n = split($3, a, ","); $3 = "260101000000Z" (n > 1 ? "," a[2] : "") } 1' \
  inter/index.txt > index.tmp && mv index.tmp inter/index.txt
# Many entries: serials written straight into the database.
for i in $(seq 1 300); do
  printf 'R\t300101000000Z\t260101000000Z,cessationOfOperation\t%08X\tunknown\t/CN=gone %d\n' $((0x7f000000 + i)) $i \
    >> inter/index.txt
done
crl inter inter_crl $last $next

# Bundles: SignedData with certificates and lists, and without lists; the
# certificate sequence.
# crl2pkcs7 takes one list; the second goes into its crls set by hand.
openssl crl2pkcs7 -in root_crl.pem -certfile inter.pem -certfile root.pem -outform DER -out one_crl.p7b
python3 - one_crl.p7b "$out/inter_crl.der" "$out/bundle_certs_crls.p7b" <<'PY'
import sys
def tlv(b, i):
    t = b[i]; n = b[i + 1]; j = i + 2
    if n & 0x80:
        k = n & 0x7f; n = int.from_bytes(b[j:j + k], 'big'); j += k
    return t, j, j + n
def enc(t, body):
    n = len(body)
    if n < 128: return bytes([t, n]) + body
    nb = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([t, 0x80 | len(nb)]) + nb + body
b = open(sys.argv[1], 'rb').read(); extra = open(sys.argv[2], 'rb').read()
_, ci, _ = tlv(b, 0)
_, oe, _ = tlv(b, ci); _, o_end = tlv(b, ci)[1:]
_, x0, x0_end = tlv(b, o_end)
_, sd, sd_end = tlv(b, x0)
parts = []; i = sd
while i < sd_end:
    t, s, e = tlv(b, i)
    body = b[s:e]
    if t == 0xA1: body += extra
    parts.append(enc(t, body)); i = e
out = enc(0x30, b[ci:o_end] + enc(0xA0, enc(0x30, b''.join(parts))))
open(sys.argv[3], 'wb').write(out)
PY
openssl crl2pkcs7 -nocrl -certfile leaf.pem -certfile inter.pem -certfile root.pem -outform DER \
  -out "$out/bundle_nocrl.p7b"
cat leaf.pem inter.pem > seq_in.pem
openssl crl2pkcs7 -nocrl -certfile seq_in.pem -out seq.p7
openssl pkcs7 -in seq.p7 -print_certs -out seq_certs.pem
openssl nseq -toseq -in seq_certs.pem -outform DER -out "$out/bundle_seq.der" 2>/dev/null ||
  openssl nseq -toseq -in seq_certs.pem -out seq.pem && openssl asn1parse -in seq.pem -out "$out/bundle_seq.der" >/dev/null
openssl x509 -in impostor/ca.pem -outform DER -out "$out/impostor.der"
# Two CAs that issued each other.
mkca circ_a "/CN=Circle A/O=Kestrevane Test"
mkca circ_b "/CN=Circle B/O=Kestrevane Test"
openssl req -new -x509 -key circ_b/key.pem -subj "/CN=Circle B/O=Kestrevane Test" -days 7000 -out circ_b/ca.pem
issue circ_b circ_a 20210101000000Z 20441231000000Z ca_ext
issue circ_a circ_b 20210101000000Z 20441231000000Z ca_ext

# What openssl ca cannot write: a list without next update (re-signed by
# hand is not needed: its signature is never checked in those tests), and
# an id-data ContentInfo.
cat > nonext.cnf <<'CNF'
asn1 = SEQUENCE:crl
[crl]
tbs = SEQUENCE:tbs
alg = SEQUENCE:alg
sig = FORMAT:HEX,BITSTRING:00
[tbs]
version = INTEGER:1
alg = SEQUENCE:alg
issuer = SEQUENCE:issuer
this = UTCTIME:260531120000Z
[alg]
oid = OID:sha1WithRSAEncryption
null = NULL
[issuer]
cn = SET:cn
o = SET:o
[cn]
x = SEQUENCE:cn_v
[cn_v]
t = OID:commonName
v = UTF8:Test Inter
[o]
x = SEQUENCE:o_v
[o_v]
t = OID:organizationName
v = UTF8:Kestrevane Test
CNF
openssl asn1parse -genconf nonext.cnf -out "$out/crl_nonext.der" >/dev/null
cat > iddata.cnf <<'CNF'
asn1 = SEQUENCE:ci
[ci]
type = OID:pkcs7-data
content = EXPLICIT:0,OCTETSTRING:hello
CNF
openssl asn1parse -genconf iddata.cnf -out "$out/bundle_iddata.der" >/dev/null
# The intermediate's key, a test key only: the tests sign leaves naming
# distribution points on a port they choose.
cp inter/key.pem "$out/inter_key.pem"
echo "fixtures written to $out"
