#!/usr/bin/env bash
# Benchmarks one tunnel on loopback beside socat and haproxy (mode tcp), in the same run:
#   throughput of 1 and 8 parallel bulk streams (MiB/s), and the resident memory of the proxy
#   with 1,000 and 8,000 idle relayed connections (KiB per connection).
# Every process it starts is stopped by its PID at the end. BENCH_SECONDS sets the length of
# each throughput run (default 5); BENCH_ONLY=throughput or BENCH_ONLY=memory runs one half.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}
seconds=${BENCH_SECONDS:-5}
only=${BENCH_ONLY:-}

"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$build/quillgate" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build/quillgate" --target quillgate >/dev/null
cmake -S "$root/bench" -B "$build/load" -G Ninja >/dev/null
cmake --build "$build/load" >/dev/null
qg=$build/quillgate/quillgate
load=$build/load/qg_load

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

stop() {  # stop one process we started
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_listen() {
  for _ in $(seq 500); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    sleep 0.01
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# start_backend sink|echo: sets backend_pid and backend_port.
start_backend() {
  "$load" "$1" >"$work/$1.port" &
  backend_pid=$!
  pids+=("$backend_pid")
  for _ in $(seq 500); do [ -s "$work/$1.port" ] && break; sleep 0.01; done
  backend_port=$(head -1 "$work/$1.port")
}

# start_proxy NAME BACKEND_PORT: sets proxy_pid (empty for direct) and proxy_port.
start_proxy() {
  local name=$1 backend=$2
  proxy_port=$(free_port)
  proxy_pid=
  case $name in
    direct) proxy_port=$backend; return 0 ;;
    quillgate)
      printf '{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d}, "connect": {"address": "127.0.0.1", "port": %d, "timeout": 5}}]}' \
        "$proxy_port" "$backend" >"$work/quillgate.json"
      "$qg" --foreground --mono --config "$work/quillgate.json" >/dev/null 2>"$work/quillgate.err" &
      ;;
    haproxy)
      cat >"$work/haproxy.cfg" <<CFG
global
  maxconn 9000
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
listen tunnel
  bind 127.0.0.1:$proxy_port
  server backend 127.0.0.1:$backend
CFG
      haproxy -db -f "$work/haproxy.cfg" >/dev/null 2>"$work/haproxy.err" &
      ;;
    socat)
      socat "TCP-LISTEN:$proxy_port,bind=127.0.0.1,reuseaddr,fork,backlog=1024" "TCP:127.0.0.1:$backend" &
      ;;
  esac
  proxy_pid=$!
  pids+=("$proxy_pid")
  wait_listen "$proxy_port"
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

if [ "$only" != memory ]; then
echo "== Throughput, MiB/s ($seconds s per run, loopback)"
printf '%-10s %10s %10s\n' proxy 1-stream 8-streams
start_backend sink
for name in direct quillgate haproxy socat; do
  start_proxy "$name" "$backend_port"
  one=$("$load" bulk "$proxy_port" 1 "$seconds")
  eight=$("$load" bulk "$proxy_port" 8 "$seconds")
  printf '%-10s %10s %10s\n' "$name" "$one" "$eight"
  [ -n "$proxy_pid" ] && stop "$proxy_pid"
done
stop "$backend_pid"
fi

[ "$only" = throughput ] && exit 0
echo "== Idle relayed connections: proxy RSS"
printf '%-10s %8s %12s %12s %14s\n' proxy conns base-KiB loaded-KiB KiB-per-conn
start_backend echo
for name in quillgate haproxy; do
  for count in 1000 8000; do
    start_proxy "$name" "$backend_port"
    sleep 0.3
    base=$(rss_kib "$proxy_pid")
    coproc IDLE { "$load" idle "$proxy_port" "$count"; }
    idle_pid=$IDLE_PID
    read -r ready _ <&"${IDLE[0]}" || ready=failed
    if [ "$ready" != ready ]; then echo "$name: idle connections failed" >&2; exit 1; fi
    sleep 1
    loaded=$(rss_kib "$proxy_pid")
    awk -v n="$name" -v c="$count" -v b="$base" -v l="$loaded" \
      'BEGIN { printf "%-10s %8d %12d %12d %14.2f\n", n, c, b, l, (l - b) / c }'
    eval "exec ${IDLE[1]}>&-"
    wait "$idle_pid" 2>/dev/null || true
    stop "$proxy_pid"
  done
done
stop "$backend_pid"
