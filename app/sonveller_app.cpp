#include "app/sonveller_app.h"

#include <memory>

#include "app/app_services.h"
#include "app/http_daemon_retry.h"
#include "capture/loopback_capture.h"
#include "platform/com.h"
#include "platform/dialog/dialog_ex.h"
#include "ui/sonveller_dlg.h"
#include "upnp/control_point.h"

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
    if (m_pCapture != nullptr && services.InitCaptureEngine(*m_pCapture)) {
        m_pCapture->m_hThread = services.CreateCaptureThread(*m_pCapture);
        if (m_pCapture->m_hThread != nullptr) {
            services.StartAudioClient(*m_pCapture);
        }
    }

    m_hDaemon = services.StartHttpServer();
    // A port still taken is tried again while the dialog runs. The supervisor may be restarting
    // the daemon meanwhile: a try that finds it at that leaves it to the restart.
    CHttpDaemonRetry daemonRetry([this, &services] {
        std::unique_lock lock(m_daemonLock, std::try_to_lock);
        if (lock.owns_lock() && m_hDaemon == nullptr) {
            m_hDaemon = services.StartHttpServer();
        }
        return lock.owns_lock() && m_hDaemon != nullptr;
    });
    if (m_hDaemon == nullptr) {
        daemonRetry.Start();
    }

    m_pControlPoint = services.CreateControlPoint();
    if (m_pControlPoint != nullptr && services.InitControlPoint(*m_pControlPoint)) {
        m_pControlPoint->m_pApp = this;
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

    auto dialog = std::make_unique<CSonvellerDlg>();
    m_pMainWnd = dialog.get();
    dialog->m_pControlPoint = m_pControlPoint;
    dialog->SetAddressList(localAddresses);
    services.RunDialog(*dialog);

    if (haveSavedStep) {
        services.SetSpeakerVolume(savedStep);
    }

    m_pMainWnd = nullptr;
    dialog.reset();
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
    if (m_pCapture != nullptr) {
        services.CloseCaptureEngine(m_pCapture);
        m_pCapture = nullptr;
    }
    platform::CoUninitialize();
    return 0;
}

void CSonvellerApp::EndMainDialog() {
    if (m_pMainWnd != nullptr) {
        CloseModalDialogs();
    }
}
