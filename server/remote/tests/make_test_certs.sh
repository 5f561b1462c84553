#!/usr/bin/env bash
# Throwaway certificates for the mail tests, into folder $1: ca.pem (a test CA), server.pem
# and server.key (signed by it, for 127.0.0.1 and localhost), other.pem and other.key (signed
# by it for another name only), stranger-ca.pem and stranger.pem/.key (a CA nobody trusts).
set -euo pipefail
cd "$1"
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -days 2 -subj "/CN=$2" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
}
leaf() {  # name, CA, subjectAltName
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$3" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" \
    -days 2 -extfile "$1.ext" 2>/dev/null
}
ca ca "Mail Test CA"
ca stranger-ca "Stranger CA"
leaf server ca "IP:127.0.0.1,DNS:localhost"
leaf other ca "DNS:mail.example"
leaf stranger stranger-ca "IP:127.0.0.1,DNS:localhost"
