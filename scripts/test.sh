#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests, the Python tests, the
# C++ tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and
# the concurrency tests under ThreadSanitizer. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

bash scripts/setup.sh

failures=()
run_step() {
  local name=$1; shift
  echo "=== $name"
  if "$@"; then echo "=== $name: ok"; else echo "=== $name: FAILED"; failures+=("$name"); fi
}

configure_build() {
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null &&
    cmake --build "$dir" -j "$JOBS"
}

# 1. Normal build: C++ tests, then the Python tests against the module.
configure_build build
run_step "C++ tests" ctest --test-dir build --output-on-failure -j "$JOBS"

if [ -d tests/python ] && ls tests/python/test_*.py >/dev/null 2>&1; then
  py_tests() {
    local rc=0
    QVPROF_BUILD_DIR="$ROOT/build" PYTHONPATH="$ROOT/build/python" \
      /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python || rc=$?
    # pytest's 5 means no test ran: that is a failure of the suite here.
    return $rc
  }
  run_step "Python tests" py_tests
fi

if [ -x scripts/py39_check.sh ]; then
  run_step "Python 3.9 module" bash scripts/py39_check.sh
fi

# 2. The C++ tests under ASan + UBSan.
configure_build build-asan -DQVPROF_SANITIZE=address -DQVPROF_BUILD_PYTHON=OFF
run_step "C++ tests (ASan+UBSan)" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$JOBS"

# 3. The concurrency tests under TSan.
configure_build build-tsan -DQVPROF_SANITIZE=thread -DQVPROF_BUILD_PYTHON=OFF
run_step "Concurrency tests (TSan)" env TSAN_OPTIONS=halt_on_error=1:die_after_fork=0:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$JOBS"

if [ ${#failures[@]} -ne 0 ]; then
  echo "FAILED: ${failures[*]}"
  exit 1
fi
echo "All test steps passed."
