// The speaker volume as steps, on the server's volume scale (0 = silent, 65536 = 100 %).
//
// kSteps intervals: steps 0..kSteps, step k being k/kSteps of full volume, rounded. This scale
// round-trips exactly on PulseAudio and PipeWire: a volume set for step k reads back as step k.
// The step of a volume is that of its loudest channel; above 100 % counts as the top step. A step is
// applied by scaling the sink's channel volumes (their balance stays), or by setting every channel
// when all of them are at 0.
//
// Stepping away from a volume that is not exactly on the scale (say 73 %, or an unequal balance)
// and later stepping back to its step would not give it back; so the first step away from a volume
// remembers it (per sink, process-wide), and the step that returns to the remembered step sets it
// exactly, provided nothing else changed the volume in between (else the memory is dropped).
//
// Threads: any; the memory has its own lock.
#pragma once

#include <pulse/volume.h>

#include <cstdint>
#include <string>

namespace platform::pulse {

constexpr std::uint32_t kSteps = 50;

std::uint32_t StepOfVolume(pa_volume_t volume);
pa_volume_t VolumeOfStep(std::uint32_t step);

// The channel volumes for a step from `current` to `target` on sink `sink`, with the memory above.
pa_cvolume PlanStep(const std::string& sink, const pa_cvolume& current, std::uint32_t target);

// Forgets every remembered volume (tests).
void ForgetRememberedVolumes();

}  // namespace platform::pulse
