# SPDX-License-Identifier: Apache-2.0
# Sourced by the set-up scripts. aptInstall PACKAGE... installs those of the
# Debian packages that are not installed yet, and does nothing (not even an
# apt-get update) when all are.
aptInstall() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  echo "deps: installing ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" = 0 ] || sudo=sudo
  $sudo apt-get update -qq >&2 || $sudo apt-get update >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# debianUri [debian|debian-security]: the URI of the machine's own apt entry
# for that archive (deb.debian.org or a mirror), empty when there is none.
debianUri() {
  local archive=${1:-debian} uri
  uri=$(grep -hoE '^URIs:\s*\S+' /etc/apt/sources.list.d/*.sources 2>/dev/null \
        | awk '{print $2}' | grep -E "/$archive/?\$" | head -n1 || true)
  if [ -z "$uri" ]; then
    uri=$(grep -hoE "^deb\s+(\[[^]]*\]\s+)?\S+/$archive/?\s" /etc/apt/sources.list 2>/dev/null \
          | awk '{print $NF}' | head -n1 || true)
  fi
  echo "$uri"
}
