// The whole program in this process with its real dialog (offscreen), choosing rooms through the
// dialog's own widgets as a user's mouse does, against fake renderers in a private network: the
// real control point, supervisors, selection and HTTP server on port 8989, a ring fed as the
// capture would, the speakers faked, and the choice remembered in a state directory of the test's.
//
// Alpha answers every search first; Beta 300 ms later, without a presentation page, so its listed
// name moves with its port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QTest>

#include "app/app_services.h"
#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "multi_connection_renderer.h"
#include "platform/com.h"
#include "platform/upnp/real_upnp_system.h"
#include "tests/support/ring_feeder.h"
#include "ui/resource.h"
#include "ui/sonveller_dlg.h"
#include "upnp/control_point.h"
#include "upnpnet_fixture.h"

using namespace std::chrono_literals;
using namespace upnpnet_test;

namespace {

// A search at once and then every second until the control point ends it: the program's
// discovery with shorter pauses.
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
// pauses and the speakers. The dialog is shown (not run modally) while the run's script drives it.
class DialogServices final : public IAppServices {
public:
    explicit DialogServices(std::function<void(CSonvellerDlg&)> script) : m_script(std::move(script)) {}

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
    void SetSpeakerVolume(std::uint32_t) override {}
    void RunDialog(CSonvellerDlg& dialog) override {
        ASSERT_TRUE(dialog.Create());
        m_script(dialog);
    }

private:
    std::function<void(CSonvellerDlg&)> m_script;
};

// Waits while the dialog's events (its refreshes, its volume answers) are handled.
bool During(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

bool Receives(const MultiConnectionRenderer& unit, std::size_t& mark, std::size_t bytes = 64000) {
    const std::size_t played = unit.PlayedBody().size();
    if (played < mark) {
        mark = 0;  // a new stream
    }
    if (unit.Playing() && played > mark + bytes) {
        mark = played;
        return true;
    }
    return false;
}

class RoomsDialog : public ::testing::Test {
protected:
    RoomsDialog() {
        char pattern[] = "/tmp/sonvelle-rooms-dialog-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            m_root = pattern;
        }
        g_pRingBuffer = &m_ring;
        g_strAllowedClient.Set(u"");
    }
    ~RoomsDialog() override {
        g_pRingBuffer = nullptr;
        g_strAllowedClient.Set(u"");
        if (!m_root.empty()) {
            std::filesystem::remove_all(m_root);
        }
    }

    static RendererHabits Habits(const char* udn, int answerDelayMs) {
        RendererHabits habits;
        habits.udn = udn;
        habits.answerDelaysMs = {answerDelayMs};
        return habits;
    }
    std::unique_ptr<MultiConnectionRenderer> MakeBeta() {
        RendererStrictness strictness;
        strictness.noPresentationUrl = true;
        return std::make_unique<MultiConnectionRenderer>("127.0.0.62", "Beta", false, strictness, 0,
                                                         Habits("uuid:beta", 300));
    }

    // One run of the program, the dialog driven by `script`; ends when the script returns.
    void RunProgram(const std::function<void(CSonvellerDlg&)>& script) {
        platform::upnp::CRealUpnpSystem system(FastOptions());
        platform::SetUpnpSystem(&system);
        DialogServices services(script);
        CSonvellerApp app;
        app.m_pServices = &services;
        app.m_strStateDirectory = m_root + "/sonvelle";
        app.InitInstance();
        app.ExitInstance();
        platform::SetUpnpSystem(nullptr);
    }

    static QComboBox* Target(CSonvellerDlg& dialog) {
        return qobject_cast<QComboBox*>(dialog.GetDlgItem(IDC_COMBO_TARGET));
    }
    // The entry whose text begins with `name`, once the dialog lists it.
    static int EntryOf(CSonvellerDlg& dialog, const QString& name) {
        int found = -1;
        During(20s, [&] {
            for (int i = 0; i < Target(dialog)->count(); ++i) {
                if (Target(dialog)->itemText(i).startsWith(name)) {
                    found = i;
                }
            }
            return found >= 0;
        });
        return found;
    }
    static QAbstractItemView* OpenList(CSonvellerDlg& dialog) {
        Target(dialog)->showPopup();
        QAbstractItemView* view = Target(dialog)->view();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(view->window()));
        // The list ignores a release that comes within a double-click time of its opening.
        QTest::qWait(QApplication::doubleClickInterval() + 50);
        return view;
    }
    // A click on the row of the entry named `name`, beside its box.
    static void ClickRow(CSonvellerDlg& dialog, const QString& name) {
        const int entry = EntryOf(dialog, name);
        ASSERT_GE(entry, 0) << name.toStdString() << " never listed";
        QAbstractItemView* view = OpenList(dialog);
        const QRect row = view->visualRect(view->model()->index(entry, 0));
        const QPoint beside(row.right() - 4, row.center().y());
        QTest::mouseMove(view->viewport(), beside);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, beside);
        EXPECT_FALSE(view->isVisible());
    }
    // A click on the box of the entry named `name`; the list is closed again afterwards.
    static void ClickBox(CSonvellerDlg& dialog, const QString& name) {
        const int entry = EntryOf(dialog, name);
        ASSERT_GE(entry, 0) << name.toStdString() << " never listed";
        QAbstractItemView* view = OpenList(dialog);
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          dialog.m_pTargetChecks->CheckRect(entry).center());
        EXPECT_TRUE(view->isVisible()) << "a box closed the list";
        Target(dialog)->hidePopup();
    }

    std::string m_root;
    CPcmRingBuffer m_ring;
    testing_support::RingFeeder m_feeder{m_ring, {.markIdle = true}};
};

