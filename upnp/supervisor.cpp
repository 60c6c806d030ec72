// The streaming supervisor: keeps the selected renderer on the stream while the PC plays, stops it
// when the PC falls silent, and restarts the HTTP server when the renderer stops taking the stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <future>
#include <utility>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/stream_reader.h"
#include "platform/clock.h"
#include "platform/com.h"
#include "platform/log.h"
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

std::string ErrorText(platform::HRESULT error) {
    if (const long code = platform::UpnpFaultCode(error); code != 0) {
        return "UPnP error " + std::to_string(code);
    }
    if (error == platform::UPNP_E_DEVICE_ERROR) {
        return "a UPnP fault";
    }
    if (error == platform::UPNP_E_ACTION_REQUEST_FAILED) {
        return "no answer it could read";
    }
    char text[32];
    std::snprintf(text, sizeof text, "error 0x%08X", static_cast<unsigned>(error));
    return text;
}

}  // namespace

RendererPtr CUpnpControlPoint::SelectedRenderer() {
    platform::CriticalSectionLock lock(m_lock);
    return m_pSelected;
}

void CUpnpControlPoint::NoteRefusedStart(const RendererPtr& renderer, const char* action,
                                         platform::HRESULT error) {
    m_refused.renderer = renderer;
    m_refused.retryTick = platform::GetTickCount64() + kRefusedStartRetryMs;
    m_refused.endpointChanges = renderer->EndpointChanges();
    m_refused.timesFoundAgain = renderer->TimesFoundAgain();
    m_refused.answered = platform::UpnpFaultCode(error) != 0 || error == platform::UPNP_E_DEVICE_ERROR;
    const std::string line = platform::Narrow(renderer->GetDisplayName()) + " refused the stream: " + action +
                             " failed with " + ErrorText(error);
    if (line != m_lastRefusal) {
        m_lastRefusal = line;
        platform::LogLine(platform::LogPriority::Warning, line);
    }
}

bool CUpnpControlPoint::StartHeldByRefusal(const RendererPtr& renderer) const {
    if (m_refused.renderer.lock() != renderer || platform::GetTickCount64() >= m_refused.retryTick) {
        return false;
    }
    if (renderer->EndpointChanges() != m_refused.endpointChanges) {
        return false;  // found elsewhere since: the refusal was made at endpoints it has left
    }
    return m_refused.answered || renderer->TimesFoundAgain() == m_refused.timesFoundAgain;
}

bool CUpnpControlPoint::SendStartSequence(const RendererPtr& renderer, bool restartServer) {
    // The caller holds m_sequenceLock. Before each step the renderer must still be the selected one:
    // a renderer that StopStreaming (or a list change) took away is sent nothing more, so the Stop
    // that follows it is the last word it hears.
    if (StartHeldByRefusal(renderer)) {
        return false;
    }
    if (restartServer) {
        if (SelectedRenderer() != renderer) {
            return false;
        }
        if (m_pApp != nullptr) {
            m_pApp->RestartHttpServer();
        }
    }
    // The address this host reaches the renderer from now: the URL must name an address the
    // renderer can connect to, whichever of the host's networks it is on.
    WString localAddress = renderer->GetLocalAddress();
    if (localAddress.empty()) {
        platform::CriticalSectionLock lock(m_lock);
        localAddress = m_strLocalAddress;
    }
    const WString url = StreamUrl(localAddress);
    if (SelectedRenderer() != renderer) {
        return false;
    }
    platform::HRESULT error = platform::S_OK;
    if (!renderer->SetAVTransportURI(url, &error)) {
        NoteRefusedStart(renderer, "SetAVTransportURI", error);
        return false;
    }
    if (SelectedRenderer() != renderer) {
        return false;
    }
    renderer->Stop();  // a renderer already stopped may refuse it; that stops nothing
    if (SelectedRenderer() != renderer) {
        return false;
    }
    if (!renderer->Play(&error)) {
        NoteRefusedStart(renderer, "Play", error);
        return false;
    }
    m_refused = RefusedStart{};
    m_lastRefusal.clear();
    if (SelectedRenderer() != renderer) {
        // Taken away while Play was on its way: the Stop sent for that may have gone first.
        m_stopSender.Send(renderer);
    }
    return true;
}

