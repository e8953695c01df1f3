#!/usr/bin/env bash
# Times quillarch's bzip2 decoding (on all cores, and with -j 1) beside
# `lbzip2 -dc` and `bzip2 -dc` on the same files in the same hyperfine run:
# `cat` and `test` of one large text file, `test` of a source tree as
# .tar.bz2 (--no-nested: the peers do not descend). Prints medians, the
# peer/quillarch ratios and quillarch's peak resident memory.
#
# Usage: bench/bench_bzip2.sh            (after building into build/)
#   BENCH_DIR   where the corpus is kept between runs (default /tmp/quillarch-bench)
#   BENCH_MB    size of the large text file in MiB (default 200)
#   BENCH_SRC   directories under / for the tree and the text (default: usr/include usr/share/doc)
#   BENCH_RUNS  hyperfine runs per command (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${BENCH_DIR:-/tmp/quillarch-bench}
mb=${BENCH_MB:-200}
src=${BENCH_SRC:-usr/include usr/share/doc}
runs=${BENCH_RUNS:-3}
mkdir -p "$dir"
for tool in hyperfine lbzip2 bzip2 python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
cmake --build build -j"$(nproc)" >/dev/null
q=$root/build/quillarch

big=$dir/big.txt.bz2
tree=$dir/tree.tar.bz2
if [ ! -s "$big" ]; then
  echo "making $mb MiB of text from /{${src// /,}} ..."
  # shellcheck disable=SC2086
  (cd / && find $src -type f -size -4M \( -name '*.h' -o -name '*.txt' -o -name '*.html' -o -name 'README*' -o -name '*.c' \) -print0 2>/dev/null |
     xargs -0 cat 2>/dev/null || true) | head -c $((mb * 1048576)) > "$dir/big.txt"
  # lbzip2 writes one stream of many 900 kB blocks, as bzip2 -9 does.
  lbzip2 -9 -c "$dir/big.txt" > "$big"
  rm -f "$dir/big.txt"
fi
if [ ! -s "$tree" ]; then
  echo "packing /{${src// /,}} as .tar.bz2 ..."
  # shellcheck disable=SC2086
  tar -cf - -C / --ignore-failed-read $src 2>/dev/null | lbzip2 -9 > "$tree"
fi
size() { python3 -c "import os; print(f'{os.path.getsize(\"$1\")/1048576:.0f} MiB')"; }
echo "big.txt.bz2 $(size "$big") ($mb MiB of text); tree.tar.bz2 $(size "$tree"); $(nproc) cores"

json=$dir/bzip2.json
hyperfine -N --runs "$runs" --warmup 1 --export-json "$json" --output=null \
  -n "quillarch cat big" "$q cat $big" \
  -n "quillarch -j 1 cat big" "$q -j 1 cat $big" \
  -n "lbzip2 -dc big" "lbzip2 -dc $big" \
  -n "bzip2 -dc big" "bzip2 -dc $big" \
  -n "quillarch test big" "$q test -q $big" \
  -n "quillarch test tree" "$q test -q --no-nested $tree" \
  -n "quillarch -j 1 test tree" "$q -j 1 test -q --no-nested $tree" \
  -n "lbzip2 -dc tree" "lbzip2 -dc $tree" \
  -n "bzip2 -dc tree" "bzip2 -dc $tree" >/dev/null

rss() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }
python3 - "$json" "$(rss "$q" cat "$big")" "$(rss "$q" test -q --no-nested "$tree")" <<'PY'
import json, sys
res = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
print(f"{'command':28} {'median':>9}")
for name, t in res.items():
    print(f"{name:28} {t:8.3f}s")
for what, ours in (("cat big", "quillarch cat big"), ("test big", "quillarch test big"),
                   ("test tree", "quillarch test tree")):
    src = "big" if "big" in what else "tree"
    for peer in ("lbzip2", "bzip2"):
        p = res[f"{peer} -dc {src}"]
        print(f"{what:10} quillarch {res[ours]:.3f}s vs {peer} -dc {p:.3f}s: {p / res[ours]:.2f}x")
print(f"peak RSS: cat big {int(sys.argv[2]) // 1024} MiB, test tree {int(sys.argv[3]) // 1024} MiB")
PY
