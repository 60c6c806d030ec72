// A renderer whose control endpoint does not answer: the UI thread's refresh never waits for it, a
// switch to another renderer waits for at most the one action under way (none when the supervisor
// is kept), and the renderer switched away from hears Stop after everything else and never a Play.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "supervisor_rig.h"
#include "upnp/renderer_supervisor.h"

using namespace fakeupnp;
using Calls = std::vector<std::string>;

namespace {

// Holds every action of one kind inside the service until the test lets it go.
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

Calls CallsOf(ActionJournal& journal, const std::string& device) {
    Calls calls;
    for (const std::string& call : journal.Calls()) {
        if (call.rfind(device + ":", 0) == 0) {
            calls.push_back(call);
        }
    }
    return calls;
}

bool Has(ActionJournal& journal, const std::string& call) {
    const Calls calls = journal.Calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// A control point streaming to the "hung" renderer, whose SetAVTransportURI (and Stop, where the test
// asks) waits for the test's gate, with a "healthy" renderer beside it in the list.
class HungRenderer : public ::testing::Test {
protected:
    ~HungRenderer() override {
        // Lets any held action go before the control point is joined, also when a test stopped early.
        setUri.Open();
        stop.Open();
        cp.reset();
        g_pRingBuffer = nullptr;
    }

    // Opens both renderers and starts the supervisor on the hung one; returns once it hangs in
    // SetAVTransportURI.
    void StartOnHungRenderer(bool holdStop) {
        ring.m_bIdle = 0;
        g_pRingBuffer = &ring;
        g_bStreaming = false;

        auto hungDevice = MakeRendererDevice("hung", u"Hung", u"http://10.0.0.1:1/", journal);
        auto okDevice = MakeRendererDevice("ok", u"Healthy", u"http://10.0.0.2:2/", journal);
        AVTransportOf(*hungDevice)->SetHook([this, holdStop](const platform::WString& action) {
            if (action == u"SetAVTransportURI") {
                setUri.Wait();
            } else if (action == u"Stop" && holdStop) {
                stop.Wait();
            }
        });
        hung = std::make_shared<CMediaRenderer>(hungDevice, u"http://10.0.0.1:1/");
        healthy = std::make_shared<CMediaRenderer>(okDevice, u"http://10.0.0.2:2/");
        ASSERT_TRUE(hung->Open());
        ASSERT_TRUE(healthy->Open());

        cp = std::make_unique<CUpnpControlPoint>();
        ASSERT_TRUE(cp->Init());
        cp->m_pApp = &app;
        cp->MergeRendererList({hung, healthy});
        ASSERT_TRUE(cp->SelectRenderer(hung));
        cp->StartSupervisor();
        ASSERT_TRUE(Eventually([&] { return Has(*journal, "hung:SetAVTransportURI"); }));
    }

    FakeUpnpSystem upnp;
    ScopedUpnpSystem scopedUpnp{upnp};
    std::shared_ptr<ActionJournal> journal = std::make_shared<ActionJournal>();
    RecordingApp app{journal};
    CPcmRingBuffer ring{4096};
    Gate setUri;
    Gate stop;
    std::shared_ptr<CMediaRenderer> hung;
    std::shared_ptr<CMediaRenderer> healthy;
    std::unique_ptr<CUpnpControlPoint> cp;
};

}  // namespace

TEST_F(HungRenderer, RefreshNeverWaitsAndASwitchWaitsForTheActionUnderWayOnly) {
    ASSERT_NO_FATAL_FAILURE(StartOnHungRenderer(/*holdStop=*/true));

    // The start sequence hangs in its first action; the refresh and the selection are not held up.
    auto refresh = std::async(std::launch::async, [&] {
        bool changed = false;
        return cp->GetRendererList(changed).size();
    });
    ASSERT_EQ(refresh.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(refresh.get(), 2u);

    // The user switches away: StopStreaming waits for the action under way ...
    auto switching = std::async(std::launch::async, [&] { return cp->StopStreaming(); });
    EXPECT_EQ(switching.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    setUri.Open();
    // ... but not for the Stop it sends, which hangs as well.
    ASSERT_EQ(switching.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(switching.get());
    ASSERT_TRUE(Eventually([&] { return Has(*journal, "hung:Stop"); }));

    // The new renderer is started while the hung one's Stop still hangs: Stops never hold up a
    // start.
    ASSERT_TRUE(cp->SelectRenderer(healthy));
    cp->StartSupervisor();
    // Played: its Play answered and the start sequence over (the journal has the Play as it begins;
    // an end while it is still under way stops the renderer from the sequence instead).
    ASSERT_TRUE(Eventually([&] {
        const auto supervisor = cp->SupervisorOf(healthy->GetIdentity());
        return Has(*journal, "ok:Play") && supervisor != nullptr && !supervisor->m_bStarting.load();
    }));
    stop.Open();
    cp.reset();

    EXPECT_EQ(CallsOf(*journal, "hung"), (Calls{"hung:SetAVTransportURI", "hung:Stop"}));
    EXPECT_EQ(CallsOf(*journal, "ok"), (Calls{"ok:SetAVTransportURI", "ok:Stop", "ok:Play", "ok:Stop"}))
        << "the renderer playing at the end hears Stop";
}

// A switch while the current renderer hangs in its start (a stop that keeps supervising, then a
// pick): it does not wait for the action under way, the new renderer is started by a supervisor of
// its own, and the old one hears nothing after its Stop.
TEST_F(HungRenderer, StopThatKeepsTheSupervisorDoesNotWaitAndItStartsTheNextRenderer) {
    ASSERT_NO_FATAL_FAILURE(StartOnHungRenderer(/*holdStop=*/false));
    const auto hungSupervisor = cp->SupervisorOf(hung->GetIdentity());
    ASSERT_NE(hungSupervisor, nullptr);

    auto switching = std::async(std::launch::async, [&] {
        const bool stopped = cp->StopStreaming(false);
        cp->SelectRenderer(healthy);
        cp->StartSupervisor();
        return stopped;
    });
    const bool returned = switching.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    setUri.Open();  // let the action go whatever happened, so that the test ends
    ASSERT_TRUE(returned) << "the stop waited for the action under way";
    EXPECT_TRUE(switching.get());
    EXPECT_TRUE(hungSupervisor->Retired());
    EXPECT_NE(cp->SupervisorOf(healthy->GetIdentity()), nullptr);
    EXPECT_FALSE(g_bStreaming.load());

    ASSERT_TRUE(Eventually([&] { return Has(*journal, "ok:Play"); }));
    cp.reset();
    EXPECT_EQ(CallsOf(*journal, "hung"), (Calls{"hung:SetAVTransportURI", "hung:Stop"}));
}
