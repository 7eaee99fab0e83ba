#!/usr/bin/env bash
# Compares the deletion of a company-year whose document folder holds FILES small files (default
# 200,000) through the real deletion form (delete_bench: database drop, registry row, folder,
# catalogue reload, with the window painting) with `rm -rf` on a tree of the same shape, on the
# same file system, in the same run.
#
#   bench/compare-delete.sh [FILES] [RUNS]
#
# Each run makes a fresh local Orbisca installation (make_orbisca_fixture), puts the tree into
# the document folder of CEG001/2022 and a copy beside it, times `rm -rf` on the copy and then the
# deletion. The best of RUNS (default 3) counts for each. With FLUSH=1 both trees are written to
# disk (sync) before each is removed: the times are then mostly the disk's; without it the trees
# are fresh in the cache and the times are the programs' own. The programs are taken from
# ${BUILD_DIR:-build}; the scratch folder lies in ${BENCH_TMP:-${TMPDIR:-/tmp}}.
set -euo pipefail

files=${1:-200000}
runs=${2:-3}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
bench=$build/bench/delete_bench
fixture=$build/tests/fixtures/make_orbisca_fixture
for p in "$bench" "$fixture"; do
  [ -x "$p" ] || { echo "$p not found (build it first)" >&2; exit 1; }
done

tmp=$(mktemp -d "${BENCH_TMP:-${TMPDIR:-/tmp}}/compare-delete.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
export LOCALAPPDATA=$tmp/local
mkdir -p "$LOCALAPPDATA"
# Qt's note about a missing runtime folder is not the benchmark's business.
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  export XDG_RUNTIME_DIR=$tmp/runtime
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
fi

now() { date +%s.%N; }
best_rm="" best_del="" report=""
for ((i = 1; i <= runs; i++)); do
  inst=$tmp/orbisca$i
  "$fixture" "$inst" > /dev/null
  docs=$inst/Konyvvizsgalat/CEG001/2022
  "$bench" --make "$docs/Sok irat" "$files" 2>/dev/null
  "$bench" --make "$tmp/rm-tree" "$files" 2>/dev/null
  [ "${FLUSH:-0}" = 1 ] && sync
  t0=$(now)
  rm -rf "$tmp/rm-tree"
  t1=$(now)
  t_rm=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  [ "${FLUSH:-0}" = 1 ] && sync
  if ! out=$("$bench" --install "$inst" --user Admin --password Orbisca1 --rows CEG001/2022 2>/dev/null); then
    echo "$out"
    echo "delete_bench failed" >&2
    exit 1
  fi
  t_del=$(echo "$out" | tail -n1 | awk '{ print $2 }')
  printf 'run %d: rm -rf %s s, deletion %s s\n' "$i" "$t_rm" "$t_del"
  if [ -z "$best_rm" ] || awk -v t="$t_rm" -v b="$best_rm" 'BEGIN { exit !(t < b) }'; then best_rm=$t_rm; fi
  if [ -z "$best_del" ] || awk -v t="$t_del" -v b="$best_del" 'BEGIN { exit !(t < b) }'; then
    best_del=$t_del
    report=$out
  fi
  rm -rf "$inst"
done

printf '%s files of 100 bytes (1,000 to a folder), best of %s runs\n' "$files" "$runs"
printf '%-46s %7.3f s\n' "rm -rf" "$best_rm"
printf '%-46s %7.3f s\n' "deletion of the company-year (delete_bench)" "$best_del"
echo "$report" | head -n -1 | sed 's/^/  /'
printf 'deletion time / rm -rf time: %.2f\n' "$(awk -v a="$best_del" -v b="$best_rm" 'BEGIN { print a / b }')"
