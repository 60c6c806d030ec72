// The dialog with the real control point and supervisor while the current renderer's control
// endpoint does not answer (each of its actions takes kHangMs, as a time-out would): a watchdog on
// the UI thread's event loop measures how long the loop stalls during refreshes, during the user's
// switches between the hung and a healthy renderer and during a refresh that loses the hung
// renderer. Neither refreshes nor the user's picks may wait for the hung renderer. The hung
// renderer must hear Stop last, after any Play.
// Bounds are generous (a loaded machine stalls too): what they catch is a wait on a network action.
// Where the user picks, the hung renderer's actions are held until the picks are over instead, so
// that a pick that waited for one would wait for the test: what is checked is that none was let go
// before the picks returned, whatever the machine's load.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <QElapsedTimer>
#include <QTest>
#include <QTimer>

#include "platform/variant.h"
#include "tests/ui/dialog_on_fake_network.h"

namespace {

using namespace fakeupnp;
using namespace dialog_test;
using Calls = std::vector<std::string>;

constexpr int kHangMs = 2500;
// Well below kHangMs: a refresh that waits for the hung renderer's answer stalls at least that long.
constexpr qint64 kRefreshStallLimitMs = 1500;
// How long a held action waits at most for the test to let it go (so that a faulty pick fails
// instead of hanging the test).
constexpr auto kHoldLimit = std::chrono::seconds(20);

// Measures the longest gap between ticks of a 10-ms timer on the UI thread.
class EventLoopWatchdog {
public:
    EventLoopWatchdog() {
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_sinceTick.restart());
        });
        m_timer.start(10);
        m_sinceTick.start();
    }
    // The longest stall since the last call (a stall under way counts up to now).
    qint64 TakeLongest() {
        const qint64 longest = std::max(m_longest, m_sinceTick.restart());
        m_longest = 0;
        return longest;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
};

Calls CallsOf(ActionJournal& journal, const std::string& device) {
    Calls calls;
    for (const std::string& call : journal.Calls()) {
        if (call.rfind(device + ":", 0) == 0) {
            calls.push_back(call.substr(device.size() + 1));
        }
    }
    return calls;
}

platform::VARIANT VolumeAnswer(std::uint16_t volume) {
    platform::VARIANT out;
    out.vt = platform::VT_ARRAY | platform::VT_VARIANT;
    out.parray = platform::SafeArrayCreateVector(platform::VT_VARIANT, 0, 1);
    platform::SafeArrayPutElement(out.parray.get(), 0, platform::MakeUI2(volume));
    return out;
}

}  // namespace

class HungRendererDialog : public DialogOnFakeNetwork {
protected:
    HungRendererDialog() {
        for (const auto& service : {AVTransportOf(*hungDevice), RenderingControlOf(*hungDevice)}) {
            service->SetHook([this](const platform::WString&) {
                if (m_holding.load()) {
                    Hold();
                } else {
                    std::this_thread::sleep_for(std::chrono::milliseconds(kHangMs));
                }
            });
        }
        RenderingControlOf(*okDevice)->SetOutArgs(u"GetVolume", VolumeAnswer(35));
        EXPECT_TRUE(hung->Open());
        EXPECT_TRUE(healthy->Open());
        EXPECT_TRUE(extra->Open());
        CreateDialog();
    }

    // The hung renderer is found first, so the refresh makes it current and the supervisor starts
    // it; further refreshes come with list changes (a third renderer comes and goes) while the
    // supervisor keeps sending the hung renderer its start sequence. The longest stall meanwhile.
    qint64 RefreshWhileTheHungRendererIsCurrent() {
        watchdog.TakeLongest();  // not the window's creation
        cp.MergeRendererList({hung, healthy});
        dlg->OnTimer(1);
        EXPECT_EQ(dlg->m_pCurrentRenderer, hung);
        QElapsedTimer phase;
        phase.start();
        for (int i = 0; phase.elapsed() < kHangMs + 1500; ++i) {
            cp.MergeRendererList(i % 2 == 0 ? RendererList{hung, healthy, extra} : RendererList{hung, healthy});
            dlg->OnTimer(1);
            QTest::qWait(100);
        }
        EXPECT_EQ(dlg->m_pCurrentRenderer, hung);
        EXPECT_FALSE(CallsOf(*journal, "hung").empty()) << "the supervisor works on the hung renderer";
        return watchdog.TakeLongest();
    }