// Alpha, found first, plays; the user picks Beta with the mouse; Beta restarts on another port
// while Alpha answers every search first: the music stays on Beta, which plays again once it is
// back, and Alpha hears nothing after the pick's Stop. The program started again on the same state
// directory plays on Beta, not on Alpha, which hears nothing at all. Then the user ticks Alpha's
// box: both stream, and both play at the next start.
TEST_F(RoomsDialog, PicksAndBoxesSurviveARestartOfTheRendererAndOfTheProgram) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    ASSERT_FALSE(m_root.empty());
    MultiConnectionRenderer alpha("127.0.0.61", "Alpha", false, {}, 0, Habits("uuid:alpha", 0));
    std::unique_ptr<MultiConnectionRenderer> beta = MakeBeta();
    START_FAKE(alpha);
    START_FAKE(*beta);
    std::size_t alphaMark = 0;
    std::size_t betaMark = 0;

    RunProgram([&](CSonvellerDlg& dialog) {
        SCOPED_TRACE("first run");
        ASSERT_TRUE(During(20s, [&] { return Receives(alpha, alphaMark); }))
            << "the first found never played";
        ClickRow(dialog, "Beta(");
        ASSERT_TRUE(During(20s, [&] { return Receives(*beta, betaMark); })) << "the pick never played";
        ASSERT_TRUE(During(10s, [&] { return !alpha.Playing(); })) << "the first found was not stopped";
        const std::vector<std::string> alphaHeard = alpha.ActionNames();

        const std::uint16_t oldPort = beta->Port();
        beta.reset();
        During(2500ms, [] { return false; });  // down for a while: a search or two miss it
        beta = MakeBeta();
        START_FAKE(*beta);
        ASSERT_NE(beta->Port(), oldPort);
        betaMark = 0;
        const auto back = std::chrono::steady_clock::now();
        ASSERT_TRUE(During(30s, [&] { return Receives(*beta, betaMark); })) << "the pick never played again";
        std::printf("Beta played again %.1f s after it was back on port %u\n", SecondsSince(back),
                    beta->Port());
        EXPECT_EQ(alpha.ActionNames(), alphaHeard) << "the music moved to a renderer nobody picked";
        EXPECT_FALSE(alpha.Playing());
        EXPECT_TRUE(Target(dialog)->currentText().startsWith("Beta(127.0.0.62:"))
            << Target(dialog)->currentText().toStdString();
        EXPECT_EQ(dialog.m_pControlPoint->m_selection.Current(),
                  std::vector<platform::WString>{u"uuid:beta"});
    });

    const std::vector<std::string> alphaBefore = alpha.ActionNames();
    RunProgram([&](CSonvellerDlg& dialog) {
        SCOPED_TRACE("second run");
        betaMark = beta->PlayedBody().size();
        ASSERT_TRUE(During(20s, [&] { return Receives(*beta, betaMark); }))
            << "the remembered pick never played";
        EXPECT_EQ(alpha.ActionNames(), alphaBefore) << "the first found was driven";

        ClickBox(dialog, "Alpha(");
        alphaMark = alpha.PlayedBody().size();
        ASSERT_TRUE(During(20s, [&] { return Receives(alpha, alphaMark); })) << "the room added never played";
        ASSERT_TRUE(During(10s, [&] { return Receives(*beta, betaMark); })) << "the first room stopped";
    });

    RunProgram([&](CSonvellerDlg&) {
        SCOPED_TRACE("third run");
        alphaMark = alpha.PlayedBody().size();
        betaMark = beta->PlayedBody().size();
        EXPECT_TRUE(During(20s, [&] { return Receives(alpha, alphaMark); })) << "Alpha never played";
        EXPECT_TRUE(During(20s, [&] { return Receives(*beta, betaMark); })) << "Beta never played";
    });
}

}  // namespace
