/*
 * Stands in for the dialog in a run without display: an event loop that lasts until End, while log
 * lines and the service status tell what is going on. A change of the selection and a periodic
 * timer both lead to the same pair of calls, SayWhereItPlays and UpdateStatus. Each compares the
 * present state with what it remembers from its last call, so frequent calls do not repeat log
 * lines.
 */
#include "app/headless_run.h"

#include <algorithm>
#include <vector>

#include <QEventLoop>
#include <QTimer>

#include "app/main_thread_call.h"
#include "app/service_status.h"
#include "capture/ring_buffer.h"
#include "http/stream_reader.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "upnp/control_point.h"
#include "upnp/renderer_supervisor.h"

using platform::WString;

CHeadlessRun::CHeadlessRun(CUpnpControlPoint& controlPoint, CServiceNotifier& notifier)
    : m_controlPoint(controlPoint), m_notifier(notifier) {}

CHeadlessRun::~CHeadlessRun() = default;

void CHeadlessRun::Run() {
    // End may come before Run; without this test the loop would start with nobody left to quit it.
    if (m_bEnded) {
        return;
    }
    CMainThreadCall selectionChanged([this] {
        SayWhereItPlays();
        UpdateStatus();
    });
    const int listener = m_controlPoint.m_selection.AddListener([&selectionChanged] { selectionChanged.Ask(); });
    // What the selection became before the listener was there.
    SayWhereItPlays();
    UpdateStatus();

    QTimer statusTimer;
    QObject::connect(&statusTimer, &QTimer::timeout, [this] {
        SayWhereItPlays();
        UpdateStatus();
    });
    // The listener tells of the selection only. Sound, streaming and the length of a wait are
    // noticed on these ticks.
    statusTimer.start(kStatusPeriodMs);
    QEventLoop loop;
    m_pLoop = &loop;
    loop.exec();
    m_pLoop = nullptr;
    statusTimer.stop();

    // The listener refers to the local selectionChanged, so it has to go before this function
    // returns.
    m_controlPoint.m_selection.RemoveListener(listener);
}

void CHeadlessRun::End() {
    m_bEnded = true;
    if (m_pLoop != nullptr) {
        m_pLoop->quit();
    }
}

void CHeadlessRun::SayWhereItPlays() {
    // The control point follows the selection by itself; the terminal or the journal hears each
    // renderer once it becomes current.
    std::vector<WString> said;
    for (const auto& supervisor : m_controlPoint.Supervisors()) {
        const RendererPtr renderer = supervisor->Renderer();
        if (renderer == nullptr) {
            continue;
        }
        said.push_back(renderer->GetIdentity());
        if (std::find(m_said.begin(), m_said.end(), said.back()) != m_said.end()) {
            continue;
        }
        const WString udn = renderer->GetUDN();
        platform::LogLinef(platform::LogPriority::Info, "plays on %s (%s, %s)",
                           platform::Narrow(renderer->GetFriendlyName()).c_str(),
                           udn.empty() ? "no UDN" : platform::Narrow(udn).c_str(),
                           platform::Narrow(renderer->GetNetworkAddress()).c_str());
    }
    // Replaced, not added to, so a renderer that leaves and comes back is announced again. After
    // A, then A and B, then B alone, a return of A logs A once more.
    m_said = std::move(said);
}

void CHeadlessRun::UpdateStatus() {
    StreamingFacts facts;
    // Every current renderer, by the name the user knows it by.
    for (const auto& supervisor : m_controlPoint.Supervisors()) {
        if (const RendererPtr renderer = supervisor->Renderer()) {
            WString name = renderer->GetFriendlyName();
            if (name.empty()) {
                name = renderer->GetDisplayName();
            }
            facts.renderer += (facts.renderer.empty() ? u"" : u", ") + name;
        }
    }
    facts.waiting = m_controlPoint.m_selection.Waiting();
    const CPcmRingBuffer* ring = g_pRingBuffer.load();
    // No ring buffer counts as no sound.
    facts.sound = ring != nullptr && ring->m_bIdle.load() == 0;
    facts.streaming = g_bStreaming.load();
    m_notifier.Status(StatusText(facts));

    // The terminal or the journal hears which chosen renderers are not there, once they have been
    // missing for a few searches, and again each time that changes.
    std::string waiting;
    for (const WString& name : facts.waiting) {
        waiting += (waiting.empty() ? "" : ", ") + platform::Narrow(name);
    }
    const std::uint64_t now = platform::GetTickCount64();
    // Any change of the list restarts the wait, even when a name drops out. If Den is missing and
    // Bath joins it before kWaitingSaidAfterMs has passed, one line names both, counted from
    // Bath's arrival.
    if (waiting != m_waiting) {
        m_waiting = waiting;
        m_waitingSince = now;
        m_bWaitingSaid = false;
    }
    // An empty list is never reported, and m_bWaitingSaid limits an unchanged one to a single
    // line.
    if (!m_waiting.empty() && !m_bWaitingSaid && now - m_waitingSince >= kWaitingSaidAfterMs) {
        m_bWaitingSaid = true;
        platform::LogLinef(platform::LogPriority::Notice, "waiting for %s: not on the network",
                           m_waiting.c_str());
    }
}
