// The loopback capture engine: records what the default playback device plays, converts it to the
// stream format and appends it to the ring buffer, keeping the ring's idle flag up to date.
//
// Life: the application constructs the engine and calls Init on its main thread; when Init returned
// true it starts the capture thread (CreateThread with CaptureThreadEntry and the engine, the handle
// kept in m_hThread) and, when the thread runs, m_pAudioClient->Start(). At exit it calls Close (also
// safe after a failed Init or without a thread) and deletes the engine.
//
// Threads and ownership:
//  - Main thread: constructor, Init, Close, destructor. Capture thread: CaptureThreadProc and all it
//    calls (the converter: CreateConverter, ConvertInput, ConvertOutput; the ring's Write and
//    SetIdle; the idle counter).
//  - The engine owns the ring buffer m_pRing and the idle counter m_pIdleCounter, the stop event and
//    the thread handle, and holds one reference to each platform object (held = one reference,
//    reset = released). m_pMixFormat is task memory, freed with CoTaskMemFree.
//  - The capture thread ties its pauses to the capture client's packet wakeup when it starts and
//    unties them before it ends; the client (and so its wakeup) outlives the thread, since Close
//    joins the thread before it releases anything.
//  - The capture thread publishes m_pRing through g_pRingBuffer at its first packet; Close ends the
//    capture thread before it releases anything, and withdraws g_pRingBuffer before it frees the
//    ring. Every other user of the ring (HTTP responses, the supervisor) must have stopped by then.
//
// Stream rates: the engine captures at one rate or several (SetStreamRates, before Init; 32000 Hz
// alone unless told otherwise), into one ring per rate, each converted from the same packet by a
// resampler of its own. The first rate's is m_pRing, the ring g_pRingBuffer publishes; the others
// are m_extraRates. Every ring follows the same idle flag. A rate equal to the playback device's is
// not resampled (the resampler hands its samples on). The rings' owner is the engine, as for m_pRing.
//
// Idle cost: every pass ends with the 1 ms pause, playing or not. While the ring is idle (no audio
// for 3 s) the capture thread lets its pauses end up to kIdleSleepSlackMs late, so that an idle
// program wakes a few times a second instead of a thousand. Its pauses are tied to the capture
// client's packet wakeup (when it has one), so a pause with the wide slack still ends when a packet
// arrives, 1 ms after it began at the earliest; the first packet after the silence puts the exact
// pauses back before it is converted. Close notifies that wakeup too, so a stop does not wait out
// the slack.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "capture/ring_buffer.h"
#include "platform/audio/audio_client.h"
#include "platform/audio/media_buffer.h"
#include "platform/audio/mmdevice.h"
#include "platform/audio/transform.h"
#include "platform/audio/wave_format.h"
#include "platform/result.h"
#include "platform/sync.h"

class CLoopbackCapture {
public:
    static constexpr std::int32_t kBufferMs = 2;             // audio-client buffer duration asked for
    static constexpr std::uint32_t kPollPauseMs = 1;         // pause after every pass of the capture loop
    static constexpr std::int32_t kConverterPackets = 1000;  // converter buffers hold 1000 first packets
    // How late a pause may end while the ring is idle and no packet comes: the idle wake-ups are
    // about 1000 / (1 + slack) a second. A packet ends the pause, so the slack adds nothing to the
    // first sound after a silence on a capture client that announces its packets.
    static constexpr std::uint32_t kIdleSleepSlackMs = 200;
    static constexpr std::uint32_t kDefaultStreamRate = 32000;
    static constexpr std::uint32_t kMaxStreamRate = 768000;  // the resampler's highest

    // One stream rate besides the first: its format, its ring and its resampler (made with the
    // converter; one that could not be made is tried again at the next packet).
    struct ExtraRate {
        platform::WAVEFORMATEX format;
        std::unique_ptr<CPcmRingBuffer> ring;
        std::shared_ptr<platform::IMFTransform> resampler;
    };

