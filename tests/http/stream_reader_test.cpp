#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include <arpa/inet.h>
#include <microhttpd.h>

#include "http/allowed_client.h"
#include "http/stream_reader.h"
#include "platform/clock.h"

namespace {

// A clock that moves only through sleeps and lets a test act at a given sleep (for example write
// audio into the ring while the reader waits for it).
class ScriptedClock final : public platform::IClock {
public:
    std::uint64_t NowMs() override { return m_now; }
    void SleepMs(std::uint32_t ms) override {
        m_now += ms;
        ++m_sleeps;
        m_sleptWithSlack.insert(m_slackMs);
        if (m_onSleep) {
            m_onSleep(m_sleeps);
        }
    }
    void SetSleepSlack(std::uint32_t ms) override { m_slackMs = ms; }
    std::uint64_t m_now = 100000;
    int m_sleeps = 0;
    std::uint32_t m_slackMs = 0;
    std::set<std::uint32_t> m_sleptWithSlack;  // the slack in force at each sleep
    std::function<void(int)> m_onSleep;
};

class StreamReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetClock(&m_clock);
        g_bStreaming = true;
        g_lastReadTick = 0;
        m_session = StreamSession{&m_ring, true, 0};
        m_buffer.assign(65536, 0xCC);
    }
    void TearDown() override { platform::SetClock(nullptr); }

    ssize_t Call(std::size_t max = 65536) { return ReadStream(&m_session, 0, reinterpret_cast<char*>(m_buffer.data()), max); }

    void WriteBytes(std::int32_t len, unsigned char first) {
        std::vector<unsigned char> data(static_cast<std::size_t>(len));
        for (std::int32_t i = 0; i < len; ++i) {
            data[static_cast<std::size_t>(i)] = static_cast<unsigned char>(first + i);
        }
        m_ring.Write(data.data(), len);
    }

    ScriptedClock m_clock;
    CPcmRingBuffer m_ring{100000};
    StreamSession m_session{};
    std::vector<unsigned char> m_buffer;
};

}  // namespace

TEST(WavHeader, DescribesEndlessStereo16Bit32kPcm) {
    const unsigned char expected[58] = {
        'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 18, 0, 0, 0, 1, 0, 2, 0,
        0x00, 0x7D, 0x00, 0x00, 0x00, 0xF4, 0x01, 0x00, 4, 0, 16, 0, 0, 0,
        'f', 'a', 'c', 't', 4, 0, 0, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(kWavHeader, expected, 58), 0);
}

TEST_F(StreamReaderTest, FirstDeliveryIsHeaderThenAudioFromTheLiveEdge) {
    WriteBytes(5000, 0x10);  // already in the ring before the call: never sent
    m_clock.m_onSleep = [&](int sleep) {
        if (sleep == 3) {
            WriteBytes(6400, 0x40);
        }
    };
    ASSERT_EQ(Call(), 6458);
    EXPECT_EQ(std::memcmp(m_buffer.data(), kWavHeader, 58), 0);
    EXPECT_EQ(m_buffer[58], 0x40);
    EXPECT_EQ(m_buffer[58 + 6399], static_cast<unsigned char>(0x40 + 6399));
    EXPECT_FALSE(m_session.bHeaderPending);
    EXPECT_TRUE(g_bStreaming.load());
    EXPECT_EQ(g_lastReadTick.load(), 100000u);

    WriteBytes(7, 0x90);  // not a whole number of frames: handed on unchanged
    ASSERT_EQ(Call(), 7);
    EXPECT_EQ(m_buffer[0], 0x90);
    EXPECT_EQ(m_buffer[6], 0x96);
}

TEST_F(StreamReaderTest, HeaderLeavesRoomInTheBuffer) {
    WriteBytes(1, 0);
    m_session.readPos = 0;
    m_clock.m_onSleep = [&](int) { WriteBytes(40000, 1); };
    ASSERT_EQ(Call(32646), 32646);  // the library's chunked-mode room
    EXPECT_EQ(std::memcmp(m_buffer.data(), kWavHeader, 58), 0);
}

// A pause in the sound (the ring not idle yet) and an idle or missing ring: the call gives nothing,
// but the client asked for data, so it counts as a read and the stream stays up. The next call with
// audio goes on at once from where the session was.
TEST_F(StreamReaderTest, NothingToGiveStillCountsAsAReadAndKeepsTheStreamUp) {
    EXPECT_EQ(Call(), 0);
    EXPECT_TRUE(g_bStreaming.load());
    EXPECT_TRUE(m_session.bHeaderPending);
    EXPECT_EQ(g_lastReadTick.load(), 100000u);
    EXPECT_GE(m_clock.m_sleeps, 1000);
    EXPECT_GE(m_clock.m_now - 100000, 1000u);

    m_clock.m_onSleep = [&](int) { WriteBytes(10, 0x10); };
    ASSERT_EQ(Call(), 68);
    m_clock.m_onSleep = nullptr;
    EXPECT_EQ(Call(), 0) << "a pause in the sound after the stream began";
    WriteBytes(100, 0x20);
    g_bStreaming = false;  // as StopStreaming leaves it while this connection stays open
    const auto now = m_clock.m_now;
    ASSERT_EQ(Call(), 100);
    EXPECT_EQ(m_buffer[0], 0x20) << "audio written during the pause is not skipped";
    EXPECT_TRUE(g_bStreaming.load()) << "an open connection that reads raises the flag again";
    EXPECT_EQ(g_lastReadTick.load(), now);

    struct Case {
        const char* name;
        bool ringMissing;
    };
    for (const Case c : {Case{"idle ring", false}, Case{"no ring yet", true}}) {
        SCOPED_TRACE(c.name);
        m_ring.SetIdle(c.ringMissing ? 0 : 1);
        m_session.pRing = c.ringMissing ? nullptr : &m_ring;
        WriteBytes(100, 0);
        const auto at = m_clock.m_now;
        EXPECT_EQ(Call(), 0);
        EXPECT_TRUE(g_bStreaming.load());
        EXPECT_EQ(g_lastReadTick.load(), at);
        EXPECT_LE(m_clock.m_now - at, kIdleWaitMs) << "only the rest, no wait for audio";
    }
}

