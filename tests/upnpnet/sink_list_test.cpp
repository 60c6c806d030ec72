// Renderers on a private network say what they take through their ConnectionManager; the program
// reads each list once, over the real UPnP service, and each renderer gets a form it takes. What
// that form carries decodes, as the renderer would decode it, to the tone that was captured.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/pcm_encoder.h"
#include "http/stream_reader.h"
#include "multi_connection_renderer.h"
#include "stream_decoder.h"
#include "tests/capture/signal.h"
#include "upnp/media_renderer.h"
#include "upnpnet_fixture.h"

using namespace upnpnet_test;

namespace {

constexpr StreamForm kWav32{StreamFormat::Wav, 32000};
constexpr StreamForm kFlac48{StreamFormat::Flac, 48000};
constexpr StreamForm kL1644{StreamFormat::L16, 44100};

std::string Name(const StreamForm& f) {
    return std::string(StreamFormatName(f.format)) + "@" + std::to_string(f.rate);
}

// One second of a 1 kHz tone at -6 dBFS on both channels, as the capture writes it.
std::vector<unsigned char> Tone(std::uint32_t rate) {
    // A frame is four bytes, two channels of 16 bits, so one second at 32000 Hz fills 128000
    // bytes.
    std::vector<unsigned char> pcm(4 * rate);
    for (std::uint32_t f = 0; f < rate; ++f) {
        // 16384 is half of the 16-bit full scale of 32768, the 0.5 that the RMS check in the test
        // expects.
        const auto v = static_cast<std::int16_t>(
            std::lround(16384 * std::sin(2 * 3.14159265358979 * 1000.0 * f / rate)));
        for (int c = 0; c < 2; ++c) {
            // The low byte goes first. The cast to an unsigned type comes before the mask and the
            // shift, so a negative sample gives its plain bit pattern: -2 is 0xFFFE, stored as FE
            // FF.
            pcm[4 * f + 2 * c] = static_cast<unsigned char>(static_cast<std::uint16_t>(v) & 0xFF);
            pcm[4 * f + 2 * c + 1] = static_cast<unsigned char>(static_cast<std::uint16_t>(v) >> 8);
        }
    }
    return pcm;
}

// The body a session of `form` sends for `pcm`: the WAV header and the PCM, or the encoder's
// header and what it encodes.
std::string Body(const StreamForm& form, const std::vector<unsigned char>& pcm) {
    if (form.format == StreamFormat::Wav) {
        std::string header(reinterpret_cast<const char*>(kWavHeader), kWavHeaderSize);
        // Offset 24 holds the sample rate and offset 28 the bytes per second, at four bytes a
        // frame: 32000 and 128000 for kWav32. Only this copy of the header is changed.
        const std::uint32_t fields[] = {form.rate, form.rate * 4};
        std::memcpy(header.data() + 24, &fields[0], 4);  // little-endian host, as the stream
        std::memcpy(header.data() + 28, &fields[1], 4);
        return header + std::string(pcm.begin(), pcm.end());
    }
    const std::unique_ptr<IPcmEncoder> encoder = NewPcmEncoder(form);
    std::string body = encoder->Header();
    // Encode counts frames, not bytes: the 192000 bytes of one second at 48000 Hz are 48000
    // frames. L16 takes this path as well as FLAC.
    encoder->Encode(pcm.data(), pcm.size() / 4, &body);
    return body;
}

RendererStrictness SinkList(std::string sink) {
    RendererStrictness s;
    s.sinkProtocolInfo = std::move(sink);
    return s;
}

RendererStrictness SinkTypes(std::vector<std::string> types) {
    RendererStrictness s;
    s.sinkTypes = std::move(types);
    return s;
}

}  // namespace

