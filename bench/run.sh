#!/usr/bin/env bash
# Benchmarks one tunnel on loopback beside haproxy (with and without splice-auto on plain
# relays), nginx (stream module), stunnel, hitch (TLS in, plain out only) and socat, in the
# same run, and prints one table of medians with QuillGate's ratio to the best peer:
#   plain: throughput of 1 and 8 bulk streams (MiB/s), also as a share of the direct path;
#          aggregate throughput of 1, 100 and 4,000 concurrent streams and the 4,000/100
#          ratio; resident memory per idle relayed connection from 1,000 to 9,000 connections
#          (KiB); small requests (40 bytes out, a 10-byte answer back before the next) over 50
#          and 500 connections: requests per second, p50 and p99 latency (us);
#   TLS listener (TLS in, plain out): throughput of 1 and 8 streams, full TLS 1.3 handshakes
#          per second with an ECDSA P-256 and an RSA-2048 leaf (no resumption), resident
#          memory per idle TLS connection (handshake done) from 1,000 to 9,000 connections, and
#          the small requests as above;
#   chain: client -> A (plain in, TLS out) -> B (TLS in, plain out) -> backend, two processes
#          of the same program (hitch's B behind haproxy's A): throughput of 1 and 8 streams,
#          and the round trip of 64 bytes on one connection to an echo backend (p50 and p99,
#          us), beside the same round trip through the plain relay;
#   long streams: BENCH_LONG_STREAMS (default 8) long streams through the chain with two
#          workers per hop (each hop on the first two of its CPUs): throughput, and the
#          workers' split, the less busy worker's CPU time over the busier one's in the hop
#          where it is lower (the two busiest threads or processes of each hop: a program's
#          workers; none for stunnel, whose threads come and go with its connections), the
#          lowest of the runs.
# Each rate has a "/cpu" row too: the rate per second of the proxy's own CPU time (its worker
# processes' included), which other work on the machine disturbs less than the rate itself;
# for small requests, of the requests alone, not of the handshakes that opened their connections.
# Throughput is what reached the sink, which counts the bytes it takes: a proxy that dropped
# them would otherwise look fast.
# Every proxy is pinned to the same CPUs (BENCH_PROXY_CPUS, default 8,9) with one worker
# thread or process per CPU: QuillGate takes one per CPU it may run on, haproxy gets
# nbthread, nginx worker_processes (with reuseport), hitch workers, stunnel keeps its default
# of one thread per connection. Load generators and backends run on BENCH_LOAD_CPUS (default
# 10-14). In the chain, A runs on the CPUs before the "/" of BENCH_CHAIN_CPUS (default
# 6,7/8,9) and B on those after it, each with one worker per CPU as above, and its load on
# BENCH_CHAIN_LOAD_CPUS (default: the load CPUs). All TLS servers get the same throw-away
# certificates (made in the run's scratch directory), TLS 1.3 only, TLS_AES_128_GCM_SHA256
# over X25519; a check line per server shows what a client got from it. QuillGate's TLS 1.3
# suites cannot be named in its configuration, so its chain hops (and the peers', alike) get
# an OpenSSL configuration file that leaves TLS_AES_128_GCM_SHA256 alone; a check line per
# chain shows what A offered and got from an openssl s_server in B's place.
#
# Usage: bench/run.sh [--quick]   (--quick: one 1-second run per figure, fewer steps of the
# scale and memory rows, within 3 minutes)
# BENCH_RUNS runs per figure (default 3, the median is shown), BENCH_SECONDS per throughput,
# request or handshake run (default 5), BENCH_HS_THREADS handshaking clients (default 32),
# BENCH_RTT_COUNT round trips per run (default 20000, 1000 with --quick), BENCH_ONLY a comma
# list of plain, scale, tls, requests, handshakes, memory, chain, long, and scaling (not run unless
# named: see below). The table also goes,
# tab-separated, to BENCH_TABLE (default build/bench/results.tsv), which bench/chart.sh draws,
# and as Markdown beside it (.md). Every process it starts is stopped by its PID.
# The scaling rows (BENCH_ONLY=scaling) take the ECDSA and RSA handshakes and the TLS small
# requests over 500 connections at each worker count of BENCH_SCALING_WORKERS (default
# "1 2 4"): at N workers every server runs on the first N CPUs of BENCH_SCALING_CPUS (default
# the proxy CPUs) with N threads or processes, as above. Beside each figure, the "/busy" row
# gives the proxy's CPU use as a share of its N CPUs, marked "*" below 90% (the load could not
# saturate it: its per-CPU figure then counts idle wake-ups too); the "N/1" rows are the
# efficiency, each program's per-CPU figure at N workers over its own at 1.
# BENCH_QG_BEFORE names another QuillGate binary (the build before a change, say): it runs as
# "qg-before" in every run beside the tree's build, with the same settings, and the table
# shows its medians and its ratio to the best peer as two more columns (after the aim; the
# tab-separated table's 14th and 15th), so that before and after meet the same machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}
quick=
[ "${1:-}" = --quick ] && quick=1
seconds=${BENCH_SECONDS:-${quick:+1}}
seconds=${seconds:-5}
runs=${BENCH_RUNS:-${quick:+1}}
runs=${runs:-3}
hs_threads=${BENCH_HS_THREADS:-32}
proxy_cpus=${BENCH_PROXY_CPUS:-8,9}
load_cpus=${BENCH_LOAD_CPUS:-10-14}
chain_cpus=${BENCH_CHAIN_CPUS:-6,7/8,9}
chain_load_cpus=${BENCH_CHAIN_LOAD_CPUS:-$load_cpus}
rtt_count=${BENCH_RTT_COUNT:-${quick:+1000}}
rtt_count=${rtt_count:-20000}
only=${BENCH_ONLY:-plain,scale,tls,requests,handshakes,memory,chain,long}
long_streams=${BENCH_LONG_STREAMS:-8}
read -ra scaling_workers <<<"${BENCH_SCALING_WORKERS:-1 2 4}"
scaling_cpus=${BENCH_SCALING_CPUS:-$proxy_cpus}
scale_streams=(1 100 4000)
request_conns=(50 500)
idle_counts=(1000 3000 5000 7000 8000 9000)
# --quick keeps within 3 minutes, a shared machine's slow hours included: one run per figure,
# fewer steps of the scale rows, and idle memory at 1,000 and 4,000 connections (opening
# 8,000 TLS connections for each of five servers took a third of the time).
[ -n "$quick" ] && scale_streams=(100 4000) idle_counts=(1000 4000)
settle=${quick:+0.2}
settle=${settle:-0.5}
warm=100  # idle connections opened before the base reading

