// The program's side of the tests that run its control point, supervisor and HTTP server against
// renderers in a private network: the real search service, the HTTP server on port 8989 of every
// address, a ring fed as the capture would and a control point. The test thread constructs and
// destroys it; the control point's own threads run inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "capture/ring_buffer.h"
#include "counting_app.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "platform/upnp/real_upnp_system.h"
#include "tests/support/ring_feeder.h"
#include "tests/support/wait_for.h"
#include "upnp/control_point.h"
#include "upnpnet_fixture.h"

namespace upnpnet_test {

template <typename Pred>
bool Eventually(Pred predicate, std::chrono::milliseconds limit) {
    return test_support::WaitFor(predicate, std::chrono::duration<double>(limit).count());
}

// Where the audio of a played stream body (WAV header, then what the ring feeder wrote) first
// breaks the feeder's count: a word lost or repeated. npos when it is whole; 0 when the header is
// not the stream's.
inline std::size_t FirstBrokenWord(const std::string& played) {
    if (played.size() < kWavHeaderSize || std::memcmp(played.data(), kWavHeader, kWavHeaderSize) != 0) {
        return 0;
    }
    std::uint32_t first = 0;
    std::memcpy(&first, played.data() + kWavHeaderSize, 4);
    for (std::size_t i = kWavHeaderSize; i + 4 <= played.size(); i += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, played.data() + i, 4);
        if (word != first + (i - kWavHeaderSize) / 4) {
            return i;
        }
    }
    return std::string::npos;
}

// Ends the supervisor before the server and the ring go.
class ProgramSide {
public:
    // `admitted`: who g_strAllowedClient admits besides the current renderers (usually nobody:
    // ""); `localAddress`: the control point's address for renderers no route reaches.
    explicit ProgramSide(const char* admitted, const char16_t* localAddress = u"127.0.0.1") {
        platform::SetUpnpSystem(&m_system);
        g_bStreaming = false;
        g_lastReadTick = 0;
        g_strAllowedClient.Set(platform::Widen(admitted));
        g_pRingBuffer = &m_ring;
        m_app.m_hDaemon = StartHttpDaemon();
        m_cp = std::make_unique<CUpnpControlPoint>();
        m_ok = m_app.m_hDaemon != nullptr && m_cp->Init();
        m_cp->m_pApp = &m_app;
        m_cp->SetLocalAddress(localAddress);
    }
    ~ProgramSide() {
        m_cp.reset();
        StopHttpDaemon(m_app.m_hDaemon);
        m_app.m_hDaemon = nullptr;
        g_pRingBuffer = nullptr;
        g_strAllowedClient.Set(u"");
        platform::SetUpnpSystem(nullptr);
    }
    ProgramSide(const ProgramSide&) = delete;
    ProgramSide& operator=(const ProgramSide&) = delete;

    // Searches until a renderer of that friendly name is listed; it, or null.
    RendererPtr Find(const char16_t* friendlyName) {
        RendererPtr found;
        Eventually(
            [&] {
                m_cp->FindRenderers(m_cp->m_strDeviceType.c_str(), m_cp->m_strManufacturer.c_str());
                bool changed = false;
                for (const RendererPtr& r : m_cp->GetRendererList(changed)) {
                    if (r->GetDisplayName().rfind(friendlyName, 0) == 0) {
                        found = r;
                    }
                }
                return found != nullptr;
            },
            std::chrono::seconds(20));
        return found;
    }

    // What the dialog does when the user picks `renderer`: the control point makes it the one
    // current renderer (the old one is stopped, admission moves to the new one) and supervises.
    bool Pick(const RendererPtr& renderer) {
        const bool selected = m_cp->SelectRenderer(renderer);
        m_cp->StartSupervisor();
        return selected;
    }

    // The selected renderer.
    RendererPtr Selected() {
        platform::CriticalSectionLock lock(m_cp->m_lock);
        return m_cp->m_pSelected;
    }

    // Starts the discovery thread and the supervising, as the program does: a search every 5 s,
    // each current renderer supervised.
    bool StartDiscovery() {
        m_cp->StartSupervisor();
        m_cp->m_hDiscoveryThread =
            platform::CreateThread(&CUpnpControlPoint::DiscoveryThreadEntry, m_cp.get());
        return m_cp->m_hDiscoveryThread != nullptr;
    }

    platform::upnp::CRealUpnpSystem m_system{FastOptions()};
    CPcmRingBuffer m_ring;
    testing_support::RingFeeder m_feeder{m_ring, {.markIdle = true}};
    CountingApp m_app;
    std::unique_ptr<CUpnpControlPoint> m_cp;
    bool m_ok = false;
};

}  // namespace upnpnet_test
