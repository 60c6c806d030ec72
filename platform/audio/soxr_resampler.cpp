#include "platform/audio/soxr_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/audio/stereo_mix.h"

namespace platform {
namespace {

constexpr std::uint32_t kMinRate = 1000;
constexpr std::uint32_t kMaxRate = 768000;
constexpr std::size_t kChunkFrames = 4096;  // input frames mixed and resampled per step

struct AudioType {
    GUID subtype;
    std::uint32_t channels;
    std::uint32_t rate;
    std::uint32_t bits;
};

HRESULT ReadAudioType(IMFMediaType& type, AudioType* out) {
    GUID major{};
    if (Failed(type.GetGUID(MF_MT_MAJOR_TYPE, &major)) || !(major == MFMediaType_Audio)) {
        return MF_E_INVALIDMEDIATYPE;
    }
    AudioType t{};
    if (Failed(type.GetGUID(MF_MT_SUBTYPE, &t.subtype)) ||
        Failed(type.GetUINT32(MF_MT_AUDIO_NUM_CHANNELS, &t.channels)) ||
        Failed(type.GetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, &t.rate)) ||
        Failed(type.GetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, &t.bits))) {
        return MF_E_INVALIDMEDIATYPE;
    }
    if (t.rate < kMinRate || t.rate > kMaxRate || t.channels == 0) {
        return MF_E_INVALIDMEDIATYPE;
    }
    std::uint32_t blockAlign = 0;
    if (Succeeded(type.GetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, &blockAlign)) &&
        blockAlign != t.channels * (t.bits / 8)) {
        return MF_E_INVALIDMEDIATYPE;
    }
    *out = t;
    return S_OK;
}

class SoxrResampler final : public IMFTransform {
public:
    ~SoxrResampler() override { DropResampler(); }

    HRESULT SetInputType(std::uint32_t streamId, const std::shared_ptr<IMFMediaType>& type,
                         std::uint32_t flags) override {
        if (streamId != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!type) {
            if ((flags & MFT_SET_TYPE_TEST_ONLY) == 0) {
                m_inType.reset();
                DropResampler();
            }
            return S_OK;
        }
        AudioType t{};
        StereoMix mix;
        if (Failed(ReadAudioType(*type, &t))) {
            return MF_E_INVALIDMEDIATYPE;
        }
        StereoMix::SampleType sampleType;
        if (t.subtype == MFAudioFormat_PCM) {
            sampleType = StereoMix::SampleType::Pcm;
        } else if (t.subtype == MFAudioFormat_Float) {
            sampleType = StereoMix::SampleType::Float;
        } else {
            return MF_E_INVALIDMEDIATYPE;
        }
        if (!mix.Configure(sampleType, t.bits, t.channels)) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if ((flags & MFT_SET_TYPE_TEST_ONLY) != 0) {
            return S_OK;
        }
        m_inType = type;
        m_in = t;
        m_mix = mix;
        return Rebuild();
    }

    HRESULT SetOutputType(std::uint32_t streamId, const std::shared_ptr<IMFMediaType>& type,
                          std::uint32_t flags) override {
        if (streamId != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!type) {
            if ((flags & MFT_SET_TYPE_TEST_ONLY) == 0) {
                m_outType.reset();
                DropResampler();
            }
            return S_OK;
        }
        AudioType t{};
        if (Failed(ReadAudioType(*type, &t)) || !(t.subtype == MFAudioFormat_PCM) || t.bits != 16 ||
            t.channels != 2) {
            return MF_E_INVALIDMEDIATYPE;
        }
        if ((flags & MFT_SET_TYPE_TEST_ONLY) != 0) {
            return S_OK;
        }
        m_outType = type;
        m_out = t;
        return Rebuild();
    }

    HRESULT ProcessInput(std::uint32_t streamId, const std::shared_ptr<IMFSample>& sample,
                         std::uint32_t /*flags*/) override {
        if (streamId != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!Ready()) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        if (!sample) {
            return E_POINTER;
        }
        std::uint32_t count = 0;
        HRESULT hr = sample->GetBufferCount(&count);
        if (Failed(hr)) {
            return hr;
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            std::shared_ptr<IMFMediaBuffer> buffer;
            hr = sample->GetBufferByIndex(i, &buffer);
            if (Failed(hr)) {
                return hr;
            }
            std::uint8_t* data = nullptr;
            std::uint32_t length = 0;
            hr = buffer->Lock(&data, nullptr, &length);
            if (Failed(hr)) {
                return hr;
            }
            // A trailing partial frame cannot be converted and is dropped.
            Convert(data, length / m_mix.FrameBytes());
            buffer->Unlock();
        }
        return S_OK;
    }

