#!/usr/bin/env bash
# Compares folder verification (verify_bench, through the real form) with `sha1sum` over the same
# files in the same run. The folder gets an OBTools.dat of its files first (verify_bench --seal)
# unless it has one.
#
#   bench/compare-verify.sh FOLDER [RUNS]
#
# Every file is read once beforehand so that both find them in the page cache; each command runs
# RUNS times (default 3) and its best time counts. verify_bench is taken from $VERIFY_BENCH, else
# from ${BUILD_DIR:-build}/bench/verify_bench.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 FOLDER [RUNS]" >&2
  exit 2
fi
folder=$(cd "$1" && pwd)
runs=${2:-3}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=${VERIFY_BENCH:-${BUILD_DIR:-$root/build}/bench/verify_bench}
[ -x "$bench" ] || { echo "verify_bench not found at $bench (build it first)" >&2; exit 1; }

if ! find "$folder" -maxdepth 1 -type f -iname obtools.dat | grep -q .; then "$bench" --seal "$folder"; fi
# The files verification digests: every regular file, the manifest left out.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
(cd "$folder" && find . -type f ! -ipath './obtools.dat' -print0) > "$list"
(cd "$folder" && xargs -0 cat < "$list" > /dev/null)
size=$(cd "$folder" && xargs -0 stat -c %s < "$list" | awk '{ s += $1 } END { print s }')
count=$(tr -cd '\0' < "$list" | wc -c)

# Qt's note about a missing runtime folder is not the benchmark's business.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'rm -f "$list"; rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi

now() { date +%s.%N; }
best() {
  local best="" t0 t1 t
  for ((i = 0; i < runs; i++)); do
    t0=$(now)
    "$@" > /dev/null
    t1=$(now)
    t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}
sha1sum_all() { (cd "$folder" && xargs -0 sha1sum < "$list"); }

printf '%s: %s files, %s bytes, best of %s runs\n' "$folder" "$count" "$size" "$runs"
t_sha=$(best sha1sum_all)
t_ver=$(best "$bench" "$folder")
printf '%-28s %7.3f s  %8.1f MB/s\n' "sha1sum" "$t_sha" "$(awk -v s="$size" -v t="$t_sha" 'BEGIN { print s / 1e6 / t }')"
printf '%-28s %7.3f s  %8.1f MB/s\n' "verify_bench (whole run)" "$t_ver" "$(awk -v s="$size" -v t="$t_ver" 'BEGIN { print s / 1e6 / t }')"
printf 'verification time / sha1sum time: %.2f\n' "$(awk -v a="$t_ver" -v b="$t_sha" 'BEGIN { print a / b }')"
"$bench" "$folder" | sed 's/^/  /'