    // Once the healthy renderer is current: it is started (and its volume shown where the switch
    // reads it) without the UI thread stalling.
    void ExpectHealthyPlaying(bool volumeRead) {
        EXPECT_EQ(dlg->m_pCurrentRenderer, healthy);
        ASSERT_TRUE(QTest::qWaitFor([&] { return Has(CallsOf(*journal, "ok"), "Play"); }, 4 * kHangMs + 10000))
            << "the healthy renderer is started";
        if (volumeRead) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return dlg->m_sliderVolume.GetPos() == 35; }, 10000))
                << "the slider shows the healthy renderer's volume";
        }
        EXPECT_LT(watchdog.TakeLongest(), kRefreshStallLimitMs) << "the UI thread stalled after the switch";
    }

    // The hung renderer's transport actions, without the dialog's volume reads.
    Calls HungTransport() {
        Calls transport;
        for (const std::string& call : CallsOf(*journal, "hung")) {
            if (call != "GetVolume") {
                transport.push_back(call);
            }
        }
        return transport;
    }

    ~HungRendererDialog() override { LetHeldActionsGo(); }

    // From now on each action to the hung renderer waits until LetHeldActionsGo.
    void HoldHungActions() { m_holding.store(true); }
    void LetHeldActionsGo() {
        std::lock_guard lock(m_holdMutex);
        m_holding.store(false);
        m_released = true;
        m_holdCv.notify_all();
    }
    // Held actions under way, and those that ended.
    int HeldUnderWay() {
        std::lock_guard lock(m_holdMutex);
        return m_heldUnderWay;
    }
    int HeldEnded() {
        std::lock_guard lock(m_holdMutex);
        return m_heldEnded;
    }

    std::shared_ptr<FakeDevice> hungDevice = MakeRendererDevice("hung", u"Hung", u"http://10.0.0.1:1/", journal);
    std::shared_ptr<FakeDevice> okDevice = MakeRendererDevice("ok", u"Healthy", u"http://10.0.0.2:2/", journal);
    std::shared_ptr<FakeDevice> extraDevice = MakeRendererDevice("extra", u"Extra", u"http://10.0.0.3:3/", journal);
    RendererPtr hung = std::make_shared<CMediaRenderer>(hungDevice, u"http://10.0.0.1:1/");
    RendererPtr healthy = std::make_shared<CMediaRenderer>(okDevice, u"http://10.0.0.2:2/");
    RendererPtr extra = std::make_shared<CMediaRenderer>(extraDevice, u"http://10.0.0.3:3/");
    EventLoopWatchdog watchdog;

private:
    void Hold() {
        std::unique_lock lock(m_holdMutex);
        ++m_heldUnderWay;
        m_holdCv.wait_for(lock, kHoldLimit, [this] { return m_released; });
        --m_heldUnderWay;
        ++m_heldEnded;
    }

    std::atomic<bool> m_holding{false};
    std::mutex m_holdMutex;
    std::condition_variable m_holdCv;
    bool m_released = false;
    int m_heldUnderWay = 0;
    int m_heldEnded = 0;
};

// Picks in a row, healthy, hung, healthy again, while an action to the hung renderer is under way
// and held until the picks are over: each pick and the events it posts are done while the action
// is still held (one that waited for it would wait until the hold's limit), and the healthy
// renderer plays.
TEST_F(HungRendererDialog, UserPicksInARowNeverWait) {
    HoldHungActions();
    EXPECT_LT(RefreshWhileTheHungRendererIsCurrent(), kRefreshStallLimitMs)
        << "a refresh waited for the hung renderer";
    ASSERT_GT(HeldUnderWay(), 0) << "the supervisor's action to the hung renderer is under way";
    QTest::qWait(50);
    watchdog.TakeLongest();
    const std::size_t hungCalls = HungTransport().size();
    qint64 longest = 0;
    for (const int pick : {1, 0, 1}) {
        dlg->m_comboTarget.SetCurSel(pick);
        dlg->OnCbnSelchangeTarget();
        QTest::qWait(300);
        longest = std::max(longest, watchdog.TakeLongest());
        ASSERT_EQ(HeldEnded(), 0) << "pick " << pick << " waited for the hung renderer's action";
    }
    std::printf("longest event-loop stall over three picks: %lld ms\n", static_cast<long long>(longest));
    LetHeldActionsGo();
    ExpectHealthyPlaying(true);
    // The Stop the switch sends goes out after the action under way: the last thing it hears.
    EXPECT_TRUE(QTest::qWaitFor([&] { return HungTransport().size() > hungCalls; }, 4 * kHangMs))
        << "the switch sent the hung renderer Stop";
    const Calls transport = HungTransport();
    ASSERT_FALSE(transport.empty());
    EXPECT_EQ(transport.back(), "Stop") << "the hung renderer is left stopped";
}

// A renderer gone from the list is no longer selected, so it is sent nothing more: no Stop either.
// The slider stays enabled from the hung renderer's answer, so the volume is not read again.
TEST_F(HungRendererDialog, RefreshThatLosesTheHungRendererNeverWaits) {
    EXPECT_LT(RefreshWhileTheHungRendererIsCurrent(), kRefreshStallLimitMs)
        << "a refresh waited for the hung renderer";
    // The list loses the hung renderer just as an action to it begins.
    const std::size_t sent = HungTransport().size();
    ASSERT_TRUE(QTest::qWaitFor([&] { return HungTransport().size() > sent; }, 4 * kHangMs + 10000));
    watchdog.TakeLongest();
    cp.MergeRendererList({healthy});
    dlg->OnTimer(1);
    QTest::qWait(50);
    EXPECT_LT(watchdog.TakeLongest(), kRefreshStallLimitMs) << "the refresh waited for the hung renderer";
    ExpectHealthyPlaying(false);
    // The supervisor that started the healthy renderer is done with the hung one's action.
    const Calls hungAtStart = HungTransport();
    QTest::qWait(2000);
    EXPECT_EQ(HungTransport(), hungAtStart) << "the supervisor went on with the lost renderer";
}
