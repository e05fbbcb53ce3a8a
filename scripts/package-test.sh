#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian package in a clean Debian 12 root: builds the .deb
# (scripts/package.sh), runs lintian on it, makes a minimal Debian 12 root
# from Debian's packages with mmdebstrap, installs the .deb there with apt
# (so its Depends are really resolved from Debian's archive), checks what
# the maintainer scripts made and the unit (systemd-analyze verify and
# security), then starts the installed program as the unit would (the
# tidewatch user, only CAP_NET_BIND_SERVICE, the settings file, ADDR=:443)
# with a throwaway certificate, fetches the page, posts a ticket, reloads,
# stops it with SIGTERM; then boots the root in a container (systemd-nspawn)
# and runs the real unit there, with TICKET_DB in its state directory
# (tickets kept across a restart); and purges the package, which must leave
# the database.
#
# Needs root (mmdebstrap --mode=root, chroot). The program runs in a network
# namespace of its own, so port 443 there is nobody else's. About a minute
# once the tree is built; the work directory is removed at the end.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
# shellcheck source=scripts/apt-lib.sh
source scripts/apt-lib.sh

[ "$(id -u)" = 0 ] || { echo "package-test: needs root (mmdebstrap --mode=root, chroot)" >&2; exit 1; }
start=$SECONDS
step() { echo "package-test: [$((SECONDS - start)) s] $*" >&2; }
fail() { echo "package-test: FAILED: $*" >&2; exit 1; }

maintainer="tidewatch package test <package-test@example.org>"
deb=$(MAINTAINER=$maintainer scripts/package.sh | tail -n 1)
dbgsym=$(ls "$(dirname "$deb")"/tidewatch-dbgsym_*.*deb 2>/dev/null | head -n1 || true)
step "built $(basename "$deb")"

# Debian's conventions, as lintian checks them. An error or a warning fails
# the test: none is left today, so a new one needs a fix, or an override
# (a lintian-overrides file installed with the package) that gives its
# reason; overridden tags show here as "O:". Information tags are printed,
# never fatal. Not as root, which lintian advises against.
runuser -u nobody -- lintian --info --show-overrides --fail-on error,warning "$deb" >&2 ||
  fail "lintian $(basename "$deb")"
# The maintainer is the builder's to set, in the control file and in the
# changelog's newest entry.
[ "$(dpkg-deb -f "$deb" Maintainer)" = "$maintainer" ] || fail "Maintainer: $(dpkg-deb -f "$deb" Maintainer)"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/tidewatch/changelog.gz | gzip -d | sed -n 5p |
  grep -q "^ -- $maintainer  " || fail "the changelog's newest entry does not name $maintainer"
step "lintian: no error, no warning; the maintainer set at build time"

work=$(mktemp -d /tmp/tidewatch-package-test.XXXXXX)
root=$work/root
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

mirror=$(debianUri debian)
security=$(debianUri debian-security)
[ -n "$mirror" ] || fail "no Debian entry in apt's sources"
sources=("deb $mirror bookworm main" "deb $mirror bookworm-updates main")
[ -z "$security" ] || sources+=("deb $security bookworm-security main")
# systemd as on any host the unit is for: systemd-analyze checks the unit
# against it, the maintainer scripts enable the unit with its systemctl, and
# the root boots in a container to run the unit for real; curl is the
# client in there.
mmdebstrap --quiet --variant=apt --mode=root --include=systemd,systemd-sysv,curl bookworm "$root" "${sources[@]}" >&2
step "clean Debian 12 root made (with systemd)"

inRoot() { chroot "$root" "$@"; }
cp "$deb" "$root/tmp/"
inRoot apt-get update -qq >&2
DEBIAN_FRONTEND=noninteractive inRoot apt-get install -y -qq --no-install-recommends "/tmp/$(basename "$deb")" >&2
step "installed with apt: $(inRoot dpkg-query -W -f='${Package} ${Version}' tidewatch)"

