// The streaming supervisors: each keeps its current renderer on the stream while the PC plays, stops
// it when the PC falls silent, and starts it again when it stops taking the stream.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/pcm_ring_source.h"
#include "http/served_streams.h"
#include "http/stream_reader.h"
#include "http/stream_source.h"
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
// How long the start sequence lets a transport that reports TRANSITIONING settle before its Play,
// and how often it asks.
constexpr std::uint32_t kSettleLimitMs = 2000;
constexpr std::uint32_t kSettleStepMs = 100;
// While a start is watched: how often the transport is asked, how long a dropped stream must stay
// without another connection to count as dropped, and how much audio means the renderer took it.
constexpr std::uint32_t kTransportPollMs = 500;
constexpr std::uint32_t kDropSettleMs = 300;
constexpr std::uint64_t kTakenBytes = 65536;

WString StreamUrl(const WString& localAddress, const StreamForm& form) {
    return u"http://" + localAddress + u":" + platform::Widen(std::to_string(kHttpPort)) +
           platform::Widen(StreamPath(form));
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

bool IsStoppedState(const WString& state) {
    return state == u"STOPPED" || state == u"NO_MEDIA_PRESENT";
}

}  // namespace

CRendererSupervisor::CRendererSupervisor(CUpnpControlPoint& cp, RendererPtr renderer,
                                         std::shared_ptr<CRendererStream> stream, StreamForm form)
    : m_cp(cp),
      m_identity(renderer->GetIdentity()),
      m_stream(std::move(stream)),
      m_form(form),
      m_sentForm(form),
      m_pRenderer(std::move(renderer)) {}

