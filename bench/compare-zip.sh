#!/usr/bin/env bash
# Compares the engine (zip_bench) with Info-ZIP's zip -r at the matching level, with 7-Zip writing
# a ZIP archive (7z a -tzip) at the matching level on the same number of threads, and with raw
# zlib over the same corpus: RUNS runs each (default 5), median time and size, and the ratios
# engine/other.
#
#   bench/compare-zip.sh CORPUS [LEVEL] [THREADS]
#     CORPUS   a folder (for a single file, a folder holding just that file)
#     LEVEL    none|fastest|normal|max (default normal)
#     THREADS  threads of the engine and of 7-Zip (default: the machine's cores)
# The engine's binary is taken from $ZIP_BENCH, else build/bench/zip_bench.
set -euo pipefail
corpus=$(cd "${1:?usage: compare-zip.sh CORPUS [LEVEL] [THREADS]}" && pwd)
level=${2:-normal}
threads=${3:-$(nproc)}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${ZIP_BENCH:-$root/build/bench/zip_bench}
case $level in
  none) zl=0 mx=0 ;; fastest) zl=1 mx=1 ;; normal) zl=6 mx=5 ;; max) zl=9 mx=9 ;;
  *) echo "unknown level $level" >&2; exit 2 ;;
esac
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${RUNS:-5}

median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
now() { date +%s.%N; }

engine_times=(); zip_times=(); sz_times=(); zlib_times=()
for i in $(seq $runs); do
  rm -f "$work/e.zip" "$work/z.zip" "$work/s.zip"
  line=$("$bench" --out "$work/e.zip" --base "$corpus" --level "$level" --threads "$threads" '*.*' | tail -1)
  engine_times+=("${line%% *}"); engine_size=${line##* }
  t0=$(now); (cd "$corpus" && zip -q -r -"$zl" "$work/z.zip" .); t1=$(now)
  zip_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')"); zip_size=$(stat -c %s "$work/z.zip")
  t0=$(now); (cd "$corpus" && 7z a -bd -bso0 -bsp0 -tzip -mx="$mx" -mmt="$threads" "$work/s.zip" . >/dev/null); t1=$(now)
  sz_times+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')"); sz_size=$(stat -c %s "$work/s.zip")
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
st=$(printf '%s\n' "${sz_times[@]}" | median)
lt=$(printf '%s\n' "${zlib_times[@]}" | median)
printf 'level %s, %d threads, %d runs, corpus %s\n' "$level" "$threads" "$runs" "$corpus"
printf '%-14s %10s %14s\n' tool "median s" "size bytes"
printf '%-14s %10.3f %14d\n' engine "$et" "$engine_size" "zip -$zl -r" "$zt" "$zip_size" "7z -mx=$mx -mmt=$threads" "$st" "$sz_size" \
  "raw zlib" "$lt" "$zlib_size"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.4f", a / b}'; }
printf 'time ratio engine/zip  %s   size ratio engine/zip  %s\n' "$(ratio "$et" "$zt")" "$(ratio "$engine_size" "$zip_size")"
printf 'time ratio engine/7z   %s   size ratio engine/7z   %s\n' "$(ratio "$et" "$st")" "$(ratio "$engine_size" "$sz_size")"
printf 'time ratio engine/zlib %s   size ratio engine/zlib %s\n' "$(ratio "$et" "$lt")" "$(ratio "$engine_size" "$zlib_size")"
