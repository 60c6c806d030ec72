// The PC's speaker volume as a step index on the default playback device's own step scale.
//
// The application saves the step at startup, steps the speakers down to 0 while it runs and
// restores the saved step when its dialog has closed. Main thread only (the calling thread must have
// entered its apartment); each call opens its own platform objects.
#pragma once

#include <cstdint>

// The current step of the default playback device. False on any failure, `step` then untouched.
bool GetSpeakerVolumeStep(std::uint32_t& step);

// Steps the default playback device from its current step to `target`, one step call at a time,
// stopping at the first call that fails. Reports nothing.
void SetSpeakerVolumeStep(std::uint32_t target);
