// The application's headless run in this process, against fake renderers in a private network: the
// real HTTP server, control point, supervisor and selection, a ring fed as the capture would, the
// service manager and the speakers faked. One table: the renderer named on the command line or in the
// config file (by name in any case, exact name over a part of one, by UDN, by address) plays while
// another answers first; nothing named takes the first found; a name that matches two renderers
// ends the run with exit code 2 before any action reaches a renderer (and ends a run with the
// dialog, offscreen, too).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QTimer>

#include "app/app_services.h"
#include "app/config_file.h"
#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "multi_connection_renderer.h"
#include "platform/com.h"
#include "platform/service/fake_service_manager.h"
#include "platform/upnp/real_upnp_system.h"
#include "tests/support/ring_feeder.h"
#include "ui/sonveller_dlg.h"
#include "upnp/control_point.h"
#include "upnpnet_fixture.h"

using namespace std::chrono_literals;
using namespace upnpnet_test;

namespace {

// A search at once and then every second, until the control point asks its discovery thread to end
// (which it then does at once): the program's discovery with shorter pauses.
std::uint32_t QuickDiscovery(void* parameter) {
    auto* controlPoint = static_cast<CUpnpControlPoint*>(parameter);
    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
    while (platform::WaitForSingleObject(controlPoint->m_hDiscoveryStop, 0) == platform::WAIT_TIMEOUT) {
        controlPoint->FindRenderers(controlPoint->m_strDeviceType.c_str(),
                                    controlPoint->m_strManufacturer.c_str());
        platform::WaitForSingleObject(controlPoint->m_hDiscoveryStop, 1000);
    }
    platform::CoUninitialize();
    return 0;
}

// The program's own components but for the capture (the test feeds the ring), the discovery's
// pauses and the speakers (recorded).
class HeadlessServices final : public IAppServices {
public:
    std::vector<platform::WString> EnumerateAddresses() override { return {u"127.0.0.1"}; }
    CLoopbackCapture* CreateCaptureEngine() override { return nullptr; }
    bool InitCaptureEngine(CLoopbackCapture&) override { return false; }
    platform::HANDLE CreateCaptureThread(CLoopbackCapture&) override { return nullptr; }
    void StartAudioClient(CLoopbackCapture&) override {}
    void CloseCaptureEngine(CLoopbackCapture*) override {}
    MHD_Daemon* StartHttpServer() override { return StartHttpDaemon(); }
    void StopHttpServer(MHD_Daemon* daemon) override { StopHttpDaemon(daemon); }
    CUpnpControlPoint* CreateControlPoint() override { return new CUpnpControlPoint(); }
    bool InitControlPoint(CUpnpControlPoint& controlPoint) override { return controlPoint.Init(); }
    platform::HANDLE CreateDiscoveryThread(CUpnpControlPoint& controlPoint) override {
        return platform::CreateThread(&QuickDiscovery, &controlPoint);
    }
    void DestroyControlPoint(CUpnpControlPoint* controlPoint) override { delete controlPoint; }
    void RepairSpeakers() override {}
    bool GetSpeakerVolume(std::uint32_t& step) override {
        step = 12;
        return true;
    }
    void SetSpeakerVolume(std::uint32_t step) override { speakerSteps.push_back(step); }
    void RunDialog(CSonvellerDlg& dialog) override {
        if (allowDialog) {
            dialog.DoModal();
        } else {
            ADD_FAILURE() << "a headless run opened the dialog";
        }
    }

    std::vector<std::uint32_t> speakerSteps;
    bool allowDialog = false;
};

struct Case {
    const char* name;
    std::vector<platform::WString> renderers;  // --renderer
    const char* config;                        // the config file's text, or null
    int expected;                              // index of the renderer that plays (see the fixture); -1: none
    int exitCode;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// "Kitchen 2" answers each search first; "Kitchen" and "Den" 300 ms later.
class FakeRooms : public ::testing::Test {
protected:
    static RendererHabits Habits(const char* udn, int delayMs) {
        RendererHabits habits;
        habits.udn = udn;
        habits.answerDelaysMs = {delayMs};
        return habits;
    }

