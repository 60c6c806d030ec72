// The application's start and stop steps with recording services, and its dialog offscreen.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include <QApplication>
#include <QComboBox>
#include <QTimer>

#include "app/app_services.h"
#include "app/remembered_renderers.h"
#include "app/sonveller_app.h"
#include "capture/loopback_capture.h"
#include "platform/com.h"
#include "ui/resource.h"
#include "platform/dialog/win_defs.h"
#include "ui/sonveller_dlg.h"
#include "upnp/control_point.h"

namespace {

using platform::WString;
using Steps = std::vector<std::string>;

std::uint32_t ReturnAtOnce(void*) {
    return 0;
}

// Writes into the vector of the RecordingServices that created it, held by reference, so its calls
// land in one sequence with the service calls and their relative order can be compared. That
// vector has to outlive the object: the destructor logs too.
class RecordingControlPoint : public CUpnpControlPoint {
public:
    explicit RecordingControlPoint(Steps& steps) : m_steps(steps) {}
    ~RecordingControlPoint() override { m_steps.push_back("controlPoint.destroyed"); }
    void StartSupervisor() override { m_steps.push_back("controlPoint.StartSupervisor"); }
    // Reports success without a log entry, so stopping the stream does not show up in the expected
    // step lists.
    bool StopStreaming(bool /*bEndSupervisor*/) override { return true; }
    void SetLocalAddress(WString address) override {
        m_steps.push_back("controlPoint.SetLocalAddress " + platform::Narrow(address));
    }
    // An empty, unchanged list: a dialog that asks for renderers has nothing to show or update.
    RendererList GetRendererList(bool& bChanged) override {
        bChanged = false;
        return {};
    }

private:
    Steps& m_steps;
};

// What the services answer; every call is logged in `steps`.
struct Script {
    std::vector<WString> addresses{u"192.168.1.10", u"10.0.0.5"};
    bool captureInit = true;
    bool captureThread = true;
    bool daemon = true;
    // Used up one per call of StartHttpServer. With 1, the first call returns null and the second
    // succeeds, provided `daemon` is still true.
    int daemonFailures = 0;  // starts that fail (port taken) before one succeeds
    bool controlPointInit = true;
    bool discoveryThread = true;
    std::optional<std::uint32_t> speakerStep = 12;  // nullopt: the step cannot be read
    std::string stateDirectory;                     // where the dialog's choice is remembered
    std::vector<WString> names;                     // --renderer
    // What happens once the dialog is open; by default what SIGTERM does.
    std::function<void(CSonvellerDlg&, CSonvellerApp&)> whileOpen = [](CSonvellerDlg&, CSonvellerApp& app) {
        app.EndMainDialog();
    };
};

// What the dialog saw while it was open.
struct DialogView {
    bool opened = false;
    CUpnpControlPoint* controlPoint = nullptr;
    std::vector<std::string> localIpEntries;
    std::uint32_t speakers = 0;
    int comDepth = 0;
};

// Answers the application's service calls from the script and logs each one before acting on it,
// so a step that fails is still seen as tried. The capture engine and the threads are real objects
// that are given no work; the HTTP daemon is only an address to compare.
class RecordingServices final : public IAppServices {
public:
    RecordingServices(Script script, CSonvellerApp& app) : m_script(std::move(script)), m_app(app) {
        // A step that cannot be read still needs a level behind it. 7 differs from both 0 and the
        // default 12, so a test can tell untouched speakers from ones turned down or restored.
        m_speakers = m_script.speakerStep.value_or(7);
    }

