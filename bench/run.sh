#!/usr/bin/env bash
# Side-by-side benchmark of the portfolio server against nginx, h2o and
# lighttpd on one generated site: throughput and latency under wrk, memory at
# rest and per idle connection, time to accept after start, system calls per
# request.
#
# Everything talks over 127.0.0.1, every step is bounded in time, and every
# process the script starts is stopped when it exits, also on Ctrl-C or failure.
# A peer that is not installed, does not start or dies is left out, saying so;
# only our own server failing ends the run.
#
#   QUICK=1                    a subset of about two and a half minutes
#   BENCH_PEERS                the peers, any of "nginx h2o lighttpd" (all three)
#   BENCH_ROUNDS, BENCH_SECONDS rounds per cell and seconds per wrk run
#   BENCH_IDLE                 idle keep-alive connections to open (10000)
#   BENCH_SERVER_CPUS, BENCH_CLIENT_CPUS   cores for the servers and for the load
#   BENCH_OURS=nginx|python    a stand-in in our column, for working on this script
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(dirname "$here")
quick=${QUICK:-0}
[[ $quick == 1 ]] || quick=0
ours_kind=${BENCH_OURS:-portfolio}
known_peers=(nginx h2o lighttpd)
peers=()
for kind in ${BENCH_PEERS:-${known_peers[*]}}; do
  [[ " ${known_peers[*]} " == *" $kind "* ]] ||
    { echo "bench: BENCH_PEERS: unknown peer $kind (known: ${known_peers[*]})" >&2; exit 2; }
  [[ " ${peers[*]} " == *" $kind "* ]] || peers+=("$kind")
done
ncpu=$(nproc --all)
server_cpus=${BENCH_SERVER_CPUS:-0-$((ncpu / 2 - 1))}
client_cpus=${BENCH_CLIENT_CPUS:-$((ncpu / 2))-$((ncpu - 1))}
workers=$(taskset -c "$server_cpus" nproc)
wrk_threads=$(taskset -c "$client_cpus" nproc)
# The quick run has three cells on four servers: shorter wrk runs keep it to
# about two and a half minutes.
if [[ $quick == 1 ]]; then
  rounds=${BENCH_ROUNDS:-3}; seconds=${BENCH_SECONDS:-3}
else
  rounds=${BENCH_ROUNDS:-5}; seconds=${BENCH_SECONDS:-4}
fi
idle_wanted=${BENCH_IDLE:-10000}
strace_requests=2000
starts=7
binary=$top/build/release/portfolio
client=(taskset -c "$client_cpus" python3 "$here/client.py")

# ---- processes and clean-up -------------------------------------------------

started=()
tmp=$(mktemp -d /tmp/portfolio-bench.XXXXXX)

# Once begun, the clean-up runs to its end (it is bounded in time): a second
# Ctrl-C would otherwise leave servers running and the directory behind.
cleanup() {
  local pid
  trap '' INT TERM
  for pid in "${started[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${started[@]}"; do
    awaitExit "$pid" 3 || kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# running PID: true while PID runs; a child that died but is not yet reaped
# still answers kill -0, so its state is read too.
running() {
  kill -0 "$1" 2>/dev/null && [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) != Z ]]
}

# awaitExit PID SECONDS: true once PID is gone (reaped if it is our child).
awaitExit() {
  local deadline=$((SECONDS + $2))
  while running "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
  wait "$1" 2>/dev/null || true
}

stopProcess() {  # PID SIGNAL
  kill "-$2" "$1" 2>/dev/null || true
  awaitExit "$1" 5 || { kill -KILL "$1" 2>/dev/null || true; awaitExit "$1" 2 || true; }
}

say() { printf '%s\n' "$*" >&2; }
die() { say "bench: $*"; exit 1; }

# note TEXT: said now, and again with the table.
note() {
  say "bench: $*"
  printf '%s\n' "$*" >>"$results/notes.txt"
}

