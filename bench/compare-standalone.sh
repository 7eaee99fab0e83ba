#!/usr/bin/env bash
# Compares a stand-alone archive run (backup_bench --kind standalone, through the real progress
# form) with the standard tools doing the same work in the same run: `cp` of both databases,
# `sha1sum` of every file the archive stores and `zip -6 -r` of that tree; then the verification
# of the unpacked archive (verify_bench) with `sha1sum` over the same files.
#
#   bench/compare-standalone.sh [SIZE_MIB] [RUNS]
#
# A fresh fixture installation is made in a temporary folder and the database of CEG001/2023 is
# grown to about SIZE_MIB (default 1024) with rows of part random, part repetitive data (isql-fb,
# embedded engine). Every file is read once beforehand so that all sides find it in the page
# cache; the two sides take turns, RUNS rounds (default 1), and the best time of each counts.
# The goals: the run at most 1.1 times the tools' sum; verification no slower than sha1sum.
# The programs are taken from ${BUILD_DIR:-build}.
set -euo pipefail

size_mib=${1:-1024}
runs=${2:-1}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD_DIR:-$root/build}
for p in "$build/tests/fixtures/make_orbisca_fixture" "$build/bench/backup_bench" "$build/bench/verify_bench"; do
  [ -x "$p" ] || { echo "$p not found (build it first)" >&2; exit 1; }
done
for tool in isql-fb zip sha1sum python3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/compare-standalone.XXXXXX")
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA=$work/local QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$LOCALAPPDATA" "$XDG_RUNTIME_DIR" "$work/cel" "$work/munka"
chmod 700 "$XDG_RUNTIME_DIR"
inst=$work/orbisca
"$build/tests/fixtures/make_orbisca_fixture" "$inst" >/dev/null
db=$inst/adatok/CEG001_2023.GDB

# About 8,000 bytes a row: 1,600 random, the rest text that repeats.
rows=$((size_mib * 1024 * 1024 / 8400))
cat > "$work/grow.sql" <<SQL
CREATE TABLE TOLTELEK (ID INTEGER NOT NULL PRIMARY KEY, ADAT VARCHAR(8000) CHARACTER SET OCTETS);
COMMIT;
SET TERM ^;
EXECUTE BLOCK AS
DECLARE I INTEGER = 0;
DECLARE J INTEGER;
DECLARE R VARCHAR(1600) CHARACTER SET OCTETS;
BEGIN
  WHILE (I < $rows) DO BEGIN
    R = '';
    J = 0;
    WHILE (J < 100) DO BEGIN R = R || GEN_UUID(); J = J + 1; END
    INSERT INTO TOLTELEK VALUES (:I, :R || RPAD('', 6400, 'tetel ' || :I || '; '));
    I = I + 1;
  END
END^
SET TERM ;^
COMMIT;
SQL
echo "growing $db to about $size_mib MiB ($rows rows)..."
isql-fb -user SYSDBA -password masterkey "$db" -i "$work/grow.sql"

# The tree the archive holds, made by the tools: cp of both databases, the documents and the
# program files the masks take.
stage=$work/stage
tools_run() {
  rm -rf "$stage" "$work/tools.zip"
  mkdir -p "$stage/adatok" "$stage/konyvvizsgalat/CEG001"
  local t0 t1 t2 t3
  t0=$(date +%s.%N)
  cp "$inst/adatok/RIVEDEVA.GDB" "$db" "$stage/adatok/"
  t1=$(date +%s.%N)
  cp -r "$inst/Konyvvizsgalat/CEG001/2023" "$stage/konyvvizsgalat/CEG001/"
  (cd "$inst" && cp -r --parents intl udf firebird.conf fbclient.dll MIDAS.DLL ./*.html ./*.manifest ./*.msg OB_*.ini \
     orbisca.exe gbak.exe "$stage/")
  (cd "$stage" && find . -type f -print0 | xargs -0 sha1sum > "$work/sums")
  t2=$(date +%s.%N)
  (cd "$stage" && zip -6 -r -q "$work/tools.zip" .)
  t3=$(date +%s.%N)
  echo "$t0 $t1 $t2 $t3"
}
ours_run() {
  rm -f "$work/cel/"*
  "$build/bench/backup_bench" --install "$inst" --user Admin --password Orbisca1 --kind standalone \
    --target "$work/cel" --work "$work/munka" --level normal --rows CEG001/2023 2>/dev/null > "$work/ours.txt"
  tail -n1 "$work/ours.txt" | grep -q '^result 1 ' || { cat "$work/ours.txt" >&2; exit 1; }
}

find "$inst" -type f -print0 | xargs -0 cat > /dev/null
best_tools="" best_cp="" best_sha="" best_zip="" best_ours=""
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (a == "" || b < a) ? b : a }'; }
for ((r = 0; r < runs; r++)); do
  read -r t0 t1 t2 t3 < <(tools_run)
  best_cp=$(min "$best_cp" "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')")
  best_sha=$(min "$best_sha" "$(awk -v a="$t1" -v b="$t2" 'BEGIN { print b - a }')")
  best_zip=$(min "$best_zip" "$(awk -v a="$t2" -v b="$t3" 'BEGIN { print b - a }')")
  best_tools=$(min "$best_tools" "$(awk -v a="$t0" -v b="$t3" 'BEGIN { print b - a }')")
  s0=$(date +%s.%N)
  ours_run
  s1=$(date +%s.%N)
  best_ours=$(min "$best_ours" "$(awk -v a="$s0" -v b="$s1" 'BEGIN { print b - a }')")
done

printf 'database: %s bytes; archive: %s bytes (tools: %s bytes); best of %s runs\n' "$(stat -c %s "$db")" \
  "$(stat -c %s "$work/cel/CEG001_2023.zip")" "$(stat -c %s "$work/tools.zip")" "$runs"
printf '%-40s %8.3f s\n' "cp of both databases" "$best_cp" "sha1sum of every file (with staging)" "$best_sha" \
  "zip -6 -r of the tree" "$best_zip" "tools, whole sequence" "$best_tools" "backup_bench --kind standalone" "$best_ours"
sed 's/^/  /' "$work/ours.txt"
printf 'stand-alone run / tools: %.2f (goal at most 1.10)\n\n' "$(awk -v a="$best_ours" -v b="$best_tools" 'BEGIN { print a / b }')"

# Verification of the unpacked archive.
python3 - "$work/cel/CEG001_2023.zip" "$work/unpacked" <<'PY'
import sys, zipfile
zipfile.ZipFile(sys.argv[1], metadata_encoding="cp852").extractall(sys.argv[2])
PY
VERIFY_BENCH=$build/bench/verify_bench "$root/bench/compare-verify.sh" "$work/unpacked" "$((runs < 3 ? 3 : runs))"
