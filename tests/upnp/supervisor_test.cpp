#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/com.h"
#include "platform/fault_injection.h"
#include "supervisor_rig.h"

using namespace fakeupnp;
using Calls = std::vector<std::string>;
using Pauses = std::vector<std::uint32_t>;

namespace {

const Calls kStartSequence{"r:SetAVTransportURI", "r:Stop", "r:Play"};
const Calls kRestartAndStart{"app:RestartHttpServer", "r:SetAVTransportURI", "r:Stop", "r:Play"};
const Pauses kIdlePass{500};
const Pauses kActivePass{1000, 500};
const Pauses kStartPass{4000, 1000, 500};
const Pauses kRestartPass{1000, 4000, 1000, 500};  // the restart's own 1000 ms first

std::string ArgsOf(ActionJournal& journal, const std::string& call) {
    for (const ActionRecord& r : journal.All()) {
        if (r.device + ":" + platform::Narrow(r.action) == call) {
            return DescribeArgs(r.args);
        }
    }
    return "(not sent)";
}

// The instance and URL of the first SetAVTransportURI (its metadata is the renderer's business).
std::string UriArgsOf(ActionJournal& journal) {
    for (const ActionRecord& r : journal.All()) {
        if (r.device == "r" && r.action == u"SetAVTransportURI" && r.args.size() == 3) {
            return DescribeArgs({r.args[0], r.args[1]});
        }
    }
    return "(not sent)";
}

}  // namespace

