// The program's control point, supervisor and HTTP server against renderers that behave as some
// real ones do, in a private network: one that opens several stream connections for one Play and
// drops all but one, and one that comes back on another control port under the same name.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "counting_app.h"
#include "multi_connection_renderer.h"
#include "platform/upnp/real_upnp_system.h"
#include "tests/support/ring_feeder.h"
#include "upnp/control_point.h"
#include "upnpnet_fixture.h"

using namespace std::chrono_literals;
using namespace upnpnet_test;
using platform::upnp::CRealUpnpSystem;

namespace {

constexpr auto kPacketInterval = 50ms;

template <typename Pred>
bool Eventually(Pred predicate, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The program's side in the private network: the real search service, the HTTP server on
// 127.0.0.1:8989, a fed ring and a control point. Ends the supervisor before the server and the
// ring go.
class ProgramSide {
public:
    explicit ProgramSide(const char* admitted) {
        platform::SetUpnpSystem(&m_system);
        g_bStreaming = false;
        g_lastReadTick = 0;
        g_strAllowedClient.Set(platform::Widen(admitted));
        g_pRingBuffer = &m_ring;
        m_app.m_hDaemon = StartHttpDaemon();
        m_cp = std::make_unique<CUpnpControlPoint>();
        m_ok = m_app.m_hDaemon != nullptr && m_cp->Init();
        m_cp->m_pApp = &m_app;
        m_cp->SetLocalAddress(u"127.0.0.1");
    }
    ~ProgramSide() {
        m_cp.reset();
        StopHttpDaemon(m_app.m_hDaemon);
        m_app.m_hDaemon = nullptr;
        g_pRingBuffer = nullptr;
        g_strAllowedClient.Set(u"");
        platform::SetUpnpSystem(nullptr);
    }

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
            20s);
        return found;
    }

    CRealUpnpSystem m_system{FastOptions()};
    CPcmRingBuffer m_ring;
    testing_support::RingFeeder m_feeder{m_ring, {.markIdle = true}};
    CountingApp m_app;
    std::unique_ptr<CUpnpControlPoint> m_cp;
    bool m_ok = false;
};

}  // namespace

