// The stream server against the real libmicrohttpd on loopback port 8989. Clients bind different
// loopback addresses so that the accept policy sees different hosts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "app/sonveller_app.h"
#include "capture/ring_buffer.h"
#include "http/allowed_client.h"
#include "http/renderer_stream.h"
#include "http/http_server.h"
#include "http/stream_reader.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/ring_feeder.h"

using namespace std::chrono_literals;
using testing_support::RawHttpClient;
using testing_support::RingFeeder;

namespace {

// Words of `audio` must be consecutive; returns the first index (or -1 when there is none).
long long CheckConsecutive(const std::string& audio) {
    // Fewer than four bytes hold no whole word, so there is nothing to compare and the result is
    // -1.
    if (audio.size() < 4) {
        return -1;
    }
    std::uint32_t first;
    std::memcpy(&first, audio.data(), 4);
    // A tail of one to three bytes is skipped. If the first word is 500, the word at i = 8 must be
    // 502, so a lost, repeated or shifted word fails at its own index.
    for (std::size_t i = 0; i + 4 <= audio.size(); i += 4) {
        std::uint32_t w;
        std::memcpy(&w, audio.data() + i, 4);
        if (w != first + i / 4) {
            ADD_FAILURE() << "word " << i / 4 << " is " << w << ", expected " << first + i / 4;
            return -1;
        }
    }
    // The 32-bit word is widened, so that no real word can be mistaken for the -1 that stands for
    // failure.
    return first;
}

// Gives each test its own ring and a running daemon, joined through globals that the server code
// reads. Only the ring pointer is cleared afterwards; the allowed client keeps its last value
// until the next SetUp.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The globals are set before the daemon starts, so that no connection is judged or served
        // by what an earlier test left behind.
        g_pRingBuffer = &m_ring;
        g_strAllowedClient.Set(u"ALL");
        g_bStreaming = false;
        m_app.m_hDaemon = StartHttpDaemon();
        // A fatal failure here skips the test body, but GoogleTest still runs TearDown, which then
        // passes a null handle to StopHttpDaemon.
        ASSERT_NE(m_app.m_hDaemon, nullptr) << "port 8989 busy?";
    }
    void TearDown() override {
        // The order matters: the feeder goes while the ring still exists, and the ring pointer is
        // cleared only after the daemon has stopped, because open streams use it until then.
        m_feeder.reset();
        StopHttpDaemon(m_app.m_hDaemon);
        m_app.m_hDaemon = nullptr;
        g_pRingBuffer = nullptr;
    }

    // Until this is called m_feeder is null and the ring stays empty, so a test must call it
    // before it pauses the feeder or asks for WordsWritten.
    void StartFeeding() { m_feeder = std::make_unique<RingFeeder>(m_ring); }

    // True means only that the connection was made and the request sent. A client that the accept
    // policy turns away can get true as well; it is recognised by receiving nothing.
    static bool Get(RawHttpClient& c, const char* from, const std::string& request) {
        return c.Connect(from, kHttpPort) && c.Send(request);
    }

    // Declared first and so destroyed last: the feeder holds on to this ring and must be gone
    // before it.
    CPcmRingBuffer m_ring;
    CSonvellerApp m_app;
    std::unique_ptr<RingFeeder> m_feeder;
};

}  // namespace

// A plain TEST, because the fixture sets "ALL" and never restores the empty value. It has to run
// before any fixture test in the same process.
TEST(AllowedClient, StartsEmptySoNobodyIsAdmittedBeforeATargetIsChosen) {
    EXPECT_EQ(g_strAllowedClient.Get(), u"");
}

