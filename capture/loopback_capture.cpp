/*
 * Opens the default playback device for loopback, polls it on a capture thread and turns each
 * packet into a block in one ring per stream rate. SetStreamRates has to come first, because Init
 * copies the first rate into the output format. Each pass of the loop then goes to DataStep, which
 * ends the idle state and converts, or to NoDataStep, which measures the silence, unless fetching
 * the packet failed. Both work on the rings' idle flag, the idle counter and the sleep slack.
 * Close copes with whatever stage Init reached.
 */
#include "capture/loopback_capture.h"

#include <algorithm>
#include <limits>
#include <new>

#include "platform/audio/audio_system.h"
#include "platform/clock.h"
#include "platform/com.h"

using namespace platform;

// Neither allocation throws, so the idle counter and the ring may be null; the capture steps test
// both before they use them.
CLoopbackCapture::CLoopbackCapture()
    : m_bufferMs(0),
      m_pMixFormat(nullptr),
      m_outFormat{},
      m_mixFrameBytes(0),
      m_inBufferSize(0),
      m_outBufferSize(0),
      m_hStopEvent(nullptr),
      m_hThread(nullptr),
      m_pIdleCounter(new (std::nothrow) CIdleCounter()),
      m_pRing(new (std::nothrow) CPcmRingBuffer()) {}

CLoopbackCapture::~CLoopbackCapture() {
    Close();
}

std::int32_t CLoopbackCapture::RingCapacityForRate(std::uint32_t rate) {
    constexpr std::int64_t kFrameBytes = 4;
    // Multiplies before it divides, in 64 bits, so neither precision nor range is lost: 48000 Hz
    // gets 1.5 times the frames of 32000 Hz. Counting in whole frames of 4 bytes (two 16-bit
    // channels) keeps a frame from being split at the ring's end.
    const std::int64_t frames =
        static_cast<std::int64_t>(CPcmRingBuffer::kDefaultCapacity) / kFrameBytes * rate / kDefaultStreamRate;
    return static_cast<std::int32_t>(frames * kFrameBytes);
}

bool CLoopbackCapture::SetStreamRates(const std::vector<std::uint32_t>& rates) {
    if (rates.empty()) {
        return false;
    }
    // Keeps the order of first appearance: 48000, 44100, 48000 becomes 48000, 44100, so 48000 goes
    // to m_pRing and 44100 to an extra ring.
    std::vector<std::uint32_t> unique;
    for (const std::uint32_t rate : rates) {
        if (rate == 0 || rate > kMaxStreamRate) {
            return false;
        }
        if (std::find(unique.begin(), unique.end(), rate) == unique.end()) {
            unique.push_back(rate);
        }
    }
    const auto makeRing = [](std::uint32_t rate) {
        auto ring =
            std::unique_ptr<CPcmRingBuffer>(new (std::nothrow) CPcmRingBuffer(RingCapacityForRate(rate)));
        // A ring whose storage could not be allocated still exists as an object, with capacity 0,
        // so the storage is checked as well.
        return ring != nullptr && ring->m_pData != nullptr ? std::move(ring) : nullptr;
    };
    std::unique_ptr<CPcmRingBuffer> first;
    if (unique.front() != m_streamRate || m_pRing == nullptr) {
        first = makeRing(unique.front());
        if (first == nullptr) {
            return false;
        }
    }
    std::vector<ExtraRate> extras;
    for (std::size_t i = 1; i < unique.size(); ++i) {
        ExtraRate extra{};
        extra.format = {WAVE_FORMAT_PCM, 2, unique[i], unique[i] * 4, 4, 16, 0};
        extra.ring = makeRing(unique[i]);
        if (extra.ring == nullptr) {
            return false;
        }
        extras.push_back(std::move(extra));
    }
    // Every allocation of a ring is behind us, so the members change only now; a failure above
    // leaves the old rates and rings in place. Deleting the old ring is possible only because no
    // capture thread has published it yet.
    if (first != nullptr) {
        delete m_pRing;
        m_pRing = first.release();
    }
    m_streamRate = unique.front();
    m_extraRates = std::move(extras);
    return true;
}

CPcmRingBuffer* CLoopbackCapture::RingForRate(std::uint32_t rate) const {
    if (rate == m_streamRate) {
        return m_pRing;
    }
    for (const ExtraRate& extra : m_extraRates) {
        if (extra.format.nSamplesPerSec == rate) {
            return extra.ring.get();
        }
    }
    return nullptr;
}