    HRESULT ProcessOutput(std::uint32_t /*flags*/, std::uint32_t outputBufferCount,
                          MFT_OUTPUT_DATA_BUFFER* outputSamples, std::uint32_t* status) override {
        if (outputSamples == nullptr || status == nullptr) {
            return E_POINTER;
        }
        if (outputBufferCount != 1 || !outputSamples[0].pSample) {
            return E_INVALIDARG;
        }
        if (outputSamples[0].dwStreamID != 0) {
            return MF_E_INVALIDSTREAMNUMBER;
        }
        if (!Ready()) {
            return MF_E_TRANSFORM_TYPE_NOT_SET;
        }
        *status = 0;
        outputSamples[0].dwStatus = 0;
        const std::size_t pendingFrames = PendingFrames();
        if (pendingFrames == 0) {
            return MF_E_TRANSFORM_NEED_MORE_INPUT;
        }
        std::shared_ptr<IMFMediaBuffer> buffer;
        HRESULT hr = outputSamples[0].pSample->GetBufferByIndex(0, &buffer);
        if (Failed(hr)) {
            return hr;
        }
        std::uint8_t* data = nullptr;
        std::uint32_t maxLength = 0;
        hr = buffer->Lock(&data, &maxLength, nullptr);
        if (Failed(hr)) {
            return hr;
        }
        const std::size_t frames = std::min<std::size_t>(pendingFrames, maxLength / kOutFrameBytes);
        if (frames == 0) {
            buffer->Unlock();
            return MF_E_BUFFERTOOSMALL;
        }
        std::memcpy(data, m_pending.data() + 2 * m_pendingStart, frames * kOutFrameBytes);
        hr = buffer->SetCurrentLength(static_cast<std::uint32_t>(frames * kOutFrameBytes));
        buffer->Unlock();
        if (Failed(hr)) {
            return hr;
        }
        m_pendingStart += frames;
        if (PendingFrames() == 0) {
            m_pending.clear();
            m_pendingStart = 0;
        } else {
            outputSamples[0].dwStatus = MFT_OUTPUT_DATA_BUFFER_INCOMPLETE;
        }
        return S_OK;
    }

private:
    static constexpr std::size_t kOutFrameBytes = 4;

    std::size_t PendingFrames() const { return m_pending.size() / 2 - m_pendingStart; }

    bool Ready() const { return m_soxr != nullptr || m_sameRate; }

    void DropResampler() {
        if (m_soxr != nullptr) {
            soxr_delete(m_soxr);
            m_soxr = nullptr;
        }
        m_sameRate = false;
        m_pending.clear();
        m_pendingStart = 0;
    }

