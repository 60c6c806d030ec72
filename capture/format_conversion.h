// Format conversion helpers: media types from wave formats, samples with their buffer, and the
// resampler set up from one wave format to another. The converter itself (CreateConverter,
// ConvertInput, ConvertOutput) belongs to CLoopbackCapture.
//
// No state of their own; any thread. What they hand out belongs to the caller.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio/guid.h"
#include "platform/audio/media_buffer.h"
#include "platform/audio/media_type.h"
#include "platform/audio/transform.h"
#include "platform/audio/wave_format.h"
#include "platform/result.h"

// The audio subtype of a format: PCM, float and the compressed tags by the tag, an extensible
// format by its PCM or float sub-format. E_INVALIDARG for any other.
platform::HRESULT GetAudioSubtype(const platform::WAVEFORMATEX& format, platform::GUID* subtype);

// A new media type: major type audio, the subtype, channels, rate, block alignment and average
// bytes per second (both computed from channels and bits, not taken from the record), bits per
// sample, all samples independent; in that order, nothing else.
platform::HRESULT CreateMediaTypeFromWaveFormat(const platform::WAVEFORMATEX& format,
                                                std::shared_ptr<platform::IMFMediaType>* type);

// A new sample holding a new memory buffer of `size` bytes.
platform::HRESULT CreateSampleWithBuffer(std::uint32_t size, std::shared_ptr<platform::IMFSample>* sample,
                                         std::shared_ptr<platform::IMFMediaBuffer>* buffer);

// The audio resampler with its input type from `input` and its output type from `output`.
platform::HRESULT CreateResampler(const platform::WAVEFORMATEX& input, const platform::WAVEFORMATEX& output,
                                  std::shared_ptr<platform::IMFTransform>* resampler);
