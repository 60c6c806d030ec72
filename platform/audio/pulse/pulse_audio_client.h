// The audio client of one sink, and its capture client, on a FollowingLoopback: the capture starts
// on that sink and follows the default sink, and the sound server, from then on.
//
// Threads: GetMixFormat, Initialize, GetService and Start on the owner's thread; the capture client
// on one thread at a time (the capture thread).
#pragma once

#include <memory>
#include <string>

#include "platform/audio/audio_client.h"
#include "platform/audio/pulse/pulse_context.h"

namespace platform::pulse {

std::shared_ptr<IAudioClient> NewPulseAudioClient(std::shared_ptr<PulseContext> context,
                                                  std::string sinkName);

}  // namespace platform::pulse
