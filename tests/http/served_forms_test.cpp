// The stream server serving the program's forms (served_streams.h) on the capture's rings, against
// the real libmicrohttpd on loopback port 8989: each form at its path with its own type and DLNA
// fields, for HEAD and GET, never chunked, starting where a decoder can start, and decoding to the
// tone that was captured; forms nobody serves are not found.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/sonveller_app.h"
#include "capture/loopback_capture.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/served_streams.h"
#include "http/stream_reader.h"
#include "stream_decoder.h"
#include "tests/capture/signal.h"
#include "tests/support/raw_http_client.h"
#include "tests/support/tone_feeder.h"

using namespace std::chrono_literals;
using testing_support::RawHttpClient;
using testing_support::ToneFeeder;

namespace {

constexpr StreamForm kFlac48{StreamFormat::Flac, 48000};
constexpr StreamForm kL1648{StreamFormat::L16, 48000};
constexpr StreamForm kWav48{StreamFormat::Wav, 48000};

// The program's start-up for the stream: the capture's rates, the forms served on its rings, the
// daemon; a tone captured at every rate from the start.
class ServedFormsTest : public ::testing::Test {
protected:
    void Serve(const std::vector<std::uint32_t>& rates, const std::vector<StreamForm>& forms) {
        ASSERT_TRUE(m_capture.SetStreamRates(rates));
        std::vector<std::pair<std::uint32_t, CPcmRingBuffer*>> rings;
        for (const std::uint32_t rate : m_capture.StreamRates()) {
            rings.emplace_back(rate, m_capture.RingForRate(rate));
        }
        m_served.Open(m_capture, forms);
        g_strAllowedClient.Set(u"ALL");
        m_app.m_hDaemon = StartHttpDaemon();
        ASSERT_NE(m_app.m_hDaemon, nullptr) << "port 8989 busy?";
        g_pRingBuffer = m_capture.m_pRing;  // the capture's first packet
        m_feeder = std::make_unique<ToneFeeder>(rings);
    }
    void TearDown() override {
        m_feeder.reset();
        StopHttpDaemon(m_app.m_hDaemon);
        m_app.m_hDaemon = nullptr;
        m_served.Close();
        g_pRingBuffer = nullptr;
        g_strAllowedClient.Set(u"");
    }

    struct Answer {
        std::string received, headers, body;
        bool closed = false;
    };
    // The answer to `method path` (HTTP/1.1, as strict renderers ask), read for `forMs` at most.
    // `close`: the request asks for the connection's end (a not-found page is not kept waiting).
    static Answer Ask(const std::string& method, const std::string& path, std::chrono::milliseconds forMs,
                      bool close = false) {
        RawHttpClient client;
        EXPECT_TRUE(client.Connect("127.0.0.5", kHttpPort));
        EXPECT_TRUE(client.Send(method + " " + path + " HTTP/1.1\r\nHost: x\r\ngetcontentFeatures.dlna.org: 1\r\n" +
                                (close ? "Connection: close\r\n" : "") + "\r\n"));
        const auto until = std::chrono::steady_clock::now() + forMs;
        while (!client.m_closed && std::chrono::steady_clock::now() < until) {
            client.ReadUntilSize(client.m_received.size() + 1,
                                 std::chrono::duration_cast<std::chrono::milliseconds>(
                                     until - std::chrono::steady_clock::now()));
        }
        return {client.m_received, client.Headers(), client.Body(), client.m_closed};
    }

    CLoopbackCapture m_capture;
    CServedStreams m_served;
    CSonvellerApp m_app;
    std::unique_ptr<ToneFeeder> m_feeder;
};

// The tone: 1 kHz at -6 dBFS on both channels, every sample there (a FLAC body whole frames).
void ExpectTone(const upnpnet_test::DecodedAudio& audio, std::uint32_t rate) {
    ASSERT_TRUE(audio.ok) << audio.error;
    EXPECT_EQ(audio.rate, rate);
    EXPECT_EQ(audio.channels, 2u);
    EXPECT_EQ(audio.frameErrors, 0);
    ASSERT_GT(audio.Frames(), rate / 5) << "at least 200 ms of it";
    for (int channel = 0; channel < 2; ++channel) {
        const auto x = signal_check::Channel(audio.samples, channel, 0, audio.Frames());
        EXPECT_NEAR(signal_check::FrequencyHz(x, rate), 1000.0, 0.5);
        EXPECT_NEAR(signal_check::RmsDb(x), signal_check::SineRmsDb(0.5), 0.05);
    }
}

}  // namespace