    std::vector<WString> EnumerateAddresses() override {
        Log("addresses");
        return m_script.addresses;
    }
    CLoopbackCapture* CreateCaptureEngine() override {
        Log("capture.create");
        // A real engine, but InitCaptureEngine below only answers from the script and never
        // initialises it. Ownership passes to the application until it hands the pointer back to
        // CloseCaptureEngine, which closes and deletes it.
        return new CLoopbackCapture();
    }
    bool InitCaptureEngine(CLoopbackCapture&) override {
        Log("capture.Init");
        return m_script.captureInit;
    }
    platform::HANDLE CreateCaptureThread(CLoopbackCapture&) override {
        Log("capture.thread");
        return m_script.captureThread ? platform::CreateThread(&ReturnAtOnce, nullptr) : nullptr;
    }
    void StartAudioClient(CLoopbackCapture&) override { Log("capture.start"); }
    void CloseCaptureEngine(CLoopbackCapture* capture) override {
        Log("capture.close");
        capture->Close();
        delete capture;
    }
    MHD_Daemon* StartHttpServer() override {
        Log("http.start");
        // Failures are counted down before `daemon` is looked at, so a script can have a port that
        // becomes free after some tries, or, with `daemon` false, one that stays taken.
        if (m_script.daemonFailures > 0) {
            --m_script.daemonFailures;
            return nullptr;
        }
        // The address of a member serves as a daemon handle that is not null. It is only compared
        // here, never used as a daemon; StopHttpServer checks that the same pointer comes back.
        return m_script.daemon ? reinterpret_cast<MHD_Daemon*>(&m_daemonStandIn) : nullptr;
    }
    void StopHttpServer(MHD_Daemon* daemon) override {
        Log("http.stop");
        EXPECT_EQ(daemon, reinterpret_cast<MHD_Daemon*>(&m_daemonStandIn));
    }
    CUpnpControlPoint* CreateControlPoint() override {
        Log("controlPoint.create");
        return new RecordingControlPoint(steps);
    }
    bool InitControlPoint(CUpnpControlPoint&) override {
        Log("controlPoint.Init");
        return m_script.controlPointInit;
    }
    platform::HANDLE CreateDiscoveryThread(CUpnpControlPoint& controlPoint) override {
        Log("controlPoint.discovery");
        EXPECT_EQ(controlPoint.m_pApp, &m_app) << "the back pointer is set before the threads start";
        return m_script.discoveryThread ? platform::CreateThread(&ReturnAtOnce, nullptr) : nullptr;
    }
    // The log entry comes before the delete, and the destructor adds its own. The pair
    // "controlPoint.destroy", "controlPoint.destroyed" therefore proves that the object was really
    // deleted at this point.
    void DestroyControlPoint(CUpnpControlPoint* controlPoint) override {
        Log("controlPoint.destroy");
        delete controlPoint;
    }
    void RepairSpeakers() override { Log("speakers.repair"); }
    // Returns the present level, not the scripted one, so a read after SetSpeakerVolume sees the
    // change. On failure `step` is left as the caller had it.
    bool GetSpeakerVolume(std::uint32_t& step) override {
        Log("speakers.get");
        if (!m_script.speakerStep) {
            return false;
        }
        step = m_speakers;
        return true;
    }
    void SetSpeakerVolume(std::uint32_t step) override {
        Log("speakers.set " + std::to_string(step));
        m_speakers = step;
    }
    // Runs the real dialog and blocks until it has ended. What a test wants to see or do while it
    // is open has to be queued beforehand, since DoModal does not return until then.
    void RunDialog(CSonvellerDlg& dialog) override {
        Log("dialog.run");
        // A zero timer fires only when an event loop runs, which is here the dialog's own. The
        // view is filled before whileOpen is called because that callback normally ends the
        // dialog. Capturing by reference holds because this function is still waiting in DoModal
        // at that time.
        QTimer::singleShot(0, [&] {
            view.opened = dialog.isVisible();
            view.controlPoint = dialog.m_pControlPoint;
            view.speakers = m_speakers;
            view.comDepth = platform::CoInitializeDepth();
            auto* combo = qobject_cast<QComboBox*>(dialog.GetDlgItem(IDC_COMBO_LOCALIP));
            // If the combo box is missing the list stays empty, and the address test fails on the
            // comparison instead of crashing here.
            for (int i = 0; combo != nullptr && i < combo->count(); ++i) {
                view.localIpEntries.push_back(combo->itemText(i).toStdString());
            }
            EXPECT_EQ(m_app.m_pMainWnd, &dialog);
            m_script.whileOpen(dialog, m_app);
        });
        // Turns a dialog that never ends into a test failure after 20 seconds instead of a hang.
        // Being a local, the timer is gone once DoModal has returned and cannot fire into a later
        // run.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [&] {
            ADD_FAILURE() << "the dialog did not end";
            dialog.EndDialog(-2);
        });
        watchdog.start(20000);
        dialog.DoModal();
        Log("dialog.ended");
    }

    Steps steps;
    DialogView view;
    std::uint32_t Speakers() const { return m_speakers; }

private:
    void Log(std::string step) { steps.push_back(std::move(step)); }

    Script m_script;
    CSonvellerApp& m_app;
    std::uint32_t m_speakers = 0;
    int m_daemonStandIn = 0;
};

