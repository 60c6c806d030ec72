// The converter of the capture engine and its helpers: each captured packet goes, in the mix format,
// through the resampler into the stream format and on into the ring buffer.
#include "capture/format_conversion.h"

#include <algorithm>
#include <cstring>

#include "capture/loopback_capture.h"
#include "platform/audio/media_system.h"
#include "platform/audio/mmdevice.h"

using namespace platform;

// The tag alone decides, except for an extensible format, where the sub-format does. `*subtype` is
// written only on the paths that return S_OK, so a caller must check the result before it uses the
// GUID.
HRESULT GetAudioSubtype(const WAVEFORMATEX& format, GUID* subtype) {
    switch (format.wFormatTag) {
        case WAVE_FORMAT_PCM:
            *subtype = MFAudioFormat_PCM;
            return S_OK;
        case WAVE_FORMAT_IEEE_FLOAT:
            *subtype = MFAudioFormat_Float;
            return S_OK;
        case WAVE_FORMAT_DTS:
            *subtype = MFAudioFormat_DTS;
            return S_OK;
        case WAVE_FORMAT_DRM:
            *subtype = MFAudioFormat_DRM;
            return S_OK;
        case WAVE_FORMAT_WMAVOICE9:
            *subtype = MFAudioFormat_MSP1;
            return S_OK;
        case WAVE_FORMAT_MPEG:
            *subtype = MFAudioFormat_MPEG;
            return S_OK;
        case WAVE_FORMAT_MPEGLAYER3:
            *subtype = MFAudioFormat_MP3;
            return S_OK;
        case WAVE_FORMAT_DOLBY_AC3_SPDIF:
            *subtype = MFAudioFormat_Dolby_AC3_SPDIF;
            return S_OK;
        case WAVE_FORMAT_WMAUDIO2:
            *subtype = MFAudioFormat_WMAudioV8;
            return S_OK;
        case WAVE_FORMAT_WMAUDIO3:
            *subtype = MFAudioFormat_WMAudioV9;
            return S_OK;
        case WAVE_FORMAT_WMAUDIO_LOSSLESS:
            *subtype = MFAudioFormat_WMAudio_Lossless;
            return S_OK;
        case WAVE_FORMAT_WMASPDIF:
            *subtype = MFAudioFormat_WMASPDIF;
            return S_OK;
        case WAVE_FORMAT_MPEG_ADTS_AAC:
            *subtype = MFAudioFormat_ADTS;
            return S_OK;
        case WAVE_FORMAT_MPEG_HEAAC:
            *subtype = MFAudioFormat_AAC;
            return S_OK;
        case WAVE_FORMAT_EXTENSIBLE: {
            // Only a record that is long enough to be extensible has a sub-format to read.
            if (format.cbSize < kWaveFormatExtensibleExtraBytes) {
                return E_INVALIDARG;
            }
            // The cast reads beyond the end of a plain WAVEFORMATEX. The caller's record must
            // therefore really be followed in memory by the bytes its cbSize claims; a copy of
            // just the WAVEFORMATEX part, with cbSize left as it was, must not be passed.
            const auto& extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE&>(format);
            if (extensible.SubFormat == KSDATAFORMAT_SUBTYPE_PCM) {
                *subtype = MFAudioFormat_PCM;
                return S_OK;
            }
            if (extensible.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
                *subtype = MFAudioFormat_Float;
                return S_OK;
            }
            return E_INVALIDARG;
        }
        default:
            return E_INVALIDARG;
    }
}