// Several connections for one Play, most dropped after a few KB (one at once), a HEAD before them,
// and actions that wait while one of the renderer's GETs waits: the connection it keeps gets every
// byte from its live edge on, no restart comes, and the Stop after silence is answered and taken.
TEST(RendererBehaviour, MultiConnectionRendererPlaysWithoutRestartAndStopsOnSilence) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    MultiConnectionRenderer renderer("127.0.0.2", "Media Center");
    START_FAKE(renderer);
    ProgramSide program("127.0.0.2");
    ASSERT_TRUE(program.m_ok) << "port 8989 taken or no control point";
    const RendererPtr target = program.Find(u"Media Center");
    ASSERT_NE(target, nullptr) << "not found";
    ASSERT_TRUE(program.m_cp->SelectRenderer(target));
    program.m_cp->StartSupervisor();

    // Ten seconds of audio: two supervisor passes after the start's pause.
    ASSERT_TRUE(Eventually([&] { return renderer.PlayedBody().size() >= kWavHeaderSize + 10 * 128000; }, 40s))
        << "played " << renderer.PlayedBody().size() << " bytes";
    EXPECT_EQ(renderer.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Stop", "Play"}));
    EXPECT_EQ(renderer.StreamHeads(), 2);
    EXPECT_EQ(renderer.StreamGets(), 4);
    EXPECT_EQ(program.m_app.m_restarts.load(), 0);
    EXPECT_TRUE(g_bStreaming.load());
    EXPECT_EQ(OpenStreamSessions(), 1) << "the dropped connections are released, the kept one is not";

    const std::string played = renderer.PlayedBody();
    ASSERT_EQ(std::memcmp(played.data(), kWavHeader, kWavHeaderSize), 0);
    std::uint32_t first = 0;
    std::memcpy(&first, played.data() + kWavHeaderSize, 4);
    for (std::size_t i = kWavHeaderSize; i + 4 <= played.size(); i += 4) {
        std::uint32_t word = 0;
        std::memcpy(&word, played.data() + i, 4);
        ASSERT_EQ(word, first + (i - kWavHeaderSize) / 4) << "a byte of the ring was lost or repeated";
    }
    const auto receipts = renderer.Receipts();
    std::chrono::steady_clock::duration longest{};
    for (std::size_t i = 1; i < receipts.size(); ++i) {
        longest = std::max(longest, receipts[i].first - receipts[i - 1].first);
    }
    const auto longestMs = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
    RecordProperty("longest_gap_ms", static_cast<int>(longestMs));
    std::printf("longest gap on the kept connection: %lld ms (packet interval %lld ms)\n",
                static_cast<long long>(longestMs), static_cast<long long>(kPacketInterval.count()));
    // Loose on purpose (loaded machines): the fault this catches is a stream that stops for seconds.
    EXPECT_LT(longestMs, 2000);

    // Silence: one Stop, answered, and the renderer stops.
    program.m_feeder.Pause(true);
    ASSERT_TRUE(Eventually([&] { return renderer.ActionNames().size() == 4; }, 20s)) << "no Stop after silence";
    EXPECT_TRUE(Eventually([&] { return !renderer.Playing(); }, 10s)) << "the Stop did not take effect";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(renderer.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Stop", "Play", "Stop"}));
    EXPECT_EQ(renderer.StreamGets(), 4);
    EXPECT_EQ(program.m_app.m_restarts.load(), 0);
}

// The renderer restarts on another control port; its presentation page, and so its name, stay.
// The next search finds it there: the list and the selection stay as they are, and the supervisor's
// next start reaches it at the new port.
TEST(RendererBehaviour, RendererBackOnAnotherPortIsReachedThere) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    FakeRenderer::Options options;
    options.address = "127.0.0.3";
    options.root = StandardRenderer("Moving", "uuid:moving", "Fake Works", std::string("http://127.0.0.3:8080/"));
    auto before = std::make_unique<FakeRenderer>(options);
    START_FAKE(*before);
    ProgramSide program("127.0.0.3");
    ASSERT_TRUE(program.m_ok) << "port 8989 taken or no control point";
    const RendererPtr target = program.Find(u"Moving");
    ASSERT_NE(target, nullptr) << "not found";
    ASSERT_TRUE(program.m_cp->SelectRenderer(target));
    program.m_cp->StartSupervisor();
    const std::string control = "/AVTransport/control";
    ASSERT_TRUE(Eventually([&] { return before->CountRequests("POST", control) >= 3; }, 20s));

    const std::uint16_t oldPort = before->Port();
    before.reset();
    FakeRenderer after(options);
    START_FAKE(after);
    ASSERT_NE(after.Port(), oldPort);
    const auto moved = std::chrono::steady_clock::now();
    program.m_cp->m_hDiscoveryThread =
        platform::CreateThread(&CUpnpControlPoint::DiscoveryThreadEntry, program.m_cp.get());
    ASSERT_NE(program.m_cp->m_hDiscoveryThread, nullptr);

    auto played = [&] {
        for (const RecordedRequest& r : after.Requests()) {
            const auto action = r.headers.find("soapaction");
            if (r.path == control && action != r.headers.end() && action->second.find("#Play") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    // One discovery pass (a search and 5 s) and one supervisor pass with a restart (about 7.5 s).
    ASSERT_TRUE(Eventually(played, 40s)) << "the renderer at its new port never got Play";
    std::printf("played again at the new port %.1f s after the move\n", SecondsSince(moved));
    bool changed = true;
    const RendererList listed = program.m_cp->GetRendererList(changed);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], target) << "the list keeps its renderer object";
    platform::CriticalSectionLock lock(program.m_cp->m_lock);
    EXPECT_EQ(program.m_cp->m_pSelected, target) << "the selection stays";
}
