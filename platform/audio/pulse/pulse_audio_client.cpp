/*
 * Offers a sink's loopback audio through the Windows audio client interfaces, in shared mode and
 * in the sink's mix format only. Initialize opens the FollowingLoopback, and until it has
 * succeeded GetService and Start are refused; GetMixFormat may come before it to learn the format.
 * The capture client shares ownership of that stream, so it keeps working after the audio client
 * is gone, and it reads packets straight out of the stream's queue.
 */
#include "platform/audio/pulse/pulse_audio_client.h"

#include <chrono>
#include <cstring>
#include <optional>

#include "platform/audio/pulse/following_loopback.h"
#include "platform/audio/pulse/pulse_formats.h"
#include "platform/audio/pulse/pulse_queries.h"

namespace platform::pulse {
namespace {

class PulseCaptureClient final : public IAudioCaptureClient {
public:
    explicit PulseCaptureClient(std::shared_ptr<FollowingLoopback> stream) : m_stream(std::move(stream)) {}

    HRESULT GetNextPacketSize(std::uint32_t* frames) override {
        if (frames == nullptr) {
            return E_POINTER;
        }
        if (!m_stream->Alive()) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        *frames = static_cast<std::uint32_t>(m_stream->Queue().NextPacketFrames());
        return S_OK;
    }

    // Lends out the queue's next packet in place, without copying. The packet stays in the queue
    // until ReleaseBuffer, and a second call before that is refused.
    HRESULT GetBuffer(std::uint8_t** data, std::uint32_t* frames, std::uint32_t* flags,
                      std::uint64_t* devicePosition, std::uint64_t* qpcPosition) override {
        if (data == nullptr || frames == nullptr || flags == nullptr) {
            return E_POINTER;
        }
        if (m_held > 0) {
            return AUDCLNT_E_OUT_OF_ORDER;
        }
        if (!m_stream->Alive()) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        bool discontinuity = false;
        const std::size_t n = m_stream->Queue().Acquire(data, &discontinuity);
        *frames = static_cast<std::uint32_t>(n);
        *flags = discontinuity ? AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY : 0;
        if (devicePosition != nullptr) {
            *devicePosition = m_position;
        }
        if (qpcPosition != nullptr) {
            // The time of this call, not of the recording, in units of 100 ns: 1,500,000 ns gives
            // 15,000.
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            *qpcPosition = static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100);
        }
        // Nothing is held after an empty result, so the next GetBuffer may follow without a
        // ReleaseBuffer.
        if (n == 0) {
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        m_held = n;
        return S_OK;
    }

    // All or nothing: with 480 frames held, 480 frees them and 240 is refused. 0 ends the hold but
    // leaves the frames in the queue, so the next GetBuffer starts at the same frame.
    HRESULT ReleaseBuffer(std::uint32_t frames) override {
        if (frames == 0) {
            m_held = 0;
            return S_OK;
        }
        if (frames != m_held) {
            return AUDCLNT_E_INVALID_SIZE;
        }
        m_stream->Queue().Release(frames);
        m_position += frames;
        m_held = 0;
        return S_OK;
    }

    // The queue's arrivals: every stream the follower opens writes into that one queue.
    Wakeup* PacketWakeup() override { return &m_stream->Queue().Arrivals(); }

private:
    std::shared_ptr<FollowingLoopback> m_stream;
    // Frames of the packet lent out by GetBuffer, 0 when there is none.
    std::size_t m_held = 0;
    // Frames released through this client so far, which makes it the position of the next packet's
    // first frame.
    std::uint64_t m_position = 0;
};

class PulseAudioClient final : public IAudioClient {
public:
    PulseAudioClient(std::shared_ptr<PulseContext> context, std::string sinkName)
        : m_context(std::move(context)), m_sinkName(std::move(sinkName)) {}