"$root/scripts/install-deps.sh" --bench
cmake -S "$root" -B "$build/quillgate" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build/quillgate" --target quillgate >/dev/null
cmake -S "$root/bench" -B "$build/load" -G Ninja >/dev/null
cmake --build "$build/load" >/dev/null
qg=$build/quillgate/quillgate
qg_before=${BENCH_QG_BEFORE:-}
qgs=(quillgate)
if [ -n "$qg_before" ]; then
  [ -x "$qg_before" ] || { echo "run.sh: BENCH_QG_BEFORE=$qg_before is not an executable" >&2; exit 2; }
  qgs+=(qg-before)
fi
load=$build/load/qg_load
workers=$(taskset -c "$proxy_cpus" nproc)
chain_a_cpus=${chain_cpus%%/*}
chain_b_cpus=${chain_cpus#*/}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
wants() { [[ ",$only," == *",$1,"* ]]; }
section() { log "== $1 (at ${SECONDS}s)"; }
# One CA, an ECDSA P-256 and an RSA-2048 leaf for localhost and 127.0.0.1; haproxy wants the
# key in the certificate's file.
make_certs() {
  local d=$work/pki
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj /CN=bench-ca -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$d/san.ext"
  local kind
  for kind in ecdsa rsa; do
    case $kind in
      ecdsa) openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$d/$kind.key" ;;
      rsa) openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$d/$kind.key" ;;
    esac 2>/dev/null
    openssl req -new -key "$d/$kind.key" -subj /CN=localhost -out "$d/$kind.csr" 2>/dev/null
    openssl x509 -req -in "$d/$kind.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
      -days 2 -extfile "$d/san.ext" -out "$d/$kind.pem" 2>/dev/null
    cat "$d/$kind.pem" "$d/$kind.key" >"$d/$kind.both.pem"
  done
}

# start_backend sink|many-sink|echo|answer: sets backend_pid and backend_port, and sink_port
# for a sink (whose byte count the rate runs check).
start_backend() {
  rm -f "$work/$1.port"  # a second start must not read the first one's port
  taskset -c "$load_cpus" "$load" "$1" >"$work/$1.port" &
  backend_pid=$!
  pids+=("$backend_pid")
  for _ in $(seq 500); do [ -s "$work/$1.port" ] && break; sleep 0.01; done
  backend_port=$(head -1 "$work/$1.port")
  sink_port=
  [[ $1 == *sink ]] && sink_port=$backend_port
  return 0
}

# sink_total: the bytes the sink has taken so far (it answers a connection that sends "?").
sink_total() {
  local fd total
  exec {fd}<>"/dev/tcp/127.0.0.1/$sink_port" || { echo 0; return; }
  printf '?' >&"$fd"
  read -r total <&"$fd" || total=0
  exec {fd}>&-
  echo "$total"
}

# proxy_config NAME KIND PORT BACKEND: writes NAME's configuration for KIND (plain, ecdsa, rsa;
# chain-a: plain in, TLS out; chain-b: TLS in with the ECDSA leaf, plain out).
proxy_config() {
  local name=$1 kind=$2 port=$3 backend=$4 pki=$work/pki
  local leaf=$kind tls_out=
  case $kind in
    chain-a) leaf=plain tls_out=1 ;;
    chain-b) leaf=ecdsa ;;
  esac
  case $name in
    quillgate | qg-before)
      local tls='' out=''
      [ "$leaf" != plain ] && tls=$(printf ', "certs": [{"cert": "%s", "key": "%s"}], "custom": "minVersion: tls1.3; CurvePreferences: x25519"' \
        "$pki/$leaf.pem" "$pki/$leaf.key")
      [ -n "$tls_out" ] && out=', "tls": true, "server-verify": "skip", "custom": "minVersion: tls1.3; CurvePreferences: x25519"'
      printf '{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d%s}, "connect": {"address": "127.0.0.1", "port": %d, "timeout": 5%s}}]}\n' \
        "$port" "$tls" "$backend" "$out"
      ;;
    haproxy | haproxy-splice)
      local ssl='' ssl_out=''
      [ "$leaf" != plain ] && ssl=" ssl crt $pki/$leaf.both.pem ssl-min-ver TLSv1.3 ciphersuites TLS_AES_128_GCM_SHA256 curves X25519"
      [ -n "$tls_out" ] && ssl_out=" ssl verify none ssl-min-ver TLSv1.3 ciphersuites TLS_AES_128_GCM_SHA256"
      cat <<CFG
global
  maxconn 9100
  nbthread ${hop_workers:-$workers}
  $([ "$name" = haproxy-splice ] && echo "maxpipes 400  # the default, maxconn/4, needs more descriptors than the limit")
defaults
  mode tcp
  timeout connect 5s
  timeout client 1h
  timeout server 1h
listen tunnel
  bind 127.0.0.1:$port$ssl
  $([ "$name" = haproxy-splice ] && echo "option splice-auto")
  server backend 127.0.0.1:$backend$ssl_out
CFG
      ;;
    nginx)
      # One worker per proxy CPU, as the others get threads; reuseport gives each its own
      # listening socket. The TLS 1.3 group comes from the ssl_ecdh_curve setting here, and in
      # the chain from the OpenSSL configuration as for every program.
      cat <<CFG
