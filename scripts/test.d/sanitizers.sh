#!/usr/bin/env bash
# Sanitizer and leak suites, each in a build tree of its own next to build/:
#   build-asan  AddressSanitizer + UndefinedBehaviorSanitizer, the whole test suite;
#   build-tsan  ThreadSanitizer, the thread stress test;
#   build/      valgrind memcheck on the shipped library's create/render/release cycles.
# Any sanitizer report fails the run. Only the targets each run needs are built.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="$(nproc)"
started=$SECONDS

# Tests that cannot run in a sanitizer build, by ctest name:
#  - HeapProbe.*: the heap probe replaces malloc and pthread_mutex_lock, as the sanitizer
#    runtimes do (the real-time safety test, which uses it, is not built there);
#  - tests of the shipped library's exports and dependencies: a sanitizer build links the
#    sanitizer runtimes and the shared C++ runtime on purpose (VELTRIX_SANITIZE).
sanitizer_excluded='^HeapProbe\.|[Ee]xport|[Dd]ependenc'

configure() {  # build dir, sanitizer flags, extra cmake arguments...
  local dir="$1" flags="$2"
  shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRIX_SANITIZE=ON \
    -DVELTRIX_BENCH=OFF "-DCMAKE_CXX_FLAGS=$flags -fno-omit-frame-pointer" \
    "-DCMAKE_C_FLAGS=$flags -fno-omit-frame-pointer" \
    "-DCMAKE_EXE_LINKER_FLAGS=$flags" "-DCMAKE_SHARED_LINKER_FLAGS=$flags" "$@" >/dev/null
}

echo "-- AddressSanitizer + UndefinedBehaviorSanitizer: every test"
configure build-asan "-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all"
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" -E "$sanitizer_excluded"
echo "   $((SECONDS - started)) s so far"

echo "-- ThreadSanitizer: thread stress"
configure build-tsan "-fsanitize=thread" -DVELTRIX_TOOLS=OFF
cmake --build build-tsan -j"$jobs" --target thread_stress_test
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -R '^ThreadStress\.'
echo "   $((SECONDS - started)) s so far"

echo "-- valgrind memcheck: 1000 cycles of the shipped library, then unload"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target plugin_cycles_test veltrix_spatializer
valgrind -q --leak-check=full --errors-for-leak-kinds=definite,indirect,possible \
  --show-leak-kinds=definite,indirect,possible --keep-debuginfo=yes --error-exitcode=1 \
  --suppressions=tests/valgrind.supp build/tests/plugin_cycles_test
echo "   sanitizer suites done in $((SECONDS - started)) s"
