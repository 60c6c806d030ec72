// The stream's formats end to end: the program's control point, supervisors, stream forms and HTTP
// server against fake renderers in a private network, each run with one chosen format (as
// --format/--rate or the config file choose it) and the renderers of its rows current together.
// Each renderer's Sink list decides what it is sent; what it plays, decoded by the response's
// Content-Type as it would decode it, is the tone the capture caught.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/loopback_capture.h"
#include "counting_app.h"
#include "http/allowed_client.h"
#include "http/http_server.h"
#include "http/served_streams.h"
#include "http/stream_reader.h"
#include "multi_connection_renderer.h"
#include "platform/upnp/real_upnp_system.h"
#include "program_side.h"
#include "tests/capture/signal.h"
#include "tests/support/tone_feeder.h"
#include "upnp/asked_forms.h"
#include "upnp/control_point.h"
#include "upnpnet_fixture.h"

using namespace std::chrono_literals;
using namespace upnpnet_test;

namespace {

// The program's side with the stream's forms as its start-up makes them from `settings`: the
// capture's rates, a PCM source per rate and the encoded forms asked for, the server, a control
// point with those settings; a tone captured at every rate.
class FormsProgram {
public:
    explicit FormsProgram(const ProgramSettings& settings) {
        platform::SetUpnpSystem(&m_system);
        g_bStreaming = false;
        g_lastReadTick = 0;
        g_strAllowedClient.Set(u"");
        m_capture.SetStreamRates(AskedStreamRates(settings));
        m_served.Open(m_capture, AskedStreamForms(settings));
        m_app.m_hDaemon = StartHttpDaemon();
        g_pRingBuffer = m_capture.m_pRing;  // the capture's first packet
        std::vector<std::pair<std::uint32_t, CPcmRingBuffer*>> rings;
        for (const std::uint32_t rate : m_capture.StreamRates()) {
            rings.emplace_back(rate, m_capture.RingForRate(rate));
        }
        m_feeder = std::make_unique<testing_support::ToneFeeder>(rings);
        m_cp = std::make_unique<CUpnpControlPoint>();
        m_ok = m_app.m_hDaemon != nullptr && m_cp->Init();
        m_cp->m_pApp = &m_app;
        m_cp->SetLocalAddress(u"127.0.0.1");
        m_cp->m_settings = settings;
    }
    ~FormsProgram() {
        m_cp.reset();
        StopHttpDaemon(m_app.m_hDaemon);
        m_app.m_hDaemon = nullptr;
        m_served.Close();
        m_feeder.reset();
        g_pRingBuffer = nullptr;
        platform::SetUpnpSystem(nullptr);
    }
    FormsProgram(const FormsProgram&) = delete;
    FormsProgram& operator=(const FormsProgram&) = delete;

    bool Start(std::vector<platform::WString> names) {
        m_cp->m_selection.SetNames(std::move(names));
        m_cp->StartSupervisor();
        m_cp->m_hDiscoveryThread = platform::CreateThread(&CUpnpControlPoint::DiscoveryThreadEntry, m_cp.get());
        return m_cp->m_hDiscoveryThread != nullptr;
    }

    CRealUpnpSystem m_system{FastOptions()};
    CLoopbackCapture m_capture;
    CServedStreams m_served;
    std::unique_ptr<testing_support::ToneFeeder> m_feeder;
    CountingApp m_app;
    std::unique_ptr<CUpnpControlPoint> m_cp;
    bool m_ok = false;
};

RendererStrictness SinkList(std::string sink) {
    RendererStrictness s;
    s.sinkProtocolInfo = std::move(sink);
    return s;
}

template <typename Change>
RendererStrictness With(RendererStrictness s, Change change) {
    change(s);
    return s;
}

RendererSettings Chosen(std::optional<StreamFormat> format, std::optional<std::uint32_t> rate) {
    RendererSettings settings;
    settings.format = format;
    settings.rate = rate;
    return settings;
}

struct Unit {
    const char* name;
    RendererStrictness strictness;
};

const Unit kUnits[] = {
    // What gmediarender lists: FLAC by its alias, and any audio.
    {"Gmedia", SinkList("http-get:*:audio/x-flac:*,http-get:*:audio/*:*,http-get:*:video/*:*")},
    // FLAC and MP3 only, and metadata wanted.
    {"FlacOnly", With(SinkList("http-get:*:audio/flac:*,http-get:*:audio/mpeg:*"),
                      [](RendererStrictness& s) { s.metadataRequired = true; })},
    // Rygel's playbin renderer: HEAD first, its type checked; L16 only at 44100 Hz.
    {"Rygelish", With({}, [](RendererStrictness& s) {
         s.headFirst = true;
         s.sinkTypes = {"audio/wav", "audio/x-wav", "audio/L16;rate=44100;channels=2"};
     })},
    // Raw PCM at 48000 Hz only, never chunked.
    {"PcmOnly", With(SinkList("http-get:*:audio/L16;rate=48000;channels=2:DLNA.ORG_PN=LPCM"),
                     [](RendererStrictness& s) { s.refuseChunked = true; })},
    // No list: its GetProtocolInfo fails.
    {"NoList", {}},
};

struct Row {
    const char* unit;
    const char* path;  // what its URL names
    const char* type;  // the Content-Type it plays by and the metadata's protocolInfo names
    std::uint32_t rate;
    bool fellBack;  // the program says on stderr that it gets another format
};

struct Choice {
    const char* chosen;
    RendererSettings global;
    std::vector<Row> rows;
};

}  // namespace

