#!/usr/bin/env bash
# Makes the test certificates and keys (openssl CLI) into the directory given.
set -euo pipefail
out=$1
mkdir -p "$out"
