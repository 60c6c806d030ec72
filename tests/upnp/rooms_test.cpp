// Several current renderers at once, each with a supervisor of its own, in virtual time: a sound
// start starts them all together, silence stops them all, and one that refuses, hangs or loses its
// client never delays, restarts or cuts another. Also the starts a renderer drops, the transport
// that settles before Play, a start under way during a search, and each renderer's admission and
// delay.

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/allowed_client.h"
#include "platform/variant.h"
#include "supervisor_rig.h"

using namespace fakeupnp;
using Calls = std::vector<std::string>;

namespace {

constexpr std::uint64_t kStart = 100000;

// Holds the actions of one kind inside the service until the test lets them go.
class Gate {
public:
    void Wait() {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_open; });
    }
    void Open() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

platform::VARIANT TransportState(const char16_t* state) {
    platform::VARIANT out;
    out.vt = platform::VT_ARRAY | platform::VT_VARIANT;
    out.parray = platform::SafeArrayCreateVector(platform::VT_VARIANT, 0, 1);
    platform::SafeArrayPutElement(out.parray.get(), 0, platform::MakeBSTR(state));
    return out;
}

// Two renderers, the kitchen (10.0.0.2) and the living room (10.0.0.3), on a control point whose
// supervisors run in virtual time.
class Rooms : public ::testing::Test {
protected:
    Rooms() {
        g_pRingBuffer = &m_ring;
        m_ring.m_bIdle = 1;
        g_bStreaming = false;
        EXPECT_TRUE(m_cp->Init());
        m_cp->m_pApp = &m_app;
        m_cp->SetLocalAddress(u"10.0.0.9");
        for (const auto& device : {m_kitchenDevice, m_livingDevice}) {
            device->m_udn = Property::Of(u"uuid:" + platform::Widen(device->m_label));
        }
        m_kitchenDevice->m_networkAddress = Property::Of(u"10.0.0.2");
        m_livingDevice->m_networkAddress = Property::Of(u"10.0.0.3");
        EXPECT_TRUE(m_kitchen->Open());
        EXPECT_TRUE(m_living->Open());
    }
    ~Rooms() override {
        m_hang.Open();
        platform::SetEvent(m_cp->m_hSupervisorStop);
        std::vector<std::shared_ptr<CRendererSupervisor>> all = m_cp->Supervisors();
        {
            platform::CriticalSectionLock lock(m_cp->m_lock);
            all.insert(all.end(), m_cp->m_retired.begin(), m_cp->m_retired.end());
        }
        for (const auto& supervisor : all) {
            supervisor->Wake();
        }
        Eventually([&] {
            bool ended = true;
            for (const auto& supervisor : all) {
                ended = ended && supervisor->ThreadEnded();
            }
            if (!ended) {
                m_fake.Advance(10);
            }
            return ended;
        });
        m_fake.SetMode(platform::FakeClock::Mode::AutoAdvance);
        m_cp.reset();
        g_pRingBuffer = nullptr;
        g_bStreaming = false;
    }

    void List() { m_cp->MergeRendererList({m_kitchen, m_living}); }
    void Choose(const RendererPtr& renderer, bool chosen = true) {
        m_cp->m_selection.SetChosen(CUpnpControlPoint::FactsOf(*renderer), chosen);
    }
    CRendererSupervisor& Sup(const RendererPtr& renderer) {
        const auto supervisor = m_cp->SupervisorOf(renderer->GetIdentity());
        EXPECT_NE(supervisor, nullptr);
        return *supervisor;
    }
    // Moves virtual time on in 10-ms steps (letting `sleepers` threads settle first) until `done`.
    template <typename Pred>
    bool RunUntil(Pred done, std::uint64_t limitMs, int sleepers = 2) {
        return m_fake.AdvanceUntil(done, limitMs, 10, sleepers);
    }
    void Run(std::uint64_t ms, int sleepers = 2) {
        RunUntil([] { return false; }, ms, sleepers);
    }
    std::vector<std::uint64_t> TicksOf(const std::string& call) {
        std::vector<std::uint64_t> ticks;
        for (const ActionRecord& r : m_journal->All()) {
            if (r.device + ":" + platform::Narrow(r.action) == call) {
                ticks.push_back(r.tick);
            }
        }
        return ticks;
    }
    std::size_t Count(const std::string& call) { return TicksOf(call).size(); }

