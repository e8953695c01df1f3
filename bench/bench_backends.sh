#!/usr/bin/env bash
# Times the libarchive backend beside bsdtar on the same files in the same
# run: a 7z archive of a source tree and a real Debian package. `test -q
# --no-nested` against `bsdtar -xOf ... >/dev/null`, and `extract -q
# --no-nested` against `bsdtar -xf`; both read through libarchive, so the
# ratio is what delivery adds. With nesting on, quillarch also decodes the
# package's inner tarballs, which bsdtar never opens; that figure is shown
# beside them.
#
# Usage: bench/bench_backends.sh        (after building into build/)
#   BENCH_DIR   where the corpus is kept between runs (default /tmp/quillarch-bench-backends)
#   BENCH_SRC   directory under / packed into the 7z archive (default usr/include)
#   BENCH_DEB   the package (default: the largest .deb in /var/cache/apt/archives,
#               else one built from BENCH_SRC with dpkg-deb)
#   BENCH_RUNS  hyperfine runs per command (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
dir=${BENCH_DIR:-/tmp/quillarch-bench-backends}
src=${BENCH_SRC:-usr/include}
runs=${BENCH_RUNS:-5}
mkdir -p "$dir"

for tool in hyperfine bsdtar 7z dpkg-deb python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done
cmake --build build -j6 >/dev/null
q=$root/build/quillarch

sz=$dir/tree.7z
if [ ! -s "$sz" ]; then
  # Regular files only: 7z refuses links that point outside the tree.
  (cd / && find "$src" -type f > "$dir/files.txt" && 7z a -bd -mmt=on "$sz" @"$dir/files.txt" >/dev/null)
fi
deb=${BENCH_DEB:-}
if [ -z "$deb" ]; then
  deb=$(ls -S /var/cache/apt/archives/*.deb 2>/dev/null | head -1 || true)
fi
if [ -z "$deb" ] || [ ! -s "$deb" ]; then
  deb=$dir/tree.deb
  if [ ! -s "$deb" ]; then
    rm -rf "$dir/pkg"
    mkdir -p "$dir/pkg/DEBIAN" "$dir/pkg/$src"
    printf 'Package: qa-bench\nVersion: 1.0\nArchitecture: all\nMaintainer: QA <qa@example.com>\nDescription: bench\n' \
      > "$dir/pkg/DEBIAN/control"
    cp -r "/$src/." "$dir/pkg/$src/"
    dpkg-deb --root-owner-group -Zxz --build "$dir/pkg" "$deb" >/dev/null
    rm -rf "$dir/pkg"
  fi
fi
echo "corpus: $sz ($(du -h "$sz" | cut -f1), $(bsdtar -tf "$sz" | wc -l) members)"
echo "        $deb ($(du -h "$deb" | cut -f1))"

out=$dir/out
# The package's members are copied, not decoded, with nesting off: a run
# takes milliseconds, so it gets ten times the runs for a steady median.
druns=$((runs * 10))
tjson=$dir/test.json
hyperfine -N --warmup 1 --runs "$runs" --style basic --output=null --export-json "$tjson" \
  -n "q-test-7z" "$q test -q --no-nested $sz" \
  -n "bsdtar-xO-7z" "bsdtar -xOf $sz" \
  -n "q-test-deb-nested" "$q test -q $deb" >/dev/null
djson=$dir/test-deb.json
hyperfine -N --warmup 5 --runs "$druns" --style basic --output=null --export-json "$djson" \
  -n "q-test-deb" "$q test -q --no-nested $deb" \
  -n "bsdtar-xO-deb" "bsdtar -xOf $deb" >/dev/null

xjson=$dir/extract.json
hyperfine --warmup 1 --runs "$runs" --style basic --output=null --prepare "rm -rf $out && mkdir -p $out" \
  --export-json "$xjson" \
  -n "q-extract-7z" "$q extract -q --no-nested $sz $out" \
  -n "bsdtar-x-7z" "bsdtar -xf $sz -C $out" >/dev/null
dxjson=$dir/extract-deb.json
hyperfine --warmup 5 --runs "$druns" --style basic --output=null --prepare "rm -rf $out && mkdir -p $out" \
  --export-json "$dxjson" \
  -n "q-extract-deb" "$q extract -q --no-nested $deb $out" \
  -n "bsdtar-x-deb" "bsdtar -xf $deb -C $out" >/dev/null
rm -rf "$out"

python3 - "$tjson" "$djson" "$xjson" "$dxjson" <<'EOF'
import json, sys
med = {}
for f in sys.argv[1:]:
    for r in json.load(open(f))["results"]:
        med[r["command"]] = r["median"]
rows = [
    ("test 7z, --no-nested", "q-test-7z", "bsdtar -xOf", "bsdtar-xO-7z"),
    ("extract 7z, --no-nested", "q-extract-7z", "bsdtar -xf", "bsdtar-x-7z"),
    ("test .deb, --no-nested", "q-test-deb", "bsdtar -xOf", "bsdtar-xO-deb"),
    ("extract .deb, --no-nested", "q-extract-deb", "bsdtar -xf", "bsdtar-x-deb"),
]
print("| comparison | quillarch | peer | ratio |")
print("|---|---|---|---|")
for label, q, peer_label, peer in rows:
    print(f"| {label} | {med[q]:.4f} s | {peer_label} {med[peer]:.4f} s | {med[q] / med[peer]:.2f}x |")
print(f"| test .deb, nested (inner tarballs decoded) | {med['q-test-deb-nested']:.3f} s | - | - |")
EOF
