#!/usr/bin/env bash
# Checks a Debian package of quillgate: unpacks it into a scratch root (dpkg -x), runs the
# installed binary from there on the installed examples, looks for every file the install
# rules promise, renders the manual page, verifies the systemd unit (systemd-analyze) and runs
# lintian. The last three are skipped, with a note, where the tool is not installed.
# Usage: packaging/check-package.sh PACKAGE.deb
set -euo pipefail
[ $# -eq 1 ] && [ -f "$1" ] || { echo "usage: $0 PACKAGE.deb" >&2; exit 2; }
deb=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fs=$scratch/root
fail() { echo "package check: $*" >&2; exit 1; }
skip() { echo "package check: $1 is not installed; skipped"; }

dpkg -x "$deb" "$fs"
qg=$fs/usr/bin/quillgate
docs=$fs/usr/share/doc/quillgate

version=$(dpkg-deb -f "$deb" Version)
notice=$("$qg" --version --mono) || fail "the installed quillgate --version failed"
grep -qF "QuillGate (version $version," <<<"$notice" || fail "version notice without $version: $notice"

for file in usr/bin/quillgate usr/share/man/man8/quillgate.8.gz \
    lib/systemd/system/quillgate.service usr/lib/sysusers.d/quillgate.conf \
    usr/share/doc/quillgate/copyright usr/share/doc/quillgate/changelog.gz \
    usr/share/doc/quillgate/examples/make-demo-certs.sh; do
  [ -f "$fs/$file" ] || fail "/$file is missing"
done
examples=$(cd "$docs/examples" && ls ./*.json split/quillgate.json)
[ "$(wc -l <<<"$examples")" -ge 5 ] || fail "fewer than five example configurations"
for example in $examples; do
  "$qg" --showcfg --mono --config "$docs/examples/$example" >/dev/null ||
    fail "the installed binary cannot read the example $example"
done

if command -v man >/dev/null; then
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
    "$fs/usr/share/man/man8/quillgate.8.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
else
  skip man
fi

if command -v systemd-analyze >/dev/null; then
  # The unit as installed, but starting the binary of the scratch root; its Documentation=
  # line must find the installed manual page.
  sed "s|/usr/bin/quillgate|$qg|" "$fs/lib/systemd/system/quillgate.service" \
    >"$scratch/quillgate.service"
  MANPATH=$fs/usr/share/man systemd-analyze verify "$scratch/quillgate.service" ||
    fail "systemd-analyze verify rejects quillgate.service"
else
  skip systemd-analyze
fi

if command -v lintian >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian reports errors"
else
  skip lintian
fi
echo "package check: $deb passed"