daemon off;
master_process on;
worker_processes ${hop_workers:-$workers};
worker_rlimit_nofile 20000;
pid $work/nginx-$kind.pid;
error_log stderr warn;
load_module /usr/lib/nginx/modules/ngx_stream_module.so;
env OPENSSL_CONF;
events { worker_connections 19000; }
stream {
  server {
    listen 127.0.0.1:$port reuseport backlog=1024$([ "$leaf" != plain ] && echo " ssl");
    proxy_pass 127.0.0.1:$backend;
$(if [ "$leaf" != plain ]; then cat <<TLS
    ssl_certificate $pki/$leaf.pem;
    ssl_certificate_key $pki/$leaf.key;
    ssl_protocols TLSv1.3;
    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
    ssl_ecdh_curve X25519;
TLS
fi)
$(if [ -n "$tls_out" ]; then cat <<TLS
    proxy_ssl on;
    proxy_ssl_protocols TLSv1.3;
    proxy_ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;
TLS
fi)
  }
}
CFG
      ;;
    hitch)
      # A TLS terminator only (TLS in, plain out); it will not run its workers as root.
      cat <<CFG
frontend = "[127.0.0.1]:$port"
backend = "[127.0.0.1]:$backend"
pem-file = "$pki/$leaf.both.pem"
tls-protos = TLSv1.3
ciphersuites = "TLS_AES_128_GCM_SHA256"
ecdh-curve = "X25519"
workers = ${hop_workers:-$workers}
backlog = 1024
daemon = off
user = "nobody"
CFG
      ;;
    stunnel)
      cat <<CFG
foreground = yes
pid =
debug = 3
[tunnel]
accept = 127.0.0.1:$port
connect = 127.0.0.1:$backend
$(if [ -n "$tls_out" ]; then echo "client = yes"; else printf 'cert = %s\nkey = %s\n' "$pki/$leaf.pem" "$pki/$leaf.key"; fi)
sslVersionMin = TLSv1.3
ciphersuites = TLS_AES_128_GCM_SHA256
curves = X25519
CFG
      ;;
  esac
}

# start_proxy NAME KIND BACKEND_PORT: sets proxy_pid (empty for direct) and proxy_port; fails,
# with the proxy's first line of complaint, when it does not come up. KIND chain starts B on
# the backend and then A on B; proxy_pid then holds both PIDs.
start_proxy() {
  local name=$1 kind=$2 backend=$3 cfg=$work/$1-$2.cfg err=$work/$1-$2.err
  if [ "$kind" = chain ] && [ "$name" != direct ]; then
    hop_cpus=$chain_b_cpus hop_workers=$(taskset -c "$chain_b_cpus" nproc) \
      start_proxy "$name" chain-b "$backend" || return 1
    local b_pid=$proxy_pid a_name=$name
    # hitch only terminates TLS: its chain takes haproxy's A.
    [ "$name" = hitch ] && a_name=haproxy
    hop_cpus=$chain_a_cpus hop_workers=$(taskset -c "$chain_a_cpus" nproc) \
      start_proxy "$a_name" chain-a "$proxy_port" || { stop "$b_pid"; return 1; }
    proxy_pid="$proxy_pid $b_pid"
    return 0
  fi
  proxy_port=$(free_port)
  proxy_pid=
  proxy_config "$name" "$kind" "$proxy_port" "$backend" >"$cfg"
  local cpus=${hop_cpus:-$proxy_cpus} env=()
  # Only the chain needs it (QuillGate as a TLS client); every program's hops get it alike.
  [[ $kind == chain-* ]] && env=(env "OPENSSL_CONF=$work/openssl-chain.cnf")
  case $name in
    direct) proxy_port=$backend; return 0 ;;
    quillgate) "${env[@]}" taskset -c "$cpus" "$qg" --foreground --mono --config "$cfg" >/dev/null 2>"$err" & ;;
    qg-before) "${env[@]}" taskset -c "$cpus" "$qg_before" --foreground --mono --config "$cfg" >/dev/null 2>"$err" & ;;
    haproxy*) "${env[@]}" taskset -c "$cpus" haproxy -db -f "$cfg" >/dev/null 2>"$err" & ;;
    stunnel) "${env[@]}" taskset -c "$cpus" stunnel "$cfg" >/dev/null 2>"$err" & ;;
    nginx) "${env[@]}" taskset -c "$cpus" nginx -p "$work" -e stderr -c "$cfg" >/dev/null 2>"$err" & ;;
    hitch) "${env[@]}" taskset -c "$cpus" hitch --config="$cfg" >/dev/null 2>"$err" & ;;
    socat)
      taskset -c "$cpus" socat "TCP-LISTEN:$proxy_port,bind=127.0.0.1,reuseaddr,fork,backlog=1024" \
        "TCP:127.0.0.1:$backend" 2>"$err" &
      ;;
  esac
  proxy_pid=$!
  pids+=("$proxy_pid")
  wait_listen "$proxy_port" "$proxy_pid" && return 0
  log "$name ($kind) did not start: $(paste -sd'|' "$err")"
  stop "$proxy_pid"
  proxy_pid=
  return 1
}