TEST(Supervisor, OnePassForEachState) {
    enum class Audio { None, Active, Silent };
    constexpr std::int64_t kNoClient = -1000000;
    struct Row {
        const char* name;
        Audio audio;
        int needStart;
        std::int64_t lastReadAgo;  // kNoClient: the renderer's stream flag down
        Calls calls;
        Pauses pauses;
        int needStartAfter;
    };
    const Row rows[] = {
        {"no audio yet", Audio::None, 1, kNoClient, {}, kIdlePass, 1},
        {"no audio yet, renderer started", Audio::None, 0, kNoClient, {}, kIdlePass, 0},
        {"silent, renderer stopped", Audio::Silent, 1, kNoClient, {}, kIdlePass, 1},
        {"just fell silent", Audio::Silent, 0, 0, {"r:Stop"}, kIdlePass, 1},
        {"audio, start pending", Audio::Active, 1, kNoClient, kStartSequence, kStartPass, 0},
        {"audio, start pending, client still there", Audio::Active, 1, 0, kStartSequence, kStartPass, 0},
        {"playing, no client", Audio::Active, 0, kNoClient, kRestartAndStart, kRestartPass, 0},
        {"playing, client stalled 6000 ms", Audio::Active, 0, 6000, kRestartAndStart, kRestartPass, 0},
        {"playing, client stalled long ago", Audio::Active, 0, 60000, kRestartAndStart, kRestartPass, 0},
        {"playing, client read 5999 ms ago", Audio::Active, 0, 5999, {}, kActivePass, 0},
        {"playing, client reading", Audio::Active, 0, 0, {}, kActivePass, 0},
        {"playing, read stamped after the look", Audio::Active, 0, -100, {}, kActivePass, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SupervisorRig rig;
        if (row.audio == Audio::Active) {
            rig.AudioActive();
        } else if (row.audio == Audio::Silent) {
            rig.AudioSilent();
        }
        rig.Sup().m_bNeedStart = row.needStart;
        if (row.lastReadAgo == kNoClient) {
            rig.NoClient();
        } else {
            rig.ClientReadAgo(row.lastReadAgo);
        }
        rig.Start();
        EXPECT_EQ(rig.FinishPass(), row.pauses);
        rig.m_cp->WaitForPendingStops();  // the silence Stop goes out from a helper thread
        EXPECT_EQ(rig.m_journal->Calls(), row.calls);
        EXPECT_EQ(rig.Sup().m_bNeedStart.load(), row.needStartAfter);
        for (const ActionRecord& r : rig.m_journal->All()) {
            EXPECT_EQ(r.tick, SupervisorRig::kStart +
                                  (r.device == "app" ? 0u : (row.calls.size() == 4 ? 1000u : 0u)));
        }
        if (!row.calls.empty() && row.calls.back() == "r:Play") {
            EXPECT_EQ(UriArgsOf(*rig.m_journal), "UI4:0 BSTR:http://192.168.1.10:8989/as.wav");
            EXPECT_EQ(ArgsOf(*rig.m_journal, "r:Play"), "UI4:0 BSTR:1");
        }
    }
}

TEST(Supervisor, StreamUrlCarriesTheLocalAddressAsItIs) {
    struct Case {
        const char16_t* address;
        const char* url;
    };
    const Case cases[] = {
        {u"192.168.1.20", "http://192.168.1.20:8989/as.wav"},
        {u"", "http://:8989/as.wav"},
        {u"10.0.0.5", "http://10.0.0.5:8989/as.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        SupervisorRig rig;
        rig.m_cp->SetLocalAddress(c.address);
        rig.AudioActive();
        rig.Start();
        rig.FinishPass();
        EXPECT_EQ(UriArgsOf(*rig.m_journal), std::string("UI4:0 BSTR:") + c.url);
    }
}

// The URL names the address through which the renderer is reached, looked up at each start, so a
// host address that changed while streaming is in the next URL; without a route, the Local IP.
TEST(Supervisor, StreamUrlNamesTheAddressTheRendererIsReachedFrom) {
    SupervisorRig rig;
    rig.m_device->SetLocalAddress(Property::Of(u"10.1.0.2"));
    rig.AudioActive();
    rig.Start();
    rig.FinishPass();
    EXPECT_EQ(UriArgsOf(*rig.m_journal), "UI4:0 BSTR:http://10.1.0.2:8989/as.wav");
    struct Step {
        Property local;
        const char* url;
    };
    const Step steps[] = {
        {Property::Of(u"10.2.0.7"), "http://10.2.0.7:8989/as.wav"},        // the host's address changed
        {Property::Failing(), "http://192.168.1.10:8989/as.wav"},         // no route: the Local IP
        {Property::Of(u"10.1.0.2"), "http://10.1.0.2:8989/as.wav"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.url);
        rig.m_device->SetLocalAddress(step.local);
        rig.m_journal->Clear();
        rig.NoClient();
        EXPECT_EQ(rig.NextPass(), kRestartPass);
        EXPECT_EQ(UriArgsOf(*rig.m_journal), std::string("UI4:0 BSTR:") + step.url);
    }
}

TEST(Supervisor, AudioAlreadyPlayingGetsTheStartAtOnceAndTheNextLookFiveAndAHalfSecondsLater) {
    SupervisorRig rig;
    rig.AudioActive();
    rig.Start();
    EXPECT_EQ(rig.FinishPass(), kStartPass);
    rig.NoClient();
    EXPECT_EQ(rig.NextPass(), kRestartPass);
    const auto records = rig.m_journal->All();
    ASSERT_EQ(rig.m_journal->Calls(),
              (Calls{"r:SetAVTransportURI", "r:Stop", "r:Play", "app:RestartHttpServer",
                     "r:SetAVTransportURI", "r:Stop", "r:Play"}));
    const std::uint64_t t0 = SupervisorRig::kStart;
    const std::uint64_t ticks[] = {t0, t0, t0, t0 + 5500, t0 + 6500, t0 + 6500, t0 + 6500};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].tick, ticks[i]) << i;
    }
}

TEST(Supervisor, SilenceStopsTheRendererOnceAndReturningAudioStartsItAgain) {
    SupervisorRig rig;
    rig.AudioSilent();
    rig.Start();
    rig.FinishPass();
    rig.NextPass();
    EXPECT_EQ(rig.m_journal->Size(), 0u) << "nothing is sent while the PC is silent";
    rig.AudioActive();
    EXPECT_EQ(rig.NextPass(), kStartPass);
    rig.ClientReadAgo(0);
    EXPECT_EQ(rig.NextPass(), kActivePass);
    rig.AudioSilent();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(rig.NextPass(), kIdlePass);
    }
    rig.m_cp->WaitForPendingStops();  // the silence Stop goes out from a helper thread
    EXPECT_EQ(rig.m_journal->Calls(), (Calls{"r:SetAVTransportURI", "r:Stop", "r:Play", "r:Stop"}));
    EXPECT_EQ(rig.Sup().m_bNeedStart.load(), 1);
    rig.NoClient();  // the renderer dropped the stream when it stopped
    rig.AudioActive();
    EXPECT_EQ(rig.NextPass(), kStartPass) << "started again without a server restart";
    EXPECT_EQ(rig.m_journal->Calls(), (Calls{"r:SetAVTransportURI", "r:Stop", "r:Play", "r:Stop",
                                             "r:SetAVTransportURI", "r:Stop", "r:Play"}));
}

