// The supervisor with the real HTTP server and ring buffer on loopback port 8989: a client that
// stops reading is found stalled and the server is restarted under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "fake_upnp.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "platform/clock.h"
#include "supervisor_rig.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/ring_feeder.h"
#include "upnp/control_point.h"

using namespace fakeupnp;
using namespace std::chrono_literals;
using testing_support::RawHttpClient;
using testing_support::RingFeeder;

namespace {

// The real restart, with what the supervisor saw when it asked for it.
class WatchingApp final : public CSonvellerApp {
public:
    bool RestartHttpServer() override {
        {
            std::lock_guard lock(m_mutex);
            m_restartTicks.push_back(platform::GetTickCount64());
            m_lastReadTicks.push_back(g_lastReadTick.load());
            m_streaming.push_back(g_bStreaming.load());
        }
        return CSonvellerApp::RestartHttpServer();
    }
    std::size_t Restarts() {
        std::lock_guard lock(m_mutex);
        return m_restartTicks.size();
    }

    std::mutex m_mutex;
    std::vector<std::uint64_t> m_restartTicks;
    std::vector<std::uint64_t> m_lastReadTicks;
    std::vector<bool> m_streaming;
};

std::size_t CountOf(ActionJournal& journal, const std::string& call) {
    std::size_t n = 0;
    for (const std::string& c : journal.Calls()) {
        n += c == call ? 1 : 0;
    }
    return n;
}

// The real server on loopback, the ring fed at `feeding`, and the supervisor keeping one fake
// renderer ("r", whose actions go to m_journal) playing. Tear-down ends the supervisor before the
// server and the ring go.
class SupervisorWithHttpServer : public ::testing::Test {
protected:
    void Start(RingFeeder::Options feeding) {
        m_feeder = std::make_unique<RingFeeder>(m_ring, feeding);
        g_bStreaming = false;
        g_lastReadTick = 0;
        g_strAllowedClient.Set(u"127.0.0.1");
        m_app.m_hDaemon = StartHttpDaemon();
        ASSERT_NE(m_app.m_hDaemon, nullptr) << "port 8989 taken";
        g_pRingBuffer = &m_ring;

        m_cp = std::make_unique<CUpnpControlPoint>();
        ASSERT_TRUE(m_cp->Init());
        m_cp->m_pApp = &m_app;
        auto device = MakeRendererDevice("r", u"Loopback", u"http://127.0.0.1:49494/", m_journal);
        auto renderer = std::make_shared<CMediaRenderer>(device, u"http://127.0.0.1:49494/");
        ASSERT_TRUE(renderer->Open());
        m_cp->MergeRendererList({renderer});
        ASSERT_TRUE(m_cp->SelectRenderer(renderer));
        m_cp->SetLocalAddress(u"127.0.0.1");
        m_cp->StartSupervisor();
    }

    void TearDown() override {
        m_cp.reset();  // ends the supervisor before the server and the ring go
        StopHttpDaemon(m_app.m_hDaemon);
        m_app.m_hDaemon = nullptr;
        g_pRingBuffer = nullptr;
        g_bStreaming = false;
        g_lastReadTick = 0;
        g_strAllowedClient.Set(u"");
    }

    CPcmRingBuffer m_ring;
    WatchingApp m_app;
    std::unique_ptr<RingFeeder> m_feeder;
    FakeUpnpSystem m_upnp;
    ScopedUpnpSystem m_scopedUpnp{m_upnp};
    std::shared_ptr<ActionJournal> m_journal = std::make_shared<ActionJournal>();
    std::unique_ptr<CUpnpControlPoint> m_cp;
};

}  // namespace

