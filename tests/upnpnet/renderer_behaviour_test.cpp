// The program's control point, supervisor and HTTP server against renderers that behave as some
// real ones do, in a private network: one that opens several stream connections for one Play and
// drops all but one, and one that comes back on another control port under the same name or after
// missing a whole search, the last one picked by the real dialog (offscreen).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QTest>

#include "multi_connection_renderer.h"
#include "program_side.h"
#include "ui/sonveller_dlg.h"

using namespace std::chrono_literals;
using namespace upnpnet_test;

namespace {

constexpr auto kPacketInterval = 50ms;

}  // namespace

// Several connections for one Play, most dropped after a few KB (one at once), a HEAD before them,
// and actions that wait while one of the renderer's GETs waits: the connection it keeps gets every
// byte from its live edge on and no restart comes. Its Stop waits for its player's open read, so
// the Stop after silence takes only because the stream ends first; sound after it starts it again
// with one start sequence.
TEST(RendererBehaviour, MultiConnectionRendererPlaysWithoutRestartStopsOnSilenceAndResumes) {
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
    EXPECT_EQ(FirstBrokenWord(played), std::string::npos) << "a byte of the ring was lost or repeated";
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

    // Silence: one Stop, and the renderer stops within 5 s of the silence decision (the ring turns
    // idle 3 s after the sound ends; a supervisor pass follows within 1.5 s).
    program.m_feeder.Pause(true);
    const auto silent = std::chrono::steady_clock::now();
    ASSERT_TRUE(Eventually([&] { return renderer.ActionNames().size() == 4; }, 20s))
        << "no Stop after silence";
    ASSERT_TRUE(Eventually([&] { return !renderer.Playing(); }, 10s)) << "the Stop did not take effect";
    const double stoppedAfter =
        std::chrono::duration<double>(renderer.StoppedAt() - silent).count() - 3.0;
    std::printf("stopped %.2f s after the ring turned idle\n", stoppedAfter);
    RecordProperty("stopped_after_idle_ms", static_cast<int>(stoppedAfter * 1000));
    EXPECT_LT(stoppedAfter, 1.5 + 5.0);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(renderer.ActionNames(),
              (std::vector<std::string>{"SetAVTransportURI", "Stop", "Play", "Stop"}));
    EXPECT_EQ(renderer.StreamGets(), 4);
    EXPECT_EQ(program.m_app.m_restarts.load(), 0);

    // Sound again: one start sequence, and the renderer plays; the ended connections bring no
    // server restart.
    program.m_feeder.Pause(false);
    ASSERT_TRUE(Eventually(
        [&] {
            return renderer.StreamGets() == 8 && renderer.Playing() &&
                   renderer.PlayedBody().size() > kWavHeaderSize + 128000;
        },
        20s))
        << "the renderer did not play again";
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(renderer.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Stop", "Play", "Stop",
                                                                "SetAVTransportURI", "Stop", "Play"}));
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
    options.root =
        StandardRenderer("Moving", "uuid:moving", "Fake Works", std::string("http://127.0.0.3:8080/"));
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
    ASSERT_TRUE(program.StartDiscovery());

    auto played = [&] {
        for (const RecordedRequest& r : after.Requests()) {
            const auto action = r.headers.find("soapaction");
            if (r.path == control && action != r.headers.end() &&
                action->second.find("#Play") != std::string::npos) {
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

// A renderer that restarts, back on its port or on another: it plays again within 6 s of answering
// a search (the program searches every 5 s), without waiting for the supervisor's pauses.
TEST(RendererBehaviour, RendererBackOnTheNetworkPlaysAgainSoon) {
    struct Case {
        const char* name;
        bool samePort;
    };
    for (const Case c : {Case{"same port", true}, Case{"new port", false}}) {
        SCOPED_TRACE(c.name);
        PrivateNetwork net;
        REQUIRE_NETWORK(net);
        auto before = std::make_unique<MultiConnectionRenderer>("127.0.0.4", "Returning", false);
        START_FAKE(*before);
        ProgramSide program("127.0.0.4");
        ASSERT_TRUE(program.m_ok) << "port 8989 taken or no control point";
        const RendererPtr target = program.Find(u"Returning");
        ASSERT_NE(target, nullptr) << "not found";
        ASSERT_TRUE(program.m_cp->SelectRenderer(target));
        program.m_cp->StartSupervisor();
        ASSERT_TRUE(Eventually([&] { return before->PlayedBody().size() > 2 * 128000; }, 20s));
        ASSERT_TRUE(program.StartDiscovery());

        const std::uint16_t oldPort = before->Port();
        before.reset();
        std::this_thread::sleep_for(2s);  // down for a moment, as a restart takes
        MultiConnectionRenderer after("127.0.0.4", "Returning", false, {}, c.samePort ? oldPort : 0);
        START_FAKE(after);
        const auto back = std::chrono::steady_clock::now();
        EXPECT_EQ(after.Port() == oldPort, c.samePort);
        ASSERT_TRUE(Eventually([&] { return after.Playing(); }, 30s)) << "never played again";
        const auto playAt = after.Actions().back().at;
        const auto answers = after.AnswerTimes();
        // A supervisor retry may reach it before any search does: that counts as at once.
        const double took = answers.empty() || answers.front() > playAt
                                ? 0.0
                                : std::chrono::duration<double>(playAt - answers.front()).count();
        std::printf("%s: Play %.1f s after it was back, %.1f s after its first search answer\n", c.name,
                    std::chrono::duration<double>(playAt - back).count(), took);
        EXPECT_LT(took, 6.0);
        ASSERT_TRUE(Eventually([&] { return after.PlayedBody().size() > 128000; }, 10s)) << "no audio";
    }
}

// A renderer down long enough to miss a whole search (a TV that reboots) leaves the list, and
// nothing is current. The search it answers again lists it, and the dialog picks it as soon as that
// search ends, not at its next 5-s refresh: it plays within 6 s of its first answer.
TEST(RendererBehaviour, RendererThatMissedASearchIsPickedAgainAtOnce) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    auto before = std::make_unique<MultiConnectionRenderer>("127.0.0.5", "Rebooting", false);
    START_FAKE(*before);
    ProgramSide program("");
    ASSERT_TRUE(program.m_ok) << "port 8989 taken or no control point";
    ASSERT_TRUE(program.StartDiscovery());
    CSonvellerDlg dlg;
    dlg.m_pControlPoint = program.m_cp.get();
    dlg.SetAddressList({u"127.0.0.1"});
    ASSERT_TRUE(dlg.Create());
    ASSERT_TRUE(QTest::qWaitFor([&] { return before->PlayedBody().size() > 2 * 128000; }, 30000))
        << "the dialog's pick never played";

    const std::uint16_t port = before->Port();
    before.reset();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.m_pCurrentRenderer == nullptr; }, 30000))
        << "it never left the list";
    MultiConnectionRenderer after("127.0.0.5", "Rebooting", false, {}, port);
    START_FAKE(after);
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE(QTest::qWaitFor([&] { return after.Playing(); }, 30000)) << "never played again";
    const auto playAt = after.Actions().back().at;
    const auto answers = after.AnswerTimes();
    ASSERT_FALSE(answers.empty()) << "played without being found";
    const double took = std::chrono::duration<double>(playAt - answers.front()).count();
    std::printf("missed a search: Play %.1f s after it was back, %.1f s after its first search answer\n",
                std::chrono::duration<double>(playAt - back).count(), took);
    EXPECT_LT(took, 6.0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return after.PlayedBody().size() > 128000; }, 10000)) << "no audio";
}