CRendererSupervisor::~CRendererSupervisor() {
    if (m_hThread != nullptr) {
        platform::CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
}

CRendererSupervisor::RendererPtr CRendererSupervisor::Renderer() const {
    std::lock_guard lock(m_rendererLock);
    return m_pRenderer;
}

void CRendererSupervisor::SetRenderer(RendererPtr renderer) {
    std::lock_guard lock(m_rendererLock);
    m_pRenderer = std::move(renderer);
}

IStreamSource& CRendererSupervisor::Source() const {
    // The PCM, not the form encoded from it: an encoder follows the capture's sound and silence a
    // moment later, and a supervisor woken by another's sound start must see it as that one did.
    IStreamSource* source = FindStreamSource({StreamFormat::Wav, m_sentForm.load().rate});
    return source != nullptr ? *source : CaptureStreamSource();
}

StreamForm CRendererSupervisor::ChooseSentForm(const RendererPtr& renderer) {
    StreamForm form = renderer != nullptr ? renderer->StreamFormFor(m_form) : m_sentForm.load();
    if (EnsureStreamSource(form) == nullptr) {
        // Not served (its encoder could not be made, said on stderr): the PCM at its rate, else
        // the program's own stream.
        const StreamForm pcm{StreamFormat::Wav, form.rate};
        form = FindStreamSource(pcm) != nullptr ? pcm : kDefaultStreamForm;
    }
    m_sentForm.store(form);
    return form;
}

bool CRendererSupervisor::StartThread() {
    std::lock_guard lock(m_threadLock);
    if (m_hThread != nullptr) {
        if (platform::WaitForSingleObject(m_hThread, 0) != platform::WAIT_OBJECT_0) {
            return true;  // one runs
        }
        platform::CloseHandle(m_hThread);
        m_hThread = nullptr;
    }
    m_generation = m_wakeup.Generation();
    m_hThread = platform::CreateThread(&CRendererSupervisor::SupervisorThreadEntry, this);
    return m_hThread != nullptr;
}

void CRendererSupervisor::Retire() {
    m_bRetired.store(true);
    Wake();
}

void CRendererSupervisor::Join() {
    platform::HANDLE thread = nullptr;
    {
        std::lock_guard lock(m_threadLock);
        thread = m_hThread;
        m_hThread = nullptr;
    }
    if (thread != nullptr) {
        platform::WaitForSingleObject(thread, platform::INFINITE);
        platform::CloseHandle(thread);
    }
}

bool CRendererSupervisor::ThreadEnded() const {
    std::lock_guard lock(m_threadLock);
    return m_hThread == nullptr || platform::WaitForSingleObject(m_hThread, 0) == platform::WAIT_OBJECT_0;
}

void CRendererSupervisor::Wake() {
    m_wakeup.Notify();
    m_stream->Events().Notify();  // a watched start waits on its stream's events
}

void CRendererSupervisor::StopRenderer(bool unlessStopped) {
    if (m_bStopped.exchange(true) && unlessStopped) {
        return;
    }
    if (RendererPtr renderer = Renderer()) {
        m_cp.StopInBackground(std::move(renderer));
    }
}

void CRendererSupervisor::KeepWakeupsFromNowOn() {
    const std::uint64_t generation = m_wakeup.Generation();
    if (!m_bRetired.load() && m_stops.load() == m_sequenceStops &&
        platform::WaitForSingleObject(m_cp.m_hSupervisorStop, 0) != platform::WAIT_OBJECT_0) {
        m_generation = generation;
    }
}

void CRendererSupervisor::Pause(std::uint32_t ms) {
    platform::SleepUntilWoken(m_wakeup, m_generation, ms);
}

bool CRendererSupervisor::Driving(const RendererPtr& renderer) const {
    return !m_bRetired.load() && m_stops.load() == m_sequenceStops &&
           platform::WaitForSingleObject(m_cp.m_hSupervisorStop, 0) != platform::WAIT_OBJECT_0 &&
           Renderer() == renderer;
}

void CRendererSupervisor::NoteRefusedStart(const RendererPtr& renderer, const char* action,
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

bool CRendererSupervisor::StartHeldByRefusal(const RendererPtr& renderer) const {
    if (m_refused.renderer.lock() != renderer || platform::GetTickCount64() >= m_refused.retryTick) {
        return false;
    }
    if (renderer->EndpointChanges() != m_refused.endpointChanges) {
        return false;  // found elsewhere since: the refusal was made at endpoints it has left
    }
    return m_refused.answered || renderer->TimesFoundAgain() == m_refused.timesFoundAgain;
}

bool CRendererSupervisor::SendStartSequence(const RendererPtr& renderer, bool restartServer) {
    // The caller holds m_sequenceLock. Before each step the renderer must still be this supervisor's
    // to drive: one that is no longer current, or that StopStreaming took away, is sent nothing
    // more, so the Stop that follows it is the last word it hears.
    if (StartHeldByRefusal(renderer)) {
        return false;
    }
    if (restartServer) {
        if (!Driving(renderer)) {
            return false;
        }
        const std::uint64_t decidedAt = platform::GetTickCount64();
        if (m_cp.AnotherRendererStreams(*this)) {
            // A restart would cut the renderers that play: only this one's stream ends.
            EndRendererSessions(m_stream);
        } else {
            m_cp.RestartServer(decidedAt);
        }
    }
    // The address this host reaches the renderer from now: the URL must name an address the
    // renderer can connect to, whichever of the host's networks it is on.
    WString localAddress = renderer->GetLocalAddress();
    if (localAddress.empty()) {
        localAddress = m_cp.LocalAddress();
    }
    const StreamForm form = m_sentForm.load();
    const WString url = StreamUrl(localAddress, form);
    // The starts of one sound start line up their Plays; a restart goes alone.
    const std::shared_ptr<CPlayAlignment::Round> round = restartServer ? nullptr : m_cp.m_alignment.Join();
    bool arrived = false;
    const auto giveUp = [&] {
        if (!arrived) {
            m_cp.m_alignment.Leave(round);
        }
        return false;
    };
    if (!Driving(renderer)) {
        return giveUp();
    }
    platform::HRESULT error = platform::S_OK;
    if (!renderer->SetAVTransportURI(url, form, &error)) {
        NoteRefusedStart(renderer, "SetAVTransportURI", error);
        return giveUp();
    }
    if (!Driving(renderer)) {
        return giveUp();
    }
    renderer->Stop();  // a renderer already stopped may refuse it; that stops nothing
    // Let the transport settle: some renderers lose a Play that comes while they are still
    // TRANSITIONING after the Stop.
    if (renderer->HasTransportInfo()) {
        WString state;
        for (std::uint32_t waited = 0; waited < kSettleLimitMs && Driving(renderer) &&
                                       renderer->GetTransportInfo(&state) && state == u"TRANSITIONING";
             waited += kSettleStepMs) {
            platform::Sleep(kSettleStepMs);
        }
    } else if (m_bRetrying) {
        platform::Sleep(kRetrySettleMs);
    }
    if (!Driving(renderer)) {
        return giveUp();
    }
    m_cp.m_alignment.Arrive(round);
    arrived = true;
    const std::uint64_t previousTick = m_lastStartTick.load();
    const std::uint64_t previousEndpoints = m_lastStartEndpoints.load();
    const std::uint64_t playTick = platform::GetTickCount64();
    m_stream->NoteStarted(playTick);
    m_lastStartTick.store(playTick);
    m_lastStartEndpoints.store(renderer->EndpointChanges());
    if (!renderer->Play(&error)) {
        m_lastStartTick.store(previousTick);
        m_lastStartEndpoints.store(previousEndpoints);
        NoteRefusedStart(renderer, "Play", error);
        return false;
    }
    m_refused = RefusedStart{};
    m_lastRefusal.clear();
    if (!Driving(renderer)) {
        // Taken away while Play was on its way: the Stop sent for that may have gone first.
        m_bStopped.store(true);
        m_cp.StopInBackground(renderer);
    }
    return true;
}

bool CRendererSupervisor::StartRenderer(const RendererPtr& renderer, bool restartServer) {
    m_cp.m_stopSender.WaitFor(*renderer);
    m_sequenceStops = m_stops.load();
    m_bStopped.store(false);
    // Under way: a search meanwhile does not start it a second time.
    m_bStarting.store(true);
    m_bNeedStart.store(0);
    // Before the sequence joins the sound start's round: read at the thread's start already, and
    // kept by the renderer, the Sink list costs nothing here unless the renderer object is new.
    ChooseSentForm(renderer);
    const bool started = SendStartSequence(renderer, restartServer);
    if (!started) {
        m_bNeedStart.store(1);  // taken away midway, or refused: not started
    }
    m_bStarting.store(false);
    return started;
}

bool CRendererSupervisor::WatchStart(const RendererPtr& renderer) {
    const std::uint64_t start = platform::GetTickCount64();
    const std::uint64_t deadline = start + kAfterStartPauseMs;
    const CRendererStream::Counts before = m_stream->GetCounts();
    std::uint64_t lastAsked = start;
    std::uint64_t droppedSince = 0;
    for (;;) {
        const std::uint64_t events = m_stream->Events().Generation();
        const std::uint64_t now = platform::GetTickCount64();
        if (m_wakeup.Generation() != m_generation || now >= deadline) {
            return false;  // cut short as any pause of this pass, or over
        }
        const CRendererStream::Counts counts = m_stream->GetCounts();
        if (counts.audioBytes - before.audioBytes >= kTakenBytes) {
            m_quickRetries = 0;
            Pause(static_cast<std::uint32_t>(deadline - now));  // it took: the rest of the pause
            return false;
        }
        // Its stream closed before any audio was read, and no other connection of it is open.
        if (counts.closedWithoutAudio > before.closedWithoutAudio && counts.open == 0) {
            if (droppedSince == 0) {
                droppedSince = now;
            } else if (now - droppedSince >= kDropSettleMs) {
                return true;
            }
        } else {
            droppedSince = 0;
        }
        std::uint64_t next = deadline;
        if (droppedSince != 0) {
            next = std::min(next, droppedSince + kDropSettleMs);
        }
        if (renderer->HasTransportInfo()) {
            if (now - lastAsked >= kTransportPollMs) {
                lastAsked = now;
                WString state;
                if (renderer->GetTransportInfo(&state) && IsStoppedState(state) &&
                    m_stream->GetCounts().audioBytes - before.audioBytes < kTakenBytes) {
                    return true;
                }
                continue;
            }
            next = std::min(next, lastAsked + kTransportPollMs);
        }
        platform::SleepUntilWoken(m_stream->Events(), events,
                                  static_cast<std::uint32_t>(std::max<std::uint64_t>(next, now + 1) - now));
    }
}

std::uint32_t CRendererSupervisor::SupervisorThreadEntry(void* parameter) {
    return static_cast<CRendererSupervisor*>(parameter)->SupervisorThreadProc();
}

std::uint32_t CRendererSupervisor::SupervisorThreadProc() {
    const platform::HRESULT hr = platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    if (platform::Failed(hr)) {
        return static_cast<std::uint32_t>(hr);
    }
    // What it takes is asked before it can take part in a sound start.
    if (!m_bRetired.load()) {
        ChooseSentForm(Renderer());
    }
    bool ending = false;
    while (!ending) {
        // A wake-up from now on cuts this pass's pauses short; the next pass looks again. A
        // supervisor told to end keeps the older generation, so its last pauses are cut short too.
        const std::uint64_t generation = m_wakeup.Generation();
        std::uint32_t wait = platform::WaitForSingleObject(m_cp.m_hSupervisorStop, 0);
        if (m_bRetired.load()) {
            wait = platform::WAIT_OBJECT_0;
        }
        if (wait != platform::WAIT_OBJECT_0) {
            m_generation = generation;
        }
        IStreamSource& source = Source();
        if (wait == platform::WAIT_OBJECT_0) {
            ending = true;
        } else if (wait == platform::WAIT_TIMEOUT && source.Started()) {
            if (source.Idle()) {
                // Silent: stop the renderer once. Its stream connections end first: a renderer
                // whose player sits in a read of the stream answers Stop only once that read
                // returns, and the end of the stream is what returns it.
                m_quickRetries = 0;
                if (m_bNeedStart.load() == 0) {
                    m_bNeedStart.store(1);
                    EndRendererSessions(m_stream);
                    StopRenderer();
                }
            } else {
                bool started = false;
                if (m_bNeedStart.load() != 0) {
                    // The others whose start is due go too, so that all start together.
                    m_cp.WakeStartsDue(*this);
                    std::lock_guard sequence(m_sequenceLock);
                    if (const RendererPtr renderer = Renderer()) {
                        started = StartRenderer(renderer, false);
                    }
                } else {
                    bool restart = !m_stream->Streaming();
                    if (!restart) {
                        const std::uint64_t now = platform::GetTickCount64();
                        const std::uint64_t lastRead = m_stream->LastReadTick();
                        const std::uint64_t sinceRead = now > lastRead ? now - lastRead : 0;
                        restart = sinceRead >= kStallLimitMs;
                    }
                    if (restart) {
                        std::lock_guard sequence(m_sequenceLock);
                        if (const RendererPtr renderer = Renderer()) {
                            started = StartRenderer(renderer, true);
                        }
                    }
                }
                // A start it dropped is made again at once, a few times a sound start.
                while (started) {
                    // A wake-up that came for the start now made (a sound start seen by another
                    // supervisor, a search that found it due) does not cut the watch of it short: the
                    // renderer's request would be judged missing before it could come. A stop or a
                    // retirement since still does.
                    KeepWakeupsFromNowOn();
                    const RendererPtr renderer = Renderer();
                    if (renderer == nullptr || !WatchStart(renderer) || m_quickRetries >= kQuickRetries) {
                        break;
                    }
                    ++m_quickRetries;
                    std::lock_guard sequence(m_sequenceLock);
                    m_bRetrying = true;
                    started = StartRenderer(renderer, false);
                    m_bRetrying = false;
                }
                // A refused start is tried again when it is due, not up to a pass later.
                std::uint32_t pause = kActivePauseMs;
                const std::uint64_t now = platform::GetTickCount64();
                // m_refused is written only on this thread.
                const RendererPtr refused = started ? nullptr : m_refused.renderer.lock();
                if (refused != nullptr && m_refused.retryTick > now && Renderer() == refused) {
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

// --- The control point's side of supervising ---

RendererPtr CUpnpControlPoint::SelectedRenderer() {
    platform::CriticalSectionLock lock(m_lock);
    return m_pSelected;
}

std::vector<std::shared_ptr<CRendererSupervisor>> CUpnpControlPoint::Supervisors() {
    platform::CriticalSectionLock lock(m_lock);
    return m_supervisors;
}

std::shared_ptr<CRendererSupervisor> CUpnpControlPoint::SupervisorOf(const WString& identity) {
    platform::CriticalSectionLock lock(m_lock);
    for (const auto& supervisor : m_supervisors) {
        if (supervisor->Identity() == identity) {
            return supervisor;
        }
    }
    return nullptr;
}

WString CUpnpControlPoint::LocalAddress() {
    platform::CriticalSectionLock lock(m_lock);
    return m_strLocalAddress;
}

bool CUpnpControlPoint::AnotherRendererStreams(const CRendererSupervisor& self) {
    const std::uint64_t now = platform::GetTickCount64();
    for (const auto& supervisor : Supervisors()) {
        if (supervisor.get() == &self || supervisor->Retired()) {
            continue;
        }
        const auto& stream = supervisor->Stream();
        const std::uint64_t lastRead = stream->LastReadTick();
        if (stream->Streaming() && (now <= lastRead || now - lastRead < kStallLimitMs)) {
            return true;
        }
    }
    return false;
}

void CUpnpControlPoint::RestartServer(std::uint64_t decidedAt) {
    std::lock_guard restart(m_restartLock);
    if (m_lastRestartTick != 0 && m_lastRestartTick >= decidedAt) {
        return;  // another supervisor restarted it since this one decided: once is enough
    }
    if (m_pApp != nullptr) {
        m_pApp->RestartHttpServer();
    }
    m_lastRestartTick = platform::GetTickCount64();
}

void CUpnpControlPoint::WakeStartsDue(const CRendererSupervisor& self) {
    for (const auto& supervisor : Supervisors()) {
        if (supervisor.get() != &self && supervisor->m_bNeedStart.load() != 0) {
            supervisor->Wake();
        }
    }
}

void CUpnpControlPoint::StartSupervisor() {
    // Without a stop event a supervisor could never be ended.
    if (m_hSupervisorStop == nullptr) {
        return;
    }
    platform::CriticalSectionLock lock(m_lock);
    platform::ResetEvent(m_hSupervisorStop);
    m_bSupervising = true;
    for (const auto& supervisor : m_supervisors) {
        supervisor->StartThread();
    }
}

void CUpnpControlPoint::StopInBackground(RendererPtr renderer) {
    // A start sequence under way sends nothing more to a renderer that is no longer driven, and
    // sends it another Stop if its Play went out meanwhile.
    m_stopSender.Send(std::move(renderer));
}

void CUpnpControlPoint::WaitForPendingStops() {
    m_stopSender.WaitAll();
}

bool CUpnpControlPoint::StopStreaming(bool bEndSupervisor) {
    std::vector<std::shared_ptr<CRendererSupervisor>> supervisors;
    std::vector<std::shared_ptr<CRendererSupervisor>> retired;
    {
        platform::CriticalSectionLock lock(m_lock);
        supervisors = m_supervisors;
        if (bEndSupervisor) {
            m_bSupervising = false;
            if (m_hSupervisorStop != nullptr) {
                platform::SetEvent(m_hSupervisorStop);
            }
            retired.swap(m_retired);
        }
    }
    g_bStreaming.store(false);
    // Whatever of a start sequence is still to go is not sent. Supervisors that end learn it before
    // their renderers hear Stop (their pauses end); those that go on, only after the Stop is on its
    // way, so that their next start waits for it.
    for (const auto& supervisor : supervisors) {
        supervisor->CancelSequence();
        if (bEndSupervisor) {
            supervisor->Wake();
        }
    }
    for (const auto& supervisor : supervisors) {
        supervisor->Stream()->LowerStreaming();
        supervisor->StopRenderer();
        supervisor->m_bNeedStart.store(1);
        supervisor->Wake();
    }
    if (bEndSupervisor) {
        for (const auto& supervisor : supervisors) {
            supervisor->Join();
        }
        for (const auto& supervisor : retired) {
            supervisor->Join();
        }
    }
    return true;
}
