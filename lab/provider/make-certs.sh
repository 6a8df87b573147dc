#!/bin/sh
# make-certs.sh DIR [IP [NAME]]: a throwaway test CA and a "localhost" server certificate signed by
# it, valid for the address IP and the DNS name NAME too when given.
set -e
d=$1
extra=${2:+,IP:$2}${3:+,DNS:$3}
mkdir -p "$d"
cd "$d"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Kvarnel test CA $$" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$extra" >ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 -extfile ext.cnf 2>/dev/null
