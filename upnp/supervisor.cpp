// The streaming supervisor: keeps the selected renderer on the stream while the PC plays, stops it
// when the PC falls silent, and restarts the HTTP server when the renderer stops taking the stream.

#include <cstdint>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/stream_reader.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "upnp/control_point.h"

using platform::WString;

namespace {

constexpr std::uint32_t kPassPauseMs = 500;
constexpr std::uint32_t kActivePauseMs = 1000;
constexpr std::uint32_t kAfterStartPauseMs = 4000;
constexpr std::uint64_t kStallLimitMs = 6000;

WString StreamUrl(const WString& localAddress) {
    return u"http://" + localAddress + u":8989/as.wav";
}

// The start sequence. The caller holds the control point's lock and has checked the renderer.
void SendStartSequence(CMediaRenderer& renderer, const WString& url) {
    renderer.SetAVTransportURI(url);
    renderer.Stop();
    renderer.Play();
}

}  // namespace

void CUpnpControlPoint::StartSupervisor() {
    // Without a stop event a supervisor could never be ended; without this check a second thread
    // would replace the handle of a running one, which then outlives the control point.
    if (m_hSupervisorStop == nullptr) {
        return;
    }
    if (m_hSupervisorThread != nullptr) {
        if (platform::WaitForSingleObject(m_hSupervisorThread, 0) != platform::WAIT_OBJECT_0) {
            return;
        }
        platform::CloseHandle(m_hSupervisorThread);
        m_hSupervisorThread = nullptr;
    }
    platform::ResetEvent(m_hSupervisorStop);
    m_hSupervisorThread = platform::CreateThread(&CUpnpControlPoint::SupervisorThreadEntry, this);
}

bool CUpnpControlPoint::StopStreaming() {
    {
        platform::CriticalSectionLock lock(m_lock);
        RendererPtr previous = std::move(m_pSelected);
        m_pSelected = nullptr;
        g_bStreaming.store(false);
        if (previous != nullptr) {
            previous->Stop();
        }
    }
    m_bNeedStart.store(1);
    if (m_hSupervisorStop != nullptr) {
        platform::SetEvent(m_hSupervisorStop);
    }
    if (m_hSupervisorThread != nullptr) {
        platform::WaitForSingleObject(m_hSupervisorThread, platform::INFINITE);
        platform::CloseHandle(m_hSupervisorThread);
        m_hSupervisorThread = nullptr;
    }
    return true;
}

std::uint32_t CUpnpControlPoint::SupervisorThreadEntry(void* parameter) {
    return static_cast<CUpnpControlPoint*>(parameter)->SupervisorThreadProc();
}

std::uint32_t CUpnpControlPoint::SupervisorThreadProc() {
    const platform::HRESULT hr = platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    if (platform::Failed(hr)) {
        return static_cast<std::uint32_t>(hr);
    }
    bool ending = false;
    while (!ending) {
        const std::uint32_t wait = platform::WaitForSingleObject(m_hSupervisorStop, 0);
        CPcmRingBuffer* ring = g_pRingBuffer.load();
        if (wait == platform::WAIT_OBJECT_0) {
            ending = true;
        } else if (wait == platform::WAIT_TIMEOUT && ring != nullptr) {
            if (ring->m_bIdle.load() != 0) {
                // Silent: stop the renderer once.
                if (m_bNeedStart.load() == 0) {
                    m_bNeedStart.store(1);
                    platform::CriticalSectionLock lock(m_lock);
                    if (m_pSelected != nullptr) {
                        m_pSelected->Stop();
                    }
                }
            } else {
                bool started = false;
                if (m_bNeedStart.load() != 0) {
                    platform::CriticalSectionLock lock(m_lock);
                    if (m_pSelected != nullptr) {
                        m_bNeedStart.store(0);
                        SendStartSequence(*m_pSelected, StreamUrl(m_strLocalAddress));
                        started = true;
                    }
                } else {
                    bool restart = !g_bStreaming.load();
                    if (!restart) {
                        const std::uint64_t now = platform::GetTickCount64();
                        const std::uint64_t lastRead = g_lastReadTick.load();
                        const std::uint64_t sinceRead = now > lastRead ? now - lastRead : 0;
                        restart = sinceRead >= kStallLimitMs;
                    }
                    if (restart) {
                        platform::CriticalSectionLock lock(m_lock);
                        if (m_pSelected != nullptr) {
                            const WString url = StreamUrl(m_strLocalAddress);
                            if (m_pApp != nullptr) {
                                m_pApp->RestartHttpServer();
                            }
                            SendStartSequence(*m_pSelected, url);
                            started = true;
                        }
                    }
                }
                if (started) {
                    platform::Sleep(kAfterStartPauseMs);
                }
                platform::Sleep(kActivePauseMs);
            }
        }
        platform::Sleep(kPassPauseMs);
    }
    platform::CoUninitialize();
    return 0;
}
