# Helpers shared by the benchmark scripts (sourced). They read load_cpus from the caller.
log() { echo "$*" >&2; }

stop() {  # stop one process we started
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

on_load_cpus() { taskset -c "$load_cpus" "$@"; }

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_listen PORT PID [SECONDS]: true once PORT listens, false if PID ends first or after
# SECONDS (default 5).
wait_listen() {
  for _ in $(seq $((${3:-5} * 100))); do
    ss -Hltn "sport = :$1" | grep -q . && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.01
  done
  return 1
}

# with_children PID...: the PIDs and their children.
with_children() {
  local p
  for p in "$@"; do
    echo "$p"
    pgrep -P "$p" || true
  done
}