    // Low-latency set-up, chosen by measurement (bench/capture/resampler_bench): libsoxr's 16-bit
    // quality recipe (linear phase, 0.913 passband) with the stopband edge moved from 1.0 to 1.05 of
    // the output's Nyquist frequency, and the smallest DFT sizes (2^8, 2^9). The wider transition band
    // makes the filter about 1.6 times shorter; the small DFTs stop the library from collecting big
    // blocks. What only that last 5 % lets through folds back above 15.2 kHz at 32 kHz and is at
    // least 100 dB down below 16.8 kHz input. Streaming 10 ms packets from 48 or 44.1 kHz, it holds
    // back 2.5-2.8 ms on average (at most 4 ms), where the default high-quality set-up holds back
    // 18-20 ms; THD+N of a -1 dBFS 997 Hz sine stays at the 16-bit floor (-97 dB). No dither: at
    // this level dither only adds noise (-92 dB with the library's default TPDF).
    //
    // At equal rates there is nothing to resample and no filter is run: 16-bit stereo is handed on
    // as it came, anything else is mixed to stereo and rounded to 16 bits (no dither, clipped).
    HRESULT Rebuild() {
        DropResampler();
        if (!m_inType || !m_outType) {
            return S_OK;
        }
        m_maxPendingFrames = m_out.rate;  // one second
        if (m_in.rate == m_out.rate) {
            m_sameRate = true;
            m_stereo.assign(2 * kChunkFrames, 0.0f);
            m_pending.reserve(2 * (m_maxPendingFrames + kChunkFrames));
            return S_OK;
        }
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_INT16_I);
        io.flags = SOXR_NO_DITHER;
        soxr_quality_spec_t quality = soxr_quality_spec(SOXR_16_BITQ, SOXR_LINEAR_PHASE);
        quality.stopband_begin = 1.05;
        soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        runtime.log2_min_dft_size = 8;
        runtime.log2_large_dft_size = 9;
        soxr_error_t error = nullptr;
        m_soxr = soxr_create(m_in.rate, m_out.rate, 2, &error, &io, &quality, &runtime);
        if (error != nullptr || m_soxr == nullptr) {
            if (m_soxr != nullptr) {
                soxr_delete(m_soxr);
                m_soxr = nullptr;
            }
            return MF_E_INVALIDMEDIATYPE;
        }
        m_stereo.assign(2 * kChunkFrames, 0.0f);
        m_pending.reserve(2 * (m_maxPendingFrames + OutFramesFor(kChunkFrames)));
        return S_OK;
    }

    // An upper bound of the output frames that `inFrames` input frames can release at once.
    std::size_t OutFramesFor(std::size_t inFrames) const { return inFrames * m_out.rate / m_in.rate + 1024; }

    void Convert(const std::uint8_t* data, std::size_t frames) {
        if (m_sameRate) {
            ConvertSameRate(data, frames);
            return;
        }
        const std::size_t frameBytes = m_mix.FrameBytes();
        while (frames > 0) {
            const std::size_t n = std::min(frames, kChunkFrames);
            m_mix.Process(data, n, m_stereo.data());
            std::size_t fed = 0;
            while (fed < n) {
                const std::size_t room = OutFramesFor(n - fed);
                const std::size_t end = m_pending.size();
                m_pending.resize(end + 2 * room);
                std::size_t inDone = 0;
                std::size_t outDone = 0;
                soxr_process(m_soxr, m_stereo.data() + 2 * fed, n - fed, &inDone, m_pending.data() + end,
                             room, &outDone);
                m_pending.resize(end + 2 * outDone);
                fed += inDone;
                if (inDone == 0 && outDone == 0) {
                    break;  // the library takes nothing more: drop the rest of this chunk
                }
            }
            data += n * frameBytes;
            frames -= n;
            TrimPending();
        }
    }

    void ConvertSameRate(const std::uint8_t* data, std::size_t frames) {
        const bool asItCame = m_in.subtype == MFAudioFormat_PCM && m_in.bits == 16 && m_in.channels == 2;
        const std::size_t frameBytes = m_mix.FrameBytes();
        while (frames > 0) {
            const std::size_t n = std::min(frames, kChunkFrames);
            const std::size_t end = m_pending.size();
            m_pending.resize(end + 2 * n);
            std::int16_t* out = m_pending.data() + end;
            if (asItCame) {
                std::memcpy(out, data, n * kOutFrameBytes);
            } else {
                m_mix.Process(data, n, m_stereo.data());
                for (std::size_t i = 0; i < 2 * n; ++i) {
                    const float scaled = m_stereo[i] * 32768.0f;
                    out[i] = std::isnan(scaled) ? std::int16_t{0}
                                                : static_cast<std::int16_t>(
                                                      std::lrint(std::clamp(scaled, -32768.0f, 32767.0f)));
                }
            }
            data += n * frameBytes;
            frames -= n;
            TrimPending();
        }
    }

    // Keeps at most m_maxPendingFrames frames, dropping the oldest, and moves them to the front.
    void TrimPending() {
        std::size_t pending = PendingFrames();
        if (pending > m_maxPendingFrames) {
            m_pendingStart += pending - m_maxPendingFrames;
            pending = m_maxPendingFrames;
        }
        if (m_pendingStart > 0) {
            std::memmove(m_pending.data(), m_pending.data() + 2 * m_pendingStart, pending * kOutFrameBytes);
            m_pending.resize(2 * pending);
            m_pendingStart = 0;
        }
    }

    std::shared_ptr<IMFMediaType> m_inType;
    std::shared_ptr<IMFMediaType> m_outType;
    AudioType m_in{};
    AudioType m_out{};
    StereoMix m_mix;
    soxr_t m_soxr = nullptr;
    bool m_sameRate = false;  // input and output rates are equal: no soxr
    std::vector<float> m_stereo;          // one chunk of mixed input
    std::vector<std::int16_t> m_pending;  // converted frames not yet handed out, from m_pendingStart on
    std::size_t m_pendingStart = 0;
    std::size_t m_maxPendingFrames = 0;
};

}  // namespace

std::shared_ptr<IMFTransform> NewSoxrResampler() {
    return std::make_shared<SoxrResampler>();
}

}  // namespace platform