# --- what the package put in place ---------------------------------------
version=$(inRoot dpkg-query -W -f='${Version}' tidewatch)
[[ $version == *+ossl3.* ]] || fail "version $version does not name the OpenSSL it embeds"
depends=$(inRoot dpkg-query -W -f='${Depends}' tidewatch)
for d in libnghttp2-14 libstdc++6 libc6 procps; do
  [[ $depends == *"$d"* ]] || fail "Depends lacks $d: $depends"
  inRoot dpkg-query -W -f='${Status}' "$d" | grep -q 'install ok installed' || fail "$d not installed"
done
[[ $depends != *libssl* ]] || fail "Depends names libssl although OpenSSL is linked in: $depends"
file "$root/usr/sbin/tidewatch" | grep -q ', stripped' || fail "/usr/sbin/tidewatch is not stripped"
[ -n "$dbgsym" ] || fail "no tidewatch-dbgsym package beside $deb"
inRoot getent passwd tidewatch | grep -q ':/nonexistent:/usr/sbin/nologin$' || fail "no system user: $(inRoot getent passwd tidewatch)"
check() {
  local got
  got=$(inRoot stat -c "%a %U %G" "$1")
  [ "$got" = "$2" ] || fail "$1 is $got, want $2"
}
check /etc/tidewatch "750 root tidewatch"
check /etc/tidewatch/tidewatch.env "640 root tidewatch"
check /etc/tidewatch/tls "750 root tidewatch"
unit=/usr/lib/systemd/system/tidewatch.service
[ -f "$root$unit" ] || fail "no unit at $unit"
grep -q '^ExecStart=/usr/sbin/tidewatch$' "$root$unit" || fail "the unit does not start /usr/sbin/tidewatch"
[ -L "$root/etc/systemd/system/multi-user.target.wants/tidewatch.service" ] || fail "the unit is not enabled"
# The unit against the installed tree (ExecStart must exist there).
systemd-analyze verify --root="$root" "$unit" >&2 || fail "systemd-analyze verify"
exposure=$(systemd-analyze security --offline=true --root="$root" --no-pager "$unit" 2>&1 |
           sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')
[ -n "$exposure" ] || fail "systemd-analyze security printed no exposure level"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || fail "exposure $exposure is above 2.0"
step "files, user, permissions and unit checked; systemd-analyze security exposure $exposure"

# --- run it as the unit would --------------------------------------------
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
tls=$root/etc/tidewatch/tls
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$tls/privkey.pem" -out "$tls/fullchain.pem" 2>/dev/null
inRoot chgrp tidewatch /etc/tidewatch/tls/privkey.pem /etc/tidewatch/tls/fullchain.pem
chmod 0640 "$tls/privkey.pem" "$tls/fullchain.pem"
sed -i "s|^ADMIN_PASS=.*|ADMIN_PASS=$password|" "$root/etc/tidewatch/tidewatch.env"
mkdir -p "$root/var/lib/tidewatch"
head -c 100000 /dev/urandom >"$root/var/lib/tidewatch/capture.pcap"

# Inside a new network namespace: its own loopback, port 443 free.
export root password
unshare --net -- bash -euo pipefail -c '
  fail() { echo "package-test: FAILED: $*" >&2; exit 1; }
  ip link set lo up
  # As the unit runs it: the settings file, the tidewatch user, only
  # CAP_NET_BIND_SERVICE, no new privileges.
  chroot "$root" /bin/sh -c "set -a; . /etc/tidewatch/tidewatch.env; set +a; exec setpriv \
    --reuid=tidewatch --regid=tidewatch --init-groups --no-new-privs \
    --inh-caps=-all,+net_bind_service --ambient-caps=-all,+net_bind_service \
    --bounding-set=-all,+net_bind_service /usr/sbin/tidewatch" 2>"$root/tmp/log" &
  pid=$!
  trap "kill -KILL $pid 2>/dev/null || true" EXIT
  for i in $(seq 100); do
    curl -ks -o /dev/null https://127.0.0.1/ && break
    kill -0 $pid 2>/dev/null || { cat "$root/tmp/log" >&2; fail "the program exited at start"; }
    sleep 0.1
  done
  ! tr "\0" " " </proc/$pid/cmdline | grep -qF "$password" || fail "the password shows in the process list"
  page=$(curl -ksS -w "%{http_code}" -o /dev/null https://127.0.0.1:443/)
  [ "$page" = 200 ] || fail "GET / answered $page"
  cap=$(curl -ksS --http2 -w "%{http_code} %{size_download}" -o /dev/null https://127.0.0.1/monitoring/capture.pcap)
  [ "$cap" = "200 100000" ] || fail "capture download: $cap"
  ticket=$(curl -ksS -u "queue-herder:$password" -H "Content-Type: application/json" \
           --data "{\"title\":\"installed\",\"body\":\"from the package test\"}" https://127.0.0.1/api/tickets)
  [[ $ticket == "{\"id\":1,"* ]] || fail "POST /api/tickets answered: $ticket"
  kill -HUP $pid
  for i in $(seq 50); do grep -q "reloaded certificate" "$root/tmp/log" && break; sleep 0.1; done
  grep -q "reloaded certificate" "$root/tmp/log" || fail "no reload logged"
  kill -TERM $pid
  status=0
  wait $pid || status=$?
  [ $status = 0 ] || { cat "$root/tmp/log" >&2; fail "exit status $status after SIGTERM"; }
  tail -n 1 "$root/tmp/log" | grep -q "stopped on SIGTERM" || fail "no stop line: $(tail -n 1 "$root/tmp/log")"
  curl -ks -o /dev/null https://127.0.0.1/ && fail "still answering after the stop"
  trap - EXIT
'
step "served as the tidewatch user on :443: page, capture, ticket, reload, orderly stop"
# Under the unit, tickets are kept in the state directory's database.
echo "TICKET_DB=/var/lib/tidewatch-tickets/tickets.db" >>"$root/etc/tidewatch/tidewatch.env"

# The unit itself: the root boots in a container (systemd 252 as init, a
# network of its own), where a one-shot unit starts tidewatch.service,
# checks it from inside, reloads and stops it, writes what it saw and powers
# the container off.
cat >"$root/usr/local/bin/unit-check" <<'CHECK'
#!/bin/sh
ticket() {
  curl -ks -u "queue-herder:$1" -H 'Content-Type: application/json' --data '{"title":"t","body":"b"}' \
    https://127.0.0.1/api/tickets | cut -c1-8
}
password=$(sed -n 's/^ADMIN_PASS=//p' /etc/tidewatch/tidewatch.env)
{
  systemctl start tidewatch.service
  for i in $(seq 50); do curl -ks -o /dev/null https://127.0.0.1/ && break; sleep 0.1; done
  echo "active $(systemctl is-active tidewatch.service)"
  echo "page $(curl -ks -o /dev/null -w '%{http_code}' https://127.0.0.1:443/)"
  echo "ticket $(ticket "$password")"
  pid=$(systemctl show -p MainPID --value tidewatch.service)
  echo "user $(stat -c %U /proc/$pid)"
  sed -n 's/^\(CapEff\|CapAmb\|NoNewPrivs\|Seccomp\):\s*/\1 /p' /proc/$pid/status
  systemctl show -p Environment tidewatch.service
  systemctl reload tidewatch.service
  echo "ticket $(ticket "$password")"
  # A renewal through the packaged certbot hook: new connections then get
  # the new key (curl refuses any other with --pinnedpubkey).
  echo "before $(curl -ks --pinnedpubkey "$(cat /srv/renewed/pin)" -o /dev/null -w '%{http_code}' https://127.0.0.1/)"
  RENEWED_LINEAGE=/srv/renewed /usr/share/tidewatch/certbot-deploy-hook
  echo "renewed $(curl -ks --pinnedpubkey "$(cat /srv/renewed/pin)" -o /dev/null -w '%{http_code}' https://127.0.0.1/)"
  echo "ticket $(ticket "$password")"
  systemctl restart tidewatch.service
  for i in $(seq 50); do curl -ks -o /dev/null https://127.0.0.1/ && break; sleep 0.1; done
  echo "after restart $(ticket "$password")"
  echo "state $(stat -c '%U %a' /var/lib/tidewatch-tickets)"
  systemctl stop tidewatch.service
  echo "stopped $(systemctl show -p ExecMainStatus --value tidewatch.service) $(systemctl show -p Result --value tidewatch.service)"
  journalctl -u tidewatch.service --no-pager -o cat | sed 's/^/journal /'
} >/unit-check.out 2>&1
systemctl poweroff
CHECK
chmod 755 "$root/usr/local/bin/unit-check"
# The renewed pair the hook installs, and its key's pin for curl.
mkdir -p "$root/srv/renewed"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=renewed \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$root/srv/renewed/privkey.pem" \
  -out "$root/srv/renewed/fullchain.pem" 2>/dev/null
echo "sha256//$(openssl pkey -in "$root/srv/renewed/privkey.pem" -pubout -outform DER | openssl dgst -sha256 -binary | base64)" \
  >"$root/srv/renewed/pin"
printf '[Unit]\nAfter=multi-user.target\n[Service]\nType=oneshot\nExecStart=/usr/local/bin/unit-check\n[Install]\nWantedBy=multi-user.target\n' \
  >"$root/etc/systemd/system/unit-check.service"
inRoot systemctl enable unit-check.service >/dev/null 2>&1
timeout 300 systemd-nspawn --quiet --register=no --keep-unit --private-network -D "$root" --boot \
  >"$work/boot.log" 2>&1 </dev/null || true
out=$root/unit-check.out
[ -f "$out" ] || { tail -n 40 "$work/boot.log" >&2; fail "the container did not run the unit check"; }
expect() { grep -qx "$1" "$out" || { cat "$out" >&2; fail "unit check: no line '$1'"; }; }
expect "active active"
expect "page 200"
expect 'ticket {"id":1,'
expect 'ticket {"id":2,'
expect 'ticket {"id":3,'
expect 'after restart {"id":4,'   # TICKET_DB: kept across the restart
expect "state tidewatch 700"
expect "before 000"                # the old key does not pass the pin
expect "renewed 200"
expect "user tidewatch"
expect "CapEff 0000000000000400"   # CAP_NET_BIND_SERVICE alone
expect "CapAmb 0000000000000400"
expect "NoNewPrivs 1"
expect "Seccomp 2"                 # a system-call filter is in force
expect "Environment="              # the password is in no unit property
expect "stopped 0 success"
[ "$(grep -c "^journal .*reloaded certificate" "$out")" = 2 ] || { cat "$out" >&2; fail "not two reloads in the journal"; }
grep -q "^journal .*stopped on SIGTERM" "$out" || fail "no stop line in the journal"
sed "s/^/package-test:   /" "$out" >&2
step "ran as tidewatch.service under systemd: start on :443, tickets, reload, certbot hook, stop, journal"

DEBIAN_FRONTEND=noninteractive inRoot apt-get purge -y -qq tidewatch >&2
[ ! -e "$root/etc/tidewatch" ] || fail "/etc/tidewatch left after purge"
[ ! -e "$root/usr/sbin/tidewatch" ] || fail "/usr/sbin/tidewatch left after purge"
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/tidewatch.service" ] || fail "the unit is still enabled after purge"
[ -s "$root/var/lib/tidewatch-tickets/tickets.db" ] || fail "the purge removed the ticket database"
step "purged"
echo "package-test: passed in $((SECONDS - start)) s ($(basename "$deb"), exposure $exposure)" >&2
