#!/usr/bin/env bash
# Runs the sample restore on a fresh copy of the example device image and
# shows the summary, the processing log, the device journal, the registry and
# finally the run report.
set -euo pipefail
tesdev="$1"
image="$2"
here="$(cd "$(dirname "$0")" && pwd)"

rm -rf "$image"
"$tesdev" init "$image"
cp -R "$here/image/fs/." "$image/fs/"
cp "$here/image/device.json" "$image/device.json"
"$tesdev" reg import "$image" "$here/image/registry.reg"
# The welcome shortcut of a first boot; the device removes it after a while.
: > "$image/fs/Windows/Startup/Welcome.lnk"

echo "== tesdev run $image --report"
status=0
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
"$tesdev" run "$image" --report > "$report" || status=$?
# The summary comes first; the report of the run ends the demo.
sed '/^$/,$d' "$report"
echo
echo "== processing log"
log="$image/fs/Storage Card/Pkg/TesProc.dat"
[ -f "$log" ] || log="$image/fs/Storage Card/Pkg/Restore/err/CvPrdRst.dat.err"
tr -d '\r' < "$log"
echo
echo "== journal"
cat "$image/journal.jsonl" 2>/dev/null || true
echo
echo "== registry"
"$tesdev" reg export "$image" 'HKEY_LOCAL_MACHINE\Software\Corvanta'
echo "(tesdev run exit code: $status)"
echo
echo "== run report"
sed '1,/^$/d' "$report"
