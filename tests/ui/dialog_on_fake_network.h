// The dialog on the real control point over the fake UPnP system, with the PC playing throughout:
// what the dialog tests that drive it through searches, picks and refreshes share.
//
// Threads: the fixture is used on the test's thread, which is the UI thread; the control point's
// discovery and supervisor threads are its own. Ownership: the fixture owns the fake UPnP system,
// the ring the globals point at, the control point and the dialog, which goes before the control
// point. The globals are reset when the fixture is made and again when it goes.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/stream_reader.h"
#include "tests/upnp/fake_upnp.h"
#include "ui/sonveller_dlg.h"
#include "upnp/control_point.h"

namespace dialog_test {

class NoServerApp final : public CSonvellerApp {
public:
    bool RestartHttpServer() override { return true; }
};

inline bool Has(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

class DialogOnFakeNetwork : public ::testing::Test {
protected:
    DialogOnFakeNetwork() {
        ring.m_bIdle = 0;
        g_pRingBuffer = &ring;
        g_bStreaming = false;
        g_strAllowedClient.Set(platform::WString());
    }
    ~DialogOnFakeNetwork() override {
        g_pRingBuffer = nullptr;
        g_bStreaming = false;
        g_strAllowedClient.Set(platform::WString());
    }

    // Readies the control point and creates the dialog on it; a fixture calls it once, after its
    // renderers are set up.
    void CreateDialog() {
        EXPECT_TRUE(cp.Init());
        cp.m_pApp = &app;
        cp.StartSupervisor();  // as the application does before the dialog opens
        cp.SetLocalAddress(u"10.0.0.9");
        dlg->m_pControlPoint = &cp;
        dlg->SetAddressList({u"10.0.0.9"});
        EXPECT_TRUE(dlg->Create());
    }

    fakeupnp::FakeUpnpSystem upnp;
    fakeupnp::ScopedUpnpSystem scopedUpnp{upnp};
    std::shared_ptr<fakeupnp::ActionJournal> journal = std::make_shared<fakeupnp::ActionJournal>();
    NoServerApp app;
    CPcmRingBuffer ring{4096};
    CUpnpControlPoint cp;
    std::unique_ptr<CSonvellerDlg> dlg = std::make_unique<CSonvellerDlg>();
};

}  // namespace dialog_test
