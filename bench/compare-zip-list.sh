#!/usr/bin/env bash
# Peak memory of listing an archive: the engine (zip_bench --list), Python's zipfile (open and
# list every entry) and unzip -l. Each runs RUNS times (default 3) under /usr/bin/time -v; the
# median of its "Maximum resident set size", and the engine's ratio to each.
#
#   bench/compare-zip-list.sh ARCHIVE
#     ARCHIVE  the archive to list (bench/make-zip-corpus.py many ARCHIVE makes one of a million
#              entries)
# The engine's binary is taken from $ZIP_BENCH, else build/bench/zip_bench.
set -euo pipefail
archive=$(realpath "${1:?usage: compare-zip-list.sh ARCHIVE}")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${ZIP_BENCH:-$root/build/bench/zip_bench}
runs=${RUNS:-3}
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-zip-list-XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Peak resident set of the command in KiB, and its elapsed seconds.
peak() {
  /usr/bin/time -v -o "$work/time" "$@" >/dev/null
  awk -F': ' '/Maximum resident set size/ {k=$2} /Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]} END {print k, s}' "$work/time"
}
declare -A kib sec
for tool in engine python unzip; do kib[$tool]=""; sec[$tool]=""; done
for i in $(seq "$runs"); do
  read -r k s < <(peak "$bench" --list "$archive"); kib[engine]+="$k "; sec[engine]+="$s "
  read -r k s < <(peak python3 -c '
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.file_size, i.filename)' "$archive"); kib[python]+="$k "; sec[python]+="$s "
  read -r k s < <(peak unzip -l "$archive"); kib[unzip]+="$k "; sec[unzip]+="$s "
done
entries=$("$bench" --list "$archive" | tail -2 | head -1)
printf '%d runs, archive %s (%d bytes, %s)\n' "$runs" "$archive" "$(stat -c %s "$archive")" "$entries"
printf '%-8s %14s %10s %14s\n' tool "peak RSS MiB" "seconds" "engine/tool"
e=$(tr ' ' '\n' <<<"${kib[engine]}" | grep . | median)
for tool in engine python unzip; do
  k=$(tr ' ' '\n' <<<"${kib[$tool]}" | grep . | median)
  s=$(tr ' ' '\n' <<<"${sec[$tool]}" | grep . | median)
  printf '%-8s %14.1f %10.2f %14.3f\n' "$tool" "$(awk -v k="$k" 'BEGIN {print k / 1024}')" "$s" "$(awk -v a="$e" -v b="$k" 'BEGIN {print a / b}')"
done