// Whatever the request's version, the body is never chunked (renderers that refuse chunk framing
// play it as silence): close-delimited, HTTP/1.1 status line, "Connection: close". The type and the
// DLNA fields go with it whether or not the request asked for them.
TEST_F(HttpServerTest, StreamIsHeaderThenLiveAudioTypedUnchunkedAndDoesNotEnd) {
    StartFeeding();
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        SCOPED_TRACE(version);
        std::this_thread::sleep_for(120ms);  // the ring already holds audio that must not be sent
        // Taken before the request is sent, so every word with a lower index was already in the
        // ring and must not reach the client.
        const std::uint32_t wordsBefore = m_feeder->WordsWritten();
        RawHttpClient client;
        ASSERT_TRUE(Get(client, "127.0.0.5", std::string("GET /as.wav ") + version + "\r\nHost: x\r\n\r\n"));
        ASSERT_TRUE(client.ReadUntilSize(64 * 1024, 5s)) << client.m_received.size();
        const std::string headers = client.Headers();
        // rfind with position 0 can match only at the very start, which makes it a prefix test.
        EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << headers;
        EXPECT_NE(headers.find("\r\nContent-Type: audio/wav\r\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find("\r\ntransferMode.dlna.org: Streaming\r\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find("\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=00;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=017"),
                  std::string::npos)
            << headers;
        EXPECT_NE(headers.find("\r\nConnection: close\r\n"), std::string::npos) << headers;
        // With neither a length nor chunk framing, only the closing of the connection can mark the
        // end of the body.
        EXPECT_EQ(headers.find("Content-Length"), std::string::npos);
        EXPECT_EQ(headers.find("chunked"), std::string::npos) << headers;
        const std::string body = client.Body();
        // The 58 header bytes plus 6400 bytes of audio, which is 1600 words, so that the check for
        // consecutive words has a real run to look at.
        ASSERT_GT(body.size(), 58u + 6400u);
        EXPECT_EQ(std::memcmp(body.data(), kWavHeader, 58), 0);
        // Cuts the audio down to whole words: a body of 65000 bytes has 64942 after the header, of
        // which 64940 are checked.
        const long long first = CheckConsecutive(body.substr(58, (body.size() - 58) / 4 * 4));
        // A break in the sequence fails here too, since -1 is below any word count.
        EXPECT_GE(first, static_cast<long long>(wordsBefore)) << "audio from before the request was sent";
        EXPECT_FALSE(client.ReadUntilClosed(300ms)) << "the stream ended";
    }
}

