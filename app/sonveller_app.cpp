#include "app/sonveller_app.h"

#include <memory>

#include "app/app_services.h"
#include "app/headless_run.h"
#include "app/http_daemon_retry.h"
#include "app/main_thread_call.h"
#include "app/remembered_renderers.h"
#include "app/speaker_record.h"
#include "capture/loopback_capture.h"
#include "http/served_streams.h"
#include "platform/com.h"
#include "platform/dialog/dialog_ex.h"
#include "platform/log.h"
#include "ui/sonveller_dlg.h"
#include "upnp/asked_forms.h"
#include "upnp/control_point.h"

namespace {

constexpr int kExitAmbiguousName = 2;

}  // namespace

bool CSonvellerApp::InitInstance() {
    // The Qt application the entry created is all the framework set-up this program needs.
    CRealAppServices realServices;
    IAppServices& services = m_pServices != nullptr ? *m_pServices : realServices;

    std::vector<platform::WString> localAddresses = services.EnumerateAddresses();

    platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);

    // Speakers an earlier run left turned down (it was killed, or its session ended) are put back
    // first: before the capture puts its redirect in front of the default sink, and before the
    // step saved below is read, so that the saved step is the user's.
    services.RepairSpeakers();

    m_pCapture = services.CreateCaptureEngine();
    if (m_pCapture != nullptr) {
        // The rates and formats asked for: a ring per rate, and every form served before the daemon
        // starts (a rate the engine refuses leaves it at 32000 Hz alone).
        m_pCapture->SetStreamRates(AskedStreamRates(m_settings));
        m_pStreams = new CServedStreams();
        m_pStreams->Open(*m_pCapture, AskedStreamForms(m_settings));
    }
    if (m_pCapture != nullptr && services.InitCaptureEngine(*m_pCapture)) {
        m_pCapture->m_hThread = services.CreateCaptureThread(*m_pCapture);
        if (m_pCapture->m_hThread != nullptr) {
            services.StartAudioClient(*m_pCapture);
        }
    }

    m_hDaemon = services.StartHttpServer();
    // A port still taken is tried again while the dialog (or the headless run) runs, so after the
    // start is done: a service manager hears READY=1 when it binds. The supervisor may be
    // restarting the daemon meanwhile: a try that finds it at that leaves it to the restart.
    CHttpDaemonRetry daemonRetry([this, &services] {
        std::unique_lock lock(m_daemonLock, std::try_to_lock);
        if (lock.owns_lock() && m_hDaemon == nullptr) {
            m_hDaemon = services.StartHttpServer();
        }
        const bool running = lock.owns_lock() && m_hDaemon != nullptr;
        if (running) {
            m_notifier.Ready();
        }
        return running;
    });
    if (m_hDaemon == nullptr) {
        daemonRetry.Start();
    }

    // The selection's failure is handled on this thread, in whichever loop runs (the listener
    // is removed before this goes).
    CMainThreadCall selectionFailed([this] { OnSelectionFailed(); });
    int failureListener = 0;
    m_pControlPoint = services.CreateControlPoint();
    if (m_pControlPoint != nullptr && services.InitControlPoint(*m_pControlPoint)) {
        m_pControlPoint->m_pApp = this;
        // What was asked for is in place before the first search.
        m_pControlPoint->m_settings = m_settings;
        m_pControlPoint->m_selection.SetNames(m_settings.renderers);
        std::vector<platform::WString> sections;
        for (const auto& section : m_settings.sections) {
            sections.push_back(section.first);
        }
        m_pControlPoint->m_selection.SetSections(std::move(sections));
        // The dialog's choice of the last run (a headless run plays it too, so that a service started
        // after the rooms were picked on the desktop plays them), unless names were given: they win
        // and are not written down. Each pick in the dialog is written down for the next run.
        const std::string stateDirectory =
            m_strStateDirectory.empty() ? CSpeakerRecord::DefaultDirectory() : m_strStateDirectory;
        m_pControlPoint->m_selection.SetRemembered(LoadRememberedRenderers(stateDirectory));
        m_pControlPoint->m_selection.SetSaver([stateDirectory](const RememberedRenderers& choice) {
            SaveRememberedRenderers(stateDirectory, choice);
        });
        CUpnpControlPoint* controlPoint = m_pControlPoint;
        failureListener = m_pControlPoint->m_selection.AddListener([&selectionFailed, controlPoint] {
            if (controlPoint->m_selection.GetFailure().has_value()) {
                selectionFailed.Ask();
            }
        });
        m_pControlPoint->m_hDiscoveryThread = services.CreateDiscoveryThread(*m_pControlPoint);
        m_pControlPoint->StartSupervisor();
        if (!localAddresses.empty()) {
            m_pControlPoint->SetLocalAddress(localAddresses.front());
        }
    }

    // The speakers are turned down only when their step could be read, so that the end of the run
    // can put them back where they were; a step that cannot be read is left alone.
    std::uint32_t savedStep = 0;
    const bool haveSavedStep = services.GetSpeakerVolume(savedStep);
    if (haveSavedStep) {
        services.SetSpeakerVolume(0);
    }

    // Started: a service manager may count on the stream from now on, if it is served.
    if (m_hDaemon != nullptr) {
        m_notifier.Ready();
    }

    std::unique_ptr<CSonvellerDlg> dialog;
    if (m_bHeadless) {
        if (m_pControlPoint != nullptr) {
            CHeadlessRun run(*m_pControlPoint, m_notifier);
            m_pHeadless = &run;
            run.Run();
            m_pHeadless = nullptr;
        }
    } else {
        dialog = std::make_unique<CSonvellerDlg>();
        m_pMainWnd = dialog.get();
        dialog->m_pControlPoint = m_pControlPoint;
        dialog->SetAddressList(localAddresses);
        services.RunDialog(*dialog);
    }
    m_notifier.Stopping();

    if (haveSavedStep) {
        services.SetSpeakerVolume(savedStep);
    }

    m_pMainWnd = nullptr;
    dialog.reset();
    if (failureListener != 0) {
        m_pControlPoint->m_selection.RemoveListener(failureListener);
    }
    return false;
}

