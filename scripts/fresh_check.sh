#!/usr/bin/env bash
# What a new user does on a fresh machine, in a chroot: a minimal Debian 12
# root (debootstrap, variant minbase) with git and make added, a clone of the
# commit under test (HEAD of this checkout), `make run` there, `/` fetched
# from both ports over 127.0.0.1, then an interrupt: the server must log
# `shutting down` and exit 0.
#
# Needs root (debootstrap, chroot, mounts) and the network to the Debian
# archive that this machine's own apt sources name. The server in the root
# shares this machine's network, so the example's ports must be free here.
# Every step is bounded in time; every mount and the root are removed at the
# end, also when the check fails or is interrupted. Downloaded packages are
# kept in build/fresh/cache for the next run (debootstrap checks each one
# against the archive's signed index before it uses it).
#   scripts/fresh_check.sh
set -euo pipefail

suite=bookworm
top=$(cd "$(dirname "$0")/.." && pwd)
work=$top/build/fresh
cache=$work/cache
root=$work/root
log=$work/run.log
start_timeout=900      # seconds from `make run` to its start lines
stop_timeout=30        # seconds from the interrupt to make's exit

# The script's own messages go to its standard error as it was at start, even
# from a clean-up that runs while a step's output is sent to a log.
exec 8>&2
say() { echo "fresh: $*" >&8; }
die() { say "FAILED: $*"; exit 1; }

[[ $(id -u) -eq 0 ]] || die "needs root (debootstrap, chroot and mounts)"
for tool in debootstrap chroot git apt-get mount umount timeout; do
  command -v "$tool" >/dev/null || die "needs $tool: bash scripts/setup.sh fresh"
done

# ---- clean-up, on every exit ---------------------------------------------------

run_pid=""
step_pid=""
began_all=$SECONDS

# bounded SECONDS COMMAND...: runs COMMAND for at most SECONDS, waited for
# in the background so that an interrupt of this script is handled at once;
# timeout gives it a process group of its own, which the clean-up ends.
bounded() {
  local limit=$1 rc=0
  shift
  timeout --kill-after=10 "$limit" "$@" &
  step_pid=$!
  wait "$step_pid" || rc=$?
  step_pid=""
  return "$rc"
}

# Mount points at or under the root, deepest first (/proc/mounts writes a
# space in a path as \040; the root's path has none).
mounts_under_root() {
  awk -v r="$root" '$2 == r || index($2, r "/") == 1 { print $2 }' /proc/mounts | sort -r
}

cleanup() {
  local rc=$? pid m
  trap - EXIT INT TERM
  set +e  # every step of the clean-up runs, whatever one before it met
  exec >&8 2>&8
  if [[ -n $step_pid ]]; then
    kill -KILL -- "-$step_pid" "$step_pid" 2>/dev/null
    wait "$step_pid" 2>/dev/null
  fi
  if [[ -n $run_pid ]] && kill -0 "$run_pid" 2>/dev/null; then
    kill -KILL -- "-$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  # Anything else still running inside the root (an apt method, say).
  if [[ -d $root ]]; then
    for pid in /proc/[0-9]*; do
      [[ $(readlink "$pid/root" 2>/dev/null) == "$root" ]] && kill -KILL "${pid#/proc/}" 2>/dev/null
    done
    sleep 0.2
  fi
  for m in $(mounts_under_root); do umount -l "$m" || say "could not unmount $m"; done
  if [[ -n $(mounts_under_root) ]]; then
    say "mounts left under $root, not removing it:"
    mounts_under_root >&2
    rc=1
  elif [[ -d $root ]]; then
    rm -rf --one-file-system "$root"
    say "root removed, $((SECONDS - began_all)) s in all"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- what is tested, and where from --------------------------------------------

commit=$(git -C "$top" rev-parse HEAD)
[[ -z $(git -C "$top" status --porcelain --untracked-files=no) ]] ||
  say "uncommitted changes here are not part of the check: it clones $commit"

# The Debian archive this machine's apt reads, from its own configuration
# (sources.list and sources.list.d, one-line and deb822 alike, as apt itself
# reads them): the source of the release's main component, by preference
# the one for bookworm, else the one for this machine's own release.
host_release=$( . /etc/os-release 2>/dev/null; echo "${VERSION_CODENAME:-}")
targets=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
            'Identifier: Packages' 2>/dev/null || true)
mirror=""
for want in "$suite" "$host_release"; do
  [[ -n $want ]] || continue
  mirror=$(awk -v s="$want" '$2 == s && $3 == "main" && $1 ~ /^https?:\/\// { print $1; exit }' <<<"$targets")
  [[ -z $mirror ]] || break
done
[[ -n $mirror ]] || die "no Debian archive for $suite or ${host_release:-this release} in this machine's apt sources"
mirror=${mirror%/}

# The example's ports, which `make run` serves on, must be free here.
ports=$(grep -oE '"(webpage|router)_port"[[:space:]]*:[[:space:]]*"[0-9]+"' "$top/example/portfolio.json" |
          grep -oE '[0-9]+"$' | tr -d '"' | tr '\n' ' ')