    MultiConnectionRenderer kitchen2{"127.0.0.2", "Kitchen 2", false, {}, 0, Habits("uuid:kitchen-2", 0)};
    MultiConnectionRenderer kitchen{"127.0.0.3", "Kitchen", false, {}, 0, Habits("uuid:kitchen", 300)};
    MultiConnectionRenderer den{"127.0.0.4", "Den", false, {}, 0, Habits("uuid:den", 300)};
    MultiConnectionRenderer* renderers[3] = {&kitchen2, &kitchen, &den};
    const char* names[3] = {"Kitchen 2", "Kitchen", "Den"};
};

class HeadlessAppTest : public FakeRooms, public ::testing::WithParamInterface<Case> {};

int SoapRequests(const MultiConnectionRenderer& renderer) {
    int count = 0;
    for (const char* service : {"AVTransport", "RenderingControl", "ConnectionManager"}) {
        count += renderer.CountRequests("POST", std::string("/") + service + "/control");
    }
    return count;
}

bool Has(const std::vector<std::string>& messages, const std::string& message) {
    return std::find(messages.begin(), messages.end(), message) != messages.end();
}

TEST_P(HeadlessAppTest, PlaysOnTheChosenRendererOrEndsBeforeAnyAction) {
    const Case& c = GetParam();
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    for (MultiConnectionRenderer* renderer : renderers) {
        START_FAKE(*renderer);
    }
    CRealUpnpSystem system(FastOptions());
    platform::SetUpnpSystem(&system);
    CPcmRingBuffer ring;
    g_pRingBuffer = &ring;
    g_strAllowedClient.Set(u"");
    testing_support::RingFeeder feeder(ring, {.markIdle = true});
    platform::FakeServiceManager manager;
    platform::ScopedServiceManager scopedManager(manager);

    HeadlessServices services;
    CSonvellerApp app;
    app.m_pServices = &services;
    app.m_bHeadless = true;
    app.m_strStateDirectory = ::testing::TempDir() + "headless-app-state";  // never the tester's own choice
    if (c.config != nullptr) {
        std::string error;
        ASSERT_TRUE(ParseConfigText(c.config, "test.conf", app.m_settings, error)) << error;
    }
    if (!c.renderers.empty()) {
        app.m_settings.renderers = c.renderers;
    }

    // Ended once the chosen renderer streams and the status says so; an ambiguous name ends the run
    // by itself.
    MultiConnectionRenderer* chosen = c.expected >= 0 ? renderers[c.expected] : nullptr;
    const std::string streamingTo =
        chosen != nullptr ? std::string("STATUS=streaming to ") + names[c.expected] : "";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        const bool played = chosen != nullptr && chosen->PlayedBody().size() > kWavHeaderSize + 64000 &&
                            Has(manager.Messages(), streamingTo);
        if (played || std::chrono::steady_clock::now() > deadline) {
            app.EndMainDialog();
        }
    });
    watch.start(50);
    testing::internal::CaptureStderr();
    app.InitInstance();
    watch.stop();
    const int exitCode = app.ExitInstance();
    const std::string err = testing::internal::GetCapturedStderr();
    g_pRingBuffer = nullptr;
    platform::SetUpnpSystem(nullptr);

    EXPECT_EQ(exitCode, c.exitCode) << err;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(names[i]);
        if (i == c.expected) {
            EXPECT_GT(renderers[i]->PlayedBody().size(), kWavHeaderSize + 64000u);
            // Started once, and stopped at the end of the run.
            EXPECT_EQ(renderers[i]->ActionNames(),
                      (std::vector<std::string>{"SetAVTransportURI", "Stop", "Play", "Stop"}));
        } else {
            EXPECT_EQ(SoapRequests(*renderers[i]), 0) << "an action reached a renderer that was not chosen";
        }
    }
    const std::vector<std::string> messages = manager.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), "READY=1");
    EXPECT_EQ(messages.back(), "STOPPING=1");
    if (chosen != nullptr) {
        EXPECT_TRUE(Has(messages, streamingTo)) << "no '" << streamingTo << "'";
    }
    EXPECT_EQ(services.speakerSteps, (std::vector<std::uint32_t>{0, 12})) << "the speakers down, then back";
    if (c.exitCode == 2) {
        // One line per candidate, with its name, UDN and address.
        for (const char* candidate :
             {"Kitchen 2 (uuid:kitchen-2, 127.0.0.2)", "Kitchen (uuid:kitchen, 127.0.0.3)"}) {
            EXPECT_NE(err.find(std::string("matches more than one renderer: ") + candidate),
                      std::string::npos)
                << err;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Naming, HeadlessAppTest,
    ::testing::Values(Case{"NothingNamedTakesTheFirstFound", {}, nullptr, 0, 0},
                      Case{"NameInAnyCaseExactOverPartial", {u"kITCHEN"}, nullptr, 1, 0},
                      Case{"Udn", {u"uuid:den"}, nullptr, 2, 0},
                      Case{"Address", {u"127.0.0.4"}, nullptr, 2, 0},
                      Case{"ConfigFile", {}, "# the room\nrenderer = den\n[Den]\ndelay = 0\n", 2, 0},
                      Case{"AmbiguousEndsBeforeAnyAction", {u"kitch"}, nullptr, -1, 2}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace

namespace {

// With the dialog, a name that matches two renderers ends the run the same way.
TEST_F(FakeRooms, AmbiguousNameEndsTheDialogRunToo) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    for (MultiConnectionRenderer* renderer : renderers) {
        START_FAKE(*renderer);
    }
    CRealUpnpSystem system(FastOptions());
    platform::SetUpnpSystem(&system);
    HeadlessServices services;
    services.allowDialog = true;
    CSonvellerApp app;
    app.m_pServices = &services;
    app.m_settings.renderers = {u"kitch"};
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (std::chrono::steady_clock::now() > deadline) {
            app.EndMainDialog();
        }
    });
    watch.start(50);
    testing::internal::CaptureStderr();
    app.InitInstance();
    watch.stop();
    const int exitCode = app.ExitInstance();
    const std::string err = testing::internal::GetCapturedStderr();
    platform::SetUpnpSystem(nullptr);
    EXPECT_EQ(exitCode, 2) << err;
    EXPECT_NE(err.find("renderer name \"kitch\" matches more than one renderer"), std::string::npos) << err;
    EXPECT_EQ(services.speakerSteps, (std::vector<std::uint32_t>{0, 12}));
}

}  // namespace
