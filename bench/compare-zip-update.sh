#!/usr/bin/env bash
# Compares the engine's update of an existing archive (zip_bench --update) with Info-ZIP's zip
# and 7-Zip updating the same archive: adding a file, and replacing the archive's first entry.
# RUNS runs each (default 3) on a fresh copy of the archive; median times and the ratios
# engine/other.
#
#   bench/compare-zip-update.sh ARCHIVE TREE ADDED
#     ARCHIVE  the archive to update (copied for each run, never changed)
#     TREE     the folder the archive was made from (zip -r . inside it): the first entry's file
#     ADDED    a file to add
# The engine's binary is taken from $ZIP_BENCH, else build/bench/zip_bench.
set -euo pipefail
archive=$(realpath "${1:?usage: compare-zip-update.sh ARCHIVE TREE ADDED}")
tree=$(realpath "${2:?}")
added=$(realpath "${3:?}")
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${ZIP_BENCH:-$root/build/bench/zip_bench}
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-zip-update-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-3}
# The first file entry's name as its bytes are stored (a name without the UTF-8 flag is not
# decoded as code page 437, or it would not name the file in the tree).
first=$(python3 -c '
import sys, zipfile
i = next(i for i in zipfile.ZipFile(sys.argv[1]).infolist() if not i.is_dir())
sys.stdout.buffer.write(i.filename.encode() if i.flag_bits & 0x800 else i.filename.encode("cp437"))' "$archive")

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# Seconds taken by the command, on a fresh copy of the archive at $work/a.zip.
timed() {
  cp "$archive" "$work/a.zip"; sync
  local t0 t1
  t0=$(date +%s.%N); "$@" >/dev/null; t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f\n", b - a}'
}
addname=$(basename "$added"); adddir=$(dirname "$added")
declare -A t
for op in add replace; do for tool in engine zip 7z; do t[$op.$tool]=""; done; done
for i in $(seq "$runs"); do
  t[add.engine]+="$(timed "$bench" --out "$work/a.zip" --base "$adddir" --no-oem --update "$addname") "
  t[add.zip]+="$(timed sh -c "cd '$adddir' && zip -q '$work/a.zip' '$addname'") "
  t[add.7z]+="$(timed sh -c "cd '$adddir' && 7z a -tzip -bd -bso0 -bsp0 '$work/a.zip' '$addname'") "
  t[replace.engine]+="$(timed "$bench" --out "$work/a.zip" --base "$tree" --no-oem --update "${first//\//\\}") "
  t[replace.zip]+="$(timed sh -c "cd '$tree' && zip -q '$work/a.zip' '$first'") "
  t[replace.7z]+="$(timed sh -c "cd '$tree' && 7z u -tzip -bd -bso0 -bsp0 '$work/a.zip' '$first'") "
done
printf '%d runs, archive %s (%d bytes), first entry %s\n' "$runs" "$archive" "$(stat -c %s "$archive")" "$first"
printf '%-8s %10s %10s %10s %12s %12s\n' op "engine s" "zip s" "7z s" engine/zip engine/7z
for op in add replace; do
  e=$(tr ' ' '\n' <<<"${t[$op.engine]}" | grep . | median)
  z=$(tr ' ' '\n' <<<"${t[$op.zip]}" | grep . | median)
  s=$(tr ' ' '\n' <<<"${t[$op.7z]}" | grep . | median)
  printf '%-8s %10.3f %10.3f %10.3f %12.3f %12.3f\n' "$op" "$e" "$z" "$s" "$(awk -v a="$e" -v b="$z" 'BEGIN {print a / b}')" \
    "$(awk -v a="$e" -v b="$s" 'BEGIN {print a / b}')"
done