std::vector<std::uint32_t> CLoopbackCapture::StreamRates() const {
    std::vector<std::uint32_t> rates{m_streamRate};
    for (const ExtraRate& extra : m_extraRates) {
        rates.push_back(extra.format.nSamplesPerSec);
    }
    return rates;
}

bool CLoopbackCapture::Init() {
    m_bufferMs = kBufferMs;

    m_hStopEvent = CreateEventW(true, false);
    if (m_hStopEvent == nullptr) {
        return false;
    }

    std::shared_ptr<IMMDeviceEnumerator> enumerator;
    HRESULT hr =
        CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator, &enumerator);
    if (Failed(hr)) {
        return false;
    }
    hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &m_pEndpoint);
    enumerator.reset();
    if (Failed(hr)) {
        return false;
    }

    hr = m_pEndpoint->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, &m_pAudioClient);
    if (Failed(hr)) {
        return false;
    }

    hr = m_pAudioClient->GetMixFormat(&m_pMixFormat);
    if (Failed(hr)) {
        return false;
    }

    // Two 16-bit channels make a 4-byte frame, so 32000 Hz gives 128000 bytes a second. The rate
    // is copied here; changing m_streamRate later would not reach the resampler's output format.
    m_outFormat.wFormatTag = WAVE_FORMAT_PCM;
    m_outFormat.nChannels = 2;
    m_outFormat.nSamplesPerSec = m_streamRate;
    m_outFormat.nAvgBytesPerSec = m_streamRate * 4;
    m_outFormat.nBlockAlign = 4;
    m_outFormat.wBitsPerSample = 16;
    m_outFormat.cbSize = 0;
    m_mixFrameBytes = m_pMixFormat->nChannels * (m_pMixFormat->wBitsPerSample / 8);

    // The duration is in units of 100 ns: 2 ms * 10000 = 20000. The client must be initialized
    // before GetService can supply the capture client.
    hr =
        m_pAudioClient->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK,
                                   static_cast<REFERENCE_TIME>(m_bufferMs) * 10000, 0, m_pMixFormat, nullptr);
    if (Failed(hr)) {
        return false;
    }

    hr = m_pAudioClient->GetService(IID_IAudioCaptureClient, &m_pCaptureClient);
    if (Failed(hr)) {
        return false;
    }
    return true;
}

std::uint32_t CLoopbackCapture::CaptureThreadEntry(void* parameter) {
    return static_cast<CLoopbackCapture*>(parameter)->CaptureThreadProc();
}

std::uint32_t CLoopbackCapture::CaptureThreadProc() {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    std::uint32_t taskIndex = 0;
    MMTASK_HANDLE task = AvSetMmThreadCharacteristicsW(u"Audio", &taskIndex);
    SetSleepWakeup(m_pCaptureClient->PacketWakeup());

    std::uint32_t packetLength = 0;
    for (;;) {
        // A timeout of 0 only looks at the event; the pause of the loop is the Sleep at the end of
        // each pass.
        const std::uint32_t wait = WaitForSingleObject(m_hStopEvent, 0);
        if (wait == WAIT_OBJECT_0) {
            break;
        }
        if (wait != WAIT_TIMEOUT) {
            continue;
        }

        m_pCaptureClient->GetNextPacketSize(
            &packetLength);  // the pass goes by the length as the call left it
        if (packetLength == 0) {
            NoDataStep();
            Sleep(kPollPauseMs);
            continue;
        }

        std::uint8_t* data = nullptr;
        std::uint32_t frames = 0;
        std::uint32_t flags = 0;
        const HRESULT hr = m_pCaptureClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
        // No packet was obtained, so there is none to release.
        if (Failed(hr)) {
            Sleep(kPollPauseMs);
            continue;
        }
        if (hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0) {
            NoDataStep();
        } else {
            DataStep(data, frames, flags);
        }
        // The packet's memory is valid only until this call, which is why DataStep copies it into
        // the input sample first. An empty result is released too, with 0 frames.
        m_pCaptureClient->ReleaseBuffer(frames);
        Sleep(kPollPauseMs);
    }

    SetIdleSlack(false);
    SetSleepWakeup(nullptr);
    AvRevertMmThreadCharacteristics(task);
    CoUninitialize();
    return 0;
}