// One table: renderer Sink lists x chosen format -> what each is sent, and that it decodes to the
// captured tone. A renderer whose list takes the chosen format gets it; one whose list takes no such
// format but another at that rate gets that (one line on stderr); one without a list gets the
// chosen format. Each form is made once, however many renderers take it.
TEST(Formats, EachRendererGetsWhatItsSinkListTakesAndPlaysTheTone) {
    const Choice runs[] = {
        {"wav 32000 (the default)",
         {},
         {{"Gmedia", "/as.wav", "audio/wav", 32000, false},
          {"FlacOnly", "/as-32000.flac", "audio/flac", 32000, true},
          {"NoList", "/as.wav", "audio/wav", 32000, false}}},
        {"flac 48000",
         Chosen(StreamFormat::Flac, 48000),
         {{"Gmedia", "/as-48000.flac", "audio/flac", 48000, false},
          {"Rygelish", "/as-48000.wav", "audio/wav", 48000, true},
          {"PcmOnly", "/as-48000.l16", "audio/L16;rate=48000;channels=2", 48000, true},
          {"NoList", "/as-48000.flac", "audio/flac", 48000, false}}},
        {"l16 44100",
         Chosen(StreamFormat::L16, 44100),
         {{"Rygelish", "/as-44100.l16", "audio/L16;rate=44100;channels=2", 44100, false},
          {"FlacOnly", "/as-44100.flac", "audio/flac", 44100, true}}},
        {"wav 48000",
         Chosen(std::nullopt, 48000),
         {{"Gmedia", "/as-48000.wav", "audio/wav", 48000, false},
          {"PcmOnly", "/as-48000.l16", "audio/L16;rate=48000;channels=2", 48000, true}}},
    };
    for (const Choice& run : runs) {
        SCOPED_TRACE(run.chosen);
        std::printf("[%s]\n", run.chosen);
        PrivateNetwork net;
        REQUIRE_NETWORK(net);
        std::vector<std::unique_ptr<MultiConnectionRenderer>> units;
        std::vector<platform::WString> names;
        for (std::size_t i = 0; i < run.rows.size(); ++i) {
            const Unit* unit = nullptr;
            for (const Unit& u : kUnits) {
                if (std::string(u.name) == run.rows[i].unit) {
                    unit = &u;
                }
            }
            ASSERT_NE(unit, nullptr);
            units.push_back(std::make_unique<MultiConnectionRenderer>("127.0.0." + std::to_string(40 + i), unit->name,
                                                                      false, unit->strictness));
            START_FAKE(*units.back());
            names.push_back(platform::Widen(unit->name));
        }
        ProgramSettings settings;
        settings.global = run.global;
        testing::internal::CaptureStderr();
        std::string said;
        {
            FormsProgram program(settings);
            if (!program.m_ok) {
                said = testing::internal::GetCapturedStderr();
                FAIL() << "port 8989 taken or no control point";
            }
            EXPECT_TRUE(program.Start(names));
            // A second and a half of what each plays.
            const bool played = Eventually(
                [&] {
                    for (std::size_t i = 0; i < units.size(); ++i) {
                        if (units[i]->PlayedAudio().Frames() < run.rows[i].rate * 3 / 2) {
                            return false;
                        }
                    }
                    return true;
                },
                30s);
            for (std::size_t i = 0; i < units.size(); ++i) {
                const Row& row = run.rows[i];
                SCOPED_TRACE(row.unit);
                const std::string uri = units[i]->Uri();
                EXPECT_EQ(uri, std::string("http://127.0.0.1:8989") + row.path);
                EXPECT_NE(units[i]->Metadata().find(std::string("http-get:*:") + row.type + ":DLNA.ORG_OP=00"),
                          std::string::npos)
                    << units[i]->Metadata();
                EXPECT_EQ(units[i]->Faults(), std::vector<int>{}) << "it refused what it was sent";
                const DecodedAudio audio = units[i]->PlayedAudio();
                ASSERT_TRUE(audio.ok) << audio.error;
                EXPECT_EQ(audio.rate, row.rate);
                EXPECT_EQ(audio.channels, 2u);
                EXPECT_EQ(audio.frameErrors, 0);
                EXPECT_EQ(units[i]->ChunkedRefused(), 0);
                for (int channel = 0; channel < 2; ++channel) {
                    const auto x = signal_check::Channel(audio.samples, channel, 0, audio.Frames());
                    EXPECT_NEAR(signal_check::FrequencyHz(x, audio.rate), 1000.0, 0.5);
                    EXPECT_NEAR(signal_check::RmsDb(x), signal_check::SineRmsDb(0.5), 0.05);
                }
                EXPECT_EQ(units[i]->CountRequests("POST", "/ConnectionManager/control"), 1)
                    << "its list is read once";
            }
            EXPECT_TRUE(played) << "not every renderer played";
            EXPECT_EQ(program.m_app.m_restarts.load(), 0);
        }
        said = testing::internal::GetCapturedStderr();
        for (std::size_t i = 0; i < run.rows.size(); ++i) {
            const Row& row = run.rows[i];
            const std::string line = std::string(row.unit) + "(127.0.0." + std::to_string(40 + i) +
                                     ":8080) lists no ";
            EXPECT_EQ(said.find(line) != std::string::npos, row.fellBack) << row.unit << ": " << said;
        }
        if (HasFailure()) {
            std::printf("%s", said.c_str());
        }
    }
}

