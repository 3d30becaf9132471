#!/usr/bin/env bash
# Side-by-side benchmark of the portfolio server against nginx on one generated
# site: throughput and latency under wrk, memory at rest and per idle
# connection, time to accept after start, system calls per request.
#
# Everything talks over 127.0.0.1, every step is bounded in time, and every
# process the script starts is stopped when it exits, also on Ctrl-C or failure.
#
#   QUICK=1                    one-minute subset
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
ncpu=$(nproc --all)
server_cpus=${BENCH_SERVER_CPUS:-0-$((ncpu / 2 - 1))}
client_cpus=${BENCH_CLIENT_CPUS:-$((ncpu / 2))-$((ncpu - 1))}
workers=$(taskset -c "$server_cpus" nproc)
wrk_threads=$(taskset -c "$client_cpus" nproc)
if [[ $quick == 1 ]]; then
  rounds=${BENCH_ROUNDS:-3}; seconds=${BENCH_SECONDS:-4}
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

cleanup() {
  local pid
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

# awaitExit PID SECONDS: true once PID is gone (reaped if it is our child).
awaitExit() {
  local deadline=$((SECONDS + $2))
  while kill -0 "$1" 2>/dev/null; do
    if [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; then break; fi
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

writeNginxConf() {  # DIR PORT SITE
  local user=""
  [[ $(id -u) -eq 0 ]] && user="user root;"
  mkdir -p "$1/tmp"
  cat >"$1/nginx.conf" <<EOF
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
EOF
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
    python)
      printf '%s\n' python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" ;;
    *) die "unknown server kind $kind" ;;
  esac
}

stopSignal() { [[ $1 == portfolio ]] && echo INT || echo TERM; }

# startServer ROLE KIND: starts it pinned, waits until it accepts; sets
# pid_ROLE and port_ROLE.
startServer() {
  local role=$1 kind=$2 port dir=$tmp/$1 argv pid
  port=$(freePort)
  mapfile -t argv < <(serverCommand "$kind" "$dir" "$port")
  taskset -c "$server_cpus" "${argv[@]}" >"$dir/stdout.log" 2>"$dir/stderr.log" &
  pid=$!
  started+=("$pid")
  if ! "${client[@]}" wait-port "$port" 10 "$pid"; then
    say "bench: $role ($kind) does not accept connections on port $port; its stderr:"
    tail -n 20 "$dir/stderr.log" >&2 || true
    exit 1
  fi
  printf -v "pid_$role" %s "$pid"
  printf -v "port_$role" %s "$port"
}

alive() {  # ROLE
  local pid_var=pid_$1 dir=$tmp/$1
  kill -0 "${!pid_var}" 2>/dev/null && return 0
  say "bench: the $1 server died; the end of its stderr:"
  tail -n 20 "$dir/stderr.log" >&2 || true
  exit 1
}

# ---- measurements -------------------------------------------------------------

record() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$results/resources.tsv"; }

# One GET of every path of the matrix from each server, to show that both
# answer alike and how large their answers are.
checkAnswers() {
  local role path port_var line
  echo "answers (status, header bytes, body bytes):" >"$results/answers.txt"
  for path in /small.html /style.css /photo.jpg /resume.pdf /list/ /missing.html; do
    line=$(printf '  %-13s' "$path")
    for role in ours peer; do
      port_var=port_$role
      line+=$(printf '  %s: %-18s' "$role" "$("${client[@]}" check "${!port_var}" "$path" 2>&1 |
        tail -n 1)")
    done
    echo "${line%"${line##*[! ]}"}" >>"$results/answers.txt"
  done
  cat "$results/answers.txt" >&2
}

memoryAtRest() {
  local role pid_var rss pss
  sleep 0.5
  for role in ours peer; do
    pid_var=pid_$role
    read -r rss pss < <("${client[@]}" rss "${!pid_var}")
    record rss_rest "$role" "$rss"
    record pss_rest "$role" "$pss"
  done
}

idleConnections() {
  local role pid_var port_var line before after open count=$idle_wanted limit
  limit=$(ulimit -n)
  ((count + 200 <= limit)) || count=$((limit - 200))
  ((count == idle_wanted)) || say "bench: only $count idle connections (open-file limit $limit)"
  for role in ours peer; do
    pid_var=pid_$role; port_var=port_$role
    say "idle connections: $role, $count"
    line=$(timeout 120 "${client[@]}" idle "${!port_var}" /small.html "$count" "${!pid_var}") ||
      { alive "$role"; die "the idle-connection client failed against $role"; }
    read -r before after open <<<"$line"
    record idle_total "$role" "$after"
    record idle_per_conn "$role" "$(((after - before) / count))"
    record idle_open "$role" "$open"
    alive "$role"
  done
}

# wrkCell ID LABEL METRICS CONNECTIONS PATH [wrk options...]
wrkCell() {
  local id=$1 label=$2 metrics=$3 conns=$4 path=$5 round role port_var pid_var threads cpu
  shift 5
  threads=$((wrk_threads < conns ? wrk_threads : conns))
  printf '%s\t%s\t%s\n' "$id" "$label" "$metrics" >>"$results/cells.tsv"
  mkdir -p "$results/wrk/$id"
  for role in ours peer; do  # warm both before the first measured round
    port_var=port_$role
    runWrk 1 "$threads" "$conns" "${!port_var}" "$path" "$@" >/dev/null
  done
  for ((round = 1; round <= rounds; round++)); do
    for role in $(order "$round"); do
      port_var=port_$role
      pid_var=pid_$role
      say "$label: $role, round $round of $rounds"
      cpu=$("${client[@]}" cpu "${!pid_var}")
      runWrk "$seconds" "$threads" "$conns" "${!port_var}" "$path" "$@" \
        >"$results/wrk/$id/$role.$round.txt"
      alive "$role"
      echo "$cpu $("${client[@]}" cpu "${!pid_var}")" >"$results/wrk/$id/$role.$round.cpu"
    done
  done
}

# Which server goes first alternates by round, so that a drift in the load of
# the machine during a round does not always fall on the same side.
order() { (($1 % 2)) && echo ours peer || echo peer ours; }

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
  local role pid_var port_var tids=() p t tracer log calls want
  for role in ours peer; do
    pid_var=pid_$role; port_var=port_$role; tids=()
    timeout 30 "${client[@]}" requests "${!port_var}" /small.html 100 ||  # warm
      { alive "$role"; die "the request client failed against $role"; }
    for p in $("${client[@]}" pids "${!pid_var}"); do
      for t in /proc/"$p"/task/*; do tids+=(-p "${t##*/}"); done
    done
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
    timeout 60 "${client[@]}" requests "${!port_var}" /small.html "$strace_requests" ||
      { alive "$role"; die "the request client failed against $role under strace"; }
    stopProcess "$tracer" TERM
    echo "$strace_requests" >"$results/strace.$role.count"
    calls=$(awk '$NF == "total" {print $4}' "$results/strace.$role.txt")
    [[ -n $calls ]] && record syscalls "$role" "$(python3 -c "print($calls / $strace_requests)")"
    alive "$role"
  done
}

