// The loopback format of a sink: what its monitor is recorded in, and the mix format that describes it.
//
// The sink's own rate and channel count; its sample type when a mix format can name it (unsigned
// 8-bit, signed 16-, 24- and 32-bit, 32-bit float), else the nearest one that can (24 bits in 32 and
// the companded types become 32- and 16-bit; big-endian types their little-endian twins); its channels
// in speaker-mask order when every position has a speaker bit (the server reorders them for us), else
// in the sink's order with no speaker mask.
#pragma once

#include <pulse/pulseaudio.h>

#include "platform/audio/wave_format.h"

namespace platform::pulse {

struct LoopbackFormat {
    pa_sample_spec sampleSpec;
    pa_channel_map map;
    WAVEFORMATEXTENSIBLE wave;
};

// False when the sink's description is not usable (invalid sample format or channel map).
bool LoopbackFormatFor(const pa_sample_spec& sinkSpec, const pa_channel_map& sinkMap, LoopbackFormat* out);

// Whether `format` (as handed to Initialize) is the mix format `mix`.
bool IsSameFormat(const WAVEFORMATEX& format, const WAVEFORMATEXTENSIBLE& mix);

}  // namespace platform::pulse
