#!/usr/bin/env bash
# Compiles every source of the engine and the command line for aarch64 with
# Debian's cross compiler (g++-aarch64-linux-gnu), warnings as errors, so
# that code for one architecture (x86 intrinsics) stays behind its guard and
# the portable paths keep building. Compile only: linking would need arm64
# builds of the compression libraries.
# Usage: scripts/check-aarch64.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cxx=${QUILLARCH_AARCH64_CXX:-aarch64-linux-gnu-g++}
if ! command -v "$cxx" >/dev/null; then
  echo "check-aarch64: $cxx not found (apt-get install g++-aarch64-linux-gnu)" >&2
  exit 1
fi
mapfile -t sources < <(find src/engine src/cli -name '*.cpp' | LC_ALL=C sort)
# ISA-L's inflate is built in when its header is there, as the CMake build does.
isal=0
if [ -f /usr/include/isa-l/igzip_lib.h ]; then
  isal=1
else
  mapfile -t sources < <(printf '%s\n' "${sources[@]}" | grep -v '/codecs/fast_inflate\.cpp$')
fi
jobs=$(nproc 2>/dev/null || echo 2)
printf '%s\0' "${sources[@]}" |
  xargs -0 -P "$jobs" -I{} "$cxx" -std=c++20 -O2 -Wall -Wextra -Werror \
    -DQUILLARCH_HAVE_ISAL=$isal -Iinclude -Isrc/engine -Isrc/cli -c {} -o /dev/null
echo "check-aarch64: ${#sources[@]} sources compile for aarch64"