# with_children PID...: those PIDs and their children (the workers of nginx and hitch).
rss_kib() {  # rss_kib PID: resident memory of PID and its children, summed
  local p t=0
  for p in $(with_children "$1"); do
    t=$((t + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
cpu_ticks() {  # cpu_ticks PID...: their CPU time and their children's in ticks, summed
  local p t=0
  # shellcheck disable=SC2046  # one PID a word
  for p in $(with_children "$@"); do
    t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)))
  done
  echo "$t"
}
# task_ticks PID...: "TASK TICKS" for every thread of those PIDs and of their children.
task_ticks() {
  local p stat
  # shellcheck disable=SC2046  # one PID a word
  for p in $(with_children "$@"); do
    for stat in /proc/"$p"/task/*/stat; do
      awk '{ sub(/^.*\) /, ""); print FILENAME, $12 + $13 }' "$stat" 2>/dev/null || true
    done
  done
}
# workers_split BEFORE AFTER COUNT: the least busy of the COUNT busiest tasks in between over
# the busiest.
workers_split() {
  awk 'NR == FNR { before[$1] = $2; next } { print $2 - before[$1] }' "$1" "$2" | sort -rn |
    head -"$3" | awk 'NR == 1 { top = $1 } { low = $1 } END { printf "%.2f", top ? low / top : 0 }'
}
hz=$(getconf CLK_TCK)
cpu_numbers() { taskset -c "$1" python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))'; }
proxy_set=$(cpu_numbers "$proxy_cpus")
chain_set=$(cpu_numbers "${chain_a_cpus},${chain_b_cpus}")
load_set=$(cpu_numbers "$load_cpus")
# busy_ticks CPUS: busy time of those CPUs (numbers, space-separated) since boot, in ticks,
# time stolen by the hypervisor included.
busy_ticks() {
  awk -v set=" $1 " '/^cpu[0-9]/ { n = substr($1, 4); if (index(set, " " n " ")) b += $2 + $3 + $4 + $7 + $8 + $9 }
    END { print b }' /proc/stat
}
# steal_ticks CPUS: the part of that the hypervisor took for other machines.
steal_ticks() {
  awk -v set=" $1 " '/^cpu[0-9]/ { n = substr($1, 4); if (index(set, " " n " ")) b += $9 }
    END { print b }' /proc/stat
}
others=()  # per rate run: the share of the proxy CPUs that other work took

# Results: result[SCENARIO/PROXY] holds the runs' figures, space-separated.
declare -A result
record() { result[$1/$2]+="$3 "; log "  $1 $2: $3"; }

# measure_rate SCENARIO KIND BACKEND PROXIES... -- COMMAND...: starts each proxy once, then
# runs COMMAND (with PORT replaced by the proxy's port) for every proxy in turn, $runs times
# over, so that noise from the machine's other work spreads over all of them alike. A
# SCENARIO of several comma-separated names takes as many figures from each output line
# (and has no /cpu row); rate_set names the proxies' CPUs (default the proxy CPUs).
measure_rate() {
  local scenario=$1 kind=$2 backend=$3
  shift 3
  local names=() ports=() procs=() name
  while [ "$1" != -- ]; do names+=("$1"); shift; done
  shift
  for name in "${names[@]}"; do
    if start_proxy "$name" "$kind" "$backend"; then
      ports+=("$proxy_port")
      procs+=("$proxy_pid")
    else
      ports+=("")
      procs+=("")
    fi
  done
  local set=${rate_set:-$proxy_set} labels k figures
  IFS=, read -ra labels <<<"$scenario"
  local r i out before ticks busy stolen start sunk
  local n=${#names[@]} k j
  for r in $(seq "$runs"); do
    # Each round starts with another program, so that none always follows the same one (a
    # program after a pause of the proxy CPUs wakes them from a deeper sleep).
    for k in $(seq 0 $((n - 1))); do
      i=$(((k + r - 1) % n))
      [ -n "${ports[$i]}" ] || continue
      # shellcheck disable=SC2086  # procs holds one PID or, for a chain, two
      before=${procs[$i]:+$(cpu_ticks ${procs[$i]})}
      local hop
      # shellcheck disable=SC2086
      [ -n "${record_split:-}" ] && for hop in ${procs[$i]}; do task_ticks "$hop" >"$work/split.$hop"; done
      busy=$(busy_ticks "$set")
      stolen=$(steal_ticks "$set")
      start=$EPOCHREALTIME
      [ -n "${sink_port:-}" ] && sunk=$(sink_total)
      # A rate with figures after it (small requests) is taken per CPU second of the requests
      # alone: the load generator reads the proxy's CPU time once its connections are open.
      if [ -n "${first_is_rate:-}" ] && [ -n "$before" ]; then
        # shellcheck disable=SC2086
        out=$(QG_LOAD_CPU_PIDS="$(with_children ${procs[$i]} | tr '\n' ' ')" \
          on_load_cpus "${@//PORT/${ports[$i]}}") || out=fail
      else
        out=$(on_load_cpus "${@//PORT/${ports[$i]}}") || out=fail
      fi
      # A proxy that takes bytes and drops them would look fast: what counts is what reached
      # the sink. That is a little less than was sent, as the streams end with a reset and
      # what the buffers held is lost, and nearer the steady rate.
      if [ -n "${sink_port:-}" ] && [ "$out" != fail ] && [ "$1" = "$load" ] && [ "$2" = bulk ]; then
        sleep 0.2
        sunk=$(awk -v a="$(sink_total)" -v b="$sunk" -v s="$seconds" 'BEGIN { printf "%.0f", (a - b) / 1048576 / s }')
        awk -v o="$out" -v g="$sunk" 'BEGIN { exit !(g < 0.9 * o) }' &&
          log "    only $sunk MiB/s of the $out MiB/s that ${names[$i]} took reached the sink"
        out=$sunk
      fi
      read -ra figures <<<"$out"
      for j in "${!labels[@]}"; do record "${labels[$j]}" "${names[$i]}" "${figures[$j]:-fail}"; done
      # The workers' split: each hop's, and the lower of the two counts.
      # stunnel's threads come and go with its connections: it has no workers to split.
      if [ -n "${record_split:-}" ] && [ -n "$before" ] && [ "${names[$i]}" != stunnel ]; then
        local split lowest=
        # shellcheck disable=SC2086
        for hop in ${procs[$i]}; do
          split=$(workers_split "$work/split.$hop" <(task_ticks "$hop") "$record_split")
          [ -z "$lowest" ] || awk -v a="$split" -v b="$lowest" 'BEGIN { exit !(a < b) }' && lowest=$split
        done
        record "${labels[0]}/split" "${names[$i]}" "$lowest"
      fi
      # socat's work is done in its children, which its own CPU time leaves out.
      [ -n "$before" ] && [ "${names[$i]}" != socat ] || continue
      # shellcheck disable=SC2086
      ticks=$(($(cpu_ticks ${procs[$i]}) - before))
      # The proxy's CPU time while the figures were taken, and how long that was: the whole run,
      # or the requests alone where the load generator read it (a figure after the labelled ones).
      local rate_ticks=$ticks rate_time
      rate_time=$(awk -v s="$start" -v e="$EPOCHREALTIME" 'BEGIN { print e - s }')
      if [ -n "${first_is_rate:-}" ] && [ -n "${figures[${#labels[@]}]:-}" ]; then
        rate_ticks=${figures[${#labels[@]}]}
        rate_time=$seconds
      fi
      busy=$(($(busy_ticks "$set") - busy - ticks))
      stolen=$(($(steal_ticks "$set") - stolen))
      others+=("$(awk -v b="$busy" -v s="$start" -v e="$EPOCHREALTIME" -v hz="$hz" -v n="$(wc -w <<<"$set")" \
        'BEGIN { o = 100 * b / ((e - s) * hz * n); printf "%d", o < 0 ? 0 : o }')")
      log "    proxy CPU $(awk -v t="$ticks" -v s="$start" -v e="$EPOCHREALTIME" -v hz="$hz" 'BEGIN { printf "%d", 100 * t / ((e - s) * hz) }')%," \
        "other work ${others[-1]}% of the proxy CPUs (the hypervisor's steal among it: $(awk -v b="$stolen" -v s="$start" -v e="$EPOCHREALTIME" -v hz="$hz" -v n="$(wc -w <<<"$set")" \
          'BEGIN { printf "%d", 100 * b / ((e - s) * hz * n) }')%)"
      # The proxy's CPU use as a share of its CPUs, for the rows that show whether the load
      # saturated it.
      [ -n "${record_busy:-}" ] &&
        record "${labels[0]}/busy" "${names[$i]}" "$(awk -v t="$rate_ticks" -v d="$rate_time" -v hz="$hz" -v n="$(wc -w <<<"$set")" \
          'BEGIN { printf "%d", 100 * t / (d * hz * n) }')"
      # Round trips have no rate to take per CPU second; small requests have one, first.
      [ ${#labels[@]} -gt 1 ] && [ -z "${first_is_rate:-}" ] && continue
      # The same figure per second of the proxy's own CPU time: steadier than the rate when
      # other work on the machine takes the proxies' CPUs from them.
      [ "$out" != fail ] && [ "$rate_ticks" -gt 0 ] &&
        record "${labels[0]}/cpu" "${names[$i]}" "$(awk -v r="${figures[0]}" -v s="$seconds" -v t="$rate_ticks" -v hz="$hz" \
          'BEGIN { printf "%.0f", r * s * hz / t }')"
    done
  done
  local p
  for i in "${!names[@]}"; do for p in ${procs[$i]}; do stop "$p"; done; done
  return 0
}

# measure_idle LABEL KIND PROXIES...: a fresh proxy per run, which takes $warm idle connections,
# then ${idle_counts[*]}; the figure for each count is the growth of the proxy's resident
# memory since the $warm, per connection ("LABEL COUNT").
measure_idle() {
  local label=$1 kind=$2
  shift 2
  local tls=
  [ "$kind" != plain ] && tls=tls
  local r name base count ready rss
  for r in $(seq "$runs"); do
    for name in "$@"; do
      start_proxy "$name" "$kind" "$backend_port" || continue
      coproc IDLE { on_load_cpus "$load" idle "$proxy_port" "$warm" "${idle_counts[@]}" $tls; }
      local idle_pid=$IDLE_PID
      read -r ready _ <&"${IDLE[0]}" || ready=failed
      sleep "$settle"
      base=$(rss_kib "$proxy_pid")
      for count in "${idle_counts[@]}"; do
        if [ "$ready" = ready ]; then
          echo more >&"${IDLE[1]}"
          read -r ready _ <&"${IDLE[0]}" || ready=failed
        fi
        if [ "$ready" != ready ]; then
          record "$label $count" "$name" fail
          continue
        fi
        sleep "$settle"
        rss=$(rss_kib "$proxy_pid")
        record "$label $count" "$name" "$(awk -v b="$base" -v l="$rss" -v n=$((count - warm)) \
          'BEGIN { printf "%.2f", (l - b) / n }')"
      done
      eval "exec ${IDLE[1]}>&-"
      wait "$idle_pid" 2>/dev/null || true
      stop "$proxy_pid"
    done
  done
}

# check_tls KIND PROXIES...: every TLS server must negotiate the same version, suite and group
# with the expected leaf; prints what each got.
check_tls() {
  local kind=$1 name got
  shift
  for name in "$@"; do
    start_proxy "$name" "$kind" "$backend_port" || continue
    got=$(on_load_cpus "$load" probe "$proxy_port" 2>&1) || got="failed: $got"
    printf '# %-9s %-5s %s\n' "$name" "$kind" "$got"
    stop "$proxy_pid"
  done
}

# check_chain PROXIES...: each program's A, in front of an openssl s_server in B's place, must
# offer and get TLS 1.3, TLS_AES_128_GCM_SHA256 and X25519; prints what the server saw.
check_chain() {
  local name port got server
  for name in "$@"; do
    port=$(free_port)
    on_load_cpus openssl s_server -accept "127.0.0.1:$port" -naccept 1 -www \
      -cert "$work/pki/ecdsa.pem" -key "$work/pki/ecdsa.key" >"$work/s_server.out" 2>&1 &
    server=$!
    pids+=("$server")
    if ! wait_listen "$port" "$server" ||
      ! hop_cpus=$chain_a_cpus hop_workers=$(taskset -c "$chain_a_cpus" nproc) start_proxy "$name" chain-a "$port"; then
      printf '# %-9s chain failed to start\n' "$name"
      stop "$server"
      continue
    fi
    got=$(timeout 5 python3 - "$proxy_port" <<'PY' 2>&1
import re, socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=4)
s.sendall(b"GET / HTTP/1.0\r\n\r\n")
page = b""
while chunk := s.recv(65536):
    page += chunk
text = page.decode(errors="replace")
suite = re.search(r"Cipher is (\S+)", text)
groups = re.search(r"Supported groups: (\S+)", text)
common = re.search(r"common between both SSL end points:\s*(.*?)\n(?:---|Signature)", text, re.S)
offered = [c for c in re.split(r"[\s:]+", common.group(1)) if c.startswith("TLS_")] if common else []
print("got", suite.group(1) if suite else "nothing", "| offered TLS 1.3 suites", ",".join(offered) or "-",
      "| groups", groups.group(1) if groups else "-")
PY
    ) || got="failed: $got"
    printf '# %-9s chain A %s\n' "$name" "$got"
    stop "$proxy_pid"
    stop "$server"
  done
}

# busy_pct CPUS: the share of those CPUs that other work takes, over one second.
busy_pct() {
  local b0 b1
  b0=$(busy_ticks "$1")
  sleep 1
  b1=$(busy_ticks "$1")
  local pct=$(((b1 - b0) * 100 / (hz * $(wc -w <<<"$1"))))
  echo $((pct > 100 ? 100 : pct))
}

echo "# $(date -u +%Y-%m-%dT%H:%MZ), $runs runs per figure (median), ${seconds}s per rate run;" \
  "proxies on CPUs $proxy_cpus ($workers workers)$(wants chain && echo ", chain A on $chain_a_cpus, B on $chain_b_cpus with load on $chain_load_cpus")$(wants scaling && echo ", scaling rows at ${scaling_workers[*]} workers on the first CPUs of $scaling_cpus")," \
  "load on CPUs $load_cpus; $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc --all) CPUs"
echo "# $(haproxy -v | head -1 | cut -d' ' -f1-3); $(nginx -v 2>&1 | cut -d' ' -f3); $(stunnel -version 2>&1 | grep -m1 '^stunnel' | cut -d' ' -f1-2);" \
  "$(hitch --version 2>&1 | head -1); socat $(socat -V | grep -m1 'socat version' | cut -d' ' -f3); $(openssl version | cut -d' ' -f1-2)"
echo "# before the run: load average $(cut -d' ' -f1 /proc/loadavg); other work holds" \
  "$(busy_pct "$proxy_set")% of the proxy CPUs,$(wants chain && echo " $(busy_pct "$chain_set")% of the chain CPUs,")" \
  "$(busy_pct "$load_set")% of the load CPUs (figures are only as steady as these are low)"
make_certs
# For the chain hops: TLS 1.3 with the one suite the bench compares, for every program alike.
cat >"$work/openssl-chain.cnf" <<'CNF'
openssl_conf = bench_init
[bench_init]
ssl_conf = bench_ssl
[bench_ssl]
system_default = bench_tls
[bench_tls]
MinProtocol = TLSv1.3
Ciphersuites = TLS_AES_128_GCM_SHA256
Groups = X25519
CNF

if wants plain; then
  section "plain throughput"
  start_backend sink
  measure_rate "plain 1 stream" plain "$backend_port" direct "${qgs[@]}" haproxy haproxy-splice nginx socat -- \
    "$load" bulk PORT 1 "$seconds"
  measure_rate "plain 8 streams" plain "$backend_port" direct "${qgs[@]}" haproxy haproxy-splice nginx socat -- \
    "$load" bulk PORT 8 "$seconds"
  stop "$backend_pid"
fi
if wants scale; then
  # The same plain relay with many streams at once, on epoll loops at both ends (a thread per
  # stream would make the load tool the limit); socat's process per connection is left out.
  section "many streams"
  start_backend many-sink
  for count in "${scale_streams[@]}"; do
    measure_rate "streams $count" plain "$backend_port" direct "${qgs[@]}" haproxy haproxy-splice nginx -- \
      "$load" streams PORT "$count" "$seconds" "$backend_port"
  done
  stop "$backend_pid"
fi
if wants tls; then
  section "TLS throughput"
  start_backend sink
  measure_rate "TLS 1 stream" ecdsa "$backend_port" "${qgs[@]}" haproxy nginx stunnel hitch -- \
    "$load" bulk PORT 1 "$seconds" tls
  measure_rate "TLS 8 streams" ecdsa "$backend_port" "${qgs[@]}" haproxy nginx stunnel hitch -- \
    "$load" bulk PORT 8 "$seconds" tls
  stop "$backend_pid"
fi
if wants requests; then
  section "small requests"
  start_backend answer
  for conns in "${request_conns[@]}"; do
    first_is_rate=1 measure_rate "requests $conns,requests $conns p50,requests $conns p99" plain "$backend_port" \
      direct "${qgs[@]}" haproxy nginx -- "$load" requests PORT "$conns" "$seconds"
  done
  for conns in "${request_conns[@]}"; do
    first_is_rate=1 measure_rate "TLS requests $conns,TLS requests $conns p50,TLS requests $conns p99" ecdsa \
      "$backend_port" "${qgs[@]}" haproxy nginx stunnel hitch -- "$load" requests PORT "$conns" "$seconds" tls
  done
  stop "$backend_pid"
fi
start_backend echo
tls_servers=("${qgs[@]}" haproxy nginx stunnel hitch)
if wants tls || wants handshakes || wants memory || wants requests || wants scaling; then
  check_tls ecdsa "${tls_servers[@]}"
  check_tls rsa "${tls_servers[@]}"
fi
if wants handshakes; then
  section handshakes
  for kind in ecdsa rsa; do
    measure_rate "handshakes $kind" "$kind" "$backend_port" "${tls_servers[@]}" -- \
      "$load" handshakes PORT "$hs_threads" "$seconds"
  done
fi
# The first N of the scaling CPUs, comma-separated.
first_cpus() { cut -d' ' -f1-"$1" <<<"$(cpu_numbers "$scaling_cpus")" | tr ' ' ,; }
if wants scaling; then
  for n in "${scaling_workers[@]}"; do
    if [ "$n" -gt "$(cpu_numbers "$scaling_cpus" | wc -w)" ]; then
      log "scaling: $n workers need $n CPUs, BENCH_SCALING_CPUS=$scaling_cpus has fewer"
      continue
    fi
    cpus=$(first_cpus "$n")
    section "scaling: $n workers on CPUs $cpus"
    for kind in ecdsa rsa; do
      record_busy=1 rate_set=$(cpu_numbers "$cpus") hop_cpus=$cpus hop_workers=$n \
        measure_rate "scaling handshakes $kind $n" "$kind" "$backend_port" "${tls_servers[@]}" -- \
        "$load" handshakes PORT "$hs_threads" "$seconds"
    done
  done
  echo_pid=$backend_pid
  start_backend answer
  for n in "${scaling_workers[@]}"; do
    [ "$n" -le "$(cpu_numbers "$scaling_cpus" | wc -w)" ] || continue
    cpus=$(first_cpus "$n")
    section "scaling: TLS small requests, $n workers on CPUs $cpus"
    first_is_rate=1 record_busy=1 rate_set=$(cpu_numbers "$cpus") hop_cpus=$cpus hop_workers=$n \
      measure_rate "scaling TLS requests $n,scaling TLS requests $n p50,scaling TLS requests $n p99" ecdsa \
      "$backend_port" "${tls_servers[@]}" -- "$load" requests PORT 500 "$seconds" tls
  done
  stop "$backend_pid"
  backend_pid=$echo_pid
fi
if wants memory; then
  section "idle memory"
  measure_idle "plain idle" plain "${qgs[@]}" haproxy nginx
  measure_idle "TLS idle" ecdsa "${tls_servers[@]}"
fi
if wants chain; then
  section "chain (A on CPUs $chain_a_cpus, B on CPUs $chain_b_cpus, load on $chain_load_cpus)"
  stop "$backend_pid"
  other_load_cpus=$load_cpus
  load_cpus=$chain_load_cpus
  start_backend echo
  check_chain "${qgs[@]}" haproxy nginx stunnel
  check_tls chain-b "${tls_servers[@]}"
  section "round trips"
  rate_set=$chain_set measure_rate "chain rtt p50,chain rtt p99" chain "$backend_port" \
    direct "${tls_servers[@]}" -- "$load" rtt PORT "$rtt_count"
  measure_rate "plain rtt p50,plain rtt p99" plain "$backend_port" \
    direct "${qgs[@]}" haproxy haproxy-splice nginx socat -- "$load" rtt PORT "$rtt_count"
  echo_pid=$backend_pid
  section "chain throughput"
  start_backend sink
  rate_set=$chain_set measure_rate "chain 1 stream" chain "$backend_port" "${tls_servers[@]}" -- \
    "$load" bulk PORT 1 "$seconds"
  rate_set=$chain_set measure_rate "chain 8 streams" chain "$backend_port" "${tls_servers[@]}" -- \
    "$load" bulk PORT 8 "$seconds"
  stop "$backend_pid"
  backend_pid=$echo_pid
  load_cpus=$other_load_cpus
fi
# The first two CPUs of a list, comma-separated.
two_cpus() { cut -d' ' -f1-2 <<<"$(cpu_numbers "$1")" | tr ' ' ,; }
if wants long; then
  section "$long_streams long streams through the chain, 2 workers per hop"
  other_load_cpus=$load_cpus other_a=$chain_a_cpus other_b=$chain_b_cpus
  load_cpus=$chain_load_cpus chain_a_cpus=$(two_cpus "$chain_a_cpus") chain_b_cpus=$(two_cpus "$chain_b_cpus")
  echo_pid=$backend_pid
  start_backend sink
  record_split=2 rate_set=$(cpu_numbers "$chain_a_cpus,$chain_b_cpus") \
    measure_rate "chain $long_streams long streams" chain "$backend_port" "${tls_servers[@]}" -- \
    "$load" bulk PORT "$long_streams" "$seconds"
  stop "$backend_pid"
  backend_pid=$echo_pid
  load_cpus=$other_load_cpus chain_a_cpus=$other_a chain_b_cpus=$other_b
fi
stop "$backend_pid"
section done

# The table: medians; the ratio is QuillGate's to the best peer (the highest rate, the least
# memory), against the aim where one is set. It goes to standard output and, tab-separated
# with the direction of each row, to $table for bench/chart.sh.
programs=(quillgate haproxy haproxy-splice nginx stunnel hitch socat direct)
median() { tr ' ' '\n' | awk '/^[0-9.]+$/' | sort -g | awk '{v[NR] = $1} END { if (NR) print v[int((NR + 1) / 2)] }'; }
# line SCENARIO UNIT CELLS(8) RATIO AIM BETTER: one row; with a build before, the two cells of
# "before" (its figure, its ratio to the best peer) follow, and are reset.
before_cells=()
line() {
  local cells=("${@:1:12}") IFS
  [ -n "$qg_before" ] && cells+=("${before_cells[0]:--}" "${before_cells[1]:--}")
  printf '%-22s %-9s %9s %9s %9s %9s %9s %9s %9s %9s %7s %9s' "${cells[@]:0:12}"
  [ -n "$qg_before" ] && printf ' %9s %7s' "${cells[@]:12}"
  echo
  { printf '| %s ' "${cells[@]}"; echo '|'; } >>"${table%.tsv}.md"
  IFS=$'\t'
  echo "${*:1:13}${qg_before:+$IFS${before_cells[0]:--}$IFS${before_cells[1]:--}}" >>"$table"
  before_cells=()
}
row() {  # row SCENARIO UNIT BETTER(high|low) AIM
  local scenario=$1 unit=$2 better=$3 aim=$4 name cells=() qgv='' best='' v
  for name in "${programs[@]}"; do
    v=$(median <<<"${result[$scenario/$name]:-}")
    cells+=("${v:--}")
    [ "$name" = quillgate ] && qgv=$v
    if [ -n "$v" ] && [ "$name" != quillgate ] && [ "$name" != direct ]; then
      if [ -z "$best" ] || awk -v a="$v" -v b="$best" -v h="$better" \
        'BEGIN { exit !(h == "high" ? a > b : a < b) }'; then best=$v; fi
    fi
  done
  local ratio=-
  [ -n "$qgv" ] && [ -n "$best" ] && ratio=$(awk -v q="$qgv" -v b="$best" 'BEGIN { printf "%.2f", b ? q / b : 0 }')
  if [ -n "$qg_before" ]; then
    v=$(median <<<"${result[$scenario/qg-before]:-}")
    before_cells=("${v:--}" -)
    [ -n "$v" ] && [ -n "$best" ] && before_cells[1]=$(awk -v q="$v" -v b="$best" 'BEGIN { printf "%.2f", b ? q / b : 0 }')
  fi
  line "$scenario" "$unit" "${cells[@]}" "$ratio" "$aim" "$better"
}
# ratio_row LABEL OF OVER AIM: each program's median of scenario OF over its median of OVER (a
# scenario, or "direct" for the direct path's figure in OF); the aim is QuillGate's own.
ratio_row() {
  local label=$1 of=$2 over=$3 aim=$4 name cells=() a b
  for name in "${programs[@]}" ${qg_before:+qg-before}; do
    a=$(median <<<"${result[$of/$name]:-}")
    if [ "$over" = direct ]; then b=$(median <<<"${result[$of/direct]:-}"); else b=$(median <<<"${result[$over/$name]:-}"); fi
    if [ -n "$a" ] && [ -n "$b" ]; then
      cells+=("$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f", b ? a / b : 0 }')")
    else
      cells+=(-)
    fi
  done
  if [ -n "$qg_before" ]; then
    before_cells=("${cells[-1]}" -)
    unset 'cells[-1]'
  fi
  line "$label" ratio "${cells[@]}" - "$aim" own
}
# busy_row SCENARIO: each program's median CPU use (% of its CPUs), "*" where under 90%.
busy_row() {
  local name cells=() v
  for name in "${programs[@]}" ${qg_before:+qg-before}; do
    v=$(median <<<"${result[$1/$name]:-}")
    cells+=("${v:+$v$(awk -v v="$v" 'BEGIN { if (v < 90) printf "*" }')}")
    [ -n "$v" ] || cells[-1]=-
  done
  if [ -n "$qg_before" ]; then
    before_cells=("${cells[-1]}" -)
    unset 'cells[-1]'
  fi
  line "$1" "%CPU" "${cells[@]}" - "" own
}
# split_row SCENARIO: each program's lowest split of the runs (an uneven run is what it shows).
split_row() {
  local name cells=() v
  for name in "${programs[@]}" ${qg_before:+qg-before}; do
    v=$(tr ' ' '\n' <<<"${result[$1/$name]:-}" | awk '/^[0-9.]+$/' | sort -g | head -1)
    cells+=("${v:--}")
  done
  if [ -n "$qg_before" ]; then
    before_cells=("${cells[-1]}" -)
    unset 'cells[-1]'
  fi
  line "$1" ratio "${cells[@]}" - "qg>=0.75" own
}
table=${BENCH_TABLE:-$build/results.tsv}
mkdir -p "$(dirname "$table")"
: >"$table"
printf '| %s ' scenario unit QuillGate haproxy "haproxy splice-auto" nginx stunnel hitch socat direct \
  "QuillGate / best peer" aim ${qg_before:+"QuillGate before" "before / best peer"} >"${table%.tsv}.md"
printf '|\n|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|%s\n' "${qg_before:+---:|---:|}" >>"${table%.tsv}.md"
echo
printf '%-22s %-9s %9s %9s %9s %9s %9s %9s %9s %9s %7s %9s' scenario unit quillgate haproxy \
  haproxy-spl nginx stunnel hitch socat direct qg/best aim
[ -n "$qg_before" ] && printf ' %9s %7s' qg-before bef/best
echo
if wants plain; then
  row "plain 1 stream" MiB/s high ">=1.0"
  row "plain 1 stream/cpu" MiB/CPU-s high ""
  ratio_row "plain 1 stream/direct" "plain 1 stream" direct "qg>=0.95"
  row "plain 8 streams" MiB/s high ">=1.0"
  row "plain 8 streams/cpu" MiB/CPU-s high ""
  ratio_row "plain 8 streams/direct" "plain 8 streams" direct "qg>=0.95"
fi
if wants scale; then
  for count in "${scale_streams[@]}"; do
    row "streams $count" MiB/s high ""
    row "streams $count/cpu" MiB/CPU-s high ""
  done
  ratio_row "streams 4000/100" "streams 4000" "streams 100" "qg>=0.8"
fi
if wants memory; then
  for count in "${idle_counts[@]}"; do row "plain idle $count" KiB/conn low "qg<=2"; done
fi
if wants tls; then
  row "TLS 1 stream" MiB/s high ">=1.0"
  row "TLS 1 stream/cpu" MiB/CPU-s high ""
  row "TLS 8 streams" MiB/s high ">=1.0"
  row "TLS 8 streams/cpu" MiB/CPU-s high ""
fi
if wants handshakes; then
  row "handshakes ecdsa" 1/s high ">=1.2"
  row "handshakes ecdsa/cpu" 1/CPU-s high ""
  row "handshakes rsa" 1/s high ">=1.2"
  row "handshakes rsa/cpu" 1/CPU-s high ""
fi
if wants memory; then
  for count in "${idle_counts[@]}"; do row "TLS idle $count" KiB/conn low "<=0.9"; done
fi
if wants scaling; then
  for what in "handshakes ecdsa" "handshakes rsa" "TLS requests"; do
    for n in "${scaling_workers[@]}"; do
      [ -n "${result[scaling $what $n/quillgate]:-}" ] || continue
      row "scaling $what $n" 1/s high ""
      row "scaling $what $n/cpu" 1/CPU-s high ">=1.1"
      busy_row "scaling $what $n/busy"
      [ "$n" = 1 ] || ratio_row "scaling $what $n/1" "scaling $what $n/cpu" "scaling $what 1/cpu" "qg>=0.85"
    done
  done
fi
if wants chain; then
  row "chain 1 stream" MiB/s high ">=1.3"
  row "chain 1 stream/cpu" MiB/CPU-s high ""
  row "chain 8 streams" MiB/s high ">=1.3"
  row "chain 8 streams/cpu" MiB/CPU-s high ""
  row "chain rtt p50" us low "<=0.9"
  row "chain rtt p99" us low "<=0.9"
  row "plain rtt p50" us low "<=0.9"
  row "plain rtt p99" us low "<=0.9"
fi
if wants long; then
  row "chain $long_streams long streams" MiB/s high ">=1.0"
  row "chain $long_streams long streams/cpu" MiB/CPU-s high ""
  split_row "chain $long_streams long streams/split"
fi
if wants requests; then
  for prefix in "" "TLS "; do
    for conns in "${request_conns[@]}"; do
      row "${prefix}requests $conns" 1/s high ">=1.0"
      row "${prefix}requests $conns/cpu" 1/CPU-s high ""
      row "${prefix}requests $conns p50" us low "<=0.9"
      row "${prefix}requests $conns p99" us low ""
    done
  done
fi
if [ ${#others[@]} -gt 0 ]; then
  printf '%s\n' "${others[@]}" | sort -n | awk '{v[NR] = $1} END {
    printf "# other work held a median %d%%, at most %d%%, of the proxy CPUs during the rate runs\n", v[int((NR + 1) / 2)], v[NR] }'
fi