// Each case asks a renderer found by the search for a form, then builds a body in the form it
// returned and decodes it here. The fakes only answer the search and the question about their
// list; no body is played to them.
TEST(SinkList, EachRendererGetsAFormItTakesAndItDecodesToTheTone) {
    PrivateNetwork net;
    REQUIRE_NETWORK(net);
    struct Renderer {
        const char* name;
        RendererStrictness strictness;
        std::unique_ptr<MultiConnectionRenderer> fake;
    };
    // The place in this array sets the address: FlacOnly at index 1 gets a last octet of 30 + 1 =
    // 31, which the expected warning spells out. A renderer added before it would change that
    // text.
    Renderer renderers[] = {
        {"Gmedia", SinkList("http-get:*:audio/x-flac:*,http-get:*:audio/*:*,http-get:*:video/*:*"), {}},
        {"FlacOnly", SinkList("http-get:*:audio/flac:*,http-get:*:audio/mpeg:*"), {}},
        {"Rygelish", SinkTypes({"audio/wav", "audio/x-wav", "audio/L16;rate=44100;channels=2"}), {}},
        {"PcmOnly", SinkList("http-get:*:audio/L16;rate=48000;channels=2:DLNA.ORG_PN=LPCM"), {}},
        {"Silent", RendererStrictness{}, {}},  // its GetProtocolInfo fails
    };
    for (std::size_t i = 0; i < std::size(renderers); ++i) {
        Renderer& r = renderers[i];
        // The fakes must be running before the search and must live until the end, when their
        // request counts are read.
        r.fake = std::make_unique<MultiConnectionRenderer>("127.0.0." + std::to_string(30 + i), r.name, false,
                                                           r.strictness);
        START_FAKE(*r.fake);
    }
    CRealUpnpSystem system(FastOptions());
    platform::HRESULT hr = platform::E_FAIL;
    std::map<std::string, std::unique_ptr<CMediaRenderer>> found;
    for (const auto& device : Search(system, &hr)) {
        std::optional<platform::WString> url;
        device->get_PresentationURL(&url);
        auto renderer = std::make_unique<CMediaRenderer>(device, url.value_or(platform::WString()));
        ASSERT_TRUE(renderer->Open());
        found[FriendlyName(device)] = std::move(renderer);
    }
    // A renderer that the search missed stops the test here, before found.at below would throw for
    // its name.
    ASSERT_EQ(found.size(), std::size(renderers));

    struct Case {
        const char* renderer;
        StreamForm asked;
        StreamForm sent;
    };
    // In each row the rate sent is the rate asked; only the format may change. Rygelish lists L16
    // at 44100 Hz alone, so FLAC at 48000 Hz becomes WAV, which it lists without a rate. Silent
    // gives no list, so the asked form stands.
    const Case cases[] = {
        {"Gmedia", kWav32, kWav32},
        {"Gmedia", kFlac48, kFlac48},
        {"FlacOnly", kWav32, {StreamFormat::Flac, 32000}},
        {"FlacOnly", kL1644, {StreamFormat::Flac, 44100}},
        {"Rygelish", kL1644, kL1644},
        {"Rygelish", kFlac48, {StreamFormat::Wav, 48000}},
        {"PcmOnly", {StreamFormat::Wav, 48000}, {StreamFormat::L16, 48000}},
        {"PcmOnly", kWav32, kWav32},  // it lists no form at 32000 Hz: the asked one is tried
        {"Silent", kFlac48, kFlac48},
    };
    testing::internal::CaptureStderr();
    std::map<std::string, double> readMs;  // the first call of each renderer, which reads its list
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.renderer) + " asked " + Name(c.asked));
        const auto before = std::chrono::steady_clock::now();
        const StreamForm sent = found.at(c.renderer)->StreamFormFor(c.asked);
        // emplace leaves an existing entry alone, so a renderer's second case does not replace the
        // time of its first.
        readMs.emplace(c.renderer,
                       std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before).count());
        EXPECT_EQ(Name(sent), Name(c.sent));
        const DecodedAudio audio = DecodeStream(StreamMimeType(sent), Body(sent, Tone(sent.rate)));
        ASSERT_TRUE(audio.ok) << audio.error;
        EXPECT_EQ(audio.rate, sent.rate);
        EXPECT_EQ(audio.channels, 2u);
        for (int channel = 0; channel < 2; ++channel) {
            const auto x = signal_check::Channel(audio.samples, channel, 0, audio.Frames());
            // The pitch shows a wrong rate: samples made for 48000 Hz but read at 44100 Hz would
            // measure about 919 Hz.
            EXPECT_NEAR(signal_check::FrequencyHz(x, audio.rate), 1000.0, 0.5);
            EXPECT_NEAR(signal_check::RmsDb(x), signal_check::SineRmsDb(0.5), 0.05);
        }
    }
    const std::string said = testing::internal::GetCapturedStderr();
    for (const auto& [renderer, ms] : readMs) {
        std::printf("%s: Sink list read in %.1f ms\n", renderer.c_str(), ms);
    }
    EXPECT_NE(
        said.find(
            "FlacOnly(127.0.0.31:8080) lists no WAV at 32000 Hz among the formats it takes: it gets FLAC"),
        std::string::npos)
        << said;
    for (const Renderer& r : renderers) {
        // Four of the renderers were asked for two forms, so a single POST shows that the list was
        // kept after the first. For Silent it shows that the failed call was not repeated within
        // its one case.
        EXPECT_EQ(r.fake->CountRequests("POST", "/ConnectionManager/control"), 1) << r.name << ": asked once";
    }
}

// The fakes decode a played body by its response's Content-Type, or by the URL's path without one.
TEST(SinkList, FakesFindTheTypeOfWhatTheyPlay) {
    const std::string headers =
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\ncontent-TYPE:  audio/L16;rate=48000;channels=2 "
        "\r\n"
        "contentFeatures.dlna.org: DLNA.ORG_OP=00\r\n\r\n";
    EXPECT_EQ(HeaderField(headers, "Content-Type"), "audio/L16;rate=48000;channels=2");
    EXPECT_EQ(HeaderField(headers, "Range"), "");
    EXPECT_EQ(ContentTypeOfPath("/as.wav"), "audio/wav");
    // The query does not hide the extension, and the 44100 in the name is not carried into the
    // type. An .l16 path, in contrast, gives its number as the rate.
    EXPECT_EQ(ContentTypeOfPath("/as-44100.flac?x"), "audio/flac");
    EXPECT_EQ(ContentTypeOfPath("/as-48000.l16"), "audio/L16;rate=48000;channels=2");
    EXPECT_EQ(ContentTypeOfPath("/other"), "");
    // L16 is big-endian: 01 02 is 0x0102, and FF FE is 0xFFFE, which is -2.
    const DecodedAudio l16 =
        DecodeStream(HeaderField(headers, "content-type"), std::string("\x01\x02\xFF\xFE\x7F", 5));
    ASSERT_TRUE(l16.ok);
    EXPECT_EQ(l16.samples, (std::vector<std::int16_t>{0x0102, -2})) << "the odd byte is left out";
    EXPECT_FALSE(DecodeStream("audio/mpeg", "x").ok);
}
