#!/usr/bin/env bash
# Compares the engine (zip_bench) with Info-ZIP's zip -r at the matching level and with raw zlib
# over the same corpus: five runs each, median time and size, and the ratios engine/other.
#
#   bench/compare-zip.sh CORPUS [LEVEL]      LEVEL: none|fastest|normal|max (default normal)
# The engine's binary is taken from $ZIP_BENCH, else build/bench/zip_bench.
set -euo pipefail
corpus=$(cd "${1:?usage: compare-zip.sh CORPUS [LEVEL]}" && pwd)
level=${2:-normal}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${ZIP_BENCH:-$root/build/bench/zip_bench}
case $level in
  none) zl=0 ;; fastest) zl=1 ;; normal) zl=6 ;; max) zl=9 ;;
  *) echo "unknown level $level" >&2; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=5

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

engine_times=(); zip_times=(); zlib_times=()
for i in $(seq $runs); do
  rm -f "$work/e.zip" "$work/z.zip"
  line=$("$bench" --out "$work/e.zip" --base "$corpus" --level "$level" '*.*' | tail -1)
  engine_times+=("${line%% *}"); engine_size=${line##* }
  t0=$(now); (cd "$corpus" && zip -q -r -"$zl" "$work/z.zip" .); t1=$(now)
  zip_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')"); zip_size=$(stat -c %s "$work/z.zip")
  out=$(python3 - "$corpus" "$zl" <<'PY'
import os, sys, time, zlib
root, level = sys.argv[1], int(sys.argv[2])
t0 = time.perf_counter(); total = 0
for d, _, files in os.walk(root):
    for f in files:
        if not os.path.isfile(os.path.join(d, f)):
            continue
        c = zlib.compressobj(level, zlib.DEFLATED, -15)
        with open(os.path.join(d, f), "rb") as h:
            while True:
                b = h.read(1 << 20)
                if not b: break
                total += len(c.compress(b))
        total += len(c.flush())
print(f"{time.perf_counter() - t0:.3f} {total}")
PY
)
  zlib_times+=("${out%% *}"); zlib_size=${out##* }
done
et=$(printf '%s\n' "${engine_times[@]}" | median)
zt=$(printf '%s\n' "${zip_times[@]}" | median)
lt=$(printf '%s\n' "${zlib_times[@]}" | median)
printf 'level %s, %d runs, corpus %s\n' "$level" "$runs" "$corpus"
printf '%-12s %10s %14s\n' tool "median s" "size bytes"
printf '%-12s %10.3f %14d\n' engine "$et" "$engine_size" "zip -$zl -r" "$zt" "$zip_size" "raw zlib" "$lt" "$zlib_size"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", a / b}'; }
printf 'time ratio engine/zip  %s   size ratio engine/zip  %s\n' "$(ratio "$et" "$zt")" "$(ratio "$engine_size" "$zip_size")"
printf 'time ratio engine/zlib %s   size ratio engine/zlib %s\n' "$(ratio "$et" "$lt")" "$(ratio "$engine_size" "$zlib_size")"