startupTimes() {
  local i role kind port argv
  for ((i = 1; i <= starts; i++)); do
    for role in $(order "$i"); do
      kind=$ours_kind
      [[ $role == peer ]] && kind=nginx
      port=$(freePort)
      mapfile -t argv < <(serverCommand "$kind" "$tmp/start-$role" "$port")
      record startup "$role" "$(timeout 30 "${client[@]}" startup "$port" "$(stopSignal "$kind")" \
        "$server_cpus" -- "${argv[@]}")"
    done
  done
}

# ---- the run --------------------------------------------------------------------

main() {
  local begin=$SECONDS
  ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  local tool
  for tool in nginx wrk strace taskset python3; do
    command -v "$tool" >/dev/null || die "needs $tool: bash scripts/setup.sh bench"
  done
  if [[ $ours_kind == portfolio ]]; then
    (cd "$top" && cmake --preset release -DBUILD_TESTING=OFF >/dev/null &&
       cmake --build --preset release -j4 --target portfolio >/dev/null) ||
      die "the release build failed"
  fi
  site=$tmp/site
  results=$tmp/results
  mkdir -p "$results"
  makeSite "$site"

  say "servers on cores $server_cpus ($workers workers), wrk on cores $client_cpus;" \
    "load average $(cut -d' ' -f1-3 /proc/loadavg)"
  startServer ours "$ours_kind"
  startServer peer nginx
  checkAnswers
  memoryAtRest
  idleConnections
  throughput
  if [[ $quick == 0 ]]; then
    syscalls
    startupTimes
  fi

  local ours_name=$ours_kind peer_name
  peer_name="nginx $(nginx -v 2>&1 | sed 's|.*/||')"
  [[ $ours_kind == portfolio ]] && ours_name="portfolio $(git -C "$top" describe --always --dirty)"
  echo
  echo "portfolio against nginx: $rounds rounds of ${seconds}s per cell, medians;" \
    "servers on cores $server_cpus, wrk on $client_cpus ($wrk_threads threads)"
  python3 "$here/report.py" "$results" "$ours_name" "$peer_name"
  echo
  cat "$results/answers.txt"
  echo "nginx sets aside its 16384 connection slots per worker at start: they count in its"
  echo "memory at rest, not in its memory per idle connection."
  echo
  echo "took $((SECONDS - begin)) s; load average now $(cut -d' ' -f1-3 /proc/loadavg)"
  mkdir -p "$top/build/bench"
  rm -rf "$top/build/bench/last"
  cp -r "$results" "$top/build/bench/last"
}

main "$@"
