#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UndefinedBehaviorSanitizer
# on) in build-fuzz/ and runs each for the given seconds (default 20), starting from its seeds in
# fuzz/corpus/<target>/. New inputs collect in build-fuzz/corpus/; a crash, leak or sanitizer
# report leaves its input in build-fuzz/artifacts/ and makes the script fail.
# TRELK_FUZZ_JOBS (default 1, at most 4) targets run at a time.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
if ! [[ $seconds =~ ^[0-9]+$ ]] || (( seconds < 1 )); then
  echo "usage: $0 [seconds]" >&2
  exit 2
fi
jobs=${TRELK_FUZZ_JOBS:-1}
if ! [[ $jobs =~ ^[0-9]+$ ]] || (( jobs < 1 )); then jobs=1; fi
(( jobs > 4 )) && jobs=4

bash scripts/install-deps.sh
if ! command -v clang++ >/dev/null || ! command -v clang >/dev/null; then
  echo "run-fuzz: needs clang and its fuzzer runtime (Debian: apt-get install clang libclang-rt-dev)" >&2
  exit 2
fi

build=build-fuzz
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DTRELK_FUZZ=ON -DTRELK_BUILD_TESTS=OFF -DTRELK_BUILD_BENCH=OFF -DTRELK_BUILD_EXAMPLES=OFF
cmake --build "$build" -j"$(( jobs > 2 ? jobs : 2 ))"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/corpus" "$build/artifacts" "$build/logs"

# Seconds one input may take. The template processor runs a hostile template up to its step
# budget (30000 loop bodies and macro calls), which under the sanitizers and the fuzzer's
# instrumentation takes several seconds; a hang still ends within its bound.
input_timeout() {
  case $1 in
    fuzz_template_parser) echo 60 ;;
    *) echo 10 ;;
  esac
}

run_one() {
  local name=$1
  local work="$build/corpus/$name" log="$build/logs/$name.log"
  mkdir -p "$work" "$build/artifacts/$name"
  # The fuzzer stops itself after max_total_time; the outer timeout only catches a hang of it.
  if timeout --kill-after=10 $(( seconds + 120 )) "$build/fuzz/$name" -max_total_time="$seconds" -timeout="$(input_timeout "$name")" \
       -rss_limit_mb=2048 -artifact_prefix="$build/artifacts/$name/" "$work" "fuzz/corpus/$name" >"$log" 2>&1; then
    echo "ok      $name ($(grep -Eo 'Done [0-9]+ runs in [0-9]+ second' "$log" | tail -1)s)"
  else
    echo "FAILED  $name: see $log and $build/artifacts/$name/"
    grep -E 'ERROR|SUMMARY|runtime error' "$log" | head -5 || true
    return 1
  fi
}

targets=()
for source in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$source" .cpp)")
done

failed=0
running=0
for name in "${targets[@]}"; do
  if (( running >= jobs )); then
    wait -n || failed=1
    running=$(( running - 1 ))
  fi
  run_one "$name" &
  running=$(( running + 1 ))
done
while (( running > 0 )); do
  wait -n || failed=1
  running=$(( running - 1 ))
done
exit "$failed"
