/*
 * Runs the control point's discovery thread against a fake network with one renderer and a clock
 * that moves only when a test advances it. Each test starts the thread, waits until it sleeps on
 * the clock or has ended, and then reads the finder's search records, the renderer list or the
 * thread's exit code. Together they pin the search rhythm, a prompt end on destruction, and the
 * COM apartment the thread needs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "fake_upnp.h"
#include "platform/com.h"
#include "platform/fake_clock.h"
#include "platform/fault_injection.h"
#include "upnp/control_point.h"

using namespace fakeupnp;
using namespace std::chrono_literals;
using platform::FakeClock;

namespace {

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_cp = std::make_unique<CUpnpControlPoint>();
        ASSERT_TRUE(m_cp->Init());
        m_upnp.m_pFinder->SetNetwork(
            {MakeRendererDevice("a", u"Living Room", u"http://192.168.1.20:49152/desc", m_journal)});
    }
    // Under the manual clock nobody would advance time for a thread still pausing, so the clock is
    // set to run by itself before the control point is destroyed.
    void TearDown() override {
        m_clock.SetMode(FakeClock::Mode::AutoAdvance);
        m_cp.reset();
    }

    // The thread gets a raw pointer to the control point, which keeps the handle. A failed
    // assertion here returns from this helper only, not from the calling test.
    void StartDiscovery() {
        m_cp->m_hDiscoveryThread =
            platform::CreateThread(&CUpnpControlPoint::DiscoveryThreadEntry, m_cp.get());
        ASSERT_NE(m_cp->m_hDiscoveryThread, nullptr);
    }

    FakeClock m_clock{FakeClock::Mode::Manual, 50000};
    platform::ScopedClock m_scopedClock{m_clock};
    FakeUpnpSystem m_upnp;
    ScopedUpnpSystem m_scopedUpnp{m_upnp};
    std::shared_ptr<ActionJournal> m_journal = std::make_shared<ActionJournal>();
    std::unique_ptr<CUpnpControlPoint> m_cp;
};

}  // namespace

TEST_F(DiscoveryTest, SearchesAtOnceThenEveryFiveSeconds) {
    StartDiscovery();
    // Once the thread sleeps on the clock its first search is over, so the list can be read
    // without a race.
    ASSERT_TRUE(m_clock.WaitForSleepers(1));
    bool changed = false;
    EXPECT_EQ(m_cp->GetRendererList(changed).size(), 1u)
        << "the first search runs as soon as the thread does";
    EXPECT_TRUE(changed);
    // In round 0 the clock goes from 50000 to 54999 with still one search, then to 55000, where
    // the second runs. Three rounds give searches at 50000, 55000, 60000 and 65000.
    for (int i = 0; i < 3; ++i) {
        m_clock.Advance(4999);
        ASSERT_TRUE(m_clock.WaitForSleepers(1));
        EXPECT_EQ(m_upnp.m_pFinder->SearchCount(), static_cast<std::size_t>(i + 1));
        m_clock.Advance(1);
        ASSERT_TRUE(m_clock.WaitForSleepers(1));
    }
    const auto searches = m_upnp.m_pFinder->Searches();
    ASSERT_EQ(searches.size(), 4u);
    for (std::size_t i = 0; i < searches.size(); ++i) {
        EXPECT_EQ(searches[i].tick, 50000u + 5000u * i);
    }
    EXPECT_EQ(m_cp->GetRendererList(changed).size(), 1u);
    EXPECT_FALSE(changed) << "the same renderer found again is no change";
}

// Destruction ends the thread at once, whether it pauses or searches: the program's end waits
// neither for the rest of the pause nor for a search window (nor for a last pass that only sleeps).
TEST_F(DiscoveryTest, DestructionEndsThePauseOrTheSearchUnderWayAtOnce) {
    for (const bool inSearch : {false, true}) {
        SCOPED_TRACE(inSearch ? "during a search" : "during the pause");
        std::atomic<bool> searching{false};
        if (inSearch) {
            // The second search lasts until it is cancelled (10 s of real time at most).
            m_upnp.m_pFinder->SetHook([&] {
                // The finder calls the hook before it records the search, so the count is 0 during
                // the first search, which passes straight through, and 1 during the second.
                if (m_upnp.m_pFinder->SearchCount() == 0) {
                    return;
                }
                searching = true;
                for (int i = 0; i < 10000 && !m_upnp.m_pFinder->Cancelled(); ++i) {
                    std::this_thread::sleep_for(1ms);
                }
            });
        }
        StartDiscovery();
        ASSERT_TRUE(m_clock.WaitForSleepers(1));
        // 5000 ms ends the pause and starts the second search; 2000 ms leaves the thread inside
        // the pause.
        m_clock.Advance(inSearch ? 5000 : 2000);
        if (inSearch) {
            // A thread held in the hook sleeps in real time, which the fake clock cannot see, so
            // the flag is polled instead.
            while (!searching.load()) {
                std::this_thread::sleep_for(1ms);
            }
        } else {
            ASSERT_TRUE(m_clock.WaitForSleepers(1));
        }
        const std::uint64_t before = m_clock.NowMs();
        std::promise<void> destroyed;
        // Destruction runs on its own thread so that this one can time it and still release it if
        // it hangs.
        std::thread destroyer([&] {
            m_cp.reset();
            destroyed.set_value();
        });
        // No time is advanced: it must not need any.
        const bool atOnce = destroyed.get_future().wait_for(5s) == std::future_status::ready;
        EXPECT_TRUE(atOnce) << "destruction waits for virtual time to pass";
        m_clock.SetMode(FakeClock::Mode::AutoAdvance);  // lets a waiting destruction end
        destroyer.join();
        m_clock.SetMode(FakeClock::Mode::Manual);
        // If destruction was late, the switch to AutoAdvance may have moved the clock, so the time
        // is compared only when it was prompt.
        EXPECT_TRUE(!atOnce || m_clock.NowMs() == before);
        EXPECT_TRUE(m_upnp.m_pFinder->Cancelled()) << "searches are called off";
        // The cancelled second search is counted too, because the finder records a search before
        // it returns E_ABORT.
        EXPECT_EQ(m_upnp.m_pFinder->SearchCount(), inSearch ? 2u : 1u) << "no search after the stop";
        EXPECT_EQ(m_journal->Size(), 0u);
        // The old finder stays cancelled and keeps its count and a hook that refers to this
        // round's `searching`. It is replaced before SetUp, which fills the network of the current
        // finder.
        m_upnp.m_pFinder = std::make_shared<FakeDeviceFinder>();
        SetUp();  // a new control point for the next case
    }
}

TEST_F(DiscoveryTest, WithoutAnApartmentTheThreadEndsAtOnceWithoutSearching) {
    {
        // The fault has to last until the thread has ended, hence the wait inside this scope.
        platform::ScopedFault fault(platform::Fault::CoInitialize);
        StartDiscovery();
        ASSERT_EQ(platform::WaitForSingleObject(m_cp->m_hDiscoveryThread, platform::INFINITE),
                  platform::WAIT_OBJECT_0);
    }
    std::uint32_t code = 0;
    ASSERT_TRUE(platform::GetExitCodeThread(m_cp->m_hDiscoveryThread, &code));
    EXPECT_EQ(static_cast<platform::HRESULT>(code), platform::E_UNEXPECTED);
    EXPECT_EQ(m_upnp.m_pFinder->SearchCount(), 0u);
    m_cp.reset();  // the ended thread is waited for and closed at once
}

TEST_F(DiscoveryTest, SearchesInsideItsApartmentAndEndsWithZero) {
    // -1 means the hook never ran, which a depth of 0 could not show.
    std::atomic<int> depthInSearch{-1};
    m_upnp.m_pFinder->SetHook([&] { depthInSearch = platform::CoInitializeDepth(); });
    StartDiscovery();
    ASSERT_TRUE(m_clock.WaitForSleepers(1));
    EXPECT_EQ(depthInSearch.load(), 1);
    // Stopping by the event instead of by destruction keeps the thread handle open, so the exit
    // code can still be read.
    platform::SetEvent(m_cp->m_hDiscoveryStop);
    m_clock.SetMode(FakeClock::Mode::AutoAdvance);
    ASSERT_EQ(platform::WaitForSingleObject(m_cp->m_hDiscoveryThread, platform::INFINITE),
              platform::WAIT_OBJECT_0);
    // Starts at a value other than the expected one, so that the 0 must come from the thread.
    std::uint32_t code = 99;
    ASSERT_TRUE(platform::GetExitCodeThread(m_cp->m_hDiscoveryThread, &code));
    EXPECT_EQ(code, 0u);
}
