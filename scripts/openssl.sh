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

# Our changes to OpenSSL, in scripts/openssl-patches/, all about the memory
# each connection keeps:
# - one-record-pipeline: room for one record per read and write instead of 32
#   (SSL_MAX_PIPELINES). Records are only pipelined with an engine that has
#   pipelined ciphers and SSL_CTX_set_max_pipelines, which we never use, yet
#   every connection carried the arrays for 32 in its two record layers and
#   its SSL object: about 10 KiB.
# - free-key-shares-after-handshake: the server drops the client's key share
#   and its own once the handshake is over; a hybrid ML-KEM share is ~6 KiB.
# The build's name carries a digest of the patches, so a build made with
# other patches (or none) is never taken for this one.
patches=$(cd "$(dirname "${BASH_SOURCE[0]}")/openssl-patches" && pwd)
variant=p$(cat "$patches"/*.patch | sha256sum | cut -c1-12)

# A finished build from an earlier run wins; newest version first.
for done in $(ls -d "$cacheRoot"/openssl-3.*-"$variant" 2>/dev/null | sort -rV); do
  if [ -f "$done/.complete" ]; then echo "$done"; exit 0; fi
done

sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo

# Source index of Debian 13 only, on the same mirror as the machine's own
# Debian entry, through a private apt configuration under the cache: the
# machine's own sources and lists stay as they were.
aptDir="$cacheRoot/apt"
# Earlier versions of this script added the entry to the machine's sources.
oldList=/etc/apt/sources.list.d/tidewatch-trixie-src.sources
if [ -f "$oldList" ]; then
  echo "openssl: removing $oldList left by an earlier set-up" >&2
  $sudo rm -f "$oldList"
fi
mkdir -p "$aptDir/parts" "$aptDir/lists/partial" "$aptDir/cache/archives/partial"
uri=$(grep -hoE '^URIs:\s*\S+' /etc/apt/sources.list.d/*.sources 2>/dev/null \
      | awk '{print $2}' | grep -E '/debian/?$' | head -n1 || true)
if [ -z "$uri" ]; then
  uri=$(grep -hoE '^deb\s+(\[[^]]*\]\s+)?\S+/debian/?\s' /etc/apt/sources.list 2>/dev/null \
        | awk '{print $NF}' | head -n1 || true)
fi
[ -n "$uri" ] || { echo "openssl: no Debian entry found in apt's sources" >&2; exit 1; }
printf 'Types: deb-src\nURIs: %s\nSuites: trixie trixie-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
  "$uri" >"$aptDir/parts/trixie-src.sources"
aptOpts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptDir/parts"
         -o Dir::State::Lists="$aptDir/lists" -o Dir::Cache="$aptDir/cache")
apt-get "${aptOpts[@]}" update -qq >&2 || apt-get "${aptOpts[@]}" update >&2

work=$(mktemp -d "$cacheRoot/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
chmod 755 "$work"

versions=$(apt-cache "${aptOpts[@]}" showsrc openssl 2>/dev/null | awk '/^Version:/{print $2}' \
           | grep -E '^(1:)?3\.([5-9]|[1-9][0-9])' | sort -rV | uniq)
[ -n "$versions" ] || { echo "openssl: no OpenSSL 3.5+ source listed" >&2; exit 1; }

got=""
for v in $versions; do
  if apt-get "${aptOpts[@]}" source --download-only -qq "openssl=$v" >&2 2>/dev/null; then got=$v; break; fi
  echo "openssl: $v not on the mirror, trying the next" >&2
done
[ -n "$got" ] || { echo "openssl: none of the listed versions could be fetched" >&2; exit 1; }

dsc=$(ls openssl_*.dsc | head -n1)
dpkg-source -x "$dsc" src >&2 2>/dev/null || dpkg-source -x "$dsc" src >&2
upstream=$(echo "$got" | sed -E 's/^[0-9]+://; s/-[^-]*$//')
prefix="$cacheRoot/openssl-$upstream-$variant"
rm -rf "$prefix"
cd src
for p in "$patches"/*.patch; do
  patch -p1 --forward --quiet <"$p" >&2 || { echo "openssl: $(basename "$p") does not apply to $upstream" >&2; exit 1; }
done
echo "openssl: building $upstream into $prefix (about 5 minutes)" >&2
./Configure --prefix="$prefix" --openssldir="$prefix/ssl" --libdir=lib \
  no-shared no-tests no-docs >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
if ! make -j"$(nproc)" >"$work/make.log" 2>&1 || ! make install_sw install_ssldirs >>"$work/make.log" 2>&1; then
  tail -n 40 "$work/make.log" >&2
  exit 1
fi
touch "$prefix/.complete"
echo "$prefix"
