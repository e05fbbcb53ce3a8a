#!/usr/bin/env bash
# Builds OpenSSL 3.5 (Debian 13's source package, Debian's patches applied) as
# static libraries into a cache outside the checkout, keyed by version, and
# prints the install prefix. A later run finds the finished build and returns
# at once.
#
# Debian 12 ships OpenSSL 3.0, which has no X25519MLKEM768. Only the source of
# Debian 13 is used: its binary packages would pull in another libc.
set -euo pipefail

cacheRoot=${TIDEWATCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tidewatch}
mkdir -p "$cacheRoot"

# Built with room for one record per read and write instead of OpenSSL's 32
# (SSL_MAX_PIPELINES). The server never pipelines records (that needs an
# engine with pipelined ciphers and SSL_CTX_set_max_pipelines), yet every
# connection carried the arrays for 32 in its two record layers and its SSL
# object: about 10 KiB of each idle connection's memory. The name marks such
# a build, so an older cached build is not taken for one.
variant=onepipe

# A finished build from an earlier run wins; newest version first.
for done in $(ls -d "$cacheRoot"/openssl-3.*-"$variant" 2>/dev/null | sort -rV); do
  if [ -f "$done/.complete" ]; then echo "$done"; exit 0; fi
done

sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo

# Source index of Debian 13 only, on the same mirror as the machine's own
# Debian entry.
srcList=/etc/apt/sources.list.d/tidewatch-trixie-src.sources
if [ ! -f "$srcList" ]; then
  uri=$(grep -hoE '^URIs:\s*\S+' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | awk '{print $2}' | grep -E '/debian/?$' | head -n1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hoE '^deb\s+(\[[^]]*\]\s+)?\S+/debian/?\s' /etc/apt/sources.list 2>/dev/null \
          | awk '{print $NF}' | head -n1 || true)
  fi
  [ -n "$uri" ] || { echo "openssl: no Debian entry found in apt's sources" >&2; exit 1; }
  printf 'Types: deb-src\nURIs: %s\nSuites: trixie trixie-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$uri" | $sudo tee "$srcList" >/dev/null
  $sudo apt-get update -qq >&2 || $sudo apt-get update >&2
fi

work=$(mktemp -d "$cacheRoot/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
chmod 755 "$work"

versions=$(apt-cache showsrc openssl 2>/dev/null | awk '/^Version:/{print $2}' \
           | grep -E '^(1:)?3\.([5-9]|[1-9][0-9])' | sort -rV | uniq)
[ -n "$versions" ] || { echo "openssl: no OpenSSL 3.5+ source listed" >&2; exit 1; }

got=""
for v in $versions; do
  if apt-get source --download-only -qq "openssl=$v" >&2 2>/dev/null; then got=$v; break; fi
  echo "openssl: $v not on the mirror, trying the next" >&2
done
[ -n "$got" ] || { echo "openssl: none of the listed versions could be fetched" >&2; exit 1; }

dsc=$(ls openssl_*.dsc | head -n1)
dpkg-source -x "$dsc" src >&2 2>/dev/null || dpkg-source -x "$dsc" src >&2
upstream=$(echo "$got" | sed -E 's/^[0-9]+://; s/-[^-]*$//')
prefix="$cacheRoot/openssl-$upstream-$variant"
rm -rf "$prefix"
cd src
sed -i -E 's/^(# *define SSL_MAX_PIPELINES) 32$/\1 1/' include/openssl/ssl.h.in
grep -qE '^# *define SSL_MAX_PIPELINES 1$' include/openssl/ssl.h.in \
  || { echo "openssl: SSL_MAX_PIPELINES not found in ssl.h.in" >&2; exit 1; }
echo "openssl: building $upstream into $prefix (about 5 minutes)" >&2
./Configure --prefix="$prefix" --openssldir="$prefix/ssl" --libdir=lib \
  no-shared no-tests no-docs >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
if ! make -j"$(nproc)" >"$work/make.log" 2>&1 || ! make install_sw install_ssldirs >>"$work/make.log" 2>&1; then
  tail -n 40 "$work/make.log" >&2
  exit 1
fi
touch "$prefix/.complete"
echo "$prefix"