// Each form at its path: HEAD gets the GET's status and headers alone, GET the endless stream,
// each with the form's type and the DLNA fields, close-delimited for HTTP/1.1 too; the body is the
// form's header and then what the capture caught, as a renderer decodes it by that type.
TEST_F(ServedFormsTest, EachFormHasItsPathTypeAndBodyForHeadAndGet) {
    Serve({32000, 48000}, {kDefaultStreamForm, kFlac48, kL1648});
    struct Case {
        const char* path;
        const char* type;
        std::uint32_t rate;
    };
    const Case cases[] = {
        {"/as.wav", "audio/wav", 32000},
        {"/as-48000.wav", "audio/wav", 48000},
        {"/as-48000.flac", "audio/flac", 48000},
        {"/as-48000.l16", "audio/L16;rate=48000;channels=2", 48000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        for (const char* method : {"HEAD", "GET"}) {
            SCOPED_TRACE(method);
            const bool head = std::string(method) == "HEAD";
            const Answer answer = Ask(method, c.path, head ? 5000ms : 700ms);
            const std::string& headers = answer.headers;
            EXPECT_EQ(headers.rfind("HTTP/1.1 200", 0), 0u) << answer.received.substr(0, 300);
            EXPECT_NE(headers.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos)
                << headers;
            EXPECT_NE(headers.find("\r\ntransferMode.dlna.org: Streaming\r\n"), std::string::npos) << headers;
            EXPECT_NE(headers.find("\r\ncontentFeatures.dlna.org: " + StreamDlnaFeatures(kFlac48) + "\r\n"),
                      std::string::npos)
                << headers;
            EXPECT_NE(headers.find("\r\nConnection: close\r\n"), std::string::npos) << headers;
            EXPECT_EQ(headers.find("chunked"), std::string::npos) << headers;
            EXPECT_EQ(headers.find("Content-Length"), std::string::npos) << headers;
            if (head) {
                EXPECT_TRUE(answer.closed) << "the answer to HEAD ends";
                EXPECT_EQ(answer.body, "");
                continue;
            }
            EXPECT_FALSE(answer.closed) << "the stream does not end";
            const std::string& body = answer.body;
            if (std::string(c.path) == "/as.wav") {
                ASSERT_GE(body.size(), kWavHeaderSize);
                EXPECT_EQ(std::memcmp(body.data(), kWavHeader, kWavHeaderSize), 0) << "the program's own header";
            }
            ExpectTone(upnpnet_test::DecodeStream(c.type, body), c.rate);
        }
    }
}

// A session that comes while a form is being encoded starts on a frame: the FLAC header, then
// whole frames from the live edge on, which a decoder takes without a lost frame.
TEST_F(ServedFormsTest, ALaterFlacSessionStartsWithTheHeaderAndAWholeFrame) {
    Serve({48000}, {kFlac48});
    std::this_thread::sleep_for(100ms);  // sound plays (a session before it waits for it)
    RawHttpClient first;
    ASSERT_TRUE(first.Connect("127.0.0.5", kHttpPort));
    ASSERT_TRUE(first.Send("GET /as-48000.flac HTTP/1.0\r\n\r\n"));
    std::this_thread::sleep_for(330ms);
    const Answer later = Ask("GET", "/as-48000.flac", 600ms);
    first.ReadUntilSize(first.m_received.size() + 1, 100ms);
    const upnpnet_test::DecodedAudio a = upnpnet_test::DecodeStream("audio/flac", first.Body());
    const upnpnet_test::DecodedAudio b = upnpnet_test::DecodeStream("audio/flac", later.body);
    ExpectTone(b, 48000);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(first.Body().substr(0, 42), later.body.substr(0, 42)) << "the same fLaC and STREAMINFO";
    EXPECT_GT(b.firstSample, a.firstSample + 48000 / 10)
        << "the later one from the live edge, not the first frame: " << a.firstSample << ", " << b.firstSample;
}

// Forms not served are not found: a rate the capture does not capture, an encoded form nobody
// asked for yet, and "/as.wav" when the capture does not capture 32000 Hz (its header would lie).
TEST_F(ServedFormsTest, FormsNotServedAreNotFound) {
    Serve({48000}, {kWav48});
    for (const char* path : {"/as.wav", "/as-44100.wav", "/as-48000.flac", "/as-32000.l16", "/as-48000.WAV"}) {
        SCOPED_TRACE(path);
        for (const char* method : {"HEAD", "GET"}) {
            const Answer answer = Ask(method, path, 5000ms, /*close=*/true);
            EXPECT_EQ(answer.received.rfind("HTTP/1.1 404", 0), 0u) << answer.received.substr(0, 200);
        }
    }
    EXPECT_EQ(Ask("HEAD", "/as-48000.wav", 5000ms).received.rfind("HTTP/1.1 200", 0), 0u);
    ASSERT_NE(EnsureStreamSource(kFlac48), nullptr) << "made when a renderer needs it";
    EXPECT_EQ(Ask("HEAD", "/as-48000.flac", 5000ms).received.rfind("HTTP/1.1 200", 0), 0u);
    EXPECT_EQ(EnsureStreamSource({StreamFormat::Flac, 44100}), nullptr) << "no PCM at that rate";
}
