// The endpoint volume of one sink, as the steps of volume_steps.h.
//
// Threads: one thread at a time, never the libpulse loop's.
#pragma once

#include <memory>
#include <string>

#include "platform/audio/endpoint_volume.h"
#include "platform/audio/pulse/pulse_context.h"

namespace platform::pulse {

std::shared_ptr<IAudioEndpointVolume> NewPulseEndpointVolume(std::shared_ptr<PulseContext> context,
                                                             std::string sinkName);

}  // namespace platform::pulse
