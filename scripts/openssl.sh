#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds OpenSSL 3.5 (Debian 13's source package, Debian's patches applied) as
# static libraries into a cache outside the checkout, keyed by Debian's
# version of the source, and prints the install prefix. A later run finds
# the finished build and returns at once.
#
# Debian 12 ships OpenSSL 3.0, which has no X25519MLKEM768. Only the source of
# Debian 13 is used: its binary packages would pull in another libc.
#
# Being linked in statically, this OpenSSL gets none of apt's security
# updates. Every run says so plainly when Debian 13's source index (as last
# fetched) lists a newer 3.5 than the build in use; OPENSSL_UPDATE=1 fetches
# the index again and builds the newest version the mirror has (the mirror
# can lag the index: then the newest it has, and the notice stays). The
# index covers trixie, trixie-updates and, when the machine has a
# debian-security entry, trixie-security, where security updates appear
# first.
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

# Debian's version of the source a finished build was made from: recorded
# in .debian-version; builds from before that record only the upstream
# version, in their name.
builtVersion() {
  if [ -f "$1/.debian-version" ]; then cat "$1/.debian-version"; return; fi
  basename "$1" | sed -E "s/^openssl-//; s/-$variant\$//"
}
# The finished build of Debian version $1, if any.
buildOf() {
  local d
  for d in "$cacheRoot"/openssl-3.*-"$variant"; do
    [ -f "$d/.complete" ] && [ "$(builtVersion "$d")" = "$1" ] && { echo "$d"; return; }
  done
  return 0
}
# The finished build of the newest version.
newestBuild() {
  local d best="" bestVersion=""
  for d in "$cacheRoot"/openssl-3.*-"$variant"; do
    [ -f "$d/.complete" ] || continue
    if [ -z "$best" ] || dpkg --compare-versions "$(builtVersion "$d")" gt "$bestVersion"; then
      best=$d
      bestVersion=$(builtVersion "$d")
    fi
  done
  echo "$best"
}

aptDir="$cacheRoot/apt"
aptOpts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$aptDir/parts"
         -o Dir::State::Lists="$aptDir/lists" -o Dir::Cache="$aptDir/cache")
# The OpenSSL 3.5+ versions the source index lists, newest first.
listedVersions() {
  apt-cache "${aptOpts[@]}" showsrc openssl 2>/dev/null | awk '/^Version:/{print $2}' \
    | grep -E '^(1:)?3\.([5-9]|[1-9][0-9])' | sort -rV | uniq || true
}
# Says so when the index lists a version newer than build $1. Never fails:
# an index the mirror has not caught up with must not stop a build.
noticeNewer() {
  local built newest
  built=$(builtVersion "$1")
  newest=$(listedVersions | head -n 1)
  [ -n "$newest" ] || return 0
  # A build that recorded only the upstream version is compared by that.
  [[ $built == *-* ]] || newest=$(echo "$newest" | sed -E 's/^[0-9]+://; s/-[^-]*$//')
  if dpkg --compare-versions "$newest" gt "$built"; then
    echo "openssl: NOTICE: Debian 13 lists OpenSSL $newest, newer than the $built linked into this build" \
         "(apt's security updates do not reach it). Rebuild and redeploy: OPENSSL_UPDATE=1 scripts/package.sh" \
         "(docs/OPERATIONS.md). If the mirror does not have $newest yet, try again later." >&2
  fi
  return 0
}

# A finished build from an earlier run wins, the newest one, unless asked to
# look for a newer version.
if [ "${OPENSSL_UPDATE:-0}" != 1 ]; then
  done=$(newestBuild)
  if [ -n "$done" ]; then
    noticeNewer "$done"
    echo "$done"
    exit 0
  fi
fi

sudo=""; [ "$(id -u)" = 0 ] || sudo=sudo

# Source index of Debian 13 only, on the same mirror as the machine's own
# Debian entry, through a private apt configuration under the cache: the
# machine's own sources and lists stay as they were.
# Earlier versions of this script added the entry to the machine's sources.
oldList=/etc/apt/sources.list.d/tidewatch-trixie-src.sources
if [ -f "$oldList" ]; then
  echo "openssl: removing $oldList left by an earlier set-up" >&2
  $sudo rm -f "$oldList"
fi
mkdir -p "$aptDir/parts" "$aptDir/lists/partial" "$aptDir/cache/archives/partial"
# shellcheck source=scripts/apt-lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/apt-lib.sh"
uri=$(debianUri debian)
[ -n "$uri" ] || { echo "openssl: no Debian entry found in apt's sources" >&2; exit 1; }
securityUri=$(debianUri debian-security)
printf 'Types: deb-src\nURIs: %s\nSuites: trixie trixie-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
  "$uri" >"$aptDir/parts/trixie-src.sources"
if [ -n "$securityUri" ]; then
  printf 'Types: deb-src\nURIs: %s\nSuites: trixie-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$securityUri" >"$aptDir/parts/trixie-security-src.sources"
fi
apt-get "${aptOpts[@]}" update -qq >&2 || apt-get "${aptOpts[@]}" update >&2

work=$(mktemp -d "$cacheRoot/build.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
chmod 755 "$work"

versions=$(listedVersions)
[ -n "$versions" ] || { echo "openssl: no OpenSSL 3.5+ source listed" >&2; exit 1; }

got=""
for v in $versions; do
  # Already built (an update that finds nothing newer on the mirror).
  if done=$(buildOf "$v") && [ -n "$done" ]; then
    noticeNewer "$done"
    echo "$done"
    exit 0
  fi
  if apt-get "${aptOpts[@]}" source --download-only -qq "openssl=$v" >&2 2>/dev/null; then got=$v; break; fi
  echo "openssl: $v is listed but not on the mirror yet, trying the next" >&2
done
[ -n "$got" ] || { echo "openssl: none of the listed versions could be fetched" >&2; exit 1; }

dsc=$(ls openssl_*.dsc | head -n1)
dpkg-source -x "$dsc" src >&2 2>/dev/null || dpkg-source -x "$dsc" src >&2
upstream=$(echo "$got" | sed -E 's/^[0-9]+://; s/-[^-]*$//')
# Named by Debian's version: a security update that keeps the upstream
# version (3.5.7-1~deb13u2 -> 3.5.7-1~deb13u3) gets a build of its own.
prefix="$cacheRoot/openssl-$(echo "$got" | sed -E 's/^[0-9]+://')-$variant"
rm -rf "$prefix"
cd src
for p in "$patches"/*.patch; do
  patch -p1 --forward --quiet <"$p" >&2 || { echo "openssl: $(basename "$p") does not apply to $upstream" >&2; exit 1; }
done
echo "openssl: building $got into $prefix (about 5 minutes)" >&2
./Configure --prefix="$prefix" --openssldir="$prefix/ssl" --libdir=lib \
  no-shared no-tests no-docs >"$work/configure.log" 2>&1 || { tail -n 40 "$work/configure.log" >&2; exit 1; }
if ! make -j"$(nproc)" >"$work/make.log" 2>&1 || ! make install_sw install_ssldirs >>"$work/make.log" 2>&1; then
  tail -n 40 "$work/make.log" >&2
  exit 1
fi
echo "$got" >"$prefix/.debian-version"
touch "$prefix/.complete"
noticeNewer "$prefix"
echo "$prefix"
