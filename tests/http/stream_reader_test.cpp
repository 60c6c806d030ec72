#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include <arpa/inet.h>
#include <microhttpd.h>

#include <sys/socket.h>
#include <unistd.h>

#include "http/allowed_client.h"
#include "http/pcm_ring_source.h"
#include "http/renderer_stream.h"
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
        m_session.source = &m_source;
        m_buffer.assign(65536, 0xCC);
    }
    void TearDown() override { platform::SetClock(nullptr); }

    ssize_t Call(std::size_t max = 65536) { return Call(&m_session, max); }
    ssize_t Call(StreamSession* session, std::size_t max = 65536) {
        return ReadStream(session, 0, reinterpret_cast<char*>(m_buffer.data()), max);
    }
    // A session of `client` as the request handler opens it (released with FreeStreamSession).
    StreamSession* Open(std::uint32_t client, int fd = -1) {
        auto* session = new StreamSession;
        session->source = &m_source;
        OpenStreamSession(session, client, fd);
        return session;
    }

    void WriteBytes(std::int32_t len, unsigned char first) {
        std::vector<unsigned char> data(static_cast<std::size_t>(len));
        for (std::int32_t i = 0; i < len; ++i) {
            data[static_cast<std::size_t>(i)] = static_cast<unsigned char>(first + i);
        }
        m_ring.Write(data.data(), len);
    }

    ScriptedClock m_clock;
    CPcmRingBuffer m_ring{100000};
    std::atomic<CPcmRingBuffer*> m_published{&m_ring};
    CPcmRingSource m_source{m_published};
    std::atomic<CPcmRingBuffer*> m_nothing{nullptr};
    CPcmRingSource m_noRing{m_nothing};  // before the first captured packet
    StreamSession m_session;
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
    EXPECT_EQ(m_clock.m_now - 100000, kIdleWaitMs) << "it waits for audio, no longer";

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
        m_session.source = c.ringMissing ? &m_noRing : &m_source;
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
        auto* session = new StreamSession;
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
    auto open = [this](std::uint32_t client) { return Open(client); };
    StreamSession* old = open(other);
    EXPECT_FALSE(g_bStreaming.load()) << "a client that is not admitted raised the flag";
    EXPECT_EQ(g_lastReadTick.load(), 0u);
    StreamSession* kept = open(current);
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
    StreamSession* later = open(current);
    EXPECT_EQ(read(kept), MHD_CONTENT_READER_END_OF_STREAM) << "a session open at the end went on";
    EXPECT_EQ(read(later), 158) << "a session opened after the end was ended too";
    FreeStreamSession(kept);
    EXPECT_TRUE(g_bStreaming.load());
    FreeStreamSession(later);
    EXPECT_FALSE(g_bStreaming.load());
    g_strAllowedClient.Set(u"");
}

namespace {

// Two current renderers and their stream sides, admitted as the control point admits them.
class RendererSessionsTest : public StreamReaderTest {
protected:
    void SetUp() override {
        StreamReaderTest::SetUp();
        g_bStreaming = false;
        g_strAllowedClient.Set(u"");
        kitchen->SetClient(kHostA);
        living->SetClient(kHostB);
        AdmitRenderer(kitchen);
        AdmitRenderer(living);
    }
    void TearDown() override {
        for (const auto& renderer : AdmittedRenderers()) {
            RevokeRenderer(renderer);
        }
        StreamReaderTest::TearDown();
    }
    // Reads with 100 bytes written during the wait (the read after the first gets only those).
    ssize_t ReadWithAudio(StreamSession* session) {
        bool written = false;
        m_clock.m_onSleep = [&](int) {
            if (!written) {
                written = true;
                WriteBytes(100, 0);
            }
        };
        const ssize_t n = Call(session);
        m_clock.m_onSleep = nullptr;
        return n;
    }

    static constexpr std::uint32_t kHostA = 0x0200000A;  // 10.0.0.2, network order
    static constexpr std::uint32_t kHostB = 0x0300000A;  // 10.0.0.3
    std::shared_ptr<CRendererStream> kitchen = std::make_shared<CRendererStream>(u"uuid:kitchen", u"Kitchen");
    std::shared_ptr<CRendererStream> living = std::make_shared<CRendererStream>(u"uuid:living", u"Living");
};

}  // namespace

