#!/usr/bin/env bash
# Load test of the HTTP engine alone: a 1 KiB in-memory answer, server pinned
# to cores 0-3, wrk pinned to cores 4-7, 64 connections for 10 seconds.
# With a file, each request gets that file, opened afresh. PIPELINE=N makes
# each connection send N requests at a time.
# Usage: [PIPELINE=N] bench/engine.sh [port [file]]
set -euo pipefail
cd "$(dirname "$0")/.."
port="${1:-18080}"
bash scripts/setup.sh bench
cmake --preset release -DBUILD_TESTING=OFF >/dev/null
cmake --build --preset release -j4 --target engine_bench >/dev/null

taskset -c 0-3 build/release/bench/engine_bench "$port" ${2:+"$2"} &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

script=() depth=()
if [[ -n "${PIPELINE:-}" ]]; then script=(-s bench/pipeline.lua); depth=(-- "$PIPELINE"); fi
out=$(taskset -c 4-7 wrk -t4 -c64 -d10s "${script[@]}" "http://127.0.0.1:$port/" "${depth[@]}")
echo "$out"
echo "requests/s: $(echo "$out" | awk '/^Requests\/sec/ {print $2}')"