// `*type` is assigned only after every step that is checked has succeeded, so on failure the
// caller's pointer keeps what it held.
HRESULT CreateMediaTypeFromWaveFormat(const WAVEFORMATEX& format, std::shared_ptr<IMFMediaType>* type) {
    std::shared_ptr<IMFMediaType> made;
    HRESULT hr = MFCreateMediaType(&made);
    if (Failed(hr)) {
        return hr;
    }
    GUID subtype{};
    hr = GetAudioSubtype(format, &subtype);
    if (Failed(hr)) {
        return hr;  // `made` is released here
    }
    // Bytes of one frame: 2 channels of 32-bit samples give 2 * (32 / 8) = 8, and at 48000 Hz the
    // average below becomes 384000 bytes a second.
    const std::uint32_t blockAlign = format.nChannels * (format.wBitsPerSample / 8u);
    made->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    made->SetGUID(MF_MT_SUBTYPE, subtype);
    made->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, format.nChannels);
    made->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, format.nSamplesPerSec);
    made->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, blockAlign);
    made->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, format.nSamplesPerSec * blockAlign);
    made->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, format.wBitsPerSample);
    made->SetUINT32(MF_MT_ALL_SAMPLES_INDEPENDENT, 1);
    *type = std::move(made);
    return hr;
}

// The sample and the buffer handed out belong together: the buffer is the one the sample holds.
// The converter relies on this when it fills or reads bytes through the buffer and passes only the
// sample to a transform. Both outputs are set at the end or not at all.
HRESULT CreateSampleWithBuffer(std::uint32_t size, std::shared_ptr<IMFSample>* sample,
                               std::shared_ptr<IMFMediaBuffer>* buffer) {
    std::shared_ptr<IMFSample> newSample;
    HRESULT hr = MFCreateSample(&newSample);
    if (Failed(hr)) {
        return hr;
    }
    std::shared_ptr<IMFMediaBuffer> newBuffer;
    hr = MFCreateMemoryBuffer(size, &newBuffer);
    if (Failed(hr)) {
        return hr;
    }
    hr = newSample->AddBuffer(newBuffer);
    if (Failed(hr)) {
        return hr;
    }
    *sample = std::move(newSample);
    *buffer = std::move(newBuffer);
    return S_OK;
}

// Each step runs only if the one before it succeeded, and the transform is handed out only once
// both types are accepted. A caller can therefore take a non-null resampler as fully configured,
// and a null one as a reason to try again.
HRESULT CreateResampler(const WAVEFORMATEX& input, const WAVEFORMATEX& output,
                        std::shared_ptr<IMFTransform>* resampler) {
    std::shared_ptr<IMFTransform> transform;
    HRESULT hr = CoCreateInstance(CLSID_CResamplerMediaObject, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IMFTransform, &transform);
    if (Failed(hr)) {
        return hr;
    }
    std::shared_ptr<IMFMediaType> inputType;
    hr = CreateMediaTypeFromWaveFormat(input, &inputType);
    if (Succeeded(hr)) {
        hr = transform->SetInputType(0, inputType, 0);
    }
    if (Succeeded(hr)) {
        std::shared_ptr<IMFMediaType> outputType;
        hr = CreateMediaTypeFromWaveFormat(output, &outputType);
        if (Succeeded(hr)) {
            hr = transform->SetOutputType(0, outputType, 0);
        }
    }
    if (Succeeded(hr)) {
        *resampler = std::move(transform);
    }
    return hr;  // the types (and on failure the transform) are released on the way out
}

// `size` is in bytes of the mix format and serves for both buffers. DataStep derives it from the
// first packet: 480 frames of 8 bytes are 3840 bytes, so each buffer gets 3840000.
void CLoopbackCapture::CreateConverter(std::int32_t size) {
    m_inBufferSize = size;
    m_outBufferSize = size;
    HRESULT hr =
        CreateSampleWithBuffer(static_cast<std::uint32_t>(m_inBufferSize), &m_pInSample, &m_pInBuffer);
    if (Succeeded(hr)) {
        hr =
            CreateSampleWithBuffer(static_cast<std::uint32_t>(m_outBufferSize), &m_pOutSample, &m_pOutBuffer);
    }
    // The resampler is made last on purpose: DataStep tests only m_pResampler, so once that is
    // set, both samples and both buffers must exist too.
    if (Succeeded(hr) && m_pMixFormat != nullptr) {
        hr = CreateResampler(*m_pMixFormat, m_outFormat, &m_pResampler);
    } else if (Succeeded(hr)) {
        hr = E_POINTER;
    }
    if (Failed(hr)) {
        // The next data packet starts a clean attempt.
        m_pInBuffer.reset();
        m_pInSample.reset();
        m_pOutBuffer.reset();
        m_pOutSample.reset();
        m_pResampler.reset();
    }
}