freePort() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---- the site -----------------------------------------------------------------

makeSite() {
  local site=$1 i
  mkdir -p "$site/list"
  head -c 1024 /dev/urandom | base64 -w 76 | head -c 1024 >"$site/small.html"
  head -c 4096 /dev/urandom | base64 -w 76 | head -c 4096 >"$site/style.css"
  head -c 65536 /dev/urandom >"$site/photo.jpg"
  head -c $((10 * 1024 * 1024)) /dev/urandom >"$site/resume.pdf"
  for ((i = 0; i < 1000; i++)); do
    printf 'entry %d\n' "$i" >"$site/list/entry-$(printf %04d "$i").txt"
  done
  chmod -R a+rX "$site"
}

# ---- servers ------------------------------------------------------------------

# Each peer is set up as alike as its configuration allows: one worker (process
# or thread) per server core, as many as our worker loops; no access log; no
# compression; sendfile where the server has it; directory listings on;
# keep-alive held 60 s idle with no cap on the requests of one connection (or
# the highest the server takes); nothing cached between requests where that is
# a setting; room for more connections than the bench opens.

writeNginxConf() {  # DIR PORT SITE
  local user=""
  [[ $(id -u) -eq 0 ]] && user="user root;"
  mkdir -p "$1/tmp"
  cat >"$1/nginx.conf" <<CONF
$user
worker_processes $workers;
worker_rlimit_nofile $(ulimit -n);
pid $1/nginx.pid;
error_log $1/error.log;
events { worker_connections 16384; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  access_log off;
  open_file_cache off;
  keepalive_timeout 60;
  keepalive_requests 1000000000;
  client_body_temp_path $1/tmp/body;
  proxy_temp_path $1/tmp/proxy;
  fastcgi_temp_path $1/tmp/fastcgi;
  uwsgi_temp_path $1/tmp/uwsgi;
  scgi_temp_path $1/tmp/scgi;
  server {
    listen 127.0.0.1:$2;
    root $3;
    autoindex on;
  }
}
CONF
}

# h2o writes no access log unless given one, and compresses nothing by default
# (said here all the same); it has no sendfile. http1-request-timeout is also
# how long an idle keep-alive connection is kept; there is no cap on the
# requests of one. Started as root it would switch to nobody, who may not read
# the site.
writeH2oConf() {  # DIR PORT SITE
  local user=""
  [[ $(id -u) -eq 0 ]] && user="user: root"
  cat >"$1/h2o.conf" <<CONF
$user
num-threads: $workers
max-connections: $((16384 * workers))
listen:
  host: 127.0.0.1
  port: $2
http1-request-timeout: 60
compress: OFF
file.send-compressed: OFF
file.dirlisting: ON
hosts:
  default:
    paths:
      /:
        file.dir: $3
CONF
}

# lighttpd loads no access log or compression module unless told to, and
# serves files with sendfile on Linux (said here all the same). It keeps its
# request cap per connection in 16 bits: 65535 is the highest it takes.
# max-worker forks that many processes behind one listening socket. Its stat
# cache is off as nginx's open_file_cache is. The types are Debian's own
# (generated from /etc/mime.types as the package's configuration does), made
# once per run, so that a start measures the server rather than the script.
writeLighttpdConf() {  # DIR PORT SITE
  [[ -s $tmp/lighttpd-mime.conf ]] ||
    /usr/share/lighttpd/create-mime.conf.pl >"$tmp/lighttpd-mime.conf"
  cat >"$1/lighttpd.conf" <<CONF
server.document-root = "$3"
server.bind = "127.0.0.1"
server.port = $2
server.max-worker = $workers
server.max-fds = $(ulimit -n)
server.max-connections = 16384
server.max-keep-alive-idle = 60
server.max-keep-alive-requests = 65535
server.network-backend = "sendfile"
server.stat-cache-engine = "disable"
dir-listing.activate = "enable"
include "$tmp/lighttpd-mime.conf"
CONF
}

