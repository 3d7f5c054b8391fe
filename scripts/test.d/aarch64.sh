#!/usr/bin/env bash
# Linux on aarch64: cross-builds the shipped library and the core and binaural tests with
# Debian's g++-aarch64-linux-gnu in build-aarch64/ and runs them under qemu's user-mode
# emulation (cmake/aarch64-linux-gnu.cmake): the core and binaural tests at the NEON level, which
# every AArch64 CPU runs; the kernel, FFT, frame-loop and stored-rendering tests at the baseline
# level as well; the shipped library's exports and dependencies, and a host that loads it.
# Left out, to stay lean under emulation: statistics of the embedded table (the same bytes on
# every architecture, generated on the build machine) and of the room's tail density.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs="$(nproc)"
started=$SECONDS

targets=(veltrix_spatializer binaural_test hrir_set_test block_renderer_test cpu_features_test
  effect_instance_test processor_rebuild_test library_exports_test host_level_test)
cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRIX_DEVELOPER=ON -DVELTRIX_TESTS=ON \
  -DVELTRIX_BENCH=OFF -DVELTRIX_TOOLS=OFF >/dev/null
cmake --build build-aarch64 -j"$jobs" --target "${targets[@]}"
at_neon='@neon$'
at_baseline='^(BinauralKernels|BinauralFft|BinauralReference|BlockRendererTest|LiveVoice)\..*@baseline$'
plain='^(CpuFeatures|EffectInstanceTest|ProcessorRebuildTest|RebuildTrigger|LibraryExports|HostLevelTest)\.'
ctest --test-dir build-aarch64 --output-on-failure -j"$jobs" -R "$at_neon|$at_baseline|$plain" \
  -E '^(EmbeddedHrirTable\.|BinauralRoom\.EachRoomIsDenseDampedAndCoherentLikeAHead)'
echo "   aarch64 suite done in $((SECONDS - started)) s"
