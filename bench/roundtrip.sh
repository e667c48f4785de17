#!/usr/bin/env bash
# What one 64-byte round trip on one connection costs each proxy, beside haproxy and nginx in
# the same run: system calls by kind (strace -c -f), all system calls untraced (perf's
# raw_syscalls:sys_enter tracepoint), user-space instructions (callgrind) and CPU time and
# context switches (perf's task-clock and context-switches), through a plain tunnel and a TLS
# listener (TLS in, plain out) to an echo backend. Prints Markdown tables of medians.
#
# Each figure is the difference of two runs of `qg_load rtt`, of BENCH_RT_SHORT and
# BENCH_RT_LONG round trips (default 1000 and 11000; callgrind's, under valgrind, a tenth of
# these), over their difference: the connection's set-up, handshake and end, the warm-up and
# the proxy's start-up cancel out. The rounds (BENCH_RUNS, default 3) take the programs in
# turn, each round starting with another one.
#
# Every proxy runs on one CPU (BENCH_PROXY_CPUS, default 8) with one worker thread or
# process; the client, the echo backend, strace and perf on BENCH_LOAD_CPUS (default 10-14).
# TLS: the same throw-away ECDSA P-256 leaf for all, TLS 1.3 only, TLS_AES_128_GCM_SHA256
# over X25519. BENCH_QG_BUILDS adds other QuillGate builds as more columns, as
# "LABEL=BINARY ..." (for a before and after in the same run). BENCH_ONLY: plain, tls or
# both (default); BENCH_TOOLS: a comma list of strace, perf, callgrind (default all three).
# Every process it starts is stopped by its PID.
#
# Usage: bench/roundtrip.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}
runs=${BENCH_RUNS:-3}
short=${BENCH_RT_SHORT:-1000}
long=${BENCH_RT_LONG:-11000}
proxy_cpus=${BENCH_PROXY_CPUS:-8}
load_cpus=${BENCH_LOAD_CPUS:-10-14}
only=${BENCH_ONLY:-plain,tls}
tools=${BENCH_TOOLS:-strace,perf,callgrind}

"$root/scripts/install-deps.sh" --bench
for tool in strace perf valgrind; do
  command -v "$tool" >/dev/null || { echo "roundtrip.sh: needs $tool (packages strace, linux-perf, valgrind)" >&2; exit 1; }
done
cmake -S "$root" -B "$build/quillgate" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build/quillgate" --target quillgate >/dev/null
cmake -S "$root/bench" -B "$build/load" -G Ninja >/dev/null
cmake --build "$build/load" >/dev/null
load=$build/load/qg_load
declare -A binary=([quillgate]=$build/quillgate/quillgate)
qg_names=()
for named in ${BENCH_QG_BUILDS:-}; do
  binary[qg-${named%%=*}]=${named#*=}
  qg_names+=("qg-${named%%=*}")
done
qg_names+=(quillgate)

work=$(mktemp -d)
# callgrind's files, which nginx's workers write as the user they switch to.
cg=$(mktemp -d)
chmod 1777 "$cg"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work" "$cg"
}
trap cleanup EXIT
wants() { [[ ",$2," == *",$1,"* ]]; }
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
# workers PID: the processes that serve connections (nginx's workers, else the PID itself).
workers() {
  local kids
  kids=$(pgrep -P "$1" || true)
  if [ -n "$kids" ]; then echo "$kids"; else echo "$1"; fi
}

pki=$work/pki
mkdir -p "$pki"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj /CN=bench-ca -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' >"$pki/san.ext"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$pki/leaf.key" 2>/dev/null
openssl req -new -key "$pki/leaf.key" -subj /CN=localhost -out "$pki/leaf.csr" 2>/dev/null
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial \
  -days 2 -extfile "$pki/san.ext" -out "$pki/leaf.pem" 2>/dev/null
cat "$pki/leaf.pem" "$pki/leaf.key" >"$pki/leaf.both.pem"

