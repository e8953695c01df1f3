#!/usr/bin/env bash
# The benchmark suite: builds a corpus from real material on the machine and
# times quillarch beside the peer tools on the same files in the same
# hyperfine run, then prints per row the median, the peer/quillarch ratio
# (above 1: quillarch is faster) and the peak RSS (GNU time, one more run).
#   corpus: a source tree (/usr/include and /usr/share/doc) as tar, tar.gz
#   (pigz), tar.xz (xz -T0), tar.zst, tar.bz2 (lbzip2) and zip; one large text
#   file per codec; a zip of 100,000 tiny files; a tar.gz of zips.
# Search output goes to a file, never /dev/null (grep stops at the first match
# there). Peers do not descend into nested archives, so quillarch runs with
# --no-nested beside them; its default (nesting on) is a row of its own.
# Usage: bench/bench_suite.sh [build-dir]    (default: build)
# Env:   BENCH_DIR (corpus and scratch, default $TMPDIR/quillarch-bench-suite),
#        RUNS (default 5), ONLY (a regular expression over group names),
#        KEEP_RESULTS=1 to add to the last run's rows instead of starting anew.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath -m "${1:-build}")
q=$build/quillarch
work=${BENCH_DIR:-${TMPDIR:-/tmp}/quillarch-bench-suite}
runs=${RUNS:-5}
only=${ONLY:-.}
mkdir -p "$work"
cd "$work"
for t in hyperfine python3; do command -v $t >/dev/null || { echo "needs $t (QUILLARCH_BENCH_DEPS=1 scripts/install-deps.sh)" >&2; exit 1; }; done
[ -x /usr/bin/time ] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 1; }

# ---- corpus ----
if [ ! -s tree.tar ]; then
  tar -C /usr -cf tree.tar include share/doc 2>/dev/null || true
fi
[ -s tree.tar.gz ] || pigz -k -c tree.tar > tree.tar.gz
[ -s tree.tar.xz ] || xz -T0 -k -c tree.tar > tree.tar.xz
[ -s tree.tar.zst ] || zstd -q -T0 -c tree.tar > tree.tar.zst
[ -s tree.tar.bz2 ] || lbzip2 -k -c tree.tar > tree.tar.bz2
if [ ! -s tree.zip ]; then
  (cd /usr && zip -q -r -y "$work/tree.zip" include share/doc) || true
fi
if [ ! -s big.txt ]; then
  # Real text, as much as the machine has up to 512 MiB.
  { find /usr/include -type f -name '*.h' | LC_ALL=C sort | xargs cat
    find /usr/lib /usr/share -xdev -type f \( -name '*.py' -o -name '*.txt' -o -name '*.md' \) 2>/dev/null |
      LC_ALL=C sort | xargs cat 2>/dev/null; } | head -c 536870912 > big.txt || true
fi
[ -s big.txt.gz ] || pigz -k -c big.txt > big.txt.gz
[ -s big.txt.xz ] || xz -T0 -k -c big.txt > big.txt.xz
[ -s big.txt.zst ] || zstd -q -T0 -c big.txt > big.txt.zst
[ -s big.txt.bz2 ] || lbzip2 -k -c big.txt > big.txt.bz2
if [ ! -s tiny.zip ]; then
  rm -rf tiny && mkdir -p tiny
  python3 - <<'EOF'
import os
for d in range(100):
    os.makedirs(f"tiny/d{d:02}", exist_ok=True)
    for f in range(1000):
        with open(f"tiny/d{d:02}/f{f:03}.txt", "w") as out:
            out.write(f"file {d} {f}\n")
EOF
  (cd tiny && zip -q -r ../tiny.zip .) && rm -rf tiny
