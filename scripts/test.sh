#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the whole suite in an optimised build with
# warnings as errors, the thread-safety suite under ThreadSanitizer, the unit suite under
# AddressSanitizer+UBSan, the fuzz targets briefly, and lint (clang-format, clang-tidy; one entry).
# Ends with one "N passed, N failed" line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
passed=0
failed=0

if ((EUID != 0)); then
  echo "test.sh needs root: the integration tests run sshd and dropbear and create the throwaway" >&2
  echo "account velnor-test, which is removed at the end. Run: sudo bash scripts/test.sh" >&2
  exit 1
fi
# The account (and its secrets in /var/tmp/velnor-test-fixtures) goes at the end unless it
# was there before this run.
if ! id velnor-test >/dev/null 2>&1; then
  remove_account() {
    if id velnor-test >/dev/null 2>&1 && ! userdel -r velnor-test 2>/dev/null && id velnor-test >/dev/null 2>&1; then
      echo "test.sh: could not remove the account velnor-test" >&2
    fi
    rm -rf /var/tmp/velnor-test-fixtures
  }
  trap remove_account EXIT
fi

bash "$root/scripts/install-deps.sh" --tests || exit 1
bash "$root/scripts/install-web.sh" || exit 1
if [[ -f "$root/tests/e2e/package-lock.json" ]]; then
  (cd "$root/tests/e2e" && npm ci --no-audit --no-fund --loglevel=error) || exit 1
fi

# Runs ctest in a build folder and adds its counts to the totals.
run_ctest() {
  local dir=$1
  shift
  local log
  log=$(mktemp)
  (cd "$dir" && ctest --output-on-failure --no-tests=error "$@") 2>&1 | tee "$log"
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z $line ]]; then
    failed=$((failed + 1))
  else
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    bad=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
    passed=$((passed + total - bad))
    failed=$((failed + bad))
  fi
  rm -f "$log"
}

build() {
  echo "== building $1"
  bash "$root/scripts/build.sh" "$@" || { failed=$((failed + 1)); return 1; }
}

# Builds use the configure presets of CMakePresets.json (build/<preset>). The sanitizer builds make
# only the binaries their stage runs; the TSan preset compiles at -O1 with line tables only, half
# the compile time of -O2 -g for the same reports (CI may have two cores). The ci and fuzz builds
# keep line tables only too (a fifth to a third less compile time): stack traces still name lines.
if build ci; then
  echo "== lint"
  if bash "$root/scripts/lint.sh" "$root/build/ci"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  echo "== unit tests"
  run_ctest "$root/build/ci" -L unit -j "$jobs"
  echo "== integration and browser tests"
  run_ctest "$root/build/ci" -LE unit -j 4
fi

if build tsan --target velnor_tests_tsan; then
  echo "== ThreadSanitizer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/tests/tsan.supp" run_ctest "$root/build/tsan" -L tsan -j 4
fi

if build asan --target velnor_tests_unit; then
  echo "== AddressSanitizer + UBSan"
  ASAN_OPTIONS="detect_leaks=1" UBSAN_OPTIONS="print_stacktrace=1" run_ctest "$root/build/asan" -L unit -j "$jobs"
fi

if [[ -x "$root/fuzz/run-brief.sh" ]]; then
  echo "== fuzz targets (brief)"
  if bash "$root/fuzz/run-brief.sh" "$root/build/fuzz"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
fi

echo "tests: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
