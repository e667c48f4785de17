# Sourced by the fixture scripts with the output directory: makes it, then works in a scratch
# directory below it, removed on exit, so a broken run leaves no half set behind.
out=$1
mkdir -p "$out"
work=$(mktemp -d "$out/.make.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
