// How many portable processors are alive in the process.
#pragma once

namespace veltrix::binaural {

// Counted by every processor from its creation to its destruction, on whichever thread those
// happen. The per-rate caches free their memory when the library is unloaded only while this is
// zero: a game that exits with a voice still rendering on its audio thread must not have the
// responses freed under that voice by the exit's static destructors.
void CountProcessorCreated() noexcept;
void CountProcessorDestroyed() noexcept;
bool AnyProcessorAlive() noexcept;

}  // namespace veltrix::binaural