    HRESULT GetMixFormat(WAVEFORMATEX** format) override {
        if (format == nullptr) {
            return E_POINTER;
        }
        *format = nullptr;
        LoopbackFormat mix{};
        const HRESULT hr = ReadMixFormat(&mix);
        if (Failed(hr)) {
            return hr;
        }
        // The caller owns this memory and frees it with CoTaskMemFree.
        auto* copy = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (copy == nullptr) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(copy, &mix.wave, sizeof(WAVEFORMATEXTENSIBLE));
        *format = &copy->Format;
        // Remembered only once the caller really has the format, for Initialize to compare
        // against.
        m_handedOut = mix;
        return S_OK;
    }

    HRESULT Initialize(AUDCLNT_SHAREMODE shareMode, std::uint32_t streamFlags, REFERENCE_TIME bufferDuration,
                       REFERENCE_TIME periodicity, const WAVEFORMATEX* format,
                       const GUID* /*sessionGuid*/) override {
        // A set m_stream is the mark of an initialized client.
        if (m_stream) {
            return AUDCLNT_E_ALREADY_INITIALIZED;
        }
        if (format == nullptr) {
            return E_POINTER;
        }
        if (shareMode != AUDCLNT_SHAREMODE_SHARED) {
            return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        }
        // Only loopback capture is offered: this program never plays.
        if ((streamFlags & AUDCLNT_STREAMFLAGS_LOOPBACK) == 0 || periodicity != 0 || bufferDuration < 0) {
            // A negative duration must not reach the cast below: -10000 / 10000 is -1, which
            // becomes 4294967295 as a 32-bit unsigned.
            return E_INVALIDARG;
        }
        // The format handed out by GetMixFormat stands, even if the sink has moved to another rate
        // since (PulseAudio moves idle sinks between rates); the server converts.
        LoopbackFormat mix{};
        if (m_handedOut) {
            mix = *m_handedOut;
        } else {
            const HRESULT hr = ReadMixFormat(&mix);
            if (Failed(hr)) {
                return hr;
            }
        }
        // No conversion to a format of the caller's choice is offered: anything but the mix format
        // is turned down.
        if (!IsSameFormat(*format, mix.wave)) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        // REFERENCE_TIME counts 100 ns units, 10000 to the millisecond: 200000 gives 20, and
        // anything below 10000 gives 0.
        const auto fragmentMs = static_cast<unsigned>(bufferDuration / 10000);
        return FollowingLoopback::Open(m_context, m_sinkName, mix, fragmentMs, &m_stream);
    }

    // Each call makes a new capture client with its own hold and position, but all of them read
    // the same queue, which allows one reader.
    HRESULT GetService(const GUID& iid, std::shared_ptr<IAudioCaptureClient>* out) override {
        if (out == nullptr) {
            return E_POINTER;
        }
        out->reset();
        if (!(iid == IID_IAudioCaptureClient)) {
            return E_NOINTERFACE;
        }
        if (!m_stream) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        *out = std::make_shared<PulseCaptureClient>(m_stream);
        return S_OK;
    }

    HRESULT Start() override {
        if (!m_stream) {
            return AUDCLNT_E_NOT_INITIALIZED;
        }
        return m_stream->Start();
    }

private:
    // Asks the server for the sink's current format under the loop lock. A dead connection or a
    // sink that can't be found counts as an invalidated device, a sample format without a
    // counterpart as unsupported.
    HRESULT ReadMixFormat(LoopbackFormat* mix) {
        PulseContext::Lock lock(*m_context);
        SinkFacts sink;
        if (!m_context->Alive() || !QuerySink(*m_context, m_sinkName, &sink)) {
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        return LoopbackFormatFor(sink.sampleSpec, sink.map, mix) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    std::shared_ptr<PulseContext> m_context;
    std::string m_sinkName;
    std::shared_ptr<FollowingLoopback> m_stream;
    std::optional<LoopbackFormat> m_handedOut;  // what GetMixFormat gave
};

}  // namespace

std::shared_ptr<IAudioClient> NewPulseAudioClient(std::shared_ptr<PulseContext> context,
                                                  std::string sinkName) {
    return std::make_shared<PulseAudioClient>(std::move(context), std::move(sinkName));
}

}  // namespace platform::pulse
