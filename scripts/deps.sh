#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what building and running the service needs on a Debian 12
# machine, then makes sure a static OpenSSL 3.5 is in the cache. Safe to run
# again: each step checks first and does nothing when its work is already
# done. What only the tests need is scripts/test-deps.sh's.
#
# Prints the OpenSSL prefix on its last line of standard output.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/apt-lib.sh
source "$here/apt-lib.sh"

# openssl: the command-line tool makes run.sh's throwaway certificate.
aptInstall build-essential cmake pkg-config dpkg-dev \
  libboost1.81-dev libnghttp2-dev libsqlite3-dev libpq-dev libkainjow-mustache-dev openssl

"$here/openssl.sh"