// A session is its renderer's from the moment it opens: it raises that renderer's flag only, its
// end lowers only that one's, ending one renderer's sessions leaves the other's streaming, and a
// renderer that is no longer current has its sessions end at their next read.
TEST_F(RendererSessionsTest, SessionsCountForTheirOwnRendererOnly) {
    EXPECT_TRUE(StreamClientAdmitted(kHostA));
    EXPECT_FALSE(StreamClientAdmitted(0x0400000A)) << "10.0.0.4 is nobody's";
    StreamSession* a = Open(kHostA);
    StreamSession* b = Open(kHostB);
    EXPECT_EQ(a->renderer, kitchen);
    EXPECT_EQ(b->renderer, living);
    EXPECT_TRUE(kitchen->Streaming());
    EXPECT_TRUE(living->Streaming());
    EXPECT_EQ(ReadWithAudio(a), 158);
    EXPECT_EQ(ReadWithAudio(b), 158);
    EXPECT_EQ(kitchen->GetCounts().audioBytes, 100u);

    EndRendererSessions(kitchen);
    EXPECT_EQ(Call(a), MHD_CONTENT_READER_END_OF_STREAM);
    EXPECT_EQ(ReadWithAudio(b), 100) << "the other renderer's stream was ended too";
    FreeStreamSession(a);
    EXPECT_FALSE(kitchen->Streaming());
    EXPECT_TRUE(living->Streaming());
    EXPECT_TRUE(g_bStreaming.load());
    EXPECT_EQ(kitchen->GetCounts().closedWithoutAudio, 1u) << "a few hundred bytes are not a stream taken";

    RevokeRenderer(living);
    EXPECT_EQ(Call(b), MHD_CONTENT_READER_END_OF_STREAM) << "no longer current, still fed";
    EXPECT_FALSE(StreamClientAdmitted(kHostB));
    FreeStreamSession(b);
    EXPECT_FALSE(g_bStreaming.load());
    EXPECT_EQ(OpenStreamSessions(), 0);
}

// Two renderers on one host: a new request is the one started last; a switch between them ends the
// old one's sessions though the address stays admitted.
TEST_F(RendererSessionsTest, OnOneHostARequestIsTheRendererStartedLastAndASwitchEndsTheOld) {
    living->SetClient(kHostA);
    kitchen->NoteStarted(100000);
    living->NoteStarted(100001);
    StreamSession* first = Open(kHostA);
    EXPECT_EQ(first->renderer, living);
    kitchen->NoteStarted(100002);
    StreamSession* second = Open(kHostA);
    EXPECT_EQ(second->renderer, kitchen);

    RevokeRenderer(living);  // switched to the kitchen alone
    EXPECT_TRUE(StreamClientAdmitted(kHostA));
    EXPECT_EQ(Call(first), MHD_CONTENT_READER_END_OF_STREAM);
    EXPECT_EQ(ReadWithAudio(second), 158);
    FreeStreamSession(first);
    FreeStreamSession(second);
}

// A session closed before it got audio counts as dropped (what a start watches for); one that got
// audio does not.
TEST_F(RendererSessionsTest, ASessionClosedBeforeAnyAudioCountsAsDropped) {
    StreamSession* dropped = Open(kHostA);
    FreeStreamSession(dropped);
    StreamSession* played = Open(kHostA);
    m_clock.m_onSleep = [&](int) { WriteBytes(40000, 0); };
    ASSERT_GT(Call(played), 40000);
    m_clock.m_onSleep = nullptr;
    FreeStreamSession(played);
    const CRendererStream::Counts counts = kitchen->GetCounts();
    EXPECT_EQ(counts.opened, 2u);
    EXPECT_EQ(counts.closedWithoutAudio, 1u);
    EXPECT_EQ(counts.open, 0);
}