    platform::FakeClock m_fake{platform::FakeClock::Mode::Manual, kStart};
    platform::ScopedClock m_scopedClock{m_fake};
    FakeUpnpSystem m_upnp;
    ScopedUpnpSystem m_scopedUpnp{m_upnp};
    std::shared_ptr<ActionJournal> m_journal = std::make_shared<ActionJournal>();
    RecordingApp m_app{m_journal};
    CPcmRingBuffer m_ring{4096};
    Gate m_hang;
    std::shared_ptr<FakeDevice> m_kitchenDevice =
        MakeRendererDevice("kitchen", u"Kitchen", u"http://10.0.0.2:49152/", m_journal);
    std::shared_ptr<FakeDevice> m_livingDevice =
        MakeRendererDevice("living", u"Living", u"http://10.0.0.3:49152/", m_journal);
    RendererPtr m_kitchen = std::make_shared<CMediaRenderer>(m_kitchenDevice, u"http://10.0.0.2:49152/");
    RendererPtr m_living = std::make_shared<CMediaRenderer>(m_livingDevice, u"http://10.0.0.3:49152/");
    std::unique_ptr<CUpnpControlPoint> m_cp = std::make_unique<CUpnpControlPoint>();
};

}  // namespace

// The sound starts while the two supervisors' passes are 450 ms apart: the first to see it wakes
// the other, their sequences run side by side and the Plays go out together; silence then stops
// both, once each.
TEST_F(Rooms, ASoundStartStartsEveryCurrentRendererTogetherAndSilenceStopsEach) {
    List();
    Choose(m_kitchen);  // a pick: the kitchen alone
    m_cp->StartSupervisor();
    Run(450, 1);
    Choose(m_living);  // a second room ticked 450 ms later
    ASSERT_NE(Sup(m_living).m_hThread, nullptr);
    Run(1010);
    m_ring.m_bIdle = 0;
    ASSERT_TRUE(RunUntil([&] { return Count("kitchen:Play") == 1 && Count("living:Play") == 1; }, 3000));
    const std::uint64_t kitchenPlay = TicksOf("kitchen:Play").front();
    const std::uint64_t livingPlay = TicksOf("living:Play").front();
    EXPECT_LE(std::max(kitchenPlay, livingPlay) - std::min(kitchenPlay, livingPlay), 20u)
        << "Plays at " << kitchenPlay - kStart << " and " << livingPlay - kStart;

    m_ring.m_bIdle = 1;
    ASSERT_TRUE(RunUntil([&] { return Count("kitchen:Stop") == 2 && Count("living:Stop") == 2; }, 8000));
    Run(3000);
    m_cp->WaitForPendingStops();
    EXPECT_EQ(Count("kitchen:Stop"), 2u) << "the start's Stop and one for the silence";
    EXPECT_EQ(Count("living:Stop"), 2u);
    EXPECT_EQ(Count("app:RestartHttpServer"), 0u);
}