TEST(Supervisor, NoClientMeansRestartAndStartEveryPass) {
    SupervisorRig rig;
    rig.AudioActive();
    rig.Start();
    rig.FinishPass();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rig.NextPass(), kRestartPass);
    }
    std::vector<std::uint64_t> restarts;
    for (const ActionRecord& r : rig.m_journal->All()) {
        if (r.device == "app") {
            restarts.push_back(r.tick);
        }
    }
    const std::uint64_t t0 = SupervisorRig::kStart;
    EXPECT_EQ(restarts, (std::vector<std::uint64_t>{t0 + 5500, t0 + 12000, t0 + 18500}));
    EXPECT_EQ(rig.m_journal->Size(), 3u + 3u * 4u);
}

// Nothing current (the chosen renderer is not on the list): no supervisor runs, nothing is sent and
// the server is never restarted, whatever the audio and the clients do.
TEST(Supervisor, WithoutACurrentRendererNothingIsSentAndTheServerIsNeverRestarted) {
    SupervisorRig rig;
    rig.m_cp->m_selection.Pick(RendererFacts{u"uuid:elsewhere", u"uuid:elsewhere", u"Elsewhere", u"10.9.9.9"});
    rig.m_cp->WaitForPendingStops();
    EXPECT_TRUE(rig.m_cp->Supervisors().empty());
    EXPECT_EQ(rig.m_cp->SelectedRenderer(), nullptr);
    rig.AudioActive();
    rig.m_cp->StartSupervisor();
    for (int i = 0; i < 8; ++i) {
        rig.m_fake.Advance(1500);
    }
    rig.AudioSilent();
    rig.m_fake.Advance(1500);
    EXPECT_EQ(rig.m_journal->Size(), 0u);
}

// The restart and the actions run under the sequence lock, never under the list lock, which the
// UI thread takes for every refresh; the pauses hold neither.
TEST(Supervisor, RestartAndStartSequenceRunUnderTheSequenceLockOnly) {
    struct Held {
        bool sequence;
        bool list;
        bool operator==(const Held&) const = default;
    };
    std::vector<Held> heldAtCalls;  // before the rig: the hooks still run while the rig ends the supervisor
    std::mutex mutex;
    SupervisorRig rig;
    CUpnpControlPoint* cp = rig.m_cp.get();
    CRendererSupervisor* supervisor = &rig.Sup();
    auto heldElsewhere = [cp, supervisor] {
        Held held{};
        std::thread probe([&] {
            held.sequence = !supervisor->m_sequenceLock.try_lock();
            if (!held.sequence) {
                supervisor->m_sequenceLock.unlock();
            }
            held.list = !cp->m_lock.try_lock();
            if (!held.list) {
                cp->m_lock.unlock();
            }
        });
        probe.join();
        return held;
    };
    auto note = [&] {
        const Held h = heldElsewhere();
        std::lock_guard lock(mutex);
        heldAtCalls.push_back(h);
    };
    AVTransportOf(*rig.m_device)->SetHook([&](const platform::WString&) { note(); });
    rig.m_app.m_hook = note;
    rig.AudioActive();
    rig.Start();
    ASSERT_TRUE(rig.m_fake.WaitForSleepers(1));
    EXPECT_EQ(heldElsewhere(), (Held{false, false})) << "the 4000-ms pause is taken without a lock";
    rig.FinishPass();
    rig.NoClient();
    rig.NextPass();
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(heldAtCalls, std::vector<Held>(7, Held{true, false}));
    }
    EXPECT_EQ(heldElsewhere(), (Held{false, false}));
}

