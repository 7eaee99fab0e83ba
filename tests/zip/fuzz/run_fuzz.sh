#!/usr/bin/env bash
# Builds the archive-reading fuzz target with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer), replays the regression cases, writes a seed corpus of small
# archives and fuzzes for a bounded time.
#   run_fuzz.sh SOURCE_DIR WORK_DIR [SECONDS]
set -euo pipefail
src=$1
work=$2
seconds=${3:-60}
mkdir -p "$work"
bin=$work/fuzz_read

# The engine is compiled into the target as it is, from its own sources.
sources=("$src"/zip/*.cpp "$src"/platform/CodePage.cpp "$src"/platform/RoadSteps.cpp "$src"/tests/zip/fuzz/fuzz_read.cpp)
newest=$(ls -t "${sources[@]}" "$src"/zip/*.h "$src"/platform/CodePage.h | head -1)
if [ ! -x "$bin" ] || [ "$newest" -nt "$bin" ]; then
  clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$src"/zip -I"$src"/platform "${sources[@]}" -lz -ldeflate -lcrypto -pthread -o "$bin.new"
  mv "$bin.new" "$bin"
fi

# Seeds: small archives of Python's zipfile and Info-ZIP zip, each with byte 0 choosing the mode;
# also their variants with the end record cut, so that the rebuild is reached at once.
seeds=$work/seeds
rm -rf "$seeds" "$work/fixtures"
mkdir -p "$seeds" "$work/fixtures" "$work/tree/d"
python3 "$src"/tests/zip/makefixtures.py "$work/fixtures"
printf 'tree text\n' > "$work/tree/d/a.txt"
: > "$work/tree/d/empty"
(cd "$work/tree" && zip -q -r "$work/fixtures/iz.zip" d && zip -q -r -fz "$work/fixtures/izfz.zip" d)
for f in "$work"/fixtures/*.zip; do
  b=$(basename "$f" .zip)
  for mode in 0 1 3; do
    { printf "\\x0$mode"; cat "$f"; } > "$seeds/$b-$mode"
  done
  { printf '\x03'; head -c -22 "$f"; } > "$seeds/$b-cut"
done
# Local headers packed 30 bytes apart, each claiming a 65,535-byte name that holds the next ones.
python3 -c 'import struct,sys
h=b"PK\x03\x04"+struct.pack("<HHHHHIIIHH",20,0,0,0,0,0,0,0,0xFFFF,0)
sys.stdout.buffer.write(b"\x03"+h*4300)' > "$seeds/packed-names"

# Every regression case must pass before the run (exit status 0 for all of them).
regressions=("$src"/tests/zip/fuzz/regressions/*)
if [ -e "${regressions[0]}" ]; then
  "$bin" -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=5 "${regressions[@]}"
fi

corpus=$work/corpus
mkdir -p "$corpus"
cd "$work"
"$bin" "$corpus" "$seeds" -dict="$src"/tests/zip/fuzz/zip.dict -max_total_time="$seconds" -max_len=140000 \
  -rss_limit_mb=2048 -malloc_limit_mb=256 -timeout=5 -print_final_stats=1 -artifact_prefix="$work/"
