#!/usr/bin/env bash
# Compares the SHA-1 throughput of the cipher library (sha1_bench, on both of its engines) with
# `openssl dgst -sha1` and `sha1sum` on the same file in the same run.
#
#   bench/compare-sha1.sh FILE [RUNS]
#
# The file is read once beforehand so that every tool finds it in the page cache; each command
# runs RUNS times (default 3) and its best time counts. The digests must agree.
# sha1_bench is taken from $SHA1_BENCH, else from ${BUILD_DIR:-build}/bench/sha1_bench.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 FILE [RUNS]" >&2
  exit 2
fi
file=$1
runs=${2:-3}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${SHA1_BENCH:-${BUILD_DIR:-$root/build}/bench/sha1_bench}
[ -x "$bench" ] || { echo "sha1_bench not found at $bench (build it first)" >&2; exit 1; }
size=$(stat -c %s "$file")

cat "$file" >/dev/null

now() { date +%s.%N; }

# best_time NAME COMMAND...: runs the command RUNS times, keeps its best time and first word of
# output (the digest), and prints one line of the table.
declare -A rate
reference=""
best_time() {
  local name=$1; shift
  local best="" digest="" t0 t1 out
  for ((i = 0; i < runs; i++)); do
    t0=$(now)
    out=$("$@" | head -n 1)
    t1=$(now)
    local t; t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
    digest=${out%% *}
  done
  digest=${digest^^}
  if [ -z "$reference" ]; then reference=$digest; fi
  local mbs; mbs=$(awk -v s="$size" -v t="$best" 'BEGIN { printf "%.3f", s / 1000000 / t }')
  rate[$name]=$mbs
  local mark=""
  [ "$digest" = "$reference" ] || mark="  DIGEST DIFFERS"
  printf '%-34s %9.1f MB/s  %7.3f s  %s%s\n' "$name" "$mbs" "$best" "$digest" "$mark"
}

printf '%s: %s bytes, best of %s runs\n' "$file" "$size" "$runs"
best_time "sha1sum" sha1sum "$file"
best_time "openssl dgst -sha1" openssl dgst -sha1 -r "$file"
best_time "openssl dgst -sha1 (no SHA instr.)" env OPENSSL_ia32cap=":~0x20000000" openssl dgst -sha1 -r "$file"
best_time "sha1_bench (automatic)" "$bench" "$file"
best_time "sha1_bench --portable" "$bench" "$file" --portable

ratio() { awk -v a="${rate[$1]}" -v b="${rate[$2]}" 'BEGIN { printf "%.4f", a / b }'; }
printf '\nsha1_bench (automatic) / openssl dgst -sha1: %.2f\n' "$(ratio 'sha1_bench (automatic)' 'openssl dgst -sha1')"
printf 'sha1_bench --portable   / sha1sum:            %.2f\n' "$(ratio 'sha1_bench --portable' 'sha1sum')"
"$bench" "$file" | sed -n '2p' | sed 's/^/automatic engine: /'