fi
if [ ! -s zips.tar.gz ]; then
  rm -rf zips && mkdir zips
  for d in /usr/include/*/; do
    n=$(basename "$d"); (cd /usr/include && zip -q -r "$work/zips/$n.zip" "$n") || true
  done
  tar -C zips -cf - . | pigz > zips.tar.gz && rm -rf zips
fi
echo "corpus in $work:"; ls -la "$work" | awk '$1 ~ /^-/ {printf "  %-14s %8.1f MiB\n", $9, $5 / 1048576}'

# ---- timing ----
results=$work/results.tsv
[ "${KEEP_RESULTS:-0}" = 1 ] || : > "$results"
out=$work/out
rm -rf "$out"
# group NAME QUILLARCH-CMD [LABEL PEER-CMD]...: one hyperfine run for all;
# every command starts with an empty $out.
group() {
  local name=$1; shift
  [[ $name =~ $only ]] || return 0
  local cmds=() labels=()
  while [ $# -ge 2 ]; do labels+=("$1"); cmds+=("$2"); shift 2; done
  echo "== $name"
  # Through the shell (redirections, pipes), the same for every command.
  hyperfine -w 1 -r "$runs" --prepare "rm -rf $out; mkdir -p $out" --export-json "$work/h.json" "${cmds[@]}" >/dev/null
  local i=0
  for c in "${cmds[@]}"; do
    rm -rf "$out"; mkdir -p "$out"
    rss=$(/usr/bin/time -f %M sh -c "$c" 2>&1 >/dev/null | tail -1)
    python3 - "$work/h.json" "$i" "$name" "${labels[$i]}" "$rss" >> "$results" <<'EOF'
import json, sys
r = json.load(open(sys.argv[1]))["results"][int(sys.argv[2])]
print("\t".join([sys.argv[3], sys.argv[4], "%.3f" % r["median"], sys.argv[5]]))
EOF
    i=$((i + 1))
  done
  rm -rf "$out"
}
qn="$q -q --no-nested"
rx='Knuth|Dijkstra|Fibonacci'

group "test tree.tar.gz"  quillarch "$qn test tree.tar.gz"  "bsdtar" "bsdtar -tf tree.tar.gz >/dev/null" \
  "gzip -t" "gzip -t tree.tar.gz" "pigz -t" "pigz -t tree.tar.gz" "7z t" "7z t -bd tree.tar.gz"
group "test tree.tar.zst" quillarch "$qn test tree.tar.zst" "bsdtar" "bsdtar -tf tree.tar.zst >/dev/null" \
  "zstd -t" "zstd -q -t tree.tar.zst"
group "test tree.tar.xz"  quillarch "$qn test tree.tar.xz"  "xz -t -T0" "xz -t -T0 tree.tar.xz" "7z t" "7z t -bd tree.tar.xz"
group "test tree.tar.bz2" quillarch "$qn test tree.tar.bz2" "lbzip2 -t" "lbzip2 -t tree.tar.bz2" "bsdtar" "bsdtar -tf tree.tar.bz2 >/dev/null"
group "test tree.zip"     quillarch "$qn test tree.zip"     "unzip -tq" "unzip -tq tree.zip" "7z t" "7z t -bd tree.zip"
group "test tree.tar.gz (nesting on)" quillarch "$q -q test tree.tar.gz"
group "extract tree.tar"  quillarch "$qn extract tree.tar $out"  "tar -xf" "tar -C $out -xf tree.tar" "bsdtar -xf" "bsdtar -C $out -xf tree.tar"
group "extract tree.tar.gz" quillarch "$qn extract tree.tar.gz $out" "tar -xzf (pigz)" "tar -C $out -I pigz -xf tree.tar.gz" \
  "bsdtar -xf" "bsdtar -C $out -xf tree.tar.gz"
group "extract tree.tar.zst" quillarch "$qn extract tree.tar.zst $out" "tar --zstd -xf" "tar -C $out --zstd -xf tree.tar.zst" \
  "bsdtar -xf" "bsdtar -C $out -xf tree.tar.zst"
group "extract tree.tar.xz" quillarch "$qn extract tree.tar.xz $out" "tar -xJf (xz -T0)" "tar -C $out -I 'xz -T0' -xf tree.tar.xz"
group "extract tree.tar.bz2" quillarch "$qn extract tree.tar.bz2 $out" "tar -xf (lbzip2)" "tar -C $out -I lbzip2 -xf tree.tar.bz2"
group "extract tree.zip"  quillarch "$qn extract tree.zip $out"  "unzip -q" "unzip -q tree.zip -d $out" "bsdtar -xf" "bsdtar -C $out -xf tree.zip" "7z x" "7z x -bd -o$out tree.zip >/dev/null; test \$? -le 2"
group "extract tiny.zip (100,000 files)" quillarch "$qn extract tiny.zip $out" "unzip -q" "unzip -q tiny.zip -d $out" "bsdtar -xf" "bsdtar -C $out -xf tiny.zip"
group "list tiny.zip" quillarch "$qn list tiny.zip >/dev/null" "unzip -l" "unzip -l tiny.zip >/dev/null" "bsdtar -tf" "bsdtar -tf tiny.zip >/dev/null"
group "extract zips.tar.gz (nesting on)" quillarch "$q -q extract zips.tar.gz $out"
group "cat big.txt.gz"  quillarch "$qn cat big.txt.gz > $out/o"  "pigz -dc" "pigz -dc big.txt.gz > $out/o" "gzip -dc" "gzip -dc big.txt.gz > $out/o"
group "cat big.txt.xz"  quillarch "$qn cat big.txt.xz > $out/o"  "xz -dc -T0" "xz -dc -T0 big.txt.xz > $out/o" "7z x -so" "7z x -so big.txt.xz > $out/o"
group "cat big.txt.zst" quillarch "$qn cat big.txt.zst > $out/o" "zstd -dc" "zstd -dc big.txt.zst > $out/o"
group "cat big.txt.bz2" quillarch "$qn cat big.txt.bz2 > $out/o" "lbzip2 -dc" "lbzip2 -dc big.txt.bz2 > $out/o"
group "search fixed big.txt.zst" quillarch "$qn search Knuth big.txt.zst > $out/o" \
  "zstd -dc | grep -F" "zstd -dc big.txt.zst | grep -F Knuth > $out/o" "rg -z -F" "rg -z -F Knuth big.txt.zst > $out/o" \
  "ugrep -z -F" "ugrep -z -F Knuth big.txt.zst > $out/o"
group "search regex big.txt.zst" quillarch "$qn search --regex '$rx' big.txt.zst > $out/o" \
  "zstd -dc | grep -E" "zstd -dc big.txt.zst | grep -E '$rx' > $out/o" "rg -z" "rg -z '$rx' big.txt.zst > $out/o" \
  "ugrep -z" "ugrep -z -E '$rx' big.txt.zst > $out/o"
group "search regex big.txt.gz" quillarch "$qn search --regex '$rx' big.txt.gz > $out/o" \
  "pigz -dc | grep -E" "pigz -dc big.txt.gz | grep -E '$rx' > $out/o" "rg -z" "rg -z '$rx' big.txt.gz > $out/o"
group "search regex tree.zip" quillarch "$qn search --regex '$rx' tree.zip > $out/o" "ugrep -z" "ugrep -z -r -E '$rx' tree.zip > $out/o"

# ---- table ----
echo
echo "Machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(free -g | awk '/Mem:/ {print $2}') GiB"
python3 - "$results" <<'EOF'
import sys
rows = [l.rstrip("\n").split("\t") for l in open(sys.argv[1]) if l.strip()]
print("| case | tool | median | peer/quillarch | peak RSS |")
print("|---|---|---:|---:|---:|")
base = {}
for case, tool, med, rss in rows:
    med = float(med)
    if tool == "quillarch":
        base[case] = med
    ratio = "" if tool == "quillarch" else "%.2fx" % (med / base[case])
    print("| %s | %s | %.3f s | %s | %.0f MiB |" % (case, tool.replace("|", "\\|"), med, ratio, int(rss or 0) / 1024))
EOF
