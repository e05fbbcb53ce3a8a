#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine, then
# makes sure a static OpenSSL 3.5 is in the cache. Safe to run again: each step
# checks first and does nothing when its work is already done.
#
# Prints the OpenSSL prefix on its last line of standard output.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

debPackages=(
  build-essential cmake pkg-config dpkg-dev
  libboost1.81-dev libnghttp2-dev libkainjow-mustache-dev
  libgtest-dev googletest
  clang-14 libclang-rt-14-dev
  curl nghttp2-client openssl python3
  chromium
)

missing=()
for p in "${debPackages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# The browser test installs playwright-core with npm. A node/npm installed
# outside dpkg (the preinstalled node 20) serves; otherwise take Debian's.
command -v npm >/dev/null || missing+=(npm)
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}" >&2
  sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq >&2 || $sudo apt-get update >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

"$here/openssl.sh"
