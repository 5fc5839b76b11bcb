#!/usr/bin/env bash
# Installs the dependencies, builds with AddressSanitizer and UndefinedBehaviorSanitizer (warnings
# are errors), runs every test, then runs each test binary whole once in shuffled order, as many at
# once as there are cores; the install check runs beside them. The last line names every failing
# test of the first run, every failing or timed-out binary of the second, with the seed, and a
# failed install check; the script then exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
# The build: Ninja where installed (a folder made by another generator keeps it), the outside
# headers precompiled, lld where installed, and line tables for debug information (the
# sanitizers' reports still name file and line).
config=(-DCMAKE_BUILD_TYPE=Debug -DTRELK_SANITIZE=ON -DTRELK_WERROR=ON -DTRELK_PCH=ON -DCMAKE_CXX_FLAGS_DEBUG=-g1)
if [[ ! -e build-test/CMakeCache.txt ]] && command -v ninja >/dev/null; then config+=(-G Ninja); fi
if command -v ld.lld >/dev/null; then config+=(-DTRELK_LINKER=lld); fi
phase_start=${SECONDS}
phase() { echo "run-tests: $1 took $(( SECONDS - phase_start )) s"; phase_start=${SECONDS}; }
cmake -S . -B build-test "${config[@]}"
cmake --build build-test -j"$jobs"
phase build
# The install check builds the libraries once more (Release, as written: no precompiled headers)
# beside the test runs, at the lowest priority, so that it takes only the cores they leave idle.
install_log=build-test/install-check.log
rm -f "${install_log}.code"
(code=0; nice -n 19 bash scripts/check-install.sh >"${install_log}" 2>&1 || code=$?
  echo "${code}" >"${install_log}.code") &
install_check=$!
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
failures=()
if ! ctest --test-dir build-test --output-on-failure -j"$jobs" --timeout 300; then
  failed_log=build-test/Testing/Temporary/LastTestsFailed.log
  if [[ -s $failed_log ]]; then
    while IFS= read -r line; do failures+=("ctest ${line#*:}"); done <"$failed_log"
  else
    failures+=("ctest")
  fi
fi
phase ctest

# Whole binaries in one process each, shuffled: a test that leans on state another one left
# behind fails here. TRELK_SHUFFLE_SEED repeats a run. The binaries run side by side, at most one
# per core, the largest first; each writes its own log, printed when it fails.
seed=${TRELK_SHUFFLE_SEED:-$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))}
echo "Shuffled whole-binary runs with seed ${seed}, ${jobs} at a time"
logs=build-test/shuffled
rm -rf "${logs}"
mkdir -p "${logs}"
mapfile -t binaries < <(find build-test/tests -maxdepth 1 -type f -name 'trelk_*_tests' -perm -u+x -printf '%s %p\n' |
  sort -rn | cut -d' ' -f2-)
run_shuffled() {
  local binary=$1 name code=0
  name=$(basename "${binary}")
  # From the binary's own directory, as under CTest: tests find their helper scripts from there.
  local start=${SECONDS}
  (cd "$(dirname "${binary}")" && timeout --kill-after=30 1200 "./${name}" --gtest_shuffle \
    --gtest_random_seed="${seed}" --gtest_brief=1) >"${logs}/${name}.log" 2>&1 || code=$?
  echo "$(( SECONDS - start ))" >"${logs}/${name}.seconds"
  echo "${code}" >"${logs}/${name}.code"
}
export seed logs
export -f run_shuffled
printf '%s\n' "${binaries[@]}" | xargs -d '\n' -n 1 -P "${jobs}" bash -c 'run_shuffled "$1"' run_shuffled || true
while IFS= read -r binary; do
  name=$(basename "${binary}")
  code=$(cat "${logs}/${name}.code" 2>/dev/null || echo 1)
  if (( code == 0 )); then
    echo "passed: ${name} ($(cat "${logs}/${name}.seconds") s)"
    continue
  fi
  echo "== ${name} --gtest_shuffle --gtest_random_seed=${seed} (log ${logs}/${name}.log)"
  cat "${logs}/${name}.log"
  if (( code == 124 || code == 137 )); then
    echo "TIMED OUT: ${binary} shuffled with seed ${seed}"
    failures+=("${name} (timed out, seed ${seed})")
  else
    echo "FAILED: ${binary} shuffled with seed ${seed}"
    failures+=("${name} (seed ${seed})")
  fi
done < <(printf '%s\n' "${binaries[@]}" | sort)
phase "shuffled whole binaries"
wait "${install_check}" || true
if [[ "$(cat "${install_log}.code" 2>/dev/null)" != 0 ]]; then
  cat "${install_log}"
  failures+=("install check (scripts/check-install.sh, log ${install_log})")
fi
phase "rest of the install check"
if (( ${#failures[@]} > 0 )); then
  joined=$(printf '%s, ' "${failures[@]}")
  echo "FAILED: ${joined%, }"
  exit 1
fi
echo "All tests passed (shuffle seed ${seed})"
