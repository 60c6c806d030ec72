// The program's control point, supervisor and HTTP server against renderers that behave as some
// real ones do, in a private network: one that opens several stream connections for one Play and
// drops all but one, one that comes back (on its control port or another) under the same name, an
// old renderer that keeps reading while a new one refuses its first Play, two units of one name
// that take turns answering searches first, and one that misses a whole search and is picked again
// by the real dialog (offscreen).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QTest>

#include <arpa/inet.h>

#include "multi_connection_renderer.h"
#include "program_side.h"
#include "tests/support/raw_http_client.h"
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
    ProgramSide program("");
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
    ProgramSide program("");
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

// What a case's script acts on: the program, and its renderers (a script may replace one).
struct Scene {
    ProgramSide& program;
    std::vector<std::unique_ptr<MultiConnectionRenderer>>& units;
};

struct Unit {
    const char* address;
    const char* name;
    RendererHabits habits;
};

double Seconds(MultiConnectionRenderer::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The first search answer of each search a renderer answered (a search's answers come within a
// second; searches are further apart).
std::vector<MultiConnectionRenderer::Clock::time_point> FirstAnswers(const MultiConnectionRenderer& unit) {
    std::vector<MultiConnectionRenderer::Clock::time_point> firsts;
    MultiConnectionRenderer::Clock::time_point last{};
    for (const auto at : unit.AnswerTimes()) {
        if (firsts.empty() || at - last >= 600ms) {
            firsts.push_back(at);
        }
        last = at;
    }
    return firsts;
}

// A renderer that restarts, back on its port or on another: it plays again within 6 s of answering
// a search (the program searches every 5 s), without waiting for the supervisor's pauses.
void ComesBack(Scene& s, bool samePort) {
    ASSERT_TRUE(s.program.StartDiscovery());
    const std::uint16_t oldPort = s.units[0]->Port();
    s.units[0].reset();
    std::this_thread::sleep_for(2s);  // down for a moment, as a restart takes
    s.units[0] = std::make_unique<MultiConnectionRenderer>("127.0.0.4", "Returning", false,
                                                           RendererStrictness{}, samePort ? oldPort : 0);
    MultiConnectionRenderer& after = *s.units[0];
    START_FAKE(after);
    const auto back = std::chrono::steady_clock::now();
    EXPECT_EQ(after.Port() == oldPort, samePort);
    // A search while it was down drops it from the list, but it stays chosen: the search that
    // lists it again makes it current again.
    ASSERT_TRUE(Eventually([&] { return after.Playing(); }, 30s)) << "never played again";
    const auto playAt = after.Actions().back().at;
    const auto answers = after.AnswerTimes();
    // A supervisor retry may reach it before any search does: that counts as at once.
    const double took = answers.empty() || answers.front() > playAt ? 0.0 : Seconds(playAt - answers.front());
    std::printf("%s port: Play %.1f s after it was back, %.1f s after its first search answer\n",
                samePort ? "same" : "new", Seconds(playAt - back), took);
    EXPECT_LT(took, 6.0);
    ASSERT_TRUE(Eventually([&] { return after.PlayedBody().size() > 128000; }, 10s)) << "no audio";
}

// The user picks another renderer while the current one, deaf to Stop, keeps reading its stream,
// and the new one refuses its first Play. Moving the admission ends the old one's connection (it
// is fed nothing more), so it neither holds the streaming flag up nor takes the audio; the new one
// is started again within 6 s and plays, without a server restart.
void SwitchToOneThatRefusesItsFirstPlay(Scene& s) {
    MultiConnectionRenderer& old = *s.units[0];
    MultiConnectionRenderer& next = *s.units[1];
    const RendererPtr picked = s.program.Find(u"New Player");
    ASSERT_NE(picked, nullptr) << "not found";
    ASSERT_TRUE(old.Playing());
    const auto pickedAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(s.program.Pick(picked));

    ASSERT_TRUE(Eventually([&] { return !old.Playing(); }, 10s)) << "the old renderer's connection stays open";
    std::printf("old connection ended %.2f s after the pick\n", Seconds(old.StoppedAt() - pickedAt));
    const std::size_t fed = old.PlayedBody().size();
    ASSERT_TRUE(Eventually([&] { return next.Playing() && next.PlayedBody().size() > 128000; }, 20s))
        << "the new renderer never played; its actions: " << next.ActionNames().size();
    const auto actions = next.Actions();
    ASSERT_EQ(next.ActionNames(), (std::vector<std::string>{"SetAVTransportURI", "Stop", "Play",
                                                            "SetAVTransportURI", "Stop", "Play"}));
    EXPECT_EQ(next.Faults(), std::vector<int>{701});
    const double retried = Seconds(actions[3].at - actions[2].at);
    std::printf("refused Play retried %.2f s later\n", retried);
    EXPECT_LT(retried, 6.0);

    std::this_thread::sleep_for(3s);
    EXPECT_EQ(old.PlayedBody().size(), fed) << "the old renderer is still fed";
    EXPECT_EQ(old.StreamGets(), 1);
    EXPECT_EQ(old.ActionNames().back(), "Stop");
    EXPECT_EQ(OpenStreamSessions(), 1) << "only the new renderer's connection is open";
    EXPECT_TRUE(g_bStreaming.load());
    EXPECT_EQ(s.program.m_app.m_restarts.load(), 0);
    EXPECT_EQ(FirstBrokenWord(next.PlayedBody()), std::string::npos);
}

// Two units of one model, with the same display name (a fixed presentation page) and their own
// UDNs and addresses, take turns answering searches first. The current entry stays on one unit:
// its actions (the dialog's volume read after each refresh) go to that unit only, and that unit is
// the admitted client; the other's stream request is refused (closed unanswered).
void TwinsAnswerInTurn(Scene& s) {
    bool changed = false;
    const RendererList listed = s.program.m_cp->GetRendererList(changed);
    ASSERT_EQ(listed.size(), 2u);
    ASSERT_EQ(listed[0]->GetDisplayName(), listed[1]->GetDisplayName()) << "one name for both";
    ASSERT_NE(listed[0]->GetUDN(), listed[1]->GetUDN());
    const RendererPtr entry = s.program.Selected();
    ASSERT_NE(entry, nullptr);
    const platform::WString udn = entry->GetUDN();
    const bool firstIsCurrent = s.units[0]->Playing();
    MultiConnectionRenderer& current = *s.units[firstIsCurrent ? 0 : 1];
    MultiConnectionRenderer& other = *s.units[firstIsCurrent ? 1 : 0];
    const char* currentAddress = firstIsCurrent ? "127.0.0.7" : "127.0.0.8";
    const char* otherAddress = firstIsCurrent ? "127.0.0.8" : "127.0.0.7";
    ASSERT_TRUE(current.Playing());
    const std::string volume = "/RenderingControl/control";
    const std::size_t searchesBefore = FirstAnswers(current).size();
    constexpr int kSearches = 4;
    for (int i = 0; i < kSearches; ++i) {
        std::this_thread::sleep_for(1s);  // searches apart, as the discovery thread makes them
        s.program.m_cp->FindRenderers(s.program.m_cp->m_strDeviceType.c_str(),
                                      s.program.m_cp->m_strManufacturer.c_str());
        std::uint32_t level = 0;
        entry->GetVolume(level);
        EXPECT_EQ(s.program.Selected(), entry) << "search " << i;
        EXPECT_EQ(entry->GetUDN(), udn);
        EXPECT_TRUE(RendererAt(inet_addr(currentAddress))) << "search " << i;
        EXPECT_FALSE(RendererAt(inet_addr(otherAddress))) << "search " << i;
    }
    EXPECT_EQ(current.CountRequests("POST", volume), kSearches);
    EXPECT_EQ(other.CountRequests("POST", volume), 0) << "the entry drove the other unit";
    EXPECT_TRUE(other.ActionNames().empty());

    // What the test stands on: each of these searches was answered first by the other unit than the
    // one before.
    const auto mine = FirstAnswers(current);
    const auto theirs = FirstAnswers(other);
    ASSERT_EQ(mine.size(), theirs.size());
    std::string order;
    for (std::size_t i = searchesBefore; i < mine.size(); ++i) {
        order += mine[i] < theirs[i] ? 'c' : 'o';
    }
    std::printf("first answers (c: current, o: other): %s\n", order.c_str());
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kSearches));
    for (std::size_t i = 1; i < order.size(); ++i) {
        EXPECT_NE(order[i], order[i - 1]) << order;
    }

    const std::size_t played = current.PlayedBody().size();
    ASSERT_TRUE(Eventually([&] { return current.PlayedBody().size() > played + 128000; }, 10s))
        << "the current unit is no longer fed";
    testing_support::RawHttpClient probe;
    ASSERT_TRUE(probe.Connect(otherAddress, 8989));
    probe.Send("GET /as.wav HTTP/1.0\r\n\r\n");
    probe.ReadUntilClosed(5s);
    EXPECT_TRUE(probe.m_closed);
    EXPECT_EQ(probe.m_received, "") << "the other unit was admitted";
    EXPECT_EQ(s.program.m_app.m_restarts.load(), 0);
}