// StopStreaming sends Stop at once and waits only for the pause under way: the pauses after it are
// cut short.
TEST(Supervisor, StopStreamingWhileTheSupervisorSleepsAfterAStart) {
    SupervisorRig rig;
    rig.AudioActive();
    rig.ClientReadAgo(0);
    rig.Start();
    ASSERT_TRUE(rig.m_fake.WaitForSleepers(1));  // in the 4000-ms pause after the start sequence
    ASSERT_EQ(rig.m_journal->Size(), 3u);
    const platform::HANDLE stop = rig.m_cp->m_hSupervisorStop;
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> returnedAt{0};
    bool result = false;
    std::thread ui([&] {
        result = rig.m_cp->StopStreaming();
        returnedAt = rig.m_fake.NowMs();
        done = true;
    });
    ASSERT_TRUE(
        Eventually([&] { return platform::WaitForSingleObject(stop, 0) == platform::WAIT_OBJECT_0; }));
    ASSERT_TRUE(Eventually([&] { return rig.m_journal->Size() == 4u; }));
    EXPECT_EQ(rig.m_journal->Calls(), (Calls{"r:SetAVTransportURI", "r:Stop", "r:Play", "r:Stop"}));
    EXPECT_EQ(rig.m_journal->All().back().tick, SupervisorRig::kStart) << "Stop is sent at once";
    EXPECT_FALSE(done.load());
    rig.m_fake.Advance(4000);
    ui.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(returnedAt.load(), SupervisorRig::kStart + 4000);
    EXPECT_EQ(rig.m_journal->Size(), 4u);
    EXPECT_EQ(rig.Sup().m_hThread, nullptr);
    EXPECT_EQ(rig.m_cp->SelectedRenderer(), rig.m_renderer) << "the choice stays";
    EXPECT_FALSE(g_bStreaming.load());
    EXPECT_FALSE(rig.Sup().Stream()->Streaming());
    EXPECT_EQ(rig.Sup().m_bNeedStart.load(), 1);
}

TEST(Supervisor, StopStreamingWithNothingSelectedAndNoThreadOnlyResetsTheFlags) {
    for (bool initialised : {true, false}) {
        SCOPED_TRACE(initialised);
        FakeUpnpSystem upnp;
        ScopedUpnpSystem scoped(upnp);
        CUpnpControlPoint cp;
        if (initialised) {
            ASSERT_TRUE(cp.Init());
        }
        g_bStreaming = true;
        EXPECT_TRUE(cp.StopStreaming());
        EXPECT_FALSE(g_bStreaming.load());
        EXPECT_TRUE(cp.Supervisors().empty());
        EXPECT_EQ(cp.m_pSelected, nullptr);
    }
}

// At exit the renderer that was started hears Stop once, after the supervisor has ended.
TEST(Supervisor, DestructionEndsTheSupervisorThenStopsTheStartedRenderer) {
    auto rig = std::make_unique<SupervisorRig>();
    rig->AudioActive();
    rig->ClientReadAgo(0);
    rig->Start();
    ASSERT_TRUE(rig->m_fake.WaitForSleepers(1));
    const platform::HANDLE stop = rig->m_cp->m_hSupervisorStop;
    std::atomic<bool> destroyed{false};
    std::thread ui([&] {
        rig->m_cp.reset();
        destroyed = true;
    });
    ASSERT_TRUE(
        Eventually([&] { return platform::WaitForSingleObject(stop, 0) == platform::WAIT_OBJECT_0; }));
    EXPECT_TRUE(rig->m_fake.AdvanceUntil([&] { return destroyed.load(); }, 20000, 500));
    ui.join();
    EXPECT_EQ(rig->m_journal->Calls(),
              (std::vector<std::string>{"r:SetAVTransportURI", "r:Stop", "r:Play", "r:Stop"}));
}

TEST(Supervisor, StartsOnlyWhenItCanBeStoppedAndNeverTwice) {
    {
        FakeUpnpSystem upnp;
        ScopedUpnpSystem scoped(upnp);
        CUpnpControlPoint cp;  // no Init: no stop event, so a thread could never be ended
        cp.StartSupervisor();
        EXPECT_FALSE(cp.m_bSupervising);
        EXPECT_TRUE(cp.StopStreaming());
    }
    SupervisorRig rig;
    rig.Start();
    const platform::HANDLE first = rig.Sup().m_hThread;
    ASSERT_TRUE(rig.m_fake.WaitForSleepers(1));
    rig.m_cp->StartSupervisor();
    EXPECT_EQ(rig.Sup().m_hThread, first) << "a running supervisor is kept";
    rig.m_fake.Advance(500);
    EXPECT_FALSE(rig.m_fake.WaitForSleepers(2, std::chrono::milliseconds(100))) << "one supervisor only";
}

TEST(Supervisor, WithoutAnApartmentTheThreadEndsAtOnceAndCanBeStartedAgain) {
    SupervisorRig rig;
    rig.AudioActive();
    {
        platform::ScopedFault fault(platform::Fault::CoInitialize);
        rig.Start();
        ASSERT_EQ(platform::WaitForSingleObject(rig.Sup().m_hThread, platform::INFINITE),
                  platform::WAIT_OBJECT_0);
    }
    std::uint32_t code = 0;
    ASSERT_TRUE(platform::GetExitCodeThread(rig.Sup().m_hThread, &code));
    EXPECT_EQ(static_cast<platform::HRESULT>(code), platform::E_UNEXPECTED);
    EXPECT_EQ(rig.m_journal->Size(), 0u);
    rig.Start();
    EXPECT_EQ(rig.FinishPass(), kStartPass);
    EXPECT_EQ(rig.m_journal->Calls(), kStartSequence);
}

