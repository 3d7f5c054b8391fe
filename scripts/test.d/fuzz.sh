#!/usr/bin/env bash
# libFuzzer on the host-call fuzz targets and the HRTF table loader, built with clang in build-fuzz (AddressSanitizer and
# UndefinedBehaviorSanitizer included). Each target first replays the committed corpus, then
# fuzzes for FUZZ_SECONDS (default 60; the table loader, a smaller surface, half of it). New inputs go to build-fuzz/corpus/<target>; a crash
# leaves its input in build-fuzz/artifacts/ and fails the run: add it to
# tests/fuzz/corpus/<corpus>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="$(nproc)"
seconds="${FUZZ_SECONDS:-60}"
started=$SECONDS

# Instrumented loops may not vectorise where the code asks for it (omp simd); clang's note
# about that is no fault here.
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all"
flags+=" -fno-omit-frame-pointer -Wno-pass-failed"
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELTRIX_FUZZ=ON -DVELTRIX_SANITIZE=ON -DVELTRIX_DEVELOPER=ON -DVELTRIX_BENCH=OFF -DVELTRIX_TOOLS=OFF \
  "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_C_FLAGS=$flags" >/dev/null

# target:corpus:seconds — both host-call targets decode the same input format.
targets=(host_calls_fuzz:host_calls:"$seconds" host_calls_echo_fuzz:host_calls:"$seconds"
  hrtf_table_fuzz:hrtf_table:"$(((seconds + 1) / 2))")
names=()
for entry in "${targets[@]}"; do names+=("${entry%%:*}"); done
cmake --build build-fuzz -j"$jobs" --target "${names[@]}"

mkdir -p build-fuzz/artifacts
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for entry in "${targets[@]}"; do
  IFS=: read -r target corpus budget <<<"$entry"
  corpus="tests/fuzz/corpus/$corpus"
  work="build-fuzz/corpus/$target"
  mkdir -p "$work"
  echo "-- $target: replaying $corpus"
  build-fuzz/tests/"$target" -runs=0 "$corpus"
  echo "-- $target: fuzzing for $budget s"
  log="build-fuzz/$target.log"
  status=0
  build-fuzz/tests/"$target" -max_total_time="$budget" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/artifacts/"$target"- "$work" "$corpus" >"$log" 2>&1 || status=$?
  grep -E '^(#[0-9]+ +DONE|stat::number_of_executed_units|stat::peak_rss)' "$log" || true
  if [[ "$status" -ne 0 ]]; then
    tail -n 60 "$log"
    echo "$target found a failure (exit $status); its input is in build-fuzz/artifacts/" >&2
    exit 1
  fi
done
echo "   fuzzing done in $((SECONDS - started)) s"