// `init` holds the steps up to the return of InitInstance, including the whole life of the dialog
// and the restoring of the speakers; `exit` holds only what ExitInstance did.
struct ProgramRun {
    Steps init;
    Steps exit;
    DialogView view;
    std::uint32_t speakersAfter;
    int exitCode;
    bool initResult;
    CSonvellerApp* app;
};

// Takes one application through its whole life on scripted services. The services, state directory
// and names are set before InitInstance because that call already uses them and returns only after
// the dialog has closed. The application is declared first so that it outlives the services, which
// keep a reference to it.
ProgramRun RunProgram(const Script& script) {
    CSonvellerApp app;
    RecordingServices services(script, app);
    app.m_pServices = &services;
    app.m_strStateDirectory = script.stateDirectory;
    app.m_settings.renderers = script.names;
    ProgramRun run{};
    run.initResult = app.InitInstance();
    run.init = services.steps;
    // Emptied between the two calls so that the steps of ExitInstance can be compared on their
    // own.
    services.steps.clear();
    EXPECT_EQ(app.m_pMainWnd, nullptr);
    run.exitCode = app.ExitInstance();
    run.exit = services.steps;
    run.view = services.view;
    run.speakersAfter = services.Speakers();
    // These hold for each script run through here, failed starts included: the pointers are
    // cleared once their objects are handed back, and the COM initialisation seen as depth 1 in
    // the dialog is balanced.
    EXPECT_EQ(app.m_pCapture, nullptr);
    EXPECT_EQ(app.m_pControlPoint, nullptr);
    EXPECT_EQ(app.m_hDaemon, nullptr);
    EXPECT_EQ(platform::CoInitializeDepth(), 0);
    return run;
}

// The dialog's part of a run with the default step: the level 12 is read, set to 0 before the
// dialog opens and set back after it ended. With a script whose step differs, the last entry would
// differ too.
const Steps kDialog{"speakers.get", "speakers.set 0", "dialog.run", "dialog.ended", "speakers.set 12"};

