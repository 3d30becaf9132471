#!/usr/bin/env bash
# Installs, on a Debian machine, the packages that building (and, with "test",
# testing; with "bench", the benchmark) need; only what is missing, so a ready
# machine pays one dpkg query per package (and, for the bench, a look at a few
# files).
# "fresh" is the fresh-machine check's own need: debootstrap, and the archive
# keys it checks the downloads against.
set -euo pipefail

# Testing also needs a locale that writes numbers with a decimal comma, made
# by its own script, and only when missing.
if [[ "${1:-}" == test ]]; then
  bash "$(dirname "${BASH_SOURCE[0]}")/locales.sh"
fi

want=(g++ cmake ninja-build make)
# Packages whose system service must never run here: Debian's web servers
# start one on port 80 when installed, which the tests may want, and the bench
# runs its own instances of them anyway.
services=()
case "${1:-build}" in
  build) ;;
  test) want+=(googletest libgtest-dev libgmock-dev clang libclang-rt-14-dev python3 \
               python3-selenium chromium chromium-driver curl) ;;
  bench) want+=(nginx-light h2o lighttpd wrk strace)
         services=(nginx h2o lighttpd) ;;
  fresh) want=(debootstrap debian-archive-keyring) ;;
  *) echo "usage: $0 [build|test|bench|fresh]" >&2; exit 2 ;;
esac

missing=()
for pkg in "${want[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

# Off means no start link in any multi-user runlevel and, where systemctl
# exists, a masked unit; both are plain files, so looking costs no call to an
# init system, which may not even run.
serviceOff() {
  local link
  for link in /etc/rc[2-5].d/S[0-9][0-9]"$1"; do
    [[ -e $link || -L $link ]] && return 1
  done
  if command -v systemctl >/dev/null; then
    [[ $(readlink "/etc/systemd/system/$1.service" 2>/dev/null) == /dev/null ]] || return 1
  fi
  return 0
}

# While installing, a policy-rc.d that answers 101 ("action forbidden") keeps
# every package's maintainer scripts from starting its service; whatever
# policy the machine had is put back afterwards, also when the install fails.
policy=/usr/sbin/policy-rc.d
saved=$policy.portfolio-saved
marker="# portfolio setup: no service starts while installing"
# A set-up killed while installing left its own policy in place.
leftover=0
grep -qxF "$marker" "$policy" 2>/dev/null && leftover=1

enabled=()
for svc in ${services[@]+"${services[@]}"}; do
  serviceOff "$svc" || enabled+=("$svc")
done
[[ ${#missing[@]} -eq 0 && ${#enabled[@]} -eq 0 && $leftover -eq 0 ]] && exit 0

if [[ $(id -u) -ne 0 ]]; then
  exec sudo bash "${BASH_SOURCE[0]}" "$@"
fi

# Two set-ups at once would each save the other's policy file as the
# original one. Under the lock, a saved or own policy file can only be a
# killed set-up's.
mkdir -p /run/lock
exec 9>/run/lock/portfolio-setup.lock
flock -w 600 9 || { echo "setup: another set-up holds /run/lock/portfolio-setup.lock" >&2; exit 1; }

restorePolicy() {
  if [[ -e $saved || -L $saved ]]; then
    mv -f "$saved" "$policy"
  elif grep -qxF "$marker" "$policy" 2>/dev/null; then
    rm -f "$policy"
  fi
}
restorePolicy

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  # The lock is this script's: a daemon that an install starts must not
  # inherit it.
  apt-get update -qq 9>&-
  if [[ ${#services[@]} -gt 0 ]]; then
    trap restorePolicy EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    if [[ -e $policy || -L $policy ]]; then mv -f "$policy" "$saved"; fi
    printf '#!/bin/sh\n%s\nexit 101\n' "$marker" >"$policy"
    chmod 755 "$policy"
  fi
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null 9>&-
  restorePolicy
  trap - EXIT INT TERM
fi

# Disabled and masked, so that neither a boot nor a later upgrade of the
# package starts them.
for svc in ${services[@]+"${services[@]}"}; do
  serviceOff "$svc" && continue
  echo "setup: keeping the $svc service from starting" >&2
  if [[ -d /run/systemd/system ]]; then
    systemctl disable --now "$svc" >/dev/null 2>&1 || true
  elif [[ -e /etc/init.d/$svc ]]; then
    update-rc.d "$svc" disable >/dev/null 2>&1 || true
  fi
  if command -v systemctl >/dev/null; then
    systemctl mask "$svc" >/dev/null 2>&1 || true
  fi
  serviceOff "$svc" || { echo "setup: the $svc service is still enabled" >&2; exit 1; }
done

# An instance that did start is stopped by the process id in its pid file
# (/run/NAME.pid in each package's default configuration), not by its init
# script: h2o's stops every h2o on the machine, the bench's own among them.
# The command line must name the service, lest a stale file name another.
stopByPid() {  # PID...
  local pid i
  [[ $# -gt 0 ]] || return 0
  echo "setup: stopping $*" >&2
  kill -TERM "$@" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    for pid in "$@"; do kill -0 "$pid" 2>/dev/null && break; pid=""; done
    [[ -z $pid ]] && return 0
    sleep 0.1
  done
  kill -KILL "$@" 2>/dev/null || true
}
for svc in ${services[@]+"${services[@]}"}; do
  pid=$(cat "/run/$svc.pid" 2>/dev/null || true)
  [[ $pid =~ ^[0-9]+$ ]] || continue
  tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qw "$svc" && stopByPid "$pid"
done

# Nothing of these packages may hold port 80 now; one started some other way
# is ended by its process id too.
if [[ ${#services[@]} -gt 0 ]]; then
  names=$(IFS='|'; echo "${services[*]}")
  heldBy() { ss -ltnpH 'sport = :80' | grep -oE "\"($names)\",pid=[0-9]+" | grep -oE '[0-9]+$' | sort -u; }
  # shellcheck disable=SC2046
  stopByPid $(heldBy)
  if [[ -n $(heldBy) ]]; then
    echo "setup: port 80 is still held:" >&2
    ss -ltnp 'sport = :80' >&2
    exit 1
  fi
fi