// A renderer that refuses every SetAVTransportURI (both metadata forms) is not started: no Stop or
// Play follows, the start is due again but tried no sooner than every five seconds, silence sends
// it no Stop, and stderr gets one line naming it and its error however often it refuses. Once it
// takes the URL it is started as usual. A refused Play counts the same.
TEST(Supervisor, RefusedStartIsNotCountedAsStartedAndIsRetriedEveryFewSeconds) {
    struct Case {
        const char* name;
        const char16_t* refusedAction;
        Calls refusedCalls;
        const char* line;
    };
    const Case cases[] = {
        {"SetAVTransportURI", u"SetAVTransportURI", {"r:SetAVTransportURI", "r:SetAVTransportURI"},
         "sonvelle: Living Room(192.168.1.20:49152) refused the stream: SetAVTransportURI failed with UPnP "
         "error 714\n"},
        {"Play", u"Play", {"r:SetAVTransportURI", "r:Stop", "r:Play"},
         "sonvelle: Living Room(192.168.1.20:49152) refused the stream: Play failed with UPnP error 701\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRig rig;
        const auto av = AVTransportOf(*rig.m_device);
        av->SetResult(c.refusedAction, platform::UpnpFaultResult(c.refusedAction == std::u16string(u"Play") ? 701 : 714));
        rig.AudioActive();
        testing::internal::CaptureStderr();
        rig.Start();
        EXPECT_EQ(rig.FinishPass(), kActivePass) << "no pause after a start that did not happen";
        EXPECT_EQ(rig.m_journal->Calls(), c.refusedCalls);
        EXPECT_EQ(rig.Sup().m_bNeedStart.load(), 1);

        // Passes 1.5 s apart, the one before a try shortened: each try comes five seconds after the
        // refusal before it.
        std::vector<std::uint64_t> tries;
        for (int i = 0; i < 8; ++i) {
            rig.NextPass();
        }
        for (const ActionRecord& r : rig.m_journal->All()) {
            if (r.action == u"SetAVTransportURI" && (tries.empty() || tries.back() != r.tick)) {
                tries.push_back(r.tick);
            }
        }
        const std::uint64_t t0 = SupervisorRig::kStart;
        EXPECT_EQ(tries, (std::vector<std::uint64_t>{t0, t0 + 5000, t0 + 10000}));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << "one line for a refusal that repeats";

        rig.AudioSilent();
        rig.m_journal->Clear();
        rig.NextPass();
        EXPECT_EQ(rig.m_journal->Size(), 0u) << "a renderer never started is sent no Stop";

        av->SetResult(c.refusedAction, platform::S_OK);
        rig.AudioActive();
        rig.NextPass();  // still within five seconds of the last refusal
        rig.NextPass();
        EXPECT_EQ(rig.NextPass(), kStartPass);
        EXPECT_EQ(rig.m_journal->Calls(), kStartSequence);
        EXPECT_EQ(rig.Sup().m_bNeedStart.load(), 0);
    }
}

// A refusal holds the renderer's next start back for five seconds only while the renderer is as it
// was when it refused. Found again at another description location it is tried at the next pass;
// gone from the list and back (a supervisor of its own again, started afresh), as soon as it is
// back. One that gave no answer at all (nothing listening: it was restarting) is tried as soon as a
// search finds it again, at its old endpoints too. One that answered with a fault and is found
// where it was waits.
TEST(Supervisor, RefusalHoldsTheStartBackOnlyWhileTheRendererIsWhereItRefused) {
    enum class Search { None, SameEndpoints, OtherLocation, GoneAndBack };
    struct Case {
        const char* name;
        platform::HRESULT refusal;
        Search search;
        std::uint64_t nextTryAfter;  // ms after the refusal; passes run every 1500 ms, a held one when due
    };
    const platform::HRESULT kFault = platform::UpnpFaultResult(714);
    const platform::HRESULT kNoAnswer = platform::UPNP_E_ACTION_REQUEST_FAILED;
    const Case cases[] = {
        {"fault, no search", kFault, Search::None, 5000},
        {"fault, found where it was", kFault, Search::SameEndpoints, 5000},
        {"fault, found at another location", kFault, Search::OtherLocation, 1500},
        {"fault, gone and picked again", kFault, Search::GoneAndBack, 1000},
        {"no answer, no search", kNoAnswer, Search::None, 5000},
        {"no answer, found where it was", kNoAnswer, Search::SameEndpoints, 1500},
        {"no answer, found at another location", kNoAnswer, Search::OtherLocation, 1500},
    };
    const WString page = u"http://192.168.1.20:49152/desc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRig rig;
        rig.m_device->m_descriptionURL = Property::Of(page);
        AVTransportOf(*rig.m_device)->SetResult(u"SetAVTransportURI", c.refusal);
        rig.AudioActive();
        testing::internal::CaptureStderr();
        rig.Start();
        EXPECT_EQ(rig.FinishPass(), kActivePass);

        // The search answers while the supervisor pauses after the refusal.
        auto device = MakeRendererDevice("r", u"Living Room", page, rig.m_journal);
        device->m_descriptionURL =
            Property::Of(c.search == Search::OtherLocation ? u"http://192.168.1.20:49200/desc" : page);
        auto found = std::make_shared<CMediaRenderer>(device, page);
        ASSERT_TRUE(found->Open());
        std::uint64_t nextTry = 0;
        if (c.search == Search::GoneAndBack) {
            rig.m_cp->MergeRendererList({});
            rig.m_cp->MergeRendererList({found});
            ASSERT_TRUE(rig.m_cp->SelectRenderer(found));
            // Its new supervisor starts it at once, while the old one ends in its pause.
            ASSERT_TRUE(Eventually([&] {
                int tries = 0;
                for (const std::string& call : rig.m_journal->Calls()) {
                    tries += call == "r:SetAVTransportURI" ? 1 : 0;
                }
                return tries > 2;
            }));
            for (const ActionRecord& r : rig.m_journal->All()) {
                if (r.action == u"SetAVTransportURI" && r.tick > SupervisorRig::kStart && nextTry == 0) {
                    nextTry = r.tick - SupervisorRig::kStart;
                }
            }
        } else if (c.search != Search::None) {
            rig.m_cp->MergeRendererList({found});
        }
        for (int i = 0; i < 4 && nextTry == 0; ++i) {
            rig.NextPass();
            for (const ActionRecord& r : rig.m_journal->All()) {
                if (r.action == u"SetAVTransportURI" && r.tick > SupervisorRig::kStart && nextTry == 0) {
                    nextTry = r.tick - SupervisorRig::kStart;
                }
            }
        }
        EXPECT_EQ(nextTry, c.nextTryAfter);
        testing::internal::GetCapturedStderr();
    }
}