    // Creates the idle counter and the ring buffer; every other field empty.
    CLoopbackCapture();
    // Closes what is still open.
    ~CLoopbackCapture();
    CLoopbackCapture(const CLoopbackCapture&) = delete;
    CLoopbackCapture& operator=(const CLoopbackCapture&) = delete;

    // Main thread, before Init: the rates to capture at, each into a ring of its own that holds as
    // many seconds as the default ring does at 32000 Hz. The first is m_pRing's. False, and nothing
    // changed, for an empty list, a rate of 0 or above kMaxStreamRate, or a ring that cannot be
    // allocated; a repeated rate counts once.
    bool SetStreamRates(const std::vector<std::uint32_t>& rates);
    // The ring of `rate`; null when the engine does not capture at that rate. Any thread, once the
    // rates are set; the ring lives until Close.
    CPcmRingBuffer* RingForRate(std::uint32_t rate) const;
    // The rates it captures at, the first (m_pRing's) first. Any thread, once the rates are set.
    std::vector<std::uint32_t> StreamRates() const;
    // Bytes of the ring for `rate`: the default ring's length in seconds, in whole frames.
    static std::int32_t RingCapacityForRate(std::uint32_t rate);

    // Opens the default playback device for loopback capture. True when ready to start; false at the
    // first step that fails (what the earlier steps obtained stays for Close).
    bool Init();
    // Capture thread start routine: `parameter` is the engine.
    static std::uint32_t CaptureThreadEntry(void* parameter);
    // The capture loop, until m_hStopEvent is set. Returns 0.
    std::uint32_t CaptureThreadProc();
    // Stops the capture thread and releases everything.
    void Close();

    // The converter (capture thread).
    void CreateConverter(std::int32_t size);
    platform::HRESULT ConvertInput(const std::uint8_t* data, std::uint32_t bytes, std::uint32_t flags);
    platform::HRESULT ConvertOutput();

    std::int32_t m_bufferMs;
    std::shared_ptr<platform::IMMDevice> m_pEndpoint;
    std::shared_ptr<platform::IAudioClient> m_pAudioClient;
    platform::WAVEFORMATEX* m_pMixFormat;
    platform::WAVEFORMATEX m_outFormat;
    std::int32_t m_mixFrameBytes;
    std::shared_ptr<platform::IAudioCaptureClient> m_pCaptureClient;
    std::int32_t m_inBufferSize;
    std::int32_t m_outBufferSize;
    std::shared_ptr<platform::IMFSample> m_pInSample;
    std::shared_ptr<platform::IMFSample> m_pOutSample;
    std::shared_ptr<platform::IMFMediaBuffer> m_pInBuffer;
    std::shared_ptr<platform::IMFMediaBuffer> m_pOutBuffer;
    std::shared_ptr<platform::IMFTransform> m_pResampler;  // null until the converter is made
    platform::HANDLE m_hStopEvent;
    platform::HANDLE m_hThread;
    CIdleCounter* m_pIdleCounter;
    CPcmRingBuffer* m_pRing;
    std::uint32_t m_streamRate = kDefaultStreamRate;  // m_pRing's rate, m_outFormat's once Init ran
    std::vector<ExtraRate> m_extraRates;

private:
    void DataStep(const std::uint8_t* data, std::uint32_t frames, std::uint32_t flags);
    // The packet in the input sample through each extra rate's resampler into its ring.
    void ConvertExtraRates();
    // One ProcessOutput of `transform` into the output sample, written to `ring`.
    platform::HRESULT TakeOutput(platform::IMFTransform& transform, CPcmRingBuffer* ring);
    void SetIdleOnEveryRing(std::int32_t idle);
    void NoDataStep();
    // Capture thread: widens the pauses' slack while the ring is idle, narrows it back.
    void SetIdleSlack(bool idle);

    bool m_bIdleSlack = false;  // capture thread only: the pauses may end late
};
