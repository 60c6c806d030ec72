// A control point with one opened, current fake renderer, a ring buffer, a recording application
// and a manual clock, for driving the renderer's streaming supervisor pass by pass.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "fake_upnp.h"
#include "http/stream_reader.h"
#include "platform/fake_clock.h"
#include "upnp/control_point.h"

namespace fakeupnp {

// Passes time to a FakeClock and remembers every pause asked for.
class SleepRecorder final : public platform::IClock {
public:
    explicit SleepRecorder(platform::FakeClock& inner) : m_inner(inner) {}
    std::uint64_t NowMs() override { return m_inner.NowMs(); }
    void SleepMs(std::uint32_t ms) override {
        {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(ms);
        }
        m_inner.SleepMs(ms);
    }
    // A pause that a wake-up cut short before it began takes no time; one under way runs out (the
    // fake clock cannot be interrupted).
    bool SleepUntilWoken(platform::Wakeup& wakeup, std::uint64_t generation, std::uint32_t ms) override {
        if (wakeup.Generation() != generation) {
            std::lock_guard lock(m_mutex);
            m_sleeps.push_back(0);
            return true;
        }
        SleepMs(ms);
        return false;
    }
    std::vector<std::uint32_t> Sleeps() {
        std::lock_guard lock(m_mutex);
        return m_sleeps;
    }

private:
    platform::FakeClock& m_inner;
    std::mutex m_mutex;
    std::vector<std::uint32_t> m_sleeps;
};

// Records each server restart in the journal (device "app") and takes the restart's 1000 ms pause.
class RecordingApp final : public CSonvellerApp {
public:
    explicit RecordingApp(std::shared_ptr<ActionJournal> journal) : m_journal(std::move(journal)) {}
    bool RestartHttpServer() override {
        ActionRecord record;
        record.device = "app";
        record.action = u"RestartHttpServer";
        record.tick = platform::GetTickCount64();
        m_journal->Add(std::move(record));
        if (m_hook) {
            m_hook();
        }
        platform::Sleep(1000);
        return true;
    }
    std::function<void()> m_hook;

private:
    std::shared_ptr<ActionJournal> m_journal;
};

template <typename Pred>
bool Eventually(Pred predicate, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class SupervisorRig {
public:
    static constexpr std::uint64_t kStart = 100000;

    SupervisorRig() {
        g_pRingBuffer = nullptr;
        g_bStreaming = false;
        g_lastReadTick = 0;
        m_cp = std::make_unique<CUpnpControlPoint>();
        EXPECT_TRUE(m_cp->Init());
        m_cp->m_pApp = &m_app;
        m_device = MakeRendererDevice("r", u"Living Room", u"http://192.168.1.20:49152/desc", m_journal);
        m_renderer = std::make_shared<CMediaRenderer>(m_device, u"http://192.168.1.20:49152/desc");
        EXPECT_TRUE(m_renderer->Open());
        m_cp->MergeRendererList({m_renderer});
        EXPECT_TRUE(m_cp->SelectRenderer(m_renderer));
        m_cp->SetLocalAddress(u"192.168.1.10");
    }
    ~SupervisorRig() {
        // Ends the running supervisors in virtual time: each sees the stop at its next pass and acts
        // no more.
        if (m_cp != nullptr) {
            platform::SetEvent(m_cp->m_hSupervisorStop);
            std::vector<std::shared_ptr<CRendererSupervisor>> all = m_cp->Supervisors();
            {
                platform::CriticalSectionLock lock(m_cp->m_lock);
                all.insert(all.end(), m_cp->m_retired.begin(), m_cp->m_retired.end());
            }
            for (const auto& supervisor : all) {
                supervisor->Wake();
            }
            Eventually([&] {
                bool ended = true;
                for (const auto& supervisor : all) {
                    ended = ended && supervisor->ThreadEnded();
                }
                if (!ended && m_fake.Sleepers() > 0) {
                    m_fake.Advance(500);
                }
                return ended;
            });
        }
        m_fake.SetMode(platform::FakeClock::Mode::AutoAdvance);
        m_cp.reset();
        g_pRingBuffer = nullptr;
        g_bStreaming = false;
        g_lastReadTick = 0;
    }
    SupervisorRig(const SupervisorRig&) = delete;
    SupervisorRig& operator=(const SupervisorRig&) = delete;

    // The supervisor of the rig's renderer (it is current from the start).
    CRendererSupervisor& Sup() {
        const auto supervisor = m_cp->SupervisorOf(m_renderer->GetIdentity());
        EXPECT_NE(supervisor, nullptr);
        return *supervisor;
    }

    void NoAudioYet() { g_pRingBuffer = nullptr; }
    void AudioActive() {
        m_ring.m_bIdle = 0;
        g_pRingBuffer = &m_ring;
    }
    void AudioSilent() {
        m_ring.m_bIdle = 1;
        g_pRingBuffer = &m_ring;
    }
    // The renderer's stream side: no client, or a client that last read `ageMs` ago (negative: a
    // read stamped after the supervisor's look).
    void NoClient() { Sup().Stream()->LowerStreaming(); }
    void ClientReadAgo(std::int64_t ageMs) {
        Sup().Stream()->OnRead(static_cast<std::uint64_t>(static_cast<std::int64_t>(m_fake.NowMs()) - ageMs));
    }

    void Start() {
        m_cp->StartSupervisor();
        ASSERT_NE(Sup().m_hThread, nullptr);
    }

    // Lets the pass under way run to its final 500-ms pause; the pauses it took.
    std::vector<std::uint32_t> FinishPass() {
        for (int guard = 0; guard < 20; ++guard) {
            if (!m_fake.WaitForSleepers(1)) {
                ADD_FAILURE() << "the supervisor does not sleep";
                return {};
            }
            const std::vector<std::uint32_t> sleeps = m_recorder.Sleeps();
            if (sleeps.size() > m_consumed && sleeps.back() == 500) {
                std::vector<std::uint32_t> pass(sleeps.begin() + static_cast<std::ptrdiff_t>(m_consumed),
                                                sleeps.end());
                m_consumed = sleeps.size();
                return pass;
            }
            m_fake.Advance(sleeps.back());
        }
        ADD_FAILURE() << "the pass does not end";
        return {};
    }
    // Ends the previous pass's final pause and runs the next pass.
    std::vector<std::uint32_t> NextPass() {
        m_fake.Advance(500);
        return FinishPass();
    }

    platform::FakeClock m_fake{platform::FakeClock::Mode::Manual, kStart};
    SleepRecorder m_recorder{m_fake};
    platform::ScopedClock m_scopedClock{m_recorder};
    FakeUpnpSystem m_upnp;
    ScopedUpnpSystem m_scopedUpnp{m_upnp};
    std::shared_ptr<ActionJournal> m_journal = std::make_shared<ActionJournal>();
    RecordingApp m_app{m_journal};
    CPcmRingBuffer m_ring{4096};
    std::shared_ptr<FakeDevice> m_device;
    RendererPtr m_renderer;
    std::unique_ptr<CUpnpControlPoint> m_cp;
    std::size_t m_consumed = 0;
};

}  // namespace fakeupnp
