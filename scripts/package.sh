#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian package (Debian 12) from this tree: the program as
# /usr/sbin/tidewatch (stripped; its debug symbols in tidewatch-dbgsym), the
# hardened systemd unit, the system user and /etc/tidewatch/ made by the
# maintainer scripts. Packages the program in build/ (built first when out
# of date).
#
#   scripts/package.sh            prints the .deb's path on its last line
#   OPENSSL_UPDATE=1 scripts/package.sh
#                                 first fetches and builds the newest
#                                 OpenSSL 3.5 Debian 13 publishes (after a
#                                 security update), then packages against it
#   MAINTAINER="Jane Doe <jane@example.org>" scripts/package.sh
#                                 names the package's maintainer (control
#                                 file and changelog); without it,
#                                 DEBFULLNAME and DEBEMAIL when DEBEMAIL is
#                                 set, as Debian's tools take them, else
#                                 "tidewatch maintainers <tidewatch@example.org>"
#
# The package's version names the OpenSSL linked in: 0.1.0+ossl3.5.7.1~deb13u2
# is OpenSSL from Debian's source package 3.5.7-1~deb13u2.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

maintainer=${MAINTAINER:-}
if [ -z "$maintainer" ] && [ -n "${DEBEMAIL:-}" ]; then
  maintainer="${DEBFULLNAME:-tidewatch maintainers} <$DEBEMAIL>"
fi
if [ -n "$maintainer" ]; then
  [[ $maintainer =~ ^[^\<\>]+\ \<[^@\ ]+@[^@\ ]+\>$ ]] ||
    { echo "package: MAINTAINER must read \"Name <address>\", not: $maintainer" >&2; exit 1; }
  maintainerOption=(-DTIDEWATCH_MAINTAINER="$maintainer")
else
  maintainerOption=(-UTIDEWATCH_MAINTAINER)  # the default in packaging/install.cmake
fi

# build/ as it is (with or without the tests configured), only the program
# brought up to date; a first run configures it as scripts/build.sh does.
if [ -f build/CMakeCache.txt ]; then
  opensslRoot=$(scripts/deps.sh | tail -n 1)
  cmake -S . -B build -DOPENSSL_ROOT_DIR="$opensslRoot" "${maintainerOption[@]}" >/dev/null
  cmake --build build -j"$(nproc)" --target server >&2
else
  scripts/build.sh "${maintainerOption[@]}" >&2
fi
rm -rf build/package
(cd build && cpack -G DEB >&2)
deb=$(ls build/package/tidewatch_*.deb | grep -v dbgsym | head -n1)
[ -n "$deb" ] || { echo "package: no .deb made" >&2; exit 1; }
echo "package: $(dpkg-deb -f "$deb" Package Version Maintainer Depends | tr '\n' ' ')" >&2
echo "$PWD/$deb"