// The rest on an idle ring may end late; a pause in the sound waits and rests exactly. Either way
// the pool thread leaves with its default slack.
TEST_F(StreamReaderTest, ZeroPathsRestThePoolThreadButNotWhileTheDaemonStops) {
    EXPECT_EQ(Call(), 0);
    EXPECT_EQ(m_clock.m_sleptWithSlack, std::set<std::uint32_t>{0}) << "a pause in the sound";

    m_ring.SetIdle(1);
    m_clock.m_sleptWithSlack.clear();
    const auto start = m_clock.m_now;
    EXPECT_EQ(Call(), 0);
    EXPECT_EQ(m_clock.m_now - start, kIdleWaitMs) << "a full rest when nothing changes";
    EXPECT_EQ(m_clock.m_sleptWithSlack, std::set<std::uint32_t>{kIdleRingRestSlackMs});
    EXPECT_EQ(m_clock.m_slackMs, 0u);

    g_bDaemonStopping = true;
    const auto stopping = m_clock.m_now;
    EXPECT_EQ(Call(), 0);
    EXPECT_EQ(m_clock.m_now, stopping) << "no rest while the daemon stops";
    g_bDaemonStopping = false;
}

TEST_F(StreamReaderTest, BufferSmallerThanTheHeaderNeverOverflows) {
    WriteBytes(10, 0);
    m_clock.m_onSleep = [&](int) { WriteBytes(10, 0); };
    EXPECT_EQ(Call(40), 0);
    EXPECT_EQ(m_buffer[40], 0xCC);
    EXPECT_TRUE(m_session.bHeaderPending);
}

// The flag follows the open sessions: closing one of several leaves it up, closing the last one
// lowers it, whatever order the closes and opens come in.
TEST(FreeStreamSession, FlagGoesDownOnlyWithTheLastOpenSession) {
    ASSERT_EQ(OpenStreamSessions(), 0);
    g_bStreaming = false;
    auto open = [] {
        auto* session = static_cast<StreamSession*>(std::calloc(1, sizeof(StreamSession)));
        OpenStreamSession(session, 0);
        return session;
    };
    StreamSession* a = open();
    StreamSession* b = open();
    EXPECT_TRUE(g_bStreaming.load());
    FreeStreamSession(a);
    EXPECT_TRUE(g_bStreaming.load()) << "one connection's end stopped another";
    StreamSession* c = open();
    FreeStreamSession(b);
    EXPECT_TRUE(g_bStreaming.load());
    FreeStreamSession(c);
    EXPECT_FALSE(g_bStreaming.load());
    EXPECT_EQ(OpenStreamSessions(), 0);
}

// Only the admitted client's connections count: another client's open session neither raises the
// flag nor stamps the read tick, and its next read ends the stream cleanly; EndStreamSessions ends
// the sessions open at that moment and no later one.
TEST_F(StreamReaderTest, OnlyTheAdmittedClientCountsAndEndedSessionsEndCleanly) {
    const std::uint32_t current = htonl(0x0A000002);  // 10.0.0.2
    const std::uint32_t other = htonl(0x0A000003);    // 10.0.0.3
    g_strAllowedClient.Set(u"10.0.0.2");
    g_bStreaming = false;
    auto open = [](std::uint32_t client, CPcmRingBuffer* ring) {
        auto* session = static_cast<StreamSession*>(std::calloc(1, sizeof(StreamSession)));
        session->pRing = ring;
        session->bHeaderPending = true;
        OpenStreamSession(session, client);
        return session;
    };
    StreamSession* old = open(other, &m_ring);
    EXPECT_FALSE(g_bStreaming.load()) << "a client that is not admitted raised the flag";
    EXPECT_EQ(g_lastReadTick.load(), 0u);
    StreamSession* kept = open(current, &m_ring);
    EXPECT_TRUE(g_bStreaming.load());
    // Each read that waits for audio gets 100 bytes written during its wait.
    bool written = false;
    m_clock.m_onSleep = [&](int) {
        if (!written) {
            written = true;
            WriteBytes(100, 0);
        }
    };
    auto read = [&](StreamSession* session) {
        written = false;
        return ReadStream(session, 0, reinterpret_cast<char*>(m_buffer.data()), m_buffer.size());
    };
    EXPECT_EQ(read(old), MHD_CONTENT_READER_END_OF_STREAM);
    FreeStreamSession(old);
    EXPECT_TRUE(g_bStreaming.load()) << "the other client's end lowered the current one's flag";
    EXPECT_EQ(read(kept), 158);

    // Admission moves away: the formerly admitted session ends at its next read.
    g_strAllowedClient.Set(u"10.0.0.3");
    EXPECT_EQ(read(kept), MHD_CONTENT_READER_END_OF_STREAM);
    g_strAllowedClient.Set(u"10.0.0.2");

    EndStreamSessions();
    StreamSession* later = open(current, &m_ring);
    EXPECT_EQ(read(kept), MHD_CONTENT_READER_END_OF_STREAM) << "a session open at the end went on";
    EXPECT_EQ(read(later), 158) << "a session opened after the end was ended too";
    FreeStreamSession(kept);
    EXPECT_TRUE(g_bStreaming.load());
    FreeStreamSession(later);
    EXPECT_FALSE(g_bStreaming.load());
    g_strAllowedClient.Set(u"");
}
