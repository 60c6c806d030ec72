// The discovery thread, the supervisor, the stream side and a dialog all at work on one control
// point at once. Run under TSan this shows lock-order and data-race freedom; everywhere it shows
// that a renderer dropped by a list replacement stays usable while the dialog still holds it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/com.h"
#include "supervisor_rig.h"

using namespace fakeupnp;

TEST(ControlPointThreads, DiscoverySupervisorStreamAndDialogTogether) {
    platform::FakeClock clock(platform::FakeClock::Mode::AutoAdvance, 1000);
    platform::ScopedClock scopedClock(clock);
    FakeUpnpSystem upnp;
    ScopedUpnpSystem scopedUpnp(upnp);
    auto journal = std::make_shared<ActionJournal>();
    RecordingApp app(journal);
    CPcmRingBuffer ring(4096);
    g_pRingBuffer = nullptr;
    g_bStreaming = false;
    g_lastReadTick = 0;

    // Two networks that alternate from search to search: every search replaces the list.
    std::vector<std::shared_ptr<FakeDevice>> devices;
    const char16_t* urls[] = {u"http://10.0.0.1:1/", u"http://10.0.0.2:2/", u"http://10.0.0.3:3/"};
    for (int i = 0; i < 3; ++i) {
        devices.push_back(MakeRendererDevice("d" + std::to_string(i), u"Renderer", urls[i], journal));
    }
    std::atomic<int> searches{0};
    upnp.m_pFinder->SetHook([&] {
        const int n = ++searches;
        if (n % 2 == 0) {
            upnp.m_pFinder->SetNetwork({devices[0], devices[1]});
        } else {
            upnp.m_pFinder->SetNetwork({devices[2], devices[1]});
        }
        std::this_thread::yield();
    });

    auto cp = std::make_unique<CUpnpControlPoint>();
    ASSERT_TRUE(cp->Init());
    cp->m_pApp = &app;
    cp->m_hDiscoveryThread = platform::CreateThread(&CUpnpControlPoint::DiscoveryThreadEntry, cp.get());
    ASSERT_NE(cp->m_hDiscoveryThread, nullptr);
    cp->StartSupervisor();
    cp->SetLocalAddress(u"10.0.0.9");

    // Capture and stream side: audio comes and goes, a client reads or stalls.
    std::atomic<bool> streamSideStop{false};
    std::thread streamSide([&] {
        unsigned n = 0;
        while (!streamSideStop.load()) {
            ++n;
            ring.m_bIdle = (n / 64) % 3 == 2 ? 1 : 0;
            if (n == 3) {
                g_pRingBuffer = &ring;
            }
            g_bStreaming = (n / 16) % 2 == 0;
            g_lastReadTick = platform::GetTickCount64();
            std::this_thread::yield();
        }
    });

    // The dialog: polls the list, changes the target like the Target list does, sets the volume.
    int selections = 0;
    RendererList held;
    // Until the threads have met often enough: many searches and target changes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; (selections < 200 || searches.load() < 50) && std::chrono::steady_clock::now() < deadline;
         ++i) {
        bool changed = false;
        RendererList list = cp->GetRendererList(changed);
        if (!list.empty()) {
            const RendererPtr target = list[static_cast<std::size_t>(i) % list.size()];
            cp->StopStreaming();
            if (cp->SelectRenderer(target)) {
                ++selections;
            }
            cp->StartSupervisor();
            std::uint32_t volume = 0;
            target->GetVolume(volume);
            target->SetVolume(i % 101);
            EXPECT_FALSE(target->GetHostAddress().empty());
            if (i % 50 == 0) {
                held = list;  // kept across later replacements
            }
        }
        if (i % 7 == 0 && !list.empty()) {
            // A room taken away and one added beside it, as check boxes in a list would.
            cp->m_selection.SetChosen(CUpnpControlPoint::FactsOf(*list.front()), i % 14 == 0);
            cp->m_selection.SetChosen(CUpnpControlPoint::FactsOf(*list.back()), true);
        }
        if (i % 11 == 0) {
            cp->SetLocalAddress(i % 2 ? u"10.0.0.9" : u"192.168.0.9");
        }
        std::this_thread::yield();
    }
    cp.reset();
    for (const RendererPtr& r : held) {
        EXPECT_TRUE(r->Stop()) << "a renderer the merges dropped still reaches its device";
    }
    streamSideStop = true;
    streamSide.join();
    g_pRingBuffer = nullptr;
    g_bStreaming = false;
    g_lastReadTick = 0;

    EXPECT_GE(searches.load(), 50);
    EXPECT_GE(selections, 200);
    std::size_t plays = 0;
    for (const std::string& call : journal->Calls()) {
        plays += call.find(":Play") != std::string::npos ? 1 : 0;
    }
    EXPECT_GT(plays, 0u) << "the supervisor started renderers";
    for (const auto& device : devices) {
        EXPECT_LE(AVTransportOf(*device)->MaxConcurrentCalls(), 1) << device->m_label;
    }
}