// One renderer refuses its start: the other plays as if it were alone, is read and never started
// again, and the refusing one is tried again five seconds later.
TEST_F(Rooms, OneThatRefusesNeverHoldsTheOtherBack) {
    AVTransportOf(*m_kitchenDevice)->SetResult(u"SetAVTransportURI", platform::UpnpFaultResult(714));
    m_ring.m_bIdle = 0;
    List();
    Choose(m_kitchen);
    Choose(m_living);
    testing::internal::CaptureStderr();
    m_cp->StartSupervisor();
    ASSERT_TRUE(RunUntil([&] { return Count("living:Play") == 1; }, 3000));
    EXPECT_LE(TicksOf("living:Play").front(), kStart + 20) << "held back by the refusing one";
    for (int i = 0; i < 10; ++i) {
        Sup(m_living).Stream()->OnRead(m_fake.NowMs());
        Run(600);
    }
    EXPECT_EQ(Count("living:Play"), 1u);
    EXPECT_EQ(Count("app:RestartHttpServer"), 0u);
    const auto tries = TicksOf("kitchen:SetAVTransportURI");
    ASSERT_GE(tries.size(), 4u) << "two tries, both metadata forms each";
    EXPECT_GE(tries[2] - tries[0], 5000u);
    EXPECT_LE(tries[2] - tries[0], 5020u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sonvelle: Kitchen(10.0.0.2:49152) refused the stream: SetAVTransportURI failed with UPnP error 714\n");
}

// One hangs in its start: the other's Play waits for it at most the alignment's limit, and its later
// passes not at all.
TEST_F(Rooms, OneThatHangsHoldsTheOthersPlayBackByTheAlignmentLimitAtMost) {
    AVTransportOf(*m_kitchenDevice)->SetHook([this](const platform::WString& action) {
        if (action == u"SetAVTransportURI") {
            m_hang.Wait();
        }
    });
    m_ring.m_bIdle = 0;
    List();
    Choose(m_kitchen);
    Choose(m_living);
    m_cp->StartSupervisor();
    ASSERT_TRUE(RunUntil([&] { return Count("living:Play") == 1; }, 3000, 1));
    EXPECT_LE(TicksOf("living:Play").front() - kStart, CPlayAlignment::kAlignLimitMs);
    Sup(m_living).Stream()->OnRead(m_fake.NowMs());
    for (int i = 0; i < 10; ++i) {
        Run(600, 1);
        Sup(m_living).Stream()->OnRead(m_fake.NowMs());
    }
    EXPECT_EQ(Count("living:Play"), 1u);
    EXPECT_EQ(Count("app:RestartHttpServer"), 0u);
    m_hang.Open();
}

// A renderer that lost its client while another streams is started again without a server restart
// (which would cut the other): only its own sessions are ended. Alone, it gets the restart.
TEST_F(Rooms, NoClientWhileAnotherStreamsRestartsNoServer) {
    m_ring.m_bIdle = 0;
    List();
    Choose(m_kitchen);
    Choose(m_living);
    for (const auto& renderer : {m_kitchen, m_living}) {
        Sup(renderer).m_bNeedStart = 0;
    }
    Sup(m_living).Stream()->OnRead(kStart);
    m_cp->StartSupervisor();
    ASSERT_TRUE(RunUntil([&] { return Count("kitchen:Play") == 1; }, 3000));
    EXPECT_EQ(Count("app:RestartHttpServer"), 0u);
    EXPECT_EQ(Count("living:Play"), 0u) << "the one that streams was started again";

    // The living room loses its client too: now nobody streams, and the server is restarted.
    Sup(m_kitchen).Stream()->OnRead(m_fake.NowMs());
    Sup(m_living).Stream()->LowerStreaming();
    ASSERT_TRUE(RunUntil([&] { return Count("living:Play") == 1; }, 8000));
    EXPECT_EQ(Count("app:RestartHttpServer"), 0u) << "the kitchen still streams";
    Sup(m_kitchen).Stream()->LowerStreaming();
    Sup(m_living).Stream()->LowerStreaming();
    ASSERT_TRUE(RunUntil([&] { return Count("app:RestartHttpServer") >= 1; }, 10000));
}

// A start sequence that takes long (a slow SetAVTransportURI) is stamped when its Play goes out, and
// no search re-marks it while it is under way: one Play.
TEST_F(Rooms, AStartUnderWayAndASearchGiveOnePlay) {
    m_ring.m_bIdle = 0;
    List();
    Choose(m_kitchen);
    AVTransportOf(*m_kitchenDevice)->SetHook([this](const platform::WString& action) {
        if (action == u"SetAVTransportURI") {
            m_fake.Advance(4000);  // a slow answer, with its metadata retry
            m_cp->MergeRendererList({m_kitchen, m_living});  // a search meanwhile
        }
    });
    m_cp->StartSupervisor();
    ASSERT_TRUE(RunUntil([&] { return Count("kitchen:Play") >= 1; }, 3000, 1));
    // A search right after the start, before the renderer's request has come.
    m_fake.Advance(100);
    m_cp->MergeRendererList({m_kitchen, m_living});
    Run(3000, 1);
    EXPECT_EQ(Count("kitchen:Play"), 1u);
    EXPECT_EQ(Sup(m_kitchen).m_lastStartTick.load(), TicksOf("kitchen:Play").front());
}

// A start the renderer drops (its transport STOPPED after the Play) is made again at once; before
// each Play the transport is let settle while it reports TRANSITIONING.
TEST_F(Rooms, ADroppedStartIsMadeAgainAtOnceAndPlayWaitsForTheTransportToSettle) {
    int asked = 0;
    int plays = 0;
    const auto avTransport = AVTransportOf(*m_kitchenDevice);
    avTransport->SetResponder([&](const platform::WString& action, const std::vector<platform::VARIANT>&) {
        if (action == u"Play") {
            ++plays;
        }
        if (action == u"GetTransportInfo") {
            ++asked;
        }
        return std::optional<platform::HRESULT>();
    });
    // Before the first Play: twice TRANSITIONING, then STOPPED; after it: STOPPED (dropped); after
    // the second: PLAYING. The hook runs after each answer: it sets what the next one says.
    avTransport->SetOutArgs(u"GetTransportInfo", TransportState(u"TRANSITIONING"));
    avTransport->SetHook([&](const platform::WString& action) {
        if (action == u"Play") {
            avTransport->SetOutArgs(u"GetTransportInfo", TransportState(plays == 1 ? u"STOPPED" : u"PLAYING"));
        } else if (action == u"GetTransportInfo" && plays == 0) {
            avTransport->SetOutArgs(u"GetTransportInfo", TransportState(asked < 2 ? u"TRANSITIONING" : u"STOPPED"));
        }
    });
    m_ring.m_bIdle = 0;
    List();
    Choose(m_kitchen);
    m_cp->StartSupervisor();
    ASSERT_TRUE(RunUntil([&] { return Count("kitchen:Play") == 2; }, 5000, 1));
    const auto plays2 = TicksOf("kitchen:Play");
    const auto uris = TicksOf("kitchen:SetAVTransportURI");
    EXPECT_GE(plays2[0] - uris[0], 200u) << "Play before the transport settled";
    EXPECT_LE(plays2[1] - plays2[0], 1000u) << "the dropped start was not made again at once";
    for (int i = 0; i < 10; ++i) {
        Sup(m_kitchen).Stream()->OnRead(m_fake.NowMs());  // the renderer reads its stream
        Run(500, 1);
    }
    EXPECT_EQ(Count("kitchen:Play"), 2u) << "a start that took was made again";
}

// Each current renderer is admitted at the address it answers from, and only while it is current;
// its delay is the one of its own section.
TEST_F(Rooms, EachCurrentRendererIsAdmittedWhereItAnswersAndHeldBackByItsOwnDelay) {
    m_cp->m_settings.sections = {{u"Living", RendererSettings{std::nullopt, std::nullopt, 750}}};
    m_cp->m_selection.SetSections({u"Living"});
    List();
    const std::uint32_t kitchen = inet_addr("10.0.0.2");
    const std::uint32_t living = inet_addr("10.0.0.3");
    EXPECT_TRUE(RendererAt(kitchen)) << "the first found is current";
    EXPECT_FALSE(RendererAt(living));
    Choose(m_living);
    EXPECT_TRUE(RendererAt(kitchen));
    EXPECT_TRUE(RendererAt(living));
    EXPECT_EQ(Sup(m_living).Stream()->DelayMs(), 750u);
    EXPECT_EQ(Sup(m_kitchen).Stream()->DelayMs(), 0u);
    Choose(m_kitchen, false);
    EXPECT_FALSE(RendererAt(kitchen));
    EXPECT_TRUE(RendererAt(living));

    // The living room answers from another address now: admitted there, and no longer where it was.
    auto device = MakeRendererDevice("living", u"Living", u"http://10.0.0.3:49152/", m_journal);
    device->m_udn = Property::Of(u"uuid:living");
    device->m_networkAddress = Property::Of(u"10.0.0.7");
    auto found = std::make_shared<CMediaRenderer>(device, u"http://10.0.0.3:49152/");
    ASSERT_TRUE(found->Open());
    m_cp->MergeRendererList({m_kitchen, found});
    EXPECT_TRUE(RendererAt(inet_addr("10.0.0.7")));
    EXPECT_FALSE(RendererAt(living));
}

// The choice remembered from the last run: those renderers are current as soon as a search lists
// them, and the first one found is not.
TEST_F(Rooms, TheRememberedChoiceIsCurrentAsSoonAsItIsListed) {
    m_cp->m_selection.SetRemembered({{u"uuid:living", u"Living"}});
    m_cp->MergeRendererList({m_kitchen});
    EXPECT_TRUE(m_cp->Supervisors().empty()) << "the first found was taken instead of waiting";
    EXPECT_EQ(m_cp->m_selection.Waiting(), std::vector<platform::WString>{u"Living"});
    List();
    ASSERT_EQ(m_cp->Supervisors().size(), 1u);
    EXPECT_EQ(m_cp->Supervisors().front()->Identity(), u"uuid:living");
    EXPECT_EQ(m_cp->SelectedRenderer(), m_living);
}