int CSonvellerApp::ExitInstance() {
    CRealAppServices realServices;
    IAppServices& services = m_pServices != nullptr ? *m_pServices : realServices;
    if (m_pControlPoint != nullptr) {
        services.DestroyControlPoint(m_pControlPoint);
        m_pControlPoint = nullptr;
    }
    if (m_hDaemon != nullptr) {
        services.StopHttpServer(m_hDaemon);
        m_hDaemon = nullptr;
    }
    delete m_pStreams;  // its encoders read the capture's rings
    m_pStreams = nullptr;
    if (m_pCapture != nullptr) {
        services.CloseCaptureEngine(m_pCapture);
        m_pCapture = nullptr;
    }
    platform::CoUninitialize();
    return m_exitCode;
}

void CSonvellerApp::EndMainDialog() {
    if (m_pHeadless != nullptr) {
        m_pHeadless->End();
    }
    if (m_pMainWnd != nullptr) {
        CloseModalDialogs();
    }
}

void CSonvellerApp::OnSelectionFailed() {
    if (m_exitCode != 0 || m_pControlPoint == nullptr) {
        return;
    }
    const std::optional<CRendererSelection::Failure> failure = m_pControlPoint->m_selection.GetFailure();
    if (!failure.has_value()) {
        return;
    }
    m_exitCode = kExitAmbiguousName;
    const std::string name = platform::Narrow(failure->name);
    for (const RendererFacts& candidate : failure->candidates) {
        platform::LogLinef(
            platform::LogPriority::Error,
            "renderer name \"%s\" matches more than one renderer: %s (%s, %s); name it by its UDN or "
            "address instead",
            name.c_str(), platform::Narrow(candidate.friendlyName).c_str(),
            candidate.udn.empty() ? "no UDN" : platform::Narrow(candidate.udn).c_str(),
            platform::Narrow(candidate.address).c_str());
    }
    EndMainDialog();
}