// A search that finds the started renderer with no stream request open: it restarted, and its start
// is due at once, unless the last start it took is too recent to have brought its request yet. A
// start made before it moved holds nothing back.
TEST(Supervisor, SearchFindingTheStartedRendererWithoutAClientMakesTheStartDue) {
    struct Case {
        const char* name;
        std::uint64_t startedAgo;
        bool streaming;
        bool otherLocation;
        int needStartAfter;
    };
    const Case cases[] = {
        {"started long ago", 60000, false, false, 1},
        {"started 4000 ms ago", 4000, false, false, 1},
        {"started 3999 ms ago", 3999, false, false, 0},
        {"started just now, found at another location", 1000, false, true, 1},
        {"client reading", 60000, true, false, 0},
        {"client reading, found at another location", 60000, true, true, 0},
    };
    const WString page = u"http://192.168.1.20:49152/desc";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SupervisorRig rig;
        rig.m_device->m_descriptionURL = Property::Of(page);
        rig.Sup().m_bNeedStart = 0;
        rig.Sup().m_lastStartTick = SupervisorRig::kStart - c.startedAgo;
        if (c.streaming) {
            rig.ClientReadAgo(0);
        }
        auto device = MakeRendererDevice("r", u"Living Room", page, rig.m_journal);
        device->m_descriptionURL = Property::Of(c.otherLocation ? u"http://192.168.1.20:49200/desc" : page);
        auto found = std::make_shared<CMediaRenderer>(device, page);
        ASSERT_TRUE(found->Open());
        rig.m_cp->MergeRendererList({found});
        EXPECT_EQ(rig.Sup().m_bNeedStart.load(), c.needStartAfter);
    }
}
