#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on a seed
# corpus made from small archives of every native format.
# Usage: scripts/fuzz.sh [seconds per target]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUILLARCH_FUZZ=ON -DQUILLARCH_TESTS=OFF -DQUILLARCH_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs" --target walk_fuzz sniff_fuzz extract_fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seeds=$work/seeds
mkdir -p "$seeds" "$work/src/d"
printf 'hello fuzz\nline two\n' > "$work/src/d/a.txt"
printf 'second file\n' > "$work/src/b.txt"
( cd "$work/src" && tar -cf ../x.tar d b.txt && zip -q -r ../x.zip d b.txt )
gzip -c "$work/x.tar" > "$work/x.tar.gz"
# A seed's first byte picks the file name the fuzzer walks it under.
seed() { { printf "\\$(printf '%03o' "$1")"; cat "$2"; } > "$seeds/$3"; }
seed 0 "$work/x.zip" zip
seed 1 "$work/x.tar" tar
seed 2 "$work/x.tar.gz" targz
seed 3 <(gzip -c "$work/src/b.txt") gz
seed 4 <(bzip2 -c "$work/x.tar") bz2
seed 5 <(xz -c "$work/x.tar") xz
seed 6 <(xz --format=lzma -c "$work/src/b.txt") lzma
seed 7 <(zstd -q -c "$work/x.tar") zst
seed 8 <(lz4 -q -c "$work/x.tar") lz4
seed 2 samples/sample.tar.gz sample
seed 128 "$work/x.zip" zip-threads
# Names that try to leave the destination, for the extraction fuzzer.
( cd "$work/src" && tar -P --transform 's,^,../,' -cf ../evil.tar b.txt && ln -s /tmp link && tar -cf ../link.tar link d )
seed 1 "$work/evil.tar" evil-tar
seed 1 "$work/link.tar" link-tar

# xz and lzma headers may declare dictionaries up to 4 GiB, which the decoder
# reserves (it is touched only as output is produced): allow the reservation,
# keep the resident-memory limit.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
for t in walk_fuzz extract_fuzz sniff_fuzz; do
  echo "== $t for ${secs}s"
  mkdir -p "$work/corpus-$t"
  if ! build-fuzz/$t -max_total_time="$secs" -timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=8192 \
      -artifact_prefix=build-fuzz/ "$work/corpus-$t" "$seeds" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log"
    echo "$t found a failure; the input is in build-fuzz/" >&2
    exit 1
  fi
  grep -E '^Done|^#[0-9]+ +DONE' "$work/$t.log" | tail -n 1
done