// What the current renderer goes through on the network while it plays, one script a case: the
// first unit listed is found by its name, picked and plays, then the script runs.
TEST(RendererBehaviour, CurrentRendererPlaysWhateverTheNetworkDoes) {
    const std::string fixedPage = "http://127.0.0.9:8080/";
    struct Case {
        const char* name;
        std::vector<Unit> units;
        std::function<void(Scene&)> script;
    };
    const Case cases[] = {
        {"back on the same port", {{"127.0.0.4", "Returning", {}}}, [](Scene& s) { ComesBack(s, true); }},
        {"back on a new port", {{"127.0.0.4", "Returning", {}}}, [](Scene& s) { ComesBack(s, false); }},
        {"switch while the old one reads, first Play refused",
         {{"127.0.0.5", "Old Player", {.ignoresStop = true}}, {"127.0.0.6", "New Player", {.refusedPlays = 1}}},
         SwitchToOneThatRefusesItsFirstPlay},
        {"same-named units answering in turn",
         {{"127.0.0.7", "Twin", {.udn = "uuid:twin-1", .presentationUrl = fixedPage, .answerDelaysMs = {0, 300}}},
          {"127.0.0.8", "Twin", {.udn = "uuid:twin-2", .presentationUrl = fixedPage, .answerDelaysMs = {300, 0}}}},
         TwinsAnswerInTurn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::printf("[%s]\n", c.name);
        PrivateNetwork net;
        REQUIRE_NETWORK(net);
        std::vector<std::unique_ptr<MultiConnectionRenderer>> units;
        for (const Unit& u : c.units) {
            units.push_back(
                std::make_unique<MultiConnectionRenderer>(u.address, u.name, false, RendererStrictness{}, 0, u.habits));
            START_FAKE(*units.back());
        }
        ProgramSide program("");
        ASSERT_TRUE(program.m_ok) << "port 8989 taken or no control point";
        const RendererPtr target = program.Find(platform::Widen(c.units[0].name).c_str());
        ASSERT_NE(target, nullptr) << "not found";
        ASSERT_TRUE(program.Pick(target));
        ASSERT_TRUE(Eventually(
            [&] {
                for (const auto& unit : units) {
                    if (unit->PlayedBody().size() > 2 * 128000) {
                        return true;
                    }
                }
                return false;
            },
            20s))
            << "the picked renderer never played";
        Scene scene{program, units};
        c.script(scene);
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
