#!/usr/bin/env bash
# Installs what quillarch needs to build and test on Debian: the compiler,
# CMake, GoogleTest, the compression libraries, and the command-line tools
# the tests and benchmarks compare against or use to make fixtures.
set -euo pipefail

want=(
  build-essential cmake pkg-config
  googletest libgtest-dev libgmock-dev
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev liblz4-dev libarchive-dev libisal-dev
  gzip bzip2 xz-utils zstd lz4 zip unzip tar p7zip-full time
  # The writers and the peer of the differential suite.
  libarchive-tools pigz lbzip2 python3 7zip
  # External extractors the engine runs, and the archivers that make the
  # backend tests' fixtures (7z, cpio, ar, ISO, cab, lzip, .deb).
  arj unar cpio genisoimage xorriso gcab lzip binutils dpkg-dev
  # The brotli decoder loaded at run time; the encoders of the container writer.
  libbrotli1 libbrotli-dev libsnappy-dev
  # The man page, completion and install tests.
  groff-base man-db
)
# Optional peers for benchmarks; tests never depend on them.
if [ "${QUILLARCH_BENCH_DEPS:-0}" = 1 ]; then
  want+=(ugrep hyperfine libbenchmark-dev)
fi
if [ "${QUILLARCH_SANITIZER_DEPS:-0}" = 1 ]; then
  want+=(clang libclang-rt-14-dev)
fi
# CI only: the cross compiler that checks the aarch64 build (scripts/check-aarch64.sh).
if [ "${QUILLARCH_CI_DEPS:-0}" = 1 ]; then
  want+=(g++-aarch64-linux-gnu)
fi

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
