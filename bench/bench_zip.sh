#!/usr/bin/env bash
# Times the native zip reader beside unzip, bsdtar and 7z on the same files in
# the same run: `test -q` with -j 1 against `unzip -tq`, default threads
# against -j 1, `extract -q` against `unzip -q`, `bsdtar -xf` and `7z x`, and
# `list -q` of a zip of 100,000 tiny members against `unzip -l`. Prints
# hyperfine's medians and the ratios.
#
# The text corpus holds compressed files (changelogs under /usr/share/doc),
# which quillarch also decodes as nested archives and the peers do not; the
# peer comparisons therefore use --no-nested (the same work), and the nested
# figure is shown beside them.
#
# Usage: bench/bench_zip.sh            (after building into build/)
#   BENCH_DIR   where the corpus is kept between runs (default /tmp/quillarch-bench-zip)
#   BENCH_SRC   directories under / to pack (default: usr/include usr/share/doc)
#   BENCH_RUNS  hyperfine runs per command (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${BENCH_DIR:-/tmp/quillarch-bench-zip}
src=${BENCH_SRC:-usr/include usr/share/doc}
runs=${BENCH_RUNS:-5}
mkdir -p "$dir"

for tool in hyperfine zip unzip bsdtar 7z python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
cmake --build build -j6 >/dev/null
q=$root/build/quillarch

big=$dir/text.zip
if [ ! -s "$big" ]; then
  # Regular files only: 7z refuses links that point outside the tree.
  (cd / && find $src -type f | zip -q -@ "$big")
fi
tiny=$dir/tiny100k.zip
if [ ! -s "$tiny" ]; then
  python3 - "$tiny" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for i in range(100000):
        z.writestr("d%03d/f%06d.txt" % (i // 1000, i), "member %d\n" % i)
EOF
fi
members=$(unzip -Z1 "$big" | wc -l)
echo "corpus: $big ($(du -h "$big" | cut -f1), $members members, $(unzip -Zt "$big" | sed 's/.*, \([0-9]*\) bytes uncompressed.*/\1/') bytes uncompressed)"
echo "        $tiny ($(du -h "$tiny" | cut -f1), 100000 members)"
cores=$(nproc)

out=$dir/out
can_extract=0
probe=$dir/probe
rm -rf "$probe"
if "$q" extract -q "$tiny" "$probe" >/dev/null 2>&1 && [ -s "$probe/d000/f000000.txt" ]; then can_extract=1; fi
rm -rf "$probe"

json=$dir/results.json
cmds=(
  -n "q-test-j1" "$q test -q -j 1 --no-nested $big"
  -n "unzip-t" "unzip -tq $big"
  -n "q-test" "$q test -q --no-nested $big"
  -n "q-test-j1-nested" "$q test -q -j 1 $big"
  -n "q-list-100k" "$q list -q $tiny"
  -n "unzip-l-100k" "unzip -l $tiny"
)
hyperfine -N --warmup 1 --runs "$runs" --style basic --output=null --export-json "$json" "${cmds[@]}" >/dev/null

xjson=$dir/extract.json
xcmds=(
  -n "unzip-x" "unzip -qo $big -d $out"
  -n "bsdtar-x" "bsdtar -xf $big -C $out"
  -n "7z-x" "7z x -y -bd -o$out $big"
)
if [ "$can_extract" = 1 ]; then xcmds=(-n "q-extract" "$q extract -q --no-nested $big $out" "${xcmds[@]}"); fi
hyperfine --warmup 1 --runs "$runs" --style basic --output=null --prepare "rm -rf $out && mkdir -p $out" \
  --export-json "$xjson" "${xcmds[@]}" >/dev/null
rm -rf "$out"

python3 - "$json" "$xjson" "$cores" "$members" "$can_extract" <<'EOF'
import json, sys
med = {}
for path in sys.argv[1:3]:
    for r in json.load(open(path))["results"]:
        med[r["command"]] = r["median"]
cores, members, can_extract = int(sys.argv[3]), int(sys.argv[4]), sys.argv[5] == "1"
for name, m in med.items():
    print(f"  {name:18s} {m:8.3f} s")
def ratio(label, a, b, goal=""):
    print(f"  {label:58s} {med[a] / med[b]:6.2f}x {goal}")
print("ratios (above 1: the first is slower):")
ratio("test -j 1 / unzip -tq", "q-test-j1", "unzip-t", "(goal: at most 1)")
want = 0.6 * min(cores, members)
print(f"  {'speed-up of default threads over -j 1':58s} {med['q-test-j1'] / med['q-test']:6.2f}x (goal: at least {want:.1f})")
ratio("test -j 1 with nested decoding / without", "q-test-j1-nested", "q-test-j1")
ratio("list 100k / unzip -l 100k", "q-list-100k", "unzip-l-100k", "(goal: at most 1)")
best = min(("unzip-x", "bsdtar-x", "7z-x"), key=lambda k: med[k])
if can_extract:
    ratio(f"extract / fastest peer ({best})", "q-extract", best, "(goal: below 1)")
else:
    print(f"  extract: quillarch extract is not built yet; fastest peer {best} {med[best]:.3f} s")
EOF