// A delay line: a delayed renderer's session starts where the stream was its delay ago and is
// handed each write only once its delay has passed since it was captured, however often it asks.
TEST_F(RendererSessionsTest, ADelayedSessionGetsEachWriteItsDelayAfterItWasCaptured) {
    kitchen->SetDelayMs(500);
    WriteBytes(1000, 0x01);  // 100000: before the session: due at 100500
    m_clock.m_now += 200;
    StreamSession* delayed = Open(kHostA);
    EXPECT_EQ(delayed->delayMs, 500u);
    WriteBytes(2000, 0x02);  // 100200: due at 100700
    // While a delayed session is open a reader holds its pool thread one step at most (other
    // connections on that thread take their turns); the library calls it again after a 0.
    EXPECT_EQ(Call(delayed), 0);
    EXPECT_EQ(m_clock.m_now, 100200u + kDelayStepMs);
    const auto callUntilData = [&] {
        ssize_t n = 0;
        for (int calls = 0; n == 0 && calls < 1000; ++calls) {
            n = Call(delayed);
        }
        return n;
    };
    // Asked from 100390 on: the first write comes due at 100500 and is handed out then, not before.
    m_clock.m_now = 100390;
    ASSERT_EQ(callUntilData(), 58 + 1000) << "the write made 500 ms ago, and nothing younger";
    EXPECT_EQ(m_buffer[58], 0x01);
    EXPECT_GE(m_clock.m_now, 100500u);
    EXPECT_LT(m_clock.m_now, 100500u + kDelayStepMs);
    m_clock.m_now = 100650;
    ASSERT_EQ(callUntilData(), 2000) << "the next write once it is 500 ms old";
    EXPECT_GE(m_clock.m_now, 100700u);
    EXPECT_LT(m_clock.m_now, 100700u + kDelayStepMs);
    EXPECT_EQ(m_buffer[0], 0x02);
    FreeStreamSession(delayed);
}

// A renderer that reads too slowly falls behind what is due to it: once more than the bound behind,
// its stream is ended (with one line on stderr) instead of being fed from further and further back.
TEST_F(RendererSessionsTest, ASessionFallingBehindItsBoundIsEnded) {
    StreamSession* slow = Open(kHostA);
    m_clock.m_onSleep = [&](int) { WriteBytes(100, 0); };
    ASSERT_EQ(Call(slow), 158);
    m_clock.m_onSleep = nullptr;
    // Three seconds of audio come while the renderer takes only a little.
    for (int i = 0; i < 60; ++i) {
        m_clock.m_now += 50;
        WriteBytes(1000, 0);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(Call(slow, 100), MHD_CONTENT_READER_END_OF_STREAM);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sonvelle: Kitchen read its stream too slowly (more than 2000 ms behind): its stream was ended\n");
    FreeStreamSession(slow);

    // One that keeps up (here: 1.9 s behind) goes on.
    StreamSession* keeping = Open(kHostA);
    m_clock.m_onSleep = [&](int) { WriteBytes(100, 0); };
    ASSERT_EQ(Call(keeping), 158);
    m_clock.m_onSleep = nullptr;
    for (int i = 0; i < 38; ++i) {
        m_clock.m_now += 50;
        WriteBytes(1000, 0);
    }
    EXPECT_EQ(Call(keeping, 100), 100);
    FreeStreamSession(keeping);
}

// Ending a renderer's sessions cuts the connections that take nothing (their reader is no longer
// called, so they would never see the end), and leaves a reading one to end cleanly at its read.
TEST_F(RendererSessionsTest, EndingARenderersSessionsCutsItsStalledConnectionsOnly) {
    int stalledPair[2];
    int readingPair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, stalledPair), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, readingPair), 0);
    StreamSession* stalled = Open(kHostA, stalledPair[0]);
    StreamSession* otherRenderers = Open(kHostB, readingPair[0]);  // stalled too, but not the kitchen's
    m_clock.m_now += kStalledAfterMs;
    StreamSession* reading = Open(kHostA, readingPair[0]);
    EndRendererSessions(kitchen);
    char byte = 0;
    EXPECT_EQ(read(stalledPair[1], &byte, 1), 0) << "the stalled connection was not cut";
    EXPECT_EQ(send(readingPair[1], "x", 1, MSG_DONTWAIT), 1) << "a reading connection was cut";
    EXPECT_EQ(Call(reading), MHD_CONTENT_READER_END_OF_STREAM);
    EXPECT_EQ(otherRenderers->renderer, living);
    FreeStreamSession(stalled);
    FreeStreamSession(reading);
    FreeStreamSession(otherRenderers);
    for (int fd : {stalledPair[0], stalledPair[1], readingPair[0], readingPair[1]}) {
        close(fd);
    }
}
