#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer and UndefinedBehaviorSanitizer (warnings
# are errors), runs every test, then runs each test binary whole once in shuffled order. Exits
# non-zero when any test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTRELK_SANITIZE=ON -DTRELK_WERROR=ON
cmake --build build-test -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build-test --output-on-failure -j"$jobs" --timeout 300

# Whole binaries in one process each, shuffled: a test that leans on state another one left
# behind fails here. TRELK_SHUFFLE_SEED repeats a run.
seed=${TRELK_SHUFFLE_SEED:-$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))}
echo "Shuffled whole-binary runs with seed ${seed}"
status=0
while IFS= read -r binary; do
  echo "== ${binary} --gtest_shuffle --gtest_random_seed=${seed}"
  if ! timeout 1200 "${binary}" --gtest_shuffle --gtest_random_seed="${seed}" --gtest_brief=1; then
    echo "FAILED: ${binary} shuffled with seed ${seed}"
    status=1
  fi
done < <(find build-test/tests -maxdepth 1 -type f -name 'trelk_*_tests' -perm -u+x | sort)
exit "${status}"