read -r web_port router_port _ <<<"$ports"
[[ -n ${web_port:-} && -n ${router_port:-} ]] || die "no ports in example/portfolio.json"
for port in "$web_port" "$router_port"; do
  hex=$(printf '%04X' "$port")
  if awk -v h="$hex" 'NR > 1 && $4 == "0A" && toupper($2) ~ (":" h "$") { found = 1 } END { exit !found }' \
       /proc/net/tcp /proc/net/tcp6 2>/dev/null; then
    die "port $port is in use here; the example serves on $web_port and $router_port"
  fi
done

say "commit $commit, Debian $suite from $mirror, ports $web_port and $router_port"
began=$SECONDS

# ---- the root ---------------------------------------------------------------------

[[ -z $(mounts_under_root) ]] || die "mounts under $root from an earlier run: $(mounts_under_root | tr '\n' ' ')"
rm -rf --one-file-system "$root"
mkdir -p "$root" "$cache"
extra=git,make
[[ $mirror != https://* ]] || extra+=,ca-certificates
say "debootstrap --variant=minbase --include=$extra $suite"
if ! bounded 900 debootstrap --variant=minbase --include="$extra" \
       --cache-dir="$cache" "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1; then
  tail -n 30 "$work/debootstrap.log" >&2
  die "debootstrap did not finish"
fi
say "root ready after $((SECONDS - began)) s"

# What apt and the build use of the running system; the root resolves names
# as this machine does.
mount -t proc proc "$root/proc"
mount -t sysfs sysfs "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
cp /etc/resolv.conf "$root/etc/resolv.conf"

# The commit under test, cloned by the root's own git from a bundle of HEAD.
# Commands in the root get the plain environment of a fresh login, not this
# one (a make above this script would hand its own make flags down).
git -C "$top" bundle create "$root/tmp/portfolio.bundle" HEAD 2>/dev/null
in_root=(chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 TERM=dumb
         PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
bounded 120 "${in_root[@]}" git -c advice.detachedHead=false clone -q /tmp/portfolio.bundle /root/portfolio
[[ $("${in_root[@]}" git -C /root/portfolio rev-parse HEAD) == "$commit" ]] ||
  die "the clone in the root is not at $commit"

# ---- make run ---------------------------------------------------------------------

# With job control on, the run gets a process group of its own (so the
# clean-up can end all of it) and, as from a terminal, does not start with
# interrupts ignored.
say "make run"
clone_done=$SECONDS
set -m
"${in_root[@]}" /bin/bash -c 'cd /root/portfolio && exec make run' >"$log" 2>&1 </dev/null &
run_pid=$!
set +m

deadline=$((SECONDS + start_timeout))
until grep -q ' Router is running on port ' "$log"; do
  if ! kill -0 "$run_pid" 2>/dev/null; then
    tail -n 30 "$log" >&2
    die "make run ended before its start lines"
  fi
  ((SECONDS < deadline)) || { tail -n 30 "$log" >&2; die "no start lines within ${start_timeout} s"; }
  sleep 0.5
done
grep -q " Web server is running on port $web_port\$" "$log" || { cat "$log" >&2; die "no web server start line"; }
grep -q " Router is running on port $router_port\$" "$log" || { cat "$log" >&2; die "no router start line"; }
say "start lines $((SECONDS - clone_done)) s after the clone ($((SECONDS - began)) s in all)"

# The server itself: the portfolio process in the run's process group.
server=""
for pid in /proc/[0-9]*; do
  if [[ $(cat "$pid/comm" 2>/dev/null) == portfolio &&
        $(awk '{ print $5 }' "$pid/stat" 2>/dev/null) == "$run_pid" ]]; then
    server=${pid#/proc/}
    break
  fi
done
[[ -n $server ]] || die "no portfolio process under make"

for port in "$web_port" "$router_port"; do
  exec 3<>"/dev/tcp/127.0.0.1/$port" || die "no connection to 127.0.0.1:$port"
  printf 'GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n' >&3
  status_line=""
  IFS= read -r -t 10 status_line <&3 || true
  exec 3<&-
  status_line=${status_line%$'\r'}
  [[ $status_line == 'HTTP/1.1 200 OK' ]] || die "GET / on port $port answered '$status_line', not 200"
  say "GET / on port $port: $status_line"
done

# The interrupt goes to the server alone: make then ends with the server's
# own status (0, or 2 if the server failed), where an interrupt to the
# whole group, as Ctrl-C sends, would end make with 130 whatever the server did.
kill -INT "$server"
deadline=$((SECONDS + stop_timeout))
while kill -0 "$run_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.2; done
kill -0 "$run_pid" 2>/dev/null && die "make run still running ${stop_timeout} s after the interrupt"
rc=0
wait "$run_pid" || rc=$?
run_pid=""
tail -n 3 "$log" >&2
[[ $(tail -n 1 "$log") == *' shutting down' ]] || die "the last line is not 'shutting down'"
[[ $rc -eq 0 ]] || die "make run ended with status $rc after the interrupt, not 0"
say "passed in $((SECONDS - began)) s: make run from a fresh root serves, and stops with status 0"