bool CUpnpControlPoint::StartSelected(const RendererPtr& renderer, bool restartServer) {
    m_stopSender.WaitFor(*renderer);
    // Marked as started while the sequence is under way, so that a search meanwhile does not start
    // it a second time; a start it did not take holds nothing back.
    const std::uint64_t previous = m_lastStartTick.exchange(platform::GetTickCount64());
    m_lastStartEndpoints.store(renderer->EndpointChanges());
    m_bNeedStart.store(0);
    if (SendStartSequence(renderer, restartServer)) {
        return true;
    }
    m_lastStartTick.store(previous);
    m_bNeedStart.store(1);  // taken away midway, or refused: not started
    return false;
}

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
    m_supervisorGeneration = m_supervisorWakeup.Generation();
    m_hSupervisorThread = platform::CreateThread(&CUpnpControlPoint::SupervisorThreadEntry, this);
}

void CUpnpControlPoint::StopInBackground(RendererPtr renderer) {
    // A start sequence under way sends nothing more to a renderer that is no longer selected, and
    // sends it another Stop if its Play went out meanwhile.
    m_stopSender.Send(std::move(renderer));
}

void CUpnpControlPoint::WaitForPendingStops() {
    m_stopSender.WaitAll();
}

void CUpnpControlPoint::WakeSupervisor() {
    m_supervisorWakeup.Notify();
}

void CUpnpControlPoint::Pause(std::uint32_t ms) {
    platform::SleepUntilWoken(m_supervisorWakeup, m_supervisorGeneration, ms);
}

bool CUpnpControlPoint::StopStreaming(bool bEndSupervisor) {
    RendererPtr previous;
    {
        platform::CriticalSectionLock lock(m_lock);
        previous = std::move(m_pSelected);
        m_pSelected = nullptr;
    }
    g_bStreaming.store(false);
    if (previous != nullptr) {
        StopInBackground(std::move(previous));
    }
    m_bNeedStart.store(1);
    if (!bEndSupervisor) {
        // The supervisor looks at once at what is selected next.
        WakeSupervisor();
        return true;
    }
    if (m_hSupervisorStop != nullptr) {
        platform::SetEvent(m_hSupervisorStop);
    }
    m_supervisorWakeup.Notify();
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
        // A wake-up from now on cuts this pass's pauses short; the next pass looks again. A
        // supervisor told to end keeps the older generation, so its last pauses are cut short too.
        const std::uint64_t generation = m_supervisorWakeup.Generation();
        const std::uint32_t wait = platform::WaitForSingleObject(m_hSupervisorStop, 0);
        if (wait != platform::WAIT_OBJECT_0) {
            m_supervisorGeneration = generation;
        }
        CPcmRingBuffer* ring = g_pRingBuffer.load();
        if (wait == platform::WAIT_OBJECT_0) {
            ending = true;
        } else if (wait == platform::WAIT_TIMEOUT && ring != nullptr) {
            if (ring->m_bIdle.load() != 0) {
                // Silent: stop the renderer once. Its stream connections end first: a renderer
                // whose player sits in a read of the stream answers Stop only once that read
                // returns, and the end of the stream is what returns it.
                if (m_bNeedStart.load() == 0) {
                    m_bNeedStart.store(1);
                    EndStreamSessions();
                    if (RendererPtr selected = SelectedRenderer()) {
                        StopInBackground(std::move(selected));
                    }
                }
            } else {
                bool started = false;
                if (m_bNeedStart.load() != 0) {
                    std::lock_guard sequence(m_sequenceLock);
                    if (const RendererPtr selected = SelectedRenderer()) {
                        started = StartSelected(selected, false);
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
                        std::lock_guard sequence(m_sequenceLock);
                        if (const RendererPtr selected = SelectedRenderer()) {
                            started = StartSelected(selected, true);
                        }
                    }
                }
                if (started) {
                    Pause(kAfterStartPauseMs);
                }
                // A refused start is tried again when it is due, not up to a pass later.
                std::uint32_t pause = kActivePauseMs;
                const std::uint64_t now = platform::GetTickCount64();
                // m_refused is written only on this thread.
                const RendererPtr refused = started ? nullptr : m_refused.renderer.lock();
                if (refused != nullptr && m_refused.retryTick > now && SelectedRenderer() == refused) {
                    const std::uint64_t due = m_refused.retryTick - now;
                    pause = due > kPassPauseMs
                                ? static_cast<std::uint32_t>(std::min<std::uint64_t>(pause, due - kPassPauseMs))
                                : 0;
                }
                if (pause != 0) {
                    Pause(pause);
                }
            }
        }
        Pause(kPassPauseMs);
    }
    platform::CoUninitialize();
    return 0;
}