writePortfolioConf() {  # DIR PORT ROUTER_PORT SITE
  printf '{"webpage_dir": "%s", "webpage_port": "%s", "router_port": "%s"}\n' \
    "$4" "$2" "$3" >"$1/portfolio.json"
}

# serverCommand KIND DIR PORT: prints the argument vector, one per line, after
# writing whatever configuration the kind needs into DIR.
serverCommand() {
  local kind=$1 dir=$2 port=$3
  mkdir -p "$dir"
  case $kind in
    portfolio)
      writePortfolioConf "$dir" "$port" "$(freePort)" "$site"
      printf '%s\n' "$binary" --config "$dir/portfolio.json" ;;
    nginx)
      writeNginxConf "$dir" "$port" "$site"
      printf '%s\n' nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" -g 'daemon off;' ;;
    h2o)
      writeH2oConf "$dir" "$port" "$site"
      printf '%s\n' h2o -c "$dir/h2o.conf" ;;
    lighttpd)
      writeLighttpdConf "$dir" "$port" "$site"
      printf '%s\n' lighttpd -D -f "$dir/lighttpd.conf" ;;
    python)
      printf '%s\n' python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" ;;
    *) die "unknown server kind $kind" ;;
  esac
}

# The program each kind runs, to find out whether it is installed.
program() { case $1 in portfolio) echo "$binary" ;; python) echo python3 ;; *) echo "$1" ;; esac; }

version() {
  case $1 in
    portfolio) echo "portfolio $(git -C "$top" describe --always --dirty)" ;;
    nginx) echo "nginx $(nginx -v 2>&1 | sed 's|.*/||')" ;;
    h2o) echo "h2o $(h2o --version | awk 'NR == 1 {print $3}')" ;;
    lighttpd) echo "lighttpd $(lighttpd -v | sed -E 's|^lighttpd/([^ ]*).*|\1|')" ;;
    python) python3 --version | tr '[:upper:]' '[:lower:]' ;;
  esac
}

# Our server ends its worker loops on SIGINT; SIGTERM is a fast stop for the
# others (h2o's is graceful, but nothing is open when it comes).
stopSignal() { [[ $1 == portfolio ]] && echo INT || echo TERM; }

# The roles measured, ours first, then the peers that run; a peer that dies
# leaves the list. Per role: its kind, process id and port.
servers=()
declare -A srv_kind=() srv_pid=() srv_port=()

# startServer ROLE KIND: starts it pinned and waits until it accepts; false,
# after saying why, if it does not. Each server has a session of its own:
# lighttpd's master stops its workers by signalling its whole process group,
# which would otherwise take this script and make with them.
startServer() {
  local role=$1 kind=$2 port dir=$tmp/$1 argv pid
  port=$(freePort)
  mapfile -t argv < <(serverCommand "$kind" "$dir" "$port")
  setsid taskset -c "$server_cpus" "${argv[@]}" >"$dir/stdout.log" 2>"$dir/stderr.log" &
  pid=$!
  started+=("$pid")
  if ! "${client[@]}" wait-port "$port" 10 "$pid"; then
    say "bench: $role ($kind) does not accept connections on port $port; the end of its logs:"
    tail -n 20 "$dir/stderr.log" "$dir/error.log" >&2 2>/dev/null || true
    stopProcess "$pid" TERM
    return 1
  fi
  servers+=("$role")
  srv_kind[$role]=$kind
  srv_pid[$role]=$pid
  srv_port[$role]=$port
}

measured() { [[ " ${servers[*]} " == *" $1 "* ]]; }