// HEAD, as renderers send it before they fetch: the GET's status and headers and no body, and no
// stream session, so the supervisor's view of the client (flag, last read) does not move. From a
// client that is not admitted it is refused like a GET.
TEST_F(HttpServerTest, HeadOfTheStreamGetsItsHeadersWithoutABodyOrASession) {
    // Audio is available, so a body sent by mistake would show up in the answer.
    StartFeeding();
    g_strAllowedClient.Set(u"127.0.0.5");
    // An arbitrary mark: if any stream read stamped its tick, the value would no longer be 1234.
    g_lastReadTick = 1234;
    for (const char* version : {"HTTP/1.0", "HTTP/1.1"}) {
        SCOPED_TRACE(version);
        RawHttpClient client;
        ASSERT_TRUE(Get(client, "127.0.0.5",
                        std::string("HEAD /as.wav ") + version +
                            "\r\nHost: x\r\ngetcontentFeatures.dlna.org: 1\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(client.ReadUntilClosed(5s)) << "the answer to HEAD must end";
        const std::string headers = client.Headers();
        EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << client.m_received;
        EXPECT_NE(headers.find("\r\nContent-Type: audio/wav\r\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find("\r\ncontentFeatures.dlna.org: DLNA.ORG_OP=00;"), std::string::npos) << headers;
        EXPECT_NE(headers.find("\r\ntransferMode.dlna.org: Streaming\r\n"), std::string::npos) << headers;
        EXPECT_EQ(headers.find("chunked"), std::string::npos) << headers;
        EXPECT_EQ(client.Body(), "");
        EXPECT_FALSE(g_bStreaming.load());
        EXPECT_EQ(g_lastReadTick.load(), 1234u);
        EXPECT_EQ(OpenStreamSessions(), 0);
    }
    RawHttpClient other;
    ASSERT_TRUE(Get(other, "127.0.0.6", "HEAD /as.wav HTTP/1.1\r\nHost: x\r\n\r\n"));
    other.ReadUntilClosed(5s);
    EXPECT_EQ(other.m_received, "") << "not admitted";
}

// The path must match exactly: each near miss differs in case, by a trailing slash or by a missing
// letter.
TEST_F(HttpServerTest, OtherPathsGetTheNotFoundPage) {
    for (const char* path : {"/", "/AS.WAV", "/as.wav/", "/as.wa", "/index.html"}) {
        SCOPED_TRACE(path);
        RawHttpClient client;
        // HTTP/1.0 without keep-alive makes the server close after the page, which the wait for
        // the close relies on.
        ASSERT_TRUE(Get(client, "127.0.0.5", std::string("GET ") + path + " HTTP/1.0\r\n\r\n"));
        EXPECT_TRUE(client.ReadUntilClosed(5s));
        EXPECT_EQ(client.m_received.rfind("HTTP/1.1 404", 0), 0u) << client.m_received;
        EXPECT_EQ(client.Body(), std::string(kNotFoundPage, 82));
        EXPECT_EQ(client.Headers().find("Content-Type"), std::string::npos) << "the page is as it was";
    }
}

TEST_F(HttpServerTest, KeepAliveConnectionServesRequestAfterRequest) {
    RawHttpClient client;
    ASSERT_TRUE(Get(client, "127.0.0.5", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(client.ReadUntilSize(client.m_received.size() + 1, 5s));
    ASSERT_TRUE(client.ReadUntilSize(std::string("HTTP/1.1 404").size(), 5s));
    // The answer may arrive in pieces. Each round waits for at least one more byte, and the loop
    // ends when the page is complete or nothing has come for 2 s.
    while (client.m_received.find(kNotFoundPage) == std::string::npos && client.ReadUntilSize(client.m_received.size() + 1, 2s)) {
    }
    // Without this the first answer would satisfy the search for the second one.
    client.m_received.clear();
    ASSERT_TRUE(client.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
    while (client.m_received.find(kNotFoundPage) == std::string::npos && client.ReadUntilSize(client.m_received.size() + 1, 2s)) {
    }
    EXPECT_EQ(client.m_received.rfind("HTTP/1.1 404", 0), 0u) << client.m_received;
}

TEST_F(HttpServerTest, OtherMethodsAreClosedWithoutAnyReply) {
    // Method names are case-sensitive, so "get" and "head" count as other methods.
    for (const char* method : {"POST", "get", "head", "PUT"}) {
        SCOPED_TRACE(method);
        RawHttpClient client;
        ASSERT_TRUE(Get(client, "127.0.0.5",
                        std::string(method) + " /as.wav HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
        EXPECT_TRUE(client.ReadUntilClosed(5s));
        EXPECT_EQ(client.m_received, "");
    }
}

TEST_F(HttpServerTest, AcceptPolicyAdmitsByTheAllowedClient) {
    struct Case {
        const char16_t* allowed;
        const char* from;
        bool admitted;
    };
    // The allowed client is compared as text: zero-padded digits, a trailing blank or a lower-case
    // "all" admit nobody, and neither does the empty string.
    const Case cases[] = {
        {u"ALL", "127.0.0.5", true},
        {u"ALL", "127.0.0.9", true},
        {u"127.0.0.5", "127.0.0.5", true},
        {u"127.0.0.5", "127.0.0.6", false},
        {u"", "127.0.0.5", false},
        {u"127.000.000.005", "127.0.0.5", false},
        {u"all", "127.0.0.5", false},
        {u"127.0.0.5 ", "127.0.0.5", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(platform::Narrow(c.allowed)) + " from " + c.from);
        g_strAllowedClient.Set(c.allowed);
        RawHttpClient client;
        // An unknown path is enough to show admission: the 404 page needs no audio and the
        // connection ends by itself.
        ASSERT_TRUE(Get(client, c.from, "GET /x HTTP/1.0\r\n\r\n"));
        client.ReadUntilClosed(5s);
        EXPECT_EQ(client.m_received.rfind("HTTP/1.1 404", 0) == 0, c.admitted) << client.m_received;
    }
}

// A current renderer is admitted at its address besides g_strAllowedClient, and only while it is
// admitted; its stream requests are its own.
TEST_F(HttpServerTest, AcceptPolicyAdmitsTheCurrentRenderersAndAttributesTheirStreams) {
    // Nobody is admitted through the string, so any admission below comes from the renderer list.
    g_strAllowedClient.Set(u"");
    auto kitchen = std::make_shared<CRendererStream>(u"uuid:kitchen", u"Kitchen");
    kitchen->SetClient(inet_addr("127.0.0.7"));
    AdmitRenderer(kitchen);
    struct Case {
        const char* from;
        bool admitted;
    };
    for (const Case c : {Case{"127.0.0.7", true}, Case{"127.0.0.8", false}}) {
        SCOPED_TRACE(c.from);
        RawHttpClient client;
        ASSERT_TRUE(Get(client, c.from, "GET /x HTTP/1.0\r\n\r\n"));
        client.ReadUntilClosed(5s);
        EXPECT_EQ(client.m_received.rfind("HTTP/1.1 404", 0) == 0, c.admitted) << client.m_received;
    }
    StartFeeding();
    RawHttpClient stream;
    ASSERT_TRUE(Get(stream, "127.0.0.7", "GET /as.wav HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(stream.ReadUntilSize(20000, 5s));
    EXPECT_TRUE(kitchen->Streaming());
    EXPECT_EQ(kitchen->GetCounts().open, 1);
    RevokeRenderer(kitchen);
    // Revoking must also end a stream that is already open, besides refusing new connections.
    EXPECT_TRUE(stream.ReadUntilClosed(5s)) << "a renderer no longer current is still fed";
    RawHttpClient after;
    ASSERT_TRUE(Get(after, "127.0.0.7", "GET /x HTTP/1.0\r\n\r\n"));
    after.ReadUntilClosed(5s);
    EXPECT_EQ(after.m_received, "") << "admitted after it was revoked";
}

TEST_F(HttpServerTest, ClosingTheLastStreamFreesItsSessionAndClearsTheFlag) {
    StartFeeding();
    RawHttpClient a;
    ASSERT_TRUE(Get(a, "127.0.0.5", "GET /as.wav HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(a.ReadUntilSize(20000, 5s));
    EXPECT_TRUE(g_bStreaming.load());
    a.Close();
    // The server notices the closed socket some time later, so the flag is polled; the deadline
    // only keeps a failure from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (g_bStreaming.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(g_bStreaming.load());
}

// A renderer may open several stream connections for one Play and drop all but one (some with a
// Range header, some dropped at once, a HEAD before each). Neither the drops nor a pause in the
// sound shorter than the ring's idle time stops the connection it keeps: that one goes on from
// where it was, with no word lost or repeated, and the flag stays up while it is open.
TEST_F(HttpServerTest, DroppedConnectionsAndPausesNeverStopTheKeptStream) {
    StartFeeding();
    RawHttpClient head;
    // No "Connection: close" is sent here, yet the server must end the connection after its
    // answer.
    ASSERT_TRUE(Get(head, "127.0.0.5", "HEAD /as.wav HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(head.ReadUntilClosed(5s));

    RawHttpClient kept;
    ASSERT_TRUE(Get(kept, "127.0.0.5", "GET /as.wav HTTP/1.0\r\nRange: bytes=0-\r\n\r\n"));
    ASSERT_TRUE(kept.ReadUntilSize(20000, 5s));
    const char* dropped[] = {"GET /as.wav HTTP/1.1\r\nHost: x\r\nRange: bytes=0-\r\n\r\n",
                             "GET /as.wav HTTP/1.0\r\n\r\n", "GET /as.wav HTTP/1.1\r\nHost: x\r\n\r\n"};
    for (int i = 0; i < 3; ++i) {
        RawHttpClient other;
        ASSERT_TRUE(Get(other, "127.0.0.5", dropped[i]));
        // Waiting for 2048 bytes makes sure that the stream is being served before it is dropped.
        if (i != 1) {
            other.ReadUntilSize(2048, 5s);  // the second is dropped before it reads anything
        }
        other.Close();
    }
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (OpenStreamSessions() > 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(OpenStreamSessions(), 1);
    EXPECT_TRUE(g_bStreaming.load()) << "a dropped connection lowered the flag of the kept one";

    // A pause of 2 s: the ring is not idle yet, the reader waits and the client keeps asking.
    m_feeder->Pause(true);
    // Read after the pause began, so a later tick can come only from reads made during the
    // silence.
    const std::uint64_t tickBefore = g_lastReadTick.load();
    // No client can receive that many bytes, so the call lasts the full 2 s.
    kept.ReadUntilSize(std::size_t(-1), 2s);  // the client goes on reading, as a renderer does
    EXPECT_TRUE(g_bStreaming.load()) << "a pause in the sound is not a lost client";
    EXPECT_GT(g_lastReadTick.load(), tickBefore) << "a client waiting through a pause still reads";
    const std::uint32_t resumedAt = m_feeder->WordsWritten();
    m_feeder->Pause(false);
    ASSERT_TRUE(kept.ReadUntilSize(kept.m_received.size() + 64000, 5s)) << "the kept stream did not go on";

    const std::string audio = kept.Body().substr(kWavHeaderSize);
    // All the audio since the connection opened is checked as one run, so a gap or repeat at a
    // drop or at the pause fails.
    const long long first = CheckConsecutive(audio.substr(0, audio.size() / 4 * 4));
    ASSERT_GE(first, 0);
    // The sum is one past the last word received: 10000 words from word 1000 give 11000. Exceeding
    // resumedAt means that words written after the pause arrived.
    EXPECT_GT(first + static_cast<long long>(audio.size() / 4), static_cast<long long>(resumedAt))
        << "it went on across the pause on the same connection";
}

TEST_F(HttpServerTest, RestartClosesStreamsRefusesForASecondThenAccepts) {
    StartFeeding();
    RawHttpClient streaming;
    ASSERT_TRUE(Get(streaming, "127.0.0.5", "GET /as.wav HTTP/1.0\r\n\r\n"));
    ASSERT_TRUE(streaming.ReadUntilSize(10000, 5s));

    std::atomic<bool> restarted{false};
    std::atomic<bool> result{false};
    // The restart blocks while the port is refused, so it runs on its own thread. The result is
    // stored before the restarted flag.
    std::thread restarter([&] {
        result = m_app.RestartHttpServer();
        restarted = true;
    });
    EXPECT_TRUE(streaming.ReadUntilClosed(5s));
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (g_bStreaming.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_FALSE(g_bStreaming.load());

    RawHttpClient during;
    // The refusal can be seen only while the restart is under way, so a restart that has already
    // finished skips this check.
    if (!restarted.load()) {
        EXPECT_FALSE(during.Connect("127.0.0.5", kHttpPort));
        EXPECT_EQ(during.m_error, ECONNREFUSED);
    }
    // Joined before m_app is used again, because TearDown stops the daemon that the restart has
    // put there.
    restarter.join();
    EXPECT_TRUE(result.load());
    RawHttpClient after;
    ASSERT_TRUE(Get(after, "127.0.0.5", "GET /as.wav HTTP/1.0\r\n\r\n"));
    EXPECT_TRUE(after.ReadUntilSize(58 + 6400, 5s));
}

// Not a fixture test, since SetUp would already have taken the port.
TEST(HttpServerPort, TakenPortMeansNoDaemonUntilALaterRestartSucceeds) {
    const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // earlier tests leave TIME-WAITs
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kHttpPort);
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening makes the port truly taken: on Linux, sockets with SO_REUSEADDR may share a bound
    // port as long as none of them listens.
    ASSERT_EQ(::listen(blocker, 1), 0);

    CSonvellerApp app;
    app.m_hDaemon = StartHttpDaemon();
    EXPECT_EQ(app.m_hDaemon, nullptr);
    EXPECT_FALSE(app.RestartHttpServer());
    ::close(blocker);
    // The same app object recovers, so a failed start or restart must leave it fit for another
    // try.
    EXPECT_TRUE(app.RestartHttpServer());
    EXPECT_NE(app.m_hDaemon, nullptr);
    StopHttpDaemon(app.m_hDaemon);
}

TEST_F(HttpServerTest, StoppingWithOpenStreamsFreesEverySession) {
    StartFeeding();
    std::vector<std::unique_ptr<RawHttpClient>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawHttpClient>());
        // Even clients use HTTP/1.0 and odd ones HTTP/1.1, four of each.
        ASSERT_TRUE(Get(*clients.back(), "127.0.0.5", i % 2 ? "GET /as.wav HTTP/1.1\r\nHost: x\r\n\r\n" : "GET /as.wav HTTP/1.0\r\n\r\n"));
    }
    for (auto& c : clients) {
        // Waits until each answer has begun, so that the stop meets streams that are really open.
        c->ReadUntilSize(100, 5s);
    }
    const auto start = std::chrono::steady_clock::now();
    StopHttpDaemon(m_app.m_hDaemon);
    // Keeps TearDown from stopping the same daemon twice.
    m_app.m_hDaemon = nullptr;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // Checked without polling: every session must be gone by the time StopHttpDaemon returns.
    EXPECT_FALSE(g_bStreaming.load());
    for (auto& c : clients) {
        EXPECT_TRUE(c->ReadUntilClosed(5s));
    }
}
