#!/usr/bin/env bash
# Sanitizer and leak suites, each in a build tree of its own next to build/:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, the whole test suite;
#   build-tsan  ThreadSanitizer, the thread stress test and the instance tests (set and get
#               racing a render: a parameter that is not a relaxed atomic is a reported race);
#   build/      valgrind memcheck on the shipped library's create/render/release cycles.
# Any sanitizer report fails the run. Only the targets each run needs are built.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="$(nproc)"
started=$SECONDS

# Tests that cannot run in a sanitizer build:
#  - those whose executable links the heap probe, which replaces malloc and pthread_mutex_lock
#    as the sanitizer runtimes do (found by its symbol, so new probe tests are left out too);
#  - LibraryExports.*, the shipped library's exports and dependencies: a sanitizer build links
#    the sanitizer runtimes and the shared C++ runtime on purpose (VELTRIX_SANITIZE).
excluded_tests() {  # build dir -> ctest regex
  local exe name pattern='^LibraryExports\.'
  declare -A probed=()
  while read -r exe name; do
    if [[ -z "${probed[$exe]+set}" ]]; then
      probed[$exe]=no
      if nm -C "$exe" 2>/dev/null | grep 'veltrix::testing::Arm(' >/dev/null; then probed[$exe]=yes; fi
    fi
    [[ "${probed[$exe]}" == yes ]] && pattern+="|^${name//./\\.}\$"
  done < <(ctest --test-dir "$1" -N -V | awk '
    /Test command:/ { exe = $4; gsub(/"/, "", exe) }
    /^ *Test +#[0-9]+:/ { print exe, $3 }')
  echo "$pattern"
}

configure() {  # build dir, sanitizer flags, extra cmake arguments...
  local dir="$1" flags="$2"
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRIX_SANITIZE=ON -DVELTRIX_DEVELOPER=ON \
    -DVELTRIX_BENCH=OFF "-DCMAKE_CXX_FLAGS=$flags -fno-omit-frame-pointer" \
    "-DCMAKE_C_FLAGS=$flags -fno-omit-frame-pointer" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" "$@" >/dev/null
}

echo "-- AddressSanitizer + UndefinedBehaviorSanitizer: every test"
configure build-asan "-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
cmake --build build-asan -j"$jobs"
excluded="$(excluded_tests build-asan)"
echo "   left out: $(tr '|' '\n' <<<"$excluded" | wc -l) tests (heap probe, shipped-library checks)"
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E "$excluded"
echo "   $((SECONDS - started)) s so far"

echo "-- ThreadSanitizer: thread stress, instances"
configure build-tsan "-fsanitize=thread" -DVELTRIX_TOOLS=OFF
cmake --build build-tsan -j"$jobs" --target thread_stress_test effect_instance_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -R '^(ThreadStress|EffectInstanceTest)\.'
echo "   $((SECONDS - started)) s so far"

echo "-- valgrind memcheck: 1000 cycles of the shipped library, then unload"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRIX_DEVELOPER=ON >/dev/null
cmake --build build -j"$jobs" --target plugin_cycles_test veltrix_spatializer
valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --show-leak-kinds=definite,indirect,possible --keep-debuginfo=yes --error-exitcode=1 \
  --suppressions=tests/valgrind.supp build/tests/plugin_cycles_test
echo "   sanitizer suites done in $((SECONDS - started)) s"
