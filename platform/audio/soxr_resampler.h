// The real audio resampler transform, on libsoxr.
//
// Input: PCM (8, 16, 24, 32 bits) or float (32, 64 bits), any rate from 1000 to 768000 Hz, 1 to 64
// channels, mixed to stereo by StereoMix. Output: 16-bit PCM stereo at any rate in that range.
// At an output rate equal to the input's nothing is resampled: 16-bit stereo input comes out as it
// went in, sample for sample; other input is mixed to stereo and rounded to 16 bits (clipped, no
// dither) without any filter or delay.
// Converted frames that the caller's output buffer cannot take wait for the next ProcessOutput;
// at most one second of them is kept (older frames give way: a caller that stops taking output
// loses audio instead of growing memory without end).
//
// Threads: one thread at a time.
#pragma once

#include <memory>

#include "platform/audio/transform.h"

namespace platform {

std::shared_ptr<IMFTransform> NewSoxrResampler();

}  // namespace platform