// A client that stops reading falls behind: its stream is ended at its bound (or, never read again,
// found stalled and cut), and with no other renderer streaming the server is restarted under it and
// the renderer started again.
TEST_F(SupervisorWithHttpServer, ClientThatStopsReadingIsEndedAndTheServerRestartedUnderIt) {
    // Ten times the real rate: a client that stops reading soon fills the socket buffers.
    Start({.blockBytes = 64000});
    if (HasFatalFailure()) {
        return;
    }
    auto& journal = m_journal;
    auto& app = m_app;

    // The "renderer" takes the stream when it is told to play, reads a little, then stops reading.
    ASSERT_TRUE(Eventually([&] { return CountOf(*journal, "r:Play") == 1; }, 10s));
    RawHttpClient client;
    {
        ASSERT_TRUE(client.Connect("127.0.0.1", kHttpPort));
        ASSERT_TRUE(client.Send("GET /as.wav HTTP/1.1\r\nHost: 127.0.0.1:8989\r\n\r\n"));
        ASSERT_TRUE(client.ReadUntilSize(1000, 5s));
    }
    const std::uint64_t stoppedReading = platform::GetTickCount64();
    ASSERT_TRUE(g_bStreaming.load());

    ASSERT_TRUE(Eventually([&] { return app.Restarts() >= 1; }, 30s)) << "no restart";
    {
        std::lock_guard lock(app.m_mutex);
        EXPECT_GE(app.m_restartTicks[0] - stoppedReading, kSessionBoundMs) << "ended before it fell behind";
    }
    ASSERT_TRUE(Eventually([&] { return CountOf(*journal, "r:Play") == 2; }, 10s))
        << "the start sequence follows the restart";
    EXPECT_NE(app.m_hDaemon, nullptr) << "the server runs again";
    EXPECT_TRUE(client.ReadUntilClosed(20s)) << "the restart closed the stalled connection";

    RawHttpClient next;
    EXPECT_TRUE(next.Connect("127.0.0.1", kHttpPort)) << "the new server accepts";
}

// The end of a sound is not a lost client: the renderer's connection stays open and keeps asking
// for data, so a gap of 2 s between two sounds gets no action at all and the second sound goes on
// on the same connection; silence long enough for the ring to turn idle gets exactly one Stop, and
// the stream ends cleanly with it (the body ends with the connection), so that a renderer whose Stop
// waits on its open read is not left waiting.
TEST_F(SupervisorWithHttpServer, PauseContinuesOnTheSameConnectionAndSilenceGetsOneStop) {
    Start({.markIdle = true});
    if (HasFatalFailure()) {
        return;
    }
    auto& journal = m_journal;
    auto& app = m_app;
    auto& feeder = *m_feeder;

    ASSERT_TRUE(Eventually([&] { return CountOf(*journal, "r:Play") == 1; }, 10s));
    RawHttpClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", kHttpPort));
    ASSERT_TRUE(client.Send("GET /as.wav HTTP/1.1\r\nHost: 127.0.0.1:8989\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntilSize(20000, 5s));

    // Gaps of 2 s between sounds, over several supervisor passes.
    for (int gap = 0; gap < 3; ++gap) {
        feeder.Pause(true);
        client.ReadUntilSize(std::size_t(-1), 2s);  // keep reading through the gap, as a renderer does
        feeder.Pause(false);
        const std::size_t before = client.m_received.size();
        ASSERT_TRUE(client.ReadUntilSize(before + 64000, 5s)) << "the next sound did not come on the same connection";
    }
    EXPECT_EQ(journal->Calls(), (std::vector<std::string>{"r:SetAVTransportURI", "r:Stop", "r:Play"}))
        << "a gap shorter than the idle time got an action";
    EXPECT_EQ(app.Restarts(), 0u);

    // Silence: the ring turns idle after 3 s, and the renderer gets one Stop and nothing more.
    feeder.Pause(true);
    ASSERT_TRUE(Eventually([&] { return CountOf(*journal, "r:Stop") == 2; }, 15s)) << "no Stop after silence";
    client.ReadUntilSize(std::size_t(-1), 3s);
    EXPECT_EQ(journal->Calls(),
              (std::vector<std::string>{"r:SetAVTransportURI", "r:Stop", "r:Play", "r:Stop"}));
    EXPECT_EQ(app.Restarts(), 0u);
    EXPECT_TRUE(client.m_closed) << "the silence ends the stream";
}
