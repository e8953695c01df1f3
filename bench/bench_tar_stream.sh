#!/usr/bin/env bash
# Times `quillarch test -q` on a large .tar.zst and .tar.gz beside `zstd -t`,
# `gzip -t` and `pigz -t` on the same files in the same run, and reports the
# peak resident memory of quillarch on them (and, with BENCH_BIG=1, on a
# multi-GiB .tar.zst). By default test also decodes every compressed file
# inside the tarball (the peers do not), so it is timed with --no-nested too:
# that is the same work as the peers', the tar reader's and delivery's cost.
#
# Usage: bench/bench_tar_stream.sh            (after building into build/)
#   BENCH_DIR   where the corpus is kept between runs (default /tmp/quillarch-bench)
#   BENCH_SRC   directories under / to pack (default: usr/include usr/share/fpcsrc usr/share/doc)
#   BENCH_RUNS  hyperfine runs per command (default 5)
#   BENCH_BIG   1: also build a multi-GiB tarball of usr/lib and usr/share for the memory figure
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${BENCH_DIR:-/tmp/quillarch-bench}
src=${BENCH_SRC:-usr/include usr/share/fpcsrc usr/share/doc}
runs=${BENCH_RUNS:-5}
mkdir -p "$dir"

for tool in hyperfine zstd gzip pigz python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

# The command under test: the real command line once it tests archives,
# else a small driver over the engine library that does what `test -q` does.
cmake --build build -j6 >/dev/null
qbin=$root/build/quillarch
probe=$dir/probe.tar.gz
printf 'x' > "$dir/probe.txt"
tar -cf - -C "$dir" probe.txt | gzip > "$probe"
if out=$("$qbin" test -q --no-nested "$probe" 2>/dev/null) && [ -z "$out" ] &&
   ! "$qbin" test -q "$dir/none" >/dev/null 2>&1; then
  qa=("$qbin" test -q)
  echo "measuring: build/quillarch test -q"
else
  cmake --build build --target bench_test_driver >/dev/null
  qa=("$root/build/bench/bench_test_driver")
  echo "measuring: bench/bench_test_driver.c (quillarch_test; the command line does not test archives yet)"
fi

tarball=$dir/corpus.tar
if [ ! -s "$tarball.zst" ] || [ ! -s "$tarball.gz" ]; then
  echo "packing /{${src// /,}} ..."
  # shellcheck disable=SC2086
  tar -cf "$tarball" -C / --ignore-failed-read $src 2>/dev/null || [ -s "$tarball" ]
  zstd -q -f "$tarball" -o "$tarball.zst"
  gzip -c "$tarball" > "$tarball.gz"
  rm -f "$tarball"
fi
size_of() { stat -c %s "$1"; }
mib() { python3 -c "print(f'{$1/1048576:.0f} MiB')"; }
nested=$(zstd -dc "$tarball.zst" | tar -t | grep -cE '\.(gz|tgz|bz2|xz|lzma|zst|lz4|zip|jar|tar)$' || true)
raw=$(zstd -lv "$tarball.zst" 2>/dev/null | awk '/Decompressed Size/ {gsub(/[(),]/,""); for(i=1;i<=NF;i++) if ($i=="B") print $(i-1)}' | head -1)
echo "corpus: $(mib "${raw:-0}") of tar; .tar.zst $(mib "$(size_of "$tarball.zst")"), .tar.gz $(mib "$(size_of "$tarball.gz")"); $nested members with archive names"

# Every command must succeed on its file before it is timed.
"${qa[@]}" "$tarball.zst"
"${qa[@]}" "$tarball.gz"

json=$dir/times.json
hyperfine -N -w 1 -r "$runs" --export-json "$json" \
  -n "quillarch zst" "${qa[*]} $tarball.zst" \
  -n "quillarch zst --no-nested" "${qa[*]} --no-nested $tarball.zst" \
  -n "zstd -t" "zstd -t -q $tarball.zst" \
  -n "quillarch gz" "${qa[*]} $tarball.gz" \
  -n "quillarch gz --no-nested" "${qa[*]} --no-nested $tarball.gz" \
  -n "gzip -t" "gzip -t $tarball.gz" \
  -n "pigz -t" "pigz -t $tarball.gz" >/dev/null

python3 - "$json" <<'PY'
import json, sys
res = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f'{"command":<28}{"median s":>10}')
for k, v in res.items():
    print(f'{k:<28}{v:>10.3f}')
for q, peer in (("zst", "zstd -t"), ("gz", "gzip -t"), ("gz", "pigz -t")):
    print(f'ratio quillarch/{peer} (tar.{q}): {res["quillarch " + q] / res[peer]:.3f} nested, '
          f'{res["quillarch " + q + " --no-nested"] / res[peer]:.3f} --no-nested')
PY

peak() {  # peak RSS in MiB of one run
  /usr/bin/time -v "$@" 2>&1 >/dev/null | awk '/Maximum resident/ {printf "%.1f MiB", $NF/1024}'
}
echo "peak RSS quillarch test, tar.zst: $(peak "${qa[@]}" "$tarball.zst")   (zstd -t: $(peak zstd -t -q "$tarball.zst"))"
echo "peak RSS quillarch test, tar.gz:  $(peak "${qa[@]}" "$tarball.gz")   (gzip -t: $(peak gzip -t "$tarball.gz"))"

if [ "${BENCH_BIG:-0}" = 1 ]; then
  big=$dir/big.tar.zst
  if [ ! -s "$big" ]; then
    echo "packing /usr/lib and /usr/share into $big ..."
    tar -cf - -C / --ignore-failed-read usr/lib usr/share 2>/dev/null | zstd -q -T4 -o "$big" || [ -s "$big" ]
  fi
  echo "big: .tar.zst $(mib "$(size_of "$big")")"
  echo "peak RSS quillarch test, big tar.zst: $(peak "${qa[@]}" "$big")   (zstd -t: $(peak zstd -t -q "$big"))"
fi