Steps Concat(std::initializer_list<Steps> parts) {
    Steps all;
    for (const auto& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Each case changes a default script and states which steps then drop out. A failed Init skips
// that component's later steps, yet the object is still destroyed or closed at exit because it was
// created. A daemon that never started has no http.stop. Without an address only SetLocalAddress
// is missing. Shutdown runs in the reverse order of the start.
TEST(ApplicationTest, StartsAndStopsInOrderAndAnyStartFailureLeavesTheRestRunning) {
    const Steps capture{"capture.create", "capture.Init", "capture.thread", "capture.start"};
    const Steps controlPoint{"controlPoint.create", "controlPoint.Init", "controlPoint.discovery",
                             "controlPoint.StartSupervisor", "controlPoint.SetLocalAddress 192.168.1.10"};
    const Steps fullExit{"controlPoint.destroy", "controlPoint.destroyed", "http.stop", "capture.close"};
    struct Case {
        const char* what;
        std::function<void(Script&)> tweak;
        Steps init;
        Steps exit;
    };
    const Case cases[] = {
        {"everything starts", [](Script&) {},
         Concat({{"addresses", "speakers.repair"}, capture, {"http.start"}, controlPoint, kDialog}), fullExit},
        {"no playback device", [](Script& s) { s.captureInit = false; },
         Concat({{"addresses", "speakers.repair", "capture.create", "capture.Init", "http.start"}, controlPoint, kDialog}),
         fullExit},
        {"no capture thread", [](Script& s) { s.captureThread = false; },
         Concat({{"addresses", "speakers.repair", "capture.create", "capture.Init", "capture.thread", "http.start"},
                 controlPoint,
                 kDialog}),
         fullExit},
        {"port 8989 taken",
         [](Script& s) { s.daemon = false; },
         Concat({{"addresses", "speakers.repair"}, capture, {"http.start"}, controlPoint, kDialog}),
         {"controlPoint.destroy", "controlPoint.destroyed", "capture.close"}},
        {"control point cannot start", [](Script& s) { s.controlPointInit = false; },
         Concat(
             {{"addresses", "speakers.repair"}, capture, {"http.start", "controlPoint.create", "controlPoint.Init"}, kDialog}),
         fullExit},
        {"no network", [](Script& s) { s.addresses.clear(); },
         Concat({{"addresses", "speakers.repair"},
                 capture,
                 {"http.start"},
                 {"controlPoint.create", "controlPoint.Init", "controlPoint.discovery",
                  "controlPoint.StartSupervisor"},
                 kDialog}),
         fullExit},
        {"everything fails",
         [](Script& s) {
             // captureThread and discoveryThread can stay true: after a failed Init neither thread
             // is asked for, as the expected steps show.
             s.addresses.clear();
             s.captureInit = false;
             s.daemon = false;
             s.controlPointInit = false;
         },
         Concat({{"addresses", "speakers.repair", "capture.create", "capture.Init", "http.start", "controlPoint.create",
                  "controlPoint.Init"},
                 kDialog}),
         {"controlPoint.destroy", "controlPoint.destroyed", "capture.close"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        c.tweak(script);
        const ProgramRun run = RunProgram(script);
        EXPECT_EQ(run.init, c.init);
        EXPECT_EQ(run.exit, c.exit);
        EXPECT_TRUE(run.view.opened) << "the dialog opens whatever failed";
        EXPECT_NE(run.view.controlPoint, nullptr) << "the dialog gets the control point even when it failed";
        EXPECT_EQ(run.view.comDepth, 1);
        // False is the normal result, also when everything started: the dialog has already run
        // inside InitInstance, so there is no main loop left to enter.
        EXPECT_FALSE(run.initResult);
        EXPECT_EQ(run.exitCode, 0);
    }
}

// Port 8989 still taken at the start (a copy of the program that is ending holds it): the daemon
// is tried again every second while the dialog runs, with one line on stderr, until it listens.
TEST(ApplicationTest, PortTakenAtTheStartIsTriedAgainEverySecondUntilItIsFree) {
    Script script;
    script.daemonFailures = 1;
    script.whileOpen = [](CSonvellerDlg&, CSonvellerApp& app) {
        // Ends the dialog as soon as the retry has succeeded, looking every 20 ms. The handle is
        // read under m_daemonLock because the retry sets it while the dialog runs. The timer is
        // removed with deleteLater since this code runs inside its own signal.
        auto* poll = new QTimer();
        QObject::connect(poll, &QTimer::timeout, [poll, &app] {
            std::lock_guard lock(app.m_daemonLock);
            if (app.m_hDaemon != nullptr) {
                poll->deleteLater();
                app.EndMainDialog();
            }
        });
        poll->start(20);
    };
    // Has to start before the run, as the first failure is reported during InitInstance.
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = RunProgram(script);
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(run.init.begin(), run.init.end(), "http.start"), 2);
    // A lower bound only: the second try comes about 1000 ms after the first, and 50 ms are
    // allowed for timer inaccuracy. There is no upper bound, so a slow machine does not fail the
    // test.
    EXPECT_GE(took, std::chrono::milliseconds(950)) << "a try a second";
    EXPECT_EQ(run.exit, (Steps{"controlPoint.destroy", "controlPoint.destroyed", "http.stop", "capture.close"}))
        << "the daemon that came up is stopped at the end";
    // Counts occurrences, not lines, by searching again one character after each hit. Expecting
    // exactly 1 catches a message that is missing as well as one that is repeated.
    auto count = [&](const std::string& words) {
        std::size_t n = 0;
        for (std::size_t at = said.find(words); at != std::string::npos; at = said.find(words, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("cannot listen on port 8989"), 1u) << said;
    EXPECT_EQ(count("listens on port 8989 now"), 1u) << said;
}

TEST(ApplicationTest, DialogListsTheAddressesOrNoNetwork) {
    Script withNetwork;
    EXPECT_EQ(RunProgram(withNetwork).view.localIpEntries,
              (std::vector<std::string>{"10.0.0.5", "192.168.1.10"}));
    Script noNetwork;
    noNetwork.addresses.clear();
    EXPECT_EQ(RunProgram(noNetwork).view.localIpEntries, std::vector<std::string>{"No network found."});
}

TEST(ApplicationTest, SpeakersAreAtZeroWhileRunningAndRestoredBeforeShutdown) {
    Script script;
    script.speakerStep = 12;
    const ProgramRun run = RunProgram(script);
    EXPECT_EQ(run.view.speakers, 0u);
    EXPECT_EQ(run.init.back(), "speakers.set 12") << "restored as soon as the dialog closed";
    EXPECT_EQ(run.speakersAfter, 12u);
}

TEST(ApplicationTest, SpeakersWhoseStepCannotBeReadAreLeftAsTheyAre) {
    Script script;
    script.speakerStep = std::nullopt;
    const ProgramRun run = RunProgram(script);
    // rfind with position 0 matches only at the start of the string, so this rejects a set to
    // whatever level but lets "speakers.get" and "speakers.repair" pass.
    for (const auto& step : run.init) {
        EXPECT_EQ(step.rfind("speakers.set", 0), std::string::npos) << step;
    }
    EXPECT_EQ(run.view.speakers, 7u) << "untouched while running";
    EXPECT_EQ(run.speakersAfter, 7u) << "and after";
}

TEST(ApplicationTest, EndingTheProgramClosesTheAboutBoxAndTheTrayMenuToo) {
    struct Case {
        const char* what;
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
    };
    const Case cases[] = {
        {"About box open", WM_SYSCOMMAND, IDM_ABOUTBOX, 0},
        {"tray menu open", WM_TRAYNOTIFY, kTrayIconId, WM_RBUTTONDOWN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        bool ended = false;
        // SendMessage returns only when the box or menu has closed, so the signal must be queued
        // before it. If EndMainDialog ended just the main dialog, the nested loop would keep
        // `ended` from being set while it lasted.
        script.whileOpen = [&](CSonvellerDlg& dialog, CSonvellerApp& app) {
            // Opens the box or menu (a nested modal loop); the signal comes while it is open.
            QTimer::singleShot(50, [&] { app.EndMainDialog(); });
            dialog.SendMessage(c.message, c.wParam, c.lParam);
            ended = true;
        };
        const ProgramRun run = RunProgram(script);
        EXPECT_TRUE(ended);
        EXPECT_EQ(run.init.back(), "speakers.set 12");
        EXPECT_EQ(run.exit.front(), "controlPoint.destroy");
    }
}

// The dialog's choice is taken from the state directory at the start, unless names were given,
// and each pick is written there for the next run; the names are never written.
TEST(ApplicationTest, TheDialogsChoiceIsTakenAtTheStartUnlessNamesAreGivenAndEachPickIsWrittenDown) {
    // mkdtemp replaces the X's in place and creates only that directory. The "sonvelle" directory
    // below it does not exist yet, so saving has to create it.
    char pattern[] = "/tmp/sonvelle-app-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = std::string(pattern) + "/sonvelle";
    ASSERT_TRUE(SaveRememberedRenderers(dir, {{u"uuid:beta", u"Beta"}, {u"uuid:gamma", u"Gamma"}}));
    struct Case {
        const char* what;
        std::vector<WString> names;
        CRendererSelection::Mode mode;
        std::vector<WString> chosen;
    };
    // Both cases start with Beta and Gamma on disk. A given name wins over them, and its one entry
    // has an empty identity because a name alone does not say which device it is.
    const Case cases[] = {
        {"remembered", {}, CRendererSelection::Mode::Picked, {u"uuid:beta", u"uuid:gamma"}},
        {"named", {u"Alpha"}, CRendererSelection::Mode::Named, {u""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        script.stateDirectory = dir;
        script.names = c.names;
        CRendererSelection::Mode mode{};
        std::vector<WString> chosen;
        script.whileOpen = [&](CSonvellerDlg& dialog, CSonvellerApp& app) {
            CRendererSelection& selection = dialog.m_pControlPoint->m_selection;
            mode = selection.GetMode();
            for (const auto& entry : selection.ChosenRenderers()) {
                chosen.push_back(entry.identity);
            }
            app.EndMainDialog();
        };
        RunProgram(script);
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(chosen, c.chosen);
        // Still Beta and Gamma after both runs. Had the named run stored its choice, Alpha alone
        // would be left and the size would be 1.
        EXPECT_EQ(LoadRememberedRenderers(dir).size(), 2u) << "a start writes nothing";
    }

    Script script;
    script.stateDirectory = dir;
    script.whileOpen = [&](CSonvellerDlg& dialog, CSonvellerApp& app) {
        // This run starts with Beta and Gamma remembered. The pick replaces them instead of
        // joining them, hence one entry afterwards and not three.
        dialog.m_pControlPoint->m_selection.Pick(
            RendererFacts{u"uuid:delta", u"uuid:delta", u"Delta", u"10.0.0.4"});
        app.EndMainDialog();
    };
    RunProgram(script);
    const RememberedRenderers remembered = LoadRememberedRenderers(dir);
    ASSERT_EQ(remembered.size(), 1u);
    EXPECT_EQ(remembered[0].identity, u"uuid:delta");
    EXPECT_EQ(remembered[0].friendlyName, u"Delta");
    std::filesystem::remove_all(pattern);
}

}  // namespace