# config NAME KIND PORT BACKEND: the settings of bench/run.sh, with one worker.
config() {
  local name=$1 kind=$2 port=$3 backend=$4
  case $name in
    haproxy)
      local ssl=''
      [ "$kind" = tls ] && ssl=" ssl crt $pki/leaf.both.pem ssl-min-ver TLSv1.3 ciphersuites TLS_AES_128_GCM_SHA256 curves X25519"
      printf 'global\n  maxconn 9100\n  nbthread 1\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\nlisten tunnel\n  bind 127.0.0.1:%d%s\n  server backend 127.0.0.1:%d\n' \
        "$port" "$ssl" "$backend"
      ;;
    nginx)
      local ssl='' tls=''
      [ "$kind" = tls ] && ssl=' ssl' tls="ssl_certificate $pki/leaf.pem; ssl_certificate_key $pki/leaf.key; ssl_protocols TLSv1.3; ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256; ssl_ecdh_curve X25519;"
      printf 'daemon off;\nmaster_process on;\nworker_processes 1;\nworker_rlimit_nofile 20000;\npid %s/nginx.pid;\nerror_log stderr warn;\nload_module /usr/lib/nginx/modules/ngx_stream_module.so;\nevents { worker_connections 19000; }\nstream { server { listen 127.0.0.1:%d reuseport backlog=1024%s; proxy_pass 127.0.0.1:%d; %s } }\n' \
        "$work" "$port" "$ssl" "$backend" "$tls"
      ;;
    *)
      local tls=''
      [ "$kind" = tls ] && tls=$(printf ', "certs": [{"cert": "%s", "key": "%s"}], "custom": "minVersion: tls1.3; CurvePreferences: x25519"' \
        "$pki/leaf.pem" "$pki/leaf.key")
      printf '{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d%s}, "connect": {"address": "127.0.0.1", "port": %d, "timeout": 5}}]}\n' \
        "$port" "$tls" "$backend"
      ;;
  esac
}

# start NAME KIND [WRAPPER...]: starts NAME on the proxy CPU (under WRAPPER, e.g. valgrind);
# sets proxy_pid and proxy_port.
start() {
  local name=$1 kind=$2
  shift 2
  proxy_port=$(free_port)
  local cfg=$work/$name-$kind.cfg err=$work/$name-$kind.err
  config "$name" "$kind" "$proxy_port" "$backend_port" >"$cfg"
  case $name in
    haproxy) taskset -c "$proxy_cpus" "$@" haproxy -db -f "$cfg" >/dev/null 2>"$err" & ;;
    nginx) taskset -c "$proxy_cpus" "$@" nginx -p "$work" -e stderr -c "$cfg" >/dev/null 2>"$err" & ;;
    *) taskset -c "$proxy_cpus" "$@" "${binary[$name]}" --foreground --mono --config "$cfg" >/dev/null 2>"$err" & ;;
  esac
  proxy_pid=$!
  pids+=("$proxy_pid")
  local bound=5
  [ $# -gt 0 ] && bound=60
  if ! wait_listen "$proxy_port" "$proxy_pid" "$bound"; then
    log "$name ($kind) did not start: $(paste -sd'|' "$err")"
    stop "$proxy_pid"
    return 1
  fi
  # nginx's worker comes up after the master listens.
  [ "$name" != nginx ] || for _ in $(seq 500); do pgrep -P "$proxy_pid" >/dev/null && break; sleep 0.01; done
}

rtt() {  # rtt COUNT: one connection of COUNT round trips (and the warm-up) through the proxy
  local tls=
  [ "$kind" = tls ] && tls=tls
  on_load_cpus timeout 300 "$load" rtt "$proxy_port" "$1" $tls >/dev/null
}

