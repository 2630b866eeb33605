#!/bin/sh
# Writes a self-signed certificate for localhost that expired in 2020, and its key:
#   make_expired_certificate.sh CERTIFICATE KEY
# "openssl req" cannot date a certificate in the past; "openssl ca" can, with a throwaway database.
set -eu
crt=$1
key=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
: > index.txt
echo 01 > serial
cat > ca.cnf <<'END'
[ ca ]
default_ca = d
[ d ]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = p
[ p ]
commonName = supplied
END
openssl req -new -nodes -newkey rsa:2048 -subj /CN=localhost -keyout key.pem -out request.csr 2>/dev/null
openssl ca -batch -notext -config ca.cnf -selfsign -keyfile key.pem -in request.csr -out cert.pem \
  -startdate 20200101000000Z -enddate 20200201000000Z 2>/dev/null
cp cert.pem "$crt"
cp key.pem "$key"