# alive ROLE WHAT: true while the server runs. Our server dying ends the run;
# a peer that died is left out of everything after WHAT.
alive() {
  local role=$1 kept=() r
  running "${srv_pid[$role]}" && return 0
  say "bench: the $role server died; the end of its logs:"
  tail -n 20 "$tmp/$role/stderr.log" "$tmp/$role/error.log" >&2 2>/dev/null || true
  [[ $role == ours ]] && exit 1
  note "$role died during $2, and is left out from there on"
  for r in "${servers[@]}"; do [[ $r == "$role" ]] || kept+=("$r"); done
  servers=("${kept[@]}")
  return 1
}

# clientFailed ROLE WHAT: a measuring client failed against ROLE. Against our
# server that ends the run; against a peer that still runs, that figure of it
# is left out.
clientFailed() {
  alive "$1" "$2" || return 0
  [[ $1 == ours ]] && die "the client failed against ours during $2"
  note "the client failed against $1 during $2; that figure of $1 is left out"
}

# ---- measurements -------------------------------------------------------------

record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$results/resources.tsv"; }

# One GET of every path of the matrix from each server, to show that they
# answer alike and how large their answers are.
checkAnswers() {
  local role path line
  {
    echo "answers (status, header bytes, body bytes):"
    line=$(printf '  %-13s' path)
    for role in "${servers[@]}"; do line+=$(printf '  %-16s' "$role"); done
    echo "${line%"${line##*[! ]}"}"
    for path in /small.html /style.css /photo.jpg /resume.pdf /list/ /missing.html; do
      line=$(printf '  %-13s' "$path")
      for role in "${servers[@]}"; do
        line+=$(printf '  %-16s' "$("${client[@]}" check "${srv_port[$role]}" "$path" 2>&1 |
          tail -n 1)")
      done
      echo "${line%"${line##*[! ]}"}"
    done
  } >"$results/answers.txt"
  cat "$results/answers.txt" >&2
}

memoryAtRest() {
  local role rss pss
  sleep 0.5
  for role in "${servers[@]}"; do
    read -r rss pss < <("${client[@]}" rss "${srv_pid[$role]}") ||
      { alive "$role" "the memory at rest" || continue; die "cannot read the memory of $role"; }
    record rss_rest "$role" "$rss"
    record pss_rest "$role" "$pss"
  done
}

idleConnections() {
  local role line before after open count=$idle_wanted limit
  limit=$(ulimit -n)
  ((count + 200 <= limit)) || count=$((limit - 200))
  ((count == idle_wanted)) || say "bench: only $count idle connections (open-file limit $limit)"
  for role in "${servers[@]}"; do
    say "idle connections: $role, $count"
    if ! line=$(timeout 120 "${client[@]}" idle "${srv_port[$role]}" /small.html "$count" \
                  "${srv_pid[$role]}"); then
      clientFailed "$role" "the idle connections"
      continue
    fi
    alive "$role" "the idle connections" || continue
    read -r before after open <<<"$line"
    record idle_total "$role" "$after"
    record idle_per_conn "$role" "$(((after - before) / count))"
    record idle_open "$role" "$open"
  done
}

# wrkCell ID LABEL METRICS CONNECTIONS PATH [wrk options...]
wrkCell() {
  local id=$1 label=$2 metrics=$3 conns=$4 path=$5 round role threads cpu out
  shift 5
  threads=$((wrk_threads < conns ? wrk_threads : conns))
  printf '%s\t%s\t%s\n' "$id" "$label" "$metrics" >>"$results/cells.tsv"
  mkdir -p "$results/wrk/$id"
  for role in "${servers[@]}"; do  # warm each before the first measured round
    runWrk 1 "$threads" "$conns" "${srv_port[$role]}" "$path" "$@" >/dev/null
  done
  for ((round = 1; round <= rounds; round++)); do
    for role in $(order "$round"); do
      measured "$role" && alive "$role" "$label" || continue
      say "$label: $role, round $round of $rounds"
      out=$results/wrk/$id/$role.$round
      cpu=$("${client[@]}" cpu "${srv_pid[$role]}") ||
        { alive "$role" "$label" || continue; die "cannot read the CPU time of $role"; }
      runWrk "$seconds" "$threads" "$conns" "${srv_port[$role]}" "$path" "$@" >"$out.txt"
      # A run the server did not live through measured its dying.
      alive "$role" "$label" || { rm -f "$out.txt"; continue; }
      echo "$cpu $("${client[@]}" cpu "${srv_pid[$role]}")" >"$out.cpu"
    done
  done
}

# The order of the servers turns by one each round, so that a drift in the load
# of the machine during a round does not always fall on the same server, and
# none always goes first.
order() {
  local n=${#servers[@]} i
  for ((i = 0; i < n; i++)); do echo "${servers[(i + $1 - 1) % n]}"; done
}

runWrk() {  # SECONDS THREADS CONNECTIONS PORT PATH [options...]
  local secs=$1 threads=$2 conns=$3 port=$4 path=$5
  shift 5
  timeout $((secs + 30)) taskset -c "$client_cpus" wrk -t"$threads" -c"$conns" -d"${secs}s" \
    --timeout 5s --latency "$@" "http://127.0.0.1:$port$path" || say "bench: wrk ended with status $?"
}

throughput() {
  wrkCell html1k-64 "1 KiB .html, keep-alive, 64 connections" rps,p50,p99,cpu 64 /small.html
  if [[ $quick == 0 ]]; then
    wrkCell html1k-256 "1 KiB .html, keep-alive, 256 connections" rps,p50,p99,cpu 256 /small.html
    wrkCell css4k-64 "4 KiB .css, keep-alive, 64 connections" rps,p50,p99,cpu 64 /style.css
    wrkCell css4k-256 "4 KiB .css, keep-alive, 256 connections" rps,p50,p99,cpu 256 /style.css
    wrkCell file64k "64 KiB .jpg, keep-alive, 64 connections" rps,mibps,cpu 64 /photo.jpg
  fi
  wrkCell file10m "10 MiB .pdf, keep-alive, 16 connections" rps,mibps,cpu 16 /resume.pdf
  wrkCell file10m-64 "10 MiB .pdf, keep-alive, 64 connections" rps,mibps,cpu 64 /resume.pdf
  if [[ $quick == 0 ]]; then
    wrkCell close1k "1 KiB .html, connection per request, 64 clients" rps,p50,p99,cpu 64 \
      /small.html -H "Connection: close"
    wrkCell listing "listing of 1000 entries, keep-alive, 64 connections" rps,p50,p99,mibps,cpu 64 /list/
    wrkCell notfound "404, keep-alive, 64 connections" rps,p50,p99,cpu 64 /missing.html
  fi
}

# System calls per request: strace attached to every thread of the server's
# processes while one connection makes a fixed number of requests.
syscalls() {
  local role tids=() p t tracer log calls want
  for role in "${servers[@]}"; do
    tids=()
    if ! timeout 30 "${client[@]}" requests "${srv_port[$role]}" /small.html 100; then  # warm
      clientFailed "$role" "the system calls"
      continue
    fi
    for p in $("${client[@]}" pids "${srv_pid[$role]}"); do
      for t in /proc/"$p"/task/*; do tids+=(-p "${t##*/}"); done
    done
    alive "$role" "the system calls" || continue
    log=$tmp/strace.$role.log
    strace -c -f -o "$results/strace.$role.txt" "${tids[@]}" 2>"$log" &
    tracer=$!
    started+=("$tracer")
    want=$((${#tids[@]} / 2))
    for ((t = 0; t < 200; t++)); do
      (($(grep -c attached "$log" || true) >= want)) && break
      sleep 0.05
    done
    say "system calls: $role, $strace_requests requests"
    if ! timeout 60 "${client[@]}" requests "${srv_port[$role]}" /small.html "$strace_requests"; then
      stopProcess "$tracer" TERM
      rm -f "$results/strace.$role.txt"
      clientFailed "$role" "the system calls"
      continue
    fi
    stopProcess "$tracer" TERM
    echo "$strace_requests" >"$results/strace.$role.count"
    calls=$(awk '$NF == "total" {print $4}' "$results/strace.$role.txt")
    [[ -n $calls ]] && record syscalls "$role" "$(python3 -c "print($calls / $strace_requests)")"
    alive "$role" "the system calls" || true
  done
}

# Each start is a fresh instance beside the running ones, on a port of its own;
# one that fails counts as no figure.
startupTimes() {
  local i role kind port argv took
  for ((i = 1; i <= starts; i++)); do
    for role in $(order "$i"); do
      kind=${srv_kind[$role]}
      port=$(freePort)
      mapfile -t argv < <(serverCommand "$kind" "$tmp/start-$role" "$port")
      took=$(timeout 30 "${client[@]}" startup "$port" "$(stopSignal "$kind")" "$server_cpus" \
        -- "${argv[@]}") || true
      record startup "$role" "${took:-nan}"
    done
  done
}

# ---- the run --------------------------------------------------------------------

main() {
  local begin=$SECONDS tool kind role
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  for tool in wrk strace taskset python3; do
    command -v "$tool" >/dev/null || die "needs $tool: bash scripts/setup.sh bench"
  done
  [[ $ours_kind == portfolio ]] || command -v "$(program "$ours_kind")" >/dev/null ||
    die "needs $ours_kind for our column: bash scripts/setup.sh bench"
  if [[ $ours_kind == portfolio ]]; then
    (cd "$top" && cmake --preset release -DBUILD_TESTING=OFF >/dev/null &&
       cmake --build --preset release -j4 --target portfolio >/dev/null) ||
      die "the release build failed"
  fi
  site=$tmp/site
  results=$tmp/results
  mkdir -p "$results"
  : >"$results/notes.txt"
  makeSite "$site"

  say "servers on cores $server_cpus ($workers workers), wrk on cores $client_cpus;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  startServer ours "$ours_kind" || die "our server ($ours_kind) does not start"
  for kind in "${peers[@]}"; do
    if ! command -v "$(program "$kind")" >/dev/null; then
      note "$kind is left out: it is not installed (bash scripts/setup.sh bench installs it)"
    elif ! startServer "$kind" "$kind"; then
      note "$kind is left out: it does not start (the end of its logs is above)"
    fi
  done
  ((${#servers[@]} > 1)) || note "no peer runs: only our server is measured"
  checkAnswers
  memoryAtRest
  idleConnections
  throughput
  if [[ $quick == 0 ]]; then
    syscalls
    startupTimes
  fi

  # The columns: every server that started, also one that died later.
  for role in ours "${peers[@]}"; do
    [[ -n ${srv_kind[$role]:-} ]] || continue
    kind=${srv_kind[$role]}
    printf '%s\t%s\n' "$role" "$(version "$kind")$([[ $role == ours && $kind != portfolio ]] &&
      echo " (stand-in)")" >>"$results/servers.tsv"
  done
  echo
  echo "portfolio against $(sed 's/ /, /g' <<<"${peers[*]}"): $rounds rounds of ${seconds}s per cell, medians;" \
    "servers on cores $server_cpus, wrk on $client_cpus ($wrk_threads threads)"
  python3 "$here/report.py" "$results"
  echo
  cat "$results/answers.txt"
  if [[ -n ${srv_kind[nginx]:-} || $ours_kind == nginx ]]; then
    echo "nginx sets aside its 16384 connection slots per worker at start: they count in its"
    echo "memory at rest, not in its memory per idle connection."
  fi
  echo
  echo "took $((SECONDS - begin)) s; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
  mkdir -p "$top/build/bench"
  rm -rf "$top/build/bench/last"
  cp -r "$results" "$top/build/bench/last"
}

main "$@"
