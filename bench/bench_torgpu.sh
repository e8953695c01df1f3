#!/usr/bin/env bash
# Times the native slice pipeline: `quillarch test -q` of a WELGPU01 container
# of 4 MiB zstd slices with the default threads against -j 1, and -j 1 against
# `zstd -t` of the same data as one .zst file (same level), in one hyperfine
# run; peak resident memory of each quillarch run; and the reading thread's
# copy rate (one thread copies every decoded byte to the caller).
#
# Usage: bench/bench_torgpu.sh            (after building into build/)
#   BENCH_DIR    where the corpus is kept between runs (default /tmp/quillarch-bench-torgpu)
#   BENCH_MIB    decoded size in MiB (default 512: 128 slices)
#   BENCH_RUNS   hyperfine runs per command (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BENCH_DIR:-/tmp/quillarch-bench-torgpu}
mibs=${BENCH_MIB:-512}
runs=${BENCH_RUNS:-5}
mkdir -p "$dir"
for tool in hyperfine zstd python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
cmake --build build -j6 --target quillarch torgpu_make >/dev/null
q=$PWD/build/quillarch

data=$dir/data.bin
if [ ! -s "$dir/data.welgpu" ] || [ ! -s "$dir/data.zst" ]; then
  echo "building ${mibs} MiB of source text and documentation ..."
  : > "$data"
  while [ "$(stat -c %s "$data")" -lt $((mibs * 1048576)) ]; do
    tar -cf - -C / --ignore-failed-read usr/include usr/share/doc 2>/dev/null >> "$data" || true
  done
  truncate -s $((mibs * 1048576)) "$data"
  build/torgpu_make -c 2 -s 4194304 -n data.bin "$data" "$dir/data.welgpu"
  zstd -q -3 -f "$data" -o "$dir/data.zst"
  rm -f "$data"
fi
cores=$(nproc)
echo "corpus: ${mibs} MiB in $((mibs / 4)) zstd slices of 4 MiB; $cores cores"
# Every command must succeed before it is timed; --no-nested keeps the work
# the same as zstd -t (the data is a tar, which quillarch would also walk).
"$q" test -q --no-nested "$dir/data.welgpu"
zstd -t -q "$dir/data.zst"

json=$dir/times.json
hyperfine -N -w 1 -r "$runs" --export-json "$json" \
  -n "quillarch default threads" "$q test -q --no-nested $dir/data.welgpu" \
  -n "quillarch -j 1" "$q test -q --no-nested -j 1 $dir/data.welgpu" \
  -n "zstd -t" "zstd -t -q $dir/data.zst" >/dev/null

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
rss_many=$(rss "$q" test -q --no-nested "$dir/data.welgpu")
rss_one=$(rss "$q" test -q --no-nested -j 1 "$dir/data.welgpu")

python3 - "$json" "$cores" "$mibs" "$rss_many" "$rss_one" <<'PY'
import json, sys
res = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
cores, mibs, rss_many, rss_one = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
for k, v in res.items():
    print(f'{k:<28}{v:>8.3f} s {mibs / v:>8.0f} MiB/s')
many, one, z = res["quillarch default threads"], res["quillarch -j 1"], res["zstd -t"]
want = 0.6 * min(cores, 16)
print(f'scaling: {one / many:.1f}x faster than -j 1 (goal {want:.1f}x = 0.6 x min({cores}, 16))')
print(f'-j 1 against zstd -t: {one / z:.2f}x the time (goal at most 1.2x)')
t = min(cores, 64)
window = min(2 * t, 64) * 4
print(f'peak RSS: {rss_many / 1024:.0f} MiB with {t} workers (window {window} MiB of slices), {rss_one / 1024:.0f} MiB with -j 1')
PY

# The reading thread's copy rate: 4 MiB decoded slices copied out in the
# 256 KiB pieces an operation asks for, on one thread.
if [ -x build/crc32c_bench ]; then
  build/crc32c_bench --benchmark_filter='SliceCopy|Crc32c' 2>/dev/null | grep -E 'BM_'
fi
