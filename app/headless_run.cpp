#include "app/headless_run.h"

#include <QEventLoop>
#include <QTimer>

#include "app/main_thread_call.h"
#include "app/service_status.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/stream_reader.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "upnp/control_point.h"

using platform::WString;

CHeadlessRun::CHeadlessRun(CUpnpControlPoint& controlPoint, CServiceNotifier& notifier)
    : m_controlPoint(controlPoint), m_notifier(notifier) {}

CHeadlessRun::~CHeadlessRun() = default;

void CHeadlessRun::Run() {
    if (m_bEnded) {
        return;
    }
    CMainThreadCall selectionChanged([this] {
        ApplySelection();
        UpdateStatus();
    });
    const int listener = m_controlPoint.m_selection.AddListener([&selectionChanged] { selectionChanged.Ask(); });
    // What the selection became before the listener was there.
    ApplySelection();
    UpdateStatus();

    QTimer statusTimer;
    QObject::connect(&statusTimer, &QTimer::timeout, [this] {
        ApplySelection();
        UpdateStatus();
    });
    statusTimer.start(kStatusPeriodMs);
    QEventLoop loop;
    m_pLoop = &loop;
    loop.exec();
    m_pLoop = nullptr;
    statusTimer.stop();

    m_controlPoint.m_selection.RemoveListener(listener);
}

void CHeadlessRun::End() {
    m_bEnded = true;
    if (m_pLoop != nullptr) {
        m_pLoop->quit();
    }
}

void CHeadlessRun::ApplySelection() {
    if (m_bEnded) {
        return;
    }
    const std::vector<WString> current = m_controlPoint.m_selection.Current();
    RendererPtr target;
    if (!current.empty()) {
        platform::CriticalSectionLock lock(m_controlPoint.m_lock);
        for (const RendererPtr& listed : m_controlPoint.m_renderers) {
            if (listed->GetIdentity() == current.front()) {
                target = listed;
                break;
            }
        }
    }
    const RendererPtr selected = m_controlPoint.SelectedRenderer();
    if (target == nullptr) {
        if (current.empty() && selected != nullptr) {
            // Nothing is current any more while the control point still drives a renderer: it stops.
            g_strAllowedClient.Set(WString());
            m_controlPoint.StopStreaming(false);
        }
        // A current renderer the control point has just dropped or not listed yet (a search
        // between the selection's change and this call): the next call looks again.
        return;
    }
    if (selected != nullptr && selected->GetIdentity() == target->GetIdentity()) {
        return;
    }
    g_strAllowedClient.Set(WString());
    m_controlPoint.StopStreaming(false);
    g_strAllowedClient.Set(target->GetNetworkAddress());
    m_controlPoint.SelectRenderer(target);
    m_controlPoint.StartSupervisor();
    const WString udn = target->GetUDN();
    platform::LogLinef(platform::LogPriority::Info, "plays on %s (%s, %s)",
                       platform::Narrow(target->GetFriendlyName()).c_str(),
                       udn.empty() ? "no UDN" : platform::Narrow(udn).c_str(),
                       platform::Narrow(target->GetNetworkAddress()).c_str());
}

void CHeadlessRun::UpdateStatus() {
    StreamingFacts facts;
    if (const RendererPtr selected = m_controlPoint.SelectedRenderer()) {
        facts.renderer = selected->GetFriendlyName();
        if (facts.renderer.empty()) {
            facts.renderer = selected->GetDisplayName();
        }
    }
    facts.waiting = m_controlPoint.m_selection.Waiting();
    const CPcmRingBuffer* ring = g_pRingBuffer.load();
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
    if (waiting != m_waiting) {
        m_waiting = waiting;
        m_waitingSince = now;
        m_bWaitingSaid = false;
    }
    if (!m_waiting.empty() && !m_bWaitingSaid && now - m_waitingSince >= kWaitingSaidAfterMs) {
        m_bWaitingSaid = true;
        platform::LogLinef(platform::LogPriority::Notice, "waiting for %s: not on the network",
                           m_waiting.c_str());
    }
}
