#!/usr/bin/env bash
# Builds quillarch and runs the whole test suite with CTest.
# Usage: scripts/test.sh [normal|asan|tsan]   (default: normal)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-normal}
jobs=$(nproc 2>/dev/null || echo 2)
case "$mode" in
  normal) dir=build; flags=() ;;
  asan)   dir=build-asan; flags=(-DQUILLARCH_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug) ;;
  tsan)   dir=build-tsan; flags=(-DQUILLARCH_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
# Installs what is missing (quick when nothing is); the sanitizer runs need clang's runtime too.
if [ "${QUILLARCH_SKIP_INSTALL:-0}" != 1 ]; then
  if [ "$mode" = normal ]; then scripts/install-deps.sh; else QUILLARCH_SANITIZER_DEPS=1 scripts/install-deps.sh; fi
fi
cmake -S . -B "$dir" "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
filter=()
if [ "$mode" = tsan ]; then
  # The concurrent paths: zip workers, nesting inside workers, the shared walk state.
  filter=(-R "${QUILLARCH_TSAN_TESTS:-Zip|Concurrent|Thread|Nested}")
fi
cd "$dir"
ctest --output-on-failure -j "$jobs" "${filter[@]}"