# strace_counts COUNT: "KIND CALLS" lines for the proxy's workers over one rtt run.
strace_counts() {
  local out=$work/strace.out args=() p
  for p in $(workers "$proxy_pid"); do args+=(-p "$p"); done
  # Not through a function: the PID must be strace's own, to stop it.
  taskset -c "$load_cpus" strace -c -f -qq -o "$out" "${args[@]}" &
  local tracer=$!
  pids+=("$tracer")
  # Attached once every thread of the workers shows a tracer.
  for _ in $(seq 300); do
    local all=1 t
    for p in $(workers "$proxy_pid"); do
      for t in /proc/"$p"/task/*; do
        [ "$(awk '/^TracerPid:/ {print $2}' "$t/status" 2>/dev/null || echo 0)" != 0 ] || all=
      done
    done
    [ -n "$all" ] && break
    sleep 0.01
  done
  rtt "$1"
  # TERM, not INT: a background job of a script ignores SIGINT.
  kill -TERM "$tracer"
  wait "$tracer" 2>/dev/null || true
  awk '$1 ~ /^[0-9.]+$/ && $4 ~ /^[0-9]+$/ && $NF != "total" { print $NF, $4 }' "$out"
}

# perf_counts COUNT: "EVENT COUNT" lines (task-clock in ns) for the workers over one rtt run,
# counted for as long as the client runs.
perf_counts() {
  local out=$work/perf.out tls=
  [ "$kind" = tls ] && tls=tls
  on_load_cpus perf stat -x, -e task-clock,context-switches,raw_syscalls:sys_enter \
    -p "$(workers "$proxy_pid" | paste -sd,)" -o "$out" -- timeout 300 "$load" rtt "$proxy_port" "$1" $tls >/dev/null
  # task-clock is in ms with a fraction: ns keep the difference exact enough.
  awk -F, '$3 == "task-clock" { printf "task-clock %.0f\n", $1 * 1e6 } $3 ~ /^(context-switches|raw_syscalls:sys_enter)$/ { print $3, $1 }' "$out"
}

# callgrind_total COUNT: user-space instructions of the proxy's whole life under callgrind,
# started fresh, serving one rtt run of COUNT round trips, then stopped.
callgrind_total() {
  rm -f "$cg"/cg.out.*
  start "$name" "$kind" valgrind --tool=callgrind --trace-children=yes --callgrind-out-file="$cg/cg.out.%p" -q || return 1
  rtt "$1"
  stop "$proxy_pid"
  # One file per process (nginx's master and worker), its threads together.
  awk '/^summary:/ { s += $2 } END { print s + 0 }' "$cg"/cg.out.*
}

declare -A fig  # fig[KIND/NAME/FIELD] holds the rounds' figures, space-separated
add() { fig[$1]+="$2 "; }
per_trip() { awk -v a="$1" -v b="$2" -v n=$((long - short)) 'BEGIN { printf "%.2f", (b - a) / n }'; }

# measure NAME KIND ROUND
measure() {
  name=$1 kind=$2
  local r=$3 a b k
  if wants strace "$tools" || wants perf "$tools"; then
    start "$name" "$kind" || return 0
    if wants strace "$tools"; then
      declare -A sa=() sb=()
      while read -r k v; do sa[$k]=$v; done < <(strace_counts "$short")
      while read -r k v; do sb[$k]=$v; done < <(strace_counts "$long")
      local kinds
      kinds=$(printf '%s\n' "${!sa[@]}" "${!sb[@]}" | sort -u)
      local g ep=0 rc=0 sd=0 ct=0 ot=0 other=''
      for k in $kinds; do
        g=$(per_trip "${sa[$k]:-0}" "${sb[$k]:-0}")
        case $k in
          epoll_wait | epoll_pwait | epoll_pwait2) ep=$(awk -v a="$ep" -v b="$g" 'BEGIN { print a + b }') ;;
          recvmsg | recvfrom | read | readv | recvmmsg) rc=$(awk -v a="$rc" -v b="$g" 'BEGIN { print a + b }') ;;
          sendto | sendmsg | write | writev | sendmmsg) sd=$(awk -v a="$sd" -v b="$g" 'BEGIN { print a + b }') ;;
          epoll_ctl) ct=$g ;;
          *)
            ot=$(awk -v a="$ot" -v b="$g" 'BEGIN { print a + b }')
            awk -v g="$g" 'BEGIN { exit !(g >= 0.05 || g <= -0.05) }' && other+="${other:+, }$k $g"
            ;;
        esac
        awk -v g="$g" 'BEGIN { exit !(g >= 0.05 || g <= -0.05) }' && add "$kind/$name/kind $k" "$g"
      done
      add "$kind/$name/epoll_wait" "$ep"
      add "$kind/$name/recv" "$rc"
      add "$kind/$name/send" "$sd"
      add "$kind/$name/epoll_ctl" "$ct"
      add "$kind/$name/others" "$ot"
      add "$kind/$name/strace total" "$(awk -v a="$ep" -v b="$rc" -v c="$sd" -v d="$ct" -v e="$ot" 'BEGIN { print a + b + c + d + e }')"
      log "  $kind $name round $r strace: epoll_wait $ep, recv $rc, send $sd, epoll_ctl $ct, others $ot${other:+ ($other)}"
      unset sa sb
    fi
    if wants perf "$tools"; then
      declare -A pa=() pb=()
      while read -r k v; do pa[$k]=$v; done < <(perf_counts "$short")
      while read -r k v; do pb[$k]=$v; done < <(perf_counts "$long")
      local sys cpu cs
      sys=$(per_trip "${pa[raw_syscalls:sys_enter]:-0}" "${pb[raw_syscalls:sys_enter]:-0}")
      cpu=$(awk -v a="${pa[task-clock]:-0}" -v b="${pb[task-clock]:-0}" -v n=$((long - short)) 'BEGIN { printf "%.2f", (b - a) / n / 1000 }')
      cs=$(per_trip "${pa[context-switches]:-0}" "${pb[context-switches]:-0}")
      add "$kind/$name/syscalls" "$sys"
      add "$kind/$name/cpu us" "$cpu"
      add "$kind/$name/switches" "$cs"
      log "  $kind $name round $r perf: $sys system calls, $cpu us of CPU, $cs context switches"
      unset pa pb
    fi
    stop "$proxy_pid"
  fi
  if wants callgrind "$tools"; then
    local keep_short=$short keep_long=$long
    short=$((keep_short / 10)) long=$((keep_long / 10))
    a=$(callgrind_total "$short") && b=$(callgrind_total "$long") &&
      add "$kind/$name/instructions" "$(per_trip "$a" "$b")" &&
      log "  $kind $name round $r callgrind: $(per_trip "$a" "$b") user instructions"
    short=$keep_short long=$keep_long
  fi
  return 0
}

taskset -c "$load_cpus" "$load" echo >"$work/echo.port" &
pids+=($!)
for _ in $(seq 500); do [ -s "$work/echo.port" ] && break; sleep 0.01; done
backend_port=$(head -1 "$work/echo.port")

programs=("${qg_names[@]}" haproxy nginx)
echo "# $(date -u +%Y-%m-%dT%H:%MZ), $runs rounds (median), $short and $long round trips per pair" \
  "(callgrind $((short / 10)) and $((long / 10))); proxies on CPU $proxy_cpus, load on $load_cpus;" \
  "load average $(cut -d' ' -f1 /proc/loadavg)"
echo "# $(haproxy -v | head -1 | cut -d' ' -f1-3); $(nginx -v 2>&1 | cut -d' ' -f3); $(openssl version | cut -d' ' -f1-2);" \
  "$(strace -V | head -1); valgrind $(valgrind --version | cut -d- -f2)"
for kind in plain tls; do
  wants "$kind" "$only" || continue
  n=${#programs[@]}
  for r in $(seq "$runs"); do
    for k in $(seq 0 $((n - 1))); do
      measure "${programs[$(((k + r - 1) % n))]}" "$kind" "$r"
    done
  done
done

median() { tr ' ' '\n' | awk '/^-?[0-9.]+$/' | sort -g | awk '{v[NR] = $1} END { if (NR) print v[int((NR + 1) / 2)] }'; }
fields=(epoll_wait recv send epoll_ctl others "strace total" syscalls instructions "cpu us" switches)
declare -A label=([epoll_wait]='`epoll_wait`' [recv]='receive (`recvmsg`, `recvfrom`, `read`)'
  [send]='send (`sendto`, `sendmsg`, `write`, `writev`)' [epoll_ctl]='`epoll_ctl`' [others]='others'
  ["strace total"]='system calls in all (strace)' [syscalls]='system calls in all, untraced (perf)'
  [instructions]='user-space instructions (callgrind)' ["cpu us"]='CPU time, us (perf task-clock)'
  [switches]='context switches (perf)')
for kind in plain tls; do
  wants "$kind" "$only" || continue
  echo
  echo "Per round trip, $kind ($([ "$kind" = tls ] && echo 'TLS listener, plain to the backend' || echo 'plain tunnel')):"
  echo
  printf '| per round trip |'; printf ' %s |' "${programs[@]}"; echo
  printf '|---|'; printf -- '---:|%.0s' "${programs[@]}"; echo
  for f in "${fields[@]}"; do
    [ -n "${fig[$kind/${programs[0]}/$f]:-}${fig[$kind/haproxy/$f]:-}" ] || continue
    printf '| %s |' "${label[$f]}"
    for name in "${programs[@]}"; do
      v=$(median <<<"${fig[$kind/$name/$f]:-}")
      case $f in instructions) fmt=%.0f ;; "cpu us") fmt=%.1f ;; *) fmt=%.2f ;; esac
      printf ' %s |' "$([ -n "$v" ] && printf "$fmt" "$v" || echo -)"
    done
    echo
  done
  # The kinds behind "others", by program (medians, those at 0.05 or more a round trip).
  for name in "${programs[@]}"; do
    list=''
    for key in "${!fig[@]}"; do
      [[ $key == "$kind/$name/kind "* ]] || continue
      k=${key#"$kind/$name/kind "}
      case $k in epoll_wait | epoll_pwait | epoll_pwait2 | recvmsg | recvfrom | read | readv | recvmmsg | sendto | sendmsg | write | writev | sendmmsg | epoll_ctl) continue ;; esac
      list+="$k $(median <<<"${fig[$key]}"), "
    done
    if [ -n "$list" ]; then echo "- $name's others: ${list%, }"; fi
  done
done