// Silence and sound as for WAV, with two renderers on different forms of one rate (FLAC, and WAV
// for the one whose list takes no FLAC): silence stops both, and the next sound starts both
// together, their Plays within 250 ms.
TEST(Formats, RenderersOnDifferentFormsStartTogetherAfterASilence) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    std::vector<std::unique_ptr<MultiConnectionRenderer>> units;
    for (const char* name : {"Gmedia", "Rygelish"}) {
        for (const Unit& u : kUnits) {
            if (std::string(u.name) == name) {
                units.push_back(std::make_unique<MultiConnectionRenderer>(
                    "127.0.0." + std::to_string(50 + units.size()), u.name, false, u.strictness));
                START_FAKE(*units.back());
            }
        }
    }
    ProgramSettings settings;
    settings.global = Chosen(StreamFormat::Flac, 48000);
    testing::internal::CaptureStderr();
    {
        FormsProgram program(settings);
        ASSERT_TRUE(program.m_ok) << "port 8989 taken or no control point";
        ASSERT_TRUE(program.Start({u"Gmedia", u"Rygelish"}));
        const auto playing = [&] {
            return units[0]->Playing() && units[1]->Playing() && units[0]->PlayedAudio().Frames() > 24000 &&
                   units[1]->PlayedAudio().Frames() > 24000;
        };
        ASSERT_TRUE(Eventually(playing, 30s)) << "not both played";
        program.m_feeder->Pause(true);
        ASSERT_TRUE(Eventually([&] { return !units[0]->Playing() && !units[1]->Playing(); }, 15s))
            << "the silence did not stop both";
        program.m_feeder->Pause(false);
        ASSERT_TRUE(Eventually(playing, 15s)) << "the sound did not start both";
        std::vector<MultiConnectionRenderer::Clock::time_point> plays[2];
        for (int i = 0; i < 2; ++i) {
            for (const auto& action : units[i]->Actions()) {
                if (action.name == "Play") {
                    plays[i].push_back(action.at);
                }
            }
            ASSERT_EQ(plays[i].size(), 2u) << units[i]->ActionNames().size();
        }
        const double apart =
            std::abs(std::chrono::duration<double, std::milli>(plays[0][1] - plays[1][1]).count());
        std::printf("Plays after the silence %.1f ms apart (FLAC and WAV)\n", apart);
        EXPECT_LE(apart, 250.0);
        EXPECT_EQ(units[0]->Uri(), "http://127.0.0.1:8989/as-48000.flac");
        EXPECT_EQ(units[1]->Uri(), "http://127.0.0.1:8989/as-48000.wav");
    }
    testing::internal::GetCapturedStderr();
}
