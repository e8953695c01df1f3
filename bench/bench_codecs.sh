#!/usr/bin/env bash
# Times the stream decoders: `cat` and `test` of a large .gz against
# `pigz -dc`, `test` of a source tree as .tar.gz against bsdtar, and `cat` of
# a multi-block .xz (written by `xz -T0`) against `7z x -so` and `xz -dc -T0`,
# all in the same hyperfine run, with an earlier build beside this one.
#
# Usage: bench/bench_codecs.sh               (after building into build/)
#   BENCH_DIR   where the corpus is kept between runs (default /tmp/quillarch-bench-codecs)
#   BENCH_SRC   directories packed as the tree and concatenated into big.txt
#               (default: /usr/include /usr/share/doc)
#   BENCH_MB    approximate size of big.txt in MiB (default 300)
#   BENCH_RUNS  hyperfine runs per command (default 5)
#   QA_BEFORE   another quillarch binary to time beside this one (optional)
set -euo pipefail
cd "$(dirname "$0")/.."
qa=$PWD/build/quillarch
dir=${BENCH_DIR:-/tmp/quillarch-bench-codecs}
src=${BENCH_SRC:-/usr/include /usr/share/doc}
mb=${BENCH_MB:-300}
runs=${BENCH_RUNS:-5}
before=${QA_BEFORE:-}
mkdir -p "$dir"
for tool in hyperfine pigz bsdtar 7z xz; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
done

# big.txt: the regular files of the source trees, concatenated in name order
# and repeated until it reaches the size asked for.
if [ ! -s "$dir/big.txt" ]; then
  find $src -type f -size -4M -print0 2>/dev/null | sort -z | xargs -0 cat > "$dir/one.txt" 2>/dev/null || true
  : > "$dir/big.txt"
  while [ "$(stat -c %s "$dir/big.txt")" -lt $((mb * 1048576)) ]; do cat "$dir/one.txt" >> "$dir/big.txt"; done
  rm -f "$dir/one.txt"
fi
[ -s "$dir/big.txt.gz" ] || pigz -6 -k -c "$dir/big.txt" > "$dir/big.txt.gz"
[ -s "$dir/big.txt.xz" ] || xz -6 -T0 -k -c "$dir/big.txt" > "$dir/big.txt.xz"
[ -s "$dir/tree.tar.gz" ] || tar -cf - $src 2>/dev/null | pigz -6 > "$dir/tree.tar.gz"
ls -l "$dir"

# Each case: a name and the commands, quillarch first.
bench() {
  local name=$1; shift
  echo "== $name"
  hyperfine -w 1 -r "$runs" --export-markdown "$dir/$name.md" "$@" >/dev/null
  cat "$dir/$name.md"
}
with_before() {  # the quillarch command, then the same with the earlier build
  local args=$1
  printf '%s\n' "$qa $args"
  [ -n "$before" ] && printf '%s\n' "$before $args"
  return 0
}

mapfile -t gzc < <(with_before "cat -q $dir/big.txt.gz")
bench gz-cat "${gzc[@]/%/ > /dev/null}" "pigz -dc $dir/big.txt.gz > /dev/null"
mapfile -t gzt < <(with_before "test -q $dir/big.txt.gz")
bench gz-test "${gzt[@]}" "pigz -t $dir/big.txt.gz"
mapfile -t tt < <(with_before "test -q --no-nested $dir/tree.tar.gz")
bench targz-test "${tt[@]}" "bsdtar -xOf $dir/tree.tar.gz > /dev/null"
mapfile -t xc < <(with_before "cat -q $dir/big.txt.xz")
bench xz-cat "${xc[@]/%/ > /dev/null}" "7z x -so $dir/big.txt.xz > /dev/null" "xz -dc -T0 $dir/big.txt.xz > /dev/null"
