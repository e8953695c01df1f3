#!/usr/bin/env bash
# Builds quillarch (warnings are errors) and runs the whole test suite with
# CTest; the normal run also runs the unit binary once directly, shuffled, so
# that no test depends on another's leftovers. Under ThreadSanitizer only the
# tests labelled "threads" run (THREADED_TEST, tests/support/test_labels.h).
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
cmake -S . -B "$dir" -DQUILLARCH_WERROR=ON "${flags[@]}" >/dev/null
cmake --build "$dir" -j "$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$dir"
if [ "$mode" = tsan ]; then
  # Every labelled test must have reached CTest under its label.
  want=$(./quillarch_tests --print-labels | grep -c threads || true)
  have=$(ctest -N -L threads | sed -n 's/^Total Tests: //p')
  if [ "$want" != "$have" ]; then
    echo "test.sh: $want tests are labelled threads but CTest labels $have" >&2
    exit 1
  fi
  ctest --output-on-failure -j "$jobs" -L threads --no-tests=error
else
  ctest --output-on-failure -j "$jobs"
fi
if [ "$mode" = normal ]; then
  # Whole and shuffled in one process: each test stands alone.
  # The shared sample archives are found as CTest finds them.
  QUILLARCH_SHARED_FIXTURES=${QUILLARCH_SHARED_FIXTURES:-$PWD/../../shared/fixtures} \
    ./quillarch_tests --gtest_shuffle --gtest_random_seed="${QUILLARCH_SHUFFLE_SEED:-0}" --gtest_brief=1
fi
