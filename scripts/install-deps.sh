#!/usr/bin/env bash
# Installs the Debian packages that a step needs, when missing. Without a flag: building and
# running quillgate. Flags add the needs of other steps and combine:
#   --demo     the demonstration that "scripts/run" starts without arguments
#   --test     building and running the tests
#   --package  building and checking the Debian package
#   --bench    the benchmark (bench/run.sh, bench/roundtrip.sh) and its peers
#   --fuzz     building the fuzz targets (fuzz/run.sh): clang and libFuzzer
#   --reliability  the load and fault tests of RELIABILITY.md (scripts/net-chain-test,
#              scripts/soak): namespaces, nftables, the vde link emulation, socat
# As root the missing packages are installed with apt-get; otherwise the command is printed
# and the script exits 1. Debian 12 and 13 are both served.
set -euo pipefail

# libFuzzer and the sanitizers' runtimes come in a package named after clang's major version:
# that of the clang installed, else the one the release's "clang" stands for.
clang_runtime() {
  local v
  v=$(clang --version 2>/dev/null | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
  if [ -z "$v" ]; then
    case $(. /etc/os-release && echo "${VERSION_ID:-}") in
      12) v=14 ;;
      13) v=19 ;;
      *) v=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1) ;;
    esac
  fi
  echo "libclang-rt-${v:?install-deps.sh: cannot tell which clang to use; install clang first}-dev"
}

packages=(build-essential cmake ninja-build libssl-dev nlohmann-json3-dev)
for flag in "$@"; do
  case $flag in
    --demo) packages+=(openssl python3 curl) ;;
    --test) packages+=(libgtest-dev openssl curl python3 util-linux procps passwd iproute2) ;;
    --package) packages+=(dpkg-dev lintian man-db systemd) ;;
    --bench) packages+=(openssl python3 iproute2 util-linux procps socat haproxy stunnel4 nginx libnginx-mod-stream hitch gnuplot-nox libbenchmark-dev strace linux-perf valgrind) ;;
    --fuzz) packages+=(clang "$(clang_runtime)") ;;
    --reliability) packages+=(openssl python3 iproute2 util-linux procps coreutils socat nftables vde-switch vde-wirefilter) ;;
    *) echo "install-deps.sh: unknown flag $flag (known: --demo --test --package --bench --fuzz --reliability)" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