// Needs a converter that CreateConverter has completed. The same input sample is filled anew for
// each packet, and after success it still holds the packet for the extra rates.
HRESULT CLoopbackCapture::ConvertInput(const std::uint8_t* data, std::uint32_t bytes, std::uint32_t flags) {
    std::uint8_t* memory = nullptr;
    std::uint32_t maxLength = 0;
    HRESULT hr = m_pInBuffer->Lock(&memory, &maxLength, nullptr);
    if (Failed(hr)) {
        return hr;
    }
    const std::uint32_t n = std::min(bytes, maxLength);  // a packet longer than the buffer loses its tail
    // For a packet flagged silent the captured bytes are not looked at. Zeros, which are silence
    // in float and in signed PCM, go through the resampler instead, so the stream keeps its length
    // in time.
    if ((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0) {
        std::memset(memory, 0, n);
    } else if (n > 0) {
        std::memcpy(memory, data, n);
    }
    // The buffer is far larger than a usual packet and still holds bytes of earlier ones behind
    // this packet. The current length is what keeps the transform from taking those as well.
    hr = m_pInBuffer->SetCurrentLength(n);
    if (Succeeded(hr)) {
        hr = m_pResampler->ProcessInput(0, m_pInSample, 0);
    }
    // Reached after success and failure alike, so every Lock that succeeded is matched by one
    // Unlock.
    m_pInBuffer->Unlock();
    return hr;
}

// DataStep ignores the result: when the resampler has no output yet, this packet simply adds
// nothing to the ring and the next one continues.
HRESULT CLoopbackCapture::ConvertOutput() {
    return TakeOutput(*m_pResampler, m_pRing);
}

// The other rates share the converter's samples; each one's resampler is made by the first packet
// that gets here, and one that could not be made is tried again by the next packet.
void CLoopbackCapture::ConvertExtraRates() {
    for (ExtraRate& extra : m_extraRates) {
        if (!extra.resampler && m_pMixFormat != nullptr) {
            CreateResampler(*m_pMixFormat, extra.format, &extra.resampler);
        }
        // The input sample still holds the packet that ConvertInput put there.
        if (extra.resampler && Succeeded(extra.resampler->ProcessInput(0, m_pInSample, 0))) {
            // extra.ring is not null here, since SetStreamRates keeps no rate without a ring.
            TakeOutput(*extra.resampler, extra.ring.get());
        }
    }
}

// All resamplers deliver into the same output sample, so the bytes must be in `ring` before this
// is called for the next transform.
HRESULT CLoopbackCapture::TakeOutput(IMFTransform& transform, CPcmRingBuffer* ring) {
    MFT_OUTPUT_DATA_BUFFER output{0, m_pOutSample, 0, nullptr};
    std::uint32_t status = 0;
    HRESULT hr = transform.ProcessOutput(0, 1, &output, &status);
    // Drops only the reference held by the local record; m_pOutSample keeps the sample for the
    // next call.
    output.pSample.reset();
    if (Failed(hr)) {
        return hr;  // nothing converted (the transform may need more input): nothing written
    }
    std::uint8_t* memory = nullptr;
    // m_pOutBuffer is the buffer inside m_pOutSample, so the converted bytes can be read here
    // without asking the sample for them.
    hr = m_pOutBuffer->Lock(&memory, nullptr, nullptr);
    if (Failed(hr)) {
        return hr;
    }
    std::uint32_t length = 0;
    hr = m_pOutBuffer->GetCurrentLength(&length);
    // The length fits the signed type because the buffer's own size came from an int32. Write
    // takes a block whole, or not at all if it is longer than the ring.
    if (Succeeded(hr) && ring != nullptr) {
        ring->Write(memory, static_cast<std::int32_t>(length));
    }
    m_pOutBuffer->Unlock();
    return hr;
}
