#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while on its
# seed corpus (made by the test fixture writers, plus archives written by the
# real tools) with its dictionary.
# Usage: scripts/fuzz.sh [seconds per target] [target...]   (default 60, all)
# A campaign: scripts/fuzz.sh 600   (ten minutes a target; corpora are kept
# in build-fuzz/corpus-<target> between runs, findings in build-fuzz/).
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DQUILLARCH_FUZZ=ON -DQUILLARCH_TESTS=OFF -DQUILLARCH_WERROR=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j "$jobs"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in build-fuzz/*_fuzz; do targets+=("$(basename "$f" _fuzz)"); done
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
seeds=$work/seeds
build-fuzz/make_seeds "$seeds"

# Archives written by the real tools, for the whole-walk and extraction targets.
mkdir -p "$work/src/d" "$seeds/walk" "$seeds/extract"
printf 'hello fuzz\nline two\n' > "$work/src/d/a.txt"
printf 'second file\n' > "$work/src/b.txt"
( cd "$work/src" && tar -cf ../x.tar d b.txt && zip -q -r ../x.zip d b.txt )
gzip -c "$work/x.tar" > "$work/x.tar.gz"
# A seed's first byte picks the file name the fuzzer walks it under.
seed() { { printf "\\$(printf '%03o' "$1")"; cat "$2"; } > "$seeds/$4/$3"; }
seed 0 "$work/x.zip" zip walk
seed 1 "$work/x.tar" tar walk
seed 2 "$work/x.tar.gz" targz walk
seed 3 <(gzip -c "$work/src/b.txt") gz walk
seed 4 <(bzip2 -c "$work/x.tar") bz2 walk
seed 5 <(xz -c "$work/x.tar") xz walk
seed 6 <(xz --format=lzma -c "$work/src/b.txt") lzma walk
seed 7 <(zstd -q -c "$work/x.tar") zst walk
seed 8 <(lz4 -q -c "$work/x.tar") lz4 walk
seed 2 samples/sample.tar.gz sample walk
seed 128 "$work/x.zip" zip-threads walk
# Sparse members written by GNU tar: an old GNU 'S' header with an extension
# block, and the pax 1.0 form whose map opens the data.
( cd "$work/src" && for i in 0 1 2 3 4 5; do printf 'run %d' "$i" | dd of=s.img bs=512 seek=$((i * 4)) conv=notrunc 2>/dev/null; done
  truncate -s 16K s.img
  tar --format=oldgnu -S --hole-detection=raw -cf ../sparse-gnu.tar s.img
  tar --format=posix -S --sparse-version=1.0 --hole-detection=raw -cf ../sparse-pax.tar s.img )
for form in gnu pax; do
  seed 1 "$work/sparse-$form.tar" "sparse-$form" walk
  seed 0 "$work/sparse-$form.tar" "sparse-$form" tar
  seed 7 "$work/sparse-$form.tar" "sparse-$form-short-reads" tar
done
# Names that try to leave the destination, for the extraction target.
( cd "$work/src" && tar -P --transform 's,^,../,' -cf ../evil.tar b.txt && ln -s /tmp link && tar -cf ../link.tar link d )
seed 1 "$work/evil.tar" evil-tar extract
seed 1 "$work/link.tar" link-tar extract
seed 0 "$work/x.zip" zip-tool extract
# Slice containers for the container target: each native codec, a stored name
# that makes delivery probe the entry, and a ZOVUZO01 header.
mkdir -p "$seeds/torgpu"
for c in 0 1 2 3 4 8 11 14 16; do
  build-fuzz/torgpu_make -c $c -s 40 -n b.txt "$work/src/b.txt" "$work/c$c.welgpu"
  seed 128 "$work/c$c.welgpu" "welgpu-$c" torgpu
done
build-fuzz/torgpu_make -c 4 -s 1000 -n x.tar "$work/x.tar" "$work/tar.welgpu"
seed 0 "$work/tar.welgpu" welgpu-tar torgpu
printf 'ZOVUZO01\034\000\000\000{"orig_size":5,"format":"x"}' > "$work/z.bin"
seed 0 "$work/z.bin" zovuzo torgpu

# bzip2 files of several blocks for the parallel decoder: text and random
# data at block size 1; the first byte picks the read sizes.
mkdir -p "$seeds/bzip2_parallel"
awk 'BEGIN { for (i = 0; i < 10000; i++) print "a line of text for the blocks", i % 7 }' | bzip2 -1 > "$work/lines.bz2"
head -c 250000 /dev/urandom | bzip2 -1 > "$work/random.bz2"
seed 0 "$work/lines.bz2" lines bzip2_parallel
seed 1 "$work/lines.bz2" lines-mixed bzip2_parallel
seed 2 <(cat "$work/lines.bz2" "$work/lines.bz2") two-streams bzip2_parallel
seed 3 "$work/random.bz2" random bzip2_parallel

# Archives for the libarchive route, from whichever of their tools are here.
mkdir -p "$seeds/libarchive"
la=$seeds/libarchive
( cd "$work/src" && find d b.txt | cpio -o -H newc --quiet > "$la/newc.cpio" ) 2>/dev/null || true
( cd "$work/src" && find d b.txt | cpio -o -H odc --quiet > "$la/odc.cpio" ) 2>/dev/null || true
( cd "$work/src" && ar rc "$la/x.a" b.txt d/a.txt ) 2>/dev/null || true
command -v 7z >/dev/null && ( cd "$work/src" && 7z a -bd -y "$la/x.7z" d b.txt >/dev/null ) || true
command -v genisoimage >/dev/null && genisoimage -quiet -o "$la/x.iso" "$work/src" 2>/dev/null || true
command -v lzip >/dev/null && lzip -c "$work/x.tar" > "$la/x.tar.lz" || true
command -v gcab >/dev/null && ( cd "$work/src" && gcab -c "$la/x.cab" b.txt ) 2>/dev/null || true

# xz and lzma headers may declare dictionaries up to 4 GiB, which the decoder
# reserves (it is touched only as output is produced): allow the reservation,
# keep the resident-memory limit.
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
for t in "${targets[@]}"; do
  bin=build-fuzz/${t}_fuzz
  corpus=build-fuzz/corpus-$t
  mkdir -p "$corpus"
  args=(-max_total_time="$secs" -timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=8192 -artifact_prefix=build-fuzz/)
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="fuzz/dict/$t.dict")
  dirs=("$corpus")
  [ -d "$seeds/$t" ] && dirs+=("$seeds/$t")
  echo "== $t for ${secs}s"
  if ! "$bin" "${args[@]}" "${dirs[@]}" >"$work/$t.log" 2>&1; then
    tail -n 60 "$work/$t.log"
    echo "$t found a failure; the input is in build-fuzz/" >&2
    exit 1
  fi
  grep -E '^Done|^#[0-9]+ +DONE' "$work/$t.log" | tail -n 1 || true
done
