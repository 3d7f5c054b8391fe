#!/usr/bin/env bash
# Installs what is missing, builds in release mode, and renders the built-in test signal
# circling the listener: demo/orbit.wav to listen to and demo/orbit.png to look at.
set -euo pipefail
cd "$(dirname "$0")"
root="$(pwd)"

# Only what building the plug-in and veltrix-render needs; ./test.sh installs the rest.
scripts/install-deps.sh core binaural tool
echo "Building the plug-in and veltrix-render (release) in build-release/ ..."
# The build's output is shown only when it fails.
log="build-release/demo-build.log"
mkdir -p build-release
if ! { cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DVELTRIX_TESTS=OFF \
  -DVELTRIX_BENCH=OFF && cmake --build build-release -j"$(nproc)"; } >"$log" 2>&1; then
  cat "$log" >&2
  echo "demo.sh: the build failed; its output is above and in $log" >&2
  exit 1
fi

mkdir -p demo
echo "Rendering the demo ..."
# 8 s of speech-like bursts, 1.5 m from the head, one turn every 4 s, starting straight ahead
# and turning to the right.
summary="$(build-release/veltrix-render --signal speech demo/orbit.wav --orbit 1.5,4 --plot demo/orbit.png)"
echo "$summary"

cat <<TEXT

  Sound:   $root/demo/orbit.wav
  Picture: $root/demo/orbit.png

Put on headphones (loudspeakers mix the two ears and lose the effect) and play orbit.wav.
A voice-like murmur starts straight ahead of you, moves to your right, passes behind you,
comes round your left and back to the front: twice, once every 4 seconds.

orbit.png shows the same from above: the path around your head on the left, and on the right
the level at each ear over time, blue for the left ear and red for the right; the ear the
source is nearer to is the louder one.
TEXT
if [[ "$summary" == *"passed its input through"* ]]; then
  cat <<TEXT

Note: this build's plug-in has no HRTF processor yet, so it passes the sound through unchanged
and both ears hear the same. The demo circles the head once the portable processor is built in.
TEXT
fi
