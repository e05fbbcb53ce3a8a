#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the service and runs it in the foreground with the environment as
# given (ADMIN_PASS is required; see the README for the others).
#
# With no certificate configured (TLS_CERT unset and no cert.pem here), a
# throwaway self-signed certificate for localhost is made under build/ and
# used, so that a first run works out of the box.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

scripts/build.sh >&2

if [ -z "${TLS_CERT:-}" ] && [ ! -e cert.pem ]; then
  dir=build/dev-cert
  if [ ! -s "$dir/cert.pem" ] || [ ! -s "$dir/key.pem" ]; then
    mkdir -p "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
      -keyout "$dir/key.pem" -out "$dir/cert.pem" -subj /CN=localhost \
      -addext "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" 2>/dev/null
    chmod 600 "$dir/key.pem"
  fi
  echo "run: no certificate configured; using a throwaway self-signed one for localhost ($dir/cert.pem)" >&2
  export TLS_CERT="$PWD/$dir/cert.pem" TLS_KEY="$PWD/$dir/key.pem"
fi

exec build/bin/server
