#!/usr/bin/env bash
# Installs the dependencies, builds quillarch, and shows it on the bundled
# sample: a gzip'd tarball holding a gzip'd log and a zip.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc 2>/dev/null || echo 2)"
q=build/quillarch
sample=samples/sample.tar.gz
set -x
"$q" info "$sample"
"$q" formats
"$q" list "$sample"
"$q" test "$sample"
"$q" search -i error "$sample"
