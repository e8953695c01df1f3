#!/usr/bin/env bash
# Times extraction and search beside the peer tools on the same files in the
# same run (hyperfine), and prints medians and ratios to the faster peer.
#   extraction: a tarball of 100,000 small files (< 32 KiB) from /usr; quillarch extract
#               vs tar -xf and bsdtar -xf
#   search:     a tar.zst of the text under /usr/include and /usr/lib/python3*
#               with a rare pattern; quillarch search -q vs zstd -dc | grep -c -F
#               and ugrep -z -c -F (standard output to a file: grep stops at
#               the first match when its output is /dev/null)
# Usage: bench/bench_ops.sh [build-dir]    (default: build)
# Env:   BENCH_DIR (corpus and scratch, default $TMPDIR/quillarch-bench-ops),
#        RUNS (default 5), OPS_DRIVER=1 to time bench/ops_driver.cpp linked
#        against the build's engine library instead of the quillarch binary.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build}")
work=${BENCH_DIR:-${TMPDIR:-/tmp}/quillarch-bench-ops}
runs=${RUNS:-5}
pattern=quillarch_rare_needle_7Q
mkdir -p "$work"

# What to time: the command line when it has the extract and search forms,
# otherwise (or with OPS_DRIVER=1) the driver over the engine library.
bin=$build/quillarch
if [ "${OPS_DRIVER:-0}" = 1 ] || ! "$bin" --help 2>&1 | grep -q 'quillarch extract'; then
  cmake --build "$build" --target ops_driver >/dev/null
  q_extract="$build/bench/ops_driver extract"
  q_search() { echo "$build/bench/ops_driver search $1 $2"; }
  echo "timing: bench/ops_driver (engine library of $build)"
else
  q_extract="$bin extract -q"
  q_search() { echo "$bin search -q $1 $2"; }
  echo "timing: $bin"
fi

# ---- corpus ----
small=$work/small.tar
if [ ! -s "$small" ]; then
  # Small files that are not archives themselves (by name or by signature),
  # so that every tool writes exactly the same 100,000 files.
  (cd / && find usr -xdev -type f -size -32k 2>/dev/null | LC_ALL=C sort | python3 -c '
import sys
exts = (".zip", ".jar", ".war", ".ear", ".apk", ".whl", ".nupkg", ".epub", ".docx", ".xlsx", ".pptx", ".odt",
        ".tar", ".gem", ".tgz", ".gz", ".gzip", ".tbz2", ".tbz", ".bz2", ".txz", ".xz", ".lzma", ".tzst", ".zst",
        ".zstd", ".lz4", ".7z", ".rar", ".arj", ".brenz", ".cab", ".iso", ".cpio", ".xar", ".a", ".lha", ".lzh",
        ".warc", ".z", ".lz", ".deb", ".rpm", ".egg", "gpu")
magics = (b"\x1f\x8b", b"PK", b"BZh", b"\xfd7zXZ", b"\x28\xb5\x2f\xfd", b"\x04\x22\x4d\x18", b"7z\xbc\xaf",
          b"Rar!", b"\x60\xea", b"!<arch>", b"\x5d\x00\x00", b"MSCF", b"WELGPU01", b"ZOVUZO01", b"070707")
n = 0
for line in sys.stdin:
    path = line.rstrip("\n")
    if n == 100000 or path.lower().endswith(exts):
        continue
    try:
        with open("/" + path, "rb") as f:
            head = f.read(512)
    except OSError:
        continue
    if head.startswith(magics) or head[257:262] == b"ustar":
        continue
    print(path)
    n += 1
') >"$work/small.list"
  tar -C / -cf "$small" --no-recursion --hard-dereference -T "$work/small.list"
fi
text=$work/text.tar.zst
if [ ! -s "$text" ]; then
  mkdir -p "$work/needle"
  printf 'first %s line\nnothing here\nsecond %s line\n' "$pattern" "$pattern" >"$work/needle/needle.txt"
  (cd / && find usr/include usr/lib/python3* -xdev -type f \
     \( -name '*.h' -o -name '*.hpp' -o -name '*.py' -o -name '*.txt' -o -name '*.rst' \) 2>/dev/null |
     LC_ALL=C sort) >"$work/text.list"
  { tar -C / -cf - --no-recursion -T "$work/text.list"; } >"$work/text.tar"
  tar -C "$work/needle" -rf "$work/text.tar" needle.txt
  zstd -q -3 -T0 -f "$work/text.tar" -o "$text"
  rm -f "$work/text.tar"
fi
echo "extraction corpus: $(tar -tf "$small" | wc -l) files, $(du -h "$small" | cut -f1)"
echo "search corpus: $(du -h "$text" | cut -f1) compressed, $(zstd -dc "$text" | wc -c) bytes of tar"

summary() {  # prints medians and the first command's ratio to the faster of the rest
  python3 - "$1" <<'EOF'
import json, statistics, sys
res = json.load(open(sys.argv[1]))["results"]
med = {r["command"]: statistics.median(r["times"]) for r in res}
for name, t in med.items():
    print(f"  {name:12s} median {t:8.3f} s")
first = res[0]["command"]
best = min(t for n, t in med.items() if n != first)
print(f"  ratio {first} / fastest peer = {med[first] / best:.2f}")
EOF
}

dest=$work/dest
echo "== extraction of $small"
hyperfine -w 1 -r "$runs" --export-json "$work/extract.json" \
  --prepare "rm -rf $dest && mkdir -p $dest" \
  -n quillarch "$q_extract $small $dest" \
  -n tar "tar -xf $small -C $dest" \
  -n bsdtar "bsdtar -xf $small -C $dest" >/dev/null
summary "$work/extract.json"
rm -rf "$dest"

out=$work/search.out
echo "== search for $pattern in $text"
hyperfine -w 1 -r "$runs" --export-json "$work/search.json" \
  -n quillarch "$(q_search "$pattern" "$text") >$out 2>/dev/null" \
  -n zstd+grep "zstd -dc $text | grep -c -F $pattern >$out" \
  -n ugrep "ugrep -z -c -F $pattern $text >$out" >/dev/null
summary "$work/search.json"
eval "$(q_search "$pattern" "$text")" 2>&1 | tail -3
