#!/usr/bin/env bash
# Compares the .ob1 container writer (ob1_bench, on every core) with `bzip2 -9` and `lbzip2 -9`
# (every core) on the same file in the same run.
#
#   bench/compare-ob1.sh FILE [RUNS]
#
# The file is read once beforehand so that every tool finds it in the page cache. The three
# commands take turns, RUNS rounds (default 5), so that a change in the machine's load falls on
# all of them; the median of each one's wall-clock times counts, and with it its median CPU time
# and its largest peak memory (GNU time). The container must pass ob1check.py: header, one bzip2
# stream that Python's bz2.BZ2Decompressor reads to its end with nothing left over, and exactly
# the file's bytes. The goals: at most 0.3 of bzip2 -9's time and no slower than lbzip2 -9.
# bench/make-backup-like.py SIZE FILE writes an input that looks like a database backup.
# ob1_bench is taken from $OB1_BENCH, else from ${BUILD_DIR:-build}/bench/ob1_bench.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 FILE [RUNS]" >&2
  exit 2
fi
file=$1
runs=${2:-5}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${OB1_BENCH:-${BUILD_DIR:-$root/build}/bench/ob1_bench}
[ -x "$bench" ] || { echo "ob1_bench not found at $bench (build it first)" >&2; exit 1; }
for tool in bzip2 lbzip2 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/deps.sh installs it)" >&2; exit 1; }
done
size=$(stat -c %s "$file")
work=$(mktemp -d "${TMPDIR:-/tmp}/compare-ob1.XXXXXX")
trap 'rm -rf "$work"' EXIT

cat "$file" >/dev/null

declare -A wall cpu mem
# measure NAME STDOUT COMMAND...: one timed run, its standard output kept in STDOUT.
measure() {
  local name=$1 stdout=$2; shift 2
  /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$@" >"$stdout" 2>"$work/err" </dev/null || {
    echo "$name failed:" >&2; cat "$work/err" >&2; exit 1; }
  read -r e u s m <"$work/time"
  wall[$name]+="$e "
  cpu[$name]+="$(awk -v u="$u" -v s="$s" 'BEGIN { print u + s }') "
  mem[$name]+="$m "
}
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
largest() { tr ' ' '\n' | grep -v '^$' | sort -g | tail -n 1; }

printf '%s: %s bytes, %s rounds on %s processors\n' "$file" "$size" "$runs" "$(nproc)"
for ((i = 0; i < runs; i++)); do
  rm -f "$work/out.ob1"
  measure ob1_bench "$work/ob1.txt" "$bench" "$file" "$work/out.ob1"
  measure "bzip2 -9" "$work/out.bz2" bzip2 -9 -c "$file"
  measure "lbzip2 -9" "$work/out.lbz2" lbzip2 -9 -c "$file"
done

check=$(python3 "$root/tests/ob1/ob1check.py" "$work/out.ob1" "$file" 2>&1) || {
  echo "the container failed its check: $check" >&2; exit 1; }

declare -A med
printf '\n%-10s %10s %10s %12s %14s\n' tool "median s" "median CPU" "peak memory" "output bytes"
for name in ob1_bench "bzip2 -9" "lbzip2 -9"; do
  med[$name]=$(median <<<"${wall[$name]}")
  case $name in
    ob1_bench) out=$work/out.ob1 ;;
    "bzip2 -9") out=$work/out.bz2 ;;
    *) out=$work/out.lbz2 ;;
  esac
  printf '%-10s %10.2f %10.2f %9d kB %14s\n' "$name" "${med[$name]}" "$(median <<<"${cpu[$name]}")" \
    "$(largest <<<"${mem[$name]}")" "$(stat -c %s "$out")"
done
printf '(times of every round: ob1_bench %s| bzip2 %s| lbzip2 %s)\n' "${wall[ob1_bench]}" "${wall["bzip2 -9"]}" "${wall["lbzip2 -9"]}"
printf 'container check (one bzip2 stream, nothing left over, same bytes): %s\n' "$check"
printf 'ob1_bench, last round: %s\n' "$(cat "$work/ob1.txt")"

ratio() { awk -v a="${med[$1]}" -v b="${med[$2]}" 'BEGIN { printf "%.3f", (b > 0) ? a / b : 0 }'; }
r1=$(ratio ob1_bench "bzip2 -9")
r2=$(ratio ob1_bench "lbzip2 -9")
verdict() { awk -v r="$1" -v g="$2" 'BEGIN { print (r <= g) ? "met" : "NOT met" }'; }
printf '\nob1_bench / bzip2 -9:  %s (goal at most 0.3: %s)\n' "$r1" "$(verdict "$r1" 0.3)"
printf 'ob1_bench / lbzip2 -9: %s (goal at most 1: %s)\n' "$r2" "$(verdict "$r2" 1)"