void CLoopbackCapture::DataStep(const std::uint8_t* data, std::uint32_t frames, std::uint32_t flags) {
    SetIdleSlack(false);
    const std::int64_t packetBytes = static_cast<std::int64_t>(m_mixFrameBytes) * frames;

    CPcmRingBuffer* expected = nullptr;
    g_pRingBuffer.compare_exchange_strong(expected,
                                          m_pRing);  // first packet: publish, never change afterwards

    // Runs for packets flagged silent as well: idle means that no packets come, not that they are
    // quiet.
    if (m_pRing != nullptr) {
        SetIdleOnEveryRing(0);
        if (m_pIdleCounter != nullptr) {
            m_pIdleCounter->Reset();
        }
    }

    if (!m_pResampler) {
        // A first packet so large that 1000 of it would not fit the buffer size leaves the converter
        // unmade (and the packet dropped), like any failed attempt.
        const std::int64_t size = packetBytes * kConverterPackets;
        // With 1000 packets per buffer, the largest first packet that passes is 2147483 bytes.
        if (size > 0 && size <= std::numeric_limits<std::int32_t>::max()) {
            CreateConverter(static_cast<std::int32_t>(size));
        }
    }

    if (m_pResampler && packetBytes <= std::numeric_limits<std::uint32_t>::max()) {
        // The extra rates read the input sample that ConvertInput fills, so they are skipped when
        // it fails.
        if (Succeeded(ConvertInput(data, static_cast<std::uint32_t>(packetBytes), flags))) {
            ConvertOutput();
            ConvertExtraRates();
        }
    }
}

void CLoopbackCapture::SetIdleOnEveryRing(std::int32_t idle) {
    if (m_pRing != nullptr) {
        m_pRing->SetIdle(idle);
    }
    for (ExtraRate& extra : m_extraRates) {
        extra.ring->SetIdle(idle);
    }
}

void CLoopbackCapture::NoDataStep() {
    // m_pRing's flag stands for all rings, as they are always set together. Once it is set, Tick
    // is no longer called, and the counter stays reset until the next silence after a packet.
    if (m_pRing != nullptr && m_pIdleCounter != nullptr && m_pRing->m_bIdle.load() == 0 &&
        m_pIdleCounter->Tick()) {
        SetIdleOnEveryRing(1);
        m_pIdleCounter->Reset();
        SetIdleSlack(true);
    }
}

void CLoopbackCapture::SetIdleSlack(bool idle) {
    // DataStep calls this for every packet, so the slack is touched only when the state changes.
    if (idle != m_bIdleSlack) {
        m_bIdleSlack = idle;
        SetSleepSlack(idle ? kIdleSleepSlackMs : 0);
    }
}

// May run twice, as the destructor calls it again: whatever is released is also set to null or
// emptied.
void CLoopbackCapture::Close() {
    if (m_hThread != nullptr) {
        // Set before the wakeup is notified, so that the thread finds the stop request when its
        // pause ends.
        SetEvent(m_hStopEvent);
        if (m_pCaptureClient) {
            if (Wakeup* arrivals = m_pCaptureClient->PacketWakeup()) {
                arrivals->Notify();  // ends an idle pause now rather than at its slack's end
            }
        }
        WaitForSingleObject(m_hThread, INFINITE);
        CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    if (m_hStopEvent != nullptr) {
        CloseHandle(m_hStopEvent);
        m_hStopEvent = nullptr;
    }

    m_pEndpoint.reset();
    m_pAudioClient.reset();
    m_pCaptureClient.reset();
    m_pResampler.reset();
    for (ExtraRate& extra : m_extraRates) {
        extra.resampler.reset();
    }

    CoTaskMemFree(m_pMixFormat);
    m_pMixFormat = nullptr;

    m_pInBuffer.reset();
    m_pInSample.reset();
    m_pOutBuffer.reset();
    m_pOutSample.reset();

    delete m_pIdleCounter;
    m_pIdleCounter = nullptr;

    // The ring is about to go: nobody may find it through g_pRingBuffer any more.
    CPcmRingBuffer* published = m_pRing;
    // Withdraws the pointer only if it is this engine's ring; if no packet ever came, or another
    // ring is published, g_pRingBuffer stays as it is.
    g_pRingBuffer.compare_exchange_strong(published, nullptr);
    delete m_pRing;
    m_pRing = nullptr;
    // Frees the extra rings, so pointers obtained from RingForRate end here too.
    m_extraRates.clear();
}
